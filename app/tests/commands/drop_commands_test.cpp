// The drop context registry through the dispatcher: handles, identity checks, expiry on the
// injected clock, clearing, and the statistics with their trigonometry cache figures.

#include "commands/drop_commands.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "commands/command_fixture.hpp"
#include "common/json_reader.hpp"
#include "editing/drop_sessions.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

json identity_json(std::uint64_t session = 1) {
    return json{{"schema", 1}, {"projectId", "editor-drop"}, {"revision", 3}, {"sourceRevision", 4},
                {"session", session}};
}

EditIdentity identity_of(std::uint64_t session = 1) { return *read_edit_identity(identity_json(session)); }

struct DropCommands : testing::CommandFixture {
    std::shared_ptr<DropEditing> registry() { return states->get<DropEditing>(); }

    // Opens a context of three points on a line that counts `resident` points, as an opening
    // command would (the registry's limits read the count it is given).
    std::expected<DropOpened, std::string> open(std::uint64_t session, std::uint64_t resident = 3) {
        json points = json::array();
        for (int i = 0; i < 3; ++i) points.push_back({{"x", 5.0 + 4.0 * i}, {"y", 5}});
        PhysicalSettings s;
        s.width = 100;
        s.height = 100;
        s.diameter = 2.8;
        s.hole_extra = 0.2;
        return open_drop_context(
            *registry(), identity_of(session), resident, clock.source(), [] { return std::expected<void, std::string>(); },
            [&](const CancelFlag& cancel) -> std::expected<DropContextParts, std::string> {
                auto context = build_ordinary_drop_context(stones_of(points), {}, s, cancel);
                if (!context) return std::unexpected(context.error());
                if (auto profiled = init_drop_context(*context, ""); !profiled) return std::unexpected(profiled.error());
                return DropContextParts{std::move(*context), nullptr, {}};
            });
    }

    json stats() {
        auto answer = call("native_drop_stats", "{}");
        EXPECT_TRUE(answer.ok) << answer.text;
        return *read_json(answer.text);
    }

    CommandAnswer release(std::uint64_t handle, std::uint64_t session) {
        return call("native_drop_release", json{{"handle", handle}, {"identity", identity_json(session)}}.dump());
    }
};

TEST_F(DropCommands, OpenReleaseAndStats) {
    EXPECT_EQ(stats(), (json{{"liveContexts", 0}, {"mathCacheEntries", 0}, {"mathCacheHits", 0},
                             {"mathCacheMisses", 0}, {"preparations", 0}, {"residentPoints", 0}}));
    auto opened = open(1);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->handle, 1u);
    EXPECT_EQ(opened->preparations, 1u);
    EXPECT_EQ(stats()["liveContexts"], 1);
    EXPECT_EQ(stats()["preparations"], 1);
    EXPECT_EQ(stats()["residentPoints"], 3);

    // A different session leaves the context live; the right identity releases it once.
    EXPECT_EQ(release(1, 2).text, "Native drop context is stale, cancelled or expired");
    EXPECT_EQ(stats()["liveContexts"], 1);
    auto released = release(1, 1);
    EXPECT_TRUE(released.ok) << released.text;
    EXPECT_EQ(released.text, "null");
    EXPECT_EQ(release(1, 1).text, "Unknown native drop context");
    EXPECT_EQ(stats()["liveContexts"], 0);
    EXPECT_EQ(stats()["preparations"], 1);
}

TEST_F(DropCommands, ExpiryAndClear) {
    ASSERT_TRUE(open(1));
    clock.advance(119s);
    EXPECT_EQ(stats()["liveContexts"], 1);
    clock.advance(1s);
    EXPECT_EQ(release(1, 1).text, "Unknown native drop context");

    // A clock that reads earlier than the creation instant keeps the context.
    ASSERT_TRUE(open(2));
    {
        auto guard = registry()->mutex.lock();
        ASSERT_TRUE(guard);
        registry()->sessions.at(2)->created = clock.now() + 10s;
    }
    EXPECT_EQ(stats()["liveContexts"], 1);

    auto cleared = call("native_drop_clear", "{}");
    EXPECT_TRUE(cleared.ok);
    EXPECT_EQ(cleared.text, "null");
    EXPECT_EQ(call("native_drop_clear", "{}").text, "null");
    const json after = stats();
    EXPECT_EQ(after["liveContexts"], 0);
    EXPECT_EQ(after["residentPoints"], 0);
    EXPECT_EQ(after["preparations"], 2);
    auto next = open(3);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->handle, 3u);
}

TEST_F(DropCommands, OpeningLimits) {
    ASSERT_TRUE(open(1, 150'000));
    EXPECT_EQ(open(1).error(), "Duplicate native drop identity");
    EXPECT_EQ(open(2, 50'001).error(), "Native drop context resident limit exceeded");
    ASSERT_TRUE(open(2, 50'000));
    ASSERT_TRUE(call("native_drop_clear", "{}").ok);
    for (std::uint64_t s = 10; s < 14; ++s) ASSERT_TRUE(open(s));
    EXPECT_EQ(open(14).error(), "Native drop context resident limit exceeded");
    EXPECT_EQ(stats()["preparations"], 6);
    {
        auto guard = registry()->mutex.lock();
        registry()->sessions.clear();
        registry()->next_session = kExhaustedDropHandle;
    }
    EXPECT_EQ(open(20).error(), "Native drop handle exhausted");
    EXPECT_EQ(stats()["preparations"], 6);
}

TEST_F(DropCommands, StatsAddTheTrigonometryCaches) {
    ASSERT_TRUE(open(1));
    ASSERT_TRUE(open(2));
    DropTrigCache& cache = *registry()->sessions.at(1)->context.trig;
    for (double x : {0.1, 0.2, 0.3}) {
        ASSERT_TRUE(lookup_drop_trig(cache, DropTrigKind::cosine, x));
        ASSERT_TRUE(store_drop_trig(cache, DropTrigKind::cosine, x, std::cos(x)));
    }
    for (double x : {0.1, 0.2, 0.3, 0.1, 0.2}) ASSERT_TRUE(lookup_drop_trig(cache, DropTrigKind::cosine, x));
    const json s = stats();
    EXPECT_EQ(s["mathCacheEntries"], 3);
    EXPECT_EQ(s["mathCacheHits"], 5);
    EXPECT_EQ(s["mathCacheMisses"], 3);
    EXPECT_EQ(s["residentPoints"], 6);
}

TEST_F(DropCommands, PoisonedRegistry) {
    try {
        auto guard = registry()->mutex.lock();
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    for (const char* name : {"native_drop_stats", "native_drop_clear"}) {
        EXPECT_EQ(call(name, "{}").text, "poisoned lock: another task failed inside") << name;
    }
    EXPECT_EQ(release(1, 1).text, "poisoned lock: another task failed inside");
}

TEST_F(DropCommands, ArgumentsDecodeStrictly) {
    EXPECT_EQ(call("native_drop_release", json{{"handle", 1}}.dump()).text,
              "invalid args `identity` for command `native_drop_release`: command native_drop_release missing required key "
              "identity");
    json bad = identity_json();
    bad["nonce"] = 1;
    EXPECT_TRUE(call("native_drop_release", json{{"handle", 1}, {"identity", bad}}.dump())
                    .text.starts_with("invalid args `identity` for command `native_drop_release`: unknown field"));
}

}  // namespace
}  // namespace corv
