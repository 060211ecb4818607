#include "owned/repair_identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/ordered_json_writer.hpp"

#include "common/reason.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

TEST(RepairIdentity, TheCentreIsNotPartOfIt) {
    const json stone = json::parse(R"({"y":5,"x":10,"id70a":"s70a-3","color":1,"holeDiameter":3.0})");
    auto identity = encode_repair_identity(stone);
    ASSERT_TRUE(identity) << reason(identity);
    EXPECT_EQ(*identity, R"({"color":1,"holeDiameter":3.0,"id70a":"s70a-3"})");

    json moved = stone;
    moved["x"] = 11.25;
    moved["y"] = 4;
    json recoloured = stone;
    recoloured["color"] = 0;
    const std::vector<json> stones = {stone, moved, recoloured};
    auto all = collect_repair_identities(stones);
    ASSERT_TRUE(all) << reason(all);
    EXPECT_EQ((*all)[0], (*all)[1]);
    EXPECT_NE((*all)[0], (*all)[2]);
}

TEST(RepairIdentity, Refusals) {
    EXPECT_EQ(reason(encode_repair_identity(json::array())), "Invalid native repair metadata");
    // A text that is not valid UTF-8 has no JSON text.
    EXPECT_EQ(reason(encode_repair_identity(json{{"x", 1}, {"id70a", std::string("\xff")}})),
              "Native repair identity encoding failed");
    const std::vector<json> stones = {json::object(), json(3), json{{"note", std::string("\xff")}}};
    EXPECT_EQ(reason(collect_repair_identities(stones)), "Invalid native repair metadata");
}

// Whatever a stone holds, its text is the document writer's text of the stone without its centre:
// scalar stones are put together in place, anything else is left to the writer.
TEST(RepairIdentity, TheTextIsTheWritersText) {
    const json scalars = json::parse(R"({"x":1,"y":2,"n":null,"t":true,"f":false,"neg":-42,"big":18446744073709551615,
        "zero":-0.0,"tiny":5e-324,"huge":1e300,"name":"s70a-7","empty":""})");
    const std::vector<json> stones = {
        scalars,
        json{{"x", 1}, {"quote", "a\"b"}},
        json{{"x", 1}, {"accent", "caf\u00e9"}},
        json{{"x", 1}, {"nested", {{"b", json::array({1, 2.5, "c"})}}}},
        json{{"x", 1}, {"long", std::string(600, 'a')}},
        json{{"\u00e9t\u00e9", 1}, {"x", 1}},
        json::object(),
    };
    for (const json& stone : stones) {
        json without = stone;
        without.erase("x");
        without.erase("y");
        const auto written = encode_ordered_project_json(without, nullptr);
        ASSERT_TRUE(written) << stone.dump();
        EXPECT_EQ(*encode_repair_identity(stone), *written) << stone.dump();
    }
    json many = json::object();
    for (int i = 0; i < 60; ++i) many["member" + std::to_string(i)] = "value" + std::to_string(i);
    const auto written = encode_ordered_project_json(many, nullptr);
    EXPECT_EQ(*encode_repair_identity(many), *written);  // longer than the in-place buffer
}

// The proof shares a repair stone's text with a proposed stone only where the writer would give
// both the same text: each list is exactly what collect_repair_identities makes of it.
TEST(RepairIdentity, TheProofListsAreTheWrittenTexts) {
    const json stone = json::parse(R"({"x":10,"y":5,"id70a":"s70a-3","color":1,"holeDiameter":3.0,
        "tags":{"a":[1,2.5]},"size":5})");
    const auto with = [&](const char* key, json value) {
        json changed = stone;
        changed[key] = std::move(value);
        return changed;
    };
    json without_size = stone;
    without_size.erase("size");
    const std::vector<json> proposals = {
        with("x", 10.25),
        with("holeDiameter", 3),            // an integer is written without ".0"
        with("holeDiameter", -0.0),         // apart from 0.0 only by its sign
        with("size", json(std::int64_t{5})),  // the same text as the reader's unsigned 5
        with("tags", json::parse(R"({"a":[1,2.50001]})")),
        with("note", "n"),
        without_size,
    };
    for (const json& proposed : proposals) {
        const std::vector<json> originals = {stone, with("holeDiameter", 0.0)};
        const std::vector<json> kept = {proposed, proposed};
        auto proof = collect_identity_proof(originals, kept);
        ASSERT_TRUE(proof) << reason(proof);
        EXPECT_EQ(proof->original, *collect_repair_identities(originals)) << proposed.dump();
        EXPECT_EQ(proof->proposed, *collect_repair_identities(kept)) << proposed.dump();
        // From the repair stones' texts written beforehand, as a job writes them when it begins.
        auto from_written = collect_identity_proof(collect_repair_identities(originals), kept);
        ASSERT_TRUE(from_written) << reason(from_written);
        EXPECT_EQ(from_written->original, proof->original) << proposed.dump();
        EXPECT_EQ(from_written->proposed, proof->proposed) << proposed.dump();
        // And with the proposed stones read on the way, as a mixed project's apply reads them.
        ProposalReadings readings;
        auto with_readings = collect_identity_proof(collect_repair_identities(originals), kept, readings);
        ASSERT_TRUE(with_readings) << reason(with_readings);
        EXPECT_EQ(with_readings->original, proof->original) << proposed.dump();
        EXPECT_EQ(with_readings->proposed, proof->proposed) << proposed.dump();
        EXPECT_EQ(readings.stones.size(), kept.size());
    }

    // A list reuses what it wrote for the stone before; each text is still the stone's own.
    const std::vector<json> mixed = {stone, without_size, with("note", "n"), with("holeDiameter", 3), stone,
                                     json::parse(R"({"a\"b":1,"color":2})")};
    auto texts = collect_repair_identities(mixed);
    ASSERT_TRUE(texts) << reason(texts);
    for (std::size_t i = 0; i < mixed.size(); ++i) EXPECT_EQ((*texts)[i], *encode_repair_identity(mixed[i])) << i;
    EXPECT_EQ((*texts)[5], R"({"a\"b":1,"color":2})");

    // The repair stones' failure comes first, then the proposal's, with their texts written
    // beforehand or not.
    const std::vector<json> good = {stone};
    const std::vector<json> not_object = {json(3)};
    const std::vector<json> unwritable = {with("note", std::string("\xff"))};
    const auto refusal = [](const std::vector<json>& originals, const std::vector<json>& proposed) {
        const std::string direct = reason(collect_identity_proof(originals, proposed));
        EXPECT_EQ(reason(collect_identity_proof(collect_repair_identities(originals), proposed)), direct);
        ProposalReadings readings;
        EXPECT_EQ(reason(collect_identity_proof(collect_repair_identities(originals), proposed, readings)), direct);
        return direct;
    };
    EXPECT_EQ(refusal(unwritable, not_object), "Native repair identity encoding failed");
    EXPECT_EQ(refusal(good, not_object), "Invalid native repair metadata");
    EXPECT_EQ(refusal(good, unwritable), "Native repair identity encoding failed");
}

}  // namespace
}  // namespace corv
