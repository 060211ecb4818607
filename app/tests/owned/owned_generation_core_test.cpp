/*
 * Runs a generation from its request to its finished layout and checks the stages between: the
 * route chosen from mode and engine name, the prepared pipeline, the filled engine, the reader
 * beside it, and the manual workflow that closes a run. CoreTest holds a table of engine doubles
 * that record what they receive, so a test alters fixture fields, builds a run with make_run and
 * passes both to run_owned_generation. Lettering rasters enter through
 * begin_owned_generation_from_settings and meet the same doubles. Two tests use the program's own
 * engines to check real stones. Concurrent steps meet through atomic flags with a bounded wait.
 */
#include "owned/owned_generation_core.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/reason.hpp"
#include "editing/manual_workflow.hpp"
#include "owned/owned_generation_engines.hpp"
#include "owned/owned_source_frame.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// Width, height, diameter, holeExtra, gap and density repeat the PhysicalSettings in frame_source,
// and white repeats the 245 of its SourceSettings. Change them together, so that a run describes
// the same layout in its options and in its source. The mode here takes part in the choice of
// route; the source's own mode stays "fill" in the runs that make_run builds.
json plain_options(const char* mode) {
    return {{"width", 200},  {"height", 100},   {"size", "SS10"}, {"diameter", 2.8}, {"holeExtra", 0.2},
            {"gap", 0.6},    {"density", 100},  {"edge", 35},     {"mode", mode},    {"ignoreWhite", true},
            {"white", 245}};
}

// The mode arrives as json so that a case table can pass its json field straight through. No
// pendingAuto147 key is set here: a test about pending automatic colours has to add it.
json color_settings(json mode = "single") {
    return {{"mode", std::move(mode)}, {"maxColors", 5}, {"singleColor", "#112233"}, {"foreground70d", "artwork"}};
}

// Builds a 100 x 50 pixel source, the same 2:1 shape as the 200 x 100 layout of plain_options. The
// source stage accepts it although its long side is not the 1000 pixels that owned_source_frame
// gives, which keeps the runs small.
SourcePreparationRequest frame_source(std::uint64_t width = 100, std::uint64_t height = 50) {
    SourcePreparationRequest source;
    source.schema = 1;
    source.job_id = 42;
    source.preparation = "source70y-v1";
    source.width = width;
    source.height = height;
    // Both settings structs are filled by position, so two swapped numbers would still compile and
    // quietly change every run built on this source.
    source.physical = PhysicalSettings{200, 100, 2.8, 0.2, 0.6, 100, 0, 0, ""};
    source.settings = SourceSettings{220, 0, 0, 245, true, false, 1, 65};
    source.mode = "fill";
    // White with a dark square in the middle.
    source.rgba.assign(width * height * 4, 255);
    // Integer division sets the edges. At 100 x 50, y runs from 12 to 36 and x from 25 to 74, a
    // block of 50 x 25 pixels. Only the three colour channels are cleared; alpha keeps its 255, so
    // the square is opaque black rather than a hole.
    for (std::uint64_t y = height / 4; y < 3 * height / 4; ++y)
        for (std::uint64_t x = width / 4; x < 3 * width / 4; ++x)
            for (int c = 0; c < 3; ++c) source.rgba[(y * width + x) * 4 + c] = 0;
    return source;
}

// Builds a complete run that the engines accept. Session 7 and revision 3 come back in the
// prepared identity as "owned-7" and "owned-7-source-3", so changing them here breaks RouteChoice.
// `configured` sets saved_colors, which decides whether a pendingAuto147 setting is honoured. The
// source stays the same whatever mode the options name.
GenerationRun make_run(json options, std::string engine, json settings = color_settings(), bool configured = true) {
    GenerationRun run;
    run.context.owner = "main";
    run.context.single_color = "#112233";
    run.context.stones = make_shared_json(json::array({{{"x", 1}, {"y", 2}, {"color", 0}}}));
    run.context.layers = make_shared_json(json::array({{{"color", "#112233"}, {"hidden", false}}}));
    run.context.source = make_shared_json(json{{"type", "image"}});
    run.context.options = make_shared_json(options);
    run.context.color_settings = make_shared_json(settings);
    run.context.session = 7;
    run.context.revision = 3;
    run.context.saved_colors = configured;
    run.source = frame_source();
    run.engine = std::move(engine);
    run.started = std::chrono::steady_clock::now();
    run.cancel = make_cancel_flag();
    // Larger than 32 bits can hold, so a job number narrowed on its way to the pipeline's identity
    // would no longer compare equal in RouteChoice.
    run.job = 4'000'000'000'009ULL;
    return run;
}

// What the prepared-route double saw.
struct PipelineLog {
    // Goes up in the double's constructor and down in its destructor, so 0 after a run means that
    // the run destroyed its pipeline. The log is shared because it has to outlive the double that
    // writes to it.
    int live = 0;
    int created = 0;
    int released = 0;
    Identity identity;
    ColorAnalysisRequest request;
    bool pending = false;
    std::optional<std::string> automatic_mode;
    PreparedFinalization input;
};

// Answers with values fixed at construction and writes its arguments to the shared log. Only
// finalize can be made to fail; create and map_colors succeed whatever they are given, so a test
// provokes a failure there through the shape of the json they return, such as a handle that is not
// an unsigned integer.
class PipelineDouble final : public PreparedGenerationPipeline {
public:
    PipelineDouble(std::shared_ptr<PipelineLog> log, json created, std::expected<json, std::string> finalized,
                   json mapped)
        : log_(std::move(log)), created_(std::move(created)), finalized_(std::move(finalized)),
          mapped_(std::move(mapped)) {
        ++log_->live;
    }
    ~PipelineDouble() override { --log_->live; }
    json source_preparation(const SourcePreparationRequest& source) override {
        return {{"width", source.width}, {"height", source.height}};
    }
    json color_analysis_request(const ColorAnalysisRequest& request) override {
        return {{"limit", request.limit}, {"mathProfile", request.math_profile}};
    }
    // The identity and the request are copied into the log because the caller's objects need not
    // survive the run, while the tests look at them afterwards.
    std::expected<json, std::string> create(const Identity& identity, SourcePreparationRequest,
                                            const ColorAnalysisRequest& request, const CancelFlag&) override {
        log_->identity = identity;
        log_->request = request;
        ++log_->created;
        return created_;
    }
    std::expected<json, std::string> map_colors(std::uint64_t, const Identity&, bool pending,
                                                const std::optional<std::string>& automatic_mode) override {
        log_->pending = pending;
        log_->automatic_mode = automatic_mode;
        return mapped_;
    }
    // The input is recorded before the prepared answer is returned, so the log shows what finalize
    // was given even when that answer is an error.
    std::expected<json, std::string> finalize(std::uint64_t, const Identity&, const PreparedFinalization& input,
                                              const CancelFlag&, MonotonicInstant) override {
        log_->input = input;
        return finalized_;
    }
    // Counted apart from destruction: a run has to release its handle and also destroy the
    // pipeline, and the tests check the two separately.
    void release(std::uint64_t, const Identity&) override { ++log_->released; }

private:
    std::shared_ptr<PipelineLog> log_;
    json created_;
    std::expected<json, std::string> finalized_;
    json mapped_;
};

