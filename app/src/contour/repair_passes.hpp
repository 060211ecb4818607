#pragma once
// The repair passes over the rows of stones. Each changes the stone list in place (moves stones,
// appends bridge stones, re-sequences chains that gained some) and returns its number of repairs;
// stones of negative row are never moved and keep their relative order.

#include <cstdint>
#include <vector>

#include "contour/repair_frame.hpp"
#include "contour/solver_records.hpp"

namespace corv {

// Per chain of 3 or more stones, up to 16 repairs of its worst link (leaving before long, shorter
// first): a single-stone move on rings of 16 directions, a move of both stones, bridge stones along
// the chain's path, bridge stones on a straight or bowed line.
std::uint64_t repair_by_ring_search(std::vector<ResearchStone>& stones, const RepairInputs& in);

// Per chain of 4 or more stones, up to 24 attempts on its shortest leaving link of at most 2.35
// pitch: single moves, pair moves, then (6 stones or more) window relaxation and a bridge stone.
std::uint64_t repair_by_gradient_moves(std::vector<ResearchStone>& stones, const RepairInputs& in);

// Per chain of 6 or more stones, up to 8 bridge stones in its shortest gap between 1.5 and 2.75
// pitch, each with a relaxed window around it, kept only when the run through the window improves.
std::uint64_t repair_along_paths(std::vector<ResearchStone>& stones, const RepairInputs& in);

}  // namespace corv
