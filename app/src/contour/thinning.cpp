#include "contour/thinning.hpp"

#include <bit>

#include "contour/component_labels.hpp"
#include "contour/contour_numbers.hpp"

namespace corv {
namespace {

// A working copy of (part of) the mask with a background margin of one cell on every side, so that
// every neighbour lookup stays inside it.
struct Grid {
    std::uint64_t stride = 0;  // width + 2
    PixelBytes cells;
    // Offsets of the eight neighbours, north first, clockwise.
    std::array<std::int64_t, 8> around{};

    Grid(std::uint64_t width, std::uint64_t height) : stride(width + 2), cells(stride * (height + 2)) {
        const auto s = static_cast<std::int64_t>(stride);
        around = {-s, -s + 1, 1, s + 1, s, s - 1, -1, -s - 1};
    }
    unsigned code(std::uint64_t at) const {
        const std::uint8_t* p = cells.data() + at;
        const std::uint8_t* up = p - stride;
        const std::uint8_t* down = p + stride;
        return static_cast<unsigned>(up[0]) | static_cast<unsigned>(up[1]) << 1 | static_cast<unsigned>(p[1]) << 2 |
               static_cast<unsigned>(down[1]) << 3 | static_cast<unsigned>(down[0]) << 4 |
               static_cast<unsigned>(down[-1]) << 5 | static_cast<unsigned>(p[-1]) << 6 |
               static_cast<unsigned>(up[-1]) << 7;
    }
    std::uint64_t neighbour(std::uint64_t at, unsigned k) const {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + around[k]);
    }
};

// Copies rows [y0, y1] x columns [x0, x1] of the mask into the grid at (1, 1), as 0 and 1.
void fill(Grid& g, std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t x0, std::uint64_t x1,
          std::uint64_t y0, std::uint64_t y1) {
    for (std::uint64_t y = y0; y <= y1; ++y) {
        const std::uint8_t* src = mask.data() + y * w + x0;
        std::uint8_t* dst = g.cells.data() + (y - y0 + 1) * g.stride + 1;
        // Any non-zero byte is foreground; the neighbour code needs it as 1.
        for (std::uint64_t x = 0; x <= x1 - x0; ++x) dst[x] = src[x] != 0 ? 1 : 0;
    }
}

void copy_back(const Grid& g, std::vector<std::uint8_t>& out, std::uint64_t w, std::uint64_t x0, std::uint64_t x1,
               std::uint64_t y0, std::uint64_t y1) {
    for (std::uint64_t y = y0; y <= y1; ++y) {
        const std::uint8_t* src = g.cells.data() + (y - y0 + 1) * g.stride + 1;
        std::uint8_t* dst = out.data() + y * w + x0;
        for (std::uint64_t x = 0; x <= x1 - x0; ++x) dst[x] = src[x];
    }
}

// Foreground cells of the interior with a background cell among their eight neighbours, row-major.
std::vector<std::uint64_t> border_cells(const Grid& g, std::uint64_t width, std::uint64_t height) {
    std::vector<std::uint64_t> list;
    for (std::uint64_t y = 1; y <= height; ++y) {
        for (std::uint64_t x = 1; x <= width; ++x) {
            const std::uint64_t at = y * g.stride + x;
            if (g.cells[at] != 0 && g.code(at) != 0xFF) list.push_back(at);
        }
    }
    return list;
}

}  // namespace

ThinningTables build_thinning_tables() {
    ThinningTables t{};
    for (unsigned c = 0; c < 256; ++c) {
        const int b = std::popcount(c);
        int a = 0;
        for (unsigned k = 0; k < 8; ++k) {
            if (((c >> k) & 1u) == 0 && ((c >> ((k + 1) & 7u)) & 1u) != 0) ++a;
        }
        if (b < 2 || b > 6 || a != 1) continue;
        const bool n = (c & 1u) != 0, e = (c & 4u) != 0, s = (c & 16u) != 0, w = (c & 64u) != 0;
        t[c] = (!(n && e && s) && !(e && s && w)) ? 1 : 0;
        t[256 + c] = (!(n && e && w) && !(n && s && w)) ? 1 : 0;
    }
    return t;
}

