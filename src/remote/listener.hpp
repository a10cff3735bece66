// The token-protected TCP front end.
#pragma once

#include "util/task_group.hpp"

namespace qavix::remote {

// Loads H/.qavix/remote-config.json and, when it enables the listener,
// starts it in `tasks`, which also holds its connections (cancelling the
// group stops it). Errors are logged, never fatal.
void start_remote_listener_if_enabled(TaskGroup& tasks);

}  // namespace qavix::remote
