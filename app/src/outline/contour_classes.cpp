/*
 * Measures each ring, works out which rings contain it, finds the source contour it most likely
 * came from and derives its class from size, thickness and distance to its parent. All rings are
 * measured and nested before any is classed, because a record needs its parent's area and its own
 * list of holes. Thickness comes from the distance field of the frame, sampled inside the ring.
 * Where a source contour matches, its thickness, perimeter and compactness replace the ring's own
 * in the class rules.
 */
#include "outline/contour_classes.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <optional>

#include "outline/ring_arc.hpp"
#include "outline/ring_resample.hpp"

namespace corv {

namespace {

constexpr double kFourPi = 12.566370614359172;
constexpr double kPi = 3.141592653589793;
// Marks a ring that no larger ring contains; it must be tested before parent is used as an index.
constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

struct Measured {
    double area = 0;
    RingBox box;
    double perimeter = 0;
    std::uint64_t depth = 0;
    std::size_t parent = kNoParent;
};

// The thresholds of one call, from the hole diameter v and the pitch p.
struct Thresholds {
    // The initialisers read the parameters, which hide the fields v and p, so the order of the
    // fields does not matter. For v = 2 the fragment limits are a side of 1.44, a thickness of
    // 0.76 and the area of a disc of radius 0.84, about 2.22.
    explicit Thresholds(double v, double p)
        : fragmentSide(0.72 * v),
          fragmentArea(kPi * ((0.42 * v) * (0.42 * v))),
          fragmentThickness(0.38 * v),
          smallPerimeter(2.3 * p),
          smallSide(2.1 * v),
          fallbackDistance(0.55 * v),
          v(v),
          p(p) {}
    double fragmentSide;
    double fragmentArea;
    double fragmentThickness;
    double smallPerimeter;
    double smallSide;
    double fallbackDistance;
    double v;
    double p;
};

// Size must be at least 1, since size - 1 is the last index.
std::size_t clamp_index(double v, std::uint64_t size) {
    // floor/ceil results; negative and NaN become 0, beyond the last index the last.
    if (!(v > 0)) return 0;
    const double last = static_cast<double>(size - 1);
    // Compared as doubles before the cast, because converting a double beyond the integer's range
    // is undefined.
    if (v >= last) return static_cast<std::size_t>(size - 1);
    return static_cast<std::size_t>(v);
}

// Largest field value at a cell centre inside the ring, turned from pixels into frame units; 0
// when no sampled centre lies inside. Large boxes are sampled with a stride: a span of 90 columns
// gives 90 / 28 = 3, so 31 columns are read.
double thickness_in(RingView ring, const RingBox& box, const ClassifyFrame& f, double sx, double sy) {
    const std::size_t c0 = clamp_index(std::floor(box.min_x / sx), f.width);
    const std::size_t c1 = clamp_index(std::ceil(box.max_x / sx), f.width);
    const std::size_t r0 = clamp_index(std::floor(box.min_y / sy), f.height);
    const std::size_t r1 = clamp_index(std::ceil(box.max_y / sy), f.height);
    const std::size_t cs = c1 > c0 ? std::max<std::size_t>(1, (c1 - c0) / 28) : 1;
    const std::size_t rs = r1 > r0 ? std::max<std::size_t>(1, (r1 - r0) / 28) : 1;
    const std::size_t w = static_cast<std::size_t>(f.width);
    double best = 0;
    for (std::size_t r = r0; r <= r1; r += rs) {
        for (std::size_t c = c0; c <= c1; c += cs) {
            const double value = f.field[r * w + c];
            // The cheap comparison comes first, so the ring is walked only for a cell that would
            // raise the maximum. A NaN fails it and is passed over.
            if (value > best && ring_contains(ring, (static_cast<double>(c) + 0.5) * sx, (static_cast<double>(r) + 0.5) * sy)) {
                best = value;
            }
        }
    }
    // Field distances are in pixels, so the mean of the two cell sizes converts them.
    return best * ((sx + sy) / 2);
}

// Median distance from every g-th point of the reference ring to the parent ring.
double separation(RingView reference, RingView parent) {
    // Infinity makes a missing parent count as far away in the class rules.
    if (reference.empty() || parent.size() < 3) return INFINITY;
    // A ring of 100 points gets a stride of 3 and 34 distances.
    const std::size_t g = std::max<std::size_t>(1, reference.size() / 32);
    std::vector<double> d;
    for (std::size_t i = 0; i < reference.size(); i += g) d.push_back(distance_to_ring(reference[i].x, reference[i].y, parent));
    std::sort(d.begin(), d.end(), [](double a, double b) { return a < b; });
    // With an even count this is the upper of the two middle values.
    return d[d.size() / 2];
}

constexpr double kOnRing = 1e-7;

bool inside_or_on(RingView s, OutlinePoint q) {
    if (s.size() >= 3 && ring_contains(s, q.x, q.y)) return true;
    return distance_to_ring(q.x, q.y, s) <= kOnRing;
}

// A ring's box when all its coordinates are finite: a point beyond that box by more than the
// rounding of its edges' crossings and distances is neither inside the ring (a closed ring of finite
// points crosses any row an even number of times, all on one side of the point) nor on it.
struct FarTest {
    RingBox box;
    double slack = 0;
    // Stays false for an empty ring or one with a non-finite coordinate; the box may then be half
    // filled and must not be read.
    bool usable = false;

