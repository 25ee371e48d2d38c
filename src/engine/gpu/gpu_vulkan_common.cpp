// The self-contained texture, depth-buffer and render-target helpers, and the image, memory and
// view makers they share with the backend.
#include "engine/gpu/internal/gpu_vulkan_common.h"

#include <string.h>

#include "engine/gpu/gpu.h"
#include "os/os_log.h"

// Creates and destroys simple textures, depth buffers and render targets, each with its own image,
// memory block and views. Creation goes from image to memory to view, and a shader-readable result
// is then written into the caller's descriptor set at the element given by the caller's slot
// counter. That counter moves on only after the view exists, so a failed creation uses up no slot.
// A texture also passes through a staging buffer and a blocking upload, while the other two start
// without contents.
u32 gpu_vk_memory_type_of(VkPhysicalDevice physical, u32 bits, VkMemoryPropertyFlags want) {
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(physical, &mp);
    // Bit i of the mask allows type i, and the first allowed type with all wanted flags wins. With
    // bits 0b0110, type 0 is skipped by the mask; if type 1 lacks a wanted flag and type 2 has
    // them all, the result is 2.
    for (u32 i = 0; i < mp.memoryTypeCount; i++)
        if ((bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want) return i;
    // Vulkan has at most 32 memory types, so this value cannot be mistaken for an index.
    return ~0u;
}

// Gives one resource a memory block of its own, which is why callers bind at offset 0. The caller
// frees the block.
static VkResult gpu_bind_new_memory(VkDevice device, VkPhysicalDevice physical, const VkMemoryRequirements* req,
                                    VkMemoryPropertyFlags want, VkDeviceMemory* memory) {
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req->size;
    ai.memoryTypeIndex = gpu_vk_memory_type_of(physical, req->memoryTypeBits, want);
    // A missing memory type is reported like a failed allocation, so callers have one error path,
    // and the memory handle is left as it was.
    if (ai.memoryTypeIndex == ~0u) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return vkAllocateMemory(device, &ai, nullptr, memory);
}

VkResult gpu_vk_image_alloc(VkDevice device, VkPhysicalDevice physical, VkFormat format, u32 width, u32 height,
                            u32 samples, VkImageUsageFlags usage, VkImage* image, VkDeviceMemory* memory, u64* bytes) {
    return gpu_vk_image_alloc_flags(device, physical, format, width, height, samples, 0, usage, image, memory, bytes);
}

// On success the caller owns both the image and the memory; on failure both handles are null and
// nothing stays allocated. The bytes pointer may be null. Otherwise it receives the size the
// driver requires, which can exceed width times height times texel size, and it is written even
// when the allocation after it fails.
VkResult gpu_vk_image_alloc_flags(VkDevice device, VkPhysicalDevice physical, VkFormat format, u32 width, u32 height,
                                  u32 samples, VkImageCreateFlags flags, VkImageUsageFlags usage, VkImage* image,
                                  VkDeviceMemory* memory, u64* bytes) {
    *image = VK_NULL_HANDLE;
    *memory = VK_NULL_HANDLE;
    VkImageCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.flags = flags;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {width, height, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    // The cast works because each Vulkan sample flag has the value of its count: 4 samples is the
    // flag with value 4. Counts of 0 and 1 both give a single sample, and larger ones must be
    // powers of two.
    ci.samples = samples > 1 ? (VkSampleCountFlagBits)samples : VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkResult r = vkCreateImage(device, &ci, nullptr, image);
    if (r != VK_SUCCESS) {
        *image = VK_NULL_HANDLE;
        return r;
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, *image, &req);
    if (bytes) *bytes = req.size;
    r = gpu_bind_new_memory(device, physical, &req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, memory);
    // Binding is tried only with memory in hand; r keeps the first error for the cleanup below.
    if (r == VK_SUCCESS) r = vkBindImageMemory(device, *image, *memory, 0);
    if (r == VK_SUCCESS) return r;
    // Reached when the allocation or the bind failed. In the first case the memory handle is still
    // null, hence the test before the free.
    vkDestroyImage(device, *image, nullptr);
    if (*memory) vkFreeMemory(device, *memory, nullptr);
    *image = VK_NULL_HANDLE;
    *memory = VK_NULL_HANDLE;
    return r;
}

// The view shows mip 0 of layer 0, which is the whole of an image made by the functions above.
VkResult gpu_vk_image_view_make(VkDevice device, VkImage image, VkFormat format, VkImageAspectFlags aspect,
                                VkImageView* out) {
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {aspect, 0, 1, 0, 1};
    return vkCreateImageView(device, &vi, nullptr, out);
}

// The shader view at the counter's element of the caller's sampled-image binding.
static void gpu_write_slot(VkDevice device, VkDescriptorSet set, u32 binding, u32 slot, VkImageView view) {
    // The layout is a promise about the time of sampling: the image must be in the shader-read
    // layout when a shader reads through this slot. The sampler stays null because the binding
    // holds sampled images without samplers.
    VkDescriptorImageInfo ii = {VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet w = {};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.dstBinding = binding;
    w.dstArrayElement = slot;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    w.pImageInfo = &ii;
    vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);
}

// Records a single barrier straight into the command buffer, without batching. The range is fixed
// to the colour aspect of mip 0 and layer 0, so depth images cannot go through here.
static void gpu_image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                              VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                              VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
    VkImageMemoryBarrier2 b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = src_stage;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst_stage;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &dep);
}

