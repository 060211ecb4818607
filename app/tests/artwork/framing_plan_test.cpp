/*
 * Checks the planner that turns a measured content box into crop, scale and offset options, and
 * the projection that maps a source box into the design area. A plan pads the box in whole pixels,
 * expresses the rectangle as crop percentages, optionally computes a fitting scale, then reports
 * problems as sentences in errors. Malformed input instead fails the call, and the two outcomes
 * are tested apart. Expected numbers are worked out by hand or with the exact sine and cosine
 * functions.
 */
#include "artwork/framing_plan.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/exact_trig.hpp"
#include "common/json_equal.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr const char* kPadding = "Choose padding from0 to20 percent.";
constexpr const char* kBeyond =
    "Requested padding extends beyond the original pixels. Reduce padding; nothing will be silently clamped. The "
    "existing Scale control can leave space around edge artwork.";
constexpr const char* kNarrow =
    "This very narrow design area exceeds the aspect-ratio precision supported by the existing image renderer. Use a "
    "less extreme design area; nothing was stretched.";
constexpr const char* kWindow =
    "The proposed source window would leave the design area. Choose Fit Within or cancel and adjust the existing "
    "position/rotation controls.";
constexpr const char* kScale = "The required scale exceeds the supported10\u2013200% range. Nothing was clamped.";

// The four margins share this sentence and differ only in the label at its front.
std::string margin_sentence(const char* label) {
    return std::string(label) +
           " exceeds the supported0\u201345% crop-side range. Use manual framing or a separately prepared source; the "
           "suggestion was not clamped.";
}

// The project's framing fields as the default project has them, with other keys beside them.
json design_options(double width = 254, double height = 254) {
    // The square 254 by 254 default keeps the arithmetic simple: a square window fills it at scale
    // 100. The mode and diameter keys play no part in the expected numbers and show whether
    // foreign keys survive.
    return json{{"width", width}, {"height", height}, {"cropL", 0},    {"cropR", 0},   {"cropT", 0},
                {"cropB", 0},     {"scale", 100},     {"rotation", 0}, {"offsetX", 0}, {"offsetY", 0},
                {"mode", "fill"}, {"diameter", 2.8}};
}

