/*
 * Decides whether one stone may stay by examining the image under and around it. A chain of checks
 * runs from cheap geometry to pixel fills: the first fill collects the patch of the seed's colour,
 * later steps test its shape, its cover of the hole and the colours around it, and a second fill
 * tests the surrounding colour region. Each step relies on what earlier ones left in the checker,
 * so their order matters. Measurements go into the context's record as they are made, and the
 * first failed check ends the run with its verdict text.
 */
#include "artwork/isolation_support_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/json.hpp"

#include "color/source_color_analysis.hpp"
#include "common/geometry_indexes.hpp"
#include "common/json_access.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// Rejections travel as ordinary values; the error side is left for failures that stop the check,
// such as those from the budget or a colour lookup.
std::expected<std::string, std::string> verdict(std::string_view text) { return std::string(text); }

// Pixel addressing of one check: indices are signed so that neighbour arithmetic near the edges is
// plain; every index used to read a byte has been checked against the image first.
struct Raster {
    std::int64_t width;
    std::int64_t height;
    std::span<const std::uint8_t> rgba;
    std::span<const std::uint8_t> mask;

    std::int64_t count() const { return width * height; }
    std::int64_t column(std::int64_t index) const { return index % width; }
    std::int64_t row(std::int64_t index) const { return index / width; }
    // Alpha is the fourth byte of each pixel. The index is not checked here, so callers must have
    // kept it inside the image.
    bool opaque(std::int64_t index) const { return rgba[static_cast<std::size_t>(4 * index + 3)] >= kOpaqueAlpha; }
    std::uint8_t mask_at(std::int64_t index) const { return mask[static_cast<std::size_t>(index)]; }
    std::uint8_t min_channel(std::int64_t index) const {
        const auto o = static_cast<std::size_t>(4 * index);
        return std::min({rgba[o], rgba[o + 1], rgba[o + 2]});
    }
};

// Holds the state of a single check. The component, its extents and the enclosing colours start
// empty and are never reset, so each check needs a fresh object, and the context must outlive it
// because it is held by reference.
class Checker {
public:
    // The seed index is used without a range check, so it must be valid for the context's points.
    explicit Checker(IsolationCheckContext& c)
        : c_(c),
          g_(c.geometry),
          raster_{static_cast<std::int64_t>(c.request.width), static_cast<std::int64_t>(c.request.height),
                  c.request.rgba, c.request.mask},
          x_(c.points[c.seed].x),
          y_(c.points[c.seed].y) {}

    // A rejected stone keeps the measurements recorded up to that point, so the keys present in
    // the record depend on how far the run got.
    std::expected<std::string, std::string> run() {
        if (!clearance()) return verdict(kClearanceFailedText);

        // Converts millimetres to the pixel containing the point: 10.3 mm with pixels 0.25 mm wide
        // gives 41.2, so column 41.
        seed_column_ = saturating_to_i64(std::floor(x_ / g_.px_w));
        seed_row_ = saturating_to_i64(std::floor(y_ / g_.px_h));
        // A hole that clears the frame keeps its centre pixel inside the image; the range test only
        // guards the reads.
        if (seed_column_ < 0 || seed_column_ >= raster_.width || seed_row_ < 0 || seed_row_ >= raster_.height) {
            return verdict(kNoSeedPixelText);
        }
        const std::int64_t seed_pixel = seed_row_ * raster_.width + seed_column_;
        if (raster_.mask_at(seed_pixel) == 0 || !raster_.opaque(seed_pixel)) return verdict(kNoSeedPixelText);
        auto seed_color = color(seed_pixel);
        if (!seed_color) return std::unexpected(std::move(seed_color.error()));
        seed_color_ = *seed_color;

        // Must precede the next three checks: the shape and footprint tests and the enclosure
        // probes all read the component it collects.
        if (auto filled = fill_component(seed_pixel); !filled) return std::unexpected(std::move(filled.error()));
        if (!component_passes()) return verdict(kComponentRejectedText);

        auto footprint = footprint_covered();
        if (!footprint) return std::unexpected(std::move(footprint.error()));
        c_.record["fullFootprint"] = *footprint;
        if (!*footprint) return verdict(kFootprintRejectedText);

        auto enclosed = enclosure_passes();
        if (!enclosed) return std::unexpected(std::move(enclosed.error()));
        if (!*enclosed) return verdict(kEnclosureRejectedText);

        auto bounded = context_region_bounded();
        if (!bounded) return std::unexpected(std::move(bounded.error()));
        if (!*bounded) return verdict(kContextRegionRejectedText);

        const double reach = kContextReachPitches * g_.pitch;
        std::vector<std::size_t> candidates;
        // The grid only supplies candidates; the count applies the exact distance. It does not
        // skip the seed under check, which would count as its own neighbour if kept_seeds held it.
        query_seed_grid(c_.kept_seeds, x_, y_, reach, candidates);
        const std::size_t neighbours = count_context_neighbors(candidates, c_.points, x_, y_, g_.pitch);
        c_.record["contextNeighbors"] = static_cast<std::uint64_t>(neighbours);
        if (neighbours == 0) return verdict(kNoContextStonesText);

        // Reached only when every check has passed, so the accepted list and this flag change
        // together.
        c_.record["accepted"] = true;
        c_.accepted.push_back(c_.seed);
        return verdict(kStoneAcceptedText);
    }

private:
    std::expected<Oklab, std::string> color(std::int64_t pixel) {
        return isolation_pixel_oklab(c_.colors, c_.request, static_cast<std::size_t>(pixel));
    }
    std::expected<void, std::string> tick() { return tick_isolation_budget(c_.budget); }

