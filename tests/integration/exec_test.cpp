// `qavix exec` end to end: the program gets exactly its arguments and the
// caller's world, secrets only as variables, masked output on both streams,
// signals and a client that vanishes, and a terminal when called from one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "protocol/frames.hpp"
#include "support/daemon_fixture.hpp"

namespace qavix::testing {
namespace {

const std::string kKey = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
// Every character the shells and cmd give a meaning to, and a line feed.
const std::string kNastyValue = "v&l|u<e>(1)^%PATH%!x$HOME`id`\"q'\\*?;~#\n\tend";

DaemonOptions dev_daemon() {
    DaemonOptions o;
    o.env["QAVIX_DEV_MASTER_KEY"] = kKey;
    return o;
}

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Whether the "SigIgn:" line of /proc/PID/status in `text` shows `sig` ignored.
bool ignores(const std::string& text, int sig) {
    const auto at = text.find("SigIgn:\t");
    if (at == std::string::npos) return true;
    const unsigned long long mask = std::stoull(text.substr(at + 8, 16), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
}

class Exec : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(d.start());
        ASSERT_EQ(d.cli_with_input({"set", "NASTY"}, kNastyValue).exit_code, 0);
        ASSERT_EQ(d.cli({"add", "API_KEY=s3cr3t-api-key", "DB_PASS=db-pa55word", "not-a-var=xyz-value"}).exit_code, 0);
    }
    TestDaemon d{dev_daemon()};
};

// The program receives exactly its arguments (no shell between), the
// caller's environment, PATH and folder, and the secrets asked for as
// variables holding exactly their values; output on both streams is masked
// and kept apart, and the status is the program's.
TEST_F(Exec, ProgramGetsExactArgumentsCallersWorldAndSecretsAsVariables) {
    const fs::path bin = d.root() / "bin";
    write_file(bin / "mytool", "#!/bin/sh\necho \"mytool in $PWD with FOO=$FOO\"\nfor a; do printf '[%s]\\n' \"$a\"; done\n");
    fs::permissions(bin / "mytool", fs::perms::owner_all);
    const fs::path app = d.root() / "app dir";
    fs::create_directories(app);
    d.set_env("PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin");
    d.set_env("FOO", "bar baz");
    auto r = d.run("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" exec -- mytool 'a b' '$HOME' '\"q\"' ';|&' '' '*'",
                               app.string(), QAVIX_CLI_BIN});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "mytool in " + app.string() + " with FOO=bar baz\n[a b]\n[$HOME]\n[\"q\"]\n[;|&]\n[]\n[*]\n");

    // Exact values: shown in hex, which no masking touches.
    auto values = d.cli({"exec", "--env", "NASTY", "--env", "KEY=API_KEY", "--", "sh", "-c",
                         "printf %s \"$NASTY\" | od -An -tx1 | tr -d ' \\n'; echo; printf %s \"$KEY\" | od -An -tx1 | tr -d ' \\n'"});
    EXPECT_EQ(values.exit_code, 0) << values.err;
    EXPECT_EQ(values.out, hex(kNastyValue) + "\n" + hex("s3cr3t-api-key"));

    // Masked on each stream, the streams apart, the status the program's.
    auto masked = d.cli({"exec", "--env", "KEY=API_KEY", "--", "sh", "-c",
                         "echo \"out:$KEY\"; echo \"err:$KEY\" >&2; exit 7"});
    EXPECT_EQ(masked.exit_code, 7);
    EXPECT_EQ(masked.out, "out:[REDACTED:API_KEY]\n");
    EXPECT_EQ(masked.err, "err:[REDACTED:API_KEY]\n");

    // Standard input is the caller's; the signals the daemon ignores are not ignored here.
    auto echoed = d.cli_with_input({"exec", "--", "cat"}, "hello\n");
    EXPECT_EQ(echoed.out, "hello\n");
    auto ignored = d.cli({"exec", "--", "grep", "SigIgn", "/proc/self/status"});
    EXPECT_FALSE(ignores(ignored.out, SIGPIPE)) << ignored.out;
    EXPECT_FALSE(ignores(ignored.out, SIGXFSZ)) << ignored.out;

    // Only what was asked for is set; --all sets every name that can be a variable.
    auto only = d.cli({"exec", "--env", "API_KEY", "--", "sh", "-c", "echo \"${DB_PASS-unset}\""});
    EXPECT_EQ(only.out, "unset\n");
    auto all = d.cli({"exec", "--all", "--", "sh", "-c", "echo \"$API_KEY $DB_PASS\"; env | grep -c xyz-value"});
    EXPECT_EQ(all.out, "[REDACTED:API_KEY] [REDACTED:DB_PASS]\n0\n");

    // The records name the secrets each program was given and keep its
    // arguments apart, a value typed into one masked.
    auto typed = d.cli({"exec", "--env", "K=API_KEY", "--env", "DB_PASS", "--", "echo", "a b", "s3cr3t-api-key"});
    EXPECT_EQ(typed.out, "a b [REDACTED:API_KEY]\n");
    const std::string record = d.wait_for_audit(R"("command":"echo a b [REDACTED:API_KEY]")");
    EXPECT_TRUE(contains(record, R"("secret_names":["DB_PASS","API_KEY"],"argv":["echo","a b","[REDACTED:API_KEY]"])"))
        << record;
    const std::string with_all = d.wait_for_audit("env | grep -c ");
    EXPECT_TRUE(contains(with_all, R"("secret_names":["API_KEY","DB_PASS","NASTY"])")) << with_all;
}

