/*
 * Drives generation from a prepared source to a finished editor result, on real source and job
 * tables whose colour stages, and in most tests engines, are doubles that record what reached
 * them. A test prepares a source through GenerationDesk, which also stores the job record, then
 * asks either for the bare layout or for the whole job, which adds the finaliser's checks and
 * stamps. The table's functions point into the desk's doubles, so an engine reply changed after
 * preparing takes effect at the next call. A source is looked up by handle and identity together,
 * so a test that alters an identity after preparing must also alter the stored one to get past the
 * lookup. Time stands still unless a test passes another start or replaces the table's clock by a
 * queue of readings.
 */
#include "artwork/prepared_generation.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "artwork/prepared_fixture.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using prepared_fixture::PreparedInputs;
using prepared_fixture::prepared_inputs;

// Named both by the colour request, through inputs, and by the job record, in prepare. The
// finaliser refuses a job whose profile differs from its source's, so the two must stay one
// constant.
constexpr std::string_view kProfile = "rr22-portable-rounded-rgb-research-v1";

// Gives a success a text that no expected failure equals, so that comparing the reason also fails
// when a call that should be refused succeeds. error() may be read only when there is no value,
// hence the test first.
template <class T>
std::string reason(const std::expected<T, std::string>& r) {
    return r ? std::string("<success>") : r.error();
}

// The strategy each mode must come with, since the dispatch refuses a contour mode with the packed
// strategy and an outline mode with the contour one. The filled modes, "fill" and "silhouette",
// take the last return.
std::string_view strategy_of(std::string_view mode) {
    if (mode == "outline") return kOutlineStrategy;
    if (mode == "contour") return kContourStrategy;
    return "integrated-packed70w-v1";
}

// The disc in `mode` under the research profile, at detail 40, framed for SS10 contour stones.
PreparedInputs inputs(std::string_view mode, std::uint64_t job = 7) {
    PreparedInputs in = prepared_inputs(job, mode, strategy_of(mode), kProfile);
    in.source.settings.detail = 40;
    in.identity.framing = make_shared_json(json{{"contourEdge", 128}, {"contourSize", "SS10"}});
    // Rebuilt last: the policy is a JSON snapshot of the source, and the one prepared_inputs took
    // predates the detail of 40. With the old snapshot the identity and the source would disagree.
    in.identity.source_policy = make_shared_json(build_source_preparation_json(in.source));
    return in;
}

// The frame the real engines accept: a gap of 0.6 mm and a hole of 2.2 + 0.8 mm.
PreparedInputs engine_inputs(std::string_view mode, std::uint64_t job = 7) {
    // The gap and the extra hole are each held twice, by the source and by the colour request, and
    // are changed in pairs so that the two keep agreeing.
    PreparedInputs in = inputs(mode, job);
    in.source.physical.gap = 0.6;
    in.colors.gap = 0.6;
    in.source.physical.hole_extra = 0.8;
    in.colors.options.hole_extra = 0.8;
    // The snapshot made by inputs still holds the earlier gap and hole, so it is taken again after
    // the last change.
    in.identity.source_policy = make_shared_json(build_source_preparation_json(in.source));
    return in;
}

// The colour pipeline and the two engines stand in as doubles that record what they were given.
struct Doubles {
    std::size_t attributions = 0;
    std::size_t cluster_checks = 0;
    // The contents are copied during the call, so a test can compare them afterwards whatever
    // became of the buffer the engine was lent.
    std::vector<std::uint8_t> label_raster_seen;
    // Kept only to compare addresses: equality with the source's own buffer proves that it was
    // lent rather than copied. It is not to be read through.
    const std::uint8_t* label_raster_lent = nullptr;
    // The contour double stores the address of the pixels here, but the outline double stores that
    // of the mask, so what it is compared with depends on the engine that ran.
    const std::uint8_t* rgba_seen = nullptr;
    std::size_t engine_calls = 0;
    // Copied into the source while it is prepared. A later change here does not reach a source
    // already made, which is why tests edit the stored record instead.
    json analysis = {{"mode", "single"}, {"clusters", json::array()}};
    // Read when an engine is called, not when the table is set up, so one prepared source can be
    // run against several replies. An unexpected value plays an engine's refusal.
    std::expected<json, std::string> engine_reply = json::object();

    // The stages for counting colours and for the label at a point are left unset; the filled test
    // of a source with several colours supplies them itself.
    PreparedColorStages stages() {
        PreparedColorStages s;
        // Has the same shape as the dependencies prepared_inputs writes into the identity, because
        // creation compares the two records.
        s.dependency_record = [](const ColorAnalysisRequest& r) { return json{{"mathProfile", r.math_profile}}; };
        // These lambdas hold the address of this object, so it must stay in place for as long as
        // the table can call them.
        s.analyze = [this](const ColorAnalysisRequest&, PreparedColorStep, bool,
                           const CancelFlag&) -> std::expected<PreparedColorAnalysis, std::string> {
            PreparedColorAnalysis a;
            a.result = analysis;
            a.resident_bytes = 100;
            return a;
        };
        s.attribute = [this](const PreparedColorRecord&, const json& result,
                             const CancelFlag&) -> std::expected<json, std::string> {
            ++attributions;
            // Wraps the result instead of adding to it, so attributed data differs in shape from
            // the plain analysis.
            return json{{"result", result}, {"attribution59c", true}};
        };
        s.label_raster = [](const PreparedColorRecord& c) -> std::expected<std::vector<std::uint8_t>, std::string> {
            // A uniform raster of 2s, one for each mask pixel, which cannot be mistaken for the
            // disc's mask when a test asks where the contour rows came from.
            return std::vector<std::uint8_t>(c.request.mask.size(), 2);
        };
        s.check_clusters = [this](const PreparedColorRecord&, const CancelFlag&) -> std::expected<void, std::string> {
            ++cluster_checks;
            return {};
        };
        return s;
    }

