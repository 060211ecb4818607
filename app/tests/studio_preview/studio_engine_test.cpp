// The preview engine as a whole: the unified form and its gates, the design area, the saved layers
// and the colour budget, the problem previews, layer generation and the layer actions through the
// final checks, and cancellation. Projects are built here, with stones on the 0.0001 mm grid and
// valid clearance, and run through the real stages, engines and clearance inspection.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/exact_rounding.hpp"
#include "document/mixed_export.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "studio/color_rows.hpp"
#include "studio/composition_writer.hpp"
#include "studio_preview/layer_actions.hpp"
#include "studio_preview/layer_placement.hpp"
#include "studio_preview/stage_checks.hpp"
#include "studio_preview/studio_engine_fixtures.hpp"

namespace corv {
namespace {

using namespace studio_test;

// These tests build a design as JSON, turn it into a session view, run one intent through the
// preview engine and check the outcome text, the candidate document and what the preview shows.
// UnifiedDoc assembles unified designs, and two_row_design is the starting point that most case
// tables alter in one respect. Tests of several steps feed the candidate of one preview into the
// next through next_view, which works only while each step is applicable. Most runs share one
// lettering cache, while the cancellation cases that depend on a font being read use their own.
// Stone and row indexes are meaningful throughout: a stone's color is an index into the rows, and
// the engine may renumber rows between input and candidate.
json size_object(const char* size, double diameter, double extra) {
    return json{{"kind", "image"}, {"size", size}, {"diameter70s", diameter}, {"holeExtra", extra},
                {"holeDiameter70s", round_to_4_decimals(diameter + extra)}};
}

// The position and the home position are the same, so the stone counts as unmoved. A test that
// changes x alone makes the engine treat the layer as edited.
json layer_stone(const std::string& layer, std::uint64_t row, double x, double y, std::size_t i) {
    return json{{"x", grid(x)},   {"y", grid(y)},           {"homeX", grid(x)},  {"homeY", grid(y)},
                {"color", row},   {"id70a", "s70a-rr06-" + layer + "-" + std::to_string(i)},
                {"owner70a", "rr06-SS10"}, {"layerRR06", layer}};
}

// The count is what the layer claims to own. add_layer places that many stones, so a count changed
// after that call no longer agrees with the stones.
CompositionLayer engine_layer(std::string id, std::uint64_t count, Recipe recipe, bool visible = true) {
    return CompositionLayer{.id = std::move(id), .count = count, .visible = visible, .recipe = std::move(recipe), .pruned = false};
}

// The same lettering as shine() in another colour, which lets a test tell an edited recipe from
// the saved one by its colour.
Lettering text_recipe(std::string color = "#112233") {
    Lettering l = shine();
    l.color = std::move(color);
    return l;
}

// A unified document built field by field: artwork stones owned by "image", layer stones by
// "rr06-SS10", and the composition written as the engine writes it.
struct UnifiedDoc {
    // Order matters, because tests address stones by index: in two_row_design 0 to 3 are artwork
    // and 4 to 7 belong to layer-1.
    json stones = json::array();
    json rows = json::array({json{{"color", "#000000"}, {"hidden", false}}});
    // next holds the highest layer number used so far, and a new layer takes the number after it.
    Composition composition{.schema = 1, .next = 0, .layers = {}};
    json options = json{{"width", 254.0}, {"height", 254.0}};
    // Held as JSON and not as an integer, so that a case can store a text such as "8" and see it
    // refused.
    json cap = 8;
    json extra = json::object();  // members replacing the envelope's own

    // The id takes the current stone count, so it stays unique while stones are only appended.
    // After the eight stones of two_row_design the next artwork stone is "s70a-rr06-base-8". The
    // row is not checked here; it must be an index into rows unless a test wants a bad one.
    void add_artwork(double x, double y, std::uint64_t row = 0) {
        json s = artwork_stone(x, y, row);
        s["id70a"] = "s70a-rr06-base-" + std::to_string(stones.size());
        s["owner70a"] = "image";
        stones.push_back(std::move(s));
    }
    // `count` stones of the layer in a row at height y, 5 mm apart, alternating over `layer_rows`.
    void add_layer(CompositionLayer layer, std::vector<std::uint64_t> layer_rows, double y) {
        // With rows {1, 2} and a count of 4 the stones get rows 1, 2, 1, 2 at x = 20, 25, 30, 35.
        // A count of 0 adds a layer without stones, and then neither the rows nor y matter.
        for (std::size_t i = 0; i < layer.count; ++i) {
            stones.push_back(layer_stone(layer.id, layer_rows[i % layer_rows.size()], 20 + 5.0 * i, y, i));
        }
        // "layer-" is six characters long, so "layer-12" gives 12. The maximum keeps next from
        // falling when layers are added out of order. The id is read here because the layer is
        // moved away on the next line. An id without a number after the prefix makes std::stoul
        // throw.
        composition.next = std::max<std::uint32_t>(composition.next, std::stoul(layer.id.substr(6)));
        composition.layers.push_back(std::move(layer));
    }
    // Builds a new document on each call, so changes made to the fields after one call show up in
    // the next. The layers must be ones the composition writer accepts, since its result is
    // dereferenced unchecked.
    json document() const {
        json doc = {{"format", "Corvenstead70ADevelopment"},
                    {"version", 1},
                    {"base", {{"options", options}, {"layers", rows}, {"stones", stones}}},
                    {"typography", {{"objects", json::array()}, {"excluded", json::array()}}},
                    {"integration", {{"color", {{"mode", "legacy"}, {"cap", cap}}}}},
                    {"mixed", {{"version", 1},
                               {"catalog70s", "nominal70s-v1"},
                               {"objects", {{"image", size_object("SS10", 2.8, 0.2)},
                                            {"rr06-SS10", size_object("SS10", 2.8, 0.2)}}}}},
                    {"compositionRR06", {{"schema", composition.schema},
                                         {"next", composition.next},
                                         {"layers", *write_composition_layers(composition.layers)}}}};
        // This runs last so that a member in extra replaces the one built above. The unreadable
        // composition case swaps out the whole of compositionRR06 this way.
        for (auto it = extra.begin(); it != extra.end(); ++it) doc[it.key()] = it.value();
        return doc;
    }
    StudioSessionView view() const { return unified_view(document()); }
};

// Artwork in the top left, and layer-1: a Scatter layer of four stones on two rows (1 and 2).
UnifiedDoc two_row_design() {
    // Row 0 is black and holds the artwork at y = 20, row 1 is red and row 2 is green. Each row
    // has at least one stone, so all three colours are in use before a case adds its own. Layer-1
    // lies far below at y = 200, which leaves room between them for the stones that cases add.
    UnifiedDoc d;
    d.rows.push_back(json{{"color", "#ff0000"}, {"hidden", false}});
    d.rows.push_back(json{{"color", "#00ff00"}, {"hidden", false}});
    for (int i = 0; i < 4; ++i) d.add_artwork(20 + 5.0 * i, 20);
    d.add_layer(engine_layer("layer-1", 4, scatter_settings()), {1, 2}, 200);
    return d;
}

// A change that two_row_design itself allows. The tables for gates, area and budget all send it,
// so a refusal there comes from what the case did to the design.
const StudioIntent kHideLayer1 = studio_intent::Visibility{.layer = "layer-1", .visible = false};

// Reduces the three outcomes to one text: the error of a call that gave no preview, the problem of
// a preview that cannot be applied, or "applicable". An error and a problem look alike here, so
// tests that care which one it was also check r itself.
std::string outcome_text(const std::expected<StudioPreviewOutcome, std::string>& r) {
    if (!r) return r.error();
    return r->preview.problem.value_or("applicable");
}

// The candidate of a preview as the view of the next one.
StudioSessionView next_view(const std::expected<StudioPreviewOutcome, std::string>& r) {
    // Needs an applicable preview: a failed call has no value to read, and a problem preview
    // leaves the document null. The document is copied, so one candidate can start several
    // independent previews.
    return unified_view(r->document);
}

// The pointer refers into the document passed in and is valid only as long as that document lives
// unchanged. An unknown id gives null, so callers dereference the result only for layers that must
// be there.
const json* composition_layer(const json& document, std::string_view id) {
    for (const json& l : document["compositionRR06"]["layers"]) {
        if (l["id"] == id) return &l;
    }
    return nullptr;
}

// ---- envelope and gates ----

TEST(StudioEngineEnvelope, FirstPreviewWrapsAnOrdinaryProject) {
    json project = disc_project();
    // One stone already has an id. Wrapping must keep it and number the others by their own index,
    // which gives base-2, kept-3, base-4 and not a renumbered run.
    project["stones"][3]["id70a"] = "kept-3";
    const auto r = run_preview(ordinary_view(project), new_scatter());
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->preview.can_apply()) << *r->preview.problem;
    const json& doc = r->document;
    EXPECT_EQ(doc["format"], "Corvenstead70ADevelopment");
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["typography"], (json{{"objects", json::array()}, {"excluded", json::array()}}));
    EXPECT_EQ(doc["integration"], (json{{"color", {{"mode", "legacy"}, {"cap", 8}}}}));
    EXPECT_EQ(doc["mixed"]["objects"]["image"], size_object("SS10", 2.8, 0.2));
    EXPECT_EQ(doc["mixed"]["objects"]["image"]["holeDiameter70s"], round_to_4_decimals(2.8 + 0.2));
    const json& stones = doc["base"]["stones"];
    const std::size_t artwork = project["stones"].size();
    ASSERT_GT(stones.size(), artwork);
    for (std::size_t i = 0; i < artwork; ++i) {
        EXPECT_EQ(stones[i]["owner70a"], "image");
        EXPECT_EQ(stones[i]["id70a"], i == 3 ? "kept-3" : "s70a-rr06-base-" + std::to_string(i));
        EXPECT_FALSE(stones[i].contains("layerRR06"));
    }
    // The new layer's stones follow the artwork, so the artwork keeps its indexes and the first
    // generated stone sits at index artwork. Its own numbering starts again at 0.
    EXPECT_EQ(stones[artwork]["layerRR06"], "layer-1");
    EXPECT_EQ(stones[artwork]["id70a"], "s70a-rr06-layer-1-0");
    EXPECT_EQ(r->preview.pending_layer, "layer-1");
    EXPECT_EQ(doc["compositionRR06"]["next"], 1);
}

