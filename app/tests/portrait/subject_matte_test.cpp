// The subject step's work around the model run: the resampling table and pass, the normalisation,
// the logit check and the matte's threshold.

#include "portrait/subject_matte.hpp"

#include "common/sha256.hpp"
#include "common/splitmix64.hpp"
#include "common/test_file_support.hpp"
#include "portrait/built_cv_provider.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace corv {
namespace {

// Three bytes per pixel without padding, so one row is 1920 bytes; the tests below use that number
// as the row stride.
constexpr std::size_t kFrameBytes = 640 * 640 * 3;

TEST(SubjectMatte, ResampleTableTakesTheTriangleFilterTaps) {
    const auto& table = subject_resample_table();
    struct Case {
        std::size_t index;
        std::uint64_t first;
        std::vector<std::int32_t> weights;
    };
    // One output pixel covers 640 / 512 = 1.25 source pixels. Output 0 is centred at 0.625, so the
    // source centres 0.5 and 1.5 weigh 1 - 0.125 / 1.25 = 0.9 and 1 - 0.875 / 1.25 = 0.3. Divided
    // by their sum they are 0.75 and 0.25, or 3145728 and 1048576 with 22 fraction bits. Output 3
    // also reaches a third source pixel, with weights 0.3, 0.9 and 0.1 over 1.3.
    const Case cases[] = {
        {0, 0, {3'145'728, 1'048'576}},
        {3, 3, {967'916, 2'903'749, 322'639}},
        {511, 638, {1'048'576, 3'145'728}},
    };
    for (const Case& c : cases) {
        const ResampleTaps& taps = table[c.index];
        EXPECT_EQ(taps.first, c.first) << c.index;
        ASSERT_EQ(taps.count, c.weights.size()) << c.index;
        for (std::size_t k = 0; k < c.weights.size(); ++k) EXPECT_EQ(taps.weights[k], c.weights[k]) << c.index;
    }
    std::size_t two = 0;
    std::size_t three = 0;
    for (const ResampleTaps& taps : table) {
        two += taps.count == 2 ? 1U : 0U;
        three += taps.count == 3 ? 1U : 0U;
        // The resampling reads first + count source pixels without a further limit in the sum
        // below, so no entry may run past the 640th.
        EXPECT_LE(taps.first + taps.count, 640U);
    }
    // The tap counts repeat every four outputs as 3, 2, 2, 3, which would give 256 of each. The
    // first and the last output each lose the tap that falls outside the frame, hence 258 and 254.
    EXPECT_EQ(two, 258U);
    EXPECT_EQ(three, 254U);
}

TEST(SubjectMatte, WhiteFrameGivesTheNormalisedMaximum) {
    // The weights of an output pixel add up to one, so resampling leaves white at 255 and the
    // result depends on the normalisation alone.
    const auto input = subject_model_input(std::vector<std::uint8_t>(kFrameBytes, 255));
    ASSERT_TRUE(input.has_value());
    ASSERT_EQ(input->size(), kSubjectInputLength);
    const float expected[3] = {2.2489083F, 2.4285715F, 2.6400001F};
    const std::size_t plane = kSubjectSide * kSubjectSide;
    for (std::size_t c = 0; c < 3; ++c) {
        // The model input is planar: all of channel 0, then channel 1, then channel 2. Checking
        // the first, an inner and the last element of each plane catches interleaved output.
        for (std::size_t p : {std::size_t{0}, plane / 2 + 17, plane - 1}) EXPECT_EQ((*input)[c * plane + p], expected[c]);
    }
}

TEST(SubjectMatte, SeededFrameResamplesToItsPinnedDigest) {
    // Guards the resampling's exact bytes (rounding, clamping, pass order) against change.
    std::vector<std::uint8_t> frame(kFrameBytes);
    SplitMix64 random(20261218);
    // Takes the top byte of each draw, one draw per byte. The digest depends on the seed, on this
    // shift and on the order of the draws.
    for (auto& byte : frame) byte = static_cast<std::uint8_t>(random.next() >> 56);
    const auto small = resample_subject_frame(frame);
    ASSERT_EQ(small.size(), kSubjectSide * kSubjectSide * 3);
    EXPECT_EQ(sha256_hex(small), "78356ed882b97ff28e8f7ec9692df17ea9ea2dbd665c40dccaf0b97f4c736604");
}

// The resampling is the table's taps summed as written, the rows first and then the columns, each
// sum rounded with 22 fraction bits and clamped to a byte: a frame of noise, one of extremes side by
// side (where rounding and clamping decide) and one of values one below a step, each byte compared.
TEST(SubjectMatte, ResamplingSumsTheTableTapsRowsFirst) {
    const auto& table = subject_resample_table();
    // Builds a reference for one pass. The stride is the distance between neighbouring samples of
    // the same channel: 3 bytes along a row, one whole output row of kSubjectSide * 3 bytes down a
    // column.
    const auto resampled = [&](auto source, std::size_t stride) {
        return [&table, source, stride](std::size_t i, std::size_t c) {
            const ResampleTaps& t = table[i];
            // Starts at half of 2^22, so the shift below rounds to nearest instead of down. Taps
            // of 0.75 and 0.25 on 255 and 0 give 191.25, plus 0.5 is 191.75, which becomes 191.
            std::int64_t acc = 1 << 21;
            for (std::size_t k = 0; k < t.count; ++k) acc += std::int64_t{t.weights[k]} * source((t.first + k) * stride + c);
            return static_cast<std::uint8_t>(std::clamp<std::int64_t>(acc >> 22, 0, 255));
        };
    };
    std::vector<std::vector<std::uint8_t>> frames(3, std::vector<std::uint8_t>(kFrameBytes));
    SplitMix64 random(7);
    for (auto& byte : frames[0]) byte = static_cast<std::uint8_t>(random.next() >> 56);
    // A checkerboard that also flips from channel to channel, so mixing up the channels changes
    // the result.
    for (std::size_t i = 0; i < kFrameBytes; ++i) frames[1][i] = ((i / 3 + i / 1920 + i % 3) % 2 == 0) ? 255 : 0;
    // 1920 is not a multiple of 7, so the 254s shift from row to row and meet different neighbours
    // in both passes.
    for (std::size_t i = 0; i < kFrameBytes; ++i) frames[2][i] = static_cast<std::uint8_t>((i % 7 == 0) ? 254 : (i % 5) * 63);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const std::vector<std::uint8_t>& frame = frames[f];
        // The intermediate image has the full 640 rows but the reduced width. It holds bytes, so
        // the first pass is rounded before the second reads it; swapping the passes could change
        // the output.
        std::vector<std::uint8_t> rows(640 * kSubjectSide * 3);
        for (std::size_t y = 0; y < 640; ++y) {
            const auto row = resampled([&](std::size_t at) { return frame[y * 1920 + at]; }, 3);
            for (std::size_t x = 0; x < kSubjectSide; ++x)
                for (std::size_t c = 0; c < 3; ++c) rows[(y * kSubjectSide + x) * 3 + c] = row(x, c);
        }
        // Here the second argument is the byte offset within a row, which covers column and
        // channel at once.
        const auto column = resampled([&](std::size_t at) { return rows[at]; }, kSubjectSide * 3);
        const std::vector<std::uint8_t> small = resample_subject_frame(frame);
        ASSERT_EQ(small.size(), kSubjectSide * kSubjectSide * 3);
        for (std::size_t y = 0; y < kSubjectSide; ++y)
            for (std::size_t b = 0; b < kSubjectSide * 3; ++b)
                ASSERT_EQ(small[y * kSubjectSide * 3 + b], column(y, b)) << "frame " << f << ", row " << y << ", byte " << b;
    }
}

