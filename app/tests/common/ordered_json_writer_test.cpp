#include "common/ordered_json_writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <optional>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "common/number_text.hpp"
#include "common/order_tree.hpp"
#include "common/record_text_writer.hpp"
#include "common/refused_threads.hpp"
#include "common/scoped_workers.hpp"

namespace {

using nlohmann::json;
using corv::OrderNode;
using corv::OrderNodePtr;
using corv::encode_ordered_project_json;
using corv::render_ordered_json_value;

// The order a text was written in, taken from a reader that keeps insertion order; independent of
// the program's own reader.
OrderNodePtr order_of(const nlohmann::ordered_json& v) {
    if (v.is_object()) {
        auto node = std::make_shared<OrderNode>(OrderNode::object());
        for (const auto& [key, child] : v.items()) node->put(key, order_of(child));
        return node;
    }
    if (v.is_array()) {
        auto node = std::make_shared<OrderNode>(OrderNode::array());
        for (const auto& child : v) node->push(order_of(child));
        return node;
    }
    return OrderNode::shared_leaf();
}

OrderNodePtr order_of_text(const char* text) { return order_of(nlohmann::ordered_json::parse(text)); }

std::string encoded(const json& v, const OrderNode* t) {
    auto r = encode_ordered_project_json(v, t);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or("");
}

std::string rendered(const json& v, const OrderNode* t) {
    auto r = render_ordered_json_value(v, t);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or("");
}

TEST(OrderedJsonWriter, RemembersKeyOrderAndPutsNewKeysAfterInByteOrder) {
    const char* text = R"({"b":1,"a":{"y":[1,2],"x":null}})";
    json value = json::parse(text);
    const auto order = order_of_text(text);
    EXPECT_EQ(encoded(value, order.get()), text);
    EXPECT_EQ(rendered(value, order.get()), text);

    value["c"] = true;
    value["0"] = "zero";
    value["a"]["w"] = 1;
    const char* expected = R"({"b":1,"a":{"y":[1,2],"x":null,"w":1},"0":"zero","c":true})";
    EXPECT_EQ(encoded(value, order.get()), expected);
    EXPECT_EQ(rendered(value, order.get()), expected);
}

// An object written with one member more is the copy holding that member written, whether the
// member replaces one of the object's own (remembered or not) or is new, remembered by the template
// or placed among the unremembered names by its bytes; a refused part is refused alike.
TEST(OrderedJsonWriter, ObjectWrittenWithAMemberAsItsCopyHoldingIt) {
    const json object = json::parse(R"({"b":1,"a":{"y":[1,2],"x":null},"d":"\u00e9","f":[{"q":1}]})");
    const auto remembered = order_of_text(R"({"d":0,"b":0,"a":{"x":0,"y":0}})");
    const auto remembered_with = [&](const char* key) {
        auto node = std::make_shared<OrderNode>(*remembered);
        node->put(key, OrderNode::shared_leaf());
        return node;
    };
    const json member = json::parse(R"({"name":"Cutter \"A\"","width":300.5,"blades":[0.45,{"k":true}]})");
    struct Case {
        const char* label;
        const json* object;
        OrderNodePtr order;
        std::string key;
        const json* member;
    };
    const json empty = json::object();
    const json refused_member = std::string("\xff");
    const json refused_object = {{"a", std::nan("")}};
    const Case cases[] = {
        {"remembered, replacing", &object, remembered, "b", &member},
        {"remembered, unremembered before", &object, remembered, "a", &member},
        {"remembered only by the template", &object, remembered_with("m"), "m", &member},
        {"remembered, new at the start", &object, remembered, "0", &member},
        {"remembered, new among the rest", &object, remembered, "e", &member},
        {"remembered, new at the end", &object, remembered, "z", &member},
        {"unremembered, replacing", &object, remembered, "f", &member},
        {"no template, new at the start", &object, nullptr, "\x01", &member},
        {"no template, new in the middle", &object, nullptr, "c", &member},
        {"no template, a prefix of a name", &object, nullptr, "", &member},
        {"no template, replacing", &object, nullptr, "d", &member},
        {"no template, new at the end", &object, nullptr, "\xc3\xa9", &member},
        {"a name with escapes", &object, remembered, "k\"\\\n", &member},
        {"an empty object", &empty, nullptr, "m", &member},
        {"an empty object, remembered", &empty, remembered_with("m"), "m", &member},
        {"a scalar member", &object, remembered_with("exportCutterCT01"), "exportCutterCT01", &refused_object["a"]},
        {"a refused member", &object, remembered, "m", &refused_member},
        {"a refused object", &refused_object, nullptr, "m", &member},
        {"a refused name", &object, nullptr, "\xff", &member},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        json copy = *c.object;
        copy[c.key] = *c.member;
        const auto expected = encode_ordered_project_json(copy, c.order.get());
        const auto written = corv::encode_ordered_project_json_with_member(*c.object, c.order.get(), c.key, *c.member);
        ASSERT_EQ(written.has_value(), expected.has_value()) << (expected ? *expected : expected.error());
        if (written) {
            EXPECT_EQ(*written, *expected);
        } else {
            EXPECT_EQ(written.error(), expected.error());
        }
    }
    EXPECT_FALSE(corv::encode_ordered_project_json_with_member(json::array({1}), nullptr, "m", member));
}

// With the program's own reader: a document read and written again keeps its text (compact
// input), a repeated key keeps its first position and its last value.
TEST(OrderedJsonWriter, DocumentReadAndWrittenAgain) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"({"version":3,"project":{"name":"n","stones":[{"y":1.5,"x":2.0,"id":"a"}],"hidden":false}})",
         R"({"version":3,"project":{"name":"n","stones":[{"y":1.5,"x":2.0,"id":"a"}],"hidden":false}})"},
        {R"({"k":1,"j":2,"k":[3,{"z":0.00001,"a":1e16}]})", R"({"k":[3,{"z":0.00001,"a":1e+16}],"j":2})"},
        {"[ 1 , -0 , 1E2 , 0.000001 ]", "[1,-0.0,100.0,1e-6]"},
    };
    for (const auto& c : cases) {
        json value;
        corv::ProjectOrderTree order;
        ASSERT_TRUE(corv::read_json_with_order(c.in, value, order).has_value()) << c.in;
        EXPECT_EQ(encoded(value, &order), c.out);
    }
}

TEST(OrderedJsonWriter, TemplateKeysTheValueLacksAreNotWritten) {
    const auto order = order_of_text(R"({"z":1,"m":2,"a":3})");
    json value = json::parse(R"({"z":1,"m":2,"a":3})");
    value.erase("m");
    EXPECT_EQ(encoded(value, order.get()), R"({"z":1,"a":3})");
    EXPECT_EQ(rendered(value, order.get()), R"({"z":1,"a":3})");
    value.erase("z");
    value.erase("a");
    EXPECT_EQ(encoded(value, order.get()), "{}");
    EXPECT_EQ(rendered(value, order.get()), "{}");
}

TEST(OrderedJsonWriter, ArrayElementsBeyondTheTemplateHaveNoOrder) {
    const auto order = order_of_text(R"([{"z":1,"a":2}])");
    const json value = json::parse(R"([{"z":1,"a":2},{"z":3,"a":4}])");
    const char* expected = R"([{"z":1,"a":2},{"a":4,"z":3}])";
    EXPECT_EQ(encoded(value, order.get()), expected);
    EXPECT_EQ(rendered(value, order.get()), expected);
}

TEST(OrderedJsonWriter, TemplateOfAnotherKindCarriesNoOrder) {
    const json value = json::parse(R"({"layers":[{"z":1,"a":2}],"b":{"z":1,"a":2}})");
    // The template has an object where the value has an array and vice versa, and a leaf.
    const auto order = order_of_text(R"({"layers":{"z":1,"a":2},"b":[1]})");
    const char* sorted = R"({"b":{"a":2,"z":1},"layers":[{"a":2,"z":1}]})";
    const char* in_order = R"({"layers":[{"a":2,"z":1}],"b":{"a":2,"z":1}})";
    EXPECT_EQ(encoded(value, order.get()), in_order);
    EXPECT_EQ(rendered(value, order.get()), in_order);
    const OrderNode* no_order[] = {nullptr, OrderNode::shared_leaf().get(), &OrderNode::empty()};
    for (const OrderNode* t : no_order) {
        EXPECT_EQ(encoded(value, t), sorted);
        EXPECT_EQ(rendered(value, t), sorted);
    }
}

