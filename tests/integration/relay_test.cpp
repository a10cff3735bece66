// The relay as deployed: real qavix-relay processes over HTTP, on a real
// redis-server listening on a Unix socket in a temporary folder, and the
// Redis store itself against that server.
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "relay/redis_store.hpp"
#include "relay/store.hpp"
#include "support/daemon_fixture.hpp"

using namespace qavix::testing;
using namespace qavix::relay;
using namespace std::chrono_literals;

namespace {

const std::string kPayload = "q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4k=";

std::string session(int n) {
    std::string s = std::to_string(n);
    return std::string(40 - s.size(), 'a') + s;
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A redis-server of its own, without persistence, on {dir}/redis.sock.
class RedisServer {
public:
    RedisServer() : socket_((dir_.path() / "redis.sock").string()) {}
    ~RedisServer() { stop(); }

    static bool installed() { return fs::exists(QAVIX_REDIS_SERVER); }
    const std::string& socket() const { return socket_; }

    bool start() {
        ++starts_;
        const std::string tag = std::to_string(starts_);
        std::vector<std::string> args = {"--port", "0", "--unixsocket", socket_, "--unixsocketperm", "700",
                                         "--save", "", "--appendonly", "no", "--dir", dir_.path().string(),
                                         "--enable-debug-command", "local"};
        process_ = Process::start(QAVIX_REDIS_SERVER, args, {"PATH=/usr/bin:/bin"},
                                  dir_.path() / ("redis-" + tag + ".out"), dir_.path() / ("redis-" + tag + ".err"));
        if (!process_) return false;
        return wait_until([&] { return fs::exists(socket_) || !process_->running(); }, 10s) && process_->running();
    }

    void stop() {
        if (!process_) return;
        process_->send_terminate();
        if (!process_->wait(10s)) process_->kill();
        process_.reset();
        std::error_code ec;
        fs::remove(socket_, ec);
    }

    // Keeps the server busy, answering nobody, for `seconds`.
    std::unique_ptr<Process> sleep(int seconds) {
        std::vector<std::string> args = {"-s", socket_, "DEBUG", "SLEEP", std::to_string(seconds)};
        return Process::start(QAVIX_REDIS_CLI, args, {"PATH=/usr/bin:/bin"}, dir_.path() / "sleep.out",
                              dir_.path() / "sleep.err");
    }

private:
    TempDir dir_;
    std::string socket_;
    std::unique_ptr<Process> process_;
    int starts_ = 0;
};

struct HttpReply {
    int status = 0;  // 0: no answer
    std::string body;
};

struct From {
    std::string address;  // the loopback address the connection comes from; empty: the system's choice
    std::string headers;  // extra header lines, each ending in CRLF
};

// One request on a new connection; every step is bounded.
HttpReply http(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body = "",
               const From& from = {}) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    if (!from.address.empty()) {
        boost::system::error_code ec;
        socket.open(asio::ip::tcp::v4(), ec);
        socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(from.address), 0), ec);
        if (ec) return {};
    }
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                          from.headers;
    if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    std::string response;
    char buf[4096];
    std::function<void(boost::system::error_code, std::size_t)> on_read = [&](boost::system::error_code ec,
                                                                               std::size_t n) {
        response.append(buf, n);
        if (!ec) socket.async_read_some(asio::buffer(buf), on_read);
    };
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    socket.async_connect(endpoint, [&](boost::system::error_code ec) {
        if (ec) return;
        asio::async_write(socket, asio::buffer(request), [&](boost::system::error_code wec, std::size_t) {
            if (!wec) socket.async_read_some(asio::buffer(buf), on_read);
        });
    });
    io.run_for(15s);
    HttpReply out;
    if (response.size() < 12 || response.compare(0, 9, "HTTP/1.1 ") != 0) return out;
    out.status = std::stoi(response.substr(9, 3));
    auto split = response.find("\r\n\r\n");
    if (split != std::string::npos) out.body = response.substr(split + 4);
    return out;
}

