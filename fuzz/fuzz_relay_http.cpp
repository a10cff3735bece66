// The relay's HTTP handling: the bytes of one connection are parsed with the
// relay's limits, each request is routed and its store action is carried out
// against a fresh in-memory mailbox, the clock moving on between requests so
// that payloads also expire.
#include <cstdlib>

#include "http_input.hpp"
#include "relay/routes.hpp"
#include "support.hpp"

using namespace qavix;

namespace {

relay::GetOutcome fetched(relay::MemoryStore& store, std::string_view session, relay::Clock::time_point now) {
    relay::GetOutcome out;
    if (auto payload = store.get(session, now)) {
        out.kind = relay::GetOutcome::Kind::Found;
        out.payload = std::move(*payload);
    }
    return out;
}

relay::Reply perform(relay::MemoryStore& store, relay::Action action, relay::Clock::time_point now) {
    if (auto* deliver = std::get_if<relay::Deliver>(&action))
        return relay::reply_to(store.put(deliver->session_id, deliver->payload, now));
    if (auto* fetch = std::get_if<relay::Fetch>(&action)) return relay::reply_to(fetched(store, fetch->session_id, now));
    if (std::holds_alternative<relay::Probe>(action))
        return relay::health_reply(fetched(store, relay::probe_session(), now));
    return std::get<relay::Reply>(std::move(action));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    relay::Limits limits;
    limits.max_sessions = 4;
    relay::MemoryStore store(limits);
    auto now = relay::Clock::time_point{} + std::chrono::hours(24);
    fuzzing::read_requests(
        fuzzing::as_text(data, size), 16 * 1024, limits.max_payload,
        [&](const fuzzing::HttpRequest& req) {
            const std::string_view method(req.method_string().data(), req.method_string().size());
            const std::string_view target(req.target().data(), req.target().size());
            relay::Reply reply = perform(store, relay::route(limits, method, target, req.body()), now);
            if (reply.status < 200 || reply.status > 599) std::abort();
            if (store.size() > limits.max_sessions) std::abort();
            now += std::chrono::seconds(100);
        },
        [](boost::system::error_code ec) {
            if (ec == boost::beast::http::error::body_limit && relay::payload_too_large().status != 413) std::abort();
        });
    return 0;
}
