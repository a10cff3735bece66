// The remote listener of a real daemon, over real TCP on 127.0.0.1.
#include <chrono>
#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/daemon_fixture.hpp"

namespace qavix::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Both the written configuration and the default request line use this value, so a plain
// remote_line() call authenticates. The first test also searches the audit file and the log for
// it, so the text has to stay distinctive enough not to turn up there by chance.
constexpr const char* kToken = "remote-test-token-5f1c";

// A blocking TCP client with time-outs on every read.
class TcpClient {
public:
    // A failed connect is recorded, not thrown, so a test has to look at connected() itself. The
    // connect blocks and has no time limit of its own.
    explicit TcpClient(int port) {
        boost::system::error_code ec;
        sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
        ok_ = !ec;
    }
    // Holds only the outcome of the constructor's connect. It stays true after either side closes;
    // wait_closed() is the check for that.
    bool connected() const { return ok_; }
    // True means the system took every byte, not that the daemon read them. Tests that expect to
    // be cut off therefore ignore the result and judge by wait_closed().
    bool send(std::string_view bytes) {
        boost::system::error_code ec;
        asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }
    // The next line without its line feed; nullopt on end of stream, error or time-out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s) {
        std::optional<std::string> result;
        bool done = false;
        // An io_context that has run out of work stays stopped, so without the restart the second
        // read on a client would return at once without reading.
        io_.restart();
        // The read may take in more than one line. What follows the line feed stays in buf_, so
        // when two answers arrive together the next call finds the second one there.
        asio::async_read_until(sock_, buf_, '\n', [&](const boost::system::error_code& ec, std::size_t n) {
            done = true;
            if (ec) return;
            // n includes the line feed. With "ok\nne" in the buffer n is 3: the line is "ok\n",
            // consume(3) leaves "ne" for the next call, and pop_back() gives "ok".
            std::string line(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + static_cast<long>(n));
            buf_.consume(n);
            line.pop_back();
            result = std::move(line);
        });
        finish(done, timeout);
        return result;
    }
    // True when the daemon closes the connection within `timeout` without
    // sending anything (more).
    bool wait_closed(std::chrono::milliseconds timeout = 10s) {
        // Bytes that read_line() took in but did not hand out were sent by the daemon too, so the
        // answer is false before the socket is tried.
        if (buf_.size() > 0) return false;
        bool done = false;
        bool closed = false;
        char byte = 0;
        io_.restart();
        // Reads a single byte as a probe. End of stream and a reset both count as closed; a byte
        // that does arrive gives false and is dropped, so the stream is no longer whole for
        // read_line().
        sock_.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& ec, std::size_t) {
            done = true;
            // Cancelled at the time limit is still open.
            closed = ec && ec != asio::error::operation_aborted;
        });
        finish(done, timeout);
        return done && closed;
    }
    // Answers are matched to requests by order alone, so every earlier answer must have been read
    // first. nullopt covers a failed send, a closed connection and a time-out alike. An empty
    // argument sends a bare line feed.
    std::optional<std::string> ask(const std::string& line) {
        if (!send(line + "\n")) return std::nullopt;
        return read_line();
    }
    void close() {
        boost::system::error_code ec;
        sock_.close(ec);
    }
    // Ends only the sending half: the daemon sees the end of the stream, while its answer can
    // still be read here.
    void shutdown_send() {
        boost::system::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_send, ec);
    }

private:
    // run_for() returns early once the handler has run, since no work is left. On a time-out the
    // read is cancelled and run() lets the handler finish with operation_aborted. Without that
    // drain the handler would stay queued with references to the caller's locals, which are gone
    // by the next run. `done` is a reference because the handler sets it during run_for().
    void finish(bool& done, std::chrono::milliseconds timeout) {
        io_.run_for(timeout);
        if (!done) {
            boost::system::error_code ec;
            sock_.cancel(ec);
            io_.restart();
            io_.run();
        }
    }
    // Must be declared before sock_, which is built from it and has to be destroyed first.
    asio::io_context io_;
    tcp::socket sock_{io_};
    asio::streambuf buf_;
    bool ok_ = false;
};

// Both arguments are pasted in unescaped, so `request` must itself be valid JSON. No line feed is
// added: ask() appends one, and callers of send() add their own, or leave it out to test an
// unfinished line.
std::string remote_line(const std::string& request, const std::string& token = kToken) {
    return R"({"token":")" + token + R"(","request":)" + request + "}";
}

