// Adopting a design the page generated: a plain one registered as it is, a Text Studio draft with
// Scatter effects reviewed first and registered only under the digest of the reviewed text, and the
// review's stones, totals and refusals.

#include "studio_preview/design_adoption.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/reply_text_value.hpp"
#include "common/sha256.hpp"
#include "project/session_fixtures.hpp"
#include "studio_preview/adoption_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using namespace effect_test;

constexpr std::string_view kAdopter = "main";

// The test framework builds a new fixture for each test, so every test starts with no sessions,
// and the checks on their number count only what that test registered.
struct StudioCommandsAdopt : ::testing::Test {
    DocumentSessionsState sessions;
    // Serialises the design to text and runs the adoption task on it, then hands back the reply as
    // JSON or the refusal's sentence. Leaving out the digest passes none at all, which is a
    // different request from one carrying a digest.
    std::expected<json, std::string> adopt(const json& design, bool review, std::optional<std::string> digest = {}) {
        return test::reply_value(adopt_generated_design_task(text_of_design(design), review, digest, kAdopter, sessions));
    }
    // Folds a reply into one string, so that a table row can name either a refusal sentence or a
    // kind of success. A success is told apart by its "kind" member alone: a review has one, and
    // anything without it counts as a snapshot.
    std::string outcome_of(const std::expected<json, std::string>& r) {
        if (!r) return r.error();
        return r->contains("kind") ? "review" : "snapshot";
    }
};

TEST_F(StudioCommandsAdopt, ReviewThenAdoptRegistersTheReviewedText) {
    const json design = reviewed_design(effect_recipes());
    const auto review = adopt(design, true);
    ASSERT_TRUE(review) << review.error();
    EXPECT_EQ((*review)["schema"], 1);
    EXPECT_EQ((*review)["kind"], "studio-scatter-review");
    EXPECT_EQ((*review)["frame"], json::array({127.0, 101.6}));
    EXPECT_EQ((*review)["baseCount"], 24);
    EXPECT_GT((*review)["total"].get<std::size_t>(), 24U);
    // No row of this design is hidden, so the list is as long as the total; with hidden rows the
    // two differ.
    EXPECT_EQ((*review)["stones"].size(), (*review)["total"].get<std::size_t>());
    const json& first = (*review)["stones"][0];
    // An entry is positional: x, y, radius, colour. The base stones come first, so entry 0 is the
    // design's own first stone.
    EXPECT_EQ(first, json::array({design["base"]["stones"][0]["x"], design["base"]["stones"][0]["y"], 1.5, "#112233"}));
    EXPECT_TRUE(sessions.data.sessions.empty());
    const std::string digest = (*review)["digest"];
    EXPECT_TRUE(is_sha256_hex(digest));

    // The review together with a digest is still only a review.
    EXPECT_EQ(outcome_of(adopt(design, true, digest)), "review");
    EXPECT_TRUE(sessions.data.sessions.empty());

    const auto adopted = adopt(design, false, digest);
    ASSERT_TRUE(adopted) << adopted.error();
    EXPECT_EQ((*adopted)["revision"], 0);
    ASSERT_EQ(sessions.data.sessions.size(), 1U);
    const DocumentSession& session = sessions.data.sessions.begin()->second;
    // The digest is taken over the very text the session opened with, which ties the registered
    // project to what was reviewed.
    EXPECT_EQ(sha256_hex(session.opened_text), digest);
    EXPECT_EQ((*session.document)["format"], "Corvenstead70ADevelopment");
}

