/*
 * Checks a JSON reader against tables of decided answers, against nlohmann's parser as a reference
 * and, for packed byte arrays, against its own plain mode. A text can be read for its value, for
 * the tree of its key order, or for both in one pass, and the tests hold these forms to the same
 * verdict on a text. Random documents come from a generator that keeps a record of what it wrote,
 * so the expected key order is known without parsing. Byte-literal kernels are also run directly,
 * the scalar one serving as the yardstick for the vector ones. Random sources have fixed seeds, so
 * a failing case comes back on the next run with the same standard library.
 */
#include "common/json_reader.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_byte_literals.hpp"
#include "common/json_equal.hpp"
#include "common/order_tree.hpp"
#include "common/ordered_json_writer.hpp"

namespace {

using nlohmann::json;
using corv::OrderNode;

// Reads the keys by index and so returns them in the order the tree holds. The parsed value cannot
// serve for this, because nlohmann's default object sorts its names.
std::vector<std::string> keys_of(const OrderNode& n) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n.size(); ++i) keys.push_back(n.key_at(i));
    return keys;
}

// `levels` containers, each (but the innermost, which is empty) holding the next.
std::string nested(const char* open, const char* close, int levels) {
    // The innermost container takes just the first character of `open`, because a whole `{"a":`
    // would leave a key without a value. With that opening and three levels the result is
    // {"a":{"a":{}}}.
    std::string s;
    for (int i = 0; i < levels - 1; ++i) s += open;
    s += open[0];
    s += close;
    for (int i = 0; i < levels - 1; ++i) s += close;
    return s;
}

// ---------------------------------------------------------------------------------------------
// Order tree built beside the value

TEST(JsonReaderOrder, KeyOrderOfNestedObjects) {
    // Both objects are written against alphabetical order, so a tree that took its keys from the
    // sorted value would fail here.
    const std::string text = R"({"b":1,"a":{"y":[1,2],"x":null}})";
    json value;
    corv::ProjectOrderTree order;
    ASSERT_TRUE(corv::read_json_with_order(text, value, order).has_value());
    // Builds the tree without a value. The loop below asks the same questions of both trees, so
    // the two ways of reading cannot drift apart.
    auto tree_only = corv::parse_project_order_tree(text);
    ASSERT_TRUE(tree_only.has_value());

    for (const OrderNode* root : {&order, &*tree_only}) {
        ASSERT_TRUE(root->is_object());
        EXPECT_EQ(keys_of(*root), (std::vector<std::string>{"b", "a"}));
        // Compares addresses, not contents: a scalar gets no node of its own but points at one
        // common leaf. Code that changed that leaf in place would change it for all its holders.
        EXPECT_EQ(root->child("b"), OrderNode::shared_leaf().get());
        const OrderNode* a = root->child("a");
        // The ASSERT stops the test before the pointer is used, since a missing key would
        // otherwise crash the whole run.
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(keys_of(*a), (std::vector<std::string>{"y", "x"}));
        const OrderNode* y = a->child("y");
        ASSERT_NE(y, nullptr);
        ASSERT_TRUE(y->is_array());
        ASSERT_EQ(y->size(), 2u);
        // Every leaf is the one shared leaf.
        EXPECT_EQ(y->child_ptr_at(0), OrderNode::shared_leaf());
        EXPECT_EQ(y->child_ptr_at(1), OrderNode::shared_leaf());
        EXPECT_EQ(a->child("x"), OrderNode::shared_leaf().get());
    }
    // The tree records shape and key order but no scalar values, so the value needs its own
    // comparison.
    EXPECT_TRUE(corv::json_equal_exact(value, json::parse(text)));
}

TEST(JsonReaderOrder, RepeatedKeyKeepsFirstPositionAndLastValue) {
    // The second "k" replaces a number with an array. The expected order stays k, j, while the
    // node under "k" must be the two-element array of the last occurrence.
    const std::string text = R"({"k":1,"j":2,"k":[3,{"z":4}]})";
    json value;
    corv::ProjectOrderTree order;
    ASSERT_TRUE(corv::read_json_with_order(text, value, order).has_value());
    auto tree_only = corv::parse_project_order_tree(text);
    ASSERT_TRUE(tree_only.has_value());
    for (const OrderNode* root : {&order, &*tree_only}) {
        EXPECT_EQ(keys_of(*root), (std::vector<std::string>{"k", "j"}));
        const OrderNode* k = root->child("k");
        ASSERT_NE(k, nullptr);
        ASSERT_TRUE(k->is_array());
        ASSERT_EQ(k->size(), 2u);
        EXPECT_EQ(keys_of(*k->child_at(1)), (std::vector<std::string>{"z"}));
    }
    // The expected text has no repeated key, so this does not lean on how the reference parser
    // treats one.
    EXPECT_TRUE(corv::json_equal_exact(value, json::parse(R"({"j":2,"k":[3,{"z":4}]})")));

    // The last value wins even when it is a scalar replacing a container.
    auto v = corv::read_json(R"({"k":{"deep":[1]},"k":true})");
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(corv::json_equal_exact(*v, json::parse(R"({"k":true})")));
}

// Repetition is judged within one object and at whatever depth it lies: the second row repeats "b"
// inside an object in an array with another key between, while the last row has "a" once in each
// of two siblings and must read.
TEST(JsonReaderOptions, RepeatedKeysRefusedOnRequest) {
    corv::JsonReadOptions strict;
    strict.refuse_repeated_keys = true;
    struct Case {
        const char* text;
        bool read;
    };
    const Case cases[] = {
        {R"({"a":1,"a":1})", false},
        {R"({"x":[{"b":1,"c":2,"b":3}]})", false},
        {R"({"a\u0062":1,"ab":2})", false},  // the same key once unescaped
        {R"({"a":1,"b":1})", true},
        {R"([{"a":1},{"a":1}])", true},  // one key in each of two objects
    };
    for (const Case& c : cases) {
        const auto value = corv::read_json(c.text, strict);
        EXPECT_EQ(value.has_value(), c.read) << c.text;
        if (!value) {
            EXPECT_EQ(std::string(value.error().message), "repeated object key") << c.text;
        }
        // Reading the same text with default options shows that the refusal above came from the
        // option and not from a fault in the text.
        EXPECT_TRUE(corv::read_json(c.text).has_value()) << c.text;  // the default keeps the last
    }
}

TEST(JsonReaderOrder, EscapedKeysAreUnescapedInBothOutputs) {
    const std::string text = R"({"a\u0062":1,"\n":2,"ab":3})";
    json value;
    corv::ProjectOrderTree order;
    ASSERT_TRUE(corv::read_json_with_order(text, value, order).has_value());
    EXPECT_EQ(keys_of(order), (std::vector<std::string>{"ab", "\n"}));
    EXPECT_EQ(keys_of(*corv::parse_project_order_tree(text)), (std::vector<std::string>{"ab", "\n"}));
    EXPECT_EQ(value.size(), 2u);
    EXPECT_EQ(value["ab"].get<std::uint64_t>(), 3u);
}

TEST(JsonReaderOrder, ScalarRootIsALeaf) {
    for (const char* text : {"5", "\"s\"", "null", " true "}) {
        json value;
        // Starts as an object, so finding a leaf afterwards proves that the read replaced what the
        // caller passed in.
        corv::ProjectOrderTree order = OrderNode::object();
        ASSERT_TRUE(corv::read_json_with_order(text, value, order).has_value()) << text;
        EXPECT_EQ(order.kind(), OrderNode::Kind::Leaf) << text;
        auto tree = corv::parse_project_order_tree(text);
        ASSERT_TRUE(tree.has_value());
        EXPECT_EQ(tree->kind(), OrderNode::Kind::Leaf);
    }
    // The shared leaf was not disturbed by being a root.
    EXPECT_EQ(OrderNode::shared_leaf()->kind(), OrderNode::Kind::Leaf);
}

