/*
 * Exercises a payload relay from its parsing helpers up to a live HTTP server. Most store and
 * route tests call put and get, or go through answer(), with explicit times counted from t0, so
 * expiry is checked without sleeping. A payload passes from route() into a MemoryStore, comes out
 * once through a fetch, and its session stays taken until the entry expires. The server test
 * repeats that path over a loopback socket, with the server's io_context on a second thread that
 * must be stopped and joined. Table-driven tests cover session ids, listen addresses, store
 * settings and client addresses.
 */
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "relay/page.hpp"
#include "relay/redis_store.hpp"
#include "relay/routes.hpp"
#include "relay/server.hpp"
#include "relay/store.hpp"

using namespace qavix::relay;
using namespace std::chrono_literals;

namespace {

// Forty lower-case hex digits, the form valid_session_id accepts. Cases below cut or extend it by
// one character to land just outside the rule.
const std::string kSession = "0123456789abcdef0123456789abcdef01234567";
const std::string kPayload = "q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4k=";

// A fixed instant rather than the current time, so a boundary such as t0 + 299s against t0 + 300s
// gives the same result on each run.
const Clock::time_point t0 = Clock::time_point() + 1000h;

// Returns the first header whose name matches exactly, case included. A missing header and an
// empty one both give "", so compare against a non-empty value.
std::string header(const Reply& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "";
}

// A request through the routes and the memory store at a given time.
Reply answer(MemoryStore& store, std::string_view method, std::string_view target, std::string_view body,
             Clock::time_point now) {
    // Routing takes the store's own limits, so the size that gets a 413 here is the bound of the
    // store under test. A request that can be settled without the store comes back as a finished
    // Reply.
    Action action = route(store.limits(), method, target, body);
    if (auto* reply = std::get_if<Reply>(&action)) return *reply;
    // No client address is passed to put, so requests made through this helper do not exercise the
    // share each address has.
    if (auto* deliver = std::get_if<Deliver>(&action)) {
        return reply_to(store.put(deliver->session_id, deliver->payload, now));
    }
    // Stays in its default state when nothing is found. The same state becomes a 404 for a fetch
    // and a 200 for a health probe, which is why the last step must know which action was asked
    // for.
    GetOutcome got;
    // Whatever is left after Reply and Deliver is a fetch or a probe. A probe also does a real
    // lookup, under the id probe_session() supplies.
    const std::string session = std::holds_alternative<Fetch>(action) ? std::get<Fetch>(action).session_id
                                                                       : std::string(probe_session());
    // This get takes the payload out of the store, so calling answer() twice for the same fetch
    // gives 200 and then 404.
    if (auto payload = store.get(session, now)) {
        got.kind = GetOutcome::Kind::Found;
        got.payload = *payload;
    }
    if (std::holds_alternative<Probe>(action)) return health_reply(got);
    return reply_to(got);
}

}  // namespace

