#include "editing/edit_checks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "common/int128.hpp"
#include "common/json_equal.hpp"
#include "common/reason.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// Every change also stands as an ignored point, so the grid's cell fits the largest stone (a cell
// is sized from the points alone).
EditCheckRequest request_of(std::vector<EditChange> changes, EditOptions options = {100, 100, 0.5, 100}) {
    EditCheckRequest request;
    request.algorithm = std::string(kEditCheckAlgorithm);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        request.points.push_back(changes[i].stone);
        request.ignore.push_back(i);
    }
    request.changes = std::move(changes);
    request.options = options;
    return request;
}

json checked(const EditCheckRequest& request) {
    auto result = run_edit_checks(request, make_cancel_flag());
    EXPECT_TRUE(result) << reason(result);
    return result.value_or(json());
}

TEST(EditChecks, EditUnits) {
    EXPECT_EQ(to_edit_units(10.00001).value_or(0), 1000001);
    EXPECT_EQ(reason(to_edit_units(10.000005)), "Unsupported physical precision.");
    EXPECT_EQ(reason(to_edit_units(std::nan(""))), "Unsupported physical precision.");
    EXPECT_EQ(to_edit_units(-2.5).value_or(0), -250000);
}

TEST(EditChecks, ClearanceIsExact) {
    const EditStone a{10, 10, 1};
    // 2.5 mm apart at gap 0.5: no clash; 2.49999 mm: one clash reported under the later change.
    json fine = checked(request_of({{-1, a}, {-1, {12.5, 10, 1}}}));
    EXPECT_EQ(fine["pass"], true);
    EXPECT_EQ(fine["comparisons"], 1u);
    json close = checked(request_of({{-1, a}, {4, {12.49999, 10, 1}}}));
    ASSERT_EQ(close["errors"].size(), 1u);
    const json& finding = close["errors"][0];
    EXPECT_EQ(finding["a"], -1);
    EXPECT_EQ(finding["b"], 4);
    EXPECT_EQ(finding["kind"], "clearance");
    EXPECT_NEAR(finding["edgeGapMM"].get<double>(), 0.49999, 1e-12);
    EXPECT_TRUE(json_equal_exact(finding["requiredGapMM"], json(0.5)));

    // At density 50 the pair needs 2.5 / sqrt(0.5) = 3.5355 mm.
    EXPECT_EQ(checked(request_of({{-1, a}, {-1, {13.5355, 10, 1}}}, {100, 100, 0.5, 50}))["pass"], false);
    EXPECT_EQ(checked(request_of({{-1, a}, {-1, {13.5356, 10, 1}}}, {100, 100, 0.5, 50}))["pass"], true);
}

TEST(EditChecks, BoundsAndFindingLimit) {
    EXPECT_EQ(checked(request_of({{-1, {1, 50, 1}}}))["pass"], true);
    json outside = checked(request_of({{-1, {0.99999, 50, 1}}, {-1, {50, 50, 0}}}));
    ASSERT_EQ(outside["errors"].size(), 2u);
    EXPECT_TRUE(json_equal_exact(outside["errors"][0], json{{"a", -1}, {"kind", "bounds"}}));

    std::vector<EditChange> same(8, EditChange{-1, {50, 50, 1}});
    json crowded = checked(request_of(same));
    EXPECT_EQ(crowded["pass"], false);
    EXPECT_EQ(crowded["errors"].size(), 16u);

    EXPECT_TRUE(json_equal_exact(checked(request_of({})), json{{"comparisons", 0u}, {"errors", json::array()}, {"pass", true}}));
}

TEST(EditChecks, PreparationRefusals) {
    EXPECT_EQ(reason(run_edit_checks(request_of({}, {600.00001, 100, 0.5, 100}), make_cancel_flag())),
              "Unsupported native edit-check dimensions");
    EXPECT_EQ(reason(run_edit_checks(request_of({}, {100, 100, 0.5, 0}), make_cancel_flag())),
              "Unsupported spacing settings.");
    EditCheckRequest other = request_of({});
    other.algorithm = "other";
    EXPECT_EQ(reason(run_edit_checks(other, make_cancel_flag())), "Unsupported native edit-check contract");
    CancelFlag cancel = make_cancel_flag();
    cancel->store(true);
    EXPECT_EQ(reason(run_edit_checks(request_of({}), cancel)), "Native edit check cancelled");

    // A point that is not ignored stays in the grid: moving it a little clashes with itself.
    EditCheckRequest moved = request_of({{3, {20.1, 20, 1}}});
    moved.points = {{5, 5, 1}, {10, 5, 1}, {15, 5, 1}, {20, 20, 1}};
    moved.ignore.clear();
    json result = checked(moved);
    ASSERT_EQ(result["errors"].size(), 1u);
    EXPECT_EQ(result["errors"][0]["a"], 3);
    moved.ignore = {3};
    EXPECT_EQ(checked(moved)["pass"], true);
}

