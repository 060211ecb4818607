#pragma once
// The portrait request every generation shares, and the contract check that admits only the
// settings the portrait engine is built for: a square design of 10 to 600 mm, SS6 or SS10 at its
// nominal diameter, density 100 %, no axis spacing and a gap the engine can honour.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/physical_settings.hpp"
#include "common/typed_reader.hpp"
#include "portrait/request_kinds.hpp"

namespace corv {

inline constexpr std::string_view kPortraitAlgorithm = "divererara-p06-p12-mi02-v2";
inline constexpr std::uint32_t kPortraitSchema = 1;
// Revisions travel through the page as numbers, which hold integers exactly only below 2^53.
inline constexpr std::uint64_t kPortraitRevisionLimit = std::uint64_t{1} << 53;
inline constexpr std::uint8_t kMaxShadowLift = 100;

struct PortraitRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    std::string interpretation;
    std::string subject_kind;
    std::vector<std::uint8_t> rgb;  // 640 x 640, R G B
    std::string source_sha256;
    PhysicalSettings physical;
    std::uint64_t revision = 0;
    std::uint8_t shadow_lift = 0;  // absent or null: 0
};

// The nine keys (shadowLift optional); any other key is refused. `rgb` may be a compact byte array.
std::expected<PortraitRequest, std::string> read_portrait_request(const nlohmann::json& v, RepeatCursor at = {});

struct PortraitContract {
    double hole_diameter = 0;  // mm: nominal diameter + allowance, summed in millionths
    PortraitInterpretation interpretation = PortraitInterpretation::MaskOnlyV1;
    std::uint8_t shadow_lift = 0;
};

// Millimetres as a count of millionths: "Invalid physical value" beyond 1,000 mm or not finite,
// "Unsupported physical precision; nothing rounded" for more than six decimals.
std::expected<std::int64_t, std::string> round_physical_micro(double millimetres);

// The checks in their fixed order; the first failure's sentence is the result.
std::expected<PortraitContract, std::string> check_portrait_contract(const PortraitRequest& request);

}  // namespace corv
