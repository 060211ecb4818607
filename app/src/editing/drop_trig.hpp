#pragma once
// The trigonometry of the drop searches: every sine, cosine and arccosine on the way to a placement
// goes through here, so that one drop context gives the same answer on every machine. Under a
// rounded colour-math profile (the context's exact switch) the values are the correctly rounded
// ones, remembered in the context's cache because the exact evaluation is expensive and the same
// angles recur; otherwise sine and cosine are the deterministic kernels of the policy trigonometry
// with its reduction by pi/2 over arguments up to 6 pi.

#include <expected>
#include <string>

#include "common/policy_trig.hpp"
#include "editing/drop_context.hpp"

namespace corv {

// The reduction by pi/2 of the deterministic path (precondition: x finite, |x| <= 6 pi).
ReducedAngle reduce_drop_angle(double x);

// The correctly rounded cosine, sine or arccosine of x through the context's cache: a hit returns
// the stored value; a miss computes without the lock and stores successes only.
std::expected<double, std::string> cached_exact_trig(const OrdinaryDropContext& context, DropTrigKind kind, double x);

// With the exact switch: cached_exact_trig. Without: the deterministic value, which never fails;
// an argument beyond 6 pi (never passed by the searches) gives NaN.
std::expected<double, std::string> drop_sin(const OrdinaryDropContext& context, double x);
std::expected<double, std::string> drop_cos(const OrdinaryDropContext& context, double x);

}  // namespace corv
