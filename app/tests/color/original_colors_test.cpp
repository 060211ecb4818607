// The original-colour analysis: footprint sampling, the fallbacks, colour selection and the checks.

#include "color/original_colors.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// 20 x 10 pixels over a 20 x 10 mm frame: red left half, blue right half.
OriginalColorRequest halves(std::vector<FootprintPoint> points, std::uint64_t cap = 8) {
    OriginalColorRequest r;
    r.schema = 1;
    r.algorithm = "original-footprint64-70-v1";
    r.math_profile = "rr22-portable-rounded-rgb-research-v1";
    r.width = 20;
    r.height = 10;
    r.rgba.resize(20 * 10 * 4);
    for (std::size_t i = 0; i < 200; ++i) {
        const bool left = i % 20 < 10;
        r.rgba[4 * i] = left ? 255 : 0;
        r.rgba[4 * i + 1] = 0;
        r.rgba[4 * i + 2] = left ? 0 : 255;
        r.rgba[4 * i + 3] = 255;
    }
    r.options = {20, 10, 2};
    r.points = std::move(points);
    r.cap = cap;
    return r;
}

json run(const OriginalColorRequest& r) {
    auto out = analyze_original_colors(r, nullptr);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    return out ? *out : json();
}

TEST(OriginalColors, SamplingAndFallbacks) {
    json r = run(halves({{5, 5, {}}, {15, 5, {}}, {5, 5, 3.0}}));
    EXPECT_EQ(r["targets"], json::parse(R"(["#ff0000","#0000ff","#ff0000"])"));
    EXPECT_EQ(r["colors"], r["targets"]);
    EXPECT_EQ(r["palette"], json::parse(R"(["#ff0000","#0000ff"])"));
    EXPECT_FALSE(r.contains("sampleMS"));

    // A footprint across the border mixes both halves.
    r = run(halves({{10, 5, {}}}));
    EXPECT_NE(r["targets"][0], "#ff0000");
    EXPECT_NE(r["targets"][0], "#0000ff");

    // Outside the frame: the raw colour of the clamped centre pixel; likewise for transparent pixels.
    r = run(halves({{-50, 5, {}}}));
    EXPECT_EQ(r["targets"][0], "#ff0000");
    OriginalColorRequest faint = halves({{15, 5, {}}});
    for (std::size_t i = 3; i < faint.rgba.size(); i += 4) faint.rgba[i] = 48;
    EXPECT_EQ(run(faint)["targets"][0], "#0000ff");

    // cap 1: one colour for all; equal counts seed the smaller text first.
    r = run(halves({{5, 5, {}}, {15, 5, {}}}, 1));
    EXPECT_EQ(r["palette"].size(), 1u);
    EXPECT_EQ(r["colors"][0], r["colors"][1]);

    OriginalColorRequest none = halves({}, 0);
    none.capture_timing = true;
    r = run(none);
    EXPECT_EQ(r["selectionMS"], 0);
    EXPECT_TRUE(r["selectionMS"].is_number_integer());
    EXPECT_TRUE(r["colors"].empty() && r["palette"].empty() && r["targets"].empty());
    none.points = {{5, 5, {}}};
    none.cap = 8;
    r = run(none);
    EXPECT_TRUE(r["sampleMS"].is_number_float() && r["totalMS"].is_number_float());
}

TEST(OriginalColors, Checks) {
    const auto failure = [](auto change) {
        OriginalColorRequest r = halves({{5, 5, {}}});
        change(r);
        auto out = analyze_original_colors(r, nullptr);
        return out ? std::string() : out.error();
    };
    const std::string contract = "Unsupported original-color contract";
    const std::string physical = "Unsupported original-color physical settings";
    EXPECT_EQ(failure([](auto& r) { r.cap = 0; }), contract);
    EXPECT_EQ(failure([](auto& r) { r.cap = 65; }), contract);
    EXPECT_EQ(failure([](auto& r) { r.rgba.pop_back(); }), contract);
    EXPECT_EQ(failure([](auto& r) { r.options.width = 600; }), "");
    EXPECT_EQ(failure([](auto& r) { r.options.width = 600.5; }), physical);
    EXPECT_EQ(failure([](auto& r) { r.options.diameter = 0.8; }), "");
    EXPECT_EQ(failure([](auto& r) { r.options.diameter = 12; }), "");
    EXPECT_EQ(failure([](auto& r) { r.points[0].x = 1200; }), "");
    EXPECT_EQ(failure([](auto& r) { r.points[0].x = 1200.0001; }), physical);
    EXPECT_EQ(failure([](auto& r) { r.points[0].diameter = 0.5; }), physical);
    EXPECT_EQ(failure([](auto& r) { r.options.width = 1e-300; }), "");
    EXPECT_EQ(failure([](auto& r) { r.math_profile = "rr22-portable-legacy-rgb-research-v1"; }), "");
    EXPECT_TRUE(failure([](auto& r) { r.math_profile = "v8-legacy-static-rgb-v1"; })
                    .starts_with("Unverified original-color math runtime: powf sentinel 1 mismatch"));
    EXPECT_EQ(failure([](auto& r) { r.math_profile = "x"; }), "Unsupported original-color math profile");
    EXPECT_EQ(failure([](auto& r) { r.width = r.height = std::uint64_t{1} << 33; }), "Original-color dimensions overflow");
    auto flag = make_cancel_flag();
    raise_cancel_flag(flag);
    EXPECT_EQ(analyze_original_colors(halves({}), flag).error(), "Color analysis cancelled.");
}

}  // namespace
}  // namespace corv
