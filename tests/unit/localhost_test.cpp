/*
 * Tests the localhost page and server that collect a passkey result from a browser, working
 * outward from pure functions (page rendering, Host check, routing) to live servers on loopback
 * sockets and the slot that holds a pending ceremony. Live servers run on a Runtime thread, while
 * the test thread plays the browser with blocking sockets. The usual order is start, post a result
 * on a second thread, wait for the payload, then finish or shutdown. An accepted post is answered
 * only after that last call, so reading its reply earlier would block the test. The pending slot
 * is shared by the whole process, so its tests must leave it empty.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "localhost/auth_page.hpp"
#include "localhost/server.hpp"
#include "platform/listen.hpp"
#include "platform/platform.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace qavix;
using namespace qavix::localhost;

namespace {

// Fixed inputs let the tests compare exact page text. The characters used in these values pass the
// script escaping unchanged, so they can be searched for as written.
const std::string kChallenge = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";
const std::string kSalt = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// It has 32 lowercase hex digits, the same shape the live server test expects of a generated
// nonce.
const std::string kNonce = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Salt, key and nonce are held fixed, so a test varies only the mode, the challenge and the
// credential.
std::string render(std::string_view mode, std::string_view challenge, const std::optional<std::string>& cred) {
    return render_auth_page(mode, challenge, kSalt, kKey, cred, kNonce).str();
}

// ---- the page ----

TEST(AuthPage, TemplateHoldsEachPlaceholderOnce) {
    const std::string tpl(auth_page_template());
    for (const char* name : {"__MODE__", "__MODE_LABEL__", "__BTN_LABEL__", "__CHALLENGE__", "__SALT__",
                             "__WRAPPING_KEY__", "__CRED_ID__"}) {
        // The closing underscores keep similar names apart: __MODE__ does not match inside
        // __MODE_LABEL__, where an L follows the single underscore.
        const auto first = tpl.find(name);
        // This has to abort rather than continue. With npos, first + 1 wraps to 0, and the next
        // search would find nothing and pass for a missing placeholder.
        ASSERT_NE(first, std::string::npos) << name;
        EXPECT_EQ(tpl.find(name, first + 1), std::string::npos) << name;
    }
    // Nothing is fetched from elsewhere.
    EXPECT_EQ(tpl.find("src="), std::string::npos);
    EXPECT_EQ(tpl.find("href="), std::string::npos);
    EXPECT_EQ(tpl.find("https://"), std::string::npos);
}

TEST(AuthPage, FillsBothModes) {
    // cred_line is the whole declaration, because an absent credential must become a bare null and
    // a present one a quoted string.
    struct Case {
        std::string mode;
        std::optional<std::string> cred;
        std::string cred_line, subtitle, button;
    };
    // The third row shows that the base64 characters +, / and = reach the page unescaped.
    const Case cases[] = {
        {"register", std::nullopt, "const CRED_ID = null;", "Register New Credential", "Register Passkey"},
        {"auth", std::string("X"), "const CRED_ID = 'X';", "Authenticate", "Unlock with Passkey"},
        {"auth", std::string("ab+/cd=="), "const CRED_ID = 'ab+/cd==';", "Authenticate", "Unlock with Passkey"},
    };
    for (const auto& c : cases) {
        const std::string page = render(c.mode, kChallenge, c.cred);
        SCOPED_TRACE(c.mode);
        // None of the values filled in here contains a double underscore, so a match can only be a
        // placeholder left over from the template.
        EXPECT_EQ(std::regex_search(page, std::regex("__[A-Z_]+__")), false);
        EXPECT_NE(page.find("const MODE = '" + c.mode + "';"), std::string::npos);
        EXPECT_NE(page.find("const CHALLENGE = '" + kChallenge + "';"), std::string::npos);
        EXPECT_NE(page.find("const SALT = '" + kSalt + "';"), std::string::npos);
        EXPECT_NE(page.find("const WRAPPING_KEY = '" + kKey + "';"), std::string::npos);
        EXPECT_NE(page.find(c.cred_line), std::string::npos);
        EXPECT_NE(page.find("<div class=\"subtitle\">" + c.subtitle + "</div>"), std::string::npos);
        EXPECT_NE(page.find(">" + c.button + "</button>"), std::string::npos);
        // The title is the same in both modes; only the subtitle and the button follow the mode.
        EXPECT_NE(page.find("<title>Morvane \u2014 Authenticate</title>"), std::string::npos);
        // The inline script and style carry the nonce the page's policy names.
        EXPECT_NE(page.find("<script nonce=\"" + kNonce + "\">"), std::string::npos);
        EXPECT_NE(page.find("<style nonce=\"" + kNonce + "\">"), std::string::npos);
    }
    // The whole policy is compared, so an added, dropped or loosened directive fails. Everything
    // is denied by default; script and style need the nonce, and connect-src 'self' allows
    // requests back to the origin that served the page.
    EXPECT_EQ(auth_page_csp(kNonce),
              "default-src 'none'; script-src 'nonce-" + kNonce + "'; style-src 'nonce-" + kNonce +
                  "'; connect-src 'self'; img-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

TEST(AuthPage, HostileValuesStayInsideTheirLiteral) {
    // A credential identifier edited into the file must not end the string
    // literal or the script element, and inserted text is not filled again.
    const std::string hostile = "x';alert(1);'</script><script>alert(2)</script>\\\n__SALT__\xE2\x80\xA8";
    // The challenge is itself a placeholder name. If values were filled in successive passes over
    // the same text, the salt pass could replace it, and the check for a literal __SALT__ below
    // would fail.
    const std::string page = render("auth", "__SALT__", hostile);
    EXPECT_EQ(page.find("alert(1);'"), std::string::npos);
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    // This also requires that the template puts no tag directly after its own closing script tag,
    // since that would match as well.
    EXPECT_EQ(page.find("</script><"), std::string::npos);
    EXPECT_NE(page.find("const CRED_ID = 'x\\x27\\x3balert\\x281\\x29\\x3b\\x27\\x3c/script\\x3e\\x3cscript"
                        "\\x3ealert\\x282\\x29\\x3c/script\\x3e\\x5c\\x0a__SALT__\\u2028';"),
              std::string::npos);
    EXPECT_NE(page.find("const CHALLENGE = '__SALT__';"), std::string::npos);
    // Escaping must leave ordinary base64 and hex alone, or the exact searches in FillsBothModes
    // would stop matching.
    EXPECT_EQ(escape_script_literal(kChallenge), kChallenge);
    EXPECT_EQ(escape_script_literal(kKey), kKey);
}

// ---- routing ----

TEST(LocalRouting, HostHeader) {
    const struct {
        const char* host;
        bool allowed;
    } cases[] = {
        {"localhost:9474", true},  {"127.0.0.1:9474", true},   {"LocalHost:9474", true},
        {"localhost", false},      {"localhost:80", false},    {"evil.example:9474", false},
        {"", false},               {"127.0.0.2:9474", false},  {"localhost:94740", false},
        {"localhost.:9474", false}, {"[::1]:9474", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, 9474), c.allowed) << c.host;
}

// The rows also fix the order of the checks. A foreign host gets 403 even with a well-formed
// callback, and GET /callback without a type or body gets 405 rather than 415, so the method is
// judged before the content type.
TEST(LocalRouting, Routes) {
    const char* json = "application/json";
    const struct {
        const char* method;
        const char* target;
        const char* host;
        const char* type;
        const char* body;
        unsigned status;
        // Set only when a callback delivers a non-empty string; an empty string gives 400 and no
        // payload.
        std::optional<std::string> payload;
    } cases[] = {
        {"GET", "/", "localhost:9474", "", "", 200, std::nullopt},
        {"GET", "/?x=1", "localhost:9474", "", "", 200, std::nullopt},
        {"GET", "/", "attacker.test:9474", "", "", 403, std::nullopt},
        {"POST", "/callback", "attacker.test:9474", json, R"({"payload":"abc"})", 403, std::nullopt},
        {"GET", "/favicon.ico", "localhost:9474", "", "", 404, std::nullopt},
        {"POST", "/", "localhost:9474", json, "{}", 405, std::nullopt},
        {"GET", "/callback", "localhost:9474", "", "", 405, std::nullopt},
        {"POST", "/callback", "localhost:9474", "text/plain", R"({"payload":"abc"})", 415, std::nullopt},
        {"POST", "/callback", "localhost:9474", "", R"({"payload":"abc"})", 415, std::nullopt},
        {"POST", "/callback", "localhost:9474", json, "{not json", 400, std::nullopt},
        {"POST", "/callback", "localhost:9474", json, R"({"payload":""})", 400, std::nullopt},
        {"POST", "/callback", "localhost:9474", json, R"({"payload":7})", 400, std::nullopt},
        {"POST", "/callback", "localhost:9474", json, R"(["abc"])", 400, std::nullopt},
        {"POST", "/callback", "127.0.0.1:9474", "application/json; charset=utf-8", R"({"payload":"abc"})", 200,
         std::string("abc")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.host + " " + c.body);
        const RouteResult r = route_request(c.method, c.target, c.host, c.type, c.body, 9474);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.payload, c.payload);
        // The page is served for the root path with or without a query, so "/?x=1" counts too. A
        // successful callback also has status 200 but must not be marked as serving the page.
        EXPECT_EQ(r.serves_page, c.status == 200 && std::string(c.target) != "/callback");
        if (r.serves_page) {
            EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
        }
        // A callback that hands nothing over says so; one that does is
        // answered later, with the verdict.
        if (std::string(c.target) == "/callback" && c.status == 400 && std::string(c.body) != "{not json") {
            // An empty string, a number and an array all parse as JSON yet give no usable payload,
            // so they share one message. The body that does not parse is left out, as its text is
            // not checked here.
            EXPECT_EQ(r.body, R"({"ok":false,"error":"The request holds no payload"})");
        }
    }
    // An empty Result means success. The error text below contains quotes, which must come out
    // escaped for the answer to remain valid JSON.
    EXPECT_EQ(verdict_answer(200, {}).body, R"({"ok":true})");
    EXPECT_EQ(verdict_answer(200, Err("WebAuthn auth failed: \"x\"")).body,
              R"({"ok":false,"error":"WebAuthn auth failed: \"x\""})");
}

// ---- a running server ----

// What a wait ended with (a future needs a default-constructible value).
struct Outcome {
    bool ok = false;
    std::string text;  // the payload, or the error
    // Lets a test write ASSERT_TRUE(got) and print got.text when it fails.
    explicit operator bool() const { return ok; }
};

// Flattens the Result into an Outcome that a future can carry. The server is held by reference, so
// it must stay in place until the future is ready; the tests call get() while the server is still
// in scope.
asio::awaitable<Outcome> wait_outcome(LocalServer& server, std::uint64_t seconds) {
    auto r = co_await wait_for_callback(server, seconds);
    Outcome o;
    o.ok = r.ok();
    if (r.ok()) {
        o.text = *r;
    } else {
        o.text = r.error();
    }
    co_return o;
}

// Drives the io_context on a thread of its own, so the server makes progress while the test thread
// blocks in connect, read or get(). Each test declares it before its servers, so it is destroyed
// after them.
class Runtime {
public:
    // The guard is already held when the thread starts; without it run() would return at once for
    // lack of work and nothing started later would execute.
    Runtime() : guard_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}
    ~Runtime() {
        // Dropping the guard is not enough, because a pending accept or timer would keep run()
        // going; stop() makes it return regardless. The join must follow, since destroying a
        // joinable std::thread terminates the program.
        guard_.reset();
        ioc_.stop();
        thread_.join();
    }
    asio::any_io_executor executor() { return ioc_.get_executor(); }

    // The coroutine runs on the runtime thread and the caller collects its value with get().
    // Calling get() on the runtime thread itself would block the only thread able to finish the
    // work.
    std::future<Outcome> wait(LocalServer& server, std::uint64_t seconds) {
        return asio::co_spawn(ioc_, wait_outcome(server, seconds), asio::use_future);
    }

private:
    // Declared first so that it is built before, and destroyed after, the guard and the thread
    // that use it.
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

struct Reply {
    unsigned status = 0;
    std::string body;
    std::string frame_options;  // X-Frame-Options
    std::string csp;            // Content-Security-Policy
};

// Makes one blocking request on a fresh connection. It returns only when the reply has arrived, so
// a result that will be accepted must go through post_result instead. An empty host means the
// correct Host header for the port; another value plays a foreign site.
Reply send(std::uint16_t port, http::verb verb, const std::string& target, const std::string& body = "",
           const std::string& host = "") {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, host.empty() ? "localhost:" + std::to_string(port) : host);
    // Without this type the callback would be refused with 415 before its body mattered.
    if (verb == http::verb::post) req.set(http::field::content_type, "application/json");
    req.body() = body;
    // Derives Content-Length from the body, so it has to come after the body is set.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    // Looking up a header that is absent gives an empty string, so a missing policy shows up as a
    // failed comparison.
    return {res.result_int(), res.body(), std::string(res["X-Frame-Options"]),
            std::string(res["Content-Security-Policy"])};
}

// The payload is inserted as it is, without JSON escaping, so it must hold no quotes or
// backslashes. For "real" the result is {"payload":"real"}.
std::string callback_body(const std::string& payload) { return R"({"payload":")" + payload + R"("})"; }

// A result posted the way the page posts it; its answer, the verdict, comes
// once the server is finished (or stopped).
std::future<Reply> post_result(std::uint16_t port, const std::string& payload) {
    // The async policy forces a thread right away. A deferred call would run only at get(), and
    // the wait for the payload would time out first. The payload is captured by value because the
    // thread may outlive the caller's string.
    return std::async(std::launch::async,
                      [port, payload] { return send(port, http::verb::post, "/callback", callback_body(payload)); });
}

// Port 0 lets the system pick a free port, which port() then reports; a fixed port is passed only
// to test whether it can be bound again. Register mode goes with no credential identifier.
Result<LocalServer> start(Runtime& rt, std::uint16_t port = 0) {
    return start_local_server_on(rt.executor(), port, "register", kChallenge, kSalt, kKey, std::nullopt);
}

TEST(LocalServerRun, ServesPageAndRefusesForeignHosts) {
    Runtime rt;
    auto server = start(rt);
    ASSERT_TRUE(server) << server.error();
    const auto port = server->port();
    EXPECT_EQ(server->url(), "http://localhost:" + std::to_string(port));

    const Reply first = send(port, http::verb::get, "/");
    // A second load must give the identical page, nonce included: serving the page does not use up
    // the ceremony.
    const Reply second = send(port, http::verb::get, "/");
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body, second.body);
    EXPECT_NE(first.body.find(kKey), std::string::npos);

    // The port is right and only the name is foreign, so the name alone must cause the refusal.
    const Reply foreign = send(port, http::verb::get, "/", "", "rebound.example:" + std::to_string(port));
    EXPECT_EQ(foreign.status, 403u);
    EXPECT_EQ(foreign.body.find(kKey), std::string::npos);
    const Reply forged = send(port, http::verb::post, "/callback", callback_body("forged"), "rebound.example");
    EXPECT_EQ(forged.status, 403u);

    // The forged post was not handed over: the first real one is, and its
    // page hears the verdict.
    auto posted = post_result(port, "real");
    // Five seconds is only an upper limit; the wait ends as soon as the payload is handed over.
    auto got = rt.wait(*server, 5).get();
    ASSERT_TRUE(got) << got.text;
    EXPECT_EQ(got.text, "real");
    // Success goes out as {"ok":true} on the connection that post_result still holds open.
    server->finish({});
    const Reply verdict = posted.get();
    EXPECT_EQ(verdict.status, 200u);
    EXPECT_EQ(verdict.body, R"({"ok":true})");
}

// No other site may frame the page (and use up its ceremony in a frame):
// every answer says so twice, and the page's script and style run under the
// nonce its policy names, and nothing else does (default-src 'none').
TEST(LocalServerRun, NoAnswerMayBeFramed) {
    Runtime rt;
    auto server = start(rt);
    ASSERT_TRUE(server) << server.error();
    const auto port = server->port();
    const Reply page = send(port, http::verb::get, "/");
    const Reply missing = send(port, http::verb::get, "/nothing");
    // An empty payload is refused at once and not held for a verdict, so this post can run on the
    // test thread.
    const Reply refused = send(port, http::verb::post, "/callback", R"({"payload":""})");
    for (const Reply* r : {&page, &missing, &refused}) {
        EXPECT_EQ(r->frame_options, "DENY") << r->status;
        EXPECT_NE(r->csp.find("frame-ancestors 'none'"), std::string::npos) << r->csp;
    }
    // The nonce is read from the body and the policy rebuilt from it, so header and page must
    // agree on the same value.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page.body, m, std::regex("<script nonce=\"([0-9a-f]{32})\">"))) << page.body;
    EXPECT_EQ(page.csp, auth_page_csp(m[1].str()));
    // An answer without the page has no script or style to allow, so it carries only the framing
    // rule.
    EXPECT_EQ(missing.csp, "frame-ancestors 'none'");
    // Another server, another nonce.
    auto other = start(rt);
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(send(other->port(), http::verb::get, "/").csp, page.csp);
}

// The page shows what the daemon made of its result: a refusal with the
// daemon's reason, and a ceremony that ended without a verdict as such. A
// second result is turned away; it was never handed over.
TEST(LocalServerRun, ThePageHearsTheVerdict) {
    Runtime rt;
    // Each round needs a new server, because a server accepts just one result.
    for (const bool finished : {true, false}) {
        SCOPED_TRACE(finished ? "refused" : "stopped");
        auto server = start(rt);
        ASSERT_TRUE(server) << server.error();
        const auto port = server->port();
        auto first = post_result(port, "first");
        auto got = rt.wait(*server, 5).get();
        ASSERT_TRUE(got) << got.text;
        EXPECT_EQ(got.text, "first");
        // The first post is still waiting for its verdict at this point, but the second is
        // answered immediately, so a blocking send works here.
        const Reply second = send(port, http::verb::post, "/callback", callback_body("second"));
        EXPECT_EQ(second.status, 409u);
        EXPECT_EQ(second.body, R"({"ok":false,"error":"This ceremony has been answered already"})");
        if (finished) {
            server->finish(Err("WebAuthn auth failed: Client data comes from another origin"));
        } else {
            // Stopping without finish() must still release the held reply, with a fallback error
            // in place of a verdict.
            server->shutdown();
        }
        const Reply verdict = first.get();
        // The status is 200 even for a refusal: it says the post was received, and the ok field
        // carries the verdict.
        EXPECT_EQ(verdict.status, 200u);
        EXPECT_EQ(verdict.body, finished ? R"({"ok":false,"error":"WebAuthn auth failed: Client data comes from )"
                                           R"(another origin"})"
                                         : R"({"ok":false,"error":"The ceremony ended without a verdict; see the )"
                                           R"(terminal"})");
    }
}

TEST(LocalServerRun, OversizedBodyIsRefused) {
    Runtime rt;
    auto server = start(rt);
    ASSERT_TRUE(server) << server.error();
    const auto port = server->port();

    // Headers announcing a body over the bound: refused before it is read.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    const std::string head = "POST /callback HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n";
    // Only the header is sent and the body never follows. A server that waited for the body would
    // leave the read below blocked.
    asio::write(socket, asio::buffer(head));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 413u);

    // A body just within the bound is accepted.
    const std::string big(kMaxBodyBytes - 20, 'A');
    // The JSON around the payload adds 14 bytes, so the body is kMaxBodyBytes - 20 + 14, six bytes
    // under the bound.
    auto posted = post_result(port, big);
    auto got = rt.wait(*server, 5).get();
    ASSERT_TRUE(got) << got.text;
    EXPECT_EQ(got.text, big);
    server->finish({});
    EXPECT_EQ(posted.get().status, 200u);
}

TEST(LocalServerRun, OnlyTheFirstNonEmptyPayloadIsDelivered) {
    Runtime rt;
    auto server = start(rt);
    ASSERT_TRUE(server) << server.error();
    const auto port = server->port();

    // Neither refused body may use up the ceremony, so the wait below must still receive "first".
    for (const std::string& body : {std::string(R"({"payload":""})"), std::string("{}")}) {
        const Reply r = send(port, http::verb::post, "/callback", body);
        EXPECT_EQ(r.status, 400u) << body;
    }
    auto first = post_result(port, "first");
    auto got = rt.wait(*server, 5).get();
    ASSERT_TRUE(got) << got.text;
    EXPECT_EQ(got.text, "first");
    // Sent before finish(), while the server is still up and holding the first reply; afterwards
    // it would be stopping.
    EXPECT_EQ(send(port, http::verb::post, "/callback", callback_body("second")).status, 409u);
    server->finish({});
    EXPECT_EQ(first.get().body, R"({"ok":true})");
}

TEST(LocalServerRun, WaitEndsWithTimeOutOrClosedChannel) {
    Runtime rt;
    auto server = start(rt);
    ASSERT_TRUE(server) << server.error();
    // Nobody posts, so the one-second limit decides. The time-out leaves the server running, and
    // the same server is waited on again below.
    auto timed_out = rt.wait(*server, 1).get();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.text, "Timed out after 1s waiting for browser authentication");

    // A server that stops before any result closes the channel.
    auto waiting = rt.wait(*server, 30);
    // Nothing ensures that the wait has begun on the runtime thread by now, so closing before or
    // during it must give the same error.
    server->shutdown();
    auto closed = waiting.get();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.text, "Server channel closed unexpectedly");
}

TEST(LocalServerRun, SecondServerOnTheSamePortFailsUntilTheFirstStops) {
    Runtime rt;
    auto first = start(rt);
    ASSERT_TRUE(first) << first.error();
    const auto port = first->port();
    auto second = start(rt, port);
    ASSERT_FALSE(second);
    // Everything up to the bracket is fixed, and rfind from position 0 tests that the message
    // starts with it. The system's own wording follows and is checked only for its error number
    // marker.
    const std::string prefix = "Failed to bind 127.0.0.1:" + std::to_string(port) +
                               " \u2014 is another qavix unlock running? (";
    EXPECT_EQ(second.error().rfind(prefix, 0), 0u) << second.error();
    EXPECT_NE(second.error().find("(os error "), std::string::npos) << second.error();

    // The first ceremony still completes, and its port is free again after it.
    auto posted = post_result(port, "p");
    auto got = rt.wait(*first, 5).get();
    ASSERT_TRUE(got);
    first->finish({});
    EXPECT_EQ(posted.get().status, 200u);
    std::optional<LocalServer> third;
    // Retries for about two seconds (200 times 10 ms), because a bind made right after finish()
    // may still meet the old listener.
    for (int i = 0; i < 200 && !third; ++i) {  // the stop runs on the server's own task
        if (auto s = start(rt, port)) third.emplace(std::move(s).value());
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(third.has_value());
}

// A listener of another user on [::1]:port, in a forked child running as
// uid 65534, until destroyed. port() is 0 when this host has no IPv6 loopback.
class ForeignV6Listener {
public:
    // Two pipes link parent and child: ready carries the port up once, and hold_ keeps the child
    // alive until the parent closes its end. The runtime thread is already running at the fork and
    // does not exist in the child, so the child uses only plain system calls. If a pipe cannot be
    // made, pid_ stays -1 and port_ stays 0.
    ForeignV6Listener() {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(hold_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold_[1]);
            // Stays 0 unless every step below succeeds, and is written in either case, so the
            // parent always learns the outcome.
            std::uint16_t port = 0;
            // The group has to change first; once the user is no longer root, setgid would be
            // denied.
            if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
                const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
                const int one = 1;
                sockaddr_in6 a{};
                a.sin6_family = AF_INET6;
                a.sin6_addr = in6addr_loopback;
                socklen_t len = sizeof a;
                if (fd >= 0 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0 &&
                    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
                    port = ntohs(a.sin6_port);
            }
            (void)!::write(ready[1], &port, sizeof port);
            // The read ends when the last write end of hold_ is closed, which is why the child
            // closed its own copy above. _exit then skips the exit handlers and buffers inherited
            // from the test program.
            char c;
            (void)!::read(hold_[0], &c, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold_[0]);
        // The parent has closed its copy of the write end, so a child that died early gives end of
        // file here instead of a hang, and the port becomes 0.
        if (::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(ready[0]);
    }
    ~ForeignV6Listener() {
        ::close(hold_[1]);
        // The pipe must be closed before this, or the child would never leave its read and the
        // wait would not end. The check matters because waitpid(-1) would wait for any child.
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    std::uint16_t port() const { return port_; }

private:
    int hold_[2] = {-1, -1};
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// Tries to listen on [::1] with a system-chosen port and reports whether that worked. The probe
// closes on return, and any failure counts as having no IPv6 loopback.
bool host_has_v6_loopback() {
    asio::io_context io;
    tcp::acceptor probe(io);
    return !platform::listen_on(probe, tcp::endpoint(asio::ip::address_v6::loopback(), 0), true);
}

// The page is opened as http://localhost, which the browser tries on [::1]
// first: another user listening there would be handed the ceremony. The
// server refuses to start then, naming the address.
TEST(LocalServerRun, AnotherUserOnTheIpv6LoopbackKeepsItFromStarting) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: acting as a second user (uid 65534) needs root";
    if (!host_has_v6_loopback()) GTEST_SKIP() << "SKIPPED: this host has no IPv6 loopback";
    Runtime rt;
    // Kept outside the block so the same port can be tried again once the foreign listener is
    // gone.
    std::uint16_t port = 0;
    {
        // Its destructor at the end of the block ends the child and frees the IPv6 port.
        ForeignV6Listener foreign;
        port = foreign.port();
        ASSERT_NE(port, 0) << "the second user's listener did not start";
        auto refused = start(rt, port);
        ASSERT_FALSE(refused);
        // The message must name [::1], not 127.0.0.1. Error 98 is Linux's number for an address
        // already in use.
        EXPECT_EQ(refused.error(), "Failed to bind [::1]:" + std::to_string(port) +
                                       " \u2014 is another qavix unlock running? (Address already in use (os "
                                       "error 98))");
    }
    // Its IPv4 half was let go: with the other listener gone, the port serves.
    std::optional<LocalServer> server;
    for (int i = 0; i < 200 && !server; ++i) {
        if (auto s = start(rt, port)) server.emplace(std::move(s).value());
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(server.has_value());
}

// Both loopback addresses serve the page to the daemon's own user.
TEST(LocalServerRun, ServesOnBothLoopbackAddresses) {
    if (!host_has_v6_loopback()) GTEST_SKIP() << "SKIPPED: this host has no IPv6 loopback";
    Runtime rt;
    auto server = start(rt);
    ASSERT_TRUE(server) << server.error();
    const auto port = server->port();
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v6::loopback(), port));
    http::request<http::string_body> req(http::verb::get, "/", 11);
    // The connection goes to [::1], but the header must say localhost, since the Host check
    // refuses the literal [::1].
    req.set(http::field::host, "localhost:" + std::to_string(port));
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_NE(res.body().find(kKey), std::string::npos);
    EXPECT_EQ(send(port, http::verb::get, "/").status, 200u);
}

// Only a host without the address or the address family serves on IPv4
// alone; any other bind failure refuses.
TEST(LocalServerRun, OnlyAMissingIpv6LoopbackIsPassedOver) {
    namespace errc = boost::system::errc;
    // These two errors mean the host has no such address to listen on, so serving on IPv4 alone
    // gives nothing up.
    EXPECT_TRUE(platform::address_unavailable(errc::make_error_code(errc::address_family_not_supported)));
    EXPECT_TRUE(platform::address_unavailable(errc::make_error_code(errc::address_not_available)));
    // An address in use may belong to another user, and the browser would try it first, so this
    // must not be passed over.
    EXPECT_FALSE(platform::address_unavailable(errc::make_error_code(errc::address_in_use)));
    EXPECT_FALSE(platform::address_unavailable(errc::make_error_code(errc::permission_denied)));
}

// One peer holds at most 16 connections: the next is closed at once, and the
// page is served again once some are let go.
TEST(LocalServerRun, ConnectionsPerPeerAreCapped) {
    Runtime rt;
    auto server = start(rt);
    ASSERT_TRUE(server) << server.error();
    const auto port = server->port();
    asio::io_context io;
    std::vector<tcp::socket> held;
    // connect() returns once the kernel completes the handshake, which can be before the server
    // accepts the connection and counts it.
    for (int i = 0; i < 16; ++i) {
        held.emplace_back(io);
        held.back().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    }
    // The connections above are counted once accepted; give the server a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tcp::socket extra(io);
    extra.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    timeval limit{};
    limit.tv_sec = 5;  // a connection left open would block the read
    ::setsockopt(extra.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char c;
    boost::system::error_code ec;
    extra.read_some(asio::buffer(&c, 1), ec);
    // A close by the server can arrive as end of stream or as a reset; either shows that the
    // connection was let go.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

    // Clearing the vector closes all 16 sockets; the pause lets the server notice before a new
    // connection is counted against the limit.
    held.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(send(port, http::verb::get, "/").status, 200u);
}

// Another local user: neither the page (it holds the wrapping key) nor the
// callback (it decides which passkey wraps the master key) is served.
TEST(LocalServerRun, AnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: acting as a second user (setpriv to uid 65534) needs root";
    for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/curl"})
        if (!std::filesystem::exists(tool)) GTEST_SKIP() << "SKIPPED: " << tool << " is not installed";
    Runtime rt;
    auto server = start(rt);
    ASSERT_TRUE(server) << server.error();
    const std::string url = server->url();

    // Runs curl as uid 65534 and returns its output. The -w option adds a newline and the HTTP
    // status, so the last line is the status code. A failed run returns its error text, which then
    // fails the comparison with 403 and is printed.
    const auto as_nobody = [](std::vector<std::string> curl_args) {
        std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         "curl", "-s", "-m", "5", "-w", "\n%{http_code}"};
        argv.insert(argv.end(), curl_args.begin(), curl_args.end());
        int status = -1;
        auto out = platform::run_capture(argv, &status);
        return out ? *out : std::string("run failed: ") + out.error();
    };
    const std::string page = as_nobody({url + "/"});
    // Takes the text after the last newline. If there is none, npos + 1 wraps to 0 and the whole
    // output is compared.
    EXPECT_EQ(page.substr(page.rfind('\n') + 1), "403") << page;
    EXPECT_EQ(page.find(kKey), std::string::npos);
    const std::string post = as_nobody({"-H", "Content-Type: application/json", "--data",
                                        callback_body("forged"), url + "/callback"});
    EXPECT_EQ(post.substr(post.rfind('\n') + 1), "403") << post;

    // The user's own browser still completes the ceremony with its result.
    auto posted = post_result(server->port(), "real");
    auto got = rt.wait(*server, 5).get();
    ASSERT_TRUE(got) << got.text;
    EXPECT_EQ(got.text, "real");
    server->finish({});
    EXPECT_EQ(posted.get().status, 200u);
}

// A browser keeps its connection open between ceremonies; once a server
// stops, a request on that connection must not reach it (it would get the
// old page and the old wrapping key).
TEST(LocalServerRun, StoppedServerAnswersNothingOnKeptAliveConnections) {
    Runtime rt;
    auto server = start(rt);
    ASSERT_TRUE(server) << server.error();
    const auto port = server->port();

    asio::io_context io;
    tcp::socket kept(io);
    kept.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    // Sends a GET on an existing socket and reports errors as a value instead of throwing, because
    // the second use expects the exchange to fail.
    const auto get_on = [&](tcp::socket& socket) {
        http::request<http::string_body> req(http::verb::get, "/", 11);
        req.set(http::field::host, "localhost:" + std::to_string(port));
        req.keep_alive(true);
        boost::system::error_code ec;
        http::write(socket, req, ec);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        // Writing to a connection the peer has closed can still succeed, so the failure may show
        // only in the read; both steps share ec.
        if (!ec) http::read(socket, buffer, res, ec);
        return std::make_pair(ec, res);
    };
    auto [first_ec, first] = get_on(kept);
    ASSERT_FALSE(first_ec) << first_ec.message();
    EXPECT_EQ(first.result_int(), 200u);
    // The connection must really have been kept open, or the final check would pass merely because
    // it had ended earlier.
    EXPECT_TRUE(first.keep_alive());

    // The result's answer ends its own connection.
    asio::io_context io2;
    tcp::socket poster(io2);
    poster.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    http::request<http::string_body> post(http::verb::post, "/callback", 11);
    post.set(http::field::host, "localhost:" + std::to_string(port));
    post.set(http::field::content_type, "application/json");
    post.keep_alive(true);
    post.body() = callback_body("result");
    post.prepare_payload();
    // Writing and reading are separate steps here, so no second thread is needed: the answer is
    // read only after finish().
    http::write(poster, post);
    auto got = rt.wait(*server, 5).get();
    ASSERT_TRUE(got) << got.text;
    server->finish({});
    beast::flat_buffer buffer;
    http::response<http::string_body> answered;
    http::read(poster, buffer, answered);
    EXPECT_EQ(answered.result_int(), 200u);
    // The request asked for keep-alive, yet the answer carrying the verdict must close its
    // connection.
    EXPECT_FALSE(answered.keep_alive());

    // The stop runs on the server's own task, so it gets a moment before the old connection is
    // tried.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto [late_ec, late] = get_on(kept);
    EXPECT_TRUE(late_ec) << "a stopped server answered " << late.result_int();
}

// A ceremony whose client never asks for its result gives the port back
// after the wait's time limit.
TEST(PendingSlot, AnUntakenCeremonyExpiresAndFreesThePort) {
    ::setenv("QAVIX_LOCAL_TIMEOUT_SECS", "1", 1);
    Runtime rt;
    auto server = start(rt);
    ASSERT_TRUE(server) << server.error();
    const auto port = server->port();
    // The server moves into the slot, so its port was read beforehand. Nobody takes the ceremony,
    // so only its expiry can free the port.
    store_pending_local(PendingLocal{std::move(server).value(), "key", "salt", "register", kChallenge, {}});

    std::optional<LocalServer> next;
    // Allows about three seconds for a one-second limit. Binding the port again is the evidence
    // that the expired server has stopped.
    for (int i = 0; i < 300 && !next; ++i) {
        if (auto s = start(rt, port)) next.emplace(std::move(s).value());
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::unsetenv("QAVIX_LOCAL_TIMEOUT_SECS");
    EXPECT_TRUE(next.has_value()) << "the port is still held";
    // Expiry must empty the slot as well as stop the server.
    EXPECT_FALSE(take_pending_local().has_value());

    // A ceremony taken in time is not touched by its (cancelled) expiry.
    ::setenv("QAVIX_LOCAL_TIMEOUT_SECS", "1", 1);
    // Reuses the server that has just taken over the freed port, again with a one-second limit.
    store_pending_local(PendingLocal{std::move(*next), "key2", "salt2", "register", kChallenge, {}});
    ::unsetenv("QAVIX_LOCAL_TIMEOUT_SECS");
    auto taken = take_pending_local();
    ASSERT_TRUE(taken.has_value());
    // Waits past the one-second limit, so an expiry that was still active would have stopped the
    // server before the post below.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    auto posted = post_result(taken->server.port(), "late");
    auto got = rt.wait(taken->server, 5).get();
    ASSERT_TRUE(got) << got.text;
    EXPECT_EQ(got.text, "late");
    taken->server.finish({});
    EXPECT_EQ(posted.get().status, 200u);
}

TEST(PendingSlot, StoreReplacesAndStopsTheOldCeremonyTakeEmpties) {
    Runtime rt;
    // The slot outlives a single test, so this confirms that nothing is left over from an earlier
    // one.
    EXPECT_FALSE(take_pending_local().has_value());

    auto a = start(rt);
    auto b = start(rt);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    // Read now, because the server is moved into the slot next and the port is needed to check
    // that it stopped.
    const auto port_a = a->port();
    store_pending_local(PendingLocal{std::move(a).value(), "key-a", "salt-a", "register", kChallenge, {}});
    store_pending_local(PendingLocal{std::move(b).value(), "key-b", "salt-b", "register", kChallenge, {}});

    auto taken = take_pending_local();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->wrapping_key, "key-b");
    EXPECT_EQ(taken->prf_salt_b64, "salt-b");
    // Taking empties the slot, and the replaced ceremony must not reappear in it.
    EXPECT_FALSE(take_pending_local().has_value());

    // The replaced ceremony's server has stopped listening.
    bool refused = false;
    // The old server stops on its own task, so connecting may still succeed for a while. Each try
    // uses a fresh socket, for up to about two seconds.
    for (int i = 0; i < 200 && !refused; ++i) {
        asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_a), ec);
        // Any connect error counts as stopped. The cast is needed because error_code converts to
        // bool only explicitly.
        refused = static_cast<bool>(ec);
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);

    // The one taken out still works.
    auto posted = post_result(taken->server.port(), "b");
    auto got = rt.wait(taken->server, 5).get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got.text, "b");
    taken->server.finish({});
    EXPECT_EQ(posted.get().status, 200u);
}

}  // namespace
