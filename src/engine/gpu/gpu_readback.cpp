// Readbacks: queued reads of buffers, texture mips and render targets fetched once the frame
// fence has passed, the synchronous texture read, and the capture of the presented frame.
#include <string.h>

#include "engine/gpu/internal/gpu_res.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Moves GPU data to the CPU in two steps: a queue call records a copy into a host-visible buffer
// and tags it with a frame fence value, and a later get call copies the rows out once
// gpu_vk_frame_done sees that value reached. Until then the get calls return 0, so callers poll.
// Buffers, render targets and texture mips keep their own GpuVkReadback, while the presented frame
// uses the capture fields in GpuResources, filled by gpu_vk_capture_record at the frame's end.
// gpu_read_texture instead submits its own copy outside a frame and returns the texels directly.
static u32 gpu_vk_frame_done(u64 value) {
    GpuDevice* d = gpu_vk_device();
    u64 v = 0;
    // Value 0 means that no read was queued, and it must be refused here because a counter of 0
    // would satisfy the comparison below. For a read tagged 8, a counter of 7 gives 0 and a
    // counter of 8 gives 1.
    if (!value || vkGetSemaphoreCounterValue(d->device, d->frame_fence, &v) != VK_SUCCESS) return 0;
    return v >= value;
}

// Makes the copies just recorded visible to the host once the frame fence has passed.
static void gpu_vk_host_read_barrier(VkCommandBuffer cmd) {
    // The fence alone orders the work but does not make the transfer writes visible to host reads;
    // this dependency does.
    gpu_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
}

// Keeps a readback buffer of at least `needed` bytes; 0 when none can be made.
static u32 gpu_vk_readback_reserve(GpuVkReadback* r, u64 needed) {
    // A large enough buffer is kept, so its size can exceed what the latest read fills. Code that
    // fetches must go by the recorded width, height and pitch instead.
    if (r->buffer.buffer && r->buffer.size >= needed) return 1;
    // The old buffer goes first, so its contents are lost even when the new one cannot be made.
    gpu_vk_host_buffer_release(&r->buffer);
    return gpu_vk_host_buffer(needed, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1, &r->buffer) == VK_SUCCESS;
}

static void gpu_vk_copy_rows(u8* dst, const GpuVkReadback* r, u32 bpp) {
    // Rows lie pitch bytes apart in the buffer but are packed tightly in dst. At 100 texels of 4
    // bytes, row 1 is read from byte 512 and written to byte 400.
    u32 row = r->width * bpp;
    for (u32 y = 0; y < r->height; y++) memcpy(dst + (u64)y * row, r->buffer.cpu + (u64)y * r->pitch, row);
}

// ---- Buffers ----

void gpu_queue_buffer_read(GpuBuffer buffer) {
    GpuDevice* d = gpu_vk_device();
    if (!d) return;
    if (!d->in_frame) {
        QV_LOG_ERROR("gpu", "% must be called inside a frame", "gpu_queue_buffer_read");
        return;
    }
    GpuVkBuffer* b = gpu_vk_buffer(buffer);
    if (!b) {
        QV_LOG_ERROR("gpu", "gpu_queue_buffer_read: invalid buffer handle");
        return;
    }
    if (!b->readback.buffer.buffer) {
        QV_LOG_ERROR("gpu", "gpu_queue_buffer_read: buffer not created with allow_readback");
        return;
    }
    VkCommandBuffer cmd = gpu_vk_frame_cmd();
    // Vulkan does not allow copy commands inside a rendering pass, so an open pass is interrupted
    // and resumed after the copy.
    u32 suspended = gpu_vk_pass_suspend();
    // Remembered so that the buffer can go back to the use the surrounding frame expects.
    u32 use = b->use;
    gpu_vk_transition(b, GPU_USE_COPY_SOURCE);
    // A growth that could not remake the readback buffer left the smaller one: the read takes what
    // it holds, and fetches past it are refused.
    u64 bytes = b->readback.buffer.size < b->size ? b->readback.buffer.size : b->size;
    VkBufferCopy region = {0, 0, bytes};
    vkCmdCopyBuffer(cmd, b->buffer, b->readback.buffer.buffer, 1, &region);
    gpu_vk_host_read_barrier(cmd);
    // GPU_USE_NONE is no state to return to, and gpu_vk_transition ignores it as a target. Such a
    // buffer stays a copy source.
    if (use != GPU_USE_NONE) gpu_vk_transition(b, use);
    if (suspended) gpu_vk_pass_resume();
    // Tags the copy with the value after the last one signaled. With 41 signaled the read carries
    // 42 and can be fetched once the counter reaches 42.
    b->readback.fence = d->last_signaled + 1;
}

