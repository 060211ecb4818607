#pragma once
// The structural check every project document passes before a session accepts it: finds the
// body inside its envelopes and verifies the members later steps rely on (stones, layers and
// their colours, the physical settings, each stone's centre and palette index).

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json_access.hpp"
#include "common/project_formats.hpp"

namespace corv {

// The "format" values that mark an envelope; each requires "version" to be the integer 1.
inline constexpr std::array<std::string_view, 7> kEnvelopeFormatIds = {
    "Corvenstead70SRepair",     kResearchFormat,         kDevelopmentFormat,
    "Corvenstead70PTypography", kMixedDevelopmentFormat, "CorvensteadDivereraraMI02",
    kPlainProjectFormat,
};

bool is_envelope_format_id(std::string_view format);


inline constexpr std::size_t kMaxEnvelopeDescents = 8;
inline constexpr std::size_t kMaxDocumentStones = 50'000;
inline constexpr std::size_t kMaxDocumentLayers = 256;
inline constexpr double kMaxStoneCenterMagnitude = 1200.0;  // mm


// The check of one stone of a body with `layers` layers: an object whose centre is within bounds
// and whose "color" indexes a layer. Its failure's sentence, or nothing.
std::optional<std::string_view> document_stone_failure(const nlohmann::json& stone, std::size_t layers);
// The same for an object stone whose centre members a caller has found already (stone_centre_members).
std::optional<std::string_view> document_stone_failure(const StoneCentreMembers& centre, std::size_t layers);

// Stones a caller has just made and found passing document_stone_failure against `layers` layers:
// the check of a body whose stones are this very array, with that many layers, takes that answer
// instead of looking through them again.
struct PassingStones {
    const void* array = nullptr;  // the stones' array storage (json::array_t)
    std::size_t layers = 0;
};

// The member names ("project" or "base") leading from the root to the body, at most eight;
// empty when the root is the body. Or the first failing check's sentence. Only reads the value.
std::expected<std::vector<std::string>, std::string> check_document_format(const nlohmann::json& document,
                                                                           const PassingStones& passing = {});

}  // namespace corv
