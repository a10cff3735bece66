// Secrets as files: `exec --file VAR=NAME`, `--file VAR=@TEMPLATE` and
// `$file[NAME]` in a run, end to end. The file lives in memory only, is
// owner-only, holds exactly the value, and is gone with the program however
// the program, the client or the daemon ends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/daemon_fixture.hpp"

namespace qavix::testing {
namespace {


// Whether any process still holds the memory file with inode `ino` (its
// descriptors show as "/memfd:qavix:..."): the file exists as long as one does.
bool memory_file_held(unsigned long ino) {
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        std::error_code fd_ec;
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            const auto target = fs::read_symlink(fd.path(), link_ec).string();
            if (link_ec || target.find("memfd:qavix:") == std::string::npos) continue;
            struct stat st {};
            if (::stat(fd.path().c_str(), &st) == 0 && st.st_ino == ino) return true;
        }
    }
    return false;
}

// Whether the file is gone within ten seconds.
bool memory_file_gone(unsigned long ino) {
    for (int i = 0; i < 500; ++i) {
        if (!memory_file_held(ino)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class SecretFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(d.start());
        ASSERT_EQ(d.cli({"add", "KEY=s3cr3t-file-value", "DB_PASS=db-pa55word"}).exit_code, 0);
    }
    TestDaemon d{dev_daemon()};
};

// The file holds exactly the value, is owner-only, is masked when printed,
// and names its secret in the audit record, never its content.
TEST_F(SecretFiles, ExecFileHoldsTheValueOwnerOnlyAndMasked) {
    auto r = d.cli({"exec", "--file", "K=KEY", "--", "sh", "-c",
                    "cat \"$K\"; echo; stat -Lc %a \"$K\"; od -An -tx1 \"$K\" | tr -d ' \\n'; echo; "
                    "readlink \"$K\"; printf x >> \"$K\" 2>/dev/null || echo unchanged"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "[REDACTED:KEY]\n400\n" + hex("s3cr3t-file-value") +
                         "\n/memfd:qavix:K (deleted)\nunchanged\n");
    const std::string record = d.wait_for_audit("\"command\":\"sh -c cat");
    EXPECT_TRUE(contains(record, R"("secret_names":["KEY"])")) << record;
    EXPECT_FALSE(contains(record, "s3cr3t")) << record;

    // The children that inherit it read it too; it is gone once the program has ended.
    auto ino = d.cli({"exec", "--file", "K=KEY", "--", "sh", "-c", "sh -c 'cat \"$K\"' >/dev/null && stat -Lc %i \"$K\""});
    ASSERT_EQ(ino.exit_code, 0) << ino.err;
    EXPECT_TRUE(memory_file_gone(std::stoul(ino.out)));
}

// A value too large for any environment reaches a program as a file, whole
// and masked; the refusal of it as a variable says so. A file past what
// import takes is refused before anything runs.
TEST_F(SecretFiles, ValuesTooLargeForAVariableComeAsFiles) {
    const std::string big(140 * 1024, 'b');
    ASSERT_EQ(d.cli_with_input({"set", "BIG"}, big + "-end").exit_code, 0);
    auto as_variable = d.cli({"exec", "--env", "V=BIG", "--", "true"});
    EXPECT_EQ(as_variable.exit_code, 1);
    EXPECT_TRUE(contains(as_variable.err, "--file V=NAME")) << as_variable.err;
    auto r = d.cli({"exec", "--file", "V=BIG", "--", "sh", "-c", "wc -c < \"$V\"; cat \"$V\""});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(big.size() + 4) + "\n[REDACTED:BIG]");

    write_file(d.root() / "huge.tmpl", "$env[BIG]$env[BIG]$env[BIG]$env[BIG]");
    auto huge = d.cli({"exec", "--file", "V=@" + (d.root() / "huge.tmpl").string(), "--", "true"});
    EXPECT_EQ(huge.exit_code, 1);
    EXPECT_TRUE(contains(huge.err, "a secret file holds at most 512 KiB")) << huge.err;
}

// A template: each reference replaced by its value, everything else exact;
// an unknown name, a bad option or a missing template stops everything
// before the program starts.
TEST_F(SecretFiles, TemplatesRenderExactlyAndUnknownNamesStopTheRun) {
    const std::string tmpl = "user: app\npass: $env[DB_PASS]\nurl: https://x/?k=$env[KEY]&p=$env[DB_PASS]\n$HOME ${x}\n";
    const std::string rendered = "user: app\npass: db-pa55word\nurl: https://x/?k=s3cr3t-file-value&p=db-pa55word\n$HOME ${x}\n";
    write_file(d.root() / "app.tmpl", tmpl);
    auto r = d.cli({"exec", "--file", "CONF=@" + (d.root() / "app.tmpl").string(), "--file", "K=KEY", "--", "sh", "-c",
                    "od -An -tx1 \"$CONF\" | tr -d ' \\n'; echo; cat \"$CONF\" \"$K\""});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, hex(rendered) + "\nuser: app\npass: [REDACTED:DB_PASS]\nurl: https://x/?k=[REDACTED:KEY]&p=" +
                         "[REDACTED:DB_PASS]\n$HOME ${x}\n[REDACTED:KEY]");
    const std::string record = d.wait_for_audit("od -An");
    EXPECT_TRUE(contains(record, R"("secret_names":["DB_PASS","KEY"])")) << record;

    write_file(d.root() / "bad.tmpl", "a=$env[DB_PASS] b=$env[NOPE]\n");
    const fs::path ran = d.root() / "ran";
    const struct {
        std::vector<std::string> file_args;
        std::string error;
        int status;
    } refused[] = {
        {{"--file", "C=@" + (d.root() / "bad.tmpl").string()}, "Secret not found: NOPE", 1},
        {{"--file", "K=NOPE"}, "Secret not found: NOPE", 1},
        {{"--file", "C=@" + (d.root() / "none.tmpl").string()}, "cannot read", 1},
        {{"--file", "K"}, "--file takes VAR=NAME or VAR=@TEMPLATE", 2},
        {{"--file", "1K=KEY"}, "Not a variable name: 1K", 1},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args = {"exec"};
        args.insert(args.end(), c.file_args.begin(), c.file_args.end());
        args.insert(args.end(), {"--", "touch", ran.string()});
        auto x = d.cli(args);
        EXPECT_EQ(x.exit_code, c.status) << c.file_args.back();
        EXPECT_TRUE(contains(x.err, c.error)) << x.err;
        EXPECT_FALSE(fs::exists(ran));
    }
}

