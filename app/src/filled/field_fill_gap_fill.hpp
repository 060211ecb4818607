#pragma once
// The geometry stage of the next-generation filled engine: spots where the layout has a hole almost
// wide enough for one more stone are opened by pushing the stones around them apart a little (none
// further than 0.44 P from where it stood); the local group is committed only when every moved stone
// and the new one pass the exact rules, so a spot that cannot be opened leaves the layout untouched.

#include <cstddef>
#include <cstdint>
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

// The positions the candidates' scan visits: its axes and, when a stone closer than 0.72 P always
// lies in the 5 x 5 cells its walk reads (`closed`), the positions still open once the first `stones`
// stones of the store have each closed those closer to them than 0.72 P. The open positions depend
// only on which stones closed them, so a scan made before stones are added is brought up to date by
// closing around the added ones.
struct GapScan {
    ScanAxis columns;
    ScanAxis rows;
    bool closed = false;
    OpenScanPositions open;
    std::size_t stones = 0;
};
// The pixels between the scan's positions along each axis, the first at half of it.
std::uint64_t gap_scan_step(const PlacementParams& p);
GapScan gap_scan(const StoneStore& store, const ExactAcceptance& a);
// Closes the positions around the stones added since the scan was made or last brought up to date;
// the stones it already holds must be where they were. A row noted open may end closed, which the
// walks find for themselves.
void bring_gap_scan_up_to_date(GapScan& scan, const StoneStore& store, const ExactAcceptance& a);
// Whether the open positions of a scan (closed) may stand as the fine fill's positions to visit
// (fine_fill_candidates): the two scans' axes must be the same, and 0.72 P, with the rounding of
// millimetres to units, must stay below the fine fill's pitch in the 64-bit test, so that every
// position a stone closes here the fine fill's pitch test rules out.
bool gap_scan_serves_fine_fill(const ExactAcceptance& a);

// The spots whose nearest stone (within the 5 x 5 cells around) lies 0.72 P to 1.04 P away, widest
// first, thinned to candidates 0.65 P apart (at most kGapFillCandidateCap).
std::vector<V5CandidateRecord> gap_fill_candidates(const StoneStore& store, const ExactAcceptance& a);
// The same from a scan of the store's stones (gap_scan, brought up to date).
std::vector<V5CandidateRecord> gap_fill_candidates(const StoneStore& store, const ExactAcceptance& a,
                                                   const GapScan& scan);

// Walks the sorted candidates, keeping each one at least 0.65 P from all kept before it, at most
// kGapFillCandidateCap.
std::vector<V5CandidateRecord> thin_gap_candidates(std::span<const V5CandidateRecord> sorted, double P);

// Tries to add one stone at or near (x, y), moving the stones within 2.35 P; true when one was added.
bool relax_and_insert_stone(StoneStore& store, const ExactAcceptance& a, double x, double y);

// The stage: candidates, then insertions (mirrored for a symmetric design) until the layout holds
// kNextGenMaxStones. A scan made earlier of the store's stones, when given, is brought up to date
// and used for the candidates.
void shape_nextgen_v5(StoneStore& store, const ExactAcceptance& a, GapScan* scan = nullptr);

}  // namespace corv
