#include "owned/owned_colors_job.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/base64.hpp"
#include "common/manual_clock.hpp"
#include "common/json_equal.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/reason.hpp"
#include "common/reply_text_value.hpp"
#include "document/read_model_fixtures.hpp"
#include "owned/job_limit_check.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;
using namespace std::chrono_literals;

constexpr const char* kMismatch = "Native reviewed color owner/job mismatch";

// The retained mixed fixture with imported artwork, in a frame of `width` x `height` mm. Each stone
// remembers the other layer's colour as its colour before automatic colouring, so a legacy review
// changes every stone.
json colors_project(double width = 100, double height = 80) {
    json document = test::mixed_project(3);
    json& base = document["base"];
    base["options"]["width"] = width;
    base["options"]["height"] = height;
    base["source"] = {{"type", "image"}, {"data", "data:image/png;base64,AAAA"}};
    for (std::size_t i = 0; i < base["stones"].size(); ++i) {
        base["stones"][i]["legacyHex70"] = i % 2 == 0 ? "#445566" : "#112233";
    }
    return document;
}

// A project-name change committed by the user while a job runs.
ProjectTransaction user_edit_transaction(const DocumentSessions& sessions, std::uint64_t session, std::uint64_t revision,
                                         const std::string& name) {
    auto transaction = test::project_rename(sessions, name, test::kOwner, session, revision);
    EXPECT_TRUE(transaction) << reason(transaction);
    return std::move(*transaction);
}

OwnedColorParams params(OwnedColorMode mode = OwnedColorMode::legacy, std::uint64_t cap = 8) {
    return OwnedColorParams{mode, cap};
}

// A document with the colour members left out of every stone, and base.layers and
// integration.color left out; member order kept.
nlohmann::ordered_json without_color_members(const std::string& text) {
    auto document = nlohmann::ordered_json::parse(text);
    for (auto& stone : document["base"]["stones"]) {
        for (const char* name : {"color", "legacyHex70", "autoColor70"}) stone.erase(name);
    }
    document["base"].erase("layers");
    document["integration"].erase("color");
    return document;
}

struct ColorJobTest : ::testing::Test {
    testing::ManualClock clock;
    DocumentSessionsState sessions;
    std::shared_ptr<FilledJobs> jobs = std::make_shared<FilledJobs>();
    std::shared_ptr<ColorJobRegistry> registry = std::make_shared<ColorJobRegistry>();
    std::atomic<bool> preparing{false};
    OwnedColorsServices services;

    void SetUp() override { services.clock = clock.source(); }