    explicit FarTest(RingView ring) {
        double magnitude = 0;
        for (const OutlinePoint& p : ring) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;
            box.add(p.x, p.y);
            magnitude = std::max({magnitude, std::fabs(p.x), std::fabs(p.y)});
        }
        usable = !ring.empty();
        // The allowance grows with the coordinates, as rounding does: at a magnitude of 200 it is
        // 1.3e-6.
        slack = kOnRing + 1e-6 + 1e-9 * magnitude;
    }
    // True proves the point is neither in nor on the ring; false proves nothing and the ring has
    // to be walked.
    bool far(OutlinePoint q) const {
        if (!usable) return false;
        const double reach = slack + 1e-9 * std::max(std::fabs(q.x), std::fabs(q.y));
        return q.x < box.min_x - reach || q.x > box.max_x + reach || q.y < box.min_y - reach || q.y > box.max_y + reach;
    }
    // No edge of the ring lies nearer to q than this, less the same rounding allowance; 0 when the
    // box cannot tell (a non-finite coordinate, or q within reach of the box).
    double distance_floor(OutlinePoint q) const {
        if (!usable) return 0;
        const double reach = slack + 1e-9 * std::max(std::fabs(q.x), std::fabs(q.y));
        // The largest overshoot along one axis never exceeds the true distance: for a box from 0
        // to 10 and q at (13, 14) it is 4, while the corner is 5 away.
        const double gap = std::max({box.min_x - q.x, q.x - box.max_x, box.min_y - q.y, q.y - box.max_y}) - reach;
        return gap > 0 ? gap : 0;
    }
};

}  // namespace

std::string_view contour_class_text(ContourClass c) {
    switch (c) {
        case ContourClass::PrimaryHole: return "primary_hole";
        case ContourClass::MajorOuter: return "major_outer";
        case ContourClass::SmallLegitimate: return "small_legitimate";
        case ContourClass::SubStoneFragment: return "sub_stone_fragment";
        case ContourClass::DecorativeNestedShadow: return "decorative_nested_shadow";
    }
    return "major_outer";
}

// The absolute value makes the result independent of the winding direction.
double ring_area(RingView ring) {
    if (ring.size() < 3) return 0;
    return std::fabs(shoelace_sum(ring)) / 2;
}

