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
#include <cstring>
#include <sstream>
#include <thread>

#include "protocol/frames.hpp"
#include "support/daemon_fixture.hpp"

namespace qavix::testing {
namespace {

const std::string& kKey = kDevMasterKey;
// Every character the shells and cmd give a meaning to, and a line feed.
const std::string kNastyValue = "v&l|u<e>(1)^%PATH%!x$HOME`id`\"q'\\*?;~#\n\tend";

// Whether the "SigIgn:" line of /proc/PID/status in `text` shows `sig` ignored.
bool ignores(const std::string& text, int sig) {
    const auto at = text.find("SigIgn:\t");
    if (at == std::string::npos) return true;
    const unsigned long long mask = std::stoull(text.substr(at + 8, 16), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
}


// A session of the test's own on a pseudo-terminal, led by a process that
// runs one job in the foreground, in a process group of its own, as an
// interactive shell runs a command: it reports the job's stops and brings
// it back as `fg` does.
class TerminalJob {
public:
    TerminalJob(const std::vector<std::string>& argv, const std::vector<std::string>& env, winsize ws,
                const termios* modes = nullptr) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(master_);
        ::unlockpt(master_);
        const std::string slave_name = ::ptsname(master_);
        ::ioctl(master_, TIOCSWINSZ, &ws);
        int report[2], command[2];
        if (::pipe(report) != 0 || ::pipe(command) != 0) return;
        std::vector<std::string> args = argv, vars = env;
        std::vector<char*> arg_ptrs, env_ptrs;
        for (auto& a : args) arg_ptrs.push_back(a.data());
        arg_ptrs.push_back(nullptr);
        for (auto& e : vars) env_ptrs.push_back(e.data());
        env_ptrs.push_back(nullptr);
        leader_ = ::fork();
        if (leader_ != 0) {
            ::close(report[1]);
            ::close(command[0]);
            report_ = report[0];
            command_ = command[1];
            slave_name_ = slave_name;
            char started[5] = {};
            if (::read(report_, started, 5) == 5 && started[0] == 'P') std::memcpy(&job_, started + 1, 4);
            return;
        }
        ::close(report[0]);
        ::close(command[1]);
        ::setsid();
        const int slave = ::open(slave_name.c_str(), O_RDWR);
        if (modes) ::tcsetattr(slave, TCSANOW, modes);
        ::signal(SIGTTOU, SIG_IGN);
        const pid_t job = ::fork();
        if (job == 0) {
            ::setpgid(0, 0);
            ::tcsetpgrp(slave, ::getpid());
            ::signal(SIGTTOU, SIG_DFL);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            ::execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
            ::_exit(127);
        }
        ::setpgid(job, job);
        ::tcsetpgrp(slave, job);
        char started[5] = {'P'};
        std::memcpy(started + 1, &job, 4);
        ::write(report[1], started, 5);
        for (;;) {
            int st = 0;
            if (::waitpid(job, &st, WUNTRACED) != job) ::_exit(1);
            if (WIFSTOPPED(st)) {
                ::tcsetpgrp(slave, ::getpgrp());
                ::write(report[1], "S", 1);
                char c = 0;
                if (::read(command[0], &c, 1) != 1) ::_exit(1);
                ::tcsetpgrp(slave, job);
                ::kill(-job, SIGCONT);
                continue;
            }
            char out[5] = {'X'};
            std::memcpy(out + 1, &st, 4);
            ::write(report[1], out, 5);
            ::_exit(0);
        }
    }
    ~TerminalJob() {
        if (leader_ > 0) {
            ::kill(leader_, SIGKILL);
            ::waitpid(leader_, nullptr, 0);
        }
        for (int fd : {master_, report_, command_})
            if (fd >= 0) ::close(fd);
    }

    const std::string& out() const { return out_; }
    void type(std::string_view bytes) { (void)!::write(master_, bytes.data(), bytes.size()); }
    // Reads the terminal until `text` shows (true) or `limit` passes.
    bool wait_for(std::string_view text, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!contains(out_, text) && std::chrono::steady_clock::now() < deadline) pump(100);
        return contains(out_, text);
    }
    // The job stopped ('S'), or ended ('X': its wait status in `status`).
    char next_event(int& status, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{report_, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                char buf[5] = {};
                const ssize_t n = ::read(report_, buf, 1);
                if (n != 1) return 0;
                if (buf[0] == 'X' && ::read(report_, buf + 1, 4) == 4) std::memcpy(&status, buf + 1, 4);
                pump(50);
                return buf[0];
            }
            pump(50);
        }
        return 0;
    }
    void fg() { (void)!::write(command_, "C", 1); }
    // Waits until the client catches `sig` and, with `raw`, its terminal is
    // raw: it is relaying. The client is the job, or with `in_script` the
    // job's child.
    bool wait_relaying(int sig, bool raw, bool in_script = false, std::chrono::milliseconds limit = 20s) {
        const int slave = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool ready = false;
        while (!ready && std::chrono::steady_clock::now() < deadline) {
            std::string client = std::to_string(job_);
            if (in_script) {
                std::istringstream children(read_file("/proc/" + client + "/task/" + client + "/children"));
                std::string first;
                children >> first;
                client = first.empty() ? "0" : first;
            }
            const std::string status = read_file("/proc/" + client + "/status");
            const auto at = status.find("SigCgt:\t");
            const bool caught = at != std::string::npos &&
                                ((std::stoull(status.substr(at + 8, 16), nullptr, 16) >> (sig - 1)) & 1);
            termios t{};
            const bool is_raw = ::tcgetattr(slave, &t) == 0 && !(t.c_lflag & ICANON);
            ready = caught && (!raw || is_raw);
            if (!ready) pump(20);
        }
        ::close(slave);
        return ready;
    }

private:
    void pump(int ms) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return;
        char buf[4096];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
    }

    int master_ = -1, report_ = -1, command_ = -1;
    pid_t leader_ = -1;
    pid_t job_ = -1;
    std::string slave_name_;
    std::string out_;
};

