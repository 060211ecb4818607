#pragma once
// Exact squared Euclidean distance of every node of the half-pixel lattice of a binary mask to the
// nearest background node, in three forms (threaded, single-threaded, bounded to the foreground's
// box) that give the same field. Also the shared processor count of the contour engine.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/field_storage.hpp"
#include "common/scoped_workers.hpp"

namespace corv {

using FieldValues = std::vector<std::uint32_t, FieldAllocator<std::uint32_t>>;

// (2w + 1) x (2h + 1) nodes, row-major; node (row i, column j) lies at (j/2, i/2) pixels from the
// raster's top-left corner. A value is the squared distance in half-pixel steps to the nearest
// background node; nodes on the lattice border or touching a background pixel hold 0.
struct LatticeDistanceField {
    std::uint64_t width_px = 0;
    std::uint64_t height_px = 0;
    FieldValues values;

    std::uint64_t lattice_columns() const { return 2 * width_px + 1; }
    std::uint64_t lattice_rows() const { return 2 * height_px + 1; }
    std::uint32_t at(std::uint64_t row, std::uint64_t column) const {
        return values[row * lattice_columns() + column];
    }
};

// Inclusive pixel box (of the foreground, where a function says so).
struct PixelBox {
    std::uint64_t min_x = 0;
    std::uint64_t max_x = 0;
    std::uint64_t min_y = 0;
    std::uint64_t max_y = 0;
    friend bool operator==(const PixelBox&, const PixelBox&) = default;
};

// The job's cancel flag as the engine reads it: absent, or set (true) when cancel was requested.
using CancelSignal = const std::atomic<bool>*;

// Lattices with fewer nodes than this are computed on the calling thread.
inline constexpr std::uint64_t kThreadedFieldMinNodes = 60'000;
// The bounded form goes threaded from this many interior box nodes (with at least two workers).
inline constexpr std::uint64_t kThreadedBoxMinNodes = 40'000;

// Worker threads the contour engine may use: the logical processors the system reports (0 read as 1),
// at most 8; computed once per process.
unsigned contour_worker_count();
inline unsigned processor_count() { return contour_worker_count(); }

// Mask: at least w*h bytes, row-major, non-zero = foreground. nullopt means cancelled.
std::optional<LatticeDistanceField> compute_distance_field(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                           std::uint64_t h, CancelSignal cancel);
// compute_distance_field with `processors` in place of contour_worker_count() (tests and benchmarks
// use it to compare worker counts; any value gives the same field).
std::optional<LatticeDistanceField> compute_distance_field_using(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                                 std::uint64_t h, unsigned processors,
                                                                 CancelSignal cancel);
// Never cancelled.
LatticeDistanceField compute_distance_field_serial(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                   std::uint64_t h);
// Works only inside the foreground's bounding box; `workers` below 2 means single-threaded.
std::optional<LatticeDistanceField> compute_distance_field_bounded(std::span<const std::uint8_t> mask,
                                                                   std::uint64_t w, std::uint64_t h,
                                                                   unsigned workers, CancelSignal cancel);
// The same, its threaded phases run as rounds of the caller's kept team (run_scoped_team), which
// should have at least `workers` members; no team (nullptr) is the form above.
std::optional<LatticeDistanceField> compute_distance_field_bounded(std::span<const std::uint8_t> mask,
                                                                   std::uint64_t w, std::uint64_t h,
                                                                   unsigned workers, CancelSignal cancel,
                                                                   const TeamRound* team);
// The same, for a caller that has found the mask's foreground box already (`box` is foreground_box's
// answer for this mask): the box is not looked for again.
std::optional<LatticeDistanceField> compute_distance_field_bounded(std::span<const std::uint8_t> mask,
                                                                   std::uint64_t w, std::uint64_t h,
                                                                   const std::optional<PixelBox>& box,
                                                                   unsigned workers, CancelSignal cancel,
                                                                   const TeamRound* team);

// The field of a window cut out of a mask that has no background outside it, as far as it matters to
// the caller: each node holds the smaller of far^2 and its squared distance in half-pixel steps to the
// nearest background node, the window's border not counting as background (a node with no background
// in the window holds far^2). So every value below far^2 is exact, for a window only as wide as the
// places whose distance the caller needs, with no margin that keeps a border away. `far` is taken in
// [1, kWindowFieldMaxFar]. Threaded as compute_distance_field; nullopt means cancelled. `beside`, when
// given, runs once on the calling thread before the call returns, whatever its outcome: while the
// workers compute the field's rows where there are workers (work of the caller's own that does not
// read the field).
inline constexpr std::uint32_t kWindowFieldMaxFar = 65'535;
std::optional<LatticeDistanceField> compute_window_distance_field(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                                  std::uint64_t h, std::uint32_t far,
                                                                  CancelSignal cancel,
                                                                  const std::function<void()>& beside = nullptr);

// The field's values at the pixel centres alone, w x h row-major: pixel (r, c) holds node
// (2r + 1, 2c + 1) of compute_distance_field's lattice, the same number, for a quarter of the
// storage and half the envelope rows. Threaded as compute_distance_field; nullopt means cancelled.
// `finish`, when given, is called once for every pixel row with that row's values as soon as they are
// final, on the thread that computed them (rows of one call may finish on several threads at once):
// a caller that turns the distances into values of its own does so while the row is in the cache.
using CentreRowSink = std::function<void(std::uint64_t row, std::span<const std::uint32_t> values)>;
std::optional<FieldValues> compute_pixel_centre_distances(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                          std::uint64_t h, CancelSignal cancel,
                                                          const CentreRowSink& finish = nullptr);
// The same into storage the caller holds (w * h entries, whatever they hold before): a caller that
// turns each finished row into values of its own in place needs no second buffer. False means
// cancelled, the storage then holding nothing of use.
bool compute_pixel_centre_distances_into(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h,
                                         std::span<std::uint32_t> values, CancelSignal cancel,
                                         const CentreRowSink& finish = nullptr);

// The field's values at the pixel centres of `box` alone, for a mask whose every pixel outside `box`
// is background: entry (r - box.min_y) * (box.max_x - box.min_x + 1) + (c - box.min_x) holds node
// (2r + 1, 2c + 1) of the lattice, the same number compute_distance_field_bounded gives, without the
// lattice's edge nodes or the zeros outside the box. Threaded as compute_distance_field_bounded is on
// the foreground's box, by the box's interior nodes, with `workers`; nullopt means cancelled.
std::optional<FieldValues> compute_box_centre_distances(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                        const PixelBox& box, unsigned workers, CancelSignal cancel);
// The same on rounds of the caller's kept team, as compute_distance_field_bounded's second form.
std::optional<FieldValues> compute_box_centre_distances(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                        const PixelBox& box, unsigned workers, CancelSignal cancel,
                                                        const TeamRound* team);

// Lower envelope of the parabolas f[q] + (p - q)^2: out[p] = min over q of f[q] + (p - q)^2. All four
// sequences have the same length n >= 1; v and z are scratch.
void edt_lower_envelope(std::span<const std::int64_t> f, std::span<std::int64_t> v, std::span<std::int64_t> z,
                        std::span<std::int64_t> out);

}  // namespace corv
