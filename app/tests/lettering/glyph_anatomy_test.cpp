// Anatomy probes of A, R, S and T: which glyphs have parts, where the grid points land in the design
// and on the raster, what falls off the raster, and the work guard between points.

#include "lettering/glyph_anatomy.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

namespace corv::glyph_anatomy_test {
namespace {

using json = nlohmann::json;

// Samples letter parts on a grid and checks each point's design position, its pixel index and the
// work charged for it. A glyph record and a placement go into sample_glyph_anatomy together with a
// work budget, and a list of parts comes back, or an error when the budget is cancelled. The
// default argument makes a new, unraised cancel flag per call, while the cancel test passes its
// own flag so that two budgets share it.
WorkBudget fresh_work(CancelFlag flag = make_cancel_flag()) {
    return WorkBudget(kFitWork, std::move(flag), steady_monotonic_clock());
}

// The box is in text-local mm with y growing downwards, so a top of -20 and a bottom of 0 make a
// letter 20 mm tall standing above its anchor line.
json letter(const std::string& ch, double left = 0, double right = 10, double top = -20, double bottom = 0) {
    return json{{"char", ch}, {"box", json{{"left", left}, {"right", right}, {"top", top}, {"bottom", bottom}}}};
}

// co and si are the cosine and sine of the text's turn: 1, 0 is upright and 0, 1 a quarter turn.
LetteringSpec at(double x, double y, double co, double si) {
    LetteringSpec s;
    s.x = x;
    s.y = y;
    s.co = co;
    s.si = si;
    return s;
}

TEST(GlyphAnatomy, LettersAndParts) {
    const struct {
        json glyph;
        std::vector<std::string> parts;
    } cases[] = {
        {letter("A"), {"crossbar", "left stroke", "right stroke"}},
        {letter("R"), {"bowl", "lower leg"}},
        {letter("S"), {"upper curve", "lower curve"}},
        {letter("T"), {"top bar", "central stem"}},
        {letter("a"), {}},
        {letter("B"), {}},
        {letter("AT"), {}},
        {letter("\u00C5"), {}},
        {json{{"char", "T"}, {"box", json{{"left", 0}, {"right", 10}, {"top", -20}}}}, {}},
        {json("T"), {}},
    };
    for (const auto& c : cases) {
        WorkBudget work = fresh_work();
        // 200 x 100 mm on 400 x 200 pixels gives 2 pixels per mm. The glyph without a bottom edge
        // and the one that is a bare string must yield an empty list, not an error.
        auto parts = sample_glyph_anatomy(c.glyph, at(100, 50, 1, 0), 200, 100, 400, 200, work);
        ASSERT_TRUE(parts) << c.glyph.dump();
        std::vector<std::string> names;
        for (const PartSamples& p : *parts) {
            names.emplace_back(p.part);
            EXPECT_EQ(p.samples.size(), 144u) << c.glyph.dump() << " " << p.part;
        }
        EXPECT_EQ(names, c.parts) << c.glyph.dump();
        // One unit of work is charged per grid point, so glyphs without parts cost nothing and A,
        // with three parts, costs 432.
        EXPECT_EQ(work.count(), 144u * c.parts.size()) << c.glyph.dump();
    }
}

TEST(GlyphAnatomy, PlacementOnTheRaster) {
    WorkBudget work = fresh_work();
    auto upright = sample_glyph_anatomy(letter("T"), at(100, 50, 1, 0), 200, 100, 400, 200, work);
    ASSERT_TRUE(upright);
    const AnatomySample& first = (*upright)[0].samples[0];
    // x is 100.417 mm, or 200.83 pixels, rounded to column 201; y is 30.217 mm, or 60.43 pixels,
    // rounded to row 60. The index is 60 * 400 + 201 = 24201.
    EXPECT_EQ(first.index, 24'201u);
    EXPECT_DOUBLE_EQ(first.x, 100 + 10.0 / 24);
    // Samples sit in the middle of their grid cells. The top bar takes the upper 0.26 of the box
    // in 12 rows, so the first row is half a step down: 20 * 0.26 / 24.
    EXPECT_DOUBLE_EQ(first.y, 50 - 20 + 20 * 0.26 / 24);
    // Row order: the second sample is the next column of the top row.
    EXPECT_DOUBLE_EQ((*upright)[0].samples[1].y, first.y);

    // A quarter turn: u runs along the design y axis and v against x.
    auto turned = sample_glyph_anatomy(letter("T"), at(100, 50, 0, 1), 200, 100, 400, 200, work);
    ASSERT_TRUE(turned);
    const AnatomySample& q = (*turned)[0].samples[0];
    // The turn maps u and v to x = 100 - v and y = 50 + u. With v = -19.783 the point lands at x =
    // 119.783.
    EXPECT_DOUBLE_EQ(q.x, 100 - (-20 + 20 * 0.26 / 24));
    EXPECT_DOUBLE_EQ(q.y, 50 + 10.0 / 24);

    // The columns run from about x = 195.4 to 204.6 mm, across the right edge at 200, so some
    // samples are dropped and others stay.
    auto partly = sample_glyph_anatomy(letter("T"), at(195, 50, 1, 0), 200, 100, 400, 200, work);
    ASSERT_TRUE(partly);
    EXPECT_LT((*partly)[0].samples.size(), 144u);
    EXPECT_GT((*partly)[0].samples.size(), 0u);
    auto outside = sample_glyph_anatomy(letter("T"), at(500, 50, 1, 0), 200, 100, 400, 200, work);
    ASSERT_TRUE(outside);
    // A part whose samples have all fallen off the raster stays in the list with no samples, so
    // callers must expect empty parts.
    ASSERT_EQ(outside->size(), 2u);
    EXPECT_TRUE((*outside)[0].samples.empty() && (*outside)[1].samples.empty());
}

TEST(GlyphAnatomy, PixelCoordinateEdges) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 100.4 of 200 mm on 400 pixels is 200.8, which rounds to 201; truncation would give 200.
    EXPECT_EQ(fit_pixel_coordinate(100.4, 200, 400), 201);
    EXPECT_EQ(fit_pixel_coordinate(nan, 200, 400), 0);
    // A zero extent leads to an infinite quotient, which is clamped to the integer limit of its
    // sign, because converting an infinity to an integer is undefined in C++.
    EXPECT_EQ(fit_pixel_coordinate(1, 0, 400), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(fit_pixel_coordinate(-1, 0, 400), std::numeric_limits<std::int64_t>::min());
}

TEST(GlyphAnatomy, CancelEndsTheCall) {
    CancelFlag flag = make_cancel_flag();
    raise_cancel_flag(flag);
    WorkBudget work = fresh_work(flag);
    auto parts = sample_glyph_anatomy(letter("A"), at(100, 50, 1, 0), 200, 100, 400, 200, work);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error(), "Native fit assessment cancelled");
    // B has no parts, so no point is visited and the raised flag goes unnoticed: the call succeeds
    // with an empty result.
    WorkBudget untouched = fresh_work(flag);
    EXPECT_TRUE(sample_glyph_anatomy(letter("B"), at(100, 50, 1, 0), 200, 100, 400, 200, untouched));
}

}  // namespace
}  // namespace corv::glyph_anatomy_test