// The resampling must equal the imaging library's 8-bit bilinear resize byte for byte. Compared
// directly where Debian's python3-pil is installed (./setup does not install it); the pinned digest
// above is the check that always runs.
TEST(SubjectMatte, ResamplingEqualsTheImagingLibrary) {
    const std::string python = "/usr/bin/python3";
    // Tries the import alone first, so a machine without the library skips the test instead of
    // failing it.
    if (std::system((python + " -c 'import PIL.Image' >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "python3-pil is not installed";
    }
    const test::ScratchTestFolder folder("corv-resample");
    const std::filesystem::path& dir = folder.path();

    std::vector<std::vector<std::uint8_t>> frames;
    SplitMix64 random(20261219);
    frames.emplace_back(kFrameBytes);
    for (auto& byte : frames.back()) byte = static_cast<std::uint8_t>(random.next() >> 56);
    // Extremes next to each other, where rounding and clamping decide.
    frames.emplace_back(kFrameBytes);
    for (std::size_t i = 0; i < kFrameBytes; ++i) frames.back()[i] = ((i / 3 + i / 1920) % 2 == 0) ? 255 : 0;
    // Ramps in both directions, a different one per channel.
    frames.emplace_back(kFrameBytes);
    for (std::size_t i = 0; i < kFrameBytes; ++i) {
        const std::size_t x = (i / 3) % 640;
        const std::size_t y = i / 1920;
        // Channel 0 rises from 0 to 255 across the frame and channel 1 down it; channel 2 follows
        // the diagonal and drops from 255 to 0 at every 256th step, which adds hard edges.
        frames.back()[i] = static_cast<std::uint8_t>(i % 3 == 0 ? x * 255 / 639 : i % 3 == 1 ? y * 255 / 639 : (x + y) % 256);
    }

    // The script sits in single quotes for the shell, so it may use only double quotes itself. The
    // getattr finds BILINEAR both in library versions that have the Resampling enum and in those
    // that keep it on the module.
    std::string command = python +
                          " -c 'import sys\nfrom PIL import Image\nmode = getattr(Image, \"Resampling\", Image).BILINEAR\n"
                          "for src, dst in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                          "    data = open(src, \"rb\").read()\n"
                          "    open(dst, \"wb\").write(Image.frombytes(\"RGB\", (640, 640), data).resize((512, 512), mode).tobytes())'";
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const auto source = dir / ("frame" + std::to_string(f) + ".rgb");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the command runs.
        std::ofstream(source, std::ios::binary)
            .write(reinterpret_cast<const char*>(frames[f].data()), static_cast<std::streamsize>(frames[f].size()));
        // Adds a source and a target path in turn, the order in which the script pairs its
        // arguments; one run converts all frames.
        command += " '" + source.string() + "' '" + (dir / ("small" + std::to_string(f) + ".rgb")).string() + "'";
    }
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const std::string resized = test::read_file(dir / ("small" + std::to_string(f) + ".rgb"));
        const std::vector<std::uint8_t> expected(resized.begin(), resized.end());
        const auto small = resample_subject_frame(frames[f]);
        ASSERT_EQ(expected.size(), small.size()) << f;
        std::size_t differ = 0;
        // Counts the differing bytes instead of stopping at the first, so a failure tells a stray
        // rounding from a wrong picture.
        for (std::size_t i = 0; i < small.size(); ++i) differ += small[i] != expected[i] ? 1U : 0U;
        EXPECT_EQ(differ, 0U) << "frame " << f;
    }
}

TEST(SubjectMatte, FramesOfAnotherLengthAreRefused) {
    // Empty, one byte short and one whole pixel too long: a length that is still a multiple of
    // three must be refused too.
    for (std::size_t length : {std::size_t{0}, kFrameBytes - 1, kFrameBytes + 3}) {
        const auto input = subject_model_input(std::vector<std::uint8_t>(length, 0));
        ASSERT_FALSE(input.has_value()) << length;
        EXPECT_EQ(input.error(), "Only exact640x640 RGB8 framed input is validated");
    }
}

TEST(SubjectMatte, NonFiniteLogitsAreRefused) {
    std::vector<float> logits(kSubjectOutputLength, 1.0F);
    EXPECT_TRUE(check_subject_logits(logits).has_value());
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        // The same element is overwritten in each round, so exactly one value is bad at a time. It
        // lies well inside the array, where a check of the ends alone would miss it.
        logits[12'345] = bad;
        const auto checked = check_subject_logits(logits);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), "Nonfinite subject logits refused");
    }
}

