#pragma once
// A four-neighbour flood that goes by runs along the rows, shared by the engine's hole and exterior
// floods and its component labels.

#include <cstdint>
#include <vector>

namespace corv {

// Floods from the stacked pixels (each already claimed) over the pixels open(j) admits, claiming each
// with claim(j); calls visit(j) once for every pixel it starts from or claims. A pixel taken from the
// stack claims the run of open pixels it lies in, and the first pixel of each open stretch above and
// below that run is claimed and stacked. The pixels claimed are those of a flood through the four
// neighbours of each pixel; the visits come in another order. `n` is width × height.
template <class Open, class Claim, class Visit>
void flood_by_row_runs(std::uint64_t W, std::uint64_t n, std::vector<std::uint64_t>& stack, Open open, Claim claim,
                       Visit visit) {
    while (!stack.empty()) {
        const std::uint64_t i = stack.back();
        stack.pop_back();
        const std::uint64_t row = i - i % W;
        std::uint64_t left = i;
        while (left > row && open(left - 1)) claim(--left);
        std::uint64_t right = i;
        while (right + 1 < row + W && open(right + 1)) claim(++right);
        for (std::uint64_t j = left; j <= right; ++j) visit(j);
        const auto stack_stretches = [&](std::uint64_t from) {
            const std::uint64_t to = from + (right - left);
            for (std::uint64_t j = from; j <= to; ++j) {
                if (!open(j)) continue;
                claim(j);
                stack.push_back(j);
                while (j + 1 <= to && open(j + 1)) ++j;
            }
        };
        if (row > 0) stack_stretches(left - W);
        if (row + W < n) stack_stretches(left + W);
    }
}

}  // namespace corv
