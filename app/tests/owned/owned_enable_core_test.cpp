/*
 * Feeds small JSON projects through activation and checks what comes out: the identities given to
 * stones, the sentence for each refusal, the rule for a complete report, and the text of the
 * activated document. A document is opened in a session store local to the helper, captured into a
 * context and run with a cancel flag; a failure on the way comes back as a string in place of the
 * preview. The tests read the preview after that store is gone, so a preview must stay readable
 * without the session it came from. Written documents are compared byte for byte with golden
 * files.
 */
#include "owned/owned_enable_core.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/ordered_json_writer.hpp"
#include "common/reason.hpp"
#include "common/test_file_support.hpp"
#include "document/activation_context.hpp"
#include "owned/mixed_editing_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// The stages run in order and the first failure is returned: a session id of 0 becomes "not
// opened", while the capture and the run supply their own sentences. The flag is handed to the run
// alone, so raising it beforehand does not affect the opening or the capture.
std::expected<EnablePreview, std::string> activate(const json& document, const char* order_text = nullptr,
                                                   CancelFlag cancel = make_cancel_flag()) {
    DocumentSessions sessions;
    const std::uint64_t id = test::open_mixed_session(sessions, document, order_text);
    if (id == 0) return std::unexpected(std::string("not opened"));
    auto context = capture_activation_context(sessions, test::kMixedOwner, id, 0);
    if (!context) return std::unexpected(std::move(context.error()));
    return run_owned_enable(*context, cancel);
}

// Uses at(), which throws when a stone has no id70a, so a stone that activation left without an
// identity fails the test instead of dropping out of the list. The result is a JSON array so that
// it compares directly with the table's expected value.
json identities_of(const EnablePreview& preview) {
    json out = json::array();
    for (const json& stone : *preview.stones) out.push_back(stone.at("id70a"));
    return out;
}

TEST(ActivationIdentities, NewIdentitiesCountOnFromTheHighestRetainedNumber) {
    const json none = nullptr;
    // With 7 and 12 retained, the new stones get 13 and 14 in stone order, and the gap from 8 to
    // 11 is not filled. An identity such as s70a-abc is kept but does not count, so numbering
    // starts at 1. The last number handed out is 9007199254740991, which is 2^53 - 1: from 989 at
    // the end two more fit and a third is refused. A retained number ending in 990 is refused even
    // when no stone needs a new one.
    const struct {
        const char* name;
        json given;     // id70a per stone (absent where null)
        json expected;  // identities after activation, or a failure sentence
    } cases[] = {
        {"no identities", {none, none, none}, {"s70a-1", "s70a-2", "s70a-3"}},
        {"numbered and missing", {"s70a-7", none, "s70a-12", none}, {"s70a-7", "s70a-13", "s70a-12", "s70a-14"}},
        {"not numbered", {"s70a-abc", none}, {"s70a-abc", "s70a-1"}},
        {"two left", {"s70a-9007199254740989", none, none},
         {"s70a-9007199254740989", "s70a-9007199254740990", "s70a-9007199254740991"}},
        {"three needed", {"s70a-9007199254740989", none, none, none}, "Native stone identity counter exhausted"},
        {"unsafe retained", {"s70a-9007199254740990"}, "Unsafe retained stone identity counter"},
        {"beyond 64 bits", {"s70a-99999999999999999999"}, "Unsafe retained stone identity counter"},
        {"foreign form", {"x-1"}, "Invalid existing stone identity"},
        {"a number", {5}, "Invalid existing stone identity"},
        {"empty and null replaced", {"", json::object({{"null", true}})}, {"s70a-1", "s70a-2"}},
    };
    for (const auto& c : cases) {
        json project = test::plain_mixed_candidate(static_cast<int>(c.given.size()));
        for (std::size_t i = 0; i < c.given.size(); ++i) {
            // Null in the table already means "leave the member out", so an object, whatever it
            // holds, marks the stone whose id70a is to be present and null. Other values,
            // including the empty string and the number 5, are stored as they are.
            const json& id = c.given[i];
            if (id.is_object()) project["stones"][i]["id70a"] = nullptr;  // an explicit null
            else if (!id.is_null()) project["stones"][i]["id70a"] = id;
        }
        auto preview = activate(project);
        // The type of the expected value picks the branch: a string is the refusal sentence, an
        // array the identities. The continue keeps a refused case away from the dereference below.
        if (c.expected.is_string()) {
            ASSERT_FALSE(preview.has_value()) << c.name;
            EXPECT_EQ(preview.error(), c.expected.get<std::string>()) << c.name;
            continue;
        }
        ASSERT_TRUE(preview.has_value()) << c.name << ": " << reason(preview);
        EXPECT_EQ(identities_of(*preview), c.expected) << c.name;
    }
}

