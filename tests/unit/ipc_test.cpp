#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ipc/lines.hpp"
#include "platform/secret.hpp"
#include "ipc/server.hpp"
#include "util/codec.hpp"
#include "protocol/response.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using qavix::protocol::Response;

// Answers every line with an error naming the line exactly as received.
asio::awaitable<Response> echo_handler(std::string_view line, const qavix::protocol::Emit&) {
    co_return Response::fail("echo:" + std::string(line));
}

// Takes its time, so a client can leave before the answer is written.
asio::awaitable<Response> slow_handler(std::string_view, const qavix::protocol::Emit&) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
    co_return Response::fail("slow");
}

std::string echoed(const std::string& line) {
    return qavix::protocol::encode_response(Response::fail("echo:" + line)) + "\n";
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qavix-ipc-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

class Server {
public:
    Server(const std::string& path, qavix::ipc::RequestHandler handler) {
        asio::co_spawn(io_, qavix::ipc::run_server(path, std::move(handler)),
                       [this](std::exception_ptr, qavix::Status s) {
                           error_ = s.ok() ? "" : s.error();
                           ended_ = true;
                       });
        thread_ = std::thread([this] { io_.run(); });
        for (int i = 0; i < 500 && !fs::exists(path) && !ended_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Server() {
        io_.stop();
        thread_.join();
    }
    bool ended() const { return ended_; }
    bool wait_ended() const {
        for (int i = 0; i < 500 && !ended_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ended_;
    }
    std::string error() const { return error_; }

private:
    asio::io_context io_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    std::string error_;
};

class Client {
public:
    explicit Client(const std::string& path) : sock_(io_) { sock_.connect(local::endpoint(path)); }
    void send(std::string_view data) {
        boost::system::error_code ec;
        asio::write(sock_, asio::buffer(data.data(), data.size()), ec);
    }
    void finish_sending() { sock_.shutdown(local::socket::shutdown_send); }
    // The next line, or nullopt at the end of the stream.
    std::optional<std::string> line() {
        boost::system::error_code ec;
        std::size_t n = asio::read_until(sock_, asio::dynamic_buffer(buf_), '\n', ec);
        if (ec && buf_.empty()) return std::nullopt;
        if (ec) n = buf_.size();
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }

private:
    asio::io_context io_;
    local::socket sock_;
    std::string buf_;
};

class IpcServerTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = (dir.path / "qavix.sock").string();
};

TEST_F(IpcServerTest, FramesRequestsOnOneConnection) {
    Server server(path, echo_handler);
    Client c(path);
    // Several requests in one write, then pieces of one request.
    c.send("first\nsecond\r\n\n");
    EXPECT_EQ(c.line(), echoed("first\n"));
    EXPECT_EQ(c.line(), echoed("second\r\n"));  // the carriage return is the decoder's business
    EXPECT_EQ(c.line(), echoed("\n"));          // an empty line is a request too
    c.send("pie");
    c.send("ces\n");
    EXPECT_EQ(c.line(), echoed("pieces\n"));
    // A last line without a line feed is answered at the end of the stream.
    c.send("{\"method\":\"status\"}");
    c.finish_sending();
    EXPECT_EQ(c.line(), echoed("{\"method\":\"status\"}"));
    EXPECT_EQ(c.line(), std::nullopt);
}

TEST_F(IpcServerTest, InvalidUtf8ClosesWithoutAnswer) {
    Server server(path, echo_handler);
    {
        Client c(path);
        c.send("ok \xC3\xA9\n\xFF\xFE\nnever\n");
        EXPECT_EQ(c.line(), echoed("ok \xC3\xA9\n"));
        EXPECT_EQ(c.line(), std::nullopt);
    }
    Client next(path);
    next.send("again\n");
    EXPECT_EQ(next.line(), echoed("again\n"));
}

TEST_F(IpcServerTest, RequestLineLimit) {
    Server server(path, echo_handler);
    const std::size_t limit = qavix::ipc::kMaxRequestLine;
    {
        Client c(path);
        std::string at_limit(limit, 'x');
        c.send(at_limit + "\n");
        EXPECT_EQ(c.line(), echoed(at_limit + "\n"));
    }
    {
        Client c(path);
        // The writer keeps going well past the limit; the server stops reading.
        std::thread writer([&] { c.send(std::string(3 * limit, 'y')); });
        EXPECT_EQ(c.line(), R"x({"success":false,"error":"Request line too long (limit 1048576 bytes)"})x"
                            "\n");
        EXPECT_EQ(c.line(), std::nullopt);
        writer.join();
    }
    Client next(path);
    next.send("still here\n");
    EXPECT_EQ(next.line(), echoed("still here\n"));
}

TEST_F(IpcServerTest, ClientsThatLeaveDoNotDisturbOthers) {
    Server server(path, slow_handler);
    {
        Client gone(path);
        gone.send("request\n");  // leaves while its request is being handled
    }
    {
        Client half(path);
        half.send("{\"method\":");  // leaves in the middle of a line
    }
    Client idle(path);  // connected, says nothing
    Client active(path);
    active.send("x\n");
    EXPECT_EQ(active.line(), qavix::protocol::encode_response(Response::fail("slow")) + "\n");
    EXPECT_FALSE(server.ended());
}

TEST_F(IpcServerTest, SecondServerOnTheSamePathFailsAndFirstKeepsServing) {
    Server first(path, echo_handler);
    Server second(path, echo_handler);
    ASSERT_TRUE(second.wait_ended());
    EXPECT_EQ(second.error(), "Address already in use (os error 98)");
    Client c(path);
    c.send("hello\n");
    EXPECT_EQ(c.line(), echoed("hello\n"));
}

TEST(Utf8, Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii, long enough for the fast path\n", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91", true},  // two, three and four bytes
        {"\xF4\x8F\xBF\xBF", true},                       // the last code point
        {"\xFF", false},
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // beyond the last code point
        {"abc\xC3", false},           // cut short
        {"\xE2\x82", false},
        {"\x80", false},  // lone continuation
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qavix::is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
    }
}

}  // namespace

