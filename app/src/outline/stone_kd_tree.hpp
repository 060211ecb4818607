#pragma once
// The nearest placed centre to a query point (a box tree over fixed centres, leaves of at most
// eight), and whether a route's stones joined by its links form one connected piece.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "outline/ring.hpp"

namespace corv {

struct KdItem {
    std::size_t index = 0;  // position in the list the tree was built from
    double x = 0;
    double y = 0;
};

struct KdNode {
    bool split = false;
    std::size_t left = 0;
    std::size_t right = 0;
    double min_x = INFINITY;  // NaN coordinates take no part; an empty range keeps +inf / -inf
    double min_y = INFINITY;
    double max_x = -INFINITY;
    double max_y = -INFINITY;
    std::size_t start = 0;  // items[start .. end-1]
    std::size_t end = 0;
};

// Node 0 is the root; a node is followed by its left subtree, then its right subtree.
struct StoneKdTree {
    std::vector<KdItem> items;
    std::vector<KdNode> nodes;
};

// The running answer of a query: start with distance +inf, index the largest value.
struct NearestStone {
    double distance = INFINITY;
    std::size_t index = std::numeric_limits<std::size_t>::max();
    double x = 0;
    double y = 0;
};

StoneKdTree build_stone_kd_tree(std::span<const OutlinePoint> centres);

// Appends the node of items[start .. end-1] and its subtree and gives its index. A range of more
// than 8 is sorted along the longer side of its box (x on equal extents; IEEE total order, ties by
// item index) and split at floor((start + end) / 2).
std::size_t split_kd_tree(std::vector<KdItem>& items, std::vector<KdNode>& nodes, std::size_t start, std::size_t end);

// Improves `best` from the subtree below `node`: the smallest Euclidean distance, ties to the
// smaller index; centres with a NaN coordinate are never taken.
void nearest_stone_distance(const StoneKdTree& tree, std::size_t node, double qx, double qy, NearestStone& best);

// True when nodes 0 .. n-1 form one piece under the pairs (pairs naming n or more are ignored);
// fewer than 2 nodes are connected.
bool graph_is_connected(std::size_t n, std::span<const std::pair<std::size_t, std::size_t>> edges);

}  // namespace corv
