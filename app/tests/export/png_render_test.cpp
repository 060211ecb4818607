#include "export/png_render.hpp"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "export/png_reader.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

json png_stone(json x, json y, json color = 0) { return {{"x", std::move(x)}, {"y", std::move(y)}, {"color", std::move(color)}}; }
json png_layer(const char* color, json hidden = false) { return {{"color", color}, {"hidden", std::move(hidden)}}; }

const json kRed = json::array({png_layer("#ff0000")});

// A 100 x 100 px image of a 100 x 100 mm frame.
std::expected<RgbaImage, std::string> render(const json& stones, const json& colours, double radius = 2.0,
                                             bool mirror = false, CancelFlag cancel = make_cancel_flag()) {
    return render_project_png(100, 100, 100, 100, stones, colours, radius, std::nullopt, mirror, cancel);
}

std::vector<std::uint8_t> pixel(const RgbaImage& image, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
    return {image[at], image[at + 1], image[at + 2], image[at + 3]};
}

bool all_zero(const RgbaImage& image) {
    for (const std::uint8_t b : image)
        if (b != 0) return false;
    return true;
}

using Px = std::vector<std::uint8_t>;

TEST(PngRender, EmptyListIsTransparent) {
    auto image = render_project_png(7, 5, 10, 3, json::array(), json::array(), 1, std::nullopt, false, make_cancel_flag());
    ASSERT_TRUE(image) << reason(image);
    EXPECT_EQ(image->size(), 7u * 5u * 4u);
    EXPECT_TRUE(all_zero(*image));
}

TEST(PngRender, ColoursAndVisibility) {
    struct Case {
        const char* name;
        json stones;
        json colours;
        Px centre;  // pixel (50, 50)
    };
    const Case cases[] = {
        {"hidden true skips without reading x", json::array({{{"color", 0}, {"y", 50}}}),
         json::array({png_layer("#ff0000", true)}), Px{0, 0, 0, 0}},
        // The image shows what the stage shows: a layer hidden by 1 or a text from a file is not drawn.
        {"hidden 1 skips", json::array({png_stone(50.5, 50.5)}), json::array({png_layer("#ff0000", 1)}), Px{0, 0, 0, 0}},
        {"hidden text skips", json::array({png_stone(50.5, 50.5)}), json::array({png_layer("#ff0000", "true")}),
         Px{0, 0, 0, 0}},
        {"hidden 0 draws", json::array({png_stone(50.5, 50.5)}), json::array({png_layer("#ff0000", 0)}), Px{255, 0, 0, 255}},
        {"hidden missing draws", json::array({png_stone(50.5, 50.5)}), json::array({{{"color", "#0000FF"}}}),
         Px{0, 0, 255, 255}},
        {"first character unchecked", json::array({png_stone(50.5, 50.5)}), json::array({png_layer("?ff0000")}),
         Px{255, 0, 0, 255}},
        {"characters after the seventh ignored", json::array({png_stone(50.5, 50.5)}),
         json::array({png_layer("#00fF00zz-not-read")}), Px{0, 255, 0, 255}},
        {"later stone wins", json::array({png_stone(50.5, 50.5, 0), png_stone(50.5, 50.5, 1)}),
         json::array({png_layer("#ff0000"), png_layer("#123456")}), Px{0x12, 0x34, 0x56, 255}},
        {"integer kinds", json::array({png_stone(50, std::int64_t{50}, std::uint64_t{0})}), kRed, Px{255, 0, 0, 255}},
    };
    for (const Case& c : cases) {
        auto image = render(c.stones, c.colours);
        ASSERT_TRUE(image) << c.name << ": " << reason(image);
        EXPECT_EQ(pixel(*image, 100, 50, 50), c.centre) << c.name;
    }
}

