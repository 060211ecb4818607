/*
 * Reads a mask request from JSON, computes its masks and distances, and writes the result back as
 * JSON text. After validation, one pass over the pixels decides tone and foreground; hole filling,
 * speck removal, the distance map and the edge mask follow. Each stage works on the mask the one
 * before it left, so their order decides the result. Failures come back as sentences before any
 * buffer is allocated.
 */
#include "artwork/mask_preparation.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string_view>

#include "common/json.hpp"

#include "artwork/mask_cleanup.hpp"
#include "common/failure.hpp"
#include "common/number_text.hpp"

namespace corv {

namespace {

// A member added to MaskRequest is read only once it has an entry here, and the 17 has to rise
// with it.
const RecordDecl<MaskRequest, 17> kMaskRequest{
    "MaskRequest",
    {field<&MaskRequest::width, read_u32>("width"), field<&MaskRequest::height, read_u32>("height"),
     field<&MaskRequest::rgba, read_u8_sequence>("rgba"),
     field<&MaskRequest::physical_width_mm, read_f64>("physicalWidthMm"),
     field<&MaskRequest::physical_height_mm, read_f64>("physicalHeightMm"),
     field<&MaskRequest::colors, read_u32>("colors"),
     field<&MaskRequest::foreground_policy, read_string>("foregroundPolicy"),
     field<&MaskRequest::independent_foreground, read_bool>("independentForeground"),
     field<&MaskRequest::mode, read_string>("mode"), field<&MaskRequest::brightness, read_f64>("brightness"),
     field<&MaskRequest::contrast, read_f64>("contrast"), field<&MaskRequest::threshold, read_f64>("threshold"),
     field<&MaskRequest::white_threshold, read_f64>("whiteThreshold"),
     field<&MaskRequest::ignore_white, read_bool>("ignoreWhite"), field<&MaskRequest::invert, read_bool>("invert"),
     field<&MaskRequest::min_feature_mm, read_f64>("minFeatureMm"), field<&MaskRequest::edge, read_f64>("edge")}};


bool one_of(const std::string& text, std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return text == n; });
}

// Brightness, contrast, both thresholds and edge only have to be finite; the sides, feature size
// and colour count also have ranges.
bool settings_in_range(const MaskRequest& r) {
    const double numbers[] = {r.physical_width_mm, r.physical_height_mm, r.brightness, r.contrast,
                              r.threshold,         r.white_threshold,    r.min_feature_mm, r.edge};
    for (const double v : numbers) {
        if (!std::isfinite(v)) return false;
    }
    // Zero is refused because prepare_mask70x divides the pixel size by each side.
    auto side_ok = [](double mm) { return mm > 0 && mm <= kMaskMaxPhysicalMm; };
    return r.min_feature_mm >= 0 && r.min_feature_mm <= kMaskMaxMinFeatureMm && side_ok(r.physical_width_mm) &&
           side_ok(r.physical_height_mm) && r.colors >= 1 && r.colors <= kMaskMaxColors &&
           one_of(r.foreground_policy, {"artwork", "stencil", "legacy"}) &&
           one_of(r.mode, {"outline", "contour", "fill", "silhouette"});
}

// The artwork rule keeps pale ink (a cutoff 35 levels higher); the stencil rule is the threshold itself.
bool uses_artwork_rule(const MaskRequest& r) {
    if (r.foreground_policy == "stencil") return false;
    if (r.foreground_policy == "artwork") return true;
    // Reached for "legacy" only: two or more colours, or an independent foreground, select the
    // artwork rule, and a single colour without it the stencil rule.
    return r.colors >= 2 || r.independent_foreground;
}

// A 32-bit writer of its own: the shared 64-bit append_decimal costs the reply a fifteenth more
// instructions, on a number a pixel.
void append_u32(std::string& out, std::uint32_t v) {
    // Ten characters hold the largest value, 4294967295, and to_chars adds no terminator, so the
    // conversion cannot run out of room.
    char buffer[10];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    out.append(buffer, end);
}

// The member of 32-bit patterns, whether held as the distances themselves or already as bits.
template <class Value>
void append_distance_bits(std::string& out, std::span<const Value> values) {
    static_assert(sizeof(Value) == sizeof(std::uint32_t));
    out.append("\"distanceBits\":[");
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out.push_back(',');
        // The bit pattern carries the float exactly, with no decimal rounding: a distance of 1.0
        // is written as 1065353216.
        append_u32(out, std::bit_cast<std::uint32_t>(values[i]));
    }
    out.push_back(']');
}

}  // namespace

std::expected<MaskRequest, std::string> read_mask_request(const nlohmann::json& v, RepeatCursor at) {
    return kMaskRequest.read(v, at);
}

