// The daemon under hostile conditions: what reaches its records, what it
// leaves on disk, where it refuses to start, and how it ends.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/daemon_fixture.hpp"

namespace qavix::testing {
namespace {

// Base64 of 32 fixed bytes: a test key only.

std::string starts_text(const TestDaemon& d) { return "stdout:\n" + d.log() + "\nstderr:\n" + d.error_text(); }

std::string all_audit(const TestDaemon& d) {
    std::string out;
    for (const auto& line : d.audit_lines()) out += line + "\n";
    return out;
}

// A value sent where the decoder wanted something else comes back to the
// client in the error, but never reaches the audit file or the log.
TEST(Hardening, DecoderErrorsKeepTheirInputOutOfRecords) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start()) << starts_text(d);
    const std::vector<std::string> requests = {
        R"({"method":"add_secrets","params":{"secrets":"S3cretValue-one"}})",
        R"({"method":"S3cretValue-three"})",
        R"({"method":"store","params":{"token":"S3cretValue-four","secrets":{},"ttl":"S3cretValue-five"}})",
    };
    for (const auto& request : requests) {
        const std::string answer = d.request(request);
        EXPECT_TRUE(contains(answer, R"({"success":false,"error":"Invalid request: )")) << answer;
        EXPECT_TRUE(contains(answer, "S3cretValue")) << answer;
    }
    EXPECT_EQ(d.request(R"({"method":"add_secrets","params":{"secrets":"S3cretValue-one"}})"),
              R"({"success":false,"error":"Invalid request: invalid type: string \"S3cretValue-one\", )"
              R"(expected a map at line 1 column 61"})");
    d.stop();
    const std::string audit = all_audit(d);
    EXPECT_TRUE(contains(audit, R"("error":"invalid type: string, expected a map at line 1 column 61")")) << audit;
    EXPECT_FALSE(contains(audit, "S3cretValue")) << audit;
    EXPECT_FALSE(contains(d.log(), "S3cretValue")) << d.log();
}

// The daemon cannot be dumped or attached to by the same user: no core files
// (its soft limit is 0) and not dumpable. The hard limit stays the caller's,
// so a program the daemon starts can have the caller's core limit.
TEST(Hardening, TheDaemonCannotBeDumped) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start()) << starts_text(d);
    const std::string limits = read_file("/proc/" + std::to_string(d.process()->pid()) + "/limits");
    bool found = false;
    std::istringstream in(limits);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max core file size", 0) != 0) continue;
        found = true;
        std::istringstream fields(line.substr(std::string("Max core file size").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        EXPECT_EQ(soft, "0") << line;
        rlimit mine{};
        ASSERT_EQ(::getrlimit(RLIMIT_CORE, &mine), 0);
        EXPECT_EQ(hard, mine.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(mine.rlim_max)) << line;
    }
    EXPECT_TRUE(found) << limits;
    EXPECT_FALSE(contains(d.log(), "Process hardening incomplete")) << d.log();
}

// Started with a low soft limit of open descriptors, the daemon raises it to
// the hard limit: other users' idle connections cannot use its descriptors up.
TEST(Hardening, TheDescriptorLimitIsRaisedToTheHardLimit) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) GTEST_SKIP() << "SKIPPED: hard limit too low";
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    TestDaemon d(dev_daemon());
    const bool started = d.start();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(started) << starts_text(d);
    const std::string limits = read_file("/proc/" + std::to_string(d.process()->pid()) + "/limits");
    std::istringstream in(limits);
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        found = true;
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        EXPECT_EQ(soft, hard) << line;
        EXPECT_NE(soft, "256") << line;
    }
    EXPECT_TRUE(found) << limits;
    EXPECT_TRUE(contains(d.log(), "Open-file limit raised: 256 -> ")) << d.log();
}

// Copies of the vault left by writes that a crash interrupted are removed at
// the next start; other files stay.
TEST(Hardening, StaleTemporaryFilesAreRemovedAtStart) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start()) << starts_text(d);
    ASSERT_EQ(d.cli({"add", "KEPT=value"}).exit_code, 0);
    ASSERT_EQ(d.stop(), 0);

    const fs::path vault_dir = d.vault_path().parent_path();
    const std::vector<fs::path> stale = {
        vault_dir / ".secrets.enc.tmp-0123456789abcdef",
        vault_dir / ".secrets.enc.tmp-fedcba9876543210",
        d.data_dir() / ".dev-master.key.tmp-00000000deadbeef",
        d.home_state_dir() / ".encrypted-inventory.json.tmp-0011223344556677",
    };
    const std::vector<fs::path> kept = {
        vault_dir / "secrets.enc.tmp-0123456789abcdef",   // not hidden
        vault_dir / ".secrets.enc.tmp-0123456789ABCDEF",  // not ours
        vault_dir / ".secrets.enc.tmp-0123",              // too short
        d.data_dir() / "notes.txt",
    };
    for (const auto& p : stale) write_file(p, "an old encrypted copy");
    for (const auto& p : kept) write_file(p, "keep me");

    ASSERT_TRUE(d.start()) << starts_text(d);
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(contains(d.log(), "Removed 2 stale temporary file(s) from " + vault_dir.string())) << d.log();
    EXPECT_TRUE(contains(d.cli({"list"}).out, "KEPT")) << d.cli({"list"}).out;
}

