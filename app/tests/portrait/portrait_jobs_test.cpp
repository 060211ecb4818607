// The portrait jobs state: a package operation begins only when nothing else holds the state, its
// hold clears the flag, and the exit step cancels only a recorded job.

#include "portrait/portrait_jobs.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corv {
namespace {

void poison_jobs(PortraitJobs& jobs) {
    try {
        auto guard = jobs.mutex.lock();
        throw std::runtime_error("holder failed inside");
    } catch (const std::runtime_error&) {
    }
}

TEST(PortraitJobs, PackageOperationsExcludeEachOtherAndRunningJobs) {
    PortraitJobs jobs;
    {
        auto first = begin_package_operation(jobs);
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(is_cancelled(jobs.package_operation)) << "the flag is held set";
        const auto second = begin_package_operation(jobs);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error(), kPortraitOperationBusyText);
        EXPECT_TRUE(is_cancelled(jobs.package_operation)) << "a refused begin leaves the holder's flag";
    }
    EXPECT_FALSE(is_cancelled(jobs.package_operation)) << "dropping the hold clears the flag";
    EXPECT_TRUE(begin_package_operation(jobs).has_value());

    jobs.running = RunningPortraitJob{3, make_cancel_flag()};
    const auto during_job = begin_package_operation(jobs);
    ASSERT_FALSE(during_job.has_value());
    EXPECT_EQ(during_job.error(), kPortraitOperationBusyText);
    EXPECT_FALSE(is_cancelled(jobs.package_operation));

    jobs.running.reset();
    poison_jobs(jobs);
    const auto poisoned = begin_package_operation(jobs);
    ASSERT_FALSE(poisoned.has_value());
    EXPECT_EQ(poisoned.error(), kPortraitOperationUnavailableText);
}

TEST(PortraitJobs, ExitCancelsOnlyARecordedJob) {
    PortraitJobs jobs;
    cancel_running_portrait_job(jobs);  // an empty slot: nothing to do
    EXPECT_FALSE(is_cancelled(jobs.package_operation));
    EXPECT_FALSE(is_cancelled(jobs.status_query));

    const CancelFlag flag = make_cancel_flag();
    jobs.running = RunningPortraitJob{7, flag};
    cancel_running_portrait_job(jobs);
    EXPECT_TRUE(is_cancelled(flag));

    const CancelFlag later = make_cancel_flag();
    jobs.running = RunningPortraitJob{8, later};
    poison_jobs(jobs);
    cancel_running_portrait_job(jobs);  // a poisoned lock is skipped
    EXPECT_FALSE(is_cancelled(later));
}

}  // namespace
}  // namespace corv