// Records the copy of the staging rows into the image, leaves it ready for sampling, submits and
// waits for the upload's fence value without a time limit.
static VkResult gpu_texture_upload(GpuVkCommonUpload* u, VkBuffer staging, VkImage image, u32 width, u32 height) {
    // Resetting the pool makes its command buffer recordable again. That requires the previous
    // upload to have finished, which the wait at the end of this function provides, and it means
    // uploads sharing this pool must run one after another.
    VkResult r = vkResetCommandPool(u->device, u->pool, 0);
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (r == VK_SUCCESS) r = vkBeginCommandBuffer(u->cmd, &bi);
    if (r != VK_SUCCESS) return r;
    // The old contents may be thrown away, since the copy writes the full extent, and a new image
    // has no earlier work to wait for.
    gpu_image_barrier(u->cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_COPY_BIT,
                      VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkBufferImageCopy c = {};
    // Staging rows may be padded, so the copy needs the stride as well as the extent: a pitch of
    // 512 bytes gives 128 texels, even for an image 100 wide. The buffer image height stays 0,
    // which means rows follow each other without a gap between images.
    c.bufferRowLength = gpu_vk_texture_row_pitch(width) / 4;  // in texels
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(u->cmd, staging, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    // Makes the copied texels visible to sampling in the fragment stage and moves the image to the
    // layout that gpu_write_slot puts in the descriptor.
    gpu_image_barrier(u->cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                      VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    r = vkEndCommandBuffer(u->cmd);
    if (r != VK_SUCCESS) return r;
    // A timeline semaphore may only be signalled with a rising value. If the last value was 7,
    // this upload signals and waits for 8; should the submit fail, the next one uses 9, and the
    // gap does no harm.
    u64 value = ++u->fence_value;
    VkCommandBufferSubmitInfo cbi = {};
    cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbi.commandBuffer = u->cmd;
    VkSemaphoreSubmitInfo signal = {};
    signal.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    signal.semaphore = u->fence;
    signal.value = value;
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    si.signalSemaphoreInfoCount = 1;
    si.pSignalSemaphoreInfos = &signal;
    r = vkQueueSubmit2(u->queue, 1, &si, VK_NULL_HANDLE);
    if (r != VK_SUCCESS) return r;
    VkSemaphoreWaitInfo wi = {};
    wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wi.semaphoreCount = 1;
    wi.pSemaphores = &u->fence;
    wi.pValues = &value;
    // Success means the GPU has finished the copy, so the caller may destroy the staging buffer
    // and the next upload may reset the pool.
    return vkWaitSemaphores(u->device, &wi, ~0ull);
}

// Expects tightly packed pixels of four bytes each, width * 4 bytes per row. Blocks until the
// upload is done and returns 1, or returns 0 with the handles in out null and the slot counter
// unchanged.
u32 gpu_vk_texture_create(GpuVkSimpleTexture* out, GpuVkCommonUpload* u, VkDescriptorSet set, u32 binding,
                          u32* next_slot, const u8* pixels, u32 width, u32 height) {
    *out = {};
    out->width = width;
    out->height = height;
    VkResult r = gpu_vk_image_alloc(u->device, u->physical, VK_FORMAT_R8G8B8A8_UNORM, width, height, 1,
                                    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, &out->image,
                                    &out->memory, nullptr);
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "gpu_vk_texture_create: vkCreateImage failed (VkResult: %)", (u32)r);
        *out = {};
        return 0;
    }
    u32 pitch = gpu_vk_texture_row_pitch(width);
    VkBufferCreateInfo bci = {};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // Widened before the multiplication, since a 32-bit product could wrap: 65536 * 65536 would
    // become 0.
    bci.size = (VkDeviceSize)pitch * height;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    // These start as null so that the shared cleanup below can tell which of them were made.
    VkBuffer staging = VK_NULL_HANDLE;
    VkDeviceMemory staging_memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    r = vkCreateBuffer(u->device, &bci, nullptr, &staging);
    if (r == VK_SUCCESS) {
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(u->device, staging, &req);
        // Coherent memory spares an explicit flush between the row copies and the submit.
        r = gpu_bind_new_memory(u->device, u->physical, &req,
                                VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                &staging_memory);
    }
    if (r == VK_SUCCESS) r = vkBindBufferMemory(u->device, staging, staging_memory, 0);
    if (r == VK_SUCCESS) r = vkMapMemory(u->device, staging_memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "gpu_vk_texture_create: Failed to create staging buffer");
    } else {
        // Rows are copied one at a time because the two strides can differ. For width 100 and a
        // pitch of 512, row 2 is read from byte 800 and written to byte 1024. The offsets are
        // computed in 64 bits.
        for (u32 y = 0; y < height; y++)
            memcpy((u8*)mapped + (u64)y * pitch, pixels + (u64)y * width * 4, (size_t)width * 4);
        vkUnmapMemory(u->device, staging_memory);
        r = gpu_texture_upload(u, staging, out->image, width, height);
        if (r != VK_SUCCESS) QV_LOG_ERROR("gpu", "gpu_vk_texture_create: the upload failed (VkResult: %)", (u32)r);
    }
    // Runs after success and failure alike; freeing the memory also ends a mapping.
    if (staging) vkDestroyBuffer(u->device, staging, nullptr);
    if (staging_memory) vkFreeMemory(u->device, staging_memory, nullptr);
    if (r == VK_SUCCESS)
        r = gpu_vk_image_view_make(u->device, out->image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT,
                                   &out->view);
    if (r != VK_SUCCESS) {
        // Releases the image and memory made so far; the view is still null here and is skipped.
        gpu_vk_texture_destroy(u->device, out);
        return 0;
    }
    out->slot = *next_slot;
    gpu_write_slot(u->device, set, binding, out->slot, out->view);
    (*next_slot)++;
    QV_LOG_INFO("gpu", "Texture created: %x%, SRV slot %", width, height, out->slot);
    return 1;
}

