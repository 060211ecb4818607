/*
 * Exercises the path from a document's owner model to exported bytes: hole radii are derived per
 * stone, visible stones are collected, and the result is written as SVG, CSV or, through a
 * renderer the caller passes in, PNG. Most tests start from mixed_model(), change one value in a
 * copy and compare the output or the exact refusal text. The messages and bytes are therefore part
 * of what is fixed here. One test takes its documents and expected radii from a data file instead.
 */
#include "document/mixed_export.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "document/document_sessions.hpp"
#include "document/owner_model.hpp"
#include "document/read_model_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// The model holds its values as shared pointers to const json, so a test changes one by copying
// it, editing the copy and putting a new pointer in place.
SharedJson shared(json v) { return std::make_shared<const json>(std::move(v)); }

json rr06_ss6() {
    return {{"kind", "image"}, {"size", "SS6"}, {"diameter70s", 2.0}, {"holeExtra", 0.2}, {"holeDiameter70s", 2.2}};
}

// The hole is the diameter plus the extra, 2.8 + 0.2 = 3, stored here as an integer although the
// other measures are floating point.
json rr06_ss10() {
    return {{"kind", "image"}, {"size", "SS10"}, {"diameter70s", 2.8}, {"holeExtra", 0.2}, {"holeDiameter70s", 3}};
}

// A text owner carries no "kind". Passing another size changes only that name: the diameter stays
// 2.4 and the hole 2.4 + 0.2 = 2.6.
json text_owner(const char* size = "SS8") {
    return {{"size", size}, {"diameter70s", 2.4}, {"holeExtra", 0.2}, {"holeDiameter70s", 2.6}};
}

// A mixed-size model: two SS10 image stones on layer 0 and one rr06 SS6 stone on layer 1.
DocumentOwnerModel mixed_model() {
    // The fixture's record gets a second kind of owner, which the third stone names in "owner70a".
    // Key and stone must change together, since a stone and the record that disagree are refused.
    json record = test::mixed_size_record();
    record["objects"]["rr06-SS6"] = rr06_ss6();
    json stones = json::array({test::mixed_stone(10, 10, "s70a-1", 0), test::mixed_stone(20, 10, "s70a-2", 0),
                               {{"x", 30}, {"y", 10}, {"color", 1}, {"owner70a", "rr06-SS6"}, {"layerRR06", "layer-1"},
                                {"id70a", "s70a-3"}}});
    DocumentOwnerModel model;
    model.owner = "main";
    model.stones = shared(std::move(stones));
    model.layers = shared(json::array({{{"color", "#112233"}, {"hidden", false}}, {{"color", "#445566"}, {"hidden", false}}}));
    model.options = shared(test::mixed_options());
    model.mixed = shared(std::move(record));
    model.session = 7;
    model.revision = 3;
    return model;
}

// Applies one edit to the retained record and leaves stones, layers and options alone, so that a
// refusal can be traced to that edit. The edit is a plain function pointer, so the lambdas passed
// in cannot capture.
DocumentOwnerModel with_record(void (*change)(json&)) {
    DocumentOwnerModel model = mixed_model();
    json record = *model.mixed;
    change(record);
    model.mixed = shared(std::move(record));
    return model;
}

// The counterpart of with_record for the stone list; the record keeps describing the unedited
// stones.
DocumentOwnerModel with_stones(void (*change)(json&)) {
    DocumentOwnerModel model = mixed_model();
    json stones = *model.stones;
    change(stones);
    model.stones = shared(std::move(stones));
    return model;
}

// Formats are 0 for SVG, 1 for CSV and 2 for PNG. Each call gets a fresh flag that nobody raises,
// so cancellation cannot occur here; tests of cancelling pass their own flag. Without a renderer,
// format 2 ends in a refusal.
std::expected<MixedExportResult, std::string> export_as(const DocumentOwnerModel& model, int format, bool mirror = false,
                                                        const MixedPngRenderer& png = {}) {
    return export_mixed_layout_g155(model, format, mirror, make_cancel_flag(), png);
}

constexpr const char* kOwnerIdentity = "Invalid retained mixed owner identity";
constexpr const char* kAcceptedModel =
    "Retained mixed export requires its accepted owner model, full density and zero axis spacing";