// Fixture whose fields are the answers of the doubles. The lambdas of SetUp capture `this` and
// read the fields when they are called, so a test may change `created`, `finalized`, `mapped` or
// `filled_result` between two runs without installing the engines again. The counters and the log
// are not reset between runs; a test that runs more than once clears what it counts.
struct CoreTest : ::testing::Test {
    std::shared_ptr<PipelineLog> log = std::make_shared<PipelineLog>();
    json created = {{"handle", 3}, {"nativeSourceMS", 2.5}};
    std::expected<json, std::string> finalized =
        json{{"stones", json::array({{{"x", 1}, {"y", 1}, {"color", 0}}})},
             {"palette", {"#112233"}},
             {"qaEngineTimings", {{"placementMs", 4.0}, {"colorMs", 1.0}, {"finalizeMs", 2.0}}}};
    json mapped = {{"mode", "auto"}, {"pendingAuto147", true}, {"maxColors", 8}};
    json filled_result = {{"stones", json::array({{{"x", 1}, {"y", 1}, {"color", 0}}})},
                          {"palette", {"#112233"}},
                          {"sourceColorSettings", {{"mode", "single"}, {"fromEngine", true}}}};
    json workflow;  // the last workflow request
    SharedJson lent_stones;  // and the stones it was lent
    int filled_calls = 0;
    GenerationEngines engines;

    void SetUp() override {
        // A new double is made for each call, with copies of the fields as they are at that
        // moment.
        engines.prepared = [this] { return std::make_unique<PipelineDouble>(log, created, finalized, mapped); };
        // The two expectations hold for each run that reaches this double: the mask has one entry
        // per source pixel, 5000 for the 100 x 50 source, and pendingAuto147 has been taken out of
        // the settings before the engine sees them.
        engines.filled = [this](const FilledEngineCall& call) -> std::expected<json, std::string> {
            ++filled_calls;
            EXPECT_EQ(call.mask.size(), call.source.width * call.source.height);
            EXPECT_FALSE(call.color_settings.contains("pendingAuto147"));
            return filled_result;
        };
        // Returns the engine's result unchanged. Whatever a test then finds in the final result
        // beyond that, such as the colour math profile or the two timings, was added by the core.
        engines.manual_workflow = [this](const json& w, SharedJson stones, std::shared_ptr<PreviousStonesAhead>, std::shared_ptr<const WrittenStones>, const CancelFlag&) -> std::expected<json, std::string> {
            workflow = w;
            lent_stones = std::move(stones);
            return w.at("core").at("result");
        };
    }
};

TEST(OwnedGenerationEngine, ContractForMode) {
    EXPECT_EQ(engine_contract_for_mode("outline").value_or(""), "outline_v265");
    EXPECT_EQ(engine_contract_for_mode("contour").value_or(""), "gm06-v5-final-native-rect-v1");
    EXPECT_EQ(engine_contract_for_mode("fill").value_or(""), "nextgen_v5");
    EXPECT_EQ(engine_contract_for_mode("silhouette").value_or(""), "nextgen_v5");
    // An absent mode, an unknown one, a different case and a trailing space are all refused alike:
    // names are matched exactly, with no trimming or folding.
    for (auto mode : {std::optional<std::string_view>(), std::optional<std::string_view>("spray"),
                      std::optional<std::string_view>("Fill"), std::optional<std::string_view>("fill ")}) {
        EXPECT_EQ(reason(engine_contract_for_mode(mode)), "This generation mode is unavailable for this source.");
    }
}

// The longer side becomes 1000 pixels and the other keeps the proportion, rounded to the nearest
// pixel and never below 1. For 100 x 300 the width is 100 / 300 * 1000 = 333.3, so 333; for 600 x
// 10 the height is 16.7, so 17.
TEST(OwnedSourceFrame, LongSideIsOneThousandPixels) {
    struct Case {
        double width, height;
        OwnedSourceFrame frame;
    };
    // Not a number has no proportion to keep, yet the frame must still have usable sides: a NaN
    // width beside a height of 10 gives 1 x 1000. Zero and negative sides likewise end at 1 pixel
    // instead of reaching an unsigned size.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case c : {Case{254, 127, {1000, 500}}, Case{100, 300, {333, 1000}}, Case{200, 200, {1000, 1000}},
                         Case{1000, 0.1, {1000, 1}}, Case{200, 50, {1000, 250}}, Case{50, 200, {250, 1000}},
                         Case{600, 10, {1000, 17}}, Case{1000, 0.4, {1000, 1}}, Case{2000, 1, {1000, 1}}, Case{3000, 1, {1000, 1}},
                         Case{0, 0, {1000, 1}}, Case{nan, 10, {1, 1000}}, Case{10, -5, {1000, 1}}}) {
        EXPECT_EQ(owned_source_frame(c.width, c.height), c.frame) << c.width << " x " << c.height;
    }
}

