#pragma once
// The two records a prepared source is created from besides its pixels and identity: the colour
// analysis request (`colors`, declared with the colour pipeline that reads it) and the final-colour
// policy (`policy`).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "color/color_analysis_request.hpp"
#include "common/typed_reader.hpp"

namespace corv {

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

std::expected<FinalPolicy, std::string> read_final_policy(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
