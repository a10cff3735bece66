// The relay setup and unlock methods end to end in-process.
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "handlers/dispatcher.hpp"
#include "handlers/handlers.hpp"
#include "keystore/master_key.hpp"
#include "keystore/records.hpp"
#include "keystore/vault.hpp"
#include "platform/files.hpp"
#include "support/webauthn_fixture.hpp"
#include "util/relay_origin.hpp"
#include "webauthn/credential.hpp"
#include "webauthn/relay.hpp"

namespace qavix::testing {
namespace {

using webauthn::KeySlot;

// Runs passkey setup and unlock against the real handlers, with the test playing the phone. Both
// work in two phases: a first handler returns a URL, a wrapping key and, for setup, a salt; the
// test seals a JSON payload with that key and hands it to the completion handler, which checks it
// and then writes files or opens a session. The tests share the fixture's data directory, session
// and audit log, and judge a step by its error text, the audit events written since audit_mark_
// and the files on disk. A setup has to be completed before an unlock can succeed, and audit_mark_
// has to be moved just before the step whose events are compared.
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class RelayHandlersTest : public WebauthnTest {
protected:
    // GoogleTest builds a new fixture object for each test, so this value differs from test to
    // test but is fixed within one. Setup and unlock must be given the same bytes, since the
    // master key is wrapped under them and another value fails to unwrap it.
    const Bytes prf_ = crypto::random_bytes(32);

    // Binary mode keeps the bytes exact for comparisons. A file that cannot be opened gives an
    // empty string rather than an error, so a lost file shows up as a mismatch against its earlier
    // content.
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
        // The walk is recursive because the vault file lies one folder down. The error_code
        // overloads make a missing data directory yield an empty list instead of an exception.
        for (auto it = fs::recursive_directory_iterator(data_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->path().filename().string().find(".replaced-") != std::string::npos) out.push_back(it->path());
        // Directory iteration has no defined order; sorting makes the result repeatable.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(RelayHandlersTest, SetupThenUnlockStartsAVerifiedSession) {
    // A session is already open so that the test can tell which phase ends it: it must survive
    // phase 1 and be gone after the completion.
    start_session({{"OLD", "gone"}}, false);
    audit_mark_ = audit_lines().size();

    // Phase 1 of a setup only hands out data. It writes no audit event, so the pending event
    // expected further down comes from the completion.
    auto first = run(handlers::handle_setup_webauthn());
    ASSERT_TRUE(first.success) << first.error;
    // The QR code must encode the very URL that is returned, and the URL's s parameter must match
    // session_id, or the phone and the waiting caller would end up in different exchanges.
    EXPECT_EQ(data_string(first, "qr"), webauthn::render_qr(data_string(first, "url")));
    EXPECT_EQ(value_of(data_string(first, "url"), "s"), data_string(first, "session_id"));
    EXPECT_TRUE(sess().is_active()) << "phase 1 leaves the session alone";
    EXPECT_TRUE(new_events().empty());

    auto setup = phone_setup(prf_);
    ASSERT_TRUE(setup.success) << setup.error;
    EXPECT_FALSE(setup.data);
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"keys_initialized/pending", "keys_initialized/success"}));
    EXPECT_FALSE(sess().is_active()) << "setup ends the old session";
    EXPECT_FALSE(sess().master_key());
    for (const char* f : {"webauthn.json", "master.key", "vault/secrets.enc"}) {
        EXPECT_TRUE(fs::exists(data_ / f)) << f;
        // Masking with the group and other bits leaves none for an owner-only file. Mode 0600
        // passes, while 0640 would leave 0040 and fail.
        EXPECT_EQ(fs::status(data_ / f).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << f;
    }
    auto cred = webauthn::load_credential(KeySlot::Relay);
    ASSERT_TRUE(cred.ok()) << cred.error();
    EXPECT_EQ(cred->credential_id, "Y3JlZA==");
    EXPECT_EQ(cred->rp_id, "localhost");

    // Moves the mark past the setup events, so that the next summary holds just what phase 1 of
    // the unlock writes.
    audit_mark_ = audit_lines().size();
    protocol::TtlParams tp;
    auto unlock1 = run(handlers::handle_unlock_webauthn(tp));
    ASSERT_TRUE(unlock1.success) << unlock1.error;
    const std::string url = data_string(unlock1, "url");
    EXPECT_EQ(value_of(url, "m"), "auth");
    EXPECT_EQ(value_of(url, "cred"), "Y3JlZA==");
    // An authenticator derives its PRF output from the salt, so a real phone needs the stored one
    // to reproduce the secret used at setup. The test phone is handed prf_ directly and would not
    // notice a wrong salt, which is why the URL is compared with the stored value here.
    EXPECT_EQ(value_of(url, "salt"), base64_encode(*keystore::load_prf_salt(KeySlot::Relay)));
    // Unlike setup, an unlock records its pending event already in phase 1.
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"auth_attempt/pending"}));

    audit_mark_ = audit_lines().size();
    auto unlocked = phone_unlock(prf_);
    ASSERT_TRUE(unlocked.success) << unlocked.error;
    EXPECT_EQ(json::to_compact(*unlocked.data), R"({"count":0})");
    EXPECT_TRUE(sess().is_active());
    // No TTL was passed, so this is the default of 7200 seconds; the session_start event must
    // report the same number.
    EXPECT_EQ(sess().ttl(), std::optional<std::chrono::seconds>(7200));
    ASSERT_TRUE(sess().master_key());
    EXPECT_EQ(sess().master_key()->size(), 44u);
    EXPECT_TRUE(sess().passkey_verified_at());
    auto events = new_events();
    // Guards the indexing from the end. phone_unlock goes through phase 1 again, so a pending
    // event precedes the two checked here: auth_success, then session_start.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(field(events[events.size() - 2], "event_type"), "auth_success");
    EXPECT_EQ(field(events.back(), "event_type"), "session_start");
    EXPECT_EQ(field(events.back(), "secret_count"), "0");
    EXPECT_EQ(field(events.back(), "ttl"), "7200");
}

