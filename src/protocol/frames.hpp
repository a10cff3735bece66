// The frames `exec` speaks after its first answer line, in both directions:
// a type byte, the payload's length (4 bytes, most significant first) and
// the payload.
//
//   client -> daemon   stdin (bytes), stdin_end, window (rows, cols: 2 bytes
//                      each), signal (1 byte, a ProgramSignal), continued
//                      (the client was continued after a stop: so is the
//                      program)
//   daemon -> client   stdout, stderr (masked bytes), credit (4 bytes: how
//                      many more stdin bytes the daemon takes), stopped (the
//                      program was stopped, by its terminal or by a signal),
//                      killed (1 byte, a ProgramSignal: the signal that ended
//                      the program, just before its exit frame), exit (4
//                      bytes: the program's status, two's complement)
//
// The client sends stdin bytes only within the credit it was given
// (kInitialCredit to begin with), so window and signal frames are never stuck
// behind input the program does not read, and the daemon never holds more
// than kInitialCredit bytes of it. The other direction needs no credit: the
// daemon writes output only as fast as the client reads it, and the program
// waits meanwhile. The exit frame is the last one; the daemon then closes the
// connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret.hpp"

namespace qavix::protocol {

enum class FrameType : std::uint8_t {
    Stdin = 1,
    StdinEnd = 2,
    Window = 3,
    Signal = 4,
    Stdout = 5,
    Stderr = 6,
    Credit = 7,
    Exit = 8,
    Stopped = 9,
    Continued = 10,
    Killed = 11,
    // The program's terminal, when the caller's standard output is not it.
    Terminal = 12,
    // Typed on the caller's terminal when its standard input is not it.
    TerminalInput = 13,
};
inline constexpr FrameType kLastFrameType = FrameType::TerminalInput;

// What a signal frame asks for, the same numbers on every system.
enum class ProgramSignal : std::uint8_t { Interrupt = 1, Terminate = 2, Hangup = 3, Quit = 4, Stop = 5 };

inline constexpr std::size_t kFrameHeader = 5;
inline constexpr std::size_t kMaxFramePayload = 1024 * 1024;
inline constexpr std::uint32_t kInitialCredit = 256 * 1024;

// Appends one frame to `out`.
void append_frame(std::string& out, FrameType type, std::string_view payload);
void append_frame(Secret& out, FrameType type, std::string_view payload);
std::string u32_payload(std::uint32_t n);
std::string window_payload(std::uint16_t rows, std::uint16_t cols);

struct Frame {
    FrameType type = FrameType::Stdin;
    std::string_view payload;  // valid until the next call on the reader

    // The payload as the number or size it carries, nullopt when its length is wrong.
    std::optional<std::uint32_t> u32() const;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> window() const;
};

// Splits received bytes into frames. Whole frames are handed out from the
// bytes fed as they are; only a frame cut short is copied, into a buffer
// that wipes itself (stdin may carry typed secrets).
class FrameReader {
public:
    enum class Next { Frame, NeedMore, Bad };

    // The bytes must stay valid until next() has answered NeedMore.
    void feed(std::string_view bytes);
    // The next whole frame, NeedMore, or Bad for an unknown type or a payload
    // past kMaxFramePayload (the peer is then not speaking this protocol).
    Next next(Frame& frame);

private:
    Secret pending_;           // the start of a frame cut short
    std::string_view unread_;  // into the bytes fed, or into pending_
    bool outside_ = false;     // unread_ points into the bytes fed
};

}  // namespace qavix::protocol
