// The runtime's swapchains (create, acquire and wait, release, destroy), the view target (both
// eyes as the two layers of one render target over the colour and depth swapchain images) and the
// per-frame acquisition of frame synthesis's motion-vector target.
#include <string.h>

#include "engine/xr/internal/xr_openxr.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_time.h"

// Lets the engine draw into images that belong to the runtime. Each slot is first acquired, then
// waited on, drawn into and released, and its flags record how far it got, so a step that failed
// or timed out is taken up again by the next call. The view target wraps the colour and depth
// images in a single render target for the whole session; each frame only picks which image it
// points at. Losing the session inside an acquire tears all of this down, so callers must treat a
// zero or false result as the end of drawing for that attempt.
#define XR_IMAGE_WAIT_TIMEOUT_NS 100000000ll

// ---- Swapchain routines ----

XrSwapchainCreateInfo xr_swapchain_info(u64 usage, i64 format, u32 width, u32 height, u32 layers) {
    // One sample, one face and one mip level, with a layer per view: the eyes are told apart by
    // array layer, not by separate swapchains.
    XrSwapchainCreateInfo info = {};
    info.type = XR_TYPE_SWAPCHAIN_CREATE_INFO;
    info.usageFlags = usage;
    info.format = format;
    info.sampleCount = 1;
    info.width = width;
    info.height = height;
    info.faceCount = 1;
    info.arraySize = layers;
    info.mipCount = 1;
    return info;
}

// Fills the slot and wraps its images for the GPU layer. The capacity must not exceed
// QV_XR_SWAPCHAIN_CAPACITY, the size of the local array below. Any failure leaves the slot zeroed.
bool xr_swapchain_create(XrContext* c, XrSwapchainSlot* slot, const XrSwapchainCreateInfo* info, GpuXrImage* images,
                         u32 capacity) {
    // An old handle would be forgotten here, not destroyed, so the slot must be empty on entry.
    memset(slot, 0, sizeof *slot);
    gpu_xr_runtime_call(1);
    XrResult r = c->xrCreateSwapchain(c->session, info, &slot->handle);
    gpu_xr_runtime_call(0);
    if (r < 0) {
        slot->handle = 0;
        xr_log_failure(c, "xrCreateSwapchain", r);
        return false;
    }
    u32 count = 0;
    gpu_xr_runtime_call(1);
    // The first of two calls asks only for the count. If it fails, the blocks up to the shared
    // error check are skipped.
    r = c->xrEnumerateSwapchainImages(slot->handle, 0, &count, nullptr);
    gpu_xr_runtime_call(0);
    // A count above the capacity is refused rather than cut short, because the runtime may hand
    // out any of its images and each index needs an entry.
    if (r >= 0 && (count == 0 || count > capacity)) {
        QV_LOG_ERROR("xr", "xr: the swapchain has % images (supported 1..%)", count, capacity);
        xr_swapchain_destroy(c, slot);
        return false;
    }
    XrSwapchainImageVulkanKHR vk[QV_XR_SWAPCHAIN_CAPACITY] = {};
    // The runtime checks the type of every element before it fills in the image.
    for (XrSwapchainImageVulkanKHR& v : vk) v.type = XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR;
    if (r >= 0) {
        const u32 listed = count;
        gpu_xr_runtime_call(1);
        r = c->xrEnumerateSwapchainImages(slot->handle, listed, &count, vk);
        gpu_xr_runtime_call(0);
        if (count > listed) count = listed;  // the runtime wrote no more images than that
    }
    if (r < 0) {
        xr_log_failure(c, "xrEnumerateSwapchainImages", r);
        xr_swapchain_destroy(c, slot);
        return false;
    }
    for (u32 i = 0; i < count; i++)
        images[i] = GpuXrImage{0, (void*)(uintptr_t)vk[i].image, info->width, info->height, info->arraySize};
    // The wrapped images still belong to the runtime and are valid only until the swapchain is
    // destroyed.
    slot->image_count = count;
    return true;
}

