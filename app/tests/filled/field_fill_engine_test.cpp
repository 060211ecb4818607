#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/base64.hpp"
#include "common/exact_rounding.hpp"
#include "common/physical_fixture.hpp"
#include "filled/field_fill_engine.hpp"
#include "outline/precision_contract.hpp"
#include "field_fill_color_fixtures.hpp"

namespace corv {
namespace {

using color_test::RgbaRaster;
using nlohmann::json;

PhysicalSettings frame_40_30() { return test::physical(40, 30, 2.8, 0.2, 0.5, 100); }

// Red left, blue right, 5 pixels per mm.
RgbaRaster two_halves() {
    RgbaRaster r(200, 150);
    r.fill(0, 0, 100, 150, color_test::kRed).fill(100, 0, 200, 150, color_test::kBlue);
    return r;
}

RgbaRaster anti_aliased_blocks();

// A placement double: stones every 4 mm from (2, 2), well apart and inside the frame.
struct GridPlacement {
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::expected<PlacementResult, std::string> operator()(const PlacementFields& fields, std::uint64_t W,
                                                           std::uint64_t H, const PhysicalSettings& physical, double,
                                                           const CancelFlag&, std::size_t) const {
        ++*calls;
        EXPECT_EQ(fields.mask.size(), W * H);
        EXPECT_EQ(fields.fill.size(), W * H);
        PlacementResult out;
        for (double y = 2; y <= physical.height - 2; y += 4) {
            for (double x = 2; x <= physical.width - 2; x += 4) out.points.push_back(SeedPoint{x, y});
        }
        out.seed_ms = 1.5;
        out.exact_ms = 0.25;
        return out;
    }
};

struct EngineRun {
    GridPlacement placement;
    FilledV5Stages stages = default_filled_v5_stages();
    EngineRun() { stages.place = placement; }
    std::expected<json, std::string> operator()(const RgbaRaster& r, const json& settings,
                                                 const PhysicalSettings& physical = frame_40_30(),
                                                 const CancelFlag& cancel = nullptr, double prep_ms = 0.0) const {
        return generate_filled_nextgen_v5(r.rgba, r.mask, r.w, r.h, physical, 65.0, settings, 77, cancel, prep_ms,
                                          stages);
    }
};

TEST(FieldFillEngine, RecordOfATwoColourDesign) {
    const RgbaRaster r = two_halves();
    EngineRun run;
    const auto result = run(r, json::parse(R"({"mode": "auto", "clusters": "old"})"));
    ASSERT_TRUE(result.has_value()) << result.error();
    const json& rec = *result;
    std::vector<std::string> keys;
    for (const auto& [k, v] : rec.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"colorAnalysis", "geometryMetrics", "h", "maskBits", "nativeContract",
                                              "nativeJobId", "outlineWarning", "palette", "precision57b",
                                              "preservePalette70", "qaEngine", "qaEngineTimings",
                                              "sourceColorSettings", "stones", "v4OriginalApplied", "w"}));
    EXPECT_EQ(rec["nativeContract"], "prepared-filled-editor70z-v1");
    EXPECT_EQ(rec["nativeJobId"], 77u);
    EXPECT_EQ(rec["w"], 200u);
    EXPECT_EQ(rec["h"], 150u);
    EXPECT_EQ(rec["outlineWarning"], "");
    EXPECT_EQ(rec["qaEngine"], "nextgen_v5");
    EXPECT_EQ(rec["geometryMetrics"], json::parse(R"({"engine": "nextgen_v5", "removedIsolated": 0})"));
    EXPECT_EQ(rec["palette"], json::parse(R"(["#d32f2f", "#2874cf"])"));
    EXPECT_EQ(rec["colorAnalysis"]["detectedRegime"], "flat_graphic");
    ASSERT_EQ(rec["colorAnalysis"]["clusters"].size(), 2u);
    EXPECT_EQ(rec["sourceColorSettings"]["clusters"], rec["colorAnalysis"]["clusters"]);
    EXPECT_EQ(rec["sourceColorSettings"]["mode"], "auto");
    EXPECT_EQ(rec["precision57b"]["final"]["pass"], true);
    EXPECT_FALSE(rec["v4OriginalApplied"].get<bool>());
    EXPECT_EQ(*run.placement.calls, 1);

    const json& stones = rec["stones"];
    ASSERT_EQ(stones.size(), 70u);
    for (const json& s : stones) {
        const bool left = s["x"].get<double>() < 20.0;
        EXPECT_EQ(s["color"], left ? 0u : 1u);
        EXPECT_EQ(s["sourceColorId"], left ? "src-d32f2f" : "src-2874cf");
        // Exactly these four members, of these kinds: the saved text of a stone depends on them.
        EXPECT_EQ(s.size(), 4u);
        EXPECT_TRUE(s["color"].is_number_unsigned());
        EXPECT_TRUE(s["x"].is_number_float() && s["y"].is_number_float());
    }
    const auto bits = decode_base64_strict(rec["maskBits"].get<std::string>());
    ASSERT_TRUE(bits.has_value());
    EXPECT_EQ(bits->size(), 200u * 150u / 8u);

    const json& t = rec["qaEngineTimings"];
    EXPECT_EQ(t["maskPrepMs"], 0.0);
    EXPECT_EQ(t["placementMs"], 1.5);
    EXPECT_GE(t["finalizeMs"].get<double>(), 0.25);
    EXPECT_GE(t["totalEngineMs"].get<double>(), t["colorMs"].get<double>());
}

// A placement that stopped at the stone limit is cut off: the record says so in its warning, and
// one stone fewer is a complete layout that says nothing.
TEST(FieldFillEngine, ALayoutCutOffAtTheStoneLimitSaysSo) {
    for (const std::size_t count : {kNextGenMaxStones, kNextGenMaxStones - 1}) {
        FilledV5Stages stages = default_filled_v5_stages();
        stages.place = [count](const PlacementFields&, std::uint64_t, std::uint64_t, const PhysicalSettings&, double,
                               const CancelFlag&, std::size_t) -> std::expected<PlacementResult, std::string> {
            PlacementResult out;
            for (std::size_t i = 0; i < count; ++i) {
                out.points.push_back(SeedPoint{1.0 + 2.5 * static_cast<double>(i % 230),
                                               1.0 + 2.5 * static_cast<double>(i / 230)});
            }
            return out;
        };
        stages.finalize = [](PrecisionRequest request, const CancelFlag&) -> std::expected<json, std::string> {
            return json{{"points", *request.points}, {"metrics", {{"final", {{"pass", true}}}}}};
        };
        RgbaRaster r(120, 120);
        r.fill(0, 0, 120, 120, color_test::kRed);
        PhysicalSettings physical = frame_40_30();
        physical.width = 600;
        physical.height = 600;
        physical.diameter = 1.4;
        const auto result = generate_filled_nextgen_v5(r.rgba, r.mask, r.w, r.h, physical, 65.0,
                                                       json{{"mode", "single"}}, 7, nullptr, 0.0, stages);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ((*result)["stones"].size(), count);
        EXPECT_EQ((*result)["outlineWarning"],
                  count == kNextGenMaxStones
                      ? "The design needs more than 50,000 stones; the layout stops there \u2014 choose larger "
                        "stones, a wider gap or a smaller design area"
                      : "");
    }
}

// A 600 x 600 mm frame of 1.4 mm stones over rasters of two colours and of one, and the three ways
// its stones take their colours: two colours from the palette; one colour from the palette, which
// settles every stone's colour while the stones are being made; or one named colour, which ends the
// stage before its palette.
struct Colouring {
    const char* name;
    const RgbaRaster* raster;
    json settings;
};
struct ColouredFrame {
    RgbaRaster halves{RgbaRaster(120, 120)};
    RgbaRaster red{RgbaRaster(120, 120)};
    PhysicalSettings physical = frame_40_30();
    std::vector<Colouring> colourings;
    ColouredFrame() {
        halves.fill(0, 0, 60, 120, color_test::kRed).fill(60, 0, 120, 120, color_test::kBlue);
        red.fill(0, 0, 120, 120, color_test::kRed);
        physical.width = 600;
        physical.height = 600;
        physical.diameter = 1.4;
        colourings = {{"two colours", &halves, json{{"mode", "auto"}}},
                      {"one colour", &red, json{{"mode", "auto"}}},
                      {"named", &halves, json{{"mode", "single"}, {"singleColor", "#123456"}}}};
    }
    ColouredFrame(const ColouredFrame&) = delete;
    ColouredFrame& operator=(const ColouredFrame&) = delete;
};

// The stones are made in blocks on the workers beside the colour stage's palette (after the stage
// when it ends before its palette) and take their colours after it: the list, the mask's bits and
// the centres handed to the finalisation must be those of one worker, and a centre the
// finalisation could not take in any block (here the last stone's or the first's) keeps every
// centre from being handed. With workers the finalisation's first inspection comes in parts beside
// the colour stage, put together as the inspection of the whole layout.
TEST(FieldFillEngine, StonesBuiltOnWorkersAreThoseOfOne) {
    struct Case {
        const char* name;
        std::size_t bad;  // the stone whose centre lies beyond the coordinate bound; none when past the end
        bool on_grid;     // every centre a whole number of 0.0001 mm, so that their units are handed too
    };
    constexpr std::size_t kCount = 5'003;  // blocks and ranges of unequal length on any worker count
    const Case cases[] = {{"every centre valid", kCount, false},
                          {"every centre on the grid", kCount, true},
                          {"the last one beyond the bound", kCount - 1, false},
                          {"the first one beyond the bound", 0, false}};
    const ColouredFrame frame;
    const PhysicalSettings& physical = frame.physical;
    const std::vector<Colouring>& colourings = frame.colourings;
    for (const Case& c : cases) {
        for (const Colouring& colouring : colourings) {
            const RgbaRaster& r = *colouring.raster;
            const json& settings = colouring.settings;
            SCOPED_TRACE(std::string(c.name) + ", " + colouring.name);
            std::optional<json> first_stones;
            std::optional<json> first_mask_bits;
            for (const std::size_t processors : {1, 3, 8}) {
                SCOPED_TRACE(processors);
                FilledV5Stages stages = default_filled_v5_stages();
                stages.processors = processors;
                stages.place = [&c](const PlacementFields&, std::uint64_t, std::uint64_t, const PhysicalSettings&,
                                    double, const CancelFlag&,
                                    std::size_t) -> std::expected<PlacementResult, std::string> {
                    PlacementResult out;
                    for (std::size_t i = 0; i < kCount; ++i) {
                        out.points.push_back(
                            SeedPoint{1.0 + 2.5 * static_cast<double>(i % 230) + 1e-3 * static_cast<double>(i),
                                      1.0 + 2.5 * static_cast<double>(i / 230)});
                    }
                    if (c.on_grid) {
                        for (SeedPoint& p : out.points) p = SeedPoint{round_to_4_decimals(p.x), round_to_4_decimals(p.y)};
                    }
                    if (c.bad < kCount) out.points[c.bad].x = kMaxStoneCoordinateMM + 1.0;
                    return out;
                };
                json stones;
                std::vector<StoneCentre> centres;
                std::vector<UnitPoint> handed_units;
                bool single_radius = false;
                std::shared_ptr<const GridInspectionAhead> ahead;
                stages.finalize = [&](PrecisionRequest request, const CancelFlag&) -> std::expected<json, std::string> {
                    stones = *request.points;
                    centres = request.handed_centres;
                    handed_units = request.handed_units;
                    single_radius = request.handed_single_radius;
                    ahead = request.inspection_ahead;
                    return json{{"points", *request.points}, {"metrics", {{"final", {{"pass", true}}}}}};
                };
                const auto result =
                    generate_filled_nextgen_v5(r.rgba, r.mask, r.w, r.h, physical, 65.0, settings, 7, nullptr, 0.0, stages);
                ASSERT_TRUE(result.has_value()) << result.error();
                ASSERT_EQ(stones.size(), kCount);
                EXPECT_EQ(centres.size(), c.bad < kCount ? 0u : kCount);
                // The word on radii comes with the centres, and holds: a stone is the four members.
                EXPECT_EQ(single_radius, c.bad == kCount);
                for (const json& stone : stones) {
                    ASSERT_EQ(stone.size(), 4u);
                    ASSERT_TRUE(stone.contains("color") && stone.contains("sourceColorId") && stone.contains("x") &&
                                stone.contains("y"));
                }
                // The stage that ends before its palette leaves no part inspected.
                if (processors == 1 || settings["mode"] == "single") {
                    EXPECT_EQ(ahead, nullptr);
                } else {
                    std::vector<UnitPoint> units;
                    for (const json& stone : stones)
                        units.push_back({mm_to_units(stone["x"].get<double>()), mm_to_units(stone["y"].get<double>())});
                    const std::optional<GridInspectionAhead> whole = inspect_grid_ahead(units, physical, nullptr);
                    ASSERT_TRUE(whole.has_value());
                    ASSERT_NE(ahead, nullptr);
                    EXPECT_EQ(ahead->report->dump(), whole->report->dump());
                    EXPECT_EQ(ahead->collisions, whole->collisions);
                    EXPECT_EQ(ahead->units, whole->units);
                    EXPECT_EQ(ahead->positions, whole->positions);
                }
                for (std::size_t i = 0; i < centres.size(); ++i) {
                    ASSERT_EQ(centres[i].x, stones[i]["x"].get<double>()) << i;
                    ASSERT_EQ(centres[i].y, stones[i]["y"].get<double>()) << i;
                }
                // The units come with the centres when every centre is on the grid, each its own stone's.
                ASSERT_EQ(handed_units.size(), c.on_grid ? centres.size() : 0u);
                for (std::size_t i = 0; i < handed_units.size(); ++i) {
                    ASSERT_EQ(handed_units[i].x, mm_to_units(stones[i]["x"].get<double>())) << i;
                    ASSERT_EQ(handed_units[i].y, mm_to_units(stones[i]["y"].get<double>())) << i;
                }
                if (!first_stones) {
                    first_stones = stones;
                    first_mask_bits = (*result)["maskBits"];
                    if (colouring.raster == &frame.red) {
                        // The one cluster's id on every stone, set whether its block was made before
                        // the palette settled it or after.
                        const json& clusters = (*result)["colorAnalysis"]["clusters"];
                        ASSERT_EQ(clusters.size(), 1u);
                        ASSERT_TRUE(clusters[0]["id"].is_string());
                        for (const json& stone : stones) {
                            ASSERT_EQ(stone["color"], 0u);
                            ASSERT_EQ(stone["sourceColorId"], clusters[0]["id"]);
                        }
                    } else if (settings["mode"] == "auto") {
                        // Both colours are in the list, so a stone's colour and id come from its own place.
                        EXPECT_NE(stones[1]["color"], stones[200]["color"]);
                        EXPECT_NE(stones[1]["sourceColorId"], stones[200]["sourceColorId"]);
                    } else {
                        EXPECT_EQ(stones[kCount - 1]["sourceColorId"], "src-single");
                    }
                    continue;
                }
                EXPECT_EQ(stones, *first_stones);
                EXPECT_EQ(stones.dump(), first_stones->dump());
                EXPECT_EQ((*result)["maskBits"], *first_mask_bits);
            }
        }
    }
}

// What the engine says it wrote into its stones is what they hold: the very array of the record's
// `stones`, each stone exactly the four members, its colour the unsigned index and its centre the
// doubles, bit for bit.
void expect_written_as_held(const WrittenStones& written, const json& stones) {
    ASSERT_TRUE(stones.is_array());
    ASSERT_EQ(written.stones, static_cast<const void*>(stones.get_ptr<const json::array_t*>()));
    ASSERT_EQ(written.centres.size(), stones.size());
    ASSERT_EQ(written.colors.size(), stones.size());
    for (std::size_t i = 0; i < stones.size(); ++i) {
        const json& stone = stones[i];
        ASSERT_EQ(stone.size(), 4u) << i;
        ASSERT_TRUE(stone["color"].is_number_unsigned()) << i;
        ASSERT_EQ(stone["color"].get<std::uint64_t>(), written.colors[i]) << i;
        ASSERT_TRUE(stone["sourceColorId"].is_string()) << i;
        ASSERT_TRUE(stone["x"].is_number_float() && stone["y"].is_number_float()) << i;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(stone["x"].get<double>()), std::bit_cast<std::uint64_t>(written.centres[i].x))
            << i;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(stone["y"].get<double>()), std::bit_cast<std::uint64_t>(written.centres[i].y))
            << i;
    }
}

