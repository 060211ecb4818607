/*
 * Turns a line-broken text and the bytes of a font into placed outlines of lettering.
 * shape_lettering_text does the font work once: HarfBuzz picks and positions the glyphs, FreeType
 * supplies their curves, and both end up in a ShapedText measured in hundredths of an em.
 * lay_out_lettering then scales, spaces, aligns and bends that result into flattened contours in
 * millimetres without touching the font again. fitting_lettering_scale repeats that layout at
 * trial scales to find one that fits a room, and translate_lettering moves a finished layout.
 */
#include "lettering/glyph_shaping.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BBOX_H
#include FT_TRUETYPE_TABLES_H

#include <hb.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "common/utf8_text.hpp"
#include "lettering/lettering_direction_runs.hpp"
#include "lettering/lettering_placement.hpp"

namespace corv {
namespace glyph_shaping_detail {

// HarfBuzz positions at em size 100 in 26.6 fixed point.
constexpr int kShapingScale = 100 * 64;
// Outlines, advances and line pitch share this unit, so the layout scale is millimetres per
// hundredth of an em: a scale of 0.1 gives an em of 10 mm.
constexpr double kEm = 100.0;
// Flattening used while searching the scale: coarse, since only the ink's extent matters there.
constexpr double kSearchToleranceShare = 0.05;  // em-100 units

// Owns the library handle. The pointer stays null when initialisation fails, and the destructor
// then has nothing to release.
struct FreeTypeLibrary {
    FT_Library library = nullptr;
    ~FreeTypeLibrary() {
        if (library != nullptr) FT_Done_FreeType(library);
    }
};
// Owns a face, which belongs to a library and has to be released before it. A holder must
// therefore be declared after its FreeTypeLibrary, since locals are destroyed in reverse order.
struct FreeTypeFace {
    FT_Face face = nullptr;
    ~FreeTypeFace() {
        if (face != nullptr) FT_Done_Face(face);
    }
};
struct HbFontDeleter {
    void operator()(hb_font_t* font) const { hb_font_destroy(font); }
};
struct HbBufferDeleter {
    void operator()(hb_buffer_t* buffer) const { hb_buffer_destroy(buffer); }
};

// Collects what FT_Outline_Decompose reports. Each contour keeps a start point, a list of segment
// kinds and one flat list of points: kind 0 (line) adds one point, 1 (quadratic) two and 2 (cubic)
// three. flatten_contour reads the points back by the same counts, so the two must change
// together.
struct OutlineSink {
    std::vector<GlyphContour> contours;
    double unit = 1;  // em-100 units per font unit
    // Keeps the font's upward y axis; the flip to a downward y happens in lay_out_lettering.
    PlanePoint point(const FT_Vector* v) const {
        return {static_cast<double>(v->x) * unit, static_cast<double>(v->y) * unit};
    }
};

// Opens a new contour. The segment callbacks append to the last contour, so a move has to come
// first.
int sink_move(const FT_Vector* to, void* user) {
    auto* sink = static_cast<OutlineSink*>(user);
    sink->contours.push_back({sink->point(to), {}, {}});
    return 0;
}
int sink_line(const FT_Vector* to, void* user) {
    auto* sink = static_cast<OutlineSink*>(user);
    // A non-zero return stops the decomposition and becomes its result, so glyph_outline discards
    // the whole glyph instead of keeping part of it.
    if (sink->contours.empty()) return 1;
    sink->contours.back().kinds.push_back(0);
    sink->contours.back().points.push_back(sink->point(to));
    return 0;
}
int sink_conic(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto* sink = static_cast<OutlineSink*>(user);
    if (sink->contours.empty()) return 1;
    sink->contours.back().kinds.push_back(1);
    sink->contours.back().points.push_back(sink->point(control));
    sink->contours.back().points.push_back(sink->point(to));
    return 0;
}
int sink_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* sink = static_cast<OutlineSink*>(user);
    if (sink->contours.empty()) return 1;
    sink->contours.back().kinds.push_back(2);
    sink->contours.back().points.push_back(sink->point(c1));
    sink->contours.back().points.push_back(sink->point(c2));
    sink->contours.back().points.push_back(sink->point(to));
    return 0;
}

// Loads the glyph in font units, so `unit` is the single conversion applied and no pixel size has
// to be set on the face. An empty result stands both for a glyph without ink, such as a space, and
// for one that could not be read as an outline.
std::vector<GlyphContour> glyph_outline(FT_Face face, std::uint32_t glyph, double unit) {
    OutlineSink sink;
    sink.unit = unit;
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return {};
    if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return {};
    FT_Outline_Funcs funcs{};
    funcs.move_to = sink_move;
    funcs.line_to = sink_line;
    funcs.conic_to = sink_conic;
    funcs.cubic_to = sink_cubic;
    if (FT_Outline_Decompose(&face->glyph->outline, &funcs, &sink) != 0) return {};
    // A move with no segment after it leaves a contour that is a lone point and encloses nothing.
    std::erase_if(sink.contours, [](const GlyphContour& c) { return c.kinds.empty(); });
    return std::move(sink.contours);
}

// Tries three sources in order: the capital height stated in the OS/2 table, the top of the
// outline of 'H', and finally 70 hundredths of an em.
double cap_height_units(FT_Face face, double unit) {
    // The sCapHeight field exists from version 2 of the table on, so the version is tested before
    // the field is believed.
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    if (os2 != nullptr && os2->version >= 2 && os2->sCapHeight > 0) return os2->sCapHeight * unit;
    const FT_UInt h = FT_Get_Char_Index(face, 'H');
    if (h != 0 && FT_Load_Glyph(face, h, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
        face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
        FT_BBox box{};
        if (FT_Outline_Get_BBox(&face->glyph->outline, &box) == 0 && box.yMax > 0) return box.yMax * unit;
    }
    return 0.7 * kEm;
}

// One directional run of a line in a new buffer: the rest of the line is the shaping context, so
// clusters stay byte offsets into the whole line.
std::unique_ptr<hb_buffer_t, HbBufferDeleter> run_buffer(std::string_view line, const LetteringDirectionRun& run) {
    std::unique_ptr<hb_buffer_t, HbBufferDeleter> buffer(hb_buffer_create());
    hb_buffer_add_utf8(buffer.get(), line.data(), static_cast<int>(line.size()), static_cast<unsigned>(run.begin),
                       static_cast<int>(run.end - run.begin));
    // Direction and language are set before the guess, which fills in only what is still unset;
    // here that leaves the script to be taken from the text.
    hb_buffer_set_direction(buffer.get(), run.right_to_left ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_set_language(buffer.get(), hb_language_from_string("en-US", -1));
    hb_buffer_guess_segment_properties(buffer.get());
    return buffer;
}

// Sum of the advances of one run shaped with `features`, in 26.6 em-100 units.
std::int64_t shaped_advance(hb_font_t* font, std::string_view line, const LetteringDirectionRun& run,
                            const hb_feature_t* features, unsigned count) {
    // Shaping replaces the characters in a buffer with glyphs, so each measurement needs a buffer
    // of its own.
    const auto buffer = run_buffer(line, run);
    hb_shape(font, buffer.get(), features, count);
    unsigned n = 0;
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer.get(), &n);
    std::int64_t sum = 0;
    for (unsigned i = 0; i < n; ++i) sum += pos[i].x_advance;
    return sum;
}

// Largest number of pieces a curve needs so that no chord strays more than `tolerance` from it.
int pieces_for(double second_difference, double tolerance) {
    // Written as negated comparisons so that NaN, as well as zero, gives a single piece. A
    // straight curve has no second difference and needs one chord.
    if (!(second_difference > 0) || !(tolerance > 0)) return 1;
    // The error falls with the square of the piece count. A quadratic from (0,0) by (50,100) to
    // (100,0) passes in 200 / 4 = 50; with a tolerance of 0.05 that is sqrt(1000) = 31.6, so 32
    // pieces, whose error is about 0.049.
    const double n = std::ceil(std::sqrt(second_difference / tolerance));
    return static_cast<int>(std::clamp(n, 1.0, 4096.0));
}

double norm(double x, double y) { return std::hypot(x, y); }

// Flattens one contour in em-100 units with the given tolerance (same units).
std::vector<PlanePoint> flatten_contour(const GlyphContour& contour, double tolerance) {
    std::vector<PlanePoint> out{contour.start};
    PlanePoint cur = contour.start;
    // Cursor into the flat point list; it advances by one, two or three points according to the
    // segment kind.
    std::size_t k = 0;
    for (const std::uint8_t kind : contour.kinds) {
        if (kind == 0) {
            cur = contour.points[k++];
            out.push_back(cur);
        } else if (kind == 1) {
            const PlanePoint c = contour.points[k], e = contour.points[k + 1];
            k += 2;
            // Chord error of a quadratic over a parameter step d is |p0 - 2c + p1| d^2 / 4.
            const int n = pieces_for(norm(cur.x - 2 * c.x + e.x, cur.y - 2 * c.y + e.y) / 4, tolerance);
            // Starts at 1 because the segment's first point is already in `out`. At i = n, t is
            // exactly 1 and u exactly 0, so the last point is the stored end point itself, which
            // lets the closing test below compare coordinates for equality.
            for (int i = 1; i <= n; ++i) {
                const double t = static_cast<double>(i) / n, u = 1 - t;
                out.push_back({u * u * cur.x + 2 * u * t * c.x + t * t * e.x, u * u * cur.y + 2 * u * t * c.y + t * t * e.y});
            }
            cur = e;
        } else {
            const PlanePoint c1 = contour.points[k], c2 = contour.points[k + 1], e = contour.points[k + 2];
            k += 3;
            // |B''| <= 6 max(|p0 - 2c1 + c2|, |c1 - 2c2 + p1|); chord error <= max|B''| d^2 / 8.
            const double a = norm(cur.x - 2 * c1.x + c2.x, cur.y - 2 * c1.y + c2.y);
            const double b = norm(c1.x - 2 * c2.x + e.x, c1.y - 2 * c2.y + e.y);
            const int n = pieces_for(6 * std::max(a, b) / 8, tolerance);
            for (int i = 1; i <= n; ++i) {
                const double t = static_cast<double>(i) / n, u = 1 - t;
                const double w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
                out.push_back({w0 * cur.x + w1 * c1.x + w2 * c2.x + w3 * e.x, w0 * cur.y + w1 * c1.y + w2 * c2.y + w3 * e.y});
            }
            cur = e;
        }
    }
    // The contour closes on its start: drop a repeated closing point.
    if (out.size() > 1 && out.back().x == out.front().x && out.back().y == out.front().y) out.pop_back();
    return out;
}

// A space or a tab between words: the word spacing is added after each.
bool is_word_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace glyph_shaping_detail

// Splits on '\n' and drops a '\r' right before it, so "a\r\n\nb" gives "a", "" and "b". A final
// line break opens no further line, and an empty text still gives one empty line. The views point
// into `text`, which must outlive them.
std::vector<std::string_view> lettering_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        const std::size_t line_end = end > start && text[end - 1] == '\r' ? end - 1 : end;
        lines.push_back(text.substr(start, line_end - start));
        start = end + 1;
    }
    if (lines.empty()) lines.emplace_back();
    return lines;
}

