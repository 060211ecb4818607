// Where a new layer goes: option numbers and the design area, the boxes of the stones lettering is
// placed against, the position offsets on the 0.0001 mm grid, the artwork's field, and the stones
// and members of the preview the page draws.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"
#include "common/ordered_json_writer.hpp"

#include "studio_preview/layer_placement.hpp"
#include "studio_preview/preview_reply.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// The plain reading artwork_records must agree with: the records of the stones no layer made (no
// `layerRR06`), in order, each stone's members looked up in full.
std::vector<ScatterStone> collect_artwork_stones(const json& stones, std::span<const ScatterStone> records) {
    std::vector<ScatterStone> artwork;
    const std::size_t n = std::min(records.size(), stones.is_array() ? stones.size() : 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (!stones[i].is_object() || !stones[i].contains("layerRR06")) artwork.push_back(records[i]);
    }
    return artwork;
}

ScatterStone record(double x, double y, double r, const char* color = "#000000") {
    ScatterStone s;
    s.color = color;
    s.x = x;
    s.y = y;
    s.r = r;
    return s;
}

bool on_grid(double v) { return std::round(v * 10000) / 10000 == v; }

TEST(StudioEnginePlacement, OptionNumbersAndDesignArea) {
    const json options = {{"gap", 1}, {"width", 254.5}, {"text", "1"}, {"big", std::numeric_limits<double>::infinity()}};
    EXPECT_EQ(read_option_number(options, "gap"), 1.0);
    EXPECT_EQ(read_option_number(options, "width"), 254.5);
    for (const char* key : {"height", "text", "big"}) {
        EXPECT_EQ(read_option_number(options, key).error(), "Invalid project " + std::string(key) + ".") << key;
    }
    EXPECT_EQ(read_option_number(json::array(), "gap").error(), "Invalid project gap.");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double w, h;
        bool ok;
    } areas[] = {{10, 600, true}, {600, 10, true}, {9.9999, 100, false}, {100, 600.0001, false}, {nan, 100, false},
                 {601, 254, false}};
    for (const auto& a : areas) {
        const auto checked = check_design_area(a.w, a.h);
        EXPECT_EQ(checked.has_value(), a.ok) << a.w << " x " << a.h;
        if (!a.ok) {
            EXPECT_EQ(checked.error(), kChooseDesignArea);
        }
    }
}

