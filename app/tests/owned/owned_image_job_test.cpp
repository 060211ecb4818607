#include "owned/owned_image_job.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/base64.hpp"
#include "common/manual_clock.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/reason.hpp"
#include "common/reply_text_value.hpp"
#include "owned/image_lettering_merge.hpp"
#include "owned/owned_image_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

constexpr const char* kImageJobMismatch = "Owned generation owner/job mismatch";

// A stand-in for the image generation step: the captured document with the policy's size model,
// its stones where they were (image stones stamped afresh) and one layer per palette colour; the
// projection is the real one.
std::expected<ImageRegenerationResult, std::string> regenerate_in_place(ImageRegenerationInput input) {
    if (auto c = check_image_job_cancelled(input.cancel); !c) return std::unexpected(std::move(c.error()));
    json document = *input.context.document;
    document["mixed"] = input.policy.at("model");
    json layers = color_layers_from_colors(json::array({"#112233", "#445566"}));
    if (input.policy.value("preserveCurrent181", false)) {
        for (json& layer : layers) {
            if (const json* current = find_object_with_color(document["base"]["layers"], layer)) layer = *current;
        }
    }
    document["base"]["layers"] = std::move(layers);
    auto projection = project_owned_image(input.context, document, input.cancel);
    if (!projection) return std::unexpected(std::move(projection.error()));
    ImageRegenerationResult result;
    result.layout = {{"stones", document["base"]["stones"]}, {"palette", {"#112233", "#445566"}}};
    result.preview.context = input.context;
    result.preview.radii = std::move(projection->radii);
    result.preview.report = std::move(projection->report);
    result.preview.order = input.context.order;
    result.preview.document = std::move(document);
    result.preview.cancel = input.cancel;
    return result;
}

struct ImageJobTest : ::testing::Test {
    testing::ManualClock clock;
    DocumentSessionsState sessions;
    FilledJobs jobs;
    ImageRegistry registry;
    OwnedImageServices services;
    std::function<void(ImageRegenerationResult&)> alter;  // changes the step's result before it is stored
    int regenerations = 0;

    void SetUp() override {
        services.clock = clock.source();
        services.regenerate = [this](ImageRegenerationInput input) -> std::expected<ImageRegenerationResult, std::string> {
            ++regenerations;
            auto result = regenerate_in_place(std::move(input));
            if (result && alter) alter(*result);
            return result;
        };
    }

    OwnedImageStates states() { return {sessions, jobs, registry}; }
    std::uint64_t open(const json& document = test::image_owner_project()) {
        return test::open_session(sessions.data, document, test::kOwner);
    }

    std::expected<json, std::string> begin(std::uint64_t session, StoneSizeName size = StoneSizeName::SS8,
                                           double extra = 0.2) {
        return begin_owned_image(states(), test::kOwner, image_request::Begin{session, 0, size, extra}, clock.now());
    }
    std::expected<json, std::string> begin_current(std::uint64_t session) {
        return begin_owned_image(states(), test::kOwner, image_request::BeginCurrent{session, 0}, clock.now());
    }
    std::expected<void, std::string> upload(const json& reply) {
        const std::size_t total = reply["width"].get<std::size_t>() * reply["height"].get<std::size_t>() * 4;
        std::vector<std::uint8_t> pixels(total, 255);
        for (std::size_t offset = 0; offset < total; offset += 1'048'576) {
            const std::size_t n = std::min<std::size_t>(1'048'576, total - offset);
            auto sent = append_image_chunk(states(), test::kOwner, reply["job"].get<std::uint64_t>(), offset,
                                           encode_base64(std::span(pixels).subspan(offset, n)), clock.now());
            if (!sent) return sent;
        }
        return {};
    }
    std::expected<json, std::string> generate(std::uint64_t job) {
        return test::reply_value(run_owned_image_step(states(), test::kOwner, ImageStep::generate, job, services));
    }
    std::expected<json, std::string> apply(std::uint64_t job, const std::optional<std::string>& label = {}) {
        return test::reply_value(
            run_owned_image_step(states(), test::kOwner, ImageStep::apply, job, services, label));
    }
    std::size_t listed() {
        auto guard = jobs.mutex.lock();
        return jobs.jobs.size();
    }
};

TEST(ImageJobIdentity, PageIdsAndRegistryKeys) {
    EXPECT_EQ(reason(image_registry_key(9'999'999'999'999ULL)), "Invalid native image job identity");
    EXPECT_EQ(image_registry_key(10'000'000'000'001ULL).value_or(0), 4'000'000'000'001ULL);
}