TEST(MixedExport, OwnerKeys) {
    auto radii = read_mixed_project_g155(mixed_model());
    ASSERT_TRUE(radii) << reason(radii);
    // Radii come in stone order and are half the hole diameter of each stone's owner: 3 / 2 = 1.5
    // for both SS10 stones and 2.2 / 2 = 1.1 for the SS6 one.
    EXPECT_EQ(*radii, (std::vector<double>{1.5, 1.5, 1.1}));

    struct Case {
        const char* name;
        void (*change)(json&);
        const char* error;
    };
    const Case cases[] = {
        {"rr06-SS10 with hole 3", [](json& r) { r["objects"]["rr06-SS10"] = rr06_ss10(); }, ""},
        {"rr06-SS10 with hole 3.1",
         [](json& r) {
             r["objects"]["rr06-SS10"] = rr06_ss10();
             // The stored hole must agree with diameter plus extra: 2.8 + 0.2 gives 3, so 3.1 is
             // refused.
             r["objects"]["rr06-SS10"]["holeDiameter70s"] = 3.1;
         },
         kOwnerIdentity},
        {"rr06-SS10 of another kind",
         [](json& r) {
             r["objects"]["rr06-SS10"] = rr06_ss10();
             r["objects"]["rr06-SS10"]["kind"] = "text";
         },
         kOwnerIdentity},
        {"rr06 without the catalog",
         [](json& r) {
             // The owner itself is well formed here; the refusal comes from removing the catalog
             // that rr06 owners depend on.
             r["objects"]["rr06-SS10"] = rr06_ss10();
             r.erase("catalog70s");
         },
         kOwnerIdentity},
        {"rr06 size outside the table",
         [](json& r) { r["objects"]["rr06-SS12"] = {{"kind", "image"}, {"size", "SS12"}, {"holeExtra", 0.2}}; },
         kOwnerIdentity},
        {"text owner", [](json& r) { r["objects"]["t65-Ab-9"] = text_owner(); }, ""},
        {"bare text prefix", [](json& r) { r["objects"]["t65-"] = text_owner(); },
         kOwnerIdentity},
        {"text owner with a space", [](json& r) { r["objects"]["t65-a b"] = text_owner(); },
         kOwnerIdentity},
        {"owner the catalog cannot size", [](json& r) { r["objects"]["t65-a"] = text_owner("SS7"); },
         "Unsupported stone size."},
        {"fourteen owners",
         [](json& r) {
             // These keys are added to the ones the record already has. Twelve more pass the limit
             // and are refused, while the next row adds eleven and is accepted, which pins the
             // boundary from both sides.
             for (int i = 0; i < 12; ++i)
                 r["objects"]["t65-" + std::to_string(i)] = text_owner();
         },
         kAcceptedModel},
        {"thirteen owners",
         [](json& r) {
             for (int i = 0; i < 11; ++i)
                 r["objects"]["t65-" + std::to_string(i)] = text_owner();
         },
         ""},
        {"version 2", [](json& r) { r["version"] = 2; }, kAcceptedModel},
        {"version 1.0", [](json& r) { r["version"] = 1.0; }, ""},
        {"objects missing", [](json& r) { r.erase("objects"); }, "Missing retained mixed owners"},
        {"record not an object", [](json& r) { r = json::array(); }, "Missing retained mixed owners"},
    };
    // The record's version is compared by value, so 1.0 passes like 1 and 2 does not. An empty
    // error in a row means that radii were returned.
    for (const Case& c : cases) EXPECT_EQ(reason(read_mixed_project_g155(with_record(c.change))), c.error) << c.name;

    DocumentOwnerModel uniform = mixed_model();
    uniform.mixed = nullptr;
    EXPECT_EQ(reason(read_mixed_project_g155(uniform)), "Missing retained mixed size owner");
    // Each pass spoils one setting of an otherwise accepted model. The text "0" is refused as
    // well: a spacing has to be the number zero, not something that reads like it.
    for (const auto& [key, value] : {std::pair{"density", json(90)}, {"spaceX", json(0.5)}, {"spaceY", json("0")}}) {
        DocumentOwnerModel model = mixed_model();
        json options = *model.options;
        options[key] = value;
        model.options = shared(std::move(options));
        EXPECT_EQ(reason(read_mixed_project_g155(model)), kAcceptedModel) << key;
    }
    // Only the stone is redirected to another owner key while the record stays as it was, so the
    // two no longer match.
    EXPECT_EQ(reason(read_mixed_project_g155(with_stones([](json& s) { s[1]["owner70a"] = "rr06-SS8"; }))),
              "Mixed point text/image ownership is inconsistent");
}

