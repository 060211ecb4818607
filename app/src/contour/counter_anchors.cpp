#include "contour/counter_anchors.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/scoped_workers.hpp"
#include "contour/contour_numbers.hpp"

namespace corv {
namespace {

struct InteriorPixel {
    std::uint32_t value = 0;
    std::uint64_t row = 0;
    std::uint64_t column = 0;
};

// The least value an anchor candidate may hold once `best` is the deepest value of its counter: at
// least 0.8 of the deepest distance, 0.64 of its square.
std::uint32_t least_candidate_value(std::uint32_t best) {
    const std::int64_t floor_value = round_to_units(std::floor(0.64 * static_cast<double>(best)));
    return static_cast<std::uint32_t>(std::min<std::int64_t>(std::max<std::int64_t>(floor_value, 0), 4294967295));
}

struct CounterScan {
    std::uint32_t best = 0;
    std::uint32_t least = 0;  // least_candidate_value(best), kept as best grows
    bool has_deepest = false;
    std::uint64_t deep_column = 0;
    std::uint64_t deep_row = 0;
    std::uint64_t min_column = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t max_column = 0;
    std::uint64_t min_row = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t max_row = 0;
    std::vector<InteriorPixel> interior;
};

// Keeps the candidates at least as deep as the counter's final floor and sorts them deepest first,
// then in raster order. Only pixels this deep are ever read, in the order of the sort; pixels are
// distinct, so the order of the rest is the same with the shallower ones left out.
void order_candidates(CounterScan& s) {
    const std::uint32_t least = s.least;
    std::erase_if(s.interior, [&](const InteriorPixel& p) { return p.value < least; });
    std::sort(s.interior.begin(), s.interior.end(), [](const InteriorPixel& a, const InteriorPixel& b) {
        if (a.value != b.value) return a.value > b.value;
        if (a.row != b.row) return a.row < b.row;
        return a.column < b.column;
    });
}

// Scans rows [row0, row1) and columns [column0, column1) of the counter planes into scan[slot_of[k]]
// for every sizeable counter k: its box, its deepest pixel (the first met of the deepest value) and
// its candidates for anchors. `reserve` sizes a counter's candidates for all its pixels at once, for a
// scan that meets the whole counter. False when cancelled.
bool scan_rows(const LabelPlane& plane, std::uint64_t w, std::uint64_t row0, std::uint64_t row1, std::uint64_t column0,
               std::uint64_t column1, const std::vector<std::uint32_t>& slot_of, const std::uint32_t* depth,
               std::uint64_t offset, std::uint64_t row_step, std::uint64_t column_step, CancelSignal cancel,
               std::vector<CounterScan>& scan, bool reserve) {
    for (std::uint64_t row = row0; row < row1; ++row) {
        if ((row - row0) % 64 == 0 && cancel_requested(cancel)) return false;
        const std::uint32_t* labels = plane.counter_labels.data() + row * w;
        const std::uint8_t* in_counter = plane.counter_mask.data() + row * w;
        std::uint64_t column = column0;
        while (column < column1) {
            // Most of a row lies outside every counter: sixteen pixels outside are stepped over at
            // once, read from the counter mask (a counter's pixels are those with a label).
            if (column + 16 <= column1) {
                std::uint64_t sixteen[2];
                std::memcpy(sixteen, in_counter + column, sizeof sixteen);
                if ((sixteen[0] | sixteen[1]) == 0) {
                    column += 16;
                    continue;
                }
            }
            const std::uint32_t k = labels[column];
            if (k == 0) {
                ++column;
                continue;
            }
            // A run of pixels of one counter: its box grows once, its pixels are read in order.
            std::uint64_t end = column + 1;
            while (end < column1 && labels[end] == k) ++end;
            if (slot_of[k] != 0) {
                CounterScan& s = scan[slot_of[k]];
                if (reserve && s.interior.capacity() == 0) s.interior.reserve(plane.counter_pixels[k]);
                s.min_column = std::min(s.min_column, column);
                s.max_column = std::max(s.max_column, end - 1);
                s.min_row = std::min(s.min_row, row);
                s.max_row = std::max(s.max_row, row);
                for (std::uint64_t c = column; c < end; ++c) {
                    const std::uint32_t v = depth[offset + row * row_step + c * column_step];
                    if (v > s.best) {
                        s.best = v;
                        s.least = least_candidate_value(v);
                        s.has_deepest = true;
                        s.deep_column = c;
                        s.deep_row = row;
                    }
                    // The deepest value only grows, and the candidates' floor with it: a pixel below the
                    // floor of the deepest value met so far is below the final one too, and never read.
                    if (v >= 4 && v >= s.least) s.interior.push_back({v, row, c});
                }
            }
            column = end;
        }
    }
    return true;
}

// The scan of scan_rows over the counters' box, its rows cut into blocks that the team's members take
// as they come free, each block scanned into scans of its own, then joined in row order. A block's
// floor for candidates follows only the deepest value of its own rows, never above the whole scan's
// at the same pixel: it keeps every candidate the whole scan keeps, and the extra ones lie below the
// final floor, which drops them before the sort. A later block's deepest pixel replaces an earlier
// one only when strictly deeper, so the first met still wins. A round that fails is scanned here
// instead. None when cancelled.
std::optional<std::vector<CounterScan>> scan_in_blocks(const LabelPlane& plane, std::uint64_t w, const PixelBox& box,
                                                       const std::vector<std::uint32_t>& slot_of, std::size_t slots,
                                                       const std::uint32_t* depth, std::uint64_t offset,
                                                       std::uint64_t row_step, std::uint64_t column_step,
                                                       unsigned workers, CancelSignal cancel, const TeamRound& team) {
    const std::uint64_t rows = box.max_y - box.min_y + 1;
    const std::size_t members = std::min<std::size_t>({workers, kMaxItemWorkers, rows});
    // A few blocks a member, so that a member slowed by the machine's load leaves its share to others.
    const std::size_t block_rows = (rows + 2 * members - 1) / (2 * members);
    FreeBlocks blocks(rows, block_rows);
    std::vector<std::vector<CounterScan>> block_scans(blocks.count());
    std::atomic<bool> stopped{false};
    const auto body = [&](std::size_t) {
        ItemRange range;
        while (blocks.take(range)) {
            std::vector<CounterScan>& own = block_scans[blocks.index_of(range)];
            own.resize(slots);
            if (!scan_rows(plane, w, box.min_y + range.begin, box.min_y + range.end, box.min_x, box.max_x + 1,
                           slot_of, depth, offset, row_step, column_step, cancel, own, false)) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };
    std::vector<CounterScan> scan(slots);
    try {
        team(members, body);
    } catch (...) {
        if (!scan_rows(plane, w, box.min_y, box.max_y + 1, box.min_x, box.max_x + 1, slot_of, depth, offset,
                       row_step, column_step, cancel, scan, true)) {
            return std::nullopt;
        }
        return scan;
    }
    if (stopped.load(std::memory_order_relaxed)) return std::nullopt;
    for (std::vector<CounterScan>& own : block_scans) {
        for (std::size_t k = 1; k < slots; ++k) {
            CounterScan& s = scan[k];
            CounterScan& b = own[k];
            if (b.min_row > b.max_row) continue;  // none of the counter's pixels in the block
            if (b.best > s.best) {
                s.best = b.best;
                s.least = b.least;
                s.has_deepest = true;
                s.deep_column = b.deep_column;
                s.deep_row = b.deep_row;
            }
            s.min_column = std::min(s.min_column, b.min_column);
            s.max_column = std::max(s.max_column, b.max_column);
            s.min_row = std::min(s.min_row, b.min_row);
            s.max_row = std::max(s.max_row, b.max_row);
            if (s.interior.empty()) {
                s.interior = std::move(b.interior);
            } else {
                s.interior.insert(s.interior.end(), b.interior.begin(), b.interior.end());
            }
        }
    }
    return scan;
}

}  // namespace

std::uint64_t counter_anchor_threshold(std::int64_t frame_w, std::int64_t frame_h, std::uint64_t w, std::uint64_t h,
                                       std::int64_t r) {
    const double px = static_cast<double>(frame_w) / static_cast<double>(w);
    const double py = static_cast<double>(frame_h) / static_cast<double>(h);
    const double rr = static_cast<double>(r);
    const std::int64_t pixels = round_to_units(std::floor(2.670353755551324 * rr * rr / (px * py)));
    const std::uint64_t count = pixels > 0 ? static_cast<std::uint64_t>(pixels) : 0;
    return std::max<std::uint64_t>(6, count);
}

std::optional<PlacedGroups> find_counter_anchors(const LabelPlane& plane, std::uint64_t w, std::uint64_t h,
                                                 std::int64_t frame_w, std::int64_t frame_h, std::int64_t r,
                                                 bool bounded, unsigned workers, CancelSignal cancel) {
    return find_counter_anchors(plane, w, h, frame_w, frame_h, r, bounded, workers, cancel, nullptr);
}

std::optional<PlacedGroups> find_counter_anchors(const LabelPlane& plane, std::uint64_t w, std::uint64_t h,
                                                 std::int64_t frame_w, std::int64_t frame_h, std::int64_t r,
                                                 bool bounded, unsigned workers, CancelSignal cancel,
                                                 const TeamRound* team) {
    const double px = static_cast<double>(frame_w) / static_cast<double>(w);
    const double py = static_cast<double>(frame_h) / static_cast<double>(h);
    PlacedGroups result;
    result.margin = round_to_units(std::ceil(0.75 * std::max(px, py)));

    const std::uint64_t threshold = counter_anchor_threshold(frame_w, frame_h, w, h, r);
    const std::size_t counters = plane.counter_pixels.size();
    // The sizeable counters' scans are numbered from 1 in counter order; 0 marks the others.
    std::vector<std::uint32_t> slot_of(counters, 0);
    std::size_t slots = 1;
    for (std::size_t k = 1; k < counters; ++k) {
        if (plane.counter_pixels[k] >= threshold) slot_of[k] = static_cast<std::uint32_t>(slots++);
    }
    if (slots == 1) return result;

    // Only the values at the centres of counter pixels are read. The bounded form computes those
    // alone, over the counters' box; the other keeps the whole lattice. Either way the value of pixel
    // (row, column) is depth[offset + row * row_step + column * column_step] (unsigned arithmetic
    // wraps back into the box).
    std::optional<LatticeDistanceField> field;
    std::optional<FieldValues> centres;
    const std::uint32_t* depth = nullptr;
    std::uint64_t offset = 0, row_step = 0, column_step = 0;
    PixelBox box;
    if (bounded) {
        // A sizeable counter has pixels, so the counter mask has a box.
        box = team != nullptr ? *foreground_box(plane.counter_mask, w, h, *team, workers)
                              : *foreground_box(plane.counter_mask, w, h);
        centres = compute_box_centre_distances(plane.counter_mask, w, box, workers, cancel, team);
        if (!centres) return std::nullopt;
        depth = centres->data();
        row_step = box.max_x - box.min_x + 1;
        column_step = 1;
        offset = 0 - (box.min_y * row_step + box.min_x);
    } else {
        field = compute_distance_field(plane.counter_mask, w, h, cancel);
        if (!field) return std::nullopt;
        depth = field->values.data();
        row_step = 2 * field->lattice_columns();
        column_step = 2;
        offset = field->lattice_columns() + 1;
    }

    std::vector<CounterScan> scan;
    bool ordered = false;
    if (bounded && team != nullptr && workers >= 2) {
        std::optional<std::vector<CounterScan>> banded =
            scan_in_blocks(plane, w, box, slot_of, slots, depth, offset,
                           row_step, column_step, workers, cancel, *team);
        if (!banded) return std::nullopt;
        scan = std::move(*banded);
        // Each counter's candidates are ordered on a member of its own; a round that fails leaves the
        // rest to the groups below (ordering twice gives the same order).
        FreeBlocks left(slots - 1, 1);
        try {
            (*team)(std::min<std::size_t>({workers, kMaxItemWorkers, slots - 1}), [&](std::size_t) {
                ItemRange range;
                while (left.take(range)) order_candidates(scan[range.begin + 1]);
            });
            ordered = true;
        } catch (...) {
        }
    } else {
        scan.resize(slots);
        if (!scan_rows(plane, w, 0, h, 0, w, slot_of, depth, offset, row_step, column_step, cancel, scan, true)) {
            return std::nullopt;
        }
    }

    auto centre_x = [&](std::uint64_t column) { return round_to_units((static_cast<double>(column) + 0.5) * px); };
    auto centre_y = [&](std::uint64_t row) { return round_to_units((static_cast<double>(row) + 0.5) * py); };
    const i128 r_sq = static_cast<i128>(r) * r;
    const double step = static_cast<double>(frame_w) / static_cast<double>(2 * w);
    for (std::size_t k = 1; k < counters; ++k) {
        if (slot_of[k] == 0) continue;
        CounterScan& s = scan[slot_of[k]];
        if (!s.has_deepest) continue;
        PlacedGroup group;
        group.depth = round_to_units(step * std::sqrt(static_cast<double>(s.best)));
        group.points.push_back({centre_x(s.deep_column), centre_y(s.deep_row)});
        const std::uint32_t least = s.least;
        if (!ordered) order_candidates(s);
        for (const InteriorPixel& p : s.interior) {
            if (p.value < least || group.points.size() >= 4) break;
            const UnitPoint c{centre_x(p.column), centre_y(p.row)};
            const bool apart = std::all_of(group.points.begin(), group.points.end(),
                                           [&](const UnitPoint& q) { return squared_distance(c, q) >= r_sq; });
            if (apart) group.points.push_back(c);
        }
        group.pixel_count = plane.counter_pixels[k];
        group.min_x = centre_x(s.min_column);
        group.max_x = centre_x(s.max_column);
        group.min_y = centre_y(s.min_row);
        group.max_y = centre_y(s.max_row);
        group.counter = static_cast<std::uint32_t>(k);
        result.groups.push_back(std::move(group));
    }
    return result;
}

}  // namespace corv