u32 gpu_get_buffer_read(GpuBuffer buffer, u32 offset, void* dst, u32 size) {
    if (!gpu_has_device()) return 0;
    GpuVkBuffer* b = gpu_vk_buffer(buffer);
    if (!b || !b->readback.buffer.buffer) return 0;
    // Both limits count, since the readback buffer can be smaller than the buffer after a failed
    // growth. The sums are in 64 bits, so an offset near the u32 limit cannot wrap past the test.
    if ((u64)offset + size > b->size || (u64)offset + size > b->readback.buffer.size) {
        QV_LOG_ERROR("gpu", "gpu_get_buffer_read: overflow");
        return 0;
    }
    // Not an error: the copy is still pending or was never queued, and dst stays untouched.
    if (!gpu_vk_frame_done(b->readback.fence)) return 0;
    memcpy(dst, b->readback.buffer.cpu + offset, size);
    return 1;
}

u32 gpu_read_buffer(GpuBuffer buffer, u32 offset, void* dst, u32 size) {
    if (!gpu_has_device()) return 0;
    GpuVkBuffer* b = gpu_vk_buffer(buffer);
    if (!b) {
        QV_LOG_WARN("gpu", "gpu_read_buffer: invalid buffer handle");
        return 0;
    }
    if (!b->readback.buffer.buffer) {
        QV_LOG_ERROR("gpu", "gpu_read_buffer: buffer not created with allow_readback=true");
        return 0;
    }
    // The fetch must come before the new read is queued, because queuing replaces the fence value
    // and the older result could no longer be fetched. The data returned therefore belongs to an
    // earlier call, and the first call returns 0.
    u32 got = gpu_get_buffer_read(buffer, offset, dst, size);
    gpu_queue_buffer_read(buffer);
    return got;
}

// ---- Textures ----

// Records a copy of one region of a texture subresource into a readback slot.
static void gpu_vk_queue_image_read(GpuVkTexture* t, u32 mip, u32 layer, GpuVkReadback* r, u32 x, u32 y, u32 w, u32 h,
                                    u32 bpp) {
    GpuDevice* d = gpu_vk_device();
    VkCommandBuffer cmd = gpu_vk_frame_cmd();
    u32 suspended = gpu_vk_pass_suspend();
    // Uses are stored mip by mip within a layer: with 4 mips, mip 1 of layer 2 is at index 1 + 2 *
    // 4 = 9.
    u32 use = t->uses[mip + layer * t->mips];
    gpu_vk_texture_range_transition(t, mip, 1, layer, 1, GPU_USE_COPY_SOURCE);
    VkBufferImageCopy c = {};
    // Vulkan wants the row length in texels, not bytes: a pitch of 512 at 4 bytes a texel is 128.
    c.bufferRowLength = r->pitch / bpp;
    c.bufferImageHeight = h;
    c.imageSubresource = {t->aspect, mip, layer, 1};
    c.imageOffset = {(i32)x, (i32)y, 0};
    c.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cmd, t->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, r->buffer.buffer, 1, &c);
    gpu_vk_host_read_barrier(cmd);
    // Puts back just the subresource that was moved. One without an earlier use stays a copy
    // source.
    if (use != GPU_USE_NONE) gpu_vk_texture_range_transition(t, mip, 1, layer, 1, use);
    if (suspended) gpu_vk_pass_resume();
    r->fence = d->last_signaled + 1;
}

