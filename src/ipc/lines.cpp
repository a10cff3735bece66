#include "ipc/lines.hpp"

#include "util/codec.hpp"

namespace qavix::ipc {

void LineFramer::drop_taken() {
    pending_.erase_front(taken_);  // wipes what moved
    taken_ = 0;
}

std::span<char> LineFramer::prepare(std::size_t n) {
    drop_taken();
    prepared_ = pending_.size();
    pending_.resize(prepared_ + n);
    return {pending_.data() + prepared_, n};
}

void LineFramer::commit(std::size_t got) { pending_.resize(prepared_ + got); }

void LineFramer::feed(std::string_view bytes) {
    drop_taken();
    pending_.append(bytes);
}

LineFramer::Next LineFramer::next(std::string_view& line) {
    const std::string_view held = pending_.view().substr(taken_);
    const std::size_t lf = held.find('\n', scanned_);
    const std::size_t content = lf == std::string::npos ? held.size() : lf;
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
