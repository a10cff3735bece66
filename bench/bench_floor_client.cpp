// The least client of a daemon that starts programs: connects to a Unix
// socket, sends one line and waits for one line. With a program, the line
// carries what the program must inherit from its caller (the umask and the
// resource limits), as the real client's request does; without one it is a
// bare "status". Linked statically with nothing but the C library.
//   bench_floor_client SOCKET [PROGRAM]   -> exits with the program's status
//   bench_floor_client                    -> exits at once (a bare start)
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) return 0;
    char line[2048];
    int n = 0;
    if (argc > 2) {
        const mode_t mask = ::umask(077);
        ::umask(mask);
        n = std::snprintf(line, sizeof line, "start umask=%o", static_cast<unsigned>(mask));
        static const int kLimits[] = {RLIMIT_CORE,  RLIMIT_CPU,    RLIMIT_DATA,       RLIMIT_FSIZE,
                                      RLIMIT_NOFILE, RLIMIT_STACK, RLIMIT_AS,         RLIMIT_NPROC,
                                      RLIMIT_MEMLOCK, RLIMIT_LOCKS, RLIMIT_SIGPENDING, RLIMIT_MSGQUEUE,
                                      RLIMIT_NICE,  RLIMIT_RTPRIO, RLIMIT_RTTIME};
        for (int r : kLimits) {
            rlimit l{};
            if (::getrlimit(r, &l) != 0) continue;
            n += std::snprintf(line + n, sizeof line - n, " %d=%lld:%lld", r,
                               l.rlim_cur == RLIM_INFINITY ? -1LL : static_cast<long long>(l.rlim_cur),
                               l.rlim_max == RLIM_INFINITY ? -1LL : static_cast<long long>(l.rlim_max));
        }
        n += std::snprintf(line + n, sizeof line - n, " -- %s\n", argv[2]);
    } else {
        n = std::snprintf(line, sizeof line, "status\n");
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 125;
    if (::write(fd, line, n) != n) return 125;
    char answer[64];
    int got = 0;
    while (got < static_cast<int>(sizeof answer) - 1) {
        const ssize_t r = ::read(fd, answer + got, sizeof answer - 1 - got);
        if (r <= 0) return 125;
        got += static_cast<int>(r);
        if (answer[got - 1] == '\n') break;
    }
    answer[got] = '\0';
    return std::strncmp(answer, "exit ", 5) == 0 ? std::atoi(answer + 5) : 0;
}
