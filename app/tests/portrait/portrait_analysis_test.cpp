// The subject window from an engine run on the test package: the stand-in subject model marks the
// whole frame, so the window is the whole photo; a cancellation after the run is refused with the
// framing's own text, and the checked portrait records the subject framing.

#include "portrait/checked_portrait.hpp"

#include "common/json.hpp"
#include "common/sha256.hpp"
#include "portrait/engine_package.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace corv {
namespace {

TEST(PortraitAnalysis, SubjectWindowFromTheEngine) {
    const std::string out = test::run_in_child([] {
        try {
            auto fake = test::load_fake_runtime();
            test::reset_fake_landmarker();
            test::EnginePackage package;
            const std::vector<std::uint8_t> frame = test::engine_frame(3);
            const auto crop = run_portrait_analysis(package.files, frame, SubjectKind::Other, test::kNeverCancelled,
                                                    package.setup);
            if (!crop) return crop.error();
            int calls = 0;
            // The engine asks the query itself; the last question is the framing's own.
            const auto counted = run_portrait_analysis(package.files, frame, SubjectKind::Other,
                                                       [&calls] { return ++calls, false; }, package.setup);
            const auto cancelled = run_portrait_analysis(
                package.files, frame, SubjectKind::Other, [&calls, n = 0]() mutable { return ++n >= calls; },
                package.setup);

            PortraitRequest r;
            r.schema = 1;
            r.algorithm = std::string(kPortraitAlgorithm);
            r.interpretation = "p06-p10-p12-mask-only-v1";
            r.subject_kind = "other";
            r.rgb = frame;
            r.source_sha256 = sha256_hex(r.rgb);
            r.physical = {100, 100, 2.8, 0.2, 0.6, 100, 0, 0, "SS10"};
            const auto result = run_native_portrait(package.folder, std::move(r),
                                                    std::make_shared<std::atomic<bool>>(false), framing::Subject{},
                                                    package.setup);
            const std::string mode = result ? (*result)["framing"]["mode"].get<std::string>() : result.error();
            return "crop " + std::to_string(crop->side) + " " + std::to_string(crop->left) + " " +
                   std::to_string(crop->top) + " | counted " + std::to_string(counted.has_value()) + " | " +
                   (cancelled ? std::string("not cancelled") : cancelled.error()) + " | framing " + mode;
        } catch (const std::exception& e) {
            return std::string("threw: ") + e.what();
        }
    });
    EXPECT_EQ(out, "crop 640 0 0 | counted 1 | Portrait job cancelled | framing subject");
}

}  // namespace
}  // namespace corv