std::expected<MaskPreparation, std::string> prepare_mask70x(const MaskRequest& request) {
    const std::uint64_t width = request.width;
    const std::uint64_t height = request.height;
    const std::uint64_t pixels = width * height;  // two 32-bit factors cannot overflow 64 bits
    // The limit is tested before the byte length, so the product with 4 stays at 16,000,000 or
    // less.
    if (width == 0 || height == 0 || pixels > kMaskPixelLimit || request.rgba.size() != pixels * 4) {
        return fail("Unsupported RGBA mask dimensions or byte length");
    }
    if (!settings_in_range(request)) return fail("Unsupported mask preprocessing settings");
    const bool artwork_rule = uses_artwork_rule(request);
    // Contrast 0 gives a factor of 1, and -255 gives 0, which flattens every tone to 128 plus
    // brightness. Contrast 259 divides by zero, and the check below turns that into a failure.
    const double factor = (request.contrast + 255) * 259 / ((259 - request.contrast) * 255);
    if (!std::isfinite(factor)) return fail("Invalid contrast");

    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    const auto n = static_cast<std::size_t>(pixels);
    MaskPreparation out;
    out.mask.resize(n);
    // Every tone is written by the pass below, so the buffer is not cleared first.
    const auto tone = std::make_unique_for_overwrite<float[]>(n);

    // Inversion uses the plain threshold even under the artwork rule. Otherwise that rule turns
    // 200 into 235 and 240 into 255, where every tone counts as ink and only the alpha and white
    // tests still exclude pixels.
    const double cutoff = request.invert ? request.threshold
                          : artwork_rule ? std::min(request.threshold + 35, 255.0)
                                         : request.threshold;
    const std::uint8_t* px = request.rgba.data();
    for (std::size_t i = 0; i < n; ++i, px += 4) {
        const std::uint8_t r = px[0], g = px[1], b = px[2], a = px[3];
        const double luminance = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        // Contrast pivots on 128 before brightness shifts the tone: luminance 100 with factor 2
        // and brightness 10 gives 82.
        double t = (luminance - 128) * factor + 128 + request.brightness;
        t = std::clamp(t, 0.0, 255.0);
        tone[i] = static_cast<float>(t);
        // The white test reads the source channels, not the adjusted tone, and takes the smallest:
        // at a white threshold of 245, grey 250 is dropped while pure yellow (blue 0) stays.
        const bool may = a >= kMaskOpaqueAlpha &&
                         (!request.ignore_white || static_cast<double>(std::min({r, g, b})) < request.white_threshold);
        const bool ink = request.invert ? t > cutoff : t <= cutoff;
        out.mask[i] = static_cast<std::uint8_t>(may && ink);
    }

    // Filling comes before speck removal, so a thin ring is measured with its interior and may
    // survive where its outline alone would not.
    if (request.mode == "silhouette") fill_mask_holes(out.mask, w, h);

    // The smaller of the two scales is used when they differ. With 3 and 2 pixels a millimetre and
    // a 2 mm feature, the radius is 2 pixels and the area 12.57, so components of 12 pixels or
    // fewer go. A feature size of 0 removes nothing.
    const double per_mm = std::min(static_cast<double>(width) / request.physical_width_mm,
                                   static_cast<double>(height) / request.physical_height_mm);
    const double radius = 0.5 * request.min_feature_mm * per_mm;
    const double min_area = std::numbers::pi * (radius * radius);
    out.removed_components = remove_small_mask_components(out.mask, w, h, min_area);

    // Measured after the removal, so cleared specks are background here and have distance 0.
    out.distance = mask_chamfer_distance(out.mask, w, h);
    out.edge_mask.assign(n, 0);
    if (w >= 3 && h >= 3) {
        // Doubled because each difference below spans two pixels. With edge 20 the limit is 40:
        // differences of 30 across and 15 down sum to 45 and mark the pixel.
        const double edge_limit = 2 * request.edge;
        // The outermost rows and columns stay 0 in the edge mask, since the gradient needs a
        // neighbour on all four sides.
        for (std::size_t y = 1; y + 1 < h; ++y) {
            for (std::size_t x = 1; x + 1 < w; ++x) {
                const std::size_t i = y * w + x;
                if (out.mask[i] == 0) continue;
                // Distances below 2 are 1 and 1.4142, so a pixel touching background by a side or
                // a corner is an edge whatever its tone.
                if (out.distance[i] < 2.0f) {
                    out.edge_mask[i] = 1;
                    continue;
                }
                const double gradient = std::abs(static_cast<double>(tone[i + 1]) - static_cast<double>(tone[i - 1])) +
                                        std::abs(static_cast<double>(tone[i + w]) - static_cast<double>(tone[i - w]));
                if (gradient > edge_limit) out.edge_mask[i] = 1;
            }
        }
    }
    return out;
}

void append_mask_array(std::string& out, std::span<const std::uint8_t> mask) {
    out.push_back('[');
    // An empty mask must skip this block, as the length computed below would wrap around.
    if (!mask.empty()) {
        const std::size_t start = out.size();
        // Fills in the commas up front, leaving the loop to overwrite every second character:
        // three entries take five characters, such as 1,0,1.
        out.resize(start + 2 * mask.size() - 1, ',');
        char* p = out.data() + start;
        for (const std::uint8_t v : mask) {
            *p = v != 0 ? '1' : '0';
            p += 2;
        }
    }
    out.push_back(']');
}

void write_distance_bits(std::string& out, std::span<const std::uint32_t> bits) { append_distance_bits(out, bits); }

void write_distance_bits(std::string& out, std::span<const float> distance) { append_distance_bits(out, distance); }

std::string write_mask_reply(const MaskPreparation& prepared) {
    const std::size_t n = prepared.mask.size();
    std::string out;
    // Two characters a mask entry; the distances of a typical foreground take about ten.
    out.reserve(4 * n + 11 * n + 96);
    out.append("{\"mask\":");
    append_mask_array(out, prepared.mask);
    out.append(",\"edgeMask\":");
    append_mask_array(out, prepared.edge_mask);
    out.push_back(',');
    // Writes its own key and brackets, unlike append_mask_array, which needs the key put before
    // it.
    write_distance_bits(out, prepared.distance);
    out.append(",\"removedComponents\":");
    append_decimal(out, prepared.removed_components);
    out.push_back('}');
    return out;
}

}  // namespace corv
