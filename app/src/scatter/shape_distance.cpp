#include "scatter/shape_distance.hpp"

#include "common/exact_rounding.hpp"
#include "common/float_bits.hpp"
#include "common/portable_math.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corv {
namespace {

constexpr double kFar = std::numeric_limits<double>::infinity();
// The transform's window: beyond this many cells a field is not one the studio makes.
constexpr std::int64_t kMaxWindowCells = 8'000'000;

// The mask is read eight cells at a time: a word of zero bytes is eight uncovered cells.
std::uint64_t eight_cells(const std::uint8_t* at) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// Eight cells at once: 1 in each byte whose cell is uncovered, 0 in the others. Bytes never carry
// into each other ((b & 0x7f) + 0x7f stays below 0x100), so the order of the bytes does not matter.
std::uint64_t uncovered_bytes(std::uint64_t cells) {
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    const std::uint64_t covered = ((cells & kLow7) + kLow7) | cells;  // high bit set where the byte is not 0
    return (~covered >> 7) & kOnes;
}

// The place of the first covered cell of a line's [0, n), or n.
std::int64_t first_covered(const std::uint8_t* line, std::int64_t n) {
    std::int64_t i = 0;
    // Most rows of a field are empty: 32 cells a step until a group holds a covered one.
    for (; i + 32 <= n; i += 32) {
        if ((eight_cells(line + i) | eight_cells(line + i + 8) | eight_cells(line + i + 16) |
             eight_cells(line + i + 24)) != 0) {
            break;
        }
    }
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t word = eight_cells(line + i);
        if (word == 0) continue;
        if constexpr (std::endian::native == std::endian::little) return i + std::countr_zero(word) / 8;
        break;
    }
    for (; i < n; ++i) {
        if (line[i] != 0) return i;
    }
    return n;
}

// The place of the last covered cell of a line whose cell `first` is covered, among [first, n).
std::int64_t last_covered(const std::uint8_t* line, std::int64_t first, std::int64_t n) {
    std::int64_t end = n;
    for (; end - 8 >= first; end -= 8) {
        const std::uint64_t word = eight_cells(line + end - 8);
        if (word == 0) continue;
        if constexpr (std::endian::native == std::endian::little) return end - 1 - std::countl_zero(word) / 8;
        break;
    }
    for (std::int64_t i = end - 1; i > first; --i) {
        if (line[i] != 0) return i;
    }
    return first;
}

// least[j] = min(least[j], add + from[j]) for j in [0, n), eight lanes at a time where SSE2 is there
// (the build's optimisation level does not vectorise loops).
void least_of_sum(std::int16_t* least, const std::int16_t* from, std::int16_t add, std::int64_t n) {
    std::int64_t j = 0;
#if defined(__SSE2__)
    const __m128i lanes = _mm_set1_epi16(add);
    for (; j + 8 <= n; j += 8) {
        const __m128i sum = _mm_add_epi16(lanes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + j)));
        __m128i* to = reinterpret_cast<__m128i*>(least + j);
        _mm_storeu_si128(to, _mm_min_epi16(_mm_loadu_si128(to), sum));
    }
#endif
    for (; j < n; ++j) least[j] = std::min(least[j], static_cast<std::int16_t>(add + from[j]));
}

}  // namespace

