// Shared by the passkey, relay and handler tests: a private home and data
// directory per test, the real session store, the audit records a test wrote,
// payloads encrypted the way the browser page encrypts them, and the query
// of a ceremony URL.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "audit/audit.hpp"
#include "handlers/handlers.hpp"
#include "json/value.hpp"
#include "keystore/paths.hpp"
#include "platform/crypto.hpp"
#include "protocol/response.hpp"
#include "session/session.hpp"
#include "support/test_authenticator.hpp"
#include "util/codec.hpp"
#include "util/relay_origin.hpp"

namespace qavix::testing {

namespace fs = std::filesystem;

// The offset is a static inside an inline function, so all files that include this header share
// one value. advance() adds to it, SetUp() puts it back to zero, and shifted_now() applies it.
inline session::Clock::duration& clock_offset() {
    static session::Clock::duration offset{};
    return offset;
}
// SetUp() hands this function's address to the session module. Real time keeps running under it,
// so a test that moves the offset by 120 seconds sees those plus the moments that really passed.
inline session::Clock::time_point shifted_now() { return session::Clock::now() + clock_offset(); }

// base64(nonce || AES-256-GCM(plaintext) || tag) under a hex key.
inline std::string seal_payload(const std::string& plaintext, std::string_view key_hex) {
    // The key must be valid hex for 32 bytes, because the results of decoding and encrypting are
    // dereferenced directly.
    auto key = hex_decode(key_hex);
    // A new nonce on each call makes two payloads of the same text differ. It goes in front of the
    // ciphertext, where the decrypting side has to find it before it can check the tag.
    Bytes nonce = crypto::random_bytes(12);
    auto sealed = crypto::aes256_gcm_encrypt(*key, nonce, Bytes(plaintext.begin(), plaintext.end()));
    Bytes out = nonce;
    out.insert(out.end(), sealed->begin(), sealed->end());
    return base64_encode(out);
}

inline std::string json_text(const json::Value& v) { return json::to_compact(v); }

// A ceremony URL's query keys and values in order; values unescaped as they stand.
inline std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> out;
    auto q = url.find('?');
    if (q == std::string::npos) return out;
    // Takes what lies between '?' and '#'. In "p?a=1#k=2" they stand at 1 and 5, so 5 - 1 - 1 = 3
    // characters are kept, "a=1". A '#' is expected to come after the '?'.
    std::string rest = url.substr(q + 1, url.find('#') == std::string::npos ? std::string::npos : url.find('#') - q - 1);
    std::size_t pos = 0;
    // The "<=" lets an empty last item through: "a=1&" gives a second pair with an empty key, and
    // a bare "?" gives one such pair.
    while (pos <= rest.size()) {
        auto amp = rest.find('&', pos);
        std::string item = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        auto eq = item.find('=');
        // Splits at the first '=' only, so base64 padding stays in the value: "cred=a+b/c=="
        // becomes "cred" and "a+b/c==". An item without '=' is a key with an empty value.
        out.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return out;
}
// The URL's fragment, "" when it has none.
inline std::string fragment_of(const std::string& url) {
    auto hash = url.find('#');
    return hash == std::string::npos ? std::string() : url.substr(hash + 1);
}
// Order and repeats are kept, so a test can compare the exact sequence of parameters.
inline std::vector<std::string> keys_of(const std::string& url) {
    std::vector<std::string> keys;
    for (auto& [k, v] : query_of(url)) keys.push_back(k);
    return keys;
}
// The first match wins. A key that is absent and a key with no value give the same result.
inline std::string value_of(const std::string& url, const std::string& key) {
    for (auto& [k, v] : query_of(url))
        if (k == key) return v;
    return "";
}

// The home directory and the audit log last for the whole run, while each test gets its own data
// directory, session store and clock offset. Since the log is shared, a test finds its own records
// by noting in SetUp() how many lines were already there.
class WebauthnTest : public ::testing::Test {
protected:
    static fs::path& home() {
        static fs::path h;
        return h;
    }

