// The prepared pipeline's two tables, each behind a lock every later prepared command takes: a
// finish, or a copy of a job record, that fails by an exception at any one of its allocations (no
// memory for it) leaves both tables as every later taker may find them, and their locks usable, so
// that one failed step does not refuse every later prepared source or job. Each step is run again
// and again in a child process, failing its first allocation, then its second, and so on, until a
// run meets no failure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

// This program's operator new, which counts the allocations.
#include "common/allocation_failure_sweep.hpp"
#include "artwork/prepared_fixture.hpp"
#include "artwork/prepared_sources.hpp"

namespace corv {
// Named apart: the test programs are built as unity sources, where other files' names are in sight.
namespace prepared_failures {
namespace {

using nlohmann::json;
using prepared_fixture::Desk;
using prepared_fixture::PreparedInputs;
using prepared_fixture::prepared_inputs;

// The child's answers.
constexpr int kSourcesPoisoned = 20;
constexpr int kJobsPoisoned = 21;
constexpr int kListingPoisoned = 22;  // the table of listed jobs, or the uploads
constexpr int kSourceLeft = 23;       // a failed finish left a source (or a record) behind
constexpr int kAnsweredUnkept = 24;   // a finish answered success without its source and record
constexpr int kNextStepWrong = 25;    // the same step, run again unfailed, answered otherwise

constexpr std::string_view kMissing = "Unknown prepared final-color job";

TEST(PreparedFailures, AJobRecordCopyFailingAtAnyAllocationLeavesTheJobTableUsable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    Desk d;
    const PreparedInputs in = prepared_inputs(7, "outline", "outline-generation70w-v1");
    d.upload(in);
    ASSERT_TRUE(d.finish(in, prepared_fixture::editor_policy()));
    PreparedJobRegistry& jobs = *d.prepared.jobs;
    // The copy's own text: every member a later generation reads.
    const auto text_of = [](const std::expected<PreparedJobRecord, std::string>& copy) {
        if (!copy) return "refused: " + copy.error();
        return copy->math_profile + " " + copy->options.dump() + " " + copy->settings.dump() + " " +
               std::to_string(copy->policy.editor) + (copy->cancel ? " flagged" : " unflagged");
    };
    for (const std::uint64_t id : {std::uint64_t{7}, std::uint64_t{8}}) {
        SCOPED_TRACE(id == 7 ? "a kept record" : "a missing record");
        const std::string expected = text_of(copy_prepared_job(jobs, id, kMissing));
        const test::AllocationSweep sweep = test::sweep_allocation_failures([&](long allocation) {
            if (!test::attempt_with_allocation_failing(allocation, [&] { (void)copy_prepared_job(jobs, id, kMissing); }))
                return test::kAllocationNotReached;
            if (jobs.mutex.poisoned()) return kJobsPoisoned;
            return text_of(copy_prepared_job(jobs, id, kMissing)) == expected ? 0 : kNextStepWrong;
        });
        // The ends are the JSON values of a copy made in part, freed as its failure unwinds.
        EXPECT_TRUE(test::sweep_found_no_fault(sweep, id == 7 ? 2 : 0,
                                               "21: the job table poisoned, 25: the next copy answered otherwise"));
    }
}

// After a finish of `in` that answered `answer` (none when it failed by an exception): every lock
// usable; on success its source and record kept, on failure neither.
int check_finish(Desk& d, const PreparedInputs& in, const std::optional<std::expected<json, std::string>>& answer) {
    if (d.prepared.sources->mutex.poisoned()) return kSourcesPoisoned;
    if (d.prepared.jobs->mutex.poisoned()) return kJobsPoisoned;
    if (d.filled.mutex.poisoned() || d.uploads.mutex.poisoned()) return kListingPoisoned;
    const bool kept_source = !d.prepared.sources->table.sources.empty();
    const bool kept_record = d.prepared.jobs->jobs.contains(in.identity.job_id);
    if (answer && *answer) {
        return kept_source && kept_record && d.filled.jobs.contains(in.identity.job_id) ? 0 : kAnsweredUnkept;
    }
    return kept_source || kept_record ? kSourceLeft : 0;
}

TEST(PreparedFailures, AFinishFailingAtAnyAllocationLeavesNoSourceBehindAndBothTablesUsable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    // An editor's finish: the creation, the default colour mode resolved, then the record.
    const PreparedInputs first = prepared_inputs(7, "outline", "outline-generation70w-v1");
    const PreparedInputs next = prepared_inputs(8, "outline", "outline-generation70w-v1");
    const auto reply_text = [](const std::expected<json, std::string>& reply) {
        if (!reply) return "refused: " + reply.error();
        json members = *reply;
        // The handle, the job, the count of creations begun and the time taken are the run's own;
        // the rest is the same for every finish.
        for (const char* own : {"handle", "jobId", "sourcePreparations", "nativeSourceMS"}) members.erase(own);
        return members.dump();
    };
    std::string expected;
    {
        Desk d;
        d.upload(first);
        expected = reply_text(d.finish(first, prepared_fixture::editor_policy()));
        ASSERT_FALSE(expected.starts_with("refused")) << expected;
    }
    Desk d;
    d.upload(first);
    d.upload(next);
    const test::AllocationSweep sweep = test::sweep_allocation_failures([&](long allocation) {
        std::optional<std::expected<json, std::string>> answer;
        if (!test::attempt_with_allocation_failing(
                allocation, [&] { answer.emplace(d.finish(first, prepared_fixture::editor_policy())); }))
            return test::kAllocationNotReached;
        if (const int outcome = check_finish(d, first, answer); outcome != 0) return outcome;
        // The next job's finish, unfailed, is taken in full beside whatever the first one left.
        const std::size_t sources_before = d.prepared.sources->table.sources.size();
        const auto again = d.finish(next, prepared_fixture::editor_policy());
        if (reply_text(again) != expected) return kNextStepWrong;
        return d.prepared.sources->table.sources.size() == sources_before + 1 && d.prepared.jobs->jobs.contains(8)
                   ? 0
                   : kAnsweredUnkept;
    });
    // The ends are the JSON values the finish frees (the source policy and dependency records it
    // compares, the colour result, the settings, the reply and the record's options), pinned: one
    // more is an allocation in a step that must not fail.
    EXPECT_TRUE(test::sweep_found_no_fault(sweep, 42,
                                           "20: the sources poisoned, 21: the job table poisoned, 22: the listing "
                                           "poisoned, 23: a source left, 24: answered unkept, 25: the next finish "
                                           "answered otherwise"));
}

}  // namespace
}  // namespace prepared_failures
}  // namespace corv