// The requested TTL reaches the session unchanged, and 86401, one second above the stated maximum
// of 86400, is refused.
TEST_F(RelayHandlersTest, UnlockHonoursTtlAndReplacesTheSession) {
    ASSERT_TRUE(phone_setup(prf_).success);
    auto r = phone_unlock(prf_, 600);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(sess().ttl(), std::optional<std::chrono::seconds>(600));
    auto refused = phone_unlock(prf_, 86401);
    ASSERT_FALSE(refused.success);
    EXPECT_EQ(refused.error, "TTL too large (max 86400)");
}

// The first five completions reuse the key of a single phase 1, each failing on its payload or
// salt. The second half runs a fresh ceremony per case, because there the payload has to pass its
// checks and fail at the file writes.
TEST_F(RelayHandlersTest, SetupCompletionFailures) {
    auto first = run(handlers::handle_setup_webauthn());
    const std::string key = data_string(first, "wrapping_key");
    // Builds a registration with no client data and with a public key that cannot be used. The
    // errors expected from it are about the PRF output and the salt, so those checks have to come
    // before the ones on client data and key.
    auto payload = [&](const Bytes& prf) {
        auto v = json::Value::object();
        v.set("credential_id", "Y3JlZA==");
        v.set("public_key", "cHVi");
        v.set("prf_output", base64_encode(prf));
        return seal_payload(json::to_compact(v), key);
    };
    protocol::SetupCompleteParams p;
    p.wrapping_key = key;
    p.prf_salt_b64 = data_string(first, "prf_salt_b64");

    // Unreadable payload: audited.
    p.encrypted_payload = base64_encode(Bytes(27, 0));
    // The payload is valid base64, so decoding succeeds and the refusal is about its length of 27
    // bytes.
    auto bad = run(handlers::handle_setup_webauthn_complete(p));
    EXPECT_EQ(bad.error, "WebAuthn registration failed: Relay payload too short");
    // The audit event carries the bare reason, without the "WebAuthn registration failed: " prefix
    // that the caller sees.
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"keys_initialized/pending",
                                                         "keys_initialized/failure/Relay payload too short"}));

    // A 31-byte PRF output: nothing stored.
    p.encrypted_payload = payload(Bytes(31, 1));
    auto short_prf = run(handlers::handle_setup_webauthn_complete(p));
    EXPECT_EQ(short_prf.error, "WebAuthn registration failed: PRF output must be 32 bytes, got 31");
    EXPECT_FALSE(fs::exists(data_ / "webauthn.json"));

    // Salt that is not 32 bytes, or not base64: only the pending event, nothing saved.
    for (const std::string& salt : {base64_encode(Bytes(16, 1)), std::string("%%%"), std::string()}) {
        // The mark moves in each round; otherwise the second salt would be compared against two
        // pending events instead of one.
        audit_mark_ = audit_lines().size();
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
        // Only the start of the message is fixed here, because what follows depends on the cause
        // of the failed write.
        const char* prefix;
    };
    const Case cases[] = {
        {"webauthn.json", "Failed to save credential: Failed to write WebAuthn credential: "},
        {"master.key", "Failed to save master key: "},
        {"vault", "Failed to initialize secret store: "},
    };
    // Each round does a working setup, blocks one path, and runs setup again. Whichever write
    // fails, the files that were not blocked must read as before: with the vault blocked, for
    // instance, both webauthn.json and master.key have to come back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocked);
        // Clears the directories and files planted by the previous case, which would make this
        // round's first setup fail.
        fs::remove_all(data_);
        ASSERT_TRUE(phone_setup(prf_).success);
        // Snapshot of the first setup's files. The blocked path is taken out of it below, since
        // the test itself destroys that one.
        std::map<std::string, std::string> before;
        for (const char* f : {"webauthn.json", "master.key", "vault/secrets.enc"}) before[f] = read_file(data_ / f);
        if (std::string(c.blocked) == "vault") {
            fs::remove_all(data_ / "vault");
            // A regular file under the folder's name prevents the folder from being created. The
            // temporary stream closes at the end of the statement, so the file is complete before
            // the handler runs.
            std::ofstream(data_ / "vault") << "x";
            before.erase("vault/secrets.enc");
        } else {
            fs::remove(data_ / c.blocked);
            // The child directory makes the blocking directory non-empty, so a plain remove cannot
            // clear it and a file cannot be renamed over it.
            fs::create_directories(data_ / c.blocked / "inner");
            before.erase(c.blocked);
        }
        audit_mark_ = audit_lines().size();
        auto again = run(handlers::handle_setup_webauthn());
        auto q = p;
        q.wrapping_key = data_string(again, "wrapping_key");
        q.prf_salt_b64 = data_string(again, "prf_salt_b64");
        auto v = json::Value::object();
        v.set("credential_id", "bmV3");
        v.set("prf_output", base64_encode(prf_));
        // Answers with the challenge of this very ceremony, so the client data and key pass and
        // the failure is left to the file step under test.
        phone().register_into(v, value_of(data_string(again, "url"), "c"), relay_origin(),
                              origin_host(relay_origin()));
        q.encrypted_payload = seal_payload(json::to_compact(v), q.wrapping_key);
        auto r = run(handlers::handle_setup_webauthn_complete(q));
        ASSERT_FALSE(r.success);
        // Searching backwards from position 0 can match only at index 0, which makes this a
        // starts-with test; the same idiom is used for the other prefix checks.
        EXPECT_EQ(r.error.rfind(c.prefix, 0), 0u) << r.error;
        auto events = event_summary();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].rfind("keys_initialized/failure/", 0), 0u) << events[1];
        for (const auto& [f, content] : before) EXPECT_EQ(read_file(data_ / f), content) << f;
        // Files set aside during the failed attempt must have been moved back, not left as extra
        // copies.
        EXPECT_EQ(replaced_files().size(), 0u);
    }
}