    static void SetUpTestSuite() {
        // GoogleTest calls this once for each derived suite, but they share the one static path.
        // The second suite finds it set and keeps the directory and the logger of the first.
        if (!home().empty()) return;
        home() = fs::temp_directory_path() / ("qavix-webauthn-test-" + crypto::random_hex(6));
        fs::create_directories(home());
        // The path object was constructed before this handler is registered, so it is destroyed
        // only after the handler has run. The error_code overload keeps a failed removal from
        // throwing during exit.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(home(), ec);
        });
        ::setenv("HOME", home().c_str(), 1);
        ::unsetenv("QAVIX_DEV_MODE");
        // HOME has to be set before this call, because audit_lines() looks for the records below
        // that directory.
        audit::init_audit_logger();
    }

    void SetUp() override {
        // Only a name is chosen here. The directory does not exist until the tested code or the
        // test itself creates it.
        data_ = home() / ("data-" + crypto::random_hex(6));
        ::setenv("QAVIX_CONFIG_DIR", data_.c_str(), 1);
        ::unsetenv("QAVIX_DEV_MODE");
        ::unsetenv("QAVIX_RELAY_ORIGIN");
        // The offset outlives a test, so without this an advance() in one test would age the marks
        // of the next.
        clock_offset() = {};
        session::set_clock_for_testing(&shifted_now);
        session::reset_session_store_for_testing();
        session::install_session_store(std::make_shared<session::SessionStore>());
        // Taken last, so that whatever the set-up logged counts as old.
        audit_mark_ = audit_lines().size();
    }

    void TearDown() override { ::unsetenv("QAVIX_DEV_MODE"); }

    static void advance(std::chrono::milliseconds d) { clock_offset() += d; }
    static void set_dev_mode(bool on) {
        if (on)
            ::setenv("QAVIX_DEV_MODE", "1", 1);
        else
            ::unsetenv("QAVIX_DEV_MODE");
    }

    // The coroutine must be spawned before ctx.run(), which returns at once when there is no work.
    // When it returns after the work is done the future is ready, and get() passes on an exception
    // thrown by the handler.
    static protocol::Response run(boost::asio::awaitable<protocol::Response> op) {
        boost::asio::io_context ctx;
        auto fut = boost::asio::co_spawn(ctx, std::move(op), boost::asio::use_future);
        ctx.run();
        return fut.get();
    }

    static session::Session& sess() { return session::session_store().session; }

    // An active session of `secrets`, with a master key and, if asked, a fresh
    // step-up mark, as a passkey unlock leaves it.
    static void start_session(const SecretMap& secrets, bool verified,
                              Secret master_key = std::string(43, 'A') + "=") {
        // A failed ASSERT leaves only this helper. The calling test goes on, without the master
        // key and the mark set below.
        ASSERT_TRUE(sess().store_session(crypto::random_bytes(32), secrets, 3600).ok());
        sess().set_master_key(std::move(master_key));
        if (verified) sess().mark_passkey_verified(session::now());
    }

    static std::vector<std::string> audit_lines() {
        std::vector<std::string> lines;
        const fs::path dir = home() / ".qavix" / "audit";
        std::error_code ec;
        std::vector<fs::path> files;
        // The error_code forms turn a directory that does not exist yet into an empty list instead
        // of an exception.
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            files.push_back(it->path());
        // Directory iteration has no defined order. audit_mark_ is an index into the joined lines,
        // so earlier lines must keep their places from one call to the next.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::ifstream in(f);
            for (std::string line; std::getline(in, line);)
                if (!line.empty()) lines.push_back(line);
        }
        return lines;
    }

    // The events this test wrote, as "event_type/result[/error]" texts plus
    // the parsed records.
    std::vector<json::Value> new_events() const {
        std::vector<json::Value> out;
        auto lines = audit_lines();
        for (std::size_t i = audit_mark_; i < lines.size(); ++i) {
            auto v = json::parse(lines[i]);
            // Lines that do not parse are left out, so a count of events is a count of valid JSON
            // records.
            if (v) out.push_back(std::move(v).value());
        }
        return out;
    }
    std::vector<std::string> event_summary() const {
        std::vector<std::string> out;
        for (const auto& e : new_events()) {
            std::string s = field(e, "event_type") + "/" + field(e, "result");
            // The third part appears only when the record has an "error" member:
            // "wa_disabled/success" against "wa_disabled/failure/WebAuthn verification required".
            if (const auto* err = e.find("error")) s += "/" + err->as_string();
            out.push_back(s);
        }
        return out;
    }
    static std::string field(const json::Value& v, std::string_view key) {
        const auto* m = v.find(key);
        if (m == nullptr) return "";
        // A string comes back without quotes and other values as compact JSON, so the number 5 and
        // the string "5" look alike to the caller.
        if (m->is_string()) return m->as_string();
        return json::to_compact(*m);
    }

    static std::string data_string(const protocol::Response& r, std::string_view key) {
        if (!r.data) return "";
        const auto* m = r.data->find(key);
        return (m != nullptr && m->is_string()) ? m->as_string() : "";
    }

    // The phone's passkey, the same for every test of the run.
    static const TestAuthenticator& phone() {
        // Built on first use and then kept. phone_setup() and phone_unlock() both default to it,
        // so an unlock comes from the authenticator that was registered.
        static const TestAuthenticator a;
        return a;
    }

    // The phone's part of a registration: the page's result sealed under the
    // ceremony's wrapping key, then the completion request.
    static protocol::Response phone_setup(const Bytes& prf, std::string credential_id = "Y3JlZA==",
                                          const TestAuthenticator& who = phone()) {
        auto first = run(handlers::handle_setup_webauthn());
        EXPECT_TRUE(first.success) << first.error;
        auto result = json::Value::object();
        result.set("type", "register");
        result.set("credential_id", std::move(credential_id));
        result.set("prf_output", base64_encode(prf));
        // The "c" value is read from the URL this very ceremony returned, so the result belongs to
        // that ceremony and cannot be prepared in advance.
        who.register_into(result, value_of(data_string(first, "url"), "c"), relay_origin(),
                          origin_host(relay_origin()));
        protocol::SetupCompleteParams p;
        p.wrapping_key = data_string(first, "wrapping_key");
        p.prf_salt_b64 = data_string(first, "prf_salt_b64");
        // The payload must be sealed under the same key that the request carries, or the
        // completion cannot decrypt it.
        p.encrypted_payload = seal_payload(json::to_compact(result), p.wrapping_key);
        return run(handlers::handle_setup_webauthn_complete(std::move(p)));
    }

    static protocol::Response phone_unlock(const Bytes& prf, std::optional<std::uint64_t> ttl = std::nullopt,
                                           const TestAuthenticator& who = phone()) {
        protocol::TtlParams tp;
        auto first = run(handlers::handle_unlock_webauthn(tp));
        // Unlike phone_setup(), a refused start is not a test failure here: the response is handed
        // back so that the test can examine its error.
        if (!first.success) return first;
        auto result = json::Value::object();
        result.set("type", "auth");
        result.set("prf_output", base64_encode(prf));
        who.assert_into(result, value_of(data_string(first, "url"), "c"), relay_origin(), origin_host(relay_origin()));
        protocol::UnlockCompleteParams p;
        p.wrapping_key = data_string(first, "wrapping_key");
        p.encrypted_payload = seal_payload(json::to_compact(result), p.wrapping_key);
        // The lifetime goes with the completion request only; the starting request above keeps its
        // defaults.
        p.ttl = ttl;
        return run(handlers::handle_unlock_webauthn_complete(std::move(p)));
    }

    fs::path data_;
    // Number of audit lines present when the test began. A test may move it forward to look at the
    // records of a single step.
    std::size_t audit_mark_ = 0;
};

}  // namespace qavix::testing
