// Multisampled depth resolved by a draw: the resolve pipelines by depth format and view count, and
// the full-screen triangle that writes sample 0 of each pixel into a single-sample depth image.
#include "engine/gpu/internal/gpu_msaa_depth_resolve.h"

#include "engine/gpu/internal/gpu_vulkan_pipeline.h"
#include "os/os_log.h"

#define GPU_RESOLVE_DEPTH_FORMATS 4u
#define GPU_RESOLVE_MAX_VIEWS 4u

// By depth format and view count - 1; a handle a debug reset destroyed is made again.
static GpuPipeline g_resolve[GPU_RESOLVE_DEPTH_FORMATS][GPU_RESOLVE_MAX_VIEWS];

GpuPipeline gpu_vk_msaa_depth_resolve_pipeline(u32 depth_format, u32 view_count) {
    if (depth_format >= GPU_RESOLVE_DEPTH_FORMATS) depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    if (view_count < 1) view_count = 1;
    if (view_count > GPU_RESOLVE_MAX_VIEWS) return 0;
    GpuPipeline* entry = &g_resolve[depth_format][view_count - 1];
    if (*entry && gpu_vk_pipeline_get(*entry)) return *entry;
    GpuPipelineDesc desc = *gpu_shader_msaa_depth_resolve();
    desc.color_attachment_count = 0;
    desc.color_write_disabled = 1;
    desc.cull_mode = GPU_CULL_NONE;
    desc.depth_test = 1;
    desc.depth_write = 1;
    desc.depth_compare = GPU_COMPARE_ALWAYS;
    desc.depth_format = depth_format;
    desc.sample_count = 1;
    if (view_count > 1 && !gpu_pipeline_desc_set_view_count(&desc, view_count)) {
        QV_LOG_ERROR("gpu", "vulkan: msaa depth resolve has no multiview twin; layered msaa depth is not resolved");
        *entry = 0;
        return 0;
    }
    *entry = gpu_make_pipeline(&desc);
    if (!*entry)
        QV_LOG_ERROR("gpu", "vulkan: msaa depth resolve pipeline creation failed (depth format %, % views)",
                     depth_format, view_count);
    return *entry;
}

// A whole depth image from its last use to `use`, into the barrier batch.
static void depth_transition(VkImage image, u32* last_use, u32 use) {
    if (*last_use == use) return;
    gpu_vk_submit_use_barrier(
        image, {VK_IMAGE_ASPECT_DEPTH_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS}, *last_use, use);
    *last_use = use;
}

// The destination through its texture when it has one, else through its own use.
static void dest_transition(VkImage image, u32* use, GpuVkTexture* texture, u32 to) {
    if (texture)
        gpu_vk_texture_transition(texture, to);
    else
        depth_transition(image, use, to);
}

u32 gpu_vk_resolve_msaa_depth(GpuVkRenderTarget* rt, VkImage dest, VkImageView dest_view, u32* dest_use,
                              GpuVkTexture* dest_texture) {
    if (rt->sample_count < 2 || !rt->depth) {
        QV_LOG_ERROR("gpu", "gpu_vk_resolve_msaa_depth '%': the target's depth is not multisampled; nothing drawn",
                     rt->label);
        return 0;
    }
    GpuDevice* d = gpu_vk_device();
    if (!d || d->lost || !d->in_frame || gpu_res()->in_pass || !dest || !dest_view) return 0;
    GpuVkPipeline* pipe = gpu_vk_pipeline_get(gpu_vk_msaa_depth_resolve_pipeline(rt->depth_format, rt->view_count));
    if (!pipe || !pipe->pipeline) return 0;
    VkCommandBuffer cmd = gpu_vk_frame_cmd();
    u32 unused_use = GPU_USE_NONE;
    if (!dest_use) dest_use = &unused_use;
    gpu_barrier_batch_begin();
    depth_transition(rt->depth, &rt->depth_use, GPU_USE_SHADER_READ);
    dest_transition(dest, dest_use, dest_texture, GPU_USE_DEPTH_WRITE);
    gpu_barrier_batch_end();
    // Every pixel is written: the destination's old contents are not loaded.
    VkRenderingAttachmentInfo a = {};
    a.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    a.imageView = dest_view;
    a.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri = {};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {rt->width, rt->height}};
    ri.layerCount = 1;
    ri.viewMask = rt->view_count > 1 ? (1u << rt->view_count) - 1 : 0;
    ri.pDepthAttachment = &a;
    vkCmdBeginRendering(cmd, &ri);
    VkViewport vp = {0.0f, 0.0f, (f32)rt->width, (f32)rt->height, 0.0f, 1.0f};
    VkRect2D sc = {{0, 0}, {rt->width, rt->height}};
    vkCmdSetViewportWithCount(cmd, 1, &vp);
    vkCmdSetScissorWithCount(cmd, 1, &sc);
    gpu_vk_bind_pipeline(cmd, 0, pipe->pipeline, &pipe->layout);
    gpu_vk_write_image(0, 2, GPU_BINDING_BASE_TEXTURE, gpu_vk_dsv_handle(rt->depth_view),
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    u32 drawn = gpu_vk_flush_descriptors(cmd, 0, &pipe->layout);
    if (drawn) vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    // Whatever pipeline was applied is not bound any more: the next apply binds its own again.
    GpuVkRecordState* s = gpu_vk_record_state();
    s->graphics = 0;
    s->name = nullptr;
    s->draw_ready = 0;
    s->scissor_empty = 0;
    gpu_barrier_batch_begin();
    depth_transition(rt->depth, &rt->depth_use, GPU_USE_DEPTH_WRITE);
    dest_transition(dest, dest_use, dest_texture, GPU_USE_SHADER_READ);
    gpu_barrier_batch_end();
    return drawn;
}

void gpu_vk_msaa_depth_resolve_release(void) {
    for (u32 f = 0; f < GPU_RESOLVE_DEPTH_FORMATS; f++)
        for (u32 v = 0; v < GPU_RESOLVE_MAX_VIEWS; v++) {
            if (g_resolve[f][v] && gpu_vk_pipeline_get(g_resolve[f][v])) gpu_destroy_pipeline(g_resolve[f][v]);
            g_resolve[f][v] = 0;
        }
}
