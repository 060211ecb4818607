/*
 * Adds single stones and restores stones to their saved home positions, on uniform layouts and on
 * mixed-size ones whose body sits under "base". Cases call the placement functions directly, which
 * yields an outcome without committing it, or go through the edit runner, which also checks the
 * revision and records the change. Refusals are compared by exact text, so a case with two faults
 * shows which check runs first. Refused edits must leave the revision as it was. The last two
 * tests cover the strict reader of point-edit requests and the picking of placement fields from
 * stones.
 */
#include "project/placement_edits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "common/reply_text_value.hpp"
#include "editing/drop_validation.hpp"
#include "project/edit_actions.hpp"
#include "project/project_edit.hpp"
#include "project/session_edit_fixture.hpp"
#include "project/session_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Folds both outcomes into one string, so that a table row needs a single comparison; "(accepted)"
// matches none of the refusal texts.
template <class T>
std::string refusal_of(const std::expected<T, std::string>& outcome) {
    return outcome ? std::string("(accepted)") : outcome.error();
}

constexpr const char* kPointer = "Invalid native Add pointer or zoom";
// One text covers a missing color, a hidden layer and a full project. The mixed road has its own
// wording, which lets a test see which road answered.
constexpr const char* kUniformCapacity = "Native Add needs a visible existing color and available stone capacity";
constexpr const char* kMixedCapacity = "Native mixed Add needs a visible existing color and available capacity";
constexpr const char* kGuarded = "Mixed-size native Add remains guarded";
constexpr const char* kNoSlot = "No safe native Add placement; project retained";
constexpr const char* kOccupied = "Original positions are occupied or no longer fit";
constexpr const char* kNoHome = "Selected stone has no finite saved original position";

// A retained mixed-size project (body under "base", SS10 image stones with 3.0 mm holes and a
// 0.5 mm gap in a 100 x 80 mm frame) holding the given stones.
json mixed_project_with(const json& stones) {
    // Only the stones are replaced; the size model and the owner objects stay as the fixture made
    // them.
    json document = test::mixed_project(0);
    document["base"]["stones"] = stones;
    return document;
}

// The registry holds four sessions: table cases close theirs.
class PlacementEditsTest : public test::SessionEditFixture {
protected:
    std::uint64_t open(const json& document) { return test::open_session(state_, test::text_of(document)); }
    std::expected<json, std::string> edit(std::uint64_t id, const json& edit_value, std::int64_t revision_shift = 0) {
        auto parsed = read_project_edit(edit_value);
        EXPECT_TRUE(parsed) << parsed.error();
        // The shift is added as an unsigned number, so a negative one wraps round and still
        // subtracts: 5 with a shift of -1 gives 4.
        const std::uint64_t revision = session(id).revision + static_cast<std::uint64_t>(revision_shift);
        return test::reply_value(run_project_edit(jobs_, state_, {test::kOwner, id, revision, 939000001, *parsed}));
    }
    // Skips the runner, so nothing is committed and repeated calls see the same document.
    std::expected<EditOutcome, std::string> add(std::uint64_t id, double x, double y, std::uint64_t color = 0,
                                                 double zoom = 1) {
        return add_project_stone_g138(context(id), AddStoneRequest{x, y, color, zoom});
    }
    // Like add, this leaves the session unchanged; the restored stones exist only in the returned
    // outcome.
    std::expected<EditOutcome, std::string> restore(std::uint64_t id, const std::vector<std::uint64_t>& selected) {
        return restore_home_positions_g138(context(id), selected);
    }
};

json add_edit(double x, double y, std::uint64_t color = 0, double zoom = 1) {
    return json{{"action", "add"}, {"x", x}, {"y", y}, {"color", color}, {"zoom", zoom}};
}

// ---- add: pointer, capacity and guards --------------------------------------------------------

