// Closing a project session through the dispatcher ends the owned jobs of that session at once, kind
// by kind: the kind's resident place and the job slot are free for the next begin on another
// session without waiting for the sweep, a later step of the closed job finds it gone, and the job
// of another session is untouched and still applies.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "commands/command_fixture.hpp"
#include "commands/glyph_job_command.hpp"
#include "commands/owned_colors_command.hpp"
#include "commands/owned_generation_command.hpp"
#include "commands/owned_image_command.hpp"
#include "commands/owned_mixed_editing_commands.hpp"
#include "commands/owned_stones_command.hpp"
#include "commands/project_commands.hpp"
#include "common/base64.hpp"
#include "common/manual_clock.hpp"
#include "document/read_model_fixtures.hpp"
#include "lettering/glyph_job_fixtures.hpp"
#include "owned/mixed_editing_fixtures.hpp"
#include "owned/image_step_fixtures.hpp"
#include "owned/owned_image_fixtures.hpp"
#include "owned/repair_stones_fixture.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using nlohmann::json;

// The generation's engines and apply stood in for: one stone, the workflow's own result, then a
// rename committed.
OwnedGenerationServices stand_in_generation() {
    // Only the three services set here are replaced. They answer at once without reading the
    // cancel flag, so a refused step in the test comes from the job's own bookkeeping and not from
    // an engine.
    OwnedGenerationServices services;
    services.engines.filled = [](const FilledEngineCall&) -> std::expected<json, std::string> {
        return json{{"stones", json::array({{{"x", 5}, {"y", 5}, {"color", 0}}})}, {"palette", {"#112233"}}};
    };
    services.engines.manual_workflow = [](const json& w, SharedJson, std::shared_ptr<PreviousStonesAhead>,
                                          std::shared_ptr<const WrittenStones>,
                                          const CancelFlag&) -> std::expected<json, std::string> {
        // Hands back the result already inside the workflow, unchanged. `at` throws if `core` or
        // `result` is missing, so a workflow of another shape fails loudly.
        return w.at("core").at("result");
    };
    services.apply = [](DocumentSessions& sessions, const OwnedGenerationContext& context, SharedJson,
                        const CancelFlag&,
                        std::shared_ptr<const KnownGridInspection>) -> std::expected<ProjectTransaction, std::string> {
        return test::project_rename(sessions, "Generated", context.owner, context.session, context.revision);
    };
    return services;
}

// Declared ahead because the two types need each other: a case's `apply` takes the fixture, and
// the fixture is parameterised by the case.
struct ProjectCloseJobsTest;

// One owned kind: its command, a project it can begin on, its begin request, the steps from a begun
// job to its apply's answer, and its sentences.
struct OwnedKindCase {
    const char* name;
    const char* command;
    // Returns the new session's id; the test takes 0 as a failure to open. It is called three
    // times for each kind, so it must be able to open the same project repeatedly.
    std::function<std::uint64_t(DocumentSessions&)> open;
    std::function<json(std::uint64_t session)> begin;
    std::function<CommandAnswer(ProjectCloseJobsTest&, const json& begun)> apply;
    // The refusal of a begin when both places of the kind are taken.
    const char* resident;
    // The refusal of a step whose job is no longer there.
    const char* mismatch;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `OwnedKindCase`. Failure messages then show the kind's name instead of the raw bytes of the
// struct.
void PrintTo(const OwnedKindCase& kind, std::ostream* out) { *out << kind.name; }

// `WithParamInterface` adds the parameter to a fixture that already has its own test base, where
// `TestWithParam` would bring in a second one. The leading `::` matters: inside `corv`, plain
// `testing` is the project's own namespace and `::testing` is GoogleTest.
struct ProjectCloseJobsTest : testing::OwnedCommandFixture, ::testing::WithParamInterface<OwnedKindCase> {
    void SetUp() override {
        OwnedCommandFixture::SetUp();
        // The job states and all commands are in place before `start` takes the table, which is
        // moved from and must not be used afterwards. A failed ASSERT here ends SetUp, and
        // GoogleTest then skips the test body.
        testing::add_owned_job_states(*states);
        auto table = std::make_shared<CommandTable>();
        ASSERT_TRUE(register_project_commands(*table));
        ASSERT_TRUE(register_owned_mixed_editing_commands(*table));
        ASSERT_TRUE(register_owned_stones_command(*table));
        ASSERT_TRUE(register_owned_colors_command(*table));
        ASSERT_TRUE(
            register_owned_image_command(*table, OwnedImageServices{test::keep_captured_image, clock.source()}));
        ASSERT_TRUE(register_glyph_job_command(*table, program_glyph_job_services(clock.source())));
        ASSERT_TRUE(register_owned_generation_command(*table, stand_in_generation()));
        start(std::move(table));
    }

