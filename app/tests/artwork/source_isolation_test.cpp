#include "artwork/source_isolation.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "artwork/isolation_support_check.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

struct RgbaColour {
    std::uint8_t r, g, b, a;
};
constexpr RgbaColour kWhite{255, 255, 255, 255};
constexpr RgbaColour kBlack{0, 0, 0, 255};
constexpr RgbaColour kRed{255, 0, 0, 255};

// A source drawn pixel by pixel, with stones in millimetres. Defaults: 200 x 200 pixels of 0.1 mm
// on a 20 x 20 mm frame; stones of 2 mm, gap 0.5, density 100: pitch 2.5 mm, hole radius 1 mm.
struct Scene {
    std::uint64_t width = 200;
    std::uint64_t height = 200;
    double px = 0.1;
    std::vector<std::uint8_t> rgba;
    std::vector<std::uint8_t> mask;
    std::vector<json> seeds;

    Scene() { resize(200, 200, 0.1); }

    void resize(std::uint64_t w, std::uint64_t h, double pixel_mm) {
        width = w;
        height = h;
        px = pixel_mm;
        rgba.assign(4 * w * h, 255);
        mask.assign(w * h, 0);
    }
    void set(std::uint64_t col, std::uint64_t row, RgbaColour c, std::uint8_t m) {
        const std::size_t i = row * width + col;
        rgba[4 * i] = c.r;
        rgba[4 * i + 1] = c.g;
        rgba[4 * i + 2] = c.b;
        rgba[4 * i + 3] = c.a;
        mask[i] = m;
    }
    // Pixels whose centre (in pixel units) satisfies `inside`.
    void paint(RgbaColour c, std::uint8_t m, const std::function<bool(double, double)>& inside) {
        for (std::uint64_t row = 0; row < height; ++row) {
            for (std::uint64_t col = 0; col < width; ++col) {
                if (inside(static_cast<double>(col) + 0.5, static_cast<double>(row) + 0.5)) set(col, row, c, m);
            }
        }
    }
    void disc(double cx, double cy, double radius, RgbaColour c, std::uint8_t m = 1) {
        paint(c, m, [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius; });
    }
    void rect(double x0, double y0, double x1, double y1, RgbaColour c, std::uint8_t m = 1) {
        paint(c, m, [=](double x, double y) { return x >= x0 && x < x1 && y >= y0 && y < y1; });
    }
    void stone(double x, double y) { seeds.push_back(json{{"x", x}, {"y", y}}); }

    IsolationRequest request(bool exact = true) const {
        IsolationRequest r;
        r.version = 1;
        r.contract = std::string(kIsolationContract);
        r.width = width;
        r.height = height;
        r.rgba = rgba;
        r.mask = mask;
        r.seeds = seeds;
        r.source_math_profile = std::string(kRoundedByteProfile);
        r.width_mm = static_cast<double>(width) * px;
        r.height_mm = static_cast<double>(height) * px;
        r.diameter = 2.0;
        r.allowance_mm = 0.0;
        r.gap = 0.5;
        r.density = 100.0;
        r.white = 250.0;
        r.exact_check = exact;
        return r;
    }
};

// A black dot of 1.4 mm radius at (10, 10) mm inside a red 6 mm square on white paper, with a pair
// of ordinary stones 8 to 10 mm away: every stage passes.
Scene rescued_dot_scene() {
    Scene s;
    s.rect(70, 70, 130, 130, kRed);
    s.disc(100, 100, 14, kBlack);
    s.stone(10, 10);
    s.stone(3, 3);
    s.stone(3, 6);
    return s;
}

std::expected<json, std::string> run(const IsolationRequest& r, CancelFlag flag = make_cancel_flag()) {
    return isolate_source_component70e(r, flag);
}

const json& first_record(const json& result) { return result.at("metrics").at("records").at(0); }

