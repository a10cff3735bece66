// Time from starting a program to the first byte on its standard output.
//   bench_first_byte N PROGRAM [ARGS...]   -> the median over N runs, in microseconds
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

// Starts the program N times in sequence, each with its standard output on a new pipe, and takes
// the time from just before the fork until a one-byte read returns. The samples are sorted at the
// end for the median.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_first_byte N PROGRAM [ARGS...]\n");
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    std::vector<double> micros;
    for (int i = 0; i < runs; ++i) {
        int fds[2];
        if (::pipe(fds) != 0) return 1;
        const auto t0 = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execvp(argv[2], argv + 2);
            ::_exit(127);
        }
        ::close(fds[1]);
        char c;
        const ssize_t n = ::read(fds[0], &c, 1);
        const auto t1 = std::chrono::steady_clock::now();
        char rest[4096];
        // Reading on to end of file lets the program finish writing instead of blocking on a full
        // pipe or dying of SIGPIPE, so the waitpid below can return.
        while (::read(fds[0], rest, sizeof rest) > 0) {
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // n is 0 when the pipe closed without a byte, as after a failed exec.
        if (n != 1) {
            std::fprintf(stderr, "no output from %s\n", argv[2]);
            return 1;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(micros.begin(), micros.end());
    // With an even count this is the upper middle: of 4 runs, the third smallest.
    std::printf("%.0f\n", micros[micros.size() / 2]);
    return 0;
}
