#pragma once
// Finalisation of a layout ("finalize" of the precision contract): moves unprotected stones by at
// most 0.001 mm so that every hole keeps the exact pitch and stays inside the frame, and reports
// every change. Layouts on the 0.0001 mm grid are repaired in integer units, one stone at a time and
// then two "packed" stones together; any other layout by trying small offsets under the
// exact-decimal inspection. The outline engine, the filled engines and the editing features all
// finalise through here.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "outline/precision_contract.hpp"
#include "outline/precision_request.hpp"

namespace corv {

// The algorithm tag of a request for the 0.0001 mm grid finaliser.
inline constexpr std::string_view kGridFinalizationAlgorithm = "precision-base57b-v1";
inline constexpr std::string_view kSpacingNotFinalizable =
    "Required minimum spacing cannot be finalized safely within the local movement limit; protected/manual "
    "positions are preserved.";
// A stone never moves farther than this many 0.0001 mm units from its start, whatever the request.
inline constexpr std::int64_t kMaxMoveUnits = 10;

struct MoveOffset {
    std::int64_t dx = 0;
    std::int64_t dy = 0;
    std::int64_t length2 = 0;  // dx^2 + dy^2
};

// Every (dx, dy) with 0 < dx^2 + dy^2 <= h^2, h = min(floor(maxMovementMM * 10000), 10) (NaN as 0),
// ordered by squared length, then dy, then dx. 316 offsets at the default 0.001 mm.
std::vector<MoveOffset> build_move_offsets(double max_movement_mm);

// The two-stone pass of the grid finaliser, for positions that single moves left colliding: a stone
// whose "placementRole" is "packed" (not protected, no truthy "perStoneManual59", still at its
// start) steps to a position that collides with exactly one such stone, which steps aside too.
// Moves `positions` (kept in step with `grid`) and returns the summary {"attempted", "budget",
// "commits", "pairTests"}.
struct GridPassInput {
    StoneSpan stones;  // the request's stones, same order as the positions
    std::span<const UnitPoint> starts;
    std::span<const MoveOffset> offsets;
    GridSettings settings;
    std::optional<std::vector<std::vector<PrecisionPathPoint>>> paths;
};
std::expected<nlohmann::json, std::string> run_grid_finalization(const GridPassInput& in,
                                                                 std::vector<UnitPoint>& positions,
                                                                 UnitCellGrid& grid, WorkMeter& meter);

// The grid finaliser on its own: a request tagged "precision-base57b-v1" with every value on the
// 0.0001 mm grid. Its work meter starts at 1 over `cancel`.
std::expected<nlohmann::json, std::string> finalize_stone_positions(PrecisionRequest request,
                                                                    const CancelFlag& cancel);

// The same on a meter the caller provides (the units it charges stay readable afterwards).
std::expected<nlohmann::json, std::string> finalize_stone_positions_metered(PrecisionRequest request,
                                                                            WorkMeter& meter);

// The outline engine's finaliser: the same routine, under the name the engine calls.
std::expected<nlohmann::json, std::string> finalize_outline_layout(PrecisionRequest request,
                                                                   const CancelFlag& cancel);

// "finalize": the grid finaliser when the request needs no finer decimals, otherwise the
// fine-decimal repair. Expects a request that `run_precision_operation` has checked.
std::expected<nlohmann::json, std::string> finalize_layout(const PrecisionRequest& request, WorkMeter& meter);
// The same for a request the caller gives up (handed points can then come back without a copy).
std::expected<nlohmann::json, std::string> finalize_layout(PrecisionRequest&& request, WorkMeter& meter);
// The same with the stones' centres as the request check read them, one per stone in order: the
// finaliser takes them instead of reading every stone's centre again.
std::expected<nlohmann::json, std::string> finalize_layout(PrecisionRequest&& request, WorkMeter& meter,
                                                           std::span<const StoneCentre> centres);

// A finding's "requiredMM" when it is a number.
std::optional<double> json_required_mm(const nlohmann::json& finding);

// What an outline run proves at its end: the inspection of the stones as the solvers left them, the
// finaliser's reply, and the inspection of the reply's points. Each call gets its own meter.
struct OutlineFinalization {
    SharedJson before;     // "inspect" of the solvers' stones
    SharedJson finalized;  // {"metrics", "points"}
    SharedJson after;      // "inspect" of finalized["points"]
};
// `stones` is the run's stone objects, ring by ring; `options` the run's frame and physical settings.
std::expected<OutlineFinalization, std::string> finalize_outline_run(const nlohmann::json& stones,
                                                                     const PhysicalSettings& options,
                                                                     const CancelFlag& cancel);

}  // namespace corv
