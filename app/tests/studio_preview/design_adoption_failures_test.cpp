// An adoption that fails by an exception at any one of its allocations (no memory for it) leaves no
// session behind that nobody could close: the page learns a new session's id only from the
// adoption's answer, so a failed answer must find the sessions as they were, and the sessions lock
// usable for the next adoption. Each adoption is run again and again in a child process, failing
// its first allocation, then its second, and so on, until a run meets no failure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/allocation_failure_sweep.hpp"
#include "common/json_access.hpp"
#include "studio_preview/adoption_fixtures.hpp"
#include "studio_preview/design_adoption.hpp"

namespace corv {
// Named apart: the test programs are built as unity sources, where other files' names are in sight.
namespace design_adoption_failures {
namespace {

using nlohmann::json;

constexpr std::string_view kAdopter = "main";

// The child's answers besides those of exit_code_where_threads_are_refused and the sweep's own.
constexpr int kSessionsPoisoned = 5;
constexpr int kSessionLeftOpen = 6;       // a failed adoption left a session (or its bytes) behind
constexpr int kAdoptedWrongly = 7;        // a successful adoption answered no new session at revision 0
constexpr int kNextAdoptionRefused = 8;   // the next adoption, unfailed, was refused
static_assert(test::kEndedOutOfMemory > kNextAdoptionRefused && test::kAllocationNotReached < kSessionsPoisoned);

struct AdoptionFixture {
    DocumentSessionsState sessions;
    std::string text;

    std::expected<json, std::string> adopt() {
        return adopt_generated_design_task(text, false, std::nullopt, kAdopter, sessions);
    }
};

int adoption_failing_at(AdoptionFixture& f, long allocation) {
    const std::uint64_t bytes_before = f.sessions.data.total_document_bytes;
    std::optional<std::expected<json, std::string>> answer;
    if (!test::attempt_with_allocation_failing(allocation, [&] { answer.emplace(f.adopt()); }))
        return test::kAllocationNotReached;
    if (f.sessions.mutex.poisoned()) return kSessionsPoisoned;
    if (answer && *answer) {
        // Taken: exactly one session, the one the answer names, at revision 0.
        const json* session = member(**answer, "session");
        const json* revision = member(**answer, "revision");
        if (f.sessions.data.sessions.size() != 1 || session == nullptr || !session->is_number_unsigned() ||
            !f.sessions.data.sessions.contains(session->get<std::uint64_t>()) || revision == nullptr ||
            *revision != 0) {
            return kAdoptedWrongly;
        }
    } else if (!f.sessions.data.sessions.empty() || f.sessions.data.total_document_bytes != bytes_before ||
               !f.sessions.data.gestures.empty()) {
        // Refused or thrown: whatever the adoption inserted is gone again with its bytes.
        return kSessionLeftOpen;
    }
    auto next = f.adopt();
    return next && f.sessions.data.sessions.size() == (answer && *answer ? 2U : 1U) ? 0 : kNextAdoptionRefused;
}

TEST(DesignAdoptionFailures, AnAdoptionFailingAtAnyAllocationLeavesNoSessionNobodyCanClose) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    // A design without effects, registered as it is. One with Scatter effects takes the same road
    // after its composition, whose twenty-odd thousand allocations only come before the session.
    AdoptionFixture f;
    f.text = effect_test::text_of_design(effect_test::reviewed_design(json::array()));
    const test::AllocationSweep sweep =
        test::sweep_allocation_failures([&](long allocation) { return adoption_failing_at(f, allocation); });
    EXPECT_EQ(sweep.fault, 0) << "failing allocation " << sweep.fault_at
                              << " (2: thrown out of the probe, 3: no limit set, 4: a thread started, 5: the sessions "
                                 "lock poisoned, 6: a session left open, 7: adopted wrongly, 8: the next adoption "
                                 "refused, 256 on: ended by a signal)";
    if (sweep.fault == 0) {
        EXPECT_GT(sweep.allocations, 0) << "the adoption allocates";
        EXPECT_LT(sweep.ended, sweep.allocations / 2) << "most failures are answered";
    }
    // Unfailed, the adoption still answers the new session's snapshot.
    auto adopted = f.adopt();
    ASSERT_TRUE(adopted) << adopted.error();
    EXPECT_EQ(member_or_null(*adopted, "revision"), 0);
    EXPECT_EQ(f.sessions.data.sessions.size(), 1U);
}

}  // namespace
}  // namespace design_adoption_failures
}  // namespace corv
