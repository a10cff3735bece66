// Master key backup and vault rotation.
#include <gtest/gtest.h>

#include "keystore/vault.hpp"
#include "session/expiry.hpp"
#include "support/webauthn_fixture.hpp"

namespace qavix::testing {
namespace {

using namespace handlers;

class MaintenanceTest : public WebauthnTest {};

bool expire_now(session::SessionStore& store) {
    boost::asio::io_context ctx;
    auto fut = boost::asio::co_spawn(ctx, session::expire_if_due(store), boost::asio::use_future);
    ctx.run();
    return fut.get();
}

TEST_F(MaintenanceTest, BackupKeyOncePerUnlock) {
    const Bytes prf = crypto::random_bytes(32);
    ASSERT_TRUE(phone_setup(prf).success);
    ASSERT_TRUE(phone_unlock(prf).success);
    const Secret key = *sess().master_key();
    audit_mark_ = audit_lines().size();

    // The unlock itself approves no export.
    EXPECT_EQ(run(handle_backup_key()).error, "WebAuthn verification required for backup key access");
    const auto approved = phone_approve("backup_key");
    ASSERT_TRUE(approved.success) << approved.error;
    const Secret token = *token_of(approved);
    auto first = run(handle_backup_key(no_emit(), token));
    ASSERT_TRUE(first.success) << first.error;
    EXPECT_EQ(data_string(first, "key"), key);
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(run(handle_backup_key(no_emit(), token)).error, "WebAuthn verification required for backup key access");
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"backup_key_requested/failure/WebAuthn verification required",
                                                         "approval_granted/success", "backup_key_requested/success",
                                                         "backup_key_requested/failure/WebAuthn verification required"}));
    for (const auto& line : audit_lines()) EXPECT_EQ(line.find(key), std::string::npos);
}

TEST_F(MaintenanceTest, BackupKeyWithoutMasterKey) {
    EXPECT_EQ(run(handle_backup_key(no_emit(), approval("backup_key"))).error,
              "No active session. Run 'qavix unlock' first to access the master key.");
    EXPECT_EQ(event_summary(),
              (std::vector<std::string>{"backup_key_requested/failure/No active session or master key not available"}));
    // A session past its time-to-live has no key to hand out.
    start_session({{"A", "1"}}, "KEY");
    set_dev_mode(true);
    EXPECT_EQ(data_string(run(handle_backup_key()), "key"), "KEY");
    advance(std::chrono::hours(2));
    EXPECT_EQ(run(handle_backup_key()).error, "No active session. Run 'qavix unlock' first to access the master key.");
}

// The moment a session's time is up, its secrets and master key are wiped,
// as by `clear`.
TEST_F(MaintenanceTest, ExpiredSessionIsWipedAtOnce) {
    start_session({{"A", "1"}}, "KEY");  // one hour
    auto& store = session::session_store();
    advance(std::chrono::hours(1) - std::chrono::seconds(1));
    EXPECT_FALSE(expire_now(store));
    EXPECT_EQ(sess().master_key(), std::optional<std::string>("KEY"));
    audit_mark_ = audit_lines().size();

    advance(std::chrono::seconds(2));
    EXPECT_TRUE(expire_now(store));
    EXPECT_FALSE(sess().master_key());
    EXPECT_FALSE(sess().secrets());
    EXPECT_FALSE(sess().has_token());
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"session_timeout/success"}));
    EXPECT_FALSE(expire_now(store)) << "an empty store has nothing to expire";

    // A session that never expires is left alone.
    start_session({{"A", "1"}}, "KEY");
    ASSERT_TRUE(sess().extend_session(0).ok());
    advance(std::chrono::hours(48));
    EXPECT_FALSE(expire_now(store));
    EXPECT_TRUE(sess().master_key());
}

TEST_F(MaintenanceTest, RotationReencryptsUnderANewKey) {
    const Bytes prf = crypto::random_bytes(32);
    ASSERT_TRUE(phone_setup(prf).success);
    ASSERT_TRUE(phone_unlock(prf).success);
    const SecretMap three = {{"A", "1"}, {"B", "2"}, {"C", "3"}};
    ASSERT_TRUE(sess().add_secrets(three).ok());
    const Secret old_key = *sess().master_key();
    const Secret token = approval("rotate_vault");
    audit_mark_ = audit_lines().size();

    auto r = run(handle_rotate_vault(no_emit(), token));
    ASSERT_TRUE(r.success) << r.error;
    const std::string new_key = data_string(r, "new_master_key_b64");
    EXPECT_EQ(new_key.size(), 44u);
    EXPECT_NE(new_key, old_key);
    EXPECT_EQ(field(*r.data, "secret_count"), "3");
    EXPECT_EQ(field(*r.data, "wrapper_stale"), "true");
    EXPECT_EQ(*sess().master_key(), new_key);
    auto reread = keystore::load_secrets(new_key);
    ASSERT_TRUE(reread.ok()) << reread.error();
    EXPECT_EQ(*reread, three);
    EXPECT_EQ(event_summary(),
              (std::vector<std::string>{"secrets_added/success/VaultRotated secret_count=3 wrapper_stale=true"}));

    // The passkey still wraps the old key, which no longer opens the vault:
    // the vault's MAC is under the new one, and a vault under another key is
    // not taken for a changed one, so the session goes on saving.
    auto unlock = phone_unlock(prf);
    EXPECT_EQ(unlock.error, "Failed to load secrets: Decryption failed: the vault was written under another master key");
    EXPECT_TRUE(run(handle_add_secrets({{{"D", "4"}}})).success);
    EXPECT_EQ(keystore::load_secrets(new_key)->size(), 4u);
}

TEST_F(MaintenanceTest, RotationRefusals) {
    // Expired session: refused without spending the approval.
    ASSERT_TRUE(sess().store_session(crypto::random_bytes(32), {{"A", "1"}}, 60).ok());
    const Secret token = approval("rotate_vault");
    advance(std::chrono::seconds(61));
    EXPECT_EQ(run(handle_rotate_vault(no_emit(), token)).error, "No active session");

    start_session({{"A", "1"}});
    EXPECT_EQ(run(handle_rotate_vault()).error,
              "WebAuthn step-up required before vault rotation \u2014 unlock again first");

    // The vault cannot be written: the session keeps its key. (The approval
    // the expired session did not use serves here.)
    start_session({{"A", "1"}}, "OLD");
    fs::create_directories(keystore::vault_file_path() / "x");
    auto r = run(handle_rotate_vault(no_emit(), token));
    EXPECT_EQ(r.error.rfind("Failed to write rotated vault: ", 0), 0u) << r.error;
    EXPECT_EQ(*sess().master_key(), "OLD");
    EXPECT_TRUE(new_events().empty());
}

TEST_F(MaintenanceTest, DevelopmentModeRotatesWithoutCeremony) {
    set_dev_mode(true);
    start_session({{"A", "1"}});
    auto r = run(handle_rotate_vault());
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(field(*r.data, "wrapper_stale"), "false");
    EXPECT_EQ(field(*r.data, "secret_count"), "1");
}

}  // namespace
}  // namespace qavix::testing
