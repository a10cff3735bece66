// Ceremony parameters, relay URLs, the terminal QR code, payload decryption,
// and the relay setup and unlock methods end to end in-process.
#include <cstdio>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "handlers/dispatcher.hpp"
#include "handlers/handlers.hpp"
#include "keystore/master_key.hpp"
#include "keystore/vault.hpp"
#include "platform/files.hpp"
#include "support/webauthn_fixture.hpp"
#include "util/qr.hpp"
#include "util/relay_origin.hpp"
#include "webauthn/credential.hpp"
#include "webauthn/relay.hpp"

namespace qavix::testing {
namespace {

using webauthn::KeySlot;

// 64 hex digits, so a 32-byte key. The refusal cases below cut it to 63 or 62 digits or overwrite
// its first two.
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Query keys and values in order; values unescaped as they stand.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> out;
    auto q = url.find('?');
    if (q == std::string::npos) return out;
    std::string rest = url.substr(q + 1);
    std::size_t pos = 0;
    // The bound includes rest.size() so that a trailing "&" still yields an empty item: "a=1&"
    // gives ("a", "1") and then ("", ""). The break below ends the loop after the last item.
    while (pos <= rest.size()) {
        auto amp = rest.find('&', pos);
        std::string item = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        // Splitting at the first "=" leaves base64 padding in the value: "cred=a+b/c==" becomes
        // "cred" and "a+b/c==".
        auto eq = item.find('=');
        out.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return out;
}
std::vector<std::string> keys_of(const std::string& url) {
    std::vector<std::string> keys;
    for (auto& [k, v] : query_of(url)) keys.push_back(k);
    return keys;
}
// The first match wins. A missing key and a key with an empty value both give "", so tests that
// care which keys are present use keys_of instead.
std::string value_of(const std::string& url, const std::string& key) {
    for (auto& [k, v] : query_of(url))
        if (k == key) return v;
    return "";
}

// An empty string passes as well, so callers check the length separately.
bool lower_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

std::string registration_json(const Bytes& prf, bool with_optional = true) {
    auto v = json::Value::object();
    v.set("type", "register");
    v.set("prf_output", base64_encode(prf));
    v.set("credential_id", "Y3JlZA==");
    v.set("public_key", "cHVi");
    // Without these two fields the payload is still a valid registration, which lets a test see
    // the defaults that complete_registration fills in.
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
    // Two hex digits make a byte, so the session id holds 20 random bytes and the wrapping key 32.
    EXPECT_EQ(setup->session_id.size(), 40u);
    EXPECT_EQ(setup->wrapping_key.size(), 64u);
    EXPECT_TRUE(lower_hex(setup->session_id) && lower_hex(setup->wrapping_key));
    EXPECT_EQ(base64_decode(setup->prf_salt_b64)->size(), 32u);
    EXPECT_EQ(setup->url.rfind("http://localhost:9475/auth.html?", 0), 0u) << setup->url;
    // Comparing whole vectors fixes the order of the query keys as well as their presence. An
    // added, dropped or moved parameter fails here.
    EXPECT_EQ(keys_of(setup->url), (std::vector<std::string>{"m", "s", "c", "salt", "k", "rp"}));
    EXPECT_EQ(value_of(setup->url, "m"), "register");
    EXPECT_EQ(value_of(setup->url, "s"), setup->session_id);
    EXPECT_EQ(value_of(setup->url, "salt"), setup->prf_salt_b64);  // unescaped
    EXPECT_EQ(value_of(setup->url, "k"), setup->wrapping_key);
    EXPECT_EQ(value_of(setup->url, "rp"), "localhost");
    EXPECT_EQ(base64_decode(value_of(setup->url, "c"))->size(), 32u);

    // Three 0xfb bytes encode as "+/v7", so each group of four characters holds both. If the URL
    // builder escaped them, value_of would return "%2B" or "%2F" sequences and the comparisons
    // below would fail.
    const Bytes salt(32, 0xfb);  // base64 full of "+" and "/"
    auto auth = webauthn::make_auth_params("a+b/c==", salt);
    ASSERT_TRUE(auth.ok());
    EXPECT_EQ(keys_of(auth->url), (std::vector<std::string>{"m", "s", "c", "salt", "cred", "k", "rp"}));
    EXPECT_EQ(value_of(auth->url, "m"), "auth");
    EXPECT_EQ(value_of(auth->url, "cred"), "a+b/c==");
    // Authentication must carry the salt it was given, since a PRF output depends on its salt.
    // Setup makes a fresh one instead, as the last check of this test shows.
    EXPECT_EQ(auth->prf_salt_b64, base64_encode(salt));
    EXPECT_EQ(value_of(auth->url, "salt"), auth->prf_salt_b64);

    // A second call must share no session id, wrapping key or salt with the first; a cached or
    // constant value would show up here.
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
        {"http://127.0.0.1:9475", "http://127.0.0.1:9475/auth.html?", "127.0.0.1"},
    };
    // The variable changes between calls within one process, so the origin has to be read on each
    // call and not kept from the first.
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

class PayloadTest : public WebauthnTest {};

TEST_F(PayloadTest, DecryptsWhatThePageEncrypts) {
    auto v = webauthn::decrypt_relay_payload(seal_payload(R"({"prf_output":"x","n":1})", kKey), kKey);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(field(*v, "prf_output"), "x");
    // Upper-case key digits are the same key.
    std::string upper = kKey;
    // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
    // the cast to unsigned char first.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(webauthn::decrypt_relay_payload(seal_payload("{}", kKey), upper).ok());
}

TEST_F(PayloadTest, RefusalsAndTheirMessages) {
    const std::string good = seal_payload(R"({"prf_output":"x"})", kKey);
    Bytes raw = *base64_decode(good);
    Bytes tampered = raw;
    // One flipped bit is enough: GCM authenticates the whole message, so decryption must fail and
    // not return altered text.
    tampered.back() ^= 0x01;
    const Bytes nonce(12, 7);
    // Encrypting nothing yields just the 16-byte GCM tag. With the 12-byte nonce in front that
    // makes 28 bytes, the shortest payload that passes the length check; the 27-byte row is one
    // below it.
    const Bytes empty_plain = *crypto::aes256_gcm_encrypt(*hex_decode(kKey), nonce, Bytes{});
    Bytes empty_payload = nonce;
    empty_payload.insert(empty_payload.end(), empty_plain.begin(), empty_plain.end());
    // 64 valid hex digits, so this key passes the format and length checks and fails at decryption
    // itself.
    const std::string other_key(64, 'a');

    struct Case {
        const char* what;
        std::string payload;
        std::string key;
        std::string expected;  // exact, or a prefix when it ends with ": "
    };
    // Each row is valid up to the check it aims at. For example, "zz" replaces two digits so the
    // length stays 64 and just the digits are wrong, while 62 digits decode cleanly to 31 bytes
    // and reach the length check. A wrong key and tampered data share one message because GCM
    // cannot tell them apart.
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
            // The prefix alone is not enough: the cause from the base64, hex or JSON decoder has
            // to follow it.
            EXPECT_GT(r.error().size(), c.expected.size()) << c.what << " lacks the underlying error";
        } else {
            EXPECT_EQ(r.error(), c.expected) << c.what;
        }
    }
    // The decoder's own text follows the prefix.
    auto odd = webauthn::decrypt_relay_payload(good, kKey.substr(0, 63));
    // The expected text is taken from hex_decode itself, so rewording that decoder's message does
    // not break this test.
    EXPECT_EQ(odd.error(), "Invalid wrapping key: " + hex_decode(kKey.substr(0, 63)).error());
}

