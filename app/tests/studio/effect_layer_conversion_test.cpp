// Composed effect layers as document pieces: every layer and hole re-checked, colour rows per layer,
// stone ids and owners by hole size.

#include "studio/effect_layer_conversion.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// Feeds composed scatter layers to convert_effect_layers and checks both the refusals and the
// converted result. The builders make one valid input of four holes in two layers. The refusal
// table changes a new copy of it in one respect per case, so the reported text belongs to that
// change. The second test converts the unchanged input and follows its holes into stones, colour
// rows, owners and layer summaries, which the stones refer to by index or id.
json hole(double x, double y, double radius, std::string color) {
    return json{{"x", x}, {"y", y}, {"radius", radius}, {"color", std::move(color)}};
}

// Fills in a kind, target and visibility that pass the checks, so a test spells out just the id
// and the holes. A hidden layer is still converted.
json scatter_layer(std::string id, json stones, bool visible = true) {
    return json{{"id", std::move(id)},
                {"kind", "radial_scatter"},
                {"target", "lettering"},
                {"visible", visible},
                {"stones", std::move(stones)}};
}

// The holes cover three radii, and 1.1 comes back in the second layer, which shows that owners are
// shared across layers while colour rows are not.
json two_layers() {
    return json::array({scatter_layer("effect-1", json::array({hole(10.5, 20.25, 1.5, "#AABBCC"), hole(14, 20, 1.1, "#aabbcc"),
                                                       hole(18, 20, 2.0, "#102030")})),
                        scatter_layer("effect-22", json::array({hole(30, 30, 1.1, "#aabbcc")}), false)});
}

