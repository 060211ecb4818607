/*
 * Takes finished jobs through the functions that turn them into project transactions, then through
 * commit, undo and redo. A test opens a session from text, builds a job from the live document,
 * hands it to an apply function, and either compares the refusal text or commits the result. Jobs
 * carry the revision and the state they started from, so changing the live document after a job is
 * built is what makes it stale. Saved text is compared as a whole, which makes member order and
 * number kind count as well as values.
 */
#include "project/owned_applies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "project/mixed_repair_preconditions.hpp"
#include "document/read_model_fixtures.hpp"
#include "project/owned_apply_fixtures.hpp"
#include "project/project_edit.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::kApplyOwner;
using test::reason;

using DocumentApply = std::expected<ProjectTransaction, std::string> (*)(DocumentSessions&, OwnedDocumentJob);

class OwnedAppliesTest : public ::testing::Test {
protected:
    // The text is written with the artwork member order, which is not alphabetical, so a session
    // that lost its order would show in the saved text.
    std::uint64_t open(const json& document) { return test::open_text_session(state_.data, test::document_text(document)); }
    // at() throws for an id that is not registered, so a wrong id stops the test instead of
    // creating an empty session.
    DocumentSession& session(std::uint64_t id) { return state_.data.sessions.at(id); }

    // A job that renames the project, started from the session's current document.
    OwnedDocumentJob rename_job(std::uint64_t id, const std::string& name) {
        OwnedDocumentJob job;
        job.owner = kApplyOwner;
        job.session = id;
        // Revision and starting document are both taken now; any change to the live document after
        // this point makes the job stale.
        job.revision = session(id).revision;
        // A deep copy, so in-place edits of the session's document do not reach it. Sharing the
        // live document would hide the very change the stale case makes.
        job.started = std::make_shared<const json>(*session(id).document);
        json document = *session(id).document;
        document["name"] = name;
        job.document = std::make_shared<const json>(std::move(document));
        job.order = session(id).order;
        return job;
    }

    std::uint64_t commit(ProjectTransaction transaction) {
        // A failed commit returns 0, the same number as a commit that kept revision 0; the
        // expectation on the next line is what tells the two apart.
        auto revision = commit_project_transaction(state_.data, std::move(transaction), make_cancel_flag());
        EXPECT_TRUE(revision) << reason(revision);
        return revision.value_or(0);
    }

    void undo(std::uint64_t id) {
        // The revision is read at the moment of the call, so undo can follow any number of commits
        // without the test counting them.
        auto undone = run_project_edit_task(state_, make_cancel_flag(), kApplyOwner, id, session(id).revision,
                                            Edit(edit::Undo{}));
        EXPECT_TRUE(undone) << reason(undone);
    }

    void close(std::uint64_t id) { (void)close_document_session(state_.data, kApplyOwner, id, session(id).revision); }

    DocumentSessionsState state_;
};

TEST_F(OwnedAppliesTest, WholeDocumentAppliesCheckTheStartingDocument) {
    struct Kind {
        DocumentApply apply;
        const char* changed;
    };
    // The four functions share one signature and one set of rules; only the stale message differs,
    // and it doubles as the trace label.
    const Kind kinds[] = {
        {apply_owned_glyph_result_g165, "Native glyph state changed after generation"},
        {apply_owned_image_result_g160, "Native image state changed after preview"},
        {apply_owned_enable_result_g158, "Native activation state changed after preview"},
        {apply_owned_colors_result_g169, "Native reviewed color state changed after generation"},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.changed);
        const std::uint64_t id = open(test::artwork_project(3));
        const std::string before = test::session_text(state_.data, id);

        // Changed after the job started (same value, another number kind).
        OwnedDocumentJob stale = rename_job(id, "New");
        // The stone goes from integer 5 to floating 5.0 while the revision stays put. The JSON
        // library's == treats these as equal, so the refusal needs a stricter comparison of the
        // documents.
        session(id).document->at("stones")[0]["x"] = 5.0;
        EXPECT_EQ(reason(kind.apply(state_.data, std::move(stale))), kind.changed);
        // The integer has to come back, or the next jobs would start from 5.0 and the text after
        // undo would differ from `before`.
        session(id).document->at("stones")[0]["x"] = 5;

        // Two things are wrong with this job, the raised flag and an unknown session id. Getting
        // the cancellation text proves that the flag is looked at first.
        OwnedDocumentJob cancelled = rename_job(id, "New");
        cancelled.session = 77;  // never looked up
        cancelled.cancel->store(true);
        EXPECT_EQ(reason(kind.apply(state_.data, std::move(cancelled))), "Native project transaction cancelled");

        OwnedDocumentJob broken = rename_job(id, "New");
        json bad = *broken.document;
        // The job still matches the live document; only its result is bad, as the stones use color
        // 0 and no layer is left. Just the refusal is checked, not its wording.
        bad["layers"] = json::array();
        broken.document = std::make_shared<const json>(bad);
        EXPECT_FALSE(kind.apply(state_.data, std::move(broken)));

        auto transaction = kind.apply(state_.data, rename_job(id, "New"));
        ASSERT_TRUE(transaction) << reason(transaction);
        EXPECT_EQ(transaction->operation, TransactionOperation::change);
        // Revision 1 also shows that the three refused jobs above left the session at revision 0.
        EXPECT_EQ(commit(std::move(*transaction)), 1u);
        EXPECT_EQ((*session(id).document)["name"], "New");
        // In byte order "layers" would come before "name"; finding "name" third shows that the new
        // document is written with the session's order.
        EXPECT_NE(test::session_text(state_.data, id).find(R"({"format":"CorvensteadDivurarozoRurade","version":1,"name":"New",)"),
                  std::string::npos);
        const std::string applied = test::session_text(state_.data, id);
        undo(id);
        EXPECT_EQ(test::session_text(state_.data, id), before);
        // Redo has to give back the exact text of the first apply, and the second undo then shows
        // that the redone change can be reversed too.
        auto redone = run_project_edit_task(state_, make_cancel_flag(), kApplyOwner, id, session(id).revision,
                                            Edit(edit::Redo{}));
        ASSERT_TRUE(redone) << reason(redone);
        EXPECT_EQ(test::session_text(state_.data, id), applied);
        undo(id);
        EXPECT_EQ(test::session_text(state_.data, id), before);
        close(id);
    }
}

