// Move gestures of an open project: begin (selection, limits, movability, settings, numbering),
// the command's claim before a step (owner, liveness, session, one step at a time), preview and
// drop (offsets, the commit as one undoable change, the gesture's ending) and the request reader.

#include "project/move_gesture.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/reply_text_value.hpp"
#include "project/project_edit.hpp"
#include "project/session_fixtures.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class MoveGestureTest : public ::testing::Test {
protected:
    MoveGestureTest() {
        state_.clock = [this] {
            if (on_clock_) on_clock_(++clock_reads_);
            return now_;
        };
    }

    std::uint64_t open(const json& document) { return test::open_session(state_, test::text_of(document)); }

    std::expected<json, std::string> begin(std::uint64_t session, std::vector<std::uint64_t> selected,
                                           std::string_view owner = test::kOwner, std::uint64_t revision = 0) {
        return begin_move_gesture(state_, owner, session, revision, selected);
    }
    std::string begin_failure(std::uint64_t session, std::vector<std::uint64_t> selected,
                              std::string_view owner = test::kOwner) {
        auto reply = begin(session, std::move(selected), owner);
        return reply ? "(begun)" : reply.error();
    }
    // The command's claim and step together, as the move command runs them.
    std::expected<json, std::string> step(std::uint64_t gesture, double dx, double dy, bool drop,
                                          std::string_view owner = test::kOwner,
                                          const std::optional<std::string>& label = {}) {
        auto claimed = claim_move_gesture(state_, owner, gesture);
        if (!claimed) return std::unexpected(claimed.error());
        return test::reply_value(preview_or_drop_move_gesture(state_, owner, *claimed, dx, dy, 4, drop, label));
    }
    std::string step_failure(std::uint64_t gesture, double dx, double dy, bool drop = false,
                             std::string_view owner = test::kOwner) {
        auto reply = step(gesture, dx, dy, drop, owner);
        return reply ? "(done)" : reply.error();
    }
    json document(std::uint64_t session) {
        auto text = session_document_text(state_.data, test::kOwner, session, test::session_of(state_, session).revision);
        return *read_json(*text);
    }

    DocumentSessionsState state_;
    MonotonicInstant now_{std::chrono::hours(1)};
    std::function<void(int)> on_clock_;
    int clock_reads_ = 0;
};

// `count` stones on a 1 mm grid, 250 to a row: far too close for a layout, but a begin only
// indexes them.
json dense_project(int count) {
    json document = test::plain_project(0);
    for (int i = 0; i < count; ++i) document["stones"].push_back({{"x", 1 + i % 250}, {"y", 1 + i / 250}, {"color", 0}});
    return document;
}

TEST_F(MoveGestureTest, BeginRepliesAndNumbersAcrossSessions) {
    const std::uint64_t a = open(test::plain_project(5));
    const std::uint64_t b = open(test::plain_project(3));
    auto first = begin(a, {3, 1});
    ASSERT_TRUE(first) << first.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : first->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"algorithm", "gesture", "points", "revision", "schema", "session"}));
    EXPECT_EQ((*first)["algorithm"], "owned-move-g141-v1");
    EXPECT_EQ((*first)["points"], 5);
    EXPECT_EQ((*first)["gesture"], 1);
    EXPECT_EQ(begin_failure(b, {}), "Unsupported native gesture selection or resident limit");
    EXPECT_EQ(begin_failure(b, {1, 1}), "Invalid native point selection");
    auto second = begin(b, {0});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["gesture"], 2) << "a failed begin uses up no number";
}

TEST_F(MoveGestureTest, BeginRefusesImmovableStonesAndBadSettings) {
    struct Case {
        const char* name;
        json document;
        const char* expected;
    };
    json protected_stone = test::plain_project(2);
    protected_stone["stones"][1]["repairProtected"] = true;
    json hidden = test::plain_project(2);
    hidden["layers"][0]["hidden"] = true;
    json movable = test::plain_project(2);
    movable["stones"][1]["locked"] = 0;
    movable["stones"][1]["protected"] = "";
    const std::vector<Case> cases{
        {"repair protected", protected_stone, "Protected or hidden stones cannot be moved"},
        {"hidden layer", hidden, "Protected or hidden stones cannot be moved"},
        {"locked 0 and protected empty", movable, "(begun)"},
    };
    for (const Case& c : cases) {
        const std::uint64_t id = open(c.document);
        EXPECT_EQ(begin_failure(id, {1}), c.expected) << c.name;
        state_.data.gestures.clear();
    }
    // The open refuses such options; a session document that lost its gap later is refused here.
    const std::uint64_t id = open(test::plain_project(2));
    test::session_of(state_, id).document->at("options").erase("gap");
    EXPECT_EQ(begin_failure(id, {1}), "Invalid owned movement settings");
}