// Port 0 lets the system pick a free port, so tests do not compete for a fixed one;
// listener_port() reads the choice from the log. `allowed` is a raw JSON array, and its default
// leaves out "clear", which the first test needs to see refused.
std::string config_text(int per_minute, const std::string& allowed = R"(["status","list","run"])") {
    return R"({"enabled":true,"bind_addr":"127.0.0.1:0","token":")" + std::string(kToken) +
           R"(","max_connections_per_minute":)" + std::to_string(per_minute) +
           R"(,"allowed_methods":)" + allowed + "}";
}

// Callers write the file before they start the daemon. The mode is set outright, 0600 or 0644, so
// the umask of the test run has no say in it.
void write_config(TestDaemon& d, const std::string& text, bool private_file = true) {
    const fs::path p = d.home() / ".qavix" / "remote-config.json";
    fs::create_directories(p.parent_path());
    write_file(p, text);
    fs::permissions(p, private_file ? fs::perms::owner_read | fs::perms::owner_write
                                    : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
}

// Polls the daemon's log until it contains `needle`.
bool log_shows(TestDaemon& d, std::string_view needle, std::chrono::milliseconds timeout = 10s) {
    // The whole log is read again each round, so a message written before the call counts too. The
    // check comes before the clock, so it is made at least once.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (contains(d.log(), needle)) return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// The port the listener bound ("Remote listener started on 127.0.0.1:PORT").
int listener_port(TestDaemon& d) {
    const std::string marker = "Remote listener started on 127.0.0.1:";
    if (!log_shows(d, marker)) return 0;
    const std::string log = d.log();
    // stoi() stops at the first character that is not a digit, so the rest of the log after the
    // port does no harm.
    return std::stoi(log.substr(log.find(marker) + marker.size()));
}

// A port of 0 stands for both a daemon that did not start and a listener that did not report
// itself. A constructor cannot use ASSERT, so each test checks the port first.
struct RemoteDaemon {
    TestDaemon d;
    int port = 0;
    explicit RemoteDaemon(const std::string& config, std::map<std::string, std::optional<std::string>> env = {})
        : d(DaemonOptions{true, true, std::move(env), {}}) {
        write_config(d, config);
        if (d.start()) port = listener_port(d);
    }
};

std::size_t count_lines(const std::vector<std::string>& lines, std::initializer_list<std::string_view> parts) {
    std::size_t n = 0;
    for (const auto& l : lines) {
        bool all = true;
        for (auto p : parts) all = all && contains(l, p);
        n += all;
    }
    return n;
}

TEST(RemoteListener, ServesAllowedMethodsAndRefusesTheRestOnOneConnection) {
    RemoteDaemon r(config_text(10));
    ASSERT_NE(r.port, 0) << r.d.log();
    TcpClient c(r.port);
    ASSERT_TRUE(c.connected());

    // Nested shape: the daemon's whole answer sits in data.
    auto status = c.ask(remote_line(R"({"method":"status"})"));
    ASSERT_TRUE(status);
    // rfind(text, 0) == 0 is a starts-with test. The expected text stops before the remaining
    // time, which varies.
    EXPECT_EQ(status->rfind(R"({"success":true,"data":{"success":true,"data":{"active":true,"remaining":)", 0), 0u)
        << *status;

    EXPECT_EQ(c.ask(remote_line(R"({"method":"status"})", "wrong-token")),
              R"({"success":false,"error":"Authentication failed"})");
    EXPECT_EQ(c.ask(remote_line(R"({"method":"clear"})")),
              R"({"success":false,"error":"Method 'clear' not allowed over remote connections. Allowed: [\"status\", \"list\", \"run\"]"})");
    // An empty line is answered as a bad request, not skipped.
    EXPECT_EQ(c.ask(""), R"({"success":false,"error":"Invalid request format: EOF while parsing a value at line 1 column 0"})");
    // A decoding error of the daemon itself comes back flat.
    auto bad = c.ask(remote_line(R"({"method":"status","params":{"ttl":"x"}})"));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->rfind(R"({"success":false,"error":"Invalid request: )", 0), 0u) << *bad;

    // Still usable after all of that; two lines in one write are both answered.
    ASSERT_TRUE(c.send(remote_line(R"({"method":"list"})") + "\n" + remote_line(R"({"method":"status"})") + "\n"));
    auto list = c.read_line();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->rfind(R"({"success":true,"data":{"success":true,"data":{"names":)", 0), 0u) << *list;
    auto again = c.read_line();
    ASSERT_TRUE(again);
    EXPECT_TRUE(contains(*again, R"("active":true)"));

    // A last line without a line feed is answered when the peer finishes sending.
    ASSERT_TRUE(c.send(remote_line(R"({"method":"status"})")));
    c.shutdown_send();
    auto last = c.read_line();
    ASSERT_TRUE(last);
    EXPECT_TRUE(contains(*last, R"("active":true)"));
    EXPECT_TRUE(c.wait_closed());

    const auto audit = r.d.audit_lines();
    EXPECT_EQ(count_lines(audit, {R"("event_type":"daemon_start")", R"("client_id":"remote:127.0.0.1:)"}), 1u);
    EXPECT_EQ(count_lines(audit, {R"("event_type":"client_connect")", R"("client_id":"127.0.0.1:)"}), 1u);
    EXPECT_EQ(count_lines(audit, {R"("event_type":"auth_failure")", R"("error":"Invalid token")"}), 1u);
    EXPECT_EQ(count_lines(audit, {R"("event_type":"invalid_request")", R"(Method 'clear' not allowed over remote)"}), 1u);
    // Six lines above carry the right token, yet five successes are expected, so one of them
    // leaves no such record. Adding or removing a request changes these totals.
    EXPECT_EQ(count_lines(audit, {R"("event_type":"auth_success")", R"("client_id":"127.0.0.1:)"}), 5u);
    EXPECT_EQ(count_lines(audit, {R"("event_type":"client_disconnect")", R"("client_id":"127.0.0.1:)"}), 1u);
    for (const auto& l : audit) EXPECT_FALSE(contains(l, kToken)) << l;
    EXPECT_FALSE(contains(r.d.log(), kToken));
}

// Token guessing: the third wrong token on a connection closes it; more
// than ten from one address in a minute refuse the address for a minute,
// and the audit file gets one record per ten seconds, not one per guess.
TEST(RemoteListener, TokenGuessingIsCutShort) {
    // The test opens five connections, so a limit of 100 keeps the connection rate from closing
    // one before the token rules do.
    RemoteDaemon r(config_text(100));
    ASSERT_NE(r.port, 0) << r.d.log();
    const std::string refused = R"({"success":false,"error":"Authentication failed"})";
    int wrong = 0;
    for (int conn = 0; conn < 3; ++conn) {
        TcpClient c(r.port);
        ASSERT_TRUE(c.connected());
        for (int i = 0; i < 3; ++i, ++wrong) EXPECT_EQ(c.ask(remote_line(R"({"method":"status"})", "guess")), refused);
        EXPECT_TRUE(c.wait_closed()) << "the third wrong token ends the connection";
    }
    // Nine so far; the right token still works on a new connection.
    {
        TcpClient c(r.port);
        auto ok = c.ask(remote_line(R"({"method":"status"})"));
        ASSERT_TRUE(ok);
        EXPECT_TRUE(contains(*ok, R"("success":true)")) << *ok;
        EXPECT_EQ(c.ask(remote_line(R"({"method":"status"})", "guess")), refused);
        // Three connections with three guesses make nine, and these two make eleven, which is more
        // than ten. This connection has seen only two wrong tokens, so its end comes from the
        // address limit, not from the limit of three per connection.
        EXPECT_EQ(c.ask(remote_line(R"({"method":"status"})", "guess")), refused);  // the eleventh
        EXPECT_TRUE(c.wait_closed());
    }
    // The address is refused now, even with the right token.
    TcpClient late(r.port);
    // The system completes the TCP handshake before the daemon decides, so even a refused peer
    // connects. Only the close that follows shows the refusal.
    ASSERT_TRUE(late.connected());
    EXPECT_TRUE(late.wait_closed());
    EXPECT_TRUE(log_shows(r.d, "too many wrong tokens")) << r.d.log();
    // Eleven guesses give one record only while they all fall within the same ten seconds; a delay
    // added to this test could produce a second.
    EXPECT_EQ(count_lines(r.d.audit_lines(), {R"("event_type":"auth_failure")", R"("error":"Invalid token)"}), 1u);
}

TEST(RemoteListener, RateLimitCountsEveryConnectionFromTheSameAddress) {
    RemoteDaemon r(config_text(2));
    ASSERT_NE(r.port, 0) << r.d.log();
    // Each client is gone before the next connects, so what counts is connections made, not
    // connections open.
    for (int i = 0; i < 2; ++i) {
        TcpClient c(r.port);
        auto answer = c.ask(remote_line(R"({"method":"status"})"));
        ASSERT_TRUE(answer) << i;
        EXPECT_TRUE(contains(*answer, R"("success":true)"));
    }
    // A third connection in the same minute, from a new source port, is closed unanswered.
    TcpClient third(r.port);
    ASSERT_TRUE(third.connected());
    third.send(remote_line(R"({"method":"status"})") + "\n");
    EXPECT_TRUE(third.wait_closed());
    EXPECT_TRUE(log_shows(r.d, "Rate limit exceeded for 127.0.0.1:"));
    EXPECT_EQ(count_lines(r.d.audit_lines(), {R"("event_type":"auth_failure")", R"("error":"Rate limit exceeded")",
                                              R"("client_id":"127.0.0.1:)"}),
              1u);
}

TEST(RemoteListener, RateLimitZeroRefusesEveryConnection) {
    // Zero is a real limit of none, not "unlimited". The listener still starts, so the port is
    // known.
    RemoteDaemon r(config_text(0));
    ASSERT_NE(r.port, 0) << r.d.log();
    TcpClient c(r.port);
    ASSERT_TRUE(c.connected());
    c.send(remote_line(R"({"method":"status"})") + "\n");
    EXPECT_TRUE(c.wait_closed());
}

TEST(RemoteListener, OverLongLineIsRefusedAndTheConnectionClosed) {
    RemoteDaemon r(config_text(10));
    ASSERT_NE(r.port, 0) << r.d.log();
    TcpClient c(r.port);
    // 1048577 bytes and no line feed: the refusal must come without waiting for the line to end.
    ASSERT_TRUE(c.send(std::string(1024 * 1024 + 1, 'a')));
    EXPECT_EQ(c.read_line(), R"({"success":false,"error":"Request line too long"})");
    EXPECT_TRUE(c.wait_closed());
    // A line just under the limit is an ordinary (bad) request.
    TcpClient d(r.port);
    // 1048575 spaces and the "x" make 1048576 bytes before the line feed that ask() adds. JSON
    // skips the spaces, so the parser reaches the "x" and complains about that, which shows that
    // the whole line was taken in.
    auto answer = d.ask(std::string(1024 * 1024 - 1, ' ') + "x");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(contains(*answer, "Invalid request format: expected value")) << *answer;
}

TEST(RemoteListener, IdleAndSlowPeersAreCutOff) {
    RemoteDaemon r(config_text(10), {{"QAVIX_REMOTE_IDLE_TIMEOUT_SECS", "2"}});
    ASSERT_NE(r.port, 0) << r.d.log();
    TcpClient silent(r.port);
    TcpClient partial(r.port);
    // The beginning of a request without its line feed, so it never becomes a line that can be
    // answered.
    ASSERT_TRUE(partial.send(R"({"token":")"));
    EXPECT_TRUE(silent.wait_closed(15s));
    EXPECT_TRUE(partial.wait_closed(15s));
    TcpClient busy(r.port);
    // The time limit counts from the last answered line, so a peer that keeps
    // asking stays connected well past it.
    for (int i = 0; i < 8; ++i) {
        auto answer = busy.ask(remote_line(R"({"method":"status"})"));
        ASSERT_TRUE(answer) << i;
        std::this_thread::sleep_for(400ms);
    }
    const auto audit = r.d.audit_lines();
    // The two records are those of `silent` and `partial`; `busy` is still open here.
    EXPECT_GE(count_lines(audit, {R"("event_type":"client_disconnect")"}), 2u);
}

// A peer that trickles bytes and never completes a line is cut off like a
// silent one: its time runs from the last complete line, not the last byte.
TEST(RemoteListener, TricklingPeerIsCutOffWithoutALineFeed) {
    RemoteDaemon r(config_text(10), {{"QAVIX_REMOTE_IDLE_TIMEOUT_SECS", "2"}});
    ASSERT_NE(r.port, 0) << r.d.log();
    TcpClient trickle(r.port);
    ASSERT_TRUE(trickle.connected());
    bool closed = false;
    // Forty rounds of 300 ms allow about 12 s against a limit of 2 s. Each wait that times out
    // leaves the socket open for the next byte.
    for (int i = 0; i < 40 && !closed; ++i) {
        // Once the daemon has closed, a write can fail before a read reports it, so a failed send
        // counts as closed too.
        if (!trickle.send(" ")) {
            closed = true;
            break;
        }
        closed = trickle.wait_closed(300ms);
    }
    EXPECT_TRUE(closed);
}

TEST(RemoteListener, ServesTwoHundredConcurrentConnections) {
    RemoteDaemon r(config_text(1000));
    ASSERT_NE(r.port, 0) << r.d.log();
    // TcpClient holds an io_context, which can be neither copied nor moved, so the vector keeps
    // pointers.
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<TcpClient>(r.port));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    // Requests go out only after all 200 clients have connected, so the connections really are
    // open together.
    for (auto& c : clients) ASSERT_TRUE(c->send(remote_line(R"({"method":"status"})") + "\n"));
    int ok = 0;
    for (auto& c : clients) {
        auto answer = c->read_line(30s);
        ok += answer && contains(*answer, R"({"success":true,"data":{"success":true)");
    }
    EXPECT_EQ(ok, 200);
    EXPECT_FALSE(contains(r.d.log(), "ERROR"));
}

TEST(RemoteListener, ConnectionsBeyondTheCapAreClosedAtOnce) {
    // The rate of 100 leaves room for the three connections here and up to 50 retries below, so
    // only the cap of 2 can refuse one.
    RemoteDaemon r(config_text(100), {{"QAVIX_REMOTE_MAX_CONNECTIONS", "2"}});
    ASSERT_NE(r.port, 0) << r.d.log();
    TcpClient a(r.port), b(r.port);
    // A connect alone shows just the system's handshake. An answer proves that the daemon has
    // accepted the connection and that it holds a slot before `c` tries.
    ASSERT_TRUE(a.ask(remote_line(R"({"method":"status"})")));
    ASSERT_TRUE(b.ask(remote_line(R"({"method":"status"})")));
    TcpClient c(r.port);
    c.send(remote_line(R"({"method":"status"})") + "\n");
    EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(log_shows(r.d, "Too many remote connections"));

    // Once one closes, its slot is free again (the daemon notices the close shortly).
    a.close();
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        // A refused connection is closed for good, so every attempt needs a new one.
        TcpClient next(r.port);
        auto answer = next.ask(remote_line(R"({"method":"status"})"));
        served = answer.has_value();
        if (!served) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(served);
}

TEST(RemoteListener, ConfigurationThatLeavesTheListenerOff) {
    // No config means that no file is written; a null log_line means that the case has no message
    // to wait for.
    struct Case {
        const char* what;
        std::optional<std::string> config;
        const char* log_line;
    } cases[] = {
        {"no file", std::nullopt, nullptr},
        {"disabled", R"({"enabled":false,"bind_addr":"127.0.0.1:0","token":"t","max_connections_per_minute":1,"allowed_methods":[]})",
         nullptr},
        {"no token", R"({"enabled":true,"bind_addr":"127.0.0.1:0","max_connections_per_minute":1,"allowed_methods":[]})",
         "Remote listener error: Remote listener enabled but no token configured"},
        {"empty token", R"({"enabled":true,"bind_addr":"127.0.0.1:0","token":"","max_connections_per_minute":1,"allowed_methods":[]})",
         "Remote listener error: Remote listener enabled but its token is blank"},
        {"blank token", R"({"enabled":true,"bind_addr":"127.0.0.1:0","token":" \t","max_connections_per_minute":1,"allowed_methods":[]})",
         "Remote listener error: Remote listener enabled but its token is blank"},
        {"no rate", R"({"enabled":true,"bind_addr":"127.0.0.1:0","token":"t","allowed_methods":[]})",
         "Failed to parse remote config: missing field `max_connections_per_minute`"},
        {"bad address", R"({"enabled":true,"bind_addr":"127.0.0.1","token":"t","max_connections_per_minute":1,"allowed_methods":[]})",
         "Remote listener error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh daemon for each case, so its log cannot hold messages from an earlier one.
        TestDaemon d;
        if (c.config) write_config(d, *c.config);
        ASSERT_TRUE(d.start());
        if (c.log_line) {
            EXPECT_TRUE(log_shows(d, c.log_line)) << d.log();
        }
        // The daemon itself keeps serving.
        EXPECT_TRUE(contains(d.request(R"({"method":"status"})"), R"("success":true)"));
        // For the cases without a log line this is the only sign that the listener stayed off.
        EXPECT_FALSE(contains(d.log(), "Remote listener started")) << d.log();
    }
}

TEST(RemoteListener, WarnsWhenTheTokenFileIsReadableByOthers) {
    TestDaemon d;
    write_config(d, config_text(10), /*private_file=*/false);
    ASSERT_TRUE(d.start());
    // The loose mode brings a warning, not a refusal: the listener must still start. Waiting for
    // its port also gives the log time to fill before it is read below.
    EXPECT_NE(listener_port(d), 0);
    const std::string file = (d.home() / ".qavix" / "remote-config.json").string();
    // Split into lines because the path and "WARN" must stand in the same message; a warning about
    // something else does not count.
    std::istringstream log(d.log());
    std::string line;
    bool warned = false;
    while (std::getline(log, line)) warned = warned || (contains(line, file) && contains(line, "WARN"));
    EXPECT_TRUE(warned) << d.log();
}

}  // namespace
}  // namespace qavix::testing
