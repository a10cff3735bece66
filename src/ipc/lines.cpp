/*
 * Turns the bytes read from a peer into line views inside one buffer. The reader calls prepare(),
 * commit() and next() in turn; next() only advances taken_, and the following prepare() moves the
 * unread rest to the front and wipes what that leaves behind.
 */
#include "ipc/lines.hpp"

#include <cstring>

#include "util/bytes.hpp"
#include "util/codec.hpp"

namespace qavix::ipc {

// pending_ is kept at its capacity; its first end_ bytes are held.
void LineFramer::drop_taken() {
    if (taken_ == 0) return;
    const std::size_t rest = end_ - taken_;
    std::memmove(pending_.data(), pending_.data() + taken_, rest);
    // With 10 bytes held and 6 taken, the last 4 move to the front and bytes 4 to 9 are wiped.
    wipe_memory(pending_.data() + rest, taken_);  // the lines given out
    end_ = rest;
    taken_ = 0;
}

std::span<char> LineFramer::prepare(std::size_t n) {
    drop_taken();
    if (pending_.size() - end_ < n) pending_.resize(end_ + n);
    return {pending_.data() + end_, n};
}

void LineFramer::commit(std::size_t got) { end_ += got; }

void LineFramer::feed(std::string_view bytes) {
    const std::span<char> room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

LineFramer::Next LineFramer::next(std::string_view& line) {
    const std::string_view held = pending_.view().substr(taken_, end_ - taken_);
    const std::size_t lf = held.find('\n', scanned_);
    const std::size_t content = lf == std::string::npos ? held.size() : lf;
    // Comes before the NeedMore case, so an unfinished line that has already passed the bound is
    // refused without waiting for its line feed.
    if (content > max_line_) return Next::TooLong;
    if (lf == std::string::npos) {
        if (!at_end_) {
            scanned_ = held.size();
            return Next::NeedMore;
        }
        if (held.empty()) return Next::End;
    }
    const std::size_t take = lf == std::string::npos ? held.size() : lf + 1;
    line = held.substr(0, take);
    if (check_utf8_ && !is_valid_utf8(line)) return Next::NotUtf8;
    taken_ += take;
    scanned_ = 0;
    return Next::Line;
}

LineFramer::Next LineFramer::next(Secret& line) {
    std::string_view view;
    const Next n = next(view);
    if (n == Next::Line) {
        line.clear();
        line.append(view);
    }
    return n;
}

}  // namespace qavix::ipc
