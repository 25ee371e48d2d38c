// Render passes over dynamic rendering: clears as load operations, multisampled colour resolved
// by resolve attachments, viewport and scissor, and the split that lets copies and barriers run
// while a pass is open.
#include <string.h>

#include "engine/gpu/internal/gpu_msaa_depth_resolve.h"
#include "engine/gpu/internal/gpu_res.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline.h"
#include "os/os_log.h"

// True from a begin that passed its checks until the matching end. A skipped pass reports 0,
// because in_pass is set only after the checks, while a suspended pass still reports 1.
u32 gpu_in_pass(void) {
    return gpu_has_device() && gpu_res()->in_pass;
}

// Ends the open rendering but keeps pass_info and the attachments, so gpu_vk_pass_resume can begin
// it again. The return value tells the caller whether there is anything to resume: 0 means that no
// rendering was open, as in a pass that got no back buffer.
u32 gpu_vk_pass_suspend(void) {
    GpuResources* s = gpu_res();
    if (!s->pass_rendering) return 0;
    VkCommandBuffer cmd = gpu_vk_frame_cmd();
    vkCmdEndRendering(cmd);
    s->pass_rendering = 0;
    // The pass's marked draws are counted here: nothing writes a buffer inside rendering.
    gpu_vk_dred_crumb(cmd);
    return 1;
}

// Rendering goes on where it stopped: every attachment loads what the first part stored.
void gpu_vk_pass_resume(void) {
    GpuResources* s = gpu_res();
    // pass_info points at these same arrays, so changing the load operations here changes the next
    // vkCmdBeginRendering. Left at CLEAR, they would wipe what was drawn before the split. There
    // is no check that rendering was suspended, so call this only after a suspend that returned 1.
    for (u32 i = 0; i < s->pass_info.colorAttachmentCount; i++) s->pass_colors[i].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    if (s->pass_info.pDepthAttachment) s->pass_depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    vkCmdBeginRendering(gpu_vk_frame_cmd(), &s->pass_info);
    s->pass_rendering = 1;
}

// A clear colour of four zeros counts as "not given": gpu_begin_pass then falls back to the
// target's own clear colour. A caller that really wants transparent black on such a target has to
// pass it through use_clear_colors.
static u32 gpu_all_zero(const f32* c) {
    return c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0;
}

static void gpu_vk_pass_viewport(VkCommandBuffer cmd, const GpuPassDesc* p, u32 width, u32 height) {
    u32 x = 0, y = 0, w = width, h = height;
    // The viewport of the description counts only when both its width and height are nonzero.
    // Otherwise x and y are ignored too and the full target is used.
    if (p->viewport_width && p->viewport_height) {
        x = p->viewport_x;
        y = p->viewport_y;
        w = p->viewport_width;
        h = p->viewport_height;
    }
    // Clip-space y points up: the viewport is flipped so that callers see the same convention.
    VkViewport vp = {(f32)x, (f32)(y + h), (f32)w, -(f32)h, 0.0f, 1.0f};
    // The scissor is not flipped: it stays a plain top-left rectangle. With y = 0 and h = 720 the
    // viewport above starts at 720 with height -720, so clip y = +1 lands on row 0, and the
    // scissor still covers rows 0 to 719.
    VkRect2D sc = {{(i32)x, (i32)y}, {w, h}};
    vkCmdSetViewportWithCount(cmd, 1, &vp);
    vkCmdSetScissorWithCount(cmd, 1, &sc);
    // A pass starts with its one viewport and a scissor that lets draws through.
    GpuVkRecordState* rs = gpu_vk_record_state();
    // The record state mirrors what was just set on the command buffer, so both have to change
    // together.
    rs->viewport_count = 1;
    rs->scissor_empty = 0;
}

// Integer colours cannot be averaged: their resolve keeps sample 0, as depth's does.
static VkResolveModeFlagBits gpu_vk_color_resolve_mode(VkFormat f) {
    // These two formats alone take sample 0. Every other format goes to averaging, which Vulkan
    // does not allow for integer colour, so an integer format newly used for multisampled targets
    // has to be listed here.
    return f == VK_FORMAT_R16_UINT || f == VK_FORMAT_R32_UINT ? VK_RESOLVE_MODE_SAMPLE_ZERO_BIT
                                                              : VK_RESOLVE_MODE_AVERAGE_BIT;
}

