/*
 * Decides whether proposed stones call for a warning by sampling their discs against a mask of the
 * source ink. check_source_warning70z validates the frame, the footprints and the mask, then tests
 * each sample with on_ink and, if that misses, with covered; the first sample that neither accepts
 * ends the search with the warning. Without a mask the answer is no warning, though the frame and
 * footprints are still checked. collect_pre_edit_footprints builds a list of the kind the check
 * takes as pre_edit.
 */
#include "artwork/source_warning.hpp"

#include <cmath>

namespace corv {

namespace {

bool valid_footprint(const SourceFootprint& f) {
    return std::isfinite(f.x) && std::isfinite(f.y) && std::fabs(f.x) <= kMaxFootprintCoordinate &&
           std::fabs(f.y) <= kMaxFootprintCoordinate && std::isfinite(f.radius) && f.radius > 0.0 &&
           f.radius <= kMaxFootprintRadius;
}

bool valid_frame_side(double v) { return std::isfinite(v) && v > 0.0 && v <= kMaxSourceWarningFrame; }

// The pixel coordinate of a sample, or -1 when it falls before the mask; values past the far edge
// are returned as the edge count itself, which the caller treats as outside.
std::int64_t pixel_coordinate(double sample, double frame, std::uint64_t pixels) {
    // Sample 150 in a 300 mm frame of 1000 pixels gives pixel 500.
    const double v = std::floor(sample / frame * static_cast<double>(pixels));
    // The negated test also sends a value that is not a number outside.
    if (!(v >= 0.0)) return -1;
    // Compared as a double before the cast, since converting a value beyond the integer's range is
    // undefined.
    if (v >= static_cast<double>(pixels)) return static_cast<std::int64_t>(pixels);
    return static_cast<std::int64_t>(v);
}

bool on_ink(const InkMaskView& mask, double frame_width, double frame_height, double x, double y) {
    const std::int64_t col = pixel_coordinate(x, frame_width, mask.width);
    const std::int64_t row = pixel_coordinate(y, frame_height, mask.height);
    if (col < 0 || row < 0 || static_cast<std::uint64_t>(col) >= mask.width ||
        static_cast<std::uint64_t>(row) >= mask.height) {
        return false;
    }
    // Stays below the byte count, because the caller has matched width times height to it and the
    // test above bounds both coordinates.
    const std::uint64_t index = static_cast<std::uint64_t>(row) * mask.width + static_cast<std::uint64_t>(col);
    return mask.bytes[static_cast<std::size_t>(index)] > kInkThreshold;
}

bool covered(std::span<const SourceFootprint> pre_edit, double x, double y) {
    for (const SourceFootprint& f : pre_edit) {
        const double dx = x - f.x;
        const double dy = y - f.y;
        // Comparing squares needs no root, and a point on the rim counts as covered.
        if (dx * dx + dy * dy <= f.radius * f.radius) return true;
    }
    return false;
}

}  // namespace

std::expected<std::vector<SourceFootprint>, std::string> collect_pre_edit_footprints(
    std::span<const std::int64_t> change_indices, const std::unordered_map<std::uint64_t, SourceFootprint>& originals) {
    std::vector<SourceFootprint> out;
    for (std::int64_t i : change_indices) {
        // Must precede the cast below, which would turn -1 into a huge key and report a missing
        // footprint.
        if (i < 0) continue;
        auto it = originals.find(static_cast<std::uint64_t>(i));
        if (it == originals.end()) return std::unexpected(std::string(kMissingFootprintText));
        out.push_back(it->second);
    }
    return out;
}

std::expected<std::optional<std::string>, std::string> check_source_warning70z(
    double frame_width, double frame_height, std::optional<InkMaskView> mask,
    std::span<const SourceFootprint> pre_edit, std::span<const SourceFootprint> proposed, const CancelFlag& cancel) {
    // The cap on pre_edit bounds the linear search that covered makes for a sample off ink.
    if (!valid_frame_side(frame_width) || !valid_frame_side(frame_height) || pre_edit.size() > kMaxPreEditFootprints) {
        return std::unexpected(std::string("Unsupported source-warning contract"));
    }
    for (const auto* list : {&pre_edit, &proposed}) {
        for (const SourceFootprint& f : *list) {
            if (!valid_footprint(f)) return std::unexpected(std::string("Unsupported source-warning point"));
        }
    }
    if (is_cancelled(cancel)) return std::unexpected(std::string(kSourceWarningCancelledText));
    if (!mask) return std::nullopt;

    std::uint64_t pixels = 0;
    // A wrapped product could equal the byte count and let on_ink read past the mask.
    if (__builtin_mul_overflow(mask->width, mask->height, &pixels)) {
        return std::unexpected(std::string("Source mask dimension overflow"));
    }
    if (pixels < 1 || pixels > kMaxSourceWarningMaskPixels || pixels != mask->bytes.size()) {
        return std::unexpected(std::string("Unsupported source-warning mask"));
    }

    for (const SourceFootprint& stone : proposed) {
        // Asked again for each stone, so a cancel waits for at most 49 samples.
        if (is_cancelled(cancel)) return std::unexpected(std::string(kSourceWarningCancelledText));
        for (int i = -4; i <= 4; ++i) {
            for (int j = -4; j <= 4; ++j) {
                // Keeps the grid points inside the disc: 4 and 0 give 16 and stay on the rim, 3
                // and 3 give 18 and are dropped.
                if (i * i + j * j > 16) continue;
                // Multiplying by the radius first keeps the division in double; j / 4 alone would
                // be 0 for j = 3.
                const double sx = stone.x + stone.radius * j / 4;
                const double sy = stone.y + stone.radius * i / 4;
                if (on_ink(*mask, frame_width, frame_height, sx, sy)) continue;
                if (!covered(pre_edit, sx, sy)) return std::optional<std::string>(std::string(kSourceWarningText));
            }
        }
    }
    return std::nullopt;
}

}  // namespace corv
