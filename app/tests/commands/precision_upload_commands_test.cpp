// The precision upload commands through the dispatcher on a hand-moved clock: the declared length
// and job limits, the chunk rules, expiry, the document reader, the routing of operations, abort
// during a running finish, and the removal of a job only while its listing is still its own.

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "commands/command_fixture.hpp"
#include "common/base64.hpp"
#include "common/job_registry.hpp"
#include "common/upload_registry.hpp"
#include "shell/dispatch_helpers.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::json_call;

// Encodes text as base64, four characters for three bytes begun. The cast is needed because the
// encoder takes unsigned bytes.
std::string precision_b64(std::string_view bytes) {
    return encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The points lie 3.4 apart, which equals diameter 2.8 plus holeExtra 0.2 plus gap 0.4. The layout
// therefore passes inspection, and finalizing it modifies nothing.
const std::string kRequest =
    R"({"schema":1,"algorithm":"precision57b-v1","points":[{"x":10,"y":10},{"x":13.4,"y":10}],)"
    R"("options":{"width":100,"height":100,"diameter":2.8,"holeExtra":0.2,"gap":0.4,"density":100},"enabled":false})";

// Wraps the upload's steps, which go begin, chunks in rising offsets, then finish or abort. The
// helpers return the answers unjudged, so tests can expect refusals as well.
struct PrecisionUploadCommands : testing::CommandFixture {
    CommandAnswer begin(std::uint64_t job, std::uint64_t bytes) {
        return call("native_precision_upload_begin",
                    R"({"jobId":)" + std::to_string(job) + R"(,"bytes":)" + std::to_string(bytes) + "}");
    }
    CommandAnswer chunk(std::uint64_t job, std::uint64_t offset, const std::string& text) {
        return chunk_call("native_precision_upload_chunk", job, offset, text);
    }
    // Begin, one chunk per 65,536 bytes, finish.
    CommandAnswer run(std::uint64_t job, const std::string& document) {
        // The first refused step ends the run and its answer is returned, so the caller sees the
        // sentence of the step that failed.
        if (auto b = begin(job, document.size()); !b.ok) return b;
        // A document of 70,000 bytes would go as 65,536 bytes at offset 0 and 4,464 at offset
        // 65,536, each piece encoded on its own.
        for (std::size_t at = 0; at < document.size(); at += 65'536) {
            if (auto c = chunk(job, at, precision_b64(std::string_view(document).substr(at, 65'536))); !c.ok) return c;
        }
        return job_call("native_precision_upload_finish", job);
    }
    bool pending(std::uint64_t job) { return upload_pending<PrecisionUploads>(job); }
    // Counts the decoded bytes held for a job. `at` throws for an unknown job, so the upload must
    // still be pending.
    std::size_t received(std::uint64_t job) {
        auto guard = states->get<PrecisionUploads>()->mutex.lock();
        return states->get<PrecisionUploads>()->uploads.at(job).bytes.size();
    }
};

TEST_F(PrecisionUploadCommands, DeclaredLengthAndJobLimit) {
    EXPECT_EQ(begin(1, 32'000'000).text, "null");
    // The limit itself was accepted one line up. Neither refused length takes the id: job 2 begins
    // normally below.
    EXPECT_EQ(begin(2, 32'000'001).text, "Unsupported precision upload length");
    EXPECT_EQ(begin(2, 0).text, "Unsupported precision upload length");
    EXPECT_EQ(begin(1, 10).text, "Native precision job limit or duplicate ID");
    EXPECT_EQ(begin(2, 10).text, "null");
    EXPECT_EQ(begin(3, 10).text, "null");
    EXPECT_EQ(begin(4, 10).text, "null");
    // Jobs 1 to 4 are listed, so the fifth is refused with the sentence that also serves a
    // duplicate id; an abort makes room again.
    EXPECT_EQ(begin(5, 10).text, "Native precision job limit or duplicate ID");  // every job kind counts
    EXPECT_EQ(job_call("native_precision_upload_abort", 4).text, "true");
    EXPECT_EQ(begin(5, 10).text, "null");
}

TEST_F(PrecisionUploadCommands, ChunkRules) {
    ASSERT_EQ(begin(7, 70'000).text, "null");
    const std::string full(65'536, 'a');
    const std::string text = precision_b64(full);
    // 65,536 bytes make 21,846 groups of three, the last one padded, and so 87,384 characters.
    // Four characters more are refused below.
    ASSERT_EQ(text.size(), 87'384u);
    EXPECT_EQ(chunk(7, 0, text).text, "null");
    EXPECT_EQ(chunk(7, 0, text).text, "Invalid precision upload offset/chunk");  // a repeated offset
    EXPECT_EQ(received(7), 65'536u);
    // One byte too many: 65,536 + 4,465 = 70,001.
    EXPECT_EQ(chunk(7, 65'536, precision_b64(std::string(4'465, 'b'))).text, "Precision upload exceeds declared length");
    // One byte uses only the top two bits of its second character. `R` sets a lower bit, so the
    // same byte has the canonical form `QQ==`.
    EXPECT_EQ(chunk(7, 65'536, "QR==").text, "Noncanonical base64");
    EXPECT_EQ(chunk(7, 65'536, "").text, "Precision upload exceeds declared length");
    EXPECT_EQ(chunk(7, 65'536, text + "AAAA").text, "Invalid precision upload offset/chunk");
    // None of the refused chunks added bytes, so the upload goes on at the same offset.
    EXPECT_EQ(received(7), 65'536u);
    EXPECT_EQ(chunk(7, 65'536, precision_b64(std::string(4'464, 'b'))).text, "null");
    EXPECT_EQ(received(7), 70'000u);
    EXPECT_EQ(chunk(8, 0, "AAAA").text, "Unknown native precision upload");

    ASSERT_EQ(begin(9, 10).text, "null");
    clock.advance(91s);
    EXPECT_EQ(chunk(9, 0, "AAAA").text, "Native upload expired; prepare again");
    EXPECT_TRUE(pending(9));  // until a sweep or an abort removes it
}

TEST_F(PrecisionUploadCommands, FinishRunsTheOperation) {
    const auto inspected = run(11, R"({"operation":"inspect","request":)" + kRequest + "}");
    ASSERT_TRUE(inspected.ok) << inspected.text;
    EXPECT_EQ(json::parse(inspected.text).at("pass"), true);
    EXPECT_FALSE(listed(11));
    EXPECT_FALSE(pending(11));
    // The id may begin again; "mirror" absent reads as false, the array form is read too.
    const auto normal = run(11, R"({"operation":"serialize","request":)" + kRequest + "}");
    // The array form gives the members by position: operation, request, mirror.
    const auto mirrored = run(11, R"(["serialize",)" + kRequest + ",true]");
    ASSERT_TRUE(normal.ok && mirrored.ok) << normal.text << mirrored.text;
    EXPECT_EQ(json::parse(normal.text).at("centers")[0].at("x"), "10.0000");
    // Mirroring turns x into width minus x, here 100 - 10 = 90. Coordinates are texts with four
    // decimals.
    EXPECT_EQ(json::parse(mirrored.text).at("centers")[0].at("x"), "90.0000");

    const auto packet = run(12, R"({"operation":"validationPacket","request":)" + kRequest + "}");
    ASSERT_TRUE(packet.ok) << packet.text;
    EXPECT_EQ(json::parse(packet.text).at("algorithm"), "validation-packet70w-v1");

    std::string finalize_request = kRequest;
    // 15 is the length of `"enabled":false`, quotes included.
    finalize_request.replace(finalize_request.find("\"enabled\":false"), 15, "\"enabled\":true");
    const auto finalized = run(13, R"({"operation":"finalize","request":)" + finalize_request + "}");
    ASSERT_TRUE(finalized.ok) << finalized.text;
    EXPECT_EQ(json::parse(finalized.text).at("metrics").at("modified"), 0);

    // Id 14 is used four times in a row. That works only because a failed finish gives up its
    // listing too; otherwise the next begin would be a duplicate.
    EXPECT_EQ(run(14, R"({"operation":"decimal","request":)" + kRequest + "}").text,
              "Unsupported precision operation");
    EXPECT_EQ(run(14, R"({"operation":"inspect","request":)" + kRequest + R"(,"extra":1})").text.rfind(
                  "unknown field `extra`", 0),
              0u);
    const std::string extra = run(14, R"({"operation":"inspect","request":)" + kRequest + R"(,"extra":1})").text;
    EXPECT_NE(extra.find(" at line 1 column "), std::string::npos) << extra;
    const std::string broken = run(14, "{\"operation\":\n\"inspect\",").text;
    EXPECT_NE(broken.find(" at line 2 column "), std::string::npos) << broken;
    EXPECT_FALSE(listed(14));
}

TEST_F(PrecisionUploadCommands, FinishRefusals) {
    EXPECT_EQ(job_call("native_precision_upload_finish", 20).text, "Unknown native precision upload");
    ASSERT_EQ(begin(21, 10).text, "null");
    EXPECT_EQ(job_call("native_precision_upload_finish", 21).text, "Incomplete precision upload");
    // A finish that comes too early cannot be continued: the job and its bytes are gone, and the
    // upload has to begin again.
    EXPECT_FALSE(listed(21));
    EXPECT_FALSE(pending(21));

    ASSERT_EQ(begin(22, 10).text, "null");
    clock.advance(91s);
    EXPECT_EQ(job_call("native_precision_upload_finish", 22).text, "Native upload expired; prepare again");
    // The expired finish has already removed the upload, so the abort finds nothing. An expired
    // chunk, in contrast, leaves it pending.
    EXPECT_EQ(job_call("native_precision_upload_abort", 22).text, "false");
}

TEST_F(PrecisionUploadCommands, AbortDuringARunningFinish) {
    const std::string document = R"({"operation":"inspect","request":)" + kRequest + "}";
    ASSERT_EQ(begin(30, document.size()).text, "null");
    ASSERT_EQ(chunk(30, 0, precision_b64(document)).text, "null");
    std::promise<CommandAnswer> finished;
    {
        // Holding the blocking pool keeps the finish's work queued, while the part that takes the
        // upload can still run.
        testing::PoolBlocker blocker(dispatcher->blocking_pool());
        dispatcher->call(json_call("native_precision_upload_finish", R"({"jobId":30})"),
                         [&finished](CommandAnswer a) { finished.set_value(std::move(a)); });
        // Waits up to about two seconds for the finish to take the upload; an abort before that
        // would only remove a pending upload.
        for (int i = 0; i < 2000 && pending(30); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(pending(30)) << "the finish took the upload";
        // The answer is false because no upload is pending any more, yet the abort still cancels
        // the queued finish, as its answer shows below.
        EXPECT_EQ(job_call("native_precision_upload_abort", 30).text, "false");
    }
    auto future = finished.get_future();
    // The wait is bounded, so a lost reply fails the test and does not hang it.
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get().text, "Native finalization cancelled");
    EXPECT_FALSE(listed(30));
    EXPECT_EQ(begin(30, 10).text, "null");
}

TEST_F(PrecisionUploadCommands, AFinishRemovesOnlyItsOwnListing) {
    // The finish's job is swept while its task waits, and another job takes the id: that job stays.
    const std::string document = R"({"operation":"inspect","request":)" + kRequest + "}";
    ASSERT_EQ(begin(40, document.size()).text, "null");
    ASSERT_EQ(chunk(40, 0, precision_b64(document)).text, "null");
    std::promise<CommandAnswer> finished;
    const CancelFlag other = make_cancel_flag();
    {
        testing::PoolBlocker blocker(dispatcher->blocking_pool());
        dispatcher->call(json_call("native_precision_upload_finish", R"({"jobId":40})"),
                         [&finished](CommandAnswer a) { finished.set_value(std::move(a)); });
        for (int i = 0; i < 2000 && pending(40); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(pending(40));
        auto jobs = states->get<FilledJobs>();
        // Locals are destroyed in reverse order, so this lock is released before the blocker lets
        // the finish run. The finish therefore meets the replaced listing.
        auto guard = jobs->mutex.lock();
        jobs->jobs[40] = other;  // as if swept and listed again by another command
    }
    auto future = finished.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    // The finish still succeeds: replacing the listing did not set the cancel flag it holds.
    EXPECT_TRUE(future.get().ok);
    auto jobs = states->get<FilledJobs>();
    auto guard = jobs->mutex.lock();
    ASSERT_TRUE(jobs->jobs.contains(40));
    // The id alone does not decide the removal: the listing under 40 still carries the other job's
    // flag.
    EXPECT_EQ(jobs->jobs.at(40), other);
}

TEST_F(PrecisionUploadCommands, ABeginSweepsIdleUploads) {
    ASSERT_EQ(begin(50, 10).text, "null");
    clock.advance(91s);
    // This begin, for another id, clears away the idle job 50 and its upload.
    ASSERT_EQ(begin(51, 10).text, "null");
    EXPECT_FALSE(pending(50));
    EXPECT_FALSE(listed(50));
    // After the sweep the answer is that of an unknown upload, no longer that of an expired one.
    EXPECT_EQ(job_call("native_precision_upload_finish", 50).text, "Unknown native precision upload");
}

}  // namespace
}  // namespace corv
