/*
 * Tests the pieces of a remote-access front end without opening a socket: its configuration file,
 * client naming, rate limiting, the guard against repeated wrong tokens, and the handling of one
 * request line. The line tests call answer_line with a fake dispatch function that records what it
 * receives and returns a prepared reply, so they show both what the client reads and what gets
 * through to the daemon. Time-based classes are given explicit time points and need no waiting.
 * The configuration and limits tests change process-wide environment variables, which later tests
 * in the same process would see.
 */
#include "remote/remote.hpp"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/crypto.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace qavix;
using namespace qavix::remote;

namespace {

// ---- configuration ----

class RemoteConfigTest : public ::testing::Test {
protected:
    // Points HOME at a fresh directory with a random name, so the user's real configuration is
    // neither read nor overwritten and parallel runs stay apart.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qavix-rcfg-" + crypto::random_hex(6));
        fs::create_directories(root_);
        setenv("HOME", root_.c_str(), 1);
        setenv("QAVIX_DEV_MODE", "1", 1);                         // does not move the file
        setenv("QAVIX_CONFIG_DIR", (root_ / "data").c_str(), 1);  // nor does this
    }
    void TearDown() override {
        unsetenv("QAVIX_DEV_MODE");
        unsetenv("QAVIX_CONFIG_DIR");
        fs::remove_all(root_);
    }
    // The directory is made here and not in SetUp, so a test that has not called this sees no file
    // at all. The temporary stream closes at the end of its statement, which puts the text on disk
    // before the next load.
    void write_config(const std::string& text) {
        fs::create_directories(root_ / ".qavix");
        std::ofstream(root_ / ".qavix" / "remote-config.json") << text;
    }
    // The fallback values leave remote access disabled, bound to loopback and without a token, so
    // a damaged file cannot open anything.
    static void expect_defaults(const RemoteConfig& c) {
        EXPECT_FALSE(c.enabled);
        EXPECT_EQ(c.bind_addr, "127.0.0.1:9473");
        EXPECT_FALSE(c.token.has_value());
        EXPECT_EQ(c.max_connections_per_minute, 10u);
        EXPECT_EQ(c.allowed_methods, (std::vector<std::string>{"status", "list", "run"}));
    }
    fs::path root_;
};

TEST_F(RemoteConfigTest, PathIgnoresDevelopmentModeAndConfigDir) {
    EXPECT_EQ(remote_config_path(), root_ / ".qavix" / "remote-config.json");
}

TEST_F(RemoteConfigTest, MissingOrInvalidFileGivesDefaults) {
    expect_defaults(load_remote_config());
    // A file is taken whole or not at all. The third text has valid values for enabled and token
    // but lacks one field, and still none of its values survive; the fourth has a string where a
    // boolean belongs.
    const char* invalid[] = {
        "",
        "{",
        // without max_connections_per_minute
        R"({"enabled":true,"bind_addr":"127.0.0.1:1","token":"t","allowed_methods":["status"]})",
        R"({"enabled":"yes","bind_addr":"x","max_connections_per_minute":1,"allowed_methods":[]})",
    };
    for (const char* text : invalid) {
        write_config(text);
        // Adds the file text to any failure reported inside the shared helper, which could not
        // otherwise tell the cases apart.
        SCOPED_TRACE(text);
        expect_defaults(load_remote_config());
    }
}

TEST_F(RemoteConfigTest, ValidFileIsUsed) {
    // Two adjacent raw strings form one JSON text. The extra "comment" key must be ignored and not
    // make the file invalid.
    write_config(R"({"enabled":true,"bind_addr":"127.0.0.1:0","token":"s3cret","max_connections_per_minute":2,)"
                 R"("allowed_methods":["status","list_encrypted"],"comment":"ignored"})");
    const RemoteConfig c = load_remote_config();
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.bind_addr, "127.0.0.1:0");
    ASSERT_TRUE(c.token.has_value());
    EXPECT_EQ(*c.token, "s3cret");
    EXPECT_EQ(c.max_connections_per_minute, 2u);
    EXPECT_EQ(c.allowed_methods, (std::vector<std::string>{"status", "list_encrypted"}));
}

