/*
 * Keeps approvals in one in-process list under a mutex, each stored with the SHA-256 digest of a
 * random token. grant_approval adds an entry and hands the token to the caller; take_approval
 * removes the entry that matches, which is what makes a token work once. give_back restores an
 * entry with its original time, so returning it does not lengthen its window.
 */
#include "webauthn/approvals.hpp"

#include <mutex>
#include <vector>

#include "platform/crypto.hpp"

namespace qavix::webauthn {

namespace {

// At most this many grants are kept; the oldest goes first.
constexpr std::size_t kMaxGrants = 16;

struct Registry {
    std::mutex mu;
    std::vector<Grant> grants;  // oldest first
};

Registry& registry() {
    // Never freed, so the registry stays valid even for code that runs during static destruction.
    static Registry* r = new Registry;
    return *r;
}

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

void drop_expired(std::vector<Grant>& grants, session::Clock::time_point now) {
    // Whole seconds: at 119.9 s a grant still holds, at 120 s it is gone.
    std::erase_if(grants, [&](const Grant& g) {
        return now > g.at && std::chrono::duration_cast<std::chrono::seconds>(now - g.at) >= kApprovalWindow;
    });
}

}  // namespace

Secret grant_approval(ApprovalScope scope) {
    Secret token = Secret::take(crypto::random_hex(32));
    Grant grant{crypto::sha256(token.view()), std::move(scope), session::now()};
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    // Expired grants go first, so a live one is pushed out only when 16 or more remain.
    drop_expired(r.grants, grant.at);
    if (r.grants.size() >= kMaxGrants) r.grants.erase(r.grants.begin());
    r.grants.push_back(std::move(grant));
    return token;
}

std::optional<Grant> take_approval(const ApprovalScope& scope, std::string_view token) {
    const Bytes digest = crypto::sha256(token);
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    drop_expired(r.grants, session::now());
    for (auto it = r.grants.begin(); it != r.grants.end(); ++it) {
        // Comparing in constant time keeps the duration from telling how much of a digest matched.
        if (!crypto::constant_time_equal(as_text(it->digest), as_text(digest))) continue;
        if (!(it->scope == scope)) return std::nullopt;  // another operation's: it stays
        Grant grant = std::move(*it);
        r.grants.erase(it);
        return grant;
    }
    return std::nullopt;
}

void give_back(Grant grant) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.grants.push_back(std::move(grant));
}

void forget_approvals_for_testing() {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.grants.clear();
}

}  // namespace qavix::webauthn
