#include "contour/skeleton_graph.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace corv {
namespace {

constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

// Nodes in ascending pixel index, each with up to eight neighbours in raster order and a mark per
// link once it has been walked.
struct Graph {
    std::vector<std::uint64_t> pixel;
    std::vector<std::uint32_t> neighbours;  // 8 per node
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

Graph build_graph(std::span<const std::uint8_t> skeleton, std::uint64_t w, std::uint64_t h) {
    Graph g;
    // Skeleton pixels are few: runs of eight clear bytes are passed over a word at a time. The list
    // is ascending; row_first[y] is the first node of row y (one more entry ends the list).
    std::vector<std::uint32_t> row_first(h + 1, 0);
    for (std::uint64_t y = 0; y < h; ++y) {
        row_first[y] = static_cast<std::uint32_t>(g.pixel.size());
        const std::uint8_t* row = skeleton.data() + y * w;
        std::uint64_t x = 0;
        for (; x + 8 <= w; x += 8) {
            std::uint64_t eight;
            std::memcpy(&eight, row + x, 8);
            if (eight == 0) continue;
            for (std::uint64_t k = x; k < x + 8; ++k) {
                if (row[k] != 0) g.pixel.push_back(y * w + k);
            }
        }
        for (; x < w; ++x) {
            if (row[x] != 0) g.pixel.push_back(y * w + x);
        }
    }
    row_first[h] = static_cast<std::uint32_t>(g.pixel.size());
    // Skeletons are sparse: a node is found by binary search among the nodes of its row rather than
    // through a table the size of the raster.
    auto node_of = [&](std::uint64_t x, std::uint64_t y) {
        const auto first = g.pixel.begin() + row_first[y], last = g.pixel.begin() + row_first[y + 1];
        return static_cast<std::uint32_t>(std::lower_bound(first, last, y * w + x) - g.pixel.begin());
    };
    const std::size_t n = g.pixel.size();
    g.neighbours.assign(8 * n, kNoNode);
    g.degree.assign(n, 0);
    g.walked.assign(n, 0);
    auto set = [&](std::uint64_t x, std::uint64_t y) { return skeleton[y * w + x] != 0; };
    for (std::uint64_t y = 0; y < h; ++y) {
        const std::uint64_t y0 = y > 0 ? y - 1 : 0, y1 = std::min(y + 1, h - 1);
        for (std::size_t node = row_first[y]; node < row_first[y + 1]; ++node) {
            const std::uint64_t x = g.pixel[node] - y * w;
            const std::uint64_t x0 = x > 0 ? x - 1 : 0, x1 = std::min(x + 1, w - 1);
            for (std::uint64_t ny = y0; ny <= y1; ++ny) {
                for (std::uint64_t nx = x0; nx <= x1; ++nx) {
                    if ((nx == x && ny == y) || !set(nx, ny)) continue;
                    // A diagonal step is left out when a pixel along an edge already joins the two.
                    if (nx != x && ny != y && (set(nx, y) || set(x, ny))) continue;
                    g.neighbours[8 * node + g.degree[node]++] = node_of(nx, ny);
                }
            }
        }
    }
    return g;
}

}  // namespace

std::vector<SkeletonBranch> trace_skeleton_graph(std::span<const std::uint8_t> skeleton, std::uint64_t w,
                                                 std::uint64_t h) {
    std::vector<SkeletonBranch> branches;
    if (skeleton.empty() || w == 0 || h == 0) return branches;
    Graph g = build_graph(skeleton, w, h);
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

}  // namespace corv