void gpu_queue_texture_read(GpuTexture texture, u32 mip, const GpuReadRegion* region) {
    if (!gpu_has_device()) return;
    QV_ASSERTF(gpu_in_frame(), "gpu_queue_texture_read: must be called inside a frame", 0);
    GpuVkTexture* t = gpu_vk_texture(texture);
    if (!t) {
        QV_LOG_ERROR("gpu", "gpu_queue_texture_read: invalid texture handle");
        return;
    }
    // Readback slots are indexed by mip, so different mips can be queued side by side, while two
    // layers of the same mip share one slot.
    if (mip >= t->mips || mip >= GPU_TEXTURE_READBACK_SLOTS) {
        QV_LOG_ERROR("gpu", "gpu_queue_texture_read: mip % out of range (mip_count=%)", mip, t->mips);
        return;
    }
    u32 layer = region ? region->layer : 0;
    if (layer >= t->layers) {
        QV_LOG_ERROR("gpu", "gpu_queue_texture_read: layer % out of range (array_size=%)", layer, t->layers);
        return;
    }
    u32 bpp = gpu_vk_format_bytes(t->format);
    if (!bpp) {
        QV_LOG_ERROR("gpu", "gpu_queue_texture_read: unsupported format 0x%", fmt_arg_hex((u32)t->format));
        return;
    }
    // Halves the size per mip and stops at 1: a width of 100 is 12 at mip 3, and at mip 7 the
    // shift gives 0, which becomes 1.
    u32 mw = t->width >> mip ? t->width >> mip : 1;
    u32 mh = t->height >> mip ? t->height >> mip : 1;
    GpuReadRegion rg = region ? *region : GpuReadRegion{};
    // A region with neither width nor height stands for the whole mip. Its layer is kept and its x
    // and y are dropped.
    if (!rg.width && !rg.height) rg = {0, 0, mw, mh, layer};
    // A region with just one side zero is refused rather than widened. The 64-bit sums keep a
    // large x or y from wrapping back into range.
    if (!rg.width || !rg.height || (u64)rg.x + rg.width > mw || (u64)rg.y + rg.height > mh) {
        QV_LOG_ERROR("gpu", "gpu_queue_texture_read: region out of bounds");
        return;
    }
    GpuVkReadback* r = &t->readbacks[mip];
    // Rounds the row up to a multiple of 256 bytes: 100 texels of 4 bytes are 400, and (400 + 255)
    // & ~255 is 512.
    u32 pitch = (rg.width * bpp + 255) & ~255u;
    if (!gpu_vk_readback_reserve(r, (u64)pitch * rg.height)) {
        QV_LOG_ERROR("gpu", "gpu_queue_texture_read: readback buffer creation failed");
        return;
    }
    // Only a warning: the new read takes over the slot's size and fence, so the earlier result can
    // no longer be fetched.
    if (r->fence && !gpu_vk_frame_done(r->fence))
        QV_LOG_WARN("gpu", "gpu_queue_texture_read: previous readback still in flight");
    r->pitch = pitch;
    r->width = rg.width;
    r->height = rg.height;
    gpu_vk_queue_image_read(t, mip, layer, r, rg.x, rg.y, rg.width, rg.height, bpp);
}

