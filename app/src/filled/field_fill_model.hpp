#pragma once
// The shared vocabulary of the next-generation filled engine (engine contract "nextgen_v5"): the
// cancel flag and its sentence, the quantities derived from the physical settings, the seed and
// point records, the conventions for sampling the f32 distance fields, the mirror-symmetry test and
// the hexagonal lattice. Every stage of the engine reads its quantities from one PlacementParams.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/field_storage.hpp"
#include "common/scoped_workers.hpp"
#include "common/physical_settings.hpp"
#include "common/plane_point.hpp"

namespace corv {

// Every cancelled stage of the engine ends with this one sentence (38 characters).
inline constexpr const char* kNextGenCancelled = "Native NextGen V4 generation cancelled";
// No stage keeps more stones than this.
inline constexpr std::size_t kNextGenMaxStones = 50'000;
// Worker threads of one stage: the processor count, at most this.
inline constexpr std::size_t kNextGenMaxWorkers = 8;
// The seed list starts with room for this many seeds.
inline constexpr std::size_t kNextGenSeedCapacity = 4'096;

// Shared with the job registry; null means the job cannot be cancelled.
using NextGenCancel = std::shared_ptr<std::atomic<bool>>;

bool nextgen_cancel_requested(const NextGenCancel& cancel);

// The internal error of a stage whose worker failed or could not start:
// "Native NextGen V4 worker failed: " and what the worker reported.
std::string nextgen_worker_failure(const std::exception_ptr& failure);

// The processor count the engine cuts work by: what the system reports (0 counted as 1), at most
// kNextGenMaxWorkers.
std::size_t nextgen_worker_limit(std::size_t reported_processors);
// Consecutive ranges of n independent items for up to `workers` workers (at most eight), so that
// each range holds `least` items or more (one range when n is below twice that).
std::vector<ItemRange> nextgen_item_ranges(std::size_t n, std::size_t least, std::size_t workers);

// Runs body(k) for k = 0 .. count - 1 on threads at once and returns once every body has ended,
// rethrowing a failing body's failure: given by a team that is kept, or empty for run_scoped_workers.
using ParallelRun = std::function<void(std::size_t count, const std::function<void(std::size_t)>& body)>;
void run_in_parallel(const ParallelRun& run, std::size_t count, const std::function<void(std::size_t)>& body);
// Runs stages(run) on the calling thread, `run` handing every call's bodies to one team of `team`
// threads kept for the whole of it (body k, and k + team, k + 2 team, ... of a larger call, on member
// k): short stages one after another then wake the team's threads once instead of once each. With a
// team of at most one, run is empty (each stage's own workers).
void run_on_kept_team(std::size_t team, const std::function<void(const ParallelRun& run)>& stages);

// A stone centre candidate, millimetres from the top-left corner of the frame. Millimetre points of
// the later stages (accepted stones, proposals) use the same record.
using SeedPoint = PlanePoint;
using SeedList = std::vector<SeedPoint>;

// An f32 field over the raster, millimetres per pixel, row-major (index y * W + x). New elements are
// left unset: whoever sizes a field writes every value. A field of 2 MiB or more lies on whole huge
// pages, kept for the next field of its size: the field stage writes the same fields generation
// after generation, and a frame's field (4 MB for 1000 x 1000) on the heap's small pages took a
// thousand faults in its first generation.
using FieldF32 = std::vector<float, HugePagedAllocator<float>>;

// What the physical settings, the raster and the detail percentage fix for a whole placement.
struct PlacementParams {
    // inputs
    double width = 0.0;   // frame, mm
    double height = 0.0;  // mm
    std::uint64_t W = 0;  // raster, pixels
    std::uint64_t H = 0;
    // derived
    double hole = 0.0;      // diameter + holeExtra
    double r = 0.0;         // hole radius
    double min_gap = 0.0;   // 10 % of the hole, at least 0.508, rounded up to 0.01 mm
    double g = 0.0;         // effective gap
    double P = 0.0;         // pitch
    double a = 0.0;         // lattice step 1.012 P
    double row_step = 0.0;  // a * sqrt(3) / 2
    double sx = 0.0;        // mm per pixel
    double sy = 0.0;
    double inv_sx = 0.0;  // pixels per mm
    double inv_sy = 0.0;
    double s_min = 0.0;  // min(W / width, H / height), pixels per mm
    double t = 0.0;      // inset threshold, mm
    // mirror symmetry (set by apply_mirror_symmetry)
    bool symmetric = false;
    double axis_x = 0.0;   // x̄ = width / 2 when symmetric
    double origin_x = 0.0;  // lattice origin x0
};

// The derived quantities in f64, not symmetric (origin_x = r).
PlacementParams placement_params(const PhysicalSettings& physical, std::uint64_t W, std::uint64_t H,
                                 double detail);

// The inset threshold alone, as the field stage needs it before placement: the t of placement_params.
double inset_threshold(double r, double s_min, double detail);

// Inputs the placement core does not work on: a raster under 3 x 3 pixels (no interior pixel for the
// field gradient), a frame narrower or lower than one hole (an empty frame band), or a hole radius or
// pitch that is not a positive finite number. Such a placement has no stones.
bool placement_is_degenerate(const PlacementParams& params);

// The fields the placement core samples, all W x H and borrowed from the field stage.
struct PlacementFields {
    std::span<const std::uint8_t> mask;
    std::span<const float> fill;
    std::span<const float> edge;
    const FieldF32* hole = nullptr;  // significant holes, or none
    const FieldF32* wide = nullptr;  // wide holes, or none
};

// What the placement core returns: accepted centres (exact multiples of 0.0001 mm, at most
// kNextGenMaxStones, in acceptance order) and the durations of its two phases.
struct PlacementResult {
    std::vector<SeedPoint> points;
    double seed_ms = 0.0;
    double exact_ms = 0.0;
};

// --- Sampling conventions (need W >= 2 and H >= 2) ---

// The raster quantities of the bilinear sample, taken out of the parameters once by a loop that
// samples many points.
struct RasterSampler {
    double inv_sx = 0.0;
    double inv_sy = 0.0;
    double u_limit = 0.0;  // W - 1 - 1e-4
    double v_limit = 0.0;  // H - 1 - 1e-4
    std::int64_t W = 0;
    std::int64_t H = 0;
};
// The sampler of a W x H raster at `inv_sx` x `inv_sy` pixels per mm.
inline RasterSampler raster_sampler(std::uint64_t W, std::uint64_t H, double inv_sx, double inv_sy) {
    RasterSampler s;
    s.inv_sx = inv_sx;
    s.inv_sy = inv_sy;
    s.u_limit = static_cast<double>(static_cast<std::int64_t>(W - 1)) - 1e-4;
    s.v_limit = static_cast<double>(static_cast<std::int64_t>(H - 1)) - 1e-4;
    s.W = static_cast<std::int64_t>(W);
    s.H = static_cast<std::int64_t>(H);
    return s;
}
inline RasterSampler raster_sampler(const PlacementParams& p) { return raster_sampler(p.W, p.H, p.inv_sx, p.inv_sy); }

// Bilinear sample of F at (x, y) mm between the pixel centres, clamped to the raster; NaN when a
// coordinate is NaN. Inline: every stage samples per seed and candidate. The clamped coordinates lie
// in [0, W - 1) (or are NaN), so their floor is the signed truncation and the indices convert signed.
inline double sample_raster_bilinear(std::span<const float> F, const RasterSampler& s, double x, double y) {
    double u = x * s.inv_sx - 0.5;
    u = u < 0.0 ? 0.0 : u;
    u = s.u_limit < u ? s.u_limit : u;
    double v = y * s.inv_sy - 0.5;
    v = v < 0.0 ? 0.0 : v;
    v = s.v_limit < v ? s.v_limit : v;
    const std::int64_t x0 = u >= 0.0 ? static_cast<std::int64_t>(u) : 0;  // NaN gives 0
    const std::int64_t y0 = v >= 0.0 ? static_cast<std::int64_t>(v) : 0;
    const std::int64_t x1 = x0 + 1 < s.W - 1 ? x0 + 1 : s.W - 1;
    const std::int64_t y1 = y0 + 1 < s.H - 1 ? y0 + 1 : s.H - 1;
    const double fx = u - static_cast<double>(x0);
    const double fy = v - static_cast<double>(y0);
    const float* row0 = F.data() + y0 * s.W;
    const float* row1 = F.data() + y1 * s.W;
    const double f00 = row0[x0];
    const double f10 = row0[x1];
    const double f01 = row1[x0];
    const double f11 = row1[x1];
    return (1.0 - fx) * (1.0 - fy) * f00 + fx * (1.0 - fy) * f10 + (1.0 - fx) * fy * f01 + fx * fy * f11;
}
inline double sample_raster_bilinear(std::span<const float> F, const PlacementParams& p, double x, double y) {
    return sample_raster_bilinear(F, raster_sampler(p), x, y);
}

// Cell offsets of a 5 x 5 block, nearest ring first (the centre, then the 8 around it, then the 16
// beyond): the first 9 are the 3 x 3 block. Walks that stop at the first close neighbour meet the
// likely nearest ones first.
struct CellOffset {
    int dx = 0;
    int dy = 0;
};
inline constexpr std::array<CellOffset, 25> kCellsByRing = [] {
    std::array<CellOffset, 25> out{};
    std::size_t n = 0;
    for (int ring = 0; ring <= 2; ++ring) {
        for (int dy = -2; dy <= 2; ++dy) {
            for (int dx = -2; dx <= 2; ++dx) {
                const int ax = dx < 0 ? -dx : dx;
                const int ay = dy < 0 ? -dy : dy;
                if ((ax > ay ? ax : ay) == ring) out[n++] = CellOffset{dx, dy};
            }
        }
    }
    return out;
}();

struct PixelCoord {
    std::uint64_t col = 0;
    std::uint64_t row = 0;
};

// The pixel holding (x, y): truncation (negative and NaN give 0), at most the last column / row.
PixelCoord pixel_of(const PlacementParams& params, double x, double y);

// Inline, as the scans over every pixel ask it per pixel.
inline SeedPoint pixel_centre(const PlacementParams& p, std::uint64_t col, std::uint64_t row) {
    return {(static_cast<double>(col) + 0.5) * p.sx, (static_cast<double>(row) + 0.5) * p.sy};
}

// r <= x <= width - r and r <= y <= height - r.
inline bool inside_frame_band(const PlacementParams& p, double x, double y) {
    return p.r <= x && x <= p.width - p.r && p.r <= y && y <= p.height - p.r;
}

// min(max(v, lo), hi), in that order (defined even when the bounds cross).
inline double clamp_min_max(double v, double lo, double hi) {
    const double low = v < lo ? lo : v;
    return hi < low ? hi : low;
}

// The fill-field gradient by central differences at the pixel nearest (x, y), clamped to the
// interior (needs W >= 3 and H >= 3).
struct FillFieldGradient {
    double gx = 0.0;
    double gy = 0.0;
};
FillFieldGradient fill_field_gradient(std::span<const float> F, const PlacementParams& params, double x, double y);
// The unit gradient, or (0, 0) when its length is at most 1e-8.
FillFieldGradient unit_fill_normal(const FillFieldGradient& g);

// --- Symmetry and lattice ---

struct SymmetryCount {
    std::uint64_t either = 0;
    std::uint64_t both = 0;
};
// Counts the sampled mirror pairs of the mask (rows 0, 2, 4, ..., pixels 2k and W - 1 - 2k), the
// sampled rows on up to `workers` workers (at most eight), in ranges of at least 64 of them, through
// `run` (empty: run_scoped_workers).
SymmetryCount count_mirror_pairs(std::span<const std::uint8_t> mask, std::uint64_t W, std::uint64_t H,
                                 std::size_t workers = 1, const ParallelRun& run = {});
// either >= 101 and both / either >= 0.94.
bool mask_is_mirror_symmetric(std::span<const std::uint8_t> mask, std::uint64_t W, std::uint64_t H,
                              std::size_t workers = 1, const ParallelRun& run = {});
// Sets symmetric, axis_x and origin_x (a lattice column on the axis when symmetric, else r).
void apply_mirror_symmetry(PlacementParams& params, bool symmetric);

// Appends the hexagonal lattice points whose fill sample is at least t, row by row, left to right;
// the rows are laid on up to `workers` workers (at most eight), in ranges of at least 16 rows.
// `beside`, when given, is run once on the calling thread while the workers lay the rows (after them
// when there are none): work of the caller's that neither reads nor changes the seeds. Given `run`,
// the rows are laid through it, and `beside` is run after them.
void lay_hex_lattice(const PlacementParams& params, std::span<const float> fill, SeedList& seeds,
                     std::size_t workers = 1, const std::function<void()>& beside = {},
                     const ParallelRun& run = {});

}  // namespace corv