TEST_F(StudioCommandsAdopt, Refusals) {
    const std::string digest_of_two = (*adopt(reviewed_design(effect_recipes()), true))["digest"];
    // Keeps the first recipe only, so the composed text differs from the one digest_of_two was
    // made for.
    json one_effect = json::array({effect_recipes()[0]});
    json upper = reviewed_design(effect_recipes());
    std::string recorded = upper["base"]["source"]["textStudioTS07"]["artworkSha256"];
    // The digest keeps its value and changes only the case of its letters, so the refusal shows
    // that the comparison is exact on case. The cast to unsigned char is needed because toupper is
    // undefined for negative values.
    for (char& c : recorded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper["base"]["source"]["textStudioTS07"]["artworkSha256"] = recorded;
    json no_artwork = reviewed_design(effect_recipes());
    no_artwork["base"]["source"].erase("data");
    json plain = test::plain_project(4);

    struct Case {
        const char* name;
        json design;
        bool review;
        std::optional<std::string> digest;
        std::string_view expected;
    };
    const Case cases[] = {
        {"no effects, a review asked", reviewed_design(json::array()), true, std::nullopt, kNoCompositionToReview},
        {"no effects, a digest given", reviewed_design(json::array()), false, digest_of_two, kNoCompositionToReview},
        {"effects, neither review nor digest", reviewed_design(effect_recipes()), false, std::nullopt, kReviewBeforeCreating},
        {"a digest made for other effects", reviewed_design(one_effect), false, digest_of_two, kCombinedDesignChanged},
        {"the artwork's digest in upper case", upper, true, std::nullopt, kDraftArtworkMismatch},
        {"no artwork", no_artwork, true, std::nullopt, kMissingReviewedArtwork},
        {"another project format", plain, false, std::nullopt, kUnsupportedGeneratedFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome_of(adopt(c.design, c.review, c.digest)), c.expected);
    }
    // The cases share one set of sessions, so a single check after the loop covers them all.
    EXPECT_TRUE(sessions.data.sessions.empty());

    // A design without effects is registered as it is.
    const json unchanged = reviewed_design(json::array());
    // Must stop the test on failure, since the next line dereferences the first session.
    ASSERT_EQ(outcome_of(adopt(unchanged, false)), "snapshot");
    EXPECT_EQ(sessions.data.sessions.begin()->second.opened_text, text_of_design(unchanged));

    // Comes last because later calls on these sessions would be refused too. The design was
    // accepted just before, so only the broken lock can explain this refusal.
    test::break_lock(sessions.mutex);
    EXPECT_EQ(outcome_of(adopt(unchanged, false)), "The project is unavailable.");
}

// The page's cutting machine travels in the root of the design it sends, and the new project holds
// it from its creation, with Scatter effects composed into the design as without them.
TEST_F(StudioCommandsAdopt, TheNewProjectHoldsTheMachineTheDesignCarries) {
    const json machine = {{"version", 1}, {"units", "mm"}, {"format", "svg"}};
    for (const bool effects : {false, true}) {
        SCOPED_TRACE(effects ? "with effects" : "without effects");
        json design = reviewed_design(effects ? effect_recipes() : json::array());
        // Set before the review, so that the review and the adoption send the same design and the
        // digest still matches.
        design["exportCutterCT01"] = machine;
        // Stays empty without effects, where sending a digest would be refused.
        std::optional<std::string> digest;
        if (effects) {
            const auto review = adopt(design, true);
            ASSERT_TRUE(review) << review.error();
            digest = (*review)["digest"].get<std::string>();
        }
        const auto adopted = adopt(design, false, digest);
        ASSERT_TRUE(adopted) << adopted.error();
        const std::uint64_t id = (*adopted)["session"];
        // Both passes add to the same sessions, so the project is looked up by the answered id and
        // not as the first one.
        EXPECT_EQ((*sessions.data.sessions.at(id).document)["exportCutterCT01"], machine);
    }
}

// The limit is inclusive: exactly kMaxReviewedArtworkBytes is reviewed, and one byte more gets the
// same refusal as absent artwork.
TEST_F(StudioCommandsAdopt, ArtworkOfAtMostSixteenMillionBytes) {
    EXPECT_EQ(outcome_of(adopt(reviewed_design(effect_recipes(), std::string(kMaxReviewedArtworkBytes, 'a')), true)),
              "review");
    EXPECT_EQ(outcome_of(adopt(reviewed_design(effect_recipes(), std::string(kMaxReviewedArtworkBytes + 1, 'a')), true)),
              kMissingReviewedArtwork);
}

TEST_F(StudioCommandsAdopt, HiddenRowsCountButAreNotShown) {
    json design = reviewed_design(effect_recipes());
    design["base"]["layers"][0]["hidden"] = true;
    const auto review = adopt(design, true);
    ASSERT_TRUE(review) << review.error();
    // Hiding row 0 takes exactly the 24 base stones out of the list while the total still counts
    // them: a total of 100 would leave 76 entries.
    EXPECT_EQ((*review)["stones"].size() + 24, (*review)["total"].get<std::size_t>());
    EXPECT_EQ((*review)["baseCount"], 24);
}

TEST(StudioCommandsReview, StonesAndBaseCount) {
    const json rows = json::array({json{{"color", "#000000"}, {"hidden", false}}, json{{"color", "#ffffff"}, {"hidden", true}},
                                   json{{"color", "#ff0000"}, {"hidden", 1}}});
    const json stones = json::array({json{{"x", 1}, {"y", 2}, {"color", 0}},
                                     json{{"x", 3}, {"y", 4}, {"color", 1}},                       // hidden row
                                     json{{"x", 3}, {"y", 4}, {"color", 2}},                       // hidden by 1
                                     json{{"x", 5}, {"y", 6}, {"color", -1}},                      // no row index
                                     json{{"x", 7}, {"color", 5}, {"layerRR06", "layer-1"}},        // past the rows
                                     json{{"x", 9}, {"y", 10}, {"color", 0}}});                    // beyond the radii
    // Radii pair with stones by position. There are five for six stones, so the last stone has
    // none and is left out.
    const auto entries = collect_review_stones(stones, {1.5, 1.5, 1.5, 1.5, std::nan("")}, rows);
    // The second entry is the fifth stone: its x is 7, it has no y, its radius is not a number,
    // and its colour 5 lies past the three rows. Each gap becomes null and the stone stays listed,
    // whereas colour -1 drops the fourth stone altogether.
    EXPECT_EQ(entries, json::parse(R"([[1,2,1.5,"#000000"],[7,null,null,null]])"));
    // Five of the six stones carry no layerRR06. Hidden rows, bad colour indexes and missing radii
    // play no part in this count.
    EXPECT_EQ(count_base_stones(stones), 5U);
    EXPECT_EQ(count_base_stones(json::array({json{{"layerRR06", nullptr}}, 3})), 1U);
}

}  // namespace
}  // namespace corv
