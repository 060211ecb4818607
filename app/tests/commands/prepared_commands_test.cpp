#include "commands/prepared_commands.hpp"

#include <any>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "artwork/prepared_sources.hpp"
#include "commands/command_fixture.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"
#include "studio/effect_fixtures.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using testing::call_and_wait;
using testing::json_call;
using testing::raw_call;

// The colour pipeline is not part of these tests: a stand-in analysis that answers at once.
PreparedColorStages stand_in_colour_stages() {
    PreparedColorStages s;
    // The record holds only the profile, which is also all that `identity` lists under its
    // dependencies. Both come out as "profile-a" with the default helpers, so a test that changes
    // the profile in the colours has to change the identity's dependencies with it.
    s.dependency_record = [](const ColorAnalysisRequest& r) { return json{{"mathProfile", r.math_profile}}; };
    s.analyze = [](const ColorAnalysisRequest&, PreparedColorStep, bool,
                   const CancelFlag&) -> std::expected<PreparedColorAnalysis, std::string> {
        PreparedColorAnalysis a;
        a.result = json{{"mode", "single"}};
        // With a size above zero, a `residentBytes` of 0 in the last statistics tells that ended
        // sources no longer count; a size of 0 here would let that check pass whatever happened.
        a.resident_bytes = 500;
        return a;
    };
    return s;
}

struct PreparedCommands : testing::CommandFixture {
    void SetUp() override {
        CommandFixture::SetUp();
        // `desk()` goes through `states`, so the base fixture's SetUp has to run before this line.
        // A test that wants other stages overwrites the same member at the start of its body,
        // before it finishes a source.
        desk().sources->table.stages = stand_in_colour_stages();
    }
    PreparedDesktop& desk() { return *states->get<PreparedDesktop>(); }
    FilledJobs& filled() { return *states->get<FilledJobs>(); }

    // Declares and uploads a 64 x 64 two-colour design (a black square on white) as one raw body;
    // returns the identity's source policy for it.
    json upload(std::uint64_t job, const std::string& mode = "outline") {
        // The declaration leaves `rgba` empty because the pixels follow as a separate raw body.
        // The neighbouring raw literals are joined by the compiler before any `+` is applied, so
        // only the job number and the mode are spliced in at run time.
        const std::string request =
            R"({"request":{"schema":1,"jobId":)" + std::to_string(job) +
            R"(,"preparation":"source70y-v1","width":64,"height":64,"rgba":[],"physical":{"width":64,"height":64,)"
            R"("diameter":2.2,"holeExtra":0.4,"gap":0.4,"density":100,"spaceX":0,"spaceY":0},"settings":)"
            R"({"threshold":128,"brightness":0,"contrast":0,"white":255,"ignoreWhite":false,"invert":false,)"
            R"("minFeature":0,"detail":0},"mode":")" + mode + R"(","trace":false}})";
        auto begun = call("native_source_upload_begin", request);
        EXPECT_TRUE(begun.ok) << begun.text;
        // Four bytes a pixel make 16,384 bytes, all 255 at first, which is opaque white. The loops
        // blacken columns and rows 16 to 47, 32 x 32 pixels, and touch only the first three
        // channels, so alpha stays 255. The pixel at (16, 16) starts at byte (16 * 64 + 16) * 4 =
        // 4160.
        std::string pixels(64 * 64 * 4, '\xff');
        for (int y = 16; y < 48; ++y) {
            for (int x = 16; x < 48; ++x) {
                for (int c = 0; c < 3; ++c) pixels[(y * 64 + x) * 4 + c] = 0;
            }
        }
        // The whole design goes in one body, hence offset 0. The job number travels in a header
        // here, and it has to be the one declared above for the bytes to reach that upload.
        auto sent = call_and_wait(*dispatcher, raw_call("native_source_upload_binary", pixels,
                                                        {{"x-qms-source-job", std::to_string(job)},
                                                         {"x-qms-source-offset", "0"}}));
        EXPECT_TRUE(sent.ok) << sent.text;
        auto& uploads = *states->get<SourceUploads>();
        // The policy is built from the declaration the upload state holds, not from a second copy
        // written here, so it follows the request text when that changes. `at` throws if the job
        // was not declared, and `any_cast` throws if the stored declaration has another type.
        return build_source_preparation_json(
            std::any_cast<const SourcePreparationRequest&>(uploads.uploads.at(job).declaration));
    }