TEST_F(OwnedAppliesTest, AReviewThatChangesNothingKeepsTheRevision) {
    const std::uint64_t id = open(test::artwork_project(3));
    // The fixture's project is already named "Artwork", so the job's document equals the one it
    // started from.
    auto same = apply_owned_colors_result_g169(state_.data, rename_job(id, "Artwork"));
    ASSERT_TRUE(same) << reason(same);
    EXPECT_EQ(same->operation, TransactionOperation::no_change);
    // The commit succeeds but neither raises the revision nor leaves an undo step.
    EXPECT_EQ(commit(std::move(*same)), 0u);
    EXPECT_TRUE(session(id).undo.empty());
    // The other kinds record even an identical document.
    auto image = apply_owned_image_result_g160(state_.data, rename_job(id, "Artwork"));
    // This transaction is only inspected, never committed.
    ASSERT_TRUE(image) << reason(image);
    EXPECT_EQ(image->operation, TransactionOperation::change);
}

TEST_F(OwnedAppliesTest, UniformRepairAppendsOrderNodesForAddedStones) {
    json project = test::artwork_project(100);
    project["source"]["colorSettings"]["mode"] = "single";
    const std::uint64_t id = open(project);
    const std::string before = test::session_text(state_.data, id);
    auto context = check_mixed_repair_preconditions(state_.data, kApplyOwner, id, 0);
    ASSERT_TRUE(context) << reason(context);
    // A borrowed pointer into the session's order tree; every comparison through it is made before
    // the commit below.
    const OrderNode* retained = order_tree_get(session(id).order, std::vector<std::string>{"stones"});

    // The context stays the one checked at revision 0, while the revision is read at each call.
    // Jobs built after the commit and undo therefore name the session's current revision.
    const auto job_with = [&](const json& stones) {
        OwnedRepairJob job;
        job.context = *context;
        job.session = id;
        job.revision = session(id).revision;
        job.stones = std::make_shared<const json>(stones);
        return job;
    };

    // Nothing added: the element list stays as it was, node for node.
    auto unchanged = apply_owned_repair_result_g153(state_.data, job_with(*context->stones));
    ASSERT_TRUE(unchanged) << reason(unchanged);
    ASSERT_EQ(unchanged->entry.order_after->size(), 100u);
    // These are pointer comparisons: an equal but rebuilt child would fail.
    for (std::size_t i = 0; i < 100; ++i)
        EXPECT_EQ(unchanged->entry.order_after->child_ptr_at(i), retained->child_ptr_at(i));

    // Three stones at y 100, 105 and 110 bring the list from 100 to 103. Child 99, the last old
    // one, must still be the same node.
    json stones = *context->stones;
    for (int i = 0; i < 3; ++i)
        stones.push_back({{"y", 100.0 + 5 * i}, {"x", 150.5}, {"color", 0}, {"repairAdded", true}});
    auto added = apply_owned_repair_result_g153(state_.data, job_with(stones));
    ASSERT_TRUE(added) << reason(added);
    ASSERT_EQ(added->entry.order_after->size(), 103u);
    EXPECT_EQ(added->entry.order_after->child_ptr_at(99), retained->child_ptr_at(99));
    EXPECT_EQ(commit(std::move(*added)), 1u);
    const std::string saved = test::session_text(state_.data, id);
    // The members were given as y, x, color, but come out in byte order because no order was
    // recorded for them. The closing bracket pins this stone, y 110, as the last.
    EXPECT_NE(saved.find(R"({"color":0,"repairAdded":true,"x":150.5,"y":110.0}])"), std::string::npos) << saved;
    undo(id);
    EXPECT_EQ(test::session_text(state_.data, id), before);

    // A stone moved after the preview.
    OwnedRepairJob stale = job_with(stones);
    // Stone 4 stands at 5 + 5 * 4 = 25. The edit leaves the revision alone, so only a comparison
    // of contents can notice it.
    session(id).document->at("stones")[4]["x"] = 26;
    EXPECT_EQ(reason(apply_owned_repair_result_g153(state_.data, std::move(stale))),
              "Native repair state changed after preview");

    // A mixed context needs the mixed road.
    OwnedRepairJob mixed = job_with(stones);
    // Putting 25 back removes the stale reason, so the refusal below can only come from the mixed
    // input.
    session(id).document->at("stones")[4]["x"] = 25;
    auto model = read_document_owner_model(state_.data, kApplyOwner, id, session(id).revision);
    ASSERT_TRUE(model) << reason(model);
    mixed.context.mixed_repair_input = *model;
    EXPECT_EQ(reason(apply_owned_repair_result_g153(state_.data, std::move(mixed))), kMixedRepairApplyUnavailable);
}

