// The manual workflow after a regeneration: which previous stones are carried over and how, the
// refresh of reviewed automatic colours, the lettering merge and the colour budget. Requests are
// written as the page sends them and read through the records' own readers.

#include "editing/manual_workflow.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/json_reader.hpp"
#include "common/refused_threads.hpp"
#include "common/undefined_marker.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
constexpr const char* kToken = "0d5c6f4e-8a1b-4c2d-9e3f-a0b1c2d3e4f5";

constexpr const char* kReplace =
    "Regeneration would replace a manually positioned or protected stone. Its saved position was kept. Undo the "
    "setting change, or start a new design explicitly.";
constexpr const char* kBudget =
    "Regeneration would exceed the selected color budget while preserving manual stone colors. Merge a color or "
    "change the budget explicitly.";
constexpr const char* kExportRejected =
    "Export rejected: holes do not meet the selected minimum spacing or bounds. Protected and manual stones are not "
    "moved during export.";

json marker() { return json{{std::string(kUndefinedMarkerKey), kToken}}; }

json stone(double x, double y, std::uint64_t color = 0) { return json{{"x", x}, {"y", y}, {"color", color}}; }

json layer(const char* color) { return json{{"color", color}, {"hidden", false}}; }

// A 100 x 100 mm frame with 3 mm stones, 0.2 mm hole allowance and 0.3 mm gap: centres 3.5 mm apart
// at least.
json options() {
    return json{{"width", 100}, {"height", 100}, {"diameter", 3}, {"holeExtra", 0.2}, {"gap", 0.3}, {"density", 100}};
}

// The preservation request as the page sends it (schema 2 with a token unless changed).
json preserve_request(json result, json old_points, json old_layers, json cfg = json::object()) {
    return json{{"schema", 2},
                {"algorithm", "manual59-preserve70w-v1"},
                {"result", std::move(result)},
                {"oldPoints", std::move(old_points)},
                {"oldLayers", std::move(old_layers)},
                {"cfg", cfg},
                {"oldCfg", cfg},
                {"options", options()},
                {"sameSource", true},
                {"undefinedToken", kToken}};
}

json layout(json stones, json palette) { return json{{"stones", std::move(stones)}, {"palette", std::move(palette)}}; }

std::expected<json, std::string> preserve(const json& request, CancelFlag cancel = make_cancel_flag()) {
    auto typed = read_manual_preserve_request(request);
    if (!typed) return std::unexpected("decode: " + typed.error());
    return preserve_manual_stones(std::move(*typed), cancel);
}

json workflow_request(json core, json prepared = json::array(), bool has_text = false, std::uint64_t cap = 8) {
    json current = core["cfg"];
    return json{{"schema", 1},         {"algorithm", "manual70w-workflow-v1"}, {"core", std::move(core)},
                {"currentCfg", current}, {"cap", cap},                          {"hasText", has_text},
                {"prepared", std::move(prepared)}};
}

std::expected<json, std::string> workflow(const json& request) {
    auto typed = read_manual_workflow_request(request);
    if (!typed) return std::unexpected("decode: " + typed.error());
    return run_manual_workflow(std::move(*typed), make_cancel_flag());
}

std::string failure_of(const std::expected<json, std::string>& r) { return r ? "(succeeded)" : r.error(); }

// Reads that keep arrays of four or more small numbers as byte arrays.
JsonReadOptions compact_byte_arrays() {
    JsonReadOptions compact;
    compact.compact_byte_arrays = true;
    compact.byte_array_min_elements = 4;
    return compact;
}

// ---------------------------------------------------------------------------------------------
// Preservation

TEST(ManualPreservation, LeavesTheResultAloneWithoutManualWork) {
    const json result = layout(json::array({stone(5, 5), stone(10, 5)}), json::array({"#112233"}));
    json plain_old = json::array({stone(5, 5), stone(20, 20)});
    json empty = preserve_request(result, json::array(), json::array({layer("#112233")}));
    json other_source = preserve_request(result, json::array({stone(5, 5)}),
                                         json::array({layer("#112233")}));
    other_source["oldPoints"][0]["locked"] = true;
    other_source["sameSource"] = false;
    json locked_bad_layer = preserve_request(result, json::array({stone(50, 50, 4), stone(60, 60)}),
                                             json::array({layer("#112233"), json{{"color", ""}}}));
    locked_bad_layer["oldPoints"][0]["locked"] = true;
    locked_bad_layer["oldPoints"][1]["locked"] = true;
    locked_bad_layer["oldPoints"][1]["color"] = 1;  // a layer without a truthy colour
    json fractional = preserve_request(result, json::array({stone(50, 50)}), json::array({layer("#112233")}));
    fractional["oldPoints"][0]["color"] = 0.0;
    fractional["oldPoints"][0]["perStoneManual59"] = true;

    const std::pair<const char*, json> cases[] = {
        {"nothing manual", preserve_request(result, plain_old, json::array({layer("#112233")}))},
        {"no old stones", empty},
        {"another source", other_source},
        {"layer index out of range or layer without colour", locked_bad_layer},
        {"fractional layer index", fractional},
    };
    for (const auto& [name, request] : cases) {
        auto reply = preserve(request);
        ASSERT_TRUE(reply) << name << ": " << reply.error();
        EXPECT_EQ(*reply, result) << name;
    }
}

TEST(ManualPreservation, CarriesALockedStoneWithItsOwnMembersOverTheNewOne) {
    json new_stone = stone(5, 5);
    new_stone["engine"] = "kept";
    new_stone["anchorId"] = "new";
    json old = stone(5, 5);
    old["locked"] = true;
    old["anchorId"] = "a7";
    old["homeX"] = 5;
    old["homeY"] = 5;
    const json result = layout(json::array({stone(10, 5), new_stone}), json::array({"#112233"}));
    auto reply = preserve(preserve_request(result, json::array({old}), json::array({layer("#FFAA00")})));
    ASSERT_TRUE(reply) << reply.error();
    const json& carried = (*reply)["stones"][1];
    EXPECT_EQ(carried["anchorId"], "a7");
    EXPECT_EQ(carried["homeX"], 5);
    EXPECT_EQ(carried["locked"], true);
    EXPECT_EQ(carried["engine"], "kept");
    EXPECT_EQ(carried["__keepAnchor59"], true);
    EXPECT_EQ(carried["color"], 1);
    EXPECT_EQ(carried["sourceColorId"], marker());
    EXPECT_EQ((*reply)["palette"], json::array({"#112233", "#FFAA00"}));
    EXPECT_EQ((*reply)["manual59"], (json{{"preserved", 1}}));
    EXPECT_EQ((*reply)["stones"][0], stone(10, 5));
}

// A layout long enough for the readers' ranges: stones 4 mm apart in rows of 100.
json long_layout_stones(std::size_t count) {
    json stones = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        stones.push_back(stone(4.0 + 4.0 * static_cast<double>(i % 100), 4.0 + 4.0 * static_cast<double>(i / 100)));
    }
    return stones;
}

// Long layouts are read by workers in ranges: locked stones first, last and at either side of a
// range's edge are carried onto their own places and onto no other, and an unreadable new stone in
// any range refuses the request.
TEST(ManualPreservation, LongLayoutsAreReadStoneByStone) {
    constexpr std::size_t kStones = 5000;
    json old_points = long_layout_stones(kStones);
    const json fresh = old_points;
    const std::size_t locked[] = {0, 2047, 2048, 4095, kStones - 1};
    for (const std::size_t k : locked) old_points[k]["locked"] = true;
    json request = preserve_request(layout(fresh, json::array({"#112233"})), old_points,
                                    json::array({layer("#112233")}));
    request["options"]["width"] = 410;
    request["options"]["height"] = 410;
    auto reply = preserve(request);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["manual59"], (json{{"preserved", std::size(locked)}}));
    std::size_t next = 0;
    for (std::size_t i = 0; i < kStones; ++i) {
        const bool carried = next < std::size(locked) && locked[next] == i;
        if (carried) ++next;
        ASSERT_EQ((*reply)["stones"][i].contains("locked"), carried) << i;
        ASSERT_EQ((*reply)["stones"][i].contains("__keepAnchor59"), carried) << i;
    }
    for (const std::size_t at : {std::size_t{0}, std::size_t{3000}, kStones - 1}) {
        json broken = request;
        broken["result"]["stones"][at]["x"] = "left";
        EXPECT_EQ(failure_of(preserve(broken)), "Unsupported manual coordinate") << at;
    }
}

