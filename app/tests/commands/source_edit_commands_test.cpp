/*
 * Drives the source mask commands (begin, release, stats, warning) as JSON calls through a
 * dispatcher and compares the reply texts exactly. A begin stores a session under a handle in the
 * SourceEditing registry, and a warning call joins that session with an EditContext from the
 * Editing registry, naming both by handle and identity. Tests write literal handles such as 1, so
 * they depend on numbering that starts afresh for each test and on refused begins using up no
 * handle. Time moves only through the fixture's manual clock, and a few tests reach into the
 * registries under their mutex to set up states directly.
 */
#include "commands/source_edit_commands.hpp"
#include "artwork/source_edit_registry.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "artwork/source_warning.hpp"
#include "common/base64.hpp"
#include "common/manual_clock.hpp"
#include "commands/command_fixture.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::call_and_wait;
using testing::json_call;
using testing::ManualClock;

// Successful replies are JSON, so the warning is compared as json(kWarning).dump(), quotes
// included, while refusals are compared as bare sentences.
const std::string kWarning(kSourceWarningText);

// projectId and sourceRevision hold the same values as in edit_identity, so that a warning call
// can pair the two records. The epoch is the member tests vary to get a distinct identity.
json source_identity(std::uint64_t epoch = 1) {
    return {{"schema", 1},         {"projectId", "p-1"}, {"sourceRevision", 5},
            {"sourceEpoch", epoch}, {"layoutRevision", 2}, {"settingsKey", "{\"w\":100}"}};
}

json edit_identity() {
    return {{"schema", 1}, {"projectId", "p-1"}, {"revision", 8}, {"sourceRevision", 5}, {"session", 3}};
}

