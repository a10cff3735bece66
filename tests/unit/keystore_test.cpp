#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "keystore/master_key.hpp"
#include "keystore/paths.hpp"
#include "keystore/records.hpp"
#include "keystore/set_aside.hpp"
#include "keystore/vault.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "util/codec.hpp"

namespace fs = std::filesystem;
using namespace qavix;
using namespace qavix::keystore;

namespace {

void set_env(const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

class KeystoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qavix-keystore-" + crypto::random_hex(6));
        fs::create_directories(root_ / "home");
        set_env("HOME", (root_ / "home").c_str());
        set_env("QAVIX_CONFIG_DIR", (root_ / "data").c_str());
        set_env("QAVIX_DEV_MODE", nullptr);
    }
    void TearDown() override {
        set_env("QAVIX_CONFIG_DIR", nullptr);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // A vault file holding exactly `plaintext`, encrypted under `key`.
    static void write_vault_plaintext(const std::string& key_b64, const std::string& plaintext) {
        Bytes key = *base64_decode(key_b64);
        Bytes iv = crypto::random_bytes(16);
        auto ct = crypto::aes256_cbc_encrypt(key, iv, Bytes(plaintext.begin(), plaintext.end()));
        Bytes blob = iv;
        blob.insert(blob.end(), ct->begin(), ct->end());
        write(vault_file_path(), "{\"Data\":\"" + base64_encode(blob) + "\"}");
    }
    static std::string master_file(const std::string& members) { return "{\"version\":2," + members + "}"; }
    // The base64 text of a vault file's Data member.
    static std::string data_of(const std::string& file) {
        const auto start = file.find("\"Data\":\"") + 8;
        return file.substr(start, file.find('"', start) - start);
    }

    fs::path root_;
    const Bytes prf_ = Bytes(32, 0x42);
    const Bytes salt_ = Bytes(32, 0x17);
};

}  // namespace

TEST_F(KeystoreTest, DataDirectoryRules) {
    const fs::path home = root_ / "home";
    struct Case {
        const char* config_dir;
        const char* dev_mode;
        fs::path data;
        fs::path state;
    };
    const Case cases[] = {
        {nullptr, nullptr, home / ".qavix", home / ".qavix"},
        {"", nullptr, home / ".qavix", home / ".qavix"},
        {"/srv/q", "1", "/srv/q", home / ".qavix-dev"},
        {nullptr, "1", home / ".qavix-dev", home / ".qavix-dev"},
        {nullptr, "true", home / ".qavix-dev", home / ".qavix-dev"},
        {nullptr, "tRuE", home / ".qavix-dev", home / ".qavix-dev"},
        {nullptr, "TRUE", home / ".qavix-dev", home / ".qavix-dev"},
        {nullptr, "2", home / ".qavix", home / ".qavix"},
        {nullptr, "on", home / ".qavix", home / ".qavix"},
        {nullptr, "yes", home / ".qavix", home / ".qavix"},
        {nullptr, " 1", home / ".qavix", home / ".qavix"},
        {nullptr, "1 ", home / ".qavix", home / ".qavix"},
        {nullptr, "truee", home / ".qavix", home / ".qavix"},
        {nullptr, "", home / ".qavix", home / ".qavix"},
        {"\xff", nullptr, home / ".qavix", home / ".qavix"},  // not UTF-8: ignored
    };
    for (const auto& c : cases) {
        set_env("QAVIX_CONFIG_DIR", c.config_dir);
        set_env("QAVIX_DEV_MODE", c.dev_mode);
        std::string label = std::string(c.config_dir ? c.config_dir : "-") + " / " + (c.dev_mode ? c.dev_mode : "-");
        EXPECT_EQ(data_dir(), c.data) << label;
        EXPECT_EQ(home_state_dir(), c.state) << label;
    }
    set_env("QAVIX_CONFIG_DIR", nullptr);
    set_env("QAVIX_DEV_MODE", nullptr);
    EXPECT_EQ(vault_file_path(), home / ".qavix" / "vault" / "secrets.enc");
    EXPECT_EQ(master_key_path(KeySlot::Relay), home / ".qavix" / "master.key");
    EXPECT_EQ(master_key_path(KeySlot::Local), home / ".qavix" / "master-local.key");
    EXPECT_EQ(credential_path(KeySlot::Local), home / ".qavix" / "webauthn-local.json");
    EXPECT_EQ(wa_unlock_state_path(), home / ".qavix" / "wa-2fa-unlock.state");
}

