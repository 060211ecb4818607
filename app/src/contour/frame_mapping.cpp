/*
 * Validates a request's frame and raster, then takes one of two paths to the research adapter.
 * Square pixels pass the request on unchanged; otherwise a lattice is chosen, an index table is
 * built per axis, the labels are copied through the tables and a derived request is sent instead.
 * The result of that second path gets the source raster's size back, with the mapping's figures
 * beside it. Failures travel as strings in std::expected, and the outer entry turns exceptions
 * into the same form.
 */
#include "contour/frame_mapping.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <numeric>

#include "common/json.hpp"

#include "common/scoped_workers.hpp"
#include "contour/contour_numbers.hpp"
#include "contour/contour_units.hpp"
#include "contour/research_adapter.hpp"

namespace corv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxRasterSide = 1000;

std::expected<std::int64_t, std::string> frame_side_units(double mm) {
    // NaN compares false with both bounds, so it needs the finiteness test to be refused.
    if (!std::isfinite(mm) || mm < 10 || mm > 600) {
        return std::unexpected(std::string("Contour frame must be between 10 and 600 mm."));
    }
    const std::int64_t units = round_to_units(mm * 10000);
    // The tolerance absorbs binary rounding of the product: 123.4567 mm passes as 1234567 units,
    // while 123.45678 mm lies 0.2 units off and is refused.
    if (std::fabs(mm * 10000 - static_cast<double>(units)) > 0.000001) {
        return std::unexpected(std::string("Contour frame must use cutting precision of 0.0001 mm."));
    }
    return units;
}

bool labels_valid(const ContourRequest& q) {
    const std::uint64_t pixels = q.rasterWidth * q.rasterHeight;
    // The sizes are compared first because the loop indexes both spans. The caller has already
    // bounded the sides, so the product cannot overflow.
    if (q.labels.size() != pixels || q.mask.size() != pixels) return false;
    for (std::uint64_t i = 0; i < pixels; ++i) {
        const std::uint8_t label = q.labels[i], m = q.mask[i];
        if (label > 16 || m > 1 || (label != 0) != (m != 0)) return false;
    }
    return true;
}

std::expected<nlohmann::json, std::string> map_frame(const ContourRequest& q, const std::atomic<bool>* cancel) {
    const auto frame_w = frame_side_units(q.frameWidthMm);
    if (!frame_w) return std::unexpected(frame_w.error());
    const auto frame_h = frame_side_units(q.frameHeightMm);
    if (!frame_h) return std::unexpected(frame_h.error());
    if (q.rasterWidth < 1 || q.rasterHeight < 1 || q.rasterWidth > kMaxRasterSide || q.rasterHeight > kMaxRasterSide) {
        return std::unexpected(std::string("Contour requires a prepared raster up to 1000 pixels per side."));
    }
    const auto W = static_cast<std::uint64_t>(*frame_w), H = static_cast<std::uint64_t>(*frame_h);
    // Cross-multiplied, W / w = H / h needs no division. A frame of 1000000 x 500000 units over
    // 400 x 200 pixels gives 2e8 on both sides; over 400 x 300 it gives 3e8 against 2e8 and is
    // resampled.
    if (static_cast<u128>(W) * q.rasterHeight == static_cast<u128>(H) * q.rasterWidth) {
        return run_nextgen_research_adapter(q, cancel);
    }
    const auto start = Clock::now();
    if (!labels_valid(q)) return std::unexpected(std::string("Invalid prepared Contour labels."));
    const RasterLattice lattice = choose_raster_lattice(W, H, std::max<std::uint64_t>(500, std::max(q.rasterWidth, q.rasterHeight)));
    const std::vector<std::uint64_t> columns = resample_raster_rows(0, lattice.width, lattice.pixel, W, q.rasterWidth);
    const std::vector<std::uint64_t> rows = resample_raster_rows(0, lattice.height, lattice.pixel, H, q.rasterHeight);
    std::vector<std::uint8_t> labels;
    labels.reserve(lattice.width * lattice.height);
    for (std::uint64_t j = 0; j < lattice.height; ++j) {
        if (cancel_requested(cancel)) {
            return std::unexpected(std::string("Contour raster mapping cancelled."));
        }
        for (std::uint64_t i = 0; i < lattice.width; ++i) labels.push_back(q.labels[rows[j] * q.rasterWidth + columns[i]]);
    }
    // Rebuilt from the resampled labels, so mask and labels still agree pixel by pixel.
    const std::vector<std::uint8_t> mask = to_binary_mask(labels);
    // The request as received but for its raster, which becomes the lattice's.
    ContourRequest derived = q;
    // These fields are spans over the local vectors, which must stay alive and unresized until the
    // adapter returns.
    derived.labels = labels;
    derived.mask = mask;
    derived.rasterWidth = lattice.width;
    derived.rasterHeight = lattice.height;
    // The frame shrinks to the whole lattice pixels, so that frame and raster keep square pixels
    // even where the lattice leaves a strip uncovered.
    derived.frameWidthMm = static_cast<double>(lattice.width * lattice.pixel) / 10000;
    derived.frameHeightMm = static_cast<double>(lattice.height * lattice.pixel) / 10000;
    // Taken before the adapter runs, so it covers the label check and the resampling only.
    const double mapping_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto result = run_nextgen_research_adapter(derived, cancel);
    if (!result) return result;
    (*result)["w"] = q.rasterWidth;
    (*result)["h"] = q.rasterHeight;
    nlohmann::json mapping = nlohmann::json::object();
    mapping["width"] = lattice.width;
    mapping["height"] = lattice.height;
    mapping["pitchMm"] = static_cast<double>(lattice.pixel) / 10000;
    // Cannot wrap below zero: the lattice either fits the frame exactly or has its counts rounded
    // down.
    mapping["rightInsetMm"] = static_cast<double>(W - lattice.width * lattice.pixel) / 10000;
    mapping["bottomInsetMm"] = static_cast<double>(H - lattice.height * lattice.pixel) / 10000;
    mapping["ms"] = mapping_ms;
    (*result)["geometryMetrics"]["rasterMapping"] = std::move(mapping);
    return result;
}

}  // namespace

