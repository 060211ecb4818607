#include "quality/layout_comparison.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/geometry_indexes.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr double kIsolationPitches = 1.85;
constexpr std::uint64_t kFragmentedAtLeast = 10;

struct QualityStone {
    double x = 0;
    double y = 0;
    double radius = 0;
    const json* color = nullptr;  // a text, or null for a stone without colour
    std::int64_t column = 0;      // stone grid cell, one pitch wide
    std::int64_t row = 0;
};

bool same_color(const QualityStone& a, const QualityStone& b) {
    if (a.color == nullptr || b.color == nullptr) return a.color == b.color;
    return a.color->get_ref<const std::string&>() == b.color->get_ref<const std::string&>();
}

// The colour's tally key: equal colour values share a key and different ones never do.
std::string color_key(const QualityStone& s) {
    if (s.color == nullptr) return std::string(1, 'n');
    return 't' + s.color->get_ref<const std::string&>();
}

QualityFinding layout_finding(std::string_view id, std::string text, std::string_view advice) {
    return QualityFinding{std::string(id), std::move(text), std::string(advice)};
}

json finite_bound(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

std::expected<QualityStone, std::string> read_stone(const json& entry, double hole) {
    QualityStone s;
    auto x = read_quality_number(entry, "x");
    if (!x) return std::unexpected(std::move(x.error()));
    auto y = read_quality_number(entry, "y");
    if (!y) return std::unexpected(std::move(y.error()));
    s.x = *x;
    s.y = *y;
    s.radius = hole / 2;
    const auto radius = entry.find("radius");
    if (radius != entry.end() && !radius->is_null()) {
        auto r = read_quality_number(entry, "radius");
        if (!r) return std::unexpected(std::move(r.error()));
        if (*r != 0) s.radius = *r;
    }
    if (std::fabs(s.x) > kMaxQualityStoneCoordinate || std::fabs(s.y) > kMaxQualityStoneCoordinate ||
        s.radius <= 0 || s.radius > kMaxQualityStoneRadius) {
        return fail("Unsupported quality stone extent");
    }
    const auto color = entry.find("color");
    if (color != entry.end()) {
        if (color->is_string()) s.color = &*color;
        else if (!color->is_null()) return fail("Unsupported quality color identity");
    }
    return s;
}

// Marks the preview pixels whose centre lies inside the stone's disc, one cancel poll a row.
std::expected<void, std::string> draw_disc(const QualityStone& s, const QualityLayoutInputs& in,
                                           std::vector<std::uint8_t>& covered, const CancelFlag& cancel) {
    const double W = static_cast<double>(in.width);
    const double H = static_cast<double>(in.height);
    const double width = in.physical->width;
    const double height = in.physical->height;
    const double r = s.radius;
    const std::int64_t x0 = std::max<std::int64_t>(0, saturating_to_i64(std::floor((s.x - r) / width * W)));
    const std::int64_t x1 =
        std::min<std::int64_t>(static_cast<std::int64_t>(in.width) - 1, saturating_to_i64(std::ceil((s.x + r) / width * W)));
    const std::int64_t y0 = std::max<std::int64_t>(0, saturating_to_i64(std::floor((s.y - r) / height * H)));
    const std::int64_t y1 = std::min<std::int64_t>(static_cast<std::int64_t>(in.height) - 1,
                                                   saturating_to_i64(std::ceil((s.y + r) / height * H)));
    if (y0 > y1) return {};
    const double r2 = r * r;
    for (std::int64_t j = y0; j <= y1; ++j) {
        if (auto polled = check_quality_cancelled(cancel); !polled) return polled;
        if (x0 > x1) continue;
        const double cy = (static_cast<double>(j) + 0.5) / H * height;
        const double dy2 = (cy - s.y) * (cy - s.y);
        std::uint8_t* line = covered.data() + static_cast<std::size_t>(j) * in.width;
        for (std::int64_t i = x0; i <= x1; ++i) {
            const double cx = (static_cast<double>(i) + 0.5) / W * width;
            if ((cx - s.x) * (cx - s.x) + dy2 <= r2) line[i] = 1;
        }
    }
    return {};
}

}  // namespace

json write_component_evidence(const QualityComponent& c) {
    return json{{"pixels", c.pixels},
                {"box", json{{"x", c.min_x}, {"y", c.min_y}, {"width", c.box_width}, {"height", c.box_height}}},
                {"areaMM2", finite_bound(c.area_mm2)}};
}

