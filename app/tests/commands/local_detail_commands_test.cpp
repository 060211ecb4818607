// The local detail commands through the dispatcher on a hand-moved clock, with the centre-line
// generator stand-in: the begin and chunk protocol, the finish packet, abort at every stage
// (during a running finish too), expiry and incomplete uploads, and a reused job id.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "artwork/local_detail_fixtures.hpp"
#include "commands/command_fixture.hpp"
#include "commands/local_detail_commands.hpp"
#include "common/base64.hpp"
#include "common/job_registry.hpp"
#include "common/upload_registry.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::json_call;

// The repair's request as the page sends it, with the drawn "I" of the fixtures.
json local_request_json(const testing::LocalDetailCase& c) {
    const LocalDetailRequest& r = c.request;
    return json{{"schema", 1},
                {"algorithm", "local-detail-l02-v1"},
                {"state", {{"points", c.points()}, {"layers", c.layers()}, {"model", c.model()}, {"options", c.options()}}},
                {"width", r.width},
                {"height", r.height},
                {"rgba", json::array()},
                {"region", r.region},
                {"scale", r.scale},
                {"offsetX", 0},
                {"offsetY", 0},
                {"size", r.size},
                {"idPrefix", r.id_prefix},
                {"requireSmaller", true},
                {"previous", nullptr}};
}

// A generator that waits until the test opens its gate, polling the job's flag meanwhile.
struct GatedCentres {
    std::shared_ptr<std::promise<void>> entered = std::make_shared<std::promise<void>>();
    std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);
    StrokeCenterGenerator generator() const {
        testing::FixedCentres fixed;
        return [entered = entered, open = open, inner = fixed.generator()](const StrokeCenterRequest& r,
                                                                          const CancelFlag& cancel) {
            entered->set_value();
            while (!open->load() && !is_cancelled(cancel)) std::this_thread::sleep_for(1ms);
            return inner(r, cancel);
        };
    }
};

struct LocalDetailCommands : testing::CommandFixture {
    testing::LocalDetailCase drawn;
    GatedCentres gated;
    bool use_gate = false;

