/*
 * Turns face landmarks, a gray plane and its local mean into four planes: the face area, pixels to
 * hold dark, pixels to hold light, and a floor level per pixel. build_face_feature_masks feeds
 * each complete face to one FeatureBuilder, whose planes accumulate over the faces. For each face
 * the builder first measures brightness quantiles and stroke widths, then rasterizes each
 * feature's region and marks pixels in it by comparing them with the region's quantiles and their
 * surroundings. The order of the features matters, because later steps clear or respect what
 * earlier ones marked.
 */
#include "portrait/face_feature_masks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "portrait/brightness_quantiles.hpp"
#include "portrait/cv_operations.hpp"

namespace corv {
namespace {

// Landmark indices of the 478-point face mesh with irises.
constexpr std::array<int, 36> kFaceOval = {10,  338, 297, 332, 284, 251, 389, 356, 454, 323, 361, 288,
                                           397, 365, 379, 378, 400, 377, 152, 148, 176, 149, 150, 136,
                                           172, 58,  132, 93,  234, 127, 162, 21,  54,  103, 67,  109};
// The first five indices follow the upper edge, the last five come back along the lower one, so
// the list closes into a polygon.
constexpr std::array<int, 10> kLeftBrow = {70, 63, 105, 66, 107, 55, 65, 52, 53, 46};
constexpr std::array<int, 10> kRightBrow = {300, 293, 334, 296, 336, 285, 295, 282, 283, 276};
constexpr std::array<int, 5> kLeftBrowUpper = {70, 63, 105, 66, 107};
constexpr std::array<int, 5> kRightBrowUpper = {300, 293, 334, 296, 336};
constexpr std::array<int, 7> kNoseBridge = {168, 6, 197, 195, 5, 4, 1};
constexpr std::array<int, 5> kLeftNostril = {48, 64, 98, 97, 2};
constexpr std::array<int, 5> kRightNostril = {2, 326, 327, 294, 278};
constexpr std::array<int, 20> kOuterLips = {61, 185, 40, 39, 37, 0, 267, 269, 270, 409,
                                            291, 375, 321, 405, 314, 17, 84, 181, 91, 146};
constexpr std::array<int, 20> kInnerLips = {78, 191, 80, 81, 82, 13, 312, 311, 310, 415,
                                            308, 324, 318, 402, 317, 14, 87, 178, 88, 95};
constexpr std::array<int, 11> kInnerUpperLip = {78, 191, 80, 81, 82, 13, 312, 311, 310, 415, 308};
constexpr std::array<int, 3> kLowerLip = {84, 17, 314};
// The run of kFaceOval from 454 through 152 to 234, used as an open line.
constexpr std::array<int, 21> kJaw = {454, 323, 361, 288, 397, 365, 379, 378, 400, 377, 152,
                                      148, 176, 149, 150, 136, 172, 58,  132, 93,  234};
// The mouth line: the corners, the inner corners and the midpoints of the inner lips' facing pairs.
constexpr std::array<std::array<int, 2>, 9> kMouthMidpoints = {
    {{95, 191}, {88, 80}, {178, 81}, {87, 82}, {14, 13}, {317, 312}, {402, 311}, {318, 310}, {324, 415}}};

// `upper` and `lower` both run from corner_a to corner_b and share those two end points; add_eye
// relies on this when it joins them into one outline.
struct Eye {
    std::array<int, 9> upper;
    std::array<int, 9> lower;
    int corner_a;
    int corner_b;
    int iris;
    std::array<int, 4> ring;
};
constexpr std::array<Eye, 2> kEyes = {{
    {{33, 246, 161, 160, 159, 158, 157, 173, 133}, {33, 7, 163, 144, 145, 153, 154, 155, 133}, 33, 133, 468,
     {469, 470, 471, 472}},
    {{263, 466, 388, 387, 386, 385, 384, 398, 362}, {263, 249, 390, 373, 374, 380, 381, 382, 362}, 263, 362, 473,
     {474, 475, 476, 477}},
}};

// The negated test sends NaN to 0 along with negative values, and both bounds are checked before
// the cast because converting an out-of-range double to int is undefined. Values in range are
// truncated: 12.9 gives 12.
int clamp_pixel(double v) {
    if (!(v >= 0)) return 0;
    return v >= kPortraitLast ? kPortraitLast : static_cast<int>(v);
}

double point_distance(const LandmarkPoint& a, const LandmarkPoint& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Sixteen mask bytes as one value.
typedef std::uint8_t Bytes16 __attribute__((vector_size(16)));
// combine_into has no loop for a remainder, so the plane must divide evenly: 409,600 bytes are
// 25,600 steps.
static_assert(kPortraitPlaneSize % sizeof(Bytes16) == 0);

// into[i] = combine(into[i], from[i], 1) over the whole plane, sixteen bytes at a time.
template <class Combine>
void combine_into(BytePlane& into, const BytePlane& from, Combine combine) {
    const Bytes16 one = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (std::size_t i = 0; i < kPortraitPlaneSize; i += sizeof(Bytes16)) {
        Bytes16 to;
        Bytes16 add;
        std::memcpy(&to, into.data() + i, sizeof to);
        std::memcpy(&add, from.data() + i, sizeof add);
        to = combine(to, add, one);
        std::memcpy(into.data() + i, &to, sizeof to);
    }
}

// into[i] |= (from[i] != 0).
void merge_into(BytePlane& into, const BytePlane& from) {
    // A vector comparison yields 0xFF in each true lane, and the mask with one reduces that to 1.
    // Bytes already in `into` stay as they are, so it holds only 0 and 1 if it started that way.
    combine_into(into, from,
                 [](Bytes16 to, Bytes16 add, Bytes16 one) { return to | (reinterpret_cast<Bytes16>(add != 0) & one); });
}

// into[i] = (into[i] | from[i]) != 0.
void join_into(BytePlane& into, const BytePlane& from) {
    // Unlike merge_into this also normalizes the target: a 255 already in `into` becomes 1.
    combine_into(into, from,
                 [](Bytes16 to, Bytes16 add, Bytes16 one) { return reinterpret_cast<Bytes16>((to | add) != 0) & one; });
}

// The masks are small regions of a whole plane: eight clear pixels at a time are passed over in
// one test.
PixelIndices set_pixels(const BytePlane& mask) {
    // The indices come out ascending, row by row. With only pixel 9 set, the sixteen-byte test
    // fails, the eight-byte test skips 0 ... 7, and the next round scans 8 ... 15 and finds it.
    PixelIndices out;
    const std::size_t n = mask.size();
    std::size_t i = 0;
    while (i < n) {
        if (n - i >= 16) {
            std::uint64_t words[2];
            std::memcpy(words, mask.data() + i, sizeof words);
            if ((words[0] | words[1]) == 0) {
                i += 16;
                continue;
            }
        }
        if (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, mask.data() + i, sizeof word);
            if (word == 0) {
                i += 8;
                continue;
            }
        }
        // A tail shorter than eight bytes goes straight to this scan, so the word reads above
        // never pass the end of the mask.
        const std::size_t stop = std::min(n, i + 8);
        for (; i < stop; ++i) {
            if (mask[i] != 0) out.push_back(static_cast<std::uint32_t>(i));
        }
    }
    return out;
}

// Visits the pixels with integer coordinates within `radius` of (cx, cy), row by row.
template <class Visit>
void for_disc(double cx, double cy, double radius, Visit visit) {
    // The box is a pixel wider than the disc and clamped to the plane, so `visit` gets only valid
    // coordinates even when the centre lies outside; the distance test then decides. Centre (10.5,
    // 20) with radius 2 visits columns 9 ... 12 in rows 19 ... 21, twelve pixels.
    const int x0 = clamp_pixel(std::floor(cx - radius - 1));
    const int x1 = clamp_pixel(std::ceil(cx + radius + 1));
    const int y0 = clamp_pixel(std::floor(cy - radius - 1));
    const int y1 = clamp_pixel(std::ceil(cy + radius + 1));
    const double r2 = radius * radius;
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            const double dx = x - cx;
            const double dy = y - cy;
            if (dx * dx + dy * dy <= r2) visit(x, y);
        }
    }
}