// The stones as written come with the record when the finalisation keeps every stone as it was
// made, whichever way the stones took their colours (beside the palette before or after it settled
// them, or after the stage) and on any number of workers; a finalisation that moves stones, or
// answers with stones of its own (even equal ones), leaves the record unwritten.
TEST(FieldFillEngine, TheStonesAsWrittenComeWithTheRecordOfStonesKept) {
    constexpr std::size_t kCount = 5'003;
    const ColouredFrame frame;
    const PhysicalSettings& physical = frame.physical;
    const std::vector<Colouring>& colourings = frame.colourings;
    // Stones 2.5 mm apart, 2.1 mm at the least: on the grid or a hundred-thousandth off it the
    // finaliser keeps them; with the second stone of every row 0.0004 mm too close to the first,
    // it moves them apart.
    const auto placed = [](double off, double closer) {
        return [off, closer](const PlacementFields&, std::uint64_t, std::uint64_t, const PhysicalSettings&, double,
                             const CancelFlag&, std::size_t) -> std::expected<PlacementResult, std::string> {
            PlacementResult out;
            for (std::size_t i = 0; i < kCount; ++i)
                out.points.push_back(SeedPoint{1.0 + 2.5 * static_cast<double>(i % 230) + off * static_cast<double>(i % 7),
                                               1.0 + 2.5 * static_cast<double>(i / 230)});
            for (std::size_t i = 1; i < kCount; i += 230) out.points[i].x -= closer;
            return out;
        };
    };
    const auto own_copy = [](PrecisionRequest request, const CancelFlag&) -> std::expected<json, std::string> {
        return json{{"points", *request.points}, {"metrics", {{"final", {{"pass", true}}}}}};
    };
    struct Case {
        const char* name;
        double off;
        double closer;
        bool copy;     // the finalisation answers with a copy of the stones
        bool written;  // the record is written
    };
    const Case cases[] = {{"kept on the grid", 0.0, 0.0, false, true},
                          {"kept off the grid", 1e-5, 0.0, false, true},
                          {"moved apart", 0.0, 0.4004, false, false},
                          {"copied", 0.0, 0.0, true, false}};
    for (const Case& c : cases) {
        for (const Colouring& colouring : colourings) {
            for (const std::size_t processors : {1, 3, 8}) {
                SCOPED_TRACE(std::string(c.name) + ", " + colouring.name + ", " + std::to_string(processors));
                FilledV5Stages stages = default_filled_v5_stages();
                stages.processors = processors;
                stages.place = placed(c.off, c.closer);
                if (c.copy) stages.finalize = own_copy;
                WrittenStones written;
                const RgbaRaster& r = *colouring.raster;
                const auto result = generate_filled_nextgen_v5(r.rgba, r.mask, r.w, r.h, physical, 65.0,
                                                               colouring.settings, 7, nullptr, 0.0, stages, &written);
                ASSERT_TRUE(result.has_value()) << result.error();
                ASSERT_EQ((*result)["stones"].size(), kCount);
                if (!c.written) {
                    EXPECT_EQ(written.stones, nullptr);
                    EXPECT_TRUE(written.centres.empty() && written.colors.empty());
                    continue;
                }
                expect_written_as_held(written, (*result)["stones"]);
            }
        }
    }
    // The placement core's own stones, from its exact stage, on the program's workers.
    const RgbaRaster blocks = anti_aliased_blocks();
    WrittenStones written;
    const auto result = generate_filled_nextgen_v5(blocks.rgba, blocks.mask, blocks.w, blocks.h, frame_40_30(), 65.0,
                                                   json::object(), 9, nullptr, 0.0, default_filled_v5_stages(), &written);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_GT((*result)["stones"].size(), 40u);
    expect_written_as_held(written, (*result)["stones"]);
}