// The resolve pairing of a pass: null when it is sound or there is none, else the reason.
static const char* gpu_vk_resolve_check(const GpuPassDesc* p, const GpuVkRenderTarget* rt,
                                        const GpuVkRenderTarget* st) {
    // With neither a resolve_target nor an external_resolve render target there is no pairing to
    // judge.
    if (!p->resolve_target && !(rt && rt->external_resolve)) return nullptr;
    // Outside a tile pass both halves are required: an external_resolve source and a live
    // destination. A tile pass is let through here and is held to the checks below.
    if (!p->tile_pass && !(rt && rt->external_resolve && st))
        return "outside a tile pass, resolve_target needs an external_resolve render_target and the reverse";
    if (st && st->external_resolve) return "resolve_target is external_resolve";
    // The two null checks come before the comparisons because everything after them reads both
    // targets.
    if (!rt) return "render_target is the swapchain";
    if (!st) return "resolve_target is not a live render target";
    if (rt->sample_count < 2) return "render_target is not multisampled";
    if (st->sample_count >= 2) return "resolve_target is multisampled";
    if (st->depth_only) return "resolve_target is depth_only";
    if (st->width != rt->width || st->height != rt->height) return "resolve_target size differs from render_target";
    if (st->view_count != rt->view_count) return "resolve_target view count differs from render_target";
    // Only colour 0 is compared, since colour 0 of the resolve target is the one that receives the
    // resolve.
    if (st->vk_formats[0] != rt->vk_formats[0]) return "resolve_target colour format differs from render_target";
    // Depth matters only when the resolve target has depth_output: then the source needs a depth
    // buffer of the same format, because gpu_begin_pass attaches a depth resolve between the two.
    if (st->depth_output && !rt->has_depth) return "resolve_target submits depth, render_target has none";
    if (st->depth_output && st->depth_vk_format != rt->depth_vk_format) return "resolve_target depth format differs";
    return nullptr;
}

// A resolve attachment on a pass attachment.
static void gpu_vk_resolve_into(VkRenderingAttachmentInfo* a, VkResolveModeFlagBits mode, VkImageView view,
                                VkImageLayout layout) {
    a->resolveMode = mode;
    a->resolveImageView = view;
    a->resolveImageLayout = layout;
}

// Builds an attachment without a resolve; gpu_vk_resolve_into adds one afterwards where it is
// needed. Depth callers pass a null color and fill clearValue.depthStencil themselves, because
// colour and depth clear values share one union.
static VkRenderingAttachmentInfo gpu_vk_attachment(VkImageView view, VkImageLayout layout, u32 clear,
                                                   const f32* color) {
    VkRenderingAttachmentInfo a = {};
    a.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    a.imageView = view;
    a.imageLayout = layout;
    a.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    // Contents are stored every time: a pass can be split at any point, and the resumed part loads
    // what the first part stored.
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    if (color) memcpy(a.clearValue.color.float32, color, 16);
    return a;
}