TEST(SourceIsolation, RescuesASupportedDotWithItsMeasurements) {
    const Scene s = rescued_dot_scene();
    auto result = run(s.request());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at("retainedIds"), json({0, 1, 2}));
    EXPECT_EQ(result->at("points"), json(s.seeds));
    const json& m = result->at("metrics");
    EXPECT_EQ(m.at("version"), kIsolationContract);
    EXPECT_EQ(m.at("acceptedIds"), json({0}));
    EXPECT_EQ(m.at("isolatedCandidates"), 1);
    EXPECT_EQ(m.at("rescued"), 1);
    EXPECT_EQ(m.at("rejected"), 0);
    EXPECT_EQ(m.at("budgetRejected"), 0);
    EXPECT_GT(m.at("visitedPixels").get<std::uint64_t>(), 0u);
    EXPECT_TRUE(m.at("elapsedMs").is_number());

    const json& rec = first_record(*result);
    std::uint64_t black = 0;
    for (std::size_t i = 0; i < s.mask.size(); ++i) black += s.rgba[4 * i] == 0 ? 1 : 0;
    EXPECT_EQ(rec.at("reason"), kStoneAcceptedText);
    EXPECT_EQ(rec.at("accepted"), true);
    EXPECT_EQ(rec.at("x"), 10.0);
    EXPECT_EQ(rec.at("holeMM"), 2.0);
    EXPECT_EQ(rec.at("pitchMM"), 2.5);
    EXPECT_EQ(rec.at("componentPixels"), black);
    EXPECT_DOUBLE_EQ(rec.at("areaMM2").get<double>(), static_cast<double>(black) * 0.01);
    EXPECT_EQ(rec.at("aspect"), 1.0);
    EXPECT_GT(rec.at("compactness").get<double>(), 0.7);
    EXPECT_EQ(rec.at("fullFootprint"), true);
    EXPECT_EQ(rec.at("enclosure"), 1.0);
    EXPECT_GT(rec.at("contrast").get<double>(), 0.5);
    EXPECT_EQ(rec.at("contextPixels"), 60 * 60 - black);
    EXPECT_EQ(rec.at("contextBounded"), true);
    EXPECT_EQ(rec.at("contextNeighbors"), 2);

    // Without the exact check the same dot is dropped unexamined.
    auto plain = run(s.request(false));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->at("retainedIds"), json({1, 2}));
    EXPECT_TRUE(plain->at("metrics").is_null());
}

TEST(SourceIsolation, EachStageRejectsWithItsSentence) {
    struct Case {
        const char* name;
        std::function<void(Scene&)> change;
        std::string_view reason;
        const char* last_key;  // the last measurement the record must carry
    };
    const std::vector<Case> cases = {
        {"hole crosses the frame edge",
         [](Scene& s) { s.seeds[0] = json{{"x", 0.99}, {"y", 15.0}}; }, kClearanceFailedText, nullptr},
        {"seed alpha 239", [](Scene& s) { s.set(100, 100, {0, 0, 0, 239}, 1); }, kNoSeedPixelText,
         nullptr},
        {"seed outside the mask", [](Scene& s) { s.set(100, 100, kBlack, 0); }, kNoSeedPixelText,
         nullptr},
        {"component reaches its limits",
         [](Scene& s) { s.rect(0, 0, 200, 200, kBlack); }, kComponentRejectedText,
         "aspect"},
        {"thin stroke",
         [](Scene& s) {
             s.rect(70, 70, 130, 130, kRed);
             s.rect(95, 80, 105, 121, kBlack);
         },
         kComponentRejectedText, "aspect"},
        {"L-shaped patch",
         [](Scene& s) {
             s.rect(60, 60, 140, 140, kRed);
             s.rect(85, 85, 115, 90, kBlack);
             s.rect(85, 85, 90, 115, kBlack);
             s.rect(90, 95, 101, 101, kBlack);
         },
         kComponentRejectedText, "aspect"},
        {"patch covers the hole but not the widened hole",
         [](Scene& s) {
             s.rect(70, 70, 130, 130, kRed);
             s.disc(100, 100, 10.0, kBlack);
         },
         kFootprintRejectedText, "fullFootprint"},
        {"dot on white paper",
         [](Scene& s) {
             s.rect(0, 0, 200, 200, kWhite, 0);
             s.disc(100, 100, 14, kBlack);
         },
         kEnclosureRejectedText, "contrast"},
        {"dot on a colour that is too close",
         [](Scene& s) {
             s.rect(70, 70, 130, 130, {3, 3, 3, 255});
             s.disc(100, 100, 14, kBlack);
         },
         kEnclosureRejectedText, "contrast"},
        {"enclosing colour runs to the image border",
         [](Scene& s) {
             s.rect(0, 70, 130, 130, kRed);
             s.disc(100, 100, 14, kBlack);
         },
         kContextRegionRejectedText, "contextBounded"},
        {"no ordinary stone within eight pitches",
         [](Scene& s) {
             s.seeds[1] = json{{"x", 30.0000001}, {"y", 10.0}};
             s.seeds[2] = json{{"x", 33.0}, {"y", 10.0}};
         },
         kNoContextStonesText, "contextNeighbors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = rescued_dot_scene();
        c.change(s);
        auto result = run(s.request());
        ASSERT_TRUE(result) << result.error();
        const json& rec = first_record(*result);
        EXPECT_EQ(rec.at("reason"), c.reason);
        EXPECT_EQ(rec.at("accepted"), false);
        EXPECT_EQ(result->at("metrics").at("rescued"), 0);
        if (c.last_key != nullptr) {
            EXPECT_TRUE(rec.contains(c.last_key)) << rec;
        } else {
            EXPECT_FALSE(rec.contains("componentPixels")) << rec;
        }
        EXPECT_FALSE(rec.contains("contextNeighbors") && c.reason != kNoContextStonesText);
        for (const json& id : result->at("retainedIds")) EXPECT_NE(id, 0);
    }
}

TEST(SourceIsolation, ContextStoneAtExactlyEightPitchesCounts) {
    Scene s = rescued_dot_scene();
    s.seeds[1] = json{{"x", 30.0}, {"y", 10.0}};
    s.seeds[2] = json{{"x", 33.0}, {"y", 10.0}};
    auto result = run(s.request());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(first_record(*result).at("contextNeighbors"), 1);
    EXPECT_EQ(result->at("retainedIds"), json({0, 1, 2}));
}

TEST(SourceIsolation, BackgroundThresholdIsCappedAt245) {
    for (auto [white, rescued] : {std::pair{300.0, true}, std::pair{244.0, false}}) {
        SCOPED_TRACE(white);
        // Blue paper keeps the pale grey's context fill from running into near-white.
        Scene s = rescued_dot_scene();
        s.rect(0, 0, 200, 200, {0, 0, 255, 255}, 0);
        s.rect(70, 70, 130, 130, {244, 244, 244, 255});
        s.disc(100, 100, 14, kBlack);
        IsolationRequest r = s.request();
        r.white = white;
        auto result = run(r);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->at("metrics").at("rescued"), rescued ? 1 : 0) << first_record(*result);
    }
}

