#pragma once
// What the maker of a layout wrote into its stones' objects, kept beside them: a later step that
// needs every stone's centre and colour takes them here instead of walking tens of thousands of
// stone objects (a tree of member nodes each, spread over the heap) for the very same values.

#include <cstdint>
#include <vector>

#include "common/plane_point.hpp"

namespace corv {

// Stone i of the array whose storage is at `stones` (the address of its nlohmann::json::array_t,
// which stays with the array when the JSON value holding it moves; compared, never read through)
// is an object of exactly four members: "color", the unsigned integer colors[i]; "sourceColorId", a
// text; "x" and "y", the doubles centres[i].x and centres[i].y. A holder that changes those stones
// drops the record with the change.
struct WrittenStones {
    const void* stones = nullptr;
    std::vector<PlanePoint> centres;
    std::vector<std::uint32_t> colors;
};

}  // namespace corv
