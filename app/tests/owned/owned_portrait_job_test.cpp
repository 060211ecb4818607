// The owned portrait job below its command: the retained previews, begin, the frame upload, the
// preview task with its builder and source record, apply and cancel, on a stand-in portrait engine.

#include "owned/owned_portrait_job.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/base64.hpp"
#include "common/json_reader.hpp"
#include "common/manual_clock.hpp"
#include "common/order_tree.hpp"
#include "common/reason.hpp"
#include "common/reply_text_value.hpp"
#include "common/sha256.hpp"
#include "color/text_composition_limits.hpp"
#include "document/read_model_fixtures.hpp"
#include "owned/owned_image_fixtures.hpp"
#include "owned/owned_portrait_fixtures.hpp"
#include "owned/portrait_lettering_overlap.hpp"
#include "owned/portrait_source_record.hpp"
#include "document/save_validation.hpp"
#include "export/layout_export.hpp"
#include "outline/precision_contract.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;
using namespace std::chrono_literals;
namespace pr = portrait_request;

// The owner name the helpers use unless a test passes another. Names such as "other" or
// "second-window" stand for a different window, which must not reach this one's jobs.
constexpr const char* kWindow = test::kPortraitOwner;
// The number the first begin on a fresh registry receives. Later begins that are accepted count up
// by one from here, so a test can tell from an expected offset whether a refused begin used up a
// number.
constexpr std::uint64_t kFirstJob = 8'000'000'000'001ULL;
// Fixed bytes, so the identity text of a generation is known in advance. The digits 4 and 8 that
// open the third and fourth groups of the text are the version and variant marks of a random GUID.
constexpr GenerationGuid kGuid = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0x4D, 0xEF,
                                  0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
// The text the builder must make of kGuid: a fixed prefix, then the bytes in order as capital hex,
// grouped 8-4-4-4-12. Stones carry it as their generationId, and it heads their anchorId.
constexpr const char* kPortraitIdentityText = "portrait-g258-01234567-89AB-4DEF-8011-223344556677";

// Throws while the guard is held, so the guard is destroyed during unwinding and the mutex counts
// as poisoned from then on. The exception is swallowed here because the state of the lock is what
// the caller wants. Nothing here undoes it, which decides the order in which a test can poison
// several locks.
void poison_lock(PoisonableMutex& mutex) {
    try {
        auto guard = mutex.lock();
        throw std::runtime_error("holder failed inside");
    } catch (const std::runtime_error&) {
    }
}

// A project-name change, standing in for another command's edit of the session.
void rename_session(DocumentSessions& sessions, std::uint64_t session, std::uint64_t revision) {
    // The transaction is prepared against the revision passed in, so this must be the session's
    // current one. The commit moves the session on by one: after a rename at revision 0, the next
    // begin has to name revision 1.
    auto transaction = test::project_rename(sessions, "Edited", kWindow, session, revision);
    ASSERT_TRUE(transaction) << reason(transaction);
    auto committed = commit_project_transaction(sessions, std::move(*transaction), make_cancel_flag());
    ASSERT_TRUE(committed) << reason(committed);
}

// Options for sweeping the registry by hand with the portrait's own idle limit, so that a test can
// count what one sweep removes at a chosen moment.
SweepOptions portrait_sweep() {
    SweepOptions options;
    options.idle_limit = kPortraitIdleLimit;
    return options;
}

// The contract's refusal with the offending number in it, such as "Shadow Lift must be in 0..=100,
// got 101".
std::string shadow_lift_sentence(unsigned lift) { return "Shadow Lift must be in 0..=100, got " + std::to_string(lift); }

// Holds the four shared states and the services that the job functions work on. Tests drive the
// path through the helpers: open a session, begin, upload the frame, generate, apply. Time moves
// only when a test advances the manual clock.
struct OwnedPortraitTest : ::testing::Test {
    testing::ManualClock clock;
    DocumentSessionsState sessions;
    PortraitRegistry portraits;
    PortraitJobs resources;
    FilledJobs jobs;
    OwnedPortraitServices services;
    int engine_runs = 0;
    json generation = test::portrait_generation(test::portrait_points(30));
    // Lets a test act in the middle of a generation: cancel the job, edit the session or throw.
    std::function<void()> engine_hook;  // runs inside the engine
    // The request of the latest engine run, kept so that a test can check what reached the engine.
    // It stays empty until the engine has run.
    std::optional<PortraitRequest> engine_request;

    void SetUp() override {
        services.runtime_check = [] { return std::expected<void, std::string>(); };
        services.resolve_assets = [] { return std::expected<std::filesystem::path, std::string>("/assets"); };
        services.run_portrait = [this](const std::filesystem::path&, PortraitRequest request, const CancelFlag&,
                                       const Framing&) -> std::expected<json, std::string> {
            // Counted before the hook runs, so a run that throws is counted as well. Tests that
            // expect a refusal before the engine compare this with 0.
            ++engine_runs;
            engine_request = std::move(request);
            if (engine_hook) engine_hook();
            return generation;
        };
        services.build.guid = [] { return std::optional<GenerationGuid>(kGuid); };
        // The task reads the time through the same manual clock whose now() the other helpers
        // pass, so begin, upload, generate and apply agree on a job's age.
        services.clock = clock.source();
    }

    // Bundles the fixture's own members, so what a job function changes can be seen directly in
    // sessions, portraits, resources and jobs.
    OwnedPortraitStates states() { return {sessions, portraits, resources, jobs}; }

    std::uint64_t open(const std::string& text = test::portrait_project_text(), const std::string& owner = kWindow) {
        return test::open_portrait_session(sessions.data, text, owner);
    }

    // The revision must be the session's present one. The default of 0 fits a session that was
    // opened and never edited or applied to.
    void close(std::uint64_t session, std::uint64_t revision = 0) {
        ASSERT_TRUE(close_document_session(sessions.data, kWindow, session, revision));
    }

    // A request that begin accepts on a plain portrait project. Tests change one field of it, so
    // that a refusal can be put down to that field.
    static pr::Begin begin_request(std::uint64_t session, std::uint64_t revision = 0) {
        pr::Begin begin;
        begin.session = session;
        begin.revision = revision;
        begin.size = PortraitStoneSize::SS10;
        begin.interpretation = "p06-p10-p12-mask-only-v1";
        begin.subject_kind = "people";
        begin.shadow_lift = 30;
        begin.framing = framing::Original{};
        return begin;
    }

    // Calls begin directly with a typed request, past the JSON reader. That is how a test can hand
    // it values to be refused by the later checks.
    std::expected<json, std::string> begin(const pr::Begin& request, const std::string& owner = kWindow) {
        return begin_owned_portrait_job(states(), owner, request, clock.now());
    }

    // Sends one chunk as base64 text. The offset is the number of decoded bytes that go before it,
    // not a position in the text.
    std::expected<void, std::string> chunk(std::uint64_t job, std::uint64_t offset, std::string_view text,
                                           const std::string& owner = kWindow) {
        return append_owned_portrait_chunk(states(), owner, job, offset, text, clock.now());
    }

    // Uploads the first `bytes` bytes of the frame in chunks of 65,536.
    void upload(std::uint64_t job, std::size_t bytes = kPortraitFrameBytes, const std::string& owner = kWindow) {
        // A whole frame is 640 x 640 x 3 = 1,228,800 bytes, which makes 18 full chunks and a last
        // one of 49,152 bytes. With `bytes` at 0 the loop does not run and nothing is sent, which
        // leaves the job freshly begun.
        const std::vector<std::uint8_t> frame = test::portrait_frame();
        for (std::size_t at = 0; at < bytes; at += kMaxPortraitChunkBytes) {
            const std::size_t n = std::min(kMaxPortraitChunkBytes, bytes - at);
            auto sent = chunk(job, at, encode_base64(std::span(frame).subspan(at, n)), owner);
            ASSERT_TRUE(sent) << reason(sent);
        }
    }

    // Returns 0 when begin refuses. The failure is recorded with EXPECT because a fatal assertion
    // cannot be used in a function that returns a value, so the calling test carries on with a job
    // number that cannot match.
    std::uint64_t begun_job(std::uint64_t session, std::uint64_t revision = 0) {
        auto reply = begin(begin_request(session, revision));
        EXPECT_TRUE(reply) << reason(reply);
        return reply ? (*reply)["job"].get<std::uint64_t>() : 0;
    }

    // Runs the whole task on the calling thread, so when it returns the engine has finished and
    // the states can be checked at once.
    std::expected<json, std::string> generate(std::uint64_t job, const std::string& owner = kWindow) {
        return generate_owned_portrait(states(), owner, job, services);
    }