TEST(PngRender, Refusals) {
    struct Case {
        const char* name;
        json stones;
        json colours;
        const char* error;
    };
    const Case cases[] = {
        {"stone not an object", json::array({1}), kRed, "Invalid PNG color index"},
        {"index missing", json::array({{{"x", 1}, {"y", 1}}}), kRed, "Invalid PNG color index"},
        {"index negative", json::array({png_stone(1, 1, -1)}), kRed, "Invalid PNG color index"},
        {"index float", json::array({png_stone(1, 1, 0.0)}), kRed, "Invalid PNG color index"},
        {"index past the end", json::array({png_stone(1, 1, 1)}), kRed, "Invalid PNG color index"},
        {"no colour list", json::array({png_stone(1, 1, 0)}), json(), "Invalid PNG color index"},
        {"colour short", json::array({png_stone(1, 1)}), json::array({png_layer("#ff00f")}), "Invalid PNG color"},
        {"colour not hexadecimal", json::array({png_stone(1, 1)}), json::array({png_layer("#ff0g00")}), "Invalid PNG color"},
        {"colour not text", json::array({png_stone(1, 1)}), json::array({{{"color", 5}}}), "Invalid PNG color"},
        {"colour entry not an object", json::array({png_stone(1, 1)}), json::array({"#ff0000"}), "Invalid PNG color"},
        {"x text", json::array({png_stone("1", 1)}), kRed, "Invalid PNG center"},
        {"y missing", json::array({{{"x", 1}, {"color", 0}}}), kRed, "Invalid PNG center"},
    };
    for (const Case& c : cases) EXPECT_EQ(reason(render(c.stones, c.colours)), c.error) << c.name;

    const json one = json::array({png_stone(10, 10)});
    const auto dims = [&](std::uint32_t w, std::uint32_t h, double wmm, double hmm, double r) {
        return reason(render_project_png(w, h, wmm, hmm, one, kRed, r, std::nullopt, false, make_cancel_flag()));
    };
    const std::string bad = "Invalid native PNG dimensions";
    EXPECT_EQ(dims(0, 10, 10, 10, 1), bad);
    EXPECT_EQ(dims(10, 0, 10, 10, 1), bad);
    EXPECT_EQ(dims(6000, 6001, 10, 10, 1), bad);
    EXPECT_EQ(dims(10, 10, 0, 10, 1), bad);
    EXPECT_EQ(dims(10, 10, 10, INFINITY, 1), bad);
    EXPECT_EQ(dims(10, 10, 10, 10, 0), bad);
    EXPECT_EQ(dims(10, 10, 10, 10, NAN), bad);
    EXPECT_EQ(reason(render_project_png(6000, 6000, 10, 10, json::array(), kRed, 1, std::nullopt, false,
                                        make_cancel_flag())),
              "");

    const std::vector<double> short_radii = {1.0};
    EXPECT_EQ(reason(render_project_png(10, 10, 10, 10, json::array({png_stone(1, 1), png_stone(2, 2)}), kRed, 1,
                                        std::span<const double>(short_radii), false, make_cancel_flag())),
              "Invalid retained PNG radii");

    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(render(json::array(), kRed, 2.0, false, cancel)), "Native PNG cancelled");
}

TEST(PngRender, ClippingAndMirror) {
    // Partly outside: the inside part is drawn.
    auto partly = render(json::array({png_stone(0.5, 50.5)}), kRed, 3.0);
    ASSERT_TRUE(partly) << reason(partly);
    EXPECT_EQ(pixel(*partly, 100, 0, 50), (Px{255, 0, 0, 255}));
    EXPECT_EQ(pixel(*partly, 100, 2, 50), (Px{255, 0, 0, 255}));
    EXPECT_EQ(pixel(*partly, 100, 3, 50)[3], 124);  // an edge pixel
    EXPECT_EQ(pixel(*partly, 100, 4, 50), (Px{0, 0, 0, 0}));
    // Wholly outside, on every side and far away: nothing, and no error.
    for (const json& s : {png_stone(-10, 50), png_stone(110, 50), png_stone(50, -10), png_stone(50, 110), png_stone(-1e300, 1e300)}) {
        auto outside = render(json::array({s}), kRed, 3.0);
        ASSERT_TRUE(outside) << reason(outside);
        EXPECT_TRUE(all_zero(*outside)) << s.dump();
    }
    // Mirror: x = 10 in a 100 mm frame is drawn where x = 90 is drawn unmirrored.
    auto mirrored = render(json::array({png_stone(10.3, 40.7)}), kRed, 2.6, true);
    auto plain = render(json::array({png_stone(89.7, 40.7)}), kRed, 2.6, false);
    ASSERT_TRUE(mirrored && plain);
    EXPECT_EQ(*mirrored, *plain);
    EXPECT_FALSE(all_zero(*plain));
}