// The reader's judgement that a text is the document writer's own: never yes of a text the writer
// would write otherwise (every "yes" is checked against the writer), and yes of the forms the
// writer uses for each kind of number and text.
TEST(JsonReaderOrder, SaysWhetherTheTextIsTheWritersOwn) {
    // The verdict concerns the form of the text, not its value: 1.5 and 1.50 read as the same
    // double, but the writer produces just the first. Likewise 1e+16 is the writer's form and 1e16
    // is not.
    const std::pair<const char*, bool> cases[] = {
        {R"({"b":1,"a":{"y":[1,2.5],"x":null},"t":true,"f":false,"s":"plain é €𝄞"})", true},
        {R"([0,18446744073709551615,-1,-9223372036854775808])", true},
        {R"([0.0,2.0,-5.0,100.0,123456789012345.0,0.5,-0.25,1.5,2.4,0.00001,0.1234,123456.789012345])", true},
        {R"([0.012345678901234])", true},  // fifteen significant digits after the zeros
        {R"({"a":1})", true},
        {R"({"a": 1})", false},             // white space
        {R"( {"a":1})", false},
        {R"({"a":1} )", false},
        {"[1,\n2]", false},
        {R"(["a\nb"])", false},             // escapes, even one the writer writes so
        {R"(["\u00e9"])", false},
        {R"(["a\/b"])", false},
        {R"({"a":1,"a":2})", false},        // a repeated key: the text holds both
        {R"([-0])", false},                 // a float, written -0.0
        {R"([-0.0])", true},
        {R"([18446744073709551616])", false},  // beyond 64 bits: a float
        {R"([-9223372036854775809])", false},
        {R"([1.50])", false},               // a trailing zero
        {R"([1.0e5])", false},              // an exponent where the writer writes none
        {R"([1e5])", false},
        {R"([2E-3])", false},
        {R"([0.000001])", false},           // written with an exponent
        {R"([1e-6,1e+16,-2.5e-300])", true},
        {R"([1E+16])", false},
        {R"([1e16])", false},
        {R"([1e-400])", false},             // reads as 0.0
        {R"([1234567890123456.0,1.234567890123456,0.30000000000000004,7.199999999999999])", true},
        {R"([0.10000000000000001])", false},  // more digits than the shortest that reads back
        {R"([2.4000000000000000])", false},
        {R"([0.10])", false},
    };
    for (const auto& [text, expected] : cases) {
        json value;
        corv::ProjectOrderTree order;
        // Starts as the opposite of the expected answer, so a reader that left the flag untouched
        // would fail in each row.
        bool written = !expected;
        ASSERT_TRUE(corv::read_json_with_order(text, value, order, {}, &written).has_value()) << text;
        EXPECT_EQ(written, expected) << text;
        if (written) {
            // A yes is put to the proof: encoding the value with its order must give back the very
            // bytes that were read. A false yes would otherwise go unseen if the table itself were
            // wrong.
            auto again = corv::encode_ordered_project_json(value, &order);
            ASSERT_TRUE(again) << text;
            EXPECT_EQ(*again, text);
        }
    }
    // The writer's own text of many doubles (four decimals, tiny and large magnitudes, sums with
    // long shortest digits, any bit pattern) is judged its own.
    std::mt19937_64 random(7);
    for (int i = 0; i < 4000; ++i) {
        double d;
        switch (i % 4) {
            // Values from 0 to 599.9999 in steps of one ten-thousandth, which have short decimal
            // forms.
            case 0: d = static_cast<double>(random() % 6'000'000) / 10'000.0; break;
            // An integer below 2^53 scaled by 2^-100 to 2^19, so the results run from tiny
            // fractions to just under 2^72 and use both the plain and the exponent form.
            case 1: d = std::ldexp(static_cast<double>(random() % (1ULL << 53)), static_cast<int>(random() % 120) - 100); break;
            // Sums that do not round to a short decimal: a draw of 1 gives 0.1 + 0.2, whose
            // shortest text is 0.30000000000000004.
            case 2: d = static_cast<double>(random() % 1000) * 0.1 + 0.2; break;
            // The mask clears the sign bit and the lowest exponent bit. The exponent field can
            // then not be all ones, which rules out infinity and NaN, neither of which JSON can
            // write.
            default: d = std::bit_cast<double>(random() & 0x7FEF'FFFF'FFFF'FFFFULL); break;
        }
        // The sign is drawn separately because the masked pattern has none; this also turns a zero
        // into -0.0 now and then.
        if (random() % 2 == 0) d = -d;
        // Without an order tree the writer has just the value to go by, which is enough for an
        // array of one number.
        auto text = corv::encode_ordered_project_json(json::array({d}), nullptr);
        ASSERT_TRUE(text);
        json value;
        corv::ProjectOrderTree order;
        bool written = false;
        ASSERT_TRUE(corv::read_json_with_order(*text, value, order, {}, &written).has_value()) << *text;
        EXPECT_TRUE(corv::json_equal_exact(value, json::array({d}))) << *text;
        EXPECT_TRUE(written) << *text;
    }
}

// Scalar-only objects of one key order (stones) and short scalar-only arrays (points) share one
// node; a change through a path must copy it rather than reach the other sharers.
TEST(JsonReaderOrder, SameShapedNodesAreSharedAndCopiedOnWrite) {
    // Stones 0 and 1 have the same keys in the same order, stone 2 has them reversed and stone 3
    // repeats "x". Points 0 and 1 have two scalars and the last point has one, so its shape
    // differs.
    const std::string text =
        R"({"stones":[{"x":1,"y":2},{"x":3,"y":4},{"y":5,"x":6},{"x":7,"y":8,"x":9}],"points":[[1,2],[3,4],[5]]})";
    json value;
    corv::ProjectOrderTree order;
    ASSERT_TRUE(corv::read_json_with_order(text, value, order).has_value());
    const OrderNode* stones = order.child("stones");
    ASSERT_EQ(stones->size(), 4u);
    // Equal addresses mean that one node serves both stones. Comparing keys would not show this,
    // as two separate nodes could hold the same names.
    EXPECT_EQ(stones->child_at(0), stones->child_at(1));
    EXPECT_NE(stones->child_at(0), stones->child_at(2));  // other key order
    EXPECT_EQ(keys_of(*stones->child_at(2)), (std::vector<std::string>{"y", "x"}));
    EXPECT_EQ(keys_of(*stones->child_at(3)), (std::vector<std::string>{"x", "y"}));
    const OrderNode* points = order.child("points");
    EXPECT_EQ(points->child_at(0), points->child_at(1));
    EXPECT_EQ(points->child_at(2)->size(), 1u);

    // Adds a key to stone 0 through its path. As its node also serves stone 1, the setter has to
    // give stone 0 a copy first, or "z" would appear in both.
    ASSERT_TRUE(corv::order_tree_set(order, std::vector<std::string>{"stones", "0", "z"}, OrderNode::shared_leaf()));
    EXPECT_EQ(keys_of(*order.child("stones")->child_at(0)), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(keys_of(*order.child("stones")->child_at(1)), (std::vector<std::string>{"x", "y"}));

    auto inner = std::make_shared<OrderNode>(OrderNode::array());
    // Same question for arrays: element 0 of point 1 becomes an array, and the shared twin, point
    // 0, must still hold a leaf there.
    ASSERT_TRUE(corv::order_tree_set(order, std::vector<std::string>{"points", "1", "0"}, inner));
    EXPECT_TRUE(order.child("points")->child_at(1)->child_at(0)->is_array());
    EXPECT_EQ(order.child("points")->child_at(0)->child_at(0)->kind(), OrderNode::Kind::Leaf);

    // An object whose keys repeat is never offered for sharing under its shorter key list.
    auto dup = corv::parse_project_order_tree(R"([{"a":1,"a":2},{"a":1},{"a":1,"a":{}}])");
    // The three objects all end with the single key "a", but their last values differ in kind.
    // Sharing by key list alone would put the empty object of the third under "a" of the second,
    // which the last check rules out.
    ASSERT_TRUE(dup.has_value());
    EXPECT_EQ(dup->child_at(0)->size(), 1u);
    EXPECT_EQ(dup->child_at(1)->size(), 1u);
    EXPECT_TRUE(dup->child_at(2)->child("a")->is_object());
    EXPECT_EQ(dup->child_at(1)->child("a"), OrderNode::shared_leaf().get());
}

TEST(JsonReaderOrder, NestedContainersOfOneShapeShareOneNodePerLevel) {
    // A document of many chains of nested arrays (or objects) held a node for every container of
    // every chain: hundreds of bytes for each two bytes of text, gigabytes for a long document.
    // Where the nodes lie decides which levels of a chain meet in the reader's table, so the read is
    // made many times with the heap laid out differently each time: every one must share.
    std::vector<std::unique_ptr<char[]>> spacers;
    for (int round = 0; round < 40; ++round) {
        // Blocks of 16 to 1888 bytes that stay allocated until the test ends, so the nodes of
        // later rounds land at other addresses.
        spacers.push_back(std::make_unique<char[]>(static_cast<std::size_t>(16 + 48 * round)));
        for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
            // 126 levels plus the surrounding list make 127, the deepest nesting the reader takes
            // by default.
            const std::string chain = nested(open, close, 126);
            const std::string text = "[" + chain + "," + chain + "," + chain + "]";
            json value;
            corv::ProjectOrderTree order;
            ASSERT_TRUE(corv::read_json_with_order(text, value, order).has_value()) << open;
            // The text is the same in each round, so the value is compared once and the later
            // rounds look at sharing alone.
            if (round == 0) {
                EXPECT_TRUE(corv::json_equal_exact(value, json::parse(text))) << open;
            }
            ASSERT_EQ(order.size(), 3u);
            // ASSERT ends the test at the first layout that does not share, and the message names
            // its round.
            ASSERT_EQ(order.child_at(0), order.child_at(1)) << open << " round " << round;
            ASSERT_EQ(order.child_at(0), order.child_at(2)) << open << " round " << round;
        }
    }

    const std::string text =
        R"([[[1,[2]]],[[1,[2]]],[[1,[3,4]]],{"a":[[]],"b":{"c":[0]}},{"a":[[]],"b":{"c":[0]}},{"b":{"c":[0]},"a":[[]]},)"
        R"({"a":[1],"a":[[2]]},{"a":[[2]]}])";
    json value;
    corv::ProjectOrderTree order;
    // Indexes used below: 0 and 1 are the same nested arrays, 2 has a longer inner array, 3 and 4
    // are the same objects, 5 has their keys reversed, 6 repeats "a" and 7 writes just that last
    // value.
    ASSERT_TRUE(corv::read_json_with_order(text, value, order).has_value());
    EXPECT_TRUE(corv::json_equal_exact(value, json::parse(text)));
    // Sharing goes by kinds, lengths and key order at every level below, not by the scalars.
    EXPECT_EQ(order.child_at(0), order.child_at(1));
    EXPECT_NE(order.child_at(0), order.child_at(2));  // other elements
    EXPECT_EQ(order.child_at(2)->child_at(0)->child_at(1)->size(), 2u);
    EXPECT_EQ(order.child_at(3), order.child_at(4));
    EXPECT_NE(order.child_at(3), order.child_at(5));  // other key order
    EXPECT_EQ(keys_of(*order.child_at(5)), (std::vector<std::string>{"b", "a"}));
    // A repeated key keeps its first place and its last value's node.
    EXPECT_EQ(keys_of(*order.child_at(6)), (std::vector<std::string>{"a"}));
    // The first "a" held [1], whose element is a scalar; an array here proves that the node
    // belongs to the last value, [[2]].
    EXPECT_TRUE(order.child_at(6)->child("a")->child_at(0)->is_array());
    EXPECT_EQ(order.child_at(7)->child("a")->child_at(0)->size(), 1u);

    // Shared nodes are copied on write: changing one element leaves its twin alone.
    auto inner = std::make_shared<OrderNode>(OrderNode::object());
    // The path walks element 0, then [1,[2]], then [2], and replaces the slot of the 2. Each node
    // on the way is shared with element 1, so the whole path has to be copied, not just the last
    // node.
    ASSERT_TRUE(corv::order_tree_set(order, std::vector<std::string>{"0", "0", "1", "0"}, inner));
    EXPECT_TRUE(order.child_at(0)->child_at(0)->child_at(1)->child_at(0)->is_object());
    EXPECT_EQ(order.child_at(1)->child_at(0)->child_at(1)->child_at(0)->kind(), OrderNode::Kind::Leaf);
    // Adds "d" under "b" of element 3; element 4 shared that inner object and must still list "c"
    // alone.
    ASSERT_TRUE(corv::order_tree_set(order, std::vector<std::string>{"3", "b", "d"}, OrderNode::shared_leaf()));
    EXPECT_EQ(keys_of(*order.child_at(3)->child("b")), (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(keys_of(*order.child_at(4)->child("b")), (std::vector<std::string>{"c"}));
}

TEST(JsonReaderOrder, ArraysOfMillionsOfElementsKeepEveryElementInPlace) {
    // Past two million elements an array is gathered in runs and joined at its close.
    constexpr std::size_t kCount = (std::size_t{1} << 22) + 3;
    // The array has 4,194,307 elements: two full spans of 2^21 and three more. Both span
    // boundaries are crossed and the last stretch is very short.
    std::string text = "[";
    for (std::size_t i = 0; i < kCount; ++i) {
        if (i != 0) text += ',';
        // Each thousandth element, starting at 7, is an array holding its own index, so an element
        // that slipped to another place is recognised. The others hold the last digit of their
        // index.
        if (i % 1000 == 7) text += "[" + std::to_string(i) + "]";
        else text += std::to_string(i % 10);
    }
    text += "]";
    json value;
    corv::ProjectOrderTree order;
    ASSERT_TRUE(corv::read_json_with_order(text, value, order).has_value());
    auto plain = corv::read_json(text);
    ASSERT_TRUE(plain.has_value());
    for (const json* v : {&value, &*plain}) {
        ASSERT_EQ(v->size(), kCount);
        // Looks at the first and last elements and at both sides of 2^21 and 2^22, where joined
        // pieces meet. None of these indexes ends in 007, so each holds a plain digit.
        for (const std::size_t i : {std::size_t{0}, (std::size_t{1} << 21) - 1, std::size_t{1} << 21,
                                    (std::size_t{1} << 22) - 1, std::size_t{1} << 22, kCount - 1}) {
            EXPECT_EQ((*v)[i], json(i % 10)) << i;
        }
        EXPECT_EQ((*v)[4'000'007], json::array({4'000'007u}));
    }
    ASSERT_EQ(order.size(), kCount);
    // The element after an array is a scalar, so a tree shifted by one place fails one of these
    // two checks.
    EXPECT_TRUE(order.child_at(4'000'007)->is_array());
    EXPECT_EQ(order.child_at(4'000'008)->kind(), OrderNode::Kind::Leaf);
}

TEST(JsonReaderOptions, ValuesOtherThanObjectsCheckedButNotBuiltOnRequest) {
    // With this option a root that is not an object is checked in full but comes back as null. A
    // caller that accepts just objects is spared building the rest.
    const corv::JsonReadOptions objects_only{.build_object_root_only = true};
    const std::string deep = nested("[", "]", 128);
    // The list mixes good and bad texts, roots of every kind, a byte order mark, an overflowing
    // number and nesting one past the limit, so that each kind of refusal is met with building
    // switched off.
    const std::vector<std::string> texts = {
        R"(["","",""])", " \t\r\n[1,[2],{}] ", R"("text")", "12", "null", "true", "", "  ", "[1,2", "[1,2]x",
        "\xEF\xBB\xBF[]", "\xEF\xBB\xBF{}", "[1e400]", "[\"\\q\"]", deep, "[{\"a\":1,\"a\":2}]", R"({"a":[1,"x"],"a":{}})",
        " {\"b\":[1,[2]]}", "{\"b\":1}]", "{"};
    for (const std::string& text : texts) {
        auto plain = corv::read_json(text);
        auto unbuilt = corv::read_json(text, objects_only);
        json value;
        corv::ProjectOrderTree order;
        // Starts as true: when nothing is built, the reader still has to answer, and the answer
        // must be no.
        bool written = true;
        auto ordered = corv::read_json_with_order(text, value, order, objects_only, &written);
        ASSERT_EQ(plain.has_value(), unbuilt.has_value()) << text;
        ASSERT_EQ(plain.has_value(), ordered.has_value()) << text;
        if (!plain) {
            // The full error text includes line and column, so skipping the build must not change
            // where or why a text is refused.
            EXPECT_EQ(unbuilt.error().text(), plain.error().text()) << text;
            EXPECT_EQ(ordered.error().text(), plain.error().text()) << text;
            continue;
        }
        if (plain->is_object()) {
            EXPECT_TRUE(corv::json_equal_exact(*unbuilt, *plain)) << text;
            EXPECT_TRUE(corv::json_equal_exact(value, *plain)) << text;
            EXPECT_TRUE(order.is_object()) << text;
        } else {
            // Null stands for "valid but not an object". The text null gives the same result, so a
            // caller cannot tell the two apart from the value.
            EXPECT_TRUE(unbuilt->is_null()) << text;
            EXPECT_TRUE(value.is_null()) << text;
            EXPECT_EQ(order.kind(), OrderNode::Kind::Leaf) << text;
            EXPECT_FALSE(written) << text;
        }
    }
    // A reader that refuses repeated keys finds them in any value, so it builds as usual.
    corv::JsonReadOptions strict = objects_only;
    strict.refuse_repeated_keys = true;
    auto repeated = corv::read_json("[{\"a\":1,\"a\":2}]", strict);
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().message, "repeated object key");
    auto array = corv::read_json("[1]", strict);
    ASSERT_TRUE(array.has_value());
    // One element shows that the array was really built, although the option to leave it out is
    // still set.
    EXPECT_EQ(array->size(), 1u);
}

// The value must end as null whatever it was, not as an empty container of its former kind. The
// two chains of 127 levels are the deepest values the reader itself can hand out by default.
TEST(JsonReaderRelease, AnyValueIsLeftNull) {
    const std::vector<std::string> texts = {
        "[]", "{}", "5", R"("text")", R"(["",{},[],[[1,{"a":[2,{"b":"c"}]}]],{"x":{"y":[]}}])",
        R"({"a":[1,[2,[3]]],"b":{"c":{"d":{}}},"e":"f"})", nested("[", "]", 127), nested("{\"a\":", "}", 127)};
    for (const std::string& text : texts) {
        auto value = corv::read_json(text);
        ASSERT_TRUE(value.has_value()) << text;
        corv::release_json_value(*value);
        EXPECT_TRUE(value->is_null()) << text;
    }
    // A hundred thousand siblings, every third one an object with an array inside and the others
    // empty strings, ask for width where the texts above ask for depth.
    json wide = json::array();
    for (int i = 0; i < 100'000; ++i) wide.push_back(i % 3 == 0 ? json::object({{"k", json::array({i})}}) : json(""));
    corv::release_json_value(wide);
    EXPECT_TRUE(wide.is_null());
}

// ---------------------------------------------------------------------------------------------
// Nesting, trailing text, byte order mark

TEST(JsonReaderLimits, NestingDepth) {
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
        // 127 open containers are accepted and 128 are refused, for arrays and objects alike and
        // in each of the reading forms.
        const std::string ok = nested(open, close, 127);
        EXPECT_TRUE(corv::read_json(ok).has_value()) << open;
        EXPECT_TRUE(corv::parse_project_order_tree(ok).has_value()) << open;
        json value;
        corv::ProjectOrderTree order;
        EXPECT_TRUE(corv::read_json_with_order(ok, value, order).has_value());

        const std::string deep = nested(open, close, 128);
        auto r = corv::read_json(deep);
        ASSERT_FALSE(r.has_value()) << open;
        EXPECT_EQ(r.error().message, "recursion limit exceeded");
        // The 128th opening bracket is the offending byte.
        EXPECT_EQ(r.error().column, 127 * std::string(open).size() + 1);
        // The reader that builds just the tree gives one fixed sentence for whatever went wrong,
        // without a position.
        EXPECT_EQ(corv::parse_project_order_tree(deep).error(), "Invalid native project order tree");
        EXPECT_FALSE(corv::read_json_with_order(deep, value, order).has_value());
    }
    // Depth counts open containers, not the total: many siblings at level 127 are fine.
    std::string wide = std::string(126, '[') + "[],[],[]" + std::string(126, ']');
    // Three siblings sit at level 127 under 126 open lists. A counter that was not lowered at each
    // closing bracket would reach 129 and refuse the text.
    EXPECT_TRUE(corv::read_json(wide).has_value());

    // A value built in code reads back alike exactly when its text is within the reader's depth.
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
        for (const int levels : {1, 127, 128}) {
            const std::string text = nested(open, close, levels);
            // The reference parser takes 128 levels too, which is how a value too deep for this
            // reader comes about.
            const json value = json::parse(text);
            // The prediction made from the value must match what reading its text really does, at
            // the limit and one beyond it.
            EXPECT_EQ(corv::reads_back_alike(value), corv::read_json(text).has_value()) << open << levels;
            EXPECT_FALSE(corv::contains_byte_array(value));
        }
    }
    EXPECT_TRUE(corv::reads_back_alike(json::parse(wide)));
    EXPECT_TRUE(corv::reads_back_alike(json(5)));
    // The second argument is the depth allowed: [[1]] needs two levels and gets one.
    EXPECT_FALSE(corv::reads_back_alike(json::parse("[[1]]"), 1));

    auto shallow = corv::read_json("[[1]]", corv::JsonReadOptions{.max_depth = 1});
    ASSERT_FALSE(shallow.has_value());
    EXPECT_EQ(shallow.error().message, "recursion limit exceeded");
    EXPECT_TRUE(corv::read_json("[1]", corv::JsonReadOptions{.max_depth = 1}).has_value());
    // A scalar opens no container, so it reads even when no nesting is allowed.
    EXPECT_TRUE(corv::read_json("1", corv::JsonReadOptions{.max_depth = 0}).has_value());
}

TEST(JsonReaderLimits, OnlyWhitespaceMayFollowTheValue) {
    for (const char* ok : {"{} \t\r\n", "\n\t {}", "[1]\n\n", " 0 "}) {
        EXPECT_TRUE(corv::read_json(ok).has_value()) << ok;
        EXPECT_TRUE(corv::parse_project_order_tree(ok).has_value()) << ok;
    }
    // Form feed, vertical tab and the no-break space are blanks elsewhere but not in JSON, so
    // after a value they count as trailing characters just as a letter does.
    for (const char* bad : {"{}x", "{},", "{} {}", "[1]]", "1 2", "{}\f", "{}\v", "{}\x00", "\"a\"\"", "{}\xC2\xA0"}) {
        // A C string ends at its first NUL, so the row "{}\x00" arrives as plain "{}". It is
        // recognised by that and rebuilt with an explicit length of 3, which keeps the NUL in the
        // text.
        const std::string text = std::string(bad) == "{}\x00" ? std::string("{}\0", 3) : std::string(bad);
        auto r = corv::read_json(text);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message, "trailing characters") << bad;
        EXPECT_EQ(corv::parse_project_order_tree(text).error(), "Invalid native project order tree") << bad;
    }
    // Whitespace that JSON does not know is not skipped before a value either.
    EXPECT_EQ(corv::read_json("\f1").error().message, "expected value");
}

