#pragma once
// The runs of one colour in a source's pixels, as a reader that saw the pixels arrive found them:
// what the labelling of those pixels needs to know of them, one entry a run.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corv {

// Run k starts at pixel starts[k] and ends where run k + 1 starts (the last at `pixels`); keys[k] is
// its pixels' four bytes as they lie in memory (red first). starts[0] is 0.
struct ColorRuns {
    std::size_t pixels = 0;
    std::vector<std::uint32_t> starts;
    std::vector<std::uint32_t> keys;
};

}  // namespace corv
