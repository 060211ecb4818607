/*
 * Checks which saved documents read_integration_policy accepts and which profile values count as
 * unrounded. Each table row is a whole document with the error it must give, where an empty text
 * means it is accepted. A further test holds an accepted answer against the colour object it was
 * read from, so that reading cannot drop or alter members.
 */
#include "document/integration_policy.hpp"

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/reason.hpp"
#include "document/rounded_profile.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

constexpr const char* kUnsupported = "Unsupported retained whole-design color policy";
constexpr const char* kUnavailable = "Saved Original Image Colors profile is unavailable; layout retained";

TEST(IntegrationPolicy, CapModeAndProfile) {
    struct Case {
        json document;
        const char* error;
    };
    // Builds the nesting integration.color around one colour value; rows about a broken outer
    // shape are written out without it.
    auto with = [](json color) { return json{{"integration", {{"color", std::move(color)}}}}; };
    // A cap must be an integer: legacy takes 8 and 6, while 8.0 and 6.0 are refused although the
    // numbers are equal. An unrounded profile is refused at original with cap 8, yet the same
    // value passes at legacy with cap 8.
    const Case cases[] = {
        {with({{"mode", "legacy"}, {"cap", 8}}), ""},
        {with({{"mode", "legacy"}, {"cap", 6}}), ""},
        {with({{"mode", "original"}, {"cap", 4}}), ""},
        {with({{"mode", "legacy"}, {"cap", 6.0}}), kUnsupported},
        {with({{"mode", "legacy"}, {"cap", 8.0}}), kUnsupported},
        {with({{"mode", "legacy"}, {"cap", 7}}), kUnsupported},
        {with({{"mode", "legacy"}, {"cap", 5}}), kUnsupported},
        {with({{"mode", "legacy"}, {"cap", 9}}), kUnsupported},
        {with({{"mode", "legacy"}, {"cap", -8}}), kUnsupported},
        {with({{"mode", "legacy"}}), kUnsupported},
        {with({{"mode", "auto"}, {"cap", 8}}), kUnsupported},
        {with({{"mode", nullptr}, {"cap", 8}}), kUnsupported},
        {with(json::array()), kUnsupported},
        {json{{"integration", 3}}, kUnsupported},
        {json::object(), kUnsupported},
        {json::array(), kUnsupported},
        {with({{"mode", "original"}, {"cap", 8}, {"nativeColorProfile70z", "v8-legacy-static-rgb-v1"}}), kUnavailable},
        {with({{"mode", "original"}, {"cap", 8}, {"nativeColorProfile70z", 3}}), kUnavailable},
        {with({{"mode", "legacy"}, {"cap", 8}, {"nativeColorProfile70z", "v8-legacy-static-rgb-v1"}}), ""},
        {with({{"mode", "original"}, {"cap", 8}, {"nativeColorProfile70z", nullptr}}), ""},
        {with({{"mode", "original"}, {"cap", 8}, {"nativeColorProfile70z", "v8-rounded-static-rgb-v1"}}), ""},
        {with({{"mode", "original"}, {"cap", 8}, {"nativeColorProfile70z", "rr22-portable-rounded-rgb-research-v1"}}), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(reason(read_integration_policy(c.document)), c.error) << c.document.dump();
}

TEST(IntegrationPolicy, ReturnsTheWholeColourObject) {
    const json color = {{"mode", "legacy"}, {"cap", 8}, {"note", {{"kept", true}}}};
    // The extra member "note" plays no part in the checks and must still come back with its nested
    // object intact.
    auto policy = read_integration_policy({{"integration", {{"color", color}}}});
    ASSERT_TRUE(policy) << reason(policy);
    EXPECT_TRUE(json_equal_exact(*policy, color));
}

TEST(IntegrationPolicy, RoundedProfileValues) {
    EXPECT_FALSE(is_unrounded_profile_value(json(nullptr)));
    EXPECT_FALSE(is_unrounded_profile_value(json("v8-rounded-static-rgb-v1")));
    EXPECT_FALSE(is_unrounded_profile_value(json("rr22-portable-rounded-rgb-research-v1")));
    // Null stands for no profile, but an empty text, false and an empty object are present values
    // and so count as unrounded.
    EXPECT_TRUE(is_unrounded_profile_value(json("")));
    EXPECT_TRUE(is_unrounded_profile_value(json(false)));
    EXPECT_TRUE(is_unrounded_profile_value(json::object()));
}

}  // namespace
}  // namespace corv