std::expected<ShapeDistance, std::string> ShapeDistance::prepare(const ScatterField& field, double reach_mm,
                                                                 const CancelFlag& cancel,
                                                                 const std::function<void()>& beside) {
    const auto run_beside = [&] {
        if (beside) beside();
    };
    ShapeDistance shape(field);
    shape.reach_ = reach_mm;
    shape.use_outline_ = field.outline && field.outline->segment_count() > 0;
    if (!(reach_mm > 0)) {
        run_beside();
        return shape;
    }

    const auto gw = static_cast<std::int64_t>(field.gw);
    const auto gh = static_cast<std::int64_t>(field.gh);
    std::int64_t first_column = gw;
    std::int64_t last_column = -1;
    std::int64_t first_row = gh;
    std::int64_t last_row = -1;
    // A covered row is read from both ends up to its outermost covered cells; only empty rows are read
    // whole.
    for (std::int64_t row = 0; row < gh; ++row) {
        const std::uint8_t* line = field.mask.data() + row * gw;
        const std::int64_t first = first_covered(line, gw);
        if (first == gw) continue;
        const std::int64_t last = last_covered(line, first, gw);
        shape.covered_rows_.push_back(CoveredRow{row, first, last});
        first_column = std::min(first_column, first);
        last_column = std::max(last_column, last);
        first_row = std::min(first_row, row);
        last_row = row;
    }
    shape.any_covered_ = last_column >= 0;
    if (shape.any_covered_) {
        shape.box_column0_ = first_column;
        shape.box_column1_ = last_column;
        shape.box_row0_ = first_row;
        shape.box_row1_ = last_row;
    }
    double x0 = kFar;
    double x1 = -kFar;
    double y0 = kFar;
    double y1 = -kFar;
    if (shape.any_covered_) {
        shape.cell_width_ = field.width / static_cast<double>(gw);
        shape.cell_height_ = field.height / static_cast<double>(gh);
        x0 = static_cast<double>(first_column) * shape.cell_width_;
        x1 = static_cast<double>(last_column + 1) * shape.cell_width_;
        y0 = static_cast<double>(first_row) * shape.cell_height_;
        y1 = static_cast<double>(last_row + 1) * shape.cell_height_;
    }
    if (shape.use_outline_) {
        for (const ScatterSegment& s : field.outline->segments()) {
            x0 = std::min({x0, s.x0, s.x1});
            x1 = std::max({x1, s.x0, s.x1});
            y0 = std::min({y0, s.y0, s.y1});
            y1 = std::max({y1, s.y0, s.y1});
        }
    }
    shape.reach_x0_ = x0 - reach_mm;
    shape.reach_x1_ = x1 + reach_mm;
    shape.reach_y0_ = y0 - reach_mm;
    shape.reach_y1_ = y1 + reach_mm;
    if (shape.use_outline_ || !shape.any_covered_) {
        shape.file_covered_bits(field);
        run_beside();
        return shape;
    }
    // The measured part reaches `pad` cells past the shape's box (a point farther out is beyond reach).
    // Lattice places are counted from `pad` more cells out (window_column_, window_row_): where a
    // transform with its border counted as shape was needed, that was its window, and the places stay.
    const double most = static_cast<double>(gw + gh + 2);
    const auto pad_columns = static_cast<std::int64_t>(std::min(std::ceil(reach_mm / shape.cell_width_) + 2, most));
    const auto pad_rows = static_cast<std::int64_t>(std::min(std::ceil(reach_mm / shape.cell_height_) + 2, most));
    const std::int64_t measured_first_column = std::max<std::int64_t>(0, first_column - pad_columns);
    const std::int64_t measured_last_column = std::min(gw - 1, last_column + pad_columns);
    const std::int64_t measured_first_row = std::max<std::int64_t>(0, first_row - pad_rows);
    const std::int64_t measured_last_row = std::min(gh - 1, last_row + pad_rows);
    shape.window_column_ = measured_first_column - pad_columns;
    shape.window_row_ = measured_first_row - pad_rows;
    const std::int64_t padded_columns = measured_last_column + pad_columns - shape.window_column_ + 1;
    const std::int64_t padded_rows = measured_last_row + pad_rows - shape.window_row_ + 1;
    if (padded_columns > kMaxWindowCells / padded_rows) return std::unexpected("Unsupported Scatter recipe.");
    shape.last_column_ = 2 * padded_columns - 1;
    shape.last_row_ = 2 * padded_rows - 1;
    shape.measured_x0_ = static_cast<double>(measured_first_column) * shape.cell_width_;
    shape.measured_x1_ = static_cast<double>(measured_last_column + 1) * shape.cell_width_;
    shape.measured_y0_ = static_cast<double>(measured_first_row) * shape.cell_height_;
    shape.measured_y1_ = static_cast<double>(measured_last_row + 1) * shape.cell_height_;

    // A node whose distance is at least `far` half-steps lies beyond the reach: far * step > reach_mm, the
    // step being half the longer cell side. The transform only needs to be exact below that, so it
    // covers the measured part and one cell around it (a point on the measured part's edge may round
    // to the node before it), and stops at far instead of counting its border as shape. The pad is at
    // least far / 2 + 1 cells, so a node of the measured part and its neighbours lie farther than far
    // from the padded window's border: the two give the same value below far^2, and both at least
    // far^2 otherwise. A pad cut short by the field's size (a reach beyond the whole field) keeps the
    // padded window and its border.
    const std::int64_t far_steps =
        2 * (static_cast<std::int64_t>(std::ceil(reach_mm / std::max(shape.cell_width_, shape.cell_height_))) + 1);
    const bool padded = static_cast<double>(pad_columns) >= most || static_cast<double>(pad_rows) >= most ||
                        far_steps > static_cast<std::int64_t>(kWindowFieldMaxFar);
    std::int64_t window_column = shape.window_column_;
    std::int64_t window_row = shape.window_row_;
    std::int64_t columns = padded_columns;
    std::int64_t rows = padded_rows;
    if (!padded) {
        window_column = measured_first_column - 1;
        window_row = measured_first_row - 1;
        columns = measured_last_column - measured_first_column + 3;
        rows = measured_last_row - measured_first_row + 3;
    }
    shape.lattice_column0_ = 2 * (window_column - shape.window_column_);
    shape.lattice_row0_ = 2 * (window_row - shape.window_row_);

    // The transform measures to the nearest zero byte: the covered cells, so the mask goes in inverted.
    // Each byte is written once (the window is mostly the mask's own part, 180 KB on the largest
    // field): the mask's part inverted, and only the rows and columns past its edges set uncovered.
    const auto window_size = static_cast<std::size_t>(columns * rows);
    const auto window = std::make_unique_for_overwrite<std::uint8_t[]>(window_size);
    const std::int64_t column0 = std::max<std::int64_t>(window_column, 0);
    const std::int64_t column1 = std::min(gw, window_column + columns);
    const auto before = static_cast<std::size_t>(column0 - window_column);
    const auto count = static_cast<std::size_t>(column1 - column0);
    const auto after = static_cast<std::size_t>(columns) - before - count;
    for (std::int64_t row = window_row; row < window_row + rows; ++row) {
        std::uint8_t* to = window.get() + (row - window_row) * columns;
        if (row < 0 || row >= gh) {
            std::memset(to, 1, static_cast<std::size_t>(columns));
            continue;
        }
        std::memset(to, 1, before);
        to += before;
        const std::uint8_t* from = field.mask.data() + row * gw + column0;
        std::size_t k = 0;
#if defined(__SSE2__)
        const __m128i ones = _mm_set1_epi8(1);
        for (; k + 16 <= count; k += 16) {
            const __m128i cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k),
                             _mm_and_si128(_mm_cmpeq_epi8(cells, _mm_setzero_si128()), ones));
        }