    CommandAnswer call(const json& request) { return call_request(GetParam().command, request); }
    // `operation` and `job` are written last, so they replace members of the same name in `extra`.
    // `begun` must hold a `job`, which the test asserts before it uses the answer.
    CommandAnswer step(const char* operation, const json& begun, json extra = json::object()) {
        extra["operation"] = operation;
        extra["job"] = begun["job"];
        return call(extra);
    }
    // Sends `bytes` in chunks of `chunk` bytes; the answer of the first refused one, else of the last.
    CommandAnswer upload(const json& begun, const std::vector<std::uint8_t>& bytes, std::size_t chunk) {
        CommandAnswer last;
        // The last chunk carries what is left: 250,000 bytes in chunks of 100,000 go out at
        // offsets 0, 100,000 and 200,000, the last with 50,000 bytes. `chunk` must be above zero
        // when there are bytes, or the offset would not advance.
        for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
            const std::size_t n = std::min(chunk, bytes.size() - offset);
            last = step("chunk", begun,
                        {{"offset", offset}, {"chunk", encode_base64(std::span(bytes).subspan(offset, n))}});
            if (!last.ok) break;
        }
        return last;
    }
    bool listed(std::uint64_t job) {
        auto filled = states->get<FilledJobs>();
        // The guard is held until the function returns, so the look-up does not race with a worker
        // that changes the list.
        auto guard = filled->mutex.lock();
        return filled->jobs.contains(job);
    }
    CommandAnswer close(std::uint64_t session) {
        // The expected revision is fixed at 0, so this helper fits only a session in which nothing
        // has been committed yet.
        const json args = {{"session", session}, {"expectedRevision", 0}};
        return testing::call_and_wait(*dispatcher, testing::json_call("native_project_close_g139", args.dump()));
    }
};

// The steps of the kinds whose job previews once and then applies.
CommandAnswer preview_then_apply(ProjectCloseJobsTest& t, const json& begun, json apply_extra = json::object()) {
    // The first refused step ends the sequence and its answer is returned. For a job that is gone,
    // the refusal therefore comes from the preview and the apply is not sent.
    if (auto preview = t.step("preview", begun); !preview.ok) return preview;
    return t.step("apply", begun, std::move(apply_extra));
}
// The steps of the kinds whose job uploads its raster, generates and applies.
CommandAnswer upload_generate_apply(ProjectCloseJobsTest& t, const json& begun, const std::vector<std::uint8_t>& raster,
                                    std::size_t chunk) {
    // An empty raster skips the upload, which is how the colours kind passes a chunk size of 0
    // without reaching the chunk loop.
    if (!raster.empty()) {
        if (auto uploaded = t.upload(begun, raster, chunk); !uploaded.ok) return uploaded;
    }
    if (auto generated = t.step("generate", begun); !generated.ok) return generated;
    return t.step("apply", begun);
}
std::vector<std::uint8_t> white_raster(const json& begun) {
    // Sized from the begin's own answer, four bytes a pixel, all 255 for opaque white. A job of
    // 200 x 10 pixels would get 8,000 bytes.
    return std::vector<std::uint8_t>(begun["width"].get<std::size_t>() * begun["height"].get<std::size_t>() * 4, 255);
}

json session_begin(std::uint64_t session) {
    return {{"operation", "begin"}, {"session", session}, {"revision", 0}};
}
json with(json request, const json& members) {
    // `update` overwrites members that exist already; the image kind relies on this to turn
    // "begin" into "begin_current".
    request.update(members);
    return request;
}

