// The quality check commands through the dispatcher on a hand-moved clock: the begin refusals and
// the job limit, the chunk rules, expiry, the finish in its outcomes (an abort while the check
// waits to run included), the sweep of an idle upload, job ids that another command holds, a whole
// check of a drawn preview, and the metadata command.

#include "commands/quality_commands.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/base64.hpp"
#include "commands/command_fixture.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::json_call;

// One sentence answers a zero side as well as a preview over the limit, so tests compare with it
// in full. One million pixels exactly is still accepted.
constexpr const char* kPreviewSizeSentence = "Quality check uses the existing preview, up to one million pixels.";

// The options of a 40 x 40 mm design at one millimetre a preview pixel, hole 3 mm.
const char* kOptions =
    R"({"width":40,"height":40,"diameter":2.8,"holeExtra":0.2,"density":100,"gap":0.3,"threshold":128,)"
    R"("brightness":0,"contrast":0,"white":255,"ignoreWhite":false,"invert":false,"mode":"fill","size":"SS10"})";

// White paper with a black one-pixel vertical line at x = 20 from y = 5 to 34.
std::vector<std::uint8_t> line_preview(std::size_t w, std::size_t h) {
    // Four bytes a pixel, all 255, give opaque white; the loop then clears three colour bytes and
    // leaves alpha alone. With w = 40 the first black pixel, at y = 5, starts at byte 4 * (5 * 40
    // + 20) = 880. The width must be above 20, as only the rows are checked against the size.
    std::vector<std::uint8_t> px(w * h * 4, 255);
    for (std::size_t y = 5; y < 35 && y < h; ++y) {
        std::uint8_t* p = &px[4 * (y * w + 20)];
        p[0] = p[1] = p[2] = 0;
    }
    return px;
}

// Drives the quality commands and looks into the two tables behind them: the shared job list,
// which other commands use too, and the quality uploads. A job can be in the first and no longer
// in the second while its check is waiting or running.
struct QualityCommands : testing::CommandFixture {
    // Builds the request as raw text so that a test can send sizes and contracts that are wrong.
    // `rgba` is pasted in unquoted and must itself be JSON; the pixels normally follow in chunks,
    // so it is an empty array.
    static std::string request(std::uint64_t w, std::uint64_t h, const std::string& algorithm = "quality70i-v1",
                               const std::string& rgba = "[]") {
        return R"({"schema":1,"algorithm":")" + algorithm + R"(","width":)" + std::to_string(w) + R"(,"height":)" +
               std::to_string(h) + R"(,"rgba":)" + rgba + R"(,"options":)" + kOptions + R"(,"config":null})";
    }
    CommandAnswer begin(std::uint64_t job, std::uint64_t w, std::uint64_t h) {
        return call("native_quality_begin", R"({"jobId":)" + std::to_string(job) + R"(,"request":)" + request(w, h) + "}");
    }
    CommandAnswer chunk(std::uint64_t job, std::uint64_t offset, const std::string& text) {
        return chunk_call("native_quality_chunk", job, offset, text);
    }
    // Looks the id up under the list's lock, whichever command began the job, and gives null when
    // it is not listed. The flag returned can still be watched after the job has been removed.
    CancelFlag listed(std::uint64_t job) {
        auto jobs = states->get<FilledJobs>();
        auto guard = jobs->mutex.lock();
        auto it = jobs->jobs.find(job);
        return it == jobs->jobs.end() ? nullptr : it->second;
    }
    // Null means that no upload waits under the id, because it was not begun or because a finish,
    // an abort or the sweep took it.
    CancelFlag pending(std::uint64_t job) {
        auto uploads = states->get<QualityUploads>();
        auto guard = uploads->mutex.lock();
        auto it = uploads->uploads.find(job);
        return it == uploads->uploads.end() ? nullptr : it->second.cancel;
    }
    // Counts decoded bytes, not base64 characters. `at` throws for an unknown id, so call it while
    // the upload exists.
    std::size_t received(std::uint64_t job) {
        auto uploads = states->get<QualityUploads>();
        auto guard = uploads->mutex.lock();
        return uploads->uploads.at(job).bytes.size();
    }
    // Lists a job of another command under `job` (the precision upload's begin).
    CommandAnswer other_begin(std::uint64_t job) {
        return call("native_precision_upload_begin", R"({"jobId":)" + std::to_string(job) + R"(,"bytes":10})");
    }
    // Lists a source upload of 10 x 10 pixels under `job`.
    CommandAnswer source_begin(std::uint64_t job) {
        return call("native_source_upload_begin",
                    R"({"request":{"schema":1,"jobId":)" + std::to_string(job) +
                        R"(,"preparation":"source70y-v1","width":10,"height":10,"rgba":[],)"
                        R"("physical":{"width":40,"height":40,"diameter":2.2,"holeExtra":0.4,"gap":0.4,"density":100,)"
                        R"("spaceX":0,"spaceY":0},"settings":{"threshold":128,"brightness":0,"contrast":0,"white":255,)"
                        R"("ignoreWhite":false,"invert":false,"minFeature":0,"detail":0},"mode":"fill","trace":false}})");
    }
    // The whole preview, 40 * 40 * 4 = 6,400 bytes, fits in one chunk. A failed ASSERT leaves this
    // helper but not the test that called it.
    void upload_line(std::uint64_t job) {
        ASSERT_TRUE(begin(job, 40, 40).ok);
        ASSERT_TRUE(chunk(job, 0, encode_base64(line_preview(40, 40))).ok);
    }
};

