/*
 * Wipes a session once its time is up. The watcher sleeps until the session ends or the longest
 * nap is over, whichever comes first, then calls expire_if_due, which checks under the read lock
 * and clears under the write lock.
 */
#include "session/expiry.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audit/audit.hpp"
#include "util/log.hpp"

namespace qavix::session {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kLongestNap{1000};

// Time until the session ends, at most the longest nap.
Clock::duration next_nap(const Session& s) {
    Clock::duration nap = kLongestNap;
    if (const auto end = s.ends_at()) {
        // Expired is "more than ttl elapsed": wake just after that moment.
        const auto left = *end - now() + std::chrono::milliseconds(1);
        // A session already over gives a negative `left`, raised to zero so the timer fires at
        // once; with 5 s left the nap is 1 s.
        nap = std::clamp<Clock::duration>(left, Clock::duration::zero(), nap);
    }
    return nap;
}

}  // namespace

asio::awaitable<bool> expire_if_due(SessionStore& store) {
    {
        auto guard = co_await store.lock.read();
        if (!store.session.expired()) co_return false;
    }
    auto guard = co_await store.lock.write();
    // The read lock was released before the write lock was taken, so the session may have been
    // cleared or extended in between.
    if (!store.session.expired()) co_return false;
    store.session.clear_session();
    audit::record(audit::EventType::SessionTimeout, audit::AuditResult::Success);
    log::get("qavix_daemon::session")->info("Session expired; its secrets and master key are wiped");
    co_return true;
}

asio::awaitable<void> watch_session_expiry() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto& store = session_store();
    for (;;) {
        Clock::duration nap = kLongestNap;
        {
            // Held only for this block, so writers are not kept waiting during the nap.
            auto guard = co_await store.lock.read();
            nap = next_nap(store.session);
        }
        timer.expires_after(nap);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        co_await expire_if_due(store);
    }
}

}  // namespace qavix::session
