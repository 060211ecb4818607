/*
 * Measures how well placed stones follow each glyph's centerline and whether the stones in its box
 * hang together, and reports this as numbers, warnings, labels and JSON. audit_glyphs is the one
 * body behind the public builders: it tests points against glyph boxes in the text's own axes,
 * finds the nearest stone to each skeleton point and counts linked groups. Its template flag
 * chooses cell grids or plain scans for the searches. The work budget is checked per glyph and per
 * stone visited, and its error ends the audit without a partial result.
 */
#include "lettering/glyph_fit_audit.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <span>

#include "common/json.hpp"

#include "common/safe_hypot.hpp"
#include "lettering/lettering_measure.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// Widens a glyph box on all four sides, so a point near a shared edge can belong to two
// neighbouring glyphs.
constexpr double kBoxMargin = 0.15;
constexpr double kSupportSpacing = 0.28;
constexpr double kLinkSpacing = 1.55;
// Bounds the grid over all stones at 4,194,304 cells; the grid made per glyph derives its limit
// from its own stone count.
constexpr std::int64_t kMaxIndexCells = 1 << 22;

struct AuditFrame {
    double hole = 0;   // P
    double pitch = 0;  // Q
    double x = 0;
    double y = 0;
    double co = 0;
    double si = 0;
};

AuditFrame audit_frame(const LetteringSpec& spec, const PhysicalSettings& p) {
    // Filled by position, so the order must stay that of the AuditFrame fields.
    return {p.diameter + p.hole_extra, stone_pitch(p.diameter, p.hole_extra, p.gap, p.density), spec.x, spec.y,
            spec.co, spec.si};
}

struct TextLocal {
    double u = 0;
    double v = 0;
};

TextLocal text_local(double x, double y, double co, double si, double px, double py) {
    // Undoes the placement of the text: shift back to its origin, then turn by the opposite angle.
    // With origin (10, 20), co 0 and si 1, the point (10, 25) becomes u 5, v 0.
    return {(px - x) * co + (py - y) * si, (py - y) * co - (px - x) * si};
}

bool in_audit_box(const GlyphBox& box, TextLocal p) {
    // The edges count as inside. A NaN coordinate fails the comparisons, so such a point belongs
    // to no glyph.
    return p.u >= box.left - kBoxMargin && p.u <= box.right + kBoxMargin && p.v >= box.top - kBoxMargin &&
           p.v <= box.bottom + kBoxMargin;
}

