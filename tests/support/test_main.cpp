// The test programs' main: GoogleTest with thread-safe death tests, a folder for the process's
// test folders, and a line for CTest when a run's tests all skipped.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "support/test_temp_dir.h"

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
    // The folders the tests make go in one of this process's, removed at the end: a death test's
    // child (a new process of this program) inherits the variable and makes its folders there too.
    // Like /tmp it is open to every user and sticky, for the tests that drop to another user.
    TestTempDir root;
    const char* inherited = getenv("QV_TEST_TEMP_ROOT");
    if (!(inherited && inherited[0]) && root.make("qv_test") && chmod(root.c_str(), 01777) == 0)
        setenv("QV_TEST_TEMP_ROOT", root.c_str(), 1);
    return RUN_ALL_TESTS();
}