// Fails as a whole or returns the whole text shaped: an unusable font and a character the font
// lacks give different errors. Neither FreeType nor HarfBuzz copies the font bytes here, so
// `font_bytes` has to stay valid throughout the call.
std::expected<ShapedText, std::string> shape_lettering_text(std::string_view font_bytes, std::string_view text) {
    namespace d = glyph_shaping_detail;
    if (font_bytes.empty()) return std::unexpected(std::string(kLetteringFontNotLoaded));
    d::FreeTypeLibrary library;
    if (FT_Init_FreeType(&library.library) != 0) return std::unexpected(std::string(kLetteringFontNotLoaded));
    d::FreeTypeFace face;
    if (FT_New_Memory_Face(library.library, reinterpret_cast<const FT_Byte*>(font_bytes.data()),
                           static_cast<FT_Long>(font_bytes.size()), 0, &face.face) != 0 ||
        !FT_IS_SCALABLE(face.face) || face.face->units_per_EM == 0) {
        return std::unexpected(std::string(kLetteringFontNotLoaded));
    }
    // HarfBuzz objects are reference counted: the face keeps the blob and the font keeps the face.
    // The local references can be dropped at once, and releasing the font frees the chain.
    hb_blob_t* blob = hb_blob_create(font_bytes.data(), static_cast<unsigned>(font_bytes.size()),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* hb_face = hb_face_create(blob, 0);
    hb_blob_destroy(blob);
    std::unique_ptr<hb_font_t, d::HbFontDeleter> font(hb_font_create(hb_face));
    hb_face_destroy(hb_face);
    // HarfBuzz reports unusable data through an empty face, not a null pointer, so the glyph count
    // is what reveals it.
    if (hb_face_get_glyph_count(hb_font_get_face(font.get())) == 0) {
        return std::unexpected(std::string(kLetteringFontNotLoaded));
    }
    // At this scale a position divided by 64 is in hundredths of an em: an advance of half an em
    // comes back as 3200, which is 50.
    hb_font_set_scale(font.get(), d::kShapingScale, d::kShapingScale);

    // For a font with 1000 units per em this is 0.1, so a line height of 1200 font units becomes a
    // pitch of 120.
    const double unit = d::kEm / face.face->units_per_EM;
    ShapedText shaped;
    // Without a stated line height the pitch spans ascender to descender. The descender is
    // normally negative, so 800 and -200 give 1000.
    const double height = face.face->height > 0 ? face.face->height
                                                : static_cast<double>(face.face->ascender - face.face->descender);
    shaped.line_pitch = height * unit;
    shaped.cap_height = d::cap_height_units(face.face, unit);

    hb_feature_t no_kern{};
    hb_feature_from_string("-kern", -1, &no_kern);
    // Maps a glyph id to its place in shaped.outlines. It lives outside the line loop, so a glyph
    // repeated on any line shares one outline.
    std::map<std::uint32_t, std::uint32_t> outline_of;
    std::int64_t with_kern = 0, without_kern = 0;
    for (const std::string_view line : lettering_lines(text)) {
        // A tab is white space like a blank, as the page measures and draws lettering: it shapes as a
        // space, byte for byte, so the clusters still index the written line.
        std::string shaping(line);
        std::ranges::replace(shaping, '\t', ' ');
        std::vector<hb_glyph_info_t> info;
        std::vector<hb_glyph_position_t> pos;
        // Runs come left to right and each run's glyphs come out of shaping in drawing order, so the
        // line's glyphs are drawn in the order they are appended.
        for (const LetteringDirectionRun& run : lettering_direction_runs(line)) {
            const auto buffer = d::run_buffer(shaping, run);
            hb_shape(font.get(), buffer.get(), nullptr, 0);
            unsigned count = 0;
            const hb_glyph_info_t* run_info = hb_buffer_get_glyph_infos(buffer.get(), &count);
            const hb_glyph_position_t* run_pos = hb_buffer_get_glyph_positions(buffer.get(), &count);
            info.insert(info.end(), run_info, run_info + count);
            pos.insert(pos.end(), run_pos, run_pos + count);
            // The same run is measured with and without kerning, so the difference of the two sums
            // is due to the kern feature alone.
            with_kern += d::shaped_advance(font.get(), shaping, run, nullptr, 0);
            without_kern += d::shaped_advance(font.get(), shaping, run, &no_kern, 1);
        }
        const auto n = static_cast<unsigned>(info.size());

        // Clusters are byte offsets into the line; each covers the bytes up to the next one.
        std::vector<std::uint32_t> starts;
        for (unsigned i = 0; i < n; ++i) starts.push_back(info[i].cluster);
        // Right-to-left runs deliver their clusters in descending order, so the starts are sorted
        // by byte before the end of a cluster is looked up as the next start.
        std::ranges::sort(starts);
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        auto cluster_bytes = [&](std::uint32_t cluster) {
            const auto it = std::ranges::upper_bound(starts, cluster);
            const std::size_t end = it == starts.end() ? line.size() : *it;
            return line.substr(cluster, end - cluster);
        };
        std::map<std::uint32_t, std::uint32_t> glyphs_in_cluster;
        for (unsigned i = 0; i < n; ++i) ++glyphs_in_cluster[info[i].cluster];
        for (const auto& [cluster, glyphs] : glyphs_in_cluster) {
            // If the three letters "ffi" in "office" become one glyph, the starts are 0, 1, 4 and
            // 5; the cluster at 1 covers three characters with one glyph and counts as a ligature.
            // Any other merging of characters, such as a letter with its combining accent, counts
            // too.
            if (utf8_scalar_count(cluster_bytes(cluster)) > glyphs) shaped.ligatures_applied = true;
        }

        std::vector<ShapedGlyph> glyphs;
        glyphs.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            // After shaping, `codepoint` holds a glyph id, and id 0 is the font's missing-glyph
            // shape. One such glyph rejects the whole text.
            if (info[i].codepoint == 0) return std::unexpected(std::string(kLetteringMissingGlyph));
            ShapedGlyph g;
            g.glyph = info[i].codepoint;
            g.x_advance = pos[i].x_advance / 64.0;
            g.x_offset = pos[i].x_offset / 64.0;
            g.y_offset = pos[i].y_offset / 64.0;
            // A cluster may have several glyphs, such as a letter and its mark. Spacing goes on
            // the last of them so that they are not pulled apart.
            const bool closes_cluster = i + 1 == n || info[i + 1].cluster != info[i].cluster;
            // The line's last glyph gets no tracking, so the measured width does not end in an
            // empty gap. Word spacing has no such exception: a trailing space still widens the
            // line.
            g.tracking_after = closes_cluster && i + 1 != n;
            if (closes_cluster) {
                g.spaces_after =
                    static_cast<std::uint32_t>(std::ranges::count_if(cluster_bytes(info[i].cluster), d::is_word_space));
            }
            // The new index is the list's size before the push, so it names the entry added next.
            // Glyphs without ink are stored as empty outlines, which keeps the indexes in step.
            auto [it, added] = outline_of.try_emplace(g.glyph, static_cast<std::uint32_t>(shaped.outlines.size()));
            if (added) shaped.outlines.push_back(d::glyph_outline(face.face, g.glyph, unit));
            g.outline = it->second;
            glyphs.push_back(g);
        }
        shaped.shaped_glyph_count += n;
        // An empty line is stored too, because lay_out_lettering derives the baseline from the
        // line's position in this list.
        shaped.lines.push_back(std::move(glyphs));
    }
    // Negative when kerning tightens the text: sums of 6300 with and 6400 without give -1.5625
    // hundredths of an em.
    shaped.kerning_delta = static_cast<double>(with_kern - without_kern) / 64.0;
    return shaped;
}