TEST_F(MoveGestureTest, ResidentLimitsAndTheSweep) {
    const std::uint64_t a = open(test::plain_project(2));
    const std::uint64_t b = open(test::plain_project(2));
    const std::uint64_t c = open(test::plain_project(2));
    ASSERT_TRUE(begin(a, {0}));
    EXPECT_EQ(begin_failure(a, {1}), "Unsupported native gesture selection or resident limit");
    now_ += 60s;
    ASSERT_TRUE(begin(b, {0}));
    EXPECT_EQ(begin_failure(c, {0}), "Native gesture resident limit reached");
    now_ += 60s;  // the first is 120 s old: the next begin sweeps it
    EXPECT_EQ(begin_failure(c, {0}), "(begun)");
    EXPECT_EQ(state_.data.gestures.size(), 2u);

    // A resident gesture's point count counts against the 100,000 points of all gestures.
    state_.data.gestures.clear();
    auto big = std::make_shared<MoveGesture>(MoveGesture{"other", 99, make_cancel_flag(), now_, nullptr});
    big->work = std::make_shared<MoveGestureWork>();
    big->work->point_count = 99'999;
    state_.data.gestures.emplace(900, big);
    EXPECT_EQ(begin_failure(a, {0}), "Unsupported native gesture selection or resident limit");
    big->work->point_count = 99'998;
    EXPECT_EQ(begin_failure(a, {0}), "(begun)");
}

TEST_F(MoveGestureTest, ClaimsBeforeAStep) {
    const std::uint64_t id = open(test::plain_project(4));
    const std::uint64_t gesture = (*begin(id, {0, 1}))["gesture"];
    EXPECT_EQ(step_failure(gesture, 0, 0, false, "someone else"), "Native gesture owner/handle mismatch");
    EXPECT_EQ(step_failure(gesture + 1, 0, 0), "Native gesture owner/handle mismatch");

    auto claimed = claim_move_gesture(state_, test::kOwner, gesture);
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(step_failure(gesture, 1, 0), "Native gesture already has a running request");
    (*claimed)->work->running = false;

    // 1200 passes the offset check (the search then judges the moved stones on its own terms).
    EXPECT_NE(step_failure(gesture, 1200, 0), "Unsupported native gesture offset");
    EXPECT_EQ(step_failure(gesture, 3, 0), "(done)");
    EXPECT_EQ(step_failure(gesture, 1200.5, 0), "Unsupported native gesture offset");
    EXPECT_EQ(step_failure(gesture, 0, -1200.5), "Unsupported native gesture offset");
    EXPECT_FALSE((*claimed)->work->running) << "every step clears the running mark";

    now_ += 120s;
    EXPECT_EQ(step_failure(gesture, 1, 0), "Native gesture expired");
    now_ -= 120s;

    // Another commit to the session: the gesture is cancelled by the commit itself.
    FilledJobs jobs;
    auto renamed = run_project_edit(jobs, state_,
                                    {std::string(test::kOwner), id, 0, 939000001, *read_project_edit(json{{"action", "rename"}, {"name", "B"}})});
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(step_failure(gesture, 1, 0), "Native project transaction cancelled");

    // A gesture whose session moved on without cancelling it: the session's own sentence.
    const std::uint64_t other = (*begin(id, {2}, test::kOwner, 1))["gesture"];
    test::session_of(state_, id).revision += 1;
    EXPECT_EQ(step_failure(other, 1, 0), "Native document owner or revision mismatch");

    EXPECT_EQ(cancel_move_gesture(state_, test::kOwner, 777).error(), "Native gesture owner/handle mismatch");
    EXPECT_EQ(cancel_move_gesture(state_, "someone else", other).error(), "Native gesture owner/handle mismatch");
    EXPECT_TRUE(cancel_move_gesture(state_, test::kOwner, other).has_value());
    EXPECT_EQ(step_failure(other, 1, 0), "Native gesture owner/handle mismatch");
}