// Both letter cases pass, while 39 and 41 digits fail. The ids with a leading g, with ../ and with
// a trailing space are all exactly 40 characters long, so it is the character check and not the
// length check that refuses them.
TEST(RelaySessionId, OnlyFortyHexDigits) {
    struct Case {
        std::string id;
        bool ok;
    } cases[] = {
        {kSession, true},
        {"0123456789ABCDEF0123456789ABCDEF01234567", true},
        {kSession.substr(0, 39), false},
        {kSession + "0", false},
        {"", false},
        {"g123456789abcdef0123456789abcdef01234567", false},
        {"../3456789abcdef0123456789abcdef01234567", false},
        {"0123456789abcdef0123456789abcdef0123456 ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_session_id(c.id), c.ok) << '"' << c.id << '"';
}

// Upper and lower case spellings name one session: a put under one blocks a put under the other,
// and a get under either finds the payload.
TEST(RelayStore, FirstDeliveryWinsAndIdsIgnoreCase) {
    MemoryStore store;
    EXPECT_FALSE(store.get(kSession, t0));
    EXPECT_EQ(store.put(kSession, kPayload, t0), PutOutcome::Stored);

    std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
    EXPECT_EQ(store.put(upper, "b3RoZXI=", t0 + 1s), PutOutcome::AlreadyDelivered);
    // Sending the identical payload again is reported as a repeat too; the store does not treat it
    // as a successful retry.
    EXPECT_EQ(store.put(kSession, kPayload, t0 + 1s), PutOutcome::AlreadyDelivered);
    EXPECT_EQ(store.get(upper, t0 + 2s), kPayload);
    // Handed out once: it leaves the store as it is fetched, and the session
    // stays taken.
    EXPECT_FALSE(store.get(kSession, t0 + 3s));
    EXPECT_EQ(store.put(kSession, "b3RoZXI=", t0 + 4s), PutOutcome::AlreadyDelivered);
    EXPECT_FALSE(store.get(kSession, t0 + 5s));
}

// Each refusal has its own outcome, and none of them may leave an entry behind.
TEST(RelayStore, RefusesBadInputWithoutStoring) {
    Limits limits;
    limits.max_payload = 16;
    MemoryStore store(limits);
    EXPECT_EQ(store.put("abc", "QUJD", t0), PutOutcome::InvalidSession);
    EXPECT_EQ(store.put(kSession, "", t0), PutOutcome::InvalidPayload);
    // A quote, a brace and a space lie outside the base64 alphabet. Payloads end up inside a JSON
    // string in the poll reply, where a stray quote would end the string early.
    EXPECT_EQ(store.put(kSession, "QUJD\"}", t0), PutOutcome::InvalidPayload);
    EXPECT_EQ(store.put(kSession, "QUJD QUJD", t0), PutOutcome::InvalidPayload);
    // One character above the bound of 16; the put of exactly 16 further down is accepted, so the
    // limit is inclusive.
    EXPECT_EQ(store.put(kSession, std::string(17, 'A'), t0), PutOutcome::TooLarge);
    EXPECT_EQ(store.size(), 0u);
    // A refused attempt does not burn the session: the real delivery still lands.
    EXPECT_EQ(store.put(kSession, std::string(16, 'A'), t0), PutOutcome::Stored);
}

// An entry lives for ttl from its own put. With 300 s, the session stored at t0 is gone at t0 +
// 300s, while s2, stored at t0 + 100s, can still be fetched then.
TEST(RelayStore, PayloadsExpireAndFreeTheirPlace) {
    Limits limits;
    limits.ttl = 300s;
    limits.max_sessions = 2;
    MemoryStore store(limits);
    std::string s2 = std::string(39, 'a') + "2";
    std::string s3 = std::string(39, 'a') + "3";
    ASSERT_EQ(store.put(kSession, kPayload, t0), PutOutcome::Stored);
    ASSERT_EQ(store.put(s2, kPayload, t0 + 100s), PutOutcome::Stored);
    // Two sessions fill the bound of 2, so a third id is turned away although its input is valid.
    EXPECT_EQ(store.put(s3, kPayload, t0 + 200s), PutOutcome::Full);

    EXPECT_EQ(store.get(kSession, t0 + 299s), kPayload);
    EXPECT_FALSE(store.get(kSession, t0 + 300s));
    EXPECT_EQ(store.get(s2, t0 + 300s), kPayload);
    // The expired one no longer counts against the bound.
    EXPECT_EQ(store.put(s3, kPayload, t0 + 301s), PutOutcome::Stored);
    // The two are s2 and s3. The payload of s2 was fetched at t0 + 300s, yet its entry keeps a
    // place until t0 + 400s, because size() counts taken sessions and not just waiting payloads.
    EXPECT_EQ(store.size(), 2u);

    // Expired between two purges: the session takes a new delivery all the same.
    Limits brief;
    // A lifetime under one second makes the entry's own age matter: 400 ms is still inside it and
    // 600 ms is past it.
    brief.ttl = 500ms;
    MemoryStore quick(brief);
    ASSERT_EQ(quick.put(kSession, kPayload, t0), PutOutcome::Stored);
    // The refused repeat must not renew the lifetime. If it did, the entry would last until 900 ms
    // and the put at 600 ms would fail.
    EXPECT_EQ(quick.put(kSession, "b3RoZXI=", t0 + 400ms), PutOutcome::AlreadyDelivered);
    EXPECT_EQ(quick.put(kSession, "b3RoZXI=", t0 + 600ms), PutOutcome::Stored);
    EXPECT_EQ(quick.get(kSession, t0 + 700ms), "b3RoZXI=");
}

// Checks the status codes of the HTTP surface against one shared store, so the order of the
// requests matters: the first POST sets up the 409 in the table and the payload polled at the end.
TEST(RelayRoutes, PayloadExchange) {
    MemoryStore store;
    const std::string api = "/api/relay/" + kSession;

    EXPECT_EQ(answer(store, "GET", api, "", t0).status, 404);
    Reply stored = answer(store, "POST", api, kPayload, t0);
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(stored.body, "{\"ok\":true}");

    // The table has no successful GET of the api path, since that would consume the payload
    // checked afterwards. The 413 case is one byte over 64 KiB, and known paths with a wrong
    // method give 405 whereas unknown paths give 404.
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        int status;
    } cases[] = {
        {"POST", api, "b3RoZXI=", 409},
        {"POST", "/api/relay/1234", kPayload, 400},
        {"GET", "/api/relay/1234", "", 400},
        {"GET", "/api/relay/" + kSession + "/x", "", 400},
        {"POST", "/api/relay/" + std::string(40, 'b'), "not base64!", 400},
        {"POST", "/api/relay/" + std::string(40, 'b'), std::string(64 * 1024 + 1, 'A'), 413},
        {"DELETE", api, "", 405},
        {"POST", "/auth.html", kPayload, 405},
        {"GET", "/healthz", "", 200},
        {"POST", "/healthz", "", 405},
        {"GET", "/api/relay", "", 404},
        {"GET", "/etc/passwd", "", 404},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer(store, c.method, c.target, c.body, t0 + 2s).status, c.status)
            << c.method << " " << c.target.substr(0, 80);
    }
    // The refused attempts left the first payload as it was.
    Reply polled = answer(store, "GET", api, "", t0 + 3s);
    EXPECT_EQ(polled.status, 200);
    EXPECT_EQ(polled.content_type, "application/json");
    // The whole body is compared, so a change of spacing, key name or key order in the JSON fails
    // here.
    EXPECT_EQ(polled.body, "{\"payload\":\"" + kPayload + "\"}");
    // A cached answer could hand out a payload again after the store has let go of it.
    EXPECT_EQ(header(polled, "Cache-Control"), "no-store");
    // Fetched once, it is gone.
    EXPECT_EQ(answer(store, "GET", api, "", t0 + 4s).status, 404);
    // A fetch does not reopen the session: the poll now finds nothing, but a new delivery is still
    // a repeat.
    EXPECT_EQ(answer(store, "POST", api, kPayload, t0 + 4s).status, 409);
}

