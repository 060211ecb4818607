// The style rank on candidates as the page sends them: the two calls (log arguments, then the
// page's logarithms), the hierarchy records, the order of the accepted candidates, the candidate
// checks, and the complex-capital selection of glyph studies.

#include "lettering/style_rank.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// The ink height is what the hierarchy is measured from. The line list is empty unless a test
// fills it, and a state other than "ok" adds to the score.
json block(double height, std::string state = "ok") {
    return json{{"ink", json{{"height", height}}}, {"lines", json::array()}, {"state", std::move(state)}};
}

// The id and the tier are given apart because the ranking reads them apart: the tier sets the
// group, and the id settles equal scores.
json candidate(std::string id, std::string tier, json assessments, json changes = json::array(), bool accepted = true) {
    return json{{"id", std::move(id)},
                {"styleTier", std::move(tier)},
                {"accepted", accepted},
                {"changes", std::move(changes)},
                {"assessments", std::move(assessments)}};
}

// The probes call needs no logarithms, so the list is empty by default. For the rank call it must
// have one entry for each candidate, in the same order.
json rank_request(json candidates, std::string operation, json logs = json::array()) {
    return json{{"schema", 1},
                {"algorithm", "style69-rank-v1"},
                {"candidates", std::move(candidates)},
                {"operation", std::move(operation)},
                {"logs", std::move(logs)}};
}

// Returns the reader's error and the ranking's error in the same way, so the tests can compare the
// text without knowing the step.
std::expected<json, std::string> run_rank(const json& request) {
    auto decoded = read_style_rank_request(request);
    if (!decoded) return std::unexpected(decoded.error());
    return run_style_rank(*decoded, std::make_shared<std::atomic<bool>>(false));
}

// Probes, then ranks with logarithms taken here, as the page takes them with its own.
std::expected<json, std::string> probe_and_rank(const json& candidates) {
    // Nothing is kept between the two calls, so both carry the full candidate list.
    auto probes = run_rank(rank_request(candidates, "probes"));
    if (!probes) return probes;
    json logs = json::array();
    // A null argument means that there is nothing to measure for that candidate. It is passed on
    // as null, not skipped, since the logarithms are matched to the candidates by position.
    for (const json& w : probes->at("logArguments")) logs.push_back(w.is_null() ? json() : json(std::log(w.get<double>())));
    return run_rank(rank_request(candidates, "rank", logs));
}

// The entries have no object and no values before or after, because the score looks at the
// property alone.
json changes_of(std::initializer_list<const char*> properties) {
    json out = json::array();
    for (const char* p : properties) out.push_back(json{{"property", p}});
    return out;
}

// The proportion of title to subtitle is compared with that of the requested arrangement.
// Requested is 20 / 10 = 2 and the other 24 / 10 = 2.4, so the argument is 2.4 / 2 = 1.2 and the
// deviation its natural logarithm.
TEST(StyleRank, HierarchyFromTheRequestedProportions) {
    const json candidates = json::array({candidate("requested", "requested", json::array({block(20), block(10)})),
                                         candidate("same-wrap", "same-font", json::array({block(24), block(10)}))});
    const auto probes = run_rank(rank_request(candidates, "probes"));
    ASSERT_TRUE(probes) << probes.error();
    // The requested arrangement measured against itself is exactly 1, so its logarithm is exactly
    // 0.
    EXPECT_EQ(probes->at("logArguments")[0], 1.0);
    EXPECT_NEAR(probes->at("logArguments")[1].get<double>(), 1.2, 1e-12);

    const auto ranked = probe_and_rank(candidates);
    ASSERT_TRUE(ranked) << ranked.error();
    const json& h = ranked->at("hierarchies")[1];
    EXPECT_EQ(h.at("id"), "same-wrap");
    EXPECT_NEAR(h.at("hierarchy").at("logDeviation").get<double>(), std::log(1.2), 1e-12);
    EXPECT_NEAR(h.at("hierarchy").at("logDeviation").get<double>(), 0.1823, 1e-4);
    // A deviation of 0.18 is still below the warning.
    EXPECT_FALSE(h.at("hierarchy").at("warning").get<bool>());
    EXPECT_EQ(h.at("hierarchy").at("sourceRatio"), 2.0);
    EXPECT_EQ(ranked->at("hierarchies")[0].at("hierarchy").at("logDeviation"), 0.0);
    EXPECT_EQ(ranked->at("rankedIds"), json::array({"requested", "same-wrap"}));

    // Without the requested arrangement, or with a zero subtitle block, nothing is measured.
    const json unmeasured = json{{"logDeviation", 0}, {"warning", false}};
    const json alone = json::array({candidate("same-wrap", "same-font", json::array({block(24), block(10)})),
                                    candidate("wrapped", "cross-style", json::array({block(24), block(0)}))});
    const auto alone_probes = run_rank(rank_request(alone, "probes"));
    ASSERT_TRUE(alone_probes);
    EXPECT_EQ(alone_probes->at("logArguments"), json::array({nullptr, nullptr}));
    // The logarithms repeat the nulls of the probes. A number in their place is refused, as the
    // last test but one shows.
    const auto alone_ranked = run_rank(rank_request(alone, "rank", json::array({nullptr, nullptr})));
    ASSERT_TRUE(alone_ranked) << alone_ranked.error();
    EXPECT_EQ(alone_ranked->at("hierarchies")[0].at("hierarchy"), unmeasured);
    // Here the requested arrangement is present, and the second candidate is still unmeasured
    // because its subtitle block has no height to divide by.
    const json zero = json::array({candidates[0], alone[1]});
    const auto zero_ranked = probe_and_rank(zero);
    ASSERT_TRUE(zero_ranked);
    EXPECT_EQ(zero_ranked->at("hierarchies")[1].at("hierarchy"), unmeasured);
}

