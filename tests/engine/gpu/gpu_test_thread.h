// The GPU tests' main thread (GPU calls run on the main thread, so the test thread takes the main
// thread context, lane 0, for the test's life) and a fixture with an offscreen device (64 x 32)
// and the validation layer on, whose shutdown fails the test on any validation message.
#pragma once

#include <gtest/gtest.h>

#include "engine/gpu/gpu.h"
#include "gpu_test_shutdown.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "support/test_env.h"

struct GpuTestMainThread {
    ThreadContext ctx;
    GpuTestMainThread() {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(1), 0);
        tctx_set(&ctx);
    }
    ~GpuTestMainThread() {
        tctx_set(nullptr);
        arena_destroy(ctx.temp[0]);
        arena_destroy(ctx.temp[1]);
    }
};

struct GpuValidatedDeviceTest : ::testing::Test {
    GpuTestMainThread main_thread;
    TestEnv env{"QV_GPU_VALIDATE", "1"};
    TestEnv threads{"LP_NUM_THREADS", "2"};
    char message[512] = {};
    void SetUp() override {
        GpuInitDesc desc = {};
        desc.offscreen = 1;
        desc.width = 64;
        desc.height = 32;
        desc.message = message;
        desc.message_size = sizeof message;
        ASSERT_EQ(gpu_init(&desc), 1u) << message;
    }
    void TearDown() override { gpu_test_shutdown(); }
};
