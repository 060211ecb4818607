/*
 * Drives an owned repair job through begin, chunked upload, prepare, analyze or propose, and
 * apply, and checks replies, refusals and what stays registered afterwards. A fixture holds the
 * document sessions, the two job listings and a hand-moved clock, and replaces the engine with a
 * callback whose answers each test sets before a step. A step depends on the earlier ones: the
 * source must be prepared before a run, and a proposal must be the latest run before apply. Most
 * cases therefore build a job up to one point, take one more step and inspect both listings. A
 * last test covers the parsing of the request JSON by itself.
 */
#include "owned/owned_repair_job.hpp"

#include <chrono>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/base64.hpp"
#include "common/manual_clock.hpp"
#include "common/reason.hpp"
#include "common/reply_text_value.hpp"
#include "document/read_model_fixtures.hpp"
#include "project/mixed_repair_preconditions.hpp"
#include "project/repair_project_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;
using namespace std::chrono_literals;

// nlohmann::json keeps object keys sorted by default, so the lists compared with this result are
// alphabetical and say nothing about the order in which a reply was built.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// A uniform project small enough for a quick frame: 40 x 20 mm, three stones 3.6 mm apart.
json small_uniform_project(int layers = 1) {
    json project = test::uniform_project(3, layers);
    project["options"]["width"] = 40;
    project["options"]["height"] = 20;
    return project;
}

// A job is listed in two places, `jobs` and `registry`, and the tests look at both because a
// finished or cancelled job has to leave each of them. GoogleTest builds a new fixture per test,
// so ids, counters and the clock start afresh every time.
struct RepairJobTest : ::testing::Test {
    testing::ManualClock clock;
    DocumentSessionsState sessions;
    std::shared_ptr<FilledJobs> jobs = std::make_shared<FilledJobs>();
    std::shared_ptr<RepairRegistry> registry = std::make_shared<RepairRegistry>();
    OwnedRepairServices services;

    // The engine stand-in: its answer per operation, and what it last saw.
    json analysis = {{"metrics", {{"conflicts", 1}}}};
    json proposal;
    json validation = {{"valid", true}};
    std::vector<std::string> operations;
    json run_settings;
    // Filled when a call passes a proof and left alone by calls that pass none, so it still holds
    // the last proof seen after later steps.
    std::optional<IdentityProof> proofs;

    void SetUp() override {
        services.clock = clock.source();
        // The callback captures the fixture and reads its members at call time, so a test can
        // assign `proposal` or `validation` between two steps and the next step sees the new
        // value. Any operation other than "analyze" and "propose" gets `validation`, which is how
        // the validate call made by apply is answered.
        services.calculation = [this](std::span<const json>, const SmartRepairSettings&, const json& settings,
                                      std::string_view operation, const json*,
                                      const IdentityProof* proof) -> std::expected<json, std::string> {
            operations.emplace_back(operation);
            run_settings = settings;
            if (proof != nullptr) proofs = *proof;
            if (operation == "analyze") return analysis;
            if (operation == "propose") return proposal;
            return validation;
        };
    }

    // Built anew for each call from the fixture's own objects, so a test can read a step's effects
    // back through `sessions`, `jobs` and `registry`.
    OwnedRepairStates states() { return {sessions, *jobs, *registry}; }
    std::uint64_t open(const json& document) { return test::open_session(sessions.data, document); }
    json& document(std::uint64_t session) { return test::live_document(sessions.data, session); }

