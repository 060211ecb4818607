// Caches and registries behind a lock shared by every later call, storing an entry that finds no
// memory for it (an exception out of the store): the table is left as it was, and its lock usable,
// so that one failed store does not break the feature for the rest of the session. Each store is
// run again and again in a child process, failing its first allocation, then its second, and so
// on, until a run meets no failure.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

// The program's operator new comes from job_listing_failures_test.cpp.
#include "common/allocation_failure_points.hpp"
#include "editing/drop_checks.hpp"
#include "editing/drop_fixture.hpp"
#include "portrait/runtime_pool.hpp"

namespace corv {
// Named apart: the test programs are built as unity sources, where other files' names are in sight.
namespace registry_insert_failures {
namespace {

using nlohmann::json;

// The child's answers.
constexpr int kTablePoisoned = 20;
constexpr int kTableWrong = 21;  // the table holds another entry, or a later store or look-up fails

struct CacheFixture {
    DropTrigCache trig;
    // A layout stone with seven decimals: a candidate near it needs an exact frame of a new scale.
    OrdinaryDropContext drop = testing::drop_context_of(json::array({testing::at(50.0000001, 50)}));
    const json candidate = testing::at(53.51, 50);
    PortraitRuntimeFiles files;
    const EngineCacheKey key = engine_cache_key("digest", SubjectKind::People, files);
};

// The candidate against the layout stone: 53.51 - 50.0000001 is less than the pitch, so not clear.
bool candidate_refused(CacheFixture& f) {
    DropWorkCounter work;
    auto clear = check_stone_clearance(f.drop, f.candidate, f.drop.index, work);
    return clear && !*clear;
}

struct CacheCase {
    const char* name;
    std::function<void(CacheFixture&)> store;
    std::function<int(CacheFixture&)> check;  // after the store: 0, or the fault's code
    // The points whose failure may end the child: those where a JSON container freed as the failure
    // unwinds finds no room for its destructor's stack (the clearance test's own values).
    long ended_pinned = 0;
};

TEST(RegistryInsertFailures, ACacheStoreFailingAtAnyAllocationLeavesTheCacheUsable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    // The process's portrait pool is made on first use: here, before any child.
    (void)lookup_cached_evidence(EngineCacheKey{});
    const CacheCase cases[] = {
        {"a drop's trigonometric value",
         [](CacheFixture& f) { (void)store_drop_trig(f.trig, DropTrigKind::sine, 0.5, 0.25); },
         [](CacheFixture& f) {
             if (f.trig.mutex.poisoned()) return kTablePoisoned;
             auto held = lookup_drop_trig(f.trig, DropTrigKind::sine, 0.5);
             if (!held || (*held && **held != 0.25)) return kTableWrong;
             if (!store_drop_trig(f.trig, DropTrigKind::sine, 0.5, 0.25)) return kTableWrong;
             held = lookup_drop_trig(f.trig, DropTrigKind::sine, 0.5);
             return held && *held == 0.25 ? 0 : kTableWrong;
         }},
        {"a drop's exact frame of a new scale", [](CacheFixture& f) { (void)candidate_refused(f); },
         [](CacheFixture& f) {
             if (f.drop.exact.frames->mutex.poisoned()) return kTablePoisoned;
             return candidate_refused(f) && f.drop.exact.frames->frames.size() == 2 ? 0 : kTableWrong;
         },
         6},
        {"a portrait run's evidence",
         [](CacheFixture& f) { store_cached_evidence("digest", SubjectKind::People, f.files, EngineHandles{}); },
         [](CacheFixture& f) {
             if (portrait_runtime_pool().lock.poisoned()) return kTablePoisoned;
             store_cached_evidence("digest", SubjectKind::People, f.files, EngineHandles{});
             return lookup_cached_evidence(f.key) ? 0 : kTableWrong;
         }},
    };
    for (const CacheCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = std::make_unique<CacheFixture>();
        ASSERT_EQ(f->drop.exact.frames->frames.size(), 1u);
        const test::AllocationSweep outcome = test::sweep_allocation_failures([&](long allocation) {
            if (!test::attempt_with_allocation_failing(allocation, [&] { c.store(*f); }))
                return test::kAllocationNotReached;
            return c.check(*f);
        });
        EXPECT_TRUE(test::sweep_found_no_fault(outcome, c.ended_pinned,
                                               "20: the cache's lock poisoned, 21: the cache holds another entry "
                                               "or refuses a later store"));
    }
}

}  // namespace
}  // namespace registry_insert_failures
}  // namespace corv
