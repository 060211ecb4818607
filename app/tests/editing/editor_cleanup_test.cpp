// The editor clean-ups: the overlap limit just below the spacing, earlier stones winning, the
// isolation radius judged against the whole layout, protection refusing the whole action, cells
// meeting across the zero line, the request checks, and both passes against an all-pairs reference
// on a jittered lattice.

#include "editing/editor_cleanup.hpp"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/safe_hypot.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// Diameter 2, hole allowance 0.5, gap 0.5: spacing 3.
CleanupRequest cleanup(std::string operation, std::vector<CleanupStone> stones) {
    // Schema and algorithm are not set here, so they keep the struct's defaults; the tests that
    // need a wrong one change it themselves.
    CleanupRequest r;
    r.operation = std::move(operation);
    r.stones = std::move(stones);
    r.diameter = 2;
    r.hole_extra = 0.5;
    r.gap = 0.5;
    return r;
}

// "kept 0 2" or the failure sentence.
std::string outcome(const CleanupRequest& r, const CancelFlag& cancel = nullptr) {
    auto answer = run_editor_cleanup(r, cancel);
    if (!answer) return answer.error();
    std::string text = "kept";
    for (const json& i : (*answer)["keptIndices"]) text += " " + std::to_string(i.get<int>());
    // Checked on each successful answer, so every case below also proves that kept and removed add
    // up to the stones sent.
    EXPECT_EQ((*answer)["removedCount"], r.stones.size() - (*answer)["keptIndices"].size());
    return text;
}

