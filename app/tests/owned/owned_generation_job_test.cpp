#include "owned/owned_generation_job.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/base64.hpp"
#include "common/json_equal.hpp"
#include "common/json_reader.hpp"
#include "common/manual_clock.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/reason.hpp"
#include "common/reply_text_value.hpp"
#include "common/scoped_workers.hpp"
#include "document/read_model_fixtures.hpp"
#include "owned/job_limit_check.hpp"
#include "owned/owned_job_frame.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::generation_project;
using test::reason;
using namespace std::chrono_literals;

// The owner the helpers pass for sessions and jobs alike; a job answers to this name, and the
// cancel test uses a different one to show a foreign caller has no effect.
constexpr const char* kOwner = "main";

// Builds n plain stones whose x runs from 1 to 100 and then starts again, so stone 100 sits at x
// 1.0 like stone 0. With n of 0 the result is an empty array, not null, because out starts as an
// array.
json stones(std::size_t n) {
    json out = json::array();
    for (std::size_t i = 0; i < n; ++i) out.push_back({{"x", 1.0 + static_cast<double>(i % 100)}, {"y", 2.0}, {"color", 0}});
    return out;
}

// A project-name change, standing in for the project authority's generation apply.
ProjectTransaction rename_transaction(const DocumentSessions& sessions, const OwnedGenerationContext& context,
                                      const std::string& name) {
    // The transaction carries the context's own owner, session and revision, so its commit is
    // checked against the revision the job or the caller began with.
    auto transaction = test::project_rename(sessions, name, context.owner, context.session, context.revision);
    EXPECT_TRUE(transaction) << reason(transaction);
    return std::move(*transaction);
}

struct GenerationJobTest : ::testing::Test {
    testing::ManualClock clock;
    DocumentSessionsState sessions;
    // Held by shared pointer because the sweep test hands this same table to the sweep options,
    // which must remove a job's entry here as well as in the registry.
    std::shared_ptr<FilledJobs> jobs = std::make_shared<FilledJobs>();
    std::shared_ptr<GenerationRegistry> registry = std::make_shared<GenerationRegistry>();
    OwnedGenerationServices services;
    // What the filled engine answers. The engine returns a copy, so a test may edit this between
    // jobs, and an edit stays in force for the following cases of that test.
    json engine_result = {{"stones", stones(3)},
                          {"palette", {"#112233"}},
                          {"outlineWarning", ""},
                          {"geometryMetrics", {{"removedIsolated", 0}}},
                          {"qaEngineTimings", {{"placementMs", 1.0}}},
                          {"sourceColorSettings", {{"mode", "single"}}}};
    // Left empty, it is skipped. It runs before the engine's result is returned, which lets a test
    // commit an edit, block or throw at the moment a generate is under way.
    std::function<void()> engine_hook;  // runs inside the engine (latches)
    // Counts entries into the default apply step. A test that expects 0 shows the apply was
    // refused before any transaction was built.
    int applies = 0;

    void SetUp() override {
        services.clock = clock.source();
        // Captures the fixture and reads engine_hook and engine_result when called, so changes a
        // test makes after SetUp still take effect.
        services.engines.filled = [this](const FilledEngineCall&) -> std::expected<json, std::string> {
            if (engine_hook) engine_hook();
            return engine_result;
        };
        // Answers the result already held inside the workflow; at() throws if core or result is
        // absent.
        services.engines.manual_workflow = [](const json& workflow, SharedJson, std::shared_ptr<PreviousStonesAhead>, std::shared_ptr<const WrittenStones>, const CancelFlag&) -> std::expected<json, std::string> {
            return workflow.at("core").at("result");
        };
        // Only builds the transaction and leaves the commit to the job code that called it. The
        // preview must be present and hold stones by this point.
        services.apply = [this](DocumentSessions& sessions, const OwnedGenerationContext& context, SharedJson preview,
                                const CancelFlag&, std::shared_ptr<const KnownGridInspection>) -> std::expected<ProjectTransaction, std::string> {
            ++applies;
            EXPECT_TRUE(preview && preview->contains("stones"));
            return rename_transaction(sessions, context, "Generated");
        };
    }

    // Built anew for each call over the fixture's own stores, so what a call changes can be
    // checked directly in sessions, jobs and registry.
    OwnedGenerationStates states() { return {sessions, *jobs, *registry}; }

    std::uint64_t open(const json& document) { return test::open_session(sessions.data, document, kOwner); }

    // The default revision 0 suits a session just opened. After one committed change the caller
    // must pass 1, as the expiry test does, or the begin no longer matches the session.
    std::expected<json, std::string> begin(std::uint64_t session, std::uint64_t revision = 0,
                                           std::optional<std::string> engine = std::nullopt,
                                           const std::string& owner = kOwner) {
        return begin_owned_generation(states(), owner, session, revision, std::string_view("#7655c5"), engine,
                                      clock.now());
    }

