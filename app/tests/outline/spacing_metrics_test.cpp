/*
 * Checks the summary that outline_spacing_metrics computes over all rings of a layout. Each ring
 * may have a diagnostic at the same position, which names its topology and its edges; without one
 * the ring is treated as a closed loop. The mst figures come from the shortest links that join the
 * points of a ring, the edge figures from the loop or the named edges, so the two groups can
 * differ for the same ring.
 */
#include "outline/spacing_metrics.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/json.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using Rings = std::vector<std::vector<OutlinePoint>>;

json metrics(const Rings& rings, const std::vector<json>& diags, double pitch) {
    return outline_spacing_metrics(rings, diags, pitch);
}

TEST(OutlineSpacingMetrics, EmptyLayout) {
    // A ring of one point and an empty ring have no links, so they must give the same result as no
    // rings: null for statistics without data, zero for counts, true for the checks.
    for (const Rings& rings : {Rings{}, Rings{{{1, 1}}, {}}}) {
        const json m = metrics(rings, {}, 3.6);
        EXPECT_EQ(m, json::parse(R"({"allRingsConnected":true,"allTopologyInvariantsOk":true,
            "disconnectedRingsCount":0,"graphEdgeCv":null,"longEdgeOver2_5xCount":0,"maxStepJump":0.0,
            "medianEdgeRatioToMinPitch":null,"minPitch":3.6,"mstMaxLinkMm":null,"mstMaxRatioToMinPitch":null,
            "mstMedianLinkMm":null,"mstMedianRatioToMinPitch":null})"));
    }
}

TEST(OutlineSpacingMetrics, TwoPointRingHasOneLinkOneEdgeNoJump) {
    const json m = metrics({{{0, 0}, {3, 4}}}, {}, 2.0);
    EXPECT_EQ(m["mstMaxLinkMm"], 5.0);
    EXPECT_EQ(m["mstMedianLinkMm"], 5.0);
    // The link is hypot(3, 4) = 5, and 5 / 2.0 = 2.5 pitches.
    EXPECT_EQ(m["mstMaxRatioToMinPitch"], 2.5);
    EXPECT_EQ(m["medianEdgeRatioToMinPitch"], 2.5);
    EXPECT_EQ(m["graphEdgeCv"], 0.0);
    EXPECT_EQ(m["maxStepJump"], 0.0);
    // Exactly 2.5 pitches is not long.
    EXPECT_EQ(m["longEdgeOver2_5xCount"], 0);
    EXPECT_EQ(m["allRingsConnected"], true);
    EXPECT_EQ(m["allTopologyInvariantsOk"], false);  // a closed loop of two points is no cycle
}

TEST(OutlineSpacingMetrics, MediansAndLargestOverAllRings) {
    // Open chains with links 1, 2, 3, 4 (one ring per link) as named edges.
    Rings rings;
    std::vector<json> diags;
    // The lengths are out of order, so a median taken without sorting would be wrong.
    for (const double l : {3.0, 1.0, 4.0, 2.0}) {
        rings.push_back({{0, 0}, {l, 0}});
        diags.push_back(json{{"topologyType", "open_medial_chain"}, {"explicitGraphEdges", json::array({{0, 1}})}});
    }
    const json m = metrics(rings, diags, 1.0);
    // With an even count the upper middle value is taken: of 1, 2, 3, 4 it is 3, not the mean 2.5.
    EXPECT_EQ(m["mstMedianLinkMm"], 3.0);
    EXPECT_EQ(m["mstMaxLinkMm"], 4.0);
    EXPECT_EQ(m["medianEdgeRatioToMinPitch"], 3.0);
    EXPECT_EQ(m["longEdgeOver2_5xCount"], 2);  // 3 and 4
    EXPECT_EQ(m["allTopologyInvariantsOk"], true);
    // The variance divides by the count: (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25. The result is
    // rounded to four decimals.
    EXPECT_EQ(m["graphEdgeCv"], 0.4472);  // sqrt(1.25) / 2.5
}

TEST(OutlineSpacingMetrics, RegularRingAndStepJumps) {
    const std::vector<OutlinePoint> square{{0, 0}, {2, 0}, {2, 2}, {0, 2}};
    json m = metrics({square}, {}, 2.0);
    EXPECT_EQ(m["graphEdgeCv"], 0.0);
    EXPECT_EQ(m["maxStepJump"], 0.0);
    EXPECT_EQ(m["allTopologyInvariantsOk"], true);
    // A rectangle 2 x 3: every corner joins a 2 and a 3, jump 0.5.
    m = metrics({{{0, 0}, {2, 0}, {2, 3}, {0, 3}}}, {}, 2.0);
    EXPECT_EQ(m["maxStepJump"], 0.5);
    // Joining four corners takes three links: both sides of 2 and one of 3, so the largest is 3
    // and the median 2.
    EXPECT_EQ(m["mstMaxLinkMm"], 3.0);
    EXPECT_EQ(m["mstMedianLinkMm"], 2.0);
}

TEST(OutlineSpacingMetrics, DisconnectedRing) {
    // The named edges replace the implied loop. Only points 0 and 1 are joined, which leaves (5,
    // 5) on its own.
    const json diag{{"topologyType", "closed_loop"}, {"explicitGraphEdges", json::array({{0, 1}})}};
    const json m = metrics({{{0, 0}, {1, 0}, {5, 5}}}, {diag}, 1.0);
    EXPECT_EQ(m["allRingsConnected"], false);
    EXPECT_EQ(m["disconnectedRingsCount"], 1);
    EXPECT_EQ(m["allTopologyInvariantsOk"], false);
}

}  // namespace
}  // namespace corv
