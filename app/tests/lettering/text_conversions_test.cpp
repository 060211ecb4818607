// The exact conversions of text objects and the identity filter over stones: projection indices,
// glyph points, image order nodes, preserved field comparison, fresh identifiers, and which stones
// a text object owns.

#include "lettering/text_conversions.hpp"

#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "lettering/text_identity_filter.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// Passed as the token and also written into the marker of the identity test; the two must agree
// for the marker to count as absent.
constexpr const char* kConversionToken = "aaaaaaaa-0000-4000-8000-000000000001";

// The text must be well-formed JSON, since the result is dereferenced unchecked.
json read_text(const std::string& text) { return *read_json(text); }

// Takes results of differing value types, provided their error is a text. It tells only that a
// read succeeded, so values need their own check.
std::string outcome(const auto& r) { return r ? std::string("<ok>") : r.error(); }

TEST(TextConversions, ProjectionIndices) {
    struct Case {
        const char* list;
        const char* expected;
    };
    // The count passed below is 3, so 0 to 2 are valid and 3 is the first index outside. Order is
    // free, an empty list is fine, and 1.0 is refused because the number's type matters and not
    // only its value.
    const std::vector<Case> cases = {
        {"[0,2,1]", "<ok>"},
        {"[]", "<ok>"},
        {"[0,3]", "Invalid native text projection index"},
        {"[-1]", "Invalid native text projection index"},
        {"[1.5]", "Invalid native text projection index"},
        {"[1.0]", "Invalid native text projection index"},
        {"[\"1\"]", "Invalid native text projection index"},
    };
    for (const Case& c : cases) {
        const json list = read_text(c.list);
        EXPECT_EQ(outcome(read_text_projection_indices(list.get_ref<const json::array_t&>(), 3)), c.expected) << c.list;
    }
    const json list = read_text("[0,2,1]");
    // The given order is kept and not sorted.
    EXPECT_EQ(*read_text_projection_indices(list.get_ref<const json::array_t&>(), 3),
              (std::vector<std::uint64_t>{0, 2, 1}));
    // A host-built index held signed is still an index.
    EXPECT_EQ(*invalid_text_projection_index_error(json(std::int64_t{2}), 3), 2u);
}

TEST(TextConversions, GlyphPointsAndImageOrder) {
    struct Case {
        const char* list;
        const char* expected;
    };
    // X is checked before Y and the points in list order. In the last case the second point has
    // both a missing X and a null Y, and X is reported. An entry that is no object also fails at
    // X.
    const std::vector<Case> cases = {
        {R"([{"x":1,"y":2.5}])", "<ok>"},
        {R"([{"x":"1","y":2}])", "Invalid native glyph X"},
        {R"([5])", "Invalid native glyph X"},
        {R"([{"x":1}])", "Invalid native glyph Y"},
        {R"([{"x":1,"y":2},{"y":null}])", "Invalid native glyph X"},
    };
    for (const Case& c : cases) {
        const json list = read_text(c.list);
        EXPECT_EQ(outcome(read_glyph_points(list.get_ref<const json::array_t&>())), c.expected) << c.list;
    }
    const json images = read_text(R"([{"b":1,"a":[1,{"z":0,"c":1}]}, 7])");
    // Entries need not be objects: the bare 7 becomes a node too.
    auto nodes = read_image_order_values(images.get_ref<const json::array_t&>());
    ASSERT_TRUE(nodes) << nodes.error();
    ASSERT_EQ(nodes->size(), 2u);
    EXPECT_EQ((*nodes)[0]->key_at(0), "a");  // the written text has its keys in ascending order
    EXPECT_FALSE((*nodes)[1]->is_object());
    // Infinity cannot be written as JSON, so this value has to be built in code and not read from
    // text.
    const json bad = json::array({json(std::numeric_limits<double>::infinity())});
    EXPECT_EQ(outcome(read_image_order_values(bad.get_ref<const json::array_t&>())), "Native image order encoding");
}