// Running setup again keeps the old passkey's files and vault aside,
// owner-only, under one time stamp; put back, they open the old secrets.
TEST_F(RelayHandlersTest, SetupAgainKeepsTheOldVaultAside) {
    // Two PRF values play two different passkeys: the old one's files are set aside by the second
    // setup, and only its own value can open them again.
    const Bytes old_prf = crypto::random_bytes(32);
    ASSERT_TRUE(phone_setup(old_prf, "b2xk").success);
    ASSERT_TRUE(phone_unlock(old_prf).success);
    // Puts a secret into the old vault, so that it can be told from the empty vault the second
    // setup creates.
    ASSERT_TRUE(run(handlers::handle_add_secrets({{{"API_KEY", "v1"}}})).success);
    std::map<std::string, std::string> old_files;
    for (const char* f : {"webauthn.json", "master.key", "vault/secrets.enc"}) old_files[f] = read_file(data_ / f);

    ASSERT_TRUE(phone_setup(prf_, "bmV3").success);
    const auto moved = replaced_files();
    ASSERT_EQ(moved.size(), 3u);
    std::string stamp;
    for (const auto& path : moved) {
        // The path relative to the data directory matches the keys of old_files. For example,
        // "vault/secrets.enc.replaced-X" is cut at the marker into the original
        // "vault/secrets.enc" and the stamp ".replaced-X".
        const std::string name = fs::relative(path, data_).string();
        const auto at = name.find(".replaced-");
        ASSERT_NE(at, std::string::npos) << name;
        const std::string original = name.substr(0, at);
        // The first file sets the stamp and the others must carry the same one, which is what lets
        // a person see which three files belong together.
        if (stamp.empty()) stamp = name.substr(at);
        EXPECT_EQ(name.substr(at), stamp) << name;
        // An unexpected name would look up an empty string in old_files and so fail the
        // comparison.
        EXPECT_EQ(read_file(path), old_files[original]) << name;
        EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    }
    // The new passkey opens a new, empty vault; the old API_KEY is not carried over.
    EXPECT_EQ(json::to_compact(*phone_unlock(prf_).data), R"({"count":0})");

    // The way back: the kept files under their own names, the old passkey.
    for (const auto& path : moved) {
        const std::string name = path.string();
        // Here the full path is cut at the marker, and the rename replaces the second setup's file
        // of that name. All three have to go back together, because credential, wrapped key and
        // vault belong to one passkey.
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
    // The challenge of the last unlock issued: the page signs it.
    std::string challenge = base64_encode(Bytes(32, 9));
    // Captures challenge by reference, so it signs whatever value unlock_key stored last. For an
    // answer that should be accepted, call unlock_key first and build the payload afterwards.
    const auto auth_payload = [&](const std::string& key) {
        auto v = json::Value::object();
        v.set("type", "auth");
        v.set("prf_output", base64_encode(prf_));
        phone().assert_into(v, challenge, relay_origin(), origin_host(relay_origin()));
        return seal_payload(json::to_compact(v), key);
    };
    const auto unlock_with = [&](const std::string& key, std::string payload) {
        protocol::UnlockCompleteParams p;
        p.wrapping_key = key;
        p.encrypted_payload = std::move(payload);
        return run(handlers::handle_unlock_webauthn_complete(std::move(p)));
    };
    // Opens a new unlock ceremony, remembers its challenge for auth_payload and returns its
    // wrapping key.
    const auto unlock_key = [&] {
        const auto first = run(handlers::handle_unlock_webauthn({}));
        challenge = value_of(data_string(first, "url"), "c");
        return data_string(first, "wrapping_key");
    };
    // One message covers a key that was not issued, is used up, has expired or belongs to a setup,
    // so the reply does not tell these cases apart.
    const std::string unknown = "WebAuthn auth failed: unknown or used ceremony";

    // Never issued.
    const std::string own_key = crypto::random_hex(32);
    // The payload is sealed with the same key it is sent with, so it decrypts properly and the
    // refusal is down to the key not having been issued.
    EXPECT_EQ(unlock_with(own_key, auth_payload(own_key)).error, unknown);
    // Issued, used once, then replayed.
    const std::string key = unlock_key();
    // Kept in a variable so that the replay sends exactly the bytes that were accepted the first
    // time.
    const std::string payload = auth_payload(key);
    ASSERT_TRUE(unlock_with(key, payload).success);
    // Without this the session from the accepted unlock would still be open, and the check after
    // the replay could not show that the replay opened none.
    sess().clear_session();
    EXPECT_EQ(unlock_with(key, payload).error, unknown);
    EXPECT_FALSE(sess().is_active());
    // Issued more than five minutes ago.
    const std::string stale = unlock_key();
    // The ceremony is opened before the clock moves, making it 301 seconds old, one second past
    // the five-minute limit.
    advance(std::chrono::minutes(5) + std::chrono::seconds(1));
    EXPECT_EQ(unlock_with(stale, auth_payload(stale)).error, unknown);
    // Issued for a setup.
    const std::string setup_key = data_string(run(handlers::handle_setup_webauthn()), "wrapping_key");
    EXPECT_EQ(unlock_with(setup_key, auth_payload(setup_key)).error, unknown);
    // The payload's own checks come first and do not use the key up.
    const std::string fresh = unlock_key();
    // The payload is sealed with some other random key, so decryption fails before the ceremony is
    // looked up. The same wrapping key then still works for a proper answer.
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
    // A salt of the right length, together with a payload that decrypts, leaves the key that was
    // not issued as the reason for the refusal.
    sp.prf_salt_b64 = base64_encode(Bytes(32, 1));
    sp.encrypted_payload = seal_payload(json::to_compact(reg), own_key);
    EXPECT_EQ(run(handlers::handle_setup_webauthn_complete(sp)).error, unknown);
    // The lookup of the ceremony has to come before any file is set aside or written, so the key
    // file is unchanged and no kept copy appears.
    EXPECT_EQ(read_file(data_ / "master.key"), before);
    EXPECT_EQ(replaced_files().size(), 0u);
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"keys_initialized/pending",
                                                         "keys_initialized/failure/unknown or used ceremony"}));
}