// Packs bytes (non-zero = ink) one bit per pixel, least significant bit first.
std::string pack(const std::vector<std::uint8_t>& pixels) {
    // Rounds up to whole bytes: 10 pixels take (10 + 7) / 8 = 2 bytes and 10,000 take 1250.
    // Starting from zero keeps the padding bits clear, which begin insists on.
    std::vector<std::uint8_t> bits((pixels.size() + 7) / 8, 0);
    for (std::size_t k = 0; k < pixels.size(); ++k) {
        // Pixel 9, for example, sets bit 1 of byte 1, adding the value 2.
        if (pixels[k] != 0) bits[k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
    }
    return encode_base64(bits);
}

// The size and the text are not checked against each other here, which lets MaskRules send pairs
// that disagree.
json bits(std::uint64_t w, std::uint64_t h, std::string mask_bits) {
    return {{"width", w}, {"height", h}, {"maskBits", std::move(mask_bits)}};
}

struct SourceEditCommands : testing::CommandFixture {
    // Returns the registry without locking it; a test that touches its fields takes
    // registry().mutex first.
    SourceEditing& registry() { return *states->get<SourceEditing>(); }

    // Blocks until the command has answered. The answer's text holds the reply JSON on success and
    // the error sentence on failure.
    CommandAnswer call(const std::string& name, const json& args) {
        return call_and_wait(*dispatcher, json_call(name, args.dump()));
    }
    CommandAnswer begin(const json& identity, const json& mask = nullptr, double width = 100, double height = 100) {
        json request{{"identity", identity}, {"width", width}, {"height", height}};
        // Without a mask the key is left out altogether rather than sent as null.
        if (!mask.is_null()) request["mask"] = mask;
        return call("native_edit_source_begin", {{"request", request}});
    }
    CommandAnswer release(std::uint64_t handle, const json& identity = source_identity()) {
        return call("native_edit_source_release", {{"handle", handle}, {"identity", identity}});
    }
    json stats() {
        auto a = call("native_edit_source_stats", json::object());
        // An ASSERT cannot be used in a function that returns a value, so a failure is recorded
        // here and parsing goes on; an error sentence then makes json::parse throw and ends the
        // test.
        EXPECT_TRUE(a.ok) << a.text;
        return json::parse(a.text);
    }
    // Sends the epoch 1 identity whatever the handle, so it suits only sessions begun with the
    // default source_identity().
    CommandAnswer warning(std::uint64_t handle, const json& changes, std::uint64_t edit_handle = 1) {
        return call("native_edit_source_warning", {{"handle", handle},
                                                   {"identity", source_identity()},
                                                   {"editHandle", edit_handle},
                                                   {"editIdentity", edit_identity()},
                                                   {"changes", changes}});
    }
    // An edit context on a 100 x 100 mm frame whose selected stones 0 .. n-1 sat at (80, 80 + i),
    // radius 2; originals are kept only for selections of at most 128 stones.
    std::shared_ptr<EditContext> open_edit_context(std::uint64_t handle, std::size_t selected = 2,
                                                   double frame = 100, bool inspect = false) {
        auto c = std::make_shared<EditContext>();
        c->identity = *read_edit_identity(edit_identity());
        // Stamped from the manual clock, so the context's age follows the same advances as the
        // source session's.
        c->created = clock.now();
        c->frame_width = c->frame_height = frame;
        c->inspect = inspect;
        for (std::size_t i = 0; i < selected; ++i) {
            // Every point of this context is a selected one: with two stones the indices are 0 and
            // 1, and a change to index 5 names a stone outside the selection.
            c->point_radii.push_back(2.0);
            c->selection.insert(i);
            if (selected <= 128) c->selected_originals.emplace(i, EditStone{80, 80 + static_cast<double>(i), 2});
        }
        auto& editing = *states->get<Editing>();
        auto guard = editing.mutex.lock();
        editing.sessions.emplace(handle, c);
        // The caller shares ownership of the object in the registry, so a flag raised through the
        // returned pointer is seen by later commands.
        return c;
    }
};

// 100 x 100 pixels over 100 x 100 mm; ink in [20, 60) x [20, 60).
json square_mask() {
    // One pixel covers one millimetre, so stone coordinates can be read directly as columns and
    // rows. The point (40, 40) is pixel 4040, which pack puts in byte 505, bit 0.
    std::vector<std::uint8_t> pixels(100 * 100, 0);
    for (int row = 20; row < 60; ++row) {
        for (int col = 20; col < 60; ++col) pixels[static_cast<std::size_t>(row * 100 + col)] = 1;
    }
    return bits(100, 100, pack(pixels));
}

// Index -1 proposes an added stone; other values name an existing one. The default radius equals
// the one open_edit_context stores, so a change moves the stone without altering its cutting
// radius.
json stone_change(std::int64_t i, double x, double y, double radius = 2) {
    return {{"i", i}, {"stone", {{"x", x}, {"y", y}, {"radius", radius}}}};
}

TEST_F(SourceEditCommands, BeginWithoutMaskAndItsWarningsAreNull) {
    auto a = begin(source_identity());
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, R"({"schema":1,"handle":1,"uploadedBytes":0,"preparations":1})");
    open_edit_context(1);
    // Both stones would lie on blank in square_mask. With no mask in the session there is nothing
    // to measure them against, and the answer is null rather than an error.
    auto w = warning(1, json::array({stone_change(-1, 5, 5), stone_change(0, 90, 90)}));
    ASSERT_TRUE(w.ok) << w.text;
    EXPECT_EQ(w.text, "null");
}

