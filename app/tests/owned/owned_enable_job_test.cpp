/*
 * Takes activation jobs through begin, preview and apply, and checks when a job is refused, ended
 * or expired. The fixture's sessions, job table and registry are shared by these steps, and a
 * manual clock decides a job's age. A job goes through one preview and then one apply; a step out
 * of turn, a changed project, an exception or expiry removes it from both tables. The last test
 * carries one project through activation, saving, undo and a size change, comparing whole texts.
 */
#include "owned/owned_enable_job.hpp"

#include <chrono>
#include <limits>
#include <new>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/manual_clock.hpp"
#include "common/reason.hpp"
#include "common/reply_text_value.hpp"
#include "document/document_sessions.hpp"
#include "document/save_validation.hpp"
#include "owned/mixed_editing_fixtures.hpp"
#include "owned/mixed_hole_check.hpp"
#include "owned/owned_sizes_job.hpp"
#include "studio/sealed_draft.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;
using namespace std::chrono_literals;

// Has to be the owner under which the fixture helper opens its sessions, since the session calls
// are made with both the owner and the session.
constexpr const char* kEnableOwner = test::kMixedOwner;
// The answer for a job that has already ended, whatever ended it.
constexpr const char* kEnableMismatch = "Native mixed activation owner/job mismatch";

// The test framework builds a new fixture for each test, so sessions, tables, counter and clock
// start afresh and no job carries over.
struct EnableJobTest : ::testing::Test {
    // Declared before services, which is initialised from this clock's source; members are
    // initialised in the order of their declaration.
    testing::ManualClock clock;
    DocumentSessionsState sessions;
    FilledJobs jobs;
    EnableRegistry registry;
    OwnedEnableServices services{clock.source()};

    // Bundles the fixture's own objects, so what a job call changes through it can be seen in
    // registry and jobs afterwards.
    OwnedEnableStates states() { return {sessions, jobs, registry}; }
    std::uint64_t open(const json& document = test::plain_mixed_candidate()) {
        return test::open_mixed_session(sessions.data, document);
    }
    // Passes a single time, the moment the job's life is counted from, where apply is given a
    // clock it can read more than once.
    std::expected<json, std::string> begin(std::uint64_t session, std::uint64_t revision = 0) {
        return begin_owned_enable(states(), kEnableOwner, session, revision, clock.now());
    }
    // Expects instead of asserting, because a fatal assertion cannot be used in a function that
    // returns a value. On failure it returns 0 and the test goes on to fail at its next step.
    std::uint64_t begun(std::uint64_t session) {
        auto reply = begin(session);
        EXPECT_TRUE(reply) << reason(reply);
        return reply ? reply->at("job").get<std::uint64_t>() : 0;
    }
    // Goes through services, so a test can replace services.run and act in the middle of the
    // computation.
    std::expected<json, std::string> preview(std::uint64_t job) {
        return preview_owned_enable_job(states(), kEnableOwner, job, services);
    }
    std::expected<json, std::string> apply(std::uint64_t job) {
        return test::reply_value(apply_owned_enable(states(), kEnableOwner, job, clock.source()));
    }
    // A job is listed in two tables, and it counts as ended when neither has it; a leftover in one
    // of them fails the test.
    bool gone(std::uint64_t job) { return !registry.jobs.contains(job) && !jobs.jobs.contains(job); }
    std::string text_of(std::uint64_t session, std::uint64_t revision) {
        auto text = session_document_text(sessions.data, kEnableOwner, session, revision);
        EXPECT_TRUE(text) << reason(text);
        return text.value_or("");
    }
};

TEST_F(EnableJobTest, BeginNumbersJobsAndKeepsOneResidentPerProject) {
    const std::uint64_t session = open();
    auto first = begin(session);
    ASSERT_TRUE(first) << reason(first);
    // Compares the whole reply, so an added member fails here as much as a changed value.
    EXPECT_EQ(*first, json({{"schema", 1}, {"algorithm", "owned-enable-g158-v1"}, {"job", 9'000'000'000'001ULL},
                            {"session", session}, {"revision", 0}}));
    EXPECT_TRUE(jobs.jobs.contains(9'000'000'000'001ULL));
    // Expired but not swept: the job still counts.
    clock.advance(121s);
    EXPECT_EQ(begin(session).error(), "Native mixed activation resident/duplicate limit");
    // After this call the expired job has left both tables, which begin alone did not bring about.
    // The next job is numbered 002 at the end: the number of the removed one is not used again.
    lock_enable_jobs(states(), kEnableOwner, 9'000'000'000'001ULL);
    EXPECT_TRUE(gone(9'000'000'000'001ULL));
    EXPECT_EQ(begun(session), 9'000'000'000'002ULL);
    // The second job is still resident here, yet the answer is about the revision, so that check
    // comes before the one for a resident job.
    EXPECT_EQ(begin(session, 1).error(), "Native document owner or revision mismatch");
}

