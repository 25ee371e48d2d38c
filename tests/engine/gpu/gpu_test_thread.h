// The GPU tests' fixture: the test thread takes the main thread context (GPU calls run on the
// main thread) and an offscreen device (64 x 32, or the size a derived fixture sets) with the
// validation layer on (with its synchronization checks where a fixture asks), whose shutdown fails the
// test on any validation message.
#pragma once

#include <gtest/gtest.h>

#include "engine/gpu/gpu.h"
#include "gpu_test_shutdown.h"
#include "support/test_env.h"
#include "support/test_main_thread.h"

struct GpuValidatedDeviceTest : ::testing::Test {
    TestMainThread main_thread;
    TestEnv env{"QV_GPU_VALIDATE", "1"};
    TestEnv threads{"LP_NUM_THREADS", "2"};
    char message[512] = {};
    u32 width = 64, height = 32;  // fixtures that need another back-buffer size set these first
    u32 max_render_targets = 0;   // 0: the device's default
    bool no_leaks = false;        // objects still live at shutdown fail the test
    bool sync_validation = false;  // the layer also checks the barriers between commands (hazards)
    TestEnv sync;
    void SetUp() override {
        if (sync_validation)
            sync.set("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT");
        GpuInitDesc desc = {};
        desc.offscreen = 1;
        desc.width = width;
        desc.height = height;
        desc.max_render_targets = max_render_targets;
        desc.error_text = message;
        desc.error_text_capacity = sizeof message;
        ASSERT_EQ(gpu_init(&desc), 1u) << message;
        // The frame-fence deadline catches a hung device; lavapipe under a loaded machine and the
        // sanitizers can take seconds over one frame without hanging, so tests wait longer.
        gpu_debug_set_wait_deadline(60000);
    }
    void TearDown() override { gpu_test_shutdown(no_leaks); }
};
