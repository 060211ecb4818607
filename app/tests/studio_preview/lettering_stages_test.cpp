// The lettering layer stage (its limits, the placement request it makes, the cache lock) and the
// lettering field a Scatter layer surrounds lettering with.

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "studio_preview/lettering_field.hpp"
#include "studio_preview/lettering_layer.hpp"
#include "studio_preview/stage_checks.hpp"
#include "studio_preview/studio_fixtures.hpp"

namespace corv {
namespace {

// The starting point the tests alter. It passes the checks as it stands, and fields not set here
// keep the defaults of Lettering, so a refusal comes from what a test changed.
Lettering lettering(std::string text = "Love") {
    Lettering l;
    l.text = std::move(text);
    l.font = "Arial Bold";
    l.size = "SS6";
    l.color = "#112233";
    return l;
}

// The count n is of whole pieces, not bytes: 50 of the four-byte emoji make 200 bytes.
std::string repeated(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Each case changes a passing lettering and names the sentence expected back. Two cases carry two
// faults to fix the order of the checks: Impact with SS12 answers with the font's sentence, and
// colour "red" with row cap 4 answers with the limits' sentence.
TEST(StudioStagesLettering, ChecksAnswerTheirSentences) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    // The length limit of 100 counts UTF-16 units. Fifty of these make 100 and pass; 51 make 102
    // and fail, though a count of code points would still accept them.
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    struct Case {
        const char* name;
        std::function<void(Lettering&)> change;
        // Empty means the settings must be accepted.
        std::optional<std::string_view> failure;
    };
    const Case cases[] = {
        {"size in lower case", [](Lettering& l) { l.size = "ss10"; }, kChooseSupportedLetteringSize},
        {"size outside the studio's four", [](Lettering& l) { l.size = "SS12"; }, kChooseSupportedLetteringSize},
        {"family without a page font", [](Lettering& l) { l.font = "Georgia"; }, kChooseInstalledLetteringFont},
        {"family in lower case", [](Lettering& l) { l.font = "arial"; }, kChooseInstalledLetteringFont},
        {"font checked before size", [](Lettering& l) { l.font = "Impact"; l.size = "SS12"; },
         kChooseInstalledLetteringFont},
        {"two lines ending in a line feed", [](Lettering& l) { l.text = "Love\nLight\n"; }, std::nullopt},
        {"four lines", [](Lettering& l) { l.text = "a\nb\nc\nd"; }, std::nullopt},
        {"five lines", [](Lettering& l) { l.text = "a\nb\nc\nd\ne"; }, kCheckLetteringSettings},
        {"100 ASCII characters", [](Lettering& l) { l.text = std::string(100, 'A'); }, std::nullopt},
        {"101 ASCII characters", [](Lettering& l) { l.text = std::string(101, 'A'); }, kCheckLetteringSettings},
        {"50 characters beyond the BMP", [&](Lettering& l) { l.text = repeated(emoji, 50); }, std::nullopt},
        {"51 characters beyond the BMP", [&](Lettering& l) { l.text = repeated(emoji, 51); }, kCheckLetteringSettings},
        {"white space counts towards the length", [](Lettering& l) { l.text = "A" + std::string(100, ' '); },
         kCheckLetteringSettings},
        {"only spaces", [](Lettering& l) { l.text = "   "; }, kCheckLetteringSettings},
        {"only Unicode white space", [](Lettering& l) { l.text = "\xE3\x80\x80\n\xC2\xA0"; }, kCheckLetteringSettings},
        {"height 12.7", [](Lettering& l) { l.height = 12.7; }, std::nullopt},
        {"height 12.6", [](Lettering& l) { l.height = 12.6; }, kCheckLetteringSettings},
        {"height above the frame", [](Lettering& l) { l.height = 60.5; }, kCheckLetteringSettings},
        {"tracking -2", [](Lettering& l) { l.tracking = -2; }, std::nullopt},
        {"tracking 20", [](Lettering& l) { l.tracking = 20; }, std::nullopt},
        {"tracking not a number", [&](Lettering& l) { l.tracking = kNaN; }, kCheckLetteringSettings},
        {"word spacing 40", [](Lettering& l) { l.word_spacing = 40; }, std::nullopt},
        {"word spacing 40.5", [](Lettering& l) { l.word_spacing = 40.5; }, kCheckLetteringSettings},
        {"row cap 1", [](Lettering& l) { l.row_cap = 1; }, kCheckLetteringSettings},
        {"row cap 2", [](Lettering& l) { l.row_cap = 2; }, std::nullopt},
        {"row cap 3", [](Lettering& l) { l.row_cap = 3; }, std::nullopt},
        {"position at the frame's size", [](Lettering& l) { l.x = -200; l.y = 60; }, std::nullopt},
        {"position beyond the frame", [](Lettering& l) { l.x = 200.5; }, kCheckLetteringSettings},
        {"colour without #", [](Lettering& l) { l.color = "112233"; }, kEnterSixDigitColor},
        {"limits checked before colour", [](Lettering& l) { l.color = "red"; l.row_cap = 4; }, kCheckLetteringSettings},
    };
    const StudioAssets assets = studio_test::page_assets();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh lettering for each case, so that one case's change cannot reach the next.
        Lettering l = lettering();
        c.change(l);
        // The 200 x 60 frame sets the edges the cases probe: height 60.5 is over its height, x =
        // -200 with y = 60 is just allowed, and x = 200.5 is too far.
        const auto request = lettering_placement_settings(l, 200, 60, 0.6, assets.contains);
        if (c.failure) {
            ASSERT_FALSE(request.has_value());
            EXPECT_EQ(request.error(), *c.failure);
        } else {
            // The error is read only when the expectation fails, because gtest evaluates the
            // streamed message only then. On success there is no error to read.
            EXPECT_TRUE(request.has_value()) << request.error();
        }
    }
}

// Checks the request through the cache: the first run leaves its settings there to be compared,
// and the second, with the same input, must be answered from it.
TEST(StudioStagesLettering, PlacesWithTheStudiosRequestUnderTheCacheLock) {
    Lettering l = lettering("Love\nLight");
    // Given in upper case on purpose; the request must carry it in lower case.
    l.color = "#AABBCC";
    l.size = "SS10";
    l.tracking = 1.5;
    l.word_spacing = 2;
    l.height = 15;
    l.row_cap = 2;
    l.mode = LetteringMode::multi_row;
    l.layout = LetteringLayout::arched;
    l.alignment = LetteringAlignment::right;
    l.x = 5;  // the caller positions the stones; the request never carries the offset

    // Compared as a whole further down, so a field added to LetteringSettings and not set here has
    // to match its default in the request too.
    LetteringSettings expected;
    expected.height = 15;
    expected.text = "Love\nLight";
    // The request names the font file, not the family: "Arial Bold" becomes the Liberation Sans
    // Bold path.
    expected.font = "/assets/LiberationSans-Bold.ttf";
    expected.engine_tag = "rc2";
    expected.color = "#aabbcc";
    // Frame size and gap come from the arguments of the call below, not from the lettering.
    expected.frame_width = 200;
    expected.frame_height = 90;
    // Nothing set on the lettering above names a raster resolution or shape factor, so the test
    // pins them as plain numbers. A change to the stage's values has to be made here as well.
    expected.raster_resolution = 640;
    expected.shape_factor_narrow = 0.62;
    expected.shape_factor_wide = 1.25;
    expected.tracking = 1.5;
    expected.word_spacing = 2;
    expected.hole_radius = 1.5;
    expected.gap = 0.75;
    expected.extra_margin = 0;
    expected.row_cap = 2;
    expected.switches = {false, false, true, true, true};
    expected.layout = LetteringLayout::arched;
    expected.alignment = LetteringAlignment::right;
    expected.mode = LetteringMode::multi_row;

    LetteringCache cache;
    const auto result = run_lettering_layer(l, 200, 90, 0.75, cache, studio_test::page_assets());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(result->stones.empty());
    // What the engine was handed is what it stored beside its result.
    ASSERT_TRUE(cache.contents);
    EXPECT_EQ(cache.contents->settings, expected);
    // A lock left poisoned would make the next run fail with the cache sentence instead of hitting
    // the cache.
    EXPECT_FALSE(cache.mutex.poisoned());
    const auto again = run_lettering_layer(l, 200, 90, 0.75, cache, studio_test::page_assets());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->report.cache_hit);