winsize size_of(unsigned short rows, unsigned short cols) {
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    return ws;
}

// The state letter of process `pid` (R, S, T, Z...), 0 when it is gone.
char state_of(const std::string& pid) {
    const std::string stat = read_file("/proc/" + pid + "/stat");
    const auto at = stat.rfind(')');
    return at == std::string::npos || at + 2 >= stat.size() ? 0 : stat[at + 2];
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

// ${VAR} in an --env-file comes from the file, then from the caller; what it
// brings in is text, never a secret reference; "-" reads standard input.
TEST_F(Exec, EnvFileFillsInVariablesAsText) {
    d.set_env("REGION", "eu-west");
    d.set_env("SNEAKY", "$env[API_KEY]");
    const std::string file =
        "HOST=db.${REGION}.example\n"
        "URL=postgres://app:$env[DB_PASS]@${HOST}/app\n"
        "COPY=${SNEAKY}\n"
        "FALLBACK=${UNSET:-none}\n";
    const std::string show = "printf '%s|%s|%s|%s' \"$HOST\" \"$URL\" \"$COPY\" \"$FALLBACK\"";
    const std::string want = "db.eu-west.example|postgres://app:[REDACTED:DB_PASS]@db.eu-west.example/app|"
                             "$env[API_KEY]|none";
    write_file(d.root() / "vars.env", file);
    auto r = d.cli({"exec", "--env-file", (d.root() / "vars.env").string(), "--", "sh", "-c", show});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, want);
    auto piped = d.cli_with_input({"exec", "--env-file", "-", "--", "sh", "-c", show}, file);
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.out, want);
    // import keeps them as written.
    ASSERT_EQ(d.cli({"import", (d.root() / "vars.env").string()}).exit_code, 0);
    auto stored = d.cli({"exec", "--env", "V=HOST", "--", "sh", "-c", "printf %s \"$V\" | od -An -tx1 | tr -d ' \\n'"});
    EXPECT_EQ(stored.out, hex("db.${REGION}.example"));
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
        {{"exec", "--env-file", (d.root() / "missing.env").string(), "--", "sh", "-c", touch}, 1,
         "cannot open " + (d.root() / "missing.env").string() + ": No such file or directory"},
        {{"exec", "--env-file", d.root().string(), "--", "sh", "-c", touch}, 1, "it is a folder"},
        {{"exec", "--env-file", "/proc/self/mem", "--", "sh", "-c", touch}, 1, "cannot read /proc/self/mem"},
        {{"exec", "--env-file", "/dev/zero", "--", "sh", "-c", touch}, 1, "more than 524288 bytes"},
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

