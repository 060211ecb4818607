#pragma once
// Transcendental functions whose results do not depend on the platform's C library: the classic
// freely distributable math library algorithms, evaluated in binary64 step for step, so that every
// machine computes the same bits. Pure; safe from any thread.

#if defined(__SSE2__)
#include <emmintrin.h>
#else
#include <cmath>
#endif

namespace corv {

// The square root of x >= 0, which IEEE 754 rounds correctly, so every library gives these bits; here
// always the processor's instruction in line. std::sqrt keeps a library call beside it for errno,
// and in some loops the compiler calls the library every time.
inline double root_of_nonnegative(double x) {
#if defined(__SSE2__)
    const __m128d v = _mm_set_sd(x);
    return _mm_cvtsd_f64(_mm_sqrt_sd(v, v));
#else
    return std::sqrt(x);
#endif
}

double portable_pow(double x, double y);
double portable_exp(double x);
double portable_atan(double x);
double portable_atan2(double y, double x);
double portable_acos(double x);

// Bounds on portable_pow(b, y) for one exponent y >= 0 and any base b in [0, 1], from a table of
// its values at b = k / kSteps: for a caller that compares a draw with a power, nearly every draw
// lies clear of the bounds, and only the rest pay for the power. The power grows with b and
// portable_pow keeps within an ulp of it, so between two nodes it lies between the lower node's value
// and the upper one's, each widened by 2^-40, far more than an ulp.
class PowerBounds {
public:
    static constexpr int kSteps = 1024;
    struct Bounds {
        double low;
        double high;
    };

    explicit PowerBounds(double y);

    double exponent() const { return y_; }
    // low <= portable_pow(b, exponent()) <= high, for 0 <= b <= 1.
    Bounds at(double b) const {
        const auto k = static_cast<int>(b * kSteps);
        return {nodes_[k] * (1 - 0x1.0p-40), nodes_[k + (k < kSteps ? 1 : 0)] * (1 + 0x1.0p-40)};
    }

private:
    double y_;
    double nodes_[kSteps + 1];
};

// The platform C library's own functions, called at run time (never folded by the compiler), for
// the profiles that are defined by the platform's results.
double c_runtime_pow(double x, double y);
double c_runtime_exp(double x);
double c_runtime_atan2(double y, double x);
double c_runtime_acos(double x);

}  // namespace corv
