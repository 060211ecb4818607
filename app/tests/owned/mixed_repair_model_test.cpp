#include "owned/mixed_repair_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/reason.hpp"
#include "document/mixed_export.hpp"
#include "document/read_model_fixtures.hpp"
#include "owned/repair_identity.hpp"
#include "repair/smart_repair_source.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

json rebuild_stone(double x, double y, const std::string& id, int color) {
    return {{"x", x}, {"y", y}, {"color", color}, {"owner70a", "image"}, {"id70a", id}};
}

// Layers: another colour, the image colour (written in upper case), a hidden one. Records: a free
// image stone, a protected one, a hand-coloured one, a lettering stone, one with its own size, one on
// another layer and a second free one. The lettering stone is not handed to Smart Repair.
MixedRepairModel rebuild_model() {
    json retained = json::array({
        rebuild_stone(5, 5, "s70a-7", 1),
        rebuild_stone(10, 5, "s70a-12", 1),
        rebuild_stone(15, 5, "s70a-1x", 1),
        {{"x", 20}, {"y", 5}, {"color", 1}, {"owner70a", "t65-a"}, {"text65", "t65-a"}, {"id70a", "s70a-"}},
        rebuild_stone(25, 5, "x-4", 1),
        rebuild_stone(30, 5, "s70a-3", 0),
        rebuild_stone(35, 5, "s70a-5", 1),
    });
    retained[1]["protected"] = true;
    retained[2]["perStoneManual59"] = true;
    retained[4]["size70a"] = "SS16";
    MixedRepairModel model;
    model.image_color = "#ff0000";
    model.index_projection = {0, 1, 2, 4, 5, 6};
    model.retained = std::make_shared<const json>(std::move(retained));
    model.layers = std::make_shared<const json>(json::parse(
        R"([{"color":"#112233","hidden":false},{"color":"#FF0000","hidden":false},{"color":"#445566","hidden":true}])"));
    model.radius_options = std::make_shared<const json>(test::mixed_options());
    model.size_model = std::make_shared<const json>(test::mixed_size_record());
    return model;
}

// What Smart Repair is handed: the projected records, in projection order.
json repair_stones_of(const MixedRepairModel& model) {
    json stones = json::array();
    for (const std::uint64_t k : model.index_projection) stones.push_back(model.retained->at(k));
    return stones;
}

// When a case's model reads the facts of its retained records: never (the rebuild reads them
// itself), after the case's change (as the job keeps them when it begins), or before it, so that a
// change that replaces the records leaves facts of another list, which must not be used.
enum class FactsKept { Never, AfterChange, BeforeChange };
constexpr FactsKept kFactsKept[] = {FactsKept::Never, FactsKept::AfterChange, FactsKept::BeforeChange};

// The rebuild's answer on a changed model and proposal, with the facts kept as `when` says.
template <class Change>
std::string rebuild_answer(const Change& change, FactsKept when, std::size_t repair_count = 6) {
    MixedRepairModel model = rebuild_model();
    json proposed = repair_stones_of(model);
    if (when == FactsKept::BeforeChange) keep_retained_facts(model);
    change(model, proposed);
    if (when == FactsKept::AfterChange) keep_retained_facts(model);
    auto rebuilt = rebuild_mixed_owners(model, repair_count, proposed);
    return rebuilt ? rebuilt->dump() : rebuilt.error();
}

// The proposal's first stones read as the apply reads them, while their identity texts are written.
ProposalReadings read_proposal(const json& proposed, std::size_t repair_count) {
    const auto& stones = proposed.get_ref<const json::array_t&>();
    ProposalReadings readings;
    const std::expected<TextList, std::string> written = TextList{};
    auto proof = collect_identity_proof(written, std::span(stones).first(std::min(repair_count, stones.size())), readings);
    EXPECT_TRUE(proof) << reason(proof);
    return readings;
}

// The check's answer (empty when it passes) on a changed model and proposal, with the facts kept as
// `when` says and the proposed stones read while their identities were written, as the apply does.
template <class Change>
std::string read_check_answer(const Change& change, FactsKept when, std::size_t repair_count = 6) {
    MixedRepairModel model = rebuild_model();
    json proposed = repair_stones_of(model);
    if (when == FactsKept::BeforeChange) keep_retained_facts(model);
    change(model, proposed);
    if (when == FactsKept::AfterChange) keep_retained_facts(model);
    auto checked = run_owned_repair(model, repair_count, proposed, read_proposal(proposed, repair_count), make_cancel_flag());
    return checked ? std::string() : checked.error();
}

TEST(MixedRepairRebuild, AProposalThatChangesNothingGivesTheRetainedRecords) {
    const MixedRepairModel model = rebuild_model();
    auto same = rebuild_mixed_owners(model, 6, repair_stones_of(model));
    ASSERT_TRUE(same) << reason(same);
    EXPECT_TRUE(json_equal_exact(*same, *model.retained));
}

TEST(MixedRepairRebuild, OnlyFreeImageRecordsMove) {
    const MixedRepairModel model = rebuild_model();
    json moved = repair_stones_of(model);
    moved[0]["x"] = 5.5;
    moved[5]["y"] = 4.25;
    moved[0]["repairAdded"] = true;  // only the centre comes back
    auto rebuilt = rebuild_mixed_owners(model, 6, moved);
    ASSERT_TRUE(rebuilt) << reason(rebuilt);
    json expected = *model.retained;
    expected[0]["x"] = 5.5;
    expected[6]["y"] = 4.25;
    EXPECT_TRUE(json_equal_exact(*rebuilt, expected)) << rebuilt->dump();

    // Protected, hand-coloured, own size, another layer: kept where they are, refused when moved.
    for (const std::size_t locked : {1u, 2u, 3u, 4u}) {
        json nudged = repair_stones_of(model);
        nudged[locked]["x"] = nudged[locked]["x"].get<double>() + 0.0001;
        EXPECT_EQ(reason(rebuild_mixed_owners(model, 6, nudged)),
                  "Mixed Smart Repair cannot move protected/text/manual records")
            << locked;
    }

    // A protected record whose layer cannot be read is locked all the same: accepted in place,
    // refused when moved, never "Invalid mixed repair color".
    json unreadable = *model.retained;
    unreadable[1]["color"] = 3;
    MixedRepairModel locked_model = model;
    locked_model.retained = std::make_shared<const json>(unreadable);
    json in_place = repair_stones_of(locked_model);
    EXPECT_TRUE(rebuild_mixed_owners(locked_model, 6, in_place));
    in_place[1]["y"] = 5.0001;
    EXPECT_EQ(reason(rebuild_mixed_owners(locked_model, 6, in_place)),
              "Mixed Smart Repair cannot move protected/text/manual records");
}

// A stone of a studio layer is handed to Smart Repair so that the repair keeps clear of it; its
// owner locks it even on the image colour's layer: accepted in place, refused when moved, and never
// "Invalid mixed repair color" when its layer cannot be read. The facts kept or not alike.
TEST(MixedRepairRebuild, AStudioLayersStoneIsLockedByItsOwner) {
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "facts kept" : "facts read");
        for (const json& color : {json(1), json(3)}) {
            MixedRepairModel model = rebuild_model();
            json retained = *model.retained;
            retained[6]["owner70a"] = "rr06-SS10";
            retained[6]["layerRR06"] = "layer-1";
            retained[6]["color"] = color;
            model.retained = std::make_shared<const json>(retained);
            if (kept) keep_retained_facts(model);
            json proposed = repair_stones_of(model);
            auto same = rebuild_mixed_owners(model, 6, proposed);
            ASSERT_TRUE(same) << reason(same);
            EXPECT_TRUE(json_equal_exact(*same, retained));
            proposed[5]["x"] = 35.5;
            EXPECT_EQ(reason(rebuild_mixed_owners(model, 6, proposed)),
                      "Mixed Smart Repair cannot move protected/text/manual records")
                << color;
        }
    }
}

