// The quality check from the uploaded request (contract, size, settings, the real preparation of a
// drawn preview, then the measurements) and the preview metadata of the quality dialog.

#include "artwork/quality_uploads.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "artwork/quality_metadata.hpp"
#include "artwork/source_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using testing::Rgba;

// A complete set of settings that the check accepts, so a test can change one member and know what
// caused the outcome. Width and height are the design frame in millimetres.
json options_of(double width, double height) {
    return {{"width", width},  {"height", height}, {"diameter", 2.8},   {"holeExtra", 0.2},  {"density", 100},
            {"gap", 0.3},      {"threshold", 128}, {"brightness", 0},   {"contrast", 0},     {"white", 255},
            {"ignoreWhite", false}, {"invert", false}, {"mode", "fill"}, {"size", "SS10"}};
}

// Takes the size from the image, so pixels and dimensions agree until a test changes one of them.
// A null config gives the artwork foreground.
QualityRequest request_of(const Rgba& image, json options, json config = nullptr) {
    QualityRequest r;
    r.schema = 1;
    r.algorithm = "quality70i-v1";
    r.width = image.width;
    r.height = image.height;
    r.rgba = image.bytes;
    r.options = make_shared_json(options);
    r.config = make_shared_json(config);
    return r;
}

// White paper, a one-pixel black line at x = 20 from y = 5 to 34, and a filled disc.
Rgba line_and_disc() {
    Rgba image(60, 40);
    // The strict bounds between 20 and 21 pick out a single column, and those between 5 and 35
    // give it 30 rows.
    image.paint([](double x, double y) { return x > 20 && x < 21 && y > 5 && y < 35; });
    // Kept clear of the line, so that the two shapes count as separate components.
    image.paint(testing::disc(45, 20, 8));
    return image;
}

TEST(QualityCheck, ThinLinesOfAPreparedPreviewAreFineDetails) {
    auto result = run_quality_check70z(request_of(line_and_disc(), options_of(60, 40)), make_cancel_flag());
    ASSERT_TRUE(result) << result.error();
    const json& m = result->at("measurements");
    EXPECT_EQ(m.at("components"), 2);
    // The line is 30 pixels long, so at least one ridge sample is expected for each of its pixels.
    EXPECT_GE(m.at("ridgeSamples").get<int>(), 30);
    EXPECT_EQ(result->at("warnings").at(0).at("id"), "fine-details");
    // The hole is the diameter plus the extra: 2.8 + 0.2 = 3.0.
    EXPECT_DOUBLE_EQ(m.at("holeMM").get<double>(), 3.0);
    EXPECT_DOUBLE_EQ(m.at("pitchMM").get<double>(), 3.51);
}

TEST(QualityCheck, RequestAndSettingsRefusalsInOrder) {
    const Rgba image = line_and_disc();
    struct Case {
        // Edits a request that is otherwise valid, just before it is run.
        std::function<void(QualityRequest&)> change;
        const char* expected;
    };
    // Builds an edit of one setting. Key and value are captured by copy because the edit runs
    // later, from the table. The options are copied, changed and shared anew, and the request is
    // then pointed at the new copy.
    const auto option = [](const char* key, json value) {
        return [key, value](QualityRequest& r) {
            json o = *r.options;
            if (value.is_discarded()) o.erase(key);
            else o[key] = value;
            r.options = make_shared_json(o);
        };
    };
    // Marks a member to be erased. A discarded value is not a JSON value, which leaves null free
    // to be tried as a real setting, as the "mode" case does.
    const json gone(json::value_t::discarded);
    // Height 0 is answered as a size problem although the byte count no longer fits either, so
    // size comes before length. Dropping one byte leaves 9,599 where 60 x 40 x 4 = 9,600 are
    // needed. Options that are null are reported as a missing width, the same text as for a width
    // of the wrong type.
    const Case cases[] = {
        {[](QualityRequest& r) { r.algorithm = "x"; }, "Unsupported quality contract"},
        {[](QualityRequest& r) { r.height = 0; }, "Quality check uses the existing preview, up to one million pixels."},
        {[](QualityRequest& r) { r.rgba.pop_back(); }, "Invalid quality RGBA length"},
        {option("width", "60"), "Unsupported quality field: width"},
        {option("density", 0), "Unsupported quality physical settings"},
        {option("threshold", gone), "Unsupported quality field: threshold"},
        {option("ignoreWhite", gone), "Invalid quality background policy"},
        {option("invert", 0), "Invalid quality inversion"},
        {option("mode", nullptr), "Invalid quality mode"},
        {option("size", gone), "Unsupported quality stone size"},
        {[](QualityRequest& r) { r.options = make_shared_json(nullptr); }, "Unsupported quality field: width"},
    };
    for (const Case& c : cases) {
        QualityRequest r = request_of(image, options_of(60, 40));
        c.change(r);
        auto result = run_quality_check70z(std::move(r), make_cancel_flag());
        // An unexpected success becomes the word "accepted", so the comparison fails with a
        // readable text and does not ask a successful result for its error.
        EXPECT_EQ(result ? std::string("accepted") : result.error(), c.expected);
    }
    auto cancel = make_cancel_flag();
    // The request is valid, so the raised flag alone decides the outcome.
    raise_cancel_flag(cancel);
    EXPECT_EQ(run_quality_check70z(request_of(image, options_of(60, 40)), cancel).error(),
              "Native quality check cancelled");
}

