#include "ipc/lines.hpp"

#include "util/codec.hpp"

namespace qavix::ipc {

LineFramer::Next LineFramer::next(std::string& line) {
    const std::size_t lf = pending_.find('\n', scanned_);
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
    if (check_utf8_ && !is_valid_utf8(std::string_view(pending_).substr(0, take))) return Next::NotUtf8;
    line.assign(pending_, 0, take);
    pending_.erase(0, take);
    scanned_ = 0;
    return Next::Line;
}

}  // namespace qavix::ipc