TEST(JsonReaderLimits, ByteOrderMarkRefused) {
    auto r = corv::read_json("\xEF\xBB\xBF{}");
    ASSERT_FALSE(r.has_value());
    // The mark has a message of its own rather than the general "expected value", and it is placed
    // at the first byte.
    EXPECT_EQ(r.error().text(), "byte order mark is not allowed at line 1 column 1");
    EXPECT_FALSE(corv::parse_project_order_tree("\xEF\xBB\xBF{}").has_value());
    // A BOM-like sequence inside a string is just text.
    auto s = corv::read_json("\"\xEF\xBB\xBF\"");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->get<std::string>(), "\xEF\xBB\xBF");
}

// ---------------------------------------------------------------------------------------------
// Numbers

enum class Kind { Unsigned, Signed, Float, Error };

// One literal with the kind it must become. For an error, the message and the 1-based column are
// compared and `value` is ignored; for the other kinds the last two fields keep their defaults.
struct NumberCase {
    const char* text;
    Kind kind;
    double value;            // for floats (compared bit for bit) and as a check for integers
    const char* error = "";  // for errors
    std::size_t column = 0;
};

TEST(JsonReaderNumbers, DecidedCases) {
    const double max_double = std::numeric_limits<double>::max();
    const double min_subnormal = std::numeric_limits<double>::denorm_min();
    // An integer literal that fits 64 bits stays an integer: 18446744073709551615 is unsigned and
    // one more becomes a float. -0 is a float because no integer keeps its sign. Too small a
    // number reads as zero, too large a one is refused. 9007199254740993.0 lies halfway between
    // two doubles and goes to the even one, 9007199254740992. A range error points at the start of
    // the number, a syntax error at the byte that broke it, and an early end at the last byte
    // read.
    const NumberCase cases[] = {
        {"0", Kind::Unsigned, 0},
        {"7", Kind::Unsigned, 7},
        {"-5", Kind::Signed, -5},
        {"-0", Kind::Float, -0.0},
        {"-0.0", Kind::Float, -0.0},
        {"0.0", Kind::Float, 0.0},
        {"-0e5", Kind::Float, -0.0},
        {"5.0", Kind::Float, 5.0},
        {"1E2", Kind::Float, 100.0},
        {"1e+2", Kind::Float, 100.0},
        {"-1.5e-3", Kind::Float, -0.0015},
        {"0.1", Kind::Float, 0.1},
        {"18446744073709551615", Kind::Unsigned, 18446744073709551615.0},
        {"18446744073709551616", Kind::Float, 18446744073709551616.0},
        {"123456789012345678901234567890", Kind::Float, 123456789012345678901234567890.0},
        {"-9223372036854775808", Kind::Signed, -9223372036854775808.0},
        {"-9223372036854775809", Kind::Float, -9223372036854775808.0},
        {"-18446744073709551616", Kind::Float, -18446744073709551616.0},
        {"9007199254740993", Kind::Unsigned, 9007199254740993.0},
        // Correct rounding of a halfway case that naive digit accumulation gets wrong.
        {"9007199254740993.0", Kind::Float, 9007199254740992.0},
        {"2.2250738585072011e-308", Kind::Float, 2.2250738585072011e-308},
        {"1.7976931348623157e308", Kind::Float, max_double},
        {"4.9e-324", Kind::Float, min_subnormal},
        {"1e-400", Kind::Float, 0.0},
        {"-1e-400", Kind::Float, -0.0},
        {"2.4e-324", Kind::Float, 0.0},
        {"123456789e-400", Kind::Float, 0.0},
        {"0.00000000000000000000001e-320", Kind::Float, 0.0},
        {"1e-99999999999999999999999", Kind::Float, 0.0},
        {"0e99999999999999999999999", Kind::Float, 0.0},
        {"0.0000001e309", Kind::Float, 1e302},
        {"1e400", Kind::Error, 0, "number out of range", 1},
        {"-1e400", Kind::Error, 0, "number out of range", 1},
        {"1.7976931348623159e308", Kind::Error, 0, "number out of range", 1},
        {"100000000000000000000000e300", Kind::Error, 0, "number out of range", 1},
        {"1e99999999999999999999999", Kind::Error, 0, "number out of range", 1},
        {"01", Kind::Error, 0, "invalid number", 2},
        {"-01", Kind::Error, 0, "invalid number", 3},
        {"00", Kind::Error, 0, "invalid number", 2},
        {"1.", Kind::Error, 0, "EOF while parsing a value", 2},
        {"1.e5", Kind::Error, 0, "invalid number", 3},
        {".5", Kind::Error, 0, "expected value", 1},
        {"-", Kind::Error, 0, "EOF while parsing a value", 1},
        {"-a", Kind::Error, 0, "invalid number", 2},
        {"--1", Kind::Error, 0, "invalid number", 2},
        {"+1", Kind::Error, 0, "expected value", 1},
        {"1e", Kind::Error, 0, "EOF while parsing a value", 2},
        {"1e+", Kind::Error, 0, "EOF while parsing a value", 3},
        {"1ex", Kind::Error, 0, "invalid number", 3},
        {"1e+-1", Kind::Error, 0, "invalid number", 4},
        {"0x10", Kind::Error, 0, "trailing characters", 2},
        {"1.5.5", Kind::Error, 0, "trailing characters", 4},
        {"NaN", Kind::Error, 0, "expected value", 1},
        {"Infinity", Kind::Error, 0, "expected value", 1},
        {"-Infinity", Kind::Error, 0, "invalid number", 2},
    };
    for (const auto& c : cases) {
        // Adds the literal to each failure message in this round, so the checks below need not
        // repeat it.
        SCOPED_TRACE(c.text);
        auto r = corv::read_json(c.text);
        const bool tree_ok = corv::parse_project_order_tree(c.text).has_value();
        if (c.kind == Kind::Error) {
            ASSERT_FALSE(r.has_value());
            // The line is 1 throughout because no literal in the table contains a line break.
            EXPECT_EQ(r.error().message, c.error);
            EXPECT_EQ(r.error().line, 1u);
            EXPECT_EQ(r.error().column, c.column);
            EXPECT_FALSE(tree_ok);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_TRUE(tree_ok);
        switch (c.kind) {
            case Kind::Unsigned:
                ASSERT_TRUE(r->is_number_unsigned());
                // Comparing as doubles is coarse above 2^53, where neighbouring integers round
                // together; the exact integers are therefore checked once more after the loop.
                EXPECT_EQ(static_cast<double>(r->get<std::uint64_t>()), c.value);
                break;
            case Kind::Signed:
                // In nlohmann's library is_number_integer is also true of unsigned values, so a
                // signed one has to be recognised by both tests together.
                ASSERT_TRUE(r->is_number_integer() && !r->is_number_unsigned());
                EXPECT_EQ(static_cast<double>(r->get<std::int64_t>()), c.value);
                break;
            default:
                ASSERT_TRUE(r->is_number_float());
                // Comparing bit patterns tells -0.0 from 0.0, which == treats as equal, and allows
                // no rounding difference at all.
                EXPECT_EQ(std::bit_cast<std::uint64_t>(r->get<double>()), std::bit_cast<std::uint64_t>(c.value))
                    << r->get<double>();
                break;
        }
    }
    // Exact integer values where a double would lose them.
    EXPECT_EQ(corv::read_json("18446744073709551615")->get<std::uint64_t>(), UINT64_MAX);
    EXPECT_EQ(corv::read_json("9007199254740993")->get<std::uint64_t>(), 9007199254740993u);
    EXPECT_EQ(corv::read_json("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
}

TEST(JsonReaderNumbers, NumbersInsideContainers) {
    // A comma after the point is a wrong byte, so the message is "invalid number" at column 4. The
    // same literal at the end of a text fails as an early end instead.
    auto r = corv::read_json("[1.,2]");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid number");
    EXPECT_EQ(r.error().column, 4u);
    auto s = corv::read_json("{\"a\":-}");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "invalid number");
    auto t = corv::read_json("[1e400]");
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().text(), "number out of range at line 1 column 2");
    auto u = corv::read_json("[-0,0,1e-400]");
    ASSERT_TRUE(u.has_value());
    // -0.0 == 0.0 holds, so the sign bit has to be asked for. The plain 0 beside it must remain an
    // unsigned integer.
    EXPECT_TRUE(std::signbit((*u)[0].get<double>()));
    EXPECT_TRUE((*u)[1].is_number_unsigned());
}

// ---------------------------------------------------------------------------------------------
// Strings

TEST(JsonReaderStrings, EscapesAndUtf8) {
    struct Case { std::string text; std::string value; };
    // Hex digits are taken in either case. The pair d83d, de00 joins to U+1F600, and dbff, dfff is
    // the highest pair, U+10FFFF. An escaped NUL stays inside the string, hence the explicit
    // length of 3. DEL may stand unescaped, and the last row holds U+FFFF and the code points on
    // both sides of the surrogate range.
    const Case cases[] = {
        {R"("")", ""},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        {R"("a\u0000b")", std::string("a\0b", 3)},
        {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {"\"\x7F\"", "\x7F"},
        {"\"\xEF\xBF\xBF\xED\x9F\xBF\xEE\x80\x80\"", "\xEF\xBF\xBF\xED\x9F\xBF\xEE\x80\x80"},
    };
    for (const auto& c : cases) {
        auto r = corv::read_json(c.text);
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
        ASSERT_TRUE(r->is_string());
        EXPECT_EQ(r->get<std::string>(), c.value) << c.text;
        EXPECT_TRUE(corv::parse_project_order_tree(c.text).has_value()) << c.text;
    }
}

TEST(JsonReaderStrings, Refusals) {
    struct Case { std::string text; const char* message; std::size_t column; };
    // The column shows which byte is blamed. A leading surrogate without its partner fails at
    // column 8, just after its escape, while a trailing one on its own fails where its escape
    // begins. A bad hex digit and a control character are blamed themselves, and malformed UTF-8
    // is blamed at the first byte of the sequence. If the text ends first, the column is its
    // length.
    const Case cases[] = {
        {R"("\ud800")", "unexpected end of hex escape", 8},
        {R"("\ud800x")", "unexpected end of hex escape", 8},
        {R"("\ud800\n")", "unexpected end of hex escape", 8},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape", 8},
        {R"("\ud800\ud800")", "lone leading surrogate in hex escape", 8},
        {R"("\udc00")", "invalid unicode code point", 2},
        {R"("a\uDFFF\ud800")", "invalid unicode code point", 3},
        {R"("\ud800)", "EOF while parsing a string", 7},
        {R"("\ud800\)", "EOF while parsing a string", 8},
        {R"("\ud800\u12)", "EOF while parsing a string", 11},
        {R"("\x")", "invalid escape", 3},
        {R"("\U0041")", "invalid escape", 3},
        {R"("\u12G4")", "invalid escape", 6},
        {R"("\u12)", "EOF while parsing a string", 5},
        {R"("\u1")", "invalid escape", 5},
        {R"("\)", "EOF while parsing a string", 2},
        {R"("abc)", "EOF while parsing a string", 4},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 3},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 3},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 3},
        {std::string("\"\0\"", 3), "control character (\\u0000-\\u001F) found while parsing a string", 2},
        {"\"\xC3\x28\"", "invalid UTF-8", 2},
        {"\"\xC0\xAF\"", "invalid UTF-8", 2},          // overlong
        {"\"\xE0\x80\xAF\"", "invalid UTF-8", 2},      // overlong
        {"\"\xED\xA0\x80\"", "invalid UTF-8", 2},      // encoded surrogate
        {"\"\xF4\x90\x80\x80\"", "invalid UTF-8", 2},  // above U+10FFFF
        {"\"\xF5\x80\x80\x80\"", "invalid UTF-8", 2},
        {"\"\x80\"", "invalid UTF-8", 2},              // lone continuation byte
        {"\"\xFF\"", "invalid UTF-8", 2},
        {"\"ab\xE2\x82\"", "invalid UTF-8", 4},        // truncated before the quote
        {"\"ab\xE2\x82", "EOF while parsing a string", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = corv::read_json(c.text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().column, c.column);
        EXPECT_FALSE(corv::parse_project_order_tree(c.text).has_value());
        // Keys go through the same checks.
        auto k = corv::read_json("{" + c.text + ":1}");
        // Just the refusal is asked for here. Rows without a closing quote swallow the appended
        // `:1}` as part of the key, so their column would not match the table.
        ASSERT_FALSE(k.has_value());
    }
}

// The fast scan works on blocks; a special byte must be found at every offset within and
// across block boundaries.
TEST(JsonReaderStrings, SpecialBytesAtEveryOffset) {
    // Lengths up to 70 run past 16, 32 and 64 bytes, so the special byte also falls in whatever
    // tail is left after the last full block.
    for (std::size_t len = 1; len <= 70; ++len) {
        for (std::size_t k = 0; k < len; ++k) {
            std::string body(len, 'x');
            std::string bad = body;
            // 0x1F is the highest byte that must be escaped, one below the space; a comparison off
            // by one would let it through.
            bad[k] = '\x1F';
            auto r = corv::read_json("\"" + bad + "\"");
            ASSERT_FALSE(r.has_value());
            // One is added for the opening quote and one because columns start at 1: a bad first
            // byte, k = 0, is at column 2.
            ASSERT_EQ(r.error().column, k + 2);

            // Byte k is replaced by the two bytes of an escaped quote, and the text after it must
            // be copied on correctly once the escape has been resolved.
            std::string escaped = body.substr(0, k) + "\\\"" + body.substr(k + 1);
            auto e = corv::read_json("\"" + escaped + "\"");
            ASSERT_TRUE(e.has_value());
            std::string expect = body;
            expect[k] = '"';
            ASSERT_EQ(e->get<std::string>(), expect);

            // A two-byte character may straddle a block edge when k is the last byte of a block,
            // and it must still be accepted unchanged.
            std::string utf = body.substr(0, k) + "\xC3\xA9" + body.substr(k + 1);
            auto u = corv::read_json("\"" + utf + "\"");
            ASSERT_TRUE(u.has_value());
            ASSERT_EQ(u->get<std::string>(), utf);

            std::string high = body;
            // A continuation byte with no lead byte before it. Its high bit is set just as in
            // valid text, so finding the byte is not enough and its sequence has to be checked.
            high[k] = '\x80';
            auto h = corv::read_json("\"" + high + "\"");
            ASSERT_FALSE(h.has_value());
            ASSERT_EQ(h.error().message, "invalid UTF-8");
            ASSERT_EQ(h.error().column, k + 2);

            // The closing quote itself at every offset.
            auto q = corv::read_json("\"" + body.substr(0, k) + "\"");
            ASSERT_TRUE(q.has_value());
            // The body is cut to k bytes, so the quote that ends the string visits each offset,
            // including k = 0 for the empty string.
            ASSERT_EQ(q->get<std::string>().size(), k);
        }
    }
}

TEST(JsonReaderStrings, LongDataUrl) {
    std::string payload(3'000'000, 'A');
    // A cycle of 64 different characters, so that a block copied to the wrong place shows, unless
    // it is off by a multiple of 64. A payload of one repeated letter would hide such a slip.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
    const std::string url = "data:image/png;base64," + payload;
    const std::string text = "{\"artwork\":\"" + url + "\",\"after\":1}";
    json value;
    corv::ProjectOrderTree order;
    ASSERT_TRUE(corv::read_json_with_order(text, value, order).has_value());
    // get_ref looks at the stored string in place instead of copying three million characters for
    // the comparison.
    EXPECT_EQ(value["artwork"].get_ref<const std::string&>(), url);
    EXPECT_EQ(keys_of(order), (std::vector<std::string>{"artwork", "after"}));

    std::string broken = text;
    // Index 2,000,000 lies well inside the payload. The whole text is one line, so the column is
    // simply the index plus one.
    broken[2'000'000] = '\x02';
    auto r = corv::read_json(broken);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().column, 2'000'001u);
}

// ---------------------------------------------------------------------------------------------
// Structure errors and their positions

TEST(JsonReaderErrors, MessagesAndPositions) {
    struct Case { std::string text; std::string error; };
    // Columns count bytes: in the last row é takes two of them, which puts the x at column 7. At
    // the end of the text the column is the number of bytes on the last line, so it is 0 just
    // after a line break. The literal `tru` is blamed at the newline that follows it, column 11,
    // not where it starts.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\n", "EOF while parsing a value at line 2 column 0"},
        {"[1,\n", "EOF while parsing a value at line 2 column 0"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1}", "expected `,` or `]` at line 1 column 3"},
        {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,}", "key must be a string at line 1 column 8"},
        {"[1,]", "expected value at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {"]", "expected value at line 1 column 1"},
        {"'a'", "expected value at line 1 column 1"},
        {"{\n  \"a\": tru\n}", "expected value at line 2 column 11"},
        {"[\n1,\n2,\nx]", "expected value at line 4 column 1"},
        {"[\r\n1,\r\n  x]", "expected value at line 3 column 3"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"True", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\n\n  x", "trailing characters at line 3 column 3"},
        {"[\"\xC3\xA9\" x]", "expected `,` or `]` at line 1 column 7"},
    };
    for (const auto& c : cases) {
        auto r = corv::read_json(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
        // The tree reader is asked for its fixed sentence and the combined reader for the same
        // message and position as the plain one, so that the three stay in step on bad texts.
        EXPECT_EQ(corv::parse_project_order_tree(c.text).error(), "Invalid native project order tree");
        json value;
        corv::ProjectOrderTree order;
        auto w = corv::read_json_with_order(c.text, value, order);
        ASSERT_FALSE(w.has_value());
        EXPECT_EQ(w.error().text(), c.error) << c.text;
    }
}

// ---------------------------------------------------------------------------------------------
// Property tests: random documents written with random layout, random escapes, repeated keys.

struct Doc {
    // Decides which of the fields below is meaningful: the generator fills the one that matches
    // and leaves the others empty.
    enum Kind { Scalar, Object, Array } kind = Scalar;
    std::string scalar;                              // text of a scalar
    std::vector<std::pair<std::string, Doc>> members;  // written order, repeats allowed
    // A Doc can hold vectors of Docs because std::vector may be declared with an element type that
    // is not complete yet.
    std::vector<Doc> items;
};

// Works in two steps: `doc` draws the structure and `text` writes it with random blanks and
// escapes. Both draw from the same random source, so adding, removing or reordering a draw changes
// all the documents after it.
class DocGen {
public:
    explicit DocGen(std::uint64_t seed) : rng_(seed) {}

    // A draw of 0 to 5 gives a scalar, 6 or 7 an object and 8 an array. From depth 5 on the draw
    // stops at 5, so just scalars remain and the recursion ends with five containers at most on
    // top of each other.
    Doc doc(int depth) {
        // The root is a container; deeper down, scalars grow likelier.
        const int pick = depth == 0 ? uniform(6, 8) : uniform(0, depth >= 5 ? 5 : 8);
        Doc d;
        if (pick <= 5) {
            d.scalar = scalar();
            return d;
        }
        if (pick == 6 || pick == 7) {
            d.kind = Doc::Object;
            // Zero is allowed, so empty objects occur as well; arrays use the same range.
            const int n = uniform(0, 5);
            for (int i = 0; i < n; ++i) {
                // Small key alphabet so that repeated keys happen.
                std::string key = uniform(0, 3) == 0 ? string_body() : std::string(1, static_cast<char>('a' + uniform(0, 4)));
                d.members.emplace_back(std::move(key), doc(depth + 1));
            }
            return d;
        }
        d.kind = Doc::Array;
        const int n = uniform(0, 5);
        for (int i = 0; i < n; ++i) d.items.push_back(doc(depth + 1));
        return d;
    }

    // Not a pure function of the Doc: blanks and escapes are drawn anew, so two calls with the
    // same Doc usually give different texts of the same content.
    std::string text(const Doc& d) {
        std::string out;
        ws(out);
        write(out, d);
        ws(out);
        return out;
    }

    // Both bounds are inclusive and `lo` must not exceed `hi`, so a caller picking an index passes
    // size - 1 and has to rule out an empty container first.
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    std::mt19937_64& rng() { return rng_; }

private:
    // Adds nothing three times out of four, otherwise one to three of the four blanks JSON allows.
    void ws(std::string& out) {
        static const char kWs[] = {' ', '\t', '\n', '\r'};
        if (uniform(0, 3) != 0) return;
        const int n = uniform(1, 3);
        for (int i = 0; i < n; ++i) out += kWs[uniform(0, 3)];
    }

    // Offers a place for blanks wherever the grammar allows them: around brackets, names, colons,
    // commas and values. The text stays valid whatever the draws are, which the callers rely on.
    void write(std::string& out, const Doc& d) {
        switch (d.kind) {
            case Doc::Scalar:
                out += d.scalar;
                return;
            case Doc::Object:
                out += '{';
                ws(out);
                for (std::size_t i = 0; i < d.members.size(); ++i) {
                    // The comma goes before each member but the first, because JSON refuses one
                    // after the last.
                    if (i) { out += ','; ws(out); }
                    out += quoted(d.members[i].first);
                    ws(out);
                    out += ':';
                    ws(out);
                    write(out, d.members[i].second);
                    ws(out);
                }
                out += '}';
                return;
            case Doc::Array:
                out += '[';
                ws(out);
                for (std::size_t i = 0; i < d.items.size(); ++i) {
                    if (i) { out += ','; ws(out); }
                    write(out, d.items[i]);
                    ws(out);
                }
                out += ']';
                return;
        }
    }

    // Raw UTF-8 text of random code points.
    std::string string_body() {
        std::string s;
        const int n = uniform(0, 12);
        for (int i = 0; i < n; ++i) {
            std::uint32_t cp;
            // The ranges follow the encoded lengths: control characters, then two, three and four
            // bytes, with the two remaining draws giving printable ASCII. Each length of UTF-8
            // sequence therefore turns up often.
            switch (uniform(0, 5)) {
                case 0: cp = static_cast<std::uint32_t>(uniform(0, 0x1F)); break;
                case 1: cp = static_cast<std::uint32_t>(uniform(0x80, 0x7FF)); break;
                case 2: cp = static_cast<std::uint32_t>(uniform(0x800, 0xFFFF)); break;
                case 3: cp = static_cast<std::uint32_t>(uniform(0x10000, 0x10FFFF)); break;
                default: cp = static_cast<std::uint32_t>(uniform(0x20, 0x7E)); break;
            }
            // Surrogates, which the three-byte range can produce, have no valid UTF-8 form. Left
            // in, they would make the reader refuse a document that is meant to be valid.
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
            utf8(s, cp);
        }
        return s;
    }

    // Encodes one code point in its shortest form, with six bits in each following byte. U+00E9
    // gives C3 A9: 0xE9 >> 6 is 3 for the lead byte, and the low six bits are 0x29.
    static void utf8(std::string& s, std::uint32_t cp) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Writes text as a JSON string, choosing per character between raw bytes, a short escape
    // and a \u escape (with a surrogate pair above U+FFFF).
    std::string quoted(const std::string& s) {
        std::string out = "\"";
        for (std::size_t i = 0; i < s.size();) {
            const auto b = static_cast<unsigned char>(s[i]);
            // The lead byte alone gives the length, so the input must be well-formed UTF-8. A
            // sequence cut short would make the loop below read past the end of the string.
            const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            // Strips the length marker from the lead byte; the loop after it appends six bits from
            // each continuation byte.
            std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
            for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3Fu);
            const bool must_escape = cp < 0x20 || cp == '"' || cp == '\\';
            const int style = uniform(0, 2);
            // A character that may stand as it is does so two times out of three. A control
            // character, a quote or a backslash goes to the escapes below regardless of the draw.
            if (!must_escape && style != 0) {
                out.append(s, i, len);
            } else if (cp == '"' || cp == '\\' || cp == '\n' || cp == '/') {
                out += '\\';
                // A newline needs the letter n, while the other three characters are escaped by
                // themselves. The escaped slash is optional in JSON and is there to be read.
                out += cp == '\n' ? 'n' : static_cast<char>(cp);
            } else if (cp < 0x10000) {
                out += hex_escape(cp, uniform(0, 1) == 0);
            } else {
                // Splits a code point above U+FFFF into two surrogates. For U+1F600, v is 0xF600:
                // its upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
                const std::uint32_t v = cp - 0x10000;
                out += hex_escape(0xD800 + (v >> 10), uniform(0, 1) == 0);
                out += hex_escape(0xDC00 + (v & 0x3FF), uniform(0, 1) == 0);
            }
            i += len;
        }
        out += '"';
        return out;
    }

    static std::string hex_escape(std::uint32_t unit, bool upper) {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string e = "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) e += digits[(unit >> shift) & 0xF];
        return e;
    }

    // Returns the text of one scalar, ready to be put into a document. Draws 8 and 9 both end in
    // the default branch, which makes strings as likely as floats.
    std::string scalar() {
        switch (uniform(0, 9)) {
            case 0: return "null";
            case 1: return uniform(0, 1) ? "true" : "false";
            case 2: return std::to_string(std::uniform_int_distribution<std::uint64_t>()(rng_));
            // Setting the top bit makes the number negative once it is cast, so the literal has a
            // minus sign and still fits a signed 64-bit integer.
            case 3: return std::to_string(static_cast<std::int64_t>(std::uniform_int_distribution<std::uint64_t>()(rng_) | (1ULL << 63)));
            case 4: return std::to_string(uniform(0, 1000));
            case 5: {
                // Integer literal beyond 64 bits.
                std::string s = std::to_string(uniform(1, 9));
                // With the first digit this makes 21 to 41 digits, while the largest 64-bit number
                // has 20. The result must become a float, and it stays far inside a double's
                // range.
                const int n = uniform(20, 40);
                for (int i = 0; i < n; ++i) s += static_cast<char>('0' + uniform(0, 9));
                return uniform(0, 1) ? "-" + s : s;
            }
            case 6: case 7: {
                // A float with a random layout: digits, optional fraction, optional exponent.
                std::string s = uniform(0, 1) ? "-" : "";
                // std::to_string writes no leading zeros, which JSON would refuse.
                s += std::to_string(uniform(0, 1) ? uniform(0, 9) : uniform(1, 99999999));
                bool is_float = false;
                if (uniform(0, 1)) {
                    s += '.';
                    const int n = uniform(1, 20);
                    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + uniform(0, 9));
                    is_float = true;
                }
                // Without a fraction the exponent is compulsory, because the literal would
                // otherwise be an integer. With a fraction it is left to chance.
                if (!is_float || uniform(0, 1)) {
                    s += "eE"[uniform(0, 1)];
                    const int sign = uniform(0, 2);
                    if (sign == 1) s += '+';
                    if (sign == 2) s += '-';
                    // The part before the exponent stays below 10^8, so the largest number is
                    // about 10^308, just inside a double's range. A higher limit here would
                    // produce documents that the reader refuses.
                    s += std::to_string(uniform(0, 300));
                }
                if (s.starts_with("-0") && s.size() > 2 && s[2] != '.' && s[2] != 'e' && s[2] != 'E') s.erase(0, 1);
                return s;
            }
            default:
                return quoted(string_body());
        }
    }

    std::mt19937_64 rng_;
};

// The order the tree must hold: keys by first appearance, each with the last occurrence's doc.
::testing::AssertionResult order_matches(const Doc& d, const OrderNode& n) {
    // Walks the record and the tree side by side and returns the first mismatch, whose short
    // message says what kind of check failed; the caller adds the text.
    switch (d.kind) {
        case Doc::Scalar:
            if (n.kind() != OrderNode::Kind::Leaf) return ::testing::AssertionFailure() << "expected a leaf";
            return ::testing::AssertionSuccess();
        case Doc::Array:
            // The length is compared before the loop, so child_at is asked just for places that
            // exist.
            if (!n.is_array() || n.size() != d.items.size()) return ::testing::AssertionFailure() << "array shape";
            for (std::size_t i = 0; i < d.items.size(); ++i) {
                auto r = order_matches(d.items[i], *n.child_at(i));
                if (!r) return r;
            }
            return ::testing::AssertionSuccess();
        case Doc::Object: {
            if (!n.is_object()) return ::testing::AssertionFailure() << "expected an object";
            std::vector<std::string> first_order;
            for (const auto& [k, v] : d.members) {
                // A linear search is enough, as the generator gives an object five members at
                // most.
                if (std::find(first_order.begin(), first_order.end(), k) == first_order.end()) first_order.push_back(k);
            }
            // Must come before the lookups below: once the key lists agree, child(k) can be
            // dereferenced.
            if (keys_of(n) != first_order) return ::testing::AssertionFailure() << "key order";
            for (const auto& k : first_order) {
                const Doc* last = nullptr;
                for (const auto& [key, v] : d.members) {
                    // No early exit, so `last` ends at the final occurrence. It cannot stay null,
                    // because k was taken from these same members.
                    if (key == k) last = &v;
                }
                auto r = order_matches(*last, *n.child(k));
                if (!r) return r;
            }
            return ::testing::AssertionSuccess();
        }
    }
    // Not reached for the three kinds of the enumeration, but the function still has to return
    // something after the switch.
    return ::testing::AssertionFailure();
}

TEST(JsonReaderProperty, AgreesWithReferenceParserAndBuildsTheOrder) {
    DocGen gen(20240611);
    for (int i = 0; i < 20000; ++i) {
        const Doc d = gen.doc(0);
        const std::string text = gen.text(d);
        json value;
        corv::ProjectOrderTree order;
        auto r = corv::read_json_with_order(text, value, order);
        ASSERT_TRUE(r.has_value()) << text << "\n" << r.error().text();
        // The reference also keeps the last value of a repeated key, so documents with repeats can
        // be compared as they are.
        const json reference = json::parse(text);
        ASSERT_TRUE(corv::json_equal_exact(value, reference)) << text;
        // The reference cannot vouch for key order, since its objects are sorted; the generator's
        // own record does that instead.
        ASSERT_TRUE(order_matches(d, order)) << text;
        auto tree = corv::parse_project_order_tree(text);
        ASSERT_TRUE(tree.has_value()) << text;
        ASSERT_TRUE(order_matches(d, *tree)) << text;
        auto plain = corv::read_json(text);
        ASSERT_TRUE(plain.has_value());
        // The plain reader is compared with the value from the combined one, which has just been
        // matched against the reference, so all the ways of reading agree on each document.
        ASSERT_TRUE(corv::json_equal_exact(*plain, value)) << text;
    }
}

TEST(JsonReaderProperty, ValuesRoundTripThroughTheReferenceWriter) {
    DocGen gen(7);
    for (int i = 0; i < 5000; ++i) {
        const json original = json::parse(gen.text(gen.doc(0)));
        for (bool ascii : {false, true}) {
            const std::string text = original.dump(i % 3 == 0 ? 2 : -1, ' ', ascii);
            auto r = corv::read_json(text);
            ASSERT_TRUE(r.has_value()) << text;
            ASSERT_TRUE(corv::json_equal_exact(*r, original)) << text;
        }
    }
}

// Damaged texts: our reader and the reference parser accept the same ones, apart from the
// decided differences (the reference reads an overflowing float as infinity and skips a BOM).
TEST(JsonReaderProperty, MutatedTextsAcceptedLikeTheReference) {
    DocGen gen(99);
    // Made of characters that matter to the grammar: brackets, digits, number signs and letters of
    // the literals, with a control byte and fragments of UTF-8. Random bytes would mostly produce
    // the same few refusals.
    const std::string alphabet = "{}[]:,\"\\ 0123456789.eE+-tfnulrsa\x01\x7F\x80\xC3\xA9\xED\xF0";
    int accepted = 0;
    for (int i = 0; i < 40000; ++i) {
        std::string text = gen.text(gen.doc(0));
        const int edits = gen.uniform(1, 3);
        // Erasing may leave nothing behind. The loop then stops, because a position could no
        // longer be drawn from an empty text.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const auto pos = static_cast<std::size_t>(gen.uniform(0, static_cast<int>(text.size()) - 1));
            const char c = alphabet[static_cast<std::size_t>(gen.uniform(0, static_cast<int>(alphabet.size()) - 1))];
            switch (gen.uniform(0, 2)) {
                case 0: text[pos] = c; break;
                case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos), c); break;
                default: text.erase(pos, 1); break;
            }
        }
        auto ours = corv::read_json(text);
        const bool tree_ok = corv::parse_project_order_tree(text).has_value();
        // The verdict of the tree reader is compared before any text is skipped, so it is checked
        // even for numbers out of range.
        ASSERT_EQ(ours.has_value(), tree_ok) << text;
        // Refusing such a number is a decided difference from the reference, so there is nothing
        // to compare.
        if (!ours.has_value() && ours.error().message == "number out of range") continue;
        const bool reference_ok = json::accept(text);
        ASSERT_EQ(ours.has_value(), reference_ok) << text << "\n" << (ours ? "" : ours.error().text());
        if (ours.has_value()) {
            ++accepted;
            // The reference reads -0 as an integer zero where this reader gives the float -0.0.
            // The search is coarse and also skips texts such as 1e-05, which costs a few
            // comparisons but causes no wrong failure.
            if (text.find("-0") == std::string::npos) {
                ASSERT_TRUE(corv::json_equal_exact(*ours, json::parse(text))) << text;
            }
        }
    }
    // Guards against a test that passes for lack of work: if nearly all damaged texts were
    // refused, the values would hardly be compared.
    EXPECT_GT(accepted, 1000);
}