TEST(MixedRepairRebuild, AddedStonesGetTheNextIdentities) {
    const MixedRepairModel model = rebuild_model();
    json proposed = repair_stones_of(model);
    proposed.push_back({{"x", 60.12345}, {"y", 40}, {"color", 1}, {"id70a", "mine"}, {"protected", true}});
    proposed.push_back({{"y", 45}, {"color", 1}});
    auto rebuilt = rebuild_mixed_owners(model, 6, proposed);
    ASSERT_TRUE(rebuilt) << reason(rebuilt);
    ASSERT_EQ(rebuilt->size(), 9u);
    // Counters 7 and 12 count; "s70a-1x", "s70a-" and "x-4" do not. Added centres are not rounded.
    EXPECT_TRUE(json_equal_exact((*rebuilt)[7], json::parse(R"({"x":60.12345,"y":40,"color":1,"owner70a":"image",
        "id70a":"s70a-13","placementRole":"packed","repairAdded":true})")))
        << (*rebuilt)[7].dump();
    EXPECT_TRUE(json_equal_exact((*rebuilt)[8], json::parse(R"({"x":null,"y":45,"color":1,"owner70a":"image",
        "id70a":"s70a-14","placementRole":"packed","repairAdded":true})")))
        << (*rebuilt)[8].dump();
}

TEST(MixedRepairRebuild, Refusals) {
    struct Case {
        const char* sentence;
        std::function<void(MixedRepairModel&, json&)> change;
        std::size_t repair_count = 6;
    };
    const auto with_retained = [](MixedRepairModel& m, const std::function<void(json&)>& edit) {
        json retained = *m.retained;
        edit(retained);
        m.retained = std::make_shared<const json>(std::move(retained));
    };
    const Case cases[] = {
        {"Invalid mixed repair center", [](MixedRepairModel&, json& p) { p[0]["x"] = 12.34565; }},
        {"Invalid mixed repair center",
         [&](MixedRepairModel& m, json& p) {
             with_retained(m, [](json& r) { r[6]["y"] = 12.34565; });
             p[5]["y"] = 12.34565;  // unmoved, still off the grid
         }},
        {"Invalid mixed repair center", [](MixedRepairModel&, json& p) { p[0]["y"] = "5"; }},
        {"Invalid mixed repair center",
         [&](MixedRepairModel& m, json& p) {
             with_retained(m, [](json& r) { r[6]["x"] = std::numeric_limits<double>::infinity(); });
             p[5]["x"] = std::numeric_limits<double>::infinity();  // unmoved, and not finite
         }},
        {"Invalid mixed repair center",
         [&](MixedRepairModel& m, json& p) {
             with_retained(m, [](json& r) { r[6]["x"] = -0.0; });
             p[5]["x"] = 0.0;  // unmoved (equal to -0.0), on the grid; then y off it
             p[5]["y"] = 5.00001;
         }},
        {"Unsafe mixed repair identity",
         [&](MixedRepairModel& m, json&) { with_retained(m, [](json& r) { r[3]["id70a"] = "s70a-9007199254740992"; }); }},
        {"Unsafe mixed repair identity",
         [&](MixedRepairModel& m, json&) {
             with_retained(m, [](json& r) { r[3]["id70a"] = "s70a-99999999999999999999999"; });
         }},
        {"Mixed repair identity exhausted",
         [&](MixedRepairModel& m, json& p) {
             with_retained(m, [](json& r) { r[3]["id70a"] = "s70a-9007199254740991"; });
             p.push_back({{"x", 60}, {"y", 40}, {"color", 1}});
         }},
        {"Duplicate mixed repair index", [](MixedRepairModel& m, json&) { m.index_projection[1] = 0; }},
        {"Invalid mixed repair index", [](MixedRepairModel& m, json&) { m.index_projection[1] = 7; }},
        {"Invalid mixed repair index projection", [](MixedRepairModel& m, json&) { m.index_projection.pop_back(); }},
        {"Invalid mixed repair result count", [](MixedRepairModel&, json& p) { p.erase(p.size() - 1); }},
        {"Invalid mixed repair result count",
         [](MixedRepairModel&, json& p) {
             while (p.size() < 50'001) p.push_back({{"x", 60}, {"y", 40}, {"color", 1}});
         }},
        {"Mixed Smart Repair added color differs from retained image color",
         [](MixedRepairModel&, json& p) { p.push_back({{"x", 60}, {"y", 40}, {"color", 0}}); }},
        {"Mixed Smart Repair added color differs from retained image color",
         [](MixedRepairModel&, json& p) { p.push_back({{"x", 60}, {"y", 40}}); }},
        {"Invalid mixed repair color",
         [&](MixedRepairModel& m, json&) { with_retained(m, [](json& r) { r[6]["color"] = 3; }); }},
        {"Invalid mixed repair color",
         [&](MixedRepairModel& m, json&) { with_retained(m, [](json& r) { r[6]["color"] = 1.0; }); }},
        {"Mixed repair identity projection changed", [](MixedRepairModel&, json& p) { p[0]["id70a"] = "s70a-8"; }},
        {"Mixed repair identity projection changed", [](MixedRepairModel& m, json&) { m.index_projection[2] = 3; }},
        {"Missing mixed repair image color",
         [](MixedRepairModel& m, json&) {
             m.layers = std::make_shared<const json>(json::parse(R"([{"color":"#112233"},{"color":"#ff0000"}])"));
         }},
    };
    for (const Case& c : cases) {
        for (const FactsKept when : kFactsKept) {
            EXPECT_EQ(rebuild_answer(c.change, when, c.repair_count), c.sentence) << static_cast<int>(when);
            EXPECT_EQ(read_check_answer(c.change, when, c.repair_count), c.sentence) << static_cast<int>(when);
        }
    }
    EXPECT_EQ(reason(rebuild_mixed_owners(std::nullopt, 0, json::array())), "Missing mixed repair state");
}

// A proposal with two faults is refused for the one met first in stone order, a bad projection
// entry included: the stones past it are never looked at.
TEST(MixedRepairRebuild, TheFirstFaultInStoneOrderIsTheRefusal) {
    struct Case {
        const char* sentence;
        std::function<void(MixedRepairModel&, json&)> change;
    };
    const auto with_retained = [](MixedRepairModel& m, const std::function<void(json&)>& edit) {
        json retained = *m.retained;
        edit(retained);
        m.retained = std::make_shared<const json>(std::move(retained));
    };
    const Case cases[] = {
        {"Invalid mixed repair center",
         [](MixedRepairModel&, json& p) {
             p[0]["x"] = 12.34565;
             p[5]["id70a"] = "s70a-8";
         }},
        {"Mixed repair identity projection changed",
         [](MixedRepairModel&, json& p) {
             p[0]["id70a"] = "s70a-8";
             p[5]["x"] = 12.34565;
         }},
        {"Mixed Smart Repair cannot move protected/text/manual records",
         [](MixedRepairModel&, json& p) {
             p[1]["x"] = 10.0001;  // the protected stone's x, then its y
             p[1]["y"] = "5";
         }},
        {"Invalid mixed repair center",
         [&](MixedRepairModel& m, json& p) {
             with_retained(m, [](json& r) { r[6]["color"] = 3; });
             p[2]["y"] = "5";
         }},
        {"Mixed repair identity projection changed",
         [&](MixedRepairModel& m, json& p) {
             p[2]["id70a"] = "s70a-8";
             with_retained(m, [](json& r) { r[3]["id70a"] = "s70a-9007199254740992"; });
         }},
        {"Duplicate mixed repair index",
         [](MixedRepairModel& m, json& p) {
             m.index_projection[3] = 0;
             p[3]["x"] = 12.34565;
             p[5]["x"] = 12.34565;
         }},
        {"Invalid mixed repair center",
         [](MixedRepairModel& m, json& p) {
             p[0]["x"] = 12.34565;
             m.index_projection[3] = 0;
         }},
        {"Invalid mixed repair index",
         [](MixedRepairModel& m, json& p) {
             m.index_projection[1] = 7;
             p[4]["id70a"] = "s70a-8";
         }},
        {"Mixed Smart Repair cannot move protected/text/manual records",
         [](MixedRepairModel& m, json& p) {
             p[2]["x"] = 15.5;
             m.index_projection[4] = 9;
         }},
        // Identities that are not texts compare as values: the first stone passes.
        {"Invalid mixed repair center",
         [&](MixedRepairModel& m, json& p) {
             with_retained(m, [](json& r) { r[0]["id70a"] = 7; });
             p[0]["id70a"] = 7;
             p[5]["x"] = 12.34565;
         }},
        {"Mixed repair identity projection changed",
         [&](MixedRepairModel& m, json& p) {
             with_retained(m, [](json& r) { r[0]["id70a"] = 7; });
             p[0]["id70a"] = "7";
             p[5]["x"] = 12.34565;
         }},
        // An identity the writer must escape, and one too long to be kept with a stone's reading,
        // still compare as texts: the stones pass.
        {"Invalid mixed repair center",
         [&](MixedRepairModel& m, json& p) {
             with_retained(m, [](json& r) {
                 r[0]["id70a"] = "s70a-\"7";
                 r[6]["id70a"] = "s70a-00000000000000000005";
             });
             p[0]["id70a"] = "s70a-\"7";
             p[5]["id70a"] = "s70a-00000000000000000005";
             p[5]["y"] = "5";
         }},
        {"Mixed repair identity projection changed",
         [&](MixedRepairModel& m, json& p) {
             with_retained(m, [](json& r) { r[6]["id70a"] = "s70a-00000000000000000005"; });
             p[5]["id70a"] = "s70a-00000000000000000006";
         }},
    };
    for (const Case& c : cases) {
        for (const FactsKept when : kFactsKept) {
            EXPECT_EQ(rebuild_answer(c.change, when), c.sentence) << static_cast<int>(when);
            EXPECT_EQ(read_check_answer(c.change, when), c.sentence) << static_cast<int>(when);
        }
    }
}

// The facts a job keeps give the rebuild every record's identity, owner, layer and centre: the
// same rebuilt records as the records themselves, moved and added stones included.
TEST(MixedRepairRebuild, KeptFactsRebuildAsTheRecordsDo) {
    const auto move_and_add = [](MixedRepairModel&, json& p) {
        p[0]["x"] = 5.5;
        p[5]["y"] = 4.25;
        p.push_back({{"x", 60}, {"y", 40}, {"color", 1}});
    };
    const auto nothing = [](MixedRepairModel&, json&) {};
    const std::string moved = rebuild_answer(move_and_add, FactsKept::Never);
    const std::string kept = rebuild_answer(nothing, FactsKept::Never);
    ASSERT_EQ(moved.front(), '[') << moved;  // a list, not a refusal
    for (const FactsKept when : kFactsKept) {
        EXPECT_EQ(rebuild_answer(move_and_add, when), moved);
        EXPECT_EQ(rebuild_answer(nothing, when), kept);
    }
}

// The repair's protected colours are every layer the stage draws as hidden: 1 and "true" from a
// file hide a layer as surely as true does.
TEST(MixedRepairRebuild, HiddenLayers) {
    const json layers = json::parse(R"([{"color":"#000000"},{"hidden":true},{"hidden":1},3,{"hidden":"true"},{"hidden":0}])");
    EXPECT_EQ(hidden_layer_indices(layers.get_ref<const json::array_t&>()), (std::vector<std::uint64_t>{1, 2, 4}));
}

// Image stones in a row at y 5 on the image layer and one two-stone text object around (40, 20)
// whose box, widened by the hole radius 1.5 and the gap 0.5, reaches x = 47.5.
MixedRepairModel geometry_model() {
    json retained = json::array();
    for (int i = 0; i < 4; ++i) retained.push_back(rebuild_stone(5 + 5 * i, 5, "s70a-" + std::to_string(i + 1), 1));
    for (const double x : {40.0, 44.0})
        retained.push_back({{"x", x}, {"y", 20}, {"color", 0}, {"owner70a", "t65-a"}, {"text65", "t65-a"},
                            {"id70a", "s70a-" + std::to_string(static_cast<int>(x))}});
    json sizes = test::mixed_size_record();
    sizes["objects"]["t65-a"] = sizes["objects"]["image"];
    sizes["objects"]["t65-a"]["kind"] = "text";
    MixedRepairModel model;
    model.image_color = "#ff0000";
    model.index_projection = {0, 1, 2, 3};
    model.retained = std::make_shared<const json>(std::move(retained));
    model.layers = std::make_shared<const json>(
        json::parse(R"([{"color":"#112233","hidden":false},{"color":"#ff0000","hidden":false}])"));
    model.radius_options = std::make_shared<const json>(test::mixed_options());
    model.size_model = std::make_shared<const json>(std::move(sizes));
    return model;
}

TEST(MixedRepairGeometry, TextReserveAndInspection) {
    const CancelFlag cancel = make_cancel_flag();
    struct Case {
        const char* name;
        std::function<void(MixedRepairModel&, json&)> change;
        const char* sentence;  // empty: accepted
    };
    const auto with_retained = [](MixedRepairModel& m, const std::function<void(json&)>& edit) {
        json retained = *m.retained;
        edit(retained);
        m.retained = std::make_shared<const json>(std::move(retained));
    };
    const auto without_gap = [](MixedRepairModel& m) {
        json options = *m.radius_options;
        options.erase("gap");
        m.radius_options = std::make_shared<const json>(std::move(options));
    };
    const char* const kReserved = "Mixed Smart Repair candidate intersects reserved text bounds; project retained";
    const Case cases[] = {
        {"unchanged", [](MixedRepairModel&, json&) {}, ""},
        {"on the widened box edge", [](MixedRepairModel&, json& p) { p[3] = rebuild_stone(47.5, 21.5, "s70a-4", 1); },
         kReserved},
        {"near the corner, outside the circle",
         [](MixedRepairModel&, json& p) { p[3] = rebuild_stone(47.4, 23.4, "s70a-4", 1); }, kReserved},
        {"0.0001 mm further out", [](MixedRepairModel&, json& p) { p[3] = rebuild_stone(47.5001, 20, "s70a-4", 1); },
         ""},
        {"an added stone on the edge", [](MixedRepairModel&, json& p) { p.push_back({{"x", 40}, {"y", 16.5}, {"color", 1}}); },
         kReserved},
        {"a text stone without y, nothing moved",
         [&](MixedRepairModel& m, json&) { with_retained(m, [](json& r) { r[5]["y"] = "20"; }); },
         "Invalid text bounds"},
        {"moved without a gap",
         [&](MixedRepairModel& m, json& p) {
             without_gap(m);
             p[0]["x"] = 5.5;
         },
         "Invalid text reserve gap"},
        {"lettering without a size model",
         [](MixedRepairModel& m, json&) { m.size_model = std::make_shared<const json>(nullptr); },
         "Missing mixed repair model"},
        {"moved into its neighbour", [](MixedRepairModel&, json& p) { p[1]["x"] = 7.5; },
         "Final native mixed Smart Repair clearance refused; project retained"},
        {"a rebuild refusal passes through", [](MixedRepairModel&, json& p) { p[1]["x"] = 7.55555; },
         "Invalid mixed repair center"},
        {"moved, with a member only the document writer writes",
         [](MixedRepairModel&, json& p) {
             p[1]["tags"] = {{"a", json::array({1, 2})}};
             p[1]["x"] = 7.5;
         },
         "Final native mixed Smart Repair clearance refused; project retained"},
    };
    for (const Case& c : cases) {
        MixedRepairModel model = geometry_model();
        json proposed = repair_stones_of(model);
        c.change(model, proposed);
        auto checked = run_owned_repair(model, 4, proposed, cancel);
        if (*c.sentence == '\0') {
            EXPECT_TRUE(checked) << c.name << ": " << reason(checked);
        } else {
            EXPECT_EQ(reason(checked), c.sentence) << c.name;
        }
        // With the proposed stones read while their identities were written, as the apply reads
        // them, the same answer; readings of another list (the stones before the change) are not
        // used.
        EXPECT_EQ(reason(run_owned_repair(model, 4, proposed, read_proposal(proposed, 4), cancel)), reason(checked))
            << c.name;
        const json before = repair_stones_of(geometry_model());
        EXPECT_EQ(reason(run_owned_repair(model, 4, proposed, read_proposal(before, 4), cancel)), reason(checked))
            << c.name;
        // The check reads the rebuild's decisions instead of a rebuilt copy; on the copy itself
        // (as the apply runs it) the answer is the same.
        auto rebuilt = rebuild_mixed_owners(model, 4, proposed);
        if (!rebuilt) continue;
        auto on_copy = check_rebuilt_mixed_repair(model, std::make_shared<const json>(std::move(*rebuilt)), cancel);
        EXPECT_EQ(reason(on_copy), reason(checked)) << c.name;
    }
    EXPECT_EQ(reason(run_owned_repair(std::nullopt, 0, json::array(), cancel)), "Missing mixed repair model");
    const CancelFlag cancelled = make_cancel_flag();
    cancelled->store(true);
    const MixedRepairModel model = geometry_model();
    EXPECT_EQ(reason(run_owned_repair(model, 4, repair_stones_of(model), cancelled)),
              "Native mixed-size validation cancelled");
}

TEST(MixedRepairGeometry, TheReportMustCoverEveryRecord) {
    struct Case {
        json report;
        bool passes;
    };
    const Case cases[] = {
        {{{"pass", true}, {"checked", 5}, {"count", 5}}, true},
        {{{"pass", true}, {"checked", 5}, {"truncated", false}}, true},
        {{{"pass", true}, {"checked", 4}, {"truncated", false}}, false},
        {{{"pass", true}, {"checked", 5}, {"truncated", true}}, false},
        {{{"pass", false}, {"checked", 5}}, false},
        {{{"pass", 1}, {"checked", 5}}, false},
        {{{"pass", true}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(mixed_report_passes_all(c.report, 5), c.passes) << c.report.dump();
}

}  // namespace
}  // namespace corv
