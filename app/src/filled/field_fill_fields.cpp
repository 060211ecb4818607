#include "filled/field_fill_fields.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "common/scoped_workers.hpp"
#include "filled/byte_runs.hpp"
#include "filled/row_run_flood.hpp"

namespace corv {

void DistanceLineScratch::reserve(std::size_t n) {
    if (v.size() < n) v.resize(n);
    if (z.size() < n + 1) z.resize(n + 1);
    if (line.size() < n) line.resize(n);
    if (out.size() < n) out.resize(n);
}

void squared_distance_1d(std::span<const double> f, double w, std::span<double> d, DistanceLineScratch& scratch) {
    const std::size_t n = f.size();
    if (n == 0) return;
    // Only the envelope lists are touched here: callers may pass the scratch's own line buffers.
    if (scratch.v.size() < n) scratch.v.resize(n);
    if (scratch.z.size() < n + 1) scratch.z.resize(n + 1);
    if (scratch.g.size() < n) scratch.g.resize(n);
    std::uint32_t* v = scratch.v.data();
    double* z = scratch.z.data();
    // g[k] = f[v[k]] + w v[k]^2, the same expression the intersection takes for the vertex, kept.
    double* g = scratch.g.data();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    v[0] = 0;
    g[0] = f[0] + w * (0.0 * 0.0);
    z[0] = -kInf;
    z[1] = kInf;
    std::size_t k = 0;
    for (std::size_t q = 1; q < n; ++q) {
        const double qd = static_cast<double>(q);
        const double fq = f[q] + w * (qd * qd);
        double s = (fq - g[k]) / (2.0 * w * (qd - static_cast<double>(v[k])));
        // z[0] is -infinity, so only a degenerate s could reach k = 0 here; the guard keeps k in range.
        while (k > 0 && s <= z[k]) {
            --k;
            s = (fq - g[k]) / (2.0 * w * (qd - static_cast<double>(v[k])));
        }
        ++k;
        v[k] = static_cast<std::uint32_t>(q);
        g[k] = fq;
        z[k] = s;
        z[k + 1] = kInf;
    }
    k = 0;
    for (std::size_t q = 0; q < n; ++q) {
        const double qd = static_cast<double>(q);
        while (z[k + 1] < qd) ++k;
        const double dq = qd - static_cast<double>(v[k]);
        d[q] = w * (dq * dq) + f[v[k]];
    }
}

std::size_t distance_field_workers(std::uint64_t W, std::uint64_t H, std::size_t processors) {
    if (processors <= 1) return 1;
    if (W == 0 || H == 0 || W * H <= kDistanceFieldSerialPixels) return 1;
    return std::min(processors, kNextGenMaxWorkers);
}

namespace {

// Columns are moved between the row-major array and line buffers a block at a time, so each pass
// over the rows reads and writes whole cache lines.
constexpr std::uint64_t kV5ColumnBlock = 64;
constexpr std::uint64_t kV5PollStride = 128;

float v5_distance_of(double squared) { return static_cast<float>(std::sqrt(std::max(squared, 0.0))); }

// The transform of a line with no zero byte (every value 1e18), computed once per length and weight.
std::vector<double> v5_line_without_zero(std::uint64_t n, double w) {
    const std::vector<double> start(n, kDistanceFieldStart);
    std::vector<double> line(n);
    DistanceLineScratch scratch;
    squared_distance_1d(start, w, line, scratch);
    return line;
}

// The first pass over a line of the mask, whose values are only 0 and 1e18. Where the line has a
// zero byte the envelope's minimum is the nearest zero, w (q - p)^2 + 0, which two sweeps find
// directly (an equally near zero on the other side gives the same value); a line without a zero
// byte takes the envelope's own result for an all-1e18 line.
void v5_first_pass_row(const std::uint8_t* mask, std::uint64_t n, double w, double* out,
                       const std::vector<double>& without_zero) {
    constexpr double kNone = std::numeric_limits<double>::infinity();
    double left = kNone;
    for (std::uint64_t q = 0; q < n; ++q) {
        left = mask[q] == 0 ? 0.0 : left + 1.0;
        out[q] = left;
    }
    if (left == kNone) {
        std::copy(without_zero.begin(), without_zero.end(), out);
        return;
    }
    double right = kNone;
    for (std::uint64_t q = n; q-- > 0;) {
        right = mask[q] == 0 ? 0.0 : right + 1.0;
        const double dq = std::min(out[q], right);
        out[q] = w * (dq * dq);
    }
}

// Line buffers of a block of columns: every value the block uses is written before it is read.
using ColumnLines = std::vector<double, FieldAllocator<double>>;

// Transforms columns [x0, x1) (at most kV5ColumnBlock) of D along y with weight w and writes their
// distances to the same columns of `out`.
void v5_transform_column_block(const double* D, std::uint64_t W, std::uint64_t H, std::uint64_t x0, std::uint64_t x1,
                            double w, ColumnLines& block_in, ColumnLines& block_out,
                            DistanceLineScratch& scratch, float* out) {
    const std::uint64_t b = x1 - x0;
    // Column lines a few cache lines longer than H, so the block's lines do not all fall on the same
    // cache sets when H is a multiple of a large power of two.
    const std::uint64_t stride = H + 24;
    block_in.resize(kV5ColumnBlock * stride);
    block_out.resize(kV5ColumnBlock * stride);
    for (std::uint64_t y = 0; y < H; ++y) {
        const double* row = D + y * W + x0;
        for (std::uint64_t j = 0; j < b; ++j) block_in[j * stride + y] = row[j];
    }
    for (std::uint64_t j = 0; j < b; ++j) {
        squared_distance_1d(std::span<const double>(block_in.data() + j * stride, H), w,
                            std::span<double>(block_out.data() + j * stride, H), scratch);
    }
    for (std::uint64_t y = 0; y < H; ++y) {
        float* row = out + y * W + x0;
        for (std::uint64_t j = 0; j < b; ++j) row[j] = v5_distance_of(block_out[j * stride + y]);
    }
}

using V5WorkArray = std::vector<double, FieldAllocator<double>>;

std::expected<FieldF32, std::string> v5_serial_field(std::span<const std::uint8_t> mask, std::uint64_t W,
                                                  std::uint64_t H, double sx, double sy, const NextGenCancel& cancel,
                                                  V5WorkArray& D) {
    D.resize(W * H);
    FieldF32 out(W * H);
    const double wy = sy * sy;
    const double wx = sx * sx;
    // Columns first, as the first pass of v5_first_pass_row run down every column at once: one sweep
    // down the rows keeps the distance to the zero above, one sweep up takes the nearer of the two.
    constexpr double kNone = std::numeric_limits<double>::infinity();
    std::vector<double> above(W, kNone);
    for (std::uint64_t y = 0; y < H; ++y) {
        if (y % kV5PollStride == 0 && nextgen_cancel_requested(cancel)) return std::unexpected(kNextGenCancelled);
        const std::uint8_t* m = mask.data() + y * W;
        double* row = D.data() + y * W;
        for (std::uint64_t x = 0; x < W; ++x) {
            above[x] = m[x] == 0 ? 0.0 : above[x] + 1.0;
            row[x] = above[x];
        }
    }
    std::vector<double> below(W, kNone);
    for (std::uint64_t y = H; y-- > 0;) {
        const std::uint8_t* m = mask.data() + y * W;
        double* row = D.data() + y * W;
        for (std::uint64_t x = 0; x < W; ++x) {
            below[x] = m[x] == 0 ? 0.0 : below[x] + 1.0;
            const double dq = std::min(row[x], below[x]);
            row[x] = wy * (dq * dq);
        }
    }
    // Columns without a zero byte.
    std::vector<double> without_zero;
    for (std::uint64_t x = 0; x < W; ++x) {
        if (above[x] != kNone) continue;
        if (without_zero.empty()) without_zero = v5_line_without_zero(H, wy);
        for (std::uint64_t y = 0; y < H; ++y) D[y * W + x] = without_zero[y];
    }
    DistanceLineScratch scratch;
    std::vector<double> line(W);
    for (std::uint64_t y = 0; y < H; ++y) {
        if (y % kV5PollStride == 0 && nextgen_cancel_requested(cancel)) return std::unexpected(kNextGenCancelled);
        squared_distance_1d(std::span<const double>(D.data() + y * W, W), wx, line, scratch);
        float* row = out.data() + y * W;
        for (std::uint64_t x = 0; x < W; ++x) row[x] = v5_distance_of(line[x]);
    }
    return out;
}

std::expected<FieldF32, std::string> v5_parallel_field(std::span<const std::uint8_t> mask, std::uint64_t W,
                                                    std::uint64_t H, double sx, double sy,
                                                    const NextGenCancel& cancel, std::size_t workers,
                                                    V5WorkArray& D, const std::function<void()>& beside) {
    D.resize(W * H);
    FieldF32 out(W * H);
    const double wx = sx * sx;
    const double wy = sy * sy;
    const std::vector<ItemRange> row_slices = cut_into_ranges(H, workers);
    try {
        run_scoped_workers(row_slices.size(), [&](std::size_t k) {
            const ItemRange slice = row_slices[k];
            std::vector<double> without_zero;
            for (std::uint64_t y = slice.begin; y < slice.end; ++y) {
                const std::uint8_t* m = mask.data() + y * W;
                if (without_zero.empty() && std::find(m, m + W, std::uint8_t{0}) == m + W) {
                    without_zero = v5_line_without_zero(W, wx);
                }
                v5_first_pass_row(m, W, wx, D.data() + y * W, without_zero);
            }
        });
    } catch (...) {
        return std::unexpected(nextgen_worker_failure(std::current_exception()));
    }
    if (nextgen_cancel_requested(cancel)) return std::unexpected(kNextGenCancelled);
    const std::vector<ItemRange> column_bands = cut_into_ranges(W, workers);
    try {
        run_scoped_workers(column_bands.size(), [&](std::size_t k) {
            const ItemRange band = column_bands[k];
            DistanceLineScratch scratch;
            scratch.reserve(H);
            ColumnLines block_in, block_out;
            // Each worker writes only its own columns of the output.
            for (std::uint64_t x = band.begin; x < band.end; x += kV5ColumnBlock) {
                v5_transform_column_block(D.data(), W, H, x, std::min(band.end, x + kV5ColumnBlock), wy, block_in,
                                       block_out, scratch, out.data());
            }
        }, beside);
    } catch (...) {
        return std::unexpected(nextgen_worker_failure(std::current_exception()));
    }
    return out;
}

// The transform with the caller's working array, so that the field stage maps it only once. The
// caller's `beside` work, which must neither read nor change the field, runs on the calling thread
// while the workers transform the columns, or after the field when there are none; it does not run
// when the field fails.
std::expected<FieldF32, std::string> v5_distance_field_with(std::span<const std::uint8_t> mask, std::uint64_t W,
                                                            std::uint64_t H, double sx, double sy,
                                                            const NextGenCancel& cancel, std::size_t processors,
                                                            V5WorkArray& work,
                                                            const std::function<void()>& beside = nullptr) {
    if (nextgen_cancel_requested(cancel)) return std::unexpected(kNextGenCancelled);
    try {
        const std::size_t workers = W == 0 || H == 0 ? 1 : distance_field_workers(W, H, processors);
        if (workers <= 1) {
            std::expected<FieldF32, std::string> field =
                W == 0 || H == 0 ? FieldF32{} : v5_serial_field(mask, W, H, sx, sy, cancel, work);
            if (field && beside) beside();
            return field;
        }
        return v5_parallel_field(mask, W, H, sx, sy, cancel, workers, work, beside);
    } catch (...) {
        // Memory for the working arrays: the same internal error as a failed worker.
        return std::unexpected(nextgen_worker_failure(std::current_exception()));
    }
}

}  // namespace

std::expected<FieldF32, std::string> distance_field_nextgen_v5(std::span<const std::uint8_t> mask, std::uint64_t W,
                                                               std::uint64_t H, double sx, double sy,
                                                               const NextGenCancel& cancel, std::size_t processors) {
    V5WorkArray work;
    return v5_distance_field_with(mask, W, H, sx, sy, cancel, processors, work);
}

std::expected<FieldF32, std::string> distance_field_nextgen_v5(std::span<const std::uint8_t> mask, std::uint64_t W,
                                                               std::uint64_t H, double sx, double sy,
                                                               const NextGenCancel& cancel) {
    return distance_field_nextgen_v5(mask, W, H, sx, sy, cancel, reported_processor_count());
}

namespace {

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

// Four-neighbour flood from the stacked pixels (already set to `mark`) over zero mask bytes whose
// state is 0, setting them to `mark`; calls visit(i) once for every pixel it starts from or sets.
template <class Visit>
void v5_flood(std::span<const std::uint8_t> mask, std::uint64_t W, std::uint64_t H, std::vector<std::uint8_t>& state,
              std::vector<std::uint64_t>& stack, std::uint8_t mark, Visit visit) {
    flood_zero_bytes_by_row_runs(mask.data(), state.data(), W, W * H, stack, mark, visit);
}

// The smaller of two values, a NaN term skipped; the first on a tie.
float v5_min_skipping_nan(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}

// The enclosed background components of the mask: every one marked in `enclosed`, and the pixels
// of those of at least `minimum` pixels, in the order found.
struct EnclosedHoles {
    std::vector<std::uint8_t> enclosed;
    std::vector<std::vector<std::uint64_t>> holes;
};

EnclosedHoles find_enclosed_holes(std::span<const std::uint8_t> mask, std::uint64_t W, std::uint64_t H,
                                  std::uint64_t minimum) {
    const std::uint64_t n = W * H;
    EnclosedHoles found;
    std::vector<std::uint8_t> state(n, 0);
    std::vector<std::uint64_t> stack;
    auto seed_exterior = [&](std::uint64_t i) {
        if (mask[i] == 0 && state[i] == 0) {
            state[i] = 1;
            stack.push_back(i);
        }
    };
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
    v5_flood(mask, W, H, state, stack, 1, [](std::uint64_t) {});

    found.enclosed.assign(n, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        // Eight pixels of ink or of the exterior are passed at once.
        if (i + 8 <= n && no_zero_byte(eight_bytes_at(mask.data() + i) | eight_bytes_at(state.data() + i))) {
            i += 7;
            continue;
        }
        if (mask[i] != 0 || state[i] != 0) continue;
        state[i] = 2;
        stack.push_back(i);
        std::vector<std::uint64_t> pixels;
        v5_flood(mask, W, H, state, stack, 2, [&](std::uint64_t j) {
            pixels.push_back(j);
            found.enclosed[j] = 1;
        });
        if (pixels.size() >= minimum) found.holes.push_back(std::move(pixels));
    }
    return found;
}

}  // namespace

HoleAreaThresholds hole_area_thresholds(double sx, double sy, double r) {
    return {v5_area_threshold(3.9269908169872414, r, sx, sy, 12), v5_area_threshold(6.911503837897546, r, sx, sy, 24)};
}

std::expected<NextGenFields, std::string> compute_nextgen_v5_fields(std::span<const std::uint8_t> mask,
                                                                    std::uint64_t W, std::uint64_t H, double sx,
                                                                    double sy, double r, double t,
                                                                    const NextGenCancel& cancel,
                                                                    std::size_t processors) {
    NextGenFields fields;
    V5WorkArray work;
    // The hole analysis reads the mask alone: it runs on this thread while the workers transform
    // the edge field's columns.
    const HoleAreaThresholds areas = hole_area_thresholds(sx, sy, r);
    EnclosedHoles found;
    auto edge = v5_distance_field_with(mask, W, H, sx, sy, cancel, processors, work,
                                       [&] { found = find_enclosed_holes(mask, W, H, areas.minimum); });
    if (!edge) return std::unexpected(edge.error());
    fields.edge = std::move(*edge);

    try {
        const std::uint64_t n = W * H;
        const std::vector<std::uint8_t>& enclosed = found.enclosed;
        const std::vector<std::vector<std::uint64_t>>& holes = found.holes;
        if (holes.empty()) return fields;

        auto inscribed = v5_distance_field_with(enclosed, W, H, sx, sy, cancel, processors, work);
        if (!inscribed) return std::unexpected(inscribed.error());
        const auto narrow_limit = static_cast<float>(0.55 * r);
        const auto wide_limit = static_cast<float>(0.7 * r);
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
        if (fields.narrow_holes == 0 && fields.wide_holes == 0) return fields;
        auto hole_field = v5_distance_field_with(significant, W, H, sx, sy, cancel, processors, work);
        if (!hole_field) return std::unexpected(hole_field.error());
        const auto c1 = static_cast<float>(1.02 * r - t);
        const auto c2 = static_cast<float>(1.065 * r - t);
        FieldF32& fill = fields.fill_with_holes.emplace(n);
        const FieldF32& E = fields.edge;
        const FieldF32& A = *hole_field;
        if (fields.narrow_holes != 0 && fields.wide_holes != 0) {
            auto wide_field = v5_distance_field_with(wide, W, H, sx, sy, cancel, processors, work);
            if (!wide_field) return std::unexpected(wide_field.error());
            const FieldF32& B = *wide_field;
            for (std::uint64_t i = 0; i < n; ++i) {
                const float wide_term = B[i] - c2;
                const float hole_term = A[i] - c1;
                fill[i] = v5_min_skipping_nan(v5_min_skipping_nan(E[i], wide_term), hole_term);
            }
            fields.wide = std::move(*wide_field);
        } else if (fields.wide_holes != 0) {
            for (std::uint64_t i = 0; i < n; ++i) {
                const float hole_term = A[i] - c2;
                fill[i] = v5_min_skipping_nan(E[i], hole_term);
            }
            fields.wide = A;
        } else {
            for (std::uint64_t i = 0; i < n; ++i) {
                const float hole_term = A[i] - c1;
                fill[i] = v5_min_skipping_nan(E[i], hole_term);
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
