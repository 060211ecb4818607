#include "studio_preview/preview_reply.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/number_text.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/stone_protection.hpp"
#include "studio/composition_writer.hpp"

namespace corv {

using nlohmann::json;

json StudioPreview::to_json() const {
    json value = to_json_without_stones();
    value["stones"] = preview_stones_json(stones);
    return value;
}

json StudioPreview::to_json_without_stones() const {
    const auto text_or_null = [](const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); };
    return json{{"frame", json::array({finite_or_null(frame[0]), finite_or_null(frame[1])})},
                {"stones", json::array()},
                {"layers", layers},
                {"diagnostics", diagnostics},
                {"pendingLayer", text_or_null(pending_layer)},
                {"canApply", can_apply()},
                {"problem", text_or_null(problem)},
                {"replacedStones", replaced_stones}};
}

namespace {

// The two members an entry reads of its stone, `color` and `layerRR06`, found in one walk over the
// stone's few members (names told apart by length, then bytes) rather than two look-ups from the root.
// The members are in order, so the walk ends at the first name whose first byte comes after both
// ('owner70a', 'x' and 'y' of every stone are never read).
struct EntryMembers {
    const json* color = nullptr;
    const json* layer = nullptr;
};

EntryMembers entry_members(const json& stone) {
    EntryMembers m;
    const auto* members = stone.get_ptr<const json::object_t*>();
    if (members == nullptr) return m;
    for (const auto& [key, value] : *members) {
        if (!key.empty() && static_cast<unsigned char>(key[0]) > 'l') break;
        if (key.size() == 5 && std::memcmp(key.data(), "color", 5) == 0) {
            m.color = &value;
        } else if (key.size() == 9 && std::memcmp(key.data(), "layerRR06", 9) == 0) {
            m.layer = &value;
        }
    }
    return m;
}

// finite_or_null without the call: three of these an entry.

}  // namespace

std::uint32_t PreviewStones::text_index(std::string_view text, std::uint32_t& last) {
    if (last != PreviewStone::kNoLayer && texts_[last] == text) return last;
    // A design names few distinct texts; past a few dozen a text is kept again rather than looked for.
    constexpr std::size_t kSearched = 64;
    for (std::size_t i = 0; i < std::min(texts_.size(), kSearched); ++i) {
        if (texts_[i] == text) return last = static_cast<std::uint32_t>(i);
    }
    texts_.emplace_back(text);
    return last = static_cast<std::uint32_t>(texts_.size() - 1);
}

void PreviewStones::add(double x, double y, double r, std::string_view color, const std::string* layer) {
    const std::uint32_t color_index = text_index(color, last_color_);
    const std::uint32_t layer_index = layer != nullptr ? text_index(*layer, last_layer_) : PreviewStone::kNoLayer;
    entries_.push_back(PreviewStone{.x = x, .y = y, .r = r, .color = color_index, .layer = layer_index});
}

PreviewStones collect_preview_stones(std::span<const ScatterStone> records, const json& stones, const json& rows) {
    // Whether each row is hidden, read once: a design holds up to 50,000 stones and at most 48 rows.
    std::vector<char> hidden_rows(rows.is_array() ? rows.size() : 0, 0);
    for (std::size_t i = 0; i < hidden_rows.size(); ++i) hidden_rows[i] = layer_is_hidden(rows[i]);
    PreviewStones entries;
    const std::size_t n = std::min(records.size(), stones.is_array() ? stones.size() : 0);
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const EntryMembers m = entry_members(stones[i]);
        const auto index = unsigned_value(m.color);
        if (index && *index < hidden_rows.size() && hidden_rows[*index]) continue;
        const ScatterStone& s = records[i];
        entries.add(s.x, s.y, s.r, s.color,
                    m.layer != nullptr && m.layer->is_string() ? &m.layer->get_ref<const std::string&>() : nullptr);
    }
    return entries;
}

json preview_stones_json(const PreviewStones& stones) {
    json entries = json::array();
    auto& list = entries.get_ref<json::array_t&>();
    list.reserve(stones.size());
    for (const PreviewStone& s : stones) {
        // Built where it stays in the list.
        auto& entry = list.emplace_back(json::value_t::array).get_ref<json::array_t&>();
        entry.reserve(5);
        entry.emplace_back(finite_or_null(s.x));
        entry.emplace_back(finite_or_null(s.y));
        entry.emplace_back(finite_or_null(s.r));
        entry.emplace_back(stones.color_of(s));
        const std::string* layer = stones.layer_of(s);
        entry.emplace_back(layer != nullptr ? json(*layer) : json(nullptr));
    }
    return entries;
}

namespace {

// The entries as preview_stones_json's array is written: each coordinate the writer's float text
// (null when not finite), the colour and layer texts as the writer quotes them. False where the
// writer would refuse a text.
bool append_preview_stones_text(std::string& out, const PreviewStones& stones) {
    // Each text quoted once, as the writer quotes it; the entries copy its bytes.
    std::vector<std::string> quoted(stones.texts().size());
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        if (!append_json_string(quoted[i], stones.texts()[i])) return false;
    }
    JsonDoubleTextMemo memo;
    const auto number = [&](double v) {
        if (!std::isfinite(v)) {
            out.append("null", 4);
            return;
        }
        char scratch[JsonDoubleTextMemo::kRoom];
        out.append(memo.text_of(v, scratch));
    };
    // About forty bytes an entry: three coordinates of a few digits, a colour and a layer id.
    out.reserve(out.size() + 2 + 48 * stones.size());
    out.push_back('[');
    for (std::size_t i = 0; i < stones.size(); ++i) {
        const PreviewStone& s = stones[i];
        out.append(i == 0 ? "[" : ",[", i == 0 ? 1 : 2);
        number(s.x);
        out.push_back(',');
        number(s.y);
        out.push_back(',');
        number(s.r);
        out.push_back(',');
        out += quoted[s.color];
        out.push_back(',');
        if (s.layer != PreviewStone::kNoLayer) {
            out += quoted[s.layer];
        } else {
            out.append("null", 4);
        }
        out.push_back(']');
    }
    out.push_back(']');
    return true;
}

}  // namespace

std::string studio_preview_reply_text(std::uint64_t token, const StudioPreview& preview) {
    // The reply's other members are written by the writer itself, around an empty array standing
    // where the stones go.
    json reply = {{"token", token}, {"preview", preview.to_json_without_stones()}};
    const json& slot = reply["preview"]["stones"];
    std::string stones;
    if (append_preview_stones_text(stones, preview.stones)) {
        const PrewrittenValue written{&slot, stones.size(), [&](std::string& out) {
                                          out += stones;
                                          return true;
                                      }};
        if (auto text = encode_ordered_project_json(reply, nullptr, written)) return std::move(*text);
    }
    // What the writer refuses is answered as the reply writer answers it.
    return reply_json_text(json{{"token", token}, {"preview", preview.to_json()}});
}

std::expected<StudioPreview, std::string> build_studio_preview_reply(std::array<double, 2> frame,
                                                                     PreviewStones preview_stones,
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