// ---- identity and rate limit ----

TEST(RemoteIdentity, AddressAndPortAsText) {
    EXPECT_EQ(client_identity("192.168.1.20", 53114), "192.168.1.20:53114");
    // IPv6 is bracketed to keep the port apart from the address. A scope of 0 is left out, and any
    // other, such as 3, is written after a percent sign.
    EXPECT_EQ(client_identity("::1", 8), "[::1]:8");
    EXPECT_EQ(client_identity("fe80::1", 8, 0), "[fe80::1]:8");
    EXPECT_EQ(client_identity("fe80::1", 8, 3), "[fe80::1%3]:8");
}

TEST(RemoteRateLimit, CountsPerAddressInSixtySecondWindow) {
    using namespace std::chrono_literals;
    const auto t0 = RateLimiter::Clock::now();
    // Two admissions per address in any 60 seconds. Those at 0 s and 1 s fill the window, and at
    // exactly 60 s the first no longer counts.
    RateLimiter limit(2);
    EXPECT_TRUE(limit.admit("127.0.0.1", t0));
    EXPECT_TRUE(limit.admit("127.0.0.1", t0 + 1s));
    EXPECT_FALSE(limit.admit("127.0.0.1", t0 + 2s));
    EXPECT_FALSE(limit.admit("127.0.0.1", t0 + 59s));  // refusals are not counted...
    EXPECT_TRUE(limit.admit("10.0.0.9", t0 + 2s));     // ...and other addresses have their own count
    EXPECT_TRUE(limit.admit("127.0.0.1", t0 + 60s));   // the first one has left the window
    // The window now holds the admissions at 1 s and 60 s. At 61 s the older one drops out and
    // there is room again.
    EXPECT_FALSE(limit.admit("127.0.0.1", t0 + 60s + 500ms));
    EXPECT_TRUE(limit.admit("127.0.0.1", t0 + 61s));

    // A limit of 0 admits nobody, however much time passes; it does not mean unlimited.
    RateLimiter none(0);
    EXPECT_FALSE(none.admit("127.0.0.1", t0));
    EXPECT_FALSE(none.admit("127.0.0.1", t0 + 120s));
}

TEST(RemoteRateLimit, ForgetsIdleAddressesWithoutLosingCounts) {
    using namespace std::chrono_literals;
    const auto t0 = RateLimiter::Clock::now();
    RateLimiter limit(1);
    // Admitted at 100 s, so at 121 s this address is only 21 s into its window. Dropping idle
    // addresses in between must not forget it, or the later attempt would get through.
    ASSERT_TRUE(limit.admit("busy", t0 + 100s));
    // These 1100 addresses were last seen at t0 and are out of their window by the time the new
    // ones arrive at 120 s.
    for (int i = 0; i < 1100; ++i) ASSERT_TRUE(limit.admit("old" + std::to_string(i), t0));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(limit.admit("new" + std::to_string(i), t0 + 120s));
    EXPECT_FALSE(limit.admit("busy", t0 + 121s));
    EXPECT_TRUE(limit.admit("old5", t0 + 121s));
}

// Wrong tokens: more than ten from one address within a minute refuse it
// for the next minute; other addresses are not affected; old failures age out.
TEST(RemoteTokenGuard, AnAddressThatKeepsGuessingIsRefusedForAMinute) {
    using namespace std::chrono_literals;
    const auto t0 = TokenGuard::Clock::now();
    TokenGuard guard;
    // Failures at 0 to 9 s are tolerated: the return value turns true just for the one that starts
    // a refusal.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(guard.note_failure("a", t0 + std::chrono::seconds(i))) << i;
    EXPECT_FALSE(guard.refused("a", t0 + 10s));
    EXPECT_TRUE(guard.note_failure("a", t0 + 10s));  // the eleventh
    EXPECT_TRUE(guard.refused("a", t0 + 10s));
    // The refusal runs for 60 s from the eleventh failure at 10 s, so it holds at 69 s and is over
    // at 71 s.
    EXPECT_TRUE(guard.refused("a", t0 + 69s));
    EXPECT_FALSE(guard.refused("a", t0 + 71s));
    EXPECT_FALSE(guard.refused("b", t0 + 10s));

    // Ten failures spread over more than a minute never add up to a refusal.
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(guard.note_failure("slow", t0 + std::chrono::seconds(7 * i))) << i;
    // At 7 s apart, a 60-second window holds at most nine failures (0, 7, and so on up to 56 s),
    // below the limit although thirty were noted in total.
    EXPECT_FALSE(guard.refused("slow", t0 + 210s));
}