TEST(MixedExport, UniformHoleRadii) {
    DocumentOwnerModel model = mixed_model();
    // Without a record the layout is uniform: the settings give one hole size for all stones. The
    // third stone still names its SS6 owner, but now gets 1.5 instead of 1.1.
    model.mixed = nullptr;
    auto radii = stone_hole_radii(model);
    ASSERT_TRUE(radii) << reason(radii);
    EXPECT_EQ(*radii, (std::vector<double>(3, 1.5)));
    json options = *model.options;
    // A number written as text is not converted, even if it would parse to the same 0.2.
    options["holeExtra"] = "0.2";
    model.options = shared(std::move(options));
    EXPECT_EQ(reason(stone_hole_radii(model)), "Invalid native export numeric setting");
    EXPECT_EQ(stone_hole_radii(mixed_model()).value_or(std::vector<double>{}), (std::vector<double>{1.5, 1.5, 1.1}));
}

// The rows the page's stone rules are held to: each document opened as a session, read as export
// reads it, gives the radii of its row, or the refusal of its row. The page test reads the same
// file, so the page draws and plans the holes this cuts.
TEST(MixedExport, HoleRadiiOfTheSharedRows) {
    std::ifstream in(std::string(CORV_TEST_DATA_DIR) + "/document/stone_holes.json");
    ASSERT_TRUE(in.good());
    const json rows = json::parse(in).at("rows");
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(rows.empty());
    for (const json& row : rows) {
        SCOPED_TRACE(row.at("name").get<std::string>());
        DocumentSessions sessions;
        const std::uint64_t id = test::open_session(sessions, row.at("document"));
        ASSERT_NE(id, 0u);
        // A session just opened stands at revision 0, so that is the revision asked for.
        auto model = read_document_owner_model(sessions, test::kOwner, id, 0);
        // A refusal has to come from reading the model already; such a row has no radii to
        // compare, so the rest of the loop body is skipped.
        if (row.contains("refused")) {
            EXPECT_EQ(reason(model), row.at("refused").get<std::string>());
            continue;
        }
        ASSERT_TRUE(model) << reason(model);
        auto radii = stone_hole_radii(*model);
        ASSERT_TRUE(radii) << reason(radii);
        // The doubles are compared for exact equality, without a tolerance, so the order of
        // arithmetic behind a radius matters too.
        EXPECT_EQ(*radii, row.at("radii").get<std::vector<double>>());
    }
}

// The stones the bill of materials counts: only a layer whose "hidden" is the boolean false shows
// its stones; a missing flag and every other value leave them out, as does a layer that is no object.
TEST(MixedExport, VisibleStones) {
    struct Case {
        const char* what;
        json layer;
        bool counted;
    };
    const Case cases[] = {
        {"hidden false", {{"color", "#000000"}, {"hidden", false}}, true},
        {"hidden true", {{"color", "#000000"}, {"hidden", true}}, false},
        {"no hidden flag", {{"color", "#000000"}}, false},
        {"hidden null", {{"color", "#000000"}, {"hidden", nullptr}}, false},
        {"hidden 0", {{"color", "#000000"}, {"hidden", 0}}, false},
        {"hidden 1", {{"color", "#000000"}, {"hidden", 1}}, false},
        {"hidden \"yes\"", {{"color", "#000000"}, {"hidden", "yes"}}, false},
        {"hidden \"\"", {{"color", "#000000"}, {"hidden", ""}}, false},
        {"a layer that is no object", 7, false},
    };
    for (const Case& c : cases) {
        // The stone on the layer of the case sits between two on a shown layer, in stone order.
        const json layers = json::array({c.layer, {{"color", "#111111"}, {"hidden", false}}});
        // A stone's "color" is the index of its layer, so only the middle stone depends on the
        // case. The "n" values tell the stones apart and make a changed order visible.
        const json stones = json::array({{{"color", 1}, {"n", 0}}, {{"color", 0}, {"n", 1}}, {{"color", 1}, {"n", 2}}});
        const json expected = c.counted ? stones : json::array({stones[0], stones[2]});
        EXPECT_EQ(test::compact(collect_visible_mixed_stones(stones, layers)), test::compact(expected)) << c.what;
    }
    // A stone whose colour names no layer is not counted either.
    EXPECT_EQ(test::compact(collect_visible_mixed_stones(json::array({{{"color", 9}}, 4}),
                                                         json::array({{{"hidden", false}}}))),
              "[]");
}