// ---------------------------------------------------------------------------------------------
// Compact byte arrays

corv::JsonReadOptions compact(std::size_t from) {
    // `from` is the smallest number of elements that gets packed. The tests pass small numbers so
    // that short texts reach this path, which the default threshold would keep them from.
    corv::JsonReadOptions o;
    o.compact_byte_arrays = true;
    o.byte_array_min_elements = from;
    return o;
}

std::size_t binary_count(const json& v) {
    // A packed array counts once, whatever its length. It has to be asked for first, because
    // nlohmann's is_array is false for a binary value.
    if (v.is_binary()) return 1;
    std::size_t n = 0;
    if (v.is_array() || v.is_object()) {
        for (const auto& e : v) n += binary_count(e);
    }
    return n;
}

// Reading with the option must accept and refuse exactly what the plain reader does, with the same
// message and position, and give a value that expands to the plain one.
::testing::AssertionResult reads_like_plain(const std::string& text, std::size_t from) {
    // Reads the same text twice, the plain result being the yardstick. The checks go from verdict
    // to message to value, as each one needs the one before it to hold.
    const auto plain = corv::read_json(text);
    const auto packed = corv::read_json(text, compact(from));
    if (plain.has_value() != packed.has_value()) {
        return ::testing::AssertionFailure() << "accepted differently: " << text << " (threshold " << from << ")";
    }
    if (!plain) {
        if (plain.error().text() != packed.error().text()) {
            return ::testing::AssertionFailure() << text << ": " << plain.error().text() << " vs "
                                                 << packed.error().text();
        }
        return ::testing::AssertionSuccess();
    }
    const json expanded = corv::expand_byte_arrays(*packed);
    // json_equal_exact treats packed bytes and their array as equal, so a binary value left behind
    // by the expansion would pass the comparison below. Counting is what finds it.
    if (binary_count(expanded) != 0 || binary_count(*plain) != 0) {
        return ::testing::AssertionFailure() << "binary left after expanding: " << text;
    }
    // The second comparison takes the packed value as it is, and so also tests the equality
    // function on whatever was packed.
    if (!corv::json_equal_exact(expanded, *plain) || !corv::json_equal_exact(*packed, *plain)) {
        return ::testing::AssertionFailure() << "values differ: " << text;
    }
    return ::testing::AssertionSuccess();
}

