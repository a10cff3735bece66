// Splits the bytes a peer sends into request lines, the same way for every
// transport that reads them: a bound on the line, and (where the transport
// asks for it) a UTF-8 check. What it holds wipes itself.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/secret.hpp"

namespace qavix::ipc {

class LineFramer {
public:
    enum class Next {
        Line,      // a request line (see next())
        NeedMore,  // read more from the peer, then feed() it
        TooLong,   // the line passes the bound: answer once and close
        NotUtf8,   // the line is not UTF-8 (only when checked): close
        End,       // the peer closed between lines
    };

    LineFramer(std::size_t max_line, bool check_utf8) : max_line_(max_line), check_utf8_(check_utf8) {}

    // Room for up to `n` bytes, to read from the peer straight into the
    // framer; commit() then says how many arrived. Lines taken earlier are
    // dropped (and wiped) here: their views end.
    std::span<char> prepare(std::size_t n);
    void commit(std::size_t got);
    // Bytes read from the peer elsewhere.
    void feed(std::string_view bytes);
    // The peer has closed its side: what is left is the last line.
    void end_of_stream() { at_end_ = true; }
    bool at_end() const { return at_end_; }
    // Whether bytes after the last line taken have been fed.
    bool holds_bytes() const { return end_ > taken_; }

    // The next line with its line feed (the last line of a closed stream may
    // lack it), or what the caller must do. The bound counts the bytes before
    // the line feed. The view points into the framer and stays valid until
    // the next prepare() or feed().
    Next next(std::string_view& line);
    // The same, copied into `line`.
    Next next(Secret& line);

private:
    std::size_t max_line_;
    bool check_utf8_;
    bool at_end_ = false;
    void drop_taken();

    Secret pending_;          // its first end_ bytes are those read (they may hold secret values)
    std::size_t end_ = 0;
    std::size_t taken_ = 0;   // the front already given out as lines
    std::size_t scanned_ = 0; // bytes after taken_ known to hold no line feed
};

}  // namespace qavix::ipc
