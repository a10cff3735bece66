// Secret files on Windows: an owner-only file in an owner-only folder,
// `secret-files` in the daemon's data folder (prepare_secret_files; the
// user's local application data only before that), deleted when the program
// has ended, and at the daemon's next start for one a daemon that was
// killed left behind.
// The value touches the disk here. (A file opened for deletion on close
// would be gone sooner, but most programs could not open it.)
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "platform/crypto.hpp"
#include "platform/platform.hpp"
#include "platform/private_files.hpp"
#include "platform/secret_file.hpp"
#include "platform/windows/win_util.hpp"

namespace qavix::platform {

namespace {

namespace fs = std::filesystem;

// Set once at the daemon's start, before any file is made.
fs::path g_folder;

fs::path files_folder() {
    if (!g_folder.empty()) return g_folder;
    const auto local = env("LOCALAPPDATA");
    const fs::path base = local && !local->empty() ? fs::path(win::widen(*local)) : temp_dir();
    return base / L"qavix-secret-files";
}

// A process that still has the file open (one the program started, ending
// a moment after it) makes a deletion fail: it is tried again for a second,
// and what is left then goes at the daemon's next start.
void remove_file(const std::wstring& path) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (DeleteFileW(path.c_str())) return;
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return;
        if (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) return;
        Sleep(50);
    }
}

}  // namespace

Result<SecretFile> SecretFile::create(std::string_view label, std::string_view value) {
    if (value.size() > kSecretFileLimit)
        return Err("a secret file holds at most " + std::to_string(kSecretFileLimit / 1024) + " KiB");
    const fs::path folder = files_folder();
    if (const std::error_code ec = make_private_dir(folder); ec && ec != std::errc::file_exists)
        return Err("cannot make the folder of secret files " + win::narrow(folder.native()) + ": " + ec.message());
    (void)label;  // the name is random: a label could clash or hold characters a file name cannot
    const fs::path path = folder / (crypto::random_hex(16) + ".secret");
    if (auto written = write_new_private_file(path, value); !written) {
        remove_file(path.native());  // what a failed write left, if anything
        return Err("cannot write a secret file: " + written.error());
    }
    SecretFile file;
    file.path_ = win::narrow(path.native());
    return file;
}

SecretFile::SecretFile(SecretFile&& other) noexcept : path_(std::move(other.path_)), fd_(-1) { other.path_.clear(); }

SecretFile& SecretFile::operator=(SecretFile&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) remove_file(win::widen(path_));
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

SecretFile::~SecretFile() {
    if (!path_.empty()) remove_file(win::widen(path_));
}

void prepare_secret_files(const fs::path& folder) {
    g_folder = folder;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(files_folder(), ec)) {
        if (entry.path().extension() == ".secret") DeleteFileW(entry.path().c_str());
    }
}

}  // namespace qavix::platform