// Stones larger than the one the grid's cell was sized from still meet every stone they clash with.
TEST(EditChecks, LargeChangesFindEveryClash) {
    EditCheckRequest empty;
    empty.algorithm = std::string(kEditCheckAlgorithm);
    empty.options = {100, 100, 0.5, 100};
    empty.changes = {{-1, {10, 10, 1.5}}, {-1, {12, 10, 1.5}}};
    EXPECT_TRUE(json_equal_exact(
        checked(empty)["errors"],
        json::array({json{{"a", -1}, {"b", -1}, {"edgeGapMM", -1.0}, {"kind", "clearance"}, {"requiredGapMM", 0.5}}})));

    EditCheckRequest small_layout = empty;
    small_layout.points = {{11.9, 10, 0.75}};
    small_layout.changes = {{-1, {17.0, 10, 4.3}}};
    const json big = checked(small_layout);
    EXPECT_EQ(big["pass"], false);
    ASSERT_EQ(big["errors"].size(), 1u);
    EXPECT_EQ(big["errors"][0]["a"], 0);
    EXPECT_EQ(big["errors"][0]["b"], -1);
    EXPECT_NEAR(big["errors"][0]["edgeGapMM"].get<double>(), 0.05, 1e-12);
}

// Random layouts of mixed sizes against an all-pairs reference on the same edit units.
TEST(EditChecks, FindingsMatchAllPairs) {
    std::mt19937_64 random(72);
    std::uniform_real_distribution<double> place(5, 95);
    std::uniform_int_distribution<int> radius_steps(0, 38);
    const auto units = [](double v) { return static_cast<std::int64_t>(std::llround(v * 100000)); };
    const auto grid = [](double v) { return std::round(v * 100) / 100; };
    int compared = 0;
    for (int round = 0; compared < 40 && round < 400; ++round) {
        EditCheckRequest request;
        request.algorithm = std::string(kEditCheckAlgorithm);
        request.options = {100, 100, 0.3, round % 2 == 0 ? 100.0 : 80.0};
        // Mixed sizes everywhere; small layout stones with changes up to SS40; or (the grid's own
        // case) no change larger than the largest layout stone.
        const int mode = round % 3;
        for (int i = 0; i < 40; ++i) {
            const double r = mode == 1 ? 0.5 + 0.1 * (radius_steps(random) % 6) : 0.5 + 0.1 * radius_steps(random);
            request.points.push_back({grid(place(random)), grid(place(random)), r});
        }
        for (int i = 0; i < 6; ++i) {
            const double r = mode == 2 ? 0.5 : 0.5 + 0.1 * radius_steps(random);
            request.changes.push_back({-1, {grid(place(random)), grid(place(random)), r}});
        }
        // The reference: every change against every point, then every earlier change.
        const double density = request.options.density;
        std::vector<std::pair<std::int64_t, std::int64_t>> expected;
        const auto clashes = [&](const EditStone& a, const EditStone& b) {
            const i128 dx = units(a.x) - units(b.x), dy = units(a.y) - units(b.y);
            const i128 s = units(a.radius) + units(b.radius) + units(request.options.gap);
            return static_cast<i128>(units(density)) * (dx * dx + dy * dy) < i128{10'000'000} * s * s;
        };
        for (std::size_t c = 0; c < request.changes.size(); ++c) {
            for (std::size_t p = 0; p < request.points.size(); ++p) {
                if (clashes(request.changes[c].stone, request.points[p])) expected.emplace_back(p, c);
            }
            for (std::size_t e = 0; e < c; ++e) {
                if (clashes(request.changes[c].stone, request.changes[e].stone)) expected.emplace_back(-1 - e, c);
            }
        }
        if (expected.empty() || expected.size() >= 16) continue;
        ++compared;
        // Changes are numbered by their position (as -1 - position) so a finding names both sides.
        for (std::size_t c = 0; c < request.changes.size(); ++c) request.changes[c].i = -1 - static_cast<std::int64_t>(c);
        const json result = checked(request);
        std::vector<std::pair<std::int64_t, std::int64_t>> found;
        for (const json& f : result["errors"]) {
            if (f["kind"] == "clearance") found.emplace_back(f["a"].get<std::int64_t>(), -1 - f["b"].get<std::int64_t>());
        }
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected) << "round " << round;
    }
    EXPECT_EQ(compared, 40);
}

}  // namespace
}  // namespace corv