TEST(OrderedJsonWriter, NestedOrderThroughArraysAndObjects) {
    const char* text = R"({"project":{"stones":[{"y":2,"x":1,"id":"s1"},{"y":4,"x":3}],"name":"n"},"format":1})";
    const json value = json::parse(text);
    const auto order = order_of_text(text);
    EXPECT_EQ(encoded(value, order.get()), text);
    EXPECT_EQ(rendered(value, order.get()), text);
}

TEST(OrderedJsonWriter, KeysOrderedByBytesWithPrefixFirst) {
    const json value = json::parse(R"({"ab":1,"a":2,"B":3,"\u00e9":4,"_":5})");
    const char* expected = "{\"B\":3,\"_\":5,\"a\":2,\"ab\":1,\"\xc3\xa9\":4}";
    EXPECT_EQ(encoded(value, nullptr), expected);
    EXPECT_EQ(rendered(value, nullptr), expected);
}

TEST(OrderedJsonWriter, EmptyContainersWhateverTheTemplate) {
    const auto object_template = order_of_text(R"({"a":1,"b":[1]})");
    const auto array_template = order_of_text(R"([{"a":1},2])");
    const OrderNode* templates[] = {nullptr, object_template.get(), array_template.get(), OrderNode::shared_leaf().get()};
    for (const OrderNode* t : templates) {
        EXPECT_EQ(encoded(json::object(), t), "{}");
        EXPECT_EQ(rendered(json::object(), t), "{}");
        EXPECT_EQ(encoded(json::array(), t), "[]");
        EXPECT_EQ(rendered(json::array(), t), "[]");
    }
}

TEST(OrderedJsonWriter, NumbersInTheDocumentWriter) {
    struct Case {
        json value;
        const char* text;
    };
    const Case cases[] = {
        {json(5u), "5"},
        {json(5.0), "5.0"},
        {json(1e16), "1e+16"},
        {json(0.00001), "0.00001"},
        {json(0.000001), "1e-6"},
        {json(1.5e-6), "1.5e-6"},
        {json(100.0), "100.0"},
        {json(-0.0), "-0.0"},
        {json(1e15), "1000000000000000.0"},
        {json(std::int64_t{-7}), "-7"},
        {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {json(true), "true"},
        {json(false), "false"},
        {json(nullptr), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(encoded(c.value, nullptr), c.text) << c.text;
}

// A long list of floats, many repeated and many distinct (more than the writer remembers, so that
// remembered texts are displaced), each written as its own text; longest texts included.
TEST(OrderedJsonWriter, LongListsOfFloatsWriteEachFloatsText) {
    std::mt19937_64 random(7);
    std::vector<double> values = {-1.2345678901234567e-308, 0.00001, -0.0, 0.0, 1e16, 5.0, 2.2250738585072014e-308};
    for (int i = 0; i < 20'000; ++i) {
        const std::uint64_t bits = random();
        double d = std::bit_cast<double>(bits);
        if (!std::isfinite(d)) d = static_cast<double>(bits >> 12);
        values.push_back(i % 3 == 0 ? values[random() % values.size()] : (i % 3 == 1 ? d : (i % 250) * 2.4 + 1.2));
    }
    json list = json::array();
    std::string expected = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        list.push_back(values[i]);
        if (i != 0) expected += ',';
        expected += corv::json_double_text(values[i]);
    }
    expected += ']';
    EXPECT_EQ(encoded(list, nullptr), expected);
    std::string appended = "x";
    ASSERT_TRUE(corv::append_ordered_project_json(appended, list, nullptr));
    EXPECT_EQ(appended, "x" + expected);
}

TEST(OrderedJsonWriter, NumbersInTheSubtreeWriter) {
    struct Case {
        json value;
        const char* text;
    };
    const Case cases[] = {
        {json(5u), "5"},
        {json(5.0), "5"},
        {json(1e21), "1e+21"},
        {json(0.1 + 0.2), "0.30000000000000004"},
        {json(-0.0), "0"},
        {json((std::uint64_t{1} << 53) + 1), "9007199254740992"},
        {json(-static_cast<std::int64_t>((std::uint64_t{1} << 53) + 1)), "-9007199254740992"},
        {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709552000"},
        {json(1.5e-7), "1.5e-7"},
        {json(100.0), "100"},
        {json(true), "true"},
        {json(nullptr), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(rendered(c.value, nullptr), c.text) << c.text;
}

TEST(OrderedJsonWriter, StringEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {std::string("\t\"\x1f", 3), R"("\t\"\u001f")"},
        {"a/b\x7f", "\"a/b\x7f\""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"\\", R"("\\")"},
        {"\b\f\n\r", R"("\b\f\n\r")"},
        {std::string("\x00\x01\x1b", 3), R"("\u0000\u0001\u001b")"},
        {"", R"("")"},
        {"\xc2\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\"\xc2\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoded(json(c.in), nullptr), c.out);
        EXPECT_EQ(rendered(json(c.in), nullptr), c.out);
        json object = json::object();
        object[c.in] = 1;
        EXPECT_EQ(encoded(object, nullptr), "{" + c.out + ":1}");
        EXPECT_EQ(rendered(object, nullptr), "{" + c.out + ":1}");
    }
}

// Long plain runs take a faster path; a byte needing care must be found at any position in them.
TEST(OrderedJsonWriter, StringEscapesInsideLongText) {
    struct Special {
        std::string raw;
        std::string written;  // empty: the text is refused
    };
    const Special specials[] = {
        {"\"", "\\\""}, {"\\", "\\\\"}, {"\x1f", "\\u001f"}, {std::string(1, '\0'), "\\u0000"},
        {"\x7f", "\x7f"}, {" ", " "}, {"\xc3\xa9", "\xc3\xa9"}, {"\x80", ""}, {"\xff", ""},
    };
    for (const auto& sp : specials) {
        for (std::size_t at = 0; at < 20; ++at) {
            const std::string before(at, 'a');
            const std::string after(19 - at, 'z');
            const json v(before + sp.raw + after);
            auto r = encode_ordered_project_json(v, nullptr);
            if (sp.written.empty()) {
                EXPECT_FALSE(r.has_value()) << at;
            } else {
                EXPECT_EQ(r.value_or("?"), "\"" + before + sp.written + after + "\"") << at;
            }
        }
    }
}

// Text that is not UTF-8 would make a document the program cannot read back; both writers refuse
// it rather than write it.
TEST(OrderedJsonWriter, RefusesTextThatIsNotUtf8) {
    const std::string bad[] = {
        "\x80",                  // lone continuation byte
        "\xc0\x80",              // overlong
        "\xe0\x80\x80",          // overlong
        "\xed\xa0\x80",          // surrogate
        "\xf4\x90\x80\x80",      // beyond U+10FFFF
        "\xe2\x82",              // truncated
        "ok\xfe",                // never valid
    };
    for (const auto& s : bad) {
        const json as_value = json::array({1, s});
        EXPECT_EQ(encode_ordered_project_json(as_value, nullptr).error(), "Native ordered project encoding failed");
        EXPECT_EQ(render_ordered_json_value(as_value, nullptr).error(), "Native JSON encoding");
        json as_key = json::object();
        as_key["a"] = json::object({{s, 1}});
        EXPECT_EQ(encode_ordered_project_json(as_key, nullptr).error(), "Native ordered project encoding failed");
        EXPECT_EQ(render_ordered_json_value(as_key, nullptr).error(), "Native key encoding");
    }
}

TEST(OrderedJsonWriter, RefusesValuesJsonCannotHold) {
    const double nonfinite[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()};
    for (const double d : nonfinite) {
        const json v = json::object({{"a", json::array({1, json::object({{"x", d}})})}});
        EXPECT_EQ(encode_ordered_project_json(v, nullptr).error(), "Native ordered project encoding failed");
        EXPECT_EQ(render_ordered_json_value(v, nullptr).error(), "Native JSON encoding");
    }
    // A binary value is the reader's compact byte array and has a text (CompactByteArraysWrittenAsArrays);
    // a discarded value has none.
    const json discarded = json::array({json(json::value_t::discarded)});
    EXPECT_EQ(encode_ordered_project_json(discarded, nullptr).error(), "Native ordered project encoding failed");
    EXPECT_EQ(render_ordered_json_value(discarded, nullptr).error(), "Native JSON encoding");
}

// Both writers share the key-order rule; on values whose numbers both write alike (integers up to
// 2^53, strings, literals) their texts must agree for any template, including stale ones.
json random_value(std::mt19937_64& rng, int depth) {
    const int kind = static_cast<int>(rng() % (depth > 4 ? 3 : 5));
    static const char* keys[] = {"a", "b", "c", "ab", "0", "z", "id", "x", "y", "name"};
    switch (kind) {
    case 0: return json(static_cast<std::uint64_t>(rng() % 1000));
    case 1: return json(std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 26)));
    case 2: return rng() % 2 ? json(nullptr) : json(rng() % 2 == 0);
    case 3: {
        json a = json::array();
        const int n = static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) a.push_back(random_value(rng, depth + 1));
        return a;
    }
    default: {
        json o = json::object();
        const int n = static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i) o[keys[rng() % std::size(keys)]] = random_value(rng, depth + 1);
        return o;
    }
    }
}

OrderNodePtr random_order(std::mt19937_64& rng, const json& like, int depth) {
    static const char* keys[] = {"a", "b", "c", "ab", "0", "z", "id", "x", "y", "name", "q"};
    if (depth > 5 || rng() % 8 == 0) return OrderNode::shared_leaf();
    if (like.is_array() || (!like.is_object() && rng() % 2)) {
        auto node = std::make_shared<OrderNode>(OrderNode::array());
        const std::size_t n = like.is_array() ? like.size() + rng() % 3 - 1 : rng() % 3;
        for (std::size_t i = 0; i < n && i < 8; ++i) {
            node->push(random_order(rng, like.is_array() && i < like.size() ? like[i] : json(), depth + 1));
        }
        return node;
    }
    auto node = std::make_shared<OrderNode>(OrderNode::object());
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
        const std::string key = keys[rng() % std::size(keys)];
        const json child = like.is_object() && like.contains(key) ? like[key] : json();
        node->put(key, random_order(rng, child, depth + 1));
    }
    return node;
}

