// A checked portrait of people from the test package: the stand-in landmarker reports one face,
// and the result counts it and still passes its exact validation.

#include "portrait/checked_portrait.hpp"

#include "common/json.hpp"
#include "common/sha256.hpp"
#include "portrait/engine_package.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corv {
namespace {

using nlohmann::json;

// Builds a valid request for the people subject kind: a 400 by 440 textured rectangle on a flat
// ground of value 30. The texture stays in byte range, with red from 150 to 239 and green from 140
// to 209.
PortraitRequest people_request() {
    PortraitRequest r;
    r.schema = 1;
    r.algorithm = std::string(kPortraitAlgorithm);
    r.interpretation = "p06-ms01-p12-mask-interface-v1";
    r.subject_kind = "people";
    r.rgb.assign(640 * 640 * 3, 30);
    for (int y = 100; y < 540; ++y) {
        for (int x = 120; x < 520; ++x) {
            // Pixels are row-major RGB triples, so (120, 100) starts at byte (100 * 640 + 120) * 3
            // = 192360.
            std::uint8_t* p = r.rgb.data() + (static_cast<std::size_t>(y) * 640 + x) * 3;
            p[0] = static_cast<std::uint8_t>(150 + (x * 5 + y) % 90);
            p[1] = static_cast<std::uint8_t>(140 + (x + 3 * y) % 70);
            p[2] = 180;
        }
    }
    // The digest is taken after the last pixel is written, since the run compares it with the
    // pixels it gets.
    r.source_sha256 = sha256_hex(r.rgb);
    r.physical = {100, 100, 2.8, 0.2, 0.6, 100, 0, 0, "SS10"};
    r.revision = 2;
    r.shadow_lift = 30;
    return r;
}

TEST(CheckedPortraitPeople, CountsTheLandmarkersFace) {
    // The child hands back one string, so the check itself happens in the parent.
    const std::string out = test::run_in_child([] {
        try {
            auto fake = test::load_fake_runtime();
            test::reset_fake_landmarker();
            test::EnginePackage package;
            const auto result = run_native_portrait(package.folder, people_request(),
                                                    std::make_shared<std::atomic<bool>>(false), framing::Original{},
                                                    package.setup);
            if (!result) return result.error();
            const json& r = *result;
            // A null count is spelled out as text, because get on a null json value would throw
            // and hide the other two fields.
            return "faces " + (r["faceCount"].is_null() ? std::string("null") : std::to_string(r["faceCount"].get<std::uint64_t>())) +
                   " points " + std::to_string(!r["points"].empty()) + " pass " +
                   std::to_string(r["validation"]["exact"]["pass"] == true);
        } catch (const std::exception& e) {
            // An exception becomes part of the compared text, so a failed set-up shows its cause
            // in the test output.
            return std::string("threw: ") + e.what();
        }
    });
    EXPECT_EQ(out, "faces 1 points 1 pass 1");
}

}  // namespace
}  // namespace corv
