// qavix-daemon: serves the local endpoint until interrupted.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/startup.hpp"
#include "platform/platform.hpp"
#include "qavix_version.hpp"

namespace {

// Describes the options that main handles below, so a change to one needs the same change in the
// other.
constexpr const char* kHelp =
    "Usage: qavix-daemon [--unlock-key-file PATH] | --stop | --help | --version\n"
    "\n"
    "Keeps the secrets vault and the unlocked session, and serves the qavix\n"
    "client on a socket (Windows: a named pipe) only this user can open. Runs\n"
    "in the foreground until Ctrl-C, SIGTERM or SIGHUP (Windows: Ctrl-C, or\n"
    "qavix-daemon --stop).\n"
    "\n"
    "  --stop             Windows: stop the daemon that serves the pipe in\n"
    "                     order (one started at logon has no console for\n"
    "                     Ctrl-C), and wait until it has ended\n"
    "\n"
    "Environment:\n"
    "  QAVIX_CONFIG_DIR   data directory (default: ~/.qavix)\n"
    "  QAVIX_PIPE_NAME    socket name or path (Windows: pipe name)\n"
    "  QAVIX_DEV_MODE     1: development mode, an unlocked session under a\n"
    "                     development key (never for real secrets)\n"
    "  QAVIX_LOG          log filter, e.g. warn or qavix_daemon=info\n"
    "\n"
    "Unattended unlock (a server, a CI job):\n"
    "  --unlock-key-file PATH, or QAVIX_UNLOCK_KEY_FILE\n"
    "                     open the vault at start with the master key that\n"
    "                     'qavix backup-key' exported to PATH (a file of yours\n"
    "                     that no one else can read). The file is the whole\n"
    "                     vault. Reveal and backup still need a passkey.\n";

}  // namespace

// Arguments are taken from left to right, and the first that ends the program decides:
// "--unlock-key-file K --stop" stops the running daemon and never uses K, while "--bad --help"
// fails on the first word. The status is 0 for a finished request, 1 when stopping failed and 2
// for wrong usage; otherwise it is whatever run_daemon returns.
int main(int argc, char** argv) {
    // --help and --version print and start no daemon.
    qavix::daemon::StartOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--version") {
            std::printf("qavix-daemon %s\n", qavix::kVersion);
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (arg == "--stop") {
            if (auto stopped = qavix::platform::stop_daemon(); !stopped) {
                std::fprintf(stderr, "qavix-daemon: %s\n", stopped.error().c_str());
                return 1;
            }
            std::puts("qavix-daemon stopped");
            return 0;
        }
        if (arg == "--unlock-key-file") {
            // Tested before the index moves on, since argv[argc] is a null pointer and no path.
            if (i + 1 == argc) {
                std::fputs("qavix-daemon: --unlock-key-file needs a PATH (see 'qavix-daemon --help')\n", stderr);
                return 2;
            }
            // Takes the next word whatever it looks like, even one that starts with dashes, and
            // the raised index keeps the loop from reading it as an option. When the option is
            // repeated, the last path wins.
            options.unlock_key_file = argv[++i];
            continue;
        }
        // The equals sign is part of the prefix, so "--unlock-key-files" does not match and is
        // refused below. The prefix is cut by its own length: "--unlock-key-file=/k" leaves "/k".
        if (arg.starts_with("--unlock-key-file=")) {
            options.unlock_key_file = std::string(arg.substr(std::string_view("--unlock-key-file=").size()));
            continue;
        }
        std::fprintf(stderr, "qavix-daemon: unknown argument '%s' (see 'qavix-daemon --help')\n", argv[i]);
        return 2;
    }
    return qavix::daemon::run_daemon(std::move(options));
}
