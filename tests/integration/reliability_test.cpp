// Faults found by a hostile test of the real programs, each with its
// reproduction: nothing acknowledged is lost, one daemon per folder, signals
// and full disks are errors rather than deaths, and answers say what happened.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "support/daemon_fixture.hpp"

namespace qavix::testing {
namespace {


std::string starts_text(const TestDaemon& d) { return "stdout:\n" + d.log() + "\nstderr:\n" + d.error_text(); }

std::string add_request(const std::string& name, const std::string& value) {
    return R"({"method":"add_secrets","params":{"secrets":{")" + name + R"(":")" + value + R"("}}})";
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// ---- data loss ----

// The writer stops short of its bound with a clear error and leaves the vault
// as it was; everything acknowledged opens again after a restart.
TEST(Reliability, VaultThatWouldPassItsBoundIsRefusedAndStillOpens) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start()) << starts_text(d);
    const std::string big(700 * 1024, 'v');
    int acknowledged = 0;
    std::string refusal;
    for (int i = 0; i < 40 && refusal.empty(); ++i) {
        const std::string answer = d.request(add_request("BIG" + std::to_string(i), big));
        if (answer == R"({"success":true,"data":{"count":1}})") ++acknowledged;
        else refusal = answer;
    }
    ASSERT_FALSE(refusal.empty()) << "the vault never reached its bound";
    EXPECT_GE(acknowledged, 15);
    EXPECT_TRUE(contains(refusal, "more than the 16777216 it may hold; nothing was changed")) << refusal;
    const auto size_before = fs::file_size(d.vault_path());
    EXPECT_LE(size_before, 16u * 1024 * 1024);
    // The refused change is not in the session either.
    EXPECT_EQ(count_of(d.cli({"list"}).out, "  BIG"), static_cast<std::size_t>(acknowledged));

    EXPECT_EQ(d.stop(), 0);
    ASSERT_TRUE(d.start()) << starts_text(d);
    EXPECT_EQ(count_of(d.cli({"list"}).out, "  BIG"), static_cast<std::size_t>(acknowledged));
    EXPECT_EQ(fs::file_size(d.vault_path()), size_before);
    // Removing makes room again.
    EXPECT_EQ(d.cli({"rm", "BIG0", "BIG1"}).exit_code, 0);
    EXPECT_EQ(d.request(add_request("AFTER", "fits-now")), R"({"success":true,"data":{"count":1}})");
}

// Started at once on a fresh folder, one daemon serves and the other gives up
// naming it, whether they share the socket or not; a second daemon on the
// same home state folder is refused too; a kill -9 leaves no stale lock.
TEST(Reliability, OneDaemonPerFolder) {
    for (const bool same_socket : {true, false}) {
        TestDaemon d(dev_daemon());
        d.set_env("QAVIX_DEV_MASTER_KEY", std::nullopt);  // both would create dev-master.key
        auto first = d.start_another("a");
        if (!same_socket) d.set_env("QAVIX_PIPE_NAME", (d.root() / "other.sock").string());
        auto second = d.start_another("b");
        std::this_thread::sleep_for(1500ms);
        const bool a_runs = first->running();
        const bool b_runs = second->running();
        ASSERT_NE(a_runs, b_runs) << first->out() << first->err() << second->out() << second->err();
        Process& loser = a_runs ? *second : *first;
        Process& winner = a_runs ? *first : *second;
        EXPECT_EQ(loser.wait(5s), 1);
        EXPECT_TRUE(contains(loser.err(), "Another qavix-daemon (pid " + std::to_string(winner.pid()) +
                                              ") is already using " + d.data_dir().string()))
            << loser.err();
        winner.send_terminate();
        EXPECT_EQ(winner.wait(15s), 0);
    }

    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start()) << starts_text(d);
    ASSERT_EQ(d.cli({"add", "KEEP=kept-value"}).exit_code, 0);
    // Its own data folder, but the same home: the audit and the inventory are shared.
    d.set_env("QAVIX_CONFIG_DIR", (d.root() / "data2").string());
    d.set_env("QAVIX_PIPE_NAME", (d.root() / "second.sock").string());
    auto other = d.start_another("other");
    EXPECT_EQ(other->wait(15s), 1);
    EXPECT_TRUE(contains(other->err(), "is already using " + d.home_state_dir().string())) << other->err();

    d.set_env("QAVIX_CONFIG_DIR", (d.root() / "data").string());
    d.set_env("QAVIX_PIPE_NAME", d.socket_path());
    d.process()->kill();
    ASSERT_TRUE(d.start()) << starts_text(d);
    EXPECT_EQ(d.cli({"list"}).out, "1 secret(s):\n  KEEP\n");
}

