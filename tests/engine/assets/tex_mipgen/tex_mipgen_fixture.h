// The texture mip module's GPU fixture: an offscreen lavapipe device with validation on and the
// module initialised; destroyed (pipelines first) before the device goes. Also the test images.
#pragma once

#include <vector>

#include "engine/assets/tex_mipgen/tex_mipgen.h"
#include "engine/gpu/gpu_test_thread.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

struct TexMipgenGpuTest : GpuValidatedDeviceTest {
    TestArena arena;
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        // BC7 over a CPU device takes seconds a dispatch on a busy two-core machine: far longer
        // than the frame deadline that declares a real GPU lost.
        gpu_debug_set_wait_deadline(60000);
        tex_mipgen_init();
    }
    void TearDown() override {
        tex_mipgen_destroy();
        GpuValidatedDeviceTest::TearDown();
    }
};

// A w x h RGBA8 image of a seeded pattern: smooth ramps plus per-texel noise, alpha varying too.
inline std::vector<u8> tex_test_image(u32 w, u32 h, u32 seed) {
    std::vector<u8> px((u64)w * h * 4);
    u32 state = seed * 2654435761u + 1;
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            state = state * 1664525u + 1013904223u;
            u8* p = &px[((u64)y * w + x) * 4];
            p[0] = (u8)(x * 255 / (w > 1 ? w - 1 : 1));
            p[1] = (u8)(y * 255 / (h > 1 ? h - 1 : 1));
            p[2] = (u8)(state >> 24);
            p[3] = (u8)(128 + ((state >> 16) & 127));
        }
    return px;
}

inline bool tex_log_has(const TestLogCapture& log, const std::string& message) {
    for (const auto& l : log.lines)
        if (l.message == message) return true;
    return false;
}
