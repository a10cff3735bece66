#include "daemon/startup.hpp"

#include <atomic>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "audit/audit.hpp"
#include "daemon/dev_bootstrap.hpp"
#include "daemon/folders.hpp"
#include "daemon/unattended.hpp"
#include "ipc/server.hpp"
#include "keystore/home_check.hpp"
#include "keystore/paths.hpp"
#include "keystore/set_aside.hpp"
#include "platform/hardening.hpp"
#include "platform/platform.hpp"
#include "platform/secret_file.hpp"
#include "remote/listener.hpp"
#include "session/expiry.hpp"
#include "session/session.hpp"
#include "util/log.hpp"
#include "util/shutdown.hpp"
#include "util/task_group.hpp"

namespace qavix::daemon {

namespace asio = boost::asio;

namespace {

// Whichever of the endpoint server and the interrupt wait ends first decides
// how the daemon ends; the other is abandoned when the runtime stops.
class Finish {
public:
    explicit Finish(asio::io_context& ctx) : ctx_(ctx) {}

    // True for the first caller only.
    bool claim() {
        bool expected = false;
        return done_.compare_exchange_strong(expected, true);
    }
    void end(int status) {
        status_ = status;
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
        std::cout.flush();
        ctx_.stop();
    }
    int status() const { return status_; }

    // The folder locks, held until the process ends.
    std::vector<std::unique_ptr<platform::FolderLock>> locks;

private:
    asio::io_context& ctx_;
    std::atomic<bool> done_{false};
    std::atomic<int> status_{0};
};

void report_crash(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::get("qavix_daemon")->error("Task failed: {}", ex.what());
    } catch (...) {
        log::get("qavix_daemon")->error("Task failed");
    }
}

// How long requests in flight may take to finish when the daemon is asked to stop.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

asio::awaitable<void> serve_endpoint(std::shared_ptr<Finish> finish, std::shared_ptr<ipc::Server> server) {
    auto path = platform::endpoint_path();
    Status result;
    if (path) {
        result = co_await server->run(*path);
    } else {
        result = Err(path.error());
    }
    if (result.ok() || !finish->claim()) co_return;  // a shutdown in progress ends the daemon
    log::get("qavix_daemon")->error("Pipe listener error: {}", result.error());
    // Non-zero: a daemon that cannot serve must not look like one that stopped
    // as asked, or a service manager would not start it again.
    finish->end(1);
}

// Stops in order: no new clients, requests in flight finish (or are ended
// after a grace), the endpoint is removed and the audit log is flushed.
asio::awaitable<void> watch_interrupt(std::shared_ptr<Finish> finish, std::shared_ptr<ipc::Server> server,
                                      std::shared_ptr<TaskGroup> background) {
    platform::accept_stop_requests();
    co_await platform::wait_for_interrupt();
    if (!finish->claim()) co_return;
    note_shutdown_begun();
    background->close();
    background->cancel();
    co_await server->shut_down(kShutdownGrace);
    co_await background->wait_empty(std::chrono::seconds(2));
    // daemon_stop is written first, then the log says so.
    audit::record(audit::EventType::DaemonStop, audit::AuditResult::Success);
    audit::flush_audit_log();
    log::get("qavix_daemon")->info("Shutting down daemon");
    finish->end(0);
}

asio::awaitable<void> start(std::shared_ptr<Finish> finish, StartOptions options) {
    auto ex = co_await asio::this_coro::executor;

    if (auto home = keystore::check_home_dir(); !home) {
        if (!finish->claim()) co_return;
        std::cerr << "Error: " << home.error() << std::endl;
        finish->end(1);
        co_return;
    }
    // Folders are checked before anything is created in them, and locked
    // before anything is read or written there, the audit log included.
    Status folders = check_private_folders();
    if (folders) {
        if (auto locks = lock_folders(); locks) finish->locks = std::move(locks).value();
        else folders = Err(locks.error());
    }
    if (!folders) {
        log::get("qavix_daemon")->error("{}", folders.error());
        if (!finish->claim()) co_return;
        std::cerr << "Error: \"" << folders.error() << "\"" << std::endl;
        finish->end(1);
        co_return;
    }
    audit::init_audit_logger();
    audit::record(audit::EventType::DaemonStart, audit::AuditResult::Success);
    remove_stale_temp_files();
    platform::prepare_secret_files(keystore::data_dir() / "secret-files");
    // A setup stopped half way must not leave the vault unreachable.
    if (auto restored = keystore::restore_interrupted_setups(); !restored) {
        log::get("qavix_daemon")->error("Could not put back the files of an interrupted setup: {}", restored.error());
    } else {
        for (const auto& what : *restored) log::get("qavix_daemon")->warn("Interrupted setup repaired: {}", what);
    }

    session::install_session_store(std::make_shared<session::SessionStore>());
    auto background = std::make_shared<TaskGroup>(ex);
    background->spawn(ex, [](TaskGroup::Task&) { return session::watch_session_expiry(); });

    if (keystore::is_dev_mode()) {
        Status boot = co_await bootstrap_dev_session();
        if (!boot) {
            if (!finish->claim()) co_return;
            std::cerr << "Error: \"" << boot.error() << "\"" << std::endl;
            finish->end(1);
            co_return;
        }
    }

    if (!options.unlock_key_file) {
        if (auto from_env = platform::env("QAVIX_UNLOCK_KEY_FILE"); from_env && !from_env->empty())
            options.unlock_key_file = *from_env;
    }
    if (options.unlock_key_file) {
        Status unlocked = co_await unlock_with_key_file(*options.unlock_key_file);
        if (!unlocked) {
            log::get("qavix_daemon")->error("Unattended unlock refused: {}", unlocked.error());
            if (!finish->claim()) co_return;
            std::cerr << "Error: " << unlocked.error() << std::endl;
            finish->end(1);
            co_return;
        }
    }

    remote::start_remote_listener_if_enabled(*background);

    // The interrupt watch goes first so that a signal during start-up of the
    // server already finds it installed.
    auto server = std::make_shared<ipc::Server>(ex, ipc::dispatcher());
    asio::co_spawn(ex, watch_interrupt(finish, server, background), report_crash);
    asio::co_spawn(ex, serve_endpoint(finish, server), report_crash);
}

}  // namespace

