#pragma once
// Transcendental functions whose results do not depend on the platform's C library: the classic
// freely distributable math library algorithms, evaluated in binary64 step for step, so that every
// machine computes the same bits. Pure; safe from any thread.

namespace corv {

double portable_pow(double x, double y);
double portable_exp(double x);
double portable_atan(double x);
double portable_atan2(double y, double x);
double portable_acos(double x);

// The platform C library's own functions, called at run time (never folded by the compiler), for
// the profiles that are defined by the platform's results.
double c_runtime_pow(double x, double y);
double c_runtime_exp(double x);
double c_runtime_atan2(double y, double x);
double c_runtime_acos(double x);

}  // namespace corv
