#include "studio/color_rows.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "common/json.hpp"

#include "common/color_text.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/stone_sizes.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// A stone's `color` as a row index: a non-negative JSON integer (3.0 is a float and refused).
std::optional<std::uint64_t> stone_row_index(const json& stone) {
    return stone.is_object() ? unsigned_value(member(stone, "color")) : std::nullopt;
}

std::size_t row_count(const json& rows) { return rows.is_array() ? rows.size() : 0; }

}  // namespace

std::expected<void, std::string> compact_color_rows(json& stones, json& rows) {
    constexpr std::size_t kUnmapped = std::numeric_limits<std::size_t>::max();
    const std::size_t old_count = row_count(rows);
    const std::size_t stone_count = stones.is_array() ? stones.size() : 0;
    // Decide everything before changing anything, so a failure leaves the design as it was.
    std::vector<std::size_t> new_index(old_count, kUnmapped);
    std::vector<std::size_t> used;  // old indices in order of first use
    std::vector<std::size_t> stone_rows(stone_count);
    for (std::size_t i = 0; i < stone_count; ++i) {
        const auto old = stone_row_index(stones[i]);
        if (!old) return fail("Invalid native color index.");
        if (*old >= old_count) return fail("Missing color row.");
        auto& mapped = new_index[static_cast<std::size_t>(*old)];
        if (mapped == kUnmapped) {
            mapped = used.size();
            used.push_back(static_cast<std::size_t>(*old));
        }
        stone_rows[i] = mapped;
    }
    json kept = json::array();
    for (const std::size_t old : used) kept.push_back(rows[old]);
    if (kept.empty()) kept.push_back(json{{"color", kDefaultStudioRowColor}, {"hidden", false}});
    for (std::size_t i = 0; i < stone_count; ++i) stones[i]["color"] = static_cast<std::uint64_t>(stone_rows[i]);
    rows = std::move(kept);
    return {};
}

std::expected<ScatterStone, std::string> resolve_studio_stone(const json& stone, std::size_t ordinal, const json& rows,
                                                              const json& mixed) {
    const auto index = stone_row_index(stone);
    if (!index) return fail("Invalid project stone color.");
    if (*index >= row_count(rows)) return fail("Missing project color.");
    const json* color = member(rows[static_cast<std::size_t>(*index)], "color");
    if (color == nullptr || !color->is_string()) return fail("Missing project color.");
    auto size = read_stone_size_catalog(stone, mixed);
    if (!size) return std::unexpected(std::move(size.error()));
    const json* x = member(stone, "x");
    if (x == nullptr || !x->is_number() || !std::isfinite(x->get<double>())) return fail("Invalid project x.");
    const json* y = member(stone, "y");
    if (y == nullptr || !y->is_number() || !std::isfinite(y->get<double>())) return fail("Invalid project y.");
    ScatterStone out;
    out.color = ascii_lower(color->get_ref<const std::string&>());
    out.ordinal = ordinal;
    out.x = round_product_to_4_decimals(x->get<double>());
    out.y = round_product_to_4_decimals(y->get<double>());
    out.r = static_cast<double>(size->cutting_hole_units) / 20000.0;
    return out;
}

}  // namespace corv
