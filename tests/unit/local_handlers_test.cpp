// The local-browser setup and unlock handlers against the real loopback
// server on its port, with the browser's part played by plain HTTP posts.
#include <cstdlib>
#include <regex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "keystore/master_key.hpp"
#include "keystore/vault.hpp"
#include "localhost/server.hpp"
#include "support/webauthn_fixture.hpp"
#include "webauthn/credential.hpp"

namespace qavix::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Phase 1 starts a server on the runtime it runs on, and phase 2 waits on
// it: both phases need one runtime that outlives them.
class Runtime {
public:
    Runtime() : guard_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}
    ~Runtime() {
        guard_.reset();
        ioc_.stop();
        thread_.join();
    }
    protocol::Response call(asio::awaitable<protocol::Response> op) {
        return asio::co_spawn(ioc_, std::move(op), asio::use_future).get();
    }

private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

struct Reply {
    unsigned status = 0;
    std::string body;
};

Reply http_call(http::verb verb, const std::string& target, const std::string& body = "") {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), localhost::kPort));
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "localhost:9474");
    if (verb == http::verb::post) req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return {res.result_int(), res.body()};
}

// A script constant of the served page.
std::string page_constant(const std::string& page, const std::string& name) {
    std::smatch m;
    const std::regex re("const " + name + " = '?([^';]*)'?;");
    return std::regex_search(page, m, re) ? m[1].str() : std::string();
}

// The browser's part: read the page, seal the result under its wrapping key, post it.
void browser_posts(const json::Value& result) {
    const Reply page = http_call(http::verb::get, "/");
    ASSERT_EQ(page.status, 200u);
    const std::string key = page_constant(page.body, "WRAPPING_KEY");
    ASSERT_EQ(key.size(), 64u);
    auto body = json::Value::object();
    body.set("payload", seal_payload(json::to_compact(result), key));
    ASSERT_EQ(http_call(http::verb::post, "/callback", json::to_compact(body)).body, R"({"ok":true})");
}

json::Value registration(const Bytes& prf) {
    auto r = json::Value::object();
    r.set("type", "register");
    r.set("credential_id", "bG9jYWwtY3JlZA==");
    r.set("public_key", "cHVibGljLWtleQ==");
    r.set("prf_output", base64_encode(prf));
    r.set("aaguid", "01020304050607080102030405060708");
    r.set("authenticator_name", "WebAuthn");
    return r;
}

json::Value assertion(const Bytes& prf) {
    auto r = json::Value::object();
    r.set("type", "auth");
    r.set("prf_output", base64_encode(prf));
    r.set("client_data_json", "e30=");
    r.set("authenticator_data", "AA==");
    r.set("signature", "AA==");
    return r;
}

class LocalHandlers : public WebauthnTest {
protected:
    void TearDown() override {
        ::unsetenv("QAVIX_LOCAL_TIMEOUT_SECS");
        localhost::take_pending_local();  // stops a server a failed test left
        WebauthnTest::TearDown();
    }
    Runtime rt;
};

TEST_F(LocalHandlers, RefusalsBeforeAnyCeremony) {
    EXPECT_EQ(rt.call(handlers::handle_setup_local()).error,
              "Session not active. Unlock via phone first ('qavix unlock --remote'), then run 'qavix setup --local'.");
    EXPECT_EQ(rt.call(handlers::handle_setup_local_complete()).error,
              "No master key in session \u2014 unlock via phone first");
    EXPECT_EQ(rt.call(handlers::handle_unlock_local_complete({})).error,
              "No pending local auth \u2014 call unlock_local first");

    // A session started by `store` holds no master key.
    ASSERT_TRUE(sess().store_session(crypto::random_bytes(32), {{"A", "1"}}, 60).ok());
    EXPECT_EQ(rt.call(handlers::handle_setup_local()).error, "No master key in session. Unlock via phone first.");
    sess().master_key = std::string(44, 'K');
    EXPECT_EQ(rt.call(handlers::handle_setup_local_complete()).error,
              "No pending local auth \u2014 call setup_local first");

    const auto unlock = rt.call(handlers::handle_unlock_local({}));
    EXPECT_EQ(unlock.error, "No localhost credential. Run 'qavix setup --local' after unlocking via phone.");
    EXPECT_EQ(event_summary(), std::vector<std::string>{"auth_attempt/pending"});
}

