#pragma once
// The directional runs of one line of lettering in the order they are drawn, as the Unicode
// bidirectional algorithm resolves them: every line is a paragraph of its own whose reading
// direction is that of its first strong letter (left to right when it has none).

#include <cstddef>
#include <string_view>
#include <vector>

namespace corv {

struct LetteringDirectionRun {
    std::size_t begin = 0;  // byte offsets into the line, in reading order
    std::size_t end = 0;
    bool right_to_left = false;
};

// The runs of `line` (UTF-8) from left to right. A line without a change of direction, the empty
// line included, is one run over the whole line.
std::vector<LetteringDirectionRun> lettering_direction_runs(std::string_view line);

}  // namespace corv
