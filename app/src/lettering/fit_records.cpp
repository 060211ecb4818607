/*
 * Decodes the fit request through one declaration table that ties each JSON key to a member and
 * the reader for its value. The order of the rows is also the order of the array form, so a row
 * moved or inserted in the middle changes what existing arrays mean. The alpha samples are the
 * exception to the keyed form and are read by hand as pairs.
 */
#include "lettering/fit_records.hpp"

#include "common/json.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// Makes a null `generated` equal to a missing one, so later code tests only for an empty pointer.
// `originalSpec` uses `read_any_json` directly instead, because null is a permitted value there.
std::expected<SharedJson, std::string> read_absent_if_null(const json& v, RepeatCursor at) {
    if (v.is_null()) return SharedJson{};
    return read_any_json(v, at);
}

std::expected<std::vector<FitAlphaSample>, std::string> read_samples(const json& v, RepeatCursor at) {
    return read_sequence_of<FitAlphaSample>(
        v, at, [](const json& element, RepeatCursor where) { return read_fit_alpha_sample(element, where); });
}

using FR = FitRequest;
// Keys 9 to 17 have defaults, so the array form may stop after `boxes`.
const RecordDecl<FR, 17> kFitRequestDecl{
    "Request",
    {field<&FR::schema, read_u32>("schema"), field<&FR::algorithm, read_string>("algorithm"),
     field<&FR::operation, read_string>("operation"), field<&FR::physical, read_spaced_physical>("physical"),
     field<&FR::region, read_region>("region"), field<&FR::spec, read_lettering_spec>("spec"),
     field<&FR::original_spec, read_any_json>("originalSpec"), field<&FR::boxes, read_text_boxes>("boxes"),
     field<&FR::alpha, read_u8_sequence>("alpha", false), field<&FR::samples, read_samples>("samples", false),
     field<&FR::width, read_u64>("width", false), field<&FR::height, read_u64>("height", false),
     field<&FR::generated, read_absent_if_null>("generated", false),
     field<&FR::error, read_optional_string>("error", false),
     field<&FR::study, read_nullable<GlyphStudyRequest, read_glyph_study_request>>("study", false),
     field<&FR::projected_spec, read_nullable<LetteringSpec, read_lettering_spec>>("projectedSpec", false),
     field<&FR::glyphs, read_glyph_metrics>("glyphs", false)},
    8};

}  // namespace

std::expected<FitAlphaSample, std::string> read_fit_alpha_sample(const json& v, RepeatCursor at) {
    if (!json_is_array(v)) return std::unexpected(invalid_type(v, "a tuple of size 2"));
    const std::size_t n = json_array_size(v);
    // The length must match exactly: [7] and [7, 255, 0] are both refused, while [7, 255] gives
    // index 7 with alpha 255.
    if (n != 2) return std::unexpected(invalid_length(n, "a tuple of size 2"));
    JsonElementSlot slot;
    // The index is read first, so its error is the one reported when both values are bad. It is
    // not compared with `width` and `height` here.
    auto index = read_u64(slot.at(v, 0), at.element(0));
    if (!index) return std::unexpected(std::move(index.error()));
    auto alpha = read_u8(slot.at(v, 1), at.element(1));
    if (!alpha) return std::unexpected(std::move(alpha.error()));
    return FitAlphaSample{*index, *alpha};
}

std::expected<FitRequest, std::string> read_fit_request(const json& v, RepeatCursor at) {
    return kFitRequestDecl.read(v, at);
}

}  // namespace corv