TEST(OrderedJsonWriter, BothWritersAgreeOnKeyOrder) {
    std::mt19937_64 rng(104);
    for (int i = 0; i < 2000; ++i) {
        const json v = random_value(rng, 0);
        const auto t = random_order(rng, v, 0);
        EXPECT_EQ(encoded(v, t.get()), rendered(v, t.get()));
    }
}

// The reader's compact byte arrays are written as the arrays they stand for.
TEST(OrderedJsonWriter, CompactByteArraysWrittenAsArrays) {
    corv::JsonReadOptions options;
    options.compact_byte_arrays = true;
    options.byte_array_min_elements = 2;
    const char* text = R"({"z":[0,9,255],"a":[[7,8],1.5]})";
    const auto packed = corv::read_json(text, options);
    ASSERT_TRUE(packed && packed->at("z").is_binary());
    const auto order = order_of_text(text);
    EXPECT_EQ(encoded(*packed, order.get()), R"({"z":[0,9,255],"a":[[7,8],1.5]})");
    EXPECT_EQ(encoded(*packed, nullptr), R"({"a":[[7,8],1.5],"z":[0,9,255]})");
    EXPECT_EQ(rendered(*packed, order.get()), R"({"z":[0,9,255],"a":[[7,8],1.5]})");
    EXPECT_EQ(encoded(json::binary({}), nullptr), "[]");
    // Every byte value, after other text: the same as the array of numbers.
    std::vector<std::uint8_t> all(256);
    std::iota(all.begin(), all.end(), 0);
    json numbers = json::array();
    for (const std::uint8_t b : all) numbers.push_back(static_cast<std::uint64_t>(b));
    EXPECT_EQ(encoded(json{{"a", "x"}, {"b", json::binary(all)}}, nullptr), encoded(json{{"a", "x"}, {"b", numbers}}, nullptr));
    // Masks: runs of single digits of every length, now and then a longer value among them.
    std::mt19937 rng(17);
    for (std::size_t size = 0; size < 70; ++size) {
        std::vector<std::uint8_t> mask(size);
        json values = json::array();
        for (std::uint8_t& m : mask) {
            m = static_cast<std::uint8_t>(rng() % 23 == 0 ? 9 + rng() % 247 : rng() % 2);
            values.push_back(static_cast<std::uint64_t>(m));
        }
        EXPECT_EQ(encoded(json::binary(mask), nullptr), encoded(values, nullptr)) << size << " bytes";
    }
}

// A long array written by workers in place of a value's slot is the whole value's text: every
// element once, in order, each chunk joined where the writer puts its separator; nothing once any
// element is refused, wherever it lies.
TEST(OrderedJsonWriter, ArrayWrittenByWorkersInPlaceOfASlot) {
    const auto element = [](std::size_t i) {
        return json::object({{"id", i}, {"x", 0.5 * static_cast<double>(i)}, {"name", std::string(1 + i % 7, 'a')}});
    };
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2'047}, std::size_t{20'013}}) {
        json array = json::array();
        for (std::size_t i = 0; i < n; ++i) array.push_back(element(i));
        json value = json::object({{"before", 1}, {"stones", nullptr}, {"z", "after"}});
        auto text = corv::encode_with_array_in_ranges(value, &value["stones"], array);
        json whole = value;
        whole["stones"] = array;
        ASSERT_TRUE(text.has_value()) << n;
        EXPECT_TRUE(*text == encoded(whole, nullptr)) << n;  // a long text: not printed
        if (n == 0) continue;
        for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
            json refused = array;
            refused[at]["x"] = std::numeric_limits<double>::infinity();
            EXPECT_FALSE(corv::encode_with_array_in_ranges(value, &value["stones"], refused).has_value()) << n << " " << at;
        }
    }
    EXPECT_FALSE(corv::encode_with_array_in_ranges(json::object(), nullptr, json::object()).has_value());
}

// An array written in ranges as a value's member reads as the whole value's text.
void expect_written_in_ranges_as_whole(const json& array, const char* what) {
    json value = json::object({{"stones", nullptr}});
    const auto text = corv::encode_with_array_in_ranges(value, &value["stones"], array);
    json whole = value;
    whole["stones"] = array;
    ASSERT_TRUE(text.has_value()) << what;
    EXPECT_TRUE(*text == encoded(whole, nullptr)) << what;
}

