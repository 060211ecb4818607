// The colour-math profile command and the colour upload commands through the dispatcher on a
// hand-moved clock: declared length and job limits, the chunk rules, expiry to the nanosecond,
// cancellation, abort and the sweep of idle uploads.

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "commands/command_fixture.hpp"
#include "common/base64.hpp"
#include "common/job_registry.hpp"
#include "common/upload_registry.hpp"
#include "jobs/color_uploads.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;

std::string color_b64(const std::vector<std::uint8_t>& bytes) { return encode_base64(std::span(bytes)); }

struct ColorUploadCommands : testing::CommandFixture {
    CommandAnswer begin(std::uint64_t job, std::uint64_t bytes) {
        return call("native_color_upload_begin",
                    R"({"jobId":)" + std::to_string(job) + R"(,"bytes":)" + std::to_string(bytes) + "}");
    }
    CommandAnswer chunk(std::uint64_t job, std::uint64_t offset, const std::string& text) {
        return chunk_call("native_color_upload_chunk", job, offset, text);
    }
    CommandAnswer abort(std::uint64_t job) { return job_call("native_color_upload_abort", job); }
    bool pending(std::uint64_t job) { return upload_pending<ColorUploads>(job); }
    // Copies the fields under the lock so they can be examined after it is released. The cancel
    // flag is shared, not duplicated, so a copy taken before a sweep still shows whether the sweep
    // set it. The upload must exist, as at() throws otherwise.
    PendingUpload snapshot(std::uint64_t job) {
        auto guard = states->get<ColorUploads>()->mutex.lock();
        const PendingUpload& p = states->get<ColorUploads>()->uploads.at(job);
        PendingUpload copy;
        copy.bytes = p.bytes;
        copy.last_activity = p.last_activity;
        copy.cancel = p.cancel;
        copy.declared_total = p.declared_total;
        return copy;
    }
};

TEST_F(ColorUploadCommands, ProfileResolvesTheSavedNameOrTheDefault) {
    const std::string reply = R"({"profile":"rr22-portable-rounded-rgb-research-v1","schema":1})";
    // A null and an absent name both give the default profile. The three refusals differ: a known
    // profile whose check fails on this build (the two values end in dee and def), a retained one
    // that is not supported, and an unknown name. Names are case-sensitive, so a capital V makes
    // the last one unknown.
    const struct {
        std::string args;
        bool ok;
        std::string text;
    } cases[] = {
        {R"({"saved":null})", true, reply},
        {R"({})", true, reply},
        {R"({"saved":"rr22-portable-rounded-rgb-research-v1"})", true, reply},
        {R"({"saved":"v8-rounded-static-rgb-v1"})", false,
         "Saved color math profile v8-rounded-static-rgb-v1 is unavailable: powf sentinel 1 mismatch: "
         "actual=0x3f96b4c0380d2dee, required=0x3f96b4c0380d2def, pinned-libm=0x3f96b4c0380d2dee. Your existing "
         "layout is retained. Save this project, then use Change layout settings to start a new compatible design."},
        {R"({"saved":"rr22-portable-legacy-rgb-research-v1"})", false,
         "Unsupported retained rounded color profile; layout retained"},
        {R"({"saved":"V8-rounded-static-rgb-v1"})", false, "Unsupported native color math profile"},
    };
    for (const auto& c : cases) {
        const auto answer = call("native_color_profile_rr22", c.args);
        EXPECT_EQ(answer.ok, c.ok) << c.args;
        EXPECT_EQ(answer.text, c.text) << c.args;
    }
}

