#pragma once
// The last stage of a portrait: a hexagonal lattice of candidate stones at the exact pitch over the
// square frame, each cell classified and given the density it carries, then a serpentine error
// diffusion over the lattice, the removal of weak isolated stones, and an exact clearance proof in
// integer micrometres before any stone is released.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/stone_disc.hpp"
#include "portrait/base_density.hpp"
#include "portrait/cv_provider/kv_cv_provider_abi.h"

namespace corv {

enum class CandidateKind : std::uint8_t { Outside = 0, Open = 1, Excluded = 2, Forced = 3 };

struct CandidateCell {
    double x = 0;  // mm, on the grid of millionths
    double y = 0;
    double level = 0;  // the density the cell carries into selection; 0 outside and excluded
    CandidateKind kind = CandidateKind::Outside;
    std::uint8_t admissible = 0;  // open and forced cells
};

// Row-major, row 0 first; even rows start at the stone radius, odd rows half a pitch further.
struct CandidateBank {
    std::vector<CandidateCell> cells;
    int rows = 0;
    int cols = 0;
};

// The most rows or columns a bank may have.
inline constexpr int kMaxBankSide = 600;

// The smallest gap for a stone diameter (mm): a tenth of the diameter, at least 0.508, rounded up
// to the next hundredth.
double minimum_portrait_gap(double diameter);

// The lattice over a frame of `frame` mm for stones of `diameter` mm kept `gap` mm apart, on the
// field's smoothed density, with dark features forced and light features excluded. Failures:
// "Unsupported physical candidate configuration" (frame 10 ... 600, diameter 0.8 ... 12 and not
// above the frame, gap from the minimum up to 10), "Candidate bank exceeds bounded domain", and
// the smoothing's and distance transform's own sentences.
std::expected<CandidateBank, std::string> build_candidate_bank(const SourceField& field, kv_cv_gaussian640_fn gaussian,
                                                               kv_cv_distance640_fn distance, double frame,
                                                               double diameter, double gap);

using PortraitStone = StoneDisc;

// The stones chosen from the bank, in row-major order, every two at least diameter + gap apart
// exactly. Failures: "Invalid physical coordinate", "Physical parameters require exact six-decimal
// precision", "Unsupported exact physical radius or gap" (an odd diameter in micrometres),
// "Admitted circle exceeds exact frame", "No representable stones; retain original and existing
// design", "Final exact clearance failure; no result released".
std::expected<std::vector<PortraitStone>, std::string> select_portrait_stones(const CandidateBank& bank, double frame,
                                                                              double diameter, double gap);

}  // namespace corv
