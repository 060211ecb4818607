#pragma once
// Union-find over run or pixel numbers whose root is always the smallest member, so that a set's
// root is the member a scan in index order meets first. Paths are halved on every find.

#include <vector>

namespace corv {

template <class Index>
struct MinRootUnion {
    std::vector<Index> parent;

    Index find(Index i) {
        while (parent[i] != i) {
            parent[i] = parent[parent[i]];
            i = parent[i];
        }
        return i;
    }
    void unite(Index a, Index b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        if (a < b) {
            parent[b] = a;
        } else {
            parent[a] = b;
        }
    }
};

}  // namespace corv
