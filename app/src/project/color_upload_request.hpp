#pragma once
// The records of a colour job sent through the colour upload: the envelope {operation, request}
// (object in either key order, or the array [operation, request]) and the request record of each
// operation. Reading checks shapes and JSON kinds only; the jobs check values.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "color/original_colors.hpp"
#include "common/color_options.hpp"
#include "common/typed_reader.hpp"
#include "jobs/prepared_source_request.hpp"
#include "project/color_job_requests.hpp"

namespace corv {

inline constexpr unsigned kColorDocumentMaxDepth = 128;

enum class ColorJobOperation : std::uint8_t { configured, original, analysis };

// "struct Request with 6 elements".
struct ConfiguredColorRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    ColorAnalysisRequest source;
    bool enabled57b = false;
    bool enabled60 = false;
    bool color58 = false;
};

// "struct AnalysisRequest with 10 elements".
struct AnalysisRequest : ColorRequestHead {
    std::vector<std::uint8_t> mask;
    ColorOptions options;
    std::uint64_t limit = 0;
    bool detail59 = false;
};

using ColorJobRequest = std::variant<ConfiguredColorRequest, OriginalColorRequest, AnalysisRequest>;

// The record of `operation` read from the value of "request".
std::expected<ColorJobRequest, std::string> read_color_job_request(ColorJobOperation operation,
                                                                   const nlohmann::json& request,
                                                                   RepeatCursor at = {});

std::expected<ConfiguredColorRequest, std::string> read_configured_color_request(const nlohmann::json& v,
                                                                                 RepeatCursor at = {});
std::expected<OriginalColorRequest, std::string> read_original_color_request(const nlohmann::json& v,
                                                                             RepeatCursor at = {});
std::expected<AnalysisRequest, std::string> read_analysis_request(const nlohmann::json& v, RepeatCursor at = {});

// The whole colour request document, read while walking its text: strict JSON of nesting depth at
// most 128, nothing but white space after the value, repeated keys refused, records read in document
// order. Byte fields are decoded as they are read and a byte array is refused at its 16,000,001st
// element. Every refusal ends with " at line L column C": for the JSON text the offending byte, for a
// record the last byte of the offending key or value (of the object, for a missing field). A request
// given before its operation is read in place once the operation is known, with the same positions.
std::expected<ColorJobRequest, std::string> read_color_job_document(std::string_view text);

}  // namespace corv