TEST_F(PayloadTest, RegistrationReadsTheRecordAndPrfOutput) {
    const Bytes prf(32, 0x42);
    auto r = webauthn::complete_registration(KeySlot::Relay, seal_payload(registration_json(prf), kKey), kKey);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->prf_output, prf);
    EXPECT_EQ(r->credential.credential_id, "Y3JlZA==");
    EXPECT_EQ(r->credential.public_key, "cHVi");
    EXPECT_EQ(r->credential.aaguid, "abcdef");
    EXPECT_EQ(r->credential.authenticator_name, "Phone");
    EXPECT_EQ(r->credential.rp_id, "localhost");  // host of the default relay origin
    // The time stamp ends in "Z", the ISO 8601 mark for UTC.
    EXPECT_EQ(r->credential.registered_at.back(), 'Z');

    ::setenv("QAVIX_RELAY_ORIGIN", "https://relay.example.com", 1);
    // With the relay origin now pointing elsewhere, the Local slot must still record "localhost",
    // and the Relay slot further down must follow the setting. This payload also leaves out the
    // optional fields, so the default names are checked here too.
    auto local =
        webauthn::complete_registration(KeySlot::Local, seal_payload(registration_json(prf, false), kKey), kKey);
    ASSERT_TRUE(local.ok()) << local.error();
    EXPECT_EQ(local->credential.rp_id, "localhost");
    EXPECT_EQ(local->credential.aaguid, "unknown");
    EXPECT_EQ(local->credential.authenticator_name, "WebAuthn Credential");
    auto relay = webauthn::complete_registration(KeySlot::Relay, seal_payload(registration_json(prf), kKey), kKey);
    EXPECT_EQ(relay->credential.rp_id, "relay.example.com");
}