    // The whole hole must lie within the frame, where touching the edge is allowed, and no other
    // stone's centre may be closer than one pitch.
    bool clearance() {
        const double r = g_.hole_radius;
        if (x_ < r || y_ < r || x_ > c_.request.width_mm - r || y_ > c_.request.height_mm - r) return false;
        std::vector<std::size_t> candidates;
        query_seed_grid(c_.all_seeds, x_, y_, g_.pitch, candidates);
        const double limit = g_.pitch * g_.pitch;
        for (std::size_t j : candidates) {
            // Without this skip the seed would find itself at distance zero and always fail.
            if (j == c_.seed) continue;
            const double dx = c_.points[j].x - x_;
            const double dy = c_.points[j].y - y_;
            // Compares squares to avoid a square root. Exactly one pitch passes: at pitch 5, an
            // offset of (3, 4) gives 25, which is not below 25.
            if (dy * dy + dx * dx < limit) return false;
        }
        return true;
    }

    // Breadth-first fill of the seed's colour within +-3 pitches, at most B pixels.
    std::expected<void, std::string> fill_component(std::int64_t seed_pixel) {
        // Half the window in pixels, rounded up: a pitch of 3 mm with pixels 0.25 mm wide gives 36
        // columns on each side.
        const std::int64_t kx = saturating_to_i64(std::ceil(3.0 * g_.pitch / g_.px_w));
        const std::int64_t ky = saturating_to_i64(std::ceil(3.0 * g_.pitch / g_.px_h));
        // The seed lies inside the image, so these stay far from the integer limits unless kx or ky
        // saturated, which the clamps absorb.
        const std::int64_t left = seed_column_ - kx < 0 ? 0 : seed_column_ - kx;
        // Tests the remaining room before adding, because adding a saturated kx to the seed column
        // would overflow.
        const std::int64_t right = kx > raster_.width - 1 - seed_column_ ? raster_.width - 1 : seed_column_ + kx;
        const std::int64_t top = seed_row_ - ky < 0 ? 0 : seed_row_ - ky;
        const std::int64_t bottom = ky > raster_.height - 1 - seed_row_ ? raster_.height - 1 : seed_row_ + ky;
        // The patch may cover about eight hole areas: a hole of 3 mm² with pixels of 0.25 x 0.25
        // mm gives 24 / 0.0625 = 384 pixels.
        const double wanted = std::ceil(8.0 * g_.hole_area / (g_.px_w * g_.px_h));
        // The range is tested before the cast, since converting an oversized double to an integer
        // is undefined. A NaN fails both tests and gives 0, which marks the patch open at its
        // first pixel.
        const std::size_t budget =
            wanted >= static_cast<double>(kMaxComponentPixels) ? kMaxComponentPixels
            : wanted > 0.0                                     ? static_cast<std::size_t>(wanted)
                                                               : 0;

        std::deque<std::int64_t> queue{seed_pixel};
        std::unordered_set<std::int64_t> seen{seed_pixel};
        while (!queue.empty()) {
            const std::int64_t p = queue.front();
            queue.pop_front();
            // Reaching the budget with a pixel still queued counts as open, without testing
            // whether that pixel would have matched.
            if (component_list_.size() >= budget) {
                if (auto t = tick(); !t) return t;
                ++c_.visited;
                open_ = true;
                break;
            }
            if (auto t = tick(); !t) return t;
            // The visit count lives in the context, so this fill and the later context fill draw
            // on the same limit.
            if (++c_.visited > kIsolationVisitLimit) {
                open_ = true;
                break;
            }
            // Pixels outside the mask or too transparent are dropped without queueing their
            // neighbours, so the fill cannot cross them.
            if (raster_.mask_at(p) == 0 || !raster_.opaque(p)) continue;
            auto lab = color(p);
            if (!lab) return std::unexpected(std::move(lab.error()));
            // Written as a negated comparison so that a NaN distance is rejected too. Distance is
            // measured from the seed's colour, not the previous pixel's, so a gradient cannot lead
            // the fill away step by step.
            if (!(oklab_distance(*lab, seed_color_) <= kComponentColorTolerance)) continue;

            component_.insert(p);
            component_list_.push_back(p);
            const std::int64_t col = raster_.column(p);
            const std::int64_t row = raster_.row(p);
            min_col_ = std::min(min_col_, col);
            max_col_ = std::max(max_col_, col);
            min_row_ = std::min(min_row_, row);
            max_row_ = std::max(max_row_, row);
            // Reaching the window edge means the patch was not shown to close. Stopping here also
            // keeps the neighbour indices valid: only pixels strictly inside the window are
            // expanded, so one step neither leaves the image nor wraps to another row.
            if (col == left || col == right || row == top || row == bottom) {
                open_ = true;
                break;
            }
            for (std::int64_t n : {p - 1, p + 1, p - raster_.width, p + raster_.width}) {
                // Marking a pixel when it is queued, rather than when it is visited, keeps it from
                // being queued twice by different neighbours.
                if (seen.insert(n).second) queue.push_back(n);
            }
        }
        return {};
    }

