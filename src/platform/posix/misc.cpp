/*
 * Gathers the small process-level services of the POSIX build: waiting for a stop signal in a
 * coroutine, finding the program's folder, asking about terminals, permissions and limits, and
 * tuning signals and the allocator. The functions do not call one another, but the signal and
 * allocator settings apply to the whole process. Some are empty or only return an error, because
 * the platform needs nothing there.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <climits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/platform.hpp"
#include "platform/terminal.hpp"

namespace qavix::platform {

namespace asio = boost::asio;

asio::awaitable<void> wait_for_interrupt() {
    auto ex = co_await asio::this_coro::executor;
    asio::signal_set signals(ex);
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (ec) co_return;
    signals.add(SIGTERM, ec);
    if (ec) co_return;
    signals.add(SIGHUP, ec);  // the terminal went away: stop as cleanly as on Ctrl-C
    if (ec) co_return;
    // as_tuple hands back an error, such as a cancelled wait, as a value instead of an exception;
    // either way the coroutine simply ends.
    auto [wait_ec, signal_number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)wait_ec;
    (void)signal_number;
}

const Wording& wording() {
    static const Wording w{
        "'command'",
        "",
        ", or give this one its own QAVIX_CONFIG_DIR and HOME",
        "HOME is not set, the user has none in the password database",
    };
    return w;
}

void accept_stop_requests() {}

Status stop_daemon() { return Err("--stop is for Windows: stop the daemon with Ctrl-C or SIGTERM"); }

std::optional<std::filesystem::path> executable_dir() {
#if defined(__APPLE__)
    std::uint32_t size = 0;
    // With no buffer this call fails but stores the needed length in size, which the second call
    // then relies on.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
    std::error_code ec;
    auto exe = std::filesystem::canonical(std::filesystem::path(buf.data()), ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
#else
    std::vector<char> buf(PATH_MAX + 1, '\0');
    // readlink adds no terminating zero, so the string below is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return std::nullopt;
    return std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n))).parent_path();
#endif
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool readable_by_others(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

// Nothing is returned both for a failed query and for an unlimited setting, so a caller cannot
// tell the two apart.
std::optional<std::size_t> open_files_limit() {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(rl.rlim_cur);
}

// With these ignored, writing to a closed pipe fails with EPIPE and growing a file past its size
// limit with EFBIG, which the writer can report.
void ignore_write_signals() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

void keep_freed_memory() {
#if defined(__GLIBC__)
    // glibc returns the free top of a heap once it passes 128 KiB, which a
    // stream of 64 KiB pieces crosses on every piece.
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

void set_binary_output() {}  // bytes pass unchanged here already

}  // namespace qavix::platform
