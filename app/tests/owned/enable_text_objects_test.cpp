/*
 * Checks the reader of a retained text object by feeding it one accepted object with a single
 * field replaced per table row, and comparing the refusal sentence or the acceptance. A second
 * test puts faults in several groups at once to pin which one is reported: identity first, then
 * the owner group, then geometry. Both tests start from the same helper object, so that object has
 * to stay acceptable to the reader.
 */
#include "owned/enable_text_objects.hpp"

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Returned by value, so each caller changes its own copy. It holds every key the table names; a
// row therefore replaces a field and leaves the rest acceptable.
json enable_text_object() {
    return {{"id", "t65-title"}, {"text", "Bride"}, {"font", "sans"},  {"align", "left"},
            {"color", "#112233"}, {"size", 40},      {"x", 10},         {"y", 20},
            {"spacing", 0},       {"rotation", 0}};
}

// In the table this sentence answers bad values of id, text, font and align, while the geometry
// one answers color, size, x, y, spacing and rotation. An id or text that is not a string has a
// sentence of its own.
constexpr const char* kOwnerRefused = "Invalid retained editable text owner";
constexpr const char* kGeometry = "Invalid retained text geometry metadata";

// Limits are tested from both sides: "t65-" plus 76 letters is 80 bytes and passes, plus 77 is 81
// and fails. Text is counted in characters: 99 x's and one two-byte é make 101 UTF-8 bytes, yet
// pass as 100.
TEST(EnableTextObjects, EachRuleGroupHasItsSentence) {
    const struct {
        const char* name;
        const char* key;
        // Kept as json so that a row can also hold the wrong type, such as the number 65 for an
        // id.
        json value;
        const char* sentence;  // nullptr: accepted
    } cases[] = {
        {"prefix only", "id", "t65-", kOwnerRefused},
        {"prefix and one letter", "id", "t65-a", nullptr},
        {"hyphen after the prefix", "id", "t65--9z", nullptr},
        {"81 bytes", "id", "t65-" + std::string(77, 'a'), kOwnerRefused},
        {"80 bytes", "id", "t65-" + std::string(76, 'a'), nullptr},
        {"capital prefix", "id", "T65-a", kOwnerRefused},
        {"capital tail", "id", "t65-A", kOwnerRefused},
        {"underscore tail", "id", "t65-a_b", kOwnerRefused},
        {"numeric id", "id", 65, "Missing text owner identity"},
        {"numeric text", "text", 5, "Missing text owner content"},
        {"blank text", "text", " \t\u00a0\ufeff", kOwnerRefused},
        {"101 characters", "text", std::string(101, 'x'), kOwnerRefused},
        {"100 characters", "text", std::string(99, 'x') + "\u00e9", nullptr},
        {"four line feeds", "text", "a\nb\nc\nd\n", kOwnerRefused},
        {"three lines each ended", "text", "a\nb\nc\n", nullptr},
        {"unknown font", "font", "comicsans", kOwnerRefused},
        {"last compiled font", "font", "montserrat", nullptr},
        {"capital alignment", "align", "Left", kOwnerRefused},
        {"centre alignment", "align", "center", nullptr},
        {"mixed case colour", "color", "#abcdeF", nullptr},
        {"five digits", "color", "#12345", kGeometry},
        {"not hexadecimal", "color", "#12345g", kGeometry},
        {"no hash", "color", "123456", kGeometry},
        {"size 250", "size", 250, nullptr},
        {"size above 250", "size", 250.0001, kGeometry},
        {"x at -600", "x", -600, nullptr},
        {"x below -600", "x", -600.5, kGeometry},
        {"rotation -180", "rotation", -180, nullptr},
        {"rotation 180", "rotation", 180, nullptr},
        {"spacing as text", "spacing", "2", kGeometry},
        {"y as text", "y", "20", kGeometry},
    };
    for (const auto& c : cases) {
        json object = enable_text_object();
        object[c.key] = c.value;
        auto read = read_enable_text_objects(object);
        if (c.sentence == nullptr) {
            EXPECT_TRUE(read.has_value()) << c.name << ": " << (read ? "" : read.error());
        } else {
            // Stops the test here, because error() may be read only from a failed result.
            ASSERT_FALSE(read.has_value()) << c.name;
            EXPECT_EQ(read.error(), c.sentence) << c.name;
        }
    }
}

TEST(EnableTextObjects, AnObjectWithoutIdentityFailsFirst) {
    EXPECT_EQ(read_enable_text_objects(json::array()).error(), "Missing text owner identity");
    json object = enable_text_object();
    object.erase("id");
    object["size"] = "huge";  // a later group is not reached
    EXPECT_EQ(read_enable_text_objects(object).error(), "Missing text owner identity");
    // Starts afresh, since the erased id would otherwise still decide the answer.
    object = enable_text_object();
    object["align"] = "Left";
    object["size"] = "huge";  // the owner group decides before the geometry group
    EXPECT_EQ(read_enable_text_objects(object).error(), kOwnerRefused);
}

}  // namespace
}  // namespace corv
