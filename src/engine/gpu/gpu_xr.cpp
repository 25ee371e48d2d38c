// XR on the GPU backend: the binding the XR runtime's session is made with, the device identity
// the XR layer compares after a loss, and the render targets over the runtime's swapchain images.
#include <string.h>

#include "engine/gpu/internal/gpu_res.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Reports the Vulkan handles an XR session is made with, and wraps the images the XR runtime
// supplies as engine render targets. A target is built once over whole sets of colour and optional
// depth images, with a view and a texture record per image; one image of each set is selected at a
// time by copying its handles into the fields ordinary passes read. Each frame, an acquire selects
// the images and queues the target in the shared resource record, and the end of the frame
// transitions the queued targets' images back and empties the queue. Acquiring therefore has to
// happen inside a frame.
GpuXrGraphicsBinding gpu_xr_graphics_binding(void) {
    GpuXrGraphicsBinding b = {};
    GpuDevice* d = gpu_vk_device();
    // Without a device bound to XR the caller gets the zeroed binding, so kind 0 means there is
    // nothing to make a session with.
    if (!d || !d->device || !d->xr_bound) return b;
    b.kind = 3;
    b.instance = (u64)(uintptr_t)d->instance;
    b.physical_device = (u64)(uintptr_t)d->physical;
    b.queue_family = d->queue_family;
    b.queue_index = 0;
    b.device = d->device;
    b.queue = d->queue;
    memcpy(b.device_uuid, d->device_uuid, 16);
    return b;
}

// Asks Vulkan for the UUID of the physical device passed in, not of the engine's own, so the
// result can be compared with the device_uuid that gpu_xr_graphics_binding reported. `out` is
// cleared first and stays all zero whenever 0 is returned.
u32 gpu_xr_device_uuid(void* physical_device, u8 out[16]) {
    memset(out, 0, 16);
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->device || !d->xr_bound || !physical_device) return 0;
    VkPhysicalDeviceIDProperties id = {};
    id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    VkPhysicalDeviceProperties2 p = {};
    p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    // The driver fills the UUID through this chained structure, so it must be linked before the
    // query.
    p.pNext = &id;
    vkGetPhysicalDeviceProperties2((VkPhysicalDevice)physical_device, &p);
    memcpy(out, id.deviceUUID, 16);
    return 1;
}

// ---- Render targets over the runtime's swapchain images ----

#define GPU_XR_MAX_IMAGES 8u

// A texture over one runtime image; the runtime owns the image (the record only wraps it).
static GpuTexture gpu_xr_image_texture(GpuVkRenderTarget* rt, const GpuXrImage* image, VkFormat format, u32 aspect,
                                       u32 use, u32 attachment, u32 sampled) {
    GpuTexture h =
        gpu_vk_target_texture(rt, (VkImage)image->texture, VK_NULL_HANDLE, format, aspect, 1, use, attachment, sampled);
    // The record is looked up by handle and may be null, hence the test before it is marked as a
    // wrapper.
    GpuVkTexture* t = gpu_vk_texture(h);
    if (t) t->wraps = 1;
    return h;
}

// Releases the textures over runtime images (their images stay the runtime's) and their views
// in the given pool.
static void gpu_xr_release_images(GpuTexture* textures, i32* views, u32 count, u32 pool) {
    GpuResources* s = gpu_res();
    for (u32 i = 0; i < count; i++) {
        GpuVkTexture* t = gpu_vk_texture(textures[i]);
        if (t) {
            // What the record holds is freed while `t` still points at a live entry; the handle is
            // removed only afterwards.
            gpu_vk_texture_free_record(t);
            gpu_vk_remove(&s->textures, textures[i], sizeof *t);
        }
        // The view goes through the retire list because commands already submitted may still use
        // it. Index 0 is a valid view, so only -1 means none.
        if (views[i] >= 0) gpu_vk_retire(GPU_RETIRE_VIEW_INDEX, (u64)views[i], pool);
        textures[i] = 0;
        views[i] = -1;
    }
}

// Also undoes a half-built target: entries never filled hold texture 0 and view -1, which the
// helper passes over. The runtime's images must be detached before the shared surface release
// runs, as that release frees what it still finds in the target.
void gpu_vk_xr_target_release(GpuVkRenderTarget* rt) {
    gpu_xr_release_images(rt->xr_colors, rt->xr_color_views, rt->xr_color_count, GPU_VIEW_POOL_RTV);
    gpu_xr_release_images(rt->xr_depths, rt->xr_depth_views, rt->xr_depth_count, GPU_VIEW_POOL_DSV);
    // What is left is the target's own: its depth buffer (without depth images) and tile surfaces.
    rt->colors[0] = 0;
    rt->color_views[0][0] = -1;
    // With runtime depth images these three fields are only copies of the selected entry, already
    // released above. Without them they name the target's own depth buffer and must stay set, so
    // that the drop below frees it.
    if (rt->xr_depth_count) {
        rt->depth = VK_NULL_HANDLE;
        rt->depth_view = -1;
        rt->depth_texture = 0;
    }
    gpu_vk_target_drop_surfaces(rt, 0);
}