// A dotenv file that can be committed: its values hold references that the
// daemon fills in.
TEST_F(Exec, EnvFileReferencesAreFilledIn) {
    write_file(d.root() / "app.env", "DB_URL=postgres://app:$env[DB_PASS]@db/app\nPLAIN='no secret here'\n");
    auto r = d.cli({"exec", "--env-file", (d.root() / "app.env").string(), "--", "sh", "-c",
                    "echo \"$DB_URL\"; echo \"$PLAIN\"; printf %s \"$DB_URL\" | od -An -tx1 | tr -d ' \\n'"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "postgres://app:[REDACTED:DB_PASS]@db/app\nno secret here\n" + hex("postgres://app:db-pa55word@db/app"));
}

// Refusals come before anything starts: the program never runs.
TEST_F(Exec, RefusalsComeBeforeTheProgramRuns) {
    const fs::path marker = d.root() / "ran";
    const std::string touch = "touch " + marker.string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"exec", "--env", "X=NOPE", "--", "sh", "-c", touch}, 1, "Secret not found: NOPE"},
        {{"exec", "--", "sh", "-c", touch, "$env[API_KEY]"}, 2, "--env VAR=NAME"},
        {{"exec", "--env", "=API_KEY", "--", "sh", "-c", touch}, 2, "--env takes VAR=NAME"},
        {{"exec", "--env", "1BAD=API_KEY", "--", "sh", "-c", touch}, 1, "Not a variable name: 1BAD"},
        {{"exec", "--env-file", (d.root() / "missing.env").string(), "--", "sh", "-c", touch}, 1, "cannot read"},
        {{"exec", "--", "no-such-program-here"}, 127, "command not found"},
        {{"exec"}, 2, "expects a PROGRAM"},
    };
    for (const auto& c : cases) {
        auto r = d.cli(c.args);
        EXPECT_EQ(r.exit_code, c.status) << c.args[2] << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        EXPECT_FALSE(fs::exists(marker));
    }
    auto help = d.cli({"exec", "--env", "A", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(contains(help.out, "qavix exec")) << help.out;
}

// Input and output in bulk, through the credit window and many frames: the
// bytes arrive exactly, and a value cut across pieces is still masked.
TEST_F(Exec, BulkInputAndOutputPassExactly) {
    std::string input;
    for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) {
        input += "line " + std::to_string(i) + " ";
        if (i % 997 == 0) input += "s3cr3t-api-key";
        input += "\n";
    }
    auto r = d.cli_with_input({"exec", "--", "cat"}, input);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string expected = input;
    for (std::size_t at = 0; (at = expected.find("s3cr3t-api-key", at)) != std::string::npos;)
        expected.replace(at, 14, "[REDACTED:API_KEY]");
    EXPECT_EQ(r.out.size(), expected.size());
    EXPECT_TRUE(r.out == expected);
    // A one-letter value: its markers make the output grow many times over,
    // past what one frame carries.
    ASSERT_EQ(d.cli({"add", "ONE=Q"}).exit_code, 0);
    auto grown = d.cli({"exec", "--", "sh", "-c", "head -c 300000 /dev/zero | tr '\\0' Q"});
    ASSERT_EQ(grown.exit_code, 0) << grown.err;
    EXPECT_EQ(grown.out.size(), 300000 * std::string("[REDACTED:ONE]").size());
    EXPECT_EQ(grown.out.find_first_not_of("[REDACTED:ONE]"), std::string::npos);
    // A program that does not read its input still ends, and so does the client.
    auto ignoring = d.cli_with_input({"exec", "--", "true"}, input);
    EXPECT_EQ(ignoring.exit_code, 0) << ignoring.err;
}