TEST(FieldFillEngine, CancelledBeforeTheCallDoesNoWork) {
    const RgbaRaster r = two_halves();
    EngineRun run;
    const CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    const auto result = run(r, json::object(), frame_40_30(), cancel);
    EXPECT_EQ(result.error(), "Native NextGen V4 generation cancelled");
    EXPECT_EQ(*run.placement.calls, 0);
}

struct OriginalCase {
    const char* settings;
    bool original;
};

TEST(FieldFillEngine, OriginalFlagsAndSettingsCopy) {
    const RgbaRaster r = two_halves();
    EngineRun run;
    const OriginalCase cases[] = {
        {R"({"originalMode70": false, "mode": "original"})", true},
        {R"({"originalMode70": true, "mode": "auto"})", true},
        {R"({"mode": "Original"})", false},
        {R"({"originalMode70": "true"})", false},
    };
    for (const OriginalCase& c : cases) {
        const auto result = run(r, json::parse(c.settings));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ((*result)["v4OriginalApplied"], c.original) << c.settings;
        EXPECT_EQ((*result)["preservePalette70"], c.original) << c.settings;
    }
    // Single colour: no clusters, so the settings keep their own and every stone is "src-single".
    const auto single = run(r, json::parse(R"({"mode": "single", "clusters": [1, 2]})"));
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ((*single)["sourceColorSettings"]["clusters"], json::parse("[1, 2]"));
    EXPECT_EQ((*single)["colorAnalysis"]["clusters"], json::array());
    EXPECT_EQ((*single)["colorAnalysis"]["detectedRegime"], "single");
    for (const json& s : (*single)["stones"]) EXPECT_EQ(s["sourceColorId"], "src-single");
    // Settings that are no object are copied unchanged.
    for (const char* text : {"[3, 4]", "\"fill\"", "null"}) {
        const auto result = run(r, json::parse(text));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ((*result)["sourceColorSettings"], json::parse(text));
    }
}

