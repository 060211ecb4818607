// The quick portrait's registration: the contract before the id, one portrait at a time, the
// cancellation table's limits, the package flag, clean-up by flag identity, a cancelled result
// discarded, and poisoned locks.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/reason.hpp"
#include "portrait/quick_portrait.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// A request the contract accepts, so refusals in the tests come from the id, the registries or the
// locks unless a case spoils it. The job id is passed separately and is not part of the request.
PortraitRequest quick_request() {
    PortraitRequest r;
    r.schema = 1;
    r.algorithm = std::string(kPortraitAlgorithm);
    r.interpretation = "p06-p10-p12-mask-only-v1";
    r.subject_kind = "other";
    r.rgb.assign(640 * 640 * 3, 0);
    r.source_sha256 = std::string(64, '0');
    r.physical = {100, 100, 2.8, 0.2, 0.6, 100, 0, 0, "SS10"};
    return r;
}

// 2^53 - 1 = 9007199254740991. Up to here a double holds every integer exactly; from 2^53 on,
// neighbouring ids could merge in a reader that stores numbers as doubles.
constexpr std::uint64_t kLargestId = (std::uint64_t{1} << 53) - 1;

// Each case prepares the registries, the request or the id, then registers once. An accepted call
// must appear in both registries under one shared flag and leave both on release; a refused one
// must leave them as they were.
TEST(QuickPortrait, AdmitsOneCallAtATime) {
    struct Case {
        const char* name;
        // A plain function pointer, so the case lambdas cannot capture. Whatever they change
        // arrives by reference, including the id.
        void (*prepare)(PortraitJobs&, FilledJobs&, PortraitRequest&, std::uint64_t&);
        std::string expected;
    };
    const Case cases[] = {
        {"the largest id", [](PortraitJobs&, FilledJobs&, PortraitRequest&, std::uint64_t& id) { id = kLargestId; }, ""},
        {"2^53", [](PortraitJobs&, FilledJobs&, PortraitRequest&, std::uint64_t& id) { id = kLargestId + 1; },
         "Unsupported portrait job identity"},
        {"the contract before the id",
         [](PortraitJobs&, FilledJobs&, PortraitRequest& r, std::uint64_t& id) {
             id = kLargestId + 1;
             r.schema = 2;
         },
         "Unsupported native portrait contract"},
        {"a portrait running",
         [](PortraitJobs& p, FilledJobs&, PortraitRequest&, std::uint64_t&) {
             // The running id is 99 and the call uses 7, so a running portrait blocks other ids
             // too.
             p.running = RunningPortraitJob{99, make_cancel_flag()};
         },
         std::string(kPortraitStillFinishingText)},
        {"the id listed already",
         [](PortraitJobs&, FilledJobs& f, PortraitRequest&, std::uint64_t& id) { f.jobs.emplace(id, make_cancel_flag()); },
         std::string(kPortraitStillFinishingText)},
        {"four jobs listed",
         [](PortraitJobs&, FilledJobs& f, PortraitRequest&, std::uint64_t&) {
             // Ids 100 to 103 do not include the call's 7, so the refusal comes from the number
             // listed, not from a duplicate id.
             for (std::uint64_t k = 100; k < 104; ++k) f.jobs.emplace(k, make_cancel_flag());
         },
         std::string(kPortraitStillFinishingText)},
        {"three jobs listed",
         [](PortraitJobs&, FilledJobs& f, PortraitRequest&, std::uint64_t&) {
             // Three entries leave room for one more, which makes four the limit.
             for (std::uint64_t k = 100; k < 103; ++k) f.jobs.emplace(k, make_cancel_flag());
         },
         ""},
        {"the package being installed",
         [](PortraitJobs& p, FilledJobs&, PortraitRequest&, std::uint64_t&) { p.package_operation->store(true); },
         std::string(kPortraitResourcesInstallingText)},
    };
    for (const Case& c : cases) {
        PortraitJobs portraits;
        FilledJobs filled;
        PortraitRequest request = quick_request();
        std::uint64_t id = 7;
        c.prepare(portraits, filled, request, id);
        // Taken after prepare and before the call, so a refusal is compared with the prepared
        // state rather than an empty one.
        const auto before_running = portraits.running;
        const std::size_t before_listed = filled.jobs.size();
        const auto registered = register_quick_portrait(portraits, filled, request, id);
        EXPECT_EQ(reason(registered), c.expected) << c.name;
        if (registered) {
            EXPECT_EQ(filled.jobs.at(id), registered->cancel) << c.name;
            ASSERT_TRUE(portraits.running.has_value());
            EXPECT_EQ(portraits.running->job_id, id);
            EXPECT_EQ(portraits.running->cancel, registered->cancel);
            EXPECT_TRUE(release_quick_portrait(portraits, filled, *registered).has_value());
            EXPECT_FALSE(portraits.running.has_value()) << c.name;
            EXPECT_FALSE(filled.jobs.contains(id)) << c.name;
        } else {
            // A refusal changes neither registry.
            EXPECT_EQ(filled.jobs.size(), before_listed) << c.name;
            EXPECT_EQ(portraits.running.has_value(), before_running.has_value()) << c.name;
            if (before_running) {
                EXPECT_EQ(portraits.running->cancel, before_running->cancel) << c.name;
            }
        }
    }
}