u32 gpu_get_texture_read(GpuTexture texture, u32 mip, void* dst, u32 dst_size) {
    if (!gpu_has_device() || mip >= GPU_TEXTURE_READBACK_SLOTS) return 0;
    GpuVkTexture* t = gpu_vk_texture(texture);
    if (!t) return 0;
    GpuVkReadback* r = &t->readbacks[mip];
    if (!r->buffer.buffer || !gpu_vk_frame_done(r->fence)) return 0;
    u32 bpp = gpu_vk_format_bytes(t->format);
    // The size of the queued region without row padding, not of the whole mip. A 100 x 50 region
    // at 4 bytes needs 20000 bytes, though its buffer spans 25600.
    u64 required = (u64)r->width * bpp * r->height;
    if (dst_size < required) {
        QV_LOG_ERROR("gpu", "gpu_get_texture_read: dst_size % < required %", dst_size, required);
        return 0;
    }
    gpu_vk_copy_rows((u8*)dst, r, bpp);
    return 1;
}

// ---- Render targets ----

void gpu_queue_render_target_read(GpuRenderTarget target, const GpuReadRegion* region) {
    if (!gpu_has_device()) return;
    QV_ASSERTF(gpu_in_frame(), "gpu_queue_render_target_read: must be called inside a frame", 0);
    GpuVkRenderTarget* rt = gpu_vk_render_target(target);
    if (!rt) {
        QV_LOG_ERROR("gpu", "gpu_queue_render_target_read: invalid render target handle");
        return;
    }
    // Only the first color attachment is read, even when the target has several.
    GpuVkTexture* t = gpu_vk_texture(rt->colors[0]);
    if (rt->depth_only || !rt->color_count || !t) {
        QV_LOG_ERROR("gpu",
                     "gpu_queue_render_target_read: depth-only and external_resolve targets have no image to read");
        return;
    }
    GpuReadRegion rg = region ? *region : GpuReadRegion{};
    // The layer survives the default, so a caller can name a view and leave the rest of the region
    // zero.
    if (!rg.width && !rg.height) rg = {0, 0, rt->width, rt->height, rg.layer};
    if (!rg.width || !rg.height || (u64)rg.x + rg.width > rt->width || (u64)rg.y + rg.height > rt->height) {
        QV_LOG_ERROR("gpu", "gpu_queue_render_target_read: region out of bounds");
        return;
    }
    // A target of several views (the eyes of a headset) reads the view the region names.
    if (rg.layer >= t->layers) {
        QV_LOG_ERROR("gpu", "gpu_queue_render_target_read: layer % out of range (views=%)", rg.layer, t->layers);
        return;
    }
    u32 bpp = gpu_vk_format_bytes(t->format);
    GpuVkReadback* r = &rt->readback;
    // The same rounding to 256 bytes as for texture reads; the copy derives its row length from
    // this pitch.
    u32 pitch = (rg.width * bpp + 255) & ~255u;
    if (!gpu_vk_readback_reserve(r, (u64)pitch * rg.height)) {
        QV_LOG_ERROR("gpu", "gpu_queue_render_target_read: readback buffer creation failed");
        return;
    }
    if (r->fence && !gpu_vk_frame_done(r->fence))
        QV_LOG_WARN("gpu", "gpu_queue_render_target_read: previous readback still in flight");
    r->pitch = pitch;
    r->x = rg.x;
    r->y = rg.y;
    r->width = rg.width;
    r->height = rg.height;
    gpu_vk_queue_image_read(t, 0, rg.layer, r, rg.x, rg.y, rg.width, rg.height, bpp);
}

u32 gpu_get_render_target_read(GpuRenderTarget target, void* dst, u32* width_out, u32* height_out) {
    if (!gpu_has_device()) return 0;
    GpuVkRenderTarget* rt = gpu_vk_render_target(target);
    if (!rt || !rt->readback.buffer.buffer || !gpu_vk_frame_done(rt->readback.fence)) return 0;
    GpuVkTexture* t = gpu_vk_texture(rt->colors[0]);
    if (!t) return 0;
    // No size is passed for dst: it must hold width * height * bytes per texel of the region that
    // was queued, with rows packed tightly.
    gpu_vk_copy_rows((u8*)dst, &rt->readback, gpu_vk_format_bytes(t->format));
    // Reports the size of the queued region, which can be smaller than the target.
    if (width_out) *width_out = rt->readback.width;
    if (height_out) *height_out = rt->readback.height;
    return 1;
}

