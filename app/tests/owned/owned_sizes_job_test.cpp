/*
 * Runs the sizing job of mixed stones from begin through preview to apply, against session, job
 * and registry states held in the fixture and a clock that the tests move by hand. Begin checks
 * selection, palette and protection and registers the job; preview works out the resized stones
 * and keeps the result; apply takes that result to the project. A job is listed in two places
 * under one number, so the tests look at both after it ends. Steps refused after begin end the job
 * here, and a new begin is needed to go on.
 */
#include "owned/owned_sizes_job.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/manual_clock.hpp"
#include "common/reason.hpp"
#include "common/reply_text_value.hpp"
#include "document/read_model_fixtures.hpp"
#include "owned/mixed_editing_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;
using namespace std::chrono_literals;

constexpr const char* kSizingOwner = test::kOwner;
constexpr const char* kSelection = "Select existing mixed stones once each";
constexpr const char* kPalette = "Invalid retained native sizing palette";

struct SizesJobTest : ::testing::Test {
    testing::ManualClock clock;
    DocumentSessionsState sessions;
    FilledJobs jobs;
    SizeRegistry registry;

    // Built anew for each call. The tests inspect registry and jobs afterwards, so the bundle has
    // to refer to the fixture's members, not to copies of them.
    OwnedSizesStates states() { return {sessions, jobs, registry}; }
    std::uint64_t open(const json& document = test::mixed_project(4)) {
        return test::open_session(sessions.data, document);
    }
    std::expected<json, std::string> begin(std::uint64_t session, std::vector<std::uint64_t> selected,
                                           std::optional<StoneSizeName> target = StoneSizeName::SS6) {
        // The revision is fixed at 0, so this helper suits a session that has not been edited
        // since it was opened.
        return begin_owned_sizes(states(), kSizingOwner, SizesBegin{session, 0, std::move(selected), target}, clock.now());
    }
    std::uint64_t begun(std::uint64_t session, std::vector<std::uint64_t> selected,
                        std::optional<StoneSizeName> target = StoneSizeName::SS6) {
        auto reply = begin(session, std::move(selected), target);
        EXPECT_TRUE(reply) << reason(reply);
        // A refused begin is recorded as a failure but does not stop the test, which then goes on
        // with job 0.
        return reply ? reply->at("job").get<std::uint64_t>() : 0;
    }
    std::expected<json, std::string> preview(std::uint64_t job) {
        return preview_owned_sizes(states(), kSizingOwner, job, clock.source());
    }
    std::expected<json, std::string> apply(std::uint64_t job) {
        return test::reply_value(apply_owned_sizes(states(), kSizingOwner, job, clock.source()));
    }
    // Both lists must have dropped the job; an entry left in either one makes this false.
    bool gone(std::uint64_t job) { return !registry.jobs.contains(job) && !jobs.jobs.contains(job); }
};

