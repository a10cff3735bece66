// A fair (FIFO) asynchronous reader/writer lock for Asio coroutines.
// Each waiter parks on a one-slot thread-safe channel that the releasing task
// signals, so a waiting task suspends without blocking a worker thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace qavix {

class AsyncRwLock {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(AsyncRwLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
        Guard(Guard&& o) noexcept : lock_(o.lock_), exclusive_(o.exclusive_) { o.lock_ = nullptr; }
        Guard& operator=(Guard&& o) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        void release();

    private:
        AsyncRwLock* lock_ = nullptr;
        bool exclusive_ = false;
    };

    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    boost::asio::awaitable<Guard> read();
    boost::asio::awaitable<Guard> write();

    // Non-waiting variants: false, `out` untouched, when the lock is not free
    // at once (the fast path of a caller that would otherwise wait).
    bool try_read(Guard& out);
    bool try_write(Guard& out);

private:
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct Waiter {
        bool exclusive;
        Signal signal;
        Waiter(bool ex, const boost::asio::any_io_executor& e) : exclusive(ex), signal(e, 1) {}
    };
    boost::asio::awaitable<Guard> acquire(bool exclusive);
    void unlock(bool exclusive);
    void grant_waiters();  // called with mu_ held

    std::mutex mu_;
    int readers_ = 0;
    bool writer_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace qavix
