// The renderer on a device: the creation description lowered by the device's own answers (sample
// counts, tile stages, views) and a frame pipeline's targets made, resized, re-sampled and dropped.
#include "engine/gpu/gpu_test_thread.h"
#include "renderer_test_util.h"

namespace {

using RendererDeviceTest = RendererDeviceFixture;

// The expected count is the largest power of two that is in the device mask and no greater than
// the request or 32. With a mask of 0x5, a request for 3 tries only 2 and ends at 1, while a
// request for 64 tries 2 to 32 and ends at 4.
TEST_F(RendererDeviceTest, sample_counts_lower_to_the_device_mask) {
    u32 mask = gpu_supported_sample_count_mask();
    ASSERT_TRUE(mask & 1u);
    for (u32 want : {1u, 2u, 3u, 4u, 8u, 16u, 32u, 64u}) {
        u32 expected = 1;
        // Each mask bit has the value of the sample count it stands for, so n serves as both count
        // and bit.
        for (u32 n = 2; n <= 32 && n <= want; n <<= 1)
            if (mask & n) expected = n;
        RendererInitDesc in = {}, out;
        in.sample_count = want;
        TestLogCapture log;
        renderer_init_desc_resolve(&in, &out);
        EXPECT_EQ(out.sample_count, expected) << want;
        // Only a request granted as it stands is silent. The power-of-two test is needed for 3,
        // since mask & 3 is nonzero through bit 1 alone. 64 has to log whatever the mask holds.
        if (is_power_of_two(want) && want <= 32 && (mask & want)) {
            EXPECT_TRUE(log.lines.empty()) << want;
        } else {
            char hex[32];
            snprintf(hex, sizeof hex, "%x", mask);
            EXPECT_EQ(log.last(), "renderer_init: sample_count " + std::to_string(want) +
                                      " is not in the device's sample counts (mask 0x" + hex + "); " +
                                      std::to_string(expected));
        }
    }
}

// Asks for tile output together with three settings that it excludes. Each is lowered with its own
// message, in the order G-buffer, render scale, bloom.
TEST_F(RendererDeviceTest, tile_output_keeps_its_exclusions_in_order) {
    GpuRenderTargetDesc t = {};
    t.label = "output";
    t.width = 64;
    t.height = 32;
    t.color_count = 1;
    t.needs_depth = 1;
    GpuRenderTarget output = gpu_make_render_target(&t);
    ASSERT_NE(output, 0u);
    RendererInitDesc in = {}, out;
    in.output_target = output;
    in.output_mode = RENDERER_OUTPUT_TILE;
    in.gbuffer_enabled = 1;
    in.bloom_enabled = 1;
    in.render_scale = 0.5f;
    TestLogCapture log;
    renderer_init_desc_resolve(&in, &out);
    // Tile output needs both the device's tile stage and a depth texture on the target. Without
    // either the mode falls back to full, and the exclusions are not checked.
    if (!gpu_supports_tile_stage() || !gpu_get_render_target_samples(output).has_depth_texture) {
        EXPECT_EQ(out.output_mode, (u32)RENDERER_OUTPUT_FULL);
    } else {
        EXPECT_EQ(out.output_mode, (u32)RENDERER_OUTPUT_TILE);
        // Stops here on a wrong count, because the lines below index into the list.
        ASSERT_EQ(log.lines.size(), 3u);
        EXPECT_NE(log.lines[0].message.find("gbuffer_enabled (TAA)"), std::string::npos);
        EXPECT_EQ(log.lines[1].message, "renderer_init: render_scale < 1 is excluded in TILE output mode; 1");
        EXPECT_NE(log.lines[2].message.find("bloom_enabled"), std::string::npos);
        // The OR is zero only when both features were switched off.
        EXPECT_EQ(out.gbuffer_enabled | out.bloom_enabled, 0u);
        EXPECT_EQ(out.render_scale, 1.0f);
    }
    // Stereo needs as many views in the output as asked; this output has one.
    RendererInitDesc stereo = {};
    stereo.output_target = output;
    stereo.view_count = 2;
    renderer_init_desc_resolve(&stereo, &out);
    EXPECT_EQ(out.view_count, 1u);
    gpu_destroy_render_target(output);
}

// The callbacks are plain functions with no state of their own, so the count and the mask are
// globals that the test resets before it registers the pipeline.
u32 g_resizes;
u32 g_skip;
void count_resize(RendererState*, void*, u32, u32, u32, u32) {
    g_resizes++;
}
// Each bit stands for the pass with that index; the test sets bit 1 to skip the depth pre-pass.
u32 skip_mask(RendererState*, void*) {
    return g_skip;
}

// The steps build on one pipeline: resize, change the sample count and back, then skip a pass.
// Each relies on the size and sample count the previous one left.
TEST_F(RendererDeviceTest, pipeline_targets_follow_size_samples_and_skipped_passes) {
    RendererPipelineDesc d = renderer_test_pipeline_desc();
    d.resize = count_resize;
    d.skip = skip_mask;
    g_resizes = 0;
    g_skip = 0;
    RendererPipeline* p = renderer_register_pipeline(&r, &d);
    ASSERT_NE(p, nullptr);
    GpuRenderTarget hdr = p->handles[0], normals = p->handles[1];
    ASSERT_NE(hdr, 0u);
    ASSERT_NE(normals, 0u);
    EXPECT_EQ(p->handles[2], 0u);  // external: never made here
    EXPECT_EQ(gpu_get_render_target_samples(hdr).has_depth_texture, 1u);
    EXPECT_EQ(gpu_get_render_target_samples(normals).has_depth_texture, 0u);
    EXPECT_EQ(gpu_get_render_target_format(hdr, 0), (u32)GPU_TEXTURE_FORMAT_RGBA16F);

    // A new render size resizes in place and tells the pipeline once.
    r.render_width = 128;
    r.render_height = 48;
    renderer_pipeline_refresh_targets(&r, p);
    EXPECT_EQ(g_resizes, 1u);
    // The handle is the same after the resize, so code that kept it still refers to the live
    // target.
    EXPECT_EQ(p->handles[0], hdr);
    GpuSize2 size = gpu_get_render_target_size(hdr, 0);
    EXPECT_EQ(size.width, 128.0f);
    EXPECT_EQ(size.height, 48.0f);
    renderer_pipeline_refresh_targets(&r, p);
    EXPECT_EQ(g_resizes, 1u);  // nothing changed

    // A sample count the device offers changes the targets in place.
    u32 mask = gpu_supported_sample_count_mask();
    if (mask & 4u) {
        r.sample_count = 4;
        bool changed = false;
        EXPECT_TRUE(renderer_pipeline_make_targets(&r, p, &changed));
        EXPECT_TRUE(changed);
        EXPECT_EQ(gpu_get_render_target_samples(p->handles[0]).sample_count, 4u);
        // Goes back to one sample, which the pass layout at the end expects.
        r.sample_count = 1;
        EXPECT_TRUE(renderer_pipeline_make_targets(&r, p, &changed));
    }

    // With the pre-pass skipped the normals are not needed any more.
    g_skip = 1u << 1;
    // The skip mask is read again on a refresh, so a pass can be dropped without registering the
    // pipeline anew. The HDR target stays, as passes that still run use it.
    renderer_pipeline_refresh_targets(&r, p);
    EXPECT_EQ(p->handles[1], 0u);
    EXPECT_NE(p->handles[0], 0u);
    RendererPassLayout layout = renderer_pipeline_pass_layout(&r, p, 2, 0, p->handles);
    EXPECT_EQ(layout.sample_count, 1u);
    // With its pass skipped, the pre-pass phase finds no pass at all.
    EXPECT_EQ(renderer_pipeline_pass_for_phase(&r, p, RENDERER_PHASE_DEPTH_PREPASS, 0), RENDERER_NONE_U8);
}

}  // namespace

