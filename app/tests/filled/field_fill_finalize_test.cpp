// The placement core's centres go through the precision contract's finalisation unchanged: for
// settings of at most four decimals they already keep the exact pitch and the frame.

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"
#include "field_fill_finalize_cases.hpp"
#include "outline/precision_contract.hpp"
#include "outline/precision_request.hpp"

namespace corv {
namespace {

TEST(PlacementCoreFinalize, CentresNeedNoChange) {
    for (const v5_test::FinalizeCase& c : v5_test::finalize_cases()) {
        ASSERT_GT(c.points.size(), 20u) << c.name;
        nlohmann::json stones = nlohmann::json::array();
        for (const SeedPoint& p : c.points) stones.push_back({{"x", p.x}, {"y", p.y}});
        PrecisionRequest request;
        request.schema = 1;
        request.algorithm = std::string(kPrecisionAlgorithm);
        request.points = make_shared_json(stones);
        request.options = c.physical;
        request.enabled = true;
        request.max_movement_mm = 0.001;
        const auto reply = run_precision_operation(std::move(request), "finalize", false, make_cancel_flag());
        ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error();
        const nlohmann::json& metrics = reply->at("metrics");
        EXPECT_EQ(metrics.at("modified").get<std::uint64_t>(), 0u) << c.name;
        EXPECT_TRUE(metrics.at("final").at("pass").get<bool>()) << c.name;
    }
}

}  // namespace
}  // namespace corv