namespace {

// How the bytes reach the framer: fed and copied out, or read straight into
// its buffer (with room to spare) and given out as views.
enum class Feeding { Copied, Direct };

// Feeds `chunks` one at a time (then the end of stream) and writes down what
// the framer answers: lines as they are, other events by name.
std::vector<std::string> frame(Feeding how, std::size_t max_line, bool check_utf8, std::vector<std::string> chunks) {
    qavix::ipc::LineFramer framer(max_line, check_utf8);
    std::vector<std::string> seen;
    std::size_t fed = 0;
    qavix::Secret copied;
    std::string_view viewed;
    for (;;) {
        const auto next = how == Feeding::Copied ? framer.next(copied) : framer.next(viewed);
        switch (next) {
            case qavix::ipc::LineFramer::Next::Line:
                seen.push_back(how == Feeding::Copied ? copied.str() : std::string(viewed));
                continue;
            case qavix::ipc::LineFramer::Next::TooLong: seen.push_back("<too long>"); return seen;
            case qavix::ipc::LineFramer::Next::NotUtf8: seen.push_back("<not utf-8>"); return seen;
            case qavix::ipc::LineFramer::Next::End: seen.push_back("<end>"); return seen;
            case qavix::ipc::LineFramer::Next::NeedMore:
                if (fed == chunks.size()) {
                    framer.end_of_stream();
                } else if (how == Feeding::Copied) {
                    framer.feed(chunks[fed++]);
                } else {
                    const std::string& chunk = chunks[fed++];
                    const std::span<char> room = framer.prepare(chunk.size() + 5);
                    std::copy(chunk.begin(), chunk.end(), room.begin());
                    framer.commit(chunk.size());
                }
                continue;
        }
    }
}

TEST(LineFramer, SplitsBoundsAndChecksLinesAsTheyArrive) {
    for (const Feeding how : {Feeding::Copied, Feeding::Direct}) {
        SCOPED_TRACE(how == Feeding::Copied ? "copied" : "direct");
        using V = std::vector<std::string>;
        // Lines split over reads, several in one read, a last line without a line feed.
        EXPECT_EQ(frame(how, 8, true, {"ab", "c\nde\nf", "g"}), (V{"abc\n", "de\n", "fg", "<end>"}));
        // The bound counts the bytes before the line feed, whether or not it came.
        EXPECT_EQ(frame(how, 4, true, {"abcd\n", "abcde"}), (V{"abcd\n", "<too long>"}));
        EXPECT_EQ(frame(how, 4, true, {"ab", "cde\n"}), (V{"<too long>"}));
        // UTF-8 is checked per line, and only when asked for.
        EXPECT_EQ(frame(how, 8, true, {"ok\n\xff\n"}), (V{"ok\n", "<not utf-8>"}));
        EXPECT_EQ(frame(how, 8, false, {"\xff\n"}), (V{"\xff\n", "<end>"}));
        EXPECT_EQ(frame(how, 8, true, {}), (V{"<end>"}));
    }
}

}  // namespace