    // "Arial" is Liberation Sans Regular; without its file the family is gone.
    l.font = "Arial";
    EXPECT_EQ(lettering_placement_settings(l, 200, 90, 0.75, studio_test::page_assets().contains)->font,
              "/assets/LiberationSans-Regular.ttf");
    // The argument lists the files to leave out. The settings are those just accepted above, so
    // the absent file alone causes the refusal.
    const auto missing = run_lettering_layer(l, 200, 90, 0.75, cache,
                                             studio_test::page_assets({"/assets/LiberationSans-Regular.ttf"}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), kChooseInstalledLetteringFont);
}

TEST(StudioStagesLettering, LineEndsAndTabsOfPastedTextPlaceStones) {
    // Text pasted from another program brings CRLF line ends and tabs; both are layout, not letters
    // the font would have to hold. The CRLF text places as the one with bare line feeds, the tab as
    // a blank.
    LetteringCache cache;
    // Returns the number of stones, or 0 when placing failed. Two failures would compare equal as
    // 0 and 0, so the lambda itself checks for success and for stones. It uses EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    const auto place = [&](const std::string& text) {
        auto placed = run_lettering_layer(lettering(text), 200, 90, 0.75, cache, studio_test::page_assets());
        EXPECT_TRUE(placed.has_value()) << text << ": " << (placed ? "" : placed.error());
        EXPECT_TRUE(!placed || !placed->stones.empty()) << text;
        return placed ? placed->stones.size() : 0;
    };
    EXPECT_EQ(place("Love\r\nLight"), place("Love\nLight"));
    // A line end after the last line adds no stones.
    EXPECT_EQ(place("Love\r\nLight\r\n"), place("Love\nLight"));
    EXPECT_EQ(place("Love\tLight"), place("Love Light"));
}

