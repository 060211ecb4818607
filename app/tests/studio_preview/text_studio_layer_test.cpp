// The Text Studio layer stage: the editable draft's checks, the raster's size, the owned raster
// generation it runs, and the conversion of that generation's exact result into the layer's stones.

#include <cmath>
#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/base64.hpp"
#include "owned/owned_generation_engines.hpp"
#include "studio_preview/lettering_field.hpp"
#include "studio_preview/stage_checks.hpp"
#include "studio_preview/text_studio_layer.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// A 254 x 101.6 mm design: the draft's frame is 10 x 4 inches.
constexpr double kWidth = 254;
// The raster follows from these too: 1000 x 400 pixels at 0.254 mm each are 254 x 101.6 mm. A
// change of either size has to be carried into draft() and lettering_raster().
constexpr double kHeight = 101.6;

// A letter whose settings pass the draft's checks, so a case that changes one key fails for that
// key alone. The caller supplies the id because two letters sharing one are refused.
json letter(std::string id) {
    return {{"id", std::move(id)}, {"char", "L"}, {"font", "Arial"}, {"x", 10},     {"y", 20},
            {"size", 72},          {"rotation", 0}, {"stretch", 100}, {"color", "#112233"}};
}

// A draft that passes as it stands. The key "extra" is tolerated by the checks, and two cases use
// it to spoil the draft's text as a whole without touching its words or letters.
json draft() {
    return {{"schema", 1},        {"words", "Love"},       {"effects", json::array()}, {"frameWidthIn", 10},
            {"frameHeightIn", 4}, {"letters", json::array({letter("l1"), letter("l2")})}, {"extra", "kept as is"}};
}