TEST(StudioEngineEnvelope, Gates) {
    struct Case {
        const char* name;
        std::function<void(StudioSessionView&)> change;
        std::string_view expected;  // a sentence, or "applicable"
    };
    // Changes the root document only; a case may use a format that is accepted but is not the one
    // the engine writes.
    const auto set_format = [](const char* f) { return [f](StudioSessionView& v) { v.root["format"] = f; }; };
    // Changes the view's effective options and leaves the document's own options alone, so these
    // cases show that the spacing gate reads the effective ones.
    const auto set_option = [](const char* key, json value) {
        return [key, value](StudioSessionView& v) { v.options[key] = value; };
    };
    // Neighbouring values show where each gate lies. A density of 100.0 passes while 99.5 and the
    // text "100" do not, so the number is neither rounded nor parsed from text. A repair member
    // that is null counts as absent, but an empty object counts as older data.
    const Case cases[] = {
        {"unified as written", [](StudioSessionView&) {}, "applicable"},
        {"format 70", set_format("Corvenstead70Development"), "applicable"},
        {"format 65", set_format("Corvenstead65Research"), "applicable"},
        {"another format", set_format("Corvenstead60"), kStudioFormatRefused},
        {"format not a text", [](StudioSessionView& v) { v.root["format"] = 70; }, kStudioFormatRefused},
        {"another path", [](StudioSessionView& v) { v.path = {"design"}; }, kStudioFormatRefused},
        {"density 100.0", set_option("density", 100.0), "applicable"},
        {"density 99.5", set_option("density", 99.5), kStudioSpacingGate},
        {"density as text", set_option("density", "100"), kStudioSpacingGate},
        {"spaceX 0.1", set_option("spaceX", 0.1), kStudioSpacingGate},
        {"template hole", set_option("templateHole70s", 3), kStudioSpacingGate},
        {"repair data", [](StudioSessionView& v) { v.root["repair"] = json::object(); }, kStudioOlderData},
        {"repair null", [](StudioSessionView& v) { v.root["repair"] = nullptr; }, "applicable"},
        {"older lettering", [](StudioSessionView& v) { v.root["base"]["typography65"] = json::array(); }, kStudioOlderData},
        {"retained text objects", [](StudioSessionView& v) { v.root["typography"]["objects"].push_back(1); }, kStudioOlderData},
        {"another catalogue", [](StudioSessionView& v) { (*v.mixed)["catalog70s"] = "nominal65"; }, kStudioCatalogMigration},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StudioSessionView view = two_row_design().view();
        c.change(view);
        const auto r = run_preview(std::move(view), kHideLayer1);
        EXPECT_EQ(outcome_text(r), c.expected);
        // An older format that is accepted is not kept: the candidate is written in the current
        // one.
        if (r && r->preview.can_apply()) {
            EXPECT_EQ(r->document["format"], "Corvenstead70ADevelopment");
        }
    }
}

// ---- area, composition and budget ----