// A missing, empty or whitespace-only token counts as none at all, so a blank entry in the
// configuration cannot be matched by a blank one from a client.
TEST(RemoteTokenGuard, BlankTokensOpenNothing) {
    EXPECT_FALSE(usable_token(std::nullopt));
    EXPECT_FALSE(usable_token(std::string()));
    EXPECT_FALSE(usable_token(std::string(" \t ")));
    EXPECT_TRUE(usable_token(std::string(" x ")));
}

// ---- one request line ----

template <class T>
T run(asio::awaitable<T> a) {
    // Runs one coroutine to its end on a private context and returns its result as an ordinary
    // call would.
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    // When the coroutine throws, v is just a default value, so it is kept only when there is no
    // exception.
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
        failure = e;
        if (!e) out = std::move(v);
    });
    // Returns when the context has no work left, by which time the handler has run on this thread
    // and set either out or failure.
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

struct FakeDaemon {
    std::vector<std::string> seen;
    protocol::Response reply = protocol::Response::ok(protocol::data::status(true, 42));
};

// fake_dispatch is a plain function with nowhere to keep state, so it finds the current fixture's
// fake through this pointer. SetUp must set it before any line is answered.
FakeDaemon* g_fake = nullptr;
asio::awaitable<protocol::Response> fake_dispatch(std::string text) {
    g_fake->seen.push_back(text);
    co_return g_fake->reply;
}

class RemoteLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = &fake_;
        // The allowed methods are left at their defaults, status, list and run, which the expected
        // error texts spell out.
        config_.enabled = true;
        config_.token = "tok-123";
    }
    // Gives back the reply text alone, including its closing newline. The token is read from
    // config_ at the time of the call, so a test can change it first.
    std::string answer(const std::string& line) {
        return run(answer_line(line, config_, "127.0.0.1:5000", Dispatch(&fake_dispatch))).line;
    }
    FakeDaemon fake_;
    RemoteConfig config_;
};

