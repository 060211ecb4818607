// The bounds review commands through the dispatcher: declaration refusals and the job limit, the
// chunk rules, abort, the finish in all its outcomes (including an abort while the analysis waits
// to run), the sweep of an idle upload, and the framing command.

#include "commands/bounds_commands.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/base64.hpp"
#include "common/manual_clock.hpp"
#include "commands/command_fixture.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::call_and_wait;
using testing::json_call;

// Takes a bounds review through its commands: a begin declares the page and lists a job, chunks
// append its pixels, and a finish analyses them or an abort drops them. An upload is held in two
// places, the table of uploads and the job table shared with other commands, so the tests look at
// both after a step. Idle time comes from a clock moved by hand, with 90 seconds as the limit.
// Answers are compared as text, which fixes their exact form. Framing is apart from this and needs
// no upload.
constexpr const char* kSize =
    "Bounds review supports imported sources up to2.56 million pixels. Use the existing manual framing controls for "
    "larger saved sources.";

std::string b64(const std::vector<std::uint8_t>& bytes) { return encode_base64(bytes); }

// A w x h page of white paper with a dark block at (2, 1) of 3 x 2 pixels.
std::vector<std::uint8_t> page(std::size_t w, std::size_t h) {
    // Filling with 255 gives opaque white, four bytes to a pixel.
    std::vector<std::uint8_t> px(w * h * 4, 255);
    for (std::size_t y = 1; y < 3; ++y) {
        for (std::size_t x = 2; x < 5; ++x) {
            // Pixel (x, y) starts at byte 4 * (y * w + x): on a page 8 wide, (2, 1) is at byte 40.
            // The block reaches column 4 and row 2, so a page must be at least 5 x 3.
            std::uint8_t* p = &px[4 * (y * w + x)];
            // Only the colour is darkened; alpha stays 255, so the block differs from the paper in
            // colour alone.
            p[0] = p[1] = p[2] = 10;
        }
    }
    return px;
}

struct BoundsCommands : testing::CommandFixture {
    // Joined as text so that wrong declarations can be written too. Schema and rgba go in as raw
    // JSON, mode and algorithm as quoted strings, and an empty rgba leaves that member out.
    static std::string declaration(std::uint64_t w, std::uint64_t h, const std::string& mode = "white",
                                   const std::string& schema = "1",
                                   const std::string& algorithm = "bounds70h-analysis-v1",
                                   const std::string& rgba = "") {
        return R"({"schema":)" + schema + R"(,"algorithm":")" + algorithm + R"(","width":)" + std::to_string(w) +
               R"(,"height":)" + std::to_string(h) + R"(,"mode":")" + mode + "\"" +
               (rgba.empty() ? "" : ",\"rgba\":" + rgba) + "}";
    }
    CommandAnswer begin(std::uint64_t job, const std::string& request) {
        return call("native_bounds_begin", R"({"jobId":)" + std::to_string(job) + R"(,"request":)" + request + "}");
    }
    CommandAnswer chunk(std::uint64_t job, std::uint64_t offset, const std::string& text) {
        return chunk_call("native_bounds_chunk", job, offset, text);
    }
    // Tells whether the upload itself is still held. This is separate from being listed as a job:
    // a running analysis is listed but no longer pending.
    bool pending(std::uint64_t job) {
        auto guard = states->get<BoundsUploads>()->mutex.lock();
        return states->get<BoundsUploads>()->uploads.contains(job);
    }
    // Begins a w x h white-paper review and sends the whole page.
    void upload_page(std::uint64_t job, std::size_t w, std::size_t h) {
        // ASSERT leaves only this helper, not the test that called it, so a failed upload shows up
        // again in the caller's next check.
        ASSERT_TRUE(begin(job, declaration(w, h)).ok);
        ASSERT_TRUE(chunk(job, 0, b64(page(w, h))).ok);
    }
};