using Mask = std::expected<BytePlane, std::string>;
using Quantiles = std::expected<std::pair<double, double>, std::string>;

// One portrait's masks, built face by face.
class FeatureBuilder {
public:
    // `gray` and `mean` are views, so the caller's planes must outlive the builder.
    FeatureBuilder(kv_cv_path640_fn raster, kv_cv_dilate640_fn dilate, std::span<const float> gray,
                   std::span<const float> mean, double pitch)
        : raster_(raster), dilate_(dilate), gray_(gray), mean_(mean), pitch_(pitch) {
        out_.face.assign(kPortraitPlaneSize, 0);
        out_.dark.assign(kPortraitPlaneSize, 0);
        out_.light.assign(kPortraitPlaneSize, 0);
        out_.floor = zeroed_float_plane();
    }

    std::expected<void, std::string> add_face(const FaceLandmarks& face);
    // Moves the planes out, so it comes after the last add_face.
    FaceFeatureMasks take() { return std::move(out_); }

private:
    double v(std::size_t i) const { return gray_[i]; }
    // Strict: with a mean of 120 and `by` 3, a pixel of 117 does not count and one of 116 does.
    bool darker(std::size_t i, double by) const { return static_cast<double>(mean_[i]) - gray_[i] > by; }

    // This and stroke_curve read face_, which is null until add_face sets it, so they work only
    // while a face is being added. The indices must be in walking order along the outline.
    Mask fill(std::span<const int> ids) const {
        return rasterize_path640(raster_, smooth_landmark_contour(*face_, ids, true), kPathFill, 1);
    }
    Mask stroke_curve(std::span<const int> ids, int width) const {
        return rasterize_path640(raster_, smooth_landmark_contour(*face_, ids, false), kPathStroke, width);
    }
    Mask stroke_points(std::span<const LandmarkPoint> points, int width) const {
        return rasterize_path640(raster_, points, kPathStroke, width);
    }
    // Callers test the region's size first, so a tiny or empty region skips its feature instead of
    // failing the whole portrait.
    Quantiles quantiles(const PixelIndices& region, double a, double b) const {
        return quantile_pair(gather_values(gray_, region), a, b);
    }
    // Sets in `dark` the 8-connected components of the candidates with more than `over` pixels.
    void mark_components(const BytePlane& candidates, std::size_t over) {
        for (const PixelIndices& component : mask_components640(candidates)) {
            // With `over` 4 the smallest component kept has five pixels. Components only add to
            // `dark`; marks already there stay.
            if (component.size() <= over) continue;
            for (const std::uint32_t i : component) out_.dark[i] = 1;
        }
    }
    // Taking the larger level makes overlapping strokes and overlapping faces independent of their
    // order.
    void raise_floor(std::size_t i, float level) { out_.floor[i] = std::max(out_.floor[i], level); }
    // Marks the dark spots of a feature's region (brows, nostrils): pixels in the lower `reach` of
    // the region's spread between its `low` and `high` quantiles and darker than their
    // surroundings by more than `darker_by`, kept as components of more than `over` pixels. A
    // region of fewer than `min_pixels` pixels or a spread below `min_spread` marks nothing.
    struct DarkRegionRule {
        // The rules are filled by position at the calls, so reordering these fields silently
        // changes what the numbers mean.
        std::size_t min_pixels;
        double low;
        double high;
        double min_spread;
        double reach;
        double darker_by;
        std::size_t over;
    };
    std::expected<void, std::string> mark_dark_region(const PixelIndices& region, const DarkRegionRule& rule) {
        if (region.size() < rule.min_pixels) return {};
        const auto q = quantiles(region, rule.low, rule.high);
        if (!q) return std::unexpected(q.error());
        const auto [lo, hi] = *q;
        const double d = hi - lo;
        if (d < rule.min_spread) return {};
        BytePlane candidates(kPortraitPlaneSize, 0);
        for (const std::uint32_t i : region) {
            // Both tests must hold. With the brow rule, quantiles of 80 and 130 give a spread of
            // 50 and a limit of 80 + 0.26 * 50 = 93: a pixel of 90 is kept where its surroundings
            // average 94, but not where they average 92.
            candidates[i] = v(i) <= lo + rule.reach * d && darker(i, rule.darker_by) ? 1 : 0;
        }
        mark_components(candidates, rule.over);
        return {};
    }

