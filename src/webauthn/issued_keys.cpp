/*
 * Remembers the wrapping keys handed out for ceremonies, in one process-wide list behind a mutex.
 * note_issued_key appends an entry and take_issued_key finds it by digest and kind, removes it and
 * returns what was stored with it. Both drop expired entries first, so no timer is needed. The
 * list lives in memory only, and a restart forgets every open ceremony.
 */
#include "webauthn/issued_keys.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "session/session.hpp"

namespace qavix::webauthn {

namespace {

// Only a digest of each key is kept: the registry never holds key material.
struct Issued {
    CeremonyKind kind;
    Bytes digest;
    session::Clock::time_point at;
    IssuedKey issued;
};

struct Registry {
    std::mutex mu;
    std::vector<Issued> keys;  // oldest first
};

// Created on first use and deliberately not freed, so no destructor runs at exit while another
// thread may still hold the lock.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Hex is read in either case: the same key in upper case is the same key.
Bytes digest_of(std::string_view hex) {
    std::string lower(hex);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    // The digest covers the lower-case hex text, not the bytes it encodes. Only the local copy is
    // wiped; the caller's string is left to the caller.
    Bytes d = crypto::sha256(lower);
    crypto::wipe(lower);
    return d;
}

void drop_expired(std::vector<Issued>& keys, session::Clock::time_point now) {
    // A key exactly five minutes old is still accepted.
    std::erase_if(keys, [&](const Issued& k) { return now - k.at > kIssuedKeyLifetime; });
}

}  // namespace

void note_issued_key(CeremonyKind kind, std::string_view wrapping_key_hex, std::string challenge_b64,
                     protocol::ApproveParams approves) {
    Issued entry{kind, digest_of(wrapping_key_hex), session::now(), {std::move(challenge_b64), std::move(approves)}};
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    drop_expired(r.keys, entry.at);
    // Runs after the expired entries are gone, so a live key is pushed out only when 64 live ones
    // remain.
    if (r.keys.size() >= kMaxIssuedKeys) r.keys.erase(r.keys.begin());
    r.keys.push_back(std::move(entry));
}

std::optional<IssuedKey> take_issued_key(CeremonyKind kind, std::string_view wrapping_key_hex) {
    const Bytes digest = digest_of(wrapping_key_hex);
    const std::string_view wanted(reinterpret_cast<const char*>(digest.data()), digest.size());
    auto& r = registry();
    // Held from the search to the erase, so two calls with the same key cannot both succeed.
    std::lock_guard<std::mutex> lock(r.mu);
    drop_expired(r.keys, session::now());
    for (auto it = r.keys.begin(); it != r.keys.end(); ++it) {
        const std::string_view have(reinterpret_cast<const char*>(it->digest.data()), it->digest.size());
        // A key presented for another kind of ceremony does not match and stays in the list, still
        // usable for its own.
        if (it->kind == kind && crypto::constant_time_equal(have, wanted)) {
            // Moved out before the erase, which destroys the entry.
            IssuedKey issued = std::move(it->issued);
            r.keys.erase(it);
            return issued;
        }
    }
    return std::nullopt;
}

void forget_issued_keys_for_testing() {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.keys.clear();
}

}  // namespace qavix::webauthn