bool has_capital_or_digit(const std::string& text) {
    // Works on bytes, and those of a multi-byte UTF-8 character lie outside both ranges, so an
    // accented capital does not count.
    return std::ranges::any_of(text, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// The groups of `members` (indices into `stones`) linked at `link`, each stone taken from the queue
// charging the budget. `neighbours(i, visit)` offers every stone that may lie within `link` of i.
template <class Neighbours>
std::expected<std::int32_t, std::string> count_components(std::span<const PlanePoint> stones,
                                                          std::span<const std::size_t> members, double link,
                                                          WorkBudget& budget, Neighbours&& neighbours) {
    // Indexed by position in members, not by stone; queue entries and the numbers passed to visit
    // are positions too. Mixing the two would mark the wrong stones.
    std::vector<std::uint8_t> seen(members.size(), 0);
    std::deque<std::size_t> queue;
    std::int32_t groups = 0;
    for (std::size_t seed = 0; seed < members.size(); ++seed) {
        if (seen[seed] != 0) continue;
        ++groups;
        seen[seed] = 1;
        queue.assign(1, seed);
        while (!queue.empty()) {
            // A stone enters the queue once, so a complete count makes one check per member.
            if (auto ok = check_typography_budget(budget); !ok) return std::unexpected(std::move(ok.error()));
            const std::size_t at = queue.front();
            queue.pop_front();
            const PlanePoint& a = stones[members[at]];
            neighbours(at, [&](std::size_t other) {
                if (seen[other] != 0) return;
                const PlanePoint& b = stones[members[other]];
                // Linking carries along a chain: with a link of 3.1, stones at 0, 3 and 6 form one
                // group though the ends are 6 apart, and a stone at 10 starts a second.
                if (safe_hypot(b.x - a.x, b.y - a.y) <= link) {
                    // Marked when queued, not when taken out; otherwise several neighbours could
                    // queue the same stone.
                    seen[other] = 1;
                    queue.push_back(other);
                }
            });
        }
    }
    // Without members no seed is tried and the answer is 0.
    return groups;
}

// Files item k under cell cell_of[k]: `starts` holds cells + 1 offsets into `items`, and each
// cell's items stay in ascending order. `fill` is scratch, kept by the caller to reuse it.
void file_in_cells(std::span<const std::uint32_t> cell_of, std::size_t cells, std::vector<std::uint32_t>& starts,
                   std::vector<std::uint32_t>& items, std::vector<std::uint32_t>& fill) {
    starts.assign(cells + 1, 0);
    // Counts are kept one place ahead, so that the running sum below turns them into start
    // offsets. Cells {2, 0, 2} out of 3 count as 0, 1, 0, 2, give the offsets 0, 1, 1, 3 and file
    // the items as 1, 0, 2.
    for (const std::uint32_t c : cell_of) ++starts[c + 1];
    for (std::size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
    items.resize(cell_of.size());
    // The write positions advance as items are filed, so they are a copy and the offsets in starts
    // stay as they are. The last offset is an end, not a cell, and is left out.
    fill.assign(starts.begin(), starts.end() - 1);
    for (std::size_t k = 0; k < cell_of.size(); ++k) items[fill[cell_of[k]]++] = static_cast<std::uint32_t>(k);
}

// A glyph's stones filed in square cells of the link length over their own bounding box, rebuilt
// for every glyph: the 3 x 3 cells around a stone hold every stone within the link of it. A glyph
// holds a few dozen stones, so a flat array beats a hash map built and dropped per glyph.
class MemberGrid {
public:
    // Must run for a glyph before visit_near is asked about it. Positions handed out later refer
    // to this members list, not to the whole set of stones.
    void build(std::span<const PlanePoint> stones, std::span<const std::size_t> members, double link) {
        cell_of_.assign(members.size(), 0);
        all_ = false;
        double min_x = std::numeric_limits<double>::infinity();
        double min_y = min_x;
        double max_x = -min_x;
        double max_y = -min_x;
        for (const std::size_t m : members) {
            min_x = std::min(min_x, stones[m].x);
            min_y = std::min(min_y, stones[m].y);
            max_x = std::max(max_x, stones[m].x);
            max_y = std::max(max_y, stones[m].y);
        }
        // Odd coordinates or an odd link: offer every member, as the scan does.
        if (members.empty() || !(link > 0) || !std::isfinite(link) || !std::isfinite(max_x - min_x) ||
            !std::isfinite(max_y - min_y)) {
            // The distance test in count_components still decides which stones are linked, so
            // offering every member costs time but does not change the groups.
            all_ = true;
            count_ = members.size();
            return;
        }
        // The limit grows with the glyph: 30 stones allow 4 x 30 + 64 = 184 cells, which keeps
        // clearing the offsets cheap for each glyph.
        const auto limit = static_cast<std::int64_t>(4 * members.size() + 64);
        const SquareCellGrid grid({min_x, min_y}, {max_x, max_y}, link, limit);
        grid_ = grid;
        col_.resize(members.size());
        row_.resize(members.size());
        for (std::size_t k = 0; k < members.size(); ++k) {
            const PlanePoint& p = stones[members[k]];
            const std::int64_t column = grid.column(p.x);
            const std::int64_t row = grid.row(p.y);
            col_[k] = column;
            row_[k] = row;
            // Cells are numbered row by row, and visit_near must use the same formula to find them
            // again.
            cell_of_[k] = static_cast<std::uint32_t>(row * grid.cols + column);
        }
        file_in_cells(cell_of_, grid.cells(), starts_, items_, fill_);
    }

    template <class Visit>
    void visit_near(std::size_t at, Visit&& visit) const {
        if (all_) {
            // The stone itself is offered as well, here and in the grid branch; the seen mark in
            // count_components turns it away.
            for (std::size_t k = 0; k < count_; ++k) visit(k);
            return;
        }
        const std::int64_t cols = grid_.cols;
        const std::int64_t rows = grid_.rows;
        // The ranges are cut at the grid's edges, so a stone in a corner cell looks at no more
        // than 4 cells.
        for (std::int64_t r = std::max<std::int64_t>(row_[at] - 1, 0); r <= std::min(row_[at] + 1, rows - 1); ++r)
            for (std::int64_t c = std::max<std::int64_t>(col_[at] - 1, 0); c <= std::min(col_[at] + 1, cols - 1); ++c) {
                const auto cell = static_cast<std::size_t>(r * cols + c);
                for (std::uint32_t k = starts_[cell]; k < starts_[cell + 1]; ++k) visit(static_cast<std::size_t>(items_[k]));
            }
    }

private:
    // When set, only count_ is current. The grid, its columns, rows and offsets may still be those
    // of an earlier glyph and must not be read.
    bool all_ = false;
    std::size_t count_ = 0;
    SquareCellGrid grid_;
    std::vector<std::int64_t> col_;
    std::vector<std::int64_t> row_;
    // This and the other vectors outlive a build, so the next glyph can reuse their storage.
    std::vector<std::uint32_t> cell_of_;
    std::vector<std::uint32_t> starts_;
    std::vector<std::uint32_t> fill_;
    std::vector<std::uint32_t> items_;
};

std::string coverage_warning(double coverage) {
    // Rounds to the nearest whole percent: coverage 0.85 gives 15 and coverage 0 gives 100.
    const auto n = static_cast<std::int64_t>(std::floor((1 - coverage) * 100 + 0.5));
    return std::to_string(n) + "% of sampled centerline unsupported";
}

// The flag changes only how stones are looked up; limits, warnings and summaries are shared. A
// null slots makes the audit test every skeleton point against each box. Slots that are given must
// come from the same spec, skeleton and glyphs, as they hold bare indices.
template <bool Indexed>
std::expected<GlyphAudit, std::string> audit_glyphs(const LetteringSpec& spec, const PhysicalSettings& physical,
                                                    std::span<const PlanePoint> stones,
                                                    std::span<const SkeletonPoint> skeleton,
                                                    std::span<const Glyph> glyphs, const GlyphSkeletonSlots* slots,
                                                    WorkBudget& budget) {
    const AuditFrame f = audit_frame(spec, physical);
    // Every stone is tested against every box: turn each one into text-local coordinates once.
    std::vector<TextLocal> local;
    local.reserve(stones.size());
    // local[i] belongs to stones[i]; the membership loop below depends on the equal order.
    for (const PlanePoint& s : stones) local.push_back(text_local(f.x, f.y, f.co, f.si, s.x, s.y));
    // Half a hole is added because the distance is measured to the stone's center, not to its rim.
    const double supported_within = kSupportSpacing * f.pitch + f.hole / 2;
    const double link = kLinkSpacing * f.pitch;
    // Stays empty in scan mode, so no index is built there.
    std::optional<NearestStoneIndex> nearest_index;
    if constexpr (Indexed) nearest_index.emplace(stones, f.pitch);
    auto nearest = [&](double x, double y) {
        if constexpr (Indexed) {
            return nearest_index->nearest(x, y);
        } else {
            // With no stones the result is infinity, as from the index, and the audit relies on
            // that to count each point as unsupported.
            double best = std::numeric_limits<double>::infinity();
            for (const PlanePoint& s : stones) best = std::min(best, safe_hypot(s.x - x, s.y - y));
            return best;
        }
    };
    GlyphAudit audit;
    audit.reserve(glyphs.size());
    std::vector<double> widths;
    std::vector<std::size_t> members;
    MemberGrid member_grid;
    for (std::size_t g = 0; g < glyphs.size(); ++g) {
        const Glyph& glyph = glyphs[g];
        // Checked here as well as per stone, so glyphs without stones are charged too.
        if (auto ok = check_typography_budget(budget); !ok) return std::unexpected(std::move(ok.error()));
        GlyphAuditEntry e;
        e.box = glyph.box;
        e.line = glyph.line;
        e.index = glyph.index;
        e.ch = glyph.ch;
        e.advance_mm = glyph.advance_mm;
        e.ink_height_mm = glyph.ink_height_mm;

        widths.clear();
        std::uint64_t unsupported = 0;
        double farthest = 0;
        auto support = [&](const SkeletonPoint& sp) {
            widths.push_back(sp.stroke_width_mm);
            const double o = nearest(sp.x, sp.y);
            // A point exactly at the limit still counts as supported.
            if (o > supported_within) ++unsupported;
            farthest = std::max(farthest, o);
        };
        if (slots != nullptr) {
            // Reads one list per glyph, so slots must have been made for at least as many glyphs.
            // The indices ascend, which keeps the points in the order of the scan below.
            for (const std::uint32_t k : slots->points[g]) support(skeleton[k]);
        } else {
            for (const SkeletonPoint& sp : skeleton)
                if (in_audit_box(glyph.box, text_local(f.x, f.y, f.co, f.si, sp.x, sp.y))) support(sp);
        }
        // With 3 of 20 points unsupported the coverage is 0.85. A glyph that has no skeleton
        // points gets 0, not 1, and so draws the coverage warning.
        e.coverage = widths.empty() ? 0 : 1 - static_cast<double>(unsupported) / static_cast<double>(widths.size());
        if (!widths.empty() && stones.empty()) {
            // Without stones the farthest distance is infinite, so the value is left out and later
            // written as null. A glyph without skeleton points keeps 0 instead.
            e.maximum_unsupported_mm.reset();
        } else {
            e.maximum_unsupported_mm = farthest;
        }

        members.clear();
        // Stones are chosen by their centers, so one in the margin between two glyphs counts for
        // both.
        for (std::size_t i = 0; i < stones.size(); ++i)
            if (in_audit_box(glyph.box, local[i])) members.push_back(i);
        e.centers = members.size();
        std::expected<std::int32_t, std::string> groups;
        if constexpr (Indexed) {
            member_grid.build(stones, members, link);
            groups = count_components(stones, members, link, budget, [&](std::size_t at, auto&& visit) {
                member_grid.visit_near(at, visit);
            });
        } else {
            groups = count_components(stones, members, link, budget, [&](std::size_t, auto&& visit) {
                // The scan offers every member for each stone taken, which makes the work grow
                // with the square of the count.
                for (std::size_t k = 0; k < members.size(); ++k) visit(k);
            });
        }
        if (!groups) return std::unexpected(std::move(groups.error()));
        e.components = *groups;

        // Lower-case letters are exempt, so an i whose dot stands apart draws no warning.
        if (e.components > 1 && has_capital_or_digit(e.ch))
            e.warnings.push_back(std::to_string(e.components) + " disconnected stone groups (proximity heuristic)");
        if (e.centers < 3) e.warnings.emplace_back("fewer than three centers in glyph advance box");
        if (e.coverage < 0.9) e.warnings.push_back(coverage_warning(e.coverage));
        // With a pitch of 2, ink lower than 6 is reported.
        if (e.ink_height_mm < 3 * f.pitch) e.warnings.emplace_back("ink height below three center spacings");

        if (!widths.empty()) {
            // The summary picks values by rank, so the widths must be in order first.
            std::ranges::sort(widths);
            const auto n = widths.size();
            const auto below = std::ranges::count_if(widths, [&](double w) { return w < f.hole; });
            // The factors are below 1, so the ranks stay inside the list: 25 widths use entries 2
            // and 12, and a single width serves as both. The last number is the share strictly
            // narrower than a hole.
            e.stroke_width = StrokeWidthSummary{widths[static_cast<std::size_t>(std::floor(0.1 * static_cast<double>(n)))],
                                                widths[static_cast<std::size_t>(std::floor(0.5 * static_cast<double>(n)))],
                                                static_cast<double>(below) / static_cast<double>(n)};
        }
        audit.push_back(std::move(e));
    }
    return audit;
}

}  // namespace

std::expected<void, std::string> check_typography_budget(WorkBudget& budget) { return budget.check(); }

NearestStoneIndex::NearestStoneIndex(std::span<const PlanePoint> stones, double cell) : stones_(stones) {
    if (stones.empty()) return;
    double min_x = stones[0].x;
    double min_y = stones[0].y;
    double max_x = stones[0].x;
    double max_y = stones[0].y;
    for (const PlanePoint& s : stones) {
        min_x = std::min(min_x, s.x);
        min_y = std::min(min_y, s.y);
        max_x = std::max(max_x, s.x);
        max_y = std::max(max_y, s.y);
    }
    // An odd cell size falls back to 1. The size affects how many cells a search visits, not which
    // stone is nearest.
    grid_ = SquareCellGrid({min_x, min_y}, {max_x, max_y}, cell > 0 && std::isfinite(cell) ? cell : 1, kMaxIndexCells);
    std::vector<std::uint32_t> cell_of(stones.size());
    for (std::size_t i = 0; i < stones.size(); ++i)
        cell_of[i] = static_cast<std::uint32_t>(grid_.row(stones[i].y) * grid_.cols + grid_.column(stones[i].x));
    std::vector<std::uint32_t> fill;
    file_in_cells(cell_of, grid_.cells(), starts_, items_, fill);
}

// Searches square rings of cells around the query's own cell, from the first that can touch the
// grid to the last that still does, and stops once no unseen stone can be nearer. An empty index
// answers infinity.
double NearestStoneIndex::nearest(double x, double y) const {
    double best = std::numeric_limits<double>::infinity();
    if (stones_.empty()) return best;
    // Such a query has no cell, and converting a NaN to an integer is undefined, so the stones are
    // scanned instead.
    if (!std::isfinite(x) || !std::isfinite(y)) {
        for (const PlanePoint& s : stones_) best = std::min(best, safe_hypot(s.x - x, s.y - y));
        return best;
    }
    // Cell coordinates of the query, possibly outside the grid; a far query is clamped to a huge
    // but finite cell so that the ring arithmetic stays in range.
    constexpr double kFar = 1e9;
    // floor keeps a point just before the corner in cell -1; plain conversion would put it in cell
    // 0 and spoil the ring distances.
    const auto qc = static_cast<std::int64_t>(std::clamp(std::floor((x - grid_.corner.x) / grid_.cell), -kFar, kFar));
    const auto qr = static_cast<std::int64_t>(std::clamp(std::floor((y - grid_.corner.y) / grid_.cell), -kFar, kFar));
    // Rings before the first lie wholly outside the grid. For 10 columns and 5 rows, a query in
    // column -3, row 2 starts at ring 3 and ends at ring 12, the one that reaches column 9.
    const std::int64_t first = std::max<std::int64_t>({0, -qc, qc - (grid_.cols - 1), -qr, qr - (grid_.rows - 1)});
    const std::int64_t last = std::max<std::int64_t>({std::abs(qc), std::abs(qc - (grid_.cols - 1)), std::abs(qr),
                                                      std::abs(qr - (grid_.rows - 1))});
    // Grows with the coordinates, as their rounding error does.
    const double slack =
        1e-9 * (1 + std::fabs(x) + std::fabs(y) + std::fabs(grid_.corner.x) + std::fabs(grid_.corner.y) + grid_.cell);
    auto scan_cell = [&](std::int64_t r, std::int64_t c) {
        // Rings may hang over the grid's edge; those cells hold nothing and have no offsets to
        // read.
        if (r < 0 || c < 0 || r >= grid_.rows || c >= grid_.cols) return;
        const auto at = static_cast<std::size_t>(r * grid_.cols + c);
        for (std::uint32_t k = starts_[at]; k < starts_[at + 1]; ++k) {
            const PlanePoint& s = stones_[items_[k]];
            best = std::min(best, safe_hypot(s.x - x, s.y - y));
        }
    };
    for (std::int64_t k = first; k <= last; ++k) {
        for (std::int64_t c = qc - k; c <= qc + k; ++c) {
            scan_cell(qr - k, c);
            // At ring 0 both rows are the same cell, which would otherwise be scanned twice.
            if (k > 0) scan_cell(qr + k, c);
        }
        // The sides leave out the corners, which the two rows above have covered. For ring 0 the
        // range is empty.
        for (std::int64_t r = qr - k + 1; r <= qr + k - 1; ++r) {
            scan_cell(r, qc - k);
            scan_cell(r, qc + k);
        }
        // Every stone not yet seen lies k whole cells away, less what the rounding of the cell
        // coordinates can move a point across a cell edge (far below the slack).
        if (k >= 1 && best < static_cast<double>(k) * grid_.cell - slack) break;
    }
    return best;
}

std::expected<GlyphAudit, std::string> build_glyph_fit_audit(const LetteringSpec& spec,
                                                             const PhysicalSettings& physical,
                                                             std::span<const PlanePoint> stones,
                                                             std::span<const SkeletonPoint> skeleton,
                                                             std::span<const Glyph> glyphs, WorkBudget& budget) {
    return audit_glyphs<true>(spec, physical, stones, skeleton, glyphs, nullptr, budget);
}

// Does not depend on the stones, so one result can serve repeated audits while stones move, as
// long as spec, skeleton and glyphs stay the same. A point inside two widened boxes is listed
// under both glyphs.
GlyphSkeletonSlots slot_glyph_skeleton(const LetteringSpec& spec, std::span<const SkeletonPoint> skeleton,
                                       std::span<const Glyph> glyphs) {
    std::vector<TextLocal> local;
    local.reserve(skeleton.size());
    for (const SkeletonPoint& sp : skeleton) local.push_back(text_local(spec.x, spec.y, spec.co, spec.si, sp.x, sp.y));
    GlyphSkeletonSlots slots;
    slots.points.resize(glyphs.size());
    for (std::size_t g = 0; g < glyphs.size(); ++g)
        for (std::size_t k = 0; k < local.size(); ++k)
            if (in_audit_box(glyphs[g].box, local[k])) slots.points[g].push_back(static_cast<std::uint32_t>(k));
    return slots;
}

std::expected<GlyphAudit, std::string> build_glyph_fit_audit(const LetteringSpec& spec,
                                                             const PhysicalSettings& physical,
                                                             std::span<const PlanePoint> stones,
                                                             std::span<const SkeletonPoint> skeleton,
                                                             std::span<const Glyph> glyphs,
                                                             const GlyphSkeletonSlots& slots, WorkBudget& budget) {
    return audit_glyphs<true>(spec, physical, stones, skeleton, glyphs, &slots, budget);
}

std::expected<GlyphAudit, std::string> build_glyph_fit_audit_by_scan(const LetteringSpec& spec,
                                                                     const PhysicalSettings& physical,
                                                                     std::span<const PlanePoint> stones,
                                                                     std::span<const SkeletonPoint> skeleton,
                                                                     std::span<const Glyph> glyphs,
                                                                     WorkBudget& budget) {
    // Runs the same audit without grids, at the cost of visiting all stones for each skeleton
    // point.
    return audit_glyphs<false>(spec, physical, stones, skeleton, glyphs, nullptr, budget);
}

std::expected<GlyphAudit, std::string> refine_typography_for_fit(const LetteringSpec& spec,
                                                                 const PhysicalSettings& physical,
                                                                 std::span<const PlanePoint> stones,
                                                                 std::span<const SkeletonPoint> skeleton,
                                                                 std::span<const Glyph> glyphs,
                                                                 const CancelFlag& cancel) {
    // Each call starts a budget of its own, so work done by earlier audits is not charged to this
    // one.
    WorkBudget budget(kTypographyBudget, cancel, steady_monotonic_clock());
    return build_glyph_fit_audit(spec, physical, stones, skeleton, glyphs, budget);
}

// Judges b glyph by glyph, against a for coverage and against c for the number of centers. The
// three must list the same glyphs in the same order, with b and c at least as long as a; an empty
// a passes.
bool passes_fit_guard(const GlyphAudit& a, const GlyphAudit& b, double tolerance, const GlyphAudit& c) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Written as a negated comparison so that a NaN coverage fails. With 0.9 in a and a
        // tolerance of 0.02, b needs 0.88.
        if (!(b[i].coverage >= a[i].coverage - tolerance)) return false;
        if (!(static_cast<double>(b[i].centers) >= 0.9 * static_cast<double>(c[i].centers))) return false;
        // Needed beside the share above: if c has only 2 centers, b with 2 passes that test even
        // where a has 3.
        if (a[i].centers >= 3 && b[i].centers < 3) return false;
    }
    return true;
}