TEST_F(QualityCommands, BeginChecksThePreviewSizeBeforeTheContract) {
    struct Case {
        std::string request;
        const char* expected;
    };
    // 1000 x 1000 is just allowed and 1000 x 1001 is over. The sides of 2^32 multiply to 2^64,
    // which wraps to 0 in 64 bits, so a plain product would look small enough. The 2000 x 1000
    // case also has a wrong algorithm, and the size sentence must win; at 10 x 10 the contract is
    // what refuses.
    const Case cases[] = {
        {request(1000, 1000), "null"},
        {request(1000, 1001), kPreviewSizeSentence},
        {request(0, 10), kPreviewSizeSentence},
        {request(4294967296, 4294967296), kPreviewSizeSentence},
        {request(2000, 1000, "x"), kPreviewSizeSentence},
        {request(10, 10, "x"), "Unsupported quality upload contract"},
        {request(10, 10, "quality70i-v1", "[0]"), "Unsupported quality upload contract"},
    };
    std::uint64_t job = 1;
    for (const Case& c : cases) {
        auto answer = call("native_quality_begin", R"({"jobId":)" + std::to_string(job) + R"(,"request":)" + c.request + "}");
        EXPECT_EQ(answer.text, c.expected) << c.request;
        // An abort answers null whether the begin was accepted or refused, and it frees the place
        // that the first case took.
        EXPECT_EQ(job_call("native_quality_abort", job).text, "null");
        ++job;
    }
    // Missing members are caught while the arguments are read, before the size or the contract is
    // looked at.
    auto unknown = call("native_quality_begin", R"({"jobId":9,"request":{"schema":1}})");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.text.rfind("invalid args `request` for command `native_quality_begin`", 0), 0u) << unknown.text;
}

TEST_F(QualityCommands, FourJobsOfAnyKindOrADuplicateIdRefuseABegin) {
    // Ids 1 and 3 are quality uploads, 2 and 4 precision uploads; together they fill the four
    // places, so id 5 is refused. The same sentence covers a duplicate id and a full list.
    ASSERT_TRUE(begin(1, 4, 4).ok);
    EXPECT_EQ(begin(1, 4, 4).text, "Native quality job limit or duplicate ID");
    ASSERT_TRUE(other_begin(2).ok);
    ASSERT_TRUE(begin(3, 4, 4).ok);
    ASSERT_TRUE(other_begin(4).ok);
    EXPECT_EQ(begin(5, 4, 4).text, "Native quality job limit or duplicate ID");
    // A refused begin must not leave an upload behind without a listed job.
    EXPECT_FALSE(pending(5));
}