    OwnedColorsStates states() { return {sessions, *jobs, *registry, preparing}; }
    std::uint64_t open(const json& document = colors_project(), const std::string& owner = test::kOwner) {
        return test::open_session(sessions.data, document, owner);
    }
    std::expected<json, std::string> begin(std::uint64_t session, OwnedColorParams p = params(),
                                           std::uint64_t revision = 0, const std::string& owner = test::kOwner) {
        return begin_owned_colors(states(), owner, session, revision, p, services);
    }
    // Sends every byte of a frame in one colour, in chunks of 65,536 bytes; the number of chunks.
    std::expected<std::size_t, std::string> upload(const json& plan) {
        const std::size_t total = plan["expected"];
        std::vector<std::uint8_t> pixels(total);
        for (std::size_t i = 0; i < total; i += 4) {
            pixels[i] = 200, pixels[i + 1] = 30, pixels[i + 2] = 40, pixels[i + 3] = 255;
        }
        std::size_t chunks = 0;
        for (std::size_t offset = 0; offset < total; offset += kOwnedColorsChunkBytes, ++chunks) {
            const std::size_t n = std::min(kOwnedColorsChunkBytes, total - offset);
            auto sent = chunk(plan["job"], offset, encode_base64(std::span(pixels).subspan(offset, n)));
            if (!sent) return std::unexpected(sent.error());
        }
        return chunks;
    }
    std::expected<void, std::string> chunk(std::uint64_t job, std::uint64_t offset, const std::string& text) {
        return append_owned_colors_chunk(states(), test::kOwner, job, offset, text, clock.now());
    }
    // As the command runs the steps: what a step hands back goes after its answer.
    std::expected<json, std::string> generate(std::uint64_t job) {
        OwnedColorsLeftovers leftovers;
        auto reply = generate_owned_colors(states(), test::kOwner, job, services, &leftovers);
        left_by_generate = leftovers.values.size();
        return reply;
    }
    std::expected<json, std::string> apply(std::uint64_t job) {
        OwnedColorsLeftovers leftovers;
        auto reply = test::reply_value(apply_owned_colors(states(), test::kOwner, job, services, &leftovers));
        left_by_apply = leftovers.values.size();
        return reply;
    }
    std::size_t left_by_generate = 0, left_by_apply = 0;
    std::string text(std::uint64_t session, std::uint64_t revision) {
        auto t = session_document_text(sessions.data, test::kOwner, session, revision);
        EXPECT_TRUE(t) << reason(t);
        return t.value_or("");
    }
    void expect_no_jobs() {
        EXPECT_TRUE(registry->jobs.empty());
        EXPECT_TRUE(jobs->jobs.empty());
    }
};

TEST_F(ColorJobTest, LegacyRoundTripChangesOnlyColorsAndUndoRestoresTheText) {
    const std::uint64_t session = open();
    const std::string before = text(session, 0);
    const json before_document = *sessions.data.sessions.at(session).document;
    auto plan = begin(session);
    ASSERT_TRUE(plan) << reason(plan);
    std::vector<std::string> keys;
    for (auto it = plan->begin(); it != plan->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"algorithm", "config", "expected", "height", "job", "revision", "schema",
                                              "session", "width"}));
    EXPECT_EQ((*plan)["job"], kOwnedColorsFirstId);
    EXPECT_EQ((*plan)["expected"], 0u);
    EXPECT_EQ((*plan)["config"], (json{{"cap", 8}, {"mode", "legacy"}}));
    EXPECT_TRUE(jobs->jobs.contains(kOwnedColorsFirstId));

    const std::uint64_t job = (*plan)["job"];
    auto preview = generate(job);
    ASSERT_TRUE(preview) << reason(preview);
    EXPECT_EQ((*preview)["radii"], json::array({1.5, 1.5, 1.5}));
    EXPECT_EQ((*preview)["palette"].size(), (*preview)["visible"].size());
    EXPECT_EQ((*preview)["job"], job);
    EXPECT_EQ((*preview)["canApply"], true);
    EXPECT_EQ((*preview)["model"], test::mixed_size_record());

    auto snapshot = apply(job);
    ASSERT_TRUE(snapshot) << reason(snapshot);
    EXPECT_EQ((*snapshot)["revision"], 1u);
    // The policy's spent input and the result holding the captured project are released by the
    // caller, after the answer.
    EXPECT_EQ(left_by_generate, 1u);
    EXPECT_EQ(left_by_apply, 1u);
    expect_no_jobs();
    EXPECT_EQ(reason(apply(job)), kMismatch);
    EXPECT_EQ(left_by_apply, 0u);

    const std::string after = text(session, 1);
    EXPECT_NE(after, before);
    EXPECT_EQ(without_color_members(after), without_color_members(before));
    // Every stone shows its legacy colour, and remembers it as the policy's colour.
    const json base = json::parse(after)["base"];
    for (const json& stone : base["stones"]) {
        EXPECT_EQ(base["layers"][stone["color"].get<std::size_t>()]["color"], stone["legacyHex70"]);
        EXPECT_EQ(stone["autoColor70"], stone["legacyHex70"]);
    }

    // The job read the project where the session holds it: undo and redo of its entry give back
    // both documents exactly and the texts byte for byte.
    DocumentSession& held = sessions.data.sessions.at(session);
    const json after_document = *held.document;
    // The snapshot's text reuses the recoloured stones' text written at generate.
    EXPECT_TRUE(held.shared_stones);
    EXPECT_EQ(after, *encode_ordered_project_json(*held.document, &held.order));
    ProjectTransaction undo{TransactionOperation::undo, held.undo.back(), test::kOwner, session, 1};
    ASSERT_TRUE(commit_project_transaction(sessions.data, std::move(undo), make_cancel_flag()));
    EXPECT_EQ(text(session, 2), before);
    EXPECT_TRUE(json_equal_exact(*held.document, before_document));
    EXPECT_EQ(*encode_ordered_project_json(*held.document, &held.order), before);
    ProjectTransaction redo{TransactionOperation::redo, held.redo.back(), test::kOwner, session, 2};
    ASSERT_TRUE(commit_project_transaction(sessions.data, std::move(redo), make_cancel_flag()));
    EXPECT_EQ(text(session, 3), after);
    EXPECT_TRUE(json_equal_exact(*sessions.data.sessions.at(session).document, after_document));
}

