/*
 * Checks two identity records: how they are read from JSON, when a prepared identity is acceptable
 * for creation, and how identities compare. Reading checks member names, types and integer ranges,
 * and check_new_prepared_identity then applies the stricter rules on values and text length. The
 * tests therefore read first and check second, starting from identity_json and changing one aspect
 * at a time. The repair identity is read both from a parsed value and from raw text, where the
 * text form can also refuse trailing content and duplicate keys.
 */
#include "jobs/prepared_identity.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/reason.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using test::reason;

json identity_json() {
    return json::parse(R"({"schema": 1, "jobId": 7, "projectId": "p1", "projectRevision": 3, "sourceRevision": 4,
        "sourceIdentity": "p1:source-4", "framing": {"scale": 1, "rotation": 0}, "sourcePolicy": {"schema": 1},
        "strategy": "integrated-packed70w-v1", "dependencies": {"width": 254}})");
}

TEST(PreparedIdentity, ReadsBothForms) {
    auto a = read_prepared_identity(identity_json());
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->job_id, 7u);
    EXPECT_EQ(a->source_identity, "p1:source-4");
    // The array form carries the ten values by position, in the order the fields have in
    // identity_json. It has to give the same identity as the object form.
    auto b = read_prepared_identity(json::parse(R"([1, 7, "p1", 3, 4, "p1:source-4", {"rotation": 0, "scale": 1},
        {"schema": 1}, "integrated-packed70w-v1", {"width": 254}])"));
    ASSERT_TRUE(b) << b.error();
    EXPECT_TRUE(same_prepared_identity(*a, *b));
    EXPECT_TRUE(check_new_prepared_identity(*a));
}

TEST(PreparedIdentity, ReadingFailures) {
    const std::string fields =
        "one of `schema`, `jobId`, `projectId`, `projectRevision`, `sourceRevision`, `sourceIdentity`, `framing`, "
        "`sourcePolicy`, `strategy`, `dependencies`";
    struct Case {
        const char* patch;  // merged into the valid identity
        // Empty means the read succeeds, since reason gives an empty string for a result without
        // an error.
        std::string error;
    };
    // 4294967296 is 2^32, one above the largest u32, so it has the right type but a bad value. In
    // contrast, 1.0 is refused by type although it is a whole number. A null framing is readable
    // because its shape is not checked at this stage.
    const Case cases[] = {
        {R"({"extra": 1})", "unknown field `extra`, expected " + fields},
        {R"({"schema": 1.0})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"schema": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"jobId": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"projectId": null})", "invalid type: null, expected a string"},
        {R"({"framing": null})", ""},
    };
    for (const auto& c : cases) {
        json v = identity_json();
        const json add = json::parse(c.patch);
        // Members are assigned one by one because merge_patch treats null as a deletion. With it,
        // the projectId null case would report a missing field instead of a wrong type.
        for (auto it = add.begin(); it != add.end(); ++it) v[it.key()] = it.value();
        EXPECT_EQ(reason(read_prepared_identity(v)), c.error) << c.patch;
    }
    // With two fields gone, the error names framing, which comes before strategy in field order,
    // whatever the order of the erase calls.
    json missing = identity_json();
    missing.erase("strategy");
    missing.erase("framing");
    EXPECT_EQ(reason(read_prepared_identity(missing)), "missing field `framing`");
    EXPECT_EQ(reason(read_prepared_identity(json::parse("[1, 7]"))),
              "invalid length 2, expected struct Identity with 10 elements");
    // Ten acceptable elements, including null dependencies, plus one extra. Too many elements
    // gives a different message from too few.
    json eleven = json::array({1, 7, "p", 3, 4, "s", json::object(), json::object(), "integrated-packed70w-v1", nullptr, 0});
    EXPECT_EQ(reason(read_prepared_identity(eleven)), "invalid length 11, expected fewer elements in array");
    EXPECT_EQ(reason(read_prepared_identity(json("x"))), "invalid type: string \"x\", expected struct Identity");
}