    // Revision 0 is that of a freshly opened document. A test that has already committed a change
    // must pass the newer revision instead.
    std::expected<json, std::string> begin(std::uint64_t session, RepairPreset mode = RepairPreset::Balanced,
                                           bool fill = true, std::uint64_t revision = 0) {
        return begin_owned_repair(states(), test::kOwner, {session, revision, mode, fill}, services);
    }
    // The time is handed over directly here, while begin and the tasks get the clock through
    // `services`. Both come from the same manual clock, so one `advance` moves them together.
    std::expected<void, std::string> chunk(std::uint64_t job, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        return append_owned_repair_chunk(states(), test::kOwner, {job, offset, encode_base64(bytes)}, clock.now());
    }
    // The frame of a begin reply, white with a dark middle third, in chunks of 65,536 bytes.
    std::size_t upload(const json& reply) {
        const std::size_t width = reply["width"], height = reply["height"];
        std::vector<std::uint8_t> pixels(width * height * 4, 255);
        for (std::size_t y = height / 3; y < 2 * height / 3; ++y) {
            for (std::size_t x = width / 3; x < 2 * width / 3; ++x) {
                // Three of the four bytes are darkened and the fourth stays at 255, so the dark
                // block remains opaque.
                for (std::size_t c = 0; c < 3; ++c) pixels[(y * width + x) * 4 + c] = 20;
            }
        }
        std::size_t count = 0;
        for (std::size_t offset = 0; offset < pixels.size(); offset += 65'536) {
            // The explicit template argument is needed because the literal is an int and the
            // remainder a size_t, from which std::min cannot deduce one type.
            const std::size_t n = std::min<std::size_t>(65'536, pixels.size() - offset);
            auto sent = chunk(reply["job"], offset, std::span(pixels).subspan(offset, n));
            // EXPECT is used rather than ASSERT because GoogleTest's ASSERT macros return without
            // a value, which does not compile in a function that returns one.
            EXPECT_TRUE(sent) << reason(sent);
            ++count;
        }
        return count;
    }
    // Runs one step for the test owner and turns the reply text into JSON, leaving a refusal as
    // the error string. The services are passed on every call, so a callback replaced between two
    // steps is in force from the next one.
    std::expected<json, std::string> task(std::uint64_t job, RepairMode mode,
                                          const std::optional<std::string>& label = {}) {
        return test::reply_value(run_owned_repair_task(states(), test::kOwner, job, mode, services, label));
    }
    // Begun, uploaded and prepared; 0 when any step failed.
    std::uint64_t prepared(std::uint64_t session) {
        auto begun = begin(session);
        EXPECT_TRUE(begun) << reason(begun);
        if (!begun) return 0;
        upload(*begun);
        auto ready = task((*begun)["job"], RepairMode::prepare);
        EXPECT_TRUE(ready) << reason(ready);
        return ready ? (*begun)["job"].get<std::uint64_t>() : 0;
    }
    // The project's stones with the third moved 0.1 mm to the right, as Smart Repair would propose.
    json moved_proposal(std::uint64_t session) {
        json stones = document(session)["stones"];
        stones[2]["x"] = 9.3;
        return {{"stones", stones},
                {"summary", {{"moved", 1}, {"added", 0}}},
                {"reasons", json::array()},
                {"budget", {{"triangleTests", 60000}, {"limit", 60000}, {"limited", true}}},
                {"applicationValidation", {{"valid", true}}}};
    }
};

// Follows one job from begin to commit and then undoes it, going through revisions 0, 1 and 2. The
// text saved before begin is the reference: the undone document must match it exactly, although
// its revision has moved on.
TEST_F(RepairJobTest, AnalyzeProposeApplyAndUndoOnAUniformProject) {
    const std::uint64_t session = open(small_uniform_project());
    const std::string before = *session_document_text(sessions.data, test::kOwner, session, 0);
    // Aggressive and no gap filling differ from the helper's defaults, so the settings checked
    // after analyze prove that the choices made at begin reach the engine.
    auto begun = begin(session, RepairPreset::Aggressive, false);
    ASSERT_TRUE(begun) << reason(begun);
    EXPECT_EQ(keys_of(*begun), (std::vector<std::string>{"algorithm", "height", "job", "options", "revision", "schema",
                                                         "session", "width"}));
    EXPECT_EQ((*begun)["algorithm"], "owned-repair-g153-v1");
    EXPECT_EQ((*begun)["width"], 1000u);
    EXPECT_EQ((*begun)["height"], 500u);
    const std::uint64_t job = (*begun)["job"];
    EXPECT_EQ(job, kOwnedRepairFirstId);
    EXPECT_TRUE(jobs->jobs.contains(job));
    EXPECT_EQ(upload(*begun), 31u);

    auto ready = task(job, RepairMode::prepare);
    ASSERT_TRUE(ready) << reason(ready);
    EXPECT_EQ(*ready, json({{"ready", true}}));
    const std::uint8_t byte = 0;
    // Prepare consumes the upload, so a later chunk is refused even at offset 0. The refusal does
    // not end the job, since analyze still succeeds below.
    EXPECT_EQ(reason(chunk(job, 0, std::span(&byte, 1))), "Native repair upload already consumed");

    auto analysed = task(job, RepairMode::analyze);
    ASSERT_TRUE(analysed) << reason(analysed);
    EXPECT_EQ(*analysed, json({{"schema", 1}, {"algorithm", "owned-repair-g153-v1"}, {"job", job}, {"analysis", analysis}}));
    EXPECT_EQ(run_settings, json::parse(R"({"mode":"aggressive","protectManual":true,"protectedColors":[],
                                            "fillGaps":false})"));

    // Set after analyze and before propose: the callback returns whatever this member holds when
    // the step runs.
    proposal = moved_proposal(session);
    auto shown = task(job, RepairMode::propose);
    ASSERT_TRUE(shown) << reason(shown);
    EXPECT_EQ(keys_of(*shown), (std::vector<std::string>{"algorithm", "budget", "canApply", "job", "palette", "revision",
                                                         "schema", "session", "stones", "summary", "warning"}));
    // The budget in this proposal is marked as limited, with 60,000 of 60,000 tests used. That is
    // passed on to the preview and does not stop it from being applied.
    EXPECT_EQ((*shown)["canApply"], true);
    EXPECT_EQ((*shown)["budget"], proposal["budget"]);
    EXPECT_EQ((*shown)["stones"], proposal["stones"]);
    EXPECT_EQ((*shown)["palette"], json::array({"#112233"}));

    auto snapshot = task(job, RepairMode::apply, "repair stones");
    ASSERT_TRUE(snapshot) << reason(snapshot);
    EXPECT_EQ((*snapshot)["revision"], 1u);
    EXPECT_EQ((*snapshot)["undoLabel"], "repair stones");  // the page's name for the step
    // Prepare adds no entry, so it does not call the engine. Apply adds a single "validate" and
    // does not compute the proposal again.
    EXPECT_EQ(operations, (std::vector<std::string>{"analyze", "propose", "validate"}));
    ASSERT_TRUE(proofs);
    EXPECT_EQ(proofs->original.size(), 3u);
    // The third stone moved from 9.2 to 9.3 and the two sides still compare equal, so a position
    // is no part of what the proof records.
    EXPECT_EQ(proofs->original, proofs->proposed);  // only a centre changed
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_TRUE(jobs->jobs.empty());
    EXPECT_EQ(document(session)["stones"][2]["x"], 9.3);

    // The undo names revision 1, the one apply has just produced. It is a commit of its own, which
    // is why the text is then read at revision 2.
    ProjectTransaction undo{TransactionOperation::undo, {}, test::kOwner, session, 1};
    ASSERT_TRUE(commit_project_transaction(sessions.data, std::move(undo), make_cancel_flag()));
    EXPECT_EQ(*session_document_text(sessions.data, test::kOwner, session, 2), before);
}

// A step that leaves by an exception (memory the engine could not have) answers the task's failure
// and ends the job as any failed step does, instead of leaving it listed and busy.
TEST_F(RepairJobTest, AStepThatThrowsEndsTheJob) {
    const std::uint64_t job = prepared(open(small_uniform_project()));
    ASSERT_NE(job, 0u);
    // Swapped in after prepare has succeeded, so the exception comes out of the analyze step and
    // not out of the setup.
    services.calculation = [](std::span<const json>, const SmartRepairSettings&, const json&, std::string_view,
                              const json*, const IdentityProof*) -> std::expected<json, std::string> {
        throw std::bad_alloc();
    };
    // Declared outside the macro so that the assignment inside ASSERT_NO_THROW is still visible
    // afterwards. Until then it holds a successful null value, so the refusal checked below can
    // come only from the step.
    std::expected<json, std::string> answer;
    ASSERT_NO_THROW(answer = task(job, RepairMode::analyze));
    EXPECT_EQ(reason(answer), kRepairTaskFailed);
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_TRUE(jobs->jobs.empty());
}

TEST_F(RepairJobTest, BeginPicksTheFrameAndTheRunSettings) {
    struct Case {
        double width, height;
        std::uint64_t frame_width, frame_height;
    };
    // The longer side becomes 1000 pixels and the other follows the proportions: 200 of 300 gives
    // 666.7 and so 667, in either orientation. The last case works out at 0.4 of a pixel and still
    // gets a height of 1, so a very flat project has a frame that is not empty.
    for (const Case& c : {Case{300, 200, 1000, 667}, Case{200, 300, 667, 1000}, Case{10, 0.004, 1000, 1}}) {
        json project = small_uniform_project(2);
        project["options"]["width"] = c.width;
        project["options"]["height"] = c.height;
        // Hiding the second layer is what puts its index, 1, into `protectedColors` in the
        // settings checked below. With no hidden layer, as in the first test, that list is empty.
        project["layers"][1]["hidden"] = true;
        const std::uint64_t session = open(project);
        auto begun = begin(session, RepairPreset::Conservative);
        ASSERT_TRUE(begun) << reason(begun);
        EXPECT_EQ((*begun)["width"], c.frame_width) << c.width;
        EXPECT_EQ((*begun)["height"], c.frame_height) << c.width;
        // A second job for the same project is refused; the resident one is cancelled for the next case.
        EXPECT_EQ(reason(begin(session)), "Native repair resident limit or duplicate project");
        // A reference into the registry entry, valid only until the release at the end of this
        // pass removes the job.
        auto& state = *registry->jobs.at((*begun)["job"]).state;
        EXPECT_EQ(*state.run_settings, json::parse(R"({"mode":"conservative","protectManual":true,
                                                       "protectedColors":[1],"fillGaps":true})"));
        EXPECT_FALSE(state.mixed_model);
        lock_repair_jobs(states(), test::kOwner, (*begun)["job"]);
    }
    // Six begins were made, two per case, and three succeeded. The duplicates were refused without
    // spending an identity.
    EXPECT_EQ(registry->counter, 3u);
}

// The frame is read only after the job's identity is spent, so a refused frame still advances the
// counter. A document without a width does not open, so the step is given the context directly.
TEST_F(RepairJobTest, BeginSpendsTheIdentityBeforeReadingTheFrame) {
    const std::uint64_t session = open(small_uniform_project());
    auto context = check_mixed_repair_preconditions(sessions.data, test::kOwner, session, 0);
    ASSERT_TRUE(context) << reason(context);
    // A copy, so that each case can remove or change a key without touching the context that the
    // final, successful call uses.
    const json options = *context->options;
    const auto without = [&](const char* key) {
        json changed = options;
        changed.erase(key);
        return changed;
    };
    json text_height = options;
    text_height["height"] = "20";
    struct Case {
        const char* name;
        json options;
        const char* want;
    } cases[] = {
        {"no width", without("width"), "Missing native repair width"},
        {"no options", json(nullptr), "Missing native repair width"},
        {"no height", without("height"), "Missing native repair height"},
        {"a text height", text_height, "Missing native repair height"},
    };
    std::uint64_t spent = 0;
    for (const Case& c : cases) {
        // The step takes its context by move, so each case needs its own copy.
        EditingSource given = *context;
        given.options = make_shared_json(c.options);
        auto step = prepare_repair_job(*registry, std::move(given), {session, 0, RepairPreset::Balanced, true}, clock.now());
        EXPECT_EQ(reason(step), c.want) << c.name;
        EXPECT_EQ(registry->counter, ++spent) << c.name;
    }
    auto step = prepare_repair_job(*registry, *context, {session, 0, RepairPreset::Balanced, true}, clock.now());
    ASSERT_TRUE(step) << reason(step);
    // Ids count up from the first id by the number of identities spent. After four refusals this
    // job gets the first id plus 4, and the counter then stands at 5.
    EXPECT_EQ(step->id, kOwnedRepairFirstId + spent);
    EXPECT_EQ(registry->counter, spent + 1);
    EXPECT_TRUE(registry->jobs.empty());  // the step lists nothing: begin registers the job
}

// The project's Scatter layers reach the prepared source, which then holds none of their stones to
// the artwork's ink.
TEST_F(RepairJobTest, PrepareNamesTheScatterLayersToTheSource) {
    json project = test::repair_project(4);
    // Two composition layers differ in their recipe kind, "text" and "scatter". Only the id of the
    // second may appear in the prepared source, which shows that the choice is made by kind and
    // that other layers are left out.
    project["compositionRR06"] = {
        {"schema", 1},
        {"next", 2},
        {"layers", json::array({{{"id", "layer-1"}, {"recipe", {{"kind", "text"}}}},
                                {{"id", "layer-2"}, {"recipe", {{"kind", "scatter"}}}}})}};
    const std::uint64_t job = prepared(open(project));
    ASSERT_NE(job, 0u);
    const auto& prepared_source = registry->jobs.at(job).state->prepared;
    ASSERT_TRUE(prepared_source);
    // Checked before it is dereferenced on the next line, where an empty value would be undefined
    // behaviour instead of a test failure.
    ASSERT_TRUE(prepared_source->source.interior);
    EXPECT_EQ(prepared_source->source.interior->scatter_layers, std::vector<std::string>{"layer-2"});
}

TEST_F(RepairJobTest, AReleaseTouchesOnlyItsOwnJob) {
    auto begun = begin(open(small_uniform_project()));
    ASSERT_TRUE(begun) << reason(begun);
    const std::uint64_t job = (*begun)["job"];
    // A copy of the flag, because the release below removes the registry entry it came from and
    // the test must still see that the flag was raised.
    const CancelFlag flag = registry->jobs.at(job).cancel;
    lock_repair_jobs(states(), "other", job);
    EXPECT_EQ(registry->jobs.size(), 1u);
    EXPECT_FALSE(is_cancelled(flag));

    // A newer job listed under the same id keeps its listing and its flag.
    ASSERT_EQ(jobs->jobs.size(), 1u);
    const std::uint64_t listed = jobs->jobs.begin()->first;
    const CancelFlag newer = make_cancel_flag();
    // Replaces the flag under the same key while the registry entry keeps the old one. A release
    // therefore has to compare flags before it removes a listing: going by the key alone would
    // drop the newer job.
    jobs->jobs[listed] = newer;
    lock_repair_jobs(states(), test::kOwner, job);
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_TRUE(is_cancelled(flag));
    ASSERT_EQ(jobs->jobs.size(), 1u);
    EXPECT_EQ(jobs->jobs.at(listed), newer);
    EXPECT_FALSE(is_cancelled(newer));
}

// Pins the lifetime of a job at 120 seconds counted from begin. Chunks at 60 and 119 seconds are
// accepted and do not extend it, and the one at exactly 120 seconds is refused. The gaps between
// chunks stay below the upload's idle limit, so the refusal can come only from the age of the job.
TEST_F(RepairJobTest, ChunksKeepTheJobAndTheClockRunsFromBegin) {
    const std::uint64_t session = open(small_uniform_project());
    auto begun = begin(session);
    ASSERT_TRUE(begun) << reason(begun);
    const std::uint64_t job = (*begun)["job"];
    const std::vector<std::uint8_t> bytes(16, 255);
    EXPECT_EQ(reason(chunk(job, 4, bytes)), "Invalid upload offset/chunk length");
    EXPECT_TRUE(chunk(job, 0, bytes));  // the job survived the bad chunk
    clock.advance(60s);  // the upload's own idle limit is 90 s
    EXPECT_TRUE(chunk(job, 16, bytes));
    clock.advance(59s);
    EXPECT_TRUE(chunk(job, 32, bytes));
    clock.advance(1s);
    EXPECT_EQ(reason(chunk(job, 48, bytes)), "Native repair preview expired");
    // The expired chunk left the job listed, so this task finds it and reports the expiry itself.
    // Unlike a chunk, a failed task also removes the job.
    EXPECT_EQ(reason(task(job, RepairMode::prepare)), "Native repair preview expired");
    EXPECT_TRUE(registry->jobs.empty());  // a failed step ends the job

    // The cancel test comes before the time test.
    auto again = begin(session);
    ASSERT_TRUE(again) << reason(again);
    // Raises the flag without releasing the job, so the next chunk still finds it and meets both
    // conditions at once: cancelled, and 121 seconds old.
    registry->jobs.at((*again)["job"]).cancel->store(true);
    clock.advance(121s);
    EXPECT_EQ(reason(chunk((*again)["job"], 0, bytes)), "Native owned repair cancelled");
    // Cancel for a foreign owner or an unknown job changes nothing; the owner's own removes it.
    lock_repair_jobs(states(), "other", (*again)["job"]);
    lock_repair_jobs(states(), test::kOwner, 5);
    EXPECT_EQ(registry->jobs.size(), 1u);
    lock_repair_jobs(states(), test::kOwner, (*again)["job"]);
    // The second release finds nothing left to remove and must do no harm, so a caller may cancel
    // twice.
    lock_repair_jobs(states(), test::kOwner, (*again)["job"]);
    EXPECT_TRUE(registry->jobs.empty());
    EXPECT_TRUE(jobs->jobs.empty());
}

// The last whole second before expiry. The clock moves only when told to, so begin through propose
// all happen at second 0 and apply runs at an age of exactly 119 seconds.
TEST_F(RepairJobTest, AnApplyAt119SecondsCommits) {
    const std::uint64_t session = open(small_uniform_project());
    const std::uint64_t job = prepared(session);
    ASSERT_NE(job, 0u);
    proposal = moved_proposal(session);
    ASSERT_TRUE(task(job, RepairMode::propose));
    clock.advance(119s);
    auto snapshot = task(job, RepairMode::apply);
    ASSERT_TRUE(snapshot) << reason(snapshot);
    EXPECT_EQ((*snapshot)["revision"], 1u);
}

// Each case brings a fresh job to some state, takes one step that must be refused, and expects
// that refusal to empty both listings. The cases share one session, so a job left behind would
// make the next begin fail as a duplicate.
TEST_F(RepairJobTest, StepsOutOfOrderEndTheJob) {
    const std::uint64_t session = open(small_uniform_project());
    // An ASSERT inside a lambda leaves just the lambda. If a setup fails, the case goes on and
    // shows up again as a wrong refusal below.
    auto prepare = [&](std::uint64_t job) { ASSERT_TRUE(task(job, RepairMode::prepare)); };
    auto propose = [&](std::uint64_t job) {
        prepare(job);
        ASSERT_TRUE(task(job, RepairMode::propose));
    };
    struct Case {
        const char* name;
        std::function<void(std::uint64_t job)> setup;
        RepairMode mode;
        const char* refusal;
    };
    const Case cases[] = {
        {"run before prepare", [](std::uint64_t) {}, RepairMode::propose, "Native repair source not ready"},
        {"apply before prepare", [](std::uint64_t) {}, RepairMode::apply, "Native repair source unavailable"},
        {"prepare while preparing", [&](std::uint64_t job) { registry->jobs.at(job).state->busy = true; },
         RepairMode::prepare, "Native repair source is already preparing or ready"},
        {"apply while preparing", [&](std::uint64_t job) { registry->jobs.at(job).state->busy = true; },
         RepairMode::apply, "Native repair is still running"},
        {"prepare twice", prepare, RepairMode::prepare, "Native repair source is already preparing or ready"},
        {"run while running",
         [&](std::uint64_t job) {
             prepare(job);
             registry->jobs.at(job).state->busy = true;
         },
         RepairMode::analyze, "Native repair calculation already active; no queue was created"},
        {"apply after analyze only",
         [&](std::uint64_t job) {
             prepare(job);
             ASSERT_TRUE(task(job, RepairMode::analyze));
         },
         RepairMode::apply, "Preview native repair first"},
        {"analyze after propose",
         [&](std::uint64_t job) {
             propose(job);
             ASSERT_TRUE(task(job, RepairMode::analyze));
         },
         RepairMode::apply, "Preview native repair first"},
        {"validation refused",
         [&](std::uint64_t job) {
             propose(job);
             validation = {{"valid", false}, {"reason", "crowded"}};
         },
         RepairMode::apply, "Native repair validation refused: crowded"},
        {"validation refused without a reason",
         [&](std::uint64_t job) {
             propose(job);
             validation = {{"valid", false}};
         },
         RepairMode::apply, "Native repair validation refused: unsafe proposal"},
    };
    for (const Case& c : cases) {
        // Reset on each pass because some setups change `validation`, and a refusal left over from
        // one case would leak into the next.
        proposal = moved_proposal(session);
        validation = {{"valid", true}};
        auto begun = begin(session);
        ASSERT_TRUE(begun) << c.name << ": " << reason(begun);
        const std::uint64_t job = (*begun)["job"];
        upload(*begun);
        c.setup(job);
        EXPECT_EQ(reason(task(job, c.mode)), c.refusal) << c.name;
        EXPECT_TRUE(registry->jobs.empty()) << c.name;
        EXPECT_TRUE(jobs->jobs.empty()) << c.name;
    }
    EXPECT_EQ(document(session)["stones"][2]["x"], 9.2);  // nothing was committed
}

// Covers when a preview may be applied and when its result is rejected outright. A doubtful
// summary or verdict still gives a preview, with `canApply` false and the job kept, while a stone
// list of an unacceptable size ends the job.
TEST_F(RepairJobTest, PreviewCountsAndBounds) {
    const std::uint64_t session = open(small_uniform_project(2));
    const json stones = document(session)["stones"];
    auto with_stones = [&](json list, json summary) {
        return json{{"stones", std::move(list)}, {"summary", std::move(summary)},
                    {"applicationValidation", {{"valid", true}}}};
    };
    // Parentheses select the vector constructor that makes n copies. Braces would build a list
    // holding the number and the stone.
    auto many = [](std::size_t n) { return json(json::array_t(n, json{{"x", 1}, {"y", 1}, {"color", 0}})); };
    json short_list = stones;
    short_list.erase(short_list.end() - 1);
    struct Case {
        json result;
        std::optional<bool> can_apply;  // nothing: the run is refused
    };
    // At least one of `moved` and `added` must be a positive whole number: 0, 2.5 and -1 do not
    // count, and a missing one does no harm when the other is 1. The verdict must be the boolean
    // true, so the text "true" is not enough. A list one stone shorter than the document is
    // refused, and 50,000 stones are accepted where 50,001 are not.
    const Case cases[] = {
        {with_stones(stones, {{"moved", 0}, {"added", 0}}), false},
        {with_stones(stones, {{"moved", 2.5}}), false},
        {with_stones(stones, {{"moved", -1}, {"added", 0}}), false},
        {with_stones(stones, {{"added", 1}}), true},
        {json{{"stones", stones}, {"summary", {{"moved", 1}}}, {"applicationValidation", {{"valid", "true"}}}}, false},
        {json{{"stones", stones}, {"summary", {{"moved", 1}}}, {"mixedGeometry176", {{"pass", false}}},
              {"applicationValidation", {{"valid", true}}}},
         true},  // a uniform project has no geometry verdict to heed
        {with_stones(short_list, {{"moved", 1}}), std::nullopt},
        {with_stones(many(50'000), {{"moved", 1}}), true},
        {with_stones(many(50'001), {{"moved", 1}}), std::nullopt},
    };
    for (const Case& c : cases) {
        // Every case needs its own job, because a refused result ends it. The accepted ones are
        // released at the bottom of the loop so that the next begin is not a duplicate.
        const std::uint64_t job = prepared(session);
        ASSERT_NE(job, 0u);
        proposal = c.result;
        auto shown = task(job, RepairMode::propose);
        if (!c.can_apply) {
            EXPECT_EQ(reason(shown), "Invalid native retained repair result") << c.result["summary"];
            EXPECT_TRUE(registry->jobs.empty());
            continue;
        }
        ASSERT_TRUE(shown) << reason(shown);
        EXPECT_EQ((*shown)["canApply"], *c.can_apply) << c.result["summary"];
        EXPECT_FALSE(shown->contains("geometry"));
        EXPECT_FALSE(shown->contains("mixedRepair176"));
        EXPECT_FALSE(shown->contains("sourceValidation176"));
        EXPECT_EQ((*shown)["palette"], json::array({"#112233", "#112233"}));
        EXPECT_EQ((*shown)["budget"], nullptr);  // an engine result without one
        lock_repair_jobs(states(), test::kOwner, job);
    }
}

// Runs two proposals on the same job: a refused preview leaves it usable, and the second one
// replaces the first. In a mixed project the result is also checked for geometry, and the stones
// shown and saved are full records rebuilt from the engine's plain positions.
TEST_F(RepairJobTest, AMixedProjectPreviewsAndAppliesRebuiltRecords) {
    const std::uint64_t session = open(test::repair_project(4));
    const std::uint64_t job = prepared(session);
    ASSERT_NE(job, 0u);
    auto& state = *registry->jobs.at(job).state;
    ASSERT_TRUE(state.mixed_model);
    // Copied from the job's context rather than taken from the document, because these are the
    // stones that the engine's answer is matched against. Both proposals below start from this
    // list.
    const json repair_stones = *state.context.stones;
    ASSERT_EQ(repair_stones.size(), 4u);

    // A free image stone pushed into its neighbour: the geometry check's reason is the warning.
    json crowded = repair_stones;
    crowded[1]["x"] = 7.5;
    // The engine gives a reason and a refusal of its own here, so the checks below can tell the
    // sources apart: the warning carries the clearance text alone, and the engine's verdict is
    // passed on separately.
    proposal = {{"stones", crowded},
                {"summary", {{"moved", 1}}},
                {"reasons", json::array({"engine reason"})},
                {"applicationValidation", {{"valid", false}, {"reason", "engine refusal"}}}};
    auto refused = task(job, RepairMode::propose);
    ASSERT_TRUE(refused) << reason(refused);
    EXPECT_EQ((*refused)["canApply"], false);
    EXPECT_EQ((*refused)["mixedRepair176"], true);
    const std::string clearance = "Final native mixed Smart Repair clearance refused; project retained";
    EXPECT_EQ((*refused)["geometry"], json({{"pass", false}, {"reason", clearance}}));
    EXPECT_EQ((*refused)["warning"], json::array({clearance}));
    EXPECT_EQ((*refused)["sourceValidation176"], proposal["applicationValidation"]);

    // One free image stone moved and one added: the preview shows the rebuilt records with their holes.
    json moved = repair_stones;
    moved[1]["x"] = 10.4;
    // The added stone brings just a position and a colour. The id "s70a-5" and the hole diameter
    // of 3.0 expected below are filled in when the records are rebuilt.
    moved.push_back({{"x", 60}, {"y", 40}, {"color", 1}});
    proposal = {{"stones", moved},
                {"summary", {{"moved", 1}, {"added", 1}}},
                {"reasons", json::array({"engine reason"})},
                {"applicationValidation", {{"valid", true}}}};
    auto shown = task(job, RepairMode::propose);
    ASSERT_TRUE(shown) << reason(shown);
    EXPECT_EQ((*shown)["canApply"], true);
    EXPECT_EQ((*shown)["geometry"], json({{"pass", true}}));
    EXPECT_EQ((*shown)["warning"], json::array({"engine reason"}));
    ASSERT_EQ((*shown)["stones"].size(), 5u);
    EXPECT_EQ((*shown)["stones"][4]["id70a"], "s70a-5");
    EXPECT_EQ((*shown)["stones"][4]["holeDiameter"], 3.0);
    EXPECT_EQ((*shown)["stones"][0]["holeDiameter"], 3.0);
    EXPECT_EQ((*shown)["palette"], json::array({"#00ff00", "#FF0000"}));

    auto snapshot = task(job, RepairMode::apply);
    ASSERT_TRUE(snapshot) << reason(snapshot);
    // A mixed project keeps these stones under "base", unlike the uniform one, whose stones sit at
    // the top level of the document.
    const json& saved = document(session)["base"]["stones"];
    ASSERT_EQ(saved.size(), 5u);
    EXPECT_EQ(saved[1]["x"], 10.4);
    EXPECT_EQ(saved[4]["id70a"], "s70a-5");
    EXPECT_EQ(saved[4]["repairAdded"], true);
}

// Field names and variants must match exactly, including case. The mode may come as an object with
// a null value, as in the first request, or as a plain string, as in the refused ones, which fail
// for other reasons.
TEST(OwnedRepairRequest, ReadsTheSixOperationsStrictly) {
    auto read = [](const char* text) { return deserialize_owned_repair_request(json::parse(text)); };
    auto begun = read(R"({"operation":"begin","session":1,"revision":2,"mode":{"balanced":null},"fill_gaps":true})");
    ASSERT_TRUE(begun) << reason(begun);
    const auto& begin = std::get<repair_request::Begin>(*begun);
    EXPECT_EQ(begin.mode, RepairPreset::Balanced);
    EXPECT_TRUE(begin.fill_gaps);
    auto run = read(R"({"job":7,"action":"propose","operation":"run"})");
    ASSERT_TRUE(run) << reason(run);
    EXPECT_EQ(std::get<RunRequest>(*run).action, RepairAction::Propose);
    EXPECT_TRUE(read(R"({"operation":"chunk","job":1,"offset":0,"chunk":"AA=="})"));
    EXPECT_TRUE(read(R"({"operation":"prepare","job":1})"));
    EXPECT_TRUE(read(R"({"operation":"apply","job":1})"));
    EXPECT_TRUE(read(R"({"operation":"cancel","job":1})"));

    const std::pair<const char*, const char*> refusals[] = {
        {R"({"operation":"begin","session":1,"revision":2,"mode":"balanced","fillGaps":true})",
         "unknown field `fillGaps`, expected one of `session`, `revision`, `mode`, `fill_gaps`"},
        {R"({"operation":"begin","session":1,"revision":2,"mode":"balanced"})", "missing field `fill_gaps`"},
        {R"({"operation":"begin","session":1,"revision":2,"mode":"Balanced","fill_gaps":true})",
         "unknown variant `Balanced`, expected one of `conservative`, `balanced`, `aggressive`"},
        {R"({"operation":"run","job":1,"action":"fix"})", "unknown variant `fix`, expected `analyze` or `propose`"},
        {R"({"operation":"preview","job":1})",
         "unknown variant `preview`, expected one of `begin`, `chunk`, `prepare`, `run`, `apply`, `cancel`"},
    };
    for (const auto& [text, refusal] : refusals) {
        auto refused = read(text);
        ASSERT_FALSE(refused) << text;
        // A substring search, so the parser may add text around the message. The wording inside
        // still has to match, including "one of" for longer lists and "or" for two choices.
        EXPECT_NE(refused.error().find(refusal), std::string::npos) << refused.error();
    }
}

}  // namespace
}  // namespace corv