// Fetches the page, its script, its style sheet and the index through the routes, then searches
// their text. The checks are plain substring searches, so they also see comments and string
// literals in the assets.
TEST(RelayPage, ServedWithItsAssetsAndLabelsAndLoadsNothingElse) {
    MemoryStore store;
    // The query string must not affect which route is chosen; the path alone selects the page.
    Reply page = answer(store, "GET", "/auth.html?m=register&s=" + kSession + "&c=a+b&k=00", "", t0);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(header(page, "Content-Security-Policy"), content_security_policy());
    EXPECT_EQ(header(page, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(header(page, "Cache-Control"), "no-store");

    Reply script = answer(store, "GET", "/auth.js", "", t0);
    Reply style = answer(store, "GET", "/auth.css", "", t0);
    ASSERT_EQ(script.status, 200);
    ASSERT_EQ(style.status, 200);
    EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
    EXPECT_EQ(style.content_type, "text/css; charset=utf-8");

    // The root says where a ceremony starts instead of answering 404.
    Reply index = answer(store, "GET", "/", "", t0);
    ASSERT_EQ(index.status, 200);
    EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(header(index, "Content-Security-Policy"), content_security_policy());
    EXPECT_NE(index.body.find("qavix unlock"), std::string::npos);

    // Joined so that a label may live in any of the four, and so that a banned string is caught
    // wherever it appears.
    const std::string all = page.body + script.body + style.body + index.body;
    for (const char* label : {"Register Passkey", "Unlock with Passkey", "Morvane"}) {
        EXPECT_NE(all.find(label), std::string::npos) << label;
    }
    // Nothing from another origin, and no inline code the policy would block.
    for (const char* banned : {"http:", "https:", "src=\"//", "href=\"//", "@import", "url(", "<script>",
                               "onclick=", "<style"}) {
        // Since "http:" and "https:" match anywhere, even an XML namespace URL in an inline SVG,
        // or a link in a comment, fails this check.
        EXPECT_EQ(all.find(banned), std::string::npos) << banned;
    }
    EXPECT_NE(page.body.find("<script src=\"/auth.js\""), std::string::npos);
    EXPECT_NE(page.body.find("<link rel=\"stylesheet\" href=\"/auth.css\">"), std::string::npos);

    // With default-src 'none', everything not listed is blocked, so script-src and connect-src
    // must name 'self' for the page to load its script and make requests to its own origin.
    const std::string csp(content_security_policy());
    for (const char* part : {"default-src 'none'", "script-src 'self'", "connect-src 'self'",
                             "frame-ancestors 'none'"}) {
        EXPECT_NE(csp.find(part), std::string::npos) << part;
    }
    // Rules out 'unsafe-inline' and 'unsafe-eval' with one search.
    EXPECT_EQ(csp.find("unsafe"), std::string::npos);
}

// An IPv6 host needs brackets, since in "::1:9475" the port cannot be told from the address; the
// brackets are removed from the parsed host. Host and port are both required, 65536 is one above
// the highest port, and trailing text as in "94x" fails the whole address.
TEST(RelayListenAddress, Parses) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:9475", true, "127.0.0.1", 9475},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"[::1]:9475", true, "::1", 9475},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {":9475", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:94x", false, "", 0},
        {"::1:9475", false, "", 0},
        {"[::1]9475", false, "", 0},
    };
    for (const auto& c : cases) {
        auto r = parse_listen_address(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        // The result is read only when parsing succeeded and was expected to. A mismatch is
        // already reported by the line above, and a failed result has no value to look at.
        if (r.ok() && c.ok) {
            EXPECT_EQ(r->host, c.host);
            EXPECT_EQ(r->port, c.port);
        }
    }
}