// Elements that are not records of the first element's names (another name, a nested value, a
// text that needs an escape, a byte above ASCII, no object at all), among records or first in a
// chunk, are each written as the writer writes them, and so are the records after them.
TEST(OrderedJsonWriter, ArrayOfMixedElementsWrittenInPlaceAsTheWriterWritesEach) {
    const auto record = [](std::size_t i) {
        return json::object({{"color", i % 4}, {"sourceColorId", "src-141414"}, {"x", 0.0001 * static_cast<double>(i)},
                             {"y", -2.5}});
    };
    const std::pair<const char*, json> others[] = {
        {"another name", json::object({{"color", 1}, {"size", "SS10"}, {"x", 1.5}, {"y", 2.0}})},
        {"a name more", json::object({{"color", 1}, {"sourceColorId", "a"}, {"x", 1.5}, {"y", 2.0}, {"z", true}})},
        {"a nested value", json::object({{"color", json::array({1, 2})}, {"sourceColorId", "a"}, {"x", 1.5}, {"y", 2.0}})},
        {"an escaped text", json::object({{"color", 1}, {"sourceColorId", "a\"b\n"}, {"x", 1.5}, {"y", 2.0}})},
        {"a byte above ASCII", json::object({{"color", 1}, {"sourceColorId", "caf\u00e9"}, {"x", 1.5}, {"y", 2.0}})},
        {"null, words, a signed number", json::object({{"color", -3}, {"sourceColorId", nullptr}, {"x", false}, {"y", 1e300}})},
        {"no object", json(7)},
    };
    constexpr std::size_t n = 3 * corv::kArrayElementsPerChunk + 5;
    for (const auto& [what, other] : others) {
        json array = json::array();
        for (std::size_t i = 0; i < n; ++i) array.push_back(record(i));
        // First of the first chunk, inside the second, first of the third.
        for (const std::size_t at : {std::size_t{0}, corv::kArrayElementsPerChunk + 7, 2 * corv::kArrayElementsPerChunk})
            array[at] = other;
        expect_written_in_ranges_as_whole(array, what);
    }
}

// A taker keeps its writer from chunk to chunk: chunks of records of two sets of names, in turns
// and in runs, and a chunk of one set that starts with a record of the other, are each written as
// the writer writes them, whichever taker meets them after which.
TEST(OrderedJsonWriter, ChunksOfTwoShapesWrittenByTakersThatKeepTheirWriter) {
    const auto stone = [](std::size_t i) {
        return json::object({{"color", i % 3}, {"sourceColorId", "src-141414"}, {"x", 0.5 * static_cast<double>(i % 97)},
                             {"y", 0.25 * static_cast<double>(i / 97)}});
    };
    const auto sized = [](std::size_t i) {
        return json::object({{"color", i % 3}, {"size", "SS10"}, {"x", 1.5}, {"y", -0.125 * static_cast<double>(i)}});
    };
    constexpr std::size_t kChunk = corv::kArrayElementsPerChunk;
    constexpr std::size_t n = 8 * corv::kArrayElementsPerWriter + 3;
    const std::pair<const char*, bool (*)(std::size_t)> layouts[] = {
        {"chunks in turns", [](std::size_t i) { return (i / kChunk) % 2 == 1; }},
        {"runs of chunks", [](std::size_t i) { return (i / (5 * kChunk)) % 2 == 1; }},
        {"first record of every chunk", [](std::size_t i) { return i % kChunk == 0; }},
    };
    for (const auto& [what, other] : layouts) {
        json array = json::array();
        for (std::size_t i = 0; i < n; ++i) array.push_back(other(i) ? sized(i) : stone(i));
        expect_written_in_ranges_as_whole(array, what);
    }
}

// The generation's preview reply is written under its registry's lock: where no thread can be
// started for the chunks, the calling thread writes them all and the text is the same.
TEST(OrderedJsonWriter, ArrayWrittenInPlaceWhereNoThreadStarts) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own mappings need the address space this test takes away";
#endif
    json array = json::array();
    for (std::size_t i = 0; i < 20'013; ++i) array.push_back(json::object({{"id", i}, {"x", 0.25 * static_cast<double>(i)}}));
    json value = json::object({{"before", 1}, {"stones", nullptr}});
    json whole = value;
    whole["stones"] = array;
    const std::string expected = encoded(whole, nullptr);
    const int code = corv::exit_code_where_threads_are_refused([&] {
        try {
            const auto text = corv::encode_with_array_in_ranges(value, &value["stones"], array);
            return text && *text == expected ? 0 : 5;
        } catch (...) {
            return 6;
        }
    });
    EXPECT_EQ(code, 0) << "3: no limit set, 4: a thread started, 5: another text, 6: the start failure thrown";
}

// Parts joined into an array's text after what the text holds already: below 16 parts on the
// calling thread, from 16 on by workers eight parts at a time (a last block of one part, of seven,
// a full one; parts of different lengths, an empty one among them).
TEST(OrderedJsonWriter, ArrayOfPartsJoinedInOrderAfterTheTextSoFar) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                                    std::size_t{23}, std::size_t{24}, std::size_t{87}, std::size_t{174}}) {
        std::vector<std::string> parts;
        for (std::size_t k = 0; k < count; ++k) {
            parts.push_back(k == 5 ? std::string() : std::string(1 + (k * 37) % 300, static_cast<char>('a' + k % 26)));
        }
        const std::vector<std::string_view> views(parts.begin(), parts.end());
        std::string expected = "{\"stones\":[";
        for (std::size_t k = 0; k < count; ++k) expected += (k != 0 ? "," : "") + parts[k];
        expected += "]";
        std::string out = "{\"stones\":";
        corv::append_array_of_parts(out, views);
        EXPECT_TRUE(out == expected) << count;  // a long text: not printed
    }
}

// The document writer sizes its buffer from the value; texts that need escapes outgrow that
// estimate and must still come out whole.
TEST(OrderedJsonWriter, OutgrowsItsSizeEstimate) {
    const std::string controls(10'000, '\x01');
    std::string expected = "[\"";
    for (std::size_t i = 0; i < controls.size(); ++i) expected += "\\u0001";
    expected += "\",1]";
    EXPECT_EQ(encoded(json::array({controls, 1u}), nullptr), expected);
}

}  // namespace

namespace {

// The history's size count must be the length of the text the writer gives, and fail where it fails.
TEST(OrderedJsonWriter, SizeWithoutTheTextIsTheTextsLength) {
    json binary = json::binary({0x00, 0x7f, 0xff});
    const json values[] = {
        json(nullptr), json(true), json(false), json(0u), json(std::int64_t{-12}), json(5.0), json(1e16), json(-0.0),
        json(1.5e-6), json(std::numeric_limits<std::uint64_t>::max()), json(std::numeric_limits<std::int64_t>::min()),
        json(std::int64_t{7}), json(std::int64_t{-10}), json(10u), json(""), json("plain"),
        json("quote \" backslash \\ tab \t nul " + std::string(1, '\0') + " \u00e9 \U0001F600"), json::array(),
        json::object(), binary,
        json{{"b", 1}, {"a", json::array({1.25, "x\n", nullptr, json::object()})}, {"\x01key", {{"z", false}}}},
    };
    for (const json& v : values) {
        const auto size = corv::ordered_project_json_size(v);
        ASSERT_TRUE(size.has_value()) << v.dump();
        EXPECT_EQ(*size, encoded(v, nullptr).size()) << v.dump();
        // A limit at the length fits, one byte below does not, whatever the bound made of it.
        EXPECT_TRUE(*corv::ordered_project_json_fits(v, *size)) << v.dump();
        EXPECT_FALSE(*corv::ordered_project_json_fits(v, *size - 1)) << v.dump();  // a text is never empty
        EXPECT_TRUE(*corv::ordered_project_json_fits(v, *size + 64)) << v.dump();
    }
    // The longest numbers stay within the bound.
    for (const json& v : {json(-1.2345678901234567e-308), json(-4.9406564584124654e-324), json(-1.7976931348623157e308),
                          json(std::numeric_limits<std::int64_t>::min()), json(std::numeric_limits<std::uint64_t>::max())}) {
        const std::uint64_t size = encoded(v, nullptr).size();
        EXPECT_LE(size, v.is_number_float() ? 24u : 20u) << v.dump();
    }
    for (const json& bad : {json(std::nan("")), json::array({1, std::numeric_limits<double>::infinity()}),
                            json{{"k", std::string("\xff")}}, json{{std::string("\xc3"), 1}}}) {
        EXPECT_FALSE(corv::ordered_project_json_size(bad).has_value());
        EXPECT_FALSE(encode_ordered_project_json(bad, nullptr).has_value());
        EXPECT_EQ(corv::ordered_project_json_fits(bad, 1'000'000).error(), "Native ordered project encoding failed");
    }
}

// Texts are judged a word at a time, the last word overlapping the one before: a byte that needs an
// escape, or one from 0x80 up, is met at every place of every short length, as a value and as a name.
TEST(OrderedJsonWriter, TextsOfEveryShortLengthWithOneSpecialByteAnywhere) {
    const std::string specials[] = {"\"", "\\", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xff"};
    for (std::size_t length = 0; length <= 25; ++length) {
        for (std::size_t at = 0; at <= length; ++at) {
            for (const std::string& special : specials) {
                std::string text(length, 'k');
                if (at < length) text.replace(at, 1, special);
                std::string quoted;
                const bool valid = corv::append_json_string(quoted, text);
                const auto value = corv::encode_ordered_project_json(json(text), nullptr);
                const auto name = corv::encode_ordered_project_json(json{{text, 1}}, nullptr);
                const auto size = corv::ordered_project_json_size(json::array({text}));
                ASSERT_EQ(value.has_value(), valid) << length << " " << at;
                ASSERT_EQ(size.has_value(), valid) << length << " " << at;
                if (!valid) continue;
                EXPECT_EQ(*value, quoted) << length << " " << at;
                EXPECT_EQ(*name, "{" + quoted + ":1}") << length << " " << at;
                EXPECT_EQ(*size, quoted.size() + 2) << length << " " << at;
                EXPECT_TRUE(corv::order_node_of_value(json{{"t", text}}, "refused").has_value());
            }
        }
    }
}

// The JSON string of text by the byte-wise rule: quote and backslash escaped, \b \t \n \f \r, other
// bytes below 0x20 as \u00xx; nothing where it is not UTF-8.
std::optional<std::string> bytewise_json_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            const char* shorts[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    "\\b", "\\t", "\\n", nullptr, "\\f", "\\r"};
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += c < 14 && shorts[c] != nullptr ? shorts[c] : hex;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // A well-formed sequence: its length from the lead byte, the second byte's range narrowed
            // where an overlong form, a surrogate or a code point past U+10FFFF would start.
            const std::size_t n = c >= 0xc2 && c <= 0xdf   ? 2
                                  : c >= 0xe0 && c <= 0xef ? 3
                                  : c >= 0xf0 && c <= 0xf4 ? 4
                                                           : 0;
            if (n == 0 || i + n > text.size()) return std::nullopt;
            const unsigned lo = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
            const unsigned hi = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
            const auto second = static_cast<unsigned char>(text[i + 1]);
            if (second < lo || second > hi) return std::nullopt;
            for (std::size_t k = 2; k < n; ++k) {
                if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return std::nullopt;
            }
            out.append(text.substr(i, n));
            i += n - 1;
        }
    }
    return out + "\"";
}