// The check bounds only the frame, the hole and the density; every other value, however far from
// what the page offers, reaches the preparation and gives a mask. White paper, black line of 30
// pixels (1,600 pixels in all); the artwork foreground keeps up to 35 levels above the threshold.
TEST(QualityCheck, SettingsBeyondThePagesRangesAreCheckedAsGiven) {
    Rgba image(40, 40);
    image.paint([](double x, double y) { return x > 20 && x < 21 && y > 5 && y < 35; });
    struct Case {
        const char* label;
        // Members laid over the valid settings. The empty braces of the last case make a null
        // value, which has no items and changes nothing.
        json change;
        // Used for the height too, so the frame is square unless the change sets one of them.
        double width;  // of the design frame, mm
        const char* refusal;  // null: accepted
        // Expected number of foreground pixels; not looked at when a refusal is expected.
        int foreground;
    };
    constexpr const char* kPhysical = "Unsupported quality physical settings";
    // The black line is 0 and the paper 255. Threshold -1 still keeps the line, since -1 + 35 = 34
    // is not below 0, while -36 + 35 = -1 is, and nothing remains. Swapped tones leave 1600 - 30 =
    // 1570. With white at 300 the paper does not count as white, so all 1600 pixels stay; at 255
    // it is skipped and 30 remain. Holes are sums: 98 + 2 = 100 is accepted, 98.01 + 2 is not, and
    // -2 + 3 = 1 passes despite the negative diameter.
    const Case cases[] = {
        {"gap 10.5", {{"gap", 10.5}}, 40, nullptr, 30},
        {"gap -5", {{"gap", -5}}, 40, nullptr, 30},
        {"density 5", {{"density", 5}}, 40, nullptr, 30},
        {"density 0.5 on the largest frame", {{"density", 0.5}}, 600, nullptr, 30},
        {"diameter 20", {{"diameter", 20}}, 40, nullptr, 30},
        {"hole 100", {{"diameter", 98}, {"holeExtra", 2}}, 40, nullptr, 30},
        {"negative diameter, hole 1", {{"diameter", -2}, {"holeExtra", 3}}, 40, nullptr, 30},
        {"holeExtra 3", {{"holeExtra", 3}}, 40, nullptr, 30},
        {"hole 100, density 0.5 and a stone list on the largest frame",
         {{"diameter", 98}, {"holeExtra", 2}, {"density", 0.5}, {"__qualityStones", {{{"x", 300}, {"y", 300}}}}},
         600, nullptr, 30},
        {"width 0.5", {{"width", 0.5}}, 40, nullptr, 30},
        {"threshold 300: every opaque pixel", {{"threshold", 300}}, 40, nullptr, 1600},
        {"threshold -1: only what the lenient threshold keeps", {{"threshold", -1}}, 40, nullptr, 30},
        {"threshold -36: nothing", {{"threshold", -36}}, 40, nullptr, 0},
        {"brightness 500: all paper", {{"brightness", 500}}, 40, nullptr, 0},
        {"brightness -500: all ink", {{"brightness", -500}}, 40, nullptr, 1600},
        {"contrast 500 turns the tones round", {{"contrast", 500}}, 40, nullptr, 1570},
        {"contrast 259: an infinite factor", {{"contrast", 259}}, 40, nullptr, 30},
        {"white 300", {{"white", 300}}, 40, nullptr, 30},
        {"white 300 skips no paper", {{"white", 300}, {"ignoreWhite", true}, {"threshold", 300}}, 40, nullptr, 1600},
        {"white 255 skips the paper", {{"ignoreWhite", true}, {"threshold", 300}}, 40, nullptr, 30},
        {"hole 100.01", {{"diameter", 98.01}, {"holeExtra", 2}}, 40, kPhysical, 0},
        {"density 100.5", {{"density", 100.5}}, 40, kPhysical, 0},
        {"density 0", {{"density", 0}}, 40, kPhysical, 0},
        {"width 600.01", {}, 600.01, kPhysical, 0},
    };
    for (const Case& c : cases) {
        json options = options_of(c.width, c.width);
        // Laid over after the frame is set, so the "width 0.5" case ends up with that width and a
        // height of 40.
        for (const auto& [key, value] : c.change.items()) options[key] = value;
        auto result = run_quality_check70z(request_of(image, options), make_cancel_flag());
        if (c.refusal != nullptr) {
            EXPECT_EQ(result ? std::string("accepted") : result.error(), c.refusal) << c.label;
            continue;
        }
        // Recorded without an assertion that would end the test, so the remaining cases still run.
        if (!result) {
            ADD_FAILURE() << c.label << ": " << result.error();
            continue;
        }
        const json& m = result->at("measurements");
        EXPECT_EQ(m.at("foregroundPixels"), c.foreground) << c.label;
        EXPECT_TRUE(m.at("pitchMM").is_number()) << c.label;
    }
}

