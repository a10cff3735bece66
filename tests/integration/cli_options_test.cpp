// The client's option and help rules through the real qavix program, against
// a stand-in daemon that records what reaches it: a refused command line must
// send nothing, and options must never be read out of a command's operands.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/daemon_fixture.hpp"

namespace qavix::testing {
namespace {

TEST(CliOptions, OptionsHelpAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out_prefix;  // standard output starts with this
        std::string err_prefix;  // standard error starts with this
        std::optional<std::string> request;  // the one request sent, or none at all
    };
    const std::string ok = R"({"success":true})";
    const std::vector<Case> cases = {
        // help after a command: that command's help, exit 0, nothing sent
        {{"clear", "--help"}, 0, "Usage: qavix clear\n", "", {}},
        {{"clear", "-h"}, 0, "Usage: qavix clear\n", "", {}},
        {{"clear", "now", "--help"}, 0, "Usage: qavix clear\n", "", {}},
        {{"run", "--help"}, 0, "Usage: qavix run ", "", {}},
        {{"extend", "--ttl", "60", "--help"}, 0, "Usage: qavix extend ", "", {}},
        {{"help", "unlock"}, 0, "Usage: qavix unlock ", "", {}},
        {{"--version"}, 0, "qavix ", "", {}},
        // unknown options and malformed values: one line, exit 2, nothing sent
        {{"setup", "--locl"}, 2, "", "qavix setup: unknown option '--locl' (see 'qavix setup --help')\n", {}},
        {{"clear", "--force"}, 2, "", "qavix clear: unknown option '--force'", {}},
        {{"status", "extra", "--bogus"}, 2, "", "qavix status: unknown option '--bogus'", {}},
        {{"extend", "--ttl", "10m"}, 2, "", "qavix extend: invalid value '10m' for --ttl", {}},
        {{"extend", "--ttl", "-5"}, 2, "", "qavix extend: invalid value '-5' for --ttl", {}},
        {{"unlock", "--ttl", "-5"}, 2, "", "qavix unlock: invalid value '-5' for --ttl", {}},
        {{"unlock", "--local", "--ttl", "soon"}, 2, "", "qavix unlock: invalid value 'soon' for --ttl", {}},
        {{"extend", "--ttl", "x", "--ttl", "90"}, 2, "", "qavix extend: invalid value 'x' for --ttl", {}},
        {{"extend", "--ttl", "18446744073709551616"}, 2, "", "qavix extend: invalid value", {}},
        {{"extend", "--ttl"}, 2, "", "qavix extend: option '--ttl' needs a value", {}},
        {{"status", "--json=yes"}, 2, "", "qavix status: option '--json' takes no value", {}},
        {{"run", "--bogus", "ls"}, 2, "", "qavix run: unknown option '--bogus'", {}},
        // accepted forms
        {{"extend", "--ttl=60"}, 0, "OK\n", "", R"({"method":"extend","params":{"ttl":60}})"},
        {{"extend", "--ttl", "+60", "--ttl", "90"}, 0, "OK\n", "", R"({"method":"extend","params":{"ttl":60}})"},
        // a word a command without operands would not read: refused, not ignored
        {{"status", "extra"}, 2, "", "qavix status: unexpected operand 'extra' (see 'qavix status --help')\n", {}},
        {{"extend", "--", "foo", "bar"}, 2, "", "qavix extend: unexpected operand 'foo'", {}},
        {{"list", "--ttl"}, 2, "", "qavix list: unknown option '--ttl'", {}},
        // the first operand ends the options: a command text is never an option
        {{"run", "ls", "-la", "--help"}, 0, "OK\n", "", R"({"method":"run","params":{"command":"ls -la --help"}})"},
        {{"run", "--", "--help"}, 0, "OK\n", "", R"({"method":"run","params":{"command":"--help"}})"},
        {{"run", "--json", "--", "-x"}, 0, ok + "\n", "", R"({"method":"run","params":{"command":"-x"}})"},
        {{"add", "--", "-X=1"}, 0, "OK\n", "", R"({"method":"add_secrets","params":{"secrets":{"-X":"1"}}})"},
        {{"add", "A=1", "--help"}, 1, "", "Invalid format: '--help'. Use KEY=VALUE\n", {}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        TestDaemon d;
        FakeDaemon fake(d.socket_path());
        fake.respond(ok);
        auto r = d.cli(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix) << r.out;
        EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << r.err;
        if (c.exit_code == 2) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "a usage error is one line";
            EXPECT_EQ(r.out, "");
        }
        if (c.request)
            EXPECT_EQ(fake.requests(), std::vector<std::string>{with_working_dir(*c.request)});
        else
            EXPECT_TRUE(fake.requests().empty());
    }
}

// --json prints the daemon's answer as it came, one line, and keeps the exit
// status the printed form would give.
TEST(CliOptions, JsonOutput) {
    struct Case {
        std::vector<std::string> args;
        std::string response;
        int exit_code;
    };
    const std::vector<Case> cases = {
        {{"status", "--json"}, R"({"success":true,"data":{"active":true,"remaining":-1}})", 0},
        {{"list", "--json"}, R"({"success":true,"data":{"names":["A","B"]}})", 0},
        {{"list", "--json"}, R"({"success":false,"error":"No active session"})", 1},
        {{"run", "--json", "exit 3"}, R"({"success":true,"data":{"exit_code":3,"output":"x\n"}})", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        TestDaemon d;
        FakeDaemon fake(d.socket_path());
        fake.respond(c.response);
        auto r = d.cli(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.response + "\n");
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
}  // namespace qavix::testing
