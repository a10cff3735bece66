// The reveal exchange and the step-up it needs: an approval of that reveal.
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

// Shared by the single and the bulk reveal. The backup key has a refusal text of its own, so it is
// spelled out where it is checked.
constexpr const char* kStepUp = "WebAuthn verification required for reveal operations";

// Each helper fills the parameters, runs one handler to its end and returns the response. The
// usual path is a token from an approval, then reveal, which opens a challenge and returns its
// code, then confirm, which trades both for the value.
class RevealTest : public WebauthnTest {
protected:
    // The token is taken by value and moved on, so a test that passes a named token keeps its own
    // copy. That lets the tests offer the same token again and see it refused.
    static protocol::Response reveal(const std::string& name, std::optional<Secret> token = std::nullopt) {
        protocol::RevealParams p;
        p.name = name;
        return run(handle_reveal(p, no_emit(), std::move(token)));
    }
    static protocol::Response reveal_all(std::optional<Secret> token = std::nullopt) {
        return run(handle_reveal_all(no_emit(), std::move(token)));
    }
    // The challenge comes from the opening response, but the code is passed separately so that a
    // test can answer with a wrong one.
    static protocol::Response confirm(const protocol::Response& opened, const std::string& code) {
        protocol::ConfirmParams p;
        p.challenge = data_string(opened, "challenge");
        p.code = code;
        return run(handle_reveal_confirm(p));
    }
    // Takes the challenge as a string, unlike confirm, so that a test can send one that was never
    // issued.
    static protocol::Response confirm_all(const std::string& challenge, const std::string& code) {
        protocol::ConfirmParams p;
        p.challenge = challenge;
        p.code = code;
        return run(handle_reveal_all_confirm(p));
    }
    // Gives a six-digit code that is sure to differ from the real one: "000000" becomes "000001",
    // and any other code becomes "000000".
    static std::string other_code(const std::string& code) { return code == "000000" ? "000001" : "000000"; }
};

// A process of the user, right after the user's unlock, gets no reveal:
// the unlock approves nothing. The phone's approval of one reveal serves
// that reveal of that name, once, and nothing else.
TEST_F(RevealTest, AnUnlockApprovesNothingAndAnApprovalServesOnlyItsReveal) {
    const Bytes prf = crypto::random_bytes(32);
    ASSERT_TRUE(phone_setup(prf).success);
    ASSERT_TRUE(phone_unlock(prf).success);
    ASSERT_TRUE(sess().add_secrets({{"API_KEY", "s3cret"}, {"OTHER", "x"}}).ok());
    // No token is given here, and the unlock just above must not stand in for one. The same holds
    // for the next two calls.
    EXPECT_EQ(reveal("API_KEY").error, kStepUp);
    EXPECT_EQ(reveal_all().error, kStepUp);
    EXPECT_EQ(run(handlers::handle_backup_key()).error, "WebAuthn verification required for backup key access");

    const auto approved = phone_approve("reveal", "API_KEY");
    ASSERT_TRUE(approved.success) << approved.error;
    const Secret token = *token_of(approved);
    EXPECT_EQ(token.size(), 64u);
    // Moves the mark past everything logged so far, so that the event list further down starts
    // with the refusals that follow.
    audit_mark_ = audit_lines().size();
    // Another name, another operation, or no token: refused, and the
    // approval stays for its own reveal.
    EXPECT_EQ(reveal("OTHER", token).error, kStepUp);
    EXPECT_EQ(reveal_all(token).error, kStepUp);
    EXPECT_EQ(run(handlers::handle_backup_key(no_emit(), token)).error,
              "WebAuthn verification required for backup key access");
    // As long as a real token, so the refusal cannot come from its length. It was just never
    // issued.
    EXPECT_EQ(reveal("API_KEY", Secret(std::string(64, 'a'))).error, kStepUp);

    // The four refusals above must not have used up the token, or this call would fail.
    auto opened = reveal("API_KEY", token);
    ASSERT_TRUE(opened.success) << opened.error;
    EXPECT_EQ(data_string(opened, "prompt"), "Reveal secret: API_KEY");
    EXPECT_EQ(data_string(opened, "challenge").size(), 64u);
    EXPECT_EQ(data_string(opened, "code").size(), 6u);
    EXPECT_EQ(reveal("API_KEY", token).error, kStepUp) << "used once";

    auto value = confirm(opened, data_string(opened, "code"));
    ASSERT_TRUE(value.success) << value.error;
    EXPECT_EQ(json::to_compact(*value.data), R"({"value":"s3cret"})");

    // One event for each call since the mark, in call order: four refusals, the opened challenge,
    // the refused second use and the confirmation. A call added in between shifts this list and
    // the index used below.
    EXPECT_EQ(event_summary(), (std::vector<std::string>{
                                   "reveal_challenge_issued/failure/WebAuthn verification required",
                                   "bulk_reveal_challenge_issued/failure/WebAuthn verification required",
                                   "backup_key_requested/failure/WebAuthn verification required",
                                   "reveal_challenge_issued/failure/WebAuthn verification required",
                                   "reveal_challenge_issued/pending",
                                   "reveal_challenge_issued/failure/WebAuthn verification required",
                                   "reveal_challenge_completed/success"}));
    // Index 4 is the pending event, the only challenge that was opened.
    EXPECT_EQ(field(new_events()[4], "secret_name"), "API_KEY");
    // Goes through the whole log, not only the part after the mark, so setup, unlock and approval
    // are covered too. Neither the secret's value nor the token may appear.
    for (const auto& line : audit_lines()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        EXPECT_EQ(line.find(token.view()), std::string::npos) << line;
    }
}

