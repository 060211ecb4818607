#include "studio_preview/preview_reply.hpp"

#include <algorithm>

#include "common/json_access.hpp"
#include "studio/composition_writer.hpp"

namespace corv {

using nlohmann::json;

json StudioPreview::to_json() const {
    const auto text_or_null = [](const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); };
    return json{{"frame", json::array({finite_or_null(frame[0]), finite_or_null(frame[1])})},
                {"stones", stones},
                {"layers", layers},
                {"diagnostics", diagnostics},
                {"pendingLayer", text_or_null(pending_layer)},
                {"canApply", can_apply()},
                {"problem", text_or_null(problem)},
                {"replacedStones", replaced_stones}};
}

json collect_preview_stones(std::span<const ScatterStone> records, const json& stones, const json& rows) {
    json entries = json::array();
    const std::size_t n = std::min(records.size(), stones.is_array() ? stones.size() : 0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto index = unsigned_value(member(stones[i], "color"));
        const json* row = index && rows.is_array() && *index < rows.size() ? &rows[*index] : nullptr;
        const json* hidden = member(row, "hidden");
        if (hidden != nullptr && hidden->is_boolean() && hidden->get<bool>()) continue;
        const json* layer = member(stones[i], "layerRR06");
        const ScatterStone& s = records[i];
        entries.push_back(json::array({finite_or_null(s.x), finite_or_null(s.y), finite_or_null(s.r), s.color,
                                       layer != nullptr && layer->is_string() ? *layer : json(nullptr)}));
    }
    return entries;
}

std::expected<StudioPreview, std::string> build_studio_preview_reply(std::array<double, 2> frame, json preview_stones,
                                                                     const std::vector<CompositionLayer>& layers,
                                                                     json diagnostics,
                                                                     std::optional<std::string> pending_layer,
                                                                     std::uint64_t replaced_stones,
                                                                     std::optional<std::string> problem) {
    auto written = write_composition_layers(layers);
    if (!written) return std::unexpected(std::move(written.error()));
    return StudioPreview{.frame = frame,
                         .stones = std::move(preview_stones),
                         .layers = std::move(*written),
                         .diagnostics = std::move(diagnostics),
                         .pending_layer = std::move(pending_layer),
                         .problem = std::move(problem),
                         .replaced_stones = replaced_stones};
}

}  // namespace corv
