// The least server of that shape, the floor for the daemon's start of a
// program: reads one line; "status" is answered at once; "start" starts the
// program with what the daemon must do for every program and nothing else
// (a session of its own, the caller's umask and limits), waits for it and
// answers with its status. One connection at a time.
//   bench_floor_server SOCKET
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The accept loop reads a line into a stack buffer, parses it in place into a Request and has the
// program run by a vforked child. Everything happens on one thread, so a running program holds up
// later connections, which wait in the listen backlog. The Request points into the line buffer and
// must not outlive it.
extern char** environ;

namespace {

struct Request {
    mode_t umask = 022;
    int limit_count = 0;
    int resource[16];
    rlimit limit[16];
    char* program = nullptr;
};

// Cuts the line up in place with strtok_r. It succeeds only when a word follows "--"; whatever
// comes after that word is ignored, so the program gets no arguments.
bool parse(char* line, Request& r) {
    char* save = nullptr;
    for (char* word = ::strtok_r(line, " ", &save); word; word = ::strtok_r(nullptr, " ", &save)) {
        if (std::strcmp(word, "--") == 0) {
            r.program = ::strtok_r(nullptr, " ", &save);
            return r.program != nullptr;
        }
        if (std::strncmp(word, "umask=", 6) == 0) {
            // Read as octal, the base the client prints it in: "umask=77" gives 077.
            r.umask = static_cast<mode_t>(std::strtoul(word + 6, nullptr, 8));
        } else if (r.limit_count < 16 && std::strchr(word, '=')) {
            long long cur = 0, max = 0;
            int res = 0;
            // "7=1024:-1" becomes resource 7 with a soft limit of 1024 and no hard limit, since a
            // negative number stands for RLIM_INFINITY. A word that doesn't fit the pattern is
            // skipped.
            if (std::sscanf(word, "%d=%lld:%lld", &res, &cur, &max) != 3) continue;
            r.resource[r.limit_count] = res;
            r.limit[r.limit_count].rlim_cur = cur < 0 ? RLIM_INFINITY : static_cast<rlim_t>(cur);
            r.limit[r.limit_count].rlim_max = max < 0 ? RLIM_INFINITY : static_cast<rlim_t>(max);
            ++r.limit_count;
        }
    }
    return false;
}

// After vfork the child borrows this process's memory and the parent stands still until the exec
// or _exit. The child therefore changes only its own kernel state, and leaves by _exit so that no
// exit handlers or stdio flushes run here.
int start(const Request& r, int null_fd) {
    char* argv[] = {r.program, nullptr};
    const pid_t pid = ::vfork();
    if (pid == 0) {
        ::setsid();
        ::umask(r.umask);
        for (int i = 0; i < r.limit_count; ++i) ::setrlimit(r.resource[i], &r.limit[i]);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::execvpe(r.program, argv, environ);
        ::_exit(127);
    }
    if (pid < 0) return 126;
    int status = 0;
    // Tries again when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A program killed by signal 9 is reported as 137, as shells do.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    ::signal(SIGPIPE, SIG_IGN);
    ::unlink(argv[1]);
    // Close-on-exec keeps this descriptor out of the program; the copies dup2 makes on 0 to 2
    // don't inherit the flag.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 128) != 0) return 1;
    for (;;) {
        const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            ::usleep(1000);
            continue;
        }
        char line[4096];
        int got = 0;
        while (got < static_cast<int>(sizeof line) - 1) {
            const ssize_t n = ::read(fd, line + got, sizeof line - 1 - got);
            if (n <= 0) break;
            got += static_cast<int>(n);
            if (line[got - 1] == '\n') break;
        }
        // Drops the newline if there is one. The read loop stops one byte short of the buffer's
        // size, so the terminator fits.
        line[got > 0 && line[got - 1] == '\n' ? got - 1 : got] = '\0';
        char answer[32];
        int n = 0;
        Request r;
        if (std::strcmp(line, "status") == 0) {
            n = std::snprintf(answer, sizeof answer, "ok\n");
        } else if (std::strncmp(line, "start ", 6) == 0 && parse(line + 6, r)) {
            n = std::snprintf(answer, sizeof answer, "exit %d\n", start(r, null_fd));
        } else {
            n = std::snprintf(answer, sizeof answer, "error\n");
        }
        (void)!::write(fd, answer, n);
        ::close(fd);
    }
}