TEST(PngRender, EdgesBlendBySourceOver) {
    const json colours = json::array({png_layer("#ff0000"), png_layer("#0000ff")});
    // Blue disc alone gives the coverage alpha at (53, 50); over an opaque red disc the pixel is
    // blue x a + red x (1 - a), opaque.
    auto blue = render(json::array({png_stone(50.5, 50.5, 1)}), colours, 3.2);
    ASSERT_TRUE(blue);
    auto red_under_blue = render_project_png(100, 100, 100, 100,
                                             json::array({png_stone(50.5, 50.5, 0), png_stone(50.5, 50.5, 1)}), colours, 1,
                                             std::span<const double>(std::vector<double>{4.0, 3.2}), false,
                                             make_cancel_flag());
    ASSERT_TRUE(red_under_blue) << reason(red_under_blue);
    bool saw_partial = false;
    for (std::uint32_t x = 50; x < 56; ++x) {
        const Px b = pixel(*blue, 100, x, 50);
        const Px mixed = pixel(*red_under_blue, 100, x, 50);
        if (b[3] == 0 || b[3] == 255) continue;
        saw_partial = true;
        const double sa = b[3] / 255.0;
        EXPECT_EQ(mixed[0], static_cast<std::uint8_t>(std::round(255 * (1 - sa) / 1.0))) << x;
        EXPECT_EQ(mixed[2], static_cast<std::uint8_t>(std::round(255 * sa))) << x;
        EXPECT_EQ(mixed[3], 255) << x;
    }
    EXPECT_TRUE(saw_partial);

    // Two half-covered edges over a transparent pixel: straight alpha keeps the colour.
    auto thin = render(json::array({png_stone(50.5, 50.5, 0)}), colours, 0.3);
    ASSERT_TRUE(thin);
    const Px p = pixel(*thin, 100, 50, 50);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[3], static_cast<std::uint8_t>(std::round(std::acos(-1.0) * 0.09 * 255)));
}

// Clipped chord length of the ellipse integrated over the pixel in 4,096 steps.
double reference_coverage(double u, double v, double cx, double cy, double rx, double ry) {
    constexpr int kSteps = 4096;
    double sum = 0;
    for (int i = 0; i < kSteps; ++i) {
        const double x = u + (i + 0.5) / kSteps;
        const double t = (x - cx) / rx;
        if (std::fabs(t) >= 1) continue;
        const double h = ry * std::sqrt(1 - t * t);
        sum += std::max(0.0, std::min(v + 1, cy + h) - std::max(v, cy - h));
    }
    return sum / kSteps;
}

TEST(PngRender, ExactAreaCoverageOfRandomDiscsAndEllipses) {
    std::mt19937_64 random(20261217);
    constexpr std::uint32_t kWidth = 96, kHeight = 80;
    for (int shape = 0; shape < 24; ++shape) {
        // Odd shapes use a frame whose two scales differ, so the stone is an ellipse in pixels.
        const double width_mm = 96;
        const double height_mm = shape % 2 == 0 ? 80 : 57.3;
        const double sx = kWidth / width_mm, sy = kHeight / height_mm;
        const double r = std::uniform_real_distribution<double>(0.35, 18.0)(random);
        const double rx = r * sx, ry = r * sy;
        const double cx = std::uniform_real_distribution<double>(rx + 1, kWidth - rx - 1)(random);
        const double cy = std::uniform_real_distribution<double>(ry + 1, kHeight - ry - 1)(random);
        auto image = render_project_png(kWidth, kHeight, width_mm, height_mm, json::array({png_stone(cx / sx, cy / sy)}),
                                        kRed, r, std::nullopt, false, make_cancel_flag());
        ASSERT_TRUE(image) << reason(image);
        double total = 0;
        int edge_pixels = 0;
        for (std::uint32_t v = 0; v < kHeight; ++v) {
            for (std::uint32_t u = 0; u < kWidth; ++u) {
                const double alpha = (*image)[(v * kWidth + u) * 4 + 3];
                total += alpha / 255.0;
                const double X0 = (u - cx) / rx, X1 = (u + 1 - cx) / rx, Y0 = (v - cy) / ry, Y1 = (v + 1 - cy) / ry;
                const double far = std::pow(std::max(std::fabs(X0), std::fabs(X1)), 2) +
                                   std::pow(std::max(std::fabs(Y0), std::fabs(Y1)), 2);
                const double nx = X0 > 0 ? X0 : (X1 < 0 ? X1 : 0), ny = Y0 > 0 ? Y0 : (Y1 < 0 ? Y1 : 0);
                if (far <= 1) {
                    EXPECT_EQ(alpha, 255);
                    continue;
                }
                if (nx * nx + ny * ny >= 1) {
                    EXPECT_EQ(alpha, 0);
                    continue;
                }
                ++edge_pixels;
                const double expected = 255 * reference_coverage(u, v, cx, cy, rx, ry);
                EXPECT_NEAR(alpha, expected, 1.0) << "shape " << shape << " pixel " << u << "," << v;
            }
        }
        const double area = std::acos(-1.0) * rx * ry;
        EXPECT_NEAR(total, area, 0.5 / 255 * edge_pixels) << "shape " << shape;
    }
}

