// End to end with the real qavix-daemon and qavix programs: the development
// session flow, persistence across restarts, bad input on the socket, and
// start-up and shutdown behaviour.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "keystore/records.hpp"
#include "support/daemon_fixture.hpp"
#include "util/codec.hpp"

namespace qavix::testing {
namespace {

// Base64 of 32 fixed bytes: test keys only.
const std::string kKeyA = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
// A second well-formed key, so that a vault written under the first meets a key that is valid but
// wrong.
const std::string kKeyB = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";

// Without this variable a development daemon makes a key of its own and stores it, as the
// generated key test shows. A fixed key lets one fixture open, or fail to open, a vault that
// another wrote.
DaemonOptions with_key(const std::string& key) {
    DaemonOptions o;
    o.env["QAVIX_DEV_MASTER_KEY"] = key;
    return o;
}

// Streamed into assertions on start, so it is built only when one fails.
std::string starts_text(const TestDaemon& d) { return "stdout:\n" + d.log() + "\nstderr:\n" + d.error_text(); }

// A socket of another user where the client looks: the client must learn
// who serves it before it writes anything, and refuse.
TEST(DaemonCli, ClientRefusesAnEndpointOfAnotherUser) {
    // The child below gives up its identity for uid 65534, which only root may do.
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: acting as a second user (uid 65534) needs root";
    TestDaemon d(with_key(kKeyA));
    const fs::path dir = d.root() / "foreign";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
    // The other user must pass through the fixture's root to reach the open folder. The add option
    // keeps the bits already set.
    fs::permissions(d.root(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec,
                    fs::perm_options::add);
    const std::string path = (dir / "sock").string();

    // Carries two messages from the child: one byte telling whether it listens, then the count of
    // bytes received.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    // The child must leave by _exit: returning would run the rest of the test and the fixture's
    // destructor a second time.
    if (pid == 0) {
        // The other user: listens, and reports how many bytes the client sent.
        ::close(report[0]);
        // Stays -1 if no listener came up, so that case cannot be mistaken for a client that sent
        // nothing.
        long received = -1;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and the last byte is left out of the copy, so the path stays
        // terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // The group is changed first, as the process may not do so once it has dropped root.
        // Binding and listening follow the switch, so the socket belongs to the other user.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0 && fd >= 0 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0) {
            (void)!::write(report[1], "R", 1);
            const int c = ::accept(fd, nullptr, nullptr);
            received = 0;
            pollfd p{c, POLLIN, 0};
            char buf[256];
            // Ends when the client closes the connection or three seconds pass without data.
            while (c >= 0 && ::poll(&p, 1, 3000) > 0) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                received += n;
            }
        } else {
            (void)!::write(report[1], "F", 1);
        }
        (void)!::write(report[1], &received, sizeof received);
        ::_exit(0);
    }
    ::close(report[1]);
    char ready = 0;
    // Waits until the other user listens, so the client cannot come too early. The parent has
    // closed its own writing end, so a child that dies silently gives end of file here, not a
    // hang.
    ASSERT_EQ(::read(report[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'R') << "the other user's socket did not start";

    // Only this client looks at the foreign socket; the fixture's own daemon is never started.
    d.set_env("QAVIX_PIPE_NAME", path);
    auto add = d.cli({"add", "API_KEY=s3cr3t-value"});
    EXPECT_NE(add.exit_code, 0);
    // The message must name both the path and the uid, so the user can tell whose socket it was.
    EXPECT_NE(add.err.find("Refusing to talk to " + path + ": it is served by uid 65534"), std::string::npos)
        << add.out << add.err;
    EXPECT_EQ(add.out.find("s3cr3t-value"), std::string::npos);

    long received = -1;
    // The count is written in one piece far below the pipe's atomic size, so a single read gets
    // all of it.
    EXPECT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
    EXPECT_EQ(received, 0) << "the client wrote to another user's socket";
    ::close(report[0]);
    ::waitpid(pid, nullptr, 0);
}

// ---- the main job ----

TEST(DaemonCli, DevelopmentSessionFlowAndRestart) {
    // One fixture carries the whole story, and the steps depend on each other: the secrets added
    // first are used, locked away by clear, and found again after the restart.
    TestDaemon d(with_key(kKeyA));
    ASSERT_TRUE(d.start()) << starts_text(d);

    auto add = d.cli({"add", "API_KEY=s3cr3t-value", "DB_PASS=p w"});
    EXPECT_EQ(add.exit_code, 0) << add.err;
    EXPECT_EQ(add.out, "Unlocked (2 secrets)\n");

    auto list = d.cli({"list"});
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_EQ(list.out, "2 secret(s):\n  API_KEY\n  DB_PASS\n");

    auto run = d.cli({"run", "echo token=$env[API_KEY] pass=$env[DB_PASS]"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The markers show two things at once: the placeholders were replaced with the real values,
    // and those values were masked on the way back.
    EXPECT_EQ(run.out, "token=[REDACTED:API_KEY] pass=[REDACTED:DB_PASS]\n");

    // The command's own status comes back as the client's.
    auto failing = d.cli({"run", "echo", "$env[API_KEY];", "exit", "3"});
    // The words are joined with spaces into one command line, so the shell sees the semicolon and
    // runs exit 3 after the echo.
    EXPECT_EQ(failing.exit_code, 3);
    EXPECT_EQ(failing.out, "[REDACTED:API_KEY]\n");

    EXPECT_EQ(d.cli({"status"}).out, "Session active (no expiry)\n");
    // 600 s less the moment between the extension and the answer.
    EXPECT_TRUE(contains(d.cli({"extend", "--ttl", "600"}).out, "Session extended (00h ")) << "extend";
    EXPECT_TRUE(contains(d.cli({"status"}).out, "Session active (00h "));
    EXPECT_EQ(d.cli({"clear"}).out, "OK\n");
    EXPECT_EQ(d.cli({"status"}).out, "No active session\n");
    auto after_clear = d.cli({"list"});
    EXPECT_EQ(after_clear.exit_code, 1);
    EXPECT_EQ(after_clear.err, "Error: No active session\n");

    // The vault on disk is encrypted.
    const std::string vault = read_file(d.vault_path());
    // An empty text would pass the two checks below without proving anything.
    ASSERT_FALSE(vault.empty());
    EXPECT_FALSE(contains(vault, "s3cr3t-value"));
    EXPECT_FALSE(contains(vault, "API_KEY"));

    EXPECT_EQ(d.stop(), 0);
    ASSERT_TRUE(d.start()) << starts_text(d);
    // The session was cleared before the stop, so these names can only come from the vault on
    // disk, opened again with the same key.
    EXPECT_EQ(d.cli({"list"}).out, "2 secret(s):\n  API_KEY\n  DB_PASS\n");
    EXPECT_EQ(d.cli({"run", "echo $env[DB_PASS]"}).out, "[REDACTED:DB_PASS]\n");

    // Nothing secret reached the log or the audit records.
    for (const auto& text : {d.log(), read_file(d.root() / "daemon-1.out")}) {
        EXPECT_FALSE(contains(text, "s3cr3t-value"));
        // Requiring the warning in both texts also proves that neither is empty, so the missing
        // value means something.
        EXPECT_TRUE(contains(text, "DO NOT use this distribution for real secrets"));
    }
    for (const auto& line : d.audit_lines()) EXPECT_FALSE(contains(line, "s3cr3t-value")) << line;
}

// With no key given, the daemon makes one at the first start. The second start has to find that
// same key, or the vault written in between could not be opened.
TEST(DaemonCli, GeneratedDevelopmentKeyIsKeptAndReused) {
    TestDaemon d;
    ASSERT_TRUE(d.start()) << starts_text(d);
    EXPECT_EQ(d.cli({"status"}).out, "Session active (no expiry)\n");
    EXPECT_EQ(d.cli({"list"}).out, "0 secret(s):\n");
    EXPECT_EQ(d.cli({"add", "TOKEN=t0k3n-value"}).exit_code, 0);
    EXPECT_EQ(d.stop(), 0);

    const fs::path key_file = d.data_dir() / "dev-master.key";
    ASSERT_TRUE(fs::exists(key_file));
    // Masking with perms::all drops the file type bits, leaving exactly read and write for the
    // owner to compare.
    EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string key = read_file(key_file);

    ASSERT_TRUE(d.start()) << starts_text(d);
    EXPECT_EQ(d.cli({"list"}).out, "1 secret(s):\n  TOKEN\n");
    // Listing TOKEN shows that the key still opens the vault; this shows that the file was not
    // written anew.
    EXPECT_EQ(read_file(key_file), key);
}

TEST(DaemonCli, DefaultDataDirectoryInDevelopmentMode) {
    DaemonOptions o = with_key(kKeyA);
    // With no folder configured, the data must land under the home directory, in the path checked
    // below.
    o.config_dir = false;
    TestDaemon d(o);
    ASSERT_TRUE(d.start()) << starts_text(d);
    EXPECT_EQ(d.cli({"add", "A=1"}).exit_code, 0);
    EXPECT_TRUE(fs::exists(d.home() / ".qavix-dev" / "vault" / "secrets.enc"));
}

// A development vault that cannot be opened stops the start and stays as it was.
TEST(DaemonCli, UnreadableDevelopmentVaultIsRefusedAndLeftAlone) {
    // A vault written under key A.
    std::string good_vault;
    {
        // The block ends this daemon before the cases run; only the bytes of its vault are kept.
        TestDaemon writer(with_key(kKeyA));
        ASSERT_TRUE(writer.start()) << starts_text(writer);
        ASSERT_EQ(writer.cli({"add", "A=1"}).exit_code, 0);
        good_vault = read_file(writer.vault_path());
    }
    ASSERT_FALSE(good_vault.empty());

    // Each case puts these vault bytes in place before the start and starts the daemon with this
    // key.
    struct Case {
        std::string name;
        std::string vault;
        std::string key;
    };
    // One bit of the IV flipped: without the MAC, a value would change.
    auto env = keystore::parse_encrypted_env(good_vault);
    ASSERT_TRUE(env.ok()) << env.error();
    Bytes data = *base64_decode(env->data);
    // Flips a single bit of the fourth byte, as from 0x10 to 0x14.
    data[3] ^= 0x04;
    // Encoded again, so the file is still well-formed JSON and base64 and the key is right. Only
    // the integrity check can notice the change.
    env->data = base64_encode(data);
    // The empty file matters most: it is present but has no content, and must be refused like the
    // others, not taken for a first start and filled with a new vault.
    const std::vector<Case> cases = {
        {"other key", good_vault, kKeyB},
        {"IV bit flipped", keystore::to_compact_json(*env), kKeyA},
        {"truncated", good_vault.substr(0, good_vault.size() / 2), kKeyA},
        {"garbage", "this is not a vault\n", kKeyA},
        {"empty", "", kKeyA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDaemon d(with_key(c.key));
        write_file(d.vault_path(), c.vault);
        // The vault file must be in place before this call, since the daemon reads it while
        // starting.
        EXPECT_FALSE(d.start());
        EXPECT_EQ(d.wait_exit(), 1);
        EXPECT_TRUE(contains(d.error_text(), "Error: \"dev vault decrypt failed: ")) << d.error_text();
        EXPECT_TRUE(contains(d.log(), "Refusing to overwrite.")) << d.log();
        // Comparing the bytes proves that the refused vault can still be recovered with the right
        // key or a repair.
        EXPECT_EQ(read_file(d.vault_path()), c.vault);
        // daemon_start was written, no daemon_stop follows.
        auto audit = d.audit_lines();
        // front() on an empty vector is undefined, so the test has to stop here if no record was
        // written.
        ASSERT_FALSE(audit.empty());
        EXPECT_TRUE(contains(audit.front(), "\"daemon_start\""));
        for (const auto& line : audit) EXPECT_FALSE(contains(line, "daemon_stop"));
    }
}

TEST(DaemonCli, InvalidDevelopmentKeyStopsTheStart) {
    // Three ways to be wrong: characters outside the alphabet, a valid text of four characters
    // that gives 3 bytes where 32 are needed, and a good key with more text after its padding.
    for (const std::string& key : std::vector<std::string>{"not base64", "QUFB", kKeyA + "QUFB"}) {
        TestDaemon d(with_key(key));
        EXPECT_FALSE(d.start());
        EXPECT_EQ(d.wait_exit(), 1);
        EXPECT_TRUE(contains(d.error_text(), "Error: \"")) << d.error_text();
        EXPECT_FALSE(contains(d.error_text(), key)) << "the key text must not be echoed";
        // A bad key must stop the start before a vault is created.
        EXPECT_FALSE(fs::exists(d.vault_path()));
    }
}

// ---- the socket ----

TEST(DaemonCli, BadInputOnTheSocket) {
    // The blocks share one daemon on purpose: damage done by one bad client would show in the next
    // block or in the checks at the end.
    TestDaemon d(with_key(kKeyA));
    ASSERT_TRUE(d.start()) << starts_text(d);

    {  // malformed JSON gets an error and the connection stays usable
        auto c = d.connect();
        ASSERT_TRUE(c->connected());
        // The newline ends the request in the middle of the object, so the parser runs out of
        // text.
        ASSERT_TRUE(c->send("{\"method\":\n"));
        auto first = c->read_line();
        ASSERT_TRUE(first);
        EXPECT_TRUE(contains(*first, R"({"success":false,"error":"Invalid request: )")) << *first;
        // An empty line is a request too and gets an error; skipping it would leave this client
        // waiting for an answer.
        ASSERT_TRUE(c->send("\n"));
        auto empty = c->read_line();
        ASSERT_TRUE(empty);
        EXPECT_TRUE(contains(*empty, "EOF while parsing a value")) << *empty;
        // Two requests in one write, the first ending in CRLF. Both must be found in the buffer
        // and answered in order; a remaining of -1 stands for no expiry.
        ASSERT_TRUE(c->send("{\"method\":\"status\"}\r\n{\"method\":\"list\"}\n"));
        EXPECT_EQ(c->read_line(), R"({"success":true,"data":{"active":true,"remaining":-1}})");
        EXPECT_EQ(c->read_line(), R"({"success":true,"data":{"names":[]}})");
    }
    {  // invalid UTF-8 closes the connection without an answer
        auto c = d.connect();
        ASSERT_TRUE(c->send("{\"method\":\"st\xff\xfe\"}\n"));
        EXPECT_TRUE(c->wait_closed());
    }
    {  // an over-long line does not get served and the connection ends
        auto c = d.connect();
        // Two MiB without a newline, so the line never ends and the daemon has to give up on its
        // size alone.
        const std::string huge(2 * 1024 * 1024, 'x');
        // The result is ignored, since the daemon may close the connection while this is still
        // being written.
        c->send(huge);
        auto answer = c->read_line();
        // Whether an answer arrives before the close depends on timing, so none is required; if
        // one comes, it must be a refusal.
        if (answer) { EXPECT_TRUE(contains(*answer, "\"success\":false")) << answer->substr(0, 200); }
        EXPECT_TRUE(c->wait_closed());
    }
    {  // a client that leaves in the middle of a request
        auto c = d.connect();
        c->send("{\"method\":\"sta");
        c->close();
    }
    {  // a client that leaves before reading its answer
        auto c = d.connect();
        // The command still runs, and its answer then meets a closed connection, which must not
        // end the daemon.
        c->send("{\"method\":\"run\",\"params\":{\"command\":\"echo slow\"}}\n");
        c->close();
    }
    // A new connection after the bad ones shows that the daemon still serves and that its session
    // is untouched.
    EXPECT_EQ(d.request(R"({"method":"status"})"), R"({"success":true,"data":{"active":true,"remaining":-1}})");
    EXPECT_TRUE(d.running());
    EXPECT_TRUE(contains(d.log(), "stream did not contain valid UTF-8")) << d.log();
}

TEST(DaemonCli, RunErrorsReachTheClient) {
    TestDaemon d(with_key(kKeyA));
    ASSERT_TRUE(d.start()) << starts_text(d);
    ASSERT_EQ(d.cli({"add", "KNOWN=v4lue"}).exit_code, 0);

    auto unknown = d.cli({"run", "echo $env[NOPE]"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.err, "Error: Secret not found: NOPE\n");
    EXPECT_EQ(unknown.out, "");

    const std::string missing_dir = (d.root() / "no-such-dir").string();
    // Sent as a raw request because the client would fill in its own working directory, which
    // exists.
    auto no_dir =
        d.request(R"({"method":"run","params":{"command":"echo hi","working_dir":")" + missing_dir + "\"}}");
    EXPECT_TRUE(contains(no_dir, R"({"success":false,"error":")")) << no_dir;
    // The wording of the cause is left open, but it may not be empty.
    EXPECT_FALSE(contains(no_dir, "\"error\":\"\"")) << no_dir;

    // Both failures are audited as command errors.
    int errors = 0;
    for (const auto& line : d.audit_lines())
        if (contains(line, "\"command_error\"")) ++errors;
    // One for the unknown name and one for the missing folder: a command that fails before it runs
    // is still recorded, once.
    EXPECT_EQ(errors, 2);
}

// ---- start and stop ----

TEST(DaemonCli, SecondDaemonOnTheSameSocketGivesUp) {
    TestDaemon d(with_key(kKeyA));
    ASSERT_TRUE(d.start()) << starts_text(d);
    // Folders of its own: only the socket is shared.
    d.set_env("QAVIX_CONFIG_DIR", (d.root() / "data2").string());
    d.set_env("HOME", (d.root() / "home2").string());
    auto second = d.start_another("second");
    EXPECT_EQ(second->wait(15s), 1);
    // The reason appears in the second daemon's own output, and the exit status alone would not
    // tell it from another failure.
    EXPECT_TRUE(contains(second->out(), "Pipe listener error: ")) << second->out() << second->err();
    EXPECT_TRUE(d.running());
    // The loser must not remove or take over the socket file, or this client could no longer reach
    // the first daemon.
    EXPECT_EQ(d.cli({"status"}).out, "Session active (no expiry)\n");
}

TEST(DaemonCli, SignalsStopTheDaemonInOrder) {
    // SIGTERM and SIGINT must lead to the same orderly end, each tried on a new daemon.
    for (const bool interrupt : {false, true}) {
        TestDaemon d(with_key(kKeyA));
        ASSERT_TRUE(d.start()) << starts_text(d);
        if (interrupt)
            d.process()->send_interrupt();
        else
            d.process()->send_terminate();
        EXPECT_EQ(d.wait_exit(), 0);
        // daemon_stop is written (the audit line in the log), then the log says so.
        const std::string log = d.log();
        const auto stop_written = log.find("event_type=daemon_stop");
        const auto shutting_down = log.find("Shutting down daemon");
        // Must come before the comparison: npos is the largest value, so a missing shutdown line
        // would let it pass. A missing stop line gives npos on the other side and fails it.
        ASSERT_NE(shutting_down, std::string::npos) << log;
        EXPECT_LT(stop_written, shutting_down) << log;
        auto audit = d.audit_lines();
        ASSERT_GE(audit.size(), 2u);
        EXPECT_TRUE(contains(audit.front(), "\"daemon_start\""));
        int stops = 0;
        for (const auto& line : audit) stops += contains(line, "\"event_type\":\"daemon_stop\"") ? 1 : 0;
        // Exactly one record, so that neither signal path writes the stop twice or leaves it out.
        EXPECT_EQ(stops, 1);
    }
}

// Outside development mode there is no key to open a vault with at the start, so commands are
// refused until someone authenticates. The second half starts one daemon per log filter.
TEST(DaemonCli, NormalModeStartsLockedAndLogsByFilter) {
    DaemonOptions o;
    o.dev_mode = false;
    TestDaemon d(o);
    ASSERT_TRUE(d.start()) << starts_text(d);
    EXPECT_EQ(d.cli({"status"}).out, "No active session\n");
    auto run = d.cli({"run", "echo hi"});
    EXPECT_EQ(run.err, "Error: No active session - authenticate first\n");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(d.stop(), 0);
    EXPECT_FALSE(contains(d.log(), "QAVIX_DEV_MODE"));
    EXPECT_TRUE(contains(d.log(), "INFO")) << d.log();
    EXPECT_TRUE(contains(d.log(), "qavix_daemon")) << d.log();
    // Only development mode may leave a key file on disk.
    EXPECT_FALSE(fs::exists(d.data_dir() / "dev-master.key"));

    struct Case {
        std::string filter;
        bool info_expected;
        bool warning_expected;
    };
    // A plain level applies everywhere, and a directive with a name overrides it for that part.
    // The shutdown line is an info message of qavix_daemon itself, so the second filter lets it
    // through, but the third, which opens only the session part, does not. An unknown level gives
    // a warning on standard error.
    for (const auto& c : std::vector<Case>{{"warn", false, false},
                                           {"warn,qavix_daemon=info", true, false},
                                           {"off,qavix_daemon::session=info", false, false},
                                           {"qavix_daemon=bogus", false, true}}) {
        SCOPED_TRACE(c.filter);
        TestDaemon f(o);
        f.set_env("QAVIX_LOG", c.filter);
        ASSERT_TRUE(f.start()) << starts_text(f);
        EXPECT_EQ(f.stop(), 0);
        EXPECT_EQ(contains(f.log(), "Shutting down daemon"), c.info_expected) << f.log();
        EXPECT_EQ(contains(f.error_text(), "QAVIX_LOG"), c.warning_expected) << f.error_text();
        // A filter that cannot be used leaves the log empty instead of falling back to the default
        // level.
        if (c.warning_expected) { EXPECT_EQ(f.log(), ""); }
    }
}

// ---- the client on its own ----

TEST(DaemonCli, ClientWithoutDaemon) {
    // Never started, so nothing listens on the socket path.
    TestDaemon d;
    auto r = d.cli({"status"});
    EXPECT_EQ(r.exit_code, 1);
    // The system's own reason stands between the two checked parts, so it is not compared.
    EXPECT_TRUE(contains(r.err, "Cannot connect to daemon at " + d.socket_path() + ": ")) << r.err;
    EXPECT_TRUE(contains(r.err, ". Is qavix daemon running? Start with: qavix daemon\n")) << r.err;
}

TEST(DaemonCli, ClientUsageAndArgumentErrors) {
    TestDaemon d;  // not started: nothing may be sent
    const std::string usage_head = "qavix — WebAuthn PRF secret manager\n\nUsage:\n";
    struct Case {
        std::vector<std::string> args;
        std::string err_prefix;
    };
    // Command names are case-sensitive, so Status is unknown. One bad pair among good ones fails
    // the whole add, before a connection is tried. Even help goes to standard error with status 1.
    const std::vector<Case> cases = {
        {{}, usage_head},
        {{"help"}, usage_head},
        {{"-h"}, usage_head},
        {{"--help"}, usage_head},
        {{"frobnicate"}, "Unknown command: frobnicate\n" + usage_head},
        {{"Status"}, "Unknown command: Status\n"},
        {{"run"}, "Usage: qavix run 'command with $env[NAME]'\n"},
        {{"add"}, "Usage: qavix add KEY=VALUE [KEY2=VALUE2 ...]\n"},
        {{"add", "A=1", "broken", "B=2"}, "Invalid format: 'broken'. Use KEY=VALUE\n"},
        {{"add", "A=\xff"}, "Error: arguments must be valid UTF-8 text\n"},
    };
    for (const auto& c : cases) {
        auto r = d.cli(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.err_prefix;
        // Compares only the beginning, so rows can give the first line or heading without
        // repeating the whole usage text.
        EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix);
        EXPECT_EQ(r.out, "");
    }
    auto usage = d.cli({"help"});
    EXPECT_TRUE(contains(usage.err, "  qavix unlock [--ttl SECS]         Unlock vault via WebAuthn (default: 2h)\n"));
    EXPECT_TRUE(contains(usage.err, "  qavix wa-state                   Check WebAuthn 2FA state\n"));
}

// Requests as sent and responses as printed, against a stand-in daemon.
TEST(DaemonCli, ClientRequestsAndPrinting) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> response;
        // Rows for run leave out the working directory, which with_working_dir puts in before the
        // comparison.
        std::string request;
        std::string out;
        std::string err;
        // For run this is the command's own status from the answer, and 255 when the answer has
        // none.
        int exit_code;
    };
    // Times are cut to whole minutes: 3661 seconds print as 01h 01m, and 360000 as 100h, so hours
    // may outgrow two digits. In list, the 7 counts among the 3 entries but is not printed, as it
    // is no string. In add, B=x=y splits at the first equals sign, and the later A replaces the
    // first. Three secrets are sent, yet 4 is printed, since the number comes from the answer.
    const std::vector<Case> cases = {
        {{"status"}, R"({"success":true,"data":{"active":true,"remaining":3661}})", R"({"method":"status"})",
         "Session active (01h 01m remaining)\n", "", 0},
        {{"status"}, R"({"success":true,"data":{"active":true,"remaining":0}})", R"({"method":"status"})",
         "Session active (00h 00m remaining)\n", "", 0},
        {{"status"}, R"({"success":true,"data":{"active":true,"remaining":-1}})", R"({"method":"status"})",
         "Session active (no expiry)\n", "", 0},
        {{"status"}, R"({"success":true,"data":{"active":false,"remaining":99}})", R"({"method":"status"})",
         "No active session\n", "", 0},
        {{"list"}, R"({"success":true,"data":{"names":["A","B",7]}})", R"({"method":"list"})",
         "3 secret(s):\n  A\n  B\n", "", 0},
        {{"clear"}, R"({"success":true})", R"({"method":"clear"})", "OK\n", "", 0},
        {{"wa-state"}, R"({"success":true,"data":{"configured":true,"enabled":false,"unlock_enabled":true}})",
         R"({"method":"check_wa_state"})",
         "WebAuthn configured: true\nWebAuthn 2FA (reveal): disabled\nWebAuthn 2FA (unlock): enabled\n", "", 0},
        {{"extend", "--ttl", "90"}, R"({"success":true,"data":{"remaining":7200}})",
         R"({"method":"extend","params":{"ttl":90}})", "Session extended (02h 00m remaining)\n", "", 0},
        {{"extend", "--ttl", "+90"}, R"({"success":true,"data":{"remaining":360000}})",
         R"({"method":"extend","params":{"ttl":90}})", "Session extended (100h 00m remaining)\n", "", 0},
        {{"add", "A=1", "B=x=y", "=z", "A=2"}, R"({"success":true,"data":{"count":4}})",
         R"({"method":"add_secrets","params":{"secrets":{"":"z","A":"2","B":"x=y"}}})", "Unlocked (4 secrets)\n",
         "Warning: secret name '' cannot be used in a $env[...] placeholder: it is empty; use [A-Za-z_][A-Za-z0-9_]*\n"
         "Warning: the value of '' is shorter than 4 characters; it will be masked wherever it appears in command "
         "output\n"
         "Warning: the value of 'A' is shorter than 4 characters; it will be masked wherever it appears in command "
         "output\n"
         "Warning: the value of 'B' is shorter than 4 characters; it will be masked wherever it appears in command "
         "output\n",
         0},
        {{"run", "echo", "$env[TOKEN]", "done"}, R"({"success":true,"data":{"exit_code":0,"output":"hi"}})",
         R"({"method":"run","params":{"command":"echo $env[TOKEN] done"}})", "hi", "", 0},
        {{"run", "x"}, R"({"success":true,"data":{"exit_code":3,"output":"hi"}})",
         R"({"method":"run","params":{"command":"x"}})", "hi", "", 3},
        {{"run", "x"}, R"({"success":true,"data":{"output":"hi"}})", R"({"method":"run","params":{"command":"x"}})",
         "hi", "", 255},
        {{"list"}, R"({"success":true,"data":{"count":-4}})", R"({"method":"list"})", "{\n  \"count\": -4\n}\n", "",
         0},
        {{"list"}, R"({"success":true,"data":null})", R"({"method":"list"})", "null\n", "", 0},
        {{"list"}, R"({"success":true,"data":{"value":"v"}})", R"({"method":"list"})", "v\n", "", 0},
        {{"list"}, R"({"success":false})", R"({"method":"list"})", "", "Error: Unknown error\n", 1},
        {{"list"}, R"({"success":false,"error":"No active session"})", R"({"method":"list"})", "",
         "Error: No active session\n", 1},
        {{"list"}, R"([1,2])", R"({"method":"list"})", "", "Error: Unknown error\n", 1},
    };
    for (const auto& c : cases) {
        TestDaemon d;
        // Takes the socket path before the client runs; the fixture's real daemon is not started.
        FakeDaemon fake(d.socket_path());
        fake.respond(c.response);
        auto r = d.cli(c.args);
        SCOPED_TRACE(c.request);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // A list of one: the client must send this request and no other.
        EXPECT_EQ(fake.requests(), std::vector<std::string>{with_working_dir(c.request)});
    }
}

TEST(DaemonCli, ClientRejectsUnusableResponses) {
    // Text that is no JSON, no answer text at all, and a complete object with more text behind it.
    // The last shows that the client checks the whole line, not just its beginning.
    for (const std::optional<std::string>& response :
         {std::optional<std::string>("not json"), std::optional<std::string>(), std::optional<std::string>("{} x")}) {
        TestDaemon d;
        FakeDaemon fake(d.socket_path());
        fake.respond(response);
        auto r = d.cli({"status"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.err, "Invalid response: ")) << r.err;
    }
    TestDaemon d;
    FakeDaemon fake(d.socket_path());
    // The bad byte sits inside otherwise valid JSON. The client fails while reading the text,
    // before it parses it, hence the different message.
    fake.respond(std::string("{\"success\":true,\"data\":{\"value\":\"\xff\"}}"));
    auto r = d.cli({"status"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "Failed to read response: ")) << r.err;
}

// `qavix daemon` runs the daemon beside the client and ends with its status.
TEST(DaemonCli, DaemonCommandPassesTheDaemonStatusOn) {
    {  // a daemon that cannot start: status 1
        // A key of the wrong length stops the daemon during its start.
        TestDaemon d(with_key("QUFB"));
        auto r = d.cli({"daemon"});
        EXPECT_EQ(r.exit_code, 1);
        // The daemon's error text comes out of the client's standard error, so the user sees the
        // reason.
        EXPECT_TRUE(contains(r.err, "Error: \"")) << r.err;
    }
    {  // a daemon that finds its socket taken: status 1
        TestDaemon d(with_key(kKeyA));
        ASSERT_TRUE(d.start()) << starts_text(d);
        // Separate folders, so that the socket is the only thing the two daemons fight over.
        d.set_env("QAVIX_CONFIG_DIR", (d.root() / "data2").string());
        d.set_env("HOME", (d.root() / "home2").string());
        auto r = d.cli({"daemon"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.out, "Pipe listener error: ")) << r.out;
    }
    {  // no daemon beside the client nor on PATH
        TestDaemon d;
        // The client is copied alone into an empty folder, because it looks for the daemon beside
        // itself first.
        const fs::path lonely = d.root() / "bin" / "qavix";
        fs::create_directories(lonely.parent_path());
        fs::copy_file(QAVIX_CLI_BIN, lonely);
        // Points the search path at a folder this test never creates, so the fallback finds
        // nothing either.
        d.set_env("PATH", (d.root() / "empty").string());
        auto r = d.run(lonely, {"daemon"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.err, "Failed to exec daemon: ")) << r.err;
    }
}

// `qavix daemon` passes a termination request or a hangup on to the daemon
// and waits for it, so stopping the client stops the daemon cleanly.
TEST(DaemonCli, DaemonCommandPassesSignalsOn) {
    for (const std::string signal : {"TERM", "HUP"}) {
        SCOPED_TRACE(signal);
        TestDaemon d(with_key(kKeyA));
        // Started in the background, since the test has to send a signal while it runs. It uses
        // the fixture's environment, so the daemon it brings up listens on the fixture's socket.
        auto client = Process::start(QAVIX_CLI_BIN, {"daemon"}, d.environment(), d.root() / "client.out",
                                     d.root() / "client.err");
        bool up = false;
        // Tries up to 300 times with pauses of 20 ms, about six seconds, and goes on as soon as a
        // connection succeeds. A signal sent earlier could arrive before the daemon is ready.
        for (int i = 0; i < 300 && !up; ++i) {
            up = d.connect()->connected();
            if (!up) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(up) << client->out() << client->err();
        // Only the client's process id is signalled, so the daemon can learn of it only through
        // the client.
        auto kill = d.run("/bin/sh", {"-c", "kill -" + signal + " " + std::to_string(client->pid())});
        ASSERT_EQ(kill.exit_code, 0) << kill.err;
        // Zero is the daemon's status after an orderly stop, passed on by the client; a client
        // killed by the signal would not end this way.
        EXPECT_EQ(client->wait(15s), 0);
        EXPECT_TRUE(contains(client->out(), "Shutting down daemon")) << client->out();
        // The client must wait for the daemon, so by now nothing may answer on the socket.
        EXPECT_FALSE(d.connect()->connected()) << "the daemon outlived the client";
        int stops = 0;
        for (const auto& line : d.audit_lines()) stops += contains(line, "\"daemon_stop\"") ? 1 : 0;
        EXPECT_EQ(stops, 1);
    }
}

}  // namespace
}  // namespace qavix::testing