std::optional<std::vector<std::uint8_t>> thin_mask(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                   std::uint64_t h, CancelSignal cancel) {
    const std::optional<PixelBox> box = foreground_box(mask, w, h);
    if (!box) {
        if (cancel_requested(cancel)) return std::nullopt;
        return std::vector<std::uint8_t>(w * h, 0);
    }
    const ThinningTables tables = build_thinning_tables();
    const std::uint64_t bw = box->max_x - box->min_x + 1, bh = box->max_y - box->min_y + 1;
    Grid g(bw, bh);
    fill(g, mask, w, box->min_x, box->max_x, box->min_y, box->max_y);

    std::array<std::vector<std::uint64_t>, 2> lists;
    lists[0] = border_cells(g, bw, bh);
    lists[1] = lists[0];
    // Bit k of a cell's mark: the cell is on list k.
    PixelBytes queued(g.cells.size());
    for (const std::uint64_t at : lists[0]) queued[at] = 3;
    std::vector<std::uint64_t> collected;
    for (std::uint64_t pass = 1;; ++pass) {
        if (pass % 8 == 0 && cancel_requested(cancel)) return std::nullopt;
        bool deleted_any = false;
        for (int k = 0; k < 2; ++k) {
            const std::uint8_t* table = tables.data() + 256 * k;
            const auto mine = static_cast<std::uint8_t>(1u << k);
            collected.clear();
            for (const std::uint64_t at : lists[k]) {
                queued[at] = static_cast<std::uint8_t>(queued[at] & ~mine);
                if (g.cells[at] != 0 && table[g.code(at)] != 0) collected.push_back(at);
            }
            lists[k].clear();
            for (const std::uint64_t at : collected) g.cells[at] = 0;
            for (const std::uint64_t at : collected) {
                for (unsigned d = 0; d < 8; ++d) {
                    const std::uint64_t nb = g.neighbour(at, d);
                    if (g.cells[nb] == 0) continue;
                    const std::uint8_t missing = static_cast<std::uint8_t>(~queued[nb] & 3u);
                    if (missing == 0) continue;
                    queued[nb] = 3;
                    if ((missing & 1u) != 0) lists[0].push_back(nb);
                    if ((missing & 2u) != 0) lists[1].push_back(nb);
                }
            }
            deleted_any = deleted_any || !collected.empty();
        }
        if (!deleted_any) break;
    }
    std::vector<std::uint8_t> out(w * h, 0);
    copy_back(g, out, w, box->min_x, box->max_x, box->min_y, box->max_y);
    return out;
}

std::optional<std::vector<std::uint8_t>> thin_mask_whole_raster(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                                std::uint64_t h, CancelSignal cancel) {
    const ThinningTables tables = build_thinning_tables();
    std::vector<std::uint8_t> out(w * h, 0);
    if (w == 0 || h == 0) return out;
    Grid g(w, h);
    fill(g, mask, w, 0, w - 1, 0, h - 1);
    std::vector<std::uint64_t> list = border_cells(g, w, h);
    PixelBytes queued(g.cells.size());
    for (const std::uint64_t at : list) queued[at] = 1;
    std::vector<std::uint64_t> collected;
    for (std::uint64_t pass = 1;; ++pass) {
        if (pass % 8 == 0 && cancel_requested(cancel)) return std::nullopt;
        if (list.empty()) break;
        bool deleted_any = false;
        for (int k = 0; k < 2; ++k) {
            const std::uint8_t* table = tables.data() + 256 * k;
            collected.clear();
            for (const std::uint64_t at : list) {
                if (g.cells[at] != 0 && table[g.code(at)] != 0) collected.push_back(at);
            }
            if (collected.empty()) continue;
            deleted_any = true;
            for (const std::uint64_t at : collected) g.cells[at] = 0;
            std::erase_if(list, [&](std::uint64_t at) { return g.cells[at] == 0; });
            for (const std::uint64_t at : collected) {
                for (unsigned d = 0; d < 8; ++d) {
                    const std::uint64_t nb = g.neighbour(at, d);
                    if (g.cells[nb] != 0 && queued[nb] == 0) {
                        queued[nb] = 1;
                        list.push_back(nb);
                    }
                }
            }
        }
        if (!deleted_any) break;
    }
    copy_back(g, out, w, 0, w - 1, 0, h - 1);
    return out;
}

}  // namespace corv