// Points the target's colour attachment (and depth) at images i and j, in the layouts the runtime
// hands them over in; no barrier is recorded.
static void gpu_xr_select(GpuVkRenderTarget* rt, u32 i, u32 j) {
    rt->xr_color_index = i;
    rt->colors[0] = rt->xr_colors[i];
    rt->color_views[0][0] = rt->xr_color_views[i];
    GpuVkTexture* t = gpu_vk_texture(rt->colors[0]);
    // Overwrites the tracked use without a barrier: the image arrives as an attachment, whatever
    // use was last recorded for it.
    if (t) gpu_vk_texture_set_states(t, GPU_USE_RENDER_TARGET);
    // A target with its own depth buffer keeps it across selections, and `j` is ignored.
    if (!rt->xr_depth_count) return;
    rt->xr_depth_index = j;
    rt->depth = rt->xr_depth_images[j];
    rt->depth_view = rt->xr_depth_views[j];
    rt->depth_texture = rt->xr_depths[j];
    // The use is kept both in the target and in the texture record, and the two have to agree.
    rt->depth_use = GPU_USE_DEPTH_WRITE;
    GpuVkTexture* dt = gpu_vk_texture(rt->depth_texture);
    if (dt) gpu_vk_texture_set_states(dt, GPU_USE_DEPTH_WRITE);
}

