/*
 * Checks the readers that turn a parsed JSON value into a typed C++ value or a textual reason for
 * refusing it, with the reasons compared word for word. Scalar readers come first, then records
 * whose field lists are built from those readers and which accept an object or an array. A parsed
 * value no longer shows that a member was repeated, so the tests for repeats start from text and
 * pass a cursor down beside the value. The last part reads the same text twice, once with byte
 * arrays packed, and expects equal outcomes. In most tables a null error means that the row must
 * be accepted.
 */
#include "common/typed_reader.hpp"

#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/json_reader.hpp"
#include "common/reason.hpp"

#include "common/number_text.hpp"

namespace corv {
namespace {

using test::reason;
using json = nlohmann::json;

// The digits are the fewest that read back as the same double, then padded with zeros instead of
// an exponent. So 2^64, exactly 18446744073709551616, is written 18446744073709552000.0. Whole
// numbers keep a ".0", which tells them from integers in a reason, and negative zero keeps its
// sign.
TEST(PlainDoubleText, ShortestDigitsWrittenPositionally) {
    const std::pair<double, const char*> cases[] = {
        {3.0, "3.0"},           {0.5, "0.5"},       {-0.0, "-0.0"},     {0.0, "0.0"},
        {1e21, "1000000000000000000000.0"},         {1e-7, "0.0000001"}, {18446744073709551616.0, "18446744073709552000.0"},
        {255.5, "255.5"},       {-1.25, "-1.25"},   {0.30000000000000004, "0.30000000000000004"},
        {123456.789, "123456.789"}};
    for (const auto& [x, text] : cases) EXPECT_EQ(plain_shortest_double_text(x), text) << text;
}

// The text after "invalid type:" or "invalid value:" in the reasons comes in these forms. Scalars
// show their value, while arrays and maps are only named, so a large input cannot swell the
// reason. How a number was spelled decides its kind, not its value: `1e2` is whole but counts as
// floating point, and is shown as 100.0.
TEST(TypedReader, DescribesWhatWasFound) {
    const std::pair<json, const char*> cases[] = {
        {json(nullptr), "null"},
        {json(true), "boolean `true`"},
        {json(false), "boolean `false`"},
        {json::parse("5"), "integer `5`"},
        {json::parse("-1"), "integer `-1`"},
        {json::parse("3.0"), "floating point `3.0`"},
        {json::parse("1e2"), "floating point `100.0`"},
        {json("a\"b\\c\n\x01"), "string \"a\\\"b\\\\c\\n\\u0001\""},
        {json::array(), "sequence"},
        {json::object(), "map"},
    };
    // The string row has a quote, a backslash, a newline and a control character, and expects them
    // escaped again, so the description stays on one line.
    for (const auto& [v, text] : cases) EXPECT_EQ(describe_found(v), text);
}

// One name stands alone, two are joined by "or", and from three on the list starts with "one of".
// Reasons for unknown fields and unknown variants end in the same list, so a change to its wording
// shows up in the record and variant tests too.
TEST(TypedReader, NameListsFollowTheirThreeForms) {
    const std::string_view one[] = {"a"};
    const std::string_view two[] = {"job", "action"};
    const std::string_view three[] = {"job", "offset", "chunk"};
    EXPECT_EQ(name_list(one), "`a`");
    EXPECT_EQ(name_list(two), "`job` or `action`");
    EXPECT_EQ(name_list(three), "one of `job`, `offset`, `chunk`");
    EXPECT_EQ(unknown_field("x", two), "unknown field `x`, expected `job` or `action`");
    EXPECT_EQ(unknown_variant("Analyze", std::span<const std::string_view>(two)),
              "unknown variant `Analyze`, expected `job` or `action`");
}

TEST(TypedReader, IntegerKinds) {
    struct Case {
        const char* text;
        // Each of the three columns holds the full reason expected from the reader of that width,
        // because the wording names the wanted type and not just the failure.
        const char* u64;  // nullptr: accepted
        const char* u32;
        const char* u8;
    };
    // An integer out of range is an "invalid value", a number of another kind an "invalid type".
    // The rows sit on the edges: 256 is one past u8, 4294967296 one past u32. 18446744073709551616
    // is one past what the parser can hold as an integer, so it arrives as a double and fails by
    // type, even for u64.
    const Case cases[] = {
        {"3", nullptr, nullptr, nullptr},
        {"3.0", "invalid type: floating point `3.0`, expected u64", "invalid type: floating point `3.0`, expected u32",
         "invalid type: floating point `3.0`, expected u8"},
        {"-1", "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u32",
         "invalid value: integer `-1`, expected u8"},
        {"256", nullptr, nullptr, "invalid value: integer `256`, expected u8"},
        {"4294967296", nullptr, "invalid value: integer `4294967296`, expected u32",
         "invalid value: integer `4294967296`, expected u8"},
        {"18446744073709551615", nullptr, "invalid value: integer `18446744073709551615`, expected u32",
         "invalid value: integer `18446744073709551615`, expected u8"},
        {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u64",
         "invalid type: floating point `18446744073709552000.0`, expected u32",
         "invalid type: floating point `18446744073709552000.0`, expected u8"},
        {"\"3\"", "invalid type: string \"3\", expected u64", "invalid type: string \"3\", expected u32",
         "invalid type: string \"3\", expected u8"},
        {"null", "invalid type: null, expected u64", "invalid type: null, expected u32",
         "invalid type: null, expected u8"},
    };
    for (const auto& c : cases) {
        // One parsed value goes to all three readers, so a row shows where widths disagree: 256
        // passes as u64 and u32 and fails only as u8.
        const json v = json::parse(c.text);
        auto a = read_u64(v);
        auto b = read_u32(v);
        auto d = read_u8(v);
        if (c.u64) EXPECT_EQ(reason(a), c.u64) << c.text;
        else EXPECT_TRUE(a.has_value()) << c.text;
        if (c.u32) EXPECT_EQ(reason(b), c.u32) << c.text;
        else EXPECT_TRUE(b.has_value()) << c.text;
        if (c.u8) EXPECT_EQ(reason(d), c.u8) << c.text;
        else EXPECT_TRUE(d.has_value()) << c.text;
    }
    // The largest value of a width must come through unchanged, not merely be accepted; the table
    // above checks acceptance alone.
    EXPECT_EQ(*read_u64(json::parse("18446744073709551615")), UINT64_MAX);
    EXPECT_EQ(*read_u32(json::parse("4294967295")), UINT32_MAX);
    // Values built in code may hold a non-negative signed integer.
    EXPECT_EQ(*read_u64(json(std::int64_t{7})), 7u);
    // The reason names usize, not u64, so the two readers cannot be swapped without changing what
    // a caller sees.
    EXPECT_EQ(read_usize(json(true)).error(), "invalid type: boolean `true`, expected usize");
    EXPECT_EQ(*read_i64(json::parse("-1")), -1);
    EXPECT_EQ(read_i64(json::parse("2.5")).error(), "invalid type: floating point `2.5`, expected i64");
    // 9223372036854775808 is 2^63, one past the largest i64. The parser still holds it as an
    // unsigned integer, so the failure is one of value, whereas 2.5 above fails by type.
    EXPECT_EQ(read_i64(json::parse("9223372036854775808")).error(),
              "invalid value: integer `9223372036854775808`, expected i64");
}

TEST(TypedReader, OtherScalarKinds) {
    // Integers are accepted where a double is wanted, with either sign, but a string of digits is
    // not converted.
    EXPECT_EQ(*read_f64(json::parse("1")), 1.0);
    EXPECT_EQ(*read_f64(json::parse("-2")), -2.0);
    EXPECT_EQ(read_f64(json("254")).error(), "invalid type: string \"254\", expected f64");
    EXPECT_EQ(read_string(json(5)).error(), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(read_bool(json(nullptr)).error(), "invalid type: null, expected a boolean");
    // Null is a successful read that yields an empty optional. The arrow reaches through the outer
    // result, so this asks whether the inner optional holds a string, not whether the read
    // succeeded.
    EXPECT_FALSE(read_optional_string(json(nullptr))->has_value());
    EXPECT_EQ(read_optional_string(json(1)).error(), "invalid type: integer `1`, expected a string");
    // A sequence fails with the reason of its offending element, passed on unchanged and without a
    // position. The 1 before it is fine, so the 256 alone decides the outcome.
    EXPECT_EQ(read_u8_sequence(json::parse("[1,256]")).error(), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(read_u8_sequence(json::parse("{}")).error(), "invalid type: map, expected a sequence");
    EXPECT_EQ(*read_u64_sequence(json::parse("[256,18446744073709551615]")),
              (std::vector<std::uint64_t>{256, 18446744073709551615u}));
    EXPECT_EQ(read_u64_sequence(json::parse("[1,-1]")).error(), "invalid value: integer `-1`, expected u64");
}

// A name may be given as a string or as a map with that name as its single key, whose value must
// be null or an empty map. The number of keys is judged before the names: two valid names in one
// map are still refused.
TEST(TypedReader, NamedValueSets) {
    const std::string_view names[] = {"analyze", "propose"};
    const std::pair<const char*, const char*> cases[] = {
        {R"("analyze")", nullptr},
        {R"("propose")", nullptr},
        {R"({"propose": null})", nullptr},
        {R"({"analyze": {}})", nullptr},
        {R"("Analyze")", "unknown variant `Analyze`, expected `analyze` or `propose`"},
        {R"(0)", "invalid type: integer `0`, expected string or map"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"([])", "invalid type: sequence, expected string or map"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"analyze": null, "propose": null})", "invalid value: map, expected map with a single key"},
        {R"({"analyze": 1})", "invalid type: integer `1`, expected unit"},
        {R"({"other": null})", "unknown variant `other`, expected `analyze` or `propose`"},
    };
    for (const auto& [text, error] : cases) {
        auto r = read_name_variant(json::parse(text), names);
        if (error) EXPECT_EQ(reason(r), error) << text;
        else EXPECT_TRUE(r.has_value()) << text;
    }
    // The result is the position in the list of names, so "propose", second in the list, gives 1.
    // Reordering such a list changes what its callers receive.
    EXPECT_EQ(*read_name_variant(json::parse(R"({"propose": null})"), names), 1u);
}

// A small record with a defaulted trailing field exercises every path of the walker.
struct Probe {
    std::uint64_t a = 0;
    std::string b;
    // Differs from the false that an empty bool would have, so a record read without `c` shows
    // that the default was kept.
    bool c = true;
};
// The false marks `c` as a field that may be absent. The closing 2 goes with the array form: [1,
// "x"] is read, while [1] is refused although the reason speaks of 3 elements, the full count.
const RecordDecl<Probe, 3> kProbe{
    "Probe",
    {field<&Probe::a, read_u64>("a"), field<&Probe::b, read_string>("b"), field<&Probe::c, read_bool>("c", false)},
    2};
// Takes its fields from kProbe while being initialised, so it has to stay below it. With 3 in
// place of 2, the default of `c` no longer helps the array form: two values after the tag are too
// few.
const RecordDecl<Probe, 3> kProbeVariant{"Request::Probe", kProbe.fields, 3, RecordForm::StructVariant};

TEST(TypedReader, RecordObjectAndArrayForms) {
    // A default covers absence only, so a null for `c` is refused. In an array the elements are
    // judged before the length: ["1"] is too short as well, but the wrong type of its first
    // element is what gets reported.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"a": 1, "b": "x"})", nullptr},
        {R"({"b": "x", "a": 1, "c": false})", nullptr},
        {R"([1, "x"])", nullptr},
        {R"([1, "x", false])", nullptr},
        {R"({"b": "x"})", "missing field `a`"},
        {R"({})", "missing field `a`"},
        // Members are met in ascending name order: "a" is wrong before "b".
        {R"({"b": 5, "a": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"a": 1, "b": "x", "d": 0})", "unknown field `d`, expected one of `a`, `b`, `c`"},
        {R"({"B": 0, "a": 1, "b": "x"})", "unknown field `B`, expected one of `a`, `b`, `c`"},
        // A name from the input is quoted with its control characters escaped: one line, always.
        {R"({"a": 1, "b": "x", "c\nd\r\u0001\u007f\\": 0})",
         "unknown field `c\\nd\\r\\u0001\\u007f\\`, expected one of `a`, `b`, `c`"},
        {R"({"a": 1, "b": "x", "c": null})", "invalid type: null, expected a boolean"},
        {R"([1])", "invalid length 1, expected struct Probe with 3 elements"},
        {R"([])", "invalid length 0, expected struct Probe with 3 elements"},
        {R"(["1"])", "invalid type: string \"1\", expected u64"},
        {R"([1, "x", true, 4])", "invalid length 4, expected fewer elements in array"},
        {R"(null)", "invalid type: null, expected struct Probe"},
        {R"("p")", "invalid type: string \"p\", expected struct Probe"},
    };
    for (const auto& [text, error] : cases) {
        auto r = kProbe.read(json::parse(text));
        if (error) EXPECT_EQ(reason(r), error) << text;
        else EXPECT_TRUE(r.has_value()) << text << " " << reason(r);
    }
    // Acceptance alone would not show that elements reach the right members. Here 7 and "y" go to
    // `a` and `b` by position, and `c` keeps its default.
    auto p = kProbe.read(json::parse(R"([7, "y"])"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->a, 7u);
    EXPECT_EQ(p->b, "y");
    EXPECT_TRUE(p->c);
}

// Reading a tagged record takes two steps: read_variant_tag finds which variant is named, then the
// declaration of that variant reads the rest from the same value. In an object the tag is a
// member; in an array it is the first element.
TEST(TypedReader, TaggedRecords) {
    const std::string_view variants[] = {"probe", "other"};
    const std::pair<const char*, const char*> tag_cases[] = {
        {R"({"operation": "probe"})", nullptr},
        {R"(["probe"])", nullptr},
        {R"({"a": 1})", "missing field `operation`"},
        {R"([])", "missing field `operation`"},
        {R"({"operation": 5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"operation": "Probe"})", "unknown variant `Probe`, expected `probe` or `other`"},
        {R"(7)", "invalid type: integer `7`, expected internally tagged enum Request"},
    };
    for (const auto& [text, error] : tag_cases) {
        auto r = read_variant_tag(json::parse(text), "operation", "Request", variants);
        if (error) EXPECT_EQ(reason(r), error) << text;
        else EXPECT_TRUE(r.has_value()) << text;
    }
    // The tag is not a field: it raises no "unknown field" in an object and is left out of an
    // array's length. So ["probe", 1, "x"] has length 2 in the reason, and five elements have
    // length 4.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"operation": "probe", "a": 1, "b": "x", "c": true})", nullptr},
        {R"(["probe", 1, "x", true])", nullptr},
        {R"(["probe", 1, "x"])", "invalid length 2, expected struct variant Request::Probe with 3 elements"},
        {R"(["probe", 1, "x", true, 5])", "invalid length 4, expected 3 elements in sequence"},
        {R"({"operation": "probe", "b": "x"})", "missing field `a`"},
        {R"({"operation": "probe", "a": 1, "b": "x", "c": true, "z": 0})",
         "unknown field `z`, expected one of `a`, `b`, `c`"},
    };
    for (const auto& [text, error] : cases) {
        auto r = kProbeVariant.read_variant(json::parse(text), "operation");
        if (error) EXPECT_EQ(reason(r), error) << text;
        else EXPECT_TRUE(r.has_value()) << text << " " << reason(r);
    }
    // A single field makes the reason say "element" and not "elements". The length is 2 because
    // the tag "one" is not counted.
    const RecordDecl<Probe, 1> one{"Request::One", {field<&Probe::a, read_u64>("a")}, 1, RecordForm::StructVariant};
    EXPECT_EQ(one.read_variant(json::parse(R"(["one", 1, 2])"), "operation").error(),
              "invalid length 2, expected 1 element in sequence");
}

TEST(TypedReader, RepeatedMembersAreSeenOnlyInText) {
    // The cursor tells the record which place in the text its value came from. Without it the
    // record sees only the parsed value, in which the first of two equal names is already gone.
    auto reader = [](const json& v, RepeatCursor at) { return kProbe.read(v, at); };
    EXPECT_TRUE(read_record_text(R"({"a": 1, "b": "x"})", reader));
    EXPECT_EQ(reason(read_record_text(R"({"a": 1, "b": "x", "a": 1})", reader)), "duplicate field `a`");
    // An escaped spelling is the same name.
    EXPECT_EQ(reason(read_record_text(R"({"a": 1, "b": "x", "\u0061": 2})", reader)), "duplicate field `a`");
    // The DOM of the same text keeps the last value and sees no repeat.
    EXPECT_EQ(kProbe.read(json::parse(R"({"a": 1, "b": "x", "a": 2})"))->a, 2u);
    // Repeats inside a nested record are found under their member; repeats elsewhere do not matter.
    struct Outer {
        Probe inner;
        // Kept as it stands and not read as a record, so repeated names inside it break no rule.
        SharedJson any;
    };
    // The reader of `inner` has to pass the cursor on to kProbe; a reader that took the value
    // alone would let a repeat inside the nested record through.
    const RecordDecl<Outer, 2> outer{"Outer",
                                     {field<&Outer::inner, [](const json& v, RepeatCursor at) { return kProbe.read(v, at); }>("inner"),
                                      field<&Outer::any, read_any_json>("any")}};
    auto outer_reader = [&](const json& v, RepeatCursor at) { return outer.read(v, at); };
    // `any` comes first in the text and has a repeat of its own, yet the reason names `b`, the one
    // inside the record.
    EXPECT_EQ(reason(read_record_text(R"({"any": [{"q": 1, "q": 2}], "inner": {"a": 1, "b": "x", "b": "y"}})", outer_reader)
                  ),
              "duplicate field `b`");
    EXPECT_TRUE(read_record_text(R"({"any": [{"q": 1, "q": 2}], "inner": [1, "x"]})", outer_reader));
    // Only the position part is looked for, since the rest of the message is the parser's own
    // wording. Text that is cut short and text that is empty both have to give a place.
    EXPECT_NE(reason(read_record_text(R"({"a": 1,)", reader)).find(" at line 1 column "), std::string::npos);
    EXPECT_NE(reason(read_record_text("", reader)).find(" at line "), std::string::npos);
}

// The scan passes over the numbers, literals and strings between an array's elements (brackets,
// quotes and backslashes inside a string included, runs longer than a word) and places a repeat at
// the element that holds it, not at a neighbour.
TEST(TypedReader, RepeatsInsideArraysAreFoundAtTheirElement) {
    // Reads the last element only, so the scan has to pass over everything before it. The index
    // used for the value and the one given to the cursor must agree, or a repeat would be looked
    // for in a neighbour. The check for an empty array comes first because size() - 1 would wrap
    // around.
    auto last_probe = [](const json& v, RepeatCursor at) -> std::expected<Probe, std::string> {
        if (!v.is_array() || v.empty()) return std::unexpected(std::string("not a list"));
        const std::size_t last = v.size() - 1;
        return kProbe.read(v[last], at.element(last));
    };
    std::string long_run = "[";
    // A thousand numbers of one to three digits, with spaces around every seventh comma, put the
    // elements at irregular distances. The run ends in a comma, so a row can append its last
    // element directly.
    for (int i = 0; i < 1000; ++i) long_run += std::to_string(i % 256) + (i % 7 == 0 ? " , " : ",");
    const struct {
        std::string text;
        const char* error;  // nullptr: read
    } cases[] = {
        {R"([1, 2.5e3, -7, true, false, null, {"a": 1, "b": "x", "a": 2}])", "duplicate field `a`"},
        {R"(["]", "\"[{", "\\", "\u005b", {"a": 1, "b": "x", "a": 2}])", "duplicate field `a`"},
        {long_run + R"({"a": 1, "b": "x", "b": "y"}])", "duplicate field `b`"},
        {long_run + R"([{"q": 1, "q": 1}], "{", {"a": 1, "b": "x", "a": 1}])", "duplicate field `a`"},
        {R"([{"a": 1, "a": 2}, {"a": 1, "b": "x"}])", nullptr},
        {R"([[{"a": 1, "a": 2}], "a", 1, {"a": 1, "b": "x"}])", nullptr},
        {long_run + R"({"a": 1, "b": "x"}])", nullptr},
    };
    // Rows without an error matter as much as the others: in [{"a": 1, "a": 2}, {"a": 1, "b":
    // "x"}] the repeat belongs to element 0, and element 1 must still be read.
    for (const auto& c : cases) {
        auto r = read_record_text(c.text, last_probe);
        // The text is cut to 80 characters because the rows built on the long run are thousands of
        // characters long.
        if (c.error) EXPECT_EQ(reason(r), c.error) << c.text.substr(0, 80);
        else EXPECT_TRUE(r.has_value()) << c.text.substr(0, 80) << " " << reason(r);
    }
}

// A string value is passed whole wherever its escapes fall against the scan's eight-byte steps (a
// backslash last in a step, the quote it escapes first in the next; an escaped backslash just
// before the closing quote): a repeat after the value is still seen.
TEST(TypedReader, RepeatsAfterLongStringsAreFoundWhereverAnEscapeFalls) {
    auto reader = [](const json& v, RepeatCursor at) { return kProbe.read(v, at); };
    // An escaped quote, an escaped backslash, the two in a row, a quote spelled as a code point,
    // and an unescaped character of two bytes outside ASCII. If the scan took an escaped quote for
    // the end of the string, it would lose its place before the second `a`.
    const std::string escapes[] = {R"(\")", R"(\\)", R"(\\\")", R"(\u0022)", "\xC3\xA9"};
    // Seventeen shifts move the escape through more than two steps of eight bytes, so it meets
    // each offset within a step at least twice.
    for (std::size_t shift = 0; shift <= 16; ++shift) {
        for (const std::string& escape : escapes) {
            // The nine letters between the escapes put the second at another offset than the
            // first: with an escape of two bytes it starts 11 bytes later, which is 3 further
            // within a step. The trailing run varies the distance to the closing quote.
            const std::string value = std::string(shift, 'x') + escape + std::string(9, 'y') + escape + std::string(shift, 'z');
            const std::string repeated = R"({"a": 1, "b": ")" + value + R"(", "a": 2})";
            EXPECT_EQ(reason(read_record_text(repeated, reader)), "duplicate field `a`") << repeated;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Compact byte arrays: every reader takes one for the array of integers it stands for.

struct Triple {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // Not zero, so a default that was kept can be told from a zero that was read: [7,8] gives 7,
    // 8, 9.
    std::uint64_t c = 9;
};
// Three integer fields, so that a packed byte array can be a complete record in its array form;
// Probe could not serve, as its second field is a string.
const RecordDecl<Triple, 3> kTriple{
    "Triple",
    {field<&Triple::a, read_u64>("a"), field<&Triple::b, read_u64>("b"), field<&Triple::c, read_u64>("c", false)},
    2};
const RecordDecl<Triple, 3> kTripleVariant{"Request::Triple", kTriple.fields, 3, RecordForm::StructVariant};

// Searches at any depth, since an array may be packed inside another array or under a member.
// Iterating over an object visits its values.
bool holds_binary(const json& v) {
    if (v.is_binary()) return true;
    if (v.is_array() || v.is_object()) {
        for (const auto& e : v)
            if (holds_binary(e)) return true;
    }
    return false;
}

// Two reads agree when both fail with the same reason or both succeed with equal values. The
// failure text carries both reasons, so a mismatch shows which side differed.
template <class T>
::testing::AssertionResult same_outcome(const std::expected<T, std::string>& plain,
                                        const std::expected<T, std::string>& packed) {
    if (plain.has_value() != packed.has_value() || (!plain && plain.error() != packed.error())) {
        return ::testing::AssertionFailure() << "\"" << reason(plain) << "\" vs \"" << reason(packed) << "\"";
    }
    // Past the check above both sides have failed or both have succeeded. Returning here for
    // failures is what permits the dereferences below.
    if (!plain) return ::testing::AssertionSuccess();
    if constexpr (std::is_same_v<T, SharedJson>) {
        // A value kept as JSON leaves the reader's hands, so it must hold the plain integers
        // again. This is asked separately, so that the failure says whether a byte array was left
        // or the values differ.
        if (holds_binary(**packed)) return ::testing::AssertionFailure() << "a kept value holds a byte array";
        if (!json_equal_exact(**plain, **packed)) return ::testing::AssertionFailure() << "kept values differ";
    } else if constexpr (std::is_same_v<T, Triple>) {
        // Triple has no equality operator, so its members are compared one by one; the general
        // branch at the end would not compile for it.
        if (plain->a != packed->a || plain->b != packed->b || plain->c != packed->c)
            return ::testing::AssertionFailure() << "records differ";
    } else if constexpr (std::is_same_v<T, std::vector<Triple>>) {
        if (plain->size() != packed->size()) return ::testing::AssertionFailure() << "lists differ";
    } else {
        if (!(*plain == *packed)) return ::testing::AssertionFailure() << "values differ";
    }
    return ::testing::AssertionSuccess();
}

TEST(TypedReaderByteArrays, SameValuesAndReasonsAsTheArray) {
    JsonReadOptions options;
    options.compact_byte_arrays = true;
    // With a minimum of one element even [0] is packed, which lets short texts exercise the packed
    // path.
    options.byte_array_min_elements = 1;
    // The mix has arrays that can be packed, at the top and nested, and some that cannot: an empty
    // one, one with 300, which exceeds a byte, and ones holding an object or a string. For those
    // both reads must agree as well.
    const char* const texts[] = {
        "[1,2,3]", "[0]", "[7,8]", "[1,2,3,4]", "[255,0,255,0,255,0]", "[]", "[1,2,300]", "[[1,2,3],[4,5]]",
        R"({"x":[1,2,3]})", R"([{"a":1,"b":2}])", R"(["probe",1,2,3])",
    };
    const std::string_view names[] = {"analyze", "propose"};
    const std::string_view variants[] = {"probe", "other"};
    std::size_t compacted = 0;
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const json plain = *read_json(text);
        const json packed = *read_json(text, options);
        compacted += holds_binary(packed) ? 1 : 0;
        EXPECT_TRUE(same_outcome(read_u8_sequence(plain), read_u8_sequence(packed)));
        EXPECT_TRUE(same_outcome(read_u64_sequence(plain), read_u64_sequence(packed)));
        EXPECT_TRUE(same_outcome(read_string_sequence(plain), read_string_sequence(packed)));
        EXPECT_TRUE(same_outcome(read_any_sequence(plain), read_any_sequence(packed)));
        EXPECT_TRUE(same_outcome(read_any_json(plain), read_any_json(packed)));
        EXPECT_TRUE(same_outcome(read_u64(plain), read_u64(packed)));
        EXPECT_TRUE(same_outcome(read_string(plain), read_string(packed)));
        EXPECT_TRUE(same_outcome(read_optional_bool(plain), read_optional_bool(packed)));
        EXPECT_TRUE(same_outcome(read_f64(plain), read_f64(packed)));
        EXPECT_TRUE(same_outcome(read_name_variant(plain, names), read_name_variant(packed, names)));
        EXPECT_TRUE(same_outcome(kTriple.read(plain), kTriple.read(packed)));
        // same_outcome cannot compare a Probe, so the record is reduced to its first member. A
        // refusal keeps its reason, which is the outcome for integer arrays here: their second
        // element is no string, or there is none.
        auto probe_a = [](const json& v) -> std::expected<std::uint64_t, std::string> {
            auto r = kProbe.read(v);
            if (!r) return std::unexpected(r.error());
            return r->a;
        };
        EXPECT_TRUE(same_outcome(probe_a(plain), probe_a(packed)));
        EXPECT_TRUE(same_outcome(kTripleVariant.read_variant(plain, "operation"),
                                 kTripleVariant.read_variant(packed, "operation")));
        EXPECT_TRUE(same_outcome(read_variant_tag(plain, "operation", "Request", variants),
                                 read_variant_tag(packed, "operation", "Request", variants)));
        EXPECT_TRUE(same_outcome(read_sequence_of<std::uint8_t>(plain, {}, read_u8),
                                 read_sequence_of<std::uint8_t>(packed, {}, read_u8)));
        auto triple = [](const json& e, RepeatCursor at) { return kTriple.read(e, at); };
        EXPECT_TRUE(same_outcome(read_sequence_of<Triple>(plain, {}, triple), read_sequence_of<Triple>(packed, {}, triple)));
        EXPECT_TRUE(same_outcome(read_sequence_of<std::vector<std::uint8_t>>(plain, {}, read_u8_sequence),
                                 read_sequence_of<std::vector<std::uint8_t>>(packed, {}, read_u8_sequence)));
        EXPECT_EQ(describe_found(plain), describe_found(packed));
    }
    // Guards against comparing plain values with plain ones: if packing stopped, the checks above
    // would still pass. Of the eleven texts seven hold a packed array, five at the top, one pair
    // inside an array and one under `x`.
    EXPECT_EQ(compacted, 7u);
    // A few of the reasons spelled out: the byte array is "sequence" and its elements integers.
    const json packed = *read_json("[1,2,3,4]", options);
    // The reasons below say something about byte arrays only if the value really is one, so the
    // test stops here otherwise.
    ASSERT_TRUE(packed.is_binary());
    EXPECT_EQ(reason(read_u64(packed)), "invalid type: sequence, expected u64");
    EXPECT_EQ(reason(read_string_sequence(packed)), "invalid type: integer `1`, expected a string");
    // Four bytes against three fields: the packed form is counted by its elements, as the array
    // would be.
    EXPECT_EQ(reason(kTriple.read(packed)), "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(reason(read_variant_tag(packed, "operation", "Request", variants)),
              "invalid type: integer `1`, expected variant identifier");
    EXPECT_EQ(*read_u64_sequence(packed), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace corv