TEST_F(ColorJobTest, OriginalUploadInChunksOfTheFrame) {
    const std::uint64_t session = open(colors_project(300, 150));
    auto plan = begin(session, params(OwnedColorMode::original, 4));
    ASSERT_TRUE(plan) << reason(plan);
    EXPECT_EQ((*plan)["width"], 1000u);
    EXPECT_EQ((*plan)["height"], 500u);
    EXPECT_EQ((*plan)["expected"], 2'000'000u);
    EXPECT_TRUE((*plan)["config"]["nativeColorProfile70z"].is_string());
    const std::uint64_t job = (*plan)["job"];
    // 30 chunks of 65,536 bytes and one of 33,920.
    EXPECT_EQ(reason(generate(job)), "Native reviewed color upload/metrics incomplete or work already active");
    expect_no_jobs();

    plan = begin(session, params(OwnedColorMode::original, 4));
    ASSERT_TRUE(plan) << reason(plan);
    auto chunks = upload(*plan);
    ASSERT_TRUE(chunks) << reason(chunks);
    EXPECT_EQ(*chunks, 31u);
    auto preview = generate((*plan)["job"]);
    ASSERT_TRUE(preview) << reason(preview);
    EXPECT_EQ((*preview)["stones"].size(), 3u);
    EXPECT_EQ(reason(generate((*plan)["job"])),
              "Native reviewed color upload/metrics incomplete or work already active");
    expect_no_jobs();
}

TEST_F(ColorJobTest, RefusedChunksEndTheJob) {
    const std::vector<std::uint8_t> bytes(65'536, 7);
    const std::string full = encode_base64(bytes);
    struct Case {
        const char* name;
        OwnedColorMode mode;
        std::uint64_t offset;
        std::string text;
        const char* failure;
    };
    const Case cases[] = {
        {"wrong offset", OwnedColorMode::original, 4, full, "Native reviewed color upload offset/state mismatch"},
        {"one character too long", OwnedColorMode::original, 0, full + "A",
         "Native reviewed color upload offset/state mismatch"},
        {"empty", OwnedColorMode::original, 0, "", "Native reviewed color upload exceeds bounded frame"},
        {"legacy job", OwnedColorMode::legacy, 0, "AAAA", "Native reviewed color upload exceeds bounded frame"},
        {"not base64", OwnedColorMode::original, 0, "A$AA", nullptr},
    };
    const std::uint64_t session = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = begin(session, params(c.mode));
        ASSERT_TRUE(plan) << reason(plan);
        const std::uint64_t job = (*plan)["job"];
        auto sent = chunk(job, c.offset, c.text);
        ASSERT_FALSE(sent);
        if (c.failure != nullptr) {
            EXPECT_EQ(sent.error(), c.failure);
        }
        expect_no_jobs();
        EXPECT_EQ(reason(chunk(job, 0, full)), kMismatch);
    }
}