// A qavix-relay process on a free port of 127.0.0.1.
class Relay {
public:
    Relay(const fs::path& dir, const std::string& name, std::vector<std::string> env,
          const std::string& shell_prefix = "") {
        env.push_back("PATH=/usr/bin:/bin");
        env.push_back("NO_COLOR=1");
        env.push_back("QAVIX_RELAY_ADDR=127.0.0.1:0");
        if (shell_prefix.empty()) {
            process_ = Process::start(QAVIX_RELAY_BIN, {}, env, dir / (name + ".out"), dir / (name + ".err"));
        } else {
            std::vector<std::string> args = {"-c", shell_prefix + " && exec \"$0\"", QAVIX_RELAY_BIN};
            process_ = Process::start("/bin/sh", args, env, dir / (name + ".out"), dir / (name + ".err"));
        }
        static const std::regex listening("Relay listening on 127\\.0\\.0\\.1:(\\d+)");
        wait_until(
            [&] {
                std::smatch m;
                std::string out = log();
                if (std::regex_search(out, m, listening)) port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
                return port_ != 0 || !process_->running();
            },
            10s);
    }
    ~Relay() {
        process_->send_terminate();
        if (!process_->wait(10s)) process_->kill();
    }

    bool listening() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    bool running() { return process_->running(); }
    std::string log() const { return process_->out() + process_->err(); }

    HttpReply post(const std::string& s, const std::string& body, const From& from = {}) {
        return http(port_, "POST", "/api/relay/" + s, body, from);
    }
    HttpReply get(const std::string& s) { return http(port_, "GET", "/api/relay/" + s); }

private:
    std::unique_ptr<Process> process_;
    std::uint16_t port_ = 0;
};

#define REQUIRE_REDIS()                                                                            \
    do {                                                                                           \
        if (!redis_supported()) GTEST_SKIP() << "qavix-relay built without the Redis store";      \
        if (!RedisServer::installed()) GTEST_SKIP() << QAVIX_REDIS_SERVER << " is not installed"; \
    } while (0)

PutOutcome put_now(Store& store, const std::string& s, const std::string& payload,
                   const std::string& client = "127.0.0.1") {
    std::promise<PutOutcome> p;
    store.put(client, s, payload, [&p](PutOutcome o) { p.set_value(o); });
    return p.get_future().get();
}

GetOutcome get_now(Store& store, const std::string& s) {
    std::promise<GetOutcome> p;
    store.get(s, [&p](GetOutcome o) { p.set_value(std::move(o)); });
    return p.get_future().get();
}

std::shared_ptr<Store> redis_store(const std::string& socket, Limits limits) {
    RedisAddress address;
    address.socket_path = socket;
    auto store = make_redis_store(address, limits);
    EXPECT_TRUE(store.ok());
    return store.ok() ? *store : nullptr;
}

}  // namespace

TEST(RelayOnRedis, TwoInstancesServeOneCeremony) {
    REQUIRE_REDIS();
    RedisServer redis;
    ASSERT_TRUE(redis.start());
    TempDir dir;
    Relay a(dir.path(), "a", {"QAVIX_RELAY_STORE=" + redis.socket()});
    Relay b(dir.path(), "b", {"QAVIX_RELAY_STORE=unix://" + redis.socket()});
    ASSERT_TRUE(a.listening()) << a.log();
    ASSERT_TRUE(b.listening()) << b.log();

    const std::string s = session(1);
    EXPECT_EQ(b.get(s).status, 404);
    EXPECT_EQ(a.post(s, kPayload).status, 200);
    HttpReply fetched = b.get(s);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, "{\"payload\":\"" + kPayload + "\"}");

    // The first delivery wins across instances, whatever the case of the id.
    std::string upper = s;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(b.post(upper, "b3RoZXI=").status, 409);
    EXPECT_EQ(a.post(s, kPayload).status, 409);
    // Fetched once, the payload is gone on every instance.
    EXPECT_EQ(a.get(s).status, 404);
    EXPECT_EQ(b.get(s).status, 404);

    // The body bound holds on every instance and stores nothing.
    EXPECT_EQ(b.post(session(2), std::string(64 * 1024 + 1, 'A')).status, 413);
    EXPECT_EQ(a.get(session(2)).status, 404);
    EXPECT_EQ(b.post(session(2), std::string(64 * 1024, 'A')).status, 200);
    EXPECT_EQ(a.get(session(2)).body.size(), 64 * 1024 + std::string("{\"payload\":\"\"}").size());

    EXPECT_EQ(http(a.port(), "GET", "/healthz").status, 200);
}

