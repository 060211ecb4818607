/*
 * Exercises the cut-test card exporter and the helpers it rests on: the card writer, the package
 * builder, the visibility and hole lookups, and the record that carries the result. Small builders
 * assemble an ExportInput, and the tests then change one setting, layer or owner and compare
 * bytes, member names or error text. A uniform layout takes its one card from the settings, while
 * a mixed layout collects the size and hole pairs of its visible stones and yields a single SVG or
 * a zip. Hole sizes passed to the writer are whole ten-thousandths of a millimetre, so 30000 is 3
 * mm.
 */
#include "export/cut_test_cards.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "export/zip_members.hpp"
#include "export/svg_points.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// Wraps the value as a shared pointer to const. A test that needs another setting therefore copies
// the document, edits the copy and wraps it again.
SharedJson shared(json v) { return std::make_shared<const json>(std::move(v)); }

// The diameter 2.8 plus holeExtra 0.2 gives the 3.0 mm hole, 30000 units, that the uniform tests
// expect.
json uniform_settings() {
    return {{"width", 100}, {"height", 80}, {"size", "SS10"}, {"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0.5},
            {"density", 100}, {"spaceX", 0}, {"spaceY", 0}};
}

// Leaves `mixed` unset, which is what makes the layout uniform. Session 11, revision 4 and owner
// "main" are asserted again on the exported files, so changing them here breaks those checks.
ExportInput uniform_input(json stones = json::array(), json layers = json::array({{{"color", "#112233"}, {"hidden", false}}})) {
    ExportInput input;
    input.owner = "main";
    input.stones = shared(std::move(stones));
    input.layers = shared(std::move(layers));
    input.options = shared(uniform_settings());
    input.session = 11;
    input.revision = 4;
    return input;
}

json size_record(const char* size, double diameter, double extra, double hole) {
    return {{"kind", "image"}, {"size", size}, {"diameter70s", diameter}, {"holeExtra", extra}, {"holeDiameter70s", hole}};
}

// A mixed-size layout whose owners are the given records; each stone names its owner.
ExportInput mixed_input(const json& owners, const json& stones, json layers = json::array({{{"color", "#112233"}, {"hidden", false}}, {{"color", "#445566"}, {"hidden", true}}})) {
    // The uniform settings stay in the input beside the owner records, so a test can give the two
    // different sizes and see which one decided the card.
    ExportInput input = uniform_input(stones, std::move(layers));
    input.mixed = shared({{"version", 1}, {"catalog70s", "nominal70s-v1"}, {"objects", owners}});
    return input;
}

// The id is built from x with std::to_string, so x = 5 gives "s70a-5.000000". Two stones of one
// layout need different x values or they would share an id.
json owned_stone(const std::string& owner, double x, int color = 0) {
    json stone = {{"x", x}, {"y", 5}, {"color", color}, {"owner70a", owner}, {"id70a", "s70a-" + std::to_string(x)}};
    if (owner.starts_with("rr06-")) stone["layerRR06"] = "layer-1";
    return stone;
}

// The default argument makes a new, unraised flag for each call, so one test's cancellation cannot
// leak into another export.
std::expected<ExportFile, std::string> cards(const ExportInput& input, CancelFlag cancel = make_cancel_flag()) {
    return export_cut_test_cards(input, cancel);
}

// Fixes the whole card text for a 3 mm hole. The requested size is the middle row, with two rows
// below it and two above in 0.1 mm steps: 2.8, 2.9, 3.0, 3.1, 3.2.
TEST(CutTestCards, CardText) {
    auto card = write_cut_test_card("SS10", 30000);
    ASSERT_TRUE(card) << reason(card);
    std::string expected =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"90mm\" height=\"90mm\" viewBox=\"0 0 90 90\">\n"
        "<title>Corvenstead SS10 cut-test card</title>\n"
        "<desc>Five holes per row. Top to bottom (mm): 2.8000, 2.9000, 3.0000, 3.1000, 3.2000. Verify size on import "
        "and test on actual material.</desc>\n"
        "<g fill=\"#000000\">\n";
    // Radii are half the row diameters, written with five decimals: 2.9 / 2 = 1.45000.
    const char* radii[] = {"1.40000", "1.45000", "1.50000", "1.55000", "1.60000"};
    // Circles run row by row, left to right within a row. The centres use the same 16 mm pitch
    // both ways, 12 to 76, which leaves 12 mm to the right and bottom edges of the 90 mm card too.
    // The order matters because the text is compared whole.
    for (int k = 0; k < 5; ++k)
        for (const int cx : {12, 28, 44, 60, 76})
            expected += "<circle cx=\"" + std::to_string(cx) + "\" cy=\"" + std::to_string(12 + 16 * k) + "\" r=\"" +
                        radii[k] + "\"/>\n";
    expected += "</g>\n</svg>\n";
    EXPECT_EQ(*card, expected);
    // The card converts to points as every cutting SVG does.
    EXPECT_TRUE(convert_cutting_svg_to_points(*card, make_cancel_flag()).has_value());
}

// Checks how the five rows are placed near the ends of the accepted range, and that both ends,
// 8000 and 140000 units, are themselves accepted.
TEST(CutTestCards, RowDiametersAndLimits) {
    struct Case {
        std::int64_t hole;
        const char* rows;   // "" refused
        const char* first_r;
    };
    // The window of rows is shifted, not cut, at the limits. 10000 is centred, 0.8 to 1.2, but
    // 8000 would start at 0.6, so it gets the same rows as 10000. 140000 would end at 14.2, so its
    // rows stop at 14.0 and start at 13.6. For 22001 the first diameter 2.0001 halves to 1.00005,
    // which needs all five decimals of the radius.
    const Case cases[] = {
        {10000, "0.8000, 0.9000, 1.0000, 1.1000, 1.2000", "0.40000"},
        {8000, "0.8000, 0.9000, 1.0000, 1.1000, 1.2000", "0.40000"},
        {140000, "13.6000, 13.7000, 13.8000, 13.9000, 14.0000", "6.80000"},
        {22001, "2.0001, 2.1001, 2.2001, 2.3001, 2.4001", "1.00005"},
        {140001, "", ""},
        {7999, "", ""},
        {-30000, "", ""},
    };
    for (const Case& c : cases) {
        auto card = write_cut_test_card("SS6", c.hole);
        // An empty `rows` text marks a refused hole, and the remaining checks do not apply to it.
        if (*c.rows == 0) {
            EXPECT_EQ(reason(card), "Invalid calibration hole diameter") << c.hole;
            continue;
        }
        ASSERT_TRUE(card) << reason(card);
        // The search text includes "(mm): " before the list and ". Verify" after it, so an extra
        // row at either end would fail the match.
        EXPECT_NE(card->find(std::string("(mm): ") + c.rows + ". Verify"), std::string::npos) << c.hole;
        EXPECT_NE(card->find(std::string("<circle cx=\"12\" cy=\"12\" r=\"") + c.first_r + "\"/>"), std::string::npos)
            << c.hole;
    }
}

// Covers the uniform path, where neither the stones nor the layers influence the card, and the
// order of the settings checks.
TEST(CutTestCards, UniformLayoutIsOneCardFromTheSettings) {
    // Every stone hidden, and stones the collection never reads: still the settings' card.
    const json stones = json::array({{{"x", 1}, {"y", 1}, {"color", 0}}, "not a stone"});
    auto file = cards(uniform_input(stones, json::array({{{"color", "#112233"}, {"hidden", true}}})));
    ASSERT_TRUE(file) << reason(file);
    EXPECT_EQ(file->format, "svg");
    EXPECT_EQ(file->owner, "main");
    EXPECT_EQ(file->session, 11u);
    EXPECT_EQ(file->revision, 4u);
    // The single card is exactly what the writer returns, still in millimetres. The members of a
    // package are converted to points instead.
    EXPECT_EQ(file->bytes, write_cut_test_card("SS10", 30000).value_or(""));

    // A null value means the key is removed from the settings. An empty error means the export
    // must succeed.
    struct Case {
        const char* key;
        json value;
        const char* error;
    };
    // One key changes per row and the other settings keep their uniform values, so diameter 13.8
    // is added to holeExtra 0.2 and holeExtra 11.4 to diameter 2.8.
    const Case cases[] = {
        {"size", nullptr, "Missing stone size"},
        {"size", 10, "Missing stone size"},
        {"diameter", "2.8", "Invalid native export numeric setting"},
        {"holeExtra", nullptr, "Invalid native export numeric setting"},
        {"holeExtra", 11.4, "Invalid calibration hole diameter"},  // 14.2 mm
        {"diameter", 13.8, ""},                                    // 14.0 mm
        {"diameter", 0.6, ""},                                     // 0.8 mm
        {"diameter", 0.5999, "Invalid calibration hole diameter"}, // 0.7999 mm
    };
    for (const Case& c : cases) {
        ExportInput input = uniform_input();
        // Copies the document first because input.options points to const JSON.
        json settings = *input.options;
        if (c.value.is_null())
            settings.erase(c.key);
        else
            settings[c.key] = c.value;
        input.options = shared(settings);
        EXPECT_EQ(reason(cards(input)), c.error) << c.key << " " << c.value.dump();
    }
    // The size name is text from the settings: markup in it is escaped in the title.
    ExportInput odd = uniform_input();
    json settings = *odd.options;
    settings["size"] = "A<&>";
    odd.options = shared(settings);
    auto escaped = cards(odd);
    ASSERT_TRUE(escaped) << reason(escaped);
    // Each character is escaped once: the ampersands that "&lt;" and "&gt;" bring in must not be
    // escaped again.
    EXPECT_NE(escaped->bytes.find("<title>Corvenstead A&lt;&amp;&gt; cut-test card</title>"), std::string::npos);
}

// Four stones give two cards. The two "image" stones share one combination, and the SS6 stone on
// the hidden layer 1 changes nothing because another SS6 stone is visible.
TEST(CutTestCards, MixedLayoutPackagesOneCardPerCombination) {
    const json owners = {{"image", size_record("SS10", 2.8, 0.2, 3.0)}, {"rr06-SS6", size_record("SS6", 2.0, 0.2, 2.2)}};
    const json stones = json::array({owned_stone("image", 5), owned_stone("rr06-SS6", 10), owned_stone("image", 15),
                                     owned_stone("rr06-SS6", 20, 1)});
    auto file = cards(mixed_input(owners, stones));
    ASSERT_TRUE(file) << reason(file);
    EXPECT_EQ(file->format, "zip");
    EXPECT_EQ(file->owner, "main");
    EXPECT_EQ(file->session, 11u);
    EXPECT_EQ(file->revision, 4u);
    // Names carry the hole without trailing zeros, 3 and 2.2. SS10 comes before SS6 because the
    // sizes sort as text, and the readme is last.
    EXPECT_EQ(member_names(file->bytes),
              (std::vector<std::string>{"SS10-hole-3-cut-test.svg", "SS6-hole-2.2-cut-test.svg", "Readme.txt"}));
    EXPECT_EQ(member_bytes(file->bytes, "Readme.txt"),
              "Corvenstead cut-test cards. One card per visible size/hole combination.\n"
              "Each card has five holes per row, with 0.10 mm diameter increments. Keep SVG at original size.\n"
              "SS10-hole-3-cut-test.svg: top to bottom, 2.8000, 2.9000, 3.0000, 3.1000, 3.2000 mm\n"
              "SS6-hole-2.2-cut-test.svg: top to bottom, 2.0000, 2.1000, 2.2000, 2.3000, 2.4000 mm\n");
    // Cards inside the package are in points.
    const std::string card = member_bytes(file->bytes, "SS6-hole-2.2-cut-test.svg");
    // 90 mm is 90 * 72 / 25.4 = 255.11811024 pt, rounded to eight decimals.
    EXPECT_NE(card.find("width=\"255.11811024pt\""), std::string::npos);
    // The fallback "?" keeps a failed conversion from matching the member's bytes.
    EXPECT_EQ(card, convert_cutting_svg_to_points(write_cut_test_card("SS6", 22000).value_or(""), make_cancel_flag())
                        .value_or("?"));
}

// Walks the borders between the paths: one visible combination, none at all, bad colour indexes,
// unusual hidden flags, and which error wins when the export is refused.
TEST(CutTestCards, MixedLayoutEdges) {
    const json owners = {{"image", size_record("SS10", 2.8, 0.2, 3.0)}, {"rr06-SS6", size_record("SS6", 2.0, 0.2, 2.2)}};
    // Only the SS10 stones are visible: one card, not a package.
    auto single = cards(mixed_input(owners, json::array({owned_stone("image", 5), owned_stone("rr06-SS6", 10, 1)})));
    ASSERT_TRUE(single) << reason(single);
    EXPECT_EQ(single->format, "svg");
    EXPECT_NE(single->bytes.find("Corvenstead SS10 cut-test card"), std::string::npos);
    // No visible stone at all: the settings decide (their size differs from every owner's).
    ExportInput hidden = mixed_input(owners, json::array({owned_stone("rr06-SS6", 10, 1)}));
    // The owners only know SS10 and SS6, so SS12 in the title can only come from the settings.
    json settings = *hidden.options;
    settings["size"] = "SS12";
    hidden.options = shared(settings);
    auto from_settings = cards(hidden);
    ASSERT_TRUE(from_settings) << reason(from_settings);
    EXPECT_NE(from_settings->bytes.find("Corvenstead SS12 cut-test card"), std::string::npos);
    // One stone with an out-of-range colour index fails the whole export; the hole radii, which
    // run first, already refuse it.
    EXPECT_EQ(reason(cards(mixed_input(owners, json::array({owned_stone("image", 5), owned_stone("image", 9, 2)})))),
              "Invalid retained mixed color index");
    const json layers = json::array({{{"color", "#112233"}}});
    // With one layer, index 0 is the sole valid value. The list tries one past the end, a
    // negative, a float equal to zero, a text and null, so the index must be a JSON integer as
    // well as in range.
    for (const json& index : {json(1), json(-1), json(0.0), json("0"), json()})
        EXPECT_EQ(reason(resolve_stone_visibility(layers, {{"color", index}})), "Invalid stone color index") << index;
    EXPECT_EQ(reason(resolve_stone_visibility(layers, "stone")), "Invalid stone color index");
    // The fallback is visible, so an error here would fail the comparison and not pass for a
    // hidden stone. The layer has no colour, which a hidden layer may lack without being refused.
    EXPECT_EQ(resolve_stone_visibility(json::array({{{"hidden", true}}}), {{"color", 0}}).value_or(StoneVisibility{true, "?"}).visible,
              false);
    // A layer the stage draws hidden (1 or a text from a file) keeps its stones off the card; 0 does not.
    for (const json& flag : {json(1), json("yes")}) {
        EXPECT_EQ(resolve_stone_visibility(json::array({{{"hidden", flag}, {"color", "#abcdef"}}}), {{"color", 0}})
                      .value_or(StoneVisibility{true, "?"})
                      .visible,
                  false)
            << flag;
    }
    EXPECT_EQ(resolve_stone_visibility(json::array({{{"hidden", 0}, {"color", "#abcdef"}}}), {{"color", 0}})
                  .value_or(StoneVisibility{})
                  .colour,
              "#abcdef");
    // The hole radii are checked first: an owner model the export refuses.
    ExportInput refused = mixed_input(owners, json::array({owned_stone("image", 5)}));
    json options = *refused.options;
    options["density"] = 90;
    refused.options = shared(options);
    EXPECT_EQ(reason(cards(refused)),
              "Retained mixed export requires its accepted owner model, full density and zero axis spacing");
    // A visible layer whose colour is not text.
    EXPECT_EQ(reason(cards(mixed_input(owners, json::array({owned_stone("image", 5)}), json::array({{{"color", 1}}})))),
              "Invalid color");

    // One raised flag is given to both a mixed and a uniform export, and both must report the same
    // text.
    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(cards(mixed_input(owners, json::array({owned_stone("image", 5)})), cancel)),
              "Native cutting export cancelled");
    EXPECT_EQ(reason(cards(uniform_input(), cancel)), "Native cutting export cancelled");
}

