// The steps that list a job in a shared table before its work starts, failing by an exception at
// any one of their allocations (no memory for it), leave that table as it was and usable: a table
// broken for want of memory in one start would refuse every later job of every kind. Each start is
// run again and again in a child process, failing its first allocation, then its second, and so on,
// until a run meets no failure.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "artwork/project_fixtures.hpp"
#include "artwork/project_image_import.hpp"
#include "common/allocation_failure_sweep.hpp"
#include "common/job_registry.hpp"
#include "common/reason.hpp"
#include "document/session_opening.hpp"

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

    ListingFixture() {
        session = test::open_document_session(sessions.data, kOwner, test::new_project_document().dump());
        take_grant = [this](std::uint64_t) -> std::expected<UniqueFd, std::string> { return file.open(); };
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
};

// The table after the start: as before it, or, when the start answered success, with its job
// listed under its own flag; usable either way.
int check_listing(ListingFixture& f, const Listing& before, const Started& started) {
    if (f.jobs.mutex.poisoned()) return kJobsPoisoned;
    if (f.sessions.mutex.poisoned()) return kSessionsPoisoned;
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
    const ListingCase cases[] = {
        {"an image import", [](ListingFixture&) {}, image_import},
        {"an image import refused at the limit", [](ListingFixture& f) { f.fill_table(); }, image_import, true},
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
        // A start frees no JSON value while it holds a lock.
        EXPECT_TRUE(test::sweep_found_no_fault(outcome, 0,
                                               "20: the job table poisoned, 21: a failed start changed the table, 22: "
                                               "a start answered without its job listed, 23: the sessions lock poisoned"));
    }
}

}  // namespace
}  // namespace job_listing_failures
}  // namespace corv
