/*
 * Follows a stone edit through its job: begin registers it and says whether pixels are needed,
 * chunks deliver them in order, preview computes and stores a result, and apply commits that
 * result to the session. The fixture shares its session, job and registry states between the steps
 * and hands the clock and the replaceable checks to them through services. Refusals differ in
 * their effect: a refused chunk leaves the job in place, while a refused preview or apply ends it.
 * Revision numbers matter throughout, because each commit advances the session by one.
 */
#include "owned/owned_stones_job.hpp"

#include <chrono>
#include <cmath>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/base64.hpp"
#include "common/manual_clock.hpp"
#include "common/json_read_cases.hpp"
#include "common/reason.hpp"
#include "common/reply_text_value.hpp"
#include "document/read_model_fixtures.hpp"
#include "owned/repair_stones_fixture.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;
using namespace std::chrono_literals;

// One sentence covers both causes, a failed check and a warning that was not confirmed, so a test
// cannot tell them apart by the text.
constexpr const char* kBlocked =
    "Native edit is blocked by physical/source checks or requires explicit edge confirmation";


struct StonesJobTest : ::testing::Test {
    testing::ManualClock clock;
    DocumentSessionsState sessions;
    std::shared_ptr<FilledJobs> jobs = std::make_shared<FilledJobs>();
    std::shared_ptr<StoneEditRegistry> registry = std::make_shared<StoneEditRegistry>();
    OwnedStonesServices services;
    bool layout_fails = false;  // the whole-layout check's verdict, when replaced

    // Preview and apply get the time through services, so their expiry follows the clock that the
    // tests advance.
    void SetUp() override { services.clock = clock.source(); }

    void replace_layout_check() {
        services.layout_check = [this](const json&, const json&, const CancelFlag&) -> std::expected<json, std::string> {
            return json{{"pass", !layout_fails}};
        };
    }

    OwnedStonesStates states() { return {sessions, *jobs, *registry}; }
    std::uint64_t open(const json& document) { return test::open_session(sessions.data, document, test::kStonesOwner); }

    // The default intent deletes two of the 25 stones, which leaves 23 in the preview.
    std::expected<json, std::string> begin(std::uint64_t session, const char* intent = R"({"kind":"delete","selected":[2,3]})",
                                           std::uint64_t revision = 0) {
        return begin_owned_stones(states(), test::kStonesOwner, session, revision, test::intent_of(intent), services);
    }
    std::expected<void, std::string> chunk(std::uint64_t job, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        // The offset counts raw bytes, not base64 characters, and is compared with what has
        // arrived so far.
        return append_owned_stones_chunk(states(), test::kStonesOwner, job, offset, encode_base64(bytes), clock.now());
    }
    // The whole white frame of a begin reply, in chunks of 65,536 bytes; answers the chunk count.
    std::size_t upload(const json& reply) {
        // Four bytes per pixel: a frame of 1000 by 1000 needs 4,000,000 bytes.
        const std::size_t total = reply["width"].get<std::size_t>() * reply["height"].get<std::size_t>() * 4;
        std::vector<std::uint8_t> pixels(total, 255);
        std::size_t count = 0;
        for (std::size_t offset = 0; offset < total; offset += 65'536) {
            // The last chunk is cut to what is left. For 4,000,000 bytes, 61 full chunks cover
            // 3,997,696 and the 62nd carries 2,304.
            const std::size_t n = std::min<std::size_t>(65'536, total - offset);
            auto sent = chunk(reply["job"], offset, std::span(pixels).subspan(offset, n));
            EXPECT_TRUE(sent) << reason(sent);
            ++count;
        }
        return count;
    }
    std::expected<json, std::string> preview(std::uint64_t job) { return preview_owned_stones(states(), test::kStonesOwner, job, services); }
    std::expected<json, std::string> apply(std::uint64_t job, bool allow = false,
                                           const std::optional<std::string>& label = {}) {
        return test::reply_value(apply_owned_stones(states(), test::kStonesOwner, job, allow, services, label));
    }
};

TEST_F(StonesJobTest, DeleteThroughTheFrameAndUndo) {
    const std::uint64_t session = open(test::hex_project(true));
    // The text at revision 0 is kept to show at the end that undo brings back exactly the same
    // document.
    const std::string before = *session_document_text(sessions.data, test::kStonesOwner, session, 0);
    auto begun = begin(session);
    ASSERT_TRUE(begun) << reason(begun);
    std::vector<std::string> keys;
    for (auto it = begun->begin(); it != begun->end(); ++it) keys.push_back(it.key());
    // The JSON object iterates its keys in sorted order, hence the alphabetical list. A field
    // added to or dropped from the reply fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"algorithm", "height", "job", "needsSource", "options", "revision",
                                              "schema", "session", "width"}));
    EXPECT_EQ((*begun)["algorithm"], "owned-stones-g154-v1");
    EXPECT_EQ((*begun)["needsSource"], true);
    EXPECT_EQ((*begun)["width"], 1000u);
    EXPECT_EQ((*begun)["height"], 1000u);
    const std::uint64_t job = (*begun)["job"];
    EXPECT_EQ(job, kOwnedStonesFirstId);
    // The job is listed among the shared jobs as well as in the registry, under the same number.
    EXPECT_TRUE(jobs->jobs.contains(job));
    EXPECT_EQ(upload(*begun), 62u);

    auto shown = preview(job);
    ASSERT_TRUE(shown) << reason(shown);
    keys.clear();
    for (auto it = shown->begin(); it != shown->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"algorithm", "canApply", "checks", "job", "palette", "revision",
                                              "schema", "session", "stones", "strictSource", "warning"}));
    EXPECT_EQ((*shown)["stones"].size(), 23u);
    EXPECT_TRUE((*shown)["warning"].is_null());
    EXPECT_EQ((*shown)["canApply"], true);
    EXPECT_EQ((*shown)["strictSource"], false);
    // The palette is a plain list of colour texts, so a stone's colour number can be used as an
    // index into it.
    EXPECT_EQ((*shown)["palette"], json::array({"#112233", "#445566"}));

    auto snapshot = apply(job, false, "repair stones");
    ASSERT_TRUE(snapshot) << reason(snapshot);
    EXPECT_EQ((*snapshot)["revision"], 1u);
    EXPECT_EQ((*snapshot)["undoLabel"], "repair stones");  // the page's name for the step
    // A successful apply removes the job from both lists, so the same number cannot be applied
    // twice.
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_TRUE(jobs->jobs.empty());
    EXPECT_EQ(reason(apply(job)), "Native Repair Stones owner/job mismatch");

    // Undo is itself a transaction on revision 1 and produces revision 2; the number goes on
    // rising while the content goes back.
    ProjectTransaction undo{TransactionOperation::undo, {}, test::kStonesOwner, session, 1};
    ASSERT_TRUE(commit_project_transaction(sessions.data, std::move(undo), make_cancel_flag()));
    EXPECT_EQ(*session_document_text(sessions.data, test::kStonesOwner, session, 2), before);
}