TEST_F(RemoteLineTest, RefusedLinesNeverReachTheDaemon) {
    // The checks go in order: JSON form, then token, then method. Tokens one character too short
    // or too long both fail, and a method that is missing, not a string, or inside a request that
    // is not an object is reported as 'unknown'.
    struct Case {
        std::string line;
        std::string response;
    } cases[] = {
        {"\n", R"({"success":false,"error":"Invalid request format: EOF while parsing a value at line 1 column 0"})"},
        {R"({"token":"tok-123"})" "\n",
         R"({"success":false,"error":"Invalid request format: missing field `request` at line 1 column 19"})"},
        {R"({"token":"tok-12","request":{"method":"status"}})" "\n",
         R"({"success":false,"error":"Authentication failed"})"},
        {R"({"token":"tok-1234","request":{"method":"status"}})" "\n",
         R"({"success":false,"error":"Authentication failed"})"},
        {R"({"token":"tok-123","request":{"method":"clear"}})" "\n",
         R"({"success":false,"error":"Method 'clear' not allowed over remote connections. Allowed: [\"status\", \"list\", \"run\"]"})"},
        {R"({"token":"tok-123","request":{"params":{}}})" "\n",
         R"({"success":false,"error":"Method 'unknown' not allowed over remote connections. Allowed: [\"status\", \"list\", \"run\"]"})"},
        {R"({"token":"tok-123","request":{"method":7}})" "\n",
         R"({"success":false,"error":"Method 'unknown' not allowed over remote connections. Allowed: [\"status\", \"list\", \"run\"]"})"},
        {R"({"token":"tok-123","request":"status"})" "\n",
         R"({"success":false,"error":"Method 'unknown' not allowed over remote connections. Allowed: [\"status\", \"list\", \"run\"]"})"},
        // The method the daemon would run is the last one given.
        {R"({"token":"tok-123","request":{"method":"status","method":"clear"}})" "\n",
         R"({"success":false,"error":"Method 'clear' not allowed over remote connections. Allowed: [\"status\", \"list\", \"run\"]"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.line), c.response + "\n") << c.line;
    // The wording alone would not prove it: a refused request must also never have been
    // dispatched.
    EXPECT_TRUE(fake_.seen.empty());
}

TEST_F(RemoteLineTest, NoConfiguredTokenRefusesEveryToken) {
    // With no token configured, an empty token from the client must not be taken as equal to the
    // missing one.
    config_.token.reset();
    EXPECT_EQ(answer(R"({"token":"","request":{"method":"status"}})"),
              R"({"success":false,"error":"Authentication failed"})" "\n");
    EXPECT_TRUE(fake_.seen.empty());
}

TEST_F(RemoteLineTest, PermittedRequestIsWrappedOneLevelDown) {
    // Spaces around the line and a CRLF ending are accepted. The daemon's whole response, with its
    // own success flag, becomes the data of the outer one.
    EXPECT_EQ(answer("  " R"({"token":"tok-123","request":{"method":"status"}})" " \r\n"),
              R"({"success":true,"data":{"success":true,"data":{"active":true,"remaining":42}}})" "\n");
    fake_.reply = protocol::Response::ok();
    EXPECT_EQ(answer(R"({"token":"tok-123","request":{"params":{"ttl":5},"method":"list"}})"),
              R"({"success":true,"data":{"success":true}})" "\n");
    // ASSERT because the next two lines index the vector.
    ASSERT_EQ(fake_.seen.size(), 2u);
    EXPECT_EQ(fake_.seen[0], R"({"method":"status"})");
    // The request reaches the daemon with its keys in the order the client wrote them, and the
    // token is not part of it.
    EXPECT_EQ(fake_.seen[1], R"({"params":{"ttl":5},"method":"list"})");
}

TEST_F(RemoteLineTest, DaemonErrorIsPassedOnFlat) {
    // A failure is not nested as a success is: the client sees one level, with the daemon's error
    // text unchanged.
    fake_.reply = protocol::Response::fail("No active session");
    EXPECT_EQ(answer(R"({"token":"tok-123","request":{"method":"list"}})"),
              R"({"success":false,"error":"No active session"})" "\n");
    // Allowing 'unknown' lets a request without a method past the filter, so it is the daemon that
    // rejects it and its message that comes back.
    config_.allowed_methods.push_back("unknown");
    fake_.reply = protocol::Response::fail("Invalid request: missing field `method`");
    EXPECT_EQ(answer(R"({"token":"tok-123","request":{}})"),
              R"({"success":false,"error":"Invalid request: missing field `method`"})" "\n");
    EXPECT_EQ(fake_.seen.back(), "{}");
}

TEST(RemoteLimits, EnvironmentOverridesOnlyValidNumbers) {
    setenv("QAVIX_REMOTE_IDLE_TIMEOUT_SECS", "2", 1);
    setenv("QAVIX_REMOTE_MAX_CONNECTIONS", "0", 1);
    Limits l = limits_from_env();
    EXPECT_EQ(l.idle_timeout, std::chrono::seconds(2));
    // Zero is not accepted as a connection limit, and the built-in value stays.
    EXPECT_EQ(l.max_connections, Limits{}.max_connections);
    // The entire value must be a number; "2s" is not read as 2.
    setenv("QAVIX_REMOTE_IDLE_TIMEOUT_SECS", "2s", 1);
    EXPECT_EQ(limits_from_env().idle_timeout, Limits{}.idle_timeout);
    // Clears both variables so that later tests in this process start from the built-in limits.
    unsetenv("QAVIX_REMOTE_IDLE_TIMEOUT_SECS");
    unsetenv("QAVIX_REMOTE_MAX_CONNECTIONS");
}

}  // namespace