TEST_F(QualityCommands, ChunkRules) {
    ASSERT_TRUE(begin(7, 200, 200).ok);  // 160,000 bytes
    const std::vector<std::uint8_t> piece(65'536, 9);
    const std::string full = encode_base64(piece);
    // 65,536 bytes make 21,846 groups of three, the last one padded, and so 87,384 characters.
    // That is the longest chunk text accepted; one character more is refused.
    ASSERT_EQ(full.size(), 87'384u);
    EXPECT_EQ(chunk(7, 0, full + "A").text, "Invalid quality upload offset/chunk");
    // The offset must equal the bytes received so far. At the start 1 is wrong, and after the
    // first piece a repeat at 0 is wrong too, so a chunk sent twice is not stored twice.
    EXPECT_EQ(chunk(7, 1, full).text, "Invalid quality upload offset/chunk");
    EXPECT_EQ(received(7), 0u);
    EXPECT_EQ(chunk(7, 0, full).text, "null");
    EXPECT_EQ(chunk(7, 0, full).text, "Invalid quality upload offset/chunk");
    EXPECT_EQ(received(7), 65'536u);
    // An empty chunk at the right offset is refused as well, with the sentence for too much data.
    EXPECT_EQ(chunk(7, 65'536, "").text, "Quality upload exceeds declared dimensions");
    // Padding inside a group fails to decode and stores nothing: the next call uses the same
    // offset and succeeds.
    EXPECT_EQ(chunk(7, 65'536, "AB=A").text, "Invalid base64 padding");
    EXPECT_EQ(chunk(7, 65'536, full).text, "null");
    // 28,928 bytes are left: a whole piece would pass them.
    EXPECT_EQ(chunk(7, 131'072, full).text, "Quality upload exceeds declared dimensions");
    // The refused piece was not stored in part. The count stays at 131,072, and the 28,928 bytes
    // sent next fill the declared 160,000 exactly.
    EXPECT_EQ(received(7), 131'072u);
    EXPECT_EQ(chunk(7, 131'072, encode_base64(std::vector<std::uint8_t>(28'928, 1))).text, "null");
    EXPECT_EQ(chunk(8, 0, "AAAA").text, "Unknown quality upload");
}

TEST_F(QualityCommands, IdleUploadsExpireAfterNinetySeconds) {
    ASSERT_TRUE(begin(11, 10, 10).ok);
    // Ninety seconds exactly is still in time; 90,001 ms after the last chunk is too late. The two
    // halves of 200 bytes make up the declared 400, so age is the sole reason for refusing the
    // second.
    clock.advance(90s);
    EXPECT_EQ(chunk(11, 0, encode_base64(std::vector<std::uint8_t>(200, 0))).text, "null");
    clock.advance(90001ms);
    EXPECT_EQ(chunk(11, 200, encode_base64(std::vector<std::uint8_t>(200, 0))).text,
              "Quality upload expired; check again");
    EXPECT_TRUE(pending(11)) << "only the sweep, a finish or an abort removes it";
    // A finish reports the expiry too, but unlike the chunk it removes the upload and its listing.
    EXPECT_EQ(job_call("native_quality_finish", 11).text, "Quality upload expired; check again");
    EXPECT_FALSE(pending(11));
    EXPECT_FALSE(listed(11));
}

TEST_F(QualityCommands, FinishOfAnIncompleteUploadEndsIt) {
    // No chunk is sent, so the finish finds 0 of 400 bytes. It still consumes the upload: the page
    // cannot add the rest and finish again, and a second finish no longer knows the id.
    ASSERT_TRUE(begin(12, 10, 10).ok);
    EXPECT_EQ(job_call("native_quality_finish", 12).text, "Incomplete quality upload");
    EXPECT_FALSE(listed(12));
    EXPECT_EQ(job_call("native_quality_finish", 12).text, "Unknown quality upload");
    EXPECT_EQ(job_call("native_quality_abort", 12).text, "null");
    ASSERT_TRUE(begin(13, 10, 10).ok);
    EXPECT_EQ(job_call("native_quality_abort", 13).text, "null");
    EXPECT_EQ(job_call("native_quality_finish", 13).text, "Unknown quality upload");
}

TEST_F(QualityCommands, ACheckOfADrawnPreview) {
    upload_line(20);
    auto answer = job_call("native_quality_finish", 20);
    ASSERT_TRUE(answer.ok) << answer.text;
    const json reply = json::parse(answer.text);
    EXPECT_EQ(reply.at("schema"), 1);
    EXPECT_EQ(reply.at("jobId"), 20);
    EXPECT_EQ(reply.at("algorithm"), "quality70i-v1");
    EXPECT_TRUE(reply.at("nativeMS").is_number());
    const json& result = reply.at("result");
    EXPECT_EQ(result.at("measurements").at("preview"), json::array({40, 40}));
    // The line covers rows 5 to 34, one pixel in each, which gives 30.
    EXPECT_EQ(result.at("measurements").at("foregroundPixels"), 30);
    EXPECT_EQ(result.at("warnings").at(0).at("id"), "fine-details");
    // The listing is gone once the reply is there, so the id can be used again, and a late abort
    // is harmless to the finished check.
    EXPECT_FALSE(listed(20));
    EXPECT_EQ(job_call("native_quality_abort", 20).text, "null");
}

TEST_F(QualityCommands, AbortWhileTheCheckWaitsToRun) {
    upload_line(30);
    // Declared outside the block because the callback fills it after the blocker has been
    // released.
    std::promise<CommandAnswer> finished;
    {
        // Holds the blocking pool so that the check stays queued. The finish is sent without
        // waiting, since its answer cannot come before this block ends.
        testing::PoolBlocker blocker(dispatcher->blocking_pool());
        dispatcher->call(json_call("native_quality_finish", R"({"jobId":30})"),
                         [&finished](CommandAnswer a) { finished.set_value(std::move(a)); });
        // Polls for up to 2,000 waits of a millisecond until the finish has taken the upload. An
        // abort sent earlier would meet a waiting upload, which is a different case.
        for (int i = 0; i < 2000 && pending(30); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(pending(30)) << "the finish took the upload";
        // The upload is gone but the job must still be listed, for this flag is the abort's one
        // way to reach the queued check. The abort also has to answer while the pool is held.
        const CancelFlag flag = listed(30);
        ASSERT_TRUE(flag);
        EXPECT_EQ(job_call("native_quality_abort", 30).text, "null");
        EXPECT_TRUE(is_cancelled(flag));
        EXPECT_FALSE(listed(30));
    }
    auto future = finished.get_future();
    // Leaving the block released the pool, so the check now runs, finds its flag set and answers
    // as cancelled. The time limit turns a lost answer into a failure instead of a hang.
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get().text, "Native quality check cancelled");
}

TEST_F(QualityCommands, AnIdleUploadIsSweptByAnyUploadBegin) {
    ASSERT_TRUE(begin(40, 10, 10).ok);
    // Taken before the sweep, because afterwards neither table leads to the flag. The sweep must
    // set it as well as remove the entries.
    const CancelFlag flag = pending(40);
    clock.advance(91s);
    // The begin of a precision upload clears a stale quality upload, so the sweep is not tied to
    // the command that owns it.
    ASSERT_TRUE(other_begin(41).ok);
    EXPECT_FALSE(pending(40));
    EXPECT_FALSE(listed(40));
    EXPECT_TRUE(is_cancelled(flag));
}

TEST_F(QualityCommands, AnAbortEndsWhateverJobHoldsTheId) {
    // Ids are the page's; an abort under one ends the job listed there, whichever command began it.
    struct Case {
        const char* kind;
        std::function<CommandAnswer(std::uint64_t)> begin;
        const char* chunk_command;
        std::size_t chunk_bytes;
        const char* chunk_refusal;
    };
    // The chunk sizes match what was declared, 10 bytes and 10 * 10 * 4 = 400, so the refusal
    // after the abort comes from the missing upload and not from a wrong length.
    const Case cases[] = {
        {"precision upload", [this](std::uint64_t job) { return other_begin(job); }, "native_precision_upload_chunk", 10,
         "Unknown native precision upload"},
        {"source upload", [this](std::uint64_t job) { return source_begin(job); }, "native_source_upload_chunk", 400,
         "Unknown native upload"},
    };
    std::uint64_t job = 50;
    for (const Case& c : cases) {
        ASSERT_TRUE(c.begin(job).ok) << c.kind;
        const CancelFlag other = listed(job);
        ASSERT_TRUE(other) << c.kind;
        EXPECT_EQ(job_call("native_quality_abort", job).text, "null") << c.kind;
        EXPECT_FALSE(listed(job)) << c.kind;
        EXPECT_TRUE(is_cancelled(other)) << c.kind;
        // Unlisting the job is not enough: the other command's upload must be gone too, so its
        // next chunk finds nothing.
        EXPECT_EQ(chunk_call(c.chunk_command, job, 0, encode_base64(std::vector<std::uint8_t>(c.chunk_bytes, 0))).text,
                  c.chunk_refusal)
            << c.kind;
        ++job;
    }

    // The check ends, another command lists the same id, then the page's trailing abort arrives.
    upload_line(52);
    ASSERT_TRUE(job_call("native_quality_finish", 52).ok);
    // This begin is accepted because the finish has already unlisted 52; otherwise the id would
    // count as a duplicate.
    ASSERT_TRUE(other_begin(52).ok);
    const CancelFlag late = listed(52);
    EXPECT_EQ(job_call("native_quality_abort", 52).text, "null");
    EXPECT_FALSE(listed(52));
    EXPECT_TRUE(is_cancelled(late));
}

TEST_F(QualityCommands, AFinishWithoutAnUploadLeavesTheListingAlone) {
    // The upload is swept and the id reused by another command before the page finishes.
    ASSERT_TRUE(begin(60, 10, 10).ok);
    clock.advance(91s);
    // The begin sweeps the idle upload 60 first and so finds its own id free.
    ASSERT_TRUE(other_begin(60).ok);
    const CancelFlag reused = listed(60);
    EXPECT_EQ(job_call("native_quality_finish", 60).text, "Unknown quality upload");
    // The finish has to look for a quality upload before it touches the job list. Comparing the
    // flags shows that it is still the same job, not merely some job under that id.
    EXPECT_EQ(listed(60), reused);
    EXPECT_FALSE(is_cancelled(reused));
}

TEST_F(QualityCommands, Metadata) {
    const std::string options =
        R"({"width":100,"height":100,"cropL":0,"cropR":0,"cropT":0,"cropB":0,"scale":100,"rotation":0,)"
        R"("offsetX":0,"offsetY":0,"diameter":2.8,"holeExtra":0.2})";
    // `box` is pasted in as raw JSON, so a caller can pass null as well as an object, while
    // `operation` is put between quotes.
    const auto ask = [&](const std::string& operation, const std::string& box) {
        return call("native_quality_metadata",
                    R"({"request":{"operation":")" + operation +
                        R"(","schema":1,"algorithm":"quality70i-metadata-v1","width":100,"height":100,)"
                        R"("analysis":{"box":)" + box + R"(},"options":)" + options + "}}");
    };
    // The box fills the whole 100 x 100 image here and the answer is true; one pixel less in
    // width, as in the next call, makes it false.
    EXPECT_EQ(ask("needsWhite", R"({"x":0,"y":0,"width":100,"height":100})").text,
              R"({"algorithm":"quality70i-metadata-v1","result":{"needsWhite":true},"schema":1})");
    EXPECT_EQ(ask("needsWhite", R"({"x":0,"y":0,"width":99,"height":100})").text,
              R"({"algorithm":"quality70i-metadata-v1","result":{"needsWhite":false},"schema":1})");
    // An empty operation asks for the full metadata instead of a single answer. The 35 x 35 box
    // covers 12.25 percent of the image, and the first warning is about margins.
    auto reply = ask("", R"({"x":0,"y":0,"width":35,"height":35})");
    ASSERT_TRUE(reply.ok) << reply.text;
    const json result = json::parse(reply.text).at("result");
    EXPECT_EQ(result.at("imported"), json::array({100, 100}));
    EXPECT_EQ(result.at("warnings").at(0).at("id"), "excess-margins");
    EXPECT_FALSE(result.at("projected").is_null());
    // The null box gets through the reading of arguments, so it is the unknown operation that is
    // refused.
    EXPECT_EQ(ask("x", "null").text, "Unsupported quality metadata operation");
}

}  // namespace
}  // namespace corv