// ---- Synchronous read ----

u32 gpu_read_texture(GpuTexture texture, u32 mip, u32 slice, void* dst, u32 dst_size) {
    if (!gpu_has_device()) return 0;
    GpuVkTexture* t = gpu_vk_texture(texture);
    if (!t) {
        QV_LOG_ERROR("gpu", "gpu_read_texture: invalid texture handle");
        return 0;
    }
    if (mip >= t->mips) {
        QV_LOG_ERROR("gpu", "gpu_read_texture: mip % out of range (mip_count=%)", mip, t->mips);
        return 0;
    }
    // The depth of a 3D texture shrinks with the mip, the layer count of an array does not: depth
    // 16 has 4 slices at mip 2, while 6 layers remain 6.
    u32 slices = t->is_3d ? (t->depth >> mip ? t->depth >> mip : 1) : t->layers;
    if (slice >= slices) {
        QV_LOG_ERROR("gpu", "gpu_read_texture: slice % out of range (%)", slice, slices);
        return 0;
    }
    u32 bpp = gpu_vk_format_bytes(t->format);
    if (!bpp || gpu_vk_bc_block_bytes(t->format)) {
        QV_LOG_ERROR("gpu", "gpu_read_texture: unsupported format 0x% (block-compressed or typeless)",
                     fmt_arg_hex((u32)t->format));
        return 0;
    }
    if (gpu_in_frame()) {
        // The frame's list is still being recorded: the read would miss its work and its layouts.
        QV_LOG_ERROR("gpu", "gpu_read_texture: must be called outside a frame");
        return 0;
    }
    // A buffer for this one call, apart from the texture's readback slots, so queued reads are not
    // disturbed.
    GpuVkReadback r = {};
    r.width = t->width >> mip ? t->width >> mip : 1;
    r.height = t->height >> mip ? t->height >> mip : 1;
    u64 required = (u64)r.width * bpp * r.height;
    if (dst_size < required) {
        QV_LOG_ERROR("gpu", "gpu_read_texture: dst_size % < required %", dst_size, required);
        return 0;
    }
    r.pitch = (r.width * bpp + 255) & ~255u;
    if (gpu_vk_host_buffer((u64)r.pitch * r.height, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1, &r.buffer) != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "gpu_read_texture: readback buffer creation failed");
        return 0;
    }
    VkCommandBuffer cmd = gpu_vk_upload_context_list();
    u32 ok = 0;
    if (cmd) {
        // A 3D texture has a single layer in Vulkan; its slice is picked below through the z
        // offset of the copy.
        u32 layer = t->is_3d ? 0 : slice;
        GpuVkUseState before = {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
        // Points into the texture's use table because the transition below is recorded on this
        // list directly. The table must be told that the subresource is now a copy source, or the
        // next barrier would state a wrong old layout.
        u32* use = &t->uses[mip + layer * t->mips];
        if (*use) gpu_vk_use_state(*use, 1, &before);
        if (*use != GPU_USE_COPY_SOURCE) {
            VkImageMemoryBarrier2 b = {};
            b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
            // Waits for earlier writes from whatever stage they came; of the previous state just
            // the layout is used.
            b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
            b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
            b.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
            b.oldLayout = before.layout;
            b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = t->image;
            b.subresourceRange = {t->aspect, mip, 1, layer, 1};
            VkDependencyInfo dep = {};
            dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
            dep.imageMemoryBarrierCount = 1;
            dep.pImageMemoryBarriers = &b;
            vkCmdPipelineBarrier2(cmd, &dep);
            *use = GPU_USE_COPY_SOURCE;
        }
        VkBufferImageCopy c = {};
        c.bufferRowLength = r.pitch / bpp;
        c.bufferImageHeight = r.height;
        c.imageSubresource = {t->aspect, mip, layer, 1};
        c.imageOffset = {0, 0, t->is_3d ? (i32)slice : 0};
        c.imageExtent = {r.width, r.height, 1};
        vkCmdCopyImageToBuffer(cmd, t->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, r.buffer.buffer, 1, &c);
        ok = gpu_vk_submit_upload_context(nullptr, 1);
    }
    // Writes dst only after a successful submit. On failure it keeps its contents.
    if (ok) gpu_vk_copy_rows((u8*)dst, &r, bpp);
    // Also reached when there was no command list, so the temporary buffer is released on that
    // path too.
    gpu_vk_host_buffer_release(&r.buffer);
    return ok;
}

