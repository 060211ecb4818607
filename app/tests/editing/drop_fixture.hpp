#pragma once
// Settings, stones and contexts of the drop tests: SS10 stones (2.8 mm, hole allowance 0.2 mm,
// effective gap 0.51 mm, pitch 3.51 mm) on a 200 x 200 mm frame unless a test says otherwise.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "common/physical_fixture.hpp"

#include "editing/drop_context.hpp"

namespace corv::testing {

inline PhysicalSettings drop_settings(double diameter = 2.8, double hole_extra = 0.2, double gap = 0) {
    return test::physical(200, 200, diameter, hole_extra, gap, 100);
}

inline nlohmann::json at(double x, double y) { return nlohmann::json{{"x", x}, {"y", y}}; }

// A built and profiled context; the test fails when either step does.
inline OrdinaryDropContext drop_context_of(const nlohmann::json& points, std::vector<std::uint64_t> selected = {},
                                           const PhysicalSettings& s = drop_settings(),
                                           std::string_view profile = "", CancelFlag cancel = make_cancel_flag()) {
    auto context = build_ordinary_drop_context(stones_of(points), selected, s, std::move(cancel));
    EXPECT_TRUE(context) << context.error();
    if (!context) return OrdinaryDropContext{};
    auto profiled = init_drop_context(*context, profile);
    EXPECT_TRUE(profiled) << profiled.error();
    return std::move(*context);
}

}  // namespace corv::testing