TEST(JsonReaderByteArrays, WhichArraysBecomeBinary) {
    struct Case {
        const char* text;
        const char* path;  // JSON pointer of the value looked at
        std::vector<std::uint8_t> bytes;  // empty: the value stays an ordinary array
    };
    // An array is packed when it has at least three elements and each is an integer literal from 0
    // to 255. One element of another form keeps the whole array ordinary, even if it comes last
    // after several good ones. White space between elements does not matter.
    const Case cases[] = {
        {"[1,2,3]", "", {1, 2, 3}},
        {" [ 0 ,255,\n\t7\r] ", "", {0, 255, 7}},
        {"[1,2]", "", {}},                      // shorter than the threshold
        {"[1,2,256]", "", {}},                  // 256 is no byte
        {"[1,2,3.0]", "", {}},                  // a float
        {"[1,2,1e0]", "", {}},                  // an exponent makes a float
        {"[1,2,-0]", "", {}},                   // -0 is a float
        {"[-1,2,3]", "", {}},
        {"[1,2,\"3\"]", "", {}},
        {"[1,2,3,null]", "", {}},
        {"[0,0,0,1000]", "", {}},               // four digits
        {"[[1,2,3],[4,5]]", "/0", {1, 2, 3}},   // only the inner arrays qualify
        {"[[1,2,3],[4,5]]", "/1", {}},
        {R"({"rgba":[9,8,7,6],"mask":[]})", "/rgba", {9, 8, 7, 6}},
        {R"({"rgba":[9,8,7,6],"mask":[]})", "/mask", {}},
        {"[1,2,[3,4,5]]", "/2", {3, 4, 5}},
    };
    for (const auto& c : cases) {
        // Run first, so that a row failing below is known to be a matter of form and not of a
        // wrongly read value.
        ASSERT_TRUE(reads_like_plain(c.text, 3));
        const auto packed = corv::read_json(c.text, compact(3));
        ASSERT_TRUE(packed.has_value()) << c.text;
        // The empty pointer "" addresses the whole document, and "/0" the first element of an
        // array.
        const json& v = packed->at(json::json_pointer(c.path));
        // An empty list can stand for "not packed" because with a threshold of 3 no empty array is
        // ever packed.
        if (c.bytes.empty()) {
            EXPECT_TRUE(v.is_array()) << c.text << " " << c.path;
        } else {
            ASSERT_TRUE(v.is_binary()) << c.text << " " << c.path;
            // nlohmann's binary type derives from the vector and adds a subtype; the cast leaves
            // just the bytes to compare.
            EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>(v.get_binary()), c.bytes) << c.text;
        }
    }
    // The outer array of [1,2,[3,4,5]] holds a binary value but is itself ordinary.
    EXPECT_TRUE(corv::read_json("[1,2,[3,4,5]]", compact(3))->is_array());
}

