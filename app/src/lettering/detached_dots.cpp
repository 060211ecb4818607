#include "lettering/detached_dots.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/inclusive_pixel_box.hpp"
#include "common/json_access.hpp"
#include "common/safe_hypot.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr double kMinCompactness = 0.65;
constexpr double kMaxElongation = 1.6;
constexpr double kLargestDotInHoles = 3;
constexpr double kStemReachInPitches = 5;
constexpr double kStemConeSlope = 0.6;
constexpr double kMinStemSpanInPitches = 0.7;

constexpr std::string_view kCandidateBudget = "Candidate budget";
constexpr std::string_view kRepresented = "Component already represented";
constexpr std::string_view kNoncompact = "Noncompact or elongated component";
constexpr std::string_view kFrameBounds = "Frame bounds";
constexpr std::string_view kHoleNotSupported = "Full hole not supported by this component";
constexpr std::string_view kNoStem = "Insufficient existing lower-stem context";
constexpr std::string_view kSpacing = "Exact physical spacing";
constexpr std::string_view kAccepted = "Compact full-hole component with lower-stem context and exact clearance";

// The label under the stone's pixel; 0 beyond the plane.
std::uint32_t label_at(const StrokeGeometry& g, std::span<const std::uint32_t> labels, const PlanePoint& p) {
    const std::int64_t col = saturating_to_i64(std::floor(p.x / g.sx));
    const std::int64_t row = saturating_to_i64(std::floor(p.y / g.sy));
    if (col < 0 || row < 0 || col >= static_cast<std::int64_t>(g.width) || row >= static_cast<std::int64_t>(g.height))
        return 0;
    return labels[static_cast<std::uint64_t>(row) * g.width + static_cast<std::uint64_t>(col)];
}

json new_dot_candidate(const StrokeComponent& c) {
    json record = json::object();
    record["id"] = c.id;
    record["pixels"] = c.pixels;
    record["x"] = c.x;
    record["y"] = c.y;
    record["width"] = c.width;
    record["height"] = c.height;
    record["compactness"] = finite_or_null(c.compactness);
    record["accepted"] = false;
    record["reason"] = "";
    return record;
}

}  // namespace

std::expected<StrokeComponents, std::string> label_stroke_components(std::span<const std::uint8_t> mask,
                                                                      const StrokeGeometry& g, WorkBudget& budget) {
    StrokeComponents out;
    out.labels.assign(mask.size(), 0);
    const auto w = static_cast<std::int64_t>(g.width);
    const auto h = static_cast<std::int64_t>(g.height);
    std::vector<std::uint64_t> queue;
    for (std::uint64_t first = 0; first < mask.size(); ++first) {
        if (mask[first] == 0 || out.labels[first] != 0) continue;
        if (auto ok = check_stroke_budget(budget); !ok) return std::unexpected(std::move(ok.error()));
        const auto id = static_cast<std::uint32_t>(out.components.size() + 1);
        out.labels[first] = id;
        queue.assign(1, first);
        std::uint64_t pixels = 0;
        double sum_col = 0;
        double sum_row = 0;
        InclusivePixelBox box;
        for (std::size_t head = 0; head < queue.size(); ++head) {
            if (auto ok = check_stroke_budget(budget); !ok) return std::unexpected(std::move(ok.error()));
            const std::uint64_t at = queue[head];
            const auto row = static_cast<std::int64_t>(at / g.width);
            const auto col = static_cast<std::int64_t>(at % g.width);
            ++pixels;
            sum_col += static_cast<double>(col) + 0.5;
            sum_row += static_cast<double>(row) + 0.5;
            box.add(static_cast<std::uint64_t>(col), static_cast<std::uint64_t>(row));
            for (std::int64_t dy = -1; dy <= 1; ++dy) {
                for (std::int64_t dx = -1; dx <= 1; ++dx) {
                    const std::int64_t r = row + dy;
                    const std::int64_t c = col + dx;
                    if ((dx == 0 && dy == 0) || r < 0 || c < 0 || r >= h || c >= w) continue;
                    const auto next = static_cast<std::uint64_t>(r) * g.width + static_cast<std::uint64_t>(c);
                    if (mask[next] == 0 || out.labels[next] != 0) continue;
                    out.labels[next] = id;
                    queue.push_back(next);
                }
            }
        }
        const auto box_cols = static_cast<double>(box.width());
        const auto box_rows = static_cast<double>(box.height());
        const auto n = static_cast<double>(pixels);
        out.components.push_back({id, pixels, round_to_4_decimals(sum_col / n * g.sx),
                                  round_to_4_decimals(sum_row / n * g.sy), box_cols * g.sx, box_rows * g.sy,
                                  n / (box_cols * box_rows)});
    }
    return out;
}

