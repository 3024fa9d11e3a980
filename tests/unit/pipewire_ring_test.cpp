// The frames handed from the capture cycle to the playback cycle.
#ifdef MULLWICK_HAVE_PIPEWIRE

#include <gtest/gtest.h>

#include "platform/audio/pipewire/FrameRing.h"

namespace {

std::vector<float> frames(uint32_t count, float first) {
    std::vector<float> out;
    for (uint32_t i = 0; i < count; ++i) {
        out.push_back(first + float(i));
        out.push_back(-(first + float(i)));
    }
    return out;
}

TEST(PipeWireFrameRing, KeepsFramesInOrderAcrossTheWrap) {
    FrameRing ring(8);
    EXPECT_EQ(ring.capacity(), 8u);
    std::vector<float> out(16 * 2);
    float next = 0;
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(ring.write(frames(5, float(round * 5)).data(), 5), 5u);
        ASSERT_EQ(ring.read(out.data(), 8), 5u);
        for (uint32_t i = 0; i < 5; ++i) {
            EXPECT_EQ(out[2 * i], next);
            EXPECT_EQ(out[2 * i + 1], -next);
            next += 1;
        }
    }
}

TEST(PipeWireFrameRing, DropsWhatFindsNoRoomAndTrimsTheOldest) {
    FrameRing ring(6);  // rounded up to 8
    EXPECT_EQ(ring.write(frames(10, 0).data(), 10), 8u);
    EXPECT_EQ(ring.write(frames(1, 50).data(), 1), 0u);
    ring.trim(3);
    EXPECT_EQ(ring.available(), 3u);
    std::vector<float> out(8 * 2);
    ASSERT_EQ(ring.read(out.data(), 8), 3u);
    EXPECT_EQ(out[0], 5.0f);
    EXPECT_EQ(out[4], 7.0f);
    ring.trim(0);
    EXPECT_EQ(ring.read(out.data(), 8), 0u);
}

}  // namespace

#endif
