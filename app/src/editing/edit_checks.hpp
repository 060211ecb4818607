#pragma once
// The exact edit checks: whether changed stones keep their holes inside the design frame and the
// required clearance from every unselected stone and every earlier change. Decisions are taken on
// integers in edit units of 0.00001 mm (density in 0.00001 percent), so the answer never depends
// on floating-point rounding.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/geometry_indexes.hpp"
#include "common/job_registry.hpp"
#include "common/shared_arg_records.hpp"

namespace corv {

inline constexpr std::string_view kEditCheckAlgorithm = "repair70s-context70w-v1";
inline constexpr std::size_t kMaxEditCheckItems = 100'000;
inline constexpr std::uint64_t kMaxEditComparisons = 10'000'000;
inline constexpr std::size_t kMaxEditFindings = 16;

// EditStone (radius: the cutting-hole radius) and EditChange (`i`: the index of the point the
// change moves, or -1 for a new stone) are the edit records of common/shared_arg_records.

struct EditOptions {
    double width = 0;
    double height = 0;
    double gap = 0;
    double density = 0;
};

struct EditCheckRequest {
    std::uint32_t schema = 1;
    std::string algorithm;
    std::vector<EditStone> points;
    std::vector<std::uint64_t> ignore;  // selected points: left out of the grid
    std::vector<EditChange> changes;
    EditOptions options;
};

struct EditGridEntry {
    std::int64_t index = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t radius = 0;
    std::int64_t cell_x = 0;
    std::int64_t cell_y = 0;
};

struct EditCellKeyHash {
    std::size_t operator()(const CellKey& key) const noexcept;
};

using EditStoneGrid = std::unordered_map<CellKey, std::vector<EditGridEntry>, EditCellKeyHash>;

struct EditCheckPreparation {
    EditStoneGrid grid;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t gap = 0;
    std::int64_t density = 0;
    double cell = 0;  // mm
    double gap_mm = 0;
    double largest_radius = 0;  // mm: the points' largest, at least 0.01; sizes the cell
};

// Whole edit units of `value`, or "Unsupported physical precision.".
std::expected<std::int64_t, std::string> to_edit_units(double value);

std::expected<EditGridEntry, std::string> make_edit_grid_entry(const EditStone& stone, std::int64_t index,
                                                               double cell);

std::expected<void, std::string> check_edit_cancelled(const CancelFlag& cancel);

std::expected<EditCheckPreparation, std::string> prepare_edit_checks(const EditCheckRequest& request,
                                                                     const CancelFlag& cancel);

// {"comparisons", "errors", "pass"}; bounds and clearance problems are findings, not failures.
std::expected<nlohmann::json, std::string> run_edit_clearance(const EditCheckPreparation& preparation,
                                                              std::span<const EditChange> changes,
                                                              const CancelFlag& cancel);

// Prepares the request and runs the clearance pass on the request's own changes.
std::expected<nlohmann::json, std::string> run_edit_checks(const EditCheckRequest& request, const CancelFlag& cancel);

}  // namespace corv
