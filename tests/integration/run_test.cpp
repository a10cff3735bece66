// `qavix run` end to end: where secret values can be seen while a command
// runs, the caller's folder, a requester that goes away, and live output.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/daemon_fixture.hpp"
#include "util/codec.hpp"

namespace qavix::testing {
namespace {


std::string read_all(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    return read_file(path);
}

// While `qavix run` runs a command that uses a secret, no process's
// arguments hold the value, and no process's environment does except the
// shell's own (readable only by the same user).
TEST(Run, ValueIsInNoArgumentsAndNoOtherEnvironment) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start());
    const std::string value = "v4lue-seen-nowhere-7f3a";
    ASSERT_EQ(d.cli({"add", "A=" + value}).exit_code, 0);

    auto client = Process::start(QAVIX_CLI_BIN, {"run", "sleep 2; echo \"$env[A]\""}, d.environment(),
                                 d.root() / "client.out", d.root() / "client.err");
    int shells_seen = 0;
    int sleeps_seen = 0;
    for (int round = 0; round < 15; ++round) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string cmdline = read_all(entry.path() / "cmdline");
            EXPECT_FALSE(contains(cmdline, value)) << "arguments of " << pid;
            const bool shell = cmdline.rfind(std::string("/bin/sh\0-c\0", 11), 0) == 0 &&
                               contains(cmdline, "__QAVIX_RUN_0");
            if (shell) ++shells_seen;
            if (cmdline == std::string("sleep\0" "2\0", 8)) ++sleeps_seen;
            std::string environ;
            try {
                environ = read_all(entry.path() / "environ");
            } catch (...) {
                continue;  // another user's process, or gone
            }
            if (!shell) {
                EXPECT_FALSE(contains(environ, value)) << "environment of " << pid << ": " << cmdline;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GT(shells_seen, 0);
    EXPECT_GT(sleeps_seen, 0);
    ASSERT_EQ(client->wait(30s), 0);
    EXPECT_EQ(client->out(), "[REDACTED:A]\n");
}

// The command runs in the folder the client was started in.
TEST(Run, RunsInTheCallersFolder) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start());
    const fs::path app = d.root() / "app dir";
    fs::create_directories(app);
    write_file(app / "config", "from the caller's folder\n");
    auto r = d.run("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" run 'cat ./config'", app.string(), QAVIX_CLI_BIN});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "from the caller's folder\n");

    const fs::path gone = d.root() / "gone";
    auto missing =
        d.request(R"({"method":"run","params":{"command":"pwd","working_dir":")" + gone.string() + "\"}}");
    EXPECT_EQ(missing, R"x({"success":false,"error":"Failed to run command: working folder )x" + gone.string() +
                           R"x(: No such file or directory (os error 2)"})x");
}

// The forms the README shows for keeping a value out of other programs'
// arguments, run as written (curl is a stand-in that shows its arguments
// and what it reads).
TEST(Run, ReadmeFormsKeepTheValueOutOfArguments) {
    TestDaemon d(dev_daemon());
    const fs::path bin = d.root() / "bin";
    write_file(bin / "curl", "#!/bin/sh\necho \"args: $*\"\ncat\n");
    fs::permissions(bin / "curl", fs::perms::owner_all);
    d.set_env("PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin");
    ASSERT_TRUE(d.start());
    ASSERT_EQ(d.cli({"add", "API_KEY=s3cr3t-value"}).exit_code, 0);

    auto header = d.cli({"run", "printf \"X-Key: %s\\n\" \"$env[API_KEY]\" | curl -H @- https://api.example.com/"});
    EXPECT_EQ(header.out, "args: -H @- https://api.example.com/\nX-Key: [REDACTED:API_KEY]\n") << header.err;
    auto stdin_form = d.cli({"run", "printf %s \"$env[API_KEY]\" | sha256sum"});
    auto expected = d.run("/bin/sh", {"-c", "printf %s s3cr3t-value | sha256sum"});
    EXPECT_EQ(stdin_form.out, expected.out);
    auto env_form = d.cli({"run", "API_KEY=$env[API_KEY] printenv API_KEY"});
    EXPECT_EQ(env_form.out, "[REDACTED:API_KEY]\n");
}