TEST_F(PlacementEditsTest, AddChecksThePointerAfterTheSessionAndBeforeTheDocument) {
    struct Case {
        double x, y, zoom;
        bool pointer_refused;
    };
    // The rows sit on both sides of each limit. Zoom must be above 0 and at most 10000, with NaN
    // refused; each coordinate may be up to 1200 in size, sign ignored.
    const Case cases[] = {
        {100, 100, 0, true},        {100, 100, -1, true},       {100, 100, 10000.0001, true},
        {100, 100, NAN, true},      {100, 100, 10000, false},   {100, 100, 1e-300, false},
        {1200, 100, 1, false},      {1200.0001, 100, 1, true},  {100, -1200.0001, 1, true},
    };
    const std::uint64_t id = open(test::plain_project(3));
    for (const Case& c : cases) {
        const std::string reason = refusal_of(add(id, c.x, c.y, 0, c.zoom));
        // Only the pointer text is looked for, because a row that passes this check may still be
        // refused later for lack of a place.
        EXPECT_EQ(reason == kPointer, c.pointer_refused) << c.x << " " << c.y << " " << c.zoom << ": " << reason;
    }
    // A stale revision is reported before the bad pointer.
    EXPECT_EQ(refusal_of(edit(id, add_edit(100, 100, 0, 0), 1)), "Native document owner or revision mismatch");
}