    // Marks a feature's dark line (a lid, the lips' parting) and the dark pixels of its area from the
    // area's low quantile `lo` and spread `d`: each line pixel darker than its surroundings by more
    // than `line_darker_by` or in the lower `line_reach` of the spread and, where the spread reaches
    // `min_spread`, each area pixel in the lower `area_reach` of it and darker by more than 2.5.
    struct DarkLineRule {
        double line_darker_by;
        double line_reach;
        double min_spread;
        double area_reach;
    };
    void mark_dark_line(const PixelIndices& line, const PixelIndices& area, double lo, double d,
                        const DarkLineRule& rule) {
        for (const std::uint32_t i : line) {
            // On the line either test is enough, while the area below needs both. For a lid with
            // `lo` 60 and spread 50, a line pixel passes at 72.5 or less, or when more than 2.5
            // darker than its surroundings; an area pixel must be at 68 or less and also darker.
            if (darker(i, rule.line_darker_by) || v(i) <= lo + rule.line_reach * d) out_.dark[i] = 1;
        }
        // A flat area stops here with its line already marked, so slight noise is not taken for a
        // feature.
        if (!(d >= rule.min_spread)) return;
        for (const std::uint32_t i : area) {
            if (v(i) <= lo + rule.area_reach * d && darker(i, 2.5)) out_.dark[i] = 1;
        }
    }

