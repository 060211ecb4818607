#include "lettering/lettering_direction_runs.hpp"

#include <fribidi.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "common/utf8_text.hpp"

namespace corv {
namespace lettering_direction_runs_detail {

struct DecodedLine {
    std::vector<FriBidiChar> code_points;
    std::vector<std::size_t> offsets;  // byte offset of each code point, then the line's length
};

// The text comes from JSON and is valid UTF-8.
DecodedLine decode(std::string_view line) {
    DecodedLine out;
    out.code_points.reserve(line.size());
    out.offsets.reserve(line.size() + 1);
    for_each_code_point_at(line, [&out](std::uint32_t code, std::size_t offset) {
        out.code_points.push_back(code);
        out.offsets.push_back(offset);
    });
    out.offsets.push_back(line.size());
    return out;
}

}  // namespace lettering_direction_runs_detail

std::vector<LetteringDirectionRun> lettering_direction_runs(std::string_view line) {
    namespace d = lettering_direction_runs_detail;
    // No character below U+0080 is right to left or changes the direction: such a line is one run.
    if (std::ranges::all_of(line, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return {{0, line.size(), false}};
    }
    const d::DecodedLine decoded = d::decode(line);
    const auto n = static_cast<FriBidiStrIndex>(decoded.code_points.size());
    std::vector<FriBidiCharType> types(decoded.code_points.size());
    std::vector<FriBidiBracketType> brackets(decoded.code_points.size());
    std::vector<FriBidiLevel> levels(decoded.code_points.size());
    fribidi_get_bidi_types(decoded.code_points.data(), n, types.data());
    fribidi_get_bracket_types(decoded.code_points.data(), n, types.data(), brackets.data());
    FriBidiParType direction = FRIBIDI_PAR_ON;
    if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &direction, levels.data()) == 0 ||
        fribidi_reorder_line(0, types.data(), n, 0, direction, levels.data(), nullptr, nullptr) == 0) {
        throw std::bad_alloc();
    }

    // Runs of one level in reading order.
    struct LevelRun {
        LetteringDirectionRun run;
        FriBidiLevel level;
    };
    std::vector<LevelRun> runs;
    for (std::size_t k = 0; k < levels.size(); ++k) {
        if (runs.empty() || runs.back().level != levels[k]) {
            runs.push_back({{decoded.offsets[k], decoded.offsets[k], (levels[k] & 1) != 0}, levels[k]});
        }
        runs.back().run.end = decoded.offsets[k + 1];
    }
    if (runs.size() == 1) return {runs.front().run};

    // From the highest level down to the lowest odd one, every stretch of runs at that level or
    // above reverses; each run's own glyphs come out of shaping already in drawing order.
    const FriBidiLevel highest = std::ranges::max(runs, {}, &LevelRun::level).level;
    FriBidiLevel lowest_odd = std::ranges::min(runs, {}, &LevelRun::level).level;
    if ((lowest_odd & 1) == 0) ++lowest_odd;
    for (FriBidiLevel level = highest; level >= lowest_odd; --level) {
        for (std::size_t k = 0; k < runs.size();) {
            if (runs[k].level < level) {
                ++k;
                continue;
            }
            std::size_t end = k;
            while (end < runs.size() && runs[end].level >= level) ++end;
            std::reverse(runs.begin() + static_cast<std::ptrdiff_t>(k), runs.begin() + static_cast<std::ptrdiff_t>(end));
            k = end;
        }
    }
    std::vector<LetteringDirectionRun> out;
    out.reserve(runs.size());
    for (const LevelRun& r : runs) out.push_back(r.run);
    return out;
}

}  // namespace corv
