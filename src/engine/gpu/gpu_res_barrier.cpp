// Barriers stated as uses: the texture and buffer barrier calls, whole and ranged texture
// transitions, the barrier batch, and the out-of-frame list that the next list records first.
#include <string.h>

#include "engine/gpu/internal/gpu_res.h"
#include "os/os_log.h"

// Buffers read by shaders are also read as vertices, indices and uniforms.
static u32 gpu_vk_buffer_state(u32 use, GpuVkUseState* out) {
    if (use == GPU_USE_NONE) {
        // Nothing known: wait for everything before.
        out->layout = VK_IMAGE_LAYOUT_UNDEFINED;
        out->stage = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        out->access = VK_ACCESS_2_MEMORY_WRITE_BIT;
        return 1;
    }
    // The second argument is 0 for buffers and 1 for images throughout these calls. A use that the
    // lookup rejects makes gpu_vk_transition drop the request.
    if (!gpu_vk_use_state(use, 0, out)) return 0;
    if (use == GPU_USE_SHADER_READ) {
        out->stage |= VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT;
        out->access |=
            VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT | VK_ACCESS_2_INDEX_READ_BIT | VK_ACCESS_2_UNIFORM_READ_BIT;
    }
    return 1;
}

static void gpu_vk_record(VkCommandBuffer cmd, const VkImageMemoryBarrier2* images, u32 image_count,
                          const VkBufferMemoryBarrier2* buffers, u32 buffer_count) {
    // Lets callers flush without checking first; ending an empty batch records nothing.
    if (!image_count && !buffer_count) return;
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = image_count;
    dep.pImageMemoryBarriers = images;
    dep.bufferMemoryBarrierCount = buffer_count;
    dep.pBufferMemoryBarriers = buffers;
    // Only the frame's own list can have a rendering pass open, so only there is one suspended
    // around the barrier.
    u32 frame = cmd == gpu_vk_frame_cmd();
    u32 suspended = frame ? gpu_vk_pass_suspend() : 0;
    vkCmdPipelineBarrier2(cmd, &dep);
    if (suspended) gpu_vk_pass_resume();
}

// Records now: on the frame's list inside a frame, else on the buffer batch.
static void gpu_vk_record_out_of_frame(const VkImageMemoryBarrier2* images, u32 image_count,
                                       const VkBufferMemoryBarrier2* buffers, u32 buffer_count) {
    VkCommandBuffer cmd = gpu_vk_frame_cmd();
    if (!cmd) cmd = gpu_vk_buffer_batch_list();
    if (!cmd) {
        // The barriers are dropped here, with the error as the only trace.
        QV_LOG_ERROR("gpu", "vulkan: no command buffer for % out-of-frame barrier(s)", image_count + buffer_count);
        return;
    }
    gpu_vk_record(cmd, images, image_count, buffers, buffer_count);
}

static u32 gpu_vk_same_range(const VkImageSubresourceRange& a, const VkImageSubresourceRange& b) {
    // Exact equality only: ranges that merely overlap count as different.
    return a.baseMipLevel == b.baseMipLevel && a.levelCount == b.levelCount && a.baseArrayLayer == b.baseArrayLayer &&
           a.layerCount == b.layerCount;
}

static u32 gpu_vk_batch_full(void) {
    GpuResources* s = gpu_res();
    // Images and buffers share the limit of 64, so 40 images and 24 buffers make a full batch.
    return s->batch_image_count + s->batch_buffer_count >= 64;
}

// Records the batch so far and empties it; the batch stays open. A full batch goes out before the
// barrier that does not fit: that barrier recorded ahead of it would undo the order of two
// transitions of one resource.
static void gpu_vk_batch_record(void) {
    GpuResources* s = gpu_res();
    gpu_vk_record_out_of_frame(s->batch_images, s->batch_image_count, s->batch_buffers, s->batch_buffer_count);
    s->batch_image_count = s->batch_buffer_count = 0;
}

