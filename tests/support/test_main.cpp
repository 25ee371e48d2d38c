// The test programs' main: GoogleTest with thread-safe death tests, and a line for CTest when a
// run's tests all skipped.
#include <gtest/gtest.h>

#include <stdio.h>

namespace {

// CTest runs a suite a process and marks the process skipped when its output holds this line; it
// is printed only when tests ran, none passed and nothing failed, so it never hides a failure.
class AllSkippedLine : public testing::EmptyTestEventListener {
    void OnTestProgramEnd(const testing::UnitTest& unit) override {
        if (unit.Passed() && unit.test_to_run_count() > 0 && unit.successful_test_count() == 0 &&
            unit.skipped_test_count() == unit.test_to_run_count()) {
            printf("qv_test_main: every test of this run skipped\n");
            fflush(stdout);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Death tests fork and re-run the test from the start, so threads made before the death
    // statement cannot leave locks held in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new AllSkippedLine);
    return RUN_ALL_TESTS();
}