TEST_F(PayloadTest, RegistrationAndAuthenticationRefusals) {
    const std::string prf32 = base64_encode(Bytes(32, 1));
    // A valid 32-byte PRF member that is spliced into the rows, so that such a row fails on its
    // other fields and not on this one.
    const std::string p = "\"prf_output\":\"" + prf32 + "\"";
    // Authentication reads nothing but prf_output, so rows lacking credential_id or public_key
    // still authenticate. A field of the wrong type, such as the number 5, counts as missing, and
    // a top-level array behaves like an object with no fields. When several fields are missing, as
    // in the array row, registration reports credential_id first.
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
    for (const auto& [plain, expected] : cases) {
        const std::string payload = seal_payload(plain, kKey);
        auto reg = webauthn::complete_registration(KeySlot::Relay, payload, kKey);
        ASSERT_FALSE(reg.ok()) << plain;
        EXPECT_EQ(reg.error(), expected.first) << plain;
        auto auth = webauthn::complete_authentication(payload, kKey);
        // An empty expected error means that authentication must succeed with the same payload
        // that registration has just refused.
        if (expected.second.empty()) {
            EXPECT_TRUE(auth.ok()) << plain;
        } else {
            ASSERT_FALSE(auth.ok()) << plain;
            EXPECT_EQ(auth.error(), expected.second) << plain;
        }
    }
    // Decryption failures come through unchanged.
    auto bad = webauthn::complete_authentication(base64_encode(Bytes(27, 0)), kKey);
    // No prefix is added at this level; the handlers put their own "WebAuthn auth failed: " or
    // "WebAuthn registration failed: " in front.
    EXPECT_EQ(bad.error(), "Relay payload too short");
}

class QrTest : public WebauthnTest {};

// Text that ends in a newline yields a final empty element: "a\n" gives "a" and "". The layout and
// decoding tests below count on that extra element.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        auto nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            out.push_back(text.substr(pos));
            return out;
        }
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
}

// Characters counted as code points (each block character is one column).
std::size_t columns(const std::string& s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx, which is what the mask tests for. Skipping
    // them counts a three-byte block character as one.
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

TEST_F(QrTest, VersionOneSymbolLayout) {
    const std::string url = "HELLO";
    auto grid = qr_encode(url);
    ASSERT_TRUE(grid);
    // 21 modules is the width of a version 1 symbol, the smallest standard QR size. The line and
    // column counts below all follow from it.
    ASSERT_EQ(grid->width, 21);
    const std::string text = webauthn::render_qr(url);
    auto lines = lines_of(text);
    // leading empty line, 13 picture lines, trailing empty line, then the end of the text
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[14], "");
    EXPECT_EQ(lines[15], "");
    for (int i = 1; i <= 13; ++i) {
        // The 27 columns are a 2-space indent, a 2-module border, 21 modules and another 2-module
        // border. Top to bottom there are 25 module rows, and two rows per line make 13 lines with
        // half a line to spare.
        EXPECT_EQ(columns(lines[i]), 27u) << "line " << i;
        EXPECT_EQ(lines[i].rfind("  ", 0), 0u);
    }
    // The first and last picture lines are nothing but border. Scanners need this quiet zone to
    // find the symbol.
    EXPECT_EQ(lines[1], std::string(27, ' '));
    EXPECT_EQ(lines[13], std::string(27, ' '));
    // Row pair 2/3 starts the finder pattern: border, border, then modules (0,0) and (0,1), both dark.
    // Line 2 holds module rows 0 and 1 after the border: the finder's top
    // edge over its open middle.
    EXPECT_EQ(lines[2].substr(0, 4 + 7 * 3), "    \u2588\u2580\u2580\u2580\u2580\u2580\u2588");
}

TEST_F(QrTest, DrawingDecodesBackToTheUrl) {
    // The shell exits with 0 when the tool is found. Without either tool the test is skipped
    // rather than failed, so a pass on such a machine says nothing about scanning.
    if (std::system("command -v zbarimg >/dev/null 2>&1") != 0 ||
        std::system("command -v convert >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "zbarimg or convert not installed";
    auto params = webauthn::make_setup_params();
    const std::string url = params->url;
    const std::string text = webauthn::render_qr(url);

    // Back from characters to modules: each character holds two stacked modules.
    auto lines = lines_of(text);
    std::vector<std::vector<bool>> rows;
    // Starting at 1 and stopping two short drops the leading empty line and the two empty elements
    // at the end. With 16 elements that leaves 1 to 13.
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
        std::vector<bool> upper, lower;
        const std::string& l = lines[i];
        // Position 2 is just past the indent. The block characters take three bytes in UTF-8 and a
        // space takes one, so the step depends on what was matched.
        for (std::size_t pos = 2; pos < l.size();) {
            if (l.compare(pos, 3, "\u2588") == 0) { upper.push_back(true); lower.push_back(true); pos += 3; }
            else if (l.compare(pos, 3, "\u2580") == 0) { upper.push_back(true); lower.push_back(false); pos += 3; }
            else if (l.compare(pos, 3, "\u2584") == 0) { upper.push_back(false); lower.push_back(true); pos += 3; }
            else { upper.push_back(false); lower.push_back(false); pos += 1; }
        }
        rows.push_back(upper);
        rows.push_back(lower);
    }
    const int n = static_cast<int>(rows.front().size());
    // The symbol with its border is square and has an odd width, so pairing rows leaves one too
    // many: 25 columns come with 13 lines, hence 26 rows. The surplus blank row is cut off here.
    rows.resize(n);
    const int scale = 4;
    const fs::path pbm = fs::path(data_) / "qr.pbm";
    const fs::path png = fs::path(data_) / "qr.png";
    fs::create_directories(data_);
    {
        // The enclosing block closes the stream, so the image is completely written before convert
        // opens it.
        std::ofstream out(pbm);
        out << "P1\n" << n * scale << " " << n * scale << "\n";
        for (int y = 0; y < n * scale; ++y) {
            // Integer division repeats each module over a 4 by 4 pixel square. In the plain PBM
            // format 1 is black, which matches true for a dark module.
            for (int x = 0; x < n * scale; ++x) out << (rows[y / scale][x / scale] ? "1 " : "0 ");
            out << "\n";
        }
    }
    const std::string convert = "convert " + pbm.string() + " " + png.string();
    ASSERT_EQ(std::system(convert.c_str()), 0);
    const std::string cmd = "zbarimg --raw -q " + png.string() + " 2>/dev/null";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string decoded;
    char buf[512];
    while (std::size_t got = std::fread(buf, 1, sizeof buf, pipe)) decoded.append(buf, got);
    ::pclose(pipe);
    while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == '\r')) decoded.pop_back();
    EXPECT_EQ(decoded, url);
}

