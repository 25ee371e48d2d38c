// Presentation to the X window: the xcb surface, the swap chain and its remaking (resize, out of
// date, a vsync change), image acquire with the latency wait, present and present statistics, the
// swap-chain depth buffer, and the placement and reserve of an embedded run.
#include <string.h>

#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/internal/gpu_vulkan.h"
#include "lib/fmt.h"
#include "os/os_log.h"
#include "os/os_window.h"

u32 gpu_vk_window_instance_extensions(const char** out) {
    out[0] = VK_KHR_SURFACE_EXTENSION_NAME;
    out[1] = VK_KHR_XCB_SURFACE_EXTENSION_NAME;
    return 2;
}

VkResult gpu_vk_surface_create(GpuDevice* d, void* connection, void* window) {
    VkXcbSurfaceCreateInfoKHR ci = {};
    ci.sType = VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR;
    ci.connection = (xcb_connection_t*)connection;
    ci.window = (xcb_window_t)(uintptr_t)window;
    return vkCreateXcbSurfaceKHR(d->instance, &ci, nullptr, &d->surface);
}

u32 gpu_vk_queue_presents(GpuDevice* d, u32 family) {
    VkBool32 ok = VK_FALSE;
    return vkGetPhysicalDeviceSurfaceSupportKHR(d->physical, family, d->surface, &ok) == VK_SUCCESS && ok;
}

VkResult gpu_vk_make_view(GpuDevice* d, VkImage image, VkFormat format, VkImageAspectFlags aspect, VkImageView* out) {
    return gpu_vk_image_view_make(d->device, image, format, aspect, out);
}

VkResult gpu_vk_swapchain_depth(GpuDevice* d, u32 width, u32 height) {
    GpuVkDepthBuffer* z = &d->depth;
    if (z->image && z->width == width && z->height == height) return VK_SUCCESS;
    if (z->image) gpu_memory_untrack(d->depth_tracker_entry);
    gpu_vk_depth_buffer_destroy(d->device, z);
    if (!width || !height) return VK_SUCCESS;
    // Sampled, for passes that read the scene's depth; views of it are the caller's to make.
    GpuVkDepthBufferDesc desc = {VK_FORMAT_D32_SFLOAT, 1, 1};
    VkResult r =
        gpu_vk_depth_buffer_create(z, d->device, d->physical, width, height, &desc, VK_NULL_HANDLE, 0, nullptr);
    if (r != VK_SUCCESS) return r;
    d->depth_use = GPU_USE_NONE;
    d->depth_tracker_entry = gpu_memory_track((u64)z->image, "backbuffer_depth", GPU_MEMORY_OTHER,
                                              gpu_vk_resource_size(GPU_VK_RESOURCE_IMAGE, (u64)z->image), nullptr, 0);
    return VK_SUCCESS;
}

// Vsync presents at the vertical blank (FIFO, always offered); without it (or while an XR session
// paces the frames) the first of IMMEDIATE (tearing) and MAILBOX the surface offers, else FIFO.
static VkPresentModeKHR gpu_wanted_present_mode(GpuDevice* d) {
    if (d->vsync && !d->unsynced && !d->vsync_yield) return VK_PRESENT_MODE_FIFO_KHR;
    VkPresentModeKHR modes[16];
    u32 n = 16;
    if (vkGetPhysicalDeviceSurfacePresentModesKHR(d->physical, d->surface, &n, modes) < 0) n = 0;
    static const VkPresentModeKHR order[2] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
    for (VkPresentModeKHR want : order)
        for (u32 i = 0; i < n; i++)
            if (modes[i] == want) return want;
    if (d->vsync_yield && !d->vsync_yield_told) {
        // The headset's frame wait then shares the loop with the window's vertical blank.
        d->vsync_yield_told = 1;
        QV_LOG_INFO("gpu",
                    "vulkan: the window offers neither IMMEDIATE nor MAILBOX presents; it keeps FIFO while "
                    "the XR session paces frames");
    }
    return VK_PRESENT_MODE_FIFO_KHR;
}