void gpu_vk_submit_image_barrier(const VkImageMemoryBarrier2* b) {
    GpuResources* s = gpu_res();
    GpuDevice* d = gpu_vk_device();
    if (d->in_frame) {
        if (!s->batching) return gpu_vk_record_out_of_frame(b, 1, nullptr, 0);
        if (gpu_vk_batch_full()) {
            QV_LOG_WARN("gpu", "gpu_submit_barrier: batched barrier overflow, recording the batch so far");
            gpu_vk_batch_record();
        }
        // Stored by value, since the caller's barrier is a local that is gone by the time the
        // batch is recorded.
        s->batch_images[s->batch_image_count++] = *b;
        return;
    }
    // Outside a frame: the newest pending barrier of the same image absorbs this one.
    for (u32 i = s->oof_count; i-- > 0;) {
        VkImageMemoryBarrier2* e = &s->oof[i];
        if (e->image != b->image) continue;
        // The search ends at the newest barrier of this image. If its range differs, the new one
        // is appended behind it, because folding it into an older entry would move it ahead of a
        // transition that may overlap.
        if (!gpu_vk_same_range(e->subresourceRange, b->subresourceRange)) break;
        // Keeps the source half of the pending barrier and takes the destination half of the new
        // one: A to B followed by B to C becomes A to C.
        e->newLayout = b->newLayout;
        e->dstStageMask = b->dstStageMask;
        e->dstAccessMask = b->dstAccessMask;
        // A to B and back to A cancels out, and the entry is removed. An undefined old layout is
        // exempt, since the image still has to be given a real one.
        if (e->newLayout == e->oldLayout && e->oldLayout != VK_IMAGE_LAYOUT_UNDEFINED) {
            // Closes the gap without changing the order of the rest. Removing index 1 of 4 moves 4
            // - 1 - 1 = 2 entries.
            memmove(e, e + 1, (s->oof_count - i - 1) * sizeof *e);
            s->oof_count--;
        }
        return;
    }
    if (s->oof_count == s->oof_capacity) {
        // Capacity starts at 16 and doubles, and the array is kept between flushes.
        u32 next = s->oof_capacity ? s->oof_capacity * 2 : 16;
        s->oof = (VkImageMemoryBarrier2*)s->allocator.realloc(s->allocator.user, s->oof, sizeof *s->oof * next, 0);
        s->oof_capacity = next;
    }
    s->oof[s->oof_count++] = *b;
}

void gpu_vk_submit_buffer_barrier(const VkBufferMemoryBarrier2* b) {
    GpuResources* s = gpu_res();
    GpuDevice* d = gpu_vk_device();
    if (d->in_frame) {
        if (!s->batching) return gpu_vk_record_out_of_frame(nullptr, 0, b, 1);
        if (gpu_vk_batch_full()) {
            QV_LOG_WARN("gpu", "gpu_submit_barrier: batched barrier overflow, recording the batch so far");
            gpu_vk_batch_record();
        }
        s->batch_buffers[s->batch_buffer_count++] = *b;
        return;
    }
    // Merges like the image path but without a range test, since gpu_vk_transition states its
    // barriers for the whole buffer. Buffers have no layout, so no pair cancels out.
    for (u32 i = s->oof_buffer_count; i-- > 0;) {
        VkBufferMemoryBarrier2* e = &s->oof_buffers[i];
        if (e->buffer != b->buffer) continue;
        e->dstStageMask = b->dstStageMask;
        e->dstAccessMask = b->dstAccessMask;
        return;
    }
    if (s->oof_buffer_count == s->oof_buffer_capacity) {
        u32 next = s->oof_buffer_capacity ? s->oof_buffer_capacity * 2 : 16;
        s->oof_buffers = (VkBufferMemoryBarrier2*)s->allocator.realloc(s->allocator.user, s->oof_buffers,
                                                                       sizeof *s->oof_buffers * next, 0);
        s->oof_buffer_capacity = next;
    }
    s->oof_buffers[s->oof_buffer_count++] = *b;
}

void gpu_vk_barrier_flush_pending(VkCommandBuffer cmd) {
    GpuResources* s = gpu_res();
    // Runs in which no image occurs twice keep the order of two transitions of one image.
    u32 start = 0;
    // Runs one step past the last entry so that the final run is recorded too. Barriers within one
    // vkCmdPipelineBarrier2 have no order among themselves, so a repeated image must start a new
    // call: A, B, A, C is recorded as A, B and then A, C.
    for (u32 i = 0; i <= s->oof_count; i++) {
        u32 cut = i == s->oof_count;
        for (u32 j = start; j < i && !cut; j++)
            if (s->oof[j].image == s->oof[i].image) cut = 1;
        if (!cut) continue;
        u32 last = i == s->oof_count;
        // Buffer barriers go out once, with the final run. That run takes place even with no image
        // pending, so they are not lost.
        gpu_vk_record(cmd, s->oof + start, i - start, last ? s->oof_buffers : nullptr, last ? s->oof_buffer_count : 0);
        start = i;
    }
    s->oof_count = 0;
    s->oof_buffer_count = 0;
}