// The previous stones are judged by workers in ranges: the first failing stone in order answers,
// after a carried stone before it that cannot be placed, and no stone after it is carried. The
// workflow judges them block by block as its readers read them, and answers alike.
TEST(ManualPreservation, LongLayoutsAnswerWithTheFirstFailingPreviousStone) {
    constexpr std::size_t kStones = 5000;
    json old_points = long_layout_stones(kStones);
    const json fresh = old_points;
    json base = preserve_request(layout(fresh, json::array({"#112233"})), old_points,
                                 json::array({layer("#112233"), json{{"color", "nope"}}}));
    base["options"]["width"] = 410;
    base["options"]["height"] = 410;
    const auto unreadable = [](json& request, std::size_t at) { request["oldPoints"][at]["x"] = "left"; };
    const auto bad_colour = [](json& request, std::size_t at) { request["oldPoints"][at]["color"] = 1; };
    const auto unplaced = [](json& request, std::size_t at) {
        request["oldPoints"][at]["locked"] = true;
        request["oldPoints"][at]["x"] = 1000.5;  // no new stone there
    };
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* failure;
    };
    const Case cases[] = {
        {"unplaced carried stone, then an unreadable one",
         [&](json& r) { unplaced(r, 1000), unreadable(r, 4000); }, kReplace},
        {"unreadable stone, then an unplaced carried one",
         [&](json& r) { unreadable(r, 1000), unplaced(r, 4000); }, "Unsupported manual coordinate"},
        {"unplaced stone, then an unreadable one at the next range's start",
         [&](json& r) { unplaced(r, kStones / 2 - 1), unreadable(r, kStones / 2); }, kReplace},
        {"colour, then coordinate", [&](json& r) { bad_colour(r, 10), unreadable(r, kStones - 1); },
         "Unsupported manual material color"},
        {"coordinate, then colour", [&](json& r) { unreadable(r, 10), bad_colour(r, kStones - 1); },
         "Unsupported manual coordinate"},
        {"two failures in the last range", [&](json& r) { bad_colour(r, 4500), unreadable(r, 4501); },
         "Unsupported manual material color"},
        {"unplaced stone, then an unreadable one at the next block's start",
         [&](json& r) { unplaced(r, 255), unreadable(r, 256); }, kReplace},
        {"unreadable stone, then a colour in the next block", [&](json& r) { unreadable(r, 255), bad_colour(r, 256); },
         "Unsupported manual coordinate"},
        {"colour in the last block, then an unplaced stone",
         [&](json& r) { bad_colour(r, kStones - 2), unplaced(r, kStones - 1); }, "Unsupported manual material color"},
    };
    for (const Case& c : cases) {
        json request = base;
        c.change(request);
        EXPECT_EQ(failure_of(preserve(request)), c.failure) << c.name;
        EXPECT_EQ(failure_of(workflow(workflow_request(request))), c.failure) << c.name << " (workflow)";
    }
}

TEST(ManualPreservation, DecidesWhichStonesCarryManualWork) {
    // Layer 0 is #aa3300; the committed settings map cluster "c" to #aa3300 and "d" to #112233.
    const json cfg = json{{"mode", "auto"},
                          {"clusters", json::array({json{{"id", "c"}, {"mappedHex", "#AA3300"}},
                                                    json{{"id", "d"}, {"mappedHex", "#112233"}}})}};
    struct Case {
        const char* name;
        json members;
        bool carried;
    };
    const Case cases[] = {
        {"coloured by hand", json{{"perStoneManual59", "#aa3300"}}, true},
        {"colour of its cluster", json{{"sourceColorId", "c"}}, false},
        {"colour other than its cluster's", json{{"sourceColorId", "d"}}, true},
        {"unknown cluster", json{{"sourceColorId", "zz"}}, false},
        {"protected", json{{"protected", 1}}, true},
        {"placed by hand", json{{"placementRole", "manual"}}, true},
        {"moved from its anchor", json{{"anchorId", "a"}, {"homeX", 5.5}, {"homeY", 5}}, true},
        {"locked as the marker", json{{"locked", marker()}}, false},
        {"hand colour as the marker", json{{"perStoneManual59", marker()}}, false},
    };
    for (const Case& c : cases) {
        json old = stone(5, 5);
        old.update(c.members);
        const json result = layout(json::array({stone(5, 5)}), json::array({"#aa3300"}));
        auto reply = preserve(preserve_request(result, json::array({old}), json::array({layer("#aa3300")}), cfg));
        ASSERT_TRUE(reply) << c.name << ": " << reply.error();
        EXPECT_EQ(reply->contains("manual59"), c.carried) << c.name;
    }
}

TEST(ManualPreservation, MatchesColoursIgnoringCaseAndKeepsTheBudget) {
    json old = stone(5, 5);
    old["perStoneManual59"] = true;
    const json layers = json::array({layer("#FFAA00")});
    auto same = preserve(preserve_request(layout(json::array({stone(5, 5)}), json::array({"#ffaa00"})),
                                          json::array({old}), layers));
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ((*same)["palette"], json::array({"#ffaa00"}));
    EXPECT_EQ((*same)["stones"][0]["color"], 0);

    const json two = layout(json::array({stone(5, 5)}), json::array({"#ffaa00", "#000000"}));
    const json single = json{{"mode", "single"}, {"singleColor", "#ffaa00"}};
    EXPECT_EQ(failure_of(preserve(preserve_request(two, json::array({old}), layers, single))), kBudget);
    const json limited_two = json{{"mode", "limited"}, {"maxColors", 2}};
    EXPECT_EQ(failure_of(preserve(preserve_request(two, json::array({old}), json::array({layer("#123456")}),
                                                   limited_two))),
              kBudget);
    // "limited" without a numeric maximum never limits.
    json many = json::array();
    for (int i = 0; i < 12; ++i) many.push_back("#00000" + std::to_string(i % 10));
    const json limited = json{{"mode", "limited"}, {"maxColors", "4"}};
    auto unlimited = preserve(preserve_request(layout(json::array({stone(5, 5)}), many), json::array({old}),
                                               json::array({layer("#123456")}), limited));
    ASSERT_TRUE(unlimited) << unlimited.error();
    EXPECT_EQ((*unlimited)["palette"].size(), 13u);
}

TEST(ManualPreservation, SourceColourIdentityOfACarriedStone) {
    json old = stone(5, 5);
    old["perStoneManual59"] = true;
    const json layers = json::array({layer("#ffaa00")});
    json without_token = preserve_request(layout(json::array({stone(5, 5)}), json::array()), json::array({old}),
                                          layers);
    without_token["schema"] = 1;
    without_token.erase("undefinedToken");
    auto absent = preserve(without_token);
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_FALSE((*absent)["stones"][0].contains("sourceColorId"));

    json new_with_id = stone(5, 5);
    new_with_id["sourceColorId"] = "new";
    json old_with_id = old;
    old_with_id["sourceColorId"] = "old";
    auto own = preserve(preserve_request(layout(json::array({new_with_id}), json::array()),
                                         json::array({old_with_id}), layers));
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ((*own)["stones"][0]["sourceColorId"], "new");
    new_with_id["sourceColorId"] = "";
    auto previous = preserve(preserve_request(layout(json::array({new_with_id}), json::array()),
                                              json::array({old_with_id}), layers));
    ASSERT_TRUE(previous) << previous.error();
    EXPECT_EQ((*previous)["stones"][0]["sourceColorId"], "old");
}

TEST(ManualPreservation, MatchesPlacesOnTheExactDoubles) {
    // A stone at x = 0 lies outside the frame: the exact check refuses the result, which shows that
    // the carried stone found its place (-0 and 0 are one place); 5 and 5.00001 are not.
    json old_zero = stone(-0.0, 5);
    old_zero["perStoneManual59"] = true;
    auto matched = preserve(preserve_request(layout(json::array({stone(0.0, 5)}), json::array()),
                                             json::array({old_zero}), json::array({layer("#ffaa00")})));
    EXPECT_EQ(failure_of(matched), kExportRejected);
    json old = stone(5, 5);
    old["perStoneManual59"] = true;
    auto unmatched = preserve(preserve_request(layout(json::array({stone(5.00001, 5)}), json::array()),
                                               json::array({old}), json::array({layer("#ffaa00")})));
    EXPECT_EQ(failure_of(unmatched), kReplace);
    // An integer and a floating-point coordinate of the same value are one place.
    json float_old = old;
    float_old["x"] = 5.0;
    json integer_new = stone(5, 5);
    integer_new["x"] = 5;
    integer_new["y"] = 5;
    auto same = preserve(preserve_request(layout(json::array({integer_new}), json::array()),
                                          json::array({float_old}), json::array({layer("#ffaa00")})));
    ASSERT_TRUE(same) << failure_of(same);
    // The carried stone holds the old stone's values as they were written, kind included.
    EXPECT_TRUE((*same)["stones"][0]["x"].is_number_float());
    EXPECT_TRUE((*same)["stones"][0]["y"].is_number_float());
}

