// Load client for bench/relay_load.sh: a fixed number of concurrent clients,
// each repeating the complete relay exchange (POST a payload for a fresh
// session to one instance, then poll until it is found, on the same or
// another instance) over keep-alive connections to 127.0.0.1.
//   bench_relay_load POST_PORT POLL_PORT CLIENTS SECONDS MAX_EXCHANGES
// Prints one line: exchanges=N seconds=S rate=R last_error=STATUS errors=E
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Clients are coroutines on one single-threaded context, sharing a Run that holds the limits and
// the tallies. Each client keeps one connection for posting and one for polling, and takes
// exchanges until the deadline passes or the common allowance is used up. Network failures come
// back as status 0 rather than as exceptions, so a client notes them and goes on with the next
// session.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Polls follow each other without a pause, so this bounds the number of requests for one session,
// not the time.
constexpr int kMaxPolls = 1000;

struct Run {
    std::uint16_t post_port = 0;
    std::uint16_t poll_port = 0;
    Clock::time_point deadline;
    long max_exchanges = 0;
    // Counts exchanges claimed, including those that fail later; done and errors count outcomes.
    std::atomic<long> started{0};
    std::atomic<long> done{0};
    std::atomic<long> errors{0};
    int last_error = 0;  // the status of the last failed request (0: no answer)
};

std::string random_hex(std::mt19937_64& rng, std::size_t digits) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < digits; ++i) s += hex[rng() % 16];
    return s;
}

// One keep-alive connection, reopened after any failure.
struct Connection {
    tcp::socket socket;
    beast::flat_buffer buffer;
    std::uint16_t port;
    bool open = false;
    Connection(asio::any_io_executor ex, std::uint16_t p) : socket(ex), port(p) {}
};

// Returns the HTTP status, or 0 if connecting, writing or reading failed. The reference parameters
// must live until the coroutine ends, which holds because callers await it within the same
// expression.
asio::awaitable<int> exchange(Connection& c, http::verb verb, const std::string& target, const std::string& body) {
    if (!c.open) {
        // Assigning a new socket closes the old one, and clearing the buffer below drops bytes
        // left from the former connection.
        c.socket = tcp::socket(c.socket.get_executor());
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), c.port);
        auto [ec] = co_await c.socket.async_connect(endpoint, kTuple);
        if (ec) co_return 0;
        c.buffer.clear();
        c.open = true;
    }
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "localhost");
    req.keep_alive(true);
    if (verb == http::verb::post) {
        req.set(http::field::content_type, "text/plain");
        req.body() = body;
        // Sets Content-Length from the body, so it must come after the body is assigned.
        req.prepare_payload();
    }
    auto [wec, wn] = co_await http::async_write(c.socket, req, kTuple);
    if (wec) {
        c.open = false;
        co_return 0;
    }
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(c.socket, c.buffer, res, kTuple);
    if (rec) {
        c.open = false;
        co_return 0;
    }
    // The server may answer properly and still announce that it will close; the next request then
    // reconnects.
    if (!res.keep_alive()) c.open = false;
    co_return static_cast<int>(res.result_int());
}

asio::awaitable<void> client(Run& run, unsigned seed) {
    auto ex = co_await asio::this_coro::executor;
    std::mt19937_64 rng(seed);
    Connection post_conn(ex, run.post_port);
    Connection poll_conn(ex, run.poll_port);
    // About the size of a real registration result.
    const std::string payload = std::string(600, 'A') + "==";
    // The deadline is tested first, so a late client claims nothing. fetch_add returns the old
    // value: with a maximum of 3, the claims 0, 1 and 2 go ahead and 3 is refused.
    while (Clock::now() < run.deadline && run.started.fetch_add(1) < run.max_exchanges) {
        const std::string target = "/api/relay/" + random_hex(rng, 40);
        int posted = co_await exchange(post_conn, http::verb::post, target, payload);
        if (posted != 200) {
            ++run.errors;
            run.last_error = posted;
            // The failed exchange stays claimed, so errors use up the allowance too.
            continue;
        }
        bool found = false;
        for (int i = 0; i < kMaxPolls && !found; ++i) {
            int polled = co_await exchange(poll_conn, http::verb::get, target, "");
            // 404 means the payload isn't visible yet and polling goes on; any other status ends
            // this exchange as an error. Running out of polls is also an error but leaves
            // last_error as it was.
            if (polled == 200) found = true;
            else if (polled != 404) {
                run.last_error = polled;
                break;
            }
        }
        if (found) ++run.done;
        else ++run.errors;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s POST_PORT POLL_PORT CLIENTS SECONDS MAX_EXCHANGES\n", argv[0]);
        return 2;
    }
    Run run;
    run.post_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    run.poll_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const int clients = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    run.max_exchanges = std::atol(argv[5]);
    // Bounds the input before the deadline is computed from it.
    if (clients <= 0 || seconds <= 0 || seconds > 600 || run.max_exchanges <= 0) {
        std::fprintf(stderr, "bench_relay_load: bad arguments\n");
        return 2;
    }
    asio::io_context io(1);
    const auto start = Clock::now();
    run.deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Fresh sessions on every run: the relays keep earlier runs' payloads.
    std::random_device seed;
    for (int i = 0; i < clients; ++i) asio::co_spawn(io, client(run, seed()), asio::detached);
    // Returns once every client has finished. An exchange begun before the deadline is completed,
    // so the elapsed time is measured afresh instead of using the requested seconds.
    io.run();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("exchanges=%ld seconds=%.2f rate=%.1f last_error=%d errors=%ld\n", run.done.load(), elapsed,
                static_cast<double>(run.done.load()) / elapsed, run.last_error, run.errors.load());
    // One completed exchange is enough for success, even if others failed.
    return run.done.load() > 0 ? 0 : 1;
}
