/*
 * Routes sine, cosine and arccosine through either a cache of exact values or the fast policy
 * kernels, as the context's exact switch decides. The cached path looks up, computes on a miss and
 * then stores, and passes on an error from any of these steps.
 */
#include "editing/drop_trig.hpp"

#include <cmath>
#include <limits>

#include "common/exact_trig.hpp"
#include "common/policy_exact_trig.hpp"

namespace corv {

namespace {

// NaN and infinities are rejected here, before they can reach the kernels.
bool within_wide_domain(double x) { return std::isfinite(x) && std::fabs(x) <= kWidePolicyTrigDomain; }

}  // namespace

ReducedAngle reduce_drop_angle(double x) { return reduce_policy_angle(x); }

std::expected<double, std::string> cached_exact_trig(const OrdinaryDropContext& context, DropTrigKind kind,
                                                     double x) {
    DropTrigCache& cache = *context.trig;
    auto stored = lookup_drop_trig(cache, kind, x);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Two layers are unwrapped: the outer one reports a failed lookup, the inner one is empty on a
    // miss.
    if (*stored) return **stored;
    std::expected<double, std::string> value;
    switch (kind) {
        case DropTrigKind::cosine: value = exact_cos(x); break;
        case DropTrigKind::sine: value = exact_sin(x); break;
        case DropTrigKind::arccosine: value = policy_acos_exact(x); break;
    }
    // Returning before the store keeps failures out of the cache, so a later call computes again.
    if (!value) return value;
    if (auto kept = store_drop_trig(cache, kind, x, *value); !kept) return std::unexpected(std::move(kept.error()));
    return value;
}

std::expected<double, std::string> drop_sin(const OrdinaryDropContext& context, double x) {
    if (context.exact_switch) return cached_exact_trig(context, DropTrigKind::sine, x);
    if (!within_wide_domain(x)) return std::numeric_limits<double>::quiet_NaN();
    return policy_sin(x);
}

std::expected<double, std::string> drop_cos(const OrdinaryDropContext& context, double x) {
    if (context.exact_switch) return cached_exact_trig(context, DropTrigKind::cosine, x);
    if (!within_wide_domain(x)) return std::numeric_limits<double>::quiet_NaN();
    return policy_cos(x);
}

}  // namespace corv
