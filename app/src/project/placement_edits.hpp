#pragma once
// Placing stones by hand: adding one stone where the user clicked, and putting selected stones back
// on the positions the generator gave them. Neither chooses a place on trust: a uniform layout asks
// the ordinary drop context for the nearest admissible slot and its exact clearance, a mixed-size
// layout keeps the click and must pass the exact mixed-size inspection as a whole.
//
// Each body reads the session the edit command found (sessions lock held by the caller) and returns
// the new stones array; the edit command compares, records the undo entry and commits.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"
#include "document/edit_outcome.hpp"
#include "editing/drop_records.hpp"
#include "project/stone_array_edits.hpp"

namespace corv {

// Pointer limits of an added stone: design millimetres either side of the origin, and the view zoom.
inline constexpr double kMaxAddCoordinate = 1200;
inline constexpr double kMaxAddZoom = 10'000;

// The arguments of an add: the clicked design point, the layer and the view zoom.
struct AddStoneRequest {
    double x = 0;
    double y = 0;
    std::uint64_t color = 0;
    double zoom = 0;
};

// One stone of layer `color` at the click: on a uniform layout at the nearest slot the drop search
// finds and the exact clearance accepts, on a mixed-size layout exactly at the click (0.0001 mm) as
// an image-owner stone with the next "s70a-" identity. Appended last. Target: stones.
std::expected<EditOutcome, std::string> add_project_stone_g138(const EditActionContext& context,
                                                               const AddStoneRequest& request);

// The selected stones' `x` and `y` set back to their `homeX` and `homeY`, kept only when the whole
// layout still passes the exact check of its kind. Target: stones.
std::expected<EditOutcome, std::string> restore_home_positions_g138(const EditActionContext& context,
                                                                    std::span<const std::uint64_t> selected);

// The mixed-size inspection of a stone list against the layout's effective options and mixed-size
// record; a request the reader refuses gives "Invalid retained mixed Add contract".
std::expected<nlohmann::json, std::string> inspect_mixed_stone_list(const nlohmann::json& options,
                                                                    const nlohmann::json& model,
                                                                    const CancelFlag& cancel,
                                                                    const nlohmann::json& stones);

// Some stone is an object with a "radius" or "size70a" member, whatever its value.
bool point_has_radius_or_size70a(const nlohmann::json& stones);

// Per stone a new object with copies of those of x, y, homeX, homeY, radius, size70a it has.
nlohmann::json pick_drop_point_fields(const nlohmann::json& stones);

// The drop request of a home check, read strictly: the seven members schema, algorithm, points,
// ignore, changes, options and zoom required, operation and mathProfile optional, no other member
// and none twice; options must carry all six physical settings.
std::expected<DropRequest, std::string> read_point_edit_request(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