// Every text written after a prefix, by each kernel this machine has, as the byte-wise rule writes
// it, or refused where the rule refuses it.
void expect_kernels_write_as_the_bytewise_rule(const std::vector<std::string>& texts) {
    for (const corv::JsonTextKernel kernel : {corv::JsonTextKernel::portable, corv::JsonTextKernel::wide}) {
        if (!corv::json_text_kernel_available(kernel)) continue;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::string& text = texts[i];
            std::string out = "prefix,";
            const bool valid = corv::append_json_string(out, text, kernel);
            const auto expected = bytewise_json_string(text);
            ASSERT_EQ(valid, expected.has_value()) << "kernel " << static_cast<int>(kernel) << " text " << i
                                                   << " of " << text.size() << " bytes";
            if (valid) {
                ASSERT_EQ(out.size(), 7 + expected->size()) << "kernel " << static_cast<int>(kernel) << " text " << i;
                ASSERT_TRUE(out == "prefix," + *expected) << "kernel " << static_cast<int>(kernel) << " text " << i;
            }
        }
    }
}

// Long texts are counted and written sixteen or thirty-two bytes a step: a document's text, with
// quotes every few bytes, runs of every length between specials, every special at every place of a
// step and across a step's end, and a broken sequence anywhere, is written as the byte-wise rule
// writes it, by both kernels.
TEST(OrderedJsonWriter, LongTextsWrittenAsTheBytewiseRule) {
    const auto rule = bytewise_json_string;
    const std::string specials[] = {"\"", "\\", "\x01", "\n", "\x1f", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80",
                                    "\xff", "\xc3", "\xf0\x9f\x98"};
    std::vector<std::string> texts;
    std::string document;
    for (int i = 0; i < 300; ++i) document += "{\"x\":" + std::to_string(i * 37 % 1000) + ",\"id\":\"s-" + std::to_string(i) + "\"},";
    texts.push_back(document);
    // The wide steps taken up again after a byte that stops them, and a document with backslashes.
    texts.push_back(document + "\x01" + document + "\n" + document);
    texts.push_back(document + "\xc3\xa9" + document);
    std::string backslashed = document;
    std::replace(backslashed.begin(), backslashed.end(), ':', '\\');
    texts.push_back(backslashed);
    for (std::size_t length : {16u, 17u, 31u, 32u, 33u, 47u, 63u, 64u, 65u, 96u, 97u, 100u}) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const std::string& special : specials) {
                std::string text(length, 'k');
                text.replace(at, 1, special);
                texts.push_back(text);
                texts.push_back(text + text.substr(0, at));  // two specials, a block apart or less
            }
        }
    }
    for (std::size_t run = 0; run <= 20; ++run) {
        std::string text;
        for (int k = 0; k < 12; ++k) text += std::string(run, 'r') + "\"";
        texts.push_back(text);
    }
    expect_kernels_write_as_the_bytewise_rule(texts);
    // Many texts appended to one buffer grow it as one text.
    std::string joined;
    std::string expected;
    for (const std::string& text : texts) {
        if (!rule(text)) continue;
        ASSERT_TRUE(corv::append_json_string(joined, text));
        expected += *rule(text);
    }
    EXPECT_EQ(joined, expected);
}

// A text of a megabyte and more is counted and written in pieces by workers, each piece starting at
// the first byte after its nominal place that is no continuation byte: a sequence across a piece's
// nominal start, a broken one there, a lone continuation byte and escapes on every side of it are
// written, or refused, as the byte-wise rule writes the whole text, by both kernels.
TEST(OrderedJsonWriter, TextsInPiecesWrittenAsTheBytewiseRule) {
    std::string document;
    for (int i = 0; document.size() < 1'200'000; ++i)
        document += "{\"x\":" + std::to_string(i * 37 % 1000) + ",\"id\":\"s-" + std::to_string(i) + "\"},";
    constexpr std::size_t kPiece = std::size_t{1} << 18;
    const std::string specials[] = {"\xf0\x9f\x98\x80", "\xc3\xa9", "\xc3", "\xf0\x9f\x98", "\x80", "\"", "\\", "\x01",
                                    "\xc3\xa9\xc3\xa9\xc3\xa9"};
    std::vector<std::string> texts{document};
    for (const std::string& special : specials) {
        for (std::size_t back = 0; back <= 4; ++back) {
            std::string text = document;
            for (std::size_t k = 1; k * kPiece < text.size(); k += 2) text.replace(k * kPiece - back, special.size(), special);
            texts.push_back(text);
        }
    }
    expect_kernels_write_as_the_bytewise_rule(texts);
}

