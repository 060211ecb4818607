#include "editing/editor_cleanup.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <unordered_map>
#include <utility>

#include "common/finite_range.hpp"
#include "common/json.hpp"
#include "common/safe_hypot.hpp"
#include "editing/drop_stone_index.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

constexpr std::uint32_t kNoStone = std::numeric_limits<std::uint32_t>::max();
// The overlap limit leaves this much below the spacing, so that two stones at exactly the spacing
// (up to the 0.0001 mm grid's representation error) are never taken for an overlap.
constexpr double kOverlapAllowance = -0.0002;
constexpr double kIsolationSpacings = 2.5;
// Far wider than the few units in the last place by which a rounded squared length and a rounded
// scaled length can disagree about the radius.
constexpr double kLengthMargin = 1e-9;

// Stones by square cell, each cell's stones in insertion order: a chain through `next` from the
// cell's first stone, so that filling a cell allocates nothing beyond the map's own node.
class CleanupGrid {
public:
    CleanupGrid(double cell, std::size_t capacity) : cell_(cell), next_(capacity, kNoStone) {
        cells_.reserve(capacity);
    }

    CellKey key_of(double x, double y) const {
        return {drop_cell_coordinate(x, cell_), drop_cell_coordinate(y, cell_)};
    }

    void insert(std::uint32_t stone, CellKey key) {
        auto [it, added] = cells_.try_emplace(key, Chain{stone, stone});
        if (!added) {
            next_[it->second.last] = stone;
            it->second.last = stone;
        }
    }

    // Calls visit(stone) for the stones of the nine cells around `key` until it answers true;
    // answers whether one did. The answer does not depend on the order, so the stone's own cell
    // comes first: a neighbour lies there far more often than in any other cell, and a stone that
    // finds one there costs one lookup instead of up to nine.
    template <class Visit>
    bool any_around(CellKey key, Visit&& visit) const {
        if (any_in(key, visit)) return true;
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
                if (dx == 0 && dy == 0) continue;
                // A saturated key repeats the own cell, which has answered already.
                const CellKey around{offset(key.column, dx), offset(key.row, dy)};
                if (around.column == key.column && around.row == key.row) continue;
                if (any_in(around, visit)) return true;
            }
        }
        return false;
    }

    std::size_t occupied() const { return cells_.size(); }

private:
    template <class Visit>
    bool any_in(CellKey key, Visit& visit) const {
        auto it = cells_.find(key);
        if (it == cells_.end()) return false;
        for (std::uint32_t s = it->second.first; s != kNoStone; s = next_[s]) {
            if (visit(s)) return true;
        }
        return false;
    }

    struct Chain {
        std::uint32_t first;
        std::uint32_t last;
    };

    // A saturated cell at the end of the 64-bit range stays there rather than wrapping round.
    static std::int64_t offset(std::int64_t c, std::int64_t d) {
        std::int64_t out = 0;
        if (__builtin_add_overflow(c, d, &out)) return c;
        return out;
    }

    double cell_;
    std::unordered_map<CellKey, Chain, DropCellKeyHash> cells_;
    std::vector<std::uint32_t> next_;
};

std::expected<double, std::string> check_cleanup_request(const CleanupRequest& request, const CancelFlag& cancel) {
    if (auto c = editor_action_cancelled_error(cancel); !c) return std::unexpected(std::move(c.error()));
    if (request.schema != 1 || request.algorithm != kEditorCleanupAlgorithm) {
        return std::unexpected(std::string("Unsupported editor cleanup schema"));
    }
    if (request.operation != "remove_overlap" && request.operation != "remove_isolated") {
        return std::unexpected(std::string("Unsupported editor cleanup operation"));
    }
    if (request.stones.size() > kMaxEditorCleanupStones) {
        return std::unexpected(std::string("Editor cleanup maximum 50000 stones"));
    }
    if (!finite_within(request.diameter, 0.8, 12) || !finite_within(request.hole_extra, 0, 2) ||
        !finite_within(request.gap, 0.1, 10)) {
        return std::unexpected(std::string("Invalid editor hole settings"));
    }
    const double pitch = request.diameter + request.hole_extra + request.gap;
    // Unreachable after the ranges above; kept so that a later change of them cannot build a grid
    // of cells that are not a positive length.
    if (!std::isfinite(pitch) || pitch <= 0) return std::unexpected(std::string("Invalid editor cleanup grid"));
    for (const CleanupStone& stone : request.stones) {
        if (!finite_within(stone.x, -kMaxEditorCleanupCoordinate, kMaxEditorCleanupCoordinate) ||
            !finite_within(stone.y, -kMaxEditorCleanupCoordinate, kMaxEditorCleanupCoordinate)) {
            return std::unexpected(std::string("Nonfinite or oversized stone coordinate"));
        }
    }
    return pitch;
}

