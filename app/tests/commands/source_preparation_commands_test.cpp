// The source preparation commands through the dispatcher: upload finish (packed masks, the
// incomplete, expired, cancelled and foreign-id cases), preview finish (policy reading and order of
// checks), one-call preparation (diagnostics, job limit, cancellation), mask preparation and the
// import advisory.

#include "commands/source_preparation_commands.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// w x h white pixels with black ones at the given indices.
std::vector<std::uint8_t> pixels(std::size_t w, std::size_t h, std::initializer_list<std::size_t> black = {}) {
    // Four bytes per pixel, all 255, which gives opaque white.
    std::vector<std::uint8_t> px(w * h * 4, 255);
    // Only the three colour bytes are cleared and alpha stays 255. Pixel 8, for example, changes
    // bytes 32 to 34. Indices are not checked and must be below w * h.
    for (std::size_t i : black) px[4 * i] = px[4 * i + 1] = px[4 * i + 2] = 0;
    return px;
}

std::string array_text(const std::vector<std::uint8_t>& bytes) {
    // to_string widens the byte to an integer, so 65 is written as 65 and not as a letter. An
    // empty vector gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
    return out + "]";
}

std::string request_text(std::uint64_t job, std::uint64_t w, std::uint64_t h, const std::string& rgba = "[]",
                         const std::string& tail = R"("mode":"fill")", double mm = 40) {
    // to_string writes six decimals, so 40 becomes 40.000000, still a valid JSON number. The one
    // value serves as both width and height.
    const std::string side = std::to_string(mm);
    // The tail is added after a comma and must hold at least one member without a leading comma.
    // OneCallPreparation searches this text for its diameter, holeExtra and detail members, so
    // their spelling and order here matter to that test.
    return R"({"schema":1,"jobId":)" + std::to_string(job) + R"(,"preparation":"source70y-v1","width":)" +
           std::to_string(w) + R"(,"height":)" + std::to_string(h) + R"(,"rgba":)" + rgba +
           R"(,"physical":{"width":)" + side + R"(,"height":)" + side +
           R"(,"diameter":2.2,"holeExtra":0.4,"gap":0.4,"density":100,"spaceX":0,"spaceY":0},)"
           R"("settings":{"threshold":128,"brightness":0,"contrast":0,"white":255,"ignoreWhite":false,)"
           R"("invert":false,"minFeature":0,"detail":0},)" +
           tail + "}";
}

struct SourcePreparationCommands : testing::CommandFixture {
    // The extra members must begin with their own comma, since they are pasted straight after the
    // job id.
    CommandAnswer job_call(const char* name, std::uint64_t job, const std::string& more = "") {
        return call(name, R"({"jobId":)" + std::to_string(job) + more + "}");
    }
    // Declares a source upload and sends `bytes` in one chunk (none when empty).
    void upload(std::uint64_t job, std::size_t w, std::size_t h, const std::vector<std::uint8_t>& bytes) {
        // The request goes out with an empty rgba array; the pixels travel only in the chunk. A
        // failed ASSERT here leaves just this helper, and the calling test runs on.
        auto begun = call("native_source_upload_begin", R"({"request":)" + request_text(job, w, h) + "}");
        ASSERT_TRUE(begun.ok) << begun.text;
        // Stopping here leaves a job that is begun and listed but has none of its bytes, the state
        // the incomplete-upload and job-limit cases need.
        if (bytes.empty()) return;
        auto sent = call("native_source_upload_chunk", R"({"jobId":)" + std::to_string(job) +
                                                           R"(,"offset":0,"chunk":")" + encode_base64(bytes) + R"("})");
        ASSERT_TRUE(sent.ok) << sent.text;
    }
    // Looks in the upload registry alone. An id can have left it and still be listed as a running
    // job, so tests check pending and listed separately.
    bool pending(std::uint64_t job) { return upload_pending<SourceUploads>(job); }
    void list_foreign_job(std::uint64_t job) {
        auto guard = states->get<FilledJobs>()->mutex.lock();
        // Lists the id with a cancel flag but no upload behind it, as a job of another kind would
        // appear to the finish commands.
        states->get<FilledJobs>()->jobs.emplace(job, make_cancel_flag());
    }
    // Calls an asynchronous command while the blocking pool is held, runs `meanwhile` once `ready`
    // holds, then releases the pool and returns the answer.
    template <class Ready, class Meanwhile>
    CommandAnswer while_queued(const std::string& name, const std::string& args, Ready ready, Meanwhile meanwhile) {
        // Declared outside the inner block because the callback keeps a reference to it and may
        // run only after the blocker has let the pool go.
        std::promise<CommandAnswer> answered;
        {
            testing::PoolBlocker blocker(dispatcher->blocking_pool());
            dispatcher->call(json_call(name, args), [&answered](CommandAnswer a) { answered.set_value(std::move(a)); });
            // Polls for up to 3000 rounds of at least a millisecond. A condition that never holds
            // is reported by the EXPECT below, which does not stop the function, so the pool is
            // still released.
            for (int i = 0; i < 3000 && !ready(); ++i) std::this_thread::sleep_for(1ms);
            EXPECT_TRUE(ready());
            // The pool is still held here, so commands that `meanwhile` waits on must be able to
            // answer without it.
            meanwhile();
        }
        auto future = answered.get_future();
        // A lost answer becomes a failed one after 60 seconds, so the test reports it instead of
        // hanging.
        if (future.wait_for(60s) != std::future_status::ready) return {false, "no answer"};
        return future.get();
    }
};

