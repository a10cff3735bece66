// `qavix audit` end to end: the records name the secrets each command used,
// a follower sees what is written after it started and never holds up a
// write, and `verify` finds every kind of tampering.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "audit/log_files.hpp"
#include "support/daemon_fixture.hpp"

namespace qavix::testing {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Waits up to ten seconds for what `read` returns to contain `needle`.
bool wait_for_text(const std::function<std::string()>& read, std::string_view needle) {
    for (int i = 0; i < 500; ++i) {
        if (contains(read(), needle)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class AuditCommand : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(d.start());
        ASSERT_EQ(d.cli({"add", "A=alpha-value", "B=beta-value", "C=gamma-value"}).exit_code, 0);
    }
    fs::path log_file() const {
        for (const auto& e : fs::directory_iterator(d.home_state_dir() / "audit")) return e.path();
        return {};
    }
    TestDaemon d;  // development mode: a session from the start
};

TEST_F(AuditCommand, RecordsAreFoundByTheSecretsTheyUsed) {
    ASSERT_EQ(d.cli({"run", "echo $env[A] and $env[not-a-secret]"}).exit_code, 1);
    ASSERT_EQ(d.cli({"run", "echo $env[A]"}).exit_code, 0);
    ASSERT_EQ(d.cli({"exec", "--env", "B", "--", "sh", "-c", "test -n \"$B\""}).exit_code, 0);
    ASSERT_FALSE(d.wait_for_audit(R"("argv":["sh","-c",)").empty());

    const auto a = d.cli({"audit", "--secret", "A"});
    EXPECT_EQ(a.exit_code, 0) << a.err;
    const auto a_lines = lines_of(a.out);
    ASSERT_EQ(a_lines.size(), 2u) << a.out;
    EXPECT_TRUE(contains(a_lines[0], "command_error    failure  A  echo $env[A] and $env[not-a-secret]"))
        << a_lines[0];
    EXPECT_TRUE(contains(a_lines[1], "command_run      success  A  exit 0  echo $env[A]")) << a_lines[1];

    const auto b = d.cli({"audit", "--secret", "B", "--type", "command_run"});
    ASSERT_EQ(lines_of(b.out).size(), 1u) << b.out;
    EXPECT_TRUE(contains(b.out, "command_run      success  B  exit 0  sh -c test -n \"$B\"")) << b.out;

    const auto c = d.cli({"audit", "--secret", "C"});
    EXPECT_EQ(c.exit_code, 0);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "No records match.\n");
    // A text typed where a name goes is no name.
    EXPECT_EQ(d.cli({"audit", "--secret", "not-a-secret"}).out, "");

    // --json: the records exactly as stored, newest last.
    const auto stored = d.cli({"audit", "--json", "--secret", "A", "--limit", "1"});
    const auto audit = d.audit_lines();
    std::string expected;
    for (const auto& line : audit)
        if (contains(line, R"("command":"echo $env[A]")")) expected = line + "\n";
    EXPECT_EQ(stored.out, expected);

    // Without a session nothing is shown; a type that does not exist is a usage error.
    EXPECT_EQ(d.cli({"audit", "--type", "command_runs"}).exit_code, 2);
    ASSERT_EQ(d.cli({"clear"}).exit_code, 0);
    const auto locked = d.cli({"audit"});
    EXPECT_EQ(locked.exit_code, 1);
    EXPECT_EQ(locked.err, "Error: No active session\n");
    EXPECT_EQ(locked.out, "");
}

// Whoever sent a command chose its text: what reaches the terminal is escaped.
TEST_F(AuditCommand, ControlCharactersNeverReachTheTerminal) {
    const std::string osc52 = "\x1b]52;c;aGVsbG8=\x07";
    ASSERT_EQ(d.cli({"run", "true " + osc52}).exit_code, 0);
    const auto shown = d.cli({"audit", "--type", "command_run"});
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.out.find('\x07'), std::string::npos);
    EXPECT_TRUE(contains(shown.out, "true \\x1b]52;c;aGVsbG8=\\x07")) << shown.out;
}

TEST_F(AuditCommand, FollowShowsWhatIsWrittenAfterItStarted) {
    ASSERT_EQ(d.cli({"run", "echo before"}).exit_code, 0);
    auto follower = Process::start(QAVIX_CLI_BIN, {"audit", "--follow", "--type", "command_run"}, d.environment(),
                                   d.root() / "follow.out", d.root() / "follow.err");
    // The history comes first, read after the follower began to listen.
    ASSERT_TRUE(wait_for_text([&] { return follower->out(); }, "echo before")) << follower->err();
    ASSERT_EQ(d.cli({"run", "echo $env[C] after"}).exit_code, 0);
    EXPECT_TRUE(wait_for_text([&] { return follower->out(); }, "command_run      success  C  exit 0  echo $env[C] after"))
        << follower->out();
    EXPECT_TRUE(follower->running());
    follower->send_interrupt();
    EXPECT_TRUE(follower->wait(10s).has_value());
}

