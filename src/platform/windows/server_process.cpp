#include "platform/platform.hpp"

namespace qavix::platform {

// Windows sets no per-process limit on sockets that a server must size for.
std::optional<std::size_t> open_files_limit() { return std::nullopt; }

// Windows raises no signal for a write to a closed pipe or socket or past a size limit.
void ignore_write_signals() {}

// Left to the Windows heap's own policy.
void keep_freed_memory() {}

}  // namespace qavix::platform
