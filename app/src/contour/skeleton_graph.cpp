#include "contour/skeleton_graph.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "common/field_storage.hpp"
#include "common/scoped_workers.hpp"

namespace corv {
namespace {

// Nodes in ascending pixel index, each with up to eight neighbours in raster order and a mark per
// link once it has been walked.
struct Graph {
    // Made without their values: the nodes are written as they are listed or copied, and only the
    // first `degree` links of a node are written and read.
    std::vector<std::uint64_t, FieldAllocator<std::uint64_t>> pixel;
    std::vector<std::uint32_t, FieldAllocator<std::uint32_t>> neighbours;  // 8 per node
    std::vector<std::uint8_t> degree;
    std::vector<std::uint8_t> walked;       // bit k: link to neighbours[8 * node + k] walked

    std::uint32_t at(std::uint32_t node, unsigned k) const { return neighbours[8 * std::size_t{node} + k]; }
    unsigned slot_of(std::uint32_t node, std::uint32_t other) const {
        for (unsigned k = 0; k < degree[node]; ++k) {
            if (at(node, k) == other) return k;
        }
        return 8;
    }
    bool is_walked(std::uint32_t a, unsigned slot) const { return ((walked[a] >> slot) & 1u) != 0; }
    void mark(std::uint32_t a, unsigned slot_in_a, std::uint32_t b) {
        walked[a] = static_cast<std::uint8_t>(walked[a] | (1u << slot_in_a));
        walked[b] = static_cast<std::uint8_t>(walked[b] | (1u << slot_of(b, a)));
    }
};

// The skeleton pixels of a raster: `list(y, push)` pushes the set columns of row y in ascending order,
// `three(y, x)` answers the pixels x - 1, x and x + 1 of row y as bits 0 to 2 (clear beyond the
// raster's edges), for a column x of a set pixel.
struct ByteRaster {
    std::span<const std::uint8_t> bytes;
    std::uint64_t w = 0;

    template <class Push>
    void list(std::uint64_t y, Push&& push) const {
        // Skeleton pixels are few: runs of eight clear bytes are passed over a word at a time.
        const std::uint8_t* row = bytes.data() + y * w;
        std::uint64_t x = 0;
        for (; x + 8 <= w; x += 8) {
            std::uint64_t eight;
            std::memcpy(&eight, row + x, 8);
            if (eight == 0) continue;
            for (std::uint64_t k = x; k < x + 8; ++k) {
                if (row[k] != 0) push(k);
            }
        }
        for (; x < w; ++x) {
            if (row[x] != 0) push(x);
        }
    }
    unsigned three(std::uint64_t y, std::uint64_t x) const {
        const std::uint8_t* row = bytes.data() + y * w;
        return static_cast<unsigned>(x > 0 && row[x - 1] != 0) | static_cast<unsigned>(row[x] != 0) << 1 |
               static_cast<unsigned>(x + 1 < w && row[x + 1] != 0) << 2;
    }
};

// The bits of a thinned box: clear outside it, so the raster's edges need no test.
struct BitRaster {
    const ThinnedBits& t;

