#include "project/color_upload_request.hpp"

#include <array>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/color_bytes.hpp"
#include "common/json_reader.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

const RecordDecl<ConfiguredColorRequest, 6> kConfigured{
    "Request",
    {field<&ConfiguredColorRequest::schema, read_u32>("schema"),
     field<&ConfiguredColorRequest::algorithm, read_string>("algorithm"),
     field<&ConfiguredColorRequest::source, read_color_analysis_request>("source"),
     field<&ConfiguredColorRequest::enabled57b, read_bool>("enabled57b"),
     field<&ConfiguredColorRequest::enabled60, read_bool>("enabled60"),
     field<&ConfiguredColorRequest::color58, read_bool>("color58")}};

const RecordDecl<OriginalColorRequest, 10> kOriginal{
    "Request",
    {field<&OriginalColorRequest::schema, read_u32>("schema"),
     field<&OriginalColorRequest::algorithm, read_string>("algorithm"),
     field<&OriginalColorRequest::math_profile, read_string>("mathProfile"),
     field<&OriginalColorRequest::width, read_u64>("width"), field<&OriginalColorRequest::height, read_u64>("height"),
     field<&OriginalColorRequest::rgba, read_color_byte_field>("rgba"),
     field<&OriginalColorRequest::options, read_footprint_options>("options"),
     field<&OriginalColorRequest::points, read_footprint_points>("points"),
     field<&OriginalColorRequest::cap, read_u64>("cap"),
     field<&OriginalColorRequest::capture_timing, read_bool>("captureTiming", false)},
    9};

const RecordDecl<AnalysisRequest, 10> kAnalysis{
    "AnalysisRequest",
    {field<&AnalysisRequest::schema, read_u32>("schema"), field<&AnalysisRequest::algorithm, read_string>("algorithm"),
     field<&AnalysisRequest::math_profile, read_string>("mathProfile"),
     field<&AnalysisRequest::width, read_u64>("width"), field<&AnalysisRequest::height, read_u64>("height"),
     field<&AnalysisRequest::rgba, read_color_byte_field>("rgba"),
     field<&AnalysisRequest::mask, read_color_byte_field>("mask"),
     field<&AnalysisRequest::options, read_color_options>("options"),
     field<&AnalysisRequest::limit, read_u64>("limit"), field<&AnalysisRequest::detail59, read_bool>("detail59")}};

constexpr std::array<std::string_view, 3> kOperations{"configured", "original", "analysis"};
constexpr std::array<std::string_view, 2> kEnvelopeKeys{"operation", "request"};

// Where a refusal of a record (rather than of the JSON text) is reported: the last byte of the
// document's value.
std::string at_end_of(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            line += 1;
            column = 0;
        } else {
            column += 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

template <class R>
std::expected<ColorJobRequest, std::string> as_request(std::expected<R, std::string> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return ColorJobRequest(std::move(*r));
}

// The envelope: both members required, any other member refused with an invalid-value text naming
// the two. Members are visited in ascending byte order, so "operation" is always known before
// "request" is read, whatever order the text used.
std::expected<ColorJobRequest, std::string> read_envelope(const json& v, RepeatCursor at) {
    const json* operation = nullptr;
    const json* request = nullptr;
    RepeatCursor request_at;
    if (v.is_object()) {
        for (const auto& [key, value] : v.items()) {
            if (at.repeats(key)) return std::unexpected(duplicate_field(key));
            if (key == "operation") {
                operation = &value;
            } else if (key == "request") {
                request = &value;
                request_at = at.member(key);
            } else {
                return std::unexpected(invalid_value(json(key), name_list(kEnvelopeKeys)));
            }
        }
        if (!operation) return std::unexpected(missing_field("operation"));
        if (!request) return std::unexpected(missing_field("request"));
    } else if (json_is_array(v)) {
        const std::size_t n = json_array_size(v);
        if (n != 2 || !v.is_array()) return std::unexpected(invalid_length(n, "tuple struct Payload with 2 elements"));
        operation = &v[0];
        request = &v[1];
        request_at = at.element(1);
    } else {
        return std::unexpected(invalid_type(v, "struct Payload"));
    }
    auto op = read_name_variant(*operation, kOperations);
    if (!op) return std::unexpected(std::move(op.error()));
    return read_color_job_request(static_cast<ColorJobOperation>(*op), *request, request_at);
}

}  // namespace

std::expected<ConfiguredColorRequest, std::string> read_configured_color_request(const json& v, RepeatCursor at) {
    return kConfigured.read(v, at);
}

std::expected<OriginalColorRequest, std::string> read_original_color_request(const json& v, RepeatCursor at) {
    return kOriginal.read(v, at);
}

std::expected<AnalysisRequest, std::string> read_analysis_request(const json& v, RepeatCursor at) {
    return kAnalysis.read(v, at);
}

std::expected<ColorJobRequest, std::string> read_color_job_request(ColorJobOperation operation, const json& request,
                                                                   RepeatCursor at) {
    switch (operation) {
    case ColorJobOperation::configured: return as_request(kConfigured.read(request, at));
    case ColorJobOperation::original: return as_request(kOriginal.read(request, at));
    case ColorJobOperation::analysis: return as_request(kAnalysis.read(request, at));
    }
    return std::unexpected(unknown_variant("", kOperations));
}

std::expected<ColorJobRequest, std::string> read_color_job_document(std::string_view text) {
    JsonReadOptions options;
    options.max_depth = kColorDocumentMaxDepth;
    // Pixel arrays of millions of elements are held as bytes, not as millions of JSON values.
    options.compact_byte_arrays = true;
    auto value = read_json(text, options);
    if (!value) return std::unexpected(value.error().text());
    const auto repeats = scan_repeated_members(text);
    auto read = read_envelope(*value, RepeatCursor(repeats.get()));
    if (!read) return std::unexpected(read.error() + at_end_of(text));
    return read;
}

}  // namespace corv