// While id 5 runs, both a new id and the same id are refused, and the first flag stays in both
// registries. The second half checks release against entries that have changed hands.
TEST(QuickPortrait, SecondCallLeavesTheFirstRegistration) {
    PortraitJobs portraits;
    FilledJobs filled;
    const auto first = register_quick_portrait(portraits, filled, quick_request(), 5);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(reason(register_quick_portrait(portraits, filled, quick_request(), 6)), kPortraitStillFinishingText);
    EXPECT_EQ(reason(register_quick_portrait(portraits, filled, quick_request(), 5)), kPortraitStillFinishingText);
    EXPECT_EQ(filled.jobs.size(), 1u);
    EXPECT_EQ(filled.jobs.at(5), first->cancel);
    EXPECT_EQ(portraits.running->cancel, first->cancel);

    // Clean-up leaves entries that are no longer this call's.
    const CancelFlag other = make_cancel_flag();
    // The id stays 5 but the flag is another one. A release that matched on id alone would remove
    // a job belonging to someone else.
    filled.jobs[5] = other;
    portraits.running->cancel = other;
    // Finding nothing of its own to remove still counts as success.
    ASSERT_TRUE(release_quick_portrait(portraits, filled, *first).has_value());
    EXPECT_EQ(filled.jobs.at(5), other);
    EXPECT_TRUE(portraits.running.has_value());
}

// The portrait is cancelled through the shared job table. Release removes the entries first, yet
// finish still sees the cancellation because the registration keeps the flag.
TEST(QuickPortrait, CancelledResultIsDiscardedAndTheIdFreed) {
    PortraitJobs portraits;
    FilledJobs filled;
    const auto registered = register_quick_portrait(portraits, filled, quick_request(), 11);
    ASSERT_TRUE(registered.has_value());
    const auto cancelled = cancel_filled_job(filled, 11);
    ASSERT_TRUE(cancelled.has_value() && *cancelled);
    ASSERT_TRUE(release_quick_portrait(portraits, filled, *registered).has_value());
    // Even a finished portrait is dropped once its flag is set; the next check shows that a
    // failure's own text is replaced as well.
    EXPECT_EQ(reason(finish_quick_portrait(*registered, CheckedPortrait{json{{"revision", 3u}}, {}})),
              kCancelledPortraitDiscardedText);
    EXPECT_EQ(reason(finish_quick_portrait(*registered, std::unexpected(std::string("Portrait cancelled")))),
              kCancelledPortraitDiscardedText);
    EXPECT_TRUE(register_quick_portrait(portraits, filled, quick_request(), 11).has_value());
}

// The registration is built by hand with a clear flag, since finishing needs no registry. Without
// a cancellation, a failure's text passes through unchanged.
TEST(QuickPortrait, ReplyEchoesTheJobIdOrTheFailure) {
    const QuickPortraitRegistration registration{kLargestId, make_cancel_flag()};
    const auto reply = finish_quick_portrait(registration, CheckedPortrait{json{{"revision", 3u}}, {}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result["jobId"].get<std::uint64_t>(), kLargestId);
    // The id must be stored as an unsigned integer, not as text or a floating-point number.
    EXPECT_TRUE(reply->result["jobId"].is_number_unsigned());
    EXPECT_EQ(reason(finish_quick_portrait(registration, std::unexpected(std::string("Portrait pixel identity mismatch")))),
              "Portrait pixel identity mismatch");
}

// The exception leaves while the guard is held, so the guard is destroyed during unwinding, and
// that poisons the mutex. The exception is swallowed so the test can go on.
void poison_lock(PoisonableMutex& mutex) {
    try {
        auto guard = mutex.lock();
        throw std::runtime_error("holder failed inside");
    } catch (const std::runtime_error&) {
    }
}

// One lock is poisoned per round, and either is enough to refuse both registering and releasing.
// Portrait 3 is still running when id 4 is tried, so the expected text also shows that a poisoned
// lock is reported ahead of the busy slot.
TEST(QuickPortrait, PoisonedLocksRefuse) {
    for (const bool slot_broken : {true, false}) {
        PortraitJobs portraits;
        FilledJobs filled;
        const auto registered = register_quick_portrait(portraits, filled, quick_request(), 3);
        ASSERT_TRUE(registered.has_value());
        poison_lock(slot_broken ? portraits.mutex : filled.mutex);
        EXPECT_EQ(reason(register_quick_portrait(portraits, filled, quick_request(), 4)), kPoisonedLockText);
        EXPECT_EQ(reason(release_quick_portrait(portraits, filled, *registered)), kPoisonedLockText);
    }
}

}  // namespace
}  // namespace corv
