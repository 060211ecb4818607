// Caches and registries behind a lock shared by every later call, storing an entry that finds no
// memory for it (an exception out of the store): the table is left as it was, and its lock usable,
// so that one failed store does not break the feature for the rest of the session. Each store is
// run again and again in a child process, failing its first allocation, then its second, and so
// on, until a run meets no failure.

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

// The program's operator new comes from job_listing_failures_test.cpp.
#include "common/allocation_failure_points.hpp"
#include "artwork/source_edit_registry.hpp"
#include "artwork/source_edit_sessions.hpp"
#include "editing/drop_checks.hpp"
#include "editing/drop_fixture.hpp"
#include "editing/edit_contexts.hpp"
#include "editing/retained_contexts.hpp"
#include "portrait/runtime_pool.hpp"
#include "repair/smart_repair_sessions.hpp"
#include "shell/file_grants.hpp"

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

// A clock that stands still: however slow the children, no session expires meanwhile.
MonotonicInstant still() { return MonotonicInstant{std::chrono::hours(1)}; }

struct SessionFixture {
    SmartRepairRegistry repairs;
    SourceEditing source_edits;
    Editing edits;
    SmartRepairBegin repair;
    SmartRepairBegin repair_with_image;
    SourceEditBegin source_edit;
    EditIdentity edit_identity{1, "p-1", 8, 5, 3};

    SessionFixture() {
        json request = {{"schema", 1},
                        {"algorithm", "smart-repair70w-session-v1"},
                        {"identity", {{"projectId", "p"}, {"sourceEpoch", 1}, {"layoutRevision", 2}, {"nonce", "n1"}}},
                        {"stones", json::array({{{"x", 10}, {"y", 10}}})},
                        {"options", {{"width", 100}, {"height", 100}}},
                        {"layers", json::array({{{"color", "#ff0000"}}})}};
        auto read = read_smart_repair_begin(request);
        EXPECT_TRUE(read) << read.error();
        if (read) repair = std::move(*read);
        request["image"] = {{"width", 30}, {"height", 20}, {"pixels", true}};
        read = read_smart_repair_begin(request);
        EXPECT_TRUE(read) << read.error();
        if (read) repair_with_image = std::move(*read);
        auto edit = read_source_edit_begin(json{{"identity",
                                                 {{"schema", 1},
                                                  {"projectId", "p-1"},
                                                  {"sourceRevision", 5},
                                                  {"sourceEpoch", 1},
                                                  {"layoutRevision", 2},
                                                  {"settingsKey", "{\"w\":100}"}}},
                                                {"width", 100},
                                                {"height", 100}});
        EXPECT_TRUE(edit) << edit.error();
        if (edit) source_edit = std::move(*edit);
    }
};

// One kind of session opening: the registry's lock, its sessions and the handle it gives next.
struct SessionCase {
    const char* name;
    std::function<bool(SessionFixture&)> open;  // true when it answered success
    std::function<PoisonableMutex&(SessionFixture&)> lock;
    std::function<std::size_t(SessionFixture&)> live;  // the sessions the registry holds
    // The points whose failure may end the child: those where a JSON container freed as the failure
    // unwinds finds no room for its destructor's stack (a Smart Repair begin's checked settings and
    // its answer).
    long ended_pinned = 0;
};

template <class Registry>
SessionCase session_case(const char* name, Registry SessionFixture::*registry, std::function<bool(SessionFixture&)> open,
                         long ended_pinned = 0) {
    return {name, std::move(open), [registry](SessionFixture& f) -> PoisonableMutex& { return (f.*registry).mutex; },
            [registry](SessionFixture& f) { return (f.*registry).sessions.size(); }, ended_pinned};
}

