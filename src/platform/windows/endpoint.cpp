// The daemon's local endpoint: a named pipe whose DACL admits only the
// current user and the local system account. One instance always waits for
// the next client; connected instances are served with overlapped I/O.
#include <windows.h>

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/windows/win_util.hpp"
#include "util/log.hpp"

namespace qavix::platform {

namespace asio = boost::asio;

namespace {

// Makes an awaited operation return its error code as part of a tuple instead of throwing, hence
// the [ec, n] bindings below.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr DWORD kPipeBuffer = 65536;

// Windows error codes go through the same text lookup as direct API failures; codes of other
// categories, such as asio's own eof, bring their own message.
std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return win::error_text(static_cast<DWORD>(ec.value()));
    return ec.message();
}

// A client leaving shows up under several codes, depending on whether asio or Windows reports it
// and on how far the pipe was torn down.
bool is_end_of_stream(const boost::system::error_code& ec) {
    if (ec == asio::error::eof || ec == asio::error::broken_pipe) return true;
    return ec.category() == boost::system::system_category() &&
           (ec.value() == ERROR_PIPE_NOT_CONNECTED || ec.value() == ERROR_NO_DATA || ec.value() == ERROR_BROKEN_PIPE);
}

class PipeStream final : public Stream {
public:
    explicit PipeStream(asio::windows::stream_handle pipe) : pipe_(std::move(pipe)), raw_(pipe_.native_handle()) {}

    asio::awaitable<Result<std::size_t>> read_some(char* data, std::size_t size) override {
        auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(data, size), kAwait);
        // Success with 0 bytes is how the reader learns of the end, so an Err means a real
        // failure.
        if (!ec) co_return n;
        // A client that closed its end counts as the end of its stream.
        if (is_end_of_stream(ec)) co_return std::size_t{0};
        co_return Err(error_text(ec));
    }

    asio::awaitable<Status> write_all(std::string_view data) override {
        // async_write repeats partial writes until all is sent or an error occurs. Unlike in
        // read_some, a client that has gone is an error here.
        auto [ec, n] = co_await asio::async_write(pipe_, asio::buffer(data.data(), data.size()), kAwait);
        if (ec) co_return Err(error_text(ec));
        co_return Status{};
    }

    void close() override {
        boost::system::error_code ignored;
        pipe_.close(ignored);
    }

    std::optional<std::int64_t> peer_process() const override {
        ULONG pid = 0;
        if (!GetNamedPipeClientProcessId(raw_, &pid)) return std::nullopt;
        return static_cast<std::int64_t>(pid);
    }

    std::optional<std::string> peer_image() const override {
        const auto pid = peer_process();
        if (!pid) return std::nullopt;
        // The limited right is enough for the image path and is granted for more processes than
        // full query access.
        win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(*pid)));
        wchar_t path[MAX_PATH * 4];
        // size goes in as the capacity in characters, 1040 here, and comes back as the length
        // without the terminator.
        DWORD size = sizeof path / sizeof path[0];
        if (!process || !QueryFullProcessImageNameW(process.get(), 0, path, &size)) return std::nullopt;
        return win::narrow({path, size});
    }

    // A pipe tells a closed client only when asked: look every 200 ms.
    asio::awaitable<void> wait_closed() {
        auto state = co_await asio::this_coro::cancellation_state;
        asio::steady_timer timer(pipe_.get_executor());
        for (;;) {
            DWORD available = 0;
            // With no buffer the peek consumes nothing, so it does not take bytes from read_some.
            // An error other than the three below does not end the watch.
            if (!PeekNamedPipe(pipe_.native_handle(), nullptr, 0, nullptr, &available, nullptr)) {
                const DWORD err = GetLastError();
                if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA) co_return;
            }
            timer.expires_after(std::chrono::milliseconds(200));
            co_await timer.async_wait(kAwait);  // woken early only by cancellation, checked next
            if (state.cancelled() != asio::cancellation_type::none) co_return;
        }
    }

private:
    // Declared before raw_, which the constructor reads from it; members are initialized in the
    // order of declaration.
    asio::windows::stream_handle pipe_;
    HANDLE raw_;  // the pipe, for the questions that do not change it
};

// Waits for a client on the waiting instance. One that connected before the
// wait, or connected and left already, counts as connected.
template <class Token>
auto async_connect(asio::windows::stream_handle& pipe, Token&& token) {
    // Starts the connect and settles who owns the handler: once the operation is pending, the
    // system completes it and op must let go; otherwise no completion will come and op delivers
    // the result itself.
    auto init = [&pipe](auto handler) {
        asio::windows::overlapped_ptr op(pipe.get_executor(), std::move(handler));
        BOOL ok = ConnectNamedPipe(pipe.native_handle(), op.get());
        DWORD err = ok ? ERROR_SUCCESS : GetLastError();
        if (ok || err == ERROR_IO_PENDING) {
            // Without the release, op would free the operation while Windows still uses it.
            op.release();
        } else if (err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA) {
            op.complete(boost::system::error_code(), 0);
        } else {
            op.complete(boost::system::error_code(static_cast<int>(err), boost::system::system_category()), 0);
        }
    };
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(init, token);
}