TEST_F(PlacementEditsTest, AddNeedsAnExistingVisibleLayerAndRoomOnEitherKindOfLayout) {
    struct Case {
        const char* what;
        json hidden;  // the layer's "hidden"; discarded when the colour names no layer
        std::uint64_t color;
        bool refused;
    };
    // Two layers exist, so color 2 is the first index out of range. The other rows show that
    // "hidden" works by truthiness, as in JavaScript: 1 and "x" hide the layer, while 0, false,
    // null and "" do not.
    const Case cases[] = {
        {"colour equal to the layer count", false, 2, true},
        {"hidden 1", 1, 0, true},
        {"hidden text", "x", 0, true},
        {"hidden 0", 0, 0, false},
        {"hidden false", false, 0, false},
        {"hidden null", nullptr, 0, false},
        {"hidden empty text", "", 0, false},
    };
    for (const bool mixed : {false, true}) {
        for (const Case& c : cases) {
            json project = mixed ? test::mixed_project(0) : test::plain_project(0);
            // Mixed projects keep their layers under "base", so the same rows have to be written
            // to a different place.
            json& layers = mixed ? project["base"]["layers"] : project["layers"];
            layers = json::array({{{"color", "#112233"}, {"hidden", c.hidden}}, {{"color", "#445566"}, {"hidden", false}}});
            const std::uint64_t id = open(project);
            const std::string reason = refusal_of(add(id, 50, 50, c.color));
            EXPECT_EQ(reason == (mixed ? kMixedCapacity : kUniformCapacity), c.refused)
                << (mixed ? "mixed " : "uniform ") << c.what << ": " << reason;
            // Two kinds of layout times seven rows make 14 sessions, more than the registry holds
            // at once.
            close(id);
        }
    }
    // Exactly 50,000 stones leave no room (the check comes before anything reads the stones).
    const std::uint64_t uniform = open(test::plain_project(0));
    // The stones are put straight into the live document, so opening never handles them. They all
    // share one point, which does not matter here because the count alone decides.
    live(uniform)["stones"] = json(std::vector<json>(50'000, json{{"x", 5}, {"y", 5}, {"color", 0}}));
    EXPECT_EQ(refusal_of(add(uniform, 50, 50)), kUniformCapacity);
}

TEST_F(PlacementEditsTest, AddRefusesMixedSizeMarksOnTheUniformRoad) {
    struct Case {
        const char* what;
        void (*change)(json& root);
        const char* reason;  // nullptr: placed
    };
    // In the body a null "mixed" counts as absent. On the envelope, and for a stone's "size70a",
    // the mere presence of the key is enough to refuse, even when it holds null.
    const Case cases[] = {
        {"body mixed null", [](json& root) { root["base"]["mixed"] = nullptr; }, nullptr},
        {"envelope mixed null", [](json& root) { root["mixed"] = nullptr; }, kGuarded},
        {"envelope mixed70a text", [](json& root) { root["mixed70a"] = "x"; }, kGuarded},
        {"body mixed 5", [](json& root) { root["base"]["mixed"] = 5; }, kGuarded},
        {"a stone with radius", [](json& root) { root["base"]["stones"][1]["radius"] = 1.4; }, kGuarded},
        {"a stone with size70a null", [](json& root) { root["base"]["stones"][0]["size70a"] = nullptr; }, kGuarded},
    };
    for (const Case& c : cases) {
        // The retained envelope without its size model: a uniform layout under "base".
        json project = test::mixed_project(3);
        // Without the size model the project takes the uniform road. The first row is accepted, so
        // the fixture's stones carry no size marks of their own.
        project.erase("mixed70a");
        const std::uint64_t id = open(project);
        // The mark is added after opening, so the refusal comes from the add itself.
        c.change(live(id));
        const std::string reason = refusal_of(add(id, 50, 50));
        EXPECT_EQ(reason, c.reason ? c.reason : "(accepted)") << c.what;
        close(id);
    }
}

// ---- add: uniform placement through the slot search -------------------------------------------

TEST_F(PlacementEditsTest, UniformAddAppendsTheSearchedSlotAsOneUndoableChange) {
    const std::uint64_t id = open(test::plain_project(3));  // stones at (5,5), (10,5), (15,5)
    // Far from the three stones the click is free, so the stone is stored exactly where it was
    // clicked.
    auto reply = edit(id, add_edit(50, 60, 0, 2));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["revision"], 1);
    // The new stone follows the last old one and gets no "i" member of its own.
    EXPECT_NE(text(id).find(R"({"color":0,"i":2,"x":15,"y":5},{"color":0,"x":50)"), std::string::npos) << text(id);
    EXPECT_EQ(document(id)["stones"][3], json::parse(R"({"color":0,"x":50,"y":60})"));

    // A click too close to a stone goes to the nearest admissible slot, clear of every stone.
    auto snapped = edit(id, add_edit(12.5, 7.5));
    ASSERT_TRUE(snapped) << snapped.error();
    const json stones = document(id)["stones"];
    // Three opened stones, the one at (50,60) and the snapped one make five.
    ASSERT_EQ(stones.size(), 5u);
    const json& added = stones[4];
    ASSERT_EQ(added.size(), 3u);
    const double pitch = 2.8 + 0.2 + 0.6;  // hole plus gap
    for (std::size_t i = 0; i < 4; ++i) {
        const double d = std::hypot(added["x"].get<double>() - stones[i]["x"].get<double>(),
                                    added["y"].get<double>() - stones[i]["y"].get<double>());
        // The small allowance is for floating-point rounding when a slot sits exactly at the
        // limit.
        EXPECT_GE(d, pitch - 1e-9) << i;
    }

    // An independent check of the new layout with the added stone as the one moved.
    json request = {{"schema", 1},     {"algorithm", "ordinary-drop-home70w-v1"},
                    {"points", stones}, {"ignore", {4}},
                    {"changes", {added}}, {"options", {{"width", 254}, {"height", 254}, {"diameter", 2.8},
                                                        {"holeExtra", 0.2}, {"gap", 0.6}, {"density", 100}}},
                    {"zoom", 1},       {"operation", "check"}};
    auto read = read_point_edit_request(request);
    ASSERT_TRUE(read) << read.error();
    // The drop check judges the finished layout, so the result does not rest only on the distances
    // measured above.
    auto checked = run_drop_checks(*read, cancel_);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ((*checked)["pass"], true);

    auto undone = edit(id, json{{"action", "undo"}});
    ASSERT_TRUE(undone) << undone.error();
    // One undo takes back only the snapped stone, leaving four: each add is its own step.
    EXPECT_EQ(document(id)["stones"].size(), 4u);
}

TEST_F(PlacementEditsTest, UniformAddWithNoSlotKeepsTheRevision) {
    const std::uint64_t id = open(test::plain_project(3));
    // 1000 is within the pointer limit of 1200, so this refusal comes from the search for a slot
    // and not from the pointer check.
    EXPECT_EQ(refusal_of(edit(id, add_edit(1000, 100))), kNoSlot);
    EXPECT_EQ(session(id).revision, 0u);
}

// ---- add: mixed-size layouts ----------------------------------------------------------------------

TEST_F(PlacementEditsTest, MixedAddNumbersTheNewStoneAfterTheLargestStableIdentity) {
    struct Case {
        std::vector<json> ids;
        const char* expected;  // the new identity, or the refusal
    };
    // The next number follows the largest by value, so 12 beats 3 although "3" sorts later as
    // text. Identities with no digits, trailing letters, a plus sign or another case are passed
    // over. 9007199254740991 is 2^53 - 1, the largest integer a double can count to without gaps:
    // anything above it is refused, it leaves no successor itself, and one less still yields it.
    const Case cases[] = {
        {{"s70a-007", "s70a-12", "s70a-3"}, "s70a-13"},
        {{"s70a-", "s70a-1x", "S70A-5", "s70a-+4", "s70a-2"}, "s70a-3"},
        {{"s70a-4", "s70a-9007199254740992"}, "Unsafe native mixed Add identity"},
        {{"s70a-99999999999999999999"}, "Unsafe native mixed Add identity"},
        {{"s70a-9007199254740991"}, "Native mixed Add identity exhausted"},
        {{"s70a-9007199254740990"}, "s70a-9007199254740991"},
        {{"t-1", "s70a-"}, "s70a-1"},
        {{}, "s70a-1"},
    };
    for (const Case& c : cases) {
        json stones = json::array();
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            json stone = test::mixed_stone(5 + 5.0 * static_cast<double>(i), 5, "");
            stone["id70a"] = c.ids[i];
            stones.push_back(std::move(stone));
        }
        const std::uint64_t id = open(mixed_project_with(stones));
        auto added = add(id, 50, 50, 1);
        // The outcome's value is the stones array itself, so the new stone's index equals the
        // number of stones there were before.
        const std::string got = added ? (*added->value)[c.ids.size()]["id70a"].get<std::string>() : added.error();
        EXPECT_EQ(got, c.expected) << json(c.ids).dump();
        close(id);
    }
}