TEST_F(QrTest, TooLongForAnySymbolFallsBackToTheUrl) {
    // Lower-case letters need byte mode, where the largest QR symbol holds 2953 bytes. Over 4000
    // characters therefore cannot fit at any version.
    const std::string url = "https://relay.example.com/auth.html?x=" + std::string(4000, 'q');
    EXPECT_FALSE(qr_encode(url));
    EXPECT_EQ(webauthn::render_qr(url), "Open this URL on your phone:\n" + url + "\n");
}

}  // namespace
}  // namespace qavix::testing

namespace qavix::testing {
namespace {

class RelayHandlersTest : public WebauthnTest {
protected:
    // GoogleTest builds a new fixture object for each test, so each gets its own random value. It
    // plays the part of the passkey's PRF output: the same bytes must be given to setup and unlock
    // for the master key to open.
    const Bytes prf_ = crypto::random_bytes(32);

    // A file that cannot be opened reads as "", not as an error, so a comparison with earlier
    // non-empty content also catches a file that has vanished.
    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Every "*.replaced-*" file in the data directory.
    std::vector<fs::path> replaced_files() const {
        std::vector<fs::path> out;
        std::error_code ec;
        // The error_code overloads keep a missing or unreadable directory from throwing; the
        // result is then whatever was found so far, possibly nothing.
        for (auto it = fs::recursive_directory_iterator(data_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->path().filename().string().find(".replaced-") != std::string::npos) out.push_back(it->path());
        // Directory iteration has no defined order, so the paths are sorted to make the result
        // repeatable.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(RelayHandlersTest, SetupThenUnlockStartsAVerifiedSession) {
    // An old session is running before setup starts, so the test can show that phase 1 leaves it
    // alone and that the completed setup ends it.
    start_session({{"OLD", "gone"}}, false);
    // The mark limits new_events and event_summary to audit lines written after this point. It has
    // to be moved again before each step that is judged by itself.
    audit_mark_ = audit_lines().size();

    auto first = run(handlers::handle_setup_webauthn());
    ASSERT_TRUE(first.success) << first.error;
    EXPECT_EQ(data_string(first, "qr"), webauthn::render_qr(data_string(first, "url")));
    EXPECT_EQ(value_of(data_string(first, "url"), "s"), data_string(first, "session_id"));
    EXPECT_TRUE(sess().is_active()) << "phase 1 leaves the session alone";
    EXPECT_TRUE(new_events().empty());

    auto setup = phone_setup(prf_);
    ASSERT_TRUE(setup.success) << setup.error;
    EXPECT_FALSE(setup.data);
    // Entries read type/result, with the reason as a third part when there is one. Both belong to
    // the completion, as phase 1 was just seen to write none.
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"keys_initialized/pending", "keys_initialized/success"}));
    EXPECT_FALSE(sess().is_active()) << "setup ends the old session";
    EXPECT_FALSE(sess().master_key);
    for (const char* f : {"webauthn.json", "master.key", "vault/secrets.enc"}) {
        EXPECT_TRUE(fs::exists(data_ / f)) << f;
        // Masking with the group and other bits must leave nothing, whatever the owner's bits are.
        EXPECT_EQ(fs::status(data_ / f).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << f;
    }
    auto cred = webauthn::load_credential(KeySlot::Relay);
    ASSERT_TRUE(cred.ok()) << cred.error();
    EXPECT_EQ(cred->credential_id, "Y3JlZA==");
    EXPECT_EQ(cred->rp_id, "localhost");

    audit_mark_ = audit_lines().size();
    protocol::TtlParams tp;
    auto unlock1 = run(handlers::handle_unlock_webauthn(tp));
    ASSERT_TRUE(unlock1.success) << unlock1.error;
    const std::string url = data_string(unlock1, "url");
    EXPECT_EQ(value_of(url, "m"), "auth");
    EXPECT_EQ(value_of(url, "cred"), "Y3JlZA==");
    // The page must be sent the salt saved at setup. Another salt would give another PRF output,
    // and the master key would not unwrap.
    EXPECT_EQ(value_of(url, "salt"), base64_encode(*keystore::load_prf_salt(KeySlot::Relay)));
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"auth_attempt/pending"}));

    audit_mark_ = audit_lines().size();
    auto unlocked = phone_unlock(prf_);
    ASSERT_TRUE(unlocked.success) << unlocked.error;
    // Setup made a new, empty vault, so nothing of the earlier session's "OLD" secret is counted.
    EXPECT_EQ(json::to_compact(*unlocked.data), R"({"count":0})");
    EXPECT_TRUE(sess().is_active());
    // No TTL was passed, so this is the default of two hours.
    EXPECT_EQ(sess().ttl, std::optional<std::chrono::seconds>(7200));
    ASSERT_TRUE(sess().master_key);
    // 32 bytes take 44 characters in padded base64: 11 groups of 4.
    EXPECT_EQ(sess().master_key->size(), 44u);
    EXPECT_TRUE(sess().last_wa_verified);
    auto events = new_events();
    // The last two entries are checked by position because their order matters: the authentication
    // succeeds before the session starts. At least one more entry comes before them.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(field(events[events.size() - 2], "event_type"), "auth_success");
    EXPECT_EQ(field(events.back(), "event_type"), "session_start");
    EXPECT_EQ(field(events.back(), "secret_count"), "0");
    EXPECT_EQ(field(events.back(), "ttl"), "7200");
}

