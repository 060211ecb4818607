#pragma once
// What a prepared-source finish takes, for the prepared source tests: the identity, the source
// request and the colour analysis request, and the colour-math profile the requests name.

#include <string_view>

#include "artwork/source_request.hpp"
#include "color/color_analysis_request.hpp"
#include "jobs/prepared_identity.hpp"

namespace corv::testing {

inline constexpr std::string_view kPortableProfile = "rr22-portable-rounded-rgb-research-v1";

struct Inputs {
    Identity identity;
    SourcePreparationRequest source;
    ColorAnalysisRequest colors;
};

}  // namespace corv::testing
