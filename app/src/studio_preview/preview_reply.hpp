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

// One shown stone as the page draws it; written as [x, y, r, colour, layer id or null]. Its colour
// and layer id are texts of the list that holds it (PreviewStones), named by their place there: a
// design's stones share a few such texts, so an entry holds no text of its own.
struct PreviewStone {
    static constexpr std::uint32_t kNoLayer = 0xFFFFFFFF;
    double x = 0;
    double y = 0;
    double r = 0;
    std::uint32_t color = 0;
    std::uint32_t layer = kNoLayer;  // the stone's layerRR06 when that is a text
};

// The shown stones in order, with the texts they name.
class PreviewStones {
public:
    // Takes a stone; its texts are kept once (the stone before it usually names the same ones).
    void add(double x, double y, double r, std::string_view color, const std::string* layer);
    void reserve(std::size_t n) { entries_.reserve(n); }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const PreviewStone* begin() const { return entries_.data(); }
    const PreviewStone* end() const { return entries_.data() + entries_.size(); }
    const PreviewStone& operator[](std::size_t i) const { return entries_[i]; }

    // Every text a stone names, by its place.
    const std::vector<std::string>& texts() const { return texts_; }
    const std::string& color_of(const PreviewStone& s) const { return texts_[s.color]; }
    const std::string* layer_of(const PreviewStone& s) const {
        return s.layer == PreviewStone::kNoLayer ? nullptr : &texts_[s.layer];
    }

private:
    std::uint32_t text_index(std::string_view text, std::uint32_t& last);

    std::vector<PreviewStone> entries_;
    std::vector<std::string> texts_;
    std::uint32_t last_color_ = PreviewStone::kNoLayer;
    std::uint32_t last_layer_ = PreviewStone::kNoLayer;
};

struct StudioPreview {
    std::array<double, 2> frame{};
    // Kept as records until the reply is written: its JSON is made once there rather than built here
    // and copied into the reply.
    PreviewStones stones;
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
PreviewStones collect_preview_stones(std::span<const ScatterStone> records, const nlohmann::json& stones,
                                    const nlohmann::json& rows);

// The entries as the reply carries them: [x, y, r, colour, layer id or null], a coordinate that is not
// finite written as null.
nlohmann::json preview_stones_json(const PreviewStones& stones);

// The text a command answers {"token": token, "preview": preview.to_json()} with (reply_json_text's),
// the shown stones written from their records rather than built as JSON first.
std::string studio_preview_reply_text(std::uint64_t token, const StudioPreview& preview);

// The preview of one computation; fails only with the layer writer's sentence.
std::expected<StudioPreview, std::string> build_studio_preview_reply(std::array<double, 2> frame,
                                                                     PreviewStones preview_stones,
                                                                     const std::vector<CompositionLayer>& layers,
                                                                     nlohmann::json diagnostics,
                                                                     std::optional<std::string> pending_layer,
                                                                     std::uint64_t replaced_stones,
                                                                     std::optional<std::string> problem);

}  // namespace corv