// Returns true once the image may be drawn into. Calling again before the release costs nothing,
// since a waited slot returns at once.
bool xr_swapchain_acquire(XrContext* c, XrSwapchainSlot* slot) {
    if (slot->waited) return true;
    u64 start = os_now_ns();
    // Already set when an earlier wait timed out; that image is still ours, and only the wait is
    // repeated.
    if (!slot->acquired) {
        XrSwapchainImageAcquireInfo info = {XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO, nullptr};
        gpu_xr_runtime_call(1);
        XrResult r = c->xrAcquireSwapchainImage(slot->handle, &info, &slot->image_index);
        gpu_xr_runtime_call(0);
        if (r < 0) {
            xr_log_failure(c, "xrAcquireSwapchainImage", r);
            // Losing the session destroys its swapchains, and with them possibly this very slot,
            // so nothing may read the slot afterwards.
            if (r == XR_ERROR_SESSION_LOST) xr_session_lost(c);
            return false;
        }
        slot->acquired = 1;
    }
    // The wait is limited to 100 ms, so a stalled runtime delays the main thread but cannot block
    // it for good.
    XrSwapchainImageWaitInfo wait = {XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO, nullptr, XR_IMAGE_WAIT_TIMEOUT_NS};
    gpu_xr_runtime_call(1);
    XrResult r = c->xrWaitSwapchainImage(slot->handle, &wait);
    gpu_xr_runtime_call(0);
    c->stats.image_wait_ns += os_ns_elapsed(os_now_ns(), start);
    // A timeout is a positive code in OpenXR and would slip past the test for r < 0 as a success.
    if (r == XR_TIMEOUT_EXPIRED) {
        // The image stays acquired: the next call waits on it again without a second acquire.
        c->stats.image_wait_timeouts++;
        return false;
    }
    if (r < 0) {
        xr_log_failure(c, "xrWaitSwapchainImage", r);
        if (r == XR_ERROR_SESSION_LOST) xr_session_lost(c);
        return false;
    }
    // Waited takes the place of acquired, so at most one of the two is set, and the next acquire
    // or release knows the step from them.
    slot->acquired = 0;
    slot->waited = 1;
    return true;
}

bool xr_swapchain_release(XrContext* c, XrSwapchainSlot* slot) {
    // OpenXR allows a release only after a successful wait, so an image that was merely acquired
    // is refused here.
    if (!slot->waited) return false;
    XrSwapchainImageReleaseInfo info = {XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO, nullptr};
    u64 start = os_now_ns();
    gpu_xr_runtime_call(1);
    XrResult r = c->xrReleaseSwapchainImage(slot->handle, &info);
    gpu_xr_runtime_call(0);
    c->stats.release_ns += os_ns_elapsed(os_now_ns(), start);
    if (r < 0) {
        // The runtime still holds the image as waited: it stays so here too, the next frame draws
        // into it again and its end retries the release (a new acquire would be refused for good).
        xr_log_failure(c, "xrReleaseSwapchainImage", r);
        return false;
    }
    slot->waited = 0;
    slot->released = 1;
    return true;
}

// An empty slot is just cleared, so error paths can call this whatever stage they reached. The
// caller makes sure that the GPU is done with the images.
void xr_swapchain_destroy(XrContext* c, XrSwapchainSlot* slot) {
    if (slot->handle) {
        gpu_xr_runtime_call(1);
        c->xrDestroySwapchain(slot->handle);
        gpu_xr_runtime_call(0);
    }
    memset(slot, 0, sizeof *slot);
}

// ---- The view target ----

bool xr_swapchain_format_offered(XrContext* c, i64 format) {
    // A format of zero means there is no native counterpart and can never be offered.
    if (!format || !c->session) return false;
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    u32 count = 0;
    bool found = false;
    gpu_xr_runtime_call(1);
    XrResult r = c->xrEnumerateSwapchainFormats(c->session, 0, &count, nullptr);
    // With no formats or a failed count the pointer stays null; the second call and the loop are
    // then skipped and the answer is false.
    i64* formats = r >= 0 && count ? (i64*)arena_push(scope.arena, count * sizeof(i64), 8, 1) : nullptr;
    const u32 listed = count;
    if (formats) r = c->xrEnumerateSwapchainFormats(c->session, listed, &count, formats);
    if (count > listed) count = listed;  // the runtime wrote no more formats than that
    gpu_xr_runtime_call(0);
    for (u32 i = 0; formats && r >= 0 && i < count; i++) found |= formats[i] == format;
    temp_scope_end(scope);
    return found;
}

// Scales a recommended size: +0.5 and truncated, capped at the views' smallest maximum, at least 1.
static u32 xr_scaled_size(u32 recommended, f32 scale, u32 max) {
    // A scale of zero, below zero, NaN or exactly 1 gives the recommended size as it is, without
    // the cap.
    if (!(scale > 0.0f) || scale == 1.0f) return recommended;
    // For 2000 at 0.75 this is 1500.5, so the result is 1500. Working in f64 and comparing with
    // the maximum before the cast keeps a huge scale from overflowing u32.
    f64 v = (f64)recommended * (f64)scale + 0.5;
    u32 n = v >= (f64)max ? max : (u32)v;
    return n ? n : 1;
}