// Drops the pending barriers of one image or buffer, so that a later flush does not name a handle
// that has been destroyed. Both lists are compacted in place and keep their order.
void gpu_vk_barrier_purge(u64 handle) {
    GpuResources* s = gpu_res();
    u32 kept = 0;
    for (u32 i = 0; i < s->oof_count; i++)
        if ((u64)s->oof[i].image != handle) s->oof[kept++] = s->oof[i];
    s->oof_count = kept;
    kept = 0;
    for (u32 i = 0; i < s->oof_buffer_count; i++)
        if ((u64)s->oof_buffers[i].buffer != handle) s->oof_buffers[kept++] = s->oof_buffers[i];
    s->oof_buffer_count = kept;
}

void gpu_barrier_batch_begin(void) {
    GpuResources* s = gpu_res();
    if (!gpu_has_device()) return;
    // Affects only barriers submitted inside a frame; outside one they still go to the pending
    // lists. Starting a batch empties it, so batches do not nest.
    s->batching = 1;
    s->batch_image_count = s->batch_buffer_count = 0;
}

void gpu_barrier_batch_end(void) {
    GpuResources* s = gpu_res();
    if (!gpu_has_device()) return;
    s->batching = 0;
    gpu_vk_batch_record();
}

// ---- Transitions ----

void gpu_vk_submit_use_barrier(VkImage image, VkImageSubresourceRange range, u32 from, u32 to) {
    // Without an earlier use there is nothing to wait for, and the undefined old layout lets the
    // driver discard the contents.
    GpuVkUseState before = {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE};
    GpuVkUseState after;
    if (from) gpu_vk_use_state(from, 1, &before);
    gpu_vk_use_state(to, 1, &after);
    VkImageMemoryBarrier2 b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = before.stage;
    b.srcAccessMask = before.access;
    b.dstStageMask = after.stage;
    b.dstAccessMask = after.access;
    b.oldLayout = before.layout;
    b.newLayout = after.layout;
    // Ignored on both sides: no transfer between queue families takes place.
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = range;
    // This call decides whether the barrier is recorded now, batched, or held for the next list.
    gpu_vk_submit_image_barrier(&b);
}

static void gpu_vk_image_barrier(GpuVkTexture* t, u32 mip, u32 mips, u32 layer, u32 layers, u32 from, u32 to) {
    gpu_vk_submit_use_barrier(t->image, {t->aspect, mip, mips, layer, layers}, from, to);
}

static void gpu_vk_count_write(GpuVkTexture* t, u32 use) {
    // Counts requests for a writing use, even if the texture is in that use already or is not
    // tracked, because both callers count before those checks.
    if (use == GPU_USE_STORAGE_WRITE || use == GPU_USE_RENDER_TARGET || use == GPU_USE_DEPTH_WRITE ||
        use == GPU_USE_COPY_DEST)
        t->write_serial++;
}

void gpu_vk_texture_range_transition(GpuVkTexture* t, u32 first_mip, u32 mip_count, u32 first_layer, u32 layer_count,
                                     u32 use) {
    // Inside a frame a pending texture is first brought to shader read, so the uses compared below
    // are up to date.
    if (gpu_vk_device()->in_frame && t->pending && t->pending != GPU_PENDING_OPEN)
        gpu_vk_texture_settle(t, VK_NULL_HANDLE);
    gpu_vk_count_write(t, use);
    if (t->not_tracked) return;
    // In 64 bits: a count that runs past the end, up to the largest, is clamped rather than wrapped.
    u32 mip_end = (u64)first_mip + mip_count < t->mips ? first_mip + mip_count : t->mips;
    u32 layer_end = (u64)first_layer + layer_count < t->layers ? first_layer + layer_count : t->layers;
    for (u32 l = first_layer; l < layer_end; l++)
        for (u32 m = first_mip; m < mip_end; m++) {
            u32* u = &t->uses[m + l * t->mips];
            // One barrier for each subresource that changes; those already in the use get none.
            if (*u != use) gpu_vk_image_barrier(t, m, 1, l, 1, *u, use);
            *u = use;
        }
}