TEST_F(RelayHandlersTest, UnlockHonoursTtlAndReplacesTheSession) {
    ASSERT_TRUE(phone_setup(prf_).success);
    auto r = phone_unlock(prf_, 600);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(sess().ttl, std::optional<std::chrono::seconds>(600));
    // One second above the limit of a day. The request is refused outright and not shortened to
    // the maximum.
    auto refused = phone_unlock(prf_, 86401);
    ASSERT_FALSE(refused.success);
    EXPECT_EQ(refused.error, "TTL too large (max 86400)");
}

TEST_F(RelayHandlersTest, SetupCompletionFailures) {
    auto first = run(handlers::handle_setup_webauthn());
    const std::string key = data_string(first, "wrapping_key");
    // Sealing with the key from phase 1 keeps the payload readable, so the rows that use it fail
    // on the PRF length or on the salt and not on decryption.
    auto payload = [&](const Bytes& prf) {
        auto v = json::Value::object();
        v.set("credential_id", "Y3JlZA==");
        v.set("public_key", "cHVi");
        v.set("prf_output", base64_encode(prf));
        return seal_payload(json::to_compact(v), key);
    };
    // The base request for the failures below. Its one wrapping key serves five refused
    // completions in a row, and none of them reports a used ceremony, so the payload and salt
    // checks must come before the key is spent.
    protocol::SetupCompleteParams p;
    p.wrapping_key = key;
    p.prf_salt_b64 = data_string(first, "prf_salt_b64");

    // Unreadable payload: audited.
    p.encrypted_payload = base64_encode(Bytes(27, 0));
    auto bad = run(handlers::handle_setup_webauthn_complete(p));
    EXPECT_EQ(bad.error, "WebAuthn registration failed: Relay payload too short");
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"keys_initialized/pending",
                                                         "keys_initialized/failure/Relay payload too short"}));

    // A 31-byte PRF output: nothing stored.
    p.encrypted_payload = payload(Bytes(31, 1));
    auto short_prf = run(handlers::handle_setup_webauthn_complete(p));
    EXPECT_EQ(short_prf.error, "WebAuthn registration failed: PRF output must be 32 bytes, got 31");
    EXPECT_FALSE(fs::exists(data_ / "webauthn.json"));

    // Salt that is not 32 bytes, or not base64: only the pending event, nothing saved.
    for (const std::string& salt : {base64_encode(Bytes(16, 1)), std::string("%%%"), std::string()}) {
        audit_mark_ = audit_lines().size();
        // A copy, so the bad salt of one round does not carry over into the next or into the write
        // failures further down.
        auto q = p;
        q.encrypted_payload = payload(prf_);
        q.prf_salt_b64 = salt;
        auto r = run(handlers::handle_setup_webauthn_complete(q));
        EXPECT_EQ(r.error, "Invalid PRF salt") << salt;
        EXPECT_EQ(event_summary(), (std::vector<std::string>{"keys_initialized/pending"}));
        EXPECT_FALSE(fs::exists(data_ / "webauthn.json"));
        EXPECT_FALSE(fs::exists(data_ / "master.key"));
    }

    // Files that cannot be written, one step at a time: the previous setup's
    // files come back unchanged, with no new file beside them.
    struct Case {
        const char* blocked;  // made a directory (or, for the vault folder, a file)
        // Compared as a prefix, because what follows is the underlying cause and may vary with the
        // system.
        const char* prefix;
    };
    const Case cases[] = {
        {"webauthn.json", "Failed to save credential: Failed to write WebAuthn credential: "},
        {"master.key", "Failed to save master key: "},
        {"vault", "Failed to initialize secret store: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocked);
        // The previous case leaves a directory or file where it blocked the write, so each case
        // begins with an empty data directory and a complete setup.
        fs::remove_all(data_);
        ASSERT_TRUE(phone_setup(prf_).success);
        std::map<std::string, std::string> before;
        for (const char* f : {"webauthn.json", "master.key", "vault/secrets.enc"}) before[f] = read_file(data_ / f);
        if (std::string(c.blocked) == "vault") {
            fs::remove_all(data_ / "vault");
            // A plain file named "vault" makes it impossible to create anything beneath that path.
            // The old vault goes with the folder, so it is dropped from the list of files to
            // compare.
            std::ofstream(data_ / "vault") << "x";
            before.erase("vault/secrets.enc");
        } else {
            fs::remove(data_ / c.blocked);
            // A file cannot be written or renamed over a directory, and the entry inside means the
            // directory cannot simply be removed as an empty one either. Unlike permission bits,
            // this also stops a test run by root.
            fs::create_directories(data_ / c.blocked / "inner");
            before.erase(c.blocked);
        }
        audit_mark_ = audit_lines().size();
        // A new phase 1 supplies a key that has not been used. With anything else the completion
        // could be refused for its ceremony before it reached the blocked write.
        auto again = run(handlers::handle_setup_webauthn());
        auto q = p;
        q.wrapping_key = data_string(again, "wrapping_key");
        q.prf_salt_b64 = data_string(again, "prf_salt_b64");
        auto v = json::Value::object();
        // This id differs from the one the first setup stored, so a new credential left behind
        // after the failure would show up as changed content in webauthn.json.
        v.set("credential_id", "bmV3");
        v.set("public_key", "cHVi");
        v.set("prf_output", base64_encode(prf_));
        q.encrypted_payload = seal_payload(json::to_compact(v), q.wrapping_key);
        auto r = run(handlers::handle_setup_webauthn_complete(q));
        ASSERT_FALSE(r.success);
        EXPECT_EQ(r.error.rfind(c.prefix, 0), 0u) << r.error;
        auto events = event_summary();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].rfind("keys_initialized/failure/", 0), 0u) << events[1];
        // Whichever step failed, the files that the other steps may already have replaced must
        // hold their old bytes again.
        for (const auto& [f, content] : before) EXPECT_EQ(read_file(data_ / f), content) << f;
        // Nothing may remain under a ".replaced-" name: the copies set aside have to be moved
        // back, not duplicated.
        EXPECT_EQ(replaced_files().size(), 0u);
    }
}