// `count` owners, each with its own hole diameter (3 mm upward in 0.01 mm steps).
ExportInput many_combinations(int count) {
    json owners = json::object();
    json stones = json::array();
    for (int i = 0; i < count; ++i) {
        const std::string key = "t65-o" + std::to_string(i);
        // Each value is formed from whole units and divided once, so i = 1 gives the double
        // nearest 3.01. Adding 0.01 repeatedly would gather rounding error. The diameter runs 0.2
        // below the hole, 2.81 for 3.01, in step with holeExtra.
        const double hole = (30000 + 100 * i) / 10000.0;
        const double diameter = (28000 + 100 * i) / 10000.0;
        owners[key] = {{"size", "SS10"}, {"diameter70s", diameter}, {"holeExtra", 0.2}, {"holeDiameter70s", hole}};
        // The owner key is repeated in owner70a, text65 and id70a, so each stone belongs to its
        // own owner and has a unique id.
        stones.push_back({{"x", 1 + i}, {"y", 1}, {"color", 0}, {"owner70a", key}, {"text65", key}, {"id70a", key}});
    }
    ExportInput input = uniform_input(std::move(stones));
    input.mixed = shared({{"version", 1}, {"catalog70s", "nominal70s-v1"}, {"objects", std::move(owners)}});
    return input;
}

