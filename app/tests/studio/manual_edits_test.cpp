// Whether a studio layer's stones are still what it generated.

#include "studio/manual_edits.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// Runs layer_has_manual_edits over one table of small changes to a design's stones. Each case
// builds the five stones anew, edits them and asks whether layer-2 still has what it generated.
// The answer depends on the layer's pruned mark and count and on the stones that carry its id; the
// other stones must not matter.
CompositionLayer layer(std::uint64_t count, bool pruned = false) {
    CompositionLayer l;
    l.id = "layer-2";
    l.count = count;
    l.pruned = pruned;
    return l;
}

// An untouched stone has its position equal to its home, with the same number type on both sides.
json generated(double x, double y) {
    return {{"x", x}, {"y", y}, {"homeX", x}, {"homeY", y}, {"layerRR06", "layer-2"}, {"color", 0}};
}

// Three untouched stones of the layer, one of another layer and one artwork stone.
json design() {
    json stones = json::array({generated(1, 1), generated(12.5, 2), generated(3, 3)});
    json other = generated(4, 4);
    // This id begins with layer-2, so a match by prefix would take the stone as ours and report
    // its move from 4 to 9.
    other["layerRR06"] = "layer-20";
    other["x"] = 9;  // moved, but not ours
    stones.push_back(other);
    stones.push_back(json{{"x", 5}, {"y", 5}, {"color", 0}, {"locked", true}});
    return stones;
}

TEST(StudioRecordsManualEdits, OneTableOfEdits) {
    struct Case {
        const char* what;
        CompositionLayer layer;
        std::function<void(json&)> edit;  // applied to design()
        bool edited;
    };
    const auto none = [](json&) {};
    // Index 1 is the layer's stone at 12.5, 2. The returned function holds a copy of f, since the
    // parameter is gone by the time the case runs.
    const auto on_second = [](std::function<void(json&)> f) { return [f](json& s) { f(s[1]); }; };
    // Position and home are compared by type as well as value, so 12 against 12.0 is an edit, yet
    // both missing is none. perStoneManual59 counts by being present, even when false, whereas the
    // lock and protection flags count by truthiness.
    const Case cases[] = {
        {"untouched", layer(3), none, false},
        {"pruned", layer(3, true), none, true},
        {"count 0 without stones", layer(0), [](json& s) { s = json::array(); }, false},
        {"count 3 without stones", layer(3), [](json& s) { s = json::array(); }, true},
        {"one stone deleted", layer(3), [](json& s) { s.erase(0); }, true},
        {"39 stones of 40", layer(40),
         [](json& s) {
             // Every stone left is in place, so the missing one shows only in the number: 39
             // against a count of 40.
             s = json::array();
             for (int i = 0; i < 39; ++i) s.push_back(generated(i, i));
         },
         true},
        {"stone added", layer(3), [](json& s) { s.push_back(generated(7, 7)); }, true},
        {"x equals homeX", layer(3), on_second([](json& t) { t["x"] = 12.5; }), false},
        {"moved to 12.6", layer(3), on_second([](json& t) { t["x"] = 12.6; }), true},
        {"integer 12 against 12.0", layer(3), on_second([](json& t) { t["x"] = 12; t["homeX"] = 12.0; }), true},
        {"homeY missing", layer(3), on_second([](json& t) { t.erase("homeY"); }), true},
        {"x and homeX both missing", layer(3), on_second([](json& t) { t.erase("x"); t.erase("homeX"); }), false},
        {"perStoneManual59 false", layer(3), on_second([](json& t) { t["perStoneManual59"] = false; }), true},
        // Any flag the stage's ring shows marks the stone as the user's.
        {"locked 1", layer(3), on_second([](json& t) { t["locked"] = 1; }), true},
        {"locked 0", layer(3), on_second([](json& t) { t["locked"] = 0; }), false},
        {"locked true", layer(3), on_second([](json& t) { t["locked"] = true; }), true},
        {"repairProtected true", layer(3), on_second([](json& t) { t["repairProtected"] = true; }), true},
        {"protected \"true\"", layer(3), on_second([](json& t) { t["protected"] = "true"; }), true},
        {"repairProtected empty text", layer(3), on_second([](json& t) { t["repairProtected"] = ""; }), false},
        {"layer id as a number", layer(3), on_second([](json& t) { t["layerRR06"] = 2; }), true},
        {"artwork stone moved", layer(3), [](json& s) { s[4]["x"] = 50; s[4]["perStoneManual59"] = 1; }, false},
    };
    for (const Case& c : cases) {
        json stones = design();
        c.edit(stones);
        EXPECT_EQ(layer_has_manual_edits(c.layer, stones), c.edited) << c.what;
    }
}

}  // namespace
}  // namespace corv
