// What reaches the user's terminal and the audit log when input is odd: a
// value typed where a name goes, a name holding escape sequences, a request
// too large for the daemon, an unlock that development mode cannot give, and
// a daemon out of descriptors.
#include <gtest/gtest.h>

#include <thread>

#include "support/daemon_fixture.hpp"

// A sanitizer's own checks need a free descriptor (its vptr check opens a
// pipe), so a daemon out of them fails there, not in its own code.
#if defined(__SANITIZE_ADDRESS__)
#define QAVIX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QAVIX_TEST_SANITIZED 1
#endif
#endif

namespace qavix::testing {
namespace {

constexpr const char* kValue = "s3cr3t-value";

// Every audit record is masked as a command's text is, in each of its texts:
// the value appears nowhere, its marker does.
TEST(ClientMessages, AValueTypedWhereANameGoesIsMaskedInEveryAuditText) {
    TestDaemon d;
    ASSERT_TRUE(d.start());
    ASSERT_EQ(d.cli({"add", std::string("API_KEY=") + kValue}).exit_code, 0);
    const std::vector<std::vector<std::string>> commands{
        {"run", "echo $env[s3cr3t-value]"},
        {"run", "--live", "echo $env[s3cr3t-value]"},
        {"exec", "--env", "s3cr3t-value=API_KEY", "--", "true"},
        {"rm", kValue},
        {"reveal", "--yes", kValue},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const std::size_t before = d.audit_lines().size();
        auto r = d.cli(args);
        EXPECT_NE(r.exit_code, 0);
        const auto lines = d.audit_lines();
        ASSERT_GT(lines.size(), before);
        bool marked = false;
        for (std::size_t i = before; i < lines.size(); ++i) {
            EXPECT_FALSE(contains(lines[i], kValue)) << lines[i];
            marked |= contains(lines[i], "[REDACTED:API_KEY]");
        }
        EXPECT_TRUE(marked);
    }
}

// Names are shown with their control characters escaped, in lists and in
// error texts; --json gives them as they are.
TEST(ClientMessages, NamesWithControlCharactersAreShownEscaped) {
    TestDaemon d;
    ASSERT_TRUE(d.start());
    const std::string name = "X\x1b[31mRED\x1b[0mY\xc2\x9b" "2J";
    const fs::path file = d.root() / "odd.env";
    write_file(file, name + "=some-value\n");
    ASSERT_EQ(d.cli({"import", file.string()}).exit_code, 0);

    const std::string escaped = "X\\x1b[31mRED\\x1b[0mY\\u009b2J";
    EXPECT_EQ(d.cli({"list"}).out, "1 secret(s):\n  " + escaped + "\n");
    EXPECT_EQ(d.cli({"list", "--json"}).out,
              "{\"success\":true,\"data\":{\"names\":[\"X\\u001b[31mRED\\u001b[0mY\xc2\x9b" "2J\"]}}\n");
    for (const auto& args : std::vector<std::vector<std::string>>{{"rm", name + "Z"}, {"reveal", "--yes", name + "Z"}}) {
        auto r = d.cli(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.err, escaped + "Z")) << r.err;
        EXPECT_FALSE(contains(r.err, "\x1b")) << r.err;
    }
}

// A request larger than the daemon takes is refused by the client, which
// says the limit, instead of a broken pipe halfway through.
TEST(ClientMessages, ARequestOverTheLineLimitIsRefusedWithTheLimit) {
    TestDaemon d;
    ASSERT_TRUE(d.start());
    std::vector<std::string> args{"run", "echo"};
    for (int i = 0; i < 10; ++i) args.push_back(std::string(110000, 'a'));
    const std::size_t before = d.audit_lines().size();
    auto r = d.cli(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "Request line too long (limit 1048576 bytes)")) << r.err.substr(0, 300);
    EXPECT_FALSE(contains(r.err, "Broken pipe"));
    const auto lines = d.audit_lines();
    for (std::size_t i = before; i < lines.size(); ++i) EXPECT_FALSE(contains(lines[i], "\"command_")) << lines[i];
    EXPECT_EQ(d.cli({"status"}).exit_code, 0);
}

TEST(ClientMessages, UnlockAfterClearInDevelopmentModeSaysARestartBringsTheSessionBack) {
    TestDaemon d;
    ASSERT_TRUE(d.start());
    ASSERT_EQ(d.cli({"clear"}).exit_code, 0);
    for (const auto& args : std::vector<std::vector<std::string>>{{"unlock"}, {"unlock", "--local"}}) {
        auto r = d.cli(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.err, "restart the daemon")) << r.err;
        EXPECT_FALSE(contains(r.out + r.err, "qavix setup")) << r.out << r.err;
    }
    EXPECT_EQ(d.stop(), 0);
    ASSERT_TRUE(d.start());
    EXPECT_EQ(d.cli({"status"}).out, "Session active (no expiry)\n");
}

// Out of descriptors with clients waiting: the accept failures make a line,
// not one per attempt, and the daemon serves again once they leave.
TEST(ClientMessages, AcceptFailuresOutOfDescriptorsAreLoggedNowAndThen) {
#ifdef QAVIX_TEST_SANITIZED
    GTEST_SKIP() << "under the sanitizers, their own checks fail first once the descriptors run out";
#endif
    DaemonOptions o;
    o.launch = "ulimit -n 64 && exec \"$0\"";
    TestDaemon d(o);
    ASSERT_TRUE(d.start());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 200; ++i) clients.push_back(d.connect());
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(d.running());
    std::size_t lines = 0;
    const std::string log = d.log();
    for (std::size_t at = log.find("Connect error"); at != std::string::npos; at = log.find("Connect error", at + 1))
        ++lines;
    EXPECT_GE(lines, 1u) << "the descriptors never ran out";
    EXPECT_LE(lines, 1u) << log.substr(0, 2000);
    clients.clear();
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        served = d.cli({"status"}).exit_code == 0;
        if (!served) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(served);
}

}  // namespace
}  // namespace qavix::testing