    // The identity goes with the finish and again with every later call on the handle, so a test
    // has to build it from the same job, policy and strategy each time. The default strategy goes
    // with the default "outline" mode of `upload`; a "fill" or "contour" upload is paired with its
    // own strategy name.
    static json identity(std::uint64_t job, const json& policy,
                         const std::string& strategy = "outline-generation70w-v1") {
        return json{{"schema", 1},
                    {"jobId", job},
                    {"projectId", "project"},
                    {"projectRevision", 1},
                    {"sourceRevision", 1},
                    {"sourceIdentity", "project:source-1"},
                    {"framing", json::object()},
                    {"sourcePolicy", policy},
                    {"strategy", strategy},
                    {"dependencies", {{"mathProfile", "profile-a"}}}};
    }
    // Builds the finish request around `identity`. The pixel and mask arrays are empty, since the
    // pixels were uploaded beforehand, and the result has no stones yet. A test that edits
    // `colors` afterwards must also bring `identity.dependencies` into line, as the tests with the
    // real stages do.
    static json finish_args(std::uint64_t job, const json& policy,
                            const std::string& strategy = "outline-generation70w-v1") {
        json colors = {{"schema", 1},
                       {"algorithm", "source-color-assignment70z-v1"},
                       {"mathProfile", "profile-a"},
                       {"width", 64},
                       {"height", 64},
                       {"rgba", json::array()},
                       {"mask", json::array()},
                       {"options",
                        {{"width", 64}, {"height", 64}, {"diameter", 2.2}, {"holeExtra", 0.4}, {"ignoreWhite", false},
                         {"white", 255}}},
                       {"gap", 0.4},
                       {"limit", 8},
                       {"detail59", false},
                       {"attributionMethod", nullptr},
                       {"manualGuard", false},
                       {"settings", json::object()},
                       {"result", {{"stones", json::array()}}}};
        json final_policy = {{"schema", 1},           {"algorithm", "configured-source-color70z-v1"},
                             {"enabled57b", false},   {"enabled60", false},
                             {"color58", false},      {"editor", true},
                             {"resolveDefault", true}, {"defaultMode", nullptr}};
        return json{{"identity", identity(job, policy, strategy)}, {"colors", colors}, {"policy", final_policy}};
    }
};

TEST_F(PreparedCommands, FinishReleaseAndStatusThroughTheDispatcher) {
    auto stats = call("native_prepared_stats", "{}");
    ASSERT_TRUE(stats.ok) << stats.text;
    // The parentheses around the expected value are needed: the preprocessor does not group by
    // braces, so the commas inside the initializer would otherwise split it into extra macro
    // arguments.
    EXPECT_EQ(json::parse(stats.text), (json{{"liveJobs", 0}, {"residentBytes", 0}, {"sourcePreparations", 0}}));

    const json policy = upload(11);
    auto finished = call("native_prepared_source_finish", finish_args(11, policy).dump());
    ASSERT_TRUE(finished.ok) << finished.text;
    const json reply = json::parse(finished.text);
    EXPECT_EQ(reply["schema"], 1);
    EXPECT_EQ(reply["contract"], "prepared-source-color70z-v1");
    // Handles are numbered from 1 in the order of the finishes and are independent of job ids: job
    // 11 gets handle 1 and job 12 gets handle 2 below.
    EXPECT_EQ(reply["handle"], 1);
    EXPECT_EQ(reply["jobId"], 11);
    EXPECT_EQ(reply["sourcePreparations"], 1);
    EXPECT_EQ(reply["sourcePreparation"], "source70y-v1");
    EXPECT_TRUE(reply["nativeSourceMS"].is_number());
    EXPECT_EQ(reply["resolvedSettings"], (json{{"mode", "single"}}));
    EXPECT_TRUE(filled().jobs.contains(11)) << "the job stays listed";

    const json second_policy = upload(12);
    auto second = call("native_prepared_source_finish", finish_args(12, second_policy).dump());
    ASSERT_TRUE(second.ok) << second.text;
    EXPECT_EQ(json::parse(second.text)["handle"], 2);

    // One shared flag: cancelling the job by id ends its prepared source.
    ASSERT_TRUE(call("native_filled_cancel", R"({"jobId":12})").ok);
    // The handle and identity are the right ones for job 12, so the cancellation alone accounts
    // for this refusal. Job 11 was not cancelled and can still be released afterwards.
    auto gone = call("native_prepared_release",
                     json{{"handle", 2}, {"identity", identity(12, second_policy)}}.dump());
    ASSERT_FALSE(gone.ok);
    EXPECT_EQ(gone.text, "Unknown, cancelled or expired prepared-source handle");

    auto released =
        call("native_prepared_release", json{{"handle", 1}, {"identity", identity(11, policy)}}.dump());
    ASSERT_TRUE(released.ok) << released.text;
    EXPECT_EQ(released.text, "null");
    EXPECT_FALSE(filled().jobs.contains(11));
    stats = call("native_prepared_stats", "{}");
    ASSERT_TRUE(stats.ok) << stats.text;
    // Nothing is live or resident any more, yet `sourcePreparations` stands at 2: it counts the
    // finishes made so far and does not go down when a source is released or cancelled.
    EXPECT_EQ(json::parse(stats.text), (json{{"liveJobs", 0}, {"residentBytes", 0}, {"sourcePreparations", 2}}));
    EXPECT_FALSE(filled().jobs.contains(12)) << "the flagged job record was swept and unlisted";
}