TEST(ManualPreservation, RefusesContractsPlacesAndColours) {
    json old = stone(5, 5);
    old["perStoneManual59"] = true;
    const json base = preserve_request(layout(json::array({stone(5, 5)}), json::array()), json::array({old}),
                                       json::array({layer("#ffaa00")}));
    struct Case {
        const char* name;
        json request;
        const char* failure;
    };
    auto with = [&](auto change) {
        json r = base;
        change(r);
        return r;
    };
    const char* contract = "Unsupported manual-preservation contract";
    const Case cases[] = {
        {"schema 2 without token", with([](json& r) { r.erase("undefinedToken"); }), contract},
        {"schema 2 with null token", with([](json& r) { r["undefinedToken"] = nullptr; }), contract},
        {"short token", with([](json& r) { r["undefinedToken"] = "abc"; }), contract},
        {"schema 1 with token", with([](json& r) { r["schema"] = 1; }), contract},
        {"schema 3", with([](json& r) { r["schema"] = 3; }), contract},
        {"algorithm", with([](json& r) { r["algorithm"] = "manual59-preserve70w-v2"; }), contract},
        {"no place for the carried stone", with([](json& r) { r["result"]["stones"][0]["x"] = 6; }), kReplace},
        {"stones not an array", with([](json& r) { r["result"]["stones"] = json::object(); }),
         "Unsupported manual result stones"},
        {"result not an object", with([](json& r) { r["result"] = json::array(); }),
         "Unsupported manual result stones"},
        {"palette missing", with([](json& r) { r["result"].erase("palette"); }), "Unsupported manual result palette"},
        {"new stone beyond 1200 mm", with([](json& r) { r["result"]["stones"][0]["x"] = 1200.5; }),
         "Unsupported manual coordinate"},
        {"old stone without y, even when skipped",
         with([](json& r) {
             r["oldPoints"].push_back(json{{"x", 1}, {"color", 9}});
         }),
         "Unsupported manual coordinate"},
        {"layer colour", with([](json& r) { r["oldLayers"][0]["color"] = "#ffaa0"; }),
         "Unsupported manual material color"},
        {"palette entry on the way", with([](json& r) { r["result"]["palette"] = json::array({"red"}); }),
         "Unsupported manual material color"},
        {"overlapping layout", with([](json& r) { r["result"]["stones"].push_back(stone(7, 5)); }), kExportRejected},
        // The first old stone that fails decides, whether it is carried or only read.
        {"carried stone without a place before a stone without y",
         with([](json& r) {
             r["result"]["stones"][0]["x"] = 6;
             r["oldPoints"].push_back(json{{"x", 1}, {"color", 0}});
         }),
         kReplace},
        {"stone without y before a carried stone without a place",
         with([](json& r) {
             r["result"]["stones"][0]["x"] = 6;
             r["oldPoints"].insert(r["oldPoints"].begin(), json{{"x", 1}, {"color", 0}});
         }),
         "Unsupported manual coordinate"},
        {"palette entry on the way before a stone without y",
         with([](json& r) {
             r["result"]["palette"] = json::array({"red"});
             r["oldPoints"].push_back(json{{"x", 1}, {"color", 0}});
         }),
         "Unsupported manual material color"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure_of(preserve(c.request)), c.failure) << c.name;

    auto cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(failure_of(preserve(base, cancel)), "Manual preservation cancelled");
}

// ---------------------------------------------------------------------------------------------
// Workflow

// An old stone reviewed to #aa3300 on a layer #AA3300 whose cluster the committed settings map to
// #112233.
struct Reviewed {
    json old = [] {
        json s = stone(5, 5);
        s["autoColor70"] = "#aa3300";
        s["sourceColorId"] = "c";
        return s;
    }();
    json cfg = json{{"mode", "auto"}, {"clusters", json::array({json{{"id", "c"}, {"mappedHex", "#112233"}}})}};
    json core(const json& old_stone, const json& current_cfg) const {
        json c = preserve_request(layout(json::array({stone(5, 5)}), json::array({"#112233"})),
                                  json::array({old_stone}), json::array({layer("#AA3300")}), cfg);
        c["cfg"] = current_cfg;
        return c;
    }
};

TEST(ManualWorkflow, RefreshesReviewedColoursBeforePreservation) {
    Reviewed r;
    auto refreshed = workflow(workflow_request(r.core(r.old, r.cfg)));
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_FALSE(refreshed->contains("manual59"));

    for (const char* member : {"perStoneManual59", "locked"}) {
        json old = r.old;
        old[member] = true;
        auto kept = workflow(workflow_request(r.core(old, r.cfg)));
        ASSERT_TRUE(kept) << member << ": " << kept.error();
        EXPECT_EQ((*kept)["manual59"], (json{{"preserved", 1}})) << member;
        EXPECT_EQ((*kept)["palette"], json::array({"#112233", "#AA3300"})) << member;
    }

    // Mapped by hand in the current settings: the refresh leaves the stone on #AA3300, and
    // preservation sees the hand mapping's colour differ from it.
    json manual_cfg = r.cfg;
    manual_cfg["clusters"][0]["manual"] = true;
    auto hand = workflow(workflow_request(r.core(r.old, manual_cfg)));
    ASSERT_TRUE(hand) << hand.error();
    EXPECT_EQ((*hand)["manual59"], (json{{"preserved", 1}}));

    // The refresh runs even when preservation would return the result unchanged.
    json bad_cfg = r.cfg;
    bad_cfg["clusters"][0]["mappedHex"] = "#12";
    json core = r.core(r.old, bad_cfg);
    core["oldCfg"] = bad_cfg;
    core["sameSource"] = false;
    EXPECT_EQ(failure_of(workflow(workflow_request(core))), "Unsupported manual material color");
    json no_target = r.old;
    no_target["color"] = 5;
    no_target["autoColor70"] = json{{"review", 1}};
    core = r.core(no_target, json::object());
    core["oldCfg"] = json::object();
    EXPECT_EQ(failure_of(workflow(workflow_request(core))), "Unsupported automatic manual color");
}

TEST(ManualWorkflow, OldLetteringNeverReachesPreservation) {
    json lettering = stone(40, 40);
    lettering["text65"] = true;
    lettering["locked"] = true;  // no new stone at its place: preservation would refuse it
    json core = preserve_request(layout(json::array({stone(5, 5)}), json::array({"#112233"})),
                                 json::array({lettering}), json::array({layer("#112233")}));
    EXPECT_EQ(failure_of(preserve(core)), kReplace);
    auto reply = workflow(workflow_request(core));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_FALSE(reply->contains("manual59"));
}

json prepared_object(const char* hex, json points) {
    json o = json{{"points", std::move(points)}};
    if (hex != nullptr) o["hex"] = hex;
    return o;
}

TEST(ManualWorkflow, MergesPreparedLettering) {
    json core = preserve_request(layout(json::array({stone(5, 5, 0)}), json::array({"#112233"})), json::array(),
                                 json::array());
    json literal = stone(20, 20);
    literal.erase("color");
    literal["literalHex65"] = "#ffffff";
    json plain = json{{"x", 25}, {"y", 20}, {"glyph", "A"}};
    const json white = json::array({prepared_object("#FFFFFF", json::array({plain, literal}))});
    auto merged = workflow(workflow_request(core, white, true));
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ((*merged)["palette"], json::array({"#112233", "#ffffff"}));
    EXPECT_EQ((*merged)["stones"].size(), 3u);
    EXPECT_EQ((*merged)["stones"][1], (json{{"x", 25}, {"y", 20}, {"glyph", "A"}, {"color", 1}}));
    EXPECT_EQ((*merged)["stones"][2], (json{{"x", 20}, {"y", 20}, {"color", 1}}));
    EXPECT_EQ((*merged)["typography65"], true);

    auto empty = workflow(workflow_request(core, json::array(), true));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ((*empty)["typography65"], true);
    EXPECT_EQ((*empty)["stones"], core["result"]["stones"]);
    auto without_text = workflow(workflow_request(core, white));
    ASSERT_TRUE(without_text) << without_text.error();
    EXPECT_EQ(*without_text, core["result"]);
}

TEST(ManualWorkflow, RefusesLetteringThatDoesNotFit) {
    json eight = json::array();
    for (int i = 0; i < 8; ++i) eight.push_back("#00000" + std::to_string(i));
    const json core = preserve_request(layout(json::array({stone(5, 5, 0)}), eight), json::array(), json::array());
    const json at = json{{"x", 30}, {"y", 30}};
    struct Case {
        const char* name;
        json core;
        json prepared;
        const char* failure;
    };
    json full = core;
    full["result"]["stones"] = json::array();
    for (int i = 0; i < 50'000; ++i) full["result"]["stones"].push_back(json{{"x", 1}, {"y", 1}, {"color", 0}});
    json bad_palette = core;
    bad_palette["result"]["palette"][2] = "#00";
    json no_stones = core;
    no_stones["result"].erase("stones");
    const Case cases[] = {
        {"ninth colour", core, json::array({prepared_object("#abcdef", json::array({at}))}),
         "Text would exceed the eight-color limit. Choose an existing design color or explicitly remove unused "
         "layers first."},
        {"stone limit", full, json::array({prepared_object("#000001", json::array({at}))}),
         "Combined artwork and text exceed the supported stone limit. Nothing changed."},
        {"overlap", core, json::array({prepared_object("#000001", json::array({json{{"x", 8}, {"y", 5}}}))}),
         "Text overlaps or is too close to existing artwork or lettering. Minimum center spacing is 3.500 mm. Move "
         "the text or explicitly exclude the intended original stones."},
        {"outside", core, json::array({prepared_object("#000001", json::array({json{{"x", 99}, {"y", 50}}}))}),
         "Text is outside the design area. Move it inside before applying."},
        {"points", core, json::array({json{{"hex", "#000001"}}}), "Unsupported prepared text points"},
        {"no hex", core, json::array({prepared_object(nullptr, json::array({at}))}),
         "Unsupported prepared text color"},
        {"bad hex", core, json::array({prepared_object("white", json::array({at}))}),
         "Unsupported manual material color"},
        {"point not an object", core, json::array({prepared_object("#000001", json::array({7}))}),
         "Unsupported prepared text stone"},
        {"palette entry", bad_palette, json::array(), "Unsupported manual material color"},
        {"stones", no_stones, json::array(), "Unsupported text merge stones"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure_of(workflow(workflow_request(c.core, c.prepared, true))), c.failure) << c.name;
    // A colour already in a full palette is accepted.
    EXPECT_TRUE(workflow(workflow_request(core, json::array({prepared_object("#000003", json::array({at}))}), true)));
}

// With lettering, one exact check of the merged layout serves both steps; a failure still reports
// the preservation's own sentence first.
TEST(ManualWorkflow, CarriedStonesAndLetteringTogether) {
    json old = stone(5, 5);
    old["perStoneManual59"] = true;
    const json core = preserve_request(layout(json::array({stone(5, 5), stone(10, 5)}), json::array({"#112233"})),
                                       json::array({old}), json::array({layer("#ffaa00")}));
    const json letter = json::array({prepared_object("#123456", json::array({json{{"x", 30}, {"y", 30}}}))});
    auto both = workflow(workflow_request(core, letter, true));
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ((*both)["manual59"], (json{{"preserved", 1}}));
    EXPECT_EQ((*both)["typography65"], true);
    EXPECT_EQ((*both)["palette"], json::array({"#112233", "#ffaa00", "#123456"}));
    EXPECT_EQ((*both)["stones"].size(), 3u);

    json crowded = core;
    crowded["result"]["stones"].push_back(stone(7, 5));  // too close to the carried stone
    const json overlapping = json::array({prepared_object("#123456", json::array({json{{"x", 11}, {"y", 5}}}))});
    json nine = json::array();
    for (int i = 0; i < 9; ++i) nine.push_back(prepared_object(("#00000" + std::to_string(i)).c_str(),
                                                               json::array({json{{"x", 30 + 5 * i}, {"y", 30}}})));
    for (const json& prepared : {letter, overlapping, nine})
        EXPECT_EQ(failure_of(workflow(workflow_request(crowded, prepared, true))), kExportRejected) << prepared;
    EXPECT_EQ(failure_of(workflow(workflow_request(core, overlapping, true))),
              "Text overlaps or is too close to existing artwork or lettering. Minimum center spacing is 3.500 mm. "
              "Move the text or explicitly exclude the intended original stones.");
    EXPECT_EQ(failure_of(workflow(workflow_request(core, nine, true))),
              "Text would exceed the eight-color limit. Choose an existing design color or explicitly remove unused "
              "layers first.");
}

// The exact check takes the centres the steps read of the stones: what it refuses in a stone's own
// members (a radius, a centre that is no number, a marker where the centre is read) it still
// refuses with its own sentence, and a layout off the 0.0001 mm grid is still decided exactly.
TEST(ManualWorkflow, TheExactCheckJudgesTheStonesTheStepsRead) {
    json old = stone(5, 5);
    old["perStoneManual59"] = true;
    const json core = preserve_request(layout(json::array({stone(5, 5), stone(10, 5)}), json::array({"#112233"})),
                                       json::array({old}), json::array({layer("#ffaa00")}));
    const json letter = json{{"x", 30}, {"y", 30}};
    const char* mixed = "Mixed-radius finalization requires its separate native contract";
    struct Case {
        const char* name;
        std::function<void(json& core, json& point)> change;
        const char* preserved;  // preservation alone
        const char* merged;     // the workflow merging one lettering point
    };
    const Case cases[] = {
        {"as sent", [](json&, json&) {}, "(succeeded)", "(succeeded)"},
        {"carried stone with its own radius", [](json& c, json&) { c["oldPoints"][0]["radius"] = 1.6; }, mixed,
         mixed},
        {"new stone with a size", [](json& c, json&) { c["result"]["stones"][1]["size70a"] = "SS10"; }, mixed, mixed},
        {"lettering point with its own radius", [](json&, json& p) { p["radius"] = 1.6; }, "(succeeded)", mixed},
        {"lettering point with x undefined", [](json&, json& p) { p["x"] = marker(); }, "(succeeded)",
         "Invalid finite finalization coordinate x"},
        {"lettering point with y a text", [](json&, json& p) { p["y"] = "30"; }, "(succeeded)",
         "Invalid finite finalization coordinate y"},
        {"off the grid and clear", [](json& c, json&) { c["result"]["stones"][1]["x"] = 8.50001; }, "(succeeded)",
         "(succeeded)"},
        {"off the grid and too close", [](json& c, json&) { c["result"]["stones"][1]["x"] = 8.49999; },
         kExportRejected, kExportRejected},
        {"lettering off the grid and too close", [](json&, json& p) { p = json{{"x", 8.49999}, {"y", 5}}; },
         "(succeeded)",
         "Text overlaps or is too close to existing artwork or lettering. Minimum center spacing is 3.500 mm. Move "
         "the text or explicitly exclude the intended original stones."},
    };
    for (const Case& c : cases) {
        json changed = core;
        json point = letter;
        c.change(changed, point);
        EXPECT_EQ(failure_of(preserve(changed)), c.preserved) << c.name;
        const json prepared = json::array({prepared_object("#123456", json::array({point}))});
        EXPECT_EQ(failure_of(workflow(workflow_request(changed, prepared, true))), c.merged) << c.name;
    }
}

TEST(ManualWorkflow, KeepsTheColourBudget) {
    const json palette = json::array({"#111111", "#111111", "#222222"});
    auto run = [&](json stones, std::uint64_t cap, json p) {
        return workflow(workflow_request(
            preserve_request(layout(std::move(stones), std::move(p)), json::array(), json::array()), json::array(),
            false, cap));
    };
    EXPECT_TRUE(run(json::array({stone(5, 5, 0), stone(10, 5, 1)}), 1, palette)) << "same colour, two layers";
    EXPECT_EQ(failure_of(run(json::array({stone(5, 5, 0), stone(10, 5, 2)}), 1, palette)),
              "Preserving edits and text would exceed the Original Image Colors budget. Previous design kept.");
    EXPECT_EQ(failure_of(run(json::array({stone(5, 5, 3)}), 8, palette)), "Unsupported manual material color");
    json fractional = stone(5, 5);
    fractional["color"] = 1.5;
    EXPECT_EQ(failure_of(run(json::array({fractional}), 8, palette)), "Unsupported manual color index");
    EXPECT_EQ(failure_of(run(json::array({stone(5, 5, 0)}), 8, json::object())), "Unsupported manual material color");
    EXPECT_TRUE(run(json::array(), 1, json::object())) << "no stones, no budget";
}

TEST(ManualWorkflow, RefusesItsContract) {
    const json core = preserve_request(layout(json::array(), json::array()), json::array(), json::array());
    const char* contract = "Unsupported manual workflow contract";
    json prepared = json::array();
    for (int i = 0; i < 129; ++i) prepared.push_back(json::object());
    const std::pair<const char*, json> cases[] = {
        {"cap 0", workflow_request(core, json::array(), false, 0)},
        {"cap 257", workflow_request(core, json::array(), false, 257)},
        {"129 prepared", workflow_request(core, prepared)},
        {"schema", [&] {
             json w = workflow_request(core);
             w["schema"] = 2;
             return w;
         }()},
    };
    for (const auto& [name, request] : cases) EXPECT_EQ(failure_of(workflow(request)), contract) << name;
    json bad_core = core;
    bad_core.erase("undefinedToken");
    EXPECT_EQ(failure_of(workflow(workflow_request(bad_core))), "Unsupported manual-preservation contract");
}

TEST(ManualRecords, ReadStrictly) {
    const json core = preserve_request(layout(json::array(), json::array()), json::array(), json::array());
    json unknown = workflow_request(core);
    unknown["extra"] = 1;
    EXPECT_FALSE(read_manual_workflow_request(unknown));
    json missing = workflow_request(core);
    missing.erase("prepared");
    auto refused = read_manual_workflow_request(missing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "missing field `prepared`");
    json five_options = core;
    five_options["options"].erase("density");
    EXPECT_FALSE(read_manual_preserve_request(five_options));
    json null_token = core;
    null_token["undefinedToken"] = nullptr;
    auto read = read_manual_preserve_request(null_token);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->undefined_token.has_value());
    json no_token = core;
    no_token.erase("undefinedToken");
    EXPECT_TRUE(read_manual_preserve_request(no_token));
}

// Taking a request out of its value reads what the copying reader reads and refuses what it refuses,
// with the layouts (one of them given as a compact byte array) arriving whole.
TEST(ManualRecords, TakingReadsWhatReadingDoes) {
    const json stones = json::array({stone(10, 10), stone(20, 10, 1)});
    const json core = preserve_request(layout(stones, json::array({"#112233", "#445566"})), stones, json::array());
    const JsonReadOptions compact = compact_byte_arrays();
    auto bytes = read_json(R"({"schema":1,"algorithm":"manual70w-workflow-v1","core":{"result":[1,2,3,4]}})", compact);
    ASSERT_TRUE(bytes);
    json with_bytes = workflow_request(core);
    with_bytes["core"]["oldPoints"] = (*bytes)["core"]["result"];
    json points_not_sequence = workflow_request(core);
    points_not_sequence["core"]["oldPoints"] = json::object();
    json no_result = workflow_request(core);
    no_result["core"].erase("result");
    const json as_array = json::array({1, "manual70w-workflow-v1", core, core["cfg"], 8, false, json::array()});
    json core_as_array = workflow_request(core);
    core_as_array["core"] = json::array({2, "manual59-preserve70w-v1", core["result"], stones, json::array(), json::object(),
                                         json::object(), options(), true, kToken});
    json unknown = workflow_request(core);
    unknown["core"]["extra"] = 1;
    const std::pair<const char*, json> cases[] = {
        {"object", workflow_request(core)}, {"byte array", with_bytes}, {"points not a sequence", points_not_sequence},
        {"no result", no_result},           {"array", as_array},         {"core as array", core_as_array},
        {"unknown member", unknown},        {"not a record", json(5)},
    };
    for (const auto& [name, request] : cases) {
        const auto read = read_manual_workflow_request(request);
        json given = request;
        const auto taken = take_manual_workflow_request(given);
        ASSERT_EQ(read.has_value(), taken.has_value()) << name;
        if (!read) {
            EXPECT_EQ(read.error(), taken.error()) << name;
            continue;
        }
        EXPECT_TRUE(json_equal_exact(*read->core.result, *taken->core.result)) << name;
        EXPECT_TRUE(json_equal_exact(*read->core.old_points, *taken->core.old_points)) << name;
        EXPECT_EQ(read->cap, taken->cap) << name;
        EXPECT_EQ(read->core.options.width, taken->core.options.width) << name;
    }
}

// Lent previous stones give the reply (or the failure) their copy in the request gives, and come
// back unchanged when the workflow changes its own stones: a reviewed colour, old lettering removed.
TEST(ManualRecords, LentStonesWorkAsTheirCopy) {
    const Reviewed r;
    json locked = stone(5, 5);
    locked["locked"] = true;
    json lettering = stone(40, 40);
    lettering["text65"] = true;
    const JsonReadOptions compact = compact_byte_arrays();
    auto with_bytes = read_json(R"([{"x":5,"y":5,"color":0,"locked":true,"path":[1,2,3,4]}])", compact);
    ASSERT_TRUE(with_bytes);
    const json carried = preserve_request(layout(json::array({stone(5, 5), stone(10, 5)}), json::array({"#112233"})),
                                          json::array({locked}), json::array({layer("#ffaa00")}));
    json displaced = carried;
    displaced["result"]["stones"] = json::array({stone(6, 5)});
    const std::pair<const char*, json> cases[] = {
        {"reviewed", r.core(r.old, r.cfg)},
        {"carried", carried},
        {"lettering removed", preserve_request(layout(json::array({stone(5, 5)}), json::array({"#112233"})),
                                               json::array({lettering, locked}), json::array({layer("#112233")}))},
        {"byte arrays", [&] {
             json c = carried;
             c["oldPoints"] = *with_bytes;
             return c;
         }()},
        {"displaced", displaced},
    };
    for (const auto& [name, core] : cases) {
        const auto copied = workflow(workflow_request(core));
        const SharedJson stones = make_shared_json(core["oldPoints"]);
        json request = workflow_request(core);
        request["core"]["oldPoints"] = json::array();
        auto taken = take_manual_workflow_request(request, stones);
        ASSERT_TRUE(taken) << name;
        const auto lent = run_manual_workflow(std::move(*taken), make_cancel_flag());
        ASSERT_EQ(copied.has_value(), lent.has_value()) << name;
        if (copied) EXPECT_TRUE(json_equal_exact(*copied, *lent)) << name << ": " << *lent;
        else EXPECT_EQ(copied.error(), lent.error()) << name;
        EXPECT_TRUE(json_equal_exact(*stones, core["oldPoints"])) << name;
    }
}

// The readers note reviewed colours and earlier lettering among the previous stones: one such
// stone in any range is refreshed or removed, as a walk of every record does.
TEST(ManualWorkflow, LongLayoutsRefreshAndRemoveWhatTheReadersSaw) {
    constexpr std::size_t kStones = 5000;
    const Reviewed r;
    const json fresh = long_layout_stones(kStones);
    struct Case {
        const char* name;
        std::size_t at;
        bool lettering;
    };
    const Case cases[] = {
        {"reviewed colour, first range", 10, false},
        {"reviewed colour, last stone", kStones - 1, false},
        {"lettering, first after an edge", kStones / 2, true},
        {"lettering, last stone", kStones - 1, true},
    };
    for (const Case& c : cases) {
        json old_points = fresh;
        json& marked = old_points[c.at];
        if (c.lettering) {
            marked["text65"] = true;
            marked["locked"] = true;
        } else {
            marked["color"] = 1;
            marked["autoColor70"] = "#aa3300";
            marked["sourceColorId"] = "c";
        }
        json core = preserve_request(layout(fresh, json::array({"#112233"})), old_points,
                                     json::array({layer("#112233"), layer("#AA3300")}), r.cfg);
        core["options"]["width"] = 410;
        core["options"]["height"] = 410;
        const auto reply = workflow(workflow_request(core));
        ASSERT_TRUE(reply) << c.name << ": " << reply.error();
        EXPECT_FALSE(reply->contains("manual59")) << c.name << ": " << (*reply)["manual59"];
        EXPECT_EQ((*reply)["stones"], fresh) << c.name;
    }
}

// The previous stones' readers read the new stones as well once they have taken every previous
// one: a new stone in any block, first, at either side of a block's edge or last, is read as
// preservation alone reads it, for its place, its own radius, its colour and whether it can be read.
TEST(ManualWorkflow, LongLayoutsReadTheNewStonesAsPreservationDoes) {
    constexpr std::size_t kStones = 5000;
    json old_points = long_layout_stones(kStones);
    const json fresh = old_points;
    const std::size_t locked[] = {0, 255, 256, 2048, kStones - 1};
    for (const std::size_t k : locked) old_points[k]["locked"] = true;
    json base = preserve_request(layout(fresh, json::array({"#112233"})), old_points, json::array({layer("#112233")}));
    base["options"]["width"] = 410;
    base["options"]["height"] = 410;
    const auto new_stone = [](std::size_t at, std::function<void(json&)> change) {
        return [at, change](json& core) { change(core["result"]["stones"][at]); };
    };
    const auto unreadable = [](json& s) { s["x"] = "left"; };
    const auto sized = [](json& s) { s["size70a"] = "SS10"; };
    const auto past_palette = [](json& s) { s["color"] = 3; };
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* failure;  // nullptr: the reply of preservation alone
    };
    const Case cases[] = {
        {"as sent", [](json&) {}, nullptr},
        {"unreadable first stone", new_stone(0, unreadable), "Unsupported manual coordinate"},
        {"unreadable stone after a block's edge", new_stone(256, unreadable), "Unsupported manual coordinate"},
        {"unreadable last stone", new_stone(kStones - 1, unreadable), "Unsupported manual coordinate"},
        {"sized stone before a block's edge", new_stone(255, sized),
         "Mixed-radius finalization requires its separate native contract"},
        {"sized last stone", new_stone(kStones - 1, sized),
         "Mixed-radius finalization requires its separate native contract"},
        {"last stone past the palette", new_stone(kStones - 2, past_palette), "Unsupported manual material color"},
        {"carried stone moved onto the place of the last block's new stone", [](json& core) {
             core["oldPoints"][2048]["x"] = 4.0 + 4.0 * 98;
             core["oldPoints"][2048]["y"] = 4.0 + 4.0 * 49;
         }, nullptr},
    };
    for (const Case& c : cases) {
        json core = base;
        c.change(core);
        const auto reply = workflow(workflow_request(core));
        if (c.failure != nullptr) {
            EXPECT_EQ(failure_of(reply), c.failure) << c.name;
            continue;
        }
        ASSERT_TRUE(reply) << c.name << ": " << reply.error();
        const auto alone = preserve(core);
        ASSERT_TRUE(alone) << c.name << ": " << alone.error();
        EXPECT_TRUE(json_equal_exact(*reply, *alone)) << c.name;
        EXPECT_EQ((*reply)["manual59"], (json{{"preserved", std::size(locked)}})) << c.name;
    }
}

// The colour budget of a long layout that carries nothing is counted over the palette positions its
// readers saw: the first stone, a stone at a block's edge or the last naming another colour, a
// position past the palette, one that is not a colour, a stone without an index and positions of 64
// and above answer as a walk over every stone does.
TEST(ManualWorkflow, LongLayoutsKeepTheColourBudgetOverTheColoursRead) {
    constexpr std::size_t kStones = 5000;
    json palette = json::array();
    for (int k = 0; k < 70; ++k) palette.push_back(std::string("#0000") + "0123456789abcdef"[k / 16 % 16] + "0123456789abcdef"[k % 16]);
    palette[5] = "#00000A";  // position 10's colour, written in capitals
    palette[6] = "plum";
    json fresh = long_layout_stones(kStones);
    for (std::size_t i = 0; i < kStones; ++i) fresh[i]["color"] = i % 2;
    const auto colour_at = [](std::size_t at, json colour) {
        return [at, colour](json& stones) { stones[at]["color"] = colour; };
    };
    constexpr const char* kBudgetFailure =
        "Preserving edits and text would exceed the Original Image Colors budget. Previous design kept.";
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::uint64_t cap;
        const char* failure;
    };
    const Case cases[] = {
        {"two colours at a cap of two", [](json&) {}, 2, nullptr},
        {"two colours at a cap of one", [](json&) {}, 1, kBudgetFailure},
        {"a third colour first", colour_at(0, 2), 2, kBudgetFailure},
        {"a third colour after a block's edge", colour_at(256, 2), 3, nullptr},
        {"a third colour last", colour_at(kStones - 1, 2), 2, kBudgetFailure},
        {"the same colour in capitals", [](json& s) { s[300]["color"] = 5, s[301]["color"] = 10; }, 3, nullptr},
        {"the same colour in capitals at a cap of two", [](json& s) { s[300]["color"] = 5, s[301]["color"] = 10; }, 2,
         kBudgetFailure},
        {"a position past the palette", colour_at(kStones - 1, 70), 8, "Unsupported manual material color"},
        {"a position that is no colour", colour_at(255, 6), 8, "Unsupported manual material color"},
        {"no index", [](json& s) { s[4000].erase("color"); }, 8, "Unsupported manual color index"},
        {"positions of 64 and above", [](json& s) { s[10]["color"] = 64, s[4999]["color"] = 69; }, 4, nullptr},
        {"positions of 64 and above at a cap of three", [](json& s) { s[10]["color"] = 64, s[4999]["color"] = 69; }, 3,
         kBudgetFailure},
    };
    for (const Case& c : cases) {
        json stones = fresh;
        c.change(stones);
        json core = preserve_request(layout(stones, palette), long_layout_stones(kStones), json::array({layer("#112233")}));
        core["options"]["width"] = 410;
        core["options"]["height"] = 410;
        const auto reply = workflow(workflow_request(core, json::array(), false, c.cap));
        EXPECT_EQ(failure_of(reply), c.failure != nullptr ? c.failure : "(succeeded)") << c.name;
    }
}

