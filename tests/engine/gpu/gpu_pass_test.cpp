// Render passes on a real driver (lavapipe in CI) with the validation layer on: external and
// multisampled-depth resolves, the swap chain's depth and its copy, tile passes, rate images.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "gpu_res_test.h"
#include "support/test_log_capture.h"

namespace {

// The frame's end copies the back buffer into a texture the caller then reads.
TEST_F(GpuResTest, SwapchainCopyLandsInTheTexture) {
    GpuTexture copy = gpu_make_target_copy_texture(0, 32, 16);
    ASSERT_NE(copy, 0u);
    GpuPassDesc p = {};
    // With render_target left at 0 the pass draws to the swap chain's image, and its clear is the
    // only thing that colours it.
    p.clear_color[0] = 1.0f;
    p.clear_color[3] = 1.0f;
    gpu_begin_frame();
    gpu_begin_pass(&p);
    gpu_end_pass();
    gpu_queue_swapchain_copy(copy);
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<u8> got(32 * 16 * 4);
    ASSERT_EQ(gpu_read_texture(copy, 0, 0, got.data(), (u32)got.size()), 1u);
    const u8 red[4] = {255, 0, 0, 255};
    // Every texel is compared, so a copy that covered just part of the texture would fail here.
    for (u32 i = 0; i < 32 * 16; i++) ASSERT_EQ(memcmp(&got[i * 4], red, 4), 0) << i;
    TestLogCapture log;
    gpu_begin_frame();
    // The bad handle is reported by gpu_end_frame, where the copy is carried out, and not by the
    // call that queues it.
    gpu_queue_swapchain_copy(copy + 1);
    gpu_end_frame();
    EXPECT_EQ(log.last(), "gpu_end_frame: swapchain copy target: invalid texture handle");
    gpu_destroy_texture(copy);
    settle();
}

// The swap chain's images are copy sources: a region of this frame's image is copied between
// passes, as a backdrop filter reads what lies behind it.
TEST_F(GpuResTest, SwapchainRegionCopiesBetweenPasses) {
    GpuTexture copy = gpu_make_target_copy_texture(0, 32, 16);
    ASSERT_NE(copy, 0u);
    GpuPassDesc p = {};
    p.clear_color[1] = 1.0f;
    p.clear_color[3] = 1.0f;
    gpu_begin_frame();
    gpu_begin_pass(&p);
    // Vulkan allows no image copy while rendering is open. The refusal returns 0 and harms
    // nothing: the same call succeeds right after gpu_end_pass.
    EXPECT_EQ(gpu_copy_target_region(copy, 0, 4, 2, 8, 8), 0) << "refused inside a pass";
    gpu_end_pass();
    EXPECT_EQ(gpu_copy_target_region(copy, 0, 4, 2, 8, 8), 1);
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<u8> got(32 * 16 * 4);
    ASSERT_EQ(gpu_read_texture(copy, 0, 0, got.data(), (u32)got.size()), 1u);
    // The texel at x 6, y 5 begins at byte (5 × 32 + 6) × 4 = 664. It lies inside the copied
    // region, which spans columns 4 to 11 and rows 2 to 9.
    const u8* inside = &got[(5 * 32 + 6) * 4];
    EXPECT_EQ(inside[0], 0);
    EXPECT_EQ(inside[1], 255);
    gpu_destroy_texture(copy);
    settle();
}

// One frame with one pass; then the frame is waited for.
static void gpu_test_pass(const GpuPassDesc& p) {
    gpu_begin_frame();
    gpu_begin_pass(&p);
    gpu_end_pass();
    gpu_end_frame();
    gpu_wait_idle();
}

// Reads mip 0 of slice 0 as one float per texel and returns texel i, counted row by row (y × w +
// x). The sizes must be those of the texture, and i must be below w × h. A failed read gives -1,
// which no depth cleared in these tests equals, so the caller's comparison fails.
static f32 gpu_test_depth_at(GpuTexture t, u32 w, u32 h, u32 i) {
    std::vector<f32> depth(w * h);
    if (!gpu_read_texture(t, 0, 0, depth.data(), (u32)(depth.size() * 4))) return -1.0f;
    return depth[i];
}

TEST_F(GpuResTest, ExternalResolveFillsTheNamedTargetsColourAndDepth) {
    // The mask holds one bit per sample count, with the bit's value being the count, so 4 tests
    // for 4 samples.
    if (!(gpu_supported_sample_count_mask() & 4)) GTEST_SKIP() << "the device has no 4-sample targets";
    GpuRenderTargetDesc rd = {};
    rd.label = "scene_msaa";
    rd.width = 8;
    rd.height = 4;
    rd.sample_count = 4;
    rd.transient = 1;
    // The target keeps its samples only for the pass and has no single-sample textures of its own;
    // the results go to the pass's resolve_target. Depth takes part although needs_depth stays 0:
    // the cleared 0.25 is found in the other target below.
    rd.external_resolve = 1;
    GpuRenderTarget r = gpu_make_render_target(&rd);
    ASSERT_NE(r, 0u);
    // There is no colour or depth texture to hand out, which is why the handle is 0 and the flag
    // is clear.
    EXPECT_EQ(gpu_get_render_target_color(r, 0), 0u);
    EXPECT_EQ(gpu_get_render_target_samples(r).has_depth_texture, 0u);
    GpuRenderTargetDesc sd = {};
    sd.label = "scene";
    sd.width = 8;
    sd.height = 4;
    sd.needs_depth = 1;
    sd.depth_output = 1;
    GpuRenderTarget st = gpu_make_render_target(&sd);
    ASSERT_NE(st, 0u);
    GpuPassDesc p = {};
    p.render_target = r;
    // The clear values below apply to the multisampled target, but they are read back from this
    // one, so they can only have come through the resolve.
    p.resolve_target = st;
    p.clear_color[2] = 1.0f;
    p.clear_color[3] = 1.0f;
    p.clear_depth = 0.25f;
    gpu_begin_frame();
    gpu_begin_pass(&p);
    EXPECT_TRUE(gpu_in_pass());
    gpu_end_pass();
    // The read is queued inside the frame and collected with gpu_get_render_target_read once the
    // wait is over.
    gpu_queue_render_target_read(st, nullptr);
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<u8> got(8 * 4 * 4);
    ASSERT_EQ(gpu_get_render_target_read(st, got.data(), nullptr, nullptr), 1u);
    const u8 blue[4] = {0, 0, 255, 255};
    for (u32 i = 0; i < 32; i++) EXPECT_EQ(memcmp(&got[i * 4], blue, 4), 0) << i;
    // Texel 13 is x 5 of row 1, as 13 = 1 × 8 + 5.
    EXPECT_EQ(gpu_test_depth_at(gpu_get_render_target_depth(st), 8, 4, 13), 0.25f);

    // Pairings that cannot resolve skip the pass with their reason.
    rd.label = "other_msaa";
    // A second target that resolves elsewhere, to show that such a target cannot itself receive a
    // resolve.
    GpuRenderTarget r2 = gpu_make_render_target(&rd);
    GpuRenderTargetDesc md = sd;
    md.label = "plain_msaa";
    md.sample_count = 4;
    md.depth_output = 0;
    GpuRenderTarget msaa = gpu_make_render_target(&md);
    GpuRenderTargetDesc wd = sd;
    wd.label = "wide";
    wd.width = 16;
    GpuRenderTarget wide = gpu_make_render_target(&wd);
    struct Case {
        GpuRenderTarget target, resolve;
        const char* reason;
    };
    // The first two cases share one message because the rule runs both ways: r needs a
    // resolve_target and has none, while st is given one without being external_resolve.
    const Case cases[] = {
        {r, 0, "outside a tile pass, resolve_target needs an external_resolve render_target and the reverse"},
        {st, st, "outside a tile pass, resolve_target needs an external_resolve render_target and the reverse"},
        {r, r2, "resolve_target is external_resolve"},
        {r, msaa, "resolve_target is multisampled"},
        {r, wide, "resolve_target size differs from render_target"},
    };
    for (const Case& c : cases) {
        GpuPassDesc q = {};
        q.render_target = c.target;
        q.resolve_target = c.resolve;
        TestLogCapture log;
        gpu_begin_frame();
        gpu_begin_pass(&q);
        EXPECT_FALSE(gpu_in_pass()) << c.reason;
        gpu_end_pass();
        gpu_end_frame();
        // This is checked after gpu_end_pass and gpu_end_frame, so after a skipped begin neither
        // of them may log a line of its own.
        EXPECT_EQ(log.last(), std::string("gpu_begin_pass: resolve_target: ") + c.reason + "; pass skipped");
    }
    {
        TestLogCapture log;
        gpu_resize_render_target(r, 16, 8);
        EXPECT_NE(log.last().find("is external_resolve: remade at the new size, not resized; refused"),
                  std::string::npos);
        // The description is otherwise the one r2 was made from, so the sample count alone causes
        // the refusal.
        rd.sample_count = 1;
        EXPECT_EQ(gpu_make_render_target(&rd), 0u);
        EXPECT_EQ(log.last(),
                  "gpu_make_render_target: external_resolve needs transient, sample_count > 1, one colour and one "
                  "mip; refused");
    }
    for (GpuRenderTarget t : {r, st, r2, msaa, wide}) gpu_destroy_render_target(t);
    settle();
}

TEST_F(GpuResTest, MultisampledDepthResolvesAtPassEndOrWhenAsked) {
    if (!(gpu_supported_sample_count_mask() & 4)) GTEST_SKIP() << "the device has no 4-sample targets";
    GpuRenderTargetDesc rd = {};
    rd.label = "msaa_depth";
    rd.width = 8;
    rd.height = 4;
    rd.sample_count = 4;
    rd.needs_depth = 1;
    GpuRenderTarget t = gpu_make_render_target(&rd);
    ASSERT_NE(t, 0u);
    GpuTexture depth = gpu_get_render_target_depth(t);
    ASSERT_NE(depth, 0u);
    GpuPassDesc p = {};
    p.render_target = t;
    p.clear_depth = 0.5f;
    gpu_test_pass(p);
    EXPECT_EQ(gpu_test_depth_at(depth, 8, 4, 0), 0.5f);
    // A pass that skips the resolve leaves it pending; a read-only pass does not resolve either.
    p.skip_resolve = 1;
    p.clear_depth = 0.75f;
    gpu_test_pass(p);
    EXPECT_EQ(gpu_test_depth_at(depth, 8, 4, 31), 0.5f);
    GpuPassDesc ro = {};
    ro.render_target = t;
    ro.depth_read_only = 1;
    ro.skip_resolve = 1;
    // Its clear_depth is 0, yet 0.75 is resolved later: a read-only pass leaves the stored samples
    // as they were.
    gpu_test_pass(ro);
    EXPECT_EQ(gpu_test_depth_at(depth, 8, 4, 31), 0.5f);
    {
        TestLogCapture log;
        gpu_begin_frame();
        gpu_begin_pass(&ro);
        // The refused call must not use up the pending resolve, since the same call after
        // gpu_end_pass still has to find it.
        gpu_resolve_render_target_depth(t);
        EXPECT_EQ(log.last(),
                  "gpu_resolve_render_target_depth 'msaa_depth': called inside a pass or outside a frame; depth left "
                  "unresolved");
        gpu_end_pass();
        gpu_resolve_render_target_depth(t);
        // The count is taken after the resolve that did the work, so only the repeated call is
        // held to silence.
        size_t lines = log.lines.size();
        gpu_resolve_render_target_depth(t);  // nothing pending any more: nothing to say
        EXPECT_EQ(log.lines.size(), lines);
        gpu_end_frame();
        gpu_wait_idle();
    }
    EXPECT_EQ(gpu_test_depth_at(depth, 8, 4, 31), 0.75f);
    gpu_destroy_render_target(t);
    settle();
}

// The swap chain's passes bind its depth buffer and clear it with the colour.
TEST_F(GpuResTest, BackBufferPassesBindTheSwapchainDepth) {
    GpuDevice* d = gpu_vk_device();
    // The depth view is there before the first pass begins.
    ASSERT_TRUE(d->depth.dsv);
    GpuPassDesc p = {};
    gpu_begin_frame();
    gpu_begin_pass(&p);
    // The pass fields describe the pass that is open now, so they are checked between begin and
    // end.
    EXPECT_EQ(gpu_res()->pass_depth_format, VK_FORMAT_D32_SFLOAT);
    EXPECT_EQ(gpu_res()->pass_depth.loadOp, VK_ATTACHMENT_LOAD_OP_CLEAR);
    gpu_end_pass();
    gpu_end_frame();
    gpu_wait_idle();
    // The tracked use still says depth write after the frame, so nothing moved the buffer to
    // another use once the pass had ended.
    EXPECT_EQ(d->depth_use, (u32)GPU_USE_DEPTH_WRITE);
}

// The first texel of a shader-readable colour image, copied out on the queue.
static std::vector<u8> gpu_test_image_texel(VkImage image, u32* use, u32 bytes) {
    // The buffer has 256 bytes, so the caller may ask for at most that many.
    GpuVkHostBuffer hb;
    // An empty result equals none of the expected texels, so a failed allocation shows up as a
    // failed comparison.
    if (gpu_vk_host_buffer(256, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1, &hb) != VK_SUCCESS) return {};
    VkCommandBuffer cmd = gpu_vk_upload_context_list();
    GpuBarrierRecorder rec = {};
    gpu_barrier_image(&rec, image, use, GPU_USE_COPY_SOURCE);
    // The barrier has to be recorded ahead of the copy: the copy names the transfer-source layout,
    // and the image must be in it when the copy runs. The use is passed by pointer because it is
    // the image's tracked state.
    gpu_barrier_flush(&rec, cmd);
    // A row length and image height of 0 mean tightly packed data, so the single texel lands at
    // offset 0.
    VkBufferImageCopy c = {};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {1, 1, 1};
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, hb.buffer, 1, &c);
    std::vector<u8> out(bytes);
    // If the submit fails, the bytes stay 0, which matches neither the green texel nor the full
    // coverage.
    if (gpu_vk_submit_upload_context(nullptr, 1)) memcpy(out.data(), hb.cpu, bytes);
    gpu_vk_host_buffer_release(&hb);
    return out;
}