// On a file size limit (a full disk behaves alike) an audit record is written
// whole or not at all: the file stays valid JSON lines, the losses are
// reported once and counted, and a large `set` fails as an error instead of
// killing the daemon with SIGXFSZ.
TEST(Reliability, FullAuditLogStaysWholeAndSizeLimitIsAnError) {
    DaemonOptions o = dev_daemon();
    o.env["QAVIX_LOG"] = "warn";
    o.launch = "ulimit -f 64 && exec \"$0\"";  // 64 KiB per file
    TestDaemon d(o);
    ASSERT_TRUE(d.start()) << starts_text(d);
    for (int i = 0; i < 400; ++i) ASSERT_FALSE(d.request(R"({"method":"list"})").empty()) << i;

    const auto lines = d.audit_lines();
    ASSERT_GT(lines.size(), 50u);
    for (const auto& line : lines) {
        EXPECT_TRUE(line.starts_with("{\"timestamp\":") && line.ends_with("}") &&
                    count_of(line, "\"timestamp\":") == 1)
            << line;
    }
    EXPECT_EQ(count_of(d.log(), "Audit record not written: "), 1u) << d.log();
    EXPECT_TRUE(contains(d.log(), "File too large")) << d.log();

    auto set = d.cli_with_input({"set", "HUGE"}, std::string(100 * 1024, 'h'));
    EXPECT_EQ(set.exit_code, 1);
    EXPECT_TRUE(contains(set.err, "Failed to persist secrets to disk: ")) << set.err;
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.cli({"list"}).out, "0 secret(s):\n");
}

// ---- signals and exit statuses ----

// SIGPIPE, from a signal or from a log reader that went away, does not end
// the daemon; the commands it runs get the default dispositions back.
TEST(Reliability, BrokenPipesDoNotKillTheDaemon) {
    DaemonOptions o = dev_daemon();
    o.launch = "exec \"$0\" > >(head -c 1 > /dev/null) 2>&1";
    TestDaemon d(o);
    ASSERT_TRUE(d.start()) << starts_text(d);
    ::kill(d.process()->pid(), SIGPIPE);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(d.cli({"list"}).exit_code, 0) << i;
    EXPECT_TRUE(d.running());

    // The command's own view: nothing blocked, and neither signal ignored.
    auto dispositions = d.cli({"run", "grep", "-E", "'^Sig(Ign|Blk)'", "/proc/self/status"});
    const std::string& out = dispositions.out;
    ASSERT_TRUE(out.starts_with("SigBlk:\t0000000000000000\nSigIgn:\t")) << out;
    const unsigned long long ignored = std::stoull(out.substr(out.rfind('\t') + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out;
    EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << out;
    EXPECT_EQ(d.stop(), 0);
}

// A daemon that cannot serve exits non-zero, so that a service manager
// starts it again: a socket path the system cannot take, or a socket
// another daemon serves.
TEST(Reliability, DaemonThatCannotServeExitsNonZero) {
    {
        TestDaemon d(dev_daemon());
        d.set_env("QAVIX_PIPE_NAME", (d.root() / std::string(120, 's')).string());
        auto r = d.start_another("long");
        EXPECT_EQ(r->wait(15s), 1);
        EXPECT_TRUE(contains(r->out(), "Pipe listener error: ")) << r->out() << r->err();
    }
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start()) << starts_text(d);
    d.set_env("QAVIX_CONFIG_DIR", (d.root() / "data2").string());
    d.set_env("HOME", (d.root() / "home2").string());
    auto second = d.start_another("second");
    EXPECT_EQ(second->wait(15s), 1);
    EXPECT_TRUE(contains(second->out(), "Pipe listener error: ")) << second->out() << second->err();
    EXPECT_TRUE(d.running());
}

// ---- wrong answers ----

TEST(Reliability, ValuesAreTakenInAsTheyCanBeUsed) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start()) << starts_text(d);

    // An editor's byte-order mark is not part of the first name.
    const fs::path bom = d.root() / "bom.env";
    write_file(bom, "\xef\xbb\xbf" "BOMKEY=bom-value\nNEXT=next-value\n");
    auto imported = d.cli({"import", bom.string()});
    EXPECT_EQ(imported.exit_code, 0) << imported.err;
    EXPECT_EQ(d.cli({"list"}).out, "2 secret(s):\n  BOMKEY\n  NEXT\n");
    EXPECT_EQ(d.cli({"run", "printf", "%s", "$env[BOMKEY]"}).out, "[REDACTED:BOMKEY]");

    // A NUL byte is refused where it comes in, not at every later run.
    const fs::path nul = d.root() / "nul.env";
    write_file(nul, std::string("OK=fine-value\nNUL=a\0b\n", 22));
    auto from_file = d.cli({"import", nul.string()});
    EXPECT_EQ(from_file.exit_code, 1);
    EXPECT_EQ(from_file.err, "Error: " + nul.string() +
                                 " line 2: the value of 'NUL' contains a NUL byte, which no command can be "
                                 "given; nothing was added\n");
    auto set = d.cli_with_input({"set", "NUL"}, std::string("a\0b", 3));
    EXPECT_EQ(set.exit_code, 1);
    EXPECT_TRUE(contains(set.err, "contains a NUL byte")) << set.err;
    EXPECT_EQ(d.request(add_request("NUL", "a\\u0000b")),
              R"({"success":false,"error":"The value of 'NUL' contains a NUL byte, which no command can be given"})");
    EXPECT_EQ(d.cli({"list"}).out, "2 secret(s):\n  BOMKEY\n  NEXT\n");
}

