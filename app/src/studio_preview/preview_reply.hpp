#pragma once
// What the studio page draws for one preview: the design area, the stones whose rows are shown,
// the layers, and whether the candidate may be applied or why not.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "scatter/scatter_stone.hpp"
#include "studio/studio_records.hpp"

namespace corv {

inline constexpr std::string_view kLetteringOutsideArea =
    "Lettering extends outside the design area. Drag it inward, reduce its height, or expand the area to the right or "
    "bottom.";
inline constexpr std::string_view kLayoutViolatesClearance =
    "This layout overlaps existing holes or violates cutting clearance. Move the lettering or change its size.";

// One shown stone as the page draws it; written as [x, y, r, colour, layer id or null].
struct PreviewStone {
    double x = 0;
    double y = 0;
    double r = 0;
    std::string color;
    std::optional<std::string> layer;  // the stone's layerRR06 when that is a text

    bool operator==(const PreviewStone&) const = default;
};

struct StudioPreview {
    std::array<double, 2> frame{};
    // Kept as records until the reply is written: its JSON is made once there rather than built here
    // and copied into the reply.
    std::vector<PreviewStone> stones;
    nlohmann::json layers = nlohmann::json::array();  // the composition layers as written
    nlohmann::json diagnostics;                       // the lettering report of a generated text layer, or null
    std::optional<std::string> pending_layer;
    std::optional<std::string> problem;  // set exactly when the candidate cannot be applied
    std::uint64_t replaced_stones = 0;

    bool can_apply() const { return !problem.has_value(); }
    // The members "frame", "stones", "layers", "diagnostics", "pendingLayer", "canApply", "problem"
    // and "replacedStones".
    nlohmann::json to_json() const;
    // The same with "stones" an empty array.
    nlohmann::json to_json_without_stones() const;
};

// One entry per stone whose colour row is not hidden, in stone order; `records` are the resolved
// `stones`, one for one, so every row index has been checked.
std::vector<PreviewStone> collect_preview_stones(std::span<const ScatterStone> records, const nlohmann::json& stones,
                                                 const nlohmann::json& rows);

// The entries as the reply carries them: [x, y, r, colour, layer id or null], a coordinate that is not
// finite written as null.
nlohmann::json preview_stones_json(std::span<const PreviewStone> stones);

// The text a command answers {"token": token, "preview": preview.to_json()} with (reply_json_text's),
// the shown stones written from their records rather than built as JSON first.
std::string studio_preview_reply_text(std::uint64_t token, const StudioPreview& preview);

// The preview of one computation; fails only with the layer writer's sentence.
std::expected<StudioPreview, std::string> build_studio_preview_reply(std::array<double, 2> frame,
                                                                     std::vector<PreviewStone> preview_stones,
                                                                     const std::vector<CompositionLayer>& layers,
                                                                     nlohmann::json diagnostics,
                                                                     std::optional<std::string> pending_layer,
                                                                     std::uint64_t replaced_stones,
                                                                     std::optional<std::string> problem);

}  // namespace corv
