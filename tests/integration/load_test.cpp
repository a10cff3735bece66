// Load on the daemon's endpoint: a thousand clients connected at the same
// time, each sending a hundred requests on its connection. Every request is
// answered with success, and once the clients have gone the daemon holds
// exactly the descriptors it held when idle. Loopback only; the run is bounded
// in requests and stops by itself if the daemon stalls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include "support/daemon_fixture.hpp"

namespace qavix::testing {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr int kClients = 1000;
constexpr int kRequestsPerClient = 100;
constexpr std::string_view kRequest = "{\"method\":\"status\"}\n";
constexpr std::size_t kMaxAnswer = 64 * 1024;

// Raises this process's soft descriptor limit (inherited by the daemon it
// starts) to at least `wanted`; false when the hard limit is lower.
bool raise_descriptor_limit(rlim_t wanted) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= wanted) return true;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < wanted) return false;
    lim.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

int open_descriptors(int pid) {
    std::error_code ec;
    int n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

// Polls until the daemon holds `expected` descriptors; the last count seen.
int wait_for_descriptors(int pid, int expected, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int n = open_descriptors(pid);
    while (n != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        n = open_descriptors(pid);
    }
    return n;
}

// Holds clients back until all of them have reached the same point.
class Barrier {
public:
    Barrier(asio::io_context& io, int parties) : timer_(io, asio::steady_timer::time_point::max()), left_(parties) {}
    asio::awaitable<void> arrive_and_wait(std::function<void()> last) {
        if (--left_ == 0) {
            if (last) last();
            timer_.cancel();
            co_return;
        }
        co_await timer_.async_wait(kTuple);
    }

private:
    asio::steady_timer timer_;
    int left_;
};

struct LoadRun {
    std::string socket_path;
    int daemon_pid = 0;
    Barrier* connected = nullptr;
    Barrier* answered_once = nullptr;
    int answered = 0;
    int errors = 0;
    int clients_done = 0;
    int peak_descriptors = 0;
    std::string first_error;

    void fail(const std::string& what) {
        if (errors++ == 0) first_error = what;
    }
};

asio::awaitable<void> client(LoadRun& run) {
    local::socket socket(co_await asio::this_coro::executor);
    auto [cec] = co_await socket.async_connect(local::endpoint(run.socket_path), kTuple);
    if (cec) run.fail("connect: " + cec.message());
    // Every client is connected before any sends, so all are open at once.
    const std::function<void()> nothing;
    co_await run.connected->arrive_and_wait(nothing);
    // Once every client has its first answer, the daemon has accepted them all.
    const std::function<void()> count_descriptors = [&run] {
        run.peak_descriptors = open_descriptors(run.daemon_pid);
    };

    bool ok = !cec;
    bool arrived = false;
    std::string buffer;
    for (int i = 0; i < kRequestsPerClient && ok; ++i) {
        auto [wec, written] = co_await asio::async_write(socket, asio::buffer(kRequest), kTuple);
        if (wec) {
            run.fail("write: " + wec.message());
            ok = false;
            break;
        }
        auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxAnswer), '\n', kTuple);
        if (rec) {
            run.fail("read: " + rec.message());
            ok = false;
            break;
        }
        const std::string line = buffer.substr(0, n - 1);
        buffer.erase(0, n);
        if (line.rfind("{\"success\":true", 0) != 0) {
            run.fail("answer: " + line);
            ok = false;
            break;
        }
        ++run.answered;
        if (i == 0) {
            arrived = true;
            co_await run.answered_once->arrive_and_wait(count_descriptors);
        }
    }
    // A client that failed early still lets the others go on.
    if (!arrived) co_await run.answered_once->arrive_and_wait(count_descriptors);
    boost::system::error_code ignored;
    socket.close(ignored);
    ++run.clients_done;
}

TEST(Load, ThousandClientsAtOnceAllAnsweredAndDescriptorsReturnToIdle) {
    // The test holds a socket per client and so does the daemon.
    if (!raise_descriptor_limit(kClients + 1024)) GTEST_SKIP() << "the hard descriptor limit is below " << kClients + 1024;

    TestDaemon d;
    ASSERT_TRUE(d.start()) << d.error_text();
    // One request first, so that whatever the daemon opens lazily is open.
    const std::string first = d.request(kRequest);
    ASSERT_EQ(first.rfind("{\"success\":true", 0), 0u) << first;
    const int pid = d.process()->pid();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(200ms);
    const int idle = open_descriptors(pid);
    ASSERT_GT(idle, 0);

    asio::io_context io;
    Barrier connected(io, kClients);
    Barrier answered_once(io, kClients);
    LoadRun run;
    run.socket_path = d.socket_path();
    run.daemon_pid = pid;
    run.connected = &connected;
    run.answered_once = &answered_once;
    for (int i = 0; i < kClients; ++i) asio::co_spawn(io, client(run), asio::detached);
    // A stalled daemon must not hang the suite: the run stops by itself.
    io.run_for(std::chrono::minutes(5));
    ASSERT_EQ(run.clients_done, kClients) << "the load did not finish: " << run.answered << " answers";

    const int after = wait_for_descriptors(pid, idle, 30s);
    std::cout << "load: " << kClients << " clients x " << kRequestsPerClient << " requests, " << run.answered
              << " answered, " << run.errors << " errors; daemon descriptors idle " << idle << ", with all clients "
              << run.peak_descriptors << ", after " << after << "\n";
    EXPECT_EQ(run.errors, 0) << run.first_error;
    EXPECT_EQ(run.answered, kClients * kRequestsPerClient);
    EXPECT_GE(run.peak_descriptors, idle + kClients) << "the clients were not all connected at once";
    EXPECT_EQ(after, idle);
    EXPECT_TRUE(d.running());
}

}  // namespace
}  // namespace qavix::testing
