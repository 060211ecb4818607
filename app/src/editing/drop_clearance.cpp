/*
 * Decides clearance in two stages: a cheap floating-point screen that can only reject, then
 * integer arithmetic on exact decimals that gives the final answer. The exact stage first reads
 * the candidate and its neighbours, because the longest decimal among them sets the common scale.
 * It then fetches the frame for that scale from the context's shared cache, or has it built, and
 * compares scaled integers. The cache lock is held only for lookups and insertions, never while a
 * frame is built.
 */
#include "editing/drop_clearance.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"

namespace corv {

using nlohmann::json;

namespace {

// The neighbours a test reads, each with the exact decimals of its centre.
struct ExactNeighbour {
    // Kept unscaled, because the common scale is known only once the last neighbour has been read.
    ExactDecimal x;
    ExactDecimal y;
};

}  // namespace

bool is_drop_inside_frame(const OrdinaryDropContext& context, const json& change) {
    const auto x = finite_number_member(change, "x");
    const auto y = finite_number_member(change, "y");
    if (!x || !y) return false;
    // For a hole radius of 1.5, x = 1.49995 passes and 1.4999 does not. The slack lets through a
    // centre that rounding may still bring inside; exact_frame_inside decides later.
    const double slack = 0.00005 + 0.000000001;
    const double r = context.hole_radius;
    return *x >= r - slack && *y >= r - slack && *x <= (context.settings.width - r) + slack &&
           *y <= (context.settings.height - r) + slack;
}

// The scale must be at least the places of both coordinates. At scale 5, 12.5 (coefficient 125,
// one place) becomes 1250000.
ScaledPoint rescale_exact_center(const ExactDecimal& x, const ExactDecimal& y, std::uint32_t scale) {
    return ScaledPoint{decimal_at_places(x, scale), decimal_at_places(y, scale)};
}

std::expected<std::shared_ptr<const ExactDecimalFrame>, std::string> drop_frame_at_scale(
    const OrdinaryDropContext& context, std::uint32_t scale, StoneSpan stones) {
    DropFrameCache& cache = *context.exact.frames;
    {
        auto guard = cache.mutex.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        const auto it = cache.frames.find(scale);
        if (it != cache.frames.end()) return it->second;
    }
    // Built without the lock: two tests that miss the same scale both build it, and the later
    // insertion replaces the earlier, equal frame.
    auto built = build_exact_decimal_frame(stones, context.exact.settings);
    if (!built) return std::unexpected(std::move(built.error()));
    // A frame of another scale would be compared with integers of a different unit, so it is
    // refused before it can reach the cache.
    if (built->scale != scale) return std::unexpected(std::string(kDropPrecisionMismatchText));
    auto frame = std::make_shared<const ExactDecimalFrame>(std::move(*built));
    auto guard = cache.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // A frame that finds no memory for its node is not kept, and the cache stays as it was: the
    // lock is given back, not poisoned for every later drop.
    if (cache.frames.size() < kMaxDropExactFrames)
        release_on_throw(*guard, [&] { cache.frames.insert_or_assign(scale, frame); });
    return frame;
}

std::expected<bool, std::string> check_stone_clearance(const OrdinaryDropContext& context, const json& candidate,
                                                       const DropStoneIndex& index, DropWorkCounter& work) {
    const double x = finite_number_member(candidate, "x").value_or(NAN);
    const double y = finite_number_member(candidate, "y").value_or(NAN);
    const double pitch = context.pitch;

    // 1. The screen: a neighbour closer than the pitch by more than 0.0002 mm rejects at once.
    std::vector<IndexedStone> neighbours;
    gather_indexed_neighbours(index, x, y, pitch, neighbours);
    // For a pitch of 3 the screen rejects distances below 2.9998; comparing squares spares a root
    // per neighbour.
    const double screen = (pitch - 0.0002) * (pitch - 0.0002);
    for (const IndexedStone& n : neighbours) {
        ++work.examined;
        // The count carries over from earlier tests of the same request, so a long set of changes
        // can run out of budget at a stone with few neighbours.
        if (work.examined > kDropNeighbourBudget || is_cancelled(context.cancel)) {
            return std::unexpected(std::string(kDropBudgetText));
        }
        const double dx = x - n.x;
        const double dy = y - n.y;
        if (screen > dx * dx + dy * dy) return false;
    }

    // 2. Everything within two cells is decided exactly.
    gather_indexed_neighbours(index, x, y, 1.1 * pitch, neighbours);
    // Tested after the screen, so a clearly blocked candidate still gets a plain false when exact
    // arithmetic is unavailable.
    if (context.exact.mode == DropRoundingMode::unavailable) return std::unexpected(context.exact.unavailable_reason);
    ++work.exact_tests;
    WorkMeter meter{context.cancel, 0};
    if (auto charged = charge_finalization_work(meter); !charged) return std::unexpected(std::move(charged.error()));
    if (neighbours.size() > kMaxExactDropNeighbours) {
        return std::unexpected(std::string("Unsupported native precision contract"));
    }
    if (auto charged = charge_finalization_work(meter); !charged) return std::unexpected(std::move(charged.error()));

    auto centre = read_stone_center(candidate);
    if (!centre) return std::unexpected(std::move(centre.error()));
    // In grid mode the candidate is judged at its rounded centre, 10.00004 as 10, while the
    // neighbours are taken exactly as indexed.
    if (context.exact.mode == DropRoundingMode::grid) {
        centre->x = round_to_4_decimals(centre->x);
        centre->y = round_to_4_decimals(centre->y);
    }
    auto cx = exact_coordinate_decimal(context.exact, centre->x);
    if (!cx) return std::unexpected(std::move(cx.error()));
    auto cy = exact_coordinate_decimal(context.exact, centre->y);
    if (!cy) return std::unexpected(std::move(cy.error()));
    // Starts from the places the settings need, so the scale never falls below that of the frame
    // init_drop_exact_math stored.
    std::uint32_t places = std::max({context.exact.base_scale, cx->places, cy->places});
    std::vector<ExactNeighbour> exact;
    exact.reserve(neighbours.size());
    for (const IndexedStone& n : neighbours) {
        // Indexed centres were read like any stone's: finite and at most 1200 mm.
        if (!(std::fabs(n.x) <= kMaxStoneCoordinateMM)) {
            return std::unexpected(std::string("Invalid finite finalization coordinate x"));
        }
        if (!(std::fabs(n.y) <= kMaxStoneCoordinateMM)) {
            return std::unexpected(std::string("Invalid finite finalization coordinate y"));
        }
        auto nx = exact_coordinate_decimal(context.exact, n.x);
        if (!nx) return std::unexpected(std::move(nx.error()));
        auto ny = exact_coordinate_decimal(context.exact, n.y);
        if (!ny) return std::unexpected(std::move(ny.error()));
        places = std::max({places, nx->places, ny->places});
        exact.push_back({std::move(*nx), std::move(*ny)});
    }
    // The added place matches the one init_drop_exact_math takes off for base_scale: settings of 4
    // places and a neighbour of 6 give scale 7.
    const std::uint32_t scale = places + 1;

    // Shared ownership keeps the frame alive after the lock is released, even if another test
    // replaces the cache entry.
    std::shared_ptr<const ExactDecimalFrame> frame;
    {
        // The stones the frame would be built from, only made when the cache misses.
        const auto cached = [&]() -> std::shared_ptr<const ExactDecimalFrame> {
            auto guard = context.exact.frames->mutex.lock();
            // A failed lock counts as a miss here; drop_frame_at_scale locks again and reports the
            // failure if it persists. This guard ends with the lambda, before that second lock.
            if (!guard) return nullptr;
            const auto it = context.exact.frames->frames.find(scale);
            return it == context.exact.frames->frames.end() ? nullptr : it->second;
        }();
        if (cached) {
            frame = cached;
        } else {
            std::vector<json> stones;
            stones.reserve(neighbours.size() + 1);
            // The candidate goes in as rounded above, so that the builder sees the same decimals
            // that produced the scale; otherwise its scale could differ and the frame be refused.
            stones.push_back(json{{"x", centre->x}, {"y", centre->y}});
            for (const IndexedStone& n : neighbours) stones.push_back(json{{"x", n.x}, {"y", n.y}});
            auto got = drop_frame_at_scale(context, scale, StoneSpan(stones.data(), stones.size()));
            if (!got) return std::unexpected(std::move(got.error()));
            frame = std::move(*got);
        }
    }

    // From here on only integers are compared, so no floating-point error can tip a pair standing
    // exactly one pitch apart.
    const ScaledPoint c = rescale_exact_center(*cx, *cy, scale);
    if (!exact_frame_inside(*frame, c)) return false;
    for (const ExactNeighbour& n : exact) {
        if (auto charged = charge_finalization_work(meter); !charged) {
            return std::unexpected(std::move(charged.error()));
        }
        if (!exact_pair_distance_check(*frame, c, rescale_exact_center(n.x, n.y, scale))) return false;
    }
    return true;
}

}  // namespace corv
