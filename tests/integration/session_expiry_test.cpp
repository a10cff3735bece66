// A session's end by expiry, seen from outside the daemon.
#include <thread>

#include <gtest/gtest.h>

#include "support/daemon_fixture.hpp"

namespace qavix::testing {
namespace {

// Without any request to notice it, the expired session is wiped at once;
// then the master key is no longer handed out.
TEST(SessionExpiry, ExpiredSessionIsWipedWithoutWaitingForARequest) {
    TestDaemon d;  // development mode: an unlocked session, no step-up needed
    ASSERT_TRUE(d.start());
    EXPECT_TRUE(contains(d.request(R"({"method":"backup_key"})"), R"("success":true)"));
    ASSERT_EQ(d.cli({"extend", "--ttl", "1"}).exit_code, 0);

    bool wiped = false;
    for (int i = 0; i < 50 && !wiped; ++i) {
        std::this_thread::sleep_for(100ms);
        wiped = contains(d.log(), "Session expired; its secrets and master key are wiped");
    }
    EXPECT_TRUE(wiped) << d.log();
    bool audited = false;
    for (const auto& line : d.audit_lines()) audited = audited || contains(line, R"("event_type":"session_timeout")");
    EXPECT_TRUE(audited);

    EXPECT_EQ(d.request(R"({"method":"backup_key"})"),
              R"({"success":false,"error":"No active session. Run 'qavix unlock' first to access the master key."})");
    EXPECT_EQ(d.cli({"status"}).out, "No active session\n");
}

}  // namespace
}  // namespace qavix::testing