TEST_F(PlacementEditsTest, MixedAddKeepsTheClickOnTheFourDecimalGridAndSavesItsMembersInByteOrder) {
    const std::uint64_t id = open(test::mixed_project(3));  // stones at (5,5), (10,5), (15,5)
    struct Case {
        double x, y, stored_x, stored_y;
    };
    // 30.00004 rounds down to 30. The ties 21.00005 and 11.00005 go different ways, to 21.0001 and
    // 11; neither decimal is exact in binary, so the expected values cannot be read off the
    // decimal text.
    for (const Case& c : {Case{30.00004, 21.00005, 30, 21.0001}, Case{40, 11.00005, 40, 11}}) {
        auto added = add(id, c.x, c.y);
        ASSERT_TRUE(added) << added.error();
        // Index 3 holds on both passes because the first outcome was never committed.
        const json& stone = (*added->value)[3];
        // Compared without tolerance: the stored number must be the very double that the short
        // decimal reads as.
        EXPECT_EQ(stone["x"].get<double>(), c.stored_x);
        EXPECT_EQ(stone["y"].get<double>(), c.stored_y);
    }

    auto reply = edit(id, add_edit(50, 50, 1));
    ASSERT_TRUE(reply) << reply.error();
    // The identity is s70a-4 even after the two adds above, as outcomes that are not committed use
    // up no number.
    EXPECT_NE(text(id).find(R"({"color":1,"id70a":"s70a-4","owner70a":"image","perStoneManual59":true,"x":50)"),
              std::string::npos)
        << text(id);
    EXPECT_EQ(document(id)["base"]["stones"].size(), 4u);
}

