// The drop context registry through the dispatcher: handles, identity checks, expiry on the
// injected clock, clearing, and the statistics with their trigonometry cache figures; the opening
// and the questions of retained drop contexts.

#include "commands/drop_commands.hpp"

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "commands/command_fixture.hpp"
#include "common/json_reader.hpp"
#include "editing/drop_sessions.hpp"
#include "editing/retained_drop.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Only the session varies, so two identities made here differ in that member alone and a mismatch
// in a test is a session mismatch.
json identity_json(std::uint64_t session = 1) {
    return json{{"schema", 1}, {"projectId", "editor-drop"}, {"revision", 3}, {"sourceRevision", 4},
                {"session", session}};
}

// Goes through the reader on the same JSON that the commands are sent, so a context opened
// directly in a test can later be released or queried by command. The result is dereferenced
// unchecked, which holds because the JSON is complete.
EditIdentity identity_of(std::uint64_t session = 1) { return *read_edit_identity(identity_json(session)); }

// Contexts are opened by calling the registry's own function, with a resident count the test
// picks, while statistics, release and clear go through the dispatcher. Both sides share the
// registry in `states` and the manual clock, so a test can also reach into the registry directly
// to set up a state.
struct DropCommands : testing::CommandFixture {
    std::shared_ptr<DropEditing> registry() { return states->get<DropEditing>(); }

    // Opens a context of three points on a line that counts `resident` points, as an opening
    // command would (the registry's limits read the count it is given).
    std::expected<DropOpened, std::string> open(std::uint64_t session, std::uint64_t resident = 3) {
        // The points lie at x = 5, 9 and 13 on y = 5, which is 4 apart and so wider than the 2.8
        // diameter plus the 0.2 extra.
        json points = json::array();
        for (int i = 0; i < 3; ++i) points.push_back({{"x", 5.0 + 4.0 * i}, {"y", 5}});
        PhysicalSettings s;
        s.width = 100;
        s.height = 100;
        s.diameter = 2.8;
        s.hole_extra = 0.2;
        // The resident count is handed over separately from the parts, so a test can claim 150'000
        // points while building only three. The first callable simply succeeds; the second builds
        // the context and passes on the error text of whichever step failed.
        return open_drop_context(
            *registry(), identity_of(session), resident, clock.source(), [] { return std::expected<void, std::string>(); },
            [&](const CancelFlag& cancel) -> std::expected<DropContextParts, std::string> {
                auto context = build_ordinary_drop_context(stones_of(points), {}, s, cancel);
                if (!context) return std::unexpected(context.error());
                if (auto profiled = init_drop_context(*context, ""); !profiled) return std::unexpected(profiled.error());
                return DropContextParts{std::move(*context), nullptr, {}};
            });
    }

    // The function returns a value, so a failed call is recorded with EXPECT: gtest's ASSERT
    // macros return without a value and need a void function.
    json stats() {
        auto answer = call("native_drop_stats", "{}");
        EXPECT_TRUE(answer.ok) << answer.text;
        return *read_json(answer.text);
    }

    // Handle and session are separate arguments, so a test can pair a live handle with the wrong
    // identity.
    CommandAnswer release(std::uint64_t handle, std::uint64_t session) {
        return call("native_drop_release", json{{"handle", handle}, {"identity", identity_json(session)}}.dump());
    }
};

TEST_F(DropCommands, OpenReleaseAndStats) {
    // The whole object is compared, so a key added to or dropped from the statistics fails here as
    // well as a wrong figure.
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
    // The context is gone after this, so the second release is answered as an unknown handle and
    // not as a stale one. The preparations figure stays at 1 because it counts openings over time,
    // while liveContexts falls back to 0.
    auto released = release(1, 1);
    EXPECT_TRUE(released.ok) << released.text;
    EXPECT_EQ(released.text, "null");
    EXPECT_EQ(release(1, 1).text, "Unknown native drop context");
    EXPECT_EQ(stats()["liveContexts"], 0);
    EXPECT_EQ(stats()["preparations"], 1);
}

