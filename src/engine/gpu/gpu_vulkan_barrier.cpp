// The resource-use table over synchronization2 and the image barrier recorder.
#include "engine/gpu/internal/gpu_vulkan.h"

// Turns a named resource use into the Vulkan layout, stage and access it needs, and batches image
// barriers built from two such uses. gpu_barrier_image looks up the previous and the new use in
// one table, appends a barrier to the recorder and moves the caller's last_use on at once, before
// anything reaches a command buffer. The batch must therefore be flushed ahead of the commands
// that rely on the new state.
struct GpuUseRow {
    u32 image_ok, buffer_ok;
    VkImageLayout layout;
    VkPipelineStageFlags2 stage;
    VkAccessFlags2 access;
};

// A shader use does not say which stage reads the resource, so its barriers cover these three.
static const VkPipelineStageFlags2 gpu_shader_stages = VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT |
                                                       VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                                                       VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;

// Indexed directly by the use number, so the rows must keep the order of the use constants. The
// first two fields say whether an image or a buffer may have that use.
static const GpuUseRow gpu_use_rows[9] = {
    {0, 0, VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE},
    {1, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, gpu_shader_stages,
     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT},
    // Storage use is the general layout, where a dispatch may also sample the mips it does not write.
    {1, 1, VK_IMAGE_LAYOUT_GENERAL, gpu_shader_stages,
     VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT},
    {1, 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
     VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT},
    {1, 0, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
     VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT},
    {0, 1, VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT, VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT},
    {1, 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT},
    {1, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT},
    // GPU_VK_USE_SHADING_RATE: only on devices with shading-rate attachments.
    {1, 0, VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR,
     VK_PIPELINE_STAGE_2_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR,
     VK_ACCESS_2_FRAGMENT_SHADING_RATE_ATTACHMENT_READ_BIT_KHR},
};

// Returns 0 and leaves out untouched when the use is none, out of range or wrong for the resource
// kind, such as a buffer as a colour attachment.
u32 gpu_vk_use_state(u32 use, u32 image, GpuVkUseState* out) {
    if (use == GPU_USE_NONE || use > GPU_VK_USE_SHADING_RATE) return 0;
    const GpuUseRow* row = &gpu_use_rows[use];
    if (image ? !row->image_ok : !row->buffer_ok) return 0;
    out->layout = image ? row->layout : VK_IMAGE_LAYOUT_UNDEFINED;
    out->stage = row->stage;
    out->access = row->access;
    return 1;
}

u32 gpu_barrier_image(GpuBarrierRecorder* r, VkImage image, u32* last_use, u32 use) {
    GpuVkUseState after;
    if (!gpu_vk_use_state(use, 1, &after)) return 0;
    // An image without an earlier use keeps these values: nothing to wait for, and an undefined
    // old layout, which lets the driver discard the contents.
    GpuVkUseState before = {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE};
    if (*last_use) gpu_vk_use_state(*last_use, 1, &before);
    // The same use again needs nothing, except storage writes, which must see each other.
    if (*last_use == use && use != GPU_USE_STORAGE_WRITE) return 0;
    // The flush sets the count back to zero, which keeps the index below inside the array.
    if (r->count == GPU_BARRIER_BATCH_MAX) gpu_barrier_flush(r, gpu_vk_frame_cmd());
    VkImageMemoryBarrier2* b = &r->images[r->count++];
    *b = {};
    b->sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b->srcStageMask = before.stage;
    b->srcAccessMask = before.access;
    b->dstStageMask = after.stage;
    b->dstAccessMask = after.access;
    b->oldLayout = before.layout;
    b->newLayout = after.layout;
    b->srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b->dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b->image = image;
    b->subresourceRange.aspectMask = use == GPU_USE_DEPTH_WRITE ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    // With the base mip and layer left at zero, the barrier covers the whole image.
    b->subresourceRange.levelCount = VK_REMAINING_MIP_LEVELS;
    b->subresourceRange.layerCount = VK_REMAINING_ARRAY_LAYERS;
    *last_use = use;
    return 1;
}

void gpu_barrier_flush(GpuBarrierRecorder* r, VkCommandBuffer cmd) {
    if (r->count && cmd) {
        VkDependencyInfo dep = {};
        dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        dep.imageMemoryBarrierCount = r->count;
        dep.pImageMemoryBarriers = r->images;
        vkCmdPipelineBarrier2(cmd, &dep);
    }
    r->count = 0;
}
