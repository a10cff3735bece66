// The daemon's start-up, serving and shutdown.
#pragma once

namespace qavix::daemon {

// Runs the daemon until an interrupt or a listener failure; the process
// exit status (0 after an orderly stop, 1 when start-up fails).
int run_daemon();

}  // namespace qavix::daemon
