// The whole owned image step on a retained mixed project written here, with a small real
// generation (a 64 x 64 two-colour source) or a generation double that answers a given layout.

#include "owned/owned_image_step.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "color/text_composition_limits.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/reason.hpp"
#include "document/save_validation.hpp"
#include "lettering/retained_text.hpp"
#include "owned/image_step_fixtures.hpp"
#include "owned/owned_generation_engines.hpp"
#include "owned/owned_image_fixtures.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// Bytes that count upwards make a change of byte order visible in the identity text.
constexpr GenerationGuid kCountingGuid = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                          0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
// The groups follow the array order with upper-case digits: the first four bytes give 00010203,
// not 03020100.
constexpr const char* kIdentity = "owned-image-00010203-0405-0607-0809-0A0B0C0D0E0F";
constexpr const char* kRoundedPortable = "rr22-portable-rounded-rgb-research-v1";

// The retained project: 40 image stones, no lettering, a 0.6 mm gap.
json retained_project() {
    // The new stones are numbered on from these 40, which is why the tests expect the first new id
    // to be s70a-41. The gap of 0.6 matches the one image_input gives the source.
    json document = test::image_owner_project(40, 0, false);
    document["base"]["options"]["gap"] = 0.6;
    return document;
}

// The same under "Original Image Colors", with the source's (empty) cluster list.
json original_colors_project() {
    json document = retained_project();
    // Both the retained policy here and the source's colour settings below say "original"; the
    // colour step tests later change only the policy.
    document["integration"]["color"] = {{"mode", "original"}, {"cap", 8}, {"nativeColorProfile70z", kRoundedPortable}};
    document["base"]["source"]["colorSettings"] = {{"mode", "original"}, {"clusters", json::array()}};
    return document;
}

// With keep_current off, the layers and the image owner's order are written anew; with it on,
// matching layers and that order survive. The input carries its own cancel flag, which the
// cancellation tests raise.
ImageRegenerationInput image_input(const json& document, bool keep_current = false) {
    return test::image_regeneration_input(document, test::two_colour_source(64, 100, 80, 0.6), keep_current);
}

// A fixed guid makes generationId and anchorId predictable, so the tests can compare them as whole
// strings.
ImageStepHooks counting_guid() {
    ImageStepHooks hooks;
    hooks.guid = [] { return std::optional<GenerationGuid>(kCountingGuid); };
    return hooks;
}

// Built on first use and then shared by the tests that run a real generation.
const GenerationEngines& real_engines() {
    static const GenerationEngines engines = program_generation_engines();
    return engines;
}

// A generation double: the filled engine answers `layout`, the manual workflow hands it back.
GenerationEngines answering(json layout, int* calls = nullptr) {
    GenerationEngines engines;
    // The closure owns the layout and returns a copy on each call, so one double can answer
    // repeatedly. The counter is only pointed to and must outlive the engines.
    engines.filled = [layout = std::move(layout), calls](const FilledEngineCall&) -> std::expected<json, std::string> {
        if (calls != nullptr) ++*calls;
        return layout;
    };
    // Handing back the core result untouched means that what the test crafted is what the later
    // checks see.
    engines.manual_workflow = [](const json& workflow, SharedJson, std::shared_ptr<PreviousStonesAhead>, std::shared_ptr<const WrittenStones>, const CancelFlag&) -> std::expected<json, std::string> {
        return workflow["core"]["result"];
    };
    return engines;
}

