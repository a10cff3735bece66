// The relay's mailbox: one encrypted payload per ceremony session, delivered
// once by the phone's page and fetched by the polling client.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qavix::relay {

using Clock = std::chrono::steady_clock;

struct Limits {
    std::size_t max_payload = 64 * 1024;  // bytes of one payload (and of a request body)
    std::size_t max_sessions = 1024;      // payloads held at once
    std::chrono::seconds ttl{300};        // how long a payload is kept after delivery
};

// A session identifier is exactly 40 hexadecimal digits (either case).
bool valid_session_id(std::string_view id);
// A payload is non-empty standard base64 text (alphabet and "=" only).
bool valid_payload(std::string_view payload);

enum class PutOutcome {
    Stored,
    InvalidSession,    // 400
    InvalidPayload,    // 400
    TooLarge,          // 413
    AlreadyDelivered,  // 409: the first delivery wins
    Full,              // 503: too many payloads waiting
};

class Store {
public:
    explicit Store(Limits limits = {});

    const Limits& limits() const { return limits_; }

    PutOutcome put(std::string_view session_id, std::string_view payload, Clock::time_point now);
    // The payload of a session, unless it is missing or has expired.
    std::optional<std::string> get(std::string_view session_id, Clock::time_point now);
    // Payloads held (expired ones included until the next purge).
    std::size_t size() const;

private:
    struct Entry {
        std::string payload;
        Clock::time_point expires;
    };
    void purge_expired(Clock::time_point now);

    Limits limits_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace qavix::relay
