// The lettering half of an owned glyph generation: the raster and the page's records against the
// planned text, the refinement's answer, the new stone records, and their merge into the project
// with the key order the saved project follows.

#include "lettering/owned_glyph_merge.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/ordered_json_writer.hpp"
#include "common/reason.hpp"
#include "lettering/glyph_job_fixtures.hpp"
#include "lettering/owned_glyph_stones.hpp"
#include "lettering/retained_lettering_fixtures.hpp"
#include "lettering/retained_text.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// Follows a glyph job through the steps after its plan. The raster size and the page's records are
// checked against the planned text, the refinement's answer is read, its points become numbered
// stone records, and those are merged into the project. The merge tests share merge_on, which runs
// prepare_glyph_begin, new_stones_of, merge_owned_glyphs and the ordered writer in that order and
// gives back the first refusal of the plan, the merge or the writer. They look at the JSON values
// and at the saved text, because the stored key order can be seen just in the text.
TEST(GlyphGeneration, RasterAndRecordsAgainstThePlannedText) {
    PreparedGlyphJob prepared;
    prepared.spec = {{"id", "t65-x"}, {"text", "AB C"}};
    // Three by two pixels at four bytes a pixel make the 24 bytes accepted below.
    prepared.raster_width = 3;
    prepared.raster_height = 2;
    const json boxes = json::array({{{"text", "AB C"}}});
    auto glyph = [](const char* c, int line, int index) { return json{{"char", c}, {"line", line}, {"index", index}}; };
    // Lines and positions count from one. The space in "AB C" has no record but takes position 3,
    // which puts C at 4.
    const json three = json::array({glyph("A", 1, 1), glyph("B", 1, 2), glyph("C", 1, 4)});
    EXPECT_TRUE(check_glyph_generation_shape(prepared, 24, boxes, three));
    // The byte count has to match exactly, so one short and one over both refuse.
    for (std::size_t bytes : {23u, 25u})
        EXPECT_EQ(check_glyph_generation_shape(prepared, bytes, boxes, three).error(), kGlyphShapeMismatch);
    // Two records against three visible characters.
    EXPECT_EQ(check_glyph_generation_shape(prepared, 24, boxes, json::array({three[0], three[1]})).error(),
              kGlyphShapeMismatch);
    // The raster and the records fit here; what differs is the box's text, "AB" instead of "AB C".
    EXPECT_EQ(check_glyph_generation_shape(prepared, 24, json::array({{{"text", "AB"}}}), three).error(),
              kGlyphShapeMismatch);

    struct Case {
        const char* text;
        json glyphs;
        bool matches;
    };
    const Case cases[] = {
        {"AB C", three, true},
        {"AB C", json::array({glyph("A", 1, 1), glyph("B", 1, 2), glyph("C", 1, 3)}), false},
        {"Hi\nYo", json::array({glyph("H", 1, 1), glyph("i", 1, 2), glyph("Y", 2, 1), glyph("o", 2, 2)}), true},
        {"Hi\nYo", json::array({glyph("H", 1, 1), glyph("i", 1, 2), glyph("Y", 1, 3), glyph("o", 1, 4)}), false},
        // A no-break space needs no record but counts in the position; so does U+0085.
        {"A\u00A0B", json::array({glyph("A", 1, 1), glyph("B", 1, 3)}), true},
        {"A\u0085B", json::array({glyph("A", 1, 1), glyph("B", 1, 3)}), true},
        {"\u00C9", json::array({glyph("\u00C9", 1, 1)}), true},
        {"\u00C9", json::array({glyph("E", 1, 1)}), false},
        {"AB", json::array({glyph("A", 1, 1), json{{"char", "B"}, {"line", 1}, {"index", -2}}}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(match_glyph_records(json{{"text", c.text}}, c.glyphs).has_value(), c.matches) << c.text;
        if (!c.matches) {
            EXPECT_EQ(match_glyph_records(json{{"text", c.text}}, c.glyphs).error(),
                      "Native glyph metrics do not match requested text");
        }
    }
    // A, B, C and U+FEFF make four. The no-break space, the line feed and U+3000 are white space
    // and are left out.
    EXPECT_EQ(count_glyph_characters("A\u00A0B\nC\u3000\uFEFF"), 4u);  // U+FEFF is no White_Space
}

TEST(GlyphGeneration, ReadingTheRefinement) {
    // Builds a list of n identical points; these rows are about the number of points and not their
    // places.
    auto points = [](std::size_t n) {
        json list = json::array();
        for (std::size_t i = 0; i < n; ++i) list.push_back({{"x", 1}, {"y", 2}});
        return list;
    };
    const json audit = {{"elapsedMS", 3.5}, {"reason", "kept"}};
    struct Case {
        const char* what;
        json result;
        std::string_view refusal;
    };
    // Between 1 and 50,000 points are accepted, both ends included, and the two counts just
    // outside share one message, also when there are too many. A null `refusal` counts as none,
    // while a text there is passed on word for word even though points and audit are present.
    const Case cases[] = {
        {"one point", {{"points", points(1)}, {"audit", audit}}, ""},
        {"50,000 points", {{"points", points(50'000)}, {"audit", audit}}, ""},
        {"null refusal", {{"refusal", nullptr}, {"points", points(1)}, {"audit", audit}}, ""},
        {"refusal", {{"refusal", "Too thin to read"}, {"points", points(1)}, {"audit", audit}}, "Too thin to read"},
        {"no points", {{"points", points(0)}, {"audit", audit}}, "Too few native text stones"},
        {"50,001 points", {{"points", points(50'001)}, {"audit", audit}}, "Too few native text stones"},
        {"no audit", {{"points", points(1)}}, "Missing native glyph audit"},
    };
    for (const Case& c : cases) {
        auto read = read_glyph_refinement(c.result);
        if (c.refusal.empty()) {
            ASSERT_TRUE(read) << c.what << ": " << reason(read);
            // `elapsedMS` is dropped from the audit on reading, and the other member stays.
            EXPECT_EQ(read->audit, (json{{"reason", "kept"}})) << c.what;
        } else {
            ASSERT_FALSE(read) << c.what;
            EXPECT_EQ(read.error(), c.refusal) << c.what;
        }
    }
}

// Stands for a refinement that has already been read: the given centres in order, with a fixed
// audit.
RefinedGlyphs refined_at(const std::vector<std::pair<double, double>>& centres) {
    RefinedGlyphs refined;
    refined.points = json::array();
    for (const auto& [x, y] : centres) refined.points.push_back({{"x", x}, {"y", y}});
    refined.audit = {{"reason", "kept"}};
    return refined;
}

TEST(GlyphGeneration, NewStoneRecords) {
    const json spec = {{"id", "t65-native-7-3-0"}};
    // 41 is the last stone number in use, so the new stones take 42, 43 and 44, while their
    // ordinals and anchors count from 0.
    auto stones = build_new_text_stones(spec, refined_at({{1, 2}, {3, 4}, {5, 6}}), "[1,2]", 41, make_cancel_flag());
    ASSERT_TRUE(stones) << reason(stones);
    ASSERT_EQ(stones->size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        const json& stone = (*stones)[k];
        EXPECT_EQ(stone["id70a"], "s70a-" + std::to_string(42 + k));
        EXPECT_EQ(stone["anchorId"], "t65-native-7-3-0:" + std::to_string(k));
        EXPECT_EQ(stone["textOrdinal65"], k);
        EXPECT_EQ(stone["textTotal65"], 3u);
        EXPECT_EQ(stone["textPhysical65"], "[1,2]");
        EXPECT_EQ(stone["homeX"], stone["x"]);
        // The audit describes the whole text and is stored once, on the first stone.
        EXPECT_EQ(stone.contains("audit66"), k == 0);
    }
    EXPECT_EQ((*stones)[0]["audit66"], (json{{"reason", "kept"}}));

    // Stone numbers end at 2^53 - 1, up to which a double represents whole numbers exactly.
    // Starting after `last - 1`, the first stone would take `last` and the second would need 2^53,
    // so the pair is refused.
    const std::uint64_t last = (std::uint64_t{1} << 53) - 1;
    auto exhausted = build_new_text_stones(spec, refined_at({{1, 2}, {3, 4}}), "[]", last - 1, make_cancel_flag());
    EXPECT_EQ(exhausted.error(), "Native text identity exhausted");
    CancelFlag cancelled = make_cancel_flag();
    raise_cancel_flag(cancelled);
    // The flag is raised before the call, so even a single valid point gives the cancelled
    // refusal.
    EXPECT_EQ(build_new_text_stones(spec, refined_at({{1, 2}}), "[]", 0, cancelled).error(), kGlyphCancelled);
}

// ---- the merge, on the two-text project of the retained lettering fixture (100 x 80 mm) ----

json hi_params() {
    // The colour is one the project does not have yet, so the merge adds it to the end of the
    // palette. Tests that want an existing colour override it.
    return {{"text", "Hi"}, {"size", "SS8"}, {"extra", 0.2}, {"em", 10}, {"x", 60}, {"y", 30}, {"color", "#22aa44"}};
}

// Keeps the plan beside the results, so that a test can compare the merged project with the id,
// the options and the captured document it came from.
struct Merged {
    PreparedGlyphJob prepared;
    GlyphPreview preview;
    std::string text;  // the new document as it would be saved
};

// The new stones of a plan at three free places right of the image row.
json new_stones_of(const PreparedGlyphJob& prepared) {
    auto signature = retained_text_physical_signature(prepared.context, prepared.spec);
    EXPECT_TRUE(signature) << reason(signature);
    // The project's own 16 stones use the numbers up to 16, so the new ones start at 17.
    auto stones = build_new_text_stones(prepared.spec, refined_at({{60, 25}, {66, 25}, {72, 25}}),
                                        signature.value_or(""), 16, make_cancel_flag());
    EXPECT_TRUE(stones) << reason(stones);
    // With no stones built, an empty list goes on to the merge; the failed expectation above has
    // already marked the test.
    return stones.value_or(json::array());
}

std::expected<Merged, std::string> merge_on(ActivationContext context, const json& params,
                                            const std::optional<std::string>& id = std::nullopt) {
    // The context is moved into the plan, so the later steps reach the project through `prepared`
    // and not through the parameter.
    auto prepared = prepare_glyph_begin(std::move(context), test::read_params(params), id);
    if (!prepared) return std::unexpected(prepared.error());
    auto preview = merge_owned_glyphs(*prepared, new_stones_of(*prepared), {{"reason", "kept"}}, make_cancel_flag());
    if (!preview) return std::unexpected(preview.error());
    // The document and its order go to the writer together: the first holds the values, the second
    // the sequence in which the keys were stored.
    auto text = encode_ordered_project_json(preview->document, &preview->order);
    if (!text) return std::unexpected(text.error());
    return Merged{std::move(*prepared), std::move(*preview), std::move(*text)};
}

std::vector<std::string> text_owners(const json& stones) {
    std::vector<std::string> owners;
    // A stone without `text65` belongs to no text and shows as "-", so the image's stones can be
    // told from lettering in the list.
    for (const json& stone : stones) owners.push_back(stone.value("text65", std::string("-")));
    return owners;
}

// Removes the member together with the comma before it, which leaves valid JSON as long as it is
// not the stone's first member. Both spellings of the colour are tried.
std::string without_literal(std::string stone) {
    for (const char* literal : {R"(,"literalHex65":"#ABCDEF")", R"(,"literalHex65":"#abcdef")"}) {
        if (auto at = stone.find(literal); at != std::string::npos) stone.erase(at, std::string(literal).size());
    }
    return stone;
}

TEST(GlyphMerge, NewLetteringComesLastAndKeepsEveryStoredOrder) {
    test::LetteringSession session(test::lettering_project_text());
    auto merged = merge_on(session.context(), hi_params());
    ASSERT_TRUE(merged) << reason(merged);
    const std::string id = merged->prepared.spec["id"];
    const json& stones = merged->preview.document["base"]["stones"];
    // Ten image stones, three for each of the two stored texts, then the three new ones at the
    // end.
    std::vector<std::string> expected(10, "-");
    expected.insert(expected.end(), 3, test::kTextOne);
    expected.insert(expected.end(), 3, test::kTextTwo);
    expected.insert(expected.end(), 3, id);
    EXPECT_EQ(text_owners(stones), expected);

    // Plain and retained stones are written as they were stored (the second text less the colour
    // the composition consumed); the new ones in ascending key order.
    const std::string& text = merged->text;
    // The whole stored stone has to appear as one piece of text, so a moved key or a number
    // written differently fails here.
    for (int i = 0; i < 10; ++i) EXPECT_NE(text.find(test::lettering_image_stone(i)), std::string::npos) << i;
    for (int k = 0; k < 3; ++k) {
        EXPECT_NE(text.find(test::lettering_text_stone(test::kTextOne, 1, 40, k, 11 + k, false)), std::string::npos);
        EXPECT_NE(text.find(without_literal(test::lettering_text_stone(test::kTextTwo, 2, 60, k, 14 + k, true))),
                  std::string::npos);
    }
    EXPECT_NE(text.find(R"({"anchorId":")" + id + R"(:0","audit66":)"), std::string::npos);
    // The stored object has `text` before `id`, an order that sorting the keys would have changed.
    EXPECT_NE(text.find(R"("typography":{"objects":[{"text":"One","id":"t65-one","color":"#445566"},)"),
              std::string::npos);

    const json& preview = merged->preview.preview;
    EXPECT_EQ(preview["canApply"], true) << preview["check"].dump();
    EXPECT_TRUE(preview["warning"].is_null());
    EXPECT_EQ(preview["palette"].back(), "#22aa44");
    // Four entries where the same project has three when an existing colour is used, as the hidden
    // colour test below shows: the new colour brought its own, and it is visible.
    EXPECT_EQ(preview["visible"], json::array({true, true, true, true}));
    // The radii follow the stone list one for one, so index 0 is an image stone and index 12 the
    // last stone of the first text. A radius is half the hole: 3.0 / 2 = 1.5 and 2.6 / 2 = 1.3.
    EXPECT_EQ(preview["radii"].size(), stones.size());
    EXPECT_EQ(preview["radii"][0], 1.5);   // SS10 image: 3.0 mm holes
    EXPECT_EQ(preview["radii"][12], 1.3);  // SS8 text: 2.6 mm holes
    EXPECT_EQ(preview["spec"], merged->prepared.spec);
    EXPECT_EQ(merged->preview.document["typography"]["objects"].size(), 3u);
    EXPECT_EQ(merged->preview.document["mixed"], merged->prepared.mixed);
    // The captured document is untouched.
    EXPECT_EQ((*merged->prepared.context.document)["base"]["stones"].size(), 16u);
}

// The first text written out in full, so that it can be rebuilt.
ActivationContext rebuildable_context(bool hide_its_layer = false) {
    return test::edited_lettering_context([&](json& document) {
        json& object = document["typography"]["objects"][0];
        // The whole object is replaced, so its key order is set here as well, and the rebuild test
        // below checks that order at the end of the written object.
        object = {{"id", test::kTextOne}, {"text", "One"}, {"font", "sans"}, {"size", 10}, {"x", 30},
                  {"y", 40},          {"spacing", 0},  {"align", "left"}, {"rotation", 0}, {"color", "#445566"}};
        if (hide_its_layer) document["base"]["layers"][1]["hidden"] = true;
    });
}

TEST(GlyphMerge, RebuildTakesTheTextsPlace) {
    // Passing an id asks for a rebuild of that text; without one, a new text is created.
    auto merged = merge_on(rebuildable_context(), hi_params(), std::string(test::kTextOne));
    ASSERT_TRUE(merged) << reason(merged);
    std::vector<std::string> expected(10, "-");
    // The three new stones take positions 10 to 12, where the old three stood, and the second text
    // still follows them.
    expected.insert(expected.end(), 3, test::kTextOne);  // the new stones
    expected.insert(expected.end(), 3, test::kTextTwo);
    const json& stones = merged->preview.document["base"]["stones"];
    EXPECT_EQ(text_owners(stones), expected);
    // The numbers of the replaced stones are not given out again: 16 was the last one stored, so
    // the first new stone gets 17.
    EXPECT_EQ(stones[10]["id70a"], "s70a-17");  // numbered after every stored identity
    // The object keeps its index in the list as well as its id.
    EXPECT_EQ(merged->preview.document["typography"]["objects"][0]["text"], "Hi");
    // Members the stored object lacked come after its own, which keep their places.
    EXPECT_NE(merged->text.find(R"("x":60.0,"y":30.0,"holeExtra70a":0.2,"stoneSize70a":"SS8"})"), std::string::npos)
        << merged->text;
}

TEST(GlyphMerge, HiddenColourWarns) {
    json params = hi_params();
    params["color"] = "#445566";  // the first text's layer, hidden
    auto merged = merge_on(rebuildable_context(true), params);
    ASSERT_TRUE(merged) << reason(merged);
    const json& preview = merged->preview.preview;
    // A hidden layer does not stop the merge. The lettering is made, and the page is told that it
    // will not show.
    EXPECT_EQ(preview["warning"], kHiddenLetteringWarning);
    // The colour already had a layer, so none is added and that layer stays hidden.
    EXPECT_EQ(preview["visible"], json::array({true, false, true}));
}

TEST(GlyphMerge, OrphanedTextStonesRefuse) {
    const std::array<std::string, 2> stones_path = {"base", "stones"};
    const std::array<std::string, 2> objects_path = {"typography", "objects"};
    // Appends the value to the document and to the order tree in the same place. The two describe
    // the same array, so changing one alone would leave them with different lengths. The ASSERT
    // lines leave just this lambda on failure, not the test.
    auto with_extra = [](ActivationContext& context, std::span<const std::string> path, const json& value) {
        (*context.document)[path[0]][path[1]].push_back(value);
        auto nodes = point_order_array(*order_tree_get(context.order, path));
        ASSERT_TRUE(nodes);
        // The nodes are copied to a new list, extended and set again as a new array node; the
        // existing array node is not edited in place.
        std::vector<OrderNodePtr> list(nodes->begin(), nodes->end());
        list.push_back(*json_to_order_node(value));
        ASSERT_TRUE(order_tree_set(context.order, path, array_node(std::move(list))));
    };
    test::LetteringSession session(test::lettering_project_text());
    auto prepared = prepare_glyph_begin(session.context(), test::read_params(hi_params()), std::nullopt);
    ASSERT_TRUE(prepared) << reason(prepared);
    // Built once from the unedited plan and given to both jobs, so the refusals come from the
    // project and not from the stones.
    const json stones = new_stones_of(*prepared);

    PreparedGlyphJob ghost = *prepared;
    // The clone keeps the edit out of `prepared`, from which the second job is also made.
    ghost.context = clone_owned_job_context(prepared->context);
    // This stone names a text that the typography does not list.
    with_extra(ghost.context, stones_path, json{{"x", 90}, {"y", 70}, {"color", 0}, {"text65", "t65-ghost"}});
    PreparedGlyphJob twice = *prepared;
    twice.context = clone_owned_job_context(prepared->context);
    // Here the first text object is listed a second time, so its id no longer points to one
    // object.
    with_extra(twice.context, objects_path, (*prepared->context.document)["typography"]["objects"][0]);
    for (const PreparedGlyphJob* job : {&ghost, &twice}) {
        auto merged = merge_owned_glyphs(*job, stones, json::object(), make_cancel_flag());
        ASSERT_FALSE(merged);
        // An unlisted owner and a doubly listed one give the same refusal, and no merged project
        // is returned.
        EXPECT_EQ(merged.error(),
                  "Orphaned retained text cannot be dropped by native lettering; existing project retained");
    }
}

}  // namespace
}  // namespace corv
