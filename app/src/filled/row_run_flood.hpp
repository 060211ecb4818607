#pragma once
// A four-neighbour flood that goes by runs along the rows, shared by the engine's hole and exterior
// floods and its component labels, and its form for byte masks and states.

#include <cstdint>
#include <cstring>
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

// The same flood over the pixels j where both mask[j] and state[j] are zero, claiming each by
// state[j] = mark (not zero): the pixels claimed, the visits and their order are those of
// flood_by_row_runs with that test and claim. The runs are measured eight pixels at a time where
// the eight bytes of both rows allow it.
template <class Visit>
void flood_zero_bytes_by_row_runs(const std::uint8_t* mask, std::uint8_t* state, std::uint64_t W, std::uint64_t n,
                                  std::vector<std::uint64_t>& stack, std::uint8_t mark, Visit visit) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // The eight bytes from j of mask and state, or-ed: zero exactly when all eight pixels are open.
    const auto closed_bytes = [&](std::uint64_t j) {
        std::uint64_t m = 0;
        std::uint64_t s = 0;
        std::memcpy(&m, mask + j, 8);
        std::memcpy(&s, state + j, 8);
        return m | s;
    };
    const auto open = [&](std::uint64_t j) { return (mask[j] | state[j]) == 0; };
    const std::uint64_t marks = kOnes * mark;
    while (!stack.empty()) {
        const std::uint64_t i = stack.back();
        stack.pop_back();
        const std::uint64_t row = i - i % W;
        std::uint64_t left = i;
        while (left >= row + 8 && closed_bytes(left - 8) == 0) {
            left -= 8;
            std::memcpy(state + left, &marks, 8);
        }
        while (left > row && open(left - 1)) state[--left] = mark;
        std::uint64_t right = i;
        while (right + 8 < row + W && closed_bytes(right + 1) == 0) {
            std::memcpy(state + right + 1, &marks, 8);
            right += 8;
        }
        while (right + 1 < row + W && open(right + 1)) state[++right] = mark;
        for (std::uint64_t j = left; j <= right; ++j) visit(j);
        const auto stack_stretches = [&](std::uint64_t from) {
            const std::uint64_t to = from + (right - left);
            std::uint64_t j = from;
            while (j <= to) {
                // Eight closed pixels (no zero byte in the or) are passed at once.
                if (j + 8 <= to + 1) {
                    const std::uint64_t v = closed_bytes(j);
                    if (((v - kOnes) & ~v & kHighs) == 0) {
                        j += 8;
                        continue;
                    }
                }
                if (!open(j)) {
                    ++j;
                    continue;
                }
                state[j] = mark;
                stack.push_back(j);
                // The rest of this open stretch, eight open pixels at a time where they are.
                ++j;
                while (j + 8 <= to + 1 && closed_bytes(j) == 0) j += 8;
                while (j <= to && open(j)) ++j;
            }
        };
        if (row > 0) stack_stretches(left - W);
        if (row + W < n) stack_stretches(left + W);
    }
}

}  // namespace corv
