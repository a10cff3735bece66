/*
 * Keeps the running tasks in a table under a mutex, so that an owner can refuse new ones, cancel
 * those present and wait for the rest to finish. spawn registers a task before starting it, and
 * its completion handler removes it through a plain pointer to the group, so the group must
 * outlive its tasks. To end everything, call close before cancel and then wait_empty; a task added
 * after cancel would get no signal.
 */
#include "util/task_group.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qavix {

namespace asio = boost::asio;

TaskGroup::TaskGroup(const asio::any_io_executor& ex) : ex_(ex) {}

std::pair<std::uint64_t, std::shared_ptr<TaskGroup::Task>> TaskGroup::add(const asio::any_io_executor& ex) {
    std::lock_guard lock(mutex_);
    // Real ids start at 1, which leaves 0 free to tell spawn of the refusal.
    if (closed_) return {0, nullptr};
    auto task = std::make_shared<Task>();
    task->executor_ = ex;
    const std::uint64_t id = next_id_++;
    tasks_.emplace(id, task);
    return {id, task};
}

void TaskGroup::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    tasks_.erase(id);
}

void TaskGroup::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

void TaskGroup::cancel(bool idle_only) {
    // Shared copies keep each signal alive until the posted call runs, even if the task finishes
    // and is removed first.
    std::vector<std::shared_ptr<Task>> chosen;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, task] : tasks_)
            if (!idle_only || !task->busy()) chosen.push_back(task);
    }
    // A signal is emitted on its task's own executor, where the task runs.
    for (auto& task : chosen)
        asio::post(task->executor_, [task] { task->signal_.emit(asio::cancellation_type::terminal); });
}

std::size_t TaskGroup::size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

asio::awaitable<bool> TaskGroup::wait_empty(std::chrono::steady_clock::duration limit) {
    // Shutdown is rare: a short poll keeps the tasks free of any bookkeeping.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(ex_);
    for (;;) {
        if (size() == 0) co_return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return false;
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace qavix
