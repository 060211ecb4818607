#pragma once
// A stone as the scatter engine and the studio's stages compute with it: its colour, its place in
// its stone list, its centre and its hole radius in mm.

#include <cstddef>
#include <string>

namespace corv {

struct ScatterStone {
    std::string color;  // "#" and six hexadecimal digits, lower case
    std::size_t ordinal = 0;
    double x = 0;
    double y = 0;
    double r = 0;  // hole radius
    // Marks the engine may set on stones it makes; a stone read from a design carries neither.
    bool anchor = false;
    bool accent = false;

    bool operator==(const ScatterStone&) const = default;
};

}  // namespace corv