// An unlock is accepted only with an assertion the registered passkey made
// for this ceremony: its client data, authenticator data and signature are
// checked, and leaving them out is no way around the check.
TEST_F(RelayHandlersTest, UnlockChecksWhatThePasskeySigned) {
    ASSERT_TRUE(phone_setup(prf_).success);
    const std::string origin = relay_origin();
    const std::string rp = origin_host(origin);
    // A second authenticator that is not registered here. Its answers are well formed but do not
    // verify against the stored public key.
    const TestAuthenticator stranger;
    using Make = std::function<void(json::Value&, const std::string& challenge)>;
    // Returns a closure that writes an assertion with the chosen type, origin, RP id and flags. In
    // WebAuthn, flag 0x01 means user present and 0x04 user verified, so 0x05 is both, 0x01 lacks
    // verification and 0x04 lacks presence.
    const auto with = [&](const TestAuthenticator& who, std::string type, std::string o, std::string r,
                          std::uint8_t flags) -> Make {
        // The strings are copied because they are parameters of with and gone once it returns. The
        // authenticator is held by reference and has to outlive the cases.
        return [&who, type, o, r, flags](json::Value& v, const std::string& challenge) {
            auto a = who.assert_for(challenge, o, r, flags);
            // Swapping in client data of the chosen type invalidates the signature made by
            // assert_for. It is therefore rebuilt below over the authenticator data followed by
            // the SHA-256 of the new client data, as WebAuthn prescribes, so that the altered
            // field and not the signature causes the refusal.
            a.client_data = TestAuthenticator::client_data(type, challenge, o);
            Bytes message = a.authenticator_data;
            const Bytes hash = crypto::sha256(a.client_data);
            message.insert(message.end(), hash.begin(), hash.end());
            a.signature = who.sign(message);
            TestAuthenticator::put(v, a);
        };
    };
    struct Case {
        const char* what;
        Make make;
        std::string error;  // after "WebAuthn auth failed: "
    };
    const Case cases[] = {
        {"no assertion", [](json::Value&, const std::string&) {}, "Missing client_data_json"},
        {"registration type", with(phone(), "webauthn.create", origin, rp, 0x05), "Client data is not of type webauthn.get"},
        {"other challenge",
         [&](json::Value& v, const std::string&) { phone().assert_into(v, base64_encode(Bytes(32, 1)), origin, rp); },
         "Client data names another challenge"},
        {"other origin", with(phone(), "webauthn.get", "https://evil.example", rp, 0x05),
         "Client data comes from another origin"},
        {"other RP id", with(phone(), "webauthn.get", origin, "evil.example", 0x05),
         "Authenticator data is for another relying party"},
        {"not verified", with(phone(), "webauthn.get", origin, rp, 0x01),
         "Authenticator data shows no user verification"},
        {"not present", with(phone(), "webauthn.get", origin, rp, 0x04), "Authenticator data shows no user presence"},
        {"another passkey", with(stranger, "webauthn.get", origin, rp, 0x05),
         "Assertion signature does not verify with the registered key"},
        {"signature of other data",
         [&](json::Value& v, const std::string& challenge) {
             // Signs the authenticator data without the client data hash. The key is the right
             // one, but the signature does not cover the challenge, so it must not verify.
             auto a = phone().assert_for(challenge, origin, rp);
             a.signature = phone().sign(a.authenticator_data);
             TestAuthenticator::put(v, a);
         },
         "Assertion signature does not verify with the registered key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own ceremony, since a refused assertion uses the key up.
        const auto first = run(handlers::handle_unlock_webauthn({}));
        auto v = json::Value::object();
        v.set("type", "auth");
        v.set("prf_output", base64_encode(prf_));
        c.make(v, value_of(data_string(first, "url"), "c"));
        protocol::UnlockCompleteParams p;
        p.wrapping_key = data_string(first, "wrapping_key");
        p.encrypted_payload = seal_payload(json::to_compact(v), p.wrapping_key);
        auto r = run(handlers::handle_unlock_webauthn_complete(p));
        EXPECT_EQ(r.error, "WebAuthn auth failed: " + c.error);
        EXPECT_FALSE(sess().is_active());
        // The ceremony is used up: the same answer cannot be sent again.
        EXPECT_EQ(run(handlers::handle_unlock_webauthn_complete(p)).error, "WebAuthn auth failed: unknown or used ceremony");
    }
    // A proper unlock still works after the refusals: they neither lock the passkey out nor alter
    // its record.
    EXPECT_TRUE(phone_unlock(prf_).success);
}

// An RS256 passkey is checked as well as an ES256 one.
TEST_F(RelayHandlersTest, Rs256PasskeyRegistersAndUnlocks) {
    const TestAuthenticator rsa(TestAuthenticator::Alg::Rs256);
    const auto first = run(handlers::handle_setup_webauthn());
    auto reg = json::Value::object();
    reg.set("credential_id", "cnNh");
    reg.set("prf_output", base64_encode(prf_));
    // Answers this ceremony's challenge with the RSA key, which becomes the one that later unlocks
    // are checked against.
    rsa.register_into(reg, value_of(data_string(first, "url"), "c"), relay_origin(),
                      origin_host(relay_origin()));
    protocol::SetupCompleteParams sp;
    sp.wrapping_key = data_string(first, "wrapping_key");
    sp.prf_salt_b64 = data_string(first, "prf_salt_b64");
    sp.encrypted_payload = seal_payload(json::to_compact(reg), sp.wrapping_key);
    auto setup = run(handlers::handle_setup_webauthn_complete(sp));
    ASSERT_TRUE(setup.success) << setup.error;

    // Runs a whole unlock signed by the given authenticator. The payload carries no type field,
    // and the unlock is accepted without it.
    const auto unlock = [&](const TestAuthenticator& who) {
        const auto begun = run(handlers::handle_unlock_webauthn({}));
        auto v = json::Value::object();
        v.set("prf_output", base64_encode(prf_));
        who.assert_into(v, value_of(data_string(begun, "url"), "c"), relay_origin(), origin_host(relay_origin()));
        protocol::UnlockCompleteParams p;
        p.wrapping_key = data_string(begun, "wrapping_key");
        p.encrypted_payload = seal_payload(json::to_compact(v), p.wrapping_key);
        return run(handlers::handle_unlock_webauthn_complete(p));
    };
    // phone() was not registered in this test, so its refusal shows that the RSA record really is
    // checked and the success below is no free pass.
    EXPECT_EQ(unlock(phone()).error, "WebAuthn auth failed: Assertion signature does not verify with the registered key");
    auto opened = unlock(rsa);
    EXPECT_TRUE(opened.success) << opened.error;
}

// A registration is refused when its client data is not this ceremony's, or
// its key is none whose signatures can be checked; nothing is replaced.
TEST_F(RelayHandlersTest, RegistrationChecksItsClientDataAndKey) {
    ASSERT_TRUE(phone_setup(prf_).success);
    // The credential file of the working setup; each refused registration must leave it byte for
    // byte the same.
    const std::string before = read_file(data_ / "webauthn.json");
    struct Case {
        const char* what;
        std::function<void(json::Value&, const std::string& challenge)> make;
        std::string error;
    };
    // These lambdas capture nothing and can still call phone(), which therefore has to remain a
    // static member. Each one fills in the registration fields for a single fault.
    const Case cases[] = {
        {"no client data", [](json::Value& v, const std::string&) { v.set("public_key", phone().public_key_b64()); },
         "Missing client_data_json"},
        {"unusable key",
         [](json::Value& v, const std::string& c) {
             // Registers properly first and then overwrites just the key, so the client data is
             // valid and the key alone is at fault.
             phone().register_into(v, c, relay_origin(), origin_host(relay_origin()));
             v.set("public_key", "cHVi");
         },
         "Unsupported public key (ES256 or RS256 expected)"},
        {"other challenge",
         [](json::Value& v, const std::string&) {
             phone().register_into(v, base64_encode(Bytes(32, 3)), relay_origin(),
                                   origin_host(relay_origin()));
         },
         "Client data names another challenge"},
        {"other origin",
         [](json::Value& v, const std::string& c) {
             phone().register_into(v, c, "https://evil.example", origin_host(relay_origin()));
         },
         "Client data comes from another origin"},
        {"assertion type",
         [](json::Value& v, const std::string& c) {
             v.set("public_key", phone().public_key_b64());
             // Correct challenge and origin, but the type of an unlock: client data made for
             // signing in must not count as a registration.
             v.set("client_data_json", base64_encode(TestAuthenticator::client_data("webauthn.get", c, relay_origin())));
         },
         "Client data is not of type webauthn.create"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto first = run(handlers::handle_setup_webauthn());
        auto v = json::Value::object();
        v.set("credential_id", "bmV3");
        v.set("prf_output", base64_encode(prf_));
        // The URL's c parameter is the challenge of this round, which the cases use or
        // deliberately ignore.
        c.make(v, value_of(data_string(first, "url"), "c"));
        protocol::SetupCompleteParams p;
        p.wrapping_key = data_string(first, "wrapping_key");
        p.prf_salt_b64 = data_string(first, "prf_salt_b64");
        p.encrypted_payload = seal_payload(json::to_compact(v), p.wrapping_key);
        EXPECT_EQ(run(handlers::handle_setup_webauthn_complete(p)).error, "WebAuthn registration failed: " + c.error);
        EXPECT_EQ(read_file(data_ / "webauthn.json"), before);
        EXPECT_EQ(replaced_files().size(), 0u);
    }
}

// A passkey record from before keys were kept unlocks without a signature
// check (with a warning in the log) until the passkey is registered again.
TEST_F(RelayHandlersTest, RecordWithoutAKeyStillUnlocks) {
    ASSERT_TRUE(phone_setup(prf_).success);
    auto cred = webauthn::load_credential(KeySlot::Relay);
    ASSERT_TRUE(cred.ok());
    // Replaces the stored key with one that signatures cannot be checked against, which makes the
    // record look like an old one.
    cred->public_key = "cHVibGljLWtleQ==";
    ASSERT_TRUE(webauthn::save_credential(KeySlot::Relay, *cred).ok());
    const auto first = run(handlers::handle_unlock_webauthn({}));
    // No assertion is added. With a usable key on record the same payload is refused with "Missing
    // client_data_json"; here the PRF output has to unwrap the master key on its own.
    auto v = json::Value::object();
    v.set("type", "auth");
    v.set("prf_output", base64_encode(prf_));
    protocol::UnlockCompleteParams p;
    p.wrapping_key = data_string(first, "wrapping_key");
    p.encrypted_payload = seal_payload(json::to_compact(v), p.wrapping_key);
    auto r = run(handlers::handle_unlock_webauthn_complete(p));
    EXPECT_TRUE(r.success) << r.error;
}

// Walks phase 1 through its loading steps in order: no credential file, one that cannot be read as
// a credential, and a good one with no salt beside it.
TEST_F(RelayHandlersTest, UnlockPhaseOneFailures) {
    protocol::TtlParams tp;
    auto none = run(handlers::handle_unlock_webauthn(tp));
    EXPECT_EQ(none.error, "WebAuthn not configured. Run 'qavix setup' first.");
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"auth_attempt/pending",
                                                         "auth_failure/failure/WebAuthn not configured \u2014 run setup first"}));

    fs::create_directories(data_);
    // Valid JSON without any of the expected fields, so the file is found but rejected as a
    // credential.
    std::ofstream(data_ / "webauthn.json") << "{}";
    auto corrupt = run(handlers::handle_unlock_webauthn(tp));
    EXPECT_EQ(corrupt.error.rfind("Failed to load credential: Invalid WebAuthn credential file: ", 0), 0u)
        << corrupt.error;

    // Overwrites the broken file with a record that loads. The field values do not matter; they
    // just let phase 1 get as far as the missing salt.
    ASSERT_TRUE(webauthn::save_credential(KeySlot::Relay, {"c", "p", "localhost", "a", "n", "1Z"}).ok());
    audit_mark_ = audit_lines().size();
    auto no_salt = run(handlers::handle_unlock_webauthn(tp));
    EXPECT_EQ(no_salt.error.rfind("Failed to load PRF salt: ", 0), 0u) << no_salt.error;
    auto events = event_summary();
    // Guards events[1]: the pending event comes first and the failure second.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].rfind("auth_failure/failure/", 0), 0u);
}