TEST(QualityCheck, OnlyTheStencilPolicyTurnsTheArtworkForegroundOff) {
    // A light grey square: kept by the lenient artwork threshold, dropped by the plain one.
    Rgba image(40, 40);
    // Grey level 150 lies between the plain threshold of 128 and the lenient one of 128 + 35 =
    // 163, so the two policies have to disagree about the square.
    image.paint([](double x, double y) { return x > 10 && x < 30 && y > 10 && y < 30; }, 150);
    const auto foreground = [&](json config) {
        auto result = run_quality_check70z(request_of(image, options_of(40, 40), std::move(config)), make_cancel_flag());
        EXPECT_TRUE(result) << result.error();
        // -1 cannot be a pixel count, so a failed run is not mistaken for an empty foreground.
        return result ? result->at("measurements").at("foregroundPixels").get<int>() : -1;
    };
    const int artwork = foreground(nullptr);
    EXPECT_EQ(foreground({{"foreground70d", "artwork"}}), artwork);
    // A value of the wrong type is not refused here; it acts like the artwork policy.
    EXPECT_EQ(foreground({{"foreground70d", 5}}), artwork);
    EXPECT_NE(foreground({{"foreground70d", "stencil"}}), artwork);
}

// ---------------------------------------------------------------------------------------------
// Metadata

json framing(double width, double height) {
    // A neutral placement: no crop, no rotation, no offset and a scale of 100, so a source with
    // the frame's proportions fills it and each test sets just the member it is about.
    return {{"width", width}, {"height", height}, {"cropL", 0},   {"cropR", 0},     {"cropT", 0},
            {"cropB", 0},     {"scale", 100},     {"rotation", 0}, {"offsetX", 0}, {"offsetY", 0},
            {"diameter", 2.8}, {"holeExtra", 0.2}};
}

// A null analysis stands for a source without a content box. Leaving the operation out gives the
// same kind of reply as "metadata".
QualityMetadataRequest metadata_of(std::uint64_t width, std::uint64_t height, json analysis, json options,
                                   std::optional<std::string> operation = std::nullopt) {
    QualityMetadataRequest r;
    r.operation = std::move(operation);
    r.schema = 1;
    r.algorithm = "quality70i-metadata-v1";
    r.width = width;
    r.height = height;
    r.analysis = make_shared_json(analysis);
    r.options = make_shared_json(options);
    return r;
}

