/*
 * Turns a pixel mask into distance fields and combines them into one fill field that keeps extra
 * clearance around enclosed holes. Distances come from two passes of a one-dimensional
 * squared-distance transform, run on one thread for small masks and split over workers for larger
 * ones. The mask's own field comes first; a flood from the frame then separates outside pixels
 * from enclosed ones, and the enclosed pixels are grouped into holes, which are sorted by area and
 * inscribed radius into ignored, narrow and wide. The accepted holes get fields of their own,
 * which are shifted and merged with the first by a minimum. Cancellation and exceptions come back
 * as error strings in the expected result.
 */
#include "filled/filled_v5_fields.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <stdexcept>

#include "common/scoped_workers.hpp"

namespace corv {

// Grows the buffers and never shrinks them, so one scratch can serve lines of different lengths
// without allocating again once it has seen the longest.
void DistanceLineScratch::reserve(std::size_t n) {
    if (v.size() < n) v.resize(n);
    // One more than n, because k + 1 parabolas have k + 2 borders, counting the infinite ones at
    // both ends.
    if (z.size() < n + 1) z.resize(n + 1);
    if (line.size() < n) line.resize(n);
    if (out.size() < n) out.resize(n);
}

// Computes d[q] = min over p of w * (q - p)^2 + f[p] in linear time, as the lower envelope of one
// parabola per sample. w is the squared sample spacing and must be above zero, since the crossing
// formula divides by it. f and d must not overlap: the second loop still reads f at positions
// whose d may already be written. Samples should be finite, as two infinite ones would make a
// crossing NaN.
void squared_distance_1d(std::span<const double> f, double w, std::span<double> d, DistanceLineScratch& scratch) {
    const std::size_t n = f.size();
    if (n == 0) return;
    // Only the envelope lists are touched here: callers may pass the scratch's own line buffers.
    if (scratch.v.size() < n) scratch.v.resize(n);
    if (scratch.z.size() < n + 1) scratch.z.resize(n + 1);
    std::uint32_t* v = scratch.v.data();
    double* z = scratch.z.data();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // v[k] is the sample whose parabola is lowest between z[k] and z[k + 1]. The closing border is
    // kept at +infinity, which is what stops the walk in the second loop.
    v[0] = 0;
    z[0] = -kInf;
    z[1] = kInf;
    std::size_t k = 0;
    for (std::size_t q = 1; q < n; ++q) {
        const double qd = static_cast<double>(q);
        const double fq = f[q] + w * (qd * qd);
        double vd = static_cast<double>(v[k]);
        // Position where the parabola of q meets the last one kept; to the right of it q is lower.
        // With f = {0, 9, 0} and w = 1, sample 1 crosses sample 0 at 5. Sample 2 then crosses
        // sample 1 at -3, which is left of 5, so sample 1 is dropped, and crosses sample 0 at 1.
        // The result is d = {0, 1, 0}.
        double s = (fq - (f[v[k]] + w * (vd * vd))) / (2.0 * w * (qd - vd));
        // z[0] is -infinity, so only a degenerate s could reach k = 0 here; the guard keeps k in range.
        while (k > 0 && s <= z[k]) {
            // The last parabola would win only to the right of a point where q is already lower,
            // so it is nowhere the minimum and the crossing is taken again with the one before it.
            --k;
            vd = static_cast<double>(v[k]);
            s = (fq - (f[v[k]] + w * (vd * vd))) / (2.0 * w * (qd - vd));
        }
        ++k;
        v[k] = static_cast<std::uint32_t>(q);
        z[k] = s;
        z[k + 1] = kInf;
    }
    // Both q and the borders rise, so k only moves forward and this loop is linear too. At an
    // exact border the left parabola is kept, which gives the same value.
    k = 0;
    for (std::size_t q = 0; q < n; ++q) {
        const double qd = static_cast<double>(q);
        while (z[k + 1] < qd) ++k;
        const double dq = qd - static_cast<double>(v[k]);
        d[q] = w * (dq * dq) + f[v[k]];
    }
}

// Gives 1 when threads would not pay off: a single processor, an empty field, or at most
// kDistanceFieldSerialPixels pixels. A result of 1 selects the serial path.
std::size_t distance_field_workers(std::uint64_t W, std::uint64_t H, std::size_t processors) {
    if (processors <= 1) return 1;
    if (W == 0 || H == 0 || W * H <= kDistanceFieldSerialPixels) return 1;
    return std::min(processors, kNextGenMaxWorkers);
}

namespace {

// Columns are moved between the row-major array and line buffers a block at a time, so each pass
// over the rows reads and writes whole cache lines.
constexpr std::uint64_t kColumnBlock = 16;
// In the serial column pass x advances by 16, so a stride of 128 polls at every eighth block; the
// row pass polls at every 128th row.
constexpr std::uint64_t kPollStride = 128;

// The clamp to zero keeps a slightly negative rounding result from turning into NaN under the
// root.
float v5_distance_of(double squared) { return static_cast<float>(std::sqrt(std::max(squared, 0.0))); }

// Zero mask bytes are the sources at distance 0, and nonzero bytes start at a large value that the
// passes lower. The frame is not a source, so nonzero pixels reaching it are measured to zero
// pixels alone.
void fill_from_mask(const std::uint8_t* mask, double* row, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) row[i] = mask[i] != 0 ? kDistanceFieldStart : 0.0;
}

// Transforms columns [x0, x1) (at most kColumnBlock) of D along y with weight w. When `out` is given,
// writes the distances there; otherwise writes the squared distances back into D.
void transform_column_block(double* D, std::uint64_t W, std::uint64_t H, std::uint64_t x0, std::uint64_t x1, double w,
                            std::vector<double>& block_in, std::vector<double>& block_out,
                            DistanceLineScratch& scratch, float* out) {
    // The last block of a range can be narrower than kColumnBlock.
    const std::uint64_t b = x1 - x0;
    // Sized for a full block even when b is smaller, so the buffers keep their size from one call
    // to the next. Column j lies contiguously at j * H, which is the layout the line transform
    // needs.
    block_in.resize(kColumnBlock * H);
    block_out.resize(kColumnBlock * H);
    for (std::uint64_t y = 0; y < H; ++y) {
        const double* row = D + y * W + x0;
        for (std::uint64_t j = 0; j < b; ++j) block_in[j * H + y] = row[j];
    }
    for (std::uint64_t j = 0; j < b; ++j) {
        squared_distance_1d(std::span<const double>(block_in.data() + j * H, H), w,
                            std::span<double>(block_out.data() + j * H, H), scratch);
    }
    if (out != nullptr) {
        for (std::uint64_t y = 0; y < H; ++y) {
            float* row = out + y * W + x0;
            for (std::uint64_t j = 0; j < b; ++j) row[j] = v5_distance_of(block_out[j * H + y]);
        }
    } else {
        for (std::uint64_t y = 0; y < H; ++y) {
            double* row = D + y * W + x0;
            for (std::uint64_t j = 0; j < b; ++j) row[j] = block_out[j * H + y];
        }
    }
}

// Columns first, rows second. The squared distance is a sum of a y part and an x part, so the
// passes can run in either order, provided the second one starts from the finished squares of the
// first. Roots are taken only at the end.
std::expected<FieldF32, std::string> serial_field(std::span<const std::uint8_t> mask, std::uint64_t W,
                                                  std::uint64_t H, double sx, double sy, const NextGenCancel& cancel) {
    std::vector<double> D(W * H);
    FieldF32 out(W * H);
    fill_from_mask(mask.data(), D.data(), W * H);
    DistanceLineScratch scratch;
    scratch.reserve(std::max(W, H));
    std::vector<double> block_in, block_out;
    const double wy = sy * sy;
    const double wx = sx * sx;
    for (std::uint64_t x = 0; x < W; x += kColumnBlock) {
        if (x % kPollStride == 0 && nextgen_cancel_requested(cancel)) return std::unexpected(kNextGenCancelled);
        transform_column_block(D.data(), W, H, x, std::min(W, x + kColumnBlock), wy, block_in, block_out, scratch,
                               nullptr);
    }
    std::vector<double> line(W);
    for (std::uint64_t y = 0; y < H; ++y) {
        if (y % kPollStride == 0 && nextgen_cancel_requested(cancel)) return std::unexpected(kNextGenCancelled);
        // The result goes to a separate line because the transform cannot work in place.
        squared_distance_1d(std::span<const double>(D.data() + y * W, W), wx, line, scratch);
        float* row = out.data() + y * W;
        for (std::uint64_t x = 0; x < W; ++x) row[x] = v5_distance_of(line[x]);
    }
    return out;
}

// Rows first, columns second, the reverse of the serial path, so the starting values can be
// written row by row inside the workers and the last pass can write distances straight to the
// output. Cancellation is polled between the two passes and not inside them.
std::expected<FieldF32, std::string> parallel_field(std::span<const std::uint8_t> mask, std::uint64_t W,
                                                    std::uint64_t H, double sx, double sy,
                                                    const NextGenCancel& cancel, std::size_t workers) {
    std::vector<double> D(W * H);
    FieldF32 out(W * H);
    const double wx = sx * sx;
    const double wy = sy * sy;
    const std::vector<ItemRange> row_slices = cut_into_ranges(H, workers);
    try {
        run_scoped_workers(row_slices.size(), [&](std::size_t k) {
            const ItemRange slice = row_slices[k];
            DistanceLineScratch scratch;
            scratch.reserve(W);
            for (std::uint64_t y = slice.begin; y < slice.end; ++y) {
                double* row = D.data() + y * W;
                // The starting values go into the scratch line, so the row of D can take the
                // result without overlapping the input.
                fill_from_mask(mask.data() + y * W, scratch.line.data(), W);
                squared_distance_1d(std::span<const double>(scratch.line.data(), W), wx, std::span<double>(row, W),
                                    scratch);
            }
        });
    } catch (...) {
        return std::unexpected(nextgen_worker_failure(std::current_exception()));
    }
    // Every row must be finished before the column pass begins, since each column reads one value
    // from all of them.
    if (nextgen_cancel_requested(cancel)) return std::unexpected(kNextGenCancelled);
    const std::vector<ItemRange> column_bands = cut_into_ranges(W, workers);
    try {
        run_scoped_workers(column_bands.size(), [&](std::size_t k) {
            const ItemRange band = column_bands[k];
            DistanceLineScratch scratch;
            scratch.reserve(H);
            std::vector<double> block_in, block_out;
            // Each worker writes only its own columns of the output.
            for (std::uint64_t x = band.begin; x < band.end; x += kColumnBlock) {
                transform_column_block(D.data(), W, H, x, std::min(band.end, x + kColumnBlock), wy, block_in,
                                       block_out, scratch, out.data());
            }
        });
    } catch (...) {
        return std::unexpected(nextgen_worker_failure(std::current_exception()));
    }
    return out;
}

}  // namespace

