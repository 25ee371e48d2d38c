// Frames on the Vulkan device: begin and end, the frame fence (a timeline semaphore) with its
// deadline, frame slots with their command pools, headless back buffers and resizing.
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_video_encode.h"
#include "engine/gpu/internal/gpu_res.h"
#include "engine/gpu/internal/gpu_upscaler_kit.h"
#include "engine/gpu/internal/gpu_vulkan_compile.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline_cache.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

VkResult gpu_vk_wait_value(GpuDevice* d, u64 value, u64 ms) {
    return gpu_vk_timeline_wait(d->device, d->frame_fence, value, ms);
}

// Waits for a timeline to reach `value` within the deadline; a miss loses the device.
static void gpu_vk_wait_deadline(GpuDevice* d, VkSemaphore timeline, u64 value, const char* reason) {
    if (d->lost || value == 0) return;
    VkResult r = gpu_vk_timeline_wait(d->device, timeline, value,
                                      d->wait_deadline_ms ? d->wait_deadline_ms : GPU_DEFAULT_FENCE_DEADLINE_MS);
    if (r == VK_TIMEOUT)
        gpu_vk_mark_device_lost(reason);
    else
        gpu_vk_check_device_removed(r);
}

void gpu_vk_wait_fence(GpuDevice* d, u64 value) {
    gpu_vk_wait_deadline(d, d->frame_fence, value, "frame fence wait deadline exceeded");
}

void gpu_vk_wait_timeline(GpuDevice* d, VkSemaphore timeline, u64 value) {
    gpu_vk_wait_deadline(d, timeline, value, "copy fence wait deadline exceeded");
}

// The slot's timestamps from its last frame, which the fence waits have seen finish.
static void gpu_frame_timer_take(GpuDevice* d) {
    if (!d->frame_timer || !d->frame_timer_pending[d->slot]) return;
    d->frame_timer_pending[d->slot] = 0;
    u64 begin, end;
    if (!gpu_vk_timestamp_read(d, d->frame_timer, d->slot, &begin, &end)) return;
    i64 ticks = gpu_vk_timestamp_step(begin, end, d->timestamp_mask);
    d->gpu_frame_ms = ticks > 0 ? (f64)ticks * d->timestamp_period_ns / 1e6 : 0.0;
}

void gpu_begin_frame(void) {
    gpu_frame_stats_roll();
    GpuDevice* d = gpu_vk_device();
    if (!d || d->lost) return;
    QV_ASSERTF(!d->in_frame, "gpu_begin_frame: a frame is already open", 0);
    // Finished compiles reach their pipelines; the cache file is saved once enough has grown.
    gpu_vk_compile_collect();
    gpu_vk_pipeline_cache_frame_step();
    gpu_vk_wait_fence(d, d->slot_fence[d->slot]);
    u32 back = (d->submitted_next + GPU_FRAME_SLOTS - d->frames_in_flight) % GPU_FRAME_SLOTS;
    gpu_vk_wait_fence(d, d->submitted[back]);
    if (d->lost) return;
    gpu_frame_timer_take(d);
    gpu_vk_retire_process(d, d->slot, 0);
    gpu_vk_upscaler_frame_begin(d);
    d->back_buffer_drawn = 0;
    gpu_vk_swapchain_refresh(d);
    if (d->lost) return;
    VkResult r = vkResetCommandPool(d->device, d->pools[d->slot], 0);
    const char* step = "vkResetCommandPool";
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VkCommandBuffer cmd = d->cmds[d->slot];
    if (r == VK_SUCCESS) {
        step = "vkBeginCommandBuffer";
        r = d->debug_begin_result ? (VkResult)d->debug_begin_result : vkBeginCommandBuffer(cmd, &bi);
        d->debug_begin_result = 0;
    }
    if (r != VK_SUCCESS) {
        if (gpu_vk_check_device_removed(r)) return;
        // The command buffer is not recording: the frame stays closed, as on a lost device, and
        // the next begin tries again on the same slot.
        QV_LOG_ERROR("gpu", "vulkan: gpu_begin_frame: % failed (% 0x%)", step, gpu_vk_hresult_name(r),
                     fmt_arg_hex((u32)r));
        return;
    }
    if (d->frame_timer) {
        gpu_vk_timestamp_reset(d, cmd, d->frame_timer, d->slot, 1);
        gpu_vk_timestamp_write(d, cmd, VK_PIPELINE_STAGE_2_NONE, d->frame_timer, 2 * d->slot);
        d->frame_timer_pending[d->slot] = 1;
    }
    gpu_vk_timers_frame_begin(d, cmd);
    gpu_vk_dred_frame_begin(d, cmd);
    d->in_frame = 1;
    gpu_res_frame_begin(d, d->cmds[d->slot]);
}

