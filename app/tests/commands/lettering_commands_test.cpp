// The lettering command frame through the dispatcher: the text frame command's arguments, its job
// limit and reply, and, with an engine held on a latch, the frame's duplicate ids, cancellation,
// failing engines and the listing left behind.

#include "commands/lettering_commands.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "commands/command_fixture.hpp"
#include "commands/filled_cancel_command.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using testing::json_call;
using nlohmann::json;

// A complete request that passes the text frame's check, kept as raw text so that tests can splice
// it behind whatever job id they need. It is also the payload in the refusal, limit and cancel
// tests, where it must stay valid: otherwise those calls could fail in the decoder and never reach
// the step under test.
const std::string kTextFrameRequest =
    R"({"schema":1,"algorithm":"type65-frame-v1","operation":"logical",)"
    R"("physical":{"width":100,"height":50,"diameter":3,"holeExtra":0.5,"gap":0.5,"density":100,"size":"SS10"},)"
    R"("spec":{"font":"lora","x":50,"y":25,"co":1,"si":0},)"
    R"("boxes":[{"text":"Hello","inkHeight":12,"left":-20,"right":20,"top":-6,"bottom":6}],)"
    R"("width":200,"height":100,"edgeAlpha":[]})";

// The job id comes in as text and is pasted in without quotes, so a test can send tokens that no
// integer parameter could carry, such as 1.5 or -1. The caller must pass something that is a JSON
// value by itself.
std::string text_frame_args(const std::string& job_id) {
    return R"({"jobId":)" + job_id + R"(,"request":)" + kTextFrameRequest + "}";
}

// Counts under the table's own lock, so a test that filled the table must have given its guard
// back before calling this. That is why the fills below sit in blocks of their own.
std::size_t listed_count(StateRegistry& states) {
    auto jobs = states.get<FilledJobs>();
    auto guard = jobs->mutex.lock();
    return jobs->jobs.size();
}

// Hands out the flag itself rather than a yes or no, so a test can compare instances and see
// whether it was cancelled. The returned copy stays valid after the job is unlisted; null means
// the id is not in the table.
CancelFlag listed_flag(StateRegistry& states, std::uint64_t id) {
    auto jobs = states.get<FilledJobs>();
    auto guard = jobs->mutex.lock();
    auto it = jobs->jobs.find(id);
    return it == jobs->jobs.end() ? nullptr : it->second;
}

// Polls for at least ten seconds (10,000 sleeps of 1 ms) and then answers false, so a condition
// that never comes true fails the test instead of hanging it. The condition runs on the calling
// thread.
bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 10'000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

struct TextFrameCommand : testing::CommandFixture {};

TEST_F(TextFrameCommand, APassingCheckAnswersTheEnvelope) {
    auto answer = call("native_text_frame", text_frame_args("7"));
    ASSERT_TRUE(answer.ok) << answer.text;
    // The whole answer is compared as text, which works because the JSON library writes object
    // keys in sorted order: algorithm, jobId, result, schema.
    EXPECT_EQ(answer.text, R"({"algorithm":"type65-frame-v1","jobId":7,"result":{"pass":true,"thin":false},"schema":1})");
    // Read without waiting: the job has to be off the table by the time its answer arrives, or a
    // caller reusing the id at once could be refused as a duplicate.
    EXPECT_EQ(listed_count(*states), 0u);
}

TEST_F(TextFrameCommand, ArgumentsAreRefusedBeforeAnythingIsListed) {
    struct Case {
        std::string args;
        std::string expected;
    };
    // The first two break the job id in different ways, a wrong type and a value out of range, and
    // get different wording. The third has a good id, so the refusal must name `request` and the
    // first field it lacks.
    const Case cases[] = {
        {text_frame_args("1.5"),
         "invalid args `jobId` for command `native_text_frame`: invalid type: floating point `1.5`, expected u64"},
        {text_frame_args("-1"), "invalid args `jobId` for command `native_text_frame`: invalid value: integer `-1`, expected u64"},
        {R"({"jobId":3,"request":{"schema":1}})",
         "invalid args `request` for command `native_text_frame`: missing field `algorithm`"},
    };
    for (const Case& c : cases) {
        auto answer = call("native_text_frame", c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.expected);
        EXPECT_EQ(listed_count(*states), 0u);
    }
}

