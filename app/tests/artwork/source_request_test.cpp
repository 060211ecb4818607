/*
 * Checks which preparation requests are accepted, which sentence refuses the others, and which
 * quantities are derived from the physical settings. The tests start from a valid request built
 * from a small image, change it, and compare the validator's error text. Contract, dimensions,
 * mode and pixel length share one sentence and settings have another, so a request with both kinds
 * of fault shows which check comes first. The last test covers the upload contract, which
 * describes the same request but must carry no pixels.
 */
#include "artwork/source_request.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "artwork/source_fixtures.hpp"

namespace corv {
namespace {

// Success becomes an empty string, so one comparison covers both passing and failing cases and
// prints the error text on a mismatch.
std::string outcome(const std::expected<void, std::string>& r) { return r ? "" : r.error(); }

TEST(SourceRequest, ValidationOrderAndRanges) {
    constexpr const char* kContract = "Unsupported native source contract/dimensions/mode";
    constexpr const char* kSettings = "Unsupported native source settings";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(SourcePreparationRequest&)> change;
        const char* failure;  // "" passes
    };
    // Most limits are probed from one or both sides: threshold 255 passes and 255.5 fails, density
    // 100 passes and 101 fails. The third case breaks the pixel length and a setting together;
    // getting the contract sentence proves that settings are checked later.
    const Case cases[] = {
        {"valid", [](auto&) {}, ""},
        {"rgba one byte short", [](auto& r) { r.rgba.pop_back(); }, kContract},
        {"short rgba beats a bad setting", [=](auto& r) { r.rgba.pop_back(); r.settings.threshold = nan; }, kContract},
        {"mode Fill", [](auto& r) { r.mode = "Fill"; }, kContract},
        {"mode with a trailing blank", [](auto& r) { r.mode = "outline "; }, kContract},
        {"silhouette", [](auto& r) { r.mode = "silhouette"; }, ""},
        {"contract differs in its last character", [](auto& r) { r.preparation = "source70y-v2"; }, kContract},
        {"schema 2", [](auto& r) { r.schema = 2; }, kContract},
        {"trace is never checked", [](auto& r) { r.trace = true; }, ""},
        {"threshold 255", [](auto& r) { r.settings.threshold = 255; }, ""},
        {"threshold 255.5", [](auto& r) { r.settings.threshold = 255.5; }, kSettings},
        {"white 0", [](auto& r) { r.settings.white = 0; }, ""},
        {"brightness -100", [](auto& r) { r.settings.brightness = -100; }, ""},
        {"brightness -100.5", [](auto& r) { r.settings.brightness = -100.5; }, kSettings},
        {"NaN contrast", [=](auto& r) { r.settings.contrast = nan; }, kSettings},
        {"infinite detail", [](auto& r) { r.settings.detail = INFINITY; }, kSettings},
        {"minimum feature 20.01", [](auto& r) { r.settings.min_feature = 20.01; }, kSettings},
        {"frame width 0", [](auto& r) { r.physical.width = 0; }, kSettings},
        {"frame width 600", [](auto& r) { r.physical.width = 600; }, ""},
        {"frame height 600.001", [](auto& r) { r.physical.height = 600.001; }, kSettings},
        {"diameter 0.8", [](auto& r) { r.physical.diameter = 0.8; }, ""},
        {"diameter 0.79", [](auto& r) { r.physical.diameter = 0.79; }, kSettings},
        {"gap 0.1", [](auto& r) { r.physical.gap = 0.1; }, ""},
        {"density 100", [](auto& r) { r.physical.density = 100; }, ""},
        {"density 101", [](auto& r) { r.physical.density = 101; }, kSettings},
        {"spaceX 10", [](auto& r) { r.physical.space_x = 10; }, ""},
        {"spaceX 10.5 although never read", [](auto& r) { r.physical.space_x = 10.5; }, kSettings},
        {"hole allowance 2.1", [](auto& r) { r.physical.hole_extra = 2.1; }, kSettings},
    };
    const testing::Rgba image(4, 3);
    for (const Case& c : cases) {
        // Each case needs a fresh request, or the change made by one case would still be there in
        // the next.
        auto r = testing::source_request(image);
        c.change(r);
        EXPECT_EQ(outcome(validate_source70y_request(r)), c.failure) << c.name;
    }
}

TEST(SourceRequest, DimensionLimits) {
    SourcePreparationRequest r = testing::source_request(testing::Rgba(1, 1));
    r.width = 2000;
    // The largest accepted size here needs 2000 x 2000 x 4 = 16,000,000 bytes.
    r.height = 2000;
    r.rgba.assign(2000u * 2000u * 4u, 0);
    EXPECT_EQ(outcome(validate_source70y_request(r)), "");
    r.width = 2001;
    // The buffer grows along with the width, so the refusal comes from the dimensions and not from
    // a length mismatch.
    r.rgba.assign(2001u * 2000u * 4u, 0);
    EXPECT_EQ(outcome(validate_source70y_request(r)), "Unsupported native source contract/dimensions/mode");
    // The product of these sides is 2 to the power 64, which wraps to 0 in 64 bits. It has to be
    // caught before any length is compared, hence a sentence of its own.
    r.width = std::uint64_t{1} << 32;
    r.height = std::uint64_t{1} << 32;
    EXPECT_EQ(outcome(validate_source70y_request(r)), "Native source dimensions overflow");
    r.width = 0;
    r.height = 5;
    // An empty buffer matches 0 x 5 x 4 = 0 bytes, so only a check on the zero side itself can
    // refuse this request.
    r.rgba.clear();
    EXPECT_EQ(outcome(validate_source70y_request(r)), "Unsupported native source contract/dimensions/mode");
}

TEST(SourceRequest, DerivedQuantities) {
    PhysicalSettings p;
    p.width = 100;
    p.height = 50;
    p.diameter = 2.2;
    p.hole_extra = 0.4;
    p.gap = 0.6;
    p.density = 64;
    // The width gives 1000 / 100 = 10 pixels per millimetre and the height 800 / 50 = 16; the
    // smaller wins.
    EXPECT_DOUBLE_EQ(source_pixels_per_mm(1000, 800, p), 10.0) << "the smaller axis";
    // Half of the diameter plus the hole allowance: (2.2 + 0.4) / 2.
    EXPECT_DOUBLE_EQ(source_hole_radius(p), 1.3);
    // 3.2 is diameter, allowance and gap together, 2.2 + 0.4 + 0.6, and 0.8 is the square root of
    // 64 / 100.
    EXPECT_DOUBLE_EQ(source_pitch(p), 3.2 / 0.8);
    // Detail 0 at 10 pixels per millimetre: 0.3 x 10 x 1.3.
    EXPECT_DOUBLE_EQ(source_trace_level(0, 10, 1.3), 3.9);
    EXPECT_DOUBLE_EQ(source_trace_level(100, 10, 1.3), 13.0);
    // By the formula above this would be 0.3 x 0.1 x 1.3 = 0.039, so the lower bound of 0.51
    // applies; a NaN detail ends there as well.
    EXPECT_EQ(source_trace_level(0, 0.1, 1.3), 0.51);
    EXPECT_EQ(source_trace_level(std::nan(""), 10, 1.3), 0.51);
}

TEST(SourceRequest, UploadContractViewsTheDeclaration) {
    SourcePreparationRequest r = testing::source_request(testing::Rgba(3, 2));
    const SourceUploadContract c = source_upload_contract(r);
    EXPECT_EQ(c.schema, 1u);
    EXPECT_EQ(c.preparation, "source70y-v1");
    EXPECT_EQ(c.width, 3u);
    EXPECT_EQ(c.height, 2u);
    EXPECT_EQ(c.rgba_size, 24u);
    // The 3 x 2 image brings 3 x 2 x 4 = 24 bytes. The upload contract is accepted only once they
    // are cleared, and it is taken again from the request so that it has the new size.
    EXPECT_EQ(check_source_upload_contract(c).error(), "Unsupported source upload contract") << "pixels present";
    r.rgba.clear();
    EXPECT_TRUE(check_source_upload_contract(source_upload_contract(r)));
}

}  // namespace
}  // namespace corv