TEST_F(DropCommands, ExpiryAndClear) {
    ASSERT_TRUE(open(1));
    // At 119 s the context is still live; one more second makes its age exactly 120 s and it is
    // gone, so the limit itself already counts as expired. Releasing it with the right identity
    // then gives the unknown-handle answer.
    clock.advance(119s);
    EXPECT_EQ(stats()["liveContexts"], 1);
    clock.advance(1s);
    EXPECT_EQ(release(1, 1).text, "Unknown native drop context");

    // A clock that reads earlier than the creation instant keeps the context.
    ASSERT_TRUE(open(2));
    {
        // The lock is confined to this block because the commands lock the same mutex from another
        // thread: calling `stats` with the guard still held would wait forever.
        auto guard = registry()->mutex.lock();
        ASSERT_TRUE(guard);
        // The second opening has handle 2, since the expired context's handle is not reused. Its
        // age now works out as minus 10 s, which must not be taken for a huge age and expire it.
        registry()->sessions.at(2)->created = clock.now() + 10s;
    }
    EXPECT_EQ(stats()["liveContexts"], 1);

    // Clearing twice checks that an empty registry is accepted and answered with null just like a
    // filled one.
    auto cleared = call("native_drop_clear", "{}");
    EXPECT_TRUE(cleared.ok);
    EXPECT_EQ(cleared.text, "null");
    EXPECT_EQ(call("native_drop_clear", "{}").text, "null");
    const json after = stats();
    EXPECT_EQ(after["liveContexts"], 0);
    EXPECT_EQ(after["residentPoints"], 0);
    EXPECT_EQ(after["preparations"], 2);
    // Clearing empties the contexts but leaves the handle counter alone: two were opened before,
    // so this one gets 3. An old handle therefore can't come to mean a new context.
    auto next = open(3);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->handle, 3u);
}