TEST(StudioStagesLettering, BrokenCacheLockAnswersItsSentence) {
    LetteringCache cache;
    try {
        // The guard must still be alive at the throw: its release during unwinding is what poisons
        // the mutex.
        auto guard = cache.mutex.lock();
        throw std::runtime_error("a placement failed while holding the cache");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(cache.mutex.poisoned());
    // The lettering and frame pass the checks, so only the lock can cause the refusal.
    const auto result = run_lettering_layer(lettering(), 200, 60, 0.6, cache, studio_test::page_assets());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Lettering cache unavailable.");
}

// ---- the lettering field ----

// A raster whose every cell holds its own value, so a field cell shows which raster cell it took.
LetteringResult numbered_raster(std::uint64_t rw, std::uint64_t rh) {
    LetteringResult r;
    r.raster_width = rw;
    r.raster_height = rh;
    r.raster.resize(rw * rh);
    for (std::uint64_t y = 0; y < rh; ++y) {
        // Values run from 1 to 250, so they fit a byte and are never 0, which leaves 0 to mean "no
        // raster cell here". A step of one column or one row always changes the value, so an index
        // off by one shows.
        for (std::uint64_t x = 0; x < rw; ++x) r.raster[y * rw + x] = static_cast<std::uint8_t>(1 + (3 * x + y) % 250);
    }
    return r;
}

// Must stay the same formula as in numbered_raster; for example (250, 100) gives 1 + 850 % 250 =
// 101.
std::uint8_t raster_value(std::uint64_t x, std::uint64_t y) { return static_cast<std::uint8_t>(1 + (3 * x + y) % 250); }

// The raster has 5 cells per millimetre, so 200 x 100 mm needs 1000 x 500 cells. At 600 mm that
// would be 3000, cut to 2048. For 50 x 20 mm the scale gives only 250 x 100, yet the grid keeps
// the raster's own 500 x 250.
TEST(StudioStagesLetteringField, GridCoversTheDesignAtTheRastersScaleUpToTheCap) {
    struct Case {
        double width, height;
        std::uint64_t gw, gh;
    };
    // A 100 x 50 mm frame rastered at 500 x 250 cells.
    for (const Case& c : {Case{200, 100, 1000, 500}, Case{600, 600, 2048, 2048}, Case{50, 20, 500, 250}}) {
        const auto field = build_lettering_field(numbered_raster(500, 250), 0, 0, 100, 50, c.width, c.height);
        ASSERT_TRUE(field.has_value()) << field.error();
        EXPECT_EQ(field->gw, c.gw) << c.width;
        EXPECT_EQ(field->gh, c.gh) << c.height;
        EXPECT_EQ(field->width, c.width);
    }
}

TEST(StudioStagesLetteringField, EachCellTakesTheRasterCellUnderItsMiddle) {
    // The frame stands at (30, 20) in a 200 x 100 mm design: 0.2 mm cells in both grids.
    const auto field = build_lettering_field(numbered_raster(500, 250), 30, 20, 100, 50, 200, 100);
    ASSERT_TRUE(field.has_value());
    // The cell positions worked out below hold only for this width, so the test stops here if it
    // differs.
    ASSERT_EQ(field->gw, 1000u);
    auto cell = [&](std::uint64_t column, std::uint64_t row) { return field->mask[row * field->gw + column]; };
    // Column 150's middle is at 30.1 mm, 0.1 mm into the frame: raster column 0.
    EXPECT_EQ(cell(150, 100), raster_value(0, 0));
    // Column 400: 400.5 x 0.2 = 80.1 mm, less 30 is 50.1 mm, and 50.1 / 0.2 = 250.5, so raster
    // column 250. Row 200 likewise gives 20.1 mm into the frame and raster row 100.
    EXPECT_EQ(cell(400, 200), raster_value(250, 100));  // 80.1 mm, 40.1 mm
    EXPECT_EQ(cell(649, 349), raster_value(499, 249));  // the frame's last cells
    EXPECT_EQ(cell(650, 200), 0);                        // 130.1 mm: right of the frame
    EXPECT_EQ(cell(149, 200), 0);                        // left of it
    // The middle of row 99 is at 19.9 mm, just short of the frame's top at 20.
    EXPECT_EQ(cell(400, 99), 0);                         // above it
}

TEST(StudioStagesLetteringField, OutlinesMoveWithTheFrame) {
    LetteringResult r = numbered_raster(50, 25);
    // Given in millimetres from the frame's corner; the field has to shift it by the frame's
    // position.
    r.segments = {{0, 0, 10, 0}};
    const auto field = build_lettering_field(std::move(r), 30, 20, 100, 50, 200, 100);
    ASSERT_TRUE(field.has_value());
    ASSERT_TRUE(field->outline);
    EXPECT_NEAR(field->outline->distance_below(35, 25, 100), 5, 1e-9);  // the segment now runs (30,20)-(40,20)
    // The nearest point is the segment's end at (30, 20), 25 mm across and 15 mm down. Had the
    // segment not moved, the distance would be 5.
    EXPECT_NEAR(field->outline->distance_below(5, 5, 100), std::hypot(25, 15), 1e-9);
}

TEST(StudioStagesLetteringField, RefusesARasterTheEngineNeverMakes) {
    // One column over the 2048 cap, with a byte count that fits, so the width alone is at fault.
    LetteringResult wide = numbered_raster(2049, 1);
    LetteringResult short_bytes = numbered_raster(10, 10);
    // Now 99 bytes for 10 x 10 cells; reading by width and height would run past the end.
    short_bytes.raster.pop_back();
    for (LetteringResult* r : {&wide, &short_bytes}) {
        const auto field = build_lettering_field(std::move(*r), 0, 0, 100, 50, 200, 100);
        ASSERT_FALSE(field.has_value());
        EXPECT_EQ(field.error(), kInvalidLetteringRasterSize);
    }
}

TEST(StudioStagesLetteringField, RealLetteringBecomesTheFieldsShape) {
    LetteringCache cache;
    auto placed = run_lettering_layer(lettering("IO"), 100, 50, 0.6, cache, studio_test::page_assets());
    ASSERT_TRUE(placed.has_value()) << placed.error();
    // Counted before the result is moved into the field, since it cannot be relied on afterwards.
    const std::size_t segments = placed->segments.size();
    const auto field = build_lettering_field(std::move(*placed), 50, 25, 100, 50, 200, 100);
    ASSERT_TRUE(field.has_value());
    ASSERT_TRUE(field->outline);
    EXPECT_EQ(field->outline->segment_count(), segments);
    // The lettering stands in the middle of the design; nothing outside its frame is covered.
    EXPECT_NEAR(field->cx, 100, 10);
    EXPECT_NEAR(field->cy, 50, 10);
    EXPECT_FALSE(field_covers(*field, 10, 10));
    EXPECT_FALSE(field_covers(*field, 190, 90));
}

}  // namespace
}  // namespace corv