// Long layouts are looked through for byte arrays as the readers read them: a stone holding one,
// previous (lent) or new, in any range, at either side of a range's edge or nested in a member, is
// carried or kept as its expanded copy would be, also when the preservation has nothing to read.
TEST(ManualRecords, LongLayoutsWithByteArraysWorkAsTheirExpandedCopy) {
    constexpr std::size_t kStones = 5000;
    const auto bytes = read_json("[1,2,3,4,5]", compact_byte_arrays());
    ASSERT_TRUE(bytes && bytes->is_binary());
    const json fresh = long_layout_stones(kStones);
    enum class Where { previous, fresh };
    struct Case {
        const char* name;
        Where where;
        std::size_t at;
        bool nested = false;
        bool same_source = true;
    };
    const Case cases[] = {
        {"previous: first stone", Where::previous, 0},
        {"previous: last before an edge", Where::previous, kStones / 2 - 1},
        {"previous: first after an edge", Where::previous, kStones / 2},
        {"previous: last stone", Where::previous, kStones - 1},
        {"previous: nested in a member", Where::previous, 3000, true},
        {"new: last before an edge", Where::fresh, kStones / 2 - 1},
        {"new: first after an edge", Where::fresh, kStones / 2},
        {"new: not carried, nested", Where::fresh, 4000, true},
        {"new: another source", Where::fresh, 10, false, false},
    };
    for (const Case& c : cases) {
        json old_points = fresh;
        json new_points = fresh;
        for (const std::size_t k : {std::size_t{0}, kStones / 2 - 1, kStones / 2, std::size_t{3000}, kStones - 1})
            old_points[k]["locked"] = true;
        json& holder = (c.where == Where::previous ? old_points : new_points)[c.at];
        if (c.nested) holder["meta"] = json{{"path", *bytes}};
        else holder["path"] = *bytes;
        json core = preserve_request(layout(new_points, json::array({"#112233"})), old_points,
                                     json::array({layer("#112233")}));
        core["options"]["width"] = 410;
        core["options"]["height"] = 410;
        core["sameSource"] = c.same_source;
        const auto copied = workflow(workflow_request(core));
        ASSERT_TRUE(copied) << c.name << ": " << copied.error();
        ASSERT_FALSE(contains_byte_array(*copied)) << c.name;
        const SharedJson stones = std::make_shared<const json>(old_points);  // as it is, byte arrays and all
        json request = workflow_request(core);
        request["core"]["oldPoints"] = json::array();
        ASSERT_TRUE(contains_byte_array(c.where == Where::previous ? *stones : request)) << c.name;
        auto taken = take_manual_workflow_request(request, stones);
        ASSERT_TRUE(taken) << c.name;
        const auto lent = run_manual_workflow(std::move(*taken), make_cancel_flag());
        ASSERT_TRUE(lent) << c.name << ": " << lent.error();
        EXPECT_FALSE(contains_byte_array(*lent)) << c.name;
        EXPECT_TRUE(json_equal_exact(*copied, *lent)) << c.name;
        EXPECT_TRUE(json_equal_exact(*stones, old_points)) << c.name;
    }
}

