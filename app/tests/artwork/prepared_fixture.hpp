#pragma once
// The prepared-source tests' common ground: a clock moved by hand and the three inputs of a prepared
// source (its identity, the source preparation and the colour request) for a 64 x 64 disc design,
// consistent with each other as an upload leaves them. Named apart from the tests' own file-local
// helpers so that both tests can share a translation unit.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"

#include "artwork/prepared_sources.hpp"
#include "artwork/source_fixtures.hpp"
#include "artwork/source_request.hpp"
#include "color/color_analysis_request.hpp"
#include "common/color_options.hpp"
#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"
#include "jobs/prepared_identity.hpp"

namespace corv::prepared_fixture {

struct HandClock {
    MonotonicInstant now = MonotonicInstant{} + std::chrono::seconds(1000);
    MonotonicClock clock() {
        return [this] { return now; };
    }
};

// A 64 x 64 design, one millimetre a pixel: a black disc on white (two colours).
inline testing::Rgba disc_design() {
    testing::Rgba image(64, 64);
    image.paint(testing::disc(32, 32, 20));
    return image;
}

struct PreparedInputs {
    Identity identity;
    SourcePreparationRequest source;
    ColorAnalysisRequest colors;
};

// The disc prepared in `mode` for job `job`; the colour request and the identity agree with the source
// (hole 2.2 + 0.4 mm, gap 0.4 mm, white 255) and name `math_profile`. The identity's framing is empty
// and its source policy is the source's own: a test that changes the source renews the policy.
inline PreparedInputs prepared_inputs(std::uint64_t job = 7, std::string_view mode = "fill",
                                      std::string_view strategy = "integrated-packed70w-v1",
                                      std::string_view math_profile = "profile-a") {
    using nlohmann::json;
    PreparedInputs in;
    in.source = testing::source_request(disc_design());
    in.source.job_id = job;
    in.source.mode = std::string(mode);
    ColorAnalysisRequest& c = in.colors;
    c.schema = 1;
    c.algorithm = "source-color-assignment70z-v1";
    c.math_profile = std::string(math_profile);
    c.width = 64;
    c.height = 64;
    c.options = ColorOptions{64, 64, 2.2, 0.4, false, 255};
    c.gap = 0.4;
    c.limit = 8;
    c.settings = make_shared_json(json::object());
    c.result = make_shared_json(json{{"stones", json::array()}});
    Identity& id = in.identity;
    id.schema = 1;
    id.job_id = job;
    id.project_id = "project";
    id.project_revision = 3;
    id.source_revision = 4;
    id.source_identity = "project:source-4";
    id.framing = make_shared_json(json::object());
    id.source_policy = make_shared_json(build_source_preparation_json(in.source));
    id.strategy = std::string(strategy);
    id.dependencies = make_shared_json(json{{"mathProfile", math_profile}});
    return in;
}

}  // namespace corv::prepared_fixture
