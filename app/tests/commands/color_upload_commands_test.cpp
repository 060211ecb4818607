// The colour-math profile command and the colour upload commands through the dispatcher on a
// hand-moved clock: declared length and job limits, the chunk rules, expiry to the nanosecond,
// cancellation, abort and the sweep of idle uploads.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
        return call("native_color_upload_chunk", R"({"jobId":)" + std::to_string(job) + R"(,"offset":)" +
                                                     std::to_string(offset) + R"(,"chunk":")" + text + R"("})");
    }
    CommandAnswer abort(std::uint64_t job) { return call("native_color_upload_abort", R"({"jobId":)" + std::to_string(job) + "}"); }
    bool listed(std::uint64_t job) {
        auto guard = states->get<FilledJobs>()->mutex.lock();
        return states->get<FilledJobs>()->jobs.contains(job);
    }
    bool pending(std::uint64_t job) {
        auto guard = states->get<ColorUploads>()->mutex.lock();
        return states->get<ColorUploads>()->uploads.contains(job);
    }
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
    EXPECT_EQ(begin(1, 0).text, "Unsupported native color upload length");
    EXPECT_EQ(begin(1, 32'000'001).text, "Unsupported native color upload length");
    EXPECT_FALSE(listed(1));
    EXPECT_EQ(begin(1, 1).text, "null");
    EXPECT_EQ(begin(2, 32'000'000).text, "null");
    EXPECT_EQ(begin(1, 10).text, "Native color job limit or duplicate ID");
    // A job of another kind listed under the id refuses it too.
    {
        auto guard = states->get<FilledJobs>()->mutex.lock();
        states->get<FilledJobs>()->jobs.emplace(3, make_cancel_flag());
    }
    EXPECT_EQ(begin(3, 10).text, "Native color job limit or duplicate ID");
    EXPECT_EQ(begin(4, 10).text, "null");
    EXPECT_EQ(begin(5, 10).text, "Native color job limit or duplicate ID");  // four jobs of any kinds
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
    const std::vector<std::uint8_t> full(65'536, 0x5a);
    const std::string padded = color_b64(full);
    ASSERT_EQ(padded.size(), 87'384u);
    ASSERT_EQ(padded.substr(padded.size() - 2), "==");
    std::string unpadded = padded;
    unpadded[unpadded.size() - 2] = 'A';
    unpadded[unpadded.size() - 1] = 'A';

    ASSERT_EQ(begin(7, 65'536 + 3).text, "null");
    const PendingUpload before = snapshot(7);
    clock.advance(1s);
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
        const PendingUpload now = snapshot(7);
        EXPECT_TRUE(now.bytes.empty());
        EXPECT_EQ(now.last_activity, before.last_activity);
    }
    EXPECT_EQ(chunk(7, 0, padded).text, "null");
    EXPECT_EQ(snapshot(7).bytes.size(), 65'536u);
    // Resending the chunk already received changes nothing; the next one goes on.
    EXPECT_EQ(chunk(7, 0, padded).text, "Invalid native color upload offset/chunk");
    EXPECT_EQ(chunk(7, 65'536, "QUJDRA==").text, "Native color upload exceeds declared length");  // 4 > 3 left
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
    ASSERT_EQ(begin(3, 100).text, "null");
    EXPECT_TRUE(is_cancelled(idle));
    EXPECT_FALSE(pending(2));
    EXPECT_FALSE(listed(2));
    EXPECT_TRUE(pending(3));

    EXPECT_TRUE(call("native_filled_cancel", R"({"jobId":3})").ok);
    EXPECT_EQ(chunk(3, 0, "QUJD").text, "Native colors cancelled");

    ASSERT_EQ(begin(4, 100).text, "null");
    EXPECT_EQ(abort(4).text, "true");
    EXPECT_FALSE(listed(4));
    EXPECT_EQ(chunk(4, 0, "QUJD").text, "Unknown native color upload");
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
        threads.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < 200; ++i) {
                const std::uint64_t id = 1000 + t * 1000 + i;
                // Threads run on clocks 100 s apart, so a later thread's begin sweeps an earlier
                // thread's upload while that thread is still working on it.
                const auto now = MonotonicInstant{} + std::chrono::seconds(t * 100 + i);
                if (begin_color_upload(jobs, uploads, sweep, id, 6, now)) {
                    (void)append_color_upload_chunk(jobs, uploads, id, 0, "QUJD", now);
                    (void)append_color_upload_chunk(jobs, uploads, id, 3, "QUJD", now);
                    (void)abort_color_upload(jobs, uploads, id);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    auto jg = jobs.mutex.lock();
    auto ug = uploads.mutex.lock();
    ASSERT_TRUE(jg && ug);
    EXPECT_TRUE(uploads.uploads.empty());
    EXPECT_TRUE(jobs.jobs.empty());
}

}  // namespace
}  // namespace corv