TEST_F(MoveGestureTest, PreviewChangesNothingAndDropCommitsOnce) {
    const std::uint64_t id = open(test::plain_project(3));
    const std::string before = test::text_of(document(id));
    const std::uint64_t gesture = (*begin(id, {1, 0}))["gesture"];
    auto preview = step(gesture, 5, 20, false);
    ASSERT_TRUE(preview) << preview.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : preview->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"algorithm", "gesture", "preview", "revision", "schema", "session"}));
    EXPECT_EQ((*preview)["preview"]["changes"].size(), 2u);
    EXPECT_EQ(test::session_of(state_, id).revision, 0u);
    EXPECT_EQ(test::text_of(document(id)), before);

    // The drop's step keeps the page's name for it.
    auto dropped = step(gesture, 5, 20, true, test::kOwner, "move 2 stones");
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_EQ((*dropped)["revision"], 1);
    EXPECT_EQ((*dropped)["undoLabel"], "move 2 stones");
    EXPECT_TRUE(state_.data.gestures.empty()) << "a drop ends its gesture";
    const json after = document(id);
    EXPECT_EQ(after["stones"][0], (json{{"x", 10.0}, {"y", 25.0}, {"color", 0}, {"i", 0}}));
    EXPECT_EQ(after["stones"][1], (json{{"x", 15.0}, {"y", 25.0}, {"color", 0}, {"i", 1}}));
    EXPECT_EQ(after["stones"][2], document(id)["stones"][2]);
    EXPECT_EQ(step_failure(gesture, 0, 0), "Native gesture owner/handle mismatch");

    FilledJobs jobs;
    auto undone = run_project_edit(jobs, state_, {std::string(test::kOwner), id, 1, 939000002, *read_project_edit(json{{"action", "undo"}})});
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(test::text_of(document(id)), before);
    EXPECT_EQ(json::parse(undone->text)["redoLabel"], "move 2 stones");

    // A failed drop ends its gesture as well, and leaves the revision.
    const std::uint64_t again = (*begin(id, {0}, test::kOwner, 2))["gesture"];
    EXPECT_EQ(step_failure(again, 1300, 0, true), "Unsupported native gesture offset");
    EXPECT_TRUE(state_.data.gestures.empty());
    EXPECT_EQ(test::session_of(state_, id).revision, 2u);
}

