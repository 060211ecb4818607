// The style plan on requests built as the page sends them, answered by a measurer that stands in
// for the page's canvas: the metric exchange, both layout builders, the plan list per breadth and
// the request checks.

#include "lettering/style_plan.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/utf8_text.hpp"
#include "lettering/style_layouts.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// Advance 0.6 em per UTF-16 unit, ink 0.7 em above the baseline and 0.2 em below.
Metric measure(const MetricKey& key) {
    // The font and the spacing do not enter the width, so a test that changes tracking or the font
    // still gets the same numbers. "AB" at size 60 is 0.6 × 60 × 2 = 72 wide, and a character
    // outside the basic plane counts as two units, as it does in a JavaScript string.
    const double width = 0.6 * key.size * static_cast<double>(utf16_length(key.text));
    // Left and right are distances from the anchor point, both counted outwards: a centred text 72
    // wide gives 36 and 36, and one with any other alignment gives 0 and 72.
    const bool centred = key.align == "center";
    return Metric{key, width, centred ? width / 2 : 0, centred ? width / 2 : width, 0.7 * key.size, 0.2 * key.size};
}

// Reads back a key in the form the needs list uses. A missing member or one of the wrong type
// throws, which ends the running test instead of giving a half-filled key.
MetricKey key_from(const json& k) {
    return MetricKey{k.at("font"), k.at("size"), k.at("spacing"), k.at("text"), k.at("baseline"), k.at("align")};
}

// The numbers are stored as JSON integers on purpose of comparison: the change tests below set
// 12.0 against this 12, and their expected dumps show 0 and not 0.0.
json plan_object(std::string id, std::string text, std::string font) {
    // Ten members in all. The tests take this object as their starting point and replace or erase
    // single members, so a test for one bad member leaves the other nine valid.
    return json{{"id", std::move(id)}, {"text", std::move(text)}, {"font", std::move(font)}, {"align", "left"},
                {"color", "#000000"},  {"size", 12},              {"x", 10},                 {"y", 20},
                {"spacing", 0},        {"rotation", 0}};
}

// A valid request that the tests then alter. The region ends at 10 + 180 = 190 of the 200 wide
// frame, which leaves 10 to spare for the region checks. The label list names one font, anton,
// that the supported list leaves out. The metrics start empty, so a first run has no measurements
// to work with.
json plan_request(json specs, std::string breadth = "full") {
    return json{{"schema", 1},
                {"algorithm", "style69-plans-v1"},
                {"specs", std::move(specs)},
                {"physical",
                 json{{"width", 200}, {"height", 150}, {"diameter", 3}, {"holeExtra", 0.5}, {"gap", 0.5}, {"density", 100}}},
                {"region", json{{"x", 10}, {"y", 10}, {"width", 180}, {"height", 100}}},
                {"labels", json{{"lora", "Lora"},
                                {"lorabold", "Lora Bold"},
                                {"sans", "Sans"},
                                {"barlowcondensed", "Barlow Condensed"},
                                {"anton", "Anton"}}},
                {"supportedFonts", json::array({"lora", "lorabold", "sans", "barlowcondensed"})},
                {"breadth", std::move(breadth)},
                {"metrics", json::array()}};
}

// A request can fail while it is read or while it is planned. Both failures come back through the
// same error string, so a test need not know which step refused it.
std::expected<json, std::string> run_plan(const json& request) {
    auto decoded = read_style_plan_request(request);
    if (!decoded) return std::unexpected(decoded.error());
    // The flag is the cancel signal. It stays false here, and the cancel test at the end calls the
    // planner directly with a true one.
    return run_style_plan(*decoded, std::make_shared<std::atomic<bool>>(false));
}

