#include "export/png_render.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include <png.h>
#include "common/json_access.hpp"
#include "common/color_text.hpp"
#include "common/failure.hpp"
#include "common/json_number_reading.hpp"
#include "common/stone_protection.hpp"

namespace corv {

using nlohmann::json;

namespace {

constexpr std::string_view kPngCancelled = "Native PNG cancelled";
constexpr std::string_view kBadRadii = "Invalid retained PNG radii";
constexpr double kU32Max = 4294967295.0;

std::size_t list_size(const json& list) { return list.is_array() ? list.size() : 0; }

// A stone's `color`, `x` and `y`, found in one walk over its members (a thumbnail draws up to
// 50,000 stones, and three keyed look-ups cost more than drawing one).
struct StoneMembers {
    const json* color = nullptr;
    const json* x = nullptr;
    const json* y = nullptr;
};

StoneMembers stone_members(const json& stone) {
    StoneMembers m;
    const auto* members = stone.get_ptr<const json::object_t*>();
    if (members == nullptr) return m;
    for (const auto& [key, value] : *members) {
        if (key.size() == 1) {
            if (key[0] == 'x') m.x = &value;
            else if (key[0] == 'y') m.y = &value;
        } else if (key.size() == 5 && std::memcmp(key.data(), "color", 5) == 0) {
            m.color = &value;
        }
    }
    return m;
}

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

// Bytes 1-2, 3-4 and 5-6 of "#RRGGBB"; the first byte and anything after the seventh are not read.
std::optional<Rgb> parse_colour(const json& colour) {
    const json* text = member(colour, "color");
    if (text == nullptr || !text->is_string()) return std::nullopt;
    const std::string& s = text->get_ref<const std::string&>();
    if (s.size() < 7) return std::nullopt;
    std::uint8_t channel[3];
    for (int i = 0; i < 3; ++i) {
        const int hi = hex_digit_value(s[1 + 2 * i]);
        const int lo = hex_digit_value(s[2 + 2 * i]);
        if (hi < 0 || lo < 0) return std::nullopt;
        channel[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return Rgb{channel[0], channel[1], channel[2]};
}

// A colour row as the drawing reads it: hidden (layer_is_hidden, as the stage draws it), or its
// colour, or a colour that does not read.
struct ColourRow {
    enum State : std::uint8_t { unread, hidden, shown, invalid } state = unread;
    std::optional<Rgb> rgb;
};

ColourRow read_colour_row(const json& colour) {
    if (layer_is_hidden(colour)) return {ColourRow::hidden, std::nullopt};
    std::optional<Rgb> rgb = parse_colour(colour);
    return {rgb ? ColourRow::shown : ColourRow::invalid, rgb};
}

// floor/ceil results limited to 0..4294967295; NaN gives 0.
std::uint32_t limit_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= kU32Max) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// std::round (half away from zero) limited to 0..255, NaN giving 0. Between 0 and 255 the whole
// part is exact in an int and the fraction v - t exactly v's, so no library call is needed.
std::uint8_t round_channel(double v) {
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    const int t = static_cast<int>(v);
    return static_cast<std::uint8_t>(v - t >= 0.5 ? t + 1 : t);
}

// b / 255.0 for every byte b, divided once (the same correctly rounded quotients).
constexpr std::array<double, 256> kByteFractions = [] {
    std::array<double, 256> f{};
    for (int b = 0; b < 256; ++b) f[static_cast<std::size_t>(b)] = b / 255.0;
    return f;
}();

// Straight-alpha source-over. A transparent destination or an opaque source gives the source
// exactly (the general formula rounds to the same bytes), so those skip the division.
inline void composite(std::uint8_t* px, Rgb c, unsigned alpha) {
    if (alpha == 255 || px[3] == 0) {
        px[0] = c.r;
        px[1] = c.g;
        px[2] = c.b;
        px[3] = static_cast<std::uint8_t>(alpha);
        return;
    }
    const double sa = kByteFractions[alpha];
    const double da = kByteFractions[px[3]];
    const double oa = sa + (1.0 - sa) * da;
    const double keep = da * (1.0 - sa);
    px[0] = round_channel((c.r * sa + px[0] * keep) / oa);
    px[1] = round_channel((c.g * sa + px[1] * keep) / oa);
    px[2] = round_channel((c.b * sa + px[2] * keep) / oa);
    px[3] = round_channel(oa * 255.0);
}

// Signed area under the unit circle's upper half from 0 to t: (asin t + t sqrt(1 - t^2)) / 2.
double half_disc_integral(double t) {
    t = std::clamp(t, -1.0, 1.0);
    return (std::asin(t) + t * std::sqrt(std::max(0.0, 1.0 - t * t))) / 2.0;
}

struct BreakPoint {
    double t;
    double f;  // half_disc_integral(t)
};

// The horizontal edge of a pixel row in unit-circle coordinates and, when it cuts the circle, the
// two crossing abscissae with their integrals.
struct RowEdge {
    double y = 0;
    bool cuts = false;
    BreakPoint left{}, right{};
};

RowEdge row_edge(double y) {
    RowEdge e;
    e.y = y;
    if (std::fabs(y) < 1.0) {
        const double s = std::sqrt(1.0 - y * y);
        e.cuts = true;
        // The integral is odd to the bit: asin(-s) is -asin(s), and (-s) * q is -(s * q).
        const double f = half_disc_integral(s);
        e.left = {-s, -f};
        e.right = {s, f};
    }
    return e;
}

// Exact area of [a, b] x [Y0, Y1] within the unit disc, given the break points a and b with
// their integrals, split further where the row edges cross the circle.
double clipped_area(BreakPoint a, BreakPoint b, const RowEdge& top_edge, const RowEdge& bottom_edge) {
    const double y0 = top_edge.y;
    const double y1 = bottom_edge.y;
    if (a.t >= b.t || y0 >= 1.0 || y1 <= -1.0) return 0.0;
    BreakPoint points[6];
    int n = 0;
    points[n++] = a;
    const auto add = [&](const BreakPoint& p) {
        if (p.t > a.t && p.t < b.t) points[n++] = p;
    };
    if (top_edge.cuts) {
        add(top_edge.left);
        add(top_edge.right);
    }
    if (bottom_edge.cuts) {
        add(bottom_edge.left);
        add(bottom_edge.right);
    }
    points[n++] = b;
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && points[j].t < points[j - 1].t; --j) std::swap(points[j], points[j - 1]);
    double area = 0.0;
    for (int i = 0; i + 1 < n; ++i) {
        const BreakPoint& p0 = points[i];
        const BreakPoint& p1 = points[i + 1];
        const double m = (p0.t + p1.t) / 2.0;
        const double h = std::sqrt(std::max(0.0, 1.0 - m * m));
        const double top = std::min(h, y1);
        const double bottom = std::max(-h, y0);
        if (!(bottom < top)) continue;
        const double s = p1.f - p0.f;
        const double width = p1.t - p0.t;
        const double upper = y1 < h ? width * y1 : s;
        const double lower = -h < y0 ? width * y0 : -s;
        area += upper - lower;
    }
    return std::max(area, 0.0);
}

// Per-render scratch: the unit-circle abscissa of every column edge of the current stone's box
// and its integral, computed the first time an edge pixel needs it.
struct ColumnEdges {
    std::vector<double> x;
    std::vector<double> f;
    std::vector<std::uint8_t> known;