TEST(PngRender, TheOrderOfStonesThatShareNoPixelDoesNotMatter) {
    // Stones 11.3 pixels apart with radii up to 2 pixels share no pixel, so drawing them row by row
    // (stones of a row share their centre height) or column by column must give the same pixels,
    // whatever the renderer keeps from one stone to the next; with per-stone radii too.
    const json colours = json::array({png_layer("#ff0000"), png_layer("#20c0ff")});
    json by_rows = json::array(), by_columns = json::array();
    std::vector<double> radii_by_rows, radii_by_columns;
    const auto radius = [](int row, int column) { return 1.3 + 0.35 * ((row + 2 * column) % 3); };
    for (int row = 0; row < 6; ++row)
        for (int column = 0; column < 8; ++column) {
            by_rows.push_back(png_stone(5.17 + 11.3 * column, 6.43 + 11.3 * row, (row + column) % 2));
            radii_by_rows.push_back(radius(row, column));
        }
    for (int column = 0; column < 8; ++column)
        for (int row = 0; row < 6; ++row) {
            by_columns.push_back(png_stone(5.17 + 11.3 * column, 6.43 + 11.3 * row, (row + column) % 2));
            radii_by_columns.push_back(radius(row, column));
        }
    const auto uniform = [&](const json& stones) {
        return render_project_png(100, 80, 100, 80, stones, colours, 1.7, std::nullopt, false, make_cancel_flag());
    };
    const auto sized = [&](const json& stones, const std::vector<double>& radii) {
        return render_png_thumbnail(100, 80, 100, 80, stones, colours, radii, false, make_cancel_flag());
    };
    const auto a = uniform(by_rows), b = uniform(by_columns);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == *b);
    const auto c = sized(by_rows, radii_by_rows), d = sized(by_columns, radii_by_columns);
    ASSERT_TRUE(c && d);
    EXPECT_TRUE(*c == *d);
    EXPECT_FALSE(*a == *c);
}

TEST(PngRender, ThumbnailRadii) {
    const json stones = json::array({png_stone(5, 5), png_stone(6, 6)});
    const auto thumb = [&](std::vector<double> radii) {
        return reason(render_png_thumbnail(20, 20, 10, 10, stones, kRed, radii, false, make_cancel_flag()));
    };
    EXPECT_EQ(thumb({7.0, 0.1}), "");
    const std::string bad = "Invalid retained PNG radii";
    EXPECT_EQ(thumb({7.0001, 1}), bad);
    EXPECT_EQ(thumb({0, 1}), bad);
    EXPECT_EQ(thumb({-1, 1}), bad);
    EXPECT_EQ(thumb({NAN, 1}), bad);
    EXPECT_EQ(thumb({INFINITY, 1}), bad);
    EXPECT_EQ(thumb({1}), bad);
    EXPECT_EQ(thumb({1, 1, 1}), bad);
}