// Answers every needs reply, as the page's rounds do, until plans come.
std::expected<json, std::string> run_with_measurer(json request) {
    // Every round sends the whole request again with the metrics gathered so far, because a round
    // may need sizes that follow from the answers of the one before. The limit turns an exchange
    // that does not converge into a failed test instead of an endless loop.
    for (int round = 0; round < 8; ++round) {
        auto result = run_plan(request);
        // A refusal ends the exchange at once, like a finished plan list, and goes back to the
        // caller unchanged.
        if (!result || result->at("ready").get<bool>()) return result;
        for (const json& k : result->at("needs")) {
            const Metric m = measure(key_from(k));
            // The key goes back exactly as it was asked for, so that the next round finds this
            // metric under it.
            request["metrics"].push_back(json{{"key", k},
                                              {"width", m.width},
                                              {"left", m.left},
                                              {"right", m.right},
                                              {"ascent", m.ascent},
                                              {"descent", m.descent}});
        }
    }
    // The caller's check of the result prints this text, which tells a stalled exchange from a
    // refused request.
    return std::unexpected(std::string("no plans after eight rounds"));
}

// Keeps the order of the reply, so comparing the list checks the order of the plans as well as
// their presence.
std::vector<std::string> plan_ids(const json& result) {
    std::vector<std::string> ids;
    for (const json& plan : result.at("plans")) ids.push_back(plan.at("id"));
    return ids;
}

// The pointer leads into `result`, which has to outlive it. An id that is not in the list gives
// null.
const json* find_plan(const json& result, std::string_view id) {
    for (const json& plan : result.at("plans")) {
        if (plan.at("id") == id) return &plan;
    }
    return nullptr;
}

// A title with several words is broken where the two lines come closest in length. A text of one
// word, or one that already has a line break, comes back as it was, outer spaces included.
TEST(StyleLayouts, TwoLineWrapBalancesUtf16Lengths) {
    struct Case {
        std::string text;
        std::string wrapped;
    };
    // "MEADOW BLOSSOM ARTS" can break into 6 and 12 units or into 14 and 4, and the first is the
    // closer pair. The two emoji make 4 units against 5 for "abc d". A run of spaces or a no-break
    // space at the break is replaced by the line feed. The literal with the no-break space is in
    // two pieces because the hex escape would otherwise take the letters c and d as further
    // digits.
    const std::vector<Case> cases = {
        {"MEADOW BLOSSOM ARTS", "MEADOW\nBLOSSOM ARTS"},
        {"ONE  TWO", "ONE\nTWO"},
        {"  SOLO  ", "  SOLO  "},
        {"Word", "Word"},
        {"A\nB C", "A\nB C"},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80 abc d", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\nabc d"},
        {"ab\xC2\xA0" "cd", "ab\ncd"},
    };
    for (const Case& c : cases) EXPECT_EQ(wrap_title_two_lines(c.text), c.wrapped) << c.text;
    // An empty line in the middle is kept, so line positions are not lost, and an empty text still
    // has one line.
    EXPECT_EQ(split_text_lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split_text_lines(""), (std::vector<std::string>{""}));
}

// Runs a builder until it no longer lacks measurements, as the page's rounds would.
template <class Build>
std::optional<std::vector<json>> settle(Build build) {
    std::vector<Metric> metrics;
    for (int round = 0; round < 8; ++round) {
        // The context is new in each round, so its needs hold just what the builder lacked this
        // time. With the old list kept, the test for an empty list below would not come true.
        PlanContext context{metrics, {}};
        auto planned = build(context);
        // An empty needs list ends the loop even if the builder gave no plan. The caller's check
        // on the optional then reports it.
        if (context.needs.empty()) return planned;
        for (const MetricKey& k : context.needs) metrics.push_back(measure(k));
    }
    // Reached when the builder still asks after eight rounds. The callers see an empty optional
    // and stop there.
    return std::nullopt;
}

