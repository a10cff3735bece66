// The local-browser setup and unlock handlers against the real loopback
// server on its port, with the browser's part played by plain HTTP posts.
#include <cstdlib>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "keystore/master_key.hpp"
#include "keystore/vault.hpp"
#include "localhost/server.hpp"
#include "support/process_memory.hpp"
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

const std::string kOrigin = "http://localhost:9474";

// The local passkey, the same for every test of the run.
const TestAuthenticator& local_passkey() {
    static const TestAuthenticator a;
    return a;
}

using MakeResult = std::function<json::Value(const std::string& challenge)>;

// The browser's part: read the page, build the result for its challenge,
// seal it under its wrapping key, post it. The post's answer, the daemon's
// verdict, comes once phase 2 has judged the result.
std::string browser_posts(const MakeResult& make) {
    const Reply page = http_call(http::verb::get, "/");
    EXPECT_EQ(page.status, 200u);
    const std::string key = page_constant(page.body, "WRAPPING_KEY");
    EXPECT_EQ(key.size(), 64u);
    auto body = json::Value::object();
    body.set("payload", seal_payload(json::to_compact(make(page_constant(page.body, "CHALLENGE"))), key));
    return http_call(http::verb::post, "/callback", json::to_compact(body)).body;
}

MakeResult registration(const Bytes& prf, std::string origin = kOrigin) {
    return [prf, origin](const std::string& challenge) {
        auto r = json::Value::object();
        r.set("type", "register");
        r.set("credential_id", "bG9jYWwtY3JlZA==");
        r.set("prf_output", base64_encode(prf));
        r.set("aaguid", "01020304050607080102030405060708");
        r.set("authenticator_name", "WebAuthn");
        local_passkey().register_into(r, challenge, origin, "localhost");
        return r;
    };
}

MakeResult assertion(const Bytes& prf, std::string origin = kOrigin) {
    return [prf, origin](const std::string& challenge) {
        auto r = json::Value::object();
        r.set("type", "auth");
        r.set("prf_output", base64_encode(prf));
        local_passkey().assert_into(r, challenge, origin, "localhost");
        return r;
    };
}

class LocalHandlers : public WebauthnTest {
protected:
    void TearDown() override {
        ::unsetenv("QAVIX_LOCAL_TIMEOUT_SECS");
        localhost::take_pending_local();  // stops a server a failed test left
        WebauthnTest::TearDown();
    }

    // Phase 2 while the browser plays its part; the page is told exactly
    // what the client is: success, or the same error.
    protocol::Response in_browser(asio::awaitable<protocol::Response> phase2, const MakeResult& make) {
        auto browser = std::async(std::launch::async, [&make] { return browser_posts(make); });
        protocol::Response r = rt.call(std::move(phase2));
        const Status outcome = r.success ? Status() : Status(Err(r.error));
        EXPECT_EQ(browser.get(), localhost::verdict_answer(200, outcome).body);
        return r;
    }

    Runtime rt;
};

TEST_F(LocalHandlers, RefusalsBeforeAnyCeremony) {
    EXPECT_EQ(rt.call(handlers::handle_setup_local()).error,
              "Session not active. Unlock via phone first ('qavix unlock --remote'), then run 'qavix setup --local'.");
    EXPECT_EQ(rt.call(handlers::handle_setup_local_complete()).error,
              "No pending local auth \u2014 call setup_local first");
    EXPECT_EQ(rt.call(handlers::handle_unlock_local_complete({})).error,
              "No pending local auth \u2014 call unlock_local first");

    // A session started by `store` holds no master key.
    ASSERT_TRUE(sess().store_session(crypto::random_bytes(32), {{"A", "1"}}, 60).ok());
    EXPECT_EQ(rt.call(handlers::handle_setup_local()).error, "No master key in session. Unlock via phone first.");
    // A master key without a fresh passkey unlock vouches for nothing.
    sess().set_master_key(std::string(44, 'K'));
    EXPECT_EQ(rt.call(handlers::handle_setup_local()).error.rfind("WebAuthn verification required to add a passkey", 0),
              0u);
    EXPECT_EQ(event_summary(),
              std::vector<std::string>{"keys_initialized/failure/WebAuthn verification required"});
    audit_mark_ = audit_lines().size();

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
    const Secret master_key = *sess().master_key();

    const auto first = rt.call(handlers::handle_setup_local());
    ASSERT_TRUE(first.success) << first.error;
    EXPECT_EQ(data_string(first, "url"), "http://localhost:9474");
    const auto done = in_browser(handlers::handle_setup_local_complete(), registration(local_prf));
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
    const auto opened = in_browser(handlers::handle_unlock_local_complete({}), assertion(local_prf));
    ASSERT_TRUE(opened.success) << opened.error;
    EXPECT_EQ(json::to_compact(*opened.data), R"({"count":2})");
    EXPECT_EQ(sess().master_key(), master_key);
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
    const auto wrong = in_browser(handlers::handle_unlock_local_complete({}), assertion(crypto::random_bytes(32)));
    EXPECT_EQ(wrong.error.rfind("Failed to decrypt master key: ", 0), 0u) << wrong.error;
}