TEST_F(PlacementEditsTest, MixedAddRefusesUnsafeLayoutsCollisionsAndMissingImageOwners) {
    // The stones are 1 mm apart with 3.0 mm holes. The click at (50,50) is clear of both, so the
    // refusal shows that the existing layout is checked as well as the new stone.
    const std::uint64_t overlapping =
        open(mixed_project_with({test::mixed_stone(5, 5, "s70a-1"), test::mixed_stone(6, 5, "s70a-2")}));
    EXPECT_EQ(refusal_of(add(overlapping, 50, 50)), "Original mixed-size layout has unsafe holes; nothing added");

    const std::uint64_t clear = open(test::mixed_project(3));
    // (11,6) is about 1.41 mm from the stone at (10,5), where 3.0 + 0.5 = 3.5 is needed. Unlike
    // the uniform road, the mixed one does not move the stone to a nearby slot; it refuses.
    EXPECT_EQ(refusal_of(add(clear, 11, 6)), "No safe native mixed Add placement at this position; project retained");
    EXPECT_EQ(refusal_of(edit(clear, add_edit(11, 6))),
              "No safe native mixed Add placement at this position; project retained");
    EXPECT_EQ(session(clear).revision, 0u);

    json project = test::mixed_project(0);
    // Changing the object's kind is enough: an entry named "image" does not count as an image
    // owner if its kind says otherwise.
    project["mixed70a"]["objects"]["image"]["kind"] = "text";
    const std::uint64_t ownerless = open(project);
    EXPECT_EQ(refusal_of(add(ownerless, 50, 50)), "Native mixed Add requires an existing image owner");
}

// ---- restore ---------------------------------------------------------------------------------

// Three stones 5 mm apart on row y 5, each with its home at its place, then `change` applied.
json homed_project(void (*change)(json& stones) = nullptr) {
    json project = test::plain_project(3);
    for (json& stone : project["stones"]) {
        // Copies the JSON value itself, so the home has the same number kind as the coordinate.
        stone["homeX"] = stone["x"];
        stone["homeY"] = stone["y"];
    }
    // Runs after the homes are set, so a change to x moves the stone and leaves its home behind.
    if (change != nullptr) change(project["stones"]);
    return project;
}