// Running setup again keeps the old passkey's files and vault aside,
// owner-only, under one time stamp; put back, they open the old secrets.
TEST_F(RelayHandlersTest, SetupAgainKeepsTheOldVaultAside) {
    const Bytes old_prf = crypto::random_bytes(32);
    ASSERT_TRUE(phone_setup(old_prf, "b2xk").success);
    ASSERT_TRUE(phone_unlock(old_prf).success);
    // A secret in the old vault gives the last check something to find. An empty vault would look
    // the same as the new one.
    ASSERT_TRUE(run(handlers::handle_add_secrets({{{"API_KEY", "v1"}}})).success);
    std::map<std::string, std::string> old_files;
    for (const char* f : {"webauthn.json", "master.key", "vault/secrets.enc"}) old_files[f] = read_file(data_ / f);

    ASSERT_TRUE(phone_setup(prf_, "bmV3").success);
    const auto moved = replaced_files();
    ASSERT_EQ(moved.size(), 3u);
    std::string stamp;
    for (const auto& path : moved) {
        // The path relative to the data directory keeps the folder, so
        // "vault/secrets.enc.replaced-..." splits into "vault/secrets.enc", which is a key of
        // old_files, and the suffix.
        const std::string name = fs::relative(path, data_).string();
        const auto at = name.find(".replaced-");
        ASSERT_NE(at, std::string::npos) << name;
        const std::string original = name.substr(0, at);
        // The suffix of the first file becomes the reference that the others must equal. A shared
        // stamp is what shows which key, credential and vault belong together.
        if (stamp.empty()) stamp = name.substr(at);
        EXPECT_EQ(name.substr(at), stamp) << name;
        EXPECT_EQ(read_file(path), old_files[original]) << name;
        EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    }
    EXPECT_EQ(json::to_compact(*phone_unlock(prf_).data), R"({"count":0})");

    // The way back: the kept files under their own names, the old passkey.
    for (const auto& path : moved) {
        const std::string name = path.string();
        // rename replaces the file of the newer setup that has the same name. All three go back
        // before the unlock, because the old vault opens only with the old master key, which in
        // turn needs the old passkey.
        fs::rename(path, name.substr(0, name.find(".replaced-")));
    }
    auto back = phone_unlock(old_prf);
    ASSERT_TRUE(back.success) << back.error;
    EXPECT_EQ(*sess().active_secrets(), (SecretMap{{"API_KEY", "v1"}}));
}