TEST(ImageJobLimits, EncodedSizes) {
    EXPECT_TRUE(check_image_snapshot_size(16'000'000));
    EXPECT_EQ(reason(check_image_snapshot_size(16'000'001)), "Native image snapshot exceeds16MB");
    EXPECT_TRUE(check_regenerated_document_size(60'000'000));
    EXPECT_EQ(reason(check_regenerated_document_size(60'000'001)), "Native regenerated document exceeds60MB");
}

TEST_F(ImageJobTest, BeginRepliesAndListsThePageId) {
    const std::uint64_t session = open();
    auto begun = begin(session);
    ASSERT_TRUE(begun) << reason(begun);
    EXPECT_EQ(begun->at("algorithm"), "owned-image-g160-v1");
    EXPECT_EQ(begun->at("schema"), 1);
    EXPECT_EQ(begun->at("session"), session);
    EXPECT_EQ(begun->at("revision"), 0);
    EXPECT_FALSE(begun->contains("preserveCurrent181"));
    const std::uint64_t job = begun->at("job").get<std::uint64_t>();
    EXPECT_EQ(job, 4'000'000'000'001ULL + kImageJobIdOffset);
    EXPECT_EQ(begun->at("options").at("size"), "SS8");
    EXPECT_EQ(begun->at("options").at("diameter"), 2.4);
    {
        auto guard = jobs.mutex.lock();
        EXPECT_TRUE(jobs.jobs.contains(job));
    }
    EXPECT_TRUE(registry.side.contains(job - kImageJobIdOffset));
    take_out_image_job(states(), test::kOwner, job);
    EXPECT_EQ(listed(), 0U);
    EXPECT_TRUE(registry.jobs.empty());
    EXPECT_TRUE(registry.side.empty());

    auto current = begin_current(session);
    ASSERT_TRUE(current) << reason(current);
    EXPECT_EQ(current->at("preserveCurrent181"), true);
    EXPECT_EQ(current->at("options").at("size"), "SS10");
    EXPECT_EQ(current->at("options").at("diameter"), 2.8);
}

TEST_F(ImageJobTest, FailedBeginsLeaveNothingBehind) {
    const std::uint64_t session = open();
    // The next key would be 9,001,199,254,740,992: its page id would pass 2^53 - 1.
    registry.counter = 9'001'199'254'740'992ULL - kOwnedGenerationFirstId;
    EXPECT_EQ(reason(begin(session)), "Native image identities exhausted");
    EXPECT_TRUE(registry.jobs.empty());
    EXPECT_TRUE(registry.side.empty());
    EXPECT_EQ(listed(), 0U);
    registry.counter = 0;

    {
        auto guard = jobs.mutex.lock();
        for (std::uint64_t id = 1; id <= 4; ++id) jobs.jobs.emplace(id, make_cancel_flag());
    }
    EXPECT_EQ(reason(begin(session)), "Native job limit reached");
    EXPECT_TRUE(registry.jobs.empty());
    EXPECT_TRUE(registry.side.empty());
}

TEST_F(ImageJobTest, BeginCurrentChecksTheRetainedImage) {
    struct Case {
        const char* name;
        void (*change)(json&);
        const char* failure;
    };
    const Case cases[] = {
        {"layer colours differing in case",
         [](json& d) {
             d["base"]["layers"][1]["color"] = "#ABCDEF";
             d["base"]["layers"][0]["color"] = "#abcdef";
         },
         "Current regeneration requires unambiguous layer visibility; project retained"},
        {"layer without hidden", [](json& d) { d["base"]["layers"][1].erase("hidden"); },
         "Current regeneration requires unambiguous layer visibility; project retained"},
        {"size SS7", [](json& d) { d["mixed"]["objects"]["image"]["size"] = "SS7"; }, "Invalid retained image size"},
        {"allowance a text", [](json& d) { d["mixed"]["objects"]["image"]["holeExtra"] = "0.2"; },
         "Missing retained image allowance"},
        {"gap below the hole's minimum", [](json& d) { d["base"]["options"]["gap"] = 0.3; },
         "Native regeneration would normalize retained physical settings; project retained"},
    };
    for (const Case& c : cases) {
        json document = test::image_owner_project();
        c.change(document);
        const std::uint64_t session = open(document);
        EXPECT_EQ(reason(begin_current(session)), c.failure) << c.name;
        EXPECT_TRUE(registry.jobs.empty()) << c.name;
        ASSERT_TRUE(close_document_session(sessions.data, test::kOwner, session, 0));
    }
    // begin never compares the physical settings: the gap is raised to the hole's minimum.
    json narrow = test::image_owner_project();
    narrow["base"]["options"]["gap"] = 0.3;
    EXPECT_TRUE(begin(open(narrow)));
}

