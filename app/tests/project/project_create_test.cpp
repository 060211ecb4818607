/*
 * Checks how a new project is made: reading the request, writing the document text and registering
 * the result as a session. The text builder is called alone where only the document or the refusal
 * matters, and the creation call where the session state matters too. Both are held against one
 * golden text, test::kEmptyNewProjectText, so a change to the default document shows in several
 * tests. Refusals come back as error texts, not exceptions. Tests that register sessions build
 * their own DocumentSessionsState, so ids start at 1 and no test depends on another.
 */
#include "project/project_create.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "common/reply_text_value.hpp"
#include "project/cutting_machine.hpp"
#include "project/session_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Folds a document and a refusal into one string, so that a table of cases can compare either with
// a single expectation.
std::string text_for(const NewProjectRequest& request) {
    auto text = new_project_document_text(request);
    return text ? *text : "refused: " + text.error();
}

// Cuts a member's value out of the raw text, because parsed numbers would compare 100 and 100.0 as
// equal. It takes the first occurrence of the key, expects no space before the colon, and stops at
// the next comma or closing brace, so an object value comes back cut short.
std::string member_text(const std::string& document, std::string_view key) {
    const std::string needle = "\"" + std::string(key) + "\":";
    const auto at = document.find(needle);
    if (at == std::string::npos) return "(absent)";
    const auto end = document.find_first_of(",}", at);
    return document.substr(at + needle.size(), end - at - needle.size());
}

TEST(NewProject, EmptyRequestGivesTheGoldenDocument) {
    EXPECT_EQ(text_for({}), test::kEmptyNewProjectText);

    DocumentSessionsState state;
    auto reply = test::reply_value(create_native_project(state, test::kOwner, {}));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["documentText"].get<std::string>(), test::kEmptyNewProjectText);
    const json expected = {{"schema", 1},      {"algorithm", "project-authority-g138-v1"},
                           {"session", 1},     {"revision", 0},
                           {"projectionRevision", 0}, {"canUndo", false},
                           {"canRedo", false}, {"undoDepth", 0},
                           {"redoDepth", 0},   {"undoStep", nullptr},
                           {"redoStep", nullptr}, {"undoLabel", nullptr},
                           {"redoLabel", nullptr}, {"legacyGridCertified", false}};
    for (const auto& [key, value] : expected.items()) EXPECT_EQ((*reply)[key], value) << key;
    // The one member beyond the 14 expected is documentText, compared above; any further member in
    // the reply fails here.
    EXPECT_EQ(reply->size(), expected.size() + 1);
    EXPECT_EQ(state.data.sessions.at(1).revision, 0u);
}

// The page's machine, when it has one, is a member of the new document's root with its members in
// ascending byte order; without one (or null) the document is the golden one. A machine that is no
// object, or whose compact text passes the bound, makes no project.
TEST(NewProject, TheMachineItIsMadeWithIsInTheDocument) {
    const json machine = {{"version", 1}, {"units", "mm"}, {"profile", {{"name", "Mat"}, {"margin", 2}}}};
    // The string alone fills the bound, so the 11 bytes of {"name":""} around it take the compact
    // text past it.
    const json too_large = {{"name", std::string(kMaxSavedCutterBytes, 'x')}};
    const json null_machine = nullptr;
    EXPECT_EQ(text_for({}), *new_project_document_text({}, &null_machine));
    const std::string text = *new_project_document_text({}, &machine);
    // member_text stops at the first comma, which is enough to show the order at both levels:
    // profile comes before units and version, and margin before name.
    EXPECT_EQ(member_text(text, "exportCutterCT01"), R"({"profile":{"margin":2)");
    EXPECT_EQ((*read_json(text))["exportCutterCT01"], machine);
    // With the machine taken out, what is left must equal the golden document, so the machine
    // changed no other member.
    json without = *read_json(text);
    without.erase("exportCutterCT01");
    EXPECT_EQ(without, *read_json(test::kEmptyNewProjectText));

    DocumentSessionsState state;
    for (const json& refused : {json("mat"), json(12), json::array({1}), json(true), too_large}) {
        // The oversized machine would otherwise put its whole text into the trace.
        SCOPED_TRACE(refused.dump().substr(0, 40));
        auto made = create_native_project(state, test::kOwner, {}, &refused);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), kInvalidNewProjectCutter);
    }
    // All five refusals ran on this one state, so a session left behind by any of them shows here.
    EXPECT_TRUE(state.data.sessions.empty());
}

