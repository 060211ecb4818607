/*
 * Drives the preparation stage end to end: a drawn RGBA picture becomes a cleaned mask, a distance
 * field and smoothed outlines, and these are compared with the shapes drawn, with each other or
 * with expected error texts. The full preparation yields a stencil and an artwork variant; its
 * results then serve as the reference for the narrower entry points, which compute one variant,
 * only a mask, or only paths from a finished mask. Calls return either a value or an error text,
 * and a cancel flag goes into the preparation calls. The tests also fix the order in which
 * cancellation, validation and work happen.
 */
#include "artwork/source_preparation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <numbers>

#include <gtest/gtest.h>

#include "artwork/source_fixtures.hpp"
#include "common/physical_fixture.hpp"

namespace corv {
namespace {

using testing::count_components;
using testing::count_set;
using testing::Rgba;
using testing::source_request;

using testing::shoelace;

// The running lengths start at 0 and include the edge from the last point back to the first, so
// the last entry is the closed length: a 3 by 4 rectangle ends at 14, not at 10.
double perimeter(const SourcePath& path) { return source::cumulative_ring_lengths(path).back(); }

// A failed preparation is recorded without ending the test, and the caller gets a
// default-constructed result. Callers therefore assert on optionals and path counts before they
// dereference or index into it.
SourcePreparation prepare(const SourcePreparationRequest& r) {
    auto out = prepare_source70y(r, make_cancel_flag());
    EXPECT_TRUE(out) << (out ? "" : out.error());
    return out ? std::move(*out) : SourcePreparation{};
}

// Pale ink (grey 150) is ink only in the lenient artwork variant at threshold 128.
Rgba two_disc_image() {
    // The discs span columns 10 to 70 and 83 to 107, so they stay separate components with an
    // outline each. Their radii of 30 and 12 make the expected longest-first order unambiguous.
    Rgba image(120, 100);
    image.paint(testing::disc(40, 50, 30));
    image.paint(testing::disc(95, 50, 12), 150);
    return image;
}

TEST(SourcePreparation, VariantsKeepWhatTheModeAsks) {
    auto r = source_request(two_disc_image());
    auto fill = prepare(r);
    EXPECT_EQ(fill.schema, 1u);
    EXPECT_EQ(fill.preparation, "source70y-v1");
    EXPECT_EQ(fill.job_id, 7u);
    EXPECT_EQ(fill.width, 120u);
    EXPECT_EQ(fill.height, 100u);
    EXPECT_GE(fill.native_ms, 0.0);
    for (const PreparedVariant* v : {&fill.stencil, &fill.artwork}) {
        EXPECT_EQ(v->mask.size(), 12000u);
        EXPECT_FALSE(v->paths.empty()) << "paths are traced in every mode";
        EXPECT_FALSE(v->distance);
        EXPECT_FALSE(v->diagnostics);
        // Compared exactly, because at this scale the level is the lower bound itself and not a
        // scaled value.
        EXPECT_EQ(v->level, 0.51);
    }
    EXPECT_EQ(fill.stencil.paths.size(), 1u) << "the pale disc is not stencil ink";
    EXPECT_EQ(fill.artwork.paths.size(), 2u);
    EXPECT_GT(perimeter(fill.artwork.paths[0]), perimeter(fill.artwork.paths[1])) << "longest first";

    // From here only the mode, and later the trace switch, changes. Masks and paths must stay
    // those of the fill run, since these options decide what is kept beside them and not how they
    // are computed.
    r.mode = "contour";
    auto contour = prepare(r);
    ASSERT_TRUE(contour.stencil.distance && contour.artwork.distance);
    EXPECT_EQ(contour.stencil.distance->size(), 12000u);
    EXPECT_EQ(contour.stencil.mask, fill.stencil.mask);
    EXPECT_EQ(contour.artwork.paths, fill.artwork.paths);

    r.trace = true;
    auto traced = prepare(r);
    ASSERT_TRUE(traced.artwork.diagnostics);
    const PreparedDiagnostics& d = *traced.artwork.diagnostics;
    // Both intermediate masks equal the final one, so cleanup altered no pixel of this picture. A
    // picture with specks to remove could not be checked this way.
    EXPECT_EQ(d.initial, traced.artwork.mask);
    EXPECT_EQ(d.before_small, traced.artwork.mask);
    ASSERT_EQ(d.distance_bits.size(), 12000u);
    // Index 50 * 120 + 40 = 6040 is row 50, column 40, the centre of the large disc. The
    // diagnostics hold the float's bit pattern as an integer, so the field value is cast the same
    // way before comparing.
    EXPECT_EQ(d.distance_bits[50 * 120 + 40], std::bit_cast<std::uint32_t>((*traced.artwork.distance)[50 * 120 + 40]));
    EXPECT_EQ(d.raw_paths.size(), 2u);
}

// The picture needs its pale disc: without inversion the two variants differ by exactly that disc,
// so equal masks and paths here are a real result and not a property of the drawing.
TEST(SourcePreparation, InvertThresholdsBothVariantsAlike) {
    auto r = source_request(two_disc_image());
    r.settings.invert = true;
    r.settings.threshold = 100;  // the white paper is the ink now
    auto out = prepare(r);
    EXPECT_EQ(out.stencil.mask, out.artwork.mask);
    EXPECT_EQ(out.stencil.paths, out.artwork.paths);
}

TEST(SourcePreparation, LevelFollowsDetailAndScale) {
    Rgba image(100, 100);
    image.paint(testing::disc(50, 50, 30));
    // The hole radius is (2.2 + 0.4) / 2 = 1.3 mm, which is 13 pixels at 10 pixels per millimetre,
    // and the level comes out at 3.9 pixels. At 0.2 pixels per millimetre the same radius is only
    // 0.26 pixel, and the level stops at 0.51.
    auto r = source_request(image, 10);  // a 10 mm frame: 10 pixels per millimetre
    r.physical.diameter = 2.2;
    r.physical.hole_extra = 0.4;
    auto out = prepare(r);
    EXPECT_DOUBLE_EQ(out.stencil.level, 3.9);
    r = source_request(image, 0.2);  // a 500 mm frame
    out = prepare(r);
    EXPECT_EQ(out.stencil.level, 0.51);
}

// Generated artwork at one pixel per millimetre: masks and outlines against the shapes drawn.
struct ShapeCase {
    const char* name;
    std::function<bool(double, double)> ink;
    // Zero means that the drawn area is not checked, as for strokes that overlap, where adding up
    // their areas would count the crossings twice.
    double area;              // of the drawn shape, pixels
    std::size_t components;   // of the mask
    std::size_t holes;        // enclosed background regions
    // Equals components plus holes, since each component has one outer outline and each hole one
    // inner outline. The letter A has 1 + 1 = 2, the two thin strokes 2 + 0 = 2.
    std::size_t paths;
};

TEST(SourcePreparation, MasksAndPathsOfGeneratedShapes) {
    const double pi = std::numbers::pi;
    const ShapeCase cases[] = {
        {"disc", testing::disc(100, 100, 60), pi * 60 * 60, 1, 0, 1},
        {"ring", testing::ring(100, 100, 30, 70), pi * (70 * 70 - 30 * 30), 1, 1, 2},
        {"letter H", testing::any_of({testing::stroke(50, 30, 50, 170, 8), testing::stroke(150, 30, 150, 170, 8),
                                      testing::stroke(50, 100, 150, 100, 8)}),
         0, 1, 0, 1},
        {"letter A", testing::any_of({testing::stroke(100, 25, 40, 175, 6), testing::stroke(100, 25, 160, 175, 6),
                                      testing::stroke(65, 115, 135, 115, 6)}),
         0, 1, 1, 2},
        {"thin strokes", testing::any_of({testing::stroke(20, 20, 180, 40, 1.5), testing::stroke(20, 180, 180, 160, 2)}),
         0, 2, 0, 2},
    };
    for (const ShapeCase& c : cases) {
        Rgba image(200, 200);
        image.paint(c.ink);
        auto r = source_request(image);
        auto out = prepare(r);
        const PreparedVariant& v = out.stencil;
        EXPECT_EQ(count_components(v.mask, 200), c.components) << c.name;
        // With the last argument true the background is counted instead of the ink. The region
        // around the shape is one of its components, hence the extra 1: a ring gives 2.
        EXPECT_EQ(count_components(v.mask, 200, true), c.holes + 1) << c.name;
        ASSERT_EQ(v.paths.size(), c.paths) << c.name;
        double traced_area = 0;  // outer outlines minus inner ones
        for (std::size_t i = 0; i < v.paths.size(); ++i) {
            EXPECT_GE(v.paths[i].size(), 12u);
            for (const SourcePoint& p : v.paths[i]) {
                // At one pixel per millimetre the frame is 200 mm wide, and smoothing keeps points
                // a hole radius of 1.3 mm inside it, so a hole centred on a point does not cross
                // the frame's side.
                EXPECT_GE(p.x, 1.3);
                EXPECT_LE(p.x, 200 - 1.3);
            }
            // Paths come longest first, so in a shape with a hole index 0 is the outer outline and
            // index 1 the inner one, which is subtracted. The test on holes matters: the thin
            // strokes also have a second path, but it is another outer outline and must be added.
            traced_area += (c.holes > 0 && i == 1 ? -1 : 1) * shoelace(v.paths[i]);
        }
        const double mask_area = static_cast<double>(count_set(v.mask));
        if (c.area > 0) {
            EXPECT_NEAR(mask_area, c.area, c.area * 0.01) << c.name;
        }
        // The outline runs 0.01 pixel outside the pixel edges and is smoothed: within a few percent.
        EXPECT_NEAR(traced_area, mask_area, mask_area * 0.04) << c.name;
        // The same input gives the same result, bit for bit.
        auto again = prepare(r);
        EXPECT_EQ(again.stencil.mask, v.mask) << c.name;
        EXPECT_EQ(again.stencil.paths, v.paths) << c.name;
        EXPECT_EQ(again.artwork.paths, out.artwork.paths) << c.name;
    }
}

TEST(SourcePreparation, SilhouetteOutlinesOnlyTheOuterEdge) {
    Rgba image(200, 200);
    image.paint(testing::ring(100, 100, 30, 70));
    auto r = source_request(image);
    r.mode = "silhouette";
    auto out = prepare(r);
    EXPECT_EQ(out.stencil.paths.size(), 1u);
    // The full disc has an area of about 15,394, the ring only about 12,566. The tolerance of 200
    // allows for smoothing but would not accept an outline that left the hole out of the area.
    EXPECT_NEAR(shoelace(out.stencil.paths[0]), std::numbers::pi * 70 * 70, 200);
}

TEST(SourcePreparation, ColourVariantMatchesTheSameVariantOfTheFullPreparation) {
    // "fill" keeps no distance field, so the full preparation's second variant reuses the first's
    // memory; "contour" keeps both.
    for (const char* mode : {"contour", "fill"}) {
        auto r = source_request(two_disc_image());
        r.mode = mode;
        const auto full = prepare(r);
        for (bool artwork : {false, true}) {
            auto colour = prepare_color_source70y(r, artwork, make_cancel_flag());
            ASSERT_TRUE(colour) << colour.error();
            const PreparedVariant& expected = artwork ? full.artwork : full.stencil;
            EXPECT_EQ(colour->variant.mask, expected.mask) << mode;
            EXPECT_EQ(colour->variant.paths, expected.paths) << mode;
            // Compares the optionals themselves: in "fill" both must be empty, in "contour" both
            // must hold equal fields.
            EXPECT_EQ(colour->variant.distance, expected.distance) << mode;
            EXPECT_EQ(colour->variant.level, expected.level) << mode;
            EXPECT_FALSE(colour->variant.diagnostics);
            EXPECT_GE(colour->native_ms, 0.0);
        }
    }
}

TEST(SourcePreparation, PreviewComputesTheMaskOnly) {
    auto r = source_request(two_disc_image());
    const auto full = prepare(r);
    auto preview = prepare_source_preview70y(r, true, make_cancel_flag());
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->mask, full.artwork.mask);
    EXPECT_EQ(preview->schema, 1u);
    EXPECT_EQ(preview->job_id, 7u);
    EXPECT_EQ(preview->width, 120u);
    EXPECT_EQ(preview->height, 100u);
    // Mode names are case sensitive, and the preview validates them although it traces no paths.
    r.mode = "Contour";
    EXPECT_EQ(prepare_source_preview70y(r, true, make_cancel_flag()).error(),
              "Unsupported native source contract/dimensions/mode");
}

// The cases fix a precedence. Colours must be a whole number from 1 to 8 and texts at most 32
// bytes. A config, if present, decides alone: exactly "stencil" gives stencil, other text or none
// gives artwork. Without one, a foreground of "stencil" wins, then more than one colour or
// "artwork" gives artwork, and otherwise the independent flag decides.
TEST(SourcePreparation, PreviewForegroundPolicy) {
    struct Case {
        const char* name;
        PreviewPolicy policy;
        int expected;  // 1 artwork, 0 stencil, -1 refused
    };
    const std::string long_text(33, 'a');
    const std::string max_text(32, 'a');
    const Case cases[] = {
        {"colours 0", {0, std::nullopt, true, std::nullopt}, -1},
        {"colours 9", {9, std::nullopt, true, std::nullopt}, -1},
        {"colours 2.5", {2.5, std::nullopt, true, std::nullopt}, -1},
        {"colours NaN", {std::nan(""), std::nullopt, true, std::nullopt}, -1},
        {"33-byte foreground", {1, long_text, true, std::nullopt}, -1},
        {"33-byte config foreground", {1, std::nullopt, true, PreviewConfig{long_text}}, -1},
        {"32 bytes are fine", {1, max_text, false, std::nullopt}, 0},
        {"config without a foreground is artwork", {1, "stencil", false, PreviewConfig{std::nullopt}}, 1},
        {"config stencil", {3, "artwork", true, PreviewConfig{"stencil"}}, 0},
        {"config other text", {1, std::nullopt, false, PreviewConfig{"Stencil"}}, 1},
        {"stencil wins over colours", {5, "stencil", true, std::nullopt}, 0},
        {"several colours", {2, std::nullopt, false, std::nullopt}, 1},
        {"artwork named", {1, "artwork", false, std::nullopt}, 1},
        {"other text, independent", {1, "other", true, std::nullopt}, 1},
        {"other text, not independent", {1, "other", false, std::nullopt}, 0},
        {"nothing, colours 8", {8, std::nullopt, false, std::nullopt}, 1},
    };
    for (const Case& c : cases) {
        auto result = check_preview_foreground_policy(c.policy);
        if (c.expected < 0) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), "Unsupported preview foreground policy") << c.name;
        } else {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(*result, c.expected == 1) << c.name;
        }
    }
}

