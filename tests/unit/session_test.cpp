/*
 * Drives a Session through storing, expiry, extension, clearing, snapshots and challenges, and
 * checks the values, error texts and log messages that come back. Time is read from a fake clock
 * that the tests move by hand, so limits are met to the second without waiting. The fixture hooks
 * that clock and a log sink in before a test and takes them out after it, since both are shared
 * beyond one test. The last test works without the fixture, on the process-wide store slot, where
 * misuse must end the process.
 */
#include "session/session.hpp"

#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "util/log.hpp"

using namespace qavix;
using namespace qavix::session;
using namespace std::chrono_literals;

namespace {

// Shared by the tests in this process and never set back: it only moves forward, so a test may
// rely on time differences but not on an absolute value.
Clock::time_point g_now = Clock::time_point{} + 1000h;
Clock::time_point fake_now() { return g_now; }

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_clock_for_testing(&fake_now);
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        sink_->set_pattern("%v");
        log::get("qavix_daemon::session")->sinks().push_back(sink_);
    }
    void TearDown() override {
        auto& sinks = log::get("qavix_daemon::session")->sinks();
        // The logger outlives the fixture, and the sink writes to log_ by reference. Left
        // attached, it would write into a destroyed stream during the next test.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        set_clock_for_testing(nullptr);
    }
    static void advance(Clock::duration d) { g_now += d; }
    // The helper returns void because ASSERT_TRUE needs that. A failed assertion leaves this
    // helper but not the calling test, which runs on with the failure recorded.
    void store(std::uint64_t ttl = 3600, SecretMap secrets = {{"API_KEY", "v1"}, {"DB", "v2"}}) {
        auto s = session_.store_session(Bytes(32, 7), std::move(secrets), ttl);
        ASSERT_TRUE(s.ok()) << s.error();
    }
    // Holds the text since SetUp and is never emptied, so a search for a message that was already
    // logged once proves nothing about a later call.
    std::string logged() const { return log_.str(); }

    Session session_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace

TEST_F(SessionTest, StoreRefusalsLeaveThePreviousSessionActive) {
    store(3600, {{"A", "1"}});
    // One byte below the required 32; the TTL further down is one second above 86400. The name "A"
    // must survive both refusals, so a refused call may not have written its "B" first.
    auto short_token = session_.store_session(Bytes(31, 1), {{"B", "2"}}, 60);
    ASSERT_FALSE(short_token.ok());
    EXPECT_EQ(short_token.error(), "Invalid token size (must be 32 bytes)");
    auto long_ttl = session_.store_session(Bytes(32, 1), {{"B", "2"}}, 86401);
    ASSERT_FALSE(long_ttl.ok());
    EXPECT_EQ(long_ttl.error(), "TTL too large (max 86400)");
    EXPECT_TRUE(session_.is_active());
    EXPECT_EQ(*session_.secret_names(), std::vector<std::string>{"A"});

    EXPECT_TRUE(session_.store_session(Bytes(32, 1), {{"B", "2"}}, 86400).ok());
    EXPECT_NE(logged().find("Session stored with 1 secrets, TTL: 86400s"), std::string::npos) << logged();
}

TEST_F(SessionTest, StoreReplacesEverythingOfThePreviousSession) {
    store();
    session_.set_master_key("key");
    auto c = session_.create_challenge("API_KEY");
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(session_.create_bulk_challenge().ok());

    store(60, {{"OTHER", "x"}});
    EXPECT_FALSE(session_.master_key().has_value());
    EXPECT_FALSE(session_.has_bulk_challenge());
    // The id and code are the real ones, so the refusal can only come from the challenge having
    // gone with the old session.
    auto v = session_.verify_challenge(c->id, c->code);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "Challenge not found or expired");
}

TEST_F(SessionTest, TimeToLiveExpiryAndExtension) {
    store(60);
    advance(1s);
    EXPECT_EQ(session_.remaining_seconds(), 59);
    advance(500ms);
    EXPECT_EQ(session_.remaining_seconds(), 58);  // fractions dropped
    // 1 s + 0.5 s + 58.5 s = 60 s. The session ends only after its TTL has passed, so it can be
    // active with 0 seconds remaining.
    advance(58500ms);                              // exactly 60 s: still active
    EXPECT_TRUE(session_.is_active());
    EXPECT_EQ(session_.remaining_seconds(), 0);

    auto extended = session_.extend_session(std::nullopt);  // restarts the clock, keeps 60 s
    ASSERT_TRUE(extended.ok());
    EXPECT_EQ(*extended, 60);
    EXPECT_NE(logged().find("Session extended, remaining: 60s"), std::string::npos);

    auto too_long = session_.extend_session(86401);
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(), "TTL too large (max 86400)");

    // 61 s is past the 60 s kept by the extension. Had the refused 86401 been taken over, the
    // session would still be active here.
    advance(61s);
    EXPECT_FALSE(session_.is_active());
    EXPECT_EQ(session_.remaining_seconds(), 0);
    EXPECT_EQ(session_.active_secrets(), nullptr);
    EXPECT_FALSE(session_.secret_names().has_value());
    // The calls return results with different value types; turning each into a string lets them
    // share one array. A call that wrongly succeeds yields "<ok>" and fails the comparison.
    auto error_of = [](const auto& r) { return r.ok() ? std::string("<ok>") : r.error(); };
    const std::string refusals[] = {
        error_of(session_.extend_session(std::nullopt)),     error_of(session_.add_secrets({{"X", "y"}})),
        error_of(session_.create_challenge("API_KEY")),      error_of(session_.verify_challenge("id", "000000")),
        error_of(session_.create_bulk_challenge()),          error_of(session_.verify_bulk_challenge("id", "000000")),
    };
    for (const auto& r : refusals) EXPECT_EQ(r, "No active session");
    EXPECT_NE(session_.secrets(), nullptr);  // kept in memory until cleared
    EXPECT_EQ(session_.active_snapshot(), nullptr);
}

