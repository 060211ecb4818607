// The studio's preview slot and the preview task: tokens that must rise, one computation at a
// time, cancel, the kept candidate, a fault of the computation, and the design a preview gathers
// from a bound session or as standalone lettering. A computation held on a latch makes "while it
// runs" a fixed point of the test rather than a race.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json_access.hpp"
#include "common/refused_threads.hpp"
#include "common/reply_text_value.hpp"
#include "document/session_history.hpp"
#include "project/project_create.hpp"
#include "project/session_fixtures.hpp"
#include "studio_preview/preview_registry.hpp"
#include "studio_preview/studio_engine_fixtures.hpp"

namespace corv {
namespace {

using namespace studio_test;
using nlohmann::json;

// The view most calls speak for. The literal "main" in the token table and in standalone_task has
// to stay equal to it, because a slot filled by one view refuses another: with a different text
// here, "5 then 6" would answer the waiting sentence and not a reply.
constexpr std::string_view kPage = "main";

// Without a binding the request asks for standalone lettering; a caller that wants a session's
// design sets `binding` on the result. Under a canned computation from answering_with the intent
// plays no part in the outcome.
StudioPreviewRequest preview_request(std::uint64_t token, StudioIntent intent = new_text()) {
    return StudioPreviewRequest{.token = token,
                                .binding = std::nullopt,
                                .width = std::nullopt,
                                .height = std::nullopt,
                                .expansion = std::nullopt,
                                .intent = std::move(intent)};
}

// A finished computation's outcome: applicable unless `problem` is given.
StudioPreviewOutcome kept_outcome(std::optional<std::string> problem = std::nullopt) {
    StudioPreview preview;
    preview.frame = {254, 254};
    preview.problem = std::move(problem);
    // `problem` was moved from just above, but moving from an optional leaves it engaged, so this
    // test still tells whether a problem was given. With one, the document is null and there is
    // nothing to apply.
    return StudioPreviewOutcome{.document = problem ? json(nullptr) : json{{"candidate", true}}, .preview = preview};
}

// The answer is captured by copy and copied out on every call, so one computation can serve
// several runs. It looks at neither the task nor the cancel flag, which leaves the registry
// command as the sole cause of what a test sees.
StudioPreviewComputation answering_with(std::expected<StudioPreviewOutcome, std::string> answer) {
    return [answer](const StudioPreviewTask&, const CancelFlag&) { return answer; };
}

// A computation that waits until released, announcing that it has started.
struct HeldPreview {
    // A promise can be set once, so a HeldPreview serves a single run; a second run of its
    // computation would throw at set_value. Tests wait on this before they look at the slot.
    std::promise<void> started;
    std::promise<void> release;
    // Built from `release`, so it must stay declared after it: members are initialised in
    // declaration order.
    std::shared_future<void> gate = release.get_future().share();
    StudioPreviewComputation computation() {
        // Captures `this`, so the object has to outlive the run. The tests declare the std::async
        // future after the HeldPreview; it is destroyed first, and its destructor waits for the
        // thread. The flag is ignored, so a cancel cannot end this computation early.
        return [this](const StudioPreviewTask&, const CancelFlag&) -> std::expected<StudioPreviewOutcome, std::string> {
            started.set_value();
            gate.wait();
            return kept_outcome();
        };
    }
};

// Folds any success into the one word "reply", so that a table can hold a success or the exact
// refusal sentence in a single column.
std::string reply_text(const std::expected<std::string, std::string>& r) { return r ? std::string("reply") : r.error(); }

TEST(StudioCommandsRegistry, TokensMustRiseAndTheSlotKeepsWhatMayBeApplied) {
    struct Case {
        const char* name;
        std::uint64_t first;  // 0: no earlier preview
        std::uint64_t second;
        const char* owner;
        std::string_view expected;
    };
    // The accepted tokens run from 1 to 2^53 - 1 = 9007199254740991, the top of the range in which
    // a double holds every integer exactly; both edges are tried from both sides. With an earlier
    // token 5, just 6 from the same view passes. From another view 6 is refused although the first
    // preview has already finished, so a finished entry still belongs to its view.
    const Case cases[] = {
        {"token 1", 0, 1, "main", "reply"},
        {"token 0", 0, 0, "main", kInvalidPreviewIdentity},
        {"token 2^53", 0, 9'007'199'254'740'992ULL, "main", kInvalidPreviewIdentity},
        {"token 2^53 - 1", 0, 9'007'199'254'740'991ULL, "main", "reply"},
        {"5 then 4", 5, 4, "main", kWaitForCurrentPreview},
        {"5 then 5", 5, 5, "main", kWaitForCurrentPreview},
        {"5 then 6", 5, 6, "main", "reply"},
        {"5 then 6 from another view", 5, 6, "other", kWaitForCurrentPreview},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StudioPreviewRegistry registry;
        if (c.first != 0) {
            ASSERT_TRUE(
                run_studio_preview_command(registry, kPage, preview_request(c.first), answering_with(kept_outcome())));
        }
        // Copies the pointer and not the entry, so the later comparison asks whether the slot
        // still holds the same entry. Holding the copy also keeps the old entry alive, so a new
        // one cannot turn up at its address and look unchanged. For the cases without an earlier
        // preview it is null.
        const auto before = registry.value;
        const auto r =
            run_studio_preview_command(registry, c.owner, preview_request(c.second), answering_with(kept_outcome()));
        EXPECT_EQ(reply_text(r), c.expected);
        if (!r) {
            EXPECT_EQ(registry.value, before);  // a refused preview leaves the slot as it was
            continue;
        }
        const json reply = json::parse(*r);
        EXPECT_EQ(reply["token"], c.second);
        EXPECT_EQ(reply["preview"], kept_outcome().preview.to_json());
        // The line above compares with to_json itself and would still pass if a member were added
        // or dropped there; the fixed count would not.
        EXPECT_EQ(reply["preview"].size(), 8U);
        ASSERT_NE(registry.value, nullptr);
        EXPECT_FALSE(registry.value->busy);
        EXPECT_EQ(registry.value->token, c.second);
        ASSERT_TRUE(registry.value->result.has_value());
        // The candidate document waits in the slot, which is where an apply takes it from.
        EXPECT_EQ(registry.value->result->document, (json{{"candidate", true}}));
    }
}

// Each case runs token 3 in a fresh registry and then token 4. The second run is the real check on
// the failing cases: an entry left busy by a fault or a cancel would refuse token 4 with the
// waiting sentence.
TEST(StudioCommandsRegistry, OutcomesOfTheComputation) {
    struct Case {
        const char* name;
        StudioPreviewComputation compute;
        std::string_view expected;
        // Whether the slot holds a result afterwards. It differs from the answer: a problem
        // preview replies successfully, so the page can show it, yet leaves nothing to apply.
        bool kept;
    };
    const Case cases[] = {
        {"an applicable preview", answering_with(kept_outcome()), "reply", true},
        {"a problem preview", answering_with(kept_outcome(std::string(kLayoutViolatesClearance))), "reply", false},
        {"the engine's sentence", answering_with(std::unexpected(std::string(kStudioColorLimit))), kStudioColorLimit,
         false},
        {"a fault",
         [](const StudioPreviewTask&, const CancelFlag&) -> std::expected<StudioPreviewOutcome, std::string> {
             // An exception must not leave the command: it becomes a sentence of its own, and the
             // entry is still marked as finished.
             throw std::runtime_error("fault");
         },
         kPreviewWorkerFailed, false},
        {"cancelled while it ran",
         [](const StudioPreviewTask&, const CancelFlag& cancel) {
             // Raises its own flag and then answers a good outcome, which needs no second thread.
             // The cancelled sentence can therefore come only from the command looking at the flag
             // after the computation has returned.
             raise_cancel_flag(cancel);
             return std::expected<StudioPreviewOutcome, std::string>(kept_outcome());
         },
         kPreviewCanceled, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StudioPreviewRegistry registry;
        EXPECT_EQ(reply_text(run_studio_preview_command(registry, kPage, preview_request(3), c.compute)), c.expected);
        ASSERT_NE(registry.value, nullptr);
        EXPECT_FALSE(registry.value->busy);  // the entry is finished whatever the outcome
        EXPECT_EQ(registry.value->result.has_value(), c.kept);
        // and the next preview is accepted
        EXPECT_TRUE(run_studio_preview_command(registry, kPage, preview_request(4), answering_with(kept_outcome())));
    }
}

// Token 7 is held in its computation while the main thread tries a second preview and three
// cancels. Token 8 is refused twice and accepted at the end, which shows that a refused token is
// not used up.
TEST(StudioCommandsRegistry, OnePreviewComputesAtATimeAndACancelWaitsForItsEnd) {
    StudioPreviewRegistry registry;
    HeldPreview held;
    auto first = std::async(std::launch::async, [&] {
        return run_studio_preview_command(registry, kPage, preview_request(7), held.computation());
    });
    // The slot is claimed before the computation starts, so once this returns the entry for token
    // 7 is in place and busy, whatever the threads' timing.
    held.started.get_future().wait();
    EXPECT_EQ(
        reply_text(run_studio_preview_command(registry, kPage, preview_request(8), answering_with(kept_outcome()))),
        kWaitForCurrentPreview);

    // Another token or another view cancels nothing.
    ASSERT_TRUE(cancel_studio_preview(registry, kPage, 6));
    // A cancel that matches nothing is still answered as a success, so a late or stray one is no
    // error to the page. The unraised flag below is what shows that it had no effect.
    ASSERT_TRUE(cancel_studio_preview(registry, "other", 7));
    EXPECT_FALSE(is_cancelled(registry.value->cancel));

    ASSERT_TRUE(cancel_studio_preview(registry, kPage, 7));
    EXPECT_TRUE(is_cancelled(registry.value->cancel));
    // A cancel raises the flag but does not free the slot. The entry stays busy until the
    // computation returns, so the refusal of token 8 below still holds; without it two
    // computations could run at once.
    EXPECT_TRUE(registry.value->busy);
    EXPECT_EQ(
        reply_text(run_studio_preview_command(registry, kPage, preview_request(8), answering_with(kept_outcome()))),
        kWaitForCurrentPreview);

    held.release.set_value();
    // The held computation returned a good outcome, but the raised flag wins. get() also waits
    // until the command has ended, so the next line meets a finished entry.
    EXPECT_EQ(reply_text(first.get()), kPreviewCanceled);
    EXPECT_TRUE(run_studio_preview_command(registry, kPage, preview_request(8), answering_with(kept_outcome())));
}

TEST(StudioCommandsRegistry, CancelDropsTheKeptCandidate) {
    StudioPreviewRegistry registry;
    ASSERT_TRUE(run_studio_preview_command(registry, kPage, preview_request(2), answering_with(kept_outcome())));
    ASSERT_TRUE(registry.value->result.has_value());
    ASSERT_TRUE(cancel_studio_preview(registry, kPage, 2));
    EXPECT_FALSE(registry.value->result.has_value());
    EXPECT_EQ(registry.value->token, 2U);  // the entry stays

    // Comes last because nothing in this test mends the lock. From here on both cancel and preview
    // answer the unavailable sentence in place of touching the slot.
    test::break_lock(registry.mutex);
    EXPECT_EQ(cancel_studio_preview(registry, kPage, 2).error(), kPreviewUnavailable);
    EXPECT_EQ(
        reply_text(run_studio_preview_command(registry, kPage, preview_request(3), answering_with(kept_outcome()))),
        kPreviewUnavailable);
}

TEST(StudioCommandsRegistry, AnEntryReplacedWhileItsComputationRanIsNotCollected) {
    StudioPreviewRegistry registry;
    const auto r = run_studio_preview_command(
        registry, kPage, preview_request(4), [&](const StudioPreviewTask&, const CancelFlag&) {
            // The computation can take the registry's lock because the command does not hold it
            // while computing; the held preview above depends on this too, as its cancels go
            // through meanwhile.
            auto guard = registry.mutex.lock();
            // The replacement has the same owner and differs in its token, 9 against 4, so
            // comparing owners alone would not notice the change.
            registry.value = std::make_shared<StudioPreviewEntry>(StudioPreviewEntry{.binding = std::nullopt,
                                                                                     .owner = "main",
                                                                                     .result = std::nullopt,
                                                                                     .cancel = make_cancel_flag(),
                                                                                     .token = 9,
                                                                                     .busy = false});
            return std::expected<StudioPreviewOutcome, std::string>(kept_outcome());
        });
    // The outcome for token 4 is thrown away and not written into the entry for token 9, which
    // would otherwise offer a design its own request never asked for.
    EXPECT_EQ(reply_text(r), kPreviewSuperseded);
    EXPECT_EQ(registry.value->token, 9U);
    EXPECT_FALSE(registry.value->result.has_value());
}

// A request is read from an object with named members or from an array by position. Absent and
// null members both come out as empty optionals, and whole numbers are read as doubles where a
// length is expected, so 100 becomes 100.0.
TEST(StudioCommandsRegistry, RequestRecord) {
    const json intent = {{"action", "remove"}, {"layer", "layer-1"}};
    const auto full = read_studio_preview_request(json{{"token", 3},
                                                       {"binding", {{"session", 2}, {"revision", 5}}},
                                                       {"width", 100},
                                                       {"height", nullptr},
                                                       {"expansion", {300, 200.5}},
                                                       {"intent", intent}});
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->token, 3U);
    EXPECT_EQ(full->binding->session, 2U);
    EXPECT_EQ(full->binding->revision, 5U);
    EXPECT_EQ(full->width, 100.0);
    EXPECT_EQ(full->height, std::nullopt);
    EXPECT_EQ(full->expansion, (std::array{300.0, 200.5}));
    EXPECT_TRUE(std::holds_alternative<studio_intent::Remove>(full->intent));

    // The positions are token, binding, width, height, expansion, intent; a new member placed
    // anywhere but the end would shift what existing arrays mean.
    const auto as_array = read_studio_preview_request(json::array({3, nullptr, nullptr, nullptr, nullptr, intent}));
    ASSERT_TRUE(as_array) << as_array.error();
    EXPECT_EQ(as_array->binding.has_value(), false);

    // In turn: an unknown member, no intent, a binding without its revision, a binding with an
    // unknown member, an expansion of one number where two are needed, and a negative token. Each
    // is refused as a whole, so a misspelt member cannot pass as an absent one.
    for (const json& bad :
         {json{{"token", 3}, {"intent", intent}, {"extra", 1}}, json{{"token", 3}},
          json{{"token", 3}, {"binding", {{"session", 2}}}, {"intent", intent}},
          json{{"token", 3}, {"binding", {{"session", 2}, {"revision", 5}, {"owner", "x"}}}, {"intent", intent}},
          json{{"token", 3}, {"expansion", {300}}, {"intent", intent}}, json{{"token", -1}, {"intent", intent}}}) {
        EXPECT_FALSE(read_studio_preview_request(bad)) << bad;
    }
}

// ---- the preview task ----

struct StudioCommandsTask : ::testing::Test {
    DocumentSessionsState sessions;
    LetteringCache cache;

    // Runs the task directly, without a registry, under a new flag that nobody else holds. The
    // session store and the lettering cache are shared by the runs of one test.
    std::expected<StudioPreviewOutcome, std::string> run(StudioPreviewTask task) {
        return run_studio_preview_task(task, sessions, cache, real_engines(), make_cancel_flag());
    }
};

// A task carries its owner, which a request does not: there the owner is an argument of the
// command. Tests turn this into a bound task by setting the binding.
StudioPreviewTask standalone_task(StudioIntent intent) {
    return StudioPreviewTask{.binding = std::nullopt,
                             .width = std::nullopt,
                             .height = std::nullopt,
                             .expansion = std::nullopt,
                             .intent = std::move(intent),
                             .owner = "main"};
}

// Lettering without a project gets a base of its own. With no size given its frame is 254 by 254,
// and a given width and height replace both sides, as 200 by 120 does here.
TEST_F(StudioCommandsTask, StandaloneLettering) {
    const auto made = run(standalone_task(new_text(shine(), TextPosition::center)));
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(made->preview.can_apply()) << *made->preview.problem;
    EXPECT_EQ(made->preview.frame, (std::array{254.0, 254.0}));
    EXPECT_EQ(made->document["base"]["name"], "Lettering");
    EXPECT_EQ(made->document["base"]["options"]["width"], 254.0);

    StudioPreviewTask sized = standalone_task(new_text(shine(), TextPosition::center));
    sized.width = 200;
    sized.height = 120;
    const auto small = run(sized);
    ASSERT_TRUE(small && small->preview.can_apply());
    EXPECT_EQ(small->preview.frame, (std::array{200.0, 120.0}));

    struct Case {
        const char* name;
        StudioIntent intent;
        bool expansion;
        std::string_view expected;
    };
    // Two rules are told apart. The expansion case uses a new text, so its sentence comes from the
    // expansion; the others leave the expansion out and fail because their intent is not a new
    // text. An edit that names a layer has none to find, as a standalone design starts empty.
    const Case cases[] = {
        {"an expansion", new_text(), true, kStandaloneExpansion},
        {"scatter", new_scatter(), false, kStandaloneNeedsLettering},
        {"visibility", studio_intent::Visibility{.layer = "layer-1", .visible = false}, false,
         kStandaloneNeedsLettering},
        {"recolour", studio_intent::Recolor{.layer = "layer-1", .color = "#000000"}, false, kStandaloneNeedsLettering},
        {"removal", studio_intent::Remove{.layer = "layer-1"}, false, kStandaloneNeedsLettering},
        {"text naming a layer", studio_intent::Text{.layer = "layer-1", .settings = shine(), .position = std::nullopt},
         false, kStandaloneNeedsLettering},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StudioPreviewTask task = standalone_task(c.intent);
        if (c.expansion) task.expansion = std::array{300.0, 300.0};
        const auto r = run(task);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.expected);
    }
}

TEST_F(StudioCommandsTask, BoundSessions) {
    json legacy = test::plain_project(4);
    // This version marks the project as a legacy one. It opens as a session like the other, and
    // the refusal comes later, when the studio is asked to work on it.
    legacy["appVersion"] = "1.2.0";
    const std::uint64_t ordinary_id = test::open_session(sessions, test::text_of(test::plain_project(40)));
    const std::uint64_t legacy_id = test::open_session(sessions, test::text_of(legacy));

    // Starts from the standalone task, so `owner` is "main" unless a test changes it, as the
    // other_owner check below does.
    const auto bound = [](std::uint64_t session, std::uint64_t revision, StudioIntent intent = new_text()) {
        StudioPreviewTask task = standalone_task(std::move(intent));
        task.binding = Binding{.session = session, .revision = revision};
        task.width = 50;  // not used with a binding
        return task;
    };
    const auto made = run(bound(ordinary_id, 0));
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(made->preview.can_apply()) << *made->preview.problem;
    // The frame stays at 254 by 254 although the task asked for a width of 50, which would have
    // shown if the size were taken from it.
    EXPECT_EQ(made->preview.frame, (std::array{254.0, 254.0}));
    // The lettering's stones are added to the project's own 40, and the layer records its share in
    // `count`: a layer counting 25 would give 65 stones in the base.
    EXPECT_EQ(made->document["base"]["stones"].size(),
              40U + made->document["compositionRR06"]["layers"][0]["count"].get<std::size_t>());
    EXPECT_EQ(test::session_of(sessions, ordinary_id).revision, 0U);  // a preview changes no session

    auto moved = run(bound(ordinary_id, 1));
    ASSERT_FALSE(moved);
    // The sentence is compared with what the session lookup itself gives for the same arguments,
    // so the preview must pass it on unchanged. The session is at revision 0 and the task names 1.
    EXPECT_EQ(moved.error(), find_document_session(sessions.data, "main", ordinary_id, 1).error());
    auto other_owner = bound(ordinary_id, 0);
    other_owner.owner = "other";
    EXPECT_EQ(run(other_owner).error(), find_document_session(sessions.data, "other", ordinary_id, 0).error());
    EXPECT_EQ(run(bound(legacy_id, 0)).error(), kLegacyStudioDocument);
    // A bound design may grow; a scatter intent needs no lettering first.
    auto expanded = bound(ordinary_id, 0, new_scatter());
    // Both sides grow, by different amounts, from 254 by 254 to 300 by 260. The same member is
    // refused on a standalone task.
    expanded.expansion = std::array{300.0, 260.0};
    const auto grown = run(expanded);
    ASSERT_TRUE(grown) << grown.error();
    EXPECT_EQ(grown->preview.frame, (std::array{300.0, 260.0}));

    // Kept for the end, as no bound preview can read the sessions after it. It gives the studio's
    // own sentence and not one from the lookup.
    test::break_lock(sessions.mutex);
    EXPECT_EQ(run(bound(ordinary_id, 0)).error(), kStudioProjectUnavailable);
}

// ---- apply ----

struct StudioCommandsApply : ::testing::Test {
    DocumentSessionsState sessions;
    LetteringCache cache;
    StudioPreviewRegistry registry;
    // The session `bound` aims at, read when a request is built. A test may point it at another
    // session between cases.
    std::uint64_t project = 0;

    void SetUp() override { project = test::open_session(sessions, test::text_of(test::plain_project(40))); }

    // The real engines on the fixture's sessions. It passes on the command's own flag, so a cancel
    // through the registry reaches the running task.
    StudioPreviewComputation real() {
        return [this](const StudioPreviewTask& task, const CancelFlag& cancel) {
            return run_studio_preview_task(task, sessions, cache, real_engines(), cancel);
        };
    }
    // Binds to revision 0 by default, which suits a project not yet applied to. After an apply the
    // caller must pass the new revision, or the session lookup refuses the binding.
    StudioPreviewRequest bound(std::uint64_t token, std::uint64_t revision = 0,
                               std::optional<TextPosition> position = TextPosition::center) {
        StudioPreviewRequest r = preview_request(token, new_text(shine(), position));
        r.binding = Binding{.session = project, .revision = revision};
        return r;
    }
    // Answers "snapshot" or the refusal sentence. `last_snapshot` is written on success alone, so
    // after a refusal it still holds the one before. The null pointer passed on stands for no
    // cutting machine.
    std::string apply(std::uint64_t token, const StudioApplyHook& hook = {},
                      const std::optional<std::string>& label = {}) {
        auto r = test::reply_value(apply_studio_preview_task(token, kPage, registry, sessions, hook, nullptr, label));
        if (!r) return r.error();
        last_snapshot = *r;
        return "snapshot";
    }
    json last_snapshot;
};

TEST_F(StudioCommandsApply, BoundApplyAddsOneRevisionAndOneUndoStep) {
    const auto preview = run_studio_preview_command(registry, kPage, bound(1), real());
    ASSERT_TRUE(preview) << preview.error();
    const json shown = json::parse(*preview);
    ASSERT_EQ(shown["preview"]["canApply"], true);
    EXPECT_EQ(shown["token"], 1);
    // Copied before the apply, because the apply takes the result out of the slot and there would
    // be nothing left to compare with.
    const json candidate = registry.value->result->document;
    EXPECT_EQ(apply(1, {}, "apply Text Studio design"), "snapshot");
    EXPECT_EQ(last_snapshot["session"], project);
    EXPECT_EQ(last_snapshot["revision"], 1);
    EXPECT_EQ(last_snapshot["undoDepth"], 1);
    EXPECT_EQ(last_snapshot["canUndo"], true);
    EXPECT_EQ(last_snapshot["undoLabel"], "apply Text Studio design");  // the page's name for the step
    const DocumentSession& session = test::session_of(sessions, project);
    EXPECT_EQ(session.revision, 1U);
    EXPECT_EQ(*session.document, candidate);
    // The applied document wraps the project, whose body now lies under "base"; the session has to
    // remember this path to find the body again.
    EXPECT_EQ(session.body_path, (std::vector<std::string>{"base"}));
    // The result is taken: the same token again needs a new preview.
    EXPECT_EQ(apply(1), kRefreshPreview);
    // The applied design previews again from its new revision.
    const auto next = run_studio_preview_command(registry, kPage, bound(2, 1, TextPosition::below), real());
    ASSERT_TRUE(next) << next.error();
    const json next_shown = json::parse(*next);
    ASSERT_EQ(next_shown["preview"]["canApply"], true) << next_shown["preview"]["problem"];
    // The second apply starts from the first one's revision 1 and ends at 2, so a composed design
    // can be previewed and applied like a plain project.
    EXPECT_EQ(apply(2), "snapshot");
    EXPECT_EQ(last_snapshot["revision"], 2);
}

// The apply's save check takes the inspection the preview ran on its candidate instead of running
// it again, but only where it would run the very same one: under other settings it runs its own.
TEST_F(StudioCommandsApply, TheSaveCheckTakesThePreviewsInspectionOnlyUnderItsSettings) {
    struct Case {
        const char* name;
        bool kept;           // the preview's inspection handed on at all
        double gap_change;   // added to the gap the preview inspected under
        bool passing;        // the report handed on passes
        std::string expected;
    };
    // The test alters the inspection in the slot between preview and apply. The same failing
    // report is given twice: under an unchanged gap it blocks the save, so it was used; with 0.5
    // added to the gap the save passes, so it was ignored and a check of the real design decided.
    const Case cases[] = {
        {"the preview's own report", true, 0, true, "snapshot"},
        {"a failing report under the same settings stands for the check", true, 0, false,
         "Native project has invalid cutting geometry; save refused"},
        {"under another gap the check runs its own", true, 0.5, false, "snapshot"},
        {"without the preview's inspection the check runs its own", false, 0, false, "snapshot"},
    };
    std::uint64_t token = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh project per case, so that each apply starts at revision 0. The registry is
        // shared, so the tokens must go on rising across cases.
        project = test::open_session(sessions, test::text_of(test::plain_project(40)));
        ASSERT_TRUE(run_studio_preview_command(registry, kPage, bound(++token), real()));
        ASSERT_TRUE(registry.value->result.has_value());
        auto& kept = registry.value->result->inspection;
        ASSERT_NE(kept, nullptr);
        // The kept inspection is const behind a shared pointer, so a copy is altered and put in
        // its place. `kept` is a reference into the slot, which is how the apply comes to see the
        // new one.
        PreviewInspection handed = *kept;
        handed.options["gap"] = handed.options["gap"].get<double>() + c.gap_change;
        if (!c.passing) handed.report["pass"] = false;
        kept = c.kept ? std::make_shared<const PreviewInspection>(std::move(handed)) : nullptr;
        EXPECT_EQ(apply(token), c.expected);
        const std::uint64_t revision = test::session_of(sessions, project).revision;
        EXPECT_EQ(revision, c.expected == "snapshot" ? 1U : 0U);
        // Closing needs the current revision, 1 after an apply and 0 after a refusal. It also
        // keeps within the limit of four open sessions: the one from SetUp and one per case would
        // make five.
        ASSERT_TRUE(close_document_session(sessions.data, kPage, project, revision));
    }
}

// The blocks share one registry and one session, so their order matters: the tokens rise from 3 to
// 9, and each block must leave the session at revision 0, to which `bound` binds.
TEST_F(StudioCommandsApply, Refusals) {
    {
        SCOPED_TRACE("while the preview still computes");
        HeldPreview held;
        auto running = std::async(std::launch::async, [&] {
            return run_studio_preview_command(registry, kPage, preview_request(3), held.computation());
        });
        held.started.get_future().wait();
        // The entry exists and its token matches, but it is still computing, so there is no result
        // to take.
        EXPECT_EQ(apply(3), kRefreshPreview);
        held.release.set_value();
        ASSERT_TRUE(running.get());
    }
    {
        SCOPED_TRACE("cancelled between the preview and the apply");
        ASSERT_TRUE(run_studio_preview_command(registry, kPage, bound(4), real()));
        ASSERT_TRUE(cancel_studio_preview(registry, kPage, 4));
        EXPECT_EQ(apply(4), kRefreshPreview);
    }
    {
        SCOPED_TRACE("another token or another view");
        ASSERT_TRUE(run_studio_preview_command(registry, kPage, bound(5), real()));
        EXPECT_EQ(apply(6), kRefreshPreview);
        EXPECT_EQ(apply_studio_preview_task(5, "other", registry, sessions).error(), kRefreshPreview);
        // An apply refused for its token or its view leaves the kept result alone. The next block
        // shows the contrast: once the result has been taken, a failure costs it.
        EXPECT_TRUE(registry.value->result.has_value());
    }
    {
        SCOPED_TRACE("the session moved on after the preview");
        ASSERT_TRUE(run_studio_preview_command(registry, kPage, bound(7), real()));
        // Set by hand in place of real edits. The preview is bound to revision 0, so the apply has
        // to fail with the lookup's own sentence for 0.
        test::session_of(sessions, project).revision = 3;
        EXPECT_EQ(apply(7), find_document_session(sessions.data, kPage, project, 0).error());
        EXPECT_FALSE(registry.value->result.has_value());
        EXPECT_EQ(apply(7), kRefreshPreview);
        // Put back because the step-name block below binds to revision 0 again and the closing
        // checks expect it.
        test::session_of(sessions, project).revision = 0;
    }
    {
        SCOPED_TRACE("a problem preview keeps nothing to apply");
        ASSERT_TRUE(run_studio_preview_command(registry, kPage, preview_request(8),
                                               answering_with(kept_outcome(std::string(kLetteringOutsideArea)))));
        EXPECT_EQ(apply(8), kRefreshPreview);
    }
    {
        SCOPED_TRACE("a step name that breaks the rule, which costs the preview as any failed apply does");
        ASSERT_TRUE(run_studio_preview_command(registry, kPage, bound(9), real()));
        EXPECT_EQ(apply(9, {}, std::string(121, 'n')), "Unsupported native step label");
        EXPECT_EQ(apply(9), kRefreshPreview);
    }
    EXPECT_EQ(test::session_of(sessions, project).revision, 0U);
    EXPECT_TRUE(test::session_of(sessions, project).undo.empty());
}

// The hook runs after the apply has taken its result and before the commit. The registry's lock is
// free at that point, as the preview made inside it takes that lock itself. Token 11 then owns the
// slot, so the apply of 10 gives up without touching the session.
TEST_F(StudioCommandsApply, ANewerPreviewSupersedesAnApplyBeforeItsCommit) {
    ASSERT_TRUE(run_studio_preview_command(registry, kPage, bound(10), real()));
    std::string newer;
    EXPECT_EQ(apply(10,
                    [&] {
                        newer = reply_text(run_studio_preview_command(registry, kPage, preview_request(11),
                                                                      answering_with(kept_outcome())));
                    }),
              kPreviewSuperseded);
    EXPECT_EQ(newer, "reply");
    EXPECT_EQ(test::session_of(sessions, project).revision, 0U);
    EXPECT_TRUE(test::session_of(sessions, project).undo.empty());
}

TEST_F(StudioCommandsApply, StandaloneLetteringBecomesANewSession) {
    ASSERT_TRUE(run_studio_preview_command(registry, kPage, preview_request(1, new_text(shine(), TextPosition::center)),
                                           real()));
    EXPECT_EQ(apply(1), "snapshot");
    const std::uint64_t id = last_snapshot["session"];
    EXPECT_NE(id, project);
    // A new session starts at 0: the design is its first state and not a step on top of the
    // project from SetUp, which stays open beside it.
    EXPECT_EQ(last_snapshot["revision"], 0);
    EXPECT_EQ(sessions.data.sessions.size(), 2U);
    EXPECT_EQ((*test::session_of(sessions, id).document)["format"], "Corvenstead70ADevelopment");

    // With four sessions open there is no room for a fifth.
    test::open_session(sessions, test::text_of(test::plain_project(2)));
    test::open_session(sessions, test::text_of(test::plain_project(3)));
    ASSERT_TRUE(run_studio_preview_command(registry, kPage, preview_request(2, new_text(shine(), TextPosition::center)),
                                           real()));
    EXPECT_EQ(apply(2), "Native document session budget exceeded");
    EXPECT_EQ(sessions.data.sessions.size(), 4U);

    // A preview cancelled once its result was taken never becomes a session.
    ASSERT_TRUE(run_studio_preview_command(registry, kPage, preview_request(3, new_text(shine(), TextPosition::center)),
                                           real()));
    // Raised directly and not through cancel_studio_preview, which would also drop the kept
    // result. This is the state of a cancel that arrives after the apply took its result, so
    // register_studio_session is called on its own to reach its check.
    const CancelFlag flag = registry.value->cancel;
    raise_cancel_flag(flag);
    auto parsed = parse_native_document(kPage, test::text_of(test::plain_project(1)));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(register_studio_session(std::move(*parsed), 3, flag, registry, sessions).error(), kPreviewSuperseded);
    auto other = parse_native_document(kPage, test::text_of(test::plain_project(1)));
    // The reverse case: the flag is clear, but token 2 is not the slot's 3. Four sessions are open
    // in both calls and the answer is still the superseded sentence, so that check comes before
    // the session budget.
    EXPECT_EQ(register_studio_session(std::move(*other), 2, make_cancel_flag(), registry, sessions).error(),
              kPreviewSuperseded);
}

// A standalone design's new project holds the page's cutting machine from its creation, as a new
// project does; a machine that is no object is refused before any session is made, and a bound
// apply keeps the project's own.
TEST_F(StudioCommandsApply, AStandaloneDesignHoldsThePagesMachineFromItsCreation) {
    const json machine = {{"version", 1}, {"units", "mm"}, {"format", "svg"}};
    struct Case {
        const char* name;
        std::optional<json> machine;
        bool bound;
        std::string outcome;
        std::optional<json> held;  // the new or bound document's machine, nothing for none
    };
    // No machine and a null machine both leave the document without one, while the number 5 is
    // refused. The bound case sends a valid machine, and the project still ends without one,
    // because it had none of its own.
    const Case cases[] = {
        {"a machine", machine, false, "snapshot", machine},
        {"no machine", std::nullopt, false, "snapshot", std::nullopt},
        {"a null machine", json(nullptr), false, "snapshot", std::nullopt},
        {"a machine that is no object", json(5), false, std::string(kInvalidNewProjectCutter), std::nullopt},
        {"a bound apply", machine, true, "snapshot", std::nullopt},
    };
    std::uint64_t token = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        token += 1;
        const std::size_t before = sessions.data.sessions.size();
        const std::uint64_t revision = test::session_of(sessions, project).revision;
        StudioPreviewRequest request =
            c.bound ? bound(token, revision) : preview_request(token, new_text(shine(), TextPosition::center));
        ASSERT_TRUE(run_studio_preview_command(registry, kPage, std::move(request), real()));
        // Keeps two inputs apart: a null pointer when nothing was sent, and a pointer to a JSON
        // null when the page sent null.
        const json* sent = c.machine ? &*c.machine : nullptr;
        auto r = test::reply_value(apply_studio_preview_task(token, kPage, registry, sessions, {}, sent));
        ASSERT_EQ(r ? std::string("snapshot") : r.error(), c.outcome);
        if (!r) {
            EXPECT_EQ(sessions.data.sessions.size(), before);
            continue;
        }
        const std::uint64_t id = (*r)["session"];
        EXPECT_EQ(id == project, c.bound);
        const json& root = *test::session_of(sessions, id).document;
        const json* held = member(root, kProjectMachineMember);
        EXPECT_EQ(held != nullptr ? std::optional<json>(*held) : std::nullopt, c.held);
        if (!c.bound) {
            // The new session is still at revision 0. Closing it brings the count back to the one
            // from SetUp, so `before` is the same in each case.
            auto closed = close_document_session(sessions.data, kPage, id, 0);
            ASSERT_TRUE(closed) << closed.error();
        }
    }
}

// A refusal made while the apply holds the registry for its commit, with no memory left for the
// sentence: the sessions lock found broken is worded after the registry lock is given back, and a
// commit that fails by an exception gives the registry back by hand, so that neither poisons the
// registry for every later preview. A commit refused before its first write gives the sessions
// lock back too.
TEST_F(StudioCommandsApply, ARefusalWithNoRoomLeftUnderTheRegistryLeavesItUsable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own mappings need the address space this test takes away";
#endif
    struct Case {
        const char* name;
        bool break_sessions;  // else the commit is refused as cancelled
    };
    std::uint64_t token = 0;
    for (const Case c : {Case{"the sessions lock broken", true}, Case{"the commit's own refusal", false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(run_studio_preview_command(registry, kPage, bound(++token), real()));
        const CancelFlag cancel = registry.value->cancel;
        // The lambda runs in a child process and its return value becomes the exit code. Locks
        // broken or poisoned there do not reach this process, so the second case again starts with
        // a working sessions lock and revision 0, and both share one fixture.
        const int code = exit_code_where_threads_are_refused([&] {
            bool threw = false;
            try {
                (void)apply_studio_preview_task(token, kPage, registry, sessions, [&] {
                    if (c.break_sessions) {
                        test::break_lock(sessions.mutex);
                    } else {
                        raise_cancel_flag(cancel);
                    }
                    // Must be the last act of the hook, so that neither breaking the lock nor
                    // raising the flag uses up the failure. The next allocation then belongs to
                    // the apply.
                    fail_the_next_allocation();
                });
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            // Without this the test could pass with the failure unmet: an apply that returned
            // normally would prove nothing about the locks.
            if (!threw) return 6;
            // Asked before the next preview, so that a poisoned registry gets its own code 5 and
            // not the more general 7. The sessions lock is left out of the check when the hook
            // broke it on purpose. The last preview uses token + 10, such as 11 after 1, which is
            // above the slot's token.
            if (registry.mutex.poisoned()) return 5;
            // A refusal changes nothing in the session either.
            if (!c.break_sessions && sessions.mutex.poisoned()) return 8;
            // The next preview is taken as ever.
            return run_studio_preview_command(registry, kPage, preview_request(token + 10), answering_with(kept_outcome()))
                       ? 0
                       : 7;
        });
        EXPECT_EQ(code, 0) << "(-1: no child, 256 on: ended by a signal, 2: another failure thrown, 3: no limit set, 4: a thread "
                              "started, 5: the registry poisoned, 6: nothing thrown, 7: the next preview refused, 8: the sessions lock poisoned)";
    }
}

// ---- concurrency ----

// One thread previewing with rising tokens, one cancelling, one applying, for a while: no call
// waits for ever, and every one answers a reply or one of the sentences these commands give.
TEST_F(StudioCommandsApply, ConcurrentPreviewCancelAndApply) {
    // One real candidate of the bound design, handed out by a quick computation for every preview.
    const auto first = run_studio_preview_command(registry, kPage, bound(1), real());
    ASSERT_TRUE(first && registry.value->result) << reply_text(first);
    // A copy taken before the threads start, since applies will empty the slot. Handing it out
    // again keeps a preview at about 200 microseconds, which lets many interleavings fit into the
    // run.
    const StudioPreviewOutcome candidate = *registry.value->result;
    const StudioPreviewComputation quick = [&](const StudioPreviewTask&, const CancelFlag& cancel) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (is_cancelled(cancel)) return std::expected<StudioPreviewOutcome, std::string>(std::unexpected("cancelled"));
        return std::expected<StudioPreviewOutcome, std::string>(candidate);
    };
    // Every sentence the race may give. The mismatch arises when an apply raises the revision
    // between a request reading it and its own apply; the refresh sentence, when the applier comes
    // before the result or after it was taken. Anything else fails the test with its text.
    const std::set<std::string> known = {"reply",
                                         "snapshot",
                                         "cancelled",
                                         std::string(kWaitForCurrentPreview),
                                         std::string(kPreviewCanceled),
                                         std::string(kPreviewSuperseded),
                                         std::string(kRefreshPreview),
                                         "Native project transaction cancelled",
                                         "Native document owner or revision mismatch"};
    std::atomic<std::uint64_t> latest = 1;
    std::atomic<bool> stop = false;
    std::mutex seen_mutex;
    std::set<std::string> seen;
    const auto note = [&](std::string answer) {
        std::lock_guard lock(seen_mutex);
        seen.insert(std::move(answer));
    };
    const auto current_revision = [&] {
        // Needed because the applier changes the revision on another thread. The guard is released
        // on return, so the number may be out of date by the time it is used, which is one source
        // of the mismatch sentence.
        auto guard = sessions.mutex.lock();
        return test::session_of(sessions, project).revision;
    };
    std::jthread previewer([&] {
        for (std::uint64_t token = 2; !stop; ++token) {
            StudioPreviewRequest r = bound(token, current_revision());
            // Published before the command runs, so that the canceller and the applier can aim at
            // a preview still computing, or not yet in the slot.
            latest = token;
            note(reply_text(run_studio_preview_command(registry, kPage, std::move(r), quick)));
        }
    });
    std::jthread canceller([&] {
        for (int i = 0; !stop; ++i) {
            // One round in three, so at least 900 microseconds lie between cancels against some
            // 200 for a computation, and enough previews survive to be applied. The cancel must
            // succeed even when the token has already moved on.
            if (i % 3 == 0) {
                ASSERT_TRUE(cancel_studio_preview(registry, kPage, latest));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::atomic<std::uint64_t> applied = 0;
    std::jthread applier([&] {
        while (!stop) {
            auto r = apply_studio_preview_task(latest, kPage, registry, sessions);
            if (r) ++applied;
            note(r ? std::string("snapshot") : r.error());
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    // All three are joined before `seen` and the session are read below without their locks.
    previewer.join();
    canceller.join();
    applier.join();
    for (const std::string& answer : seen) EXPECT_TRUE(known.contains(answer)) << answer;
    EXPECT_TRUE(seen.contains("reply"));
    // Every apply that answered a snapshot added exactly one revision, and no other did.
    EXPECT_EQ(test::session_of(sessions, project).revision, applied.load());
}

}  // namespace
}  // namespace corv