// Follows one stone through both lookups and then exports the whole layout. All three owners are
// SS10, so the hole alone separates the cards.
TEST(CutTestCards, OneCardPerOwnerHole) {
    const ExportInput input = many_combinations(3);
    auto visibility = resolve_stone_visibility(*input.layers, (*input.stones)[1]);
    ASSERT_TRUE(visibility) << reason(visibility);
    EXPECT_TRUE(visibility->visible);
    EXPECT_EQ(visibility->colour, "#112233");
    auto combination = resolve_stone_combination(input, (*input.stones)[1]);
    ASSERT_TRUE(combination) << reason(combination);
    EXPECT_EQ(combination->size, "SS10");
    // Stone 1 has a 3.01 mm hole, which is 30100 units.
    EXPECT_EQ(combination->hole_units, 30100);
    auto file = cards(input);
    ASSERT_TRUE(file) << reason(file);
    EXPECT_EQ(member_names(file->bytes), (std::vector<std::string>{"SS10-hole-3-cut-test.svg",
                                                                   "SS10-hole-3.01-cut-test.svg",
                                                                   "SS10-hole-3.02-cut-test.svg", "Readme.txt"}));
}

// Calls the packer directly with hand-made combinations, so the limit can be tested without a
// layout of that size.
TEST(CutTestCards, PackageLimit) {
    const ExportInput input = uniform_input();
    std::set<CutTestCombination> combinations;
    // The hole differs for each i, from 20000 to 25110, so the set keeps all 512 entries although
    // the size names repeat every four.
    for (int i = 0; i < 512; ++i) combinations.insert({"SS" + std::to_string(i % 4), 20000 + 10 * i});
    auto packed = pack_cut_test_cards(input, combinations, make_cancel_flag());
    ASSERT_TRUE(packed) << reason(packed);
    EXPECT_EQ(packed->format, "zip");
    // 512 cards and the readme.
    EXPECT_EQ(member_names(packed->bytes).size(), 513u);
    // The 513th combination is valid in itself, so the count is what causes the refusal.
    combinations.insert({"SS9", 30000});
    EXPECT_EQ(reason(pack_cut_test_cards(input, combinations, make_cancel_flag())),
              "Too many calibration combinations for one package");
    // A hole out of range fails the whole package; a package member cancelled by the writer.
    EXPECT_EQ(reason(pack_cut_test_cards(input, {{"SS6", 22000}, {"SS6", 140001}}, make_cancel_flag())),
              "Invalid calibration hole diameter");
    // The size becomes part of the member name, and the space in "SS 6" is not accepted there.
    EXPECT_EQ(reason(pack_cut_test_cards(input, {{"SS 6", 22000}, {"SS6", 30000}}, make_cancel_flag())),
              "Unsafe native tile filename");
}