// On a terminal: every form of a value is masked (the program's terminal
// shows line feeds as CR LF), the program's terminal starts from the
// caller's settings, and a terminal that tells no size is still one.
TEST_F(Exec, OnATerminalValuesStayMaskedAndTheTerminalIsTheCallers) {
    const std::string pem = "-----BEGIN KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END KEY-----\n";
    ASSERT_EQ(d.cli_with_input({"set", "TLS_KEY"}, pem).exit_code, 0);
    write_file(d.root() / "key.pem", pem);
    termios modes{};
    {
        const int m = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(m);
        ::unlockpt(m);
        const int s = ::open(::ptsname(m), O_RDWR | O_NOCTTY);
        ::tcgetattr(s, &modes);
        ::close(s);
        ::close(m);
    }
    modes.c_iflag |= IUTF8;
    modes.c_cc[VERASE] = 0x08;
    const struct {
        std::string name;
        std::string script;
        winsize size;
        std::string expected;
        std::string absent;
    } cases[] = {
        {"CR LF form", "cat '" + (d.root() / "key.pem").string() + "'", size_of(24, 80), "[REDACTED:TLS_KEY]", "MIIEvQ"},
        {"caller's modes", "stty -a", size_of(24, 80), "erase = ^H", "-iutf8"},
        {"caller's modes iutf8", "stty -a", size_of(24, 80), " iutf8", "\x01"},
        {"0x0", "test -t 0 && test -t 1 && echo TTY; stty size", size_of(0, 0), "TTY\r\n0 0\r\n", "\x01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalJob job({QAVIX_CLI_BIN, "exec", "--", "sh", "-c", c.script}, d.environment(), c.size, &modes);
        int status = -1;
        ASSERT_EQ(job.next_event(status), 'X') << job.out();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << job.out();
        EXPECT_TRUE(contains(job.out(), c.expected)) << job.out();
        EXPECT_FALSE(contains(job.out(), c.absent)) << job.out();
    }
}

// With a terminal on any of its standard streams the client asks for one:
// the program gets a terminal of its own (its /dev/tty, a prompt read with
// echo off shows nothing), and the streams the caller redirected stay
// redirected, pipes whose bytes land where they were sent, masked. A caller
// who redirected all three gets no terminal.
TEST_F(Exec, RedirectedStreamsStayRedirectedBesideTheProgramsTerminal) {
    const fs::path dir = d.root();
    const fs::path report = dir / "report", in = dir / "in.txt", out = dir / "out.txt", err = dir / "err.txt";
    write_file(in, "from-file\n");
    write_file(dir / "prog.sh",
               "r=; for f in 0 1 2; do test -t $f && r=\"$r$f\"; done; echo \"ttys:$r\" > " + report.string() +
                   "\n"
                   "echo \"out:$API_KEY\"; echo \"err:$API_KEY\" >&2\n"
                   "if ! test -t 0; then IFS= read -r line; echo \"in:$line\" >> " + report.string() + "; fi\n"
                   "if echo \"via-tty:$API_KEY\" > /dev/tty; then\n"
                   "  stty -echo < /dev/tty; printf 'prompt>' > /dev/tty; IFS= read -r x < /dev/tty\n"
                   "  stty echo < /dev/tty; echo \"got:$x\" >> " + report.string() + "\n"
                   "fi 2>/dev/null\n");
    const std::string masked = "[REDACTED:API_KEY]";
    const struct {
        std::string name;
        std::string redirect;
        std::string ttys;
        std::string out_file, err_file, in_line;  // what lands there; empty: not redirected
    } cases[] = {
        {"stdout piped", "| cat > '" + out.string() + "'", "02", "out:" + masked + "\n", "", ""},
        {"stderr redirected", "2> '" + err.string() + "'", "01", "", "err:" + masked + "\n", ""},
        {"stdin from a file", "< '" + in.string() + "'", "12", "", "", "in:from-file\n"},
        {"all three", "< '" + in.string() + "' 2> '" + err.string() + "' | cat > '" + out.string() + "'", "",
         "out:" + masked + "\n", "err:" + masked + "\n", "in:from-file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : {report, out, err}) fs::remove(f);
        TerminalJob job({"/bin/sh", "-c",
                         "\"$0\" exec --env API_KEY -- sh '" + (dir / "prog.sh").string() + "' " + c.redirect,
                         QAVIX_CLI_BIN},
                        d.environment(), size_of(24, 80));
        const bool terminal = !c.ttys.empty();
        if (terminal) {
            ASSERT_TRUE(job.wait_for("prompt>")) << job.out();
            job.type("hunter2\r");
        }
        int status = -1;
        ASSERT_EQ(job.next_event(status), 'X') << job.out();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << job.out();
        const std::string seen = read_file(report);
        EXPECT_TRUE(contains(seen, "ttys:" + c.ttys + "\n")) << seen;
        EXPECT_EQ(contains(seen, "got:hunter2\n"), terminal) << seen;
        EXPECT_EQ(contains(job.out(), "via-tty:" + masked), terminal) << job.out();
        // Typed with echo off: not shown.
        EXPECT_FALSE(contains(job.out(), "hunter2")) << job.out();
        EXPECT_FALSE(contains(job.out(), "s3cr3t")) << job.out();
        if (!c.out_file.empty()) {
            EXPECT_EQ(read_file(out), c.out_file);
        } else {
            EXPECT_TRUE(contains(job.out(), "out:" + masked)) << job.out();
        }
        if (!c.err_file.empty()) {
            EXPECT_EQ(read_file(err), c.err_file);
        } else {
            EXPECT_TRUE(contains(job.out(), "err:" + masked)) << job.out();
        }
        if (!c.in_line.empty()) {
            EXPECT_TRUE(contains(seen, c.in_line)) << seen;
        }
    }
}

// Ctrl-C during a script's exec stops the script, as it does when the
// program runs by hand: on a raw terminal the client sends itself and its
// group the interrupt once the program died of it; with --no-tty the
// terminal's own interrupt reached the script, and the client ends by it.
TEST_F(Exec, CtrlCStopsTheScriptThatRanTheProgram) {
    for (const std::string mode : {"", "--no-tty "}) {
        SCOPED_TRACE(mode.empty() ? "terminal" : "--no-tty");
        const fs::path pid_file = d.root() / "sleeper";
        fs::remove(pid_file);
        TerminalJob job({"/bin/bash", "-c",
                         "\"$0\" exec " + mode + "-- sh -c 'echo $$ > " + pid_file.string() +
                             "; exec sleep 30'; echo after",
                         QAVIX_CLI_BIN},
                        d.environment(), size_of(24, 80));
        ASSERT_FALSE(wait_for_pid(pid_file).empty());
        ASSERT_TRUE(job.wait_relaying(SIGINT, mode.empty(), true));
        job.type("\x03");
        int status = -1;
        ASSERT_EQ(job.next_event(status), 'X') << job.out();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << job.out();
        EXPECT_FALSE(contains(job.out(), "after")) << job.out();
    }
}

// Ctrl-Z stops the program and then the client, so the shell sees a
// stopped job; fg continues both, and the program runs to its end.
TEST_F(Exec, CtrlZStopsTheJobAndFgContinuesIt) {
    for (const std::string mode : {"", "--no-tty"}) {
        SCOPED_TRACE(mode.empty() ? "terminal" : "--no-tty");
        const fs::path pid_file = d.root() / "stopper";
        fs::remove(pid_file);
        std::vector<std::string> argv = {QAVIX_CLI_BIN, "exec"};
        if (!mode.empty()) argv.push_back(mode);
        for (const char* a : {"--", "sh", "-c"}) argv.emplace_back(a);
        argv.push_back("echo $$ > " + pid_file.string() + "; read line; echo \"done:$line\"");
        TerminalJob job(argv, d.environment(), size_of(24, 80));
        const std::string pid = wait_for_pid(pid_file);
        ASSERT_FALSE(pid.empty());
        ASSERT_TRUE(job.wait_relaying(SIGTSTP, mode.empty()));
        job.type("\x1a");
        int status = -1;
        ASSERT_EQ(job.next_event(status), 'S') << job.out();
        EXPECT_EQ(state_of(pid), 'T');
        job.fg();
        job.type("back\n");
        ASSERT_EQ(job.next_event(status), 'X') << job.out();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << job.out();
        EXPECT_TRUE(contains(job.out(), "done:back")) << job.out();
    }
}

// When the daemon dies under a full-screen program, the client leaves the
// alternate screen and shows the cursor again.
TEST_F(Exec, TheScreenComesBackWhenTheDaemonDies) {
    const fs::path pid_file = d.root() / "fullscreen";
    TerminalJob job({QAVIX_CLI_BIN, "exec", "--", "sh", "-c",
                     "printf '\\033[?1049h\\033[?25l'; echo $$ > " + pid_file.string() + "; sleep 30"},
                    d.environment(), size_of(24, 80));
    ASSERT_FALSE(wait_for_pid(pid_file).empty());
    ASSERT_TRUE(job.wait_relaying(SIGTSTP, true));
    d.process()->kill();
    int status = -1;
    ASSERT_EQ(job.next_event(status), 'X') << job.out();
    EXPECT_TRUE(contains(job.out(), "\x1b[?1049l\x1b[?25h")) << job.out();
    EXPECT_TRUE(contains(job.out(), "the daemon stopped while the program ran")) << job.out();
}

// A closed standard output is not taken by the daemon connection: the
// client holds it on the null device, so the program's output goes there.
TEST_F(Exec, ClosedStandardStreamsAreNotTakenByTheConnection) {
    auto r = d.run("/bin/sh", {"-c", "\"$0\" exec -- sh -c 'echo hi && echo written >&2' >&-", QAVIX_CLI_BIN});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "written\n");
}

// A client that ends its input and half-closes its connection still gets the
// program's output and its exit status, as a run's client gets its answer.
TEST_F(Exec, AHalfClosedClientStillGetsTheAnswer) {
    auto c = d.connect();
    ASSERT_TRUE(c->connected());
    std::string request = R"({"method":"exec","params":{"program":"/bin/sh","args":["sh","-c","sleep 0.3; echo hi"],)"
                          R"("env":[],"inject":{}}})" "\n";
    ASSERT_TRUE(c->send(request));
    const auto started = c->read_line();
    ASSERT_TRUE(started);
    EXPECT_TRUE(contains(*started, "\"success\":true")) << *started;
    std::string end;
    protocol::append_frame(end, protocol::FrameType::StdinEnd, "");
    ASSERT_TRUE(c->send(end));
    c->shutdown_send();
    const auto rest = c->read_to_end();
    ASSERT_TRUE(rest);
    protocol::FrameReader reader;
    reader.feed(*rest);
    protocol::Frame f;
    std::string out;
    std::optional<std::uint32_t> exit;
    while (reader.next(f) == protocol::FrameReader::Next::Frame) {
        if (f.type == protocol::FrameType::Stdout) out.append(f.payload);
        if (f.type == protocol::FrameType::Exit) exit = f.u32();
    }
    EXPECT_EQ(out, "hi\n");
    EXPECT_EQ(exit, 0u);
}

// What a client may say about the program's terminal is checked: a stream
// name that is none is refused before anything runs, and keys for a
// terminal the program does not have end the session unserved.
TEST_F(Exec, TerminalRequestsAreCheckedAsTheyCome) {
    {
        auto c = d.connect();
        ASSERT_TRUE(c->connected());
        ASSERT_TRUE(c->send(R"({"method":"exec","params":{"program":"/bin/true","args":["true"],"env":[],)"
                            R"("inject":{},"rows":24,"cols":80,"redirected":["stdout","stdpin"]}})" "\n"));
        const auto answer = c->read_line();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(contains(*answer, "\"success\":false")) << *answer;
        EXPECT_TRUE(contains(*answer, "stdpin")) << *answer;
    }
    auto c = d.connect();
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->send(R"({"method":"exec","params":{"program":"/bin/sh","args":["sh","-c","sleep 2; echo hi"],)"
                        R"("env":[],"inject":{}}})" "\n"));
    const auto started = c->read_line();
    ASSERT_TRUE(started);
    EXPECT_TRUE(contains(*started, "\"success\":true")) << *started;
    std::string keys;
    protocol::append_frame(keys, protocol::FrameType::TerminalInput, "x");
    ASSERT_TRUE(c->send(keys));
    const auto rest = c->read_to_end();
    ASSERT_TRUE(rest);
    protocol::FrameReader reader;
    reader.feed(*rest);
    protocol::Frame f;
    bool exited = false;
    while (reader.next(f) == protocol::FrameReader::Next::Frame) exited = exited || f.type == protocol::FrameType::Exit;
    EXPECT_FALSE(exited);
}

