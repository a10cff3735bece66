/*
 * Looks up environment variables, and from them the temporary folder and the user name, where an
 * empty variable counts as unset and a fixed value is the last resort.
 */
#include <cstdlib>

#include "platform/platform.hpp"

namespace qavix::platform {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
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