// Distance from each pixel to the nearest zero byte of the mask, in the unit of sx and sy, the
// pixel's width and height. The mask must hold at least W * H bytes; this is not checked. If it
// has no zero byte, values stay near the square root of kDistanceFieldStart instead of signalling
// an error.
std::expected<FieldF32, std::string> distance_field_nextgen_v5(std::span<const std::uint8_t> mask, std::uint64_t W,
                                                               std::uint64_t H, double sx, double sy,
                                                               const NextGenCancel& cancel, std::size_t processors) {
    if (nextgen_cancel_requested(cancel)) return std::unexpected(kNextGenCancelled);
    // An empty field is a success, but a cancellation already requested takes precedence over it.
    if (W == 0 || H == 0) return FieldF32{};
    try {
        const std::size_t workers = distance_field_workers(W, H, processors);
        if (workers <= 1) return serial_field(mask, W, H, sx, sy, cancel);
        return parallel_field(mask, W, H, sx, sy, cancel, workers);
    } catch (...) {
        // Memory for the working arrays: the same internal error as a failed worker.
        return std::unexpected(nextgen_worker_failure(std::current_exception()));
    }
}

std::expected<FieldF32, std::string> distance_field_nextgen_v5(std::span<const std::uint8_t> mask, std::uint64_t W,
                                                               std::uint64_t H, double sx, double sy,
                                                               const NextGenCancel& cancel) {
    return distance_field_nextgen_v5(mask, W, H, sx, sy, cancel, reported_processor_count());
}