TEST(SourceIsolation, ColumnZeroSeedPixelOpensTheComponentAtOnce) {
    Scene s;
    s.resize(10, 10, 2.0);  // 20 x 20 mm of 2 mm pixels: x = 1.5 mm lies on column 0
    s.rect(0, 0, 3, 10, kBlack);
    s.stone(1.5, 10);
    auto result = run(s.request());
    ASSERT_TRUE(result) << result.error();
    const json& rec = first_record(*result);
    EXPECT_EQ(rec.at("reason"), kComponentRejectedText);
    EXPECT_EQ(rec.at("componentPixels"), 1);
}

TEST(SourceIsolation, ScanEdgeCases) {
    auto kept = [](std::vector<std::pair<double, double>> stones, bool exact = false) {
        Scene s;
        for (auto [x, y] : stones) s.stone(x, y);
        auto result = run(s.request(exact));
        EXPECT_TRUE(result) << result.error();
        return result ? *result : json();
    };
    const double reach = 1.85 * 2.5;
    EXPECT_EQ(kept({}), (json{{"metrics", nullptr}, {"points", json::array()}, {"retainedIds", json::array()}}));
    EXPECT_EQ(kept({{5, 5}}).at("retainedIds"), json::array());
    EXPECT_EQ(kept({{5, 5}, {5 + reach, 5}}).at("retainedIds"), json({0, 1}));
    EXPECT_EQ(kept({{5, 5}, {5 + reach + 1e-9, 5}}).at("retainedIds"), json::array());
    EXPECT_EQ(kept({{5, 5}, {5, 5}}).at("retainedIds"), json({0, 1}));
    EXPECT_TRUE(kept({{5, 5}, {6, 5}}, true).at("metrics").is_null());
}

TEST(SourceIsolation, ExaminesAtMost64IsolatedSeeds) {
    Scene s;
    s.resize(500, 350, 0.1);  // 50 x 35 mm, all white: every examined seed fails at its pixel
    for (int row = 0; row < 7; ++row) {
        for (int col = 0; col < 10; ++col) s.stone(2.5 + 5.0 * col, 2.5 + 5.0 * row);
    }
    auto result = run(s.request());
    ASSERT_TRUE(result) << result.error();
    const json& m = result->at("metrics");
    EXPECT_EQ(m.at("records").size(), 64u);
    EXPECT_EQ(m.at("records").back().at("x"), 2.5 + 5.0 * 3);  // seed 63
    EXPECT_EQ(m.at("isolatedCandidates"), 70);
    EXPECT_EQ(m.at("budgetRejected"), 6);
    EXPECT_EQ(m.at("rejected"), 70);
    EXPECT_EQ(result->at("retainedIds"), json::array());
}

