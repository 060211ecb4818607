/*
 * Builds a box tree over fixed centres by halving index ranges, then answers nearest-centre
 * queries by skipping boxes that cannot beat the running best. Items are reordered in place while
 * building, so each carries its original index, which also settles ties. Nodes refer to each other
 * and to their items by position, so both vectors must stay unchanged after the build. The
 * connectivity check is independent of the tree and walks an adjacency list breadth first.
 */
#include "outline/stone_kd_tree.hpp"

#include "common/safe_hypot.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>

namespace corv {

namespace {

// The larger axis gap between the point and the box (NaN terms ignored), at least 0.
double node_gap(const KdNode& n, double qx, double qy) {
    double g = 0;
    // The larger axis gap never exceeds the Euclidean distance, so it is a valid lower bound for
    // pruning. A box 0..2 by 0..2 and the query (5, 6) give gaps 3 and 4, hence 4, while the true
    // distance is 5.
    for (const double t : {n.min_x - qx, qx - n.max_x, n.min_y - qy, qy - n.max_y}) {
        if (t > g) g = t;
    }
    return g;
}

}  // namespace

std::size_t split_kd_tree(std::vector<KdItem>& items, std::vector<KdNode>& nodes, std::size_t start, std::size_t end) {
    KdNode node;
    for (std::size_t i = start; i < end; ++i) {
        const KdItem& it = items[i];
        if (it.x < node.min_x) node.min_x = it.x;
        if (it.x > node.max_x) node.max_x = it.x;
        if (it.y < node.min_y) node.min_y = it.y;
        if (it.y > node.max_y) node.max_y = it.y;
    }
    node.start = start;
    node.end = end;
    // The slot is taken before the recursion, which puts the parent ahead of its subtrees and the
    // root at 0.
    const std::size_t self = nodes.size();
    nodes.push_back(node);
    if (end - start <= 8) return self;
    const bool along_x = (node.max_x - node.min_x) >= (node.max_y - node.min_y);
    auto key = [along_x](const KdItem& it) { return signed_order_key(along_x ? it.x : it.y); };
    // The index tie-break makes the order unique for distinct indices, so both sorting branches
    // below arrive at the same sequence.
    auto less = [&key](const KdItem& a, const KdItem& b) {
        const std::int64_t ka = key(a);
        const std::int64_t kb = key(b);
        return ka != kb ? ka < kb : a.index < b.index;
    };
    const auto first = items.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = items.begin() + static_cast<std::ptrdiff_t>(end);
    if (end - start <= 20) {
        for (auto i = first + 1; i < last; ++i) {
            const KdItem v = *i;
            auto j = i;
            for (; j > first && less(v, *(j - 1)); --j) *j = *(j - 1);
            *j = v;
        }
    } else {
        std::sort(first, last, less);
    }
    // Splitting by count, not by coordinate, ends the recursion even when the centres coincide: 9
    // items become leaves of 4 and 5.
    const std::size_t mid = start + (end - start) / 2;
    const std::size_t left = split_kd_tree(items, nodes, start, mid);
    const std::size_t right = split_kd_tree(items, nodes, mid, end);
    // Written through the index because the recursive calls append to nodes and may reallocate it,
    // which would invalidate a reference.
    nodes[self].split = true;
    nodes[self].left = left;
    nodes[self].right = right;
    return self;
}

StoneKdTree build_stone_kd_tree(std::span<const OutlinePoint> centres) {
    StoneKdTree t;
    t.items.reserve(centres.size());
    for (std::size_t i = 0; i < centres.size(); ++i) t.items.push_back({i, centres[i].x, centres[i].y});
    // An empty input leaves the tree without a root, and a query reads its node at once, so
    // callers must not query such a tree.
    if (!t.items.empty()) split_kd_tree(t.items, t.nodes, 0, t.items.size());
    return t;
}

void nearest_stone_distance(const StoneKdTree& tree, std::size_t node, double qx, double qy, NearestStone& best) {
    for (;;) {
        const KdNode& n = tree.nodes[node];
        // The slack keeps a box at practically equal distance in play, so that rounding does not
        // drop a tied centre with a smaller index.
        if (node_gap(n, qx, qy) > best.distance + 1e-8) return;
        if (!n.split) {
            for (std::size_t i = n.start; i < n.end; ++i) {
                const KdItem& it = tree.items[i];
                const double dx = qx - it.x;
                const double dy = qy - it.y;
                if (std::isnan(dx) || std::isnan(dy)) continue;
                const double d = safe_hypot(dx, dy);
                if (d < best.distance || (d == best.distance && it.index < best.index)) {
                    best = {d, it.index, it.x, it.y};
                }
            }
            return;
        }
        const double gl = node_gap(tree.nodes[n.left], qx, qy);
        const double gr = node_gap(tree.nodes[n.right], qx, qy);
        const bool left_first = gl <= gr;
        // The nearer child goes first to shrink best early; the farther one is handled by the next
        // loop turn, where the gap test runs against the improved distance.
        nearest_stone_distance(tree, left_first ? n.left : n.right, qx, qy, best);
        node = left_first ? n.right : n.left;
    }
}

bool graph_is_connected(std::size_t n, std::span<const std::pair<std::size_t, std::size_t>> edges) {
    if (n < 2) return true;
    std::vector<std::vector<std::size_t>> adj(n);
    for (const auto& [a, b] : edges) {
        if (a >= n || b >= n) continue;
        adj[a].push_back(b);
        adj[b].push_back(a);
    }
    std::vector<bool> seen(n, false);
    std::deque<std::size_t> queue{0};
    seen[0] = true;
    std::size_t taken = 0;
    while (!queue.empty()) {
        const std::size_t v = queue.front();
        queue.pop_front();
        // Nodes are marked when queued, so each is counted once. With n = 4 and pairs (0,1), (2,3)
        // the count stops at 2 and the result is false.
        ++taken;
        for (const std::size_t w : adj[v]) {
            if (!seen[w]) {
                seen[w] = true;
                queue.push_back(w);
            }
        }
    }
    return taken == n;
}

}  // namespace corv