// Works in two passes: the first measures every line, since alignment needs the widest one and
// bending needs the line's own width; the second places the glyphs. The result has y growing
// downward, with the first baseline at 0 before any bend. `params.scale` must be positive.
LaidOutLettering lay_out_lettering(const ShapedText& shaped, const LetteringLayoutParams& params) {
    namespace d = glyph_shaping_detail;
    const double s = params.scale;
    // Flattening happens before scaling, so the tolerance is converted: 0.01 mm at a scale of 0.1
    // is 0.1 hundredths of an em.
    const double tolerance_units = params.tolerance_mm / s;
    std::vector<std::vector<std::vector<PlanePoint>>> flat(shaped.outlines.size());
    for (std::size_t g = 0; g < shaped.outlines.size(); ++g) {
        for (const GlyphContour& contour : shaped.outlines[g]) {
            flat[g].push_back(d::flatten_contour(contour, tolerance_units));
        }
    }

    // Advance widths of the lines in mm, tracking and word spacing included.
    std::vector<double> widths;
    for (const auto& line : shaped.lines) {
        double pen = 0;
        for (const ShapedGlyph& g : line) {
            // This sum must stay the same as the pen advance at the end of the placing loop;
            // otherwise alignment and the centre of the arc would no longer match the placed
            // glyphs.
            pen += s * g.x_advance + (g.tracking_after ? params.tracking : 0) + params.word_spacing * g.spaces_after;
        }
        widths.push_back(pen);
    }
    const double widest = widths.empty() ? 0 : *std::ranges::max_element(widths);
    const double sagitta_share = params.layout == LetteringLayout::curved_arc ? 0.12
                                 : params.layout == LetteringLayout::arched   ? 0.30
                                                                              : 0.0;

    LaidOutLettering out;
    out.min_x = out.min_y = std::numeric_limits<double>::infinity();
    out.max_x = out.max_y = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < shaped.lines.size(); ++k) {
        const double width = widths[k];
        // With a widest line of 100 and a line of 60, the shift is 0 for left, 20 for center and
        // 40 otherwise.
        const double shift = params.alignment == LetteringAlignment::left     ? 0.0
                             : params.alignment == LetteringAlignment::center ? (widest - width) / 2
                                                                              : widest - width;
        const double baseline = static_cast<double>(k) * s * shaped.line_pitch;
        const double sagitta = sagitta_share * width;
        // A line without width has no arc; the test also keeps the radius from being divided by a
        // zero sagitta.
        const bool bent = sagitta > 0 && width > 0;
        // Radius of the circle through a chord as long as the line with the given rise. For width
        // 100 and a share of 0.12 the rise is 12, and the radius is (2500 + 144) / 24, about
        // 110.2. Lines of different widths get different radii.
        const double radius = bent ? (width * width / 4 + sagitta * sagitta) / (2 * sagitta) : 0;
        double pen = 0;
        for (const ShapedGlyph& g : shaped.lines[k]) {
            const double advance = s * g.x_advance;
            const double ox = pen + s * g.x_offset;
            // Font offsets point up while the layout's y points down, hence the sign here and on
            // p.y below.
            const double oy = -s * g.y_offset;
            double cx = 0, cy = 0, cos_t = 1, sin_t = 0, anchor = 0;
            if (bent) {
                // The glyph turns with the arc's tangent at its centre; arc length keeps the spacing.
                const double u = pen + advance / 2 - width / 2;
                const double theta = u / radius;
                cos_t = std::cos(theta);
                sin_t = std::sin(theta);
                cx = width / 2 + radius * sin_t;
                // At the line's middle theta is 0 and the baseline is lifted by the full sagitta;
                // toward the ends it sinks back. Since the width is laid along the arc and not the
                // chord, the ends of the 100-wide example stop about 0.85 above the straight
                // baseline.
                cy = -sagitta + radius * (1 - cos_t);
                anchor = pen + advance / 2;
            }
            for (const auto& contour : flat[g.outline]) {
                std::vector<PlanePoint> placed;
                placed.reserve(contour.size());
                for (const PlanePoint& p : contour) {
                    double x = ox + s * p.x, y = oy - s * p.y;
                    if (bent) {
                        // The glyph is turned about the point on the straight baseline under the
                        // middle of its advance, which lands on (cx, cy). Shift and baseline are
                        // added afterwards, so the bend is worked out in the line's own frame.
                        const double lx = x - anchor, ly = y;
                        x = cx + lx * cos_t - ly * sin_t;
                        y = cy + lx * sin_t + ly * cos_t;
                    }
                    x += shift;
                    y += baseline;
                    out.min_x = std::min(out.min_x, x);
                    out.max_x = std::max(out.max_x, x);
                    out.min_y = std::min(out.min_y, y);
                    out.max_y = std::max(out.max_y, y);
                    placed.push_back({x, y});
                }
                if (placed.size() >= 2) out.contours.push_back(std::move(placed));
            }
            pen += advance + (g.tracking_after ? params.tracking : 0) + params.word_spacing * g.spaces_after;
        }
    }
    out.has_ink = !out.contours.empty();
    // Without contours the bounds would still be infinite; zeros give a box of no size, which
    // fitting_lettering_scale can compare with the room.
    if (!out.has_ink) out.min_x = out.min_y = out.max_x = out.max_y = 0;
    return out;
}

