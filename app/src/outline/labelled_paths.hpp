#pragma once
// The records of a labelled shortest-path search over candidate stones: the links from a candidate
// to those it may be followed by, and the partial paths (labels) kept at each candidate.

#include <cstddef>
#include <vector>

namespace corv {

// A partial path: its cost so far and the candidates it visits, in order.
struct PathLabel {
    double cost = 0;
    std::vector<std::size_t> path;
};

// A link to the candidate `target` and what taking it costs.
struct PathLink {
    std::size_t target = 0;
    double cost = 0;
};

}  // namespace corv