// A client that goes away takes its command with it: the whole process
// group ends, and the audit log says the run was cancelled.
TEST(Run, ClientThatGoesAwayEndsItsCommand) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start());
    const fs::path pid_file = d.root() / "pid";
    auto c = d.connect();
    ASSERT_TRUE(c->connected());
    c->send(R"({"method":"run","params":{"command":"sleep 60 & echo $! > )" + pid_file.string() + R"(; wait"}})"
            "\n");
    const std::string pid = wait_for_pid(pid_file);
    ASSERT_FALSE(pid.empty());
    c->close();
    EXPECT_TRUE(process_gone(pid));

    bool cancelled = false;
    for (int i = 0; i < 100 && !cancelled; ++i) {
        for (const auto& line : d.audit_lines()) {
            cancelled = cancelled || (contains(line, "\"command_run\"") && contains(line, "cancelled: the client went away"));
        }
        if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(d.cli({"status"}).out, "Session active (no expiry)\n");
}

// One line of a run_stream answer: the output piece it carries, or the end.
struct StreamLine {
    std::string stream;  // "stdout", "stderr", or "" for the final line
    std::string bytes;
    std::string text;    // the line as sent
};

std::optional<StreamLine> next_stream_line(RawClient& c, std::chrono::milliseconds timeout = 10s) {
    auto line = c.read_line(timeout);
    if (!line) return std::nullopt;
    StreamLine out;
    out.text = *line;
    const std::string chunk_key = "\"chunk\":\"";
    const auto at = line->find(chunk_key);
    if (at == std::string::npos) return out;
    const auto end = line->find('"', at + chunk_key.size());
    auto bytes = base64_decode(line->substr(at + chunk_key.size(), end - at - chunk_key.size()));
    if (!bytes) return std::nullopt;
    out.bytes.assign(bytes->begin(), bytes->end());
    out.stream = contains(*line, "\"stream\":\"stderr\"") ? "stderr" : "stdout";
    return out;
}

// The streamed form answers with the first output while the command still
// sleeps, then the rest, then the exit code.
TEST(RunLive, OutputArrivesWhileTheCommandRuns) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start());
    const fs::path marker = d.root() / "second-started";
    auto c = d.connect();
    ASSERT_TRUE(c->connected());
    c->send(R"({"method":"run_stream","params":{"command":"echo first; sleep 3; touch )" + marker.string() +
            R"(; echo second >&2; exit 7"}})" "\n");
    auto first = next_stream_line(*c, 2500ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, R"({"success":true,"data":{"stream":"stdout","chunk":"Zmlyc3QK"}})");
    EXPECT_FALSE(fs::exists(marker)) << "the first line came only after the sleep";
    auto second = next_stream_line(*c);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->stream, "stderr");
    EXPECT_EQ(second->bytes, "second\n");
    auto last = next_stream_line(*c);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->text, R"({"success":true,"data":{"exit_code":7}})");
}

// A value printed one byte at a time, with pauses between, never shows in
// any piece: what could still become a value is held back, the rest is not.
TEST(RunLive, ASecretWrittenByteByByteNeverLeaks) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start());
    const std::string value = "trickled-s3cr3t";
    ASSERT_EQ(d.cli({"add", "T=" + value}).exit_code, 0);
    auto c = d.connect();
    ASSERT_TRUE(c->connected());
    c->send(R"({"method":"run_stream","params":{"command":"printf 'a-'; printf '%s\\n' \"$env[T]\" | fold -w1 | )"
            R"(while read -r ch; do printf %s \"$ch\"; sleep 0.05; done; printf ' t-\\n'; printf 'tr' >&2"}})"
            "\n");
    std::string out, err;
    int pieces = 0;
    for (;;) {
        auto line = next_stream_line(*c);
        ASSERT_TRUE(line);
        if (line->stream.empty()) {
            EXPECT_EQ(line->text, R"({"success":true,"data":{"exit_code":0}})");
            break;
        }
        ++pieces;
        // No piece of standard output holds the start of the value.
        if (line->stream == "stdout") { EXPECT_FALSE(contains(line->bytes, value.substr(0, 2))) << line->bytes; }
        (line->stream == "stdout" ? out : err) += line->bytes;
    }
    EXPECT_EQ(out, "a-[REDACTED:T] t-\n");
    EXPECT_EQ(err, "tr");  // a prefix of the value, held until the end, then given
    EXPECT_GE(pieces, 2);
}

// Through the real client: each stream to its own, bytes unchanged (no
// replacement characters), and the command's exit status.
TEST(RunLive, ClientPassesStreamsBytesAndStatus) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start());
    ASSERT_EQ(d.cli({"add", "K=k3y-value"}).exit_code, 0);
    auto r = d.cli({"run", "--live", "printf '\\377\\376\\000%s' \"$env[K]\"; printf 'to err' >&2; exit 5"});
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(r.out, std::string("\xff\xfe\0[REDACTED:K]", 15));
    EXPECT_EQ(r.err, "to err");

    auto missing = d.cli({"run", "--live", "echo $env[NOPE]"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Error: Secret not found: NOPE\n");
}

}  // namespace
}  // namespace qavix::testing
