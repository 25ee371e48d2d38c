// The GPU resource tests' fixture: a validated offscreen device of 32 x 16 whose teardown also
// checks that every buffer, texture and render target a test made was destroyed.
#pragma once

#include <vector>

#include "engine/gpu/internal/gpu_res.h"
#include "gpu_test_thread.h"

struct GpuResTest : GpuValidatedDeviceTest {
    GpuResTest() { width = 32, height = 16; }
    void TearDown() override {
        EXPECT_EQ(gpu_res_live_objects(), 0u);
        GpuValidatedDeviceTest::TearDown();
    }
    // Runs frames until every frame submitted so far has completed.
    void settle(u32 frames = 1) {
        for (u32 i = 0; i < frames; i++) {
            gpu_begin_frame();
            gpu_end_frame();
        }
        gpu_wait_idle();
    }
    static std::vector<u8> pattern(u32 n, u32 seed) {
        std::vector<u8> v(n);
        for (u32 i = 0; i < n; i++) v[i] = (u8)(i * 7 + seed * 13 + (i >> 8));
        return v;
    }
};
