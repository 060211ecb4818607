// Outline preparation's exact results pinned by digest: the mask, the reinforced field, the rings
// traced in it and the prepared contours with their classes and measurements, for a letter-like
// design and seeded random images of odd sizes. The preparation's fast paths (pixels taken four or
// eight at a time, index steps away from the border) must give these bytes exactly.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "common/splitmix64.hpp"
#include "mask_fixtures.hpp"
#include "outline/level_rings.hpp"
#include "outline/mask_distance.hpp"
#include "outline/mask_preprocess.hpp"
#include "outline/mask_threshold.hpp"
#include "outline/thin_strokes.hpp"

namespace corv {
namespace {

struct Bytes {
    std::vector<std::uint8_t> out;
    template <class T>
    void put(const T& v) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        out.insert(out.end(), p, p + sizeof v);
    }
    void put_ring(const Ring& r) {
        put(r.size());
        for (const OutlinePoint& q : r) put(q.x), put(q.y);
    }
    void put_contours(const std::vector<PreparedContour>& list) {
        put(list.size());
        for (const PreparedContour& c : list) {
            put_ring(c.points);
            put(c.holes.size());
            for (const Ring& h : c.holes) put_ring(h);
            put(c.contourClass);
            put(c.depth);
            for (double v : {c.parentArea, c.perimeter, c.area, c.compactness, c.bboxWidth, c.bboxHeight,
                             c.maxInnerDistance})
                put(v);
            put(c.reinstated);
            put(c.sourceRing != nullptr);
            if (c.sourceRing) put_ring(*c.sourceRing);
            put(c.sourceHoles ? c.sourceHoles->size() : std::size_t{0});
        }
    }
};

// Ink of several greys and colours, paper, and alphas either side of the transparency limit, in
// blobs (so runs of equal pixels occur) with single pixels of noise.
std::vector<std::uint8_t> seeded_image(std::uint64_t w, std::uint64_t h, std::uint64_t seed, bool clear_background) {
    SplitMix64 random(seed);
    test::Mask blobs(w, h);
    const std::uint64_t count = 3 + random.next() % 6;
    for (std::uint64_t b = 0; b < count; ++b) {
        const double r = 1.5 + static_cast<double>(random.next() % 20);
        blobs.disc(static_cast<double>(random.next() % w), static_cast<double>(random.next() % h), r,
                   static_cast<std::uint8_t>(1 + b % 4));
    }
    blobs.box(random.next() % w, random.next() % h, w, h / 2 + 2 < h ? h / 2 + 2 : h, 1);  // a bar, often thin
    static constexpr std::uint8_t kInk[5][4] = {
        {255, 255, 255, 255}, {20, 20, 20, 255}, {200, 40, 40, 255}, {250, 252, 251, 49}, {120, 130, 125, 255}};
    std::vector<std::uint8_t> rgba(w * h * 4);
    for (std::size_t i = 0; i < w * h; ++i) {
        std::uint8_t* p = rgba.data() + i * 4;
        std::memcpy(p, kInk[blobs.bits[i]], 4);
        if (blobs.bits[i] == 0 && clear_background) p[3] = random.next() % 3 == 0 ? 48 : 0;
        if (random.next() % 29 == 0) {
            const std::uint64_t v = random.next();
            for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
    }
    return rgba;
}

TEST(OutlinePreparation, StagesAndContoursKeepTheirPinnedDigests) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> rgba;
        std::uint64_t w, h;
        double frameWidth, frameHeight, hole, pitch;
        const char* stages;    // mask, reinforced field and the rings traced in it
        const char* contours;  // prepare_outline_contours: final and source contours
    };
    const Case cases[] = {
        {"letter design", test::letter_mask(300).rgba(), 300, 300, 30, 30, 3.0, 3.6, 
         "d958968ae81fbfedead4e8ff47580f55c918a1e6e087b17816fe8c198626b778",
         "c73aaa22b1a183743172b98acc41cfc34e53dc2685dcd38d0f211bffbf72992e"},
        {"clear background", seeded_image(157, 93, 20270101, true), 157, 93, 31.4, 18.6, 2.0, 2.4, 
         "f00107f558d5bf899c8027cc439287ca89bede8a3f555619c24ac6664f6c9474",
         "91c24029781994534ec851823910424c697773c6777f4d0c5d47c2e590ebb008"},
        {"paper background", seeded_image(61, 203, 7, false), 61, 203, 12.2, 40.6, 1.5, 1.8, 
         "60298bae947c014c08ea5e2bd25a38c66aafa7b59558ab910d994c213f18d563",
         "24b42a663379b54f27c333fac454467bf9a2180d4aa0d181cd502e18e27b0c3c"},
        {"coarse pixels", seeded_image(97, 101, 99, true), 97, 101, 97, 101, 3.0, 3.6, 
         "3674e25c1750fc98323c230d6d3ed4f34bbfb826d71d42feca15cf7334dc0d37",
         "863e2fc0b5aa23a1736a6d877c13bf9399fd13a43593d0992b7e7b16c4aa1b51"},
        {"a few pixels", seeded_image(9, 7, 3, false), 9, 7, 4.5, 3.5, 1.0, 1.2, 
         "25cb8f1344de055457c8cb0c213afaf37fe3dbebc95ad2e19a8bb0b1769a67d1",
         "105aea16c279abd4cfa2f56afda909d20e2a378cbb70863c6c776e1586462fc2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> mask = binarize_outline_mask(c.rgba, c.w, c.h, 180, false);
        const std::vector<double> field = distance_transform_mask(mask, c.w, c.h);
        const PrepareLevels levels = prepare_levels(c.w, c.h, c.frameWidth, c.frameHeight, c.hole);
        const std::vector<double> reinforced =
            reinforce_thin_strokes(mask, field, c.w, c.h, levels.innerLevel, levels.pixelsPerMm);
        Bytes stages;
        stages.out = mask;
        for (double v : reinforced) stages.put(v);
        for (const Ring& r : extract_level_rings(reinforced, c.w, c.h, c.frameWidth, c.frameHeight, levels.innerLevel,
                                                 levels.margin))
            stages.put_ring(r);
        const PreparedOutline out =
            prepare_outline_contours(c.rgba, c.w, c.h, c.frameWidth, c.frameHeight, c.hole, c.pitch);
        Bytes contours;
        contours.put_contours(out.contours);
        contours.put_contours(out.sourceContours);
        EXPECT_EQ(sha256_hex(stages.out), c.stages);
        EXPECT_EQ(sha256_hex(contours.out), c.contours);
    }
}

}  // namespace
}  // namespace corv