// The back-buffer format: 8-bit BGRA with sRGB encoding where the surface offers it (the frame
// writes linear colour), else plain BGRA, else the surface's first format.
static VkSurfaceFormatKHR gpu_surface_format(GpuDevice* d) {
    VkSurfaceFormatKHR formats[32];
    u32 n = 32;
    if (vkGetPhysicalDeviceSurfaceFormatsKHR(d->physical, d->surface, &n, formats) < 0 || n == 0)
        return {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    static const VkFormat order[2] = {VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_UNORM};
    for (VkFormat want : order)
        for (u32 i = 0; i < n; i++)
            if (formats[i].format == want && formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
                return formats[i];
    return formats[0];
}

static void gpu_release_swapchain_images(GpuDevice* d) {
    for (u32 i = 0; i < d->back_buffer_count; i++) {
        GpuBackBuffer* b = &d->back_buffers[i];
        if (b->view) vkDestroyImageView(d->device, b->view, nullptr);
        if (b->presented) vkDestroySemaphore(d->device, b->presented, nullptr);
        *b = {};
    }
    d->back_buffer_count = 0;
}

// Every frame slot's work must be finished before images, views and semaphores are replaced; the
// queue wait then covers the presents queued behind them.
static u32 gpu_swapchain_idle(GpuDevice* d) {
    for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) {
        if (d->lost || !d->slot_fence[i]) continue;
        VkResult r = gpu_vk_wait_value(d, d->slot_fence[i],
                                       d->wait_deadline_ms ? d->wait_deadline_ms : GPU_DEFAULT_FENCE_DEADLINE_MS);
        if (r == VK_TIMEOUT) gpu_vk_mark_device_lost("frame fence wait deadline exceeded");
        gpu_vk_check_device_removed(r);
    }
    if (d->lost) return 0;
    return !gpu_vk_check_device_removed(vkQueueWaitIdle(d->queue));
}

VkResult gpu_vk_swapchain_create(GpuDevice* d, u32 width, u32 height) {
    if (!gpu_swapchain_idle(d)) return VK_ERROR_DEVICE_LOST;
    VkSurfaceCapabilitiesKHR caps;
    VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(d->physical, d->surface, &caps);
    if (r != VK_SUCCESS) return r;
    // An X window dictates its size; the request only counts where the surface leaves it open.
    VkExtent2D extent = caps.currentExtent;
    if (extent.width == 0xFFFFFFFFu) {
        extent.width = width < caps.minImageExtent.width   ? caps.minImageExtent.width
                       : width > caps.maxImageExtent.width ? caps.maxImageExtent.width
                                                           : width;
        extent.height = height < caps.minImageExtent.height   ? caps.minImageExtent.height
                        : height > caps.maxImageExtent.height ? caps.maxImageExtent.height
                                                              : height;
    }
    if (extent.width == 0 || extent.height == 0) {
        // A minimised window has no images to give: try again at the next frame.
        d->swapchain_stale = 1;
        return VK_SUCCESS;
    }
    u32 images = caps.minImageCount > 3 ? caps.minImageCount : 3;
    if (caps.maxImageCount && images > caps.maxImageCount) images = caps.maxImageCount;
    VkSurfaceFormatKHR format = gpu_surface_format(d);
    VkSwapchainCreateInfoKHR ci = {};
    ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    ci.surface = d->surface;
    ci.minImageCount = images;
    ci.imageFormat = format.format;
    ci.imageColorSpace = format.colorSpace;
    ci.imageExtent = extent;
    ci.imageArrayLayers = 1;
    // Sampled where the surface allows it: the video capture reads the back buffer in a shader.
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                    (caps.supportedUsageFlags & (VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                                 VK_IMAGE_USAGE_SAMPLED_BIT));
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    if (!(caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR))
        ci.compositeAlpha = (VkCompositeAlphaFlagBitsKHR)(caps.supportedCompositeAlpha & -caps.supportedCompositeAlpha);
    ci.presentMode = gpu_wanted_present_mode(d);
    ci.clipped = VK_TRUE;
    ci.oldSwapchain = d->swapchain;
    VkSwapchainKHR made = VK_NULL_HANDLE;
    r = vkCreateSwapchainKHR(d->device, &ci, nullptr, &made);
    // The old swap chain is retired by the attempt, made or not: it presents no more.
    gpu_release_swapchain_images(d);
    if (d->swapchain) vkDestroySwapchainKHR(d->device, d->swapchain, nullptr);
    d->swapchain = made;
    if (r != VK_SUCCESS) return r;
    d->present_mode = ci.presentMode;
    d->swapchain_copyable = (ci.imageUsage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
    d->back_buffer_format = format.format;
    d->back_buffer_sampled = (ci.imageUsage & VK_IMAGE_USAGE_SAMPLED_BIT) != 0;
    d->swapchain_stale = 0;
    VkImage list[GPU_MAX_BACK_BUFFERS];
    u32 count = GPU_MAX_BACK_BUFFERS;
    r = vkGetSwapchainImagesKHR(d->device, made, &count, list);
    if (r < 0) return r;
    VkSemaphoreCreateInfo sci = {};
    sci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    for (u32 i = 0; i < count; i++) {
        GpuBackBuffer* b = &d->back_buffers[i];
        *b = {};
        b->image = list[i];
        b->width = extent.width;
        b->height = extent.height;
        d->back_buffer_count = i + 1;
        r = gpu_vk_make_view(d, b->image, format.format, VK_IMAGE_ASPECT_COLOR_BIT, &b->view);
        if (r != VK_SUCCESS) return r;
        r = vkCreateSemaphore(d->device, &sci, nullptr, &b->presented);
        if (r != VK_SUCCESS) return r;
    }
    d->back_buffer_index = 0;
    return VK_SUCCESS;
}

void gpu_vk_swapchain_destroy(GpuDevice* d) {
    if (!d->device) return;
    if (d->swapchain || d->back_buffer_count) {
        if (!d->lost) vkQueueWaitIdle(d->queue);
        if (d->swapchain) gpu_release_swapchain_images(d);
    }
    if (d->swapchain) vkDestroySwapchainKHR(d->device, d->swapchain, nullptr);
    d->swapchain = VK_NULL_HANDLE;
    for (u32 i = 0; i < GPU_FRAME_SLOTS; i++)
        if (d->acquired[i]) vkDestroySemaphore(d->device, d->acquired[i], nullptr);
    memset(d->acquired, 0, sizeof d->acquired);
}

void gpu_vk_swapchain_unusable(GpuDevice* d, const char* step, VkResult result) {
    const char* text = gpu_vk_hresult_text(result);
    QV_LOG_ERROR("gpu", "vulkan: the swapchain is unusable: % failed: % (0x%)%%", step, gpu_vk_hresult_name(result),
                 fmt_arg_hex((u32)result), text ? " -- " : "", text ? text : "");
    if (gpu_vk_check_device_removed(result)) return;
    gpu_vk_mark_device_lost("the swapchain is unusable");
    d->lost_result = result;
}

// Makes the swap chain again at the window's current size; the device size follows it.
static void gpu_swapchain_remake(GpuDevice* d) {
    VkResult r = gpu_vk_swapchain_create(d, d->width, d->height);
    if (r != VK_SUCCESS) {
        gpu_vk_swapchain_unusable(d, "vkCreateSwapchainKHR (out of date)", r);
        return;
    }
    if (d->back_buffer_count) {
        u32 w = d->back_buffers[0].width, h = d->back_buffers[0].height;
        // An embedded run keeps its logical size: the images are its reserve.
        if (d->embedded.on) {
            d->embedded.reserve_width = w;
            d->embedded.reserve_height = h;
        } else {
            d->width = w;
            d->height = h;
        }
        r = gpu_vk_swapchain_depth(d, w, h);
        if (r != VK_SUCCESS) gpu_vk_swapchain_unusable(d, "vkCreateImage (swapchain depth) after a resize", r);
    }
}

void gpu_vk_swapchain_refresh(GpuDevice* d) {
    d->image_acquired = 0;
    d->picture_shown = 0;
    if (!d->surface || d->lost) return;
    if (d->swapchain && !d->swapchain_stale && d->present_mode == gpu_wanted_present_mode(d)) return;
    gpu_swapchain_remake(d);
}

GpuBackBuffer* gpu_vk_acquire_back_buffer(void) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->in_frame || d->lost) return nullptr;
    if (!d->surface) {
        if (!d->back_buffer_count) return nullptr;
        d->back_buffer_drawn = 1;
        return &d->back_buffers[d->back_buffer_index];
    }
    if (d->image_acquired) return &d->back_buffers[d->back_buffer_index];
    for (u32 attempt = 0; attempt < 2; attempt++) {
        if (!d->swapchain) return nullptr;
        u32 index = 0;
        VkResult r = vkAcquireNextImageKHR(d->device, d->swapchain, GPU_LATENCY_WAIT_MS * 1000000ull,
                                           d->acquired[d->slot], VK_NULL_HANDLE, &index);
        if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
            // A suboptimal image still presents; the swap chain is made again next frame.
            if (r == VK_SUBOPTIMAL_KHR) d->swapchain_stale = 1;
            d->image_acquired = 1;
            d->back_buffer_index = index;
            d->back_buffer_drawn = 1;
            return &d->back_buffers[index];
        }
        if (r == VK_ERROR_OUT_OF_DATE_KHR) {
            gpu_swapchain_remake(d);
            continue;
        }
        if (r == VK_TIMEOUT || r == VK_NOT_READY) {
            if (!d->latency_warned)
                QV_LOG_WARN("gpu", "vulkan: the present queue stayed full for % ms; this frame does not present",
                            GPU_LATENCY_WAIT_MS);
            d->latency_warned = 1;
            return nullptr;
        }
        gpu_vk_swapchain_unusable(d, "vkAcquireNextImageKHR", r);
        return nullptr;
    }
    return nullptr;
}