// Holds one unconnected instance in waiting_. create_first must succeed before accept is called,
// and one accept at a time may run, since they would share that instance.
class PipeListener final : public EndpointListener {
public:
    PipeListener(asio::any_io_executor ex, std::wstring path, win::SecurityAttributes sa)
        : ex_(std::move(ex)), path_(std::move(path)), sa_(std::move(sa)), waiting_(ex_) {}

    // The first instance; fails when another server holds the name.
    Status create_first() { return create_instance(true); }

    asio::awaitable<Result<std::unique_ptr<Stream>>> accept() override {
        for (;;) {
            auto [ec, n] = co_await async_connect(waiting_, kAwait);
            (void)n;
            // Cancelling or closing ends accept; other connect errors are logged and tried again.
            if (ec == asio::error::operation_aborted) co_return Err(error_text(ec));
            if (ec) {
                log::get("qavix_daemon::winpipe")->error("Pipe connect error: {}", error_text(ec));
                // Disconnecting resets the instance so that it can wait for a client again. The
                // pause after it keeps a lasting error from spinning the loop and flooding the
                // log.
                DisconnectNamedPipe(waiting_.native_handle());
                asio::steady_timer pause(ex_, std::chrono::milliseconds(50));
                co_await pause.async_wait(kAwait);
                continue;
            }
            // The connected handle has to leave waiting_ before create_instance runs, because
            // assign refuses an object that already holds a handle.
            asio::windows::stream_handle connected = std::move(waiting_);
            waiting_ = asio::windows::stream_handle(ex_);
            // The next client finds a waiting instance at once.
            if (auto s = create_instance(false); !s) co_return Err(s.error());
            std::unique_ptr<Stream> stream = std::make_unique<PipeStream>(std::move(connected));
            co_return std::move(stream);
        }
    }

private:
    Status create_instance(bool first) {
        DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
        // With this flag creation fails if the name already exists. Later instances must leave it
        // out, as by then the name is the listener's own.
        if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
        HANDLE h = CreateNamedPipeW(path_.c_str(), open_mode,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                    PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, sa_.get());
        if (h == INVALID_HANDLE_VALUE) return Err(win::last_error_text());
        boost::system::error_code ec;
        waiting_.assign(h, ec);
        if (ec) {
            // After a failed assign the handle still belongs to this function.
            CloseHandle(h);
            return Err(error_text(ec));
        }
        return {};
    }

    asio::any_io_executor ex_;
    std::wstring path_;
    // Kept for the life of the listener, because every further instance is created with the same
    // security descriptor.
    win::SecurityAttributes sa_;
    asio::windows::stream_handle waiting_;
};

}  // namespace

// True for the same user or for uid 0: peer 0 with own 1000 passes, peer 1000 with own 0 does not.
bool peer_permitted(std::uint32_t peer_uid, std::uint32_t own_uid) {
    return peer_uid == own_uid || peer_uid == 0;
}

// P stops inherited entries from being added. Each of the two entries grants full access (GA), one
// to the given SID and one to the local system (SY); whoever matches neither is denied.
std::string pipe_security_sddl(const std::string& user_sid) { return "D:P(A;;GA;;;" + user_sid + ")(A;;GA;;;SY)"; }

Result<std::unique_ptr<EndpointListener>> listen_endpoint(const asio::any_io_executor& ex, const std::string& path) {
    auto sid = win::user_sid_string();
    if (!sid) return Err(sid.error());
    auto sa = win::SecurityAttributes::from_sddl(pipe_security_sddl(*sid));
    if (!sa) return Err(sa.error());
    auto listener = std::make_unique<PipeListener>(ex, win::widen(path), std::move(*sa));
    // Creating the first instance here makes a name already in use an error of this call rather
    // than of a later accept.
    if (auto s = listener->create_first(); !s) return Err(s.error());
    std::unique_ptr<EndpointListener> out = std::move(listener);
    return out;
}

asio::awaitable<void> wait_closed(Stream& stream) {
    // Only a PipeStream has a pipe to poll, so the concrete type decides how to wait.
    if (auto* own = dynamic_cast<PipeStream*>(&stream)) {
        co_await own->wait_closed();
        co_return;
    }
    // A stream of another kind: nothing to watch; wait to be cancelled.
    auto state = co_await asio::this_coro::cancellation_state;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (state.cancelled() == asio::cancellation_type::none) {
        // The hour has no meaning of its own: the timer is rearmed until cancellation, which ends
        // the wait at once.
        timer.expires_after(std::chrono::hours(1));
        auto [ec] = co_await timer.async_wait(kAwait);
        (void)ec;
    }
}

}  // namespace qavix::platform
