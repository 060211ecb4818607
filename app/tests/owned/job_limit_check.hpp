#pragma once
// The listed-jobs limit as an owned job's begin meets it: four jobs of any kind listed, and the begin
// is refused before it registers anything or draws an identity.

#include <cstdint>

#include <gtest/gtest.h>

#include "common/reason.hpp"
#include "common/job_registry.hpp"

namespace corv::test {

// Lists four jobs in `jobs`, then checks that `begin()` answers the limit sentence and leaves
// `registry` empty with its identity counter where it stood.
template <class Registry, class Begin>
void expect_begin_refused_at_job_limit(FilledJobs& jobs, const Registry& registry, Begin begin) {
    for (std::uint64_t id = 1; id <= 4; ++id) jobs.jobs.emplace(id, make_cancel_flag());
    const std::uint64_t counter = registry.counter;
    EXPECT_EQ(reason(begin()), "Native job limit reached");
    EXPECT_TRUE(registry.jobs.empty());
    EXPECT_EQ(registry.counter, counter);
}

}  // namespace corv::test