void gpu_vk_swapchain_prepare_present(GpuDevice* d, VkCommandBuffer cmd) {
    if (!d->image_acquired) return;
    GpuBackBuffer* b = &d->back_buffers[d->back_buffer_index];
    GpuVkUseState before = {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE};
    if (b->use) gpu_vk_use_state(b->use, 1, &before);
    VkImageMemoryBarrier2 ib = {};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    ib.srcStageMask = before.stage ? before.stage : VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    ib.srcAccessMask = before.access;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_NONE;
    ib.oldLayout = before.layout;
    ib.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    ib.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = b->image;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &ib;
    vkCmdPipelineBarrier2(cmd, &dep);
    // Presented contents are not kept: the next frame that draws the image starts from nothing.
    b->use = GPU_USE_NONE;
}

// Presents the swap chain accepted since the device was made (any thread may read it).
static u64 g_present_count;

u64 gpu_swapchain_present_count(void) {
    return __atomic_load_n(&g_present_count, __ATOMIC_ACQUIRE);
}

u32 gpu_vk_swapchain_present(GpuDevice* d) {
    if (!d->image_acquired) return 1;
    d->image_acquired = 0;
    GpuBackBuffer* b = &d->back_buffers[d->back_buffer_index];
    VkPresentInfoKHR pi = {};
    pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &b->presented;
    pi.swapchainCount = 1;
    pi.pSwapchains = &d->swapchain;
    pi.pImageIndices = &d->back_buffer_index;
    VkResult r = vkQueuePresentKHR(d->queue, &pi);
    if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) __atomic_add_fetch(&g_present_count, 1u, __ATOMIC_RELEASE);
    d->picture_shown = r == VK_SUCCESS;
    if (r == VK_SUCCESS) return 1;
    if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR) {
        d->swapchain_stale = 1;
        return 1;
    }
    QV_LOG_ERROR("gpu", "vulkan: % (% 0x%)", "gpu_end_frame: Present failed", gpu_vk_hresult_name(r),
                 fmt_arg_hex((u32)r));
    gpu_vk_drain_debug_messages();
    if (gpu_vk_check_device_removed(r)) return 0;
    if (r == VK_ERROR_SURFACE_LOST_KHR) gpu_vk_swapchain_unusable(d, "vkQueuePresentKHR", r);
    return !d->lost;
}