// Checks which pairs of mode and engine lead where. The engine name weighs as much as the mode:
// "fill" goes to the filled engine with nextgen_v5 but to the prepared pipeline with outline_v265.
// A pair that does not belong together, such as "contour" with nextgen_v5, is refused although
// both names are known.
TEST_F(CoreTest, RouteChoice) {
    struct Case {
        const char* mode;
        const char* engine;
        const char* strategy;  // "" for the filled route, "-" for a refusal
    };
    const Case cases[] = {
        {"fill", "nextgen_v5", ""},
        {"silhouette", "nextgen_v1", ""},
        {"fill", "outline_v265", "integrated-packed70w-v1"},
        {"outline", "outline_v265", "outline-generation70w-v1"},
        {"contour", "gm06-v5-final-native-rect-v1", "contour-generation70w-v1"},
        {"contour", "nextgen_v5", "-"},
        {"outline", "gm06-v5-final-native-rect-v1", "-"},
        {"fill", "nextgen_v4", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " / " + c.engine);
        *log = PipelineLog{};
        // This counter and the log carry over from the case before. Without the two resets, the
        // refusal check below would count the calls of earlier cases.
        filled_calls = 0;
        auto result = run_owned_generation(make_run(plain_options(c.mode), c.engine), engines);
        if (std::string_view(c.strategy) == "-") {
            EXPECT_EQ(reason(result), "Approved generation engine is unavailable.");
            // A refusal comes before any work: neither a pipeline handle nor a filled engine call
            // was made.
            EXPECT_EQ(log->created + filled_calls, 0);
            continue;
        }
        ASSERT_TRUE(result) << reason(result);
        EXPECT_EQ((*result)["qaEngine"], c.engine);
        if (*c.strategy == '\0') {
            EXPECT_EQ(filled_calls, 1);
            EXPECT_EQ((*result)["colorMathProfile70z"], "v8-rounded-static-rgb-v1");
            continue;
        }
        EXPECT_EQ(log->identity.strategy, c.strategy);
        EXPECT_EQ(log->identity.project_id, "owned-7");
        EXPECT_EQ(log->identity.source_identity, "owned-7-source-3");
        EXPECT_EQ(log->identity.project_revision, 3u);
        EXPECT_EQ(log->identity.job_id, 4'000'000'000'009ULL);
        const json framing = *log->identity.framing;
        // The framing carries only the settings that shape the mode's geometry: the stone size for
        // outline, the size and the edge for contour, and an empty object for "fill" on the
        // prepared route. Adding a key changes the identity, and so this comparison.
        const json expected_framing = std::string_view(c.mode) == "outline"   ? json{{"outlineSize", "SS10"}}
                                      : std::string_view(c.mode) == "contour" ? json{{"contourSize", "SS10"}, {"contourEdge", 35}}
                                                                              : json::object();
        EXPECT_EQ(framing, expected_framing);
        // On success too, the handle is released exactly once and the pipeline is gone by the time
        // the run returns.
        EXPECT_EQ(log->live, 0);
        EXPECT_EQ(log->released, 1);
    }
}

TEST_F(CoreTest, PreparedRouteRequestAndTimings) {
    // Options that are not an object: no mode, so only the outline engine takes the (prepared)
    // route; its assignment request then carries null for every copied setting, which the request
    // reader refuses before any pipeline exists.
    auto bare = run_owned_generation(make_run(json::array(), "outline_v265"), engines);
    EXPECT_EQ(reason(bare), "Invalid native single-color contract");
    EXPECT_EQ(log->created, 0);
    EXPECT_EQ(reason(run_owned_generation(make_run(json::array(), "nextgen_v5"), engines)),
              "Approved generation engine is unavailable.");

    auto result = run_owned_generation(make_run(plain_options("outline"), "outline_v265"), engines);
    ASSERT_TRUE(result) << reason(result);
    const json& timings = (*result)["qaEngineTimings"];
    EXPECT_EQ(timings["maskPrepMs"], 0);
    // The 2.5 is the nativeSourceMS of the create result, passed on under another key; placement
    // and finalisation come unchanged from the finalize answer.
    EXPECT_EQ(timings["distContourMs"], 2.5);
    EXPECT_EQ(timings["placementMs"], 4.0);
    EXPECT_EQ(timings["finalizeMs"], 2.0);
    // The reported colour time is the core's own preparation time plus the engine's 1.0. The
    // preparation time is measured and differs from run to run, so the test repeats the addition
    // instead of expecting a fixed number.
    EXPECT_EQ(timings["colorMs"].get<double>(), timings["colorPrepMs"].get<double>() + 1.0);
    for (const char* key : {"manualWorkflowMs", "totalNativeMs"}) EXPECT_TRUE(timings[key].is_number()) << key;
    // The eight are the seven keys read above and colorPrepMs. A new timing has to be counted
    // here.
    EXPECT_EQ(timings.size(), 8u);
    EXPECT_TRUE((*result)["colorMathProfile70z"].is_string());
    EXPECT_EQ(log->input.math_profile, (*result)["colorMathProfile70z"]);
    EXPECT_FALSE(log->input.color_settings->contains("pendingAuto147"));

    // A create result without nativeSourceMS counts the whole create time as colour preparation.
    created = {{"handle", 0}};
    auto without = run_owned_generation(make_run(plain_options("outline"), "outline_v265"), engines);
    ASSERT_TRUE(without) << reason(without);
    EXPECT_EQ((*without)["qaEngineTimings"]["distContourMs"], 0.0);
}

// The limit sent to the pipeline is maxColors only when the mode is "limited" and the value is a
// non-negative integer; otherwise it is 8. So 5 gives 5, while 2.5, -1 and an absent key give 8,
// and "auto" gives 8 even with 5 set. Zero is a valid limit and stays 0: it must not be taken for
// a missing value.
TEST_F(CoreTest, AssignmentLimit) {
    struct Case {
        json mode;
        json max_colors;  // null: absent
        std::uint64_t limit;
    };
    const Case cases[] = {{"limited", 5, 5}, {"limited", 2.5, 8}, {"limited", -1, 8}, {"limited", nullptr, 8},
                          {"auto", 5, 8},    {"limited", 0, 0}};
    for (const Case& c : cases) {
        json settings = color_settings(c.mode);
        // The key is erased rather than set to null, so that this case tests a setting that is
        // absent.
        if (c.max_colors.is_null()) settings.erase("maxColors");
        else settings["maxColors"] = c.max_colors;
        auto result = run_owned_generation(make_run(plain_options("outline"), "outline_v265", settings), engines);
        ASSERT_TRUE(result) << reason(result);
        EXPECT_EQ(log->request.limit, c.limit) << c.mode << " " << c.max_colors;
    }
}