TEST(SourcePreparation, QualitySourceChecksItsBufferFirst) {
    constexpr const char* kBuffer = "Unsupported quality source buffer";
    // Builds a white buffer whose size always matches w and h, so a refusal comes from the
    // dimensions or the minimum feature and not from a length mismatch.
    auto quality = [](std::uint64_t w, std::uint64_t h, double min_feature, const CancelFlag& cancel) {
        SourcePreparationRequest r = source_request(Rgba(1, 1));
        r.width = w;
        r.height = h;
        r.rgba.assign(w * h * 4, 255);
        r.physical.width = 100;
        r.physical.height = 100;
        r.settings.min_feature = min_feature;
        r.preparation = "anything";  // the contract is not checked here
        return prepare_quality_source70y(r, true, cancel);
    };
    auto ok = quality(1000, 1000, 0, make_cancel_flag());
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->mask.size(), 1'000'000u);
    EXPECT_EQ(ok->distance.size(), 1'000'000u);
    // 1,001,000 pixels, one row's thousand above the 1,000,000 accepted just before.
    EXPECT_EQ(quality(1001, 1000, 0, make_cancel_flag()).error(), kBuffer);
    EXPECT_EQ(quality(10, 10, 0.1, make_cancel_flag()).error(), kBuffer);
    EXPECT_EQ(quality(0, 10, 0, make_cancel_flag()).error(), kBuffer);

    CancelFlag raised = make_cancel_flag();
    raise_cancel_flag(raised);
    EXPECT_EQ(quality(1001, 1000, 0, raised).error(), kBuffer) << "the buffer is checked before the flag";
    EXPECT_EQ(quality(10, 10, 0, raised).error(), "Native preparation cancelled");

    // The quality check bounds its own values; beyond the full preparation's ranges the mask
    // follows the settings as given (white paper: a contrast of 300 turns it into ink).
    SourcePreparationRequest r = source_request(Rgba(4, 4));
    r.physical.density = 0;
    r.physical.gap = 50;
    r.settings.threshold = -1;
    auto beyond = prepare_quality_source70y(r, true, make_cancel_flag());
    ASSERT_TRUE(beyond) << beyond.error();
    EXPECT_EQ(std::count(beyond->mask.begin(), beyond->mask.end(), 1), 0);
    r = source_request(Rgba(4, 4));
    r.settings.contrast = 300;
    beyond = prepare_quality_source70y(r, true, make_cancel_flag());
    ASSERT_TRUE(beyond) << beyond.error();
    EXPECT_EQ(std::count(beyond->mask.begin(), beyond->mask.end(), 1), 16);

    // A silhouette quality source fills enclosed background.
    Rgba image(40, 40);
    image.paint(testing::ring(20, 20, 6, 14));
    r = source_request(image);
    r.mode = "silhouette";
    auto filled = prepare_quality_source70y(r, true, make_cancel_flag());
    ASSERT_TRUE(filled);
    // Unfilled, the ring would leave two background regions, the hole and the outside. One
    // remaining region shows that the hole became ink.
    EXPECT_EQ(count_components(filled->mask, 40, true), 1u);
}