// Settings.

u32 gpu_set_vsync(u32 on) {
    GpuDevice* d = gpu_vk_device();
    if (!d || d->headless) return 0;
    d->vsync = on != 0;
    return 1;
}

u32 gpu_vsync_enabled(void) {
    GpuDevice* d = gpu_vk_device();
    return d && !d->headless && d->vsync;
}

void gpu_set_vsync_yield(u32 yield) {
    GpuDevice* d = gpu_vk_device();
    if (d) d->vsync_yield = yield != 0;
}

void gpu_swapchain_immediate(u32 on) {
    GpuDevice* d = gpu_vk_device();
    if (d) d->unsynced = on != 0;
}

u32 gpu_picture_settled(void) {
    GpuDevice* d = gpu_vk_device();
    if (!d) return 1;
    if (d->lost) return 0;
    if (!d->surface) return 1;
    return d->picture_shown && !d->swapchain_stale && d->present_mode == gpu_wanted_present_mode(d);
}

u32 gpu_frame_drew_swapchain(void) {
    GpuDevice* d = gpu_vk_device();
    return d && !d->headless && d->back_buffer_drawn;
}

// Vulkan on X reports no refresh counts per present (the display-timing extension is not offered
// there), so the interval is never measured: 0, which callers read as unknown.
u32 gpu_present_measured_interval(void) {
    return 0;
}