// Stones stand 4 mm apart, 20 to a row: stone 23 lands at x = 10 + 4 * 3 = 22 and y = 10 + 4 * 1 =
// 14. With 3 mm holes and a 0.6 mm gap, centres need 3.6 mm, so neighbours on this grid are clear
// of each other. All stones use colour 0, and the contract defaults to the filled one.
json crafted_layout(std::size_t stones, std::size_t colors, const char* contract = "prepared-filled-editor70z-v1") {
    json layout = {{"stones", json::array()},
                   {"palette", json::array()},
                   {"nativeContract", contract},
                   {"precision57b", {{"final", {{"pass", true}}}}}};
    for (std::size_t i = 0; i < stones; ++i) {
        layout["stones"].push_back({{"x", 10 + 4 * static_cast<double>(i % 20)},
                                    {"y", 10 + 4 * static_cast<double>(i / 20)},
                                    {"color", 0}});
    }
    // One digit is appended, so this gives six-digit colours only for up to ten entries; the tests
    // ask for nine at most.
    for (std::size_t i = 0; i < colors; ++i) layout["palette"].push_back("#00000" + std::to_string(i));
    return layout;
}

// ---------------------------------------------------------------------------------------------
// An independent reading of a saved result: every image stone's hole, from its owner's size,
// keeps the frame and the gap to every other stone, in units of 0.0001 mm.

std::int64_t units_of(const json& value) { return std::llround(value.get<double>() * 10000.0); }

// Starts from the saved text, so it tests what a later reader would get rather than the value in
// memory. Lengths are rounded to whole units first, which keeps the comparisons at the exact limit
// free of floating-point error. A failed ASSERT leaves only this helper, not the test that called
// it.
void expect_cutting_geometry_holds(const std::string& saved) {
    auto read = read_json(saved);
    ASSERT_TRUE(read) << "strict reader refused the saved text";
    const json& document = *read;
    const json& base = document["base"];
    const json& options = base["options"];
    const std::int64_t width = units_of(options["width"]);
    const std::int64_t height = units_of(options["height"]);
    const std::int64_t gap = units_of(options["gap"]);
    struct Hole {
        std::int64_t x, y, r;
    };
    std::vector<Hole> holes;
    for (const json& stone : base["stones"]) {
        const json& owner = document["mixed"]["objects"][stone["owner70a"].get<std::string>()];
        // The catalog's SS10 is 2.8 mm; the owner's hole adds its allowance.
        ASSERT_EQ(owner["size"], "SS10");
        // For an allowance of 0.2 this is 28000 + 2000 = 30000 units, a radius of 15000. The next
        // line also holds the owner's stored hole diameter to that sum, so the two cannot drift
        // apart unnoticed.
        const std::int64_t hole = units_of(json(2.8)) + units_of(owner["holeExtra"]);
        ASSERT_EQ(hole, units_of(owner["holeDiameter70s"]));
        holes.push_back({units_of(stone["x"]), units_of(stone["y"]), hole / 2});
    }
    // Without a stone, the loops below would pass having compared nothing.
    ASSERT_FALSE(holes.empty());
    for (std::size_t i = 0; i < holes.size(); ++i) {
        const Hole& a = holes[i];
        // A hole may touch the frame's edge but not cross it.
        EXPECT_TRUE(a.x - a.r >= 0 && a.y - a.r >= 0 && a.x + a.r <= width && a.y + a.r <= height) << "stone " << i;
        // Starting at i + 1 visits each pair once and never compares a stone with itself.
        for (std::size_t j = i + 1; j < holes.size(); ++j) {
            const Hole& b = holes[j];
            // Two radii of 15000 and a gap of 6000 give a reach of 36000, so centres exactly 3.6
            // mm apart still pass. Comparing squares avoids a root, and 64 bits are needed: 100 mm
            // is 1,000,000 units, whose square is 10^12.
            const std::int64_t dx = a.x - b.x, dy = a.y - b.y, reach = a.r + b.r + gap;
            EXPECT_GE(dx * dx + dy * dy, reach * reach) << "stones " << i << " and " << j;
        }
    }

    // The program's own inspection then judges the same stones, options and owners. Its checked
    // count has to equal the number of holes, so a pass that skipped stones would not be accepted.
    RadiusRequest request;
    request.schema = 1;
    request.algorithm = std::string(kRadiusAlgorithm);
    request.operation = "inspect";
    request.points = make_shared_json(base["stones"]);
    request.options = make_shared_json(options);
    request.model = make_shared_json(document["mixed"]);
    auto report = run_mixed_size_validation(request, make_cancel_flag());
    ASSERT_TRUE(report) << reason(report);
    EXPECT_EQ((*report)["pass"], true) << *report;
    EXPECT_EQ((*report)["checked"], holes.size());
}

