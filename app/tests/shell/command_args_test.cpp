#include "shell/command_args.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "common/color_bytes.hpp"
#include "common/reason.hpp"
#include "common/shared_arg_records.hpp"
#include "shell/command_channel.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using test::reason;

CommandCall call(std::string name, std::string body) { return CommandCall{std::move(name), false, std::move(body), {}}; }

// The complete replies the page receives for one key read of one call.
TEST(CommandArgs, GoldenReplies) {
    struct Case {
        const char* command;
        const char* body;
        const char* key;
        const char* kind;
        const char* reply;  // "" when the read succeeds
    };
    const Case cases[] = {
        {"native_bounds_abort", "{}", "jobId", "u64",
         "invalid args `jobId` for command `native_bounds_abort`: command native_bounds_abort missing required key jobId"},
        {"native_quality_chunk", R"({"jobId": -1})", "jobId", "u64",
         "invalid args `jobId` for command `native_quality_chunk`: invalid value: integer `-1`, expected u64"},
        {"native_quality_chunk", R"({"offset": true})", "offset", "usize",
         "invalid args `offset` for command `native_quality_chunk`: invalid type: boolean `true`, expected usize"},
        {"native_edit_release", R"({"identity": null})", "identity", "edit_identity",
         "invalid args `identity` for command `native_edit_release`: invalid type: null, expected struct Identity"},
        {"native_project_repair_g153", R"({"request": {"operation": "run", "job": 1, "offset": 0}})", "request",
         "repair_request",
         "invalid args `request` for command `native_project_repair_g153`: unknown field `offset`, expected `job` or `action`"},
        {"c", R"({"jobId": 3.0})", "jobId", "u64", "invalid args `jobId` for command `c`: invalid type: floating point `3.0`, expected u64"},
        {"c", R"({"jobId": 3})", "jobId", "u64", ""},
        {"c", R"({"jobId": 18446744073709551616})", "jobId", "u64",
         "invalid args `jobId` for command `c`: invalid type: floating point `18446744073709552000.0`, expected u64"},
        {"c", R"({"jobId": 18446744073709551615})", "jobId", "u64", ""},
        {"c", R"({"jobid": 1})", "jobId", "u64", "invalid args `jobId` for command `c`: command c missing required key jobId"},
        {"c", R"([1])", "jobId", "u64", "invalid args `jobId` for command `c`: command c missing required key jobId"},
        {"c", R"({"name": 5})", "name", "string", "invalid args `name` for command `c`: invalid type: integer `5`, expected a string"},
        {"c", R"({"name": "\"q\""})", "name", "string", ""},
        {"c", R"({"flag": "true"})", "flag", "boolean",
         "invalid args `flag` for command `c`: invalid type: string \"true\", expected a boolean"},
        {"c", R"({"saved": null})", "saved", "optional_string", ""},
        {"c", R"({})", "saved", "optional_string", ""},
        {"c", R"({"saved": 1})", "saved", "optional_string",
         "invalid args `saved` for command `c`: invalid type: integer `1`, expected a string"},
        {"c", R"({"expectedRevision": null})", "expectedRevision", "optional_u64", ""},
        {"c", R"({"expectedRevision": -2})", "expectedRevision", "optional_u64",
         "invalid args `expectedRevision` for command `c`: invalid value: integer `-2`, expected u64"},
        // A JSON-value key must be present; null is a value.
        {"native_smart_repair_run", R"({"settings": null})", "settings", "json", ""},
        {"native_smart_repair_run", R"({})", "settings", "json",
         "invalid args `settings` for command `native_smart_repair_run`: command native_smart_repair_run missing required key settings"},
        {"c", R"({})", "proposal", "optional_json", ""},
        // A body that is not JSON has no keys.
        {"c", "not json", "jobId", "u64", "invalid args `jobId` for command `c`: command c missing required key jobId"},
    };
    for (const auto& c : cases) {
        const ArgReader args(c.command, call(c.command, c.body));
        const std::string kind = c.kind;
        std::string got;
        if (kind == "u64") got = reason(args.u64(c.key));
        else if (kind == "usize") got = reason(args.usize(c.key));
        else if (kind == "string") got = reason(args.string(c.key));
        else if (kind == "boolean") got = reason(args.boolean(c.key));
        else if (kind == "optional_string") got = reason(args.optional_string(c.key));
        else if (kind == "optional_u64") got = reason(args.optional_u64(c.key));
        else if (kind == "json") got = reason(args.json_value(c.key));
        else if (kind == "optional_json") got = reason(args.optional_json_value(c.key));
        else if (kind == "edit_identity") got = reason(args.record(c.key, read_edit_identity));
        else if (kind == "repair_request") {
            got = reason(args.record(c.key, [](const json& v, RepeatCursor at) { return read_run_variant(v, at); }));
        }
        EXPECT_EQ(got, c.reply) << c.command << " " << c.body;
    }
}