TEST_F(SizesJobTest, TheSelectionNamesExistingMixedStonesOnce) {
    const std::uint64_t mixed = open();
    const std::uint64_t plain = open(test::artwork_project(2));
    // Filled with the distinct indices 0 to 50,000, so this row cannot be refused for a repeat.
    std::vector<std::uint64_t> too_many(50'001);
    for (std::size_t i = 0; i < too_many.size(); ++i) too_many[i] = i;
    const struct {
        const char* name;
        std::uint64_t session;
        std::vector<std::uint64_t> selected;
    } cases[] = {
        {"repeated", mixed, {1, 2, 1}},
        {"empty", mixed, {}},
        {"50,001 indices", mixed, too_many},
        {"index equal to the count", mixed, {4}},
        {"no mixed model", plain, {0}},
    };
    for (const auto& c : cases) EXPECT_EQ(begin(c.session, c.selected).error(), kSelection) << c.name;
    // None of the five refusals may leave a job behind.
    EXPECT_TRUE(registry.jobs.empty());
}

TEST_F(SizesJobTest, ThePaletteAndProtectionAreCheckedAtBegin) {
    using SizingChange = void (*)(json&);
    // The fixture has two layers, so seven more copies of the first make nine. "#12345" is one
    // digit short, while "#12345z" has the right length but a character outside hexadecimal.
    const struct {
        const char* name;
        SizingChange change;
        const char* sentence;
    } cases[] = {
        {"nine layers", [](json& d) { for (int i = 0; i < 7; ++i) d["base"]["layers"].push_back(d["base"]["layers"][0]); }, kPalette},
        {"hidden as text", [](json& d) { d["base"]["layers"][1]["hidden"] = "no"; }, kPalette},
        {"five digits", [](json& d) { d["base"]["layers"][0]["color"] = "#12345"; }, kPalette},
        {"not hexadecimal", [](json& d) { d["base"]["layers"][0]["color"] = "#12345z"; }, kPalette},
        {"protected stone", [](json& d) { d["base"]["stones"][2]["locked"] = true; },
         "Protected or manually moved stones cannot resize"},
    };
    for (const auto& c : cases) {
        // Values no file could bring in: the session's document is changed in place.
        const std::uint64_t session = open();
        c.change(test::live_document(sessions.data, session));
        // Stone 2 is the one the last row locks. The palette rows are refused whichever stone is
        // selected.
        auto reply = begin(session, {2});
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error(), c.sentence) << c.name;
        // Closing at revision 0 also shows that the refused begin did not advance the session.
        ASSERT_TRUE(close_document_session(sessions.data, kSizingOwner, session, 0));
    }
}

TEST_F(SizesJobTest, TheTargetIsOneOfTheTwelveNamesOrNothing) {
    const struct {
        json request;
        bool read;
    } cases[] = {
        {{{"operation", "begin"}, {"session", 1}, {"revision", 0}, {"selected", {0}}, {"target", "SS6"}}, true},
        {{{"operation", "begin"}, {"session", 1}, {"revision", 0}, {"selected", {0}}, {"target", nullptr}}, true},
        {{{"operation", "begin"}, {"session", 1}, {"revision", 0}, {"selected", {0}}}, true},
        {{{"operation", "begin"}, {"session", 1}, {"revision", 0}, {"selected", {0}}, {"target", "ss6"}}, false},
        {{{"operation", "begin"}, {"session", 1}, {"revision", 0}, {"selected", {0}}, {"target", 6}}, false},
        {{{"operation", "begin"}, {"session", 1}, {"revision", 0}, {"selected", {0}}, {"target", "SS7"}}, false},
        {{{"operation", "begin"}, {"session", 1}, {"revision", 0}, {"selected", {0}}, {"mode", "x"}}, false},
        {{{"operation", "preview"}, {"job", 1}}, true},
    };
    for (const auto& c : cases) {
        auto read = read_owned_sizes_request(c.request);
        EXPECT_EQ(read.has_value(), c.read) << c.request;
        // An absent target must read as no value, the same as an explicit null. The preview row
        // holds another alternative, so the type is tested before std::get.
        if (read && std::holds_alternative<sizes_request::Begin>(*read) && !c.request.contains("target")) {
            EXPECT_FALSE(std::get<sizes_request::Begin>(*read).target.has_value());
        }
    }
}