// The previous stones read ahead of the workflow (as the owned generation reads the project's
// stones while its engine runs) give the workflow's own answer: in a long layout, stones carried for
// their protection, for an automatic colour of the current settings that differs from their layer's
// or for their own colour; a reviewed colour refreshed, earlier lettering removed, an unreadable
// stone, each after a block's edge; a cancelled run. A read of other stones, a request with a
// token and stones holding a byte array are read as though nothing had been read; a read stopped
// before its first block is read in the workflow's wake.
TEST(ManualRecords, StonesReadAheadWorkAsTheStonesReadInTheWorkflow) {
    constexpr std::size_t kStones = 5000;
    const json fresh = long_layout_stones(kStones);
    const Reviewed r;
    // Cluster "m" is mapped by hand to the second layer's colour in the current settings.
    json cfg = r.cfg;
    cfg["clusters"].push_back(json{{"id", "m"}, {"mappedHex", "#aa3300"}, {"manual", true}});
    json base = preserve_request(layout(fresh, json::array({"#112233"})), fresh,
                                 json::array({layer("#112233"), layer("#AA3300")}), cfg);
    base["schema"] = 1;  // as the owned generation asks: no token
    base.erase("undefinedToken");
    base["options"]["width"] = 410;
    base["options"]["height"] = 410;
    const auto previous = [](std::size_t at, std::function<void(json&)> change) {
        return [at, change](json& core) { change(core["oldPoints"][at]); };
    };
    const auto bytes = read_json("[1,2,3,4,5]", compact_byte_arrays());
    ASSERT_TRUE(bytes && bytes->is_binary());
    enum class Ahead { same, other_stones, stopped };
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::size_t preserved;  // SIZE_MAX: a failure
        Ahead ahead = Ahead::same;
        bool cancelled = false;
    };
    constexpr std::size_t kFails = SIZE_MAX;
    const auto locked = [](json& s) { s["locked"] = true; };
    const auto hand_mapped = [](json& s) { s["sourceColorId"] = "m"; };
    const auto own_colour = [](json& s) { s["perStoneManual59"] = true, s["color"] = 1; };
    const Case cases[] = {
        {"nothing to carry", [](json&) {}, 0},
        {"locked stones at a block's edges", [&](json& core) {
             for (const std::size_t k : {std::size_t{0}, std::size_t{255}, std::size_t{256}, kStones - 1})
                 locked(core["oldPoints"][k]);
         }, 4},
        {"a cluster mapped by hand, after a block's edge", previous(256, hand_mapped), 1},
        {"a cluster mapped by hand, last", previous(kStones - 1, hand_mapped), 1},
        {"a colour of its own", previous(4000, own_colour), 1},
        {"a reviewed colour refreshed", previous(300, [](json& s) {
             s["color"] = 1, s["autoColor70"] = "#aa3300", s["sourceColorId"] = "c";
         }), 0},
        {"lettering removed", previous(257, [](json& s) { s["text65"] = true, s["locked"] = true, s["x"] = 1000.5; }), 0},
        {"an unreadable stone after a block's edge", previous(512, [](json& s) { s["x"] = "left"; }), kFails},
        {"cancelled", previous(10, locked), kFails, Ahead::same, true},
        {"a read of other stones", previous(10, locked), 1, Ahead::other_stones},
        {"a read stopped", previous(10, locked), 1, Ahead::stopped},
        {"a token resolving a lock to null", [](json& core) {
             core["schema"] = 2, core["undefinedToken"] = kToken;
             core["oldPoints"][10]["locked"] = marker();
         }, 0},
        {"a byte array", [&](json& core) {
             locked(core["oldPoints"][10]);
             core["oldPoints"][3000]["path"] = *bytes;
         }, 1},
    };
    for (const Case& c : cases) {
        json core = base;
        c.change(core);
        auto cancel = make_cancel_flag();
        if (c.cancelled) raise_cancel_flag(cancel);
        const SharedJson stones = std::make_shared<const json>(core["oldPoints"]);
        json request = workflow_request(core);
        request["core"]["oldPoints"] = json::array();
        json unread = request;
        auto by_itself = take_manual_workflow_request(unread, stones);
        ASSERT_TRUE(by_itself) << c.name;
        const auto expected = run_manual_workflow(std::move(*by_itself), cancel);
        if (c.preserved == kFails) {
            ASSERT_FALSE(expected) << c.name;
        } else {
            ASSERT_TRUE(expected) << c.name << ": " << expected.error();
            EXPECT_EQ(expected->value("manual59", json{{"preserved", 0}}), (json{{"preserved", c.preserved}})) << c.name;
        }

        std::atomic<bool> stop{c.ahead == Ahead::stopped};
        json other = fresh;
        other[20]["locked"] = true;
        const SharedJson read_from = c.ahead == Ahead::other_stones ? std::make_shared<const json>(other) : stones;
        auto ahead = read_previous_stones_ahead(read_from, stop);
        const bool byte_array = core["oldPoints"][3000].contains("path");
        EXPECT_EQ(ahead == nullptr, byte_array) << c.name;
        auto taken = take_manual_workflow_request(request, stones, std::move(ahead));
        ASSERT_TRUE(taken) << c.name;
        const auto read_first = run_manual_workflow(std::move(*taken), cancel);
        ASSERT_EQ(read_first.has_value(), expected.has_value()) << c.name;
        if (expected) EXPECT_TRUE(json_equal_exact(*read_first, *expected)) << c.name;
        else EXPECT_EQ(read_first.error(), expected.error()) << c.name;
        EXPECT_TRUE(json_equal_exact(*stones, core["oldPoints"])) << c.name;
    }
    std::atomic<bool> stop{false};
    EXPECT_EQ(read_previous_stones_ahead(std::make_shared<const json>(json::array()), stop), nullptr);
    EXPECT_EQ(read_previous_stones_ahead(std::make_shared<const json>(json::object()), stop), nullptr);
    EXPECT_EQ(read_previous_stones_ahead(nullptr, stop), nullptr);
}

