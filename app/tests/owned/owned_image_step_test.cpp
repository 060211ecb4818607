// The owned image step's own pieces: identity counters, stamping of the new stones, the ordered
// tree's paths and the merge of the image stones with retained lettering.

#include "owned/owned_image_step.hpp"

#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"
#include "common/json_access.hpp"

#include "color/text_composition_limits.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/reason.hpp"
#include "owned/image_lettering_merge.hpp"
#include "owned/image_step_fixtures.hpp"
#include "owned/owned_image_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// The ids go in as raw JSON values, not strings, so a number or a null can stand in for an id70a.
// The other members are the same on each stone, which leaves the id as the only thing that can
// change the counter.
json stones_with_ids(const json& ids) {
    json stones = json::array();
    for (const json& id : ids) stones.push_back({{"x", 1}, {"y", 1}, {"color", 0}, {"id70a", id}});
    return stones;
}

// The largest digit run after "s70a-" wins: of s70a-7 and s70a-12 the answer is 12. An id with
// anything else behind the prefix is skipped whole, so "s70a-1x" does not count as 1 and "S70A-50"
// does not match the prefix. Leading zeros are harmless however long the run. The highest counter
// accepted, 9007199254690990, plus 50,000 new stones gives 9007199254740990, still below 2^53 - 1.
// One oversized id refuses the whole list, even beside a good one.
TEST(ImageIdentityCounter, OnlyDigitRunsAfterThePrefixCount) {
    const struct {
        json ids;
        std::uint64_t counter;
        const char* sentence;
    } cases[] = {
        {json::array(), 0, ""},
        {{"s70a-7", "s70a-12", "s70a-1x", "s70a-", 99, nullptr, "S70A-50", "s70a--3", "s70a-+4"}, 12, ""},
        {{"s70a-0000000000000000000000005"}, 5, ""},
        {{"s70a-9007199254690990"}, 9'007'199'254'690'990ULL, ""},
        {{"s70a-9007199254690991"}, 0, "Unsafe image identity counter"},
        {{"s70a-18446744073709551616"}, 0, "Unsafe image identity counter"},
        {{"s70a-1", "s70a-99999999999999999999999"}, 0, "Unsafe image identity counter"},
    };
    for (const auto& c : cases) {
        auto counter = largest_image_identity_counter(stones_with_ids(c.ids));
        EXPECT_EQ(reason(counter), c.sentence) << c.ids;
        // A refused counter holds no value to read, so the number is compared only on success; the
        // sentence check above has already reported a wrong outcome.
        if (counter) {
            EXPECT_EQ(*counter, c.counter) << c.ids;
        }
    }
}

// Stamping writes this text unchanged as generationId and uses it as the front part of anchorId.
constexpr const char* kStampIdentity = "owned-image-00010203-0405-0607-0809-0A0B0C0D0E0F";

// Three stones cover the differences that matter: one with an empty text65, one with an extra
// member and one without an x.
TEST(ImageStoneStamping, EveryStoneGetsIdentityOwnerAndHome) {
    const json generated = json::parse(R"([{"x":1.5,"y":2,"color":0,"text65":""},{"x":3,"y":4,"color":1,"r":7},)"
                                       R"({"y":6,"color":1}])");
    // With a starting counter of 12 the stones receive 13, 14 and 15: the counter is the last
    // number in use, not the next free one. The 2 is the number of colours, so color may be 0 or
    // 1.
    auto stamped = stamp_image_stones(generated, 2, 12, kStampIdentity, make_cancel_flag());
    ASSERT_TRUE(stamped) << reason(stamped);
    ASSERT_EQ(stamped->size(), 3u);
    const json& third = (*stamped)[2];
    // The anchor ends in the stone's zero-based position while id70a continues the counter, so the
    // third stone has ":2" and 12 + 2 + 1 = 15.
    EXPECT_EQ(third["anchorId"], std::string(kStampIdentity) + ":2");
    EXPECT_EQ(third["id70a"], "s70a-15");
    // A missing coordinate gives a home that is present but null, and the stone itself is not
    // given an x. Reading an absent key through a const reference would be undefined, so homeX
    // really has to be there.
    EXPECT_EQ(third["homeX"], nullptr);
    EXPECT_EQ(third["homeY"], 6);
    EXPECT_FALSE(third.contains("x"));
    const json& second = (*stamped)[1];
    // Comparing the whole object also proves that nothing beyond these members is added and that
    // the unrelated "r" survives. Key order plays no part in this comparison.
    EXPECT_EQ(second, json::parse(R"({"x":3,"y":4,"color":1,"r":7,"id70a":"s70a-14","owner70a":"image",)"
                                  R"("homeX":3,"homeY":4,"generationId":")" +
                                  std::string(kStampIdentity) + R"(","anchorId":")" + kStampIdentity + R"(:1"})"));
    EXPECT_EQ((*stamped)[0]["id70a"], "s70a-13");
    // An empty text65 does not count as lettering: the stone is stamped like the others and keeps
    // the member.
    EXPECT_EQ((*stamped)[0]["text65"], "");
    // The generated stones themselves stay as they were.
    EXPECT_FALSE(generated[0].contains("id70a"));
}

