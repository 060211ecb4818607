/*
 * Treats each starting stone as the lowest-numbered corner of triangles with pairs of its nearest
 * neighbours, and tries to place a new stone at each triangle's circumcentre. A candidate passes
 * through radius, duplicate, margin, clearance and region tests, cheapest first, before it is
 * appended. The neighbours come from a filing of the starting stones, while clearance is asked of
 * a grid that also takes in every inserted stone. Positions and grid must therefore grow together,
 * under the same numbering. Work stops at the triangle limit or the insertion budget, whichever
 * comes first.
 */
#include "filled/pocket_repair.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/safe_hypot.hpp"
#include "filled/cell_grid.hpp"
#include "common/elapsed_time.hpp"

namespace corv {
namespace {

// Compares coordinates by bit pattern, so equality is exact: 0.0 and -0.0 count as different keys.
struct CentreBits {
    std::uint64_t x, y;
    bool operator==(const CentreBits&) const = default;
};

// The centres already examined, in one open-addressed table: a lookup is a probe or two in one array
// instead of a node allocated for every centre. Only membership is asked, so no order is involved.
class ExaminedCentres {
public:
    ExaminedCentres() : keys_(kInitialSlots), used_(kInitialSlots, 0) {}

    // Adds `key`; false when it was there already.
    bool insert(const CentreBits& key) {
        // Keeps the table at most half full, so every probe ends at an empty slot: 2048 keys fit
        // in 4096 slots and the next insertion doubles them. It has to run before slot_of, whose
        // mask depends on the table size.
        if (2 * (count_ + 1) > keys_.size()) grow();
        std::size_t slot = slot_of(key);
        while (used_[slot] != 0) {
            if (keys_[slot] == key) return false;
            slot = (slot + 1) & (keys_.size() - 1);
        }
        keys_[slot] = key;
        used_[slot] = 1;
        ++count_;
        return true;
    }

    bool contains(const CentreBits& key) const {
        for (std::size_t slot = slot_of(key); used_[slot] != 0; slot = (slot + 1) & (keys_.size() - 1)) {
            if (keys_[slot] == key) return true;
        }
        return false;
    }

private:
    // Must be a power of two, as must every doubled size, because slots wrap by masking with size
    // - 1.
    static constexpr std::size_t kInitialSlots = 1 << 12;

    std::size_t slot_of(const CentreBits& key) const {
        const std::uint64_t mixed = (key.x * 0x9E3779B97F4A7C15ull ^ std::rotl(key.y, 29)) * 0xBF58476D1CE4E5B9ull;
        return static_cast<std::size_t>(mixed >> 32) & (keys_.size() - 1);
    }

    // Every key is placed afresh because its slot changes with the mask. The count restarts at
    // zero since insert counts each key again; the old keys fill at most a quarter of the new
    // table, so these inserts never grow it in turn.
    void grow() {
        std::vector<CentreBits> keys = std::move(keys_);
        std::vector<std::uint8_t> used = std::move(used_);
        keys_.assign(keys.size() * 2, CentreBits{});
        used_.assign(keys.size() * 2, 0);
        count_ = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (used[i] != 0) insert(keys[i]);
        }
    }

    std::vector<CentreBits> keys_;
    // Marks occupied slots separately, since an all-zero key is a valid centre at the origin.
    std::vector<std::uint8_t> used_;
    std::size_t count_ = 0;
};

constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct Near {
    std::uint64_t index;
    double distance;
};

}  // namespace

std::uint64_t pocket_insertion_budget(std::uint64_t n) {
    // For example, 40 stones give 0.8, floored to 0 and raised to 1; 1000 give 20; 5000 give 100,
    // cut to 32.
    const std::uint64_t budget = static_cast<std::uint64_t>(std::floor(0.02 * static_cast<double>(n)));
    return std::clamp<std::uint64_t>(budget, 1, kPocketInsertionCap);
}

