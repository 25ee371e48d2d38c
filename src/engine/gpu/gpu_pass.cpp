// Render passes over dynamic rendering: clears as load operations, multisampled colour resolved
// by resolve attachments, viewport and scissor, and the split that lets copies and barriers run
// while a pass is open.
#include <string.h>

#include "engine/gpu/internal/gpu_res.h"
#include "os/os_log.h"

u32 gpu_in_pass(void) {
    return gpu_has_device() && gpu_res()->in_pass;
}

u32 gpu_vk_pass_suspend(void) {
    GpuResources* s = gpu_res();
    if (!s->pass_rendering) return 0;
    vkCmdEndRendering(gpu_vk_frame_cmd());
    s->pass_rendering = 0;
    return 1;
}

// Rendering goes on where it stopped: every attachment loads what the first part stored.
void gpu_vk_pass_resume(void) {
    GpuResources* s = gpu_res();
    for (u32 i = 0; i < s->pass_info.colorAttachmentCount; i++) s->pass_colors[i].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    if (s->pass_info.pDepthAttachment) s->pass_depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    vkCmdBeginRendering(gpu_vk_frame_cmd(), &s->pass_info);
    s->pass_rendering = 1;
}

static u32 gpu_all_zero(const f32* c) {
    return c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0;
}

static void gpu_vk_pass_viewport(VkCommandBuffer cmd, const GpuPassDesc* p, u32 width, u32 height) {
    u32 x = 0, y = 0, w = width, h = height;
    if (p->viewport_width && p->viewport_height) {
        x = p->viewport_x;
        y = p->viewport_y;
        w = p->viewport_width;
        h = p->viewport_height;
    }
    // Clip-space y points up: the viewport is flipped so that callers see the same convention.
    VkViewport vp = {(f32)x, (f32)(y + h), (f32)w, -(f32)h, 0.0f, 1.0f};
    VkRect2D sc = {{(i32)x, (i32)y}, {w, h}};
    vkCmdSetViewport(cmd, 0, 1, &vp);
    vkCmdSetScissor(cmd, 0, 1, &sc);
}