// Completions are accepted only with a wrapping key the daemon issued in a
// first phase of the same kind, in the last five minutes, once.
TEST_F(RelayHandlersTest, CompletionNeedsAKeyThisDaemonIssued) {
    ASSERT_TRUE(phone_setup(prf_).success);
    // The payload is correctly sealed and holds the right PRF output for whichever key is passed.
    // That leaves the daemon's record of issued keys as the reason for a refusal.
    const auto auth_payload = [&](const std::string& key) {
        auto v = json::Value::object();
        v.set("type", "auth");
        v.set("prf_output", base64_encode(prf_));
        return seal_payload(json::to_compact(v), key);
    };
    // Runs phase 2 alone, so a test can offer any key and payload, including ones that no phase 1
    // produced.
    const auto unlock_with = [&](const std::string& key, std::string payload) {
        protocol::UnlockCompleteParams p;
        p.wrapping_key = key;
        p.encrypted_payload = std::move(payload);
        return run(handlers::handle_unlock_webauthn_complete(std::move(p)));
    };
    // Runs phase 1 of an unlock and keeps just the wrapping key. Each call starts another
    // ceremony.
    const auto unlock_key = [&] { return data_string(run(handlers::handle_unlock_webauthn({})), "wrapping_key"); };
    const std::string unknown = "WebAuthn auth failed: unknown or used ceremony";

    // Never issued.
    const std::string own_key = crypto::random_hex(32);
    // The key and payload match each other, and the PRF output is the enrolled one. Being able to
    // build such a pair must not be enough to open a session.
    EXPECT_EQ(unlock_with(own_key, auth_payload(own_key)).error, unknown);
    // Issued, used once, then replayed.
    const std::string key = unlock_key();
    const std::string payload = auth_payload(key);
    ASSERT_TRUE(unlock_with(key, payload).success);
    // The first use opened a session. It is cleared so that the is_active check below can show
    // that the replay did not open another.
    sess().clear_session();
    EXPECT_EQ(unlock_with(key, payload).error, unknown);
    EXPECT_FALSE(sess().is_active());
    // Issued more than five minutes ago.
    const std::string stale = unlock_key();
    // One second past the limit on the test clock, so no real waiting is needed. The key must be
    // issued before the clock moves.
    advance(std::chrono::minutes(5) + std::chrono::seconds(1));
    EXPECT_EQ(unlock_with(stale, auth_payload(stale)).error, unknown);
    // Issued for a setup.
    const std::string setup_key = data_string(run(handlers::handle_setup_webauthn()), "wrapping_key");
    // The setup key is recent and unused, so its kind is the only thing wrong with it.
    EXPECT_EQ(unlock_with(setup_key, auth_payload(setup_key)).error, unknown);
    // The payload's own checks come first and do not use the key up.
    const std::string fresh = unlock_key();
    // The payload is sealed under a random key while the request names the issued one. Decryption
    // fails, yet the same issued key must still work on the next line; a garbled message does not
    // force the user to start again.
    EXPECT_EQ(unlock_with(fresh, auth_payload(crypto::random_hex(32))).error,
              "WebAuthn auth failed: Failed to decrypt relay payload (wrong key or tampered data)");
    EXPECT_TRUE(unlock_with(fresh, auth_payload(fresh)).success);

    // A setup completion with a key never issued changes no file.
    const std::string before = read_file(data_ / "master.key");
    audit_mark_ = audit_lines().size();
    auto reg = json::Value::object();
    reg.set("credential_id", "bmV3");
    reg.set("public_key", "cHVi");
    reg.set("prf_output", base64_encode(prf_));
    protocol::SetupCompleteParams sp;
    sp.wrapping_key = own_key;
    // A well-formed 32-byte salt, so that the request gets past the salt check and is refused for
    // its key.
    sp.prf_salt_b64 = base64_encode(Bytes(32, 1));
    sp.encrypted_payload = seal_payload(json::to_compact(reg), own_key);
    EXPECT_EQ(run(handlers::handle_setup_webauthn_complete(sp)).error, unknown);
    EXPECT_EQ(read_file(data_ / "master.key"), before);
    EXPECT_EQ(replaced_files().size(), 0u);
    // The pending entry is written before the key is looked up, so a refused ceremony still leaves
    // both entries in the audit log.
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"keys_initialized/pending",
                                                         "keys_initialized/failure/unknown or used ceremony"}));
}

TEST_F(RelayHandlersTest, UnlockPhaseOneFailures) {
    protocol::TtlParams tp;
    auto none = run(handlers::handle_unlock_webauthn(tp));
    // The caller is told which command to run, while the audit entry has its own shorter wording.
    // Both texts are fixed here.
    EXPECT_EQ(none.error, "WebAuthn not configured. Run 'qavix setup' first.");
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"auth_attempt/pending",
                                                         "auth_failure/failure/WebAuthn not configured \u2014 run setup first"}));

    fs::create_directories(data_);
    // Valid JSON without any of the expected fields, so the file parses but is refused as a
    // credential.
    std::ofstream(data_ / "webauthn.json") << "{}";
    auto corrupt = run(handlers::handle_unlock_webauthn(tp));
    EXPECT_EQ(corrupt.error.rfind("Failed to load credential: Invalid WebAuthn credential file: ", 0), 0u)
        << corrupt.error;

    // A sound credential file takes the place of the corrupt one, so loading it succeeds. No setup
    // has run in this test, so the next thing needed, the PRF salt, is absent.
    ASSERT_TRUE(webauthn::save_credential(KeySlot::Relay, {"c", "p", "localhost", "a", "n", "1Z"}).ok());
    audit_mark_ = audit_lines().size();
    auto no_salt = run(handlers::handle_unlock_webauthn(tp));
    EXPECT_EQ(no_salt.error.rfind("Failed to load PRF salt: ", 0), 0u) << no_salt.error;
    auto events = event_summary();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].rfind("auth_failure/failure/", 0), 0u);
}