TEST_F(DropCommands, OpeningLimits) {
    // With 150'000 points resident, 50'001 more would make 200'001 and are refused, while 50'000
    // more make exactly 200'000 and fit. The repeated session 1 brings only 3 points, so its
    // refusal comes from the identity and not from the total.
    ASSERT_TRUE(open(1, 150'000));
    EXPECT_EQ(open(1).error(), "Duplicate native drop identity");
    EXPECT_EQ(open(2, 50'001).error(), "Native drop context resident limit exceeded");
    ASSERT_TRUE(open(2, 50'000));
    ASSERT_TRUE(call("native_drop_clear", "{}").ok);
    // Four contexts of 3 points hold just 12 points, so the refusal of the fifth comes from the
    // number of contexts, though it has the same text as the point limit. The 6 preparations are
    // the 2 openings before the clear plus these 4; refused ones are not counted.
    for (std::uint64_t s = 10; s < 14; ++s) ASSERT_TRUE(open(s));
    EXPECT_EQ(open(14).error(), "Native drop context resident limit exceeded");
    EXPECT_EQ(stats()["preparations"], 6);
    {
        // The contexts are removed by hand so that the limit of four can't refuse the opening
        // first; what remains to stop it is the exhausted handle counter. The guard must go before
        // `open` is called, which works on the same registry.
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
    // The cache is used without the registry's lock. That works because `call` waits for its
    // answer, so no command is running at this point.
    DropTrigCache& cache = *registry()->sessions.at(1)->context.trig;
    // Each value is looked up before it is stored, which gives the 3 misses and 3 entries. The
    // lookup is asserted true on a miss too, so its truth means that the lookup worked, not that
    // it found a value.
    for (double x : {0.1, 0.2, 0.3}) {
        ASSERT_TRUE(lookup_drop_trig(cache, DropTrigKind::cosine, x));
        ASSERT_TRUE(store_drop_trig(cache, DropTrigKind::cosine, x, std::cos(x)));
    }
    // Five lookups of stored values, two of them repeated, give 5 hits and leave entries and
    // misses at 3. The resident points come to 6 because both contexts count 3 each.
    for (double x : {0.1, 0.2, 0.3, 0.1, 0.2}) ASSERT_TRUE(lookup_drop_trig(cache, DropTrigKind::cosine, x));
    const json s = stats();
    EXPECT_EQ(s["mathCacheEntries"], 3);
    EXPECT_EQ(s["mathCacheHits"], 5);
    EXPECT_EQ(s["mathCacheMisses"], 3);
    EXPECT_EQ(s["residentPoints"], 6);
}

TEST_F(DropCommands, PoisonedRegistry) {
    try {
        // The exception has to leave while the guard is alive: the guard's destruction during
        // unwinding is what marks the mutex as poisoned. Catching it outside keeps the test
        // running with the registry in that state.
        auto guard = registry()->mutex.lock();
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    for (const char* name : {"native_drop_stats", "native_drop_clear"}) {
        EXPECT_EQ(call(name, "{}").text, "poisoned lock: another task failed inside") << name;
    }
    // No context was ever opened here, so without the poisoning this would be an unknown handle.
    // The answer shows that the lock's state is reported before the handle is looked up.
    EXPECT_EQ(release(1, 1).text, "poisoned lock: another task failed inside");
}

TEST_F(DropCommands, ArgumentsDecodeStrictly) {
    EXPECT_EQ(call("native_drop_release", json{{"handle", 1}}.dump()).text,
              "invalid args `identity` for command `native_drop_release`: command native_drop_release missing required key "
              "identity");
    // An otherwise valid identity with one extra key is refused, so the reader does not silently
    // ignore members it doesn't know.
    json bad = identity_json();
    bad["nonce"] = 1;
    EXPECT_TRUE(call("native_drop_release", json{{"handle", 1}, {"identity", bad}}.dump())
                    .text.starts_with("invalid args `identity` for command `native_drop_release`: unknown field"));
}

// Ten stones 5 mm apart on a row at y = 10 (SS10: pitch 3.51 mm), frame 100 x 100 mm.
json row_of_ten() {
    // Index i lies at x = 10 + 5i, so the stones the tests select most, 3 and 7, are at x = 25 and
    // x = 45.
    json points = json::array();
    for (int i = 0; i < 10; ++i) points.push_back({{"x", 10.0 + 5.0 * i}, {"y", 10}});
    return points;
}

// Builds a request that opens as it stands, given a valid selection and template, so that a test
// can spoil one thing at a time. `ignore` holds the indexes of the selected stones, and a null
// `newStone` means no template.
json drop_begin_of(json points, json ignore, json new_stone = nullptr, std::uint64_t session = 1) {
    json flags = json::array();
    // One false flag for each point, as the two arrays must have equal length. This has to come
    // before the request is built, because `points` is moved away there.
    for (std::size_t i = 0; i < points.size(); ++i) flags.push_back(false);
    json request = {{"schema", 1},
                    {"algorithm", "ordinary-drop-home70w-v1"},
                    {"points", std::move(points)},
                    {"ignore", std::move(ignore)},
                    {"changes", json::array()},
                    {"options", {{"width", 100}, {"height", 100}, {"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0}}},
                    {"zoom", 10}};
    return json{{"identity", identity_json(session)},
                {"request", std::move(request)},
                {"protected", std::move(flags)},
                {"newStone", std::move(new_stone)}};
}

// Adds the two commands that open and question a context through the dispatcher, in place of the
// direct `open` of the base. A query carries the identity again, so its session must be the one
// its handle was opened with.
struct RetainedDropCommands : DropCommands {
    CommandAnswer begin(const json& request) { return call("native_drop_begin", json{{"request", request}}.dump()); }
    CommandAnswer query(std::uint64_t handle, json changes, std::string operation = "check",
                        std::uint64_t session = 1) {
        const json q = {{"operation", std::move(operation)}, {"changes", std::move(changes)}, {"zoom", 10}};
        return call("native_drop_query",
                    json{{"handle", handle}, {"identity", identity_json(session)}, {"query", q}}.dump());
    }
};

// `i` is the index of a layout stone, or -1 for a new stone made from the template.
json change_of(std::int64_t i, double x, double y) { return json{{"i", i}, {"x", x}, {"y", y}}; }

TEST_F(RetainedDropCommands, BeginReplyAndContract) {
    const CommandAnswer first = begin(drop_begin_of(row_of_ten(), {3, 7}));
    // The text is compared whole. Its keys are in alphabetical order because that is how
    // nlohmann's default object type stores them.
    EXPECT_EQ(first.text, R"({"contract":"retained-drop70z-v1","handle":1,"points":10,"preparations":1,"schema":1})");

    const std::string contract = "Unsupported retained ordinary drop contract";
    // Takes the request by value, so each case edits a copy of its own.
    const auto with = [](json request, const std::function<void(json&)>& edit) {
        edit(request);
        return request;
    };
    json long_id = drop_begin_of(row_of_ten(), json::array(), nullptr, 2);
    long_id["identity"]["projectId"] = std::string(129, 'p');
    // Both identities use session 2 and the overlong one is tried first. It must leave nothing
    // behind in the registry.
    json ok_id = long_id;
    ok_id["identity"]["projectId"] = std::string(128, 'p');
    json big_point = row_of_ten();
    big_point[3]["note"] = "";
    // The empty note set just before makes the measured size include the key, quotes and comma.
    // Filling the note with 8192 minus that size brings the serialized point to exactly 8192
    // bytes, since the letter n needs no escaping; `too_big` adds one more for 8193.
    big_point[3]["note"] = std::string(8192 - big_point[3].dump().size(), 'n');
    json too_big = big_point;
    too_big[3]["note"] = too_big[3]["note"].get<std::string>() + "n";
    // Two faults in one request, to fix the order of the checks: the protected stone must be
    // reported although its coordinate is unreadable as well.
    json bad_and_protected = drop_begin_of(row_of_ten(), {3}, nullptr, 8);
    bad_and_protected["request"]["points"][3]["x"] = "far";
    bad_and_protected["protected"][3] = true;
    struct Case {
        const char* what;
        json request;
        std::string expected;  // empty: opens
    };
    // The cases run in order on one registry. Session 1 is live from the first opening and session
    // 2 opens in the second case, so these two stay the only contexts. Refused requests can
    // therefore reuse sessions 3 and 4 without being taken for duplicates.
    const Case cases[] = {
        {"project id of 129 bytes", long_id, contract},
        {"project id of 128 bytes", ok_id, ""},
        {"session 0", drop_begin_of(row_of_ten(), json::array(), nullptr, 0), contract},
        {"template with a selection", drop_begin_of(row_of_ten(), {1}, json{{"x", 0}, {"y", 0}}, 3), contract},
        {"an index twice", drop_begin_of(row_of_ten(), {1, 1}, nullptr, 3), contract},
        {"an index past the points", drop_begin_of(row_of_ten(), {10}, nullptr, 3), contract},
        {"changes given", with(drop_begin_of(row_of_ten(), json::array(), nullptr, 3),
                               [](json& r) { r["request"]["changes"] = json::array({json{{"x", 1}, {"y", 1}}}); }),
         contract},
        {"protected one short", with(drop_begin_of(row_of_ten(), json::array(), nullptr, 3),
                                     [](json& r) { r["protected"].erase(0); }),
         contract},
        {"algorithm in other case", with(drop_begin_of(row_of_ten(), json::array(), nullptr, 3),
                                         [](json& r) { r["request"]["algorithm"] = "Ordinary-drop-home70w-v1"; }),
         contract},
        {"duplicate identity", drop_begin_of(row_of_ten(), json::array(), nullptr, 1), "Duplicate native drop identity"},
        {"protected selection with a bad coordinate", bad_and_protected, "Protected stones cannot be moved"},
        {"template with a radius", drop_begin_of(row_of_ten(), json::array(), json{{"x", 0}, {"radius", 1}}, 4),
         "Unsupported native drop metadata/template"},
        {"template that is no object", drop_begin_of(row_of_ten(), json::array(), json(3), 4),
         "Unsupported native drop metadata/template"},
        {"selected point of 8193 bytes", drop_begin_of(too_big, {3}, nullptr, 4), "Unsupported native drop metadata/template"},
    };
    for (const Case& c : cases) {
        const CommandAnswer answer = begin(c.request);
        if (c.expected.empty()) {
            EXPECT_TRUE(answer.ok) << c.what << ": " << answer.text;
        } else {
            EXPECT_EQ(answer.text, c.expected) << c.what;
        }
    }
    // The selected point of exactly 8192 bytes is accepted, the counterpart of the last case
    // above.
    ASSERT_TRUE(call("native_drop_clear", "{}").ok);
    const CommandAnswer at_limit = begin(drop_begin_of(big_point, {3}, nullptr, 5));
    EXPECT_TRUE(at_limit.ok) << at_limit.text;
    // Failed openings take no handle: the third context opened has handle 3.
    EXPECT_EQ(read_json(at_limit.text)->at("handle"), 3);
}

TEST_F(RetainedDropCommands, BeginSelectionLimit) {
    json points = json::array();
    // Rows of 250 points with a step of 3.6, a little over the 3.51 pitch, so neighbours don't
    // collide. x runs from 2 to 898.4 and y from -198 to 522; index 50'000 is the first point of
    // row 200.
    for (int i = 0; i < 50'001; ++i) points.push_back({{"x", 2.0 + (i % 250) * 3.6}, {"y", 2.0 + (i / 250) * 3.6 - 200}});
    json all = json::array();
    for (int i = 0; i < 50'000; ++i) all.push_back(i);
    EXPECT_TRUE(begin(drop_begin_of(points, all, nullptr, 1)).ok);
    // The added index exists among the 50'001 points and is not a repeat, and the session is new,
    // so only the size of the selection can cause the refusal.
    all.push_back(50'000);
    EXPECT_EQ(begin(drop_begin_of(points, all, nullptr, 2)).text, "Unsupported retained ordinary drop contract");
}

TEST_F(RetainedDropCommands, QueryChangeRules) {
    ASSERT_TRUE(begin(drop_begin_of(row_of_ten(), {3, 7}, nullptr, 1)).ok);                     // handle 1
    ASSERT_TRUE(begin(drop_begin_of(row_of_ten(), json::array(), json{{"color", 2}}, 2)).ok);  // handle 2: add
    ASSERT_TRUE(begin(drop_begin_of(row_of_ten(), json::array(), nullptr, 3)).ok);             // handle 3: neither
    // Moves both selected stones straight up from y = 10 to y = 20, clear of the row.
    const json both = json::array({change_of(3, 25, 20), change_of(7, 45, 20)});
    struct Case {
        const char* what;
        std::uint64_t handle;
        json changes;
        std::string operation;
        std::string expected;
    };
    const std::string coordinates = "Unsupported native drop coordinates or duplicate identities";
    // Each context allows a different kind of change: the first wants exactly its selected stones,
    // the second one new stone, the third nothing. In the collision case stone 7 goes to x = 41,
    // only 1 mm from stone 6 at x = 40, and the answer is a plain false rather than an error. Two
    // new stones share the index -1 and so count as duplicate identities.
    const Case cases[] = {
        {"both selected stones", 1, both, "check", "true"},
        {"a selected stone onto its neighbour", 1, json::array({change_of(3, 25, 20), change_of(7, 41, 10)}), "check",
         "false"},
        {"one of two", 1, json::array({change_of(3, 25, 20)}), "check", "Native drop selection membership changed"},
        {"an unselected stone", 1, json::array({change_of(5, 25, 20), change_of(7, 45, 20)}), "check",
         "Native drop changed an unselected identity"},
        {"a new stone", 1, json::array({change_of(-1, 25, 20)}), "check", "New drop cannot replace selected identities"},
        {"index -2", 1, json::array({change_of(-2, 25, 20)}), "check", "Unsupported native drop identity"},
        {"an index twice", 1, json::array({change_of(3, 25, 20), change_of(3, 45, 20)}), "check", coordinates},
        {"x = 1200.0001", 1, json::array({change_of(3, 1200.0001, 20), change_of(7, 45, 20)}), "check", coordinates},
        {"move", 1, both, "move", "Unsupported native drop operation"},
        {"Check", 1, both, "Check", "Unsupported native drop operation"},
        {"home without homes", 1, both, "home", "null"},
        {"one new stone", 2, json::array({change_of(-1, 30, 30)}), "check", "true"},
        {"two new stones", 2, json::array({change_of(-1, 30, 30), change_of(-1, 40, 30)}), "check", coordinates},
        {"a layout stone in an add context", 2, json::array({change_of(0, 30, 30)}), "check",
         "Native drop changed an unselected identity"},
        {"a new stone without template", 3, json::array({change_of(-1, 30, 30)}), "check", "Missing native add template"},
        {"nothing asked", 3, json::array(), "check", "true"},
    };
    // Each context was opened with the session number of its handle.
    for (const Case& c : cases) {
        EXPECT_EQ(query(c.handle, c.changes, c.operation, c.handle).text, c.expected) << c.what;
    }

    // A preview of the new stone beside a layout stone keeps the template's other keys.
    const CommandAnswer preview = query(2, json::array({change_of(-1, 30, 30)}), "preview", 2);
    ASSERT_TRUE(preview.ok) << preview.text;
    const json reply = *read_json(preview.text);
    EXPECT_EQ(reply["kind"], "valid");
    // The reply's stone is the template with the asked position merged in; the index -1 of the
    // change does not appear in it.
    EXPECT_EQ(reply["changes"], json::array({json{{"color", 2}, {"x", 30.0}, {"y", 30.0}}}));

    // These changes would also break the membership rule, as just stones 3 and 7 are selected, so
    // the answer shows that the count is checked first.
    json many = json::array();
    for (int i = 0; i < 50'001; ++i) many.push_back(change_of(i, 1, 1));
    EXPECT_EQ(query(1, many).text, "Native drop selection limit exceeded");
    EXPECT_EQ(query(1, both, "check", 9).text, "Native drop context is stale, cancelled or expired");
    // The manual clock has not moved since the openings, so this brings the contexts to exactly
    // their 120 s limit.
    clock.advance(120s);
    EXPECT_EQ(query(1, both).text, "Unknown native drop context");
}

// A query held on its clock while its context is released, cleared or turns 120 s old never answers
// its computed result. The clock is read by the lookup (1), before the changes are read (2) and
// after the operation (3).
struct HeldDropCommands : testing::HeldCommandFixture {
    // The context of the running case, kept in the fixture so that the `meanwhile` actions can
    // read it through their parameter.
    std::uint64_t handle = 0;
    std::uint64_t session = 0;
};

TEST_F(HeldDropCommands, QueriesThatOutliveTheirContext) {
    const std::string stale = "Native drop context is stale, cancelled or expired";
    const auto release = [](HeldDropCommands& t) {
        // A null reply shows that the context was still live while the query was held, so the
        // release really took it away.
        EXPECT_EQ(t.call("native_drop_release", json{{"handle", t.handle}, {"identity", identity_json(t.session)}}.dump())
                      .text,
                  "null");
    };
    struct Case {
        const char* what;
        int reading;
        std::function<void(HeldDropCommands&)> meanwhile;
    };
    const Case cases[] = {
        {"released before the changes are read", 2, release},
        {"released during the operation", 3, release},
        {"cleared during the operation", 3,
         [](HeldDropCommands& t) { EXPECT_EQ(t.call("native_drop_clear", "{}").text, "null"); }},
        {"120 s reached during the operation", 3, [](HeldDropCommands& t) { t.clock.advance(120s); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh session for each case keeps its identity apart from those of earlier cases.
        ++session;
        const CommandAnswer opened =
            call("native_drop_begin", json{{"request", drop_begin_of(row_of_ten(), {3}, nullptr, session)}}.dump());
        ASSERT_TRUE(opened.ok) << opened.text;
        handle = (*read_json(opened.text))["handle"];
        // Set after the opening, so the countdown starts with the query's own readings. Once it
        // has reached zero, later readings pass straight through, which lets the `meanwhile`
        // commands run while the query waits.
        held.hold_reading(c.reading);
        const json q = {{"operation", "check"}, {"changes", json::array({change_of(3, 25, 20)})}, {"zoom", 10}};
        // Sent from a thread of its own, because `call` blocks until the answer is there and the
        // test must act in between.
        auto answer = call_later(
            "native_drop_query", json{{"handle", handle}, {"identity", identity_json(session)}, {"query", q}}.dump());
        // Kept as a value and not asserted: an early return would destroy `answer`, and the future
        // of `std::async` waits for its task on destruction, before TearDown could open the clock.
        // A query still held would then hang the test.
        const bool was_held = held.wait_held();
        EXPECT_TRUE(was_held);
        if (was_held) c.meanwhile(*this);
        // The held reading takes the time from the manual clock only after it is let go, so the
        // 120 s advance is seen by that very reading.
        held.open();
        // A context that vanished under a running query is reported as stale, whereas a query that
        // starts too late gets the unknown-handle text.
        EXPECT_EQ(answer.get().text, stale);
        ASSERT_TRUE(call("native_drop_clear", "{}").ok);
    }
}

// Every drop record names each member once, at the top of an argument and inside a nested record
// (the identity, the layout request and its physical options, a change of the query).
TEST(DropCommandsRepeats, RecordsRefuseAMemberNamedTwice) {
    // Written as raw text because a nlohmann object can't hold a key twice. The query case needs
    // this complete identity, so that decoding gets past it to the repeated member in the change.
    const std::string identity = R"({"schema":1,"projectId":"p","revision":0,"sourceRevision":0,"session":1})";
    // Most of these records also lack required members, yet the repeat must be the fault reported:
    // the first one has no identity and still has to name `newStone`.
    testing::expect_repeats_refused({
        {"native_drop_begin", R"({"request":{"newStone":null,"newStone":null}})", "newStone"},
        {"native_drop_begin", R"({"request":{"identity":{"session":1,"session":2}}})", "session"},
        {"native_drop_begin", R"({"request":{"request":{"options":{"gap":1,"gap":2}}}})", "gap"},
        {"native_drop_query", R"({"handle":1,"identity":{"schema":1,"schema":1}})", "schema"},
        {"native_drop_query", R"({"handle":1,"identity":)" + identity + R"(,"query":{"changes":[{"i":0,"i":1}]}})", "i"},
        {"native_drop_release", R"({"handle":1,"identity":{"projectId":"a","projectId":"b"}})", "projectId"},
        {"native_drop_validate", R"({"request":{"request":{"zoom":1,"zoom":2}}})", "zoom"},
        {"native_drop_validate", R"({"request":{"protected":[],"protected":[]}})", "protected"},
    });
}

}  // namespace
}  // namespace corv
