// The owned glyph job through the dispatcher: the whole road from begin to apply and undo on a
// retained mixed project, then the registry's refusals step by step.

#include "commands/glyph_job_command.hpp"

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "commands/command_fixture.hpp"
#include "commands/filled_cancel_command.hpp"
#include "common/base64.hpp"
#include "common/manual_clock.hpp"
#include "document/read_model_fixtures.hpp"
#include "owned/glyph_job_fixtures.hpp"
#include "project/project_edit.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr std::size_t kChunkBytes = 65'536;

struct GlyphJobCommandTest : testing::OwnedCommandFixture {
    std::shared_ptr<GlyphJobs> glyphs = std::make_shared<GlyphJobs>();
    std::uint64_t session = 0;

    void SetUp() override {
        OwnedCommandFixture::SetUp();
        states->add(glyphs);
        auto table = std::make_shared<CommandTable>();
        GlyphJobServices services = program_glyph_job_services(clock.source());
        ASSERT_TRUE(register_glyph_job_command(*table, std::move(services)));
        ASSERT_TRUE(register_filled_cancel_command(*table));
        start(std::move(table));
        session = test::open_session(sessions->data, test::glyph_project(), test::kGlyphOwner);
    }

    CommandAnswer call(const json& request) { return call_request("native_project_glyph_g165", request); }

    CommandAnswer begin(const json& params = test::glyph_params(), const json& id = nullptr) {
        return call({{"operation", "begin"}, {"session", session}, {"revision", 0}, {"params", params}, {"id", id}});
    }

    // Sends every chunk of the raster; the answer of the first refused one, else of the last.
    CommandAnswer upload(std::uint64_t job, const std::vector<std::uint8_t>& rgba, std::size_t* chunks = nullptr) {
        CommandAnswer last;
        std::size_t count = 0;
        for (std::size_t offset = 0; offset < rgba.size(); offset += kChunkBytes) {
            const std::size_t n = std::min(kChunkBytes, rgba.size() - offset);
            last = call({{"operation", "chunk"},
                         {"job", job},
                         {"offset", offset},
                         {"chunk", encode_base64(std::span(rgba).subspan(offset, n))}});
            ++count;
            if (!last.ok) break;
        }
        if (chunks != nullptr) *chunks = count;
        return last;
    }

    CommandAnswer metrics(std::uint64_t job, const json& boxes = test::il_line_boxes(),
                          const json& glyph_records = test::il_glyph_records()) {
        return call({{"operation", "metrics"}, {"job", job}, {"boxes", boxes}, {"glyphs", glyph_records}});
    }

    std::string document_text() {
        auto snapshot = project_session_snapshot(sessions->data, test::kGlyphOwner, session,
                                                 sessions->data.sessions.at(session).revision);
        EXPECT_TRUE(snapshot);
        return snapshot ? (*snapshot)["documentText"].get<std::string>() : std::string();
    }
};

TEST_F(GlyphJobCommandTest, NewLetteringFromBeginToUndo) {
    const std::string before = document_text();
    auto begun = begin();
    ASSERT_TRUE(begun.ok) << begun.text;
    const json plan = json::parse(begun.text);
    EXPECT_EQ(plan["algorithm"], "owned-glyph-g165-v1");
    EXPECT_EQ(plan["width"], 1524u);
    EXPECT_EQ(plan["height"], 1524u);
    EXPECT_EQ(plan["spec"]["color"], "#22aa44");
    const std::uint64_t job = plan["job"];
    EXPECT_EQ(job, 12'000'000'000'001ULL);
    const std::string text_id = plan["spec"]["id"];
    EXPECT_EQ(text_id, "t65-native-" + std::to_string(session) + "-0-0");

    ASSERT_EQ(metrics(job).text, "true");
    const auto rgba = test::render_glyph_ink(plan, test::il_glyph_ink());
    EXPECT_EQ(rgba.size(), 9'290'304u);
    std::size_t chunks = 0;
    auto uploaded = upload(job, rgba, &chunks);
    ASSERT_TRUE(uploaded.ok) << uploaded.text;
    EXPECT_EQ(chunks, 142u);

    auto generated = call({{"operation", "generate"}, {"job", job}});
    ASSERT_TRUE(generated.ok) << generated.text;
    const json preview = json::parse(generated.text);
    EXPECT_EQ(preview["job"], job);
    EXPECT_EQ(preview["canApply"], true) << preview["check"].dump();
    EXPECT_TRUE(preview["warning"].is_null());
    const json& stones = preview["stones"];
    ASSERT_EQ(preview["radii"].size(), stones.size());
    std::size_t fresh = 0;
    std::uint64_t next = 204;  // after the 200 image and 3 text stones
    for (const json& stone : stones) {
        if (stone.value("text65", json()) != text_id) continue;
        EXPECT_EQ(stone["id70a"], "s70a-" + std::to_string(next++));
        EXPECT_EQ(stone["anchorId"], text_id + ":" + std::to_string(fresh));
        EXPECT_EQ(stone.contains("audit66"), fresh == 0);
        ++fresh;
    }
    EXPECT_GT(fresh, 10u);
    EXPECT_EQ(stones.size(), 203u + fresh);

    auto applied = call({{"operation", "apply"}, {"job", job}});
    ASSERT_TRUE(applied.ok) << applied.text;
    const json snapshot = json::parse(applied.text);
    EXPECT_EQ(snapshot["revision"], 1u);
    const std::string after = snapshot["documentText"];
    // The other text's stones are carried over as they were written.
    const std::string kept = test::glyph_text_stone(test::kGlyphTextId, 1, 202).dump();
    EXPECT_NE(after.find(kept), std::string::npos);
    auto again = call({{"operation", "apply"}, {"job", job}});
    EXPECT_EQ(again.text, "Native glyph owner/job mismatch");

    auto undone = run_project_edit_task(*sessions, make_cancel_flag(), test::kGlyphOwner, session, 1, Edit(edit::Undo{}));
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(document_text(), before);
}

}  // namespace
}  // namespace corv
