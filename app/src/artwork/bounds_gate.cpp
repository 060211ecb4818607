/*
 * Holds the checks and small steps that the bounds upload and analysis share. The functions keep
 * no state: the caller owns the cancel flag, the result object, the visited map and the fill
 * stack, and failures come back as fixed sentences.
 */
#include "artwork/bounds_gate.hpp"

#include <chrono>
#include <cmath>

#include "common/json.hpp"

#include "common/json_access.hpp"

namespace corv {

std::expected<std::uint64_t, std::string> check_bounds_request(const BoundsRequest& request) {
    if (request.schema != 1 || request.algorithm != kBoundsAlgorithm) {
        return std::unexpected("Unsupported native bounds contract");
    }
    std::uint64_t pixels = 0;
    // The overflow flag is needed because a wrapped product could look small: 2^32 by 2^32 wraps
    // to 0, which is below the limit. 1600 by 1600 is exactly 2,560,000 and passes.
    const bool overflow = __builtin_mul_overflow(request.width, request.height, &pixels);
    if (overflow || request.width == 0 || request.height == 0 || pixels > kMaxBoundsPixels) {
        return std::unexpected(
            "Bounds review supports imported sources up to2.56 million pixels. Use the existing manual framing "
            "controls for larger saved sources.");
    }
    if (request.mode != "alpha" && request.mode != "white") {
        return std::unexpected("Choose transparent margins or simple white paper first.");
    }
    return pixels;
}

std::expected<void, std::string> check_bounds_analysis_cancel(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return std::unexpected("Native bounds analysis cancelled");
    return {};
}

std::expected<void, std::string> check_import_advisory_cancel(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return std::unexpected("Native import advisory cancelled");
    return {};
}

nlohmann::json stamp_elapsed_ms(nlohmann::json result, MonotonicInstant start, MonotonicInstant now) {
    const auto elapsed = elapsed_since(start, now);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    // Whole seconds and the remainder are converted apart, then joined: 1.5 s gives 1 and
    // 500,000,000, hence 1500.0 ms.
    const auto nanos = elapsed - seconds;
    const double ms = (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
    result["elapsedMS"] = finite_or_null(ms);
    return result;
}

nlohmann::json stamp_elapsed_ms(nlohmann::json result, MonotonicInstant start) {
    return stamp_elapsed_ms(std::move(result), start, std::chrono::steady_clock::now());
}

void visit_background_pixel(std::size_t p, std::span<const std::uint8_t> pixels, std::span<std::uint8_t> visited,
                            std::uint32_t seed_color, std::vector<std::size_t>& stack) {
    if (visited[p] != 0) return;
    const std::uint8_t* px = pixels.data() + 4 * p;
    if (px[3] != 255) return;
    // Packed with red lowest: (250, 250, 245) gives 250 + 64,000 + 16,056,320 = 16,120,570. The
    // seed is masked to the same 24 bits, so its top byte has no effect.
    const std::uint32_t rgb = px[0] + 256U * px[1] + 65536U * px[2];
    if (rgb != (seed_color & 0xFFFFFFU)) return;
    // Marking before the push keeps a pixel from entering the stack twice when several neighbours
    // reach it.
    visited[p] = 1;
    stack.push_back(p);
}

}  // namespace corv
