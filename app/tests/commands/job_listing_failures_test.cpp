// The steps that list a job in a shared table before its work starts, failing by an exception at
// any one of their allocations (no memory for it), leave that table as it was and usable: a table
// broken for want of memory in one start would refuse every later job of every kind. Each start is
// run again and again in a child process, failing its first allocation, then its second, and so on,
// until a run meets no failure.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "artwork/project_fixtures.hpp"
#include "artwork/project_image_import.hpp"
#include "common/allocation_failure_sweep.hpp"
#include "common/job_registry.hpp"
#include "common/reason.hpp"
#include "document/session_opening.hpp"
#include "export/export_job.hpp"
#include "jobs/source_uploads.hpp"
#include "portrait/quick_portrait.hpp"
#include "project/project_edit.hpp"
#include "project/session_fixtures.hpp"

namespace corv {
// Named apart: the test programs are built as unity sources, where other files' names are in sight.
namespace job_listing_failures {
namespace {

using test::reason;

constexpr const char* kOwner = "main";
constexpr std::uint64_t kGrant = 7;
constexpr std::uint64_t kJob = 41;

// The child's answers.
constexpr int kJobsPoisoned = 20;     // the table of every kind's live jobs poisoned
constexpr int kListedWrongly = 21;    // a failed start left a job listed or the table otherwise changed
constexpr int kAnsweredUnlisted = 22;  // a start answered success without its job listed with its flag
constexpr int kSessionsPoisoned = 23;
constexpr int kPortraitSlotPoisoned = 24;

// The job ids a table lists and the flag instance of each.
using Listing = std::map<std::uint64_t, const std::atomic<bool>*>;

Listing listing_of(const FilledJobs& jobs) {
    Listing listing;
    for (const auto& [id, flag] : jobs.jobs) listing.emplace(id, flag.get());
    return listing;
}

struct ListingFixture {
    DocumentSessionsState sessions;
    std::uint64_t session = 0;
    FilledJobs jobs;
    test::TempFile file{test::Bytes{1, 2, 3}};
    TakeFileGrant take_grant;
    PortraitJobs portraits;
    PortraitRequest portrait;
    SourceUploads uploads;
    BoundsUploads bounds;  // swept by every upload start
    bool jobs_broken = false;  // the job table's lock was broken before the start