// Checks the two slots, the tracking limits and the shrinking of the stacked layout, with widths
// and heights that follow from the measurer above.
TEST(StyleLayouts, StackedSlotsSizesAndTracking) {
    // The slots leave 64.28 − 58.28 = 6 between them, one and a half pitches, and 100 − 6 = 94 is
    // shared out as 0.62 and 0.38. The region is 1000 wide so that height alone limits the sizes.
    const Region region{0, 0, 1000, 100};
    // Pitch 4: A = 94, the title slot 58.28 high, the subtitle slot 35.72 high from 64.28.
    std::vector<json> two = {plan_object("t", "AB", "lora"), plan_object("s", "cd", "lora")};
    // Both spacings get 0.25 added. 19.9 + 0.25 would be 20.15 and is held at 20, while −1 ends at
    // 0.25, the same as a start from 0.
    two[0]["spacing"] = 19.9;
    two[1]["spacing"] = -1;
    const LayoutInput input{two, region, 4};
    auto planned = settle([&](PlanContext& c) { return plan_stacked_layout(c, input, WrapMode::none, 0.25, std::nullopt); });
    ASSERT_TRUE(planned);
    EXPECT_EQ((*planned)[0]["spacing"], 20.0);
    EXPECT_EQ((*planned)[1]["spacing"], 0.25);
    // A block 0.9 em high, its ink centred in the slot: 60 em does not fit 58.28 - 8, so it shrinks.
    const double title_size = (*planned)[0]["size"];
    // At 60 the ink is 0.9 × 60 = 54 high and the room is 50.28. The exact result is left open
    // here, and the position checks below use whatever size came out.
    EXPECT_LT(title_size, 60);
    // The ink reaches 0.7 em above the baseline and 0.2 em below it, so its centre lies (0.7 −
    // 0.2) / 2 = 0.25 em above y. Taking that off y must give the slot's centre, 29.14.
    EXPECT_NEAR((*planned)[0]["y"].get<double>() - 0.25 * title_size, 58.28 / 2, 1e-9);
    const double subtitle_size = (*planned)[1]["size"];
    // The same sum for the lower slot, whose centre is 64.28 + 17.86 = 82.14.
    EXPECT_NEAR((*planned)[1]["y"].get<double>() - 0.25 * subtitle_size, 64.28 + 35.72 / 2, 1e-9);
    // Half of the 1000 wide region. The objects came in with x 10 and left alignment, so the
    // layout has replaced both.
    EXPECT_EQ((*planned)[0]["x"], 500.0);
    EXPECT_EQ((*planned)[0]["align"], "center");
    EXPECT_EQ((*planned)[0]["color"], "#000000");

    // One object that fits at 60 keeps it; one whose block is twice the room gets 30 in one pass.
    const std::vector<json> one = {plan_object("t", "AB", "lora")};
    // At 60 the text is 72 wide and 54 high, well inside this region. "AB" is a single word, so
    // the wrap mode `all` leaves it on one line.
    const LayoutInput roomy{one, Region{0, 0, 1000, 1000}, 4};
    auto fits = settle([&](PlanContext& c) { return plan_stacked_layout(c, roomy, WrapMode::all, 0, std::nullopt); });
    ASSERT_TRUE(fits);
    EXPECT_EQ((*fits)[0]["size"], 60.0);
    EXPECT_EQ((*fits)[0]["text"], "AB");
    // 2 units at 60 em are 72 mm wide: a region of 44 mm less two pitches of 4 needs s = 0.5.
    const LayoutInput narrow{one, Region{0, 0, 44, 1000}, 4};
    auto halved = settle([&](PlanContext& c) { return plan_stacked_layout(c, narrow, WrapMode::none, 0, std::nullopt); });
    ASSERT_TRUE(halved);
    EXPECT_EQ((*halved)[0]["size"], 30.0);
}