TEST_F(PreparedCommands, AFinishWithoutAnUploadChangesNothing) {
    // Job 5 has had no upload and its policy is an empty object; the answer names the missing
    // upload, not the policy.
    auto answer = call("native_prepared_source_finish", finish_args(5, json::object()).dump());
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Unknown native source upload");
}

TEST_F(PreparedCommands, GenerateAFilledLayoutThroughTheDispatcher) {
    // The mode of the upload and the strategy of the finish are chosen as a pair, and the identity
    // used for generation has to repeat that strategy.
    const json policy = upload(21, "fill");
    auto finished = call("native_prepared_source_finish", finish_args(21, policy, "integrated-packed70w-v1").dump());
    ASSERT_TRUE(finished.ok) << finished.text;
    const json handle = json::parse(finished.text)["handle"];
    const json id = identity(21, policy, "integrated-packed70w-v1");

    auto generated = call("native_prepared_generate", json{{"handle", handle}, {"identity", id}}.dump());
    ASSERT_TRUE(generated.ok) << generated.text;
    const json reply = json::parse(generated.text);
    EXPECT_EQ(reply["nativeContract"], "prepared-filled-editor70z-v1");
    EXPECT_EQ(reply["nativeJobId"], 21);
    EXPECT_TRUE(reply["stones"].is_array());
    EXPECT_EQ(reply["precision57b"]["final"]["pass"], true);
    // One bit a pixel gives 64 * 64 / 8 = 512 bytes. Padded base64 writes 4 characters for each
    // started group of 3 bytes: (512 + 2) / 3 = 171 groups in integer division, so 684 characters.
    EXPECT_EQ(reply["maskBits"].get<std::string>().size(), (64u * 64u / 8u + 2) / 3 * 4);
    EXPECT_FALSE(reply.contains("qaEngine"));

    // Null effects go ahead; an empty list needs a detached preview owner.
    auto with_null = call("native_prepared_generate",
                          json{{"handle", handle}, {"identity", id}, {"effects", nullptr}}.dump());
    EXPECT_TRUE(with_null.ok) << with_null.text;
    // The project id is plain "project" here, so even a list without recipes is refused. The same
    // empty list is accepted in the next test, whose project id begins with "text-preview-".
    auto with_effects = call("native_prepared_generate",
                             json{{"handle", handle}, {"identity", id}, {"effects", json::array()}}.dump());
    ASSERT_FALSE(with_effects.ok);
    EXPECT_EQ(with_effects.text, "Effect recipes require a detached lettering preview.");
    // An object is neither null nor a list, so this fails while the arguments are read. The check
    // looks for part of the text because the sentence goes on after the command's name.
    auto bad_effects = call("native_prepared_generate",
                            json{{"handle", handle}, {"identity", id}, {"effects", json::object()}}.dump());
    ASSERT_FALSE(bad_effects.ok);
    EXPECT_NE(bad_effects.text.find("invalid args `effects` for command `native_prepared_generate`"), std::string::npos)
        << bad_effects.text;

    // The handle is still valid and only the job id differs, which shows that a handle alone does
    // not give access to a source: the identity sent with it has to match too.
    json other = id;
    other["jobId"] = 22;
    auto unknown = call("native_prepared_generate", json{{"handle", handle}, {"identity", other}}.dump());
    ASSERT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.text, "Unknown prepared editor job");

    // The attribution refuses a null result with the colour pipeline's own sentence (here the
    // pipeline is not bound).
    auto attributed = call("native_prepared_attribute",
                           json{{"handle", handle}, {"identity", id}, {"result", nullptr}}.dump());
    ASSERT_FALSE(attributed.ok);
    EXPECT_EQ(attributed.text, "Prepared color analysis is unavailable");

    auto stats = call("native_prepared_stats", "{}");
    ASSERT_TRUE(stats.ok) << stats.text;
    EXPECT_EQ(json::parse(stats.text)["liveJobs"], 1) << "a generation leaves its source registered";
}