    std::expected<void, std::string> add_brows(BytePlane& brows);
    std::expected<void, std::string> add_eye(const Eye& eye, BytePlane& eyes);
    std::expected<void, std::string> add_nose();
    std::expected<void, std::string> add_mouth();
    std::expected<void, std::string> add_jaw();
    void add_eye_surroundings(const BytePlane& eyes, const BytePlane& brows);

    kv_cv_path640_fn raster_;
    kv_cv_dilate640_fn dilate_;
    std::span<const float> gray_;
    std::span<const float> mean_;
    double pitch_;
    FaceFeatureMasks out_;

    // The face at hand and its measures.
    const FaceLandmarks* face_ = nullptr;
    // Quantiles of this face's oval that act as its own brightness scale: q20_ bounds the jaw's
    // shadow, q35_ the floors and the shadows around the eyes, q55_ the test for teeth.
    double q20_ = 0, q35_ = 0, q55_ = 0;
    double iris_distance_ = 0;
    int k0_ = 0, kA_ = 0, kB_ = 0;
};

// Order matters: the eyes follow the brows because a highlight clears dark marks beneath it, and
// the surroundings come last because they need the finished eye and brow planes. `face` is kept by
// pointer, so it must stay alive during the call.
std::expected<void, std::string> FeatureBuilder::add_face(const FaceLandmarks& face) {
    face_ = &face;
    auto oval = fill(kFaceOval);
    if (!oval) return std::unexpected(oval.error());
    merge_into(out_.face, *oval);
    const PixelIndices region = set_pixels(*oval);
    // Too small to measure, which is not a failure: the oval stays in the face mask and no feature
    // is marked.
    if (region.size() < 32) return {};
    const auto outer = quantiles(region, 0.2, 0.8);
    if (!outer) return std::unexpected(outer.error());
    const auto middle = quantiles(region, 0.35, 0.55);
    if (!middle) return std::unexpected(middle.error());
    q20_ = outer->first;
    q35_ = middle->first;
    q55_ = middle->second;

    const double rB = std::max(0.36 * pitch_, 2.5);
    iris_distance_ = std::max(point_distance(face[468], face[473]), 16.0);
    // Stroke width from the iris distance, held down by the dot pitch. An iris distance of 100 and
    // a pitch of 12 give min(7, 4.32), rounded to 4.
    k0_ = static_cast<int>(std::round(std::min(std::max(0.07 * iris_distance_, 3.0), rB)));
    kA_ = std::max(k0_, 2);
    kB_ = std::min(kA_, 6);

    BytePlane brows;
    if (auto r = add_brows(brows); !r) return r;
    BytePlane eyes(kPortraitPlaneSize, 0);
    for (const Eye& eye : kEyes) {
        if (auto r = add_eye(eye, eyes); !r) return r;
    }
    if (auto r = add_nose(); !r) return r;
    if (auto r = add_mouth(); !r) return r;
    if (auto r = add_jaw(); !r) return r;
    add_eye_surroundings(eyes, brows);
    return {};
}