    void prepare(std::uint32_t first, std::uint32_t last, double cx, double rx) {
        const std::size_t n = static_cast<std::size_t>(last - first) + 1;
        if (x.size() < n) {
            x.resize(n);
            f.resize(n);
            known.resize(n);
        }
        for (std::size_t k = 0; k < n; ++k) x[k] = (static_cast<double>(first + k) - cx) / rx;
        std::fill_n(known.begin(), n, std::uint8_t{0});
    }

    BreakPoint left_point(std::size_t k) {
        // a = max(X0, -1): the column edge itself unless it lies left of the circle.
        if (x[k] < -1.0) return {-1.0, half_disc_integral(-1.0)};
        return {x[k], integral(k)};
    }
    BreakPoint right_point(std::size_t k) {
        if (x[k] > 1.0) return {1.0, half_disc_integral(1.0)};
        return {x[k], integral(k)};
    }
    double integral(std::size_t k) {
        if (!known[k]) {
            f[k] = half_disc_integral(x[k]);
            known[k] = 1;
        }
        return f[k];
    }
};

// The row edges of the current stone's box, y0 to y1: row_edge of (v - cy) / ry for each v, which
// is also the lower edge of row v - 1 (v - 1 + 1.0 is the double of v exactly). Stones of one row
// of a layout share their centre height, and then their edges are not computed again.
struct RowEdges {
    std::vector<RowEdge> edges;
    std::uint32_t first = 0, last = 0;
    double cy = 0, ry = 0;
    bool known = false;