void gpu_copy_swapchain_to_texture(GpuTexture texture) {
    GpuDevice* d = gpu_vk_device();
    if (d) d->swapchain_copy = texture;
}

static u32 gpu_format_blits(GpuDevice* d, VkFormat format, VkFormatFeatureFlags feature) {
    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(d->physical, format, &fp);
    return (fp.optimalTilingFeatures & feature) == feature;
}

void gpu_vk_swapchain_copy_record(GpuDevice* d, VkCommandBuffer cmd, GpuTexture texture) {
    GpuVkTexture* t = gpu_vk_texture(texture);
    if (!t || !t->image) {
        QV_LOG_ERROR("gpu", "gpu_end_frame: swapchain copy target: invalid texture handle");
        return;
    }
    if (!d->back_buffer_count && !d->surface) {
        QV_LOG_ERROR("gpu", "gpu_end_frame: swapchain copy on a device with no back buffer (no window and no size)");
        return;
    }
    if (d->swapchain && !d->swapchain_copyable) {
        QV_LOG_ERROR("gpu", "gpu_end_frame: swapchain copy: the window's swap chain cannot be a copy source");
        return;
    }
    GpuBackBuffer* b = gpu_vk_acquire_back_buffer();
    if (!b) return;  // the window gave no image this frame: its acquire has said why
    u32 same = t->format == d->back_buffer_format;
    // Integer formats hold no colours a conversion could keep.
    u32 colours = t->aspect == VK_IMAGE_ASPECT_COLOR_BIT && t->format != VK_FORMAT_R16_UINT &&
                  t->format != VK_FORMAT_R32_UINT && t->format != VK_FORMAT_R32_SINT && t->format != VK_FORMAT_R8_UINT;
    if (t->width != b->width || t->height != b->height || !colours ||
        (!same && !(gpu_format_blits(d, d->back_buffer_format, VK_FORMAT_FEATURE_BLIT_SRC_BIT) &&
                    gpu_format_blits(d, t->format, VK_FORMAT_FEATURE_BLIT_DST_BIT)))) {
        QV_LOG_ERROR("gpu",
                     "gpu_end_frame: swapchain copy target: % x % texture of format % for a % x % image of format %",
                     t->width, t->height, (u32)t->format, b->width, b->height, (u32)d->back_buffer_format);
        return;
    }
    u32 use = b->use;
    GpuBarrierRecorder rec = {};
    gpu_barrier_image(&rec, b->image, &b->use, GPU_USE_COPY_SOURCE);
    gpu_barrier_flush(&rec, cmd);
    gpu_vk_texture_transition(t, GPU_USE_COPY_DEST);
    VkImageSubresourceLayers layers = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    if (same) {
        VkImageCopy c = {};
        c.srcSubresource = c.dstSubresource = layers;
        c.extent = {b->width, b->height, 1};
        vkCmdCopyImage(cmd, b->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t->image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    } else {
        VkImageBlit c = {};
        c.srcSubresource = c.dstSubresource = layers;
        c.srcOffsets[1] = c.dstOffsets[1] = {(i32)b->width, (i32)b->height, 1};
        vkCmdBlitImage(cmd, b->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t->image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c, VK_FILTER_NEAREST);
    }
    // The back buffer goes back to what it was for (its present, or the pass that follows).
    if (use != GPU_USE_NONE && use != GPU_USE_COPY_SOURCE) {
        gpu_barrier_image(&rec, b->image, &b->use, use);
        gpu_barrier_flush(&rec, cmd);
    }
}

// The frame's commands never ran: its timestamps were never written (the slot's queries still
// hold an older frame's) and its video captures never filled their surfaces.
static void gpu_frame_work_lost(GpuDevice* d) {
    d->frame_timer_pending[d->slot] = 0;
    gpu_vk_timers_frame_lost(d);
    if (d->video_encode) gpu_video_encoders_frame_lost();
}

// The end of a frame: its commands closed and submitted, its image presented.
static void gpu_frame_submit(GpuDevice* d) {
    if (d->lost) {
        d->in_frame = 0;
        return;
    }
    if (!d->in_frame) return;
    VkCommandBuffer cmd = d->cmds[d->slot];
    gpu_res_frame_end(d, cmd);
    // The requested copy of the presented image; the request goes either way.
    if (d->swapchain_copy) {
        GpuTexture copy = d->swapchain_copy;
        d->swapchain_copy = 0;
        gpu_vk_swapchain_copy_record(d, cmd, copy);
    }
    gpu_vk_dred_crumb(cmd);
    d->in_frame = 0;
    if (d->debug_layer_on) gpu_vk_drain_debug_messages();
    if (d->frame_timer_pending[d->slot])
        gpu_vk_timestamp_write(d, cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, d->frame_timer, 2 * d->slot + 1);
    gpu_vk_swapchain_prepare_present(d, cmd);
    VkResult r = d->debug_end_result ? (VkResult)d->debug_end_result : vkEndCommandBuffer(cmd);
    d->debug_end_result = 0;
    u32 recorded = r == VK_SUCCESS;
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "vulkan: % (% 0x%)", "gpu_end_frame: Close command list failed", gpu_vk_hresult_name(r),
                     fmt_arg_hex((u32)r));
        gpu_vk_drain_debug_messages();
        if (gpu_vk_check_device_removed(r)) return;
    }
    u64 value = d->last_signaled + 1;
    VkCommandBufferSubmitInfo cbi = {};
    cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbi.commandBuffer = cmd;
    // The frame fence, and with a swap-chain image: its acquire waited on, its present signaled.
    VkSemaphoreSubmitInfo signal[2] = {};
    signal[0].sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    signal[0].semaphore = d->frame_fence;
    signal[0].value = value;
    signal[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSemaphoreSubmitInfo wait = {};
    wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    wait.semaphore = d->acquired[d->slot];
    wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    signal[1] = wait;
    signal[1].semaphore = d->back_buffers[d->back_buffer_index].presented;
    VkSubmitInfo2 si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.commandBufferInfoCount = r == VK_SUCCESS ? 1 : 0;
    si.pCommandBufferInfos = &cbi;
    // The frame also runs after every copy submitted before it.
    VkSemaphoreSubmitInfo waits[3];
    u32 wait_count = 0;
    if (d->image_acquired) waits[wait_count++] = wait;
    wait_count += gpu_res_frame_waits(waits + wait_count, 2);
    si.waitSemaphoreInfoCount = wait_count;
    si.pWaitSemaphoreInfos = waits;
    si.signalSemaphoreInfoCount = d->image_acquired ? 2 : 1;
    si.pSignalSemaphoreInfos = signal;
    if (d->debug_submit_result) {
        r = (VkResult)d->debug_submit_result;
        d->debug_submit_result = 0;
    } else {
        r = vkQueueSubmit2(d->queue, 1, &si, VK_NULL_HANDLE);
    }
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "vulkan: % (% 0x%)", "gpu_end_frame: submit failed", gpu_vk_hresult_name(r),
                     fmt_arg_hex((u32)r));
        if (gpu_vk_check_device_removed(r)) return;
        // The frame's work is lost, but its value is counted below: nothing on the queue will
        // signal it, so the host does, once the frames before it (pending signals of lower
        // values) have finished. Else the next wait on this slot would run out its deadline.
        gpu_vk_wait_fence(d, d->last_signaled);
        if (d->lost) return;
        VkSemaphoreSignalInfo host = {};
        host.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
        host.semaphore = d->frame_fence;
        host.value = value;
        if (gpu_vk_check_device_removed(vkSignalSemaphore(d->device, &host))) return;
        gpu_frame_work_lost(d);
        // The present below waits for the frame's signal of the acquired image: a batch without
        // the frame's commands gives it (and consumes the acquire), or the present would wait forever.
        if (d->image_acquired) {
            VkSubmitInfo2 present = {};
            present.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
            present.waitSemaphoreInfoCount = 1;
            present.pWaitSemaphoreInfos = &wait;
            present.signalSemaphoreInfoCount = 1;
            present.pSignalSemaphoreInfos = &signal[1];
            r = vkQueueSubmit2(d->queue, 1, &present, VK_NULL_HANDLE);
            if (r != VK_SUCCESS) {
                d->image_acquired = 0;
                gpu_vk_swapchain_unusable(d, "vkQueueSubmit2 (the present's signal after a failed submit)", r);
                return;
            }
        }
    } else {
        gpu_vk_dred_submitted(d);
        // Submitted without its commands (they could not be closed): only its signals happen.
        if (!recorded) gpu_frame_work_lost(d);
    }
    // A present that finds the device gone stops the frame before it counts as submitted.
    if (d->image_acquired) gpu_vk_embedded_apply(d);
    if (!gpu_vk_swapchain_present(d)) return;
    d->last_signaled = value;
    // Surfaces captured in this frame complete at `value`: their encoders may take them now.
    if (d->video_encode) gpu_video_encoders_submit(value);
    d->slot_fence[d->slot] = value;
    d->submitted[d->submitted_next] = value;
    d->submitted_next = (d->submitted_next + 1) % GPU_FRAME_SLOTS;
    d->slot = (d->slot + 1) % GPU_FRAME_SLOTS;
    if (!d->surface && d->back_buffer_count && d->back_buffer_drawn)
        d->back_buffer_index = (d->back_buffer_index + 1) % GPU_FRAME_SLOTS;
    d->frame_counter++;
}