TEST_F(SessionTest, ZeroTtlNeverExpires) {
    store(0);
    EXPECT_NE(logged().find("TTL: 0s"), std::string::npos);
    advance(100000h);
    EXPECT_TRUE(session_.is_active());
    // -1 stands for no limit, as 0 already means that the time is used up or that there is no
    // session.
    EXPECT_EQ(session_.remaining_seconds(), -1);
    auto r = session_.extend_session(std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, -1);
    EXPECT_NE(logged().find("Session extended, remaining: -1s"), std::string::npos);
    r = session_.extend_session(30);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 30);
}

TEST_F(SessionTest, ClearWipesTheRecordAndIsLoggedEvenWhenEmpty) {
    session_.clear_session();
    EXPECT_NE(logged().find("Session cleared"), std::string::npos);
    store();
    session_.set_master_key("k");
    session_.clear_session();
    EXPECT_FALSE(session_.has_token() || session_.secrets() || session_.master_key());
    // A TTL of 0 means endless only while a session is active. After clearing, the remaining time
    // is therefore 0 and not -1.
    EXPECT_EQ(session_.ttl(), std::optional<std::chrono::seconds>(0s));
    EXPECT_FALSE(session_.is_active());
    EXPECT_EQ(session_.remaining_seconds(), 0);
}

TEST_F(SessionTest, NamesAreSortedAndAddSecretsOverwrites) {
    store(3600, {{"b", "1"}, {"B", "2"}, {"a", "3"}});
    // Byte order, with case kept apart: 'B' (0x42) comes before 'a' (0x61).
    EXPECT_EQ(*session_.secret_names(), (std::vector<std::string>{"B", "a", "b"}));
    auto n = session_.add_secrets({{"a", "new"}, {"c", "4"}});
    ASSERT_TRUE(n.ok());
    // Counts the entries passed in, not the new names: "a" was overwritten and "c" added, giving
    // 2, while the total is 4 (B, a, b, c).
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(session_.active_secrets()->at("a"), "new");
    EXPECT_NE(logged().find("Added 2 secret(s) to session (total: 4)"), std::string::npos);
}

// A command runs with the map it started with: adding to the session, or
// clearing it, leaves that map as it was.
TEST_F(SessionTest, SnapshotDoesNotChangeUnderARun) {
    store(3600, {{"a", "1"}});
    const auto running = session_.active_snapshot();
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(session_.active_snapshot(), running);  // shared, not copied
    // With a snapshot held outside, the session has to go on with a different map; changing the
    // shared one in place would alter what the run sees.
    ASSERT_TRUE(session_.add_secrets({{"a", "changed"}, {"b", "2"}}).ok());
    EXPECT_EQ(*running, (SecretMap{{"a", "1"}}));
    EXPECT_EQ(*session_.active_snapshot(), (SecretMap{{"a", "changed"}, {"b", "2"}}));
    session_.clear_session();
    // The holder's pointer keeps the map alive, so these values stay in memory after the clear
    // until the snapshot is released.
    EXPECT_EQ(*running, (SecretMap{{"a", "1"}}));
    EXPECT_EQ(session_.active_snapshot(), nullptr);
}

TEST_F(SessionTest, SingleChallengeIsUsedUpByTheFirstAttempt) {
    store();
    auto missing = session_.create_challenge("api_key");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Secret 'api_key' not found");

    auto c = session_.create_challenge("API_KEY");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->id.size(), 64u);
    EXPECT_EQ(c->id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(c->code.size(), 6u);
    EXPECT_NE(logged().find("Challenge created for secret 'API_KEY'"), std::string::npos);

    // A fixed wrong code would be right by chance once in a while, so the other value is taken
    // when the real code is 000000.
    std::string wrong = c->code == "000000" ? "000001" : "000000";
    auto bad = session_.verify_challenge(c->id, wrong);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Invalid confirmation code");
    auto again = session_.verify_challenge(c->id, c->code);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Challenge not found or expired");

    auto c2 = session_.create_challenge("API_KEY");
    ASSERT_TRUE(c2.ok());
    auto ok = session_.verify_challenge(c2->id, c2->code);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, "v1");

    // The secret removed meanwhile.
    auto c3 = session_.create_challenge("DB");
    ASSERT_TRUE(c3.ok());
    {
        // Removes "DB" by editing a copy and putting it back. The challenge stays pending through
        // this, and the value is looked up at verification, hence an error of its own.
        SecretMap kept = *session_.secrets();
        kept.erase("DB");
        session_.replace_secrets(std::move(kept));
    }
    auto gone = session_.verify_challenge(c3->id, c3->code);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "Secret no longer available");
}

