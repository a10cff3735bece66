// The daemon's start-up, serving and shutdown.
#pragma once

#include <filesystem>
#include <optional>

namespace qavix::daemon {

struct StartOptions {
    // --unlock-key-file: open the vault at start with the key in this file
    // (else QAVIX_UNLOCK_KEY_FILE, when set).
    std::optional<std::filesystem::path> unlock_key_file;
};

// Runs the daemon until an interrupt or a listener failure; the process
// exit status (0 after an orderly stop, 1 when start-up fails).
int run_daemon(StartOptions options = {});

}  // namespace qavix::daemon