TEST_F(RelayHandlersTest, UnlockCompletionFailures) {
    ASSERT_TRUE(phone_setup(prf_).success);
    audit_mark_ = audit_lines().size();

    protocol::UnlockCompleteParams bad;
    // This key was never issued, yet the error expected below is about the payload: decoding comes
    // before the ceremony lookup.
    bad.wrapping_key = kKey;
    bad.encrypted_payload = "!!";
    auto r = run(handlers::handle_unlock_webauthn_complete(bad));
    EXPECT_EQ(r.error.rfind("WebAuthn auth failed: Failed to decode relay payload: ", 0), 0u) << r.error;

    // The ceremony itself is in order here. A passkey with another PRF output is noticed when its
    // bytes fail to unwrap the master key.
    auto wrong = phone_unlock(crypto::random_bytes(32));
    EXPECT_EQ(wrong.error.rfind("Failed to decrypt master key: ", 0), 0u) << wrong.error;

    // The damaged vault is still JSON. The unlock uses the right PRF output, so the master key
    // opens and the failure comes from loading the vault.
    std::ofstream(data_ / "vault" / "secrets.enc", std::ios::trunc) << R"({"Data":"AAAA"})";
    auto vault = phone_unlock(prf_);
    EXPECT_EQ(vault.error.rfind("Failed to load secrets: ", 0), 0u) << vault.error;

    // Only the pending attempts of phase 1; phase 2 failures write nothing.
    for (const auto& e : event_summary()) EXPECT_EQ(e, "auth_attempt/pending");
    // Two of the three attempts got past the ceremony and one even opened the master key, but none
    // may leave a session or a verification time behind.
    EXPECT_FALSE(sess().is_active());
    EXPECT_FALSE(sess().last_wa_verified);
}

TEST_F(RelayHandlersTest, InitializeKeysIsTheSameMethodAsSetup) {
    // The request goes through the dispatcher as raw JSON without parameters, unlike the direct
    // handler calls above, so the mapping from method name to handler is tested too.
    auto viaDispatcher = run(handlers::handle_request(R"({"method":"initialize_keys_webauthn"})"));
    ASSERT_TRUE(viaDispatcher.success) << viaDispatcher.error;
    EXPECT_EQ(value_of(data_string(viaDispatcher, "url"), "m"), "register");
    EXPECT_EQ(data_string(viaDispatcher, "session_id").size(), 40u);
}

}  // namespace
}  // namespace qavix::testing

namespace qavix::testing {
namespace {

// A link put in place of a key, vault, credential or switch file is not
// followed: the read fails naming the file, and a switch reads as on.
TEST_F(RelayHandlersTest, LinkedDataFilesAreNotFollowed) {
    const Bytes prf = crypto::random_bytes(32);
    ASSERT_TRUE(phone_setup(prf).success);
    // The switch is turned off first. If the link were followed, it would read as off at the end
    // of the test, so the final check can tell the two outcomes apart.
    ASSERT_TRUE(webauthn::set_wa_state(false).ok());
    ASSERT_FALSE(webauthn::wa_state_enabled());
    for (const char* f : {"master.key", "webauthn.json", "vault/secrets.enc", "wa-2fa.state"}) {
        const fs::path path = data_ / f;
        // The suffix is added to a temporary copy, so path keeps its name for the link. The +=
        // operator appends plain text, where /= would add a path separator.
        fs::rename(path, fs::path(path) += ".real");
        // The link leads to the real, intact file. Following it would make each read succeed, so a
        // failure can come only from the link itself.
        fs::create_symlink(fs::path(path) += ".real", path);
    }
    const std::string refusal = " is a symbolic link; refusing to follow it";
    // The PRF output is the right one, so nothing but the link stands in the way. The error names
    // the full path and still ends with the hint to run setup.
    auto key = keystore::unwrap_master_key(KeySlot::Relay, prf);
    EXPECT_EQ(key.error(), "Failed to read master key file: " + (data_ / "master.key").string() + refusal +
                               ". Run 'qavix setup' first.");
    auto cred = webauthn::load_credential(KeySlot::Relay);
    EXPECT_NE(cred.error().find((data_ / "webauthn.json").string() + refusal), std::string::npos) << cred.error();
    // A filler with the length of a real master key. The read is refused before the key matters,
    // so its content plays no part.
    auto vault = keystore::load_secrets(std::string(44, 'A'));
    EXPECT_EQ(vault.error(), "Failed to read secrets file: " + (data_ / "vault/secrets.enc").string() + refusal);
    // A switch that cannot be read must not turn the second factor off, so the refusal ends in the
    // stricter setting and not in an error.
    EXPECT_TRUE(webauthn::wa_state_enabled());
}

}  // namespace
}  // namespace qavix::testing
