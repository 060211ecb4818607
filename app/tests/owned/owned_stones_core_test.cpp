/*
 * Tests the stone edits below the job layer, where no registry, upload or expiry is involved. JSON
 * is read into an intent, build_stone_changes turns the intent and a plan into keyed changes, and
 * run_owned_stones carries these on to a preview with stones, checks and an optional warning.
 * Tests vary a plan by copying it, altering a copy of one JSON list and installing that list, so
 * the first plan stays usable for the next case. Refusals are compared as whole sentences.
 */
#include "owned/owned_stones_core.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_read_cases.hpp"
#include "common/reason.hpp"
#include "document/read_model_fixtures.hpp"
#include "owned/owned_source_frame.hpp"
#include "owned/repair_stones_fixture.hpp"
#include "owned/stone_edit_intent.hpp"
#include "project/repair_stones_plan.hpp"
#include "project/source_settings.hpp"
#include "spacing/even_spacing.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

constexpr const char* kStonesProtected = "Protected native stones cannot be moved or removed";
const std::string kStonesSelection = "Select1\u2013" "128 existing native stones without duplicate identities";


// Reading judges shape alone: an empty selection passes here and is refused later by
// build_stone_changes, while a negative colour fails at once because it does not fit the unsigned
// type.
TEST(StoneEditIntent, ReadsKeysAndTypesOnly) {
    // An empty second text means that the read must succeed. Keys may come in any order, as the
    // move row with its kind in the middle shows.
    const test::JsonReadCase cases[] = {
        {R"({"kind":"original","selected":[1,2]})", ""},
        {R"({"selected":[0],"dx":1,"kind":"move","dy":0.5})", ""},
        {R"({"kind":"even","selected":[]})", ""},
        {R"({"kind":"add","x":1,"y":2,"color":0})", ""},
        {R"({"kind":"move","selected":[0],"dx":1})", "missing field `dy`"},
        {R"({"kind":"delete","selected":[0],"x":3})", "unknown field `x`, expected `selected`"},
        {R"({"kind":"add","x":1,"y":2,"color":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"kind":"reset","selected":[0.5]})", "invalid type: floating point `0.5`, expected u64"},
        {R"({"kind":"rotate"})",
         "unknown variant `rotate`, expected one of `move`, `position`, `add`, `delete`, `even`, `reset`, `original`"},
        {R"({"selected":[0]})", "missing field `kind`"},
    };
    test::expect_read_failures(cases, read_stone_intent);
    auto move = read_stone_intent(json::parse(R"({"kind":"move","selected":[0],"dx":1,"dy":0.5})"));
    ASSERT_TRUE(move);
    // The JSON holds the integer 1, which is read into a floating-point member.
    EXPECT_EQ(std::get<stone_intent::Move>(*move).dx, 1.0);
    // "original" accepts a selected list, although restoring concerns the whole layout.
    EXPECT_TRUE(std::holds_alternative<stone_intent::Original>(test::intent_of(R"({"kind":"original","selected":[1,2]})")));
}

struct StonesCoreTest : ::testing::Test {
    DocumentSessions sessions;

    // A failed plan is recorded and replaced by an empty one, so the calling test goes on; look at
    // the first failure reported, not at those that follow it.
    RepairStonesPlan plan_of(const json& document) {
        const std::uint64_t id = test::open_session(sessions, document, test::kStonesOwner);
        auto plan = plan_repair_stones_g154(sessions, test::kStonesOwner, id, 0);
        EXPECT_TRUE(plan) << reason(plan);
        return plan ? *plan : RepairStonesPlan{};
    }
    // The change is made before the session opens, so it is part of the document that the plan is
    // drawn from.
    RepairStonesPlan plan_with(void (*change)(json&)) {
        json document = test::hex_project(false);
        change(document);
        return plan_of(document);
    }
    static std::expected<StoneChangeSet, std::string> changes(const RepairStonesPlan& plan, const char* intent) {
        // The 1.5 is the stone radius; the even-spacing test writes the same value into the points
        // it hands to the planner.
        return build_stone_changes(test::intent_of(intent), plan, 1.5, make_cancel_flag());
    }
    static std::expected<StoneEditPreview, std::string> run(const RepairStonesPlan& plan, const char* intent,
                                                            const OwnedStonesServices& services = {}) {
        // No source is passed, so these runs have no pixels to check an edit against.
        return run_owned_stones(StonesRun{test::intent_of(intent), plan, std::nullopt, make_cancel_flag()}, services);
    }
};