u32 gpu_refreshes_per_present(void) {
    return gpu_present_measured_interval();
}

void* gpu_native_swapchain(void) {
    GpuDevice* d = gpu_vk_device();
    return d && d->swapchain ? (void*)d->swapchain : nullptr;
}

// Embedded runs. X gives the swap chain the size of its window, so the child window carries both:
// the reserve while the images are made, the placement while they are shown.

static void gpu_embedded_place(GpuDevice* d, u32 width, u32 height) {
    GpuVkEmbedded* e = &d->embedded;
    os_window_place_child(e->connection, e->window, (i32)e->x, (i32)e->y, width, height);
}

void gpu_vk_embedded_apply(GpuDevice* d) {
    GpuVkEmbedded* e = &d->embedded;
    if (!e->on || !e->pending) return;
    e->pending = 0;
    gpu_embedded_place(d, e->width ? e->width : d->width, e->height ? e->height : d->height);
}

u32 gpu_vk_embedded_reserve(GpuDevice* d, u32 width, u32 height) {
    GpuVkEmbedded* e = &d->embedded;
    gpu_embedded_place(d, width, height);
    VkResult r = gpu_vk_swapchain_create(d, width, height);
    if (r != VK_SUCCESS) {
        gpu_vk_swapchain_unusable(d, "vkCreateSwapchainKHR (embedded reserve)", r);
        return 0;
    }
    if (!d->back_buffer_count) return 0;
    e->reserve_width = d->back_buffers[0].width;
    e->reserve_height = d->back_buffers[0].height;
    r = gpu_vk_swapchain_depth(d, e->reserve_width, e->reserve_height);
    if (r != VK_SUCCESS) {
        gpu_vk_swapchain_unusable(d, "vkCreateImage (swapchain depth) after a resize", r);
        return 0;
    }
    e->pending = 1;
    return 1;
}

void gpu_swapchain_place_embedded(f32 x, f32 y, u32 width, u32 height) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->embedded.on) return;
    GpuVkEmbedded* e = &d->embedded;
    if (e->x == x && e->y == y && e->width == width && e->height == height) return;
    e->x = x;
    e->y = y;
    e->width = width;
    e->height = height;
    e->pending = 1;
}

void gpu_swapchain_reserve_embedded(u32 width, u32 height) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->embedded.on || d->lost) return;
    GpuVkEmbedded* e = &d->embedded;
    if (width <= e->reserve_width && height <= e->reserve_height) return;
    gpu_vk_embedded_reserve(d, width > e->reserve_width ? width : e->reserve_width,
                            height > e->reserve_height ? height : e->reserve_height);
}