// A radius is (diameter + holeExtra) / 2, one per stone in stone order. The settings are read even
// when there are no stones, so a bad holeExtra fails an empty layout.
TEST(HoleRadii, UniformAndMixedRules) {
    struct Case {
        const char* name;
        json diameter;
        json extra;
        int stones;
        std::vector<double> radii;  // empty with error
        const char* error;
    };
    // 50 with an extra of -1 gives 49 / 2 = 24.5. The cards would refuse a 49 mm hole, but this
    // function does not apply their limits.
    const Case cases[] = {
        {"2.8 + 0.2", 2.8, 0.2, 3, {1.5, 1.5, 1.5}, ""},
        {"integer 3 + 0", 3, 0, 2, {1.5, 1.5}, ""},
        {"no stones", 2.8, 0.2, 0, {}, ""},
        {"no range check", 50, -1, 1, {24.5}, ""},
        {"holeExtra missing", 2.8, nullptr, 0, {}, "Invalid native export numeric setting"},
        {"holeExtra text", 2.8, "0.2", 0, {}, "Invalid native export numeric setting"},
        {"diameter text", "2.8", 0.2, 2, {}, "Invalid native export numeric setting"},
    };
    for (const Case& c : cases) {
        json stones = json::array();
        for (int i = 0; i < c.stones; ++i) stones.push_back({{"x", i}, {"y", 0}, {"color", 0}});
        ExportInput input = uniform_input(stones);
        json settings = *input.options;
        settings["diameter"] = c.diameter;
        if (c.extra.is_null())
            settings.erase("holeExtra");
        else
            settings["holeExtra"] = c.extra;
        input.options = shared(settings);
        auto radii = stone_hole_radii(input);
        EXPECT_EQ(reason(radii), c.error) << c.name;
        if (radii) {
            // The doubles are compared exactly, without a tolerance.
            EXPECT_EQ(*radii, c.radii) << c.name;
        }
    }
    // A mixed-size layout never reads the settings' diameter.
    const json owners = {{"image", size_record("SS10", 2.8, 0.2, 3.0)}, {"rr06-SS6", size_record("SS6", 2.0, 0.2, 2.2)}};
    ExportInput mixed = mixed_input(owners, json::array({owned_stone("image", 5), owned_stone("rr06-SS6", 10)}));
    json settings = *mixed.options;
    // Text here makes a uniform layout fail, so success shows that the owner records supplied the
    // diameters: 3.0 / 2 = 1.5 and 2.2 / 2 = 1.1.
    settings["diameter"] = "broken";
    mixed.options = shared(settings);
    EXPECT_EQ(stone_hole_radii(mixed).value_or(std::vector<double>{}), (std::vector<double>{1.5, 1.1}));
}

