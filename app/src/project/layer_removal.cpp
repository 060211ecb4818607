/*
 * Takes the named layers out of a project body and moves the stones' indices to match. The
 * selection becomes a removal mask, the mask yields each layer's new place, and the stones are
 * checked against both before output is prepared. The palette values and their captured key-order
 * nodes are then picked by one shared list of kept places, so the two stay aligned. The session is
 * only read here; the change leaves as an edit outcome.
 */
#include "project/layer_removal.hpp"

#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "document/color_state_order.hpp"
#include "project/stone_edit_support.hpp"

namespace corv {

using nlohmann::json;

std::expected<EditOutcome, std::string> remove_unused_layers(const EditActionContext& context,
                                                             std::span<const std::uint64_t> layers) {
    const DocumentSession& session = context.session;
    auto lists = read_stones_and_layers(session);
    if (!lists) return std::unexpected(std::move(lists.error()));
    const auto [body, stones, palette] = *lists;
    const std::size_t count = palette->size();

    std::vector<bool> removed(count, false);
    for (const std::uint64_t layer : layers) {
        // The range test comes first, so the mask is not indexed past its end; the mask then
        // catches an index named twice.
        if (layer >= count || removed[static_cast<std::size_t>(layer)]) return fail("Invalid native layer selection");
        removed[static_cast<std::size_t>(layer)] = true;
    }
    // Repeats are refused above, so equal lengths mean that every layer was named.
    if (!layers.empty() && layers.size() == count) return fail("A project keeps at least one colour");

    // The new place of every layer: its old place less the removed layers before it.
    std::vector<std::uint64_t> renumbered(count, 0);
    std::vector<std::size_t> kept;
    kept.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // With four layers and layer 1 removed, kept becomes 0, 2, 3 and renumbered 0, 1, 1, 2.
        // The removed layer's entry goes unused, because a stone on it is refused below.
        renumbered[i] = kept.size();
        if (!removed[i]) kept.push_back(i);
    }

    // Every stone is checked before anything is built: a stone on a named layer refuses the whole
    // removal, and one whose index no layer answers could not be renumbered soundly.
    std::vector<std::size_t> touched;
    for (std::size_t i = 0; i < stones->size(); ++i) {
        const json& stone = (*stones)[i];
        if (!stone.is_object()) continue;
        const auto layer = whole_index(member(stone, "color"));
        if (!layer || *layer >= count) return fail("Native stone colour outside layers");
        if (removed[static_cast<std::size_t>(*layer)]) return fail("A colour that still holds stones cannot be removed");
        if (renumbered[static_cast<std::size_t>(*layer)] != *layer) touched.push_back(i);
    }

    auto state_order = capture_color_state_order(session);
    if (!state_order) return std::unexpected(std::move(state_order.error()));
    std::vector<std::string> palette_path(session.body_path.begin(), session.body_path.end());
    palette_path.emplace_back("layers");
    auto palette_children = order_array_nodes(session.order, palette_path, "Missing native palette order");
    if (!palette_children) return std::unexpected(std::move(palette_children.error()));
    // The kept places index these nodes as well as the palette, so both must have the same length.
    if (palette_children->size() != count) return fail("Missing native palette order");
    const std::string layers_key = "layers";
    if (auto set = order_tree_set(**state_order, std::span<const std::string>(&layers_key, 1),
                                  array_node(pick_order_nodes(kept, *palette_children)));
        !set)
        return std::unexpected(std::move(set.error()));

    const auto renumber = [&](std::size_t, json& stone) {
        const auto layer = whole_index(member(stone, "color"));
        // The index is used unchecked: the positions in touched passed the range check above.
        stone["color"] = renumbered[static_cast<std::size_t>(*layer)];
        return true;
    };
    return stones_and_layers_outcome(session, *stones, touched, renumber, pick_values(kept, *palette),
                                     std::move(*state_order));
}

}  // namespace corv