// Over a real socket: the parser's body bound answers 413, a delivered
// payload can be polled, and stop() ends the server.
namespace {

// A blocking client for one request on one connection. It reads until the server closes, so the
// request must carry "Connection: close"; on a connection kept alive the loop would wait for more
// data.
std::string http_exchange(std::uint16_t port, const std::string& request) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string response;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
        std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
        // Appended before the error is looked at, so bytes that arrive are kept whatever ends the
        // loop. The end of the stream is itself reported as an error code, and a reset connection
        // likewise returns what was read up to then.
        response.append(buf, n);
        if (ec) break;
    }
    return response;
}

// Content-Length is taken from the real body, so an oversized body is announced truthfully and
// sent in full.
std::string post(const std::string& session, const std::string& body) {
    return "POST /api/relay/" + session + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
           "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// The server runs on the runner thread while this thread makes blocking requests. After that
// thread starts, the checks are EXPECT and not ASSERT: an early return would destroy a joinable
// std::thread, which terminates the process.
TEST(RelayServer, ServesOverHttpAndStops) {
    boost::asio::io_context io;
    ListenAddress address;
    address.host = "127.0.0.1";
    // Port 0 lets the system choose a free port, so parallel runs do not collide; the number
    // chosen is read back with srv.port().
    address.port = 0;
    Limits limits;
    limits.max_payload = 1024;
    auto store = std::make_shared<MemoryStore>(limits);
    auto server = Server::bind(io, address, store);
    ASSERT_TRUE(server.ok()) << server.error();
    Server& srv = **server;
    const std::uint16_t port = srv.port();
    // Spawned before the thread starts, because io.run() returns at once when the context has no
    // work. The future completes when run() ends and would rethrow its exception.
    auto done = boost::asio::co_spawn(io, srv.run(), boost::asio::use_future);
    std::thread runner([&] { io.run(); });

    // 4096 bytes against a bound of 1024. The next request uses the same session and must succeed,
    // so the refusal may not have taken it.
    std::string big = http_exchange(port, post(kSession, std::string(4096, 'A')));
    EXPECT_EQ(big.substr(0, 12), "HTTP/1.1 413") << big.substr(0, 200);

    std::string ok = http_exchange(port, post(kSession, kPayload));
    EXPECT_EQ(ok.substr(0, 12), "HTTP/1.1 200") << ok.substr(0, 200);

    std::string got = http_exchange(port, "GET /api/relay/" + kSession + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200");
    EXPECT_NE(got.find("{\"payload\":\"" + kPayload + "\"}"), std::string::npos);

    std::string head = http_exchange(port, "HEAD /auth.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // HEAD answers with the status GET would give but without the page itself.
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(head.find("<html"), std::string::npos);

    // An idle keep-alive connection must not hold the stop up past its grace.
    boost::asio::io_context client_io;
    // Connects and sends nothing. The connect is synchronous, so client_io is never run.
    boost::asio::ip::tcp::socket idle(client_io);
    idle.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));

    // stop() runs on the server's own context, in the runner thread, with a grace of 50 ms.
    // Waiting for it first, then for run(), then joining follows the order in which the work ends;
    // a server that failed to stop would hang the test here.
    auto stopped = boost::asio::co_spawn(io, srv.stop(std::chrono::milliseconds(50)), boost::asio::use_future);
    stopped.get();
    done.get();
    runner.join();  // io.run() returns once every connection is gone
    // The fetch above took the payload: it is handed out once.
    EXPECT_FALSE(store->get(kSession, Clock::now()));
}

// The parsed value has two layers: a result that may hold an error, and inside it an optional that
// is empty for the memory store. A redis URL without a port gets 6379, and a socket path leaves
// the host empty while the port keeps that default.
TEST(RelayStoreSetting, Parses) {
    struct Case {
        const char* text;
        bool ok;
        bool redis;
        const char* host;
        int port;
        const char* socket;
        int db;
        const char* password;
    } cases[] = {
        {"", true, false, "", 0, "", 0, ""},
        {"memory", true, false, "", 0, "", 0, ""},
        {"redis://127.0.0.1", true, true, "127.0.0.1", 6379, "", 0, ""},
        {"redis://cache.internal:6380/3", true, true, "cache.internal", 6380, "", 3, ""},
        {"redis://[::1]:7000/", true, true, "::1", 7000, "", 0, ""},
        {"redis://:s3cret@10.0.0.5:6379/1", true, true, "10.0.0.5", 6379, "", 1, "s3cret"},
        {"/run/redis/redis.sock", true, true, "", 6379, "/run/redis/redis.sock", 0, ""},
        {"unix:///tmp/r.sock?db=2", true, true, "", 6379, "/tmp/r.sock", 2, ""},
        {"redis://", false, false, "", 0, "", 0, ""},
        {"redis://host:0", false, false, "", 0, "", 0, ""},
        {"redis://host:70000", false, false, "", 0, "", 0, ""},
        {"redis://host:/1", false, false, "", 0, "", 0, ""},
        {"redis://host/x", false, false, "", 0, "", 0, ""},
        {"redis://user@host", false, false, "", 0, "", 0, ""},
        {"unix://relative.sock", false, false, "", 0, "", 0, ""},
        {"/tmp/r.sock?database=1", false, false, "", 0, "", 0, ""},
        {"rediss://host", false, false, "", 0, "", 0, ""},
        {"localhost:6379", false, false, "", 0, "", 0, ""},
    };
    for (const auto& c : cases) {
        auto r = parse_store_setting(c.text);
        // ASSERT, since the lines below read the error or the value according to c.ok and would
        // read the wrong one after a mismatch.
        ASSERT_EQ(r.ok(), c.ok) << c.text << (r.ok() ? "" : ": " + r.error());
        if (!r.ok()) {
            // The message has to name the environment variable, so that whoever starts the relay
            // can tell which setting to correct.
            EXPECT_NE(r.error().find("QAVIX_RELAY_STORE"), std::string::npos);
            continue;
        }
        ASSERT_EQ(r->has_value(), c.redis) << c.text;
        if (!c.redis) continue;
        const RedisAddress& a = **r;
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
        EXPECT_EQ(a.socket_path, c.socket) << c.text;
        EXPECT_EQ(a.db, c.db) << c.text;
        EXPECT_EQ(a.password, c.password) << c.text;
        // Log lines name the server, never its password.
        if (*c.password) {
            EXPECT_EQ(a.describe().find(c.password), std::string::npos);
        }
    }
}

TEST(RelayStore, UnavailableStoreAnswers503WithAClearText) {
    GetOutcome down;
    down.kind = GetOutcome::Kind::Unavailable;
    // A put, a fetch and a health probe must report a failed store in the same words, so a client
    // needs to recognise one answer.
    for (const Reply& r : {reply_to(PutOutcome::Unavailable), reply_to(down), health_reply(down)}) {
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, "{\"error\":\"relay storage is unavailable, try again later\"}");
    }
    // A default outcome means the store replied and had nothing under the probe id. That is
    // healthy, even though the same outcome is a 404 for a fetch.
    EXPECT_EQ(health_reply(GetOutcome{}).status, 200);
}

