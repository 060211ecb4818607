#pragma once
// The two records a prepared source is created from besides its pixels and identity: the colour
// analysis request (`colors`) and the final-colour policy (`policy`).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/color_options.hpp"
#include "common/typed_reader.hpp"

namespace corv {

// "struct Request with 15 elements".
struct ColorAnalysisRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    std::string math_profile;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<std::uint8_t> rgba;
    std::vector<std::uint8_t> mask;
    ColorOptions options;
    double gap = 0;
    std::uint64_t limit = 0;
    bool detail59 = false;
    std::optional<std::string> attribution_method;  // missing or null: none
    bool manual_guard = false;
    SharedJson settings;
    SharedJson result;
};

// "struct FinalPolicy with 10 elements"; the last five members have defaults.
struct FinalPolicy {
    std::uint32_t schema = 0;
    std::string algorithm;
    bool enabled57b = false;
    bool enabled60 = false;
    bool color58 = false;
    bool editor = false;
    bool resolve_default = false;
    std::optional<std::string> default_mode;  // missing or null: none
    bool isolation = true;
    bool geometry = true;
};

std::expected<ColorAnalysisRequest, std::string> read_color_analysis_request(const nlohmann::json& v,
                                                                             RepeatCursor at = {});
// The declaration behind read_color_analysis_request, for readers that walk the JSON text itself.
const RecordDecl<ColorAnalysisRequest, 15>& color_analysis_request_decl();

std::expected<FinalPolicy, std::string> read_final_policy(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
