#pragma once
// Small plane helpers the portrait tests and benchmarks share.

#include <cstddef>

#include "portrait/portrait_planes.hpp"

namespace corv::test {

inline std::size_t count_set(const BytePlane& mask) {
    std::size_t n = 0;
    for (const auto b : mask) n += b != 0;
    return n;
}

// Sets the w x h block at (x, y) to `value`.
template <class Plane, class V>
void fill_block(Plane& plane, int x, int y, int w, int h, V value) {
    for (int j = y; j < y + h; ++j) {
        for (int i = x; i < x + w; ++i) plane[pixel_index(i, j)] = value;
    }
}

}  // namespace corv::test