int run_daemon(StartOptions options) {
    // Before anything secret is in memory: no core files, no attaching.
    const std::vector<std::string> not_hardened = platform::harden_process();
    platform::keep_freed_memory();
    // A closed log reader or a file size limit makes writes fail, not the daemon end.
    platform::ignore_write_signals();
    unsigned threads = std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    asio::io_context ctx(static_cast<int>(threads));
    log::init_from_env();
    for (const auto& what : not_hardened)
        log::get("qavix_daemon")->warn("Process hardening incomplete: {}", what);
    if (auto raised = platform::raise_descriptor_limit(); !raised)
        log::get("qavix_daemon")->warn("Open-file limit not raised: {}", raised.error());
    else if (!raised->empty())
        log::get("qavix_daemon")->info("Open-file limit raised: {}", *raised);

    auto finish = std::make_shared<Finish>(ctx);
    asio::co_spawn(ctx, start(finish, std::move(options)), [finish](std::exception_ptr e) {
        if (!e) return;
        report_crash(e);
        if (finish->claim()) finish->end(1);
    });

    // A handler that throws ends run() with its exception; the loop reports it
    // and runs on, instead of letting it end the process. (Asio's co_spawn
    // throws "Operation canceled" from its own last step for some coroutines
    // cancelled during shutdown.)
    const auto serve = [&ctx] {
        for (;;) {
            try {
                ctx.run();
                return;
            } catch (...) {
                report_crash(std::current_exception());
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(serve);
    serve();
    for (auto& t : pool) t.join();
    return finish->status();
}

}  // namespace qavix::daemon