// Signals to the client reach the program's group; a signal that ends the
// program gives 128+N; a client killed outright takes the whole group.
TEST_F(Exec, SignalsAndAVanishingClientReachTheWholeGroup) {
    auto killed = d.cli({"exec", "--", "sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(killed.exit_code, 128 + SIGTERM);

    const fs::path pid_file = d.root() / "pid";
    auto client = Process::start(QAVIX_CLI_BIN,
                                 {"exec", "--", "sh", "-c", "sleep 60 & echo $! > " + pid_file.string() + "; wait"},
                                 d.environment(), d.root() / "c.out", d.root() / "c.err");
    std::string pid = wait_for_pid(pid_file);
    ASSERT_FALSE(pid.empty());
    client->send_terminate();
    EXPECT_EQ(client->wait(10s), 128 + SIGTERM) << client->err();
    EXPECT_TRUE(process_gone(pid));

    fs::remove(pid_file);
    client = Process::start(QAVIX_CLI_BIN,
                            {"exec", "--", "sh", "-c", "trap '' TERM INT HUP; sleep 60 & echo $! > " + pid_file.string() + "; wait"},
                            d.environment(), d.root() / "c2.out", d.root() / "c2.err");
    pid = wait_for_pid(pid_file);
    ASSERT_FALSE(pid.empty());
    client->kill();
    EXPECT_TRUE(process_gone(pid));
    bool audited = false;
    for (int i = 0; i < 200 && !audited; ++i) {
        for (const auto& line : d.audit_lines())
            audited = audited || (contains(line, "\"command_run\"") && contains(line, "cancelled: the client went away"));
        if (!audited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(audited);
}

// The frames protocol seen from a raw client: input beyond the credit given
// is a broken protocol, and the program goes with the connection.
TEST_F(Exec, InputBeyondTheCreditEndsTheRun) {
    const fs::path pid_file = d.root() / "pid";
    auto c = d.connect();
    ASSERT_TRUE(c->connected());
    c->send(R"({"method":"exec","params":{"program":"/bin/sh","args":["sh","-c","echo $$ > )" + pid_file.string() +
            R"(; exec sleep 60"],"env":[],"inject":{}}})" "\n");
    ASSERT_EQ(c->read_line(), R"({"success":true,"data":{"frames":true}})");
    const std::string pid = wait_for_pid(pid_file);
    ASSERT_FALSE(pid.empty());
    std::string frames;
    protocol::append_frame(frames, protocol::FrameType::Stdin, std::string(protocol::kInitialCredit, 'x'));
    protocol::append_frame(frames, protocol::FrameType::Stdin, "one too many");
    c->send(frames);
    EXPECT_TRUE(c->wait_closed());
    EXPECT_TRUE(process_gone(pid));
}

// A client on a terminal: the program gets a terminal of its own with the
// client's size, typed keys reach it, its output is masked, and the client's
// terminal settings are restored afterwards.
TEST_F(Exec, FromATerminalTheProgramGetsOne) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave_name = ::ptsname(master);
    struct winsize ws {};
    ws.ws_row = 33;
    ws.ws_col = 101;
    ::ioctl(master, TIOCSWINSZ, &ws);

    std::vector<std::string> env_strings = d.environment();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setsid();
        const int slave = ::open(slave_name.c_str(), O_RDWR);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        std::vector<char*> env;
        for (auto& e : env_strings) env.push_back(e.data());
        env.push_back(nullptr);
        const char* argv[] = {"qavix", "exec", "--env", "API_KEY", "--", "sh", "-c",
                              "test -t 0 && test -t 1 && echo TTY; stty size; echo \"$API_KEY\"; "
                              "grep SigIgn /proc/$$/status; read line; echo \"got:$line\"; exit 5",
                              nullptr};
        ::execve(QAVIX_CLI_BIN, const_cast<char**>(argv), env.data());
        ::_exit(127);
    }
    // The client's terminal settings as it found them.
    const int watcher = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    struct termios before {};
    ::tcgetattr(watcher, &before);

    std::string out;
    bool typed = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = -1;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        }
        if (!typed && contains(out, "[REDACTED:API_KEY]")) {
            ::write(master, "typed\r", 6);
            typed = true;
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
    }
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 5) << out;
    EXPECT_TRUE(contains(out, "TTY\r\n33 101\r\n[REDACTED:API_KEY]\r\n")) << out;
    EXPECT_TRUE(contains(out, "got:typed")) << out;
    ASSERT_TRUE(contains(out, "SigIgn:")) << out;
    EXPECT_FALSE(ignores(out, SIGPIPE)) << out;
    EXPECT_FALSE(ignores(out, SIGXFSZ)) << out;
    EXPECT_FALSE(contains(out, "s3cr3t")) << out;
    struct termios after {};
    ::tcgetattr(watcher, &after);
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_oflag, after.c_oflag);
    ::close(watcher);
    ::close(master);

    // --no-tty: pipes even from a terminal (here: no terminal at all).
    auto piped = d.cli({"exec", "--no-tty", "--", "sh", "-c", "test -t 1 || echo pipes"});
    EXPECT_EQ(piped.out, "pipes\n");
}