void gpu_end_frame(void) {
    GpuDevice* d = gpu_vk_device();
    if (!d) return;
    gpu_frame_submit(d);
    // A resize asked while the frame recorded is made now that the frame no longer does.
    if (d->resize_width) {
        u32 width = d->resize_width, height = d->resize_height;
        d->resize_width = d->resize_height = 0;
        gpu_resize_swapchain(width, height);
    }
}

u32 gpu_in_frame(void) {
    GpuDevice* d = gpu_vk_device();
    return d && d->in_frame;
}

VkCommandBuffer gpu_vk_frame_cmd(void) {
    GpuDevice* d = gpu_vk_device();
    return d && d->in_frame ? d->cmds[d->slot] : VK_NULL_HANDLE;
}

GpuBackBuffer* gpu_vk_back_buffer(void) {
    GpuDevice* d = gpu_vk_device();
    return d && d->back_buffer_count ? &d->back_buffers[d->back_buffer_index] : nullptr;
}

void gpu_vk_mark_back_buffer_drawn(void) {
    GpuDevice* d = gpu_vk_device();
    if (d) d->back_buffer_drawn = 1;
}

void gpu_wait_idle(void) {
    GpuDevice* d = gpu_vk_device();
    if (!d) return;
    gpu_vk_wait_fence(d, d->last_signaled);
    gpu_res_wait_idle(d);
}

