/*
 * Runs stone repairs on small projects held in memory and compares the saved text byte for byte
 * with text put together by hand, so a change of key order, nesting or number spelling fails a
 * test. A repair goes through three steps: a plan is made from the session at its current
 * revision, the plan and the new stones are applied to give a transaction, and the transaction is
 * committed. Later steps within a test build on the session the earlier ones left. Some tests edit
 * the session's document in place, which leaves its revision number as it was, to reach states
 * that a commit would not produce.
 */
#include "project/repair_stones_apply.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "document/editing_source.hpp"
#include "project/mixed_repair_preconditions.hpp"
#include "project/owned_apply_fixtures.hpp"
#include "project/project_edit.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::kApplyOwner;
using test::reason;

// A small plain project: two stones, one layer, a sample source, members in a user's order.
constexpr std::string_view kPlainText =
    R"({"format":"CorvensteadDivurarozoRurade","version":1,"name":"Paw","options":{"width":50,"height":40,)"
    R"("diameter":2.8,"holeExtra":0.2,"gap":0.6,"density":100,"mode":"fill"},"stones":[{"x":5,"y":5,"color":0},)"
    R"({"x":10,"y":5,"color":0}],"layers":[{"color":"#112233","hidden":false}],)"
    R"("source":{"type":"sample","name":"paw","colorSettings":{"mode":"auto","maxColors":4,"onlySelected":false,)"
    R"("singleColor":"#a0b1c2","outlineColor":"source","allowedIds":["red"],"clusters":[]}}})";

class RepairStonesApplyTest : public ::testing::Test {
protected:
    std::uint64_t open(std::string_view text) { return test::open_text_session(state_.data, std::string(text)); }
    DocumentSession& session(std::uint64_t id) { return state_.data.sessions.at(id); }