// A request for the read-ahead tests: `stones` the previous stones (lent, schema 1 without a token,
// as the owned generation asks) over a new layout of as many plain stones on the same places, on a
// frame they fit, with layers of the automatic colour and of the colour cluster "m" is mapped to by
// hand.
json read_ahead_core(const json& stones) {
    const Reviewed r;
    json cfg = r.cfg;
    cfg["clusters"].push_back(json{{"id", "m"}, {"mappedHex", "#aa3300"}, {"manual", true}});
    json core = preserve_request(layout(long_layout_stones(stones.size()), json::array({"#112233"})), stones,
                                 json::array({layer("#112233"), layer("#AA3300")}), cfg);
    core["schema"] = 1;
    core.erase("undefinedToken");
    core["options"]["width"] = 410;
    core["options"]["height"] = 410;
    return core;
}

// The workflow with the lent stones and what was read of them ahead (or nothing).
std::expected<json, std::string> workflow_lent(const json& core, const SharedJson& stones,
                                               std::shared_ptr<PreviousStonesAhead> ahead,
                                               const CancelFlag& cancel = make_cancel_flag()) {
    json request = workflow_request(core);
    request["core"]["oldPoints"] = json::array();
    auto taken = take_manual_workflow_request(request, stones, std::move(ahead));
    if (!taken) return std::unexpected("decode: " + taken.error());
    return run_manual_workflow(std::move(*taken), cancel);
}

