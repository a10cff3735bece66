// rm, set and import through the real qavix and qavix-daemon programs, with
// the vault checked across a daemon restart.
#include <gtest/gtest.h>

#include <tuple>

#include "support/daemon_fixture.hpp"

namespace qavix::testing {
namespace {

// True when the session's value of `name` equals `expected`, compared by the
// shell the daemon runs (the output itself would be masked).
bool value_is(TestDaemon& d, const std::string& name, const std::string& expected) {
    const fs::path file = d.root() / "expected.txt";
    write_file(file, expected);
    auto r = d.cli({"run", "test \"$(cat '" + file.string() + "'; printf x)\" = \"$(printf %s $env[" + name +
                               "]; printf x)\" && echo same"});
    return r.out == "same\n";
}

TEST(SecretCommands, RemoveIsAllOrNothingAndPersists) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start());
    ASSERT_EQ(d.cli({"add", "A=alpha", "B=bravo", "C=charlie"}).exit_code, 0);

    auto missing = d.cli({"rm", "A", "NOPE"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "Error: Secret not found: NOPE\n");
    EXPECT_EQ(d.cli({"list"}).out, "3 secret(s):\n  A\n  B\n  C\n");

    auto removed = d.cli({"rm", "A", "B"});
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed 2 secret(s)\n");
    auto json = d.cli({"rm", "--json", "C"});
    EXPECT_EQ(json.out, "{\"success\":true,\"data\":{\"count\":1}}\n");

    EXPECT_EQ(d.cli({"rm"}).exit_code, 2);
    EXPECT_EQ(d.stop(), 0);
    ASSERT_TRUE(d.start());
    EXPECT_EQ(d.cli({"list"}).out, "0 secret(s):\n");
}

TEST(SecretCommands, SetReadsTheValueFromStandardInput) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start());

    auto set = d.cli_with_input({"set", "TOKEN"}, "v4lue from stdin\n");
    EXPECT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(set.out, "Secret 'TOKEN' set\n");
    EXPECT_EQ(set.err, "");
    EXPECT_TRUE(value_is(d, "TOKEN", "v4lue from stdin"));

    // Only one final line ending is dropped; inner lines stay.
    ASSERT_EQ(d.cli_with_input({"set", "PEM"}, "line 1\nline 2\n\n").exit_code, 0);
    EXPECT_TRUE(value_is(d, "PEM", "line 1\nline 2\n"));

    // Short values, the empty one too (as add and import take it), are set with a warning.
    for (const auto& [name, input, value] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"PIN", "123", "123"}, {"EMPTY", "\n", ""}}) {
        auto short_value = d.cli_with_input({"set", name}, input);
        EXPECT_EQ(short_value.exit_code, 0) << name;
        EXPECT_TRUE(contains(short_value.err, "Warning: the value of '" + name + "' is shorter than 4 characters"))
            << short_value.err;
        EXPECT_TRUE(value_is(d, name, value)) << name;
    }

    struct Refused {
        std::vector<std::string> args;
        std::string input;
        int exit_code;
        std::string err_start;
    };
    for (const auto& c : std::vector<Refused>{
             {{"set", "BAD]"}, "value", 2, "qavix set: secret name 'BAD]' cannot be used"},
             {{"set", " PAD"}, "value", 2, "qavix set: secret name ' PAD' cannot be used"},
             {{"set"}, "value", 2, "qavix set: expects exactly one NAME"},
             {{"set", "A", "B"}, "value", 2, "qavix set: expects exactly one NAME"},
         }) {
        auto r = d.cli_with_input(c.args, c.input);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.err_start;
        EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    }
    EXPECT_EQ(d.cli({"list"}).out, "4 secret(s):\n  EMPTY\n  PEM\n  PIN\n  TOKEN\n");
}

TEST(SecretCommands, ImportAddsAFileOrNothing) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start());
    const fs::path env_file = d.root() / "app.env";
    write_file(env_file,
               "# settings\n"
               "export DB_URL=\"postgres://u:p@h/db\"\n"
               "API_KEY='abc def' # quoted\n"
               "CERT=\"-----BEGIN-----\nMIIB\n-----END-----\"\n");
    auto r = d.cli({"import", env_file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Imported 3 secret(s) from " + env_file.string() + "\n");
    EXPECT_TRUE(value_is(d, "CERT", "-----BEGIN-----\nMIIB\n-----END-----"));
    EXPECT_TRUE(value_is(d, "API_KEY", "abc def"));

    // From standard input, with --json.
    auto piped = d.cli_with_input({"import", "--json", "-"}, "ONE=first-value\nTWO=second-value\n");
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.out, "{\"success\":true,\"data\":{\"count\":2}}\n");

    // A bad line: its number, and nothing added.
    const fs::path bad = d.root() / "bad.env";
    write_file(bad, "GOOD=fine-value\nBROKEN=\"never closed\nOTHER=x\n");
    auto refused = d.cli({"import", bad.string()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err,
              "Error: " + bad.string() + " line 2: unterminated double-quoted value; nothing was added\n");
    auto missing = d.cli({"import", (d.root() / "absent.env").string()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(missing.err.starts_with("Error: cannot open ")) << missing.err;
    EXPECT_EQ(d.cli({"list"}).out, "5 secret(s):\n  API_KEY\n  CERT\n  DB_URL\n  ONE\n  TWO\n");

    EXPECT_EQ(d.stop(), 0);
    ASSERT_TRUE(d.start());
    EXPECT_TRUE(value_is(d, "DB_URL", "postgres://u:p@h/db"));
}

// `add` keeps its forms but warns about names no placeholder can reach and
// about values short enough to be masked everywhere.
TEST(SecretCommands, AddWarnsAboutUnreachableNamesAndShortValues) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start());
    auto r = d.cli({"add", "=z", "A]=longer-value", "OK=fine-value"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Unlocked (3 secrets)\n");
    EXPECT_TRUE(contains(r.err, "Warning: secret name '' cannot be used in a $env[...] placeholder")) << r.err;
    EXPECT_TRUE(contains(r.err, "Warning: secret name 'A]' cannot be used")) << r.err;
    EXPECT_TRUE(contains(r.err, "Warning: the value of '' is shorter than 4 characters")) << r.err;
    EXPECT_FALSE(contains(r.err, "'OK'")) << r.err;
    // Such a name can still be removed.
    EXPECT_EQ(d.cli({"rm", "--", "A]", ""}).out, "Removed 2 secret(s)\n");
}

}  // namespace
}  // namespace qavix::testing