TEST_F(BoundsCommands, BeginChecksTheDeclarationThenTheJobLimit) {
    struct Case {
        const char* name;
        std::string request;
        const char* failure;
    };
    // "Contract first" is wrong in schema, width and mode together, and its answer shows which
    // check comes first. 1601 x 1600 is 2,561,600 pixels, just over the limit. 4294967296 squared
    // is 2^64, which wraps to 0 in 64 bits, so a bare product would pass for a small page. "Alpha"
    // shows that case matters in a mode.
    const Case cases[] = {
        {"schema 2", declaration(4, 4, "white", "2"), "Unsupported native bounds contract"},
        {"algorithm", declaration(4, 4, "white", "1", "bounds70h-analysis-v2"), "Unsupported native bounds contract"},
        {"contract first", declaration(0, 4, "Alpha", "2"), "Unsupported native bounds contract"},
        {"width 0", declaration(0, 4), kSize},
        {"over 2.56 million", declaration(1601, 1600), kSize},
        {"overflow", declaration(4294967296, 4294967296), kSize},
        {"mode", declaration(4, 4, "Alpha"), "Choose transparent margins or simple white paper first."},
        {"pixels", declaration(1, 1, "alpha", "1", "bounds70h-analysis-v1", "[0,0,0,0]"),
         "Bounds upload must begin without pixels"},
    };
    for (const Case& c : cases) {
        auto answer = begin(1, c.request);
        EXPECT_FALSE(answer.ok) << c.name;
        EXPECT_EQ(answer.text, c.failure) << c.name;
        // A refused declaration must not take up its id, and the same id 1 is used again below.
        EXPECT_FALSE(listed(1)) << c.name;
    }
    // A negative width already fails while the request is read, so the wrong algorithm beside it
    // is not reported.
    auto malformed = begin(1, R"({"schema":1,"algorithm":"a","width":-4,"height":4,"mode":"white"})");
    EXPECT_EQ(malformed.text,
              "invalid args `request` for command `native_bounds_begin`: invalid value: integer `-4`, expected u64");

    // 1600 x 1600 is exactly 2,560,000 pixels, and the limit itself is allowed.
    EXPECT_EQ(begin(1, declaration(1600, 1600)).text, "null");
    EXPECT_EQ(begin(1, declaration(2, 2)).text, "Native bounds job limit or duplicate ID");
    // Jobs 2 to 4 join job 1 and fill the four places; the fifth is refused until an abort frees
    // one.
    for (std::uint64_t job = 2; job <= 4; ++job) EXPECT_TRUE(begin(job, declaration(2, 2, "alpha")).ok) << job;
    EXPECT_EQ(begin(5, declaration(2, 2)).text, "Native bounds job limit or duplicate ID");
    EXPECT_FALSE(listed(5));
    EXPECT_EQ(job_call("native_bounds_abort", 4).text, "null");
    EXPECT_TRUE(begin(5, declaration(2, 2)).ok);
}