// The failures go ever deeper into the completion: decoding the payload, unwrapping the master
// key, then loading the vault.
TEST_F(RelayHandlersTest, UnlockCompletionFailures) {
    ASSERT_TRUE(phone_setup(prf_).success);
    audit_mark_ = audit_lines().size();

    protocol::UnlockCompleteParams bad;
    // This key was not issued by any phase 1, yet the error is about decoding, because the payload
    // is decoded before the ceremony is looked up.
    bad.wrapping_key = kKey;
    bad.encrypted_payload = "!!";
    auto r = run(handlers::handle_unlock_webauthn_complete(bad));
    EXPECT_EQ(r.error.rfind("WebAuthn auth failed: Failed to decode relay payload: ", 0), 0u) << r.error;

    // The phone signs correctly but supplies a different PRF output, so the passkey checks pass
    // and unwrapping the master key fails.
    auto wrong = phone_unlock(crypto::random_bytes(32));
    EXPECT_EQ(wrong.error.rfind("Failed to decrypt master key: ", 0), 0u) << wrong.error;

    // Readable JSON that is no usable vault. The PRF output is right this time, so the master key
    // unwraps and the error comes from the step after it.
    std::ofstream(data_ / "vault" / "secrets.enc", std::ios::trunc) << R"({"Data":"AAAA"})";
    auto vault = phone_unlock(prf_);
    EXPECT_EQ(vault.error.rfind("Failed to load secrets: ", 0), 0u) << vault.error;

    // Only the pending attempts of phase 1; phase 2 failures write nothing.
    for (const auto& e : event_summary()) EXPECT_EQ(e, "auth_attempt/pending");
    EXPECT_FALSE(sess().is_active());
    EXPECT_FALSE(sess().passkey_verified_at());
}