    // Compactness is the share of the bounding box that is filled, and aspect is the longer side
    // over the shorter in millimetres. With square 0.25 mm pixels, 15 pixels in a 5 x 4 box give
    // 0.75 and 1.25. An empty component makes both ratios 0 / 0.
    bool component_passes() {
        const auto n = static_cast<std::uint64_t>(component_list_.size());
        const double cols = component_list_.empty() ? 0.0 : static_cast<double>(max_col_ - min_col_ + 1);
        const double rows = component_list_.empty() ? 0.0 : static_cast<double>(max_row_ - min_row_ + 1);
        const double count = static_cast<double>(n);
        const double compactness = count / (cols * rows);
        const double w = cols * g_.px_w;
        const double h = rows * g_.px_h;
        const double aspect = std::max(h / w, w / h);
        c_.record["componentPixels"] = n;
        c_.record["areaMM2"] = finite_or_null(count * g_.px_w * g_.px_h);
        c_.record["compactness"] = finite_or_null(compactness);
        c_.record["aspect"] = finite_or_null(aspect);
        // NaN measures (an empty component) fail as well.
        return !open_ && !(compactness < kMinCompactness) && !(aspect > kMaxAspect) && !std::isnan(compactness) &&
               !std::isnan(aspect);
    }

    // Every pixel whose centre lies within the hole widened by half a pixel diagonal must belong to
    // the component; the whole square is scanned either way.
    std::expected<bool, std::string> footprint_covered() {
        // Half a diagonal is added so that pixels only partly under the hole are included: a hole
        // radius of 1 mm with 0.3 x 0.4 mm pixels gives 1 + 0.25 = 1.25 mm.
        const double radius = g_.hole_radius + 0.5 * std::hypot(g_.px_w, g_.px_h);
        const double limit = radius * radius;
        const std::int64_t row0 = saturating_to_i64(std::floor((y_ - radius) / g_.px_h));
        const std::int64_t row1 = saturating_to_i64(std::ceil((y_ + radius) / g_.px_h));
        const std::int64_t col0 = saturating_to_i64(std::floor((x_ - radius) / g_.px_w));
        const std::int64_t col1 = saturating_to_i64(std::ceil((x_ + radius) / g_.px_w));
        bool complete = true;
        for (std::int64_t row = row0; row <= row1; ++row) {
            for (std::int64_t col = col0; col <= col1; ++col) {
                // Charged for every pixel of the square, including the corners that the circle
                // test then skips.
                if (auto t = tick(); !t) return std::unexpected(std::move(t.error()));
                const double dx = (static_cast<double>(col) + 0.5) * g_.px_w - x_;
                const double dy = (static_cast<double>(row) + 0.5) * g_.px_h - y_;
                if (!(dx * dx + dy * dy <= limit)) continue;
                const bool inside = col >= 0 && col < raster_.width && row >= 0 && row < raster_.height;
                // The range test comes first because a column of -1 would otherwise give the index
                // of the last pixel in the row above. A footprint reaching past the image is
                // incomplete.
                if (!inside || !component_.contains(row * raster_.width + col)) complete = false;
            }
        }
        return complete;
    }