    // Turns the reply of apply into a JSON value so that its members can be compared. A refusal
    // passes through as its sentence.
    std::expected<json, std::string> apply(std::uint64_t job, const std::string& owner = kWindow) {
        return test::reply_value(apply_owned_portrait_job(states(), owner, job, clock.now()));
    }

    // Asks through the registry's own lookup, which also drops expired entries. Calling this after
    // the clock has moved can therefore end a job, not merely report on it.
    bool live(std::uint64_t job, const std::string& owner = kWindow) {
        return find_portrait_preview(portraits, owner, job, clock.now()).has_value();
    }

    // The session and the uploaded job of a portrait begun on a retained mixed project 100 mm high,
    // whose six text stones stand in a row at y = 60 (job 0 when it could not begin).
    static json lettered_project() {
        // The height is set in the options of `base`, since in a mixed project the plain project
        // sits inside that member.
        json project = test::image_owner_project();
        project["base"]["options"]["height"] = 100;
        return project;
    }
    // Callers must check the job number against 0 before they use it. The failed begin is already
    // recorded, and going on with job 0 would only add misleading failures.
    std::pair<std::uint64_t, std::uint64_t> lettered_job(const json& project = lettered_project()) {
        const std::uint64_t session = test::open_session(sessions.data, project);
        auto reply = begin(begin_request(session));
        EXPECT_TRUE(reply) << reason(reply);
        if (!reply) return {session, 0};
        const std::uint64_t job = (*reply)["job"];
        upload(job);
        return {session, job};
    }

    // The job's generation input, taken from the registry as generate would.
    OwnedPortraitJob started_job(const std::string& text = test::portrait_project_text()) {
        // Opens a new session, uploads the full frame and takes the job out as generate does,
        // which moves the frame from the entry into the returned job. A test can then alter that
        // job and feed it to the builder or the task.
        const std::uint64_t job = begun_job(open(text));
        upload(job);
        auto started = start_portrait_generation(portraits, kWindow, job, clock.now());
        if (!started) {
            ADD_FAILURE() << reason(started);
            return {};
        }
        return std::move(*started);
    }

    // Runs the builder alone, with the fixture's current generation and without the engine, the
    // job list or the stored preview. The digest is taken from the same test frame that upload
    // sends.
    std::expected<OwnedPortraitPreviewResult, std::string> build(OwnedPortraitJob job) {
        return build_owned_portrait_preview(std::move(job), generation, sha256_hex(test::portrait_frame()),
                                            services.build);
    }

    // The document's encoded text at the given revision. Comparing it before and after an action
    // shows that nothing at all in the project changed, order of members included. It is empty,
    // with a failure recorded, when the revision does not match.
    std::string session_text(std::uint64_t session, std::uint64_t revision) {
        auto text = session_document_text(sessions.data, kWindow, session, revision);
        EXPECT_TRUE(text) << reason(text);
        return text.value_or("");
    }
};

// ---- the request ----

TEST_F(OwnedPortraitTest, TheRequestReaderRefusesOutsideItsShapes) {
    // The shadow lift of 255 is deliberate: the reader takes it, although begin refuses all above
    // 100. The reader checks the shape of a request and leaves the portrait's own limits to the
    // contract.
    const json good = {{"operation", "begin"},     {"session", 1},       {"revision", 0},
                       {"size", "SS10"},           {"interpretation", "p06-p10-p12-mask-only-v1"},
                       {"subject_kind", "people"}, {"shadow_lift", 255}, {"framing", {{"mode", "original"}}}};
    ASSERT_TRUE(read_owned_portrait_request(good)) << reason(read_owned_portrait_request(good));
    // Copies the good request with one member changed. A null value removes the member, so
    // `with("framing", json())` tests a missing framing and not one that is null.
    const auto with = [&](const char* key, json value) {
        json v = good;
        if (value.is_null()) v.erase(key);
        else v[key] = std::move(value);
        return v;
    };
    // One fault at a time: an unknown size, a lift past 255, a missing member, an unknown
    // operation, an extra member, and a chunk without its offset and data.
    for (const json& refused : {with("size", "SS8"), with("shadow_lift", 300), with("framing", json()),
                                with("operation", "preview"), with("extra", 1), json{{"operation", "chunk"}, {"job", 1}}}) {
        EXPECT_FALSE(read_owned_portrait_request(refused)) << refused.dump();
    }
    // An empty chunk is well formed for the reader. The upload refuses it later as out of order,
    // and that ends the job.
    auto chunk = read_owned_portrait_request(json{{"operation", "chunk"}, {"job", 5}, {"offset", 0}, {"chunk", ""}});
    ASSERT_TRUE(chunk);
    EXPECT_EQ(std::get<pr::Chunk>(*chunk).job, 5u);
}

// ---- begin ----

TEST_F(OwnedPortraitTest, BeginRepliesWithTheJobAndPreparedOptions) {
    const std::uint64_t session = open();
    auto reply = begin(begin_request(session));
    ASSERT_TRUE(reply) << reason(reply);
    EXPECT_EQ((*reply)["schema"], 1);
    EXPECT_EQ((*reply)["algorithm"], "owned-portrait-g258-v1");
    EXPECT_EQ((*reply)["job"], kFirstJob);
    EXPECT_EQ((*reply)["session"], session);
    EXPECT_EQ((*reply)["revision"], 0);
    EXPECT_EQ((*reply)["bytes"], 1228800);
    EXPECT_EQ((*reply)["width"], 640);
    EXPECT_EQ((*reply)["height"], 640);
    EXPECT_EQ((*reply)["options"]["size"], "SS10");
    // The type is checked as well as the value, so that a diameter is sent as a floating-point
    // number.
    EXPECT_TRUE((*reply)["options"]["diameter"].is_number_float());
    EXPECT_EQ((*reply)["options"]["diameter"], 2.8);
    // A begun job is not listed for cancellation.
    EXPECT_TRUE(jobs.jobs.empty());

    // SS6 takes its own diameter whatever the project had.
    const std::uint64_t other = open();
    // A second job of the same window is accepted here because it belongs to another session. It
    // takes the next number while the first one is still pending.
    pr::Begin ss6 = begin_request(other);
    ss6.size = PortraitStoneSize::SS6;
    auto small = begin(ss6);
    ASSERT_TRUE(small) << reason(small);
    EXPECT_EQ((*small)["options"]["size"], "SS6");
    EXPECT_EQ((*small)["options"]["diameter"], 2.0);
    EXPECT_EQ((*small)["job"], kFirstJob + 1);
}

