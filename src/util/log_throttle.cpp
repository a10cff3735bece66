/*
 * Decides under one mutex whether a period has passed; calls held back are counted without
 * extending the wait.
 */
#include "util/log_throttle.hpp"

namespace qavix {

std::optional<std::size_t> LogThrottle::tick(Clock::time_point now) {
    std::lock_guard lk(mu_);
    if (last_ && now - *last_ < period_) {
        ++held_;
        return std::nullopt;
    }
    last_ = now;
    std::size_t held = held_;
    held_ = 0;
    return held;
}

}  // namespace qavix