// ---------------------------------------------------------------------------------------------

TEST(OwnedImageRegeneration, ALegacyProjectRegeneratesItsImageStones) {
    const json document = retained_project();
    const std::string text = test::compact(document);
    auto result = regenerate_owned_image_g160(image_input(document), real_engines(), counting_guid());
    ASSERT_TRUE(result) << reason(result);
    const json& layout = result->layout;
    const json& stones = result->preview.document["base"]["stones"];
    ASSERT_EQ(stones.size(), layout["stones"].size());
    // The loop works for any count, but stones[2] is read by index further down.
    ASSERT_GE(stones.size(), 3u);
    for (std::size_t i = 0; i < stones.size(); ++i) {
        const json& stone = stones[i];
        // Numbering goes on after the 40 retained stones even though those are replaced, so no new
        // stone takes over an old id.
        EXPECT_EQ(stone["id70a"], "s70a-" + std::to_string(41 + i));
        EXPECT_EQ(stone["owner70a"], "image");
        EXPECT_EQ(stone["generationId"], kIdentity);
        // The anchor joins the generation's identity to the stone's position in the list, counted
        // from 0, whereas the id runs on across generations.
        EXPECT_EQ(stone["anchorId"], std::string(kIdentity) + ":" + std::to_string(i));
        // A new stone's home is the place where it was generated.
        EXPECT_EQ(stone["homeX"], stone["x"]);
        EXPECT_EQ(stone["homeY"], stone["y"]);
    }
    EXPECT_EQ(stones[2]["anchorId"], std::string(kIdentity) + ":2");
    const json& layers = result->preview.document["base"]["layers"];
    ASSERT_EQ(layers.size(), layout["palette"].size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
        EXPECT_EQ(layers[i], json({{"color", layout["palette"][i]}, {"hidden", false}}));
    }
    // The radius is half the hole: (2.8 + 0.2) / 2 = 1.5.
    EXPECT_EQ(result->preview.radii, std::vector<double>(stones.size(), 1.5));
    EXPECT_EQ(result->preview.report["pass"], true);

    // Untouched members keep their places; the rewritten ones keep theirs too.
    auto saved = encode_ordered_project_json(result->preview.document, &result->preview.order);
    // The writer takes the member order from the preview's order tree, which is what the
    // comparison of keys below depends on.
    ASSERT_TRUE(saved) << reason(saved);
    // Lists the root members and then those of base, in written order. The text must parse and
    // contain base, since neither is checked here. The keys are copied out as strings because the
    // tree ends with the call.
    const auto root_keys = [](const std::string& t) {
        std::vector<std::string> keys;
        ProjectOrderTree tree = *parse_project_order_tree(t);
        for (std::size_t i = 0; i < tree.size(); ++i) keys.push_back(tree.key_at(i));
        const OrderNode* base = tree.child("base");
        for (std::size_t i = 0; i < base->size(); ++i) keys.push_back("base." + base->key_at(i));
        return keys;
    };
    // Comparing the lists catches a member that moved, vanished or was added, but says nothing
    // about values.
    EXPECT_EQ(root_keys(*saved), root_keys(text));
    EXPECT_TRUE(validate_project_save_g139(*saved)) << reason(validate_project_save_g139(*saved));
    expect_cutting_geometry_holds(*saved);
}

std::size_t input_root_size(const std::string& text) { return parse_project_order_tree(text)->size(); }

