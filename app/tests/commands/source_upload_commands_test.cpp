/*
 * Drives the source upload commands through a real dispatcher and checks the exact answer text
 * together with what is left in two shared registries, one of jobs and one of pending uploads. An
 * upload is declared, receives its RGBA bytes in order by offset, and is then taken out and
 * finished, or cancelled or aborted. Each registry has its own mutex, and tests that hold both
 * take jobs before uploads. Time comes from a manual clock, so idle expiry is reached by advancing
 * it rather than by waiting.
 */
#include "commands/source_upload_commands.hpp"
#include "jobs/source_uploads.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/manual_clock.hpp"
#include "commands/command_fixture.hpp"
#include "shell/dispatch_helpers.hpp"
#include "commands/filled_cancel_command.hpp"
#include "project/source_settings.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using testing::call_and_wait;
using testing::json_call;
using testing::ManualClock;
using testing::raw_call;

struct SourceUploadCommands : testing::CommandFixture {
    FilledJobs& jobs() { return *states->get<FilledJobs>(); }
    SourceUploads& uploads() { return *states->get<SourceUploads>(); }

    // Declares a width x height upload under job_id (the declaration has passed its contract).
    std::expected<void, std::string> begin(std::uint64_t job_id, std::uint64_t width = 10, std::uint64_t height = 10) {
        // Calls the begin and register functions directly instead of the command, so a refusal
        // comes back as an error value. The declaration is left empty, so uploads made here suit
        // tests of bytes and registries, not ones that read the request back. The default 10 x 10
        // size means 400 bytes.
        SourceUploadContract contract;
        contract.schema = 1;
        contract.preparation = "source70y-v1";
        contract.width = width;
        contract.height = height;
        auto upload = begin_source_upload70y(contract, {}, clock.now());
        if (!upload) return std::unexpected(upload.error());
        return register_source_upload(jobs(), uploads(), stale_upload_sweep_set(*states), job_id, std::move(*upload),
                                      clock.now());
    }
    CommandAnswer binary(CommandHeaders headers, std::string body = std::string(4, 'x')) {
        return call_and_wait(*dispatcher, raw_call("native_source_upload_binary", std::move(body), std::move(headers)));
    }
    // The text goes into the JSON unescaped, so it must hold no quotes or backslashes; base64 text
    // meets that.
    CommandAnswer chunk(std::uint64_t job, std::uint64_t offset, const std::string& text) {
        return call_and_wait(*dispatcher, json_call("native_source_upload_chunk",
                                                    "{\"jobId\":" + std::to_string(job) + ",\"offset\":" +
                                                        std::to_string(offset) + ",\"chunk\":\"" + text + "\"}"));
    }
    std::size_t received(std::uint64_t job) {
        // Takes the uploads mutex itself, so a caller must not already hold it. An id with no
        // pending upload makes at() throw instead of reporting 0.
        auto guard = uploads().mutex.lock();
        return uploads().uploads.at(job).bytes.size();
    }
};

// Width and height are spliced in as bare JSON numbers. The rgba array stays empty because the
// pixels follow in later calls.
std::string begin_request(std::uint64_t job, const std::string& width, const std::string& height) {
    return R"({"request":{"schema":1,"jobId":)" + std::to_string(job) +
           R"(,"preparation":"source70y-v1","width":)" + width + R"(,"height":)" + height +
           R"(,"rgba":[],"physical":{"width":254,"height":254,"diameter":2.8,"holeExtra":0.2,"gap":0.6,)"
           R"("density":100,"spaceX":0,"spaceY":0},"settings":{"threshold":220,"brightness":0,"contrast":0,)"
           R"("white":245,"ignoreWhite":true,"invert":false,"minFeature":1,"detail":65},"mode":"fill","trace":false}})";
}