using ActivationChange = std::function<void(json&)>;

// `start` changed by `change`, activated. A document the file reader refuses is opened unchanged
// and then changed in the session, as a value no file could bring in would be.
std::expected<EnablePreview, std::string> activate_changed(const json& start, const ActivationChange& change,
                                                           const char* order_text = nullptr) {
    // The change is made on a copy because the unchanged start is needed again if the parser
    // refuses the result. In that case the change runs a second time, on the session's document,
    // so it must give the same result from the same input and keep no state between calls.
    json document = start;
    change(document);
    DocumentSessions sessions;
    auto parsed = parse_native_document(test::kMixedOwner, test::mixed_document_text(document, order_text));
    // Remembered before parsed is assigned again, since the second parse overwrites the evidence
    // that the changed document was refused.
    const bool refused = !parsed;
    if (refused) parsed = parse_native_document(test::kMixedOwner, test::mixed_document_text(start, order_text));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto id = insert_document_session(sessions, std::move(*parsed));
    if (!id) return std::unexpected(std::move(id.error()));
    // Has to come before the capture below, so that the context is taken from the changed document
    // and activation itself meets the bad value.
    if (refused) change(*sessions.sessions.at(*id).document);
    auto context = capture_activation_context(sessions, test::kMixedOwner, *id, 0);
    if (!context) return std::unexpected(std::move(context.error()));
    return run_owned_enable(*context, make_cancel_flag());
}

// Each row makes one change to an accepted document, so the sentence that comes back can be put
// down to that change. The plain and envelope starts are both shown to activate by rows of their
// own.
TEST(ActivationChecks, EachRefusalHasItsSentence) {
    const json plain = test::plain_mixed_candidate();
    const json envelope = test::envelope_of("Corvenstead65Research", plain, test::typography_of({"t65-a"}));
    constexpr const char* kFullDensity =
        "Activation requires full density, zero axis spacing and an uncalibrated template model";
    constexpr const char* kColor = "Invalid activation color/visibility";
    constexpr const char* kUnowned = "Unowned radius/color in activation input";
    // The two diameter rows reach different checks. 2.8001 has four decimals and passes as a
    // physical value, but half of it, 1.40005, has five and fails as a hole radius; 2.80005
    // already fails the first check. Other rows show that type and presence count as well as
    // value: a colour of 1.0 is refused though it equals 1, a radius of null still counts as an
    // own radius, and an empty repair70s object still counts as a record.
    const struct {
        const char* name;
        // A reference, so plain and envelope have to be named objects that outlive the table; a
        // temporary here would dangle once the table is built.
        const json& start;
        ActivationChange change;
        const char* sentence;  // nullptr: activates
    } cases[] = {
        {"plain", plain, [](json&) {}, nullptr},
        {"diameter with an odd hole", plain, [](json& d) { d["options"]["diameter"] = 2.8001; },
         "Activation hole radius needs at most four decimal places"},
        {"five decimals", plain, [](json& d) { d["options"]["diameter"] = 2.80005; },
         "Activation physical values need at most four decimal places"},
        {"density", plain, [](json& d) { d["options"]["density"] = 99.5; }, kFullDensity},
        {"axis spacing", plain, [](json& d) { d["options"]["spaceX"] = 0.2; }, kFullDensity},
        {"template model", plain, [](json& d) { d["options"]["templateHole70s"] = nullptr; }, kFullDensity},
        {"custom size", plain, [](json& d) { d["options"]["size"] = "custom"; },
         "Activation requires a supported nominal size"},
        {"upper-case colour", plain, [](json& d) { d["layers"][0]["color"] = "#abcdeF"; }, nullptr},
        {"not hexadecimal", plain, [](json& d) { d["layers"][0]["color"] = "#12345g"; }, kColor},
        {"no hash", plain, [](json& d) { d["layers"][0]["color"] = "123456"; }, kColor},
        {"no visibility", plain, [](json& d) { d["layers"][2].erase("hidden"); }, kColor},
        {"nine layers", plain, [](json& d) { for (int i = 0; i < 6; ++i) d["layers"].push_back(d["layers"][0]); },
         "Invalid native activation palette"},
        {"fractional colour", plain, [](json& d) { d["stones"][1]["color"] = 1.0; }, kUnowned},
        {"negative colour", plain, [](json& d) { d["stones"][1]["color"] = -1; }, kUnowned},
        {"colour past the layers", plain, [](json& d) { d["stones"][1]["color"] = 3; }, kUnowned},
        {"own radius", plain, [](json& d) { d["stones"][1]["radius"] = nullptr; }, kUnowned},
        {"owned already", plain, [](json& d) { d["stones"][1]["owner70a"] = "image"; },
         "Mixed owners require their original mixed envelope"},
        {"repair record", plain, [](json& d) { d["repair70s"] = json::object(); },
         "Existing mixed/repair ownership cannot be activated again"},
        {"legacy typography", plain, [](json& d) { d["typography65"] = json::object(); },
         "Embedded legacy typography remains guarded"},
        {"text owner of the image", plain, [](json& d) { d["stones"][0]["text65"] = ""; }, nullptr},
        {"unknown text owner", plain, [](json& d) { d["stones"][0]["text65"] = "t65-gone"; },
         "Retained text/image ownership is inconsistent"},
        {"research envelope", envelope, [](json& d) { d["base"]["stones"][0]["text65"] = "t65-a"; }, nullptr},
        {"thirteen text objects", envelope,
         [](json& d) {
             // Twelve added to the one in the envelope make thirteen. The identities t65-n0 to
             // t65-n11 are all different, so the row meets the limit on the count and not the
             // refusal of duplicates.
             for (int i = 0; i < 12; ++i) d["typography"]["objects"].push_back(test::retained_text_object("t65-n" + std::to_string(i)));
         },
         "Invalid retained text objects"},
        {"no typography", envelope, [](json& d) { d.erase("typography"); }, "Invalid retained text objects"},
        {"excluded stones", envelope, [](json& d) { d["typography"]["excluded"].push_back(0); },
         "Restore excluded stones before native mixed activation"},
        {"repeated text identity", envelope,
         [](json& d) { d["typography"]["objects"].push_back(test::retained_text_object("t65-a")); },
         "Duplicate retained text identity"},
        {"bad text object", envelope, [](json& d) { d["typography"]["objects"][0]["align"] = "Left"; },
         "Invalid retained editable text owner"},
        {"body under project", envelope,
         [](json& d) {
             // Copied before the erase, so the body moves from one key to the other without being
             // lost.
             d["project"] = d["base"];
             d.erase("base");
         },
         "This native activation envelope remains guarded"},
    };
    for (const auto& c : cases) {
        // This changed copy serves just to see whether the row ends up with a "project" member and
        // so needs its own order text. The helper makes the change again from the start document.
        json document = c.start;
        c.change(document);
        const char* order = document.contains("project") ? R"({"format":0,"version":0,"typography":{},"project":{}})"
                                                         : nullptr;
        auto preview = activate_changed(c.start, c.change, order);
        if (c.sentence == nullptr) {
            ASSERT_TRUE(preview.has_value()) << c.name << ": " << reason(preview);
            // Checks the number of radii as well as their value, one per stone. Exact comparison
            // works because 1.5 has an exact binary form.
            EXPECT_EQ(preview->radii, std::vector<double>(preview->stones->size(), 1.5)) << c.name;
            EXPECT_TRUE(activation_report_complete(*preview->check, preview->stones->size())) << c.name;
        } else {
            ASSERT_FALSE(preview.has_value()) << c.name;
            EXPECT_EQ(preview.error(), c.sentence) << c.name;
        }
    }
}

