/*
 * Exercises the platform layer against the real operating system: endpoint naming, runtime
 * directory privacy, local sockets, loopback peer ownership, child processes, file modes and
 * interrupt signals. Files go into temporary directories that TempDir removes, and environment
 * changes go through EnvGuard, which undoes them at scope exit. Some expected values are tied to
 * Linux, such as its errno numbers. The socket tests share a fixture with a directory, a socket
 * path and an io_context; where blocking client calls meet a coroutine server, the server runs on
 * a second thread that is joined before results are compared.
 */
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "platform/loopback_peer.hpp"
#include "platform/platform.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace platform = qavix::platform;

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the trailing X characters in place, so the template has to be a
        // writable string. It creates the directory with mode 0700, which the runtime directory
        // tests rely on.
        std::string tmpl = (fs::temp_directory_path() / "qavix-platform-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    ~EnvGuard() {
        for (const auto& [name, old] : saved_) {
            // An empty optional means the variable did not exist before the test, so it is removed
            // again rather than set to an empty string.
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, std::optional<std::string> value) {
        // Only the first change of a name records the old value, and it does so before the change;
        // a second set() of the same name therefore cannot replace the original with a test value.
        if (!saved_.count(name)) saved_[name] = platform::env(name.c_str());
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A file that cannot be opened yields an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& content, fs::perms perms) {
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the mode changes. Setting the mode afterwards also makes it exact, whatever the
    // umask.
    std::ofstream(p) << content;
    fs::permissions(p, perms);
}

TEST(EndpointPath, NamingRules) {
    TempDir runtime;
    const std::string rt = runtime.path.string();
    using V = std::optional<std::string>;
    // An empty optional unsets the variable. The rows pin the precedence: a pipe name that is an
    // absolute path is taken as it stands, "other" lands under the runtime directory, and without
    // a pipe name USERNAME wins over USER, with "default" last.
    struct Case {
        V pipe, username, user;
        std::string expected;
    } cases[] = {
        {"/elsewhere/qavix.sock", "alice", "bob", "/elsewhere/qavix.sock"},
        {"other", "alice", std::nullopt, rt + "/other"},
        {std::nullopt, "alice", "bob", rt + "/qavix-alice"},
        {std::nullopt, std::nullopt, "bob", rt + "/qavix-bob"},
        {std::nullopt, std::nullopt, std::nullopt, rt + "/qavix-default"},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.set("XDG_RUNTIME_DIR", rt);
        env.set("QAVIX_PIPE_NAME", c.pipe);
        env.set("USERNAME", c.username);
        env.set("USER", c.user);
        auto got = platform::endpoint_path();
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, c.expected);
    }
}