// An approval's ceremony is checked like an unlock's: a passkey that is not
// the registered one, or an answer to another challenge, approves nothing.
TEST_F(RevealTest, OnlyTheRegisteredPasskeyApproves) {
    ASSERT_TRUE(phone_setup(crypto::random_bytes(32)).success);
    // An authenticator with a key of its own that was never registered. phone_approve answers with
    // it in place of the registered phone.
    const TestAuthenticator intruder;
    const auto forged = phone_approve("reveal", "API_KEY", &intruder);
    EXPECT_EQ(forged.error, "WebAuthn approval failed: Assertion signature does not verify with the registered key");
    EXPECT_EQ(event_summary().back(), "approval_granted/failure/" + forged.error);

    // The key of an unlock ceremony completes no approval, and the other way round.
    auto unlock = run(handlers::handle_unlock_webauthn({}));
    protocol::ApproveCompleteParams p;
    p.wrapping_key = data_string(unlock, "wrapping_key");
    auto result = json::Value::object();
    result.set("prf_output", base64_encode(crypto::random_bytes(32)));
    // The registered phone answers the unlock's own challenge, so the payload is a complete answer
    // to that ceremony. Only the kind of ceremony is wrong when it is sent in as an approval.
    phone().assert_into(result, value_of(data_string(unlock, "url"), "c"), relay_origin(), "localhost");
    p.encrypted_payload = seal_payload(json::to_compact(result), p.wrapping_key.view());
    EXPECT_EQ(run(handlers::handle_approve_complete(p)).error, webauthn::kUnknownCeremony);

    // Only operations that ask for one can be approved, with their parameter.
    const std::pair<protocol::ApproveParams, std::string> refused[] = {
        {{"list", std::nullopt}, "Nothing to approve: 'list' needs no approval"},
        {{"bogus", std::nullopt}, "Nothing to approve: 'bogus' needs no approval"},
        {{"reveal", std::nullopt}, "An approval of reveal names the secret"},
        {{"backup_key", "A"}, "An approval of backup_key names no secret"},
    };
    // Two kinds of refusal are covered: operations that need no approval, known or not, and a
    // secret name that is absent for `reveal` or present for `backup_key`.
    for (const auto& [scope, error] : refused) EXPECT_EQ(run(handlers::handle_approve(scope)).error, error);
}