// The builder has to go on to the subtitle after the title's metric turns out to be missing. If it
// stopped at the first gap, the page would need one more round for each object.
TEST(StyleLayouts, MissingTitleMetricStillListsTheSubtitleKeys) {
    const std::vector<json> two = {plan_object("t", "Title", "lora"), plan_object("s", "Sub", "sans")};
    std::vector<Metric> none;
    PlanContext context{none, {}};
    const LayoutInput input{two, Region{0, 0, 100, 100}, 4};
    EXPECT_FALSE(plan_stacked_layout(context, input, WrapMode::none, 0, std::nullopt));
    // One key for each object, in the order of the objects. The size is asserted first because the
    // lines below index into the list.
    ASSERT_EQ(context.needs.size(), 2u);
    EXPECT_EQ(context.needs[0].font, "lora");
    EXPECT_EQ(context.needs[1].font, "sans");
    EXPECT_EQ(context.needs[1].baseline, "middle");
    EXPECT_EQ(context.needs[1].align, "center");
}

// The condensed layout takes its first sizes from the height of the region and then cuts them down
// if a line is too wide. Most regions here are 1000 wide, so that the height decides alone.
TEST(StyleLayouts, CondensedSizesFromTheBands) {
    struct Case {
        std::string title;
        std::optional<std::string> subtitle;
        bool two_lines;
        Region region;
        double pitch;
        double title_size;
        double subtitle_size;
    };
    // In a region 40 high a one-line title gets 48 and a two-line one 18, whether the break comes
    // from the flag or is already in the text. Regions 200 and 300 high both give the title 60,
    // and the subtitle gets 40. A region 3 high gives 1 for both, not zero or less. In the last
    // case 110 × 48 / 144 is 36.67, which is rounded down.
    const std::vector<Case> cases = {
        {"A", std::nullopt, false, {0, 0, 1000, 40}, 1, 48, 0},
        {"AB CD", std::nullopt, true, {0, 0, 1000, 40}, 1, 18, 0},
        {"A\nB", std::nullopt, false, {0, 0, 1000, 40}, 1, 18, 0},
        {"A", std::nullopt, false, {0, 0, 1000, 300}, 1, 60, 0},
        {"A", "b", false, {0, 0, 1000, 200}, 1, 60, 40},
        {"A", "b", false, {0, 0, 1000, 3}, 1, 1, 1},
        // 5 units at 48 em measure 144 mm: a 120 mm region with pitch 5 leaves 110, so 36.
        {"ABCDE", std::nullopt, false, {0, 0, 120, 40}, 5, 36, 0},
    };
    // The second object is added just for the cases with a subtitle, so the same loop covers
    // requests with one object and with two.
    for (const Case& c : cases) {
        std::vector<json> specs = {plan_object("t", c.title, "lora")};
        if (c.subtitle) specs.push_back(plan_object("s", *c.subtitle, "lora"));
        const LayoutInput input{specs, c.region, c.pitch};
        auto planned = settle([&](PlanContext& ctx) { return plan_condensed_layout(ctx, input, c.two_lines); });
        ASSERT_TRUE(planned) << c.title;
        EXPECT_EQ((*planned)[0]["size"], c.title_size) << c.title << " in " << c.region.height;
        // The objects ask for lora, and the layout puts its own font in place of it.
        EXPECT_EQ((*planned)[0]["font"], "barlowcondensed");
        if (c.subtitle) {
            EXPECT_EQ((*planned)[1]["size"], c.subtitle_size) << c.region.height;
        }
    }

    // A 150 mm line at 48 in a 120 mm region with pitch 5 shrinks once to floor(110 × 48 / 150).
    const std::vector<json> one = {plan_object("t", "WIDE", "lora")};
    // A metric written by hand, because the measurer would give 0.6 × 48 × 4 = 115.2 for this
    // text. The key has to match the layout's own in every member: this layout measures from the
    // alphabetic baseline and the start, unlike the stacked one, which uses middle and center.
    std::vector<Metric> metrics = {
        Metric{{"barlowcondensed", 48, 0, "WIDE", "alphabetic", "start"}, 150, 0, 150, 30, 5}};
    PlanContext context{metrics, {}};
    // The builder is called once, without the rounds, so the plan has to come from the one
    // measurement at 48. 110 × 48 / 150 is 35.2, and the size 35 itself has no metric here.
    auto shrunk = plan_condensed_layout(context, LayoutInput{one, Region{0, 0, 120, 40}, 5}, false);
    ASSERT_TRUE(shrunk);
    EXPECT_EQ((*shrunk)[0]["size"], 35.0);

    // Pitch 4 in a 100 mm region: the title band is 70.8, the title at 35.4 and the subtitle at 88.
    const std::vector<json> two = {plan_object("t", "A", "lora"), plan_object("s", "b", "lora")};
    // The region starts at (5, 10) so that a position that leaves out the origin shows up: the
    // expected points are y 45.4 and 98, and x 5 + 500.
    const LayoutInput banded{two, Region{5, 10, 1000, 100}, 4};
    auto placed = settle([&](PlanContext& ctx) { return plan_condensed_layout(ctx, banded, false); });
    ASSERT_TRUE(placed);
    EXPECT_NEAR((*placed)[0]["y"].get<double>(), 10 + 35.4, 1e-9);
    EXPECT_NEAR((*placed)[1]["y"].get<double>(), 10 + 88, 1e-9);
    EXPECT_EQ((*placed)[1]["x"], 505.0);
}