    // Plans against the session as it stands at the call, so anything a test wants to happen after
    // the preview must come after this. The stones are the whole new list, not a difference. Each
    // entry of kept is the index of a current stone that stands at that entry's place in the new
    // list; the stones past the end of kept are new.
    RepairStonesApplyJob job(std::uint64_t id, json stones, std::vector<std::uint64_t> kept, bool restore = false) {
        auto plan = plan_repair_stones_g154(state_.data, kApplyOwner, id, session(id).revision);
        EXPECT_TRUE(plan) << reason(plan);
        RepairStonesApplyJob out;
        out.owner = kApplyOwner;
        // A failed plan is reported above but does not end the test, because a gtest ASSERT cannot
        // be used in a function that returns a value; the job then goes on with an empty plan.
        if (plan) out.plan = std::move(*plan);
        out.session = id;
        out.revision = session(id).revision;
        out.stones = std::make_shared<const json>(std::move(stones));
        out.layers = std::make_shared<const json>(json::parse(R"([{"color":"#112233","hidden":false}])"));
        out.kept = std::move(kept);
        out.restore = restore;
        return out;
    }

    // Stops before the commit, so a test can look at a refusal or at the transaction's operation
    // without a new revision being made.
    std::expected<ProjectTransaction, std::string> apply(RepairStonesApplyJob j) {
        return apply_owned_stones_result_g154(state_.data, std::move(j));
    }

    // Applies and commits; the saved text after.
    std::string apply_and_commit(RepairStonesApplyJob j) {
        auto transaction = apply(std::move(j));
        EXPECT_TRUE(transaction) << reason(transaction);
        if (!transaction) return {};
        // A repair that changes nothing fails here; such a case has to call apply directly.
        EXPECT_EQ(transaction->operation, TransactionOperation::change);
        auto revision = commit_project_transaction(state_.data, std::move(*transaction), make_cancel_flag());
        EXPECT_TRUE(revision) << reason(revision);
        return test::session_text(state_.data, transaction->session);
    }

    DocumentSessionsState state_;
};

// The pieces of the first repair's saved text, written out by hand.
constexpr std::string_view kBodyHead =
    R"({"format":"CorvensteadDivurarozoRurade","version":1,"name":"Paw","options":{"width":50,"height":40,)"
    R"("diameter":2.8,"holeExtra":0.2,"gap":0.6,"density":100,"mode":"fill"},"stones":)";
constexpr std::string_view kBodyTail =
    R"(,"layers":[{"color":"#112233","hidden":false}],"source":{"type":"sample","name":"paw","colorSettings":)"
    R"({"mode":"auto","maxColors":4,"onlySelected":false,"singleColor":"#a0b1c2","outlineColor":"source",)"
    R"("allowedIds":["red"],"clusters":[]}}})";
// Serves both as the stones of the plain project and as the baseline that the repair record and
// the backup go on holding after later repairs.
constexpr std::string_view kOriginalStones = R"([{"x":5,"y":5,"color":0},{"x":10,"y":5,"color":0}])";
// This is JSON text stored inside a JSON string, hence the backslashes. The project's own
// settings, such as width 50 and gap 0.6, stand among values the project never gave, such as
// detail 65 and threshold 220.
constexpr std::string_view kOptionsKey =
    R"({\"width\":50,\"height\":40,\"size\":\"SS10\",\"diameter\":2.8,\"holeExtra\":0.2,\"gap\":0.6,)"
    R"(\"spaceX\":0,\"spaceY\":0,\"density\":100,\"detail\":65,\"threshold\":220,\"edge\":35,\"minFeature\":1,)"
    R"(\"mode\":\"fill\",\"colors\":1,\"invert\":false,\"ignoreWhite\":true,\"white\":245,\"brightness\":0,)"
    R"(\"contrast\":0,\"rotation\":0,\"scale\":100,\"offsetX\":0,\"offsetY\":0,\"cropL\":0,\"cropR\":0,)"
    R"(\"cropT\":0,\"cropB\":0,\"text\":\"SHINE\",\"font\":\"Arial\",\"fontSize\":150,\"bold\":true,)"
    R"(\"letterSpacing\":3,\"bagPrice\":8,\"bagQty\":1440})";

std::string body_text(std::string_view stones) {
    return std::string(kBodyHead) + std::string(stones) + std::string(kBodyTail);
}

// Only the base takes the given stones. The backup is written with the original ones whatever is
// passed, since repairs must not touch it.
std::string envelope_text(std::string_view stones) {
    return R"({"base":)" + body_text(stones) +
           R"(,"format":"Corvenstead70Development","integration":{"color":{"cap":8,"mode":"legacy"},"legacyBackup":)" +
           body_text(kOriginalStones) + R"(},"typography":{"excluded":[],"objects":[]},"version":1})";
}

// The baseline under the repair record is fixed as well: after a second repair it still shows the
// stones from before the first.
std::string wrapper_text(std::string_view stones) {
    return R"({"format":"Corvenstead70SRepair","version":1,"project":)" + envelope_text(stones) +
           R"(,"repair":{"version":1,"original":{"stones":)" + std::string(kOriginalStones) +
           R"(,"layers":[{"color":"#112233","hidden":false}]},"optionsKey":")" + std::string(kOptionsKey) +
           R"(","modelKey":"null"}})";
}