// Creates the swapchains and joins them in one render target. On false both slots are empty again,
// so xr_view_target_make can call it a second time without depth.
static bool xr_view_swapchains_make(XrContext* c, bool depth) {
    XrSwapchainCreateInfo info =
        xr_swapchain_info(QV_XR_COLOR_USAGE, gpu_xr_native_format(GPU_TEXTURE_FORMAT_RGBA8_SRGB), c->view_width,
                          c->view_height, c->view_count);
    GpuXrImage colors[QV_XR_SWAPCHAIN_CAPACITY], depths[QV_XR_SWAPCHAIN_CAPACITY];
    if (!xr_swapchain_create(c, &c->color_swapchain, &info, colors, QV_XR_SWAPCHAIN_CAPACITY)) return false;
    if (depth) {
        info.usageFlags = QV_XR_DEPTH_USAGE;
        info.format = gpu_xr_native_depth_format(GPU_DEPTH_FORMAT_D32_FLOAT);
        // A failure here is not fatal: the depth slot is left with an image count of zero, and the
        // target is made from colour alone.
        if (!xr_swapchain_create(c, &c->depth_swapchain, &info, depths, QV_XR_SWAPCHAIN_CAPACITY))
            QV_LOG_WARN("xr", "xr: the depth swapchain could not be created; projection layers go without depth");
    }
    c->view_target = gpu_xr_make_render_target(colors, c->color_swapchain.image_count, GPU_TEXTURE_FORMAT_RGBA8_SRGB,
                                               depths, c->depth_swapchain.image_count, GPU_DEPTH_FORMAT_D32_FLOAT);
    // A handle whose upper 32 bits are zero means the GPU layer made no target. The swapchains are
    // then of no use and go as well.
    if ((c->view_target >> 32) == 0) {
        c->view_target = 0;
        xr_swapchain_destroy(c, &c->depth_swapchain);
        xr_swapchain_destroy(c, &c->color_swapchain);
        return false;
    }
    return true;
}

void xr_view_target_make(XrContext* c) {
    if (!xr_swapchain_format_offered(c, gpu_xr_native_format(GPU_TEXTURE_FORMAT_RGBA8_SRGB))) {
        QV_LOG_ERROR("xr", "xr: the runtime offers no sRGB 8-bit swapchain format; frames end without layers");
        return;
    }
    // The views are layers of the same image and must share one size: the largest recommended and
    // the smallest maximum. With 1800 and 1832 recommended, both get 1832.
    u32 width = 0, height = 0, max_width = ~0u, max_height = ~0u;
    for (u32 i = 0; i < c->view_count && i < 2; i++) {
        const XrViewConfigurationView& v = c->view_config[i];
        width = v.recommendedImageRectWidth > width ? v.recommendedImageRectWidth : width;
        height = v.recommendedImageRectHeight > height ? v.recommendedImageRectHeight : height;
        max_width = v.maxImageRectWidth < max_width ? v.maxImageRectWidth : max_width;
        max_height = v.maxImageRectHeight < max_height ? v.maxImageRectHeight : max_height;
    }
    c->view_width = xr_scaled_size(width, c->desc.resolution_scale, max_width);
    c->view_height = xr_scaled_size(height, c->desc.resolution_scale, max_height);
    // A depth layer needs runtime support and no opt-out in the description, and then a depth
    // format on offer.
    bool depth = c->has_composition_depth && !c->desc.no_depth;
    if (depth && !xr_swapchain_format_offered(c, gpu_xr_native_depth_format(GPU_DEPTH_FORMAT_D32_FLOAT))) {
        QV_LOG_WARN("xr", "xr: the runtime offers no D32F swapchain; projection layers go without depth");
        depth = false;
    }
    bool made = xr_view_swapchains_make(c, depth);
    // Depth is worth less than a picture, so if the pair fails, colour alone is tried before
    // giving up.
    if (!made && depth) {
        QV_LOG_WARN("xr", "xr: the view target refused the runtime depth; retrying without a depth layer");
        made = xr_view_swapchains_make(c, false);
    }
    c->stats.view_images = c->color_swapchain.image_count;
    c->views_share_target = 1;
    // The session goes on without a view target; xr_has_view_target then reports false and
    // xr_acquire_view_target returns zero.
    if (!made) {
        QV_LOG_ERROR("xr", "xr: the swapchain images could not be imported; frames end without layers");
        return;
    }
    QV_LOG_INFO("xr", "xr: swapchain %x% x% views, % images, depth %", c->view_width, c->view_height, c->view_count,
                c->color_swapchain.image_count, c->depth_swapchain.handle ? "D32F" : "off");
    // Frame synthesis needs its own swapchains. If they cannot be made it is switched off together
    // with the relaxed interval, and normal rendering continues.
    if (c->frame_synthesis_on && !xr_create_motion_vector_swapchains(c))
        c->frame_synthesis_on = c->relaxed_interval = 0;
}