void gpu_vk_texture_transition(GpuVkTexture* t, u32 use) {
    if (gpu_vk_device()->in_frame && t->pending && t->pending != GPU_PENDING_OPEN)
        gpu_vk_texture_settle(t, VK_NULL_HANDLE);
    gpu_vk_count_write(t, use);
    if (t->not_tracked) return;
    u32 n = t->mips * t->layers;
    // When the subresources agree, one barrier covers the texture: 10 mips and 6 layers take 1
    // instead of 60.
    u32 same = 1;
    for (u32 i = 1; i < n; i++)
        if (t->uses[i] != t->uses[0]) same = 0;
    if (same) {
        if (t->uses[0] != use) gpu_vk_image_barrier(t, 0, t->mips, 0, t->layers, t->uses[0], use);
        for (u32 i = 0; i < n; i++) t->uses[i] = use;
    } else {
        // This path counts a write a second time, so the serial tells that something changed, not
        // how often.
        gpu_vk_texture_range_transition(t, 0, t->mips, 0, t->layers, use);
    }
    t->whole_use = use;
}

void gpu_vk_texture_settle(GpuVkTexture* t, VkCommandBuffer) {
    // Cleared before the transition, which would otherwise find the texture pending and call back
    // into this function without end.
    t->pending = 0;
    gpu_vk_texture_transition(t, GPU_USE_SHADER_READ);
}

void gpu_vk_transition(GpuVkBuffer* b, u32 use) {
    if (!b->buffer) return;
    GpuVkUseState before, after;
    // GPU_USE_NONE is valid as the state a buffer comes from, but not as one to move to.
    if (!gpu_vk_buffer_state(use, &after) || use == GPU_USE_NONE) return;
    // Repeated storage writes still get a barrier, so that a later shader sees what the earlier
    // one wrote. Other repeats need none.
    if (b->use == use && use != GPU_USE_STORAGE_WRITE) return;
    gpu_vk_buffer_state(b->use, &before);
    VkBufferMemoryBarrier2 mb = {};
    mb.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2;
    mb.srcStageMask = before.stage;
    mb.srcAccessMask = before.access;
    mb.dstStageMask = after.stage;
    mb.dstAccessMask = after.access;
    mb.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    mb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    mb.buffer = b->buffer;
    mb.size = VK_WHOLE_SIZE;
    gpu_vk_submit_buffer_barrier(&mb);
    // Updated when the barrier is submitted, even if it is still batched or pending, so the next
    // transition starts from here.
    b->use = use;
}

// ---- Public calls ----

void gpu_texture_barrier(GpuTexture texture, u32 use) {
    if (!gpu_has_device()) return;
    GpuVkTexture* t = gpu_vk_texture(texture);
    GpuVkUseState st;
    if (!t || use > GPU_USE_COPY_DEST || !gpu_vk_use_state(use, 1, &st)) return;  // the backend's own uses stay its own
    gpu_vk_texture_transition(t, use);
}

void gpu_texture_barrier_subresource(GpuTexture texture, u32 first_mip, u32 mip_count, u32 use) {
    if (!gpu_has_device()) return;
    GpuVkTexture* t = gpu_vk_texture(texture);
    GpuVkUseState st;
    if (!t || use > GPU_USE_COPY_DEST || !gpu_vk_use_state(use, 1, &st)) return;
    // Limits the mips but covers the full set of layers.
    gpu_vk_texture_range_transition(t, first_mip, mip_count, 0, t->layers, use);
}

u32 gpu_texture_write_serial(GpuTexture texture) {
    if (!gpu_has_device()) return 0;
    GpuVkTexture* t = gpu_vk_texture(texture);
    // An invalid handle also gives 0, the same as a texture whose serial has not moved from 0.
    return t ? t->write_serial : 0;
}

void gpu_buffer_barrier(GpuBuffer buffer, u32 use) {
    if (!gpu_has_device()) return;
    GpuVkBuffer* b = gpu_vk_buffer(buffer);
    if (!b) return;
    // Needs no check of the use here, as gpu_vk_transition ignores those it cannot state.
    gpu_vk_transition(b, use);
}
