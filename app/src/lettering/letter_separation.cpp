/*
 * Turns stone centres into the text's own frame, sorts them into one index group per glyph box,
 * and reports the smallest hole gap between consecutive glyphs of a line. Groups hold indices into
 * the local points, so the same point array must serve both the grouping and the distance search.
 * The occupied rectangle is independent of this and works on whatever frame its points are in.
 */
#include "lettering/letter_separation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/json_access.hpp"
#include "lettering/centre_grid.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

GlyphBox box_of(const json& glyph) {
    const json& box = glyph.at("box");
    return {box.at("left").get<double>(), box.at("right").get<double>(), box.at("top").get<double>(),
            box.at("bottom").get<double>()};
}

// Resuming at i + 1 yields each index once and in ascending order, as nearest_group_distance
// expects. A point inside two overlapping boxes joins both groups.
std::vector<std::size_t> group_of(std::span<const FitPoint> local, const GlyphBox& box) {
    std::vector<std::size_t> group;
    for (std::size_t i = next_point_in_glyph_box(local, box, 0); i < local.size();
         i = next_point_in_glyph_box(local, box, i + 1)) {
        group.push_back(i);
    }
    return group;
}

}  // namespace

std::vector<FitPoint> text_local_points(const LetteringSpec& spec, std::span<const FitPoint> design) {
    std::vector<FitPoint> local;
    local.reserve(design.size());
    for (const FitPoint& p : design) {
        const double dx = p.x - spec.x;
        const double dy = p.y - spec.y;
        // Applies the inverse of the text's rotation: with co = 0 and si = 1, an offset of (0, 5)
        // becomes (5, 0).
        local.push_back({spec.co * dx + spec.si * dy, spec.co * dy - spec.si * dx});
    }
    return local;
}

std::size_t next_point_in_glyph_box(std::span<const FitPoint> local, const GlyphBox& box, std::size_t from) {
    for (std::size_t i = from; i < local.size(); ++i) {
        const FitPoint& p = local[i];
        // The half-open x range gives a point on a shared edge to one glyph: with boxes 0..10 and
        // 10..20, x = 10 belongs to the second.
        if (box.left <= p.x && p.x < box.right && box.top - kGlyphBoxSlackMM <= p.y &&
            p.y <= box.bottom + kGlyphBoxSlackMM) {
            return i;
        }
    }
    return local.size();
}

double nearest_group_distance(std::span<const FitPoint> points, std::span<const std::size_t> a,
                              std::span<const std::size_t> b) {
    double best = kInfinity;
    if (a.empty() || b.empty()) return best;
    const CentreGrid centres(points, b);
    // The point's own index goes along so that a stone found in both groups is not measured
    // against itself at distance 0.
    for (const std::size_t ia : a) best = std::fmin(best, centres.nearest(points[ia], ia));
    return best;
}

json measure_letter_separation(const LetteringSpec& spec, double diameter, double hole_extra,
                               std::span<const FitPoint> points, const json& glyphs) {
    json pairs = json::array();
    if (!glyphs.is_array() || glyphs.size() < 2) return pairs;
    const std::vector<FitPoint> local = text_local_points(spec, points);
    std::vector<std::vector<std::size_t>> groups;
    groups.reserve(glyphs.size());
    // One group per glyph, even an empty one, keeps groups[i] in step with glyphs[i].
    for (const json& glyph : glyphs) groups.push_back(group_of(local, box_of(glyph)));
    for (std::size_t i = 1; i < glyphs.size(); ++i) {
        const json& first = glyphs[i - 1];
        const json& second = glyphs[i];
        if (first.at("line") != second.at("line")) continue;
        // Rotation keeps distances, so local points give the same result as design points. An
        // empty group yields infinity, which finite_or_null receives below.
        const double distance = nearest_group_distance(local, groups[i - 1], groups[i]);
        // The gap runs edge to edge: centres 4 mm apart with diameter 3 and extra 0.2 leave 0.8,
        // and overlapping holes give a negative value. A jump in index, such as 3 to 5, marks a
        // word space; 3 to 4 does not.
        pairs.push_back(json{{"left", first.at("char")},
                             {"line", first.at("line")},
                             {"minimumHoleGapMM", finite_or_null(distance - diameter - hole_extra)},
                             {"note",
                              "Adjacent advance-box center groups; approximate kerning ownership. Global SVG spacing "
                              "validation is authoritative."},
                             {"right", second.at("char")},
                             {"wordSpace", second.at("index").get<double>() > first.at("index").get<double>() + 1}});
    }
    return pairs;
}

json occupied_rectangle(std::span<const FitPoint> points, double hole_diameter) {
    if (points.empty()) return nullptr;
    const double r = hole_diameter / 2;
    // The inverted infinite bounds let the first point set all four sides. Centres at x = 2 and 10
    // with a 3 mm hole give 0.5 to 11.5, a width of 11.
    double min_x = kInfinity, min_y = kInfinity, max_x = -kInfinity, max_y = -kInfinity;
    for (const FitPoint& p : points) {
        min_x = std::min(min_x, p.x - r);
        max_x = std::max(max_x, p.x + r);
        min_y = std::min(min_y, p.y - r);
        max_y = std::max(max_y, p.y + r);
    }
    return json{{"height", finite_or_null(max_y - min_y)},
                {"width", finite_or_null(max_x - min_x)},
                {"x", finite_or_null(min_x)},
                {"y", finite_or_null(min_y)}};
}

}  // namespace corv