TEST_F(ColorUploadCommands, DeclaredLengthAndJobLimit) {
    // The accepted lengths are 1 to 32,000,000 bytes; both neighbours outside that range are
    // refused, and a refusal leaves nothing listed under the ID.
    EXPECT_EQ(begin(1, 0).text, "Unsupported native color upload length");
    EXPECT_EQ(begin(1, 32'000'001).text, "Unsupported native color upload length");
    EXPECT_FALSE(listed(1));
    EXPECT_EQ(begin(1, 1).text, "null");
    EXPECT_EQ(begin(2, 32'000'000).text, "null");
    EXPECT_EQ(begin(1, 10).text, "Native color job limit or duplicate ID");
    // A job of another kind listed under the id refuses it too.
    {
        // The lock is held for this block alone, since the begin that follows needs the same
        // registry.
        auto guard = states->get<FilledJobs>()->mutex.lock();
        states->get<FilledJobs>()->jobs.emplace(3, make_cancel_flag());
    }
    EXPECT_EQ(begin(3, 10).text, "Native color job limit or duplicate ID");
    EXPECT_EQ(begin(4, 10).text, "null");
    EXPECT_EQ(begin(5, 10).text, "Native color job limit or duplicate ID");  // four jobs of any kinds
    // After these aborts only the planted job 3 is left. Adding 6, 7 and 8 below makes four again,
    // this time without a colour upload among them.
    EXPECT_EQ(abort(1).text, "true");
    EXPECT_EQ(abort(2).text, "true");
    EXPECT_EQ(abort(4).text, "true");
    // Four jobs of another kind with no colour upload at all still refuse.
    {
        auto guard = states->get<FilledJobs>()->mutex.lock();
        for (std::uint64_t id : {6, 7, 8}) states->get<FilledJobs>()->jobs.emplace(id, make_cancel_flag());
    }
    EXPECT_EQ(begin(9, 10).text, "Native color job limit or duplicate ID");
}