std::vector<PlanePoint> find_lower_stem_context(std::span<const PlanePoint> stones, const StrokeGeometry& g,
                                                const StrokeComponents& labelled, const StrokeComponent& c) {
    std::vector<PlanePoint> stem;
    for (const PlanePoint& s : stones) {
        if (!(s.y > c.y + g.radius) || !(s.y < c.y + c.height + kStemReachInPitches * g.pitch)) continue;
        if (!(std::fabs(s.x - c.x) < (s.y - c.y) * kStemConeSlope + g.radius)) continue;
        const std::uint32_t label = label_at(g, labelled.labels, s);
        if (label == 0 || labelled.components[label - 1].pixels < 2 * c.pixels) continue;
        stem.push_back(s);
    }
    return stem;
}

std::expected<DetachedDots, std::string> place_detached_dots(std::span<const std::uint8_t> mask,
                                                             const StrokeGeometry& g, std::vector<PlanePoint> stones,
                                                             WorkBudget& budget) {
    auto labelled = label_stroke_components(mask, g, budget);
    if (!labelled) return std::unexpected(std::move(labelled.error()));
    DetachedDots out;
    out.components = labelled->components.size();
    out.candidates = json::array();

    SpatialHash index(g.pitch);
    std::vector<std::uint32_t> stone_labels;
    stone_labels.reserve(stones.size());
    for (std::size_t i = 0; i < stones.size(); ++i) {
        spatial_hash_insert(index, stones[i].x, stones[i].y, i);
        stone_labels.push_back(label_at(g, labelled->labels, stones[i]));
    }

    const double clearance2 = g.clearance * g.clearance;
    for (const StrokeComponent& c : labelled->components) {
        if (auto ok = check_stroke_budget(budget); !ok) return std::unexpected(std::move(ok.error()));
        if (std::max(c.width, c.height) > kLargestDotInHoles * g.hole) continue;
        json record = new_dot_candidate(c);
        if (out.candidates.size() == kDotCandidateLimit) {
            record["reason"] = kCandidateBudget;
            out.candidates.push_back(std::move(record));
            break;
        }
        const auto decide = [&]() -> std::string_view {
            if (std::find(stone_labels.begin(), stone_labels.end(), c.id) != stone_labels.end()) return kRepresented;
            if (c.compactness < kMinCompactness || std::max(c.width / c.height, c.height / c.width) > kMaxElongation)
                return kNoncompact;
            if (!(c.x >= g.radius && c.x <= g.frame_width - g.radius && c.y >= g.radius &&
                  c.y <= g.frame_height - g.radius))
                return kFrameBounds;
            if (!full_hole_supported(g, labelled->labels, c.id, c.x, c.y)) return kHoleNotSupported;
            const std::vector<PlanePoint> stem = find_lower_stem_context(stones, g, *labelled, c);
            if (stem.size() < 2) return kNoStem;
            const auto [low, high] =
                std::minmax_element(stem.begin(), stem.end(), [](const PlanePoint& a, const PlanePoint& b) {
                    return a.y < b.y;
                });
            if (high->y - low->y < kMinStemSpanInPitches * g.pitch) return kNoStem;
            const std::vector<std::uint64_t> near = spatial_hash_query(index, c.x, c.y, g.clearance);
            const bool blocked = std::any_of(near.begin(), near.end(), [&](std::uint64_t i) {
                const double dx = stones[i].x - c.x;
                const double dy = stones[i].y - c.y;
                return dx * dx + dy * dy < clearance2;
            });
            if (blocked) {
                json blockers = json::array();
                for (std::uint64_t i : near) {
                    blockers.push_back({{"x", stones[i].x},
                                        {"y", stones[i].y},
                                        {"distanceMM", safe_hypot(stones[i].x - c.x, stones[i].y - c.y)}});
                }
                record["blockers"] = std::move(blockers);
                return kSpacing;
            }
            return kAccepted;
        };
        const std::string_view reason = decide();
        if (reason == kAccepted) {
            spatial_hash_insert(index, c.x, c.y, stones.size());
            stones.push_back({c.x, c.y});
            stone_labels.push_back(c.id);
            record["accepted"] = true;
        }
        record["reason"] = reason;
        out.candidates.push_back(std::move(record));
    }
    out.stones = std::move(stones);
    return out;
}

}  // namespace corv
