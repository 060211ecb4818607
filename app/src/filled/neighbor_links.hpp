#pragma once
// Which stones of a filled layout are direct neighbours: pairs no farther apart than 1.65 pitches with
// no third stone between them and their midpoint inside the area. Large layouts share the stones out
// over scoped workers; the merged list is the one a single thread builds.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "filled/fill_context.hpp"

namespace corv {

struct NeighborLink {
    std::uint64_t i = 0;
    std::uint64_t j = 0;  // i < j
};

// Workers look at the cancel flag every this many counted candidates.
inline constexpr std::uint64_t kLinkCancelStride = 1024;

// Links ordered by i and, for one i, in the cell grid's order around stone i. Charges one unit per
// counted candidate. processors defaults to what the operating system reports.
std::expected<std::vector<NeighborLink>, std::string> build_neighbor_links_v3(const std::vector<PlanePoint>& positions,
                                                                              FillContext& context,
                                                                              std::size_t processors);
std::expected<std::vector<NeighborLink>, std::string> build_neighbor_links_v3(const std::vector<PlanePoint>& positions,
                                                                              FillContext& context);

}  // namespace corv