// Null handles are skipped and the handles are cleared afterwards, so this also serves half-made
// textures and repeated calls. The GPU must be done with the texture, and its descriptor slot is
// not handed back.
void gpu_vk_texture_destroy(VkDevice device, GpuVkSimpleTexture* t) {
    if (t->view) vkDestroyImageView(device, t->view, nullptr);
    if (t->image) vkDestroyImage(device, t->image, nullptr);
    if (t->memory) vkFreeMemory(device, t->memory, nullptr);
    t->view = VK_NULL_HANDLE;
    t->image = VK_NULL_HANDLE;
    t->memory = VK_NULL_HANDLE;
    t->width = t->height = 0;
}

// Only 32-bit float and 24-8 depth are read by shaders here: other depth formats get no view.
static u32 gpu_depth_samplable(u32 format) {
    return format == VK_FORMAT_D32_SFLOAT || format == VK_FORMAT_D24_UNORM_S8_UINT;
}

// The depth view is always made. The shader view also needs a samplable format, a descriptor set
// and a slot counter; without one of them the call still succeeds and srv_index stays -1.
VkResult gpu_vk_depth_buffer_create(GpuVkDepthBuffer* out, VkDevice device, VkPhysicalDevice physical, u32 width,
                                    u32 height, const GpuVkDepthBufferDesc* desc, VkDescriptorSet set, u32 binding,
                                    u32* next_slot) {
    *out = {};
    out->width = width;
    out->height = height;
    out->samples = desc->samples ? desc->samples : 1;
    out->format = desc->format;
    out->srv_index = -1;
    out->use = GPU_USE_DEPTH_WRITE;
    // A request to sample another format is dropped without an error: D16 with sampled set gets
    // neither the usage flag nor a shader view.
    u32 sampled = desc->sampled && gpu_depth_samplable(desc->format);
    VkImageUsageFlags usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | (sampled ? VK_IMAGE_USAGE_SAMPLED_BIT : 0);
    VkResult r = gpu_vk_image_alloc(device, physical, (VkFormat)desc->format, width, height, out->samples, usage,
                                    &out->image, &out->memory, nullptr);
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "gpu_vk_depth_buffer_create: vkCreateImage failed (VkResult: %)", (u32)r);
        *out = {};
        return r;
    }
    r = gpu_vk_image_view_make(device, out->image, (VkFormat)desc->format, VK_IMAGE_ASPECT_DEPTH_BIT, &out->dsv);
    if (r == VK_SUCCESS && sampled && set && next_slot) {
        // A sampled view may name just one aspect, so a 24-8 format exposes its depth and not its
        // stencil.
        r = gpu_vk_image_view_make(device, out->image, (VkFormat)desc->format, VK_IMAGE_ASPECT_DEPTH_BIT, &out->srv);
        if (r == VK_SUCCESS) {
            out->srv_index = (i32)*next_slot;
            gpu_write_slot(device, set, binding, *next_slot, out->srv);
            (*next_slot)++;
        }
    }
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "gpu_vk_depth_buffer_create: vkCreateImageView failed (VkResult: %)", (u32)r);
        // The destroy clears the record but not r, so the caller still receives the cause.
        gpu_vk_depth_buffer_destroy(device, out);
    }
    return r;
}

