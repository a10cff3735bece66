// Minimal line echo server on a Unix socket, built like the daemon's endpoint
// (Asio coroutines on a thread pool), as the baseline for throughput figures.
//   bench_echo_server SOCKET
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using local = asio::local::stream_protocol;

// Each connection runs as its own coroutine, which sends back one line at a time until an
// exception ends it; the acceptor loop starts these coroutines and never waits for them. Any
// thread of the pool may resume either kind.
static awaitable<void> echo(local::socket sock) {
    std::string buf;
    try {
        for (;;) {
            // n counts up to and including the newline, while buf may already hold bytes of the
            // next line, so just n bytes are echoed and erased. A line that outgrows 1 MiB throws,
            // which closes the connection.
            std::size_t n = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf, 1 << 20), '\n', use_awaitable);
            co_await asio::async_write(sock, asio::buffer(buf.data(), n), use_awaitable);
            buf.erase(0, n);
        }
    } catch (...) {
    }
}

static awaitable<void> serve(local::acceptor acc) {
    for (;;) {
        auto s = co_await acc.async_accept(use_awaitable);
        asio::co_spawn(acc.get_executor(), echo(std::move(s)), asio::detached);
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: bench_echo_server SOCKET\n";
        return 2;
    }
    // A socket file left by an earlier run would make the bind fail.
    std::filesystem::remove(argv[1]);
    asio::io_context io;
    local::acceptor acc(io, local::endpoint(argv[1]));
    asio::co_spawn(io, serve(std::move(acc)), asio::detached);
    std::vector<std::thread> pool;
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    // Counting starts at 1 because the main thread runs the context too.
    for (unsigned i = 1; i < n; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
}
