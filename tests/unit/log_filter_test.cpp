// The diagnostic log filter: levels, target directives and prefix rules.
#include <gtest/gtest.h>

#include "util/log.hpp"

namespace qavix {
namespace {

using spdlog::level::level_enum;

// Each case installs a filter that replaces the previous one whole: after "qavix_daemon=debug",
// the "qavix_daemon::sess=debug" case expects info for the session target, so nothing lingers.
TEST(LogFilter, TargetsResolveToTheMostSpecificDirective) {
    struct Case {
        std::string filter;
        std::string target;
        level_enum expected;
    };
    // Numbers count up from 0 for off, so 4 is debug. A target that no directive covers falls to
    // the bare level, or to info when there is none. A target without a level means trace, and a
    // bare level after a target directive does not override it.
    const std::vector<Case> cases = {
        {"info", "qavix_daemon::session", spdlog::level::info},
        {"warn", "qavix_daemon", spdlog::level::warn},
        {"WARN", "qavix_daemon", spdlog::level::warn},
        {"4", "qavix_daemon", spdlog::level::debug},
        {"0", "qavix_daemon", spdlog::level::off},
        {"qavix_daemon=debug", "qavix_daemon::session", spdlog::level::debug},
        {"qavix_daemon=debug", "qavix_daemon", spdlog::level::debug},
        // A prefix covers whole path segments only.
        {"qavix_daemon=debug", "qavix_daemonx", spdlog::level::info},
        {"qavix_daemon::sess=debug", "qavix_daemon::session", spdlog::level::info},
        {"error,qavix_daemon=debug,qavix_daemon::session=warn", "qavix_daemon::session", spdlog::level::warn},
        {"error,qavix_daemon=debug,qavix_daemon::session=warn", "qavix_daemon::ipc", spdlog::level::debug},
        {"error,qavix_daemon=debug,qavix_daemon::session=warn", "other", spdlog::level::err},
        {"qavix_daemon::session=trace, warn", "qavix_daemon::session", spdlog::level::trace},
        {"qavix_daemon::session", "qavix_daemon::session", spdlog::level::trace},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(log::set_filter(c.filter).ok()) << c.filter;
        EXPECT_EQ(log::level_for(c.target), c.expected) << c.filter << " / " << c.target;
    }
}

TEST(LogFilter, UnparsableFilterTurnsLoggingOff) {
    // The four refusals are an unknown level word, an empty target, a space inside a target, and a
    // number out of range.
    for (const std::string bad : {"qavix_daemon=loud", "=info", "a b=info", "qavix_daemon=6"}) {
        auto st = log::set_filter(bad);
        EXPECT_FALSE(st.ok()) << bad;
        EXPECT_FALSE(st.error().empty());
        // A refused filter does not leave the previous one in force; the level drops to off.
        EXPECT_EQ(log::level_for("qavix_daemon"), spdlog::level::off) << bad;
    }
    // Loggers created earlier follow a filter change.
    auto logger = log::get("qavix_daemon::test");
    // The logger was obtained while logging was off, and the same object must show the new level
    // without another get.
    ASSERT_TRUE(log::set_filter("qavix_daemon::test=error").ok());
    EXPECT_EQ(logger->level(), spdlog::level::err);
    ASSERT_TRUE(log::set_filter("info").ok());
    EXPECT_EQ(logger->level(), spdlog::level::info);
}

}  // namespace
}  // namespace qavix
