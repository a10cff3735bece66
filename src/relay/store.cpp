#include "relay/store.hpp"

#include <algorithm>
#include <iterator>

namespace qavix::relay {

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_base64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

}  // namespace

bool valid_session_id(std::string_view id) {
    return id.size() == 40 && std::all_of(id.begin(), id.end(), is_hex);
}

bool valid_payload(std::string_view payload) {
    return !payload.empty() && std::all_of(payload.begin(), payload.end(), is_base64);
}

std::string session_key(std::string_view id) {
    std::string key(id);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; });
    return key;
}

std::optional<PutOutcome> refuse_put(const Limits& limits, std::string_view session_id, std::string_view payload) {
    if (!valid_session_id(session_id)) return PutOutcome::InvalidSession;
    if (payload.size() > limits.max_payload) return PutOutcome::TooLarge;
    if (!valid_payload(payload)) return PutOutcome::InvalidPayload;
    return std::nullopt;
}

MemoryStore::MemoryStore(Limits limits) : limits_(limits) {}

void MemoryStore::put(std::string client, std::string session_id, std::string payload,
                      std::function<void(PutOutcome)> done) {
    done(put(session_id, payload, Clock::now(), client));
}

void MemoryStore::get(std::string session_id, std::function<void(GetOutcome)> done) {
    GetOutcome out;
    if (auto payload = get(session_id, Clock::now())) {
        out.kind = GetOutcome::Kind::Found;
        out.payload = std::move(*payload);
    }
    done(std::move(out));
}

PutOutcome MemoryStore::put(std::string_view session_id, std::string_view payload, Clock::time_point now,
                            std::string_view client) {
    if (auto refused = refuse_put(limits_, session_id, payload)) return *refused;

    std::lock_guard lk(mu_);
    // Expired payloads go when the bound is reached, and otherwise once a
    // second: a scan on every delivery would make a large bound quadratic.
    if (entries_.size() >= limits_.max_sessions || now >= next_purge_) {
        purge_expired(now);
        next_purge_ = now + std::chrono::seconds(1);
    }
    std::string key = session_key(session_id);
    auto found = entries_.find(key);
    if (found != entries_.end()) {
        if (found->second.expires > now) return PutOutcome::AlreadyDelivered;
        erase(found);  // expired but not purged yet: the session is free again
    }
    if (entries_.size() >= limits_.max_sessions) return PutOutcome::Full;
    std::string who(client);
    auto counted = per_client_.find(who);
    if (counted != per_client_.end() && counted->second >= limits_.max_per_client) {
        // The client's own payloads may have expired since the last purge.
        purge_expired(now);
        counted = per_client_.find(who);
        if (counted != per_client_.end() && counted->second >= limits_.max_per_client) return PutOutcome::ClientFull;
    }
    ++per_client_[who];
    entries_.emplace(std::move(key), Entry{std::string(payload), now + limits_.ttl, std::move(who), true});
    return PutOutcome::Stored;
}

void MemoryStore::uncount(Entry& entry) {
    if (!entry.counted) return;
    entry.counted = false;
    auto counted = per_client_.find(entry.client);
    if (counted != per_client_.end() && --counted->second == 0) per_client_.erase(counted);
}

void MemoryStore::erase(std::unordered_map<std::string, Entry>::iterator it) {
    uncount(it->second);
    entries_.erase(it);
}

std::optional<std::string> MemoryStore::get(std::string_view session_id, Clock::time_point now) {
    if (!valid_session_id(session_id)) return std::nullopt;
    std::lock_guard lk(mu_);
    auto it = entries_.find(session_key(session_id));
    if (it == entries_.end()) return std::nullopt;
    if (it->second.expires <= now) {
        erase(it);
        return std::nullopt;
    }
    // Handed out once: the payload leaves the store as it is fetched, and
    // stops counting against its address (which bounds what waits, not how
    // many ceremonies an address makes). The session stays taken until it
    // expires, so no second delivery replaces it.
    if (it->second.payload.empty()) return std::nullopt;
    std::optional<std::string> payload = std::move(it->second.payload);
    it->second.payload.clear();
    uncount(it->second);
    return payload;
}

std::size_t MemoryStore::size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

void MemoryStore::purge_expired(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        if (it->second.expires <= now) erase(it);
        it = next;
    }
}

}  // namespace qavix::relay