// Adding a local passkey wraps the vault's key: it takes a passkey unlock
// of the last two minutes (used up by it) or the backup key. A process of
// the user with only an unlocked session registers nothing.
TEST_F(LocalHandlers, AddingAPasskeyNeedsAFreshUnlockOrTheBackupKey) {
    const Bytes phone_prf = crypto::random_bytes(32);
    ASSERT_TRUE(phone_setup(phone_prf).success);
    ASSERT_TRUE(phone_unlock(phone_prf).success);
    ASSERT_TRUE(run(handlers::handle_add_secrets({{{"API_KEY", "v1"}}})).success);
    const Secret master_key = *sess().master_key();

    // The unlock's mark is too old by now.
    advance(std::chrono::seconds(121));
    const std::string refusal = rt.call(handlers::handle_setup_local()).error;
    EXPECT_EQ(refusal.rfind("WebAuthn verification required to add a passkey", 0), 0u) << refusal;
    EXPECT_FALSE(localhost::take_pending_local().has_value()) << "no page was started";

    // A fresh unlock vouches for one setup.
    ASSERT_TRUE(phone_unlock(phone_prf).success);
    ASSERT_TRUE(rt.call(handlers::handle_setup_local()).success);
    localhost::take_pending_local();
    EXPECT_EQ(rt.call(handlers::handle_setup_local()).error.rfind("WebAuthn verification required", 0), 0u);
    EXPECT_FALSE(run(handlers::handle_reveal({"API_KEY"})).success) << "the setup used the mark up";

    // The backup key needs no session, but must open this vault.
    sess().clear_session();
    protocol::BackupKeyParams wrong;
    wrong.backup_key = Secret(base64_encode(crypto::random_bytes(32)));
    EXPECT_EQ(rt.call(handlers::handle_setup_local_with_backup_key(wrong)).error,
              "The backup key does not open this vault");
    protocol::BackupKeyParams backup;
    backup.backup_key = master_key;
    ASSERT_TRUE(rt.call(handlers::handle_setup_local_with_backup_key(backup)).success);
    const Bytes local_prf = crypto::random_bytes(32);
    const auto done = in_browser(handlers::handle_setup_local_complete(), registration(local_prf));
    ASSERT_TRUE(done.success) << done.error;

    ASSERT_TRUE(rt.call(handlers::handle_unlock_local({})).success);
    const auto opened = in_browser(handlers::handle_unlock_local_complete({}), assertion(local_prf));
    ASSERT_TRUE(opened.success) << opened.error;
    EXPECT_EQ(*sess().active_secrets(), (SecretMap{{"API_KEY", "v1"}}));
}

// The page's answers are checked against its own ceremony: its origin and
// challenge at registration, the whole assertion at unlock; a phase 2 takes
// only the kind of ceremony its phase 1 started.
TEST_F(LocalHandlers, AnswersAreCheckedAgainstTheCeremony) {
    const Bytes phone_prf = crypto::random_bytes(32);
    const Bytes local_prf = crypto::random_bytes(32);
    ASSERT_TRUE(phone_setup(phone_prf).success);
    ASSERT_TRUE(phone_unlock(phone_prf).success);

    ASSERT_TRUE(rt.call(handlers::handle_setup_local()).success);
    EXPECT_EQ(
        in_browser(handlers::handle_setup_local_complete(), registration(local_prf, "http://localhost:8080")).error,
        "WebAuthn registration failed: Client data comes from another origin");
    EXPECT_FALSE(webauthn::credential_exists(keystore::KeySlot::Local));

    ASSERT_TRUE(phone_unlock(phone_prf).success);
    ASSERT_TRUE(rt.call(handlers::handle_setup_local()).success);
    EXPECT_EQ(rt.call(handlers::handle_unlock_local_complete({})).error,
              "No pending local auth \u2014 call unlock_local first");

    ASSERT_TRUE(phone_unlock(phone_prf).success);
    ASSERT_TRUE(rt.call(handlers::handle_setup_local()).success);
    ASSERT_TRUE(in_browser(handlers::handle_setup_local_complete(), registration(local_prf)).success);

    const MakeResult bare = [&](const std::string&) {
        auto r = json::Value::object();
        r.set("type", "auth");
        r.set("prf_output", base64_encode(local_prf));
        return r;
    };
    const std::pair<MakeResult, std::string> refused[] = {
        {bare, "WebAuthn auth failed: Missing client_data_json"},
        {assertion(local_prf, "http://localhost:9475"), "WebAuthn auth failed: Client data comes from another origin"},
    };
    for (const auto& [make, error] : refused) {
        sess().clear_session();
        ASSERT_TRUE(rt.call(handlers::handle_unlock_local({})).success);
        EXPECT_EQ(in_browser(handlers::handle_unlock_local_complete({}), make).error, error);
        EXPECT_FALSE(sess().is_active());
    }
    ASSERT_TRUE(rt.call(handlers::handle_unlock_local({})).success);
    EXPECT_EQ(rt.call(handlers::handle_setup_local_complete()).error,
              "No pending local auth \u2014 call setup_local first");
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
    auto posted =
        std::async(std::launch::async, [&] { return http_call(http::verb::post, "/callback", json::to_compact(body)); });
    const auto unreadable = rt.call(handlers::handle_unlock_local_complete({}));
    EXPECT_EQ(unreadable.error.rfind("WebAuthn auth failed: ", 0), 0u) << unreadable.error;
    EXPECT_EQ(posted.get().body, localhost::verdict_answer(200, Err(unreadable.error)).body);
    ASSERT_TRUE(rt.call(handlers::handle_unlock_local({})).success);
}