TEST_F(LocalHandlers, LocalPasskeyOpensTheSameVaultAsThePhone) {
    const Bytes phone_prf = crypto::random_bytes(32);
    const Bytes local_prf = crypto::random_bytes(32);
    ASSERT_TRUE(phone_setup(phone_prf).success);
    ASSERT_TRUE(phone_unlock(phone_prf).success);
    ASSERT_TRUE(run(handlers::handle_add_secrets({{{"API_KEY", "v1"}, {"DB", "v2"}}})).success);
    const Secret master_key = *sess().master_key;

    const auto first = rt.call(handlers::handle_setup_local());
    ASSERT_TRUE(first.success) << first.error;
    EXPECT_EQ(data_string(first, "url"), "http://localhost:9474");
    browser_posts(registration(local_prf));
    const auto done = rt.call(handlers::handle_setup_local_complete());
    ASSERT_TRUE(done.success) << done.error;
    EXPECT_FALSE(done.data.has_value());

    auto cred = webauthn::load_credential(keystore::KeySlot::Local);
    ASSERT_TRUE(cred) << cred.error();
    EXPECT_EQ(cred->credential_id, "bG9jYWwtY3JlZA==");
    EXPECT_EQ(cred->rp_id, "localhost");
    auto unwrapped = keystore::unwrap_master_key(keystore::KeySlot::Local, local_prf);
    ASSERT_TRUE(unwrapped) << unwrapped.error();
    EXPECT_EQ(*unwrapped, master_key);

    // Unlock with the local passkey only.
    sess().clear_session();
    audit_mark_ = audit_lines().size();
    const auto unlock = rt.call(handlers::handle_unlock_local({}));
    ASSERT_TRUE(unlock.success) << unlock.error;
    {
        const Reply page = http_call(http::verb::get, "/");
        EXPECT_EQ(page_constant(page.body, "CRED_ID"), "bG9jYWwtY3JlZA==");
        EXPECT_EQ(page_constant(page.body, "MODE"), "auth");
        auto salt = keystore::load_prf_salt(keystore::KeySlot::Local);
        ASSERT_TRUE(salt);
        EXPECT_EQ(page_constant(page.body, "SALT"), base64_encode(*salt));
    }
    browser_posts(assertion(local_prf));
    const auto opened = rt.call(handlers::handle_unlock_local_complete({}));
    ASSERT_TRUE(opened.success) << opened.error;
    EXPECT_EQ(json::to_compact(*opened.data), R"({"count":2})");
    EXPECT_EQ(sess().master_key, master_key);
    EXPECT_EQ(*sess().active_secrets(), (SecretMap{{"API_KEY", "v1"}, {"DB", "v2"}}));
    EXPECT_GT(sess().remaining_seconds(), 7100);
    EXPECT_LE(sess().remaining_seconds(), 7200);
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"auth_attempt/pending", "auth_success/success",
                                                         "session_start/success"}));
    EXPECT_EQ(field(new_events().back(), "ttl"), "7200");

    // The unlock is a fresh passkey verification: one reveal may open.
    EXPECT_TRUE(run(handlers::handle_reveal({"API_KEY"})).success);
    EXPECT_FALSE(run(handlers::handle_reveal({"API_KEY"})).success);

    // A passkey whose PRF output differs cannot unwrap the key.
    ASSERT_TRUE(rt.call(handlers::handle_unlock_local({})).success);
    browser_posts(assertion(crypto::random_bytes(32)));
    const auto wrong = rt.call(handlers::handle_unlock_local_complete({}));
    EXPECT_EQ(wrong.error.rfind("Failed to decrypt master key: ", 0), 0u) << wrong.error;
}

TEST_F(LocalHandlers, OneCeremonyAtATimeAndAnUnansweredOneTimesOut) {
    ::setenv("QAVIX_LOCAL_TIMEOUT_SECS", "1", 1);
    webauthn::WebAuthnCredential cred;
    cred.credential_id = "Y3JlZA==";
    cred.public_key = "cGs=";
    cred.rp_id = "localhost";
    cred.aaguid = "unknown";
    cred.authenticator_name = "WebAuthn";
    cred.registered_at = "0Z";
    ASSERT_TRUE(webauthn::save_credential(keystore::KeySlot::Local, cred).ok());
    ASSERT_TRUE(keystore::save_master_key(keystore::KeySlot::Local, std::string(44, 'K'), crypto::random_bytes(32),
                                          crypto::random_bytes(32), std::string("Y3JlZA=="))
                    .ok());

    ASSERT_TRUE(rt.call(handlers::handle_unlock_local({})).success);
    const auto second = rt.call(handlers::handle_unlock_local({}));
    EXPECT_EQ(second.error.rfind("Failed to start local server: Failed to bind 127.0.0.1:9474 \u2014 is another "
                                 "qavix unlock running? (",
                                 0),
              0u)
        << second.error;

    const auto timed_out = rt.call(handlers::handle_unlock_local_complete({}));
    EXPECT_EQ(timed_out.error, "Timed out after 1s waiting for browser authentication");
    EXPECT_FALSE(localhost::take_pending_local().has_value());

    // The port is free again; an unreadable result ends the ceremony too.
    ASSERT_TRUE(rt.call(handlers::handle_unlock_local({})).success);
    auto body = json::Value::object();
    body.set("payload", "not-a-payload");
    EXPECT_EQ(http_call(http::verb::post, "/callback", json::to_compact(body)).status, 200u);
    const auto unreadable = rt.call(handlers::handle_unlock_local_complete({}));
    EXPECT_EQ(unreadable.error.rfind("WebAuthn auth failed: ", 0), 0u) << unreadable.error;
    ASSERT_TRUE(rt.call(handlers::handle_unlock_local({})).success);
}

}  // namespace
}  // namespace qavix::testing
