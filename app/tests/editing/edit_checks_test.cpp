#include "editing/edit_checks.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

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

}  // namespace
}  // namespace corv
