#pragma once
// The fixed range of stone colours, the number of colours a project may hold, and the orders the
// colour searches sort by. The orders are
// total on the records the searches produce and make every search deterministic when used with a
// stable sort.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corv {

// A project holds at most this many colours.
inline constexpr std::size_t kProjectColorCount = 8;

struct NamedStoneColor {
    std::string_view name;
    std::string_view hex;  // "#rrggbb", lower case
};

// A colour mapping asked to choose among no allowed colours.
inline constexpr std::string_view kNoAllowedColor = "Choose at least one allowed color.";

// Table order is significant: allowed palettes list their colours in this order.
inline constexpr std::array<NamedStoneColor, 22> NAMED_STONE_COLORS = {{
    {"black", "#181818"},      {"white", "#f5f5f5"},      {"gray", "#808080"},
    {"silver", "#c0c0c0"},     {"red", "#d32f2f"},        {"dark-red", "#851c2c"},
    {"orange", "#ff8800"},     {"yellow", "#f2cf24"},     {"lime", "#9bcc31"},
    {"green", "#00aa44"},      {"dark-green", "#16633b"}, {"teal", "#008a91"},
    {"light-blue", "#80c6ed"}, {"blue", "#2874cf"},       {"navy", "#24365a"},
    {"purple", "#7655c5"},     {"dark-purple", "#49316d"}, {"pink", "#d94f99"},
    {"light-pink", "#efabc9"}, {"brown", "#835632"},      {"cream", "#eee2bf"},
    {"gold", "#c9a227"},
}};

// The name of the row whose colour text equals `hex` byte for byte (no case folding, no nearest
// match), or nothing.
std::optional<std::string_view> name_stone_color(std::string_view hex);

// ASCII case-insensitive order; texts equal apart from case put the lower-case letter first at the
// first differing position.
std::strong_ordering cmp_ascii_case_insensitive(std::string_view x, std::string_view y);

// Sort keys of the search records; the records themselves belong to the colour policies.
struct ScoredColorKey {
    std::string_view color;
    double score;  // lower is better
};

struct AssignmentStateKey {
    std::span<const std::string> colors;  // one per decided cluster, in cluster order
    double score;
    std::uint64_t changes;
};

struct FidelityStateKey {
    std::span<const std::string> colors;
    double score;
};

// Score ascending, then the colour texts in the name order.
std::weak_ordering cmp_scored_color(const ScoredColorKey& p, const ScoredColorKey& q);
// Score, then number of changes, then the colours joined with "," in the name order.
std::weak_ordering cmp_assignment_state(const AssignmentStateKey& p, const AssignmentStateKey& q);
// Score, then the colours joined with "," in the name order.
std::weak_ordering cmp_fidelity_state(const FidelityStateKey& p, const FidelityStateKey& q);

}  // namespace corv