TEST(RelayOnRedis, PayloadsExpireAndBoundsHoldPerInstanceAndOverall) {
    REQUIRE_REDIS();
    RedisServer redis;
    ASSERT_TRUE(redis.start());
    Limits limits;
    limits.ttl = 400ms;
    limits.max_sessions = 2;
    limits.max_total_sessions = 3;
    auto one = redis_store(redis.socket(), limits);
    auto two = redis_store(redis.socket(), limits);
    ASSERT_TRUE(one && two);

    EXPECT_EQ(put_now(*one, session(1), kPayload), PutOutcome::Stored);
    EXPECT_EQ(put_now(*one, session(2), kPayload), PutOutcome::Stored);
    // This instance holds its bound; another still has room.
    EXPECT_EQ(put_now(*one, session(3), kPayload), PutOutcome::Full);
    EXPECT_EQ(put_now(*two, session(3), kPayload), PutOutcome::Stored);
    // Three waiting in all: the overall bound refuses the next, on any instance.
    EXPECT_EQ(put_now(*two, session(4), kPayload), PutOutcome::Full);
    // A repeat is still told apart from a full store.
    EXPECT_EQ(put_now(*two, session(1), kPayload), PutOutcome::AlreadyDelivered);
    EXPECT_EQ(get_now(*two, session(1)).payload, kPayload);

    std::this_thread::sleep_for(limits.ttl + 300ms);
    for (int n : {1, 2, 3}) EXPECT_EQ(get_now(*one, session(n)).kind, GetOutcome::Kind::Missing) << n;
    // Expired payloads no longer count against either bound.
    EXPECT_EQ(put_now(*one, session(4), kPayload), PutOutcome::Stored);
    EXPECT_EQ(put_now(*one, session(5), kPayload), PutOutcome::Stored);
    EXPECT_EQ(put_now(*two, session(6), kPayload), PutOutcome::Stored);
}

TEST(RelayOnRedis, RedisStoppedThenStartedAgain) {
    REQUIRE_REDIS();
    RedisServer redis;
    ASSERT_TRUE(redis.start());
    TempDir dir;
    Relay relay(dir.path(), "relay", {"QAVIX_RELAY_STORE=" + redis.socket()});
    ASSERT_TRUE(relay.listening()) << relay.log();
    ASSERT_EQ(relay.post(session(1), kPayload).status, 200);

    redis.stop();
    const std::string unavailable = "{\"error\":\"relay storage is unavailable, try again later\"}";
    for (int i = 0; i < 30; ++i) {
        HttpReply posted = relay.post(session(100 + i), kPayload);
        HttpReply polled = relay.get(session(1));
        EXPECT_EQ(posted.status, 503);
        EXPECT_EQ(posted.body, unavailable);
        EXPECT_EQ(polled.status, 503);
    }
    EXPECT_EQ(http(relay.port(), "GET", "/healthz").status, 503);
    // Pages need no store.
    EXPECT_EQ(http(relay.port(), "GET", "/auth.html").status, 200);
    EXPECT_TRUE(relay.running());
    // Sixty failed requests make one line, not sixty.
    EXPECT_EQ(count_of(relay.log(), "is unavailable"), 1u) << relay.log();

    // Redis comes back empty (no persistence); the relay reconnects by itself.
    ASSERT_TRUE(redis.start());
    EXPECT_TRUE(wait_until([&] { return relay.post(session(2), kPayload).status == 200; }, 15s)) << relay.log();
    EXPECT_EQ(relay.get(session(2)).status, 200);
    EXPECT_EQ(relay.get(session(1)).status, 404);
    EXPECT_NE(relay.log().find("is reachable again"), std::string::npos) << relay.log();
}