TEST_F(SourceUploadCommands, BeginCommandChecksTheDeclarationAndKeepsItWhole) {
    struct Case {
        std::uint64_t job;
        const char* width;
        const char* height;
        const char* failure;
    };
    // The rows share one registry and their order matters. Job 1 is refused three times and then
    // accepted, so a refusal must not use up its id. 2000 x 2001 is 4,002,000 pixels and too many,
    // while 2000 x 2000 is exactly 4,000,000 and passes. 4294967296 squared is 2^64, which would
    // wrap to 0 in 64 bits, hence the separate overflow answer. Jobs 1 to 4 then fill the limit,
    // so job 5 fails.
    const Case cases[] = {
        {1, "2000", "2001", "Unsupported source upload contract"},
        {1, "0", "2000", "Unsupported source upload contract"},
        {1, "4294967296", "4294967296", "Upload dimension overflow"},
        {1, "2000", "2000", nullptr},
        {2, "2", "2", nullptr},
        {3, "2", "2", nullptr},
        {4, "2", "2", nullptr},
        {5, "2", "2", "Native upload job limit or duplicate ID"},
    };
    for (const Case& c : cases) {
        auto answer = call_and_wait(*dispatcher, json_call("native_source_upload_begin",
                                                           begin_request(c.job, c.width, c.height)));
        if (c.failure == nullptr) {
            EXPECT_TRUE(answer.ok) << answer.text;
            EXPECT_EQ(answer.text, "null");
        } else {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.text, c.failure) << c.width << "x" << c.height;
        }
    }
    auto bad_record = call_and_wait(*dispatcher, json_call("native_source_upload_begin", R"({"request":5})"));
    // rfind with position 0 is a starts-with test: the prefix is fixed, the parser's detail after
    // it is not.
    EXPECT_EQ(bad_record.text.rfind("invalid args `request` for command `native_source_upload_begin`: ", 0), 0u)
        << bad_record.text;

    // Fill job 2 with raw bodies, take it out and finish it: the declaration comes back with its pixels.
    EXPECT_TRUE(binary({{"x-qms-source-job", "2"}, {"x-qms-source-offset", "0"}}, std::string(15, 'p')).ok);
    // Reused for both takes: it is moved from by the first finish and assigned again before the
    // second.
    PendingUpload taken;
    {
        // Both locks are held while the entry is moved out and erased, so no other holder can see
        // a moved-from upload. Only the upload goes; the job's listing is untouched. The block
        // ends before finishing, which needs neither lock.
        auto j = jobs().mutex.lock();
        auto u = uploads().mutex.lock();
        taken = std::move(uploads().uploads.at(2));
        uploads().uploads.erase(2);
    }
    // A 2 x 2 upload needs 16 bytes and job 2 got 15, so finishing fails. The upload was passed by
    // move, so it can't be resumed afterwards.
    auto short_one = finish_native_upload(std::move(taken), clock.now());
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error(), "Incomplete native upload");
    {
        auto u = uploads().mutex.lock();
        EXPECT_FALSE(uploads().uploads.contains(2)) << "the failed finish left nothing behind";
    }
    EXPECT_TRUE(binary({{"x-qms-source-job", "3"}, {"x-qms-source-offset", "0"}}, std::string(16, 'p')).ok);
    {
        auto j = jobs().mutex.lock();
        auto u = uploads().mutex.lock();
        taken = std::move(uploads().uploads.at(3));
        uploads().uploads.erase(3);
    }
    auto done = finish_native_upload(std::move(taken), clock.now());
    ASSERT_TRUE(done) << done.error();
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the next
    // assertion can report it. It points into done, which must outlive it.
    const auto* request = std::any_cast<SourcePreparationRequest>(&done->declaration);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->job_id, 3u);
    EXPECT_EQ(request->mode, "fill");
    EXPECT_EQ(done->bytes, std::vector<std::uint8_t>(16, 'p'));
}

TEST_F(SourceUploadCommands, FifthPendingJobAndDuplicatesAreRefused) {
    for (std::uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(begin(id)) << id;
    auto fifth = begin(5);
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error(), "Native upload job limit or duplicate ID");
    ASSERT_TRUE(call_and_wait(*dispatcher, json_call("native_source_upload_abort", R"({"jobId":4})")).ok);
    // The abort brought the count down to three, so the limit can't be the cause here: id 3 is
    // refused as a duplicate, under the same sentence as the limit.
    auto duplicate = begin(3);
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error(), "Native upload job limit or duplicate ID");
    EXPECT_TRUE(begin(5));
    // Any listed job counts toward the four, not only uploads.
    ASSERT_TRUE(call_and_wait(*dispatcher, json_call("native_source_upload_abort", R"({"jobId":5})")).ok);
    {
        // Jobs 1, 2 and 3 remain, and a bare listing with no upload makes four. The block drops
        // the lock before begin goes back to the registry.
        auto g = jobs().mutex.lock();
        jobs().jobs.emplace(77, make_cancel_flag());
    }
    auto limited = begin(6);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error(), "Native upload job limit or duplicate ID");
}