TEST_F(TextFrameCommand, FourListedJobsOfAnyKindRefuseIt) {
    auto jobs = states->get<FilledJobs>();
    std::vector<CancelFlag> others;
    {
        auto guard = jobs->mutex.lock();
        // Ids 1 to 4 leave 7 free, so the refusal below can come only from the limit. The test
        // keeps its own copy of each flag to compare with the table afterwards.
        for (std::uint64_t id = 1; id <= 4; ++id) others.push_back(jobs->jobs.emplace(id, make_cancel_flag()).first->second);
    }
    auto answer = call("native_text_frame", text_frame_args("7"));
    EXPECT_EQ(answer.text, "Native text preflight job limit or duplicate ID");
    EXPECT_EQ(listed_count(*states), 4u);
    for (std::uint64_t id = 1; id <= 4; ++id) {
        // The count alone would miss an entry replaced by one with a fresh flag. Comparing
        // instances shows that the refused start left the other jobs' listings untouched, and the
        // next check that it cancelled none of them.
        EXPECT_EQ(listed_flag(*states, id), others[id - 1]);
        EXPECT_FALSE(is_cancelled(others[id - 1]));
    }
}

TEST_F(TextFrameCommand, ACancelBeforeTheTaskRunsAnswersTheCancelSentence) {
    std::promise<CommandAnswer> finished;
    {
        // Occupies the blocking pool so that the task stays queued while the cancel is sent. The
        // end of this block lets the pool go, and the task then starts with its flag already set.
        testing::PoolBlocker blocker(dispatcher->blocking_pool());
        dispatcher->call(json_call("native_text_frame", text_frame_args("7000000000001")),
                         [&finished](CommandAnswer a) { finished.set_value(std::move(a)); });
        // The call returns without waiting for its answer, so the test waits until the job is
        // listed; a cancel sent earlier could find nothing and answer false. The id is wider than
        // 32 bits, so a narrowed id would not be found here.
        ASSERT_TRUE(wait_until([&] { return listed_flag(*states, 7000000000001) != nullptr; }));
        // Both cancels are answered while the pool is still held: true for the listed job, false
        // for id 8, which nobody listed.
        EXPECT_EQ(call("native_filled_cancel", R"({"jobId":7000000000001})").text, "true");
        EXPECT_EQ(call("native_filled_cancel", R"({"jobId":8})").text, "false");
    }
    // The answer may already have been set by now. The promise's shared state keeps it, so taking
    // the future late loses nothing.
    auto future = finished.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get().text, "Native text preflight cancelled");
    EXPECT_EQ(listed_count(*states), 0u);
}

// ---- the fit assessment command ----

TEST_F(TextFrameCommand, AFitMeasurementAnswersTheEnvelopeAndBadRequestsListNothing) {
    const json request{{"schema", 1},
                       {"algorithm", "fit67-assessment-v1"},
                       {"operation", "measure"},
                       {"physical", json{{"width", 100}, {"height", 50}, {"diameter", 3}, {"holeExtra", 0.5},
                                         {"gap", 0.5}, {"density", 100}, {"spaceX", 0}, {"spaceY", 0}}},
                       {"region", json{{"x", 0}, {"y", 0}, {"width", 100}, {"height", 50}}},
                       {"spec", json{{"id", "t"}, {"text", "Hello"}, {"font", "lora"}, {"size", 12}, {"x", 50},
                                     {"y", 25}, {"co", 1}, {"si", 0}}},
                       {"originalSpec", nullptr},
                       {"boxes", json::array({json{{"text", "Hello"}, {"width", 40}, {"inkHeight", 12}, {"left", -20},
                                                   {"right", 20}, {"top", -6}, {"bottom", 6}}})}};
    auto answer = call("native_fit_assess", json{{"jobId", 31}, {"request", request}}.dump());
    ASSERT_TRUE(answer.ok) << answer.text;
    const json reply = json::parse(answer.text);
    EXPECT_EQ(reply.at("algorithm"), "fit67-assessment-v1");
    EXPECT_EQ(reply.at("jobId"), 31);
    EXPECT_EQ(reply.at("result").at("measured").at("issues"), json::array());
    EXPECT_TRUE(reply.at("result").at("diagnostic").is_null());

    json engine_refusal = request;
    // Schema 2 is a well-formed number, so it passes the decoder and is refused by the contract
    // check. The sentence therefore has no `invalid args` prefix.
    engine_refusal["schema"] = 2;
    answer = call("native_fit_assess", json{{"jobId", 32}, {"request", engine_refusal}}.dump());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Unsupported native fit assessment contract");

    json fractional = request;
    fractional["width"] = 12.5;
    json unknown = request;
    unknown["colour"] = "#000";
    for (const json& bad : {fractional, unknown}) {
        answer = call("native_fit_assess", json{{"jobId", 33}, {"request", bad}}.dump());
        EXPECT_FALSE(answer.ok) << bad.dump();
    }
    // One check for all the calls above: the success, the contract refusal and the two bad
    // requests must each have left the table empty.
    EXPECT_EQ(listed_count(*states), 0u);
}