// A detached lettering preview: the effects are composed around the finished fill layout, clear of
// its stones and of each other; a refused recipe fails the whole generation.
TEST_F(PreparedCommands, GenerateWithEffectsOfADetachedPreview) {
    const json policy = upload(41, "fill");
    json args = finish_args(41, policy, "integrated-packed70w-v1");
    // The project id is set before the finish, so the source is registered under it. Later calls
    // take the identity from `args`, which keeps them equal to what was finished.
    args["identity"]["projectId"] = "text-preview-3f2b8c1e-7d4a-4e9b-a6c5-0b1d2e3f4a5b";
    auto finished = call("native_prepared_source_finish", args.dump());
    ASSERT_TRUE(finished.ok) << finished.text;
    const json handle = json::parse(finished.text)["handle"];
    const json& id = args["identity"];
    // A null argument leaves the `effects` member out altogether. That is a different request from
    // the explicit null of the previous test, and from an empty list, which is sent as it is.
    const auto generate = [&](const json& effects) {
        json request = {{"handle", handle}, {"identity", id}};
        if (!effects.is_null()) request["effects"] = effects;
        return call("native_prepared_generate", request.dump());
    };
    // The two recipes use the two accepted spellings: an object with named members, and an array
    // read by position in the same order. In the second, 45 is the band, 90 the direction, 0.5 the
    // bias, and the two closing values are `mixed` and `visible`, both false.
    const json two = json::array(
        {json{{"id", "effect-1"}, {"seed", 3}, {"color", "#aa0000"}, {"secondary", "#00aa00"}, {"density", 1},
              {"band", 40}, {"direction", 0}, {"bias", 0}, {"mixed", true}, {"visible", true}},
         json::array({"effect-2", 4, "#0000aa", "#aaaa00", 0.6, 45, 90, 0.5, false, false})});

    auto composed = generate(two);
    ASSERT_TRUE(composed.ok) << composed.text;
    const json reply = json::parse(composed.text);
    ASSERT_TRUE(reply["effectLayers"].is_array());
    ASSERT_EQ(reply["effectLayers"].size(), 2u);
    // The sum covers both layers, the invisible one included. It has to be above zero, or the
    // clearance check below would pass with no effect holes to compare.
    std::size_t holes = 0;
    for (const json& layer : reply["effectLayers"]) {
        EXPECT_EQ(layer["kind"], "radial_scatter");
        holes += layer["stones"].size();
    }
    EXPECT_GT(holes, 0u);
    EXPECT_EQ(reply["effectLayers"][1]["visible"], false);
    // Hole radius 1.3 mm; effect clearance 0.6 mm, the base's own at least 0.51 mm.
    EXPECT_EQ(effect_test::first_conflict(effect_test::holes_of(reply["stones"], 1.3, reply["effectLayers"]), 5'100,
                                          6'000),
              "");

    // Without effects the reply has no `effectLayers` member at all, while an empty list gives an
    // empty `effectLayers`. A reader of the reply can tell the two requests apart.
    auto plain = generate(nullptr);
    ASSERT_TRUE(plain.ok) << plain.text;
    EXPECT_FALSE(json::parse(plain.text).contains("effectLayers"));

    auto none = generate(json::array());
    ASSERT_TRUE(none.ok) << none.text;
    EXPECT_EQ(json::parse(none.text)["effectLayers"], json::array());

    // The records are read strictly: a member the page's text names twice, in a layer given as an
    // object, is refused rather than read with its last value.
    std::string twice = json{{"handle", handle}, {"identity", id}, {"effects", two}}.dump();
    const std::size_t band = twice.find(R"("band":40)");
    ASSERT_NE(band, std::string::npos) << twice;
    twice.insert(band, R"("band":41,)");
    auto repeated = call("native_prepared_generate", twice);
    ASSERT_FALSE(repeated.ok);
    EXPECT_NE(repeated.text.find("invalid args `effects` for command `native_prepared_generate`"), std::string::npos)
        << repeated.text;
    EXPECT_NE(repeated.text.find("duplicate field `band`"), std::string::npos) << repeated.text;

    // The bands 40 and 45 were accepted above. A band of 81 is a well-formed number, so it passes
    // the reading of the arguments and is refused by the effect settings check, with another
    // sentence. One bad recipe of the two is enough to lose the base layout as well.
    json refused = two;
    refused[0]["band"] = 81;
    auto failed = generate(refused);
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "Unsupported or duplicate effect settings.");
}