TEST(JsonReaderByteArrays, DefaultThresholdAndOptionOff) {
    // Writes n values that count up and wrap after 255, so all of them are valid bytes and the
    // length alone decides about packing.
    auto byte_list = [](std::size_t n) {
        std::string s = "[";
        for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i % 256);
        return s + "]";
    };
    corv::JsonReadOptions on;
    on.compact_byte_arrays = true;
    EXPECT_EQ(on.byte_array_min_elements, 4096u);
    const auto at = corv::read_json(byte_list(4096), on);
    ASSERT_TRUE(at.has_value());
    ASSERT_TRUE(at->is_binary());
    EXPECT_EQ(at->get_binary().size(), 4096u);
    // An index past 255 shows that the values go on in step after the wrap: element 300 is 44.
    EXPECT_EQ(at->get_binary()[300], 300 % 256);
    // One element fewer than the default threshold, so the array stays ordinary although its
    // contents qualify.
    EXPECT_TRUE(corv::read_json(byte_list(4095), on)->is_array());
    EXPECT_TRUE(corv::read_json(byte_list(4096))->is_array());  // off by default
    // The order-tree reader never compacts: the document needs one order node per element.
    json value;
    corv::ProjectOrderTree order;
    ASSERT_TRUE(corv::read_json_with_order("[1,2,3]", value, order, compact(1)).has_value());
    EXPECT_TRUE(value.is_array());
}

TEST(JsonReaderByteArrays, RefusalsKeepTheirMessagesAndPositions) {
    // These texts fail after some bytes have already been taken, when the compact path has to
    // report as if it had never been tried. In `[1,2,1x]` the 1 is complete, so the x is blamed
    // for the missing comma at column 7, while in `[1,2,1e]` the number itself is broken.
    const std::pair<const char*, const char*> cases[] = {
        {"[1,2,3", "EOF while parsing a list at line 1 column 6"},
        {"[1,2,3 ", "EOF while parsing a list at line 1 column 7"},
        {"[1,2,", "EOF while parsing a value at line 1 column 5"},
        {"[1,2,]", "expected value at line 1 column 6"},
        {"[1,2 3]", "expected `,` or `]` at line 1 column 6"},
        {"[1,2,00]", "invalid number at line 1 column 7"},
        {"[1,2,1.]", "invalid number at line 1 column 8"},
        {"[1,2,1e]", "invalid number at line 1 column 8"},
        {"[1,2,1x]", "expected `,` or `]` at line 1 column 7"},
        {"[1,2,-]", "invalid number at line 1 column 7"},
        {"[1,\n2,3]]", "trailing characters at line 2 column 5"},
        {"[1,2,3}", "expected `,` or `]` at line 1 column 7"},
        {"[1,2,3,4]x", "trailing characters at line 1 column 10"},
    };
    for (const auto& [text, message] : cases) {
        ASSERT_TRUE(reads_like_plain(text, 1));
        const auto r = corv::read_json(text, compact(1));
        ASSERT_FALSE(r.has_value()) << text;
        // The comparison with the plain reader would not notice both modes changing together, so
        // the exact sentence is written out as well.
        EXPECT_EQ(r.error().text(), message) << text;
    }
    // Depth is counted as before: an array of bytes is one level.
    corv::JsonReadOptions shallow = compact(1);
    // Two lists around the numbers fit a limit of 2 and three do not. The refusal falls on the
    // third bracket, before any byte is looked at.
    shallow.max_depth = 2;
    EXPECT_TRUE(corv::read_json("[[1,2,3]]", shallow).has_value());
    EXPECT_EQ(corv::read_json("[[[1,2,3]]]", shallow).error().text(), "recursion limit exceeded at line 1 column 3");
}

