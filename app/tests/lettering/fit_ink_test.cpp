// The ink measurement that opens every fit assessment: which lines count, where the rotated ink
// lies, and the two gates with the figures the page shows.

#include "lettering/fit_ink.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "lettering/fit_request_fixture.hpp"

namespace corv::fit_ink_test {
namespace {

using json = nlohmann::json;

// Everything except the boxes comes from the shared fixture. Tests that leave the spec alone rely
// on its placement adding no shift or turn, because they expect the ink exactly where the box was
// drawn.
FitRequest ink_request(std::vector<TextBox> boxes) {
    FitRequest r = test::fit_frame_request();
    r.boxes = std::move(boxes);
    return r;
}

// The advance is derived as right - left, while the ink height is a separate figure not tied to
// top and bottom: the default 30 goes with boxes only 8 tall. That default stays well above the 9
// mm height gate, so a test meets that gate only by passing its own height.
TextBox box(std::string text, double left, double right, double top, double bottom, double ink_height = 30) {
    return {std::move(text), right - left, ink_height, left, right, top, bottom};
}

TEST(FitInk, BlankTextIsThePageTrimSet) {
    const struct {
        const char* text;
        bool blank;
    } cases[] = {
        {"", true},
        {" \t\n\r\v\f", true},
        {"\u00A0\u3000", true},
        {"\u1680\u2000\u200A\u2028\u2029\u202F\u205F\uFEFF", true},
        {"\u0085", false},  // the page's trim keeps NEL
        {"\u200B", false},
        {" A ", false},
    };
    // A text is blank when trimming leaves nothing, so " A " is not blank although both ends would
    // be cut. The text is streamed because the cases carry no name of their own.
    for (const auto& c : cases) EXPECT_EQ(is_blank_text(c.text), c.blank) << c.text;
}

TEST(FitInk, BoundsComeFromVisibleLinesOnly) {
    // The blank second line has by far the larger box. If it counted, the ink would start at x
    // -100, y -50 and measure 200 by 100 instead of 20 by 8.
    auto two = measure_text_ink(ink_request({box("AB", 0, 20, -8, 0), box(" \t", -100, 100, -50, 50)}));
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ((*two)["ink"], (json{{"x", 0.0}, {"y", -8.0}, {"width", 20.0}, {"height", 8.0}}));
    ASSERT_EQ((*two)["lines"].size(), 2u);
    // A blank line is left out of the bounds but keeps its entry in the list, so indexes still
    // match the boxes. Its advance is 100 - (-100) = 200.
    EXPECT_EQ((*two)["lines"][1], (json{{"text", " \t"}, {"advanceMM", 200.0}, {"inkHeightMM", 30.0}}));
    EXPECT_EQ((*two)["pitchMM"], 3.0);

    for (const char* blank : {"\u00A0\u3000", ""}) {
        auto none = measure_text_ink(ink_request({box(blank, 0, 20, -8, 0)}));
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error(), "No measurable text ink");
    }
    EXPECT_EQ(measure_text_ink(ink_request({})).error(), "No measurable text ink");
    // NEL is not blank to the trim, so a line holding nothing else still counts as visible ink and
    // the measurement succeeds.
    EXPECT_TRUE(measure_text_ink(ink_request({box("\u0085", 0, 20, -8, 0)})));

    // A quarter turn about the anchor (10, 20).
    FitRequest turned = ink_request({box("A", 0, 30, -8, 0)});
    // With co 0 and si 1 a point (x, y) lands on (10 - y, 20 + x). The box 0..30 by -8..0
    // therefore covers 10..18 by 20..50, which is 8 wide and 30 high. Setting the cosine and sine
    // directly keeps the figures exact, so plain equality works.
    turned.spec.x = 10;
    turned.spec.y = 20;
    turned.spec.co = 0;
    turned.spec.si = 1;
    auto quarter = measure_text_ink(turned);
    ASSERT_TRUE(quarter);
    EXPECT_EQ((*quarter)["ink"], (json{{"x", 10.0}, {"y", 20.0}, {"width", 8.0}, {"height", 30.0}}));

