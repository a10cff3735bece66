#include "support/daemon_fixture.hpp"

// Has to be defined before the first Boost.Process header, because those headers pick their
// filesystem library from it.
#define BOOST_PROCESS_USE_STD_FS 1

#include <algorithm>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <type_traits>

#include <boost/optional.hpp>
#include <boost/process/v2/detail/config.hpp>

// Boost.Process 1.81 with std::filesystem misses a few standard names.
namespace boost::process::v2 {
using std::remove_pointer;
}

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/impl/environment.ipp>
#include <boost/process/v2/stdio.hpp>

namespace qavix::testing {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
using local = asio::local::stream_protocol;

// ---- files ----

std::string read_file(const fs::path& path) {
    // A file that cannot be opened yields an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Missing folders are created owner-only, as the daemon creates its own: it
// refuses folders others may write to.
void create_private_directories(const fs::path& dir) {
    // An existing folder ends the recursion and keeps its permissions; the empty path ends it for
    // relative paths.
    if (dir.empty() || fs::exists(dir)) return;
    create_private_directories(dir.parent_path());
    fs::create_directory(dir);
    // Set explicitly because create_directory leaves the mode to the umask; with 022 the folder
    // would be 0755.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

// Replaces earlier content, and creates missing parent folders first through
// create_private_directories.
void write_file(const fs::path& path, std::string_view content) {
    create_private_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

namespace {

// Returns empty for a missing file. A file that vanishes between the check and the read also gives
// empty, which matters for /proc entries of a process that is just ending.
std::string read_if_there(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    return read_file(path);
}

}  // namespace

// Polls for about 5 seconds (250 tries, 20 ms apart). A zombie counts as gone: it has ended but
// its parent has not reaped it, so /proc still lists it with state Z after the name in
// parentheses.
bool process_gone(const std::string& pid) {
    for (int i = 0; i < 250; ++i) {
        const std::string stat = read_if_there(fs::path("/proc") / pid / "stat");
        if (stat.empty() || contains(stat, ") Z ")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Waits about 10 seconds for a file holding a pid and returns the pid without its newline, or an
// empty string. The trailing newline marks a finished write: "12" may be the start of "1234\n", so
// it is not accepted yet.
std::string wait_for_pid(const fs::path& file) {
    for (int i = 0; i < 500; ++i) {
        std::string pid = read_if_there(file);
        if (!pid.empty() && pid.back() == '\n') return pid.substr(0, pid.size() - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

TempDir::TempDir() {
    std::random_device rd;
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << "qavix-it-" << std::hex << (gen() & 0xffffffffffULL);
        fs::path p = base / name.str();
        std::error_code ec;
        // create_directory returns false when the name is taken, so a folder left by another run
        // is never adopted; the loop then draws a new name.
        if (fs::create_directory(p, ec)) {
            fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

// Errors go into ec and are dropped, so a failed cleanup does not throw out of the destructor.
TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
}

// ---- processes ----

struct Process::Impl {
    asio::io_context ctx;
    std::vector<std::string> env;  // kept alive for the launch
    std::optional<bp::process> proc;
    // Empty while the child runs. Once set, by an exit, a failed launch or kill(), it is final,
    // and poll() no longer asks the system.
    std::optional<int> status;
    fs::path out_file;
    fs::path err_file;

    // Exit status, with a signal death reported as 128 + signal.
    static int decode(int native) {
        // The low 7 bits of the wait status hold the signal, the next byte the exit code: 9
        // (SIGKILL) becomes 137, and 256 becomes 1. The value 0x7f marks a stopped child, not a
        // signal death.
        const int sig = native & 0x7f;
        if (sig != 0 && sig != 0x7f) return 128 + sig;
        return (native >> 8) & 0xff;
    }

    // True while the child runs. The call that first sees the exit also records the status, so the
    // other methods go through here before they read status or send a signal.
    bool poll() {
        if (status) return false;
        if (!proc) return false;
        boost::system::error_code ec;
        const bool r = proc->running(ec);
        if (ec) {
            status = -1;
            return false;
        }
        if (!r) status = decode(proc->native_exit_code());
        return r;
    }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The child gets exactly env, not the environment of the test process, and reads an empty stdin. A
// failed launch does not throw: the returned object reports not running, wait() gives -1 and pid()
// gives -1.
std::unique_ptr<Process> Process::start(const fs::path& exe, const std::vector<std::string>& args,
                                        const std::vector<std::string>& env, const fs::path& out_file,
                                        const fs::path& err_file) {
    auto impl = std::make_unique<Impl>();
    impl->env = env;
    impl->out_file = out_file;
    impl->err_file = err_file;
    // Truncate the files first: the launcher opens them without O_TRUNC.
    write_file(out_file, "");
    write_file(err_file, "");
    try {
        impl->proc.emplace(impl->ctx, exe, args, bp::process_stdio{nullptr, out_file, err_file},
                           bp::process_environment{impl->env});
    } catch (const std::exception&) {
        impl->status = -1;
    }
    return std::unique_ptr<Process>(new Process(std::move(impl)));
}

// A child still running is killed, so none outlives its owner.
Process::~Process() {
    if (impl_->proc && impl_->poll()) kill();
}

bool Process::running() { return impl_->poll(); }

// Returns nullopt on timeout and leaves the child running; the caller decides whether to kill it.
// The state is polled before the deadline is checked, so a child that has already ended gives its
// status even with a zero timeout.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (impl_->poll()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    return impl_->status;
}

void Process::send_terminate() {
    boost::system::error_code ec;
    // Polling first keeps the signal from going to a pid that has already been reaped and may
    // belong to another process.
    if (impl_->poll()) impl_->proc->request_exit(ec);
}

int Process::pid() const { return impl_->proc ? static_cast<int>(impl_->proc->id()) : -1; }

void Process::send_interrupt() {
    boost::system::error_code ec;
    if (impl_->poll()) impl_->proc->interrupt(ec);
}

// Records -1 instead of the 137 that decode() would give for SIGKILL, so a kill by the fixture
// differs from one that came from elsewhere. A child that has already ended keeps its real status.
void Process::kill() {
    boost::system::error_code ec;
    if (impl_->poll()) {
        impl_->proc->terminate(ec);
        impl_->status = -1;
    }
}

std::string Process::out() const { return read_file(impl_->out_file); }
std::string Process::err() const { return read_file(impl_->err_file); }

// ---- raw client ----

struct RawClient::Impl {
    asio::io_context ctx;
    // Declared after ctx so that it is destroyed first; a socket must not outlive its io_context.
    local::socket sock{ctx};
    // Keeps bytes received beyond one line for the next read_line() or read_to_end().
    asio::streambuf buf;
    bool ok = false;
};

// A refused or missing socket does not throw; connected() tells the outcome.
RawClient::RawClient(const std::string& socket_path) : impl_(std::make_unique<Impl>()) {
    boost::system::error_code ec;
    impl_->sock.connect(local::endpoint(socket_path), ec);
    impl_->ok = !ec;
}

RawClient::~RawClient() = default;

bool RawClient::connected() const { return impl_->ok; }

// Blocks until all bytes are written or an error occurs. No newline is added, so partial lines can
// be sent on purpose.
bool RawClient::send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(impl_->sock, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
}

// Returns the next line without its newline, or nullopt on timeout or when the connection ends
// first. If "ok\nne" arrives, n is 3: "ok" is returned and "ne" stays in buf.
std::optional<std::string> RawClient::read_line(std::chrono::milliseconds timeout) {
    std::optional<std::string> result;
    bool done = false;
    // A context that has run out of work stays stopped, and without a restart the next run_for
    // would return at once.
    impl_->ctx.restart();
    asio::async_read_until(impl_->sock, impl_->buf, '\n',
                           [&](const boost::system::error_code& ec, std::size_t n) {
                               done = true;
                               if (ec) return;
                               std::string line(asio::buffers_begin(impl_->buf.data()),
                                                asio::buffers_begin(impl_->buf.data()) + static_cast<long>(n));
                               impl_->buf.consume(n);
                               line.pop_back();
                               result = std::move(line);
                           });
    impl_->ctx.run_for(timeout);
    if (!done) {
        boost::system::error_code ec;
        // The pending handler refers to local variables of this function. Cancelling and then
        // running the context lets it finish before they go out of scope.
        impl_->sock.cancel(ec);
        impl_->ctx.restart();
        impl_->ctx.run();
        return std::nullopt;
    }
    return result;
}

// True if the peer ends the connection within the timeout. Reads straight from the socket, not
// from buf; if a byte arrives instead, the result is false and that byte is consumed.
bool RawClient::wait_closed(std::chrono::milliseconds timeout) {
    bool closed = false;
    bool done = false;
    char byte = 0;
    impl_->ctx.restart();
    impl_->sock.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& ec, std::size_t) {
        done = true;
        closed = static_cast<bool>(ec);
    });
    impl_->ctx.run_for(timeout);
    if (!done) {
        boost::system::error_code ec;
        impl_->sock.cancel(ec);
        impl_->ctx.restart();
        impl_->ctx.run();
        return false;
    }
    return closed;
}

// Collects everything up to the end of the connection, starting with what earlier reads left in
// buf. Any read error counts as the end; on timeout the result is nullopt and the bytes received
// so far stay in buf.
std::optional<std::string> RawClient::read_to_end(std::chrono::milliseconds timeout) {
    bool done = false;
    impl_->ctx.restart();
    asio::async_read(impl_->sock, impl_->buf, asio::transfer_all(),
                     [&](const boost::system::error_code&, std::size_t) { done = true; });
    impl_->ctx.run_for(timeout);
    if (!done) {
        boost::system::error_code ec;
        impl_->sock.cancel(ec);
        impl_->ctx.restart();
        impl_->ctx.run();
        return std::nullopt;
    }
    std::string all(asio::buffers_begin(impl_->buf.data()), asio::buffers_end(impl_->buf.data()));
    impl_->buf.consume(all.size());
    return all;
}

// Ends only the sending side: the peer sees end of input, while its answer can still be read.
void RawClient::shutdown_send() {
    boost::system::error_code ec;
    impl_->sock.shutdown(local::socket::shutdown_send, ec);
}

void RawClient::close() {
    boost::system::error_code ec;
    impl_->sock.close(ec);
}

// ---- fake daemon ----

struct FakeDaemon::Impl {
    asio::io_context ctx;
    local::acceptor acceptor{ctx};
    std::thread thread;
    mutable std::mutex mu;
    // One entry is used per connection, in order. An entry without a value closes that connection
    // unanswered, and so does an empty queue.
    std::deque<std::optional<std::string>> responses;
    std::vector<std::string> requests;

    // Queues itself again after each connection, which also keeps ctx.run() from running out of
    // work. An accept error ends the chain.
    void accept_next() {
        acceptor.async_accept([this](const boost::system::error_code& ec, local::socket sock) {
            if (ec) return;
            serve(std::make_shared<local::socket>(std::move(sock)));
            accept_next();
        });
    }

    // Handles one request and then closes. The lambdas hold shared pointers to the socket and
    // buffers, which must live until the asynchronous calls complete.
    void serve(std::shared_ptr<local::socket> sock) {
        auto buf = std::make_shared<asio::streambuf>();
        asio::async_read_until(*sock, *buf, '\n', [this, sock, buf](const boost::system::error_code& ec, std::size_t n) {
            std::optional<std::string> reply;
            {
                std::lock_guard lk(mu);
                // Input cut off before its newline is still recorded; a connection that sends
                // nothing is not, yet it uses up a response below.
                if (!ec || n > 0 || buf->size() > 0) {
                    std::string line(asio::buffers_begin(buf->data()), asio::buffers_end(buf->data()));
                    if (!line.empty() && line.back() == '\n') line.pop_back();
                    // Recorded before the reply goes out, so a client that has its answer can
                    // count on requests() showing the request.
                    requests.push_back(std::move(line));
                }
                if (!responses.empty()) {
                    reply = std::move(responses.front());
                    responses.pop_front();
                }
            }
            if (!reply) {
                boost::system::error_code ignored;
                sock->close(ignored);
                return;
            }
            auto text = std::make_shared<std::string>(*reply + "\n");
            asio::async_write(*sock, asio::buffer(*text), [sock, text](const boost::system::error_code&, std::size_t) {
                boost::system::error_code ignored;
                sock->close(ignored);
            });
        });
    }
};

FakeDaemon::FakeDaemon(const std::string& socket_path) : impl_(std::make_unique<Impl>()) {
    std::error_code fec;
    // A socket file left at this path would make bind fail.
    fs::remove(socket_path, fec);
    impl_->acceptor.open(local());
    impl_->acceptor.bind(local::endpoint(socket_path));
    impl_->acceptor.listen();
    // Queued before the thread starts; with no work pending, run() would return immediately.
    impl_->accept_next();
    impl_->thread = std::thread([this] { impl_->ctx.run(); });
}

FakeDaemon::~FakeDaemon() {
    // The thread works on impl_, so it has to be stopped and joined before impl_ is destroyed.
    impl_->ctx.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeDaemon::respond(std::optional<std::string> line) {
    std::lock_guard lk(impl_->mu);
    impl_->responses.push_back(std::move(line));
}

std::vector<std::string> FakeDaemon::requests() const {
    std::lock_guard lk(impl_->mu);
    std::vector<std::string> out = impl_->requests;
    for (auto& line : out) {
        // The caller's process attributes are this test process's own: left out.
        const std::string key = "\"attributes\":[";
        const auto at = line.find(key);
        if (at == std::string::npos) continue;
        const auto end = line.find(']', at + key.size());
        if (end == std::string::npos) continue;
        std::size_t from = at;
        std::size_t to = end + 1;
        // One neighbouring comma goes too, so the JSON stays well formed:
        // {"a":1,"attributes":["x"],"b":2} becomes {"a":1,"b":2}, and with the list at the end the
        // comma before it goes, leaving {"a":1}.
        if (to < line.size() && line[to] == ',') ++to;
        else if (from > 0 && line[from - 1] == ',') --from;
        line.erase(from, to - from);
    }
    return out;
}

// ---- daemon ----

TestDaemon::TestDaemon(DaemonOptions options) : options_(std::move(options)) {
    create_private_directories(home());
    socket_ = (root() / "qavix.sock").string();
    // Of the test process's own environment only PATH is passed on, so a developer's settings do
    // not reach the children.
    if (const char* path = std::getenv("PATH")) env_["PATH"] = path;
    env_["HOME"] = home().string();
    env_["QAVIX_PIPE_NAME"] = socket_;
    env_["NO_COLOR"] = "1";
    env_["USERNAME"] = "tester";
    if (options_.dev_mode) env_["QAVIX_DEV_MODE"] = "1";
    if (options_.config_dir) env_["QAVIX_CONFIG_DIR"] = (root() / "data").string();
    // Applied last, so a test's own options override the defaults above.
    for (auto& [k, v] : options_.env) env_[k] = v;
}

TestDaemon::~TestDaemon() {
    // Asks for a normal exit first; stop() kills the daemon if it has not ended after 5 seconds.
    if (daemon_ && daemon_->running()) stop(5s);
}

// Follows the current env_, so it changes with set_env(). An empty setting counts as unset and
// falls back to the state folder under home.
fs::path TestDaemon::data_dir() const {
    auto it = env_.find("QAVIX_CONFIG_DIR");
    if (it != env_.end() && it->second && !it->second->empty()) return *it->second;
    return home_state_dir();
}

fs::path TestDaemon::home_state_dir() const {
    auto it = env_.find("QAVIX_DEV_MODE");
    bool dev = false;
    if (it != env_.end() && it->second) {
        std::string v = *it->second;
        std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
        dev = (v == "1" || v == "true");
    }
    return home() / (dev ? ".qavix-dev" : ".qavix");
}

// Affects processes started afterwards, not running ones. A nullopt stays in the map, but
// environment() leaves the variable out.
void TestDaemon::set_env(const std::string& name, std::optional<std::string> value) {
    env_[name] = std::move(value);
}

std::vector<std::string> TestDaemon::environment() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : env_)
        if (v) out.push_back(k + "=" + *v);
    return out;
}

// The caller owns the result; stop() and log() do not cover it. The tag names the output files,
// and reusing one truncates them. With a launch script, bash receives the daemon's path as $0.
std::unique_ptr<Process> TestDaemon::start_another(const std::string& tag) {
    const fs::path out = root() / ("daemon-" + tag + ".out");
    const fs::path err = root() / ("daemon-" + tag + ".err");
    if (!options_.launch.empty())
        return Process::start("/bin/bash", {"-c", options_.launch, QAVIX_DAEMON_BIN}, environment(), out, err);
    return Process::start(QAVIX_DAEMON_BIN, {}, environment(), out, err);
}

bool TestDaemon::start(std::chrono::milliseconds timeout) {
    if (daemon_ && daemon_->running()) return true;
    // Each start gets its own output files, so log() and error_text() show the latest run alone.
    ++starts_;
    daemon_ = start_another(std::to_string(starts_));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A daemon that exits early fails the start right away instead of using up the timeout.
        if (!daemon_->running()) return false;
        if (fs::exists(socket_)) {
            // The socket file may exist before anyone listens, or be left from an earlier run;
            // only a successful connection shows that the daemon is ready.
            RawClient probe(socket_);
            if (probe.connected()) return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Returns the exit status, or -1 if nothing was started or the daemon had to be killed. For a
// daemon that has already ended, no signal is sent and its recorded status comes back.
int TestDaemon::stop(std::chrono::milliseconds timeout) {
    if (!daemon_) return -1;
    daemon_->send_terminate();
    if (auto st = daemon_->wait(timeout)) return *st;
    daemon_->kill();
    return -1;
}

std::optional<int> TestDaemon::wait_exit(std::chrono::milliseconds timeout) {
    if (!daemon_) return std::nullopt;
    return daemon_->wait(timeout);
}

bool TestDaemon::running() { return daemon_ && daemon_->running(); }

std::string TestDaemon::log() const { return daemon_ ? daemon_->out() : std::string(); }
std::string TestDaemon::error_text() const { return daemon_ ? daemon_->err() : std::string(); }

CommandResult TestDaemon::run(const fs::path& exe, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout) {
    ++runs_;
    const fs::path out = root() / ("run-" + std::to_string(runs_) + ".out");
    const fs::path err = root() / ("run-" + std::to_string(runs_) + ".err");
    auto p = Process::start(exe, args, environment(), out, err);
    CommandResult r;
    if (auto st = p->wait(timeout)) {
        r.exit_code = *st;
    } else {
        // exit_code keeps its default after a timeout; the output written until then is still
        // collected below.
        p->kill();
    }
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

CommandResult TestDaemon::cli(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    return run(QAVIX_CLI_BIN, args, timeout);
}

// Process gives its children an empty stdin, so a shell redirects it from a file. Arguments travel
// as positional parameters and need no quoting: {"status"} runs exec "$0" "$1" < 'file'. With exec
// the CLI replaces the shell, so a timeout kills the CLI itself.
CommandResult TestDaemon::cli_with_input(const std::vector<std::string>& args, const std::string& input) {
    const fs::path input_file = root() / "stdin.txt";
    write_file(input_file, input);
    std::string line = "exec \"$0\"";
    for (std::size_t i = 0; i < args.size(); ++i) line += " \"$" + std::to_string(i + 1) + "\"";
    line += " < '" + input_file.string() + "'";
    std::vector<std::string> sh_args = {"-c", line, QAVIX_CLI_BIN};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    return run("/bin/sh", sh_args);
}

// Uses a new connection per call and adds the newline if it is missing. An empty result can mean
// no connection, a failed send, a timeout or a close without an answer.
std::string TestDaemon::request(std::string_view line) {
    RawClient c(socket_);
    if (!c.connected()) return "";
    std::string text(line);
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    if (!c.send(text)) return "";
    return c.read_line().value_or("");
}

std::unique_ptr<RawClient> TestDaemon::connect() const { return std::make_unique<RawClient>(socket_); }

std::vector<std::string> TestDaemon::audit_lines() const {
    std::vector<std::string> lines;
    // Looks under the home state folder even when a separate config folder is set.
    const fs::path dir = home_state_dir() / "audit";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return lines;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("audit-", 0) == 0) files.push_back(e.path());
    // Directory iteration has no defined order; sorting by path makes the sequence of lines
    // repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::istringstream in(read_file(f));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Returns the last matching line, searching from the end, or an empty string after about 10
// seconds of polling. An older match satisfies it at once, so the needle has to be specific to the
// awaited event.
std::string TestDaemon::wait_for_audit(std::string_view needle) const {
    for (int i = 0; i < 500; ++i) {
        const auto lines = audit_lines();
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (contains(*it, needle)) return *it;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

// Other requests pass through unchanged. A run request must end in "}}" and have at least one
// parameter, since the text goes in before those two braces with a leading comma: {"a":1}} becomes
// {"a":1,"working_dir":"/tmp"}} when the current folder is /tmp.
std::string with_working_dir(std::string request) {
    if (request.rfind(R"({"method":"run","params":{)", 0) != 0 || request.size() < 2) return request;
    std::string dir;
    for (char c : fs::current_path().string()) {
        // Quotes and backslashes in the path are escaped so they do not end or alter the JSON
        // string.
        if (c == '"' || c == '\\') dir.push_back('\\');
        dir.push_back(c);
    }
    request.insert(request.size() - 2, ",\"working_dir\":\"" + dir + "\"");
    return request;
}

}  // namespace qavix::testing
