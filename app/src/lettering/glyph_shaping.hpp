#pragma once
// Shaping typed lettering with HarfBuzz (em size 100, language "en-US", default features) in a font
// read from memory by FreeType, one directional run at a time (each with its own direction and
// script, placed as the bidirectional algorithm orders them), and laying the shaped lines out in
// millimetres: tracking and word spacing (a tab is a blank like a space), alignment within the
// widest line, and the straight, gently curved or arched baseline. Outlines come back flattened, y downward.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/geometry_indexes.hpp"
#include "studio/studio_records.hpp"

namespace corv {

// One closed outline contour of a glyph as FreeType gives it, in em-100 units (y upward): a start
// point, then pieces of kind 0 (line: one point), 1 (quadratic: control, end) or 2 (cubic: two
// controls, end).
struct GlyphContour {
    PlanePoint start;
    std::vector<std::uint8_t> kinds;
    std::vector<PlanePoint> points;
};

struct ShapedGlyph {
    std::uint32_t glyph = 0;
    double x_advance = 0;  // em-100 units
    double x_offset = 0;
    double y_offset = 0;
    bool tracking_after = false;  // last glyph of a cluster that is not the line's last
    std::uint32_t spaces_after = 0;  // spaces and tabs in the cluster this glyph closes
    std::uint32_t outline = 0;       // index into ShapedText::outlines
};

struct ShapedText {
    std::vector<std::vector<ShapedGlyph>> lines;
    std::vector<std::vector<GlyphContour>> outlines;  // per distinct glyph
    double line_pitch = 0;     // em-100 units: ascender - descender + line gap
    double cap_height = 0;     // em-100 units
    std::uint64_t shaped_glyph_count = 0;
    bool ligatures_applied = false;
    double kerning_delta = 0;  // em-100 units: advances with default features minus without kerning
};

// Fails with the font sentence (no face in the bytes) or the missing-glyph sentence.
std::expected<ShapedText, std::string> shape_lettering_text(std::string_view font_bytes, std::string_view text);

// Lines of text: split at line feeds, a final line feed starts no line. A carriage return just
// before a line feed belongs to the line end.
std::vector<std::string_view> lettering_lines(std::string_view text);

struct LaidOutLettering {
    std::vector<std::vector<PlanePoint>> contours;  // closed polylines (last point joins the first), mm
    double min_x = 0, min_y = 0, max_x = 0, max_y = 0;  // ink bounds; all 0 without ink
    bool has_ink = false;
};

struct LetteringLayoutParams {
    double scale = 1;  // mm per em-100 unit
    double tracking = 0;
    double word_spacing = 0;
    LetteringLayout layout = LetteringLayout::straight;
    LetteringAlignment alignment = LetteringAlignment::center;
    double tolerance_mm = 0.02;  // largest distance of a flattened segment from its curve
};

// First baseline at y = 0, lines left-aligned at x = 0 before alignment; the caller moves the block.
LaidOutLettering lay_out_lettering(const ShapedText& shaped, const LetteringLayoutParams& params);

void translate_lettering(LaidOutLettering& lettering, double dx, double dy);

// The largest scale (mm per em-100 unit) at which the ink of `params`' layout fits room_w x room_h.
// Tracking and word spacing are in mm, so the extent is not proportional to the scale: the answer is
// found by bisection on a logarithmic scale.
double fitting_lettering_scale(const ShapedText& shaped, LetteringLayoutParams params, double room_w, double room_h);

}  // namespace corv