TEST(FontMetrics, ChecksAndLookups) {
    const FontLabels labels = {{"lora", "Lora"}};
    const MetricKey key{"lora", 12, 0, "A", "middle", "center"};
    const Metric good{key, 7, 3.5, 3.5, 8, 2};
    struct Case {
        std::string name;
        std::vector<Metric> metrics;
        std::string failure;  // empty: accepted
    };
    // Copies the good metric and changes one thing in the copy, so each refusal has a single
    // cause.
    auto with = [&](auto change) {
        Metric m = good;
        change(m);
        return m;
    };
    // Two metrics clash when their keys are equal, whatever they measured: a width of 9 against 7
    // is still a duplicate, and so is a spacing of −0.0 against 0. A size of 12.5 against 12 makes
    // another key and both are kept.
    const std::vector<Case> cases = {
        {"valid", {good}, ""},
        {"top baseline", {with([](Metric& m) { m.key.baseline = "top"; })}, "Invalid standard font metrics"},
        {"end align", {with([](Metric& m) { m.key.align = "end"; })}, "Invalid standard font metrics"},
        {"far left", {with([](Metric& m) { m.left = -100000.5; })}, "Invalid standard font metrics"},
        {"unlabelled font", {with([](Metric& m) { m.key.font = "anton"; })}, "Invalid standard font metrics"},
        {"long text", {with([](Metric& m) { m.key.text = std::string(101, 'a'); })}, "Invalid standard font metrics"},
        {"equal keys", {good, with([](Metric& m) { m.width = 9; })}, "Duplicate standard font metric key"},
        {"signed zero spacing", {good, with([](Metric& m) { m.key.spacing = -0.0; })}, "Duplicate standard font metric key"},
        {"other size", {good, with([](Metric& m) { m.key.size = 12.5; })}, ""},
    };
    for (const Case& c : cases) {
        const auto checked = check_metrics(c.metrics, labels);
        if (c.failure.empty()) {
            EXPECT_TRUE(checked) << c.name;
        } else {
            // An accepted list gives an empty string here, so a case that should have failed shows
            // as a mismatch and `error()` is not read from a result that has none.
            EXPECT_EQ(checked ? std::string() : checked.error(), c.failure) << c.name;
        }
    }

    // An empty line finds the metric of an empty text; a missing key is needed once.
    const std::vector<Metric> metrics = {Metric{{"lora", 12, 0, "", "middle", "center"}, 0, 0, 0, 0, 0}};
    PlanContext context{metrics, {}};
    const json object = plan_object("t", "A\n\nB", "lora");
    // All its measures are zero, but the metric counts as present.
    EXPECT_TRUE(lookup_font_metric(context, object, "", "middle", "center"));
    EXPECT_FALSE(measure_line_boxes(context, object));
    // The second call repeats the first on the same context. The needs stay at two, "A" and "B",
    // because a key already listed is not added again and the empty line between them has its
    // metric.
    EXPECT_FALSE(measure_line_boxes(context, object));
    ASSERT_EQ(context.needs.size(), 2u);
    const json encoded = encode_metric_needs(context.needs);
    // The object was built with the integers 12 and 0, and the key writes them as 12.0 and 0.0,
    // since it holds them as floating-point numbers. The members come in alphabetical order, the
    // default of the JSON library.
    EXPECT_EQ(encoded[0].dump(),
              R"({"align":"center","baseline":"middle","font":"lora","size":12.0,"spacing":0.0,"text":"A"})");
}

