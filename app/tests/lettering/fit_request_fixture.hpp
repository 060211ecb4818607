#pragma once
// The frame every fit test measures in: a 200 x 100 mm design of 2.5 mm stones with 0.25 mm hole
// extra and gap at full density, with the whole design as the text's region.

#include "lettering/fit_records.hpp"

namespace corv::test {

inline FitRequest fit_frame_request() {
    FitRequest r;
    r.physical.width = 200;
    r.physical.height = 100;
    r.physical.diameter = 2.5;
    r.physical.hole_extra = 0.25;
    r.physical.gap = 0.25;
    r.physical.density = 100;
    r.region = {0, 0, 200, 100};
    r.spec.co = 1;
    return r;
}

}  // namespace corv::test