    // Sends every byte of a white frame of the begin reply, in chunks of `chunk_bytes`.
    std::expected<void, std::string> upload(const json& reply, std::size_t chunk_bytes = 1'048'576,
                                            std::size_t drop_tail = 0) {
        // Four bytes a pixel: a 1000 by 50 frame takes 200,000 bytes. drop_tail leaves that many
        // bytes off the end and must not exceed the total, since the subtraction is unsigned.
        const std::size_t total = reply["width"].get<std::size_t>() * reply["height"].get<std::size_t>() * 4;
        std::vector<std::uint8_t> pixels(total - drop_tail, 255);
        for (std::size_t offset = 0; offset < pixels.size(); offset += chunk_bytes) {
            // The last chunk is cut to what remains. With 65,536-byte chunks, 200,000 bytes go as
            // three full chunks and one of 3,392. chunk_bytes must be above zero for the loop to
            // advance.
            const std::size_t n = std::min(chunk_bytes, pixels.size() - offset);
            auto sent = append_owned_generation_chunk(states(), kOwner, reply["job"].get<std::uint64_t>(), offset,
                                                      encode_base64(std::span(pixels).subspan(offset, n)), clock.now());
            // Stops at the first refusal and hands it back, so a test sees the reason of the chunk
            // that failed and not that of a later one sent to an ended job.
            if (!sent) return sent;
        }
        return {};
    }

    // The reply read back from its text.
    std::expected<json, std::string> generate(std::uint64_t job) {
        // Generate answers text, not a value. Reading it back here also checks that the reply is
        // well-formed JSON whenever a test goes through this helper.
        auto text = generate_owned_generation(states(), kOwner, job, services);
        if (!text) return std::unexpected(std::move(text.error()));
        auto read = read_json(*text);
        EXPECT_TRUE(read) << text->substr(0, 200);
        if (!read) return std::unexpected(std::string("unreadable reply"));
        return std::move(*read);
    }
    std::expected<json, std::string> apply(std::uint64_t job) {
        return test::reply_value(apply_owned_generation(states(), kOwner, job, services));
    }
    // Commits a rename outside any job, which moves the session on by one revision. The revision
    // passed must be the session's current one; ASSERT_TRUE in here leaves only this helper, not
    // the test that called it.
    void commit_edit(std::uint64_t session, std::uint64_t revision) {
        OwnedGenerationContext context;
        context.owner = kOwner;
        context.session = session;
        context.revision = revision;
        ASSERT_TRUE(commit_project_transaction(sessions.data, rename_transaction(sessions.data, context, "Edited"), make_cancel_flag()));
    }
};