TEST(NewProject, FrameSidesAreFloatsWithinTenToSixHundred) {
    struct Case {
        std::optional<double> width, height;
        std::string width_text, height_text;  // empty: refused
    };
    // Both bounds are themselves accepted. A side left out becomes the default, written 254
    // without a decimal point, while a given whole number is written as a float: 100 becomes
    // 100.0.
    const Case cases[] = {
        {100, std::nullopt, "100.0", "254"},
        {254.5, 10, "254.5", "10.0"},
        {600, 600, "600.0", "600.0"},
        {600.01, std::nullopt, "", ""},
        {std::nullopt, 9.99, "", ""},
        {9.999999, 300, "", ""},
    };
    for (const Case& c : cases) {
        const std::string text = text_for({std::nullopt, c.width, c.height});
        if (c.width_text.empty()) {
            EXPECT_EQ(text, "refused: Native new-project dimensions must be10–600mm");
            continue;
        }
        EXPECT_EQ(member_text(text, "width"), c.width_text);
        EXPECT_EQ(member_text(text, "height"), c.height_text);
    }
}

TEST(NewProject, NameRules) {
    // Four bytes in UTF-8 and two units in UTF-16. Forty of them make 160 bytes but 80 UTF-16
    // units and are accepted; one more letter makes 81 units and is refused, though that is only
    // 41 characters. The limit of 80 is therefore counted in UTF-16 units.
    const std::string astral = "\xF0\x9F\x92\x8E";  // one character outside the Basic Multilingual Plane
    std::string forty_astral;
    for (int i = 0; i < 40; ++i) forty_astral += astral;
    struct Case {
        std::optional<std::string> name;
        bool accepted;
    };
    const Case cases[] = {
        {std::string(80, 'a'), true},
        {std::string(81, 'a'), false},
        {forty_astral, true},
        {forty_astral + "a", false},
        {std::string("   "), false},
        {std::string(""), false},
        {std::string("\xE3\x80\x80\xC2\xA0"), false},  // ideographic and no-break spaces only
        {std::string(" Ring "), true},
        {std::string("a\tb"), false},
        {std::string("a\xC2\x85"), false},  // U+0085
        {std::string("a\x7F"), false},
        {std::string("Caf\xC3\xA9 \"quoted\""), true},
        {std::nullopt, true},
    };
    for (const Case& c : cases) {
        const std::string text = text_for({c.name, std::nullopt, std::nullopt});
        const std::string label = c.name.value_or("(null)");
        if (!c.accepted) {
            EXPECT_EQ(text, "refused: Unsupported new native project name") << label;
            continue;
        }
        auto document = read_json(text);
        ASSERT_TRUE(document) << label;
        // The name must come back exactly as given, so the spaces around " Ring " are kept and the
        // quotes survive escaping; a request without a name gets the default one.
        EXPECT_EQ((*document)["name"].get<std::string>(), c.name.value_or("New native project")) << label;
    }
    // The name is checked before the frame.
    EXPECT_EQ(text_for({std::string("\t"), 1.0, 1.0}), "refused: Unsupported new native project name");
}

TEST(NewProject, RequestReaderTakesObjectsAndThreeElementArrays) {
    auto object = read_new_project_request(*read_json(R"({"name":null,"width":100,"height":120.5})"));
    ASSERT_TRUE(object) << object.error();
    EXPECT_FALSE(object->name);
    EXPECT_EQ(object->width, 100.0);
    EXPECT_EQ(object->height, 120.5);

    // The elements are name, width and height in that order, and null leaves its field empty, as
    // in the object form.
    auto array = read_new_project_request(*read_json(R"(["Ring",null,50])"));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->name, "Ring");
    EXPECT_FALSE(array->width);
    EXPECT_EQ(array->height, 50.0);

    // In turn: an unknown member, a number given as a string, an array too short, one too long,
    // and a value that is neither object nor array.
    for (const char* refused : {R"({"name":"a","depth":1})", R"({"width":"100"})", R"(["a",1])", R"(["a",1,2,3])",
                                R"("New")"}) {
        EXPECT_FALSE(read_new_project_request(*read_json(refused))) << refused;
    }
}

TEST(NewProject, FifthSessionIsRefusedAndTheFourStayUntouched) {
    DocumentSessionsState state;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(create_native_project(state, test::kOwner, {}));
    auto fifth = create_native_project(state, test::kOwner, {});
    EXPECT_EQ(fifth.error(), "Native document session budget exceeded");
    EXPECT_EQ(state.data.sessions.size(), 4u);
    // The byte total still counts exactly four documents, so the refused fifth added nothing to
    // it.
    EXPECT_EQ(state.data.total_document_bytes, 4 * test::kEmptyNewProjectText.size());
}