bool improves_glyph_coverage(const GlyphAudit& trial, std::size_t glyph, const GlyphAudit& best) {
    // Equal coverage is no improvement, so a trial that changes nothing does not replace the best
    // one.
    return trial[glyph].coverage > best[glyph].coverage;
}

std::string glyph_label(const GlyphAuditEntry& e) {
    return e.ch + "@" + std::to_string(e.line) + ":" + std::to_string(e.index);
}

std::vector<std::string> list_critical_glyphs(const GlyphAudit& audit) {
    std::vector<std::string> labels;
    for (const GlyphAuditEntry& e : audit)
        if (e.centers < 2 || e.coverage < 0.55) labels.push_back(glyph_label(e));
    return labels;
}

std::vector<std::string> list_degraded_glyphs(const GlyphAudit& audit) {
    std::vector<std::string> labels;
    for (const GlyphAuditEntry& e : audit)
        if (!e.warnings.empty()) labels.push_back(glyph_label(e));
    return labels;
}

json write_glyph_audit_entry(const GlyphAuditEntry& e) {
    // any_weak_glyph and glyph_labels read char, index, centers and coverage back by these names,
    // so a renamed key would silently read as missing there.
    json out{{"box", json{{"left", e.box.left}, {"right", e.box.right}, {"top", e.box.top}, {"bottom", e.box.bottom}}},
             {"line", e.line},
             {"index", e.index},
             {"char", e.ch},
             {"advanceMM", e.advance_mm},
             {"inkHeightMM", e.ink_height_mm},
             {"centers", e.centers},
             {"components", e.components},
             {"coverage", e.coverage},
             {"warnings", e.warnings}};
    // Absent summaries are written as null rather than left out, so the key is present for every
    // glyph; the distance below follows the same rule.
    out["strokeWidthMM"] = e.stroke_width ? json{{"p10", e.stroke_width->p10},
                                                 {"median", e.stroke_width->median},
                                                 {"fractionBelowHole", e.stroke_width->fraction_below_hole}}
                                          : json(nullptr);
    out["maximumUnsupportedDistanceMM"] = e.maximum_unsupported_mm ? json(*e.maximum_unsupported_mm) : json(nullptr);
    return out;
}

json write_glyph_audit(const GlyphAudit& audit) {
    // Starting from an array makes an empty audit come out as [] and not as null.
    json out = json::array();
    for (const GlyphAuditEntry& e : audit) out.push_back(write_glyph_audit_entry(e));
    return out;
}

}  // namespace corv
