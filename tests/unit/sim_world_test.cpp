#include <gtest/gtest.h>

#include "platform/audio/sim/SimWorld.h"

TEST(SimWorld, DemoWorldParses) {
    SimWorld world;
    std::string error;
    EXPECT_TRUE(parseSimWorld(simDemoWorld(), "demo", world, error)) << error;
}