// Checks the description, moves the attachments into their render uses, fills pass_info and begins
// rendering. Barriers have to be recorded before vkCmdBeginRendering. A refused description sets
// pass_skipped and leaves in_pass at 0, so the matching gpu_end_pass consumes the flag and does
// nothing else.
void gpu_begin_pass(const GpuPassDesc* p) {
    GpuDevice* d = gpu_vk_device();
    GpuResources* s = gpu_res();
    if (!d || d->lost || !p) return;
    if (!d->in_frame) {
        QV_LOG_ERROR("gpu", "% must be called inside a frame", "gpu_begin_pass");
        return;
    }
    VkCommandBuffer cmd = gpu_vk_frame_cmd();
    GpuVkRenderTarget* rt = gpu_vk_render_target(p->render_target);
    GpuVkRenderTarget* st = gpu_vk_render_target(p->resolve_target);
    if (const char* why = gpu_vk_resolve_check(p, rt, st)) {
        QV_LOG_ERROR("gpu", "gpu_begin_pass: resolve_target: %; pass skipped", why);
        s->pass_skipped = 1;
        return;
    }
    if (p->tile_pass) {
        // The tile surfaces are prepared before any pass state is written, so a failure here can
        // still skip the whole pass.
        if (const char* why = gpu_vk_tile_prepare(p, rt)) {
            QV_LOG_ERROR("gpu", "gpu_begin_pass: tile_stage: %; pass skipped", why);
            s->pass_skipped = 1;
            return;
        }
    }
    if (p->depth_target) {
        GpuVkRenderTarget* dt = gpu_vk_render_target(p->depth_target);
        // The order matters: rt and dt are tested for null before later conditions read their
        // fields, and the first condition that holds gives the reason.
        const char* why =
            !rt              ? "render_target is the swapchain, which has its own depth"
            : !dt            ? "depth_target is not a live render target"
            : !dt->has_depth ? "depth_target has no depth buffer"
            : rt->depth_only ? "render_target is depth_only"
            : dt->width != rt->width || dt->height != rt->height ? "depth_target size differs from render_target"
            : dt->sample_count > 1 || rt->sample_count > 1       ? "a multisampled target cannot share depth"
            : dt->view_count != rt->view_count                   ? "depth_target view count differs from render_target"
            : p->mip_level != 0                                  ? "depth is not mipped: mip_level must be 0"
            : rt->has_depth && rt->depth_format != dt->depth_format ? "depth format differs from render_target's own"
                                                                    : nullptr;
        if (why) {
            // The message is logged once per render target, or once for the swapchain, so a pass
            // that fails each frame does not flood the log. The pass is skipped every time, logged
            // or not.
            u32* said = rt ? &rt->depth_message : &s->swapchain_depth_message;
            if (!*said)
                QV_LOG_ERROR("gpu", "gpu_begin_pass '%': depth_target: %; pass skipped", rt ? rt->label : "swapchain",
                             why);
            *said = 1;
            s->pass_skipped = 1;
            return;
        }
    }
    // A width of 0 marks a target without surfaces, so there is nothing to attach.
    if (rt && !rt->width) {
        QV_LOG_ERROR("gpu", "gpu_begin_pass '%': the target has no surfaces (its rebuild failed); pass skipped",
                     rt->label);
        s->pass_skipped = 1;
        return;
    }
    // From here on the pass counts as open. The flags of the description are copied because
    // gpu_end_pass receives no description and works from this state alone.
    s->in_pass = 1;
    s->pass_target = rt ? p->render_target : 0;
    s->pass_skip_resolve = p->skip_resolve;
    s->pass_discard_msaa = p->discard_msaa;
    s->pass_depth_read_only = p->depth_read_only;
    // Read-only depth wins over discard: a pass that only tests against depth must not throw away
    // what an earlier pass wrote.
    s->pass_discard_depth = p->discard_depth && !p->depth_read_only;
    s->pass_resolve_target = st ? p->resolve_target : 0;
    s->pass_depth_resolved = 0;
    // 0 is an ordinary pass, 1 the first stage of a tile pass and 2 the second, which
    // gpu_next_stage sets.
    s->pass_tile_state = p->tile_pass ? 1 : 0;
    s->pass_tile_coverage = p->tile_pass && p->tile_coverage;
    s->pass_tile_input = s->pass_coverage_input = VK_NULL_HANDLE;
    s->pass_info = {};
    s->pass_info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    s->pass_info.layerCount = 1;
    // The pointer goes to the array in the shared state, not to a copy, so entries filled in
    // later, here or in gpu_next_stage, are what rendering begins with.
    s->pass_info.pColorAttachments = s->pass_colors;
    memset(s->pass_formats, 0, sizeof s->pass_formats);
    s->pass_depth_format = VK_FORMAT_UNDEFINED;
    u32 width = 0, height = 0;
    if (!rt) {
        s->pass_views = s->pass_samples = 1;
        GpuBackBuffer* b = gpu_vk_acquire_back_buffer();
        if (!b) return;  // the pass counts as open and binds nothing
        GpuBarrierRecorder rec = {};
        gpu_barrier_image(&rec, b->image, &b->use, GPU_USE_RENDER_TARGET);
        gpu_barrier_flush(&rec, cmd);
        s->pass_back_view = b->view;
        s->pass_formats[0] = d->back_buffer_format;
        s->pass_colors[0] =
            gpu_vk_attachment(s->pass_back_view, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, !p->load_color,
                              p->use_clear_colors ? p->clear_colors[0] : p->clear_color);
        s->pass_info.colorAttachmentCount = 1;
        // A back buffer that records no size takes the device's size.
        width = b->width ? b->width : d->width;
        height = b->height ? b->height : d->height;
        // The swap chain's depth buffer goes with its back buffer.
        if (d->depth.dsv && d->depth.width == width && d->depth.height == height) {
            gpu_barrier_image(&rec, d->depth.image, &d->depth_use, GPU_USE_DEPTH_WRITE);
            gpu_barrier_flush(&rec, cmd);
            s->pass_depth = gpu_vk_attachment(d->depth.dsv, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                                              !p->load_depth && !p->depth_read_only, nullptr);
            s->pass_depth.clearValue.depthStencil = {p->clear_depth, 0};
            // Depth is attached only when its size equals the back buffer's. Otherwise the pointer
            // stays null and the format stays undefined, and the pass runs without depth.
            s->pass_info.pDepthAttachment = &s->pass_depth;
            s->pass_depth_format = VK_FORMAT_D32_SFLOAT;
        }
    } else {
        s->pass_views = rt->view_count;
        s->pass_samples = rt->sample_count;
        // A mip beyond the chain is clamped to the last one: mip_level 9 on a target with 4 levels
        // draws into mip 3. The clamped value is kept in pass_mip so that gpu_end_pass moves the
        // same level back.
        u32 mip = p->mip_level < rt->mip_levels ? p->mip_level : rt->mip_levels - 1;
        s->pass_mip = mip;
        // Each side is halved per level and never drops below 1: a width of 5 at mip 3 shifts to 0
        // and becomes 1.
        width = rt->width >> mip ? rt->width >> mip : 1;
        height = rt->height >> mip ? rt->height >> mip : 1;
        s->pass_info.layerCount = 1;
        // One bit per view: 2 views give (1 << 2) - 1 = 3, so layers 0 and 1 are both drawn. A
        // mask of 0 turns multiview off.
        s->pass_info.viewMask = rt->view_count > 1 ? (1u << rt->view_count) - 1 : 0;
        // The transitions of all attachments are gathered until gpu_barrier_batch_end below, which
        // must come before rendering begins.
        gpu_barrier_batch_begin();
        for (u32 i = 0; i < rt->color_count; i++) {
            GpuVkTexture* t = gpu_vk_texture(rt->colors[i]);
            const f32* color = p->use_clear_colors            ? p->clear_colors[i]
                               : gpu_all_zero(p->clear_color) ? rt->clear_colors[i]
                                                              : p->clear_color;
            // Bit i marks colour i as having undefined contents. It is read here and cleared at
            // the end of the loop body, because after this pass the colour holds something worth
            // loading.
            u32 discard = (rt->discard_mask >> i) & 1u;
            VkRenderingAttachmentInfo* a = &s->pass_colors[i];
            s->pass_formats[i] = rt->vk_formats[i];
            if (rt->sample_count > 1) {
                // The multisampled image is drawn; the texture receives its resolve.
                if (rt->msaa_use[i] != GPU_USE_RENDER_TARGET) {
                    GpuBarrierRecorder rec = {};
                    gpu_barrier_image(&rec, rt->msaa[i], &rt->msaa_use[i], GPU_USE_RENDER_TARGET);
                    gpu_barrier_flush(&rec, cmd);
                }
                *a = gpu_vk_attachment(gpu_vk_rtv_handle(rt->msaa_view[i]), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                       !p->load_color, color);
                // Resolved into the named target's colour, or into the target's own texture.
                GpuVkTexture* into = st ? gpu_vk_texture(st->colors[0]) : p->skip_resolve ? nullptr : t;
                // With skip_resolve and no resolve target there is no destination: the samples are
                // stored in the multisampled image and the texture is left untouched, which is why
                // gpu_end_pass leaves it alone too.
                if (into) {
                    gpu_vk_texture_transition(into, GPU_USE_RENDER_TARGET);
                    gpu_vk_resolve_into(a, gpu_vk_color_resolve_mode(rt->vk_formats[i]),
                                        gpu_vk_rtv_handle(st ? st->color_views[0][0] : rt->color_views[i][0]),
                                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
                }
            } else {
                // A negative index means that the view for this mip has not been made yet. It is
                // created on first use, covering one mip and all views of the target, and reused
                // by later passes.
                if (rt->color_views[i][mip] < 0) {
                    VkImageView v = gpu_vk_image_view(
                        t->image, t->format, rt->view_count > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D,
                        VK_IMAGE_ASPECT_COLOR_BIT, mip, 1, rt->view_count);
                    rt->color_views[i][mip] = gpu_vk_view_pool_alloc(0, v);
                    // Without a pool slot nothing would own the view, so it is destroyed at once.
                    // The index stays negative, the next line takes the view of mip 0, and a later
                    // pass tries again.
                    if (rt->color_views[i][mip] < 0) vkDestroyImageView(d->device, v, nullptr);
                }
                i32 view = rt->color_views[i][mip] >= 0 ? rt->color_views[i][mip] : rt->color_views[i][0];
                // Only the drawn mip changes use, in all its layers; gpu_end_pass moves the same
                // range back.
                gpu_vk_texture_range_transition(t, mip, 1, 0, t->layers, GPU_USE_RENDER_TARGET);
                *a = gpu_vk_attachment(gpu_vk_rtv_handle(view), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                       !p->load_color, color);
            }
            // Undefined contents are not loaded: the load operation discards them.
            if (discard && p->load_color) a->loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            rt->discard_mask &= ~(1u << i);
        }
        s->pass_info.colorAttachmentCount = rt->color_count;
        if (p->tile_pass) {
            // The first stage renders into the tile surfaces; the colour waits for the second.
            s->pass_tile_color = s->pass_colors[0];
            // The attachment and its format are set aside, with any resolve already on it, because
            // the tile surfaces now take over slots 0 and 1. gpu_next_stage puts them back.
            s->pass_tile_color_format = s->pass_formats[0];
            // The coverage surface has a single channel, so the alpha of the clear colour goes
            // into its red component: a clear colour of {0, 0, 0, 1} clears coverage to 1.
            f32 coverage[4] = {p->clear_color[3], 0, 0, 0};
            // With tile_coverage an all-zero clear colour is taken literally and not replaced by
            // the target's own, so colour and coverage are cleared from the same four values.
            const f32* color = p->use_clear_colors                                 ? p->clear_colors[0]
                               : gpu_all_zero(p->clear_color) && !p->tile_coverage ? rt->clear_colors[0]
                                                                                   : p->clear_color;
            GpuVkTileSurface* tiles[2] = {&rt->tile, &rt->coverage};
            // pass_tile_coverage is 0 or 1, so this runs once for the tile colour and a second
            // time when coverage is used.
            for (u32 i = 0; i < 1 + s->pass_tile_coverage; i++) {
                GpuBarrierRecorder rec = {};
                tiles[i]->use = GPU_USE_NONE;  // discarded or cleared: the old contents are not kept
                gpu_barrier_image(&rec, tiles[i]->image, &tiles[i]->use, GPU_USE_RENDER_TARGET);
                gpu_barrier_flush(&rec, cmd);
                s->pass_colors[i] =
                    gpu_vk_attachment(gpu_vk_rtv_handle(tiles[i]->view), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                      !p->load_color, i ? coverage : color);
                // A request to load the colour does not apply to the tile surfaces: their use was
                // just reset, so there is nothing in them to load.
                if (p->load_color) s->pass_colors[i].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            }
            s->pass_formats[0] = gpu_vk_texture_format(rt->tile_format);
            s->pass_formats[1] = s->pass_tile_coverage ? VK_FORMAT_R8_UNORM : VK_FORMAT_UNDEFINED;
            s->pass_info.colorAttachmentCount = 1 + s->pass_tile_coverage;
        }
        // Depth comes from depth_target when one is given, else from the target itself. The checks
        // above have made sure that size, view count and sample count fit.
        GpuVkRenderTarget* ds = p->depth_target ? gpu_vk_render_target(p->depth_target) : rt;
        if (ds->has_depth) {
            u32 use = GPU_USE_DEPTH_WRITE;
            GpuVkTexture* dt = gpu_vk_texture(ds->depth_texture);
            // When the depth texture wraps this very image, the transition goes through the
            // texture and depth_use follows it, so the two records agree. For a multisampled
            // target the texture wraps the resolve image instead, and the depth image is tracked
            // by depth_use alone.
            if (dt && dt->image == ds->depth) {
                gpu_vk_texture_transition(dt, use);
                ds->depth_use = use;
            } else if (ds->depth_use != use) {
                GpuBarrierRecorder rec = {};
                gpu_barrier_image(&rec, ds->depth, &ds->depth_use, use);
                gpu_barrier_flush(&rec, cmd);
            }
            // Read-only depth is never cleared, even when the pass does not ask to load it.
            u32 clear = !p->load_depth && !p->depth_read_only;
            s->pass_depth = gpu_vk_attachment(gpu_vk_dsv_handle(ds->depth_view),
                                              VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, clear, nullptr);
            s->pass_depth.clearValue.depthStencil = {p->clear_depth, 0};
            // Bit 8 is the depth's mark for undefined contents, above the colour bits. A clear
            // makes the mark irrelevant to this pass; a load turns into DONT_CARE.
            if ((ds->discard_mask >> 8) & 1u) {
                if (!clear) s->pass_depth.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
                // The mark survives a pass that has colours and reads depth only, because such a
                // pass gives the depth no contents of its own.
                if (!(rt->color_count && p->depth_read_only)) ds->discard_mask &= ~(1u << 8);
            }
            s->pass_info.pDepthAttachment = &s->pass_depth;
            s->pass_depth_format = ds->depth_vk_format;
            // Depth resolves keep sample 0: into a depth_output resolve target, or into the
            // target's own resolve image unless the pass postpones it.
            u32 dro = p->depth_read_only;
            GpuVkRenderTarget* into = nullptr;
            // A resolve target with depth_output comes first. Otherwise the target's own resolve
            // image is used, unless skip_resolve postpones it by setting depth_resolve_pending.
            // For example, a skip_resolve pass writes depth and leaves it pending; a later
            // read-only pass without skip_resolve sees the mark and resolves then.
            if (st && st->depth_output && !dro)
                into = st;
            else if (!st && rt->depth_resolve &&
                     (p->skip_resolve ? !dro && rt->depth_output : !dro || rt->depth_resolve_pending))
                into = rt;
            else if (!st && rt->depth_resolve && p->skip_resolve && !dro)
                rt->depth_resolve_pending = 1;
            if (into) {
                GpuVkTexture* it = gpu_vk_texture(into->depth_texture);
                if (it) gpu_vk_texture_transition(it, GPU_USE_DEPTH_WRITE);
                // Only the named target's depth_use is changed. For the target's own resolve,
                // depth_use describes the multisampled image, which is a different image from the
                // one transitioned here.
                if (into == st) into->depth_use = GPU_USE_DEPTH_WRITE;
                gpu_vk_resolve_into(&s->pass_depth, VK_RESOLVE_MODE_SAMPLE_ZERO_BIT,
                                    gpu_vk_dsv_handle(into == st ? st->depth_view : rt->depth_resolve_view),
                                    VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
                // Tells gpu_end_pass to make the resolved depth readable and to clear the pending
                // mark.
                s->pass_depth_resolved = 1;
            }
        }
        gpu_barrier_batch_end();
    }
    gpu_vk_vrs_pass_apply(p, !rt, width, height);
    s->pass_info.renderArea = {{0, 0}, {width, height}};
    vkCmdBeginRendering(cmd, &s->pass_info);
    s->pass_rendering = 1;
    gpu_vk_pass_viewport(cmd, p, width, height);
}

// Ends rendering, moves the results to shader reads and marks discarded surfaces as undefined.
// Rendering has to end first, because the barriers that follow belong outside it.
void gpu_end_pass(void) {
    GpuDevice* d = gpu_vk_device();
    GpuResources* s = gpu_res();
    if (!d || d->lost) {
        // On a lost device no commands are recorded, but the flags are reset so that no pass is
        // left open.
        if (d) s->in_pass = s->pass_skipped = s->pass_rendering = 0;
        return;
    }
    if (s->pass_skipped) {
        s->pass_skipped = 0;
        return;
    }
    if (!s->in_pass) return;
    gpu_vk_pass_suspend();
    gpu_vk_vrs_pass_unbind();
    s->in_pass = 0;
    if (s->pass_tile_state == 1)
        QV_LOG_ERROR("gpu", "gpu_end_pass: a tile pass ended in stage 0 (no gpu_next_stage); its output is undefined");
    s->pass_tile_state = s->pass_tile_coverage = 0;
    s->pass_tile_input = s->pass_coverage_input = VK_NULL_HANDLE;
    // The handles are copied before the state is reset, since the rest of the function still needs
    // to know which targets the pass used.
    GpuRenderTarget h = s->pass_target;
    GpuVkRenderTarget* st = gpu_vk_render_target(s->pass_resolve_target);
    u32 depth_resolved = s->pass_depth_resolved;
    s->pass_target = s->pass_resolve_target = 0;
    s->pass_depth_resolved = 0;
    s->pass_info = {};
    if (!h) return;  // the back buffer stays a render target until presentation moves it
    GpuVkRenderTarget* rt = gpu_vk_render_target(h);
    if (!rt) return;
    gpu_barrier_batch_begin();
    if (st) {
        // An external resolve: the named target's colour (and depth) are the results; the
        // multisampled surfaces are not kept (the next pass loads nothing from them).
        GpuVkTexture* sc = gpu_vk_texture(st->colors[0]);
        if (sc) gpu_vk_texture_transition(sc, GPU_USE_SHADER_READ);
        GpuVkTexture* sd = gpu_vk_texture(st->depth_texture);
        if (depth_resolved && sd) {
            gpu_vk_texture_transition(sd, GPU_USE_SHADER_READ);
            st->depth_use = GPU_USE_SHADER_READ;
        }
        // GPU_USE_NONE makes the next transition start from undefined contents, so the old samples
        // are not carried over.
        rt->msaa_use[0] = GPU_USE_NONE;
        if (s->pass_discard_depth && !rt->depth_output) rt->depth_use = GPU_USE_NONE;
        gpu_barrier_batch_end();
        return;
    }
    if (rt->depth_only) {
        GpuVkTexture* dt = gpu_vk_texture(rt->depth_texture);
        if (dt) gpu_vk_texture_transition(dt, GPU_USE_SHADER_READ);
        if (dt) rt->depth_use = GPU_USE_SHADER_READ;
    }
    for (u32 i = 0; i < rt->color_count; i++) {
        GpuVkTexture* t = gpu_vk_texture(rt->colors[i]);
        if (!t) continue;
        if (rt->sample_count > 1) {
            // After skip_resolve the texture was never moved to a render use, so there is nothing
            // to move back.
            if (!s->pass_skip_resolve) gpu_vk_texture_transition(t, GPU_USE_SHADER_READ);
            if (s->pass_discard_msaa) rt->msaa_use[i] = GPU_USE_NONE;
        } else {
            gpu_vk_texture_range_transition(t, s->pass_mip, 1, 0, t->layers, GPU_USE_SHADER_READ);
            t->whole_use = GPU_USE_SHADER_READ;
        }
    }
    GpuVkTexture* dt = gpu_vk_texture(rt->depth_texture);
    if (depth_resolved) {
        if (dt) gpu_vk_texture_transition(dt, GPU_USE_SHADER_READ);
        rt->depth_resolve_pending = 0;
    }
    gpu_barrier_batch_end();
    // A depth not kept is discarded: the next pass that loads it finds undefined contents.
    if (!rt->depth_only && s->pass_discard_depth && !rt->depth_output && rt->has_depth) {
        // The texture keeps its own record of the image's use, so when it wraps this depth image
        // both records are reset.
        if (dt && dt->image == rt->depth) {
            gpu_vk_texture_set_states(dt, GPU_USE_NONE);
        }
        rt->depth_use = GPU_USE_NONE;
    }
}

// Switches a tile pass from the tile surfaces to the real colour target, within the same pass. It
// works only once per pass: the state has to be 1 and becomes 2, so a second call is refused.
void gpu_next_stage(const GpuPassDesc*) {
    GpuDevice* d = gpu_vk_device();
    GpuResources* s = gpu_res();
    if (!d || d->lost || s->pass_skipped) return;
    GpuVkRenderTarget* rt = gpu_vk_render_target(s->pass_target);
    if (!s->in_pass || s->pass_tile_state != 1 || !rt) {
        QV_LOG_ERROR("gpu", "gpu_next_stage: not in stage 0 of a tile pass; ignored");
        return;
    }
    VkCommandBuffer cmd = gpu_vk_frame_cmd();
    // The first stage's rendering has to end before the tile surfaces can change from render
    // targets to shader inputs.
    gpu_vk_pass_suspend();
    // The tile surfaces become the second stage's inputs; the colour is rendered alone, without
    // depth, and a single-mip colour is rewritten whole (its old contents are not loaded).
    GpuBarrierRecorder rec = {};
    gpu_barrier_image(&rec, rt->tile.image, &rt->tile.use, GPU_USE_SHADER_READ);
    if (s->pass_tile_coverage) gpu_barrier_image(&rec, rt->coverage.image, &rt->coverage.use, GPU_USE_SHADER_READ);
    gpu_barrier_flush(&rec, cmd);
    // This brings back the saved view, layout and resolve; only the load operation is replaced.
    // The clear the caller asked for was already applied to the tile surface.
    s->pass_colors[0] = s->pass_tile_color;
    s->pass_colors[0].loadOp = rt->mip_levels == 1 ? VK_ATTACHMENT_LOAD_OP_DONT_CARE : VK_ATTACHMENT_LOAD_OP_LOAD;
    memset(s->pass_formats, 0, sizeof s->pass_formats);
    s->pass_formats[0] = s->pass_tile_color_format;
    s->pass_depth_format = VK_FORMAT_UNDEFINED;
    s->pass_info.colorAttachmentCount = 1;
    s->pass_info.pDepthAttachment = nullptr;
    gpu_vk_vrs_pass_unbind();
    vkCmdBeginRendering(cmd, &s->pass_info);
    s->pass_rendering = 1;
    s->pass_tile_state = 2;
    // The second stage reads these views; coverage stays null when the first stage did not write
    // it.
    s->pass_tile_input = rt->tile.sampled;
    s->pass_coverage_input = s->pass_tile_coverage ? rt->coverage.sampled : VK_NULL_HANDLE;
}

// Performs a depth resolve that an earlier skip_resolve pass postponed. With nothing pending it
// returns silently, so it can be called without checking first.
void gpu_resolve_render_target_depth(GpuRenderTarget target) {
    GpuDevice* d = gpu_vk_device();
    GpuResources* s = gpu_res();
    if (!d || d->lost) return;
    GpuVkRenderTarget* rt = gpu_vk_render_target(target);
    if (!rt || !rt->depth_resolve || !rt->depth_resolve_pending) return;
    // The resolve begins a rendering of its own, which cannot nest inside an open pass, and it
    // needs the frame's command buffer. A call at the wrong time leaves the pending mark set, so a
    // later call can still do the work.
    if (s->in_pass || !d->in_frame) {
        QV_LOG_ERROR("gpu",
                     "gpu_resolve_render_target_depth '%': called inside a pass or outside a frame; depth left "
                     "unresolved",
                     rt->label);
        return;
    }
    // The resolve draws into the target's own single-sample depth, which its depth texture wraps.
    gpu_vk_resolve_msaa_depth(rt, rt->depth_resolve, gpu_vk_dsv_handle(rt->depth_resolve_view), nullptr,
                              gpu_vk_texture(rt->depth_texture));
    rt->depth_resolve_pending = 0;
}