#endif
        for (; k + 8 <= count; k += 8) {
            const std::uint64_t cells = eight_cells(from + k);
            const std::uint64_t uncovered = uncovered_bytes(cells);
            std::memcpy(to + k, &uncovered, sizeof uncovered);
        }
        for (; k < count; ++k) to[k] = static_cast<std::uint8_t>(from[k] == 0);
        std::memset(to + count, 1, after);
    }
    const std::span<const std::uint8_t> window_cells(window.get(), window_size);
    // The covered cells' bits are filed, with the caller's own work, while the transform's workers run.
    const std::function<void()> file_beside = [&] {
        shape.file_covered_bits(field);
        run_beside();
    };
    // A window whose values all stay below 2^16 is read node by node, as the run asks: the run reads a
    // few thousand nodes of the window's million at random places, so the whole field's rows (written
    // by a team of workers the run then waits for) cost far more than the reads themselves.
    if (!padded && far_steps <= static_cast<std::int64_t>(WindowNodeDistances::kMaxFar)) {
        file_beside();
        auto nodes = WindowNodeDistances::prepare(window_cells, static_cast<std::uint64_t>(columns),
                                                  static_cast<std::uint64_t>(rows),
                                                  static_cast<std::uint32_t>(far_steps), cancel.get());
        if (!nodes) return std::unexpected("cancelled");
        shape.nodes_.emplace(std::move(*nodes));
        shape.file_blocks_within(measured_first_column, measured_last_column, measured_first_row, measured_last_row);
        return shape;
    }
    std::optional<LatticeDistanceField> lattice;
    if (padded) {
        file_beside();
        lattice = compute_distance_field(window_cells, static_cast<std::uint64_t>(columns),
                                         static_cast<std::uint64_t>(rows), cancel.get());
    } else {
        lattice = compute_window_distance_field(window_cells, static_cast<std::uint64_t>(columns),
                                                static_cast<std::uint64_t>(rows), static_cast<std::uint32_t>(far_steps),
                                                cancel.get(), file_beside);
    }
    if (!lattice) return std::unexpected("cancelled");
    shape.lattice_ = std::move(*lattice);
    return shape;
}

namespace {

// The last field prepared through prepare_kept, with what its result depends on.
struct KeptShape {
    std::vector<std::uint8_t> mask;
    std::uint64_t gw = 0;
    std::uint64_t gh = 0;
    double width = 0;
    double height = 0;
    const OutlineDistanceIndex* outline = nullptr;  // held alive by the shape itself
    double reach = 0;
    std::shared_ptr<const ShapeDistance> shape;
};

bool same_field(const KeptShape& kept, const ScatterField& field, double reach_mm) {
    using float_bits::same_bits;
    return kept.gw == field.gw && kept.gh == field.gh && same_bits(kept.width, field.width) &&
           same_bits(kept.height, field.height) && kept.outline == field.outline.get() &&
           same_bits(kept.reach, reach_mm) && kept.mask.size() == field.mask.size() &&
           std::memcmp(kept.mask.data(), field.mask.data(), field.mask.size()) == 0;
}

std::mutex& kept_shape_lock() {
    static std::mutex lock;
    return lock;
}

// Held under kept_shape_lock; an entry is never changed once filed, only replaced.
std::shared_ptr<const KeptShape>& kept_shape() {
    static std::shared_ptr<const KeptShape> kept;
    return kept;
}

}  // namespace

std::expected<std::shared_ptr<const ShapeDistance>, std::string> ShapeDistance::prepare_kept(
    const ScatterField& field, double reach_mm, const CancelFlag& cancel, const std::function<void()>& beside) {
    if (!(reach_mm > 0)) {
        auto prepared = prepare(field, reach_mm, cancel, beside);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        return std::make_shared<const ShapeDistance>(std::move(*prepared));
    }
    std::shared_ptr<const KeptShape> kept;
    {
        const std::lock_guard hold(kept_shape_lock());
        kept = kept_shape();
    }
    if (kept && same_field(*kept, field, reach_mm)) {
        if (beside) beside();
        return kept->shape;
    }
    auto prepared = prepare(field, reach_mm, cancel, beside);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    if (!prepared->lattice_.values.empty()) {
        auto shape = std::make_shared<const ShapeDistance>(std::move(*prepared));
        const std::lock_guard hold(kept_shape_lock());
        kept_shape().reset();
        return shape;
    }
    auto entry = std::make_shared<KeptShape>(KeptShape{field.mask, field.gw, field.gh, field.width, field.height,
                                                       field.outline.get(), reach_mm,
                                                       std::make_shared<const ShapeDistance>(std::move(*prepared))});
    std::shared_ptr<const ShapeDistance> shape = entry->shape;
    const std::lock_guard hold(kept_shape_lock());
    kept_shape() = std::move(entry);
    return shape;
}

ShapeDistance::UnitSpan ShapeDistance::units_in_reach_across(double units_per_mm, std::int64_t last) const {
    return units_between(reach_x0_, reach_x1_, units_per_mm, last);
}