// After the opening: the registry usable, holding one session more when it answered success and
// as many as before otherwise; and the same opening, run again unfailed, succeeds.
TEST(RegistryInsertFailures, ASessionOpeningFailingAtAnyAllocationLeavesTheRegistryUsable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    const MonotonicClock clock = still;
    const SessionCase cases[] = {
        session_case("a Smart Repair session", &SessionFixture::repairs,
                     [](SessionFixture& f) { return begin_smart_repair_session(f.repairs, f.repair, still()).has_value(); },
                     4),
        session_case("a Smart Repair session with an image", &SessionFixture::repairs,
                     [](SessionFixture& f) {
                         return begin_smart_repair_session(f.repairs, f.repair_with_image, still()).has_value();
                     },
                     4),
        session_case("a source edit session", &SessionFixture::source_edits,
                     [](SessionFixture& f) {
                         return begin_source_edit_session(f.source_edits, f.source_edit, still()).has_value();
                     }),
        session_case("an edit context", &SessionFixture::edits,
                     [&clock](SessionFixture& f) {
                         return open_retained_context(
                                    f.edits, f.edit_identity, 3, clock, {"limit", "duplicate", "exhausted"},
                                    []() -> std::expected<void, std::string> { return {}; },
                                    [](const CancelFlag&) -> std::expected<std::shared_ptr<EditContext>, std::string> {
                                        auto context = std::make_shared<EditContext>();
                                        context->point_radii.assign(3, 1.5);
                                        return context;
                                    })
                             .has_value();
                     }),
    };
    for (const SessionCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = std::make_unique<SessionFixture>();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        bool answered = false;
        const test::AllocationSweep outcome = test::sweep_allocation_failures([&](long allocation) {
            if (!test::attempt_with_allocation_failing(allocation, [&] { answered = c.open(*f); }))
                return test::kAllocationNotReached;
            if (c.lock(*f).poisoned()) return kTablePoisoned;
            if (c.live(*f) != (answered ? 1u : 0u)) return kTableWrong;
            return !answered && !c.open(*f) ? kTableWrong : 0;
        });
        EXPECT_TRUE(test::sweep_found_no_fault(outcome, c.ended_pinned,
                                               "20: the registry's lock poisoned, 21: the registry holds another "
                                               "session or refuses the opening run again"));
    }
}

// The one pending file grant: what the slot holds, as the next pick, read or import sees it.
struct GrantState {
    bool held = false;
    std::uint64_t id = 0;
    std::uint64_t last = 0;
    bool operator==(const GrantState&) const = default;
};

GrantState grant_state(const Files& files) {
    return {files.grant != nullptr, files.grant ? files.grant->id : 0, files.last_grant_number};
}

struct GrantCase {
    const char* name;
    std::function<void(Files&)> prepare;
    std::function<bool(Files&)> step;  // true when it answered success
    GrantState answered;               // the slot after a step that answered success
};

// A grant issued or taken, failing at any allocation, leaves the slot as before the step or as the
// step's answer says, with its lock usable: a slot broken for want of memory would refuse every later
// pick and every import or project open by grant.
TEST(RegistryInsertFailures, AFileGrantStepFailingAtAnyAllocationLeavesTheSlotUsable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    const auto null_file = [] { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); };
    const auto pending = [&](Files& files) { ASSERT_TRUE(issue_file_grant(files, null_file())); };
    const auto issue = [&](Files& files) { return issue_file_grant(files, null_file()).has_value(); };
    const GrantCase cases[] = {
        {"a grant issued into an empty slot", [](Files&) {}, issue, {true, 1, 1}},
        {"a grant issued over a pending one", pending, issue, {true, 2, 2}},
        {"a grant refused, every id issued",
         [](Files& files) { files.last_grant_number = kMaxFileGrantId; }, issue, {}},
        {"a grant of another id refused", pending,
         [](Files& files) { return take_file_grant(files, 2).has_value(); }, {}},
    };
    for (const GrantCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto files = std::make_unique<Files>();
        c.prepare(*files);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const GrantState before = grant_state(*files);
        bool answered = false;
        const test::AllocationSweep outcome = test::sweep_allocation_failures([&](long allocation) {
            if (!test::attempt_with_allocation_failing(allocation, [&] { answered = c.step(*files); }))
                return test::kAllocationNotReached;
            if (files->mutex.poisoned()) return kTablePoisoned;
            return grant_state(*files) == (answered ? c.answered : before) ? 0 : kTableWrong;
        });
        EXPECT_TRUE(test::sweep_found_no_fault(outcome, 0,
                                               "20: the grants' lock poisoned, 21: the slot neither as before nor as "
                                               "answered"));
    }
}

}  // namespace
}  // namespace registry_insert_failures
}  // namespace corv
