// The plane storage: blocks a thread's planes let go of come back to its next plane of the same
// size while a reuse scope is open, value-initialised planes still start at zero, and planes may
// outlive the scope that made them.

#include "portrait/plane_storage.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "portrait/portrait_planes.hpp"

namespace corv {
namespace {

TEST(PlaneStorage, AScopeHandsBackItsBlocksBySizeAndNewPlanesStillStartAtZero) {
    const PlaneReuse reuse;
    const float* float_block = nullptr;
    const std::uint8_t* byte_block = nullptr;
    {
        FloatPlane f(kPortraitPlaneSize, 7.5f);
        BytePlane b(kPortraitPlaneSize, 9);
        float_block = f.data();
        byte_block = b.data();
    }
    // A plane of other bytes never takes a kept block.
    const FloatPlane half(kPortraitPlaneSize / 2);
    EXPECT_NE(half.data(), float_block);
    EXPECT_NE(static_cast<const void*>(half.data()), static_cast<const void*>(byte_block));
    const BytePlane bytes(kPortraitPlaneSize);
    const FloatPlane floats(kPortraitPlaneSize);
    EXPECT_EQ(bytes.data(), byte_block);
    EXPECT_EQ(floats.data(), float_block);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(floats.begin(), floats.end(), [](float v) { return v == 0.0f; }));
}

TEST(PlaneStorage, PlanesOutliveTheirScopeAndAnInnerScopeKeepsOnlyUntilItCloses) {
    FloatPlane kept;
    const PlaneReuse outer;
    const float* inner_block = nullptr;
    {
        const PlaneReuse inner;
        kept = FloatPlane(kPortraitPlaneSize, 2.0f);
        {
            const FloatPlane dropped(kPortraitPlaneSize, 3.0f);
            inner_block = dropped.data();
        }
        const FloatPlane again(kPortraitPlaneSize, 4.0f);
        EXPECT_EQ(again.data(), inner_block);
    }
    // The inner scope freed what it kept; the outer one holds nothing of it.
    ASSERT_EQ(kept.size(), kPortraitPlaneSize);
    EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](float v) { return v == 2.0f; }));
    const float* kept_block = kept.data();
    kept = FloatPlane();
    const FloatPlane next(kPortraitPlaneSize, 1.0f);
    EXPECT_EQ(next.data(), kept_block);
}

}  // namespace
}  // namespace corv
