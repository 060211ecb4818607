// Closing a session ends the owned jobs registered for it, and only those: flags raised, entries and
// listings gone at once; a step still running stops on the flag, and a commit with it is refused.

#include "owned/owned_session_close.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/manual_clock.hpp"
#include "common/reason.hpp"
#include "common/reply_text_value.hpp"
#include "document/document_sessions.hpp"
#include "document/read_model_fixtures.hpp"
#include "owned/glyph_jobs.hpp"
#include "owned/mixed_editing_fixtures.hpp"
#include "owned/owned_colors_job.hpp"
#include "owned/owned_enable_job.hpp"
#include "owned/owned_generation_job.hpp"
#include "owned/owned_image_job.hpp"
#include "owned/owned_repair_job.hpp"
#include "owned/owned_sizes_job.hpp"
#include "owned/owned_stones_job.hpp"
#include "owned/owned_portrait_fixtures.hpp"
#include "owned/owned_portrait_job.hpp"
#include "owned/portrait_previews.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

constexpr const char* kClosingOwner = test::kMixedOwner;

struct OwnedSessionCloseTest : ::testing::Test {
    testing::ManualClock clock;
    DocumentSessionsState sessions;
    FilledJobs jobs;
    ColorJobRegistry colors;
    GlyphRegistry glyphs;
    PortraitRegistry portraits;
    ImageRegistry images;
    EnableRegistry enables;
    SizeRegistry sizes;
    StoneEditRegistry stones;
    RepairRegistry repairs;
    GenerationRegistry generations;

    OwnedJobRegistries registries() {
        return {jobs, colors, glyphs, portraits, images, enables, sizes, stones, repairs, generations};
    }
    std::uint64_t open() { return test::open_mixed_session(sessions.data, test::plain_mixed_candidate()); }
    std::uint64_t open_mixed() { return test::open_session(sessions.data, test::mixed_project(4), kClosingOwner); }

    std::uint64_t begin_enable(std::uint64_t session) {
        auto reply = begin_owned_enable({sessions, jobs, enables}, kClosingOwner, session, 0, clock.now());
        EXPECT_TRUE(reply) << reason(reply);
        return reply ? reply->at("job").get<std::uint64_t>() : 0;
    }
    std::uint64_t begin_sizes(std::uint64_t session) {
        const SizesBegin begin{session, 0, {0}, StoneSizeName::SS6};
        auto reply = begin_owned_sizes({sessions, jobs, sizes}, kClosingOwner, begin, clock.now());
        EXPECT_TRUE(reply) << reason(reply);
        return reply ? reply->at("job").get<std::uint64_t>() : 0;
    }
    std::expected<void, std::string> close(std::uint64_t session, std::uint64_t revision = 0) {
        return close_project_and_owned_jobs(sessions, registries(), kClosingOwner, session, revision);
    }
    bool listed(std::uint64_t job) { return jobs.jobs.contains(job); }
    template <class Registry>
    CancelFlag flag_of(Registry& registry, std::uint64_t job) {
        auto it = registry.jobs.find(job);
        return it == registry.jobs.end() ? nullptr : it->second.cancel;
    }
};

TEST_F(OwnedSessionCloseTest, TheClosedSessionsJobsEndAndOthersRun) {
    const std::uint64_t closing = open();
    const std::uint64_t kept = open();
    const std::uint64_t closing_mixed = open_mixed();
    const std::uint64_t enable = begin_enable(closing);
    const std::uint64_t other = begin_enable(kept);
    const std::uint64_t sized = begin_sizes(closing_mixed);
    const CancelFlag enable_flag = flag_of(enables, enable);
    const CancelFlag other_flag = flag_of(enables, other);
    ASSERT_TRUE(enable_flag && other_flag);
    ASSERT_EQ(jobs.jobs.size(), 3u);

    // A refused close touches nothing.
    EXPECT_EQ(close(closing, 1).error(), "Native document owner or revision mismatch");
    EXPECT_FALSE(is_cancelled(enable_flag));
    EXPECT_TRUE(listed(enable));

    ASSERT_TRUE(close(closing)) << "close";
    EXPECT_TRUE(is_cancelled(enable_flag));
    EXPECT_FALSE(enables.jobs.contains(enable));
    EXPECT_FALSE(listed(enable));
    // The job of the other session runs on; so does the other kind's job of another session.
    EXPECT_FALSE(is_cancelled(other_flag));
    EXPECT_TRUE(enables.jobs.contains(other));
    EXPECT_TRUE(listed(other));
    EXPECT_TRUE(sizes.jobs.contains(sized));

    // Closing the mixed session ends its sizes job, with the same job slot freed at once.
    ASSERT_TRUE(close(closing_mixed));
    EXPECT_FALSE(sizes.jobs.contains(sized));
    EXPECT_FALSE(listed(sized));
    EXPECT_EQ(jobs.jobs.size(), 1u);

    // A commit carrying the closed job's flag is refused for the flag, before the session lookup.
    ProjectTransaction transaction;
    transaction.owner = kClosingOwner;
    transaction.session = closing;
    EXPECT_EQ(commit_transaction_locked(sessions, transaction, enable_flag).error(),
              "Native project transaction cancelled");
    EXPECT_EQ(close(closing).error(), "Native document session unavailable");

    // The kept job still previews and applies.
    OwnedEnableStates kept_states{sessions, jobs, enables};
    auto preview = preview_owned_enable_job(kept_states, kClosingOwner, other, OwnedEnableServices{clock.source()});
    ASSERT_TRUE(preview) << reason(preview);
    auto applied = test::reply_value(apply_owned_enable(kept_states, kClosingOwner, other, clock.source()));
    ASSERT_TRUE(applied) << reason(applied);
    EXPECT_EQ(applied->at("revision"), 1u);
}

