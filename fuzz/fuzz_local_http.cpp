// The loopback ceremony server's HTTP handling: the bytes of one connection
// are parsed with the server's limits and each request is routed. A payload
// is handed over only for a POST to /callback under an allowed host name.
#include <cstdlib>

#include "http_input.hpp"
#include "localhost/server.hpp"
#include "support.hpp"

using namespace qavix;

namespace {

constexpr std::uint16_t kPort = 9474;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::read_requests(
        fuzzing::as_text(data, size), 16 * 1024, localhost::kMaxBodyBytes,
        [](const fuzzing::HttpRequest& req) {
            namespace http = boost::beast::http;
            const auto host = req[http::field::host];
            auto r = localhost::route_request(req.method_string(), req.target(), host,
                                              req[http::field::content_type], req.body(), kPort);
            if (r.status < 200 || r.status > 599) std::abort();
            if (r.payload) {
                const std::string_view target = req.target();
                if (req.method_string() != "POST" || target.substr(0, target.find('?')) != "/callback" ||
                    r.payload->empty() || !localhost::host_allowed(host, kPort))
                    std::abort();
            }
            if (r.serves_page && (r.status != 200 || !localhost::host_allowed(host, kPort))) std::abort();
        },
        [](boost::system::error_code) {});
    return 0;
}