    // One exact RGB value seen by the probes; first_pixel is where the context fill starts if this
    // colour turns out dominant.
    struct ColorCount {
        std::uint64_t count = 0;
        std::int64_t first_pixel = 0;
    };

    // Probes three pixels outward from every edge of the component: they must mostly be opaque,
    // non-background and of a different colour.
    std::expected<bool, std::string> enclosure_passes() {
        const double background = std::min(c_.request.white, kBackgroundCap);
        std::uint64_t probes = 0;
        std::uint64_t hits = 0;
        double contrast_sum = 0.0;
        // Maps a packed colour to its position in enclosing_; positions stay valid while that
        // vector grows, where pointers into it might not.
        std::unordered_map<std::uint32_t, std::size_t> entry_of;
        for (std::int64_t s : component_list_) {
            for (std::int64_t n : {s - 1, s + 1, s - raster_.width, s + raster_.width}) {
                if (component_.contains(n)) continue;
                // Counted before the probe is tested, so probes that leave the image or meet
                // background lower the enclosure share. A pixel beside several component pixels is
                // counted once for each.
                ++probes;
                // This equals s + 3 * (n - s), three steps in the direction of n. With a width of
                // 100 and s = 5050, the right neighbour 5051 gives 5053 and the one below, 5150,
                // gives 5350.
                const std::int64_t p = 3 * n - 2 * s;
                if (p < 0 || p >= raster_.count()) continue;
                // Catches horizontal probes that wrap into another row: at width 100, s = 5098
                // probes 5101, which is column 1 of the next row, 97 columns away.
                if (std::abs(raster_.column(p) - raster_.column(s)) > 3) continue;
                // Testing the smallest channel means one channel below the background level is
                // enough for a pixel to count as artwork.
                if (!raster_.opaque(p) || !(static_cast<double>(raster_.min_channel(p)) < background)) continue;
                auto lab = color(p);
                if (!lab) return std::unexpected(std::move(lab.error()));
                ++hits;
                contrast_sum += oklab_distance(seed_color_, *lab);
                const std::uint32_t rgb = packed_rgb_at(c_.request.rgba, static_cast<std::size_t>(p));
                auto [it, fresh] = entry_of.try_emplace(rgb, enclosing_.size());
                if (fresh) enclosing_.push_back({0, p});
                ++enclosing_[it->second].count;
            }
        }
        // The substitute divisor of 1 avoids 0 / 0: with no probes or no hits the ratio is 0. For
        // example, 30 hits among 40 probes give 0.75.
        const double enclosure = static_cast<double>(hits) / static_cast<double>(probes == 0 ? 1 : probes);
        const double contrast = contrast_sum / static_cast<double>(hits == 0 ? 1 : hits);
        c_.record["enclosure"] = finite_or_null(enclosure);
        c_.record["contrast"] = finite_or_null(contrast);
        return !(enclosure < kMinEnclosure) && !(contrast < kMinContrast);
    }

