// Runs an application program of the tests as a child process and keeps what it printed; the
// fixture gives each test a session-log folder of its own and a lane plan from --lanes alone.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "lib/memory.h"
#include "os/os_process.h"
#include "support/test_env.h"

struct AppRun {
    int exit_code;
    std::string output;  // standard output and error together
};

// program and its arguments as one command line (split by the platform's argument rules).
inline AppRun app_run(const std::string& command) {
    Arena* arena = arena_create_raw(QV_MB(8), 0);
    Allocator a;
    arena_allocator(&a, arena);
    OsCmdResult r = os_cmd_run(command.c_str(), 0, &a);
    AppRun run{r.exit_code, r.output ? std::string(r.output, r.length) : std::string()};
    arena_destroy(arena);
    return run;
}

inline bool has(const AppRun& run, const std::string& text) {
    return run.output.find(text) != std::string::npos;
}

struct AppRunTest : ::testing::Test {
    TestEnv env;
    void SetUp() override {
        char dir[] = "/tmp/qv_entry_XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        env.set("XDG_DATA_HOME", dir);
        env.set("QV_LANES", nullptr);
        env.set("QV_PROGRESS", nullptr);
    }
};