// A program gets the caller's umask, resource limits and nice value, through
// exec, run and run --live alike; the daemon's own stay as they were. A run
// request without them gets the daemon's, as before.
TEST_F(Exec, ProgramsGetTheCallersUmaskLimitsAndNice) {
    const std::string probe =
        "umask; ulimit -Sn; sed -n \"s/^Max core file size *\\([0-9]*\\).*/\\1/p\" /proc/self/limits; nice; "
        "printf %s \"$T\" > tok; stat -c %a tok";
    const struct {
        std::string name;
        std::string invocation;  // the client's arguments, as shell words
    } cases[] = {
        {"exec", "exec --env T=API_KEY -- sh -c '" + probe + "'"},
        {"run", "run 'T=$env[API_KEY]; " + probe + "'"},
        {"run --live", "run --live 'T=$env[API_KEY]; " + probe + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = d.root() / ("attrs " + c.name);
        fs::create_directories(dir);
        auto r = d.run("/bin/bash",
                       {"-c", "cd \"$1\" && umask 077 && ulimit -Sn 300 && ulimit -Sc 4096 && exec nice -n 7 \"$0\" " +
                                  c.invocation,
                        QAVIX_CLI_BIN, dir.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "0077\n300\n4194304\n7\n600\n");
    }
    const std::string daemon_limits = read_file("/proc/" + std::to_string(d.process()->pid()) + "/limits");
    EXPECT_TRUE(contains(daemon_limits, "Max core file size        0 ")) << daemon_limits;

    auto c = d.connect();
    ASSERT_TRUE(c->connected());
    c->send(with_working_dir(R"({"method":"run","params":{"command":"ulimit -Sc; nice"}})") + "\n");
    const auto line = c->read_line();
    ASSERT_TRUE(line);
    EXPECT_TRUE(contains(*line, R"("output":"0\n0\n")")) << *line;
}

// Variables that are the daemon's own never reach a program, whoever sets them.
TEST_F(Exec, DaemonPrivateVariablesStayOut) {
    d.set_env("QAVIX_DEV_MASTER_KEY", kKey);
    auto r = d.cli({"exec", "--", "sh", "-c", "echo ${QAVIX_DEV_MASTER_KEY-withheld}"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "withheld\n");
}

// However the daemon ends, kill -9 included, the programs it started end
// with it: the program, its background children, and what it double-forked
// into a session of its own, on pipes and on a terminal.
TEST(ExecLifetime, ProgramsEndWithTheDaemonHoweverItEnds) {
    const std::string spawner = "sleep 300 & echo $! > \"$0.a\"; (setsid sleep 301 & echo $! > \"$0.b\") ; wait";
    const struct {
        std::string name;
        bool raw_terminal;  // an exec request for a terminal, straight on the socket
        std::vector<std::string> args;
    } cases[] = {
        {"exec --no-tty", false, {"exec", "--no-tty", "--", "sh", "-c", spawner}},
        {"run", false, {"run", "sh -c '" + spawner + "'"}},
        {"exec on a terminal", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDaemon d(dev_daemon());
        ASSERT_TRUE(d.start());
        const fs::path pids = d.root() / "pids";
        std::vector<std::string> args = c.args;
        for (auto& a : args) {
            const auto at = a.find("\"$0");
            if (at != std::string::npos) a.replace(at + 1, 2, pids.string());
        }
        std::unique_ptr<Process> client;
        std::unique_ptr<RawClient> raw;
        const std::string script = "sleep 300 & echo $! > " + pids.string() + ".a; (setsid sleep 301 & echo $! > " +
                                   pids.string() + ".b); wait";
        if (c.raw_terminal) {
            raw = d.connect();
            ASSERT_TRUE(raw->connected());
            raw->send(R"({"method":"exec","params":{"program":"/bin/sh","args":["sh","-c",")" + script +
                      R"("],"env":[],"inject":{},"rows":24,"cols":80}})" "\n");
        } else {
            if (args[0] == "run") args[1] = script;
            else args.back() = script;
            client = Process::start(QAVIX_CLI_BIN, args, d.environment(), d.root() / "c.out", d.root() / "c.err");
        }
        const std::string a = wait_for_pid(pids.string() + ".a");
        const std::string b = wait_for_pid(pids.string() + ".b");
        ASSERT_FALSE(a.empty());
        ASSERT_FALSE(b.empty());
        d.process()->kill();
        EXPECT_TRUE(process_gone(a));
        EXPECT_TRUE(process_gone(b));
    }
}

}  // namespace
}  // namespace qavix::testing