// Previous stones read ahead in part, cut at every block's edge, and the rest read in the
// workflow's wake give the workflow's own answer: blocks of one stone, a last short block, one block
// for all, an empty project; stones carried for their protection and for a hand-mapped cluster in
// the first and last blocks, or a reviewed colour refreshed and earlier lettering removed there,
// either seen ahead or in the wake; a carried stone holding a byte array in the last block (the
// reading is void once it is met, the wake reads the expanded copy); long layouts the wake reads on
// workers.
TEST(ManualRecords, StonesReadAheadInPartWorkAsTheStonesReadInTheWorkflow) {
    const auto bytes = read_json("[1,2,3,4,5]", compact_byte_arrays());
    ASSERT_TRUE(bytes && bytes->is_binary());
    enum class Kind { carried, changed, byte_array };
    struct Case {
        std::size_t stones;
        std::size_t block;
        Kind kind;
    };
    const Case cases[] = {
        {0, 4, Kind::carried},      {1, 1, Kind::carried},      {1, 1, Kind::changed},
        {5, 2, Kind::carried},      {5, 2, Kind::changed},      {5, 2, Kind::byte_array},
        {6, 3, Kind::changed},      {7, 256, Kind::carried},    {600, 256, Kind::carried},
        {600, 256, Kind::changed},  {600, 256, Kind::byte_array}, {5000, 256, Kind::carried},
        {5000, 1000, Kind::changed},
    };
    for (const Case& c : cases) {
        json stones_value = long_layout_stones(c.stones);
        const std::size_t last = c.stones - 1;
        if (c.stones > 0) {
            switch (c.kind) {
                case Kind::carried:
                    stones_value[0]["locked"] = true;
                    stones_value[last]["sourceColorId"] = "m";
                    break;
                case Kind::changed:
                    stones_value[last]["color"] = 1;
                    stones_value[last]["autoColor70"] = "#aa3300";
                    stones_value[last]["sourceColorId"] = "c";
                    stones_value[0]["text65"] = true;
                    stones_value[0]["locked"] = true;
                    break;
                case Kind::byte_array:  // carried with its expanded copy
                    stones_value[0]["locked"] = true;
                    stones_value[last]["locked"] = true;
                    stones_value[last]["path"] = *bytes;
                    break;
            }
        }
        const std::string name = std::to_string(c.stones) + " stones in blocks of " + std::to_string(c.block) +
                                 ", kind " + std::to_string(static_cast<int>(c.kind));
        const json core = read_ahead_core(stones_value);
        const SharedJson stones = std::make_shared<const json>(stones_value);
        const auto expected = workflow_lent(core, stones, nullptr);
        ASSERT_TRUE(expected) << name << ": " << expected.error();
        if (c.stones > 1 && c.kind != Kind::changed) {
            EXPECT_EQ(expected->at("manual59"), (json{{"preserved", 2}})) << name;
        }
        if (c.kind == Kind::changed) {
            EXPECT_FALSE(expected->contains("manual59")) << name;
        }

        const std::size_t blocks = (c.stones + c.block - 1) / c.block;
        for (std::size_t cut = 0; cut <= blocks; ++cut) {
            auto ahead = start_previous_stones_ahead(stones, c.block);
            ASSERT_EQ(ahead == nullptr, c.stones == 0) << name;
            for (std::size_t k = 0; k < cut; ++k)
                EXPECT_EQ(read_previous_stones_block(*ahead), c.kind != Kind::byte_array || k + 1 < blocks)
                    << name << ", block " << k;
            if (ahead && cut == blocks) {
                EXPECT_FALSE(read_previous_stones_block(*ahead)) << name;
            }
            const auto read = workflow_lent(core, stones, std::move(ahead));
            ASSERT_TRUE(read) << name << ", cut " << cut << ": " << read.error();
            EXPECT_TRUE(json_equal_exact(*read, *expected)) << name << ", cut " << cut;
            EXPECT_FALSE(contains_byte_array(*read)) << name << ", cut " << cut;
        }
        EXPECT_TRUE(json_equal_exact(*stones, stones_value)) << name;
    }
}

// A cancelled run answers the same whatever was read ahead before the engine returned: the blocks
// left are read, so a previous stone whose reviewed colour cannot be refreshed, in a block nobody
// had read, is reported before the cancel check, as without a read ahead.
TEST(ManualRecords, ACancelAnswersAlikeHoweverFarTheReadAheadGot) {
    json stones_value = long_layout_stones(600);
    stones_value[10]["locked"] = true;
    stones_value[550].erase("color");
    stones_value[550]["autoColor70"] = true;  // no layer and no colour to refresh it to
    const json core = read_ahead_core(stones_value);
    const SharedJson stones = std::make_shared<const json>(stones_value);
    constexpr const char* kRefresh = "Unsupported automatic manual color";
    constexpr const char* kCancelled = "Manual preservation cancelled";
    ASSERT_EQ(failure_of(workflow_lent(core, stones, nullptr)), kRefresh);
    struct Case {
        const char* name;
        std::optional<std::size_t> read_ahead;  // blocks of 256 read ahead; none: no reading
        bool cancelled;
        const char* answer;
    };
    const Case cases[] = {
        {"no cancel, nothing read ahead", 0, false, kRefresh},
        {"no cancel, one block read ahead", 1, false, kRefresh},
        {"a cancel before the read", 0, true, kRefresh},
        {"a cancel during the read", 1, true, kRefresh},
        {"a cancel after the read", 3, true, kRefresh},
        {"a cancel without a read ahead", std::nullopt, true, kRefresh},
    };
    for (const Case& c : cases) {
        std::shared_ptr<PreviousStonesAhead> ahead;
        if (c.read_ahead) {
            ahead = start_previous_stones_ahead(stones);
            for (std::size_t k = 0; k < *c.read_ahead; ++k) ASSERT_TRUE(read_previous_stones_block(*ahead)) << c.name;
        }
        auto cancel = make_cancel_flag();
        if (c.cancelled) raise_cancel_flag(cancel);
        EXPECT_EQ(failure_of(workflow_lent(core, stones, std::move(ahead), cancel)), c.answer) << c.name;
    }
    // Nothing left to fail: a cancelled run answers so whatever was read ahead.
    json plain = long_layout_stones(600);
    plain[10]["locked"] = true;
    const json plain_core = read_ahead_core(plain);
    const SharedJson plain_stones = std::make_shared<const json>(plain);
    for (const std::size_t read : {0, 1, 3}) {
        auto ahead = start_previous_stones_ahead(plain_stones);
        for (std::size_t k = 0; k < read; ++k) ASSERT_TRUE(read_previous_stones_block(*ahead));
        auto cancel = make_cancel_flag();
        raise_cancel_flag(cancel);
        EXPECT_EQ(failure_of(workflow_lent(plain_core, plain_stones, std::move(ahead), cancel)), kCancelled) << read;
    }
}

// The walk for carried stones and the readers of a long layout run on workers: where no thread can
// be started the calling thread takes every range and block, and the answer is the one the workers
// give, for preservation alone, for the workflow with nothing read ahead and with a reading cut
// after its first block.
TEST(ManualRecords, LongLayoutsAnswerAlikeWhereNoThreadStarts) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own mappings need the address space this test takes away";
#endif
    json stones_value = long_layout_stones(5000);
    stones_value[0]["locked"] = true;
    stones_value[4999]["sourceColorId"] = "m";
    const json core = read_ahead_core(stones_value);
    const SharedJson stones = std::make_shared<const json>(stones_value);
    const auto expected = workflow_lent(core, stones, nullptr);
    ASSERT_TRUE(expected) << expected.error();
    EXPECT_EQ(expected->at("manual59"), (json{{"preserved", 2}}));
    json preservation = preserve_request(layout(long_layout_stones(5000), json::array({"#112233"})), stones_value,
                                         json::array({layer("#112233")}));
    preservation["options"]["width"] = 410;
    preservation["options"]["height"] = 410;
    const auto preserved = preserve(preservation);
    ASSERT_TRUE(preserved) << preserved.error();
    const int code = exit_code_where_threads_are_refused([&] {
        const auto alone = preserve(preservation);
        if (!alone || !json_equal_exact(*alone, *preserved)) return 5;
        const auto unread = workflow_lent(core, stones, nullptr);
        if (!unread || !json_equal_exact(*unread, *expected)) return 6;
        auto ahead = start_previous_stones_ahead(stones, 256);
        if (!ahead || !read_previous_stones_block(*ahead)) return 7;
        const auto cut = workflow_lent(core, stones, std::move(ahead));
        if (!cut || !json_equal_exact(*cut, *expected)) return 8;
        return 0;
    });
    EXPECT_EQ(code, 0) << "2: a failure thrown, 3: no limit set, 4: a thread started; 5: preservation, 6: nothing read ahead, 7: the first block, 8: the cut reading";
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

// A layout's stones as the filled engine writes them (four members: the colour index, the id, the
// centre's doubles), from the centres and colours of its record.
json written_layout_stones(const WrittenStones& written) {
    json stones = json::array();
    for (std::size_t i = 0; i < written.centres.size(); ++i)
        stones.push_back(json{{"color", std::uint64_t{written.colors[i]}},
                              {"sourceColorId", "src-" + std::to_string(written.colors[i])},
                              {"x", written.centres[i].x},
                              {"y", written.centres[i].y}});
    return stones;
}

// The storage of the result's stones in a request whose result is an object.
const void* result_stones_of(const json& result) {
    return static_cast<const void*>(result.at("stones").get_ptr<const json::array_t*>());
}

