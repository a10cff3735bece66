// The exec frames: what is written is read back whole however the bytes are
// cut, and what is not a frame is refused at once.
#include <gtest/gtest.h>

#include "handlers/dispatcher.hpp"
#include "protocol/frames.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace qavix::protocol {
namespace {

TEST(Frames, ReadBackWholeHoweverTheBytesAreCut) {
    std::string wire;
    append_frame(wire, FrameType::Stdin, std::string("a\0b\n", 4));
    append_frame(wire, FrameType::StdinEnd, "");
    append_frame(wire, FrameType::Window, window_payload(40, 132));
    append_frame(wire, FrameType::Exit, u32_payload(static_cast<std::uint32_t>(-1)));
    for (std::size_t cut = 1; cut <= wire.size(); ++cut) {
        FrameReader reader;
        std::vector<std::pair<FrameType, std::string>> got;
        Frame f;
        for (std::size_t at = 0; at < wire.size(); at += cut) {
            reader.feed(std::string_view(wire).substr(at, cut));
            FrameReader::Next next;
            while ((next = reader.next(f)) == FrameReader::Next::Frame) got.emplace_back(f.type, std::string(f.payload));
            ASSERT_EQ(next, FrameReader::Next::NeedMore);
        }
        ASSERT_EQ(got.size(), 4u) << "cut " << cut;
        EXPECT_EQ(got[0].second, std::string("a\0b\n", 4));
        EXPECT_EQ(got[1].first, FrameType::StdinEnd);
        Frame window{FrameType::Window, got[2].second};
        EXPECT_EQ(window.window(), (std::pair<std::uint16_t, std::uint16_t>{40, 132}));
        Frame exit{FrameType::Exit, got[3].second};
        EXPECT_EQ(static_cast<std::int32_t>(*exit.u32()), -1);
    }
}

TEST(Frames, WhatIsNotAFrameIsRefused) {
    struct Case {
        std::string bytes;
        const char* why;
    };
    const std::vector<Case> cases = {
        {std::string(1, '\0'), "type 0"},
        {std::string(1, static_cast<char>(static_cast<int>(kLastFrameType) + 1)) + std::string(4, '\0'),
         "unknown type"},
        {std::string("{\"method\"", 9), "a JSON line"},
        {std::string("\x01\x00\x10\x00\x01", 5), "payload past the limit"},
    };
    for (const auto& c : cases) {
        FrameReader reader;
        reader.feed(c.bytes);
        Frame f;
        EXPECT_EQ(reader.next(f), FrameReader::Next::Bad) << c.why;
    }
    // A payload of exactly the limit is fine.
    FrameReader reader;
    std::string header;
    append_frame(header, FrameType::Stdout, "");
    header.replace(1, 4, u32_payload(static_cast<std::uint32_t>(kMaxFramePayload)));
    reader.feed(header);
    Frame f;
    EXPECT_EQ(reader.next(f), FrameReader::Next::NeedMore);
}

// Where nothing can take the connection over (the remote listener, a test),
// exec is refused before anything runs.
TEST(Frames, ExecNeedsATransportThatHandsTheConnectionOver) {
    boost::asio::io_context io;
    // The request and the default Emit live as long as the coroutine that uses them.
    auto answer = boost::asio::co_spawn(
        io,
        []() -> boost::asio::awaitable<Response> {
            co_return co_await handlers::handle_request(
                R"({"method":"exec","params":{"program":"/bin/true","args":["true"],"env":[],"inject":{}}})");
        },
        boost::asio::use_future);
    io.run();
    const Response r = answer.get();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "exec is served on the local endpoint only");
}

}  // namespace
}  // namespace qavix::protocol
