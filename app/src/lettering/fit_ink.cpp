/*
 * Measures the requested text in three passes over the same boxes. The first turns the visible
 * boxes into one bounding rectangle for the region gate, the second compares their ink heights
 * with the pitch gate, and the third writes one record per box. Blank boxes are skipped by the
 * first two passes but kept in the third. A failed gate appends a sentence and lets the
 * measurement go on, so a result with issues still carries its figures.
 */
#include "lettering/fit_ink.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/number_text.hpp"
#include "lettering/lettering_measure.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// A NaN operand never wins, so one undefined corner cannot hide the others.
double min_skipping_nan(double a, double b) { return std::isnan(b) ? a : (std::isnan(a) ? b : std::fmin(a, b)); }
double max_skipping_nan(double a, double b) { return std::isnan(b) ? a : (std::isnan(a) ? b : std::fmax(a, b)); }

// One decimal for the reason texts. The assessment's own checks refuse non-finite figures before a
// verdict, but a measurement can still meet one (a density of 0 gives an infinite pitch): it is
// written as the page would print it rather than left undefined.
std::string one_place(double x) { return format_fixed_or_nonfinite(x, 1); }

}  // namespace

bool is_blank_text(std::string_view utf8) noexcept { return !has_visible_character(utf8); }

std::expected<json, std::string> measure_text_ink(const FitRequest& request) {
    const LetteringSpec& spec = request.spec;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Starting from opposite infinities lets the first corner that is not NaN replace both bounds.
    double min_x = kInf, min_y = kInf, max_x = -kInf, max_y = -kInf;
    bool any = false;
    for (const TextBox& box : request.boxes) {
        if (is_blank_text(box.text)) continue;
        any = true;
        const std::array<std::array<double, 2>, 4> corners{
            {{box.left, box.top}, {box.right, box.top}, {box.right, box.bottom}, {box.left, box.bottom}}};
        // After rotation any corner can be the outermost one, so all four are mapped. With `co` 0,
        // `si` 1 and an origin of (100, 50), the corner (10, -5) lands at (105, 60).
        for (const auto& [u, v] : corners) {
            const double x = spec.x + u * spec.co - v * spec.si;
            const double y = spec.y + u * spec.si + v * spec.co;
            min_x = min_skipping_nan(min_x, x);
            max_x = max_skipping_nan(max_x, x);
            min_y = min_skipping_nan(min_y, y);
            max_y = max_skipping_nan(max_y, y);
        }
    }
    if (!any) return std::unexpected(std::string(kNoMeasurableTextInk));

    const double width = max_x - min_x;
    const double height = max_y - min_y;
    const Region& region = request.region;
    json issues = json::array();
    // Written as plain comparisons so that a NaN operand leaves the gate closed.
    if (min_x < region.x || min_y < region.y || min_x + width > region.x + region.width ||
        min_y + height > region.y + region.height) {
        // Position counts as well as size: ink 40 mm wide starting at 70 ends at 110 and fails a
        // region from 0 to 100. Ink that just touches an edge passes.
        issues.push_back("Requested ink bounds " + one_place(width) + " \u00D7 " +
                         one_place(height) + " mm do not fit the available " +
                         one_place(region.width) + " \u00D7 " + one_place(region.height) +
                         " mm region at this position.");
    }

    const PhysicalSettings& physical = request.physical;
    const double pitch = stone_pitch(physical.diameter, physical.hole_extra, physical.gap, physical.density);
    // A line must be at least three pitches tall. At a pitch of 2.5 mm the gate is 7.5 mm: a
    // height of 7.5 passes, 7.4 does not. One short line is enough to raise the issue, and the
    // sentence quotes the smallest height.
    const double gate = 3 * pitch;
    bool below = false;
    double smallest = kInf;
    for (const TextBox& box : request.boxes) {
        if (is_blank_text(box.text)) continue;
        below = below || box.ink_height < gate;
        smallest = min_skipping_nan(smallest, box.ink_height);
    }
    if (below) {
        issues.push_back("Ink height " + one_place(smallest) + " mm is below the existing conservative " +
                         one_place(gate) +
                         " mm height gate. Increase lettering size or explicitly choose a heavier font/smaller "
                         "supported stone.");
    }

    json lines = json::array();
    // Blank lines are written too, so entry i of `lines` always belongs to box i of the request.
    for (const TextBox& box : request.boxes) {
        lines.push_back(json{{"advanceMM", finite_or_null(box.width)},
                             {"inkHeightMM", finite_or_null(box.ink_height)},
                             {"text", box.text}});
    }
    return json{{"ink",
                 json{{"height", finite_or_null(height)},
                      {"width", finite_or_null(width)},
                      {"x", finite_or_null(min_x)},
                      {"y", finite_or_null(min_y)}}},
                {"issues", std::move(issues)},
                {"lines", std::move(lines)},
                {"pitchMM", finite_or_null(pitch)}};
}

}  // namespace corv