// A text held in parts is written as the byte-wise rule writes the parts joined, by both kernels,
// with the parts' escapes counted by the writer or given, each part judged alone: many chunks with separators between them as a document's stones are held,
// parts of no bytes anywhere, part edges at, before and after the pieces' nominal starts with
// sequences and escapes on either side, a part of megabytes beside small ones, a sequence split
// between two parts (refused though the joined text is well formed) and a broken byte in one part.
TEST(OrderedJsonWriter, TextInPartsWrittenAsTheJoinedText) {
    constexpr std::size_t kPiece = std::size_t{1} << 18;
    std::string document;
    for (int i = 0; document.size() < 1'300'000; ++i)
        document += "{\"x\":" + std::to_string(i * 37 % 1000) + ",\"id\":\"s-\xc3\xa9" + std::to_string(i) + "\"}";
    // The document cut at the given places, each place moved back to a byte that is no continuation byte.
    const auto cut_at = [&](std::vector<std::size_t> places) {
        std::vector<std::string> parts;
        std::size_t from = 0;
        for (std::size_t place : places) {
            while (place > from && (static_cast<unsigned char>(document[place]) & 0xc0) == 0x80) --place;
            parts.push_back(document.substr(from, place - from));
            from = place;
        }
        parts.push_back(document.substr(from));
        return parts;
    };
    struct Case {
        const char* label;
        std::vector<std::string> parts;
        bool refused = false;
    };
    std::vector<Case> cases;
    cases.push_back({"one part", {document}});
    cases.push_back({"no parts", {}});
    cases.push_back({"small parts on one thread", {"{\"a\":", "", "\"\xf0\x9f\x98\x80\\\"", "}"}});
    {
        Case chunks{"chunks joined by separators", {}};
        std::vector<std::size_t> places;
        for (std::size_t place = 28'000; place < document.size(); place += 28'000) places.push_back(place);
        for (std::string& part : cut_at(places)) {
            if (!chunks.parts.empty()) chunks.parts.push_back(",");
            chunks.parts.push_back(std::move(part));
        }
        cases.push_back(std::move(chunks));
    }
    cases.push_back({"empty parts first, between and last", [&] {
                         auto parts = cut_at({kPiece, 2 * kPiece + 5});
                         parts.insert(parts.begin(), "");
                         parts.insert(parts.begin() + 2, "");
                         parts.push_back("");
                         return parts;
                     }()});
    for (const std::ptrdiff_t delta : {-3, -1, 0, 1, 2, 5}) {
        std::vector<std::size_t> places;
        for (std::size_t k = 1; k * kPiece < document.size(); ++k) places.push_back(k * kPiece + delta);
        cases.push_back({"edges round the pieces' starts", cut_at(places)});
    }
    cases.push_back({"a large part between small ones", [&] {
                         return std::vector<std::string>{"[", document.substr(0, 7), document.substr(7), "]"};
                     }()});
    {
        // A part that is nothing but the tail of a sequence is refused; so is one ending inside one.
        const std::size_t at = document.find("\xc3\xa9", 3 * kPiece);
        cases.push_back({"a sequence split between two parts",
                         {document.substr(0, at + 1), document.substr(at + 1)}, true});
        std::string broken = document;
        broken[2 * kPiece + 100] = '\xff';
        cases.push_back({"a broken byte in a middle part",
                         {broken.substr(0, kPiece), broken.substr(kPiece, 3 * kPiece), broken.substr(4 * kPiece)}, true});
    }
    for (const corv::JsonTextKernel kernel : {corv::JsonTextKernel::portable, corv::JsonTextKernel::wide}) {
        if (!corv::json_text_kernel_available(kernel)) continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + ", kernel " + std::to_string(static_cast<int>(kernel)));
            std::string joined;
            std::vector<std::string_view> views;
            for (const std::string& part : c.parts) {
                joined += part;
                views.emplace_back(part);
            }
            const auto expected = bytewise_json_string(joined);
            ASSERT_TRUE(expected.has_value() || c.refused);
            // Counted here, and given the counts each part's writer would have made.
            std::vector<std::size_t> escapes;
            for (const std::string_view part : views) {
                escapes.push_back(corv::json_string_escape_bytes(part));
                if (const auto alone = bytewise_json_string(part)) {
                    EXPECT_EQ(escapes.back(), alone->size() - part.size() - 2);
                }
            }
            for (const bool given : {false, true}) {
                SCOPED_TRACE(given ? "counts given" : "counted");
                std::string out = "prefix,";
                const bool written = given ? corv::append_json_string_of_parts(out, views, escapes, kernel)
                                           : corv::append_json_string_of_parts(out, views, kernel);
                ASSERT_EQ(written, !c.refused);
                if (written) {
                    EXPECT_TRUE(out == "prefix," + *expected);
                }
            }
        }
    }
}

// Escape counts handed in that are not the parts' own are refused, the text before left as it was,
// by both kernels: one too few or too many for a part in the middle, and none given for a last part
// of megabytes of control bytes, whose text is six times its length and would run far past the
// room the counts make.
TEST(OrderedJsonWriter, TextInPartsWithWrongEscapeCountsRefused) {
    std::vector<std::string> parts;
    for (int k = 0; k < 6; ++k) {
        std::string part;
        for (int i = 0; part.size() < 300'000; ++i) part += "{\"id\":\"s-\xc3\xa9" + std::to_string(k * 100'000 + i) + "\"},";
        parts.push_back(std::move(part));
    }
    parts.push_back(std::string(2'000'000, '\x01'));
    std::vector<std::string_view> views(parts.begin(), parts.end());
    std::string joined;
    std::vector<std::size_t> counts;
    for (const std::string& part : parts) {
        joined += part;
        counts.push_back(corv::json_string_escape_bytes(part));
    }
    const auto expected = bytewise_json_string(joined);
    ASSERT_TRUE(expected.has_value());
    struct Case {
        const char* label;
        std::size_t part;
        std::ptrdiff_t change;
    };
    const std::ptrdiff_t last_count = static_cast<std::ptrdiff_t>(counts.back());
    const Case cases[] = {
        {"a middle part one short", 3, -1},
        {"a middle part one over", 3, 1},
        {"the first part a thousand short", 0, -1000},
        {"the last part's escapes not given", parts.size() - 1, -last_count},
        {"the last part one short", parts.size() - 1, -1},
    };
    for (const corv::JsonTextKernel kernel : {corv::JsonTextKernel::portable, corv::JsonTextKernel::wide}) {
        if (!corv::json_text_kernel_available(kernel)) continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + ", kernel " + std::to_string(static_cast<int>(kernel)));
            std::vector<std::size_t> escapes = counts;
            escapes[c.part] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(escapes[c.part]) + c.change);
            std::string out = "prefix,";
            const bool written = corv::append_json_string_of_parts(out, views, escapes, kernel);
            // One thread writing it all counts the text itself and takes no count handed in.
            if (corv::reported_processor_count() > 1) {
                EXPECT_FALSE(written);
            }
            EXPECT_TRUE(written ? out == "prefix," + *expected : out == "prefix,");
        }
    }
}

// Where the system starts no thread, a text of many pieces is counted and written on the calling
// thread alone: the same bytes, and a broken one refused, with nothing thrown.
TEST(OrderedJsonWriter, TextInPiecesWrittenWhereThreadsAreRefused) {
    std::string text;
    while (text.size() < 2'000'000) text += "{\"id\":\"s-\xc3\xa9\",\"x\":12},";
    const auto expected = bytewise_json_string(text);
    ASSERT_TRUE(expected.has_value());
    const int code = corv::exit_code_where_threads_are_refused([&] {
        try {
            for (const corv::JsonTextKernel kernel : {corv::JsonTextKernel::portable, corv::JsonTextKernel::wide}) {
                if (!corv::json_text_kernel_available(kernel)) continue;
                std::string out;
                if (!corv::append_json_string(out, text, kernel) || out != *expected) return 5;
                std::string broken = text;
                broken[1'500'000] = '\xff';
                std::string refused;
                if (corv::append_json_string(refused, broken, kernel)) return 5;
            }
            return 0;
        } catch (...) {
            return 6;
        }
    });
    EXPECT_EQ(code, 0) << "3: no limit set, 4: a thread started, 5: another text, 6: the start failure thrown";
}