    // Both engines count into the same counter, so a count of zero shows that neither was reached.
    PreparedLayoutEngines engines() {
        PreparedLayoutEngines e;
        e.contour = [this](const PreparedContourCall& call, const CancelFlag&) {
            ++engine_calls;
            label_raster_seen = call.label_raster;
            label_raster_lent = call.label_raster.data();
            rgba_seen = call.rgba.data();
            return engine_reply;
        };
        e.outline = [this](const PreparedOutlineCall& call, const CancelFlag&) {
            ++engine_calls;
            rgba_seen = call.mask.data();
            return engine_reply;
        };
        return e;
    }
};

// The clock and the doubles are declared before the tables whose functions point at them, and so
// are destroyed after them. A copied or moved desk would leave those functions pointing into the
// old one.
struct GenerationDesk {
    prepared_fixture::HandClock time;
    Doubles doubles;
    PreparedSourceRegistry registry;
    PreparedJobRegistry jobs;
    GenerationDesk() {
        registry.table.clock = time.clock();
        registry.table.stages = doubles.stages();
        registry.table.engines = doubles.engines();
        jobs.clock = time.clock();
    }
    // For the calls that take a bare table, such as generate_prepared_layout and the finaliser;
    // run_prepared_generation is given the whole registry instead.
    PreparedSourceTable& table() { return registry.table; }

    // Prepares the source as a finish does for an editor job; returns its handle.
    std::uint64_t prepare(const PreparedInputs& in, const CancelFlag& flag = make_cancel_flag()) {
        // Creation takes the source and the colours by move. Working on a copy leaves the caller's
        // inputs whole, since the tests go on using their identity.
        PreparedInputs copy = in;
        auto reply = create_prepared_source(table(), copy.identity, std::move(copy.source), std::move(copy.colors),
                                            flag, true);
        EXPECT_TRUE(reply) << reason(reply);
        // ASSERT_TRUE needs a function returning void, so a failed creation is recorded by the
        // line above and answered with handle 0, before the reply is read.
        if (!reply) return 0;
        const std::uint64_t handle = (*reply)["handle"].get<std::uint64_t>();
        // Run between creation and the record, as the settings it answers are stored in the record
        // that generation reads later.
        auto settings = resolve_default_color_mode(table(), handle, in.identity, true, std::nullopt);
        EXPECT_TRUE(settings) << reason(settings);
        PreparedJobRecord record;
        // The job's time limit counts from here, and the hand clock does not move on its own, so a
        // job has age zero until a test says otherwise.
        record.started = time.now;
        record.cancel = flag;
        record.policy.editor = true;
        record.math_profile = std::string(kProfile);
        record.options = json{{"width", 64},          {"height", 64},   {"diameter", 2.2}, {"holeExtra", 0.4},
                              {"ignoreWhite", false}, {"white", 255},   {"gap", 0.4}};
        // A failure was already reported above; null keeps the record well formed without reading
        // a value that is not there.
        record.settings = settings ? *settings : json(nullptr);
        // Preparing the same job number again replaces its record, while other jobs keep theirs.
        jobs.jobs.insert_or_assign(in.identity.job_id, record);
        return handle;
    }

    // Uses at(), so asking for a job that was never prepared throws instead of quietly adding an
    // empty record.
    PreparedJobParams params(std::uint64_t job = 7) { return prepared_job_params(jobs.jobs.at(job)); }
};

// Builds an outline engine's reply whose stone count agrees with its rings unless a count is
// given. One ring of three stones yields 3; passing 4 with the same ring makes the contradiction a
// test needs.
json outline_result(json rings, std::optional<std::uint64_t> count = std::nullopt) {
    std::uint64_t n = 0;
    // Counted before the rings are moved into the reply. A ring that is an empty object adds 0, so
    // a malformed ring does not also upset the count.
    for (const json& r : rings) n += r.size();
    return json{{"finalStoneRingsFixed4", std::move(rings)},
                {"stoneCount", count.value_or(n)},
                {"omittedMajorContours", 0},
                {"omittedSmallContours", 0},
                {"spacingMetrics", {{"rings", 1}}}};
}

// Three stones well apart inside the disc.
json spaced_ring() { return json::array({json::array({20.0, 32.0}), json::array({32.0, 32.0}), json::array({44.0, 32.0})}); }

// ---------------------------------------------------------------------------------------------