// The real colour pipeline: the identity's dependencies are the colour request without its pixels,
// mask and result, as the page writes them.
TEST_F(PreparedCommands, RealColourAnalysisFromFinishToGeneration) {
    desk().sources->table.stages = program_prepared_color_stages();
    for (const std::string mode : {"fill", "contour"}) {
        const std::uint64_t job = mode == "fill" ? 31 : 32;
        const std::string strategy = mode == "fill" ? "integrated-packed70w-v1" : "contour-generation70w-v1";
        const json policy = upload(job, mode);
        json args = finish_args(job, policy, strategy);
        args["colors"]["mathProfile"] = "rr22-portable-rounded-rgb-research-v1";
        // Copied after the profile was changed, so the dependencies carry the new profile. Copying
        // earlier would leave "profile-a" in the identity while the colours name another one.
        json dependencies = args["colors"];
        dependencies.erase("rgba");
        dependencies.erase("mask");
        dependencies.erase("result");
        args["identity"]["dependencies"] = dependencies;
        args["identity"]["framing"] = {{"contourEdge", 128}, {"contourSize", "SS10"}};
        auto finished = call("native_prepared_source_finish", args.dump());
        ASSERT_TRUE(finished.ok) << mode << ": " << finished.text;
        const json reply = json::parse(finished.text);
        EXPECT_GT(reply["residentBytes"].get<std::uint64_t>(), 0u);

        auto generated =
            call("native_prepared_generate", json{{"handle", reply["handle"]}, {"identity", args["identity"]}}.dump());
        // For "contour" the finish has succeeded and only the generation is refused, so the checks
        // below on the layout and the original colours run for "fill" alone.
        if (mode == "contour") {
            // The contour-row engine refuses this frame's 0.4 mm gap with its own sentence.
            ASSERT_FALSE(generated.ok);
            EXPECT_NE(generated.text.find("unsupported physical"), std::string::npos) << generated.text;
            continue;
        }
        ASSERT_TRUE(generated.ok) << generated.text;
        const json result = json::parse(generated.text);
        EXPECT_EQ(result["nativeContract"], "prepared-filled-editor70z-v1");
        EXPECT_EQ(result["nativeJobId"], job);
        EXPECT_EQ(result["precision57b"]["final"]["pass"], true);

        // Original colours on the retained pixels; a request that brings its own pixels is refused.
        json original = {{"schema", 1},
                         {"algorithm", "original-footprint64-70-v1"},
                         {"mathProfile", "rr22-portable-rounded-rgb-research-v1"},
                         {"width", 64},
                         {"height", 64},
                         {"rgba", json::array()},
                         {"options", {{"width", 64}, {"height", 64}, {"diameter", 2.2}}},
                         {"points", json::array({json{{"x", 32}, {"y", 32}}})},
                         {"cap", 8},
                         {"captureTiming", true}};
        auto colours = call("native_prepared_original",
                            json{{"handle", reply["handle"]}, {"identity", args["identity"]}, {"request", original}}.dump());
        ASSERT_TRUE(colours.ok) << colours.text;
        EXPECT_TRUE(json::parse(colours.text).contains("totalMS"));
        original["rgba"] = json::array({1, 2, 3, 4});
        auto duplicate = call("native_prepared_original",
                              json{{"handle", reply["handle"]}, {"identity", args["identity"]}, {"request", original}}.dump());
        ASSERT_FALSE(duplicate.ok);
        EXPECT_EQ(duplicate.text, "Retained Original color source/physical/profile mismatch or duplicate pixels");

        // The handle and the result are real and only the job id is foreign, so the refusal comes
        // from the identity check.
        json stranger = args["identity"];
        stranger["jobId"] = 99;
        auto configured = call("native_prepared_configured",
                               json{{"handle", reply["handle"]}, {"identity", stranger}, {"result", result}}.dump());
        ASSERT_FALSE(configured.ok);
        EXPECT_EQ(configured.text, "Unknown prepared final-color job");
    }
}