TEST(SubjectMatte, MaskIsTheMatteAtLeastOneHalf) {
    const auto entry = test::built_cv_provider().alpha512_to640;
    // A zero logit is a matte of exactly 0.5, which counts as subject.
    const auto half = finish_subject_matte(entry, std::vector<float>(kSubjectOutputLength, 0.0F));
    ASSERT_TRUE(half.has_value()) << half.error();
    ASSERT_EQ(half->matte.size(), 409'600U);
    EXPECT_TRUE(std::ranges::all_of(half->matte, [](float v) { return v == 0.5F; }));
    EXPECT_TRUE(std::ranges::all_of(half->subject_mask, [](std::uint8_t v) { return v == 1; }));

    // Background on the left half of the model's grid, subject on the right.
    std::vector<float> logits(kSubjectOutputLength);
    for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = (i % kSubjectSide) < kSubjectSide / 2 ? -6.0F : 6.0F;
    const auto split = finish_subject_matte(entry, logits);
    ASSERT_TRUE(split.has_value()) << split.error();
    for (std::size_t i = 0; i < split->matte.size(); ++i) {
        EXPECT_EQ(split->subject_mask[i], split->matte[i] >= 0.5F ? 1 : 0);
        const std::size_t x = i % 640;
        // The model's edge at column 256 of 512 lands at 320 of 640. The columns from 300 to 340
        // are left out because the enlargement blends both sides there; the comparison with the
        // matte above still covers them.
        if (x < 300 || x > 340) {
            ASSERT_EQ(split->subject_mask[i], x > 320 ? 1 : 0) << x;
        }
    }

    const auto wrong = finish_subject_matte(entry, std::vector<float>(kSubjectOutputLength - 1, 0.0F));
    EXPECT_FALSE(wrong.has_value());
}

}  // namespace
}  // namespace corv
