#pragma once
// New positions for the selected stones of a layout in two editor actions: "align" lines them up
// on an edge or a centre line or spaces them evenly, "duplicate" finds the nearest offset at which
// a copy of the whole selection fits. The kernel never judges clearance itself: the caller hands it
// a placement check (the editor passes one backed by the ordinary drop context, the project
// authority its own), and it never looks at protection — the caller decides what may move.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/physical_settings.hpp"
#include "common/plane_point.hpp"
#include "common/typed_reader.hpp"

namespace corv {

inline constexpr std::string_view kEditorTransformAlgorithm = "editor-transform-g102-v1";
inline constexpr std::size_t kMaxEditorTransformPoints = 50'000;
inline constexpr double kMaxEditorTransformCoordinate = 1'000'000;
inline constexpr int kDuplicateRings = 20;
inline constexpr int kDuplicateDirections = 4;  // +x, +y, -x, -y
inline constexpr std::string_view kInvalidG102PhysicalText = "Invalid G102 physical settings";
inline constexpr std::string_view kUnsupportedAlignmentText = "Unsupported alignment operation";

// A stone centre in millimetres.
using EditorPoint = PlanePoint;

// "struct Point with 2 elements": {x, y} with exactly those keys, or [x, y]; any JSON number.
std::expected<EditorPoint, std::string> read_editor_point(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::vector<EditorPoint>, std::string> read_editor_points(const nlohmann::json& v, RepeatCursor at = {});

struct TransformRequest {
    std::uint32_t schema = 1;
    std::string algorithm{kEditorTransformAlgorithm};
    std::string operation;  // "align" or "duplicate"
    std::string mode;       // an alignment mode; empty for "duplicate"
    std::vector<EditorPoint> points;
    std::vector<std::uint64_t> selected;  // positions in `points`, in selection order
    PhysicalSettings physical;            // width, height, diameter, hole_extra, gap, density
};

// Whether the candidate positions of the selected stones (selection order) may stand; a failure
// sentence ends the action.
using PlacementCheck = std::function<std::expected<bool, std::string>(std::span<const EditorPoint>)>;

// The least centre distance gap + diameter + hole allowance, once every setting is finite and in
// range (width and height 10 to 600, diameter 0.8 to 12, hole allowance 0 to 2, gap 0.1 to 10,
// density 10 to 100); otherwise "Invalid G102 physical settings".
std::expected<double, std::string> derive_g102_clearance(const PhysicalSettings& physical);

// The order in which "distributeX" / "distributeY" spread the selected centres: positions 0 .. n-1
// sorted by the axis coordinate, equal coordinates in selection order.
std::vector<std::size_t> distribute_order(std::span<const EditorPoint> centres, bool along_x);

// {schema 1, algorithm, operation, mode, sourceCount, selected, found, attempts, points} or the
// sentence of the first check that refused (or the placement check's own).
std::expected<nlohmann::json, std::string> transform_editor_points(const TransformRequest& request,
                                                                   const PlacementCheck& admissible);

}  // namespace corv