TEST(EditorCleanup, OverlapAndIsolationCases) {
    struct Case {
        const char* name;
        const char* operation;
        std::vector<CleanupStone> stones;
        std::string expected;
    };
    // With spacing 3 the overlap limit is 2.9998, so 2.9999 apart stays and 2.9997 goes. In the
    // row at 0, 2 and 4 the middle stone falls to the first, and the last, 4 from the only kept
    // stone, stays. Isolation allows 2.5 x 3 = 7.5 inclusive: in the row ending at 21 the last gap
    // is 9, so only that stone goes.
    const std::vector<Case> cases{
        {"no stones", "remove_overlap", {}, "kept"},
        {"no stones isolated", "remove_isolated", {}, "kept"},
        {"2.9999 apart", "remove_overlap", {{0, 0}, {2.9999, 0}}, "kept 0 1"},
        {"2.9997 apart", "remove_overlap", {{0, 0}, {2.9997, 0}}, "kept 0"},
        {"one centre", "remove_overlap", {{5, 5}, {5, 5}}, "kept 0"},
        {"three in a row 2 apart", "remove_overlap", {{0, 0}, {2, 0}, {4, 0}}, "kept 0 2"},
        {"later protected", "remove_overlap", {{0, 0}, {1, 0, true}}, std::string(kProtectedStoneRemovedText)},
        {"earlier protected", "remove_overlap", {{0, 0, true}, {1, 0}}, "kept 0"},
        {"across zero", "remove_overlap", {{-0.1, 0}, {0.1, 0}}, "kept 0"},
        {"across zero in y", "remove_overlap", {{0, -0.1}, {0, 0.1}}, "kept 0"},
        {"pair 7.5 apart", "remove_isolated", {{0, 0}, {7.5, 0}}, "kept 0 1"},
        {"pair 7.5001 apart", "remove_isolated", {{0, 0}, {7.5001, 0}}, "kept"},
        {"two at one point", "remove_isolated", {{1, 1}, {1, 1}}, "kept 0 1"},
        {"lone protected", "remove_isolated", {{1, 1, true}}, std::string(kProtectedStoneRemovedText)},
        {"single stone", "remove_isolated", {{1, 1}}, "kept"},
        {"row of 2 pitches and a far fourth", "remove_isolated", {{0, 0}, {6, 0}, {12, 0}, {21, 0}}, "kept 0 1 2"},
        {"neighbour across zero", "remove_isolated", {{-0.1, -0.1}, {7, 0.1}}, "kept 0 1"},
        {"x at -1,000,000", "remove_overlap", {{-1'000'000, 0}}, "kept 0"},
        {"x at -1,000,000.5", "remove_overlap", {{-1'000'000.5, 0}}, "Nonfinite or oversized stone coordinate"},
        {"NaN", "remove_isolated", {{NAN, 0}}, "Nonfinite or oversized stone coordinate"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(cleanup(c.operation, c.stones)), c.expected) << c.name;
}

TEST(EditorCleanup, RequestChecksInOrder) {
    CancelFlag raised = make_cancel_flag();
    raised->store(true);
    // The request is otherwise valid and would answer "kept 0", so the sentence can only come from
    // the raised flag.
    EXPECT_EQ(outcome(cleanup("remove_overlap", {{0, 0}}), raised), "Native editor action cancelled");

    struct Case {
        const char* name;
        void (*change)(CleanupRequest&);
        const char* expected;
    };
    // Each change spoils one member of a valid request. NaN compares false with everything, so a
    // range check has to be phrased to refuse it. The last case sits on accepted limits and must
    // succeed.
    const Case cases[] = {
        {"schema", [](CleanupRequest& r) { r.schema = 2; }, "Unsupported editor cleanup schema"},
        {"algorithm", [](CleanupRequest& r) { r.algorithm = "editor-cleanup-g63-v2"; },
         "Unsupported editor cleanup schema"},
        {"operation", [](CleanupRequest& r) { r.operation = "align"; }, "Unsupported editor cleanup operation"},
        {"too many", [](CleanupRequest& r) { r.stones.assign(50'001, {}); }, "Editor cleanup maximum 50000 stones"},
        {"diameter", [](CleanupRequest& r) { r.diameter = 0.79; }, "Invalid editor hole settings"},
        {"hole allowance", [](CleanupRequest& r) { r.hole_extra = NAN; }, "Invalid editor hole settings"},
        {"gap", [](CleanupRequest& r) { r.gap = 10.01; }, "Invalid editor hole settings"},
        {"bounds inclusive", [](CleanupRequest& r) { r.diameter = 12, r.hole_extra = 0, r.gap = 0.1; }, "kept 0"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so one change cannot leak into the next.
        CleanupRequest r = cleanup("remove_overlap", {{0, 0}});
        c.change(r);
        EXPECT_EQ(outcome(r), c.expected) << c.name;
    }
}

// The passes as written without a grid: every pair, in the same order.
std::vector<std::uint32_t> all_pairs(const CleanupRequest& r) {
    const double pitch = r.diameter + r.hole_extra + r.gap;
    std::vector<std::uint32_t> kept;
    const auto& s = r.stones;
    for (std::uint32_t i = 0; i < s.size(); ++i) {
        // The two passes start from opposite answers: an overlap candidate is kept until a
        // conflict is found, an isolated candidate is dropped until a neighbour is found.
        bool keep = r.operation == "remove_overlap";
        if (keep) {
            // Compared squared, without a root: for pitch 3 the limit is 2.9998 squared,
            // 8.99880004. The test below is strict, so a pair exactly at the limit stays.
            const double limit = (pitch + (-0.0002)) * (pitch + (-0.0002));
            // Only stones already kept count. Comparing with every earlier stone would let a
            // dropped one push out others, and the row at 0, 2, 4 would lose its last stone.
            for (std::uint32_t k : kept) {
                const double dx = s[i].x - s[k].x, dy = s[i].y - s[k].y;
                if (dx * dx + dy * dy < limit) keep = false;
            }
        } else {
            // Runs over the whole layout, later stones included, and stops at the first neighbour.
            for (std::uint32_t k = 0; k < s.size() && !keep; ++k) {
                // A stone is excluded by index and not by position; otherwise it would be its own
                // neighbour at distance 0, while two stones on one point must still save each
                // other.
                keep = k != i && safe_hypot(s[i].x - s[k].x, s[i].y - s[k].y) <= 2.5 * pitch;
            }
        }
        if (keep) kept.push_back(i);
    }
    return kept;
}

TEST(EditorCleanup, AgreesWithAllPairsOnAJitteredLattice) {
    // The fixed seed repeats the same layout on every run of a build; the standard leaves the
    // distributions' algorithm to the library, so another library may draw other stones.
    std::mt19937_64 random(76);
    std::uniform_real_distribution<double> jitter(-0.5, 0.5);
    std::uniform_real_distribution<double> chance(0, 1);
    std::vector<CleanupStone> stones;
    // Rows far apart enough that some stones end up isolated, crossing the zero lines.
    for (int row = -10; row < 10; ++row) {
        for (int col = -30; col < 30; ++col) {
            // Lattice stones alone do not overlap: neighbours in a row are 3.6 apart, and those in
            // adjoining rows 1.8 across and 3.1 up, about 3.59. Rows divisible by 3 jump away, row
            // 3 to y 36 while row 4 lies at 12.4.
            const double x = col * 3.6 + (row % 2 ? 1.8 : 0), y = row * (row % 3 == 0 ? 12.0 : 3.1);
            stones.push_back({x, y});
            // A copy lies at most about 0.71 from its original and follows it in the list, which
            // gives the overlap pass something to remove.
            if (chance(random) < 0.05) stones.push_back({x + jitter(random), y + jitter(random)});
        }
    }
    // A sparse field where some stones have no neighbour within 2.5 spacings.
    std::uniform_real_distribution<double> far_x(-150, 150), far_y(200, 400);
    for (int i = 0; i < 300; ++i) stones.push_back({far_x(random), far_y(random)});
    for (const char* operation : {"remove_overlap", "remove_isolated"}) {
        const CleanupRequest r = cleanup(operation, stones);
        auto kept = editor_cleanup_kept(r);
        ASSERT_TRUE(kept.has_value()) << kept.error();
        EXPECT_EQ(*kept, all_pairs(r)) << operation;
        // Agreement would prove little if nothing were removed, so each pass must drop at least
        // one stone.
        EXPECT_LT(kept->size(), stones.size()) << operation;
    }
}

}  // namespace
}  // namespace corv