// Arrays of byte literals and their near misses, damaged at random: the option never changes what
// is accepted, how a refusal reads, or the value.
TEST(JsonReaderByteArrays, PropertyAgreesWithThePlainReader) {
    std::mt19937_64 rng(7);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Elements that look like a byte at first sight or break the run in another way: too large,
    // leading zeros, a sign, a fraction, an exponent or another kind. Some are invalid JSON, so
    // refusals are compared too.
    const char* const near_misses[] = {"256", "1000", "00", "01", "-0", "-1", "1.0", "1e2", "2E0", "255.5", "\"5\"",
                                       "null", "true", "{}", "{\"a\":[1,2,3]}", "18446744073709551616", "0.0", "5e-1"};
    const char* const spaces[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
    // A std::function because the lambda calls itself by name to make inner arrays; it is captured
    // by reference and must stay alive while it runs.
    std::function<std::string(int)> array = [&](int depth) {
        std::string s = "[";
        const int n = uniform(0, 9);
        for (int i = 0; i < n; ++i) {
            if (i) s += ",";
            s += spaces[uniform(0, 6)];
            // Of twenty draws, fifteen give a byte, three a near miss and two an inner array. Past
            // depth 2 the last two also give near misses, which ends the recursion.
            const int kind = uniform(0, 19);
            if (kind < 15) s += std::to_string(uniform(0, 255));
            else if (kind < 18 || depth > 2) s += near_misses[uniform(0, 17)];
            else s += array(depth + 1);
            s += spaces[uniform(0, 6)];
        }
        return s + "]";
    };
    const std::string alphabet = "[],0123456789 .eE-\"x\n";
    std::size_t binaries = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text = array(0);
        // Half the texts get one or two damaged places and the other half stay as generated, so
        // successful packing remains frequent.
        if (uniform(0, 1)) {
            const int edits = uniform(1, 2);
            for (int e = 0; e < edits && !text.empty(); ++e) {
                const auto pos = static_cast<std::size_t>(uniform(0, static_cast<int>(text.size()) - 1));
                const char c = alphabet[static_cast<std::size_t>(uniform(0, static_cast<int>(alphabet.size()) - 1))];
                switch (uniform(0, 2)) {
                    case 0: text[pos] = c; break;
                    case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos), c); break;
                    default: text.erase(pos, 1); break;
                }
            }
        }
        // Thresholds from 1 to 4 sit within the usual length of these arrays, so arrays fall on
        // both sides of the limit.
        const auto from = static_cast<std::size_t>(uniform(1, 4));
        ASSERT_TRUE(reads_like_plain(text, from));
        if (auto r = corv::read_json(text, compact(from))) binaries += binary_count(*r);
    }
    // Makes sure that the option was really at work: without packed arrays the comparison would be
    // of the plain reader with itself.
    EXPECT_GT(binaries, 2000u);
}

// The byte-literal run read 16 or 64 bytes at a time must stop where the plain scalar step stops, with the
// same bytes written, whatever lies in the block: every byte value at every position of a run, the
// near misses of a literal at every alignment, and every room left for the output.
std::vector<corv::json_byte_literals::Kernel> vector_byte_kernels() {
    namespace kernels = corv::json_byte_literals;
    // Lists the vector kernels this processor can run. The scalar kernel is left out because it is
    // the one they are measured against, and an empty list tells the caller to skip.
    std::vector<kernels::Kernel> found;
    for (const auto k : {kernels::Kernel::ssse3, kernels::Kernel::avx2}) {
        if (kernels::supported(k)) found.push_back(k);
    }
    return found;
}