TEST(TextConversions, PreservedFieldsAndFreshIds) {
    // The second entry holds its size as 2.0 while the preserved one holds 2, which the comparison
    // must tell apart.
    const json current = read_text(R"([{"text":"A","size":2},{"text":"B","size":2.0,"x":[1]}])");
    const json preserved = read_text(R"({"text":"B","size":2})");
    const std::vector<std::string_view> fields = {"text", "size", "font"};
    auto same = compare_preserved_text_fields(fields, current.get_ref<const json::array_t&>(), 0, preserved,
                                              kConversionToken);
    ASSERT_TRUE(same);
    // Entry 0 has text "A" against "B", equal sizes, and no "font" on either side; two absent
    // fields count as the same.
    EXPECT_EQ(*same, (std::vector<bool>{false, true, true}));
    same = compare_preserved_text_fields(fields, current.get_ref<const json::array_t&>(), 1, preserved,
                                         kConversionToken);
    // Entry 1 agrees on the text but has size 2.0 against 2, so the number type decides.
    EXPECT_EQ(*same, (std::vector<bool>{true, false, true}));
    // The current value of "x" is a list. The comparison fails as a whole and does not report the
    // field as different, even though the preserved side has no "x".
    const std::vector<std::string_view> with_x = {"x"};
    EXPECT_EQ(outcome(compare_preserved_text_fields(with_x, current.get_ref<const json::array_t&>(), 1, preserved,
                                                    kConversionToken)),
              "Unsupported text identity value");

    std::set<std::string> existing = {"t65-native-12-7-0"};
    const json none = json::array();
    // The suffix is counted up from the third argument. Suffix 0 is in the set of existing
    // identifiers, so 1 is taken.
    EXPECT_EQ(fresh_text_object_id(12, 7, 0, 4, existing, none.get_ref<const json::array_t&>()), "t65-native-12-7-1");
    const json others = read_text(R"([{"id":"t65-native-12-7-1"},{"id":5}])");
    // Now suffix 1 is used by an object in the list as well, which leaves 2. The numeric id 5 is
    // passed over without a failure.
    EXPECT_EQ(fresh_text_object_id(12, 7, 0, 4, existing, others.get_ref<const json::array_t&>()), "t65-native-12-7-2");
    // With 2 as the limit only suffixes 0 and 1 are tried; both are taken, so there is no
    // identifier to give.
    EXPECT_EQ(fresh_text_object_id(12, 7, 0, 2, existing, others.get_ref<const json::array_t&>()), std::nullopt);
}

TEST(TextIdentityFilter, MatchesByIdentity) {
    const std::string marker = std::string(R"({"$ugtDcwujydjq35n":")") + kConversionToken + "\"}";
    // Entries 2, 3 and 4 have no identity in three ways: no member, no object at all, and a marker
    // with the current token.
    const json items = read_text(R"([{"text65":"t1"},{"text65":"t2"},{},7,{"text65":)" + marker +
                                 R"(},{"text65":"t1"},{"text65":2},{"text65":2.0}])");
    struct Case {
        std::string target;
        std::vector<std::size_t> expected;
    };
    // A target without an id, or with the marker as its id, matches those three entries. The
    // numbers 2 and 2.0 are different identities, so each finds only its own entry.
    const std::vector<Case> cases = {
        {R"({"id":"t1"})", {0, 5}},
        {R"({})", {2, 3, 4}},
        {"{\"id\":" + marker + "}", {2, 3, 4}},
        {R"({"id":2})", {6}},
        {R"({"id":2.0})", {7}},
    };
    for (const Case& c : cases) {
        auto found = collect_text65_matches(TextItemCursor{.items = items}, read_text(c.target), kConversionToken);
        ASSERT_TRUE(found) << c.target << ": " << found.error();
        EXPECT_EQ(*found, c.expected) << c.target;
    }
    const json with_array = read_text(R"([{"text65":"t1"},{"text65":["t1"]}])");
    // Entry 0 matches, yet the list in entry 1 fails the whole collection; no partial result is
    // returned.
    EXPECT_EQ(outcome(collect_text65_matches(TextItemCursor{.items = with_array}, read_text(R"({"id":"t1"})"),
                                             kConversionToken)),
              "Unsupported text identity value");
    EXPECT_TRUE(collect_text65_matches(TextItemCursor{.items = json::array()}, read_text("{}"), kConversionToken)
                    ->empty());
    // The resumable step, and the cancel check before each entry.
    TextItemCursor cursor{.items = items};
    // The cursor keeps its place between calls. The same call gives 0 and then 5, so these two
    // lines depend on their order.
    EXPECT_EQ(*match_text65_object_id(cursor, read_text(R"({"id":"t1"})"), kConversionToken), 0u);
    EXPECT_EQ(*match_text65_object_id(cursor, read_text(R"({"id":"t1"})"), kConversionToken), 5u);
    CancelFlag flag = make_cancel_flag();
    raise_cancel_flag(flag);
    // The failure text is the one set in the cursor, so the caller chooses the wording.
    EXPECT_EQ(outcome(collect_text65_matches(TextItemCursor{.items = items, .cancel = flag, .cancelled = "stop"},
                                             read_text("{}"), kConversionToken)),
              "stop");
    // A host-built signed 5 is the same identity as a parsed 5.
    const json five = json(std::int64_t{5});
    const json parsed_five = read_text("5");
    // Signed and unsigned forms of one integer are equal as identities, unlike 2 and 2.0 above.
    EXPECT_TRUE(*read_text_identity(&five, &parsed_five, kConversionToken));
}

}  // namespace
}  // namespace corv
