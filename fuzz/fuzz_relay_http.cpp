// The relay's HTTP handling: the bytes of one connection are parsed with the
// relay's limits and each request is routed against a fresh mailbox, the
// clock moving on between requests so that payloads also expire.
#include <cstdlib>

#include "http_input.hpp"
#include "relay/routes.hpp"
#include "support.hpp"

using namespace qavix;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    relay::Limits limits;
    limits.max_sessions = 4;
    relay::Store store(limits);
    auto now = relay::Clock::time_point{} + std::chrono::hours(24);
    fuzzing::read_requests(
        fuzzing::as_text(data, size), 16 * 1024, limits.max_payload,
        [&](const fuzzing::HttpRequest& req) {
            const std::string_view target(req.target().data(), req.target().size());
            relay::Reply reply = relay::route(store, req.method_string(), target, req.body(), now);
            if (reply.status < 200 || reply.status > 599) std::abort();
            if (store.size() > limits.max_sessions) std::abort();
            now += std::chrono::seconds(100);
        },
        [](boost::system::error_code ec) {
            if (ec == boost::beast::http::error::body_limit) {
                if (relay::payload_too_large().status != 413) std::abort();
            }
        });
    return 0;
}