    void SetUp() override {
        CommandFixture::SetUp();
        auto table = std::make_shared<CommandTable>();
        StrokeCenterGenerator fixed = testing::FixedCentres{}.generator();
        // The program's four rows, with the stand-ins in place of the stroke-following engine.
        ASSERT_TRUE(register_local_detail_commands(
            *table, [this, fixed, gate = gated.generator()](const StrokeCenterRequest& r, const CancelFlag& c) {
                return use_gate ? gate(r, c) : fixed(r, c);
            }));
        dispatcher = std::make_unique<CommandDispatcher>(table, states, DispatcherOptions{1, 2, clock.source()});
    }
    CommandAnswer begin(std::uint64_t job, const json& request) {
        return call("native_local_detail_begin", json{{"jobId", job}, {"request", request}}.dump());
    }
    // Begin and chunks of 65,536 bytes at their offsets; `skip` leaves one chunk out (the later
    // ones then do not fit, so only the last is left out).
    CommandAnswer upload(std::uint64_t job, int skip = -1) {
        if (auto b = begin(job, local_request_json(drawn)); !b.ok) return b;
        const auto& bytes = drawn.preview.rgba;
        int index = 0;
        for (std::size_t at = 0; at < bytes.size(); at += 65'536, ++index) {
            if (index == skip) continue;
            const std::size_t n = std::min<std::size_t>(65'536, bytes.size() - at);
            const std::string text = encode_base64(std::span(bytes.data() + at, n));
            auto c = chunk_call("native_local_detail_chunk", job, at, text);
            if (!c.ok) return c;
        }
        return CommandAnswer{true, "null"};
    }
};

// The program's own rows lay the drawn "I" with the stroke-following engine's reduced form; the
// repaired layout keeps the mixed-size clearances.
TEST_F(LocalDetailCommands, TheProgramTableRepairsWithTheStrokeEngine) {
    auto built = build_command_table();
    ASSERT_TRUE(built) << built.error();
    dispatcher = std::make_unique<CommandDispatcher>(*built, states, DispatcherOptions{1, 2, clock.source()});
    ASSERT_EQ(upload(3).text, "null");
    auto finish = job_call("native_local_detail_finish", 3);
    ASSERT_TRUE(finish.ok) << finish.text;
    const json result = json::parse(finish.text)["result"];
    EXPECT_GE(result["report"]["placed"].get<int>(), 1) << result["report"].dump();
    EXPECT_TRUE(validate_local_detail_state(result["points"], result["layers"], result["model"], drawn.options(),
                                            make_cancel_flag()));
    EXPECT_EQ(job_call("native_local_detail_abort", 3).text, "null");
}

TEST_F(LocalDetailCommands, PreviewThenAbort) {
    json big = local_request_json(drawn);
    big["width"] = 1000;
    big["height"] = 1001;
    EXPECT_EQ(begin(1, big).text, "Local detail uses the existing preview, up to one million pixels.");
    json mirror = local_request_json(drawn);
    mirror["mirror"] = true;
    EXPECT_FALSE(begin(1, mirror).ok);

    ASSERT_EQ(upload(2).text, "null");
    auto finish = job_call("native_local_detail_finish", 2);
    ASSERT_TRUE(finish.ok) << finish.text;
    // Keys in ascending byte order, as the page's checks and digests expect.
    EXPECT_EQ(finish.text.rfind(R"({"algorithm":"local-detail-l02-v1","jobId":2,"nativeMS":)", 0), 0u) << finish.text;
    const json packet = json::parse(finish.text);
    EXPECT_GE(packet["nativeMS"].get<double>(), 0);
    EXPECT_EQ(packet["schema"], 1);
    EXPECT_EQ(packet["result"]["report"]["placed"], 6);
    EXPECT_LT(finish.text.find(R"("recipe":)"), finish.text.find(R"("report":)"));
    EXPECT_LT(finish.text.find(R"("blockedByNeighbors":)"), finish.text.find(R"("centerlineCoverage":)"));
    EXPECT_FALSE(listed(2));
    EXPECT_EQ(job_call("native_local_detail_abort", 2).text, "null");
    EXPECT_EQ(job_call("native_local_detail_finish", 2).text, "Unknown local detail upload");
}

TEST_F(LocalDetailCommands, AbortAndEarlyEnds) {
    ASSERT_EQ(upload(3).text, "null");
    EXPECT_EQ(job_call("native_local_detail_abort", 3).text, "null");
    EXPECT_EQ(job_call("native_local_detail_finish", 3).text, "Unknown local detail upload");

    ASSERT_EQ(upload(4, 2).text, "null");  // the last of three chunks missing
    EXPECT_EQ(job_call("native_local_detail_finish", 4).text, "Incomplete local detail upload");
    EXPECT_FALSE(listed(4));
    EXPECT_EQ(job_call("native_local_detail_finish", 4).text, "Unknown local detail upload");

    ASSERT_EQ(upload(5).text, "null");
    clock.advance(91s);
    EXPECT_EQ(job_call("native_local_detail_finish", 5).text, "Local detail upload expired; preview again");
    EXPECT_FALSE(listed(5));
}

TEST_F(LocalDetailCommands, AbortStopsARunningFinishAndAReusedIdKeepsItsJob) {
    use_gate = true;
    ASSERT_EQ(upload(6).text, "null");
    auto entered = gated.entered->get_future();
    auto finish = std::async(std::launch::async, [&] { return job_call("native_local_detail_finish", 6); });
    ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(job_call("native_local_detail_abort", 6).text, "null");
    ASSERT_EQ(begin(6, local_request_json(drawn)).text, "null") << "the id is free again";
    EXPECT_EQ(finish.get().text, "Local detail preview cancelled");
    EXPECT_TRUE(listed(6)) << "the old finish leaves the new job's listing alone";
    EXPECT_EQ(job_call("native_local_detail_abort", 6).text, "null");
    EXPECT_FALSE(listed(6));
}

// The local detail request names each member once, its state record too.
TEST(LocalDetailCommandsRepeats, TheRequestRefusesAMemberNamedTwice) {
    testing::expect_repeats_refused({
        {"native_local_detail_begin", R"({"jobId":1,"request":{"algorithm":"a","algorithm":"b"}})", "algorithm"},
        {"native_local_detail_begin", R"({"jobId":1,"request":{"state":{"model":1,"model":2}}})", "model"},
    });
}

}  // namespace
}  // namespace corv