TEST_F(BoundsCommands, ChunksAppendAtTheEndWithinTheDeclaredBytes) {
    ASSERT_TRUE(begin(7, declaration(2, 2)).ok);  // 16 bytes
    const std::vector<std::uint8_t> eight(8, 250);
    // An empty chunk is refused as well, with the sentence for a wrong size.
    EXPECT_EQ(chunk(7, 0, "").text, "Bounds upload exceeds declared dimensions");
    EXPECT_EQ(chunk(7, 0, "QUJ").text, "Invalid base64 length");
    EXPECT_EQ(chunk(7, 0, "QUJ*").text, "Invalid base64 byte");
    // The offset must equal the number of bytes received so far, which is still 0. After the next
    // chunk it is 8, so sending that chunk again at 0 is refused and not appended twice.
    EXPECT_EQ(chunk(7, 1, b64(eight)).text, "Invalid bounds upload offset/chunk");
    EXPECT_TRUE(chunk(7, 0, b64(eight)).ok);
    EXPECT_EQ(chunk(7, 0, b64(eight)).text, "Invalid bounds upload offset/chunk") << "the same chunk twice";
    // 8 bytes are in and 12 more would make 20, over the declared 16.
    EXPECT_EQ(chunk(7, 8, b64(std::vector<std::uint8_t>(12, 1))).text, "Bounds upload exceeds declared dimensions");
    // 65,536 bytes take 87,384 base64 characters, and 87,388 is the next valid length, so this
    // text is refused for its length.
    EXPECT_EQ(chunk(7, 8, std::string(87'388, 'A')).text, "Invalid bounds upload offset/chunk");
    EXPECT_EQ(chunk(8, 0, b64(eight)).text, "Unknown native bounds upload");

    // The 64 KiB limit on a large page: 65,536 bytes pass, 65,537 fit the text length but decode too long.
    ASSERT_TRUE(begin(9, declaration(200, 200)).ok);
    EXPECT_TRUE(chunk(9, 0, b64(std::vector<std::uint8_t>(65'536, 250))).ok);
    // 65,537 bytes also encode to 87,384 characters, because base64 rounds up to groups of three
    // bytes. Only the decoded size shows the excess. The page declares 160,000 bytes, so it is not
    // the page that is full.
    EXPECT_EQ(chunk(9, 65'536, b64(std::vector<std::uint8_t>(65'537, 250))).text,
              "Bounds upload exceeds declared dimensions");

    // A listed job without a bounds upload (another kind of job under the id) is unknown here.
    {
        auto guard = states->get<FilledJobs>()->mutex.lock();
        states->get<FilledJobs>()->jobs.emplace(11, make_cancel_flag());
    }
    EXPECT_EQ(chunk(11, 0, b64(eight)).text, "Unknown native bounds upload");

    // The flag is raised through the job table, which this cancel command shares with the bounds
    // commands.
    EXPECT_EQ(call("native_filled_cancel", R"({"jobId":7})").text, "true");
    EXPECT_EQ(chunk(7, 8, b64(eight)).text, "Native bounds analysis cancelled");
    EXPECT_TRUE(pending(7)) << "a raised flag alone removes nothing";

    clock.advance(90s);
    EXPECT_TRUE(chunk(9, 65'536, b64(std::vector<std::uint8_t>(16, 250))).ok) << "exactly 90 s is still live";
    clock.advance(90s + 1ns);
    // The offset is right, 65,536 + 16, so time alone is at fault. A late chunk is refused but
    // clears nothing, as the next two checks show.
    EXPECT_EQ(chunk(9, 65'552, b64(std::vector<std::uint8_t>(16, 250))).text, "Bounds upload expired; review again");
    EXPECT_TRUE(pending(9));
    EXPECT_TRUE(listed(9));
}

TEST_F(BoundsCommands, FinishOutcomes) {
    upload_page(20, 8, 6);
    auto answer = job_call("native_bounds_finish", 20);
    ASSERT_TRUE(answer.ok) << answer.text;
    // The text is compared only up to the elapsed time, which differs from run to run; the part
    // after it is checked by its ending below.
    EXPECT_EQ(answer.text.rfind(R"({"algorithm":"bounds70h-analysis-v1","jobId":20,"result":{"background":[255,255,255],)"
                                R"("box":{"height":2,"width":3,"x":2,"y":1},"declined":null,"elapsedMS":)",
                                0),
              0u)
        << answer.text;
    const json reply = json::parse(answer.text);
    EXPECT_EQ(reply["schema"], 1);
    // The dark block has 3 x 2 = 6 pixels.
    EXPECT_EQ(reply["result"]["retainedPixels"], 6);
    EXPECT_EQ(reply["result"]["mode"], "white");
    EXPECT_EQ(reply["result"]["width"], 8);
    EXPECT_EQ(reply["result"]["height"], 6);
    EXPECT_TRUE(reply["result"]["note"].is_null());
    EXPECT_TRUE(answer.text.ends_with(R"("height":6,"mode":"white","note":null,"retainedPixels":6,"weakPixels":0,)"
                                      R"("width":8},"schema":1})"))
        << answer.text;
    EXPECT_FALSE(listed(20));
    EXPECT_EQ(job_call("native_bounds_finish", 20).text, "Unknown native bounds upload");
    EXPECT_EQ(job_call("native_bounds_abort", 20).text, "null") << "the page's closing abort is harmless";

    ASSERT_TRUE(begin(21, declaration(8, 6)).ok);
    ASSERT_TRUE(chunk(21, 0, b64(std::vector<std::uint8_t>(100, 255))).ok);
    // 100 of the 192 bytes (8 x 6 x 4) have arrived. The finish does not wait for the rest: it
    // drops the upload and the job, and the page would have to begin again.
    EXPECT_EQ(job_call("native_bounds_finish", 21).text, "Incomplete bounds upload");
    EXPECT_FALSE(listed(21));
    EXPECT_FALSE(pending(21));

    upload_page(22, 8, 6);
    clock.advance(91s);
    EXPECT_EQ(job_call("native_bounds_finish", 22).text, "Bounds upload expired; review again");
    // Unlike a late chunk, a late finish removes the job, so the second finish no longer finds it.
    EXPECT_FALSE(listed(22));
    EXPECT_EQ(job_call("native_bounds_finish", 22).text, "Unknown native bounds upload");

    // Cancelled before the finish: the analysis answers the cancellation and the job is unlisted.
    upload_page(23, 8, 6);
    ASSERT_EQ(call("native_filled_cancel", R"({"jobId":23})").text, "true");
    EXPECT_EQ(job_call("native_bounds_finish", 23).text, "Native bounds analysis cancelled");
    EXPECT_FALSE(listed(23));
}

TEST_F(BoundsCommands, AbortWhileTheAnalysisWaits) {
    EXPECT_EQ(job_call("native_bounds_abort", 99).text, "null");
    upload_page(30, 8, 6);
    EXPECT_EQ(job_call("native_bounds_abort", 30).text, "null");
    EXPECT_FALSE(listed(30));
    EXPECT_FALSE(pending(30));
    // The upload is looked up before the offset is checked, so the wrong offset 96 doesn't matter.
    EXPECT_EQ(chunk(30, 96, "AAAA").text, "Unknown native bounds upload");

    upload_page(31, 8, 6);
    std::promise<CommandAnswer> finished;
    {
        // Keeps the pool busy until the end of this block, so the analysis stays queued while the
        // abort arrives.
        testing::PoolBlocker blocker(dispatcher->blocking_pool());
        // Called without waiting, since the answer can't come while the pool is blocked. The
        // promise is declared outside the block so that it is still there when the callback runs.
        dispatcher->call(json_call("native_bounds_finish", R"({"jobId":31})"),
                         [&finished](CommandAnswer a) { finished.set_value(std::move(a)); });
        // Waits up to about two seconds for the finish to take the upload out of its table. An
        // abort sent earlier would remove the upload, and the finish would answer that it is
        // unknown instead of cancelled.
        for (int i = 0; i < 2000 && pending(31); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(pending(31)) << "the finish took the upload";
        EXPECT_EQ(job_call("native_bounds_abort", 31).text, "null");
    }
    auto future = finished.get_future();
    // Checked before get, which would otherwise wait without end if no answer came.
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get().text, "Native bounds analysis cancelled");
    EXPECT_FALSE(listed(31));
}

TEST_F(BoundsCommands, AnIdleUploadIsSweptByTheNextBegin) {
    upload_page(40, 8, 6);
    clock.advance(91s);
    ASSERT_TRUE(begin(41, declaration(2, 2)).ok);
    // Beginning job 41 has removed both the upload and the job of 40, so a finish calls it unknown
    // and not expired.
    EXPECT_FALSE(pending(40));
    EXPECT_FALSE(listed(40));
    EXPECT_EQ(job_call("native_bounds_finish", 40).text, "Unknown native bounds upload");
}

TEST_F(BoundsCommands, Framing) {
    const std::string options =
        R"({"width":200,"height":150,"cropL":0,"cropR":0,"cropT":0,"cropB":0,"scale":100,"rotation":0,"offsetX":0,"offsetY":0})";
    // The algorithm and the operation "Plan" are both wrong, and the contract is what the answer
    // names.
    auto refused = call("native_bounds_framing", R"({"request":{"schema":1,"algorithm":"x","operation":"Plan",)"
                                                 R"("analysis":null,"options":null}})");
    EXPECT_EQ(refused.text, "Unsupported framing contract");
    auto plan = call("native_bounds_framing", R"({"request":{"schema":1,"algorithm":"bounds70h-framing-v1",)"
                                              R"("operation":"plan","analysis":{"width":800,"height":600,"box":null},)"
                                              R"("options":)" +
                                                  options + "}}");
    ASSERT_TRUE(plan.ok) << plan.text;
    // An analysis without a box is no failed command: the call succeeds, and the reason is listed
    // in the result's errors with null options.
    EXPECT_EQ(plan.text, R"({"algorithm":"bounds70h-framing-v1","result":{"errors":["Analyze the source first."],)"
                         R"("options":null},"schema":1})");
    auto extra = call("native_bounds_framing", R"({"request":{"schema":1,"algorithm":"bounds70h-framing-v1",)"
                                               R"("operation":"plan","analysis":null,"options":null,"mode":"x"}})");
    EXPECT_EQ(extra.text.rfind("invalid args `request` for command `native_bounds_framing`: unknown field `mode`", 0),
              0u)
        << extra.text;
}

// The bounds declaration and the framing request name each member once.
TEST(BoundsCommandsRepeats, RequestsRefuseAMemberNamedTwice) {
    // The requests lack their other members too, so the repeat has to be reported ahead of what is
    // missing.
    testing::expect_repeats_refused({
        {"native_bounds_begin", R"({"jobId":1,"request":{"algorithm":"a","algorithm":"b"}})", "algorithm"},
        {"native_bounds_framing", R"({"request":{"reset":true,"reset":false}})", "reset"},
    });
}

}  // namespace
}  // namespace corv