TEST(OwnedImageRegeneration, KeepingTheCurrentLayersKeepsTheImageOwnerOrderAndMatchingLayers) {
    json document = retained_project();
    auto first = regenerate_owned_image_g160(image_input(document), real_engines(), counting_guid());
    ASSERT_TRUE(first) << reason(first);
    const json palette = first->layout["palette"];
    ASSERT_GE(palette.size(), 1u);

    // A current layer of the first generated colour, in other letters' case, hidden, with a member.
    std::string upper = palette[0].get<std::string>();
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    document["base"]["layers"][1] = {{"color", upper}, {"hidden", true}, {"note", "kept"}};
    // The image owner's members in an order the plain value would not give them.
    const std::string text = test::compact(document);
    std::string reordered = text;
    const std::string plain = test::compact(document["mixed"]["objects"]["image"]);
    // A plain json value sorts its keys and would begin with diameter70s. Here that member is
    // last, so a rewritten node can be told from a kept one by its first key.
    const std::string shuffled =
        R"({"size":"SS10","kind":"image","holeExtra":0.2,"holeDiameter70s":3,"diameter70s":2.8})";
    // If the fragment were not found, the replace below would be given npos as its position and
    // throw.
    ASSERT_NE(reordered.find(plain), std::string::npos);
    reordered.replace(reordered.find(plain), plain.size(), shuffled);

    ImageRegenerationInput input = image_input(document, true);
    // The order comes from the reordered text, not from the document value, which cannot hold the
    // shuffled order.
    input.context = test::image_step_context(document, reordered);
    // Taken before the input is moved away. Later the pointer is only compared, not read through.
    const OrderNode* before = order_tree_get(input.context.order, clone_order_path(kMixedImagePath));
    ASSERT_NE(before, nullptr);
    auto kept = regenerate_owned_image_g160(std::move(input), real_engines(), counting_guid());
    ASSERT_TRUE(kept) << reason(kept);
    const OrderNode* after = order_tree_get(kept->preview.order, clone_order_path(kMixedImagePath));
    // Equal pointers mean that the very same node was carried over, which is stricter than equal
    // keys.
    EXPECT_EQ(after, before);
    const json& layers = kept->preview.document["base"]["layers"];
    // The whole retained layer moves to the place of its colour: upper-case spelling, hidden state
    // and note included. Generated colours with no such layer start visible.
    EXPECT_EQ(layers[0], document["base"]["layers"][1]);
    for (std::size_t i = 1; i < layers.size(); ++i) EXPECT_EQ(layers[i]["hidden"], false);

    // Without keeping them, the image owner's node is written again from the model.
    json replaced_document = document;
    // Leaves keep_current at its default of false, with the same document and the same shuffled
    // order as before.
    ImageRegenerationInput replaced_input = image_input(replaced_document);
    replaced_input.context = test::image_step_context(replaced_document, reordered);
    auto replaced = regenerate_owned_image_g160(std::move(replaced_input), real_engines(), counting_guid());
    ASSERT_TRUE(replaced) << reason(replaced);
    const OrderNode* rewritten = order_tree_get(replaced->preview.order, clone_order_path(kMixedImagePath));
    ASSERT_NE(rewritten, nullptr);
    // The sorted first key shows that the shuffled order is gone.
    EXPECT_EQ(rewritten->key_at(0), "diameter70s");
    // The generated spelling is back in place of the upper-case one. This relies on the same
    // source giving the same palette as in the first run.
    EXPECT_EQ(replaced->preview.document["base"]["layers"][0]["color"], palette[0]);
    // Stops the test on a different count, so that the loop never asks the reordered tree for a
    // key it lacks.
    ASSERT_EQ(replaced->preview.order.size(), input_root_size(reordered));
    for (std::size_t i = 0; i < replaced->preview.order.size(); ++i)
        EXPECT_EQ(replaced->preview.order.key_at(i), parse_project_order_tree(reordered)->key_at(i));
}