// A tile pass runs in two stages: gpu_begin_pass opens the first, gpu_next_stage closes it and
// opens the second, and gpu_end_pass ends both. The state reads 1, 2 and then 0 along the way. The
// later parts show when the in-tile surface is kept, which passes are skipped, and that a rate
// image never stops a pass.
TEST_F(GpuResTest, TilePassesRenderTheirSurfacesThenTheColour) {
    GpuRenderTargetDesc rd = {};
    rd.label = "tiled";
    rd.width = 8;
    rd.height = 4;
    rd.needs_depth = 1;
    GpuRenderTarget t = gpu_make_render_target(&rd);
    ASSERT_NE(t, 0u);
    GpuPassDesc p = {};
    p.render_target = t;
    p.tile_pass = 1;
    p.tile_format = GPU_TEXTURE_FORMAT_RGBA8;
    p.tile_coverage = 1;
    p.clear_color[1] = 1.0f;
    p.clear_color[3] = 1.0f;
    GpuResources* s = gpu_res();
    TestLogCapture log;
    gpu_begin_frame();
    gpu_begin_pass(&p);
    EXPECT_EQ(s->pass_tile_state, 1u);
    // The first stage writes two images at once, the in-tile surface and the coverage, with the
    // target's depth bound.
    EXPECT_EQ(s->pass_info.colorAttachmentCount, 2u);
    EXPECT_EQ(s->pass_depth_format, VK_FORMAT_D32_SFLOAT);
    gpu_next_stage(&p);
    EXPECT_EQ(s->pass_tile_state, 2u);
    // The second stage has no depth. It reads what the first one wrote through the two inputs
    // checked below.
    EXPECT_EQ(s->pass_depth_format, VK_FORMAT_UNDEFINED);
    EXPECT_EQ(s->pass_formats[0], VK_FORMAT_R8G8B8A8_UNORM);
    GpuVkRenderTarget* rt = gpu_vk_render_target(t);
    EXPECT_EQ(s->pass_tile_input, rt->tile.sampled);
    EXPECT_EQ(s->pass_coverage_input, rt->coverage.sampled);
    // There is no third stage: the extra call only logs, and gpu_end_pass still closes the pass.
    gpu_next_stage(&p);
    EXPECT_EQ(log.last(), "gpu_next_stage: not in stage 0 of a tile pass; ignored");
    gpu_end_pass();
    EXPECT_EQ(s->pass_tile_state, 0u);
    gpu_end_frame();
    gpu_wait_idle();
    // The first stage cleared the in-tile surface to the pass colour and the coverage to its alpha.
    const std::vector<u8> green = {0, 255, 0, 255}, full = {255};
    EXPECT_EQ(gpu_test_image_texel(rt->tile.image, &rt->tile.use, 4), green);
    EXPECT_EQ(gpu_test_image_texel(rt->coverage.image, &rt->coverage.use, 1), full);
    // The same format keeps the surface; another format remakes it.
    VkImage first = rt->tile.image;
    gpu_begin_frame();
    gpu_begin_pass(&p);
    gpu_next_stage(&p);
    gpu_end_pass();
    // The target is looked up again by handle, and the same image shows that the surface was
    // reused.
    EXPECT_EQ(gpu_vk_render_target(t)->tile.image, first);
    p.tile_format = GPU_TEXTURE_FORMAT_R8;
    // This pass ends without gpu_next_stage on purpose: the surface is remade when the pass
    // begins, and gpu_end_pass warns about the stage left out.
    gpu_begin_pass(&p);
    gpu_end_pass();
    EXPECT_EQ(log.last(), "gpu_end_pass: a tile pass ended in stage 0 (no gpu_next_stage); its output is undefined");
    EXPECT_NE(gpu_vk_render_target(t)->tile.image, first);
    gpu_end_frame();
    // Passes that cannot be tile passes are skipped with their reason.
    GpuRenderTargetDesc two = rd;
    two.label = "two";
    two.color_count = 2;
    GpuRenderTarget t2 = gpu_make_render_target(&two);
    GpuRenderTarget other = gpu_make_render_target(&rd);
    struct Case {
        GpuRenderTarget target, depth;
        u32 mip, format;
        const char* reason;
    };
    const Case cases[] = {
        {0, 0, 0, 0, "the swapchain cannot host a tile pass; render into a target"},
        {t2, 0, 0, 0, "the target must have exactly one colour attachment"},
        {t, other, 0, 0, "depth_target is not supported in a tile pass"},
        {t, 0, 1, 0, "a tile pass renders mip 0 only"},
        {t, 0, 0, 16, "tile_format is not a colour format"},
    };
    for (const Case& c : cases) {
        GpuPassDesc q = {};
        q.render_target = c.target;
        q.depth_target = c.depth;
        q.mip_level = c.mip;
        q.tile_pass = 1;
        q.tile_format = c.format;
        gpu_begin_frame();
        gpu_begin_pass(&q);
        EXPECT_FALSE(gpu_in_pass()) << c.reason;
        // The count is taken once gpu_begin_pass has logged its reason, so it marks that line as
        // the last one and any line from gpu_next_stage would raise it.
        size_t lines = log.lines.size();
        gpu_next_stage(&q);  // after a skipped begin: nothing, not even a message
        EXPECT_EQ(log.lines.size(), lines);
        gpu_end_pass();
        gpu_end_frame();
        // One log serves the whole test, so the reason is found by its index; lines that the end
        // of the pass or frame might add do not matter.
        EXPECT_EQ(log.lines[lines - 1].message,
                  std::string("gpu_begin_pass: tile_stage: ") + c.reason + "; pass skipped");
    }
    // Rate images on a device without shading-rate attachments (lavapipe): every pass shades at full
    // rate, and says so.
    GpuShadingRateCaps caps = gpu_shading_rate_caps();
    // One sum checks three fields: small unsigned values add up to 0 only if each is 0.
    EXPECT_EQ(caps.supported + caps.tile_size + caps.additional_rates, 0u);
    const u8 rates[4] = {};
    GpuShadingRateImageDesc rid = {2, 2, rates, nullptr};
    EXPECT_EQ(gpu_make_shading_rate_image(&rid), 0u);
    EXPECT_EQ(log.last(),
              "gpu_make_shading_rate_image: no variable-rate shading tier 2 on this device (gpu_shading_rate_caps)");
    GpuPassDesc vrs = {};
    vrs.render_target = t;
    // No rate image was made, so 1 is a made-up handle. The message names the device and not the
    // handle, and the pass opens all the same, unlike the tile passes above, which are skipped.
    vrs.shading_rate_image = 1;
    gpu_begin_frame();
    gpu_begin_pass(&vrs);
    EXPECT_TRUE(gpu_in_pass());
    EXPECT_EQ(log.last(),
              "gpu_begin_pass: shading_rate_image: no variable-rate shading tier 2 on this device; the pass shades at "
              "full rate");
    gpu_end_pass();
    gpu_end_frame();
    for (GpuRenderTarget x : {t, t2, other}) gpu_destroy_render_target(x);
    settle();
}

}  // namespace