    ListingFixture() {
        session = test::open_document_session(sessions.data, kOwner, test::new_project_document().dump());
        take_grant = [this](std::uint64_t) -> std::expected<UniqueFd, std::string> { return file.open(); };
        portrait.schema = 1;
        portrait.algorithm = std::string(kPortraitAlgorithm);
        portrait.interpretation = "p06-p10-p12-mask-only-v1";
        portrait.subject_kind = "other";
        portrait.rgb.assign(640 * 640 * 3, 0);
        portrait.source_sha256 = std::string(64, '0');
        portrait.physical = {100, 100, 2.8, 0.2, 0.6, 100, 0, 0, "SS10"};
    }
    // Fills the table to its limit with jobs of other kinds.
    void fill_table() {
        for (std::uint64_t id = 100; jobs.jobs.size() < kFilledJobLimit; ++id) jobs.jobs.emplace(id, make_cancel_flag());
    }
};

// What a start gives: nullopt when it answered a failure, else the job and the flag it listed.
using Started = std::optional<std::pair<std::uint64_t, CancelFlag>>;

struct ListingCase {
    const char* name;
    std::function<void(ListingFixture&)> prepare;
    std::function<Started(ListingFixture&)> start;
    bool refused = false;  // the start, unfailed, is refused (the table is full)
    // The points whose failure may end the child: those where a JSON container freed as the failure
    // unwinds finds no room for its destructor's stack (the export's copies of the owner model).
    long ended_pinned = 0;
};

// The table after the start: as before it, or, when the start answered success, with its job
// listed under its own flag; usable either way.
int check_listing(ListingFixture& f, const Listing& before, const Started& started) {
    if (f.jobs.mutex.poisoned() != f.jobs_broken) return kJobsPoisoned;
    if (f.sessions.mutex.poisoned()) return kSessionsPoisoned;
    if (f.portraits.mutex.poisoned()) return kPortraitSlotPoisoned;
    Listing expected = before;
    if (started) expected.emplace(started->first, started->second.get());
    if (listing_of(f.jobs) == expected) return 0;
    return started ? kAnsweredUnlisted : kListedWrongly;
}

TEST(JobListingFailures, AStartFailingAtAnyAllocationLeavesTheJobTableAsItWasAndUsable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    const auto image_import = [](ListingFixture& f) -> Started {
        auto started =
            start_project_image_import(f.sessions, f.jobs, kOwner, {f.session, 0, kGrant, kJob}, f.take_grant);
        if (!started) return std::nullopt;
        return std::make_pair(started->job_id, started->task.cancel);
    };
    const auto cutting_export = [](ListingFixture& f) -> Started {
        auto started = start_export_job(f.sessions, f.jobs, kOwner, f.session, 0, kJob);
        if (!started) return std::nullopt;
        return std::make_pair(kJob, started->cancel);
    };
    const auto listed_job = [](ListingFixture& f) -> Started {
        auto cancel = list_filled_job(f.jobs, kJob, "Native preparation job limit or duplicate job ID");
        if (!cancel) return std::nullopt;
        return std::make_pair(kJob, *cancel);
    };
    const auto quick_portrait = [](ListingFixture& f) -> Started {
        auto registered = register_quick_portrait(f.portraits, f.jobs, f.portrait, kJob);
        if (!registered) return std::nullopt;
        return std::make_pair(kJob, registered->cancel);
    };
    const auto source_upload = [](ListingFixture& f) -> Started {
        const MonotonicInstant now{};
        const StaleUploadSweepSet sweep{.bounds = &f.bounds, .source = &f.uploads};
        if (!register_source_upload(f.jobs, f.uploads, sweep, kJob, new_pending_upload(16, now, true), now))
            return std::nullopt;
        return std::make_pair(kJob, f.uploads.uploads.at(kJob).cancel);
    };
    const auto nothing = [](ListingFixture&) {};
    const auto full = [](ListingFixture& f) { f.fill_table(); };
    const auto id_taken = [](ListingFixture& f) { f.jobs.jobs.emplace(kJob, make_cancel_flag()); };
    const ListingCase cases[] = {
        {"an image import", nothing, image_import},
        {"an image import refused at the limit", full, image_import, true},
        {"a cutting export", nothing, cutting_export, false, 3},
        {"a cutting export refused at the limit", full, cutting_export, true, 3},
        {"a cutting export refused for a listed id", id_taken, cutting_export, true, 3},
        {"a job listed with a fresh flag (source preparations, lettering)", nothing, listed_job},
        {"a job listing refused at the limit", full, listed_job, true},
        {"a quick portrait", nothing, quick_portrait},
        {"a quick portrait refused at the limit", full, quick_portrait, true},
        // Holding the portrait slot, it meets a broken job table: the slot stays usable.
        {"a quick portrait refused for a broken job table",
         [](ListingFixture& f) {
             test::break_lock(f.jobs.mutex);
             f.jobs_broken = true;
         },
         quick_portrait, true},
        {"a source upload", nothing, source_upload},
        {"a source upload refused at the limit", full, source_upload, true},
        // Holding the job table, it meets a broken registry: the table stays usable.
        {"a source upload refused for a broken registry it sweeps",
         [](ListingFixture& f) { test::break_lock(f.bounds.mutex); }, source_upload, true},
        {"a source upload refused for its broken registry",
         [](ListingFixture& f) { test::break_lock(f.uploads.mutex); }, source_upload, true},
        // The edit unlists its job whether it commits or not: only its refusal is a start alone.
        {"a project edit refused at the limit", full,
         [](ListingFixture& f) -> Started {
             (void)run_project_edit(f.jobs, f.sessions, {kOwner, f.session, 0, kJob, edit::Rename{"Renamed"}});
             return std::nullopt;
         },
         true},
    };
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = std::make_unique<ListingFixture>();
        c.prepare(*f);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const Listing before = listing_of(f->jobs);
        {
            // The start unfailed, in a child of its own: listed, or refused with the table unchanged.
            const int code = exit_code_where_threads_are_refused([&] {
                const Started started = c.start(*f);
                if (started.has_value() == c.refused) return kListedWrongly;
                return check_listing(*f, before, started);
            });
            ASSERT_EQ(code, 0);
        }
        Started started;
        const test::AllocationSweep outcome = test::sweep_allocation_failures([&](long allocation) {
            started.reset();
            if (!test::attempt_with_allocation_failing(allocation, [&] { started = c.start(*f); }))
                return test::kAllocationNotReached;
            return check_listing(*f, before, started);
        });
        EXPECT_TRUE(test::sweep_found_no_fault(outcome, c.ended_pinned,
                                               "20: the job table poisoned, 21: a failed start changed the table, 22: "
                                               "a start answered without its job listed, 23: the sessions lock poisoned, 24: "
                                               "the portrait slot poisoned"));
    }
}

// A quick portrait's release holds the portrait slot while it takes the job table. A broken table's
// sentence is worded once the slot is given back: a release that finds no memory for it must leave
// the slot usable for the next portrait and the package's operations.
TEST(JobListingFailures, AReleaseMeetingABrokenJobTableLeavesThePortraitSlotUsable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    ListingFixture f;
    auto registered = register_quick_portrait(f.portraits, f.jobs, f.portrait, kJob);
    ASSERT_TRUE(registered) << reason(registered);
    test::break_lock(f.jobs.mutex);
    const test::AllocationSweep outcome = test::sweep_allocation_failures([&](long allocation) {
        std::optional<std::expected<void, std::string>> released;
        if (!test::attempt_with_allocation_failing(
                allocation, [&] { released.emplace(release_quick_portrait(f.portraits, f.jobs, *registered)); }))
            return test::kAllocationNotReached;
        if (f.portraits.mutex.poisoned()) return kPortraitSlotPoisoned;
        if (released && (*released || released->error() != kPoisonedLockText)) return kListedWrongly;
        return 0;
    });
    EXPECT_TRUE(test::sweep_found_no_fault(outcome, 0, "21: the release answered otherwise, 24: the portrait slot poisoned"));
}

}  // namespace
}  // namespace job_listing_failures
}  // namespace corv