ShapeDistance::UnitSpan ShapeDistance::units_between(double low_mm, double high_mm, double units_per_mm,
                                                     std::int64_t last) {
    // u / units_per_mm never decreases as u grows, so each side holds from one unit on.
    const auto abscissa = [&](std::int64_t u) { return static_cast<double>(u) / units_per_mm; };
    std::int64_t low = 0;  // the first unit with abscissa >= low_mm, or last + 1
    std::int64_t high = last + 1;
    while (low < high) {
        const std::int64_t mid = low + (high - low) / 2;
        if (abscissa(mid) >= low_mm) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    UnitSpan span;
    span.first = low;
    low = -1;  // the last unit with abscissa <= high_mm, or -1
    high = last;
    while (low < high) {
        const std::int64_t mid = high - (high - low) / 2;
        if (abscissa(mid) <= high_mm) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    span.last = low;
    return span;
}

ShapeDistance::Extent ShapeDistance::reach_across_between(double y_low, double y_high) const {
    // Only the node form is bounded here: its distances are never below the nearest covered cell's,
    // or else at least the reach. The others keep the box.
    if (!nodes_) return {reach_x0_, reach_x1_};
    // A point whose distance to every covered cell is at least the reach and a margin far above the
    // rounding of the lattice's node places and roots is measured at least the reach.
    const double margin = 1e-6 * (1 + width_ + height_ + reach_);
    const double reach = reach_ + margin;
    Extent span{kFar, -kFar};
    const double first_row = std::floor((y_low - reach) / cell_height_) - 1;
    auto at = std::ranges::lower_bound(covered_rows_, first_row, {},
                                       [](const CoveredRow& r) { return static_cast<double>(r.row); });
    for (; at != covered_rows_.end(); ++at) {
        const double top = static_cast<double>(at->row) * cell_height_;
        if (top - y_high >= reach) break;
        const double apart = std::max({0.0, top - y_high, y_low - (top + cell_height_)});
        if (apart >= reach) continue;
        const double across = std::sqrt(reach * reach - apart * apart);
        span.low = std::min(span.low, static_cast<double>(at->first) * cell_width_ - across);
        span.high = std::max(span.high, static_cast<double>(at->last + 1) * cell_width_ + across);
    }
    return span;
}

void ShapeDistance::file_covered_bits(const ScatterField& field) {
    if (!any_covered_) return;
    const std::int64_t columns = box_column1_ - box_column0_ + 1;
    bit_words_ = (columns + 63) / 64;
    covered_bits_.assign(static_cast<std::size_t>(bit_words_ * (box_row1_ - box_row0_ + 1)), 0);
    const auto gw = static_cast<std::int64_t>(field.gw);
    for (std::int64_t row = box_row0_; row <= box_row1_; ++row) {
        const std::uint8_t* line = field.mask.data() + row * gw + box_column0_;
        std::uint64_t* bits = covered_bits_.data() + (row - box_row0_) * bit_words_;
        std::int64_t k = 0;
#if defined(__SSE2__)
        // Sixteen cells a step, a covered cell's bit from its byte's comparison with 0 (a step's
        // sixteen bits never straddle a word: k stays a multiple of 16).
        for (; k + 16 <= columns; k += 16) {
            const __m128i cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + k));
            const auto covered =
                static_cast<std::uint64_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(cells, _mm_setzero_si128())) & 0xffff);
            bits[k / 64] |= covered << (k % 64);
        }
#endif
        if constexpr (std::endian::native == std::endian::little) {
            // Eight cells a step: a 1 in each covered cell's byte, gathered into the top byte of the
            // product (byte i, worth 2^(8i), meets the multiplier's 2^(56 - 7i) at bit 56 + i; no two
            // products share a bit, so nothing carries).
            for (; k + 8 <= columns; k += 8) {
                const std::uint64_t covered = ~uncovered_bytes(eight_cells(line + k)) & 0x0101010101010101ULL;
                bits[k / 64] |= ((covered * 0x0102040810204080ULL) >> 56) << (k % 64);
            }
        }
        for (; k < columns; ++k) {
            bits[k / 64] |= static_cast<std::uint64_t>(line[k] != 0) << (k % 64);
        }
    }
}

bool ShapeDistance::covers(double x, double y) const {
    // As field_cell_of finds the cell, from the field's sizes kept here.
    return covers_cell(floor_in_line(x * columns_ / width_), floor_in_line(y * rows_ / height_));
}

bool ShapeDistance::covers_cell(double column, double row) const {
    // Outside the covered cells' box (or NaN) nothing is covered.
    if (!(column >= static_cast<double>(box_column0_) && column <= static_cast<double>(box_column1_) &&
          row >= static_cast<double>(box_row0_) && row <= static_cast<double>(box_row1_))) {
        return false;
    }
    const auto k = static_cast<std::int64_t>(column) - box_column0_;
    const auto line = static_cast<std::int64_t>(row) - box_row0_;
    return (covered_bits_[static_cast<std::size_t>(line * bit_words_ + k / 64)] >> (k % 64) & 1) != 0;
}