// Stone records draw the picture the JSON list draws and fail with its sentences: a centre that is
// not finite stands for JSON null, and the colour's row decides before the centre is read.
TEST(PngRender, RecordsDrawWhatTheJsonListDraws) {
    const json colours = json::array({png_layer("#ff0000"), png_layer("#00ff00", true), png_layer("#0000ff"),
                                      png_layer("blue")});
    std::mt19937 random(3);
    std::uniform_real_distribution<double> at(-3, 103);
    std::vector<PngStone> scattered;
    for (int i = 0; i < 300; ++i)
        scattered.push_back({at(random), at(random), static_cast<std::uint64_t>(i % 3)});
    struct Case {
        const char* what;
        std::vector<PngStone> stones;
        bool mirror = false;
    };
    const Case cases[] = {
        {"scattered over every edge, one colour hidden", scattered},
        {"mirrored", scattered, true},
        {"no stones", {}},
        {"an index past the colours", {{10, 10, 0}, {20, 20, 4}}},
        {"an invalid colour", {{10, 10, 0}, {20, 20, 3}}},
        {"a centre not a number", {{10, 10, 0}, {NAN, 20, 0}}},
        {"an infinite y", {{10, 10, 2}, {20, INFINITY, 2}}},
        {"a hidden stone's missing centre is not read", {{NAN, NAN, 1}, {50, 50, 0}}},
    };
    auto as_json = [](const std::vector<PngStone>& stones) {
        json list = json::array();
        for (const PngStone& s : stones)
            list.push_back(png_stone(std::isfinite(s.x) ? json(s.x) : json(nullptr),
                                     std::isfinite(s.y) ? json(s.y) : json(nullptr), s.color));
        return list;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const json list = as_json(c.stones);
        const std::span<const PngStone> records(c.stones);
        const auto from_json = render_project_png(120, 90, 100, 75, list, colours, 2.5, std::nullopt, c.mirror,
                                                  make_cancel_flag());
        const auto from_records = render_project_png(120, 90, 100, 75, records, colours, 2.5, std::nullopt,
                                                     c.mirror, make_cancel_flag());
        ASSERT_EQ(reason(from_records), reason(from_json));
        if (from_json) {
            EXPECT_TRUE(*from_records == *from_json);
        }

        std::vector<double> radii;
        for (std::size_t i = 0; i < c.stones.size(); ++i) radii.push_back(0.5 + 0.25 * static_cast<double>(i % 7));
        const auto thumb_json = render_png_thumbnail(120, 90, 100, 75, list, colours, radii, c.mirror,
                                                     make_cancel_flag());
        const auto thumb_records = render_png_thumbnail(120, 90, 100, 75, records, colours, radii, c.mirror,
                                                        make_cancel_flag());
        ASSERT_EQ(reason(thumb_records), reason(thumb_json));
        if (thumb_json) {
            EXPECT_TRUE(*thumb_records == *thumb_json);
        }
        radii.push_back(1);
        EXPECT_EQ(reason(render_png_thumbnail(120, 90, 100, 75, records, colours, radii, c.mirror,
                                              make_cancel_flag())),
                  "Invalid retained PNG radii");
    }
}

TEST(PngEncode, ChunksAndPixelsReadBack) {
    RgbaImage image(5 * 3 * 4);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (const bool ppi : {false, true}) {
        auto png = encode_png_rgba(5, 3, image, ppi, make_cancel_flag());
        ASSERT_TRUE(png) << reason(png);
        const test::DecodedPng decoded = test::decode_png(*png);
        ASSERT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.width, 5u);
        EXPECT_EQ(decoded.height, 3u);
        EXPECT_EQ(decoded.rgba, image);

        const auto chunks = test::png_chunks(*png);
        ASSERT_GE(chunks.size(), 3u);
        EXPECT_EQ(chunks.front().type, "IHDR");
        const std::string& ihdr = chunks.front().data;
        ASSERT_EQ(ihdr.size(), 13u);
        EXPECT_EQ(test::be32(ihdr, 0), 5u);
        EXPECT_EQ(test::be32(ihdr, 4), 3u);
        EXPECT_EQ(ihdr.substr(8), std::string("\x08\x06\x00\x00\x00", 5));  // depth, RGBA, deflate, filter, no interlace
        EXPECT_EQ(chunks.back().type, "IEND");
        int phys = 0;
        for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
            if (chunks[i].type == "pHYs") {
                ++phys;
                ASSERT_EQ(chunks[i].data.size(), 9u);
                EXPECT_EQ(test::be32(chunks[i].data, 0), 11811u);
                EXPECT_EQ(test::be32(chunks[i].data, 4), 11811u);
                EXPECT_EQ(chunks[i].data[8], 1);
            } else {
                EXPECT_EQ(chunks[i].type, "IDAT") << "no other ancillary chunk";
            }
        }
        EXPECT_EQ(phys, ppi ? 1 : 0);
    }
}