TEST_F(CoreTest, PreparedHandleAndFinalisationFailures) {
    // A handle must be an unsigned integer in the json, so 3.0 is refused although its value is
    // whole. Zero is a valid handle: the run in PreparedRouteRequestAndTimings that returns handle
    // 0 succeeds.
    for (json handle : {json(3.0), json(-1), json("3"), json(nullptr)}) {
        created = {{"handle", handle}, {"nativeSourceMS", 1}};
        auto result = run_owned_generation(make_run(plain_options("contour"), "gm06-v5-final-native-rect-v1"), engines);
        EXPECT_EQ(reason(result), "Missing native prepared handle") << handle;
        EXPECT_EQ(log->live, 0);
    }
    created = {{"handle", 3}};
    finalized = std::unexpected(std::string("Prepared color math profile mismatch; layout retained"));
    // Cleared so that the count below belongs to the failing run alone. A failed finalize must
    // still release the handle, once, or the prepared data would stay behind.
    log->released = 0;
    auto failed = run_owned_generation(make_run(plain_options("contour"), "gm06-v5-final-native-rect-v1"), engines);
    EXPECT_EQ(reason(failed), "Prepared color math profile mismatch; layout retained");
    EXPECT_EQ(log->released, 1);
    EXPECT_EQ(log->live, 0);
    // Still null, so none of the failed runs reached the workflow; a refused layout is not passed
    // on.
    EXPECT_TRUE(workflow.is_null());

    // An array from map_colors is no settings object, and the run refuses it. `finalized` is set
    // back to a success first, so that the refusal cannot come from the failure installed above.
    mapped = json::array();
    finalized = json::object();
    EXPECT_EQ(reason(run_owned_generation(make_run(plain_options("outline"), "outline_v265"), engines)),
              "Missing native color settings");

    // Without the pipeline, the route refuses with the core's own sentence.
    engines.prepared = nullptr;
    EXPECT_EQ(reason(run_owned_generation(make_run(plain_options("outline"), "outline_v265"), engines)),
              "Approved generation engine is unavailable.");
}

TEST_F(CoreTest, PendingAutomaticColoursOnlyForConfiguredRuns) {
    json settings = color_settings("auto");
    settings["pendingAuto147"] = true;
    struct Case {
        bool configured;
        json pending;
        bool honoured;
    };
    // Pending colours are honoured only when the run has saved colours and pendingAuto147 is the
    // boolean true. The string "true" does not count, nor does a missing key.
    for (const Case& c : {Case{false, true, false}, Case{true, true, true}, Case{true, "true", false},
                          Case{true, nullptr, false}}) {
        json s = settings;
        if (c.pending.is_null()) s.erase("pendingAuto147");
        else s["pendingAuto147"] = c.pending;
        auto result =
            run_owned_generation(make_run(plain_options("outline"), "outline_v265", s, c.configured), engines);
        ASSERT_TRUE(result) << reason(result);
        EXPECT_EQ(log->pending, c.honoured);
        // When honoured, the settings in force are the ones map_colors returned, without the
        // pendingAuto147 mark that `mapped` carries. Otherwise they are the project's settings as
        // they stand, mark included.
        const json expected_cfg = c.honoured ? json{{"mode", "auto"}, {"maxColors", 8}} : s;
        EXPECT_EQ(workflow["core"]["cfg"], expected_cfg);
        EXPECT_EQ(workflow["currentCfg"], expected_cfg);
        // The old settings keep the project's values in both cases, so the workflow can tell what
        // was saved from what is now in force.
        EXPECT_EQ(workflow["core"]["oldCfg"], s);
    }
}

