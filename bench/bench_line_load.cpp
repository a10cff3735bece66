// Load tool: N persistent connections to a Unix socket, each sending one
// request line and waiting for one answer line, for a fixed time. Prints
// the total number of round trips per second.
//
//   bench_line_load SOCKET [CONNECTIONS=16] [SECONDS=5] [LINE={"method":"status"}]
//   bench_line_load --tcp HOST:PORT ...   (same over TCP)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace asio = boost::asio;

// Every connection has a thread of its own with a blocking socket, and drive() plays request and
// answer in lockstep on it. The main thread sleeps for the set time, raises the shared stop flag,
// joins the threads and only then adds up their counters. A connection that fails reports it and
// ends early, but its finished round trips still count.
template <class Socket>
static void drive(Socket& sock, const std::string& line, std::atomic<bool>& stop, std::uint64_t& count) {
    asio::streambuf buf;
    // Relaxed order is enough: the flag guards no other data, and the counters are read after the
    // joins.
    while (!stop.load(std::memory_order_relaxed)) {
        asio::write(sock, asio::buffer(line));
        asio::read_until(sock, buf, '\n');
        buf.consume(buf.size());
        ++count;
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: bench_line_load [--tcp HOST:PORT | SOCKET] [CONNECTIONS] [SECONDS] [LINE]\n";
        return 2;
    }
    int arg = 1;
    bool tcp = std::string(argv[arg]) == "--tcp";
    if (tcp) ++arg;
    std::string target = argv[arg++];
    int conns = argc > arg ? std::atoi(argv[arg]) : 16;
    // Moves on even when the argument is absent; the later comparisons then fail as well and give
    // the defaults.
    ++arg;
    double seconds = argc > arg ? std::atof(argv[arg]) : 5.0;
    ++arg;
    std::string line = argc > arg ? argv[arg] : R"({"method":"status"})";
    line += '\n';

    // Never run: the sockets need a context to be constructed, but all their calls are
    // synchronous.
    asio::io_context io;
    std::atomic<bool> stop{false};
    // Sized before any thread starts, so the references to its elements stay valid.
    std::vector<std::uint64_t> counts(conns, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i) {
        threads.emplace_back([&, i] {
            try {
                if (tcp) {
                    // Splits at the last colon, so the port is what follows it. The host part must
                    // be a numeric address, as make_address resolves no names.
                    auto colon = target.rfind(':');
                    asio::ip::tcp::socket s(io);
                    s.connect({asio::ip::make_address(target.substr(0, colon)),
                               static_cast<unsigned short>(std::stoi(target.substr(colon + 1)))});
                    s.set_option(asio::ip::tcp::no_delay(true));
                    drive(s, line, stop, counts[i]);
                } else {
                    asio::local::stream_protocol::socket s(io);
                    s.connect(asio::local::stream_protocol::endpoint(target));
                    drive(s, line, stop, counts[i]);
                }
            } catch (const std::exception& e) {
                std::cerr << "connection " << i << ": " << e.what() << "\n";
            }
        });
    }
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    // Taken after the joins, because threads finish the round trip they are in after the stop;
    // that extra time belongs to the rate.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t total = 0;
    for (auto c : counts) total += c;
    std::printf("%.0f\n", total / elapsed);
    return 0;
}