TEST(StudioEngineChecks, AreaCompositionAndBudget) {
    struct Case {
        const char* name;
        std::function<void(UnifiedDoc&)> change;
        std::optional<std::array<double, 2>> expansion;
        std::string_view expected;
    };
    const auto more_layers = [](std::size_t n) {
        return [n](UnifiedDoc& d) {
            // Counting starts at 2 because the design already has layer-1, so more_layers(12)
            // gives twelve layers in total. They have no stones, which keeps clearance and colours
            // out of the result.
            for (std::size_t i = 2; i <= n; ++i) d.add_layer(engine_layer("layer-" + std::to_string(i), 0, text_recipe()), {0}, 0);
        };
    };
    // Adds n rows of different colours, each with one stone so that the row is in use. With the
    // black, red and green rows a cap of 4 has room for one more; the second makes five and is
    // refused even though its row is hidden. The digit appended to the colour keeps it a valid
    // six-digit value only for n up to 10.
    const auto colours = [](std::uint64_t cap, std::size_t n, bool last_hidden) {
        return [=](UnifiedDoc& d) {
            d.cap = cap;
            for (std::size_t i = 0; i < n; ++i) {
                d.rows.push_back(json{{"color", "#12340" + std::to_string(i)},
                                      {"hidden", last_hidden && i + 1 == n}});
                // The row was just appended, so its index is the row count less one.
                d.add_artwork(20 + 5.0 * i, 100, d.rows.size() - 1);
            }
        };
    };
    const Case cases[] = {
        {"no expansion", [](UnifiedDoc&) {}, std::nullopt, "applicable"},
        {"expansion equal to the area", [](UnifiedDoc&) {}, std::array{254.0, 254.0}, "applicable"},
        {"expansion smaller in height", [](UnifiedDoc&) {}, std::array{300.0, 200.0}, kStudioAreaTooSmall},
        {"expansion beyond 600", [](UnifiedDoc&) {}, std::array{601.0, 254.0}, kChooseDesignArea},
        {"area below 10", [](UnifiedDoc& d) { d.options["width"] = 9.5; }, std::nullopt, kChooseDesignArea},
        {"12 layers", more_layers(12), std::nullopt, "applicable"},
        {"13 layers", more_layers(13), std::nullopt, kUnsupportedLayerRecipes},
        {"schema 2", [](UnifiedDoc& d) { d.composition.schema = 2; }, std::nullopt, kUnsupportedLayerRecipes},
        {"one id twice",
         [](UnifiedDoc& d) { d.composition.layers.push_back(engine_layer("layer-1", 0, text_recipe())); },
         std::nullopt, kUnsupportedLayerRecipes},
        {"unreadable composition", [](UnifiedDoc& d) { d.extra["compositionRR06"] = json{{"schema", 1}}; },
         std::nullopt, kInvalidLayerRecipes},
        {"cap 5", [](UnifiedDoc& d) { d.cap = 5; }, std::nullopt, kUnsupportedColorBudget},
        {"cap as text", [](UnifiedDoc& d) { d.cap = "8"; }, std::nullopt, kUnsupportedColorBudget},
        // black, red and green are in use already
        {"cap 4 with four colours", colours(4, 1, false), std::nullopt, "applicable"},
        {"cap 4 with a fifth colour hidden", colours(4, 2, true), std::nullopt, kStudioColorLimit},
        {"48 rows", [](UnifiedDoc& d) {
             // Three rows plus 45 make 48, the most that passes. All the added rows are black, so
             // the colour budget is not touched. The stones are 4 mm apart and end at x = 196,
             // inside the area and without a clearance problem.
             for (int i = 0; i < 45; ++i) {
                 d.rows.push_back(json{{"color", "#000000"}, {"hidden", false}});
                 d.add_artwork(20 + 4.0 * i, 120, d.rows.size() - 1);
             }
         }, std::nullopt, "applicable"},
        {"49 rows of one colour", [](UnifiedDoc& d) {
             // One row more than the case above, 3 + 46 = 49. The number of colours is still
             // three, so the refusal comes from the row count alone.
             for (int i = 0; i < 46; ++i) {
                 d.rows.push_back(json{{"color", "#000000"}, {"hidden", false}});
                 d.add_artwork(20 + 4.0 * i, 120, d.rows.size() - 1);
             }
         }, std::nullopt, kTooManyColorRows},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnifiedDoc d = two_row_design();
        c.change(d);
        EXPECT_EQ(outcome_text(run_preview(d.view(), kHideLayer1, c.expansion)), c.expected);
    }
}

// Lettering without a frame of its own must remember the area it was made in once that area grows,
// or its layout would later be worked out from the new size. Layer-2 has no frame and layer-3
// already has one, so the two show both sides of the rule.
TEST(StudioEngineChecks, ExpansionRecordsTheAreaLetteringWasMadeIn) {
    UnifiedDoc d = two_row_design();
    d.add_layer(engine_layer("layer-2", 0, text_recipe()), {0}, 0);
    Lettering framed = text_recipe();
    framed.shape_frame = std::array{200.0, 100.0};
    d.add_layer(engine_layer("layer-3", 0, framed), {0}, 0);

    // An expansion to the present size changes nothing, so no frame is recorded.
    const auto same = run_preview(d.view(), kHideLayer1, std::array{254.0, 254.0});
    ASSERT_TRUE(same && same->preview.can_apply());
    EXPECT_FALSE((*composition_layer(same->document, "layer-2"))["recipe"]["settings"].contains("shapeFrame"));
    EXPECT_EQ(same->document["base"]["options"]["width"], 254.0);
    EXPECT_EQ(same->document["base"]["options"]["height"], 254.0);

    // The frame written to layer-2 is the old area, 254 x 254, and not the new 300 x 254. Layer-3
    // keeps its 200 x 100, because a recorded frame is not overwritten.
    const auto wider = run_preview(d.view(), kHideLayer1, std::array{300.0, 254.0});
    ASSERT_TRUE(wider && wider->preview.can_apply());
    EXPECT_EQ((*composition_layer(wider->document, "layer-2"))["recipe"]["settings"]["shapeFrame"], json::array({254.0, 254.0}));
    EXPECT_EQ((*composition_layer(wider->document, "layer-3"))["recipe"]["settings"]["shapeFrame"], json::array({200.0, 100.0}));
    EXPECT_EQ(wider->document["base"]["options"]["width"], 300.0);
    EXPECT_EQ(wider->preview.frame, (std::array{300.0, 254.0}));
}

// ---- problem previews ----

TEST(StudioEngineChecks, ProblemPreviews) {
    struct Case {
        const char* name;
        std::function<void(UnifiedDoc&)> change;
        std::string_view expected;
    };
    // The holes have a radius of 1.5 mm, so a centre at 1.5 touches the edge at 0 and one at 252.5
    // touches the edge at 254, which is allowed. Narrowing the area by 2e-8 mm is enough to put
    // the second hole outside, so the tolerance is smaller than that. Centres 3.5 mm apart fail
    // the clearance check, while the 3.6 mm pitch of the disc artwork passes it.
    const Case cases[] = {
        {"holes touching the left and right edges",
         [](UnifiedDoc& d) { d.add_artwork(1.5, 60); d.add_artwork(252.5, 60); }, "applicable"},
        {"a hole touching the bottom edge", [](UnifiedDoc& d) { d.add_artwork(60, 252.5); }, "applicable"},
        {"a hole 2e-8 mm past the right edge",
         [](UnifiedDoc& d) { d.add_artwork(252.5, 60); d.options["width"] = 254 - 2e-8; }, kLetteringOutsideArea},
        {"a hole past the top edge", [](UnifiedDoc& d) { d.add_artwork(60, 1.4); }, kLetteringOutsideArea},
        {"two overlapping artwork stones",
         [](UnifiedDoc& d) { d.add_artwork(100, 60); d.add_artwork(103.5, 60); }, kLayoutViolatesClearance},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnifiedDoc d = two_row_design();
        c.change(d);
        const auto r = run_preview(d.view(), kHideLayer1);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(outcome_text(r), c.expected);
        // The candidate is null exactly when the preview has a problem, so a design that may not
        // be applied is not handed out.
        EXPECT_EQ(r->document.is_null(), !r->preview.can_apply());
        // A problem preview still shows the shown stones and the layers after the change.
        EXPECT_EQ(r->preview.stones.size(), d.stones.size() - 4);
        // Layer-1 is hidden but still listed. Its four stones are the ones subtracted from the
        // drawn count above.
        EXPECT_EQ(r->preview.layers.size(), 1U);
    }
}