GpuRenderTarget gpu_xr_make_render_target(const GpuXrImage* colors, u32 color_count, GpuTextureFormat format,
                                          const GpuXrImage* depths, u32 depth_count, GpuDepthFormat depth_format) {
    QV_ASSERT(is_main_thread());
    GpuDevice* d = gpu_vk_device();
    if (!d || d->lost || !d->xr_bound || !colors || color_count == 0) return 0;
    // The target's per-image arrays have 8 entries, so larger counts are refused before anything
    // is written to them.
    if (color_count > GPU_XR_MAX_IMAGES || depth_count > GPU_XR_MAX_IMAGES || (depth_count && !depths)) {
        QV_LOG_ERROR("gpu", "gpu_xr_make_render_target: % colour / % depth images (supported 1..%); refused",
                     color_count, depth_count, GPU_XR_MAX_IMAGES);
        return 0;
    }
    // A layer count of 0 is read as 1, here and in the comparison below, so images giving 0 and 1
    // match.
    u32 layers = colors[0].layers ? colors[0].layers : 1;
    if (layers > gpu_max_view_count()) {
        QV_LOG_ERROR("gpu", "gpu_xr_make_render_target: % layers, the device renders % views; refused", layers,
                     gpu_max_view_count());
        return 0;
    }
    // One loop walks both arrays: with 3 colour and 2 depth images, k = 3 is depths[0] and k = 4
    // is depths[1]. The error message uses this combined index.
    for (u32 k = 0; k < color_count + depth_count; k++) {
        const GpuXrImage* im = k < color_count ? &colors[k] : &depths[k - color_count];
        if (!im->texture || im->width != colors[0].width || im->height != colors[0].height ||
            (im->layers ? im->layers : 1) != layers) {
            QV_LOG_ERROR("gpu",
                         "gpu_xr_make_render_target: image % differs from the first colour image's shape; refused", k);
            return 0;
        }
    }
    // All images share the first one's size by now, so testing that one is enough.
    if (!colors[0].width || !colors[0].height) return 0;
    GpuResources* s = gpu_res();
    // The extra one leaves room for the texture over the target's own depth buffer, which exists
    // only when no depth images are given.
    if (!gpu_check_texture_limit("gpu_xr_make_render_target", color_count + depth_count + 1)) return 0;
    // Checked before any image, view or texture is made, so this refusal has nothing to undo.
    if (s->targets.count >= s->targets.max_capacity) {
        QV_LOG_ERROR("gpu", "gpu_xr_make_render_target: % render targets live; raise QvAppConfig.max_render_targets",
                     s->targets.count);
        return 0;
    }
    GpuVkRenderTarget rt = {};
    fmt_buf(rt.label, sizeof rt.label, "xr_view", nullptr);
    rt.tracker_label = "xr_view";
    rt.width = colors[0].width;
    rt.height = colors[0].height;
    rt.color_count = 1;
    rt.mip_levels = 1;
    rt.sample_count = 1;
    rt.view_count = layers;
    rt.has_depth = 1;
    rt.depth_format = depth_format;
    rt.depth_vk_format = gpu_vk_depth_format(depth_format);
    rt.no_zero_init = 1;
    rt.xr_external = 1;
    rt.formats[0] = format;
    rt.vk_formats[0] = gpu_vk_texture_format(format);
    rt.xr_color_count = color_count;
    rt.xr_depth_count = depth_count;
    // Zero initialisation would name view 0, which may belong to another target; every index
    // starts at -1 so that a release skips the views never made.
    for (u32 i = 0; i < 8; i++) {
        rt.msaa_view[i] = -1;
        rt.xr_color_views[i] = rt.xr_depth_views[i] = -1;
        for (u32 m = 0; m < 16; m++) rt.color_views[i][m] = -1;
    }
    rt.depth_view = rt.depth_resolve_view = -1;
    // The view covers all layers, one per rendered view: 2 layers need an array view, a single
    // layer a plain 2D one.
    VkImageViewType vt = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    bool ok = true;
    if (!depth_count) {
        // The target's own depth buffer: never loaded before the first pass writes it.
        if (gpu_vk_target_image(rt.depth_vk_format, rt.width, rt.height, 1, layers, 1,
                                VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, &rt.depth,
                                &rt.depth_memory, rt.tracker_label) != VK_SUCCESS) {
            QV_LOG_ERROR("gpu", "gpu_xr_make_render_target: the depth surface could not be made");
            return 0;
        }
        rt.depth_use = GPU_USE_NONE;
        rt.depth_view = gpu_vk_view_pool_alloc(
            1, gpu_vk_image_view(rt.depth, rt.depth_vk_format, vt, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, layers));
        // Attachment number 8 follows the colour attachments 0 to 7 and is the bit used for depth
        // in discard_mask. This depth is made sampled, unlike the runtime's depth images below.
        rt.depth_texture = gpu_vk_target_texture(&rt, rt.depth, VK_NULL_HANDLE, rt.depth_vk_format,
                                                 VK_IMAGE_ASPECT_DEPTH_BIT, 1, GPU_USE_NONE, 8, 1);
        GpuVkTexture* dt = gpu_vk_texture(rt.depth_texture);
        if (dt) dt->wraps = 1;  // the target frees the image
        ok = rt.depth_view >= 0;
    }
    for (u32 i = 0; i < color_count; i++) {
        rt.xr_colors[i] = gpu_xr_image_texture(&rt, &colors[i], rt.vk_formats[0], VK_IMAGE_ASPECT_COLOR_BIT,
                                               GPU_USE_RENDER_TARGET, 0, 1);
        rt.xr_color_views[i] =
            gpu_vk_view_pool_alloc(0, gpu_vk_image_view((VkImage)colors[i].texture, rt.vk_formats[0], vt,
                                                        VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, layers));
        // A failure is only noted and the loop goes on; the release after both loops then handles
        // made and missing views alike.
        ok = ok && rt.xr_color_views[i] >= 0;
    }
    for (u32 j = 0; j < depth_count; j++) {
        rt.xr_depth_images[j] = (VkImage)depths[j].texture;
        rt.xr_depth_views[j] = gpu_vk_view_pool_alloc(
            1,
            gpu_vk_image_view(rt.xr_depth_images[j], rt.depth_vk_format, vt, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, layers));
        rt.xr_depths[j] = gpu_xr_image_texture(&rt, &depths[j], rt.depth_vk_format, VK_IMAGE_ASPECT_DEPTH_BIT,
                                               GPU_USE_DEPTH_WRITE, 8, 0);
        ok = ok && rt.xr_depth_views[j] >= 0;
    }
    if (!ok) {
        // The target is still a local record without a handle, so it is released directly.
        gpu_vk_xr_target_release(&rt);
        return 0;
    }
    // Selects the first images so that the attachment fields are filled before the first acquire.
    gpu_xr_select(&rt, 0, 0);
    // Its own depth starts undefined: the first pass discards it rather than loading it.
    rt.discard_mask = depth_count ? 0 : 1u << 8;
    GpuRenderTarget h = gpu_vk_add(&s->targets, &rt, sizeof rt);
    // From here on the stored record is the live one; changes to the local `rt` would no longer
    // reach it.
    GpuVkRenderTarget* made = gpu_vk_render_target(h);
    gpu_vk_target_link(h);
    // The owner handle exists only after the add. Every runtime image gets it, including those not
    // selected now, since a later acquire may select any of them.
    for (u32 i = 0; i < made->xr_color_count; i++) {
        GpuVkTexture* t = gpu_vk_texture(made->xr_colors[i]);
        if (t) t->owner = h;
    }
    for (u32 j = 0; j < made->xr_depth_count; j++) {
        GpuVkTexture* t = gpu_vk_texture(made->xr_depths[j]);
        if (t) t->owner = h;
    }
    return h;
}