TEST(CommandArgs, ValuesComeThroughUnchanged) {
    const ArgReader args("c", call("c", R"({"jobId": 7, "name": "x", "flag": false, "settings": {"a": [1, 2.5]},
                                            "expectedRevision": null})"));
    EXPECT_EQ(*args.u64("jobId"), 7u);
    EXPECT_EQ(*args.string("name"), "x");
    EXPECT_FALSE(*args.boolean("flag"));
    EXPECT_EQ(**args.json_value("settings"), json::parse(R"({"a": [1, 2.5]})"));
    EXPECT_FALSE(args.optional_u64("expectedRevision")->has_value());
    EXPECT_FALSE(args.optional_u64("missing")->has_value());
    // Reading does not consume: the same key reads again.
    EXPECT_EQ(*args.u64("jobId"), 7u);
}

TEST(CommandArgs, RawBodyHasNoKeysEvenForOptionalKinds) {
    const CommandCall raw{"native_smart_repair_binary", true, "\x01\x02", {{"x-qms-repair-identity", "{}"}}};
    const ArgReader args(raw.name, raw);
    const std::string expected =
        "invalid args `jobId` for command `native_smart_repair_binary`: command native_smart_repair_binary expected a "
        "value for key jobId but the IPC call used a bytes payload";
    EXPECT_EQ(reason(args.u64("jobId")), expected);
    EXPECT_EQ(reason(args.optional_u64("jobId")), expected);
    EXPECT_EQ(reason(args.optional_json_value("jobId")), expected);
}

TEST(CommandArgs, ArrayFormOfARecordReadsLikeTheObject) {
    const ArgReader object("native_edit_check", call("native_edit_check", R"({"identity": {"schema": 1,
        "projectId": "p", "revision": 2, "sourceRevision": 3, "session": 4}})"));
    const ArgReader array("native_edit_check", call("native_edit_check", R"({"identity": [1, "p", 2, 3, 4]})"));
    const ArgReader six("native_edit_check", call("native_edit_check", R"({"identity": [1, "p", 2, 3, 4, 5]})"));
    ASSERT_TRUE(object.record("identity", read_edit_identity));
    EXPECT_EQ(*object.record("identity", read_edit_identity), *array.record("identity", read_edit_identity));
    EXPECT_EQ(reason(six.record("identity", read_edit_identity)),
              "invalid args `identity` for command `native_edit_check`: invalid length 6, expected fewer elements in array");
}

TEST(CommandArgs, OptionalRecords) {
    const ArgReader args("native_smart_repair_run", call("native_smart_repair_run",
                                                         R"({"identities": null, "p": {"original": ["a"], "proposed": []}})"));
    EXPECT_FALSE(args.optional_record("identities", read_identity_proof)->has_value());
    EXPECT_FALSE(args.optional_record("missing", read_identity_proof)->has_value());
    auto p = args.optional_record("p", read_identity_proof);
    ASSERT_TRUE(p && p->has_value());
    EXPECT_EQ((*p)->original, TextList{"a"});
    const ArgReader bad("native_smart_repair_run", call("native_smart_repair_run", R"({"identities": {"original": [], "x": 1}})"));
    EXPECT_EQ(reason(bad.optional_record("identities", read_identity_proof)),
              "invalid args `identities` for command `native_smart_repair_run`: unknown field `x`, expected `original` or `proposed`");
}

// Argument bodies keep long byte arrays compact; what a command reads from them does not change.
TEST(CommandArgs, LongByteArraysReadLikeArrays) {
    std::string bytes;
    for (int i = 0; i < 5000; ++i) bytes += (i ? "," : "") + std::to_string(i % 256);
    const std::string body = R"({"rgba": [)" + bytes + R"(], "settings": {"mask": [)" + bytes + R"(]}, "jobId": [)" +
                             bytes + "]}";
    const ArgReader args("c", call("c", body));
    auto rgba = args.record("rgba", read_u8_sequence);
    ASSERT_TRUE(rgba);
    ASSERT_EQ(rgba->size(), 5000u);
    EXPECT_EQ((*rgba)[4999], 4999 % 256);
    // A kept value holds plain arrays.
    auto settings = args.json_value("settings");
    ASSERT_TRUE(settings);
    EXPECT_TRUE((**settings)["mask"].is_array());
    EXPECT_EQ((**settings)["mask"].size(), 5000u);
    EXPECT_EQ(reason(args.u64("jobId")), "invalid args `jobId` for command `c`: invalid type: sequence, expected u64");
}

// The colour byte field's bound, end to end from the argument text: one byte over is refused
// without the bytes ever being ordinary JSON elements; the bound itself is read.
TEST(CommandArgs, ColourByteBoundFromText) {
    auto body = [](std::size_t n) {
        std::string zeros(n * 2 - 1, ',');
        for (std::size_t i = 0; i < zeros.size(); i += 2) zeros[i] = '0';
        return R"({"rgba": [)" + zeros + "]}";
    };
    const ArgReader over("c", call("c", body(kColorByteLimit + 1)));
    EXPECT_EQ(reason(over.record("rgba", read_color_byte_field)),
              "invalid args `rgba` for command `c`: Color byte array exceeds bound");
    const ArgReader at("c", call("c", body(kColorByteLimit)));
    auto bytes = at.record("rgba", read_color_byte_field);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), kColorByteLimit);
}

}  // namespace
}  // namespace corv
