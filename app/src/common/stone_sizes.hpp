#pragma once
// Named rhinestone sizes and the stone-size catalog: the twelve size names in ascending nominal
// size, their nominal diameters (the "nominal70s-v1" catalog and the earlier table, which differ only
// for SS16 and SS20), the fixed size-layer owners, and the resolution of one mixed-size stone to its
// cutting-hole diameter in whole 0.0001 mm units.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corv {

enum class StoneSizeName : std::uint8_t { SS3, SS4, SS5, SS6, SS8, SS10, SS12, SS16, SS20, SS30, SS34, SS40 };

inline constexpr std::array<std::string_view, 12> kStoneSizeNames = {
    "SS3", "SS4", "SS5", "SS6", "SS8", "SS10", "SS12", "SS16", "SS20", "SS30", "SS34", "SS40"};

inline constexpr std::string_view kNominalCatalog = "nominal70s-v1";

std::string_view stone_size_text(StoneSizeName s);
// Exact, case-sensitive match; nullopt outside the twelve names.
std::optional<StoneSizeName> find_stone_size_name(std::string_view text);
// Nominal diameter in mm from the catalog in force.
double nominal_stone_diameter(StoneSizeName s, bool nominal_catalog);

struct StoneSize {
    std::string size_name;               // as written on the stone or its owner
    std::int64_t cutting_hole_units = 0;  // 0.0001 mm, always even
};

// "Invalid mixed-size " + key unless object[key] is a finite JSON number with |value| <= 1200.
std::expected<double, std::string> read_mixed_number(const nlohmann::json& object, std::string_view key);

// Whole 0.0001 mm units of a value with at most four decimals; otherwise "Mixed-size physical
// coordinates/settings require at most four decimal places.".
std::expected<std::int64_t, std::string> to_mixed_units(double value);

// One stone object and the mixed-size model to the stone's size and cutting-hole diameter.
// Failures: "Unknown mixed-size catalog.", "Unknown mixed-size object owner.", "Unsupported stone
// size.", "Invalid mixed-size diameter70s", "Invalid mixed-size calibration.", "Invalid mixed-size
// holeExtra", "Unsupported mixed-size hole allowance", the units sentence, "Invalid mixed-size
// holeDiameter70s", "Inconsistent mixed-size hole calibration.", "Hole radius requires more than
// four decimal places.".
std::expected<StoneSize, std::string> read_stone_size_catalog(const nlohmann::json& stone,
                                                             const nlohmann::json& model);

// read_stone_size_catalog over many stones of one model. The catalog reads only a stone's `owner70a`
// and `size70a`, so stones that agree on both (a text owner, and the same size text or none) share one
// reading; a design at the stone limit holds 50,000 stones of a handful of sizes.
class StoneSizeMemo {
public:
    std::expected<StoneSize, std::string> read(const nlohmann::json& stone, const nlohmann::json& model);
    // The same, with the stone's `owner70a` and `size70a` members already found (null when absent).
    std::expected<StoneSize, std::string> read(const nlohmann::json& stone, const nlohmann::json* owner,
                                               const nlohmann::json* size, const nlohmann::json& model);
    // match_rr06_stone_size of the model, worked out once an owner (defined below).
    bool studio_size_owner(std::string_view owner, const nlohmann::json& model);

private:
    struct Entry {
        std::string owner;
        std::string size;  // "" when the stone names no size of its own
        StoneSize value;
    };
    std::vector<Entry> entries_;
    std::vector<std::pair<std::string, bool>> studio_owners_;
};

// The sizes the lettering studio writes, with the owner key of their mixed-size records. The hole
// radius is half of diameter plus allowance; the hole diameter written for an owner is twice it.
struct StudioSize {
    std::string_view owner;  // "rr06-" and the size name
    std::string_view size;
    double diameter;
    double hole_extra;
    double hole_radius;
};
inline constexpr std::array<StudioSize, 4> kStudioSizes = {{
    {"rr06-SS6", "SS6", 2.0, 0.2, 1.1},
    {"rr06-SS8", "SS8", 2.4, 0.2, 1.3},
    {"rr06-SS10", "SS10", 2.8, 0.2, 1.5},
    {"rr06-SS16", "SS16", 3.9, 0.1, 2.0},
}};

// True when `owner` is one of "rr06-SS6", "rr06-SS8", "rr06-SS10", "rr06-SS16", the model's
// catalog is "nominal70s-v1" and its record for the owner carries kind "image" with that size's
// size name, diameter, hole allowance and hole diameter from kStudioSizes.
bool match_rr06_stone_size(std::string_view owner, const nlohmann::json& model);

// Defined here, not beside the catalog reader: compiled there it changed how the reader was inlined.
inline bool StoneSizeMemo::studio_size_owner(std::string_view owner, const nlohmann::json& model) {
    for (const auto& [known, matches] : studio_owners_) {
        if (known == owner) return matches;
    }
    const bool matches = match_rr06_stone_size(owner, model);
    studio_owners_.emplace_back(std::string(owner), matches);
    return matches;
}

}  // namespace corv
