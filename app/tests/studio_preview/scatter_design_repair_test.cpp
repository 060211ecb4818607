// A studio design with a Soft Halo Scatter layer around its artwork, repaired on the owned road: the
// project's repair context, the source prepared from a picture of the artwork and Smart Repair's own
// calculation. The halo lies off the ink by design, so the artwork's outline does not bound its
// stones; every physical rule and the frame still do, and the artwork's own stones keep the outline.
// The halo's stones are handed to the repair locked, and its result is applied with them in place.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/reason.hpp"
#include "document/read_model_fixtures.hpp"
#include "owned/mixed_repair_apply.hpp"
#include "owned/owned_repair_steps.hpp"
#include "owned/owned_source_frame.hpp"
#include "project/mixed_repair_preconditions.hpp"
#include "project/owned_applies.hpp"
#include "project/repair_project_fixtures.hpp"
#include "project/source_settings.hpp"
#include "repair/layout_assessment.hpp"
#include "repair/smart_repair_entry.hpp"
#include "studio_preview/studio_engine_fixtures.hpp"

namespace corv {
namespace {

using namespace studio_test;
using test::reason;

constexpr double kDiscX = 127;
constexpr double kDiscY = 80;
constexpr double kDiscRadius = 50;

// The disc project as an artwork project saves it: every design setting, its single-colour image
// source, and stones that stand where the generation laid them.
json artwork_project() {
    json project = disc_project();
    project["format"] = "CorvensteadDivurarozoRurade";
    project["version"] = 1;
    project["options"] = effective_options(project["options"]);
    json colors = test::single_color_settings();
    colors["singleColor"] = "#000000";
    project["source"] = {{"type", "image"}, {"data", "data:image/png;base64,AAAA"}, {"colorSettings", colors}};
    for (json& stone : project["stones"]) {
        stone["homeX"] = stone["x"];
        stone["homeY"] = stone["y"];
    }
    return project;
}

// The design with a Soft Halo around the artwork, at the studio's defaults.
json halo_design(const json& project) {
    auto made = run_preview(ordinary_view(project), new_scatter(scatter_settings("soft_halo")));
    EXPECT_TRUE(made) << reason(made);
    return made ? made->document : json();
}

// The repair context a job captures at begin and the settings its prepare step builds from the
// uploaded picture of the artwork: the black disc on white.
struct HaloRepair {
    EditingSource context;
    std::shared_ptr<const SmartRepairSettings> settings;
};

HaloRepair prepare_repair(const json& design) {
    HaloRepair out;
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, design);
    auto context = check_mixed_repair_preconditions(sessions, test::kOwner, id, 0);
    EXPECT_TRUE(context) << reason(context);
    if (!context) return out;
    out.context = std::move(*context);

    const json& options = *out.context.options;
    const OwnedSourceFrame frame = owned_source_frame(options["width"].get<double>(), options["height"].get<double>());
    auto request = read_source_preparation_request(frame_source_request(1, frame, options, false));
    EXPECT_TRUE(request) << reason(request);
    if (!request) return out;
    RepairPreparePayload payload;
    payload.cancel = make_cancel_flag();
    payload.options = out.context.options;
    payload.color_settings = out.context.color_settings;
    payload.layers = out.context.layers;
    payload.source = std::move(*request);
    payload.source.rgba.assign(frame.width * frame.height * 4, 255);
    const double per_mm = static_cast<double>(frame.width) / options["width"].get<double>();
    for (std::size_t y = 0; y < frame.height; ++y) {
        for (std::size_t x = 0; x < frame.width; ++x) {
            const double mx = (static_cast<double>(x) + 0.5) / per_mm;
            const double my = (static_cast<double>(y) + 0.5) / per_mm;
            if (std::hypot(mx - kDiscX, my - kDiscY) > kDiscRadius) continue;
            for (std::size_t c = 0; c < 3; ++c) payload.source.rgba[(y * frame.width + x) * 4 + c] = 0;
        }
    }
    payload.model = mixed_repair_model_of(out.context);
    payload.scatter_layers = out.context.scatter_layers;
    auto settings = prepare_owned_repair_source(std::move(payload));
    EXPECT_TRUE(settings) << reason(settings);
    if (settings) out.settings = std::move(*settings);
    return out;
}

// What "run" hands the engine for `stones` (the context's own by default), as a job begun with the
// default mode and gap filling on does.
RepairEnginePayload engine_payload(const HaloRepair& repair, const json* stones = nullptr) {
    const SharedJson list = stones != nullptr ? make_shared_json(*stones) : repair.context.stones;
    const json run = {{"mode", "balanced"}, {"protectManual", true}, {"protectedColors", json::array()},
                      {"fillGaps", true}};
    return {make_cancel_flag(), list, mixed_repair_model_of(repair.context), repair.settings, make_shared_json(run),
            write_repair_identities(list)};
}

json analyse(const HaloRepair& repair, const json& stones) {
    auto reply = dispatch_owned_repair(engine_payload(repair, &stones), false, build_smart_repair_proposal);
    EXPECT_TRUE(reply) << reason(reply);
    return reply ? *reply : json();
}

// Positions in the repair stones of the halo's stones and of the artwork's.
std::vector<std::size_t> positions(const json& stones, bool halo) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < stones.size(); ++i) {
        if (stones[i].contains("layerRR06") == halo) out.push_back(i);
    }
    return out;
}

