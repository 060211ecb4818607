/*
 * Checks the readers that turn color choice JSON into enum values and parameter records, and the
 * functions that map a key to its field index. Refusals are compared by their text, in full or by
 * the part that names the accepted choices.
 */
#include "color/color_choice_records.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// Success gives an empty string, so comparing with an expected text also fails when a reading
// wrongly succeeds.
std::string failure_of(const auto& r) { return r ? "" : r.error(); }

TEST(ColorChoiceRecords, ColorModeValue) {
    EXPECT_EQ(read_color_mode_value(json("limited")), ColorModeValue::limited);
    // A mode may also be an object with one key whose value is null or {}; true as the value, a
    // second key or no key is refused.
    EXPECT_EQ(read_color_mode_value(json::parse(R"({"auto":null})")), ColorModeValue::automatic);
    EXPECT_EQ(read_color_mode_value(json::parse(R"({"single":{}})")), ColorModeValue::single);
    EXPECT_NE(failure_of(read_color_mode_value(json("Limited"))).find("`single`, `auto`, `limited`"),
              std::string::npos);
    for (const char* refused : {R"({"auto":true})", R"({"auto":null,"single":null})", R"({})", "true"})
        EXPECT_FALSE(read_color_mode_value(json::parse(refused))) << refused;
}

TEST(ColorChoiceRecords, OwnedColorParams) {
    auto p = read_owned_color_params(json::parse(R"({"mode":"original","cap":8})"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->mode, OwnedColorMode::original);
    EXPECT_EQ(p->cap, 8u);
    // The array form takes the mode first, then the cap.
    EXPECT_TRUE(read_owned_color_params(json::parse(R"(["legacy",3])")));
    EXPECT_EQ(failure_of(read_owned_color_params(json::parse(R"({"mode":"original","cap":8,"limit":1})"))),
              "unknown field `limit`, expected `mode` or `cap`");
    EXPECT_NE(failure_of(read_owned_color_params(json::parse(R"({"mode":"auto","cap":8})"))).find("`legacy` or `original`"),
              std::string::npos);
    EXPECT_EQ(failure_of(read_owned_color_params(json::parse(R"({"cap":8})"))), "missing field `mode`");
    EXPECT_NE(failure_of(read_owned_color_params(json(5))).find("struct Params with 2 elements"), std::string::npos);
}

TEST(ColorChoiceRecords, KeyRecognisers) {
    // The index counts from zero in the order the refusal lists: `selected` is 0, `hex` is 1.
    EXPECT_EQ(recolor_edit_key("hex"), 1u);
    EXPECT_EQ(failure_of(recolor_edit_key("color")), "unknown field `color`, expected `selected` or `hex`");
    EXPECT_EQ(studio_recolor_key("color"), 1u);
    EXPECT_EQ(owned_generation_begin_key("engine"), 3u);
    EXPECT_FALSE(owned_generation_begin_key("hex"));
}

}  // namespace
}  // namespace corv