std::expected<void, std::string> FeatureBuilder::add_brows(BytePlane& brows) {
    // Both brows share one plane, so their quantiles are taken together and one brow is judged on
    // the same scale as the other.
    BytePlane shape(kPortraitPlaneSize, 0);
    const auto add = [&](const Mask& m) -> std::expected<void, std::string> {
        if (!m) return std::unexpected(m.error());
        merge_into(shape, *m);
        return {};
    };
    if (auto r = add(fill(kLeftBrow)); !r) return r;
    if (auto r = add(fill(kRightBrow)); !r) return r;
    // The stroke straddles the upper edge, so the region also takes in pixels just above the
    // polygon.
    if (auto r = add(stroke_curve(kLeftBrowUpper, kB_ + 2)); !r) return r;
    if (auto r = add(stroke_curve(kRightBrowUpper, kB_ + 2)); !r) return r;
    auto grown = dilate_mask640(dilate_, shape, 3);
    if (!grown) return std::unexpected(grown.error());
    // The caller gets the whole grown region, not the marked pixels, so add_eye_surroundings
    // leaves a brow alone even where the rule finds nothing dark.
    brows = std::move(*grown);
    return mark_dark_region(set_pixels(brows), {12, 0.22, 0.82, 10, 0.26, 3, 4});
}

std::expected<void, std::string> FeatureBuilder::add_eye(const Eye& eye, BytePlane& eyes) {
    const FaceLandmarks& L = *face_;
    const double e = point_distance(L[static_cast<std::size_t>(eye.corner_a)], L[static_cast<std::size_t>(eye.corner_b)]);
    // An eye this narrow is left out altogether, so it does not enter `eyes` either.
    if (e < 7) return {};
    // The upper lid, then the lower lid back without the corners it shares with it.
    std::array<int, 16> outline{};
    std::copy(eye.upper.begin(), eye.upper.end(), outline.begin());
    // Seven indices go in after the nine upper ones. For the first eye that is 155, 154, 153, 145,
    // 144, 163, 7, which leads back to 33 without repeating a corner; a repeated corner would put
    // a zero-length step in the contour.
    std::copy(eye.lower.rbegin() + 1, eye.lower.rend() - 1, outline.begin() + 9);
    auto polygon = fill(outline);
    if (!polygon) return std::unexpected(polygon.error());
    merge_into(eyes, *polygon);
    auto grown = dilate_mask640(dilate_, *polygon, 3);
    if (!grown) return std::unexpected(grown.error());
    auto lid = stroke_curve(eye.upper, std::min(kA_, 5) + 1);
    if (!lid) return std::unexpected(lid.error());

    const PixelIndices around = set_pixels(*grown);
    const LandmarkPoint C = L[static_cast<std::size_t>(eye.iris)];
    double ring = 0;
    for (const int r : eye.ring) ring += point_distance(C, L[static_cast<std::size_t>(r)]);
    // The mean distance to the four ring points, bounded by the eye's width. A mean of 6 stays 6
    // in an eye 30 px wide, where the bound is 9, but becomes 3.6 in one 12 px wide.
    const double iris_radius = std::min(std::max(0.3 * e, 3.0), std::max(2.5, ring / 4.0));
    if (around.size() >= 8) {
        const auto q = quantiles(around, 0.25, 0.82);
        if (!q) return std::unexpected(q.error());
        const auto [lo, hi] = *q;
        const double d = hi - lo;
        mark_dark_line(set_pixels(*lid), around, lo, d, {2.5, 0.25, 10, 0.16});
        // The iris needs the eye's upper quantile; an eye too small to measure has none.
        for_disc(C.x, C.y, iris_radius, [&](int x, int y) {
            // Leaves out only the brightest pixels: with quantiles of 60 and 110 the limit is
            // 102.5.
            if (v(pixel_index(x, y)) <= hi - 0.15 * d) out_.dark[pixel_index(x, y)] = 1;
        });
    }

    // The highlight needs an eye somewhat wider than the dot pitch: at a pitch of 20, eyes under
    // 23 px get none.
    if (e < 1.15 * pitch_) return {};
    const int spread = static_cast<int>(0.35 * e);
    const int top = clamp_pixel(std::floor(C.y - iris_radius - 1) - 4);
    const int bottom = clamp_pixel(std::ceil(C.y + iris_radius + 1) + 4);
    const int left = clamp_pixel(std::floor(C.x - iris_radius - 1) - spread);
    const int right = clamp_pixel(std::ceil(C.x + iris_radius + 1) + spread);
    const double reach = std::max(0.65 * e, 1.0);
    // The iris centre stands in when the window holds no pixel of the eye's polygon.
    LandmarkPoint spot = C;
    bool found = false;
    double best = 0;
    for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x) {
            if ((*polygon)[pixel_index(x, y)] == 0) continue;
            // Brightness plus a bonus of 18 at the iris centre that fades to 0 at `reach`. In an
            // eye 40 px wide the reach is 26, so a pixel 13 px away gets 9 and must be more than 9
            // levels brighter than one at the centre to win.
            const double score = v(pixel_index(x, y)) + 18 * (1 - std::min(1.0, std::hypot(x - C.x, y - C.y) / reach));
            // The strict comparison gives a tie to the first pixel in row order.
            if (!found || score > best) {
                best = score;
                spot = {static_cast<double>(x), static_cast<double>(y)};
                found = true;
            }
        }
    }
    const double rC = std::max(0.3 * pitch_, 2.0);
    for_disc(spot.x, spot.y, std::min(std::max(0.19 * e, 2.2), rC), [&](int x, int y) {
        out_.light[pixel_index(x, y)] = 1;
        // Must come after the iris is marked, otherwise the iris would cover its own highlight.
        out_.dark[pixel_index(x, y)] = 0;
    });
    return {};
}

