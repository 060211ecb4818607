/*
 * Checks a rendered raster and its glyph records against the planned text, then turns refined
 * stone centres into stone records. The shape check compares sizes and counts, and the record
 * match then walks the same text character by character, so the two together tie each record to
 * one visible character. Refinement builds a typed request from the plan, the alpha plane and the
 * baseline centres, runs it, and splits the answer into points and audit. Stone building needs
 * that split result, because it relies on the point list not being empty. No state is kept between
 * calls; each step hands its result on or returns a failure text.
 */
#include "lettering/owned_glyph_stones.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/physical_settings.hpp"
#include "common/utf8_text.hpp"
#include "lettering/lettering_measure.hpp"
#include "lettering/lettering_records.hpp"
#include "lettering/typography_refinement.hpp"
#include "common/unicode_white_space.hpp"

namespace corv {
namespace {

using nlohmann::json;

// 2^53 - 1 is 9007199254740991, the last integer up to which a double holds every whole number
// exactly. Beyond it two identity numbers could become equal in a reader that keeps numbers as
// doubles.
constexpr std::uint64_t kLargestTextIdentity = (std::uint64_t{1} << 53) - 1;

}  // namespace

std::vector<std::uint8_t> raster_edge_alpha(std::span<const std::uint8_t> rgba, std::uint64_t width,
                                            std::uint64_t height) {
    std::vector<std::uint8_t> edge;
    // The zero test has to come first: `height - 1` and `width - 1` below are unsigned and would
    // wrap. A buffer that is too short gives an empty edge, while extra bytes at the end are
    // ignored.
    if (width == 0 || height == 0 || rgba.size() < 4 * width * height) return edge;
    // Two entries per column and two per row. A raster of 3 x 2 gives 2 * (3 + 2) = 10 entries,
    // although it has only 6 pixels, because corners repeat and both rows are border.
    edge.reserve(2 * (width + height));
    auto alpha = [&](std::uint64_t x, std::uint64_t y) { return rgba[4 * (y * width + x) + 3]; };
    for (std::uint64_t x = 0; x < width; ++x) {
        edge.push_back(alpha(x, 0));
        edge.push_back(alpha(x, height - 1));
    }
    for (std::uint64_t y = 0; y < height; ++y) {
        edge.push_back(alpha(0, y));
        edge.push_back(alpha(width - 1, y));
    }
    return edge;
}

std::vector<std::uint8_t> raster_alpha_plane(std::span<const std::uint8_t> rgba) {
    // The integer division drops an incomplete last pixel, so `4 * i + 3` stays inside `rgba`.
    std::vector<std::uint8_t> plane(rgba.size() / 4);
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = rgba[4 * i + 3];
    return plane;
}

std::size_t count_glyph_characters(std::string_view text) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = next_code_point(text, i);
        // Counting stops here, so whatever follows the cut is not looked at. A text with such a
        // cut can still pass the count comparison, but match_glyph_records fails on it.
        if (!c) return count + 1;  // a cut sequence counts as one more visible character
        if (!is_unicode_white_space(*c)) ++count;
    }
    return count;
}

std::expected<void, std::string> check_glyph_generation_shape(const PreparedGlyphJob& prepared,
                                                              std::size_t raster_bytes, const json& boxes,
                                                              const json& glyphs) {
    const std::uint64_t expected = 4 * prepared.raster_width * prepared.raster_height;
    // Line feeds and spaces need no record: the text "A b", line feed, "c" asks for exactly 3
    // glyphs. The count includes the whole text, so surplus records are caught here and not in
    // match_glyph_records.
    if (raster_bytes != expected || !match_line_boxes(prepared.spec, boxes) || !glyphs.is_array() ||
        glyphs.size() != count_glyph_characters(string_or_empty(member(prepared.spec, "text")))) {
        return fail(kGlyphShapeMismatch);
    }
    return {};
}

std::expected<void, std::string> match_glyph_records(const json& spec, const json& glyphs) {
    constexpr std::string_view kMismatch = "Native glyph metrics do not match requested text";
    const std::string& text = string_or_empty(member(spec, "text"));
    std::size_t k = 0;
    std::uint64_t line = 1;
    std::uint64_t index = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // next_code_point moves `i` past the character, so the start is kept to cut out its exact
        // bytes for the comparison with `char`.
        const std::size_t start = i;
        const auto c = next_code_point(text, i);
        if (!c) return fail(kMismatch);
        if (*c == U'\n') {
            ++line;
            index = 0;
            continue;
        }
        // Raised before the white space test, so a space uses up a position even though it has no
        // record.
        ++index;
        if (is_unicode_white_space(*c)) continue;
        // Only a shortage is noticed here; records left over after the last character are not
        // examined.
        if (!glyphs.is_array() || k >= glyphs.size()) return fail(kMismatch);
        const json& record = glyphs[k++];
        const json* ch = member(record, "char");
        if (ch == nullptr || !ch->is_string() || ch->get_ref<const std::string&>() != text.substr(start, i - start) ||
            unsigned_value(member(record, "line")) != line || unsigned_value(member(record, "index")) != index) {
            return fail(kMismatch);
        }
    }
    return {};
}

json glyph_physical_record(const json& options) {
    return copied_members(options, {"width", "height", "diameter", "holeExtra", "gap", "density", "spaceX", "spaceY"});
}

