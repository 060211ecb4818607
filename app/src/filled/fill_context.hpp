#pragma once
// What every stage of a filled generation shares: the stone list, the fill context with the region and
// the physical settings, and the unit of work that charges the generation's budget and sees a cancel.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/physical_settings.hpp"
#include "filled/fill_region.hpp"

namespace corv {

inline constexpr std::uint64_t kFilledWorkBudget = 100'000'000;
inline constexpr const char* kFilledCancelled = "Native generation cancelled";
inline constexpr const char* kFilledBudgetExceeded = "Native Filled work budget exceeded";

// Position and home (where the stone was first placed), millimetres.
struct Stone {
    double x = 0.0;
    double y = 0.0;
    double home_x = 0.0;
    double home_y = 0.0;
};

struct SourceRegionPlane {
    std::vector<std::uint8_t> bytes;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The physical values are the request's (width W, height H).
struct FillContext : FramePhysical {
    FillRegion region;
    std::optional<SourceRegionPlane> plane;
    std::shared_ptr<std::atomic<bool>> cancel;  // may be null: never cancelled
    double pitch = 0.0;
    double hole_radius = 0.0;
    std::uint64_t work = 0;
};

// The lattice pitch (diameter + holeExtra + gap) / sqrt(density / 100).
double filled_pitch(double diameter, double hole_extra, double gap, double density);

bool filled_cancel_requested(const FillContext& context);

// One unit of work: +1, then the cancel flag, then the budget.
std::expected<void, std::string> count_filled_work(FillContext& context);

std::vector<PlanePoint> stone_positions(const std::vector<Stone>& stones);

}  // namespace corv