TEST(SourceIsolation, ExaminedSeedsShareOneBudgetOfPixelVisits) {
    // Dots on red that covers the whole image: every context fill runs to 32,768 pixels, so a few
    // examined seeds spend the call's 100,000 visits and the rest are left unexamined.
    Scene s;
    s.resize(1000, 1000, 0.1);
    s.rect(0, 0, 1000, 1000, kRed);
    for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 3; ++col) {
            s.disc(200.0 + 200 * col, 200.0 + 200 * row, 14, kBlack);
            s.stone(20.0 + 20 * col, 20.0 + 20 * row);
        }
    }
    auto result = run(s.request());
    ASSERT_TRUE(result) << result.error();
    const json& m = result->at("metrics");
    EXPECT_EQ(m.at("visitedPixels"), kIsolationVisitLimit + 1);
    EXPECT_GE(m.at("budgetRejected").get<int>(), 1);
    EXPECT_EQ(m.at("records").size() + m.at("budgetRejected").get<std::size_t>(), 6u);
    for (const json& rec : m.at("records")) EXPECT_EQ(rec.at("reason"), kContextRegionRejectedText);
    EXPECT_EQ(m.at("records").back().at("contextBounded"), false);
}

TEST(SourceIsolation, RefusalsInValidationOrder) {
    struct Case {
        const char* name;
        std::function<void(IsolationRequest&)> change;
        std::string_view sentence;
    };
    std::vector<std::uint8_t> bad_mask;
    std::vector<json> far_seed{json{{"x", 1200.5}, {"y", 0}}};
    std::vector<json> text_seed{json{{"x", "1"}, {"y", 0}}};
    std::vector<json> edge_seed{json{{"x", 1200}, {"y", -1200}}};
    const std::vector<Case> cases = {
        {"overflow", [](IsolationRequest& r) { r.width = r.height = std::uint64_t{1} << 32; },
         "Isolation dimensions overflow"},
        {"version", [](IsolationRequest& r) { r.version = 2; }, "Unsupported native isolation contract"},
        {"contract", [](IsolationRequest& r) { r.contract += " "; }, "Unsupported native isolation contract"},
        {"pixels", [](IsolationRequest& r) { r.width = 2001, r.height = 2000; },
         "Unsupported native isolation contract"},
        {"rgba length", [](IsolationRequest& r) { r.rgba = r.rgba.first(r.rgba.size() - 1); },
         "Unsupported native isolation contract"},
        {"mask byte 2",
         [&](IsolationRequest& r) {
             bad_mask.assign(r.mask.begin(), r.mask.end());
             bad_mask[7] = 2;
             r.mask = bad_mask;
         },
         "Unsupported native isolation contract"},
        {"density 0", [](IsolationRequest& r) { r.density = 0; }, "Unsupported native isolation settings"},
        {"gap -0.1", [](IsolationRequest& r) { r.gap = -0.1; }, "Unsupported native isolation settings"},
        {"allowance 2.5", [](IsolationRequest& r) { r.allowance_mm = 2.5; }, "Unsupported native isolation settings"},
        {"white NaN", [](IsolationRequest& r) { r.white = std::nan(""); }, "Unsupported native isolation settings"},
        {"frame 600.0001", [](IsolationRequest& r) { r.width_mm = 600.0001; }, "Unsupported native isolation settings"},
        {"seed 1200.5", [&](IsolationRequest& r) { r.seeds = far_seed; }, "Invalid isolation point"},
        {"seed text", [&](IsolationRequest& r) { r.seeds = text_seed; }, "Invalid isolation point"},
        {"colour 0x1000000",
         [](IsolationRequest& r) {
             r.source_math_profile.reset();
             r.colors = {{0.5, 0, 0, 0x1000000}};
         },
         "Invalid or duplicate prepared source color"},
        {"duplicate colour",
         [](IsolationRequest& r) {
             r.source_math_profile.reset();
             r.colors = {{0.5, 0, 0, 7}, {0.6, 0, 0, 7}};
         },
         "Invalid or duplicate prepared source color"},
        {"profile with colours", [](IsolationRequest& r) { r.colors = {{0.5, 0, 0, 7}}; },
         "Unsupported or conflicting isolation source-math profile"},
        {"unknown profile", [](IsolationRequest& r) { r.source_math_profile = "v8-rounded-static-rgb-v1"; },
         "Unsupported or conflicting isolation source-math profile"},
        {"tiny density", [](IsolationRequest& r) { r.density = 5e-324; }, "Unsupported native isolation pitch"},
    };
    const Scene s = rescued_dot_scene();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IsolationRequest r = s.request();
        c.change(r);
        auto result = run(r);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.sentence);
    }
    IsolationRequest edge = s.request();
    edge.seeds = edge_seed;
    EXPECT_TRUE(run(edge)) << "a coordinate of exactly 1200 is valid";

    CancelFlag cancelled = make_cancel_flag();
    raise_cancel_flag(cancelled);
    IsolationRequest r = s.request();
    r.version = 9;
    EXPECT_EQ(run(r, cancelled).error(), kIsolationCancelledText);
}