// Acceptance needs three things together: pass is the boolean true, checked equals the expected
// count, and truncated is not true. A missing truncated is fine, but a missing checked is not, and
// the number 1 is not taken for true. Without the count check, a report that looked at 9 of 10
// stones would be accepted.
TEST(StudioEngineChecks, InspectionAcceptance) {
    struct Case {
        const char* name;
        json report;
        bool accepted;
    };
    const Case cases[] = {
        {"passed, all checked", {{"pass", true}, {"checked", 10}, {"truncated", false}}, true},
        {"passed, truncated absent", {{"pass", true}, {"checked", 10}}, true},
        {"passed but truncated", {{"pass", true}, {"checked", 10}, {"truncated", true}}, false},
        {"passed, one stone unchecked", {{"pass", true}, {"checked", 9}, {"truncated", false}}, false},
        {"did not pass", {{"pass", false}, {"checked", 10}, {"truncated", false}}, false},
        {"pass not a boolean", {{"pass", 1}, {"checked", 10}}, false},
        {"checked missing", {{"pass", true}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(mixed_report_passes_all(c.report, 10), c.accepted) << c.name;
}

// ---- layer generation ----

TEST(StudioEngineLayers, IdsGrowAndAreNeverReused) {
    // A halo around the artwork, lettering below it and a halo around the lettering; then the first
    // halo goes and a new one takes its room.
    std::vector<std::string> ids;
    auto r = run_preview(ordinary_view(disc_project()), new_scatter(scatter_settings("soft_halo", "ss10")));
    // Captures r by reference, so each call looks at the preview assigned just before it.
    const auto keep = [&] {
        ASSERT_TRUE(r && r->preview.can_apply()) << outcome_text(r);
        ids.push_back(*r->preview.pending_layer);
    };
    keep();
    r = run_preview(next_view(r), new_text());
    keep();
    r = run_preview(next_view(r), new_scatter(scatter_settings("soft_halo", "ss6", "layer-2")));
    keep();
    EXPECT_EQ(ids, (std::vector<std::string>{"layer-1", "layer-2", "layer-3"}));

    // A removal generates nothing, so the preview has no pending layer and its diagnostics are
    // null.
    r = run_preview(next_view(r), studio_intent::Remove{.layer = "layer-1"});
    ASSERT_TRUE(r && r->preview.can_apply()) << outcome_text(r);
    EXPECT_EQ(r->preview.pending_layer, std::nullopt);
    EXPECT_EQ(r->preview.diagnostics, nullptr);
    for (const json& s : r->document["base"]["stones"]) EXPECT_NE(s.value("layerRR06", ""), "layer-1");
    // The number 1 is free again, but next stayed at 3 through the removal, so the new layer
    // becomes layer-4. Numbers are not reused, so a saved target such as "layer-1" cannot come to
    // mean another layer.
    r = run_preview(next_view(r), new_scatter(scatter_settings("soft_halo", "ss16")));
    ASSERT_TRUE(r && r->preview.can_apply()) << outcome_text(r);
    EXPECT_EQ(r->preview.pending_layer, "layer-4");
    EXPECT_EQ(r->document["compositionRR06"]["next"], 4);
}

TEST(StudioEngineLayers, SlotRefusals) {
    struct Case {
        const char* name;
        std::function<void(UnifiedDoc&)> change;
        StudioIntent intent;
        std::string_view expected;
    };
    // With layer-1 these make twelve layers, the most a design may hold.
    const auto twelve = [](UnifiedDoc& d) {
        for (int i = 2; i <= 12; ++i) d.add_layer(engine_layer("layer-" + std::to_string(i), 0, text_recipe()), {0}, 0);
    };
    // Layer-3 is a Scatter layer that targets the text in layer-2, which makes layer-2 a layer
    // that others depend on.
    const auto text_and_effect = [](UnifiedDoc& d) {
        d.add_layer(engine_layer("layer-2", 0, text_recipe()), {0}, 0);
        d.add_layer(engine_layer("layer-3", 0, scatter_settings("soft_halo", "mixed", "layer-2")), {0}, 0);
    };
    Effect around_all_layers = scatter_settings();
    // Each case fails a check on the layer, its target or its settings. The identity limit is the
    // largest 32-bit number, after which no next number exists. In the moved stone case the last
    // stone belongs to layer-1 and only its x changes, so it no longer agrees with its home
    // position. The sizes lie just past the 254 mm area: a height of 255 and an offset of -254.5.
    // Extra clearance stops at 5, so 5.1 is refused here while 5.0 is accepted in
    // ExtraClearanceAndOverlapReplace.
    const Case cases[] = {
        {"a new layer beyond 12", twelve, new_scatter(), kLayerLimitReached},
        {"identity limit", [](UnifiedDoc& d) { d.composition.next = 4294967295U; }, new_scatter(), kLayerIdentityLimit},
        {"an unknown layer", [](UnifiedDoc&) {},
         studio_intent::Scatter{.layer = "layer-9", .settings = scatter_settings()}, kSelectSavedLayer},
        {"a text layer edited as Scatter", text_and_effect,
         studio_intent::Scatter{.layer = "layer-2", .settings = scatter_settings()}, kLayerEditedOrOtherKind},
        {"a Scatter layer whose stone moved",
         [](UnifiedDoc& d) { d.stones.back()["x"] = 99.0; },
         studio_intent::Scatter{.layer = "layer-1", .settings = scatter_settings()}, kLayerEditedOrOtherKind},
        {"a targeted text layer given another colour", text_and_effect,
         studio_intent::Text{.layer = "layer-2", .settings = text_recipe("#445566"), .position = std::nullopt},
         kRemoveAttachedEffects},
        {"artwork target without artwork",
         [](UnifiedDoc& d) { d.stones.erase(d.stones.begin(), d.stones.begin() + 4); }, new_scatter(), kGenerateArtworkFirst},
        {"a target that is no layer", [](UnifiedDoc&) {},
         new_scatter(scatter_settings("soft_halo", "mixed", "layer-7")), kChooseExistingTextLayer},
        {"a target that is a Scatter layer", [](UnifiedDoc&) {},
         new_scatter(scatter_settings("soft_halo", "mixed", "layer-1")), kChooseArtworkOrText},
        {"lettering taller than its frame", [](UnifiedDoc&) {},
         new_text([] { Lettering l = shine(); l.height = 255; return l; }()), kCheckLetterHeightPosition},
        {"lettering offset beyond the area", [](UnifiedDoc&) {},
         new_text([] { Lettering l = shine(); l.x = -254.5; return l; }(), std::nullopt), kCheckLetterHeightPosition},
        {"extra clearance 5.1", [](UnifiedDoc&) {},
         new_text([] { Lettering l = shine(); l.overlap = LetteringOverlap::clear; l.extra_clearance = 5.1; return l; }()),
         kChooseExtraClearance},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnifiedDoc d = two_row_design();
        c.change(d);
        EXPECT_EQ(outcome_text(run_preview(d.view(), c.intent)), c.expected);
    }
}

TEST(StudioEngineLayers, EditingOneOfTwelveLayersStillWorks) {
    UnifiedDoc d = two_row_design();
    for (int i = 2; i <= 12; ++i) d.add_layer(engine_layer("layer-" + std::to_string(i), 0, text_recipe()), {0}, 0);
    // An edit fills an existing slot and adds none, so the limit of twelve does not apply. Layer-5
    // starts with a count of 0 and no stones, which agree, so it is not taken for a layer edited
    // by hand.
    const auto r = run_preview(d.view(), studio_intent::Text{.layer = "layer-5", .settings = shine(), .position = TextPosition::center});
    ASSERT_TRUE(r && r->preview.can_apply()) << outcome_text(r);
    EXPECT_EQ(r->preview.pending_layer, "layer-5");
    EXPECT_EQ(r->document["compositionRR06"]["layers"].size(), 12U);
    // The edited layer keeps its place in the list: layer-5 is the fifth entry, index 4.
    EXPECT_EQ(r->document["compositionRR06"]["layers"][4]["id"], "layer-5");
    EXPECT_GT(r->document["compositionRR06"]["layers"][4]["count"].get<std::uint64_t>(), 0U);
    EXPECT_TRUE(r->preview.diagnostics.is_object());
}

// Only the position and radius carry information; the other members are fixed. This lets
// stone_bounds measure stones read from a document and stones taken from a preview in the same
// way.
ScatterStone hole(double x, double y, double r) {
    return ScatterStone{.color = "#000000", .ordinal = 0, .x = x, .y = y, .r = r, .anchor = false, .accent = false};
}

// The radius is fixed at 1.5, half of the SS10 hole of 2.8 + 0.2 mm, so bounds taken from the
// result are right only for SS10 layers. Artwork has no layerRR06 and falls back to the empty
// text, which matches no layer id.
std::vector<ScatterStone> records_of(const json& document, std::string_view layer) {
    std::vector<ScatterStone> out;
    for (const json& s : document["base"]["stones"]) {
        if (s.value("layerRR06", "") == layer) out.push_back(hole(s["x"], s["y"], 1.5));
    }
    return out;
}

// A four-decimal value is rarely exact in binary, so v * 10000 is allowed to miss a whole number
// by 1e-6. A value half a step off, such as 12.34565, gives 123456.5 and fails.
bool on_grid_value(double v) { return std::abs(v * 10000 - std::round(v * 10000)) < 1e-6; }

TEST(StudioEngineLayers, PositionBelowTheVisibleStones) {
    const json project = disc_project();
    const auto r = run_preview(ordinary_view(project), new_text());
    ASSERT_TRUE(r && r->preview.can_apply()) << outcome_text(r);
    const auto lettering = records_of(r->document, "layer-1");
    ASSERT_FALSE(lettering.empty());
    const StoneBounds text = *stone_bounds(lettering);
    std::vector<ScatterStone> artwork;
    for (const json& s : project["stones"]) artwork.push_back(hole(s["x"], s["y"], 1.5));
    const StoneBounds disc = *stone_bounds(artwork);
    // y grows downwards, so lettering below the artwork begins at the artwork's largest y plus
    // this 1.6 mm. The distance is measured from hole edge to hole edge, as the bounds include the
    // radius.
    const double d = 1 + 0.6;
    // Positions are rounded to the 0.0001 mm grid, so one grid step is allowed, plus 1e-9 for
    // floating-point error.
    EXPECT_NEAR(text.min_y, disc.max_y + d, 1e-4 + 1e-9);
    EXPECT_NEAR((text.min_x + text.max_x) / 2, (disc.min_x + disc.max_x) / 2, 1e-4 + 1e-9);
    const json& settings = (*composition_layer(r->document, "layer-1"))["recipe"]["settings"];
    // The recipe stores the offset that was worked out, and it too must lie on the grid, so that
    // generating from the saved settings again starts from the same place.
    EXPECT_TRUE(on_grid_value(settings["x"])) << settings["x"];
    EXPECT_TRUE(on_grid_value(settings["y"])) << settings["y"];
    EXPECT_EQ(r->document["mixed"]["objects"]["rr06-SS10"], size_object("SS10", 2.8, 0.2));
    for (const json& s : r->document["base"]["stones"]) {
        if (s.contains("layerRR06")) {
            EXPECT_EQ(s["owner70a"], "rr06-SS10");
        }
    }
}

TEST(StudioEngineLayers, PositionWithoutVisibleStonesUsesTheWholeArea) {
    json project = disc_project();
    // The project has a single row, so hiding it leaves no visible stone to place the lettering
    // against.
    project["layers"][0]["hidden"] = true;
    const auto r = run_preview(ordinary_view(project), new_text(shine(), TextPosition::above));
    ASSERT_TRUE(r) << r.error();
    // Above the whole area is outside it: the preview shows where it went.
    EXPECT_EQ(r->preview.problem, kLetteringOutsideArea);
    EXPECT_TRUE(r->document.is_null());
    std::vector<ScatterStone> lettering;
    // The document is null here, so the positions come from the preview. The artwork is hidden and
    // not drawn, so the stones listed are the lettering's alone.
    for (const PreviewStone& e : r->preview.stones) lettering.push_back(hole(e.x, e.y, e.r));
    ASSERT_FALSE(lettering.empty());
    const StoneBounds text = *stone_bounds(lettering);
    // The area's top edge is at 0, so the lettering ends 1.6 mm above it, at -1.6. Its centre is
    // that of the area, 254 / 2 = 127.
    EXPECT_NEAR(text.max_y, -1.6, 1e-4 + 1e-9);
    EXPECT_NEAR((text.min_x + text.max_x) / 2, 127, 1e-4 + 1e-9);
}

TEST(StudioEngineLayers, ExtraClearanceAndOverlapReplace) {
    // A halo around the disc, then lettering in the middle of the area, over the disc and the halo.
    auto halo = run_preview(ordinary_view(disc_project()), new_scatter(scatter_settings("soft_halo", "ss10")));
    ASSERT_TRUE(halo && halo->preview.can_apply()) << outcome_text(halo);
    const std::uint64_t halo_count = (*composition_layer(halo->document, "layer-1"))["count"];

    // Both overlap modes start from the same halo candidate, so the second run does not see what
    // the first one cleared. The clearance of 5.0 is the largest accepted value.
    Lettering clear = shine();
    clear.overlap = LetteringOverlap::clear;
    clear.extra_clearance = 5.0;
    const auto cleared = run_preview(next_view(halo), new_text(clear, TextPosition::center));
    ASSERT_TRUE(cleared && cleared->preview.can_apply()) << outcome_text(cleared);
    EXPECT_GT(cleared->preview.replaced_stones, 0U);

    Lettering replace = shine();
    replace.overlap = LetteringOverlap::replace;
    replace.height = 40;
    const auto replaced = run_preview(next_view(halo), new_text(replace, TextPosition::center));
    ASSERT_TRUE(replaced && replaced->preview.can_apply()) << outcome_text(replaced);
    EXPECT_GT(replaced->preview.replaced_stones, 0U);
    const json& layer = *composition_layer(replaced->document, "layer-1");
    // Counted from the stones themselves, so the check below shows that the stored count was
    // lowered along with the stones. A count left at the old value would disagree with the stones
    // the layer still has.
    const auto left = records_of(replaced->document, "layer-1").size();
    ASSERT_LT(left, halo_count);
    EXPECT_EQ(layer["pruned"], true);
    EXPECT_EQ(layer["count"], left);
    // The lettering's own layer is not pruned.
    EXPECT_FALSE((*composition_layer(replaced->document, "layer-2")).contains("pruned"));
}

// The disc as unified artwork behind an unused first row, and layer-1: four Scatter stones of
// "rr06-SS10" on a hidden row. Compaction renumbers every stone of it.
UnifiedDoc disc_behind_unused_row() {
    UnifiedDoc d;
    // Only rows 1 and 2 have stones, so compaction drops the white row and moves black from 1 to 0
    // and red from 2 to 1.
    d.rows = json::array({json{{"color", "#FFFFFF"}, {"hidden", false}}, json{{"color", "#000000"}, {"hidden", false}},
                          json{{"color", "#FF0000"}, {"hidden", true}}});
    for (const json& s : disc_artwork(127, 80, 50)) d.add_artwork(s["x"], s["y"], 1);
    d.add_layer(engine_layer("layer-1", 4, scatter_settings()), {2}, 200);
    return d;
}

// The records a generated layer hands on for the stones it was made around are what the checks after
// it would resolve for them; where they might not be (a size object they read is written over with
// other values, stones were cleared away), none are handed on.
TEST(StudioEngineLayers, KeptRecordsAreWhatTheChecksResolve) {
    auto halo = run_preview(ordinary_view(disc_project()), new_scatter(scatter_settings("soft_halo", "ss10")));
    ASSERT_TRUE(halo && halo->preview.can_apply()) << outcome_text(halo);
    json narrower = disc_behind_unused_row().document();
    // An SS10 calibrated to a 1.4 mm hole radius: the new layer's SS10 object gives 1.5.
    narrower["mixed"]["objects"]["rr06-SS10"] = size_object("SS10", 2.6, 0.2);
    Lettering replace = shine();
    replace.overlap = LetteringOverlap::replace;
    replace.height = 40;

    struct Case {
        const char* name;
        StudioSessionView view;
        StudioIntent intent;
        bool kept;
    };
    // Records are kept as long as the size objects the old stones read stay the same. A new SS10
    // layer over an identical SS10 object changes nothing for them, and an SS6 layer writes to
    // another object. Replacing the 1.4 mm radius with 1.5 changes the old stones' records, and
    // clearing stones shifts the indexes after them.
    const Case cases[] = {
        {"artwork only", ordinary_view(disc_project()), new_scatter(), true},
        {"rows renumbered, same size object", disc_behind_unused_row().view(),
         new_scatter(scatter_settings("soft_halo", "ss10")), true},
        {"other size untouched", disc_behind_unused_row().view(), new_scatter(scatter_settings("soft_halo", "ss6")),
         true},
        {"lettering beside", next_view(halo), new_text(), true},
        {"size object rewritten", unified_view(narrower), new_scatter(scatter_settings("soft_halo", "ss10")), false},
        {"stones cleared", next_view(halo), new_text(replace, TextPosition::center), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The steps of a preview are run one by one here, because the kept records can be compared
        // only between generation and the resolution that follows.
        auto design = prepare_studio_design(c.view, std::nullopt, nullptr);
        ASSERT_TRUE(design) << design.error();
        // Resolved before generation, to know how many stones there were and what they looked
        // like. Generation changes the design in place, so this cannot be worked out later.
        const auto first = resolve_studio_stones(design->stones, design->rows, design->mixed);
        ASSERT_TRUE(first) << first.error();
        const std::size_t before = first->size();
        auto generated = generate_studio_layer(*design, c.intent, shared_lettering_cache(), real_engines(), nullptr);
        ASSERT_TRUE(generated) << generated.error();
        // Unused rows are removed before the full resolution, so the kept records must agree with
        // the stones after renumbering and not only before it.
        ASSERT_TRUE(compact_color_rows(design->stones, design->rows));
        const auto full = resolve_studio_stones(design->stones, design->rows, design->mixed);
        ASSERT_TRUE(full) << full.error();
        // The size is compared first because std::equal reads as many records from full as first
        // has, and clearing can leave fewer. Either fewer records or a differing one shows that
        // the old resolution no longer fits.
        if (!c.kept) {
            EXPECT_TRUE(generated->kept_records.empty());
            // Taking the first resolution would be wrong here.
            EXPECT_FALSE(full->size() >= before && std::equal(first->begin(), first->end(), full->begin()));
            continue;
        }
        // One record for each earlier stone and none for the new layer, whose stones come after
        // them.
        ASSERT_EQ(generated->kept_records.size(), before);
        ASSERT_GT(full->size(), before);
        for (std::size_t i = 0; i < before; ++i) EXPECT_EQ(generated->kept_records[i], (*full)[i]) << i;
        // The kept records are moved in here, so they have to be compared before this call. The
        // resolution that starts from them must equal the one made from nothing.
        const auto spliced = resolve_studio_stones(design->stones, design->rows, design->mixed,
                                                   std::move(generated->kept_records));
        ASSERT_TRUE(spliced) << spliced.error();
        EXPECT_EQ(*spliced, *full);
    }
}

TEST(StudioEngineLayers, EditedHiddenLayerStaysHidden) {
    auto made = run_preview(ordinary_view(disc_project()), new_text());
    ASSERT_TRUE(made && made->preview.can_apply()) << outcome_text(made);
    auto hidden = run_preview(next_view(made), studio_intent::Visibility{.layer = "layer-1", .visible = false});
    ASSERT_TRUE(hidden && hidden->preview.can_apply()) << outcome_text(hidden);
    // The edit gives new stones and a new colour, so the old hidden row cannot simply be kept. The
    // engine has to carry the layer's hidden state over to the row it makes for #445566.
    const auto edited = run_preview(next_view(hidden),
                                    studio_intent::Text{.layer = "layer-1", .settings = text_recipe("#445566"), .position = TextPosition::below});
    ASSERT_TRUE(edited && edited->preview.can_apply()) << outcome_text(edited);
    EXPECT_EQ((*composition_layer(edited->document, "layer-1"))["visible"], false);
    const json& rows = edited->document["base"]["layers"];
    std::size_t lettering = 0;
    for (const json& s : edited->document["base"]["stones"]) {
        if (!s.contains("layerRR06")) continue;
        ++lettering;
        EXPECT_EQ(rows[s["color"].get<std::size_t>()], (json{{"color", "#445566"}, {"hidden", true}}));
    }
    EXPECT_GT(lettering, 0U);
    // Only the artwork is drawn; the regenerated lettering is in the document but not in the
    // preview.
    EXPECT_EQ(edited->preview.stones.size(), disc_project()["stones"].size());
}

TEST(StudioEngineLayers, StoneLimit) {
    // How many stones the lettering makes, then artwork that leaves room for exactly that many.
    json small = ordinary_project(json::array({artwork_stone(300, 10)}), 600, 600,
                                  json{{"size", "SS6"}, {"diameter", 2.0}, {"holeExtra", 0.2}, {"gap", 0}});
    const auto probe = run_preview(ordinary_view(small), new_text());
    ASSERT_TRUE(probe && probe->preview.can_apply()) << outcome_text(probe);
    // The probe has one artwork stone, which is taken off to leave the lettering's own count. The
    // split below relies on the same settings making the same number of stones again.
    const std::size_t lettering = probe->document["base"]["stones"].size() - 1;

    // The limit itself must pass and one stone more must fail, which fixes the comparison as
    // inclusive.
    for (const std::size_t total : {kMaxStudioStones, kMaxStudioStones + 1}) {
        SCOPED_TRACE(total);
        json stones = json::array();
        // SS6 holes 2.2 mm apart, edge to edge: valid with a gap of 0.
        for (std::size_t i = 0; stones.size() < total - lettering; ++i) {
            // 272 stones fill a row: the last centre is at 1.1 + 2.2 * 271 = 597.3 and its hole
            // ends at 598.4, inside the 600 mm area. A 273rd would end at 600.6, outside it.
            stones.push_back(artwork_stone(1.1 + 2.2 * static_cast<double>(i % 272), 1.1 + 2.2 * static_cast<double>(i / 272)));
        }
        json project = ordinary_project(std::move(stones), 600, 600, small["options"]);
        const auto r = run_preview(ordinary_view(std::move(project)), new_text());
        if (total == kMaxStudioStones) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(r->preview.can_apply()) << *r->preview.problem;
            EXPECT_EQ(r->document["base"]["stones"].size(), kMaxStudioStones);
        } else {
            EXPECT_EQ(outcome_text(r), kNoSupportedLayout);
        }
    }
}

// ---- layer actions through the final checks ----

TEST(StudioEngineActions, VisibilityRecolourAndRemoval) {
    struct Case {
        const char* name;
        std::function<void(UnifiedDoc&)> change;
        StudioIntent intent;
        std::string_view expected;
        std::function<void(const StudioPreviewOutcome&)> check;
    };
    // Finds the rows a layer uses from its stones, because compaction may have given them other
    // numbers than the ones the test wrote.
    const auto rows_of = [](const json& doc, std::string_view layer) {
        std::set<std::uint64_t> rows;
        for (const json& s : doc["base"]["stones"]) {
            if (s.value("layerRR06", "") == layer) rows.insert(s["color"].get<std::uint64_t>());
        }
        return rows;
    };
    // Here the targeted text layer has two stones of its own, while the Scatter layer that targets
    // it has none.
    const auto text_with_effect = [](UnifiedDoc& d) {
        d.add_layer(engine_layer("layer-2", 2, text_recipe()), {0}, 230);
        d.add_layer(engine_layer("layer-3", 0, scatter_settings("soft_halo", "mixed", "layer-2")), {0}, 0);
    };
    const Case cases[] = {
        {"hiding a layer on two rows", [](UnifiedDoc&) {}, kHideLayer1, "applicable",
         [&](const StudioPreviewOutcome& r) {
             const json& rows = r.document["base"]["layers"];
             const auto used = rows_of(r.document, "layer-1");
             // The layer keeps its two colours on separate rows, and hiding has to reach both. The
             // artwork's row, which the layer does not use, stays visible.
             ASSERT_EQ(used.size(), 2U);
             for (auto row : used) EXPECT_EQ(rows[row]["hidden"], true);
             EXPECT_EQ(rows[0], (json{{"color", "#000000"}, {"hidden", false}}));
             EXPECT_EQ(r.document["base"]["stones"].size(), 8U);  // hidden stones stay
             EXPECT_EQ(r.preview.stones.size(), 4U);              // but are not drawn
             EXPECT_EQ(r.preview.layers[0]["visible"], false);
         }},
        {"recolouring in upper case", [](UnifiedDoc&) {},
         studio_intent::Recolor{.layer = "layer-1", .color = "#ABCDEF"}, "applicable",
         [&](const StudioPreviewOutcome& r) {
             const auto used = rows_of(r.document, "layer-1");
             // The layer's two rows become one. The colour is stored in lower case both in the row
             // and in the recipe, whatever case the intent used.
             ASSERT_EQ(used.size(), 1U);
             EXPECT_EQ(r.document["base"]["layers"][*used.begin()], (json{{"color", "#abcdef"}, {"hidden", false}}));
             EXPECT_EQ((*composition_layer(r.document, "layer-1"))["recipe"]["settings"]["color"], "#abcdef");
             EXPECT_EQ(r.document["base"]["layers"].size(), 2U);  // the two old rows are dropped
         }},
        {"recolouring keeps a stone edited by hand",
         [](UnifiedDoc& d) { d.stones[5]["perStoneManual59"] = true; },
         studio_intent::Recolor{.layer = "layer-1", .color = "#abcdef"}, "applicable",
         [&](const StudioPreviewOutcome& r) {
             // Stone 5 is the layer's second stone and was on the green row, so it keeps #00ff00,
             // while stone 4 beside it is recoloured. The rows are looked up through the stones
             // since their numbers may have changed.
             const json& rows = r.document["base"]["layers"];
             EXPECT_EQ(rows[r.document["base"]["stones"][5]["color"].get<std::size_t>()]["color"], "#00ff00");
             EXPECT_EQ(rows[r.document["base"]["stones"][4]["color"].get<std::size_t>()]["color"], "#abcdef");
         }},
        {"recolouring Text Studio lettering",
         [](UnifiedDoc& d) { d.add_layer(engine_layer("layer-2", 0, StudioLettering{.draft = make_shared_json(json::object()), .mode = "auto", .size = "SS10"}), {0}, 0); },
         studio_intent::Recolor{.layer = "layer-2", .color = "#abcdef"}, kTextStudioRecolor, nullptr},
        {"removing a targeted text layer", text_with_effect, studio_intent::Remove{.layer = "layer-2"},
         kLayerEditedOrTargeted, nullptr},
        {"removing its Scatter layer", text_with_effect, studio_intent::Remove{.layer = "layer-3"}, "applicable",
         [](const StudioPreviewOutcome& r) { EXPECT_EQ(r.preview.layers.size(), 2U); }},
        {"removing a Scatter layer whose stones were all deleted",
         [](UnifiedDoc& d) {
             // The layer is added with a count of 0 so that no stones are made, and the count is
             // raised afterwards. It then claims 396 stones that do not exist, and removal must
             // still go through.
             d.add_layer(engine_layer("layer-2", 0, scatter_settings("soft_halo", "mixed", "artwork")), {0}, 0);
             d.composition.layers.back().count = 396;
         },
         studio_intent::Remove{.layer = "layer-2"}, "applicable",
         [](const StudioPreviewOutcome& r) {
             EXPECT_EQ(r.preview.layers.size(), 1U);
             EXPECT_EQ(r.document["base"]["stones"].size(), 8U);
         }},
        {"a colour index beyond the rows", [](UnifiedDoc& d) { d.stones[6]["color"] = 9; }, kHideLayer1,
         kMissingRetainedColor, nullptr},
        {"an unknown layer", [](UnifiedDoc&) {}, studio_intent::Remove{.layer = "layer-8"}, kSelectSavedLayer, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnifiedDoc d = two_row_design();
        c.change(d);
        const auto r = run_preview(d.view(), c.intent);
        // Stops here on a mismatch, because the check below dereferences r. Cases that expect a
        // refusal have no check, as there is no outcome to read.
        ASSERT_EQ(outcome_text(r), c.expected);
        if (c.check) c.check(*r);
    }
}

TEST(StudioEngineActions, RemovingEffectThenLettering) {
    UnifiedDoc d = two_row_design();
    d.add_layer(engine_layer("layer-2", 2, text_recipe()), {0}, 230);
    d.add_layer(engine_layer("layer-3", 0, scatter_settings("soft_halo", "mixed", "layer-2")), {0}, 0);
    // The effect has to go first: a text layer that another layer targets cannot be removed. Once
    // layer-3 is gone nothing refers to layer-2, and the same removal is accepted.
    auto r = run_preview(d.view(), studio_intent::Remove{.layer = "layer-3"});
    ASSERT_TRUE(r && r->preview.can_apply()) << outcome_text(r);
    r = run_preview(next_view(r), studio_intent::Remove{.layer = "layer-2"});
    ASSERT_TRUE(r && r->preview.can_apply()) << outcome_text(r);
    // The design had 4 + 4 + 2 stones; taking layer-2 away leaves the artwork and layer-1.
    EXPECT_EQ(r->document["base"]["stones"].size(), 8U);
    EXPECT_EQ(r->preview.layers.size(), 1U);
}

TEST(StudioEngineActions, TextStudioEffectVisibilityRewritesTheDraft) {
    UnifiedDoc d = two_row_design();
    const EffectLayer effect{.id = "fx-1", .seed = 7, .color = "#112233", .secondary = "#445566", .density = 0.5,
                             .band = 6, .direction = 0, .bias = 0, .mixed = true, .visible = true};
    d.add_layer(engine_layer("layer-2", 2, effect), {1}, 230);
    json document = d.document();
    // The same effect is now saved twice, in the layer's recipe and in the Text Studio draft under
    // the project's source. Hiding the layer has to change both, or the draft would still show the
    // effect as visible. The chained lookups create the missing objects on the way.
    document["base"]["source"]["textStudioTS07"]["composition"]["effects"] = json::array({*write_effect_layer(effect)});
    const auto r = run_preview(unified_view(document), studio_intent::Visibility{.layer = "layer-2", .visible = false});
    ASSERT_TRUE(r && r->preview.can_apply()) << outcome_text(r);
    EXPECT_EQ(r->document["base"]["source"]["textStudioTS07"]["composition"]["effects"][0]["visible"], false);
    EXPECT_EQ((*composition_layer(r->document, "layer-2"))["recipe"]["settings"]["visible"], false);
}

// ---- cancellation ----

// The page's fonts, raising the flag when a font file is read: after the lettering stage, before
// what follows it.
StudioPreviewEngines raising_on_font_read(const CancelFlag& flag) {
    // A copy, so the engines shared by the other tests keep their plain reader.
    StudioPreviewEngines engines = real_engines();
    // The capture takes a copy of the present reader before the member is replaced, so the new
    // function calls the old one and not itself.
    engines.assets.read = [flag, read = engines.assets.read](std::string_view key) {
        auto bytes = read(key);
        // Raised after the read, and the bytes are still returned, so the stage in progress gets
        // its font and the cancellation is noticed at a later point.
        raise_cancel_flag(flag);
        return bytes;
    };
    return engines;
}

TEST(StudioEngineCancel, EveryPointEndsWithoutADocument) {
    const auto preview_cancelled = [](const std::expected<StudioPreviewOutcome, std::string>& r) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kPreviewCanceled);
    };
    {
        SCOPED_TRACE("raised before the call");
        const CancelFlag flag = make_cancel_flag();
        raise_cancel_flag(flag);
        preview_cancelled(run_preview(two_row_design().view(), kHideLayer1, std::nullopt, flag));
    }
    {
        SCOPED_TRACE("raised before the Scatter stage");
        UnifiedDoc d = two_row_design();
        d.add_layer(engine_layer("layer-2", 0, text_recipe()), {0}, 0);
        const CancelFlag flag = make_cancel_flag();
        // With the shared cache this lettering might already be there from another test. An empty
        // one makes the engine read the font, which is what raises the flag.
        LetteringCache fresh;
        preview_cancelled(compute_studio_preview(d.view(), new_scatter(scatter_settings("soft_halo", "mixed", "layer-2")),
                                                 std::nullopt, fresh, raising_on_font_read(flag), flag));
    }
    {
        SCOPED_TRACE("raised before the generated stones are written");
        const CancelFlag flag = make_cancel_flag();
        LetteringCache fresh;
        preview_cancelled(compute_studio_preview(ordinary_view(disc_project()), new_text(), std::nullopt, fresh,
                                                 raising_on_font_read(flag), flag));
    }
    {
        // Nothing between the change and the inspection reads the flag, so a flag raised a moment
        // after the call began ends in the inspection's own sentence (or, on a slow start, the first).
        SCOPED_TRACE("raised while the checks and the inspection run");
        UnifiedDoc d = two_row_design();
        d.options = json{{"width", 600.0}, {"height", 600.0}};
        StudioSessionView view = d.view();
        // 150 stones to a row give x from 60 to 596.4, and 134 rows reach y = 518.8, so all 20000
        // lie inside the 600 mm area. They start to the right of layer-1, which ends at x = 35.
        // The large number gives the checks enough work for the flag to arrive while they run.
        for (int i = 0; i < 20000; ++i) {
            json s = artwork_stone(60 + 3.6 * (i % 150), 40 + 3.6 * (i / 150));
            s["owner70a"] = "image";
            s["id70a"] = "s70a-rr06-base-extra-" + std::to_string(i);
            view.root["base"]["stones"].push_back(std::move(s));
        }
        // On a loaded machine the raiser may first run after the whole preview has finished; such a
        // run says nothing, so it is tried again, a few times at most.
        bool cancelled = false;
        for (int attempt = 0; attempt < 5 && !cancelled; ++attempt) {
            const CancelFlag flag = make_cancel_flag();
            // The thread waits for this, so its 2 ms delay is counted from just before the call
            // and not from the moment the thread was created.
            std::atomic<bool> started = false;
            std::jthread raiser([&] {
                while (!started) std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                raise_cancel_flag(flag);
            });
            started = true;
            const auto r = run_preview(view, kHideLayer1, std::nullopt, flag);
            raiser.join();
            // A value means the preview finished before the flag was raised, which proves nothing
            // either way, so another attempt follows with a new flag.
            if (r) continue;
            EXPECT_TRUE(r.error() == kPreviewCanceled || r.error() == "Native mixed-size validation cancelled") << r.error();
            cancelled = true;
        }
        // Fails if none of the five attempts was cancelled, so the case cannot pass without having
        // seen a cancellation.
        EXPECT_TRUE(cancelled);
    }
}

}  // namespace
}  // namespace corv
