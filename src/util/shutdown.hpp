// Whether the daemon has begun to shut down. Set once, by the interrupt
// watcher; read by handlers that need to say why their work was ended.
#pragma once

#include <atomic>

namespace qavix {

inline std::atomic<bool>& shutdown_flag() {
    static std::atomic<bool> begun{false};
    return begun;
}

inline void note_shutdown_begun() { shutdown_flag().store(true, std::memory_order_release); }

inline bool shutdown_begun() { return shutdown_flag().load(std::memory_order_acquire); }

}  // namespace qavix
