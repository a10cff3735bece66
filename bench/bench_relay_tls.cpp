// Load client for bench/relay_nginx.sh: complete phone ceremonies through a
// TLS proxy in front of the relay, each from a source address of its own
// (127.0.X.Y; on Linux every 127/8 address is this machine's). A ceremony is
// what a phone and a client do: the client polls once before the result is
// there (404), the phone loads the page and its two assets and delivers the
// result, the client fetches it (200, then 404 again). Phone and client use a
// keep-alive connection each, bound to the ceremony's address.
//   bench_relay_tls PORT CA_FILE HOST CEREMONIES CONCURRENCY [ADDRESSES]
// ADDRESSES (default CEREMONIES): how many source addresses the ceremonies
// take turns on.
// Prints one line: ceremonies=N served=S seconds=T rate=R p50_ms=A p99_ms=B failures=STEP/STATUS:COUNT,...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Run {
    std::uint16_t port = 0;
    std::string host;
    int ceremonies = 0;
    int addresses = 0;
    int next = 0;
    int served = 0;
    std::vector<double> millis;
    std::map<std::string, int> failures;  // "step/status" -> count (status 0: no answer)
};

std::string hex(std::mt19937_64& rng, std::size_t digits) {
    static const char* digits_of = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < digits; ++i) s += digits_of[rng() % 16];
    return s;
}

// 127.0.1.1, 127.0.1.2, ... 127.0.1.250, 127.0.2.1, ...
std::string source_address(int i) { return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); }

// One TLS connection from a given source address, opened on first use.
class Connection {
public:
    Connection(asio::any_io_executor ex, ssl::context& tls, const Run& run, std::string from)
        : stream_(ex, tls), run_(run), from_(std::move(from)) {}

    // The status of one request (0 when the connection failed).
    asio::awaitable<int> request(http::verb verb, const std::string& target, const std::string& body) {
        if (!open_ && !co_await connect()) co_return 0;
        http::request<http::string_body> req(verb, target, 11);
        req.set(http::field::host, run_.host);
        req.keep_alive(true);
        if (verb == http::verb::post) {
            req.set(http::field::content_type, "text/plain");
            req.body() = body;
            req.prepare_payload();
        }
        auto [wec, wn] = co_await http::async_write(stream_, req, kTuple);
        if (wec) co_return 0;
        http::response<http::string_body> res;
        auto [rec, rn] = co_await http::async_read(stream_, buffer_, res, kTuple);
        if (rec) co_return 0;
        co_return static_cast<int>(res.result_int());
    }

    asio::awaitable<void> close() {
        if (!open_) co_return;
        auto [ec] = co_await stream_.async_shutdown(kTuple);
        (void)ec;
    }

private:
    asio::awaitable<bool> connect() {
        auto& socket = beast::get_lowest_layer(stream_);
        boost::system::error_code ec;
        socket.open(tcp::v4(), ec);
        if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(from_), 0), ec);
        if (ec) co_return false;
        auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), run_.port),
                                                   kTuple);
        if (cec) co_return false;
        // The certificate is checked for the relay's name, as a phone would.
        SSL_set_tlsext_host_name(stream_.native_handle(), run_.host.c_str());
        stream_.set_verify_callback(ssl::host_name_verification(run_.host));
        auto [hec] = co_await stream_.async_handshake(ssl::stream_base::client, kTuple);
        if (hec) co_return false;
        open_ = true;
        co_return true;
    }

    ssl::stream<tcp::socket> stream_;
    beast::flat_buffer buffer_;
    const Run& run_;
    std::string from_;
    bool open_ = false;
};

// One ceremony; false with the step that failed noted.
asio::awaitable<bool> ceremony(Run& run, ssl::context& tls, int index, std::mt19937_64& rng) {
    auto ex = co_await asio::this_coro::executor;
    const std::string from = source_address(index % run.addresses);
    Connection client(ex, tls, run, from);
    Connection phone(ex, tls, run, from);
    const std::string session = hex(rng, 40);
    const std::string api = "/api/relay/" + session;
    const std::string page = "/auth.html?m=auth&s=" + session + "&c=Y2hhbGxlbmdl&salt=c2FsdA==&cred=Y3JlZA==&rp=" +
                             run.host;
    // About the size of a real unlock result.
    const std::string payload = std::string(900, 'A') + "==";
    struct Step {
        Connection& on;
        http::verb verb;
        std::string target;
        std::string body;
        int want;
        const char* name;
    };
    const Step steps[] = {
        {client, http::verb::get, api, "", 404, "poll"},
        {phone, http::verb::get, page, "", 200, "page"},
        {phone, http::verb::get, "/auth.js", "", 200, "script"},
        {phone, http::verb::get, "/auth.css", "", 200, "style"},
        {phone, http::verb::post, api, payload, 200, "deliver"},
        {client, http::verb::get, api, "", 200, "fetch"},
        {client, http::verb::get, api, "", 404, "fetched"},
    };
    bool ok = true;
    for (const auto& step : steps) {
        const int status = co_await step.on.request(step.verb, step.target, step.body);
        if (status != step.want) {
            ++run.failures[std::string(step.name) + "/" + std::to_string(status)];
            ok = false;
            break;
        }
    }
    co_await client.close();
    co_await phone.close();
    co_return ok;
}

asio::awaitable<void> worker(Run& run, ssl::context& tls, unsigned seed) {
    std::mt19937_64 rng(seed);
    while (run.next < run.ceremonies) {
        const int index = run.next++;
        const auto start = Clock::now();
        if (co_await ceremony(run, tls, index, rng)) {
            ++run.served;
            run.millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: %s PORT CA_FILE HOST CEREMONIES CONCURRENCY [ADDRESSES]\n", argv[0]);
        return 2;
    }
    Run run;
    run.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    run.host = argv[3];
    run.ceremonies = std::atoi(argv[4]);
    const int concurrency = std::atoi(argv[5]);
    run.addresses = argc == 7 ? std::atoi(argv[6]) : run.ceremonies;
    if (run.port == 0 || run.ceremonies <= 0 || run.ceremonies > 60000 || concurrency <= 0 || run.addresses <= 0) {
        std::fprintf(stderr, "bench_relay_tls: bad arguments\n");
        return 2;
    }
    ssl::context tls(ssl::context::tls_client);
    tls.set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    tls.load_verify_file(argv[2], ec);
    if (ec) {
        std::fprintf(stderr, "bench_relay_tls: %s: %s\n", argv[2], ec.message().c_str());
        return 2;
    }
    asio::io_context io(1);
    std::random_device seed;
    const auto start = Clock::now();
    for (int i = 0; i < concurrency; ++i) asio::co_spawn(io, worker(run, tls, seed()), asio::detached);
    io.run();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::string failures;
    for (const auto& [what, count] : run.failures)
        failures += (failures.empty() ? "" : ",") + what + ":" + std::to_string(count);
    std::printf("ceremonies=%d served=%d seconds=%.2f rate=%.1f p50_ms=%.1f p99_ms=%.1f failures=%s\n", run.ceremonies,
                run.served, elapsed, run.served / elapsed, percentile(run.millis, 0.5), percentile(run.millis, 0.99),
                failures.empty() ? "none" : failures.c_str());
    return run.served == run.ceremonies ? 0 : 1;
}
