#pragma once
// Certification of documents written by the older studio format whose stones sit exactly on the
// legacy hexagonal fill grid: the exact inspection reports rounding artefacts of that grid (pairs
// a fraction of a unit closer than the pitch), and such a layout is still accepted when every
// reported pair is no closer than rounding both centres to the 0.0001 mm grid can make it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/int128.hpp"
#include "common/job_registry.hpp"
#include "outline/precision_request.hpp"

namespace corv {

inline constexpr std::size_t kMaxCertifiedStones = 50'000;

// A root object of format "CorvensteadDivurarozoRurade", integer "version" 1, "appVersion"
// "1.2.0" (or "1.0.0" without a "palette"), and none of "project", "base", "mixed", "mixed70a".
bool is_legacy_studio_document(const nlohmann::json& root);

// A finite number in 0..1200 with at most four decimals, in 0.0001 mm units; nothing otherwise.
std::optional<i128> read_grid_units(const nlohmann::json& value);

// The pair rule (all in units): the holes do not overlap, and the centre distance is at least the
// pitch less the square root of 2 units.
bool legacy_grid_pair_accepted(i128 d2, i128 hole, i128 pitch);

// true (certified), false, or "Legacy grid validation cancelled". Checks every stone's grid cell,
// then every pair of the inspection report.
std::expected<bool, std::string> certify_legacy_grid(bool legacy, const nlohmann::json& stones,
                                                     const nlohmann::json& options, const nlohmann::json& report,
                                                     const CancelFlag& cancel);

// The inspection request a document's layout is checked with: its options' six physical settings
// (null where absent), `points`, and no finalisation; read as every precision request is.
std::expected<PrecisionRequest, std::string> read_document_inspection_request(const nlohmann::json& options,
                                                                              nlohmann::json points);

// The snapshot's "legacyGridCertified": false for every "no" and every failure on the way.
bool snapshot_legacy_grid_certified(const nlohmann::json& document);

}  // namespace corv
