// The 2FA switch methods.
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/webauthn_fixture.hpp"
#include "webauthn/credential.hpp"

namespace qavix::testing {
namespace {

using namespace handlers;

// Runs the handlers to completion and compares three things: the response, the switch files in
// data_, and the audit records written meanwhile.
class WaSettingsTest : public WebauthnTest {
protected:
    void register_relay_passkey() {
        // Stores a record directly, without a ceremony. It goes into the relay slot, the one the
        // switches look at.
        ASSERT_TRUE(webauthn::save_credential(keystore::KeySlot::Relay, {"c", "p", "localhost", "a", "n", "1Z"}).ok());
    }
    // The response must carry data, since it is dereferenced. Comparing the whole text also fixes
    // the order of the members.
    static std::string state() { return json::to_compact(*run(handle_check_wa_state()).data); }
};

TEST_F(WaSettingsTest, CheckReportsTheFilesAsTheyStand) {
    EXPECT_EQ(state(), R"({"configured":false,"enabled":false,"unlock_enabled":false})");
    ASSERT_TRUE(run(handle_enable_wa()).success);
    // The switch file now says "enabled", yet all three stay false, because a switch has no effect
    // without a registered passkey.
    EXPECT_EQ(state(), R"({"configured":false,"enabled":false,"unlock_enabled":false})");
    register_relay_passkey();
    // No unlock switch file has been written so far: with a passkey present, a missing file counts
    // as enabled.
    EXPECT_EQ(state(), R"({"configured":true,"enabled":true,"unlock_enabled":true})");
    fs::create_directories(data_);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next check. The newline must not keep the word from being recognised.
    std::ofstream(data_ / "wa-2fa-unlock.state") << "disabled\n";
    EXPECT_EQ(state(), R"({"configured":true,"enabled":true,"unlock_enabled":false})");
    EXPECT_TRUE(new_events().size() == 1u);  // only enable_wa's own event
}

TEST_F(WaSettingsTest, EnablingNeedsNothingAndIsAudited) {
    auto a = run(handle_enable_wa());
    auto b = run(handle_enable_wa_unlock());
    ASSERT_TRUE(a.success && b.success);
    EXPECT_FALSE(a.data);
    // An exact comparison: the word is stored without a newline.
    EXPECT_EQ(*read_text_file(data_ / "wa-2fa.state"), "enabled");
    EXPECT_EQ(*read_text_file(data_ / "wa-2fa-unlock.state"), "enabled");
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"wa_enabled/success", "wa_unlock_enabled/success"}));
}

TEST_F(WaSettingsTest, DisablingNeedsASessionAndAFreshStepUp) {
    // No session: refused before the approval is looked at.
    const Secret token = approval("disable_wa");
    EXPECT_EQ(run(handle_disable_wa(no_emit(), token)).error, "Active session required to change WebAuthn settings");
    EXPECT_EQ(run(handle_disable_wa_unlock()).error, "Active session required to change WebAuthn settings");
    // A refusal for lack of a session leaves no audit record, whereas the missing verification
    // further down does.
    EXPECT_TRUE(new_events().empty());

    // Each switch takes its own approval, used up by it.
    start_session({{"A", "1"}});
    // The approval was made out for "disable_wa", so the unlock switch refuses it. That refusal
    // does not use it up: the next call succeeds with the same token.
    EXPECT_EQ(run(handle_disable_wa_unlock(no_emit(), token)).error,
              "WebAuthn verification required to disable WebAuthn unlock");
    auto first = run(handle_disable_wa(no_emit(), token));
    ASSERT_TRUE(first.success) << first.error;
    EXPECT_EQ(*read_text_file(data_ / "wa-2fa.state"), "disabled");
    // Disabling one switch does not create or change the file of the other.
    EXPECT_FALSE(fs::exists(data_ / "wa-2fa-unlock.state"));
    EXPECT_EQ(run(handle_disable_wa(no_emit(), token)).error, "WebAuthn verification required to disable WebAuthn 2FA");
    EXPECT_EQ(event_summary(),
              (std::vector<std::string>{"wa_unlock_disabled/failure/WebAuthn verification required",
                                        "wa_disabled/success",
                                        "wa_disabled/failure/WebAuthn verification required"}));

    // The reveal step-up does not care about the switch.
    protocol::RevealParams p;
    p.name = "A";
    // The switch file says "disabled" by now, and reveal still asks for verification.
    EXPECT_EQ(run(handle_reveal(p)).error, "WebAuthn verification required for reveal operations");
}

TEST_F(WaSettingsTest, DevelopmentModeDisablesWithoutASession) {
    set_dev_mode(true);
    // There is neither a session nor an approval in this test, so development mode alone must let
    // both calls through.
    ASSERT_TRUE(run(handle_disable_wa()).success);
    ASSERT_TRUE(run(handle_disable_wa_unlock()).success);
    EXPECT_EQ(*read_text_file(data_ / "wa-2fa.state"), "disabled");
    EXPECT_EQ(*read_text_file(data_ / "wa-2fa-unlock.state"), "disabled");
}

TEST_F(WaSettingsTest, SwitchFileFailuresAreReportedAndAudited) {
    set_dev_mode(true);
    // A directory with an entry in it stands where the state file belongs, so a file can be
    // neither opened there for writing nor renamed over it.
    fs::create_directories(data_ / "wa-2fa.state" / "x");
    fs::create_directories(data_ / "wa-2fa-unlock.state" / "x");
    struct Case {
        awaitable<protocol::Response> (*op)();
        const char* prefix;
        const char* event;
    };
    const Case cases[] = {
        {&handle_enable_wa, "Failed to write WA 2FA state: ", "wa_enabled"},
        {&handle_disable_wa, "Failed to write WA 2FA state: ", "wa_disabled"},
        {&handle_enable_wa_unlock, "Failed to write WA 2FA unlock state: ", "wa_unlock_enabled"},
        {&handle_disable_wa_unlock, "Failed to write WA 2FA unlock state: ", "wa_unlock_disabled"},
    };
    for (const auto& c : cases) {
        // Moves the mark forward in each round, so that new_events() below holds the record of
        // this case alone.
        audit_mark_ = audit_lines().size();
        auto r = run(c.op());
        ASSERT_FALSE(r.success) << c.event;
        EXPECT_EQ(r.error.rfind(c.prefix, 0), 0u) << r.error;
        auto events = new_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(field(events[0], "event_type"), c.event);
        EXPECT_EQ(field(events[0], "result"), "failure");
        // The caller and the audit log must be given the same text, system error included.
        EXPECT_EQ(field(events[0], "error"), r.error);
    }
}

}  // namespace
}  // namespace qavix::testing