TEST_F(EnableJobTest, AnExhaustedRangeLeavesTheCounterAlone) {
    const std::uint64_t session = open();
    // At the cap the refusal has to come before anything is written: the counter stays where it is
    // and neither table gains an entry.
    registry.counter = kOwnedEnableCounterCap;
    EXPECT_EQ(begin(session).error(), "Native mixed activation identities exhausted");
    EXPECT_EQ(registry.counter, kOwnedEnableCounterCap);
    EXPECT_TRUE(registry.jobs.empty());
    EXPECT_TRUE(jobs.jobs.empty());
}

TEST_F(EnableJobTest, ASecondPreviewEndsTheJob) {
    const std::uint64_t job = begun(open());
    ASSERT_TRUE(preview(job));
    // The first preview succeeded and is lost all the same. The refusal ends the job, so the apply
    // that follows finds nothing to apply.
    EXPECT_EQ(preview(job).error(), "Native mixed activation preview active or ready; no queue created");
    EXPECT_TRUE(gone(job));
    EXPECT_EQ(apply(job).error(), kEnableMismatch);
}

TEST_F(EnableJobTest, ApplyWithoutAPreviewEndsTheJob) {
    const std::uint64_t job = begun(open());
    EXPECT_EQ(apply(job).error(), "Preview native mixed activations first");
    EXPECT_TRUE(gone(job));
    EXPECT_EQ(preview(job).error(), kEnableMismatch);
}

TEST_F(EnableJobTest, AnEditWhileThePreviewComputesRefusesIt) {
    const std::uint64_t session = open();
    const std::uint64_t job = begun(session);
    // Renames the project inside the run, when the context has already been captured at revision
    // 0. The session has then moved on, and the preview is refused although it was begun on a
    // valid revision.
    services.run = [&](const ActivationContext& context, const CancelFlag& cancel) {
        EXPECT_TRUE(test::rename_project(sessions, session, 0));
        return run_owned_enable(context, cancel);
    };
    EXPECT_EQ(preview(job).error(), "Native document owner or revision mismatch");
    EXPECT_TRUE(gone(job));
}

// A preview or an apply that leaves by an exception (memory the run or the checks could not have)
// answers the task's failure and ends the job as any failed step does: it is left neither listed nor
// busy for the sweeper to take after its idle limit.
TEST_F(EnableJobTest, AStepThatThrowsEndsTheJob) {
    const std::uint64_t session = open();
    std::uint64_t job = begun(session);
    // The return type is written out because a body that just throws would be deduced as returning
    // void, which does not fit the service's signature.
    services.run = [](const ActivationContext&, const CancelFlag&) -> std::expected<EnablePreview, std::string> {
        throw std::bad_alloc();
    };
    std::expected<json, std::string> answer;
    ASSERT_NO_THROW(answer = preview(job));
    EXPECT_EQ(reason(answer), kEnableTaskFailed);
    EXPECT_TRUE(gone(job));

    // Puts the real run back, so that the preview succeeds and the failure comes from the apply
    // step this time.
    services.run = run_owned_enable;
    job = begun(session);
    ASSERT_TRUE(preview(job));
    // The first reading is the re-check's; the second, taking the kept preview, fails.
    ASSERT_NO_THROW(
        answer = test::reply_value(apply_owned_enable(states(), kEnableOwner, job, clock.source_failing_at(2))));
    EXPECT_EQ(reason(answer), kEnableTaskFailed);
    EXPECT_TRUE(gone(job));
    EXPECT_TRUE(begin(session)) << "the project takes a new job at once";
}

TEST_F(EnableJobTest, AJobLives120SecondsFromItsBegin) {
    const std::uint64_t job = begun(open());
    clock.advance(119s);
    ASSERT_TRUE(preview(job));
    // 119 s and 1 s make exactly 120 s, and the job is already expired: the limit itself is
    // outside its life. The preview at 119 s did not extend it.
    clock.advance(1s);
    EXPECT_EQ(apply(job).error(), "Native mixed activation preview expired");
    EXPECT_TRUE(gone(job));
}

