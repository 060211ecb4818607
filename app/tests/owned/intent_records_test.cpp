/*
 * Checks how two edit-intent readers turn JSON into typed values and which exact sentence each
 * refusal gives. Each test sends a table of texts and expected errors through a shared helper,
 * where an empty error means the text is accepted, then reads one accepted text again to look at
 * the value itself.
 */
#include "project/edit_actions.hpp"

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "artwork/artwork_settings.hpp"
#include "common/json_read_cases.hpp"
#include "common/reason.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

TEST(IntentRecords, ArtworkSettingIntent) {
    // The names stand in index order: `width` is 0, `cropL` 17 and `cropB` 20, so 21 is the first
    // index refused below.
    const std::string fields =
        "one of `width`, `height`, `diameter`, `holeExtra`, `gap`, `density`, `detail`, `threshold`, `edge`, "
        "`minFeature`, `white`, `brightness`, `contrast`, `rotation`, `scale`, `offsetX`, `offsetY`, `cropL`, "
        "`cropR`, `cropT`, `cropB`";
    // Names and indices are both accepted for `setting` and `field`, members may come in another
    // order, and a two-element array works too. 256 is one past the u8 range.
    const test::JsonReadCase cases[] = {
        {R"({"setting":"color_limit","value":8})", ""},
        {R"({"setting":"color_limit","value":256})", "invalid value: integer `256`, expected u8"},
        {R"({"setting":"color_limit","value":8.5})", "invalid type: floating point `8.5`, expected u8"},
        {R"({"setting":"number","field":"cropL","value":12})", ""},
        {R"({"value":12,"field":"cropX","setting":"number"})", "unknown variant `cropX`, expected " + fields},
        {R"({"setting":"number","field":17,"value":1.5})", ""},
        {R"({"setting":"number","field":21,"value":1.5})", "invalid value: integer `21`, expected variant index 0 <= i < 21"},
        {R"({"setting":"flag","field":"invert","value":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"setting":10,"value":"x"})", "invalid value: integer `10`, expected variant index 0 <= i < 10"},
        {R"({"setting":3,"value":2})", ""},
        {R"(["mode","contour"])", ""},
    };
    test::expect_read_failures(cases, read_artwork_setting_intent);
    // The table proves only that this text is accepted; here the integer 12 must arrive as the
    // double 12.0 under the right field.
    auto number = read_artwork_setting_intent(json::parse(R"({"setting":"number","field":"cropL","value":12})"));
    ASSERT_TRUE(number);
    EXPECT_EQ(std::get<artwork_intent::Number>(*number).value, 12.0);
    EXPECT_EQ(std::get<artwork_intent::Number>(*number).field, NumberSettingField::cropL);
}

TEST(IntentRecords, AlignEdit) {
    // `action` is accepted beside the two members the refusal sentence lists, while `extra` is
    // not.
    const test::JsonReadCase align[] = {
        {R"({"action":"align","selected":[3,1],"mode":"left"})", ""},
        {R"({"action":"align","selected":[-1],"mode":"left"})", "invalid value: integer `-1`, expected u64"},
        {R"({"action":"align","selected":[1],"mode":"left","extra":0})",
         "unknown field `extra`, expected `selected` or `mode`"},
    };
    test::expect_read_failures(align, read_align_edit);
    auto read = read_align_edit(json::parse(R"({"mode":"left","action":"align","selected":[3,1]})"));
    ASSERT_TRUE(read);
    // The selection keeps the order it was given in; sorting it would give 1, 3.
    EXPECT_EQ(read->selected, (std::vector<std::uint64_t>{3, 1}));
}

}  // namespace
}  // namespace corv