TEST_F(ColorJobTest, AChunkPastTheFrameEndsTheJob) {
    // 100 x 80 mm: a frame of 1000 x 800, 3,200,000 bytes; the last full chunk would pass the end.
    const std::uint64_t session = open();
    auto plan = begin(session, params(OwnedColorMode::original));
    ASSERT_TRUE(plan) << reason(plan);
    EXPECT_EQ((*plan)["expected"], 3'200'000u);
    const std::uint64_t job = (*plan)["job"];
    const std::vector<std::uint8_t> bytes(65'536, 7);
    std::uint64_t offset = 0;
    for (; offset + 65'536 <= 3'200'000; offset += 65'536) ASSERT_TRUE(chunk(job, offset, encode_base64(bytes)));
    EXPECT_EQ(reason(chunk(job, offset, encode_base64(bytes))), "Native reviewed color upload exceeds bounded frame");
    expect_no_jobs();
}

TEST_F(ColorJobTest, LimitsIdentitiesAndLifetime) {
    const std::uint64_t a = open();
    const std::uint64_t b = open();
    const std::uint64_t c = open();
    auto first = begin(a);
    ASSERT_TRUE(first) << reason(first);
    EXPECT_EQ((*first)["job"], kOwnedColorsFirstId);
    EXPECT_EQ(reason(begin(a)), "Native reviewed color resident/duplicate job limit");
    auto second = begin(b);
    ASSERT_TRUE(second) << reason(second);
    EXPECT_EQ(reason(begin(c)), "Native reviewed color resident/duplicate job limit");
    // The resident rule refuses before an identity is drawn.
    EXPECT_EQ((*second)["job"], kOwnedColorsFirstId + 1);

    // Another window's job, and a cancel of it or of an unknown job, change nothing.
    EXPECT_EQ(reason(generate_owned_colors(states(), "other", (*first)["job"], services)), kMismatch);
    cancel_owned_colors(states(), "other", (*first)["job"]);
    cancel_owned_colors(states(), test::kOwner, 1);
    EXPECT_EQ(registry->jobs.size(), 2u);

    // 120 s after begin the job is gone for every step, stored preview or not; nothing renews it.
    ASSERT_TRUE(generate((*first)["job"]));
    clock.advance(119'999ms);
    cancel_owned_colors(states(), test::kOwner, (*second)["job"]);
    clock.advance(1ms);
    EXPECT_EQ(reason(apply((*first)["job"])), "Native reviewed color job cancelled or expired");
    expect_no_jobs();

    // The sweep removes an expired entry and its listing, but not a newer listing under that id.
    auto idle = begin(a, params(), 0);
    ASSERT_TRUE(idle) << reason(idle);
    const std::uint64_t idle_id = (*idle)["job"];
    clock.advance(120s);
    const CancelFlag newer = make_cancel_flag();
    jobs->jobs[idle_id] = newer;
    SweepOptions options;
    options.table = jobs;
    EXPECT_EQ(sweep_job_registry_once(*registry, options, clock.now()).removed, 1u);
    EXPECT_TRUE(registry->jobs.empty());
    ASSERT_TRUE(jobs->jobs.contains(idle_id));
    EXPECT_EQ(jobs->jobs.at(idle_id), newer);
    jobs->jobs.clear();

    // Four listed jobs of any kind: nothing is registered and no identity is drawn.
    test::expect_begin_refused_at_job_limit(*jobs, *registry, [&] { return begin(c); });
}

TEST_F(ColorJobTest, BeginChecksTheProjectAndSizesTheFrame) {
    using Change = void (*)(json&);
    struct Case {
        const char* name;
        Change change;
        OwnedColorParams params;
        const char* failure;  // nullptr: begins
        std::uint64_t width = 0, height = 0, expected = 0;
    };
    const char* retained = "Native reviewed colors need a retained mixed project and cap4,6or8";
    const char* geometry = "Reviewed colors require valid complete cutting geometry";
    const Case cases[] = {
        {"another envelope", [](json& d) { d["format"] = "Corvenstead70BDevelopment"; }, params(), retained},
        {"cap 5", [](json&) {}, params(OwnedColorMode::legacy, 5), retained},
        {"cap 6", [](json&) {}, params(OwnedColorMode::legacy, 6), nullptr, 1000, 800, 0},
        {"original on lettering", [](json& d) { d["base"]["source"]["type"] = "text"; },
         params(OwnedColorMode::original), "Import source artwork before Original Image Colors"},
        {"legacy on lettering", [](json& d) { d["base"]["source"]["type"] = "text"; }, params(), nullptr, 1000, 800, 0},
        {"original, 300 x 150", [](json& d) { d["base"]["options"]["width"] = 300, d["base"]["options"]["height"] = 150; },
         params(OwnedColorMode::original), nullptr, 1000, 500, 2'000'000},
        {"original, 150 x 300", [](json& d) { d["base"]["options"]["width"] = 150, d["base"]["options"]["height"] = 300; },
         params(OwnedColorMode::original), nullptr, 500, 1000, 2'000'000},
        {"two overlapping stones", [](json& d) { d["base"]["stones"][1]["x"] = 6.0; }, params(), geometry},
        {"clusters a string",
         [](json& d) { d["base"]["source"]["colorSettings"] = {{"clusters", "none"}}; }, params(),
         "Invalid retained manual color groups; project retained"},
        {"clusters null", [](json& d) { d["base"]["source"]["colorSettings"] = {{"clusters", nullptr}}; }, params(),
         nullptr, 1000, 800, 0},
        {"snapshot over 16 MB", [](json& d) { d["base"]["name"] = std::string(16'000'000, 'n'); }, params(),
         "Native reviewed color snapshot exceeds16MB"},
        {"no whole-design policy", [](json& d) { d["integration"].erase("color"); }, params(),
         "Unsupported retained whole-design color policy"},
        // Recolouring no stones would leave no layer, which no project may be saved or committed with.
        {"no stones", [](json& d) { d["base"]["stones"] = json::array(); }, params(), "Native reviewed colors need existing stones"},
        {"no stones, original", [](json& d) { d["base"]["stones"] = json::array(); }, params(OwnedColorMode::original),
         "Native reviewed colors need existing stones"},
        // Every other refusal of the project comes first.
        {"no stones, original on lettering",
         [](json& d) { d["base"]["stones"] = json::array(), d["base"]["source"]["type"] = "text"; },
         params(OwnedColorMode::original), "Import source artwork before Original Image Colors"},
        {"no stones, clusters a string",
         [](json& d) { d["base"]["stones"] = json::array(), d["base"]["source"]["colorSettings"] = {{"clusters", "none"}}; },
         params(), "Invalid retained manual color groups; project retained"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t session = open();
        ASSERT_NE(session, 0u);
        c.change(test::live_document(sessions.data, session));
        auto plan = begin(session, c.params);
        if (c.failure != nullptr) {
            EXPECT_EQ(reason(plan), c.failure);
        } else {
            ASSERT_TRUE(plan) << reason(plan);
            EXPECT_EQ((*plan)["width"], c.width);
            EXPECT_EQ((*plan)["height"], c.height);
            EXPECT_EQ((*plan)["expected"], c.expected);
            cancel_owned_colors(states(), test::kOwner, (*plan)["job"]);
        }
        expect_no_jobs();
        ASSERT_TRUE(close_document_session(sessions.data, test::kOwner, session, 0));
    }
}

TEST_F(ColorJobTest, OneBeginBodyAtATime) {
    const std::uint64_t a = open();
    const std::uint64_t b = open();
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    services.hooks.in_begin = [&] {
        entered.set_value();
        released.wait();
    };
    auto first = std::async(std::launch::async, [&] { return begin(a); });
    entered.get_future().wait();
    services.hooks.in_begin = nullptr;
    EXPECT_EQ(reason(begin(b)), "Native reviewed color preparation already active");
    release.set_value();
    EXPECT_TRUE(first.get());
    // The flag is clear again after a refused body too.
    EXPECT_FALSE(begin(a, params(OwnedColorMode::legacy, 5)));
    EXPECT_TRUE(begin(b));
}

// Stones of one member order share their recoloured order; a stone of another order keeps its own:
// every member stays where it was and the new colour member follows the others.
TEST_F(ColorJobTest, EachStoneKeepsItsOwnMemberOrder) {
    std::string before = test::compact(colors_project());
    const std::size_t id = before.find(R"("id70a":"s70a-3")");
    ASSERT_NE(id, std::string::npos);
    const std::size_t from = before.rfind('{', id);
    const std::size_t to = before.find('}', id) + 1;
    const auto third = nlohmann::ordered_json::parse(before.substr(from, to - from));
    nlohmann::ordered_json reversed = nlohmann::ordered_json::object();
    std::vector<std::string> keys;
    for (auto it = third.begin(); it != third.end(); ++it) keys.push_back(it.key());
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) reversed[*key] = third[*key];
    before.replace(from, to - from, reversed.dump());
    auto parsed = parse_native_document(test::kOwner, before);
    ASSERT_TRUE(parsed) << reason(parsed);
    auto session = insert_document_session(sessions.data, std::move(*parsed));
    ASSERT_TRUE(session) << reason(session);

    auto plan = begin(*session);
    ASSERT_TRUE(plan) << reason(plan);
    ASSERT_TRUE(generate((*plan)["job"]));
    ASSERT_TRUE(apply((*plan)["job"]));
    const std::string after = text(*session, 1);
    EXPECT_EQ(without_color_members(after), without_color_members(before));
    const auto stones = nlohmann::ordered_json::parse(after)["base"]["stones"];
    ASSERT_EQ(stones.size(), 3u);
    for (std::size_t i = 0; i < stones.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<std::string> order;
        for (auto it = stones[i].begin(); it != stones[i].end(); ++it) order.push_back(it.key());
        EXPECT_EQ(order.back(), "autoColor70");
        EXPECT_EQ(order.front(), i == 2 ? keys.back() : "color");
    }
}

// An apply that leaves by an exception (here before its commit, as memory it could not have would)
// answers the task's failure and still ends the job, as every apply does.
TEST_F(ColorJobTest, AnApplyThatThrowsEndsTheJob) {
    const std::uint64_t session = open();
    auto plan = begin(session);
    ASSERT_TRUE(plan) << reason(plan);
    ASSERT_TRUE(generate((*plan)["job"]));
    services.hooks.before_commit = [] { throw std::bad_alloc(); };
    std::expected<json, std::string> answer;
    ASSERT_NO_THROW(answer = apply((*plan)["job"]));
    EXPECT_EQ(reason(answer), kGenerationTaskFailed);
    expect_no_jobs();
}

// A generate whose result cannot be kept (here the clock fails as the result is stored, as no memory
// for the reply would) ends the job like any other failure: the registry's lock stays usable, so the
// job is taken out instead of staying listed among the program's four.
TEST_F(ColorJobTest, AGenerateWhoseResultCannotBeKeptEndsTheJob) {
    const std::uint64_t session = open();
    auto plan = begin(session);
    ASSERT_TRUE(plan) << reason(plan);
    ASSERT_TRUE(upload(*plan));
    int reads = 0;
    services.clock = [&reads, inner = clock.source()] {
        if (++reads == 3) throw std::runtime_error("the clock failed");  // the third: the result stored
        return inner();
    };
    std::expected<json, std::string> answer;
    ASSERT_NO_THROW(answer = generate((*plan)["job"]));
    EXPECT_EQ(reason(answer), kGenerationTaskFailed);
    EXPECT_FALSE(registry->mutex.poisoned());
    expect_no_jobs();
}

TEST_F(ColorJobTest, EditsAfterGenerateOrBeforeTheCommitKeepTheEdit) {
    // An edit between generate and apply.
    const std::uint64_t session = open();
    auto plan = begin(session);
    ASSERT_TRUE(plan) << reason(plan);
    ASSERT_TRUE(generate((*plan)["job"]));
    ASSERT_TRUE(commit_project_transaction(sessions.data, user_edit_transaction(sessions.data, session, 0, "Edited"), make_cancel_flag()));
    const std::string edited = text(session, 1);
    EXPECT_EQ(reason(apply((*plan)["job"])), "Native document owner or revision mismatch");
    EXPECT_EQ(text(session, 1), edited);
    expect_no_jobs();

    // An edit between the prepared transaction and its commit: the commit refuses it.
    plan = begin(session, params(), 1);
    ASSERT_TRUE(plan) << reason(plan);
    ASSERT_TRUE(generate((*plan)["job"]));
    services.hooks.before_commit = [&] {
        ASSERT_TRUE(commit_project_transaction(sessions.data, user_edit_transaction(sessions.data, session, 1, "Later"),
                                               make_cancel_flag()));
    };
    EXPECT_EQ(reason(apply((*plan)["job"])), "Native document owner or revision mismatch");
    EXPECT_EQ(json::parse(text(session, 2))["base"]["name"], "Later");
    EXPECT_EQ(json::parse(text(session, 2))["base"]["stones"], json::parse(edited)["base"]["stones"]);
    expect_no_jobs();
}

// Apply takes the verdict of generate's check only while the stored result holds the very values
// that check read and the session the very document the job began from; after any change the gate
// runs in full.
TEST_F(ColorJobTest, ApplyChecksInFullAfterAnyChange) {
    const std::uint64_t session = open();
    const std::string before = text(session, 0);
    auto stored = [&](std::uint64_t job) { return registry->jobs.at(job).state->result; };
    auto unchanged = [&](const OwnedColorsResult& result) {
        auto guard = lock_document_sessions(sessions);
        EXPECT_TRUE(guard);
        return color_job_session_unchanged(sessions.data, result);
    };

    // The stored document replaced by one whose first two stones share a place.
    auto plan = begin(session);
    ASSERT_TRUE(plan) << reason(plan);
    std::uint64_t job = (*plan)["job"];
    ASSERT_TRUE(generate(job));
    std::shared_ptr<OwnedColorsResult> result = stored(job);
    EXPECT_TRUE(color_layout_check_covers(*result));
    EXPECT_TRUE(unchanged(*result));
    auto overlapping = std::make_shared<json>(*result->document);
    json& stones = (*overlapping)["base"]["stones"];
    stones[1]["x"] = stones[0]["x"];
    stones[1]["y"] = stones[0]["y"];
    result->document = overlapping;
    EXPECT_FALSE(color_layout_check_covers(*result));
    EXPECT_EQ(reason(apply(job)), "Reviewed colors require valid complete cutting geometry");
    EXPECT_EQ(text(session, 0), before);
    expect_no_jobs();

    // An edit committed meanwhile: the session holds another document, whatever the result holds.
    plan = begin(session);
    ASSERT_TRUE(plan) << reason(plan);
    job = (*plan)["job"];
    ASSERT_TRUE(generate(job));
    result = stored(job);
    ASSERT_TRUE(commit_project_transaction(sessions.data, user_edit_transaction(sessions.data, session, 0, "Edited"), make_cancel_flag()));
    EXPECT_TRUE(color_layout_check_covers(*result));
    EXPECT_FALSE(unchanged(*result));
    EXPECT_EQ(reason(apply(job)), "Native document owner or revision mismatch");
    expect_no_jobs();

    // Nothing changed: the verdict stands and the commit is the full check's.
    plan = begin(session, params(), 1);
    ASSERT_TRUE(plan) << reason(plan);
    job = (*plan)["job"];
    ASSERT_TRUE(generate(job));
    EXPECT_TRUE(unchanged(*stored(job)));
    auto snapshot = apply(job);
    ASSERT_TRUE(snapshot) << reason(snapshot);
    EXPECT_EQ(json::parse(text(session, 2))["base"]["stones"][0]["autoColor70"], "#445566");
    expect_no_jobs();
}

// The preview bound holds at exactly the length of the library's text, whichever way it is found:
// by the bound with floats at their longest, by the exact count, or by the library's writer.
TEST(OwnedColorsPreview, FitsExactlyUpToTheLengthOfItsText) {
    const json values[] = {
        json::array({0.1, -1.2345678901234567e-308, 1e300, 3.0, -0.0, 123456789012345.67, 0.00012345678901234567}),
        json{{"text", "quote\"back\\slash\n\u0001tab\t"}, {"n", -9223372036854775807LL - 1}, {"u", 18446744073709551615ULL}},
        json{{"escapes", "\b\f\r\u001f\u007f~ "}},
        json{{"utf8", "caf\u00e9"}, {"x", 2.5}},
        json{{"bytes", json::binary({1, 2, 3})}},
        json::array({std::nan(""), nullptr, true, false, json::object(), json::array()}),
    };
    for (const json& value : values) {
        SCOPED_TRACE(value.dump());
        const std::size_t size = value.dump().size();
        EXPECT_TRUE(owned_colors_preview_fits(value, 24 * size));
        EXPECT_TRUE(owned_colors_preview_fits(value, size));
        EXPECT_FALSE(owned_colors_preview_fits(value, size - 1));
    }
    json invalid = json::array({std::string("\xff")});
    EXPECT_THROW((void)owned_colors_preview_fits(invalid, 1'000), json::exception);
}

TEST(OwnedColorsRequest, ReadsTheFiveOperationsStrictly) {
    struct Case {
        const char* text;
        std::string failure;  // "" when it reads
    };
    const Case cases[] = {
        {R"({"operation":"begin","session":1,"revision":0,"params":{"mode":"legacy","cap":8}})", ""},
        {R"({"operation":"begin","session":1,"revision":0,"params":{"mode":"original","cap":5}})", ""},
        {R"({"operation":"chunk","job":13000000000001,"offset":0,"chunk":"AAAA"})", ""},
        {R"({"operation":"generate","job":1})", ""},
        {R"({"operation":"apply","job":1})", ""},
        {R"({"operation":"cancel","job":1})", ""},
        {R"({"operation":"begin","session":1,"revision":0,"params":{"mode":"sample","cap":8}})", "*"},
        {R"({"operation":"begin","session":1,"revision":0,"params":{"mode":"legacy","cap":8,"x":1}})", "*"},
        {R"({"operation":"begin","session":1,"revision":0})", "missing field `params`"},
        {R"({"operation":"apply","job":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"operation":"apply","job":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"operation":"generate","job":1,"offset":0})", "unknown field `offset`, expected `job`"},
        {R"({"operation":"review","job":1})",
         "unknown variant `review`, expected one of `begin`, `chunk`, `generate`, `apply`, `cancel`"},
    };
    for (const Case& c : cases) {
        auto request = read_owned_colors_request(json::parse(c.text));
        if (c.failure == "*") {
            EXPECT_FALSE(request) << c.text;
        } else {
            EXPECT_EQ(reason(request), c.failure) << c.text;
        }
    }
}

}  // namespace
}  // namespace corv