// Each row follows the member order of `OwnedKindCase`. The image and generation kinds share the
// same two sentences, so a change to that wording touches both rows. In the json lists, a single
// braced value such as {0} becomes an array of one element.
const OwnedKindCase kKinds[] = {
    {"activation", "native_project_enable_g158",
     [](DocumentSessions& s) { return test::open_mixed_session(s, test::plain_mixed_candidate()); }, session_begin,
     [](ProjectCloseJobsTest& t, const json& begun) { return preview_then_apply(t, begun); },
     "Native mixed activation resident/duplicate limit", "Native mixed activation owner/job mismatch"},
    {"sizes", "native_project_sizes_g157",
     [](DocumentSessions& s) { return test::open_session(s, test::mixed_project(4)); },
     [](std::uint64_t session) { return with(session_begin(session), {{"selected", {0}}, {"target", "SS6"}}); },
     [](ProjectCloseJobsTest& t, const json& begun) { return preview_then_apply(t, begun); },
     "Native mixed sizing resident/duplicate limit", "Native mixed size owner/job mismatch"},
    {"stones", "native_project_stones_g154",
     [](DocumentSessions& s) { return test::open_session(s, test::hex_project(false), test::kStonesOwner); },
     [](std::uint64_t session) {
         return with(session_begin(session),
                     {{"intent", {{"kind", "position"}, {"selected", {24}}, {"x", 60}, {"y", 60}}}});
     },
     [](ProjectCloseJobsTest& t, const json& begun) {
         return preview_then_apply(t, begun, {{"allow_source_warning", false}});
     },
     "Native Repair Stones resident/duplicate limit", "Native Repair Stones owner/job mismatch"},
    {"image", "native_project_image_g160",
     [](DocumentSessions& s) { return test::open_session(s, test::image_owner_project()); },
     [](std::uint64_t session) { return with(session_begin(session), {{"operation", "begin_current"}}); },
     [](ProjectCloseJobsTest& t, const json& begun) {
         return upload_generate_apply(t, begun, white_raster(begun), 1'048'576);
     },
     "Owned generation resident limit or duplicate project", "Owned generation owner/job mismatch"},
    {"glyph", "native_project_glyph_g165",
     [](DocumentSessions& s) { return test::open_session(s, test::glyph_project(), test::kGlyphOwner); },
     [](std::uint64_t session) {
         return with(session_begin(session), {{"params", test::glyph_params()}, {"id", nullptr}});
     },
     [](ProjectCloseJobsTest& t, const json& begun) {
         // The glyph job takes its metrics before any raster, and the raster is then rendered from
         // the begin's answer, so this step cannot be moved behind the upload.
         const json ink = {{"boxes", test::il_line_boxes()}, {"glyphs", test::il_glyph_records()}};
         if (auto metrics = t.step("metrics", begun, ink); !metrics.ok) return metrics;
         return upload_generate_apply(t, begun, test::render_glyph_ink(begun, test::il_glyph_ink()), 65'536);
     },
     "Native glyph resident/duplicate job limit", "Native glyph owner/job mismatch"},
    {"colours", "native_project_colors_g169",
     [](DocumentSessions& s) { return test::open_session(s, test::mixed_project(3)); },
     [](std::uint64_t session) { return with(session_begin(session), {{"params", {{"mode", "legacy"}, {"cap", 8}}}}); },
     [](ProjectCloseJobsTest& t, const json& begun) { return upload_generate_apply(t, begun, {}, 0); },
     "Native reviewed color resident/duplicate job limit", "Native reviewed color owner/job mismatch"},
    {"generation", "native_project_generation_g143",
     [](DocumentSessions& s) {
         json project = test::generation_project();
         project["options"]["width"] = 200;
         project["options"]["height"] = 10;
         return test::open_session(s, project);
     },
     [](std::uint64_t session) { return with(session_begin(session), {{"color", "#7655c5"}}); },
     [](ProjectCloseJobsTest& t, const json& begun) {
         return upload_generate_apply(t, begun, white_raster(begun), 100'000);
     },
     "Owned generation resident limit or duplicate project", "Owned generation owner/job mismatch"},
};

TEST_P(ProjectCloseJobsTest, TheCloseFreesTheKindsPlaceAndSlotAndSparesOtherSessions) {
    const OwnedKindCase& kind = GetParam();
    // Three sessions are needed for two places: the first two fill them, and the third is refused
    // until the first is closed.
    const std::uint64_t closing = kind.open(sessions->data);
    const std::uint64_t kept = kind.open(sessions->data);
    const std::uint64_t later = kind.open(sessions->data);
    ASSERT_TRUE(closing != 0 && kept != 0 && later != 0);
    auto begin = [&](std::uint64_t session) -> json {
        const CommandAnswer answer = call(kind.begin(session));
        EXPECT_TRUE(answer.ok) << answer.text;
        // A refused begin gives an empty object instead of parsing a plain sentence as json, so
        // the test stops at its own check for `job` and not on an exception.
        return answer.ok ? json::parse(answer.text) : json::object();
    };
    const json closed_job = begin(closing);
    const json kept_job = begin(kept);
    ASSERT_TRUE(closed_job.contains("job") && kept_job.contains("job"));
    // Both resident places of the kind are taken.
    EXPECT_EQ(call(kind.begin(later)).text, kind.resident);

    const CommandAnswer closed = close(closing);
    ASSERT_TRUE(closed.ok) << closed.text;
    EXPECT_EQ(closed.text, "null");
    // The job slot is free at once, and so is the kind's place: no sweep has run, no time passed.
    EXPECT_FALSE(listed(closed_job["job"].get<std::uint64_t>()));
    EXPECT_TRUE(listed(kept_job["job"].get<std::uint64_t>()));
    const json later_job = begin(later);
    EXPECT_TRUE(later_job.contains("job"));

    // The closed session's job is gone for every later step.
    const CommandAnswer late = kind.apply(*this, closed_job);
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.text, kind.mismatch);

    // The other session's job runs to its commit.
    const CommandAnswer applied = kind.apply(*this, kept_job);
    ASSERT_TRUE(applied.ok) << applied.text;
    const json snapshot = json::parse(applied.text);
    EXPECT_EQ(snapshot["session"], kept);
    EXPECT_EQ(snapshot["revision"], 1u);
}

INSTANTIATE_TEST_SUITE_P(OwnedKinds, ProjectCloseJobsTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<OwnedKindCase>& info) {
                             // The name becomes the last part of the test's full name, so it has
                             // to be unique among the kinds and made of letters, digits or
                             // underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace corv