static VkRenderingAttachmentInfo gpu_vk_attachment(VkImageView view, VkImageLayout layout, u32 clear,
                                                   const f32* color) {
    VkRenderingAttachmentInfo a = {};
    a.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    a.imageView = view;
    a.imageLayout = layout;
    a.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    if (color) memcpy(a.clearValue.color.float32, color, 16);
    return a;
}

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
    if (p->resolve_target || p->tile_pass || p->shading_rate_image) {
        // External resolves, tile passes and rate images are not built by this backend.
        QV_LOG_ERROR("gpu", "gpu_begin_pass: resolve_target: %; pass skipped",
                     "outside a tile pass, resolve_target needs an external_resolve render_target and the reverse");
        s->pass_skipped = 1;
        return;
    }
    if (p->depth_target) {
        GpuVkRenderTarget* dt = gpu_vk_render_target(p->depth_target);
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
            u32* said = rt ? &rt->depth_message : &s->swapchain_depth_message;
            if (!*said)
                QV_LOG_ERROR("gpu", "gpu_begin_pass '%': depth_target: %; pass skipped", rt ? rt->label : "swapchain",
                             why);
            *said = 1;
            s->pass_skipped = 1;
            return;
        }
    }
    if (rt && !rt->width) {
        QV_LOG_ERROR("gpu", "gpu_begin_pass '%': the target has no surfaces (its rebuild failed); pass skipped",
                     rt->label);
        s->pass_skipped = 1;
        return;
    }
    s->in_pass = 1;
    s->pass_target = rt ? p->render_target : 0;
    s->pass_skip_resolve = p->skip_resolve;
    s->pass_discard_msaa = p->discard_msaa;
    s->pass_depth_read_only = p->depth_read_only;
    s->pass_discard_depth = p->discard_depth && !p->depth_read_only;
    s->pass_info = {};
    s->pass_info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    s->pass_info.layerCount = 1;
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
        width = b->width ? b->width : d->width;
        height = b->height ? b->height : d->height;
    } else {
        s->pass_views = rt->view_count;
        s->pass_samples = rt->sample_count;
        u32 mip = p->mip_level < rt->mip_levels ? p->mip_level : rt->mip_levels - 1;
        s->pass_mip = mip;
        width = rt->width >> mip ? rt->width >> mip : 1;
        height = rt->height >> mip ? rt->height >> mip : 1;
        s->pass_info.layerCount = 1;
        s->pass_info.viewMask = rt->view_count > 1 ? (1u << rt->view_count) - 1 : 0;
        gpu_barrier_batch_begin();
        for (u32 i = 0; i < rt->color_count; i++) {
            GpuVkTexture* t = gpu_vk_texture(rt->colors[i]);
            const f32* color = p->use_clear_colors            ? p->clear_colors[i]
                               : gpu_all_zero(p->clear_color) ? rt->clear_colors[i]
                                                              : p->clear_color;
            u32 discard = (rt->discard_mask >> i) & 1u;
            if (rt->color_views[i][mip] < 0) {
                VkImageView v = gpu_vk_image_view(
                    t->image, t->format, rt->view_count > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D,
                    VK_IMAGE_ASPECT_COLOR_BIT, mip, 1, rt->view_count);
                rt->color_views[i][mip] = gpu_vk_view_pool_alloc(0, v);
                if (rt->color_views[i][mip] < 0) vkDestroyImageView(d->device, v, nullptr);
            }
            i32 view = rt->color_views[i][mip] >= 0 ? rt->color_views[i][mip] : rt->color_views[i][0];
            VkRenderingAttachmentInfo* a = &s->pass_colors[i];
            s->pass_formats[i] = t->format;
            if (rt->sample_count > 1) {
                // The multisampled image is drawn; the texture receives its resolve.
                if (rt->msaa_use[i] != GPU_USE_RENDER_TARGET) {
                    GpuBarrierRecorder rec = {};
                    gpu_barrier_image(&rec, rt->msaa[i], &rt->msaa_use[i], GPU_USE_RENDER_TARGET);
                    gpu_barrier_flush(&rec, cmd);
                }
                *a = gpu_vk_attachment(gpu_vk_view_pool_get(0, rt->msaa_view[i]),
                                       VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, !p->load_color, color);
                if (!p->skip_resolve) {
                    gpu_vk_texture_transition(t, GPU_USE_RENDER_TARGET);
                    a->resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
                    a->resolveImageView = gpu_vk_view_pool_get(0, rt->color_views[i][0]);
                    a->resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
                }
            } else {
                gpu_vk_texture_range_transition(t, mip, 1, 0, t->layers, GPU_USE_RENDER_TARGET);
                *a = gpu_vk_attachment(gpu_vk_view_pool_get(0, view), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                       !p->load_color, color);
            }
            // Undefined contents are not loaded: the load operation discards them.
            if (discard && p->load_color) a->loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            rt->discard_mask &= ~(1u << i);
        }
        s->pass_info.colorAttachmentCount = rt->color_count;
        GpuVkRenderTarget* ds = p->depth_target ? gpu_vk_render_target(p->depth_target) : rt;
        if (ds->has_depth) {
            u32 use = GPU_USE_DEPTH_WRITE;
            GpuVkTexture* dt = gpu_vk_texture(ds->depth_texture);
            if (dt) {
                gpu_vk_texture_transition(dt, use);
                ds->depth_use = use;
            } else if (ds->depth_use != use) {
                GpuBarrierRecorder rec = {};
                gpu_barrier_image(&rec, ds->depth, &ds->depth_use, use);
                gpu_barrier_flush(&rec, cmd);
            }
            u32 clear = !p->load_depth && !p->depth_read_only;
            s->pass_depth = gpu_vk_attachment(gpu_vk_view_pool_get(1, ds->depth_view),
                                              VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, clear, nullptr);
            s->pass_depth.clearValue.depthStencil = {p->clear_depth, 0};
            if ((ds->discard_mask >> 8) & 1u) {
                if (!clear) s->pass_depth.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
                if (!(rt->color_count && p->depth_read_only)) ds->discard_mask &= ~(1u << 8);
            }
            s->pass_info.pDepthAttachment = &s->pass_depth;
            s->pass_depth_format = ds->depth_vk_format;
        }
        gpu_barrier_batch_end();
    }
    s->pass_info.renderArea = {{0, 0}, {width, height}};
    vkCmdBeginRendering(cmd, &s->pass_info);
    s->pass_rendering = 1;
    gpu_vk_pass_viewport(cmd, p, width, height);
}

void gpu_end_pass(void) {
    GpuDevice* d = gpu_vk_device();
    GpuResources* s = gpu_res();
    if (!d || d->lost) {
        if (d) s->in_pass = s->pass_skipped = s->pass_rendering = 0;
        return;
    }
    if (s->pass_skipped) {
        s->pass_skipped = 0;
        return;
    }
    if (!s->in_pass) return;
    gpu_vk_pass_suspend();
    s->in_pass = 0;
    GpuRenderTarget h = s->pass_target;
    s->pass_target = 0;
    s->pass_info = {};
    if (!h) return;  // the back buffer stays a render target until presentation moves it
    GpuVkRenderTarget* rt = gpu_vk_render_target(h);
    if (!rt) return;
    gpu_barrier_batch_begin();
    if (rt->depth_only) {
        GpuVkTexture* dt = gpu_vk_texture(rt->depth_texture);
        if (dt) gpu_vk_texture_transition(dt, GPU_USE_SHADER_READ);
        if (dt) rt->depth_use = GPU_USE_SHADER_READ;
    }
    for (u32 i = 0; i < rt->color_count; i++) {
        GpuVkTexture* t = gpu_vk_texture(rt->colors[i]);
        if (!t) continue;
        if (rt->sample_count > 1) {
            if (!s->pass_skip_resolve) gpu_vk_texture_transition(t, GPU_USE_SHADER_READ);
        } else {
            gpu_vk_texture_range_transition(t, s->pass_mip, 1, 0, t->layers, GPU_USE_SHADER_READ);
            t->whole_use = GPU_USE_SHADER_READ;
        }
    }
    gpu_barrier_batch_end();
}