TEST_F(ColorUploadCommands, ChunkRules) {
    // 65,536 bytes are 21,845 groups of three and one byte over, so the text has 21,846 * 4 =
    // 87,384 characters and ends in two padding signs.
    const std::vector<std::uint8_t> full(65'536, 0x5a);
    const std::string padded = color_b64(full);
    ASSERT_EQ(padded.size(), 87'384u);
    ASSERT_EQ(padded.substr(padded.size() - 2), "==");
    std::string unpadded = padded;
    // Replacing the padding with letters keeps the text at 87,384 characters but makes it decode
    // to 65,538 bytes, so a check on the text length alone would let it through.
    unpadded[unpadded.size() - 2] = 'A';
    unpadded[unpadded.size() - 1] = 'A';

    ASSERT_EQ(begin(7, 65'536 + 3).text, "null");
    const PendingUpload before = snapshot(7);
    // Moves the clock so that a refused chunk which wrongly renewed last_activity would show up in
    // the comparison below.
    clock.advance(1s);
    // The upload declares 65,539 bytes, so the first row's 65,538 would fit; it is refused for
    // exceeding the 65,536 of one chunk. Offset 1 fails because no bytes have arrived yet and the
    // offset must equal the count received. "QR==" decodes to one byte but leaves nonzero spare
    // bits; the canonical form of that byte is "QQ==".
    const struct {
        std::uint64_t offset;
        std::string chunk;
        std::string text;
    } refusals[] = {
        {0, unpadded, "Native color upload exceeds declared length"},  // 65,538 bytes
        {0, padded + "QUJD", "Invalid native color upload offset/chunk"},
        {0, "", "Native color upload exceeds declared length"},
        {0, "QUJ", "Invalid bounded color base64 length"},
        {1, "QUJD", "Invalid native color upload offset/chunk"},
        {0, "QR==", "Noncanonical color base64"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(chunk(7, r.offset, r.chunk).text, r.text) << r.chunk.size();
        // A refusal must leave the upload as it was, with no bytes added and its idle time still
        // running.
        const PendingUpload now = snapshot(7);
        EXPECT_TRUE(now.bytes.empty());
        EXPECT_EQ(now.last_activity, before.last_activity);
    }
    EXPECT_EQ(chunk(7, 0, padded).text, "null");
    EXPECT_EQ(snapshot(7).bytes.size(), 65'536u);
    // Resending the chunk already received changes nothing; the next one goes on.
    EXPECT_EQ(chunk(7, 0, padded).text, "Invalid native color upload offset/chunk");
    EXPECT_EQ(chunk(7, 65'536, "QUJDRA==").text, "Native color upload exceeds declared length");  // 4 > 3 left
    // "QUJD" is the three bytes "ABC", which exactly fill the declared 65,539; hence the final 'C'
    // below.
    EXPECT_EQ(chunk(7, 65'536, "QUJD").text, "null");
    const PendingUpload done = snapshot(7);
    ASSERT_EQ(done.bytes.size(), 65'539u);
    EXPECT_EQ(done.bytes.back(), 'C');
    EXPECT_EQ(chunk(99, 0, "QUJD").text, "Unknown native color upload");
}

TEST_F(ColorUploadCommands, ExpiryCancellationAbortAndSweep) {
    ASSERT_EQ(begin(1, 100).text, "null");
    clock.advance(90s);
    EXPECT_EQ(chunk(1, 0, "QUJD").text, "null");  // exactly 90 s idle is still live
    // The accepted chunk restarted the idle time, so the limit is counted from that chunk and not
    // from the begin: one nanosecond over 90 s is enough to expire.
    clock.advance(90s + 1ns);
    EXPECT_EQ(chunk(1, 3, "QUJD").text, "Native upload expired; prepare again");
    EXPECT_TRUE(pending(1));  // until a sweep or an abort removes it

    // A begin of any kind sweeps the upload idle for more than 90 s: its flag set, both entries gone.
    const CancelFlag stale = snapshot(1).cancel;
    ASSERT_EQ(call("native_precision_upload_begin", R"({"jobId":50,"bytes":10})").text, "null");
    EXPECT_TRUE(is_cancelled(stale));
    EXPECT_FALSE(pending(1));
    EXPECT_FALSE(listed(1));

    ASSERT_EQ(begin(2, 100).text, "null");
    clock.advance(90s + 1ms);
    const CancelFlag idle = snapshot(2).cancel;
    // The begin that sweeps job 2 must not touch the upload it has just made, so job 3 is still
    // pending.
    ASSERT_EQ(begin(3, 100).text, "null");
    EXPECT_TRUE(is_cancelled(idle));
    EXPECT_FALSE(pending(2));
    EXPECT_FALSE(listed(2));
    EXPECT_TRUE(pending(3));

    // Cancelling goes through the shared job registry and leaves the upload itself in place, so
    // the next chunk reports a cancellation and not an unknown upload.
    EXPECT_TRUE(call("native_filled_cancel", R"({"jobId":3})").ok);
    EXPECT_EQ(chunk(3, 0, "QUJD").text, "Native colors cancelled");

    ASSERT_EQ(begin(4, 100).text, "null");
    EXPECT_EQ(abort(4).text, "true");
    EXPECT_FALSE(listed(4));
    EXPECT_EQ(chunk(4, 0, "QUJD").text, "Unknown native color upload");
    // Nothing is pending under the ID after the first abort, so the second answers false.
    EXPECT_EQ(abort(4).text, "false");
}

// Uploads begun, chunked and aborted from many threads while begins sweep: run under ThreadSanitizer
// to check the lock order; here it checks that every upload and its listing are gone at the end.
TEST_F(ColorUploadCommands, ConcurrentUploadsStayConsistent) {
    auto& jobs = *states->get<FilledJobs>();
    auto& uploads = *states->get<ColorUploads>();
    const auto sweep = stale_upload_sweep_set(*states);
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 8; ++t) {
        // t is captured by value because the loop variable changes while the threads run.
        threads.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < 200; ++i) {
                // Thread 0 uses 1000 to 1199 and thread 7 uses 8000 to 8199. The ranges do not
                // meet, so a begin is not refused for a duplicate ID.
                const std::uint64_t id = 1000 + t * 1000 + i;
                // Threads run on clocks 100 s apart, so a later thread's begin sweeps an earlier
                // thread's upload while that thread is still working on it.
                const auto now = MonotonicInstant{} + std::chrono::seconds(t * 100 + i);
                // Eight threads share the job limit of four, so a begin may be refused and that
                // round is skipped. The results inside are ignored on purpose: another thread's
                // sweep can remove the upload between any two steps. Two chunks of three bytes
                // make up the declared six.
                if (begin_color_upload(jobs, uploads, sweep, id, 6, now)) {
                    (void)append_color_upload_chunk(jobs, uploads, id, 0, "QUJD", now);
                    (void)append_color_upload_chunk(jobs, uploads, id, 3, "QUJD", now);
                    (void)abort_color_upload(jobs, uploads, id);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // The job registry is locked first and the uploads second.
    auto jg = jobs.mutex.lock();
    auto ug = uploads.mutex.lock();
    ASSERT_TRUE(jg && ug);
    EXPECT_TRUE(uploads.uploads.empty());
    EXPECT_TRUE(jobs.jobs.empty());
}


// A whole colour document uploaded in chunks of at most 65,536 bytes.
std::string upload_text(ColorUploadCommands& f, std::uint64_t job, const std::string& text) {
    // Returns an empty string on success and otherwise the first failure text. Chunks have to go
    // in order, as the offset must match the bytes already received; substr shortens the last one
    // to what is left.
    if (auto b = f.begin(job, text.size()); !b.ok) return b.text;
    for (std::size_t offset = 0; offset < text.size(); offset += 65'536) {
        const std::string part = text.substr(offset, 65'536);
        const std::vector<std::uint8_t> bytes(part.begin(), part.end());
        if (auto c = f.chunk(job, offset, color_b64(bytes)); !c.ok) return c.text;
    }
    return "";
}

// 64 x 64, red left and blue right, every pixel in the foreground.
std::string two_colour_analysis(double diameter = 2.8, double hole_extra = 0.2, double width = 40) {
    // Pixels are stored row by row, so i % 64 is the column and columns 0 to 31 are the red half.
    // Two flat colours should give two clusters.
    std::vector<std::uint8_t> rgba(64 * 64 * 4);
    for (std::size_t i = 0; i < 64 * 64; ++i) {
        const bool left = i % 64 < 32;
        rgba[4 * i] = left ? 220 : 20;
        rgba[4 * i + 1] = left ? 30 : 40;
        rgba[4 * i + 2] = left ? 30 : 210;
        rgba[4 * i + 3] = 255;
    }
    const std::vector<std::uint8_t> mask(64 * 64, 1);
    char options[200];
    // %.17g writes enough digits to read back the same double, so values just past a limit, such
    // as 600.01, arrive unrounded.
    std::snprintf(options, sizeof options,
                  R"({"width":%.17g,"height":40,"diameter":%.17g,"holeExtra":%.17g,"ignoreWhite":false,"white":250})",
                  width, diameter, hole_extra);
    return R"({"operation":"analysis","request":{"schema":1,"algorithm":"standalone-source-analysis70z-v1",)"
           R"("mathProfile":"rr22-portable-rounded-rgb-research-v1","width":64,"height":64,"rgba":")" +
           color_b64(rgba) + R"(","mask":")" + color_b64(mask) + R"(","options":)" + options + R"(,"limit":8,"detail59":false}})";
}

TEST_F(ColorUploadCommands, FinishRunsTheUploadedAnalysis) {
    ASSERT_EQ(upload_text(*this, 41, two_colour_analysis()), "");
    // Finish takes the upload out of the registry to run it, which is why the second finish below
    // finds none.
    auto done = call("native_color_upload_finish", R"({"jobId":41})");
    ASSERT_TRUE(done.ok) << done.text;
    const auto reply = nlohmann::json::parse(done.text);
    EXPECT_EQ(reply["transport"], "color-upload70z-v1");
    EXPECT_EQ(reply["jobId"], 41);
    EXPECT_EQ(reply["operation"], "analysis");
    EXPECT_GE(reply["nativeMS"].get<double>(), 0.0);
    EXPECT_EQ(reply["result"]["clusters"].size(), 2u);
    EXPECT_EQ(done.text.find(R"({"jobId":)"), 0u) << "members in byte order";
    EXPECT_FALSE(listed(41));
    // A second finish finds nothing.
    auto again = call("native_color_upload_finish", R"({"jobId":41})");
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.text, "Unknown native color upload");
}

TEST_F(ColorUploadCommands, FinishFailures) {
    // An empty failure marks a document that must succeed. The rows sit close to the limits:
    // diameter 0.79 is refused and 0.8 accepted, holeExtra 2.01 refused and 2 accepted, and the
    // width 2.9 is just less than 2.8 + 0.2. In the last document the 5 is the 35th character, as
    // the message says.
    const struct {
        std::string document;
        std::string failure;
    } cases[] = {
        {two_colour_analysis(0.79), "Unsupported standalone analysis physical settings"},
        {two_colour_analysis(2.8, 2.01), "Unsupported standalone analysis physical settings"},
        {two_colour_analysis(2.8, 0.2, 600.01), "Unsupported standalone analysis physical settings"},
        {two_colour_analysis(2.8, 0.2, 2.9), "Unsupported standalone analysis physical settings"},
        {two_colour_analysis(0.8, 2), ""},
        {R"({"operation":"analysis","request":5})", "expected struct AnalysisRequest at line 1 column 35"},
    };
    std::uint64_t job = 50;
    for (const auto& c : cases) {
        ASSERT_EQ(upload_text(*this, ++job, c.document), "");
        auto done = job_call("native_color_upload_finish", job);
        if (c.failure.empty()) {
            EXPECT_TRUE(done.ok) << done.text;
        } else {
            ASSERT_FALSE(done.ok);
            // Compares the end of the text, so that words in front of the engine's sentence do not
            // matter.
            EXPECT_TRUE(done.text.ends_with(c.failure)) << done.text;
        }
        // Failed jobs must give up their place too. With six cases, leftovers would soon reach the
        // limit of four jobs.
        EXPECT_FALSE(listed(job));
    }

    // One chunk missing.
    const std::string text = two_colour_analysis();
    // Declares the whole length but sends half of the text, so finish has to notice the shortfall
    // before it tries to read the document.
    ASSERT_TRUE(begin(70, text.size()).ok);
    const std::vector<std::uint8_t> first(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.size() / 2));
    ASSERT_TRUE(chunk(70, 0, color_b64(first)).ok);
    auto incomplete = call("native_color_upload_finish", R"({"jobId":70})");
    EXPECT_EQ(incomplete.text, "Incomplete native color upload");

    // Expiry to the nanosecond.
    ASSERT_EQ(upload_text(*this, 71, text), "");
    // Both uploads finish on the same clock reading, so one can be tested at exactly 90 s and the
    // other a nanosecond later.
    ASSERT_EQ(upload_text(*this, 72, text), "");
    clock.advance(90s);
    EXPECT_TRUE(call("native_color_upload_finish", R"({"jobId":71})").ok);
    clock.advance(1ns);
    auto expired = call("native_color_upload_finish", R"({"jobId":72})");
    EXPECT_EQ(expired.text, "Native upload expired; prepare again");
    // An expired finish removes the upload and its listing at once, unlike an expired chunk, which
    // leaves them for a sweep or an abort.
    EXPECT_FALSE(pending(72));
    EXPECT_FALSE(listed(72));

    // Cancelled before the job starts.
    ASSERT_EQ(upload_text(*this, 73, text), "");
    call("native_filled_cancel", R"({"jobId":73})");
    EXPECT_EQ(call("native_color_upload_finish", R"({"jobId":73})").text, "Native colors cancelled");
}


// A configured job on the 64 x 64 red and blue source (40 x 40 mm) with two stones, one on each half.
std::string configured_document(const std::string& settings, bool color58 = false,
                                const std::string& algorithm = "source-color-assignment70z-v1") {
    const std::string analysis = two_colour_analysis();
    // Cuts a string value out of the analysis document. The 4 counts the key's two quotes, the
    // colon and the value's opening quote, so for rgba the value starts 8 characters after the
    // match. Base64 contains no quote, so the next one ends the value. The key must be present.
    const auto field = [&](const std::string& key) {
        const std::size_t at = analysis.find("\"" + key + "\":\"");
        const std::size_t start = at + key.size() + 4;
        return analysis.substr(start, analysis.find('"', start) - start);
    };
    // At 64 pixels to 40 mm, the stones at x = 10 and x = 30 lie at columns 16 and 48, one in the
    // red half and one in the blue. Both start with colour 0.
    return R"({"operation":"configured","request":{"schema":1,"algorithm":"configured-source-color70z-v1",)"
           R"("source":{"schema":1,"algorithm":")" + algorithm + R"(",)"
           R"("mathProfile":"rr22-portable-rounded-rgb-research-v1","width":64,"height":64,"rgba":")" +
           field("rgba") + R"(","mask":")" + field("mask") +
           R"(","options":{"width":40,"height":40,"diameter":2.8,"holeExtra":0.2,"ignoreWhite":false,"white":250},)"
           R"("gap":0.5,"limit":8,"detail59":false,"manualGuard":false,"settings":)" + settings +
           R"(,"result":{"stones":[{"x":10,"y":20,"color":0},{"x":30,"y":20,"color":0}],"palette":["#181818"]}},)"
           R"("enabled57b":false,"enabled60":false,"color58":)" + (color58 ? "true" : "false") + "}}";
}

TEST_F(ColorUploadCommands, FinishRunsConfiguredJobs) {
    ASSERT_EQ(upload_text(*this, 81, configured_document(R"({"mode":"auto"})")), "");
    auto done = call("native_color_upload_finish", R"({"jobId":81})");
    ASSERT_TRUE(done.ok) << done.text;
    auto reply = nlohmann::json::parse(done.text);
    // Refers into reply, so it must not be used once reply is assigned again below.
    const auto& result = reply["result"];
    EXPECT_EQ(result["placementVotes"].size(), 2u);
    // Both stones came in with the same colour, so a difference shows that the job assigned them
    // from the source.
    EXPECT_NE(result["result"]["stones"][0]["color"], result["result"]["stones"][1]["color"]) << done.text;

    ASSERT_EQ(upload_text(*this, 82, configured_document(R"({"mode":"single","singleColor":"#181818"})")), "");
    done = call("native_color_upload_finish", R"({"jobId":82})");
    ASSERT_TRUE(done.ok) << done.text;
    reply = nlohmann::json::parse(done.text);
    // With a single colour there is no voting and no region labelling, so these members are null
    // while both stones still come back.
    EXPECT_TRUE(reply["result"]["placementVotes"].is_null() && reply["result"]["colorVotes"].is_null() &&
                reply["result"]["regionLabels"].is_null());
    EXPECT_EQ(reply["result"]["result"]["stones"].size(), 2u);

    // Apart from color58 this is the document that succeeded as job 81, so the flag alone causes
    // the refusal.
    ASSERT_EQ(upload_text(*this, 83, configured_document(R"({"mode":"auto"})", true)), "");
    EXPECT_EQ(call("native_color_upload_finish", R"({"jobId":83})").text,
              "Color58 remains disabled; no unverified policy substitution");
    ASSERT_EQ(upload_text(*this, 84, configured_document(R"({"mode":"auto"})", false, "x")), "");
    EXPECT_EQ(call("native_color_upload_finish", R"({"jobId":84})").text, "Unsupported configured source-color contract");
}


// A long original-colour job: a 600 x 600 source of many colours under 2,000 stones that each cover
// the whole source (1 mm frame, 12 mm stones).
std::string long_original_document() {
    // 1,440,000 bytes become 1,920,000 base64 characters, so with the points the document takes 30
    // chunks to upload.
    std::vector<std::uint8_t> rgba(600 * 600 * 4);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        // A fixed seed gives the same pixels on each run, and unsigned overflow simply wraps. The
        // top byte is used because the low bits of such a generator repeat after short periods.
        // Each fourth byte is the alpha and stays at 255.
        seed = seed * 1664525u + 1013904223u;
        rgba[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(seed >> 24);
    }
    std::string points = "[";
    for (int i = 0; i < 2000; ++i) points += std::string(i ? "," : "") + R"({"x":0.5,"y":0.5})";
    points += "]";
    return R"({"operation":"original","request":{"schema":1,"algorithm":"original-footprint64-70-v1",)"
           R"("mathProfile":"rr22-portable-rounded-rgb-research-v1","width":600,"height":600,"rgba":")" +
           color_b64(rgba) + R"(","options":{"width":1,"height":1,"diameter":12},"points":)" + points + R"(,"cap":8}})";
}

TEST_F(ColorUploadCommands, AnAbortReachesTheRunningJob) {
    ASSERT_EQ(upload_text(*this, 91, long_original_document()), "");
    // Shared with the callback, so the promise stays alive if an assertion ends the test before
    // the answer comes.
    auto answered = std::make_shared<std::promise<CommandAnswer>>();
    auto future = answered->get_future();
    dispatcher->call(testing::json_call("native_color_upload_finish", R"({"jobId":91})"),
                     [answered](CommandAnswer a) { answered->set_value(std::move(a)); });
    while (pending(91)) std::this_thread::sleep_for(1ms);
    // The job runs: a second finish finds no upload and leaves it alone; an abort cancels it.
    EXPECT_EQ(call("native_color_upload_finish", R"({"jobId":91})").text, "Unknown native color upload");
    // The upload is gone but the job is still listed, and that listing is what lets an abort reach
    // it.
    EXPECT_TRUE(listed(91));
    auto aborted = abort(91);
    // False because no upload was pending; the running job's cancel flag is set all the same, as
    // the failed answer below shows.
    EXPECT_EQ(aborted.text, "false");
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    const CommandAnswer done = future.get();
    // Prints at most 200 characters, since a job that succeeds by mistake could return a very long
    // reply.
    ASSERT_FALSE(done.ok) << done.text.substr(0, 200);
    // Either sentence is right, depending on whether the cancellation is noticed inside the
    // analysis or outside it.
    EXPECT_TRUE(done.text == "Color analysis cancelled." || done.text == "Native colors cancelled") << done.text;
    EXPECT_FALSE(listed(91));
}

}  // namespace
}  // namespace corv
