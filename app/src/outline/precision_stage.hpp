#pragma once
// The precision stage of an outline run: the stones as placed are inspected, finalised onto the
// 0.0001 mm grid and inspected again through the precision contract; the rings are rebuilt from the
// finalised positions. Every failure is reported in the outcome; none stops the run.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "outline/outline_layout.hpp"

namespace corv {

struct PrecisionOutcome {
    bool attempted = false;
    bool finalised = false;
    bool post_inspected = false;
    std::optional<bool> pre_pass;
    std::optional<bool> post_pass;
    std::uint64_t moved_count = 0;
    std::optional<std::string> error;
    std::vector<std::vector<OutlinePoint>> final_rings;
};

// The outcome of a stage that did not run: the accumulator's rings unchanged.
PrecisionOutcome precision_not_attempted(const OutlineAccumulator& acc);

// The request object of one precision call over `points` (a JSON array).
nlohmann::json outline_precision_request(std::string_view algorithm, const nlohmann::json& points,
                                         const OutlineLayoutInput& input);

// The stage over the accumulator's stones (at least one).
PrecisionOutcome run_outline_precision_stage(const PrecisionCalls& calls, const OutlineAccumulator& acc,
                                             const OutlineLayoutInput& input);

}  // namespace corv
