// The page's colour edit commands through the dispatcher: job identities, one action at a time,
// the shared job limit, the page's cancel, and the remap that needs no state.

#include "commands/color_edit_commands.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "common/json.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::json_call;

constexpr const char* kEditToken = "0d5c6f4e-8a1b-4c2d-9e3f-a0b1c2d3e4f5";

// A small request that the policy command accepts: one stone, one layer and empty lists elsewhere.
// Tests break a single part of it to provoke a given refusal.
json policy_request() {
    return {{"schema", 1},
            {"algorithm", "color-policy-g136-v1"},
            {"undefinedToken", kEditToken},
            {"operation", "prepare"},
            {"input",
             {{"list", json::array({{{"x", 0}, {"y", 0}, {"color", 0}}})},
              {"layers", json::array({{{"color", "#ff0000"}, {"hidden", false}}})},
              {"clusters", json::array()},
              {"config", {{"cap", 8}}},
              {"excluded", json::array()},
              {"sameList", true},
              {"prepared", json::array()}}}};
}

json recolor_request() {
    return {{"schema", 1},
            {"algorithm", "manual-color-g140-v1"},
            {"colors", {0, 0, 0}},
            {"layers", json::array({{{"color", "#112233"}}})},
            {"selected", {0, 2}},
            {"hex", "#ABCDEF"}};
}

// The job ID is a 64-bit integer, so that values just past the accepted range can be sent
// unchanged.
std::string edit_args(const json& request, std::uint64_t job) { return json{{"request", request}, {"jobId", job}}.dump(); }

struct ColorEditCommands : testing::CommandFixture {
    std::shared_ptr<FilledJobs> jobs() { return states->get<FilledJobs>(); }
    // Takes the registry lock itself, so call it before taking a guard on the same registry.
    bool listed(std::uint64_t id) {
        auto guard = jobs()->mutex.lock();
        return jobs()->jobs.contains(id);
    }
    // insert_or_assign replaces the flag of an ID that is already listed. The takeover test
    // depends on that; a plain emplace would leave the running job's own flag in place.
    void list_other(std::uint64_t id, CancelFlag flag = make_cancel_flag()) {
        auto guard = jobs()->mutex.lock();
        jobs()->jobs.insert_or_assign(id, std::move(flag));
    }
    // Calls while the blocking pool is held: the run is listed and its busy flag taken, its task
    // waits; `meanwhile` runs, then the pool is released and the answer returned.
    template <class Meanwhile>
    CommandAnswer while_queued(const std::string& name, const std::string& body, std::uint64_t id,
                               Meanwhile meanwhile) {
        // Declared outside the block because the answer arrives after the blocker is gone.
        std::promise<CommandAnswer> answered;
        {
            // The block must end before the wait for the answer. The queued task cannot start
            // while the blocker holds the pool, so waiting in here would just run out the 60 s.
            testing::PoolBlocker blocker(dispatcher->blocking_pool());
            dispatcher->call(json_call(name, body), [&answered](CommandAnswer a) { answered.set_value(std::move(a)); });
            // Polls for about 3 s at least. Being listed shows that the call has got past its
            // checks and into the registry, which is when meanwhile may act.
            for (int i = 0; i < 3000 && !listed(id); ++i) std::this_thread::sleep_for(1ms);
            EXPECT_TRUE(listed(id));
            meanwhile();
        }
        auto future = answered.get_future();
        if (future.wait_for(60s) != std::future_status::ready) return {false, "no answer"};
        return future.get();
    }
};