TEST_F(MoveGestureTest, AFailedBeginAtAnyStepLeavesTheMapAndUsesNoNumber) {
    struct Case {
        const char* name;
        std::function<void(json&, DocumentSession&)> change;  // on the open session's live document
        std::vector<std::uint64_t> selected;
        const char* expected;
        std::uint64_t revision = 0;
    };
    const std::vector<Case> cases{
        {"another revision", {}, {0}, "Native document owner or revision mismatch", 5},
        {"body path lost", [](json&, DocumentSession& s) { s.body_path = {"nowhere"}; }, {0},
         "Native document path corrupted"},
        {"stones not an array", [](json& d, DocumentSession&) { d["stones"] = json::object(); }, {0}, "Missing native points"},
        {"layers not an array", [](json& d, DocumentSession&) { d["layers"] = "x"; }, {0}, "Missing native palette"},
        {"index past the stones", {}, {3}, "Invalid native point selection"},
        {"empty selection", {}, {}, "Unsupported native gesture selection or resident limit"},
        // The owner model's refusals come before the selected stone's lock and the settings.
        {"unowned radius", [](json& d, DocumentSession&) {
             d["stones"][2]["radius"] = 1.5;
             d["stones"][0]["locked"] = true;
         }, {0}, "Unowned per-stone radii remain guarded"},
        {"unowned hole diameter", [](json& d, DocumentSession&) { d["stones"][2]["holeDiameter"] = 3; }, {0},
         "Unowned per-stone radii remain guarded"},
        {"size on a uniform layout", [](json& d, DocumentSession&) { d["stones"][1]["size70a"] = "SS10"; }, {0},
         "Unowned per-stone radii remain guarded"},
        {"mixed record", [](json& d, DocumentSession&) { d["mixed"] = json::object(); }, {0},
         "Retained mixed gestures require private application QA"},
        {"mixed record owning a size", [](json& d, DocumentSession&) {
             d["mixed"] = json::object();
             d["stones"][1]["size70a"] = "SS10";
         }, {0}, "Retained mixed gestures require private application QA"},
        {"mixed record, hole diameter unowned", [](json& d, DocumentSession&) {
             d["mixed"] = json::object();
             d["stones"][1]["holeDiameter"] = 3;
         }, {0}, "Unowned per-stone radii remain guarded"},
        {"mixed not an object", [](json& d, DocumentSession&) { d["mixed70a"] = 5; }, {0},
         "Ambiguous retained mixed export owner model"},
        {"options not an object", [](json& d, DocumentSession&) { d["options"] = "x"; }, {0},
         "Missing native export settings"},
        {"locked before settings", [](json& d, DocumentSession&) {
             d["stones"][0]["locked"] = 1;
             d["options"].erase("gap");
         }, {0}, "Protected or hidden stones cannot be moved"},
        {"stone without x", [](json& d, DocumentSession&) { d["stones"][2]["x"] = nullptr; }, {0},
         "Invalid source drop coordinate"},
        {"stone far outside", [](json& d, DocumentSession&) { d["stones"][2]["x"] = 1300; }, {0},
         "Ordinary drop context requires uniform supported coordinates; mixed editing uses its separate contract"},
        // A stone's coordinate, read on the owner model's walk, is refused only after the settings.
        {"frame too wide before a stone without x", [](json& d, DocumentSession&) {
             d["stones"][2]["x"] = nullptr;
             d["options"]["width"] = 700;
         }, {0}, "Unsupported ordinary drop context"},
        {"a later stone refused after a worse one", [](json& d, DocumentSession&) {
             d["stones"][1]["x"] = 1300;
             d["stones"][2]["y"] = "1";
         }, {0},
         "Ordinary drop context requires uniform supported coordinates; mixed editing uses its separate contract"},
    };
    for (const Case& c : cases) {
        state_.data = DocumentSessions{};  // at most four live sessions
        const std::uint64_t id = open(test::plain_project(3));
        DocumentSession& session = test::session_of(state_, id);
        if (c.change) c.change(*session.document, session);
        auto reply = begin(id, c.selected, test::kOwner, c.revision);
        EXPECT_EQ(reply ? "(begun)" : reply.error(), c.expected) << c.name;
        EXPECT_TRUE(state_.data.gestures.empty()) << c.name;
        EXPECT_EQ(state_.data.last_gesture_number, 0u) << c.name;
    }
    state_.data = DocumentSessions{};
    const std::uint64_t mixed = test::open_session(state_.data, test::mixed_project());
    EXPECT_EQ(begin_failure(mixed, {0}), "Retained mixed gestures require private application QA");

    // The map's own limits, with residents put there by the test.
    const std::uint64_t id = open(test::plain_project(3));
    auto resident = [&](std::uint64_t number) {
        auto gesture = std::make_shared<MoveGesture>(MoveGesture{"other", 90 + number, make_cancel_flag(), now_, nullptr});
        gesture->work = std::make_shared<MoveGestureWork>();
        state_.data.gestures.emplace(number, gesture);
    };
    resident(901);
    resident(902);
    EXPECT_EQ(begin_failure(id, {0}), "Native gesture resident limit reached");
    state_.data.gestures.clear();
    state_.data.last_gesture_number = kMaxPageIdentifier;
    EXPECT_EQ(begin_failure(id, {0}), "Native gesture resident limit reached");
    EXPECT_EQ(state_.data.last_gesture_number, kMaxPageIdentifier);
    state_.data.last_gesture_number = 0;

    // After all those failures the numbering starts at 1 and runs on across owners.
    auto first = begin(id, {0});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["gesture"], 1);
    const std::uint64_t foreign = test::open_session(state_.data, test::plain_project(2), "another owner");
    auto second = begin_move_gesture(state_, "another owner", foreign, 0, std::vector<std::uint64_t>{1});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["gesture"], 2);
}

