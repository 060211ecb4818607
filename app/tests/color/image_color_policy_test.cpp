// The image colour policy: which stones stay, the cap test, and the palette rebuilt from sampled or
// restored colours; plus the input walk that bounds page metadata before any stage reads it.

#include "color/image_color_policy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "color/text_composition_limits.hpp"
#include "common/json.hpp"

namespace corv {
namespace {

using Json = nlohmann::json;

// Sent as the request's token and also put inside marker(); the two have to agree for the policy
// to read a marker as an undefined value.
constexpr const char* kToken = "0d5c6f4e-8a1b-4c2d-9e3f-a0b1c2d3e4f5";
constexpr const char* kCapSentence =
    "The selected color cap cannot preserve manual/protected/text colors and allocate image colors. Choose a "
    "larger cap or explicitly merge colors.";

// Stands for a member that is present but undefined. The cases below expect it to act like an
// absent member: no lock, no home, no coordinate.
Json marker() { return Json{{"$ugtDcwujydjq35n", kToken}}; }

// The extra members are written last, so they can replace x, y or color as well as add to them;
// the case with a marker as x relies on this.
Json policy_stone(double x, unsigned color, Json extra = Json::object()) {
    Json s = {{"x", x}, {"y", 0}, {"color", color}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
}

// The hidden value is free JSON rather than a bool, so that a test can pass "yes" and see the very
// same value come out in the rebuilt palette.
Json layer(const char* color, Json hidden = false) { return Json{{"color", color}, {"hidden", hidden}}; }

// A prepare/finish input: the list is the shown design, nothing excluded or prepared.
Json input(Json list, Json layers, std::uint64_t cap = 8, Json extra = Json::object()) {
    // Extra members replace whole top-level members without merging. A test that sets a mode must
    // therefore repeat the cap inside its "config", or the cap would be gone.
    Json in = {{"list", std::move(list)},   {"layers", std::move(layers)}, {"clusters", Json::array()},
               {"config", {{"cap", cap}}},  {"excluded", Json::array()},   {"sameList", true},
               {"prepared", Json::array()}};
    for (auto& [k, v] : extra.items()) in[k] = v;
    return in;
}

// The input is taken by value, so a test can run one input several times and change it in between.
// Each call without a flag gets a new, unraised one.
std::expected<Json, std::string> run_policy(const char* operation, Json in, CancelFlag cancel = make_cancel_flag()) {
    ColorPolicyRequest request{1, std::string(kColorPolicyAlgorithm), kToken, operation, std::move(in)};
    return apply_color_policy_g136(std::move(request), cancel);
}

// A failed reply is recorded as a test failure and turned into null, because reading the value of
// an expected that holds an error is undefined.
Json out_of(const std::expected<Json, std::string>& reply) {
    EXPECT_TRUE(reply.has_value()) << (reply ? std::string() : reply.error());
    return reply ? (*reply)["out"] : Json();
}

TEST(ImageColorPolicy, PrepareSortsStonesIntoFreeAndReserved) {
    // A case either names a failure, and then just the sentence is compared, or gives the free
    // indices and the colours left over for them.
    struct Case {
        const char* name;
        Json in;
        Json free;       // expected free indices, or null when `failure` is expected
        // The cap less the distinct reserved colours. With cap 8, one stone on a hidden layer and
        // one lettering stone in another colour leave 6.
        std::uint64_t available = 0;
        const char* failure = nullptr;
    };
    const Json red = layer("#FF0000");
    // Two cases need tracing. With "sameList" false, the colours outside the list are, letter case
    // aside, #AAAAAA, #BBBBBB, #cccccc and #DDDDDD, so 8 - 4 = 4 remain, and the numeric hex adds
    // none. In the cluster case the first "c1" entry is manual and holds stone 0, the number 3
    // does not match the text "3" and leaves stone 1 free, and the cluster without an id holds
    // stone 2, which has no identity either. Stones 0 and 2 share one colour, so 7 remain.
    const Case cases[] = {
        {"no free stone, cap = reserved colours",
         input(Json::array({policy_stone(0, 0, {{"perStoneManual59", "#ff0000"}})}), Json::array({red}), 1), Json::array(), 0},
        {"one free stone, cap = reserved colours",
         input(Json::array({policy_stone(0, 0, {{"perStoneManual59", "#ff0000"}}), policy_stone(3, 1)}),
               Json::array({red, layer("#00ff00")}), 1),
         nullptr, 0, kCapSentence},
        {"autoColor70 in lower case on an upper-case layer is free",
         input(Json::array({policy_stone(0, 0, {{"autoColor70", "#ff0000"}})}), Json::array({red})), Json::array({0}), 8},
        {"autoColor70 in upper case is reserved (only the layer is lower-cased)",
         input(Json::array({policy_stone(0, 0, {{"autoColor70", "#FF0000"}})}), Json::array({red})), Json::array(), 7},
        {"autoColor70 of another colour is reserved",
         input(Json::array({policy_stone(0, 0, {{"autoColor70", "#ff0000"}})}), Json::array({layer("#00ff00")})),
         Json::array(), 7},
        {"locked as the undefined marker does not protect",
         input(Json::array({policy_stone(0, 0, {{"locked", marker()}})}), Json::array({red})), Json::array({0}), 8},
        {"locked true protects", input(Json::array({policy_stone(0, 0, {{"locked", true}})}), Json::array({red})),
         Json::array(), 7},
        // The protection rule without its undefined markers: the anchored stone has no home, so it stays.
        {"an anchored stone whose home is the undefined marker is protected",
         input(Json::array({policy_stone(0, 0, {{"anchorId", "a1"}, {"homeX", marker()}, {"homeY", 0}})}),
               Json::array({red})),
         Json::array(), 7},
        {"an anchored stone at its home is free",
         input(Json::array({policy_stone(2, 0, {{"anchorId", "a1"}, {"homeX", 2}, {"homeY", 0}, {"locked", marker()}})}),
               Json::array({red})),
         Json::array({0}), 8},
        {"hidden layer and lettering are reserved",
         input(Json::array({policy_stone(0, 0), policy_stone(3, 1, {{"text65", true}})}),
               Json::array({layer("#111111", true), layer("#222222")})),
         Json::array(), 6},
        {"excluded, prepared and a different shown design add reserved colours",
         input(Json::array({policy_stone(0, 0)}), Json::array({red}), 8,
               {{"excluded", Json::array({{{"hex", "#AAAAAA"}}, {{"hex", "#aaaaaa"}}})},
                {"prepared", Json::array({{{"hex", "#BBBBBB"}, {"points", Json::array({Json::object(),
                                                                                      {{"literalHex65", "#cccccc"}}})}},
                                          {{"hex", 5}, {"points", Json::array()}}})},
                {"sameList", false},
                {"current", Json::array({policy_stone(0, 0, {{"protected", 1}}), policy_stone(1, 0, {{"text65", 1}})})},
                {"currentLayers", Json::array({layer("#DDDDDD")})}}),
         Json::array({0}), 4},
        {"a manual cluster reserves its stones; the first cluster of an identity decides",
         input(Json::array({policy_stone(0, 0, {{"sourceColorId", "c1"}}), policy_stone(3, 0, {{"sourceColorId", 3}}),
                            policy_stone(6, 0)}),
               Json::array({red}), 8,
               {{"clusters", Json::array({{{"id", "c1"}, {"manual", true}}, {{"id", "c1"}, {"manual", false}},
                                          {{"id", "3"}, {"manual", true}}, {{"manual", true}}})}}),
         Json::array({1}), 7},
        {"input not an object", Json::array(), nullptr, 0, "Unsupported color policy list"},
        {"sourceColorId array", input(Json::array({policy_stone(0, 0, {{"sourceColorId", Json::array()}})}),
                                      Json::array({red})),
         nullptr, 0, "Unsupported source color identity"},
        {"sameList missing", [] {
             // input() writes "sameList" itself, so the member has to be erased afterwards. Its
             // absence must be an error of its own and not be read as false.
             Json in = input(Json::array(), Json::array({layer("#000000")}));
             in.erase("sameList");
             return in;
         }(), nullptr, 0, "Missing layout identity"},
        {"cap out of range", input(Json::array(), Json::array({red}), 257), nullptr, 0, "Unsupported combined color cap"},
        {"index outside palette", input(Json::array({policy_stone(0, 1)}), Json::array({red})), nullptr, 0,
         "Color index outside palette"},
        {"coordinate beyond 1200", input(Json::array({policy_stone(1200.5, 0)}), Json::array({red})), nullptr, 0,
         "Unsupported finite color-policy coordinate"},
        {"x as the undefined marker is no coordinate",
         input(Json::array({policy_stone(0, 0, {{"x", marker()}})}), Json::array({red})), nullptr, 0,
         "Unsupported finite color-policy coordinate"},
    };
    for (const Case& c : cases) {
        auto reply = run_policy("prepare", c.in);
        if (c.failure != nullptr) {
            // An ASSERT leaves the whole test, so a case that wrongly succeeds also stops the
            // cases after it. This is needed here because error() may not be read on a success.
            ASSERT_FALSE(reply.has_value()) << c.name;
            EXPECT_EQ(reply.error(), c.failure) << c.name;
            continue;
        }
        // The message is built just when the assertion fails, which is why error() can stand in it
        // although a passing reply has none.
        ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error();
        // Indices refer to positions in the input's list, not to palette entries.
        EXPECT_EQ((*reply)["out"]["free"], c.free) << c.name;
        EXPECT_EQ((*reply)["out"]["availableCap"], c.available) << c.name;
        EXPECT_EQ((*reply)["operation"], "prepare");
        EXPECT_EQ((*reply)["schema"], 1);
    }
}

TEST(ImageColorPolicy, FinishKeepsSampledTextsAndRestoresLegacyColours) {
    // The first layer, hidden and unused, is the first old layer of the colour "#ff0000".
    const Json layers = Json::array({layer("#FF0000", "yes"), layer("#ff0000"), layer("#00ff00"), layer("#unused")});
    // Stones 0, 1 and 3 are free and stone 2 is reserved by its manual mark. Stone 1 already
    // carries an earlier colour that differs from its layer's.
    const Json list = Json::array({policy_stone(0, 1), policy_stone(3, 1, {{"legacyHex70", "#ABCDEF"}}),
                                   policy_stone(6, 2, {{"perStoneManual59", true}}), policy_stone(9, 1)});
    // Mode "original": the sampled texts stay as sent; a sampled "#00FF00" matches no old layer's
    // colour byte for byte, so it is not hidden, while "#ff0000" takes the first red layer's value.
    // Two layers of one colour merge, the unused layer is dropped, first use orders the palette.
    Json sampled = input(list, layers, 8, {{"config", {{"cap", 8}, {"mode", "original"}}}});
    // One sampled colour per free stone, in list order: stone 0 takes the first, stone 1 the
    // second, and stone 3 the third, since the reserved stone 2 uses none up.
    sampled["assigned"] = Json::array({"#00FF00", "#ff0000", "#00FF00"});
    const Json original = out_of(run_policy("finish", sampled));
    // "#00FF00" and "#00ff00" stay two entries because colours are merged by their exact text. The
    // reserved stone keeps the layer's spelling, the sampled stones keep theirs.
    EXPECT_EQ(original["layers"], Json::parse(R"([{"color":"#00FF00","hidden":false},{"color":"#ff0000","hidden":"yes"},
                                                  {"color":"#00ff00","hidden":false}])"));
    EXPECT_EQ(original["stones"][0]["autoColor70"], "#00FF00");
    // The colour a stone had before sampling is recorded once: stone 0 gets its layer's "#ff0000",
    // while the value stone 1 brought along must not be overwritten, or the earlier colour could
    // no longer be restored.
    EXPECT_EQ(original["stones"][0]["legacyHex70"], "#ff0000");
    EXPECT_EQ(original["stones"][1]["legacyHex70"], "#ABCDEF");
    // A reserved stone gains no members. Its colour index reads 2 before and after, but in the new
    // palette that is the third colour in order of first use.
    EXPECT_EQ(original["stones"][2], (policy_stone(6, 2, {{"perStoneManual59", true}})));
    // Stone 3 pointed at layer 1 and now shares entry 0 with stone 0, as both were sampled
    // "#00FF00".
    EXPECT_EQ(original["stones"][3]["color"], 0);

    // Another mode: restored colours; a stone without legacyHex70 keeps its colour and records it.
    const Json restored = out_of(run_policy("finish", input(list, layers)));
    // This input has no mode at all, which counts as another mode than "original", and it needs no
    // "assigned" list.
    EXPECT_EQ(restored["stones"][0]["legacyHex70"], "#ff0000");
    EXPECT_EQ(restored["stones"][0]["autoColor70"], "#ff0000");
    EXPECT_EQ(restored["stones"][1]["autoColor70"], "#ABCDEF");
    // Order of first use again: stone 0 brings "#ff0000", stone 1 its restored "#ABCDEF", stone 2
    // "#00ff00". The restored colour matches no old layer and is therefore shown.
    EXPECT_EQ(restored["layers"], Json::parse(R"([{"color":"#ff0000","hidden":"yes"},{"color":"#ABCDEF","hidden":false},
                                                  {"color":"#00ff00","hidden":false}])"));
    EXPECT_EQ(restored["stones"][3]["color"], 0);

    // Two colours are now left for three free stones. A short list must fail as a whole rather
    // than leave the last stone without a colour.
    sampled["assigned"].erase(2);
    EXPECT_EQ(run_policy("finish", sampled).error(), "Native sampled color count mismatch");
    // The restored palette traced above has three colours, one more than this cap of 2, so the
    // call fails instead of returning a partial result.
    EXPECT_EQ(run_policy("finish", input(list, layers, 2)).error(),
              "This mode would exceed the selected whole-design color budget. No colors changed.");
}

TEST(ImageColorPolicy, SingleRecoloursImageStonesAndKeepsLettering) {
    const Json layers = Json::array({layer("#FF0000"), layer("#00ff00")});
    const Json list = Json::array({policy_stone(0, 0, {{"text65", true}}), policy_stone(3, 1)});
    Json in = input(list, layers, 2);
    in["hex"] = "#FF0000";
    // The requested "#FF0000" is lower-cased before use. The lettering stone then ends up on the
    // same entry as the recoloured one, so both indices are 0.
    const Json out = out_of(run_policy("single", in));
    // "#FF0000" (lettering, as stored) and "#ff0000" count as two for the cap, one afterwards.
    EXPECT_EQ(out["layers"], Json::parse(R"([{"color":"#ff0000","hidden":false}])"));
    EXPECT_EQ(out["stones"][0]["color"], 0);
    EXPECT_EQ(out["stones"][1]["color"], 0);
    // The cap is tested on the two spellings before they merge, so a cap of 1 is refused even
    // though the finished palette would hold a single colour.
    in["config"]["cap"] = 1;
    EXPECT_EQ(run_policy("single", in).error(), "Image and text exceed the reviewed whole-design cap.");

    // One reserved stone is enough to refuse the operation. Lettering is the exception, as the
    // first part of this test shows: it is kept and the image stones around it are recoloured.
    Json reserved = input(Json::array({policy_stone(0, 0, {{"protected", true}})}), layers);
    reserved["hex"] = "#123456";
    EXPECT_EQ(run_policy("single", reserved).error(),
              "Image contains manual, hidden or protected colors. Recolor selected stones explicitly instead.");

    // Nine lettering stones in nine colours, with the cap at 256 so that it cannot be what fails.
    // This isolates the limit of eight colours, which holds whatever cap is chosen.
    Json nine_layers = Json::array();
    Json nine_stones = Json::array();
    for (unsigned i = 0; i < 9; ++i) {
        // A single digit completes the six-digit colour, so this pattern works up to i = 9. The
        // temporary text lives until the end of the statement, long enough for layer() to copy it.
        nine_layers.push_back(layer(("#00000" + std::to_string(i)).c_str()));
        nine_stones.push_back(policy_stone(i * 3.0, i, {{"text65", true}}));
    }
    Json crowded = input(nine_stones, nine_layers, 256);
    crowded["hex"] = "#ffffff";
    EXPECT_EQ(run_policy("single", crowded).error(),
              "This project supports eight colors. Merge a color or choose one already used.");
}

TEST(ImageColorPolicy, ContractOperationAndCancel) {
    // The next two requests each break one part of the contract and leave the rest valid, so each
    // check is shown to refuse by itself.
    ColorPolicyRequest bad_token{1, std::string(kColorPolicyAlgorithm), "not-a-token", "prepare", Json::object()};
    EXPECT_EQ(apply_color_policy_g136(bad_token, make_cancel_flag()).error(), "Unsupported native color policy contract");
    ColorPolicyRequest bad_schema{2, std::string(kColorPolicyAlgorithm), kToken, "prepare", Json::object()};
    EXPECT_EQ(apply_color_policy_g136(bad_schema, make_cancel_flag()).error(),
              "Unsupported native color policy contract");
    EXPECT_EQ(run_policy("merge", input(Json::array(), Json::array())).error(), "Unsupported native color policy operation");
    // The input has just 9 nodes, far below the 1024 at which the metadata walk first looks at the
    // flag. The policy therefore has to test the flag outside the walk too.
    CancelFlag cancelled = make_cancel_flag();
    cancelled->store(true);
    EXPECT_EQ(run_policy("prepare", input(Json::array(), Json::array()), cancelled).error(), "Native color policy cancelled");
}

// Members an in-process caller lends are read as if the input held them: every operation answers
// as it does with its own copies, the walk counts them where the input would hold them, and the
// lent stones stay as they were.
TEST(ImageColorPolicy, LentMembersReadAsTheInputsOwn) {
    const Json layers = Json::array({layer("#ff0000"), layer("#00ff00", true)});
    const Json list = Json::array({policy_stone(0, 0, {{"legacyHex70", "#ABCDEF"}}), policy_stone(3, 1),
                                   policy_stone(6, 0, {{"text65", true}})});
    // Stone 1 lies on the hidden layer and stone 2 is lettering, so stone 0 alone is free and one
    // assigned colour is the right count.
    Json original = input(list, layers, 8, {{"config", {{"cap", 8}, {"mode", "original"}}}});
    original["assigned"] = Json::array({"#123456"});
    Json single = input(Json::array({policy_stone(0, 0), policy_stone(3, 0, {{"text65", true}})}), layers);
    single["hex"] = "#0000FF";
    Json other_shown = input(list, layers, 8, {{"sameList", false}, {"current", list}, {"currentLayers", layers}});
    // Successful runs and a failing one (the cap of 1) are both included, because the lent form
    // has to give the same error text as well as the same result.
    const std::pair<const char*, Json> cases[] = {
        {"prepare", input(list, layers)}, {"finish", input(list, layers)}, {"finish", original},
        {"single", single},               {"prepare", other_shown},        {"finish", input(list, layers, 1)},
    };
    // Runs an input with the named members taken out and passed by pointer instead. They are
    // erased from the input so that the policy cannot fall back on a copy of its own.
    auto run_lent = [](const char* operation, Json in, const std::vector<const char*>& names) {
        Json lent_values = Json::object();
        // Holds pointers into lent_values, which must therefore stay alive and unchanged in shape
        // until the call has returned.
        LentPolicyMembers lent;
        // The comma operator finishes the move before the erase; the other way round there would
        // be nothing left to move.
        for (const char* name : names) lent_values[name] = std::move(in[name]), in.erase(name);
        for (const char* name : names) lent.emplace_back(name, &lent_values[name]);
        // Taken after the members have been moved in, so that the comparison below notices a
        // policy that edits a lent stone or moves out of it.
        const Json before = lent_values;
        ColorPolicyRequest request{1, std::string(kColorPolicyAlgorithm), kToken, operation, std::move(in)};
        auto reply = apply_color_policy_in_place(request, make_cancel_flag(), std::move(lent));
        EXPECT_EQ(lent_values, before) << operation;
        return reply;
    };
    for (const auto& [operation, in] : cases) {
        const auto own = run_policy(operation, in);
        std::vector<const char*> names = {"list"};
        // When the shown design differs, it is lent too, while "currentLayers" stays in the input;
        // this covers a design read half from each side.
        if (in.contains("current")) names.push_back("current");
        const auto lent = run_lent(operation, in, names);
        ASSERT_EQ(own.has_value(), lent.has_value()) << operation;
        if (own) EXPECT_EQ(*own, *lent) << operation;
        else EXPECT_EQ(own.error(), lent.error()) << operation;
    }

    // The walk: a lent list of texts over the byte limit, and one that, with the input's own
    // members, passes the node limit.
    Json long_texts = input(Json::array({std::string(16'000'000, 'x')}), layers);
    // Exactly 16,000,000 bytes would still pass, and the text alone reaches that. The member names
    // and layer colours push the total over, so lent texts and the input's own must share one
    // count.
    EXPECT_EQ(run_lent("prepare", long_texts, {"list"}).error(), "Text metadata exceeds native byte limit");
    Json many = input(Json::array(), layers);  // the input's own members are 14 nodes
    // The 1,999,986 nulls, the list itself and the 14 other nodes make 2,000,001, one over the
    // limit. A walk that left out the lent list or its array node would let this through.
    many["list"].get_ref<Json::array_t&>().resize(1'999'986);
    EXPECT_EQ(run_policy("prepare", many).error(), "Text metadata exceeds native transport limits");
    EXPECT_EQ(run_lent("prepare", many, {"list"}).error(), "Text metadata exceeds native transport limits");
    many["list"].erase(0);  // 2,000,000 nodes: the list's length is what fails now
    EXPECT_EQ(run_lent("prepare", many, {"list"}).error(), "Unsupported color policy list");
}

TEST(ImageColorPolicy, SourceColorIdentityKeepsKindsApart) {
    const Json three = 3;
    const Json three_text = "3";
    const Json fraction = 2.5;
    // Text identities keep their quotes and numbers have none, so a stone's 3 and a cluster's "3"
    // never match. The cluster case of the prepare test depends on this.
    EXPECT_EQ(source_color_identity(&three, kToken).value(), "3");
    EXPECT_EQ(source_color_identity(&three_text, kToken).value(), "\"3\"");
    EXPECT_EQ(source_color_identity(&fraction, kToken).value(), "2.5");
    // A null pointer means the member is absent. It gives the same identity as the marker below,
    // so both forms of undefined match each other.
    EXPECT_EQ(source_color_identity(nullptr, kToken).value(), "undefined");
    // The marker is itself an object, so it has to be recognised before objects are refused as
    // identities.
    const Json m = marker();
    EXPECT_EQ(source_color_identity(&m, kToken).value(), "undefined");
    const Json object = Json::object();
    EXPECT_EQ(source_color_identity(&object, kToken).error(), "Unsupported source color identity");
}

// Puts a number inside the given number of arrays, so the number lies at that depth when the
// outermost array is at depth 0. Json::array is spelled out because bare braces around one value
// can be read as a copy of it.
Json nested(std::size_t depth) {
    Json v = 0;
    for (std::size_t i = 0; i < depth; ++i) v = Json::array({std::move(v)});
    return v;
}

TEST(TextCompositionLimits, BoundsDepthNodesBytesAndPollsTheFlag) {
    // The counters add up over a walk, so every call starts with new ones; shared ones would carry
    // the nodes of one check into the next.
    auto walk = [](const Json& v, CancelFlag cancel = make_cancel_flag()) {
        TextMetadataCounters counters;
        return check_text_composition_limits(v, 0, counters, cancel);
    };
    // Depth 64 is the last one allowed: 64 arrays put the number at depth 64, and one more array
    // puts it at 65.
    EXPECT_TRUE(walk(nested(64)).has_value());
    EXPECT_EQ(walk(nested(65)).error(), "Text metadata exceeds native transport limits");

    Json wide = Json::array();
    wide.get_ref<Json::array_t&>().resize(1'999'999);  // 1,999,999 nulls and the array: 2,000,000 nodes
    EXPECT_TRUE(walk(wide).has_value());
    wide.push_back(nullptr);
    EXPECT_EQ(walk(wide).error(), "Text metadata exceeds native transport limits");

    Json bytes = Json::object({{"k", std::string(15'999'999, 'x')}});  // name 1 + text 15,999,999
    EXPECT_TRUE(walk(bytes).has_value());
    // One more byte makes 16,000,001. Names count as well as texts, so the 1-byte name is what
    // leaves room for 15,999,999 here.
    bytes["k"].get_ref<std::string&>().push_back('x');
    EXPECT_EQ(walk(bytes).error(), "Text metadata exceeds native byte limit");

    CancelFlag raised = make_cancel_flag();
    raised->store(true);
    Json small = Json::array();
    small.get_ref<Json::array_t&>().resize(1022);
    EXPECT_TRUE(walk(small, raised).has_value()) << "1023 nodes never reach a polling point";
    // The 1023 nulls and the array are 1024 nodes, which brings the walk to its first look at the
    // flag.
    small.push_back(nullptr);
    EXPECT_EQ(walk(small, raised).error(), "Native text composition cancelled");

    // The policy walks its input before any stage: a deep input fails before the list is read.
    EXPECT_EQ(run_policy("prepare", Json{{"deep", nested(64)}}).error(), "Text metadata exceeds native transport limits");
}

// An object whose members lie apart, one value given under two names: the walk answers as it does
// for the object holding two copies, whether the second count stays within the limits, passes one,
// or would meet a raised flag.
TEST(TextCompositionLimits, AValueGivenTwiceCountsTwice) {
    // Walks the value twice in both forms, once as two copies in a real object and once as two
    // pointers to the same value, and returns both error texts, with an empty text for success.
    auto walks = [](const Json& value, CancelFlag cancel = make_cancel_flag()) {
        TextMetadataCounters own_counters, apart_counters;
        const Json object = {{"a", value}, {"b", value}};
        const TextMetadataMember members[] = {{"a", &value}, {"b", &value}};
        auto own = check_text_composition_limits(object, 0, own_counters, cancel);
        auto apart = check_text_composition_limits_of_members(members, 0, apart_counters, cancel);
        // The counters are compared after failures too, so a shortcut for the repeated value must
        // stop at the same count as a full second walk.
        EXPECT_EQ(own_counters.nodes, apart_counters.nodes);
        EXPECT_EQ(own_counters.bytes, apart_counters.bytes);
        return std::pair{own.has_value() ? std::string() : own.error(), apart.has_value() ? std::string() : apart.error()};
    };
    // Gives n + 1 nodes, as the array counts along with its n nulls.
    auto nulls = [](std::size_t n) {
        Json v = Json::array();
        v.get_ref<Json::array_t&>().resize(n);
        return v;
    };
    CancelFlag raised = make_cancel_flag();
    raised->store(true);
    // The object adds 1 node, and each value counts twice. 999,998 nulls give 1 + 2 x 999,999 =
    // 1,999,999 nodes, and one null more gives 2,000,001, over the limit. The text case has 2 x
    // 8,000,000 bytes plus two names of 1 byte, so it passes once and fails the second time. With
    // 510 nulls the walk ends at 1023 nodes, before the flag is read; with 600 the first value
    // ends at node 602 and node 1024 falls within the second.
    const std::pair<const char*, std::pair<std::string, std::string>> cases[] = {
        {"within the limits", walks(nulls(1000))},
        {"1 + 2 x 999,999 nodes", walks(nulls(999'998))},
        {"1 + 2 x 1,000,000 nodes", walks(nulls(999'999))},
        {"over the byte limit", walks(Json::array({std::string(8'000'000, 'x')}))},
        {"no polling point with a raised flag", walks(nulls(510), raised)},
        {"a polling point in the second count", walks(nulls(600), raised)},
    };
    // Matched to the cases by position, so a new case needs its expected text at the same place in
    // this list.
    const char* expected[] = {"", "", "Text metadata exceeds native transport limits",
                              "Text metadata exceeds native byte limit", "", "Native text composition cancelled"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].second.first, expected[i]) << cases[i].first;
        EXPECT_EQ(cases[i].second.second, expected[i]) << cases[i].first;
    }
}

}  // namespace
}  // namespace corv