TEST_F(KeystoreTest, MasterKeyWrapAndUnwrap) {
    const Secret key = generate_master_key();
    ASSERT_EQ(key.size(), 44u);
    ASSERT_EQ(base64_decode(key)->size(), 32u);

    ASSERT_TRUE(save_master_key(KeySlot::Relay, key, prf_, salt_, std::nullopt).ok());
    const fs::path path = root_ / "data" / "master.key";
    const std::string text = read(path);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::mask, fs::perms::owner_all);
    EXPECT_EQ(text.rfind("{\n  \"version\": 2,\n  \"salt\": \"" + base64_encode(salt_) + "\",\n  \"nonce\": \"", 0), 0u)
        << text;
    EXPECT_NE(text.find(",\n  \"auth_method\": \"WebAuthnPrf\"\n}"), std::string::npos) << text;
    EXPECT_EQ(text.find("webauthn_credential_id"), std::string::npos);
    EXPECT_EQ(text.find(key), std::string::npos);

    auto unwrapped = unwrap_master_key(KeySlot::Relay, prf_);
    ASSERT_TRUE(unwrapped.ok()) << unwrapped.error();
    EXPECT_EQ(*unwrapped, key);
    auto salt = load_prf_salt(KeySlot::Relay);
    ASSERT_TRUE(salt.ok());
    EXPECT_EQ(*salt, salt_);

    Bytes wrong = prf_;
    wrong[5] ^= 0x04;
    auto refused = unwrap_master_key(KeySlot::Relay, wrong);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "WebAuthn authentication failed (wrong PRF output)");
    EXPECT_EQ(read(path), text);

    // The other slot has its own file; the credential identifier comes last.
    EXPECT_FALSE(unwrap_master_key(KeySlot::Local, prf_).ok());
    ASSERT_TRUE(save_master_key(KeySlot::Local, key, wrong, salt_, std::string("Y3JlZA")).ok());
    const std::string local = read(root_ / "data" / "master-local.key");
    EXPECT_NE(local.find("\"auth_method\": \"WebAuthnPrf\",\n  \"webauthn_credential_id\": \"Y3JlZA\"\n}"),
              std::string::npos)
        << local;
    EXPECT_EQ(*unwrap_master_key(KeySlot::Local, wrong), key);
}

