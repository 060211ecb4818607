// A question to a retained drop context whose context expires while the work runs.

#include "editing/retained_drop.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "editing/drop_fixture.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(RetainedDropQuery, AContextExpiringDuringTheWorkGivesNoReply) {
    RetainedDropContext record;
    record.identity = EditIdentity{1, "editor-drop", 1, 1, 1};
    record.context = testing::drop_context_of(json::array({testing::at(10, 10)}));
    record.cancel = record.context.cancel;
    record.add_template = make_shared_json(json{{"color", 1}});
    const DropQuery query{"check", {DropChange{-1, 30, 30}}, 10};

    // The first reading of the clock is the start of the work, the next its end.
    const auto clock_ending_at = [&](MonotonicInstant::duration end) {
        auto calls = std::make_shared<int>(0);
        return MonotonicClock([&record, calls, end] { return record.created + (++*calls == 1 ? 0s : end); });
    };
    auto answered = run_drop_query(record, record.identity, query, clock_ending_at(119s));
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(*answered, json(true));
    EXPECT_EQ(run_drop_query(record, record.identity, query, clock_ending_at(120s)).error(),
              "Native drop context is stale, cancelled or expired");
    raise_cancel_flag(record.cancel);
    EXPECT_EQ(run_drop_query(record, record.identity, query, clock_ending_at(1s)).error(),
              "Native drop context is stale, cancelled or expired");
}

}  // namespace
}  // namespace corv
