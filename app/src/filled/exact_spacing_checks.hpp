#pragma once
// Exact spacing answers for the page's cutting checks, on integers only: a batch of stone pairs
// each with its own gap and density, and a whole layout inspected for stones leaving the frame and
// pairs closer than the spacing rule. Both are bounded in work before they start.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"
#include "quality/layout_check_fields.hpp"

namespace corv {

struct StoneTriple {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t radius = 0;
};

// Lengths share one unit of the caller's choice; density 10,000,000 stands for 100 percent.
struct ClearancePair {
    StoneTriple a;
    StoneTriple b;
    std::int64_t gap = 0;
    std::int64_t density = 0;
};

struct UnitStone {
    std::int64_t x_units = 0;
    std::int64_t y_units = 0;
    std::int64_t radius_units = 0;
};

// Lengths in 0.0001 mm, density in 0.0001 percent (1,000,000 = 100 percent).
struct LayoutRequest {
    std::int64_t width_units = 0;
    std::int64_t height_units = 0;
    std::int64_t gap_units = 0;
    std::int64_t density_units = 0;
    std::vector<UnitStone> stones;
};

// At most 64 indices out of bounds, ascending, and at most 64 collisions, each [earlier, later].
struct LayoutInspection : LayoutFindings {
    bool truncated_findings = false;
};

inline constexpr std::size_t kMaxClearancePairs = 100000;
inline constexpr std::size_t kMaxInspectedStones = 100000;
inline constexpr std::uint64_t kInspectionPairBudget = 2000000;

// Records in object form (members not named are ignored) or array form (exactly the fields).
std::expected<std::vector<ClearancePair>, std::string> read_clearance_pairs(const nlohmann::json& v,
                                                                           RepeatCursor at = {});
std::expected<LayoutRequest, std::string> read_layout_request(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::vector<UnitStone>, std::string> read_unit_stones(const nlohmann::json& v, RepeatCursor at = {});

std::expected<bool, std::string> check_pair_clearance(const ClearancePair& pair);
// One answer per pair; the first pair outside the accepted units fails the whole batch.
std::expected<std::vector<bool>, std::string> check_clearances(const std::vector<ClearancePair>& pairs);
std::expected<LayoutInspection, std::string> inspect_layout_units(const LayoutRequest& request);

// {"pass":…,"checked":…,"out_of_bounds":[…],"collisions":[…],"truncated_findings":…}
std::string layout_inspection_json(const LayoutInspection& inspection);

}  // namespace corv