TEST(MixedExport, MaterialsCsvIsByteExact) {
    auto csv = export_as(mixed_model(), 1);
    ASSERT_TRUE(csv) << reason(csv);
    EXPECT_EQ(csv->format, "csv");
    EXPECT_EQ(csv->owner, "main");
    EXPECT_EQ(csv->session, 7u);
    EXPECT_EQ(csv->revision, 3u);
    // Stones of one layer, size and hole are merged into a row: the two SS10 stones become
    // quantity 2. Lines are joined with CR LF and none follows the last row, and a whole number is
    // written as 3, not 3.0.
    EXPECT_EQ(csv->bytes, "Color,Stone size,Hole diameter mm,Quantity\r\n#112233,SS10,3,2\r\n#445566,SS6,2.2,1");

    // Hidden layers, and layers that do not say they are shown, are left out of the list.
    for (const json& flag : {json(true), json(nullptr), json(0)}) {
        DocumentOwnerModel hidden = mixed_model();
        json second = {{"color", "#445566"}, {"hidden", flag}};
        // Null in the list of flags stands for a layer with no "hidden" member at all, so the
        // member is taken out again.
        if (flag.is_null()) second.erase("hidden");
        hidden.layers = shared(json::array({{{"color", "#112233"}, {"hidden", false}}, second}));
        EXPECT_EQ(export_as(hidden, 1)->bytes, "Color,Stone size,Hole diameter mm,Quantity\r\n#112233,SS10,3,2")
            << test::compact(second);
    }

    // The writer is called directly for input that a document would not produce. An empty array is
    // valid and gives the header alone, while an object or a negative quantity is refused.
    const CancelFlag flag = make_cancel_flag();
    EXPECT_EQ(write_mixed_materials_csv(json::array(), flag).value_or("?"), "Color,Stone size,Hole diameter mm,Quantity");
    EXPECT_EQ(reason(write_mixed_materials_csv(json::object(), flag)), "Missing mixed materials");
    EXPECT_EQ(reason(write_mixed_materials_csv(json::array({{{"color", "#000000"}, {"size", "SS6"}, {"holeMM", 2.2}, {"quantity", -1}}}), flag)),
              "Missing mixed materials");
    // With the flag raised, the empty list still yields its header; the list with one row is
    // cancelled. Cancellation therefore takes effect when there is a row to write.
    raise_cancel_flag(flag);
    EXPECT_EQ(write_mixed_materials_csv(json::array(), flag).value_or("?"), "Color,Stone size,Hole diameter mm,Quantity");
    EXPECT_EQ(reason(write_mixed_materials_csv(json::array({{{"color", "#000000"}, {"size", "SS6"}, {"holeMM", 2.2}, {"quantity", 1}}}), flag)),
              "Native cutting export cancelled");
}

TEST(MixedExport, CuttingSvgEscapesIdentities) {
    // The id holds angle brackets and an ampersand that already looks like part of an entity. The
    // ampersand must be escaped once more, or a reader would get back a different id.
    DocumentOwnerModel model = with_stones([](json& s) { s[0]["id70a"] = "s<1>&amp;"; });
    auto svg = export_as(model, 0, true);
    ASSERT_TRUE(svg) << reason(svg);
    EXPECT_EQ(svg->format, "svg");
    EXPECT_NE(svg->bytes.find("<circle data-stone-id=\"s&lt;1&gt;&amp;amp;\" cx=\"90\" cy=\"10\" r=\"1.5\"/>"),
              std::string::npos)
        << svg->bytes;
    // Mirroring subtracts x from the width of 100, so 30 becomes 70 here and 10 became 90 above,
    // while y is kept. Each group carries the layer colour, size and hole diameter shared by its
    // circles.
    EXPECT_NE(svg->bytes.find("<g fill=\"#445566\" data-size=\"SS6\" data-hole-mm=\"2.2\"><circle data-stone-id=\"s70a-3\" cx=\"70\""),
              std::string::npos);
}