TEST(PreparedIdentity, CreationChecks) {
    struct Case {
        const char* patch;
        bool ok;
    };
    // Each patch still yields a readable identity, so a refusal can only come from the creation
    // check. The two accepted strategies here join the one already in identity_json.
    const Case cases[] = {
        {R"({"schema": 2})", false},
        {R"({"jobId": 0})", false},
        {R"({"projectId": ""})", false},
        {R"({"framing": []})", false},
        {R"({"sourcePolicy": 1})", false},
        {R"({"strategy": "outline-generation70w-v1"})", true},
        {R"({"strategy": "contour-generation70w-v1"})", true},
        {R"({"strategy": "other"})", false},
    };
    for (const auto& c : cases) {
        json v = identity_json();
        // merge_patch is usable here because no patch contains null. A patch value that is not an
        // object, such as the empty array for framing, replaces the old member entirely.
        v.merge_patch(json::parse(c.patch));
        auto id = read_prepared_identity(v);
        ASSERT_TRUE(id) << c.patch;
        EXPECT_EQ(check_new_prepared_identity(*id).has_value(), c.ok) << c.patch;
        if (!c.ok) {
            // Every refusal gives the same message, so the failing rule cannot be told from the
            // error.
            EXPECT_EQ(reason(check_new_prepared_identity(*id)), "Unsupported prepared-source identity");
        }
    }
    // Both limits are inclusive: 128 characters pass for projectId and 129 fail, and 256 pass for
    // sourceIdentity and 257 fail.
    for (const auto& [member, limit] : {std::pair{"projectId", 128}, std::pair{"sourceIdentity", 256}}) {
        json v = identity_json();
        v[member] = std::string(static_cast<std::size_t>(limit), 'a');
        EXPECT_TRUE(check_new_prepared_identity(*read_prepared_identity(v))) << member;
        v[member] = std::string(static_cast<std::size_t>(limit) + 1, 'a');
        EXPECT_FALSE(check_new_prepared_identity(*read_prepared_identity(v))) << member;
    }
}

TEST(PreparedIdentity, TextLimitCountsTheCompactText) {
    json v = identity_json();
    auto id = read_prepared_identity(v);
    const std::size_t base = identity_json_text(*id)->size();
    // The ten outer members keep their field order, while keys inside nested objects are sorted,
    // so rotation precedes scale although the input has them the other way round.
    EXPECT_EQ(*identity_json_text(*id),
              R"({"schema":1,"jobId":7,"projectId":"p1","projectRevision":3,"sourceRevision":4,)"
              R"("sourceIdentity":"p1:source-4","framing":{"rotation":0,"scale":1},"sourcePolicy":{"schema":1},)"
              R"("strategy":"integrated-packed70w-v1","dependencies":{"width":254}})");
    // A padding member in framing: "pad":"" adds 9 bytes plus the text.
    const std::size_t pad_overhead = std::string(R"(,"pad":"")").size();
    // The text without padding takes base bytes and the empty member 9 more, so filling the
    // remainder lands exactly on the limit. The subtraction is unsigned and relies on the limit
    // being larger than base plus 9.
    v["framing"]["pad"] = std::string(kIdentityTextLimit - base - pad_overhead, 'x');
    id = read_prepared_identity(v);
    EXPECT_EQ(identity_json_text(*id)->size(), kIdentityTextLimit);
    EXPECT_TRUE(check_new_prepared_identity(*id));
    // One more character puts the text a single byte over the limit, which is enough for refusal.
    v["framing"]["pad"] = std::string(kIdentityTextLimit - base - pad_overhead + 1, 'x');
    id = read_prepared_identity(v);
    EXPECT_EQ(identity_json_text(*id)->size(), kIdentityTextLimit + 1);
    EXPECT_EQ(reason(check_new_prepared_identity(*id)), "Unsupported prepared-source identity");
}