TEST(SourcePreparation, ResearchPathsFromAFinishedMask) {
    const PhysicalSettings p = test::physical(200, 200, 2.2, 0.4, 0.4, 100);
    Rgba image(200, 200);
    image.paint(testing::ring(100, 100, 30, 70));
    auto full = prepare(source_request(image));

    std::vector<std::uint8_t> mask = full.stencil.mask;
    for (auto& b : mask) b = b != 0 ? 200 : 0;  // any non-zero byte is foreground
    auto paths = prepare_research_source70y(mask, 200, 200, p, 0, make_cancel_flag());
    ASSERT_TRUE(paths) << paths.error();
    // Equality needs the same physical settings as the full preparation used, because smoothing
    // depends on frame, hole size and pitch as well as on the mask.
    EXPECT_EQ(*paths, full.stencil.paths);

    constexpr const char* kMask = "Unsupported SmartRepair processed mask";
    std::vector<std::uint8_t> short_mask(200 * 200 - 1, 0);
    EXPECT_EQ(prepare_research_source70y(short_mask, 200, 200, p, 0, make_cancel_flag()).error(), kMask);
    EXPECT_EQ(prepare_research_source70y(mask, 200, 200, p, 100.5, make_cancel_flag()).error(), kMask);
    EXPECT_EQ(prepare_research_source70y(mask, 200, 200, p, std::nan(""), make_cancel_flag()).error(), kMask);
    // The buffer has the right length for 2001 by 2000, so its size of 4,002,000 pixels is the
    // only reason left for the refusal.
    std::vector<std::uint8_t> too_big(2001 * 2000, 0);
    EXPECT_EQ(prepare_research_source70y(too_big, 2001, 2000, p, 0, make_cancel_flag()).error(), kMask);
    PhysicalSettings bad = p;
    bad.density = 0;
    EXPECT_EQ(prepare_research_source70y(mask, 200, 200, bad, 0, make_cancel_flag()).error(),
              "Unsupported native source settings");
    // An empty mask with zero dimensions is a valid input with no outlines, unlike the quality
    // source, which refuses a zero width.
    auto empty = prepare_research_source70y({}, 0, 0, p, 0, make_cancel_flag());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(SourcePreparation, ARaisedFlagIsAnsweredFirst) {
    CancelFlag raised = make_cancel_flag();
    raise_cancel_flag(raised);
    SourcePreparationRequest invalid = source_request(Rgba(2, 2));
    // The request is invalid as well as cancelled, so the error text reveals which check ran
    // first. The quality source is the exception to this order: it reports a bad buffer even when
    // the flag is raised.
    invalid.mode = "nope";
    constexpr const char* kCancelled = "Native preparation cancelled";
    EXPECT_EQ(prepare_source70y(invalid, raised).error(), kCancelled);
    EXPECT_EQ(prepare_source_preview70y(invalid, true, raised).error(), kCancelled);
    EXPECT_EQ(prepare_color_source70y(invalid, false, raised).error(), kCancelled);
    EXPECT_EQ(prepare_research_source70y(std::vector<std::uint8_t>(3, 0), 2, 2, PhysicalSettings{}, 500, raised).error(),
              kCancelled);
    // Validation before any work.
    EXPECT_EQ(prepare_source70y(invalid, make_cancel_flag()).error(),
              "Unsupported native source contract/dimensions/mode");
}

TEST(SourcePreparation, AFailingArtworkVariantFailsTheWholeCall) {
    // Many separate specks: the stencil threshold keeps none, the lenient one keeps them all and
    // overflows the path limit.
    Rgba image(201, 83);
    // 41 rows of 100 specks make 4,100 outlines. The step of 2 leaves a white pixel between
    // neighbours and a white border around them all, so no two specks merge and lower the count.
    for (std::size_t row = 0; row < 41; ++row)
        for (std::size_t col = 0; col < 100; ++col) image.set(1 + 2 * col, 1 + 2 * row, 150, 150, 150);
    auto r = source_request(image);
    // The stencil variant alone succeeds with no paths, which is not an error. The failure of the
    // whole call below can therefore come only from the artwork variant.
    auto stencil_only = prepare_color_source70y(r, false, make_cancel_flag());
    ASSERT_TRUE(stencil_only) << stencil_only.error();
    EXPECT_TRUE(stencil_only->variant.paths.empty());
    auto whole = prepare_source70y(r, make_cancel_flag());
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), "Native contour vertex/path limit exceeded");
}

}  // namespace
}  // namespace corv