TEST(MixedExport, Refusals) {
    // The first stone is at x 10, so the centres are 2 apart while the two radii need 1.5 + 1.5 =
    // 3: the holes overlap.
    EXPECT_EQ(reason(export_as(with_stones([](json& s) { s[1]["x"] = 12; }), 1)),
              "Mixed export rejected overlapping or out-of-frame holes; document retained");
    // No overlap this time: a hole of radius 1.5 at y 1 reaches up to -0.5, outside the frame. The
    // geometry is checked for SVG here and for CSV above.
    EXPECT_EQ(reason(export_as(with_stones([](json& s) { s[1]["y"] = 1; }), 0)),
              "Mixed export rejected overlapping or out-of-frame holes; document retained");
    DocumentOwnerModel hidden = mixed_model();
    hidden.layers = shared(json::array({{{"color", "#112233"}, {"hidden", true}}, {{"color", "#445566"}, {"hidden", true}}}));
    EXPECT_EQ(reason(export_as(hidden, 0)), "No visible mixed stones to export");
    // A missing flag and the number 0 hide a layer just as true does, which leaves nothing to
    // export.
    hidden.layers = shared(json::array({{{"color", "#112233"}}, {{"color", "#445566"}, {"hidden", 0}}}));
    EXPECT_EQ(reason(export_as(hidden, 1)), "No visible mixed stones to export");
    // Numbers on either side of 0 to 2 are refused with one message. Format 2 is known, and fails
    // below for want of a renderer.
    EXPECT_EQ(reason(export_as(mixed_model(), 3)), "Route through native export authority");
    EXPECT_EQ(reason(export_as(mixed_model(), -1)), "Route through native export authority");
    EXPECT_EQ(reason(export_as(mixed_model(), 2)), std::string(kMixedPngUnavailable));

    const CancelFlag cancelled = make_cancel_flag();
    // Raised before the call, so the export must notice it without any help from another thread.
    raise_cancel_flag(cancelled);
    EXPECT_EQ(reason(export_mixed_layout_g155(mixed_model(), 1, false, cancelled)), "Native cutting export cancelled");

    // The contract reader refuses a request it cannot read (here: a stone list that is no array).
    EXPECT_EQ(reason(build_mixed_radius_request(mixed_model(), json::object(), "inspect", false)),
              "Invalid retained mixed export contract");
    // The request borrows the model's values: the model outlives it.
    const DocumentOwnerModel model = mixed_model();
    auto request = build_mixed_radius_request(model, *model.stones, "svg", true);
    ASSERT_TRUE(request) << reason(request);
    EXPECT_EQ(request->operation, "svg");
    EXPECT_TRUE(request->mirror);
    EXPECT_EQ(request->layers->size(), 2u);
}

TEST(MixedExport, PngThroughTheRendererWithinTheOutputBound) {
    // The renderer captures both variables by reference: the test sets the output length before
    // each call and reads the radii it was given afterwards.
    std::size_t size = 0;
    std::vector<double> seen;
    const MixedPngRenderer renderer = [&](const json& options, const json& stones, const json& layers,
                                          const std::vector<double>& radii, bool mirror,
                                          const CancelFlag&) -> std::expected<std::string, std::string> {
        EXPECT_EQ(options["width"], 100);
        EXPECT_EQ(stones.size(), 3u);
        EXPECT_EQ(layers.size(), 2u);
        EXPECT_TRUE(mirror);
        seen = radii;
        return std::string(size, 'p');
    };
    // Output of exactly the bound is still accepted; the second run returns one byte more and is
    // refused.
    size = kMaxMixedExportBytes;
    auto png = export_as(mixed_model(), 2, true, renderer);
    ASSERT_TRUE(png) << reason(png);
    EXPECT_EQ(png->format, "png");
    EXPECT_EQ(png->bytes.size(), kMaxMixedExportBytes);
    EXPECT_EQ(seen, (std::vector<double>{1.5, 1.5, 1.1}));
    size = kMaxMixedExportBytes + 1;
    EXPECT_EQ(reason(export_as(mixed_model(), 2, true, renderer)), "Mixed export output exceeds supported bound");

    // The renderer's own error must reach the caller unchanged, not replaced by a general export
    // message.
    const MixedPngRenderer failing = [](const json&, const json&, const json&, const std::vector<double>&, bool,
                                        const CancelFlag&) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("Missing PNG width"));
    };
    EXPECT_EQ(reason(export_as(mixed_model(), 2, false, failing)), "Missing PNG width");
}

}  // namespace
}  // namespace corv