// Bits of the vault's IV flipped by someone without the key: the unlock is
// refused (not a session of 0 secrets), the session that was open keeps its
// secrets but saves nothing over the file, and the file put back mends both.
TEST_F(RelayHandlersTest, ChangedVaultEndsTheUnlockAndNoChangeFollows) {
    ASSERT_TRUE(phone_setup(prf_).success);
    ASSERT_TRUE(phone_unlock(prf_).success);
    ASSERT_TRUE(run(handlers::handle_add_secrets({{{"API_KEY", "sk-live-1"}, {"OTHER", "2"}}})).success);
    const fs::path vault = keystore::vault_file_path();
    const std::string good = read_file(vault);
    auto env = keystore::parse_encrypted_env(good);
    Bytes data = *base64_decode(env->data);
    // The XOR value is 0x7B ^ 0x5B = 0x20. The IV leads the data and is XORed into the first
    // decrypted block, so this flips the same bit of the plaintext and turns an opening '{' into
    // '['. Decryption itself reports nothing, which is why a separate integrity check has to catch
    // it.
    data[0] ^= '{' ^ '[';
    env->data = base64_encode(data);
    const std::string changed = keystore::to_compact_json(*env);
    std::ofstream(vault, std::ios::binary | std::ios::trunc) << changed;

    auto again = phone_unlock(prf_);
    ASSERT_FALSE(again.success);
    EXPECT_EQ(again.error.rfind("Failed to load secrets: The vault file " + vault.string() +
                                    " failed its integrity check",
                                0),
              0u)
        << again.error;
    // The refused unlock leaves the earlier session in place with its two secrets instead of
    // replacing or emptying it.
    EXPECT_EQ(sess().secrets()->size(), 2u);
    // Saving has to check the file on disk first. Otherwise the open session would write its own
    // copy over a vault that was changed behind its back.
    auto add = run(handlers::handle_add_secrets({{{"NEW", "v"}}}));
    ASSERT_FALSE(add.success);
    EXPECT_NE(add.error.find("No change was saved. The vault file"), std::string::npos) << add.error;
    // The refused secret must not stay in memory either, or the session would show an entry that
    // was not saved.
    EXPECT_EQ(sess().secrets()->size(), 2u);
    EXPECT_EQ(read_file(vault), changed);

    std::ofstream(vault, std::ios::binary | std::ios::trunc) << good;
    auto back = phone_unlock(prf_);
    ASSERT_TRUE(back.success) << back.error;
    EXPECT_TRUE(run(handlers::handle_add_secrets({{{"NEW", "v"}}})).success);
    // Reads the vault back from disk, not from the session: the two original secrets plus NEW make
    // three.
    EXPECT_EQ(keystore::load_secrets(*sess().master_key())->size(), 3u);
}