// ---- the style plan command ----

// The first call carries no measurements: the envelope asks for them, each key once.
TEST_F(TextFrameCommand, AFirstStylePlanCallAsksForMeasurements) {
    const std::string request =
        R"({"schema":1,"algorithm":"style69-plans-v1",)"
        R"("specs":[{"id":"t","text":"MEADOW ARTS","font":"lora","align":"left","color":"#000","size":12,)"
        R"("x":10,"y":10,"spacing":0,"rotation":0}],)"
        R"("physical":{"width":100,"height":50,"diameter":3,"holeExtra":0.5,"gap":0.5,"density":100},)"
        R"("region":{"x":0,"y":0,"width":100,"height":50},"labels":{"lora":"Lora"},"supportedFonts":["lora"]})";
    auto answer = call("native_style_plan", R"({"jobId":11,"request":)" + request + "}");
    ASSERT_TRUE(answer.ok) << answer.text;
    const json reply = json::parse(answer.text);
    EXPECT_EQ(reply.at("algorithm"), "style69-plans-v1");
    EXPECT_EQ(reply.at("jobId"), 11);
    EXPECT_FALSE(reply.at("result").at("ready").get<bool>());
    const json& needs = reply.at("result").at("needs");
    // Without this an empty list would let the loops below pass having compared nothing.
    ASSERT_FALSE(needs.empty());
    // Compares each pair once, the later entry against those before it: three needs give three
    // comparisons, (1,0), (2,0) and (2,1).
    for (std::size_t i = 0; i < needs.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(needs[i], needs[j]);
    }
    EXPECT_EQ(listed_count(*states), 0u);
}

TEST_F(TextFrameCommand, TheStyleRankRefusesNineCandidates) {
    json candidates = json::array();
    // The same id nine times is enough, as the request is turned down as a whole with one contract
    // sentence and no ranking is read back.
    for (int i = 0; i < 9; ++i) candidates.push_back(json{{"id", "wrapped"}});
    const json request{{"schema", 1}, {"algorithm", "style69-rank-v1"}, {"candidates", candidates}, {"operation", "probes"}};
    auto answer = call("native_style_rank", json{{"jobId", 12}, {"request", request}}.dump());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Unsupported native style ranking contract");
}

// ---- the stroke generate command ----

