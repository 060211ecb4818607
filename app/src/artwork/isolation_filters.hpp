#pragma once
// The small list operations of isolated-stone removal: whether a stone has a neighbour within
// 1.85 spacings, and two order-keeping filters over stone indices. No state, no locks.

#include <cstddef>
#include <span>
#include <unordered_set>
#include <vector>

#include "common/plane_point.hpp"

namespace corv {

// A stone position in millimetres, already read and checked (finite, |v| <= 1200).
using IsolationPoint = PlanePoint;

inline constexpr double kIsolationNeighbourFactor = 1.85;

using StoneIndexSet = std::unordered_set<std::size_t>;

// True when some candidate other than `own` lies at most 1.85 * spacing from `p`. Distances are
// taken with an overflow-safe Euclidean length; a candidate whose offset is NaN does not count.
bool has_neighbour_within(std::span<const std::size_t> candidates, std::size_t own,
                          std::span<const IsolationPoint> stones, IsolationPoint p, double spacing);

// The indices not in `drop`, in the given order; the input's storage is reused.
std::vector<std::size_t> drop_ids_in_set(std::vector<std::size_t> indices, const StoneIndexSet& drop);

// The indices not in `drop` or in `keep`, in the given order; the input's storage is reused.
std::vector<std::size_t> drop_ids_in_set_unless_in(std::vector<std::size_t> indices, const StoneIndexSet& drop,
                                                   const StoneIndexSet& keep);

}  // namespace corv
