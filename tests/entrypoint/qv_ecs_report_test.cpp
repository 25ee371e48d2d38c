// --ecs-report: the engine turns on the scheduling report of the world flushed last. The ECS
// application flushes one world on every lane each frame and prints the report's state at
// shutdown, where destroying the world prints the open window of a printing report.
#include <gtest/gtest.h>

#include "entrypoint/app_run.h"

namespace {

struct QvEcsReport : AppRunTest {};

TEST_F(QvEcsReport, the_option_turns_on_the_last_flushed_worlds_report) {
    struct Case {
        const char* args;
        const char* state;
        bool printed;
    } cases[] = {
        {" --no-gpu --fixed-dt --quit-after 6 --lanes 2 --ecs-report", "app: ecs report measuring, printing on", true},
        {" --no-gpu --fixed-dt --quit-after 6 --lanes 2", "app: ecs report off, printing off", false},
    };
    for (const Case& c : cases) {
        AppRun run = app_run(std::string(QV_ECS_APP) + c.args);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_TRUE(has(run, c.state)) << c.args << "\n" << run.output;
        EXPECT_EQ(has(run, "ecs report: "), c.printed) << c.args << "\n" << run.output;
        if (c.printed) {
            EXPECT_TRUE(has(run, "  move (multi): rows ")) << run.output;
        }
    }
}

}  // namespace