TEST(PngEncode, Refusals) {
    const RgbaImage four(4 * 4 * 4, 9);
    EXPECT_EQ(reason(encode_png_rgba(4, 4, std::span<const std::uint8_t>(four.data(), 63), false, make_cancel_flag())),
              "Native PNG encoding failed");
    EXPECT_EQ(reason(encode_png_rgba(4, 3, four, false, make_cancel_flag())), "Native PNG encoding failed");
    EXPECT_EQ(reason(encode_png_rgba(0, 4, {}, false, make_cancel_flag())), "Native PNG header failed");
    EXPECT_EQ(reason(encode_png_rgba(4, 0, {}, true, make_cancel_flag())), "Native PNG header failed");
    // Wider than PNG allows: the library refuses the header before any pixel is read.
    EXPECT_EQ(reason(encode_png_rgba(0x80000000u, 1, {}, false, make_cancel_flag())), "Native PNG header failed");
    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(encode_png_rgba(4, 4, four, false, cancel)), "Native PNG cancelled");
}

// Deflating the largest picture takes seconds: a cancel raised meanwhile ends the encoding at the
// next row rather than after the last one.
TEST(PngEncode, ACancelDuringTheRowsEndsTheEncodingAtTheNextRow) {
    constexpr std::uint32_t kSide = 64;
    const RgbaImage image(kSide * kSide * 4, 9);
    std::vector<std::uint32_t> seen;

    const CancelFlag cancel = make_cancel_flag();
    auto cancelled = encode_png_rgba(kSide, kSide, image, true, cancel, [&](std::uint32_t rows) {
        seen.push_back(rows);
        raise_cancel_flag(cancel);
    });
    EXPECT_EQ(reason(cancelled), "Native PNG cancelled");
    EXPECT_EQ(seen, std::vector<std::uint32_t>{1});

    // Left alone, every row is encoded once, in order.
    seen.clear();
    auto whole = encode_png_rgba(kSide, kSide, image, true, make_cancel_flag(),
                                 [&](std::uint32_t rows) { seen.push_back(rows); });
    ASSERT_TRUE(whole) << reason(whole);
    ASSERT_EQ(seen.size(), kSide);
    for (std::uint32_t k = 0; k < kSide; ++k) EXPECT_EQ(seen[k], k + 1);
    EXPECT_EQ(*whole, *encode_png_rgba(kSide, kSide, image, true, make_cancel_flag()));

    // An observer that throws ends the encoding as a failed one, and nothing escapes.
    EXPECT_EQ(reason(encode_png_rgba(kSide, kSide, image, false, make_cancel_flag(),
                                     [](std::uint32_t) { throw std::runtime_error("observer"); })),
              "Native PNG encoding failed");
}

json frame(json width, json height, json diameter = 2.8, json extra = 0.2) {
    return {{"width", std::move(width)}, {"height", std::move(height)}, {"diameter", std::move(diameter)},
            {"holeExtra", std::move(extra)}};
}