json analysis(double w, double h, json box) { return json{{"width", w}, {"height", h}, {"box", std::move(box)}}; }
json box(double x, double y, double w, double h) { return json{{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }

// The defaults are padding 2, fit on, reset off. The macro evaluates r.error() only when the check
// fails; a failed call then yields a null JSON value, so the test records the failure without
// reading a missing result.
json plan(const json& a, const json& o, double padding = 2, bool fit = true, bool reset = false) {
    auto r = plan_bounds_framing70z(a, o, padding, fit, reset);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : json();
}

// An unexpected success comes back as "<plan>", which makes the failed comparison readable and
// never matches a real sentence.
std::string plan_error(const json& a, const json& o, double padding = 2, bool fit = true, bool reset = false) {
    auto r = plan_bounds_framing70z(a, o, padding, fit, reset);
    return r ? "<plan>" : r.error();
}

TEST(FramingPlan, PaddingRangeIsCheckedBeforeAnythingIsRead) {
    // Analysis and options are null, so reading either first would give a field error instead. NaN
    // needs its own case because a plain test for "below 0 or above 20" is false for it.
    for (double p : {20.5, -0.5, std::nan(""), std::numeric_limits<double>::infinity()}) EXPECT_EQ(plan_error(json(), json(), p), kPadding) << p;
    // The upper limit of 20 is itself allowed.
    const json p = plan(analysis(1000, 1000, box(300, 300, 400, 400)), design_options(), 20);
    EXPECT_TRUE(p.at("errors").empty()) << p.dump();
}

TEST(FramingPlan, PaddingIsRoundedUpToWholePixels) {
    struct Case {
        json box;
        double padding;
        json rectangle;
    };
    // For the first box 2 percent of 101 is 2.02, rounded up to 3 pixels. The same 3 go on every
    // side: x and y become 97, the width 101 + 6 = 107 and the height 50 + 6 = 56. With a side of
    // 100 it is exactly 2, and nothing is added by rounding. Padding 0 leaves the box alone.
    const std::vector<Case> cases = {
        {box(100, 100, 101, 50), 2, box(97, 97, 107, 56)},
        {box(100, 100, 100, 50), 2, box(98, 98, 104, 54)},
        {box(100, 100, 101, 50), 0, box(100, 100, 101, 50)},
    };
    for (const Case& c : cases) {
        const json p = plan(analysis(400, 300, c.box), design_options(), c.padding, false);
        EXPECT_TRUE(json_values_equal_numeric(p.at("rectangle"), c.rectangle)) << p.at("rectangle").dump();
        EXPECT_EQ(p.at("windowPixels"),
                  json({{"width", c.rectangle.at("width")}, {"height", c.rectangle.at("height")}}));
    }
}

TEST(FramingPlan, CropsFollowTheRectangle) {
    // Left and right each lose 100 of 400 pixels, top and bottom 50 of 200, so all four crops are
    // 25 percent.
    const json p = plan(analysis(400, 200, box(100, 50, 200, 100)), design_options(), 0, false);
    const json& o = p.at("options");
    EXPECT_EQ(o.at("cropL").get<double>(), 25.0);
    EXPECT_EQ(o.at("cropR").get<double>(), 25.0);
    EXPECT_EQ(o.at("cropT").get<double>(), 25.0);
    EXPECT_EQ(o.at("cropB").get<double>(), 25.0);
    // Crops are stored as floating point even when the percentage is whole.
    EXPECT_TRUE(o.at("cropL").is_number_float());
    // Other keys travel through unchanged; without fit the scale and offsets stay.
    EXPECT_EQ(o.at("mode"), "fill");
    EXPECT_EQ(o.at("scale"), 100);
    EXPECT_EQ(p.at("resetsRotation"), false);
}

TEST(FramingPlan, PaddingBeyondThePixelsIsRefusedNotClamped) {
    // 2 percent of 50 is 1 pixel, which puts the left edge at -1. The rectangle is still returned
    // as computed, but options is null so there is nothing to apply. Comparing the whole object
    // also shows that no projection keys are present.
    const json p = plan(analysis(400, 300, box(0, 100, 50, 50)), design_options());
    EXPECT_EQ(p, json({{"rectangle", box(-1, 99, 52, 52)},
                       {"options", nullptr},
                       {"errors", json::array({kBeyond})},
                       {"windowPixels", json({{"width", 52.0}, {"height", 52.0}})}}));
}

TEST(FramingPlan, DeclinedOrUnmeasuredAnalysis) {
    const std::string sentence =
        "The image edge varies or contains artwork. White-background trimming is declined to protect pale or "
        "edge-connected content.";
    // A usable box is given as well, to show that the decline takes precedence over it.
    json declined = analysis(400, 300, box(10, 10, 10, 10));
    declined["declined"] = sentence;
    EXPECT_EQ(plan(declined, design_options()), json({{"errors", json::array({sentence})}, {"options", nullptr}}));
    // A false, zero or blank verdict does not count as a decline, so the planner goes on to the
    // box and reports that it is null.
    for (const json& not_declined : {json(false), json(0), json("")}) {
        json a = analysis(400, 300, nullptr);
        a["declined"] = not_declined;
        EXPECT_EQ(plan(a, design_options()),
                  json({{"errors", json::array({"Analyze the source first."})}, {"options", nullptr}}));
    }
    // A missing box key is treated the same as a null box, not as a field error.
    json no_box{{"width", 400}, {"height", 300}};
    EXPECT_EQ(plan(no_box, design_options()).at("errors"), json::array({"Analyze the source first."}));
}

TEST(FramingPlan, ResetIgnoresTheAnalysisVerdict) {
    json options = design_options();
    options["cropL"] = 12.5;
    options["rotation"] = 30;
    options["scale"] = 80;
    options["offsetX"] = 7;
    // The first analysis is declined and neither has a box; a reset needs only the source size.
    for (json a : {json{{"width", 400}, {"height", 300}, {"declined", "no"}}, json{{"width", 400}, {"height", 300}}}) {
        const json p = plan(a, options, 2, true, true);
        // JSON compares 0 and 0.0 as equal, so the integer type of x is checked separately on the
        // next line.
        EXPECT_EQ(p.at("rectangle"), json({{"x", 0}, {"y", 0}, {"width", 400.0}, {"height", 300.0}}));
        EXPECT_TRUE(p.at("rectangle").at("x").is_number_integer());
        const json& o = p.at("options");
        // Crop, rotation and offset were set to other values above; a reset must bring each of
        // these back to 0.
        for (const char* key : {"cropL", "cropR", "cropT", "cropB", "rotation", "offsetX", "offsetY"}) {
            EXPECT_EQ(o.at(key), 0) << key;
        }
        EXPECT_EQ(o.at("scale"), 100);
        EXPECT_EQ(p.at("resetsRotation"), true);
        // With no measured box there is no content to project, before or after.
        EXPECT_EQ(p.at("content"), nullptr);
        EXPECT_EQ(p.at("currentContent"), nullptr);
        EXPECT_EQ(p.at("errors"), json::array());
    }
}

TEST(FramingPlan, FitWithinScale) {
    // No rotation: exactly 100 whatever the rectangle and the design area.
    for (const auto& [dw, dh] : std::vector<std::pair<double, double>>{{254, 254}, {300, 120}, {50, 400}}) {
        // Scale is a percentage of the size at which the unrotated window just fits the design
        // area. Without rotation the fitting size and that reference size are the same, so the
        // result is 100.
        for (const json& b : {box(10, 20, 100, 30), box(5, 5, 37, 211)}) {
            const json p = plan(analysis(400, 300, b), design_options(dw, dh), 0, true);
            EXPECT_EQ(p.at("options").at("scale").get<double>(), 100.0) << dw << "x" << dh;
            EXPECT_TRUE(p.at("options").at("offsetX").is_number_integer());
            EXPECT_EQ(p.at("options").at("offsetX"), 0);
            EXPECT_EQ(p.at("options").at("offsetY"), 0);
        }
    }
    // A square window turned 45 degrees in a square design area: 100 / sqrt 2.
    json options = design_options();
    options["rotation"] = 45;
    const json p = plan(analysis(400, 400, box(100, 100, 200, 200)), options, 0, true);
    // The same exact functions the rotation code is held to, so that the comparison below can be
    // exact.
    const double c = *exact_cos(45 * 3.141592653589793 / 180);
    const double s = *exact_sin(45 * 3.141592653589793 / 180);
    // The turned window spans about 282.84 pixels each way, so 254 / 282.84 = 0.898 units per
    // pixel fit, against 254 / 200 = 1.27 unrotated, a ratio of 70.71 percent. Both arguments of
    // min are equal because window and area are square. Reordering the arithmetic can change the
    // last bit and fail the exact check.
    const double expected = 100.0 * std::min(254 / (c * 200 + s * 200), 254 / (c * 200 + s * 200)) / (254.0 / 200);
    EXPECT_EQ(p.at("options").at("scale").get<double>(), expected);
    EXPECT_NEAR(expected, 70.71, 0.005);
    // Fitting works around the rotation and leaves it in the options.
    EXPECT_EQ(p.at("options").at("rotation"), 45);
}

TEST(FramingPlan, RasterAspect) {
    // The longer side becomes 1000 and the other 1000 / 600 = 1.67, rounded to 2. The raster's
    // aspect is then 500 instead of 600, an error of 1/6.
    const json narrow = plan(analysis(400, 300, box(50, 50, 300, 200)), design_options(600, 1), 0, true);
    EXPECT_NEAR(narrow.at("rasterAspectError").get<double>(), 1.0 / 6.0, 1e-12);
    // The window check is skipped once another sentence is present.
    EXPECT_EQ(narrow.at("errors"), json::array({kNarrow}));
    EXPECT_EQ(*framing_raster_size(design_options(600, 1)), std::make_pair(1000.0, 2.0));

    const json wide = plan(analysis(400, 300, box(50, 50, 300, 200)), design_options(254, 100), 0, true);
    // 100 / 254 x 1000 is 393.70, rounded to 394. The aspect becomes 2.5381 against 2.54, an error
    // of about 0.00076, which is accepted.
    EXPECT_EQ(*framing_raster_size(design_options(254, 100)), std::make_pair(1000.0, 394.0));
    EXPECT_NEAR(wide.at("rasterAspectError").get<double>(), 0.00076, 0.00001);
    EXPECT_EQ(wide.at("errors"), json::array());
    EXPECT_EQ(*framing_raster_size(design_options(100, 254)), std::make_pair(394.0, 1000.0));
    // The short side would round to 0 here; it is held at a minimum of 1.
    EXPECT_EQ(*framing_raster_size(design_options(0.0001, 600)), std::make_pair(1.0, 1000.0));
}

TEST(FramingPlan, CallFailures) {
    const json a = analysis(400, 300, box(100, 100, 100, 100));
    // A zero side and anything over 600 are refused, while 600 itself is used successfully in the
    // raster test.
    EXPECT_EQ(plan_error(a, design_options(0, 100)), "Unsupported framing design dimensions");
    EXPECT_EQ(plan_error(a, design_options(600.5, 100)), "Unsupported framing design dimensions");
    EXPECT_EQ(plan_error(a, design_options(100, 600.5)), "Unsupported framing design dimensions");
    json text_width = design_options();
    text_width["width"] = "800";
    EXPECT_EQ(plan_error(a, text_width), "Unsupported framing field: width");
    json no_rotation = design_options();
    no_rotation.erase("rotation");
    EXPECT_EQ(plan_error(a, no_rotation), "Unsupported framing field: rotation");
    // Options that are no object fail at the first field wanted, which reveals the reading order:
    // rotation comes first when fitting, scale when not.
    EXPECT_EQ(plan_error(a, nullptr), "Unsupported framing field: rotation");
    EXPECT_EQ(plan_error(a, nullptr, 2, false), "Unsupported framing field: scale");
    EXPECT_EQ(plan_error(json{{"height", 3}}, design_options()), "Unsupported framing field: width");
    // Both y and height are missing; y is the one reported, so the position is read before the
    // height.
    EXPECT_EQ(plan_error(analysis(400, 300, json{{"x", 1}, {"width", 3}}),
                         design_options()),
              "Unsupported framing field: y");
    EXPECT_EQ(plan_error(analysis(400, 300, json("box")), design_options()), "Unsupported framing field: x");
    json spun = design_options();
    // 1080 degrees, three full turns, is the last accepted angle. The second check only rules out
    // this one error and doesn't claim a plan without sentences.
    spun["rotation"] = 1081;
    EXPECT_EQ(plan_error(a, spun), "Unsupported color-policy cosine domain");
    spun["rotation"] = 1080;
    EXPECT_NE(plan_error(a, spun), "Unsupported color-policy cosine domain");
}

TEST(FramingPlan, OutOfRangeValuesAreReportedInOrderAndKept) {
    // A tiny content box needs more than 45 % off every side and more than 200 % scale is not
    // asked for without fit; the margins come first, in order.
    const json p = plan(analysis(1000, 1000, box(470, 480, 50, 40)), design_options(), 0, false);
    EXPECT_EQ(p.at("errors"), json::array({margin_sentence("Left margin"), margin_sentence("Right margin"),
                                           margin_sentence("Top margin"), margin_sentence("Bottom margin")}));
    EXPECT_EQ(p.at("options").at("cropL").get<double>(), 47.0);
    EXPECT_FALSE(p.at("content").is_null());
    EXPECT_FALSE(p.at("currentContent").is_null());

    json small = design_options();
    // 5 lies under the lower limit of 10, and without fit the user's scale is taken as it is.
    small["scale"] = 5;
    const json q = plan(analysis(1000, 1000, box(100, 100, 800, 800)), small, 0, false);
    EXPECT_EQ(q.at("errors"), json::array({kScale}));

    json shifted = design_options();
    // The square 800 pixel window exactly fills the square area, so a shift of 30 pushes it over
    // the edge.
    shifted["offsetX"] = 30;
    const json r = plan(analysis(1000, 1000, box(100, 100, 800, 800)), shifted, 0, false);
    EXPECT_EQ(r.at("errors"), json::array({kWindow}));
    // Fit Within centres the window again.
    EXPECT_EQ(plan(analysis(1000, 1000, box(100, 100, 800, 800)), shifted, 0, true).at("errors"), json::array());
}

TEST(FramingPlan, ContentProjections) {
    // Before the crop 400 pixels fill 200 units, so the box starts at 100 x 0.5 = 50 and is 200 x
    // 0.5 = 100 wide. After it the 200 by 100 window maps one to one onto the design area.
    json current = design_options(200, 100);
    const json p = plan(analysis(400, 200, box(100, 50, 200, 100)), current, 0, true);
    ASSERT_TRUE(p.at("errors").empty());
    // The cropped window fills the design area; before the crop the box sat in its middle half.
    const json& content = p.at("content");
    EXPECT_NEAR(content.at("x").get<double>(), 0, 1e-9);
    EXPECT_NEAR(content.at("width").get<double>(), 200, 1e-9);
    EXPECT_NEAR(content.at("height").get<double>(), 100, 1e-9);
    EXPECT_EQ(content.at("clipped"), false);
    const json& before = p.at("currentContent");
    EXPECT_NEAR(before.at("x").get<double>(), 50, 1e-9);
    EXPECT_NEAR(before.at("width").get<double>(), 100, 1e-9);
}

TEST(FramingProjection, WholeSourceFillsADesignAreaOfItsAspect) {
    // 320 / 640 and 240 / 480 are both 0.5, so no side is left over and nothing is clipped.
    auto r = project_framing_box(box(0, 0, 640, 480), 640, 480, design_options(320, 240));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json({{"x", 0.0}, {"y", 0.0}, {"width", 320.0}, {"height", 240.0}, {"clipped", false}}));
}

TEST(FramingProjection, RotationUsesTheExactSineAndCosine) {
    for (double degrees : {0.0, 90.0, 33.3, -135.0, 1080.0}) {
        json o = design_options();
        o["rotation"] = degrees;
        auto cs = framing_rotation(o);
        ASSERT_TRUE(cs) << degrees;
        const double theta = degrees * 3.141592653589793 / 180;
        // Comparing bit patterns allows no rounding difference and also tells 0 from -0. The pair
        // holds the cosine first, then the sine.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(cs->first), std::bit_cast<std::uint64_t>(*exact_cos(theta)));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(cs->second), std::bit_cast<std::uint64_t>(*exact_sin(theta)));
    }
    // The window fits at 300 by 150; a quarter turn makes it 150 by 300, and centring leaves (300
    // - 150) / 2 = 75 on the left.
    json o = design_options(300, 300);
    o["rotation"] = 90;
    auto turned = project_framing_box(box(0, 0, 200, 100), 200, 100, o);
    ASSERT_TRUE(turned);
    // A 2:1 window fitted to the width stands upright after a quarter turn.
    EXPECT_NEAR(turned->at("width").get<double>(), 150, 1e-9);
    EXPECT_NEAR(turned->at("height").get<double>(), 300, 1e-9);
    EXPECT_NEAR(turned->at("x").get<double>(), 75, 1e-9);
    EXPECT_EQ(turned->at("clipped"), false);
    // At 33.3 degrees the width becomes about 300 x 0.836 + 150 x 0.549 = 333, more than the 300
    // available.
    o["rotation"] = 33.3;
    auto tilted = project_framing_box(box(0, 0, 200, 100), 200, 100, o);
    ASSERT_TRUE(tilted);
    EXPECT_EQ(tilted->at("clipped"), true);
}

TEST(FramingProjection, Failures) {
    json o = design_options();
    // 60 and 40 percent together remove the full width, so there is no window left to scale by.
    o["cropL"] = 60;
    o["cropR"] = 40;
    EXPECT_EQ(project_framing_box(box(0, 0, 1, 1), 100, 100, o).error(), "Unsupported empty framing source window");
    o = design_options();
    // One crop is a float and the other an integer; both are read as numbers and add up to 100.
    o["cropT"] = 50.0;
    o["cropB"] = 50;
    EXPECT_EQ(project_framing_box(box(0, 0, 1, 1), 100, 100, o).error(), "Unsupported empty framing source window");
    // A source of zero width gives an empty window even without crops.
    EXPECT_EQ(project_framing_box(box(0, 0, 1, 1), 0, 100, design_options()).error(),
              "Unsupported empty framing source window");
    EXPECT_EQ(project_framing_box(json{{"x", 0}, {"y", 0}, {"width", 1}}, 10, 10, design_options()).error(),
              "Unsupported framing field: height");
    o = design_options();
    o["offsetY"] = nullptr;
    EXPECT_EQ(project_framing_box(box(0, 0, 1, 1), 10, 10, o).error(), "Unsupported framing field: offsetY");
}

TEST(FramingProjection, ClipTolerance) {
    // The source exactly fills the area here, so the whole offset shows up as overhang.
    json o = design_options(100, 100);
    // A shift of 1e-8 mm stays inside the tolerance of 1e-7 mm; one of 1e-6 mm does not.
    o["offsetX"] = 0.00000001;
    EXPECT_EQ(project_framing_box(box(0, 0, 10, 10), 10, 10, o)->at("clipped"), false);
    o["offsetX"] = 0.000001;
    EXPECT_EQ(project_framing_box(box(0, 0, 10, 10), 10, 10, o)->at("clipped"), true);
}

TEST(FramingNumbers, ReadFramingNumber) {
    // Integers and floats both become doubles. Text, null, a boolean and an absent key all fail
    // with the same sentence naming the key, so a caller can't tell them apart.
    const json o{{"a", 3}, {"b", -2.5}, {"c", "3"}, {"d", nullptr}, {"e", true}};
    EXPECT_EQ(*read_framing_number(o, "a"), 3.0);
    EXPECT_EQ(*read_framing_number(o, "b"), -2.5);
    for (const char* key : {"c", "d", "e", "zz"}) {
        EXPECT_EQ(read_framing_number(o, key).error(), std::string("Unsupported framing field: ") + key);
    }
    // Looking up a name in an array is answered with the field error, not an exception.
    EXPECT_EQ(read_framing_number(json::array({1}), "cropL").error(), "Unsupported framing field: cropL");
    // NaN counts as a number by its JSON type, so a type check alone would let it through.
    const json n{{"v", std::nan("")}};
    EXPECT_FALSE(read_framing_number(n, "v"));
}

}  // namespace
}  // namespace corv
