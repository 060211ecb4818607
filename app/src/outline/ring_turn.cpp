/*
 * Turns a smallest angle in degrees into a cosine threshold: 60 gives about 0.5.
 */
#include "outline/ring_turn.hpp"

#include <cmath>

#include "common/exact_trig.hpp"

namespace corv {

double sharp_turn_cosine(double min_angle_deg) {
    const auto c = exact_cos(min_angle_deg * kRadiansPerDegree);
    return c ? *c : NAN;
}

}  // namespace corv
