// Programs run for a client (exec): pipes, or a pseudo-terminal of their own.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include "platform/os_error.hpp"
#include "platform/posix/spawn.hpp"
#include "platform/process.hpp"

namespace qavix::platform {

namespace asio = boost::asio;
using namespace detail;

namespace {

// The entries of a NUL-separated environment block, for posix_spawn.
std::vector<char*> entry_pointers(const Secret& block) {
    // For the block "A=1\0B=2\0" of 8 bytes the pointers are at offsets 0 and 4, and the walk
    // stops at 8. The last entry must end in NUL, which Program::start checks first. The pointers
    // refer to the block and must not outlive it.
    std::vector<char*> pointers;
    char* p = const_cast<char*>(block.data());  // posix_spawn only reads them
    char* const end = p + block.size();
    while (p < end) {
        pointers.push_back(p);
        p += std::strlen(p) + 1;
    }
    // An empty block still gives a list with just this null, which spawn takes as an empty
    // environment, not as a request for ours.
    pointers.push_back(nullptr);
    return pointers;
}

int signal_number(ProgramSignal sig) {
    switch (sig) {
        case ProgramSignal::Interrupt: return SIGINT;
        case ProgramSignal::Terminate: return SIGTERM;
        case ProgramSignal::Hangup: return SIGHUP;
        case ProgramSignal::Quit: return SIGQUIT;
        // SIGTSTP and not SIGSTOP: the program can catch it and tidy up before it stops. resume()
        // sends the matching SIGCONT.
        case ProgramSignal::Stop: return SIGTSTP;
    }
    // Reached only by a value outside the enumeration.
    return SIGTERM;
}

// The kernel tells the terminal's foreground group of a change with SIGWINCH. The result is
// ignored: a size that cannot be set does not stop the program.
void set_size(int fd, TerminalSize size) {
    struct winsize ws {};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    ::ioctl(fd, TIOCSWINSZ, &ws);
}

// One running program and our ends of its streams. On pipes, in_, out_ and err_ are three separate
// pipes. On a terminal, out_ is the master and in_ a duplicate of it, unless those streams were
// redirected; if stdout was, the master sits in tty_. The stream descriptors own what they are
// given.
class PosixProgram final : public Program {
public:
    // `tty`: the terminal's master when the program has one and its output
    // is not `out` (the caller redirected stdout); `in_pipe`: `in` is a pipe.
    PosixProgram(const asio::any_io_executor& ex, std::unique_ptr<Supervised> child, bool terminal, int in, int out,
                 int err, int tty = -1, bool in_pipe = true)
        : child_(std::move(child)), terminal_(terminal), in_pipe_(in_pipe), in_(ex), out_(ex), err_(ex), tty_(ex) {
        in_.assign(in);
        out_.assign(out);
        if (err >= 0) err_.assign(err);
        if (tty >= 0) tty_.assign(tty);
        // A plain copy of the number, not a second owner: tty_ or out_ closes it. It is -1 without
        // a terminal, and resize then does nothing.
        master_ = tty >= 0 ? tty : terminal ? out : -1;
    }

    ~PosixProgram() override {
        in_.close();
        out_.close();
        err_.close();
        tty_.close();
        child_.reset();  // kills whatever is left
    }

    bool has_terminal() const override { return terminal_; }
    Started started() const override { return Started{child_->supervisor()}; }

    asio::awaitable<Result<std::size_t>> read(OutputStream which, char* data, std::size_t size) override {
        auto& d = which == OutputStream::Out ? out_ : which == OutputStream::Err ? err_ : tty_;
        // A stream without a descriptor of its own reads as ended. That is the case for Err on a
        // terminal, where unredirected error output arrives through the master.
        if (!d.is_open()) co_return std::size_t{0};
        auto [ec, n] = co_await d.async_read_some(asio::buffer(data, size), kAwait);
        if (!ec) co_return n;
        // A terminal whose last user has gone reads as an I/O error.
        if (ec == asio::error::eof || (terminal_ && master_ == d.native_handle() && ec.value() == EIO))
            co_return std::size_t{0};
        co_return Err(os_error_text(ec.value()));
    }