// A value typed where the approval's secret name goes is written to the
// approval's record as its marker, granted or refused.
TEST_F(RevealTest, TheApprovalsRecordMasksAValueTypedAsTheName) {
    const std::string value = "s3cr3t-value";
    ASSERT_TRUE(phone_setup(crypto::random_bytes(32)).success);
    // The value must be held by the session, because the marker expected below carries the name it
    // is stored under.
    start_session({{"API_KEY", value}});
    const TestAuthenticator intruder;
    // A null authenticator means the registered phone, whose approval is granted. The intruder's
    // is refused, and both outcomes must leave the same marker in the record.
    const std::pair<const TestAuthenticator*, const char*> approvers[] = {{nullptr, "success"}, {&intruder, "failure"}};
    for (const auto& [who, result] : approvers) {
        // Marked again in each round, so that exactly one event is expected per approval.
        audit_mark_ = audit_lines().size();
        const auto approved = phone_approve("reveal", value, who);
        EXPECT_EQ(approved.success, who == nullptr) << approved.error;
        const auto events = new_events();
        ASSERT_EQ(events.size(), 1u) << result;
        EXPECT_EQ(field(events[0], "event_type"), "approval_granted");
        EXPECT_EQ(field(events[0], "result"), result);
        EXPECT_EQ(field(events[0], "secret_name"), "[REDACTED:API_KEY]");
    }
    for (const auto& line : audit_lines()) EXPECT_EQ(line.find(value), std::string::npos) << line;
}

// Both coroutines are queued before the context runs, each with the same token. Checking the token
// and spending it must not be split by a suspension point, or both could pass the check.
TEST_F(RevealTest, ConcurrentRevealsWithOneApprovalGetOneChallenge) {
    start_session({{"A", "1"}});
    const Secret token = approval("reveal", "A");
    boost::asio::io_context ctx;
    protocol::RevealParams p;
    p.name = "A";
    auto f1 = boost::asio::co_spawn(ctx, handle_reveal(p, no_emit(), token), boost::asio::use_future);
    auto f2 = boost::asio::co_spawn(ctx, handle_reveal(p, no_emit(), token), boost::asio::use_future);
    ctx.run();
    auto r1 = f1.get();
    auto r2 = f2.get();
    // Exactly one of the two succeeds, and which one is left open. The next line picks the loser
    // and checks that it failed for want of an approval.
    EXPECT_NE(r1.success, r2.success);
    EXPECT_EQ((r1.success ? r2 : r1).error, kStepUp);
}

TEST_F(RevealTest, AnApprovalLastsUnderTwoMinutes) {
    start_session({{"A", "1"}});
    const Secret stale = approval("reveal", "A");
    // The limit itself is already too late: at 120 seconds the token is refused, while 119.5
    // seconds still passes below.
    advance(std::chrono::seconds(120));
    EXPECT_EQ(reveal("A", stale).error, kStepUp);

    const Secret fresh = approval("reveal", "A");
    advance(std::chrono::milliseconds(119'500));
    EXPECT_TRUE(reveal("A", fresh).success);
}

TEST_F(RevealTest, DevelopmentModeSkipsTheStepUp) {
    set_dev_mode(true);
    start_session({{"A", "1"}, {"B", "2"}});
    // No token is given and no approval exists, yet repeated reveals succeed.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(reveal("A").success) << i;
    auto all = reveal_all();
    EXPECT_TRUE(all.success) << all.error;
    // An approval is left alone in development mode.
    const Secret token = approval("reveal", "B");
    // The token is offered but must not be spent here. After development mode is switched off, the
    // same token has to open a reveal.
    EXPECT_TRUE(reveal("B", token).success);
    set_dev_mode(false);
    EXPECT_TRUE(reveal("B", token).success);
}

// The approval is spent before the challenge is opened, so a failure to open does not give it
// back. Each case therefore ends with the same token refused.
TEST_F(RevealTest, ApprovalIsSpentEvenWhenTheChallengeCannotBeOpened) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table can capture nothing and work on
        // the shared session only.
        void (*prepare)();
        std::string name;
        std::string error;
    };
    const Case cases[] = {
        {"no session", [] {}, "A", "No active session"},
        {"unknown secret", [] { start_session({{"A", "1"}}); }, "Z", "Secret 'Z' not found"},
        {"too many pending",
         [] {
             start_session({{"A", "1"}});
             // Ten open challenges reach the limit, so the reveal under test would be the
             // eleventh.
             for (int i = 0; i < 10; ++i) ASSERT_TRUE(sess().create_challenge("A").ok());
         },
         "A", "Too many pending challenges; try again later"},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left behind. The first case prepares nothing and depends
        // on this to have no session.
        sess().clear_session();
        c.prepare();
        const Secret token = approval("reveal", c.name);
        audit_mark_ = audit_lines().size();
        auto r = reveal(c.name, token);
        EXPECT_EQ(r.error, c.error) << c.what;
        auto events = new_events();
        // Read before the second reveal below, whose own refusal would add another event.
        ASSERT_EQ(events.size(), 1u) << c.what;
        EXPECT_EQ(field(events[0], "event_type"), "reveal_challenge_failed");
        EXPECT_EQ(field(events[0], "result"), "failure");
        EXPECT_EQ(field(events[0], "error"), c.error);
        EXPECT_EQ(field(events[0], "secret_name"), c.name);
        // The first error came from opening the challenge. The second comes from the step-up,
        // which shows that the token is gone.
        EXPECT_EQ(reveal(c.name, token).error, kStepUp) << c.what;
    }
}

