/*
 * Applies finished repair jobs to an open session and checks the resulting transaction, the saved
 * records and the refusals. The fixture opens a project, runs the precondition check at revision 0
 * and keeps the resulting context, from which each test builds a job with its own proposed stones.
 * Applying only returns a transaction; the document changes when that is committed, which the
 * first test does before undoing it.
 */
#include "owned/mixed_repair_apply.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"

#include "common/reason.hpp"
#include "document/read_model_fixtures.hpp"
#include "project/mixed_repair_preconditions.hpp"
#include "project/owned_apply_fixtures.hpp"
#include "project/project_edit.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::kApplyOwner;
using test::reason;

// The retained mixed project of the read-model fixtures made a Smart Repair candidate: single-colour
// image source "#FF0000" on the second layer, gap 0.6, four SS10 image stones 5 mm apart of which the
// first and third sit on the other layer (guarded).
json mixed_repair_apply_project() {
    json document = test::mixed_project(4);
    json& base = document["base"];
    base["options"]["gap"] = 0.6;
    // A stone's `color` is an index into this list, so 1 means the layer matching the source's
    // `singleColor`, and stones with 0 are on the other layer.
    base["layers"] = json::array({{{"color", "#00ff00"}, {"hidden", false}}, {{"color", "#FF0000"}, {"hidden", false}}});
    base["source"] = {{"type", "image"},
                      {"data", "data:image/png;base64,AAAA"},
                      {"colorSettings",
                       {{"mode", "single"},
                        {"maxColors", 4},
                        {"onlySelected", false},
                        {"singleColor", "#FF0000"},
                        {"outlineColor", "source"},
                        {"allowedIds", {"red"}},
                        {"clusters", json::array()}}}};
    return document;
}

// Keeps the session state and the context captured from it side by side, so a test can alter a
// job's copy while the session stays as it was opened.
class MixedRepairApplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        id_ = test::open_text_session(state_.data, test::document_text(mixed_repair_apply_project(), "{}"));
        auto context = check_mixed_repair_preconditions(state_.data, kApplyOwner, id_, 0);
        // A fatal failure here keeps the test body from running, so the tests can dereference the
        // context's stones and repair input without checking again.
        ASSERT_TRUE(context) << reason(context);
        ASSERT_TRUE(context->mixed_repair_input);
        context_ = *context;
    }

    DocumentSession& session() { return state_.data.sessions.at(id_); }

    // Stands in for a completed repair: `stones` is the full proposed list, not a difference, and
    // the rest is what was captured at revision 0.
    OwnedRepairJob job_with(const json& stones) const {
        OwnedRepairJob job;
        job.context = context_;
        job.session = id_;
        job.revision = 0;
        job.stones = std::make_shared<const json>(stones);
        return job;
    }

    // Goes through the general owned-repair apply, with the mixed apply passed in as its last
    // step. The job is taken by value, so a test can move one in and build the next afresh.
    std::expected<ProjectTransaction, std::string> apply(OwnedRepairJob job) {
        return apply_owned_repair_result_g153(state_.data, std::move(job), apply_mixed_repair_result_g153);
    }

    DocumentSessionsState state_;
    std::uint64_t id_ = 0;
    EditingSource context_;
};