TEST_F(CoreTest, FilledRoute) {
    // No timings from the engine: only the two of the core.
    GenerationRun run = make_run(plain_options("fill"), "nextgen_v5");
    // Taken before the run is moved away, because the check below needs the same pointer that the
    // run was given.
    const SharedJson stones = run.context.stones;
    auto result = run_owned_generation(std::move(run), engines);
    ASSERT_TRUE(result) << reason(result);
    const json& timings = (*result)["qaEngineTimings"];
    EXPECT_EQ(timings.size(), 2u);
    EXPECT_TRUE(timings.contains("manualWorkflowMs"));
    EXPECT_TRUE(timings.contains("totalNativeMs"));
    EXPECT_EQ((*result)["colorMathProfile70z"], "v8-rounded-static-rgb-v1");
    // The workflow request as the manual workflow reads it.
    EXPECT_EQ(workflow["algorithm"], "manual70w-workflow-v1");
    EXPECT_EQ(workflow["core"]["algorithm"], "manual59-preserve70w-v1");
    // The settings that the engine reports take the place of the project's own; the fromEngine key
    // in `filled_result` exists to make the two distinguishable.
    EXPECT_EQ(workflow["core"]["cfg"], filled_result["sourceColorSettings"]);
    // The project's stones are lent, not copied: an empty array stands in for them.
    EXPECT_EQ(workflow["core"]["oldPoints"], json::array());
    EXPECT_EQ(lent_stones, stones);
    // Six of the eleven plain options are passed on. Size, edge, mode, ignoreWhite and white do
    // not reach the workflow.
    EXPECT_EQ(workflow["core"]["options"],
              (json{{"width", 200}, {"height", 100}, {"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0.6},
                    {"density", 100}}));
    EXPECT_EQ(workflow["cap"], 8);
    EXPECT_EQ(workflow["hasText"], false);
    EXPECT_EQ(workflow["prepared"], json::array());
    EXPECT_FALSE(workflow["core"].contains("undefinedToken"));

    // Engine timings are kept, the core's two added.
    filled_result["qaEngineTimings"] = {{"placementMs", 3.0}, {"totalNativeMs", -1}};
    auto kept = run_owned_generation(make_run(plain_options("silhouette"), "nextgen_v5"), engines);
    ASSERT_TRUE(kept) << reason(kept);
    EXPECT_EQ((*kept)["qaEngineTimings"]["placementMs"], 3.0);
    EXPECT_GE((*kept)["qaEngineTimings"]["totalNativeMs"].get<double>(), 0.0);

    // A saved profile of the other family.
    auto legacy = make_run(plain_options("fill"), "nextgen_v5");
    // The filled route works with "v8-rounded-static-rgb-v1". A project saved with another profile
    // is refused rather than recoloured with different arithmetic.
    legacy.context.color_math_profile = "v8-legacy-static-rgb-v1";
    EXPECT_EQ(reason(run_owned_generation(std::move(legacy), engines)),
              "Saved color profile belongs to a different generation route; layout retained");

    // Cancellation before the source stage.
    auto cancelled = make_run(plain_options("fill"), "nextgen_v5");
    raise_cancel_flag(cancelled.cancel);
    EXPECT_EQ(reason(run_owned_generation(std::move(cancelled), engines)), "Native NextGen V4 generation cancelled");

    // The source stage's own validation.
    auto invalid = make_run(plain_options("fill"), "nextgen_v5");
    // One byte short of the 100 x 50 x 4 = 20000 that the dimensions call for. The dimensions
    // themselves stay valid, so the refusal is due to the buffer length.
    invalid.source.rgba.pop_back();
    EXPECT_EQ(reason(run_owned_generation(std::move(invalid), engines)),
              "Unsupported native source contract/dimensions/mode");

    // Without the filled engine the route refuses.
    engines.filled = nullptr;
    EXPECT_EQ(reason(run_owned_generation(make_run(plain_options("fill"), "nextgen_v5"), engines)),
              "Approved generation engine is unavailable.");
}

// The program's filled engine leaves what it wrote into its stones for the workflow, which is handed
// it with those very stones and answers as it does when it reads them itself: on a layout that
// carries nothing and on one that carries a locked stone onto a new stone's place. The prepared
// route and an engine that writes no record hand none.
TEST_F(CoreTest, TheEnginesRecordOfItsStonesGoesWithItsStonesToTheWorkflow) {
    const GenerationEngines program = program_generation_engines();
    bool handed = false;
    bool describes = false;
    bool drop = false;  // the workflow is not handed the record
    engines.filled = program.filled;
    engines.previous_stones_ahead = program.previous_stones_ahead;
    // Wraps the program's workflow to look at its arguments before passing them on. The checks
    // have to come before the moves in the return, which empty `w` and `written`.
    engines.manual_workflow = [&](json w, SharedJson old_points, std::shared_ptr<PreviousStonesAhead> ahead,
                                  std::shared_ptr<const WrittenStones> written,
                                  const CancelFlag& cancel) -> std::expected<json, std::string> {
        handed = written != nullptr;
        const json* stones = w.at("core").at("result").is_object() ? &w["core"]["result"]["stones"] : nullptr;
        // The record names its stones by the address of their array, so it only describes them
        // while that array stays where it is. Moving the json keeps the address; copying it would
        // create another array, and the record would no longer belong to it.
        describes = written != nullptr && stones != nullptr && stones->is_array() &&
                    written->stones == static_cast<const void*>(stones->get_ptr<const json::array_t*>()) &&
                    written->centres.size() == stones->size();
        return program.manual_workflow(std::move(w), std::move(old_points), std::move(ahead),
                                       drop ? nullptr : std::move(written), cancel);
    };
    const auto run_with = [&](const json& project) {
        GenerationRun run = make_run(plain_options("fill"), "nextgen_v5");
        run.context.stones = make_shared_json(project);
        return run_owned_generation(std::move(run), engines);
    };
    // Keeps only the parts that make up the layout. The timings differ between any two runs and
    // would spoil the comparison.
    const auto laid_out = [](const json& result) {
        json kept = json::object();
        for (const char* key : {"stones", "palette", "manual59"})
            if (result.contains(key)) kept[key] = result[key];
        return kept;
    };
    auto fresh = run_with(json::array({{{"x", 1}, {"y", 2}, {"color", 0}}}));
    ASSERT_TRUE(fresh) << reason(fresh);
    const json& made = (*fresh)["stones"];
    // Also guards the index 37 used below, which must exist in the new layout.
    ASSERT_GT(made.size(), 100u);
    EXPECT_TRUE(handed && describes);
    json carrying = json::array({{{"x", 1}, {"y", 2}, {"color", 0}}});
    // Puts a locked stone exactly on the place of one the engine will lay, so that the workflow
    // has a conflict to settle. This relies on the engine laying the same stones when it gets the
    // same source again.
    carrying.push_back({{"x", made[37]["x"]}, {"y", made[37]["y"]}, {"color", 0}, {"locked", true}, {"glyph", "A"}});
    for (const json& project : {json::array({{{"x", 1}, {"y", 2}, {"color", 0}}}), carrying}) {
        SCOPED_TRACE(project.size());
        drop = false;
        auto with_record = run_with(project);
        ASSERT_TRUE(with_record) << reason(with_record);
        EXPECT_TRUE(handed && describes);
        drop = true;
        auto read_stones = run_with(project);
        ASSERT_TRUE(read_stones) << reason(read_stones);
        EXPECT_TRUE(json_equal_exact(laid_out(*with_record), laid_out(*read_stones)));
        // The project of one unlocked stone carries nothing over, so no manual59 entry appears;
        // the one of two stones contains the locked stone and has it.
        EXPECT_EQ(with_record->contains("manual59"), project.size() == 2);
    }

    // An engine that writes nothing hands nothing.
    engines.filled = [this](const FilledEngineCall&) -> std::expected<json, std::string> { return filled_result; };
    ASSERT_TRUE(run_with(json::array({{{"x", 1}, {"y", 2}, {"color", 0}}})));
    EXPECT_FALSE(handed);
    // Nor does the prepared route.
    handed = true;
    engines.manual_workflow = [&](json w, SharedJson, std::shared_ptr<PreviousStonesAhead>,
                                  std::shared_ptr<const WrittenStones> written,
                                  const CancelFlag&) -> std::expected<json, std::string> {
        handed = written != nullptr;
        return w.at("core").at("result");
    };
    ASSERT_TRUE(run_owned_generation(make_run(plain_options("outline"), "outline_v265"), engines));
    EXPECT_FALSE(handed);
}

// Waits up to a few seconds for `flag`; whether it was raised.
bool raised_soon(const std::atomic<bool>& flag) {
    // Five seconds bound the wait, so a step that never happens turns into a failed expectation
    // instead of a hanging test. The flag is read once more on return, which still counts one
    // raised just at the deadline.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!flag.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return flag.load();
}

// The project's stones are read for the workflow while the source stage and the engine run: the
// reader is lent the project's stones themselves and the workflow is handed what it read; an
// engine that fails stops the reader; with no stones to read there is no reader.
TEST_F(CoreTest, FilledRouteReadsTheProjectsStonesBesideTheEngine) {
    // A type that only this test creates, so that the cast further down can tell that the workflow
    // received what the reader returned.
    struct Read final : PreviousStonesAhead {};
    std::atomic<bool> engine_started{false};
    std::atomic<bool> reader_started{false};
    // Plain variables, although the reader writes some of them while the engine runs. Reading them
    // after the run is sound only because the run waits for the reader before it returns.
    bool engine_saw_reader = false;
    bool reader_saw_engine = false;
    bool reader_stopped = false;
    SharedJson read;
    int reads = 0;
    std::shared_ptr<PreviousStonesAhead> handed;
    bool engine_fails = false;
    engines.previous_stones_ahead = [&](SharedJson stones,
                                        const std::atomic<bool>& stop) -> std::shared_ptr<PreviousStonesAhead> {
        ++reads;
        read = std::move(stones);
        // Reader and engine each raise their own flag first and only then wait for the other's.
        // Were the two run one after the other, the first would wait out its time and record
        // false. Raising the flag after the wait would block both sides until the deadline.
        reader_started = true;
        reader_saw_engine = raised_soon(engine_started);
        // In the failing run the reader stays until it is told to stop, which shows that the
        // engine's failure reaches it rather than leaving it to finish by itself.
        if (engine_fails) reader_stopped = raised_soon(stop);
        return std::make_shared<Read>();
    };
    engines.filled = [&](const FilledEngineCall&) -> std::expected<json, std::string> {
        engine_started = true;
        engine_saw_reader = raised_soon(reader_started);
        if (engine_fails) return std::unexpected(std::string("engine failed"));
        return filled_result;
    };
    engines.manual_workflow = [&](const json& w, SharedJson, std::shared_ptr<PreviousStonesAhead> ahead,
                                  std::shared_ptr<const WrittenStones>, const CancelFlag&) -> std::expected<json, std::string> {
        handed = std::move(ahead);
        return w.at("core").at("result");
    };

    GenerationRun run = make_run(plain_options("fill"), "nextgen_v5");
    const SharedJson stones = run.context.stones;
    auto result = run_owned_generation(std::move(run), engines);
    ASSERT_TRUE(result) << reason(result);
    EXPECT_EQ(read, stones);
    EXPECT_TRUE(engine_saw_reader);
    EXPECT_TRUE(reader_saw_engine);
    ASSERT_TRUE(handed);
    EXPECT_NE(dynamic_cast<Read*>(handed.get()), nullptr);

    engine_fails = true;
    // Both flags are still raised from the first run; left so, the waits would end at once and
    // prove nothing.
    engine_started = false;
    reader_started = false;
    EXPECT_EQ(reason(run_owned_generation(make_run(plain_options("fill"), "nextgen_v5"), engines)), "engine failed");
    EXPECT_TRUE(reader_stopped);

    engine_fails = false;
    // An empty array and a value that is not an array both mean that there is nothing to read, so
    // no reader starts and the workflow receives no read-ahead.
    for (json project : {json::array(), json::object()}) {
        reads = 0;
        handed = nullptr;
        GenerationRun none = make_run(plain_options("fill"), "nextgen_v5");
        none.context.stones = make_shared_json(project);
        engine_started = false;
        reader_started = true;  // the engine does not wait for a reader that never comes
        ASSERT_TRUE(run_owned_generation(std::move(none), engines)) << project;
        EXPECT_EQ(reads, 0) << project;
        EXPECT_FALSE(handed) << project;
    }
}

// The engine's return hands the blocks of the project's stones the reader has not taken to the
// workflow, which reads them in its own wake: the workflow's answer is the one it gives without a
// reader whether the engine returns before the reader's first block, between its blocks or after
// its last; a cancel before the run, during the read or after it answers as a cancelled run; and
// the reader has always returned when the run does.
TEST_F(CoreTest, TheEngineHandsTheStonesLeftUnreadToTheWorkflow) {
    // Uses the real request reader and workflow in place of the double, because the point here is
    // that blocks left unread are picked up by them with the same outcome.
    engines.manual_workflow = [](json w, SharedJson old_points, std::shared_ptr<PreviousStonesAhead> ahead,
                                 std::shared_ptr<const WrittenStones>, const CancelFlag& cancel) -> std::expected<json, std::string> {
        auto request = take_manual_workflow_request(w, std::move(old_points), std::move(ahead));
        if (!request) return std::unexpected(std::string("Unsupported native retained preservation contract"));
        return run_manual_workflow(std::move(*request), cancel);
    };
    json project = json::array();
    for (std::size_t i = 0; i < 600; ++i)  // three blocks, the last short
        project.push_back({{"x", 3 + 3.2 * static_cast<double>(i % 60)}, {"y", 3 + 3.2 * static_cast<double>(i / 60)},
                           {"color", 0}});
    // The only locked stone is the very last one, in the last block. It is preserved only if the
    // read reaches the end, whoever reads it, so a lost block would show in the layout.
    project[599]["locked"] = true;
    // The first new stone at y = 50 lies clear of the old rows, which end at 31.8. The second
    // falls exactly on the locked stone and forces the workflow to choose between them.
    filled_result["stones"] = json::array({{{"x", 20}, {"y", 50}, {"color", 0}},
                                          {{"x", project[599]["x"]}, {"y", project[599]["y"]}, {"color", 0}}});
    const auto project_run = [&] {
        GenerationRun run = make_run(plain_options("fill"), "nextgen_v5");
        run.context.stones = make_shared_json(project);
        return run;
    };
    const auto layout_of = [](const json& result) {
        return json{{"stones", result.at("stones")}, {"palette", result.at("palette")},
                    {"manual59", result.value("manual59", json())}};
    };
    const GenerationEngines plain_engines = [&] {
        GenerationEngines e = engines;
        e.previous_stones_ahead = nullptr;
        return e;
    }();
    // The reference result, from the same engines without a reader. The uncancelled cases below
    // must match it in stones, palette and preserved count.
    const auto expected = run_owned_generation(project_run(), plain_engines);
    ASSERT_TRUE(expected) << reason(expected);
    ASSERT_EQ(expected->at("manual59"), (json{{"preserved", 1}}));

    enum class Returns { before_first_block, after_one_block, after_last_block };
    enum class Cancel { none, before_the_run, during_the_read, after_the_read };
    struct Case {
        const char* name;
        Returns returns;
        Cancel cancel;
        const char* failure;  // nullptr: the layout without a reader
    };
    const Case cases[] = {
        {"before the first block", Returns::before_first_block, Cancel::none, nullptr},
        {"after one block", Returns::after_one_block, Cancel::none, nullptr},
        {"after the last block", Returns::after_last_block, Cancel::none, nullptr},
        {"a cancel before the run", Returns::before_first_block, Cancel::before_the_run,
         "Native NextGen V4 generation cancelled"},
        {"a cancel during the read", Returns::after_one_block, Cancel::during_the_read,
         "Manual preservation cancelled"},
        {"a cancel after the read", Returns::after_last_block, Cancel::after_the_read,
         "Manual preservation cancelled"},
    };
    for (const Case& c : cases) {
        std::atomic<bool> blocks_read{false};
        std::atomic<bool> reader_returned{false};
        bool saw_stop = false;
        int readers = 0;
        engines.previous_stones_ahead = [&](SharedJson stones,
                                            const std::atomic<bool>& stop) -> std::shared_ptr<PreviousStonesAhead> {
            ++readers;
            std::shared_ptr<PreviousStonesAhead> ahead;
            if (c.returns == Returns::after_last_block) {
                // Reads all the blocks before returning. The stop flag does not cut this short,
                // because the engine holds back until blocks_read is raised.
                ahead = read_previous_stones_ahead(std::move(stones), stop);
            } else {
                ahead = start_previous_stones_ahead(std::move(stones));
                if (c.returns == Returns::after_one_block) {
                    EXPECT_TRUE(read_previous_stones_block(*ahead)) << c.name;
                }
            }
            blocks_read = true;
            // The reader stays here until the engine's return raises the stop flag, which happens
            // after success as well as failure. That fixes the number of blocks read at the moment
            // the engine returns.
            saw_stop = raised_soon(stop);
            reader_returned = true;
            return ahead;
        };
        engines.filled = [&](const FilledEngineCall& call) -> std::expected<json, std::string> {
            EXPECT_TRUE(raised_soon(blocks_read)) << c.name;
            // The engine raises the flag and still returns a good result, so the run carries on
            // and the cancel is left for a later stage to find.
            if (c.cancel == Cancel::during_the_read || c.cancel == Cancel::after_the_read)
                raise_cancel_flag(call.cancel);
            return filled_result;
        };
        GenerationRun run = project_run();
        if (c.cancel == Cancel::before_the_run) raise_cancel_flag(run.cancel);
        const auto result = run_owned_generation(std::move(run), engines);
        if (c.failure != nullptr) {
            EXPECT_EQ(reason(result), c.failure) << c.name;
        } else {
            ASSERT_TRUE(result) << c.name << ": " << reason(result);
            EXPECT_EQ(layout_of(*result), layout_of(*expected)) << c.name;
        }
        // A run cancelled beforehand never starts a reader, and then there is nothing to check
        // about its return or its stop flag.
        EXPECT_EQ(readers, c.cancel == Cancel::before_the_run ? 0 : 1) << c.name;
        if (readers == 1) {
            EXPECT_TRUE(reader_returned.load()) << c.name;
            EXPECT_TRUE(saw_stop) << c.name;
        }
    }
}

TEST_F(CoreTest, LetteringRaster) {
    // Builds a raster whose pixel size agrees with its millimetres, so each case departs from a
    // valid one only where it means to. The buffer is opaque white.
    auto raster = [](double w, double h, double gap, std::string mode, std::string size) {
        LetteringRaster r;
        r.width_mm = w;
        r.height_mm = h;
        r.gap_mm = gap;
        r.mode = std::move(mode);
        r.stone_size = std::move(size);
        const OwnedSourceFrame frame = owned_source_frame(w, h);
        r.width = frame.width;
        r.height = frame.height;
        r.rgba.assign(frame.width * frame.height * 4, 255);
        return r;
    };
    struct Case {
        LetteringRaster raster;
        std::string failure;
    };
    LetteringRaster short_buffer = raster(200, 50, 0.6, "fill", "SS10");
    short_buffer.rgba.pop_back();
    LetteringRaster wrong_frame = raster(200, 50, 0.6, "fill", "SS10");
    // For 200 x 50 the frame is 1000 x 250. The buffer is enlarged to suit the height of 251, so
    // width, height and buffer agree with each other and only the comparison with the expected
    // frame can refuse the raster.
    wrong_frame.height = 251;
    wrong_frame.rgba.resize(1000 * 251 * 4);
    // The rows mark the limits on both sides. A gap of 0.6 is accepted and 0.59 is not; 12 passes
    // the spacing check and 12.01 does not. A side of 10 is accepted and 9.99 is not; 600 is
    // accepted and 601 is not. Silhouette has an engine contract but is no lettering mode.
    const Case cases[] = {
        {raster(200, 50, 0.6, "fill", "SS8"), "Unsupported Text Studio stone size."},
        {raster(200, 50, 0.6, "spray", "SS10"), "This generation mode is unavailable for this source."},
        {raster(200, 50, 0.6, "silhouette", "SS10"), "Invalid lettering frame or spacing."},
        {raster(10, 10, 0.59, "fill", "SS10"), "Invalid lettering frame or spacing."},
        {raster(10, 10, 12.01, "fill", "SS10"), "Invalid lettering frame or spacing."},
        {raster(9.99, 10, 1, "fill", "SS10"), "Invalid lettering frame or spacing."},
        {raster(601, 10, 1, "fill", "SS10"), "Invalid lettering frame or spacing."},
        {raster(std::nan(""), 10, 1, "fill", "SS10"), "Invalid lettering frame or spacing."},
        {short_buffer, "Lettering raster does not match the project frame."},
        {wrong_frame, "Lettering raster does not match the project frame."},
        {raster(10, 10, 0.6, "fill", "SS10"), ""},
        // Passes the frame and raster checks; the source stage then refuses a 12 mm gap.
        {raster(10, 10, 12, "fill", "SS6"), "Unsupported native source settings"},
        {raster(50, 200, 1, "fill", "SS10"), ""},
        {raster(600, 10, 1, "fill", "SS10"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raster.mode + " " + std::to_string(c.raster.width_mm) + " x " +
                     std::to_string(c.raster.height_mm) + " gap " + std::to_string(c.raster.gap_mm));
        workflow = nullptr;
        auto result = begin_owned_generation_from_settings(c.raster, make_cancel_flag(), engines);
        EXPECT_EQ(reason(result), c.failure);
    }
    // The run: owner, job, session 0, the overridden template and the lettering colours.
    ASSERT_TRUE(begin_owned_generation_from_settings(raster(200, 50, 1.5, "fill", "SS6"), make_cancel_flag(), engines));
    const json& options = workflow["core"]["options"];
    EXPECT_EQ(options, (json{{"width", 200.0}, {"height", 50.0}, {"diameter", 2.0}, {"holeExtra", 0.2}, {"gap", 1.5},
                             {"density", 100}}));
    EXPECT_EQ(workflow["core"]["oldPoints"], json::array());
    EXPECT_EQ(workflow["core"]["oldCfg"]["allowedIds"], (json{"black", "purple", "orange", "green"}));
    EXPECT_EQ(workflow["core"]["oldCfg"]["pendingAuto147"], true);

    auto settings = lettering_generation_settings(raster(200, 50, 1.5, "contour", "SS10"), 2.8);
    ASSERT_TRUE(settings) << reason(settings);
    EXPECT_EQ(settings->size(), 35u);
    EXPECT_EQ((*settings)["width"], 200.0);
    // Checked separately because json compares 200 and 200.0 as equal, so the line above would
    // also pass with an integer.
    EXPECT_TRUE((*settings)["width"].is_number_float());
    EXPECT_EQ((*settings)["size"], "SS10");
    EXPECT_EQ((*settings)["mode"], "contour");
    EXPECT_EQ((*settings)["colors"], 8);
    EXPECT_EQ((*settings)["ignoreWhite"], false);
    EXPECT_EQ((*settings)["threshold"], 255);
    EXPECT_EQ((*settings)["text"], "SHINE");

    // Outline and contour rasters take the prepared route, whose pipeline the run identifies.
    ASSERT_TRUE(begin_owned_generation_from_settings(raster(200, 50, 1.5, "outline", "SS10"), make_cancel_flag(), engines));
    EXPECT_EQ(log->identity.job_id, 4'200'000'000'001ULL);
    // The lettering run has session 0, and the project id is built from the session just as
    // session 7 gives "owned-7".
    EXPECT_EQ(log->identity.project_id, "owned-0");
    EXPECT_TRUE(log->pending);  // configured, pending automatic colours
    EXPECT_EQ(log->automatic_mode, "auto");  // found in the lettering, whatever its analysis finds
}

// Lettering laid by the program's engines: its stones come out in the letters' nearest stone
// colours whatever the mode, in one colour as in two, never in the lettering settings' stand-in
// single colour. A 100 x 40 mm frame (1000 x 400 pixels), transparent, with an L and an I.
TEST(LetteringRasterColors, LettersKeepTheirColorsInEveryMode) {
    const GenerationEngines engines = program_generation_engines();
    using Rgb = std::array<std::uint8_t, 3>;
    const auto lettering = [](const std::string& mode, Rgb l, Rgb i) {
        LetteringRaster r{.width_mm = 100, .height_mm = 40, .gap_mm = 0.6, .mode = mode, .stone_size = "SS10",
                          .width = 1000, .height = 400, .rgba = {}};
        r.rgba.assign(1000 * 400 * 4, 0);
        const auto block = [&](int x0, int y0, int x1, int y1, Rgb c) {
            for (int y = y0; y < y1; ++y) {
                for (int x = x0; x < x1; ++x) {
                    std::uint8_t* px = r.rgba.data() + (static_cast<std::size_t>(y) * 1000 + x) * 4;
                    px[0] = c[0], px[1] = c[1], px[2] = c[2], px[3] = 255;
                }
            }
        };
        block(150, 60, 270, 340, l);
        block(150, 240, 450, 340, l);
        block(600, 60, 720, 340, i);
        return r;
    };
    // Collects the palette colours that stones really use. The palette may list more than are
    // laid, so the set is built from the stones.
    const auto colors_laid = [&](const std::string& mode, Rgb l, Rgb i) {
        std::set<std::string> used;
        auto result = begin_owned_generation_from_settings(lettering(mode, l, i), make_cancel_flag(), engines);
        EXPECT_TRUE(result) << mode << ": " << reason(result);
        // An expectation does not leave the lambda, and an assertion cannot be used in one that
        // returns a value, so the failed result has to be turned away here before it is
        // dereferenced.
        if (!result) return used;
        const json& palette = (*result)["palette"];
        // A stone's colour is an index into the palette. The checked access makes an index outside
        // the palette fail the test instead of reading past the end.
        for (const json& stone : (*result)["stones"]) used.insert(palette.at(stone.at("color").get<std::size_t>()));
        EXPECT_FALSE(used.empty()) << mode;
        return used;
    };
    const Rgb purple{0x76, 0x52, 0xbd};
    const Rgb orange{0xe0, 0x70, 0x20};
    struct Case {
        const char* name;
        Rgb l, i;
        std::set<std::string> filled;
    };
    // The letters' colours are deliberately not stone colours: #7652bd must come out as #7655c5
    // and #e07020 as #ff8800. With both letters purple exactly one colour may appear, and all
    // three modes must give the same set.
    const Case cases[] = {
        {"one colour", purple, purple, {"#7655c5"}},
        {"two colours", purple, orange, {"#7655c5", "#ff8800"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(colors_laid("fill", c.l, c.i), c.filled);
        EXPECT_EQ(colors_laid("outline", c.l, c.i), c.filled);
        EXPECT_EQ(colors_laid("contour", c.l, c.i), c.filled);
    }
}

}  // namespace
}  // namespace corv
