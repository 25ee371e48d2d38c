// The drawing tests' fixture: a validated device (gpu_test_thread.h) and a 16 x 16 RGBA8 render
// target, with pipelines of the test shader records drawing into it, its pass and its read-back.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "gpu_test_thread.h"

extern const GpuShaderRecordTable test_gpu_shader_records;

struct GpuDrawTest : GpuValidatedDeviceTest {
    GpuRenderTarget target = 0;
    static const u32 SIZE = 16;

    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        GpuRenderTargetDesc rt = {};
        rt.label = "draw test";
        rt.width = rt.height = SIZE;
        rt.color_count = 1;
        rt.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        target = gpu_make_render_target(&rt);
        ASSERT_NE(target, 0u);
    }
    void TearDown() override {
        gpu_destroy_render_target(target);
        GpuValidatedDeviceTest::TearDown();
    }
    // A pipeline of a test record drawing into the RGBA8 target without depth.
    static GpuPipeline pipeline(const char* name) {
        GpuPipelineDesc d = *gpu_shader_find_pipeline(&test_gpu_shader_records, name);
        d.depth_test = 0;
        d.depth_write = 0;
        d.no_depth = 1;
        d.cull_mode = GPU_CULL_NONE;
        d.color_attachment_count = 1;
        d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        return gpu_make_pipeline(&d);
    }
    void begin_pass() {
        GpuPassDesc pass = {};
        pass.render_target = target;
        pass.clear_color[3] = 1.0f;  // opaque black
        gpu_begin_pass(&pass);
    }
    // Inside a frame: the pass on the target, the pipeline and its vertex buffer.
    void begin_vertex_draw(GpuPipeline p, GpuBuffer vb) {
        begin_pass();
        gpu_apply_pipeline(p);
        GpuBindings b = {};
        b.vertex_buffer = gpu_handle32(vb);
        EXPECT_EQ(gpu_apply_bindings(&b), 1u);
    }
    // Inside a frame: the pass on the target, the pipeline and one texture in its first table slot.
    void begin_texture_draw(GpuPipeline p, GpuTexture tex) {
        begin_pass();
        gpu_apply_pipeline(p);
        GpuBindings b = {};
        b.texture_count = 1;
        b.textures[0] = gpu_handle32(tex);
        EXPECT_EQ(gpu_apply_bindings(&b), 1u);
    }
    // Reads the target back and checks every pixel against want(x, y, rgba) (assertions inside).
    template <class Want>
    void expect_target(Want want) {
        std::vector<u8> px = read_target();
        for (u32 y = 0; y < SIZE; y++)
            for (u32 x = 0; x < SIZE; x++) {
                u8 w[4];
                want(x, y, w);
                const u8* c = &px[(y * SIZE + x) * 4];
                ASSERT_TRUE(c[0] == w[0] && c[1] == w[1] && c[2] == w[2] && c[3] == w[3])
                    << "pixel " << x << "," << y << ": " << (u32)c[0] << " " << (u32)c[1] << " " << (u32)c[2] << " "
                    << (u32)c[3] << ", want " << (u32)w[0] << " " << (u32)w[1] << " " << (u32)w[2] << " " << (u32)w[3];
            }
    }
    std::vector<u8> read_target() {
        gpu_wait_idle();
        std::vector<u8> pixels(SIZE * SIZE * 4);
        EXPECT_NE(gpu_read_texture(gpu_get_render_target_color(target, 0), 0, 0, pixels.data(), (u32)pixels.size()),
                  0u);
        return pixels;
    }
};

// Frames pass until the texture's copy has landed (it is then ready to sample).
inline bool gpu_test_wait_ready(GpuTexture tex) {
    for (u32 i = 0; i < 10 && !gpu_texture_ready(tex); i++) {
        gpu_begin_frame();
        gpu_end_frame();
        gpu_wait_idle();
    }
    return gpu_texture_ready(tex);
}
