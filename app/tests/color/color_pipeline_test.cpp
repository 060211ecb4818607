// The source colour mapping onto the named stone colours, and the combined colour pipeline with its
// checks, bypasses and label rasters.

#include "color/color_pipeline.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "color/source_color_analysis.hpp"
#include "color/two_colour_request.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
// Direct calls to the mapping and labelling functions take this profile as an enum value. The
// pipeline tests don't use it: a request names its profile as text in math_profile.
constexpr ColorMathProfile kProfile = ColorMathProfile::rounded_portable;

// A failure is recorded without ending the test and a JSON null comes back, so the caller goes on
// to its comparisons. The first message printed is the one with the error text.
json mapped(const json& clusters, const json& settings) {
    auto r = map_source_clusters(clusters, settings, kProfile);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : json();
}

// Success gives the empty string, so comparing the result with "" asserts that the mapping went
// through.
std::string mapping_failure(const json& clusters, const json& settings) {
    auto r = map_source_clusters(clusters, settings, kProfile);
    return r ? std::string() : r.error();
}

TEST(SourceColorMapping, AllowedPalette) {
    // Navy comes out before gold although it was asked for second: rows follow the palette's own
    // order, not the request's. The repeated navy gives one row, and the number 7 and the unknown
    // "x" are passed over without an error.
    auto rows = allowed_stone_palette(json::parse(R"({"onlySelected":true,"allowedIds":["gold","navy","navy",7,"x"]})"));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].name, "navy");
    EXPECT_EQ((*rows)[1].name, "gold");
    // Only the boolean true restricts the palette. The text "true" counts as no restriction, so
    // all 22 colours stay.
    EXPECT_EQ(allowed_stone_palette(json::parse(R"({"onlySelected":"true"})"))->size(), 22u);
    EXPECT_EQ(allowed_stone_palette(json::parse(R"({"onlySelected":true})")).error(), "Missing allowed color IDs");
    EXPECT_EQ(allowed_stone_palette(json()).value().size(), 22u);

    // An empty list is a valid restriction as long as there is nothing to map. The error appears
    // with the first cluster that needs a colour, which is why the same settings succeed for an
    // empty cluster array.
    const json none = json::parse(R"({"onlySelected":true,"allowedIds":[]})");
    EXPECT_EQ(mapped(json::array(), none), json::array());
    EXPECT_EQ(mapping_failure(json::parse(R"([{"id":"src-102030","sourceHex":"#102030","weight":1}])"), none),
              "Choose at least one allowed color.");
}

TEST(SourceColorMapping, ManualAndNearest) {
    const json clusters = json::parse(R"([{"id":"src-102030","sourceHex":"#102030","weight":0.5}])");
    const json manual = json::parse(R"([{"id":"src-102030","manual":true,"mappedHex":"#123456","mappedId":"custom"}])");
    // Without a restriction the manual entry wins over any search: its hex and its id "custom" are
    // copied to the cluster with the same id, next to the cluster's own source colour and weight.
    json m = mapped(clusters, {{"clusters", manual}});
    EXPECT_EQ(m[0], json::parse(R"({"id":"src-102030","sourceHex":"#102030","weight":0.5,"mappedHex":"#123456",
                                    "manual":true,"mappedId":"custom"})"));
    // The manual #123456 is not one of the two selected colours, so the choice is dropped. The
    // cluster is mapped automatically to navy, and manual is cleared so that the result no longer
    // passes for the user's pick.
    m = mapped(clusters, {{"clusters", manual}, {"onlySelected", true}, {"allowedIds", {"gold", "navy"}}});
    EXPECT_EQ(m[0]["mappedId"], "navy");
    EXPECT_EQ(m[0]["mappedHex"], "#24365a");
    EXPECT_EQ(m[0]["manual"], false);

    // The first text is one character short. The second has the right length but ends in a letter
    // that is not a hex digit, so length and digits are checked separately.
    for (const char* bad : {"#12345", "#12345g"}) {
        json entries = manual;
        entries[0]["mappedHex"] = bad;
        EXPECT_EQ(mapping_failure(clusters, {{"clusters", entries}}), "Invalid source-color hex") << bad;
        entries[0]["manual"] = false;  // a non-manual entry is only matched by id
        EXPECT_EQ(mapping_failure(clusters, {{"clusters", entries}}), "") << bad;
    }
    // Upper-case source colours are read and written back unchanged; a named colour maps to itself.
    m = mapped(json::parse(R"([{"id":"a","sourceHex":"#ABCDEF","weight":1},{"sourceHex":"#c9a227"}])"), json::object());
    EXPECT_EQ(m[0]["sourceHex"], "#ABCDEF");
    EXPECT_EQ(m[1]["mappedId"], "gold");
    // The second cluster had neither key. Because m is not const, operator[] also yields null for
    // an absent key, so this line does not tell a written null from a missing member.
    EXPECT_TRUE(m[1]["id"].is_null() && m[1]["weight"].is_null());
    // Seven characters, the same length as a valid colour, so it is the missing # that is refused
    // here.
    EXPECT_EQ(mapping_failure(json::parse(R"([{"sourceHex":"ABCDEF0"}])"), json::object()), "Invalid source-color hex");
}

TEST(SourceColorMapping, EligibleStonePoint) {
    const json stones = json::parse(R"([{"x":1,"y":2},{"x":3}])");
    // The index counts from 0, so 1 picks the second stone. Its missing y is handed on as null
    // rather than refused or set to 0.
    EXPECT_EQ(eligible_stone_point(json(1), stones).value(), json::parse(R"({"x":3,"y":null})"));
    // The kind of number is checked before the range: 3.0 lies past the two stones, yet it gets
    // the error for a value that is not an integer index. The integer 2, the first index past the
    // end, gets the range error.
    EXPECT_EQ(eligible_stone_point(json(3.0), stones).error(), "Invalid native color eligibility");
    EXPECT_EQ(eligible_stone_point(json(-1), stones).error(), "Invalid native color eligibility");
    EXPECT_EQ(eligible_stone_point(json(2), stones).error(), "Color eligibility outside generated image");
}

// The two-colour source with a gap of 0.5 mm, asked for its colours at one stone.
ColorAnalysisRequest pipeline_request(json settings = json::parse(R"({"mode":"auto"})")) {
    ColorAnalysisRequest r =
        testing::two_colour_request(std::move(settings), json::parse(R"({"stones":[{"x":1,"y":2}]})"));
    r.gap = 0.5;
    return r;
}

// The change is applied to a request that passes as it stands, so an error can be put down to that
// change alone. An empty result means success. F is a template parameter so that the generic
// lambdas below can be passed directly.
template <class F>
std::string pipeline_failure(F change) {
    ColorAnalysisRequest r = pipeline_request();
    change(r);
    auto out = run_combined_color_pipeline(std::move(r), nullptr);
    return out ? std::string() : out.error();
}

TEST(CombinedColorPipeline, Checks) {
    const auto settings = [](const char* text) { return std::make_shared<const json>(json::parse(text)); };
    // Gives n stones at one and the same point, which lets a test vary the stone count and the
    // coordinate limit independently.
    const auto stones = [](std::size_t n, double x, double y) {
        json s = json::array();
        for (std::size_t i = 0; i < n; ++i) s.push_back({{"x", x}, {"y", y}});
        return std::make_shared<const json>(json{{"stones", s}});
    };
    const std::string budget = "Source analysis limit must match the selected color budget";
    const std::string stone_text = "Invalid source-color stone positions";
    const std::string physical = "Unsupported combined physical settings";
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.settings = settings(R"({"mode":"single"})"); }),
              "Single-color stencil bypass is not this source-analysis operation");
    // In limited mode the analysis limit and maxColors have to agree, and maxColors has to be an
    // integer: 4 with 4 passes, while 5, 4.0 and an absent value all give the budget error.
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.limit = 4; r.settings = settings(R"({"mode":"limited","maxColors":4})"); }), "");
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.limit = 4; r.settings = settings(R"({"mode":"limited","maxColors":5})"); }), budget);
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.limit = 4; r.settings = settings(R"({"mode":"limited","maxColors":4.0})"); }), budget);
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.limit = 4; r.settings = settings(R"({"mode":"limited"})"); }), budget);
    // Both limits are inclusive and are reached together here: 100,000 stones at x = 1200 pass.
    // One more stone, or an x of 1200.0001, is refused with the stone position text.
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.result = stones(100'000, 1200, 0); }), "");
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.result = stones(100'001, 0, 0); }), stone_text);
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.result = stones(1, 1200.0001, 0); }), stone_text);
    // A null coordinate counts as an invalid position, whereas a result without any stone array
    // has a message of its own.
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.result = std::make_shared<const json>(json::parse(R"({"stones":[{"x":1,"y":null}]})")); }),
              stone_text);
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.result = std::make_shared<const json>(json::object()); }), "Missing stone array");
    // The smallest diameter that passes here is 0.8 and the largest 12, with 0.79 refused below.
    // The gap is treated the same way further down, where 10 passes and 10.5 does not.
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.options.diameter = 0.8; }), "");
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.options.diameter = 12; r.options.hole_extra = 0; }), "");
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.options.diameter = 0.79; }), physical);
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.options.width = 3.0; }), "");
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.gap = 10; }), "");
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.gap = 10.5; }), physical);
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.attribution_method = "Hybrid"; }), "Unsupported combined attribution method");
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.attribution_method = "hybrid"; }), "");
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.algorithm = "x"; }), "Unsupported combined source-color contract");
    // This pointer is not null: it points to a JSON null. Settings of that kind are refused as a
    // contract error.
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.settings = std::make_shared<const json>(); }),
              "Unsupported combined source-color contract");
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.math_profile = "x"; }), "Unsupported combined math profile");

    // The same settings are run twice. With manual_guard set, the manual entry for "src-gone"
    // stops the pipeline; without setting it, the entry is no obstacle.
    const char* guarded = R"({"mode":"auto","clusters":[{"id":"src-gone","manual":true,"mappedHex":"#181818"}]})";
    EXPECT_TRUE(pipeline_failure([&](auto& r) { r.manual_guard = true; r.settings = settings(guarded); })
                    .starts_with("This change conflicts with a manually mapped source color."));
    EXPECT_EQ(pipeline_failure([&](auto& r) { r.settings = settings(guarded); }), "");
    auto flag = make_cancel_flag();
    raise_cancel_flag(flag);
    EXPECT_EQ(run_combined_color_pipeline(pipeline_request(), flag).error(), "Native combined source color cancelled");
}