namespace {

// Converts an area of constant * r^2 into a number of pixels, never below floor_value. Casting a
// double outside the range of uint64 is undefined, so NaN returns the floor, values from 2^64 up
// saturate, and zero or negative ones count as 0.
std::uint64_t v5_area_threshold(double constant, double r, double sx, double sy, std::uint64_t floor_value) {
    const double value = constant * (r * r) / (sx * sy);
    if (std::isnan(value)) return floor_value;
    const double rounded = std::round(value);
    std::uint64_t count = 0;
    if (rounded >= 18446744073709551616.0) {
        count = std::numeric_limits<std::uint64_t>::max();
    } else if (rounded > 0.0) {
        count = static_cast<std::uint64_t>(rounded);
    }
    return std::max(count, floor_value);
}

// Four-neighbour flood from the queued pixels over zero mask bytes whose state is 0, setting them to
// `mark`; calls visit(i) for every pixel taken from the queue.
template <class Visit>
void v5_flood(std::span<const std::uint8_t> mask, std::uint64_t W, std::uint64_t H, std::vector<std::uint8_t>& state,
              std::deque<std::uint64_t>& queue, std::uint8_t mark, Visit visit) {
    // A pixel is marked when it is queued, not when it is taken out, so it enters the queue at
    // most once. Callers must mark their seeds the same way, and the mark must not be 0.
    auto offer = [&](std::uint64_t j) {
        if (mask[j] == 0 && state[j] == 0) {
            state[j] = mark;
            queue.push_back(j);
        }
    };
    while (!queue.empty()) {
        const std::uint64_t i = queue.front();
        queue.pop_front();
        visit(i);
        const std::uint64_t x = i % W;
        const std::uint64_t y = i / W;
        // The x checks keep a step from wrapping into the neighbouring row. Diagonal neighbours
        // are not offered, so areas touching only at a corner stay separate.
        if (x > 0) offer(i - 1);
        if (x + 1 < W) offer(i + 1);
        if (y > 0) offer(i - W);
        if (y + 1 < H) offer(i + W);
    }
}

// fmin returns the other operand when one is NaN, so a NaN term drops out instead of spreading
// into the result.
float v5_min_skipping_nan(float a, float b) { return std::fmin(a, b); }

}  // namespace