// A clone must own separate documents yet compare equal, and a result file must carry the owner,
// session and revision of its input.
TEST(ExportFileRecords, ZipFileAndClone) {
    ExportInput input = mixed_input(json::object(), json::array({owned_stone("image", 5)}));
    input.legacy = true;
    const ExportInput copy = clone_export_input(input);
    EXPECT_TRUE(owner_models_equal(copy, input));
    EXPECT_EQ(copy.legacy, true);
    EXPECT_NE(copy.stones.get(), input.stones.get());
    EXPECT_NE(copy.layers.get(), input.layers.get());
    EXPECT_NE(copy.options.get(), input.options.get());
    EXPECT_NE(copy.mixed.get(), input.mixed.get());
    ExportInput uniform = uniform_input();
    // A uniform input has no `mixed` document, and cloning must keep that null, since it is what
    // tells the two kinds of layout apart.
    EXPECT_EQ(clone_export_input(uniform).mixed, nullptr);

    // The input is moved from here, so the rest of the test uses `copy`. The bytes are stored as
    // given; "PK" alone is not an archive and is still accepted.
    const ExportFile file = zip_export_file(std::move(input), "PK");
    EXPECT_EQ(file.owner, "main");
    EXPECT_EQ(file.bytes, "PK");
    EXPECT_EQ(file.format, "zip");
    EXPECT_EQ(file.session, 11u);
    EXPECT_EQ(file.revision, 4u);

    // A package is the stored archive of its members around the same record; the archive's
    // failures pass through.
    const std::vector<PackageMember> members = {{"Readme.txt", "read me"}, {"b.txt", "b"}};
    auto written = write_zip_export_file(copy, members, make_cancel_flag());
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(written->bytes, write_stored_zip(members, make_cancel_flag()).value_or(""));
    EXPECT_EQ(written->format, "zip");
    EXPECT_EQ(written->session, 11u);
    EXPECT_EQ(written->revision, 4u);
    const CancelFlag cancelled = make_cancel_flag();
    raise_cancel_flag(cancelled);
    EXPECT_EQ(reason(write_zip_export_file(copy, members, cancelled)), kTileCancelled);
}

}  // namespace
}  // namespace corv
