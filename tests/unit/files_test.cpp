/*
 * Runs the file functions against a real directory and checks what is left on disk: content,
 * permission bits, number of entries and the exact error text. The fixture gives each test its own
 * directory under the system's temporary one and removes it afterwards, so tests may change
 * permissions or leave odd files behind. Many expected messages are the system's error text
 * followed by its number, which ties them to the platform. The closing part of the private-file
 * test runs only as root.
 */
#include "platform/files.hpp"
#include "platform/private_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"

namespace fs = std::filesystem;
using namespace qavix;

namespace {

// GoogleTest builds a new fixture object for each test, so root_ is never shared between two of
// them.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps runs that happen at the same time out of each other's
        // directories.
        root_ = fs::temp_directory_path() / ("qavix-files-" + crypto::random_hex(6));
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ec;
        // Removing entries needs write permission on their directory, so the owner's rights are
        // put back first. This reaches root_ only, not its subdirectories. The error_code forms
        // keep a failed clean-up from throwing.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }
    // The mask keeps the set-id and sticky bits too, so an exact comparison also notices those.
    // Links are followed: the mode is that of the target.
    fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }
    std::size_t entries(const fs::path& dir) {
        // Counts direct children only, which is enough to notice a temporary file left beside the
        // target.
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    fs::path root_;
};

}  // namespace

TEST_F(FilesTest, AtomicWriteCreatesOwnerOnlyFileAndReplacesWithoutLeftovers) {
    const auto path = root_ / "master.key";
    ASSERT_TRUE(write_file_atomic(path, "first").ok());
    EXPECT_EQ(mode(path), fs::perms::owner_read | fs::perms::owner_write);

    // An existing world-readable file is replaced by an owner-only one.
    fs::permissions(path, fs::perms::others_read, fs::perm_options::add);
    ASSERT_TRUE(write_file_atomic(path, "second, longer content").ok());
    // The extra read bit given to others above must be gone: the new content may not inherit the
    // mode of the file it replaces.
    EXPECT_EQ(mode(path), fs::perms::owner_read | fs::perms::owner_write);

    auto text = read_text_file(path);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "second, longer content");
    EXPECT_EQ(entries(root_), 1u);  // no temporary file left behind
}

// A key file that must not be replaced by a racing start: created whole,
// owner-only, and never over an existing one.
TEST_F(FilesTest, NewFileIsCreatedOnlyWhenMissing) {
    const auto path = root_ / "dev-master.key";
    auto first = write_new_file_atomic(path, "first key");
    ASSERT_TRUE(first.ok()) << first.error();
    // The result has two layers: ok() says that no system error happened, and the value says
    // whether this call created the file.
    EXPECT_TRUE(*first);
    EXPECT_EQ(mode(path), fs::perms::owner_read | fs::perms::owner_write);

    auto second = write_new_file_atomic(path, "second key");
    ASSERT_TRUE(second.ok()) << second.error();
    // Finding the file already there is not an error but a false. A caller that gets it has to
    // read the file for the key that counts, since its own was not stored.
    EXPECT_FALSE(*second);
    EXPECT_EQ(*read_text_file(path), "first key");
    EXPECT_EQ(entries(root_), 1u);  // no temporary file left behind

    // The parent directory is not created on the way; a missing one is reported as an error.
    auto nowhere = write_new_file_atomic(root_ / "missing" / "x.key", "k");
    ASSERT_FALSE(nowhere.ok());
    EXPECT_EQ(nowhere.error(), "No such file or directory (os error 2)");
}

TEST_F(FilesTest, FailedAtomicWriteKeepsOldContent) {
    const auto dir = root_ / "locked";
    fs::create_directories(dir);
    const auto path = dir / "secrets.enc";
    ASSERT_TRUE(write_file_atomic(path, "old").ok());
    // Without write permission on the directory no name can be added or replaced in it, while the
    // execute bit still lets the old file be opened.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);  // no new names allowed
    if (::testing::Test::HasFailure()) return;
    auto s = write_file_atomic(path, "new");
    // Restored before any check can leave the test, because TearDown repairs only root_ and could
    // not empty this directory.
    fs::permissions(dir, fs::perms::owner_all);
    if (s.ok()) GTEST_SKIP() << "running with privileges that ignore directory permissions";
    // Only the form of the message is checked, since the number depends on which step is refused.
    EXPECT_NE(s.error().find("(os error "), std::string::npos) << s.error();
    EXPECT_EQ(*read_text_file(path), "old");
    EXPECT_EQ(entries(dir), 1u);
}

