// The source upload commands end to end through the dispatcher: declaration refusals, the chunk
// limits and offset rule across the three transports, expiry and the sweep by the next begin, and a
// finished upload prepared into masks and paths.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "artwork/source_preparation.hpp"
#include "common/base64.hpp"
#include "common/manual_clock.hpp"
#include "commands/command_fixture.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"
#include "commands/source_upload_commands.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using testing::call_and_wait;
using testing::json_call;
using testing::raw_call;

// Base64 turns each started group of three bytes into four characters, so 60 bytes give 80
// characters and 65,537 bytes give 87,384.
std::string source_upload_b64(std::size_t count, char c) {
    const std::string bytes(count, c);
    return encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Uploads here are declared through the begin command itself, so the stored declaration is a full
// request that can later be prepared.
struct SourceUploadProtocol : testing::CommandFixture {

    // A declaration with the given overrides spliced into the request text.
    static std::string request(std::uint64_t job, std::uint64_t width, std::uint64_t height,
                               const std::string& schema = "1", const std::string& rgba = "[]",
                               const std::string& trace = "false") {
        // Schema, rgba and trace are pasted in as raw JSON text, so a case can replace one of them
        // and leave the rest of the declaration valid.
        return R"({"request":{"schema":)" + schema + R"(,"jobId":)" + std::to_string(job) +
               R"(,"preparation":"source70y-v1","width":)" + std::to_string(width) + R"(,"height":)" +
               std::to_string(height) + R"(,"rgba":)" + rgba +
               R"(,"physical":{"width":40,"height":40,"diameter":2.2,"holeExtra":0.4,"gap":0.4,)"
               R"("density":100,"spaceX":0,"spaceY":0},"settings":{"threshold":128,"brightness":0,"contrast":0,)"
               R"("white":255,"ignoreWhite":false,"invert":false,"minFeature":0,"detail":0},"mode":"fill","trace":)" +
               trace + "}}";
    }
    CommandAnswer begin(std::uint64_t job, std::uint64_t width, std::uint64_t height) {
        return call("native_source_upload_begin", request(job, width, height));
    }
    // The command name is a parameter because the plain and the preview chunk commands take the
    // same arguments.
    CommandAnswer chunk(const char* command, std::uint64_t job, std::uint64_t offset, const std::string& text) {
        return chunk_call(command, job, offset, text);
    }
    // Job and offset are text, not numbers, so that malformed header values can be sent.
    CommandAnswer binary(const std::string& job, const std::string& offset, std::string body) {
        return call_and_wait(*dispatcher, raw_call("native_source_upload_binary", std::move(body),
                                                   {{"x-qms-source-job", job}, {"x-qms-source-offset", offset}}));
    }
    std::size_t received(std::uint64_t job) {
        auto guard = states->get<SourceUploads>()->mutex.lock();
        return states->get<SourceUploads>()->uploads.at(job).bytes.size();
    }
    bool pending(std::uint64_t job) { return upload_pending<SourceUploads>(job); }
};

TEST_F(SourceUploadProtocol, DeclarationsOutsideTheContractAreRefused) {
    constexpr const char* kContract = "Unsupported source upload contract";
    struct Case {
        const char* name;
        std::string args;
        const char* failure;
    };
    // Each refused row breaks one rule. The 1 x 1 row carries exactly the four values its pixel
    // needs and is still refused, as a declaration may not bring pixels. The last two rows sit on
    // either side of the pixel limit.
    const Case cases[] = {
        {"trace", request(1, 2, 2, "1", "[]", "true"), kContract},
        {"pixels present", request(1, 1, 1, "1", "[0,0,0,255]"), kContract},
        {"schema 2", request(1, 2, 2, "2"), kContract},
        {"no pixels", request(1, 0, 5), kContract},
        {"4,000,001 pixels", request(1, 4'000'001, 1), kContract},
        {"4,000,000 pixels", request(1, 4'000'000, 1), nullptr},
    };
    for (const Case& c : cases) {
        auto answer = call("native_source_upload_begin", c.args);
        if (c.failure == nullptr) {
            EXPECT_TRUE(answer.ok) << c.name << ": " << answer.text;
        } else {
            EXPECT_EQ(answer.text, c.failure) << c.name;
            // Every row uses job 1, so a listing left behind by a refusal would make the final,
            // valid row fail as a duplicate.
            EXPECT_FALSE(listed(1)) << c.name;
        }
    }
}

TEST_F(SourceUploadProtocol, ChunksFollowTheOffsetRuleAcrossTransports) {
    ASSERT_TRUE(begin(3, 5, 5).ok);  // 100 bytes
    const std::string sixty = source_upload_b64(60, 'a');
    EXPECT_EQ(chunk("native_source_upload_chunk", 3, 1, sixty).text, "Invalid upload offset/chunk length");
    EXPECT_EQ(received(3), 0u) << "a refused chunk changes nothing and may be resent";
    // Four characters is a valid base64 length and offset 0 is right, so the asterisk is the only
    // fault. The empty text after it gets the dimensions sentence, not the offset one.
    EXPECT_EQ(chunk("native_source_upload_chunk", 3, 0, "QUJ*").text, "Invalid base64 byte");
    EXPECT_EQ(chunk("native_source_upload_chunk", 3, 0, "").text, "Upload exceeds declared dimensions");
    EXPECT_TRUE(chunk("native_source_upload_chunk", 3, 0, sixty).ok);
    // Twenty raw bytes, then a preview chunk that would pass the total, then the short last piece.
    EXPECT_TRUE(binary("3", "60", std::string(20, 'b')).ok);
    const std::string thirty = source_upload_b64(30, 'c');
    // At the right offset, 80 + 30 = 110 passes the 100 declared bytes, and the preview command
    // answers with the binary command's sentence. Its own sentence appears only for the wrong
    // offset, 81. The plain chunk command words the same overrun differently.
    EXPECT_EQ(chunk("native_source_upload_preview_chunk", 3, 80, thirty).text, "Invalid bounded binary source chunk");
    EXPECT_EQ(chunk("native_source_upload_preview_chunk", 3, 81, thirty).text, "Invalid bounded preview source chunk");
    EXPECT_EQ(chunk("native_source_upload_chunk", 3, 80, thirty).text, "Upload exceeds declared dimensions");
    EXPECT_EQ(binary("3", "80", std::string(21, 'c')).text, "Invalid bounded binary source chunk");
    // 80 + 20 is exactly 100, so this fills the upload. After that even a single byte at the
    // matching offset is refused.
    EXPECT_TRUE(chunk("native_source_upload_preview_chunk", 3, 80, source_upload_b64(20, 'c')).ok);
    EXPECT_EQ(received(3), 100u);
    EXPECT_EQ(binary("3", "100", "d").text, "Invalid bounded binary source chunk") << "complete";

    // The base64 chunk limits: 65,536 bytes pass in 87,384 characters; 65,537 bytes fit the same
    // text length but decode too long; 65,539 bytes need a longer text.
    ASSERT_TRUE(begin(4, 200, 200).ok);  // 160,000 bytes
    EXPECT_TRUE(chunk("native_source_upload_chunk", 4, 0, source_upload_b64(65'536, 'x')).ok);
    // 65,536 + 65,537 = 131,073 is still below the declared 160,000, so it is the limit for one
    // chunk that refuses this, despite the wording. 65,539 bytes need 87,388 characters and are
    // turned away with the length sentence.
    EXPECT_EQ(chunk("native_source_upload_chunk", 4, 65'536, source_upload_b64(65'537, 'x')).text,
              "Upload exceeds declared dimensions");
    EXPECT_EQ(chunk("native_source_upload_chunk", 4, 65'536, source_upload_b64(65'539, 'x')).text,
              "Invalid upload offset/chunk length");
    EXPECT_EQ(received(4), 65'536u);
}

TEST_F(SourceUploadProtocol, BinaryHeaderTextIsChecked) {
    ASSERT_TRUE(begin(12, 10, 10).ok);
    struct Case {
        std::string job;
        std::string offset;
        const char* failure;
    };
    // Only the last row is accepted, so the upload holds four bytes after the loop. A lone plus
    // sign has no digits and is no number.
    const Case cases[] = {
        {"1\x7f", "0", "Invalid binary source header"},
        {"12", "0\x7f", "Invalid binary source header"},
        {"12\t", "0", "Invalid binary source job"},  // a tab is allowed text but no digit
        {"", "0", "Invalid binary source job"},
        {"12a", "0", "Invalid binary source job"},
        {"-1", "0", "Invalid binary source job"},
        {"12", "", "Invalid binary source offset"},
        {"12", "+", "Invalid binary source offset"},
        {"+12", "0", nullptr},
    };
    for (const Case& c : cases) {
        auto answer = binary(c.job, c.offset, "abcd");
        if (c.failure == nullptr) {
            EXPECT_TRUE(answer.ok) << answer.text;
        } else {
            EXPECT_EQ(answer.text, c.failure) << c.job << "/" << c.offset;
        }
    }
    // Offset 4 follows the one accepted body, so the offset can't be the cause; the body is one
    // byte over the raw limit.
    EXPECT_EQ(binary("12", "4", std::string(kMaxRawChunkBytes + 1, 'x')).text, "Invalid binary source body length");
}

TEST_F(SourceUploadProtocol, AnIdleUploadExpiresAndTheNextBeginSweepsIt) {
    ASSERT_TRUE(begin(5, 2, 2).ok);
    // Copied out now because the sweep below erases the entry, and the raised flag can then be
    // seen only through this copy.
    CancelFlag flag;
    {
        auto guard = states->get<SourceUploads>()->mutex.lock();
        flag = states->get<SourceUploads>()->uploads.at(5).cancel;
    }
    clock.advance(90s);
    EXPECT_TRUE(binary("5", "0", "ab").ok) << "exactly 90 s idle is still live";
    // One millisecond over the limit, counted from the chunk just accepted. Both sends below use
    // offset 2, the correct next one, so only the idle time refuses them.
    clock.advance(90'001ms);
    EXPECT_EQ(binary("5", "2", "ab").text, "Native upload expired; prepare again");
    EXPECT_EQ(chunk("native_source_upload_chunk", 5, 2, "YWI=").text, "Native upload expired; prepare again");
    EXPECT_TRUE(pending(5)) << "the chunk commands leave an idle upload in place";
    // The sweep has three effects, checked in turn: the pending upload goes, the job's listing
    // goes, and the flag is raised for anyone still holding it.
    ASSERT_TRUE(begin(6, 2, 2).ok);
    EXPECT_FALSE(pending(5));
    EXPECT_FALSE(listed(5));
    EXPECT_TRUE(flag->load()) << "the swept upload's flag is raised";
    // Abort of an id that neither registry holds answers false.
    EXPECT_EQ(call("native_source_upload_abort", R"({"jobId":5})").text, "false");
}

TEST_F(SourceUploadProtocol, AFinishedUploadIsPreparedUnderItsJobsFlag) {
    // A 40 x 40 black disc on white, sent as one raw body.
    ASSERT_TRUE(begin(8, 40, 40).ok);
    std::string pixels;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 40; ++x) {
            // A disc of radius 10 around (20, 20), edge included: (30, 20) gives 100 and is ink,
            // (31, 20) gives 121 and is white.
            const bool ink = (x - 20) * (x - 20) + (y - 20) * (y - 20) <= 100;
            // Brace lists keep the zero bytes; a string built from a literal would end at the
            // first one. Each pixel adds four bytes, 6,400 in all.
            pixels += ink ? std::string{'\0', '\0', '\0', '\xff'} : std::string{'\xff', '\xff', '\xff', '\xff'};
        }
    }
    ASSERT_TRUE(binary("8", "0", pixels).ok);
    PendingUpload taken;
    {
        // Takes the upload out under both locks, jobs first, and leaves job 8 listed, which the
        // abort further down depends on.
        auto jobs = states->get<FilledJobs>()->mutex.lock();
        auto uploads = states->get<SourceUploads>()->mutex.lock();
        taken = std::move(states->get<SourceUploads>()->uploads.at(8));
        states->get<SourceUploads>()->uploads.erase(8);
    }
    // Copied before taken is moved away, because both preparations below must watch the same flag
    // that the abort raises.
    const CancelFlag flag = taken.cancel;
    auto finished = finish_native_upload(std::move(taken), clock.now());
    ASSERT_TRUE(finished) << finished.error();
    auto request = std::any_cast<SourcePreparationRequest>(std::move(finished->declaration));
    // The request was declared with an empty rgba array, so the received bytes have to be moved in
    // before it can be prepared.
    request.rgba = std::move(finished->bytes);
    auto prepared = prepare_source70y(request, flag);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->job_id, 8u);
    EXPECT_EQ(prepared->stencil.paths.size(), 1u);

    // Abort after the finish raises the running job's flag and keeps it listed.
    EXPECT_EQ(call("native_source_upload_abort", R"({"jobId":8})").text, "false");
    EXPECT_TRUE(listed(8));
    // The same request succeeded a moment ago, so the raised flag is the only difference and the
    // only cause of this failure.
    auto cancelled = prepare_source70y(request, flag);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Native preparation cancelled");
}

}  // namespace
}  // namespace corv
