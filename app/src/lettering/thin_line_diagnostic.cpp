#include "lettering/thin_line_diagnostic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/json.hpp"

#include "artwork/source_preparation.hpp"
#include "common/failure.hpp"
#include "common/geometry_indexes.hpp"
#include "common/inclusive_pixel_box.hpp"
#include "common/safe_hypot.hpp"
#include "lettering/stroke_geometry.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr double kDiagonalStep = 1.4142;
constexpr std::uint64_t kColumnsPerCheck = 1024;
constexpr std::string_view kDiscLimit = "Native thin research disk work limit";
constexpr std::string_view kCenterlineMetric =
    "Uniform arc probes at pitch/8; covered only inside actual hole radius. Not a human readability score.";

// Even-odd count of the crossings of a rightward ray from (x, y) with every ring's edges.
bool inside_outline(const std::vector<SourcePath>& rings, double x, double y) {
    bool inside = false;
    for (const SourcePath& ring : rings) {
        if (ring.empty()) continue;
        for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
            const SourcePoint& a = ring[j];
            const SourcePoint& b = ring[i];
            if ((a.y < y) == (b.y < y)) continue;
            const double cross = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
            if (cross > x) inside = !inside;
        }
    }
    return inside;
}

}  // namespace

std::expected<std::vector<float>, std::string> stroke_distance_map(std::span<const std::uint8_t> mask,
                                                                   std::uint64_t width, std::uint64_t height,
                                                                   WorkBudget& budget) {
    std::vector<float> d(mask.size());
    const auto w = width;
    for (std::uint64_t row = 0; row < height; ++row) {
        if (auto ok = budget.check(); !ok) return std::unexpected(std::move(ok.error()));
        for (std::uint64_t col = 0; col < w; ++col) {
            const std::uint64_t at = row * w + col;
            d[at] = mask[at] == 0 ? 0.0f
                                  : static_cast<float>(std::min({row + 1, col + 1, w - col, height - row}));
        }
    }
    auto relax = [&](std::uint64_t at, double value) {
        const double current = d[at];
        if (value < current) d[at] = static_cast<float>(value);
    };
    for (std::uint64_t row = 0; row < height; ++row) {
        if (auto ok = budget.check(); !ok) return std::unexpected(std::move(ok.error()));
        for (std::uint64_t col = 0; col < w; ++col) {
            const std::uint64_t at = row * w + col;
            if (col > 0) relax(at, static_cast<double>(d[at - 1]) + 1);
            if (row > 0) {
                relax(at, static_cast<double>(d[at - w]) + 1);
                if (col > 0) relax(at, static_cast<double>(d[at - w - 1]) + kDiagonalStep);
                if (col + 1 < w) relax(at, static_cast<double>(d[at - w + 1]) + kDiagonalStep);
            }
        }
    }
    for (std::uint64_t row = height; row-- > 0;) {
        if (auto ok = budget.check(); !ok) return std::unexpected(std::move(ok.error()));
        for (std::uint64_t col = w; col-- > 0;) {
            const std::uint64_t at = row * w + col;
            if (col + 1 < w) relax(at, static_cast<double>(d[at + 1]) + 1);
            if (row + 1 < height) {
                relax(at, static_cast<double>(d[at + w]) + 1);
                if (col + 1 < w) relax(at, static_cast<double>(d[at + w + 1]) + kDiagonalStep);
                if (col > 0) relax(at, static_cast<double>(d[at + w - 1]) + kDiagonalStep);
            }
        }
    }
    return d;
}

json stroke_width_percentiles(std::vector<double> estimates) {
    std::sort(estimates.begin(), estimates.end());
    const std::size_t n = estimates.size();
    auto at = [&](double fraction) {
        if (n == 0) return 0.0;
        const auto i = static_cast<std::size_t>(std::floor(static_cast<double>(n) * fraction));
        return estimates[std::min(n - 1, i)];
    };
    return {{"p10", at(0.1)}, {"median", at(0.5)}, {"p90", at(0.9)}, {"max", n == 0 ? 0.0 : estimates.back()}};
}