std::expected<void, std::string> FeatureBuilder::add_nose() {
    const int bridge_width = static_cast<int>(std::round(std::clamp(0.065 * iris_distance_, 3.0, 9.0)));
    auto bridge = stroke_curve(kNoseBridge, bridge_width);
    if (!bridge) return std::unexpected(bridge.error());
    for (const std::uint32_t i : set_pixels(*bridge)) {
        // The bridge gets a floor instead of dark marks, and only where it is not in shadow;
        // pixels below q35_ keep the level they had.
        if (v(i) >= q35_) raise_floor(i, 0.14f);
    }
    const int nostril_width = std::clamp(kB_, 4, 7);
    auto left = stroke_curve(kLeftNostril, nostril_width);
    if (!left) return std::unexpected(left.error());
    auto right = stroke_curve(kRightNostril, nostril_width);
    if (!right) return std::unexpected(right.error());
    // Both nostrils are measured as one region, so its size and spread are those of the pair.
    join_into(*left, *right);
    return mark_dark_region(set_pixels(*left), {10, 0.25, 0.8, 9, 0.22, 2.2, 3});
}

// An opening that shows teeth gets light teeth, a dark upper edge and dark corners; any other
// mouth of enough pixels gets a dark line along its parting. The lower lip's floor follows in both
// cases.
std::expected<void, std::string> FeatureBuilder::add_mouth() {
    const FaceLandmarks& L = *face_;
    auto outer = fill(kOuterLips);
    if (!outer) return std::unexpected(outer.error());
    auto opening = fill(kInnerLips);
    if (!opening) return std::unexpected(opening.error());
    const int kM = std::min(kA_, 4);
    const PixelIndices lips = set_pixels(*outer);
    const PixelIndices inside = set_pixels(*opening);

    bool teeth = false;
    if (inside.size() >= 30) {
        const auto q = quantiles(inside, 0.25, 0.75);
        if (!q) return std::unexpected(q.error());
        // Teeth are assumed when the opening's upper quartile is more than 8 levels above the
        // face's 0.55-quantile: with q55_ at 140, 150 counts and 148 does not. An opening under 30
        // pixels is treated as closed.
        teeth = q->second > q55_ + 8;
    }
    if (teeth) {
        const auto q = quantiles(inside, 0.4, 0.85);
        if (!q) return std::unexpected(q.error());
        for (const std::uint32_t i : inside) {
            // Starting at the 0.4-quantile, roughly the brighter 60 percent of the opening turns
            // light, and the darker gaps are left out.
            if (v(i) >= q->first) {
                out_.light[i] = 1;
                out_.dark[i] = 0;
            }
        }
        auto lip = stroke_curve(kInnerUpperLip, kM);
        if (!lip) return std::unexpected(lip.error());
        for (const std::uint32_t i : set_pixels(*lip)) {
            // The teeth are already set, so the lip's stroke must not darken them where the two
            // overlap.
            if (out_.light[i] == 0 && darker(i, 2.5)) out_.dark[i] = 1;
        }
        const double rd = std::clamp(0.28 * pitch_, 2.0, 3.5);
        for (const int corner : {61, 291}) {
            const LandmarkPoint p = L[static_cast<std::size_t>(corner)];
            // A corner can lie outside the frame and `darker` does not check its index, so the
            // position is rounded and clamped first.
            if (!darker(pixel_index(clamp_pixel(std::round(p.x)), clamp_pixel(std::round(p.y))), 3)) continue;
            for_disc(p.x, p.y, rd, [&](int x, int y) { out_.dark[pixel_index(x, y)] = 1; });
        }
    } else if (lips.size() >= 12) {
        // The points must run from one corner to the other, 61, 78, the nine midpoints, 308, 291,
        // because the stroke joins them in the order given.
        std::vector<LandmarkPoint> line;
        line.push_back(L[61]);
        line.push_back(L[78]);
        for (const auto& [a, b] : kMouthMidpoints) {
            const LandmarkPoint& p = L[static_cast<std::size_t>(a)];
            const LandmarkPoint& q = L[static_cast<std::size_t>(b)];
            line.push_back({(p.x + q.x) / 2, (p.y + q.y) / 2});
        }
        line.push_back(L[308]);
        line.push_back(L[291]);
        auto stroke = stroke_points(line, kM + 1);
        if (!stroke) return std::unexpected(stroke.error());
        const auto q = quantiles(lips, 0.25, 0.82);
        if (!q) return std::unexpected(q.error());
        const auto [lo, hi] = *q;
        // The scale comes from the whole lips while the area is only the opening. With `lo` 90 and
        // spread 40, line pixels pass at 102 and area pixels at 97.2. A closed mouth may have no
        // opening pixels, and then only the line is marked.
        mark_dark_line(set_pixels(*stroke), inside, lo, hi - lo, {2, 0.3, 8, 0.18});
    }

    auto lower = stroke_curve(kLowerLip, std::min(kA_, 5) + 1);
    if (!lower) return std::unexpected(lower.error());
    for (const std::uint32_t i : set_pixels(*lower)) {
        // Has to follow the dark marks above, since it skips them. Its level is below the nose's,
        // so 0.14 remains where the two meet.
        if (out_.dark[i] == 0 && v(i) >= q35_) raise_floor(i, 0.11f);
    }
    return {};
}