namespace {

// The refinement request over the baseline centres.
std::expected<TypographyRequest, std::string> glyph_refinement_request(const PreparedGlyphJob& prepared,
                                                                       std::vector<std::uint8_t> alpha,
                                                                       std::span<const PlanePoint> baseline,
                                                                       const json& glyphs) {
    auto physical = read_spaced_physical(glyph_physical_record(prepared.options));
    if (!physical) return fail("Native glyph physical contract");
    const auto [co, si] = spec_rotation_axes(prepared.spec);
    // The rotation goes in as its cosine and sine. They are NaN when the object has no usable
    // rotation, and JSON has no NaN, hence the finite_or_null step.
    const json spec = {
        {"id", member_or_null(prepared.spec, "id")},     {"text", member_or_null(prepared.spec, "text")},
        {"font", member_or_null(prepared.spec, "font")}, {"size", member_or_null(prepared.spec, "size")},
        {"x", member_or_null(prepared.spec, "x")},       {"y", member_or_null(prepared.spec, "y")},
        {"co", finite_or_null(co)},                      {"si", finite_or_null(si)},
    };
    auto lettering = read_lettering_spec(spec);
    if (!lettering) return fail("Native glyph spec contract");
    auto records = read_glyph_metrics(glyphs);
    if (!records) return fail("Native glyph metrics contract");

    TypographyRequest request;
    request.schema = 1;
    request.algorithm = std::string(kTypographyAlgorithm);
    request.study.schema = 1;
    request.study.algorithm = "glyph66-study-v1";
    request.study.width = prepared.raster_width;
    request.study.height = prepared.raster_height;
    request.study.alpha = std::move(alpha);
    request.study.physical = std::move(*physical);
    // Baseline centres keep their order.
    request.study.baseline.reserve(baseline.size());
    for (const PlanePoint& p : baseline) request.study.baseline.push_back({p.x, p.y});
    request.spec = std::move(*lettering);
    request.glyphs = std::move(*records);
    return request;
}

}  // namespace

std::expected<RefinedGlyphs, std::string> read_glyph_refinement(json result) {
    // A refusal is looked for first, so its own sentence reaches the caller instead of a complaint
    // about absent points.
    if (const json* refusal = member(result, "refusal"); refusal != nullptr && refusal->is_string())
        return fail(refusal->get_ref<const std::string&>());
    json* points = result.is_object() && result.contains("points") ? &result["points"] : nullptr;
    if (points == nullptr || !points->is_array() || points->empty() || points->size() > kMaxGlyphTextStones)
        return fail("Too few native text stones");
    // `contains` and the indexing are valid here because a non-null `points` has already shown
    // `result` to be an object.
    json* audit = result.contains("audit") ? &result["audit"] : nullptr;
    if (audit == nullptr || !audit->is_object()) return fail("Missing native glyph audit");
    // A run time differs between runs on equal input, and this audit ends up in a stone record.
    audit->erase("elapsedMS");
    // `points` and `audit` refer to separate members of `result`, so moving one out leaves the
    // other whole.
    return RefinedGlyphs{std::move(*points), std::move(*audit)};
}

std::expected<RefinedGlyphs, std::string> refine_glyph_baseline(const PreparedGlyphJob& prepared,
                                                                std::vector<std::uint8_t> alpha,
                                                                std::span<const PlanePoint> baseline,
                                                                const json& glyphs, const CancelFlag& cancel) {
    auto request = glyph_refinement_request(prepared, std::move(alpha), baseline, glyphs);
    if (!request) return std::unexpected(std::move(request.error()));
    auto result = refine_typography(*request, cancel);
    if (!result) return std::unexpected(std::move(result.error()));
    return read_glyph_refinement(std::move(*result));
}

// Numbers rise by one per stone from `largest`: with 41 the first two stones get "s70a-42" and
// "s70a-43", while their ordinals and anchors start at 0. The list is returned only when complete;
// a cancel or an exhausted number range discards the stones made so far.
std::expected<json, std::string> build_new_text_stones(const json& spec, const RefinedGlyphs& refined,
                                                       std::string_view physical_signature, std::uint64_t largest,
                                                       const CancelFlag& cancel) {
    const json& id = member_or_null(spec, "id");
    const std::string& text_id = string_or_empty(member(spec, "id"));
    const std::size_t total = refined.points.size();
    json stones = json::array();
    auto& out = stones.get_ref<json::array_t&>();
    out.reserve(total);
    std::uint64_t number = largest;
    for (std::size_t ordinal = 0; ordinal < total; ++ordinal) {
        if (auto live = check_glyph_generation_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
        // Tested before the increment, so the limit itself can still be given out but nothing
        // above it.
        if (number >= kLargestTextIdentity) return fail("Native text identity exhausted");
        ++number;
        const json& point = refined.points[ordinal];
        const json& x = member_or_null(point, "x");
        const json& y = member_or_null(point, "y");
        json stone = {
            {"x", x},
            {"y", y},
            {"color", 0},
            {"text65", id},
            {"textOrdinal65", ordinal},
            {"textTotal65", total},
            {"textPhysical65", physical_signature},
            {"homeX", x},
            {"homeY", y},
            {"generationId", id},
            {"anchorId", text_id + ":" + std::to_string(ordinal)},
            {"id70a", "s70a-" + std::to_string(number)},
            {"owner70a", id},
        };
        // The audit describes the whole text, so one stone carries it; ordinal 0 exists whenever
        // there are points.
        if (ordinal == 0) stone["audit66"] = refined.audit;
        out.push_back(std::move(stone));
    }
    return stones;
}

}  // namespace corv