TEST(FieldFillEngine, Timings) {
    const RgbaRaster r = two_halves();
    EngineRun run;
    const auto prepared = run(r, json::object(), frame_40_30(), nullptr, 40.0);
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ((*prepared)["qaEngineTimings"]["maskPrepMs"], 40.0);
    EXPECT_GE((*prepared)["qaEngineTimings"]["totalEngineMs"].get<double>(), 40.0);
    const auto unknown = run(r, json::object(), frame_40_30(), nullptr, std::numeric_limits<double>::quiet_NaN());
    ASSERT_TRUE(unknown.has_value());
    EXPECT_TRUE((*unknown)["qaEngineTimings"]["maskPrepMs"].is_null());
    EXPECT_TRUE((*unknown)["qaEngineTimings"]["totalEngineMs"].is_null());
}

TEST(FieldFillEngine, FailuresOfTheStagesPassThrough) {
    const RgbaRaster r = two_halves();
    EngineRun run;
    PhysicalSettings wide = frame_40_30();
    wide.width = 601;
    EXPECT_EQ(run(r, json::object(), wide).error(), "Unsupported native physical settings");

    EngineRun refused;
    refused.stages.place = [](const PlacementFields&, std::uint64_t, std::uint64_t, const PhysicalSettings&, double,
                              const CancelFlag&, std::size_t) -> std::expected<PlacementResult, std::string> {
        return std::unexpected(std::string("Filled skeleton recovery cancelled"));
    };
    EXPECT_EQ(refused(r, json::object()).error(), "Filled skeleton recovery cancelled");

    for (const char* finalized : {R"({"points": [], "metrics": {"final": {"pass": false}}})",
                                  R"({"points": [], "metrics": {"final": {"pass": 1}}})",
                                  R"({"points": [], "metrics": {}})", R"({"points": []})"}) {
        EngineRun failing;
        failing.stages.finalize = [&](PrecisionRequest request, const CancelFlag&) -> std::expected<json, std::string> {
            EXPECT_EQ(request.schema, 1u);
            EXPECT_EQ(request.algorithm, "precision57b-v1");
            EXPECT_TRUE(request.enabled);
            EXPECT_EQ(request.max_movement_mm, 0.001);
            EXPECT_FALSE(request.paths.has_value());
            EXPECT_EQ(request.points->size(), 70u);
            return json::parse(finalized);
        };
        EXPECT_EQ(failing(r, json::object()).error(), "NextGen V4 failed native precision57b validation") << finalized;
    }

    const RgbaRaster shorter(10, 10);
    const std::vector<std::uint8_t> short_mask(99, 1);
    EXPECT_EQ(generate_filled_nextgen_v5(shorter.rgba, short_mask, 10, 10, frame_40_30(), 65.0, json::object(), 1,
                                         nullptr, 0.0, run.stages)
                  .error(),
              "Native NextGen V4 raster size mismatch");
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

// Three flat blocks (red, blue, yellow) side by side on a transparent background, each step between
// them drawn as one anti-aliased column; 10 pixels per mm.
RgbaRaster anti_aliased_blocks() {
    RgbaRaster r(400, 300);
    r.fill(20, 30, 140, 270, color_test::kRed).fill(140, 30, 260, 270, color_test::kBlue);
    r.fill(260, 30, 380, 270, color_test::kYellow);
    const auto blend = [](color_test::Rgb8 p, color_test::Rgb8 q) {
        return color_test::Rgb8{static_cast<std::uint8_t>((p.r + q.r) / 2), static_cast<std::uint8_t>((p.g + q.g) / 2),
                                static_cast<std::uint8_t>((p.b + q.b) / 2)};
    };
    r.fill(139, 30, 140, 270, blend(color_test::kRed, color_test::kBlue));
    r.fill(259, 30, 260, 270, blend(color_test::kBlue, color_test::kYellow));
    return r;
}

TEST(FieldFillEngine, EndToEndWithThePlacementCore) {
    const RgbaRaster r = anti_aliased_blocks();
    const auto result =
        generate_filled_nextgen_v5(r.rgba, r.mask, r.w, r.h, frame_40_30(), 65.0, json::object(), 9, nullptr, 0.0);
    ASSERT_TRUE(result.has_value()) << result.error();
    const json& rec = *result;
    EXPECT_EQ(rec["nativeContract"], "prepared-filled-editor70z-v1");
    EXPECT_EQ(rec["precision57b"]["final"]["pass"], true);
    const json& stones = rec["stones"];
    ASSERT_GT(stones.size(), 40u);
    ASSERT_LE(stones.size(), 50000u);
    std::vector<std::string> palette = rec["palette"].get<std::vector<std::string>>();
    std::sort(palette.begin(), palette.end());
    EXPECT_EQ(palette, (std::vector<std::string>{"#2874cf", "#d32f2f", "#f2cf24"}));
    EXPECT_EQ(decode_base64_strict(rec["maskBits"].get<std::string>())->size(), 400u * 300u / 8u);
    const std::vector<std::string> order = rec["palette"].get<std::vector<std::string>>();
    for (const json& s : stones) {
        const double x = s["x"].get<double>();
        const char* expected = x < 13.0 ? "#d32f2f" : (x > 15.0 && x < 25.0 ? "#2874cf" : (x > 27.0 ? "#f2cf24" : ""));
        if (*expected != 0) {
            EXPECT_EQ(order[s["color"].get<std::size_t>()], expected) << x;
        }
        EXPECT_GE(x, 2.0 - 1e-9);
        EXPECT_LE(x, 38.0 + 1e-9);
    }
}

}  // namespace
}  // namespace corv

namespace corv {
namespace {

TEST(FieldFillEngine, DegenerateRastersGiveNoStones) {
    for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{0, 0}, {2, 1}, {1, 40}, {40, 2}}) {
        RgbaRaster r(w, h);
        if (w * h > 0) r.fill_all(color_test::kRed);
        const auto result =
            generate_filled_nextgen_v5(r.rgba, r.mask, w, h, frame_40_30(), 65.0, json::object(), 1, nullptr, 0.0);
        ASSERT_TRUE(result.has_value()) << w << "x" << h << ": " << result.error();
        EXPECT_EQ((*result)["stones"], json::array());
        EXPECT_EQ((*result)["palette"], json::parse(R"(["#181818"])"));
        EXPECT_EQ((*result)["colorAnalysis"]["detectedRegime"], "single");
    }
}

}  // namespace
}  // namespace corv