// Several plans measure the same text at the same size, so the needs must be merged before they
// are sent. A reply that still asks carries no plans at all.
TEST(StylePlan, FirstCallAsksForMeasurementsOnce) {
    const auto result = run_plan(plan_request(json::array({plan_object("t", "MEADOW BLOSSOM ARTS", "lora"),
                                                      plan_object("s", "est. 2020", "lora")})));
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->at("ready").get<bool>());
    EXPECT_FALSE(result->contains("plans"));
    const json& needs = result->at("needs");
    ASSERT_FALSE(needs.empty());
    // Compares each key with those before it, which covers every pair once.
    for (std::size_t i = 0; i < needs.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_FALSE(same_metric_key(key_from(needs[i]), key_from(needs[j]))) << needs[i].dump();
        }
    }
}

// The plan list depends on the breadth and on the font of the request. The related plan drops out
// when the font has no relative or the relative is not supported, and the other plans keep their
// order.
TEST(StylePlan, PlansPerBreadthAndFont) {
    using Ids = std::vector<std::string>;
    const json lora = json::array({plan_object("t", "MEADOW BLOSSOM ARTS", "lora"), plan_object("s", "est. 2020", "lora")});
    struct Case {
        std::string name;
        json request;
        Ids ids;
    };
    json sans = plan_request(json::array({plan_object("t", "MEADOW ARTS", "sans")}));
    json unsupported = plan_request(lora);
    // Lora Bold keeps its label but is no longer supported, which removes the related plan. The
    // condensed and wrapped plans stay, although their font is missing from this list too.
    unsupported["supportedFonts"] = json::array({"lora"});
    const std::vector<Case> cases = {
        {"full",
         plan_request(lora),
         {"requested", "same-line", "same-wrap", "same-tracking", "same-title-wrap", "related", "condensed", "wrapped"}},
        {"compact", plan_request(lora, "compact"), {"requested", "same-line", "same-title-wrap", "wrapped"}},
        {"no related font", sans,
         {"requested", "same-line", "same-wrap", "same-tracking", "same-title-wrap", "condensed", "wrapped"}},
        {"related font unsupported", unsupported,
         {"requested", "same-line", "same-wrap", "same-tracking", "same-title-wrap", "condensed", "wrapped"}},
    };
    for (const Case& c : cases) {
        const auto result = run_with_measurer(c.request);
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_TRUE(result->at("ready").get<bool>());
        EXPECT_EQ(plan_ids(*result), c.ids) << c.name;
        // A plan rearranges the objects but neither drops nor adds one.
        for (const json& plan : result->at("plans")) EXPECT_EQ(plan.at("specs").size(), c.request["specs"].size());
    }

    const auto full = run_with_measurer(plan_request(lora));
    ASSERT_TRUE(full);
    // The requested plan is the text as it was sent, so it has nothing to list.
    EXPECT_EQ(find_plan(*full, "requested")->at("changes"), json::array());
    EXPECT_EQ(find_plan(*full, "related")->at("label"), "Related style alternative · Lora Bold");
    EXPECT_EQ(find_plan(*full, "related")->at("styleTier"), "related-style");
    // A reference into `full`, which stays alive to the end of the test.
    const json& condensed = *find_plan(*full, "condensed");
    EXPECT_EQ(condensed.at("styleTier"), "cross-style");
    EXPECT_EQ(condensed.at("label"), "Cross-style fallback · Condensed, single-line arrangement");
    // The wrap inserts a line feed into the title only.
    bool text_changed = false;
    // The layout also changes sizes and positions, so the other entries are passed over. The
    // subtitle "est. 2020" has two words and could be wrapped as well, and a change to its text
    // would fail on the object's id.
    for (const json& change : find_plan(*full, "same-title-wrap")->at("changes")) {
        if (change.at("property") != "text") continue;
        text_changed = true;
        EXPECT_EQ(change.at("object"), "t");
        EXPECT_EQ(change.at("before"), "MEADOW BLOSSOM ARTS");
        EXPECT_EQ(change.at("after"), "MEADOW\nBLOSSOM ARTS");
    }
    // Without this flag the loop would pass when no text change is listed at all.
    EXPECT_TRUE(text_changed);

    // The objects already use the condensed font, so the wrapped plan changes no font. It
    // therefore moves from the cross-style tier to the same-font one and gets another label.
    const auto same = run_with_measurer(plan_request(json::array({plan_object("t", "MEADOW", "barlowcondensed"),
                                                                  plan_object("s", "arts", "barlowcondensed")})));
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(find_plan(*same, "wrapped")->at("styleTier"), "same-font");
    EXPECT_EQ(find_plan(*same, "wrapped")->at("label"), "Additional exact-font layout · Condensed title on two lines");
}