TEST(CombinedColorPipeline, RastersAndBypass) {
    auto a = run_combined_color_pipeline(pipeline_request(), nullptr);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->cluster_count, 2u);
    EXPECT_EQ(a->mapped_clusters.size(), 2u);
    EXPECT_FALSE(a->single);
    EXPECT_TRUE(a->analysis.contains("attribution59c"));
    // This has to be an ASSERT, since the lines after it index up to pixel 39 and must not run on
    // a shorter raster.
    ASSERT_EQ(a->source_labels.size(), 1200u);
    // Both halves carry their own cluster's label in both rasters.
    EXPECT_NE(a->source_labels[0], a->source_labels[39]);
    EXPECT_NE(a->output_labels[0], a->output_labels[39]);
    EXPECT_EQ(a->request.rgba.size(), 4800u);
    // The bound is 4,800 bytes of pixels plus three bytes for each of the 1,200 pixels, 8,400 in
    // all. The estimate must be larger, because the JSON parts take memory too.
    EXPECT_GT(prepared_color_resident_bytes(*a), 4800u + 1200u * 3);

    ColorAnalysisRequest clear = pipeline_request();
    // Alpha is the fourth byte of each pixel, hence the start at 3 and the step of 4. With nothing
    // visible there are no clusters, and the two rasters then differ: source_labels is empty while
    // output_labels keeps its full size, filled with 0. Code that indexes source_labels has to
    // allow for that.
    for (std::size_t i = 3; i < clear.rgba.size(); i += 4) clear.rgba[i] = 0;
    auto empty = run_combined_color_pipeline(std::move(clear), nullptr);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->mapped_clusters.empty());
    EXPECT_TRUE(empty->source_labels.empty());
    EXPECT_EQ(empty->output_labels, std::vector<std::uint8_t>(1200, 0));

    const json single = json::parse(R"({"mode":"single","singleColor":"#181818"})");
    // Single mode reaches the same result by two ways: through the stencil step, which recognises
    // the mode itself, and by calling the single-colour step directly.
    for (int way = 0; way < 2; ++way) {
        auto s = way == 0 ? run_stencil_color_step(pipeline_request(single), nullptr, false)
                          : run_single_color_step(pipeline_request(single), nullptr);
        ASSERT_TRUE(s) << s.error();
        EXPECT_TRUE(s->single);
        EXPECT_EQ((*s->request.settings)["mode"], "single");
    }
    // An outline colour of "single" takes the bypass only when the last argument is true. With
    // false, the same settings run as ordinary limited mode.
    const json outline = json::parse(R"({"mode":"limited","maxColors":8,"outlineColor":"single"})");
    EXPECT_TRUE(run_stencil_color_step(pipeline_request(outline), nullptr, true)->single);
    EXPECT_FALSE(run_stencil_color_step(pipeline_request(outline), nullptr, false)->single);
}

