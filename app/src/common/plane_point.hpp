#pragma once
// A point of the plane, the one record every area that holds bare positions uses: stones in
// millimetres, outline vertices, landmarks in frame pixels. What the units are is said where an
// area names it.

namespace corv {

struct PlanePoint {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const PlanePoint&, const PlanePoint&) = default;
};

}  // namespace corv
