// Ceremony parameters, relay URLs and the decryption of relay payloads.
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/webauthn_fixture.hpp"
#include "util/relay_origin.hpp"
#include "webauthn/credential.hpp"
#include "webauthn/relay.hpp"

namespace qavix::testing {
namespace {

using webauthn::KeySlot;

// 64 hex digits, that is 32 bytes. It contains letters, which the upper-case test needs in order
// to have something to change.
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// An empty string passes as well, so the length has to be checked separately.
bool lower_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// Without the optional members the record has no aaguid and no authenticator name, which brings
// out the default texts used in their place.
std::string registration_json(const Bytes& prf, bool with_optional = true) {
    auto v = json::Value::object();
    v.set("type", "register");
    v.set("prf_output", base64_encode(prf));
    v.set("credential_id", "Y3JlZA==");
    v.set("public_key", "cHVi");
    if (with_optional) {
        v.set("aaguid", "abcdef");
        v.set("authenticator_name", "Phone");
    }
    return json_text(v);
}

class RelayParamsTest : public WebauthnTest {};

TEST_F(RelayParamsTest, SetupAndAuthParametersHaveTheirShapes) {
    auto setup = webauthn::make_setup_params();
    ASSERT_TRUE(setup.ok());
    // 40 hex digits stand for 20 bytes and 64 for 32 bytes.
    EXPECT_EQ(setup->session_id.size(), 40u);
    EXPECT_EQ(setup->wrapping_key.size(), 64u);
    EXPECT_TRUE(lower_hex(setup->session_id) && lower_hex(setup->wrapping_key));
    EXPECT_EQ(base64_decode(setup->prf_salt_b64)->size(), 32u);
    // rfind with position 0 can match only at the start, which makes it a prefix test. SetUp()
    // removed the origin setting, so this is the default origin.
    EXPECT_EQ(setup->url.rfind("http://localhost:9475/auth.html?", 0), 0u) << setup->url;
    // Compares the order as well as the names. The wrapping key would show up here if it were put
    // into the query, since query_of() stops at the '#'.
    EXPECT_EQ(keys_of(setup->url), (std::vector<std::string>{"m", "s", "c", "salt", "rp"}));
    // The wrapping key only in the fragment, which no server is sent.
    EXPECT_EQ(fragment_of(setup->url), "k=" + setup->wrapping_key);
    EXPECT_EQ(value_of(setup->url, "m"), "register");
    EXPECT_EQ(value_of(setup->url, "s"), setup->session_id);
    EXPECT_EQ(value_of(setup->url, "salt"), setup->prf_salt_b64);  // unescaped
    EXPECT_EQ(value_of(setup->url, "rp"), "localhost");
    EXPECT_EQ(base64_decode(value_of(setup->url, "c"))->size(), 32u);

    // Three bytes of 0xfb encode to "+/v7". If either special character were escaped in the URL,
    // the comparison of the salt below would fail.
    const Bytes salt(32, 0xfb);  // base64 full of "+" and "/"
    // The credential id has '+', '/' and '=' in it and must reach the URL unchanged. Here the
    // caller supplies the salt, while the set-up parameters bring their own.
    auto auth = webauthn::make_auth_params("a+b/c==", salt);
    ASSERT_TRUE(auth.ok());
    EXPECT_EQ(keys_of(auth->url), (std::vector<std::string>{"m", "s", "c", "salt", "cred", "rp"}));
    EXPECT_EQ(fragment_of(auth->url), "k=" + auth->wrapping_key);
    EXPECT_EQ(value_of(auth->url, "m"), "auth");
    EXPECT_EQ(value_of(auth->url, "cred"), "a+b/c==");
    EXPECT_EQ(auth->prf_salt_b64, base64_encode(salt));
    EXPECT_EQ(value_of(auth->url, "salt"), auth->prf_salt_b64);

    // A second ceremony may share neither the session id nor the key nor the salt with the first.
    auto again = webauthn::make_setup_params();
    EXPECT_NE(again->session_id, setup->session_id);
    EXPECT_NE(again->wrapping_key, setup->wrapping_key);
    EXPECT_NE(again->prf_salt_b64, setup->prf_salt_b64);
}

TEST_F(RelayParamsTest, RelayOriginSettingDrivesPageUrlAndRpId) {
    struct Case {
        const char* origin;
        const char* page;
        const char* rp;
    };
    const Case cases[] = {
        {"https://relay.example.com", "https://relay.example.com/auth.html?", "relay.example.com"},
        {"https://relay.example.com:8443/", "https://relay.example.com:8443/auth.html?", "relay.example.com"},
        {"http://localhost:9475", "http://localhost:9475/auth.html?", "localhost"},
    };
    for (const auto& c : cases) {
        ::setenv("QAVIX_RELAY_ORIGIN", c.origin, 1);
        auto p = webauthn::make_setup_params();
        EXPECT_EQ(p->url.rfind(c.page, 0), 0u) << p->url;
        EXPECT_EQ(value_of(p->url, "rp"), c.rp) << c.origin;
        EXPECT_EQ(relay_poll_url("ab12"), std::string(c.page).substr(0, std::string(c.page).find("/auth.html")) +
                                              "/api/relay/ab12");
    }
    ::setenv("QAVIX_RELAY_ORIGIN", "", 1);  // empty means unset
    EXPECT_EQ(relay_origin(), QAVIX_DEFAULT_RELAY_ORIGIN);
}

// A browser refuses a passkey whose relying party is an IP address: the
// ceremony is refused before it starts, with the reason.
TEST_F(RelayParamsTest, AnOriginThatIsAnIpAddressIsRefused) {
    // Covers IPv4 with and without a port, and IPv6 in brackets.
    for (const char* origin : {"https://127.0.0.1:18443", "http://[::1]:9475", "https://10.0.0.7"}) {
        ::setenv("QAVIX_RELAY_ORIGIN", origin, 1);
        auto setup = webauthn::make_setup_params();
        ASSERT_FALSE(setup.ok()) << origin;
        EXPECT_NE(setup.error().find("names an IP address"), std::string::npos) << setup.error();
        // The message must quote the setting as it was given, so that the user can see which value
        // to change.
        EXPECT_NE(setup.error().find(origin), std::string::npos) << setup.error();
        // Authentication has to be refused as well as registration, because both take the relying
        // party from the same setting.
        EXPECT_FALSE(webauthn::make_auth_params("cred", Bytes(32, 1)).ok()) << origin;
    }
    ::setenv("QAVIX_RELAY_ORIGIN", "https://relay-2.example.com", 1);
    // Digits and a hyphen in a host name do not make it an address.
    EXPECT_TRUE(webauthn::make_setup_params().ok());
    ::setenv("QAVIX_RELAY_ORIGIN", "", 1);
}

// These tests call the relay functions directly on payloads they seal themselves, so no session or
// handler is involved.
class PayloadTest : public WebauthnTest {};

TEST_F(PayloadTest, DecryptsWhatThePageEncrypts) {
    auto v = webauthn::decrypt_relay_payload(seal_payload(R"({"prf_output":"x","n":1})", kKey), kKey);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(field(*v, "prf_output"), "x");
    // Upper-case key digits are the same key.
    std::string upper = kKey;
    // toupper() is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(webauthn::decrypt_relay_payload(seal_payload("{}", kKey), upper).ok());
}

TEST_F(PayloadTest, RefusalsAndTheirMessages) {
    const std::string good = seal_payload(R"({"prf_output":"x"})", kKey);
    Bytes raw = *base64_decode(good);
    Bytes tampered = raw;
    // The last byte belongs to the GCM tag. With one bit flipped, the length and the base64 are
    // still valid, so only the tag check can notice.
    tampered.back() ^= 0x01;
    const Bytes nonce(12, 7);
    // Encrypting nothing leaves just the 16-byte tag. With the nonce that makes 12 + 16 = 28
    // bytes, the shortest payload that passes the length check, so the refusal has to come from
    // the JSON parser.
    const Bytes empty_plain = *crypto::aes256_gcm_encrypt(*hex_decode(kKey), nonce, Bytes{});
    Bytes empty_payload = nonce;
    empty_payload.insert(empty_payload.end(), empty_plain.begin(), empty_plain.end());
    // Right length and valid hex, so this key gets as far as the decryption and fails there.
    const std::string other_key(64, 'a');

    struct Case {
        const char* what;
        std::string payload;
        std::string key;
        std::string expected;  // exact, or a prefix when it ends with ": "
    };
    // Each input is wrong in one respect only. The key cut to 63 digits is refused by the hex
    // decoder, while 62 digits decode well and give 31 bytes, so that case reaches the length
    // check with its own message.
    const Case cases[] = {
        {"bad base64", "not base64!", kKey, "Failed to decode relay payload: "},
        {"27 bytes", base64_encode(Bytes(27, 1)), kKey, "Relay payload too short"},
        {"odd key", good, kKey.substr(0, 63), "Invalid wrapping key: "},
        {"non-hex key", good, "zz" + kKey.substr(2), "Invalid wrapping key: "},
        {"31-byte key", good, kKey.substr(0, 62), "Wrapping key must be 32 bytes"},
        {"other key", good, other_key, "Failed to decrypt relay payload (wrong key or tampered data)"},
        {"tampered", base64_encode(tampered), kKey, "Failed to decrypt relay payload (wrong key or tampered data)"},
        {"28 bytes, empty plaintext", base64_encode(empty_payload), kKey, "Invalid JSON in decrypted payload: "},
        {"plaintext not JSON", seal_payload("prf=abc", kKey), kKey, "Invalid JSON in decrypted payload: "},
    };
    for (const auto& c : cases) {
        auto r = webauthn::decrypt_relay_payload(c.payload, c.key);
        ASSERT_FALSE(r.ok()) << c.what;
        if (c.expected.ends_with(": ")) {
            EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << c.what << ": " << r.error();
            // A prefix followed by nothing would pass the check above, so the message must also be
            // longer than the prefix.
            EXPECT_GT(r.error().size(), c.expected.size()) << c.what << " lacks the underlying error";
        } else {
            EXPECT_EQ(r.error(), c.expected) << c.what;
        }
    }
    // The decoder's own text follows the prefix.
    auto odd = webauthn::decrypt_relay_payload(good, kKey.substr(0, 63));
    // The expected ending comes from hex_decode() itself, so this test does not depend on the
    // decoder's wording.
    EXPECT_EQ(odd.error(), "Invalid wrapping key: " + hex_decode(kKey.substr(0, 63)).error());
}

TEST_F(PayloadTest, RegistrationReadsTheRecordAndPrfOutput) {
    const Bytes prf(32, 0x42);
    auto r = webauthn::complete_registration(KeySlot::Relay, seal_payload(registration_json(prf), kKey), kKey);
    ASSERT_TRUE(r.ok()) << r.error();
    // Compares the decoded 32 bytes, not the base64 text that was in the payload.
    EXPECT_EQ(r->prf_output.view(), std::string_view(reinterpret_cast<const char*>(prf.data()), prf.size()));
    EXPECT_EQ(r->credential.credential_id, "Y3JlZA==");
    EXPECT_EQ(r->credential.public_key, "cHVi");
    EXPECT_EQ(r->credential.aaguid, "abcdef");
    EXPECT_EQ(r->credential.authenticator_name, "Phone");
    EXPECT_EQ(r->credential.rp_id, "localhost");  // host of the default relay origin
    // The time of registration differs from run to run, so only its last character is checked.
    EXPECT_EQ(r->credential.registered_at.back(), 'Z');

    ::setenv("QAVIX_RELAY_ORIGIN", "https://relay.example.com", 1);
    auto local =
        webauthn::complete_registration(KeySlot::Local, seal_payload(registration_json(prf, false), kKey), kKey);
    ASSERT_TRUE(local.ok()) << local.error();
    // The local slot keeps "localhost" although a relay origin is configured. The relay
    // registration below, under the same setting, takes the configured host.
    EXPECT_EQ(local->credential.rp_id, "localhost");
    // The payload had neither optional member, so both texts here are defaults.
    EXPECT_EQ(local->credential.aaguid, "unknown");
    EXPECT_EQ(local->credential.authenticator_name, "WebAuthn Credential");
    auto relay = webauthn::complete_registration(KeySlot::Relay, seal_payload(registration_json(prf), kKey), kKey);
    EXPECT_EQ(relay->credential.rp_id, "relay.example.com");
}

TEST_F(PayloadTest, RegistrationAndAuthenticationRefusals) {
    const std::string prf32 = base64_encode(Bytes(32, 1));
    // A valid PRF output to splice into the cases, so that the other members decide the result.
    const std::string p = "\"prf_output\":\"" + prf32 + "\"";
    // Authentication needs only prf_output, so a bad credential_id or public_key matters to
    // registration alone. A member of the wrong type counts as missing: 5 as credential_id gives
    // "Missing credential_id". An array has no members, so each function names the first one it
    // looks for.
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
        // plaintext -> (registration error, authentication error or "" for success)
        {R"({"public_key":"k",)" + p + "}", {"Missing credential_id", ""}},
        {R"({"credential_id":"c",)" + p + "}", {"Missing public_key", ""}},
        {R"({"credential_id":"c","public_key":"k"})", {"Missing prf_output", "Missing prf_output"}},
        {R"({"credential_id":5,"public_key":"k",)" + p + "}", {"Missing credential_id", ""}},
        {R"({"credential_id":"c","public_key":"k","prf_output":7})", {"Missing prf_output", "Missing prf_output"}},
        {R"({"credential_id":"c","public_key":"k","prf_output":"@@@@"})",
         {"Invalid PRF output: " + base64_decode("@@@@").error(), "Invalid PRF output: " + base64_decode("@@@@").error()}},
        {R"({"credential_id":"c","public_key":"k","prf_output":")" + base64_encode(Bytes(31, 1)) + "\"}",
         {"PRF output must be 32 bytes, got 31", "PRF output must be 32 bytes, got 31"}},
        {R"(["not","an","object"])", {"Missing credential_id", "Missing prf_output"}},
    };
    // The same sealed text goes to both functions, which shows where their demands differ.
    for (const auto& [plain, expected] : cases) {
        const std::string payload = seal_payload(plain, kKey);
        auto reg = webauthn::complete_registration(KeySlot::Relay, payload, kKey);
        ASSERT_FALSE(reg.ok()) << plain;
        EXPECT_EQ(reg.error(), expected.first) << plain;
        auto auth = webauthn::complete_authentication(payload, kKey);
        if (expected.second.empty()) {
            EXPECT_TRUE(auth.ok()) << plain;
        } else {
            ASSERT_FALSE(auth.ok()) << plain;
            EXPECT_EQ(auth.error(), expected.second) << plain;
        }
    }
    // Decryption failures come through unchanged.
    auto bad = webauthn::complete_authentication(base64_encode(Bytes(27, 0)), kKey);
    // 27 bytes is one short of nonce plus tag. The message is the one decrypt_relay_payload()
    // gives, with nothing added.
    EXPECT_EQ(bad.error(), "Relay payload too short");
}

}  // namespace
}  // namespace qavix::testing
