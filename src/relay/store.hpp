// The relay's mailbox: one encrypted payload per ceremony session, delivered
// once by the phone's page and fetched by the polling client. Two backends:
// this process's memory (the default) and a Redis server shared by several
// relay instances.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/log_throttle.hpp"

namespace qavix::relay {

using Clock = std::chrono::steady_clock;

struct Limits {
    std::size_t max_payload = 64 * 1024;   // bytes of one payload (and of a request body)
    std::size_t max_sessions = 1024;       // payloads waiting that this instance stored
    std::size_t max_total_sessions = 8192;  // payloads waiting in a shared store, all instances
    std::size_t max_per_client = 32;        // payloads waiting (not yet fetched) that one client address delivered
    std::chrono::milliseconds ttl{300'000};  // how long a payload is kept after delivery
};

// A session identifier is exactly 40 hexadecimal digits (either case).
bool valid_session_id(std::string_view id);
// A payload is non-empty standard base64 text (alphabet and "=" only).
bool valid_payload(std::string_view payload);
// Sessions are keyed in lower case so that "AB.." and "ab.." name the same one.
std::string session_key(std::string_view id);

enum class PutOutcome {
    Stored,
    InvalidSession,    // 400
    InvalidPayload,    // 400
    TooLarge,          // 413
    AlreadyDelivered,  // 409: the first delivery wins
    Full,              // 503: too many payloads waiting
    ClientFull,        // 429: too many payloads waiting from this client's address
    Unavailable,       // 503: the shared store cannot be reached in time
};

// The checks every backend makes before storing; nullopt when the delivery may go ahead.
std::optional<PutOutcome> refuse_put(const Limits& limits, std::string_view session_id, std::string_view payload);

struct GetOutcome {
    enum class Kind { Found, Missing, Unavailable } kind = Kind::Missing;
    std::string payload;  // when Found
};

// What the server talks to. Each call answers through `done` exactly once,
// possibly on another thread and possibly before the call returns; it never
// blocks the caller on the network.
class Store {
public:
    virtual ~Store() = default;
    virtual const Limits& limits() const = 0;
    // `client` is the address the delivery came from; each has its share.
    virtual void put(std::string client, std::string session_id, std::string payload,
                     std::function<void(PutOutcome)> done) = 0;
    virtual void get(std::string session_id, std::function<void(GetOutcome)> done) = 0;
};

// Payloads in this process's memory: a restart drops them, and a second
// instance cannot see them.
class MemoryStore final : public Store {
public:
    explicit MemoryStore(Limits limits = {});

    const Limits& limits() const override { return limits_; }
    void put(std::string client, std::string session_id, std::string payload,
             std::function<void(PutOutcome)> done) override;
    void get(std::string session_id, std::function<void(GetOutcome)> done) override;

    PutOutcome put(std::string_view session_id, std::string_view payload, Clock::time_point now,
                   std::string_view client = {});
    // The payload of a session, unless it is missing or has expired.
    std::optional<std::string> get(std::string_view session_id, Clock::time_point now);
    // Payloads held (expired ones included until the next purge).
    std::size_t size() const;

private:
    struct Entry {
        std::string payload;
        Clock::time_point expires;
        std::string client;
        bool counted = true;  // against the client's share: until fetched
    };
    void purge_expired(Clock::time_point now);
    void uncount(Entry& entry);
    void erase(std::unordered_map<std::string, Entry>::iterator it);

    Limits limits_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_map<std::string, std::size_t> per_client_;  // entries_ by client
    Clock::time_point next_purge_{};
};

using qavix::LogThrottle;

}  // namespace qavix::relay
