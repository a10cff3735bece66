#include "ipc/lines.hpp"

#include "util/codec.hpp"

namespace qavix::ipc {

LineFramer::Next LineFramer::next(Secret& line) {
    const std::size_t lf = pending_.view().find('\n', scanned_);
    const std::size_t content = lf == std::string::npos ? pending_.size() : lf;
    if (content > max_line_) return Next::TooLong;
    if (lf == std::string::npos) {
        if (!at_end_) {
            scanned_ = pending_.size();
            return Next::NeedMore;
        }
        if (pending_.empty()) return Next::End;
    }
    const std::size_t take = lf == std::string::npos ? pending_.size() : lf + 1;
    if (check_utf8_ && !is_valid_utf8(pending_.view().substr(0, take))) return Next::NotUtf8;
    line.clear();
    line.append(pending_.view().substr(0, take));
    pending_.erase_front(take);
    scanned_ = 0;
    return Next::Line;
}

}  // namespace qavix::ipc
