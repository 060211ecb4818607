/*
 * Converts millimetres to whole millionths and proves the spacing of a finished set of centres in
 * integer arithmetic. The clearance check files centres into a bucket grid as it goes, so each new
 * one is compared with nearby earlier ones and not with the whole set.
 */
#include "portrait/exact_lengths.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/exact_rounding.hpp"
#include "common/int128.hpp"

namespace corv {
namespace {

constexpr std::int64_t kMicroPerMillimetre = 1000000;
// The bucket grid never grows beyond this many cells a side: a bucket wider than the pitch still
// holds every close pair within the neighbouring buckets, so huge frames or tiny pitches change
// only the work, never the answer.
constexpr std::int64_t kMaxBucketCells = 1024;

}  // namespace

std::expected<std::int64_t, std::string> to_exact_micro(double millimetres, const ExactLengthSentences& sentences) {
    if (!std::isfinite(millimetres) || std::fabs(millimetres) > 1000.0) {
        return std::unexpected(std::string(sentences.invalid));
    }
    const std::int64_t n = round_to_i64(millimetres * static_cast<double>(kMicroPerMillimetre));
    // Dividing back must give the very same double. 0.1234567 scales to 123456.7, rounds to 123457
    // and returns as 0.123457, so it is refused.
    if (static_cast<double>(n) / static_cast<double>(kMicroPerMillimetre) != millimetres) {
        return std::unexpected(std::string(sentences.imprecise));
    }
    return n;
}

std::expected<void, std::string> check_exact_clearance(std::span<const ExactCentre> centres, std::int64_t side,
                                                       std::int64_t hole, std::int64_t gap) {
    const auto refuse = [] { return std::unexpected(std::string("Final exact clearance failure; no result released")); };
    // The last test keeps hole + gap from overflowing.
    if (hole <= 0 || gap <= 0 || side < 0 || hole > std::numeric_limits<std::int64_t>::max() - gap) return refuse();
    const std::int64_t pitch = hole + gap;
    const i128 pitch2 = static_cast<i128>(pitch) * pitch;
    // No bucket is narrower than the pitch, so a pair that is too close is at most one bucket
    // apart on each axis. A side of 200,000,000 and a pitch of 2,500,000 give 80 cells; a pitch of
    // 100,000 gives buckets of 195,313 and 1,023 cells.
    const std::int64_t bucket = std::max(pitch, side / kMaxBucketCells + 1);
    const std::int64_t cells = side / bucket;
    // A centre at exactly side can land in index cells, and its neighbour in cells + 1, hence two
    // extra.
    const std::int64_t stride = cells + 2;
    if (centres.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return refuse();
    std::vector<std::int32_t> heads(static_cast<std::size_t>(stride * stride), -1);
    std::vector<std::int32_t> next(centres.size(), -1);
    for (std::size_t i = 0; i < centres.size(); ++i) {
        const ExactCentre& c = centres[i];
        // A centre outside the frame would be filed outside the grid.
        if (c.x < 0 || c.y < 0 || c.x > side || c.y > side) return refuse();
        const std::int64_t cx = c.x / bucket;
        const std::int64_t cy = c.y / bucket;
        for (std::int64_t by = std::max<std::int64_t>(cy - 1, 0); by <= std::min(cy + 1, cells + 1); ++by) {
            for (std::int64_t bx = std::max<std::int64_t>(cx - 1, 0); bx <= std::min(cx + 1, cells + 1); ++bx) {
                for (std::int32_t j = heads[static_cast<std::size_t>(bx + stride * by)]; j >= 0;
                     j = next[static_cast<std::size_t>(j)]) {
                    const ExactCentre& o = centres[static_cast<std::size_t>(j)];
                    const i128 dx = static_cast<i128>(c.x) - o.x;
                    const i128 dy = static_cast<i128>(c.y) - o.y;
                    // Exactly one pitch apart passes; duplicate centres, at distance 0, fail.
                    if (dx * dx + dy * dy < pitch2) return refuse();
                }
            }
        }
        const std::size_t head = static_cast<std::size_t>(cx + stride * cy);
        // Filed after its own check, so a centre never meets itself and each pair is tested once.
        next[i] = heads[head];
        heads[head] = static_cast<std::int32_t>(i);
    }
    return {};
}

}  // namespace corv