// The color must be a JSON integer from 0 up to one less than the colour count. With three
// colours, 2.0 is refused for being a float although its value would fit, and 3 is refused as one
// past the end.
TEST(ImageStoneStamping, RefusesTextOrForeignColors) {
    const char* refused[] = {
        R"({"x":1,"y":1,"color":0,"text65":"T"})",
        R"({"x":1,"y":1,"color":2.0})",
        R"({"x":1,"y":1,"color":3})",
        R"({"x":1,"y":1,"color":-1})",
        R"({"x":1,"y":1,"color":"1"})",
        R"({"x":1,"y":1})",
        R"(5)",
    };
    for (const char* stone : refused) {
        // The first stone is valid and uses the highest colour allowed, 2 of 3, so the refusal can
        // come only from the second. One bad stone refuses the whole list.
        const json generated = json::array({json::parse(R"({"x":0,"y":0,"color":2})"), json::parse(stone)});
        EXPECT_EQ(reason(stamp_image_stones(generated, 3, 0, kStampIdentity, make_cancel_flag())),
                  "Invalid image generation ownership/color")
            << stone;
    }
    // A text65 that is not a text does not make a stone lettering.
    const json numbered = json::parse(R"([{"x":0,"y":0,"color":0,"text65":5}])");
    EXPECT_TRUE(stamp_image_stones(numbered, 1, 0, kStampIdentity, make_cancel_flag()));
}

// The progress callback raises the flag itself, which makes the moment of the cancel exact without
// a second thread.
TEST(ImageStoneStamping, ACancelWhileStampingEndsTheStep) {
    json generated = json::array();
    for (int i = 0; i < 10; ++i) generated.push_back({{"x", i}, {"y", 0}, {"color", 0}});
    const CancelFlag cancel = make_cancel_flag();
    std::size_t seen = 0;
    auto stamped = stamp_image_stones(generated, 1, 0, kStampIdentity, cancel, [&](std::size_t position) {
        seen = position;
        if (position == 4) raise_cancel_flag(cancel);
    });
    EXPECT_EQ(reason(stamped), "Native image regeneration cancelled");
    // Had stamping gone on to position 5, the callback would have overwritten this value. The flag
    // is therefore read again before the next stone's callback, and the stones already stamped are
    // not handed back.
    EXPECT_EQ(seen, 4u);
}

TEST(ImageOrderPaths, MixedImagePathIsRecognisedExactly) {
    const std::vector<std::string> image = clone_order_path(kMixedImagePath);
    EXPECT_EQ(image, (std::vector<std::string>{"mixed", "objects", "image"}));
    EXPECT_TRUE(is_mixed_image_path(image));
    // Two of these are shorter beginnings of the image path or its neighbour, and the last runs
    // one step past it, so neither a prefix match nor a comparison of the first three parts would
    // pass.
    const std::vector<std::vector<std::string>> others = {
        {"base", "stones"}, {"mixed", "objects"}, {"mixed", "objects", "text"}, {"mixed", "objects", "image", "size"}};
    for (const auto& path : others) EXPECT_FALSE(is_mixed_image_path(path)) << path.size();
}

