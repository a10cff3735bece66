// Where the commands that hand out a secret (reveal, reveal --all, backup-key,
// rotate) put it with --output, and development-mode rotation, through the
// real qavix and a development-mode daemon.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "support/daemon_fixture.hpp"

namespace qavix::testing {
namespace {

// A development daemon whose key lives in its key file, so that it can rotate.
DaemonOptions key_file_daemon() {
    DaemonOptions o;
    o.env["QAVIX_DEV_MASTER_KEY"] = std::nullopt;
    return o;
}

enum class Target {
    NewPath,        // nothing there yet
    RegularFile,    // an older 0644 file
    Device,         // a character device that keeps nothing
    LinkToFile,     // a symbolic link to a regular file
    Folder,         // a folder
    StdoutToFile,   // /dev/stdout, with standard output sent to a file
    StdoutToPipe,   // /dev/stdout, with standard output a pipe
    LinkToStdout,   // a link to /proc/self/fd/1, standard output a file
};

struct Command {
    const char* label;
    std::vector<std::string> args;  // --output TARGET is appended
    bool json = false;
    bool rotates = false;
};

const char* target_name(Target t) {
    switch (t) {
        case Target::NewPath: return "new path";
        case Target::RegularFile: return "regular file";
        case Target::Device: return "device";
        case Target::LinkToFile: return "link to file";
        case Target::Folder: return "folder";
        case Target::StdoutToFile: return "/dev/stdout to a file";
        case Target::StdoutToPipe: return "/dev/stdout to a pipe";
        case Target::LinkToStdout: return "link to /proc/self/fd/1";
    }
    return "?";
}

struct Cell {
    fs::path output;    // what --output names
    fs::path captured;  // where the client's standard output ends up
    fs::path file;      // the regular file behind a link
};

// Puts the target in place in a folder of its own. A device node of our own
// where we may make one (as root), so no check can ever touch /dev/null.
Cell prepare(Target t, const fs::path& dir) {
    fs::create_directories(dir);
    Cell c;
    c.captured = dir / "stdout";
    c.file = dir / "file";
    switch (t) {
        case Target::NewPath: c.output = dir / "new.txt"; break;
        case Target::RegularFile:
            c.output = dir / "old.txt";
            write_file(c.output, "older content\n");
            ::chmod(c.output.c_str(), 0644);
            break;
        case Target::Device:
            c.output = dir / "null";
            if (::mknod(c.output.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) c.output = "/dev/null";
            break;
        case Target::LinkToFile:
            write_file(c.file, "older content\n");
            c.output = dir / "link";
            fs::create_symlink(c.file, c.output);
            break;
        case Target::Folder: c.output = dir / "folder"; fs::create_directory(c.output); break;
        case Target::StdoutToFile:
        case Target::StdoutToPipe: c.output = "/dev/stdout"; break;
        case Target::LinkToStdout:
            c.output = dir / "to-stdout";
            fs::create_symlink("/proc/self/fd/1", c.output);
            break;
    }
    return c;
}

bool accepted(const Command& cmd, Target t) {
    if (t == Target::LinkToFile || t == Target::Folder) return false;
    return !(t == Target::Device && cmd.rotates);  // the only key may not go where nothing keeps it
}

TEST(SecretOutput, OutputTargetMatrix) {
    TestDaemon d(key_file_daemon());
    ASSERT_TRUE(d.start());
    ASSERT_EQ(d.cli({"add", "K1=value-one"}).exit_code, 0);

    const std::vector<Command> commands{
        {"reveal", {"reveal", "--yes", "K1"}},
        {"reveal --all", {"reveal", "--all", "--yes"}},
        {"reveal --json", {"reveal", "--yes", "--json", "K1"}, true},
        {"backup-key --json", {"backup-key", "--json"}, true},
        {"rotate", {"rotate", "--yes"}, false, true},
        {"rotate --json", {"rotate", "--yes", "--json"}, true, true},
    };
    const std::vector<Target> targets{Target::NewPath,      Target::RegularFile,  Target::Device,
                                      Target::LinkToFile,   Target::Folder,       Target::StdoutToFile,
                                      Target::StdoutToPipe, Target::LinkToStdout};
    int n = 0;
    for (const auto& cmd : commands) {
        for (Target t : targets) {
            SCOPED_TRACE(std::string(cmd.label) + " --output " + target_name(t));
            const std::string key_before = d.cli({"backup-key"}).out;
            ASSERT_EQ(key_before.size(), 44u);
            const std::size_t audit_before = d.audit_lines().size();
            const Cell c = prepare(t, d.root() / ("cell" + std::to_string(n++)));

            std::vector<std::string> args{"-c",
                                          t == Target::StdoutToPipe ? "\"$0\" \"$@\" | cat > \"$QX_OUT\""
                                                                    : "exec \"$0\" \"$@\" > \"$QX_OUT\"",
                                          QAVIX_CLI_BIN};
            for (const auto& a : cmd.args) args.push_back(a);
            args.push_back("--output");
            args.push_back(c.output.string());
            d.set_env("QX_OUT", c.captured.string());
            auto r = d.run("/bin/bash", args);
            const std::string out = read_file(c.captured);

            if (!accepted(cmd, t)) {
                EXPECT_EQ(r.exit_code, 2) << r.err;
                EXPECT_EQ(out, "");
                EXPECT_NE(r.err.find("--output"), std::string::npos) << r.err;
                // Refused before anything was asked of the daemon.
                EXPECT_EQ(d.audit_lines().size(), audit_before);
                EXPECT_EQ(d.cli({"backup-key"}).out, key_before);
                if (t == Target::LinkToFile) {
                    EXPECT_TRUE(fs::is_symlink(c.output));
                    EXPECT_EQ(read_file(c.file), "older content\n");
                }
                EXPECT_TRUE(t != Target::Folder || fs::is_directory(c.output));
                EXPECT_TRUE(t != Target::Device || fs::is_character_file(c.output));
                continue;
            }
            ASSERT_EQ(r.exit_code, 0) << r.err;
            const std::string key_after = d.cli({"backup-key"}).out;
            std::string secret = "value-one";
            if (cmd.args[1] == "--all") secret = "K1=\"value-one\"\n";
            if (cmd.args[0] == "backup-key") secret = key_before;
            if (cmd.rotates) {
                EXPECT_NE(key_after, key_before);
                secret = key_after;
            }
            // The answer printed with --json says where the secret went, and holds no secret.
            const std::string json_line =
                cmd.json ? "{\"success\":true,\"data\":{" +
                               std::string(cmd.rotates ? "\"secret_count\":1,\"wrapper_stale\":false," : "") +
                               "\"output\":\"" + c.output.string() + "\"}}\n"
                         : "";
            EXPECT_EQ(r.err.find(secret), std::string::npos);
            switch (t) {
                case Target::NewPath:
                case Target::RegularFile: {
                    EXPECT_EQ(read_file(c.output), secret);
                    struct stat st {};
                    ASSERT_EQ(::lstat(c.output.c_str(), &st), 0);
                    EXPECT_TRUE(S_ISREG(st.st_mode));
                    EXPECT_EQ(st.st_mode & 0777, 0600u);
                    EXPECT_EQ(out, json_line);
                    // No temporary file is left beside it.
                    std::size_t entries = 0;
                    for ([[maybe_unused]] const auto& e : fs::directory_iterator(c.output.parent_path())) ++entries;
                    EXPECT_EQ(entries, 2u);  // the file and the captured output
                    break;
                }
                case Target::Device:
                    EXPECT_TRUE(fs::is_character_file(c.output));
                    EXPECT_EQ(out, json_line);
                    break;
                case Target::StdoutToFile:
                case Target::StdoutToPipe:
                case Target::LinkToStdout:
                    EXPECT_EQ(out, secret + json_line);
                    EXPECT_TRUE(t != Target::LinkToStdout || fs::is_symlink(c.output));
                    break;
                default: break;
            }
        }
    }
}

// The new key must land somewhere that keeps it: checked before the daemon is
// asked, and when the write fails anyway, the key is shown on standard error.
TEST(SecretOutput, RotationNeverLosesTheKey) {
    TestDaemon d(key_file_daemon());
    ASSERT_TRUE(d.start());
    ASSERT_EQ(d.cli({"add", "K1=value-one"}).exit_code, 0);
    const std::string key = d.cli({"backup-key"}).out;

    for (const std::string& script : {std::string("exec \"$0\" rotate --yes > /dev/null"),
                                      std::string("exec \"$0\" rotate --yes --json >&-"),
                                      std::string("exec \"$0\" rotate --yes --output /dev/stdout >&-")}) {
        SCOPED_TRACE(script);
        auto r = d.run("/bin/bash", {"-c", script, QAVIX_CLI_BIN});
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("exists nowhere else"), std::string::npos) << r.err;
        EXPECT_EQ(d.cli({"backup-key"}).out, key);
    }

    // Writes that fail after the rotation (a file size limit of 0; its signal
    // is ignored): the key is shown on standard error, a pipe here.
    std::string current = key;
    for (const std::string& redirect : {std::string("> \"$QX_OUT\""), std::string("--output \"$QX_OUT\"")}) {
        SCOPED_TRACE(redirect);
        d.set_env("QX_OUT", (d.root() / "limited").string());
        auto r = d.run("/bin/bash",
                       {"-c", "(ulimit -f 0; exec \"$0\" rotate --yes " + redirect + ") 2>&1 | cat", QAVIX_CLI_BIN});
        const std::string rotated = d.cli({"backup-key"}).out;
        ASSERT_NE(rotated, current);
        current = rotated;
        EXPECT_NE(r.out.find("Here it is"), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find(rotated), std::string::npos) << r.out;
    }
}

// Development-mode rotation: refused when the key comes from the environment;
// with a key file, the next start opens the vault, also after a crash at
// either point of the rotation.
TEST(SecretOutput, DevelopmentRotationKeepsTheNextStartWorking) {
    {
        DaemonOptions o;
        o.env["QAVIX_DEV_MASTER_KEY"] = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
        TestDaemon d(o);
        ASSERT_TRUE(d.start());
        ASSERT_EQ(d.cli({"add", "K1=value-one"}).exit_code, 0);
        auto refused = d.cli({"rotate", "--yes"});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.err.find("QAVIX_DEV_MASTER_KEY"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(d.stop(), 0);
        ASSERT_TRUE(d.start());
        EXPECT_EQ(d.cli({"reveal", "--yes", "K1"}).out, "value-one");
    }

    TestDaemon d(key_file_daemon());
    ASSERT_TRUE(d.start());
    ASSERT_EQ(d.cli({"add", "K1=value-one"}).exit_code, 0);
    const fs::path key_file = d.data_dir() / "dev-master.key";
    const fs::path next = d.data_dir() / "dev-master.key.next";
    const std::string first = read_file(key_file);

    auto rotated = d.cli({"rotate", "--yes"});
    ASSERT_EQ(rotated.exit_code, 0) << rotated.err;
    EXPECT_EQ(read_file(key_file), rotated.out + "\n");
    EXPECT_FALSE(fs::exists(next));
    EXPECT_EQ(d.stop(), 0);
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_EQ(d.cli({"reveal", "--yes", "K1"}).out, "value-one");
    EXPECT_EQ(d.stop(), 0);

    // Stopped after the vault was re-encrypted, before the rename: the new
    // key still waits beside the old file.
    const std::string second = read_file(key_file);
    fs::rename(key_file, next);
    write_file(key_file, first);
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_EQ(d.cli({"reveal", "--yes", "K1"}).out, "value-one");
    EXPECT_EQ(read_file(key_file), second);
    EXPECT_FALSE(fs::exists(next));
    EXPECT_EQ(d.stop(), 0);

    // Stopped before the vault was written: the key set aside goes.
    write_file(next, first);
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_EQ(d.cli({"reveal", "--yes", "K1"}).out, "value-one");
    EXPECT_EQ(read_file(key_file), second);
    EXPECT_FALSE(fs::exists(next));
}

}  // namespace
}  // namespace qavix::testing
