// `qavix setup` through the phone starts a new vault: when a passkey is
// already configured it goes ahead only with --force, or with a yes on a
// terminal. Against a stand-in daemon that records what reaches it.
#include <gtest/gtest.h>

#include "support/daemon_fixture.hpp"

namespace qavix::testing {
namespace {

const std::string kCheck = R"({"method":"check_wa_state"})";
const std::string kConfigured =
    R"({"success":true,"data":{"configured":true,"enabled":true,"unlock_enabled":true}})";
const std::string kFresh = R"({"success":true,"data":{"configured":false,"enabled":false,"unlock_enabled":false}})";
// Ends the client right after its first ceremony request.
const std::string kStop = R"({"success":false,"error":"stop here"})";

TEST(SetupConfirmation, ConfiguredPasskeyNeedsForceWithoutATerminal) {
    struct Case {
        std::vector<std::string> args;
        std::string state;  // the answer to check_wa_state
        std::string err_prefix;
        std::vector<std::string> requests;
    };
    const std::vector<Case> cases = {
        {{"setup"}, kConfigured, "Error: a passkey is already configured.", {kCheck}},
        {{"setup", "--force"}, kConfigured, "Error: stop here", {kCheck, R"({"method":"setup_webauthn"})"}},
        {{"setup"}, kFresh, "Error: stop here", {kCheck, R"({"method":"setup_webauthn"})"}},
        {{"setup", "--remote"}, R"({"success":false,"error":"no daemon state"})", "Error: no daemon state", {kCheck}},
        // The local passkey wraps the same vault: nothing is replaced, nothing asked.
        {{"setup", "--local"}, kStop, "Error: stop here", {R"({"method":"setup_local"})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        TestDaemon d;
        FakeDaemon fake(d.socket_path());
        fake.respond(c.state);
        fake.respond(kStop);
        auto r = d.cli(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << r.err;
        EXPECT_EQ(fake.requests(), c.requests);
    }
}

TEST(SetupConfirmation, OnATerminalTheUserIsAsked) {
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "SKIPPED: script (util-linux) provides the terminal";
    struct Case {
        std::string typed;
        std::vector<std::string> requests;
    };
    const std::vector<Case> cases = {
        {"y", {kCheck, R"({"method":"setup_webauthn"})"}},
        {"n", {kCheck}},
        {"", {kCheck}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("typed '" + c.typed + "'");
        TestDaemon d;
        FakeDaemon fake(d.socket_path());
        fake.respond(kConfigured);
        fake.respond(kStop);
        const std::string line = "printf '" + c.typed + "\\n' | /usr/bin/script -qec '" + QAVIX_CLI_BIN +
                                 " setup' /dev/null";
        auto r = d.run("/bin/sh", {"-c", line});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "A passkey is already configured.")) << r.out;
        EXPECT_TRUE(contains(r.out, "Continue? [y/N]")) << r.out;
        if (c.requests.size() == 1) { EXPECT_TRUE(contains(r.out, "Setup cancelled; nothing changed.")) << r.out; }
        EXPECT_EQ(fake.requests(), c.requests);
    }
}

}  // namespace
}  // namespace qavix::testing
