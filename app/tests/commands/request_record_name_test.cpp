// The `request` records of the commands that read one whole record are named "Request" in their
// refusals, whatever type the area gives them: the page matches these texts. Each command is called
// through the whole table with a request of the wrong type and an array too short for the record.

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"

namespace corv {
namespace {

struct RequestRecordCase {
    const char* command;
    std::size_t elements;  // the record's fields in its array form
};

constexpr RequestRecordCase kRequestRecords[] = {
    {"native_project_create_g142", 3}, {"native_project_export_g150", 5}, {"native_project_tiles_g151", 5},
    {"native_color_policy_g136", 5},   {"native_quality_metadata", 7},    {"native_manual_preserve", 10},
    {"native_even_plan", 4},           {"native_unified_preview", 6},     {"native_text_composition_g135", 5},
    {"native_text_preservation_g137", 5},
};

using RequestRecordNames = testing::CommandFixture;

TEST_F(RequestRecordNames, WrongTypeAndShortArrayNameTheRecordRequest) {
    for (const RequestRecordCase& c : kRequestRecords) {
        const std::string prefix = std::string("invalid args `request` for command `") + c.command + "`: ";
        const CommandAnswer wrong_type = call(c.command, R"({"request":5})");
        EXPECT_FALSE(wrong_type.ok) << c.command;
        EXPECT_EQ(wrong_type.text, prefix + "invalid type: integer `5`, expected struct Request");
        const CommandAnswer short_array = call(c.command, R"({"request":[]})");
        EXPECT_FALSE(short_array.ok) << c.command;
        EXPECT_EQ(short_array.text, prefix + "invalid length 0, expected struct Request with " +
                                        std::to_string(c.elements) + " elements");
    }
}

}  // namespace
}  // namespace corv