// One address cannot take every place: its payloads waiting are capped, the
// others still get theirs, and its share comes back as its payloads expire.
TEST(RelayStore, EachClientAddressHasItsShare) {
    Limits limits;
    limits.ttl = 300s;
    limits.max_per_client = 2;
    MemoryStore store(limits);
    // 39 letters and one digit make a valid id of 40 characters, so n has to stay below 10.
    auto id = [](int n) { return std::string(39, 'b') + std::to_string(n); };
    EXPECT_EQ(store.put(id(1), kPayload, t0, "10.0.0.1"), PutOutcome::Stored);
    EXPECT_EQ(store.put(id(2), kPayload, t0 + 10s, "10.0.0.1"), PutOutcome::Stored);
    // Six further ids are refused, and refusing them must not take them: id(3) is accepted from
    // another address right after.
    for (int n = 3; n < 9; ++n) EXPECT_EQ(store.put(id(n), kPayload, t0 + 20s, "10.0.0.1"), PutOutcome::ClientFull);
    EXPECT_EQ(store.put(id(3), kPayload, t0 + 20s, "10.0.0.2"), PutOutcome::Stored);
    // A repeat is still a repeat, whoever sends it.
    EXPECT_EQ(store.put(id(1), kPayload, t0 + 20s, "10.0.0.2"), PutOutcome::AlreadyDelivered);
    // Sessions 1, 2 and 3. Neither the refused puts nor the repeat added an entry.
    EXPECT_EQ(store.size(), 3u);
    // The first one expired: the address has one place again, and one only.
    EXPECT_EQ(store.put(id(4), kPayload, t0 + 300s, "10.0.0.1"), PutOutcome::Stored);
    // The put at t0 + 10s lives until t0 + 310s, so together with id(4) the address again has two
    // waiting.
    EXPECT_EQ(store.put(id(5), kPayload, t0 + 300s, "10.0.0.1"), PutOutcome::ClientFull);

    const Reply refused = reply_to(PutOutcome::ClientFull);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(header(refused, "Retry-After"), "60");
}