TEST_F(KeystoreTest, MasterKeyFileErrors) {
    auto missing = unwrap_master_key(KeySlot::Relay, prf_);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "Failed to read master key file: No such file or directory (os error 2). Run 'qavix setup' first.");
    EXPECT_EQ(load_prf_salt(KeySlot::Relay).error(), "Failed to read master key file: No such file or directory (os error 2)");

    const std::string salt = "\"salt\":\"" + base64_encode(salt_) + "\"";
    const std::string nonce12 = "\"nonce\":\"" + base64_encode(Bytes(12, 1)) + "\"";
    Bytes bad_utf8_ct = *crypto::aes256_gcm_encrypt(prf_, Bytes(12, 1), Bytes{0xff, 0x41});

    struct Case {
        std::string file;
        std::string unwrap_error;
        std::string salt_error;  // empty: load_prf_salt succeeds
    };
    const Case cases[] = {
        {R"({"salt":"c2FsdA==","nonce":"bm9uY2U=","ciphertext":"Y3Q=","auth_method":"WebAuthnPrf"})",
         "Invalid master key file: missing field `version` at line 1 column 86",
         "Invalid master key file: missing field `version` at line 1 column 86"},
        {master_file(salt + "," + nonce12 + R"(,"ciphertext":"Y3Q=","auth_method":"Argon2id")"),
         "Master key file uses a different auth method (expected WebAuthnPrf)", ""},
        {master_file(R"("salt":"c2FsdA==",)" + nonce12 + R"(,"ciphertext":"Y3Q=","auth_method":"WebAuthnPrf")"),
         "WebAuthn authentication failed (wrong PRF output)", "PRF salt must be 32 bytes, got 4"},
        {master_file(R"("salt":"AAAAAAAAAAAAAAAAAAAAAA==",)" + nonce12 + R"(,"ciphertext":"Y3Q=","auth_method":"WebAuthnPrf")"),
         "WebAuthn authentication failed (wrong PRF output)", "PRF salt must be 32 bytes, got 16"},
        {master_file(R"("salt":"c2FsdA",)" + nonce12 + R"(,"ciphertext":"Y3Q=","auth_method":"WebAuthnPrf")"),
         "WebAuthn authentication failed (wrong PRF output)", "Invalid salt: Invalid padding"},
        {master_file(salt + R"(,"nonce":"bm9uY2U","ciphertext":"Y3Q=","auth_method":"WebAuthnPrf")"),
         "Invalid nonce: Invalid padding", ""},
        {master_file(salt + "," + nonce12 + R"(,"ciphertext":"Y3Q!","auth_method":"WebAuthnPrf")"),
         "Invalid ciphertext: Invalid symbol 33, offset 3.", ""},
        {master_file(salt + R"(,"nonce":"bm9uY2U=","ciphertext":"Y3Q=","auth_method":"WebAuthnPrf")"),
         "Invalid nonce length: expected 12 bytes, got 5", ""},
        {master_file(salt + "," + nonce12 + R"(,"ciphertext":"","auth_method":"WebAuthnPrf")"),
         "WebAuthn authentication failed (wrong PRF output)", ""},
        {master_file(salt + "," + nonce12 + ",\"ciphertext\":\"" + base64_encode(bad_utf8_ct) +
                     R"(","auth_method":"WebAuthnPrf")"),
         "Decrypted master key is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0", ""},
    };
    for (const auto& c : cases) {
        write(root_ / "data" / "master.key", c.file);
        auto u = unwrap_master_key(KeySlot::Relay, prf_);
        ASSERT_FALSE(u.ok()) << c.file;
        EXPECT_EQ(u.error(), c.unwrap_error) << c.file;
        auto s = load_prf_salt(KeySlot::Relay);
        if (c.salt_error.empty()) {
            EXPECT_TRUE(s.ok()) << c.file << ": " << s.error();
        } else {
            ASSERT_FALSE(s.ok()) << c.file;
            EXPECT_EQ(s.error(), c.salt_error) << c.file;
        }
    }
}

