/*
 * Turns a selection of stones into a recolour plan. It marks the selected stones, counts the
 * stones and selected stones of each palette layer, and renumbers the layers that have stones. The
 * target is then sought in a fixed order: join a visible layer of that colour, append a new one,
 * or overwrite a layer the selection empties. The first error, or a cancel flag that is seen, ends
 * the run with a sentence instead of a plan.
 */
#include "color/manual_recolor.hpp"

#include <cstddef>
#include <optional>
#include <utility>

#include "color/named_stone_colors.hpp"
#include "common/color_text.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/stone_protection.hpp"

namespace corv {
namespace {

using Json = nlohmann::json;

constexpr const char* kRecolorCancelled = "Manual recolor cancelled";
constexpr const char* kRecolorContract = "Unsupported native manual recolor contract";
constexpr const char* kRecolorIdentities = "Invalid native recolor identities";
constexpr const char* kRecolorLayer = "Invalid native recolor layer";
constexpr const char* kRecolorLayerColor = "Invalid native recolor layer color";
constexpr const char* kRecolorPaletteIndex = "Native recolor palette index outside layers";
constexpr const char* kRecolorEightColors =
    "This project supports eight colors. Choose an existing visible design color, or select every stone of one "
    "color to replace it.";
constexpr std::size_t kRecolorCancelStride = 256;

// Tally of one palette layer. selected never exceeds stones; when the two are equal, the selection
// takes the layer's last stone and its colour may be overwritten.
struct RecolorLayerUse {
    std::string color;  // lower-cased
    bool visible = true;
    std::size_t stones = 0;
    std::size_t selected = 0;
};

const RecordDecl<ColorSelectionRequest, 6> kRecolorRequestDecl{
    "Request",
    {field<&ColorSelectionRequest::schema, read_u32>("schema"),
     field<&ColorSelectionRequest::algorithm, read_string>("algorithm"),
     field<&ColorSelectionRequest::colors, read_u64_sequence>("colors"),
     field<&ColorSelectionRequest::layers, read_any_sequence>("layers"),
     field<&ColorSelectionRequest::selected, read_u64_sequence>("selected"),
     field<&ColorSelectionRequest::hex, read_string>("hex")}};

}  // namespace

std::expected<ColorSelectionRequest, std::string> read_color_selection_request(const nlohmann::json& v,
                                                                               RepeatCursor at) {
    return kRecolorRequestDecl.read(v, at);
}

std::expected<nlohmann::json, std::string> recolor_manual_g140(ColorSelectionRequest request,
                                                               const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kRecolorCancelled);
    const std::string hex = ascii_lower(request.hex);
    const Json& layers = request.layers ? *request.layers : empty_array();
    const std::size_t n = request.colors.size();
    if (request.schema != 1 || request.algorithm != kManualRecolorAlgorithm || n > kManualRecolorMaxStones ||
        !layers.is_array() || layers.empty() || layers.size() > kManualRecolorMaxLayers ||
        request.selected.size() > n || !is_hex_color(hex)) {
        return fail(kRecolorContract);
    }

    std::vector<char> chosen(n, 0);
    for (std::uint64_t index : request.selected) {
        // The range test comes first because chosen is indexed right after it. A repeated index is
        // refused, so the tallies below count a selected stone once.
        if (index >= n || chosen[static_cast<std::size_t>(index)] != 0) return fail(kRecolorIdentities);
        chosen[static_cast<std::size_t>(index)] = 1;
    }

    std::vector<RecolorLayerUse> uses(layers.size());
    for (std::size_t k = 0; k < layers.size(); ++k) {
        const Json* color = member(layers[k], "color");
        if (color == nullptr || !color->is_string()) return fail(kRecolorLayer);
        if (!is_hex_color(color->get_ref<const std::string&>())) return fail(kRecolorLayerColor);
        uses[k].color = ascii_lower(color->get_ref<const std::string&>());
        uses[k].visible = !layer_is_hidden(layers[k]);
    }

    for (std::size_t i = 0; i < n; ++i) {
        if (i % kRecolorCancelStride == 0 && is_cancelled(cancel)) return fail(kRecolorCancelled);
        if (request.colors[i] >= layers.size()) return fail(kRecolorPaletteIndex);
        RecolorLayerUse& use = uses[static_cast<std::size_t>(request.colors[i])];
        use.stones += 1;
        if (chosen[i] != 0) use.selected += 1;
    }

    // keep maps new positions to old layer indices, and position maps back. With stones in layers
    // 0, 2 and 3 of four, keep is [0, 2, 3] and position is [0, 0, 1, 2]; the 0 of unused layer 1
    // is never read, as no stone points there.
    std::vector<std::size_t> keep;
    std::vector<std::size_t> position(layers.size(), 0);
    for (std::size_t k = 0; k < uses.size(); ++k) {
        if (uses[k].stones == 0) continue;
        position[k] = keep.size();
        keep.push_back(k);
    }

    bool append = false;
    bool replace = false;
    // A position in keep, or keep.size() for an appended colour; not an old layer index.
    std::optional<std::size_t> target;
    for (std::size_t p = 0; p < keep.size() && !target; ++p) {
        const RecolorLayerUse& use = uses[keep[p]];
        if (use.visible && use.color == hex) target = p;
    }
    // Layers without stones do not count towards the eight: with nine layers, seven of them in
    // use, the new colour is appended at position 7.
    if (!target && keep.size() < kProjectColorCount) {
        append = true;
        target = keep.size();
    }
    for (std::size_t p = 0; p < keep.size() && !target; ++p) {
        const RecolorLayerUse& use = uses[keep[p]];
        // Reached only when no place is free. The first emptied layer is taken, hidden or not.
        if (use.selected == use.stones) {
            replace = true;
            target = p;
        }
    }
    if (!target) return fail(kRecolorEightColors);

    // Stays true for an empty selection, even when append is set. It judges colour and visibility,
    // not the index, so selected stones of a second visible layer of the same colour move to the
    // first one while noop is true.
    bool noop = true;
    for (std::uint64_t index : request.selected) {
        const RecolorLayerUse& use = uses[static_cast<std::size_t>(request.colors[static_cast<std::size_t>(index)])];
        if (!use.visible || use.color != hex) {
            noop = false;
            break;
        }
    }

    Json colors = Json::array();
    auto& out = colors.get_ref<Json::array_t&>();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // With keep [0, 2, 3], an unselected stone of layer 3 gets 2, and after an append a
        // selected stone gets 3.
        out.emplace_back(chosen[i] != 0 ? *target : position[static_cast<std::size_t>(request.colors[i])]);
    }
    if (is_cancelled(cancel)) return fail(kRecolorCancelled);

    Json kept = Json::array();
    // These are old layer indices, while target and colors use the new numbering.
    for (std::size_t k : keep) kept.push_back(k);
    Json selected = Json::array();
    for (std::uint64_t index : request.selected) selected.push_back(index);
    return Json{{"algorithm", kManualRecolorAlgorithm},
                {"append", append},
                {"colors", std::move(colors)},
                {"hex", hex},
                {"keep", std::move(kept)},
                {"noop", noop},
                {"replace", replace},
                {"schema", 1},
                {"selected", std::move(selected)},
                {"sourceCount", n},
                {"target", *target}};
}

}  // namespace corv
