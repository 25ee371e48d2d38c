// The GPU profiler on a real device (lavapipe with validation in CI): "gpu_prof" collects 120
// frames of GPU scopes around render passes after its 4 skipped frames, raises the profiling
// level for the capture and puts it back, and writes its three outputs; the trace is valid JSON.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_test_shutdown.h"
#include "engine/gpu/profiler/gpu_profiler.h"
#include "engine/gpu/profiler/gpu_profiler_test_util.h"
#include "engine/perf_stats.h"
#include "engine/qv_command_registry.h"
#include "support/test_env.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

namespace {

struct GpuProfilerDevice : ::testing::Test {
    TestMainThread main_thread;
    TestEnv env{"QV_GPU_VALIDATE", "1"};
    TestEnv threads{"LP_NUM_THREADS", "2"};
    void SetUp() override {
        perf_stats_reset();
        GpuInitDesc desc = {};
        desc.offscreen = 1;
        desc.width = 64;
        desc.height = 32;
        ASSERT_EQ(gpu_init(&desc), 1u);
        gpu_profiler_register_commands();
    }
    void TearDown() override {
        perf_stats_reset();  // destroys the scope timers before the device goes
        gpu_test_shutdown();
    }
    // One frame as the engine steps it: two timed passes, the statistics' end of frame, the
    // GPU's end of frame, then the profiler's step.
    void frame() {
        gpu_begin_frame();
        for (const char* name : {"clear", "overlay"}) {
            perf_gpu_scope_begin(name);
            GpuPassDesc p = {};
            p.clear_color[3] = 1.0f;
            gpu_begin_pass(&p);
            gpu_end_pass();
            perf_gpu_scope_end();
        }
        perf_stats_record_frame(16, 1, (f32)gpu_frame_gpu_ms());
        gpu_end_frame();
        gpu_profiler_end_frame();
    }
};

TEST_F(GpuProfilerDevice, a_capture_of_120_frames_writes_every_output_and_clears_pending) {
    GpuProfilerDir dir;
    std::string prefix = dir / "out/run";
    TestLogCapture log;
    QvCommandResult r = qv_command_run_line(("gpu_prof 120:" + prefix).c_str());
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(gpu_profiler_pending());
    EXPECT_TRUE(gpu_profiler_is_running());
    EXPECT_EQ(perf_gpu_profile_level(), 1u);
    EXPECT_EQ(qv_command_run_line("gpu_prof 5:again").message, std::string("gpu_prof: a profile is already running"));
    u32 frames = 0;
    while (gpu_profiler_pending() && frames < 400) {
        frame();
        frames++;
    }
    EXPECT_FALSE(gpu_profiler_pending());
    EXPECT_FALSE(gpu_profiler_is_running());
    EXPECT_EQ(perf_gpu_profile_level(), 0u);  // the level found at the start
    // Frames in flight delay the first resolved scopes: at least 4 skipped, at most a few more.
    EXPECT_GE(frames, 124u);
    EXPECT_LE(frames, 130u);
    EXPECT_EQ(log.last(), "gpu_prof: wrote " + prefix + ".txt, " + prefix + ".json, " + prefix +
                              ".qvt (2 passes, 0 commands, 0 shaders, 0 lines, 4 counters)");
    std::string text = gpu_profiler_read(prefix + ".txt");
    EXPECT_EQ(text.rfind("GPU profile: vulkan on ", 0), 0u) << text;
    EXPECT_NE(text.find(", 120 frame(s), GPU time "), std::string::npos) << text;
    EXPECT_NE(text.find("  clear [timer]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  overlay [timer]\n"), std::string::npos) << text;
    std::string check = "python3 -m json.tool '" + prefix + ".json' > /dev/null 2>&1";
    EXPECT_EQ(system(check.c_str()), 0);
    EXPECT_FALSE(gpu_profiler_read(prefix + ".qvt").empty());
}

TEST_F(GpuProfilerDevice, a_capture_stopped_early_is_written_with_what_it_collected) {
    GpuProfilerDir dir;
    TestLogCapture log;
    GpuProfileStartDesc desc = {};
    desc.work_dir = dir.path.c_str();
    gpu_profiler_start(&desc);
    EXPECT_EQ(desc.frames, 1u);  // 0 is taken as 1, written back
    ASSERT_TRUE(gpu_profiler_is_running());
    EXPECT_FALSE(gpu_profiler_pending());
    std::string path = dir / "capture.qva";
    gpu_profiler_stop_to_file(path.c_str());
    EXPECT_EQ(log.last(), "gpu_profiler: stopped after 0 of 1 frames");
    EXPECT_FALSE(gpu_profiler_is_running());
    EXPECT_EQ(perf_gpu_profile_level(), 0u);
    std::string bytes = gpu_profiler_read(path);
    std::vector<u64> blob(bytes.size() / 8 + 1);
    memcpy(blob.data(), bytes.data(), bytes.size());
    ASSERT_EQ(gpu_profile_capture_check(blob.data(), bytes.size()), 1u);
    const GpuProfileCaptureBlob* c = (const GpuProfileCaptureBlob*)blob.data();
    EXPECT_EQ(c->backend, 3u);
    EXPECT_EQ(c->frame_count, 0u);
    EXPECT_EQ(c->spans.size, 0u);
    EXPECT_EQ(std::string(blob_string_text(&c->work_dir), c->work_dir.len), dir.path);
    GpuAdapterInfo adapter;
    gpu_adapter_info(&adapter);
    EXPECT_EQ(std::string(blob_string_text(&c->device), c->device.len), adapter.name);
}

}  // namespace
