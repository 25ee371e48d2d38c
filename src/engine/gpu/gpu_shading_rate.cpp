// Variable-rate shading over VK_KHR_fragment_shading_rate attachments: the device's tile size,
// rate images, and a pass's rate image chained to its rendering.
#include <string.h>

#include "engine/gpu/internal/gpu_res.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Probes the physical device for attachment-driven shading rates, then builds rate images and
// links one into a pass. The query stores a tile size in the device record, and zero there means
// off: the caps, the image constructor and the pass hook each test it. The hook accepts an image
// once the constructor has set its rate_image flag. Apply and unbind form a pair around a pass,
// sharing pass_info, pass_rate and pass_rate_bound in the resource record.
u32 gpu_vk_vrs_query(GpuDevice* d, VkPhysicalDeviceFragmentShadingRateFeaturesKHR* enable) {
    d->vrs_tile = 0;
    VkPhysicalDeviceFragmentShadingRateFeaturesKHR f = {};
    f.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_FEATURES_KHR;
    VkPhysicalDeviceFeatures2 f2 = {};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f2.pNext = &f;
    vkGetPhysicalDeviceFeatures2(d->physical, &f2);
    if (!f.attachmentFragmentShadingRate || !f.pipelineFragmentShadingRate) return 0;
    VkPhysicalDeviceFragmentShadingRatePropertiesKHR p = {};
    p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_PROPERTIES_KHR;
    VkPhysicalDeviceProperties2 p2 = {};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &p;
    vkGetPhysicalDeviceProperties2(d->physical, &p2);
    // One square tile: the smallest power of two the device takes in both directions.
    u32 tile = 1;
    // Doubles until both minimums are met: a minimum of 8 x 16 gives 1, 2, 4, 8, 16 and a tile of
    // 16.
    while (tile < p.minFragmentShadingRateAttachmentTexelSize.width ||
           tile < p.minFragmentShadingRateAttachmentTexelSize.height)
        tile <<= 1;
    // With a maximum of 8 x 16 that square 16 is too wide, so the query ends here with vrs_tile
    // still 0 and shading rates stay off.
    if (tile > p.maxFragmentShadingRateAttachmentTexelSize.width ||
        tile > p.maxFragmentShadingRateAttachmentTexelSize.height)
        return 0;
    d->vrs_tile = tile;
    // Needs fragments of up to 4 x 4 pixels; a device limited to 2 x 2 keeps its tile but reports
    // no additional rates.
    d->vrs_additional_rates = p.maxFragmentSize.width >= 4 && p.maxFragmentSize.height >= 4;
    *enable = {};
    enable->sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_FEATURES_KHR;
    enable->pipelineFragmentShadingRate = VK_TRUE;
    enable->attachmentFragmentShadingRate = VK_TRUE;
    QV_LOG_INFO("gpu", "vulkan: shading-rate attachments, % x % pixels a texel", tile, tile);
    return 1;
}

GpuShadingRateCaps gpu_shading_rate_caps(void) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->device || !d->vrs_tile) return GpuShadingRateCaps{0, 0, 0};
    return GpuShadingRateCaps{1, d->vrs_tile, d->vrs_additional_rates};
}

GpuTexture gpu_make_shading_rate_image(const GpuShadingRateImageDesc* desc) {
    QV_ASSERT(is_main_thread());
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->device || !d->vrs_tile) {
        QV_LOG_ERROR(
            "gpu",
            "gpu_make_shading_rate_image: no variable-rate shading tier 2 on this device (gpu_shading_rate_caps)");
        return 0;
    }
    if (!desc || !desc->data || !desc->width || !desc->height) {
        QV_LOG_ERROR("gpu", "gpu_make_shading_rate_image: needs width, height and data; refused");
        return 0;
    }
    GpuVkUploadShape sh = {};
    sh.format = VK_FORMAT_R8_UINT;
    sh.engine_format = GPU_TEXTURE_FORMAT_R8;
    sh.bpp = 1;
    sh.width = desc->width;
    sh.height = desc->height;
    sh.depth = sh.mips = sh.layers = 1;
    sh.label = desc->label ? desc->label : "shading_rate_image";
    sh.extra_usage = VK_IMAGE_USAGE_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR;
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    Allocator a;
    arena_allocator(&a, arena);
    // The allocator handed over draws on the temporary arena, so the upload is begun, written and
    // ended before the scope closes.
    GpuTextureUpload* up = gpu_vk_upload_begin_shape(&sh, &a, nullptr);
    GpuTexture h = 0;
    if (up) {
        h = up->texture;
        gpu_texture_upload_write(up, desc->data);
        gpu_texture_upload_end(up);
        GpuVkTexture* t = gpu_vk_texture(h);
        if (t) t->rate_image = 1;
    }
    temp_scope_end(scope);
    return h;
}

void gpu_vk_vrs_pass_apply(const GpuPassDesc* p, u32 swapchain, u32 width, u32 height) {
    GpuResources* s = gpu_res();
    s->pass_rate_bound = 0;
    if (!p->shading_rate_image) return;
    GpuDevice* d = gpu_vk_device();
    GpuVkTexture* t = gpu_vk_texture(p->shading_rate_image);
    // The order matters: t is tested for null before its size is read. With a tile of 16, a 1920 x
    // 1080 pass needs at least 120 x 68 texels, since 67 rows reach only 1072 pixels.
    const char* why = !d->vrs_tile           ? "no variable-rate shading tier 2 on this device"
                      : swapchain            ? "the swapchain pass has no rate image"
                      : !t || !t->rate_image ? "not a gpu_make_shading_rate_image"
                      : width > d->vrs_tile * t->width || height > d->vrs_tile * t->height
                          ? "it does not cover the pass"
                          : nullptr;
    if (why) {
        QV_LOG_ERROR("gpu", "gpu_begin_pass: shading_rate_image: %; the pass shades at full rate", why);
        return;
    }
    if (t->pending == GPU_PENDING_OPEN) return;  // its upload is still open: full rate, without a word
    gpu_barrier_batch_begin();
    gpu_vk_texture_transition(t, GPU_VK_USE_SHADING_RATE);
    gpu_barrier_batch_end();
    s->pass_rate = {};
    s->pass_rate.sType = VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_SHADING_RATE_ATTACHMENT_INFO_KHR;
    s->pass_rate.imageView = t->view;
    s->pass_rate.imageLayout = VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR;
    s->pass_rate.shadingRateAttachmentTexelSize = {d->vrs_tile, d->vrs_tile};
    // The rate struct becomes the head of the chain and keeps the previous head in its own pNext.
    // Were it already linked, it would point to itself, so the unbind has to come before the next
    // apply.
    s->pass_rate.pNext = s->pass_info.pNext;
    s->pass_info.pNext = &s->pass_rate;
    s->pass_rate_bound = 1;
}

void gpu_vk_vrs_pass_unbind(void) {
    GpuResources* s = gpu_res();
    if (!s->pass_rate_bound) return;
    // Puts back the head saved by the apply; anything chained in front of pass_rate in between
    // would be dropped with it.
    s->pass_info.pNext = s->pass_rate.pNext;
    s->pass_rate_bound = 0;
}
