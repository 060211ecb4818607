#pragma once
// The request of the mixed-size validation: a whole layout of stones of several named sizes with
// its frame settings, size model and colour layers. Members typed as any JSON value are passed on as
// received; the validation checks contract and limits.

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

// "struct Request with 8 elements".
struct RadiusRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    std::string operation;
    SharedJson points;   // array
    SharedJson options;  // any value, null included
    SharedJson model;    // any value, null included
    SharedJson layers;   // array; empty when absent
    bool mirror = false;
};

std::expected<RadiusRequest, std::string> read_radius_request(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