// Earlier stones win: each stone is compared with the stones kept before it only.
std::expected<std::vector<std::uint32_t>, std::string> remove_overlap_pass(std::span<const CleanupStone> stones,
                                                                            double pitch, const CancelFlag& cancel) {
    const double reach = pitch + kOverlapAllowance;
    const double limit = reach * reach;
    CleanupGrid grid(pitch, stones.size());
    std::vector<std::uint32_t> kept;
    kept.reserve(stones.size());
    for (std::uint32_t i = 0; i < stones.size(); ++i) {
        if (auto c = editor_action_cancelled_error(cancel); !c) return std::unexpected(std::move(c.error()));
        const CleanupStone& stone = stones[i];
        const CellKey key = grid.key_of(stone.x, stone.y);
        const bool overlaps = grid.any_around(key, [&](std::uint32_t k) {
            const double dx = stone.x - stones[k].x;
            const double dy = stone.y - stones[k].y;
            return dx * dx + dy * dy < limit;
        });
        if (!overlaps) {
            grid.insert(i, key);
            kept.push_back(i);
        } else if (stone.is_protected) {
            return std::unexpected(std::string(kProtectedStoneRemovedText));
        }
    }
    return kept;
}

// Judged against the whole layout as sent: a stone removed here still counts as a neighbour.
std::expected<std::vector<std::uint32_t>, std::string> remove_isolated_pass(std::span<const CleanupStone> stones,
                                                                             double pitch, const CancelFlag& cancel) {
    const double radius = kIsolationSpacings * pitch;
    const double inside = radius * radius * (1 - kLengthMargin);
    const double outside = radius * radius * (1 + kLengthMargin);
    CleanupGrid grid(radius, stones.size());
    std::vector<CellKey> keys;
    keys.reserve(stones.size());
    for (std::uint32_t i = 0; i < stones.size(); ++i) {
        if (auto c = editor_action_cancelled_error(cancel); !c) return std::unexpected(std::move(c.error()));
        keys.push_back(grid.key_of(stones[i].x, stones[i].y));
        grid.insert(i, keys.back());
    }
    std::vector<std::uint32_t> kept;
    kept.reserve(stones.size());
    for (std::uint32_t i = 0; i < stones.size(); ++i) {
        if (auto c = editor_action_cancelled_error(cancel); !c) return std::unexpected(std::move(c.error()));
        const CleanupStone& stone = stones[i];
        const bool neighbour = grid.any_around(keys[i], [&](std::uint32_t k) {
            if (k == i) return false;
            const double dx = stone.x - stones[k].x;
            const double dy = stone.y - stones[k].y;
            // The squared length settles all but the pairs at the radius itself without a square
            // root; those get the scaled length, whose verdict this agrees with everywhere else.
            const double q = dx * dx + dy * dy;
            if (q < inside) return true;
            if (q > outside) return false;
            return safe_hypot(dx, dy) <= radius;
        });
        if (neighbour) {
            kept.push_back(i);
        } else if (stone.is_protected) {
            return std::unexpected(std::string(kProtectedStoneRemovedText));
        }
    }
    return kept;
}

}  // namespace

std::expected<void, std::string> editor_action_cancelled_error(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return std::unexpected(std::string(kEditorActionCancelledText));
    return {};
}

std::expected<std::vector<std::uint32_t>, std::string> editor_cleanup_kept(const CleanupRequest& request,
                                                                            const CancelFlag& cancel) {
    auto pitch = check_cleanup_request(request, cancel);
    if (!pitch) return std::unexpected(std::move(pitch.error()));
    if (request.operation == "remove_overlap") return remove_overlap_pass(request.stones, *pitch, cancel);
    return remove_isolated_pass(request.stones, *pitch, cancel);
}

std::expected<json, std::string> run_editor_cleanup(const CleanupRequest& request, const CancelFlag& cancel) {
    auto kept = editor_cleanup_kept(request, cancel);
    if (!kept) return std::unexpected(std::move(kept.error()));
    json indices = json::array();
    indices.get_ref<json::array_t&>().reserve(kept->size());
    for (std::uint32_t i : *kept) indices.push_back(i);
    return json{{"schema", 1},
                {"algorithm", kEditorCleanupAlgorithm},
                {"operation", request.operation},
                {"sourceCount", request.stones.size()},
                {"keptIndices", std::move(indices)},
                {"removedCount", request.stones.size() - kept->size()}};
}

std::size_t fill_editor_cell_grid(std::span<const CleanupStone> stones, double cell) {
    CleanupGrid grid(cell, stones.size());
    for (std::uint32_t i = 0; i < stones.size(); ++i) grid.insert(i, grid.key_of(stones[i].x, stones[i].y));
    return grid.occupied();
}

}  // namespace corv
