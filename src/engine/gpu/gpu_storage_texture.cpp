// Storage textures: images compute shaders write, with their own memory, a sampled view in a slot
// and one storage view per mip, tracked and named by their label.
#include <string.h>

#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/internal/gpu_res.h"
#include "os/os_log.h"

// Turns a description into an image that shaders can both write and sample, and returns its
// handle, or 0 on failure. Sizes are normalised and checked before any Vulkan object exists, so
// the early refusals have nothing to release. The image and its memory come next, then the sampled
// view and the storage views, and a view failure unwinds them by hand. Slot, use states, memory
// tracking and debug name follow, and the filled record is registered last.
GpuTexture gpu_make_storage_texture(const GpuStorageTextureDesc* desc) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->device || !desc) return 0;
    u32 kind = desc->kind;
    if (kind > GPU_TEXTURE_KIND_CUBE) {
        QV_LOG_ERROR("gpu", "gpu_make_storage_texture: kind % is not a storage kind", kind);
        return 0;
    }
    // Zero counts as 1, and a depth given for any kind but 3D is ignored.
    u32 depth = kind == GPU_TEXTURE_KIND_3D && desc->depth ? desc->depth : 1;
    u32 mips = desc->mips ? desc->mips : 1;
    if (depth > GPU_STORAGE_TEXTURE_MAX_DEPTH) {
        QV_LOG_ERROR("gpu", "gpu_make_storage_texture: depth % exceeds the % limit", depth,
                     GPU_STORAGE_TEXTURE_MAX_DEPTH);
        return 0;
    }
    if (mips > GPU_STORAGE_TEXTURE_MAX_MIPS) {
        QV_LOG_ERROR("gpu", "gpu_make_storage_texture: % mips exceeds the % cap", mips, GPU_STORAGE_TEXTURE_MAX_MIPS);
        return 0;
    }
    u32 cube = kind == GPU_TEXTURE_KIND_CUBE;
    // A cube has six layers whatever the description says; outside the array kind desc->layers is
    // not used.
    u32 layers = cube ? 6 : kind == GPU_TEXTURE_KIND_ARRAY && desc->layers ? desc->layers : 1;
    u32 width = desc->width ? desc->width : 1;
    // Cube faces must be square in Vulkan, so the width stands in for the height and desc->height
    // is not read.
    u32 height = cube ? width : desc->height ? desc->height : 1;
    u32 largest = width > height ? width : height;
    if (depth > largest) largest = depth;
    // Counts the levels down to 1 texel along the longest side: 640 x 360 gives 10, since 640 >> 9
    // is 1 and 640 >> 10 is 0. Vulkan does not accept an image with more.
    u32 chain = 1;
    while (largest >> chain) chain++;
    if (mips > chain) {
        QV_LOG_ERROR("gpu", "gpu_make_storage_texture: % mips exceeds the % a % x % x % texture has", mips, chain,
                     width, height, depth);
        return 0;
    }
    if (!gpu_check_texture_limit("gpu_make_storage_texture", 1)) return 0;
    VkFormat format = gpu_vk_texture_format(desc->format);
    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(d->physical, format, &fp);
    if (format == VK_FORMAT_UNDEFINED || !(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)) {
        QV_LOG_ERROR("gpu", "gpu_make_storage_texture: format % cannot be written by shaders on this device",
                     desc->format);
        return 0;
    }
    VkImageCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.flags = cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    ci.imageType = kind == GPU_TEXTURE_KIND_3D ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {width, height, depth};
    ci.mipLevels = mips;
    ci.arrayLayers = layers;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
               VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    GpuVkTexture t = {};
    // Storage images always get memory of their own.
    if (gpu_vk_create_texture_resource(&ci, &t.image, &t.memory, &t.placement) != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", cube ? "gpu_make_storage_texture: cube image creation failed"
                                 : "gpu_make_storage_texture: image creation failed");
        return 0;
    }
    t.format = format;
    t.engine_format = desc->format;
    t.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    t.width = width;
    t.height = height;
    t.depth = depth;
    t.mips = mips;
    t.layers = layers;
    t.is_3d = kind == GPU_TEXTURE_KIND_3D;
    // An array of one layer is treated as a plain 2D texture, and its sampled view is 2D to match.
    t.is_array = kind == GPU_TEXTURE_KIND_ARRAY && layers > 1;
    t.is_cube = cube;
    // The sampled view in its slot, and one storage view per mip over every layer (a cube's six
    // faces as an array, a volume's every slice).
    VkImageViewType sampled = t.is_3d      ? VK_IMAGE_VIEW_TYPE_3D
                              : cube       ? VK_IMAGE_VIEW_TYPE_CUBE
                              : t.is_array ? VK_IMAGE_VIEW_TYPE_2D_ARRAY
                                           : VK_IMAGE_VIEW_TYPE_2D;
    VkImageViewType storage = t.is_3d      ? VK_IMAGE_VIEW_TYPE_3D
                              : layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY
                                           : VK_IMAGE_VIEW_TYPE_2D;
    GpuResources* s = gpu_res();
    t.view = gpu_vk_image_view(t.image, format, sampled, VK_IMAGE_ASPECT_COLOR_BIT, 0, mips, layers);
    t.storage_views = (VkImageView*)s->allocator.alloc(s->allocator.user, sizeof(VkImageView) * mips, 16, 1);
    u32 made = 0;
    // The mip count is at least 1, so a missing sampled view leaves made at 0 and the one test
    // after the loop catches it along with a failed storage view.
    while (t.view && made < mips) {
        t.storage_views[made] = gpu_vk_image_view(t.image, format, storage, VK_IMAGE_ASPECT_COLOR_BIT, made, 1, layers);
        if (!t.storage_views[made]) break;
        made++;
    }
    if (made < mips) {
        QV_LOG_ERROR("gpu", "gpu_make_storage_texture: a view of the texture could not be made");
        // Just the first made entries hold views. Views go before the image and the image before
        // its memory, since each depends on the next.
        for (u32 m = 0; m < made; m++) vkDestroyImageView(d->device, t.storage_views[m], nullptr);
        if (t.view) vkDestroyImageView(d->device, t.view, nullptr);
        s->allocator.free(s->allocator.user, t.storage_views);
        vkDestroyImage(d->device, t.image, nullptr);
        vkFreeMemory(d->device, t.memory, nullptr);
        return 0;
    }
    t.storage_mips = mips;
    // Taken after the last failure return, so the unwinding above has no slot to give back.
    t.slot = gpu_vk_srv_slot_alloc();
    gpu_vk_slot_write(t.slot, t.view);
    // No contents until a shader writes them: the first storage use discards what was there.
    gpu_vk_texture_init_states(&t, GPU_USE_NONE);
    // The tracked size is what the driver requires for the image, which can exceed the plain texel
    // total through alignment and padding.
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d->device, t.image, &req);
    const char* label = gpu_vk_label(desc->label, "texture");
    gpu_memory_track((u64)t.image, label, GPU_MEMORY_TEXTURE, req.size, nullptr, 0);
    gpu_vk_dred_name(VK_OBJECT_TYPE_IMAGE, (u64)t.image, label);
    return gpu_vk_texture_add(&t);
}
