// The original-colour analysis: footprint sampling, the fallbacks, colour selection and the checks.

#include "color/original_colors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "color/color_math_profile.hpp"
#include "color/oklab.hpp"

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

json run_with(original_color_kernels::Kernel kernel, const OriginalColorRequest& r) {
    auto out = original_color_kernels::analyze_with(kernel, r, nullptr);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    return out ? *out : json();
}

// Where two replies first differ: the member and, in an array, the index; empty when they are equal.
std::string first_difference(const json& a, const json& b) {
    for (const char* member : {"targets", "colors", "palette"}) {
        const json& x = a[member];
        const json& y = b[member];
        if (x == y) continue;
        for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i)
            if (x[i] != y[i]) return std::string(member) + "[" + std::to_string(i) + "]: " + x[i].dump() + " against " + y[i].dump();
        return std::string(member) + ": " + std::to_string(x.size()) + " entries against " + std::to_string(y.size());
    }
    return a == b ? "" : "other members";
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

    // Equal sampled colours are counted together by their whole value: the two 000000 pixels, with
    // 000100 between them, are one candidate counted twice, which moves both centres.
    OriginalColorRequest strip = halves({}, 2);
    strip.width = 16;
    strip.height = 1;
    strip.options = {16, 1, 1};
    strip.rgba.assign(16 * 4, 255);
    const std::uint32_t strip_colours[16] = {0xffffff, 0xffffff, 0xffffff, 0xffffff, 0xffffff, 0xffffff,
                                             0xffffff, 0x000000, 0x000100, 0x000000, 0x727272, 0x727272,
                                             0x727272, 0x727272, 0x727272, 0x727272};
    for (std::size_t i = 0; i < 16; ++i) {
        strip.rgba[4 * i] = static_cast<std::uint8_t>(strip_colours[i] >> 16);
        strip.rgba[4 * i + 1] = static_cast<std::uint8_t>(strip_colours[i] >> 8);
        strip.rgba[4 * i + 2] = static_cast<std::uint8_t>(strip_colours[i]);
        strip.points.push_back({static_cast<double>(i) + 0.5, 0.5, {}});
    }
    EXPECT_EQ(run(strip)["palette"], json::parse(R"(["#bbbbbb","#000000"])"));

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

// The sampled colour of one point as the analysis defines it, pixel by pixel: every column of the
// bounding rows tested against the ellipse, every counted pixel converted on its own.
std::string reference_target(const OriginalColorRequest& r, const FootprintPoint& p, ColorMathProfile profile) {
    const double W = static_cast<double>(r.width), H = static_cast<double>(r.height);
    const double d = p.diameter.value_or(r.options.diameter);
    const double px = p.x * W / r.options.width, py = p.y * H / r.options.height;
    const double rx = (d * W / r.options.width) * 0.5, ry = (d * H / r.options.height) * 0.5;
    const auto clamp = [](double v, double high) { return static_cast<std::int64_t>(std::min(std::max(v, 0.0), high)); };
    double sl = 0, sa = 0, sb = 0, sw = 0;
    for (std::int64_t row = clamp(std::ceil(py - ry), H); row < clamp(std::ceil(py + ry), H); ++row) {
        for (std::int64_t col = clamp(std::ceil(px - rx), W); col < clamp(std::ceil(px + rx), W); ++col) {
            const double dx = ((static_cast<double>(col) + 0.5) - px) / rx;
            const double dy = ((static_cast<double>(row) + 0.5) - py) / ry;
            const std::uint8_t* q = r.rgba.data() + 4 * (static_cast<std::size_t>(row) * r.width + static_cast<std::size_t>(col));
            if (!(dx * dx + dy * dy <= 1) || q[3] < 49) continue;
            const double w = q[3] / 255.0;
            const Oklab lab = srgb_to_oklab({static_cast<double>(q[0]), static_cast<double>(q[1]), static_cast<double>(q[2])}, profile);
            sl += w * lab.L;
            sa += w * lab.a;
            sb += w * lab.b;
            sw += w;
        }
    }
    if (sw != 0) return oklab_to_hex({sl / sw, sa / sw, sb / sw}, profile);
    const auto cx = clamp(std::floor(px), W - 1), cy = clamp(std::floor(py), H - 1);
    const std::uint8_t* q = r.rgba.data() + 4 * (static_cast<std::size_t>(cy) * r.width + static_cast<std::size_t>(cx));
    return rgb24_hex((std::uint32_t{q[0]} << 16) | (std::uint32_t{q[1]} << 8) | q[2]);
}

TEST(OriginalColors, FootprintsMatchThePixelByPixelDefinition) {
    // Uneven pixel sizes (a frame not in the image's proportion), noisy colours, alphas on both
    // sides of 49 with opaque stretches, and footprints of every size across the borders; and a
    // few colours met again and again, opaque and translucent in turn, within rows and across them.
    // The many-footprint cases are sampled by several workers at once, which share the colours met
    // (few colours: every worker meets the same ones); the dense ones note the colours of whole
    // covered tiles, the sparse one only those of the footprints' own pixels. The plain kernel is
    // measured against the definition, and every wider kernel this processor has must give its reply
    // to the bit, under both cube roots (a processor that has the wider ones runs only the widest).
    struct Case {
        const char* name;
        double frame_width, frame_height, diameter;
        int opaque_rows;  // rows from the top whose pixels are all opaque
        int colours = 0;  // colours drawn from this many, or any 24-bit colour
        std::uint64_t width = 37, height = 23;
        int points = 300;
    };
    const Case cases[] = {
        {"square pixels", 37, 23, 3.1, 23},
        {"wide pixels", 20, 30, 2.7, 10},
        {"tall pixels", 50, 9, 1.9, 0},
        {"large stones", 37, 23, 11.5, 12},
        {"few colours, mixed alphas", 37, 23, 3.1, 4, 5},
        {"many footprints", 160, 120, 9, 60, 0, 160, 120, 4000},
        {"many footprints, few colours", 90, 130, 10, 40, 7, 180, 130, 4000},
        {"many sparse footprints", 600, 450, 4, 300, 0, 1200, 900, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OriginalColorRequest r = halves({});
        r.width = c.width;
        r.height = c.height;
        const std::size_t pixels = c.width * c.height;
        r.rgba.assign(pixels * 4, 0);
        std::mt19937 rng(11);
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint32_t colour = c.colours == 0 ? 0 : 0x9e3779b9u * (rng() % c.colours + 1);
            for (int k = 0; k < 3; ++k)
                r.rgba[4 * i + k] = static_cast<std::uint8_t>(c.colours == 0 ? rng() : colour >> (8 * k));
            r.rgba[4 * i + 3] = i / c.width < static_cast<std::size_t>(c.opaque_rows) ? 255 : static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() % 49 : rng());
        }
        r.options = {c.frame_width, c.frame_height, c.diameter};
        std::uniform_real_distribution<double> x(-3, c.frame_width + 3), y(-3, c.frame_height + 3);
        for (int i = 0; i < c.points; ++i) {
            std::optional<double> own;
            if (i % 7 == 0) own = 0.8 + (i % 5) * 2.5;
            r.points.push_back({x(rng), y(rng), own});
        }
        // Centres on pixel edges and centres, where the ellipse passes through pixel centres.
        const double px = c.frame_width / static_cast<double>(c.width), py = c.frame_height / static_cast<double>(c.height);
        for (double at : {0.0, 0.5, 1.0, 10.0, 10.25}) r.points.push_back({at * px, at * py, {}});
        using original_color_kernels::Kernel;
        const json out = run_with(Kernel::plain, r);
        ASSERT_EQ(out["targets"].size(), r.points.size());
        for (std::size_t i = 0; i < r.points.size(); ++i)
            EXPECT_EQ(out["targets"][i], reference_target(r, r.points[i], ColorMathProfile::rounded_portable)) << "point " << i;
        for (const char* profile : {"rr22-portable-rounded-rgb-research-v1", "rr22-portable-legacy-rgb-research-v1"}) {
            r.math_profile = profile;
            const json plain = run_with(Kernel::plain, r);
            for (const auto& [kernel, kernel_name] : {std::pair{Kernel::four_lanes, "four lanes"}, std::pair{Kernel::eight_lanes, "eight lanes"}}) {
                if (!original_color_kernels::supported(kernel)) continue;
                EXPECT_EQ(first_difference(run_with(kernel, r), plain), "") << kernel_name << ", " << profile;
            }
        }
    }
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
    // Centres and reaches beyond every number: the footprints count no pixel.
    EXPECT_EQ(failure([](auto& r) { r.options.width = std::numeric_limits<double>::denorm_min(); }), "");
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
