// The plan of an owned glyph job: which projects and lettering begin accepts, what it prepares (the
// text object, its owner record, the options, the raster), and the frame check of the page's line
// boxes against the plan.

#include "lettering/owned_glyph_plan.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "lettering/glyph_job_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::GlyphProject;
using test::reason;

// Edits fixture projects and lettering parameters case by case, runs prepare_glyph_begin on them,
// and checks the refusal text or the plan that comes back. The first test covers what is accepted;
// the following ones look at the prepared records, the raster size, the choice of a new id and the
// owner records that are dropped. The last tests start from a finished plan and check the page's
// line boxes and border pixels with preflight_owned_glyphs. Messages are compared whole, so a
// change of wording in the host has to be made here too.
constexpr std::string_view kLimit = "Native text object limit reached";

// The text object t65-one written out in full, as a rebuild finds it: "IL" in sansbold, SS10.
json full_text_object() {
    // Apart from the colour, the lettering has to agree with test::glyph_params(). The "colour
    // only" case depends on it: another difference would count as a geometry change, and the
    // rebuild would be accepted.
    return {{"id", test::kGlyphTextId}, {"text", "IL"}, {"font", "sansbold"}, {"size", 40},
            {"x", 127},                 {"y", 150},     {"spacing", 0},       {"align", "center"},
            {"rotation", 0},            {"color", "#445566"}, {"stoneSize70a", "SS10"}, {"holeExtra70a", 0.2}};
}

json project_with_full_text() {
    json document = test::glyph_project();
    document["typography"]["objects"][0] = full_text_object();
    return document;
}

// Twelve text objects of one stone each (the first is t65-one with its three).
json twelve_text_project() {
    json document = test::glyph_project();
    // The fixture lists one text, so eleven more make twelve. Each gets a list entry, an owner
    // record and a stone.
    for (int k = 1; k < 12; ++k) {
        const std::string id = "t65-more-" + std::to_string(k);
        document["typography"]["objects"].push_back({{"id", id}, {"text", "More"}, {"color", "#445566"}});
        document["mixed"]["objects"][id] = test::glyph_text_owner();
        json stone = test::glyph_text_stone(id, 0, 300 + k);
        // Places the stones 8 apart in one row, from x = 28 for k = 1 to x = 108 for k = 11.
        stone["x"] = 20 + 8 * k;
        stone["y"] = 200;
        // The total is set to the one stone that each of these texts has.
        stone["textTotal65"] = 1;
        document["base"]["stones"].push_back(std::move(stone));
    }
    return document;
}

// `count` owner records of texts no longer listed, as removals leave them behind; with `named`,
// each still named by a stone of its own.
void add_text_owners(json& document, int count, bool named) {
    for (int k = 0; k < count; ++k) {
        // Numbering starts at 0 on each call, so a second call writes over records of the first
        // instead of adding to them. The owner record test below uses this.
        const std::string id = "t65-removed-" + std::to_string(k);
        document["mixed"]["objects"][id] = test::glyph_text_owner();
        if (!named) continue;
        // Stone numbers from 400 and a row of their own at y = 220 keep these apart from the
        // twelve-text stones, which count from 300 at y = 200.
        json stone = test::glyph_text_stone(id, 0, 400 + k);
        stone["x"] = 20 + 8 * k;
        stone["y"] = 220;
        document["base"]["stones"].push_back(std::move(stone));
    }
}

// Takes the document and the parameters by const reference, so a test can compare its own copy
// afterwards. With an id it asks for a rebuild, without one for a new text.
std::expected<PreparedGlyphJob, std::string> prepare(const json& document, const json& params,
                                                     const std::optional<std::string>& id = std::nullopt) {
    GlyphProject project(document);
    return prepare_glyph_begin(project.context(), test::read_params(params), id);
}

