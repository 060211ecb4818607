#include "contour/counter_anchors.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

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
    std::vector<std::uint8_t> sizeable(counters, 0);
    bool any = false;
    for (std::size_t k = 1; k < counters; ++k) {
        if (plane.counter_pixels[k] >= threshold) {
            sizeable[k] = 1;
            any = true;
        }
    }
    if (!any) return result;

    // Only the values at the centres of counter pixels are read. The bounded form computes those
    // alone, over the counters' box; the other keeps the whole lattice. Either way the value of pixel
    // (row, column) is depth[offset + row * row_step + column * column_step] (unsigned arithmetic
    // wraps back into the box).
    std::optional<LatticeDistanceField> field;
    std::optional<FieldValues> centres;
    const std::uint32_t* depth = nullptr;
    std::uint64_t offset = 0, row_step = 0, column_step = 0;
    if (bounded) {
        // A sizeable counter has pixels, so the counter mask has a box.
        const PixelBox box = *foreground_box(plane.counter_mask, w, h);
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

    std::vector<CounterScan> scan(counters);
    for (std::uint64_t row = 0; row < h; ++row) {
        if (row % 64 == 0 && cancel_requested(cancel)) return std::nullopt;
        const std::uint32_t* labels = plane.counter_labels.data() + row * w;
        const std::uint8_t* in_counter = plane.counter_mask.data() + row * w;
        std::uint64_t column = 0;
        while (column < w) {
            // Most of a row lies outside every counter: sixteen pixels outside are stepped over at
            // once, read from the counter mask (a counter's pixels are those with a label).
            if (column + 16 <= w) {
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
            while (end < w && labels[end] == k) ++end;
            if (sizeable[k] != 0) {
                CounterScan& s = scan[k];
                if (s.interior.capacity() == 0) s.interior.reserve(plane.counter_pixels[k]);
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

    auto centre_x = [&](std::uint64_t column) { return round_to_units((static_cast<double>(column) + 0.5) * px); };
    auto centre_y = [&](std::uint64_t row) { return round_to_units((static_cast<double>(row) + 0.5) * py); };
    const i128 r_sq = static_cast<i128>(r) * r;
    const double step = static_cast<double>(frame_w) / static_cast<double>(2 * w);
    for (std::size_t k = 1; k < counters; ++k) {
        CounterScan& s = scan[k];
        if (sizeable[k] == 0 || !s.has_deepest) continue;
        PlacedGroup group;
        group.depth = round_to_units(step * std::sqrt(static_cast<double>(s.best)));
        group.points.push_back({centre_x(s.deep_column), centre_y(s.deep_row)});
        const std::uint32_t least = s.least;
        // Only pixels this deep are ever read, in the order of the sort; pixels are distinct, so the
        // order of the rest is the same with the shallower ones left out.
        std::erase_if(s.interior, [&](const InteriorPixel& p) { return p.value < least; });
        std::sort(s.interior.begin(), s.interior.end(), [](const InteriorPixel& a, const InteriorPixel& b) {
            if (a.value != b.value) return a.value > b.value;
            if (a.row != b.row) return a.row < b.row;
            return a.column < b.column;
        });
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