TEST_F(SessionTest, ChallengeLimitAndLifetime) {
    store();
    std::vector<Challenge> made;
    for (int i = 0; i < 10; ++i) {
        auto c = session_.create_challenge("DB");
        ASSERT_TRUE(c.ok()) << i;
        made.push_back(*c);
    }
    auto eleventh = session_.create_challenge("DB");
    ASSERT_FALSE(eleventh.ok());
    EXPECT_EQ(eleventh.error(), "Too many pending challenges; try again later");

    advance(60s);  // exactly 60 s old: not yet expired
    // At 60 s none of the ten has lapsed, so the limit still holds. The verification below then
    // uses one up and leaves nine.
    EXPECT_FALSE(session_.create_challenge("DB").ok());
    auto at_limit = session_.verify_challenge(made[0].id, made[0].code);
    EXPECT_TRUE(at_limit.ok());

    advance(1s);
    EXPECT_TRUE(session_.create_challenge("DB").ok());
    // The count is what shows the purge: with nine pending, a new challenge would have been
    // accepted anyway. At 61 s those nine are gone and just the new one is left.
    EXPECT_EQ(session_.pending_challenge_count(), 1u);
    auto purged = session_.verify_challenge(made[1].id, made[1].code);
    ASSERT_FALSE(purged.ok());
    EXPECT_EQ(purged.error(), "Challenge not found or expired");
}

TEST_F(SessionTest, BulkChallenge) {
    store();
    auto none = session_.verify_bulk_challenge("x", "000000");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "No pending bulk challenge");

    auto first = session_.create_bulk_challenge();
    ASSERT_TRUE(first.ok());
    EXPECT_NE(logged().find("Bulk reveal challenge created"), std::string::npos);
    auto second = session_.create_bulk_challenge();  // replaces the first
    ASSERT_TRUE(second.ok());
    // A wrong id uses up the pending challenge too, so the correct id and code of the second are
    // refused right after.
    auto stale = session_.verify_bulk_challenge(first->id, first->code);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error(), "Invalid challenge nonce");
    auto used = session_.verify_bulk_challenge(second->id, second->code);
    ASSERT_FALSE(used.ok());
    EXPECT_EQ(used.error(), "No pending bulk challenge");

    auto c = session_.create_bulk_challenge();
    ASSERT_TRUE(c.ok());
    std::string wrong = c->code == "999999" ? "000000" : "999999";
    EXPECT_EQ(session_.verify_bulk_challenge(c->id, wrong).error(), "Invalid confirmation code");

    c = session_.create_bulk_challenge();
    advance(61s);
    EXPECT_EQ(session_.verify_bulk_challenge(c->id, c->code).error(), "Challenge expired");

    c = session_.create_bulk_challenge();
    auto all = session_.verify_bulk_challenge(c->id, c->code);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 2u);
    EXPECT_EQ(all->at("DB"), "v2");
}

TEST_F(SessionTest, DisplayCodesAreSixDigitsAndSpread) {
    store();
    std::set<char> first_digits;
    // Bulk challenges replace one another, so 300 in a row never meet the limit of ten that single
    // ones have. With evenly spread codes, a given leading digit is missing with chance 0.9^300,
    // about 2 in 10^14, so a chance failure is negligible.
    for (int i = 0; i < 300; ++i) {
        auto c = session_.create_bulk_challenge();
        ASSERT_TRUE(c.ok());
        ASSERT_EQ(c->code.size(), 6u);
        ASSERT_EQ(c->code.find_first_not_of("0123456789"), std::string::npos);
        first_digits.insert(c->code[0]);
    }
    EXPECT_EQ(first_digits.size(), 10u);  // leading zeros are kept, all leading digits occur
}

TEST(SessionSlot, InstallOnceAndReadAfterInstall) {
    reset_session_store_for_testing();
    // EXPECT_DEATH runs the call in a child process and matches its error output, so this process
    // carries on with its slot unchanged.
    EXPECT_DEATH(session_store(), "Session not initialized");
    auto store = std::make_shared<SessionStore>();
    install_session_store(store);
    EXPECT_EQ(&session_store(), store.get());
    EXPECT_DEATH(install_session_store(std::make_shared<SessionStore>()), "Session already initialized");
    // Leaves the slot empty again, as a second install in the same process would end it.
    reset_session_store_for_testing();
}