// A block is within when, from wherever in it a point lies, one of the point's four lattice nodes
// is near enough to a covered cell's centre node, which the transform holds at 0. In lattice places
// (half cells), a point of cell k takes its first node within [2k - 1, 2k + 2] (the cell found by the
// field's rounding and the node by the lattice's may differ by one), so over a block of B cells that
// node and the centre node of any cell of a block d blocks away lie at most 2B(|d| + 1) apart on
// each axis. The node's value is the least squared distance to a background node, so the point's
// distance is at most the leg to the node (half a cell's diagonal) plus step * 2B * sqrt(s), s being
// (|di| + 1)^2 + (|dj| + 1)^2 for the nearest such block; a block is within when that stays below the
// reach by the same margin the bands keep. Blocks touching the measured part's edge are left out:
// beyond it the mask's distance is the far value.
void ShapeDistance::file_blocks_within(std::int64_t measured_first_column, std::int64_t measured_last_column,
                                       std::int64_t measured_first_row, std::int64_t measured_last_row) {
    constexpr std::int64_t kB = kBlockCells;
    const double step = 0.5 * std::max(cell_width_, cell_height_);
    const double leg = 0.5 * std::sqrt(cell_width_ * cell_width_ + cell_height_ * cell_height_);
    const double margin = 1e-6 * (1 + width_ + height_ + reach_);
    const auto bounded = [&](std::int64_t s) {
        return leg + 2 * static_cast<double>(kB) * step * std::sqrt(static_cast<double>(s)) < reach_ - margin;
    };
    if (!bounded(2)) return;
    std::int64_t most = 2;  // the largest s within
    while (bounded(most + 1)) ++most;
    std::int64_t apart = 0;  // the largest block distance along a row that can still be within
    while ((apart + 2) * (apart + 2) + 1 <= most) ++apart;

    // Blocks line up with the covered cells' box, so that a block's cells are whole nibbles of a bit row.
    const auto floor_blocks = [](std::int64_t cells) { return cells >= 0 ? cells / kB : -((kB - 1 - cells) / kB); };
    const std::int64_t first_block_column = floor_blocks(measured_first_column - box_column0_);
    const std::int64_t first_block_row = floor_blocks(measured_first_row - box_row0_);
    block_column0_ = box_column0_ + kB * first_block_column;
    block_row0_ = box_row0_ + kB * first_block_row;
    block_columns_ = floor_blocks(measured_last_column - box_column0_) - first_block_column + 1;
    block_rows_ = floor_blocks(measured_last_row - box_row0_) - first_block_row + 1;
    const auto columns = static_cast<std::size_t>(block_columns_);
    const auto rows = static_cast<std::size_t>(block_rows_);

    // Down each column of blocks, the distance to the nearest covered block in it, stopped where no
    // block can be within any more: 0 on the covered blocks first, a row of blocks at a time.
    const auto stop = static_cast<std::int16_t>(apart + 1);
    std::vector<std::int16_t> down(columns * rows, stop);
    std::vector<std::uint64_t> cells(static_cast<std::size_t>(bit_words_));
    for (std::int64_t row = box_row0_; row <= box_row1_; row += kB) {
        // The cell rows of one row of blocks, together (the box's first row starts a block).
        std::ranges::fill(cells, 0);
        for (std::int64_t r = row; r < std::min(row + kB, box_row1_ + 1); ++r) {
            const std::uint64_t* bits = covered_bits_.data() + (r - box_row0_) * bit_words_;
            for (std::size_t k = 0; k < cells.size(); ++k) cells[k] |= bits[k];
        }
        std::int16_t* line = down.data() + static_cast<std::size_t>((row - block_row0_) / kB) * columns -
                             first_block_column;
        for (std::size_t k = 0; k < cells.size(); ++k) {
            // A bit at the bottom of each nibble with a covered cell.
            std::uint64_t nibbles = cells[k] | (cells[k] >> 1);
            nibbles = (nibbles | (nibbles >> 2)) & 0x1111111111111111ULL;
            for (; nibbles != 0; nibbles &= nibbles - 1) line[16 * k + std::countr_zero(nibbles) / 4] = 0;
        }
    }
    for (std::size_t r = 1; r < rows; ++r) {
        std::int16_t* line = down.data() + r * columns;
        const std::int16_t* above = line - columns;
        least_of_sum(line, above, 1, block_columns_);
    }
    for (std::size_t r = rows - 1; r-- > 0;) {
        std::int16_t* line = down.data() + r * columns;
        const std::int16_t* below = line + columns;
        least_of_sum(line, below, 1, block_columns_);
    }

    within_words_ = (block_columns_ + 63) / 64;
    within_blocks_.assign(static_cast<std::size_t>(within_words_) * rows, 0);
    // A row's squares with `apart` entries past each end, so that every offset's pass reads the
    // whole row: passes of one length exit their loops where the branch predictor expects, where a
    // length shortened by each offset mispredicted about twice a pass. An entry past the ends, with
    // any offset's addend, stays above `most` and within 16 bits, so it leaves no block within.
    const auto pad = static_cast<std::size_t>(apart);
    const auto past_ends =
        static_cast<std::int16_t>(std::numeric_limits<std::int16_t>::max() - (apart + 1) * (apart + 1));
    std::vector<std::int16_t> square(columns + 2 * pad, past_ends);
    std::vector<std::int16_t> least(columns);
    const auto inside = [](std::int64_t first, std::int64_t low, std::int64_t high) {
        return first >= low && first + kB - 1 <= high;
    };
    // The blocks of a row that lie inside the measured part, one bit each as a row's words hold them:
    // the same for every row.
    std::vector<std::uint64_t> measured_blocks(static_cast<std::size_t>(within_words_), 0);
    for (std::size_t j = 0; j < columns; ++j) {
        const std::int64_t first_column = block_column0_ + kB * static_cast<std::int64_t>(j);
        measured_blocks[j / 64] |=
            static_cast<std::uint64_t>(inside(first_column, measured_first_column + 1, measured_last_column - 1))
            << (j % 64);
    }
    for (std::size_t r = 0; r < rows; ++r) {
        if (!inside(block_row0_ + kB * static_cast<std::int64_t>(r), measured_first_row + 1, measured_last_row - 1)) {
            continue;
        }
        const std::int16_t* line = down.data() + r * columns;
        // The squares, and the least over offset 0 (its addend 1; every sum stays far below 2^15).
        std::size_t j = 0;
#if defined(__SSE2__)
        const __m128i ones = _mm_set1_epi16(1);
        for (; j + 8 <= columns; j += 8) {
            const __m128i next = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + j)), ones);
            const __m128i squared = _mm_mullo_epi16(next, next);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(square.data() + pad + j), squared);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(least.data() + j), _mm_add_epi16(squared, ones));
        }
#endif
        for (; j < columns; ++j) {
            square[pad + j] = static_cast<std::int16_t>((line[j] + 1) * (line[j] + 1));
            least[j] = static_cast<std::int16_t>(square[pad + j] + 1);
        }
        for (std::int64_t d = -apart; d <= apart; ++d) {
            if (d == 0) continue;
            // least[j] takes square[j + d] (past the row's ends, a value that is never within).
            least_of_sum(least.data(), square.data() + (static_cast<std::int64_t>(pad) + d),
                         static_cast<std::int16_t>((std::abs(d) + 1) * (std::abs(d) + 1)), block_columns_);
        }
        // Within where the least is at most `most`, sixteen blocks a step (a step's bits never
        // straddle a word), and only inside the measured part.
        std::uint64_t* out = within_blocks_.data() + r * static_cast<std::size_t>(within_words_);
        j = 0;