// A ring of stroke width 5 pixels on 120 x 120 pixels over 40 x 40 mm, SS10 at 2.8 mm.
json stroke_request(double density = 100) {
    std::vector<int> mask(120 * 120, 0);
    for (int r = 0; r < 120; ++r) {
        for (int c = 0; c < 120; ++c) {
            // Distances run from pixel centres to the middle of the grid, which keeps the ring
            // symmetric. Along row 60, column 99 lies at about 39.5 and stays clear, columns 100
            // to 104 lie at about 40.5 to 44.5 and are set, and column 105 at about 45.5 is clear
            // again: five pixels. At 3 pixels to the millimetre that is about 1.67 mm, narrower
            // than the 2.8 mm diameter.
            const double d = std::hypot(c + 0.5 - 60, r + 0.5 - 60);
            if (d >= 40 && d <= 45) mask[static_cast<std::size_t>(r * 120 + c)] = 1;
        }
    }
    return json{{"schema", 1},
                {"algorithm", "70f-center-only-four-phase+70g-v1"},
                {"width", 120},
                {"height", 120},
                {"mask", mask},
                {"physical",
                 {{"width", 40}, {"height", 40}, {"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0.5},
                  {"density", density}, {"spaceX", 0}, {"spaceY", 0}}},
                {"size", "SS10"}};
}

// Takes the request as any JSON value, object or array, so the glyph and typography tests use it
// too. The id is a real integer here; malformed ids need text_frame_args.
std::string stroke_args(std::uint64_t job, const json& request) {
    return json{{"jobId", job}, {"request", request}}.dump();
}

struct StrokeGenerateCommand : testing::CommandFixture {};

TEST_F(StrokeGenerateCommand, AnswersTheEnginesObjectWithTheJobId) {
    // The id is 2^53 - 1, the top of the range in which a double holds every integer exactly. It
    // must come back digit for digit.
    auto answer = call("native_stroke_generate", stroke_args(9007199254740991, stroke_request()));
    ASSERT_TRUE(answer.ok) << answer.text;
    const json reply = json::parse(answer.text);
    EXPECT_EQ(reply["jobId"], 9007199254740991u);
    EXPECT_EQ(reply["algorithm"], "70f-center-only-four-phase+70g-v1");
    EXPECT_EQ(reply["schema"], 1);
    EXPECT_TRUE(reply["points"].is_array());
    EXPECT_FALSE(reply["points"].empty());
    // This command answers with the engine's object itself and the job id set in it, so there is
    // no `result` wrapper as in the envelope replies.
    EXPECT_FALSE(reply.contains("result"));
    EXPECT_EQ(listed_count(*states), 0u);
    // A density of 99 decodes well and is refused by the engine, so its sentence arrives without a
    // prefix.
    EXPECT_EQ(call("native_stroke_generate", stroke_args(2, stroke_request(99))).text,
              "Thin-line lab requires <=1M source pixels,100% density and zero axis offsets.");
}

TEST_F(StrokeGenerateCommand, TheDecoderRefusesBeforeAnythingIsListed) {
    // Each case starts from a fresh valid request and changes one thing, so a refusal can be put
    // down to that change alone.
    auto edited = [](auto change) {
        json r = stroke_request();
        change(r);
        return r;
    };
    // The cases cover a missing field at the top and in a nested object, an unknown field, and
    // mask values just outside a byte (256 and -1) or fractional. The width of 2.0 is a whole
    // number but written as a floating one, and that is refused too.
    const json cases[] = {
        edited([](json& r) { r.erase("size"); }),
        edited([](json& r) { r["mask"][0] = 256; }),
        edited([](json& r) { r["mask"][0] = -1; }),
        edited([](json& r) { r["mask"][0] = 1.5; }),
        edited([](json& r) { r["width"] = 2.0; }),
        edited([](json& r) { r["physical"].erase("spaceY"); }),
        edited([](json& r) { r["extra"] = 1; }),
    };
    for (const json& request : cases) {
        auto answer = call("native_stroke_generate", stroke_args(4, request));
        // The request is cut to 80 characters because its mask alone holds 14,400 values.
        EXPECT_FALSE(answer.ok) << request.dump().substr(0, 80);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test. The rest of the sentence, which differs from case to case, is left open.
        EXPECT_EQ(answer.text.rfind("invalid args `request` for command `native_stroke_generate`: ", 0), 0u) << answer.text;
        EXPECT_EQ(listed_count(*states), 0u);
    }
    // Without `detail`, with a null one, and in the seven-value array form: the engine's default.
    for (const json& request : {edited([](json& r) { r["detail"] = nullptr; }), edited([](json& r) { r["detail"] = 65; }),
                                json::array({1, "70f-center-only-four-phase+70g-v1", 120, 120, stroke_request()["mask"],
                                             stroke_request()["physical"], "SS10"})}) {
        auto answer = call("native_stroke_generate", stroke_args(5, request));
        ASSERT_TRUE(answer.ok) << answer.text;
        // The explicit detail of 65 must give the same inset, 0.755 * 1.5 = 1.1325, as the null
        // one and the array that ends before it.
        EXPECT_DOUBLE_EQ(json::parse(answer.text)["diagnostic"]["existingInsetMM"].get<double>(), 0.755 * 1.5);
    }
}

TEST_F(StrokeGenerateCommand, FourListedJobsRefuseIt) {
    auto jobs = states->get<FilledJobs>();
    {
        auto guard = jobs->mutex.lock();
        // Four entries reach the limit, and the call's id 7 is not among them, so the duplicate
        // rule plays no part.
        for (std::uint64_t id = 1; id <= 4; ++id) jobs->jobs.emplace(id, make_cancel_flag());
    }
    EXPECT_EQ(call("native_stroke_generate", stroke_args(7, stroke_request())).text,
              "Native Stroke job limit or duplicate ID");
    EXPECT_EQ(listed_count(*states), 4u);
}

// ---- the glyph study and typography refine commands ----

json glyph_study_request(const std::string& algorithm = "glyph66-study-v1") {
    // A two by two raster with no ink: small, valid to decode, and empty on purpose. The algorithm
    // tag is a parameter so that a test can send a wrong one in an otherwise good request.
    return json{{"schema", 1},
                {"algorithm", algorithm},
                {"width", 2},
                {"height", 2},
                {"alpha", {0, 0, 0, 0}},
                {"physical",
                 {{"width", 10}, {"height", 10}, {"diameter", 2}, {"holeExtra", 0}, {"gap", 0.5}, {"density", 100},
                  {"spaceX", 0}, {"spaceY", 0}}},
                {"baseline", json::array()}};
}

// The schema is a JSON value rather than an int so that tests can pass -1 or 2^32 without a
// conversion changing them first. The nested study is a full glyph study request with its own tag.
json typography_request(json schema = 1) {
    return json{{"schema", std::move(schema)},
                {"algorithm", "typography66-refinement-v1"},
                {"study", glyph_study_request()},
                {"spec", {{"id", "t65-a"}, {"text", "A"}, {"font", "lora"}, {"size", 10}, {"x", 5}, {"y", 5}, {"co", 1}, {"si", 0}}},
                {"glyphs", json::array({{{"char", "A"}, {"line", 1}, {"index", 1},
                                         {"box", {{"left", -2}, {"right", 2}, {"top", -3}, {"bottom", 3}}},
                                         {"advanceMM", 4}, {"inkHeightMM", 6}}})}};
}

struct GlyphCommands : testing::CommandFixture {};

TEST_F(GlyphCommands, RepliesCarryTheirContractTags) {
    auto study = call("native_glyph_study", stroke_args(3, glyph_study_request()));
    ASSERT_TRUE(study.ok) << study.text;
    const json reply = json::parse(study.text);
    EXPECT_EQ(reply["algorithm"], "glyph66-study-v1");
    EXPECT_EQ(reply["jobId"], 3);
    EXPECT_EQ(reply["schema"], 1);
    EXPECT_EQ(reply["result"]["maskInfo"]["width"], 30);

    // An empty raster leaves the one glyph unreadable: a refusal is still a reply.
    auto refine = call("native_typography_refine", stroke_args(4, typography_request()));
    ASSERT_TRUE(refine.ok) << refine.text;
    const json refined = json::parse(refine.text);
    EXPECT_EQ(refined["algorithm"], "typography66-refinement-v1");
    EXPECT_TRUE(refined["result"]["refusal"].is_string());

    // A wrong contract tag is listed, runs, fails and leaves no listing.
    EXPECT_EQ(call("native_glyph_study", stroke_args(5, glyph_study_request("glyph66-study-v2"))).text,
              "Unsupported native glyph study contract");
    EXPECT_EQ(call("native_typography_refine", stroke_args(6, typography_request(2))).text,
              "Unsupported native typography contract");
    EXPECT_EQ(listed_count(*states), 0u);
}

TEST_F(GlyphCommands, TheDecoderTakesFiveValuesAndAnUnsigned32BitSchema) {
    // The array form carries no names, so position decides the meaning. The values are taken by
    // key in the decoder's order; walking the object would give them alphabetically, with `glyphs`
    // second.
    const json object = typography_request();
    json five = json::array();
    for (const char* key : {"schema", "algorithm", "study", "spec", "glyphs"}) five.push_back(object[key]);
    EXPECT_TRUE(call("native_typography_refine", stroke_args(7, five)).ok);
    json four = five;
    // Drops the last value, `glyphs`, leaving one too few; the copy below gets one too many.
    four.erase(4);
    json six = five;
    six.push_back(0);
    // 4294967296 is one more than an unsigned 32-bit number can hold, and -1 is below its range,
    // so both stop in the decoder. A schema of 2 fits and gets as far as the contract's own
    // refusal.
    for (const json& request : {four, six, typography_request(json(std::uint64_t{4294967296})), typography_request(-1)}) {
        auto answer = call("native_typography_refine", stroke_args(8, request));
        EXPECT_EQ(answer.text.rfind("invalid args `request` for command `native_typography_refine`: ", 0), 0u)
            << answer.text;
    }
    EXPECT_EQ(listed_count(*states), 0u);
}

TEST_F(GlyphCommands, AJobIdAlreadyListedRefusesTheOtherCommand) {
    auto jobs = states->get<FilledJobs>();
    {
        auto guard = jobs->mutex.lock();
        // One entry is well below the limit, so only the taken id can cause the refusals. No
        // command owns this entry, which shows that ids are shared by every kind of job in the
        // table.
        jobs->jobs.emplace(11, make_cancel_flag());
    }
    EXPECT_EQ(call("native_typography_refine", stroke_args(11, typography_request())).text,
              "Native typography job limit or duplicate ID");
    EXPECT_EQ(call("native_glyph_study", stroke_args(11, glyph_study_request())).text,
              "Native glyph job limit or duplicate ID");
    // A refused duplicate must not unlist the id on its way out, since the entry belongs to the
    // job that was there first.
    EXPECT_EQ(listed_count(*states), 1u);
}

// ---- the frame with an engine held on a latch ----

// The engine's request says what it does: 0 waits for the gate then answers, 1 throws, 2 waits for
// its cancel flag.
constexpr LetteringCommand kLatchedCommand{"test_lettering_latch", "Latched job limit or duplicate ID",
                                           LetteringReply::envelope, "latch-v1"};

// Runs the lettering frame through a real dispatcher with an engine the tests can hold, fail or
// cancel. The dispatcher is declared last and so destroyed first, while the clock, states and
// latch it works with still exist.
struct LatchedFrame : ::testing::Test {
    testing::ManualClock clock;
    std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
    std::shared_ptr<testing::JobLatch> latch = std::make_shared<testing::JobLatch>();
    std::unique_ptr<CommandDispatcher> dispatcher;

    void SetUp() override {
        register_startup_states(*states);
        auto table = std::make_shared<CommandTable>();
        ASSERT_TRUE(register_filled_cancel_command(*table));
        // The engine captures its own share of the latch, so the latch lives as long as the engine
        // does, whatever becomes of the fixture's pointer.
        LetteringEngine<std::uint64_t> engine = [latch = latch](const std::uint64_t& mode, const CancelFlag& cancel)
            -> std::expected<nlohmann::json, std::string> {
            // Thrown before the latch is entered, so this mode neither counts as started nor needs
            // a release.
            if (mode == 1) throw std::runtime_error("engine fault");
            auto lock = latch->enter();
            if (mode == 2) {
                // Gives the latch's lock back before polling; held through the loop, it would
                // block everyone else who needs the latch until the cancel came.
                lock.unlock();
                while (!is_cancelled(cancel)) std::this_thread::sleep_for(1ms);
                return std::unexpected(std::string("Latched job cancelled"));
            }
            latch->wait_open(lock);
            return nlohmann::json{{"done", true}};
        };
        // The decoder read_u64 makes the request a bare number, which is handed to the engine as
        // its mode.
        ASSERT_TRUE(table->add(declare_lettering_command<std::uint64_t, read_u64>(kLatchedCommand, engine)));
        dispatcher = std::make_unique<CommandDispatcher>(table, states, DispatcherOptions{1, 2, clock.source()});
    }
    // Opens the gate before the members are destroyed, so that no engine is still waiting at it
    // when the dispatcher goes.
    void TearDown() override { latch->release(); }
    CommandAnswer call(const std::string& name, const std::string& args) {
        return testing::call_and_wait(*dispatcher, json_call(name, args));
    }
    // The call blocks until its answer, so it gets a thread of its own and the test can look at
    // the running job meanwhile. The launch policy is named because a deferred call would not
    // start before get(). Job 5 in mode 0 sends {"jobId":5,"request":0}.
    std::future<CommandAnswer> call_later(std::uint64_t job, int mode) {
        return std::async(std::launch::async, [this, job, mode] {
            return call("test_lettering_latch",
                        R"({"jobId":)" + std::to_string(job) + R"(,"request":)" + std::to_string(mode) + "}");
        });
    }
};

TEST_F(LatchedFrame, ADuplicateIdIsRefusedWhileTheJobRunsAndAcceptedAfter) {
    auto first = call_later(5, 0);
    // Without this wait the second call could be listed first, and the refusal would then fall on
    // the wrong one.
    ASSERT_TRUE(latch->wait_started(1));
    EXPECT_EQ(call("test_lettering_latch", R"({"jobId":5,"request":0})").text, "Latched job limit or duplicate ID");
    // The refused duplicate must leave the running job listed, or a cancel could no longer reach
    // it.
    ASSERT_TRUE(listed_flag(*states, 5));
    latch->release();
    EXPECT_EQ(first.get().text, R"({"algorithm":"latch-v1","jobId":5,"result":{"done":true},"schema":1})");
    EXPECT_EQ(listed_count(*states), 0u);
    // The id is free again once the first answer is in. The gate stays open after its release, so
    // this call passes straight through.
    EXPECT_TRUE(call("test_lettering_latch", R"({"jobId":5,"request":0})").ok);
}

TEST_F(LatchedFrame, CancellingTheRunningJobAnswersTheEnginesSentence) {
    auto running = call_later(6, 2);
    ASSERT_TRUE(latch->wait_started(1));
    EXPECT_EQ(call("native_filled_cancel", R"({"jobId":99})").text, "false");
    // A cancel for an unknown id must not touch the job that is running; the next one, with the
    // right id, sets its flag and ends the engine's loop.
    EXPECT_FALSE(is_cancelled(listed_flag(*states, 6)));
    EXPECT_EQ(call("native_filled_cancel", R"({"jobId":6})").text, "true");
    EXPECT_EQ(running.get().text, "Latched job cancelled");
    EXPECT_EQ(listed_count(*states), 0u);
}

TEST_F(LatchedFrame, AnEngineThatThrowsLeavesNoListing) {
    auto answer = call("test_lettering_latch", R"({"jobId":8,"request":1})");
    EXPECT_FALSE(answer.ok);
    // The exception's own text, "engine fault", does not reach the caller; the frame answers with
    // one fixed sentence and still takes the job off the table.
    EXPECT_EQ(answer.text, "Native lettering task failed");
    EXPECT_EQ(listed_count(*states), 0u);
}

TEST(LetteringReply, TheStrokeReplyIsTheEnginesObjectWithTheJobId) {
    // The engine's object already has a job id of 3, which the caller's 12 must replace. The size
    // of 2 shows that nothing else was added, neither an algorithm nor a result.
    auto reply = lettering_reply(kStrokeGenerateCommand, 12, nlohmann::json{{"jobId", 3}, {"schema", 1}});
    EXPECT_EQ(reply.at("jobId").get<std::uint64_t>(), 12u);
    EXPECT_EQ(reply.at("schema").get<int>(), 1);
    EXPECT_EQ(reply.size(), 2u);
}

}  // namespace
}  // namespace corv
