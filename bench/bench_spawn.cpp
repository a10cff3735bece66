// The floor for a program that starts another one: spawns PROGRAM [ARGS...]
// with the same standard streams, waits for it and exits with its status.
// Linked statically, like the client, so both pay the same start-up.
//   bench_spawn PROGRAM [ARGS...]
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) return 127;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