TEST_F(KeystoreTest, VaultRoundTripAndFileShape) {
    const Secret key = generate_master_key();
    ASSERT_TRUE(save_secrets({}, key).ok());
    const fs::path path = root_ / "data" / "vault" / "secrets.enc";
    std::string text = read(path);
    // {"Data":"<44>","mac":"<44>","key_id":"<32>"}: Data first and as before,
    // so that it still opens by hand with the backup key.
    ASSERT_EQ(text.size(), 9u + 44u + 9u + 44u + 12u + 32u + 2u) << text;
    EXPECT_EQ(text.substr(0, 9), "{\"Data\":\"");
    EXPECT_EQ(base64_decode(data_of(text))->size(), 32u);  // IV + one block for "{}"
    EXPECT_EQ(text.substr(53, 9), "\",\"mac\":\"");
    EXPECT_EQ(base64_decode(text.substr(62, 44))->size(), 32u);
    EXPECT_EQ(text.substr(106, 12), "\",\"key_id\":\"");
    EXPECT_EQ(text.substr(118, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(load_secrets(key)->empty());

    // A 16-byte plaintext takes two blocks.
    ASSERT_TRUE(save_secrets({{"a", "12345678"}}, key).ok());
    EXPECT_EQ(base64_decode(data_of(read(path)))->size(), 48u);

    const SecretMap secrets = {{"API_KEY", "s3cr\"et\n\\"}, {"UNICODE", "caf\xc3\xa9 \xf0\x9f\x94\x91"}, {"EMPTY", ""}};
    ASSERT_TRUE(save_secrets(secrets, key).ok());
    const std::string first = read(path);
    ASSERT_TRUE(save_secrets(secrets, key).ok());
    EXPECT_NE(read(path), first);  // fresh IV every time
    EXPECT_EQ(first.find("s3cr"), std::string::npos);
    auto loaded = load_secrets(key);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, secrets);

    // Loose formatting and members in another order are accepted on reading.
    const std::string now = read(path);
    const std::string mac = now.substr(now.find("\"mac\":\"") + 7, 44);
    const std::string id = now.substr(now.find("\"key_id\":\"") + 10, 32);
    write(path, "\n\n  { \"key_id\": \"" + id + "\", \"Data\" : \"" + data_of(now) + "\" , \"n\" : 1,\n \"mac\":\"" +
                    mac + "\" }  \n\n");
    EXPECT_EQ(*load_secrets(key), secrets);

    // Reset replaces the vault with an empty one.
    ASSERT_TRUE(reset_vault(key).ok());
    EXPECT_TRUE(load_secrets(key)->empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(KeystoreTest, ResetWithoutVaultAndWithBadKey) {
    const Secret key = generate_master_key();
    ASSERT_TRUE(reset_vault(key).ok());
    EXPECT_TRUE(load_secrets(key)->empty());

    // A refused reset leaves the old vault in place.
    ASSERT_TRUE(save_secrets({{"KEEP", "me"}}, key).ok());
    auto bad = reset_vault("short");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Invalid master key base64: Invalid input length: 5");
    EXPECT_EQ(load_secrets(key)->at("KEEP"), "me");
}

TEST_F(KeystoreTest, VaultLoadErrors) {
    const std::string key = generate_master_key().str();
    EXPECT_EQ(load_secrets(key).error(), "Failed to read secrets file: No such file or directory (os error 2)");

    auto with_data = [](const std::string& d) { return "{\"Data\":\"" + d + "\"}"; };
    struct Case {
        std::string file;
        std::string key;
        std::string error;
    };
    const Case cases[] = {
        {"", key, "Invalid env JSON: EOF while parsing a value at line 1 column 0"},
        {"{\"data\":\"AAAA\"}", key, "Invalid env JSON: missing field `Data` at line 1 column 15"},
        {with_data("AAAA"), "AAAA", "Master key must be 32 bytes, got 3"},
        {with_data("AAAA"), "not base64!", "Invalid master key base64: Invalid symbol 32, offset 3."},
        {with_data("AA=A"), key, "Invalid encrypted data base64: Invalid symbol 61, offset 2."},
        {with_data(base64_encode(Bytes(16, 0))), key, "Encrypted data too short (need at least IV + 1 block)"},
        {with_data(base64_encode(Bytes(40, 0))), key, "Decryption failed: UnpadError"},
    };
    for (const auto& c : cases) {
        write(vault_file_path(), c.file);
        auto r = load_secrets(c.key);
        ASSERT_FALSE(r.ok()) << c.file;
        EXPECT_EQ(r.error(), c.error) << c.file;
    }

    write_vault_plaintext(key, "{\"A\":\"\xc3\x28\"}");
    EXPECT_EQ(load_secrets(key).error(), "Decrypted data is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 6");
}

// The writer refuses to pass its bound, with nothing changed; the reader
// opens vaults above it (an earlier version wrote them), and names the file
// and the way out for one above its own bound.
TEST_F(KeystoreTest, VaultSizeBounds) {
    const Secret key = generate_master_key();
    ASSERT_TRUE(save_secrets({{"KEEP", "kept"}}, key).ok());
    const std::string before = read(vault_file_path());
    auto refused = save_secrets({{"KEEP", "kept"}, {"HUGE", std::string(kMaxVaultWriteBytes, 'x')}}, key);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("The vault would grow to ")) << refused.error();
    EXPECT_TRUE(refused.error().find("more than the 16777216 it may hold; nothing was changed") != std::string::npos);
    EXPECT_EQ(read(vault_file_path()), before);

    // (Under a key of its own: this key wrote its vault with a MAC, and the
    // file here is written without one.)
    const std::string large(20 * 1024 * 1024, 'L');
    const Secret earlier = generate_master_key();
    write_vault_plaintext(earlier.str(), "{\"LARGE\":\"" + large + "\"}");
    ASSERT_GT(fs::file_size(vault_file_path()), kMaxVaultWriteBytes);
    auto loaded = load_secrets(earlier);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->at("LARGE").size(), large.size());

    fs::resize_file(vault_file_path(), kMaxVaultReadBytes + 1);  // sparse: no disk used
    auto too_large = load_secrets(earlier);
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error(), "Failed to read secrets file: " + vault_file_path().string() + " is " +
                                     std::to_string(kMaxVaultReadBytes + 1) + " bytes, more than the " +
                                     std::to_string(kMaxVaultReadBytes) +
                                     " this version reads. Move it aside to start with an empty vault (its "
                                     "secrets stay in it, for a version that reads it)");
}