TEST(Reliability, ClientAnswersSayWhatHappened) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start()) << starts_text(d);

    auto extended = d.cli({"extend", "--ttl", "0"});
    EXPECT_EQ(extended.exit_code, 0);
    EXPECT_EQ(extended.out, "Session extended (no expiry)\n");
    const std::string hour = d.cli({"extend", "--ttl", "3600"}).out;
    EXPECT_TRUE(hour == "Session extended (01h 00m remaining)\n" || hour == "Session extended (00h 59m remaining)\n")
        << hour;

    // A command that starts with "-" is a command, not an option of the shell.
    auto dashed = d.cli({"run", "--", "--live"});
    EXPECT_EQ(dashed.exit_code, 127);
    EXPECT_TRUE(contains(dashed.out + dashed.err, "--live: not found")) << dashed.out << dashed.err;

    // Stray operands are refused like unknown options (status 2), not ignored.
    struct Stray {
        std::vector<std::string> args;
        std::string err;
    };
    for (const auto& c : std::vector<Stray>{
             {{"extend", "--", "foo", "bar"}, "qavix extend: unexpected operand 'foo'"},
             {{"list", "--", "x"}, "qavix list: unexpected operand 'x'"},
             {{"list", "x"}, "qavix list: unexpected operand 'x'"},
             {{"status", "--json", "now"}, "qavix status: unexpected operand 'now'"},
             {{"extend", "--bogus"}, "qavix extend: unknown option '--bogus'"},
         }) {
        auto r = d.cli(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.err;
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    }
    EXPECT_EQ(d.cli({"list", "--"}).exit_code, 0);

    // A value typed literally into a command is masked in its audit record too.
    ASSERT_EQ(d.cli({"add", "PQ=Pq9-abcdefgh"}).exit_code, 0);
    EXPECT_EQ(d.cli({"run", "printf", "'Pq9-abcdefgh'"}).out, "[REDACTED:PQ]");
    std::string run_record;
    for (const auto& line : d.audit_lines())
        if (contains(line, "\"command_run\"")) run_record = line;
    EXPECT_TRUE(contains(run_record, R"("command":"printf '[REDACTED:PQ]'")")) << run_record;
    for (const auto& line : d.audit_lines()) EXPECT_FALSE(contains(line, "Pq9-abcdefgh")) << line;
}

// A run that the daemon's shutdown ends tells the client so, instead of a
// parse error about an empty answer.
TEST(Reliability, RunEndedByShutdownSaysSo) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start()) << starts_text(d);
    for (const bool live : {false, true}) {
        std::vector<std::string> args = {"run"};
        if (live) args.push_back("--live");
        args.insert(args.end(), {"sleep", "60"});
        const std::string tag = live ? "live" : "plain";
        auto client = Process::start(QAVIX_CLI_BIN, args, d.environment(), d.root() / (tag + ".out"),
                                     d.root() / (tag + ".err"));
        // The command is under way once the shell runs it.
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(client->running());
        EXPECT_EQ(d.stop(), 0);
        EXPECT_EQ(client->wait(15s), 1);
        EXPECT_EQ(client->err(), "Error: the daemon stopped while the command ran; its exit status is unknown\n");
        ASSERT_TRUE(d.start()) << starts_text(d);
    }
}

}  // namespace
}  // namespace qavix::testing
