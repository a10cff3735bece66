// Who owns a folder and who may write it, and the commands that mend it.
// Only the daemon asks: the account lookups (getpwuid_r) stay out of the
// static client, which could not load NSS modules for them.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/hardening.hpp"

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