TEST(PngLayout, ThreeHundredPpiExports) {
    EXPECT_EQ(pixels_at_300ppi(254), 3000u);
    EXPECT_EQ(pixels_at_300ppi(600), 7087u);
    EXPECT_EQ(pixels_at_300ppi(0.0423333), 0u);   // 0.49999... pixels
    EXPECT_EQ(pixels_at_300ppi(0.04234), 1u);     // 0.5000... pixels
    EXPECT_EQ(pixels_at_300ppi(-5), 0u);
    EXPECT_EQ(pixels_at_300ppi(NAN), 0u);
    EXPECT_EQ(pixels_at_300ppi(1e300), 4294967295u);

    const json stones = json::array({png_stone(10, 10)});
    auto png = render_layout_png(frame(254, 254), stones, kRed, false, make_cancel_flag());
    ASSERT_TRUE(png) << reason(png);
    const test::DecodedPng decoded = test::decode_png(*png);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.width, 3000u);
    EXPECT_EQ(decoded.height, 3000u);
    // Radius (2.8 + 0.2) / 2 = 1.5 mm = 17.7 px around (118.1, 118.1).
    const auto at = [&](std::uint32_t x, std::uint32_t y) { return decoded.rgba[(y * 3000 + x) * 4 + 3]; };
    EXPECT_EQ(at(118, 118), 255);
    EXPECT_EQ(at(118, 118 + 16), 255);
    EXPECT_EQ(at(118, 118 + 19), 0);
    bool phys = false;
    for (const auto& c : test::png_chunks(*png)) phys = phys || c.type == "pHYs";
    EXPECT_TRUE(phys);

    struct Case {
        json settings;
        const char* error;
    };
    const Case cases[] = {
        {frame(600, 600), "Invalid native PNG dimensions"},
        {frame(0, 10), "Invalid native PNG dimensions"},
        {{{"height", 10}, {"diameter", 1}, {"holeExtra", 0}}, "Missing PNG width"},
        {frame("10", 10), "Missing PNG width"},
        {frame(10, nullptr), "Missing PNG height"},
        {frame(10, 10, "2.8"), "Missing PNG diameter"},
        {{{"width", 10}, {"height", 10}, {"diameter", 1}}, "Missing PNG hole extra"},
        {frame(10, 10, 0, 0), "Invalid native PNG dimensions"},
        {json(), "Missing PNG width"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reason(render_layout_png(c.settings, stones, kRed, false, make_cancel_flag())), c.error)
            << c.settings.dump();

    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(render_layout_png(frame(10, 10), stones, kRed, false, cancel)), "Native PNG cancelled");
}

TEST(PngLayout, MixedRadii) {
    const json stones = json::array({png_stone(5, 5), png_stone(20, 5)});
    auto png = render_project_png_mixed(frame(25.4, 12.7), stones, kRed, {1.0, 7.0}, false, make_cancel_flag());
    ASSERT_TRUE(png) << reason(png);
    const test::DecodedPng decoded = test::decode_png(*png);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.width, 300u);
    EXPECT_EQ(decoded.height, 150u);
    EXPECT_EQ(reason(render_project_png_mixed(frame(25.4, 12.7), stones, kRed, {1.0, 7.0001}, false,
                                              make_cancel_flag())),
              "Invalid retained PNG radii");
    EXPECT_EQ(reason(render_project_png_mixed(frame(25.4, 12.7), stones, kRed, {1.0}, false, make_cancel_flag())),
              "Invalid retained PNG radii");
    EXPECT_EQ(reason(render_project_png_mixed(json::object(), stones, kRed, {1.0, 1.0}, false, make_cancel_flag())),
              "Missing PNG width");
}

TEST(PngLayout, OneThreeHundredPpiExportAtATime) {
    const json stones = json::array({png_stone(5, 5)});
    {
        std::lock_guard<std::mutex> busy(png_export_lock());
        const std::string refused = "Another native PNG is rendering; retry when it finishes";
        EXPECT_EQ(reason(render_layout_png(frame(10, 10), stones, kRed, false, make_cancel_flag())), refused);
        EXPECT_EQ(reason(render_project_png_mixed(frame(10, 10), stones, kRed, {1.0}, false, make_cancel_flag())),
                  refused);
        // Thumbnails and tile images do not take the lock.
        auto thumb = render_png_thumbnail(40, 40, 10, 10, stones, kRed, std::vector<double>{1.0}, false,
                                          make_cancel_flag());
        ASSERT_TRUE(thumb) << reason(thumb);
        EXPECT_TRUE(encode_png_rgba(40, 40, *thumb, false, make_cancel_flag()).has_value());
    }
    // Released after a failure as well as after a success.
    EXPECT_EQ(reason(render_layout_png(json(), stones, kRed, false, make_cancel_flag())), "Missing PNG width");
    EXPECT_EQ(reason(render_layout_png(frame(10, 10), stones, kRed, false, make_cancel_flag())), "");
    EXPECT_EQ(reason(render_layout_png(frame(10, 10), stones, kRed, false, make_cancel_flag())), "");
}

}  // namespace
}  // namespace corv