// A black square on white is one colour: the default colour mode resolves to "single", and the
// outline's stones take the settings' single colour. The page's own defaults carry one; settings
// without it leave the palette with no colour, which the final colour policies refuse.
TEST_F(PreparedCommands, AnOutlineAtTheDefaultColourSettingsTakesTheirSingleColour) {
    desk().sources->table.stages = program_prepared_color_stages();
    const json page_defaults = {{"foreground70d", "artwork"},
                                {"mode", "auto"},
                                {"maxColors", 4},
                                {"onlySelected", false},
                                {"allowedIds", {"black", "purple", "orange", "green"}},
                                {"singleColor", "#7655c5"},
                                {"outlineColor", "source"},
                                {"clusters", json::array()},
                                {"pendingAuto147", true}};
    // One run of the loop: the job id, the colour settings sent with the finish, and the expected
    // outcome. Job ids differ because all cases share one fixture and its job list.
    struct Case {
        std::uint64_t job;
        json settings;
        const char* refusal;  // null: a layout in the single colour
    };
    const Case cases[] = {
        {41, page_defaults, nullptr},
        {42, {{"mode", "single"}, {"singleColor", "#000000"}}, nullptr},
        {43, json::object(), "Invalid final-color layout"},
    };
    for (const Case& c : cases) {
        const json policy = upload(c.job);
        json args = finish_args(c.job, policy);
        args["colors"]["mathProfile"] = "rr22-portable-rounded-rgb-research-v1";
        args["colors"]["settings"] = c.settings;
        json dependencies = args["colors"];
        dependencies.erase("rgba");
        dependencies.erase("mask");
        dependencies.erase("result");
        args["identity"]["dependencies"] = dependencies;
        auto finished = call("native_prepared_source_finish", args.dump());
        ASSERT_TRUE(finished.ok) << c.settings << ": " << finished.text;
        const json reply = json::parse(finished.text);
        // All three cases resolve to "single", the empty settings too, so the third case passes
        // the finish and fails only when the generation needs a colour.
        EXPECT_EQ(reply["resolvedSettings"]["mode"], "single") << c.settings;
        auto generated =
            call("native_prepared_generate", json{{"handle", reply["handle"]}, {"identity", args["identity"]}}.dump());
        if (c.refusal != nullptr) {
            // If the generation succeeds against expectation, the text "a layout" is compared
            // instead of the reply, which keeps the failure message short.
            EXPECT_EQ(generated.ok ? std::string("a layout") : generated.text, c.refusal) << c.settings;
            continue;
        }
        ASSERT_TRUE(generated.ok) << c.settings << ": " << generated.text;
        const json result = json::parse(generated.text);
        // The palette must be exactly the one colour of the settings, such as ["#7655c5"] for the
        // page defaults. Indexing a const json needs the member to exist; the `continue` above
        // keeps the settings without `singleColor` from reaching this line.
        EXPECT_EQ(result["palette"], json::array({c.settings["singleColor"]})) << c.settings;
        EXPECT_FALSE(result["stones"].empty()) << c.settings;
        EXPECT_EQ(result["nativeContract"], "prepared-native-outline-editor70z-v1");
    }
}

// The original-colour request names each member once; the prepared identity keeps the last value of
// a repeat, as every other prepared-source argument does.
TEST(PreparedCommandsRepeats, TheOriginalColourRequestRefusesAMemberNamedTwice) {
    // Written as text, since a json value could not carry the repeated `cap` of the request below.
    // The identity itself names each member once, which leaves `cap` as the only repeat.
    const std::string identity = R"({"schema":1,"jobId":1,"projectId":"p","projectRevision":0,"sourceRevision":0,"sourceIdentity":"s","framing":null,"sourcePolicy":null,"strategy":"x","dependencies":null})";
    testing::expect_repeats_refused({
        {"native_prepared_original", R"({"handle":1,"identity":)" + identity + R"(,"request":{"cap":1,"cap":2}})", "cap"},
    });
}

}  // namespace
}  // namespace corv