void xr_view_target_destroy(XrContext* c) {
    // Comes before the early return, so the motion target goes even when there is no colour
    // swapchain.
    xr_motion_target_destroy(c);
    if (!c->color_swapchain.handle) return;
    gpu_destroy_render_target(c->view_target);
    c->view_target = 0;
    // The wait stands between giving up the render target and destroying the swapchains, so no GPU
    // work still uses images the runtime is about to free.
    gpu_wait_idle();
    xr_swapchain_destroy(c, &c->color_swapchain);
    xr_swapchain_destroy(c, &c->depth_swapchain);
    c->view_target_acquired = 0;
}

// Gives the target to draw this frame into, or zero when nothing should be drawn. The first
// successful call in a frame acquires the images; later ones return the same handle.
GpuRenderTarget xr_acquire_view_target(XrContext* c) {
    QV_ASSERT(is_main_thread());
    if (!c || !xr_has_view_target(c)) return 0;
    if (c->frame_phase != 2) {
        QV_LOG_ERROR("xr", "xr: xr_acquire_view_target outside xr_begin_frame / xr_end_frame; refused");
        return 0;
    }
    if (c->desc.simulator) return xr_sim_acquire_view_target(c);
    if (!c->frame.should_render || !c->frame.views_valid) return 0;
    if (c->view_target_acquired) return c->view_target;
    if (!xr_swapchain_acquire(c, &c->color_swapchain)) return 0;
    // If depth fails after colour succeeded, colour stays waited, and the next call passes
    // straight through it to try depth again.
    if (c->depth_swapchain.handle && !xr_swapchain_acquire(c, &c->depth_swapchain)) return 0;
    c->stats.view_target_acquires++;
    c->view_target_acquired = 1;
    // Points the render target at the images the runtime chose. Without a depth swapchain its
    // index is zero from the cleared slot.
    gpu_xr_image_acquired(c->view_target, c->color_swapchain.image_index, c->depth_swapchain.image_index);
    return c->view_target;
}

// Gives the handle whether or not an image is acquired, so it serves for setup; drawing needs
// xr_acquire_view_target.
GpuRenderTarget xr_view_target(const XrContext* c) {
    return xr_has_view_target(c) ? c->view_target : 0;
}

bool xr_view_target_size(const XrContext* c, u32* width, u32* height) {
    // Both outputs are written in either case, as zero when there is no target, so the pointers
    // must not be null.
    bool has = xr_has_view_target(c);
    *width = has ? c->view_width : 0;
    *height = has ? c->view_height : 0;
    return has;
}

bool xr_has_view_target(const XrContext* c) {
    // The simulator can have a view target without any runtime swapchain, so there the target
    // itself counts.
    return c && (c->color_swapchain.handle || (c->desc.simulator && c->view_target));
}

bool xr_view_target_acquired(const XrContext* c) {
    return c && c->view_target_acquired;
}

u32 xr_views_share_target(const XrContext* c) {
    // Without a target the answer is 1, the same value xr_view_target_make sets.
    return xr_has_view_target(c) ? c->views_share_target : 1;
}

bool xr_has_depth_target(const XrContext* c) {
    return c && c->depth_swapchain.handle;
}

GpuRenderTarget xr_acquire_motion_target(XrContext* c) {
    QV_ASSERT(is_main_thread());
    // The first test also covers a null context, so it must stay ahead of those that read c.
    if (!xr_motion_target_active(c) || c->frame_phase != 2 || !c->frame.should_render || !c->frame.views_valid)
        return 0;
    if (c->mv_acquired) return c->mv_target;
    // Colour and depth are both required here, unlike in the view target. A colour image already
    // waited on is kept for the next call if depth fails.
    if (!xr_swapchain_acquire(c, &c->mv_color_swapchain) || !xr_swapchain_acquire(c, &c->mv_depth_swapchain)) return 0;
    c->mv_acquired = 1;
    gpu_xr_image_acquired(c->mv_target, c->mv_color_swapchain.image_index, c->mv_depth_swapchain.image_index);
    return c->mv_target;
}

bool xr_motion_target_active(const XrContext* c) {
    // The switch alone is not enough: the target must exist too, as it is missing between sessions
    // or when its creation failed.
    return c && c->frame_synthesis_on && c->mv_target;
}