// A fetched payload stops counting against its address, so one address
// (a proxy without the client header, a busy office's NAT) makes any number
// of ceremonies one after the other; the session stays taken until it
// expires, and payloads not fetched still count.
TEST(RelayStore, FetchedPayloadsStopCountingButStayTaken) {
    Limits limits;
    limits.ttl = 300s;
    limits.max_per_client = 2;
    MemoryStore store(limits);
    // Pads n to two digits after 38 letters, which keeps the id at 40 characters for n up to 99.
    auto id = [](int n) { return std::string(38, 'c') + (n < 10 ? "0" : "") + std::to_string(n); };
    // Forty deliveries against a cap of 2 pass because each is fetched before the next one is put.
    // All forty entries are still inside their 300 s and hold their sessions.
    for (int n = 0; n < 40; ++n) {
        ASSERT_EQ(store.put(id(n), kPayload, t0 + std::chrono::seconds(n), "10.0.0.1"), PutOutcome::Stored) << n;
        ASSERT_EQ(store.get(id(n), t0 + std::chrono::seconds(n)), kPayload);
    }
    // Taken until it expires: no second delivery replaces what was fetched.
    EXPECT_EQ(store.put(id(0), "b3RoZXI=", t0 + 299s, "10.0.0.2"), PutOutcome::AlreadyDelivered);
    EXPECT_FALSE(store.get(id(0), t0 + 299s));
    EXPECT_EQ(store.put(id(0), "b3RoZXI=", t0 + 300s, "10.0.0.2"), PutOutcome::Stored);

    // Unfetched ones still count, fetched ones of the same address not.
    EXPECT_EQ(store.put(id(50), kPayload, t0 + 60s, "10.0.0.1"), PutOutcome::Stored);
    EXPECT_EQ(store.put(id(51), kPayload, t0 + 60s, "10.0.0.1"), PutOutcome::Stored);
    // Sessions 50 and 51 are waiting, which fills the share of 2; the forty fetched ones add
    // nothing to it.
    EXPECT_EQ(store.put(id(52), kPayload, t0 + 60s, "10.0.0.1"), PutOutcome::ClientFull);
    ASSERT_EQ(store.get(id(50), t0 + 61s), kPayload);
    // Fetching id(50) left one waiting, so this put brings the count back to two.
    EXPECT_EQ(store.put(id(52), kPayload, t0 + 62s, "10.0.0.1"), PutOutcome::Stored);
    // An expired fetched entry is not taken off the count a second time.
    EXPECT_EQ(store.put(id(53), kPayload, t0 + 400s, "10.0.0.1"), PutOutcome::Stored);
    EXPECT_EQ(store.put(id(54), kPayload, t0 + 400s, "10.0.0.1"), PutOutcome::Stored);
    // By t0 + 400s sessions 50, 51 and 52 have all expired, and 50 had already left the count when
    // it was fetched. Subtracting it again would put the count one too low and leave room for this
    // third payload.
    EXPECT_EQ(store.put(id(55), kPayload, t0 + 400s, "10.0.0.1"), PutOutcome::ClientFull);
}