TEST(StudioEnginePlacement, BoundsOfShownStones) {
    EXPECT_FALSE(stone_bounds({}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<ScatterStone> records = {record(10, 20, 1.5), record(nan, 0, 1), record(40, 5, 2), record(90, 90, 1)};
    EXPECT_EQ(stone_bounds(records), (StoneBounds{8.5, 3, 91, 91}));

    // The last stone's row is hidden; the NaN stone is skipped.
    const json rows = json::array({json{{"color", "#000000"}, {"hidden", false}}, json{{"color", "#ffffff"}, {"hidden", true}}});
    const json stones = json::array({json{{"color", 0}}, json{{"color", 0}}, json{{"color", 0}}, json{{"color", 1}}});
    EXPECT_EQ(visible_reference_bounds(records, stones, rows), (StoneBounds{8.5, 3, 42, 21.5}));
    const json hidden = json::array({json{{"color", 1}}, json{{"color", 1}}, json{{"color", 1}}, json{{"color", 1}}});
    EXPECT_FALSE(visible_reference_bounds(records, hidden, rows));
    // A row hidden by 1 or a text from a file is hidden on the stage, so its stones give no bounds.
    for (const json& flag : {json(1), json("yes")}) {
        const json odd_rows = json::array({json{{"color", "#000000"}, {"hidden", flag}}});
        EXPECT_FALSE(visible_reference_bounds(records, json::array({json{{"color", 0}}, json{{"color", 0}}, json{{"color", 0}},
                                                                    json{{"color", 0}}}),
                                              odd_rows))
            << flag;
    }
}

TEST(StudioEnginePlacement, PositionOffsetsSitOneMillimetreAndTheGapAway) {
    const StoneBounds reference{20, 30, 180, 130.3};
    const StoneBounds lettering{0.4, 0.4, 60.4, 20.4};
    const double d = 1 + 0.6;
    const struct {
        TextPosition position;
        double edge_gap;  // the distance from the reference's side to the lettering's facing side
    } rows[] = {{TextPosition::above, d}, {TextPosition::below, d}, {TextPosition::left, d}, {TextPosition::right, d}};
    for (const auto& row : rows) {
        const auto [x, y] = text_position_offsets(row.position, lettering, reference, d, 254, 254);
        SCOPED_TRACE(static_cast<int>(row.position));
        EXPECT_TRUE(on_grid(x) && on_grid(y)) << x << ", " << y;
        const StoneBounds moved{lettering.min_x + x, lettering.min_y + y, lettering.max_x + x, lettering.max_y + y};
        switch (row.position) {
            case TextPosition::above: EXPECT_NEAR(reference.min_y - moved.max_y, d, 1e-4); break;
            case TextPosition::below: EXPECT_NEAR(moved.min_y - reference.max_y, d, 1e-4); break;
            case TextPosition::left: EXPECT_NEAR(reference.min_x - moved.max_x, d, 1e-4); break;
            default: EXPECT_NEAR(moved.min_x - reference.max_x, d, 1e-4); break;
        }
        if (row.position == TextPosition::above || row.position == TextPosition::below) {
            EXPECT_NEAR(moved.min_x + moved.max_x, reference.min_x + reference.max_x, 2e-4);
        } else {
            EXPECT_NEAR(moved.min_y + moved.max_y, reference.min_y + reference.max_y, 2e-4);
        }
    }
    const auto [cx, cy] = text_position_offsets(TextPosition::center, lettering, reference, d, 254, 254);
    EXPECT_EQ(cx, 96.6);
    EXPECT_EQ(cy, 116.6);

    std::vector<ScatterStone> stones = {record(1.00004, 2.00005, 1.1)};
    translate_stones_rounded(stones, 0.1, -0.2);
    EXPECT_TRUE(on_grid(stones[0].x) && on_grid(stones[0].y));
    EXPECT_NEAR(stones[0].x, 1.1, 1e-12);
    EXPECT_NEAR(stones[0].y, 1.8001, 1e-12);
}

TEST(StudioEnginePlacement, ArtworkFieldCoversTheArtworkHoles) {
    const json stones = json::array({json{{"color", 0}}, json{{"layerRR06", "layer-1"}}, json{{"color", 0}}});
    // The third stone reaches past the area's left and top edges.
    const std::vector<ScatterStone> records = {record(50, 50, 5), record(80, 80, 5), record(-2, -2, 4)};
    const auto artwork = collect_artwork_stones(stones, records);
    ASSERT_EQ(artwork.size(), 2U);
    EXPECT_EQ(artwork[1].x, -2);

    const auto field = build_artwork_field(artwork, 100, 100);
    ASSERT_TRUE(field) << field.error();
    EXPECT_EQ(field->gw, 200U);
    EXPECT_EQ(field->gh, 200U);
    EXPECT_TRUE(field_covers(*field, 50, 50));
    EXPECT_TRUE(field_covers(*field, 54.7, 50));
    EXPECT_FALSE(field_covers(*field, 55.3, 50));
    EXPECT_FALSE(field_covers(*field, 80, 80));  // a layer's stone is not artwork
    EXPECT_TRUE(field_covers(*field, 0.2, 0.2));

    // A small area still has 48 cells a side; a large one at most 1024.
    EXPECT_EQ(build_artwork_field(artwork, 10, 600)->gw, 48U);
    EXPECT_EQ(build_artwork_field(artwork, 10, 600)->gh, 1024U);
}

// The artwork's records without the copy agree with the collected ones: while no stone belongs to a
// layer they are the records themselves (only as many as there are stones), and a layer's stone
// first, in the middle, last, alone or among names near its member's is left out with the rest kept
// in order.
TEST(StudioEnginePlacement, ArtworkRecordsAreTheCollectedOnes) {
    const json artwork = json{{"color", 0}, {"x", 1}};
    const json layered = json{{"color", 0}, {"layerRR06", "layer-1"}};
    // Names on either side of the layer's, sharing its first byte or past ASCII.
    const json near_names = json{{"l", 1}, {"layer", 1}, {"layerRR05", 1}, {"layerRR07", 1}, {"m", 1}, {"\xc3\xa9", 1}};
    json layered_among = near_names;
    layered_among["layerRR06"] = "layer-2";
    const std::vector<ScatterStone> records = {record(1, 1, 1), record(2, 2, 1), record(3, 3, 1), record(4, 4, 1)};
    const struct {
        const char* name;
        json stones;
        bool viewed;  // the records themselves, not copies
    } cases[] = {
        {"all artwork", json::array({artwork, artwork, artwork, artwork}), true},
        {"fewer stones", json::array({artwork, artwork}), true},
        {"no stones", json::array(), true},
        {"not a list", json::object(), true},
        {"layer first", json::array({layered, artwork, artwork, artwork}), false},
        {"layer between", json::array({artwork, layered, artwork, layered}), false},
        {"layer last", json::array({artwork, artwork, artwork, layered}), false},
        {"only layers", json::array({layered, layered}), false},
        {"names near the layer's", json::array({near_names, near_names, near_names}), true},
        {"the layer's among them", json::array({near_names, layered_among, near_names}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ScatterStone> kept;
        const auto viewed = artwork_records(c.stones, records, kept);
        const auto collected = collect_artwork_stones(c.stones, records);
        EXPECT_EQ(std::vector<ScatterStone>(viewed.begin(), viewed.end()), collected);
        if (c.viewed) {
            EXPECT_EQ(viewed.data(), records.data());
            EXPECT_TRUE(kept.empty());
        }
    }
}

// Every cell of the mask against its definition, cell by cell: covered exactly when its centre lies
// within hypot distance r of some finite stone. The stones put cell centres on their circles (a
// 3-4-5 offset, a diagonal), a hair inside and outside them, and place holes across the area's edge,
// beyond it, far away, with a radius too small to square, and over one another.
TEST(StudioEnginePlacement, ArtworkMaskIsTheCellTestOfItsDefinition) {
    const double diagonal = std::hypot(0.5, 0.5);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<ScatterStone> artwork = {
        record(20.25, 20.25, 2.5),          record(40.25, 20.25, std::nextafter(2.5, 0.0)),
        record(60.25, 20.25, 2.5 + 1e-12), record(10.25, 40.25, diagonal),
        record(30.25, 40.25, std::nextafter(diagonal, 0.0)), record(-0.3, 50.0, 1.1),
        record(99.9, 99.9, 1.5),            record(150, 50, 3),
        record(1e200, 50, 1.1),             record(50.25, 60.25, 1e-120),
        record(70, 70, 1.1),                record(71.1, 70.4, 1.1),
        record(nan, 10, 1.1),               record(10, 10, std::numeric_limits<double>::infinity()),
    };
    for (const auto& [width, height] : {std::pair{100.0, 100.0}, std::pair{100.0, 37.3}}) {
        SCOPED_TRACE(height);
        const auto field = build_artwork_field(artwork, width, height);
        ASSERT_TRUE(field) << field.error();
        const double cw = width / static_cast<double>(field->gw);
        const double ch = height / static_cast<double>(field->gh);
        std::size_t covered = 0;
        for (std::uint64_t j = 0; j < field->gh; ++j) {
            for (std::uint64_t i = 0; i < field->gw; ++i) {
                bool inside = false;
                for (const ScatterStone& s : artwork) {
                    if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.r)) continue;
                    const double dx = (static_cast<double>(i) + 0.5) * cw - s.x;
                    const double dy = (static_cast<double>(j) + 0.5) * ch - s.y;
                    inside = inside || std::hypot(dx, dy) <= s.r;
                }
                covered += inside ? 1 : 0;
                ASSERT_EQ(field->mask[j * field->gw + i] != 0, inside) << i << " " << j;
            }
        }
        EXPECT_GT(covered, 0U);
    }
}

TEST(StudioEnginePlacement, PreviewShowsStonesOfShownRows) {
    const json rows = json::array({json{{"color", "#000000"}, {"hidden", false}}, json{{"color", "#ffffff"}, {"hidden", true}}});
    // The fourth stone's layer is no text, and a coordinate that is not finite is written as null; the
    // last stone's members sit among names near theirs (sharing first bytes, past ASCII).
    const json stones = json::array({json{{"color", 0}}, json{{"color", 1}, {"layerRR06", "layer-2"}},
                                     json{{"color", 0}, {"layerRR06", "layer-1"}}, json{{"color", 0}, {"layerRR06", 7}},
                                     json{{"c", 1}, {"colour", 1}, {"color", 0}, {"l", 1}, {"layerRR05", 1},
                                          {"layerRR06", "layer-3"}, {"layerRR07", 1}, {"m", 1}, {"\xc3\xa9", 1}}});
    const std::vector<ScatterStone> records = {record(1, 2, 1.5), record(3, 4, 1.1, "#ffffff"), record(5, 6, 2, "#000000"),
                                               record(std::numeric_limits<double>::quiet_NaN(), 8, 1),
                                               record(9, 10, 1)};
    const auto shown = collect_preview_stones(records, stones, rows);
    const json drawn = json::array({json::array({1.0, 2.0, 1.5, "#000000", nullptr}),
                                    json::array({5.0, 6.0, 2.0, "#000000", "layer-1"}),
                                    json::array({nullptr, 8.0, 1.0, "#000000", nullptr}),
                                    json::array({9.0, 10.0, 1.0, "#000000", "layer-3"})});
    EXPECT_EQ(preview_stones_json(shown), drawn);

    auto ok = build_studio_preview_reply({254, 254}, shown, {}, nullptr, "layer-1", 3, std::nullopt);
    ASSERT_TRUE(ok);
    const json reply = ok->to_json();
    EXPECT_EQ(reply["canApply"], true);
    EXPECT_EQ(reply["problem"], nullptr);
    EXPECT_EQ(reply["pendingLayer"], "layer-1");
    EXPECT_EQ(reply["replacedStones"], 3);
    EXPECT_EQ(reply["frame"], json::array({254.0, 254.0}));
    EXPECT_EQ(reply["layers"], json::array());
    EXPECT_EQ(reply["stones"], drawn);  // the entries are written with the reply

    auto problem = build_studio_preview_reply({254, 254}, shown, {}, nullptr, std::nullopt, 0,
                                              std::string(kLayoutViolatesClearance));
    ASSERT_TRUE(problem);
    EXPECT_FALSE(problem->can_apply());
    EXPECT_EQ(problem->to_json()["canApply"], false);
    EXPECT_EQ(problem->to_json()["pendingLayer"], nullptr);
}

// The preview command's reply is written straight from the records: the same bytes as the reply
// writer's text of {"token", "preview"} for coordinates of every kind the writer tells apart
// (whole, negative zero, exponents, not finite), texts it escapes, no stones, a problem with its
// report, a long list whose coordinates repeat, and a text the writer refuses.
TEST(StudioEnginePlacement, PreviewReplyTextIsTheReplyWritersText) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Entry {
        double x, y, r;
        std::string color;
        std::optional<std::string> layer;
    };
    const auto entry = [](double x, double y, double r, std::string color, std::optional<std::string> layer) {
        return Entry{x, y, r, std::move(color), std::move(layer)};
    };
    std::vector<Entry> long_list;
    for (int i = 0; i < 3000; ++i) {
        // Colours and layers that change from stone to stone and repeat, past the texts looked for.
        const std::string color = i % 5 == 0 ? "#" + std::to_string(100000 + i % 97) : "#102030";
        long_list.push_back(entry(21.1 + 2.8 * (i % 200), 21.1 + 2.8 * (i / 200), 1.1, color,
                                  i % 3 == 0 ? std::nullopt : std::optional<std::string>("layer-" + std::to_string(i % 7))));
    }
    struct Case {
        const char* name;
        std::vector<Entry> stones;
        json diagnostics;
        std::optional<std::string> problem;
        std::uint64_t token;
    };
    const Case cases[] = {
        {"no stones", {}, nullptr, std::nullopt, 1},
        {"numbers",
         {entry(1, 2, 1.5, "#000000", std::nullopt), entry(-0.0, 1e21, 1e-7, "#ffffff", "layer-2"),
          entry(nan, inf, -inf, "#000000", std::nullopt), entry(123456.78901234, 0.1 + 0.2, 5e-324, "#000000", "l")},
         nullptr, std::nullopt, 9'007'199'254'740'991ULL},
        {"escaped texts",
         {entry(1, 1, 1, "quote \" backslash \\ tab \t \u00e9", "\x01layer"), entry(2, 2, 2, "", "")},
         json{{"fitted", true}, {"size", 12.5}}, std::nullopt, 7},
        {"problem", {entry(3, 4, 1.1, "#000000", "layer-1")}, json{{"notes", json::array({"a", "b"})}},
         std::string(kLayoutViolatesClearance), 2},
        {"long list", long_list, nullptr, std::nullopt, 3},
        {"refused text", {entry(1, 1, 1, "\xff", std::nullopt), entry(2, 2, 2, "#000000", "\xc3")}, nullptr,
         std::nullopt, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreviewStones stones;
        for (const Entry& e : c.stones) stones.add(e.x, e.y, e.r, e.color, e.layer ? &*e.layer : nullptr);
        // Each entry names the texts it was given, also past the texts a new one is looked for among.
        ASSERT_EQ(stones.size(), c.stones.size());
        for (std::size_t i = 0; i < c.stones.size(); ++i) {
            EXPECT_EQ(stones.color_of(stones[i]), c.stones[i].color) << i;
            const std::string* layer = stones.layer_of(stones[i]);
            EXPECT_EQ(layer != nullptr ? std::optional<std::string>(*layer) : std::nullopt, c.stones[i].layer) << i;
        }
        auto preview = build_studio_preview_reply({254, 600.5}, stones, {}, c.diagnostics, "layer-1", 5, c.problem);
        ASSERT_TRUE(preview);
        EXPECT_EQ(studio_preview_reply_text(c.token, *preview),
                  reply_json_text(json{{"token", c.token}, {"preview", preview->to_json()}}));
    }
}

}  // namespace
}  // namespace corv
