#pragma once
// The request adapter of the contour engine: accepts a request only inside what the solver supports
// (bounded square-pixel frame, single-colour physical settings, a known cutting-hole profile, a
// workable pitch, a label plane that partitions the foreground), derives hole radius and pitch, runs
// the solver, checks the stones against the frame and writes the contour result JSON.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "contour/frame_mapping.hpp"
#include "contour/solver_driver.hpp"

namespace corv {

// Frame and settings of an accepted request, in 0.0001 mm.
struct ContourAdapterPlan {
    std::int64_t frame_w = 0;
    std::int64_t frame_h = 0;
    std::int64_t hole_radius = 0;
    std::int64_t pitch = 0;
    friend bool operator==(const ContourAdapterPlan&, const ContourAdapterPlan&) = default;
};

// Whether the solver cuts the hole of a stone of `size_name` with this diameter and hole allowance
// (mm): a 2.2 or 3.0 mm hole whatever the name, else a size of its hole profile table at its
// nominal diameter with a 0.2 mm allowance. Callers that refuse a request before any work ask it.
bool contour_hole_supported(std::string_view size_name, double diameter, double hole_extra);

// The checks before the solve (cancel flag aside); failures are "NextGen research adapter: " and a
// detail.
std::expected<ContourAdapterPlan, std::string> plan_contour_request(const ContourRequest& request);

// The checks after the solve and the result JSON; `start` is when the solve began.
std::expected<nlohmann::json, std::string> write_contour_result(const ContourRequest& request,
                                                                const ContourAdapterPlan& plan,
                                                                const ContourSolveOutput& output,
                                                                const std::atomic<bool>* cancel,
                                                                std::chrono::steady_clock::time_point start);

std::expected<nlohmann::json, std::string> run_nextgen_research_adapter(const ContourRequest& request,
                                                                        const std::atomic<bool>* cancel);
// With an explicit worker budget for the solve (tests compare budgets).
std::expected<nlohmann::json, std::string> run_nextgen_research_adapter_using(const ContourRequest& request,
                                                                              const std::atomic<bool>* cancel,
                                                                              unsigned budget);

// The most stones one result may carry.
inline constexpr std::size_t kContourStoneLimit = 50'000;

}  // namespace corv
