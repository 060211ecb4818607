#pragma once
// The skeleton recovery pass of the filled engine: thin strokes that the lattice and gap stages left
// empty are found along the skeleton of the design mask, and stone centres are proposed evenly along
// them. F1 takes skeleton pixels somewhat too shallow for the fill, F2 very thin strokes where enough
// of the hole's footprint lies on the mask. Proposals are not tested against each other or on the
// exact grid: the placement core merges them with its own exact test.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "contour/component_labels.hpp"
#include "contour/counter_anchors.hpp"
#include "contour/orderings.hpp"
#include "filled/field_fill_model.hpp"
#include "contour/edt.hpp"

namespace corv {

inline constexpr const char* kRecoveryCancelled = "Filled skeleton recovery cancelled";
inline constexpr const char* kCounterGuardCancelled = "Filled counter guard cancelled";

struct RecoverySettings {
    double depth_boundary_factor = 0.48;  // F1/F2 boundary, times the hole radius
    double min_fill_ratio = 0.24;         // least footprint share on the mask for an F2 centre
    double near_end_length_factor = 0.9;  // run length (times P) when a run end is near a stone
    double free_length_factor = 0.65;     // run length (times P) otherwise
    bool f1 = true;
    bool f2 = true;
};

struct RecoveryInput {
    std::span<const std::uint8_t> mask;  // w*h, nonzero inside
    std::span<const float> edge;         // w*h, depth in mm
    std::uint64_t w = 0;
    std::uint64_t h = 0;
    double width = 0;  // frame, mm
    double height = 0;
    double r = 0;  // hole radius, mm
    double t = 0;  // inset threshold, mm
    double pitch = 0;
    bool symmetric = false;
    double axis = 0;  // x of the mirror axis, mm
    std::span<const SeedPoint> existing;
    RecoverySettings settings;
};

// "Is some existing centre within this squared distance (inclusive) of (x, y)?", asked for every
// skeleton pixel and run sample; the answer must equal the plain scan's.
class CentreNearness {
public:
    virtual ~CentreNearness() = default;
    virtual bool any_within(double x, double y, double limit_sq) const = 0;
};

// The answers from a uniform grid over the centres, for limits up to `reach` (mm); beyond it the grid
// scans every centre.
class SeedCentreGrid final : public CentreNearness {
public:
    SeedCentreGrid(std::span<const SeedPoint> centres, double width, double height, double reach);
    bool any_within(double x, double y, double limit_sq) const override;

private:
    std::uint64_t column_of(double x) const;
    std::uint64_t row_of(double y) const;
    std::span<const SeedPoint> centres_;
    double inverse_cell_ = 0;
    double reach_sq_ = 0;
    std::uint64_t columns_ = 1;
    std::uint64_t rows_ = 1;
    std::vector<std::size_t> starts_;  // columns*rows + 1 offsets into members_
    std::vector<SeedPoint> members_;    // centres by cell
};

using ThinMaskStep = std::optional<std::vector<std::uint8_t>> (*)(std::span<const std::uint8_t>, std::uint64_t,
                                                                   std::uint64_t, CancelSignal);

// What the pass reads of the mask alone: the skeleton's branches and, when there are any, the
// component labels and the counter guard. None of it depends on the centres already placed, so it
// may be worked out before they are known.
struct RecoveryMaskAnalysis {
    std::vector<SkeletonBranch> branches;
    LabelPlane plane;
    std::optional<PlacedGroups> guard;  // set whenever there are branches, once the guard is built
};

// The mask's part of the pass (it reads the input's mask, w, h, width, height, r and settings), or
// one of the two cancellation sentences. Without `with_guard` the counter guard, whose transform
// starts workers of its own, is left for build_recovery_guard.
std::expected<RecoveryMaskAnalysis, std::string> analyse_recovery_mask(const RecoveryInput& input, ThinMaskStep thin,
                                                                       CancelSignal cancel, bool with_guard = true);
// The same with the program's own thinning (thin_mask's), its skeleton left as bits over the
// foreground's box and traced from them, the box found once for the thinning and the labels: the
// same analysis without the skeleton's whole raster written and read back.
std::expected<RecoveryMaskAnalysis, std::string> analyse_recovery_mask(const RecoveryInput& input, CancelSignal cancel,
                                                                       bool with_guard = true);
// The counter guard of an analysis made without it (nothing when there are no branches or it is
// built already), or the guard's cancellation sentence.
std::expected<void, std::string> build_recovery_guard(const RecoveryInput& input, RecoveryMaskAnalysis& analysis,
                                                      CancelSignal cancel);
// The rest of the pass on an analysis of the input's mask: the proposed centres, or the recovery's
// cancellation sentence.
std::expected<std::vector<SeedPoint>, std::string> recover_filled_f1f2_from(const RecoveryInput& input,
                                                                             const RecoveryMaskAnalysis& analysis,
                                                                             const CentreNearness& nearness,
                                                                             CancelSignal cancel);
// The same with the nearness answers from a grid over the input's existing centres.
std::expected<std::vector<SeedPoint>, std::string> recover_filled_f1f2_from(const RecoveryInput& input,
                                                                             const RecoveryMaskAnalysis& analysis,
                                                                             CancelSignal cancel);

// The proposed centres in mm, or one of the two cancellation sentences.
std::expected<std::vector<SeedPoint>, std::string> recover_filled_f1f2(const RecoveryInput& input,
                                                                        CancelSignal cancel);
// The same pass with the nearness answers and the thinning step given by the caller.
std::expected<std::vector<SeedPoint>, std::string> recover_filled_f1f2_with(const RecoveryInput& input,
                                                                             const CentreNearness& nearness,
                                                                             ThinMaskStep thin, CancelSignal cancel);

// What one run of a pass needs besides its samples.
struct RunPlacement {
    const RecoveryInput* input = nullptr;
    const CentreNearness* nearness = nullptr;
    const PlacedGroups* guard = nullptr;
    std::int64_t guard_radius = 0;  // r in 0.0001 mm
    std::span<const std::pair<std::int64_t, std::int64_t>> footprint;
};

struct RunSample {
    double x = 0;
    double y = 0;
    double depth = 0;
};

// Appends the centres of one run to out and empties the run.
void place_along_skeleton_run(const RunPlacement& placement, std::vector<RunSample>& run,
                              std::vector<SeedPoint>& out);

// Pixel offsets (dx, dy) of the hole's footprint: rows outer, columns inner; (0, 0) alone when none fit.
std::vector<std::pair<std::int64_t, std::int64_t>> footprint_offsets(double r, double sx, double sy);

// Share of the footprint offsets around (x, y) that land on mask pixels (those off the raster count
// in the divisor).
double footprint_fill_ratio(std::span<const std::pair<std::int64_t, std::int64_t>> footprint,
                            std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h, double sx,
                            double sy, double x, double y);

}  // namespace corv