// Texts of every kind, against the byte-wise rule and by both kernels: random bytes of all 256
// values, mostly-ASCII texts thick with quotes, backslashes and control bytes, well-formed texts of
// random code points, and those with one byte broken anywhere (the first byte included), at every
// length around the sixteen- and thirty-two-byte steps and the pieces' edges.
TEST(OrderedJsonWriter, RandomTextsWrittenAsTheBytewiseRule) {
    constexpr std::size_t kPiece = std::size_t{1} << 18;
    std::mt19937_64 random(58);
    const auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const auto code_point_text = [&](std::string& out) {
        static constexpr std::uint32_t kTops[] = {0x80, 0x800, 0x10000, 0x110000};
        std::uint32_t cp = 0;
        do {
            cp = static_cast<std::uint32_t>(below(kTops[below(4)]));
        } while (cp >= 0xd800 && cp < 0xe000);
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    };
    const auto text_of = [&](int kind, std::size_t length) {
        std::string text;
        text.reserve(length + 4);
        static constexpr char kDense[] = "\"\\\x01\n\x1f\t ab{}:,0";
        while (text.size() < length) {
            switch (kind) {
            case 0: text += static_cast<char>(below(256)); break;
            case 1: text += kDense[below(sizeof kDense - 1)]; break;
            default:
                if (below(4) == 0) code_point_text(text);
                else text += below(8) == 0 ? '"' : static_cast<char>(0x20 + below(0x60));
            }
        }
        text.resize(length);  // may cut the last sequence: broken at the end
        return text;
    };
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 100; ++n) lengths.push_back(n);
    for (const std::size_t edge : {kPiece, 3 * kPiece, 4 * kPiece, 5 * kPiece + 7})
        for (const std::size_t delta : {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 47, 48, 49})
            for (const std::size_t n : {edge - delta, edge + delta}) lengths.push_back(n);
    std::vector<std::string> texts;
    for (const std::size_t n : lengths) {
        for (int kind = 0; kind < 3; ++kind) {
            if (n > 4096 && below(6) != 0) continue;  // the long ones sampled, to keep the test short
            std::string text = text_of(kind, n);
            texts.push_back(text);
            if (kind == 0 || n == 0) continue;
            // One byte broken: a lone continuation byte, a lead byte with nothing after it, a
            // surrogate's lead. At the start, at a piece's edge and anywhere.
            static constexpr char kBroken[] = {'\x80', '\xbf', '\xc3', '\xed', '\xff'};
            for (const std::size_t at : {std::size_t{0}, std::min(n - 1, kPiece), below(n)}) {
                std::string broken = text;
                broken[at] = kBroken[below(sizeof kBroken)];
                texts.push_back(broken);
            }
        }
    }
    // Continuation bytes heading a text of several pieces: nothing may skip them.
    texts.push_back("\x80" + std::string(5 * kPiece, 'a'));
    texts.push_back("\xbf\xbf\xbf" + std::string(5 * kPiece, '"'));
    expect_kernels_write_as_the_bytewise_rule(texts);
}

// The order node of an object of scalars is built without writing it; it is the same as the text's
// order read back, and the writer's refusals are refused alike.
TEST(OrderedJsonWriter, OrderNodeOfAValueIsItsTextReadBack) {
    const auto same = [](const auto& self, const OrderNode& a, const OrderNode& b) -> bool {
        if (a.kind() != b.kind() || a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a.is_object() && a.key_at(i) != b.key_at(i)) return false;
            if (!self(self, *a.child_at(i), *b.child_at(i))) return false;
        }
        return true;
    };
    const json values[] = {
        json{{"y", 2.5}, {"x", 1.0}, {"color", 3u}, {"homeX", -1}, {"anchorId", "owned-\u00e9:7"}, {"keep", true},
             {"none", nullptr}, {"B", "\u00e9 \U0001F600 \"q\""}},
        json::object(),
        json{{"\x01key", 0}, {"key", 1}, {"ke", 2}},
        json{{"pair", json::array({1, 2})}, {"x", 1}},
        json::array({json{{"x", 1}}, 2}),
        json(5),
        json(-2.5),
        json(nullptr),
        json("\u00e9 text"),
        json::binary({1, 2}),
    };
    for (const json& v : values) {
        auto node = corv::order_node_of_value(v, "refused");
        ASSERT_TRUE(node.has_value()) << v.dump();
        auto read = corv::parse_project_order_tree(encoded(v, nullptr));
        ASSERT_TRUE(read.has_value()) << v.dump();
        EXPECT_TRUE(same(same, **node, *read)) << v.dump();
        EXPECT_NE(OrderNode::shared_leaf(), *node);
    }
    for (const json& bad : {json{{"x", std::nan("")}}, json{{"k", std::string("\xff")}}, json{{std::string("\xc3"), 1}},
                            json{{"x", std::numeric_limits<double>::infinity()}, {"list", json::array()}},
                            json(std::nan("")), json(std::string("\xed\xa0\x80"))}) {
        const auto node = corv::order_node_of_value(bad, "refused");
        ASSERT_FALSE(node.has_value());
        EXPECT_EQ("refused", node.error());
    }

    // Records of one shape share the shape's node; any other record gets its own, or the refusal.
    const json record{{"x", 1.5}, {"y", 2}, {"id", "a"}};
    const OrderNodePtr shape = *corv::order_node_of_value(record, "refused");
    EXPECT_EQ(*corv::order_node_of_value(json{{"x", -4}, {"y", nullptr}, {"id", "b"}}, shape, "refused"), shape);
    for (const json& other : {json{{"x", 1}, {"y", 2}}, json{{"x", 1}, {"y", 2}, {"idd", "a"}},
                              json{{"x", 1}, {"y", json::array({2})}, {"id", "a"}}, json(5)}) {
        auto node = corv::order_node_of_value(other, shape, "refused");
        ASSERT_TRUE(node.has_value()) << other.dump();
        EXPECT_NE(*node, shape) << other.dump();
        EXPECT_TRUE(same(same, **node, *corv::parse_project_order_tree(encoded(other, nullptr)))) << other.dump();
    }
    for (const json& bad : {json{{"x", std::nan("")}, {"y", 2}, {"id", "a"}},
                            json{{"x", 1}, {"y", 2}, {"id", std::string("\xff")}}}) {
        EXPECT_EQ(corv::order_node_of_value(bad, shape, "refused").error(), "refused") << bad.dump();
    }
    // A node of nested values is no shape to share.
    const json nested{{"x", json{{"a", 1}}}};
    const OrderNodePtr nested_node = *corv::order_node_of_value(nested, "refused");
    EXPECT_NE(*corv::order_node_of_value(json{{"x", 1}}, nested_node, "refused"), nested_node);
}

// A record of a shape's names matches whatever its values (the writer judges those), and only then:
// a name that differs in any one byte, at any length the compared words meet, does not.
TEST(OrderedJsonWriter, RecordNamesMatchExactlyTheirNamesAndScalars) {
    for (std::size_t n = 0; n <= 20; ++n) {
        std::string name(n, 'a');
        for (std::size_t i = 0; i < n; ++i) name[i] = static_cast<char>('a' + i);
        const json record = {{name, 1}, {"zz", "text"}};
        auto shape = corv::order_node_of_value(record, "refused");
        ASSERT_TRUE(shape);
        const corv::RecordNames names(**shape);
        EXPECT_TRUE(names.matches(json{{name, std::string("\xff")}, {"zz", std::nan("")}})) << n;
        for (std::size_t i = 0; i < n; ++i) {
            std::string other = name;
            other[i] = static_cast<char>(other[i] ^ 0x80);
            EXPECT_FALSE(names.matches(json{{other, 1}, {"zz", "text"}})) << n << " " << i;
        }
        EXPECT_FALSE(names.matches(json{{name + "a", 1}, {"zz", "text"}})) << n;
    }
    auto shape = corv::order_node_of_value(json{{"x", 1}, {"y", 2}}, "refused");
    ASSERT_TRUE(shape);
    const corv::RecordNames names(**shape);
    EXPECT_TRUE(names.matches(json{{"x", nullptr}, {"y", true}}));
    EXPECT_FALSE(names.matches(json{{"x", 1}}));
    EXPECT_FALSE(names.matches(json{{"x", 1}, {"y", 2}, {"z", 3}}));
    EXPECT_FALSE(names.matches(json{{"x", 1}, {"y", json::array({2})}}));
    EXPECT_FALSE(names.matches(json{{"x", 1}, {"y", json::object()}}));
    EXPECT_FALSE(names.matches(json::array({1, 2})));
    // A node with a nested member is no record shape.
    auto nested = corv::order_node_of_value(json{{"x", 1}, {"y", json{{"z", 2}}}}, "refused");
    ASSERT_TRUE(nested);
    EXPECT_FALSE(corv::RecordNames(**nested).matches(json{{"x", 1}, {"y", 2}}));
}

