/*
 * Traces one distance field twice and joins the results into a single contour list. The plain
 * field gives the source contours first, because both the classification of the inner rings and
 * the reinstatement of lost outers read them. A reinforced copy of the field then gives the inner
 * rings, which are split by area into contours and fragments. Fragments and reinstated outers are
 * appended, so the sort by perimeter has to come last.
 */
#include "outline/mask_preprocess.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numbers>

#include "outline/level_rings.hpp"
#include "outline/mask_distance.hpp"
#include "outline/mask_threshold.hpp"
#include "outline/ring_resample.hpp"
#include "outline/thin_strokes.hpp"

namespace corv {

namespace {

constexpr double kSourceLevel = 0.5;
// The limit counts only when binarisation finds an opaque background. Otherwise the limit becomes
// 255 and every visible pixel is ink.
constexpr double kMaskThreshold = 180.0;

bool is_cover_class(ContourClass c) { return c == ContourClass::MajorOuter || c == ContourClass::SmallLegitimate; }

// Whether some cover ring has its first point, its middle point or its vertex centroid inside u.
bool covered(RingView u, std::span<const PreparedContour> inner) {
    // Three probes stand for the whole ring, so a ring that overlaps u with all three outside it
    // does not cover u. With 8 vertices the probes are vertex 0, vertex 4 and the mean of all
    // eight.
    for (const PreparedContour& c : inner) {
        if (!is_cover_class(c.contourClass)) continue;
        const Ring& r = c.points;
        const std::size_t n = r.size();
        if (n == 0) continue;
        if (ring_contains(u, r[0].x, r[0].y)) return true;
        const OutlinePoint mid = r[n / 2];
        if (ring_contains(u, mid.x, mid.y)) return true;
        double sx = 0, sy = 0;
        for (const OutlinePoint& p : r) {
            sx += p.x;
            sy += p.y;
        }
        if (ring_contains(u, sx / static_cast<double>(n), sy / static_cast<double>(n))) return true;
    }
    return false;
}

}  // namespace

void reinstate_lost_outers(std::vector<PreparedContour>& contours, std::span<const PreparedContour> source,
                           double frame_width, double frame_height, double margin) {
    const std::size_t classified = contours.size();
    std::vector<PreparedContour> added;
    for (const PreparedContour& u : source) {
        if (!is_cover_class(u.contourClass)) continue;
        // The copies wait in `added` until the loop ends, so a reinstated ring never counts as
        // cover for a later source outer.
        if (covered(u.points, std::span<const PreparedContour>(contours.data(), classified))) continue;
        Ring r = resample_ring_uniform(u.points);
        for (OutlinePoint& p : r) {
            p.x = clamp_ordered(p.x, margin, frame_width - margin);
            p.y = clamp_ordered(p.y, margin, frame_height - margin);
        }
        if (r.size() <= 2) continue;
        // Starting from a full copy keeps the class and the source perimeter, which the final sort
        // uses. Only the points are replaced, and sourceRing keeps the outline as it was before
        // resampling and clamping.
        PreparedContour copy = u;
        copy.points = std::move(r);
        copy.sourceRing = std::make_shared<const Ring>(u.points);
        copy.sourceHoles = std::make_shared<const std::vector<Ring>>(u.holes);
        copy.reinstated = true;
        added.push_back(std::move(copy));
    }
    for (PreparedContour& c : added) contours.push_back(std::move(c));
}

PrepareLevels prepare_levels(std::uint64_t width, std::uint64_t height, double frame_width, double frame_height,
                             double hole_diameter) {
    PrepareLevels lv;
    // The axis with fewer pixels per mm decides. For 1000 x 800 pixels on a 100 x 100 mm frame the
    // scales are 10 and 8, so 8 is used. A 3 mm hole then gives an inner level of 0.5 * 3 * 8 *
    // 0.58 = 6.96 pixels and a margin of 1.5 mm. The floor of 0.51 keeps the inner level above the
    // 0.5 of the source tracing even for tiny holes.
    lv.pixelsPerMm = std::min(static_cast<double>(width) / frame_width, static_cast<double>(height) / frame_height);
    lv.innerLevel = std::max(0.51, 0.5 * hole_diameter * lv.pixelsPerMm * 0.58);
    lv.margin = 0.5 * hole_diameter;
    return lv;
}

PreparedOutline prepare_outline_contours(std::span<const std::uint8_t> rgba, std::uint64_t width,
                                         std::uint64_t height, double frame_width, double frame_height,
                                         double hole_diameter, double pitch) {
    const std::vector<std::uint8_t> mask = binarize_outline_mask(rgba, width, height, kMaskThreshold, false);
    return prepare_outline_from_mask(mask, width, height, frame_width, frame_height, hole_diameter, pitch);
}

PreparedOutline prepare_outline_from_mask(std::span<const std::uint8_t> mask, std::uint64_t width,
                                          std::uint64_t height, double frame_width, double frame_height,
                                          double hole_diameter, double pitch) {
    PreparedOutline out;
    const std::vector<double> field = distance_transform_mask(mask, width, height);
    const ClassifyFrame frame{field, width, height, frame_width, frame_height, hole_diameter, pitch};
    {
        const std::vector<Ring> source_rings =
            extract_level_rings(field, width, height, frame_width, frame_height, kSourceLevel, 0.0);
        out.sourceContours = classify_contours(source_rings, {}, frame);
    }
    const PrepareLevels lv = prepare_levels(width, height, frame_width, frame_height, hole_diameter);
    std::vector<Ring> inner;
    {
        // Only the inner tracing sees the reinforced field. `frame` was built with the plain one,
        // so both classifications below still work from that.
        const std::vector<double> reinforced =
            reinforce_thin_strokes(mask, field, width, height, lv.innerLevel, lv.pixelsPerMm);
        inner = extract_level_rings(reinforced, width, height, frame_width, frame_height, lv.innerLevel, lv.margin);
    }
    // The reinforcement raises single pixels at the square end of a stroke a little over two
    // millimetres wide, and the inner tracing rings each of them. A ring smaller than one stone's
    // hole bounds nothing a stone could follow: it is neither a hole of the stroke nor a contour of
    // its own, only a fragment. A real dot that loses its inner ring this way is reinstated below
    // from its source outline.
    const double hole_area = std::numbers::pi * 0.25 * hole_diameter * hole_diameter;
    std::vector<Ring> resampled;
    std::vector<Ring> specks;
    resampled.reserve(inner.size());
    // The area is taken after resampling. A 3 mm hole has an area of about 7.07, so a ring of area
    // 6 becomes a speck, while one exactly equal to the hole stays a contour.
    for (const Ring& r : inner) {
        Ring s = resample_ring_uniform(r);
        if (s.size() <= 2) continue;
        (ring_area(s) < hole_area ? specks : resampled).push_back(std::move(s));
    }
    inner.clear();
    out.contours = classify_contours(resampled, out.sourceContours, frame);
    // The specks are classified on their own and without source contours, so none can become a
    // hole of a real contour or claim a source outline.
    for (PreparedContour& c : classify_contours(specks, {}, frame)) {
        // This class is not a cover class, so a speck left inside a source outer does not stop
        // that outer from being reinstated.
        c.contourClass = ContourClass::SubStoneFragment;
        c.holes.clear();
        c.sourceHoles = std::make_shared<const std::vector<Ring>>();
        out.contours.push_back(std::move(c));
    }

    reinstate_lost_outers(out.contours, out.sourceContours, frame_width, frame_height, lv.margin);
    // Equal perimeters keep the order of appending: classified contours, then fragments, then
    // reinstated outers.
    std::stable_sort(out.contours.begin(), out.contours.end(),
                     [](const PreparedContour& a, const PreparedContour& b) { return a.perimeter > b.perimeter; });
    return out;
}

}  // namespace corv
