#include "studio/studio_sizes.hpp"

#include <cmath>

#include "common/failure.hpp"

namespace corv {

std::optional<StudioSize> lookup_studio_size(std::string_view size) {
    for (const StudioSize& s : kStudioSizes)
        if (s.size == size) return s;
    return std::nullopt;
}

std::expected<StudioSize, std::string> studio_size_for_hole_radius(double r) {
    // NaN fails every comparison, so it finds no size.
    for (const StudioSize& s : kStudioSizes)
        if (std::fabs(s.hole_radius - r) < 1e-9) return s;
    return fail(kInexactHoleSize);
}

}  // namespace corv