// A value too large for any environment: set and import warn, and exec says
// which secret and what the system allows, for --env and --all alike.
TEST_F(Exec, AValueTooLargeForAnEnvironmentIsNamed) {
    const std::string big(140 * 1024, 'b');
    auto set = d.cli_with_input({"set", "BIG"}, big);
    EXPECT_EQ(set.exit_code, 0) << set.err;
    EXPECT_TRUE(contains(set.err, "no program can get it in its environment")) << set.err;
    write_file(d.root() / "big.env", "BIG2=" + big + "\n");
    auto imported = d.cli({"import", (d.root() / "big.env").string()});
    EXPECT_TRUE(contains(imported.err, "'BIG2' is 143360 bytes")) << imported.err;
    for (const auto& args : {std::vector<std::string>{"exec", "--env", "V=BIG", "--", "true"},
                             std::vector<std::string>{"exec", "--all", "--", "true"}}) {
        auto r = d.cli(args);
        EXPECT_EQ(r.exit_code, 1) << args[1];
        EXPECT_TRUE(contains(r.err, "131072 bytes")) << r.err;
        EXPECT_TRUE(contains(r.err, "the secret BIG")) << r.err;
    }
}

// --no-masking passes the bytes unchanged and is written in the audit
// record; run has no such member and refuses a request that carries it.
TEST_F(Exec, NoMaskingPassesTheBytesAndIsAudited) {
    auto r = d.cli({"exec", "--no-masking", "--env", "API_KEY", "--", "sh", "-c", "printf %s \"$API_KEY\""});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "s3cr3t-api-key");
    bool audited = false;
    for (const auto& line : d.audit_lines())
        audited = audited || (contains(line, "\"command_run\"") && contains(line, "\"no_masking\":true"));
    EXPECT_TRUE(audited);
    const std::string refused = d.request(R"({"method":"run","params":{"command":"true","masking":"off"}})");
    EXPECT_TRUE(contains(refused, "\"success\":false")) << refused;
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
    // A sanitizer build's client would set its own core limit to 0 first.
    const auto sanitizer = std::getenv("ASAN_OPTIONS");
    d.set_env("ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":disable_coredump=0");
    // The caller's core limit, within the daemon's hard one.
    const std::string daemon_limits = read_file("/proc/" + std::to_string(d.process()->pid()) + "/limits");
    std::string core = "4194304";
    {
        std::istringstream in(daemon_limits.substr(daemon_limits.find("Max core file size") + 18));
        std::string soft, hard;
        in >> soft >> hard;
        if (hard != "unlimited" && std::stoull(hard) < 4194304) core = hard;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = d.root() / ("attrs " + c.name);
        fs::create_directories(dir);
        auto r = d.run("/bin/bash",
                       {"-c", "cd \"$1\" && umask 077 && ulimit -Sn 300 && ulimit -Sc 4096 && exec nice -n 7 \"$0\" " +
                                  c.invocation,
                        QAVIX_CLI_BIN, dir.string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "0077\n300\n" + core + "\n7\n600\n");
    }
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