std::vector<PreparedContour> classify_contours(std::span<const Ring> rings, std::span<const PreparedContour> source,
                                               const ClassifyFrame& frame) {
    std::vector<PreparedContour> out;
    const std::size_t n = rings.size();
    if (n == 0) return out;
    const Thresholds th(frame.holeDiameter, frame.pitch);
    const double sx = frame.frameWidth / static_cast<double>(frame.width);
    const double sy = frame.frameHeight / static_cast<double>(frame.height);

    std::vector<Measured> m(n);
    for (std::size_t i = 0; i < n; ++i) {
        m[i].area = ring_area(rings[i]);
        m[i].box = ring_box(rings[i]);
        m[i].perimeter = cumulative_ring_lengths(rings[i]).back();
    }
    // Depth counts the larger rings that contain this ring's first point, and the parent is the
    // smallest of them. Areas of 100, 50 and 10 nested in one another get depths 0, 1 and 2, and
    // the innermost has the 50 as parent. The area must be strictly larger, so two equal rings
    // cannot contain each other.
    for (std::size_t j = 0; j < n; ++j) {
        if (rings[j].size() < 3) continue;
        const OutlinePoint p = rings[j][0];
        for (std::size_t k = 0; k < n; ++k) {
            if (k == j || rings[k].size() < 3 || !(m[k].area > m[j].area)) continue;
            const RingBox& b = m[k].box;
            if (!(p.x >= b.min_x && p.x <= b.max_x && p.y >= b.min_y && p.y <= b.max_y)) continue;
            if (!ring_contains(rings[k], p.x, p.y)) continue;
            ++m[j].depth;
            if (m[j].parent == kNoParent || m[k].area < m[m[j].parent].area) m[j].parent = k;
        }
    }
    std::vector<std::vector<Ring>> holes(n);
    for (std::size_t j = 0; j < n; ++j) {
        // Only odd depths are holes; a ring at depth 2 is an outer of its own and is not listed
        // under the hole around it.
        if (m[j].depth % 2 == 1 && m[j].parent != kNoParent) holes[m[j].parent].push_back(rings[j]);
    }
    std::vector<FarTest> source_far;
    source_far.reserve(source.size());
    for (const PreparedContour& s : source) source_far.emplace_back(s.points);
    // One shared copy per source contour, made up front, so that all records matched to the same
    // source point to the same ring and holes.
    std::vector<SharedRing> source_points;
    std::vector<SharedRings> source_holes;
    source_points.reserve(source.size());
    source_holes.reserve(source.size());
    for (const PreparedContour& s : source) {
        source_points.push_back(std::make_shared<const Ring>(s.points));
        source_holes.push_back(std::make_shared<const std::vector<Ring>>(s.holes));
    }

    for (std::size_t qi = 0; qi < n; ++qi) {
        const Ring& q = rings[qi];
        if (q.size() < 3) continue;
        const Measured& mq = m[qi];
        PreparedContour rec;
        rec.depth = mq.depth;
        rec.area = mq.area;
        rec.perimeter = mq.perimeter;
        rec.parentArea = mq.parent == kNoParent ? 0.0 : m[mq.parent].area;
        if (mq.perimeter > 1e-6) {
            // 4 pi A / P^2 is 1 for a circle and about 0.785 for a square; the clamps take up
            // rounding.
            double cp = kFourPi * mq.area / (mq.perimeter * mq.perimeter);
            if (cp < 0) cp = 0;
            if (cp > 1) cp = 1;
            rec.compactness = cp;
        }
        rec.bboxWidth = mq.box.max_x - mq.box.min_x;
        rec.bboxHeight = mq.box.max_y - mq.box.min_y;
        rec.maxInnerDistance = thickness_in(q, mq.box, frame, sx, sy);

        std::optional<std::size_t> match;
        if (!source.empty()) {
            const std::size_t count = q.size();
            // Four points a quarter of the index range apart; with 3 points the first one is
            // sampled twice.
            const OutlinePoint samples[4] = {q[0], q[count / 4], q[count / 2], q[3 * count / 4]};
            int best_score = 0;
            for (std::size_t si = 0; si < source.size(); ++si) {
                const PreparedContour& s = source[si];
                // Holes match only holes and outers only outers, and the source needs at least 45
                // percent of the ring's area: 4.5 for a ring of 10.
                if (s.depth % 2 != mq.depth % 2 || !(s.area >= 0.45 * mq.area)) continue;
                int score = 0;
                // The box test only saves the walk around the ring; the score is the same without
                // it.
                for (const OutlinePoint& sample : samples)
                    score += !source_far[si].far(sample) && inside_or_on(s.points, sample) ? 1 : 0;
                if (score == 0) continue;
                // On equal scores the smaller source wins, which prefers the tightest contour
                // around the ring. A match is already set there, because a score of 0 was skipped
                // above.
                if (score > best_score || (score == best_score && s.area < source[*match].area)) {
                    best_score = score;
                    match = si;
                }
            }
            if (!match) {
                // Only a source nearer than the fallback distance is taken, the first of the
                // nearest. A ring lies no nearer than its box, so a source whose box is already as
                // far as that bound can neither be taken nor come first, and its ring is not
                // walked: on a board of thousands of squares this search was the whole of the
                // preparation's time.
                double nearest = INFINITY;
                std::optional<std::size_t> near_match;
                for (std::size_t si = 0; si < source.size(); ++si) {
                    const PreparedContour& s = source[si];
                    if (s.depth % 2 != mq.depth % 2 || !(s.area >= 0.45 * mq.area)) continue;
                    if (!(source_far[si].distance_floor(q[0]) < std::min(nearest, th.fallbackDistance))) continue;
                    const double d = distance_to_ring(q[0].x, q[0].y, s.points);
                    if (d < nearest) {
                        nearest = d;
                        near_match = si;
                    }
                }
                if (near_match && nearest < th.fallbackDistance) match = near_match;
            }
        }

        const double b = std::max(rec.bboxWidth, rec.bboxHeight);
        const PreparedContour* ms = match ? &source[*match] : nullptr;
        // The matched source supplies t, l and cp, while the longest side, the area and the
        // perimeter in the size test stay those of the ring itself.
        const double t = ms ? ms->maxInnerDistance : rec.maxInnerDistance;
        const double l = ms ? ms->perimeter : rec.perimeter;
        const double cp = ms ? ms->compactness : rec.compactness;
        const RingView reference = ms ? RingView(ms->points) : RingView(q);
        auto size_test = [&] {
            return rec.perimeter < th.smallPerimeter && b < th.smallSide ? ContourClass::SmallLegitimate
                                                                         : ContourClass::MajorOuter;
        };
        const double v = th.v, p = th.p;
        if (mq.depth % 2 == 1) {
            // Odd depth decides before the source's class is consulted.
            rec.contourClass = ContourClass::PrimaryHole;
        } else if (ms && ms->depth >= 2 && ms->contourClass == ContourClass::DecorativeNestedShadow) {
            // A shadow verdict on the source is inherited, even when the ring itself now lies at
            // depth 0.
            rec.contourClass = ContourClass::DecorativeNestedShadow;
        } else if (mq.depth == 0) {
            // All three limits must be undercut; a thin but long ring goes on to the size test.
            rec.contourClass = b < th.fragmentSide && mq.area < th.fragmentArea && t < th.fragmentThickness
                                   ? ContourClass::SubStoneFragment
                                   : size_test();
        } else {
            const RingView parent = mq.parent == kNoParent ? RingView() : RingView(rings[mq.parent]);
            const double e = separation(reference, parent);
            const double parent_area = mq.parent == kNoParent ? 0.0 : m[mq.parent].area;
            // Separation relative to the radius of a circle with the parent's area: an area of 314
            // gives about 10, so a separation of 2 gives 0.2. The floor avoids a division by zero.
            const double r = e / std::max(std::sqrt(parent_area / kPi), 1e-6);
            // Evidence of a real feature, which blocks the first and third shadow rules. With v =
            // 2, e = 1.4, r = 0.3 and t = 0.9 it holds, so the ring goes to the size test even
            // when its cp is 0.4.
            const bool d_real = e >= 0.65 * v && r >= 0.26 && t >= 0.44 * v;
            const bool b_long = l < 3.2 * p || r < 0.28 || t < 0.34 * v || e < 0.85 * v;
            bool shadow = cp < 0.5 && t < 0.56 * v && b_long && !d_real;
            // This rule need not ask d_real: e below 0.6 v or r below 0.25 already contradicts it.
            if (t < 0.6 * v && (e < 0.6 * v || r < 0.25) && (r < 0.16 || t < 0.68 * v)) shadow = true;
            if (t < 0.48 * v && l < 2.35 * p && !d_real) shadow = true;
            rec.contourClass = shadow ? ContourClass::DecorativeNestedShadow : size_test();
        }

        rec.points = q;
        rec.holes = holes[qi];
        if (ms) {
            rec.sourceHoles = source_holes[*match];
            rec.sourceRing = source_points[*match];
        } else {
            // An unmatched record falls back on its own holes, so sourceHoles is set on both paths
            // while sourceRing stays null.
            rec.sourceHoles = std::make_shared<const std::vector<Ring>>(rec.holes);
        }
        out.push_back(std::move(rec));
    }
    // Stable, so rings of equal perimeter keep their list order.
    std::stable_sort(out.begin(), out.end(),
                     [](const PreparedContour& a, const PreparedContour& b) { return a.perimeter > b.perimeter; });
    return out;
}

}  // namespace corv
