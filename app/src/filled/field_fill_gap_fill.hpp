#pragma once
// The geometry stage of the next-generation filled engine: spots where the layout has a hole almost
// wide enough for one more stone are opened by pushing the stones around them apart a little (none
// further than 0.44 P from where it stood); the local group is committed only when every moved stone
// and the new one pass the exact rules, so a spot that cannot be opened leaves the layout untouched.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "filled/field_fill_exact.hpp"
#include "filled/field_fill_model.hpp"
#include "filled/field_fill_orderings.hpp"

namespace corv {

// The stage works on layouts of this many stones at least and at most kGapFillMaxStones.
inline constexpr std::size_t kGapFillMinStones = 3;
inline constexpr std::size_t kGapFillMaxStones = 49'949;
// Kept candidates at most.
inline constexpr std::size_t kGapFillCandidateCap = 450;
// Relaxation sweeps of one insertion at most.
inline constexpr int kGapFillSweeps = 40;

// Hole clearance of the geometry stage: with A, its value at the pixel >= 0.968 r and its bilinear
// sample >= 1.005 r; with B as well, B at the pixel >= 0.995 r and its sample >= 1.03 r.
bool gap_fill_hole_clearance(const ExactAcceptance& a, double x, double y, std::uint64_t pixel);

// Inside the frame band, fill sample >= t and the hole clearance (the mask is not read).
bool centre_is_valid(const ExactAcceptance& a, double x, double y);

// The requested move of length k along the unit direction d, projected onto the fill field's level
// line plus 0.14 k towards larger fill values, clamped into the frame band; none when that point is
// not a valid centre.
std::optional<SeedPoint> slide_stone_along_edge(const ExactAcceptance& a, double x, double y, double dx, double dy,
                                                double k);

// The spots whose nearest stone (within the 5 x 5 cells around) lies 0.72 P to 1.04 P away, widest
// first, thinned to candidates 0.65 P apart (at most kGapFillCandidateCap).
std::vector<V5CandidateRecord> gap_fill_candidates(const StoneStore& store, const ExactAcceptance& a);

// Walks the sorted candidates, keeping each one at least 0.65 P from all kept before it, at most
// kGapFillCandidateCap.
std::vector<V5CandidateRecord> thin_gap_candidates(std::span<const V5CandidateRecord> sorted, double P);

// Tries to add one stone at or near (x, y), moving the stones within 2.35 P; true when one was added.
bool relax_and_insert_stone(StoneStore& store, const ExactAcceptance& a, double x, double y);

// The stage: candidates, then insertions (mirrored for a symmetric design) until the layout holds
// kNextGenMaxStones.
void shape_nextgen_v5(StoneStore& store, const ExactAcceptance& a);

}  // namespace corv