TEST_F(RepairStonesApplyTest, FirstRepairWrapsThePlainProject) {
    // Proves the hand-written pieces join up to the input text before they are used to build
    // expected results.
    ASSERT_EQ(body_text(kOriginalStones), kPlainText);
    const std::uint64_t id = open(kPlainText);
    // The first stone stays; a new one is written from its record (keys in byte order).
    json stones = json::parse(R"([{"x":5,"y":5,"color":0},{"y":20,"x":20,"color":0}])");
    const std::string first = apply_and_commit(job(id, stones, {0}));
    // The kept stone retains its x, y, color order from the file, while the new one comes out as
    // color, x, y.
    EXPECT_EQ(first, wrapper_text(R"([{"x":5,"y":5,"color":0},{"color":0,"x":20,"y":20}])"));
    // The key is the four-letter text null in quotes, not a JSON null.
    EXPECT_TRUE(session(id).document->at("repair")["modelKey"].is_string());

    // A second repair rewrites only the body's stones and layers and the record.
    json second = json::parse(R"([{"x":20,"y":20,"color":0},{"x":5,"y":5,"color":0},{"x":30,"y":30,"color":0}])");
    // The session now holds the stones at 5 and 20. Kept 1, 0 puts the stone at 20 first and the
    // one at 5 second, each with its own key order, and the stone at 30 is new.
    EXPECT_EQ(apply_and_commit(job(id, second, {1, 0})),
              wrapper_text(R"([{"color":0,"x":20,"y":20},{"x":5,"y":5,"color":0},{"color":0,"x":30,"y":30}])"));

    // A repair that changes nothing.
    json same = (*session(id).document)["project"]["base"]["stones"];
    auto unchanged = apply(job(id, same, {0, 1, 2}));
    ASSERT_TRUE(unchanged) << reason(unchanged);
    // This transaction is not committed, so it adds no step to the undo count below.
    EXPECT_EQ(unchanged->operation, TransactionOperation::no_change);

    // Restore Original: the development envelope alone, with the baseline's stones.
    const std::string restored = apply_and_commit(job(id, json::parse(std::string(kOriginalStones)), {}, true));
    EXPECT_EQ(restored, envelope_text(kOriginalStones));

    // Undo goes back through the forms byte for byte.
    for (int i = 0; i < 3; ++i) {
        // Three undos match the three commits: first repair, second repair, restore. The revision
        // is read afresh on each pass because every edit is made against the current one.
        auto undone = run_project_edit_task(state_, make_cancel_flag(), kApplyOwner, id, session(id).revision,
                                            Edit(edit::Undo{}));
        ASSERT_TRUE(undone) << reason(undone);
    }
    EXPECT_EQ(test::session_text(state_.data, id), kPlainText);
}

TEST_F(RepairStonesApplyTest, RefusalsAndRestoreGuard) {
    const std::uint64_t id = open(kPlainText);
    json stones = json::parse(std::string(kOriginalStones));
    // Two stones have indexes 0 and 1, so 2 is out of range.
    EXPECT_EQ(reason(apply(job(id, stones, {0, 2}))), "Invalid native kept identity");

    RepairStonesApplyJob stale = job(id, stones, {0, 1});
    // Changed after the plan was made and with the revision untouched, so the refusal has to come
    // from comparing contents.
    session(id).document->at("stones")[1]["x"] = 11;
    EXPECT_EQ(reason(apply(std::move(stale))), "Native Repair Stones state changed after preview");
    // Put back so that the jobs below plan from the original document.
    session(id).document->at("stones")[1]["x"] = 10;

    RepairStonesApplyJob cancelled = job(id, stones, {0, 1});
    // No such session is open, yet the expected answer is the cancellation, which shows that it is
    // looked at before the session is.
    cancelled.session = 99;
    cancelled.cancel->store(true);
    EXPECT_EQ(reason(apply(std::move(cancelled))), "Native project transaction cancelled");

    apply_and_commit(job(id, stones, {1, 0}));
    // Restoring leaves the inner envelope alone, so a member added on the wrapper would be lost.
    session(id).document->emplace("note", "kept by another program");
    EXPECT_EQ(reason(apply(job(id, stones, {}, true))),
              "Restore Original retains unknown outer metadata by refusing this wrapper; use Undo");
}

TEST_F(RepairStonesApplyTest, ResearchProjectKeepsItsTypography) {
    const std::string text = R"({"format":"Corvenstead65Research","version":1,"typography":{"objects":[],"excluded":[],)"
                             R"("style":"kept"},"base":)" + std::string(kPlainText) + "}";
    const std::uint64_t id = open(text);
    json stones = json::parse(std::string(kOriginalStones));
    const std::string saved = apply_and_commit(job(id, stones, {0, 1}));
    // Written out here because the backup is the entire research text in its own key order, and
    // the typography carries the extra style member, sorted after objects.
    const std::string envelope = R"({"base":)" + body_text(kOriginalStones) +
                                 R"(,"format":"Corvenstead70Development","integration":{"color":{"cap":8,"mode":"legacy"},)"
                                 R"("legacyBackup":)" + text +
                                 R"(},"typography":{"excluded":[],"objects":[],"style":"kept"},"version":1})";
    EXPECT_EQ(saved, R"({"format":"Corvenstead70SRepair","version":1,"project":)" + envelope +
                         R"(,"repair":{"version":1,"original":{"stones":)" + std::string(kOriginalStones) +
                         R"(,"layers":[{"color":"#112233","hidden":false}]},"optionsKey":")" + std::string(kOptionsKey) +
                         R"(","modelKey":"null"}})");
}

