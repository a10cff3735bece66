// The reveal exchange and the step-up it needs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/webauthn_fixture.hpp"

namespace qavix::testing {
namespace {

using handlers::handle_reveal;
using handlers::handle_reveal_all;
using handlers::handle_reveal_all_confirm;
using handlers::handle_reveal_confirm;

constexpr const char* kStepUp = "WebAuthn verification required for reveal operations";

class RevealTest : public WebauthnTest {
protected:
    static protocol::Response reveal(const std::string& name) {
        protocol::RevealParams p;
        p.name = name;
        return run(handle_reveal(p));
    }
    static protocol::Response confirm(const protocol::Response& opened, const std::string& code) {
        protocol::ConfirmParams p;
        p.challenge = data_string(opened, "challenge");
        p.code = code;
        return run(handle_reveal_confirm(p));
    }
    static protocol::Response confirm_all(const std::string& challenge, const std::string& code) {
        protocol::ConfirmParams p;
        p.challenge = challenge;
        p.code = code;
        return run(handle_reveal_all_confirm(p));
    }
    static std::string other_code(const std::string& code) { return code == "000000" ? "000001" : "000000"; }
};

TEST_F(RevealTest, OneRevealPerUnlockThroughTheRealCeremony) {
    const Bytes prf = crypto::random_bytes(32);
    ASSERT_TRUE(phone_setup(prf).success);
    ASSERT_TRUE(phone_unlock(prf).success);
    ASSERT_TRUE(sess().add_secrets({{"API_KEY", "s3cret"}}).ok());
    audit_mark_ = audit_lines().size();

    auto opened = reveal("API_KEY");
    ASSERT_TRUE(opened.success) << opened.error;
    EXPECT_EQ(data_string(opened, "prompt"), "Reveal secret: API_KEY");
    EXPECT_EQ(data_string(opened, "challenge").size(), 64u);
    EXPECT_EQ(data_string(opened, "code").size(), 6u);

    auto again = reveal("API_KEY");
    EXPECT_EQ(again.error, kStepUp);

    auto value = confirm(opened, data_string(opened, "code"));
    ASSERT_TRUE(value.success) << value.error;
    EXPECT_EQ(data_string(value, "value"), "s3cret");

    EXPECT_EQ(event_summary(), (std::vector<std::string>{"reveal_challenge_issued/pending",
                                                         "reveal_challenge_issued/failure/WebAuthn verification required",
                                                         "reveal_challenge_completed/success"}));
    auto events = new_events();
    EXPECT_EQ(field(events[0], "secret_name"), "API_KEY");
    EXPECT_EQ(field(events[1], "secret_name"), "API_KEY");
    EXPECT_EQ(events[2].find("secret_name"), nullptr);
    for (const auto& line : audit_lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(RevealTest, StaleMarkIsUsedUpToo) {
    start_session({{"A", "1"}}, true);
    advance(std::chrono::seconds(120));
    EXPECT_EQ(reveal("A").error, kStepUp);
    EXPECT_FALSE(sess().passkey_verified_at());
    EXPECT_EQ(reveal("A").error, kStepUp);

    start_session({{"A", "1"}}, true);
    advance(std::chrono::milliseconds(119'500));
    EXPECT_TRUE(reveal("A").success);
}

TEST_F(RevealTest, DevelopmentModeSkipsTheStepUp) {
    set_dev_mode(true);
    start_session({{"A", "1"}, {"B", "2"}}, false);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(reveal("A").success) << i;
    auto all = run(handle_reveal_all());
    EXPECT_TRUE(all.success) << all.error;
    // The mark is left alone in development mode.
    sess().mark_passkey_verified(session::now());
    EXPECT_TRUE(reveal("B").success);
    EXPECT_TRUE(sess().passkey_verified_at());
}

TEST_F(RevealTest, MarkIsSpentEvenWhenTheChallengeCannotBeOpened) {
    struct Case {
        const char* what;
        void (*prepare)();
        std::string name;
        std::string error;
    };
    const Case cases[] = {
        {"no session", [] {}, "A", "No active session"},
        {"unknown secret", [] { start_session({{"A", "1"}}, false); }, "Z", "Secret 'Z' not found"},
        {"too many pending",
         [] {
             start_session({{"A", "1"}}, false);
             for (int i = 0; i < 10; ++i) ASSERT_TRUE(sess().create_challenge("A").ok());
         },
         "A", "Too many pending challenges; try again later"},
    };
    for (const auto& c : cases) {
        sess().clear_session();
        c.prepare();
        sess().mark_passkey_verified(session::now());
        audit_mark_ = audit_lines().size();
        auto r = reveal(c.name);
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_FALSE(sess().passkey_verified_at()) << c.what;
        auto events = new_events();
        ASSERT_EQ(events.size(), 1u) << c.what;
        EXPECT_EQ(field(events[0], "event_type"), "reveal_challenge_failed");
        EXPECT_EQ(field(events[0], "result"), "failure");
        EXPECT_EQ(field(events[0], "error"), c.error);
        EXPECT_EQ(field(events[0], "secret_name"), c.name);
    }
}

TEST_F(RevealTest, ConfirmationRefusals) {
    set_dev_mode(true);
    start_session({{"A", "1"}}, false);
    auto opened = reveal("A");
    const std::string code = data_string(opened, "code");
    audit_mark_ = audit_lines().size();

    EXPECT_EQ(confirm(opened, other_code(code)).error, "Invalid confirmation code");
    EXPECT_EQ(confirm(opened, code).error, "Challenge not found or expired");
    EXPECT_EQ(event_summary(),
              (std::vector<std::string>{"reveal_challenge_failed/failure/Invalid confirmation code",
                                        "reveal_challenge_failed/failure/Challenge not found or expired"}));

    auto late = reveal("A");
    advance(std::chrono::seconds(61));
    EXPECT_EQ(confirm(late, data_string(late, "code")).error, "Challenge not found or expired");
}

TEST_F(RevealTest, RevealAllHandsOutTheWholeMap) {
    const SecretMap five = {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}};
    start_session(five, true);
    audit_mark_ = audit_lines().size();
    auto opened = run(handle_reveal_all());
    ASSERT_TRUE(opened.success) << opened.error;
    EXPECT_EQ(data_string(opened, "prompt"), "Reveal all secrets");
    auto all = confirm_all(data_string(opened, "challenge"), data_string(opened, "code"));
    ASSERT_TRUE(all.success) << all.error;
    EXPECT_EQ(json::to_compact(*all.data), R"({"secrets":{"A":"1","B":"2","C":"3","D":"4","E":"5"}})");
    auto events = new_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(field(events[0], "event_type"), "bulk_reveal_challenge_issued");
    EXPECT_EQ(field(events[0], "result"), "pending");
    EXPECT_EQ(field(events[1], "event_type"), "bulk_reveal_challenge_completed");
    EXPECT_EQ(field(events[1], "secret_count"), "5");
}

TEST_F(RevealTest, RevealAllRefusals) {
    start_session({{"A", "1"}}, false);
    audit_mark_ = audit_lines().size();
    EXPECT_EQ(run(handle_reveal_all()).error, kStepUp);
    EXPECT_EQ(event_summary(),
              (std::vector<std::string>{"bulk_reveal_challenge_issued/failure/WebAuthn verification required"}));

    sess().clear_session();
    sess().mark_passkey_verified(session::now());
    audit_mark_ = audit_lines().size();
    EXPECT_EQ(run(handle_reveal_all()).error, "No active session");
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"reveal_challenge_failed/failure/No active session"}));

    start_session({{"A", "1"}}, true);
    auto opened = run(handle_reveal_all());
    audit_mark_ = audit_lines().size();
    EXPECT_EQ(confirm_all(std::string(64, 'f'), data_string(opened, "code")).error, "Invalid challenge nonce");
    EXPECT_EQ(confirm_all(data_string(opened, "challenge"), data_string(opened, "code")).error,
              "No pending bulk challenge");
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"reveal_challenge_failed/failure/Invalid challenge nonce",
                                                         "reveal_challenge_failed/failure/No pending bulk challenge"}));
}

TEST_F(RevealTest, ConcurrentRevealsAfterOneUnlockGetOneChallenge) {
    start_session({{"A", "1"}}, true);
    boost::asio::io_context ctx;
    protocol::RevealParams p;
    p.name = "A";
    auto f1 = boost::asio::co_spawn(ctx, handle_reveal(p), boost::asio::use_future);
    auto f2 = boost::asio::co_spawn(ctx, handle_reveal(p), boost::asio::use_future);
    ctx.run();
    auto r1 = f1.get();
    auto r2 = f2.get();
    EXPECT_NE(r1.success, r2.success);
    EXPECT_EQ((r1.success ? r2 : r1).error, kStepUp);
}

}  // namespace
}  // namespace qavix::testing
