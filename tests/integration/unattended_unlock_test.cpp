// qavix-daemon --unlock-key-file: a server or CI job opens the vault at start
// with an exported master key, and nothing more than that.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "keystore/records.hpp"
#include "support/daemon_fixture.hpp"
#include "util/codec.hpp"

namespace qavix::testing {
namespace {

constexpr const char* kKey = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
constexpr const char* kOtherKey = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";

// A vault holding two secrets under kKey, made by a development daemon in
// the same data folder, which a normal daemon then starts on.
void make_vault(TestDaemon& d) {
    d.set_env("QAVIX_DEV_MODE", "1");
    d.set_env("QAVIX_DEV_MASTER_KEY", kKey);
    ASSERT_TRUE(d.start());
    ASSERT_EQ(d.cli({"add", "API_KEY=k-123456", "DB_PASS=p-654321"}).exit_code, 0);
    ASSERT_EQ(d.stop(), 0);
    d.set_env("QAVIX_DEV_MODE", std::nullopt);
    d.set_env("QAVIX_DEV_MASTER_KEY", std::nullopt);
}

fs::path key_file(const TestDaemon& d, const std::string& key, fs::perms mode) {
    const fs::path file = d.root() / "unlock.key";
    write_file(file, key + "\n");
    fs::permissions(file, mode);
    return file;
}

TEST(UnattendedUnlock, OpensTheVaultButGivesNoStepUp) {
    DaemonOptions o;
    o.dev_mode = false;
    TestDaemon d(o);
    make_vault(d);
    d.set_env("QAVIX_UNLOCK_KEY_FILE", key_file(d, kKey, fs::perms::owner_read | fs::perms::owner_write).string());
    ASSERT_TRUE(d.start()) << d.error_text();

    EXPECT_EQ(d.cli({"status"}).out, "Session active (no expiry)\n");
    EXPECT_EQ(d.cli({"list"}).out, "2 secret(s):\n  API_KEY\n  DB_PASS\n");
    EXPECT_EQ(d.cli({"run", "echo $env[API_KEY]"}).out, "[REDACTED:API_KEY]\n");
    // No passkey came with the key: the protected methods stay refused.
    EXPECT_EQ(d.request(R"({"method":"reveal","params":{"name":"API_KEY"}})"),
              R"({"success":false,"error":"WebAuthn verification required for reveal operations"})");
    EXPECT_EQ(d.request(R"({"method":"backup_key"})"),
              R"({"success":false,"error":"WebAuthn verification required for backup key access"})");
    bool audited = false;
    for (const auto& line : d.audit_lines())
        audited |= contains(line, "\"auth_success\"") && contains(line, "unlock-key-file");
    EXPECT_TRUE(audited);
}

TEST(UnattendedUnlock, RefusalsEndTheStartWithTheReason) {
    DaemonOptions o;
    o.dev_mode = false;
    TestDaemon d(o);
    make_vault(d);
    struct Case {
        std::string name;
        std::string key;
        fs::perms mode;
        std::string err_part;
    };
    const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
    const std::vector<Case> cases = {
        {"readable by others", kKey, owner | fs::perms::group_read | fs::perms::others_read,
         "can be read by other users"},
        {"writable by the group", kKey, owner | fs::perms::group_write, "(mode 0620)"},
        {"not a key", "hello", owner, "does not hold a master key"},
        {"another key (a rotated vault)", kOtherKey, owner, "does not open the vault"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = d.run(QAVIX_DAEMON_BIN, {"--unlock-key-file", key_file(d, c.key, c.mode).string()}, 20s);
        EXPECT_EQ(p.exit_code, 1);
        EXPECT_TRUE(contains(p.err, c.err_part)) << p.err;
        EXPECT_FALSE(contains(p.err + p.out, c.key)) << "the key text must not be shown";
    }

    // What is at the path is checked as it was opened: a pipe (which must not
    // hold the start up), a link, nothing. Each refusal names the path.
    const fs::path good_file = key_file(d, kKey, owner);
    const fs::path fifo = d.root() / "fifo.key";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path link = d.root() / "link.key";
    fs::create_symlink(good_file, link);
    const fs::path absent = d.root() / "absent.key";
    for (const auto& [path, why] : std::vector<std::pair<fs::path, std::string>>{
             {fifo, "is not a regular file"}, {link, "symbolic link"}, {absent, "No such file or directory"}}) {
        SCOPED_TRACE(path.string());
        auto p = d.run(QAVIX_DAEMON_BIN, {"--unlock-key-file", path.string()}, 20s);
        EXPECT_EQ(p.exit_code, 1);
        EXPECT_TRUE(contains(p.err, "unlock key file " + path.string() + ": ")) << p.err;
        EXPECT_TRUE(contains(p.err, why)) << p.err;
    }

    // A data folder without the vault the key belongs to says so, and where.
    fs::rename(d.vault_path(), d.root() / "vault.away");
    auto no_vault = d.run(QAVIX_DAEMON_BIN, {"--unlock-key-file", good_file.string()}, 20s);
    EXPECT_EQ(no_vault.exit_code, 1);
    EXPECT_TRUE(contains(no_vault.err, "there is no vault at " + d.vault_path().string())) << no_vault.err;
    fs::rename(d.root() / "vault.away", d.vault_path());

    // The right key on a vault whose IV was changed: refused as a changed
    // vault (not as a wrong key), with the file left as it was.
    const fs::path vault = d.data_dir() / "vault" / "secrets.enc";
    const std::string good_vault = read_file(vault);
    auto env = keystore::parse_encrypted_env(good_vault);
    ASSERT_TRUE(env.ok()) << env.error();
    Bytes data = *base64_decode(env->data);
    data[0] ^= 0x01;
    env->data = base64_encode(data);
    write_file(vault, keystore::to_compact_json(*env));
    auto changed = d.run(QAVIX_DAEMON_BIN, {"--unlock-key-file", key_file(d, kKey, owner).string()}, 20s);
    EXPECT_EQ(changed.exit_code, 1);
    EXPECT_TRUE(contains(changed.err, "failed its integrity check")) << changed.err;
    EXPECT_FALSE(contains(changed.err, "qavix rotate")) << changed.err;
    EXPECT_EQ(read_file(vault), keystore::to_compact_json(*env));
    write_file(vault, good_vault);
    fs::permissions(vault, owner);

    // A user who said every unlock needs the passkey is not overruled by a file.
    write_file(d.data_dir() / "webauthn.json", "{}");
    fs::permissions(d.data_dir() / "webauthn.json", owner);
    const fs::path good = key_file(d, kKey, owner);
    auto refused = d.run(QAVIX_DAEMON_BIN, {"--unlock-key-file", good.string()}, 20s);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(contains(refused.err, "qavix 2fa disable --unlock")) << refused.err;
    write_file(d.data_dir() / "wa-2fa-unlock.state", "disabled");
    fs::permissions(d.data_dir() / "wa-2fa-unlock.state", owner);
    d.set_env("QAVIX_UNLOCK_KEY_FILE", good.string());
    ASSERT_TRUE(d.start()) << d.error_text();
    EXPECT_EQ(d.cli({"list"}).out, "2 secret(s):\n  API_KEY\n  DB_PASS\n");
}

}  // namespace
}  // namespace qavix::testing
