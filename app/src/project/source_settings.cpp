/*
 * Turns parsed JSON into source preparation requests, their settings and a handful of enum values.
 * Two field tables drive the record readers, and the request table calls read_source_settings for
 * its nested settings object. Checking a request against the upload contract is a separate step
 * that the readers here do not run, so a caller has to ask for it.
 */
#include "project/source_settings.hpp"

#include "common/json.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// Ties each JSON key to a struct member and the reader for its type. The JSON names are camel case
// where the members use underscores, as in ignoreWhite for ignore_white.
const RecordDecl<SourceSettings, 8> kSettings{
    "Settings",
    {field<&SourceSettings::threshold, read_f64>("threshold"),
     field<&SourceSettings::brightness, read_f64>("brightness"),
     field<&SourceSettings::contrast, read_f64>("contrast"), field<&SourceSettings::white, read_f64>("white"),
     field<&SourceSettings::ignore_white, read_bool>("ignoreWhite"),
     field<&SourceSettings::invert, read_bool>("invert"),
     field<&SourceSettings::min_feature, read_f64>("minFeature"), field<&SourceSettings::detail, read_f64>("detail")}};

// Width, height and rgba are read independently; this table states no relation between the pixel
// count and the length of the bytes.
const RecordDecl<SourcePreparationRequest, 10> kRequest{
    "Request",
    {field<&SourcePreparationRequest::schema, read_u32>("schema"),
     field<&SourcePreparationRequest::job_id, read_u64>("jobId"),
     field<&SourcePreparationRequest::preparation, read_string>("preparation"),
     field<&SourcePreparationRequest::width, read_usize>("width"),
     field<&SourcePreparationRequest::height, read_usize>("height"),
     field<&SourcePreparationRequest::rgba, read_u8_sequence>("rgba"),
     field<&SourcePreparationRequest::physical, read_spaced_physical>("physical"),
     field<&SourcePreparationRequest::settings, read_source_settings>("settings"),
     field<&SourcePreparationRequest::mode, read_string>("mode"),
     field<&SourcePreparationRequest::trace, read_bool>("trace", false)},
    9};

}  // namespace

// Has the signature of a field reader, which is what lets the request table name it for its
// settings entry.
std::expected<SourceSettings, std::string> read_source_settings(const json& v, RepeatCursor at) {
    return kSettings.read(v, at);
}

std::expected<SourcePreparationRequest, std::string> read_source_preparation_request(const json& v, RepeatCursor at) {
    return kRequest.read(v, at);
}

// The cursor goes unused, since matching one value against the name list needs no position; the
// parameter keeps the signature shared with the record readers.
std::expected<ConversionMode, std::string> read_conversion_mode(const json& v, RepeatCursor) {
    return read_enum<ConversionMode>(v, kConversionModeNames);
}
std::expected<Foreground, std::string> read_foreground(const json& v, RepeatCursor) {
    return read_enum<Foreground>(v, kForegroundNames);
}
std::expected<OutlineColor, std::string> read_outline_color(const json& v, RepeatCursor) {
    return read_enum<OutlineColor>(v, kOutlineColorNames);
}
std::expected<BooleanSetting, std::string> read_boolean_setting(const json& v, RepeatCursor) {
    return read_enum<BooleanSetting>(v, kBooleanSettingNames);
}
std::expected<TextOverlap, std::string> read_text_overlap(const json& v, RepeatCursor) {
    return read_enum<TextOverlap>(v, kTextOverlapNames);
}

// Judges the contract derived from the request, not the request itself, so only what
// source_upload_contract carries over can cause a refusal.
std::expected<void, std::string> validate_source_upload_declaration(const SourcePreparationRequest& r) {
    return check_source_upload_contract(source_upload_contract(r));
}

}  // namespace corv
