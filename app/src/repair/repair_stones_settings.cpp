/*
 * Checks a project's settings object and derives from it the numbers that stone repair works with.
 * read_repair_stones_settings only accepts or refuses, while the other readers extract values and
 * test just what they use, so they don't depend on it having run. The hole radius feeds the
 * minimum gap, which in turn feeds the options for the edit checks.
 */
#include "repair/repair_stones_settings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "common/physical_settings.hpp"
#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/utf8_text.hpp"

namespace corv {
namespace repair_settings_steps {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 4> kModes = {"silhouette", "outline", "contour", "fill"};
constexpr std::array<std::string_view, 13> kSizes = {"SS3",  "SS4",  "SS5",  "SS6",  "SS8",  "SS10",  "SS12",
                                                     "SS16", "SS20", "SS30", "SS34", "SS40", "custom"};
constexpr std::array<std::string_view, 5> kFonts = {"Arial", "Georgia", "Verdana", "Courier New", "Trebuchet MS"};
constexpr std::size_t kMaxTextCharacters = 100;

template <std::size_t N>
bool text_in(const json* value, const std::array<std::string_view, N>& names) {
    // The match is exact and case-sensitive; a missing member or a value that is not a string
    // counts as no match.
    return value != nullptr && value->is_string() &&
           std::find(names.begin(), names.end(), value->get_ref<const std::string&>()) != names.end();
}

std::expected<double, std::string> number_member(const json& settings, std::string_view key, std::string_view missing) {
    const json* value = member(settings, key);
    if (value == nullptr || !value->is_number()) return fail(missing);
    return value->get<double>();
}

}  // namespace
}  // namespace repair_settings_steps

using namespace repair_settings_steps;

std::expected<void, std::string> read_repair_stones_settings(const json& settings) {
    for (const SettingRange& range : kDesignSettingRanges) {
        const json* value = member(settings, range.key);
        // A missing or non-numeric member becomes NaN, so the finiteness test below covers it
        // together with real non-finite values. Both range ends are allowed.
        const double v = value != nullptr && value->is_number() ? value->get<double>() : std::nan("");
        if (!std::isfinite(v) || v < range.low || v > range.high)
            return fail("Unsupported native Repair Stones option " + std::string(range.key));
    }
    const json* text = member(settings, "text");
    // The pointer is used without a null test, so this must stay after the loop and relies on
    // colors being one of the ranges checked there.
    const double colors = member(settings, "colors")->get<double>();
    // The text limit counts characters through utf8_scalar_count, not bytes. The trunc comparison
    // demands a whole number of colors: 3.0 passes and 3.5 fails.
    if (!text_in(member(settings, "mode"), kModes) || !text_in(member(settings, "size"), kSizes) ||
        !text_in(member(settings, "font"), kFonts) || text == nullptr || !text->is_string() ||
        utf8_scalar_count(text->get_ref<const std::string&>()) > kMaxTextCharacters || std::trunc(colors) != colors)
        return fail("Unsupported native Repair Stones mode/font/size");
    return {};
}

std::expected<double, std::string> read_stone_hole_settings(const json& settings) {
    auto diameter = number_member(settings, "diameter", "Missing native diameter");
    if (!diameter) return std::unexpected(std::move(diameter.error()));
    auto hole_extra = number_member(settings, "holeExtra", "Missing native hole allowance");
    if (!hole_extra) return std::unexpected(std::move(hole_extra.error()));
    // A diameter of 3.0 with an extra of 0.2 gives a radius of 1.6.
    return (*diameter + *hole_extra) * 0.5;
}

double minimum_repair_gap(double hole_radius) {
    // minimum_stone_gap takes a diameter, hence the doubling.
    return minimum_stone_gap(2.0 * hole_radius);
}

std::expected<EditOptions, std::string> read_edit_physical_settings(const json& settings) {
    auto radius = read_stone_hole_settings(settings);
    if (!radius) return std::unexpected(std::move(radius.error()));
    auto gap = number_member(settings, "gap", "Missing native gap");
    if (!gap) return std::unexpected(std::move(gap.error()));
    // The argument order matters: std::max returns its first argument when the comparison is
    // false, so a NaN gap stays NaN and is caught by the finiteness test below instead of being
    // replaced by the minimum.
    const double raised = std::max(*gap, minimum_repair_gap(*radius));
    const auto usable = [](const json* v) { return v != nullptr && v->is_number(); };
    const json* width = member(settings, "width");
    const json* height = member(settings, "height");
    const json* density = member(settings, "density");
    // Width, height and density need only be numbers here; their ranges are not tested.
    if (!usable(width) || !usable(height) || !usable(density) || !std::isfinite(raised))
        return fail("Unsupported native edit physical settings");
    return EditOptions{width->get<double>(), height->get<double>(), raised, density->get<double>()};
}

}  // namespace corv
