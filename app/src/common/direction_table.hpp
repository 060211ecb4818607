#pragma once
// The cosines and sines of N directions evenly around the circle, as the layout engines' ring probes
// step through them. Formed once per N from the correctly rounded sine and cosine, which are far too
// slow to ask at every probe.

#include <array>
#include <cmath>
#include <cstddef>

#include "common/exact_trig.hpp"

namespace corv {

// cos and sin of (k * 2 pi) / N for k = 0 .. N-1.
template <std::size_t N>
struct DirectionTable {
    std::array<double, N> cos{};
    std::array<double, N> sin{};
};

template <std::size_t N>
const DirectionTable<N>& direction_table() {
    static const DirectionTable<N> table = [] {
        DirectionTable<N> t;
        for (std::size_t k = 0; k < N; ++k) {
            // Angles below 2 pi lie inside the routines' domain.
            const double angle = static_cast<double>(k) * 6.283185307179586 / static_cast<double>(N);
            t.cos[k] = exact_cos(angle).value_or(NAN);
            t.sin[k] = exact_sin(angle).value_or(NAN);
        }
        return t;
    }();
    return table;
}

}  // namespace corv