TEST_F(KeystoreTest, VaultPlaintextFallsBackToLines) {
    const std::string key = generate_master_key().str();
    write_vault_plaintext(key, "# comment\nA = v\nBAD-NAME=1\nB=x=y\n\n");
    auto loaded = load_secrets(key);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, (SecretMap{{"A", " v"}, {"B", "x=y"}}));

    struct Case {
        std::string text;
        SecretMap expected;
    };
    const Case cases[] = {
        {"{\"a\":1}", {}},                                      // not a string map, and no valid line
        {" {\"a\":\"1\"} \n", {{"a", "1"}}},                    // JSON with surrounding whitespace
        {"{\"a\":\"1\"} x", {}},                                // trailing text: lines, none valid
        {"X=1\r\nY=\"q\"\r\n", {{"X", "1"}, {"Y", "\"q\""}}},  // CR removed, quotes kept
        {"  K =  v  \nK=second", {{"K", "second"}}},            // later line wins; value keeps inner spaces
        {"=v\nnoequals\n_ok=1", {{"_ok", "1"}}},
        {"\xc3\x84" "BC=1\n\xe5\x90\x8d\xe5\x89\x8d=2\nA.B=3", {{"\xc3\x84" "BC", "1"}, {"\xe5\x90\x8d\xe5\x89\x8d", "2"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_vault_plaintext(c.text), c.expected) << c.text;
}

// The vault file's members, for changing them the way someone who can write
// the file (and holds no key) can.
struct VaultFile {
    Bytes data;
    std::optional<std::string> mac;
    std::optional<std::string> key_id;
    static VaultFile read() {
        std::ifstream in(vault_file_path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        auto env = parse_encrypted_env(ss.str());
        return VaultFile{*base64_decode(env->data), env->mac, env->key_id};
    }
    void write() const {
        EncryptedEnv env{base64_encode(data), mac, key_id};
        std::ofstream(vault_file_path(), std::ios::binary | std::ios::trunc) << to_compact_json(env);
    }
};

const std::string kRefusedChange = "No change was saved. ";

// Every change to a vault written with a MAC is refused before anything is
// decrypted: bits of the IV (which, without a MAC, rename a secret or turn the
// JSON into something the line reader takes for an empty vault), of the
// ciphertext and of the MAC, and the MAC taken off (with or without flipped
// bits: vaults under this key carry one). The file stays as it is, changes are
// refused until a load succeeds, and putting the file back mends both.
TEST_F(KeystoreTest, ChangedVaultIsRefusedAndNotWrittenOver) {
    const Secret key = generate_master_key();
    ASSERT_TRUE(save_secrets({{"API_KEY", "sk-live-0123456789"}, {"OTHER", "kept"}}, key).ok());
    const std::string good = read(vault_file_path());
    const std::string failed = " failed its integrity check: it was changed or damaged since it was written.";
    const std::string lost = " has lost its integrity check, which vaults under this master key carry";
    struct Case {
        const char* what;
        std::function<void(VaultFile&)> change;
        const std::string& error;
    };
    const auto flip_mac = [](VaultFile& v, std::size_t at) {
        Bytes mac = *base64_decode(*v.mac);
        mac[at] ^= 0x01;
        v.mac = base64_encode(mac);
    };
    const Case cases[] = {
        {"IV bit", [](VaultFile& v) { v.data[2] ^= 0x01; }, failed},
        {"IV turns { into [", [](VaultFile& v) { v.data[0] ^= '{' ^ '['; }, failed},
        {"last ciphertext bit", [](VaultFile& v) { v.data.back() ^= 0x80; }, failed},
        {"first MAC bit", [&](VaultFile& v) { flip_mac(v, 0); }, failed},
        {"last MAC bit", [&](VaultFile& v) { flip_mac(v, 31); }, failed},
        {"MAC cut short", [](VaultFile& v) { v.mac = base64_encode(base64_decode(*v.mac)->data(), 31); }, failed},
        {"MAC not base64", [](VaultFile& v) { v.mac = "not base64"; }, failed},
        {"last block dropped", [](VaultFile& v) { v.data.resize(v.data.size() - 16); }, failed},
        {"MAC removed", [](VaultFile& v) { v.mac.reset(); }, lost},
        {"MAC and key id removed, IV flipped",
         [](VaultFile& v) {
             v.mac.reset();
             v.key_id.reset();
             v.data[0] ^= '{' ^ '[';
         },
         lost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(vault_file_path(), good);
        ASSERT_TRUE(load_secrets(key).ok());
        VaultFile v = VaultFile::read();
        c.change(v);
        v.write();
        const std::string changed = read(vault_file_path());

        auto loaded = load_secrets(key);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().rfind("The vault file " + vault_file_path().string() + c.error, 0), 0u)
            << loaded.error();
        EXPECT_NE(loaded.error().find("put back a copy of it you kept and unlock again, or read what it holds with "
                                      "the backup key"),
                  std::string::npos);
        ASSERT_TRUE(write_refusal());
        auto saved = save_secrets({{"NEW", "value"}}, key);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), kRefusedChange + loaded.error());
        EXPECT_FALSE(reset_vault(key).ok()) << "a refused vault is not reset in place";
        EXPECT_EQ(read(vault_file_path()), changed);
        EXPECT_FALSE(fs::exists(vault_file_path().string() + ".replaced")) << "nothing else written";
    }
    // Put back: it opens, and changes are saved again.
    write(vault_file_path(), good);
    auto back = load_secrets(key);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->at("API_KEY"), "sk-live-0123456789");
    EXPECT_FALSE(write_refusal());
    EXPECT_TRUE(save_secrets({{"NEW", "value"}}, key).ok());
}

