#pragma once
// The request of the exact precision contract ("struct Request with 7 elements"): the stones, the
// physical settings and the optional contour domain. Reading checks JSON kinds and shapes only; the
// contract's own checks of the values belong to the precision operations.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/physical_settings.hpp"
#include "common/plane_point.hpp"
#include "common/typed_reader.hpp"
#include "common/unit_point.hpp"

namespace corv {

// "struct Point with 2 elements".
using PrecisionPathPoint = PlanePoint;

inline constexpr double kDefaultMaxMovementMM = 0.001;

// The largest magnitude of a stone coordinate the contract reads (mm).
inline constexpr double kMaxStoneCoordinateMM = 1200.0;

// A stone's centre in mm, as read from its x and y members.
using StoneCentre = PlanePoint;

struct KnownGridInspection;  // outline/precision_contract.hpp
struct GridInspectionAhead;  // outline/precision_contract.hpp

struct PrecisionRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    SharedJson points;  // array of stone values, kept as received
    // Set by a caller that gives its points up: the same array as `points`, which a reply keeping
    // every stone as it is then takes over instead of copying (when nothing else holds the array).
    std::shared_ptr<nlohmann::json> handed_points;
    // Set by a caller that built the points itself: the centre of every stone of `points`, in order,
    // each what reading its x and y gives (finite, within kMaxStoneCoordinateMM), the stones carrying
    // no radius of their own. The request's check then takes these instead of reading every stone.
    std::vector<StoneCentre> handed_centres;
    // Set with `handed_centres` when every one of them lies on the 0.0001 mm grid: their units, in
    // order, each grid_units_of its centre. The inspection and the finaliser then take these instead of
    // working them out.
    std::vector<UnitPoint> handed_units;
    // Set with `handed_centres` by a caller whose stones name no radius or hole of their own (no
    // member "holeMM", "radius" or "size70a"): the finaliser then does not walk the stones' members
    // to refuse them.
    bool handed_single_radius = false;
    PhysicalSettings options;
    bool enabled = false;
    double max_movement_mm = kDefaultMaxMovementMM;
    std::optional<std::vector<std::vector<PrecisionPathPoint>>> paths;  // absent and null alike
    // "finalize" on the 0.0001 mm grid leaves its final inspection here when given.
    std::shared_ptr<KnownGridInspection> keep_final_inspection;
    // "inspect": a grid inspection that has run; when this request's positions and settings are
    // exactly the ones it inspected, its report is the answer.
    std::shared_ptr<const KnownGridInspection> known_grid_inspection;
    // "finalize" on the 0.0001 mm grid: an inspection the caller worked out ahead; when this
    // request's positions and settings are exactly the ones it inspected, it stands for the first.
    std::shared_ptr<const GridInspectionAhead> inspection_ahead;
};

// An object with the seven member names (unknown names refused) or an array of 5 to 7 elements;
// options as `read_physical_options` (density optional, 100 when absent). Every engine that builds
// a precision request reads it here.
std::expected<PrecisionRequest, std::string> read_outline_request(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
