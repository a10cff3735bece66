// The user's home folder from the account database, when HOME does not say.
// Kept apart from the other folder helpers: only the daemon asks for it, and
// a static client that linked getpwuid_r would need the build's glibc and NSS
// modules at run time, which an LDAP or sssd account cannot count on.
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/platform.hpp"

namespace qavix::platform {

std::optional<std::filesystem::path> profile_dir() {
    if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

}  // namespace qavix::platform