TEST(PreparedIdentity, SameIdentityIsExact) {
    const auto a = *read_prepared_identity(identity_json());
    json other_order = identity_json();
    // Member order carries no meaning, so the same framing written in another order is still the
    // same identity.
    other_order["framing"] = json::parse(R"({"rotation": 0, "scale": 1})");
    EXPECT_TRUE(same_prepared_identity(a, *read_prepared_identity(other_order)));
    // Only the number kind differs, 1 against 1.0, and that alone makes the identities different.
    json float_scale = identity_json();
    float_scale["framing"] = json::parse(R"({"scale": 1.0, "rotation": 0})");
    const auto b = *read_prepared_identity(float_scale);
    EXPECT_FALSE(same_prepared_identity(a, b));
    // The tolerant rule of creation treats them as equal.
    EXPECT_TRUE(json_values_equal_numeric(*a.framing, *b.framing));
    json revision = identity_json();
    revision["projectRevision"] = 4;
    EXPECT_FALSE(same_prepared_identity(a, *read_prepared_identity(revision)));
    // An integer beyond 2^53 never equals a float, even tolerantly.
    EXPECT_FALSE(json_values_equal_numeric(json::parse("9007199254740993"), json::parse("9007199254740992.0")));
    // The tolerant comparison also reaches into object members. 254 has an exact floating point
    // form, unlike the odd integer above, which would round to its neighbour if it were converted
    // to double.
    EXPECT_TRUE(json_values_equal_numeric(json::parse(R"({"width": 254})"), json::parse(R"({"width": 254.0})")));
}

TEST(RepairIdentity, ArgumentForms) {
    // An empty error marks an accepted form. Numbers in strings are not converted, so "1" fails as
    // an epoch, and when sourceEpoch and layoutRevision are both absent the first one in field
    // order is reported.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"projectId": "p", "sourceEpoch": 1, "layoutRevision": 2, "nonce": "n"})", ""},
        {R"(["p", 1, 2, "n"])", ""},
        {R"({"projectId": "p", "sourceEpoch": 1, "layoutRevision": 2, "nonce": "n", "x": 0})",
         "unknown field `x`, expected one of `projectId`, `sourceEpoch`, `layoutRevision`, `nonce`"},
        {R"({"projectId": "p", "sourceEpoch": "1", "layoutRevision": 2, "nonce": "n"})",
         "invalid type: string \"1\", expected u64"},
        {R"(["p", 1])", "invalid length 2, expected struct Identity with 4 elements"},
        {R"({"projectId": "p", "nonce": "n"})", "missing field `sourceEpoch`"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(reason(read_repair_identity(json::parse(text))), error) << text;
}

TEST(RepairIdentity, FromHeaderText) {
    const RepairIdentity expected{"p", 1, 2, "n"};
    // Whitespace is allowed before, inside and after the value, including line breaks.
    EXPECT_EQ(parse_repair_identity_text(" \n\t{\"projectId\": \"p\", \"sourceEpoch\": 1,\r\n \"layoutRevision\": 2, "
                                         "\"nonce\": \"n\"}\n "),
              expected);
    EXPECT_EQ(parse_repair_identity_text(R"(["p", 1, 2, "n"])"), expected);
    // The whole text must be one complete identity. Content after the closing brace is refused, be
    // it a stray letter or a second object, and so are blank text, negative or fractional integers
    // and a short array.
    const char* refused[] = {
        R"({"projectId": "p", "sourceEpoch": 1, "layoutRevision": 2, "nonce": "n"}x)",
        R"({"projectId": "p", "sourceEpoch": 1, "layoutRevision": 2, "nonce": "n"} {})",
        "",
        "   ",
        R"({"projectId": "p", "sourceEpoch": 1, "layoutRevision": 2, "nonce": "n", "more": 1})",
        R"({"projectId": "p", "sourceEpoch": -1, "layoutRevision": 2, "nonce": "n"})",
        R"({"projectId": "p", "sourceEpoch": 1.5, "layoutRevision": 2, "nonce": "n"})",
        R"({"projectId": "p", "sourceEpoch": 1, "layoutRevision": 2, "nonce": "n", "nonce": "n"})",
        R"(["p", 1, 2])",
        R"("p")",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_repair_identity_text(text)) << text;
    // A parsed JSON object holds one value per key, so a repeated nonce has to be noticed while
    // the text is being read. The refused list repeats the same value and this case uses two
    // different ones, so equality of the values does not excuse the repetition.
    EXPECT_EQ(reason(parse_repair_identity_text(
                  R"({"projectId": "p", "sourceEpoch": 1, "layoutRevision": 2, "nonce": "n", "nonce": "m"})")),
              "duplicate field `nonce`");
}

}  // namespace
}  // namespace corv