u32 gpu_read_texture_mip(GpuTexture texture, u32 mip, void* dst, u32 dst_size) {
    // Slice 0 is the first layer of an array, or the front slice of a 3D texture.
    return gpu_read_texture(texture, mip, 0, dst, dst_size);
}

// ---- The presented frame ----

void gpu_queue_swapchain_read(void) {
    // Only sets a request. gpu_vk_capture_record serves it at the frame's end, when the back
    // buffer can be copied.
    if (gpu_has_device()) gpu_res()->capture_requested = 1;
}

void gpu_queue_swapchain_copy(GpuTexture texture) {
    // Holds a single texture: a second call before the frame's end replaces the first.
    if (gpu_has_device()) gpu_res()->capture_copy = texture;
}

u32 gpu_vk_capture_format(VkFormat format, u32* bgra) {
    // Writes bgra only for a supported format, so callers must look at the result first.
    switch (format) {
        case VK_FORMAT_B8G8R8A8_UNORM:
        case VK_FORMAT_B8G8R8A8_SRGB:
            *bgra = 1;
            return 1;
        case VK_FORMAT_R8G8B8A8_UNORM:
        case VK_FORMAT_R8G8B8A8_SRGB:
        // Packed with red in the lowest byte, which on a little-endian machine gives the same byte
        // order as R8G8B8A8.
        case VK_FORMAT_A8B8G8R8_UNORM_PACK32:
        case VK_FORMAT_A8B8G8R8_SRGB_PACK32:
            *bgra = 0;
            return 1;
        default:
            return 0;
    }
}

// Whether the frame's end may copy out of the back buffer: a window's swap chain made without
// transfer-source use (the surface did not offer it) and a format the reads cannot turn into RGBA
// are refused with why. Headless back buffers are the device's own and always copy.
static u32 gpu_vk_back_buffer_copies(GpuDevice* d, const char* what, u32* bgra) {
    if (d->swapchain && !d->swapchain_copyable) {
        QV_LOG_ERROR("gpu", "gpu_end_frame: %: the window's swap chain cannot be a copy source", what);
        return 0;
    }
    if (!gpu_vk_capture_format(d->back_buffer_format, bgra)) {
        QV_LOG_ERROR("gpu", "gpu_end_frame: %: back buffer format % is not 8-bit RGBA or BGRA", what,
                     (u32)d->back_buffer_format);
        return 0;
    }
    return 1;
}

