#include "platform/hardening.hpp"

#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/os_error.hpp"

namespace qavix::platform {

namespace {

std::string user_of(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name && *found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

// The path as one shell word.
std::string shell_word(const std::filesystem::path& p) {
    const std::string s = p.string();
    if (!s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+") ==
                          std::string::npos)
        return s;
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::vector<std::string> harden_process() {
    std::vector<std::string> failed;
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) failed.push_back("RLIMIT_CORE 0: " + os_error_text(errno));
#if defined(__linux__)
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) failed.push_back("PR_SET_DUMPABLE 0: " + os_error_text(errno));
#endif
    return failed;
}

bool process_hardened() {
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) return false;
#if defined(__linux__)
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
#endif
    return true;
}

void protect_secret_memory(void* data, std::size_t size) noexcept {
    if (data == nullptr || size == 0) return;
    static const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    const auto mask = static_cast<std::uintptr_t>(page - 1);
    const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~mask;
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size + mask) & ~mask;
    void* start = reinterpret_cast<void*>(begin);
    // The pages stay locked when the buffer is freed: another secret may
    // share them, and the locked-memory limit bounds the total.
    (void)::mlock(start, end - begin);
#if defined(MADV_DONTDUMP)
    (void)::madvise(start, end - begin, MADV_DONTDUMP);
#endif
}

FolderAccess folder_access(const std::filesystem::path& dir) {
    FolderAccess a;
    a.user = user_of(::geteuid());
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return a;
    a.exists = true;
    a.is_directory = S_ISDIR(st.st_mode);
    a.owned_by_us = st.st_uid == ::geteuid();
    a.writable_by_others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    a.owner = user_of(st.st_uid);
    return a;
}

std::string close_folder_command(const std::filesystem::path& dir) { return "chmod 700 " + shell_word(dir); }

std::string take_folder_command(const std::filesystem::path& dir, const std::string& user) {
    return "chown " + user + " " + shell_word(dir);
}

}  // namespace qavix::platform