// A follower that reads nothing holds up no write: the records it cannot
// take are dropped for it, and it is told so when it reads again.
TEST_F(AuditCommand, AStalledFollowerDelaysNoWrite) {
    auto stalled = d.connect();
    ASSERT_TRUE(stalled->send(R"({"method":"audit_query","params":{"follow":true,"limit":0}})" "\n"));
    ASSERT_FALSE(d.wait_for_audit(R"("event_type":"client_connect")").empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it begin to listen
    for (int i = 0; i < 1500; ++i) ASSERT_EQ(d.request(R"({"method":"list"})").rfind(R"({"success":true)", 0), 0u);
    bool told = false;
    for (int i = 0; i < 6000 && !told; ++i) {
        auto line = stalled->read_line();
        if (!line) break;
        told = contains(*line, R"("note":")") && contains(*line, "records were written but are not shown here");
    }
    EXPECT_TRUE(told);
}

// The tampering a verify finds, each in a log the daemon wrote; the daemon is
// stopped while the file is changed, as a forger would do it.
TEST_F(AuditCommand, VerifyFindsChangedRemovedAndInsertedLines) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(d.cli({"run", "echo $env[A] " + std::to_string(i)}).exit_code, 0);
    const auto head = d.cli({"audit", "head"});
    ASSERT_EQ(head.exit_code, 0) << head.err;
    ASSERT_EQ(d.stop(), 0);
    const fs::path file = log_file();
    const std::string original = read_file(file);
    const auto lines = lines_of(original);
    ASSERT_GT(lines.size(), 8u);
    auto join = [](const std::vector<std::string>& ls) {
        std::string out;
        for (const auto& l : ls) out += l + "\n";
        return out;
    };

    struct Case {
        std::string what;
        std::function<std::string()> change;  // the file's new content
        int status;
        std::string said;  // in the output
    };
    const std::vector<Case> cases = {
        {"nothing changed", [&] { return original; }, 0, " records, chain intact"},
        {"a byte changed",
         [&] {
             std::string s = original;
             s[s.find("echo $env[A] 1") + 13] = '7';
             return s;
         },
         1, "was changed, or records after it were removed"},
        {"a line removed",
         [&] {
             auto ls = lines;
             ls.erase(ls.begin() + 4);
             return join(ls);
         },
         1, "line 5: it does not follow audit-"},
        {"a line inserted",
         [&] {
             auto ls = lines;
             ls.insert(ls.begin() + 4, ls[2]);
             return join(ls);
         },
         1, "line 5: it was inserted"},
        {"a torn last line, cut back at start", [&] { return original + R"({"timestamp":17975)"; }, 0,
         "a torn record (18 bytes) was cut back when the daemon started after a crash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file, c.change());
        ASSERT_TRUE(d.start());
        const auto v = d.cli({"audit", "verify"});
        EXPECT_EQ(v.exit_code, c.status) << v.out << v.err;
        EXPECT_TRUE(contains(v.out + v.err, c.said)) << v.out << v.err;
        ASSERT_EQ(d.stop(), 0);
    }

    // A cut tail is seen against the head saved before it.
    write_file(file, join(std::vector<std::string>(lines.begin(), lines.end() - 3)));
    ASSERT_TRUE(d.start());
    const std::string saved = head.out.substr(0, head.out.find('\n'));
    EXPECT_EQ(d.cli({"audit", "verify"}).exit_code, 0);
    const auto cut = d.cli({"audit", "verify", "--head", saved});
    EXPECT_EQ(cut.exit_code, 1);
    EXPECT_TRUE(contains(cut.err, "the saved head is not in the log")) << cut.err;
}

// A new day's file goes on from the last whole record of the day before,
// after cutting off a record a crash left torn there.
TEST(AuditChain, ADaysFirstRecordNamesTheLastOneBefore) {
    TestDaemon d;
    const fs::path dir = d.home_state_dir() / "audit";
    fs::create_directories(dir);
    const std::string last = R"({"timestamp":1577836800000,"event_type":"daemon_stop","result":"success"})";
    write_file(dir / "audit-2020-01-01.jsonl", last + "\n" + R"({"timestamp":15778)");
    ASSERT_TRUE(d.start());
    const std::string first = d.wait_for_audit(R"("event_type":"daemon_start")");
    EXPECT_TRUE(contains(first, R"("torn_bytes":18,"prev":")" + audit::line_hash(last) + "\"}")) << first;
    EXPECT_EQ(read_file(dir / "audit-2020-01-01.jsonl"), last + "\n");
    const auto v = d.cli({"audit", "verify"});
    EXPECT_EQ(v.exit_code, 0) << v.err;
    EXPECT_TRUE(contains(v.out, "1 record at the start was written before records were chained")) << v.out;
}

TEST_F(AuditCommand, TheFormsTakeOnlyTheirOptions) {
    const auto head = d.cli({"audit", "head"});
    EXPECT_EQ(head.exit_code, 0);
    EXPECT_TRUE(std::regex_match(head.out, std::regex("[0-9a-f]{64}  audit-[0-9]{4}-[0-9]{2}-[0-9]{2}\\.jsonl record [0-9]+\n")))
        << head.out;
    EXPECT_EQ(d.cli({"audit", "verify", "--head", head.out}).exit_code, 0);
    EXPECT_EQ(d.cli({"audit", "head", "--since", "1h"}).exit_code, 2);
    EXPECT_EQ(d.cli({"audit", "--head", "x"}).exit_code, 2);
    EXPECT_EQ(d.cli({"audit", "verifyy"}).exit_code, 2);
    EXPECT_EQ(d.cli({"audit", "--since", "yesterday"}).exit_code, 2);
}

}  // namespace
}  // namespace qavix::testing