// The flag is raised before the run begins, so the run has to look at it and answer with the
// cancellation sentence even for a project that would otherwise activate.
TEST(ActivationChecks, ARaisedFlagStopsTheRun) {
    CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(activate(test::plain_mixed_candidate(), nullptr, cancel).error(), "Native mixed activation cancelled");
}

// A report for three stones is complete when pass is the boolean true, checked equals 3, and
// truncated is absent or false. The number 1 does not stand in for true, and a count of 2 fails
// although pass is true.
TEST(ActivationChecks, ApplyNeedsACompleteUntruncatedReport) {
    const struct {
        json report;
        bool complete;
    } cases[] = {
        {{{"pass", true}, {"checked", 3}}, true},
        {{{"pass", true}, {"checked", 3}, {"truncated", false}}, true},
        {{{"pass", true}, {"checked", 3}, {"truncated", true}}, false},
        {{{"pass", true}, {"checked", 2}}, false},
        {{{"pass", false}, {"checked", 3}}, false},
        {{{"pass", 1}, {"checked", 3}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(activation_report_complete(c.report, 3), c.complete) << c.report;
}

// The activated document as the ordered writer writes it, against a reviewed copy.
void expect_golden(const EnablePreview& preview, const std::string& name) {
    auto text = encode_ordered_project_json(*preview.document, &preview.order);
    ASSERT_TRUE(text.has_value()) << reason(text);
    const std::string path = std::string(CORV_TEST_DATA_DIR) + "/owned/" + name;
    // Setting the variable to anything, even an empty value, rewrites the golden file first, and
    // the comparison below then reads back what was just written. Such a run proves nothing about
    // the document, so the changed file has to be read by a person. The temporary stream closes at
    // the end of the statement, before the read. Binary mode keeps line ends unchanged.
    if (std::getenv("CORV_WRITE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << *text << '\n';
    const auto golden = test::read_existing_file(path);
    ASSERT_TRUE(golden.has_value()) << path;
    // The writer's text has no final newline while the stored file has one, so it is added for the
    // comparison.
    EXPECT_EQ(*text + "\n", *golden) << name;
}

TEST(ActivatedDocument, APlainProjectBecomesAnEnvelopeWithEveryMemberInItsPlace) {
    // The JSON objects here sort their keys and cannot hold the order in which members were
    // written. The order text below supplies it, with id70a between x and y in the second stone.
    json project = test::plain_mixed_candidate(3);
    // An identity in the middle of a stone's members keeps its place; owner70a comes last.
    project["stones"][1] = {{"x", 10}, {"id70a", "s70a-4"}, {"y", 5}, {"color", 1}};
    const char* order = R"({"format":0,"version":0,"name":0,"options":{"width":0,"height":0,"diameter":0,)"
                        R"("holeExtra":0,"gap":0,"density":0,"mode":0},"layers":[],)"
                        R"("stones":[{"x":0,"y":0,"color":0},{"x":0,"id70a":0,"y":0,"color":0},{"x":0,"y":0,"color":0}],)"
                        R"("source":{"type":0,"data":0,"colorSettings":0}})";
    auto preview = activate(project, order);
    ASSERT_TRUE(preview.has_value()) << reason(preview);
    const OrderNode& order_tree = preview->order;
    // Guards the six key_at calls in the loop. More than six members would pass here and show up
    // in the golden comparison instead.
    ASSERT_GE(order_tree.size(), 6u);
    for (std::size_t i = 0; const char* key : {"format", "version", "base", "typography", "integration", "mixed"}) {
        EXPECT_EQ(order_tree.key_at(i++), key);
    }
    expect_golden(*preview, "activated_plain.json");
}

TEST(ActivatedDocument, EnvelopesKeepTheirOwnMembers) {
    json research = test::envelope_of("Corvenstead65Research", test::plain_mixed_candidate(3),
                                      test::typography_of({"t65-title"}));
    // Gives the envelope an integration member of its own, including a note, so the golden file
    // shows what activation does with content that was there before.
    research["integration"] = {{"color", {{"mode", "original"}, {"cap", 4}}}, {"note", "earlier"}};
    research["base"]["stones"][2]["text65"] = "t65-title";
    auto preview = activate(research);
    ASSERT_TRUE(preview.has_value()) << reason(preview);
    expect_golden(*preview, "activated_research.json");

    // A development envelope is held to its own colour budget.
    json development = test::envelope_of("Corvenstead70Development", test::plain_mixed_candidate(5),
                                         test::typography_of({}));
    development["base"]["layers"] = json::array();
    for (const char* color : {"#111111", "#222222", "#333333", "#444444", "#555555"})
        development["base"]["layers"].push_back({{"color", color}, {"hidden", false}});
    // One stone per layer, so all five colours are in use when the budget is judged.
    for (int i = 0; i < 5; ++i) development["base"]["stones"][i]["color"] = i;
    // Five colours pass with legacy and a cap of 6. A cap of 4 is too small, yet custom with 8 and
    // original with 5 are refused too, although both numbers cover five colours: a large enough
    // cap does not suffice without a fitting mode. Leaving integration out does not lift the limit
    // either.
    const struct {
        const char* name;
        ActivationChange change;
        bool activates;
    } budgets[] = {
        {"cap 6", [](json& d) { d["integration"] = {{"color", {{"mode", "legacy"}, {"cap", 6}}}}; }, true},
        {"cap 4", [](json& d) { d["integration"] = {{"color", {{"mode", "legacy"}, {"cap", 4}}}}; }, false},
        {"custom mode", [](json& d) { d["integration"] = {{"color", {{"mode", "custom"}, {"cap", 8}}}}; }, false},
        {"cap 5", [](json& d) { d["integration"] = {{"color", {{"mode", "original"}, {"cap", 5}}}}; }, false},
        {"no integration", [](json&) {}, false},
    };
    for (const auto& b : budgets) {
        json document = development;
        b.change(document);
        auto activated = activate(document);
        EXPECT_EQ(activated.has_value(), b.activates) << b.name << ": " << reason(activated);
        // Reads the error where there is one; a budget that activates against expectation has
        // already been reported by the line above.
        if (!b.activates && !activated) {
            EXPECT_EQ(activated.error(), "Invalid retained combined color budget") << b.name;
        }
    }
}

}  // namespace
}  // namespace corv