    asio::awaitable<Status> write_input(std::string_view bytes) override {
        // Covers input after end_input has closed the pipe, with the error a closed pipe would
        // give.
        if (!in_.is_open()) co_return Err(os_error_text(EPIPE));
        // Completes when everything is written or an error occurs, so the bytes must stay valid
        // until then.
        auto [ec, n] = co_await asio::async_write(in_, asio::buffer(bytes.data(), bytes.size()), kAwait);
        (void)n;
        if (ec) co_return Err(os_error_text(ec.value()));
        co_return Status{};
    }

    asio::awaitable<Status> write_terminal(std::string_view bytes) override {
        // Only with a terminal and redirected input do the two differ: the pipe is then the
        // program's input, and these bytes must go to the master. Otherwise in_ is already the
        // right place.
        if (!terminal_ || !in_pipe_) co_return co_await write_input(bytes);
        auto& d = tty_.is_open() ? tty_ : out_;
        auto [ec, n] = co_await asio::async_write(d, asio::buffer(bytes.data(), bytes.size()), kAwait);
        (void)n;
        if (ec) co_return Err(os_error_text(ec.value()));
        co_return Status{};
    }

    void end_input() override {
        // Without a pipe, in_ is a duplicate of the master, and closing it would not signal an end
        // of input to the program.
        if (in_pipe_) in_.close();
    }

    void resize(TerminalSize size) override {
        if (master_ >= 0) set_size(master_, size);
    }

    // Pending reads and writes complete with an error. The error codes are dropped because some of
    // the descriptors may not be open.
    void cancel_io() override {
        boost::system::error_code ignored;
        in_.cancel(ignored);
        out_.cancel(ignored);
        err_.cancel(ignored);
        tty_.cancel(ignored);
        child_->cancel();
    }

    void signal(ProgramSignal sig) override { child_->signal(signal_number(sig)); }
    void resume() override { child_->signal(SIGCONT); }
    asio::awaitable<ProgramChange> next_change() override { co_return co_await child_->next_change(); }

    asio::awaitable<int> wait() override { co_return co_await child_->wait(); }

    // Other signals, SIGKILL among them, also give nullopt, so an empty result does not prove a
    // normal exit.
    std::optional<ProgramSignal> killed_by() const override {
        switch (child_->end_signal()) {
            case SIGINT: return ProgramSignal::Interrupt;
            case SIGQUIT: return ProgramSignal::Quit;
            case SIGTERM: return ProgramSignal::Terminate;
            case SIGHUP: return ProgramSignal::Hangup;
            default: return std::nullopt;
        }
    }

    // Returns -1 if the program had already ended, since then only its leftovers are cleared away.
    asio::awaitable<int> stop() override {
        if (child_->ended()) {
            co_await child_->finish();  // what the program left behind
            co_return -1;
        }
        co_return co_await child_->end();
    }

private:
    std::unique_ptr<Supervised> child_;
    bool terminal_;
    bool in_pipe_;
    asio::posix::stream_descriptor in_;
    asio::posix::stream_descriptor out_;
    asio::posix::stream_descriptor err_;
    asio::posix::stream_descriptor tty_;
    int master_ = -1;  // the terminal's master, for its size
};

Result<std::unique_ptr<Supervised>> start_supervised(const Spawn& s, const ProgramLaunch& launch) {
    // Passed by pointer below, so it has to live until start returns.
    const Attributes attributes = parse_attributes(launch.attributes);
    auto child = std::make_unique<Supervised>();
    if (int rc = child->start({.spawn = s, .attributes = &attributes, .keep = launch.keep}); rc != 0)
        return Err(os_error_text(rc));
    return child;
}

// Makes three pipes, starts the program on its ends and hands ours to the PosixProgram. Only in_w,
// out_r and err_r are released; the program's ends stay with the local Fd objects.
Result<std::unique_ptr<Program>> start_on_pipes(const asio::any_io_executor& ex, const ProgramLaunch& launch,
                                                Spawn& s) {
    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))
        return Err(os_error_text(errno));
    s.in = in_r.fd;
    s.out = out_w.fd;
    s.err = err_w.fd;
    auto child = start_supervised(s, launch);
    if (!child) return Err(child.error());
#ifdef F_SETPIPE_SZ
    // Fewer wake-ups for programs that write a lot; best effort.
    ::fcntl(out_r.fd, F_SETPIPE_SZ, 1 << 20);
    ::fcntl(err_r.fd, F_SETPIPE_SZ, 1 << 20);
#endif
    // Set on our ends only: the program's ends have flags of their own and stay blocking, as most
    // programs expect.
    set_nonblocking(in_w.fd);
    set_nonblocking(out_r.fd);
    set_nonblocking(err_r.fd);
    return std::unique_ptr<Program>(
        new PosixProgram(ex, std::move(*child), false, in_w.release(), out_r.release(), err_r.release()));
}