// `$file[NAME]` in a run: the path of such a file for the command's life,
// quoted for where it stands, the output masked, the name audited.
TEST_F(SecretFiles, RunFilePlaceholderStandsForAPath) {
    auto r = d.cli({"run", "cat $file[KEY]; echo; cat \"$file[KEY]\" '$file[DB_PASS]' >/dev/null && echo both; "
                           "stat -Lc %a $file[KEY]; echo '$env[KEY]'"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "[REDACTED:KEY]\nboth\n400\n[REDACTED:KEY]\n");
    const std::string record = d.wait_for_audit("cat $file[KEY]; echo;");
    EXPECT_TRUE(contains(record, R"("secret_names":["KEY","DB_PASS"])")) << record;

    // A background child that outlives the command goes with it, and so does the file.
    auto bg = d.cli({"run", "sleep 60 < $file[KEY] >/dev/null 2>&1 & echo $!; stat -Lc %i $file[KEY]"});
    ASSERT_EQ(bg.exit_code, 0) << bg.err;
    const auto nl = bg.out.find('\n');
    ASSERT_NE(nl, std::string::npos) << bg.out;
    EXPECT_TRUE(process_gone(bg.out.substr(0, nl)));
    EXPECT_TRUE(memory_file_gone(std::stoul(bg.out.substr(nl + 1))));

    // An allow-list holds files as it holds values.
    const std::string held = d.request(R"({"method":"run","params":{"command":"cat $file[DB_PASS]","allow":["KEY"]}})");
    EXPECT_TRUE(contains(held, "Refused: DB_PASS is not on this caller's allow-list")) << held;

    auto missing = d.cli({"run", "cat $file[NOPE]"});
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_TRUE(contains(missing.out + missing.err, "Secret not found: NOPE")) << missing.err;
}

// An SSH key read from the file (ssh-keygen refuses a key others can read).
TEST_F(SecretFiles, SshKeygenReadsAKeyFromIt) {
    if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0) GTEST_SKIP() << "ssh-keygen is not installed";
    const fs::path key = d.root() / "id";
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -C qavix-test -f '" + key.string() + "'").c_str()), 0);
    // `set` drops the final line feed, which ssh-keygen needs: a template gives it back.
    ASSERT_EQ(d.cli_with_input({"set", "SSH_KEY"}, read_file(key)).exit_code, 0);
    write_file(d.root() / "key.tmpl", "$env[SSH_KEY]\n");
    auto r = d.cli({"exec", "--file", "K=@" + (d.root() / "key.tmpl").string(), "--", "sh", "-c", "ssh-keygen -y -f \"$K\""});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, read_file(key.string() + ".pub"));
}

// However it ends, the file goes with the program: after kill -9 of the
// client, and after kill -9 of the daemon.
TEST(SecretFileLifetime, GoneAfterTheClientOrTheDaemonIsKilled) {
    for (const bool kill_daemon : {false, true}) {
        SCOPED_TRACE(kill_daemon ? "daemon killed" : "client killed");
        TestDaemon d(dev_daemon());
        ASSERT_TRUE(d.start());
        ASSERT_EQ(d.cli({"add", "KEY=s3cr3t-file-value"}).exit_code, 0);
        const fs::path ino_file = d.root() / "ino";
        auto client = Process::start(
            QAVIX_CLI_BIN,
            {"exec", "--file", "K=KEY", "--", "sh", "-c", "stat -Lc %i \"$K\" > " + ino_file.string() + "; sleep 60"},
            d.environment(), d.root() / "c.out", d.root() / "c.err");
        const std::string ino = wait_for_pid(ino_file);
        ASSERT_FALSE(ino.empty()) << client->err();
        ASSERT_TRUE(memory_file_held(std::stoul(ino)));
        if (kill_daemon) d.process()->kill();
        else client->kill();
        EXPECT_TRUE(memory_file_gone(std::stoul(ino)));
    }
}

}  // namespace
}  // namespace qavix::testing