TEST(OwnedImageRegeneration, TheImageOwnerIsReplacedInItsPlace) {
    // A text owner whose text is gone stays behind the image owner; the image owner is replaced
    // where it stands rather than appended after it.
    json document = retained_project();
    // No stone belongs to this owner, yet it has to survive: regeneration replaces the image owner
    // without clearing out the others.
    document["mixed"]["objects"][test::kTextOwner] = {
        {"kind", "text"}, {"size", "SS8"}, {"holeExtra", 0.2}, {"diameter70s", 2.4}, {"holeDiameter70s", 2.6}};
    auto result = regenerate_owned_image_g160(image_input(document), answering(crafted_layout(3, 2)), counting_guid());
    ASSERT_TRUE(result) << reason(result);
    const std::vector<std::string> objects_path = {"mixed", "objects"};
    const OrderNode* owners = order_tree_get(result->preview.order, objects_path);
    ASSERT_NE(owners, nullptr);
    ASSERT_EQ(owners->size(), 2u);
    EXPECT_EQ(owners->key_at(0), "image");
    EXPECT_EQ(owners->key_at(1), test::kTextOwner);
}

TEST(OwnedImageRegeneration, OriginalImageColorsRecolourTheNewStones) {
    const json document = original_colors_project();
    auto result = regenerate_owned_image_g160(image_input(document), real_engines(), counting_guid());
    ASSERT_TRUE(result) << reason(result);
    const json& layout = result->layout;
    // The returned layout is marked as having a palette to preserve.
    EXPECT_EQ(layout["preservePalette70"], true);
    const json& layers = result->preview.document["base"]["layers"];
    ASSERT_EQ(layout["palette"].size(), layers.size());
    ASSERT_GE(layers.size(), 2u);  // the dark red and the dark blue halves
    for (std::size_t i = 0; i < layers.size(); ++i) EXPECT_EQ(layers[i]["color"], layout["palette"][i]);
    // Stones of one half share one colour.
    std::vector<std::size_t> left, right;
    // The source is 100 mm wide, so x = 50 divides its two colours.
    for (const json& stone : result->preview.document["base"]["stones"]) {
        (stone["x"].get<double>() < 50 ? left : right).push_back(stone["color"].get<std::size_t>());
    }
    // Both halves need a stone, because front() on an empty vector is undefined.
    ASSERT_FALSE(left.empty());
    ASSERT_FALSE(right.empty());
    EXPECT_NE(left.front(), right.front());
}

TEST(OwnedImageRegeneration, ColourStepRunsOnlyUnderARetainedOriginalPolicy) {
    // A source captured, but the retained policy is "legacy": nothing is sampled.
    json document = original_colors_project();
    // The step edits its layout argument in place, so an untouched copy is kept for comparison.
    const json layout = crafted_layout(3, 2);
    json generated = layout;
    // 64 x 64 pixels at four bytes each, all at 255.
    const CapturedSource source{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 255)};
    document["integration"]["color"] = {{"mode", "legacy"}, {"cap", 8}};
    // The context is built from the document as it is now, so it has to be built again after every
    // later change of policy.
    ActivationContext context = test::image_step_context(document);
    EXPECT_TRUE(assign_image_colors_g162(generated, context, json::object(), source, make_cancel_flag()));
    EXPECT_EQ(generated, layout);
    // No captured source (the document never said "original"): nothing happens even when cancelled.
    const CancelFlag cancelled = make_cancel_flag();
    raise_cancel_flag(cancelled);
    EXPECT_TRUE(assign_image_colors_g162(generated, context, json::object(), std::nullopt, cancelled));
    // The context still says "legacy" here, which succeeded above without touching anything. With
    // a source present, a raised flag therefore counts even where no colour would be sampled.
    EXPECT_EQ(reason(assign_image_colors_g162(generated, context, json::object(), source, cancelled)),
              "Native image color policy cancelled");
    // A policy the reader refuses is the step's failure.
    document["integration"]["color"] = {{"mode", "original"}, {"cap", 5}};
    context = test::image_step_context(document);
    EXPECT_EQ(reason(assign_image_colors_g162(generated, context, json::object(), source, make_cancel_flag())),
              "Unsupported retained whole-design color policy");
}

