#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/platform.hpp"

namespace qavix::platform {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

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

std::filesystem::path temp_dir() {
    if (auto t = env("TMPDIR"); t && !t->empty()) return std::filesystem::path(*t);
    return std::filesystem::path("/tmp");
}

std::string user_name() {
    for (const char* name : {"USERNAME", "USER"}) {
        if (auto v = env(name); v && !v->empty()) return *v;
    }
    return "default";
}

}  // namespace qavix::platform
