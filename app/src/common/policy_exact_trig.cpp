/*
 * Checks each argument's domain, passes cosine and sine on to the exact series, and solves
 * arccosine by Newton steps on big fixed-point integers. Refusals come back as text in the
 * expected value. The platform's arccosine supplies just the starting point of the iteration.
 */
#include "common/policy_exact_trig.hpp"

#include <cmath>

#include "common/exact_trig.hpp"
#include "common/policy_trig.hpp"

namespace corv {
namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr int kNewtonSteps = 8;

// Through a volatile pointer so that the compiler never folds the start value with its own
// arccosine: only a start, but the run should match the platform it claims to use.
double runtime_acos(double f) {
    double (*volatile fn)(double) = &::acos;
    return fn(f);
}

}  // namespace

std::expected<double, std::string> round_policy_exact_interval(const Fixed256& v) {
    return round_exact_interval(v);
}

std::expected<double, std::string> policy_cos_exact(double x) {
    if (!std::isfinite(x) || std::fabs(x) > kPolicyTrigDomain) {
        return std::unexpected(std::string("Unsupported color-policy cosine domain"));
    }
    return exact_cos(x);
}

std::expected<double, std::string> policy_sin_exact(double x) {
    if (!std::isfinite(x) || std::fabs(x) > kHalfPi) {
        return std::unexpected(std::string("Unsupported color-policy sine domain"));
    }
    return exact_sin(x);
}

std::expected<double, std::string> policy_acos_exact(double f) {
    if (!std::isfinite(f) || std::fabs(f) > 1.0) {
        return std::unexpected(std::string("Unsupported color-policy acos domain"));
    }
    // The ends are answered directly because the sine that divides each Newton step vanishes at 0
    // and pi.
    if (f == 1.0) return 0.0;
    if (f == -1.0) return 3.141592653589793;
    const Fixed256 target = exact_rational_from_f64(f);
    Fixed256 x = exact_rational_from_f64(runtime_acos(f));
    Fixed256 step;
    for (int i = 0; i < kNewtonSteps; ++i) {
        const Fixed256 c = exact_trig_series(x, true);
        const Fixed256 s = exact_trig_series(x, false);
        if (sgn(s) == 0) {
            return std::unexpected(std::string("Unsupported color-policy inverse-trig conditioning"));
        }
        // Newton on cos(x) - f: the derivative is -sin(x), so the step (cos(x) - f) / sin(x) is
        // added.
        step = c - target;
        // Dividing two scaled integers cancels their scale, so the numerator is shifted up first
        // to keep the quotient in fixed point.
        mpz_mul_2exp(step.get_mpz_t(), step.get_mpz_t(), kFixedFractionBits);
        mpz_tdiv_q(step.get_mpz_t(), step.get_mpz_t(), s.get_mpz_t());
        // A step truncated to zero can no longer move x; otherwise the loop ends after
        // kNewtonSteps.
        if (sgn(step) == 0) break;
        x += step;
    }
    return round_policy_exact_interval(x);
}

}  // namespace corv