// The limit is decimal and inclusive: 60,000,000 bytes pass and one more is refused. The size
// check is called directly, which spares the test a document of that size.
TEST_F(EnableJobTest, TheActivatedProjectMayFillSixtyMillionBytes) {
    EXPECT_TRUE(check_activated_project_size(60'000'000));
    EXPECT_EQ(check_activated_project_size(60'000'001).error(), "Native activated project exceeds 60MB");
}

// A request must have exactly the members of its operation, in whatever order. A missing or extra
// one is refused, as are a negative job and an unknown operation.
TEST_F(EnableJobTest, RequestsAreReadStrictly) {
    const struct {
        json request;
        bool read;
    } cases[] = {
        {{{"operation", "begin"}, {"session", 1}, {"revision", 0}}, true},
        {{{"revision", 0}, {"operation", "begin"}, {"session", 1}}, true},
        {{{"operation", "begin"}, {"session", 1}, {"revision", 0}, {"color", "#112233"}}, false},
        {{{"operation", "begin"}, {"session", 1}}, false},
        {{{"operation", "preview"}, {"job", 5}}, true},
        {{{"operation", "apply"}, {"job", -5}}, false},
        {{{"operation", "generate"}, {"job", 5}}, false},
        {{{"operation", "cancel"}, {"job", 5}, {"session", 1}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_owned_enable_request(c.request).has_value(), c.read) << c.request;
}

// A plain project keeps its lettering draft at its source; switched to owned editing it keeps it
// under its body and again in the backup of the plain project. The deepest draft the import takes
// has to read back from every one of those places: the switch saves the project it makes, and
// opens it again.
TEST_F(EnableJobTest, TheDeepestDraftAnImportTakesStillActivates) {
    json draft = {{"schema", 1},
                  {"kind", kStudioDraftKind},
                  {"artworkSha256", std::string(64, 'a')},
                  {"composition", {{"schema", 1}}},
                  {"settings", {{"mode", "fill"}, {"size", "SS6"}}}};
    json deepest;
    // Tries [], then [[]], then [[[]]], and so on, until the draft check refuses one; deepest then
    // holds the last draft accepted. The loop has no other end, so it relies on the check having a
    // depth limit.
    for (json nested = json::array();; nested = json::array({std::move(nested)})) {
        json deeper = draft;
        deeper["composition"]["nested"] = nested;
        if (!check_sealed_draft(deeper)) break;
        deepest = std::move(deeper);
    }
    // Still null if even the shallowest draft was refused, in which case the rest would test
    // nothing.
    ASSERT_TRUE(deepest.is_object());
    json project = test::plain_mixed_candidate();
    project["source"]["textStudioTS07"] = deepest;
    const std::uint64_t session = open(project);
    const std::uint64_t job = begun(session);
    auto previewed = preview(job);
    ASSERT_TRUE(previewed) << reason(previewed);
    auto snapshot = apply(job);
    ASSERT_TRUE(snapshot) << reason(snapshot);
    const std::string activated = text_of(session, 1);
    auto reopened = parse_native_document(kEnableOwner, activated);
    ASSERT_TRUE(reopened) << reason(reopened);
    // In the plain project the draft sits two keys down, under source. Here it is three keys down
    // in the body and four in the backup below, so a reader's depth limit must leave room for two
    // more levels than the import needs.
    EXPECT_EQ(reopened->document->at("base").at("source").at("textStudioTS07"), deepest);
    EXPECT_EQ(reopened->document->at("integration").at("legacyBackup").at("source").at("textStudioTS07"), deepest);
}

// The activation and size previews list a layer as visible only where its "hidden" is the boolean
// false: a missing flag, or one the stage would also read as shown (0) or hidden (1), is not.
TEST(MixedPreviewLists, VisibleOnlyForAnExplicitlyShownLayer) {
    const json layers = json::array({{{"color", "#111111"}, {"hidden", false}},
                                     {{"color", "#222222"}, {"hidden", true}},
                                     {{"color", "#333333"}},
                                     {{"color", "#444444"}, {"hidden", 0}},
                                     {{"color", "#555555"}, {"hidden", 1}},
                                     {{"hidden", false}},
                                     7});
    json reply = json::object();
    // JSON has no infinity, so the second radius has to be stored as null.
    put_mixed_preview_lists(reply, layers, {1.5, std::numeric_limits<double>::infinity()});
    EXPECT_EQ(reply.at("visible"), json({true, false, false, false, false, true, false}));
    // Entries without a colour, and the 7 that is no layer at all, become null instead of being
    // skipped, so a position in the palette still matches the layer's index.
    EXPECT_EQ(reply.at("palette"), json({"#111111", "#222222", "#333333", "#444444", "#555555", nullptr, nullptr}));
    EXPECT_EQ(reply.at("radii"), json({1.5, nullptr}));
}

TEST_F(EnableJobTest, ActivationAndThenASizeChangeRoundTrip) {
    const std::uint64_t session = open();
    const std::string original = text_of(session, 0);
    const std::uint64_t job = begun(session);
    auto previewed = preview(job);
    ASSERT_TRUE(previewed) << reason(previewed);
    EXPECT_EQ(previewed->at("canApply"), true);
    EXPECT_EQ(previewed->at("visible"), json({true, false, true}));
    EXPECT_EQ(previewed->at("palette"), json({"#112233", "#445566", "#778899"}));
    EXPECT_EQ(previewed->at("radii").size(), 6u);
    EXPECT_EQ(previewed->at("stones")[5].at("owner70a"), "image");
    // The preview leaves the project at revision 0; the apply below moves it to 1.
    EXPECT_EQ(previewed->at("revision"), 0);

    auto snapshot = apply(job);
    ASSERT_TRUE(snapshot) << reason(snapshot);
    EXPECT_TRUE(gone(job));
    EXPECT_EQ(snapshot->at("revision"), 1);
    const std::string activated = text_of(session, 1);
    auto saved = validate_project_save_g139(activated);
    ASSERT_TRUE(saved) << reason(saved);
    EXPECT_EQ(*saved, "qms70a");

    // The saved file opens as a mixed project whose stones all carry identity and owner.
    DocumentSessions reopened_sessions;
    auto reopened = parse_native_document(kEnableOwner, activated);
    ASSERT_TRUE(reopened) << reason(reopened);
    const json& stones = reopened->document->at("base").at("stones");
    ASSERT_EQ(stones.size(), 6u);
    for (const json& stone : stones) {
        EXPECT_TRUE(stone.contains("id70a") && stone.contains("owner70a")) << stone;
    }

    // Undo gives back the original bytes.
    ASSERT_TRUE(commit_transaction_locked(sessions, ProjectTransaction{TransactionOperation::undo, {}, kEnableOwner, session, 1},
                                          make_cancel_flag()));
    // Undo counts as a further change: the content is that of revision 0, but the revision goes on
    // from 1 to 2.
    EXPECT_EQ(text_of(session, 2), original);

    // A size change on the activated project touches only the selected stone's own size.
    const std::uint64_t mixed = test::open_mixed_session(sessions.data, json::parse(activated),
                                                        activated.c_str());
    SizeRegistry size_registry;
    const OwnedSizesStates size_states{sessions, jobs, size_registry};
    // Selects index 1, the second stone, at revision 0 of the newly opened session.
    SizesBegin request{mixed, 0, {1}, StoneSizeName::SS6};
    auto sized = begin_owned_sizes(size_states, kEnableOwner, request, clock.now());
    ASSERT_TRUE(sized) << reason(sized);
    const std::uint64_t size_job = sized->at("job").get<std::uint64_t>();
    auto size_preview = preview_owned_sizes(size_states, kEnableOwner, size_job, clock.source());
    ASSERT_TRUE(size_preview) << reason(size_preview);
    auto size_snapshot = apply_owned_sizes(size_states, kEnableOwner, size_job, clock.source());
    ASSERT_TRUE(size_snapshot) << reason(size_snapshot);
    std::string expected = activated;
    const std::string stone = R"("owner70a":"image"})";
    // Finds the second stone by its last member and closing brace. If the first search fails, npos
    // + 1 wraps to 0, the second search fails as well, and the assertion below catches it.
    const std::size_t second = expected.find(stone, expected.find(stone) + 1);
    ASSERT_NE(second, std::string::npos);
    // Subtracting 1 puts the new member just before the closing brace, so the rest of the text
    // must be unchanged for the comparison to hold.
    expected.insert(second + stone.size() - 1, R"(,"size70a":"SS6")");
    EXPECT_EQ(text_of(mixed, 1), expected);
}

}  // namespace
}  // namespace corv
