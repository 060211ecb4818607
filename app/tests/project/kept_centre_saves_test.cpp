// Every placement edit the drop check allows leaves a project the save accepts: the stones are kept
// at the centres the check judged, and each one was judged against the others where they are kept.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "document/save_validation.hpp"
#include "project/move_gesture.hpp"
#include "project/placement_edits.hpp"
#include "project/project_edit.hpp"
#include "project/session_edit_fixture.hpp"
#include "project/session_fixtures.hpp"
#include "project/stone_array_edits.hpp"

namespace corv {
namespace {

using nlohmann::json;

enum class PlacementEdit { duplicate, align_top, add, move, restore };

struct KeptCentreCase {
    const char* name;
    double gap;
    std::vector<std::pair<double, double>> stones;
    PlacementEdit edit;
    std::vector<std::uint64_t> selected;
    double x, y;  // Add: the pointer; move: the offset
    // The kept centre of the last stone, when the case pins it (0: not pinned).
    double kept_x = 0;
    // The edit's refusal; empty when it is allowed.
    const char* refusal = "";
    // Restore: the saved original positions of the selected stones, in selection order.
    std::vector<std::pair<double, double>> homes = {};
};

class KeptCentreSavesTest : public test::SessionEditFixture {
protected:
    std::uint64_t open(const json& document) { return test::open_session(state_.data, document); }
    void commit(std::uint64_t id, const EditOutcome& outcome) {
        auto transaction = transaction_for_outcome(session(id), outcome);
        ASSERT_TRUE(transaction) << transaction.error();
        transaction->owner = test::kOwner;
        transaction->session = id;
        transaction->expected_revision = session(id).revision;
        auto revision = commit_project_transaction(state_.data, std::move(*transaction), cancel_);
        ASSERT_TRUE(revision) << revision.error();
    }
    std::string run(std::uint64_t id, const KeptCentreCase& c) {
        const StoneArrayKernels& shipped = shipped_stone_array_kernels();
        std::expected<EditOutcome, std::string> outcome = std::unexpected(std::string("(no edit)"));
        switch (c.edit) {
            case PlacementEdit::duplicate: outcome = duplicate_stones_g138(context(id), c.selected, shipped); break;
            case PlacementEdit::align_top: outcome = align_stones_g138(context(id), c.selected, "top", shipped); break;
            case PlacementEdit::add: outcome = add_project_stone_g138(context(id), AddStoneRequest{c.x, c.y, 0, 1}); break;
            case PlacementEdit::restore: outcome = restore_home_positions_g138(context(id), c.selected); break;
            case PlacementEdit::move: {
                auto begun = begin_move_gesture(state_, test::kOwner, id, session(id).revision, c.selected);
                if (!begun) return begun.error();
                auto claimed = claim_move_gesture(state_, test::kOwner, (*begun)["gesture"].get<std::uint64_t>());
                if (!claimed) return claimed.error();
                auto dropped = preview_or_drop_move_gesture(state_, test::kOwner, *claimed, c.x, c.y, 4, true);
                return dropped ? std::string() : dropped.error();
            }
        }
        if (!outcome) return outcome.error();
        commit(id, *outcome);
        return {};
    }
};

// Default settings are on the grid (pitch 3.6). Two stones 3.6000014 mm apart, copied or moved
// together: each new centre is rounded, and the rounded pair is only 3.59995 mm apart, so the second
// must be judged against where the first is kept, not against its plain sum: no copy is made, and
// the moved pair, whose slot search judges the moved centres on the grid as they would be kept,
// finds no placement. A gap of 0.50999 below its 0.51 floor (3.0 mm holes) gives way to the floor,
// so centres are judged on the grid: 11.51026 is judged as 11.5103, exactly one pitch from 8.0003,
// and must be kept there.
// A restored stone keeps its saved original position exactly, which the check judged rounded when
// it is off the grid: 11.60026 is judged as 11.6003, one pitch from 8.0003, but kept 3.59996 away,
// and is refused. The portrait engine's pitch carries a fifth decimal (3.60001), so its homes lie off
// the grid: 5.10001 beside 1.5 is more than a pitch away as kept, and is restored, whether the stone
// is already there or was moved away from it.
TEST_F(KeptCentreSavesTest, AllowedPlacementEditsLeaveAProjectTheSaveAccepts) {
    const std::vector<std::pair<double, double>> close_pair{{27.45497, 27.45386}, {30, 30}};
    const KeptCentreCase cases[] = {
        {"duplicate of a pair", 0.6, close_pair, PlacementEdit::duplicate, {0, 1}, 0, 0},
        {"move of a pair", 0.6, close_pair, PlacementEdit::move, {0, 1}, 10, 10, 0,
         "No valid ordinary placement; native project retained"},
        {"align to the top", 0.6, {{10, 9}, {20, 5.00007}, {30, 9}}, PlacementEdit::align_top, {0, 1, 2}, 0, 0},
        {"add below the gap floor", 0.50999, {{8.0003, 5}}, PlacementEdit::add, {}, 11.51026, 5, 11.5103},
        {"move below the gap floor", 0.50999, {{8.0003, 5}, {20, 5}}, PlacementEdit::move, {1}, 11.51026 - 20, 0, 11.5103},
        {"restore onto the grid", 0.6, {{8.0003, 5}, {20, 5}}, PlacementEdit::restore, {1}, 0, 0, 11.6003, "",
         {{11.6003, 5}}},
        {"restore a hair off the grid", 0.6, {{8.0003, 5}, {20, 5}}, PlacementEdit::restore, {1}, 0, 0, 0,
         "Original positions are occupied or no longer fit", {{11.60026, 5}}},
        {"restore of a stone at its engine home", 0.6, {{1.5, 5}, {5.10001, 5}}, PlacementEdit::restore, {1}, 0, 0,
         5.10001, "", {{5.10001, 5}}},
        {"restore of a stone moved from its engine home", 0.6, {{1.5, 5}, {20, 5}}, PlacementEdit::restore, {1}, 0, 0,
         5.10001, "", {{5.10001, 5}}},
        {"restore of a pair short of a pitch", 0.6, {{40, 40}, {50, 50}}, PlacementEdit::restore, {0, 1}, 0, 0, 0,
         "Original positions are occupied or no longer fit", {{20.00004, 20}, {23.6, 20}}},
    };
    for (const KeptCentreCase& c : cases) {
        SCOPED_TRACE(c.name);
        json project = test::plain_project(0);
        project["options"]["gap"] = c.gap;
        for (const auto& [x, y] : c.stones) project["stones"].push_back({{"x", x}, {"y", y}, {"color", 0}});
        for (std::size_t k = 0; k < c.homes.size(); ++k) {
            json& stone = project["stones"][static_cast<std::size_t>(c.selected[k])];
            stone["homeX"] = c.homes[k].first;
            stone["homeY"] = c.homes[k].second;
        }
        const std::uint64_t id = open(project);
        EXPECT_EQ(run(id, c), c.refusal);
        const json stones = document(id)["stones"];
        if (c.kept_x != 0) {
            EXPECT_EQ(stones.back()["x"], c.kept_x) << stones.dump();
        }
        auto saved = validate_project_save_g139(text(id));
        EXPECT_TRUE(saved) << saved.error() << " " << stones.dump();
        close(id);
    }
}

// A row laid out by the portrait engine (pitch 3.60001 for 3.0 mm holes and a gap of 0.6): its middle
// stone is moved away, kept on the grid, and restored between its neighbours, exactly at its home.
TEST_F(KeptCentreSavesTest, PortraitHomesAreRestoredAfterAMove) {
    const double homes[] = {1.5, 5.10001, 8.70002};
    json project = test::plain_project(0);
    for (const double x : homes)
        project["stones"].push_back({{"x", x}, {"y", 5}, {"color", 0}, {"homeX", x}, {"homeY", 5}});
    const std::uint64_t id = open(project);
    ASSERT_EQ(run(id, {"move away", 0.6, {}, PlacementEdit::move, {1}, 20, 0}), "");
    ASSERT_EQ(document(id)["stones"][1]["x"], 25.1);
    EXPECT_EQ(run(id, {"restore", 0.6, {}, PlacementEdit::restore, {1}, 0, 0}), "");
    const json stones = document(id)["stones"];
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(stones[k]["x"], homes[k]) << stones.dump();
        EXPECT_EQ(stones[k]["y"], 5) << stones.dump();
    }
    auto saved = validate_project_save_g139(text(id));
    EXPECT_TRUE(saved) << saved.error() << " " << stones.dump();
    close(id);
}

// The restored stones are judged where they are kept; two stones elsewhere that already overlap
// (a layout the save refuses before and after) do not stop an engine home from being restored.
TEST_F(KeptCentreSavesTest, RestoreJudgesOnlyTheRestoredStonesWhereTheyAreKept) {
    json project = test::plain_project(0);
    for (const double x : {1.5, 20.0, 50.0, 51.0}) project["stones"].push_back({{"x", x}, {"y", 5}, {"color", 0}});
    project["stones"][1]["homeX"] = 5.10001;
    project["stones"][1]["homeY"] = 5;
    const std::uint64_t id = open(project);
    EXPECT_EQ(run(id, {"restore", 0.6, {}, PlacementEdit::restore, {1}, 0, 0}), "");
    EXPECT_EQ(document(id)["stones"][1]["x"], 5.10001);
    close(id);
}

}  // namespace
}  // namespace corv