TEST(GlyphBegin, WhichProjectsAndLetteringItAccepts) {
    // `edit` changes a fresh document and fresh parameters in place, so the order of the rows has
    // no effect on their results.
    struct Case {
        const char* what;
        std::function<void(json& document, json& params)> edit;
        std::optional<std::string> id;
        std::string_view refusal;  // empty: accepted
    };
    // The returned lambda outlives this call, so it captures the key and the value by copy.
    auto params_with = [](const char* key, json value) {
        return [key, value](json&, json& params) { params[key] = value; };
    };
    // With twelve texts listed, a rebuild passes because the number stays the same, while a new
    // text would be the thirteenth. A missing list gives the same limit refusal, even for a
    // rebuild. Owner records are counted separately: eleven that nothing names are cleared away
    // and the text is accepted, but the same eleven, still named by stones, are kept and refuse
    // it. The parameter rows come in pairs around a bound, such as em 250 and 250.5; a closing
    // line feed after four lines counts as a fifth.
    const Case cases[] = {
        {"uniform project", [](json& d, json&) { d = json(d["base"]); }, std::nullopt,
         "Fresh native text requires a retained mixed project"},
        {"no mixed record", [](json& d, json&) { d.erase("mixed"); }, std::nullopt,
         "Fresh native text requires a retained mixed project"},
        {"twelve objects, rebuild", [](json& d, json& p) {
             // The first object is written out in full so that it can be rebuilt, and the stone
             // size is changed so that the request is more than a change of colour.
             d = twelve_text_project();
             d["typography"]["objects"][0] = full_text_object();
             p["size"] = "SS8";
         }, test::kGlyphTextId, ""},
        {"twelve objects, new", [](json& d, json&) { d = twelve_text_project(); }, std::nullopt, kLimit},
        {"owners left by eleven removed texts", [](json& d, json&) { add_text_owners(d, 11, false); }, std::nullopt,
         ""},
        {"eleven owners that stones still name", [](json& d, json&) { add_text_owners(d, 11, true); }, std::nullopt,
         "Retained owner limit reached; unused-owner cleanup is not yet migrated"},
        {"no objects list, new", [](json& d, json&) { d["typography"].erase("objects"); }, std::nullopt, kLimit},
        {"no objects list, rebuild", [](json& d, json&) { d["typography"].erase("objects"); }, test::kGlyphTextId,
         kLimit},
        {"rebuild, colour only", [](json& d, json& p) {
             // Just the colour differs from the stored text. A rebuild would replace its stones
             // for nothing, so begin refuses and points to recolouring.
             d = project_with_full_text();
             p["color"] = "#123456";
         }, test::kGlyphTextId,
         "No lettering geometry change requested; use native recolor to preserve existing circles"},
        {"rebuild, stone size only", [](json& d, json& p) {
             // Text, font and place stay the same; going from SS10 to SS8 is enough of a geometry
             // change to allow the rebuild.
             d = project_with_full_text();
             p["size"] = "SS8";
         }, test::kGlyphTextId, ""},
        {"rebuild, unknown object", [](json&, json&) {}, "t65-nobody", "Choose an existing retained text object"},
        {"layer without hidden", [](json& d, json&) { d["base"]["layers"][1].erase("hidden"); }, std::nullopt,
         "Retained glyph palette needs explicit color visibility"},
        {"layer hidden as text", [](json& d, json&) { d["base"]["layers"][0]["hidden"] = "no"; }, std::nullopt,
         "Retained glyph palette needs explicit color visibility"},
        {"excluded artwork", [](json& d, json&) { d["typography"]["excluded"] = json::array({1}); }, std::nullopt,
         "Restore excluded artwork before native glyph creation"},
        {"four lines", params_with("text", "A\nB\nC\nD"), std::nullopt, ""},
        {"four lines and a line feed", params_with("text", "A\nB\nC\nD\n"), std::nullopt, kGlyphParamsRefused},
        {"only spaces", params_with("text", "   "), std::nullopt, kGlyphParamsRefused},
        {"cinzel without U+0108", [](json&, json& p) {
             // The character itself is valid, but this font's coverage does not include it, so the
             // refusal depends on the pair of font and text.
             p["font"] = "cinzel";
             p["text"] = "\u0108";
         }, std::nullopt, kGlyphParamsRefused},
        {"extra of four decimals", params_with("extra", 0.1234), std::nullopt, ""},
        {"extra of five decimals", params_with("extra", 0.12345), std::nullopt, kGlyphParamsRefused},
        {"em 250", params_with("em", 250), std::nullopt, ""},
        {"em 250.5", params_with("em", 250.5), std::nullopt, kGlyphParamsRefused},
        {"rotation 180", params_with("rotation", -180), std::nullopt, ""},
        {"rotation 180.5", params_with("rotation", 180.5), std::nullopt, kGlyphParamsRefused},
        {"unknown font", params_with("font", "comic"), std::nullopt, kGlyphParamsRefused},
        {"colour of five digits", params_with("color", "#22aa4"), std::nullopt, kGlyphParamsRefused},
        {"colour without #", params_with("color", "22aa44"), std::nullopt, kGlyphParamsRefused},
        {"gap below the minimum", [](json& d, json& p) {
             d["base"]["options"]["gap"] = 0.5;  // SS6: 2.0 + 0.2 mm needs 0.51
             p["size"] = "SS6";
         }, std::nullopt, kGlyphGapRefused},
        {"gap at the minimum", [](json& d, json& p) {
             // The same stone and extra as above with a gap of exactly 0.51: the minimum itself is
             // accepted.
             d["base"]["options"]["gap"] = 0.51;
             p["size"] = "SS6";
         }, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        json document = test::glyph_project();
        json params = test::glyph_params();
        c.edit(document, params);
        auto prepared = prepare(document, params, c.id);
        if (c.refusal.empty()) {
            EXPECT_TRUE(prepared) << c.what << ": " << reason(prepared);
        } else {
            // Reading error() needs a result that holds one, so the test stops first if the case
            // was accepted.
            ASSERT_FALSE(prepared) << c.what;
            EXPECT_EQ(prepared.error(), c.refusal) << c.what;
        }
    }
}

TEST(GlyphBegin, WhatItPrepares) {
    auto prepared = prepare(test::glyph_project(), test::glyph_params());
    ASSERT_TRUE(prepared) << reason(prepared);
    // A new id is made of the session, the revision and a counter. Here the revision is 0 and the
    // first counter value, 0, was free.
    const std::string id = "t65-native-" + std::to_string(prepared->context.session) + "-0-0";
    const json spec = {{"id", id},       {"text", "IL"},    {"font", "sansbold"}, {"size", 40.0},
                       {"x", 127.0},     {"y", 150.0},      {"spacing", 0.0},     {"align", "center"},
                       {"rotation", 0.0}, {"color", "#22aa44"}, {"stoneSize70a", "SS10"}, {"holeExtra70a", 0.2}};
    EXPECT_EQ(prepared->spec, spec);
    // The owner record stores the hole as well as the stone: 2.8 plus the extra 0.2 gives 3.0.
    EXPECT_EQ(prepared->mixed["objects"][id],
              (json{{"kind", "text"}, {"size", "SS10"}, {"holeExtra", 0.2}, {"diameter70s", 2.8},
                    {"holeDiameter70s", 3.0}}));
    const json& options = prepared->options;
    EXPECT_EQ(options["diameter"], 2.8);
    EXPECT_EQ(options["size"], "SS10");
    EXPECT_EQ(options["mode"], "fill");
    EXPECT_EQ(options["threshold"], 255);
    EXPECT_EQ(options["gap"], 0.6);  // the project's own
    EXPECT_EQ(prepared->raster_width, 1524u);
    EXPECT_EQ(prepared->raster_height, 1524u);

    // The job number does not fit in 32 bits, so a reply that cut it short would fail the check
    // below.
    json plan = glyph_plan_reply(*prepared, 12'000'000'000'001ULL);
    // The axes for rotation 0: a text-local offset is used as it is.
    EXPECT_EQ(plan["axes"], json::array({1.0, 0.0}));
    EXPECT_EQ(plan["job"], 12'000'000'000'001ULL);

    // A rebuild keeps the object's other members and sets the lettering over them.
    json document = project_with_full_text();
    // A member that the lettering parameters do not know, which a rebuild has to carry over.
    document["typography"]["objects"][0]["note"] = "kept";
    json params = test::glyph_params();
    // Different from the stored "IL", so the rebuild is not refused as a change of colour alone.
    params["text"] = "LI";
    auto rebuilt = prepare(document, params, test::kGlyphTextId);
    ASSERT_TRUE(rebuilt) << reason(rebuilt);
    EXPECT_EQ(rebuilt->spec["id"], test::kGlyphTextId);
    EXPECT_EQ(rebuilt->spec["note"], "kept");
    EXPECT_EQ(rebuilt->spec["text"], "LI");
}

TEST(GlyphBegin, RasterSizeAndFreshIdentity) {
    // 254 mm gives 1524 pixels, six to the millimetre. At that scale 300 mm would need 1800, but
    // the longer side comes out at 1600, and the other follows in proportion: 200 * 1600 / 300 =
    // 1066.7, rounded to 1067.
    for (const auto& [w, h, rw, rh] : {std::tuple{254, 254, 1524u, 1524u}, std::tuple{300, 200, 1600u, 1067u}}) {
        json document = test::glyph_project();
        document["base"]["options"]["width"] = w;
        document["base"]["options"]["height"] = h;
        auto prepared = prepare(document, test::glyph_params());
        ASSERT_TRUE(prepared) << reason(prepared);
        EXPECT_EQ(prepared->raster_width, rw);
        EXPECT_EQ(prepared->raster_height, rh);
    }
    json document = test::glyph_project();
    // Takes the id that would be tried first. No listed text and no stone uses it, yet an owner
    // record alone is enough to make the counter move on to 1.
    document["mixed"]["objects"]["t65-native-7-3-0"] = test::glyph_text_owner();
    GlyphProject project(document);
    ActivationContext context = project.context();
    // Session and revision are set by hand so that the new id can be predicted.
    context.session = 7;
    context.revision = 3;
    auto prepared = prepare_glyph_begin(std::move(context), test::read_params(test::glyph_params()), std::nullopt);
    ASSERT_TRUE(prepared) << reason(prepared);
    EXPECT_EQ(prepared->spec["id"], "t65-native-7-3-1");
}

// The records removed texts left behind give way to the new text's; the image's, a listed text's
// and one a stone still names stay, so the project keeps within the owner records a save takes.
TEST(GlyphBegin, UnusedOwnerRecordsGiveWayToNewLettering) {
    json document = test::glyph_project();
    add_text_owners(document, 10, false);
    // Writes the same record as before and adds a stone that names it, so the document still has
    // twelve owners: the image, t65-one and ten removed texts.
    add_text_owners(document, 1, true);  // t65-removed-0 again, now named by a stone
    auto prepared = prepare(document, test::glyph_params());
    ASSERT_TRUE(prepared) << reason(prepared);
    std::vector<std::string> kept;
    // The library iterates an object in ascending key order, so the list can be compared with a
    // sorted one: the new "t65-native-" id comes before t65-one.
    for (auto it = prepared->mixed["objects"].begin(); it != prepared->mixed["objects"].end(); ++it)
        kept.push_back(it.key());
    const std::string fresh = prepared->spec["id"].get<std::string>();
    // Of the ten removed texts' records, the nine without a stone are gone.
    EXPECT_EQ(kept, (std::vector<std::string>{"image", fresh, test::kGlyphTextId, "t65-removed-0"}));
    EXPECT_EQ(document["mixed"]["objects"].size(), 12u);  // the project's own copy is untouched
}

// A text's owner record gives way only when nothing names it: a listed text whose stones were all
// removed keeps it (a rebuild would find its owner gone), and a record of an image no stone names
// is never a text's to drop.
TEST(GlyphBegin, OwnerRecordsStillNamedAreKept) {
    const std::string id = "t65-kept";
    struct Case {
        const char* what;
        std::function<void(json&)> name;
        bool kept;
    };
    // The same record is put in each time, and the row decides what else is true of it. The
    // lambdas hold `id` by reference, which is fine while this test runs them.
    const Case cases[] = {
        {"nothing names it", [](json&) {}, false},
        {"a listed text without stones",
         [&](json& d) { d["typography"]["objects"].push_back(json{{"id", id}, {"text", "Two"}, {"color", "#445566"}}); },
         true},
        {"an image's record no stone names", [&](json& d) { d["mixed"]["objects"][id]["kind"] = "image"; }, true},
    };
    for (const Case& c : cases) {
        json document = test::glyph_project();
        document["mixed"]["objects"][id] = test::glyph_text_owner();
        c.name(document);
        auto prepared = prepare(document, test::glyph_params());
        ASSERT_TRUE(prepared) << c.what << ": " << reason(prepared);
        EXPECT_EQ(prepared->mixed["objects"].contains(id), c.kept) << c.what;
    }
}

// The plan of the two-line text "AB" and "C" at (127, 150).
PreparedGlyphJob two_line_plan() {
    // The line feed gives the plan two lines, so preflight expects two boxes, "AB" and "C", in
    // that order.
    json params = test::glyph_params("AB\nC");
    auto prepared = prepare(test::glyph_project(), params);
    EXPECT_TRUE(prepared) << reason(prepared);
    // An empty plan lets the calling test run on after the failed expectation above.
    return prepared.value_or(PreparedGlyphJob{});
}

// Edges are offsets from the text's anchor with y growing downwards, so the ink height is bottom
// minus top. The default sides reach 20 to the left and right of the anchor.
json line_box(const char* text, double top, double bottom, double left = -20, double right = 20) {
    return {{"text", text}, {"inkHeight", bottom - top}, {"left", left}, {"right", right}, {"top", top},
            {"bottom", bottom}};
}

TEST(GlyphPreflight, LineBoxesAgainstThePlan) {
    const PreparedGlyphJob prepared = two_line_plan();
    const json ab = line_box("AB", -50, -15);
    const json c = line_box("C", 5, 40);
    struct Case {
        const char* what;
        json boxes;
        std::string_view operation;
        std::vector<std::uint8_t> edge;
        std::string_view refusal;
    };
    // One value for each border pixel of a 1524 by 1524 raster: two rows and two columns, 6096 in
    // all.
    const std::vector<std::uint8_t> clear_edge(2 * (1524 + 1524), 0);
    std::vector<std::uint8_t> inked_edge = clear_edge;
    // One pixel that is not zero, somewhere along the border, is enough for the refusal.
    inked_edge[17] = 9;
    json with_width = json::array({ab, c});
    // The page's text boxes have a width, but a line box may not; the extra member is refused as
    // invalid metrics before the layout matters.
    with_width[0]["width"] = 40;
    // The boxes have to match the planned lines in number and text, so a missing line, an empty
    // extra one and both lines joined in one box are all mismatches. For the right edge, the
    // anchor at 127 plus 140 gives 267, beyond the 254 mm width. In the last row the ink of C is
    // 10 - 5 = 5 high, too little for SS10 stones. The "full" rows also pass border pixels; the
    // "logical" ones leave them empty.
    const Case cases[] = {
        {"both lines", json::array({ab, c}), "logical", {}, ""},
        {"first line alone", json::array({ab}), "logical", {}, "Native text metrics mismatch"},
        {"an empty third line", json::array({ab, c, line_box("", 0, 1)}), "logical", {}, "Native text metrics mismatch"},
        {"one line AB C", json::array({line_box("AB C", -50, 40)}), "logical", {}, "Native text metrics mismatch"},
        {"width kept", with_width, "logical", {}, "Invalid native glyph preflight metrics"},
        {"across the right edge", json::array({ab, line_box("C", 5, 40, -20, 140)}), "logical", {},
         "Text extends outside the design area. Move it inward, shorten it, or reduce its width."},
        {"full, clear border", json::array({ab, c}), "full", clear_edge, ""},
        {"full, ink on the border", json::array({ab, c}), "full", inked_edge,
         "Text reaches the design edge. Move it inward or reduce its width before applying."},
        {"too thin", json::array({ab, line_box("C", 5, 10)}), "logical", {},
         "Text is too small to reproduce clearly using SS10 at this design size. Try increasing the text size, "
         "simplifying the font, or making a larger design."},
    };
    for (const Case& c : cases) {
        auto checked = preflight_owned_glyphs(prepared, c.boxes, c.edge, c.operation, make_cancel_flag());
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << c.what << ": " << reason(checked);
        } else {
            ASSERT_FALSE(checked) << c.what;
            EXPECT_EQ(checked.error(), c.refusal) << c.what;
        }
    }
    CancelFlag cancelled = make_cancel_flag();
    raise_cancel_flag(cancelled);
    // These boxes pass in the first row of the table, so the raised flag alone causes this
    // refusal.
    EXPECT_EQ(preflight_owned_glyphs(prepared, json::array({ab, c}), {}, "logical", cancelled).error(),
              kGlyphCancelled);
}

TEST(GlyphPreflight, RotationMapsTextLocalCorners) {
    // The pair returned is applied as x = 50 + 10 * co - 2 * si and y = 50 + 10 * si + 2 * co. A
    // quarter turn makes the factors about 0 and 1, which gives (48, 60). The comparison has a
    // tolerance because the cosine of 90 degrees is not exactly 0 in doubles.
    const auto [co, si] = spec_rotation_axes(json{{"rotation", 90}});
    // The corner (u, v) = (10, 2) of a box anchored at (50, 50).
    EXPECT_NEAR(50 + 10 * co - 2 * si, 48, 1e-12);
    EXPECT_NEAR(50 + 10 * si + 2 * co, 60, 1e-12);
    const auto [c0, s0] = spec_rotation_axes(json{{"rotation", 0}});
    // Without rotation the factors are compared exactly, so unrotated text picks up no rounding
    // error from them.
    EXPECT_EQ(c0, 1.0);
    EXPECT_EQ(s0, 0.0);
    // A rotation written as text is not converted; it gives NaN instead of the angle 90.
    EXPECT_TRUE(std::isnan(spec_rotation_axes(json{{"rotation", "90"}}).first));
}

}  // namespace
}  // namespace corv
