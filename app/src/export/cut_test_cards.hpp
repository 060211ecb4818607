#pragma once
// Cut-test cards: one 90 x 90 mm card per distinct (stone size, hole diameter) of the visible
// stones, each with five rows of five holes stepping by 0.10 mm around the layout's hole; one
// combination gives the card alone, several a stored ZIP of cards and a Readme.txt. Cards are
// written in millimetres; the saving export or the ZIP writer converts them to points.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "export/export_file.hpp"

namespace corv {

inline constexpr std::size_t kMaxCutTestCombinations = 512;
inline constexpr std::int64_t kMinCutTestHoleUnits = 8'000;    // 0.8 mm
inline constexpr std::int64_t kMaxCutTestHoleUnits = 140'000;  // 14 mm

struct StoneVisibility {
    bool visible = false;
    std::string colour;  // the layer's colour text when visible, not parsed
};

// The stone's layer (a non-negative integer `color` below the layer count, else "Invalid stone
// color index"); hidden when the layer's `hidden` is true, else its `color` must be text
// ("Invalid color").
std::expected<StoneVisibility, std::string> resolve_stone_visibility(const nlohmann::json& layers,
                                                                      const nlohmann::json& stone);

struct CutTestCombination {
    std::string size;
    std::int64_t hole_units = 0;  // hole diameter in 0.0001 mm

    auto operator<=>(const CutTestCombination&) const = default;
};

// Mixed-size layouts: the stone-size catalog's answer for the stone. Uniform layouts: the
// settings' `size` ("Missing stone size") and round((diameter + holeExtra) x 10000) ("Invalid
// native export numeric setting").
std::expected<CutTestCombination, std::string> resolve_stone_combination(const ExportInput& input,
                                                                          const nlohmann::json& stone);

// units / 10000 as the exact decimal without trailing zeros (3, 2.2, 2.85): hole diameters in file
// names.
std::string millimetre_text(std::int64_t units);

// The card's SVG text, or "Invalid calibration hole diameter" outside 0.8 to 14 mm.
std::expected<std::string, std::string> write_cut_test_card(std::string_view size, std::int64_t hole_units);

// The collected combinations to one "svg" card (the only one) or a "zip" package of cards in set
// order and Readme.txt. Failures: "Too many calibration combinations for one package" (over 512),
// "Native cutting export cancelled", the card's and the ZIP writer's sentences; an empty set, which
// the collection never gives, as "Invalid calibration hole diameter".
std::expected<ExportFile, std::string> pack_cut_test_cards(const ExportInput& input,
                                                           const std::set<CutTestCombination>& combinations,
                                                           const CancelFlag& cancel);

// The combinations of the visible stones (the settings' one for uniform layouts or when no stone
// is visible), then pack_cut_test_cards. One "svg" card or a "zip" package. Failures: "Native cutting export cancelled" (per stone, per
// card), "Too many calibration combinations for one package", the resolvers' and the card's
// sentences, those of the hole radii and of the ZIP writer.
std::expected<ExportFile, std::string> export_cut_test_cards(const ExportInput& input, const CancelFlag& cancel);

}  // namespace corv
