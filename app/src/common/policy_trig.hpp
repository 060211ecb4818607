#pragma once
// Deterministic sine and cosine for arguments within three full turns: the classic freely
// distributable math library's kernels and its reduction by pi/2, step for step in binary64, so
// every machine and compiler gives the same bits. Pure; no allocation; safe from any thread.

#include <cstdint>

namespace corv {

// Largest magnitude the colour policies pass: 2 pi as a double.
inline constexpr double kPolicyTrigDomain = 6.283185307179586;
// Largest magnitude the reduction serves: 6 pi as a double (the drop searches' six-fold angles).
inline constexpr double kWidePolicyTrigDomain = 18.84955592153876;

// x ~ n * pi/2 + y0 + y1, with |y0 + y1| at most about pi/4 and y1 the low part of the remainder.
struct ReducedAngle {
    std::int32_t n;
    double y0;
    double y1;
};

// Precondition of all three: x finite and |x| <= kWidePolicyTrigDomain (the colour policies stay
// within kPolicyTrigDomain; the wider arguments take the same steps with more multiples of pi/2).
ReducedAngle reduce_policy_angle(double x);
double policy_sin(double x);
double policy_cos(double x);

// The two kernels on a reduced argument (|x| <= about pi/4, y the low part); shared with callers
// that reduce wider arguments the same way. iy = 0 means y is zero.
double policy_kernel_sin(double x, double y, int iy);
double policy_kernel_cos(double x, double y);

}  // namespace corv