// A stone of a Text and Effects layer would be left out of any new image: both begin forms refuse
// the project before a job exists, so no generation is run only to be refused at its merge.
TEST_F(ImageJobTest, BeginsRefuseAProjectHoldingTextAndEffectsLayers) {
    struct Case {
        const char* name;
        bool current;
        bool layered;
    };
    const Case cases[] = {
        {"begin, effect layer stone", false, true},
        {"begin current, effect layer stone", true, true},
        {"begin, no such layer", false, false},
        {"begin current, no such layer", true, false},
    };
    for (const Case& c : cases) {
        json document = test::image_owner_project();
        if (c.layered) document["base"]["stones"].push_back(test::studio_layer_stone(50, 40, 47));
        const std::uint64_t session = open(document);
        auto begun = c.current ? begin_current(session) : begin(session);
        if (c.layered) {
            EXPECT_EQ(reason(begun), kStudioLayersDropped) << c.name;
            EXPECT_TRUE(registry.jobs.empty()) << c.name;
            EXPECT_EQ(listed(), 0U) << c.name;
        } else {
            ASSERT_TRUE(begun) << c.name << ": " << reason(begun);
            take_out_image_job(states(), test::kOwner, begun->at("job").get<std::uint64_t>());
        }
        ASSERT_TRUE(close_document_session(sessions.data, test::kOwner, session, 0)) << c.name;
    }
    EXPECT_EQ(regenerations, 0);
}

TEST_F(ImageJobTest, RetainedLetteringInOriginalColourMode) {
    json document = test::image_owner_project();
    document["integration"]["color"] = {{"mode", "original"}, {"cap", 8}, {"nativeColorProfile70z", "v8-rounded-static-rgb-v1"}};
    // Text stones made under the project's settings, in their text's colour, can be carried over.
    document["typography"]["objects"][0]["color"] = "#445566";
    json stale = document;
    for (json& stone : document["base"]["stones"]) {
        if (stone.contains("text65")) stone["textPhysical65"] = "[100,80,2.4,0.2,0.6,100,0,0]";
    }
    for (json& stone : stale["base"]["stones"]) {
        if (stone.contains("text65")) stone["textPhysical65"] = "[100,80,2.4,0.25,0.6,100,0,0]";
    }
    EXPECT_EQ(reason(begin(open(stale))),
              "Original Image Colors needs native glyph regeneration for this text; existing project retained");
    EXPECT_TRUE(registry.jobs.empty());
    auto carried = begin(open(document));
    EXPECT_TRUE(carried) << reason(carried);
    // Without text objects there is nothing to carry over.
    json plain = test::image_owner_project(40, 0, false);
    plain["integration"] = document["integration"];
    auto begun = begin(open(plain));
    EXPECT_TRUE(begun) << reason(begun);
}

TEST_F(ImageJobTest, RegenerateAndApply) {
    const std::uint64_t session = open();
    const std::string before = session_document_text(sessions.data, test::kOwner, session, 0).value_or("");
    auto begun = begin(session);
    ASSERT_TRUE(begun) << reason(begun);
    const std::uint64_t job = begun->at("job").get<std::uint64_t>();
    ASSERT_TRUE(upload(*begun));
    auto preview = generate(job);
    ASSERT_TRUE(preview) << reason(preview);
    EXPECT_EQ(preview->at("algorithm"), "owned-image-g160-v1");
    EXPECT_EQ(preview->at("job"), job);
    EXPECT_EQ(preview->at("canApply"), true);
    EXPECT_EQ(preview->at("visible"), json::array({true, true}));
    EXPECT_EQ(preview->at("palette"), json::array({"#112233", "#445566"}));
    const json& radii = preview->at("radii");
    ASSERT_EQ(radii.size(), 46U);
    EXPECT_EQ(radii[0], 1.3);   // SS8 (2.4 mm) + 0.2
    EXPECT_EQ(radii[45], 1.3);  // the lettering's own SS8 owner
    EXPECT_EQ(preview->at("model").at("objects").at("image").at("size"), "SS8");

    auto applied = apply(job, "regenerate image");
    ASSERT_TRUE(applied) << reason(applied);
    EXPECT_EQ(applied->at("revision"), 1);
    EXPECT_EQ(applied->at("undoLabel"), "regenerate image");  // the page's name for the step
    EXPECT_EQ(listed(), 0U);
    EXPECT_TRUE(registry.jobs.empty());
    EXPECT_TRUE(registry.side.empty());
    auto after = session_document_text(sessions.data, test::kOwner, session, 1);
    ASSERT_TRUE(after) << reason(after);
    EXPECT_NE(*after, before);
    EXPECT_EQ(json::parse(*after)["mixed"]["objects"]["image"]["holeDiameter70s"], 2.6);
    EXPECT_EQ(reason(generate(job)), kImageJobMismatch);
}

