#pragma once
// The framing step of the bounds review as one versioned request: "plan" proposes crop, scale,
// rotation and centre offsets around the measured content (or stages a reset to the whole image);
// "projectBox" maps a source-pixel box through the current framing into design millimetres. A pure
// function of its request.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

inline constexpr std::string_view kFramingAlgorithm = "bounds70h-framing-v1";

// "struct Request with 8 elements"; the array form takes five to eight values.
struct FramingRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    std::string operation;  // "plan" or "projectBox"
    SharedJson analysis;
    SharedJson options;
    double padding = 0;  // percent
    bool fit = false;
    bool reset = false;
};

std::expected<FramingRequest, std::string> read_framing_request(const nlohmann::json& v, RepeatCursor at = {});

// {"algorithm", "result", "schema": 1}. Failures: "Unsupported framing contract" (checked first),
// "Unsupported framing operation", and the planner's or the projection's own sentences.
std::expected<nlohmann::json, std::string> run_bounds_framing(const FramingRequest& request);

}  // namespace corv
