// Allow-lists: what one allows, and what two allow together (a caller held
// to one list that sends a request with another gets only what both allow).
#include <gtest/gtest.h>

#include "protocol/allow_list.hpp"

namespace qavix::protocol {
namespace {

TEST(AllowList, TheIntersectionAllowsExactlyWhatBothAllow) {
    struct Case {
        AllowList a;
        AllowList b;
    };
    // Each list is {exact names, prefixes}. For example, prefix DEV_ with the names DEV_X and
    // PROD_X allows DEV_X alone, and prefix DEV_ with prefix DEV_A leaves the narrower DEV_A.
    const std::vector<Case> cases = {
        {{{"A", "B"}, {}}, {{"B", "C"}, {}}},
        {{{}, {"DEV_"}}, {{"DEV_X", "PROD_X"}, {}}},
        {{{}, {"DEV_"}}, {{}, {"DEV_A"}}},
        {{{}, {"DEV_A"}}, {{}, {"DEV_"}}},
        {{{}, {"DEV_"}}, {{}, {"PROD_"}}},
        {{{}, {""}}, {{"X"}, {"Y"}}},       // an empty prefix allows everything
        {{{}, {}}, {{"A"}, {"A"}}},         // an empty list allows nothing
        {{{"DEV_A"}, {"P"}}, {{"PQ"}, {"DEV_"}}},
    };
    const std::vector<std::string> names = {"", "A", "B", "C", "X", "Y", "DEV_", "DEV_A", "DEV_AB", "DEV_X",
                                            "PROD_X", "P", "PQ", "PQR"};
    for (const auto& c : cases) {
        const AllowList both = c.a.intersect(c.b);
        const AllowList other_way = c.b.intersect(c.a);
        for (const auto& n : names) {
            // The expected answer comes from asking the two lists separately, so the names only
            // need to probe edges, such as DEV_AB, which goes beyond the exact name DEV_A but
            // matches the prefix DEV_.
            const bool expected = c.a.allows(n) && c.b.allows(n);
            EXPECT_EQ(both.allows(n), expected) << c.a.describe() << " & " << c.b.describe() << ": " << n;
            EXPECT_EQ(other_way.allows(n), expected) << c.b.describe() << " & " << c.a.describe() << ": " << n;
        }
    }
}

TEST(AllowList, OfARequestAndOfACallerTogether) {
    // Without any list the result is nullopt, meaning no restriction; a list that is present but
    // empty refuses every name. The two must not be confused.
    EXPECT_FALSE(allow_list_of(std::nullopt, std::nullopt));
    const auto empty = allow_list_of(std::vector<std::string>{}, std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->allows("A"));
    const auto dev = allow_list_of(std::nullopt, std::vector<std::string>{"DEV_"});
    EXPECT_EQ(intersect(std::nullopt, dev)->describe(), "DEV_*");
    EXPECT_EQ(intersect(dev, std::nullopt)->describe(), "DEV_*");
    EXPECT_FALSE(intersect(std::nullopt, std::nullopt));
}

TEST(AllowList, PlaceholderNamesAreTheRunnersPlaceholders) {
    EXPECT_EQ(placeholder_names("echo $env[A] $env[B] $env[A]"), (std::vector<std::string>{"A", "B"}));
    // A name runs to the first closing bracket, so "A B" counts and the second bracket is left
    // over. Empty brackets, upper-case ENV and an unclosed bracket give nothing.
    EXPECT_EQ(placeholder_names("$env[] $env[A B]] $ENV[C] $env[D"), (std::vector<std::string>{"A B"}));
    EXPECT_EQ(placeholder_names("$env[$env[X]]"), (std::vector<std::string>{"$env[X"}));
    const AllowList dev{{}, {"DEV_"}};
    // Both PROD and X are refused; the earlier one is returned.
    EXPECT_EQ(first_refused(dev, {"DEV_A", "PROD", "X"}), "PROD");
    EXPECT_FALSE(first_refused(dev, {"DEV_A"}));
}

}  // namespace
}  // namespace qavix::protocol
