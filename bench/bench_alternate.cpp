// Times commands side by side on a loaded machine: ROUNDS rounds, each
// running every command PER_ROUND times in turn (standard streams on
// /dev/null), and prints each command's time per run over the rounds as
// min / median / max, with the median's ratio to the last command, the
// baseline. The first line says on how many cores this process may run.
//   bench_alternate ROUNDS PER_ROUND NAME PROGRAM [ARGS...] , NAME PROGRAM [ARGS...] ...
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
    std::string name;
    std::vector<char*> argv;
    std::vector<double> per_run_ms;
};

bool run_once(Command& c, posix_spawn_file_actions_t* actions) {
    pid_t pid = 0;
    if (::posix_spawnp(&pid, c.argv[0], actions, nullptr, c.argv.data(), environ) != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench_alternate ROUNDS PER_ROUND NAME PROGRAM [ARGS...] , ...\n");
        return 2;
    }
    const int rounds = std::max(1, std::atoi(argv[1]));
    const int per_round = std::max(1, std::atoi(argv[2]));
    std::vector<Command> commands(1);
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], ",") == 0) {
            commands.emplace_back();
            continue;
        }
        if (commands.back().name.empty()) {
            commands.back().name = argv[i];
        } else {
            commands.back().argv.push_back(argv[i]);
        }
    }
    for (auto& c : commands) {
        if (c.argv.empty()) return 2;
        c.argv.push_back(nullptr);
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
    std::printf("(on %d cores by sched_getaffinity; %d alternating rounds of %d runs each)\n", cores, rounds,
                per_round);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (auto& c : commands)  // warm the caches and the page cache
        for (int i = 0; i < std::min(per_round, 5); ++i) run_once(c, &actions);
    for (int r = 0; r < rounds; ++r) {
        for (auto& c : commands) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < per_round; ++i)
                if (!run_once(c, &actions)) return 1;
            const std::chrono::duration<double, std::milli> t = std::chrono::steady_clock::now() - t0;
            c.per_run_ms.push_back(t.count() / per_round);
        }
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double base = median(commands.back().per_run_ms);
    for (auto& c : commands) {
        const auto [lo, hi] = std::minmax_element(c.per_run_ms.begin(), c.per_run_ms.end());
        const double m = median(c.per_run_ms);
        std::printf("  %-34s min %8.3f  median %8.3f  max %8.3f ms   %5.2fx\n", c.name.c_str(), *lo, m, *hi,
                    m / base);
    }
    return 0;
}