// The maker's record of the new stones stands for reading them: whichever step reads their centres
// and colours (the budget over the positions they name, or over each stone's colour at 64 and
// above; carried stones; the lettering's merge and its check), through the workflow with the
// previous stones copied or lent and read ahead in part, and through the preservation alone, the
// answer is the one the stones read from their objects give, a failure included (a centre beyond
// the bound or not a number, a position past the palette, a budget exceeded, lettering too close).
// A record of other stones, or of one stone fewer, is not taken: its colours would pass a budget
// the stones exceed.
TEST(ManualRecords, TheNewStonesAsTheirMakerWroteThemReadAsTheirObjects) {
    constexpr std::size_t kStones = 5000;
    WrittenStones made;
    for (std::size_t i = 0; i < kStones; ++i) {
        made.centres.push_back({4.0 + 4.0 * static_cast<double>(i % 100), 4.0 + 4.0 * static_cast<double>(i / 100)});
        made.colors.push_back(i < 1000 ? 1u : 0u);  // the first run's colour never comes again
    }
    json seventy = json::array();
    for (int k = 0; k < 70; ++k) seventy.push_back(std::string("#0000") + "0123456789abcdef"[k / 16] + "0123456789abcdef"[k % 16]);
    const auto colour_at = [](std::size_t at, std::uint32_t colour) {
        return [at, colour](WrittenStones& w) { w.colors[at] = colour; };
    };
    const auto x_at = [](std::size_t at, double x) { return [at, x](WrittenStones& w) { w.centres[at].x = x; }; };
    const auto locked = [](std::vector<std::size_t> at) {
        return [at](json& core) {
            for (const std::size_t k : at) core["oldPoints"][k]["locked"] = true;
        };
    };
    const auto all_colour_zero = [](WrittenStones& w) { std::fill(w.colors.begin(), w.colors.end(), 0u); };
    const json far_text = json::array({prepared_object("#abcdef", json::array({json{{"x", 300}, {"y", 300}}}))});
    const json near_text = json::array({prepared_object("#abcdef", json::array({json{{"x", 5}, {"y", 4}}}))});
    enum class Handed { describing, other_stones, one_short };
    struct Case {
        const char* name;
        std::function<void(WrittenStones&)> stones;       // the stones and their record alike
        std::function<void(json&)> core;                  // the request's other members
        std::function<void(WrittenStones&)> record_only;  // the record alone
        Handed handed;
        bool has_text;
        json prepared;
        std::uint64_t cap;
        const char* failure;  // nullptr: succeeds
    };
    const auto none = [](WrittenStones&) {};
    const auto same = [](json&) {};
    constexpr const char* kBudgetFailure =
        "Preserving edits and text would exceed the Original Image Colors budget. Previous design kept.";
    const Case cases[] = {
        {"nothing carried", none, same, none, Handed::describing, false, json::array(), 8, nullptr},
        {"two colours at a cap of one", none, same, none, Handed::describing, false, json::array(), 1, kBudgetFailure},
        {"positions of 64 and above", [&](WrittenStones& w) { colour_at(10, 64)(w), colour_at(4999, 69)(w); },
         [&](json& core) { core["result"]["palette"] = seventy; }, none, Handed::describing, false, json::array(), 4,
         nullptr},
        {"positions of 64 and above at a cap of three",
         [&](WrittenStones& w) { colour_at(10, 64)(w), colour_at(4999, 69)(w); },
         [&](json& core) { core["result"]["palette"] = seventy; }, none, Handed::describing, false, json::array(), 3,
         kBudgetFailure},
        {"a position past the palette", colour_at(4999, 2), same, none, Handed::describing, false, json::array(), 8,
         "Unsupported manual material color"},
        {"a centre beyond the bound", x_at(4999, 1300.0), same, none, Handed::describing, false, json::array(), 8,
         "Unsupported manual coordinate"},
        {"a centre that is no number", [](WrittenStones& w) { w.centres[256].y = std::numeric_limits<double>::quiet_NaN(); }, same, none,
         Handed::describing, false, json::array(), 8, "Unsupported manual coordinate"},
        {"locked stones carried", none, locked({0, 255, 256, 4999}), none, Handed::describing, false, json::array(), 8,
         nullptr},
        {"a locked stone of another layer carried", none,
         [&](json& core) { locked({255})(core), core["oldPoints"][255]["color"] = 1; }, none, Handed::describing,
         false, json::array(), 8, nullptr},
        {"lettering merged", none, locked({7}), none, Handed::describing, true, far_text, 8, nullptr},
        {"lettering too close", none, same, none, Handed::describing, true, near_text, 8,
         "Text overlaps or is too close to existing artwork or lettering. Minimum center spacing is 3.500 mm. Move "
         "the text or explicitly exclude the intended original stones."},
        {"a record of other stones", none, same, all_colour_zero, Handed::other_stones, false, json::array(), 1,
         kBudgetFailure},
        {"a record of one stone fewer", none, same, all_colour_zero, Handed::one_short, false, json::array(), 1,
         kBudgetFailure},
    };
    const json other_stones = json::array({json::object()});
    // The record is taken instead of the stones: one that (against its word) names one colour for
    // stones of two passes a cap of one they exceed, and one that names a centre beyond the bound
    // fails the preservation of stones that have none. (What a maker writes is its record; the
    // filled engine's tests hold it to that.)
    {
        WrittenStones one_colour = made;
        all_colour_zero(one_colour);
        json core = preserve_request(layout(written_layout_stones(made), json::array({"#112233", "#445566"})),
                                     long_layout_stones(kStones), json::array({layer("#112233")}));
        core["schema"] = 1;
        core.erase("undefinedToken");
        core["options"]["width"] = 410;
        core["options"]["height"] = 410;
        json sent = workflow_request(core, json::array(), false, 1);
        EXPECT_EQ(failure_of(workflow(sent)), kBudgetFailure);
        auto taken = take_manual_workflow_request(sent);
        ASSERT_TRUE(taken) << taken.error();
        one_colour.stones = result_stones_of(*taken->core.result);
        taken->core.result_written = std::make_shared<WrittenStones>(std::move(one_colour));
        EXPECT_EQ(failure_of(run_manual_workflow(std::move(*taken), make_cancel_flag())), "(succeeded)");

        ASSERT_TRUE(preserve(core));
        auto typed = read_manual_preserve_request(core);
        ASSERT_TRUE(typed) << typed.error();
        WrittenStones beyond = made;
        beyond.centres[300].y = 1300.0;
        beyond.stones = result_stones_of(*typed->result);
        typed->result_written = std::make_shared<WrittenStones>(std::move(beyond));
        EXPECT_EQ(failure_of(preserve_manual_stones(std::move(*typed), make_cancel_flag())),
                  "Unsupported manual coordinate");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WrittenStones written = made;
        c.stones(written);
        json core = preserve_request(layout(written_layout_stones(written), json::array({"#112233", "#445566"})),
                                     long_layout_stones(kStones), json::array({layer("#112233"), layer("#778899")}));
        core["schema"] = 1;  // as the owned generation asks: no token
        core.erase("undefinedToken");
        core["options"]["width"] = 410;
        core["options"]["height"] = 410;
        c.core(core);
        c.record_only(written);
        if (c.handed == Handed::one_short) {
            written.centres.pop_back();
            written.colors.pop_back();
        }
        const auto handed = [&](const json& result) {
            auto record = std::make_shared<WrittenStones>(written);
            record->stones = c.handed == Handed::other_stones ? other_stones.get_ptr<const json::array_t*>()
                                                              : result_stones_of(result);
            return record;
        };
        const json request = workflow_request(core, c.prepared, c.has_text, c.cap);
        const auto expected = workflow(request);
        EXPECT_EQ(failure_of(expected), c.failure != nullptr ? c.failure : "(succeeded)");

        // The workflow, with the previous stones copied and with them lent and read ahead in part.
        for (const bool lent : {false, true}) {
            SCOPED_TRACE(lent ? "lent" : "copied");
            json sent = request;
            SharedJson stones;
            std::shared_ptr<PreviousStonesAhead> ahead;
            if (lent) {
                stones = make_shared_json(sent["core"]["oldPoints"]);
                sent["core"]["oldPoints"] = json::array();
                ahead = start_previous_stones_ahead(stones);
                ASSERT_TRUE(read_previous_stones_block(*ahead));
            }
            const void* sent_stones = result_stones_of(sent["core"]["result"]);
            auto taken = lent ? take_manual_workflow_request(sent, stones, std::move(ahead))
                              : take_manual_workflow_request(sent);
            ASSERT_TRUE(taken) << taken.error();
            // The request holds the very stones sent, which the record describes.
            ASSERT_EQ(result_stones_of(*taken->core.result), sent_stones);
            taken->core.result_written = handed(*taken->core.result);
            const auto reply = run_manual_workflow(std::move(*taken), make_cancel_flag());
            ASSERT_EQ(reply.has_value(), expected.has_value()) << failure_of(reply);
            if (expected) EXPECT_TRUE(json_equal_exact(*reply, *expected)) << *reply;
            else EXPECT_EQ(reply.error(), expected.error());
        }

        // The preservation alone.
        if (c.has_text) continue;
        const auto alone = preserve(core);
        auto typed = read_manual_preserve_request(core);
        ASSERT_TRUE(typed) << typed.error();
        typed->result_written = handed(*typed->result);
        const auto from_record = preserve_manual_stones(std::move(*typed), make_cancel_flag());
        ASSERT_EQ(from_record.has_value(), alone.has_value()) << failure_of(from_record);
        if (alone) EXPECT_TRUE(json_equal_exact(*from_record, *alone)) << *from_record;
        else EXPECT_EQ(from_record.error(), alone.error());
    }
}

}  // namespace
}  // namespace corv