TEST(StudioStagesTextStudio, DraftChecksAnswerTheirSentences) {
    const std::string sixty_four(64, 'w');
    struct Case {
        const char* name;
        // Edits the draft in place, and may replace it entirely, as the "not an object" case does.
        std::function<void(json&)> change;
        // The exact sentence expected, or nullopt when the edited draft must still pass.
        std::optional<std::string_view> failure;
    };
    // Limits are tried from both sides where the value next to them matters, such as 64 and 65
    // letters or stretch 40 and 39.9. Number types matter as well: schema 1.0 is refused although
    // it equals 1, while a frame width of 10.0 is as good as 10. A char is counted in characters,
    // not bytes, so a four-byte UTF-8 sequence passes and "ab" does not. The last case fixes the
    // order: letters are checked one by one, so the first letter's bad size is reported before the
    // second letter's bad id.
    const Case cases[] = {
        {"a draft as the page writes it", [](json&) {}, std::nullopt},
        {"schema 2", [](json& d) { d["schema"] = 2; }, kCheckLetteringDraft},
        {"schema 1.0", [](json& d) { d["schema"] = 1.0; }, kCheckLetteringDraft},
        {"no schema", [](json& d) { d.erase("schema"); }, kCheckLetteringDraft},
        {"not an object", [](json& d) { d = json::array({1}); }, kCheckLetteringDraft},
        {"an added effect", [](json& d) { d["effects"].push_back(json::object()); }, kCheckLetteringDraft},
        {"frame 10 in against 254.0 mm", [](json& d) { d["frameWidthIn"] = 10.0; }, std::nullopt},
        {"frame height not a number", [](json& d) { d["frameHeightIn"] = "4"; }, kCheckLetteringDraft},
        {"words of 64 characters", [&](json& d) { d["words"] = sixty_four; }, std::nullopt},
        {"words of 65 characters", [&](json& d) { d["words"] = sixty_four + "w"; }, kCheckLetteringDraft},
        {"text not UTF-8", [](json& d) { d["extra"] = std::string("\xC3"); }, kInvalidLetteringDraft},
        {"text longer than 128,000 bytes", [](json& d) { d["extra"] = std::string(128'000, 'x'); },
         kCheckLetteringDraft},
        {"64 letters", [](json& d) {
             // The ids l0 to l63 are all different, so the duplicate check cannot interfere with
             // the count being tested.
             d["letters"] = json::array();
             for (int i = 0; i < 64; ++i) d["letters"].push_back(letter("l" + std::to_string(i)));
         }, std::nullopt},
        {"65 letters", [](json& d) {
             d["letters"] = json::array();
             // One letter over the limit gives the same sentence as an empty or absent list.
             for (int i = 0; i < 65; ++i) d["letters"].push_back(letter("l" + std::to_string(i)));
         }, kMissingEditableLetters},
        {"no letters", [](json& d) { d["letters"] = json::array(); }, kMissingEditableLetters},
        {"letters not an array", [](json& d) { d.erase("letters"); }, kMissingEditableLetters},
        {"id @all", [](json& d) { d["letters"][1]["id"] = "@all"; }, kInvalidLetterIdentity},
        {"id empty", [](json& d) { d["letters"][1]["id"] = ""; }, kInvalidLetterIdentity},
        {"id of 97 bytes", [](json& d) { d["letters"][1]["id"] = std::string(97, 'i'); }, kInvalidLetterIdentity},
        {"letter not an object", [](json& d) { d["letters"][1] = "L"; }, kInvalidLetterIdentity},
        {"two letters with one id", [](json& d) { d["letters"][1]["id"] = "l1"; }, kInvalidLetterSettings},
        {"char of two characters", [](json& d) { d["letters"][0]["char"] = "ab"; }, kInvalidLetterSettings},
        {"char empty", [](json& d) { d["letters"][0]["char"] = ""; }, kInvalidLetterSettings},
        {"char beyond the BMP", [](json& d) { d["letters"][0]["char"] = "\xF0\x9F\x98\x80"; }, std::nullopt},
        {"stretch 40", [](json& d) { d["letters"][0]["stretch"] = 40; }, std::nullopt},
        {"stretch 200", [](json& d) { d["letters"][0]["stretch"] = 200.0; }, std::nullopt},
        {"stretch 39.9", [](json& d) { d["letters"][0]["stretch"] = 39.9; }, kInvalidLetterSettings},
        {"rotation -360", [](json& d) { d["letters"][0]["rotation"] = -360; }, std::nullopt},
        {"y 1700.5", [](json& d) { d["letters"][0]["y"] = 1700.5; }, kInvalidLetterSettings},
        {"font empty", [](json& d) { d["letters"][0]["font"] = ""; }, kInvalidLetterSettings},
        {"colour of three digits", [](json& d) { d["letters"][0]["color"] = "#123"; }, kInvalidLetterSettings},
        {"bad first letter before a bad identity",
         [](json& d) { d["letters"][0]["size"] = 10; d["letters"][1]["id"] = "@all"; }, kInvalidLetterSettings},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so one case's edit cannot leak into the next.
        json d = draft();
        c.change(d);
        const auto checked = check_text_studio_draft(d, kWidth, kHeight);
        if (c.failure) {
            // An assertion rather than an expectation, because error() may only be read when there
            // is no value.
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), *c.failure);
        } else {
            // The streamed error() is evaluated only when the expectation fails, which is when an
            // error exists.
            EXPECT_TRUE(checked.has_value()) << checked.error();
        }
    }
    // 10 inches is 254.0 mm; a design 0.01 mm wider is another frame.
    const auto wider = check_text_studio_draft(draft(), 254.01, kHeight);
    ASSERT_FALSE(wider.has_value());
    EXPECT_EQ(wider.error(), kCheckLetteringDraft);
}

// The draft goes in unchecked; run_text_studio_layer checks it, so tests can swap in a bad one
// afterwards.
StudioLettering settings(std::string mode = "fill", std::string size = "SS10") {
    return StudioLettering{.draft = make_shared_json(draft()), .mode = std::move(mode), .size = std::move(size)};
}

// A raster of the design's frame (1000 x 400 pixels) as the page renders it: transparent, with dark
// block letters.
StudioRaster lettering_raster(std::size_t drop_bytes = 0) {
    // Four bytes a pixel, 1,600,000 in all. Zero everywhere means alpha 0, so whatever no block
    // covers stays transparent.
    std::vector<std::uint8_t> rgba(1000 * 400 * 4, 0);
    // Fills a rectangle whose right and bottom edges are excluded: x from 200 to 260 paints 60
    // columns, 200 to 259.
    auto block = [&](int x0, int y0, int x1, int y1) {
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                // Rows lie one after another, so pixel (200, 100) starts at byte (100 x 1000 +
                // 200) x 4 = 400,800.
                const std::size_t at = (static_cast<std::size_t>(y) * 1000 + static_cast<std::size_t>(x)) * 4;
                rgba[at] = rgba[at + 1] = rgba[at + 2] = 20;
                // Full alpha is what sets a letter's pixel apart from the transparent ground.
                rgba[at + 3] = 255;
            }
        }
    };
    // The upright and the foot overlap in their lower left corner; painting those pixels twice
    // changes nothing.
    block(200, 100, 260, 300);  // an L
    block(200, 240, 360, 300);
    block(500, 100, 560, 300);  // an I
    // Bytes are dropped before encoding, so the text stays valid base64 and the stated size stays
    // 1000 x 400. Dropping one leaves 1,599,999 bytes, a fault that only shows once the decoded
    // length is compared with the size.
    rgba.resize(rgba.size() - drop_bytes);
    return StudioRaster{.width = 1000, .height = 400, .rgba = encode_base64(rgba)};
}

