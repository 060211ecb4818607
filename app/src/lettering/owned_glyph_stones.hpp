#pragma once
// The lettering half of an owned glyph job's generation: the rendered raster and the page's
// measurements checked against the planned text, the refinement request over the baseline stones
// the private fill placed, and the refined centres turned into the text's new stone records with
// fresh stable identities.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/geometry_indexes.hpp"
#include "common/job_registry.hpp"
#include "lettering/owned_glyph_plan.hpp"

namespace corv {

inline constexpr std::size_t kMaxGlyphTextStones = 50'000;
inline constexpr std::string_view kGlyphShapeMismatch = "Native glyph raster/metric shape mismatch";

// The alpha of the raster's border: per column the top then the bottom pixel, then per row the left
// then the right pixel (corners twice). `rgba` holds width x height pixels.
std::vector<std::uint8_t> raster_edge_alpha(std::span<const std::uint8_t> rgba, std::uint64_t width,
                                            std::uint64_t height);

// The alpha byte of every pixel, in raster order.
std::vector<std::uint8_t> raster_alpha_plane(std::span<const std::uint8_t> rgba);

// How many characters of the UTF-8 text are not Unicode White_Space (line feeds included in the
// white space).
std::size_t count_glyph_characters(std::string_view text);

// The raster holds 4 x W x H bytes, the boxes match the text's lines and there is one glyph record
// per visible character; else kGlyphShapeMismatch.
std::expected<void, std::string> check_glyph_generation_shape(const PreparedGlyphJob& prepared,
                                                              std::size_t raster_bytes, const nlohmann::json& boxes,
                                                              const nlohmann::json& glyphs);

// The k-th glyph record names the k-th visible character: its `char` (UTF-8), its line and its
// position in the line (both from 1, positions counting every code point); else "Native glyph
// metrics do not match requested text".
std::expected<void, std::string> match_glyph_records(const nlohmann::json& spec, const nlohmann::json& glyphs);

// {width, height, diameter, holeExtra, gap, density, spaceX, spaceY} copied from the options (null
// where absent).
nlohmann::json glyph_physical_record(const nlohmann::json& options);

// What the refinement gave: its points and its audit without `elapsedMS`.
struct RefinedGlyphs {
    nlohmann::json points;
    nlohmann::json audit;
};

// A `refusal` text is the failure; then "Too few native text stones" (not 1 to 50,000 points),
// "Missing native glyph audit".
std::expected<RefinedGlyphs, std::string> read_glyph_refinement(nlohmann::json result);

// The typography refinement of the baseline centres the private fill placed, over the raster's alpha
// plane. Failures: "Native glyph physical contract", "Native glyph spec contract", "Native glyph
// metrics contract", the refinement's, and those of read_glyph_refinement.
std::expected<RefinedGlyphs, std::string> refine_glyph_baseline(const PreparedGlyphJob& prepared,
                                                                std::vector<std::uint8_t> alpha,
                                                                std::span<const PlanePoint> baseline,
                                                                const nlohmann::json& glyphs,
                                                                const CancelFlag& cancel);

// One new stone record per refined point, numbered on from `largest` (the largest stable identity
// number of the project). Failures: kGlyphCancelled (polled before each stone), "Native text
// identity exhausted".
std::expected<nlohmann::json, std::string> build_new_text_stones(const nlohmann::json& spec,
                                                                 const RefinedGlyphs& refined,
                                                                 std::string_view physical_signature,
                                                                 std::uint64_t largest, const CancelFlag& cancel);

}  // namespace corv
