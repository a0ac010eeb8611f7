/*
 * Drives a settable 32-bit tick source across its wrap: -6 counts as 2^32-6, a later 6 adds a 2^32
 * wrap offset, and clearing the source zeroes it.
 */
#include <gtest/gtest.h>

#include "TickCounter.h"

using namespace bv5;

TEST(TickCounter, CountsPastTheWrapOfTheSource) {
    std::int32_t reading = -6;
    SetTickSource([&] { return reading; });
    EXPECT_EQ(GetTickCount64(), 4294967290LL);
    reading = 6;
    EXPECT_EQ(GetTickCount64(), 4294967302LL);
    EXPECT_EQ(TickState().TickWrapOffset, 4294967296LL);
    reading = 7;
    EXPECT_EQ(GetTickCount64(), 4294967303LL);
    SetTickSource(nullptr);
    EXPECT_EQ(TickState().TickWrapOffset, 0);
}