TEST(SourceIsolation, MissingColourWithoutProfileEndsTheCall) {
    const Scene s = rescued_dot_scene();
    IsolationRequest r = s.request();
    r.source_math_profile.reset();
    auto result = run(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Prepared source color missing: 0");  // the black seed pixel

    // Explicit colours for the three colours of the scene: the dot is rescued with them.
    r.colors = {{0.0, 0.0, 0.0, 0x000000}, {0.628, 0.2249, 0.1258, 0xFF0000}, {1.0, 0.0, 0.0, 0xFFFFFF}};
    auto with_colors = run(r);
    ASSERT_TRUE(with_colors) << with_colors.error();
    EXPECT_EQ(with_colors->at("metrics").at("rescued"), 1);
}

TEST(SourceIsolation, CancellationAndWorkBudgetTicks) {
    IsolationBudget budget{make_cancel_flag(), kIsolationWorkLimit - 1};
    EXPECT_TRUE(tick_isolation_budget(budget));
    EXPECT_EQ(budget.work, kIsolationWorkLimit);
    EXPECT_EQ(tick_isolation_budget(budget).error(), kIsolationBudgetText);
    raise_cancel_flag(budget.cancel);
    EXPECT_EQ(tick_isolation_budget(budget).error(), kIsolationCancelledText);  // cancellation first
}

TEST(SourceIsolation, SeedGridQueriesTheSquareOfCells) {
    const std::vector<IsolationPoint> points{{0.5, 0.5}, {2.5, 0.5}, {-0.5, -0.5}, {6.5, 0.5}, {0.6, 0.6}};
    const std::vector<std::size_t> order{4, 0, 1, 2, 3};
    const SeedGrid grid = build_seed_grid(points, order, 1.0);
    std::vector<std::size_t> out{99};
    query_seed_grid(grid, 0.2, 0.2, 1.85, out);  // k = 2: cells -2..2
    EXPECT_EQ(out, (std::vector<std::size_t>{2, 4, 0, 1}));
    query_seed_grid(grid, 0.2, 0.2, 1.0, out);  // k = 1
    EXPECT_EQ(out, (std::vector<std::size_t>{2, 4, 0}));
    query_seed_grid(SeedGrid{}, 0, 0, 5, out);
    EXPECT_TRUE(out.empty());
}

TEST(SourceIsolation, PixelColoursByProfileAndTheTableCap) {
    EXPECT_EQ(packed_rgb_at(std::vector<std::uint8_t>{1, 2, 3, 4, 255, 255, 255, 0}, 1), 16777215u);
    // Rounded and polynomial cube roots agree to a unit or so; black is exact in both.
    for (int v : {0, 1, 17, 128, 254, 255}) {
        const auto c = static_cast<std::uint8_t>(v);
        const Oklab rounded = isolation_bytes_oklab(c, c, c, true);
        const Oklab legacy = isolation_bytes_oklab(c, c, c, false);
        EXPECT_NEAR(rounded.L, legacy.L, 1e-15) << v;
        const Oklab reference = oklab_from_rgb_bytes(c, c, c);
        EXPECT_EQ(rounded.L, reference.L);
    }
    EXPECT_EQ(isolation_bytes_oklab(0, 0, 0, false).L, 0.0);
    EXPECT_NEAR(isolation_bytes_oklab(255, 255, 255, false).L, 1.0, 1e-7);

    std::vector<std::uint8_t> rgba;
    for (std::uint32_t i = 0; i < 9000; ++i) {
        rgba.insert(rgba.end(), {0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 255});
    }
    IsolationRequest r;
    r.rgba = rgba;
    r.source_math_profile = std::string(kLegacyByteProfile);
    PixelColorTable table;
    for (std::size_t p = 0; p < 9000; ++p) ASSERT_TRUE(isolation_pixel_oklab(table, r, p));
    EXPECT_EQ(table.colors.size(), 8192u);
    // A colour beyond the cap is still answered, computed again each time.
    EXPECT_TRUE(isolation_pixel_oklab(table, r, 8999));
    EXPECT_EQ(table.colors.size(), 8192u);
}

}  // namespace
}  // namespace corv