void gpu_flush(void) {
    GpuDevice* d = gpu_vk_device();
    if (!d || d->lost) return;
    gpu_vk_submit_copy_list();
    gpu_vk_submit_buffer_batch();
}

void gpu_debug_wait_frame_fence(u64 count) {
    GpuDevice* d = gpu_vk_device();
    if (d) gpu_vk_wait_fence(d, d->last_signaled + count);
}

void gpu_debug_reset(void) {
    GpuDevice* d = gpu_vk_device();
    if (!d) return;
    d->wait_deadline_ms = 0;
    // A loss the backend declared itself (a deadline) is undone; one the driver reported is not.
    if (d->lost && d->lost_reason) {
        d->lost = 0;
        d->lost_reason = nullptr;
        d->lost_result = 0;
    }
    // The buffer batch and copy list go too, and are waited for with the frames.
    gpu_wait_idle();
    gpu_vk_destroy_objects();
    gpu_wait_idle();
    gpu_vk_retire_process_slots(0);
}

static void gpu_resize_depth(GpuDevice* d, u32 width, u32 height) {
    if (d->lost) return;
    VkResult r = gpu_vk_swapchain_depth(d, width, height);
    if (r != VK_SUCCESS) gpu_vk_swapchain_unusable(d, "vkCreateImage (swapchain depth) after a resize", r);
}

