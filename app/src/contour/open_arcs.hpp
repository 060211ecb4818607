#pragma once
// Opening rows of stones at their real gaps: a leaving or long link whose stretch of the traced path
// has a stone of another region within a pitch, or no free spot for a stone across its middle, cuts
// the chain there; each piece becomes an open arc with a ring number of its own (from 50000). No
// stone is moved, added or removed.

#include <cstdint>
#include <vector>

#include "contour/repair_frame.hpp"
#include "contour/solver_records.hpp"

namespace corv {

inline constexpr std::uint64_t kFirstOpenArcNumber = 50000;

struct OpenArcCounts {
    std::uint64_t chains_opened = 0;
    std::uint64_t arcs_created = 0;
    friend bool operator==(const OpenArcCounts&, const OpenArcCounts&) = default;
};

// Chains of 3 or more stones not already open arcs, with a region and a path. The cancel flag of the
// inputs is not read.
OpenArcCounts split_open_arcs(std::vector<ResearchStone>& stones, const RepairInputs& in);

}  // namespace corv