TEST_F(SourceEditCommands, WarningsAgainstTheMask) {
    ASSERT_TRUE(begin(source_identity(), square_mask()).ok);
    open_edit_context(1);
    struct Case {
        const char* name;
        json changes;
        bool ok;
        std::string text;
    };
    // The ink spans 20 to 60 on both axes. The radius 7 stone at (40, 40) covers 33 to 47 and
    // stays inside. Stone 0 sent back to its original (80, 80) adds no new blank area, so it
    // passes although no ink lies there. Stone 1 started at (80, 81); at (90, 90) it is about 13.5
    // mm away, more than two radii of 2, so its new footprint is wholly outside the old one.
    // Radius 7 is accepted and 7.5 refused.
    const std::vector<Case> cases = {
        {"all-ink stone", json::array({stone_change(-1, 40, 40, 7)}), true, "null"},
        {"added stone on blank", json::array({stone_change(-1, 80, 85)}), true, json(kWarning).dump()},
        {"left over blank where it was", json::array({stone_change(0, 80, 80)}), true, "null"},
        {"moved onto blank beyond it", json::array({stone_change(1, 90, 90)}), true, json(kWarning).dump()},
        {"unselected stone", json::array({stone_change(5, 40, 40)}), false,
         "Native edit changed an unselected identity or cutting radius"},
        {"bad point", json::array({stone_change(-1, 40, 40, 7.5)}), false, "Unsupported source-warning point"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = warning(1, c.changes);
        EXPECT_EQ(w.ok, c.ok);
        EXPECT_EQ(w.text, c.text);
    }
    // The warning is found in a later chunk of 128 proposed stones too.
    json many = json::array();
    // These 128 stones lie on ink and fill the first chunk, so only the 129th, at (90, 10), can
    // cause the warning. A check that stopped after one chunk would answer null.
    for (int i = 0; i < 128; ++i) many.push_back(stone_change(-1, 40, 40));
    many.push_back(stone_change(-1, 90, 10));
    // Nothing is selected here: added stones need no original footprint.
    open_edit_context(2, 0, 100, true);
    auto w = warning(1, many, 2);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.text, json(kWarning).dump());
}

TEST_F(SourceEditCommands, WarningRefusals) {
    ASSERT_TRUE(begin(source_identity(), square_mask()).ok);
    open_edit_context(1);
    // Each of these two calls has one good handle and one unknown, and the refusal names the side
    // that failed. The empty change list shows that the lookups happen even with no stone to
    // check.
    EXPECT_EQ(warning(9, json::array()).text, "Unknown editing source mask");
    EXPECT_EQ(warning(1, json::array(), 9).text, "Unknown native edit context");

    // The mask was begun at 100 x 100, so half a millimetre of difference in the frame is enough
    // for a refusal.
    open_edit_context(2, 2, 100.5);
    EXPECT_EQ(warning(1, json::array(), 2).text, "Source mask and editing context identity/frame mismatch");

    // 129 selected stones in an inspection: no originals are kept, and the count is refused first.
    open_edit_context(3, 129, 100, true);
    json changed = json::array();
    for (int i = 0; i < 129; ++i) changed.push_back(stone_change(i, 40, 40));
    EXPECT_EQ(warning(1, changed, 3).text, "Unsupported source footprint count");
    // Dropping stone 0 leaves 128 changes, which passes the count and reaches the lookup of
    // originals. The 129 added stones accepted in WarningsAgainstTheMask show that the limit is
    // not on the length of the list.
    changed.erase(changed.begin());
    EXPECT_EQ(warning(1, changed, 3).text, "Missing original source footprint");

    auto context = open_edit_context(4);
    // The context is still in the registry, but a raised flag makes it answer like a handle that
    // was never issued.
    raise_cancel_flag(context->cancel);
    EXPECT_EQ(warning(1, json::array(), 4).text, "Unknown native edit context");
}