std::expected<nlohmann::json, std::string> repair_pockets_v3(std::vector<PlanePoint>& positions, FillContext& context) {
    const auto started = std::chrono::steady_clock::now();
    // With either spacing non-zero, no stone is added and only the report is produced.
    const bool enabled = context.space_x == 0.0 && context.space_y == 0.0;
    std::uint64_t inserted = 0;
    std::int32_t tests = 0;
    if (enabled) {
        const double p = context.pitch;
        const double r = context.hole_radius;
        const double W = context.width;
        const double H = context.height;
        const std::size_t N = positions.size();
        CellGrid grid = new_cell_grid(p, W, H, N + kPocketInsertionCap);
        rebuild_cell_grid(grid, positions);
        const std::uint64_t budget = pocket_insertion_budget(N);
        const double reach = 2.1 * p;
        // A slightly widened squared limit for cheap rejection; the exact decision is d <= reach
        // afterwards.
        const double gate = (reach + 1e-11) * (reach + 1e-11);
        const double small_radius2 = p * p * (1.0 - 1e-9);
        const double wide_radius2 = (1.25 * p) * (1.25 * p) * (1.0 + 1e-9);
        ExaminedCentres examined;
        std::vector<std::uint64_t> around;
        std::vector<Near> near;
        near.reserve(32);
        // The stones' neighbours are gathered from the filing of the starting stones cell after cell
        // (a window row is one run), when every one lies in the grid's block. The stones inserted
        // later are never neighbours, and the neighbours are sorted by distance and number, so the
        // order they are gathered in does not matter.
        std::vector<std::int64_t> cells(N);
        for (std::size_t i = 0; i < N; ++i) cells[i] = cell_grid_dense_cell(grid, positions[i].x, positions[i].y);
        CellRuns runs;
        const bool filed = file_cell_runs(grid, positions, cells, runs);
        std::vector<CellRun> spans;
        const double run_reach = reach + 1e-9;
        for (std::size_t i = 0; i < N && tests < kPocketTriangleTestLimit && inserted < budget; ++i) {
            if (auto unit = count_filled_work(context); !unit) return std::unexpected(std::move(unit.error()));
            // A copy, not a reference: push_back below may reallocate positions while this stone
            // is still in use.
            const PlanePoint a = positions[i];
            near.clear();
            const auto consider = [&](std::uint64_t j) {
                // The grid's lists can include stones inserted earlier in this run, numbered N and
                // up; they are dropped here.
                if (j >= N || j == i) return;
                const double dx = positions[j].x - a.x;
                const double dy = positions[j].y - a.y;
                // NaN needs its own test, because a NaN sum compared with the gate is false and
                // would pass.
                if (std::isnan(dx) || std::isnan(dy) || dx * dx + dy * dy > gate) return;
                const double d = safe_hypot(dx, dy);
                if (d <= reach) near.push_back({j, d});
            };
            if (filed) {
                cell_runs_near(grid, runs, a.x, a.y, reach, run_reach, spans);
                for (const CellRun& span : spans) {
                    for (std::uint32_t r = span.begin; r < span.end; ++r) consider(runs.item[r]);
                }
            } else {
                query_cell_grid(grid, a.x, a.y, reach, around);
                for (const std::uint64_t j : around) consider(j);
            }
            std::sort(near.begin(), near.end(), [](const Near& u, const Near& v) {
                // Equal distances fall back to the index, so the cut to twelve below is the same
                // for either way of gathering.
                return u.distance != v.distance ? u.distance < v.distance : u.index < v.index;
            });
            // Bounds the work to 66 pairs per stone. Lower-numbered neighbours still take up
            // places here, although the pair loop skips them.
            if (near.size() > 12) near.resize(12);
            for (std::size_t ai = 0; ai < near.size() && tests < kPocketTriangleTestLimit && inserted < budget; ++ai) {
                for (std::size_t bi = ai + 1;
                     bi < near.size() && tests < kPocketTriangleTestLimit && inserted < budget; ++bi) {
                    const std::uint64_t A = near[ai].index;
                    const std::uint64_t B = near[bi].index;
                    // A triangle is tested only from its lowest-numbered corner, so it is never
                    // tested twice; skipped pairs do not count towards the limit.
                    if (A <= i || B <= i) continue;
                    ++tests;
                    const double ux = positions[A].x - a.x, uy = positions[A].y - a.y;
                    const double vx = positions[B].x - a.x, vy = positions[B].y - a.y;
                    // Four times the signed area of the triangle; near zero the corners are almost
                    // in line and the division below would blow up.
                    const double D = 2.0 * (ux * vy - vx * uy);
                    if (std::fabs(D) < 1e-8) continue;
                    const double uu = ux * ux + uy * uy;
                    const double vv = vx * vx + vy * vy;
                    // The circumcentre as an offset from a. With u = (2, 0) and v = (0, 2), D is 8
                    // and uu and vv are 4, giving the offset (1, 1), equally far from all three
                    // corners.
                    const double cx = a.x + (vy * uu - uy * vv) / D;
                    const double cy = a.y + (ux * vv - vx * uu) / D;
                    // Most triangles of a packed fill are too small or too wide: their squared radius,
                    // finite and clear of both limits by far more than the two roundings can differ,
                    // settles the test without the length.
                    const double rx = cx - a.x;
                    const double ry = cy - a.y;
                    const double r2 = rx * rx + ry * ry;
                    if (r2 < small_radius2 || (r2 > wide_radius2 && r2 < kInfinity)) continue;
                    const double R = safe_hypot(rx, ry);
                    if (R < p || R > 1.25 * p) continue;
                    // Rounded before the remaining tests, so the duplicate, margin, clearance and
                    // region checks all judge the very position that would be stored.
                    const double x = round_to_4_decimals(cx);
                    const double y = round_to_4_decimals(cy);
                    const CentreBits key{std::bit_cast<std::uint64_t>(x), std::bit_cast<std::uint64_t>(y)};
                    if (examined.contains(key)) continue;
                    // Written as a negated conjunction so that a NaN coordinate is rejected too.
                    if (!(r <= x && x <= W - r && r <= y && y <= H - r)) continue;
                    // Recorded before the clearance test: stones are only ever added, so a blocked
                    // centre stays blocked and need not be queried again.
                    examined.insert(key);
                    // Reusing around is fine, as its neighbours were already copied into near.
                    query_cell_grid(grid, x, y, p, around);
                    bool blocked = false;
                    for (const std::uint64_t s : around) {
                        const double dx = positions[s].x - x;
                        const double dy = positions[s].y - y;
                        // Strict, so a stone exactly one pitch away does not block.
                        if (dx * dx + dy * dy < p * p) {
                            blocked = true;
                            break;
                        }
                    }
                    if (blocked || !region_contains(context.region, x, y)) continue;
                    // The number passed is the index push_back is about to fill, so this line must
                    // come first.
                    cell_grid_insert(grid, positions.size(), x, y);
                    positions.push_back({x, y});
                    ++inserted;
                }
            }
        }
    }
    nlohmann::json report = nlohmann::json::object();
    report["enabled"] = enabled;
    report["inserted"] = inserted;
    report["triangleTests"] = tests;
    report["maxTriangleTests"] = kPocketTriangleTestLimit;
    report["maxInsertions"] = kPocketInsertionCap;
    report["generationMs"] = elapsed_ms(started);
    return report;
}

}  // namespace corv