// Views go before the image they refer to, and the image before its memory. The GPU must no longer
// be using them.
void gpu_vk_depth_buffer_destroy(VkDevice device, GpuVkDepthBuffer* z) {
    if (z->srv) vkDestroyImageView(device, z->srv, nullptr);
    if (z->dsv) vkDestroyImageView(device, z->dsv, nullptr);
    if (z->image) vkDestroyImage(device, z->image, nullptr);
    if (z->memory) vkFreeMemory(device, z->memory, nullptr);
    *z = {};
}

// Returns 1 or 0 instead of the VkResult, which goes to the log. As with depth buffers, a missing
// set or counter means no shader view rather than a failure.
u32 gpu_vk_render_target_create(GpuVkSimpleRenderTarget* out, VkDevice device, VkPhysicalDevice physical, u32 width,
                                u32 height, const GpuVkRenderTargetDesc* desc, VkDescriptorSet set, u32 binding,
                                u32* next_slot) {
    *out = {};
    out->width = width;
    out->height = height;
    out->format = desc->format;
    out->samples = desc->samples ? desc->samples : 1;
    out->srv_index = -1;
    out->use = desc->shader_readable ? GPU_USE_SHADER_READ : GPU_USE_RENDER_TARGET;
    // Every target can be a copy source, so its pixels can be read back or copied on; sampling is
    // enabled on request.
    VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                              (desc->shader_readable ? VK_IMAGE_USAGE_SAMPLED_BIT : 0);
    VkResult r = gpu_vk_image_alloc(device, physical, (VkFormat)desc->format, width, height, out->samples, usage,
                                    &out->image, &out->memory, nullptr);
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "gpu_vk_render_target_create: vkCreateImage failed (VkResult: %)", (u32)r);
        *out = {};
        return 0;
    }
    r = gpu_vk_image_view_make(device, out->image, (VkFormat)desc->format, VK_IMAGE_ASPECT_COLOR_BIT, &out->rtv);
    if (r == VK_SUCCESS && desc->shader_readable && set && next_slot) {
        r = gpu_vk_image_view_make(device, out->image, (VkFormat)desc->format, VK_IMAGE_ASPECT_COLOR_BIT, &out->srv);
        if (r == VK_SUCCESS) {
            // The index is recorded before the counter moves: a counter of 5 gives srv_index 5 and
            // leaves 6 for the next resource.
            out->srv_index = (i32)*next_slot;
            gpu_write_slot(device, set, binding, *next_slot, out->srv);
            (*next_slot)++;
        }
    }
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "gpu_vk_render_target_create: vkCreateImageView failed (VkResult: %)", (u32)r);
        gpu_vk_render_target_destroy(device, out);
        return 0;
    }
    return 1;
}

// Takes partly made targets too, since null handles are skipped.
void gpu_vk_render_target_destroy(VkDevice device, GpuVkSimpleRenderTarget* rt) {
    if (rt->srv) vkDestroyImageView(device, rt->srv, nullptr);
    if (rt->rtv) vkDestroyImageView(device, rt->rtv, nullptr);
    if (rt->image) vkDestroyImage(device, rt->image, nullptr);
    if (rt->memory) vkFreeMemory(device, rt->memory, nullptr);
    *rt = {};
}
