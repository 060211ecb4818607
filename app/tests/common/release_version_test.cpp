/*
 * Checks release version parsing and ordering through two tables: pairs with the expected sign of
 * their comparison, and texts the parser must refuse.
 */
#include "common/release_version.hpp"

#include <gtest/gtest.h>

namespace corv {
namespace {

TEST(ReleaseVersion, PrecedenceIgnoresBuildAndRanksPreReleasesBelow) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of a <=> b
    };
    // Numeric pre-release parts compare as numbers, so beta.2 ranks below beta.11, where comparing
    // text would reverse them.
    const Case cases[] = {
        {"1.0.18", "1.0.17", 1},           {"1.0.17", "1.0.17", 0},         {"1.0.16", "1.0.17", -1},
        {"1.0.17+build.5", "1.0.17", 0},   {"1.0.18-beta.1", "1.0.17", 1},  {"1.0.17-rc.1", "1.0.17", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0-beta.11", 1}, {"2.0.0", "1.99.99", 1},
        {"1.10.0", "1.9.0", 1},
    };
    for (const Case& c : cases) {
        const auto a = parse_release_version(c.a);
        const auto b = parse_release_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        const auto order = compare_release_precedence(*a, *b);
        // Reduces the ordering to -1, 0 or 1 to match the table's column.
        EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
    }
    // Each text breaks one rule, such as a leading zero, an empty part or surrounding space; the
    // last number exceeds 64 bits.
    for (const char* bad : {"v1.0.18", "1.0", "1.0.18 ", " 1.0.18", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+",
                            "1.0.0-a..b", "1.0.0.0", "1.0.x", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(parse_release_version(bad)) << bad;
    }
}

}  // namespace
}  // namespace corv
