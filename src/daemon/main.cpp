// qavix-daemon: serves the local endpoint until interrupted.
#include "daemon/startup.hpp"

int main() { return qavix::daemon::run_daemon(); }