// An edit context opened by the page's own command is the one the warning reads: its selected
// stones as sent and its frame.
TEST_F(SourceEditCommands, WarningReadsAContextOpenedByTheEditCommand) {
    ASSERT_TRUE(begin(source_identity(), square_mask()).ok);
    // Stone 0 sits on blank and stone 1 on ink. Only index 0 is listed under "ignore" below, which
    // is what makes it the selected one.
    const json points = json::array({{{"x", 80}, {"y", 80}, {"radius", 2}}, {{"x", 40}, {"y", 40}, {"radius", 2}}});
    const json request = {{"schema", 1},           {"algorithm", "repair70s-context70w-v1"},
                          {"points", points},      {"ignore", {0}},
                          {"changes", json::array()}, {"options", {{"width", 100}, {"height", 100}, {"gap", 0.5}}}};
    auto opened = call("native_edit_begin",
                       {{"request", {{"identity", edit_identity()}, {"request", request}, {"protected", {false, false}},
                                     {"inspect", false}}}});
    ASSERT_TRUE(opened.ok) << opened.text;
    const std::uint64_t handle = json::parse(opened.text)["handle"];
    EXPECT_EQ(warning(1, json::array({stone_change(0, 80, 80)}), handle).text, "null");
    EXPECT_EQ(warning(1, json::array({stone_change(0, 90, 90)}), handle).text, json(kWarning).dump());
    // Stone 1 is sent with its own position and radius, so the refusal comes from its not being
    // selected and not from any movement.
    EXPECT_EQ(warning(1, json::array({stone_change(1, 40, 40)}), handle).text,
              "Native edit changed an unselected identity or cutting radius");
}

TEST_F(SourceEditCommands, TwoLiveSessionsAndDistinctIdentities) {
    EXPECT_TRUE(begin(source_identity(1)).ok);
    // Only one session is live at this point, so this refusal is for the repeated identity. The
    // one for epoch 3 below is for the count, since that identity is new.
    EXPECT_EQ(begin(source_identity(1)).text, "Editing source resident/identity limit exceeded");
    EXPECT_TRUE(begin(source_identity(2)).ok);
    EXPECT_EQ(begin(source_identity(3)).text, "Editing source resident/identity limit exceeded");
    ASSERT_TRUE(release(1, source_identity(1)).ok);
    auto again = begin(source_identity(3));
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(json::parse(again.text).at("handle"), 3);  // refused begins used no handle
    // The freed handle 1 is not given out again: the third session got 3, so a late release cannot
    // hit it.
    EXPECT_EQ(release(1, source_identity(1)).text, "Unknown editing source mask");
}