// A vault from before the MAC is read as it was, and gets one on its next
// write; from then on, one without it under that key is refused. What stops
// that is D/vault-integrity.state: whoever deletes it too reads the old kind
// again (the way to accept a copy from before, put back on purpose).
TEST_F(KeystoreTest, VaultWithoutMacIsReadAndGetsOneOnItsNextWrite) {
    const Secret key = generate_master_key();
    write_vault_plaintext(key.str(), "{\"A\":\"1\"}");
    const std::string before = read(vault_file_path());
    auto old = load_secrets(key);
    ASSERT_TRUE(old.ok()) << old.error();
    EXPECT_EQ(*old, (SecretMap{{"A", "1"}}));
    EXPECT_FALSE(fs::exists(vault_integrity_path())) << "reading writes nothing";

    ASSERT_TRUE(save_secrets(*old, key).ok());
    EXPECT_TRUE(VaultFile::read().mac);
    EXPECT_NE(read(vault_integrity_path()).find(*VaultFile::read().key_id), std::string::npos);
    EXPECT_EQ(fs::status(vault_integrity_path()).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);

    write(vault_file_path(), before);  // the copy from before, under the same key
    auto refused = load_secrets(key);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("has lost its integrity check"), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("delete " + vault_integrity_path().string()), std::string::npos);
    fs::remove(vault_integrity_path());
    EXPECT_TRUE(load_secrets(key).ok());

    // A vault under another key is not a changed one: it says so, and
    // changes are not held back for it.
    ASSERT_TRUE(save_secrets({{"A", "1"}}, key).ok());
    auto other = load_secrets(generate_master_key());
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), "Decryption failed: the vault was written under another master key");
    EXPECT_FALSE(write_refusal());
}