// Call once per target and frame, after the runtime has handed over its images and before
// rendering into the target. Bad handles and indices are logged and leave the selection as it was.
void gpu_xr_image_acquired(GpuRenderTarget target, u32 color_index, u32 depth_index) {
    QV_ASSERT(is_main_thread());
    GpuDevice* d = gpu_vk_device();
    if (!d || d->lost) return;
    GpuVkRenderTarget* rt = gpu_vk_render_target(target);
    if (!rt || !rt->xr_external) {
        QV_LOG_ERROR("gpu", "gpu_xr_image_acquired: not an XR render target");
        return;
    }
    // The depth index counts only when the target has runtime depth images; otherwise any value
    // passes.
    if (color_index >= rt->xr_color_count || (rt->xr_depth_count && depth_index >= rt->xr_depth_count)) {
        QV_LOG_ERROR("gpu", "gpu_xr_image_acquired: image % / % out of % / %; refused", color_index, depth_index,
                     rt->xr_color_count, rt->xr_depth_count);
        return;
    }
    QV_ASSERTF(gpu_in_frame(), "gpu_xr_image_acquired: the release transition is recorded in this frame", 0);
    GpuResources* s = gpu_res();
    // A target queued twice would have its selection replaced, and the images selected first would
    // miss their transition at the end of the frame.
    for (u32 k = 0; k < s->xr_acquired_count; k++)
        QV_ASSERTF(s->xr_acquired[k] != target, "gpu_xr_image_acquired: the target already holds this frame's images",
                   0);
    QV_ASSERTF(s->xr_acquired_count < GPU_XR_MAX_IMAGES, "gpu_xr_image_acquired: more than % XR targets in one frame",
               GPU_XR_MAX_IMAGES);
    s->xr_acquired[s->xr_acquired_count++] = target;
    gpu_xr_select(rt, color_index, depth_index);
}

// True from the first acquire of a frame until gpu_vk_xr_frame_end has recorded the hand-back.
bool gpu_xr_images_pending(void) {
    return gpu_has_device() && gpu_res()->xr_acquired_count != 0;
}

void gpu_vk_xr_frame_end(void) {
    GpuResources* s = gpu_res();
    if (!s->xr_acquired_count) return;
    // The runtime takes its images back as attachments: colour and depth, in one batch.
    gpu_barrier_batch_begin();
    for (u32 k = 0; k < s->xr_acquired_count; k++) {
        GpuVkRenderTarget* rt = gpu_vk_render_target(s->xr_acquired[k]);
        // A target destroyed after its acquire no longer resolves from its handle and is skipped.
        if (!rt) continue;
        GpuVkTexture* t = gpu_vk_texture(rt->colors[0]);
        if (t) gpu_vk_texture_transition(t, GPU_USE_RENDER_TARGET);
        // The target's own depth buffer is not handed back, so its state is left alone.
        GpuVkTexture* dt = rt->xr_depth_count ? gpu_vk_texture(rt->depth_texture) : nullptr;
        if (dt) gpu_vk_texture_transition(dt, GPU_USE_DEPTH_WRITE);
        if (dt) rt->depth_use = GPU_USE_DEPTH_WRITE;
    }
    gpu_barrier_batch_end();
    // Emptying the queue lets the same targets acquire again next frame.
    s->xr_acquired_count = 0;
}

// Uses the same mapping as gpu_xr_make_render_target, so a swapchain created with this value
// matches the format of the views made over its images.
i64 gpu_xr_native_format(GpuTextureFormat format) {
    return (i64)gpu_vk_texture_format(format);
}

i64 gpu_xr_native_depth_format(GpuDepthFormat format) {
    return (i64)gpu_vk_depth_format(format);
}

// ---- Fragment density maps: not offered ----

bool gpu_xr_density_maps_supported(void) {
    return false;
}

bool gpu_xr_density_offsets_supported(void) {
    return false;
}

// Touches no target: it logs an error and returns 0, in line with the support queries above.
u32 gpu_xr_set_density_maps(GpuRenderTarget, const GpuTexture*, u32) {
    QV_LOG_ERROR("gpu", "gpu_xr_set_density_maps: fragment density maps are not offered by this backend");
    return 0;
}

void gpu_xr_set_density_offsets(GpuRenderTarget, const void*, u32) {
    QV_LOG_ERROR("gpu", "gpu_xr_set_density_offsets: fragment density maps are not offered by this backend");
}

GpuTexture gpu_render_target_density_map(GpuRenderTarget) {
    return 0;
}