TEST(ScatterDesignRepair, AFreshHaloIsNoBoundaryProblem) {
    const json design = halo_design(artwork_project());
    const HaloRepair repair = prepare_repair(design);
    ASSERT_TRUE(repair.settings);
    EXPECT_EQ(repair.context.scatter_layers, std::vector<std::string>{"layer-1"});
    const json& stones = *repair.context.stones;
    const std::vector<std::size_t> halo = positions(stones, true);
    const std::vector<std::size_t> artwork = positions(stones, false);
    ASSERT_GT(halo.size(), 100u);
    ASSERT_GT(artwork.size(), 500u);
    // The halo does lie off the ink: most of its stones are further from the disc than a pitch.
    std::size_t outside = 0;
    for (const std::size_t i : halo) {
        const double r = std::hypot(stones[i]["x"].get<double>() - kDiscX, stones[i]["y"].get<double>() - kDiscY);
        if (r > kDiscRadius + 3.6) ++outside;
    }
    EXPECT_GT(outside, halo.size() / 2);

    const json analysis = analyse(repair, stones);
    EXPECT_EQ(analysis["metrics"]["boundaryViolations"], 0);
    EXPECT_EQ(unresolved_problem_count(analysis), 0.0) << analysis["metrics"];

    auto proposal = dispatch_owned_repair(engine_payload(repair), true, build_smart_repair_proposal);
    ASSERT_TRUE(proposal) << reason(proposal);
    EXPECT_EQ((*proposal)["applicationValidation"]["valid"], true) << (*proposal)["applicationValidation"];

    // Still findings: a halo stone laid on another stone, a halo stone past the frame, and an
    // artwork stone off the ink.
    const std::size_t a = halo[0];
    const std::size_t b = halo[1];
    const std::size_t c = artwork[0];
    // A stone of another studio layer (lettering, say) where the halo stone stands is held to the ink.
    struct Case {
        const char* name;
        std::size_t stone;
        json x;
        json y;
        json layer;
        json pairs;
        json boundary;
    };
    const json& at_a = stones[a];
    const json& at_b = stones[b];
    const Case cases[] = {
        {"halo stone on another", a, at_b["x"].get<double>() + 0.5, at_b["y"], at_a["layerRR06"],
         json::array({{{"a", std::min(a, b)}, {"b", std::max(a, b)}, {"kind", "collision"}}}), json::array()},
        {"halo stone past the frame", a, 253.0, 200.0, at_a["layerRR06"], json::array(),
         json::array({{{"id", a}, {"kind", "workspace"}}})},
        {"artwork stone off the ink", c, 20.0, 200.0, nullptr, json::array(),
         json::array({{{"id", c}, {"kind", "source boundary"}}})},
        {"another layer's stone off the ink", a, at_a["x"], at_a["y"], "layer-2", json::array(),
         json::array({{{"id", a}, {"kind", "source boundary"}}})},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        json changed = stones;
        changed[k.stone]["x"] = k.x;
        changed[k.stone]["y"] = k.y;
        if (!k.layer.is_null()) changed[k.stone]["layerRR06"] = k.layer;
        const json found = analyse(repair, changed);
        json pairs = json::array();
        for (const json& pair : found["pairs"]) pairs.push_back({{"a", pair["a"]}, {"b", pair["b"]}, {"kind", pair["kind"]}});
        EXPECT_EQ(pairs, k.pairs);
        EXPECT_EQ(found["boundary"], k.boundary);
    }
}