TEST_F(StonesJobTest, IdentitiesAndTheStartingLayout) {
    replace_layout_check();
    const std::uint64_t session = open(test::hex_project(false));
    layout_fails = true;
    EXPECT_EQ(reason(begin(session)), "Starting native Repair Stones layout has invalid cutting geometry");
    // A refused begin uses up no number, so the first job that is accepted still ends in 001.
    EXPECT_EQ(registry->counter, 0u);
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_TRUE(jobs->jobs.empty());
    layout_fails = false;
    auto first = begin(session);
    ASSERT_TRUE(first) << reason(first);
    EXPECT_EQ((*first)["job"], 7'000'000'000'001u);
    // The first job is still listed, and a second one for the same session is refused without
    // harming it.
    EXPECT_EQ(reason(begin(session)), "Native Repair Stones resident/duplicate limit");
    // After this call for the first job the session accepts a new begin. The number counts on to
    // 002 and is not used again.
    lock_stones_jobs(states(), test::kStonesOwner, (*first)["job"]);
    auto second = begin(session);
    ASSERT_TRUE(second) << reason(second);
    EXPECT_EQ((*second)["job"], 7'000'000'000'002u);
}

TEST_F(StonesJobTest, ChunksKeepTheJob) {
    // Without a source there is nothing to upload.
    const std::uint64_t plain = open(test::hex_project(false));
    auto begun = begin(plain);
    ASSERT_TRUE(begun) << reason(begun);
    EXPECT_EQ((*begun)["needsSource"], false);
    EXPECT_EQ((*begun)["width"], 0u);
    EXPECT_EQ((*begun)["height"], 0u);
    const std::vector<std::uint8_t> bytes(64, 255);
    // This project reported a frame of 0 by 0, so no chunk can fit. The refusal keeps the job,
    // which can still be previewed without any pixels.
    EXPECT_EQ(reason(chunk((*begun)["job"], 0, bytes)), "Native editing upload is unavailable");
    EXPECT_EQ(registry->jobs.size(), 1u);
    EXPECT_TRUE(preview((*begun)["job"]));
    lock_stones_jobs(states(), test::kStonesOwner, (*begun)["job"]);

    // A wrong offset is refused and the chunk can be sent again.
    const std::uint64_t image = open(test::hex_project(true));
    auto framed = begin(image);
    ASSERT_TRUE(framed) << reason(framed);
    const std::uint64_t job = (*framed)["job"];
    // Nothing has arrived yet, so the next offset must be 0 and 4 is refused; the very same bytes
    // are then taken at 0.
    EXPECT_EQ(reason(chunk(job, 4, bytes)), "Invalid upload offset/chunk length");
    EXPECT_EQ(registry->jobs.size(), 1u);
    EXPECT_TRUE(chunk(job, 0, bytes));

    // A preview before the last byte ends the job.
    EXPECT_EQ(reason(preview(job)), "Incomplete native upload");
    // Offset 64 would have been the right one to continue with, but the job no longer exists, and
    // that is what the refusal reports.
    EXPECT_EQ(reason(chunk(job, 64, bytes)), "Native Repair Stones owner/job mismatch");
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_TRUE(jobs->jobs.empty());
}

