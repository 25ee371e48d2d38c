// The multisampled depth resolve draw on lavapipe with validation on: 4-sample depths whose samples
// hold different values resolve to sample 0's (not the nearest, farthest or mean), per pixel and
// per view; a single-sample target is refused with a message and nothing drawn.
#include "engine/gpu/internal/gpu_msaa_depth_resolve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline.h"
#include "gpu_res_test.h"
#include "support/test_log_capture.h"

extern const GpuShaderRecordTable test_gpu_shader_records;

namespace {

struct GpuMsaaDepthResolve : GpuResTest {
    static constexpr u32 W = 8, H = 4;

    GpuRenderTarget target(u32 views) {
        GpuRenderTargetDesc rd = {};
        rd.label = "resolve_me";
        rd.width = W;
        rd.height = H;
        rd.sample_count = 4;
        rd.needs_depth = 1;
        rd.view_count = views;
        return gpu_make_render_target(&rd);
    }

    // Writes the pushed depth into the samples of a mask; colour is left alone.
    GpuPipeline sample_writer(u32 views) {
        GpuPipelineDesc d = *gpu_shader_find_pipeline(&test_gpu_shader_records, "test_sample_depth");
        d.color_attachment_count = 1;
        d.color_write_mask[0] = 0x10;
        d.sample_count = 4;
        d.cull_mode = GPU_CULL_NONE;
        d.depth_test = 1;
        d.depth_write = 1;
        d.depth_compare = GPU_COMPARE_ALWAYS;
        if (views > 1 && !gpu_pipeline_desc_set_view_count(&d, views)) return 0;
        return gpu_make_pipeline(&d);
    }

    // Clears every sample to 1, then sample 0 gets 0.6 and sample 1 gets 0.2 (plus x / 256, plus
    // 0.125 per view): the nearest is sample 1, the farthest samples 2 and 3, the mean is neither.
    void draw_samples(GpuRenderTarget t, GpuPipeline writer) {
        struct Push {
            f32 depth;
            u32 mask;
        };
        GpuPassDesc p = {};
        p.render_target = t;
        p.clear_depth = 1.0f;
        p.skip_resolve = 1;
        gpu_begin_pass(&p);
        gpu_apply_pipeline(writer);
        Push a = {0.6f, 1u}, b = {0.2f, 2u};
        gpu_set_push_constants(&a, sizeof a);
        gpu_draw(6, 1);
        gpu_set_push_constants(&b, sizeof b);
        gpu_draw(6, 1);
        gpu_end_pass();
    }

    // One frame: the samples drawn, then the resolve the pass left pending; waited for.
    void draw_and_resolve(GpuRenderTarget t, GpuPipeline writer) {
        gpu_begin_frame();
        draw_samples(t, writer);
        gpu_resolve_render_target_depth(t);
        gpu_end_frame();
        gpu_wait_idle();
    }

    static std::vector<f32> depth_of(GpuRenderTarget t, u32 view) {
        std::vector<f32> depth(W * H, -1.0f);
        gpu_read_texture(gpu_get_render_target_depth(t), 0, view, depth.data(), (u32)(depth.size() * 4));
        return depth;
    }
};

TEST_F(GpuMsaaDepthResolve, resolved_depth_is_sample_zeros_at_every_pixel) {
    if (!(gpu_supported_sample_count_mask() & 4)) GTEST_SKIP() << "the device has no 4-sample targets";
    GpuRenderTarget t = target(1);
    GpuPipeline writer = sample_writer(1);
    ASSERT_TRUE(t && writer);
    draw_and_resolve(t, writer);
    std::vector<f32> depth = depth_of(t, 0);
    for (u32 y = 0; y < H; y++)
        for (u32 x = 0; x < W; x++) EXPECT_NEAR(depth[y * W + x], 0.6f + x / 256.0f, 1e-6f) << x << "," << y;
    // The resolve draws with the pipeline of its format and view count, made once.
    GpuPipeline made = gpu_vk_msaa_depth_resolve_pipeline(GPU_DEPTH_FORMAT_D32_FLOAT, 1);
    EXPECT_NE(made, 0u);
    EXPECT_EQ(gpu_vk_msaa_depth_resolve_pipeline(GPU_DEPTH_FORMAT_D32_FLOAT, 1), made);
    gpu_destroy_pipeline(writer);
    gpu_destroy_render_target(t);
    settle();
}

TEST_F(GpuMsaaDepthResolve, multiview_resolves_each_view_from_its_own_slice) {
    if (!(gpu_supported_sample_count_mask() & 4) || gpu_max_view_count() < 2)
        GTEST_SKIP() << "the device has no 4-sample or two-view targets";
    GpuRenderTarget t = target(2);
    GpuPipeline writer = sample_writer(2);
    ASSERT_TRUE(t && writer);
    draw_and_resolve(t, writer);
    for (u32 view = 0; view < 2; view++) {
        std::vector<f32> depth = depth_of(t, view);
        for (u32 x = 0; x < W; x++)
            EXPECT_NEAR(depth[(H - 1) * W + x], 0.6f + x / 256.0f + 0.125f * view, 1e-6f) << "view " << view;
    }
    GpuVkPipeline* twin = gpu_vk_pipeline_get(gpu_vk_msaa_depth_resolve_pipeline(GPU_DEPTH_FORMAT_D32_FLOAT, 2));
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->view_count, 2u);
    gpu_destroy_pipeline(writer);
    gpu_destroy_render_target(t);
    settle();
}

TEST_F(GpuMsaaDepthResolve, single_sample_target_is_refused_and_nothing_drawn) {
    GpuRenderTargetDesc rd = {};
    rd.label = "one_sample";
    rd.width = W;
    rd.height = H;
    rd.needs_depth = 1;
    GpuRenderTarget t = gpu_make_render_target(&rd);
    ASSERT_NE(t, 0u);
    GpuVkRenderTarget* rt = gpu_vk_render_target(t);
    GpuPassDesc p = {};
    p.render_target = t;
    p.clear_depth = 0.25f;
    gpu_begin_frame();
    gpu_begin_pass(&p);
    gpu_end_pass();
    TestLogCapture log;
    u32 before = rt->depth_use;
    EXPECT_EQ(gpu_vk_resolve_msaa_depth(rt, rt->depth, gpu_vk_dsv_handle(rt->depth_view), nullptr, nullptr), 0u);
    EXPECT_EQ(log.last(),
              "gpu_vk_resolve_msaa_depth 'one_sample': the target's depth is not multisampled; nothing drawn");
    EXPECT_EQ(rt->depth_use, before);
    gpu_end_frame();
    gpu_wait_idle();
    EXPECT_EQ(depth_of(t, 0)[5], 0.25f);
    gpu_destroy_render_target(t);
    settle();
}

}  // namespace