// A size of 12 against 12.0 is no change, a text "0" against the number 0 is one, and a member
// that is gone is listed with null as its new value.
TEST(StylePlan, ListedChangesCompareNumbersAsDoubles) {
    json requested = plan_object("t", "A", "lora");
    json planned = requested;
    planned["size"] = 12.0;
    EXPECT_EQ(list_style_changes({requested}, {planned}), json::array());
    planned.erase("rotation");
    planned["spacing"] = "0";
    const json changes = list_style_changes({requested}, {planned});
    // The entries follow the planner's own order of properties, spacing before rotation, which is
    // not the alphabetical one.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].dump(), R"({"after":"0","before":0,"object":"t","property":"spacing"})");
    EXPECT_EQ(changes[1].dump(), R"({"after":null,"before":0,"object":"t","property":"rotation"})");
}

// Only two numbers side by side are compared as doubles; any other pair is compared as JSON values,
// where a number inside a list or an object keeps its kind (5 is not 5.0 there).
TEST(StylePlan, ListedChangesCompareOtherValuesExactly) {
    struct Case {
        const char* name;
        json before;
        json after;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"integer and float", 5, 5.0, false},
        {"negative zero", -0.0, 0.0, false},
        {"unsigned and signed", json(std::uint64_t{7}), json(std::int64_t{7}), false},
        {"number and text", 5, "5", true},
        {"list of integer and of float", json::array({5}), json::array({5.0}), true},
        {"object member integer and float", json{{"v", 5}}, json{{"v", 5.0}}, true},
        {"equal lists", json::array({5, "a"}), json::array({5, "a"}), false},
    };
    for (const Case& c : cases) {
        json requested = plan_object("t", "A", "lora");
        json planned = requested;
        // The values go into `x` alone and the rest of the two objects is equal, so the list has
        // one entry or none.
        requested["x"] = c.before;
        planned["x"] = c.after;
        EXPECT_EQ(list_style_changes({requested}, {planned}).size(), c.changed ? 1u : 0u) << c.name;
    }
}