TEST_F(RelayHandlersTest, InitializeKeysIsTheSameMethodAsSetup) {
    // Goes through the dispatcher with raw JSON, so the mapping from method name to handler is
    // covered too. The m parameter reads "register", where an unlock URL has "auth".
    auto viaDispatcher = run(handlers::handle_request(R"({"method":"initialize_keys_webauthn"})"));
    ASSERT_TRUE(viaDispatcher.success) << viaDispatcher.error;
    EXPECT_EQ(value_of(data_string(viaDispatcher, "url"), "m"), "register");
    EXPECT_EQ(data_string(viaDispatcher, "session_id").size(), 40u);
}

// A link put in place of a key, vault, credential or switch file is not
// followed: the read fails naming the file, and a switch reads as on.
TEST_F(RelayHandlersTest, LinkedDataFilesAreNotFollowed) {
    const Bytes prf = crypto::random_bytes(32);
    ASSERT_TRUE(phone_setup(prf).success);
    // Switches the state off before the link is made, so that reading it as on later cannot be
    // mistaken for the stored value.
    ASSERT_TRUE(webauthn::set_wa_state(false).ok());
    ASSERT_FALSE(webauthn::wa_state_enabled());
    for (const char* f : {"master.key", "webauthn.json", "vault/secrets.enc", "wa-2fa.state"}) {
        const fs::path path = data_ / f;
        // Appending to a copy of the path gives "master.key.real" beside the original name. The
        // link then points to the intact file, so following it would succeed and the refusal is
        // due to the link alone.
        fs::rename(path, fs::path(path) += ".real");
        fs::create_symlink(fs::path(path) += ".real", path);
    }
    const std::string refusal = " is a symbolic link; refusing to follow it";
    // The PRF output is the right one, so the key would unwrap if the link were followed.
    auto key = keystore::unwrap_master_key(KeySlot::Relay, prf);
    EXPECT_EQ(key.error(), "Failed to read master key file: " + (data_ / "master.key").string() + refusal +
                               ". Run 'qavix setup' first.");
    auto cred = webauthn::load_credential(KeySlot::Relay);
    EXPECT_NE(cred.error().find((data_ / "webauthn.json").string() + refusal), std::string::npos) << cred.error();
    // The key is a dummy: the read is refused before anything could be decrypted with it.
    auto vault = keystore::load_secrets(std::string(44, 'A'));
    EXPECT_EQ(vault.error(), "Failed to read secrets file: " + (data_ / "vault/secrets.enc").string() + refusal);
    // The file behind the link still says off. A switch that cannot be read counts as on, so
    // planting a link does not turn it off.
    EXPECT_TRUE(webauthn::wa_state_enabled());
}

}  // namespace
}  // namespace qavix::testing