TEST_F(MixedRepairApplyTest, MovesAndAddsImageStonesInOneUndoableStep) {
    // Kept as text so that the undo at the end has to restore the whole document, not just the
    // stones.
    const std::string before = test::session_text(state_.data, id_);
    json stones = *context_.stones;
    // From 10 to 10.4 leaves 4.6 mm to the stone at 15, which still clears; the refusal test uses
    // 7.5, only 2.5 mm from the stone at 5.
    stones[1]["x"] = 10.4;  // the free image stone
    stones.push_back({{"x", 60}, {"y", 40}, {"color", 1}, {"holeDiameter", 3.0}});
    auto applied = apply(job_with(stones));
    ASSERT_TRUE(applied) << reason(applied);
    ASSERT_EQ(applied->operation, TransactionOperation::change);
    // Four retained stones and one added make five entries.
    ASSERT_EQ(applied->entry.order_after->size(), 5u);
    auto revision = commit_project_transaction(state_.data, std::move(*applied), make_cancel_flag());
    ASSERT_TRUE(revision) << reason(revision);
    EXPECT_EQ(*revision, 1u);

    // Read after the commit, because the transaction alone does not show what the session's
    // document holds.
    const json& saved = session().document->at("base").at("stones");
    EXPECT_EQ(saved[1]["x"], 10.4);
    EXPECT_EQ(saved[0], json(test::mixed_stone(5, 5, "s70a-1", 0)));
    // The added stone takes the next identity after the four existing ones and gains its owner,
    // role and `repairAdded`; the proposed `holeDiameter` is not stored.
    EXPECT_EQ(saved[4], json::parse(R"({"x":60,"y":40,"color":1,"owner70a":"image","id70a":"s70a-5",
                                        "placementRole":"packed","repairAdded":true})"));

    // The commit raised the revision from 0 to 1, so the undo has to name revision 1.
    auto undone = run_project_edit_task(state_, make_cancel_flag(), kApplyOwner, id_, 1, Edit(edit::Undo{}));
    ASSERT_TRUE(undone) << reason(undone);
    EXPECT_EQ(test::session_text(state_.data, id_), before);
}

TEST_F(MixedRepairApplyTest, ARebuildEqualToTheCurrentStonesChangesNothing) {
    // The same four records come back, so the apply succeeds but reports that there is nothing to
    // commit.
    auto same = apply(job_with(*context_.stones));
    ASSERT_TRUE(same) << reason(same);
    EXPECT_EQ(same->operation, TransactionOperation::no_change);
}

TEST_F(MixedRepairApplyTest, Refusals) {
    // This proposal is acceptable by itself, as the first test shows, so the jobs built from it
    // are refused for the one other thing each changes.
    json moved = *context_.stones;
    moved[1]["x"] = 10.4;

    // The retained records differ from the ones the preview rebuilt from.
    OwnedRepairJob changed = job_with(moved);
    // The input is copied and given a new stone list, because the list is shared through a pointer
    // with the fixture's context.
    DocumentOwnerModel input = *changed.context.mixed_repair_input;
    json retained = *input.stones;
    retained[3]["x"] = 20.5;
    input.stones = std::make_shared<const json>(std::move(retained));
    changed.context.mixed_repair_input = input;
    // Called directly, without the general apply in front, so the sentence comes from the mixed
    // apply itself.
    EXPECT_EQ(reason(apply_mixed_repair_result_g153(state_.data, std::move(changed))),
              "Mixed repair records changed after preview");

    OwnedRepairJob no_input = job_with(moved);
    no_input.context.mixed_repair_input.reset();
    EXPECT_EQ(reason(apply_mixed_repair_result_g153(state_.data, std::move(no_input))),
              "Missing retained mixed repair input");

    // A guarded stone moved, and a free one moved onto its neighbour.
    json guarded = *context_.stones;
    // Stone 0 is on the other layer, so even a 0.5 mm shift is refused whatever room there is.
    guarded[0]["x"] = 4.5;
    EXPECT_EQ(reason(apply(job_with(guarded))), "Mixed Smart Repair cannot move protected/text/manual records");
    json crowded = *context_.stones;
    crowded[1]["x"] = 7.5;
    EXPECT_EQ(reason(apply(job_with(crowded))), "Final native mixed Smart Repair clearance refused; project retained");

    // The session is still at revision 0, so a job claiming revision 3 must fail; only the failure
    // is checked, not its sentence.
    OwnedRepairJob stale = job_with(moved);
    stale.revision = 3;
    EXPECT_FALSE(apply(std::move(stale)));
    // After all the refusals the session has neither a new revision nor an undo step.
    EXPECT_EQ(session().revision, 0u);
    EXPECT_TRUE(session().undo.empty());
}

}  // namespace
}  // namespace corv