TEST_F(SizesJobTest, APreviewWritesTheSizeIntoCopiesOfTheSelectedStones) {
    const std::uint64_t session = open();
    // The indices are sent out of order and without a target, which covers both the order of the
    // result and the clearing of a size.
    const std::uint64_t job = begun(session, {3, 1}, std::nullopt);
    EXPECT_EQ(job, 8'000'000'000'001ULL);
    auto reply = preview(job);
    ASSERT_TRUE(reply) << reason(reply);
    // The expectation is built from a fresh fixture: stones stay in document order although 3 was
    // sent before 1, stones 0 and 2 are untouched, and a missing target appears as an explicit
    // null, not as an absent key.
    json expected_stones = test::mixed_project(4)["base"]["stones"];
    expected_stones[1]["size70a"] = nullptr;
    expected_stones[3]["size70a"] = nullptr;
    EXPECT_EQ(reply->at("stones"), expected_stones);
    EXPECT_EQ(reply->at("radii"), json({1.5, 1.5, 1.5, 1.5}));
    EXPECT_EQ(reply->at("canApply"), true);
    EXPECT_EQ(reply->at("palette"), json({"#112233", "#445566"}));
    EXPECT_EQ(reply->at("visible"), json({true, true}));
    EXPECT_EQ(reply->at("algorithm"), "owned-sizes-g157-v1");
    // Asking twice is refused and also costs the good first preview, since the job ends with it.
    EXPECT_EQ(preview(job).error(), "Native mixed size preview active or ready; no queue created");
    EXPECT_TRUE(gone(job));
}

TEST_F(SizesJobTest, AStoredPreviewThatFailsCannotBeApplied) {
    const std::uint64_t session = open();
    // SS40 stones 5 mm apart overlap their neighbours' holes.
    const std::uint64_t job = begun(session, {1}, StoneSizeName::SS40);
    auto reply = preview(job);
    ASSERT_TRUE(reply) << reason(reply);
    // The failed verdict is an answer, not an error: the preview can still be shown, and the
    // refusal comes at apply, which uses up the job.
    EXPECT_EQ(reply->at("canApply"), false);
    EXPECT_EQ(apply(job).error(), "Native size change has unsafe cutting holes; project retained");
    EXPECT_TRUE(gone(job));
}

// A preview or an apply that leaves by an exception answers the task's failure and ends the job as
// any failed step does, instead of leaving it listed and busy until the sweeper takes it: here a
// stone that is not an object (a JSON value of another kind) and a failure taking the kept preview.
TEST_F(SizesJobTest, AStepThatThrowsEndsTheJob) {
    const std::uint64_t session = open();
    std::uint64_t job = begun(session, {0});
    // Swapped in after begin has done its checks, so the bad stones are first met inside the
    // preview.
    registry.jobs.at(job).state->model.stones = std::make_shared<const json>(json::array({1, 2, 3, 4}));
    std::expected<json, std::string> answer;
    ASSERT_NO_THROW(answer = preview(job));
    EXPECT_EQ(reason(answer), kSizingTaskFailed);
    EXPECT_TRUE(gone(job));

    job = begun(session, {0});
    // This preview has to succeed, or apply would stop before it reaches the second clock reading.
    ASSERT_TRUE(preview(job));
    // The first reading is the re-check's; the second, taking the kept preview, fails.
    ASSERT_NO_THROW(
        answer = test::reply_value(apply_owned_sizes(states(), kSizingOwner, job, clock.source_failing_at(2))));
    EXPECT_EQ(reason(answer), kSizingTaskFailed);
    EXPECT_TRUE(gone(job));
    EXPECT_TRUE(begin(session, {0})) << "the project takes a new job at once";
}

TEST_F(SizesJobTest, TheJobEndsOnExpiryBusyWorkAndEdits) {
    const std::uint64_t session = open();
    std::uint64_t job = begun(session, {0});
    // The limit is inclusive: at exactly 120 seconds the job has already expired.
    clock.advance(120s);
    EXPECT_EQ(preview(job).error(), "Native mixed size preview expired");
    EXPECT_TRUE(gone(job));

    job = begun(session, {0});
    registry.jobs.at(job).state->busy = true;  // a preview still computing
    EXPECT_EQ(apply(job).error(), "Native mixed size work already active");
    EXPECT_TRUE(gone(job));

    job = begun(session, {0});
    ASSERT_TRUE(preview(job));
    // The rename moves the project past revision 0, which the job was begun on, so its ready
    // preview no longer fits the document.
    ASSERT_TRUE(test::rename_project(sessions, session, 0));
    EXPECT_EQ(apply(job).error(), "Native document owner or revision mismatch");
    EXPECT_TRUE(gone(job));
}

}  // namespace
}  // namespace corv
