/*
 * Checks how RGBA pixels become foreground masks and runs, through thresholding, white paper, the
 * silhouette fill and the removal of small components, and also covers work ticks, cancellation
 * and the distance field. A test typically paints a small image, turns it into a request with
 * source_request, changes settings and compares the outcome with hand-worked values or a slow
 * reference. The references that judge one pixel at a time run the same code on 1 x 1 images, so
 * ThresholdOfOnePixel anchors the verdicts and the larger tests show that blocks, ranges, threads
 * and arriving pieces leave them unchanged. Budgets start at counter 1, so expected tick counts
 * include that 1.
 */
#include "artwork/source_masks.hpp"

#include <cstring>
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "artwork/source_fixtures.hpp"
#include "common/refused_threads.hpp"
#include "common/scoped_workers.hpp"

namespace corv {
namespace {

using testing::count_set;
using testing::mask_text;
using testing::Rgba;
using testing::source_request;

// Runs the stages on a budget of its own, so ticks of one call do not add to another's. A failure
// is recorded with its error text and an empty StageMasks comes back, which lets the calling test
// go on; tests that need the error or the counter call run_source70y_stages directly.
StageMasks stages(const SourcePreparationRequest& r, bool lenient = false) {
    PreparationBudget budget{make_cancel_flag(), 1};
    auto out = run_source70y_stages(r, lenient, budget);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    return out ? std::move(*out) : StageMasks{};
}

// One pixel of the given colour; the settings decide whether it is ink.
struct PixelCase {
    const char* name;
    std::uint8_t r, g, b, a;
    double threshold, brightness, contrast;
    bool invert, lenient;
    // The expected verdict, also used as the expected mask byte: true stands for 1, false for 0.
    bool ink;
};

// The cases sit close to either side of a limit. For the lenient pair, 112.4 + 35 = 147.4 reaches
// the luminance 147.332 and gives ink, while 112.3 + 35 = 147.3 falls short. Ink is at or below
// the threshold, and inverted ink is strictly above it.
TEST(SourceMasks, ThresholdOfOnePixel) {
    // Luminance of (10, 200, 30) is 2.126 + 143.04 + 2.166 = 147.332; with contrast 0 the factor is 1.
    // Contrast -100 maps black to 128 - 128 x 40145/91545 = 71.87...
    const PixelCase cases[] = {
        {"just above the threshold", 10, 200, 30, 255, 147, 0, 0, false, false, false},
        {"at or below the threshold", 10, 200, 30, 255, 147.5, 0, 0, false, false, true},
        {"brightness lowers it under", 10, 200, 30, 255, 147, -0.5, 0, false, false, true},
        {"lenient adds 35", 10, 200, 30, 255, 112.4, 0, 0, false, true, true},
        {"lenient adds 35, not more", 10, 200, 30, 255, 112.3, 0, 0, false, true, false},
        {"invert: brighter than the threshold", 10, 200, 30, 255, 147, 0, 0, true, false, true},
        {"invert ignores lenient", 10, 200, 30, 255, 147.5, 0, 0, true, true, false},
        {"clamped to 255 then compared", 200, 200, 200, 255, 255, 100, 0, false, false, true},
        {"threshold 255 under lenient is capped", 255, 255, 254, 255, 255, 0, 0, false, true, true},
        {"contrast -100 lifts black", 0, 0, 0, 255, 71, 0, -100, false, false, false},
        {"contrast -100 lifts black to 71.87", 0, 0, 0, 255, 72, 0, -100, false, false, true},
        {"alpha 49 is opaque", 0, 0, 0, 49, 128, 0, 0, false, false, true},
        {"alpha 48 is not", 0, 0, 0, 48, 128, 0, 0, false, false, false},
    };
    for (const PixelCase& c : cases) {
        Rgba image(1, 1);
        image.set(0, 0, c.r, c.g, c.b, c.a);
        auto r = source_request(image);
        r.settings.threshold = c.threshold;
        r.settings.brightness = c.brightness;
        r.settings.contrast = c.contrast;
        r.settings.invert = c.invert;
        // Comparing with a one-element vector checks the mask's size as well, and that ink is
        // stored as exactly 1 rather than some other nonzero byte.
        EXPECT_EQ(stages(r, c.lenient).mask, std::vector<std::uint8_t>{c.ink}) << c.name;
    }
}

// Runs of a few colours (ink, pale ink only the lenient threshold keeps, paper, transparent ink)
// of every length from 1 to `longest`.
Rgba colour_runs(std::size_t width, std::size_t height, std::size_t longest) {
    // At threshold 128 (163 when lenient) the second and fifth colours are ink only under the
    // lenient threshold: their luminances are 150 and about 144.3. Paper and the transparent
    // colour, whose alpha 30 is under the limit, are background under both. Neighbouring runs can
    // therefore differ in colour yet share a verdict, so a colour change is not always a mask
    // change.
    const std::uint8_t palette[][4] = {{0, 0, 0, 255}, {150, 150, 150, 255}, {255, 255, 255, 255},
                                       {20, 20, 20, 30}, {140, 145, 150, 255}};
    Rgba image(width, height);
    std::uint32_t seed = 17;
    std::size_t colour = 0;
    for (std::size_t p = 0; p < image.width * image.height;) {
        // Unsigned arithmetic wraps, and the seed is fixed, so the same arguments give the same
        // image on every call. Tests rely on this when they build an image twice or compare
        // separate runs.
        seed = seed * 1664525u + 1013904223u;
        // The step is 1 to 4 modulo 5, never 0, so two runs in a row differ in colour and `length`
        // is the true run length. From colour 3 with a draw of 2, (3 + 1 + 2) % 5 gives 1.
        colour = (colour + 1 + (seed >> 28) % 4) % 5;
        // `longest` must be at least 1, since it is the divisor here.
        const std::size_t length = 1 + (seed >> 8) % longest;
        // The position is linear, so a run may continue into the next row; the last one is cut at
        // the end of the image.
        for (std::size_t k = 0; k < length && p < image.width * image.height; ++k, ++p) {
            const std::uint8_t* c = palette[colour];
            image.set(p % image.width, p / image.width, c[0], c[1], c[2], c[3]);
        }
    }
    return image;
}

// The runs the threshold finds on the way, cut at the ends of the rows.
ForegroundRuns mask_runs(const std::vector<std::uint8_t>& mask, std::size_t width) {
    // Starts are inclusive, ends exclusive, and both are x positions within their row. With width
    // 4, the rows 0110 and 1001 give runs {1, 3, 0, 1, 3, 4} and row_runs {0, 2, 6}. The width
    // must not be 0, or the row loop would not end for a mask that has bytes.
    ForegroundRuns runs;
    for (std::size_t y = 0; y * width < mask.size(); ++y) {
        // Noted before the row's own runs are added, so a row without ink gets the same index as
        // the row after it.
        runs.row_runs.push_back(runs.runs.size());
        for (std::size_t x = 0; x < width; ++x) {
            const bool set = mask[y * width + x] != 0;
            const bool before = x > 0 && mask[y * width + x - 1] != 0;
            if (set && !before) runs.runs.push_back(x);
            if (!set && before) runs.runs.push_back(x);
        }
        // A run still open at the last pixel ends at the width. Without this the entries would no
        // longer pair up as start and end, and the run would merge with the next row's.
        if (mask[y * width + width - 1] != 0) runs.runs.push_back(width);
    }
    // The closing entry makes row_runs one longer than the number of rows, so row y spans
    // row_runs[y] to row_runs[y + 1] for the last row too.
    runs.row_runs.push_back(runs.runs.size());
    return runs;
}

TEST(SourceMasks, RunsOfOneColourEndAnywhere) {
    // Runs of every length from 1 to 40, over more than one tick block: each pixel's verdict is the
    // one it has on its own.
    const Rgba image = colour_runs(1000, 3, 40);
    auto r = source_request(image);
    std::vector<std::uint8_t> strict;
    std::vector<std::uint8_t> lenient;
    for (std::size_t p = 0; p < image.width * image.height; ++p) {
        Rgba one(1, 1);
        const std::uint8_t* c = &image.bytes[4 * p];
        one.set(0, 0, c[0], c[1], c[2], c[3]);
        strict.push_back(stages(source_request(one)).mask[0]);
        lenient.push_back(stages(source_request(one), true).mask[0]);
    }
    // If both thresholds gave the same mask, a mix-up of strict and lenient further down would go
    // unnoticed.
    ASSERT_NE(strict, lenient) << "the pale ink tells the thresholds apart";
    const auto runs_of = [&](const std::vector<std::uint8_t>& mask) { return mask_runs(mask, image.width); };
    // The flag goes to stages as `lenient`. The request keeps its minimum feature of 0, so no
    // component is removed and the final mask can be compared with the bare threshold verdicts.
    for (const bool artwork : {false, true}) {
        const StageMasks out = stages(r, artwork);
        const auto& expected = artwork ? lenient : strict;
        EXPECT_EQ(out.mask, expected);
        EXPECT_EQ(out.runs.runs, runs_of(expected).runs);
        EXPECT_EQ(out.runs.row_runs, runs_of(expected).row_runs);
    }
    PreparationBudget budget{make_cancel_flag(), 1};
    // One call yields both masks with their runs, and they have to agree with what the two
    // separate stage runs gave.
    auto both = threshold_source_masks(r, budget);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->strict, strict);
    EXPECT_EQ(both->lenient, lenient);
    EXPECT_EQ(both->strict_runs.runs, runs_of(strict).runs);
    EXPECT_EQ(both->lenient_runs.runs, runs_of(lenient).runs);
}

// Each pixel's strict and lenient verdicts, from a source of that pixel alone (one per colour).
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> verdicts_one_by_one(const Rgba& image) {
    // Remembers the strict and lenient verdict for each colour. The images passed in use at most
    // five colours, so ten one-pixel runs cover hundreds of thousands of pixels.
    std::map<std::uint32_t, std::pair<std::uint8_t, std::uint8_t>> of_colour;
    std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> out;
    for (std::size_t p = 0; p < image.width * image.height; ++p) {
        const std::uint8_t* c = &image.bytes[4 * p];
        std::uint32_t key;
        // The four bytes are copied into an integer in the machine's own byte order. The key is
        // only compared with other keys made the same way, so that order does not matter.
        std::memcpy(&key, c, 4);
        auto found = of_colour.find(key);
        if (found == of_colour.end()) {
            Rgba one(1, 1);
            one.set(0, 0, c[0], c[1], c[2], c[3]);
            found = of_colour.emplace(key, std::pair{stages(source_request(one)).mask[0],
                                                     stages(source_request(one), true).mask[0]}).first;
        }
        out.first.push_back(found->second.first);
        out.second.push_back(found->second.second);
    }
    return out;
}

// A source large enough to be read in ranges on several threads: its masks and runs are the pixels'
// own, whatever lies on either side of a range's first pixel (ink after ink, ink after paper, paper
// after ink, ink only the lenient threshold keeps against ink both keep), and where no thread can
// be started the calling thread reads every range. The ranges are those the pass cuts for this
// machine's processors.
TEST(SourceMasks, LargeSourcesReadInRangesAreThePixelsOwn) {
    const std::uint8_t ink[] = {0, 0, 0, 255};
    const std::uint8_t paper[] = {255, 255, 255, 255};
    const std::uint8_t pale[] = {150, 150, 150, 255};
    const std::pair<const std::uint8_t*, const std::uint8_t*> sides[] = {
        {ink, ink}, {ink, paper}, {paper, ink}, {pale, ink}, {ink, pale}, {paper, paper}};
    const std::size_t kinds = std::size(sides);
    // The sizes hold 300,000 and 262,211 pixels. The second is just over 4 x 65,536 = 262,144, and
    // its width of 997 makes it unlikely that a range begins where a row does.
    for (const auto& [width, height] : {std::pair<std::size_t, std::size_t>{1000, 300}, {997, 263}}) {
        const std::size_t pixels = width * height;
        // This has to be the cut the pass itself makes. With other arguments the colours painted
        // below would lie away from the real range starts, and the test would pass without trying
        // them. If there is just one range, nothing is painted.
        const std::vector<ItemRange> ranges = cut_into_ranges(pixels, item_workers(pixels, std::size_t{1} << 16));
        // Each turn shifts the pairs by one, so over the six turns every range start meets every
        // pair: the start of range 1 sees sides[1] first and sides[0] last.
        for (std::size_t turn = 0; turn < kinds; ++turn) {
            Rgba image = colour_runs(width, height, 40);
            for (std::size_t k = 1; k < ranges.size(); ++k) {
                const auto [before, after] = sides[(k + turn) % kinds];
                // Two pixels are painted on either side of the start. For a range beginning at
                // 75,000, pixels 74,998 and 74,999 take `before`, and 75,000 and 75,001 take
                // `after`.
                for (std::size_t p = ranges[k].begin - 2; p < ranges[k].begin + 2; ++p) {
                    const std::uint8_t* c = p < ranges[k].begin ? before : after;
                    image.set(p % width, p / width, c[0], c[1], c[2], c[3]);
                }
            }
            const auto [strict, lenient] = verdicts_one_by_one(image);
            const auto r = source_request(image);
            PreparationBudget budget{make_cancel_flag(), 1};
            auto both = threshold_source_masks(r, budget);
            ASSERT_TRUE(both);
            EXPECT_EQ(both->strict, strict) << width << " x " << height << ", turn " << turn;
            EXPECT_EQ(both->lenient, lenient) << width << " x " << height << ", turn " << turn;
            EXPECT_EQ(both->strict_runs.runs, mask_runs(strict, width).runs) << turn;
            EXPECT_EQ(both->strict_runs.row_runs, mask_runs(strict, width).row_runs) << turn;
            EXPECT_EQ(both->lenient_runs.runs, mask_runs(lenient, width).runs) << turn;
            // Ticks follow the pixel count rounded up to whole blocks, however many ranges share
            // the work. A tick total that depended on the range count would vary between machines.
            EXPECT_EQ(budget.counter, 1 + (pixels + kPreparationTickBlock - 1) / kPreparationTickBlock);
            for (const bool artwork : {false, true}) {
                const StageMasks out = stages(r, artwork);
                EXPECT_EQ(out.mask, artwork ? lenient : strict) << turn;
                EXPECT_EQ(out.runs.runs, mask_runs(artwork ? lenient : strict, width).runs) << turn;
            }
            // The run with threads refused is made on the first turn only, so once for each image
            // size.
            if (turn != 0) continue;
#if !defined(__SANITIZE_THREAD__)  // its child would be stopped as soon as it starts a thread
            // Assertions made in a child process would not reach this test's results, so the
            // lambda answers with a number. Its own codes 6 to 8 stay clear of 2 to 4, which the
            // message below gives to the helper's failures.
            const int code = exit_code_where_threads_are_refused([&] {
                PreparationBudget refused{make_cancel_flag(), 1};
                auto alone = threshold_source_masks(r, refused);
                if (!alone) return 6;
                if (alone->strict != strict || alone->lenient != lenient) return 7;
                if (alone->lenient_runs.runs != mask_runs(lenient, width).runs) return 8;
                return 0;
            });
            EXPECT_EQ(code, 0) << "2: a failure thrown, 3: no limit set, 4: a thread started, 6: a failure "
                                  "answered, 7: other masks, 8: other runs";
#endif
        }
    }
}

// The thresholds an upload's reader takes as the bytes arrive stand for the pixels' own, whatever
// the pieces (split pixels, short runs, runs across pieces), with the same ticks; when they cannot
// (other settings at the finish, a piece it did not see, verdicts changing too often to keep), the
// pixels are thresholded again.
TEST(SourceMasks, ReceivedThresholdsStandForThePixels) {
    struct Case {
        const char* name;
        Rgba image;
        std::size_t piece;
        double finish_threshold;  // the request's at the finish; the declaration's is 128
        // Leaves the reader short by `piece` bytes at the end, while the request at the finish
        // still carries every pixel.
        bool skip_last_piece;
    };
    // Black goes on the even pixels only. The width is even, so the last pixel of a row and the
    // first of the next differ too, which makes 4096 runs of one pixel.
    Rgba noise(64, 64);  // a colour change at every pixel
    for (std::size_t p = 0; p < 64 * 64; p += 2) noise.set(p % 64, p / 64, 0, 0, 0);
    // Pieces of 7 and 4099 bytes both leave 3 when divided by 4, so successive pieces begin at
    // every position within a pixel. Pieces of 64 bytes hold 16 whole pixels, and 12,000 bytes is
    // the entire 500 x 6 image.
    const Case cases[] = {
        {"single bytes", colour_runs(100, 30, 40), 1, 128, false},
        {"pieces splitting pixels", colour_runs(100, 30, 40), 7, 128, false},
        {"whole pixels", colour_runs(100, 30, 40), 64, 128, false},
        {"long runs across pieces", colour_runs(500, 60, 3000), 4099, 128, false},
        {"one piece", colour_runs(500, 6, 40), 12'000, 128, false},
        {"other settings at the finish", colour_runs(100, 30, 40), 64, 150, false},
        {"a piece not seen", colour_runs(100, 30, 40), 64, 128, true},
        {"noise", noise, 1000, 128, false},
    };
    for (const Case& c : cases) {
        SourcePreparationRequest declared = source_request(c.image);
        declared.rgba.clear();  // a declaration carries no pixels
        SourcePreparationRequest r = source_request(c.image);
        // The reader was declared with 128. At 150 the palette colour of luminance 144.3 turns
        // from paper into strict ink, so verdicts kept from the declaration would give a visibly
        // wrong mask.
        r.settings.threshold = c.finish_threshold;
        for (const bool lenient : {false, true}) {
            auto reader = make_received_threshold_reader(declared);
            ASSERT_TRUE(reader) << c.name;
            const std::span<const std::uint8_t> bytes(r.rgba);
            // With a piece left out, a 100 x 30 image stops at 12,000 - 64 = 11,936 bytes, 16
            // pixels short of the end.
            const std::size_t end = c.skip_last_piece ? bytes.size() - c.piece : bytes.size();
            for (std::size_t at = 0; at < end; at += c.piece) reader->read(bytes.subspan(at, std::min(c.piece, end - at)));
            // Two budgets starting from the same counter, so that the ticks with and without the
            // reader can be compared directly.
            PreparationBudget plain{make_cancel_flag(), 1};
            PreparationBudget received{make_cancel_flag(), 1};
            auto expected = run_source70y_stages(r, lenient, plain);
            auto out = run_source70y_stages(r, lenient, received, reader.get());
            ASSERT_TRUE(expected && out) << c.name;
            EXPECT_EQ(out->mask, expected->mask) << c.name << (lenient ? ", lenient" : "");
            EXPECT_EQ(out->runs.runs, expected->runs.runs) << c.name;
            EXPECT_EQ(out->runs.row_runs, expected->runs.row_runs) << c.name;
            EXPECT_EQ(received.counter, plain.counter) << c.name;
            // Two empty masks would also be equal; this makes sure there was ink to agree on.
            EXPECT_NE(count_set(expected->mask), 0u) << c.name;
        }
        // A new reader takes all bytes in one piece and serves the pass that wants both masks at
        // once. The two calls share a budget because their ticks are not compared here.
        auto reader = make_received_threshold_reader(declared);
        reader->read(r.rgba);
        PreparationBudget budget{make_cancel_flag(), 1};
        auto both = threshold_source_masks(r, budget, reader.get());
        auto expected = threshold_source_masks(r, budget);
        ASSERT_TRUE(both && expected);
        EXPECT_EQ(both->strict, expected->strict) << c.name;
        EXPECT_EQ(both->lenient, expected->lenient) << c.name;
        EXPECT_EQ(both->lenient_runs.runs, expected->lenient_runs.runs) << c.name;
    }
    SourcePreparationRequest refused = source_request(Rgba(10, 10));
    refused.rgba.clear();
    refused.settings.threshold = 300;
    // The factory answers with nothing for settings that are refused, so its result has to be
    // checked before bytes are read into it.
    EXPECT_FALSE(make_received_threshold_reader(refused)) << "a declaration the finish would refuse";
}

// The colour runs an upload's reader records for the labelling are the pixels' own runs, whatever
// the pieces and whatever threshold the finish asks for; none when it missed a piece or the colours
// change too often to keep, and they are handed out once.
TEST(SourceMasks, ReceivedColourRunsAreThePixelsRuns) {
    // Builds the reference pixel by pixel. Three pixels coloured A, A, B give pixels 3, starts {0,
    // 2} and keys {A, B}. Starts count through the whole image and a run may pass a row's end,
    // unlike the runs of mask_runs. The test for i == 0 also keeps back() away from an empty
    // vector.
    const auto runs_of = [](const SourcePreparationRequest& r) {
        ColorRuns runs;
        runs.pixels = r.rgba.size() / 4;
        for (std::size_t i = 0; i < runs.pixels; ++i) {
            std::uint32_t key;
            std::memcpy(&key, r.rgba.data() + 4 * i, 4);
            if (i == 0 || key != runs.keys.back()) {
                runs.starts.push_back(static_cast<std::uint32_t>(i));
                runs.keys.push_back(key);
            }
        }
        return runs;
    };
    struct Case {
        const char* name;
        Rgba image;
        std::size_t piece;
        double finish_threshold;
        bool skip_last_piece;
        // Whether the reader is expected to still have its colour runs at the end.
        bool kept;
    };
    Rgba noise(64, 64);
    for (std::size_t p = 0; p < 64 * 64; p += 2) noise.set(p % 64, p / 64, 0, 0, 0);
    // Two dark colours in turn: the threshold's verdict never changes, so only the runs' own limit
    // can give them up.
    Rgba speckle(64, 64);
    for (std::size_t p = 0; p < 64 * 64; ++p) {
        const std::uint8_t v = p % 2 == 0 ? 10 : 20;
        speckle.set(p % 64, p / 64, v, v, v);
    }
    Rgba plain(300, 200);  // one colour: a single run
    // Other settings at the finish do not cost the runs, since they record colours and not
    // verdicts; the same case in the test above makes the masks be computed again.
    const Case cases[] = {
        {"pieces splitting pixels", colour_runs(100, 30, 40), 7, 128, false, true},
        {"long runs across pieces", colour_runs(500, 60, 3000), 4099, 128, false, true},
        {"other settings at the finish", colour_runs(100, 30, 40), 64, 150, false, true},
        {"one colour", plain, 4096, 128, false, true},
        {"a piece not seen", colour_runs(100, 30, 40), 64, 128, true, false},
        {"noise", noise, 1000, 128, false, false},
        {"two dark colours in turn", speckle, 1000, 128, false, false},
    };
    for (const Case& c : cases) {
        SourcePreparationRequest declared = source_request(c.image);
        declared.rgba.clear();
        SourcePreparationRequest r = source_request(c.image);
        r.settings.threshold = c.finish_threshold;
        auto reader = make_received_threshold_reader(declared);
        ASSERT_TRUE(reader) << c.name;
        const std::span<const std::uint8_t> bytes(r.rgba);
        const std::size_t end = c.skip_last_piece ? bytes.size() - c.piece : bytes.size();
        for (std::size_t at = 0; at < end; at += c.piece) reader->read(bytes.subspan(at, std::min(c.piece, end - at)));
        PreparationBudget budget{make_cancel_flag(), 1};
        ASSERT_TRUE(run_source70y_stages(r, false, budget, reader.get())) << c.name;  // the finish reads the masks first
        auto runs = received_color_runs(reader.get(), r);
        // Stops the test when the runs are there or missing against expectation, so the
        // comparisons below run only on runs that were meant to be kept.
        ASSERT_EQ(runs != nullptr, c.kept) << c.name;
        if (!runs) continue;
        const ColorRuns expected = runs_of(r);
        EXPECT_EQ(runs->pixels, expected.pixels) << c.name;
        EXPECT_EQ(runs->starts, expected.starts) << c.name;
        EXPECT_EQ(runs->keys, expected.keys) << c.name;
        // The first call gave the runs away, so a second one for the same request finds none.
        EXPECT_FALSE(received_color_runs(reader.get(), r)) << c.name << ": handed out once";
    }
    SourcePreparationRequest other = source_request(colour_runs(100, 30, 40));
    auto reader = make_received_threshold_reader(other);
    reader->read(other.rgba);
    SourcePreparationRequest taller = source_request(colour_runs(100, 31, 40));
    // The reader has seen its 100 x 30 image in full, so it is the height of 31 in the request
    // that makes the runs unusable. Without a reader the answer is likewise none.
    EXPECT_FALSE(received_color_runs(reader.get(), taller)) << "another shape";
    EXPECT_FALSE(received_color_runs(nullptr, other));
}

TEST(SourceMasks, WhitePaperIsBackgroundWhenIgnored) {
    Rgba image(3, 1);
    image.set(0, 0, 200, 250, 210);  // smallest channel 200
    image.set(1, 0, 199, 250, 250);
    image.set(2, 0, 0, 0, 0);
    auto r = source_request(image);
    // At 255 every luminance counts as ink, so only the white rule can turn a pixel into
    // background. A pixel is white when its smallest channel is at least `white`: 200 qualifies
    // and 199 does not, even with both other channels at 250.
    r.settings.threshold = 255;
    r.settings.ignore_white = true;
    r.settings.white = 200;
    EXPECT_EQ(stages(r).mask, (std::vector<std::uint8_t>{0, 1, 1}));
    r.settings.white = 0;  // every pixel is white
    EXPECT_EQ(count_set(stages(r).mask), 0u);
    r.settings.ignore_white = false;
    EXPECT_EQ(count_set(stages(r).mask), 3u);
}

TEST(SourceMasks, SilhouetteFillsEnclosedBackground) {
    Rgba image(20, 20);
    image.paint(testing::ring(10, 10, 4, 8));
    auto r = source_request(image);
    r.trace = true;
    // Counted before the mode changes, as the measure for the fill: the traced `initial` mask must
    // still have this count, which shows that it is taken before the fill.
    const std::size_t ring_pixels = count_set(stages(r).mask);
    r.mode = "silhouette";
    auto filled = stages(r);
    EXPECT_GT(count_set(filled.mask), ring_pixels);
    EXPECT_EQ(testing::count_components(filled.mask, 20, true), 1u) << "only the outside stays background";
    ASSERT_TRUE(filled.initial && filled.before_small);
    EXPECT_EQ(count_set(*filled.initial), ring_pixels);
    EXPECT_EQ(*filled.before_small, filled.mask) << "the copy is taken after the fill";

    // Transparent everywhere: empty, also as a silhouette (the whole border is background).
    Rgba clear(6, 5);
    for (std::size_t y = 0; y < 5; ++y)
        for (std::size_t x = 0; x < 6; ++x) clear.set(x, y, 0, 0, 0, 0);
    auto t = source_request(clear);
    t.mode = "silhouette";
    EXPECT_EQ(count_set(stages(t).mask), 0u);

    // Ink along the whole border: everything becomes foreground.
    Rgba frame(6, 5);
    // The border has 30 - 4 x 3 = 18 pixels. It encloses the other 12, so the silhouette covers
    // all 30 while the outline keeps 18.
    frame.paint([](double x, double y) { return x < 1 || y < 1 || x > 5 || y > 4; });
    auto f = source_request(frame);
    f.mode = "silhouette";
    EXPECT_EQ(count_set(stages(f).mask), 30u);
    f.mode = "outline";
    EXPECT_EQ(count_set(stages(f).mask), 18u);
}

TEST(SourceMasks, TraceCopiesOnlyOnRequest) {
    Rgba image(4, 4);
    image.set(1, 1, 0, 0, 0);
    auto r = source_request(image);
    auto plain = stages(r);
    EXPECT_FALSE(plain.initial);
    EXPECT_FALSE(plain.before_small);
    r.trace = true;
    r.settings.min_feature = 4;  // removes the speck
    auto traced = stages(r);
    ASSERT_TRUE(traced.initial && traced.before_small);
    // The speck is in both copies but not in the final mask, so `before_small` is taken ahead of
    // the removal of small components.
    EXPECT_EQ(count_set(*traced.initial), 1u);
    EXPECT_EQ(count_set(*traced.before_small), 1u);
    EXPECT_EQ(count_set(traced.mask), 0u);
}

// `min_feature` acts as a diameter: a component goes when it has fewer pixels than pi x
// (min_feature x pixels_per_mm / 2)^2. Both factors count, so 0.5 at 2 pixels per mm is a disc one
// pixel across.
TEST(SourceMasks, SmallComponentsAgainstTheMinimumFeatureDisc) {
    // Components of 1, 2, 3 and 4 pixels, far apart.
    Rgba image(20, 3);
    image.set(0, 1, 0, 0, 0);
    image.set(4, 1, 0, 0, 0);
    image.set(5, 1, 0, 0, 0);
    for (std::size_t x = 9; x < 12; ++x) image.set(x, 1, 0, 0, 0);
    for (std::size_t x = 15; x < 19; ++x) image.set(x, 1, 0, 0, 0);
    struct Case {
        double pixels_per_mm;
        double min_feature;
        std::string mask_row;
    };
    const Case cases[] = {
        {1, 0, "#...##...###...####."},
        {2, 0.5, "#...##...###...####."},  // area pi x 0.5^2 = 0.785: nothing goes
        {1, 1.2, "....##...###...####."},  // area 1.13: the speck goes
        {1, 2, "...............####."},    // area pi: 1, 2 and 3 pixels go, 4 stay
    };
    for (const Case& c : cases) {
        auto r = source_request(image, c.pixels_per_mm);
        r.settings.min_feature = c.min_feature;
        const auto mask = stages(r).mask;
        // The image is 20 wide and its ink lies in the middle row, which is bytes 20 to 39 of the
        // mask.
        EXPECT_EQ(mask_text(std::vector<std::uint8_t>(mask.begin() + 20, mask.begin() + 40), 20), c.mask_row)
            << c.pixels_per_mm << " " << c.min_feature;
    }
}

TEST(SourceMasks, StagesTickPerBlockAndStopOnCancel) {
    Rgba image(50, 50);  // 2500 pixels: 3 threshold blocks
    image.set(3, 3, 0, 0, 0);
    auto r = source_request(image);
    PreparationBudget budget{make_cancel_flag(), 1};
    ASSERT_TRUE(run_source70y_stages(r, false, budget));
    EXPECT_EQ(budget.counter, 4u) << "minimum feature 0 skips the component stage";
    r.settings.min_feature = 2;
    // Set back by hand because the budget is reused and goes on counting from where the last call
    // stopped.
    budget.counter = 1;
    ASSERT_TRUE(run_source70y_stages(r, false, budget));
    EXPECT_EQ(budget.counter, 1u + 3 + 3 + 1) << "threshold, component scan, one component";

    auto distance = chamfer_distance_field(std::vector<std::uint8_t>(2500, 1), 50, 50, budget);
    ASSERT_TRUE(distance);
    // The distance field continues on the same counter: 8 from the stages plus 3 x 50 rows.
    EXPECT_EQ(budget.counter, 8u + 150) << "three ticks per row";

    raise_cancel_flag(budget.cancel);
    // Both reasons to stop now hold at once, the raised flag and a counter past the limit, so the
    // error text shows which of them is looked at first.
    budget.counter = kPreparationWorkLimit + 5;
    auto cancelled = run_source70y_stages(r, false, budget);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Native preparation cancelled") << "cancellation is reported before the limit";
}

// The index is y x width + x, so 4 is the centre of a 3 x 3 image and 12 that of a 5 x 5 one. A
// foreground pixel next to background has distance 1, and the block's centre is two straight steps
// away. The last mask has no background at all, yet its corner gives 1, so the area outside the
// image counts as background.
TEST(SourceMasks, DistanceOfSmallShapes) {
    struct Case {
        const char* name;
        testing::TextMask mask;
        std::size_t index;
        float distance;
    };
    const Case cases[] = {
        {"lone pixel", testing::text_mask({"...", ".#.", "..."}), 4, 1.0f},
        {"centre of a 3x3 block", testing::text_mask({".....", ".###.", ".###.", ".###.", "....."}), 12, 2.0f},
        {"image corner", testing::text_mask({"###", "###", "###"}), 0, 1.0f},
    };
    for (const Case& c : cases) {
        PreparationBudget budget{make_cancel_flag(), 1};
        auto d = chamfer_distance_field(c.mask.bytes, c.mask.width, c.mask.height, budget);
        ASSERT_TRUE(d);
        EXPECT_EQ((*d)[c.index], c.distance) << c.name;
    }
}

}  // namespace
}  // namespace corv