// A generate that leaves by an exception answers the task's failure and ends the job as any failed
// generate does, instead of leaving it listed and busy: in the regeneration (memory it could not
// have), and as its result is stored under the registry lock (here the clock fails there, as no
// memory for the reply would), where the lock must stay usable for the job to be taken out.
TEST_F(ImageJobTest, AGenerateThatThrowsEndsTheJob) {
    for (const bool in_store : {false, true}) {
        SCOPED_TRACE(in_store ? "storing the result" : "regenerating");
        const std::uint64_t session = open();
        auto begun = begin(session);
        ASSERT_TRUE(begun) << reason(begun);
        ASSERT_TRUE(upload(*begun));
        bool clock_fails = false;
        services.clock = [&clock_fails, inner = clock.source()] {
            if (clock_fails) throw std::runtime_error("the clock failed");
            return inner();
        };
        alter = [&](ImageRegenerationResult&) {
            if (!in_store) throw std::bad_alloc();
            clock_fails = true;  // the next reading is the store's
        };
        std::expected<json, std::string> answer;
        ASSERT_NO_THROW(answer = generate(begun->at("job").get<std::uint64_t>()));
        EXPECT_EQ(reason(answer), kGenerationTaskFailed);
        EXPECT_FALSE(registry.mutex.poisoned());
        EXPECT_EQ(listed(), 0U);
        EXPECT_TRUE(registry.jobs.empty());
        EXPECT_TRUE(registry.side.empty());
    }
}

TEST_F(ImageJobTest, LifecycleRefusalsEndTheJob) {
    const std::uint64_t session = open();
    {  // a chunk one character too long
        auto begun = begin(session);
        ASSERT_TRUE(begun) << reason(begun);
        const std::uint64_t job = begun->at("job").get<std::uint64_t>();
        const std::string longest = encode_base64(std::vector<std::uint8_t>(1'048'576, 255));
        ASSERT_EQ(longest.size(), 1'398'104U);
        ASSERT_TRUE(append_image_chunk(states(), test::kOwner, job, 0, longest, clock.now()));
        EXPECT_EQ(reason(append_image_chunk(states(), test::kOwner, job, 1'048'576, longest + "A", clock.now())),
                  "Invalid bounded preview source chunk");
        EXPECT_EQ(reason(generate(job)), kImageJobMismatch);
        EXPECT_EQ(listed(), 0U);
    }
    {  // generate twice
        auto begun = begin(session);
        ASSERT_TRUE(begun) << reason(begun);
        const std::uint64_t job = begun->at("job").get<std::uint64_t>();
        ASSERT_TRUE(upload(*begun));
        ASSERT_TRUE(generate(job));
        EXPECT_EQ(reason(generate(job)), "Native image preview ready/applying; no queue created");
        EXPECT_EQ(reason(apply(job)), kImageJobMismatch);
        EXPECT_TRUE(registry.side.empty());
    }
    {  // apply first
        auto begun = begin(session);
        ASSERT_TRUE(begun) << reason(begun);
        const std::uint64_t job = begun->at("job").get<std::uint64_t>();
        EXPECT_EQ(reason(apply(job)), "Preview native image regeneration first");
        EXPECT_EQ(reason(append_image_chunk(states(), test::kOwner, job, 0, "AAAA", clock.now())), kImageJobMismatch);
        EXPECT_EQ(listed(), 0U);
    }
    take_out_image_job(states(), test::kOwner, 12'345'678'901'234ULL);  // unknown: nothing happens
    take_out_image_job(states(), test::kOwner, 5);
}