std::expected<void, std::string> FeatureBuilder::add_jaw() {
    const FaceLandmarks& L = *face_;
    LandmarkPoint centre{};
    for (const int i : {10, 152, 454, 234}) {
        centre.x += L[static_cast<std::size_t>(i)].x / 4;
        centre.y += L[static_cast<std::size_t>(i)].y / 4;
    }
    // Each jaw point moved 2.5 px outward, so the line sits on the jaw's shadow rather than the skin.
    std::vector<LandmarkPoint> moved;
    for (const int i : kJaw) {
        const LandmarkPoint p = L[static_cast<std::size_t>(i)];
        // Scales the offset from the centre to a length of 2.5: a point 100 px away gets 0.025.
        // Within 1 px of the centre the divisor stays 1, which avoids dividing by zero.
        const double step = 2.5 / std::max(point_distance(p, centre), 1.0);
        moved.push_back({p.x + (p.x - centre.x) * step, p.y + (p.y - centre.y) * step});
    }
    auto stroke = stroke_points(moved, k0_ < 3 ? 3 : std::min(kA_, 5));
    if (!stroke) return std::unexpected(stroke.error());
    BytePlane candidates(kPortraitPlaneSize, 0);
    // Either sign of shadow is enough for a candidate, and the component filter then drops groups
    // under ten pixels, such as specks of skin texture.
    for (const std::uint32_t i : set_pixels(*stroke)) candidates[i] = darker(i, 4) || v(i) < q20_ ? 1 : 0;
    mark_components(candidates, 9);
    return {};
}

