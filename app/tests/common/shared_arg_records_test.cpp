/*
 * Feeds JSON to the readers of repair requests and edit records and compares the exact sentence of
 * each refusal. Records come in two shapes, an object with named members or an array read by
 * position, and the tables mix both. In the tables an empty expected string means that the text is
 * accepted; the checks after them look at the values that were read.
 */
#include "common/shared_arg_records.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "common/reason.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using test::reason;

TEST(SharedRecords, ChunkVariant) {
    // The leading tag of the array form is not counted in the length: ["chunk", 1, 0] is refused
    // as length 2 and ["chunk", 1, 0, "a", "b"] as length 4. Too few and too many elements also
    // have different wordings, so both are listed.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"operation": "chunk", "job": 1, "offset": 0, "chunk": "QQ=="})", ""},
        {R"(["chunk", 1, 0, "QQ=="])", ""},
        // "chunk" sorts before "job": the chunk's type decides.
        {R"({"operation": "chunk", "chunk": 5, "job": -1, "offset": 0})", "invalid type: integer `5`, expected a string"},
        {R"({"operation": "chunk", "chunk": "x", "job": -1, "offset": 0})", "invalid value: integer `-1`, expected u64"},
        {R"({"operation": "chunk", "job": 1})", "missing field `offset`"},
        {R"({"operation": "chunk", "job": 1, "offset": 0, "chunk": "", "x": 0})",
         "unknown field `x`, expected one of `job`, `offset`, `chunk`"},
        {R"({"operation": "chunk", "job": 1, "offset": 1.5, "chunk": ""})",
         "invalid type: floating point `1.5`, expected usize"},
        {R"(["chunk", 1, 0, "a", "b"])", "invalid length 4, expected 3 elements in sequence"},
        {R"(["chunk", 1, 0])", "invalid length 2, expected struct variant Request::Chunk with 3 elements"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(reason(read_chunk_variant(json::parse(text))), error) << text;
    // Job and offset differ so that swapped positions would show. The chunk stays base64 text at
    // this stage; it is not decoded.
    auto c = read_chunk_variant(json::parse(R"(["chunk", 9, 65536, "QQ=="])"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->job, 9u);
    EXPECT_EQ(c->offset, 65536u);
    EXPECT_EQ(c->chunk, "QQ==");
}

TEST(SharedRecords, RunVariant) {
    // An action is either a plain name or a map with one key whose value is null, so {"propose":
    // null} equals "propose" while {"analyze": true} is refused for its value. Array lengths again
    // leave out the tag.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"operation": "run", "job": 1, "action": "analyze"})", ""},
        {R"({"operation": "run", "job": 1, "action": {"propose": null}})", ""},
        {R"(["run", 1, "propose"])", ""},
        {R"({"operation": "run", "job": 1, "action": "Analyze"})", "unknown variant `Analyze`, expected `analyze` or `propose`"},
        {R"({"operation": "run", "job": 1, "action": 0})", "invalid type: integer `0`, expected string or map"},
        {R"({"operation": "run", "job": 1, "action": {}})", "invalid value: map, expected map with a single key"},
        {R"({"operation": "run", "job": 1, "action": {"analyze": true}})", "invalid type: boolean `true`, expected unit"},
        {R"({"operation": "run", "job": 1, "offset": 0})", "unknown field `offset`, expected `job` or `action`"},
        {R"(["run", 1])", "invalid length 1, expected struct variant Request::Run with 2 elements"},
        {R"(["run", 1, "analyze", 3])", "invalid length 3, expected 2 elements in sequence"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(reason(read_run_variant(json::parse(text))), error) << text;
    // The result is dereferenced without a check because the same text is among the accepted rows
    // above.
    EXPECT_EQ(read_run_variant(json::parse(R"(["run", 1, "propose"])"))->action, RepairAction::Propose);
}

// The owned repair vocabulary: names byte for byte, and the refusals with the value's kind.
TEST(SharedRecords, OwnedRepairVocabulary) {
    // An operation is accepted only as a string. {"run": null} is refused here, although the
    // presets below accept that map form.
    const std::pair<const char*, const char*> operations[] = {
        {R"("run")", ""},
        {R"("cancel")", ""},
        {R"("Run")", "unknown variant `Run`, expected one of `begin`, `chunk`, `prepare`, `run`, `apply`, `cancel`"},
        {R"(" run")", "unknown variant ` run`, expected one of `begin`, `chunk`, `prepare`, `run`, `apply`, `cancel`"},
        {"3", "invalid type: integer `3`, expected variant identifier"},
        {"null", "invalid type: null, expected variant identifier"},
        {R"({"run": null})", "invalid type: map, expected variant identifier"},
    };
    for (const auto& [text, error] : operations) {
        EXPECT_EQ(reason(visit_owned_repair_operation(json::parse(text))), error) << text;
    }
    // json("apply") builds a JSON string value directly, so it needs no inner quotes, unlike the
    // rows that go through json::parse.
    EXPECT_EQ(*visit_owned_repair_operation(json("apply")), OwnedRepairOperation::Apply);

    // A preset is a name or a map with a single key, and the key's value may be null or an empty
    // object but not an empty array. The name is judged before the value: {"fast": 1} reports the
    // unknown variant and not the integer.
    const std::pair<const char*, const char*> presets[] = {
        {R"("balanced")", ""},
        {R"({"balanced": null})", ""},
        {R"({"balanced": {}})", ""},
        {"1", "invalid type: integer `1`, expected string or map"},
        {"null", "invalid type: null, expected string or map"},
        {R"(["balanced"])", "invalid type: sequence, expected string or map"},
        {"2.0", "invalid type: floating point `2.0`, expected string or map"},
        {"{}", "invalid value: map, expected map with a single key"},
        {R"({"balanced": null, "aggressive": null})", "invalid value: map, expected map with a single key"},
        {R"({"balanced": true})", "invalid type: boolean `true`, expected unit"},
        {R"({"balanced": []})", "invalid type: sequence, expected unit"},
        {R"({"fast": 1})", "unknown variant `fast`, expected one of `conservative`, `balanced`, `aggressive`"},
        {R"("Balanced")", "unknown variant `Balanced`, expected one of `conservative`, `balanced`, `aggressive`"},
    };
    for (const auto& [text, error] : presets) {
        const auto preset = read_repair_preset(json::parse(text));
        EXPECT_EQ(reason(preset), error) << text;
        // The accepted rows all spell the same preset, so one expected name serves for them. A new
        // accepted row with another preset would need its own expected name.
        if (preset) {
            EXPECT_EQ(preset_name_value(*preset), "balanced") << text;
        }
    }
    // Each listed name goes to the enum and back, which catches a name that is accepted but mapped
    // to another preset.
    for (std::size_t i = 0; i < kRepairPresetNames.size(); ++i) {
        EXPECT_EQ(preset_name_value(*read_repair_preset(json(kRepairPresetNames[i]))), kRepairPresetNames[i]);
    }
    // A choice of two names is worded with "or", while the longer lists above say "one of".
    EXPECT_EQ(reason(read_repair_action(json("validate"))), "unknown variant `validate`, expected `analyze` or `propose`");
}

TEST(SharedRecords, EditAndSourceEditRecords) {
    // The index is signed, so -1 is read as it is; a fraction is refused below.
    EXPECT_EQ(read_edit_change(json::parse(R"({"i": -1, "stone": {"x": 3, "y": 1.5, "radius": 1}})"))->i, -1);
    // Both levels may be positional: the outer array is index and stone, the inner one x, y and
    // radius. The integer 3 is read as the double 3.0.
    EXPECT_EQ(read_edit_change(json::parse(R"([0, [3, 1.5, 1]])"))->stone.x, 3.0);
    EXPECT_EQ(reason(read_edit_change(json::parse(R"({"i": 2.5, "stone": [1, 2, 3]})"))),
              "invalid type: floating point `2.5`, expected i64");
    EXPECT_EQ(reason(read_edit_change(json::parse(R"({"i": 0, "stone": [1, 2]})"))),
              "invalid length 2, expected struct Stone with 3 elements");
    // One bad element refuses the whole list, and the sentence is that of the element alone,
    // without its index.
    EXPECT_EQ(reason(read_edit_changes(json::parse(R"([{"i": 0, "stone": [1, 2, 3]}, {"i": 0}])"))),
              "missing field `stone`");
    // 4294967296 is 2^32, one more than a u32 can hold.
    EXPECT_EQ(reason(read_edit_identity(json::parse(R"({"schema": 4294967296, "projectId": "p", "revision": 0,
        "sourceRevision": 0, "session": 0})"))),
              "invalid value: integer `4294967296`, expected u32");
    // Five elements would do for the plain edit identity, but the source edit identity has the
    // settings key as a sixth, so the length is refused.
    EXPECT_EQ(reason(read_source_edit_identity(json::parse(R"([1, "p", 2, 3, 4])"))),
              "invalid length 5, expected struct Identity with 6 elements");
    // The settings key is a JSON string that happens to contain braces, and it comes back as text
    // without being parsed.
    EXPECT_EQ(read_source_edit_identity(json::parse(R"([1, "p", 2, 3, 4, "{}"])"))->settings_key, "{}");
}

}  // namespace
}  // namespace corv