TEST(OrderedJsonWriter, RecordTextsAreTheDocumentWritersOrNone) {
    const json first = {{"anchorId", "a:0"}, {"color", 0u}, {"homeX", 1.5}, {"role", "packed"}, {"x", 1.5}, {"y", -2}};
    corv::RecordTextWriter writer(first);
    ASSERT_TRUE(writer.holds());
    EXPECT_EQ(writer.size(), 6u);
    EXPECT_EQ(writer.index_of("anchorId"), 0u);
    EXPECT_EQ(writer.index_of("y"), 5u);
    EXPECT_FALSE(writer.index_of("z"));

    const auto with = [&](const char* name, json value) {
        json record = first;
        record[name] = std::move(value);
        return record;
    };
    const std::string long_text(5000, 'q');
    // Records the writer writes, each exactly as the document writer does.
    const std::vector<json> written = {
        first,
        with("color", 18446744073709551615u),
        with("color", std::numeric_limits<std::int64_t>::min()),
        with("color", true),
        with("color", false),
        with("color", nullptr),
        with("x", -0.0),
        with("x", 1e21),
        with("x", 0.1 + 0.2),
        with("x", 1e-7),
        with("x", 5.0),
        with("x", -123456.125),
        with("role", ""),
        with("role", long_text),
        with("anchorId", "owned-ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB:123456"),
    };
    std::string out = "[";
    std::string expected = "[";
    for (const json& record : written) {
        ASSERT_TRUE(writer.append(out, record)) << record.dump();
        auto text = encode_ordered_project_json(record, nullptr);
        ASSERT_TRUE(text);
        expected += *text;
        ASSERT_EQ(out, expected) << record.dump();
    }
    // Records it leaves to the document writer: out stays as it was.
    const std::vector<json> refused = {
        with("role", "needs \"escape\""),
        with("role", "caf\xc3\xa9"),
        with("role", std::string("\xff")),
        with("x", std::nan("")),
        with("x", std::numeric_limits<double>::infinity()),
        with("x", json::array({1})),
        with("x", json{{"z", 1}}),
        with("x", json::binary({1, 2})),
        with("z", 1),
        json{{"anchorId", "a:0"}, {"color", 0u}, {"homeX", 1.5}, {"role", "packed"}, {"x", 1.5}, {"yy", -2}},
        json{{"anchorId", "a:0"}, {"color", 0u}, {"homeX", 1.5}, {"role", "packed"}, {"x", 1.5}},
        json::array({1, 2}),
        json("text"),
    };
    for (const json& record : refused) {
        EXPECT_FALSE(writer.append(out, record)) << record.dump();
        EXPECT_EQ(out, expected) << record.dump();
    }

    // Names whose prefix (brace or comma, quotes and colon) falls short of, fills and overruns the
    // fixed block prefixes are copied in: a longer one must come whole, a shorter one no further.
    for (const std::size_t length : {27u, 28u, 29u, 30u, 31u, 40u}) {
        const std::string lead(length, 'a');
        const std::string last(length, 'z');
        const json shape = {{lead, 1}, {"m", "text"}, {last, -2.5}};
        corv::RecordTextWriter long_names(shape);
        ASSERT_TRUE(long_names.holds()) << length;
        std::string long_out;
        std::string long_expected;
        for (const json& record : {shape, json{{lead, nullptr}, {"m", ""}, {last, 0.1 + 0.2}},
                                   json{{lead, "x"}, {"m", long_text}, {last, true}}}) {
            ASSERT_TRUE(long_names.append(long_out, record)) << length << " " << record.dump();
            auto text = encode_ordered_project_json(record, nullptr);
            ASSERT_TRUE(text);
            long_expected += *text;
            ASSERT_EQ(long_out, long_expected) << length << " " << record.dump();
        }
    }

    // A given text stands for its member's value, whatever its length.
    const std::string anchor = "\"" + std::string(300, 'a') + ":7\"";
    const std::vector<std::string_view> given = {anchor, {}, {}, "\"given\""};
    std::string one;
    ASSERT_TRUE(writer.append(one, first, given));
    EXPECT_EQ(one, "{\"anchorId\":" + anchor + ",\"color\":0,\"homeX\":1.5,\"role\":\"given\",\"x\":1.5,\"y\":-2}");

    // Shapes it cannot write: no object, no member, a name that needs an escape.
    EXPECT_FALSE(corv::RecordTextWriter(json::array({1})).holds());
    EXPECT_FALSE(corv::RecordTextWriter(json::object()).holds());
    EXPECT_FALSE(corv::RecordTextWriter(json{{"a\"b", 1}}).holds());
    EXPECT_FALSE(corv::RecordTextWriter(json{{"x", 1}, {"caf\xc3\xa9", 1}}).holds());
}

TEST(OrderedJsonWriter, RecordTextsOfTheWidestValuesFitTheRoomAskedOnce) {
    // Every member at its longest text (floats of 24 characters, the widest integers, names past
    // the fixed prefix block), then texts and given values of lengths of their own before them,
    // each written into a string with no room to spare: the room asked for once a record must hold
    // every prefix, block and number, and a text must ask again for the rest of its record.
    const std::string name(40, 'n');
    const double widest = -2.2250738585072014e-308;
    const json first = {{name + "a", widest}, {name + "b", std::numeric_limits<std::int64_t>::min()},
                        {name + "c", 18446744073709551615u}, {name + "d", widest}, {"e", false}, {"f", widest}};
    corv::RecordTextWriter writer(first);
    ASSERT_TRUE(writer.holds());
    const std::string long_text(3000, 't');
    const std::string given_text = "\"" + std::string(2000, 'g') + "\"";
    json texts = first;
    texts[name + "a"] = long_text;
    texts["e"] = long_text;
    struct Case {
        json record;
        std::vector<std::string_view> given;
    };
    const std::vector<Case> cases = {
        {first, {}},
        {texts, {}},
        {first, {given_text}},
        {first, {{}, {}, {}, given_text, given_text}},
        {texts, {{}, given_text, {}, {}, {}, given_text}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        json expected_record = cases[i].record;
        for (std::size_t k = 0; k < cases[i].given.size(); ++k) {
            if (cases[i].given[k].empty()) continue;
            auto member = expected_record.begin();
            std::advance(member, static_cast<std::ptrdiff_t>(k));
            *member = std::string(2000, 'g');
        }
        auto text = encode_ordered_project_json(expected_record, nullptr);
        ASSERT_TRUE(text);
        for (const std::size_t lead : {0u, 1u, 15u, 200u}) {
            std::string out(lead, '[');
            out.shrink_to_fit();
            ASSERT_TRUE(writer.append(out, cases[i].record, cases[i].given)) << i << " " << lead;
            EXPECT_EQ(out, std::string(lead, '[') + *text) << i << " " << lead;
        }
    }
}

TEST(OrderedJsonWriter, RecordTextsOfManyRecordsAreTheItemsText) {
    // Thousands of records whose coordinates repeat and collide in the remembered floats' table.
    std::vector<json> records;
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i < 5000; ++i) {
        const double x = static_cast<double>(random() % 4000) * 0.0001 + static_cast<double>(i % 37);
        const double y = std::bit_cast<double>((random() >> 12) | 0x3ff0000000000000ull);
        records.push_back({{"color", i % 5}, {"homeX", x}, {"homeY", y}, {"x", x}, {"y", y}});
    }
    std::string expected;
    ASSERT_TRUE(corv::append_ordered_project_json_items(expected, records, {}));
    corv::RecordTextWriter writer(records.front());
    std::string out;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i != 0) out.push_back(',');
        ASSERT_TRUE(writer.append(out, records[i])) << i;
    }
    EXPECT_EQ(out, expected);
}

}  // namespace