// The header names the client only on a connection from a loopback peer
// (the proxy on this machine) or a configured proxy; from anyone else it is
// what a client wrote, and the peer's address counts.
TEST(RelayClientAddress, HeaderHonouredOnlyFromATrustedProxy) {
    ServerOptions behind;
    behind.client_header = "X-Real-IP";
    behind.trusted_proxies = *parse_proxy_addresses("10.0.0.7");
    ServerOptions direct;
    struct Case {
        // A reference, so the options objects must outlive the table; both are declared before it.
        const ServerOptions& options;
        std::string peer;
        std::optional<std::string> header;
        std::string client;
    };
    // In a list of addresses the last one counts, since a proxy appends the peer it saw to
    // whatever the client sent. An empty last entry gives no address, and the peer's own is used.
    const Case cases[] = {
        {behind, "127.0.0.1", "203.0.113.7", "203.0.113.7"},
        {behind, "127.0.0.1", "198.51.100.1, 203.0.113.7", "203.0.113.7"},  // what the proxy appended
        {behind, "127.0.0.53", "203.0.113.7", "203.0.113.7"},               // all of 127/8 is loopback
        {behind, "::1", " 2001:db8::1 ", "2001:db8::1"},
        {behind, "10.0.0.7", "203.0.113.7", "203.0.113.7"},                 // the configured proxy
        {behind, "10.0.0.8", "203.0.113.7", "10.0.0.8"},                    // another host
        {behind, "203.0.113.99", "127.0.0.1", "203.0.113.99"},              // a client naming itself
        {behind, "127.0.0.1", std::nullopt, "127.0.0.1"},
        {behind, "127.0.0.1", "198.51.100.1,", "127.0.0.1"},                // nothing usable
        {behind, "127.0.0.1", "", "127.0.0.1"},
        {direct, "127.0.0.1", "203.0.113.7", "127.0.0.1"},                  // no header configured
    };
    for (const auto& c : cases) {
        // Keeps a header that is absent apart from one that is present but empty. The view points
        // into the table's string, which stays alive during the call.
        std::optional<std::string_view> value;
        if (c.header) value = *c.header;
        EXPECT_EQ(client_address(c.options, c.peer, value), c.client) << c.peer << " " << c.header.value_or("-");
    }

    auto list = parse_proxy_addresses("10.0.0.7, ::ffff:10.0.0.8 2001:DB8::1,");
    ASSERT_TRUE(list.ok()) << list.error();
    // Entries are brought to one spelling: an IPv4-mapped address becomes plain IPv4 and IPv6
    // turns lower case. Commas and spaces both separate, and a trailing comma adds no entry.
    EXPECT_EQ(*list, (std::vector<std::string>{"10.0.0.7", "10.0.0.8", "2001:db8::1"}));
    EXPECT_TRUE(parse_proxy_addresses("")->empty());
    EXPECT_EQ(parse_proxy_addresses("10.0.0.0/24").error(),
              "Invalid QAVIX_RELAY_TRUSTED_PROXIES entry '10.0.0.0/24': not an IP address");
}

// tick() returns an empty optional when the line should be held back, and otherwise the number of
// lines held back since the last one. A returned 0 therefore means "log it", which is different
// from no value.
TEST(RelayLogThrottle, OneLinePerPeriodAndCountsTheRest) {
    LogThrottle throttle(10s);
    EXPECT_EQ(throttle.tick(t0), 0u);
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(throttle.tick(t0 + std::chrono::milliseconds(i)));
    EXPECT_FALSE(throttle.tick(t0 + 9999ms));
    // 1000 ticks in the loop plus the one at 9999 ms make 1001. A tick exactly one period after
    // the last line is let through, and it resets the count, so the next period reports 0.
    EXPECT_EQ(throttle.tick(t0 + 10s), 1001u);
    EXPECT_EQ(throttle.tick(t0 + 20s), 0u);
}