// Called by the frame's end: serves the queued swap-chain copy and copies the back buffer into the
// capture buffer.
void gpu_vk_capture_record(GpuDevice* d, VkCommandBuffer cmd) {
    GpuResources* s = gpu_res();
    if (s->capture_copy) {
        GpuTexture copy = s->capture_copy;
        // Cleared before recording, so a request counts for one frame even if the copy cannot be
        // made.
        s->capture_copy = 0;
        gpu_vk_swapchain_copy_record(d, cmd, copy);
    }
    if (!s->capture_requested) return;
    // Dropped before the checks below: a refused capture is not tried again on the next frame.
    s->capture_requested = 0;
    GpuBackBuffer* b = gpu_vk_acquire_back_buffer();
    if (!b) {
        QV_LOG_ERROR("gpu",
                     "gpu_end_frame: swapchain readback on a device with no back buffer (no window and no size)");
        return;
    }
    u32 bgra = 0;
    if (!gpu_vk_back_buffer_copies(d, "swapchain readback", &bgra)) return;
    // A back buffer without a size of its own takes the device's.
    u32 width = b->width ? b->width : d->width, height = b->height ? b->height : d->height;
    GpuVkReadback r = {};
    // Lends the kept capture buffer to a local readback so that the shared reserve code can reuse
    // or grow it.
    r.buffer = s->capture;
    r.pitch = (width * 4 + 255) & ~255u;
    if (!gpu_vk_readback_reserve(&r, (u64)r.pitch * height)) {
        QV_LOG_ERROR("gpu", "gpu_end_frame: swapchain readback buffer creation failed");
        // The reserve has already released the old buffer, so the stored copy of it must not be
        // used again.
        s->capture = {};
        return;
    }
    // The reserve may have replaced the buffer, so the result is stored back.
    s->capture = r.buffer;
    u32 use = b->use;
    GpuBarrierRecorder rec = {};
    // This recorder writes to the list passed in and updates the back buffer's use, which is why
    // the earlier use was saved above.
    gpu_barrier_image(&rec, b->image, &b->use, GPU_USE_COPY_SOURCE);
    gpu_barrier_flush(&rec, cmd);
    VkBufferImageCopy c = {};
    c.bufferRowLength = r.pitch / 4;
    c.bufferImageHeight = height;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(cmd, b->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s->capture.buffer, 1, &c);
    gpu_vk_host_read_barrier(cmd);
    // Returns the image to the state the rest of the frame's end expects. An image with no earlier
    // use, or one that was already a copy source, needs no second barrier.
    if (use != GPU_USE_NONE && use != GPU_USE_COPY_SOURCE) {
        gpu_barrier_image(&rec, b->image, &b->use, use);
        gpu_barrier_flush(&rec, cmd);
    }
    s->capture_width = width;
    s->capture_height = height;
    s->capture_pitch = r.pitch;
    // A window's swap chain holds BGRA, swizzled to RGBA when read.
    s->capture_bgra = bgra;
    s->capture_fence = d->last_signaled + 1;
}

u32 gpu_read_swapchain(void* dst, u64 dst_size, u32* width_out, u32* height_out) {
    if (!gpu_has_device()) return 0;
    GpuResources* s = gpu_res();
    // A fence value of 0 means that no capture is waiting, either because none was made or because
    // it was already taken.
    if (!s->capture.buffer || !s->capture_fence || !gpu_vk_frame_done(s->capture_fence)) return 0;
    // Four bytes a pixel without padding: a 1920 x 1080 frame needs 8294400 bytes.
    u64 need = (u64)s->capture_width * s->capture_height * 4;
    if (dst_size < need) {
        QV_LOG_ERROR("gpu", "gpu_read_swapchain: % bytes cannot hold the %x% frame", dst_size, s->capture_width,
                     s->capture_height);
        // A dst that is too small uses up the capture as well; the caller has to queue another.
        s->capture_fence = 0;
        return 0;
    }
    u8* out = (u8*)dst;
    for (u32 y = 0; y < s->capture_height; y++) {
        const u8* row = s->capture.cpu + (u64)y * s->capture_pitch;
        for (u32 x = 0; x < s->capture_width; x++) {
            u8* o = out + ((u64)y * s->capture_width + x) * 4;
            const u8* p = row + x * 4;
            // Swaps the first and third byte of BGRA pixels, so dst is RGBA for both source
            // orders.
            o[0] = s->capture_bgra ? p[2] : p[0];
            o[1] = p[1];
            o[2] = s->capture_bgra ? p[0] : p[2];
            // Alpha is written as opaque, whatever the back buffer held.
            o[3] = 255;
        }
    }
    if (width_out) *width_out = s->capture_width;
    if (height_out) *height_out = s->capture_height;
    // A capture is handed out once; later calls return 0 until a new one has been recorded and its
    // frame has finished.
    s->capture_fence = 0;
    return 1;
}