void gpu_resize_swapchain(u32 width, u32 height) {
    GpuDevice* d = gpu_vk_device();
    if (!d || d->lost || (!d->surface && !d->back_buffer_count) || !width || !height) return;
    if (d->in_frame && d->back_buffer_drawn) {
        // The open frame records into its back buffer: the back buffers are replaced at its end.
        // Before the frame has taken one (the renderer follows the window early in its frame),
        // the resize is made at once and the frame draws the new size.
        d->resize_width = width;
        d->resize_height = height;
        return;
    }
    if (width == d->width && height == d->height) return;
    GpuVkEmbedded* e = &d->embedded;
    if (e->on && width <= e->reserve_width && height <= e->reserve_height) {
        // Within the reserve only the logical size changes; the placement follows at the next present.
        d->width = width;
        d->height = height;
        e->pending = 1;
        return;
    }
    if (e->on) {
        u32 w = width > e->reserve_width ? width : e->reserve_width;
        u32 h = height > e->reserve_height ? height : e->reserve_height;
        if (gpu_vk_embedded_reserve(d, w, h)) {
            d->width = width;
            d->height = height;
        }
        return;
    }
    for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) gpu_vk_wait_fence(d, d->slot_fence[i]);
    if (d->lost) return;
    if (!d->surface) {
        // Headless back buffers are made again at the new size.
        VkResult r = gpu_vk_remake_back_buffers(d, width, height);
        if (r != VK_SUCCESS) gpu_vk_swapchain_unusable(d, "vkCreateImage (headless back buffers) after a resize", r);
        gpu_resize_depth(d, width, height);
        return;
    }
    u32 old_width = d->width, old_height = d->height;
    VkResult r = gpu_vk_swapchain_create(d, width, height);
    if (r == VK_SUCCESS) {
        d->width = width;
        d->height = height;
        // The window may dictate another size than asked: the depth buffer follows the images.
        if (d->back_buffer_count) gpu_resize_depth(d, d->back_buffers[0].width, d->back_buffers[0].height);
        return;
    }
    if (d->lost) return;
    const char* text = gpu_vk_hresult_text(r);
    QV_LOG_ERROR("gpu", "gpu_resize_swapchain: vkCreateSwapchainKHR to %x% failed: % (0x%)%%; staying at %x%", width,
                 height, gpu_vk_hresult_name(r), fmt_arg_hex((u32)r), text ? " -- " : "", text ? text : "", old_width,
                 old_height);
    r = gpu_vk_swapchain_create(d, old_width, old_height);
    if (r != VK_SUCCESS) gpu_vk_swapchain_unusable(d, "vkCreateSwapchainKHR after a failed resize", r);
}

u32 gpu_set_present_interval(u32 interval) {
    GpuDevice* d = gpu_vk_device();
    if (!d || d->lost || d->headless || !d->vsync) return 0;
    d->present_interval = interval < 1 ? 1 : interval > 4 ? 4 : interval;
    return 1;
}

void gpu_set_max_frames_in_flight(u32 count) {
    GpuDevice* d = gpu_vk_device();
    if (!d) return;
    QV_ASSERT(is_main_thread());
    d->frames_in_flight = count >= 1 && count <= 3 ? count : 3;
}

u32 gpu_max_frames_in_flight(void) {
    GpuDevice* d = gpu_vk_device();
    return d ? d->frames_in_flight : 3;
}

u64 gpu_get_frame_index(void) {
    GpuDevice* d = gpu_vk_device();
    return d ? d->frame_counter : 0;
}

u32 gpu_get_frame_slot(void) {
    GpuDevice* d = gpu_vk_device();
    return d ? d->slot : 0;
}

f64 gpu_frame_gpu_ms(void) {
    GpuDevice* d = gpu_vk_device();
    return d ? d->gpu_frame_ms : 0.0;
}