// Looks for deep shadows in a ring around each iris and on the root of the nose. For an iris
// distance of 100 the ring runs from 16 to 36 px.
void FeatureBuilder::add_eye_surroundings(const BytePlane& eyes, const BytePlane& brows) {
    const FaceLandmarks& L = *face_;
    const double I = iris_distance_;
    const double R = std::clamp(0.36 * I, 14.0, 56.0);
    const double r0 = std::clamp(0.16 * I, 7.0, 24.0);
    // One plane serves both eyes and the bridge, so a pixel in two overlapping regions counts
    // once.
    BytePlane around(kPortraitPlaneSize, 0);
    for (const int iris : {468, 473}) {
        const LandmarkPoint C = L[static_cast<std::size_t>(iris)];
        const int y0 = clamp_pixel(std::floor(C.y - 0.85 * R));
        const int y1 = clamp_pixel(std::ceil(C.y + 0.92 * R));
        const int x0 = clamp_pixel(std::floor(C.x - R));
        const int x1 = clamp_pixel(std::ceil(C.x + R));
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                const std::size_t i = pixel_index(x, y);
                // The factor flattens the ring: with R at 36 it reaches 36 px sideways but about
                // 32 px down, and above the eye the box ends it at about 31.
                const double dist = std::hypot(x - C.x, 1.12 * (y - C.y));
                // Eye and brow pixels are left to their own rules, which would otherwise be
                // overridden by marks from here.
                if (dist >= r0 && dist <= R && eyes[i] == 0 && brows[i] == 0) around[i] = 1;
            }
        }
    }
    const LandmarkPoint bridge = L[168];
    for_disc(bridge.x, bridge.y, std::clamp(0.12 * I, 4.0, 14.0), [&](int x, int y) { around[pixel_index(x, y)] = 1; });
    BytePlane candidates(kPortraitPlaneSize, 0);
    std::size_t count = 0;
    for (std::size_t i = 0; i < kPortraitPlaneSize; ++i) {
        if (around[i] != 0 && darker(i, 15) && v(i) < q35_) {
            candidates[i] = 1;
            ++count;
        }
    }
    // The count covers both eyes and the bridge together. Forty candidates mark nothing even as
    // one patch; fifty in patches of 35 and 15 mark only the first, since a patch needs at least
    // 18 pixels.
    if (count >= 45) mark_components(candidates, 17);
}

}  // namespace

std::expected<FaceFeatureMasks, std::string> build_face_feature_masks(kv_cv_path640_fn raster,
                                                                       kv_cv_dilate640_fn dilate,
                                                                       std::span<const FaceLandmarks> faces,
                                                                       std::span<const float> gray,
                                                                       std::span<const float> local_mean, double frame,
                                                                       double diameter, double gap) {
    // Every feature measures these planes; short ones are refused in the quantiles' words rather
    // than read past their end.
    if (gray.size() != kPortraitPlaneSize || local_mean.size() != kPortraitPlaneSize) {
        return std::unexpected(std::string("Invalid source brightness region"));
    }
    // The dot pitch in portrait pixels: diameter 8 and gap 2 on a frame of 320 give 10 * 640 / 320
    // = 20. `frame` must not be zero.
    FeatureBuilder builder(raster, dilate, gray, local_mean, (diameter + gap) * kPortraitSide / frame);
    for (const FaceLandmarks& face : faces) {
        // A face without irises lacks the landmarks every measure below starts from.
        if (face.size() != kFaceLandmarkCount) continue;
        // The first failure ends the build and drops the planes of the faces before it.
        if (auto r = builder.add_face(face); !r) return std::unexpected(r.error());
    }
    // With no usable face this still succeeds, and all four planes are zero.
    return builder.take();
}

}  // namespace corv