TEST_F(StonesCoreTest, EditsAndTheirRefusals) {
    // The four stray hundred-thousandths on stone 0 are there for the rounding example further
    // down.
    const RepairStonesPlan plan = plan_with([](json& d) { d["stones"][0]["x"] = 10.00004; });
    struct Case {
        const char* intent;
        std::string failure;
    };
    // The bound of 1200 is inclusive and here applies to the offset: dx 1200 would take stone 0
    // from about 10 to 1210 and still passes this stage. Index 25 is one past the last of the 25
    // stones. Colours 1 and 2 are both refused, while colour 0 is accepted further down.
    const Case refusals[] = {
        {R"({"kind":"move","selected":[0],"dx":1200,"dy":0})", ""},
        {R"({"kind":"move","selected":[0],"dx":1200.0001,"dy":0})", "Invalid native Repair Stones coordinate"},
        {R"({"kind":"move","selected":[0],"dx":0,"dy":-1200.0001})", "Invalid native Repair Stones coordinate"},
        {R"({"kind":"position","selected":[0],"x":1,"y":1e300})", "Invalid native Repair Stones coordinate"},
        {R"({"kind":"move","selected":[0,0],"dx":1,"dy":0})", kStonesSelection},
        {R"({"kind":"delete","selected":[25]})", kStonesSelection},
        {R"({"kind":"delete","selected":[]})", kStonesSelection},
        {R"({"kind":"add","x":5,"y":5,"color":2})",
         "Native Add requires an existing visible color and available capacity"},
        {R"({"kind":"add","x":5,"y":5,"color":1})",
         "Native Add requires an existing visible color and available capacity"},
        {R"({"kind":"add","x":5000,"y":5,"color":0})", "Invalid native Repair Stones coordinate"},
    };
    for (const Case& c : refusals) EXPECT_EQ(reason(changes(plan, c.intent)), c.failure) << c.intent;
    std::string many = R"({"kind":"delete","selected":[)";
    // 129 entries are one over the limit. The indices wrap at 25 so that each of them exists; the
    // repeats this brings share the same refusal.
    for (int i = 0; i < 129; ++i) many += (i == 0 ? "" : ",") + std::to_string(i % 25);
    // The joined string is a temporary that lives to the end of the full expression, so the
    // pointer from c_str stays valid during the call.
    EXPECT_EQ(reason(changes(plan, (many + "]}").c_str())), kStonesSelection);

    // The offset is rounded first, then the sum: round4(10.00004 + 0.0001).
    auto moved = changes(plan, R"({"kind":"move","selected":[0],"dx":0.00005,"dy":0})");
    ASSERT_TRUE(moved) << reason(moved);
    ASSERT_EQ(moved->changes.size(), 1u);
    // 0.00005 rounds to 0.0001, the sum is 10.00014, and that rounds to 10.0001, which also drops
    // the stray 0.00004 the stone came with.
    EXPECT_EQ(moved->changes[0].stone["x"], 10.0001);
    EXPECT_EQ(moved->changes[0].stone["anchorId"], "a0");  // the other members stay

    // "position": the first index sent is the anchor; every selected stone takes its offset.
    auto positioned = changes(plan, R"({"kind":"position","selected":[3,1],"x":20,"y":30})");
    ASSERT_TRUE(positioned) << reason(positioned);
    ASSERT_EQ(positioned->changes.size(), 2u);
    // Changes follow the order in which the indices were sent, not the order of the layout.
    EXPECT_EQ(positioned->changes[0].key, 3);
    EXPECT_EQ(positioned->changes[0].stone["x"], 20.0);
    EXPECT_EQ(positioned->changes[0].stone["y"], 30.0);
    // Stones of this row stand 4 mm apart, so stone 3 is at 22 and stone 1 at 14. The anchor goes
    // from 22 to 20, an offset of -2, which takes stone 1 to 12.
    EXPECT_EQ(positioned->changes[1].stone["x"], 20.0 - 8.0);
    EXPECT_EQ(positioned->changes[1].stone["y"], 30.0);

    auto added = changes(plan, R"({"kind":"add","x":100.00006,"y":50,"color":0})");
    ASSERT_TRUE(added) << reason(added);
    // A new stone has no index yet, so its change carries the key -1 and comes last in the set.
    EXPECT_EQ(added->changes.back().key, -1);
    // The new stone has just these three members, without an anchor or other identity; 100.00006
    // is rounded to 100.0001 like a moved coordinate.
    EXPECT_EQ(added->changes.back().stone, json::parse(R"({"x":100.0001,"y":50.0,"color":0})"));
}