std::expected<json, std::string> build_thin_line_diagnostic(const ThinLineInputs& in, const CancelFlag& cancel) {
    WorkBudget budget(kStrokeBudget, cancel, steady_monotonic_clock());
    if (auto ok = budget.check(); !ok) return std::unexpected(std::move(ok.error()));
    const StrokeGeometry g = derive_stroke_geometry(in.physical, in.width, in.height);
    const double R = g.radius + safe_hypot(g.sx, g.sy) / 2;

    auto distance = stroke_distance_map(in.mask, in.width, in.height, budget);
    if (!distance) return std::unexpected(std::move(distance.error()));
    const double pixels_per_mm = std::min(static_cast<double>(in.width) / g.frame_width,
                                          static_cast<double>(in.height) / g.frame_height);
    std::vector<double> estimates;
    estimates.reserve(in.skeleton.size());
    for (std::uint64_t at : in.skeleton) estimates.push_back(2 * static_cast<double>((*distance)[at]) / pixels_per_mm);

    PhysicalSettings research = in.physical;
    research.gap = g.effective_gap;
    auto outline = prepare_research_source70y(in.mask, in.width, in.height, research, in.detail, cancel);
    if (!outline) return std::unexpected(std::move(outline.error()));

    std::uint64_t ink = 0;
    InclusivePixelBox ink_box;
    for (std::uint64_t at = 0; at < in.mask.size(); ++at) {
        if (in.mask[at] == 0) continue;
        ++ink;
        ink_box.add(at % in.width, at / in.width);
    }

    std::uint64_t full_disc = 0;
    std::uint64_t in_domain = 0;
    const auto w = static_cast<std::int64_t>(in.width);
    const auto h = static_cast<std::int64_t>(in.height);
    const double R2 = R * R;
    for (std::uint64_t at : in.skeleton) {
        if (auto ok = budget.check(); !ok) return std::unexpected(std::move(ok.error()));
        const double x = (static_cast<double>(at % in.width) + 0.5) * g.sx;
        const double y = (static_cast<double>(at / in.width) + 0.5) * g.sy;
        const std::int64_t c0 = saturating_to_i64(std::floor((x - R) / g.sx));
        const std::int64_t c1 = saturating_to_i64(std::ceil((x + R) / g.sx));
        const std::int64_t r0 = saturating_to_i64(std::floor((y - R) / g.sy));
        const std::int64_t r1 = saturating_to_i64(std::ceil((y + R) / g.sy));
        const double rows = static_cast<double>(r1 - r0 + 1);
        const double cols = static_cast<double>(c1 - c0 + 1);
        if (rows * cols > static_cast<double>(kProbeDiscPixelLimit)) return fail(kDiscLimit);
        bool supported = true;
        for (std::int64_t row = r0; supported && row <= r1; ++row) {
            if (auto ok = budget.check(); !ok) return std::unexpected(std::move(ok.error()));
            const double dy = (static_cast<double>(row) + 0.5) * g.sy - y;
            for (std::int64_t col = c0; col <= c1; ++col) {
                if (col > c0 && static_cast<std::uint64_t>(col - c0) % kColumnsPerCheck == 0) {
                    if (auto ok = budget.check(); !ok) return std::unexpected(std::move(ok.error()));
                }
                const double dx = (static_cast<double>(col) + 0.5) * g.sx - x;
                if (dx * dx + dy * dy > R2) continue;
                if (col < 0 || row < 0 || col >= w || row >= h ||
                    in.mask[static_cast<std::uint64_t>(row) * in.width + static_cast<std::uint64_t>(col)] == 0) {
                    supported = false;
                    break;
                }
            }
        }
        if (supported) ++full_disc;
        if (inside_outline(*outline, x, y)) ++in_domain;
    }

    json box = json::object();
    if (ink > 0) {
        box = {{"x", static_cast<double>(ink_box.min_x) * g.sx},
               {"y", static_cast<double>(ink_box.min_y) * g.sy},
               {"width", static_cast<double>(ink_box.width()) * g.sx},
               {"height", static_cast<double>(ink_box.height()) * g.sy}};
    }
    json out = json::object();
    out["inkPixels"] = ink;
    out["inkFraction"] = static_cast<double>(ink) / static_cast<double>(in.height * in.width);
    out["inkBBoxMM"] = std::move(box);
    out["pixelMM"] = {{"x", g.sx}, {"y", g.sy}};
    out["widthEstimateMM"] = stroke_width_percentiles(std::move(estimates));
    out["fullDiskSupportedSkeletonProbes"] = full_disc;
    out["domainSkeletonProbes"] = in_domain;
    out["skeletonProbes"] = in.skeleton.size();
    out["thinningIterations"] = in.thinning_passes;
    out["chainCount"] = in.chains;
    out["omittedShortChains"] = in.omitted_short_chains;
    out["holeMM"] = g.hole;
    out["pitchMM"] = g.pitch;
    out["existingInsetMM"] = (in.detail / 100 * 0.7 + 0.3) * g.radius;
    out["smallestSupportedSize"] = "SS6";
    out["centerlineMetric"] = kCenterlineMetric;
    return out;
}

}  // namespace corv