TEST_F(RevealTest, ConfirmationRefusals) {
    // Development mode opens challenges without an approval, which leaves only the confirmation
    // under test.
    set_dev_mode(true);
    start_session({{"A", "1"}});
    auto opened = reveal("A");
    const std::string code = data_string(opened, "code");
    audit_mark_ = audit_lines().size();

    // One wrong code ends the challenge. The right code on the next line comes too late and finds
    // nothing, so the code cannot be tried repeatedly.
    EXPECT_EQ(confirm(opened, other_code(code)).error, "Invalid confirmation code");
    EXPECT_EQ(confirm(opened, code).error, "Challenge not found or expired");
    EXPECT_EQ(event_summary(),
              (std::vector<std::string>{"reveal_challenge_failed/failure/Invalid confirmation code",
                                        "reveal_challenge_failed/failure/Challenge not found or expired"}));

    auto late = reveal("A");
    advance(std::chrono::seconds(61));
    // The code is right, but 61 seconds have passed. An expired challenge gives the same message
    // as one that is gone.
    EXPECT_EQ(confirm(late, data_string(late, "code")).error, "Challenge not found or expired");
}

TEST_F(RevealTest, RevealAllHandsOutTheWholeMap) {
    const SecretMap five = {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}};
    start_session(five);
    audit_mark_ = audit_lines().size();
    auto opened = reveal_all(approval("reveal_all"));
    ASSERT_TRUE(opened.success) << opened.error;
    EXPECT_EQ(data_string(opened, "prompt"), "Reveal all secrets");
    auto all = confirm_all(data_string(opened, "challenge"), data_string(opened, "code"));
    ASSERT_TRUE(all.success) << all.error;
    EXPECT_EQ(json::to_compact(*all.data), R"({"secrets":{"A":"1","B":"2","C":"3","D":"4","E":"5"}})");
    auto events = new_events();
    // The mark was set before approval() ran, and still only the reveal's two events are expected.
    // Unlike phone_approve, that helper must add no event of its own.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(field(events[0], "event_type"), "bulk_reveal_challenge_issued");
    EXPECT_EQ(field(events[0], "result"), "pending");
    EXPECT_EQ(field(events[1], "event_type"), "bulk_reveal_challenge_completed");
    EXPECT_EQ(field(events[1], "secret_count"), "5");
}

TEST_F(RevealTest, RevealAllRefusals) {
    start_session({{"A", "1"}});
    audit_mark_ = audit_lines().size();
    EXPECT_EQ(reveal_all().error, kStepUp);
    // A refusal at the step-up is logged under the bulk event's name. Later failures, checked
    // below, use the event name shared with the single reveal.
    EXPECT_EQ(event_summary(),
              (std::vector<std::string>{"bulk_reveal_challenge_issued/failure/WebAuthn verification required"}));

    sess().clear_session();
    audit_mark_ = audit_lines().size();
    // The approval is accepted, so the error comes from the step after it, which finds no session.
    EXPECT_EQ(reveal_all(approval("reveal_all")).error, "No active session");
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"reveal_challenge_failed/failure/No active session"}));

    start_session({{"A", "1"}});
    auto opened = reveal_all(approval("reveal_all"));
    audit_mark_ = audit_lines().size();
    // The code is right but the nonce was never issued. The attempt still uses up the pending bulk
    // challenge, so the correct pair on the next line finds none.
    EXPECT_EQ(confirm_all(std::string(64, 'f'), data_string(opened, "code")).error, "Invalid challenge nonce");
    EXPECT_EQ(confirm_all(data_string(opened, "challenge"), data_string(opened, "code")).error,
              "No pending bulk challenge");
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"reveal_challenge_failed/failure/Invalid challenge nonce",
                                                         "reveal_challenge_failed/failure/No pending bulk challenge"}));
}

}  // namespace
}  // namespace qavix::testing