    template <class Push>
    void list(std::uint64_t y, Push&& push) const {
        if (y < t.y0 || y >= t.y0 + t.height) return;
        const std::uint64_t* row = t.row(y);
        for (std::uint64_t k = 0; k < t.words; ++k) {
            for (std::uint64_t m = row[k]; m != 0; m &= m - 1) {
                push(t.x0 + 64 * k + static_cast<std::uint64_t>(std::countr_zero(m)) - 8);
            }
        }
    }
    unsigned three(std::uint64_t y, std::uint64_t x) const { return t.three(y, x); }
};

// The eight neighbours in raster order, one bit each: 0 to 2 the row above (left to right), 3 the
// left, 4 the right, 5 to 7 the row below. A diagonal step is left out when a pixel along an edge
// already joins the two, which the neighbourhood alone decides: the links kept by each code.
constexpr auto kKept = [] {
    std::array<std::uint8_t, 256> kept{};
    for (unsigned code = 0; code < 256; ++code) {
        auto has = [&](unsigned slot) { return ((code >> slot) & 1u) != 0; };
        unsigned k = code;
        if (has(3) || has(1)) k &= ~1u;
        if (has(4) || has(1)) k &= ~4u;
        if (has(3) || has(6)) k &= ~32u;
        if (has(4) || has(6)) k &= ~128u;
        kept[code] = static_cast<std::uint8_t>(k);
    }
    return kept;
}();

// The links of the nodes of rows [y_begin, y_end). The list of nodes is ascending and `row_first[y]`
// is the first node of row y (one more entry ends the list); `pixels(y)` points at the pixel of row
// y's first node, with the row's other nodes after it.
template <class Raster, class Pixels>
void link_rows(const Raster& raster, std::uint64_t w, std::uint64_t h, std::span<const std::uint32_t> row_first,
               Pixels&& pixels, std::uint64_t y_begin, std::uint64_t y_end, Graph& g) {
    // Skeletons are sparse: a node is found by binary search among the nodes of its row rather than
    // through a table the size of the raster.
    auto first_node_from = [&](std::uint64_t x, std::uint64_t y) {
        const std::uint64_t* first = pixels(y);
        const std::uint64_t* last = first + (row_first[y + 1] - row_first[y]);
        return static_cast<std::uint32_t>(row_first[y] + (std::lower_bound(first, last, y * w + x) - first));
    };
    for (std::uint64_t y = y_begin; y < y_end; ++y) {
        const std::uint64_t* row = pixels(y);
        for (std::uint32_t node = row_first[y]; node < row_first[y + 1]; ++node) {
            const std::uint64_t x = row[node - row_first[y]] - y * w;
            const bool left = x > 0;
            const unsigned up = y > 0 ? raster.three(y - 1, x) : 0u, down = y + 1 < h ? raster.three(y + 1, x) : 0u;
            const unsigned beside = raster.three(y, x);
            const unsigned code = up | (beside & 1u) << 3 | (beside >> 2) << 4 | down << 5;
            const unsigned kept = kKept[code];
            // The set pixels of the row above (below) among columns x - 1 .. x + 1 are consecutive
            // nodes from the first of them; the row's own neighbours are the nodes beside this one.
            std::uint32_t* out = g.neighbours.data() + 8 * std::size_t{node};
            std::uint8_t degree = 0;
            const std::uint64_t from = left ? x - 1 : x;
            // The set pixels before slot 0, 1 or 2 of three: none, the first, or the first two.
            auto before = [](unsigned three, unsigned slot) {
                return (three & ((1u << slot) - 1) & 1u) + ((three & ((1u << slot) - 1)) >> 1);
            };
            if ((kept & 7u) != 0) {
                const std::uint32_t base = first_node_from(from, y - 1);
                for (unsigned slot = 0; slot < 3; ++slot) {
                    if (((kept >> slot) & 1u) != 0) out[degree++] = base + before(up, slot);
                }
            }
            if ((kept & 8u) != 0) out[degree++] = node - 1;
            if ((kept & 16u) != 0) out[degree++] = node + 1;
            if ((kept & 224u) != 0) {
                const std::uint32_t base = first_node_from(from, y + 1);
                for (unsigned slot = 0; slot < 3; ++slot) {
                    if (((kept >> (5 + slot)) & 1u) != 0) out[degree++] = base + before(down, slot);
                }
            }
            g.degree[node] = degree;
        }
    }
}

// Room for the links of n nodes.
void size_links(Graph& g, std::size_t n) {
    g.neighbours.resize(8 * n);
    g.degree.assign(n, 0);
    g.walked.assign(n, 0);
}

template <class Raster>
Graph build_graph(const Raster& raster, std::uint64_t w, std::uint64_t h) {
    Graph g;
    // The list is ascending; row_first[y] is the first node of row y (one more entry ends the list).
    std::vector<std::uint32_t> row_first(h + 1, 0);
    for (std::uint64_t y = 0; y < h; ++y) {
        row_first[y] = static_cast<std::uint32_t>(g.pixel.size());
        raster.list(y, [&](std::uint64_t x) { g.pixel.push_back(y * w + x); });
    }
    row_first[h] = static_cast<std::uint32_t>(g.pixel.size());
    size_links(g, g.pixel.size());
    link_rows(raster, w, h, row_first, [&](std::uint64_t y) { return g.pixel.data() + row_first[y]; }, 0, h, g);
    return g;
}

// build_graph with the box's rows cut into parts, each listed and then linked by a round of `round`:
// the parts' nodes are joined in row order, so the graph is build_graph's.
Graph build_graph_in_parts(const ThinnedBits& t, std::uint64_t w, std::uint64_t h, const TeamRound& round,
                           std::size_t parts) {
    const BitRaster raster{t};
    const std::uint64_t y_end = std::min(h, t.y0 + t.height);
    const std::vector<ItemRange> cut = cut_into_ranges(y_end > t.y0 ? y_end - t.y0 : 0, parts);
    // Each part's nodes in its own list first, with the first node of each of its rows counted from it.
    std::vector<std::vector<std::uint64_t>> listed(cut.size());
    std::vector<std::uint32_t> row_first(h + 1, 0);
    round(cut.size(), [&](std::size_t k) {
        std::vector<std::uint64_t>& mine = listed[k];
        for (std::uint64_t y = t.y0 + cut[k].begin; y < t.y0 + cut[k].end; ++y) {
            row_first[y] = static_cast<std::uint32_t>(mine.size());
            raster.list(y, [&](std::uint64_t x) { mine.push_back(y * w + x); });
        }
    });
    std::vector<std::uint32_t> part_first(cut.size() + 1, 0);
    for (std::size_t k = 0; k < cut.size(); ++k) part_first[k + 1] = part_first[k] + static_cast<std::uint32_t>(listed[k].size());
    const std::uint32_t n = part_first[cut.size()];
    std::vector<std::size_t> part_of_row(h, 0);
    for (std::size_t k = 0; k < cut.size(); ++k) {
        for (std::uint64_t y = t.y0 + cut[k].begin; y < t.y0 + cut[k].end; ++y) {
            row_first[y] += part_first[k];
            part_of_row[y] = k;
        }
    }
    for (std::uint64_t y = 0; y < t.y0 && y < h; ++y) row_first[y] = 0;
    for (std::uint64_t y = y_end; y <= h; ++y) row_first[y] = n;
    Graph g;
    g.pixel.resize(n);
    size_links(g, n);
    // A row's nodes are read from the list of the part that found them, which no round writes now.
    const auto pixels = [&](std::uint64_t y) -> const std::uint64_t* {
        if (y < t.y0 || y >= y_end) return nullptr;
        const std::size_t k = part_of_row[y];
        return listed[k].data() + (row_first[y] - part_first[k]);
    };
    round(cut.size(), [&](std::size_t k) {
        std::copy(listed[k].begin(), listed[k].end(), g.pixel.begin() + part_first[k]);
        link_rows(raster, w, h, row_first, pixels, t.y0 + cut[k].begin, t.y0 + cut[k].end, g);
    });
    return g;
}

std::vector<SkeletonBranch> trace_graph(Graph g) {
    std::vector<SkeletonBranch> branches;
    const auto n = static_cast<std::uint32_t>(g.pixel.size());

    // End, junction and isolated pixels first, then chain pixels, each group in pixel order.
    std::vector<std::uint32_t> order;
    order.reserve(n);
    for (std::uint32_t node = 0; node < n; ++node) {
        if (g.degree[node] != 2) order.push_back(node);
    }
    for (std::uint32_t node = 0; node < n; ++node) {
        if (g.degree[node] == 2) order.push_back(node);
    }

    for (const std::uint32_t o : order) {
        if (g.degree[o] == 0) {
            branches.push_back({g.pixel[o]});
            continue;
        }
        for (unsigned k = 0; k < g.degree[o]; ++k) {
            if (g.is_walked(o, k)) continue;
            std::uint32_t prev = o, cur = g.at(o, k);
            g.mark(o, k, cur);
            SkeletonBranch branch{g.pixel[o], g.pixel[cur]};
            while (g.degree[cur] == 2) {
                const unsigned slot = g.at(cur, 0) != prev ? 0 : 1;
                const std::uint32_t next = g.at(cur, slot);
                if (g.is_walked(cur, slot)) break;
                g.mark(cur, slot, next);
                branch.push_back(g.pixel[next]);
                prev = cur;
                cur = next;
            }
            branches.push_back(std::move(branch));
        }
    }
    sort_skeleton_branches(branches);
    return branches;
}

}  // namespace

std::vector<SkeletonBranch> trace_skeleton_graph(std::span<const std::uint8_t> skeleton, std::uint64_t w,
                                                 std::uint64_t h) {
    if (skeleton.empty() || w == 0 || h == 0) return {};
    return trace_graph(build_graph(ByteRaster{skeleton, w}, w, h));
}

std::vector<SkeletonBranch> trace_skeleton_graph_of_bits(const ThinnedBits& skeleton, std::uint64_t w,
                                                         std::uint64_t h) {
    if (skeleton.height == 0 || w == 0 || h == 0) return {};
    return trace_graph(build_graph(BitRaster{skeleton}, w, h));
}

std::vector<SkeletonBranch> trace_skeleton_graph_of_bits(const ThinnedBits& skeleton, std::uint64_t w, std::uint64_t h,
                                                         const TeamRound& round, std::size_t parts) {
    if (skeleton.height == 0 || w == 0 || h == 0) return {};
    if (parts >= 2 && skeleton.height >= 2) {
        try {
            return trace_graph(build_graph_in_parts(skeleton, w, h, round, parts));
        } catch (...) {
            // A round that failed (a worker that could not start): the graph is built here instead.
        }
    }
    return trace_graph(build_graph(BitRaster{skeleton}, w, h));
}

}  // namespace corv