TEST_F(GenerationJobTest, BeginUploadGenerateApplyAndUndo) {
    const std::uint64_t session = open(generation_project());
    // The text before any change, kept as a string so that the undo further down can be compared
    // with it byte for byte.
    const std::string before = *session_document_text(sessions.data, kOwner, session, 0);
    auto begun = begin(session);
    ASSERT_TRUE(begun) << reason(begun);
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys sorted, so the list comes out alphabetical whatever order
    // the reply was filled in, and an added or missing key fails the comparison.
    for (auto it = begun->begin(); it != begun->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"algorithm", "color", "height", "job", "options", "revision", "schema",
                                              "session", "settings", "sourceKind", "width"}));
    EXPECT_EQ((*begun)["job"], kOwnedGenerationFirstId);
    EXPECT_EQ((*begun)["width"], 1000u);
    EXPECT_EQ((*begun)["height"], 50u);
    EXPECT_EQ((*begun)["color"], "#7655c5");
    EXPECT_EQ((*begun)["sourceKind"], "image");
    EXPECT_EQ((*begun)["algorithm"], "owned-generation-g143-v1");
    EXPECT_TRUE(jobs->jobs.contains(kOwnedGenerationFirstId));

    const std::uint64_t job = (*begun)["job"];
    // Small chunks make the 200,000-byte frame arrive in four parts, which exercises the running
    // offset as well as the single-chunk case used elsewhere.
    ASSERT_TRUE(upload(*begun, 65'536));
    auto preview = generate(job);
    ASSERT_TRUE(preview) << reason(preview);
    EXPECT_EQ((*preview)["stones"].size(), 3u);
    EXPECT_EQ((*preview)["warning"], "");
    EXPECT_EQ((*preview)["palette"], json::array({"#112233"}));

    EndedGeneration ended;
    // This form of apply also takes a place to hand the ended job to and a name for the undo step;
    // the fixture's apply helper uses the shorter form.
    auto snapshot = test::reply_value(
        apply_owned_generation(states(), kOwner, job, services, ended, "apply generated layout"));
    ASSERT_TRUE(snapshot) << reason(snapshot);
    EXPECT_EQ((*snapshot)["revision"], 1u);
    EXPECT_EQ((*snapshot)["undoLabel"], "apply generated layout");  // the page's name for the step
    EXPECT_EQ(applies, 1);
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_TRUE(jobs->jobs.empty());
    // The ended job comes back to the caller alone, to be freed after the answer.
    ASSERT_TRUE(ended.job);
    // A count of one shows that neither the registry nor the table still holds the job, so the
    // caller alone decides when its memory is released.
    EXPECT_EQ(ended.job.use_count(), 1);
    EXPECT_EQ(ended.job->context.session, session);
    // The job was ended by the successful apply, so a second apply finds no such job and cannot
    // commit the layout twice.
    EXPECT_EQ(reason(apply(job)), "Owned generation owner/job mismatch");

    // Undo and redo of the apply's entry give back the documents exactly and the texts byte for
    // byte.
    DocumentSession& held = sessions.data.sessions.at(session);
    const std::string after = *session_document_text(sessions.data, kOwner, session, 1);
    // A copy, not a reference: the undo and redo below change what the session holds, and the redo
    // needs the original to be compared with.
    const json after_document = *held.document;
    // Undo is itself a commit and moves the revision forward, from 1 to 2, and the redo then goes
    // from 2 to 3. Each transaction must name the revision current at its own commit.
    ProjectTransaction undo{TransactionOperation::undo, held.undo.back(), kOwner, session, 1};
    ASSERT_TRUE(commit_project_transaction(sessions.data, std::move(undo), make_cancel_flag()));
    EXPECT_EQ(*session_document_text(sessions.data, kOwner, session, 2), before);
    // Encoding the document with its order tree must give the first text too, which shows that the
    // undo restored the key order along with the values.
    EXPECT_EQ(*encode_ordered_project_json(*held.document, &held.order), before);
    // The entry is read from the redo list only now, because it is the undo above that put it
    // there.
    ProjectTransaction redo{TransactionOperation::redo, held.redo.back(), kOwner, session, 2};
    ASSERT_TRUE(commit_project_transaction(sessions.data, std::move(redo), make_cancel_flag()));
    EXPECT_EQ(*session_document_text(sessions.data, kOwner, session, 3), after);
    EXPECT_TRUE(json_equal_exact(*held.document, after_document));
}

// An apply whose step name breaks the rule is refused and ends its job, as every apply does; the
// project is as it was.
TEST_F(GenerationJobTest, AnApplyWithAnUnsupportedStepNameEndsTheJobAndChangesNothing) {
    const std::uint64_t session = open(generation_project());
    auto begun = begin(session);
    ASSERT_TRUE(begun) << reason(begun);
    const std::uint64_t job = (*begun)["job"];
    ASSERT_TRUE(upload(*begun, 65'536));
    ASSERT_TRUE(generate(job));
    EndedGeneration ended;
    // A name of 121 characters is refused. The job is at its last stage here, uploaded and
    // generated, so the step name is the one thing wrong with this apply.
    EXPECT_EQ(reason(apply_owned_generation(states(), kOwner, job, services, ended, std::string(121, 'a'))),
              "Unsupported native step label");
    EXPECT_EQ(sessions.data.sessions.at(session).revision, 0u);
    // The name is checked before the apply step runs, so no transaction is built for a step that
    // cannot be recorded.
    EXPECT_EQ(applies, 0);
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_TRUE(jobs->jobs.empty());
}

// The job reads the layout where the session holds it: an edit committed while the engine runs
// changes the session and leaves what the job read as it was; the job then ends.
TEST_F(GenerationJobTest, AnEditWhileTheJobRunsLeavesWhatTheJobReadAsItWas) {
    const std::uint64_t session = open(generation_project());
    auto begun = begin(session);
    ASSERT_TRUE(begun) << reason(begun);
    const std::uint64_t job = (*begun)["job"];
    ASSERT_TRUE(upload(*begun));
    // Declared outside the hook so that the pointer outlives the job, which is gone by the time
    // its contents are compared.
    SharedJson read;
    engine_hook = [&] {
        // Keeps a share of the very stones the job's context holds, not a copy. If the commit
        // below altered them in place, the comparison after the generate would show it.
        read = registry->jobs.at(job).state->context.stones;
        HistoryEntry entry;
        entry.target = HistoryTargetKind::stone_array;
        entry.value_before = make_history_value(json::array());
        entry.value_after = make_history_value(stones(2));
        // The order tree is parsed from the same two stones as the value after, so the recorded
        // key order and the recorded value agree.
        entry.order_after = std::make_shared<OrderNode>(*parse_project_order_tree(stones(2).dump()));
        auto recorded = record_session_history(std::move(entry));
        // A failed assertion in this lambda returns from the hook only; the generate goes on, and
        // the checks after it would then fail as well.
        ASSERT_TRUE(recorded) << reason(recorded);
        ASSERT_TRUE(commit_project_transaction(
            sessions.data, ProjectTransaction{TransactionOperation::change, std::move(*recorded), kOwner, session, 0},
            make_cancel_flag()));
    };
    // The session stood at revision 0 when the job began and is at 1 when the engine returns. The
    // revision is therefore checked again after the engine, before a preview is kept.
    EXPECT_EQ(reason(generate(job)), "Native document owner or revision mismatch");
    ASSERT_TRUE(read);
    // The job's pointer still shows the empty layout, while the session's own text at revision 1
    // holds the two new stones.
    EXPECT_EQ(*read, json::array());
    EXPECT_EQ(json::parse(*session_document_text(sessions.data, kOwner, session, 1))["stones"], stones(2));
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_EQ(applies, 0);
}

TEST_F(GenerationJobTest, ResidentAndListedJobLimits) {
    const std::uint64_t a = open(generation_project());
    const std::uint64_t b = open(generation_project());
    const std::uint64_t c = open(generation_project());
    auto first = begin(a);
    ASSERT_TRUE(first) << reason(first);
    // A session may have one resident job. A duplicate and a full house are answered with the same
    // sentence, so the words alone do not tell the two apart.
    EXPECT_EQ(reason(begin(a)), "Owned generation resident limit or duplicate project");
    // Cancelling frees the session's place at once, with no sweep in between, and the next begin
    // on the same session succeeds.
    cancel_owned_generation_job(states(), kOwner, (*first)["job"]);
    EXPECT_TRUE(jobs->jobs.empty());
    ASSERT_TRUE(begin(a));

    // Two resident jobs block a third of any session.
    ASSERT_TRUE(begin(b));
    EXPECT_EQ(reason(begin(c)), "Owned generation resident limit or duplicate project");

    // Four listed jobs of any kind: nothing is registered.
    for (auto& [id, entry] : registry->jobs) raise_cancel_flag(entry.cancel);
    registry->jobs.clear();
    jobs->jobs.clear();
    test::expect_begin_refused_at_job_limit(*jobs, *registry, [&] { return begin(c); });
}

TEST_F(GenerationJobTest, ExpiresAfter120WholeSecondsAndIsSwept) {
    const std::uint64_t session = open(generation_project());
    // A stored preview renews the clock; 119.999 s later the job is live.
    auto begun = begin(session);
    ASSERT_TRUE(begun);
    ASSERT_TRUE(upload(*begun));
    clock.advance(60s);
    ASSERT_TRUE(generate((*begun)["job"]));
    // The apply comes 179.999 s after the begin and 119.999 s after the preview. It would be too
    // late if the limit ran from the begin, so it passes only because the generate renewed the
    // clock.
    clock.advance(119'999ms);
    ASSERT_TRUE(apply((*begun)["job"]));

    // At 120 s every operation answers the expiry sentence (apply then ends the job).
    auto expired = begin(session, 1);
    ASSERT_TRUE(expired) << reason(expired);
    ASSERT_TRUE(upload(*expired));
    ASSERT_TRUE(generate((*expired)["job"]));
    // Exactly 120 s counts as expired; together with the 119.999 s above this fixes the limit to
    // the millisecond.
    clock.advance(120s);
    EXPECT_EQ(reason(apply((*expired)["job"])), "Owned generation cancelled or expired");
    EXPECT_TRUE(registry->jobs.empty());

    // An idle job still counts until one sweep pass removes it with its listing.
    auto idle = begin(session, 1);
    ASSERT_TRUE(idle);
    clock.advance(120s);
    // Begin does not clear out expired jobs itself. The idle one keeps its session's place until a
    // sweep takes it away.
    EXPECT_EQ(reason(begin(session, 1)), "Owned generation resident limit or duplicate project");
    SweepOptions options;
    // The sweep needs the table as well as the registry; with both, one pass removes the job from
    // each and the session can begin again.
    options.table = jobs;
    EXPECT_EQ(sweep_job_registry_once(*registry, options, clock.now()).removed, 1u);
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_TRUE(jobs->jobs.empty());
    EXPECT_TRUE(begin(session, 1));
}

TEST_F(GenerationJobTest, CancelOfUnknownForeignOrRemovedJobsChangesNothing) {
    const std::uint64_t session = open(generation_project());
    auto begun = begin(session);
    ASSERT_TRUE(begun);
    const std::uint64_t job = (*begun)["job"];
    // An identity nobody holds, and then the right identity under another owner. Both calls return
    // quietly and must leave the real job listed, with its flag down.
    cancel_owned_generation_job(states(), kOwner, job + 1);
    cancel_owned_generation_job(states(), "other", job);
    EXPECT_EQ(registry->jobs.size(), 1u);
    EXPECT_EQ(jobs->jobs.size(), 1u);
    EXPECT_FALSE(is_cancelled(registry->jobs.at(job).cancel));
    cancel_owned_generation_job(states(), kOwner, job);
    // A repeated cancel finds nothing and does no harm, so a caller need not know whether its job
    // has already ended.
    cancel_owned_generation_job(states(), kOwner, job);
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_TRUE(jobs->jobs.empty());
}

TEST_F(GenerationJobTest, AnEditBetweenBeginAndApplyEndsTheJob) {
    struct Case {
        const char* name;
        // The step at which the edit is noticed. The steps before it are run first, so stage 2
        // uploads and generates, then edits, then applies.
        int stage;  // 0: chunk, 1: generate, 2: apply
    };
    // A new session for each case, because the edit leaves the old one at revision 1 while begin
    // and the upload start from 0.
    for (const Case c : {Case{"chunk", 0}, Case{"generate", 1}, Case{"apply", 2}}) {
        SCOPED_TRACE(c.name);
        const std::uint64_t session = open(generation_project());
        auto begun = begin(session);
        ASSERT_TRUE(begun) << reason(begun);
        const std::uint64_t job = (*begun)["job"];
        if (c.stage >= 1) {
            ASSERT_TRUE(upload(*begun));
        }
        if (c.stage >= 2) {
            ASSERT_TRUE(generate(job));
        }
        // Comes after the earlier steps and before the step under test, so that step is the first
        // to meet the changed revision.
        commit_edit(session, 0);
        std::string failure;
        if (c.stage == 0) failure = reason(upload(*begun));
        if (c.stage == 1) failure = reason(generate(job));
        if (c.stage == 2) failure = reason(apply(job));
        EXPECT_EQ(failure, "Native document owner or revision mismatch");
        EXPECT_TRUE(registry->jobs.empty());
        EXPECT_TRUE(jobs->jobs.empty());
        // Closed at revision 1, where the edit left it.
        ASSERT_TRUE(close_document_session(sessions.data, kOwner, session, 1));
    }
    // Even in the apply case the revision is checked before the apply step is entered.
    EXPECT_EQ(applies, 0);
}

// Two generates overlap on one job. The second is refused and ends the job, so the first, when its
// engine returns, has no job left to store a preview in.
TEST_F(GenerationJobTest, SecondGenerateEndsTheJobAndTheFirstLeavesNothing) {
    const std::uint64_t session = open(generation_project());
    auto begun = begin(session);
    ASSERT_TRUE(begun);
    const std::uint64_t job = (*begun)["job"];
    ASSERT_TRUE(upload(*begun));
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    engine_hook = [&] {
        entered.set_value();
        released.wait();
    };
    // The async policy is required. A deferred task would start only at get(), and the wait on the
    // next line would never end.
    auto first = std::async(std::launch::async, [&] { return generate(job); });
    // Waits until the first generate is inside the engine, so the second is certain to find it
    // running and the outcome does not depend on timing.
    entered.get_future().wait();
    engine_hook = nullptr;
    EXPECT_EQ(reason(generate(job)), "Native generation already running or ready");
    EXPECT_TRUE(registry->jobs.empty());
    // Lets the first engine call return only after the job is gone, which is the order that
    // produces the mismatch answered below.
    release.set_value();
    EXPECT_EQ(reason(first.get()), "Owned generation owner/job mismatch");
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_TRUE(jobs->jobs.empty());
}

// A generate or an apply whose step leaves by an exception (here, memory the engine or the apply
// could not have) answers the task's failure and ends the job as any failed step does: nothing is
// left listed, nor running for a later generate to be refused by.
TEST_F(GenerationJobTest, AStepThatThrowsEndsTheJob) {
    const std::uint64_t session = open(generation_project());
    // Both rounds share one session and begin at revision 0. That works only because a step that
    // throws commits nothing and leaves no job in the session's place.
    for (const bool applying : {false, true}) {
        auto begun = begin(session);
        ASSERT_TRUE(begun) << reason(begun);
        const std::uint64_t job = (*begun)["job"];
        ASSERT_TRUE(upload(*begun));
        std::expected<json, std::string> answer;
        if (applying) {
            ASSERT_TRUE(generate(job));
            // Kept so that the fixture's own apply step can be put back once the throwing one has
            // been used.
            const auto apply_step = services.apply;
            services.apply = [](DocumentSessions&, const OwnedGenerationContext&, SharedJson, const CancelFlag&,
                                std::shared_ptr<const KnownGridInspection>) -> std::expected<ProjectTransaction, std::string> {
                throw std::bad_alloc();
            };
            // The exception must not reach the caller: it has to come back as an ordinary failure
            // in the answer.
            ASSERT_NO_THROW(answer = apply(job));
            services.apply = apply_step;
        } else {
            engine_hook = [] { throw std::bad_alloc(); };
            ASSERT_NO_THROW(answer = generate(job));
            engine_hook = nullptr;
        }
        EXPECT_EQ(reason(answer), kGenerationTaskFailed) << applying;
        EXPECT_TRUE(registry->jobs.empty()) << applying;
        EXPECT_TRUE(jobs->jobs.empty()) << applying;
        // The apply's transaction is built from reads of the session alone: one that throws leaves
        // the project as it was and the sessions lock usable for the next project command.
        EXPECT_FALSE(sessions.mutex.poisoned()) << applying;
        EXPECT_EQ(sessions.data.sessions.at(session).revision, 0u) << applying;
        EXPECT_TRUE(with_document_sessions(sessions, [&](DocumentSessions& data) {
            return project_session_snapshot(data, kOwner, session, 0);
        })) << applying;
    }
}

// Contour rows cut the holes of SS3 to SS30 stones with a 0.2 mm allowance (and any 2.2 or 3.0 mm
// hole): another stone is refused at the begin, before the source is uploaded, in words that say
// which stones contour rows take. Other layout styles take every stone.
TEST_F(GenerationJobTest, AContourBeginRefusesAStoneItsEngineDoesNotCut) {
    // The common end of the refusals; only the words naming the stone differ, and the cases put
    // those in front.
    const std::string take =
        " are not available for contour rows: contour rows take SS3 to SS30 stones with a 0.2 mm hole allowance. "
        "Choose one of those, or another layout style.";
    struct Case {
        const char* mode;
        json size;
        double diameter;
        double extra;
        std::string refusal;  // empty: begun
    };
    // The hole is the diameter plus the allowance. A custom 2.7 mm stone with 0.3 mm makes 3.0 mm
    // and is taken, while 2.5 with 0.2 makes 2.7 and is refused. SS40 and SS34 pass under fill and
    // outline, so the refusal belongs to contour alone.
    const Case cases[] = {
        {"contour", "SS34", 7.2, 0.2, "SS34 stones with a 0.2 mm hole allowance" + take},
        {"contour", "SS40", 8.5, 0.2, "SS40 stones with a 0.2 mm hole allowance" + take},
        {"contour", "SS12", 3.1, 0.3, "SS12 stones with a 0.3 mm hole allowance" + take},
        {"contour", "custom", 2.5, 0.2, "2.5 mm stones with a 0.2 mm hole allowance" + take},
        // A mixed project's image at its earlier catalogue's diameter: the diameter is what is refused.
        {"contour", "SS16", 4.0, 0.2, "SS16 stones of 4 mm with a 0.2 mm hole allowance" + take},
        {"contour", "SS30", 6.4, 0.2, ""},
        {"contour", "SS10", 2.8, 0.2, ""},
        {"contour", "custom", 2.7, 0.3, ""},  // a 3.0 mm hole
        {"fill", "SS40", 8.5, 0.2, ""},
        {"outline", "SS34", 7.2, 0.2, ""},
    };
    const std::uint64_t session = open(generation_project());
    for (const Case& c : cases) {
        // Writes straight into the session's live document, without a commit. The revision stays
        // at 0, so the cases can share one session and begin at 0 each time.
        json& options = test::live_document(sessions.data, session)["options"];
        options["mode"] = c.mode;
        options["size"] = c.size;
        options["diameter"] = c.diameter;
        options["holeExtra"] = c.extra;
        const std::uint64_t counter = registry->counter;
        auto begun = begin(session);
        if (c.refusal.empty()) {
            EXPECT_TRUE(begun) << c.mode << " " << c.size << ": " << reason(begun);
            // The job must go before the next case, which would otherwise be refused as a
            // duplicate for this session and never reach the stone check.
            if (begun) cancel_owned_generation_job(states(), kOwner, (*begun)["job"]);
            continue;
        }
        EXPECT_EQ(reason(begun), c.refusal);
        EXPECT_TRUE(registry->jobs.empty()) << c.size;
        EXPECT_EQ(registry->counter, counter) << c.size;  // refused before an identity is drawn
    }
}

TEST_F(GenerationJobTest, GenerateBeforeTheLastByte) {
    const std::uint64_t session = open(generation_project());
    auto begun = begin(session);
    ASSERT_TRUE(begun);
    const std::uint64_t job = (*begun)["job"];
    // Leaves off four bytes, a single pixel: 199,996 of 200,000 arrive. The chunk itself is
    // accepted; the shortfall is found only when generate is asked for.
    ASSERT_TRUE(upload(*begun, 1'048'576, 4));
    EXPECT_EQ(reason(generate(job)), "Incomplete native upload");
    // The refused generate ended the job, so the missing pixel cannot be sent afterwards; the
    // caller has to begin again.
    EXPECT_EQ(reason(apply(job)), "Owned generation owner/job mismatch");
}

// Separates refusals that cost an identity from those that do not, by watching the registry's
// counter, which stands at 0 until a begin gets far enough to draw one.
TEST_F(GenerationJobTest, BeginRefusalsAndSpentIdentities) {
    const std::uint64_t session = open(generation_project());
    // The engine is refused before every check of the kind, and draws no identity.
    EXPECT_EQ(reason(begin(session, 0, "nextgen_v5")), "Corvenstead selects the engine for this mode.");
    EXPECT_EQ(registry->counter, 0u);
    // A mode without an engine leaves no job and spends no identity.
    const std::uint64_t spray = open(generation_project());
    test::live_document(sessions.data, spray)["options"]["mode"] = "spray";
    EXPECT_FALSE(begin(spray));
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_EQ(registry->counter, 0u);

    // A width that is not a number: the identity drawn is spent.
    const std::uint64_t spent = open(generation_project());
    test::live_document(sessions.data, spent)["options"]["width"] = "200";
    EXPECT_EQ(reason(begin(spent)), "Missing native width");
    EXPECT_EQ(registry->counter, 1u);
    auto next = begin(session);
    ASSERT_TRUE(next) << reason(next);
    // One identity was spent by the failed begin, so this job takes the second: the first identity
    // plus one. Spent identities are not given out again.
    EXPECT_EQ((*next)["job"], kOwnedGenerationFirstId + 1);

    // Both begin forms answer the same keys.
    cancel_owned_generation_job(states(), kOwner, (*next)["job"]);
    auto configured =
        begin_owned_generation(states(), kOwner, session, 0, std::nullopt, std::nullopt, clock.now());
    ASSERT_TRUE(configured) << reason(configured);
    EXPECT_EQ((*configured)["color"], "#112233");
    std::vector<std::string> a;
    std::vector<std::string> b;
    for (auto it = configured->begin(); it != configured->end(); ++it) a.push_back(it.key());
    for (auto it = next->begin(); it != next->end(); ++it) b.push_back(it.key());
    EXPECT_EQ(a, b);
}

TEST_F(GenerationJobTest, FramesOfTheDesign) {
    struct Case {
        double width, height;
        std::uint64_t frame_width, frame_height;
    };
    // The longer side becomes 1000 and the other keeps the proportion, rounded to the nearest
    // whole pixel: 100 by 300 gives 333.3 and so 333, and 600 by 10 gives 16.7 and so 17, where
    // cutting off would give 16.
    for (const Case c : {Case{254, 127, 1000, 500}, Case{100, 300, 333, 1000}, Case{200, 200, 1000, 1000},
                         Case{600, 10, 1000, 17}}) {
        const std::uint64_t session = open(generation_project(c.width, c.height));
        auto begun = begin(session);
        ASSERT_TRUE(begun) << c.width << " x " << c.height << ": " << reason(begun);
        EXPECT_EQ((*begun)["width"], c.frame_width) << c.width << " x " << c.height;
        EXPECT_EQ((*begun)["height"], c.frame_height) << c.width << " x " << c.height;
        // Both the job and the session are released, so that resident jobs from earlier sizes do
        // not use up the limit for later ones.
        cancel_owned_generation_job(states(), kOwner, (*begun)["job"]);
        ASSERT_TRUE(close_document_session(sessions.data, kOwner, session, 0));
    }
}

TEST_F(GenerationJobTest, ChunkLengthLimit) {
    // A square design gives a 1000 by 1000 frame of 4,000,000 bytes, which leaves room for a full
    // mebibyte chunk and a second one after it.
    const std::uint64_t session = open(generation_project(200, 200));
    auto begun = begin(session);
    ASSERT_TRUE(begun);
    const std::uint64_t job = (*begun)["job"];
    std::vector<std::uint8_t> mebibyte(1'048'576, 255);
    const std::string longest = encode_base64(mebibyte);
    // Base64 writes four characters for each three bytes begun: 1,048,576 bytes make 349,526
    // groups and so 1,398,104 characters.
    ASSERT_EQ(longest.size(), 1'398'104u);
    ASSERT_TRUE(append_owned_generation_chunk(states(), kOwner, job, 0, longest, clock.now()));
    // The offset is the right next one, 1,048,576, so only the length, one character over, is at
    // fault. The refusal also ends the job.
    EXPECT_EQ(reason(append_owned_generation_chunk(states(), kOwner, job, 1'048'576, longest + "A", clock.now())),
              "Invalid bounded preview source chunk");
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_TRUE(jobs->jobs.empty());
}

TEST_F(GenerationJobTest, StoredResultsAndWarnings) {
    const std::string small_details = "Some small source details cannot fit. Inspect the preview before applying.";
    struct Case {
        const char* name;
        std::size_t stones;
        json removed;
        json outline_warning;  // null: absent
        std::string failure;
        json warning;
    };
    // The stone count must lie between 1 and 50,000. A positive whole count of removed stones puts
    // the small-details sentence in place of the engine's own warning; 0 and 2.5 let that warning
    // through, and without one the reply's warning is null.
    const Case cases[] = {
        {"no stones", 0, 0, nullptr, "No stones fit this source/frame; native project retained", nullptr},
        {"too many", 50'001, 0, nullptr, "No stones fit this source/frame; native project retained", nullptr},
        {"the most", 50'000, 0, nullptr, "", nullptr},
        {"removed one", 3, 1, "edge", "", small_details},
        {"removed none", 3, 0, "edge", "", "edge"},
        {"removed negative", 3, -1, nullptr, "", nullptr},
        {"removed fraction", 3, 2.5, "edge", "", "edge"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t session = open(generation_project());
        // The engine result is shared by the cases, so the stones, the removed count and the
        // warning are set afresh each time, or a value from the case before would remain.
        engine_result["stones"] = stones(c.stones);
        engine_result["geometryMetrics"]["removedIsolated"] = c.removed;
        if (c.outline_warning.is_null()) engine_result.erase("outlineWarning");
        else engine_result["outlineWarning"] = c.outline_warning;
        auto begun = begin(session);
        ASSERT_TRUE(begun) << reason(begun);
        const std::uint64_t job = (*begun)["job"];
        ASSERT_TRUE(upload(*begun));
        auto preview = generate(job);
        EXPECT_EQ(reason(preview), c.failure);
        // A successful generate leaves its job listed with the preview, so it is cancelled here; a
        // failed one has already ended its job, and both paths must reach an empty registry.
        if (preview) {
            EXPECT_EQ((*preview)["warning"], c.warning);
            cancel_owned_generation_job(states(), kOwner, job);
        }
        EXPECT_TRUE(registry->jobs.empty());
        ASSERT_TRUE(close_document_session(sessions.data, kOwner, session, 0));
    }
}

// The reply's text is the one a command answers the reply's value with, the stones written where
// the preview holds them: a long layout's in chunks joined in order, and with a stone the writer
// refuses (a text that is not UTF-8, a float without a text) in any chunk, the library's text.
TEST_F(GenerationJobTest, GenerateAnswersTheTextOfItsReplyValue) {
    struct Case {
        const char* name;
        std::size_t stones;
        std::optional<std::size_t> spoiled;  // the stone given a "note" of `spoil`
        json spoil;
    };
    // The byte 0xff never occurs in UTF-8, so this string cannot be written as valid JSON text.
    const json broken = std::string("\xff");
    // JSON has no number for NaN, which makes this the float the writer has no text for.
    const json no_text = std::nan("");
    // A layout of 9,000 stones is written by workers in chunks of the writer's size: the second
    // chunk's first stone and the last stone of the chunk before the last.
    constexpr std::size_t kLong = 9000;
    // More than two full chunks are needed, so that the second chunk and the chunk before the last
    // both exist.
    static_assert(kLong > 2 * kArrayElementsPerChunk);
    const std::size_t starting = kArrayElementsPerChunk;
    // The division finds the first stone of the last chunk, and one less is the last stone of the
    // chunk before. With chunks of 4,000, say, 8,999 / 4,000 is 2, the last chunk starts at 8,000
    // and the result is 7,999.
    const std::size_t ending = (kLong - 1) / kArrayElementsPerChunk * kArrayElementsPerChunk - 1;
    const Case cases[] = {
        {"three stones", 3, std::nullopt, nullptr},
        {"a long layout", kLong, std::nullopt, nullptr},
        {"a broken text first", kLong, 0, broken},
        {"a broken text starting a chunk", kLong, starting, broken},
        {"a broken text ending a chunk", kLong, ending, broken},
        {"a broken text last", kLong, kLong - 1, broken},
        {"a float without text", kLong, kLong / 2, no_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t session = open(generation_project());
        engine_result["stones"] = stones(c.stones);
        if (c.spoiled) engine_result["stones"][*c.spoiled]["note"] = c.spoil;
        auto begun = begin(session);
        ASSERT_TRUE(begun) << reason(begun);
        const std::uint64_t job = (*begun)["job"];
        ASSERT_TRUE(upload(*begun));
        // Calls the function itself, not the fixture's helper, because the helper reads the text
        // into a value and the exact bytes compared below would be lost.
        auto text = generate_owned_generation(states(), kOwner, job, services);
        ASSERT_TRUE(text) << reason(text);
        // Refers to the preview the job still holds, so it may be used only until the cancel
        // below.
        const json& preview = *registry->jobs.at(job).state->preview;
        const json value = {{"schema", 1},           {"algorithm", kOwnedGenerationAlgorithm},
                            {"job", job},            {"session", session},
                            {"revision", 0},         {"stones", preview["stones"]},
                            {"palette", preview["palette"]}, {"warning", ""}};
        // Equal bytes are required, also for spoiled stones: those do not fail the generate, they
        // only have to come out as the plain writer puts them.
        EXPECT_EQ(*text, reply_json_text(value));
        cancel_owned_generation_job(states(), kOwner, job);
        ASSERT_TRUE(close_document_session(sessions.data, kOwner, session, 0));
    }
}

TEST(OwnedGenerationRequest, ReadsTheSixOperationsStrictly) {
    struct Case {
        const char* text;
        std::string failure;  // "" when it reads
    };
    // Keys may come in either order, and an array gives the operation and its fields by position.
    // Numbers are strict: 3.0 is refused although it is whole, as are 1.5 and -1. An unknown field
    // is refused, not ignored.
    const Case cases[] = {
        {R"({"operation":"begin","session":1,"revision":0,"color":"#7655c5"})", ""},
        {R"({"session":1,"operation":"begin_configured","revision":0})", ""},
        {R"({"operation":"chunk","job":4000000000001,"offset":0,"chunk":"AAAA"})", ""},
        {R"({"operation":"generate","job":1})", ""},
        {R"(["apply",1])", ""},
        {R"({"operation":"cancel","job":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"operation":"cancel","job":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"operation":"cancel","job":3.0})", "invalid type: floating point `3.0`, expected u64"},
        {R"({"operation":1,"job":1})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"operation":"generate","job":1,"extra":2})", "unknown field `extra`, expected `job`"},
        {R"({"operation":"preview","job":1})",
         "unknown variant `preview`, expected one of `begin`, `begin_configured`, `chunk`, `generate`, `apply`, "
         "`cancel`"},
        {R"({"operation":"begin","session":1,"revision":0})", "missing field `color`"},
    };
    for (const Case& c : cases) {
        auto request = read_owned_generation_request(json::parse(c.text));
        EXPECT_EQ(reason(request), c.failure) << c.text;
    }
    auto array = read_owned_generation_request(json::parse(R"(["begin",1])"));
    // The array has two items but the message gives length 1: the operation's name is not counted
    // among the elements.
    EXPECT_EQ(reason(array), "invalid length 1, expected struct variant Request::Begin with 4 elements");
}

}  // namespace
}  // namespace corv
