// Tasks spawned so that none is left detached: each one takes a cancellation
// slot of its own, and the owner can end them all and wait until they have.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

namespace qavix {

class TaskGroup {
public:
    explicit TaskGroup(const boost::asio::any_io_executor& ex);
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // What a task may tell its group while it runs.
    class Task {
    public:
        // A busy task is in the middle of work worth a grace period; an idle
        // one (waiting for its next request) is ended first.
        void set_busy(bool busy) noexcept { busy_.store(busy); }
        bool busy() const noexcept { return busy_.load(); }

    private:
        friend class TaskGroup;
        std::atomic<bool> busy_{false};
        boost::asio::cancellation_signal signal_;
        boost::asio::any_io_executor executor_;
    };

    // Starts `make(task)` on `ex` with a cancellation slot that cancel()
    // reaches. Refused (nothing runs) once the group is closed.
    template <class Make>
    bool spawn(const boost::asio::any_io_executor& ex, Make make);

    // No new task is accepted from now on.
    void close();
    // Asks the tasks to end: all of them, or only the idle ones.
    void cancel(bool idle_only = false);
    // Completes once no task runs, or after `limit`; true when none runs.
    boost::asio::awaitable<bool> wait_empty(std::chrono::steady_clock::duration limit);
    std::size_t size() const;
    const boost::asio::any_io_executor& executor() const noexcept { return ex_; }

private:
    // Registers a task about to start; its id is 0 when the group is closed.
    std::pair<std::uint64_t, std::shared_ptr<Task>> add(const boost::asio::any_io_executor& ex);
    void remove(std::uint64_t id);

    boost::asio::any_io_executor ex_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::shared_ptr<Task>> tasks_;
};

template <class Make>
bool TaskGroup::spawn(const boost::asio::any_io_executor& ex, Make make) {
    auto [id, task] = add(ex);
    if (id == 0) return false;
    // A task's failure is its own to report; the group only counts it out.
    auto done = [this, id = id, task = task](std::exception_ptr) { remove(id); };
    boost::asio::co_spawn(ex, make(*task), boost::asio::bind_cancellation_slot(task->signal_.slot(), std::move(done)));
    return true;
}

}  // namespace qavix