TEST_F(OwnedAppliesTest, SizesRecordTheSizeKeyInTheResizedStones) {
    // A mixed-size project whose second stone already lists a size, in the middle of its record.
    std::string text = test::document_text(test::mixed_project(3), "{}");
    const std::string plain_second = R"("id70a":"s70a-2",)";
    // "size70a" lands before "owner70a", where byte order would not put it. If the pattern were
    // absent, find would return npos and replace would throw.
    text.replace(text.find(plain_second), plain_second.size(), R"("id70a":"s70a-2","size70a":null,)");
    const std::uint64_t id = test::open_text_session(state_.data, text);
    auto model = read_document_owner_model(state_.data, kApplyOwner, id, 0);
    ASSERT_TRUE(model) << reason(model);

    json stones = (*session(id).document)["base"]["stones"];
    stones[0]["size70a"] = "SS16";
    stones[1]["size70a"] = "SS16";
    // The model is captured by reference, so a job built after the model is read again below uses
    // the new one.
    const auto job_with = [&] {
        OwnedSizesJob job;
        job.model = *model;
        job.stones = std::make_shared<const json>(stones);
        // The indices are deliberately not ascending; the result must not depend on their order.
        job.resized = {1, 0};
        return job;
    };
    auto transaction = apply_owned_sizes_result_g157(state_.data, job_with());
    ASSERT_TRUE(transaction) << reason(transaction);
    EXPECT_EQ(commit(std::move(*transaction)), 1u);
    const std::string saved = test::session_text(state_.data, id);
    // The first stone had no size key and gets it after its other members. The second keeps its
    // key in the middle, with only the value replaced, and the third is untouched.
    EXPECT_NE(saved.find(R"("stones":[{"color":0,"id70a":"s70a-1","owner70a":"image","x":5.0,"y":5.0,"size70a":"SS16"},)"
                         R"({"color":1,"id70a":"s70a-2","size70a":"SS16","owner70a":"image","x":10.0,"y":5.0},)"
                         R"({"color":0,"id70a":"s70a-3","owner70a":"image","x":15.0,"y":5.0}])"),
              std::string::npos)
        << saved;
    undo(id);
    EXPECT_EQ(test::session_text(state_.data, id), text);

    // Read again at the current revision, so that the refusal below comes from the moved stone and
    // not from an old revision.
    model = read_document_owner_model(state_.data, kApplyOwner, id, session(id).revision);
    ASSERT_TRUE(model) << reason(model);
    // The job is built before the third stone moves from 15.0 to 16.0. That stone is not among the
    // resized ones, so the check has to cover the whole list.
    OwnedSizesJob stale = job_with();
    (*session(id).document)["base"]["stones"][2]["x"] = 16.0;
    EXPECT_EQ(reason(apply_owned_sizes_result_g157(state_.data, std::move(stale))), "Native size state changed after preview");
}

}  // namespace
}  // namespace corv
