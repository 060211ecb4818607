// The limits walk along a route: the same counts and faults as the plain walk, and each value at the
// route's end handed over once, after its own count, with the element positions that reached it.

#include "color/text_composition_limits.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_reader.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

constexpr TextMetadataStep kRowStones[] = {{"rows"}, {"", true}, {"points"}, {"", true}};

struct Walked {
    std::string failure;  // empty: passed
    TextMetadataCounters counters;
    std::vector<std::string> reached;  // "row.stone=value" in the order handed over
};

Walked walk_along(json value, std::span<const TextMetadataStep> route, bool take_away) {
    Walked w;
    const auto reached = [&](json& v, std::span<const std::size_t> at) {
        std::string place;
        for (const std::size_t i : at) place += (place.empty() ? "" : ".") + std::to_string(i);
        w.reached.push_back(place + "=" + v.dump());
        if (take_away) json taken = std::move(v);
    };
    if (auto r = check_text_composition_limits_along(value, route, reached, w.counters, nullptr); !r) w.failure = r.error();
    return w;
}

Walked walk_plain(const json& value) {
    Walked w;
    if (auto r = check_text_composition_limits(value, 0, w.counters, nullptr); !r) w.failure = r.error();
    return w;
}

TEST(TextCompositionLimitsAlong, CountsAsThePlainWalkAndHandsEachValueOnce) {
    struct Case {
        std::string input;
        std::vector<std::string> reached;
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"rows":[{"hex":"#1","points":[{"x":1},2]},{"points":[]},{"points":["s"],"z":[[3]]}],"zz":"t"})",
         {"0.0={\"x\":1}", "0.1=2", "2.0=\"s\""}},
        // Off the route's shape: walked, never handed over.
        {R"({"rows":{"points":[1]}})", {}},
        {R"({"rows":[{"points":{"0":1}},[1],"points"]})", {}},
        {R"({"row":[{"points":[1]}],"rowsX":[{"points":[1]}]})", {}},
        {R"([{"rows":[{"points":[1]}]}])", {}},
        {R"({"rows":[{"points":[[[[1]]]]}]})", {"0.0=[[[1]]]"}},
    };
    for (const Case& c : cases) {
        const json value = *read_json(c.input);
        const Walked plain = walk_plain(value);
        for (const bool take_away : {false, true}) {
            const Walked along = walk_along(value, kRowStones, take_away);
            EXPECT_EQ(along.failure, plain.failure) << c.input;
            EXPECT_EQ(along.counters.nodes, plain.counters.nodes) << c.input;
            EXPECT_EQ(along.counters.bytes, plain.counters.bytes) << c.input;
            EXPECT_EQ(along.reached, c.reached) << c.input;
        }
    }
}

// A fault stops the walk where the plain walk stops; what lies before it was handed over, nothing after.
TEST(TextCompositionLimitsAlong, StopsAtThePlainWalksFault) {
    json deep = 0;
    for (int i = 0; i < 64; ++i) deep = json::array({std::move(deep)});
    struct Case {
        json value;
        std::string failure;
        std::vector<std::string> reached;
    };
    const std::vector<Case> cases = {
        {json{{"rows", json::array({json{{"points", json::array({1, std::string(16'000'000, 'a'), 3})}}})}},
         "Text metadata exceeds native byte limit", {"0.0=1"}},
        {json{{"rows", json::array({json{{"points", json::array({1, 2})}}, json{{"points", json::array({deep})}}})}},
         "Text metadata exceeds native transport limits", {"0.0=1", "0.1=2"}},
    };
    for (const Case& c : cases) {
        const Walked along = walk_along(c.value, kRowStones, false);
        const Walked plain = walk_plain(c.value);
        EXPECT_EQ(along.failure, c.failure);
        EXPECT_EQ(plain.failure, c.failure);
        EXPECT_EQ(along.counters.nodes, plain.counters.nodes);
        EXPECT_EQ(along.counters.bytes, plain.counters.bytes);
        EXPECT_EQ(along.reached.size(), c.reached.size());
        for (std::size_t i = 0; i < c.reached.size() && i < along.reached.size(); ++i) {
            EXPECT_EQ(along.reached[i].substr(0, c.reached[i].size()), c.reached[i]);
        }
    }
}

TEST(TextCompositionLimitsAlong, PollsTheFlagAsThePlainWalk) {
    CancelFlag flag = make_cancel_flag();
    raise_cancel_flag(flag);
    json points = json::array();
    points.get_ref<json::array_t&>().resize(2'000, 1);
    json value = json{{"rows", json::array({json{{"points", points}}})}};
    std::size_t handed = 0;
    TextMetadataCounters counters;
    auto r = check_text_composition_limits_along(
        value, kRowStones, [&](json&, std::span<const std::size_t>) { ++handed; }, counters, flag);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string(kCompositionCancelled));
    // The top, "rows", the row and "points" are 4 values: the 1024th is the 1020th point, not handed over.
    EXPECT_EQ(handed, 1'019u);
    EXPECT_EQ(counters.nodes, 1'024u);
}

}  // namespace
}  // namespace corv