// Whether every vector kernel stops where the scalar step stops on the first `length` bytes of
// `text` (the bytes after them look like more literals), with the same bytes written and nothing
// written past them.
::testing::AssertionResult byte_kernels_agree(const std::vector<corv::json_byte_literals::Kernel>& vector_kernels,
                                              const std::string& text, std::size_t room,
                                              std::size_t length = std::string::npos) {
    namespace kernels = corv::json_byte_literals;
    // The output has 64 bytes more than the kernel is told about, filled with a marker value, so
    // that writing past the room can be seen without damaging other memory.
    std::vector<std::uint8_t> plain(room + 64, 0xA5);
    const char* begin = text.data();
    // The default length, npos, is cut down to the whole text. With a shorter one, the bytes after
    // `end` are still readable literals, so a kernel that looked too far would take more than it
    // should instead of crashing.
    const char* end = begin + std::min(length, text.size());
    // Returns how far it got in the text and in the output; both positions are compared below.
    const auto a = kernels::take_comma_terminated_with(kernels::Kernel::scalar, begin, end, plain.data(),
                                                        plain.data() + room);
    const auto written = static_cast<std::size_t>(a.bytes - plain.data());
    for (const kernels::Kernel k : vector_kernels) {
        std::vector<std::uint8_t> fast(room + 64, 0xA5);
        const auto b = kernels::take_comma_terminated_with(k, begin, end, fast.data(), fast.data() + room);
        // The marker bytes start exactly at `room`, so even one byte written too far is noticed.
        const bool guard_kept = std::all_of(fast.begin() + static_cast<std::ptrdiff_t>(room), fast.end(),
                                            [](std::uint8_t byte) { return byte == 0xA5; });
        // Four things must hold together: the same stop in the text, the same number of bytes, an
        // untouched guard and the same contents. The count is checked before the contents, which
        // keeps the comparison within what both have written.
        if (a.text != b.text || b.bytes != fast.data() + written || !guard_kept ||
            !std::equal(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(written), fast.begin())) {
            return ::testing::AssertionFailure() << "kernel " << static_cast<int>(k) << " differs on \"" << text
                                                 << "\" (room " << room << "): " << a.text - begin << " vs "
                                                 << b.text - begin << (guard_kept ? "" : ", wrote past its room");
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(JsonReaderByteArrays, VectorRunStopsWhereTheScalarStepStops) {
    const auto vector_kernels = vector_byte_kernels();
    // The scalar step alone has nothing to be compared with, so the test reports itself as skipped
    // rather than passed.
    if (vector_kernels.empty()) GTEST_SKIP() << "no vector kernel on this processor";
    auto agree = [&](const std::string& text, std::size_t room) { return byte_kernels_agree(vector_kernels, text, room); };
    // Every value, then every value from each alignment of its first literal.
    std::string all;
    // All 256 values in rising order, so the run goes from one digit to two at 10 and to three at
    // 100.
    for (int v = 0; v < 256; ++v) all += std::to_string(v) + ",";
    for (std::size_t shift = 0; shift < 66; ++shift) {
        if (shift == 1) continue;  // no literal and comma take one byte
        // Plain literals of `shift` bytes in all move the run against the blocks.
        std::string text = shift % 2 == 1 ? "12," : "";
        while (text.size() < shift) text += "1,";
        // The lead is exactly `shift` bytes long: an odd shift starts with the three bytes of
        // `12,` and the rest is filled two bytes at a time, so 5 gives `12,1,`.
        text += all + "]";
        // Rooms just below, at and just above 16, 32 and 64 stop the kernel for lack of output at
        // the edges of a block. 4096 is more than the text needs, so there the text ends the run.
        for (const std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                                       std::size_t{31}, std::size_t{32}, std::size_t{33}, std::size_t{63}, std::size_t{64},
                                       std::size_t{65}, std::size_t{100}, std::size_t{4096}}) {
            ASSERT_TRUE(agree(text, room));
            // Cuts off the closing bracket and `shift` more bytes, so the text ends at varying
            // points, also in the middle of a literal.
            ASSERT_TRUE(agree(text.substr(0, text.size() - 1 - shift), room));
        }
    }
    // A run of 1-, 2- and 3-digit literals with each of its first 80 bytes replaced by every byte
    // value, and with each byte inserted there.
    const std::string run = "1,23,255,0,199,9,80,200,54,3,100,7,250,60,249,5,11,101,2,99,8,42,0,0,17,230,6,251,"
                            "45,9,120,33,";
    // Replacing keeps the length and spoils one byte; inserting also moves everything after it by
    // one, which changes the alignment of the remaining literals.
    for (std::size_t pos = 0; pos < 80; ++pos) {
        for (int c = 0; c < 256; ++c) {
            std::string replaced = run;
            replaced[pos] = static_cast<char>(c);
            ASSERT_TRUE(agree(replaced, 4096));
            std::string inserted = run;
            inserted.insert(pos, 1, static_cast<char>(c));
            ASSERT_TRUE(agree(inserted, 4096));
        }
    }
    // The near misses of a byte literal, after every count of plain literals.
    const char* const near_misses[] = {"256", "260", "300", "999", "1000", "0000", "00", "01", "09", "012", "-1", "-0",
                                       "1.0", "1e2", "", " 1", "1 ", "\n", "255", "0", "25", "2555", "]", "9,9"};
    // Moves the near miss through the blocks: the literals before it have mixed widths, because i
    // * 37 modulo 256 jumps between one, two and three digits.
    for (std::size_t before = 0; before < 40; ++before) {
        for (const char* miss : near_misses) {
            std::string text;
            for (std::size_t i = 0; i < before; ++i) text += std::to_string((i * 37) % 256) + ",";
            text += std::string(miss) + ",";
            text += "12,250,7,";
            // The text after the near miss grows by two bytes a step, from a few bytes to more
            // than 64, so the stop is met both near the end of the text and with full blocks still
            // ahead.
            for (std::size_t tail = 0; tail < 36; ++tail) {
                ASSERT_TRUE(agree(text, 4096));
                text += "5,";
            }
        }
    }
}

// Every pattern of the widths of four literals (1, 2 or 3 digits), repeated from every offset of a
// 64-byte block, so that each width's last digit and comma fall at every byte of both halves, at
// even and odd bytes and across the blocks' edges; then, in each of those runs, a refusal in place
// of one of its first 24 literals, so that the blocks stop at every point of them.
TEST(JsonReaderByteArrays, EveryWidthPatternFromEveryOffsetStopsLikeTheScalarStep) {
    const auto vector_kernels = vector_byte_kernels();
    if (vector_kernels.empty()) GTEST_SKIP() << "no vector kernel on this processor";
    const std::vector<std::string> by_width[3] = {{"0", "7", "9", "1"},
                                                  {"10", "55", "99", "42", "25"},
                                                  {"100", "199", "200", "249", "250", "255", "120"}};
    // Texts that cannot be a byte followed by a comma: too large, a leading zero, empty, a stray
    // character, a blank, a bracket or a sign.
    const char* const refusals[] = {"256", "300", "01", "00", "1000", "", "2a", " 5", "255]", "-1"};
    for (unsigned pattern = 0; pattern < 81; ++pattern) {
        // The pattern number is read as four digits in base 3, each a width less one. Pattern 5
        // gives 2, 1, 0, 0: a literal of three digits, one of two and two of one. There are 3^4 =
        // 81 of them.
        const unsigned widths[4] = {pattern % 3, pattern / 3 % 3, pattern / 9 % 3, pattern / 27};
        for (std::size_t offset = 0; offset < 64; ++offset) {
            if (offset == 1) continue;  // no literal and comma take one byte
            std::string lead = offset % 2 == 1 ? "12," : "";
            while (lead.size() < offset) lead += "1,";
            std::vector<std::string> literals;
            // Goes on until 200 bytes are filled, more than three blocks of 64. Even at four bytes
            // a literal this makes 50 of them, so the first 24 places used below exist.
            for (std::size_t i = 0, bytes = 0; bytes < 200; ++i) {
                const auto& values = by_width[widths[i % 4]];
                // i % 4 picks the width and i / 4 moves on to the next value of that width, so the
                // digits vary while the widths repeat.
                literals.push_back(values[i / 4 % values.size()]);
                bytes += literals.back().size() + 1;
            }
            for (std::size_t refused = 0; refused <= 24; ++refused) {
                std::string text = lead;
                for (std::size_t i = 0; i < literals.size(); ++i) {
                    const bool here = refused < 24 && i == refused;  // 24: none
                    // The choice rotates with pattern, offset and place, so all ten refusals are
                    // used over the whole test without multiplying its length by ten. The round
                    // with refused == 24 leaves the run intact.
                    text += here ? refusals[(pattern + offset + refused) % std::size(refusals)] : literals[i];
                    text += ',';
                }
                text += "]";
                ASSERT_TRUE(byte_kernels_agree(vector_kernels, text, 4096)) << "pattern " << pattern;
            }
        }
    }
}

// Literals of three digits only are read 64 bytes at a time from the start of a literal: such a run
// after every lead (so that the blocks hand it over at each phase of its commas), cut at every
// length and with every room for the output around a chunk's 16 values; then damaged at each of
// its first 80 bytes by every byte value, replaced and inserted.
TEST(JsonReaderByteArrays, ThreeDigitRunsStopLikeTheScalarStep) {
    const auto vector_kernels = vector_byte_kernels();
    if (vector_kernels.empty()) GTEST_SKIP() << "no vector kernel on this processor";
    std::string run;
    // Values from 100 to 255 in a scattered order. 61 and 156 have no common factor, so none
    // repeats within the run.
    for (int i = 0; run.size() < 240; ++i) run += std::to_string(100 + (i * 61) % 156) + ",";
    run += "255,200,199,";
    for (std::size_t offset = 0; offset < 64; ++offset) {
        if (offset == 1) continue;
        std::string lead = offset % 2 == 1 ? "12," : "";
        while (lead.size() < offset) lead += "1,";
        const std::string text = lead + run + "]";
        // Twice the run, so that wherever it is cut below, more valid literals follow the cut.
        const std::string longer = lead + run + run + "]";
        for (std::size_t length = 0; length <= text.size(); ++length) {
            // Lengths from nothing to the whole of `text` end the input at each byte, including
            // between the digits of a literal and just before its comma.
            ASSERT_TRUE(byte_kernels_agree(vector_kernels, longer, 4096, length));
        }
        // Rooms from 0 to 70 cover the multiples of 16 up to 64 and the values on both sides of
        // each.
        for (std::size_t room = 0; room <= 70; ++room) ASSERT_TRUE(byte_kernels_agree(vector_kernels, text, room));
    }
    // Leads of 0, 3 and 6 bytes start the three-digit run at different places within a block.
    for (const std::string lead : {"", "12,", "5,250,"}) {
        for (std::size_t pos = 0; pos < 80; ++pos) {
            for (int c = 0; c < 256; ++c) {
                std::string replaced = lead + run;
                replaced[lead.size() + pos] = static_cast<char>(c);
                ASSERT_TRUE(byte_kernels_agree(vector_kernels, replaced, 4096));
                std::string inserted = lead + run;
                inserted.insert(lead.size() + pos, 1, static_cast<char>(c));
                ASSERT_TRUE(byte_kernels_agree(vector_kernels, inserted, 4096));
            }
        }
    }
}

// The same arrays through the whole reader: long enough to reach the vector blocks, damaged at every
// byte, each read compact must accept and refuse as the plain reader does, at the same position.
TEST(JsonReaderByteArrays, LongArraysDamagedAtEveryByteReadLikePlain) {
    // Sixty scattered byte values, about two hundred bytes of text, which is several 64-byte
    // blocks.
    std::string base = "[";
    for (int i = 0; i < 60; ++i) base += (i ? "," : "") + std::to_string((i * 53 + 11) % 256);
    base += "]";
    // The NUL is added as a single character because it would end the string literal early. The
    // two high bytes are invalid outside a string.
    const std::string damage = std::string("0123456789,] \n\t.eE-+\"x{}[") + '\0' + '\x80' + '\xff';
    // Starts at 1 to keep the opening bracket, so the text still begins as an array and the
    // packing path is entered. The closing bracket is damaged as well.
    for (std::size_t pos = 1; pos < base.size(); ++pos) {
        for (const char c : damage) {
            std::string replaced = base;
            replaced[pos] = c;
            // A threshold of 1 lets whatever is left of the array be packed, so the damage is met
            // on the packing path.
            ASSERT_TRUE(reads_like_plain(replaced, 1));
            std::string inserted = base;
            inserted.insert(pos, 1, c);
            ASSERT_TRUE(reads_like_plain(inserted, 1));
        }
        std::string erased = base;
        erased.erase(pos, 1);
        ASSERT_TRUE(reads_like_plain(erased, 1));
    }
}

TEST(JsonReaderByteArrays, ExpandingLeavesOtherValuesAlone) {
    // Two arrays qualify, one at the top level and one inside an object in an array. The array "b"
    // itself holds mixed values and stays as it is.
    const auto packed = corv::read_json(R"({"b":[{"c":[4,5,6]},"x",1.5,-2],"a":[7,8,9],"z":null})", compact(2));
    ASSERT_TRUE(packed.has_value());
    ASSERT_TRUE(packed->at("a").is_binary());
    // Returns a new value and leaves `packed` with its bytes, which the checks at the end still
    // need.
    const json expanded = corv::expand_byte_arrays(*packed);
    EXPECT_EQ(binary_count(expanded), 0u);
    // The expanded numbers are unsigned integers, the kind that reading the plain text gives.
    EXPECT_TRUE(expanded.at("a").at(0).is_number_unsigned());
    const json plain = json::parse(R"({"a":[7,8,9],"b":[{"c":[4,5,6]},"x",1.5,-2],"z":null})");
    EXPECT_TRUE(corv::json_equal_exact(expanded, plain));

    // A byte array anywhere, even at the top or deep inside, does not read back as it is.
    EXPECT_TRUE(corv::contains_byte_array(*packed));
    // Written out, packed bytes would read back as an ordinary array, so the value does not
    // survive the trip as it is.
    EXPECT_FALSE(corv::reads_back_alike(*packed));
    EXPECT_FALSE(corv::contains_byte_array(expanded));
    EXPECT_TRUE(corv::reads_back_alike(expanded));
    EXPECT_TRUE(corv::contains_byte_array(json::binary({1})));
    EXPECT_TRUE(corv::contains_byte_array(json{{"b", {{{"c", json::binary({4})}}}}}));
}

// A caller's word that one array holds objects of scalars spares that array's walk only: the
// depth it needs still counts, and any other array, even an equal one, is walked.
TEST(JsonReaderByteArrays, RecordsKnownPlainAreOnlyTheirOwnArray) {
    json body = json::parse(R"({"stones":[{"x":1,"y":2},{"x":3,"y":4}],"other":[{"x":1,"y":2}]})");
    // The address of the array inside the value serves as its identity. It says nothing about an
    // equal array elsewhere, and it changes when the value is copied.
    const void* stones = body["stones"].get_ptr<const json::array_t*>();
    // The object is level 1, the list of stones level 2 and each record level 3, so a limit of 3
    // is just enough.
    EXPECT_TRUE(corv::reads_back_alike(body, 3, stones));
    EXPECT_FALSE(corv::reads_back_alike(body, 2, stones));  // the records sit at the third level
    json packed = body;
    packed["other"][0]["x"] = json::binary({1});
    // The address is taken from `packed`, since the copy has arrays of its own. It vouches for the
    // stones, so the bytes in "other" are still found.
    EXPECT_FALSE(corv::reads_back_alike(packed, 3, packed["stones"].get_ptr<const json::array_t*>()));
    // Here the caller vouches for the very array that holds bytes, and the answer is wrongly
    // favourable: the word is taken unchecked, so it must be true before it is given.
    EXPECT_TRUE(corv::reads_back_alike(packed, 3, packed["other"].get_ptr<const json::array_t*>()));
}

// Long layouts are asked in ranges by workers: a byte array, or a container past the depth, in any
// one stone (the first, one in a later range, the last) of a layout at the top, in a result or in
// an enveloped body decides, and a layout without one reads back alike.
TEST(JsonReaderByteArrays, LongLayoutsAreAskedStoneByStone) {
    constexpr std::size_t kStones = 20'003;
    json stones = json::array();
    for (std::size_t i = 0; i < kStones; ++i) stones.push_back({{"x", 0.5 * static_cast<double>(i)}, {"id", i}});
    // Puts one layout in three places: as the whole value, under "stones" beside another member,
    // and under project, body, stones. These add none, one and three levels above it.
    const auto placed = [](const json& layout) {
        return std::vector<json>{layout, json{{"stones", layout}, {"palette", {1}}},
                                 json{{"project", {{"body", {{"stones", layout}}}}}}};
    };
    for (const json& value : placed(stones)) {
        EXPECT_FALSE(corv::contains_byte_array(value));
        EXPECT_TRUE(corv::reads_back_alike(value));
    }
    // Places in the first, a middle and the last stone, so that a search which skipped a range or
    // its end would miss one of them.
    for (const std::size_t at : {std::size_t{0}, std::size_t{12'345}, kStones - 1}) {
        json packed = stones;
        packed[at]["id"] = json::binary({1, 2});
        json deep = stones;
        // Four nested lists inside a stone. With the layout and the stone itself that is 6 levels
        // at the top, 7 in the result and 9 in the envelope: a limit of 5 refuses all three and 9
        // accepts them.
        deep[at]["id"] = json::parse("[[[[1]]]]");
        for (const json& value : placed(packed)) {
            EXPECT_TRUE(corv::contains_byte_array(value)) << at;
            EXPECT_FALSE(corv::reads_back_alike(value)) << at;
        }
        for (const json& value : placed(deep)) {
            EXPECT_FALSE(corv::contains_byte_array(value)) << at;
            EXPECT_FALSE(corv::reads_back_alike(value, 5)) << at;
            EXPECT_TRUE(corv::reads_back_alike(value, 9)) << at;
        }
    }
}

}  // namespace

namespace {

// One value read from the middle of a text: it stops after the value, counts the levels open
// around it and reports failures at their place in the whole text.
TEST(JsonReaderValueAt, ReadsAndSkipsOneValueInPlace) {
    // The text breaks off after the 3 and its list is never closed, so success shows that nothing
    // after the wanted value is looked at.
    const std::string text = "[1,\n {\"a\": [true, \"x\"]} , 3";
    const std::size_t at = text.find('{');
    nlohmann::json value;
    // Starts one byte early, on the blank before the brace, so leading white space has to be
    // skipped. The third argument says that one list is already open around the value.
    auto end = corv::read_json_value_at(text, at - 1, 1, value);
    ASSERT_TRUE(end) << end.error().text();
    // The result is the offset just after the value; the blank that follows is not consumed.
    EXPECT_EQ(text.substr(*end, 2), " ,");
    EXPECT_EQ(value["a"][1], "x");
    auto skipped = corv::skip_json_value_at(text, at, 1);
    ASSERT_TRUE(skipped);
    // Skipping builds nothing, yet it must stop at the same place as reading does, even though it
    // started on the brace itself.
    EXPECT_EQ(*skipped, *end);

    const std::string bad = "[1,\n {\"a\": [tru]}]";
    auto failed = corv::skip_json_value_at(bad, bad.find('{'), 1);
    ASSERT_FALSE(failed);
    // The position is counted from the start of the whole text, not from the value: the bracket
    // after `tru` is byte 12 of the second line.
    EXPECT_EQ(failed.error().text(), "expected value at line 2 column 12");
    // Levels already open count towards the limit.
    corv::JsonReadOptions options;
    // [[1]] opens two levels of its own. With one already open that makes 3 and fits; with two it
    // makes 4 and is refused, by reading and skipping alike.
    options.max_depth = 3;
    EXPECT_TRUE(corv::skip_json_value_at("[[1]]", 0, 1, options));
    EXPECT_FALSE(corv::skip_json_value_at("[[1]]", 0, 2, options));
    EXPECT_FALSE(corv::read_json_value_at("[[1]]", 0, 2, value, options));

    // Offset 4 is the d, second byte of the second line. Offset 5 is the end of the text, and with
    // the last argument true the column is that of the last byte before it, the same count as for
    // a text that ends too early.
    EXPECT_EQ(corv::locate_json_failure("ab\ncd", "m", 4).text(), "m at line 2 column 2");
    EXPECT_EQ(corv::locate_json_failure("ab\ncd", "m", 5, true).text(), "m at line 2 column 2");
}

}  // namespace