TEST(OwnedImageRegeneration, ColourStepRefusals) {
    const json document = original_colors_project();
    const ActivationContext context = test::image_step_context(document);
    const json options = {{"width", 100}, {"height", 80}, {"diameter", 2.8}};
    // The layout comes in by value and the source is made afresh each time, since the step takes
    // it over. Leaving out step_options gives the shared, complete options.
    const auto run = [&](json layout, json step_options = json()) {
        CapturedSource source{64, 64, test::two_colour_source(64, 100, 80, 0.6).rgba};
        return reason(assign_image_colors_g162(layout, context, step_options.is_null() ? options : step_options,
                                               std::move(source), make_cancel_flag()));
    };
    json no_palette = crafted_layout(2, 1);
    no_palette.erase("palette");
    EXPECT_EQ(run(no_palette), "Missing native image color palette");
    json no_stones = crafted_layout(2, 1);
    // The member exists but is an object, which is refused just as firmly as a wrong value would
    // be.
    no_stones["stones"] = json::object();
    EXPECT_EQ(run(no_stones), "Unsupported color policy list");
    // The height is the text "80" instead of a number, and there is no diameter.
    EXPECT_EQ(run(crafted_layout(2, 1), json{{"width", 100}, {"height", "80"}}),
              "Invalid retained Original color sampling contract");
    // An empty layout still samples (no points) and finishes.
    json empty = crafted_layout(0, 1);
    // An empty reason stands for success.
    EXPECT_EQ(run(empty), "");
}