TEST_F(FilesTest, FailedRenameReportsOsErrorAndRemovesTemporaryFile) {
    const auto target = root_ / "taken";
    fs::create_directories(target / "inside");
    // A file cannot be renamed over a directory, so the write gets as far as the last step and
    // fails there. The single entry expected below is the directory itself.
    auto s = write_file_atomic(target, "data");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Is a directory (os error 21)");
    EXPECT_EQ(entries(root_), 1u);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST_F(FilesTest, CreatePrivateDirsMakesEveryMissingLevelOwnerOnly) {
    const auto deep = root_ / "a" / "b" / "c";
    ASSERT_TRUE(create_private_dirs(deep).ok());
    // Levels created on the way must be as private as the last one; restricting only the deepest
    // would leave "a" and "b" with default rights.
    for (const auto& p : {root_ / "a", root_ / "a" / "b", deep}) EXPECT_EQ(mode(p), fs::perms::owner_all) << p;
    EXPECT_TRUE(create_private_dirs(deep).ok());  // existing is fine

    std::ofstream(root_ / "file") << "x";
    // Two different conflicts with a regular file: used as a parent it gives error 20, and used as
    // the target itself it gives error 17. An existing path is accepted only if it is a directory.
    auto s = create_private_dirs(root_ / "file" / "sub");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Not a directory (os error 20)");
    auto over = create_private_dirs(root_ / "file");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "File exists (os error 17)");
}

TEST_F(FilesTest, ReadTextFileErrors) {
    auto missing = read_text_file(root_ / "nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    auto dir = read_text_file(root_);
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error(), "Is a directory (os error 21)");

    // The byte 0xff occurs nowhere in valid UTF-8, so the two good letters before it must not be
    // returned as a partial text.
    std::ofstream(root_ / "bin", std::ios::binary) << "ok\xff";
    auto bin = read_text_file(root_ / "bin");
    ASSERT_FALSE(bin.ok());
    EXPECT_EQ(bin.error(), "stream did not contain valid UTF-8");

    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

namespace {

// The daemon's own files are read only when they are what they claim to be:
// a regular file of this user, not reached through a link, of bounded size.
// Each refusal names the file and the reason.
TEST_F(FilesTest, PrivateFilesAreReadOnlyWhenSafe) {
    const fs::path good = root_ / "master.key";
    std::ofstream(good) << "{\"k\":1}";
    auto read = read_private_text_file(good);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, "{\"k\":1}");

    fs::create_symlink(good, root_ / "link.key");
    // An ordinary open of a FIFO for reading waits until a writer appears, and none does here. The
    // refusal must therefore come without such an open, or the test would hang.
    ASSERT_EQ(::mkfifo((root_ / "fifo.key").c_str(), 0600), 0);
    fs::create_directory(root_ / "dir.key");
    std::ofstream(root_ / "big.key").close();
    // One byte over the limit is refused, and exactly the limit is accepted below. Resizing fills
    // the file with zero bytes, which are valid UTF-8, so limit.key can be read as text.
    fs::resize_file(root_ / "big.key", kMaxPrivateFileBytes + 1);
    std::ofstream(root_ / "limit.key").close();
    fs::resize_file(root_ / "limit.key", kMaxPrivateFileBytes);

    struct Case {
        const char* name;
        std::string error;  // "" when the read succeeds
    };
    const Case cases[] = {
        {"link.key", (root_ / "link.key").string() + " is a symbolic link; refusing to follow it"},
        {"fifo.key", (root_ / "fifo.key").string() + " is not a regular file"},
        {"dir.key", (root_ / "dir.key").string() + " is not a regular file"},
        {"big.key", (root_ / "big.key").string() + " is larger than 16777216 bytes"},
        {"limit.key", ""},
        {"missing.key", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto r = read_private_text_file(root_ / c.name);
        EXPECT_EQ(r.ok(), c.error.empty()) << c.name;
        if (!r.ok()) {
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }

    // Everything above has already been checked by now; only the ownership case is left out
    // without root.
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: giving a file to another user needs root";
    // Root could still read the file after this, so the refusal below can only come from comparing
    // the owner.
    ASSERT_EQ(::chown(good.c_str(), 65534, 65534), 0);
    auto foreign = read_private_text_file(good);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error(), good.string() + " is owned by uid 65534, not by this user");
}

}  // namespace