json content_box(double w, double h) { return {{"box", {{"x", 0}, {"y", 0}, {"width", w}, {"height", h}}}}; }

// Keeps the order of the reply, so comparing with a list checks order, number and ids at once.
std::vector<std::string> warning_ids(const json& reply) {
    std::vector<std::string> out;
    for (const json& w : reply.at("result").at("warnings")) out.push_back(w.at("id").get<std::string>());
    return out;
}

TEST(QualityMetadata, ContractAndOperation) {
    auto r = metadata_of(100, 100, nullptr, framing(100, 100));
    r.schema = 2;
    EXPECT_EQ(run_quality_metadata(r).error(), "Unsupported quality metadata contract");
    // A zero dimension gets the same answer as a wrong schema.
    r = metadata_of(0, 100, nullptr, framing(100, 100));
    EXPECT_EQ(run_quality_metadata(r).error(), "Unsupported quality metadata contract");
    r = metadata_of(100, 100, nullptr, framing(100, 100), "x");
    EXPECT_EQ(run_quality_metadata(r).error(), "Unsupported quality metadata operation");
    // An empty operation is accepted and behaves like the named one.
    for (const char* op : {"", "metadata"}) {
        auto reply = run_quality_metadata(metadata_of(100, 100, nullptr, framing(100, 100), op));
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->at("result").at("imported"), json::array({100, 100}));
        // Nothing can be projected without a content box, and the reply says so with null.
        EXPECT_TRUE(reply->at("result").at("projected").is_null());
    }
    // Each side is 2^32, so the product 2^64 is one more than 64 unsigned bits can hold. It has to
    // be refused, as a wrapped product would be 0.
    r = metadata_of(4294967296, 4294967296, nullptr, framing(100, 100));
    EXPECT_EQ(run_quality_metadata(r).error(), "Quality source dimensions overflow");
}

TEST(QualityMetadata, NeedsWhiteOnlyForAFullSizeBox) {
    const auto ask = [](json analysis) {
        auto reply = run_quality_metadata(metadata_of(100, 80, std::move(analysis), framing(100, 80), "needsWhite"));
        EXPECT_TRUE(reply) << reply.error();
        return reply->at("result");
    };
    // The box has to match the source in both directions; one pixel less in either turns the
    // answer to false.
    EXPECT_EQ(ask(content_box(100, 80)), json({{"needsWhite", true}}));
    EXPECT_EQ(ask(content_box(99, 80)), json({{"needsWhite", false}}));
    EXPECT_EQ(ask(content_box(100, 79)), json({{"needsWhite", false}}));
    EXPECT_EQ(ask(nullptr), json({{"needsWhite", false}}));
    // A width given as text is not converted to a number. The box counts as not full-size, and no
    // error is raised.
    EXPECT_EQ(ask({{"box", {{"width", "100"}, {"height", 80}}}}), json({{"needsWhite", false}}));
}

