#pragma once
// Physical settings built field by field, in the order the layout records list them.

#include "common/physical_settings.hpp"

namespace corv::test {

inline PhysicalSettings physical(double width, double height, double diameter, double hole_extra, double gap,
                                 double density) {
    PhysicalSettings p;
    p.width = width;
    p.height = height;
    p.diameter = diameter;
    p.hole_extra = hole_extra;
    p.gap = gap;
    p.density = density;
    return p;
}

}  // namespace corv::test