// The page of the ceremony on the port, read straight into a wiping buffer
// (it holds the wrapping key), headers and all.
Secret read_page_into_secret() {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), localhost::kPort));
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost:9474\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    Secret page;
    page.resize(256 * 1024);
    std::size_t got = 0;
    boost::system::error_code ec;
    while (!ec && got < page.size()) got += socket.read_some(asio::buffer(page.data() + got, page.size() - got), ec);
    page.resize(got);
    return page;
}

// A script constant of a page, without a copy of the page.
std::string_view constant_in(const Secret& page, std::string_view name) {
    const std::string lead = "const " + std::string(name) + " = '";
    const auto at = page.view().find(lead);
    if (at == std::string_view::npos) return {};
    const auto from = at + lead.size();
    return page.view().substr(from, page.view().find('\'', from) - from);
}

// Ceremonies over, the daemon holds no copy of any of their pages, nor of
// their wrapping keys: not the page it served, not the answers it wrote,
// not the pending ceremony it dropped. The browser's part here keeps its own
// copies in wiping buffers, so every copy found would be the daemon's.
TEST_F(LocalHandlers, NoWrappingKeyStaysInMemoryAfterTheCeremonies) {
    std::vector<Bytes> keys;  // masked: the search finds only real copies
    const auto browser = [&](const MakeResult& make) {
        const Secret page = read_page_into_secret();
        const Secret key(constant_in(page, "WRAPPING_KEY"));
        EXPECT_EQ(key.size(), 64u);
        keys.push_back(masked(key));
        auto body = json::Value::object();
        body.set("payload", seal_payload(json::to_compact(make(std::string(constant_in(page, "CHALLENGE")))), key));
        return http_call(http::verb::post, "/callback", json::to_compact(body)).body;
    };
    const auto ceremony = [&](asio::awaitable<protocol::Response> phase2, const MakeResult& make) {
        auto posted = std::async(std::launch::async, [&] { return browser(make); });
        auto r = rt.call(std::move(phase2));
        posted.get();
        return r;
    };

    const Bytes phone_prf = crypto::random_bytes(32);
    const Bytes local_prf = crypto::random_bytes(32);
    ASSERT_TRUE(phone_setup(phone_prf).success);
    ASSERT_TRUE(phone_unlock(phone_prf).success);
    ASSERT_TRUE(rt.call(handlers::handle_setup_local()).success);
    ASSERT_TRUE(ceremony(handlers::handle_setup_local_complete(), registration(local_prf)).success);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(rt.call(handlers::handle_unlock_local({})).success);
        ASSERT_TRUE(ceremony(handlers::handle_unlock_local_complete({}), assertion(local_prf)).success);
    }
    ASSERT_TRUE(rt.call(handlers::handle_unlock_local({})).success);
    EXPECT_FALSE(ceremony(handlers::handle_unlock_local_complete({}), assertion(crypto::random_bytes(32))).success);
    // One whose page was read but whose result never came.
    ::setenv("QAVIX_LOCAL_TIMEOUT_SECS", "1", 1);
    ASSERT_TRUE(rt.call(handlers::handle_unlock_local({})).success);
    keys.push_back(masked(constant_in(read_page_into_secret(), "WRAPPING_KEY")));
    EXPECT_FALSE(rt.call(handlers::handle_unlock_local_complete({})).success);
    ASSERT_EQ(keys.size(), 5u);

    // A stopped server is let go on its own runtime, shortly after.
    std::size_t copies = copies_in_memory(keys);
    for (int i = 0; i < 20 && copies != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        copies = copies_in_memory(keys);
    }
    EXPECT_EQ(copies, 0u);
}

}  // namespace
}  // namespace qavix::testing