TEST(StudioEffectsConvert, Refusals) {
    struct Case {
        const char* name;
        std::function<void(json&, std::uint64_t&)> change;
        std::string failure;  // empty: converts
    };
    // The texts also pin which check speaks first. Radius 1.0 fails as a geometry field, while 1.3
    // passes that and fails as an unsupported size. A repeated id is reported as a bad layer, not
    // as a bad identity. The hole limit counts base stones too: 49,996 + 4 = 50,000 converts,
    // 49,997 + 4 = 50,001 does not.
    const Case cases[] = {
        {"as composed", [](json&, std::uint64_t&) {}, ""},
        {"not a list", [](json& l, std::uint64_t&) { l = json::object(); }, "Invalid native Scatter layers."},
        {"five layers",
         [](json& l, std::uint64_t&) {
             l = json::array();
             for (int i = 1; i <= 5; ++i) l.push_back(scatter_layer("effect-" + std::to_string(i), json::array()));
         },
         "Invalid native Scatter layers."},
        {"a layer that is not an object", [](json& l, std::uint64_t&) { l[1] = 5; }, "Invalid native Scatter identity."},
        {"an id with a letter", [](json& l, std::uint64_t&) { l[0]["id"] = "effect-1a"; },
         "Invalid native Scatter identity."},
        {"an id of 19 characters", [](json& l, std::uint64_t&) { l[0]["id"] = "effect-123456789012"; },
         "Invalid native Scatter identity."},
        {"two layers with one id", [](json& l, std::uint64_t&) { l[1]["id"] = "effect-1"; },
         "Invalid native Scatter layer."},
        {"another kind", [](json& l, std::uint64_t&) { l[0]["kind"] = "scatter"; }, "Invalid native Scatter layer."},
        {"another target", [](json& l, std::uint64_t&) { l[1].erase("target"); }, "Invalid native Scatter layer."},
        {"visibility as a number", [](json& l, std::uint64_t&) { l[0]["visible"] = 1; }, "Invalid Scatter visibility."},
        {"holes missing", [](json& l, std::uint64_t&) { l[0].erase("stones"); }, "Missing native Scatter holes."},
        {"x off the grid", [](json& l, std::uint64_t&) { l[0]["stones"][0]["x"] = 10.00005; },
         "Scatter precision changed."},
        {"x beyond 600", [](json& l, std::uint64_t&) { l[0]["stones"][0]["x"] = 600.0001; },
         "Invalid preview geometry field x"},
        {"y missing", [](json& l, std::uint64_t&) { l[0]["stones"][1].erase("y"); }, "Invalid preview geometry field y"},
        {"radius 1.3", [](json& l, std::uint64_t&) { l[0]["stones"][0]["radius"] = 1.3; },
         "Unsupported native Scatter radius."},
        {"radius 1.0", [](json& l, std::uint64_t&) { l[0]["stones"][0]["radius"] = 1.0; },
         "Invalid preview geometry field radius"},
        {"short colour", [](json& l, std::uint64_t&) { l[1]["stones"][0]["color"] = "#abc"; },
         "Invalid native Scatter color."},
        {"49,996 base stones and four holes", [](json&, std::uint64_t& base) { base = 49'996; }, ""},
        {"49,997 base stones and four holes", [](json&, std::uint64_t& base) { base = 49'997; },
         "Composition exceeds the native hole limit."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json layers = two_layers();
        std::uint64_t base = 12;
        c.change(layers, base);
        auto converted = convert_effect_layers(layers, base, 3);
        if (c.failure.empty()) {
            EXPECT_TRUE(converted) << converted.error();
        } else {
            ASSERT_FALSE(converted);
            EXPECT_EQ(converted.error(), c.failure);
        }
    }
}

TEST(StudioEffectsConvert, StonesRowsOwnersAndSummaries) {
    // The 3 is the index given to the first new colour row, as if three rows already existed, so
    // the new rows are 3, 4 and 5.
    auto converted = convert_effect_layers(two_layers(), 12, 3);
    ASSERT_TRUE(converted) << converted.error();
    const json& c = *converted;

    // One colour in two spellings is one row of the first layer; the second layer, hidden, has its own.
    EXPECT_EQ(c["palette"], json::parse(R"([{"color":"#aabbcc","hidden":false},{"color":"#102030","hidden":false},
                                            {"color":"#aabbcc","hidden":true}])"));
    ASSERT_EQ(c["stones"].size(), 4u);
    // The whole object is compared, so an extra member would fail too. Home and position start out
    // equal, and the owner follows from the hole: radius 1.5 is SS10.
    EXPECT_EQ(c["stones"][0], (json{{"x", 10.5},
                                    {"y", 20.25},
                                    {"homeX", 10.5},
                                    {"homeY", 20.25},
                                    {"color", 3},
                                    {"id70a", "s70a-rr06-layer-1-0"},
                                    {"owner70a", "rr06-SS10"},
                                    {"layerRR06", "layer-1"}}));
    EXPECT_EQ(c["stones"][1]["color"], 3);
    EXPECT_EQ(c["stones"][1]["owner70a"], "rr06-SS6");
    EXPECT_EQ(c["stones"][2]["color"], 4);
    EXPECT_EQ(c["stones"][2]["owner70a"], "rr06-SS16");
    EXPECT_EQ(c["stones"][3]["color"], 5);
    // The last number restarts at 0 in each layer, and layer-2 comes from the layer's position,
    // not from effect-22.
    EXPECT_EQ(c["stones"][3]["id70a"], "s70a-rr06-layer-2-0");
    EXPECT_EQ(c["stones"][3]["layerRR06"], "layer-2");

    // The hole diameter is 2.8 + 0.2 = 3.0, twice the hole's radius of 1.5.
    EXPECT_EQ(c["owners"]["rr06-SS10"], (json{{"kind", "image"},
                                              {"size", "SS10"},
                                              {"diameter70s", 2.8},
                                              {"holeExtra", 0.2},
                                              {"holeDiameter70s", 3.0}}));
    EXPECT_EQ(c["owners"]["rr06-SS16"]["holeDiameter70s"], 4.0);
    // Four stones need three owners, as both SS6 holes share one although they lie in different
    // layers.
    EXPECT_EQ(c["owners"].size(), 3u);
    EXPECT_EQ(c["layers"], json::parse(R"([{"id":"layer-1","draftEffectId":"effect-1","visible":true,"count":3},
                                           {"id":"layer-2","draftEffectId":"effect-22","visible":false,"count":1}])"));

    // No layers at all is valid input, and each part comes back as an empty list or object, not as
    // null or missing.
    auto empty = convert_effect_layers(json::array(), 0, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, json::parse(R"({"stones":[],"palette":[],"owners":{},"layers":[]})"));
}

}  // namespace
}  // namespace corv
