// An inspection already run stands for a later one only when the later one would read exactly the
// same: the six options and every point's x and y, with no mixed-radius member.

#include "outline/precision_contract.hpp"

#include <memory>

#include <gtest/gtest.h>
#include "common/json.hpp"

namespace corv {
namespace {

using nlohmann::json;

PrecisionRequest inspection_request(json points) {
    PhysicalSettings options;
    options.width = 100;
    options.height = 100;
    options.diameter = 2.8;
    options.hole_extra = 0.2;
    options.gap = 0.6;
    options.density = 100;
    return make_precision_request(std::make_shared<const json>(std::move(points)), options, false);
}

TEST(KnownInspection, StandsOnlyForTheSameCentresAndOptions) {
    const json points = json::parse(R"([{"x":5,"y":5,"color":0,"anchorId":"a:0"},{"x":10.5,"y":5,"color":0}])");
    const PrecisionRequest first = inspection_request(points);
    const KnownInspection known{first.points, first.options, std::make_shared<const json>(json{{"pass", true}})};

    // Other members, an integer written as a float and another kind of number read the same.
    EXPECT_TRUE(same_inspection(known, inspection_request(json::parse(R"([{"x":5.0,"y":5},{"y":5,"x":10.5,"color":3}])"))));

    struct Case {
        const char* what;
        json points;
    };
    const Case cases[] = {
        {"a moved centre", json::parse(R"([{"x":5,"y":5},{"x":10.6,"y":5}])")},
        {"one point fewer", json::parse(R"([{"x":5,"y":5}])")},
        {"a radius", json::parse(R"([{"x":5,"y":5},{"x":10.5,"y":5,"radius":1}])")},
        {"a mixed size", json::parse(R"([{"x":5,"y":5},{"x":10.5,"y":5,"size70a":"SS6"}])")},
        {"a text centre", json::parse(R"([{"x":5,"y":5},{"x":"10.5","y":5}])")},
        {"a missing y", json::parse(R"([{"x":5,"y":5},{"x":10.5}])")},
    };
    for (const Case& c : cases) EXPECT_FALSE(same_inspection(known, inspection_request(c.points))) << c.what;

    PrecisionRequest gap = inspection_request(points);
    gap.options.gap = 0.61;
    EXPECT_FALSE(same_inspection(known, gap));
    PrecisionRequest movement = inspection_request(points);
    movement.max_movement_mm = 0.5;
    EXPECT_FALSE(same_inspection(known, movement));
    EXPECT_FALSE(same_inspection(KnownInspection{first.points, first.options, nullptr}, inspection_request(points)));
}

}  // namespace
}  // namespace corv
