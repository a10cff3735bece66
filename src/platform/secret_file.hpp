// A secret's value as a file, for programs that read their secrets from a
// path (keys, certificates, configuration files), which exists while the
// program started with it runs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qavix::platform {

// The most a secret file holds: what `import` takes as one value.
inline constexpr std::size_t kSecretFileLimit = 512 * 1024;
// The most secret files one program is started with.
inline constexpr std::size_t kSecretFilesPerProgram = 32;

// On POSIX an anonymous file in memory, never on a disk: owner-only (0400),
// sealed against changes, and reached as /dev/fd/N through a descriptor the
// program keeps at number N (keep_descriptor()), so it and the children that
// inherit the descriptor can open it; it is gone with its last descriptor,
// when the program and everything it started have ended, however they end.
// Where the system has no anonymous memory files, an unnamed file on a
// memory file system, else a refusal. On Windows a file in a folder only the
// user can open, deleted when this is dropped (and, for one the daemon
// left behind, at its next start): there the value touches the disk.
class SecretFile {
public:
    // `label` names the file where the system shows it (not the value).
    static Result<SecretFile> create(std::string_view label, std::string_view value);
    SecretFile(SecretFile&& other) noexcept;
    SecretFile& operator=(SecretFile&& other) noexcept;
    SecretFile(const SecretFile&) = delete;
    SecretFile& operator=(const SecretFile&) = delete;
    ~SecretFile();

    // What the program is given.
    const std::string& path() const { return path_; }
    // POSIX: the descriptor the program keeps at its number; -1 elsewhere.
    int keep_descriptor() const { return fd_; }

private:
    SecretFile() = default;
    std::string path_;
    int fd_ = -1;
};

// Windows: secret files are made in `folder` (owner-only, made when
// missing) from here on, and those a daemon that was killed left there are
// removed; called once at the start, before any is made. Nothing on POSIX.
void prepare_secret_files(const std::filesystem::path& folder);

}  // namespace qavix::platform