// Accepted candidates are sorted by tier, then by score, then by id. The blocks are the same
// height throughout, so the deviation adds nothing and the cases turn on changes, states and
// tiers.
TEST(StyleRank, OrderOfTheAcceptedCandidates) {
    const json blocks = json::array({block(20), block(10)});
    struct Case {
        std::string name;
        json candidates;
        json ranked;
    };
    // A change costs 1 and a text change 11, so one text change loses to three others. Three plain
    // changes still come before one degraded block. In the tier case the requested candidate leads
    // with a score of 44, and same-line with 33 precedes same-tracking with 22. The tier "related"
    // is not "related-style": it falls in the last group with cross-style, where both score 0 and
    // the id decides.
    const std::vector<Case> cases = {
        {"lower score first",
         json::array({candidate("same-line", "same-font", blocks, changes_of({"size", "x", "y"})),
                      candidate("same-wrap", "same-font", json::array({block(20), block(10, "degraded")}))}),
         json::array({"same-line", "same-wrap"})},
        {"equal scores by id",
         json::array({candidate("same-wrap", "same-font", blocks, changes_of({"size"})),
                      candidate("same-line", "same-font", blocks, changes_of({"x"}))}),
         json::array({"same-line", "same-wrap"})},
        {"text changes weigh ten more",
         json::array({candidate("same-line", "same-font", blocks, changes_of({"text"})),
                      candidate("same-wrap", "same-font", blocks, changes_of({"x", "y", "size"}))}),
         json::array({"same-wrap", "same-line"})},
        {"requested first, related after same font, other tiers last",
         json::array({candidate("condensed", "cross-style", blocks), candidate("related", "related", blocks),
                      candidate("same-tracking", "related-style", blocks, changes_of({"text", "text"})),
                      candidate("same-line", "same-font", blocks, changes_of({"text", "text", "text"})),
                      candidate("requested", "requested", blocks, changes_of({"text", "text", "text", "text"}))}),
         json::array({"requested", "same-line", "same-tracking", "condensed", "related"})},
        {"unaccepted left out",
         json::array({candidate("same-line", "same-font", blocks, json::array(), false),
                      candidate("wrapped", "cross-style", blocks)}),
         json::array({"wrapped"})},
    };
    for (const Case& c : cases) {
        const auto ranked = probe_and_rank(c.candidates);
        ASSERT_TRUE(ranked) << c.name << ": " << ranked.error();
        EXPECT_EQ(ranked->at("rankedIds"), c.ranked) << c.name;
        // A candidate that was not accepted is missing from the ranking but still has its
        // hierarchy record, so the records can be matched to the candidates by position.
        EXPECT_EQ(ranked->at("hierarchies").size(), c.candidates.size()) << c.name;
    }

    // Scores 3 and 2.5: the deviation counts a hundredfold.
    const json scored = json::array({candidate("same-line", "same-font", blocks, changes_of({"x", "y", "size"})),
                                     candidate("same-wrap", "same-font", blocks, changes_of({"x", "y"}))});
    // Written by hand, because the deviation of 0.005 is meant to be exact. Two changes and 0.005
    // × 100 make 2.5.
    const json hierarchies = json::array({json{{"hierarchy", json{{"logDeviation", 0}}}},
                                          json{{"hierarchy", json{{"logDeviation", 0.005}}}}});
    const std::vector<json> list(scored.begin(), scored.end());
    EXPECT_EQ(assess_style_degradation(list[1], hierarchies[1]["hierarchy"]), 2.5);
    // The second candidate wins with 2.5 against 3. By id it would come after same-line, so the
    // score must have decided.
    EXPECT_TRUE(order_style_candidates(list, hierarchies, 1, 0));
    // The same pair the other way round, as a sort needs: the two orders cannot both be true.
    EXPECT_FALSE(order_style_candidates(list, hierarchies, 0, 1));
}