json write_quality_layout_check(const QualityLayoutCheck& post) {
    json bounds = nullptr;
    if (post.bounds) {
        bounds = json{{"x", finite_bound(post.bounds->x)},
                      {"y", finite_bound(post.bounds->y)},
                      {"width", finite_bound(post.bounds->width)},
                      {"height", finite_bound(post.bounds->height)}};
    }
    return json{{"stones", post.stones},
                {"missingComponents", post.missing_components},
                {"lowCoverageComponents", post.low_coverage_components},
                {"coveredPixels", post.covered_pixels},
                {"fragmentedColors", post.fragmented_colors},
                {"bounds", std::move(bounds)}};
}

std::uint64_t count_fragmented_colors(const std::unordered_map<std::string, std::uint64_t>& isolated,
                                      const std::unordered_map<std::string, std::uint64_t>& total) {
    std::uint64_t fragmented = 0;
    for (const auto& [key, count] : isolated) {
        const auto all = total.find(key);
        if (all == total.end() || all->second == 0) continue;
        if (count >= kFragmentedAtLeast && static_cast<double>(count) / static_cast<double>(all->second) > 0.5)
            ++fragmented;
    }
    return fragmented;
}

std::expected<QualityLayoutComparison, std::string> compare_quality_layout(const json& list,
                                                                           const QualityLayoutInputs& in,
                                                                           const CancelFlag& cancel) {
    if (!list.is_array() || list.size() > kMaxQualityStones) return fail("Unsupported quality stone list");
    const double hole = in.physical->hole;
    const double pitch = in.physical->pitch;
    const std::size_t pixels = in.width * in.height;

    std::vector<QualityStone> stones;
    stones.reserve(list.size());
    std::vector<std::uint8_t> covered(pixels, 0);
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = min_x;
    double max_x = -min_x;
    double max_y = -min_x;
    for (const json& entry : list) {
        if (auto polled = check_quality_cancelled(cancel); !polled) return std::unexpected(std::move(polled.error()));
        auto stone = read_stone(entry, hole);
        if (!stone) return std::unexpected(std::move(stone.error()));
        stone->column = saturating_to_i64(std::floor(stone->x / pitch));
        stone->row = saturating_to_i64(std::floor(stone->y / pitch));
        stones.push_back(*stone);
        if (auto drawn = draw_disc(*stone, in, covered, cancel); !drawn) return std::unexpected(std::move(drawn.error()));
        min_x = std::min(min_x, stone->x - stone->radius);
        min_y = std::min(min_y, stone->y - stone->radius);
        max_x = std::max(max_x, stone->x + stone->radius);
        max_y = std::max(max_y, stone->y + stone->radius);
    }

    // Coverage of the retained pixels, per component.
    std::vector<std::uint64_t> component_covered(in.components.size(), 0);
    std::int64_t covered_pixels = 0;
    for (std::size_t p = 0; p < pixels; ++p) {
        const std::uint32_t label = in.labels[p];
        if (covered[p] != 0 && label != 0) {
            ++component_covered[label - 1];
            ++covered_pixels;
        }
    }
    std::int64_t missing = 0;
    std::int64_t low = 0;
    std::vector<QualityComponentCoverage> evidence;
    for (std::size_t k = 0; k < in.components.size(); ++k) {
        const QualityComponent& c = in.components[k];
        if (c.pixels < kTinyComponentPixels) continue;
        const double fraction = static_cast<double>(component_covered[k]) / static_cast<double>(c.pixels);
        if (component_covered[k] == 0) ++missing;
        else if (fraction < 0.1) ++low;
        if (evidence.size() < kMaxComponentEvidence) evidence.push_back({k, fraction});
    }

    std::optional<QualityBoundsMM> bounds;
    if (!stones.empty()) bounds = QualityBoundsMM{min_x, min_y, max_x - min_x, max_y - min_y};

    // Isolation: the stones ordered by cell (row, then column, then list order), so that the cells
    // of one grid row next to each other form one stretch.
    std::vector<std::uint32_t> order(stones.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const QualityStone& sa = stones[a];
        const QualityStone& sb = stones[b];
        if (sa.row != sb.row) return sa.row < sb.row;
        if (sa.column != sb.column) return sa.column < sb.column;
        return a < b;
    });
    const auto saturated_add = [](std::int64_t v, std::int64_t d) {
        std::int64_t out = 0;
        if (__builtin_add_overflow(v, d, &out)) return d < 0 ? std::numeric_limits<std::int64_t>::min()
                                                             : std::numeric_limits<std::int64_t>::max();
        return out;
    };
    const double reach2 = (kIsolationPitches * pitch) * (kIsolationPitches * pitch);
    std::unordered_map<std::string, std::uint64_t> total;
    std::unordered_map<std::string, std::uint64_t> isolated;
    for (std::size_t si = 0; si < stones.size(); ++si) {
        if (auto polled = check_quality_cancelled(cancel); !polled) return std::unexpected(std::move(polled.error()));
        const QualityStone& s = stones[si];
        std::string key = color_key(s);
        ++total[key];
        bool near = false;
        for (std::int64_t dy = -2; dy <= 2 && !near; ++dy) {
            const std::int64_t row = saturated_add(s.row, dy);
            const std::int64_t first_column = saturated_add(s.column, -2);
            const std::int64_t last_column = saturated_add(s.column, 2);
            auto it = std::lower_bound(order.begin(), order.end(), std::pair{row, first_column},
                                       [&](std::uint32_t a, const std::pair<std::int64_t, std::int64_t>& cell) {
                                           const QualityStone& sa = stones[a];
                                           return sa.row != cell.first ? sa.row < cell.first : sa.column < cell.second;
                                       });
            for (; it != order.end(); ++it) {
                const QualityStone& t = stones[*it];
                if (t.row != row || t.column > last_column) break;
                if (*it == si || !same_color(s, t)) continue;
                if ((t.x - s.x) * (t.x - s.x) + (t.y - s.y) * (t.y - s.y) <= reach2) {
                    near = true;
                    break;
                }
            }
        }
        if (!near) ++isolated[std::move(key)];
    }
    const std::uint64_t fragmented = count_fragmented_colors(isolated, total);

    QualityLayoutComparison out;
    out.post = QualityLayoutCheck{stones.size(), missing, low, covered_pixels, fragmented, bounds};
    out.evidence = std::move(evidence);
    const bool retained = in.foreground > 0;
    if (retained && stones.empty()) {
        out.findings.push_back(layout_finding(
            "empty-output", "The current layout has no stones despite retained source pixels.",
            "If Generate has not run for these settings, generate first. Otherwise review framing, size, sensitivity "
            "and stone size. This check does not regenerate or overwrite your layout."));
    }
    if (missing > 0 || low > 0) {
        out.findings.push_back(layout_finding(
            "coverage-review",
            std::to_string(missing) + " source components have no cutting-disc coverage; " + std::to_string(low) +
                " have less than 10%.",
            "Review the source and current layout side by side. Small intentional details may be missing, but noise "
            "can produce the same signal. Disc coverage is not a readability score; normal spacing leaves empty "
            "space."));
    }
    if (!stones.empty() && retained && stones.size() < 10) {
        out.findings.push_back(layout_finding(
            "sparse-output", "The current layout has fewer than 10 stones.",
            "This may be correct for small artwork. If detail is missing, review framing, physical size and smaller "
            "stones."));
    }
    if (!stones.empty() && retained && in.source_bounds) {
        const QualityBoundsMM& src = *in.source_bounds;
        const double ratio_w = std::fabs(src.width - (max_x - min_x)) / std::max(hole, src.width);
        const double ratio_h = std::fabs(src.height - (max_y - min_y)) / std::max(hole, src.height);
        if (std::max(ratio_w, ratio_h) > 0.2) {
            out.findings.push_back(layout_finding(
                "bounds-mismatch", "The current stone bounds differ substantially from the retained source bounds.",
                "Check whether thin terminals, margins, hidden layers or manual edits explain the difference. Source "
                "bounds use the current foreground settings; this does not prove a generation defect."));
        }
    }
    if (fragmented > 0) {
        out.findings.push_back(layout_finding(
            "fragmentation", std::to_string(fragmented) + " output colors have many isolated stones.",
            "Review color separation and application effort. Isolated accents or gradients can be intentional; this "
            "is not proof of a color error."));
    }
    return out;
}

}  // namespace corv
