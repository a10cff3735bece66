/*
 * Hands shared or exclusive access to coroutines in arrival order. A request takes the lock at
 * once under the mutex, or queues a waiter and suspends on its channel until unlock grants it. The
 * granting side updates readers_ or writer_ before it signals, so a woken coroutine already owns
 * the lock and only wraps it in a Guard.
 */
#include "util/async_rwlock.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qavix {

namespace asio = boost::asio;

AsyncRwLock::Guard& AsyncRwLock::Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        release();
        lock_ = o.lock_;
        exclusive_ = o.exclusive_;
        o.lock_ = nullptr;
    }
    return *this;
}

void AsyncRwLock::Guard::release() {
    if (lock_) {
        lock_->unlock(exclusive_);
        lock_ = nullptr;
    }
}

asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::read() { return acquire(false); }
asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::write() { return acquire(true); }

bool AsyncRwLock::try_read(Guard& out) {
    std::lock_guard lk(mu_);
    // A newcomer stays behind the queue, so arriving readers cannot starve a waiting writer.
    if (writer_ || !waiters_.empty()) return false;
    ++readers_;
    out = Guard(this, false);
    return true;
}

bool AsyncRwLock::try_write(Guard& out) {
    std::lock_guard lk(mu_);
    if (writer_ || readers_ > 0 || !waiters_.empty()) return false;
    writer_ = true;
    out = Guard(this, true);
    return true;
}

asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::acquire(bool exclusive) {
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lk(mu_);
        const bool free = waiters_.empty() && !writer_ && (!exclusive || readers_ == 0);
        if (free) {
            if (exclusive) writer_ = true; else ++readers_;
            co_return Guard(this, exclusive);
        }
        waiter = std::make_shared<Waiter>(exclusive, executor);
        waiters_.push_back(waiter);
    }
    // The grant is buffered in the channel, so it cannot be missed.
    co_await waiter->signal.async_receive(asio::use_awaitable);
    co_return Guard(this, exclusive);
}

void AsyncRwLock::unlock(bool exclusive) {
    std::lock_guard lk(mu_);
    if (exclusive) writer_ = false; else --readers_;
    grant_waiters();
}

// Grants from the front until a request does not fit. With read, read, write queued on a free
// lock, both readers enter together and the writer stays until both have left.
void AsyncRwLock::grant_waiters() {
    while (!waiters_.empty() && !writer_) {
        auto& w = waiters_.front();
        if (w->exclusive) {
            if (readers_ > 0) return;
            writer_ = true;
        } else {
            ++readers_;
        }
        w->signal.try_send(boost::system::error_code{});
        waiters_.pop_front();
    }
}

}  // namespace qavix
