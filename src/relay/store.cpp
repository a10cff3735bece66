#include "relay/store.hpp"

#include <algorithm>

namespace qavix::relay {

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_base64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Sessions are keyed in lower case so that "AB.." and "ab.." name the same one.
std::string key_of(std::string_view id) {
    std::string key(id);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; });
    return key;
}

}  // namespace

bool valid_session_id(std::string_view id) {
    return id.size() == 40 && std::all_of(id.begin(), id.end(), is_hex);
}

bool valid_payload(std::string_view payload) {
    return !payload.empty() && std::all_of(payload.begin(), payload.end(), is_base64);
}

Store::Store(Limits limits) : limits_(limits) {}

PutOutcome Store::put(std::string_view session_id, std::string_view payload, Clock::time_point now) {
    if (!valid_session_id(session_id)) return PutOutcome::InvalidSession;
    if (payload.size() > limits_.max_payload) return PutOutcome::TooLarge;
    if (!valid_payload(payload)) return PutOutcome::InvalidPayload;

    std::lock_guard lk(mu_);
    purge_expired(now);
    std::string key = key_of(session_id);
    if (entries_.count(key) != 0) return PutOutcome::AlreadyDelivered;
    if (entries_.size() >= limits_.max_sessions) return PutOutcome::Full;
    entries_.emplace(std::move(key), Entry{std::string(payload), now + limits_.ttl});
    return PutOutcome::Stored;
}

std::optional<std::string> Store::get(std::string_view session_id, Clock::time_point now) {
    if (!valid_session_id(session_id)) return std::nullopt;
    std::lock_guard lk(mu_);
    auto it = entries_.find(key_of(session_id));
    if (it == entries_.end()) return std::nullopt;
    if (it->second.expires <= now) {
        entries_.erase(it);
        return std::nullopt;
    }
    return it->second.payload;
}

std::size_t Store::size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

void Store::purge_expired(Clock::time_point now) {
    std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires <= now; });
}

}  // namespace qavix::relay