// Prefers a lattice that covers both sides exactly with 500 to 1000 pixels on the longer one.
// Sides 1000000 and 500000 with target 500 give g = 500000 and f = 2; k = 250 then makes 500 x 250
// pixels of 2000 units.
RasterLattice choose_raster_lattice(std::uint64_t a, std::uint64_t b, std::uint64_t target) {
    const std::uint64_t g = std::gcd(a, b);
    const std::uint64_t m = std::max(a, b);
    const std::uint64_t f = m / g;
    if (f <= 1000) {
        const std::uint64_t k_lo = (500 + f - 1) / f, k_hi = 1000 / f;
        std::optional<std::uint64_t> best;
        std::uint64_t best_distance = 0;
        for (std::uint64_t k = k_lo; k <= k_hi; ++k) {
            // Only a divisor of g leaves a whole number of units per pixel.
            if (g % k != 0) continue;
            const std::uint64_t side = f * k;
            const std::uint64_t distance = side > target ? side - target : target - side;
            // The strict comparison keeps the smaller k on a tie: for f = 500 and target 750, side
            // 500 wins over 1000.
            if (!best || distance < best_distance) {
                best = k;
                best_distance = distance;
            }
        }
        if (best) return RasterLattice{a / g * *best, b / g * *best, g / *best};
    }
    // Rounding the pixel up keeps the longer side within the target. Sides 1000003 and 1000000
    // with target 500 give a pixel of 2001 and 499 x 499 pixels, leaving 1504 and 1501 units
    // uncovered.
    const std::uint64_t pixel = (m + target - 1) / target;
    return RasterLattice{a / pixel, b / pixel, pixel};
}

std::vector<std::uint64_t> resample_raster_rows(std::uint64_t first, std::uint64_t end, std::uint64_t pixel,
                                                std::uint64_t frame_side, std::uint64_t source_count) {
    std::vector<std::uint64_t> out;
    // A reversed range would wrap the unsigned difference; it yields an empty list instead.
    out.reserve(end > first ? end - first : 0);
    // Doubling keeps the half-pixel centre whole. With pixel 2000, frame 1000000 and 400 source
    // pixels, j = 0 .. 4 give 0, 1, 2, 2, 3. Centres inside the frame keep the index below
    // source_count.
    for (std::uint64_t j = first; j < end; ++j) out.push_back((2 * j + 1) * pixel * source_count / (2 * frame_side));
    return out;
}

std::vector<std::uint8_t> to_binary_mask(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = bytes[i] != 0 ? 1 : 0;
    return out;
}

std::expected<nlohmann::json, std::string> map_contour_raster_frame(const ContourRequest& request,
                                                                    const std::atomic<bool>* cancel) {
    // An internal fault must not end the process: it becomes the failure of this one request.
    try {
        return map_frame(request, cancel);
    } catch (...) {
        return std::unexpected(contour_worker_failure(std::current_exception()));
    }
}

}  // namespace corv
