#pragma once
// The exact precision contract "precision57b-v1": whether holes are far enough apart and inside the
// design frame, decided without any floating-point tolerance, and the read-only operations on a
// layout ("inspect", "individualBounds", "decimal", "canPlaceAt", "serialize").
//
// A double stands for the decimal that its ECMAScript text denotes (0.1 is one tenth). A layout
// whose options and centres all lie on the 0.0001 mm grid (and whose hole radius does too) is
// decided in 64/128-bit integer units; any other layout at one common finer decimal scale with
// big integers. Every engine, the page's upload job and the document checks call this one
// implementation.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gmpxx.h>
#include <nlohmann/json_fwd.hpp>

#include "common/exact_decimal.hpp"
#include "common/exact_rounding.hpp"
#include "common/job_registry.hpp"
#include "common/physical_settings.hpp"
#include "common/project_formats.hpp"
#include "outline/precision_cell_map.hpp"
#include "outline/precision_request.hpp"

namespace corv {

inline constexpr std::size_t kMaxPrecisionStones = 100'000;
inline constexpr std::uint64_t kPrecisionWorkBudget = 10'000'000;
inline constexpr std::size_t kMaxPrecisionFindings = 100'000;
inline constexpr std::size_t kMaxPrecisionRings = 4096;
inline constexpr std::size_t kMaxPrecisionPathPoints = 200'000;

using StoneSpan = std::span<const nlohmann::json>;

// The stones of a request's "points" array (an empty span for anything else).
StoneSpan stones_of(const nlohmann::json& points);

// An "inspect" that has run: the centres it read (its points, kept alive by the holder), its options
// and its report. A later check of the same layout may take the report instead of inspecting again.
struct KnownInspection {
    SharedJson points;
    PhysicalSettings options;
    std::shared_ptr<const nlohmann::json> report;
};

// Whether `request` would inspect exactly what `known` did: the same six options and, point by
// point, the same x and y as numbers, no point carrying "size70a" or "radius", and the default
// movement and no contour domain (the inspection reads nothing else).
bool same_inspection(const KnownInspection& known, const PrecisionRequest& request);

// A contour domain finalization may use: at most kMaxPrecisionRings rings and kMaxPrecisionPathPoints
// points in all, each ring of 3 or more finite points within kMaxStoneCoordinateMM of the origin.
bool precision_paths_usable(const std::vector<std::vector<PrecisionPathPoint>>& rings);

// ---------------------------------------------------------------------------------------------
// Exact decimals.

// "Physical values and positions must be finite." for infinity and NaN.
std::expected<ExactDecimal, std::string> parse_exact_decimal(double v);
// v * 10^scale; a scale below v's places is refused.
std::expected<mpz_class, std::string> scale_exact_decimal(double v, std::uint32_t scale);

// A position at the scale, the same record as the mixed-size check's centres.
using ScaledPoint = ScaledCentre;
// x, then y, at the scale; the first failure is the result.
std::expected<ScaledPoint, std::string> scale_coordinates_exact(double x, double y, std::uint32_t scale);

// A JSON number, finite, |v| <= 1200; else "Invalid finite finalization coordinate " + key. A
// stone that is not an object fails on "x".
std::expected<double, std::string> read_stone_coordinate(const nlohmann::json& stone, std::string_view key);
std::expected<StoneCentre, std::string> read_stone_center(const nlohmann::json& stone);
// Whether a stone has a member "size70a" or "radius" (a radius of its own, which this contract refuses).
bool has_own_radius(const nlohmann::json& stone);

// True for the 0.0001 mm grid: the six options have at most four places, the hole diameter in
// units is even, and every centre equals its four-decimal rounding.
std::expected<bool, std::string> has_at_most_four_decimals(const PhysicalSettings& options, StoneSpan stones);
// The same for stones whose centres were read already, one per stone in order.
std::expected<bool, std::string> centres_have_at_most_four_decimals(const PhysicalSettings& options,
                                                                    std::span<const StoneCentre> centres);

// Every value of one question at the common scale S (at least 6, one more than the largest count
// of places among the options and the centres, so hole / 2 is exact).
struct ExactDecimalFrame {
    mpz_class unit;  // 10^S
    mpz_class hole;  // diameter + holeExtra
    mpz_class gap;
    mpz_class density;  // percent
    mpz_class width;
    mpz_class height;
    double pitch = 0;  // (diameter + holeExtra + gap) / sqrt(density / 100), in doubles
    std::uint32_t scale = 0;
    mpz_class clear_bound;  // 100 * (hole + gap)^2 * unit
};
// Exact decimals and frames worked out before, for a caller that inspects many layouts made of the
// same coordinate values under one set of options (the fine-decimal repair and its trials): each
// value is read once and each frame made once for its count of places. An inspection with it gives
// what the inspection without it gives, units and failures included.
struct ExactDecimalMemo {
    std::unordered_map<std::uint64_t, ExactDecimal> decimals;     // by the double's bits
    std::unordered_map<std::uint32_t, ExactDecimalFrame> frames;  // by the stones' largest places
};

// "Invalid physical settings." or "Unsupported native fine-decimal pitch" besides the readers'.
std::expected<ExactDecimalFrame, std::string> build_exact_decimal_frame(StoneSpan stones,
                                                                        const PhysicalSettings& options);
// True when the pair keeps the pitch; equality is clear.
bool exact_pair_distance_check(const ExactDecimalFrame& frame, const ScaledPoint& a, const ScaledPoint& b);
// True when the whole hole lies in [0, width] x [0, height]; touching an edge is inside.
bool exact_frame_inside(const ExactDecimalFrame& frame, const ScaledPoint& p);

// ---------------------------------------------------------------------------------------------
// Work budget.

struct WorkMeter {
    CancelFlag cancel;
    std::uint64_t units = 0;
};
// The refusal of a unit charge_finalization_work has counted: "Native finalization cancelled" for a
// raised flag, else "Native finalization work budget exceeded".
std::expected<void, std::string> refuse_finalization_work(const WorkMeter& meter);
// One unit; then "Native finalization cancelled" for a raised flag, "Native finalization work
// budget exceeded" above 10,000,000 units. Inline: an inspection charges a unit per neighbour.
inline std::expected<void, std::string> charge_finalization_work(WorkMeter& meter) {
    ++meter.units;
    if (is_cancelled(meter.cancel) || meter.units > kPrecisionWorkBudget) [[unlikely]]
        return refuse_finalization_work(meter);
    return {};
}

// ---------------------------------------------------------------------------------------------
// The 0.0001 mm grid.

struct GridSettings {
    std::int64_t hole = 0;     // hole diameter, units, positive and even
    std::int64_t spacing = 0;  // hole + gap, units
    std::int64_t density = 0;  // 0.0001 percent (100 % is 1,000,000)
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t pitch = 0;  // cell size, at least the exact minimum centre distance
    bool operator==(const GridSettings&) const = default;
};

std::expected<std::int64_t, std::string> dimension_to_units(double mm);
std::expected<GridSettings, std::string> derive_grid_settings(const PhysicalSettings& options);

// The centre in units when both its values lie on the 0.0001 mm grid, as the inspection reads a
// centre; none when either has more decimals.
std::optional<UnitPoint> grid_units_of(const StoneCentre& centre);
// The centre rounded half away from zero to 0.0001 mm, in units.
std::expected<UnitPoint, std::string> read_stone_center_fixed4(const nlohmann::json& stone);
std::expected<std::vector<UnitPoint>, std::string> collect_stone_units(StoneSpan stones);

// Stone indices by cell, each cell's list in insertion order; the positions live with the caller.
struct UnitCellGrid {
    std::int64_t cell = 1;
    PrecisionCellMap cells;
};
PrecisionCellKey cell_of(const UnitCellGrid& grid, UnitPoint p);
UnitCellGrid build_cell_grid(std::span<const UnitPoint> positions, std::int64_t cell);
void cell_grid_insert(UnitCellGrid& grid, UnitPoint p, std::uint32_t index);
// The indices of the 3 x 3 cells around p's cell (x offset outer), replacing `out`'s contents.
void cell_grid_neighbours(const UnitCellGrid& grid, UnitPoint p, std::vector<std::uint32_t>& out);
void cell_grid_move(UnitCellGrid& grid, std::vector<UnitPoint>& positions, std::uint32_t index, UnitPoint to);

bool grid_pair_collides(const GridSettings& g, UnitPoint a, UnitPoint b);
// ceil(spacing^2 x 10^6 / density): for whole numbers, density x d2 < spacing^2 x 10^6 holds exactly
// when d2 is below it, so a pair whose squared distance fits 64 bits is tested without 128-bit
// products. 0 when the bound does not fit 63 bits, the density is not positive or the spacing is
// beyond 2^40 units.
std::uint64_t grid_collision_bound(const GridSettings& g);
bool grid_outside(const GridSettings& g, UnitPoint p);
bool any_neighbour_collides(UnitPoint candidate, std::uint32_t moving, std::span<const std::uint32_t> neighbours,
                            std::span<const UnitPoint> positions, const GridSettings& g);
// Inside by the even-odd rule over all rings; no paths: everywhere; an empty list: nowhere.
bool inside_paths(UnitPoint p, const std::optional<std::vector<std::vector<PrecisionPathPoint>>>& paths);
// The same rule for a centre in millimetres.
bool inside_paths_mm(double px, double py, const std::optional<std::vector<std::vector<PrecisionPathPoint>>>& paths);

// The report {"gridPrecisionMM", "outside", "pairs", "pass"}; the colliding pairs (i < j, in the
// report's order) also go to `collisions` when given.
using CollisionList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
std::expected<nlohmann::json, std::string> inspect_grid_layout(std::span<const UnitPoint> positions,
                                                               const GridSettings& g, WorkMeter& meter,
                                                               CollisionList* collisions = nullptr);
// The same over a grid the caller keeps of exactly these positions with the pitch as cell size and
// every cell's list ascending (what build_cell_grid makes), so that it is not built again.
std::expected<nlohmann::json, std::string> inspect_grid_layout(std::span<const UnitPoint> positions,
                                                               const GridSettings& g, WorkMeter& meter,
                                                               CollisionList* collisions, const UnitCellGrid& grid);

// A grid inspection that has run: the positions and settings it inspected and its report, which
// inspect_grid_layout gives again for exactly these (it reads nothing else).
struct KnownGridInspection {
    std::vector<UnitPoint> positions;
    GridSettings settings;
    std::shared_ptr<const nlohmann::json> report;
};

// A grid inspection of the positions a finalisation inspects first, worked out ahead of it on a
// meter of its own: the report, the collisions and the units inspect_grid_layout gives them (the
// units are the same on any meter that lets it finish).
struct GridInspectionAhead {
    std::vector<UnitPoint> positions;
    GridSettings settings;
    std::shared_ptr<const nlohmann::json> report;
    CollisionList collisions;
    std::uint64_t units = 0;
};
// The inspection of `positions` under the grid settings of `options`; none when the settings are
// not the grid's or the inspection did not finish (cancelled, over the budget).
std::optional<GridInspectionAhead> inspect_grid_ahead(std::vector<UnitPoint> positions,
                                                      const PhysicalSettings& options, const CancelFlag& cancel);

// The same inspection cut into consecutive ranges of stones, each worked out on a meter of its own
// (on any thread, a part writing only its own slot) and put together in order: the report, the
// collisions and the units inspect_grid_ahead gives, and none where it gives none.
class GridInspectionParts {
public:
    // None when the settings are not the grid's or there is no stone; at most `parts` parts, none
    // empty.
    static std::unique_ptr<GridInspectionParts> plan(std::vector<UnitPoint> positions,
                                                     const PhysicalSettings& options, std::size_t parts);
    ~GridInspectionParts();
    std::size_t size() const;
    // Inspects part k (k < size()).
    void inspect(std::size_t k, const CancelFlag& cancel);
    // The parts put together; none when one was not inspected or did not finish, or the whole would
    // not have finished: its findings past their limit or its units past `budget` (the finalisation's
    // budget, which no part's own meter can reach for the whole; lower only to reach it with a few
    // stones). Once only: the positions move into the result.
    std::optional<GridInspectionAhead> merge(std::uint64_t budget = kPrecisionWorkBudget);

private:
    struct State;
    explicit GridInspectionParts(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A stone moved since an inspection, with the position it had then.
struct GridMove {
    std::uint32_t index = 0;
    UnitPoint from;
};
// inspect_grid_layout of `positions` worked out from an earlier inspection of the same stones under
// the same settings (its report, its collisions and the units it charged) and the stones moved
// since: the pairs of stones that stayed are the earlier findings, those of a moved stone are tested
// again over `grid` (the positions' cells with the pitch as cell size, every list ascending). The
// report, the collisions and the units charged on `meter` are those of the whole inspection, which
// runs instead when a moved stone changed cells or the units or findings could reach their limits.
std::expected<nlohmann::json, std::string> reinspect_grid_layout(std::span<const UnitPoint> positions,
                                                                 const GridSettings& g, WorkMeter& meter,
                                                                 const nlohmann::json& earlier,
                                                                 const CollisionList& earlier_collisions,
                                                                 std::uint64_t earlier_units,
                                                                 std::span<const GridMove> moved,
                                                                 const UnitCellGrid& grid, CollisionList& collisions);

// ---------------------------------------------------------------------------------------------
// Operations. Each expects a request that `run_precision_operation` has checked.

std::expected<nlohmann::json, std::string> inspect_exact_layout(StoneSpan stones, const PhysicalSettings& options,
                                                                WorkMeter& meter);
// The same through `memo`, which only ever meets these options.
std::expected<nlohmann::json, std::string> inspect_exact_layout(StoneSpan stones, const PhysicalSettings& options,
                                                                WorkMeter& meter, ExactDecimalMemo& memo);
// The fine-decimal half of "inspect" on its own: every value at the frame's scale, a 5 x 5 window of
// pitch-wide cells around each stone, one unit per stone and per neighbour on `meter`.
std::expected<nlohmann::json, std::string> inspect_fine_decimal_layout(StoneSpan stones,
                                                                       const PhysicalSettings& options,
                                                                       WorkMeter& meter,
                                                                       ExactDecimalMemo* memo = nullptr);
std::expected<nlohmann::json, std::string> inspect_individual_bounds(StoneSpan stones, const PhysicalSettings& options,
                                                                     WorkMeter& meter);
// The page's question: on-grid options first snap the candidate to four decimals.
std::expected<bool, std::string> can_place_at(const nlohmann::json& candidate, StoneSpan layout,
                                              const PhysicalSettings& options, WorkMeter& meter);
// The same test at the candidate's own centre, never snapped: the finaliser asks whether a stone
// where it really is keeps the pitch (a snapped centre can look clear while the real one collides).
std::expected<bool, std::string> can_place_at_centre(const nlohmann::json& candidate, StoneSpan layout,
                                                     const PhysicalSettings& options, WorkMeter& meter);
std::expected<nlohmann::json, std::string> serialize_layout(StoneSpan stones, const PhysicalSettings& options,
                                                            bool mirror);
std::expected<nlohmann::json, std::string> describe_exact_decimals(StoneSpan stones);

// One centre as {"x", "y"} texts: four decimals, or exact decimal x and ECMAScript y.
std::expected<nlohmann::json, std::string> write_center_fixed4(const nlohmann::json& stone, bool mirror,
                                                               const PhysicalSettings& options);
std::expected<nlohmann::json, std::string> write_center_exact(const nlohmann::json& stone,
                                                              const ExactDecimalFrame& frame, bool mirror);
// Copies of the stones other than `index` within 2 * pitch of (cx, cy) on both axes, in order.
std::vector<nlohmann::json> collect_nearby_stones(StoneSpan stones, std::size_t index, double cx, double cy,
                                                  double pitch);

// The contract's checks (cancel flag, contract fields, finite and bounded options, stones, mixed
// radius, contour domain), then the named operation; "Unknown precision operation" for any name
// not listed above. `mirror` is read by "serialize" only.
std::expected<nlohmann::json, std::string> run_precision_operation(PrecisionRequest request, std::string_view operation,
                                                                   bool mirror, const CancelFlag& cancel);
// "inspect" of `stones` whose centres the caller has read on its own walk over them: `centres[i]`
// is what read_stone_center gives for stones[i], and no stone has a member "size70a" or "radius".
// The report and the sentences of run_precision_operation on
// make_precision_request(stones, options, false), without walking the stones again (a layout off
// the 0.0001 mm grid is still read from them).
std::expected<nlohmann::json, std::string> inspect_read_centres(StoneSpan stones, std::span<const StoneCentre> centres,
                                                                const PhysicalSettings& options,
                                                                const CancelFlag& cancel);

struct PlanePoint;  // common/geometry_indexes.hpp, kept out of this header's includers

// A request of this contract over `points`: the frame, stone, hole allowance, gap and density of
// `options` (the contract reads no other setting), the default movement allowance and no contour
// domain.
PrecisionRequest make_precision_request(SharedJson points, const PhysicalSettings& options, bool enabled = true,
                                        std::string_view algorithm = kPrecisionAlgorithm);

// "inspect" over bare centres with enabled options and the default movement allowance: the verdict
// (`pass`) and the sentences of run_precision_operation on the same points written as {x, y}
// objects. Centres already on the 0.0001 mm grid skip the JSON round trip; any other input takes it.
std::expected<bool, std::string> inspect_plane_centres(std::span<const PlanePoint> points,
                                                       const PhysicalSettings& options, const CancelFlag& cancel);

// The outline engine's inspection: run_precision_operation(request, "inspect", false, cancel).
std::expected<nlohmann::json, std::string> inspect_outline_precision(PrecisionRequest request,
                                                                     const CancelFlag& cancel);

}  // namespace corv