TEST_F(StonesJobTest, LockSentencesByStep) {
    const std::uint64_t session = open(test::hex_project(true));
    auto begun = begin(session);
    ASSERT_TRUE(begun) << reason(begun);
    const std::uint64_t job = (*begun)["job"];
    // The guard is destroyed while an exception unwinds the block, which leaves the registry's
    // lock unusable for every step after it.
    try {
        auto guard = registry->mutex.lock();
        throw 1;
    } catch (int) {
    }
    const std::vector<std::uint8_t> bytes(64, 255);
    // The wording depends on the step: chunk and begin speak of the repair lock, preview and apply
    // of the editing lock.
    EXPECT_EQ(reason(chunk(job, 0, bytes)), "Native repair lock unavailable");
    EXPECT_EQ(reason(preview(job)), "Native editing lock unavailable");
    EXPECT_EQ(reason(apply(job)), "Native editing lock unavailable");
    EXPECT_EQ(reason(begin(session)), "Native repair lock unavailable");
}

// A preview that leaves by an exception (memory the source check could not have) answers the task's
// failure and ends the job as any failed preview does, instead of leaving it listed and busy.
TEST_F(StonesJobTest, APreviewThatThrowsEndsTheJob) {
    const std::uint64_t image = open(test::hex_project(true));
    auto begun = begin(image, R"({"kind":"move","selected":[3],"dx":0.5,"dy":0})");
    ASSERT_TRUE(begun) << reason(begun);
    // The whole frame has to be there, or the preview would stop at the incomplete upload and
    // never reach the throwing check.
    upload(*begun);
    // Replaced after begin; the preview is handed services again with its own call and so meets
    // the new function.
    services.warning = [](double, double, std::optional<InkMaskView>, std::span<const SourceFootprint>,
                          std::span<const SourceFootprint>,
                          const CancelFlag&) -> std::expected<std::optional<std::string>, std::string> {
        throw std::bad_alloc();
    };
    std::expected<json, std::string> answer;
    ASSERT_NO_THROW(answer = preview((*begun)["job"]));
    EXPECT_EQ(reason(answer), kEditingTaskFailed);
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_TRUE(jobs->jobs.empty());
}

TEST_F(StonesJobTest, OneLifeOf120SecondsAndOnePreview) {
    // Chunks do not renew the job: 121 s after begin its preview has expired.
    const std::uint64_t image = open(test::hex_project(true));
    auto begun = begin(image);
    ASSERT_TRUE(begun) << reason(begun);
    // The upload takes place at 60 seconds, well within the limit, so the later expiry can only be
    // counted from begin.
    clock.advance(60s);
    upload(*begun);
    clock.advance(61s);
    EXPECT_EQ(reason(preview((*begun)["job"])), "Native Repair Stones preview expired");
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_TRUE(jobs->jobs.empty());

    // A second preview ends the job; an apply without a preview too.
    const std::uint64_t plain = open(test::hex_project(false));
    auto twice = begin(plain);
    ASSERT_TRUE(twice) << reason(twice);
    ASSERT_TRUE(preview((*twice)["job"]));
    // Asking again is refused even though a good preview is ready, and that preview is lost with
    // the job.
    EXPECT_EQ(reason(preview((*twice)["job"])), "Native editing preview already active or ready; no queue created");
    EXPECT_TRUE(registry->jobs.empty());
    // The session takes a new job at once, because the one before was removed and no longer counts
    // against the limit.
    auto unpreviewed = begin(plain);
    ASSERT_TRUE(unpreviewed) << reason(unpreviewed);
    EXPECT_EQ(reason(apply((*unpreviewed)["job"])), "Preview native Repair Stones first");
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_TRUE(jobs->jobs.empty());
}