TEST(StudioStagesTextStudio, RasterSizeDecodingAndTheGenerationsSentences) {
    const GenerationEngines engines = program_generation_engines();
    struct Case {
        const char* name;
        StudioRaster raster;
        std::string_view failure;
    };
    // The cases follow the order of the checks: stated size and text length, then decoding, then
    // the match with the project's frame. "AAAA" is valid base64, so those rows can fail only on
    // size. The long text is 5,333,340 characters, one group of four more than the 5,333,336 that
    // 1000 x 1000 x 4 bytes need in base64. The 10 x 10 raster with bad padding does not have the
    // frame's size either, yet the decoder's sentence comes first.
    const Case cases[] = {
        // 1000 x 1000 passes the size check and reaches the decoder.
        {"1000 x 1000", StudioRaster{.width = 1000, .height = 1000, .rgba = "!!!!"}, "Invalid base64 byte"},
        {"1001 x 10", StudioRaster{.width = 1001, .height = 10, .rgba = "AAAA"}, kInvalidLetteringRasterSize},
        {"0 wide", StudioRaster{.width = 0, .height = 10, .rgba = "AAAA"}, kInvalidLetteringRasterSize},
        {"text too long", StudioRaster{.width = 10, .height = 10, .rgba = std::string(5'333'340, 'A')},
         kInvalidLetteringRasterSize},
        {"bad padding", StudioRaster{.width = 10, .height = 10, .rgba = "AA=A"}, "Invalid base64 padding"},
        {"one byte short", lettering_raster(1), "Lettering raster does not match the project frame."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stones = run_text_studio_layer(settings(), c.raster, kWidth, kHeight, 0.6, nullptr, engines);
        ASSERT_FALSE(stones.has_value());
        EXPECT_EQ(stones.error(), c.failure);
    }
    // The draft is checked before the raster.
    StudioLettering bad_draft = settings();
    // Both inputs are wrong here, as cases[1] is the raster 1001 pixels wide, so the sentence
    // returned shows which check ran first.
    bad_draft.draft = make_shared_json(json{{"schema", 2}});
    EXPECT_EQ(run_text_studio_layer(bad_draft, cases[1].raster, kWidth, kHeight, 0.6, nullptr, engines).error(),
              kCheckLetteringDraft);
    // So is a draft that is missing altogether.
    bad_draft.draft = nullptr;
    // The raster is a good one this time, which leaves the null draft as the only reason to fail.
    EXPECT_EQ(run_text_studio_layer(bad_draft, lettering_raster(), kWidth, kHeight, 0.6, nullptr, engines).error(),
              kCheckLetteringDraft);
}

// Runs the whole stage with the program's own engines and checks properties of the stones instead
// of an exact list, so the layout may shift without breaking the test.
TEST(StudioStagesTextStudio, RendersLettersIntoStonesThroughTheRasterGeneration) {
    const auto stones = run_text_studio_layer(settings("fill", "SS10"), lettering_raster(), kWidth, kHeight, 0.6,
                                              nullptr, program_generation_engines());
    ASSERT_TRUE(stones.has_value()) << stones.error();
    // Also keeps the loop below from passing on an empty list.
    ASSERT_GT(stones->size(), 20u);
    for (const ScatterStone& s : *stones) {
        // Size SS10 gives radius 1.5; the conversion test below gets 2.0 from SS16.
        EXPECT_EQ(s.r, 1.5);
        // Normalising the colour again must change nothing, so stones already carry the studio's
        // own form.
        EXPECT_EQ(normalize_studio_color(s.color).value_or(""), s.color);
        // Rounding to four decimals again must give the same double, so x was already rounded that
        // way.
        EXPECT_EQ(std::round(s.x * 10000) / 10000, s.x);
        // Inside the letters' blocks (0.254 mm a pixel), give or take a hole.
        EXPECT_GE(s.y, 100 * 0.254 - 2);
        // Rows 100 to 300 lie at 25.4 to 76.2 mm, so with the 2 mm of slack y may run from 23.4 to
        // 78.2.
        EXPECT_LE(s.y, 300 * 0.254 + 2);
    }
}

// Builds a generation's result by hand, so the conversion can be tested without running an engine.
// The pass flag is json, not bool, so that a case can put the number 1 there. The default palette
// mixes upper and lower case to show the conversion's lower-casing.
json result_with(json stones, json palette = json::array({"#AA0000", "#00bb00"}), json pass = true) {
    return {{"precision57b", {{"final", {{"pass", pass}}}}}, {"palette", std::move(palette)}, {"stones", std::move(stones)}};
}

TEST(StudioStagesTextStudio, ResultConversionAndItsSentences) {
    struct Case {
        const char* name;
        json result;
        std::string size;
        std::string_view failure;
    };
    // Its colour index 0 is valid for any palette that has an entry.
    const json one = json::array({{{"x", 1}, {"y", 2}, {"color", 0}}});
    // Every row expects a failure. The pass flag must be the boolean true, and a colour index must
    // be an integer within the palette: 2 is one past the end of two colours, and 1.0 is refused
    // although 1 would be in range. A palette entry that is no text counts as a missing colour,
    // while a text that is no colour gets the colour parser's sentence.
    const Case cases[] = {
        {"precision check failed", result_with(one, json::array({"#aa0000"}), false), "SS10",
         kLetteringPrecisionFailed},
        {"precision pass missing", json{{"palette", json::array()}, {"stones", one}}, "SS10", kLetteringPrecisionFailed},
        {"pass 1 is not true", result_with(one, json::array({"#aa0000"}), 1), "SS10", kLetteringPrecisionFailed},
        {"no palette", json{{"precision57b", {{"final", {{"pass", true}}}}}, {"stones", one}}, "SS10",
         kMissingLetteringColors},
        {"size outside the studio's", result_with(one), "SS12", kUnsupportedLetteringSize},
        {"no stones", result_with(json::array()), "SS10", kNoLetteringHolesFit},
        {"x not finite", result_with(json::array({{{"x", nullptr}, {"y", 2}, {"color", 0}}})), "SS10",
         "Invalid project x."},
        {"y missing", result_with(json::array({{{"x", 1}, {"color", 0}}})), "SS10", "Invalid project y."},
        {"colour 2 of a two-colour palette", result_with(json::array({{{"x", 1}, {"y", 2}, {"color", 2}}})), "SS10",
         kMissingLetteringColor},
        {"colour -1", result_with(json::array({{{"x", 1}, {"y", 2}, {"color", -1}}})), "SS10",
         kMissingLetteringColor},
        {"colour 1.0", result_with(json::array({{{"x", 1}, {"y", 2}, {"color", 1.0}}})), "SS10",
         kMissingLetteringColor},
        {"palette entry not a text", result_with(one, json::array({7})), "SS10", kMissingLetteringColor},
        {"palette entry not a colour", result_with(one, json::array({"red"})), "SS10", kEnterSixDigitColor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stones = text_studio_result_stones(c.result, c.size);
        ASSERT_FALSE(stones.has_value());
        EXPECT_EQ(stones.error(), c.failure);
    }

    // 12.34565 x 10000 is 123456.49999999999 in binary64, so the studio's rounding of the product
    // gives 12.3456 (not the 12.3457 of decimal arithmetic).
    const auto stones = text_studio_result_stones(
        result_with(json::array({{{"x", 12.34565}, {"y", 2.00005}, {"color", 0}}, {{"x", 7}, {"y", -3}, {"color", 1}}})),
        "SS16");
    ASSERT_TRUE(stones.has_value()) << stones.error();
    ASSERT_EQ(stones->size(), 2u);
    // The colour comes out in lower case, and y 2.00005 goes up to 2.0001 while x goes down.
    EXPECT_EQ((*stones)[0], (ScatterStone{.color = "#aa0000", .ordinal = 0, .x = 12.3456, .y = 2.0001, .r = 2.0}));
    // Whole numbers are accepted as coordinates, and a negative y is kept, neither refused nor
    // moved.
    EXPECT_EQ((*stones)[1], (ScatterStone{.color = "#00bb00", .ordinal = 1, .x = 7, .y = -3, .r = 2.0}));
}

}  // namespace
}  // namespace corv