TEST_F(SourceEditCommands, IdentityAndFrameRules) {
    const std::string refused = "Unsupported editing source identity/frame";
    struct Case {
        const char* name;
        json identity;
        double width;
        bool ok;
    };
    auto with = [](const char* key, json value) {
        // Each case starts from a fresh valid identity and changes one member, so a refusal can
        // have only that cause.
        json id = source_identity();
        id[key] = std::move(value);
        return id;
    };
    // The limits are tested from both sides where the last row allows: 128 bytes of projectId and
    // a width of 600 pass, while 129 bytes and 600.0001 do not. The height is 600 in every call of
    // the loop.
    const std::vector<Case> cases = {
        {"sourceEpoch 0", with("sourceEpoch", 0), 100, false},
        {"schema 2", with("schema", 2), 100, false},
        {"empty projectId", with("projectId", ""), 100, false},
        {"129-byte projectId", with("projectId", std::string(129, 'p')), 100, false},
        {"settingsKey of 16,385 bytes", with("settingsKey", std::string(16385, 's')), 100, false},
        {"width 0", source_identity(), 0, false},
        {"width 600.0001", source_identity(), 600.0001, false},
        {"128-byte projectId, 600 wide", with("projectId", std::string(128, 'p')), 600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = begin(c.identity, nullptr, c.width, 600);
        EXPECT_EQ(a.ok, c.ok) << a.text;
        if (!c.ok) {
            EXPECT_EQ(a.text, refused);
        }
    }
    // JSON has no spelling for infinity, so this case skips the dispatcher and calls the session
    // function directly.
    SourceEditBegin infinite;
    infinite.identity = *read_source_edit_identity(source_identity(7));
    infinite.width = std::numeric_limits<double>::infinity();
    infinite.height = 100;
    EXPECT_EQ(begin_source_edit_session(registry(), infinite, clock.now()).error(), refused);
}

TEST_F(SourceEditCommands, MaskRules) {
    const std::string unsupported = "Unsupported editing source mask";
    // A 10-pixel mask is exactly 2 bytes; bits 2 to 7 of the second byte are padding.
    EXPECT_EQ(begin(source_identity(), bits(10, 1, encode_base64(std::vector<std::uint8_t>{0xFF, 0x04}))).text,
              "Nonzero editing mask padding bits");
    EXPECT_EQ(begin(source_identity(), bits(10, 1, encode_base64(std::vector<std::uint8_t>{0xFF, 0x03, 0}))).text,
              "Editing mask bit length mismatch");
    // The product is 2^64, one more than 64 bits can hold. Unchecked it would wrap to 0 and agree
    // with the empty text.
    EXPECT_EQ(begin(source_identity(), bits(std::uint64_t{1} << 32, std::uint64_t{1} << 32, "")).text,
              "Source mask size overflow");
    EXPECT_EQ(begin(source_identity(), bits(4'000'001, 1, "")).text, unsupported);
    EXPECT_EQ(begin(source_identity(), bits(0, 7, "")).text, unsupported);
    // One character more than the largest accepted text below, which has 666,668.
    EXPECT_EQ(begin(source_identity(), bits(8, 1, std::string(666'669, 'A'))).text, unsupported);
    EXPECT_FALSE(begin(source_identity(), bits(8, 1, "A")).ok);  // the base64 decoder's own sentence
    auto ten = begin(source_identity(), bits(10, 1, encode_base64(std::vector<std::uint8_t>{0xFF, 0x03})));
    ASSERT_TRUE(ten.ok) << ten.text;
    EXPECT_EQ(ten.text, R"({"schema":1,"handle":1,"uploadedBytes":2,"preparations":1})");

    // 2000 x 2000 is exactly the 4,000,000 pixel limit and packs into 500,000 bytes. Base64 turns
    // those into 166,667 groups of four characters, the last with one "=" because it carries two
    // bytes.
    auto big = begin(source_identity(2), bits(2000, 2000, std::string(666'667, 'A') + "="));
    ASSERT_TRUE(big.ok) << big.text;
    EXPECT_EQ(json::parse(big.text).at("uploadedBytes"), 500'000);
    // Sums over both sessions: 10 + 4,000,000 pixels and 2 + 500,000 bytes. The refused begins
    // above add to neither counter.
    EXPECT_EQ(stats(),
              json::parse(R"({"liveMasks":2,"residentPixels":4000010,"preparations":2,"uploadedBytes":500002})"));
}

TEST_F(SourceEditCommands, SessionsExpireAfter120Seconds) {
    ASSERT_TRUE(begin(source_identity(), square_mask()).ok);
    open_edit_context(1);
    clock.advance(119s);
    EXPECT_EQ(stats().at("liveMasks"), 1);
    // This makes exactly 120 seconds since begin, and the session is already gone. The stats call
    // at 119 seconds did not extend its life.
    clock.advance(1s);
    EXPECT_EQ(warning(1, json::array()).text, "Unknown editing source mask");
    EXPECT_EQ(release(1).text, "Unknown editing source mask");
    // The live figures fall to zero with the expired session, while the running totals keep its
    // one preparation and 1250 bytes.
    EXPECT_EQ(stats(), json::parse(R"({"liveMasks":0,"residentPixels":0,"preparations":1,"uploadedBytes":1250})"));
}

TEST_F(SourceEditCommands, ReleaseCancelsAndCountersOnlyGrow) {
    ASSERT_TRUE(begin(source_identity()).ok);
    std::shared_ptr<SourceEditSession> session;
    {
        // The guard must be gone before the release call below, because the commands lock this
        // same mutex. The copied pointer keeps the session alive so its flag can be read after the
        // registry drops it.
        auto guard = registry().mutex.lock();
        session = registry().sessions.at(1);
    }
    // A wrong epoch is refused without removing the session, as the successful release on the next
    // line shows.
    EXPECT_EQ(release(1, source_identity(9)).text, "Editing source mask is stale, cancelled or expired");
    ASSERT_TRUE(release(1).ok);
    EXPECT_TRUE(is_cancelled(session->cancel));
    EXPECT_EQ(release(1).text, "Unknown editing source mask");
    EXPECT_EQ(stats(), json::parse(R"({"liveMasks":0,"residentPixels":0,"preparations":1,"uploadedBytes":0})"));
}

TEST_F(SourceEditCommands, HandleExhaustionArgumentsAndPoisonedLock) {
    {
        auto guard = registry().mutex.lock();
        // With the counter at its largest value begin refuses instead of wrapping round to handles
        // already used, and the refused call is not counted as a preparation.
        registry().next_session = std::numeric_limits<std::uint64_t>::max();
    }
    EXPECT_EQ(begin(source_identity()).text, "Editing source handle exhausted");
    EXPECT_EQ(stats().at("preparations"), 0);

    auto missing = call("native_edit_source_release", {{"handle", 1}});
    EXPECT_FALSE(missing.ok);
    // rfind with position 0 matches only at the start, so this tests a prefix and leaves the end
    // of the message open.
    EXPECT_EQ(missing.text.rfind("invalid args `identity` for command `native_edit_source_release`: ", 0), 0u)
        << missing.text;
    // The inner braces build a JSON array, not an object. A record may also be sent by position,
    // so three values fail on their number.
    auto short_identity = call("native_edit_source_release", {{"handle", 1}, {"identity", {1, "p", 1}}});
    EXPECT_NE(short_identity.text.find("struct Identity with 6 elements"), std::string::npos) << short_identity.text;

    try {
        // The exception leaves this block while the guard is held, which poisons the lock. Later
        // commands on this registry then answer with the poison text, so this step has to come
        // last in the test.
        auto guard = registry().mutex.lock();
        throw 1;
    } catch (int) {
    }
    auto poisoned = call("native_edit_source_stats", json::object());
    EXPECT_EQ(poisoned.text, kPoisonedLockText);
}

// Every source edit record names each member once, at the top and inside the begin request.
TEST(SourceEditCommandsRepeats, RecordsRefuseAMemberNamedTwice) {
    // Written as raw text because a json object holds each key once and could not carry a repeat.
    // Both identities are complete, so in the warning rows the repeated member is the only fault
    // in the records up to that point.
    const std::string identity = R"({"schema":1,"projectId":"p","sourceRevision":0,"sourceEpoch":0,"layoutRevision":0,"settingsKey":"k"})";
    const std::string edit_identity = R"({"schema":1,"projectId":"p","revision":0,"sourceRevision":0,"session":1})";
    testing::expect_repeats_refused({
        {"native_edit_source_begin", R"({"request":{"width":1,"width":2}})", "width"},
        {"native_edit_source_begin", R"({"request":{"identity":{"settingsKey":"a","settingsKey":"b"}}})", "settingsKey"},
        {"native_edit_source_begin", R"({"request":{"mask":{"maskBits":"","maskBits":""}}})", "maskBits"},
        {"native_edit_source_release", R"({"handle":1,"identity":{"sourceEpoch":0,"sourceEpoch":1}})", "sourceEpoch"},
        {"native_edit_source_warning", R"({"handle":1,"identity":)" + identity + R"(,"editHandle":1,"editIdentity":{"session":1,"session":2}})", "session"},
        {"native_edit_source_warning", R"({"handle":1,"identity":)" + identity + R"(,"editHandle":1,"editIdentity":)" + edit_identity + R"(,"changes":[{"i":0,"i":1}]})", "i"},
    });
}

}  // namespace
}  // namespace corv