TEST(RelayOnRedis, SlowRedisGives503InsteadOfAHang) {
    REQUIRE_REDIS();
    RedisServer redis;
    ASSERT_TRUE(redis.start());
    TempDir dir;
    Relay relay(dir.path(), "relay", {"QAVIX_RELAY_STORE=" + redis.socket()});
    ASSERT_TRUE(relay.listening()) << relay.log();
    ASSERT_EQ(relay.post(session(1), kPayload).status, 200);

    auto sleeper = redis.sleep(4);
    ASSERT_TRUE(sleeper);
    std::this_thread::sleep_for(300ms);
    // Answered, and answered 503, while Redis does not answer at all.
    EXPECT_EQ(relay.get(session(1)).status, 503);
    EXPECT_EQ(relay.post(session(2), kPayload).status, 503);
    // Pages do not wait for the store.
    EXPECT_EQ(http(relay.port(), "GET", "/").status, 200);

    EXPECT_TRUE(sleeper->wait(15s).has_value());
    // Serving again once Redis answers. (The fetch that got 503 may still
    // have taken session 1's payload when Redis woke: it is handed out once.)
    EXPECT_TRUE(wait_until([&] { return relay.post(session(3), kPayload).status == 200; }, 15s)) << relay.log();
    EXPECT_EQ(relay.get(session(3)).status, 200);
}

// Out of descriptors with peers that stay connected and send nothing: the
// relay must neither spin nor flood its log, and must serve again once the
// peers leave.
TEST(RelayDescriptors, IdlePeersBeyondTheLimitNeitherSpinNorFloodTheLog) {
    TempDir dir;
    // One address may take every slot here, so that the descriptors run out.
    Relay relay(dir.path(), "relay", {"QAVIX_RELAY_MAX_CONNECTIONS_PER_CLIENT=1000"}, "ulimit -n 64");
    ASSERT_TRUE(relay.listening()) << relay.log();

    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> peers;
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), relay.port());
    for (int i = 0; i < 80; ++i) {
        peers.emplace_back(io);
        boost::system::error_code ec;
        peers.back().connect(endpoint, ec);
        ASSERT_FALSE(ec) << i << ": " << ec.message();
    }
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(relay.running());
    EXPECT_LE(count_of(relay.log(), "Accept failed"), 1u) << relay.log().substr(0, 2000);
    EXPECT_LT(relay.log().size(), 4096u);

    for (auto& p : peers) p.close();
    EXPECT_TRUE(wait_until([&] { return http(relay.port(), "GET", "/healthz").status == 200; }, 20s));
    EXPECT_LE(count_of(relay.log(), "Accept failed"), 1u);
}

// One greedy address, many slow connections and a flood of deliveries to
// random sessions: it gets its share and no more; another address is served
// throughout, and the refusals make a few log lines, not one each.
TEST(RelayGreedyClient, OneAddressCannotTakeEverySlotOrPlace) {
    TempDir dir;
    Relay relay(dir.path(), "relay",
                {"QAVIX_RELAY_MAX_CONNECTIONS_PER_CLIENT=8", "QAVIX_RELAY_MAX_PENDING_PER_CLIENT=5"});
    ASSERT_TRUE(relay.listening()) << relay.log();

    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> idle;
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), relay.port());
    for (int i = 0; i < 200; ++i) {
        idle.emplace_back(io);
        boost::system::error_code ec;
        idle.back().connect(endpoint, ec);
    }
    // The greedy address is refused at once; another is answered.
    EXPECT_EQ(http(relay.port(), "GET", "/healthz").status, 0);
    const From other{"127.0.0.2", ""};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(http(relay.port(), "GET", "/healthz", "", other).status, 200);
    for (auto& s : idle) s.close();

    const From greedy{"127.0.0.3", ""};
    int stored = 0;
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        const int status = relay.post(session(1000 + i), kPayload, greedy).status;
        stored += status == 200 ? 1 : 0;
        refused += status == 429 ? 1 : 0;
    }
    EXPECT_EQ(stored, 5);
    EXPECT_EQ(refused, 295);
    EXPECT_EQ(relay.post(session(1), kPayload, other).status, 200);
    EXPECT_EQ(relay.get(session(1)).status, 200);

    EXPECT_LE(count_of(relay.log(), "Refused a connection"), 2u) << relay.log().substr(0, 3000);
    EXPECT_LE(count_of(relay.log(), "-> 429"), 2u) << relay.log().substr(0, 3000);
    EXPECT_LT(relay.log().size(), 8192u);
}