TEST(QualityMetadata, BoundsWarnings) {
    struct Case {
        std::uint64_t width, height;
        json analysis;
        // The complete list of warnings; an empty one means that none may appear.
        std::vector<std::string> ids;
        bool projected;
    };
    // 1600 x 1600 = 2,560,000 pixels is still within the limit, and one pixel more gives the
    // warning and no projection. A box of 650 x 1000 in a million pixels is 65 percent and passes,
    // while 649 gives 64.9 percent and warns. A declined analysis warns only when it gives a
    // reason; with an empty text it is treated as having nothing to say.
    const Case cases[] = {
        {1600, 1600, content_box(1600, 1600), {}, true},
        {2560001, 1, content_box(10, 1), {"bounds-limit"}, false},
        {1000, 1000, content_box(650, 1000), {}, true},
        {1000, 1000, content_box(649, 1000), {"excess-margins"}, true},
        {100, 100, {{"declined", "Background is uneven."}, {"box", {{"x", 0}}}}, {"ambiguous-background"}, false},
        {100, 100, {{"declined", ""}, {"box", nullptr}}, {}, false},
        {100, 100, json::array(), {}, false},
    };
    for (const Case& c : cases) {
        json options = framing(100, 100);
        options["diameter"] = 100;  // plenty of pixels across a hole
        auto reply = run_quality_metadata(metadata_of(c.width, c.height, c.analysis, options));
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(warning_ids(*reply), c.ids) << c.analysis.dump();
        EXPECT_EQ(!reply->at("result").at("projected").is_null(), c.projected) << c.analysis.dump();
        EXPECT_TRUE(reply->at("result").at("ppi").is_number());
    }
    json options = framing(100, 100);
    options["diameter"] = 100;
    auto share = run_quality_metadata(metadata_of(1000, 1000, content_box(649, 1000), options));
    // 27 characters reach just past the percentage, so the test does not depend on the wording
    // after it.
    EXPECT_EQ(share->at("result").at("warnings").at(0).at("advice").get<std::string>().substr(0, 27),
              "Content occupies 64.9% of t");
    // The share is one of areas: 35 x 35 of 100 x 100 is 12.25 percent, shown as 12.3, so the half
    // is rounded up.
    auto quarter = run_quality_metadata(metadata_of(100, 100, content_box(35, 35), options));
    EXPECT_EQ(quarter->at("result").at("warnings").at(0).at("advice").get<std::string>().substr(0, 27),
              "Content occupies 12.3% of t");
    auto declined = run_quality_metadata(
        metadata_of(100, 100, {{"declined", "Background is uneven."}, {"box", {{"x", 0}}}}, options));
    // The analysis gives the reason, and the fixed advice follows it.
    EXPECT_EQ(declined->at("result").at("warnings").at(0).at("advice"),
              "Background is uneven. Review Artwork Bounds or use the existing manual controls. No crop is suggested "
              "automatically.");
    // A box wider than its source is an error for the whole request and not a warning.
    EXPECT_EQ(run_quality_metadata(metadata_of(100, 100, content_box(101, 100), options)).error(),
              "Unsupported quality content box");
    // Content reaching past the design area is clipped.
    json shifted = options;
    // The content fills the source and the source fills the frame, so any shift pushes part of it
    // over the edge.
    shifted["offsetX"] = 30;
    auto clipped = run_quality_metadata(metadata_of(100, 100, content_box(100, 100), shifted));
    ASSERT_TRUE(clipped) << clipped.error();
    EXPECT_EQ(warning_ids(*clipped), std::vector<std::string>{"clipping"});
}

TEST(QualityMetadata, SamplingIsMeasuredUnrotatedAgainstFourPixelsAHole) {
    // 100 px across a 100 mm design: one pixel a millimetre, 25.4 pixels an inch.
    const auto sampled = [](double diameter, double rotation) {
        json options = framing(100, 100);
        options["diameter"] = diameter;
        // Without the extra the hole equals the diameter, which makes pixels per hole the same
        // number as the diameter in millimetres.
        options["holeExtra"] = 0;
        options["rotation"] = rotation;
        auto reply = run_quality_metadata(metadata_of(100, 100, nullptr, options));
        EXPECT_TRUE(reply) << reply.error();
        return *reply;
    };
    const json four = sampled(4, 0);
    EXPECT_DOUBLE_EQ(four.at("result").at("ppi").get<double>(), 25.4);
    // Exactly four pixels across a hole is enough; the 3.99 below is the first value tried that
    // warns.
    EXPECT_TRUE(warning_ids(four).empty());
    EXPECT_EQ(warning_ids(sampled(3.99, 0)), std::vector<std::string>{"low-sampling"});
    // Turning the artwork by 30 degrees must leave the resolution as it was, because it is
    // measured before rotation.
    EXPECT_EQ(sampled(4, 30).at("result").at("ppi"), four.at("result").at("ppi"));
    json no_diameter = framing(100, 100);
    no_diameter.erase("diameter");
    // A missing setting is refused by name and not replaced by a default.
    EXPECT_EQ(run_quality_metadata(metadata_of(100, 100, nullptr, no_diameter)).error(),
              "Unsupported quality metadata field: diameter");
    // When the options are not an object at all, the error names "options" and not the first
    // member looked for.
    EXPECT_EQ(run_quality_metadata(metadata_of(100, 100, nullptr, 5)).error(),
              "Unsupported quality metadata field: options");
}

}  // namespace
}  // namespace corv
