/*
 * Puts pairs of JSON values to two equality functions and compares the answers with a table. Exact
 * equality tells an integer from a float but not a signed integer from an unsigned one, while
 * numeric equality also lets an integer match a float of the same value. The loops ask both
 * functions in both argument orders, so an answer that depends on which value stands on the left
 * shows up. Binary values are held to the same two relations against ordinary arrays of numbers.
 */
#include "common/json_equal.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

namespace {

using nlohmann::json;

// One pair with the answer expected of both functions. No row expects exact equality without
// numeric equality, so a new row marked true, false would contradict the rest of the table.
struct Case {
    // Printed when the row fails, as the two values themselves are not part of the message.
    const char* what;
    json a;
    json b;
    bool exact;
    bool numeric;
};

TEST(JsonEqual, Table) {
    // 2^53 is 9007199254740992, and above it a double can no longer hold every integer: 2^53+1
    // rounds back to 2^53. A comparison that merely converted the integer to double would
    // therefore call that pair equal, and the rows built on two53 + 1 expect false.
    const std::uint64_t two53 = std::uint64_t{1} << 53;
    // json(5) holds a signed integer, json(5u) an unsigned one and json(5.0) a float, so the
    // constructor's argument type picks the kind under test. Near the 64-bit ends numeric equality
    // is stricter than arithmetic: INT64_MIN is exactly a double, yet its row expects false, while
    // -2^53 against its float expects true.
    const Case cases[] = {
        {"5 vs 5.0", json(5), json(5.0), false, true},
        {"5u vs 5.0", json(5u), json(5.0), false, true},
        {"signed 5 vs unsigned 5", json(5), json(5u), true, true},
        {"unsigned 0 vs signed 0", json(0u), json(0), true, true},
        {"1 vs 1.0", json(1u), json(1.0), false, true},
        {"1 vs 1.5", json(1u), json(1.5), false, false},
        {"-3 vs -3.0", json(-3), json(-3.0), false, true},
        {"-3 vs 3", json(-3), json(3u), false, false},
        {"0.0 vs -0.0", json(0.0), json(-0.0), true, true},
        {"0 vs -0.0", json(0u), json(-0.0), false, true},
        {"0.1 vs 0.1", json(0.1), json(0.1), true, true},
        {"2^53 vs 2^53 as float", json(two53), json(9007199254740992.0), false, true},
        {"-2^53 vs -2^53 as float", json(-static_cast<std::int64_t>(two53)), json(-9007199254740992.0), false, true},
        {"2^53+1 vs the float it rounds to", json(two53 + 1), json(9007199254740992.0), false, false},
        {"-(2^53+1) vs the float it rounds to", json(-static_cast<std::int64_t>(two53 + 1)), json(-9007199254740992.0),
         false, false},
        {"2^53+1 vs 2^53", json(two53 + 1), json(two53), false, false},
        {"2^64-1 vs 2^64 as float", json(UINT64_MAX), json(18446744073709551616.0), false, false},
        {"int64 min vs its float", json(INT64_MIN), json(-9223372036854775808.0), false, false},
        {"uint64 max with itself", json(UINT64_MAX), json(UINT64_MAX), true, true},
        {"NaN never equals", json(std::numeric_limits<double>::quiet_NaN()),
         json(std::numeric_limits<double>::quiet_NaN()), false, false},
        {"number vs text", json(5u), json("5"), false, false},
        {"true vs 1", json(true), json(1u), false, false},
        {"false vs null", json(false), json(nullptr), false, false},
        {"null vs null", json(nullptr), json(nullptr), true, true},
        {"texts byte-equal", json("caf\xC3\xA9"), json("caf\xC3\xA9"), true, true},
        {"texts differ in a byte", json("cafe"), json("caf\xC3\xA9"), false, false},
        {"text with NUL", json(std::string("a\0b", 3)), json(std::string("a\0c", 3)), false, false},
        {"objects as sets", json::parse(R"({"a":1,"b":[true,null]})"), json::parse(R"({"b":[true,null],"a":1})"), true,
         true},
        {"object member value kind", json::parse(R"({"a":1})"), json::parse(R"({"a":1.0})"), false, true},
        {"object extra member", json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":2})"), false, false},
        {"object different name", json::parse(R"({"a":1})"), json::parse(R"({"b":1})"), false, false},
        {"empty object vs empty array", json::object(), json::array(), false, false},
        {"arrays in order", json::parse("[1,2]"), json::parse("[2,1]"), false, false},
        {"array length", json::parse("[1,2]"), json::parse("[1,2,3]"), false, false},
        {"nested arrays", json::parse("[[1,[2.0,{\"x\":[3]}]]]"), json::parse("[[1,[2.0,{\"x\":[3]}]]]"), true, true},
        {"nested arrays, deep kind change", json::parse("[[1,[2.0,{\"x\":[3]}]]]"),
         json::parse("[[1,[2,{\"x\":[3.0]}]]]"), false, true},
        {"nested, deep value change", json::parse("[[1,[2.0,{\"x\":[3]}]]]"), json::parse("[[1,[2.0,{\"x\":[4]}]]]"),
         false, false},
        {"page width vs host width", json::parse(R"({"width":254,"gap":0.5})"),
         json::parse(R"({"width":254.0,"gap":0.5})"), false, true},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run lists
    // each wrong pair.
    for (const auto& c : cases) {
        EXPECT_EQ(corv::json_equal_exact(c.a, c.b), c.exact) << c.what;
        EXPECT_EQ(corv::json_equal_exact(c.b, c.a), c.exact) << c.what << " (swapped)";
        EXPECT_EQ(corv::json_values_equal_numeric(c.a, c.b), c.numeric) << c.what;
        EXPECT_EQ(corv::json_values_equal_numeric(c.b, c.a), c.numeric) << c.what << " (swapped)";
    }
}

TEST(JsonEqual, ValueEqualsItself) {
    // Mixes the kinds a parsed text can hold, with empty containers at two depths. The object
    // {"b":{}} is element 6 of "a", which the path used further down relies on.
    const json v = json::parse(R"({"a":[1,-2,3.5,"t",null,false,{"b":{}}],"c":[]})");
    EXPECT_TRUE(corv::json_equal_exact(v, v));
    EXPECT_TRUE(corv::json_values_equal_numeric(v, v));
    json copy = v;
    // operator[] inserts the missing name, so the innermost object has one member against none in
    // v. The difference lies four levels down, which a comparison of the outer sizes alone would
    // miss.
    copy["a"][6]["b"]["new"] = 1;
    EXPECT_FALSE(corv::json_equal_exact(v, copy));
    EXPECT_FALSE(corv::json_values_equal_numeric(v, copy));
}

// The reader's compact byte arrays equal the arrays they stand for, under both equalities.
TEST(JsonEqual, CompactByteArraysAreTheirArrays) {
    // A value of nlohmann's binary kind, which the library's own operator== does not equate with
    // an array. The expected equality therefore has to come from the functions under test.
    const json bytes = json::binary({1, 2, 3});
    // The parsed array holds unsigned integers and json::array({1, 2, 3}) signed ones, and both
    // equal the bytes exactly. A single float among the elements leaves numeric equality alone.
    // The row with subtype 5 shows that a binary subtype takes no part in the comparison.
    const Case cases[] = {
        {"bytes vs the same array", bytes, json::parse("[1,2,3]"), true, true},
        {"bytes vs signed integers", bytes, json::array({1, 2, 3}), true, true},
        {"bytes vs floats", bytes, json::parse("[1.0,2,3]"), false, true},
        {"bytes vs another order", bytes, json::parse("[1,3,2]"), false, false},
        {"bytes vs a longer array", bytes, json::parse("[1,2,3,4]"), false, false},
        {"bytes vs texts", bytes, json::parse(R"(["1","2","3"])"), false, false},
        {"bytes vs bytes", bytes, json::binary({1, 2, 3}), true, true},
        {"bytes vs bytes with a subtype", bytes, json::binary({1, 2, 3}, 5), true, true},
        {"bytes vs other bytes", bytes, json::binary({1, 2, 4}), false, false},
        {"empty bytes vs empty array", json::binary({}), json::array(), true, true},
        {"bytes vs an object", bytes, json::object(), false, false},
        {"bytes vs a number", bytes, json(1u), false, false},
        {"nested", json{{"rgba", bytes}}, json::parse(R"({"rgba":[1,2,3]})"), true, true},
    };
    // Swapping matters more here, since the two sides are of different JSON kinds in most rows and
    // a function may branch on the kind of its first argument.
    for (const auto& c : cases) {
        EXPECT_EQ(corv::json_equal_exact(c.a, c.b), c.exact) << c.what;
        EXPECT_EQ(corv::json_equal_exact(c.b, c.a), c.exact) << c.what << " (swapped)";
        EXPECT_EQ(corv::json_values_equal_numeric(c.a, c.b), c.numeric) << c.what;
        EXPECT_EQ(corv::json_values_equal_numeric(c.b, c.a), c.numeric) << c.what << " (swapped)";
    }
}

}  // namespace