// Behind a proxy the operator names the header that carries the client's
// address: the shares follow it, and the proxy's own connections are not capped.
TEST(RelayGreedyClient, TrustedForwardedHeaderNamesTheClient) {
    TempDir dir;
    Relay relay(dir.path(), "relay",
                {"QAVIX_RELAY_CLIENT_HEADER=X-Forwarded-For", "QAVIX_RELAY_MAX_PENDING_PER_CLIENT=2",
                 "QAVIX_RELAY_MAX_CONNECTIONS_PER_CLIENT=2"});
    ASSERT_TRUE(relay.listening()) << relay.log();
    const From a{"", "X-Forwarded-For: 198.51.100.1, 203.0.113.7\r\n"};
    const From b{"", "X-Forwarded-For: 203.0.113.8\r\n"};
    EXPECT_EQ(relay.post(session(1), kPayload, a).status, 200);
    EXPECT_EQ(relay.post(session(2), kPayload, a).status, 200);
    EXPECT_EQ(relay.post(session(3), kPayload, a).status, 429);
    EXPECT_EQ(relay.post(session(3), kPayload, b).status, 200);

    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> held;
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), relay.port());
    for (int i = 0; i < 5; ++i) {
        held.emplace_back(io);
        held.back().connect(endpoint);
    }
    EXPECT_EQ(http(relay.port(), "GET", "/healthz").status, 200);
}

// The documented proxy set-up: X-Real-IP from the proxy on this machine names
// the client; each address counts only payloads not fetched yet, so one
// address makes more ceremonies in a row than its share; and a relay that is
// given forwarding headers without being told to read them says so, once.
TEST(RelayGreedyClient, BehindTheDocumentedProxyEveryoneIsServed) {
    TempDir dir;
    Relay behind(dir.path(), "behind", {"QAVIX_RELAY_CLIENT_HEADER=X-Real-IP", "QAVIX_RELAY_MAX_PENDING_PER_CLIENT=2"});
    ASSERT_TRUE(behind.listening()) << behind.log();
    const From attacker{"127.0.0.2", "X-Real-IP: 203.0.113.66\r\n"};
    for (int i = 0; i < 2; ++i) EXPECT_EQ(behind.post(session(100 + i), kPayload, attacker).status, 200);
    EXPECT_EQ(behind.post(session(102), kPayload, attacker).status, 429);
    // Another client through the same proxy is not held up by that one.
    const From phone{"127.0.0.2", "X-Real-IP: 198.51.100.20\r\n"};
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(behind.post(session(200 + i), kPayload, phone).status, 200) << i;
        ASSERT_EQ(behind.get(session(200 + i)).status, 200) << i;
        // Fetched, the session stays taken.
        ASSERT_EQ(behind.post(session(200 + i), kPayload, phone).status, 409) << i;
    }
    EXPECT_FALSE(contains(behind.log(), "QAVIX_RELAY_CLIENT_HEADER is not set"));

    Relay unset(dir.path(), "unset", {});
    ASSERT_TRUE(unset.listening()) << unset.log();
    for (const char* h : {"X-Forwarded-For: 203.0.113.1\r\n", "X-Real-IP: 203.0.113.1\r\n",
                          "Forwarded: for=203.0.113.1\r\n"})
        EXPECT_EQ(http(unset.port(), "GET", "/healthz", "", From{"", h}).status, 200);
    EXPECT_TRUE(wait_until([&] { return contains(unset.log(), "QAVIX_RELAY_CLIENT_HEADER is not set"); }, 5s))
        << unset.log();
    EXPECT_EQ(count_of(unset.log(), "QAVIX_RELAY_CLIENT_HEADER is not set"), 1u) << unset.log();

    Relay bad(dir.path(), "bad", {"QAVIX_RELAY_TRUSTED_PROXIES=10.0.0.0/8"});
    EXPECT_FALSE(bad.listening());
    EXPECT_TRUE(wait_until([&] { return !bad.running(); }, 10s));
    EXPECT_TRUE(contains(bad.log(), "Invalid QAVIX_RELAY_TRUSTED_PROXIES entry '10.0.0.0/8'")) << bad.log();
}