TEST(PreparedGeneration, EffectLayersAreReadStrictly) {
    // The seed is 2^32 - 1, the greatest that fits 32 unsigned bits, and the density is written as
    // an integer to show that a whole number is accepted where a double is kept.
    const json layer = {{"id", "a"},  {"seed", 4294967295u}, {"color", "#ffffff"}, {"secondary", "#000000"},
                        {"density", 1}, {"band", 2.5},        {"direction", 0},     {"bias", 0},
                        {"mixed", false}, {"visible", true}};
    auto read = read_effect_layers(json::array({layer}));
    ASSERT_TRUE(read) << reason(read);
    EXPECT_EQ(read->at(0).seed, 4294967295u);
    EXPECT_EQ(read->at(0).density, 1.0);
    // The same ten values by position, in the order of the object above. The ninth, mixed, is true
    // and the tenth, visible, is false, so an exchange of the two would show.
    auto array_form = read_effect_layers(json::parse(R"([["a", 1, "#fff", "#000", 1, 2, 3, 4, true, false]])"));
    ASSERT_TRUE(array_form) << reason(array_form);
    EXPECT_TRUE(array_form->at(0).mixed);
    // One below the range, one above it (2^32) and a fraction: each must be refused rather than
    // wrapped or rounded.
    for (const json& seed : {json(-1), json(4294967296ull), json(1.5)}) {
        json bad = layer;
        bad["seed"] = seed;
        EXPECT_FALSE(read_effect_layers(json::array({bad}))) << seed;
    }
    // A member the reader does not know refuses the whole list, even though all the required ones
    // are present and valid.
    json unknown = layer;
    unknown["extra"] = 1;
    EXPECT_FALSE(read_effect_layers(json::array({unknown})));
    EXPECT_FALSE(read_effect_layers(json::object()));
}

TEST(PreparedGeneration, CommandChecksBeforeTheTask) {
    // Each step mends just the fault reported before it, which pins the order of the checks: the
    // job's existence, then its editor policy, then the effects.
    PreparedJobRegistry jobs;
    PreparedInputs in = inputs("outline");
    EXPECT_EQ(reason(check_prepared_generation(jobs, in.identity, std::nullopt)), "Unknown prepared editor job");
    PreparedJobRecord record;
    record.cancel = make_cancel_flag();
    // Stored under 7, the job number inputs gives the identity, since the check finds the record
    // by that number. Its policy is still the default, which is not an editor's.
    jobs.jobs[7] = record;
    EXPECT_EQ(reason(check_prepared_generation(jobs, in.identity, std::nullopt)),
              "Prepared job is not an editor-generation contract");
    jobs.jobs[7].policy.editor = true;
    EXPECT_TRUE(check_prepared_generation(jobs, in.identity, std::nullopt));
    // An empty list is still a recipe: giving one at all demands a preview owner, and only nullopt
    // means that no effects were asked for.
    EXPECT_EQ(reason(check_prepared_generation(jobs, in.identity, std::vector<EffectLayer>{})),
              "Effect recipes require a detached lettering preview.");
    // The prefix with its closing hyphen is enough, even with nothing after it; the same text
    // without the hyphen is refused below.
    for (std::string owner : {"text-preview-", "text-preview-42"}) {
        in.identity.project_id = owner;
        EXPECT_TRUE(check_prepared_generation(jobs, in.identity, std::vector<EffectLayer>{})) << owner;
    }
    in.identity.project_id = "text-preview";
    EXPECT_EQ(reason(check_prepared_generation(jobs, in.identity, std::vector<EffectLayer>{})),
              "Effect recipes require a detached lettering preview.");
}

TEST(PreparedGeneration, ModeAndStrategyDispatch) {
    GenerationDesk d;
    PreparedInputs in = inputs("contour");
    const std::uint64_t handle = d.prepare(in);
    const PreparedJobRecord job = d.jobs.jobs.at(7);
    struct Case {
        json mode;
        std::string strategy;
        std::string failure;
    };
    // "Fill" shows that modes are matched by exact case, and null stands for a mode that is no
    // text. The last two are known modes, each paired with the strategy of another.
    const std::vector<Case> cases = {
        {"Fill", std::string(kContourStrategy), "This generation mode is unavailable for this source."},
        {nullptr, std::string(kContourStrategy), "This generation mode is unavailable for this source."},
        {"outline", std::string(kContourStrategy), "Prepared mode and engine contract disagree"},
        {"contour", "integrated-packed70w-v1", "Prepared mode and engine contract disagree"},
    };
    for (const Case& c : cases) {
        // Only the identity passed in is changed; the stored one stays as prepared. The answers
        // expected are about the mode, so that check must come before the differing identity is
        // noticed.
        Identity id = in.identity;
        json policy = *id.source_policy;
        policy["mode"] = c.mode;
        id.source_policy = make_shared_json(policy);
        id.strategy = c.strategy;
        EXPECT_EQ(reason(run_prepared_generation(d.registry, handle, id, job)), c.failure) << c.mode;
    }
    EXPECT_EQ(d.doubles.engine_calls, 0u);
}

TEST(PreparedGeneration, ContourEdgeSensitivityAndDetail) {
    struct Case {
        json framing;
        json detail;
        std::string failure;  // empty: the engine runs
    };
    // Both ends, 0 and 255, are allowed, and 255.5 and -1 fall just outside. A value of the wrong
    // type, such as "128", is answered as missing rather than as unsupported.
    const std::vector<Case> cases = {
        {{{"contourEdge", 255.0}, {"contourSize", "SS10"}}, 40, ""},
        {{{"contourEdge", 0}, {"contourSize", "SS10"}}, 40, ""},
        {{{"contourEdge", 255.5}, {"contourSize", "SS10"}}, 40, "Unsupported contour edge sensitivity"},
        {{{"contourEdge", -1}, {"contourSize", "SS10"}}, 40, "Unsupported contour edge sensitivity"},
        {{{"contourEdge", "128"}, {"contourSize", "SS10"}}, 40, "Missing contour edge sensitivity"},
        {{{"contourSize", "SS10"}}, 40, "Missing contour edge sensitivity"},
        {{{"contourEdge", 128}}, 40, "Missing contour stone size"},
        {{{"contourEdge", 128}, {"contourSize", "SS10"}}, "40", "Missing contour detail"},
    };
    for (const Case& c : cases) {
        GenerationDesk d;
        // A failing engine makes reaching it visible as a sentence, so the accepted cases need no
        // valid stones.
        d.doubles.engine_reply = std::unexpected(std::string("engine ran"));
        PreparedInputs in = inputs("contour");
        in.identity.framing = make_shared_json(c.framing);
        if (!c.detail.is_number()) {
            // The preparation record holds the number; a later identity differs only in this.
            json policy = *in.identity.source_policy;
            policy["settings"]["detail"] = c.detail;
            in.identity.source_policy = make_shared_json(policy);
        }
        // A twin with a numeric detail. The source can only be created from a policy that matches
        // its request, so the text "40" cannot be there at creation and is put in afterwards.
        PreparedInputs prepared_with = inputs("contour");
        prepared_with.identity.framing = in.identity.framing;
        const std::uint64_t handle = d.prepare(c.detail.is_number() ? in : prepared_with);
        if (!c.detail.is_number()) {
            // The stored identity is replaced so that the lookup matches the one under test.
            d.table().sources.at(handle).identity = in.identity;
        }
        // The address rather than the contents, taken before the run: equal bytes would not tell a
        // kept buffer from a copied one.
        const std::uint8_t* pixels = d.table().sources.at(handle).color.request.rgba.data();
        auto layout = generate_prepared_layout(d.table(), handle, in.identity, false);
        EXPECT_EQ(reason(layout), c.failure.empty() ? "engine ran" : c.failure) << c.framing << c.detail;
        const PreparedSource& source = d.table().sources.at(handle);
        EXPECT_EQ(source.color.request.rgba.data(), pixels) << "the source keeps its very pixels";
        // The mask must also be whole after every case, whether the call was refused early or
        // failed in the engine: 64 x 64 = 4096 entries.
        EXPECT_EQ(source.color.request.mask.size(), 64u * 64u);
    }
}

TEST(PreparedGeneration, SingleColourContourRowsFollowTheForegroundMask) {
    GenerationDesk d;
    d.doubles.engine_reply = std::unexpected(std::string("stop"));
    PreparedInputs in = inputs("contour");
    const std::uint64_t handle = d.prepare(in);
    // What follows rests on this: the disc is one colour on white, so the rows come from the mask
    // and not from the label stage.
    ASSERT_TRUE(d.table().sources.at(handle).color.single_color);
    (void)generate_prepared_layout(d.table(), handle, in.identity, false);
    EXPECT_EQ(d.doubles.label_raster_seen, d.table().sources.at(handle).color.request.mask);
    EXPECT_EQ(d.doubles.label_raster_lent, d.table().sources.at(handle).color.request.mask.data()) << "lent, not copied";
    EXPECT_EQ(d.doubles.rgba_seen, d.table().sources.at(handle).color.request.rgba.data()) << "lent, not copied";
    EXPECT_EQ(d.doubles.cluster_checks, 0u) << "fewer than two clusters need no cluster data";

    // Two clusters: the cluster data is checked first; a multi-colour source follows the analysis.
    d.table().sources.at(handle).color.analysis.result["clusters"] = json::array({json::object(), json::object()});
    (void)generate_prepared_layout(d.table(), handle, in.identity, false);
    EXPECT_EQ(d.doubles.cluster_checks, 1u);
    // The flag alone chooses where the rows come from. With it cleared, the same source takes the
    // label stage's raster of 2s in place of its mask.
    d.table().sources.at(handle).color.single_color = false;
    (void)generate_prepared_layout(d.table(), handle, in.identity, false);
    EXPECT_EQ(d.doubles.label_raster_seen, std::vector<std::uint8_t>(64 * 64, 2));

    // Even a source of one colour must carry the list of clusters. An empty list passed at the
    // start of this test; an absent one is refused.
    d.table().sources.at(handle).color.single_color = true;
    d.table().sources.at(handle).color.analysis.result.erase("clusters");
    EXPECT_EQ(reason(generate_prepared_layout(d.table(), handle, in.identity, false)), "Missing contour source clusters");
}

TEST(PreparedGeneration, OutlineRingsAreCheckedAndReshaped) {
    struct Case {
        json result;
        std::string failure;
    };
    json many = json::array();
    // The reply's count is taken from these same 50,001 stones, so the two agree and only their
    // number is left to refuse.
    for (int i = 0; i < 50'001; ++i) many.push_back(json::array({1.0, 1.0}));
    // Each reply has one fault. The second claims 4 stones for a ring of 3; in the point cases the
    // count is 1 and right, so the refusal comes from reading the point itself.
    const std::vector<Case> cases = {
        {outline_result(json::array({many})), "V2.6.5 invalid layout count"},
        {outline_result(json::array({spaced_ring()}), 4), "V2.6.5 invalid layout count"},
        {outline_result(json::array({json::array({json::array({1.0, nullptr})})})), "Invalid V2.6.5 y"},
        {outline_result(json::array({json::array({json::array({"1", 1.0})})})), "Invalid V2.6.5 x"},
        {outline_result(json::array({json::array({json::array({1.0, 2.0, 3.0})})})), "Invalid V2.6.5 point"},
        {outline_result(json::array({json::object()})), "Invalid V2.6.5 ring"},
        {json{{"stoneCount", 0}}, "Missing V2.6.5 rings"},
    };
    for (const Case& c : cases) {
        GenerationDesk d;
        d.doubles.engine_reply = c.result;
        PreparedInputs in = inputs("outline");
        const std::uint64_t handle = d.prepare(in);
        EXPECT_EQ(reason(generate_prepared_layout(d.table(), handle, in.identity, false)), c.failure);
    }
}

TEST(PreparedGeneration, OutlineJobEndsAsAnEditorResult) {
    GenerationDesk d;
    json result = outline_result(json::array({spaced_ring()}));
    // This omission alone calls for the warning checked below; the second run reports none and
    // must answer an empty text.
    result["omittedSmallContours"] = 2;
    d.doubles.engine_reply = result;
    PreparedInputs in = inputs("outline");
    const std::uint64_t handle = d.prepare(in);
    const PreparedJobRecord job = d.jobs.jobs.at(7);
    auto reply = run_prepared_generation(d.registry, handle, in.identity, job);
    ASSERT_TRUE(reply) << reason(reply);
    EXPECT_EQ((*reply)["nativeContract"], "prepared-native-outline-editor70z-v1");
    EXPECT_EQ((*reply)["nativeJobId"], 7u);
    // The engine's own marker is dropped from the finished job, while the bare layout further down
    // still carries it.
    EXPECT_FALSE(reply->contains("qaOutlineEngine"));
    ASSERT_EQ((*reply)["stones"].size(), 3u);
    EXPECT_EQ((*reply)["precision57b"]["final"]["pass"], true);
    // One bit a pixel in base64: 4096 bits are 512 bytes, (512 + 2) / 3 = 171 groups in whole
    // numbers, and 171 * 4 = 684 characters with the padding.
    EXPECT_EQ((*reply)["maskBits"].get<std::string>().size(), (64u * 64u / 8u + 2) / 3 * 4);
    EXPECT_EQ((*reply)["outlineWarning"],
              "Some outline details may not fit SS10 at this design size. Inspect the preview; try smaller stones or "
              "a larger design.");
    EXPECT_EQ((*reply)["outlineMetrics"]["extracted"], 3);
    // One entry for each ring. There was a single ring of three stones, so its count equals the
    // number extracted.
    EXPECT_EQ((*reply)["outlineMetrics"]["contours"], json::array({json{{"count", 3}}}));
    EXPECT_EQ(d.doubles.attributions, 1u);

    // Before the colours are settled every ring stone has the one default colour.
    auto layout = generate_prepared_layout(d.table(), handle, in.identity, false);
    ASSERT_TRUE(layout) << reason(layout);
    EXPECT_EQ((*layout)["palette"], json::array({"#7655c5"}));
    // The engine's pair [44, 32] has become an object with named coordinates and an index into the
    // palette, where 0 is the only colour.
    EXPECT_EQ((*layout)["stones"][2], (json{{"x", 44.0}, {"y", 32.0}, {"color", 0}}));
    EXPECT_EQ((*layout)["qaOutlineEngine"], "outline_v265");
    EXPECT_EQ((*layout)["w"], 64u);

    // Nothing omitted: no warning; a named size goes into the sentence.
    d.doubles.engine_reply = outline_result(json::array({spaced_ring()}));
    // The same job record serves a second run, as neither the record nor the source is used up by
    // a generation.
    auto plain = run_prepared_generation(d.registry, handle, in.identity, job);
    ASSERT_TRUE(plain) << reason(plain);
    EXPECT_EQ((*plain)["outlineWarning"], "");
    EXPECT_TRUE(d.table().sources.contains(handle)) << "a generation leaves the source registered";
}

TEST(PreparedGeneration, FinaliserChecksProfileAndExpiry) {
    GenerationDesk d;
    d.doubles.engine_reply = outline_result(json::array({spaced_ring()}));
    PreparedInputs in = inputs("outline");
    const std::uint64_t handle = d.prepare(in);
    PreparedJobParams params = d.params();
    const CancelFlag flag = d.jobs.jobs.at(7).cancel;

    // Only the job's side of the pair is changed; the source keeps the profile it was prepared
    // with.
    params.math_profile = "rr22-portable-legacy-rgb-research-v1";
    EXPECT_EQ(reason(finalize_prepared_job_r21(d.table(), handle, in.identity, params, flag, d.time.now)),
              "Prepared color math profile mismatch; layout retained");
    EXPECT_EQ(d.doubles.engine_calls, 0u) << "refused before any engine call";

    // Fresh parameters, because the wrong profile would be refused before the age is looked at.
    // The last argument is the job's start: 120 s before now is already too old, 119 s is not, so
    // the limit itself is excluded.
    params = d.params();
    EXPECT_EQ(reason(finalize_prepared_job_r21(d.table(), handle, in.identity, params, flag, d.time.now - 120s)),
              "Native editor job cancelled or expired");
    EXPECT_TRUE(finalize_prepared_job_r21(d.table(), handle, in.identity, params, flag, d.time.now - 119s));
}

TEST(PreparedGeneration, ContourResultsAreFinalisedExactly) {
    GenerationDesk d;
    PreparedInputs in = inputs("contour");
    const std::uint64_t handle = d.prepare(in);
    // Marks geometry that the precision step may check but not move. The run below must therefore
    // return the engine's points exactly.
    const json frozen = {{"researchAlgorithm", "gm06-v5-final-native-rect-v1"}};
    d.doubles.engine_reply = json{{"stones", json::array({json{{"x", 20.0}, {"y", 32.0}}, json{{"x", 32.0}, {"y", 32.0}}})},
                                  {"geometryMetrics", frozen}};
    auto kept = generate_prepared_layout(d.table(), handle, in.identity, false);
    ASSERT_TRUE(kept) << reason(kept);
    EXPECT_EQ((*kept)["precision57b"]["final"]["pass"], true);
    // The time taken differs from run to run, so only its type can be pinned.
    EXPECT_TRUE((*kept)["nativePackedMS"].is_number());
    EXPECT_EQ((*kept)["maskBits"].get<std::string>().size(), (64u * 64u / 8u + 2) / 3 * 4);
    d.doubles.engine_reply = json{{"geometryMetrics", frozen}};
    EXPECT_EQ(reason(generate_prepared_layout(d.table(), handle, in.identity, false)), "Missing final stones");
}

TEST(PreparedGeneration, FinalisedGeometryChecks) {
    // The second stone's y is the integer 32, unlike the other coordinates, and the retyped case
    // below depends on it.
    const json stones = json::array({json{{"x", 20.0}, {"y", 32.0}}, json{{"x", 22.0}, {"y", 32}}});
    const json pass = {{"final", {{"pass", true}}}};
    const json frozen = {{"researchAlgorithm", "gm06-v5-final-native-rect-v1"}};
    json moved = stones;
    moved[0]["x"] = 20.0001;
    json retyped = stones;
    // The JSON library's own comparison holds 32 and 32.0 equal. The refusal expected for this
    // shows that frozen points are compared more strictly, by number type as well as by value.
    retyped[1]["y"] = 32.0;
    struct Case {
        json reply;
        json checked;
        std::string failure;  // empty: kept
    };
    // Only the frozen algorithm forbids movement; another name, or no metrics at all, lets the
    // points move. A list of another length counts as missing, and the pass must be the boolean
    // true, so the number 1 fails.
    const std::vector<Case> cases = {
        {{{"stones", stones}, {"geometryMetrics", frozen}}, {{"points", stones}, {"metrics", pass}}, ""},
        {{{"stones", stones}, {"geometryMetrics", frozen}},
         {{"points", moved}, {"metrics", pass}},
         "GM06 precision changed frozen Contour geometry; preview refused"},
        {{{"stones", stones}, {"geometryMetrics", frozen}},
         {{"points", retyped}, {"metrics", pass}},
         "GM06 precision changed frozen Contour geometry; preview refused"},
        {{{"stones", stones}, {"geometryMetrics", frozen}},
         {{"points", json::array({stones[0]})}, {"metrics", pass}},
         "Missing checked Contour points"},
        {{{"stones", stones}, {"geometryMetrics", frozen}}, {{"metrics", pass}}, "Missing checked Contour points"},
        // Other geometry may move.
        {{{"stones", stones}, {"geometryMetrics", {{"researchAlgorithm", "other"}}}}, {{"points", moved}, {"metrics", pass}}, ""},
        {{{"stones", stones}}, {{"points", moved}, {"metrics", pass}}, ""},
        {{{"stones", stones}},
         {{"points", stones}, {"metrics", {{"final", {{"pass", false}}}}}},
         "Native editor precision did not validate final geometry"},
        {{{"stones", stones}}, {{"points", stones}, {"metrics", {{"final", {{"pass", 1}}}}}},
         "Native editor precision did not validate final geometry"},
    };
    for (const Case& c : cases) {
        auto r = check_finalized_geometry(c.reply, c.checked);
        // A success is turned into the empty text here, not into the one reason() gives, to match
        // the empty failure of the kept cases.
        EXPECT_EQ(r ? std::string() : r.error(), c.failure) << c.checked;
    }
}

TEST(PreparedGeneration, ContourRowsOfTheProgramsEngineEndAsAnEditorResult) {
    GenerationDesk d;
    // Only the engines are exchanged for the program's own; the colour stages stay doubles. It
    // must be done before the generation, which takes its engine from the table.
    d.table().engines = program_prepared_layout_engines();
    PreparedInputs in = engine_inputs("contour");
    const std::uint64_t handle = d.prepare(in);
    const PreparedJobRecord job = d.jobs.jobs.at(7);
    auto reply = run_prepared_generation(d.registry, handle, in.identity, job);
    ASSERT_TRUE(reply) << reason(reply);
    EXPECT_EQ((*reply)["nativeContract"], "prepared-native-contour-editor70z-v1");
    EXPECT_EQ((*reply)["nativeJobId"], 7u);
    // How many stones are placed is the engine's affair, so the test asks only for some and for a
    // passed precision check.
    EXPECT_FALSE((*reply)["stones"].empty());
    EXPECT_EQ((*reply)["precision57b"]["final"]["pass"], true);
    EXPECT_EQ((*reply)["maskBits"].get<std::string>().size(), (64u * 64u / 8u + 2) / 3 * 4);
    // Four bytes a pixel, 16,384 in all: the real engine too must leave the source its pixels.
    EXPECT_EQ(d.table().sources.at(handle).color.request.rgba.size(), 64u * 64u * 4u);
}

TEST(PreparedGeneration, OutlineRingsOfTheProgramsEngineEndAsAnEditorResult) {
    GenerationDesk d;
    d.table().engines = program_prepared_layout_engines();
    PreparedInputs in = engine_inputs("outline");
    const std::uint64_t handle = d.prepare(in);
    const PreparedJobRecord job = d.jobs.jobs.at(7);
    auto reply = run_prepared_generation(d.registry, handle, in.identity, job);
    ASSERT_TRUE(reply) << reason(reply);
    EXPECT_EQ((*reply)["nativeContract"], "prepared-native-outline-editor70z-v1");
    EXPECT_FALSE((*reply)["stones"].empty());
    EXPECT_EQ((*reply)["precision57b"]["final"]["pass"], true);
    // Summed over the rings, the counts must equal the final list, so no stone is lost or doubled
    // between the engine's rings and the result.
    std::size_t ring_stones = 0;
    for (const json& ring : (*reply)["outlineMetrics"]["contours"]) ring_stones += ring["count"].get<std::size_t>();
    EXPECT_EQ(ring_stones, (*reply)["stones"].size());
}

TEST(PreparedGeneration, FilledModeForOtherCallersOfTheFinaliser) {
    GenerationDesk d;
    std::vector<std::pair<double, double>> sampled;
    // These two stages are called only for a source of several colours, and both are set before
    // the layout is asked for. The sampler notes every point, so the order of sampling can be
    // checked.
    d.table().stages.color_count = [](const PreparedColorRecord&) -> std::size_t { return 2; };
    d.table().stages.label_at = [&sampled](const PreparedColorRecord&, double x, double y) -> std::uint8_t {
        sampled.emplace_back(x, y);
        return x < 32 ? 1 : 2;
    };
    PreparedInputs in = engine_inputs("fill");
    const std::uint64_t handle = d.prepare(in);
    // Preparing found a single colour, so the flag is cleared afterwards to make the filled mode
    // sample labels.
    d.table().sources.at(handle).color.single_color = false;
    auto layout = generate_prepared_layout(d.table(), handle, in.identity, true);
    ASSERT_TRUE(layout) << reason(layout);
    ASSERT_EQ(sampled.size(), 64u * 64u);
    EXPECT_EQ(sampled[0], (std::pair<double, double>{0.5, 0.5})) << "each pixel centre, in millimetres";
    // Index 65 is 1 * 64 + 1, the second pixel of the second row, so its centre is (1.5, 1.5) at
    // one millimetre a pixel.
    EXPECT_EQ(sampled[65], (std::pair<double, double>{1.5, 1.5}));
    const json& metrics = (*layout)["geometryMetrics"];
    EXPECT_EQ(metrics["mode"], "fill");
    EXPECT_EQ(metrics["packedCount"], (*layout)["stones"].size());
    EXPECT_GE(metrics["removedIsolated"].get<std::int64_t>(), 0);
    EXPECT_FALSE((*layout)["stones"].empty());
    EXPECT_EQ((*layout)["stones"][0]["placementRole"], "packed");
    EXPECT_EQ((*layout)["palette"], json::array({"#7655c5"}));
    EXPECT_TRUE((*layout)["nativePackedMS"].is_number());

    // The whole job: finalised and stamped as a filled editor result.
    auto job = finalize_prepared_job_r21(d.table(), handle, in.identity, d.params(), d.jobs.jobs.at(7).cancel, d.time.now);
    ASSERT_TRUE(job) << reason(job);
    EXPECT_EQ((*job)["nativeContract"], "prepared-filled-editor70z-v1");
    EXPECT_EQ((*job)["precision57b"]["final"]["pass"], true);

    // A source policy without a numeric white threshold.
    Identity no_white = in.identity;
    json policy = *no_white.source_policy;
    // Null keeps the member but takes away its number. The stored identity is replaced too, or the
    // lookup would refuse before the threshold is read.
    policy["settings"]["white"] = nullptr;
    no_white.source_policy = make_shared_json(policy);
    d.table().sources.at(handle).identity = no_white;
    EXPECT_EQ(reason(generate_prepared_layout(d.table(), handle, no_white, true)), "Missing source white threshold");
}

TEST(PreparedGeneration, FilledModeRefusesASourceExpiringDuringPacking) {
    GenerationDesk d;
    PreparedInputs in = engine_inputs("fill");
    const std::uint64_t handle = d.prepare(in);
    // Two lookups of the dispatch and one of the filled mode see a young source; packing ends at 120 s.
    std::deque<MonotonicInstant> readings = {d.time.now + 119s, d.time.now + 119s, d.time.now + 119s};
    // Installed after preparing, as creation reads the clock too and would use up the queue. The
    // fourth and every later reading is 120 s, so one more lookup before packing would change the
    // answer expected here.
    d.table().clock = [&readings, last = d.time.now + 120s]() mutable {
        if (readings.empty()) return last;
        const MonotonicInstant t = readings.front();
        readings.pop_front();
        return t;
    };
    EXPECT_EQ(reason(generate_prepared_layout(d.table(), handle, in.identity, true)),
              "Prepared source cancelled or expired during packing");
    // A refusal after packing must give back the mask just as a success does.
    EXPECT_EQ(d.table().sources.at(handle).color.request.mask.size(), 64u * 64u);
}

TEST(PreparedGeneration, EnginesThisProgramLacksAnswerTheirSentence) {
    GenerationDesk d;
    // Both engine functions are empty. The generation has to notice this and answer a sentence,
    // since calling an empty std::function throws.
    d.table().engines = PreparedLayoutEngines{};
    for (std::string mode : {"outline", "contour"}) {
        // Different job numbers let the two sources and their records stand side by side on one
        // desk.
        PreparedInputs in = inputs(mode, mode == "outline" ? 7 : 8);
        const std::uint64_t handle = d.prepare(in);
        EXPECT_EQ(reason(generate_prepared_layout(d.table(), handle, in.identity, false)),
                  "Approved generation engine is unavailable.");
    }
}

TEST(PreparedGeneration, FillRunsTheFilledEngineOnTheSourceBuffers) {
    GenerationDesk d;
    PreparedInputs in = inputs("fill");
    const std::uint64_t handle = d.prepare(in);
    const PreparedJobRecord job = d.jobs.jobs.at(7);
    const std::uint8_t* pixels = d.table().sources.at(handle).color.request.rgba.data();
    auto reply = run_prepared_generation(d.registry, handle, in.identity, job);
    ASSERT_TRUE(reply) << reason(reply);
    EXPECT_EQ((*reply)["nativeContract"], "prepared-filled-editor70z-v1");
    EXPECT_EQ((*reply)["nativeJobId"], 7u);
    // The engine's name and timings are left out of the finished result, as the outline's marker
    // is.
    EXPECT_FALSE(reply->contains("qaEngine"));
    EXPECT_FALSE(reply->contains("qaEngineTimings"));
    EXPECT_TRUE((*reply)["stones"].is_array());
    EXPECT_FALSE((*reply)["stones"].empty());
    EXPECT_EQ((*reply)["precision57b"]["final"]["pass"], true);
    EXPECT_EQ(d.table().sources.at(handle).color.request.rgba.data(), pixels);

    // A source whose preparation is of another mode is refused.
    d.table().sources.at(handle).preparation->mode = "outline";
    EXPECT_EQ(reason(run_prepared_generation(d.registry, handle, in.identity, job)), "Prepared mode and source disagree");
}

TEST(PreparedGeneration, FillEndingPastTheSourceExpiryIsRefused) {
    GenerationDesk d;
    // Another filled mode: it takes the packed strategy and ends in the filled engine, like
    // "fill".
    PreparedInputs in = inputs("silhouette");
    const std::uint64_t handle = d.prepare(in);
    const PreparedJobRecord job = d.jobs.jobs.at(7);
    // The lookup happens while the source is young; the engine's end reads the clock once more.
    std::deque<MonotonicInstant> readings = {d.time.now + 119s, d.time.now + 120s};
    // The first reading, 119 s, lets the lookup pass; the second, 120 s, is taken when the engine
    // ends and is the first that counts as expired.
    d.table().clock = [&readings, last = d.time.now + 120s]() mutable {
        if (readings.empty()) return last;
        const MonotonicInstant t = readings.front();
        readings.pop_front();
        return t;
    };
    EXPECT_EQ(reason(run_prepared_generation(d.registry, handle, in.identity, job)),
              "Native Filled generation cancelled or expired");
    EXPECT_TRUE(d.table().sources.contains(handle)) << "still registered until the next lookup";
}

}  // namespace
}  // namespace corv