    // One undefined corner does not hide the others; a non-finite pitch is written as null.
    FitRequest nan_box = ink_request({box("A", 0, 20, -8, 0), box("B", std::nan(""), 30, -8, 0)});
    nan_box.physical.density = -1;
    auto skipped = measure_text_ink(nan_box);
    ASSERT_TRUE(skipped);
    // Only the corners at B's NaN left edge drop out; its right edge at 30 still widens the ink.
    // Dropping the whole box would give 20.
    EXPECT_EQ((*skipped)["ink"]["width"], 30.0);
    EXPECT_TRUE((*skipped)["pitchMM"].is_null());
    // B's advance is 30 - NaN, so it is NaN too. A NaN stored as a JSON number would not pass
    // is_null(), so a real null has to be written.
    EXPECT_TRUE((*skipped)["lines"][1]["advanceMM"].is_null());
}

TEST(FitInk, GatesAddIssuesInOrder) {
    // The figures are rounded to one decimal but compared unrounded: a region 7.95 wide prints as
    // 8.0 and still refuses ink 8 wide. The height text does the same with 8.96 against 9.0.
    const std::string region_issue =
        "Requested ink bounds 8.0 \u00D7 30.0 mm do not fit the available 8.0 \u00D7 60.0 mm region at this position.";
    const std::string height_issue =
        "Ink height 9.0 mm is below the existing conservative 9.0 mm height gate. Increase lettering size or "
        "explicitly choose a heavier font/smaller supported stone.";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        // Given as x, y, width, height. Edges are inclusive, so a region equal to the ink passes,
        // and position matters as well as size: one starting at 10.5 refuses ink starting at 10
        // despite having room. A NaN region raises no issue.
        Region region;
        std::vector<double> ink_heights;  // one visible line each, the quarter-turned box
        std::vector<std::string> issues;
    } cases[] = {
        {"inside", {0, 0, 20, 60}, {30}, {}},
        {"exactly the ink", {10, 20, 8, 30}, {30}, {}},
        {"7.95 wide", {0, 0, 7.95, 60}, {30}, {region_issue}},
        {"left of the region", {10.5, 0, 20, 60}, {30}, {"Requested ink bounds 8.0 \u00D7 30.0 mm do not fit the "
                                                        "available 20.0 \u00D7 60.0 mm region at this position."}},
        {"NaN region", {nan, nan, nan, nan}, {30}, {}},
        {"8.96 tall", {0, 0, 20, 60}, {8.96}, {height_issue}},
        {"exactly the gate", {0, 0, 20, 60}, {9}, {}},
        {"smallest of all lines", {0, 0, 20, 60}, {30, 8.96, 8.99}, {height_issue}},
        {"both, region first", {0, 0, 7.95, 60}, {8.96}, {region_issue, height_issue}},
    };
    for (const auto& c : cases) {
        std::vector<TextBox> boxes;
        // The lines share one rectangle, so the ink stays 8 by 30 however many there are and only
        // the heights vary. With 30, 8.96 and 8.99 two lines are under the gate, yet a single
        // issue is expected, for the smallest.
        for (double h : c.ink_heights) boxes.push_back(box("A", 0, 30, -8, 0, h));
        FitRequest r = ink_request(boxes);
        r.spec.x = 10;
        r.spec.y = 20;
        r.spec.co = 0;
        r.spec.si = 1;
        r.region = c.region;
        auto m = measure_text_ink(r);
        ASSERT_TRUE(m) << c.what;
        // The whole list is compared, so order and count both matter. A case without issues needs
        // an empty array here; a missing key would read as null and fail.
        EXPECT_EQ((*m)["issues"], json(c.issues)) << c.what;
    }
}

}  // namespace
}  // namespace corv::fit_ink_test
