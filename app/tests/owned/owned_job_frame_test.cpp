#include "owned/owned_job_frame.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/reason.hpp"

namespace corv {
namespace {

using test::reason;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A kind of one preview and one apply, with nothing but what the frame's steps read.
struct PreviewJob {
    std::string owner = "owner";
    std::uint64_t session = 1;
    std::uint64_t revision = 1;
    bool busy = false;
    std::optional<int> preview;
};
struct PreviewKind : OwnedJobIdentity<PreviewJob> {
    using State = PreviewJob;
    static constexpr OwnedKindTexts texts{.begin_lock = "begin lock", .lock = "lock", .resident = "resident",
                                          .mismatch = "mismatch", .cancelled = "cancelled", .expired = "expired",
                                          .exhausted = "exhausted", .duplicate = "duplicate",
                                          .begin_task = "begin task", .task = "task failed"};
    static constexpr OwnedIdentityRule identity{1, OwnedExhaustion::safe_integer};
    static constexpr OwnedPreviewTexts preview_texts{"queued", "unexpected", "active", "missing"};
};

// A preview whose copy for the work, or whose reply, cannot be made (no memory for it) must leave
// the registry usable: a poisoned one refuses every later step of the kind, and taking the job out
// would change nothing, so it stayed listed among the program's four jobs.
TEST(OwnedPreviewSteps, AStartOrReplyThatThrowsLeavesTheJobToBeTakenOut) {
    for (const bool in_start : {true, false}) {
        SCOPED_TRACE(in_start ? "start" : "reply");
        OwnedRegistry<PreviewKind> registry;
        FilledJobs jobs;
        const MonotonicInstant now{std::chrono::seconds(10)};
        const CancelFlag flag = make_cancel_flag();
        registry.jobs.emplace(5, OwnedEntry<PreviewKind>{std::make_shared<PreviewJob>(), now, flag});
        jobs.jobs.emplace(5, flag);
        if (in_start) {
            auto started = start_owned_preview<PreviewKind>(
                registry, "owner", 5, now, [](OwnedEntry<PreviewKind>&) -> int { throw std::bad_alloc(); });
            EXPECT_EQ(reason(started), "task failed");
            EXPECT_FALSE(registry.jobs.at(5).state->busy);
        } else {
            registry.jobs.at(5).state->busy = true;
            EXPECT_THROW(store_owned_preview<PreviewKind>(registry, "owner", 5, now, 1,
                                                          [](const int&) -> nlohmann::json { throw std::bad_alloc(); }),
                         std::bad_alloc);
        }
        EXPECT_FALSE(registry.mutex.poisoned());
        EXPECT_NE(take_out_owned_job<PreviewKind>(registry, jobs, "owner", 5), nullptr);
        EXPECT_TRUE(registry.jobs.empty());
        EXPECT_TRUE(jobs.jobs.empty());
    }
}

// A begin that leaves by an exception (no memory for a copy or the reply, a request value of another
// JSON kind) while it holds the sessions, the job table and the kind's registry must leave all three
// as they were and usable: a poisoned sessions lock refuses every project command, and an identity
// drawn by a begin that never happened would shift the next job's number.
TEST(OwnedBegin, AReadOrPreparationThatThrowsLeavesEveryTableAsItWas) {
    enum class Throws { none, reading, before_identity, after_identity };
    const struct {
        const char* name;
        Throws where;
    } cases[] = {
        {"reading the context", Throws::reading},
        {"preparing, before the identity", Throws::before_identity},
        {"preparing, after the identity", Throws::after_identity},
    };
    const MonotonicInstant now{std::chrono::seconds(10)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DocumentSessionsState sessions;
        DocumentSession session;
        session.owner = "owner";
        session.revision = 1;
        sessions.data.sessions.emplace(1, std::move(session));
        FilledJobs jobs;
        OwnedRegistry<PreviewKind> registry;
        registry.counter = 3;
        auto begin = [&](Throws where) {
            return begin_owned_job<PreviewKind>(
                sessions, jobs, registry, "owner", 1, 1, now,
                [&](DocumentSessions&) -> std::expected<int, std::string> {
                    if (where == Throws::reading) throw std::bad_alloc();
                    return 7;
                },
                [&](OwnedRegistry<PreviewKind>& locked, int,
                    const CancelFlag&) -> std::expected<OwnedBeginStep<PreviewJob>, std::string> {
                    if (where == Throws::before_identity) throw std::bad_alloc();
                    auto id = next_owned_identity(locked.counter, PreviewKind::identity, "exhausted");
                    if (!id) return std::unexpected(std::move(id.error()));
                    if (where == Throws::after_identity) throw std::bad_alloc();
                    return OwnedBeginStep<PreviewJob>{*id, std::make_shared<PreviewJob>(),
                                                      nlohmann::json{{"job", *id}}};
                });
        };
        EXPECT_THROW(begin(c.where), std::bad_alloc);
        EXPECT_FALSE(sessions.mutex.poisoned());
        EXPECT_FALSE(jobs.mutex.poisoned());
        EXPECT_FALSE(registry.mutex.poisoned());
        EXPECT_EQ(registry.counter, 3u);
        EXPECT_TRUE(registry.jobs.empty());
        EXPECT_TRUE(jobs.jobs.empty());

        // Every case runs to its end: a table that stops at its first failing case hides the rest.
        auto again = begin(Throws::none);
        EXPECT_TRUE(again) << again.error();
        if (!again) continue;
        EXPECT_EQ(again->at("job").get<std::uint64_t>(), 4u);
        EXPECT_TRUE(registry.jobs.contains(4));
        EXPECT_TRUE(jobs.jobs.contains(4));
    }
}

TEST(OwnedJobIdentity, KindsDrawFromTheirOwnBase) {
    struct Case {
        const char* name;
        OwnedIdentityRule rule;
        std::uint64_t counter;
        std::uint64_t id;           // 0: refused
        std::uint64_t counter_after;
    };
    const OwnedIdentityRule generation{4'000'000'000'001ULL, OwnedExhaustion::safe_integer, 0, kSafeIdentityLimit};
    const OwnedIdentityRule sizes{8'000'000'000'001ULL, OwnedExhaustion::counter_cap, 999'999'999'999ULL};
    const std::uint64_t last = kSafeIdentityLimit - 1 - 4'000'000'000'001ULL;  // counter of the last safe id
    const Case cases[] = {
        {"first", generation, 0, 4'000'000'000'001ULL, 1},
        {"second", generation, 1, 4'000'000'000'002ULL, 2},
        {"last safe identity", generation, last, kSafeIdentityLimit - 1, last + 1},
        {"2^53 spends the draw", generation, last + 1, 0, last + 2},
        {"counter at its maximum", generation, kMax, 0, kMax},
        {"capped kind", sizes, 5, 8'000'000'000'006ULL, 6},
        {"cap reached leaves the counter", sizes, 999'999'999'999ULL, 0, 999'999'999'999ULL},
    };
    for (const Case& c : cases) {
        std::uint64_t counter = c.counter;
        auto id = next_owned_identity(counter, c.rule, "exhausted");
        if (c.id == 0) {
            EXPECT_EQ(reason(id), "exhausted") << c.name;
        } else {
            EXPECT_EQ(id.value_or(0), c.id) << c.name;
        }
        EXPECT_EQ(counter, c.counter_after) << c.name;
    }
}

TEST(OwnedJobIdentity, ExpiryIsOneHundredTwentyWholeSeconds) {
    const MonotonicInstant begun{std::chrono::seconds(1000)};
    EXPECT_FALSE(owned_job_expired(begun, begun + std::chrono::milliseconds(119'999)));
    EXPECT_TRUE(owned_job_expired(begun, begun + std::chrono::seconds(120)));
    EXPECT_FALSE(owned_job_expired(begun, begun - std::chrono::seconds(5)));  // a clock that reads earlier
}

}  // namespace
}  // namespace corv