TEST_F(SourceUploadCommands, BeginSweepsUploadsIdleForMoreThanNinetySeconds) {
    for (std::uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(begin(id));
    // One millisecond past the 90 second limit. Without the sweep the four old uploads would still
    // fill the limit and begin(9) would fail.
    clock.advance(90'001ms);
    ASSERT_TRUE(begin(9)) << "the four stale uploads were swept before the limit was checked";
    auto g = uploads().mutex.lock();
    EXPECT_EQ(uploads().uploads.size(), 1u);
}

TEST_F(SourceUploadCommands, BinaryHeadersAreCheckedWithTheCommandsOwnSentences) {
    ASSERT_TRUE(begin(12));
    struct Case {
        // Must keep repeated names, since two rows below send the same header twice.
        CommandHeaders headers;
        const char* failure;  // nullptr: accepted
    };
    // All rows aim at the same empty upload. 18446744073709551616 is 2^64, one more than a 64-bit
    // unsigned value can hold. A control character is refused as header text before the number is
    // judged, and job 13 parses well but has no upload. The last row shows that a leading plus
    // sign is accepted, so +12 means 12.
    const Case cases[] = {
        {{{"x-qms-source-offset", "0"}}, "Missing binary source header"},
        {{{"x-qms-source-job", "12"}}, "Missing binary source header"},
        {{{"x-qms-source-job", "1\x01"}, {"x-qms-source-offset", "0"}}, "Invalid binary source header"},
        {{{"x-qms-source-job", "-1"}, {"x-qms-source-offset", "0"}}, "Invalid binary source job"},
        {{{"x-qms-source-job", " 12"}, {"x-qms-source-offset", "0"}}, "Invalid binary source job"},
        {{{"x-qms-source-job", "18446744073709551616"}, {"x-qms-source-offset", "0"}}, "Invalid binary source job"},
        {{{"x-qms-source-job", "12"}, {"x-qms-source-offset", "-1"}}, "Invalid binary source offset"},
        {{{"x-qms-source-job", "12"}, {"x-qms-source-offset", " 0"}}, "Invalid binary source offset"},
        {{{"x-qms-source-job", "12"}, {"x-qms-source-offset", "18446744073709551616"}}, "Invalid binary source offset"},
        {{{"x-qms-source-job", "13"}, {"x-qms-source-offset", "0"}}, "Unknown native binary source upload"},
        // A parameter given twice: neither value decides where the bytes go.
        {{{"x-qms-source-job", "12"}, {"x-qms-source-offset", "0"}, {"x-qms-source-offset", "99"}},
         "Invalid binary source header"},
        {{{"x-qms-source-job", "12"}, {"x-qms-source-job", "13"}, {"x-qms-source-offset", "0"}},
         "Invalid binary source header"},
        {{{"x-qms-source-job", "+12"}, {"x-qms-source-offset", "+0"}}, nullptr},
    };
    for (const Case& c : cases) {
        auto answer = binary(c.headers);
        if (c.failure == nullptr) {
            EXPECT_TRUE(answer.ok) << answer.text;
            EXPECT_EQ(answer.text, "null");
        } else {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.text, c.failure);
        }
    }
    // Every row sent four bytes but only the last was accepted, so a total of 4 proves that no
    // refused row stored anything.
    EXPECT_EQ(received(12), 4u);
    // Offset 4 is the correct next position, which leaves the empty body as the only reason to
    // refuse. The call after it has a good body but repeats offset 0.
    auto empty = binary({{"x-qms-source-job", "12"}, {"x-qms-source-offset", "4"}}, "");
    EXPECT_EQ(empty.text, "Invalid binary source body length");
    auto wrong_offset = binary({{"x-qms-source-job", "12"}, {"x-qms-source-offset", "0"}});
    EXPECT_EQ(wrong_offset.text, "Invalid bounded binary source chunk");
}

TEST_F(SourceUploadCommands, JsonPayloadToTheRawBodyCommandIsRefusedByTheCommand) {
    ASSERT_TRUE(begin(12));
    CommandCall call = json_call("native_source_upload_binary", R"({"jobId":12})");
    // Both headers are valid and name a live upload, so the refusal can only come from the JSON
    // payload.
    call.headers = {{"x-qms-source-job", "12"}, {"x-qms-source-offset", "0"}};
    auto answer = call_and_wait(*dispatcher, call);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text,
              "Binary source transport requires a raw body; accepted base64 transport remains available");
    // The headers come first: a JSON call without them fails on the missing header.
    auto bare = call_and_wait(*dispatcher, json_call("native_source_upload_binary", R"({"jobId":12})"));
    EXPECT_EQ(bare.text, "Missing binary source header");
}