// On Redis as in memory: a fetched payload leaves its address's share and
// its session stays taken until it expires, on every instance.
TEST(RelayOnRedis, FetchedPayloadsStopCountingButStayTaken) {
    REQUIRE_REDIS();
    qavix::platform::ignore_write_signals();
    RedisServer redis;
    ASSERT_TRUE(redis.start());
    Limits limits;
    limits.max_per_client = 2;
    auto one = redis_store(redis.socket(), limits);
    auto two = redis_store(redis.socket(), limits);
    ASSERT_TRUE(one && two);
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(put_now(*one, session(i), kPayload, "203.0.113.7"), PutOutcome::Stored) << i;
        ASSERT_EQ(get_now(*two, session(i)).kind, GetOutcome::Kind::Found) << i;
        ASSERT_EQ(put_now(*two, session(i), kPayload, "203.0.113.8"), PutOutcome::AlreadyDelivered) << i;
        ASSERT_EQ(get_now(*one, session(i)).kind, GetOutcome::Kind::Missing) << i;
    }
    // Waiting payloads still count.
    EXPECT_EQ(put_now(*one, session(100), kPayload, "203.0.113.7"), PutOutcome::Stored);
    EXPECT_EQ(put_now(*two, session(101), kPayload, "203.0.113.7"), PutOutcome::Stored);
    EXPECT_EQ(put_now(*one, session(102), kPayload, "203.0.113.7"), PutOutcome::ClientFull);
    EXPECT_EQ(get_now(*one, session(100)).kind, GetOutcome::Kind::Found);
    EXPECT_EQ(put_now(*one, session(102), kPayload, "203.0.113.7"), PutOutcome::Stored);
}

// The shares and bounds are counted in Redis, beside the payloads: every
// instance sees one address's deliveries, and a Redis that comes back empty
// frees every bound at once instead of leaving the relays "busy".
TEST(RelayOnRedis, SharesAreCountedWhereThePayloadsAre) {
    REQUIRE_REDIS();
    // The store writes to Redis from this process: a server that went away
    // must be an error here too, as in the relay.
    qavix::platform::ignore_write_signals();
    RedisServer redis;
    ASSERT_TRUE(redis.start());
    Limits limits;
    limits.max_sessions = 3;
    limits.max_per_client = 2;
    auto one = redis_store(redis.socket(), limits);
    auto two = redis_store(redis.socket(), limits);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(put_now(*one, session(1), kPayload, "203.0.113.7"), PutOutcome::Stored);
    EXPECT_EQ(put_now(*two, session(2), kPayload, "203.0.113.7"), PutOutcome::Stored);
    EXPECT_EQ(put_now(*one, session(3), kPayload, "203.0.113.7"), PutOutcome::ClientFull);
    EXPECT_EQ(put_now(*one, session(3), kPayload, "203.0.113.8"), PutOutcome::Stored);
    EXPECT_EQ(put_now(*one, session(4), kPayload, "203.0.113.9"), PutOutcome::Stored);
    EXPECT_EQ(put_now(*one, session(5), kPayload, "203.0.113.10"), PutOutcome::Full);  // this instance's bound

    redis.stop();
    ASSERT_TRUE(redis.start());
    EXPECT_TRUE(wait_until([&] { return put_now(*one, session(6), kPayload, "203.0.113.7") == PutOutcome::Stored; },
                           15s));
    EXPECT_EQ(put_now(*one, session(7), kPayload, "203.0.113.7"), PutOutcome::Stored);
    EXPECT_EQ(put_now(*one, session(8), kPayload, "203.0.113.8"), PutOutcome::Stored);
}