// Portraits keep their project in the entry's context, and are listed in FilledJobs under their own
// key only while they generate.
TEST_F(OwnedSessionCloseTest, PortraitsOfTheSessionEndWithIt) {
    const std::uint64_t closing = open();
    const std::uint64_t kept = open();
    auto portrait = [&](std::uint64_t id, std::uint64_t session) {
        auto state = std::make_shared<RetainedPortraitPreview>();
        state->context.owner = kClosingOwner;
        state->context.session = session;
        const CancelFlag flag = make_cancel_flag();
        portraits.jobs.emplace(id, PortraitEntry{std::move(state), clock.now(), flag});
        jobs.jobs.emplace(id, flag);
        return flag;
    };
    const CancelFlag generating = portrait(1, closing);
    const CancelFlag other = portrait(2, kept);
    ASSERT_TRUE(close(closing));
    EXPECT_TRUE(is_cancelled(generating));
    EXPECT_FALSE(portraits.jobs.contains(1));
    EXPECT_FALSE(listed(1));
    EXPECT_FALSE(is_cancelled(other));
    EXPECT_TRUE(portraits.jobs.contains(2));
    EXPECT_TRUE(listed(2));
}

// A portrait's begin captures its project, gives the sessions lock back and only then stores its
// entry: a close that runs between the two finds nothing to end, so the store looks for the session
// again and ends its own job.
TEST_F(OwnedSessionCloseTest, APortraitBegunAcrossTheCloseEndsItself) {
    const std::uint64_t session = test::open_portrait_session(sessions.data, test::portrait_project_text());
    auto context = capture_activation_context(sessions.data, test::kPortraitOwner, session, 0);
    ASSERT_TRUE(context) << reason(context);
    ASSERT_TRUE(close_project_and_owned_jobs(sessions, registries(), test::kPortraitOwner, session, 0));
    portrait_request::Begin begin;
    begin.session = session;
    begin.interpretation = "p06-p10-p12-mask-only-v1";
    begin.subject_kind = "people";
    begin.shadow_lift = 30;
    PortraitJobs resources;
    auto begun = store_owned_portrait_begin({sessions, portraits, resources, jobs}, test::kPortraitOwner, begin,
                                            std::move(*context), clock.now());
    EXPECT_TRUE(portraits.jobs.empty()) << "no entry of the closed session is left for the sweep";
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(), "Native document session unavailable");
    EXPECT_TRUE(jobs.jobs.empty());
}

// A close that lands while a preview computes: the computation stops on the raised flag, and the job
// is gone afterwards.
TEST_F(OwnedSessionCloseTest, APreviewRunningDuringTheCloseStops) {
    const std::uint64_t session = open();
    const std::uint64_t job = begin_enable(session);
    OwnedEnableServices services{clock.source()};
    services.run = [&](const ActivationContext& context, const CancelFlag& cancel) {
        EXPECT_TRUE(close(session));
        return run_owned_enable(context, cancel);
    };
    auto preview = preview_owned_enable_job({sessions, jobs, enables}, kClosingOwner, job, services);
    EXPECT_EQ(preview.error(), "Native mixed activation cancelled");
    EXPECT_TRUE(enables.jobs.empty());
    EXPECT_TRUE(jobs.jobs.empty());
}

}  // namespace
}  // namespace corv
