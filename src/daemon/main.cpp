// qavix-daemon: serves the local endpoint until interrupted.
#include <cstdio>
#include <cstring>

#include "daemon/startup.hpp"
#include "qavix_version.hpp"

namespace {

constexpr const char* kHelp =
    "Usage: qavix-daemon [--help | --version]\n"
    "\n"
    "Keeps the secrets vault and the unlocked session, and serves the qavix\n"
    "client on a socket only this user can open. Runs in the foreground until\n"
    "SIGINT, SIGTERM or SIGHUP.\n"
    "\n"
    "Environment:\n"
    "  QAVIX_CONFIG_DIR   data directory (default: ~/.qavix)\n"
    "  QAVIX_PIPE_NAME    socket name or path\n"
    "  QAVIX_DEV_MODE     1: development mode, an unlocked session under a\n"
    "                     development key (never for real secrets)\n"
    "  QAVIX_LOG          log filter, e.g. warn or qavix_daemon=info\n";

}  // namespace

int main(int argc, char** argv) {
    // Only --help and --version are read; neither starts a daemon.
    if (argc > 1) {
        if (std::strcmp(argv[1], "--version") == 0) {
            std::printf("qavix-daemon %s\n", qavix::kVersion);
            return 0;
        }
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        std::fprintf(stderr, "qavix-daemon: unknown argument '%s' (see 'qavix-daemon --help')\n", argv[1]);
        return 2;
    }
    return qavix::daemon::run_daemon();
}