TEST_F(ImageJobTest, PreviewReplyFollowsTheReport) {
    const std::uint64_t session = open();
    struct Case {
        const char* name;
        std::function<void(ImageRegenerationResult&)> alter;
        bool current;
        bool can_apply;
        json visible;
    };
    const Case cases[] = {
        {"passing", nullptr, false, true, json::array({true, true})},
        {"one stone unchecked", [](ImageRegenerationResult& r) { r.preview.report["checked"] = 45; }, false, false,
         json::array({true, true})},
        {"cut short", [](ImageRegenerationResult& r) { r.preview.report["truncated"] = true; }, false, false,
         json::array({true, true})},
        {"current layers",
         [](ImageRegenerationResult& r) {
             r.preview.document["base"]["layers"][0]["hidden"] = true;
             r.preview.document["base"]["layers"][1].erase("hidden");
         },
         true, true, json::array({false, true})},
        {"begin shows every colour",
         [](ImageRegenerationResult& r) { r.preview.document["base"]["layers"][0]["hidden"] = true; }, false, true,
         json::array({true, true})},
    };
    for (const Case& c : cases) {
        alter = c.alter;
        auto begun = c.current ? begin_current(session) : begin(session);
        ASSERT_TRUE(begun) << c.name << ": " << reason(begun);
        const std::uint64_t job = begun->at("job").get<std::uint64_t>();
        ASSERT_TRUE(upload(*begun)) << c.name;
        auto preview = generate(job);
        ASSERT_TRUE(preview) << c.name << ": " << reason(preview);
        EXPECT_EQ(preview->at("canApply"), c.can_apply) << c.name;
        EXPECT_EQ(preview->at("visible"), c.visible) << c.name;
        take_out_image_job(states(), test::kOwner, job);
    }
}

TEST_F(ImageJobTest, ApplyChecks) {
    const std::uint64_t session = open();
    auto begun = begin(session);
    ASSERT_TRUE(begun) << reason(begun);
    ASSERT_TRUE(upload(*begun));
    ASSERT_TRUE(generate(begun->at("job").get<std::uint64_t>()));
    ImagePreview stored;
    {
        auto taken = take_image_preview(registry, test::kOwner, begun->at("job").get<std::uint64_t>(), clock.now());
        ASSERT_TRUE(taken) << reason(taken);
        stored = std::move(*taken);
    }
    EXPECT_TRUE(check_image_apply(stored));

    ImagePreview failed = stored;
    failed.report["pass"] = false;
    EXPECT_EQ(reason(check_image_apply(failed)), "Final native mixed image geometry refused");

    ImagePreview overlapping = stored;
    overlapping.document["base"]["stones"][1]["x"] = 6.0;
    EXPECT_EQ(reason(check_image_apply(overlapping)), "Final native mixed image geometry refused");

    ImagePreview cancelled = stored;
    cancelled.cancel = make_cancel_flag();
    raise_cancel_flag(cancelled.cancel);
    EXPECT_EQ(reason(check_image_apply(cancelled)), "Native image regeneration cancelled");
}

TEST(ImageRequestReader, OperationsAndKeys) {
    struct Case {
        const char* text;
        bool read;
    };
    const Case cases[] = {
        {R"({"operation":"begin","session":1,"revision":0,"target":"SS8","extra":0.2})", true},
        {R"({"session":1,"operation":"begin_current","revision":0})", true},
        {R"({"operation":"begin","session":1,"revision":0,"target":"SS8"})", false},
        {R"({"operation":"begin","session":1,"revision":0,"target":"SS7","extra":0.2})", false},
        {R"({"operation":"begin","session":1,"revision":0,"target":"SS8","extra":0.2,"color":"#000000"})", false},
        {R"({"operation":"chunk","job":10000000000001,"offset":0,"chunk":"AAAA"})", true},
        {R"({"operation":"generate","job":10000000000001})", true},
        {R"({"operation":"apply","job":10000000000001})", true},
        {R"({"operation":"cancel","job":1})", true},
        {R"({"operation":"preview","job":1})", false},
    };
    for (const Case& c : cases) {
        auto request = read_owned_image_request(json::parse(c.text));
        EXPECT_EQ(request.has_value(), c.read) << c.text << ": " << reason(request);
    }
}

}  // namespace
}  // namespace corv
