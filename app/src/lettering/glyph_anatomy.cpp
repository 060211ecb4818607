/*
 * Lays a grid of probe points over the named parts of an A, R, S or T and maps each point to a
 * raster pixel. anatomy_of picks the parts by character and numeric_box reads the glyph's box;
 * sample_glyph_anatomy then takes each point from fractions of a part to the box, through the
 * spec's rotation and offset into the design, and on to a column and row. Points outside the
 * raster are dropped, while their part keeps its entry.
 */
#include "lettering/glyph_anatomy.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

struct AnatomyPart {
    std::string_view name;
    double x0, x1, y0, y1;  // fractions of the box, from its left and top edges
};

// Parts may overlap, so a pixel can be sampled for two of them: the crossbar starts at 0.2 of the
// width and the left stroke ends at 0.42.
constexpr std::array<AnatomyPart, 3> kA{{{"crossbar", 0.2, 0.8, 0.38, 0.72},
                                         {"left stroke", 0, 0.42, 0.15, 1},
                                         {"right stroke", 0.58, 1, 0.15, 1}}};
constexpr std::array<AnatomyPart, 2> kR{{{"bowl", 0.35, 1, 0, 0.55}, {"lower leg", 0.4, 1, 0.5, 1}}};
constexpr std::array<AnatomyPart, 2> kS{{{"upper curve", 0, 1, 0, 0.5}, {"lower curve", 0, 1, 0.5, 1}}};
constexpr std::array<AnatomyPart, 2> kT{{{"top bar", 0, 1, 0, 0.26}, {"central stem", 0.25, 0.75, 0.2, 1}}};

std::span<const AnatomyPart> anatomy_of(const json& glyph) {
    if (!glyph.is_object()) return {};
    const auto ch = glyph.find("char");
    if (ch == glyph.end() || !ch->is_string()) return {};
    const std::string& text = ch->get_ref<const std::string&>();
    // Counts bytes, so an accented capital, two bytes or more in UTF-8, has no parts. The test
    // also keeps text[0] from being read on an empty string.
    if (text.size() != 1) return {};
    switch (text[0]) {
        case 'A': return kA;
        case 'R': return kR;
        case 'S': return kS;
        case 'T': return kT;
        default: return {};
    }
}

std::optional<GlyphBox> numeric_box(const json& glyph) {
    const auto box = glyph.find("box");
    if (box == glyph.end() || !box->is_object()) return std::nullopt;
    std::array<double, 4> v{};
    // The numbers are handed to GlyphBox by position, so this order must match left, right, top,
    // bottom there.
    const std::array<const char*, 4> keys{"left", "right", "top", "bottom"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto it = box->find(keys[i]);
        if (it == box->end() || !it->is_number()) return std::nullopt;
        v[i] = it->get<double>();
    }
    return GlyphBox{v[0], v[1], v[2], v[3]};
}

}  // namespace

std::int64_t fit_pixel_coordinate(double design, double frame, std::uint64_t raster) noexcept {
    // With a frame of 200 and a raster of 1000, design 50 gives 250 and design -0.2 gives
    // floor(-0.5) = -1. Truncation would turn the latter into 0 and pull a point from outside onto
    // the edge.
    return saturating_to_i64(std::floor(design / frame * static_cast<double>(raster) + 0.5));
}

std::expected<std::vector<PartSamples>, std::string> sample_glyph_anatomy(const json& glyph,
                                                                          const LetteringSpec& spec,
                                                                          double frame_width, double frame_height,
                                                                          std::uint64_t raster_width,
                                                                          std::uint64_t raster_height,
                                                                          WorkBudget& work) {
    std::vector<PartSamples> parts;
    const std::span<const AnatomyPart> anatomy = anatomy_of(glyph);
    if (anatomy.empty()) return parts;
    const std::optional<GlyphBox> box = numeric_box(glyph);
    if (!box) return parts;
    for (const AnatomyPart& part : anatomy) {
        PartSamples out{part.name, {}};
        for (int r = 0; r < kAnatomyGrid; ++r) {
            for (int c = 0; c < kAnatomyGrid; ++c) {
                if (auto ok = work.check(); !ok) return std::unexpected(std::move(ok.error()));
                // The added 0.5 puts samples at the middle of their grid cells: across the
                // crossbar they run from 0.225 to 0.775, not from edge to edge.
                const double fx = part.x0 + (c + 0.5) * (part.x1 - part.x0) / kAnatomyGrid;
                const double fy = part.y0 + (r + 0.5) * (part.y1 - part.y0) / kAnatomyGrid;
                const double u = box->left + fx * (box->right - box->left);
                const double v = box->top + fy * (box->bottom - box->top);
                // Turns the text-local point by the spec's angle and shifts it. With co 0 and si
                // 1, (u, v) lands at (x - v, y + u).
                const double x = spec.x + u * spec.co - v * spec.si;
                const double y = spec.y + u * spec.si + v * spec.co;
                const std::int64_t column = fit_pixel_coordinate(x, frame_width, raster_width);
                const std::int64_t row = fit_pixel_coordinate(y, frame_height, raster_height);
                // A point on the far edge of the frame maps to a column equal to the raster width,
                // which is already outside.
                if (column < 0 || row < 0 || static_cast<std::uint64_t>(column) >= raster_width ||
                    static_cast<std::uint64_t>(row) >= raster_height) {
                    continue;
                }
                // Pixels are numbered row by row: column 250 of row 3 in a raster 1000 wide is
                // 3250.
                out.samples.push_back(
                    {static_cast<std::uint64_t>(column) + static_cast<std::uint64_t>(row) * raster_width, x, y});
            }
        }
        // A part whose points all fell outside is still added, so the entries keep the order of
        // the letter's parts.
        parts.push_back(std::move(out));
    }
    return parts;
}

}  // namespace corv