TEST_F(StonesCoreTest, AddCapacityAndHiddenColours) {
    struct Case {
        json hidden;
        bool refused;
    };
    const RepairStonesPlan fixture = plan_of(test::hex_project(false));
    // "hidden" is judged by truthiness, not by type: true and 1 hide the colour, 0 and the empty
    // string leave it visible.
    for (const Case& c : {Case{true, true}, Case{0, false}, Case{"", false}, Case{1, true}}) {
        RepairStonesPlan plan = fixture;
        json layers = *plan.layers;
        layers[0]["hidden"] = c.hidden;
        plan.layers = make_shared_json(layers);
        EXPECT_EQ(changes(plan, R"({"kind":"add","x":100,"y":100,"color":0})").has_value(), !c.refused) << c.hidden;
    }
    RepairStonesPlan full = fixture;
    // 50,000 stones fill the layout, so a single added stone is one too many even with a visible
    // colour.
    full.stones = make_shared_json(test::generated_stones(50'000, 1, 4.0, 60));
    EXPECT_EQ(reason(changes(full, R"({"kind":"add","x":100,"y":100,"color":0})")),
              "Native Add requires an existing visible color and available capacity");
}

TEST_F(StonesCoreTest, ResetOriginalAndProtection) {
    const RepairStonesPlan plan = plan_of(test::hex_project(false));
    const std::string no_original = "No original position for selected stone; use native Undo or Delete";

    // Reset finds the baseline stone by its anchor, else by its generation identity.
    RepairStonesPlan moved = plan;
    json stones = *plan.stones;
    // Stones 6 and 7 are moved away from home in the current list, while the baseline keeps their
    // old places.
    stones[6]["x"] = 40;
    stones[7]["x"] = 44;
    stones[7].erase("anchorId");
    stones[7]["id70a"] = "s70a-7";
    json baseline = *plan.original.stones;
    // Stone 7 loses its anchor in both lists and gets the same id70a in both, so that is the one
    // way left to pair it; stone 6 keeps its anchor.
    baseline[7]["id70a"] = "s70a-7";
    baseline[7].erase("anchorId");
    moved.stones = make_shared_json(stones);
    moved.original.stones = make_shared_json(baseline);
    auto reset = changes(moved, R"({"kind":"reset","selected":[6,7]})");
    ASSERT_TRUE(reset) << reason(reset);
    EXPECT_EQ(reset->changes[0].stone["x"], baseline[6]["x"]);
    EXPECT_EQ(reset->changes[1].stone["x"], baseline[7]["x"]);

    // The unary plus turns each lambda into a plain function pointer, which gives the braced list
    // a single element type. An empty anchor counts as no anchor, just like a missing one.
    for (void (*change)(json&) : {+[](json& s) { s.erase("anchorId"); }, +[](json& s) { s["anchorId"] = ""; }}) {
        RepairStonesPlan bare = plan;
        json list = *plan.stones;
        change(list[2]);
        bare.stones = make_shared_json(list);
        EXPECT_EQ(reason(changes(bare, R"({"kind":"reset","selected":[2]})")), no_original);
    }

    // Restore Original: blocked by a protection flag, not by a manual placement role.
    struct Case {
        const char* key;
        json value;
        std::string failure;
    };
    // The flags go by truthiness too: the text "no" is not empty and therefore protects, while a
    // locked value of 0 does not.
    const Case marks[] = {{"repairLocked", true, "Restore Original is blocked while a stone is protected"},
                          {"repairProtected", "no", "Restore Original is blocked while a stone is protected"},
                          {"locked", 0, ""},
                          {"placementRole", "manual", ""}};
    for (const Case& c : marks) {
        RepairStonesPlan marked = plan;
        json list = *plan.stones;
        // One marked stone out of 25 is enough to block the restore of the whole layout.
        list[4][c.key] = c.value;
        marked.stones = make_shared_json(list);
        auto original = changes(marked, R"({"kind":"original"})");
        EXPECT_EQ(reason(original), c.failure) << c.key;
        if (original) {
            EXPECT_TRUE(original->restore);
            // Restoring lists a change for each of the 25 stones, even though none of them has
            // left its place.
            EXPECT_EQ(original->changes.size(), 25u);
        }
    }

    // A locked stone cannot move; an add beside it can.
    RepairStonesPlan locked = plan;
    json list = *plan.stones;
    list[12]["locked"] = true;
    locked.stones = make_shared_json(list);
    EXPECT_EQ(reason(run(locked, R"({"kind":"move","selected":[12],"dx":0.5,"dy":0})")), kStonesProtected);
    // Stone 11 is free, but one locked stone in the selection refuses the whole delete and not
    // just its own part.
    EXPECT_EQ(reason(run(locked, R"({"kind":"delete","selected":[11,12]})")), kStonesProtected);
    auto beside = run(locked, R"({"kind":"add","x":100,"y":100,"color":0})");
    ASSERT_TRUE(beside) << reason(beside);
    EXPECT_EQ(beside->stones.size(), 26u);
    // The added stone goes to the end of the list, so the indices of the existing stones do not
    // shift.
    EXPECT_EQ(beside->stones.back(), json::parse(R"({"x":100.0,"y":100.0,"color":0})"));
}

TEST_F(StonesCoreTest, EvenSpacingGoesThroughThePlanner) {
    // Three stones of the first row, the middle one off its even place.
    const RepairStonesPlan plan = plan_with([](json& d) { d["stones"][1]["x"] = 14.3; });
    // The ends of the row without the stone between them make a selection that the planner
    // refuses.
    auto two = changes(plan, R"({"kind":"even","selected":[0,2]})");
    // The "i" of the second point is the stone's index in the layout, 2, not its position in the
    // selection.
    const json points = {{{"i", 0}, {"x", 10}, {"y", 10}, {"radius", 1.5}, {"locked", false}},
                         {{"i", 2}, {"x", 18}, {"y", 10}, {"radius", 1.5}, {"locked", false}}};
    auto request = read_even_request(json{{"schema", 1}, {"algorithm", kEvenAlgorithm}, {"operation", "plan"},
                                          {"points", points}});
    ASSERT_TRUE(request) << reason(request);
    // The planner is asked directly for the same points, so the test does not repeat its wording
    // and just requires that the refusal arrives unchanged.
    const std::string planner = reason(plan_even_spacing(*request, make_cancel_flag()));
    // Without this check two successes would both give an empty reason and compare as equal.
    ASSERT_FALSE(planner.empty());
    EXPECT_EQ(reason(two), planner);

    auto three = changes(plan, R"({"kind":"even","selected":[0,1,2]})");
    ASSERT_TRUE(three) << reason(three);
    EXPECT_TRUE(three->strict);
    ASSERT_FALSE(three->changes.empty());
    bool middle = false;
    // The stone is looked up by key, since the test does not fix how many changes there are or
    // their order. Halfway between 10 and 18 is 14, so 14.3 must become 14.0.
    for (const StoneChange& c : three->changes) {
        if (c.key == 1) middle = c.stone["x"] == 14.0;
    }
    EXPECT_TRUE(middle);
}

TEST_F(StonesCoreTest, ResultsChecksAndWarnings) {
    const RepairStonesPlan plan = plan_of(test::hex_project(false));
    int warning_calls = 0;
    OwnedStonesServices counting;
    counting.warning = [&](double, double, std::optional<InkMaskView>, std::span<const SourceFootprint>,
                           std::span<const SourceFootprint>, const CancelFlag&)
        -> std::expected<std::optional<std::string>, std::string> {
        ++warning_calls;
        return std::optional<std::string>("warned");
    };

    // Delete keeps the order of the rest; without source pixels no warning is asked.
    RepairStonesPlan five = plan;
    five.stones = make_shared_json(test::hex_stones(5));
    auto deleted = run(five, R"({"kind":"delete","selected":[2]})", counting);
    ASSERT_TRUE(deleted) << reason(deleted);
    // "kept" holds the old indices of the stones that remain: the stone now at place 2 was stone
    // 3.
    EXPECT_EQ(deleted->kept, (std::vector<std::uint64_t>{0, 1, 3, 4}));
    EXPECT_EQ(deleted->stones, json::array({test::hex_stone(0), test::hex_stone(1), test::hex_stone(3),
                                            test::hex_stone(4)}));
    EXPECT_TRUE(deleted->warning.is_null());
    EXPECT_TRUE(stone_checks_pass(deleted->checks));

    auto moved = run(plan, R"({"kind":"move","selected":[0,1],"dx":50,"dy":50})", counting);
    ASSERT_TRUE(moved) << reason(moved);
    EXPECT_TRUE(moved->warning.is_null());
    EXPECT_EQ(warning_calls, 0);
    EXPECT_TRUE(stone_checks_pass(moved->checks));
    EXPECT_EQ(moved->stones[0]["x"], 60.0);

    // A stone moved onto its neighbour previews with a failed verdict rather than failing.
    auto crowded = run(plan, R"({"kind":"move","selected":[0],"dx":3,"dy":0})");
    ASSERT_TRUE(crowded) << reason(crowded);
    // Stone 0 goes from 10 to 13, just 1 mm from its neighbour at 14, while the stones have a
    // radius of 1.5.
    EXPECT_FALSE(stone_checks_pass(crowded->checks));

    // A stone carried past the coordinate bound fails at the coordinate check.
    EXPECT_EQ(reason(run(plan, R"({"kind":"move","selected":[0],"dx":1195,"dy":0})")),
              "Invalid native Repair Stones coordinate");

    // Restore Original takes the baseline's palette, which must be a list.
    auto restored = run(plan, R"({"kind":"original"})");
    ASSERT_TRUE(restored) << reason(restored);
    EXPECT_TRUE(restored->restore);
    // Every stone comes from the baseline, so no old index is carried over.
    EXPECT_TRUE(restored->kept.empty());
    EXPECT_EQ(restored->stones, *plan.original.stones);
    RepairStonesPlan no_palette = plan;
    no_palette.original.layers = make_shared_json(json::object());
    EXPECT_EQ(reason(run(no_palette, R"({"kind":"original"})")), "Missing native baseline palette");

    CancelFlag cancelled = make_cancel_flag();
    // Raised before the run starts, on an intent that succeeded above, so the cancellation alone
    // explains the refusal.
    raise_cancel_flag(cancelled);
    EXPECT_EQ(reason(run_owned_stones(StonesRun{test::intent_of(R"({"kind":"original"})"), plan, std::nullopt, cancelled}, {})),
              "Native Repair Stones cancelled");
}

TEST_F(StonesCoreTest, WarningGroupsOf128) {
    const RepairStonesPlan plan = plan_of(test::artwork_project(300));
    const OwnedSourceFrame frame = owned_source_frame(254, 254);
    auto source = read_source_preparation_request(frame_source_request(1, frame, *plan.options, true));
    ASSERT_TRUE(source) << reason(source);
    // Four bytes per pixel, all 255, make an opaque white picture of the frame's full size.
    source->rgba.assign(frame.width * frame.height * 4, 255);

    struct Case {
        int warn_at;  // the call that answers a warning; 0: none
        std::vector<std::size_t> groups;
    };
    // 300 stones split into 128, 128 and a rest of 44. When the second call answers a warning, the
    // third group is not asked about.
    for (const Case& c : {Case{0, {128, 128, 44}}, Case{2, {128, 128}}}) {
        std::vector<std::size_t> groups;
        OwnedStonesServices services;
        services.warning = [&](double width, double height, std::optional<InkMaskView> mask,
                               std::span<const SourceFootprint> before, std::span<const SourceFootprint> after,
                               const CancelFlag&) -> std::expected<std::optional<std::string>, std::string> {
            EXPECT_EQ(width, 254);
            EXPECT_EQ(height, 254);
            // The mask has one byte per pixel, a quarter of the length of the source's RGBA bytes.
            EXPECT_TRUE(mask && mask->width == frame.width && mask->bytes.size() == frame.width * frame.height);
            // For a restore the earlier footprints are empty, and all stones are passed as the
            // state after the edit.
            EXPECT_TRUE(before.empty());
            groups.push_back(after.size());
            if (static_cast<int>(groups.size()) == c.warn_at) return std::optional<std::string>("edge");
            return std::optional<std::string>();
        };
        auto restored =
            run_owned_stones(StonesRun{test::intent_of(R"({"kind":"original"})"), plan, *source, make_cancel_flag()}, services);
        ASSERT_TRUE(restored) << reason(restored);
        EXPECT_EQ(groups, c.groups);
        // With no warning from any group the preview holds null; otherwise it takes the text that
        // ended the loop.
        EXPECT_EQ(restored->warning, c.warn_at == 0 ? json(nullptr) : json("edge"));
    }
}

}  // namespace
}  // namespace corv