TEST(CombinedColorPipeline, LabelsMatchAnUncachedSearch) {
    // Far more than 65,536 colours: every pixel its own colour.
    ColorAnalysisRequest r = pipeline_request();
    r.width = 400;
    r.height = 300;
    r.rgba.resize(400 * 300 * 4);
    r.mask.assign(400 * 300, 1);
    for (std::size_t i = 0; i < 400 * 300; ++i) {
        r.rgba[4 * i] = static_cast<std::uint8_t>(i);
        r.rgba[4 * i + 1] = static_cast<std::uint8_t>(i >> 8);
        r.rgba[4 * i + 2] = static_cast<std::uint8_t>(i * 7 >> 5);
        r.rgba[4 * i + 3] = 255;
    }
    const std::vector<Oklab> colours = {{0.3, 0.1, 0.0}, {0.7, -0.1, 0.05}, {0.5, 0.0, -0.1}};
    // Entry c is the label of colour c. The labels are deliberately out of step with the indices,
    // so writing the index, or the index plus one, would show up as a wrong label.
    const std::vector<std::uint8_t> labels = {3, 1, 2};
    // The same colours again and again (each seen 120 times), so that most pixels read a label
    // found before.
    ColorAnalysisRequest repeated = r;
    for (std::size_t i = 0; i < 400 * 300; ++i)
        std::copy_n(r.rgba.begin() + 4 * static_cast<std::ptrdiff_t>(i % 1000), 4, repeated.rgba.begin() + 4 * static_cast<std::ptrdiff_t>(i));
    // Every pixel, first sight or not, and with the largest labels a byte holds as well.
    for (const ColorAnalysisRequest* request : {&r, &repeated}) {
        for (const std::vector<std::uint8_t>& table : {labels, std::vector<std::uint8_t>{0, 255, 254}}) {
            auto out = label_source_pixels(*request, colours, table, kProfile, nullptr);
            ASSERT_TRUE(out);
            const ByteBuffer& px = request->rgba;
            for (std::size_t i = 0; i < out->size(); ++i) {
                // The reference converts and searches afresh for every pixel, sharing no stored
                // labels with the function under test.
                const Oklab lab = srgb_to_oklab({double(px[4 * i]), double(px[4 * i + 1]), double(px[4 * i + 2])}, kProfile);
                std::size_t best = 0;
                // The strict comparison leaves a tie with the lowest index. The labelling has to
                // settle ties in the same way to match here.
                for (std::size_t c = 1; c < colours.size(); ++c)
                    if (oklab_distance_squared(lab, colours[c]) < oklab_distance_squared(lab, colours[best])) best = c;
                // Stops at the first wrong pixel and prints its index, instead of reporting up to
                // 120,000 mismatches.
                ASSERT_EQ((*out)[i], table[best]) << i;
            }
        }
    }
    EXPECT_FALSE(label_source_pixels(r, colours, std::vector<std::uint8_t>{1}, kProfile, nullptr));
    auto flag = make_cancel_flag();
    raise_cancel_flag(flag);
    EXPECT_EQ(label_source_pixels(r, colours, labels, kProfile, flag).error(), "Native combined source color cancelled");
    ColorAnalysisRequest short_rgba = r;
    // Four bytes are one pixel, so the pixels now end one short of the mask. That is reported as
    // an internal fault and must not be read past.
    short_rgba.rgba.resize(short_rgba.rgba.size() - 4);
    EXPECT_TRUE(label_source_pixels(short_rgba, colours, labels, kProfile, nullptr)
                    .error()
                    .starts_with("Native color internal fault: "));
    // These are exact figures, so a change in what the estimate charges for a node has to be made
    // here as well.
    EXPECT_EQ(json_heap_estimate(json("abc")), 3u);
    EXPECT_EQ(json_heap_estimate(json::parse("[1,2]")), 64u);
    EXPECT_EQ(json_heap_estimate(json::parse(R"({"a":1})")), 121u);
}

