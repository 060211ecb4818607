// The candidate lattice and the stone selection of a portrait: lattice sizes and refusals, cell
// classes at the coverage thresholds, the diffusion's rules on small hand-made banks, and on a
// generated disc subject the share, the exact spacing and the repeatability of the result.

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "common/int128.hpp"
#include "common/reason.hpp"
#include "portrait/built_cv_provider.hpp"
#include "portrait/stone_placement.hpp"

namespace corv {
namespace {

using test::built_cv_provider;
using test::reason;

// A field whose subject is the whole frame (or a disc of `radius` pixels around the centre) at one
// density.
SourceField constant_field(float density, double radius = 0) {
    // Tone is a flat 0.5 and the aux, light and dark planes are zero, so cells differ only through
    // subject and density until a test marks the pixels it needs.
    SourceField field;
    field.tone = FloatPlane(kPortraitPlaneSize, 0.5f);
    field.density = zeroed_float_plane();
    field.subject.assign(kPortraitPlaneSize, 0);
    for (int y = 0; y < kPortraitSide; ++y) {
        for (int x = 0; x < kPortraitSide; ++x) {
            // Pixel numbers run from 0 to 639, so the centre is at 319.5.
            const bool in = radius <= 0 || std::hypot(x - 319.5, y - 319.5) <= radius;
            field.subject[pixel_index(x, y)] = in ? 1 : 0;
            field.density[pixel_index(x, y)] = in ? density : 0.0f;
        }
    }
    field.aux_first.assign(kPortraitPlaneSize, 0);
    field.aux_second.assign(kPortraitPlaneSize, 0);
    field.light.assign(kPortraitPlaneSize, 0);
    field.dark.assign(kPortraitPlaneSize, 0);
    return field;
}

std::expected<CandidateBank, std::string> bank_of(const SourceField& field, double frame, double diameter, double gap) {
    const auto& cv = built_cv_provider();
    return build_candidate_bank(field, cv.gaussian640, cv.distance640, frame, diameter, gap);
}

TEST(PortraitCandidateBank, LatticeSizeFollowsFrameAndPitch) {
    const SourceField field = constant_field(0.5f);
    struct Case { double frame, diameter, gap; int rows, cols; };
    // The pitch is diameter + gap + 0.00001 and the centres travel frame - diameter. For 100, 3
    // and 0.51, 97 / 3.51001 = 27.6 gives 28 columns; rows lie closer by sqrt(3)/2, and 97 /
    // 3.0398 = 31.9 gives 32. A stone as wide as the frame has no travel and one cell. Cases with
    // 0 rows check acceptance without fixing a size.
    for (const Case c : {Case{100, 3, 0.51, 32, 28}, Case{600, 0.8, 0.51, 529, 458}, Case{600, 2.0, 0.51, 276, 239},
                         Case{100, 1, 0.51, 0, 0}, Case{100, 6, 0.60, 0, 0}, Case{10, 10, 1.0, 1, 1}}) {
        const auto bank = bank_of(field, c.frame, c.diameter, c.gap);
        ASSERT_TRUE(bank.has_value()) << c.frame << "/" << c.diameter << "/" << c.gap << ": " << reason(bank);
        ASSERT_EQ(bank->cells.size(), static_cast<std::size_t>(bank->rows) * static_cast<std::size_t>(bank->cols));
        if (c.rows == 0) continue;
        EXPECT_EQ(bank->rows, c.rows) << c.frame << "/" << c.diameter;
        EXPECT_EQ(bank->cols, c.cols) << c.frame << "/" << c.diameter;
    }
}

TEST(PortraitCandidateBank, RefusesUnsupportedSettings) {
    const SourceField field = constant_field(0.5f);
    const double nan = std::nan("");
    struct Case { double frame, diameter, gap; };
    // Each case breaks one limit. Accepted cases above sit right on some of them, such as a frame
    // of 600 or a diameter of 0.8. For 10, 10.5 and 1.05 the gap is sufficient, so the refusal
    // comes from a stone wider than the frame.
    for (const Case c : {Case{100, 1, 0.50}, Case{100, 3, 0.50}, Case{100, 6, 0.59}, Case{9.99, 3, 0.51},
                         Case{600.01, 3, 0.51}, Case{100, 12.01, 1.21}, Case{100, 0.79, 0.51}, Case{100, 3, 10.01},
                         Case{10, 10.5, 1.05}, Case{nan, 3, 0.51}, Case{100, nan, 0.51}, Case{100, 3, nan},
                         Case{INFINITY, 3, 0.51}}) {
        const auto bank = bank_of(field, c.frame, c.diameter, c.gap);
        EXPECT_EQ(reason(bank), "Unsupported physical candidate configuration") << c.frame << "/" << c.diameter << "/" << c.gap;
    }
    // The minimum is the larger of 0.51 and a tenth of the diameter: a tenth of 3 is 0.3, so 0.51
    // holds, while 6 needs 0.60.
    EXPECT_DOUBLE_EQ(minimum_portrait_gap(1), 0.51);
    EXPECT_DOUBLE_EQ(minimum_portrait_gap(3), 0.51);
    EXPECT_DOUBLE_EQ(minimum_portrait_gap(6), 0.60);
    EXPECT_DOUBLE_EQ(minimum_portrait_gap(12), 1.20);
}

TEST(PortraitCandidateBank, ProviderFailuresPassOn) {
    SourceField field = constant_field(0.5f);
    field.subject[7] = 2;  // not a binary mask
    const auto& cv = built_cv_provider();
    EXPECT_EQ(reason(build_candidate_bank(field, cv.gaussian640, cv.distance640, 100, 3, 0.51)), "Expected binary640 mask");
    // Has no capture, so it converts to the plain function pointer the build takes; its -4 must
    // turn up in the error text.
    const auto refusing = [](const float*, std::uint64_t, double, float*, std::uint64_t) -> std::int32_t { return -4; };
    EXPECT_EQ(reason(build_candidate_bank(constant_field(0.5f), refusing, cv.distance640, 100, 3, 0.51)),
              "Native Gaussian refused: -4");
}

TEST(PortraitCandidateBank, OddRowsEndOutsideWhenTheHalfPitchOverhangs) {
    // 96 mm of centre travel holds 27.35 pitches: an odd row's last centre lies at 98.025275 mm, past
    // 99 - 1.5.
    const auto bank = bank_of(constant_field(0.5f), 99, 3, 0.51);
    ASSERT_TRUE(bank.has_value()) << reason(bank);
    const int cols = bank->cols;
    // Cells are stored row by row, so these are the last cells of rows 0 and 1. The even one is
    // centred at 1.5 + 27 * 3.51001 = 96.27027 and fits; the odd one is shifted by half a pitch
    // and does not, but it keeps its place in the bank so that row and column still give the
    // index.
    const auto& even_last = bank->cells[static_cast<std::size_t>(cols - 1)];
    const auto& odd_last = bank->cells[static_cast<std::size_t>(2 * cols - 1)];
    EXPECT_EQ(even_last.kind, CandidateKind::Open);
    EXPECT_EQ(odd_last.kind, CandidateKind::Outside);
    EXPECT_EQ(odd_last.admissible, 0);
    EXPECT_EQ(odd_last.level, 0.0);
    EXPECT_DOUBLE_EQ(odd_last.x, 98.025275);
    // Stored coordinates sit on the grid of millionths.
    for (const CandidateCell& cell : bank->cells) {
        ASSERT_EQ(std::round(cell.x * 1e6) / 1e6, cell.x);
        ASSERT_EQ(std::round(cell.y * 1e6) / 1e6, cell.y);
    }
}

// The pixels disc coverage counts for a cell, in row-major order.
std::vector<std::size_t> disc_pixels(const CandidateCell& cell, double frame, double diameter) {
    // Pixels per millimetre: 640 / 100 = 6.4, so a 3 mm stone has a radius of 9.6 pixels and
    // covers about 290. Pixel numbers are compared with the scaled centre directly, with no
    // half-pixel shift, and a pixel exactly on the rim counts.
    const double s = kPortraitSide / frame;
    const double R = diameter / 2 * s;
    std::vector<std::size_t> out;
    for (int y = 0; y < kPortraitSide; ++y) {
        for (int x = 0; x < kPortraitSide; ++x) {
            const double dx = x - cell.x * s;
            const double dy = y - cell.y * s;
            if (dx * dx + dy * dy <= R * R) out.push_back(pixel_index(x, y));
        }
    }
    return out;
}

TEST(PortraitCandidateBank, FeatureCoverageForcesOrExcludesCells) {
    const auto plain = bank_of(constant_field(0.5f), 100, 3, 0.51);
    ASSERT_TRUE(plain.has_value());
    const std::size_t target = static_cast<std::size_t>(5 * plain->cols + 6);
    const CandidateCell cell = plain->cells[target];
    ASSERT_EQ(cell.kind, CandidateKind::Open);
    EXPECT_NEAR(cell.level, 0.5, 1e-5);
    const auto pixels = disc_pixels(cell, 100, 3);
    // Rounding up gives the smallest count whose share reaches the fraction, so one pixel fewer
    // falls just below it.
    const auto share = [&](double fraction) { return static_cast<std::size_t>(std::ceil(fraction * pixels.size())); };

    struct Case { std::size_t dark, light; float density; CandidateKind kind; double level; };
    // Dark on 0.14 of the disc forces the cell and lifts its level to at least 0.96; a level of
    // 0.99 is kept. Light on 0.22 excludes it and sets the level to 0. The last case has both,
    // with light on the whole disc, and dark wins.
    for (const Case c : {Case{share(0.14), 0, 0.5f, CandidateKind::Forced, 0.96},
                         Case{share(0.14) - 1, 0, 0.5f, CandidateKind::Open, 0.5},
                         Case{share(0.14), 0, 0.99f, CandidateKind::Forced, 0.99},
                         Case{0, share(0.22), 0.5f, CandidateKind::Excluded, 0.0},
                         Case{0, share(0.22) - 1, 0.5f, CandidateKind::Open, 0.5},
                         Case{share(0.14), pixels.size(), 0.5f, CandidateKind::Forced, 0.96}}) {
        SourceField field = constant_field(c.density);
        for (std::size_t k = 0; k < c.dark; ++k) field.dark[pixels[k]] = 1;
        for (std::size_t k = 0; k < c.light; ++k) field.light[pixels[k]] = 1;
        const auto bank = bank_of(field, 100, 3, 0.51);
        ASSERT_TRUE(bank.has_value()) << reason(bank);
        const CandidateCell& got = bank->cells[target];
        EXPECT_EQ(got.kind, c.kind) << c.dark << " dark, " << c.light << " light of " << pixels.size();
        EXPECT_NEAR(got.level, c.level, 1e-5) << c.dark << " dark, " << c.light << " light";
        EXPECT_EQ(got.admissible, c.kind == CandidateKind::Open || c.kind == CandidateKind::Forced ? 1 : 0);
    }
}

// A hand-made lattice of 100 mm with 3 mm stones 0.51 mm apart, every cell outside until a test
// opens it.
struct SmallBank {
    CandidateBank bank;
    SmallBank(int rows, int cols) {
        bank.rows = rows;
        bank.cols = cols;
        // 3 + 0.51 and the same 0.00001 of slack the built lattice has. Rounding to a millionth
        // can move a coordinate by half a micrometre, and the slack keeps neighbours at or above
        // the exact 3.51 that the selection checks.
        const double pitch = 3.51001;
        for (int k = 0; k < rows; ++k) {
            for (int l = 0; l < cols; ++l) {
                CandidateCell c;
                // Odd rows shift by half a pitch and rows lie sqrt(3)/2 of a pitch apart, so
                // nearest neighbours are one pitch away in the same row and in the adjoining ones.
                c.x = std::round((1.5 + l * pitch + (k % 2 == 1 ? pitch / 2 : 0)) * 1e6) / 1e6;
                c.y = std::round((1.5 + k * pitch * std::sqrt(3.0) / 2) * 1e6) / 1e6;
                bank.cells.push_back(c);
            }
        }
    }
    SmallBank& open(int row, int col, double level, CandidateKind kind = CandidateKind::Open) {
        CandidateCell& c = bank.cells[static_cast<std::size_t>(row * bank.cols + col)];
        c.kind = kind;
        c.level = level;
        // Reads the low bit of the kind, so this depends on the numeric values of CandidateKind:
        // Open and Forced must be odd to be admissible.
        c.admissible = static_cast<std::uint8_t>(kind) & 1;
        return *this;
    }
    // Whether the stone of a cell came out.
    static bool has(const std::vector<PortraitStone>& stones, const CandidateCell& c) {
        for (const PortraitStone& s : stones) {
            // Exact comparison works because a chosen stone carries the cell's stored coordinates
            // unchanged.
            if (s.x == c.x && s.y == c.y) return true;
        }
        return false;
    }
    bool chosen(const std::vector<PortraitStone>& stones, int row, int col) const {
        return has(stones, bank.cells[static_cast<std::size_t>(row * bank.cols + col)]);
    }
};

TEST(PortraitStoneSelection, DiffusionRulesOnSmallBanks) {
    // Row 0 is scanned left to right; a forced stone in the far corner keeps every result non-empty.
    struct Case {
        const char* what;
        std::vector<std::pair<double, CandidateKind>> row;
        int col;
        bool chosen;
    };
    const auto O = CandidateKind::Open;
    const auto F = CandidateKind::Forced;
    // A cell is chosen when its level plus the error carried to it reaches half; what is left
    // over, negative after a choice, goes on to later cells. In the second case 0.45 and 0.2 both
    // leave error, enough to lift the last 0.45; with 0.10 in the middle the chain breaks. The
    // forced and open 0.96 cases differ in kind alone, which shows the fifth at work.
    for (const Case& c : std::vector<Case>{
             {"0.45 alone stays below half", {{0.45, O}}, 0, false},
             {"error of 0.45 lifts the next 0.45", {{0.45, O}, {0.2, O}, {0.45, O}}, 2, true},
             {"a 0.10 cell passes no error on", {{0.45, O}, {0.10, O}, {0.45, O}}, 2, false},
             {"a 0.10 cell is never chosen", {{0.49, O}, {0.10, O}}, 1, false},
             {"0.87 is chosen after the largest negative error", {{0.86, O}, {0.87, O}}, 1, true},
             {"a forced cell is chosen", {{0.86, O}, {0.0, F}}, 1, true},
             {"a forced cell passes a fifth of the error on", {{0.49, O}, {0.96, F}, {0.45, O}}, 2, false},
             {"an open cell passes the full share", {{0.49, O}, {0.96, O}, {0.45, O}}, 2, true},
             {"a lone 0.40 is cleaned away", {{0.3, O}, {0.40, O}}, 1, false},
             {"a lone 0.44 stays", {{0.3, O}, {0.44, O}}, 1, true},
         }) {
        SmallBank b(4, 6);
        for (std::size_t j = 0; j < c.row.size(); ++j) b.open(0, static_cast<int>(j), c.row[j].first, c.row[j].second);
        // A weak lone stone is dropped only while others remain, as the next test shows, so
        // without this stone the 0.40 case would come out chosen.
        b.open(3, 5, 0.96, F);
        const auto stones = select_portrait_stones(b.bank, 100, 3, 0.51);
        ASSERT_TRUE(stones.has_value()) << c.what << ": " << reason(stones);
        EXPECT_EQ(b.chosen(*stones, 0, c.col), c.chosen) << c.what;
        EXPECT_TRUE(b.chosen(*stones, 3, 5)) << c.what;
        for (const PortraitStone& s : *stones) EXPECT_EQ(s.radius, 1.5);
    }
}

TEST(PortraitStoneSelection, WeakIsolatedSelectionIsKeptRatherThanEmptied) {
    SmallBank b(4, 6);
    // The same 0.3 and 0.40 as above, without the forced stone: cleaning would leave nothing, so
    // the uncleaned choice stands.
    b.open(0, 0, 0.3).open(0, 1, 0.40);
    const auto stones = select_portrait_stones(b.bank, 100, 3, 0.51);
    ASSERT_TRUE(stones.has_value()) << reason(stones);
    ASSERT_EQ(stones->size(), 1u);
    EXPECT_TRUE(b.chosen(*stones, 0, 1));
}

TEST(PortraitStoneSelection, RefusesWhatItCannotPlaceExactly) {
    struct Case { const char* what; double frame, diameter, gap; const char* sentence; };
    // Sizes are taken as whole micrometres. 3.0000005 mm is 3000000.5 and has no exact form;
    // 3.000001 mm is 3000001, whole but odd, so its radius would fall between two micrometres.
    for (const Case& c : std::vector<Case>{
             {"half a micrometre", 100, 3.0000005, 0.51, "Physical parameters require exact six-decimal precision"},
             {"odd micrometres", 100, 3.000001, 0.51, "Unsupported exact physical radius or gap"},
             {"no gap", 100, 3, 0, "Unsupported exact physical radius or gap"},
             {"frame not finite", NAN, 3, 0.51, "Invalid physical coordinate"},
             {"frame beyond 1000", 1000.000001, 3, 0.51, "Invalid physical coordinate"},
             {"gap imprecise", 100, 3, 0.5100001, "Physical parameters require exact six-decimal precision"},
         }) {
        SmallBank b(2, 2);
        b.open(0, 0, 0.96, CandidateKind::Forced);
        EXPECT_EQ(reason(select_portrait_stones(b.bank, c.frame, c.diameter, c.gap)), c.sentence) << c.what;
    }
    SmallBank empty(4, 6);
    // Open cells with levels of 0.10 and 0 give nothing to choose, which is an error rather than
    // an empty list.
    empty.open(0, 0, 0.10).open(1, 1, 0.0).open(2, 2, 0.10);
    EXPECT_EQ(reason(select_portrait_stones(empty.bank, 100, 3, 0.51)),
              "No representable stones; retain original and existing design");

    SmallBank off_frame(2, 2);
    off_frame.open(0, 0, 0.96, CandidateKind::Forced);
    // With a radius of 1.5 the left edge falls at -0.5, outside the frame. Being forced does not
    // spare a cell this check.
    off_frame.bank.cells[0].x = 1.0;
    EXPECT_EQ(reason(select_portrait_stones(off_frame.bank, 100, 3, 0.51)), "Admitted circle exceeds exact frame");

    SmallBank crowded(2, 2);
    crowded.open(0, 0, 0.96, CandidateKind::Forced).open(0, 1, 0.96, CandidateKind::Forced);
    // The second centre was at 5.01001; now the distance is 5.009999 - 1.5 = 3.509999 against the
    // 3.51 required.
    crowded.bank.cells[1].x = 5.009999;  // a micrometre short of the pitch
    EXPECT_EQ(reason(select_portrait_stones(crowded.bank, 100, 3, 0.51)),
              "Final exact clearance failure; no result released");
}

TEST(PortraitStoneSelection, HalfDensityDiscGivesHalfTheCellsExactlySpaced) {
    const double frame = 100;
    const double diameter = 1;
    const double gap = 0.51;
    // The 280 is in pixels, 43.75 mm at 6.4 pixels per millimetre; the disc's area over the area
    // per cell gives about 3000 cells, enough for the share to settle near the density.
    const auto bank = bank_of(constant_field(0.5f, 280), frame, diameter, gap);
    ASSERT_TRUE(bank.has_value()) << reason(bank);
    std::size_t admissible = 0;
    for (const CandidateCell& c : bank->cells) admissible += c.admissible;
    ASSERT_GT(admissible, 2000u);
    const auto stones = select_portrait_stones(*bank, frame, diameter, gap);
    ASSERT_TRUE(stones.has_value()) << reason(stones);
    EXPECT_NEAR(static_cast<double>(stones->size()) / static_cast<double>(admissible), 0.5, 0.03);

    // Whole micrometres, 1 + 0.51 mm, without the lattice's slack: the comparisons below are exact
    // and need no tolerance.
    const std::int64_t pitch = 1510000;
    std::vector<std::array<std::int64_t, 2>> micro;
    for (const PortraitStone& s : *stones) {
        // The coordinates sit on millionths, so rounding recovers the exact integers; the 500000
        // below is the radius.
        const std::int64_t x = std::llround(s.x * 1e6);
        const std::int64_t y = std::llround(s.y * 1e6);
        ASSERT_GE(x - 500000, 0);
        ASSERT_GE(y - 500000, 0);
        ASSERT_LE(x + 500000, 100000000);
        ASSERT_LE(y + 500000, 100000000);
        micro.push_back({x, y});
    }
    for (std::size_t i = 0; i < micro.size(); ++i) {
        // All pairs are compared, not just lattice neighbours, and squared distances keep the
        // check in integers.
        for (std::size_t j = i + 1; j < micro.size(); ++j) {
            const i128 dx = micro[i][0] - micro[j][0];
            const i128 dy = micro[i][1] - micro[j][1];
            ASSERT_GE(dx * dx + dy * dy, static_cast<i128>(pitch) * pitch) << i << " and " << j;
        }
    }

    // The bank is built anew as well, so both steps must repeat; the order of the stones counts
    // too.
    const auto again = select_portrait_stones(*bank_of(constant_field(0.5f, 280), frame, diameter, gap), frame, diameter, gap);
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(again->size(), stones->size());
    for (std::size_t i = 0; i < stones->size(); ++i) {
        ASSERT_EQ((*again)[i].x, (*stones)[i].x);
        ASSERT_EQ((*again)[i].y, (*stones)[i].y);
    }
}

}  // namespace
}  // namespace corv
