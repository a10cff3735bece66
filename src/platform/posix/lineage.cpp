// Who a process descends from, read from /proc (Linux).
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.hpp"

namespace qavix::platform {

namespace {

constexpr std::size_t kMaxLineage = 256;

struct Stat {
    std::int64_t parent = 0;
    std::int64_t group = 0;
};

// The parent and process group of `pid` from /proc/PID/stat, zeros when it
// cannot be read. The name in parentheses may hold any character: the
// fields after it are read from the last ')'.
Stat stat_of(std::int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    Stat st;
    if (!(rest >> state >> st.parent >> st.group)) return {};
    return st;
}

void add_once(std::vector<std::int64_t>& to, std::int64_t id) {
    for (const auto known : to) {
        if (known == id) return;
    }
    to.push_back(id);
}

}  // namespace

std::vector<std::int64_t> process_lineage(std::int64_t pid) {
    std::vector<std::int64_t> chain;
#if defined(__linux__)
    const std::int64_t self = ::getpid();
    while (pid > 1 && pid != self && chain.size() < kMaxLineage) {
        add_once(chain, pid);
        const Stat st = stat_of(pid);
        if (st.group > 1) add_once(chain, st.group);
        pid = st.parent;
    }
#else
    (void)pid;
    (void)kMaxLineage;
#endif
    return chain;
}

}  // namespace qavix::platform
