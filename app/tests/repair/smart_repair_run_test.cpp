// The run task of a Smart Repair session: one calculation at a time, on the prepared settings with
// the session's cancel flag, and a slot that is given back on every way out.

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/reason.hpp"
#include "repair/repair_fixture.hpp"
#include "repair/smart_repair_sessions.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

constexpr const char* kNotPrepared = "Smart Repair source is not prepared";

// The fixture starts without prepared settings, so a test that wants the calculation to be reached
// has to call prepare() first. The default request is an analyze run with protectManual off and no
// proposal.
struct SmartRepairRunTask : ::testing::Test {
    SmartRepairSession session;
    // The clock returns the same instant on each call, so no outcome here depends on elapsed time.
    MonotonicClock clock = [] { return MonotonicInstant{}; };
    SmartRepairRunRequest request{"analyze", make_shared_json(json{{"protectManual", false}}), nullptr, std::nullopt};

    SmartRepairRunTask() {
        session.identity = {"p", 1, 2, "n"};
        session.stones = make_shared_json(json::array({test::repair_stone(40, 40), test::repair_stone(44, 40)}));
        session.options = make_shared_json(json::object());
        session.layers = make_shared_json(json::array());
        session.color_settings = make_shared_json(json());
    }
    // Stores the settings straight into the session in place of the preparation step. They are
    // held as const, so a run that needs another cancel flag has to take a copy.
    void prepare() {
        session.prepared = std::make_shared<const SmartRepairSettings>(test::outlined_repair_settings({{"mode", "fill"}}));
    }
    // The session's own identity is passed back in, so a stale answer in these tests comes from a
    // cancelled session and not from a mismatched identity.
    std::expected<json, std::string> run(const RepairCalculation& calculation) {
        return run_smart_repair_calculation(session, session.identity, clock, request, calculation);
    }
    // Leaves the calculation argument out, so the function's default calculation runs; for analyze
    // its answer contains metrics.
    std::expected<json, std::string> run() { return run_smart_repair_calculation(session, session.identity, clock, request); }
};

TEST_F(SmartRepairRunTask, NotPreparedIsRefusedWithoutKeepingTheSlot) {
    EXPECT_EQ(kNotPrepared, reason(run()));
    // The repeat is the real check. A slot kept by the first refusal would turn this answer into
    // the one about an active calculation.
    EXPECT_EQ(kNotPrepared, reason(run()));
    EXPECT_FALSE(session.calculation_active.load());
    EXPECT_EQ(0u, session.run_count.load());
    prepare();
    const auto analysis = run();
    ASSERT_TRUE(analysis) << analysis.error();
    EXPECT_TRUE(analysis->contains("metrics"));
    EXPECT_EQ(1u, session.run_count.load());
}

// The calculation works on its own copy of the settings that shares the session's cancel flag.
TEST_F(SmartRepairRunTask, TheCalculationSeesTheSessionsFlagAndStones) {
    prepare();
    const auto seen = run([&](std::span<const json> stones, const SmartRepairSettings& settings, const json& run_settings,
                              std::string_view operation, const json* proposal, const IdentityProof* proofs)
                              -> std::expected<json, std::string> {
        EXPECT_EQ(2u, stones.size());
        EXPECT_EQ(settings.cancel, session.cancel);
        // A different address shows that the run works on a copy, while the line above shows that
        // the copy carries the session's flag.
        EXPECT_NE(&settings, session.prepared.get());
        EXPECT_EQ(false, run_settings["protectManual"]);
        EXPECT_EQ("analyze", operation);
        EXPECT_EQ(nullptr, proposal);
        EXPECT_EQ(nullptr, proofs);
        // Read from inside the calculation, this shows the slot is held while it runs; the check
        // after the run shows it was given back.
        EXPECT_TRUE(session.calculation_active.load());
        return json{{"seen", true}};
    });
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_FALSE(session.calculation_active.load());
}

TEST_F(SmartRepairRunTask, SecondRunWhileCalculatingIsRefusedAtOnce) {
    prepare();
    // The two promises fix the order without sleeping: entered reports that the first run is
    // inside its calculation, and leave keeps it there until the second run has been answered.
    std::promise<void> entered;
    std::promise<void> leave;
    auto left = leave.get_future().share();
    std::thread first([&] {
        const auto answer = run([&](auto&&...) -> std::expected<json, std::string> {
            entered.set_value();
            left.wait();
            return json{{"first", true}};
        });
        EXPECT_TRUE(answer) << reason(answer);
    });
    entered.get_future().wait();
    // The first run cannot finish before leave is set further down, so a second run that waited
    // for the slot would hang the test here.
    EXPECT_EQ("Smart Repair calculation is already active; no queue was created.", reason(run()));
    EXPECT_TRUE(session.calculation_active.load());
    leave.set_value();
    // The slot is given back on the first thread after its calculation returns, so the flag can be
    // checked only once that thread has been joined.
    first.join();
    EXPECT_FALSE(session.calculation_active.load());
    EXPECT_TRUE(run());
    // The refused run never reached the prepared settings.
    EXPECT_EQ(2u, session.run_count.load());
}

TEST_F(SmartRepairRunTask, AThrowingCalculationLeavesTheSessionUsable) {
    prepare();
    // Keeps the pointer so that the check below can tell the same settings object from an equal
    // replacement.
    const auto before = session.prepared;
    EXPECT_EQ("Smart Repair task ended abnormally: boom",
              reason(run([](auto&&...) -> std::expected<json, std::string> { throw std::runtime_error("boom"); })));
    EXPECT_FALSE(session.calculation_active.load());
    EXPECT_EQ(before, session.prepared);
    // A failed calculation must not cancel the session, or the plain run that follows would be
    // refused.
    EXPECT_FALSE(is_cancelled(session.cancel));
    EXPECT_TRUE(run());
}

// A release during the calculation: the engine stops at its next check, and a value finished
// anyway is dropped by the final session check.
TEST_F(SmartRepairRunTask, ReleaseDuringTheCalculation) {
    prepare();
    const auto stopped = run([&](std::span<const json> stones, const SmartRepairSettings& settings, const json& run_settings,
                                 std::string_view operation, const json* proposal, const IdentityProof* proofs) {
        // The release raises the flag that the settings copy shares, so the real engine called
        // next sees it and answers with its own cancel message.
        cancel_smart_repair_session(session);
        return build_smart_repair_proposal(stones, settings, run_settings, operation, proposal, proofs);
    });
    EXPECT_EQ("Smart Repair cancelled", reason(stopped));
    EXPECT_FALSE(session.calculation_active.load());

    SmartRepairSession& s = session;
    // A raised flag stays raised, so the second half needs a new one, and the settings are
    // prepared again to go with it.
    s.cancel = make_cancel_flag();
    prepare();
    // This calculation ignores the flag and returns a value, so the refusal has to come from the
    // check made after it.
    const auto dropped = run([&](auto&&...) -> std::expected<json, std::string> {
        cancel_smart_repair_session(session);
        return json{{"late", true}};
    });
    EXPECT_EQ(std::string(kStaleRepairSession), reason(dropped));
    EXPECT_EQ(std::string(kStaleRepairSession), reason(run()));
}

}  // namespace
}  // namespace corv