TEST_F(OwnedPortraitTest, BeginRefusesProjectsThatCannotTakeAPortrait) {
    // Puts the same extra members into the text of the three small stones, so a case differs from
    // an accepted project by that text alone.
    const auto stones_with = [](const std::string& extra) { return test::portrait_stones_text(3, extra); };
    struct Case {
        std::string text;
        const char* failure;  // null: accepted
    };
    // A named copy, because the cases below keep pointers into it through c_str(). It has to live
    // as long as they do.
    const std::string manual(kPortraitManualOrProtected);
    // The flags count by their content, not by their presence. A perStoneManual59 of 1 refuses and
    // 0 does not; a size70a of "SS6" refuses, while "" and null do not; a text65 of null is no
    // lettering. The 50,000 stones of the third case are the largest accepted count.
    const Case cases[] = {
        {test::portrait_project_text(test::portrait_stones_text(3), R"([{"color":"#223344","hidden":false}])",
                                     R"({"type":"text","data":"x"})"),
         "Import a photograph into the native project first"},
        {test::portrait_project_text(test::portrait_stones_text(3), R"([{"color":"#223344","hidden":false}])",
                                     R"({"type":"image","name":"a"})"),
         "Import a photograph into the native project first"},
        {test::portrait_project_text(test::portrait_stones_text(50'000)), nullptr},
        {test::portrait_project_text(stones_with(R"(,"locked":true)")), manual.c_str()},
        {test::portrait_project_text(stones_with(R"(,"perStoneManual59":1)")), manual.c_str()},
        {test::portrait_project_text(stones_with(R"(,"size70a":"SS6")")), manual.c_str()},
        {test::portrait_project_text(stones_with(R"(,"perStoneManual59":0)")), nullptr},
        {test::portrait_project_text(stones_with(R"(,"size70a":"")")), nullptr},
        {test::portrait_project_text(stones_with(R"(,"size70a":null)")), nullptr},
        {test::portrait_project_text(test::portrait_stones_text(3), R"([{"color":"#223344","hidden":true}])"),
         "Restore hidden layers or use a separate portrait project"},
        // A layer the stage draws hidden, whatever form its flag takes in the file.
        {test::portrait_project_text(test::portrait_stones_text(3), R"([{"color":"#223344","hidden":1}])"),
         "Restore hidden layers or use a separate portrait project"},
        {test::portrait_project_text(test::portrait_stones_text(3), R"([{"color":"#223344","hidden":0}])"), nullptr},
        {test::portrait_project_text(stones_with(R"(,"text65":"t65-a")")),
         "Preserve lettering in a separate project before portrait generation"},
        {test::portrait_project_text(stones_with(R"(,"text65":null)")), nullptr},
    };
    // Accepted jobs are cancelled and the session closed in each round. Without the cancel,
    // pending jobs would fill the registry and later cases would be refused for lack of room
    // instead of for their own reason.
    for (const Case& c : cases) {
        const std::uint64_t session = open(c.text);
        auto reply = begin(begin_request(session));
        if (c.failure == nullptr) {
            EXPECT_TRUE(reply) << reason(reply) << " " << c.text.substr(0, 160);
            if (reply) cancel_portrait_preview(portraits, kWindow, (*reply)["job"]);
        } else {
            EXPECT_EQ(reason(reply), c.failure) << c.text.substr(0, 160);
        }
        close(session);
    }

    // The session reader takes at most 50,000 stones: one more reaches begin only in a context.
    const std::uint64_t session = open();
    // The context is taken from a small valid session and its document is then grown in place to
    // 50,001 stones. This gets past the session reader, so begin's own count is what answers.
    auto context = capture_activation_context(sessions.data, kWindow, session, 0);
    ASSERT_TRUE(context) << reason(context);
    json& stones = (*context->document)["stones"];
    while (stones.size() < 50'001) stones.push_back(stones[0]);
    // The typed settings are spelled out because this calls the inner begin on the context
    // directly, without the session lookup that the begin helper goes through.
    const pr::Begin request = begin_request(session);
    const PortraitBeginSettings settings{request.size, request.interpretation, request.subject_kind,
                                         request.shadow_lift, request.framing};
    // One stone too many is answered with the same sentence as manual or protected stones, not
    // with one about the count.
    EXPECT_EQ(reason(begin_owned_portrait(portraits, std::move(*context), settings, clock.now())), manual);
}

TEST_F(OwnedPortraitTest, BeginChecksFramingRoomAndContractInOrder) {
    const std::uint64_t a = open();
    const std::uint64_t c = open();
    // Manual framing is checked before the registry: two pending jobs do not hide it.
    const std::uint64_t first = begun_job(a);
    // Another owner on another session, so both jobs may be pending together and the registry is
    // now full.
    const std::uint64_t b = open(test::portrait_project_text(), "second-window");
    auto second = begin(begin_request(b), "second-window");
    ASSERT_TRUE(second) << reason(second);
    // Each value is one step outside its range: zoom 100 to 400, and x and y up to 100. If room
    // were checked first, the full registry would answer with the sentence about the existing
    // preview instead.
    for (const framing::Manual bad : {framing::Manual{99, 0, 0}, framing::Manual{401, 0, 0}, framing::Manual{200, 101, 0},
                                      framing::Manual{200, 0, 101}}) {
        pr::Begin request = begin_request(c);
        request.framing = bad;
        EXPECT_EQ(reason(begin(request)), "Invalid manual portrait framing");
    }
    // A third job by anyone waits for one of the two.
    EXPECT_EQ(reason(begin(begin_request(c))), "Finish or cancel the existing portrait preview");
    cancel_portrait_preview(portraits, kWindow, first);
    // The same window on the same session keeps one pending job.
    const std::uint64_t again = begun_job(c);
    // The first two jobs took offsets 0 and 1. The refused begins in between took no number, so
    // this one gets offset 2.
    EXPECT_EQ(again, kFirstJob + 2);
    cancel_portrait_preview(portraits, "second-window", (*second)["job"]);
    // Just one job is pending now, so there is room in the registry. The refusal comes from the
    // window already having a job on this session.
    EXPECT_EQ(reason(begin(begin_request(c))), "Finish or cancel the existing portrait preview");
    cancel_portrait_preview(portraits, kWindow, again);

    // Zoom 100 and 400 pass; a shadow lift above 100 passes the reader but not the contract, and
    // uses no identity.
    for (const std::uint16_t zoom : {100, 400}) {
        // Both ends of the zoom range and the upper end of x and y are accepted. These two jobs
        // take offsets 3 and 4.
        pr::Begin request = begin_request(c);
        request.framing = framing::Manual{zoom, 100, 100};
        auto reply = begin(request);
        ASSERT_TRUE(reply) << reason(reply);
        cancel_portrait_preview(portraits, kWindow, (*reply)["job"]);
    }
    pr::Begin lifted = begin_request(c);
    lifted.shadow_lift = 101;
    EXPECT_EQ(reason(begin(lifted)), shadow_lift_sentence(101));
    // Offset 5 follows directly on the two zoom jobs, which shows that the refused lift of 101 did
    // not consume a number.
    EXPECT_EQ(begun_job(c), kFirstJob + 5);
}

TEST_F(OwnedPortraitTest, BeginMeasuresTheSnapshot) {
    // The document's text is its ordered encoding: the name pads it to the exact length.
    for (const std::size_t length : {std::size_t{32'000'000}, std::size_t{32'000'001}}) {
        // The padding is what remains after the rest of the text is counted. If the text without
        // its name came to 1,000 bytes, the pad for 32,000,000 would be 31,999,000 letters. The
        // letter n needs no escape, so one letter is one byte.
        std::string text = test::portrait_project_text();
        const std::string marker = R"("name":"Portrait")";
        const std::size_t at = text.find(marker);
        ASSERT_NE(at, std::string::npos);
        const std::size_t pad = length - (text.size() - std::string("Portrait").size());
        text.replace(at, marker.size(), "\"name\":\"" + std::string(pad, 'n') + "\"");
        // Guards the arithmetic above: a text one byte off would test the wrong side of the limit.
        ASSERT_EQ(text.size(), length);
        const std::uint64_t session = open(text);
        auto reply = begin(begin_request(session));
        // The limit is inclusive. Exactly 32,000,000 bytes begin, and one more byte is refused.
        if (length == 32'000'000) {
            ASSERT_TRUE(reply) << reason(reply);
            cancel_portrait_preview(portraits, kWindow, (*reply)["job"]);
        } else {
            EXPECT_EQ(reason(reply), "Portrait project snapshot exceeds the supported limit");
        }
        close(session);
    }
}

// The portrait replaces the owned project's image as a regeneration does, so a project holding a
// Text and Effects layer is refused at begin, before a frame is uploaded or the engine runs, in the
// portrait's own words: the user asked for a portrait, not for the image to be regenerated.
TEST_F(OwnedPortraitTest, BeginRefusesAnOwnedProjectHoldingTextAndEffectsLayers) {
    // The same project is tried with and without the extra layer stone, so the refusal is tied to
    // that stone and not to the mixed project around it.
    for (const bool layered : {true, false}) {
        json project = test::image_owner_project();
        project["base"]["options"]["height"] = 100;
        if (layered) project["base"]["stones"].push_back(test::studio_layer_stone(50, 40, 47));
        const std::uint64_t session = test::open_session(sessions.data, project);
        auto reply = begin(begin_request(session));
        if (layered) {
            EXPECT_EQ(reason(reply), kPortraitStudioLayersDropped);
            // A refused begin must leave no entry behind, or it would go on taking up one of the
            // few pending places.
            EXPECT_TRUE(portraits.jobs.empty());
        } else {
            ASSERT_TRUE(reply) << reason(reply);
            cancel_portrait_preview(portraits, kWindow, (*reply)["job"]);
        }
        close(session);
    }
}

TEST_F(OwnedPortraitTest, TheOwnedEnvelopeTakesTheOwnerPolicyAndKeepsItsLettering) {
    const auto [session, job] = lettered_job();
    ASSERT_NE(job, 0u);
    // Points above the lettering row (y = 60).
    json points = json::array();
    // A grid of ten columns and four rows, x from 5 to 50 and y from 5 to 20. The division i / 10
    // is meant as an integer one: it gives the row.
    for (int i = 0; i < 40; ++i) points.push_back({{"x", 5.0 + 5.0 * (i % 10)}, {"y", 5.0 + 5.0 * (i / 10)}, {"color", 0}});
    generation = test::portrait_generation(points);
    auto preview = generate(job);
    ASSERT_TRUE(preview) << reason(preview);
    const json& stones = (*preview)["stones"];
    // 46 existing identities: the new image stones take 47 onwards, the six text stones follow.
    ASSERT_EQ(stones.size(), 46u);
    // Numbering goes on above the highest existing identity, including those of image stones that
    // are about to be replaced. Forty new stones from 47 on end at 86.
    EXPECT_EQ(stones[0]["id70a"], "s70a-47");
    EXPECT_EQ(stones[0]["owner70a"], "image");
    EXPECT_EQ(stones[39]["id70a"], "s70a-86");
    EXPECT_EQ(stones[40]["text65"], test::kTextOwner);
    // One radius for each stone, the kept text stones included, so that the two lists can be read
    // side by side.
    EXPECT_EQ((*preview)["radii"].size(), 46u);

    auto snapshot = apply(job);
    ASSERT_TRUE(snapshot) << reason(snapshot);
    // Apply writes the portrait into `base` and keeps the envelope around it. If `mixed` were
    // lost, the kept text stones would no longer have their object.
    const json& document = *sessions.data.sessions.at(session).document;
    EXPECT_TRUE(document.contains("mixed"));
    EXPECT_TRUE(document["base"]["source"].contains("divereraraMI02"));
}

// The lettering stays where it is, so a portrait stone laid too close to a text stone is refused
// with the lettering named, and nothing of the project changes. The text stones are SS8 (a 2.6 mm
// hole) in rows at y = 60 ("Title") and, with a second object, y = 80 ("Sub"); the portrait's SS10
// holes are 3.0 mm and the gap 0.6 mm, so centres must stay 3.4 mm apart.
TEST_F(OwnedPortraitTest, APortraitOverTheLetteringIsRefusedNamingTheLettering) {
    // The expected sentences come from the function that words the refusal. Its exact wording is
    // checked in a separate test below, so this one is about which names are chosen.
    const std::string title = portrait_over_lettering_text(std::vector<std::string>{"Title"});
    const std::string both = portrait_over_lettering_text(std::vector<std::string>{"Title", "Sub"});
    const std::string sub = portrait_over_lettering_text(std::vector<std::string>{"Sub"});
    struct Case {
        const char* name;
        bool second_object;
        std::vector<std::pair<double, double>> extra;  // portrait stones beside the 40 above the lettering
        const std::string* failure;                     // null: the preview is built
    };
    // Least distance: 1.3 + 1.5 + 0.6 = 3.4 mm. A stone at y = 56.6 is exactly 3.4 from the row at
    // 60 and passes; at 56.6001 it is 3.3999 away and is refused. A stone at x = 13 lies 3 mm from
    // text stones at 10 and 16, yet the object is named once.
    const Case cases[] = {
        {"clear of the lettering", false, {}, nullptr},
        {"on a text stone", false, {{10, 60}}, &title},
        {"exactly the least distance away", false, {{10, 56.6}}, nullptr},
        {"a ten-thousandth closer", false, {{10, 56.6001}}, &title},
        {"between two text stones", false, {{13, 60}}, &title},
        {"only the second object's way", true, {{16, 80}}, &sub},
        {"in both objects' way, named in their order", true, {{16, 80}, {22, 60}}, &both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json project = lettered_project();
        if (c.second_object) {
            // A second object has to be entered in three places: stones that carry its owner, an
            // entry under mixed.objects, and the typography list, which holds the text that the
            // refusal quotes.
            json& stones = project["base"]["stones"];
            for (int i = 0; i < 4; ++i) {
                json stone = test::text_owner_stone(10 + 6 * i, 80, 100 + i);
                stone["owner70a"] = "t65-sub";
                stone["text65"] = "t65-sub";
                stones.push_back(std::move(stone));
            }
            project["mixed"]["objects"]["t65-sub"] = project["mixed"]["objects"][test::kTextOwner];
            project["typography"]["objects"].push_back({{"id", "t65-sub"}, {"text", "Sub"}});
        }
        const auto [session, job] = lettered_job(project);
        ASSERT_NE(job, 0u);
        json points = json::array();
        for (int i = 0; i < 40; ++i) points.push_back({{"x", 5.0 + 5.0 * (i % 10)}, {"y", 5.0 + 5.0 * (i / 10)}, {"color", 0}});
        // The extra points come last, and in the final case the one near "Sub" is listed before
        // the one near "Title". The refusal still names "Title" first, so the order is not that of
        // the portrait's stones.
        for (const auto& [x, y] : c.extra) points.push_back({{"x", x}, {"y", y}, {"color", 0}});
        generation = test::portrait_generation(points);
        // Taken before generate, so the comparison after it covers the accepted and the refused
        // cases alike: a preview by itself must not touch the project.
        const std::string before = session_text(session, 0);
        auto preview = generate(job);
        if (c.failure == nullptr) {
            ASSERT_TRUE(preview) << reason(preview);
            // A built preview stays in the registry until it is applied or cancelled, so it is
            // removed here before the session closes. A refused generation has already ended its
            // job.
            cancel_portrait_preview(portraits, kWindow, job);
        } else {
            EXPECT_EQ(reason(preview), *c.failure);
            EXPECT_FALSE(live(job));
        }
        EXPECT_EQ(session_text(session, 0), before);
        close(session);
    }
}

TEST(OwnedPortraitPieces, TheLetteringRefusalNamesWhatHasAName) {
    // The names go between head and tail and bring their own leading space, so without a usable
    // name the two parts join without a gap.
    const std::string tail = ". Move the lettering, or change the framing so the portrait clears it. Existing project retained.";
    const std::string head = "The portrait's stones would overlap the lettering";
    struct Case {
        std::vector<std::string> names;
        std::string named;
    };
    // Empty names are dropped before the list is joined. From "A", "", "C" and "D" three names
    // remain, joined by a comma and a final "and".
    const Case cases[] = {
        {{}, ""},
        {{""}, ""},
        {{"Title"}, " \"Title\""},
        {{"Title", "Sub"}, " \"Title\" and \"Sub\""},
        {{"A", "", "C", "D"}, " \"A\", \"C\" and \"D\""},
    };
    for (const Case& c : cases) EXPECT_EQ(portrait_over_lettering_text(c.names), head + c.named + tail);
}

// A project holds 50,000 stones, the lettering kept beside a portrait among them: a portrait one
// stone too many for the six text stones is refused whole and the project stays as it was, never
// cut to fit; one that fits with them is not refused for its count. (Fifty thousand stones in the frame crowd each other, which the hole
// check then refuses; the count is what this test is about.)
TEST_F(OwnedPortraitTest, APortraitPastTheStoneLimitBesideTheLetteringIsRefusedWhole) {
    struct Case {
        int count;
        bool refused;
    };
    // With the six text stones, 49,994 comes to exactly 50,000 and 49,995 to 50,001. The limit is
    // on the sum, since the portrait alone would fit in both cases.
    for (const Case c : {Case{49'994, false}, Case{49'995, true}}) {
        const int count = c.count;
        SCOPED_TRACE(count);
        const auto [session, job] = lettered_job();
        ASSERT_NE(job, 0u);
        json points = json::array();
        // Rows of 200 points, 0.4 mm apart, with 0.2 mm between rows. The last row lies at y = 5 +
        // 0.2 x 249 = 54.8, which is 5.2 mm from the lettering at 60, so the refusal about
        // overlapped lettering cannot get in the way.
        for (int i = 0; i < count; ++i) points.push_back({{"x", 5.0 + 0.4 * (i % 200)}, {"y", 5.0 + 0.2 * (i / 200)}, {"color", 0}});
        generation = test::portrait_generation(points);
        const std::string before = session_text(session, 0);
        auto preview = generate(job);
        if (c.refused) {
            EXPECT_EQ(reason(preview), kCompositionStoneLimit);
            EXPECT_EQ(session_text(session, 0), before);
        } else {
            // Success is not required here, because the crowded holes are refused in any case.
            // What counts is that the answer is not the one about the number of stones.
            EXPECT_NE(reason(preview), kCompositionStoneLimit);
        }
    }
}

TEST_F(OwnedPortraitTest, WithAModelNewIdentitiesFollowTheHighestReadableOne) {
    // Only "s70a-7" and "s70a-+9" read as numbers: a letter, capitals and no identity count for nothing.
    json project = test::image_owner_project(5, 0, false);
    project["base"]["options"]["height"] = 100;
    json& existing = project["base"]["stones"];
    // The highest number that reads is 9, from "s70a-+9", so the three new stones below become
    // s70a-10, s70a-11 and s70a-12.
    const json identities[] = {"s70a-7", "s70a-+9", "s70a-1x", "S70A-3"};
    for (std::size_t i = 0; i < 4; ++i) existing[i]["id70a"] = identities[i];
    existing[4].erase("id70a");
    const std::uint64_t session = test::open_session(sessions.data, project);
    auto reply = begin(begin_request(session));
    ASSERT_TRUE(reply) << reason(reply);
    const std::uint64_t job = (*reply)["job"];
    upload(job);
    generation = test::portrait_generation(test::portrait_points(3));
    auto preview = generate(job);
    ASSERT_TRUE(preview) << reason(preview);
    const json& stones = (*preview)["stones"];
    ASSERT_EQ(stones.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(stones[i]["id70a"], "s70a-" + std::to_string(10 + i)) << i;
}

// ---- the frame upload ----

TEST_F(OwnedPortraitTest, ChunksAppendOnlyInOrderAndAFailureEndsTheJob) {
    const std::vector<std::uint8_t> frame = test::portrait_frame();
    const auto b64 = [&](std::size_t from, std::size_t n) { return encode_base64(std::span(frame).subspan(from, n)); };
    // The decoder's own sentence is taken here, which makes the upload case check that the
    // sentence is passed on unchanged. The padding sign before the last letter is what makes
    // "AB=A" invalid.
    const std::string invalid_base64 = reason(decode_base64_strict("AB=A"));
    // An empty sentence would mean that the decoder had accepted the text, and the case built on
    // it would then prove nothing.
    ASSERT_FALSE(invalid_base64.empty());
    struct Case {
        const char* what;
        std::size_t before;  // bytes uploaded first
        std::uint64_t offset;
        std::string chunk;
        std::string failure;
    };
    // 65,537 bytes encode to 87,384 characters, as many as 65,536 do, so that case can be told
    // apart only by its decoded length. 90,001 characters are no valid base64 either, so the
    // answer about length shows that this is checked before decoding. The chunk after the frame
    // has the right offset but no room left.
    const Case cases[] = {
        {"65,537 bytes", 0, 0, encode_base64(std::vector<std::uint8_t>(65'537, 1)), std::string(kPortraitUploadOutOfOrder)},
        {"empty", 0, 0, "", std::string(kPortraitUploadOutOfOrder)},
        {"offset 0 again", 65'536, 0, b64(0, 3), std::string(kPortraitUploadOutOfOrder)},
        {"after the frame", kPortraitFrameBytes, kPortraitFrameBytes, b64(0, 3), std::string(kPortraitUploadOutOfOrder)},
        {"90,001 characters", 0, 0, std::string(90'001, 'A'), std::string(kPortraitChunkTooLong)},
        {"invalid base64", 0, 0, "AB=A", invalid_base64},
    };
    const std::uint64_t session = open();
    for (const Case& c : cases) {
        // Begins on the same session each time. That works only because the failed chunk before it
        // ended its job: a job still pending for this window and session would refuse the next
        // begin.
        const std::uint64_t job = begun_job(session);
        upload(job, c.before);
        EXPECT_EQ(reason(chunk(job, c.offset, c.chunk)), c.failure) << c.what;
        EXPECT_FALSE(live(job)) << c.what;
        EXPECT_EQ(reason(generate(job)), kPortraitPreviewGone) << c.what;
    }
    // A full chunk of 87,384 characters is taken; a chunk from another window ends nothing.
    const std::uint64_t job = begun_job(session);
    // Confirms that this is the longest text a valid chunk can have, which is below the 90,001
    // characters refused above.
    ASSERT_EQ(b64(0, 65'536).size(), 87'384u);
    EXPECT_TRUE(chunk(job, 0, b64(0, 65'536)));
    // The foreign window gets the same answer as for a job that does not exist, and the upload of
    // the real owner is not disturbed by it.
    EXPECT_EQ(reason(chunk(job, 65'536, b64(65'536, 3), "other")), kPortraitPreviewGone);
    EXPECT_TRUE(live(job));
}

TEST_F(OwnedPortraitTest, AnIncompleteFrameEndsTheJobAtGenerate) {
    const std::uint64_t job = begun_job(open());
    // One byte short of the frame. Missing bytes are noticed when generate takes the job, not
    // during the upload, and they end the job for good.
    upload(job, kPortraitFrameBytes - 1);
    EXPECT_EQ(reason(generate(job)), kPortraitFrameNotReady);
    EXPECT_FALSE(live(job));
    EXPECT_EQ(engine_runs, 0);
}

TEST_F(OwnedPortraitTest, EntriesExpireSixHundredSecondsAfterBegin) {
    const std::uint64_t job = begun_job(open());
    // A copy of the flag refers to the same state as the one in the entry. It can therefore be
    // read after the sweep has removed the entry, to see whether work holding the flag would be
    // told to stop.
    const CancelFlag flag = portraits.jobs.at(job).cancel;
    clock.advance(599s);
    // At 599 seconds the entry stays, and at exactly 600 it goes, so the limit itself already
    // counts as expired.
    EXPECT_EQ(sweep_job_registry_once(portraits, portrait_sweep(), clock.now()).removed, 0u);
    EXPECT_TRUE(live(job));
    upload(job, 65'536);  // activity does not renew the entry
    clock.advance(1s);
    EXPECT_EQ(sweep_job_registry_once(portraits, portrait_sweep(), clock.now()).removed, 1u);
    // Removal alone would not reach work that has already taken the job out of the registry, so
    // the sweep raises the flag as well.
    EXPECT_TRUE(is_cancelled(flag));
    EXPECT_EQ(reason(generate(job)), kPortraitPreviewGone);

    // The lookup sweeps as well.
    const std::uint64_t later = begun_job(open());
    const CancelFlag later_flag = portraits.jobs.at(later).cancel;
    clock.advance(600s);
    EXPECT_FALSE(live(later));
    EXPECT_TRUE(is_cancelled(later_flag));
}

// ---- the builder and the source record ----

TEST_F(OwnedPortraitTest, ThePlainProjectGetsOneLayerAnchorsAndNoIdentities) {
    // Builds on a project without a mixed model. Such stones get anchors and a generation identity
    // but no id70a or owner70a.
    auto result = build(started_job());
    ASSERT_TRUE(result) << reason(result);
    const json& document = *result->commit.document;
    const json& stones = document["stones"];
    ASSERT_EQ(stones.size(), 30u);
    for (const json& stone : stones) {
        EXPECT_FALSE(stone.contains("id70a"));
        EXPECT_FALSE(stone.contains("owner70a"));
        // The home position is where the generation put the stone, so a new stone starts out
        // unmoved.
        EXPECT_EQ(stone["homeX"], stone["x"]);
        EXPECT_EQ(stone["homeY"], stone["y"]);
        EXPECT_EQ(stone["color"], 0);
        EXPECT_EQ(stone["generationId"], kPortraitIdentityText);
    }
    // The number after the colon is the stone's index in the list, counted from 0.
    EXPECT_EQ(stones[2]["anchorId"], std::string(kPortraitIdentityText) + ":2");
    EXPECT_EQ(document["layers"], json::parse(R"([{"color":"#223344","hidden":false}])"));
    EXPECT_FALSE(document.contains("mixed"));
    EXPECT_EQ(document["options"]["size"], "SS10");

    const json& reply = result->reply;
    EXPECT_EQ(reply["stones"], stones);
    EXPECT_EQ(reply["palette"], json::array({"#223344"}));
    EXPECT_EQ(reply["visible"], json::array({true}));
    EXPECT_EQ(reply["radii"].size(), 30u);
    // Half of the 3.0 mm hole of SS10, not half of its 2.8 mm stone diameter.
    EXPECT_EQ(reply["radii"][0], 1.5);
    EXPECT_EQ(reply["shadowLift"], 30);
    EXPECT_EQ(reply["framing"], json({{"mode", "original"}}));
    EXPECT_EQ(reply["effectiveCrop"], generation["effectiveCrop"]);
    EXPECT_EQ(reply["canApply"], true);
    // The builder does not know the job number. The reply of the whole preview task does contain
    // it.
    EXPECT_FALSE(reply.contains("job"));

    // The recorded order: the root keeps its own, the rewritten members stand in byte order.
    auto text = encode_ordered_project_json(document, &result->commit.order);
    ASSERT_TRUE(text) << reason(text);
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // test for a prefix.
    EXPECT_EQ(text->rfind(R"({"version":1,"format":"CorvensteadDivurarozoRurade","name":"Portrait","stones":[{"anchorId":)", 0), 0u)
        << text->substr(0, 200);
    EXPECT_NE(text->find(R"("source":{"data":)"), std::string::npos);

    // The stone list's recorded order is the one its own text reads back as, record by record.
    auto list_text = encode_ordered_project_json(stones, nullptr);
    // Encoded without a recorded order, so the members stand as the JSON value itself holds them.
    // Parsing that text gives the order the recorded tree has to equal.
    ASSERT_TRUE(list_text) << reason(list_text);
    auto read_back = parse_project_order_tree(*list_text);
    ASSERT_TRUE(read_back) << reason(read_back);
    const OrderNode* recorded = order_tree_get(result->commit.order, std::array<std::string, 1>{"stones"});
    ASSERT_NE(recorded, nullptr);
    ASSERT_TRUE(recorded->is_array());
    // The sizes and kinds are fatal checks because the loops index both trees with the same
    // numbers. With a shorter tree the reads below would go past its end.
    ASSERT_EQ(recorded->size(), read_back->size());
    for (std::size_t i = 0; i < recorded->size(); ++i) {
        const OrderNode* mine = recorded->child_at(i);
        const OrderNode* theirs = read_back->child_at(i);
        ASSERT_EQ(mine->kind(), theirs->kind()) << i;
        ASSERT_EQ(mine->size(), theirs->size()) << i;
        for (std::size_t k = 0; k < mine->size(); ++k) {
            EXPECT_EQ(mine->key_at(k), theirs->key_at(k)) << i;
            // Kinds are compared one level down. A value recorded as a plain leaf must not be a
            // list or an object in the text, or the other way round.
            EXPECT_EQ(mine->child_at(k)->kind(), theirs->child_at(k)->kind()) << i;
        }
    }
}

TEST_F(OwnedPortraitTest, TheSaveChecksInspectionStandsForTheExports) {
    auto result = build(started_job());
    ASSERT_TRUE(result) << reason(result);
    const json& document = *result->commit.document;
    auto text = encode_ordered_project_json(document, &result->commit.order);
    ASSERT_TRUE(text) << reason(text);
    // The contract holds a plain pointer to this inspection, and the save check fills it in as a
    // side result. It has to outlive both the check and the export that reuses it.
    KnownInspection inspection;
    KnownSaveContract contract;
    contract.uniform_inspection = &inspection;
    ASSERT_TRUE(validate_encoded_project_save(*text, document, contract));
    ASSERT_TRUE(inspection.report);
    // Compares addresses, not content: the inspection is tied to this very stone array. The model
    // below borrows the same array, so the result can stand for it.
    EXPECT_EQ(inspection.points.get(), &document["stones"]);
    DocumentOwnerModel model;
    // The three parts are borrowed, not copied, so `result`, which owns the document, must stay
    // alive until both exports are done.
    model.stones = borrow_shared_json(document["stones"]);
    model.layers = borrow_shared_json(document["layers"]);
    model.options = borrow_shared_json(document["options"]);
    // One export inspects for itself and the other is given the finished inspection. Equal bytes
    // show that skipping the second inspection changes nothing in the output.
    auto inspected = export_layout_g150(model, ExportFormat::svg, false, make_cancel_flag());
    auto reused = export_layout_g150(model, ExportFormat::svg, false, make_cancel_flag(), &inspection);
    ASSERT_TRUE(inspected) << reason(inspected);
    ASSERT_TRUE(reused) << reason(reused);
    EXPECT_EQ(reused->bytes, inspected->bytes);
}

TEST_F(OwnedPortraitTest, TheLayerColourFallsBackToTheDefault) {
    // No layers at all, and a first layer whose colour is not text (neither would open as a session).
    for (const json& layers : {json::array(), json::parse(R"([{"color":3,"hidden":false}])")}) {
        // The layers are replaced after the job was taken, in the job's own document. This is how
        // the builder gets to see layers that could not have come through opening a session.
        OwnedPortraitJob job = started_job();
        (*job.context.document)["layers"] = layers;
        auto result = build(std::move(job));
        ASSERT_TRUE(result) << reason(result);
        EXPECT_EQ((*result->commit.document)["layers"], json::parse(R"([{"color":"#7655c5","hidden":false}])"));
        EXPECT_EQ(result->reply["palette"], json::array({"#7655c5"}));
        // Clears the entry that started_job left behind, so that pending jobs do not pile up over
        // the rounds.
        portraits.jobs.clear();
    }
}

TEST_F(OwnedPortraitTest, TheBuilderRefusesBadGenerationsAndUnsafeIdentities) {
    struct Case {
        json generation;
        const char* failure;
    };
    json no_validation = test::portrait_generation(test::portrait_points(3));
    no_validation.erase("validation");
    json text_pass = test::portrait_generation(test::portrait_points(3));
    // The text "true" is not the boolean true. Validation must state a real pass, and a missing,
    // textual or false one is refused alike.
    text_pass["validation"]["exact"]["pass"] = "true";
    json false_pass = test::portrait_generation(test::portrait_points(3));
    false_pass["validation"]["exact"]["pass"] = false;
    json many = test::portrait_generation(json::array());
    // Fills the array in one step with 50,001 equal points. Where they lie does not matter,
    // because the count is refused first.
    many["points"].get_ref<json::array_t&>().assign(50'001, json{{"x", 5}, {"y", 5}, {"color", 0}});
    const Case cases[] = {
        {test::portrait_generation(json::array()), "No portrait stones generated; existing design retained"},
        {many, "No portrait stones generated; existing design retained"},
        {no_validation, "Portrait exact validation refused"},
        {text_pass, "Portrait exact validation refused"},
        {false_pass, "Portrait exact validation refused"},
    };
    // One started job serves for all cases. The document is reached through a pointer, so each
    // copy is given a cloned context, and changes made for one case cannot show up in the next.
    const OwnedPortraitJob job = started_job();
    for (const Case& c : cases) {
        generation = c.generation;
        OwnedPortraitJob copy = job;
        copy.context = clone_owned_job_context(job.context);
        EXPECT_EQ(reason(build(std::move(copy))), c.failure) << c.generation.dump().substr(0, 120);
    }
    generation = test::portrait_generation(test::portrait_points(3));

    // The highest existing identity counts even without a model.
    for (const auto& [number, failure] : {std::pair{"9007199254690991", "Unsafe existing stone identity"},
                                          std::pair{"9007199254690990", ""}}) {
        OwnedPortraitJob copy = job;
        copy.context = clone_owned_job_context(job.context);
        (*copy.context.document)["stones"][0]["id70a"] = std::string("s70a-") + number;
        auto result = build(std::move(copy));
        EXPECT_EQ(result ? std::string() : result.error(), failure) << number;
    }

    // No identity from the system, a cancelled job, a source that lost its photo.
    OwnedPortraitJob copy = job;
    copy.context = clone_owned_job_context(job.context);
    services.build.guid = [] { return std::optional<GenerationGuid>(); };
    // Passes a copy and does not move, because the same job is used again for the cancelled case
    // below.
    EXPECT_EQ(reason(build(copy)), "Portrait generation identity unavailable");
    // The identity works again from here, so that the refusals that follow come from the lost
    // photo and not from the missing identity.
    services.build.guid = [] { return std::optional<GenerationGuid>(kGuid); };
    // Null stands for a source without a `data` member, and 7 for one whose `data` is not text.
    // Both give the same answer.
    for (const json& data : {json(), json(7)}) {
        OwnedPortraitJob lost = job;
        lost.context = clone_owned_job_context(job.context);
        if (data.is_null()) (*lost.context.document)["source"].erase("data");
        else (*lost.context.document)["source"]["data"] = data;
        EXPECT_EQ(reason(build(std::move(lost))), kMissingPortraitSource);
    }
    // A new flag first, because copies of a job share the flag of the original. Raising the shared
    // one would cancel `job` and its other copies too.
    copy.cancel = make_cancel_flag();
    raise_cancel_flag(copy.cancel);
    EXPECT_EQ(reason(build(std::move(copy))), kPortraitPreviewCancelled);
}

TEST(OwnedPortraitPieces, IdentitiesLayersAndTheDocumentLimit) {
    const auto id = [](json value) { return parse_stone_identity(json{{"id70a", std::move(value)}}); };
    EXPECT_EQ(id("s70a-7"), 7u);
    EXPECT_EQ(id("s70a-+9"), 9u);
    // The largest 64-bit number still reads, and the one after it is no identity instead of
    // wrapping round to 0. One plus sign before the digits is allowed; two, or a minus, are not.
    EXPECT_EQ(id("s70a-18446744073709551615"), 18446744073709551615u);
    for (const json& none : {json("s70a-1x"), json("S70A-3"), json("s70a-"), json("s70a-+"), json("s70a-++1"),
                            json("s70a--1"), json("s70a-18446744073709551616"), json(5)}) {
        EXPECT_FALSE(id(none)) << none.dump();
    }
    EXPECT_FALSE(parse_stone_identity(json::object()));

    // A flag hides its layer when it is true, 1 or a non-empty text. A layer without the flag, or
    // with false, is visible.
    EXPECT_EQ(layer_visibility(json::parse(R"([{"hidden":true},{"hidden":1},{"hidden":"yes"},{},{"hidden":false}])")),
              (std::vector<bool>{false, false, false, true, true}));
    EXPECT_EQ(color_member_text(json{{"color", "#010203"}}), "#010203");
    EXPECT_FALSE(color_member_text(json{{"color", 3}}));

    // The limit is inclusive: 60,000,000 passes and one more is refused.
    EXPECT_TRUE(check_portrait_document_size(60'000'000));
    EXPECT_EQ(reason(check_portrait_document_size(60'000'001)), "Portrait project too large; existing project retained");
}

TEST_F(OwnedPortraitTest, TheSourceRecordHoldsTheFrameItsDigestsAndTheSettings) {
    OwnedPortraitJob job = started_job();
    // Holds fewer settings than a project could have, and `mirror`, which is not among those
    // recorded. That way the check below sees both that missing settings are not invented and that
    // others are left out.
    job.options = {{"size", "SS10"}, {"diameter", 2.8}, {"width", 100}, {"mirror", true}, {"cropR", 3}};
    job.framing = framing::Manual{200, 50, 0};
    // The source already carries a record from an earlier portrait. Its schema 0 and its threshold
    // must both be gone afterwards, while type, data and name stay.
    const json source = {{"type", "image"},
                         {"data", test::kPhotoData},
                         {"name", "photo.png"},
                         {"divereraraMI02", {{"schema", 0}, {"settings", {{"threshold", 5}}}}}};
    const std::string digest = sha256_hex(job.frame);
    auto recorded = build_portrait_source(source, job, generation, digest);
    ASSERT_TRUE(recorded) << reason(recorded);
    EXPECT_EQ((*recorded)["type"], "image");
    EXPECT_EQ((*recorded)["data"], test::kPhotoData);
    EXPECT_EQ((*recorded)["name"], "photo.png");
    const json& record = (*recorded)["divereraraMI02"];
    EXPECT_EQ(record["schema"], 1);
    EXPECT_EQ(record["algorithm"], "divererara-p06-p12-mi02-v2");
    EXPECT_EQ(record["rasterPolicy"], "browser-framed-white-rgb640-v1");
    EXPECT_EQ(record["interpretation"], "p06-p10-p12-mask-only-v1");
    EXPECT_EQ(record["subjectKind"], "people");
    EXPECT_EQ(record["shadowLift"], 30);
    EXPECT_EQ(record["frameSHA256"], digest);
    EXPECT_EQ(record["framing"], json({{"mode", "manual"}, {"zoom", 200}, {"x", 50}, {"y", 0}}));
    EXPECT_EQ(record["effectiveFrameSHA256"], std::string(64, 'e'));
    EXPECT_EQ(record["effectiveCrop"], generation["effectiveCrop"]);
    // The digest is taken over the stored text of the photo as it stands in `data`, not over
    // decoded image bytes.
    EXPECT_EQ(record["originalIdentity"], sha256_hex(std::string_view(test::kPhotoData)));
    // Only the named settings the options have; the earlier record is replaced whole.
    EXPECT_EQ(record["settings"], json({{"cropR", 3}, {"diameter", 2.8}, {"size", "SS10"}, {"width", 100}}));
    // All thirteen members are checked one by one in this test, so the count catches one that is
    // added or left over.
    EXPECT_EQ(record.size(), 13u);
    const std::string& rgb = record["rgbBase64"].get_ref<const std::string&>();
    // 1,228,800 bytes / 3 x 4 = 1,638,400 characters. The frame divides evenly by three, so there
    // is no padding.
    EXPECT_EQ(rgb.size(), 1'638'400u);
    auto decoded = decode_base64_strict(rgb);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, test::portrait_frame());
    // The recorded digest can be recomputed from the recorded frame, so the record can be checked
    // without any other data.
    EXPECT_EQ(sha256_hex(*decoded), record["frameSHA256"]);

    EXPECT_EQ(reason(build_portrait_source(json(), job, generation, digest)), kMissingPortraitSource);
}

// ---- the preview task ----

TEST_F(OwnedPortraitTest, ThePreviewTaskStopsBeforeTheEngine) {
    // A cancelled job, then options the physical reader refuses: the engine never starts.
    OwnedPortraitJob cancelled = started_job();
    // The flag is raised after the job was taken out, as a cancel would do that arrives between
    // the start and the engine.
    raise_cancel_flag(cancelled.cancel);
    EXPECT_EQ(reason(run_owned_portrait_preview(std::move(cancelled), states(), kWindow, 1, 0, kFirstJob, services)),
              kPortraitPreviewCancelled);
    // The first round leaves out a required number, and the second gives the size as a number
    // where text is expected.
    for (const char* broken : {"spaceY", "size"}) {
        OwnedPortraitJob job = started_job();
        if (std::string(broken) == "spaceY") job.options.erase("spaceY");
        else job.options["size"] = 10;
        EXPECT_EQ(reason(run_owned_portrait_preview(std::move(job), states(), kWindow, 1, 0, kFirstJob, services)),
                  kPortraitPhysicalUnsupported);
    }
    EXPECT_EQ(engine_runs, 0);
    // A refusal from the start of the generation can be handed to the task in place of a job, and
    // comes back unchanged.
    EXPECT_EQ(reason(run_owned_portrait_preview(std::unexpected(std::string(kPortraitFrameNotReady)), states(), kWindow, 1,
                                                0, kFirstJob, services)),
              kPortraitFrameNotReady);

    // Whole and fractional numbers are both taken, and an option the reader has no use for, such
    // as `mirror`, does no harm.
    auto physical = read_owned_portrait_physical(
        json{{"width", 100}, {"height", 100.5}, {"diameter", 2.8}, {"holeExtra", 0}, {"gap", 0.2}, {"density", 100},
             {"spaceX", 0}, {"spaceY", 0}, {"size", "SS10"}, {"mirror", true}});
    ASSERT_TRUE(physical) << reason(physical);
    EXPECT_EQ(physical->width, 100.0);
    EXPECT_EQ(physical->gap, 0.2);
    EXPECT_EQ(reason(read_owned_portrait_physical(json::array())), kPortraitPhysicalUnsupported);
}

TEST_F(OwnedPortraitTest, GenerateStoresThePreviewAndApplyCommitsIt) {
    const std::uint64_t session = open();
    const std::string before = session_text(session, 0);
    const std::uint64_t job = begun_job(session);
    upload(job);
    auto preview = generate(job);
    ASSERT_TRUE(preview) << reason(preview);
    // The task adds the job number to the builder's reply, so the window knows which job to apply
    // or cancel.
    EXPECT_EQ((*preview)["job"], job);
    EXPECT_EQ((*preview)["stones"].size(), 30u);
    // The engine saw the whole request; nothing of the project changed yet.
    ASSERT_TRUE(engine_request);
    // The frame went through 19 base64 chunks on its way, so this equality covers the joining of
    // all of them.
    EXPECT_EQ(engine_request->rgb, test::portrait_frame());
    EXPECT_EQ(engine_request->source_sha256, sha256_hex(test::portrait_frame()));
    EXPECT_EQ(engine_request->physical.width, 100.0);
    EXPECT_EQ(engine_request->shadow_lift, 30);
    EXPECT_EQ(session_text(session, 0), before);
    // The running slot and the list entry are held just for the length of the generation. Left
    // behind, they would block the next one.
    EXPECT_TRUE(resources.running == std::nullopt);
    EXPECT_TRUE(jobs.jobs.empty());
    // A second generate: the frame is gone, so is the job.
    EXPECT_EQ(reason(generate(job)), kPortraitFrameNotReady);
    EXPECT_FALSE(live(job));

    const std::uint64_t next = begun_job(session);
    upload(next);
    ASSERT_TRUE(generate(next));
    // A foreign apply is refused without taking the preview, which is why the owner's apply right
    // after it still succeeds.
    EXPECT_EQ(reason(apply(next, "other")), kPortraitPreviewGone);
    auto snapshot = apply(next);
    ASSERT_TRUE(snapshot) << reason(snapshot);
    // The commit makes one revision that can be undone as a whole.
    EXPECT_EQ((*snapshot)["revision"], 1);
    EXPECT_EQ((*snapshot)["canUndo"], true);
    EXPECT_FALSE(live(next));
    // Apply takes the job out of the registry, so the same preview cannot be committed twice.
    EXPECT_EQ(reason(apply(next)), kPortraitPreviewGone);
    const json& document = *sessions.data.sessions.at(session).document;
    EXPECT_EQ(document["stones"].size(), 30u);
    EXPECT_TRUE(document["source"].contains("divereraraMI02"));
}

TEST_F(OwnedPortraitTest, ApplyRefusesWithoutAPreviewOrAfterAnEdit) {
    const std::uint64_t session = open();
    const std::string before = session_text(session, 0);
    const std::uint64_t early = begun_job(session);
    upload(early);
    // Apply takes the job before it looks for a preview. Coming too early therefore costs the
    // uploaded frame, and the user has to begin again.
    EXPECT_EQ(reason(apply(early)), kPortraitGenerateFirst);
    EXPECT_FALSE(live(early));
    EXPECT_EQ(session_text(session, 0), before);

    const std::uint64_t cancelled = begun_job(session);
    cancel_portrait_preview(portraits, kWindow, cancelled);
    EXPECT_EQ(reason(apply(cancelled)), kPortraitPreviewGone);

    const std::uint64_t job = begun_job(session);
    upload(job);
    ASSERT_TRUE(generate(job));
    // The preview was built on revision 0 and the session is now at 1. Committing it would
    // overwrite the edit, so apply must refuse, and the new name stays.
    rename_session(sessions.data, session, 0);
    EXPECT_EQ(reason(apply(job)), "Native document owner or revision mismatch");
    EXPECT_EQ(sessions.data.sessions.at(session).document->at("name"), "Edited");
    EXPECT_FALSE(live(job));
}

TEST_F(OwnedPortraitTest, AnApplyThatEndsAbnormallyLeavesTheProjectAndEndsTheJob) {
    const std::uint64_t session = open();
    const std::string before = session_text(session, 0);
    const std::uint64_t job = begun_job(session);
    upload(job);
    ASSERT_TRUE(generate(job));
    // The last argument is called after the job has been taken and before the project changes.
    // Throwing there shows that the fault becomes a sentence, the document stays as it was, and
    // the job is not put back.
    auto applied = apply_owned_portrait_job(states(), kWindow, job, clock.now(),
                                            [] { throw std::runtime_error("stopped after the take"); });
    EXPECT_EQ(reason(applied), kPortraitApplyUnfinished);
    EXPECT_FALSE(live(job));
    EXPECT_EQ(session_text(session, 0), before);
    EXPECT_EQ(reason(apply(job)), kPortraitPreviewGone);
}

TEST_F(OwnedPortraitTest, GenerateWaitsForOtherWorkAndKeepsTheJob) {
    const std::uint64_t job = begun_job(open());
    upload(job);
    // Another job in the running slot blocks this one, and so does a package operation whose flag
    // is raised. Both give the same sentence.
    resources.running = RunningPortraitJob{99, make_cancel_flag()};
    EXPECT_EQ(reason(generate(job)), kPortraitOperationActive);
    resources.running.reset();
    raise_cancel_flag(resources.package_operation);
    EXPECT_EQ(reason(generate(job)), kPortraitOperationActive);
    resources.package_operation->store(false);
    // Four listed jobs are the limit, so four refuse and the three further down leave room.
    for (std::uint64_t id = 1; id <= 4; ++id) jobs.jobs.emplace(id, make_cancel_flag());
    EXPECT_EQ(reason(generate(job)), kPortraitGenerationBusy);
    jobs.jobs.clear();
    // The list is nearly empty here, but it already holds this job's own number. A second entry
    // under it would make the two impossible to tell apart.
    jobs.jobs.emplace(job, make_cancel_flag());
    EXPECT_EQ(reason(generate(job)), kPortraitGenerationBusy);
    jobs.jobs.clear();
    // Three other listed jobs leave room.
    for (std::uint64_t id = 1; id <= 3; ++id) jobs.jobs.emplace(id, make_cancel_flag());
    EXPECT_EQ(engine_runs, 0);
    EXPECT_TRUE(live(job));
    // This succeeds only because the refusals above came before the frame was taken. A busy moment
    // costs the user a retry, not a new upload.
    ASSERT_TRUE(generate(job));
    // The generation removed its own entry and left the three others alone.
    EXPECT_EQ(jobs.jobs.size(), 3u);
}

TEST_F(OwnedPortraitTest, ACancelOrAnEditDuringGenerationEndsIt) {
    const std::uint64_t session = open();
    const std::uint64_t job = begun_job(session);
    upload(job);
    // Runs while the engine is at work, so the slot and the list entry can be seen in place. The
    // cancel goes through the registry like one from the window, which also shows that the
    // registry can be used during a generation.
    engine_hook = [&] {
        EXPECT_TRUE(resources.running && resources.running->job_id == job);
        EXPECT_TRUE(jobs.jobs.contains(job));
        cancel_portrait_preview(portraits, kWindow, job);
    };
    // The engine still returned a complete result. It is dropped because the flag is looked at
    // again after the engine, and neither entry, slot nor list keeps a trace.
    EXPECT_EQ(reason(generate(job)), kPortraitPreviewCancelled);
    EXPECT_TRUE(portraits.jobs.empty());
    EXPECT_FALSE(resources.running);
    EXPECT_TRUE(jobs.jobs.empty());

    const std::uint64_t edited = begun_job(session);
    upload(edited);
    // The edit moves the session to revision 1 while the job still stands on revision 0. The
    // mismatch is found at the end of generate, not first at apply.
    engine_hook = [&] { rename_session(sessions.data, session, 0); };
    EXPECT_EQ(reason(generate(edited)), "Native document owner or revision mismatch");
    EXPECT_FALSE(live(edited));

    // A failing engine, and a task that ends abnormally, end the job too.
    const std::uint64_t thrown = begun_job(session, 1);
    upload(thrown, kPortraitFrameBytes);
    engine_hook = [] { throw std::runtime_error("engine fault"); };
    // The exception does not leave generate: it becomes a sentence, the job ends and the running
    // slot is freed for the next generation.
    EXPECT_EQ(reason(generate(thrown)), kPortraitGenerationUnfinished);
    EXPECT_FALSE(live(thrown));
    EXPECT_FALSE(resources.running);
}

TEST_F(OwnedPortraitTest, CancelOfAnUnknownOrForeignJobChangesNothing) {
    const std::uint64_t job = begun_job(open());
    // Neither call has a result to check, so the proof is that the job is still found and its flag
    // is not raised.
    cancel_portrait_preview(portraits, kWindow, job + 7);
    cancel_portrait_preview(portraits, "other", job);
    EXPECT_TRUE(live(job));
    EXPECT_FALSE(is_cancelled(portraits.jobs.at(job).cancel));
}

TEST_F(OwnedPortraitTest, PoisonedLocksAnswerTheirOwnSentences) {
    const std::uint64_t session = open();
    const std::uint64_t job = begun_job(session);
    upload(job);
    // Locks are poisoned one after another and stay so. The order is chosen so that the lock under
    // test is reached before, or apart from, those already spoiled.
    poison_lock(resources.mutex);
    EXPECT_EQ(reason(generate(job)), kPortraitRuntimeUnavailable);
    poison_lock(jobs.mutex);
    // Generate looks at the portrait resources before the job list. With those poisoned the list
    // would never be reached, so a fresh set takes their place.
    PortraitJobs fresh;
    OwnedPortraitStates fresh_states{sessions, portraits, fresh, jobs};
    EXPECT_EQ(reason(generate_owned_portrait(fresh_states, kWindow, job, services)), kOwnedJobsUnavailable);
    // Both refusals came before the job was taken. This has to be asked before the registry's own
    // lock is poisoned further down.
    EXPECT_TRUE(live(job));
    poison_lock(sessions.mutex);
    EXPECT_EQ(reason(begin(begin_request(session))), kPortraitSessionsUnavailable);
    poison_lock(portraits.mutex);
    // The sessions lock is poisoned as well at this point, so the answer shows that apply goes to
    // the registry first.
    EXPECT_EQ(reason(apply(job)), kPortraitPreviewUnavailable);
    // Cancel has no reply to carry a sentence, so with a poisoned registry it must simply return
    // without throwing.
    cancel_portrait_preview(portraits, kWindow, job);  // silent
}

}  // namespace
}  // namespace corv
