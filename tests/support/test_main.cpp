// The test programs' main: GoogleTest with thread-safe death tests.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Death tests fork and re-run the test from the start, so threads made before the death
    // statement cannot leave locks held in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
