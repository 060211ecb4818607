#pragma once
// A four-neighbour flood that goes by runs along the rows, measuring runs eight pixels at a time,
// shared by the engine's hole and exterior floods and its component labels.

#include <cstdint>
#include <cstring>
#include <vector>

#include "filled/byte_runs.hpp"

namespace corv {

// Floods from the stacked pixels (each already claimed) over the pixels pixels.open(j) admits,
// claiming each with pixels.claim(j); calls visit(j) once for every pixel it starts from or claims.
// A pixel taken from the stack claims the run of open pixels it lies in, and the first pixel of each
// open stretch above and below that run is claimed and stacked: the pixels claimed are those of a
// flood through the four neighbours of each pixel; the visits come in another order. `n` is
// width × height. Runs are measured eight pixels at a time where pixels.all_open(j) (j .. j + 7 all
// open) or pixels.all_closed(j) (none of j .. j + 7 open; false where unsure) say so, and claimed so
// with pixels.claim_eight(j); the pixels claimed, the visits and their order are those of the same
// flood taken one pixel at a time.
//
// The flood leaves off before taking a pixel from the stack once stop() answers true: the claims and
// the stack are then where a later flood over the same pixels goes on from, and the two together
// claim and visit as the one flood would.
template <class Pixels, class Visit, class Stop>
void flood_by_row_runs_eightwise_until(Pixels& pixels, std::uint64_t W, std::uint64_t n,
                                       std::vector<std::uint64_t>& stack, Visit visit, Stop stop) {
    while (!stack.empty() && !stop()) {
        const std::uint64_t i = stack.back();
        stack.pop_back();
        const std::uint64_t row = i - i % W;
        std::uint64_t left = i;
        while (left >= row + 8 && pixels.all_open(left - 8)) {
            left -= 8;
            pixels.claim_eight(left);
        }
        while (left > row && pixels.open(left - 1)) pixels.claim(--left);
        std::uint64_t right = i;
        while (right + 8 < row + W && pixels.all_open(right + 1)) {
            pixels.claim_eight(right + 1);
            right += 8;
        }
        while (right + 1 < row + W && pixels.open(right + 1)) pixels.claim(++right);
        for (std::uint64_t j = left; j <= right; ++j) visit(j);
        const auto stack_stretches = [&](std::uint64_t from) {
            const std::uint64_t to = from + (right - left);
            std::uint64_t j = from;
            while (j <= to) {
                if (j + 8 <= to + 1 && pixels.all_closed(j)) {
                    j += 8;
                    continue;
                }
                if (!pixels.open(j)) {
                    ++j;
                    continue;
                }
                pixels.claim(j);
                stack.push_back(j);
                // The rest of this open stretch, eight pixels at a time where they are all open.
                ++j;
                while (j + 8 <= to + 1 && pixels.all_open(j)) j += 8;
                while (j <= to && pixels.open(j)) ++j;
            }
        };
        if (row > 0) stack_stretches(left - W);
        if (row + W < n) stack_stretches(left + W);
    }
}

template <class Pixels, class Visit>
void flood_by_row_runs_eightwise(Pixels& pixels, std::uint64_t W, std::uint64_t n, std::vector<std::uint64_t>& stack,
                                 Visit visit) {
    flood_by_row_runs_eightwise_until(pixels, W, n, stack, visit, [] { return false; });
}

// The pixels j where both mask[j] and state[j] are zero, claimed by state[j] = mark (not zero).
struct ZeroBytePixels {
    const std::uint8_t* mask;
    std::uint8_t* state;
    std::uint8_t mark;

    // The eight bytes from j of mask and state, or-ed: zero exactly when all eight pixels are open.
    std::uint64_t closed_bytes(std::uint64_t j) const { return eight_bytes_at(mask + j) | eight_bytes_at(state + j); }
    bool open(std::uint64_t j) const { return (mask[j] | state[j]) == 0; }
    bool all_open(std::uint64_t j) const { return closed_bytes(j) == 0; }
    bool all_closed(std::uint64_t j) const { return no_zero_byte(closed_bytes(j)); }
    void claim(std::uint64_t j) const { state[j] = mark; }
    void claim_eight(std::uint64_t j) const {
        const std::uint64_t marks = 0x0101010101010101ULL * mark;
        std::memcpy(state + j, &marks, 8);
    }
};

template <class Visit>
void flood_zero_bytes_by_row_runs(const std::uint8_t* mask, std::uint8_t* state, std::uint64_t W, std::uint64_t n,
                                  std::vector<std::uint64_t>& stack, std::uint8_t mark, Visit visit) {
    ZeroBytePixels pixels{mask, state, mark};
    flood_by_row_runs_eightwise(pixels, W, n, stack, visit);
}

// The same, left off as flood_by_row_runs_eightwise_until leaves off.
template <class Visit, class Stop>
void flood_zero_bytes_by_row_runs_until(const std::uint8_t* mask, std::uint8_t* state, std::uint64_t W,
                                        std::uint64_t n, std::vector<std::uint64_t>& stack, std::uint8_t mark,
                                        Visit visit, Stop stop) {
    ZeroBytePixels pixels{mask, state, mark};
    flood_by_row_runs_eightwise_until(pixels, W, n, stack, visit, stop);
}

}  // namespace corv
