// An adoption that fails by an exception at any one of its allocations (no memory for it) leaves no
// session behind that nobody could close: the page learns a new session's id only from the
// adoption's answer, so a failed answer must find the sessions as they were, and the sessions lock
// usable for the next adoption. Each adoption is run again and again in a child process, failing
// its first allocation, then its second, and so on, until a run meets no failure.

#include <cstddef>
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
constexpr int kAdoptedWrongly = 7;        // a taken adoption answered no new session of the text at revision 0
constexpr int kNextAdoptionRefused = 8;   // the next adoption, unfailed, was refused
static_assert(test::kEndedOutOfMemory > kNextAdoptionRefused && test::kAllocationNotReached < kSessionsPoisoned);

struct AdoptionFixture {
    DocumentSessionsState sessions;
    std::string text;

    std::expected<json, std::string> adopt() {
        return adopt_generated_design_task(text, false, std::nullopt, kAdopter, sessions);
    }
};

// Taken: the answer names a new session at revision 0 that holds the adopted text byte for byte
// and is counted by its size, and no other session came with it.
bool adopted_as_answered(const AdoptionFixture& f, const json& answer, std::size_t sessions_before,
                         std::uint64_t bytes_before) {
    const json* session = member(answer, "session");
    const json* revision = member(answer, "revision");
    if (f.sessions.data.sessions.size() != sessions_before + 1 || session == nullptr ||
        !session->is_number_unsigned() || revision == nullptr || *revision != 0) {
        return false;
    }
    const auto adopted = f.sessions.data.sessions.find(session->get<std::uint64_t>());
    return adopted != f.sessions.data.sessions.end() && adopted->second.opened_text == f.text &&
           f.sessions.data.total_document_bytes == bytes_before + f.text.size();
}

int adoption_failing_at(AdoptionFixture& f, long allocation) {
    const std::uint64_t bytes_before = f.sessions.data.total_document_bytes;
    std::optional<std::expected<json, std::string>> answer;
    if (!test::attempt_with_allocation_failing(allocation, [&] { answer.emplace(f.adopt()); }))
        return test::kAllocationNotReached;
    if (f.sessions.mutex.poisoned()) return kSessionsPoisoned;
    if (answer && *answer) {
        if (!adopted_as_answered(f, **answer, 0, bytes_before)) return kAdoptedWrongly;
    } else if (!f.sessions.data.sessions.empty() || f.sessions.data.total_document_bytes != bytes_before ||
               !f.sessions.data.gestures.empty()) {
        // Refused or thrown: whatever the adoption inserted is gone again with its bytes.
        return kSessionLeftOpen;
    }
    // The next adoption, unfailed, is taken in full: its session holds the text and is counted, and
    // it is the only one added.
    const std::size_t sessions_next = f.sessions.data.sessions.size();
    const std::uint64_t bytes_next = f.sessions.data.total_document_bytes;
    auto next = f.adopt();
    if (!next) return kNextAdoptionRefused;
    return adopted_as_answered(f, *next, sessions_next, bytes_next) ? 0 : kAdoptedWrongly;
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
    // The ends are the JSON values the adoption frees as its failures unwind, pinned: one more is an
    // allocation in a step that must not fail.
    EXPECT_TRUE(test::sweep_found_no_fault(sweep, 11,
                                           "2: thrown out of the probe, 3: no limit set, 4: a thread started, 5: the "
                                           "sessions lock poisoned, 6: a session left open, 7: adopted wrongly, 8: the "
                                           "next adoption refused"));
    // Unfailed, the adoption still answers the new session's snapshot.
    auto adopted = f.adopt();
    ASSERT_TRUE(adopted) << adopted.error();
    EXPECT_EQ(member_or_null(*adopted, "revision"), 0);
    EXPECT_EQ(f.sessions.data.sessions.size(), 1U);
    EXPECT_TRUE(adopted_as_answered(f, *adopted, 0, 0)) << "the adopted text held and counted";
}

}  // namespace
}  // namespace design_adoption_failures
}  // namespace corv