// A plaintext that is not empty and yields no secret (neither JSON nor a
// NAME=VALUE line: what flipped IV bits make of a vault without a MAC) is a
// damaged vault, never an empty one.
TEST_F(KeystoreTest, PlaintextWithNoSecretIsRefused) {
    struct Case {
        std::string plaintext;
        bool refused;
    };
    const Case cases[] = {
        {"[\"API_KEY\":\"sk-live\"}", true},
        {"{\"a\":1}", true},
        {"# only a comment\n", true},
        {"\x01\x02garbage", true},
        {"{}", false},
        {"", false},
        {" \n\t", false},
        {"A=1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plaintext);
        const Secret key = generate_master_key();
        write_vault_plaintext(key.str(), c.plaintext);
        const std::string file = read(vault_file_path());
        auto loaded = load_secrets(key);
        EXPECT_EQ(!loaded.ok(), c.refused) << (loaded.ok() ? "" : loaded.error());
        if (c.refused) {
            EXPECT_EQ(loaded.error(), "The vault file " + vault_file_path().string() +
                                          " decrypted to text that holds no secret: it was changed or damaged since "
                                          "it was written. It was left as it is, and no change is written over it: "
                                          "put back a copy of it you kept and unlock again, or read what it holds "
                                          "with the backup key (README, 'Setting up again') and start a new vault "
                                          "with 'qavix setup'.");
            EXPECT_FALSE(save_secrets({{"NEW", "v"}}, key).ok());
            EXPECT_EQ(read(vault_file_path()), file);
        }
        fs::remove(vault_file_path());
        ASSERT_TRUE(reset_vault(key).ok()) << "a new vault in place of a moved one clears the refusal";
    }
}

namespace {

// A setup stopped between its renames leaves its group incomplete: start-up
// puts the newest whole set back and keeps the new files it finds aside.
// Complete groups, and groups with no set kept, are left alone.
TEST_F(KeystoreTest, InterruptedSetupsArePutBackAtStartUp) {
    const fs::path data = data_dir();
    const auto relay = std::vector<fs::path>{vault_file_path(), master_key_path(KeySlot::Relay),
                                             credential_path(KeySlot::Relay)};
    const auto aside = [](const fs::path& p, std::int64_t stamp) {
        fs::path a = p;
        a += ".replaced-" + std::to_string(stamp);
        return a;
    };
    // Nothing there at all, nothing kept: a first start.
    auto none = restore_interrupted_setups();
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());

    // Two earlier setups kept aside; the newer one was interrupted after
    // writing its new vault only.
    for (const auto& p : relay) {
        write(aside(p, 1000), "old " + p.filename().string());
        write(aside(p, 2000), "newer " + p.filename().string());
    }
    write(vault_file_path(), "partial new vault");
    auto done = restore_interrupted_setups();
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(done->size(), 1u);
    EXPECT_NE((*done)[0].find("2000"), std::string::npos) << (*done)[0];
    for (const auto& p : relay) EXPECT_EQ(read(p), "newer " + p.filename().string()) << p;
    // The partial file was kept aside, and the other set is still there.
    const auto sets = find_aside_sets(relay);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].stamp, 1000);
    EXPECT_GT(sets[1].stamp, 2000);
    ASSERT_EQ(sets[1].files.size(), 1u);
    EXPECT_EQ(read(sets[1].files[0].second), "partial new vault");
    EXPECT_EQ(count_aside_sets(), 2u);

    // Now whole: nothing more to do.
    auto again = restore_interrupted_setups();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());

    // The local pair, stopped with nothing written yet, comes back too.
    write(aside(master_key_path(KeySlot::Local), 3000), "local key");
    write(aside(credential_path(KeySlot::Local), 3000), "local credential");
    auto local = restore_interrupted_setups();
    ASSERT_TRUE(local);
    ASSERT_EQ(local->size(), 1u);
    EXPECT_EQ(read(credential_path(KeySlot::Local)), "local credential");
    EXPECT_EQ(read(master_key_path(KeySlot::Local)), "local key");
    EXPECT_TRUE(fs::exists(data));
}

}  // namespace