    // Fills the dominant enclosing colour from its first probe pixel: it must close within +-8
    // pitches of the seed, away from the image border, under 32,768 pixels.
    std::expected<bool, std::string> context_region_bounded() {
        if (enclosing_.empty()) return false;
        const ColorCount* dominant = &enclosing_.front();
        for (const ColorCount& entry : enclosing_) {
            // The strict comparison lets the colour seen first win a tie.
            if (entry.count > dominant->count) dominant = &entry;
        }
        const std::int64_t start = dominant->first_pixel;
        auto reference = color(start);
        if (!reference) return std::unexpected(std::move(reference.error()));
        const std::int64_t kx8 = saturating_to_i64(std::ceil(kContextReachPitches * g_.pitch / g_.px_w));
        const std::int64_t ky8 = saturating_to_i64(std::ceil(kContextReachPitches * g_.pitch / g_.px_h));

        std::uint64_t accepted = 0;
        bool bounded = true;
        std::deque<std::int64_t> queue{start};
        std::unordered_set<std::int64_t> seen{start};
        while (!queue.empty()) {
            const std::int64_t p = queue.front();
            queue.pop_front();
            if (accepted >= kMaxContextPixels) {
                if (auto t = tick(); !t) return std::unexpected(std::move(t.error()));
                ++c_.visited;
                bounded = false;
                break;
            }
            if (auto t = tick(); !t) return std::unexpected(std::move(t.error()));
            if (++c_.visited > kIsolationVisitLimit) {
                bounded = false;
                break;
            }
            // The mask is not consulted here, unlike in the first fill, so the surrounding colour
            // may extend through unmasked pixels.
            if (!raster_.opaque(p)) continue;
            auto lab = color(p);
            if (!lab) return std::unexpected(std::move(lab.error()));
            if (!(oklab_distance(*lab, *reference) <= kContextColorTolerance)) continue;
            ++accepted;
            const std::int64_t col = raster_.column(p);
            const std::int64_t row = raster_.row(p);
            // Landing exactly on the reach limit already counts as unbounded. The border test must
            // also come before the neighbours are queued, since from an edge pixel they could wrap
            // or fall outside the image.
            if (col == 0 || col == raster_.width - 1 || row == 0 || row == raster_.height - 1 ||
                std::abs(col - seed_column_) >= kx8 || std::abs(row - seed_row_) >= ky8) {
                bounded = false;
                break;
            }
            for (std::int64_t n : {p - 1, p + 1, p - raster_.width, p + raster_.width}) {
                if (seen.insert(n).second) queue.push_back(n);
            }
        }
        // Both values are recorded for bounded and unbounded regions alike, but not when a budget
        // or colour error returns early.
        c_.record["contextPixels"] = accepted;
        c_.record["contextBounded"] = bounded;
        return bounded;
    }

    IsolationCheckContext& c_;
    const IsolationGeometry& g_;
    Raster raster_;
    double x_;
    double y_;
    std::int64_t seed_column_ = 0;
    std::int64_t seed_row_ = 0;
    Oklab seed_color_{};
    bool open_ = false;
    std::unordered_set<std::int64_t> component_;
    // Holds the same pixels as component_ in fill order. The probes walk this list, so the
    // first-seen order of colours, and with it the choice in a tie, does not depend on hash order.
    std::vector<std::int64_t> component_list_;
    // The extremes make the first accepted pixel set all four bounds. They must not be subtracted
    // while the component is empty, as that would overflow.
    std::int64_t min_col_ = std::numeric_limits<std::int64_t>::max();
    std::int64_t max_col_ = std::numeric_limits<std::int64_t>::min();
    std::int64_t min_row_ = std::numeric_limits<std::int64_t>::max();
    std::int64_t max_row_ = std::numeric_limits<std::int64_t>::min();
    std::vector<ColorCount> enclosing_;  // first-seen order
};

}  // namespace

// Counts stones at most the context reach away, the limit included. Candidate indices are used
// unchecked, so each must be valid for the points.
std::size_t count_context_neighbors(std::span<const std::size_t> candidates, std::span<const IsolationPoint> points,
                                    double x, double y, double pitch) {
    const double reach = kContextReachPitches * pitch;
    std::size_t count = 0;
    for (std::size_t j : candidates) {
        if (std::hypot(points[j].x - x, points[j].y - y) <= reach) ++count;
    }
    return count;
}

// Besides the returned text, results reach the caller through the context: its record, visit
// count, budget and accepted list may all have changed, even when the check ends in an error.
std::expected<std::string, std::string> check_isolated_stone_support(IsolationCheckContext& context) {
    Checker checker(context);
    return checker.run();
}

}  // namespace corv