TEST_F(PlacementEditsTest, RestoreChecksTheSelectionTheLocksAndTheSavedPositions) {
    struct Case {
        const char* what;
        void (*change)(json& stones);
        std::vector<std::uint64_t> selected;
        const char* reason;  // nullptr: restored
    };
    // Three stones make 3 the first invalid index. A home given as the text "12" is not converted,
    // and one bad stone refuses the whole selection. The locked row also lacks its home, which
    // shows that locks are checked first. A manual role alone does not protect a stone. In the
    // last row the home (10,5) is only 0.5 mm from the stone now at 10.5.
    const Case cases[] = {
        {"empty selection", nullptr, {}, "Select generated stones with saved original positions"},
        {"repeated index", nullptr, {1, 1}, "Invalid native point selection"},
        {"index equal to the count", nullptr, {3}, "Invalid native point selection"},
        {"homeX missing", [](json& s) { s[1].erase("homeX"); }, {1}, kNoHome},
        {"homeX null", [](json& s) { s[1]["homeX"] = nullptr; }, {1}, kNoHome},
        {"homeX text", [](json& s) { s[1]["homeX"] = "12"; }, {1}, kNoHome},
        {"homeY missing", [](json& s) { s[1].erase("homeY"); }, {0, 1}, kNoHome},
        {"locked before its home", [](json& s) { s[1]["locked"] = 1; s[1].erase("homeX"); }, {1},
         "Protected native stones cannot be restored"},
        {"repairProtected", [](json& s) { s[2]["repairProtected"] = true; }, {2},
         "Protected native stones cannot be restored"},
        {"manual but unlocked", [](json& s) { s[1]["placementRole"] = "manual"; s[1]["x"] = 30; }, {1}, nullptr},
        {"home taken by another stone", [](json& s) { s[1]["x"] = 30; s[2]["x"] = 10.5; s[2]["homeX"] = 15; }, {1},
         kOccupied},
    };
    for (const Case& c : cases) {
        const std::uint64_t id = open(homed_project(c.change));
        auto restored = restore(id, c.selected);
        EXPECT_EQ(refusal_of(restored), c.reason ? c.reason : "(accepted)") << c.what;
        close(id);
    }

    const std::uint64_t cancelled = open(homed_project());
    // The empty selection would be refused by itself, so this text shows that cancellation is
    // checked earlier. The flag is shared by the fixture and stays raised, so this case has to
    // come last.
    cancel_->store(true);
    EXPECT_EQ(refusal_of(restore(cancelled, {})), "Native project transaction cancelled");
}

TEST_F(PlacementEditsTest, RestoreWritesTheHomeValueWithItsNumberKindAndLeavesEqualCoordinatesAlone) {
    const std::uint64_t id = open(homed_project([](json& s) {
        // Here x really differs from its home, so the integer 12 is copied and is saved as 12, not
        // 12.0.
        s[0]["x"] = 12.5;
        s[0]["homeX"] = 12;
        // Floating 22.0 equals the integer home 22 by value, so x is left alone and is still saved
        // as 22.0.
        s[1]["x"] = 12.0 + 10;
        s[1]["homeX"] = 22;
        s[2]["x"] = 30;
        s[2]["homeX"] = 30;
        // Only y is off for this stone: it returns from 40 to 5, while x already matches.
        s[2]["y"] = 40;
    }));
    auto reply = edit(id, json{{"action", "restore_positions"}, {"selected", {0, 1, 2}}});
    ASSERT_TRUE(reply) << reply.error();
    // Three selected stones make a single revision.
    EXPECT_EQ((*reply)["revision"], 1);
    const std::string saved = text(id);
    EXPECT_NE(saved.find(R"({"color":0,"homeX":12,"homeY":5,"i":0,"x":12,"y":5})"), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"({"color":0,"homeX":22,"homeY":5,"i":1,"x":22.0,"y":5})"), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"({"color":0,"homeX":30,"homeY":5,"i":2,"x":30,"y":5})"), std::string::npos) << saved;

    // A stone moved back onto a place another stone holds now: nothing moves.
    const std::uint64_t blocked = open(homed_project([](json& s) {
        s[1]["x"] = 30;
        s[2]["x"] = 10.5;
        s[2]["homeX"] = 15;
    }));
    const std::string before = text(blocked);
    EXPECT_EQ(refusal_of(edit(blocked, json{{"action", "restore_positions"}, {"selected", {1}}})), kOccupied);
    // The selection is refused as a whole, so the saved text must not differ anywhere.
    EXPECT_EQ(text(blocked), before);
    EXPECT_EQ(session(blocked).revision, 0u);
}

TEST_F(PlacementEditsTest, RestoreCarriesTheSessionsStonesOrder) {
    const std::uint64_t id = open(homed_project([](json& s) { s[0]["x"] = 12.5; }));
    auto restored = restore(id, {0});
    ASSERT_TRUE(restored) << restored.error();
    ASSERT_NE(restored->order, nullptr);
    // A restore changes coordinates but neither adds nor removes stones, so the order still has
    // one entry for each of the three.
    EXPECT_EQ(restored->order->size(), 3u);
}