// A data or vault folder that someone else could change is refused, with the
// folder and the command that fixes it; once fixed, the daemon starts.
TEST(Hardening, FoldersOthersCanChangeAreRefused) {
    struct Case {
        std::string name;
        std::string folder;  // "data" or "vault"
        fs::perms mode;
        bool foreign_owner;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"data open to all", "data", fs::perms::all, false, "can be written by group or others"},
        {"data writable by group", "data", fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec,
         false, "can be written by group or others"},
        {"vault writable by others", "vault", fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec,
         false, "can be written by group or others"},
        {"data owned by someone else", "data", fs::perms::owner_all, true, "belongs to "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDaemon d(dev_daemon());
        ASSERT_TRUE(d.start()) << starts_text(d);
        ASSERT_EQ(d.stop(), 0);
        const fs::path dir = c.folder == "data" ? d.data_dir() : d.vault_path().parent_path();
        const std::string label = c.folder == "data" ? "Data folder " : "Vault folder ";
        fs::permissions(dir, c.mode, fs::perm_options::replace);
        if (c.foreign_owner) {
            ASSERT_EQ(::chown(dir.c_str(), 65534, static_cast<gid_t>(-1)), 0);
        }

        EXPECT_FALSE(d.start(5s));
        EXPECT_EQ(d.wait_exit(), 1);
        const std::string err = d.error_text();
        EXPECT_TRUE(contains(err, "Error: \"" + label + dir.string() + " " + c.says)) << err;
        const std::string fix = c.foreign_owner ? "fix it with: chown " : "fix it with: chmod 700 " + dir.string();
        EXPECT_TRUE(contains(err, fix)) << err;
        EXPECT_FALSE(fs::exists(d.socket_path()));

        if (c.foreign_owner) {
            ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
        }
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        EXPECT_TRUE(d.start()) << starts_text(d);
    }
}

std::string wait_for_line(const fs::path& file) {
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        if (fs::exists(file, ec)) {
            std::string text = read_file(file);
            if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

bool process_ended(const std::string& pid) {
    for (int i = 0; i < 250; ++i) {
        std::error_code ec;
        const fs::path stat = fs::path("/proc") / pid / "stat";
        if (!fs::exists(stat, ec) || contains(read_file(stat), ") Z ")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// SIGTERM stops the daemon in order: a request that finishes within the
// grace is answered, one that does not is ended with its command's whole
// process group, idle clients are let go, the endpoint is removed, the stop
// is audited, and the exit status is 0.
TEST(Hardening, ShutdownFinishesOrEndsWorkInFlight) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start()) << starts_text(d);
    const fs::path quick_pid = d.root() / "quick.pid";
    const fs::path slow_pid = d.root() / "slow.pid";
    auto idle = d.connect();
    auto quick = d.connect();
    auto slow = d.connect();
    ASSERT_TRUE(idle->connected() && quick->connected() && slow->connected());
    quick->send(R"({"method":"run","params":{"command":"echo $$ > )" + quick_pid.string() +
                R"(; sleep 1; echo finished"}})" "\n");
    slow->send(R"({"method":"run","params":{"command":"sleep 120 & echo $! > )" + slow_pid.string() +
               R"(; wait"}})" "\n");
    ASSERT_FALSE(wait_for_line(quick_pid).empty());
    const std::string sleeper = wait_for_line(slow_pid);
    ASSERT_FALSE(sleeper.empty());

    d.process()->send_terminate();
    EXPECT_TRUE(idle->wait_closed(3s));
    auto answer = quick->read_line(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, R"({"success":true,"data":{"exit_code":0,"output":"finished\n"}})");
    EXPECT_EQ(d.wait_exit(20s), 0) << starts_text(d);
    EXPECT_TRUE(process_ended(sleeper));
    EXPECT_TRUE(slow->wait_closed(1s));
    EXPECT_FALSE(fs::exists(d.socket_path()));

    const std::string audit = all_audit(d);
    EXPECT_TRUE(contains(audit, "\"daemon_stop\"")) << audit;
    EXPECT_TRUE(contains(audit, "cancelled: the daemon is shutting down")) << audit;
    EXPECT_FALSE(contains(audit, "the client went away")) << audit;
}

}  // namespace
}  // namespace qavix::testing