TEST_F(StonesJobTest, ApplyGate) {
    replace_layout_check();
    // can_apply needs a passing check and, if there is a warning, an edit that is not strict. A
    // commit also needs the warning to be allowed. So "edge" without permission can be applied but
    // does not commit, strict "edge" fails even with permission, and permission does not help a
    // failed check.
    struct Case {
        bool pass;
        json warning;
        bool strict;
        bool allow;
        bool can_apply;
        bool commits;
    };
    const Case cases[] = {
        {true, nullptr, false, false, true, true},   {true, "edge", false, false, true, false},
        {true, "edge", false, true, true, true},     {true, "edge", true, true, false, false},
        {false, nullptr, false, true, false, false},
    };
    const std::uint64_t session = open(test::hex_project(false));
    // All rows share one session, so the revision handed to begin has to follow the commits; a
    // blocked row must leave it as it was.
    std::uint64_t revision = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.pass) + " " + c.warning.dump() + " " + ::testing::PrintToString(c.strict) +
                     " " + ::testing::PrintToString(c.allow));
        auto begun = begin(session, R"({"kind":"move","selected":[24],"dx":0.5,"dy":0})", revision);
        ASSERT_TRUE(begun) << reason(begun);
        const std::uint64_t job = (*begun)["job"];
        ASSERT_TRUE(preview(job));
        // The stored preview with the verdict, warning and strictness of the row, stored again.
        StoneEditPreview stored;
        {
            // The inner block releases the lock before encode_stones_result is called, which works
            // on the same registry.
            auto guard = registry->mutex.lock();
            JobEntry<StoneEditJob>& entry = registry->jobs.at(job);
            stored = std::move(*entry.state->preview);
            // Dropping the preview and marking the job as running puts it back to the point where
            // a computed result is about to be stored.
            entry.state->preview.reset();
            entry.state->running = true;
        }
        stored.checks["pass"] = c.pass;
        stored.warning = c.warning;
        stored.strict = c.strict;
        auto reply = encode_stones_result(*registry, test::kStonesOwner, job, std::move(stored), clock.now());
        ASSERT_TRUE(reply) << reason(reply);
        EXPECT_EQ((*reply)["canApply"], c.can_apply);
        auto applied = apply(job, c.allow);
        EXPECT_EQ(reason(applied), c.commits ? "" : kBlocked);
        if (applied) ++revision;
        // The job is used up whether the row commits or is blocked.
        EXPECT_TRUE(registry->jobs.empty());
    }

    // The final whole-layout check refuses: the preview is consumed and the job gone.
    auto begun = begin(session, R"({"kind":"delete","selected":[0]})", revision);
    ASSERT_TRUE(begun) << reason(begun);
    ASSERT_TRUE(preview((*begun)["job"]));
    // Switched after the preview has passed, so only the check made by apply can see it. Allowing
    // the warning does not get round that check.
    layout_fails = true;
    EXPECT_EQ(reason(apply((*begun)["job"], true)), "Final exact native editing check failed");
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_TRUE(jobs->jobs.empty());
}