TEST(OwnedImageRegeneration, GenerationContractChecks) {
    json document = retained_project();
    // Changes one stone's id only. The next number comes from the highest one among all the
    // stones, so a single large id is enough to move it.
    const auto with_counter = [&](const char* id) {
        json d = document;
        d["base"]["stones"][0]["id70a"] = id;
        return d;
    };
    struct Case {
        const char* name;
        json layout;
        const char* mode;
        json project;
        const char* sentence;  // "" for a complete regeneration
    };
    json text_stone = crafted_layout(2, 2);
    text_stone["stones"][1]["text65"] = "T";
    // An empty text65 does not make a stone a text stone; the table expects this layout to go
    // through.
    json empty_text = crafted_layout(2, 2);
    empty_text["stones"][1]["text65"] = "";
    json float_color = crafted_layout(2, 2);
    float_color["stones"][1]["color"] = 2.0;
    // With two palette entries the valid indices are 0 and 1, so 2 is the first one outside.
    json outside_color = crafted_layout(2, 2);
    outside_color["stones"][1]["color"] = 2;
    json failed_precision = crafted_layout(2, 2);
    // The text "true" must not count as the boolean true.
    failed_precision["precision57b"]["final"]["pass"] = "true";
    const char* unsafe = "Unsafe image identity counter";
    // The expected sentences also fix the order of the checks: stone count, palette, contract.
    // 50,000 stones with an empty palette fail on the palette, so the count was accepted; eight
    // colours with a wrong contract fail on the contract, so eight was accepted. Likewise
    // "outlinx" reaches the counter check with the filled contract, so only the exact word
    // "outline" asks for the other. For the counter, 9007199254690990 is accepted and the next
    // number refused; 18446744073709551616 is 2^64, one more than an unsigned 64-bit value holds.
    const Case cases[] = {
        // Each accepted bound is shown by the next check refusing.
        {"50,000 stones", crafted_layout(50'000, 0), "fill", document, "Invalid native image palette"},
        {"50,001 stones", crafted_layout(50'001, 2), "fill", document, "No supported native image stones"},
        {"no stones", crafted_layout(0, 2), "fill", document, "No supported native image stones"},
        {"palette of 8", crafted_layout(2, 8, "other"), "fill", document, "Native image generation contract failed"},
        {"palette of 9", crafted_layout(2, 9), "fill", document, "Invalid native image palette"},
        {"outline mode, filled contract", crafted_layout(2, 2), "outline", document,
         "Native image generation contract failed"},
        {"outline mode, outline contract", crafted_layout(2, 2, "prepared-native-outline-editor70z-v1"), "outline",
         with_counter("s70a-9007199254690991"), unsafe},
        {"seven-letter mode, filled contract", crafted_layout(2, 2), "outlinx", with_counter("s70a-9007199254690991"),
         unsafe},
        {"precision not passed", failed_precision, "fill", document, "Native image generation contract failed"},
        {"counter beyond 64 bits", crafted_layout(2, 2), "fill", with_counter("s70a-18446744073709551616"), unsafe},
        {"largest counter", crafted_layout(2, 2), "fill", with_counter("s70a-9007199254690990"), ""},
        {"text stone", text_stone, "fill", document, "Invalid image generation ownership/color"},
        {"empty text65", empty_text, "fill", document, ""},
        {"float colour", float_color, "fill", document, "Invalid image generation ownership/color"},
        {"colour past the palette", outside_color, "fill", document, "Invalid image generation ownership/color"},
    };
    for (const Case& c : cases) {
        ImageRegenerationInput input = image_input(c.project);
        // The mode is set in the input's policy, so the project document stays as the case gave
        // it.
        input.policy["options"]["mode"] = c.mode;
        auto result = regenerate_owned_image_g160(std::move(input), answering(c.layout), counting_guid());
        EXPECT_EQ(reason(result), c.sentence) << c.name;
    }

    // Leading zeros do not count: the long id reads as 5, which is below the 40 of the other
    // stones, so numbering still goes on at 41.
    auto largest = regenerate_owned_image_g160(image_input(with_counter("s70a-0000000000000000000000005")),
                                               answering(crafted_layout(2, 2)), counting_guid());
    ASSERT_TRUE(largest) << reason(largest);
    EXPECT_EQ(largest->preview.document["base"]["stones"][0]["id70a"], "s70a-41");
    auto top = regenerate_owned_image_g160(image_input(with_counter("s70a-9007199254690990")),
                                           answering(crafted_layout(2, 2)), counting_guid());
    ASSERT_TRUE(top) << reason(top);
    // The highest accepted counter plus two stones: the first gets ...991 and the second ...992.
    EXPECT_EQ(top->preview.document["base"]["stones"][1]["id70a"], "s70a-9007199254690992");
}

TEST(OwnedImageRegeneration, IdentityLetteringAndDocumentRefusals) {
    const json document = retained_project();
    ImageStepHooks no_guid;
    // A guid source that yields nothing ends the step instead of leaving stones without an
    // identity.
    no_guid.guid = [] { return std::optional<GenerationGuid>(); };
    EXPECT_EQ(reason(regenerate_owned_image_g160(image_input(document), answering(crafted_layout(2, 2)), no_guid)),
              "Native image generation identity unavailable");

    // The lettering comes through: the six text stones last, unchanged but for the index of a layer
    // of the colour they had.
    const json lettered = test::image_owner_project(40, 6, true);
    auto kept = regenerate_owned_image_g160(image_input(lettered), answering(crafted_layout(2, 2)), counting_guid());
    ASSERT_TRUE(kept) << reason(kept);
    const json& regenerated = kept->preview.document["base"];
    // Picks out the lettering's stones from each list, so the two can be compared pair by pair in
    // the same order.
    const json before = list_retained_owner_points(lettered["base"]["stones"]);
    const json after = list_retained_owner_points(regenerated["stones"]);
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(regenerated["stones"].back(), after.back());
    for (std::size_t i = 0; i < after.size(); ++i) {
        json a = after[i];
        json b = before[i];
        // The layers are rebuilt from the generated palette, so the index may change while the
        // colour it leads to must not. Colours are therefore compared through the layers, and the
        // index is erased before the rest of the stone is compared.
        EXPECT_EQ(regenerated["layers"][a["color"].get<std::size_t>()]["color"],
                  lettered["base"]["layers"][b["color"].get<std::size_t>()]["color"]);
        a.erase("color");
        b.erase("color");
        EXPECT_EQ(a, b);
    }
    json orphaned = lettered;
    // The text stones remain but the typography no longer lists an object for them. The step
    // refuses rather than losing them quietly.
    orphaned["typography"]["objects"] = json::array();
    EXPECT_EQ(reason(regenerate_owned_image_g160(image_input(orphaned), answering(crafted_layout(2, 2)),
                                                 counting_guid())),
              "Orphaned retained text cannot be dropped by image regeneration");

    int calls = 0;
    json no_base = document;
    no_base["base"].erase("stones");
    EXPECT_EQ(reason(regenerate_owned_image_g160(image_input(no_base), answering(crafted_layout(2, 2), &calls),
                                                 counting_guid())),
              "Missing retained image document");
    json no_layers = document;
    no_layers["base"].erase("layers");
    // This run asks to keep the current layers, so it cannot do without them.
    EXPECT_EQ(reason(regenerate_owned_image_g160(image_input(no_layers, true), answering(crafted_layout(2, 2), &calls),
                                                 counting_guid())),
              "Missing retained image document");
    // Both refusals come before the engine is called, so a bad document costs no generation.
    EXPECT_EQ(calls, 0);
}

// The image preview is where an image too large for the lettering kept beside it is refused: one
// project holds 50,000 stones, the six text stones among them, and the image is never cut to fit.
// (So many stones in the frame crowd each other, which the projection then refuses; the count is
// what this test is about, and the merge's own test takes a design of exactly 50,000 through.)
TEST(OwnedImageRegeneration, APreviewPastTheStoneLimitBesideTheLetteringIsRefused) {
    const json lettered = test::image_owner_project(40, 6, true);
    struct Case {
        std::size_t image;
        bool refused;
    };
    // With the six text stones, 49,994 makes exactly 50,000 and 49,995 makes 50,001.
    for (const Case c : {Case{49'994, false}, Case{49'995, true}}) {
        SCOPED_TRACE(c.image);
        auto result = regenerate_owned_image_g160(image_input(lettered), answering(crafted_layout(c.image, 2)),
                                                  counting_guid());
        if (c.refused) {
            EXPECT_EQ(reason(result), kCompositionStoneLimit);
        } else {
            // Another refusal is acceptable here; only the stone limit must not be the reason.
            EXPECT_NE(reason(result), kCompositionStoneLimit);
        }
    }
}

TEST(OwnedImageRegeneration, CancellationEndsTheStepWithoutAResult) {
    const json document = retained_project();
    int calls = 0;
    ImageRegenerationInput input = image_input(document);
    // Raised before the input is moved into the call, and the engine is then never reached.
    raise_cancel_flag(input.cancel);
    EXPECT_EQ(reason(regenerate_owned_image_g160(std::move(input), answering(crafted_layout(2, 2), &calls),
                                                 counting_guid())),
              "Native image regeneration cancelled");
    EXPECT_EQ(calls, 0);

    ImageRegenerationInput latched = image_input(document);
    ImageStepHooks hooks = counting_guid();
    // The closure holds its own copy of the flag, taken before the input is moved away, and
    // raising that copy also cancels the running step. Position 1 is the second of three stones,
    // so the flag goes up in the middle of stamping.
    hooks.stamped = [flag = latched.cancel](std::size_t position) {
        if (position == 1) raise_cancel_flag(flag);
    };
    EXPECT_EQ(reason(regenerate_owned_image_g160(std::move(latched), answering(crafted_layout(3, 2), &calls), hooks)),
              "Native image regeneration cancelled");
    // The count went from 0 to 1: generation had finished, and the step still gave up its result.
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace corv
