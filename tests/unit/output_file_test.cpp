// The client's --output writer where the integration matrix cannot reach:
// what changes at the path while the daemon is asked, pipes with and without
// a reader, and links that lead nowhere.
#include "platform/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"

namespace fs = std::filesystem;
using namespace qavix;
using platform::OutputKind;

namespace {

class OutputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qavix-output-" + crypto::random_hex(6));
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(root_), fs::directory_iterator()));
    }
    fs::path root_;
};

}  // namespace

// The name is checked again at the rename: what took its place meanwhile is
// never replaced, and the temporary file goes.
TEST_F(OutputFileTest, WhatAppearsOrChangesMeanwhileIsNeverReplaced) {
    const fs::path fresh = root_ / "fresh";
    auto target = platform::open_output(fresh);
    ASSERT_EQ(target.kind, OutputKind::NewFile);
    std::ofstream(fresh) << "someone else's";
    auto st = target.sink->finish("secret");
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(read(fresh), "someone else's");
    target.sink.reset();
    EXPECT_EQ(entries(), 1u);

    const fs::path file = root_ / "file";
    std::ofstream(file) << "old";
    auto replaced = platform::open_output(file);
    ASSERT_EQ(replaced.kind, OutputKind::RegularFile);
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_FALSE(replaced.sink->finish("secret").ok());
    EXPECT_TRUE(fs::is_fifo(file));
    replaced.sink.reset();
    EXPECT_EQ(entries(), 2u);

    // A temporary file never finished is removed with its sink.
    const fs::path abandoned = root_ / "abandoned";
    { auto t = platform::open_output(abandoned); ASSERT_EQ(t.kind, OutputKind::NewFile); }
    EXPECT_EQ(entries(), 2u);
}

// A pipe nobody reads is refused at once instead of hanging the client; one
// with a reader is written through.
TEST_F(OutputFileTest, PipesAreWrittenThroughOnlyWithAReader) {
    const fs::path fifo = root_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto unread = platform::open_output(fifo);
    EXPECT_EQ(unread.kind, OutputKind::NotWritable);
    EXPECT_EQ(unread.detail, "a pipe nobody reads");

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto read_through = platform::open_output(fifo);
    ASSERT_EQ(read_through.kind, OutputKind::Stream);
    ASSERT_TRUE(read_through.sink->finish("secret").ok());
    char buf[16] = {};
    EXPECT_EQ(::read(reader, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "secret");
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(OutputFileTest, LinksAreFollowedOnlyToWhatIsNeverReplaced) {
    struct Case {
        const char* name;
        fs::path link_to;
        OutputKind kind;
    };
    std::ofstream(root_ / "file") << "kept";
    for (const Case& c : {Case{"to a file", "file", OutputKind::LinkToFile},
                          Case{"to nothing", "missing", OutputKind::NotWritable},
                          Case{"to a folder", ".", OutputKind::NotWritable},
                          Case{"to the null device", "/dev/null", OutputKind::Discarding},
                          Case{"to standard error", "/dev/stderr", OutputKind::Stream}}) {
        SCOPED_TRACE(c.name);
        const fs::path link = root_ / (std::string("link-") + crypto::random_hex(4));
        fs::create_symlink(c.link_to, link);
        auto t = platform::open_output(link);
        EXPECT_EQ(t.kind, c.kind) << t.detail;
        EXPECT_TRUE(fs::is_symlink(link));
    }
    EXPECT_EQ(read(root_ / "file"), "kept");
}