TEST(ImageColorPolicyStep, AnswersTheEngineOutOrItsSentence) {
    // The request describes a first design: no current stones, no layers in use, nothing excluded
    // or prepared. Nothing draws on the cap, so availableCap comes back as the full 8.
    const json in = {{"list", json::parse(R"([{"x":1,"y":1,"color":0},{"x":5,"y":1,"color":1}])")},
                     {"layers", json::parse(R"([{"color":"#112233","hidden":false},{"color":"#445566","hidden":false}])")},
                     {"current", json::array()},
                     {"currentLayers", json::array()},
                     {"sameList", false},
                     {"excluded", json::array()},
                     {"prepared", json::array()},
                     {"clusters", json::array()},
                     {"config", {{"mode", "original"}, {"cap", 8}}}};
    auto out = run_image_color_policy_step(make_cancel_flag(), "prepare", in);
    ASSERT_TRUE(out) << reason(out);
    EXPECT_EQ((*out)["free"], json::array({0, 1}));
    EXPECT_EQ((*out)["availableCap"], 8);

    const CancelFlag cancelled = make_cancel_flag();
    // The input is the one that just succeeded, so only the raised flag can cause this refusal.
    // The next check likewise changes nothing but the operation's name.
    raise_cancel_flag(cancelled);
    EXPECT_EQ(reason(run_image_color_policy_step(cancelled, "prepare", in)), "Native color policy cancelled");
    EXPECT_EQ(reason(run_image_color_policy_step(make_cancel_flag(), "merge", in)),
              "Unsupported native color policy operation");
}

// ---------------------------------------------------------------------------------------------
// Merging the new image stones with retained lettering.

json image_stones(int count) {
    // Colours alternate between 0 and 1, which fits the two layers of image_layers(). A test with
    // a longer palette has to set the colours itself if it wants them all used.
    json stones = json::array();
    for (int i = 0; i < count; ++i) stones.push_back({{"y", 1}, {"x", 2 * i}, {"color", i % 2}, {"owner70a", "image"}});
    return stones;
}
json image_layers() { return json::parse(R"([{"color":"#ff0000","hidden":false},{"color":"#00ff00","hidden":false}])"); }

// The default colour is in none of the palettes built by these tests, so a merge that falls back
// to it has to add a layer.
json text_object(const char* id, const char* color = "#abcdef") { return {{"id", id}, {"color", color}}; }
// The id goes into both text65 and owner70a, tying the stone to the typography object of the same
// id. The color is an index into the document's old layers, not the new image palette.
json text_stone(const char* id, double x, int color = 0) {
    return {{"x", x}, {"y", 40}, {"color", color}, {"text65", id}, {"owner70a", id}};
}

TEST(ImageLetteringMerge, WithoutLetteringTheImageStonesStandAlone) {
    const json document = test::image_owner_project(3, 0, false);
    const ActivationContext context = test::image_step_context(document);
    auto merge = compose_image_with_lettering(context, image_stones(3), image_layers(), make_cancel_flag());
    ASSERT_TRUE(merge) << reason(merge);
    // Without text objects the answer is exactly the new stones and layers; nothing from the
    // document joins them.
    EXPECT_EQ(merge->points, image_stones(3));
    EXPECT_EQ(merge->layers, image_layers());
    ASSERT_EQ(merge->order.size(), 3u);
    // Each node carries the stone's keys in ascending byte order.
    ASSERT_TRUE(merge->order[1]->is_object());
    EXPECT_EQ(merge->order[1]->key_at(0), "color");
    // Writing the stone through its order node shows that the two belong together: stone 1 has
    // color 1 % 2 = 1 and x 2 * 1 = 2.
    auto text = encode_ordered_project_json(merge->points[1], merge->order[1].get());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"color":1,"owner70a":"image","x":2,"y":1})");
}

TEST(ImageLetteringMerge, RefusalsInCheckOrder) {
    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so an edit can depend on
        // nothing but the document it is given.
        void (*edit)(json&);
        std::string_view sentence;
    };
    const Case cases[] = {
        {"orphaned text stone", [](json& d) { d["base"]["stones"].push_back(text_stone("t9", 50)); },
         "Orphaned retained text cannot be dropped by image regeneration"},
        {"two objects, one id", [](json& d) {
             // With two objects under one id the stone has no single owner, and it is answered
             // like a stone with no owner at all.
             d["typography"]["objects"] = json::array({text_object("t1"), text_object("t1")});
             d["base"]["stones"].push_back(text_stone("t1", 50));
         },
         "Orphaned retained text cannot be dropped by image regeneration"},
        {"effect layer stone", [](json& d) {
             // There is no text object here, so the check on layerRR06 stones has to run even when
             // there is no lettering to merge.
             d["base"]["stones"].push_back({{"x", 50}, {"y", 40}, {"color", 0}, {"layerRR06", "layer-1"}});
         },
         kStudioLayersDropped},
        {"lettering layer stone beside a text object", [](json& d) {
             // The text stone with its object is in order by itself; the layer stone beside it is
             // still enough to refuse the merge.
             d["typography"]["objects"].push_back(text_object("t1"));
             d["base"]["stones"].push_back(text_stone("t1", 50));
             d["base"]["stones"].push_back({{"x", 60}, {"y", 40}, {"color", 1}, {"layerRR06", "layer-2"}});
         },
         kStudioLayersDropped},
        {"text stone off the old palette", [](json& d) {
             d["typography"]["objects"].push_back(text_object("t1"));
             d["base"]["stones"].push_back(text_stone("t1", 50, 2));
         },
         "Invalid retained text layer"},
        {"object without identity", [](json& d) { d["typography"]["objects"].push_back({{"id", 4}}); },
         "Missing text owner"},
        {"thirteen objects", [](json& d) {
             // All thirteen share the id "t", yet the answer is the typography sentence and not
             // the one for doubled ids, because no stone refers to them.
             for (int i = 0; i < 13; ++i) d["typography"]["objects"].push_back(text_object("t"));
         },
         "Invalid retained typography"},
        {"no typography", [](json& d) { d.erase("typography"); }, "Invalid retained typography"},
        {"no stones", [](json& d) { d["base"].erase("stones"); }, "Missing retained text records"},
        {"layers not a list", [](json& d) { d["base"]["layers"] = json::object(); }, "Missing retained text colors"},
    };
    for (const Case& c : cases) {
        // A fresh project for each case keeps one edit from reaching the next.
        json document = test::image_owner_project(3, 0, false);
        c.edit(document);
        const ActivationContext context = test::image_step_context(document);
        EXPECT_EQ(reason(compose_image_with_lettering(context, image_stones(2), image_layers(), make_cancel_flag())),
                  c.sentence)
            << c.name;
    }
}

// The text stones join the new palette by their old layer's colour (or their text's, for a layer
// without one), under the eight-colour limit and the project's cap.
TEST(ImageLetteringMerge, TextColoursOnTheNewPalette) {
    json eight = json::array();
    for (int i = 0; i < 8; ++i) eight.push_back({{"color", "#00000" + std::to_string(i)}, {"hidden", false}});
    json four = json::array();
    for (int i = 0; i < 4; ++i) four.push_back({{"color", "#00000" + std::to_string(i)}, {"hidden", false}});
    json four_stones = image_stones(4);
    // image_stones() would use only colours 0 and 1; this puts all four layers to use, so the
    // text's colour is a true fifth.
    for (int i = 0; i < 4; ++i) four_stones[i]["color"] = i;
    const json upper = json::parse(R"([{"color":"#FF0000","hidden":false},{"color":"#00ff00","hidden":false}])");
    struct Case {
        const char* name;
        void (*edit)(json&);
        json stones;
        json layers;
        std::size_t text_layer;  // the text stone's index in the answer
        std::size_t layer_count;
        const char* failure;  // nullptr: merged
    };
    // The first case matches #ff0000 to #FF0000 regardless of letter case, reusing layer 0 and
    // keeping two layers. In the third the text's #abcdef is new, so it is appended as index 2 and
    // the count becomes 3. The last has 4 + 1 = 5 colours, within the limit of eight but over the
    // project's cap of four.
    const Case cases[] = {
        {"old #ff0000, new #FF0000", [](json& d) { d["base"]["layers"][0]["color"] = "#ff0000"; }, image_stones(2),
         upper, 0, 2, nullptr},
        {"no room for the colour", [](json& d) { d["base"]["layers"][0]["color"] = "#ff0000"; }, image_stones(2), eight,
         0, 0, "Text would exceed the eight-color limit. Choose an existing design color or explicitly remove unused "
               "layers first."},
        {"old layer without a colour: the text's", [](json& d) { d["base"]["layers"][0].erase("color"); },
         image_stones(2), image_layers(), 2, 3, nullptr},
        {"a fifth colour over a cap of four", [](json& d) { d["integration"]["color"]["cap"] = 4; }, four_stones, four,
         0, 0, "Text and image together exceed the chosen Original Image Colors budget. Reuse an existing color or "
               "explicitly increase the cap."},
    };
    for (const Case& c : cases) {
        json document = test::image_owner_project(3, 0, false);
        document["typography"]["objects"].push_back(text_object("t1"));
        json stone = text_stone("t1", 50);
        // Both longer palettes hold #000000 as layer 0, so a merge that trusted this value would
        // find a match and succeed. The two refusals prove that it is not used.
        stone["literalHex65"] = "#000000";  // a stale composed colour: the old layer's wins
        document["base"]["stones"].push_back(stone);
        c.edit(document);
        const ActivationContext context = test::image_step_context(document);
        const std::size_t image = c.stones.size();
        auto merge = compose_image_with_lettering(context, c.stones, c.layers, make_cancel_flag());
        if (c.failure != nullptr) {
            EXPECT_EQ(reason(merge), c.failure) << c.name;
            continue;
        }
        ASSERT_TRUE(merge) << c.name << ": " << reason(merge);
        ASSERT_EQ(merge->points.size(), image + 1) << c.name;
        // Image stones keep their positions and contents at the front; the lettering follows, so
        // the text stone sits at index `image`.
        for (std::size_t i = 0; i < image; ++i) EXPECT_EQ(merge->points[i], c.stones[i]) << c.name;
        // The retained stone is the document's own with two changes: literalHex65 is gone and
        // color is an index into the new palette.
        json expected = stone;
        expected.erase("literalHex65");
        expected["color"] = c.text_layer;
        EXPECT_EQ(merge->points[image], expected) << c.name;
        EXPECT_EQ(merge->layers.size(), c.layer_count) << c.name;
        ASSERT_EQ(merge->order.size(), image + 1) << c.name;
        // The order node has to lose the same key as the stone, or the tree would describe a
        // member the stone no longer has.
        EXPECT_EQ(merge->order[image]->child("literalHex65"), nullptr) << c.name;
        EXPECT_NE(merge->order[image]->child("text65"), nullptr) << c.name;
    }

    // Text objects without stones still pass the budget: the image's own colours against the cap.
    json bare = test::image_owner_project(3, 0, false);
    bare["typography"]["objects"].push_back(text_object("t1"));
    bare["integration"]["color"]["cap"] = 4;
    json five = four;
    five.push_back({{"color", "#000009"}, {"hidden", false}});
    json five_stones = image_stones(5);
    for (int i = 0; i < 5; ++i) five_stones[i]["color"] = i;
    // No text stone adds a colour here; the image's five alone pass the cap of four.
    EXPECT_EQ(reason(compose_image_with_lettering(test::image_step_context(bare), five_stones, five, make_cancel_flag())),
              "Text and image together exceed the chosen Original Image Colors budget. Reuse an existing color or "
              "explicitly increase the cap.");
    // Exactly four colours under a cap of four is accepted, so the cap is inclusive.
    auto within = compose_image_with_lettering(test::image_step_context(bare), four_stones, four, make_cancel_flag());
    ASSERT_TRUE(within) << reason(within);
    EXPECT_EQ(within->points, four_stones);
    EXPECT_EQ(within->layers, four);
}

// A project holds at most 50,000 stones, lettering included: an image that with the lettering kept
// beside it would pass that is refused whole with the stone-limit sentence, never cut to fit; a
// design of exactly 50,000 keeps every image stone and the lettering whole.
TEST(ImageLetteringMerge, ImageAndLetteringPastTheStoneLimitAreRefusedWhole) {
    struct Case {
        const char* name;
        int image;
        int text;
        bool refused;
    };
    // The sums decide: 49,997 + 3 and 1 + 49,999 are exactly 50,000 and pass, while 49,998 + 3 is
    // 50,001 and is refused. Neither part has priority, as a full image and full lettering are
    // both refused as soon as the other adds a stone.
    const Case cases[] = {
        {"exactly full", 49'997, 3, false},
        {"one image stone over", 49'998, 3, true},
        {"a full image beside lettering", 50'000, 3, true},
        {"one image stone beside lettering that fills the rest", 1, 49'999, false},
        {"lettering that alone fills the layout", 10, 50'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json document = test::image_owner_project(3, 0, false);
        document["typography"]["objects"].push_back(text_object("t1"));
        for (int i = 0; i < c.text; ++i) document["base"]["stones"].push_back(text_stone("t1", 100 + 0.01 * i));
        const ActivationContext context = test::image_step_context(document);
        const json image = image_stones(c.image);
        auto merge = compose_image_with_lettering(context, image, image_layers(), make_cancel_flag());
        if (c.refused) {
            EXPECT_EQ(reason(merge), kCompositionStoneLimit);
            continue;
        }
        ASSERT_TRUE(merge) << reason(merge);
        const std::size_t image_count = static_cast<std::size_t>(c.image);
        const std::size_t total = image_count + static_cast<std::size_t>(c.text);
        ASSERT_EQ(merge->points.size(), total);
        ASSERT_EQ(merge->order.size(), total);
        EXPECT_EQ(merge->points[image_count - 1], image[image_count - 1]) << "the last image stone is kept";
        // Sampling at a stride keeps the large case quick: 49,999 text stones need only 51 checks.
        // The stride can step over the final stone, which is why it is checked separately below
        // the loop.
        for (std::size_t i = image_count; i < total; i += 997) {
            EXPECT_EQ(member_or_null(merge->points[i], "text65"), "t1") << i;
            EXPECT_NE(merge->order[i]->child("text65"), nullptr) << i;
        }
        EXPECT_EQ(member_or_null(merge->points[total - 1], "text65"), "t1");
    }
}

TEST(ImageLetteringMerge, OrderTreeAndCancelChecks) {
    const json document = test::image_owner_project(3, 0, false);
    // The context is not const because the later checks swap its order tree while keeping the
    // reading of the original document.
    ActivationContext context = test::image_step_context(document);
    const CancelFlag cancelled = make_cancel_flag();
    raise_cancel_flag(cancelled);
    EXPECT_EQ(reason(compose_image_with_lettering(context, image_stones(2), image_layers(), cancelled)),
              "Native retained text merge cancelled");

    // The tree of a document whose stones sit elsewhere: the document's reading holds, its order not.
    json moved = document;
    moved["base"]["points"] = moved["base"]["stones"];
    moved["base"].erase("stones");
    // Only the tree is replaced, so the stones are still found in the document but have no
    // counterpart under base in the tree.
    context.order = test::image_step_context(moved).order;
    EXPECT_EQ(reason(compose_image_with_lettering(context, image_stones(2), image_layers(), make_cancel_flag())),
              "Missing retained text order");

    json flat = document;
    flat["base"]["stones"] = 5;
    // Here the tree does have a stones entry, but it stands for a number and not a list, which has
    // its own sentence.
    context.order = test::image_step_context(flat).order;
    EXPECT_EQ(reason(compose_image_with_lettering(context, image_stones(2), image_layers(), make_cancel_flag())),
              "Native point order array missing");
}

TEST(ImageLetteringMerge, ImageStonesThatCannotBeWrittenAreRefused) {
    const ActivationContext context = test::image_step_context(test::image_owner_project(3, 0, false));
    json stones = image_stones(2);
    // JSON has no way to write infinity. The order is built by encoding the stones, so one such
    // coordinate refuses the whole merge instead of quietly becoming something else.
    stones[1]["x"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(reason(compose_image_with_lettering(context, stones, image_layers(), make_cancel_flag())),
              "Native image order encoding");
}

}  // namespace
}  // namespace corv