// A new project made in place of the one shown leaves it its room, as an opened one does: New
// is not refused where Open would not be, with four sessions live or the one shown near the
// room kept for projects. The one shown stays open until the page closes it.
TEST(NewProject, ProjectReplacedLeavesItsRoomInTheBudget) {
    const auto four_live = [](DocumentSessionsState& state) {
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(create_native_project(state, test::kOwner, {}));
    };
    // Another window's 40 MB project, then the one shown, which leaves less than a new one's room.
    const auto near_the_bytes = [](DocumentSessionsState& state) {
        // The two projects together take up exactly this many bytes, half an empty document below
        // kMaxOpenedDocumentBytes. Another empty document would pass the limit by the other half,
        // yet fits easily once the second project's bytes are left out.
        const std::uint64_t room = kMaxOpenedDocumentBytes - test::kEmptyNewProjectText.size() / 2;
        for (const std::uint64_t size : {std::uint64_t{40'000'000}, room - 40'000'000}) {
            std::string text(test::kEmptyNewProjectText);
            // Spaces after the root value are still valid JSON, so the text reaches the exact size
            // and parses as the same document.
            text.resize(size, ' ');
            auto parsed = parse_native_document(test::kOwner, std::move(text));
            ASSERT_TRUE(parsed);
            ASSERT_TRUE(register_parsed_session(state, test::kOwner, std::move(*parsed)));
        }
    };
    struct Case {
        const char* what;
        // A plain function pointer: the lambdas above convert to it only as long as they capture
        // nothing.
        void (*fill)(DocumentSessionsState&);
        std::optional<ReplacedSession> replaced;  // session 0 names the last one made
        bool accepted;
    };
    const Case cases[] = {
        {"four live, nothing replaced", four_live, std::nullopt, false},
        {"four live, the one shown replaced", four_live, ReplacedSession{0, 0}, true},
        {"four live, the one shown at another revision", four_live, ReplacedSession{0, 1}, false},
        {"near the bytes, nothing replaced", near_the_bytes, std::nullopt, false},
        {"near the bytes, the one shown replaced", near_the_bytes, ReplacedSession{0, 0}, true},
    };
    for (const Case& c : cases) {
        DocumentSessionsState state;
        c.fill(state);
        const std::size_t before = state.data.sessions.size();
        std::optional<ReplacedSession> replaced = c.replaced;
        // The id is known only after the fill. The shown project is the last one registered and
        // has had no edit, so revision 0 matches it and revision 1 does not.
        if (replaced) replaced->session = state.data.last_session_id;
        auto made = create_native_project(state, test::kOwner, {}, nullptr, replaced);
        const std::string refusal = made ? "" : made.error();
        EXPECT_EQ(refusal, c.accepted ? "" : "Native document session budget exceeded") << c.what;
        // An accepted project adds a session even when it replaces one: four become five, because
        // the replaced session is not closed here.
        EXPECT_EQ(state.data.sessions.size(), before + (c.accepted ? 1 : 0)) << c.what;
        // Looks for the project shown before the call. After an acceptance the last id belongs to
        // the new project, so the shown one is the id before it (last id 5, shown 4); after a
        // refusal the last id must not have moved.
        EXPECT_TRUE(state.data.sessions.contains(state.data.last_session_id - (c.accepted ? 1 : 0))) << c.what;
    }
}

TEST(NewProject, RefusalsBeforeRegistrationLeaveTheRegistryAlone) {
    DocumentSessionsState state;
    EXPECT_EQ(create_native_project(state, "", {}).error(), "Native document owner/size exceeded");
    EXPECT_EQ(create_native_project(state, std::string(129, 'o'), {}).error(), "Native document owner/size exceeded");
    EXPECT_EQ(create_native_project(state, test::kOwner, {std::nullopt, 5.0, std::nullopt}).error(),
              "Native new-project dimensions must be10–600mm");
    EXPECT_TRUE(state.data.sessions.empty());
    // No id was used up by the refusals: the counter still stands at its starting value.
    EXPECT_EQ(state.data.last_session_id, 0u);

    // Broken only after the registry has been read. The request itself is valid, so the lock is
    // the sole reason for this refusal.
    test::break_lock(state.mutex);
    EXPECT_EQ(create_native_project(state, test::kOwner, {}).error(), "Native project lock unavailable");
}

// Covers registering a document that was parsed beforehand: it gets the next id and starts at
// revision 0. A broken lock gives a different message here than it does in create_native_project.
TEST(AdoptedSession, RegistersUnderTheLockOrSaysTheProjectIsUnavailable) {
    DocumentSessionsState state;
    auto parsed = parse_native_document(test::kOwner, std::string(test::kEmptyNewProjectText));
    ASSERT_TRUE(parsed);
    auto id = register_adopted_session(state, std::move(*parsed));
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, 1u);
    EXPECT_EQ(state.data.sessions.at(1).revision, 0u);

    test::break_lock(state.mutex);
    // Parsed anew, since the first parsed document was moved into the registration above.
    auto broken = register_adopted_session(state, *parse_native_document(test::kOwner, std::string(test::kEmptyNewProjectText)));
    EXPECT_EQ(broken.error(), "The project is unavailable.");
}

}  // namespace
}  // namespace corv