TEST(EndpointPath, RuntimeDirectoryMustBePrivate) {
    TempDir runtime;
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", runtime.path.string());
    auto own = platform::runtime_dir();
    ASSERT_TRUE(own.ok()) << own.error();
    EXPECT_EQ(*own, runtime.path);

    // A runtime directory others can enter is passed over for the private fallback.
    fs::permissions(runtime.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    auto fallback = platform::runtime_dir();
    ASSERT_TRUE(fallback.ok()) << fallback.error();
    EXPECT_NE(*fallback, runtime.path);
    EXPECT_EQ(fallback->parent_path(), fs::path("/tmp"));
    // The mask keeps the nine rwx bits, so a setgid or sticky bit would not affect the comparison
    // with 0700.
    EXPECT_EQ(fs::status(*fallback).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Endpoint, PeerPermission) {
    // Root may connect to anyone's endpoint, but the rule is not symmetric: peer 0 with owner 1000
    // passes, peer 1000 with owner 0 does not.
    struct Case {
        std::uint32_t peer, own;
        bool permitted;
    } cases[] = {{1000, 1000, true}, {0, 1000, true}, {1001, 1000, false}, {1000, 0, false}, {0, 0, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(platform::peer_permitted(c.peer, c.own), c.permitted) << c.peer << " vs " << c.own;
    }
}

class ListenerTest : public ::testing::Test {
protected:
    // Declared first because path is built from it. Members are destroyed in reverse order, so io
    // is gone before the directory is deleted.
    TempDir dir;
    std::string path = (dir.path / "qavix.sock").string();
    asio::io_context io;
};

TEST_F(ListenerTest, SocketIsOwnerOnlyAndRemovedWhenDropped) {
    {
        auto listener = platform::listen_endpoint(io.get_executor(), path);
        ASSERT_TRUE(listener.ok()) << listener.error();
        EXPECT_TRUE(fs::is_socket(path));
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ListenerTest, StaleSocketIsReplacedOtherFilesAreKept) {
    {
        // A socket file left behind by a process that is gone.
        asio::local::stream_protocol::acceptor dead(io, asio::local::stream_protocol::endpoint(path));
    }
    // Closing an asio acceptor does not unlink its socket file, so the path still exists with
    // nobody listening and a connect gets ECONNREFUSED.
    ASSERT_TRUE(fs::is_socket(path));
    auto refused = platform::connect_endpoint(path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Connection refused (os error 111)");
    auto listener = platform::listen_endpoint(io.get_executor(), path);
    EXPECT_TRUE(listener.ok()) << listener.error();

    std::string plain = (dir.path / "notes.txt").string();
    write_file(plain, "keep me", fs::perms::owner_read | fs::perms::owner_write);
    auto taken = platform::listen_endpoint(io.get_executor(), plain);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error(), "Address already in use (os error 98)");
    EXPECT_EQ(read_file(plain), "keep me");

    // The path is 205 characters long, while a Linux socket address holds 108 bytes.
    auto too_long = platform::listen_endpoint(io.get_executor(), "/tmp/" + std::string(200, 'x'));
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(), "File name too long (os error 36)");

    auto missing = platform::connect_endpoint((dir.path / "missing.sock").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// Both references must outlive the coroutine. If accept or the read fails, received stays empty
// and the caller's comparison fails.
asio::awaitable<void> answer_once(platform::EndpointListener& listener, std::string& received) {
    auto conn = co_await listener.accept();
    if (!conn.ok()) co_return;
    char buf[64];
    auto n = co_await (*conn)->read_some(buf, sizeof buf);
    if (n.ok()) received.assign(buf, *n);
    // There is no newline after "rest", so the client's second read_line can finish only through
    // the close that follows.
    qavix::Status written = co_await (*conn)->write_all("pong\nrest");
    (void)written;
    (*conn)->close();
}

TEST_F(ListenerTest, ClientExchangesLines) {
    auto listener = platform::listen_endpoint(io.get_executor(), path);
    ASSERT_TRUE(listener.ok()) << listener.error();
    std::string received;
    // Spawned before the thread starts, since run() returns at once when the io_context has no
    // work. It also returns once the coroutine ends, which lets join() complete.
    asio::co_spawn(io, answer_once(**listener, received), asio::detached);
    std::thread server([&] { io.run(); });

    auto client = platform::connect_endpoint(path);
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE((*client)->write_all("ping\n").ok());
    auto first = (*client)->read_line();
    auto second = (*client)->read_line();
    auto third = (*client)->read_line();
    // The server thread writes received, so it may be read only after the join.
    server.join();
    EXPECT_EQ(received, "ping\n");
    ASSERT_TRUE(first.ok() && second.ok() && third.ok());
    EXPECT_EQ(*first, "pong\n");
    EXPECT_EQ(*second, "rest");  // the end of the stream ends the last line
    EXPECT_EQ(*third, "");
}

// The owner of the connecting end of a loopback connection: this process's
// own socket is permitted; one its process has closed is not (the kernel may
// report such a socket as root's), nor one that does not exist.
TEST(LoopbackPeer, OwnSocketPermittedClosedOrMissingOneRefused) {
    using tcp = asio::ip::tcp;
    asio::io_context io;
    // Port 0 lets the kernel pick a free port, which the client then reads from local_endpoint().
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket client(io);
    // The kernel completes the connection from the listen backlog, so this blocking connect
    // returns before accept() is called and one thread is enough.
    client.connect(acceptor.local_endpoint());
    tcp::socket served = acceptor.accept();

    // Describes the connection as the accepting side sees it: the peer fields name the client's
    // end, whose owner is being judged.
    const auto describe = [](const tcp::socket& s) {
        platform::LoopbackConnection c;
        const auto peer = s.remote_endpoint().address().to_v4().to_bytes();
        const auto local = s.local_endpoint().address().to_v4().to_bytes();
        std::copy(peer.begin(), peer.end(), c.peer_address.begin());
        c.peer_port = s.remote_endpoint().port();
        std::copy(local.begin(), local.end(), c.local_address.begin());
        c.local_port = s.local_endpoint().port();
        return c;
    };
    const auto connection = describe(served);
    const auto own = platform::loopback_peer_verdict(connection);
    EXPECT_TRUE(own.permitted) << own.who;
    EXPECT_EQ(own.who, "uid " + std::to_string(::geteuid()));

    auto missing = connection;
    // Only the peer port changes, for example 40000 to 40001; 65535 goes to 1 because adding one
    // would wrap to 0.
    missing.peer_port = static_cast<std::uint16_t>(connection.peer_port == 65535 ? 1 : connection.peer_port + 1);
    EXPECT_FALSE(platform::loopback_peer_verdict(missing).permitted);

    client.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto closed = platform::loopback_peer_verdict(connection);
    EXPECT_FALSE(closed.permitted) << closed.who;
}

TEST(Processes, ForegroundAndCapture) {
    auto status = platform::run_foreground({"/bin/sh", "-c", "exit 7"});
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status, 7);

    // A program that cannot be started is an error result, not an exit status.
    auto missing = platform::run_foreground({"qavix-no-such-program"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    // Starts at a value no exit status can have, so the later check proves that it was filled in.
    // A non-zero exit still counts as a successful capture, and stderr stays out of the text.
    int code = -1;
    auto out = platform::run_capture({"/bin/sh", "-c", "printf captured; echo hidden >&2; exit 3"}, &code);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, "captured");
    EXPECT_EQ(code, 3);
}

TEST(Processes, OpenBrowserPassesTheUrlAsOneArgument) {
    TempDir bin;
    EnvGuard env;
    // PATH now holds just an empty directory, so no opener can be found and the first call has to
    // fail.
    env.set("PATH", bin.path.string());
    EXPECT_FALSE(platform::open_browser("http://localhost/"));

    const fs::path record = bin.path / "opened";
    write_file(bin.path / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + record.string() + ".tmp'\n/bin/mv '" +
                   record.string() + ".tmp' '" + record.string() + "'\n",
               fs::perms::owner_all);
    const std::string url = "http://127.0.0.1:9/auth?a=1&b=$(touch pwned)`touch pwned`;'x'";
    EXPECT_TRUE(platform::open_browser(url));
    // Waits up to 500 times 10 ms, about five seconds, because the opener may still be running
    // when open_browser returns.
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(record), "1|" + url);
    EXPECT_FALSE(fs::exists(bin.path / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(Files, ReadableByOthers) {
    TempDir dir;
    using P = fs::perms;
    // Only the read bits for group and others count; group write and others execute leave the
    // answer false.
    struct Case {
        P perms;
        bool readable;
    } cases[] = {
        {P::owner_read | P::owner_write, false},
        {P::owner_read | P::group_read, true},
        {P::owner_read | P::others_read, true},
        {P::owner_read | P::group_write | P::others_exec, false},
    };
    for (const auto& c : cases) {
        fs::path p = dir.path / "f";
        write_file(p, "x", c.perms);
        EXPECT_EQ(platform::readable_by_others(p), c.readable) << static_cast<int>(c.perms);
        // Removed before the next row, because a leftover file without owner write, such as mode
        // 0440, could not be reopened for writing by an ordinary user.
        fs::remove(p);
    }
    EXPECT_FALSE(platform::readable_by_others(dir.path / "missing"));
}

TEST(Misc, ExecutableDirHoldsThisProgram) {
    auto dir = platform::executable_dir();
    ASSERT_TRUE(dir.has_value());
    // Tied to the name of the test binary; renaming that target means changing this string.
    EXPECT_TRUE(fs::exists(*dir / "platform_test"));
}

TEST(Misc, InterruptSignalsCompleteTheWait) {
    for (int sig : {SIGINT, SIGTERM}) {
        asio::io_context io;
        bool done = false;
        asio::co_spawn(io, platform::wait_for_interrupt(), [&](std::exception_ptr) { done = true; });
        io.poll();  // runs up to the wait, so the handler is installed
        ASSERT_FALSE(done);
        // Without an installed handler the default action of either signal would end the whole
        // test program, so the poll above has to come first.
        std::raise(sig);
        io.run();
        EXPECT_TRUE(done) << sig;
    }
}

}  // namespace