// Smart Repair works on the project inside the wrapper a repair wrote, and on it alone: a wrapper
// that is not one Repair Stones accepts, or a project inside it that Smart Repair would refuse at
// the root, keeps the refusal.
TEST_F(RepairStonesApplyTest, SmartRepairReadsThroughTheRepairWrapper) {
    const std::uint64_t id = open(kPlainText);
    apply_and_commit(job(id, json::parse(R"([{"x":5,"y":5,"color":0},{"x":20,"y":20,"color":0}])"), {0}));
    const std::uint64_t revision = session(id).revision;
    auto source = check_mixed_repair_preconditions(state_.data, kApplyOwner, id, revision);
    ASSERT_TRUE(source) << reason(source);
    const json& body = session(id).document->at("project").at("base");
    EXPECT_TRUE(json_equal_exact(*source->stones, body.at("stones")));
    EXPECT_TRUE(json_equal_exact(*source->layers, body.at("layers")));
    EXPECT_TRUE(json_equal_exact(*source->source, body.at("source")));
    EXPECT_EQ(source->session, id);
    EXPECT_EQ(source->revision, revision);
    EXPECT_FALSE(source->mixed_repair_input);
    // Owned generation still takes no wrapped project.
    EXPECT_EQ(reason(read_editing_source_g138(state_.data, kApplyOwner, id, revision, std::nullopt)),
              "Unsupported owned generation envelope");

    // The lambdas capture nothing, which lets them be stored as plain function pointers.
    const struct {
        const char* name;
        void (*change)(json&);
        std::string_view expected;
    } forged[] = {
        {"record without its model key", [](json& d) { d["repair"]["modelKey"] = nullptr; },
         "Unsupported owned generation envelope"},
        {"record of other settings", [](json& d) { d["repair"]["optionsKey"] = "{}"; },
         "Unsupported owned generation envelope"},
        {"mixed state on the wrapper", [](json& d) { d["mixed70a"] = json::object(); },
         "Unsupported owned generation envelope"},
        {"repair record inside", [](json& d) { d["project"]["repair"] = json::object(); },
         "Owned generation refuses mixed/repair wrappers"},
        {"text objects inside", [](json& d) { d["project"]["typography"]["objects"] = json::array({{{"id", "t"}}}); },
         "Unsupported owned generation envelope"},
    };
    for (const auto& c : forged) {
        // A full copy, put back after each case, so every case meets one fault only.
        const json kept = *session(id).document;
        c.change(*session(id).document);
        EXPECT_EQ(reason(check_mixed_repair_preconditions(state_.data, kApplyOwner, id, revision)), c.expected)
            << c.name;
        *session(id).document = kept;
    }
}

TEST(RepairStonesKeptNodes, SharedInOrder) {
    const std::vector<OrderNodePtr> elements = {std::make_shared<OrderNode>(), std::make_shared<OrderNode>()};
    const std::vector<std::uint64_t> kept = {1, 0, 1};
    auto nodes = collect_kept_nodes(kept, elements);
    ASSERT_TRUE(nodes);
    // Compares addresses: both nodes are empty and alike, so only identity shows that they are
    // shared, not copied. Index 1 appears twice in kept and is accepted.
    EXPECT_EQ((*nodes)[0], elements[1]);
    EXPECT_EQ((*nodes)[1], elements[0]);
    const std::vector<std::uint64_t> past = {2};
    EXPECT_EQ(reason(collect_kept_nodes(past, elements)), "Invalid native kept identity");
}

}  // namespace
}  // namespace corv
