// A GoogleTest case that always skips with a reason, for the test of the
// test command's list of skipped tests (skip_report.sh).
#include <gtest/gtest.h>

TEST(SkipFixture, SkipsWithAReason) {
    GTEST_SKIP() << "needs a thing this machine lacks";
}