    void prepare(std::uint32_t y0, std::uint32_t y1, double centre, double radius) {
        if (known && y0 == first && y1 == last && std::bit_cast<std::uint64_t>(centre) == std::bit_cast<std::uint64_t>(cy) &&
            std::bit_cast<std::uint64_t>(radius) == std::bit_cast<std::uint64_t>(ry))
            return;
        edges.resize(static_cast<std::size_t>(y1 - y0) + 1);
        for (std::uint32_t v = y0; v <= y1; ++v) edges[v - y0] = row_edge((static_cast<double>(v) - centre) / radius);
        first = y0;
        last = y1;
        cy = centre;
        ry = radius;
        known = true;
    }
};

// Pixel row v of a stone between its edges `top` (row_edge of (v - cy) / ry) and `bottom` (of
// (v + 1 - cy) / ry).
void draw_stone(RgbaImage& image, std::uint32_t width_px, ColumnEdges& columns, std::uint32_t x0, std::uint32_t x1,
                std::uint32_t v, const RowEdge& top, const RowEdge& bottom, double rx, double ry, Rgb colour) {
    const double ay = std::max(std::fabs(top.y), std::fabs(bottom.y));
    const double ay2 = ay * ay;
    const double dy = top.y > 0 ? top.y : (bottom.y < 0 ? bottom.y : 0.0);
    const double dy2 = dy * dy;
    std::uint8_t* row = image.data() + (static_cast<std::size_t>(v) * width_px + x0) * 4;
    const double area_scale = rx * ry;
    for (std::uint32_t u = x0; u < x1; ++u, row += 4) {
        const std::size_t k = u - x0;
        const double X0 = columns.x[k];
        const double X1 = columns.x[k + 1];
        const double ax = std::max(std::fabs(X0), std::fabs(X1));
        if (ax * ax + ay2 <= 1.0) {
            composite(row, colour, 255);
            continue;
        }
        const double dx = X0 > 0 ? X0 : (X1 < 0 ? X1 : 0.0);
        if (dx * dx + dy2 >= 1.0) continue;
        const double area = clipped_area(columns.left_point(k), columns.right_point(k + 1), top, bottom);
        const double coverage = std::clamp(area * area_scale, 0.0, 1.0);
        const unsigned alpha = round_channel(coverage * 255.0);
        if (alpha != 0) composite(row, colour, alpha);
    }
}

std::expected<void, std::string> check_radii(std::span<const double> radii, std::size_t stones) {
    if (radii.size() != stones) return fail(kBadRadii);
    for (const double r : radii)
        if (!(r > 0) || !std::isfinite(r) || r > kMaxRetainedRadiusMm) return fail(kBadRadii);
    return {};
}

// --- encoder ------------------------------------------------------------------------------------

struct PngSink {
    std::string* out;
};

void png_sink_write(png_structp png, png_bytep data, std::size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    bool stored = true;
    try {
        sink->out->append(reinterpret_cast<const char*>(data), length);
    } catch (...) {
        stored = false;
    }
    if (!stored) png_error(png, "output buffer");
}

void png_sink_flush(png_structp) {}

// libpng reports through these; nothing is printed, an error leaves through the jump buffer.
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_warn(png_structp, png_const_charp) {}

enum PngOutcome : int { kPngOk = 0, kPngHeaderFailed = 1, kPngEncodingFailed = 2, kPngRowsCancelled = 3 };

// Whether the row observer returned (an empty one always does); nothing it throws reaches libpng's
// frames.
bool tell_rows_encoded(const PngRowsEncoded* rows_encoded, std::uint32_t rows) noexcept {
    if (!*rows_encoded) return true;
    try {
        (*rows_encoded)(rows);
        return true;
    } catch (...) {
        return false;
    }
}

// The libpng calls, kept free of objects with destructors so that its error jump skips nothing.
// The cancel flag is looked at before every row: deflating the largest picture takes seconds.
int write_png(std::string* out, std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
              bool byte_count_ok, bool mark_300ppi, const CancelFlag* cancel, const PngRowsEncoded* rows_encoded) {
    PngSink sink{out};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
    if (png == nullptr) return kPngHeaderFailed;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return kPngHeaderFailed;
    }
    volatile int stage = kPngHeaderFailed;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return stage;
    }
    png_set_write_fn(png, &sink, png_sink_write, png_sink_flush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (mark_300ppi)
        png_set_pHYs(png, info, kPngPixelsPerMetre300Ppi, kPngPixelsPerMetre300Ppi, PNG_RESOLUTION_METER);
    png_set_compression_level(png, 6);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_set_compression_buffer_size(png, 1u << 20);
    png_write_info(png, info);
    stage = kPngEncodingFailed;
    if (!byte_count_ok) {
        png_destroy_write_struct(&png, &info);
        return kPngEncodingFailed;
    }
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    for (std::uint32_t y = 0; y < height; ++y) {
        if (is_cancelled(*cancel)) {
            png_destroy_write_struct(&png, &info);
            return kPngRowsCancelled;
        }
        png_write_row(png, rgba + stride * y);
        if (!tell_rows_encoded(rows_encoded, y + 1)) {
            png_destroy_write_struct(&png, &info);
            return kPngEncodingFailed;
        }
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return kPngOk;
}

struct PngFrame {
    double width_mm = 0, height_mm = 0;
    std::uint32_t width_px = 0, height_px = 0;
};

std::expected<PngFrame, std::string> read_png_frame(const json& settings) {
    const json* width = member(settings, "width");
    if (width == nullptr || !width->is_number()) return fail("Missing PNG width");
    const json* height = member(settings, "height");
    if (height == nullptr || !height->is_number()) return fail("Missing PNG height");
    PngFrame frame;
    frame.width_mm = width->get<double>();
    frame.height_mm = height->get<double>();
    frame.width_px = pixels_at_300ppi(frame.width_mm);
    frame.height_px = pixels_at_300ppi(frame.height_mm);
    return frame;
}

constexpr std::string_view kPngBusy = "Another native PNG is rendering; retry when it finishes";

}  // namespace

std::mutex& png_export_lock() {
    static std::mutex lock;
    return lock;
}

std::uint32_t pixels_at_300ppi(double millimetres) { return limit_u32(std::round(millimetres / 25.4 * 300.0)); }

namespace {

// A stone of the JSON list, its members found once.
struct JsonStoneView {
    StoneMembers m;
    std::optional<std::uint64_t> index() const { return unsigned_value(m.color); }
    bool centre(double& x, double& y) const {
        if (m.x == nullptr || !m.x->is_number() || m.y == nullptr || !m.y->is_number()) return false;
        x = m.x->get<double>();
        y = m.y->get<double>();
        return true;
    }
};

// A stone record: a centre that is not finite is what JSON null was in the list form.
struct RecordStoneView {
    const PngStone* stone;
    std::optional<std::uint64_t> index() const { return stone->color; }
    bool centre(double& x, double& y) const {
        if (!std::isfinite(stone->x) || !std::isfinite(stone->y)) return false;
        x = stone->x;
        y = stone->y;
        return true;
    }
};

// The drawing shared by the JSON list and the records: `view(i)` gives stone i's colour index and
// centre, read in that order (the colour's row decides before the centre is looked at).
template <class View>
std::expected<RgbaImage, std::string> render_stones(std::uint32_t width_px, std::uint32_t height_px, double width_mm,
                                                    double height_mm, std::size_t stone_count, View&& view,
                                                    const json& colours, double default_radius,
                                                    std::optional<std::span<const double>> radii, bool mirror,
                                                    const CancelFlag& cancel) {
    const std::uint64_t pixels = static_cast<std::uint64_t>(width_px) * height_px;
    if (width_px == 0 || height_px == 0 || pixels > kMaxPngPixels || !(width_mm > 0) || !std::isfinite(width_mm) ||
        !(height_mm > 0) || !std::isfinite(height_mm) || !(default_radius > 0) || !std::isfinite(default_radius))
        return fail("Invalid native PNG dimensions");
    if (radii && radii->size() != stone_count) return fail(kBadRadii);
    if (is_cancelled(cancel)) return fail(kPngCancelled);

    RgbaImage image(static_cast<std::size_t>(pixels) * 4, 0);
    const double sx = width_px / width_mm;
    const double sy = height_px / height_mm;
    const std::size_t colour_count = list_size(colours);
    // What a colour row decides, read the first time a stone names it: stones share a few rows.
    std::vector<ColourRow> rows(colour_count);
    ColumnEdges columns;
    RowEdges rows_of_stone;
    for (std::size_t i = 0; i < stone_count; ++i) {
        if (is_cancelled(cancel)) return fail(kPngCancelled);
        const auto stone = view(i);
        const double r = radii ? (*radii)[i] : default_radius;
        const auto index = stone.index();
        if (!index || *index >= colour_count) return fail("Invalid PNG color index");
        ColourRow& row = rows[static_cast<std::size_t>(*index)];
        if (row.state == ColourRow::unread) row = read_colour_row(colours[static_cast<std::size_t>(*index)]);
        if (row.state == ColourRow::hidden) continue;
        if (row.state == ColourRow::invalid) return fail("Invalid PNG color");
        const std::optional<Rgb> rgb = row.rgb;
        double x = 0;
        double y = 0;
        if (!stone.centre(x, y)) return fail("Invalid PNG center");
        if (mirror) x = width_mm - x;

        const double cx = x * sx;
        const double cy = y * sy;
        const double rx = r * sx;
        const double ry = r * sy;
        const std::uint32_t y0 = limit_u32(std::floor(cy - ry));
        const std::uint32_t y1 = std::min(limit_u32(std::ceil(cy + ry)), height_px);
        if (y1 <= y0) continue;
        const std::uint32_t x0 = limit_u32(std::floor(cx - rx));
        const std::uint32_t x1 = std::min(limit_u32(std::ceil(cx + rx)), width_px);
        if (x1 <= x0) {
            for (std::uint32_t v = y0; v < y1; ++v)
                if (is_cancelled(cancel)) return fail(kPngCancelled);
            continue;
        }
        columns.prepare(x0, x1, cx, rx);
        rows_of_stone.prepare(y0, y1, cy, ry);
        for (std::uint32_t v = y0; v < y1; ++v) {
            if (is_cancelled(cancel)) return fail(kPngCancelled);
            const std::size_t k = v - y0;
            draw_stone(image, width_px, columns, x0, x1, v, rows_of_stone.edges[k], rows_of_stone.edges[k + 1], rx, ry,
                       *rgb);
        }
    }
    return image;
}

}  // namespace

std::expected<RgbaImage, std::string> render_project_png(std::uint32_t width_px, std::uint32_t height_px,
                                                         double width_mm, double height_mm, const json& stones,
                                                         const json& colours, double default_radius,
                                                         std::optional<std::span<const double>> radii, bool mirror,
                                                         const CancelFlag& cancel) {
    return render_stones(
        width_px, height_px, width_mm, height_mm, list_size(stones),
        [&](std::size_t i) { return JsonStoneView{stone_members(stones[i])}; }, colours, default_radius, radii, mirror,
        cancel);
}

std::expected<RgbaImage, std::string> render_project_png(std::uint32_t width_px, std::uint32_t height_px,
                                                         double width_mm, double height_mm,
                                                         std::span<const PngStone> stones, const json& colours,
                                                         double default_radius,
                                                         std::optional<std::span<const double>> radii, bool mirror,
                                                         const CancelFlag& cancel) {
    return render_stones(
        width_px, height_px, width_mm, height_mm, stones.size(),
        [&](std::size_t i) { return RecordStoneView{&stones[i]}; }, colours, default_radius, radii, mirror, cancel);
}

std::expected<RgbaImage, std::string> render_png_thumbnail(std::uint32_t width_px, std::uint32_t height_px,
                                                           double width_mm, double height_mm, const json& stones,
                                                           const json& colours, std::span<const double> radii,
                                                           bool mirror, const CancelFlag& cancel) {
    if (auto ok = check_radii(radii, list_size(stones)); !ok) return std::unexpected(std::move(ok.error()));
    return render_project_png(width_px, height_px, width_mm, height_mm, stones, colours, 1.0, radii, mirror, cancel);
}

std::expected<RgbaImage, std::string> render_png_thumbnail(std::uint32_t width_px, std::uint32_t height_px,
                                                           double width_mm, double height_mm,
                                                           std::span<const PngStone> stones, const json& colours,
                                                           std::span<const double> radii, bool mirror,
                                                           const CancelFlag& cancel) {
    if (auto ok = check_radii(radii, stones.size()); !ok) return std::unexpected(std::move(ok.error()));
    return render_project_png(width_px, height_px, width_mm, height_mm, stones, colours, 1.0, radii, mirror, cancel);
}

std::expected<std::string, std::string> encode_png_rgba(std::uint32_t width_px, std::uint32_t height_px,
                                                        std::span<const std::uint8_t> rgba, bool mark_300ppi,
                                                        const CancelFlag& cancel,
                                                        const PngRowsEncoded& rows_encoded) {
    if (is_cancelled(cancel)) return fail(kPngCancelled);
    if (width_px == 0 || height_px == 0) return fail("Native PNG header failed");
    const std::uint64_t pixels = static_cast<std::uint64_t>(width_px) * height_px;  // cannot overflow
    const bool byte_count_ok = rgba.size() % 4 == 0 && rgba.size() / 4 == pixels;
    std::string out;
    int outcome = kPngEncodingFailed;
    try {
        // Filtered, deflated rows of a layout picture are mostly far smaller than the raw bytes.
        out.reserve(std::min<std::size_t>(rgba.size() / 8 + 4096, kMaxPngBytes));
        outcome = write_png(&out, width_px, height_px, rgba.data(), byte_count_ok, mark_300ppi, &cancel,
                            &rows_encoded);
    } catch (...) {
        outcome = kPngEncodingFailed;
    }
    if (outcome == kPngRowsCancelled) return fail(kPngCancelled);
    if (outcome == kPngHeaderFailed) return fail("Native PNG header failed");
    if (outcome != kPngOk) return fail("Native PNG encoding failed");
    if (is_cancelled(cancel)) return fail(kPngCancelled);
    if (out.size() > kMaxPngBytes) return fail("Native PNG output exceeds supported size");
    return out;
}

std::expected<std::string, std::string> render_layout_png(const json& settings, const json& stones,
                                                          const json& colours, bool mirror, const CancelFlag& cancel) {
    std::unique_lock<std::mutex> hold(png_export_lock(), std::try_to_lock);
    if (!hold.owns_lock()) return fail(kPngBusy);
    const auto frame = read_png_frame(settings);
    if (!frame) return std::unexpected(frame.error());
    const json* diameter = member(settings, "diameter");
    if (diameter == nullptr || !diameter->is_number()) return fail("Missing PNG diameter");
    const json* extra = member(settings, "holeExtra");
    if (extra == nullptr || !extra->is_number()) return fail("Missing PNG hole extra");
    const double radius = (diameter->get<double>() + extra->get<double>()) * 0.5;
    auto image = render_project_png(frame->width_px, frame->height_px, frame->width_mm, frame->height_mm, stones,
                                    colours, radius, std::nullopt, mirror, cancel);
    if (!image) return std::unexpected(std::move(image.error()));
    return encode_png_rgba(frame->width_px, frame->height_px, *image, true, cancel);
}

std::expected<std::string, std::string> render_project_png_mixed(const json& settings, const json& stones,
                                                                 const json& colours, const std::vector<double>& radii,
                                                                 bool mirror, const CancelFlag& cancel) {
    std::unique_lock<std::mutex> hold(png_export_lock(), std::try_to_lock);
    if (!hold.owns_lock()) return fail(kPngBusy);
    const auto frame = read_png_frame(settings);
    if (!frame) return std::unexpected(frame.error());
    if (auto ok = check_radii(radii, list_size(stones)); !ok) return std::unexpected(std::move(ok.error()));
    auto image = render_project_png(frame->width_px, frame->height_px, frame->width_mm, frame->height_mm, stones,
                                    colours, 1.0, std::span<const double>(radii), mirror, cancel);
    if (!image) return std::unexpected(std::move(image.error()));
    return encode_png_rgba(frame->width_px, frame->height_px, *image, true, cancel);
}

}  // namespace corv