// The runs of one colour of a request's pixels, as a reader that saw them arrive records them.
std::shared_ptr<ColorRuns> runs_of(const ByteBuffer& rgba) {
    auto runs = std::make_shared<ColorRuns>();
    runs->pixels = rgba.size() / 4;
    for (std::size_t i = 0; i < runs->pixels; ++i) {
        // The key is the pixel's four bytes as they lie in memory, alpha included, so two pixels
        // share a run only when all four channels agree.
        std::uint32_t key;
        std::memcpy(&key, rgba.data() + 4 * i, 4);
        // The test for i == 0 has to come first, because keys.back() on an empty vector is
        // undefined. Pixels A A B give starts 0 and 2 with keys A and B; a run ends where the next
        // one starts, and the last one ends at pixels.
        if (i == 0 || key != runs->keys.back()) {
            runs->starts.push_back(static_cast<std::uint32_t>(i));
            runs->keys.push_back(key);
        }
    }
    return runs;
}

// Labelled run by run (the colour runs a finish's upload recorded), the labels are the pixels' own:
// runs across the cancel blocks, one-pixel runs, translucent and white runs, a mask with holes in
// the middle of runs, labels that wrap, and the first and last pixels.
TEST(CombinedColorPipeline, LabelsFromColourRunsAreThePixelsLabels) {
    const std::vector<Oklab> colours = {{0.3, 0.1, 0.0}, {0.7, -0.1, 0.05}, {0.5, 0.0, -0.1}};
    struct Case {
        const char* name;
        std::size_t width, height;
        bool ignore_white;
        std::vector<std::uint8_t> labels;
    };
    const Case cases[] = {
        {"artwork", 300, 100, false, {3, 1, 2}},
        {"white paper ignored", 300, 100, true, {3, 1, 2}},
        {"labels that wrap", 300, 100, false, {0, 255, 254}},
        {"one row", 17, 1, true, {3, 1, 2}},
    };
    // Colours in runs of 1 to 9,000 pixels, some translucent (alpha 48 and 49) or white paper.
    const std::uint8_t palette[][4] = {{250, 250, 250, 255}, {20, 30, 200, 255}, {200, 40, 30, 49},
                                       {90, 200, 90, 48},    {255, 255, 255, 255}, {10, 10, 10, 255}};
    // The ten lengths and six colours cycle separately, so a colour meets different lengths.
    // Neighbouring runs always differ in colour, so no two of them merge. With 30,000 pixels the
    // fifteenth run would reach 31,531 and is cut at the end of the image.
    const std::size_t lengths[] = {1, 9000, 3, 1, 4096, 250, 1, 1, 77, 5000};
    for (const Case& c : cases) {
        ColorAnalysisRequest r = pipeline_request();
        r.width = c.width;
        r.height = c.height;
        const std::size_t n = c.width * c.height;
        r.rgba.resize(4 * n);
        r.mask.assign(n, 1);
        r.options.ignore_white = c.ignore_white;
        r.options.white = 240;
        std::size_t at = 0;
        for (std::size_t k = 0; at < n; ++k) {
            const std::size_t end = std::min(n, at + lengths[k % std::size(lengths)]);
            for (; at < end; ++at) std::memcpy(r.rgba.data() + 4 * at, palette[k % std::size(palette)], 4);
        }
        // The step varies with i, so the holes fall at 5, 17, 28, 37 and so on, without a fixed
        // period that could line up with the runs.
        for (std::size_t i = 5; i < n; i += 7 + i % 13) r.mask[i] = 0;
        r.mask[n - 1] = 0;
        r.mask[0] = 2;  // any set byte is foreground
        // Taken before the runs are attached, so it is the reference for the labelling by runs
        // below.
        auto expected = label_source_pixels(r, colours, c.labels, kProfile, nullptr);
        r.color_runs = runs_of(r.rgba);
        auto out = label_source_pixels(r, colours, c.labels, kProfile, nullptr);
        ASSERT_TRUE(expected && out) << c.name;
        EXPECT_EQ(*out, *expected) << c.name;
        // Makes sure the comparison covers pixels with label 0 too, not just coloured ones.
        EXPECT_NE(std::count(expected->begin(), expected->end(), 0), 0) << c.name;

        auto flag = make_cancel_flag();
        raise_cancel_flag(flag);
        EXPECT_EQ(label_source_pixels(r, colours, c.labels, kProfile, flag).error(),
                  "Native combined source color cancelled")
            << c.name;
    }
    // The runs stand for the pixels: one run of a colour the pixels do not have is what is labelled,
    // unless it does not cover the mask's pixels.
    ColorAnalysisRequest r = pipeline_request();
    auto plain = label_source_pixels(r, colours, std::vector<std::uint8_t>{3, 1, 2}, kProfile, nullptr);
    auto one = std::make_shared<ColorRuns>();
    one->pixels = r.mask.size();
    one->starts = {0};
    // Read as a little-endian number, the bytes FF 00 00 FF in memory are red 255, green 0, blue 0
    // and alpha 255, the same layout that runs_of copies.
    one->keys = {0xFF0000FFu};  // opaque red
    r.color_runs = one;
    auto red = label_source_pixels(r, colours, std::vector<std::uint8_t>{3, 1, 2}, kProfile, nullptr);
    ASSERT_TRUE(plain && red);
    EXPECT_NE(*red, *plain);
    EXPECT_EQ(std::count(red->begin(), red->end(), (*red)[0]), static_cast<std::ptrdiff_t>(red->size()));
    // The request shares this object, so changing it here changes what the request sees. With one
    // pixel too many the runs no longer match the mask, and the labels come from the pixels again.
    one->pixels = r.mask.size() + 1;
    EXPECT_EQ(*label_source_pixels(r, colours, std::vector<std::uint8_t>{3, 1, 2}, kProfile, nullptr), *plain);

    // Labelled by runs, the request is refused as the pixel loop refuses it (a label table shorter
    // than the colours, pixels shorter than the mask), and no colours label nothing.
    one->pixels = r.mask.size();
    const auto refused = [&](const ColorAnalysisRequest& request, const std::vector<std::uint8_t>& table) {
        auto out = label_source_pixels(request, colours, table, kProfile, nullptr);
        return !out && out.error().starts_with("Native color internal fault: ");
    };
    EXPECT_TRUE(refused(r, {1}));
    ColorAnalysisRequest short_rgba = r;
    short_rgba.rgba.resize(short_rgba.rgba.size() - 4);
    EXPECT_TRUE(refused(short_rgba, {3, 1, 2}));
    // An empty colour list is not an error: the result has full size and holds 0 throughout.
    auto none = label_source_pixels(r, std::span<const Oklab>{}, std::vector<std::uint8_t>{}, kProfile, nullptr);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::vector<std::uint8_t>(r.mask.size(), 0));
}

}  // namespace
}  // namespace corv
