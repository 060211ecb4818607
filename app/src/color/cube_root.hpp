#pragma once
// The two cube roots of the colour math: the plain one (a cheap estimate, within one unit in the
// last place) and the correctly rounded one built on it. Pure; safe from any thread.

#include <array>

namespace corv {

// The classic bit-trick estimate, one polynomial step, a rounding to 23 bits and one Newton-like
// step. Infinities and NaN come back as x + x, zeros unchanged; the sign of x is kept.
double cbrt_legacy(double x);

// The binary64 value nearest to the exact cube root of x. Zeros, infinities and NaN come back
// unchanged; cbrt_rounded(-x) == -cbrt_rounded(x).
double cbrt_rounded(double x);
// cbrt_rounded of each of three values (the three cone values of one colour conversion), taken
// together so that their work overlaps.
std::array<double, 3> cbrt_rounded_each(double a, double b, double c);

// The same value, always decided by exact wide-integer comparisons of cubes with x: the plain root
// brackets the exact one between two neighbours, then the cube of their midpoint decides.
// cbrt_rounded decides the colour range by one exact 128-bit difference of the cube of the plain
// root with x instead, and takes this path elsewhere.
double cbrt_rounded_by_bracket(double x);

}  // namespace corv
