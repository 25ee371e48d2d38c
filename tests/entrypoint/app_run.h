// Runs an application program of the tests as a child process and keeps what it printed; the
// fixture gives each test a session-log folder of its own and a lane plan from --lanes alone.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/memory.h"
#include "lib/proc_progress.h"
#include "os/os_env.h"
#include "os/os_pipe.h"
#include "os/os_process.h"
#include "os/os_time.h"
#include "support/test_env.h"
#include "support/test_temp_dir.h"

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
    TestTempDir data_home;
    TestEnv env;  // after the folder: XDG_DATA_HOME is put back before the folder is removed
    void SetUp() override {
        ASSERT_TRUE(data_home.make("qv_entry"));
        env.set("XDG_DATA_HOME", data_home.c_str());
        env.set("QV_LANES", nullptr);
        env.set("QV_PROGRESS", nullptr);
    }
};

// A run with a progress pipe to this process (long records, whose messages are whole): what the
// child printed, its exit code and the records it sent, in order.
struct AppRunProgress {
    AppRun run;
    std::vector<ProgressRecord> records;
};

inline AppRunProgress app_run_progress(const std::string& command) {
    AppRunProgress out{{-1, {}}, {}};
    OsEnvPair layout = qv_progress_layout_env();
    OsProcessDesc desc = {};
    desc.command_line = command.c_str();
    desc.env_pairs = &layout;
    desc.env_count = 1;
    desc.extra_pipe_var = "QV_PROGRESS";
    desc.capture = 1;
    OsProcess p = os_process_start_ex(&desc);
    EXPECT_NE(p.pid, 0) << command;
    if (!p.pid) return out;
    std::string bytes;
    u32 output_ended = 0, progress_ended = 0;
    char buf[4096];
    while (!output_ended || !progress_ended) {
        u32 n = os_pipe_read_ex(p.stdout_read, buf, sizeof buf, &output_ended);
        out.run.output.append(buf, n);
        u32 m = os_pipe_read_ex(p.extra_pipe, buf, sizeof buf, &progress_ended);
        bytes.append(buf, m);
        if (!n && !m) os_sleep_us(1000);
    }
    while (os_process_poll(&p, &out.run.exit_code)) os_sleep_us(1000);
    os_process_close(&p);
    EXPECT_EQ(bytes.size() % sizeof(ProgressRecord), 0u);
    for (size_t at = 0; at + sizeof(ProgressRecord) <= bytes.size(); at += sizeof(ProgressRecord)) {
        ProgressRecord r;
        memcpy(&r, bytes.data() + at, sizeof r);
        out.records.push_back(r);
    }
    return out;
}