// A pocket in the artwork (its middle stone and their four neighbours missing) is filled, and the
// repair is applied with the halo's stones where the studio laid them.
TEST(ScatterDesignRepair, AHaloDesignsRepairCanBeApplied) {
    json project = artwork_project();
    json kept = json::array();
    for (const json& stone : project["stones"]) {
        if (std::hypot(stone["x"].get<double>() - kDiscX, stone["y"].get<double>() - kDiscY) > 4.0) kept.push_back(stone);
    }
    ASSERT_EQ(kept.size() + 5, project["stones"].size());
    project["stones"] = std::move(kept);
    const json design = halo_design(project);
    const HaloRepair repair = prepare_repair(design);
    ASSERT_TRUE(repair.settings);
    const RepairEnginePayload engine = engine_payload(repair);
    auto proposal = dispatch_owned_repair(engine, true, build_smart_repair_proposal);
    ASSERT_TRUE(proposal) << reason(proposal);
    EXPECT_EQ((*proposal)["applicationValidation"]["valid"], true) << (*proposal)["applicationValidation"];
    EXPECT_EQ((*proposal)["mixedGeometry176"], json({{"pass", true}}));
    ASSERT_GE((*proposal)["summary"]["added"].get<int>(), 1) << (*proposal)["summary"];

    auto applied = validate_owned_repair_apply(engine, *proposal, build_smart_repair_proposal);
    ASSERT_TRUE(applied) << reason(applied);
    const json& retained = design["base"]["stones"];
    const json& stones = **applied;
    ASSERT_GT(stones.size(), retained.size());
    for (std::size_t i = 0; i < retained.size(); ++i) {
        if (!retained[i].contains("layerRR06")) continue;
        EXPECT_EQ(stones[i]["x"], retained[i]["x"]) << i;
        EXPECT_EQ(stones[i]["y"], retained[i]["y"]) << i;
    }

    // Written into the project, the halo's records are the project's own: the lock the repair's
    // copies carried stays out of the document.
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, design);
    OwnedRepairJob job;
    job.context = repair.context;
    job.session = id;
    job.stones = *applied;
    auto transaction = apply_owned_repair_result_g153(sessions, std::move(job), apply_mixed_repair_result_g153);
    ASSERT_TRUE(transaction) << reason(transaction);
    auto revision = commit_project_transaction(sessions, std::move(*transaction), make_cancel_flag());
    ASSERT_TRUE(revision) << reason(revision);
    const json& written = test::live_document(sessions, id)["base"]["stones"];
    ASSERT_EQ(written.size(), stones.size());
    for (std::size_t i = 0; i < retained.size(); ++i) {
        ASSERT_TRUE(written[i].contains("layerRR06") == retained[i].contains("layerRR06")) << i;
        if (retained[i].contains("layerRR06")) {
            EXPECT_EQ(written[i], retained[i]) << i;
        }
        EXPECT_FALSE(written[i].contains("repairProtected")) << i;
    }
}

// The apply reads the project again: a Scatter layer that became another kind since the job began
// (its stones unchanged) no longer lets the ink pass them by, and the result is refused.
TEST(ScatterDesignRepair, TheApplyRefusesAChangedComposition) {
    const json design = halo_design(artwork_project());
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, design);
    auto context = check_mixed_repair_preconditions(sessions, test::kOwner, id, 0);
    ASSERT_TRUE(context) << reason(context);
    ASSERT_EQ(context->scatter_layers, std::vector<std::string>{"layer-1"});
    const auto job = [&] {
        OwnedRepairJob out;
        out.context = *context;
        out.session = id;
        out.stones = context->stones;
        return out;
    };
    const MixedRepairApply road = [](DocumentSessions&, OwnedRepairJob) -> std::expected<ProjectTransaction, std::string> {
        return std::unexpected(std::string("mixed road"));
    };
    EXPECT_EQ(reason(apply_owned_repair_result_g153(sessions, job(), road)), "mixed road");

    for (json& layer : test::live_document(sessions, id)["compositionRR06"]["layers"]) layer["recipe"]["kind"] = "text";
    EXPECT_EQ(reason(apply_owned_repair_result_g153(sessions, job(), road)), "Native repair state changed after preview");
}

}  // namespace
}  // namespace corv