// With sx = sy = 0.5 and r = 1 the values 15.7 and 27.6 round to 16 and 28 pixels. With sx = sy =
// 1 they would be 4 and 7, so the floors 12 and 24 apply.
HoleAreaThresholds hole_area_thresholds(double sx, double sy, double r) {
    return {v5_area_threshold(3.9269908169872414, r, sx, sy, 12), v5_area_threshold(6.911503837897546, r, sx, sy, 24)};
}

// r and t must be in the unit of sx and sy, because they are compared with and subtracted from
// distances. Without an accepted hole, fill is a copy of edge and the hole and wide fields stay as
// constructed.
std::expected<NextGenFields, std::string> compute_nextgen_v5_fields(std::span<const std::uint8_t> mask,
                                                                    std::uint64_t W, std::uint64_t H, double sx,
                                                                    double sy, double r, double t,
                                                                    const NextGenCancel& cancel,
                                                                    std::size_t processors) {
    NextGenFields fields;
    auto edge = distance_field_nextgen_v5(mask, W, H, sx, sy, cancel, processors);
    if (!edge) return std::unexpected(edge.error());
    fields.edge = std::move(*edge);

    try {
        const HoleAreaThresholds areas = hole_area_thresholds(sx, sy, r);
        const std::uint64_t n = W * H;
        // 0 is not visited, 1 is reached from the frame, 2 belongs to an enclosed hole. Nonzero
        // mask pixels keep 0.
        std::vector<std::uint8_t> state(n, 0);
        std::deque<std::uint64_t> queue;
        auto seed_exterior = [&](std::uint64_t i) {
            if (mask[i] == 0 && state[i] == 0) {
                state[i] = 1;
                queue.push_back(i);
            }
        };
        // With H = 0 the index (H - 1) * W would wrap around, so an empty mask must skip the
        // seeding.
        if (n != 0) {
            for (std::uint64_t x = 0; x < W; ++x) {
                seed_exterior(x);
                seed_exterior((H - 1) * W + x);
            }
            for (std::uint64_t y = 0; y < H; ++y) {
                seed_exterior(y * W);
                seed_exterior(y * W + W - 1);
            }
        }
        // Afterwards a zero mask pixel whose state is still 0 cannot be reached from the frame,
        // which is what makes it part of a hole.
        v5_flood(mask, W, H, state, queue, 1, [](std::uint64_t) {});

        std::vector<std::uint8_t> enclosed(n, 0);
        std::vector<std::vector<std::uint64_t>> holes;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (mask[i] != 0 || state[i] != 0) continue;
            // The seed is marked by hand because the flood marks only the neighbours it queues.
            state[i] = 2;
            queue.push_back(i);
            std::vector<std::uint64_t> pixels;
            v5_flood(mask, W, H, state, queue, 2, [&](std::uint64_t j) {
                pixels.push_back(j);
                enclosed[j] = 1;
            });
            // Holes below the minimum area are not listed, though their pixels stay set in
            // enclosed.
            if (pixels.size() >= areas.minimum) holes.push_back(std::move(pixels));
        }
        if (holes.empty()) {
            fields.fill = fields.edge;
            return fields;
        }

        // Inside a hole this is the distance to the nearest pixel that is not enclosed, so its
        // maximum over the hole approximates the inscribed radius.
        auto inscribed = distance_field_nextgen_v5(enclosed, W, H, sx, sy, cancel, processors);
        if (!inscribed) return std::unexpected(inscribed.error());
        // For r = 2 the limits are 1.1 and 1.4. A hole with maximum 1.0 is ignored whatever its
        // area, one with 1.2 is narrow unless its area reaches areas.wide, and one with 1.5 is
        // wide.
        const auto narrow_limit = static_cast<float>(0.55 * r);
        const auto wide_limit = static_cast<float>(0.7 * r);
        // Both masks start at 1 and get zeros in the holes, because the distance field measures
        // towards zero bytes. significant covers narrow and wide holes, wide only the latter.
        std::vector<std::uint8_t> significant(n, 1);
        std::vector<std::uint8_t> wide(n, 1);
        for (const auto& hole : holes) {
            float m = 0.0F;
            for (const std::uint64_t i : hole) {
                const float v = (*inscribed)[i];
                if (!std::isnan(v) && v > m) m = v;
            }
            if (m < narrow_limit) continue;
            for (const std::uint64_t i : hole) significant[i] = 0;
            if (m >= wide_limit || hole.size() >= areas.wide) {
                for (const std::uint64_t i : hole) wide[i] = 0;
                ++fields.wide_holes;
            } else {
                ++fields.narrow_holes;
            }
        }
        if (fields.narrow_holes == 0 && fields.wide_holes == 0) {
            fields.fill = fields.edge;
            return fields;
        }
        auto hole_field = distance_field_nextgen_v5(significant, W, H, sx, sy, cancel, processors);
        if (!hole_field) return std::unexpected(hole_field.error());
        // Clearances taken off the hole distances; for positive r the one for wide holes is
        // larger. With r = 2 and t = 0.5 they are 1.54 and 1.63, so a pixel 2 from the nearest
        // edge and 3 from a narrow hole gets min(2, 3 - 1.54) = 1.46.
        const auto c1 = static_cast<float>(1.02 * r - t);
        const auto c2 = static_cast<float>(1.065 * r - t);
        fields.fill.resize(n);
        const FieldF32& E = fields.edge;
        const FieldF32& A = *hole_field;
        // With both kinds present, A is the distance to the nearest hole of either kind and B to
        // the nearest wide one. A pixel closest to a wide hole has A equal to B, and the larger c2
        // then decides.
        if (fields.narrow_holes != 0 && fields.wide_holes != 0) {
            auto wide_field = distance_field_nextgen_v5(wide, W, H, sx, sy, cancel, processors);
            if (!wide_field) return std::unexpected(wide_field.error());
            const FieldF32& B = *wide_field;
            for (std::uint64_t i = 0; i < n; ++i) {
                const float wide_term = B[i] - c2;
                const float hole_term = A[i] - c1;
                fields.fill[i] = v5_min_skipping_nan(v5_min_skipping_nan(E[i], wide_term), hole_term);
            }
            // Moved only after the loop, since B refers to this field.
            fields.wide = std::move(*wide_field);
        } else if (fields.wide_holes != 0) {
            for (std::uint64_t i = 0; i < n; ++i) {
                const float hole_term = A[i] - c2;
                fields.fill[i] = v5_min_skipping_nan(E[i], hole_term);
            }
            // All accepted holes are wide here, so the hole field is the wide field as well. It
            // has to be copied before hole_field is moved out below, because A refers to it.
            fields.wide = A;
        } else {
            // Only narrow holes: the smaller clearance applies and the wide field is left unset.
            for (std::uint64_t i = 0; i < n; ++i) {
                const float hole_term = A[i] - c1;
                fields.fill[i] = v5_min_skipping_nan(E[i], hole_term);
            }
        }
        fields.hole = std::move(*hole_field);
    } catch (...) {
        return std::unexpected(nextgen_worker_failure(std::current_exception()));
    }
    return fields;
}

std::expected<NextGenFields, std::string> compute_nextgen_v5_fields(std::span<const std::uint8_t> mask,
                                                                    std::uint64_t W, std::uint64_t H, double sx,
                                                                    double sy, double r, double t,
                                                                    const NextGenCancel& cancel) {
    return compute_nextgen_v5_fields(mask, W, H, sx, sy, r, t, cancel, reported_processor_count());
}

}  // namespace corv
