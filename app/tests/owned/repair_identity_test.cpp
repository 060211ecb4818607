#include "owned/repair_identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"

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

}  // namespace
}  // namespace corv