TEST(StyleRank, RefusedRequests) {
    const json blocks = json::array({block(20), block(10)});
    const json requested = candidate("requested", "requested", blocks);
    const json wrapped = candidate("wrapped", "cross-style", blocks);
    // The change goes to the second candidate, and the requested one before it stays valid.
    auto with = [&](auto change) {
        json c = wrapped;
        change(c);
        return rank_request(json::array({requested, c}), "probes");
    };
    // Nine copies of one candidate also repeat its id. The expected failure is the one for the
    // contract, so the count is checked before the duplicates.
    json nine = json::array();
    for (int i = 0; i < 9; ++i) nine.push_back(wrapped);
    // Each height is valid on its own, which leaves the number of lines as the one reason to
    // refuse.
    json lines_of_five = json::array();
    for (int i = 0; i < 5; ++i) lines_of_five.push_back(json{{"inkHeightMM", 5}});
    struct Case {
        std::string name;
        json request;
        std::string failure;
    };
    // The cases go from the request inwards: the contract, the id, the candidate, its assessments
    // and last the heights. Two assessments are allowed and a third is refused, and so is a height
    // of 2400.5 or a negative one.
    const std::vector<Case> cases = {
        {"nine candidates", rank_request(nine, "probes"), "Unsupported native style ranking contract"},
        {"no candidates", rank_request(json::array(), "probes"), "Unsupported native style ranking contract"},
        {"score operation", rank_request(json::array({requested}), "score"), "Unsupported native style ranking contract"},
        {"numeric id", with([](json& c) { c["id"] = 7; }), "Invalid style ID"},
        {"two wrapped", rank_request(json::array({wrapped, wrapped}), "probes"), "Invalid or duplicate style candidate"},
        {"unknown id", with([](json& c) { c["id"] = "bold"; }), "Invalid or duplicate style candidate"},
        {"accepted as text", with([](json& c) { c["accepted"] = "yes"; }), "Invalid or duplicate style candidate"},
        {"no assessments", with([](json& c) { c.erase("assessments"); }), "Missing style assessments"},
        {"three assessments", with([](json& c) { c["assessments"].push_back(block(1)); }),
         "Invalid bounded style assessment"},
        {"changes not a list", with([](json& c) { c["changes"] = 3; }), "Invalid bounded style assessment"},
        {"negative height", with([](json& c) { c["assessments"][0]["ink"]["height"] = -1; }),
         "Invalid style height metrics"},
        {"height past 2400", with([](json& c) { c["assessments"][0]["ink"]["height"] = 2400.5; }),
         "Invalid style height metrics"},
        {"five lines", with([&](json& c) { c["assessments"][0]["lines"] = lines_of_five; }),
         "Invalid style height metrics"},
        {"line height as text", with([](json& c) { c["assessments"][0]["lines"] = json::array({json{{"inkHeightMM", "5"}}}); }),
         "Invalid style height metrics"},
    };
    for (const Case& c : cases) {
        const auto result = run_rank(c.request);
        EXPECT_EQ(result ? result->dump() : result.error(), c.failure) << c.name;
    }
    // A `lines` value that is not a list is ignored.
    EXPECT_TRUE(run_rank(with([](json& c) { c["assessments"][0]["lines"] = "none"; })));

    // Both candidates of the pair have the same blocks, so their true logarithms are 0.0. The
    // single one has no requested arrangement beside it, so its argument is null.
    const json pair = json::array({requested, wrapped});
    const json alone = json::array({wrapped});
    const std::vector<std::pair<json, json>> bad_logs = {
        {pair, json::array({0.0})},                 // one short
        {pair, json::array({0.0, 0.0, 0.0})},       // one over
        {pair, json::array({0.0, nullptr})},        // null where a logarithm is due
        {alone, json::array({0.5})},                // a number where null is due
        {pair, json::array({0.0, 2000.0})},         // out of range
    };
    // The candidates are valid in all five cases, so the refusal comes from the logarithms: their
    // number, their kind or their range.
    for (const auto& [candidates, logs] : bad_logs) {
        const auto result = run_rank(rank_request(candidates, "rank", logs));
        EXPECT_EQ(result ? result->dump() : result.error(), "Missing or invalid standard Math.log results") << logs.dump();
    }

    // Decoded on its own first, so that the failure below can only come from the raised cancel
    // flag.
    auto decoded = read_style_rank_request(rank_request(pair, "probes"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(run_style_rank(*decoded, std::make_shared<std::atomic<bool>>(true)).error(),
              "Native style ranking cancelled");
}

// Picks out the glyphs whose text holds a complex capital. R is one and T is not, the small r does
// not count, and "tR" does because of its second letter.
TEST(StyleRank, ComplexCapitalsOfAGlyphStudy) {
    const std::vector<json> glyphs = {json{{"char", "t"}}, json{{"char", "T"}}, json{{"char", "R"}},
                                      json{{"char", "tR"}}, json{{"char", "r"}}};
    // The function takes the cursor by reference and moves it past the glyph it returns, so that
    // repeated calls walk the list. It gives null at the end, where the cursor equals the number
    // of glyphs.
    std::size_t cursor = 0;
    std::vector<std::string> complex;
    while (const json* g = read_glyph_box_metrics(glyphs, cursor)) complex.push_back(g->at("char"));
    EXPECT_EQ(complex, (std::vector<std::string>{"R", "tR"}));
    EXPECT_EQ(cursor, glyphs.size());
}

}  // namespace
}  // namespace corv