Result<std::unique_ptr<Program>> start_on_terminal(const asio::any_io_executor& ex, const ProgramLaunch& launch,
                                                   Spawn& s) {
    // O_NOCTTY keeps the terminal from becoming our own controlling terminal.
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.fd < 0) return Err(os_error_text(errno));
    // The program's side can be opened by name only after it has been unlocked.
    if (::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0) return Err(os_error_text(errno));
    char name[128];
    if (int rc = ::ptsname_r(master.fd, name, sizeof name); rc != 0) return Err(os_error_text(rc));
    // Set before the start, so the program finds the right size the first time it asks.
    // launch.terminal must hold a value; Program::start comes here only then.
    set_size(master.fd, *launch.terminal);
    // The supervisor leads a session whose controlling terminal this is.
    s.terminal = name;
    // The streams the caller redirected are pipes: the program's end to the
    // supervisor, ours relayed as before.
    Fd ends[3][2];  // [stream][0: read end, 1: write end]
    int* const targets[3] = {&s.in, &s.out, &s.err};
    // With only stdout redirected, just ends[1] is made: the program gets the write end through
    // s.out, and we keep the read end, non-blocking. Input and error output stay on the terminal.
    for (int i = 0; i < 3; ++i) {
        if (!launch.piped[i]) continue;
        if (!make_pipe(ends[i][0], ends[i][1])) return Err(os_error_text(errno));
        *targets[i] = i == 0 ? ends[i][0].fd : ends[i][1].fd;
        set_nonblocking(i == 0 ? ends[i][1].fd : ends[i][0].fd);
    }
    // in_ and out_ each own and close a descriptor, so the master cannot serve both under one
    // number.
    Fd input(launch.piped[0] ? -1 : ::fcntl(master.fd, F_DUPFD_CLOEXEC, 0));
    if (!launch.piped[0] && input.fd < 0) return Err(os_error_text(errno));
    auto child = start_supervised(s, launch);
    if (!child) return Err(child.error());
    // The program holds its ends now; ours of them go.
    ends[0][0].reset();
    ends[1][1].reset();
    ends[2][1].reset();
    // The duplicate in `input` shares the master's status flags, so this makes it non-blocking
    // too.
    set_nonblocking(master.fd);
    const int in = launch.piped[0] ? ends[0][1].release() : input.release();
    const int err = launch.piped[2] ? ends[2][0].release() : -1;
    // With stdout redirected, the pipe becomes out_ and the master goes to tty_, where the
    // terminal's own output is read as a third stream.
    if (launch.piped[1])
        return std::unique_ptr<Program>(new PosixProgram(ex, std::move(*child), true, in, ends[1][0].release(), err,
                                                         master.release(), launch.piped[0]));
    return std::unique_ptr<Program>(
        new PosixProgram(ex, std::move(*child), true, in, master.release(), err, -1, launch.piped[0]));
}

}  // namespace

Result<std::unique_ptr<Program>> Program::start(const asio::any_io_executor& ex, const ProgramLaunch& launch) {
    // The block ends with the NUL of its last entry, so no entry runs past it.
    if (launch.path.find('\0') != std::string::npos ||
        (!launch.environment.empty() && launch.environment.view().back() != '\0'))
        return Err(os_error_text(EINVAL));
    // The pointer list and `s` are needed only until the program has started, so they can be
    // locals.
    std::vector<char*> env = entry_pointers(launch.environment);
    Spawn s{launch.argv};
    s.path = launch.path.c_str();
    s.envp = env.data();
    if (launch.working_dir) s.cwd = &*launch.working_dir;
    return launch.terminal ? start_on_terminal(ex, launch, s) : start_on_pipes(ex, launch, s);
}

}  // namespace qavix::platform