TEST_F(SourceUploadCommands, ChunkCancelAndAbortThroughTheDispatcher) {
    ASSERT_TRUE(begin(21));
    EXPECT_EQ(chunk(22, 0, "QUFB").text, "Unknown native upload");
    // QUFB is base64 for the three bytes AAA, so the next valid offset is 3. Sending the same
    // chunk at 0 again is refused and the count stays at 3.
    auto accepted = chunk(21, 0, "QUFB");
    EXPECT_TRUE(accepted.ok);
    EXPECT_EQ(accepted.text, "null");
    EXPECT_EQ(chunk(21, 0, "QUFB").text, "Invalid upload offset/chunk length");
    EXPECT_EQ(received(21), 3u);

    // Cancelling raises the flag but leaves the upload in place, which is why the later sends
    // answer cancelled rather than unknown. They use offset 3, the correct one, so only the flag
    // stops them.
    auto cancel = call_and_wait(*dispatcher, json_call("native_filled_cancel", R"({"jobId":21})"));
    EXPECT_TRUE(cancel.ok);
    EXPECT_EQ(cancel.text, "true");
    EXPECT_EQ(chunk(21, 3, "QUFB").text, "Native preparation cancelled");
    auto preview = call_and_wait(*dispatcher, json_call("native_source_upload_preview_chunk",
                                                        R"({"jobId":21,"offset":3,"chunk":"QUFB"})"));
    EXPECT_EQ(preview.text, "Native preparation cancelled");
    EXPECT_EQ(binary({{"x-qms-source-job", "21"}, {"x-qms-source-offset", "3"}}).text, "Native preparation cancelled");

    // The cancelled upload is still pending, so the first abort removes it and answers true. The
    // second finds nothing, and cancel answers false too because the listing went with the upload.
    auto aborted = call_and_wait(*dispatcher, json_call("native_source_upload_abort", R"({"jobId":21})"));
    EXPECT_EQ(aborted.text, "true");
    auto again = call_and_wait(*dispatcher, json_call("native_source_upload_abort", R"({"jobId":21})"));
    EXPECT_EQ(again.text, "false");
    EXPECT_EQ(call_and_wait(*dispatcher, json_call("native_filled_cancel", R"({"jobId":21})")).text, "false");
    EXPECT_EQ(call_and_wait(*dispatcher, json_call("native_source_upload_preview_chunk",
                                                   R"({"jobId":21,"offset":0,"chunk":"QUFB"})"))
                  .text,
              "Unknown native preview upload");
}

TEST_F(SourceUploadCommands, AbortAfterTheUploadWasTakenOnlyRaisesTheFlag) {
    ASSERT_TRUE(begin(31));
    CancelFlag flag;
    {
        auto j = jobs().mutex.lock();
        auto u = uploads().mutex.lock();
        // The flag is copied before the erase, because the entry that held it is about to go and
        // the test must still read it.
        flag = uploads().uploads.at(31).cancel;
        uploads().uploads.erase(31);  // a finish took it
    }
    // False means that no pending upload was removed, not that nothing happened: the flag is
    // raised all the same, so work that already took the upload can stop.
    EXPECT_EQ(call_and_wait(*dispatcher, json_call("native_source_upload_abort", R"({"jobId":31})")).text, "false");
    EXPECT_TRUE(flag->load());
    auto g = jobs().mutex.lock();
    EXPECT_TRUE(jobs().jobs.contains(31)) << "the prepared job stays listed";
}

TEST_F(SourceUploadCommands, AbortKeepsANewerJobsListingUnderTheSameId) {
    ASSERT_TRUE(begin(41));
    CancelFlag newer = make_cancel_flag();
    {
        auto g = jobs().mutex.lock();
        // Replaces the listing's flag, so id 41 now belongs to a different job than the pending
        // upload does. Abort must remove the upload, hence true, without dropping that newer
        // listing.
        jobs().jobs[41] = newer;
    }
    EXPECT_EQ(call_and_wait(*dispatcher, json_call("native_source_upload_abort", R"({"jobId":41})")).text, "true");
    auto g = jobs().mutex.lock();
    ASSERT_TRUE(jobs().jobs.contains(41));
    // Compares addresses, not values, since two separate flags can hold the same value.
    EXPECT_EQ(jobs().jobs.at(41).get(), newer.get());
}

TEST_F(SourceUploadCommands, PoisonedRegistryIsReportedAndChangesNothing) {
    ASSERT_TRUE(begin(51));
    try {
        auto g = uploads().mutex.lock();
        // Throwing while the guard is alive makes its destructor run during unwinding, and that
        // marks the mutex as poisoned. The handler is empty because the exception has then done
        // its work.
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(chunk(51, 0, "QUFB").text, "poisoned lock: another task failed inside");
    EXPECT_EQ(call_and_wait(*dispatcher, json_call("native_source_upload_abort", R"({"jobId":51})")).text,
              "poisoned lock: another task failed inside");
    // Only the uploads mutex was poisoned, so this one still locks. The listing must survive,
    // since an abort that can't reach the uploads may not drop half of the pair.
    auto g = jobs().mutex.lock();
    EXPECT_TRUE(jobs().jobs.contains(51));
}

// The upload declaration names each member once, its source settings too.
TEST(SourceUploadCommandsRepeats, TheRequestRefusesAMemberNamedTwice) {
    // Each row gives a command, its arguments and the member expected in the refusal. The second
    // repeats a member one level down, so the check has to reach nested objects.
    testing::expect_repeats_refused({
        {"native_source_upload_begin", R"({"request":{"jobId":1,"jobId":2}})", "jobId"},
        {"native_source_upload_begin", R"({"request":{"settings":{"invert":true,"invert":false}}})", "invert"},
    });
}

}  // namespace
}  // namespace corv