TEST_F(PlacementEditsTest, MixedRestoreNeedsTheWholeLayoutToPass) {
    // Stands at (40,40) with its home at (30,30), well clear of the other stones in both places.
    json home_stone = test::mixed_stone(40, 40, "s70a-3");
    home_stone["homeX"] = 30;
    home_stone["homeY"] = 30;
    const std::uint64_t clean = open(mixed_project_with({test::mixed_stone(5, 5, "s70a-1"),
                                                          test::mixed_stone(10, 5, "s70a-2"), home_stone}));
    auto restored = restore(clean, {2});
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ((*restored->value)[2]["x"], 30);
    EXPECT_EQ((*restored->value)[2]["y"], 30);

    // Two unrelated stones collide elsewhere: the restore is refused too.
    const std::uint64_t colliding = open(mixed_project_with({test::mixed_stone(5, 5, "s70a-1"),
                                                              test::mixed_stone(6, 5, "s70a-2"), home_stone}));
    // The colliding pair is 1 mm apart and not selected, yet the answer is the same text as for an
    // occupied home.
    EXPECT_EQ(refusal_of(restore(colliding, {2})), kOccupied);
}

TEST(PointEditRequest, ReadsTheSevenRequiredMembersStrictly) {
    // Also shows that empty lists are valid for points, ignore and changes; what counts is that
    // the members are present.
    const json base = {{"schema", 1},        {"algorithm", "ordinary-drop-home70w-v1"},
                       {"points", json::array()}, {"ignore", json::array()},
                       {"changes", json::array()},
                       {"options", {{"width", 254}, {"height", 254}, {"diameter", 2.8}, {"holeExtra", 0.2},
                                    {"gap", 0.6}, {"density", 100}}},
                       {"zoom", 1}};
    struct Case {
        const char* what;
        void (*change)(json& request);
        bool accepted;
    };
    // "operation" and "mathProfile" may be added, but a member the reader does not know is
    // refused. A missing zoom is not given a default, the members inside options are required too,
    // and indices in ignore cannot be negative.
    const Case cases[] = {
        {"the seven members", [](json&) {}, true},
        {"with operation and profile",
         [](json& r) { r["operation"] = "check"; r["mathProfile"] = "rr22-portable-rounded-rgb-research-v1"; }, true},
        {"no zoom", [](json& r) { r.erase("zoom"); }, false},
        {"an unknown member", [](json& r) { r["nonce"] = 1; }, false},
        {"options without density", [](json& r) { r["options"].erase("density"); }, false},
        {"a negative ignore", [](json& r) { r["ignore"] = {-1}; }, false},
    };
    for (const Case& c : cases) {
        json request = base;
        c.change(request);
        EXPECT_EQ(read_point_edit_request(request).has_value(), c.accepted) << c.what;
    }
}

TEST(DropPointFields, CopiesOnlyThePlacementMembersThatArePresent) {
    // The bare 5 becomes an empty object instead of being dropped, so results keep the same index
    // as their stones. A null "homeY" is copied, since presence decides and not the value.
    const json stones = json::parse(R"([{"x":1,"y":2,"homeX":1,"color":3,"id70a":"s70a-1","radius":1.5},5,
                                        {"size70a":"SS10","homeY":null}])");
    EXPECT_EQ(pick_drop_point_fields(stones),
              json::parse(R"([{"x":1,"y":2,"homeX":1,"radius":1.5},{},{"size70a":"SS10","homeY":null}])"));
    // Either mark on any one stone is enough; entries that are not objects, such as 3 or null,
    // count as having none.
    EXPECT_TRUE(point_has_radius_or_size70a(stones));
    EXPECT_FALSE(point_has_radius_or_size70a(json::parse(R"([{"x":1},3,null])")));
}

}  // namespace
}  // namespace corv