#if defined(__SSE2__)
        const __m128i above_most = _mm_set1_epi16(static_cast<std::int16_t>(most + 1));
        for (; j + 16 <= columns; j += 16) {
            const __m128i low =
                _mm_cmpgt_epi16(above_most, _mm_loadu_si128(reinterpret_cast<const __m128i*>(least.data() + j)));
            const __m128i high =
                _mm_cmpgt_epi16(above_most, _mm_loadu_si128(reinterpret_cast<const __m128i*>(least.data() + j + 8)));
            out[j / 64] |= static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high))) << (j % 64);
        }
#endif
        for (; j < columns; ++j) out[j / 64] |= static_cast<std::uint64_t>(least[j] <= most) << (j % 64);
        for (std::size_t w = 0; w < measured_blocks.size(); ++w) out[w] &= measured_blocks[w];
    }
}

ShapeDistance::Lie ShapeDistance::lie_of(double x, double y) const {
    // A point in the box lies within the measured part, whose cells are few enough for 64 bits. One
    // branch for the box: a run's points lie in it, and four would each take a slot of the predictor.
    if (!((x >= reach_x0_) & (x <= reach_x1_) & (y >= reach_y0_) & (y <= reach_y1_))) return Lie::beyond;
    if (!any_covered_) return use_outline_ ? Lie::measured : Lie::beyond;
    // The cell as field_cell_of finds it, from the field's sizes kept here: the field's own are read
    // through a pointer, and its cell counts converted from unsigned words, at every point.
    return lie_of_cell(static_cast<std::int64_t>(floor_in_line(x * columns_ / width_)),
                       static_cast<std::int64_t>(floor_in_line(y * rows_ / height_)));
}

ShapeDistance::UnitCells ShapeDistance::unit_cells(double units_per_mm, std::int64_t last_x,
                                                   std::int64_t last_y) const {
    UnitCells cells;
    const auto box_side = [&](double low, double high, std::int64_t last, std::int64_t& first, std::uint64_t& more) {
        const UnitSpan span = units_between(low, high, units_per_mm, last);
        if (span.first > span.last) {
            // Past the last unit, with no unit after it: every unit of [0, last] lies before.
            first = last + 1;
            more = 0;
            return;
        }
        first = span.first;
        more = static_cast<std::uint64_t>(span.last - span.first);
    };
    box_side(reach_x0_, reach_x1_, last_x, cells.x_first, cells.x_more);
    box_side(reach_y0_, reach_y1_, last_y, cells.y_first, cells.y_more);
    // The cell of a unit as lie_of finds it from the unit's millimetres: it never falls as the unit grows.
    const auto starts_of = [&](double count, double side, std::int64_t last, double& scale) {
        const auto cell_of = [&](std::int64_t u) {
            return static_cast<std::int64_t>(floor_in_line(static_cast<double>(u) / units_per_mm * count / side));
        };
        scale = count / (side * units_per_mm);
        const std::int64_t last_cell = std::max<std::int64_t>(cell_of(std::max<std::int64_t>(last, 0)), 0);
        std::vector<std::int64_t> starts(static_cast<std::size_t>(last_cell) + 3, std::max<std::int64_t>(last, 0) + 1);
        starts.front() = 0;
        for (std::int64_t c = 1; c <= last_cell; ++c) {
            // From the estimate, the first unit whose cell is c or after (a few steps at most).
            auto u = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(static_cast<double>(c) / scale)), 0, last);
            while (u > 0 && cell_of(u - 1) >= c) --u;
            while (cell_of(u) < c) ++u;
            starts[static_cast<std::size_t>(c)] = u;
        }
        return starts;
    };
    cells.column_starts = starts_of(columns_, width_, last_x, cells.column_scale);
    cells.row_starts = starts_of(rows_, height_, last_y, cells.row_scale);
    return cells;
}

namespace {

// The unit a run makes of a draw whose top 53 bits are m, on a side of `last` units.
std::int64_t unit_of_draw(std::uint64_t m, std::int64_t last) {
    return round_draw(splitmix64_unit(m << 11) * static_cast<double>(last));
}

}  // namespace

std::optional<ShapeDistance::DrawCells> ShapeDistance::draw_cells(const UnitCells& cells, std::int64_t last_x,
                                                                   std::int64_t last_y) const {
    DrawCells out;
    // The draws' parts of the box, found by bisection over the run's own rounding.
    const auto unit_of = unit_of_draw;
    const auto box_of = [&](std::int64_t first, std::uint64_t more, std::int64_t last) {
        const auto end = first + static_cast<std::int64_t>(more);
        return draw_window_between([&](std::uint64_t m) { return unit_of(m, last) < first; },
                                   [&](std::uint64_t m) { return unit_of(m, last) > end; });
    };
    out.x_box = box_of(cells.x_first, cells.x_more, last_x);
    out.y_box = box_of(cells.y_first, cells.y_more, last_y);
    // About an entry a cell (the starts hold three more than the whole cells before the last unit),
    // twice as many where an entry's draws meet three cells; the entries' bits and their rests' fill a
    // word from 10 bits on. An entry a cell keeps the tables to a few kilobytes where the run reads
    // them, beside the grid's holes and the covered cells' bits it reads at random too.
    const std::uint64_t most_cells = std::max(cells.column_starts.size(), cells.row_starts.size()) - 3;
    constexpr unsigned kMostBits = 16;
    for (out.bits = std::max(10u, static_cast<unsigned>(std::bit_width(std::max<std::uint64_t>(most_cells, 1) - 1)));
         out.bits <= kMostBits; ++out.bits) {
        if (fill_draw_tables(cells, last_x, last_y, out)) return out;
    }
    return std::nullopt;
}