namespace {

// Follows the block through one frame and into the next: a repeated request returns the same
// reference, while a changed uniform or a new frame gives a new upload.
TEST_F(RendererDeviceTest, lighting_block_uploads_once_per_frame_until_a_part_changes) {
    RendererFeatureDesc fd = {};
    fd.name = "exposure";
    u32 f = renderer_add_feature(&r, &fd);
    // The feature just added sits in the first slot; it is marked active by hand because no
    // renderer frame runs here.
    r.feature_slots[0].active = 1;
    gpu_begin_frame();
    GpuUniformRef first = renderer_lighting_block(&r);
    EXPECT_EQ(first.size, RENDERER_LIGHTING_SIZE);
    GpuUniformRef again = renderer_lighting_block(&r);
    EXPECT_EQ(again.offset, first.offset);
    EXPECT_EQ(again.block, first.block);
    f32 ev[4] = {1.5f, 0, 0, 0};
    renderer_set_uniforms(&r, f, "_QvExposureInput", ev, sizeof ev);
    GpuUniformRef changed = renderer_lighting_block(&r);
    // The changed block goes to a new offset instead of over the old one, so draws already
    // recorded with the first reference keep their values.
    EXPECT_NE(changed.offset, first.offset);
    f32 read;
    // Reads the renderer's own CPU copy of the block, where the feature's value must have landed.
    memcpy(&read, r.lighting + 1248, 4);
    EXPECT_EQ(read, 1.5f);
    gpu_end_frame();
    gpu_begin_frame();
    GpuUniformRef next = renderer_lighting_block(&r);  // a new frame always uploads again
    // The frame number is what tells the uploads apart here, since an offset may repeat from one
    // frame to the next.
    EXPECT_EQ(next.frame, gpu_get_frame_index());
    EXPECT_NE(next.frame, changed.frame);
    gpu_end_frame();
}

}  // namespace
