// Keeps a log line that a peer can provoke at will from flooding the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace qavix {

// Lets one kind of log line through at most once per period; tick() tells
// whether to write it now and how many were held back since the last one.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;
    explicit LogThrottle(std::chrono::milliseconds period) : period_(period) {}
    std::optional<std::size_t> tick(Clock::time_point now = Clock::now());

private:
    std::mutex mu_;
    std::chrono::milliseconds period_;
    std::optional<Clock::time_point> last_;
    std::size_t held_ = 0;
};

}  // namespace qavix