// Searches for the largest scale whose ink fits the room. `params` is a copy, so the caller's
// scale and tolerance stay untouched. Tracking and word spacing are in millimetres and do not
// scale, so the size cannot simply be computed from one layout by proportion.
double fitting_lettering_scale(const ShapedText& shaped, LetteringLayoutParams params, double room_w, double room_h) {
    auto fits = [&](double scale) {
        params.scale = scale;
        // The layout divides this by the scale again, so every trial flattens to the same 0.05
        // hundredths of an em and the outlines do not change in detail between trials.
        params.tolerance_mm = glyph_shaping_detail::kSearchToleranceShare * scale;
        const LaidOutLettering laid = lay_out_lettering(shaped, params);
        return laid.max_x - laid.min_x <= room_w && laid.max_y - laid.min_y <= room_h;
    };
    double lo = std::log(1e-9), hi = std::log(1e4);
    // Text without ink has a box of no size, so in a room of non-negative size it ends here with
    // the upper limit, about 10000.
    if (fits(std::exp(hi))) return std::exp(hi);
    // Bisects the logarithm, so each step narrows the ratio between the bounds evenly across
    // thirteen powers of ten. `lo` moves only to scales that fitted, so the result is on the
    // fitting side; if no trial fits, it stays at about 1e-9.
    for (int k = 0; k < 80; ++k) {
        const double mid = (lo + hi) / 2;
        (fits(std::exp(mid)) ? lo : hi) = mid;
    }
    return std::exp(lo);
}

void translate_lettering(LaidOutLettering& lettering, double dx, double dy) {
    for (auto& contour : lettering.contours) {
        for (PlanePoint& p : contour) {
            p.x += dx;
            p.y += dy;
        }
    }
    // A layout without ink keeps its box at zero wherever it is moved.
    if (!lettering.has_ink) return;
    lettering.min_x += dx;
    lettering.max_x += dx;
    lettering.min_y += dy;
    lettering.max_y += dy;
}

}  // namespace corv
