// The glyph job registry's own operations: the chunk bounds, the preview's size bound and identity
// check, the begin flag's holder, and the stable identities new text stones continue from.

#include "owned/glyph_jobs.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/base64.hpp"
#include "common/reason.hpp"
#include "owned/owned_glyph_job.hpp"
#include "project/stone_edit_support.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

GlyphJob job_expecting(std::uint64_t bytes) {
    GlyphJob job;
    job.owner = "main";
    job.expected = bytes;
    job.upload.reserve(bytes);
    return job;
}

TEST(GlyphJobs, ChunkBounds) {
    const std::vector<std::uint8_t> full(65'536, 7);
    const std::string full_text = encode_base64(full);
    ASSERT_EQ(full_text.size(), 87'384u);

    GlyphJob job = job_expecting(65'536 + 10);
    EXPECT_TRUE(append_glyph_chunk(job, 0, full_text));
    EXPECT_EQ(job.upload.size(), 65'536u);
    // A chunk past the expected size, a repeated or skipped offset, a text over the bound.
    EXPECT_EQ(append_glyph_chunk(job, 65'536, encode_base64(std::vector<std::uint8_t>(11, 1))).error(),
              kGlyphUploadExceeds);
    EXPECT_EQ(append_glyph_chunk(job, 0, "AAAA").error(), kGlyphUploadState);
    EXPECT_EQ(append_glyph_chunk(job, 65'537, "AAAA").error(), kGlyphUploadState);
    EXPECT_EQ(append_glyph_chunk(job, 65'536, full_text + "AAAA").error(), kGlyphUploadState);
    EXPECT_EQ(append_glyph_chunk(job, 65'536, "").error(), kGlyphUploadExceeds);
    EXPECT_FALSE(append_glyph_chunk(job, 65'536, "A=AA"));  // the decoder's own refusal
    EXPECT_EQ(job.upload.size(), 65'536u);                 // refused chunks leave nothing behind
    EXPECT_TRUE(append_glyph_chunk(job, 65'536, encode_base64(std::vector<std::uint8_t>(10, 1))));
    EXPECT_EQ(job.upload.size(), job.expected);
    EXPECT_EQ(job.upload.capacity(), job.expected);  // filled in place, never grown
    EXPECT_EQ(append_glyph_chunk(job, job.expected, "AAAA").error(), kGlyphUploadExceeds);

    job.busy = true;
    EXPECT_EQ(append_glyph_chunk(job, job.expected, "AAAA").error(), kGlyphUploadState);

    // A job that holds a preview takes no more bytes, even where the offset and the size would fit.
    GlyphJob previewed = job_expecting(8);
    previewed.preview = GlyphPreview{};
    EXPECT_EQ(append_glyph_chunk(previewed, 0, "AAAA").error(), kGlyphUploadState);
    EXPECT_TRUE(previewed.upload.empty());
}

TEST(GlyphJobs, PreviewSizeAndIdentity) {
    auto entry_with = [](std::size_t text_bytes) {
        GlyphEntry entry;
        entry.state = std::make_shared<GlyphJob>(job_expecting(0));
        entry.state->session = 3;
        entry.state->revision = 4;
        entry.state->busy = true;
        entry.cancel = make_cancel_flag();
        GlyphPreview preview;
        preview.context.owner = "main";
        preview.context.session = 3;
        preview.context.revision = 4;
        preview.cancel = entry.cancel;
        // {"p":"..."} is eight bytes around the text.
        preview.preview = {{"p", std::string(text_bytes - 8, 'a')}};
        return std::pair{std::move(entry), std::move(preview)};
    };
    {
        auto [entry, preview] = entry_with(16'000'000);
        auto reply = encode_glyph_preview(entry, 99, std::move(preview));
        ASSERT_TRUE(reply) << reason(reply);
        EXPECT_TRUE(reply->starts_with(R"({"job":99,"revision":4,"session":3,"p":")"));
        EXPECT_FALSE(entry.state->busy);
        EXPECT_TRUE(entry.state->preview);
        EXPECT_EQ(take_glyph_preview(*entry.state).has_value(), true);
        EXPECT_EQ(take_glyph_preview(*entry.state).error(), "Native glyph work already active");
    }
    {
        auto [entry, preview] = entry_with(16'000'001);
        EXPECT_EQ(encode_glyph_preview(entry, 99, std::move(preview)).error(), kGlyphPreviewTooLarge);
    }
    {
        auto [entry, preview] = entry_with(100);
        preview.cancel = make_cancel_flag();  // made under another job's flag
        EXPECT_EQ(encode_glyph_preview(entry, 99, std::move(preview)).error(), "Native glyph result identity mismatch");
    }
    GlyphJob idle = job_expecting(0);
    EXPECT_EQ(take_glyph_preview(idle).error(), "Preview native glyphs before applying");
}

TEST(GlyphJobs, BeginHoldClearsWhenItsTaskEndsOrIsDropped) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto hold = GlyphBeginHold::take(flag);
    ASSERT_TRUE(hold);
    EXPECT_TRUE(flag->load());
    EXPECT_FALSE(GlyphBeginHold::take(flag));  // one begin in the process
    (*hold)->release();
    EXPECT_FALSE(flag->load());
    auto next = GlyphBeginHold::take(flag);
    ASSERT_TRUE(next);
    // A task dropped unrun: the last copy of its holder goes.
    std::function<void()> task = [held = std::move(*next)] {};
    EXPECT_TRUE(flag->load());
    task = nullptr;
    EXPECT_FALSE(flag->load());
}

TEST(GlyphJobs, NewStonesContinueAfterEveryStableIdentity) {
    constexpr std::string_view kUnsafe = "Unsafe native text identity";
    auto largest = [&](std::vector<const char*> ids) {
        json stones = json::array();
        for (const char* id : ids) stones.push_back({{"id70a", id}});
        stones.push_back({{"x", 1}});
        return highest_stable_identity(stones, nullptr, kUnsafe);
    };
    EXPECT_EQ(largest({"s70a-41", "s70a-7", "s70a-12x", "s70a-", "s70a-9999x"}).value(), 41u);
    EXPECT_EQ(largest({}).value(), 0u);
    EXPECT_EQ(largest({"s70a-9007199254740991"}).value(), 9'007'199'254'740'991u);
    for (const char* unsafe : {"s70a-9007199254740992", "s70a-12345678901234567890"})
        EXPECT_EQ(largest({unsafe}).error(), kUnsafe) << unsafe;
}

}  // namespace
}  // namespace corv