TEST_F(ColorEditCommands, JobIdentitiesAndTheReplyCarriesTheJob) {
    struct Case {
        const char* name;
        json request;
        const char* identity;
    };
    const Case cases[] = {{"native_color_policy_g136", policy_request(), "Unsupported color policy job identity"},
                          {"native_manual_color_g140", recolor_request(), "Unsupported editor job identity"}};
    for (const Case& c : cases) {
        // The accepted IDs run from 1 to 2^53 - 1 = 9,007,199,254,740,991, the range in which a
        // double holds each integer exactly. Zero and 2^53 are the nearest values outside it.
        for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{9'007'199'254'740'992}}) {
            auto refused = call(c.name, edit_args(c.request, bad));
            EXPECT_FALSE(refused.ok) << c.name;
            EXPECT_EQ(refused.text, c.identity) << c.name << " " << bad;
        }
        auto accepted = call(c.name, edit_args(c.request, 9'007'199'254'740'991));
        ASSERT_TRUE(accepted.ok) << c.name << ": " << accepted.text;
        EXPECT_EQ(json::parse(accepted.text)["jobId"], 9'007'199'254'740'991u) << c.name;
        // The listing goes with the answer, so the same ID can be used again.
        EXPECT_FALSE(listed(9'007'199'254'740'991)) << c.name;
    }
    auto plan = json::parse(call("native_manual_color_g140", edit_args(recolor_request(), 940000001)).text);
    EXPECT_EQ(plan["hex"], "#abcdef");
    // The request has three stones of colour 0 and one layer, #112233. The new hex is not among
    // the layers, so it becomes index 1; the selected stones 0 and 2 take it and stone 1 keeps 0.
    EXPECT_EQ(plan["colors"], json::array({1, 0, 1}));
}

TEST_F(ColorEditCommands, OneActionAtATimeAndTheFirstCompletes) {
    struct Case {
        const char* name;
        json request;
        const char* busy;
    };
    const Case cases[] = {
        {"native_color_policy_g136", policy_request(), "A native color policy action is still finishing"},
        {"native_manual_color_g140", recolor_request(), "A native editor action is still finishing"}};
    for (const Case& c : cases) {
        CommandAnswer second;
        // The second call uses the same id: the busy flag refuses it before the registry is consulted.
        auto first = while_queued(c.name, edit_args(c.request, 77), 77, [&] {
            std::promise<CommandAnswer> answered;
            dispatcher->call(json_call(c.name, edit_args(c.request, 77)),
                             [&answered](CommandAnswer a) { answered.set_value(std::move(a)); });
            // Waits while the pool is still held, so the refusal has to be given without a pool
            // task. If it needed one, this get() would block for good.
            second = answered.get_future().get();
        });
        EXPECT_FALSE(second.ok) << c.name;
        EXPECT_EQ(second.text, c.busy) << c.name;
        EXPECT_TRUE(first.ok) << c.name << ": " << first.text;
        // The refused call shares the ID 77 but must not disturb the listing, which the first call
        // removes when it ends.
        EXPECT_FALSE(listed(77));
    }
}

TEST_F(ColorEditCommands, FourListedJobsRefuseAndFreeTheBusyFlag) {
    // Fills the registry with four planted jobs that belong to neither command, so the limit is
    // shown to count jobs of other kinds.
    for (std::uint64_t id = 1; id <= 4; ++id) list_other(id);
    for (const char* name : {"native_color_policy_g136", "native_manual_color_g140"}) {
        const json request = std::string(name) == "native_color_policy_g136" ? policy_request() : recolor_request();
        auto refused = call(name, edit_args(request, 50));
        EXPECT_EQ(refused.text, "Native job limit reached") << name;
    }
    // A call takes its busy flag before it looks at the registry, so a refusal there has to clear
    // the flag again. Left set, it would turn later calls away as still finishing.
    EXPECT_FALSE(states->get<ColorPolicy>()->busy.load());
    EXPECT_FALSE(states->get<ManualColor>()->busy.load());
    // The same id already listed is refused the same way.
    {
        // Removing job 1 leaves three listed, so the next refusal comes from the repeated ID 2 and
        // not from the limit. The block frees the lock before that call needs the registry.
        auto guard = jobs()->mutex.lock();
        jobs()->jobs.erase(1);
    }
    EXPECT_EQ(call("native_manual_color_g140", edit_args(recolor_request(), 2)).text,
              "Native job limit reached");
}

TEST_F(ColorEditCommands, ACancelDuringTheRunDiscardsTheResult) {
    struct Case {
        const char* name;
        json request;
        const char* discarded;
    };
    const Case cases[] = {
        {"native_color_policy_g136", policy_request(), "Cancelled color policy result discarded"},
        {"native_manual_color_g140", recolor_request(), "Cancelled editor result discarded"}};
    for (const Case& c : cases) {
        auto answer = while_queued(c.name, edit_args(c.request, 88), 88, [&] {
            // The cancel command is answered while the pool is held, and so reaches the job before
            // its task has started.
            auto cancelled = call("native_filled_cancel", R"({"jobId":88})");
            EXPECT_EQ(cancelled.text, "true");
        });
        EXPECT_FALSE(answer.ok) << c.name;
        EXPECT_EQ(answer.text, c.discarded) << c.name;
        EXPECT_FALSE(listed(88));
    }
}

TEST_F(ColorEditCommands, AnotherJobsEntryUnderTheSameIdSurvives) {
    CancelFlag other = make_cancel_flag();
    auto answer = while_queued("native_manual_color_g140", edit_args(recolor_request(), 99), 99, [&] {
        list_other(99, other);  // another job took the id over while this one ran
    });
    // The run watches the flag it was given at the start, not whatever is listed under its ID now,
    // so the takeover does not cancel it.
    EXPECT_TRUE(answer.ok) << answer.text;
    ASSERT_TRUE(listed(99));
    auto guard = jobs()->mutex.lock();
    // Compares the flag's address: on ending, a run may remove the entry only if it is still its
    // own, not merely one with the same ID.
    EXPECT_EQ(jobs()->jobs.at(99).get(), other.get());
}

TEST_F(ColorEditCommands, EngineSentencesAndTheRemap) {
    json bad = policy_request();
    // An array passes the reading of the arguments, so the refusal is the engine's own sentence
    // without the "invalid args" prefix.
    bad["input"] = json::array();
    EXPECT_EQ(call("native_color_policy_g136", edit_args(bad, 5)).text, "Unsupported color policy list");

    json settings = {{"clusters", json::array()}, {"allowedIds", json::array()}, {"onlySelected", false}};
    json remap = {{"schema", 1},          {"algorithm", "manual-palette-remap-r10-v1"},
                  {"fidelity", false},    {"stones", json::array({{{"x", 0}, {"y", 0}, {"color", 0}}})},
                  {"layers", json::array({{{"color", "#ABCDEF"}}})}, {"settings", settings}};
    auto answer = call("native_palette_remap", json{{"request", remap}}.dump());
    ASSERT_TRUE(answer.ok) << answer.text;
    // The hex keeps its upper case here, whereas the manual colour command returns it in lower
    // case.
    EXPECT_EQ(json::parse(answer.text)["hexes"], json::array({"#ABCDEF"}));
    json nine = json::array();
    for (int i = 0; i < 9; ++i) nine.push_back({{"id", "c"}, {"sourceHex", "#000000"}, {"mappedHex", "#000000"}});
    remap["settings"]["clusters"] = nine;
    EXPECT_EQ(call("native_palette_remap", json{{"request", remap}}.dump()).text,
              "Invalid saved source colors");
    // The nine clusters are still in the request, yet the unknown member is what gets reported:
    // the arguments are read in full before the engine looks at their values.
    remap["extra"] = 1;
    EXPECT_TRUE(call("native_palette_remap", json{{"request", remap}}.dump())
                    .text.starts_with("invalid args `request` for command `native_palette_remap`: "));
}

// The colour policy, manual colour and palette remap requests name each member once.
TEST(ColorEditCommandsRepeats, RequestsRefuseAMemberNamedTwice) {
    // Written as raw text because a json object would drop the repeated key. The last field of
    // each row names the member that appears twice.
    testing::expect_repeats_refused({
        {"native_color_policy_g136", R"({"request":{"algorithm":"a","algorithm":"b"},"jobId":1})", "algorithm"},
        {"native_manual_color_g140", R"({"request":{"colors":[1],"colors":[2]},"jobId":1})", "colors"},
        {"native_palette_remap", R"({"request":{"fidelity":1,"fidelity":2}})", "fidelity"},
    });
}

}  // namespace
}  // namespace corv
