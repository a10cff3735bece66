// The short-lived loopback HTTP server of a local passkey ceremony: it serves
// the ceremony page at GET / and hands the first non-empty payload posted to
// /callback to the waiting handler through a one-message channel; the post
// is answered with the handler's verdict on it (finish()).
//
// The page holds the ceremony's wrapping key. It lives in one wiping buffer
// for the life of the server and is written to the socket from there: no
// other copy of it stays behind once the ceremony ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/secret.hpp"
#include "util/result.hpp"

namespace qavix::localhost {

inline constexpr std::uint16_t kPort = 9474;
// Largest request body accepted; the page posts a few kilobytes.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
inline constexpr std::uint64_t kCallbackWaitSeconds = 120;

struct ServerCore;
struct CallbackChannel;

// Handle of a running server: its URL, the channel's receiving end and the
// shutdown trigger. shutdown() or destroying the handle stops the server: it
// stops accepting and answers no further request; idle connections close at
// once, one being answered after its answer (or a short grace). Only the
// daemon's own user (or root) is served; other peers get 403.
class LocalServer {
public:
    LocalServer(std::string url, std::shared_ptr<CallbackChannel> receiver, std::shared_ptr<ServerCore> core);
    LocalServer(LocalServer&&) noexcept;
    LocalServer& operator=(LocalServer&&) noexcept;
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;
    ~LocalServer();

    const std::string& url() const { return url_; }
    std::uint16_t port() const;
    // The executor the server runs on.
    boost::asio::any_io_executor executor() const;
    // Tells the page that posted the result what became of it ({"ok":true},
    // or {"ok":false,"error":...}), then stops the server.
    void finish(const Status& verdict);
    // Stops the server; a page still waiting for a verdict is told that the
    // ceremony ended without one.
    void shutdown();

private:
    friend boost::asio::awaitable<Result<std::string>> wait_for_callback(LocalServer& server, std::uint64_t seconds);
    std::string url_;
    std::shared_ptr<CallbackChannel> receiver_;
    std::shared_ptr<ServerCore> core_;
    boost::asio::any_io_executor executor_;
};

// Binds 127.0.0.1:9474 and serves the page filled for this ceremony.
Result<LocalServer> start_local_server(const boost::asio::any_io_executor& ex, std::string_view mode,
                                       std::string_view challenge_b64, std::string_view prf_salt_b64,
                                       std::string_view wrapping_key_hex,
                                       const std::optional<std::string>& credential_id);
// The same on another loopback port (0 picks a free one); for tests.
Result<LocalServer> start_local_server_on(const boost::asio::any_io_executor& ex, std::uint16_t port,
                                          std::string_view mode, std::string_view challenge_b64,
                                          std::string_view prf_salt_b64, std::string_view wrapping_key_hex,
                                          const std::optional<std::string>& credential_id);

// The payload of the first usable callback, or "Timed out after {}s waiting
// for browser authentication", or "Server channel closed unexpectedly".
boost::asio::awaitable<Result<std::string>> wait_for_callback(LocalServer& server, std::uint64_t seconds);

// How long a completion request waits for the browser: 120 seconds.
// QAVIX_LOCAL_TIMEOUT_SECS (a whole number, 1..3600) shortens it for tests.
std::uint64_t callback_wait_seconds();

// The ceremony kept between its two requests.
struct PendingLocal {
    LocalServer server;
    Secret wrapping_key;  // 64 hex digits
    std::string prf_salt_b64;
    std::string mode;           // "register" or "auth"
    std::string challenge_b64;  // the browser's answer must name it
    // A setup's master key, taken when the setup was vouched for.
    std::optional<Secret> master_key;
};
// Replaces (and stops) any ceremony already pending. A ceremony that nobody
// takes within callback_wait_seconds() expires: its server stops and the
// port is free again.
void store_pending_local(PendingLocal pending);
// Takes the pending ceremony out; the slot is empty afterwards.
std::optional<PendingLocal> take_pending_local();

// ---- request routing, independent of sockets (exposed for tests) ----

// Only the names the page is served under: "localhost:{port}" and
// "127.0.0.1:{port}" (host part in any case). Anything else is refused, so a
// page on a rebound domain name can neither read the ceremony page nor post.
bool host_allowed(std::string_view host_header, std::uint16_t port);

struct RouteResult {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    std::string allow;                   // for 405
    bool serves_page = false;            // the answer is the ceremony page (body empty)
    std::optional<std::string> payload;  // a non-empty payload to hand over; answered with the verdict
};
RouteResult route_request(std::string_view method, std::string_view target, std::string_view host,
                          std::string_view content_type, std::string_view body, std::uint16_t port);
// The JSON answer to a callback: {"ok":true}, or {"ok":false,"error":...}.
RouteResult verdict_answer(unsigned status, const Status& verdict);

}  // namespace qavix::localhost
