#include "common/finite_fields.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/json.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Every value that is not a finite number is refused with the record kind's sentence, whether the
// member holds it, is missing, or the record is no object at all; integers of either sign read as
// doubles.
TEST(FiniteFields, OnlyFiniteNumbersAreRead) {
    struct Case {
        const char* name;
        json record;
        double value;  // NaN: refused
    };
    const Case cases[] = {
        {"fraction", {{"gap", 1.25}}, 1.25},
        {"negative integer", {{"gap", -3}}, -3.0},
        {"unsigned integer", {{"gap", 18446744073709551615ULL}}, 18446744073709551615.0},
        {"zero", {{"gap", 0}}, 0.0},
        {"infinity", {{"gap", INFINITY}}, NAN},
        {"not a number", {{"gap", NAN}}, NAN},
        {"numeric text", {{"gap", "1"}}, NAN},
        {"boolean", {{"gap", true}}, NAN},
        {"null", {{"gap", nullptr}}, NAN},
        {"absent", {{"width", 2}}, NAN},
        {"array record", json::array({1, 2}), NAN},
        {"number record", json(4), NAN},
        {"null record", json(), NAN},
    };
    for (const Case& c : cases) {
        const auto read = read_finite_member(c.record, "gap", "framing");
        if (std::isnan(c.value)) {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error(), "Unsupported framing field: gap") << c.name;
        } else {
            ASSERT_TRUE(read) << c.name;
            EXPECT_EQ(*read, c.value) << c.name;
        }
    }
}

TEST(FiniteFields, AMemberAlreadyFoundOrMissingNamesItsKey) {
    const json value = 7.5;
    const auto found = read_finite_field(&value, "radius", "quality");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, 7.5);
    const auto missing = read_finite_field(nullptr, "radius", "layout diagnostic");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Unsupported layout diagnostic field: radius");
}

}  // namespace
}  // namespace corv