bool ShapeDistance::fill_draw_tables(const UnitCells& cells, std::int64_t last_x, std::int64_t last_y,
                                     DrawCells& out) {
    const auto unit_of = unit_of_draw;
    const unsigned rest_bits = 53 - out.bits;
    const auto table_of = [&](const DrawWindow& box, const std::vector<std::int64_t>& starts, double scale,
                              std::int64_t last, std::vector<std::uint64_t>& table) {
        table.assign(std::size_t{1} << out.bits, 0);
        // Only the entries of draws in the box are read.
        if (box.low >= kDrawValues) return true;
        const auto cell_of = [&](std::uint64_t m) { return cell_of_unit(starts, scale, unit_of(m, last)); };
        const std::uint64_t first_entry = box.low >> rest_bits;
        const std::uint64_t last_entry = (box.low + box.span) >> rest_bits;
        for (std::uint64_t k = first_entry; k <= last_entry; ++k) {
            const std::uint64_t low = k << rest_bits;
            const std::uint64_t high = ((k + 1) << rest_bits) - 1;
            const std::int64_t cell = cell_of(low);
            const std::int64_t end_cell = cell_of(high);
            if (end_cell - cell > 1) return false;
            // The first draw of the next cell, as a rest: past every rest where the entry holds one cell.
            std::uint64_t next = std::uint64_t{1} << rest_bits;
            if (end_cell != cell) {
                // The first draw of the next cell lies within a few steps of the draw its first unit
                // less a half rounds from: bisection from there, or over the entry where that misses.
                std::uint64_t a = low;
                std::uint64_t b = high;  // cell_of(b) is the next cell; find the first such
                const double estimate = (static_cast<double>(starts[static_cast<std::size_t>(cell) + 1]) - 0.5) /
                                        static_cast<double>(last) * 0x1p53;
                constexpr std::uint64_t kNear = std::uint64_t{1} << 16;
                if (estimate > static_cast<double>(low + kNear) && estimate < static_cast<double>(high - kNear)) {
                    const auto near = static_cast<std::uint64_t>(estimate);
                    if (cell_of(near - kNear) == cell && cell_of(near + kNear) != cell) {
                        a = near - kNear;
                        b = near + kNear;
                    }
                }
                while (a < b) {
                    const std::uint64_t mid = a + (b - a) / 2;
                    if (cell_of(mid) > cell) b = mid; else a = mid + 1;
                }
                next = a - low;
            }
            table[k] = static_cast<std::uint64_t>(cell) << DrawCells::kNextBits | next;
        }
        return true;
    };
    return table_of(out.x_box, cells.column_starts, cells.column_scale, last_x, out.columns) &&
           table_of(out.y_box, cells.row_starts, cells.row_scale, last_y, out.rows);
}

std::vector<std::uint64_t> ShapeDistance::cells_near_holes(const UnitCells& cells, std::span<const ExactHole> holes,
                                                           std::int64_t extra) const {
    std::vector<std::uint64_t> marks(std::max<std::size_t>(covered_bits_.size(), 1), 0);
    if (!any_covered_) return marks;
    // The area's last units, and the last cell of units in it.
    const std::int64_t last_x = cells.column_starts.back() - 1;
    const std::int64_t last_y = cells.row_starts.back() - 1;
    const auto column_of = [&](std::int64_t u) { return cell_of_unit(cells.column_starts, cells.column_scale, u); };
    const auto row_of = [&](std::int64_t u) { return cell_of_unit(cells.row_starts, cells.row_scale, u); };
    const std::int64_t last_column = column_of(last_x);
    // Reaches below 2^30 keep every square and sum below exact in 64 bits.
    constexpr std::int64_t kReachBound = std::int64_t{1} << 30;
    for (const ExactHole& hole : holes) {
        const std::int64_t reach = hole.r + extra;
        // Only centres on the area: a run's stones to keep clear of lie there, a few millimetres wide.
        if (reach <= 0 || reach >= kReachBound || hole.x < 0 || hole.x > last_x || hole.y < 0 || hole.y > last_y) {
            continue;
        }
        const std::int64_t row0 = std::max(box_row0_, row_of(std::max<std::int64_t>(hole.y - reach, 0)));
        const std::int64_t row1 = std::min(box_row1_, row_of(std::min(hole.y + reach, last_y)));
        for (std::int64_t row = row0; row <= row1; ++row) {
            // The row's unit farthest from the centre, and the farthest a unit across may then lie:
            // w^2 + dy^2 < reach^2 for every unit of a cell within w of the centre on both sides.
            const auto k = static_cast<std::size_t>(row);
            const std::int64_t dy = std::max(std::abs(cells.row_starts[k] - hole.y),
                                             std::abs(cells.row_starts[k + 1] - 1 - hole.y));
            if (dy >= reach) continue;
            const std::int64_t most = reach * reach - dy * dy - 1;
            auto w = static_cast<std::int64_t>(std::sqrt(static_cast<double>(most)));
            while (w * w > most) --w;
            while ((w + 1) * (w + 1) <= most) ++w;
            // The first cell that starts at hole.x - w or after, and the last that ends by hole.x + w.
            const std::int64_t from = std::max<std::int64_t>(hole.x - w, 0);
            std::int64_t c0 = column_of(from);
            if (cells.column_starts[static_cast<std::size_t>(c0)] < hole.x - w) ++c0;
            const std::int64_t past = hole.x + w + 1;
            const std::int64_t c1 = past > last_x ? last_column : column_of(past) - 1;
            c0 = std::max(c0, box_column0_);
            const std::int64_t end = std::min(c1, box_column1_);
            if (c0 > end) continue;
            // The bits of [c0, end] a word at a time.
            std::uint64_t* bits = marks.data() + (row - box_row0_) * bit_words_;
            const auto first = static_cast<std::uint64_t>(c0 - box_column0_);
            const auto last = static_cast<std::uint64_t>(end - box_column0_);
            for (std::uint64_t word = first / 64; word <= last / 64; ++word) {
                const std::uint64_t low = word == first / 64 ? first % 64 : 0;
                const std::uint64_t high = word == last / 64 ? last % 64 : 63;
                bits[word] |= (~std::uint64_t{0} >> (63 - high)) & (~std::uint64_t{0} << low);
            }
        }
    }
    return marks;
}