TEST_F(MoveGestureTest, AllResidentsHoldAtMostOneHundredThousandPoints) {
    const std::uint64_t id = open(dense_project(50'000));
    auto resident = std::make_shared<MoveGesture>(MoveGesture{"other", 99, make_cancel_flag(), now_, nullptr});
    resident->work = std::make_shared<MoveGestureWork>();
    state_.data.gestures.emplace(900, resident);
    resident->work->point_count = 50'001;
    EXPECT_EQ(begin_failure(id, {0}), "Unsupported native gesture selection or resident limit");
    resident->work->point_count = 50'000;
    auto begun = begin(id, {0});
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ((*begun)["points"], 50'000);
    EXPECT_EQ(state_.data.gestures.size(), 2u);
}

// A failure made to happen at each step of a preview and of a drop: every one clears the running
// mark, a drop always ends its gesture, a preview leaves it resident, and the document is untouched.
TEST_F(MoveGestureTest, EveryEndingOfAStepClearsTheRunningMark) {
    struct Case {
        const char* name;
        bool drop;
        double dx;
        double zoom;
        std::function<void(std::uint64_t session, const MoveGesture&)> after_claim;
        std::function<void(std::uint64_t session, int read)> on_clock;  // readings of the step's clock
        const char* expected;
        std::optional<std::string> label{};  // the page's name for a drop's step
    };
    const auto moved_on = [this](std::uint64_t session) { test::session_of(state_, session).revision += 1; };
    const auto later = [this](int at) { return [this, at](std::uint64_t, int read) { if (read == at) now_ += 120s; }; };
    std::vector<Case> cases;
    for (const bool drop : {false, true}) {
        cases.push_back({"session moved on before the step", drop, 5, 4,
                         [&](std::uint64_t session, const MoveGesture&) { moved_on(session); }, {},
                         "Native document owner or revision mismatch"});
        cases.push_back({"cancelled", drop, 5, 4, [](std::uint64_t, const MoveGesture& g) { raise_cancel_flag(g.cancel); },
                         {}, "Native project transaction cancelled"});
        cases.push_back({"offset", drop, 1200.5, 4, {}, {}, "Unsupported native gesture offset"});
        cases.push_back({"search refuses", drop, 5, NAN, {}, {}, "Unsupported native drop search contract"});
        cases.push_back({"expired during the search", drop, 5, 4, {}, later(2), "Native gesture expired"});
        cases.push_back({"session moved on during the search", drop, 5, 4, {},
                         [&](std::uint64_t session, int read) { if (read == 2) moved_on(session); },
                         "Native document owner or revision mismatch"});
    }
    cases.push_back({"no slot", true, 995, 4, {}, {}, "No valid ordinary placement; native project retained"});
    cases.push_back({"a name with a control character", true, 5, 4, {}, {}, "Unsupported native step label",
                     "move\t2 stones"});
    cases.push_back({"expired after the final check", true, 5, 4, {}, later(3), "Native gesture expired"});
    cases.push_back({"expired under the lock", true, 5, 4, {}, later(4), "Native gesture expired"});
    // The document itself changed behind the gesture's back, after its search.
    cases.push_back({"body path lost", true, 5, 4, {},
                     [&](std::uint64_t session, int read) {
                         if (read == 2) test::session_of(state_, session).body_path = {"nowhere"};
                     },
                     "Native document path corrupted"});
    cases.push_back({"stones gone", true, 5, 4, {},
                     [&](std::uint64_t session, int read) {
                         if (read == 2) (*test::session_of(state_, session).document)["stones"] = json::object();
                     },
                     "Missing native points"});

    for (const Case& c : cases) {
        const std::string name = std::string(c.name) + (c.drop ? " (drop)" : " (preview)");
        state_.data = DocumentSessions{};  // at most four live sessions
        const std::uint64_t id = open(test::plain_project(4));
        const std::string before = test::text_of(document(id));
        const std::uint64_t gesture = (*begin(id, {0, 1}))["gesture"];
        auto claimed = claim_move_gesture(state_, test::kOwner, gesture);
        ASSERT_TRUE(claimed) << name;
        if (c.after_claim) c.after_claim(id, **claimed);
        clock_reads_ = 0;
        if (c.on_clock) on_clock_ = [&](int read) { c.on_clock(id, read); };
        auto reply = preview_or_drop_move_gesture(state_, test::kOwner, *claimed, c.dx, 20, c.zoom, c.drop, c.label);
        on_clock_ = nullptr;
        EXPECT_EQ(reply ? "(done)" : reply.error(), c.expected) << name;
        EXPECT_FALSE((*claimed)->work->running) << name;
        EXPECT_EQ(state_.data.gestures.contains(gesture), !c.drop) << name;
        EXPECT_TRUE(test::session_of(state_, id).undo.empty()) << name;
        DocumentSession& session = test::session_of(state_, id);
        session.revision = 0;
        if (session.body_path.empty() && (*session.document)["stones"].is_array()) {
            EXPECT_EQ(test::text_of(document(id)), before) << name;
        }
    }
}

// What the page may do after a refused drop: a drop its step refused has let the gesture go (a
// cancel of it is refused, and the next begin on the session needs none), while a drop refused by
// the checks before its step leaves the gesture to its cancel, which the next begin waits for.
TEST_F(MoveGestureTest, ARefusedDropEndsItsGestureOnlyWhenItsStepRan) {
    struct Case {
        const char* name;
        std::function<void(std::uint64_t session, std::uint64_t gesture)> before_drop;
        double dx;
        std::string_view owner;
        const char* expected;
        bool held;    // the gesture still listed after the refusal
        bool blocks;  // and, live, keeps the owner from beginning another on the session
    };
    const auto none = [](std::uint64_t, std::uint64_t) {};
    const auto rename = [this](std::uint64_t session, std::uint64_t) {
        FilledJobs jobs;
        auto renamed = run_project_edit(jobs, state_, {std::string(test::kOwner), session, 0, 939000003,
                                                       *read_project_edit(json{{"action", "rename"}, {"name", "B"}})});
        ASSERT_TRUE(renamed) << renamed.error();
    };
    const std::vector<Case> cases{
        {"no slot", none, 995, test::kOwner, "No valid ordinary placement; native project retained", false, false},
        {"offset", none, 1300, test::kOwner, "Unsupported native gesture offset", false, false},
        {"expired", [this](std::uint64_t, std::uint64_t) { now_ += 120s; }, 5, test::kOwner, "Native gesture expired", true, false},
        {"cancelled by a commit", rename, 5, test::kOwner, "Native project transaction cancelled", true, false},
        {"session moved on", [this](std::uint64_t session, std::uint64_t) { test::session_of(state_, session).revision += 1; },
         5, test::kOwner, "Native document owner or revision mismatch", true, true},
        {"a step running", [this](std::uint64_t, std::uint64_t gesture) { (void)claim_move_gesture(state_, test::kOwner, gesture); },
         5, test::kOwner, "Native gesture already has a running request", true, true},
        {"another owner's drop", none, 5, "someone else", "Native gesture owner/handle mismatch", true, true},
    };
    for (const Case& c : cases) {
        state_.data = DocumentSessions{};
        now_ = MonotonicInstant{std::chrono::hours(1)};
        const std::uint64_t id = open(test::plain_project(4));
        const std::uint64_t gesture = (*begin(id, {0, 1}))["gesture"];
        c.before_drop(id, gesture);
        EXPECT_EQ(step_failure(gesture, c.dx, 20, true, c.owner), c.expected) << c.name;
        EXPECT_EQ(state_.data.gestures.contains(gesture), c.held) << c.name;
        const std::uint64_t revision = test::session_of(state_, id).revision;
        if (c.blocks) {
            auto again = begin(id, {2}, test::kOwner, revision);
            EXPECT_EQ(again ? "(begun)" : again.error(), "Unsupported native gesture selection or resident limit") << c.name;
        }
        if (c.held) {
            EXPECT_TRUE(cancel_move_gesture(state_, test::kOwner, gesture).has_value()) << c.name;
        } else {
            EXPECT_EQ(cancel_move_gesture(state_, test::kOwner, gesture).error(), "Native gesture owner/handle mismatch")
                << c.name;
        }
        EXPECT_TRUE(state_.data.gestures.empty()) << c.name;
        EXPECT_TRUE(begin(id, {2}, test::kOwner, revision)) << c.name;
    }
}

TEST_F(MoveGestureTest, ABrokenLockStillClearsTheRunningMark) {
    const std::uint64_t id = open(test::plain_project(4));
    const std::uint64_t gesture = (*begin(id, {0}))["gesture"];
    auto claimed = claim_move_gesture(state_, test::kOwner, gesture);
    ASSERT_TRUE(claimed);
    test::break_lock(state_.mutex);
    auto reply = preview_or_drop_move_gesture(state_, test::kOwner, *claimed, 5, 20, 4, true);
    EXPECT_EQ(reply ? "(done)" : reply.error(), "Native project lock unavailable");
    EXPECT_FALSE((*claimed)->work->running);
}

TEST_F(MoveGestureTest, ADropChangesOnlyThePlacesOfTheSelection) {
    json project = test::plain_project(4, {{"homeX", 1}, {"homeY", 2.5}, {"locked", 0}, {"note", "kept"}});
    project["stones"][1]["x"] = 10.5;  // an integer centre plus 0 is written back as a decimal
    project["stones"][1]["y"] = 5.25;
    const std::uint64_t id = open(project);
    const json before = document(id);

    // In place: the search proposes the stone's own centre, and the commit changes nothing.
    const std::uint64_t still = (*begin(id, {1}))["gesture"];
    auto unchanged = step(still, 0, 0, true);
    ASSERT_TRUE(unchanged) << unchanged.error();
    EXPECT_EQ((*unchanged)["revision"], 0);
    EXPECT_TRUE(test::session_of(state_, id).undo.empty());
    EXPECT_EQ(test::text_of(document(id)), test::text_of(before));

    const std::uint64_t gesture = (*begin(id, {3, 0}))["gesture"];
    auto moved = step(gesture, 0, 30, true);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ((*moved)["revision"], 1);
    json after = document(id);
    for (const int i : {3, 0}) {
        EXPECT_EQ(after["stones"][i]["y"], before["stones"][i]["y"].get<double>() + 30) << i;
        after["stones"][i]["y"] = before["stones"][i]["y"];
        after["stones"][i]["x"] = before["stones"][i]["x"];
    }
    EXPECT_EQ(test::text_of(after), test::text_of(before)) << "nothing but x and y of the selection changes";
}

// A file may write a centre as a whole number (197) or as a decimal (197.0): one number either way,
// so a drop that puts the stone back on it changes nothing and leaves no undo step.
TEST_F(MoveGestureTest, ADropBackInPlaceIsNoChangeWhateverFormTheCentreIsWrittenIn) {
    struct Case {
        const char* name;
        json x;
        json y;
    };
    const Case cases[] = {
        {"whole numbers", 197, 80},
        {"decimals", 197.0, 80.0},
        {"whole and fraction", 197, 80.5},
        {"fractions", 196.5, 81.25},
    };
    for (const Case& c : cases) {
        json project = test::plain_project(3);
        project["stones"][1]["x"] = c.x;
        project["stones"][1]["y"] = c.y;
        const std::uint64_t id = open(project);
        const json before = document(id);
        const std::uint64_t gesture = (*begin(id, {1}))["gesture"];
        auto reply = step(gesture, 0, 0, true);
        ASSERT_TRUE(reply) << c.name << ": " << reply.error();
        EXPECT_EQ((*reply)["revision"], 0) << c.name;
        EXPECT_TRUE(test::session_of(state_, id).undo.empty()) << c.name;
        EXPECT_EQ(test::text_of(document(id)), test::text_of(before)) << c.name << ": written as it was";
    }
}

// A block of stones exactly one pitch apart (3.6 mm: hole 3.0 plus gap 0.6), moved together by an
// offset off the 0.0001 mm grid, as a pointer drag gives it. Each stone keeps its distance to the
// others, so the block fits where it is dropped and lands on the grid.
TEST_F(MoveGestureTest, ABlockOfStonesOnePitchApartMovesByAnOffGridOffset) {
    json project = test::plain_project(0);
    std::vector<std::uint64_t> all;
    for (int i = 0; i < 16; ++i) {
        project["stones"].push_back({{"x", (200000 + 36000 * (i % 4)) / 10000.0}, {"y", (200000 + 36000 * (i / 4)) / 10000.0}, {"color", 0}});
        all.push_back(static_cast<std::uint64_t>(i));
    }
    const std::uint64_t id = open(project);
    const json before = document(id);
    struct Offset {
        double dx, dy;
    };
    for (const Offset& offset : {Offset{0.999999908079584, 1.000002206089985}, Offset{-2.00004, 0.50006},
                                 Offset{0.33333333, -0.6666666}}) {
        const std::uint64_t gesture = (*begin(id, all))["gesture"];
        auto preview = step(gesture, offset.dx, offset.dy, false);
        ASSERT_TRUE(preview) << preview.error();
        EXPECT_EQ((*preview)["preview"]["kind"], "valid") << offset.dx << ", " << offset.dy;
        ASSERT_TRUE(cancel_move_gesture(state_, test::kOwner, gesture));
    }
    const std::uint64_t gesture = (*begin(id, all))["gesture"];
    auto dropped = step(gesture, 0.999999908079584, 1.000002206089985, true);
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_EQ((*dropped)["revision"], 1);
    const json after = document(id);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_NEAR(after["stones"][i]["x"].get<double>(), before["stones"][i]["x"].get<double>() + 1, 1e-9) << i;
        EXPECT_NEAR(after["stones"][i]["y"].get<double>(), before["stones"][i]["y"].get<double>() + 1, 1e-9) << i;
    }
}

// The old and the new stones' texts together within 64,000,000 bytes: four stones with long notes
// make the stones text about 32.4 MB (over) or 31.6 MB (within). They lie past the first 128 stones,
// so the moved stone's part of the text is rebuilt without them.
TEST_F(MoveGestureTest, TheDropsHistoryBudget) {
    auto project = [](std::size_t note) {
        json document = test::plain_project(132);
        document["stones"][0]["x"] = 5.5;  // unchanged by an offset of 0
        document["stones"][0]["y"] = 5.25;
        for (int i = 128; i < 132; ++i) document["stones"][i]["note"] = std::string(note, 'n');
        return document;
    };
    for (const auto& [note, expected] : {std::pair<std::size_t, const char*>{8'100'000, "Native gesture history budget exceeded"},
                                        {7'900'000, "(done)"}}) {
        state_.data = DocumentSessions{};
        const std::uint64_t id = open(project(note));
        for (const double dy : {0.0, 20.0}) {  // a drop in place, whose arrays are equal, and a move
            auto begun = begin(id, {0}, test::kOwner, test::session_of(state_, id).revision);
            ASSERT_TRUE(begun) << begun.error();
            EXPECT_EQ(step_failure((*begun)["gesture"], 0, dy, true), expected) << note << " dy " << dy;
            EXPECT_TRUE(state_.data.gestures.empty());
        }
        EXPECT_EQ(test::session_of(state_, id).undo.size(), expected[0] == '(' ? 1u : 0u) << note;
    }
}

// Previews of one gesture while another session commits, and while its own session commits: the
// commit cancels the gesture, and once it has landed a preview is refused as cancelled.
TEST_F(MoveGestureTest, PreviewsWhileSessionsCommit) {
    const std::uint64_t mine = open(test::plain_project(40));
    const std::uint64_t other = open(test::plain_project(40));
    const std::uint64_t gesture = (*begin(mine, {0, 1, 2}))["gesture"];
    auto rename = [this](std::uint64_t session, std::uint64_t revision) {
        FilledJobs jobs;
        const json edit{{"action", "rename"}, {"name", "Renamed " + std::to_string(revision)}};
        return run_project_edit(jobs, state_,
                                {std::string(test::kOwner), session, revision, 939000100 + revision, *read_project_edit(edit)});
    };

    std::thread elsewhere([&] {
        for (std::uint64_t revision = 0; revision < 20; ++revision) EXPECT_TRUE(rename(other, revision));
    });
    for (int i = 0; i < 20; ++i) EXPECT_EQ(step_failure(gesture, 1 + i % 5, 20), "(done)") << i;
    elsewhere.join();
    EXPECT_EQ(test::session_of(state_, other).revision, 20u);

    // A preview that the commit overtakes ends with the sentence of wherever it noticed: before or
    // after its search, inside the search (the context shares the gesture's cancel flag, and each of
    // its checks has its own cancel sentence), or at the session's re-check.
    auto overtaken = [](const std::string& result) {
        return result.find("cancelled") != std::string::npos || result == "Native document owner or revision mismatch";
    };
    std::thread same([&] { EXPECT_TRUE(rename(mine, 0)); });
    for (int i = 0; i < 50; ++i) {
        const std::string result = step_failure(gesture, 1 + i % 5, 20);
        if (result == "(done)") continue;
        EXPECT_TRUE(overtaken(result)) << result;
        break;
    }
    same.join();
    EXPECT_EQ(step_failure(gesture, 2, 20), "Native project transaction cancelled");
}

TEST(MoveRequestReader, VariantsAndRefusals) {
    auto read = [](std::string_view text) -> std::string {
        auto request = read_move_request(*read_json(text));
        return request ? std::to_string(request->index()) : request.error();
    };
    EXPECT_EQ(read(R"({"operation":"begin","session":1,"revision":0,"selected":[3,1]})"), "0");
    EXPECT_EQ(read(R"({"dx":1,"dy":-2.5,"zoom":4,"gesture":7,"operation":"preview"})"), "1");
    EXPECT_EQ(read(R"({"operation":"drop","gesture":7,"dx":0,"dy":0,"zoom":1})"), "2");
    EXPECT_EQ(read(R"({"operation":"cancel","gesture":7})"), "3");
    EXPECT_NE(read(R"({"operation":"begin","session":1,"revision":0,"selected":[1],"engine":{"selected":[1]}})")
                  .find("unknown field `engine`"),
              std::string::npos);
    EXPECT_NE(read(R"({"operation":"begin","session":1,"revision":0,"engine":{"selected":[1]}})"), "0");
    EXPECT_NE(read(R"({"operation":"move","gesture":1})").find("unknown variant `move`"), std::string::npos);
}

}  // namespace
}  // namespace corv
