#pragma once
// The glyph fit audit: a stone layout of lettering judged glyph by glyph. For every measured glyph
// it reports how much of the glyph's centre line the stones support, how many stones sit in its
// box, into how many groups they fall and how wide its strokes are, with the warnings that follow.
// The audit is structural: it measures support and spacing, not readability.
//
// Stones and skeleton points are taken into text-local (u, v) for the box tests only; distances
// are measured in design coordinates, which the rotation keeps.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/geometry_indexes.hpp"
#include "common/job_registry.hpp"
#include "common/physical_settings.hpp"
#include "lettering/glyph_study.hpp"
#include "lettering/lettering_records.hpp"
#include "lettering/work_budget.hpp"

namespace corv {

// The typography guard: one charge; cancel first, then the charge limit and 121 s.
std::expected<void, std::string> check_typography_budget(WorkBudget& budget);

struct StrokeWidthSummary {
    double p10 = 0;
    double median = 0;
    double fraction_below_hole = 0;
};

struct GlyphAuditEntry {
    std::optional<StrokeWidthSummary> stroke_width;  // none when the box holds no skeleton point
    GlyphBox box;
    std::uint64_t line = 0;
    std::uint64_t index = 0;
    std::string ch;
    double advance_mm = 0;
    double ink_height_mm = 0;
    std::uint64_t centers = 0;
    std::int32_t components = 0;
    double coverage = 0;
    std::optional<double> maximum_unsupported_mm;  // none when the layout has no stones at all
    std::vector<std::string> warnings;
};

using GlyphAudit = std::vector<GlyphAuditEntry>;

// Square cells over the box of a set of points, from its least corner: the cell asked for, doubled
// until the grid has no more than `limit` cells. A point's column and row are clamped into the grid.
struct SquareCellGrid {
    PlanePoint corner;  // the least x and the least y
    double cell = 1;
    std::int64_t cols = 0;
    std::int64_t rows = 0;

    SquareCellGrid() = default;
    SquareCellGrid(PlanePoint least, PlanePoint most, double cell, std::int64_t limit) : corner(least), cell(cell) {
        auto extent = [&](double span) { return static_cast<std::int64_t>(std::floor(span / this->cell)) + 1; };
        while (extent(most.x - least.x) * extent(most.y - least.y) > limit) this->cell *= 2;
        cols = extent(most.x - least.x);
        rows = extent(most.y - least.y);
    }
    std::int64_t column(double x) const {
        return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((x - corner.x) / cell)), 0, cols - 1);
    }
    std::int64_t row(double y) const {
        return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((y - corner.y) / cell)), 0, rows - 1);
    }
    std::size_t cells() const { return static_cast<std::size_t>(cols * rows); }
};

// Exact nearest distances from query points to a fixed set of stones: a cell grid searched ring by
// ring, stopping once no unvisited cell can hold a nearer stone. The distance is the same double a
// scan of every stone gives (safe_hypot of the same differences, the minimum taken).
class NearestStoneIndex {
public:
    NearestStoneIndex(std::span<const PlanePoint> stones, double cell);
    // Infinity when there are no stones.
    double nearest(double x, double y) const;

private:
    std::span<const PlanePoint> stones_;
    SquareCellGrid grid_;
    std::vector<std::uint32_t> starts_;  // one offset a cell and one more, into items_
    std::vector<std::uint32_t> items_;
};

// The whole audit, charging the budget once per glyph and once per stone of each component walk.
std::expected<GlyphAudit, std::string> build_glyph_fit_audit(const LetteringSpec& spec,
                                                             const PhysicalSettings& physical,
                                                             std::span<const PlanePoint> stones,
                                                             std::span<const SkeletonPoint> skeleton,
                                                             std::span<const Glyph> glyphs, WorkBudget& budget);

// The skeleton points inside each glyph's audit box, in skeleton order. A refinement audits
// hundreds of layouts over one skeleton and one set of boxes, so it finds them once instead of
// testing every point against every box for every layout.
struct GlyphSkeletonSlots {
    std::vector<std::vector<std::uint32_t>> points;  // one list per glyph
};
GlyphSkeletonSlots slot_glyph_skeleton(const LetteringSpec& spec, std::span<const SkeletonPoint> skeleton,
                                       std::span<const Glyph> glyphs);
// The same audit, reading each glyph's skeleton points from `slots` (made by slot_glyph_skeleton
// from the same lettering, skeleton and glyphs).
std::expected<GlyphAudit, std::string> build_glyph_fit_audit(const LetteringSpec& spec,
                                                             const PhysicalSettings& physical,
                                                             std::span<const PlanePoint> stones,
                                                             std::span<const SkeletonPoint> skeleton,
                                                             std::span<const Glyph> glyphs,
                                                             const GlyphSkeletonSlots& slots, WorkBudget& budget);
// The same audit by scanning every stone for every point and every pair of stones: the reference
// the indexed audit must equal.
std::expected<GlyphAudit, std::string> build_glyph_fit_audit_by_scan(const LetteringSpec& spec,
                                                                     const PhysicalSettings& physical,
                                                                     std::span<const PlanePoint> stones,
                                                                     std::span<const SkeletonPoint> skeleton,
                                                                     std::span<const Glyph> glyphs,
                                                                     WorkBudget& budget);
// The audit under a fresh typography budget around `cancel`, for the fit assessment.
std::expected<GlyphAudit, std::string> refine_typography_for_fit(const LetteringSpec& spec,
                                                                 const PhysicalSettings& physical,
                                                                 std::span<const PlanePoint> stones,
                                                                 std::span<const SkeletonPoint> skeleton,
                                                                 std::span<const Glyph> glyphs,
                                                                 const CancelFlag& cancel);

bool passes_fit_guard(const GlyphAudit& reference, const GlyphAudit& trial, double tolerance,
                      const GlyphAudit& weight);
bool improves_glyph_coverage(const GlyphAudit& trial, std::size_t glyph, const GlyphAudit& best);
// "A@1:3": the glyph's char, its line and its index.
std::string glyph_label(const GlyphAuditEntry& entry);
std::vector<std::string> list_critical_glyphs(const GlyphAudit& audit);
std::vector<std::string> list_degraded_glyphs(const GlyphAudit& audit);

nlohmann::json write_glyph_audit_entry(const GlyphAuditEntry& entry);
nlohmann::json write_glyph_audit(const GlyphAudit& audit);

}  // namespace corv