double ShapeDistance::distance_uncovered(double x, double y) const {
    if (!(x >= reach_x0_ && x <= reach_x1_ && y >= reach_y0_ && y <= reach_y1_)) return kFar;
    if (use_outline_) return outline_->distance_below(x, y, reach_);
    if (lattice_.values.empty() && !nodes_) return kFar;
    return mask_distance(x, y);
}

ShapeDistance::Reach ShapeDistance::measure(double x, double y) const {
    if (!(x >= reach_x0_ && x <= reach_x1_ && y >= reach_y0_ && y <= reach_y1_)) return {kFar, false};
    if (covers(x, y)) return {0, true};
    if (use_outline_) return {outline_->distance_below(x, y, reach_), false};
    if (lattice_.values.empty() && !nodes_) return {kFar, false};
    return {mask_distance(x, y), false};
}

// The lattice gives, at each node, the distance to a point of a covered cell; from the point, going
// by way of a node bounds the distance from above. The nearest of the four surrounding nodes keeps
// the bound within a quarter of a cell's diagonal of the true distance (for square cells). Lattice
// steps count in cells, so a step is taken as the longer cell side.
double ShapeDistance::mask_distance(double x, double y) const {
    if (!(x >= measured_x0_ && x < measured_x1_ && y >= measured_y0_ && y < measured_y1_)) return kFar;
    const std::int64_t column = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(floor_in_line(2 * (x / cell_width_ - static_cast<double>(window_column_)))), 0,
        last_column_);
    const std::int64_t row = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(floor_in_line(2 * (y / cell_height_ - static_cast<double>(window_row_)))), 0,
        last_row_);
    const double step = 0.5 * std::max(cell_width_, cell_height_);
    const auto lattice_row = static_cast<std::uint64_t>(row - lattice_row0_);
    const auto lattice_column = static_cast<std::uint64_t>(column - lattice_column0_);
    const std::array<std::uint32_t, 4> values =
        nodes_ ? nodes_->square_at(lattice_row, lattice_column)
               : std::array<std::uint32_t, 4>{lattice_.at(lattice_row, lattice_column),
                                              lattice_.at(lattice_row, lattice_column + 1),
                                              lattice_.at(lattice_row + 1, lattice_column),
                                              lattice_.at(lattice_row + 1, lattice_column + 1)};
    // Every node is taken, without a branch: one whose beyond alone is no nearer than the best so far
    // leaves the best as it is (the leg to it only adds), and which nodes those are is a coin the
    // branch predictor cannot learn. The least of the four is the same in any order.
#if defined(__SSE2__)
    // Both nodes of a row at once, lane by lane the same operations (and the same roots) as one at a time.
    const __m128d node_x = _mm_mul_pd(_mm_add_pd(_mm_set1_pd(static_cast<double>(window_column_)),
                                                 _mm_mul_pd(_mm_set1_pd(0.5), _mm_set_pd(static_cast<double>(column + 1),
                                                                                         static_cast<double>(column)))),
                                      _mm_set1_pd(cell_width_));
    const __m128d dx = _mm_sub_pd(_mm_set1_pd(x), node_x);
    const __m128d dx2 = _mm_mul_pd(dx, dx);
    __m128d nearest = _mm_set1_pd(kFar);
    for (std::int64_t r = row; r <= row + 1; ++r) {
        const double node_y = (static_cast<double>(window_row_) + 0.5 * static_cast<double>(r)) * cell_height_;
        const double dy = y - node_y;
        const auto at = static_cast<std::size_t>(2 * (r - row));
        const __m128d beyond = _mm_mul_pd(
            _mm_sqrt_pd(_mm_set_pd(static_cast<double>(values[at + 1]), static_cast<double>(values[at]))),
            _mm_set1_pd(step));
        const __m128d leg = _mm_sqrt_pd(_mm_add_pd(dx2, _mm_set1_pd(dy * dy)));
        nearest = _mm_min_pd(nearest, _mm_add_pd(leg, beyond));
    }
    const double best = std::min(_mm_cvtsd_f64(nearest), _mm_cvtsd_f64(_mm_unpackhi_pd(nearest, nearest)));
#else
    double best = kFar;
    for (std::int64_t r = row; r <= row + 1; ++r) {
        const double node_y = (static_cast<double>(window_row_) + 0.5 * static_cast<double>(r)) * cell_height_;
        for (std::int64_t c = column; c <= column + 1; ++c) {
            const double node_x = (static_cast<double>(window_column_) + 0.5 * static_cast<double>(c)) * cell_width_;
            const auto value = values[static_cast<std::size_t>(2 * (r - row) + (c - column))];
            const double beyond = root_of_nonnegative(static_cast<double>(value)) * step;
            const double dx = x - node_x;
            const double dy = y - node_y;
            best = std::min(best, root_of_nonnegative(dx * dx + dy * dy) + beyond);
        }
    }
#endif
    return best;
}

}  // namespace corv