// An edit that leaves every stone where it is changes nothing: no revision and no undo step, also
// where writing it would wrap a plain project into the repair form or unwrap a repaired one.
TEST_F(StonesJobTest, AnEditThatMovesNothingChangesNothing) {
    replace_layout_check();
    struct Case {
        const char* intent;
        bool changes;
    };
    // The rows of a table run one after the other on a single session, so each starts from the
    // layout the rows before it left. Changing their order changes the expected results.
    const auto run_table = [&](const json& document, std::span<const Case> cases) {
        const std::uint64_t session = open(document);
        std::uint64_t revision = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.intent);
            auto begun = begin(session, c.intent, revision);
            ASSERT_TRUE(begun) << reason(begun);
            ASSERT_TRUE(preview((*begun)["job"]));
            // Read after the preview and before apply, at the revision that should still be
            // current if nothing changes.
            const std::string before = *session_document_text(sessions.data, test::kStonesOwner, session, revision);
            auto snapshot = apply((*begun)["job"]);
            ASSERT_TRUE(snapshot) << reason(snapshot);
            if (c.changes) ++revision;
            EXPECT_EQ((*snapshot)["revision"], revision);
            // Each real change adds one undo step and one revision, so the two stay equal; a
            // hidden step from an empty edit would break this.
            EXPECT_EQ(sessions.data.sessions.at(session).undo.size(), revision);
            if (!c.changes) {
                EXPECT_EQ(*session_document_text(sessions.data, test::kStonesOwner, session, revision), before);
            }
            EXPECT_TRUE(registry->jobs.empty());
        }
    };
    // Stone 0 starts at 10 and the moves by 0.5 take it between 9.5 and home, so whether a reset
    // or restore counts as a change depends on where it stands at that row. Stone 4 is already at
    // 26, 10, so positioning it there moves nothing. Six rows change something, which brings the
    // session to revision 6.
    const Case cases[] = {
        // A design never repaired: its baseline is its own layout.
        {R"({"kind":"reset","selected":[3,7]})", false},
        {R"({"kind":"original"})", false},
        {R"({"kind":"move","selected":[3],"dx":0,"dy":0})", false},
        {R"({"kind":"position","selected":[4],"x":26,"y":10})", false},
        {R"({"kind":"move","selected":[0],"dx":-0.5,"dy":0})", true},
        // Repaired once: only stone 0 is away from home.
        {R"({"kind":"reset","selected":[3]})", false},
        {R"({"kind":"move","selected":[0],"dx":0.5,"dy":0})", true},
        // Every stone is home again, so the restore has nothing to move either.
        {R"({"kind":"original"})", false},
        {R"({"kind":"move","selected":[0],"dx":-0.5,"dy":0})", true},
        {R"({"kind":"reset","selected":[0,3]})", true},
        {R"({"kind":"move","selected":[0],"dx":-0.5,"dy":0})", true},
        {R"({"kind":"original"})", true},
    };
    run_table(test::hex_project(false), cases);

    // The same layout with its whole millimetres written as integers (x 26, not 26.0): a stone left
    // where it is keeps that form, a move by less than the written 0.0001 mm included.
    json integers = test::hex_project(false);
    for (json& stone : integers["stones"]) {
        for (const char* key : {"x", "y", "homeX", "homeY"}) {
            // Only values without a fraction become integers; the others keep their floating-point
            // form, so both kinds occur in one layout.
            const double value = stone[key].get<double>();
            if (value == std::floor(value)) stone[key] = static_cast<std::int64_t>(value);
        }
    }
    // The offsets of 0.00004 round to 0 at four decimals, so that row must leave the text alone,
    // integers included. Two rows make real changes, and the zero move between them also covers a
    // project already in its repaired form.
    const Case integer_cases[] = {
        {R"({"kind":"reset","selected":[3,7]})", false},
        {R"({"kind":"move","selected":[3],"dx":0,"dy":0})", false},
        {R"({"kind":"move","selected":[3],"dx":0.00004,"dy":-0.00004})", false},
        {R"({"kind":"position","selected":[4],"x":26,"y":10})", false},
        {R"({"kind":"move","selected":[0],"dx":-0.5,"dy":0})", true},
        {R"({"kind":"reset","selected":[3]})", false},
        {R"({"kind":"move","selected":[2,4],"dx":0,"dy":0})", false},
        {R"({"kind":"reset","selected":[0]})", true},
    };
    // The table opens its own session, so its revisions start from 0 again.
    run_table(integers, integer_cases);
}

// The warning permission is required for apply and is accepted in its snake_case spelling alone,
// so a caller cannot leave it out by mistake. Keys may come in any order, and a faulty intent
// inside begin is reported with the intent's own sentence.
TEST(StonesRequest, ReadsTheFiveOperationsStrictly) {
    const test::JsonReadCase cases[] = {
        {R"({"operation":"begin","session":1,"revision":0,"intent":{"kind":"original"}})", ""},
        {R"({"operation":"chunk","job":7000000000001,"offset":0,"chunk":"AAAA"})", ""},
        {R"({"job":1,"operation":"apply","allow_source_warning":true})", ""},
        {R"({"operation":"cancel","job":1})", ""},
        {R"({"operation":"preview","job":7000000000001,"extra":1})", "unknown field `extra`, expected `job`"},
        {R"({"operation":"apply","job":1,"allowSourceWarning":true})",
         "unknown field `allowSourceWarning`, expected `job` or `allow_source_warning`"},
        {R"({"operation":"apply","job":1})", "missing field `allow_source_warning`"},
        {R"({"operation":"begin","session":1,"revision":0,"intent":{"kind":"rotate"}})",
         "unknown variant `rotate`, expected one of `move`, `position`, `add`, `delete`, `even`, `reset`, `original`"},
        {R"({"operation":"generate","job":1})",
         "unknown variant `generate`, expected one of `begin`, `chunk`, `preview`, `apply`, `cancel`"},
    };
    test::expect_read_failures(cases, read_stones_request);
}

}  // namespace
}  // namespace corv
