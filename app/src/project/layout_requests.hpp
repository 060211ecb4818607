#pragma once
// The requests that carry a whole stone layout to an exact engine: the precision request and the
// selection recolour request (the mixed-size validation request is in common/radius_request).
// Members typed as any JSON value are passed on as received; the consuming engines check contracts
// and limits.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "spacing/radius_request.hpp"  // RadiusRequest and read_radius_request live there
#include "common/typed_reader.hpp"
#include "common/physical_settings.hpp"
#include "outline/precision_request.hpp"  // PrecisionRequest and read_outline_request

namespace corv {

// "struct Request with 6 elements".
struct ColorSelectionRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    std::vector<std::uint64_t> colors;
    SharedJson layers;  // array
    std::vector<std::uint64_t> selected;
    std::string hex;
};

std::expected<ColorSelectionRequest, std::string> read_color_selection_request(const nlohmann::json& v,
                                                                               RepeatCursor at = {});

}  // namespace corv