// The planned list comes first in this call and the requested one second, the reverse of
// `list_style_changes`.
TEST(StylePlan, FontChangeComparesFontsExactly) {
    json requested = plan_object("t", "A", "lora");
    json planned = requested;
    EXPECT_FALSE(any_font_changed({planned}, {requested}));
    requested["font"] = 5;
    planned["font"] = 5.0;
    // 5 and 5.0 count as different fonts here, although the list of changes takes two such numbers
    // as equal.
    EXPECT_TRUE(any_font_changed({planned}, {requested}));
    planned.erase("font");
    requested["font"] = nullptr;
    // A missing font and a null one are the same.
    EXPECT_FALSE(any_font_changed({planned}, {requested}));
}

TEST(StylePlan, RefusedRequests) {
    const json title = plan_object("t", "MEADOW", "lora");
    // Each case starts from a valid request with one title and gets its own copy, so the changes
    // do not add up.
    auto request_with = [&](auto change) {
        json r = plan_request(json::array({title}));
        change(r);
        return r;
    };
    struct Case {
        std::string name;
        json request;
        std::string failure;
    };
    // The failure text tells which check refused the request: one for the request as a whole, one
    // for a bad text object and one for a related font without a label. The region case reaches 10
    // + 190.0001 = 200.0001 in a frame 200 wide.
    const std::vector<Case> cases = {
        {"no specs", request_with([](json& r) { r["specs"] = json::array(); }), "Unsupported native style plan contract"},
        {"three specs", request_with([&](json& r) { r["specs"] = json::array({title, title, title}); }),
         "Unsupported native style plan contract"},
        {"wide breadth", request_with([](json& r) { r["breadth"] = "wide"; }), "Unsupported native style plan contract"},
        {"density 5", request_with([](json& r) { r["physical"]["density"] = 5; }), "Unsupported native style plan contract"},
        {"region past the frame", request_with([](json& r) { r["region"]["width"] = 190.0001; }),
         "Unsupported native style plan contract"},
        {"schema 2", request_with([](json& r) { r["schema"] = 2; }), "Unsupported native style plan contract"},
        {"size as text", request_with([](json& r) { r["specs"][0]["size"] = "12"; }), "Invalid style plan text"},
        {"x past 1200", request_with([](json& r) { r["specs"][0]["x"] = 1200.5; }), "Invalid style plan text"},
        {"five lines", request_with([](json& r) { r["specs"][0]["text"] = "a\nb\nc\nd\ne"; }), "Invalid style plan text"},
        {"unlabelled font", request_with([](json& r) { r["specs"][0]["font"] = "comic"; }), "Invalid style plan text"},
        {"no color", request_with([](json& r) { r["specs"][0].erase("color"); }), "Invalid style plan text"},
        {"related font unlabelled", request_with([](json& r) { r["labels"].erase("lorabold"); }),
         "Missing related font label"},
    };
    for (const Case& c : cases) {
        const auto result = run_plan(c.request);
        // If a request is accepted by mistake, its reply is printed in place of the error, which
        // shows what was let through.
        EXPECT_EQ(result ? result->dump() : result.error(), c.failure) << c.name;
    }
    // This region passes the frame by 0.000005 and is accepted, while the 0.0001 in the cases
    // above is refused. The tolerance lies between the two and leaves room for rounding on the
    // page.
    EXPECT_TRUE(run_plan(request_with([](json& r) { r["region"]["width"] = 190.000005; })));
    // Breadth and metrics may be left out of a request.
    EXPECT_TRUE(run_plan(request_with([](json& r) { r.erase("breadth"); r.erase("metrics"); })));

    // The request is decoded first and checked, so the failure below comes from the run and its
    // cancel flag, not from the reader.
    auto decoded = read_style_plan_request(plan_request(json::array({title})));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(run_style_plan(*decoded, std::make_shared<std::atomic<bool>>(true)).error(), "Native style plan cancelled");
}

}  // namespace
}  // namespace corv
