#pragma once
// The stones of one Smart Repair calculation with a hash grid of their centres: which stones lie
// near a point, whether a stone keeps its clearance from every other, and moves kept in step with
// the grid. Owned by one calculation; never locked or shared.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/exact_rounding.hpp"
#include "common/geometry_indexes.hpp"
#include "common/int128.hpp"
#include "common/json.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv {

inline constexpr std::size_t kMaxRepairStones = 50000;

// The stones of a context by square cell: a dense table over the cells of the stones it was built
// from (with a margin for moves and additions near the edge), the shared spatial hash for any cell
// outside. Scoring asks for the stones around a point tens of times a candidate, and a hash lookup
// for each cell of the square cost more than the distance tests. Visits the same cells in the same
// order as spatial_hash_visit: rows ascending, columns ascending, each cell in filing order.
class RepairStoneGrid {
public:
    RepairStoneGrid() : overflow_(1.0) {}
    // Files the placed centres in index order.
    RepairStoneGrid(double cell, const std::vector<PlanePoint>& centre, const std::vector<std::uint8_t>& placed);

    void insert(PlanePoint p, std::uint64_t item);
    // Removes the first filing of item from the cell of p.
    void remove(PlanePoint p, std::uint64_t item);

    // visit(item) for every item filed in the (2k+1) x (2k+1) cells around the cell of p,
    // k = ceil(r / cell); returns false to end the walk. No distance test; nothing when k < 0.
    template <class Visit>
    void visit(PlanePoint p, double r, Visit&& visit) const {
        const std::int64_t k = saturating_to_i64(std::ceil(r / cell_));
        if (k < 0 || filed_ == 0) return;
        const CellKey centre = spatial_hash_cell(p.x, p.y, cell_);
        const i128 first_row = i128(centre.row) - k, last_row = i128(centre.row) + k;
        const i128 first_column = i128(centre.column) - k, last_column = i128(centre.column) + k;
        if (overflow_.cells.empty()) {
            // Every filed cell lies in the table: walk only its part of the square.
            const i128 r0 = std::max<i128>(first_row, low_.row), r1 = std::min<i128>(last_row, high_.row);
            const i128 c0 = std::max<i128>(first_column, low_.column), c1 = std::min<i128>(last_column, high_.column);
            for (i128 row = r0; row <= r1; ++row) {
                for (i128 column = c0; column <= c1; ++column) {
                    for (const std::uint32_t item : cells_[slot(column, row)]) {
                        if (!visit(std::uint64_t{item})) return;
                    }
                }
            }
            return;
        }
        constexpr i128 lowest = std::numeric_limits<std::int64_t>::min();
        constexpr i128 highest = std::numeric_limits<std::int64_t>::max();
        for (i128 row = first_row; row <= last_row; ++row) {
            if (row < lowest || row > highest) continue;
            for (i128 column = first_column; column <= last_column; ++column) {
                if (column < lowest || column > highest) continue;
                if (in_table(column, row)) {
                    for (const std::uint32_t item : cells_[slot(column, row)]) {
                        if (!visit(std::uint64_t{item})) return;
                    }
                    continue;
                }
                const auto found = overflow_.cells.find({static_cast<std::int64_t>(column), static_cast<std::int64_t>(row)});
                if (found == overflow_.cells.end()) continue;
                for (const std::uint64_t item : found->second) {
                    if (!visit(item)) return;
                }
            }
        }
    }

private:
    bool in_table(i128 column, i128 row) const {
        return column >= low_.column && column <= high_.column && row >= low_.row && row <= high_.row;
    }
    std::size_t slot(i128 column, i128 row) const {
        return static_cast<std::size_t>((row - low_.row) * columns_ + (column - low_.column));
    }

    double cell_ = 1.0;
    std::size_t filed_ = 0;  // items filed, in the table and the hash together
    // The table's cells, low_ to high_ inclusive; empty (low_ above high_) when nothing was filed.
    CellKey low_{0, 0};
    CellKey high_{-1, -1};
    std::int64_t columns_ = 0;
    std::vector<std::vector<std::uint32_t>> cells_;
    SpatialHash overflow_;
};

struct RepairContext {
    // Copies of the input stones in order, each with "id" set to its index.
    std::vector<nlohmann::json> stones;
    RepairStoneGrid grid;
    double cell = 0.0;
    // The largest hole radius at build time; with `cell`, fixed for the context's life.
    double max_hole_radius = 0.0;
    // Parsed beside the JSON copies and updated by every move, so that queries test the same
    // stones in the same order without reading JSON: the centre where `placed` is set, and the
    // hole radius where `radius_read` is set (a stone whose radius does not read fails the
    // clearance test that meets it, with its own sentence).
    std::vector<PlanePoint> centre;
    std::vector<std::uint8_t> placed;
    std::vector<double> hole_radius;
    std::vector<std::uint8_t> radius_read;
    // The settings' options the radii were read against, for the stones that moves bring in.
    nlohmann::json options;
    // Moves and additions since the build: a calculation that finds it unchanged knows the context
    // still indexes exactly the stones it was built from.
    std::uint64_t changes = 0;
};

// Failures: "Unsupported Smart Repair stone count." (more than 50,000), "Unsupported repair stone",
// the hole radius sentences.
std::expected<RepairContext, std::string> index_repair_stones(std::span<const nlohmann::json> stones,
                                                              const SmartRepairSettings& settings);

// Stones whose centre is within `radius` (inclusive) of the point, in grid visiting order.
std::expected<std::vector<std::uint64_t>, std::string> stones_within_radius(const RepairContext& context,
                                                                            const nlohmann::json& point, double radius);
std::vector<std::uint64_t> stones_within_radius(const RepairContext& context, PlanePoint point, double radius);

// Whether the stone keeps ((r + rj) + gap) / sqrt(density / 100) from every indexed stone outside
// `skip`. A stone already in the context needs its own index in `skip`.
std::expected<bool, std::string> stone_clearance_neighbours(const RepairContext& context, const nlohmann::json& stone,
                                                            const std::unordered_set<std::uint64_t>& skip,
                                                            const SmartRepairSettings& settings);

// Stone `index` now stands where `moved` stands. Failures "Unsupported repair move identity",
// "Unsupported repair stone"; after a failure the context is not to be used again.
std::expected<void, std::string> index_repair_moves(RepairContext& context, std::uint64_t index,
                                                    const nlohmann::json& moved);

// Copies the moved stone's "x" and "y" (null where it has none) onto the working stone and moves
// it in the context.
std::expected<void, std::string> apply_stone_position(std::uint64_t index, const nlohmann::json& moved,
                                                      std::vector<nlohmann::json>& working, RepairContext& context);

// Appends a new stone (an object) as stone n = the count before, with "id" n, seated at its point.
// Failures: "Smart Repair stone budget exceeded" once 50,000 stones are indexed, "Unsupported repair
// stone", the point sentence.
std::expected<std::uint64_t, std::string> append_repair_stone(RepairContext& context, const nlohmann::json& stone);

SpatialHash new_point_grid(double cell);

}  // namespace corv