std::vector<std::uint8_t> mask_bytes(const json& foreground) {
    // The result is dereferenced unchecked, so the text must be valid base64. It fits replies that
    // carry packed maskBits; one-call preparation returns a plain mask array instead.
    return *decode_base64_strict(foreground["maskBits"].get<std::string>());
}

TEST_F(SourcePreparationCommands, UploadFinishPacksBothMasks) {
    // One black pixel sets bit 0 of a single byte, so both foregrounds decode to 1. The white
    // pixel below gives a byte of 0, not an empty mask.
    upload(1, 1, 1, pixels(1, 1, {0}));
    auto black = job_call("native_source_upload_finish", 1);
    ASSERT_TRUE(black.ok) << black.text;
    const json reply = json::parse(black.text);
    EXPECT_EQ(mask_bytes(reply["stencil"]), std::vector<std::uint8_t>{1});
    EXPECT_EQ(mask_bytes(reply["artwork"]), std::vector<std::uint8_t>{1});
    // A successful finish takes the job off the list, which frees its id.
    EXPECT_FALSE(listed(1));

    upload(2, 1, 1, pixels(1, 1));
    EXPECT_EQ(mask_bytes(json::parse(job_call("native_source_upload_finish", 2).text)["stencil"]),
              std::vector<std::uint8_t>{0});

    // Nine pixels need two bytes. Only the last one is black, and pixel 8 is bit 0 of byte 1,
    // hence {0, 1} below.
    upload(3, 3, 3, pixels(3, 3, {8}));
    auto nine = job_call("native_source_upload_finish", 3);
    ASSERT_TRUE(nine.ok) << nine.text;
    // Parsing would lose the order of members, so the raw text is compared as well: this start,
    // "artwork" ahead of "nativeMs", and the transport at the very end. nativeMs is a measured
    // time, which rules out comparing the whole reply.
    EXPECT_EQ(nine.text.rfind(R"({"schema":1,"jobId":3,"preparation":"source70y-v1","width":3,"height":3,"stencil":{"maskBits":)", 0), 0u)
        << nine.text;
    const json parsed = json::parse(nine.text);
    EXPECT_EQ(mask_bytes(parsed["stencil"]), (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(parsed["transport"], "source-upload70y-v1");
    EXPECT_GE(parsed["nativeMs"].get<double>(), 0.0);
    EXPECT_LT(nine.text.find("\"artwork\""), nine.text.find("\"nativeMs\""));
    EXPECT_TRUE(nine.text.ends_with(R"(,"transport":"source-upload70y-v1"})"));
    EXPECT_EQ(job_call("native_source_upload_abort", 3).text, "false") << "nothing left for the closing abort";
}

TEST_F(SourcePreparationCommands, UploadFinishFailures) {
    // The job expects 2 x 2 x 4 = 16 bytes and has received none. The first finish refuses it and
    // also removes it, so the second no longer knows the id.
    upload(10, 2, 2, {});
    EXPECT_EQ(job_call("native_source_upload_finish", 10).text, "Incomplete native upload");
    EXPECT_FALSE(listed(10));
    EXPECT_EQ(job_call("native_source_upload_finish", 10).text, "Unknown native upload");

    // All the bytes are there this time, so age is the only reason left to refuse. The expired job
    // leaves both registries.
    upload(11, 2, 2, pixels(2, 2));
    clock.advance(91s);
    EXPECT_EQ(job_call("native_source_upload_finish", 11).text, "Native upload expired; prepare again");
    EXPECT_FALSE(listed(11));
    EXPECT_FALSE(pending(11));

    // Another kind of job under the id: refused, and its listing stays.
    list_foreign_job(12);
    // All three finish commands find the id listed but have no upload for it. Each must refuse
    // without removing the listing, or it would drop a job that belongs to someone else.
    EXPECT_EQ(job_call("native_source_upload_finish", 12).text, "Unknown native upload");
    EXPECT_EQ(job_call("native_source_preview_finish", 12, R"(,"policy":{"colors":1,"independentForeground":true})").text,
              "Unknown native preview upload");
    EXPECT_EQ(job_call("native_import_policy_finish", 12, R"(,"options":{},"enabled":true)").text,
              "Unknown native import upload");
    EXPECT_TRUE(listed(12));

    upload(13, 20, 20, pixels(20, 20, {45, 46, 47}));
    // The upload leaves its registry before the pool gets to the work, so "no longer pending"
    // shows that finish has taken it over. The job is still listed at that moment, which is how
    // the cancel reaches it and answers true.
    auto cancelled = while_queued(
        "native_source_upload_finish", R"({"jobId":13})", [&] { return !pending(13); },
        [&] { EXPECT_EQ(call("native_filled_cancel", R"({"jobId":13})").text, "true"); });
    EXPECT_EQ(cancelled.text, "Native preparation cancelled");
    EXPECT_FALSE(listed(13));
}

TEST_F(SourcePreparationCommands, PreviewFinish) {
    struct Case {
        std::string policy;
        const char* failure;  // null: accepted
    };
    // colors must be a whole number, with 0 and 9 both outside the accepted range; 3.0 counts as
    // whole and 2.5 does not. A foreground70d of 33 bytes is too long. The policy may also be sent
    // as an array of its four members by position, with null for those left out, and config takes
    // the same two forms.
    const Case cases[] = {
        {R"({"colors":0,"independentForeground":false})", "Unsupported preview foreground policy"},
        {R"({"colors":9,"independentForeground":false})", "Unsupported preview foreground policy"},
        {R"({"colors":2.5,"independentForeground":false})", "Unsupported preview foreground policy"},
        {R"({"colors":1,"independentForeground":false,"foreground70d":")" + std::string(33, 's') + R"("})",
         "Unsupported preview foreground policy"},
        {R"({"colors":3.0,"independentForeground":false})", nullptr},
        {R"([1,null,true,null])", nullptr},
        {R"({"colors":1,"independentForeground":false,"config":{}})", nullptr},
        {R"({"colors":1,"independentForeground":false,"config":["stencil"]})", nullptr},
    };
    // Each case gets an id of its own, so nothing left over from one case can affect the next.
    std::uint64_t job = 890'000'001;
    for (const Case& c : cases) {
        upload(job, 3, 3, pixels(3, 3, {8}));
        auto answer = job_call("native_source_preview_finish", job, R"(,"policy":)" + c.policy);
        if (c.failure != nullptr) {
            EXPECT_EQ(answer.text, c.failure) << c.policy;
            EXPECT_FALSE(pending(job)) << "the refused policy still used up the upload";
        } else {
            ASSERT_TRUE(answer.ok) << c.policy << ": " << answer.text;
            // "AAE=" decodes to the bytes 0 and 1, again pixel 8 alone. The members of this reply
            // come in alphabetical order, unlike the upload finish reply, which starts with
            // schema.
            EXPECT_EQ(answer.text.rfind(R"({"height":3,"jobId":)" + std::to_string(job) + R"(,"maskBits":"AAE=","nativeMs":)", 0), 0u)
                << answer.text;
            EXPECT_TRUE(answer.text.ends_with(R"(,"schema":1,"transport":"preview-mask70z-v1","width":3})")) << answer.text;
        }
        EXPECT_FALSE(listed(job)) << c.policy;
        ++job;
    }

    // The policy is checked before the upload: expired and refused answers the policy.
    upload(20, 3, 3, pixels(3, 3));
    // The upload is now expired and the policy sent next is also bad, so the answer shows which
    // check runs first. Job 21 repeats the setup with a good policy and gets the expiry sentence.
    clock.advance(91s);
    EXPECT_EQ(job_call("native_source_preview_finish", 20, R"(,"policy":{"colors":0,"independentForeground":true})").text,
              "Unsupported preview foreground policy");
    upload(21, 3, 3, pixels(3, 3));
    clock.advance(91s);
    EXPECT_EQ(job_call("native_source_preview_finish", 21, R"(,"policy":{"colors":1,"independentForeground":true})").text,
              "Native upload expired; prepare again");

    // A malformed policy is an argument error and touches no registry.
    upload(22, 3, 3, pixels(3, 3));
    // An array one member short, an unknown member, and a number sent as a string. These fail
    // while the arguments are read, so the upload stays usable, whereas a well-formed policy with
    // a bad value uses it up.
    for (const char* policy : {R"([1,null,true])", R"({"colors":1,"independentForeground":true,"mode":"fill"})",
                               R"({"colors":"1","independentForeground":true})"}) {
        auto refused = job_call("native_source_preview_finish", 22, std::string(R"(,"policy":)") + policy);
        EXPECT_EQ(refused.text.rfind("invalid args `policy` for command `native_source_preview_finish`: ", 0), 0u)
            << refused.text;
    }
    EXPECT_TRUE(pending(22));
    EXPECT_TRUE(listed(22));
}

TEST_F(SourcePreparationCommands, OneCallPreparation) {
    // The black pixels are the 2 x 2 block in columns 4 and 5 of rows 4 and 5. Pixel 44, checked
    // below, is its first.
    const std::string rgba = array_text(pixels(10, 10, {44, 45, 54, 55}));
    auto plain = call("native_source_prepare", R"({"request":)" + request_text(5, 10, 10, rgba) + "}");
    ASSERT_TRUE(plain.ok) << plain.text;
    const json reply = json::parse(plain.text);
    for (const char* foreground : {"stencil", "artwork"}) {
        std::set<std::string> keys;
        for (const auto& [k, v] : reply[foreground].items()) keys.insert(k);
        // The key set is compared whole, so without "trace" in the request no diagnostics may
        // appear in either foreground.
        EXPECT_EQ(keys, (std::set<std::string>{"mask", "paths"})) << foreground;
        EXPECT_EQ(reply[foreground]["mask"].size(), 100u);
        EXPECT_EQ(reply[foreground]["mask"][44], 1);
    }
    EXPECT_FALSE(listed(5));

    // 10 x 10 pixels on 100 mm with diameter 2.8, hole allowance 0.2 and detail 65: the level floor.
    std::string traced_request = request_text(6, 10, 10, rgba, R"("mode":"fill","trace":true)", 100);
    // The count of 30 is the exact length of the text searched for, and the detail replacement
    // below likewise spans 10 characters. If request_text spelled these members differently, find
    // would return npos and replace would throw.
    traced_request.replace(traced_request.find("\"diameter\":2.2,\"holeExtra\":0.4"), 30,
                           "\"diameter\":2.8,\"holeExtra\":0.2");
    traced_request.replace(traced_request.find("\"detail\":0"), 10, "\"detail\":65");
    auto traced = call("native_source_prepare", R"({"request":)" + traced_request + "}");
    ASSERT_TRUE(traced.ok) << traced.text;
    const json diagnostics = json::parse(traced.text)["artwork"]["diagnostics"];
    EXPECT_EQ(diagnostics["level"], 0.51);
    // One entry per pixel: 10 x 10 gives 100.
    EXPECT_EQ(diagnostics["distanceBits"].size(), 100u);
    EXPECT_EQ(diagnostics["initial"].size(), 100u);
    EXPECT_TRUE(json::parse(traced.text)["stencil"].contains("diagnostics"));

    // The default rgba is an empty array, which does not fit a 10 x 10 request. The second call
    // has its pixels but spells the mode "Fill", so the mode is matched by case.
    EXPECT_EQ(call("native_source_prepare", R"({"request":)" + request_text(7, 10, 10) + "}").text,
              "Unsupported native source contract/dimensions/mode");
    EXPECT_FALSE(listed(7));
    EXPECT_EQ(call("native_source_prepare", R"({"request":)" + request_text(7, 10, 10, rgba, R"("mode":"Fill")") + "}").text,
              "Unsupported native source contract/dimensions/mode");

    // Four listed jobs of any kind refuse a fifth before any work.
    for (std::uint64_t job = 100; job < 104; ++job) upload(job, 2, 2, {});
    EXPECT_EQ(call("native_source_prepare", R"({"request":)" + request_text(8, 10, 10, rgba) + "}").text,
              "Native preparation job limit or duplicate job ID");
    EXPECT_FALSE(listed(8));
}

TEST_F(SourcePreparationCommands, OneCallPreparationIsCancelledByJobId) {
    // The outer closing brace is left off and added at each call. Pixel 210 is column 10 of row 10
    // in the 20 x 20 image.
    const std::string args = R"({"request":)" + request_text(9, 20, 20, array_text(pixels(20, 20, {210})));
    auto cancelled = while_queued(
        "native_source_prepare", args + "}", [&] { return listed(9); },
        [&] {
            // The id is listed before the pool runs the work, so an identical second call is
            // refused at once, even with the pool held.
            EXPECT_EQ(call("native_source_prepare", args + "}").text,
                      "Native preparation job limit or duplicate job ID");
            EXPECT_EQ(call("native_filled_cancel", R"({"jobId":9})").text, "true");
        });
    EXPECT_EQ(cancelled.text, "Native preparation cancelled");
    EXPECT_FALSE(listed(9)) << "the id is free again";
    // The same request now succeeds, so the cancellation left no trace under this id.
    EXPECT_TRUE(call("native_source_prepare", args + "}").ok);
}

TEST_F(SourcePreparationCommands, MaskPrepare) {
    auto dot = call("native_mask_prepare",
                    R"({"request":{"width":1,"height":1,"rgba":[0,0,0,49],"physicalWidthMm":10,"physicalHeightMm":10,)"
                    R"("colors":1,"foregroundPolicy":"stencil","independentForeground":false,"mode":"fill",)"
                    R"("brightness":0,"contrast":0,"threshold":128,"whiteThreshold":255,"ignoreWhite":false,)"
                    R"("invert":false,"minFeatureMm":1,"edge":10}})");
    // The whole text is compared, so the order of the members counts too.
    EXPECT_EQ(dot.text, R"({"mask":[1],"edgeMask":[0],"distanceBits":[1065353216],"removedComponents":0})");
    auto contrast = call("native_mask_prepare",
                         R"({"request":[1,1,[0,0,0,49],10,10,1,"stencil",false,"fill",0,259,128,255,false,false,1,10]})");
    EXPECT_EQ(contrast.text, "Invalid contrast");
    auto missing = call("native_mask_prepare", R"({"request":{"width":1}})");
    // Only width is given, and the message names the first missing member in the record's order.
    EXPECT_EQ(missing.text, "invalid args `request` for command `native_mask_prepare`: missing field `height`");
}

// The mask preparation is a synchronous command, yet reading a large request and preparing it must
// not hold the thread that dispatched it (the window's): a command sent right after is answered first.
TEST_F(SourcePreparationCommands, MaskPrepareLeavesTheDispatchingThreadFree) {
    constexpr int kSide = 1000;
    // The side is written out in this text and must be kept equal to kSide, or the pixel count no
    // longer fits the request.
    std::string args = R"({"request":{"width":1000,"height":1000,"rgba":[)";
    // A white pixel takes the most room, 16 characters, so a million of them need at most 16
    // million; the 400 cover the rest of the request. This avoids repeated copying as the text
    // grows.
    args.reserve(static_cast<std::size_t>(kSide) * kSide * 16 + 400);
    for (int i = 0; i < kSide * kSide; ++i) {
        // Both bounds are strict, so the ink covers columns and rows 201 to 799, a square of 599 x
        // 599 pixels.
        const bool ink = (i % kSide) > 200 && (i % kSide) < 800 && (i / kSide) > 200 && (i / kSide) < 800;
        args += ink ? "0,0,0,255," : "255,255,255,255,";
    }
    // Removes the comma after the last pixel, which JSON does not allow before the closing
    // bracket.
    args.pop_back();
    args += R"(],"physicalWidthMm":100,"physicalHeightMm":100,"colors":1,"foregroundPolicy":"stencil",)"
            R"("independentForeground":false,"mode":"fill","brightness":0,"contrast":0,"threshold":128,)"
            R"("whiteThreshold":255,"ignoreWhite":false,"invert":false,"minFeatureMm":1,"edge":10}})";

    // The callback may run on a different thread from the test body, so both take this mutex
    // before they add to `order`.
    std::mutex mutex;
    std::vector<std::string> order;
    std::promise<CommandAnswer> mask_answer;
    dispatcher->call(json_call("native_mask_prepare", std::move(args)), [&](CommandAnswer answer) {
        {
            std::lock_guard lock(mutex);
            order.push_back("native_mask_prepare");
        }
        // Set only after the name has been recorded, so once the future below is ready both
        // entries are in `order`. The callback refers to locals of this test, which therefore has
        // to wait for the answer before it ends.
        mask_answer.set_value(std::move(answer));
    });
    // Waits for its own answer, so the name pushed next marks when the cancel was answered. Had
    // the mask been prepared on this thread, its callback would have recorded its name first.
    auto cancel = call("native_filled_cancel", R"({"jobId":1})");
    {
        std::lock_guard lock(mutex);
        order.push_back("native_filled_cancel");
    }
    // No job 1 exists, so there is nothing to cancel; the call serves only as a quick command to
    // time against.
    EXPECT_EQ(cancel.text, "false");
    auto mask = mask_answer.get_future().get();
    // A successful reply for a million pixels is very long, so a failure message shows just its
    // first 200 characters.
    EXPECT_TRUE(mask.ok) << mask.text.substr(0, 200);
    EXPECT_EQ(order, (std::vector<std::string>{"native_filled_cancel", "native_mask_prepare"}));
}

TEST_F(SourcePreparationCommands, ImportPolicyFinish) {
    // 10 x 10 with a transparent frame.
    std::vector<std::uint8_t> framed = pixels(10, 10);
    // Clears alpha on the 36 border pixels and leaves the inner 8 x 8 opaque white.
    for (std::size_t i = 0; i < 100; ++i) {
        const std::size_t x = i % 10, y = i / 10;
        if (x == 0 || y == 0 || x == 9 || y == 9) framed[4 * i + 3] = 0;
    }
    const std::string options = R"({"__sourceKind":"image","threshold":128,"ignoreWhite":true})";
    // The id is larger than 32 bits can hold, and the reply has to return it unchanged.
    upload(8'000'000'000'001ULL, 10, 10, framed);
    auto applied = job_call("native_import_policy_finish", 8'000'000'000'001ULL,
                            R"(,"options":)" + options + R"(,"enabled":true)");
    ASSERT_TRUE(applied.ok) << applied.text;
    const json reply = json::parse(applied.text);
    EXPECT_EQ(reply["decision"]["applied"], true);
    // The request sent a threshold of 128; the applied decision raises it to 255.
    EXPECT_EQ(reply["decision"]["options"]["threshold"], 255);
    EXPECT_EQ(reply["jobId"], 8'000'000'000'001ULL);
    EXPECT_FALSE(listed(8'000'000'000'001ULL));
    // The first finish used up the upload, so the very same call no longer finds it.
    EXPECT_EQ(job_call("native_import_policy_finish", 8'000'000'000'001ULL,
                       R"(,"options":)" + options + R"(,"enabled":true)")
                  .text,
              "Unknown native import upload");

    upload(2, 10, 10, framed);
    // The array is let through as an argument and refused by the command itself, so the job and
    // its upload are gone afterwards. The missing `enabled` below is caught while arguments are
    // read and leaves the upload pending.
    EXPECT_EQ(job_call("native_import_policy_finish", 2, R"(,"options":[1],"enabled":true)").text,
              "Invalid native import advisory contract");
    EXPECT_FALSE(listed(2));
    EXPECT_FALSE(pending(2));

    upload(3, 10, 10, framed);
    auto no_enabled = job_call("native_import_policy_finish", 3, R"(,"options":{})");
    EXPECT_EQ(no_enabled.text,
              "invalid args `enabled` for command `native_import_policy_finish`: command native_import_policy_finish "
              "missing required key enabled");
    EXPECT_TRUE(pending(3));
}

// The preview policy, the preparation request and the mask request name each member once, their
// nested records (configuration, physical settings, source settings) too.
TEST(SourcePreparationCommandsRepeats, RequestsRefuseAMemberNamedTwice) {
    // The requests are raw text because a parsed json object could not hold the repeated key. Most
    // of them also lack required members, yet the repeat is what has to be reported.
    testing::expect_repeats_refused({
        {"native_source_preview_finish", R"({"jobId":1,"policy":{"colors":1,"colors":2}})", "colors"},
        {"native_source_preview_finish", R"({"jobId":1,"policy":{"config":{"foreground70d":"a","foreground70d":"b"}}})", "foreground70d"},
        {"native_source_prepare", R"({"request":{"mode":"a","mode":"b"}})", "mode"},
        {"native_source_prepare", R"({"request":{"physical":{"gap":1,"gap":2}}})", "gap"},
        {"native_source_prepare", R"({"request":{"settings":{"detail":1,"detail":2}}})", "detail"},
        {"native_mask_prepare", R"({"request":{"edge":1,"edge":2}})", "edge"},
    });
}

}  // namespace
}  // namespace corv
