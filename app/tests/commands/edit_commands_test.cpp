// Retained edit contexts through the dispatcher: the opening with its contract, limits and
// protection, checks against the prepared layout, the change-list rules, expiry on the injected
// clock, release, clearing and the statistics, and checks that outlive their context.

#include "commands/edit_commands.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "commands/command_fixture.hpp"
#include "common/json_reader.hpp"
#include "editing/edit_contexts.hpp"

namespace corv {
namespace edit_command_tests {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Project id and both revisions are fixed, so two identities built here differ only by session.
// Tests pass a new session for a context that may live beside the others, and a wrong one to
// provoke the mismatch refusal.
json identity_json(std::uint64_t session = 1) {
    return json{{"schema", 1}, {"projectId", "editor-edit"}, {"revision", 3}, {"sourceRevision", 4},
                {"session", session}};
}

json stone(double x, double y, double radius) { return json{{"x", x}, {"y", y}, {"radius", radius}}; }
json change(std::int64_t i, double x, double y, double radius) { return json{{"i", i}, {"stone", stone(x, y, radius)}}; }

// With the default gap of 0.5, two stones of radius 1 need their centres at least 2.5 mm apart.
json options(double gap = 0.5) { return json{{"width", 100}, {"height", 100}, {"gap", gap}, {"density", 100}}; }

// Three stones of radius 1 on a row 10 mm apart.
json row_of_three() { return json::array({stone(10, 10, 1), stone(20, 10, 1), stone(30, 10, 1)}); }

// Builds a request that opens as it stands, provided the points, selection and options are valid.
// `changes` stays empty because an opening that carries changes is refused; changes belong to the
// later check.
json begin_of(json points, json ignore, std::uint64_t session = 1, bool inspect = false, json opts = options()) {
    json flags = json::array();
    // One flag per point, as a list of another length is refused. The count has to be taken here,
    // before `points` is moved into the request below.
    for (std::size_t i = 0; i < points.size(); ++i) flags.push_back(false);
    json request = {{"schema", 1},
                    {"algorithm", "repair70s-context70w-v1"},
                    {"points", std::move(points)},
                    {"ignore", std::move(ignore)},
                    {"changes", json::array()},
                    {"options", std::move(opts)}};
    return json{{"identity", identity_json(session)},
                {"request", std::move(request)},
                {"protected", std::move(flags)},
                {"inspect", inspect}};
}

// `count` stones of radius 0.5 on a 2 mm lattice, 290 to a row.
json lattice(std::size_t count) {
    // Stone k sits at x = 1 + 2 * (k % 290), y = 1 + 2 * (k / 290), so neighbours are 1 mm apart
    // edge to edge. Stone 127 is at (255, 1), and stone 99,999 is in row 344 at y = 689. That lies
    // past a 600 mm frame, yet such a layout still opens, since stones outside the frame do not
    // stop an opening.
    json points = json::array();
    for (std::size_t k = 0; k < count; ++k) {
        points.push_back(stone(1.0 + 2.0 * static_cast<double>(k % 290), 1.0 + 2.0 * static_cast<double>(k / 290), 0.5));
    }
    return points;
}

// The gap of 0 leaves only real overlaps as clearance errors.
json large_frame() { return json{{"width", 600}, {"height", 600}, {"gap", 0}, {"density", 100}}; }

// The fixture is a parameter so that the same helpers serve the plain tests and those that hold
// the clock. Because the base depends on it, inherited members need `this->` here.
template <class Fixture>
struct EditCalls : Fixture {
    std::uint64_t handle = 0;  // the context a held check runs on, and its session
    std::uint64_t session = 0;
    // Direct access to the registry behind the commands. The commands take its mutex too, so a
    // test must hold that mutex while it reads or edits the sessions and let go before it calls
    // another command.
    std::shared_ptr<Editing> registry() { return this->states->template get<Editing>(); }
    CommandAnswer begin(const json& request) {
        return this->call("native_edit_begin", json{{"request", request}}.dump());
    }
    // The `handle` and `session` parameters hide the members of the same name, so a test has to
    // pass the members explicitly if it wants them.
    CommandAnswer check(std::uint64_t handle, json changes, std::uint64_t session = 1) {
        return this->call("native_edit_check",
                          json{{"handle", handle}, {"identity", identity_json(session)}, {"changes", changes}}.dump());
    }
    CommandAnswer release(std::uint64_t handle, std::uint64_t session = 1) {
        return this->call("native_edit_release", json{{"handle", handle}, {"identity", identity_json(session)}}.dump());
    }
    // EXPECT is used because gtest's ASSERT macros need a function returning void. The reply is
    // then parsed as JSON, so a test that expects a refusal calls the command itself.
    json stats() {
        auto answer = this->call("native_edit_stats", "{}");
        EXPECT_TRUE(answer.ok) << answer.text;
        return *read_json(answer.text);
    }
};

using EditCommands = EditCalls<testing::CommandFixture>;

TEST_F(EditCommands, BeginReplyAndRefusals) {
    EXPECT_EQ(begin(begin_of(row_of_three(), {1})).text,
              R"({"contract":"retained-edit70z-v1","handle":1,"points":3,"preparations":1,"schema":1})");

    // Takes the request by value, so each case edits its own copy and no change leaks into the
    // next row.
    const auto with = [](json request, const std::function<void(json&)>& edit) {
        edit(request);
        return request;
    };
    const std::string contract = "Unsupported retained edit-context contract";
    // Stone 2 is both selected and protected. That is refused for an ordinary context but accepted
    // for an inspection, so the same request is used twice with only `inspect` differing.
    json protected_selected = begin_of(row_of_three(), {2}, 2);
    protected_selected["protected"][2] = true;
    json protected_inspected = protected_selected;
    protected_inspected["inspect"] = true;
    struct Case {
        const char* what;
        json request;
        std::string expected;  // empty: opens
    };
    // The order of the rows matters. The refused rows reuse session 2 and must leave it free for
    // the rows that open, and the duplicate row needs the context from the top of the test still
    // live. The numeric rows sit just past a limit: 600.00001 is one step of 0.00001 over the
    // widest frame, and 10.000005 is half a step.
    const Case cases[] = {
        {"identity schema 2", with(begin_of(row_of_three(), {1}, 2), [](json& r) { r["identity"]["schema"] = 2; }),
         contract},
        {"session 0", begin_of(row_of_three(), {1}, 0), contract},
        {"empty project id", with(begin_of(row_of_three(), {1}, 2), [](json& r) { r["identity"]["projectId"] = ""; }),
         contract},
        {"project id of 129 bytes",
         with(begin_of(row_of_three(), {1}, 2), [](json& r) { r["identity"]["projectId"] = std::string(129, 'p'); }),
         contract},
        {"changes at begin",
         with(begin_of(row_of_three(), {1}, 2),
              [](json& r) { r["request"]["changes"] = json::array({change(1, 20, 20, 1)}); }),
         contract},
        {"protected one short", with(begin_of(row_of_three(), {1}, 2), [](json& r) { r["protected"].erase(0); }),
         contract},
        {"selection past the points", begin_of(row_of_three(), {3}, 2), contract},
        {"selected stone protected", protected_selected, "Protected stones cannot be moved or removed"},
        {"other algorithm",
         with(begin_of(row_of_three(), {1}, 2), [](json& r) { r["request"]["algorithm"] = "repair70s-context70w-v2"; }),
         "Unsupported native edit-check contract"},
        {"density 0", begin_of(row_of_three(), {1}, 2, false, json{{"width", 100}, {"height", 100}, {"gap", 0}, {"density", 0}}),
         "Unsupported spacing settings."},
        {"width 600.00001", begin_of(row_of_three(), {1}, 2, false, json{{"width", 600.00001}, {"height", 100}, {"gap", 0}}),
         "Unsupported native edit-check dimensions"},
        {"coordinate 10.000005",
         with(begin_of(row_of_three(), {1}, 2), [](json& r) { r["request"]["points"][0]["x"] = 10.000005; }),
         "Unsupported physical precision."},
        // Refused above, so this identity is free; the handle after the failures is 2.
        {"project id of 128 bytes, a repeated index",
         with(begin_of(row_of_three(), {1, 1}, 2), [](json& r) { r["identity"]["projectId"] = std::string(128, 'p'); }),
         ""},
        {"inspection of protected stones", protected_inspected, ""},
        {"equal identity live", begin_of(row_of_three(), {0}, 1), "Duplicate native edit identity"},
    };
    // Starts at the handle already given out above. It is advanced only in rows that open, so the
    // comparison also proves that a refusal uses up no handle.
    std::uint64_t handle = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CommandAnswer answer = begin(c.request);
        if (c.expected.empty()) {
            ASSERT_TRUE(answer.ok) << answer.text;
            EXPECT_EQ((*read_json(answer.text))["handle"], ++handle);
        } else {
            EXPECT_EQ(answer.text, c.expected);
        }
    }
    // One opening before the table and two within it; the refused rows are not counted.
    EXPECT_EQ(stats()["preparations"], 3);
    // Released, the identity opens again.
    ASSERT_EQ(release(1).text, "null");
    // The identity is free again but its handle is not reused: after 1, 2 and 3 the next is 4.
    EXPECT_EQ(begin(begin_of(row_of_three(), {0}, 1)).text,
              R"({"contract":"retained-edit70z-v1","handle":4,"points":3,"preparations":4,"schema":1})");
}

TEST_F(EditCommands, BeginAsAnArrayAndStrictKeys) {
    const json request = begin_of(row_of_three(), {1});
    // The array form gives the members by position: identity, request, protected flags, inspect.
    const json as_array = json::array({request["identity"], request["request"], request["protected"], false});
    EXPECT_TRUE(begin(as_array).ok);
    json extra = begin_of(row_of_three(), {1}, 2);
    // Even a null value counts as an unknown member; it is the name that is refused.
    extra["newStone"] = nullptr;
    EXPECT_TRUE(begin(extra).text.starts_with("invalid args `request` for command `native_edit_begin`: unknown field"));
    json missing = begin_of(row_of_three(), {1}, 2);
    missing.erase("inspect");
    EXPECT_TRUE(begin(missing).text.starts_with("invalid args `request` for command `native_edit_begin`:"));
}

TEST_F(EditCommands, ResidentLimits) {
    // Nothing else live: 100,001 points pass the resident limit and fail the check contract.
    EXPECT_EQ(begin(begin_of(lattice(100'001), json::array(), 1, true, large_frame())).text,
              "Unsupported native edit-check contract");
    // These three openings add up to 100,000 + 99,999 + 1 = 200,000 points, exactly the resident
    // limit. Session 1 can be used although its first opening was refused.
    ASSERT_TRUE(begin(begin_of(lattice(100'000), json::array(), 1, true, large_frame())).ok);
    ASSERT_TRUE(begin(begin_of(lattice(99'999), json::array(), 2, true, large_frame())).ok);
    ASSERT_TRUE(begin(begin_of(json::array({stone(10, 10, 1)}), json::array(), 3)).ok);
    EXPECT_EQ(stats()["residentPoints"], 200'000);
    // One more point would make 200,001. Only three contexts are live, so it is the point total
    // and not the number of contexts that refuses this one.
    EXPECT_EQ(begin(begin_of(json::array({stone(10, 10, 1)}), json::array(), 4)).text,
              "Native edit context resident limit exceeded");
    ASSERT_TRUE(call("native_edit_clear", "{}").ok);
    // Four contexts of three points fill the other limit: a fifth is refused with only 12 points
    // resident.
    for (std::uint64_t s = 10; s < 14; ++s) ASSERT_TRUE(begin(begin_of(row_of_three(), {1}, s)).ok);
    EXPECT_EQ(begin(begin_of(row_of_three(), {1}, 14)).text, "Native edit context resident limit exceeded");
    // Three large-frame and single-stone openings plus these four. Clearing drops the contexts but
    // keeps the count.
    EXPECT_EQ(stats()["preparations"], 7);
    {
        // The block ends the guard before the next opening, which needs the same mutex. The
        // sessions are emptied first so that the limit of four cannot answer in place of the
        // handle refusal.
        auto guard = registry()->mutex.lock();
        registry()->sessions.clear();
        registry()->next_session = kExhaustedRetainedHandle;
    }
    EXPECT_EQ(begin(begin_of(row_of_three(), {1}, 20)).text, "Native edit handle exhausted");
    EXPECT_EQ(stats()["preparations"], 7);
}

// Up to 128 selected stones the context keeps their original positions by index; from 129 it keeps
// only the selection itself.
TEST_F(EditCommands, SelectedOriginalsOnlyForSmallSelections) {
    json ignore = json::array();
    for (int i = 0; i < 128; ++i) ignore.push_back(i);
    ASSERT_TRUE(begin(begin_of(lattice(200), ignore, 1)).ok);
    ignore.push_back(128);
    ASSERT_TRUE(begin(begin_of(lattice(200), ignore, 2)).ok);
    // Held to the end of the test because the references below point into the registry.
    auto guard = registry()->mutex.lock();
    const EditContext& small = *registry()->sessions.at(1);
    EXPECT_EQ(small.selected_originals.size(), 128u);
    // Stone 127 of the lattice: 1 + 2 * 127 = 255.
    EXPECT_EQ(small.selected_originals.at(127).x, 255.0);
    EXPECT_EQ(small.frame_width, 100.0);
    EXPECT_TRUE(registry()->sessions.at(2)->selected_originals.empty());
    EXPECT_EQ(registry()->sessions.at(2)->selection.size(), 129u);
}

TEST_F(EditCommands, ChecksAgainstThePreparedLayout) {
    ASSERT_TRUE(begin(begin_of(row_of_three(), {1})).ok);
    // Stone 0 is sent back at its own place and radius. It is refused all the same, since it is
    // not in the selection {1}.
    json failing = json::array({change(0, 10, 10, 1)});
    json too_many = json::array();
    // Index -1 marks a new stone and may be repeated, so it is the count of 129 that is refused
    // and not a repeated identity.
    for (int i = 0; i < 129; ++i) too_many.push_back(change(-1, 50, 50, 1));
    struct Case {
        const char* what;
        json changes;
        bool ok;
        std::string text;
    };
    // A layout that breaks a spacing rule is still a successful answer, with `pass` false and the
    // errors listed; only a change list that breaks the rules fails the command. Stone 1 moved to
    // x = 12.5 has an edge gap of 12.5 - 10 - 2 = 0.5 to stone 0 and passes, while 12.49999 leaves
    // 0.49999 and does not.
    const Case cases[] = {
        {"no changes", json::array(), true, R"({"comparisons":0,"errors":[],"pass":true})"},
        {"2.5 mm from its neighbour", json::array({change(1, 12.5, 10, 1)}), true,
         R"({"comparisons":1,"errors":[],"pass":true})"},
        {"2.49999 mm from its neighbour", json::array({change(1, 12.49999, 10, 1)}), true,
         R"({"comparisons":1,"errors":[{"a":0,"b":1,"edgeGapMM":0.49999,"kind":"clearance","requiredGapMM":0.5}],"pass":false})"},
        {"hole over the frame's edge", json::array({change(-1, 0.99999, 50, 1)}), true,
         R"({"comparisons":0,"errors":[{"a":-1,"kind":"bounds"}],"pass":false})"},
        {"another radius", json::array({change(1, 20, 20, 1.1)}), false,
         "Native edit changed an unselected identity or cutting radius"},
        {"an unselected stone", failing, false, "Native edit changed an unselected identity or cutting radius"},
        {"named twice", json::array({change(1, 20, 20, 1), change(1, 20, 30, 1)}), false,
         "Native edit changed an unselected identity or cutting radius"},
        {"identity -2", json::array({change(-2, 20, 20, 1)}), false, "Unsupported new-stone identity"},
        {"129 changes", too_many, false, "Native edit selection limit exceeded"},
        {"half an edit unit", json::array({change(1, 20.000005, 20, 1)}), false, "Unsupported physical precision."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CommandAnswer answer = check(1, c.changes);
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.text, c.text);
    }
    // The first handle exists but belongs to session 1; the second was never given out. The two
    // cases have different refusals.
    EXPECT_EQ(check(1, json::array(), 2).text, "Native edit identity/revision mismatch");
    EXPECT_EQ(check(2, json::array()).text, "Unknown native edit context");
}

// Stones larger than any of the layout's own: every clash is found through a retained context too.
TEST_F(EditCommands, LargeNewStonesFindEveryClash) {
    // The layout is empty, so the only pair is the two new stones: 2 - 1.5 - 1.5 = -1. Both sides
    // of the error carry -1 because new stones have no index of their own.
    ASSERT_TRUE(begin(begin_of(json::array(), json::array(), 1)).ok);
    EXPECT_EQ(check(1, json::array({change(-1, 10, 10, 1.5), change(-1, 12, 10, 1.5)})).text,
              R"({"comparisons":1,"errors":[{"a":-1,"b":-1,"edgeGapMM":-1.0,"kind":"clearance","requiredGapMM":0.5}],"pass":false})");
    // The centres are 5.1 mm apart, so the edge gap is 5.1 - 0.75 - 4.3 = 0.05. A search reaching
    // only as far as the layout's own radius of 0.75 would miss this pair.
    ASSERT_TRUE(begin(begin_of(json::array({stone(11.9, 10, 0.75)}), json::array(), 2)).ok);
    EXPECT_EQ(check(2, json::array({change(-1, 17.0, 10, 4.3)}), 2).text,
              R"({"comparisons":1,"errors":[{"a":0,"b":-1,"edgeGapMM":0.05,"kind":"clearance","requiredGapMM":0.5}],"pass":false})");
}

// A whole-layout inspection: every stone selected, every stone a change, up to 100,000 of them.
TEST_F(EditCommands, InspectionChecksEveryStone) {
    json points = lattice(300);
    // Stone 1 is at (3, 1), so the centres are 0.9 mm apart and the gap is 0.9 - 1 = -0.1. Stone
    // 291 at (3, 3) is 1.1 mm away and stays clear by 0.1, which leaves exactly one error.
    points[299] = stone(3, 1.9, 0.5);  // its hole overlaps stone 1's by 0.1 mm
    json ignore = json::array();
    json changes = json::array();
    for (std::size_t i = 0; i < points.size(); ++i) {
        ignore.push_back(i);
        changes.push_back(json{{"i", i}, {"stone", points[i]}});
    }
    // Opened with `inspect` true; the 300 changes below would exceed the 128 allowed to an
    // ordinary context.
    ASSERT_TRUE(begin(begin_of(points, ignore, 1, true, large_frame())).ok);
    const json reply = *read_json(check(1, changes).text);
    EXPECT_EQ(reply["pass"], false);
    EXPECT_EQ(reply["errors"], json::array({json{{"a", 1}, {"b", 299}, {"edgeGapMM", -0.1}, {"kind", "clearance"},
                                                 {"requiredGapMM", 0.0}}}));
    // A selected stone without a change counts as removed, so dropping the last entry takes the
    // overlap away.
    changes.erase(299);
    EXPECT_EQ((*read_json(check(1, changes).text))["pass"], true);
}

TEST_F(EditCommands, ExpiryReleaseClearAndStats) {
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(stats(), (json{{"liveContexts", 0}, {"preparations", 0}, {"residentPoints", 0}}));
    ASSERT_TRUE(begin(begin_of(row_of_three(), {1}, 1)).ok);
    clock.advance(60s);
    ASSERT_TRUE(begin(begin_of(row_of_three(), {1}, 2)).ok);
    EXPECT_EQ(stats(), (json{{"liveContexts", 2}, {"preparations", 2}, {"residentPoints", 6}}));
    // Context 1 is now 119 s old and still answers. This check does not renew it: one second
    // later, at exactly 120 s, it is gone.
    clock.advance(59s);
    EXPECT_TRUE(check(1, json::array()).ok);
    clock.advance(1s);
    EXPECT_EQ(check(1, json::array()).text, "Unknown native edit context");
    // Context 2 is only 60 s old and remains. Expiry lowers the live figures but not the number of
    // preparations.
    EXPECT_EQ(stats(), (json{{"liveContexts", 1}, {"preparations", 2}, {"residentPoints", 3}}));

    // A release with the wrong session is refused and leaves the context in place, which the next
    // release shows by succeeding.
    EXPECT_EQ(release(2, 3).text, "Native edit identity/revision mismatch");
    EXPECT_EQ(release(2, 2).text, "null");
    EXPECT_EQ(release(2, 2).text, "Unknown native edit context");

    ASSERT_TRUE(begin(begin_of(row_of_three(), {1}, 3)).ok);
    EXPECT_EQ(call("native_edit_clear", "{}").text, "null");
    EXPECT_EQ(stats(), (json{{"liveContexts", 0}, {"preparations", 3}, {"residentPoints", 0}}));
    // Clearing frees the identity of session 3 but does not restart the handles.
    EXPECT_EQ((*read_json(begin(begin_of(row_of_three(), {1}, 3)).text))["handle"], 4);
}

TEST_F(EditCommands, PoisonedRegistry) {
    // Throwing while the guard is held marks the lock as poisoned when the guard is unwound. The
    // exception is swallowed so that the test can go on to the commands.
    try {
        auto guard = registry()->mutex.lock();
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    const std::string poisoned = "poisoned lock: another task failed inside";
    EXPECT_EQ(call("native_edit_stats", "{}").text, poisoned);
    EXPECT_EQ(call("native_edit_clear", "{}").text, poisoned);
    // No context was ever opened, so handle 1 is unknown; the poisoned lock is reported before any
    // lookup.
    EXPECT_EQ(release(1).text, poisoned);
    EXPECT_EQ(check(1, json::array()).text, poisoned);
    EXPECT_EQ(begin(begin_of(row_of_three(), {1})).text, poisoned);
}

using HeldEditCommands = EditCalls<testing::HeldCommandFixture>;

// A check held on its clock while its context is released, cleared or turns 120 s old never answers
// its computed result. The clock is read by the lookup (1), the change-list rules (2) and after the
// clearance pass (3).
TEST_F(HeldEditCommands, ChecksThatOutliveTheirContext) {
    // Left undisturbed, this check would answer with a clearance error, so a result that slips
    // through cannot be taken for the expected refusal.
    const json clash = json::array({change(1, 12.49999, 10, 1)});
    struct Case {
        const char* what;
        int reading;
        // Runs while the check is held. Release and clear need the registry's mutex, so those rows
        // also show that the check does not keep it during these readings.
        std::function<void(HeldEditCommands&)> meanwhile;
        std::string expected;
    };
    const std::string during = "Native edit cancelled or expired during validation";
    const Case cases[] = {
        {"released before the rules", 2, [](HeldEditCommands& t) { EXPECT_EQ(t.release(t.handle, t.session).text, "null"); },
         "Native edit context is stale, cancelled or expired"},
        {"released during the pass", 3, [](HeldEditCommands& t) { EXPECT_EQ(t.release(t.handle, t.session).text, "null"); }, during},
        {"cleared during the pass", 3,
         [](HeldEditCommands& t) { EXPECT_EQ(t.call("native_edit_clear", "{}").text, "null"); }, during},
        {"120 s reached during the pass", 3, [](HeldEditCommands& t) { t.clock.advance(120s); }, during},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new identity for each row, kept in the members because the `meanwhile` functions read
        // the handle and session from the fixture.
        ++session;
        const CommandAnswer opened = begin(begin_of(row_of_three(), {1}, session));
        ASSERT_TRUE(opened.ok) << opened.text;
        handle = (*read_json(opened.text))["handle"];
        // Set after the opening and before the check starts, so that the reading held is one of
        // the check's own.
        held.hold_reading(c.reading);
        auto answer = call_later("native_edit_check", json{{"handle", handle},
                                                           {"identity", identity_json(session)},
                                                           {"changes", clash}}
                                                          .dump());
        // Only an EXPECT, because leaving the test here would leave the check held; `open` below
        // has to run in either case.
        const bool was_held = held.wait_held();
        EXPECT_TRUE(was_held);
        if (was_held) c.meanwhile(*this);
        held.open();
        EXPECT_EQ(answer.get().text, c.expected);
        ASSERT_TRUE(call("native_edit_clear", "{}").ok);
    }
}

// Every edit record names each member once, at the top of an argument and inside a nested record.
TEST(EditCallsRepeats, RecordsRefuseAMemberNamedTwice) {
    // A complete identity, so that the reader gets past it to the repeated member inside
    // `changes`.
    const std::string identity = R"({"schema":1,"projectId":"p","revision":0,"sourceRevision":0,"session":1})";
    // The arguments are written as text because a json object keeps one value per name and could
    // not express the repeat. Each row ends with the member name concerned.
    testing::expect_repeats_refused({
        {"native_edit_begin", R"({"request":{"inspect":true,"inspect":false}})", "inspect"},
        {"native_edit_begin", R"({"request":{"request":{"options":{"gap":1,"gap":2}}}})", "gap"},
        {"native_edit_check", R"({"handle":1,"identity":{"session":1,"session":2}})", "session"},
        {"native_edit_check", R"({"handle":1,"identity":)" + identity + R"(,"changes":[{"i":0,"i":1}]})", "i"},
        {"native_edit_check", R"({"handle":1,"identity":)" + identity + R"(,"changes":[{"stone":{"x":1,"x":2}}]})", "x"},
        {"native_edit_release", R"({"handle":1,"identity":{"revision":0,"revision":1}})", "revision"},
    });
}

}  // namespace edit_command_tests
}  // namespace corv
