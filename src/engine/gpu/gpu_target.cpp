// Render targets: colour attachments (with multisampled images resolved into their textures),
// depth buffers, their attachment views, resizing, sample-count changes, release and getters.
#include <string.h>

#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/internal/gpu_res.h"
#include "lib/fmt.h"
#include "os/os_log.h"

// Turns a target description into Vulkan images, attachment views and texture records, and keeps
// them together in one record behind a handle. Creation checks the description, fills the record,
// builds the surfaces from it, adds it to the target table and then links the textures back to the
// new handle. Resizing and sample-count changes edit the record and run the same drop, build and
// link under the unchanged handle, so texture handles fetched earlier go stale. Views are indices
// into two pools, 0 for colour and 1 for depth, where -1 means none.
static const VkImageUsageFlags gpu_color_usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                                 VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;

// Gives the largest supported power of two not above the request: with 1 and 4 supported, 8 gives
// 4, 3 gives 1, and 0 also gives 1. Callers here compare the result with their request to learn
// whether that exact count is supported.
u32 gpu_supported_sample_count(u32 sample_count) {
    u32 mask = gpu_supported_sample_count_mask();
    u32 best = 1;
    for (u32 n = 1; n <= 32 && n <= sample_count; n <<= 1)
        if (mask & n) best = n;
    return best;
}

VkResult gpu_vk_target_image(VkFormat format, u32 width, u32 height, u32 mips, u32 layers, u32 samples,
                             VkImageUsageFlags usage, VkImage* image, VkDeviceMemory* memory, const char* label) {
    VkImageCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {width, height, 1};
    ci.mipLevels = mips;
    ci.arrayLayers = layers;
    // Vulkan's sample-count bits have the value of the count itself, so 4 samples is the bit 4 and
    // the cast is enough.
    ci.samples = (VkSampleCountFlagBits)samples;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    GpuPlacement p;
    VkResult r = gpu_vk_create_texture_resource(&ci, image, memory, &p);
    // Tracked only once the image exists. The image starts in the undefined layout, which is why
    // the builders record its use as GPU_USE_NONE.
    if (r == VK_SUCCESS) gpu_vk_track_image(*image, label, GPU_MEMORY_RENDER_TARGET);
    return r;
}

GpuTexture gpu_vk_target_texture(GpuVkRenderTarget* rt, VkImage image, VkDeviceMemory memory, VkFormat format,
                                 u32 aspect, u32 mips, u32 use, u32 attachment, u32 sampled) {
    GpuVkTexture t = {};
    t.image = image;
    t.memory = memory;
    t.format = format;
    t.aspect = aspect;
    t.width = rt->width;
    t.height = rt->height;
    t.depth = 1;
    t.mips = mips;
    t.layers = rt->view_count;
    t.is_array = rt->view_count > 1;  // its view is a 2D array: shaders reach it as one
    t.attachment = attachment;
    // Attachments 0 to 7 index the target's colour formats. Depth is attachment 8, which has no
    // entry there, so GPU_TEXTURE_FORMAT_COUNT stands in as no colour format.
    t.engine_format = attachment < 8 ? rt->formats[attachment] : (u32)GPU_TEXTURE_FORMAT_COUNT;
    VkImageViewType vt = rt->view_count > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    // This view covers the whole mip chain for sampling, unlike the attachment views that
    // gpu_vk_target_build makes, which cover mip 0 alone.
    t.view = gpu_vk_image_view(image, format, vt, aspect, 0, mips, rt->view_count);
    t.slot = gpu_vk_srv_slot_alloc();
    if (sampled) gpu_vk_slot_write(t.slot, t.view);
    gpu_vk_texture_init_states(&t, use);
    return gpu_vk_texture_add(&t);
}

void gpu_vk_tile_surface_drop(GpuVkTileSurface* t) {
    gpu_vk_retire(GPU_RETIRE_IMAGE, (u64)t->image, 0);
    gpu_vk_retire(GPU_RETIRE_MEMORY, (u64)t->memory, 0);
    // A zeroed surface has view 0, which is also a valid pool index. Testing the image as well
    // keeps a surface that was never made from giving back an index that belongs to another view.
    if (t->image && t->view >= 0) gpu_vk_retire(GPU_RETIRE_VIEW_INDEX, (u64)t->view, 0);
    gpu_vk_retire(GPU_RETIRE_IMAGE_VIEW, (u64)t->sampled, 0);
    *t = {};
}

// A tile surface at the target's size, sample count and layers, starting undefined.
static u32 gpu_vk_tile_surface_make(GpuVkRenderTarget* rt, VkFormat format, GpuVkTileSurface* t) {
    *t = {};
    if (gpu_vk_target_image(
            format, rt->width, rt->height, 1, rt->view_count, rt->sample_count,
            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
            &t->image, &t->memory, rt->tracker_label) != VK_SUCCESS)
        return 0;
    VkImageViewType vt = rt->view_count > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    t->view = gpu_vk_view_pool_alloc(
        0, gpu_vk_image_view(t->image, format, vt, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, rt->view_count));
    // The sampled view is a 2D array even for one layer, while the attachment view above is plain
    // 2D in that case. It is a raw view and not a pool index, so the drop retires it as an image
    // view.
    t->sampled = gpu_vk_image_view(t->image, format, VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1,
                                   rt->view_count);
    if (t->view < 0 || !t->sampled) {
        gpu_vk_tile_surface_drop(t);
        return 0;
    }
    return 1;
}

// Returns null when the pass can run, else the reason as text. The surfaces are made on first use
// and kept for later passes, until the tile format changes or the target's surfaces are dropped.
const char* gpu_vk_tile_prepare(const GpuPassDesc* p, GpuVkRenderTarget* rt) {
    if (!rt) return "the swapchain cannot host a tile pass; render into a target";
    if (rt->depth_only || rt->color_count != 1) return "the target must have exactly one colour attachment";
    if (p->depth_target && p->depth_target != p->render_target) return "depth_target is not supported in a tile pass";
    if (p->mip_level) return "a tile pass renders mip 0 only";
    if (p->tile_format >= GPU_TEXTURE_FORMAT_COUNT) return "tile_format is not a colour format";
    // The image is tested first because a fresh record's tile_format is 0, which could equal the
    // requested format before any surface exists.
    if (!rt->tile.image || rt->tile_format != p->tile_format) {
        gpu_vk_tile_surface_drop(&rt->tile);
        if (!gpu_vk_tile_surface_make(rt, gpu_vk_texture_format(p->tile_format), &rt->tile))
            return "the in-tile surface could not be made";
        // Recorded only after success. A failed attempt leaves the old surface already dropped, so
        // the next pass tries to make it again.
        rt->tile_format = p->tile_format;
    }
    // The coverage format is fixed, so unlike the tile surface this one is not remade when
    // tile_format changes.
    if (p->tile_coverage && !rt->coverage.image && !gpu_vk_tile_surface_make(rt, VK_FORMAT_R8_UNORM, &rt->coverage))
        return "the coverage surface could not be made";
    return nullptr;
}

// Also cleans up after a build that stopped halfway, so each handle is reset once retired and a
// second drop finds nothing left. The record must have been through gpu_vk_target_build, which
// sets the view indices to -1; in a merely zeroed record, index 0 would look like a view to give
// back.
void gpu_vk_target_drop_surfaces(GpuVkRenderTarget* rt, u32 keep_colors) {
    gpu_vk_tile_surface_drop(&rt->tile);
    gpu_vk_tile_surface_drop(&rt->coverage);
    GpuResources* s = gpu_res();
    for (u32 i = 0; i < 8; i++) {
        gpu_vk_retire(GPU_RETIRE_IMAGE, (u64)rt->msaa[i], 0);
        gpu_vk_retire(GPU_RETIRE_MEMORY, (u64)rt->msaa_memory[i], 0);
        rt->msaa[i] = VK_NULL_HANDLE;
        rt->msaa_memory[i] = VK_NULL_HANDLE;
        if (rt->msaa_view[i] >= 0) gpu_vk_retire(GPU_RETIRE_VIEW_INDEX, (u64)rt->msaa_view[i], 0);
        rt->msaa_view[i] = -1;
        // The build fills mip 0 only, but the record has room for 16 levels per colour, so each
        // entry is checked.
        for (u32 m = 0; m < 16; m++) {
            if (rt->color_views[i][m] >= 0) gpu_vk_retire(GPU_RETIRE_VIEW_INDEX, (u64)rt->color_views[i][m], 0);
            rt->color_views[i][m] = -1;
        }
        GpuVkTexture* t = gpu_vk_texture(rt->colors[i]);
        // A colour's image and memory belong to its texture record, so they go with it. With
        // keep_colors the texture stays in its table under the same handle and merely loses its
        // owner; the multisampled image is dropped either way.
        if (t && !keep_colors) {
            gpu_vk_texture_free_record(t);
            gpu_vk_remove(&s->textures, rt->colors[i], sizeof *t);
        } else if (t) {
            t->owner = 0;
        }
        rt->colors[i] = 0;
    }
    gpu_vk_retire(GPU_RETIRE_IMAGE, (u64)rt->depth, 0);
    gpu_vk_retire(GPU_RETIRE_MEMORY, (u64)rt->depth_memory, 0);
    rt->depth = VK_NULL_HANDLE;
    rt->depth_memory = VK_NULL_HANDLE;
    // The last argument names the pool and has to match the one the index came from: 1 here, as in
    // the depth view allocations of the build.
    if (rt->depth_view >= 0) gpu_vk_retire(GPU_RETIRE_VIEW_INDEX, (u64)rt->depth_view, 1);
    rt->depth_view = -1;
    gpu_vk_retire(GPU_RETIRE_IMAGE, (u64)rt->depth_resolve, 0);
    gpu_vk_retire(GPU_RETIRE_MEMORY, (u64)rt->depth_resolve_memory, 0);
    rt->depth_resolve = VK_NULL_HANDLE;
    rt->depth_resolve_memory = VK_NULL_HANDLE;
    if (rt->depth_resolve_view >= 0) gpu_vk_retire(GPU_RETIRE_VIEW_INDEX, (u64)rt->depth_resolve_view, 1);
    rt->depth_resolve_view = -1;
    // A resolve still marked as pending would refer to the images just given up.
    rt->depth_resolve_pending = 0;
    GpuVkTexture* dt = gpu_vk_texture(rt->depth_texture);
    if (dt) {
        dt->wraps = 1;  // the target released the image above
        gpu_vk_texture_free_record(dt);
        gpu_vk_remove(&s->textures, rt->depth_texture, sizeof *dt);
    }
    rt->depth_texture = 0;
    gpu_vk_host_buffer_release(&rt->readback.buffer);
}

// Gives up what the record holds, colour textures included, but leaves its entry in the target
// table to the caller.
void gpu_vk_render_target_release(GpuVkRenderTarget* rt) {
    gpu_vk_target_drop_surfaces(rt, 0);
}

// Makes every surface, view and texture of a target at its recorded size and sample count.
static u32 gpu_vk_target_build(GpuVkRenderTarget* rt, const char* name) {
    u32 layers = rt->view_count;
    VkImageViewType vt = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    // Runs before the first step that can fail, so that a drop after a partial build can tell the
    // views that were made from those that were not. The build overwrites handles without
    // releasing them, so old surfaces must be dropped first, and on a 0 return the caller has to
    // drop what was made.
    for (u32 i = 0; i < 8; i++) {
        rt->msaa_view[i] = -1;
        for (u32 m = 0; m < 16; m++) rt->color_views[i][m] = -1;
    }
    rt->depth_view = -1;
    rt->depth_resolve_view = -1;
    // No texture records are made on this path, so the colour and depth texture handles of such a
    // target stay 0.
    if (rt->external_resolve) {
        // Only the multisampled surfaces: the pass resolves them into the target it names.
        if (gpu_vk_target_image(rt->vk_formats[0], rt->width, rt->height, 1, layers, rt->sample_count,
                                VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, &rt->msaa[0], &rt->msaa_memory[0],
                                rt->tracker_label) != VK_SUCCESS) {
            QV_LOG_ERROR("gpu", "gpu_make_render_target: the msaa colour could not be made");
            return 0;
        }
        rt->msaa_use[0] = GPU_USE_NONE;
        VkImageView v = gpu_vk_image_view(rt->msaa[0], rt->vk_formats[0], vt, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, layers);
        rt->msaa_view[0] = gpu_vk_view_pool_alloc(0, v);
        if (gpu_vk_target_image(rt->depth_vk_format, rt->width, rt->height, 1, layers, rt->sample_count,
                                VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, &rt->depth, &rt->depth_memory,
                                rt->tracker_label) != VK_SUCCESS) {
            QV_LOG_ERROR("gpu", "gpu_make_render_target: the msaa depth could not be made");
            return 0;
        }
        rt->depth_use = GPU_USE_NONE;
        v = gpu_vk_image_view(rt->depth, rt->depth_vk_format, vt, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, layers);
        rt->depth_view = gpu_vk_view_pool_alloc(1, v);
        // Bit i stands for colour i and bit 8 for depth, so this is 0x101: the one colour and the
        // depth.
        rt->discard_mask = 1u | (1u << 8);
        return rt->msaa_view[0] >= 0 && rt->depth_view >= 0;
    }
    if (!rt->depth_only)
        for (u32 i = 0; i < rt->color_count; i++) {
            VkImage image;
            VkDeviceMemory memory;
            // For a multisampled target this single-sample image is what the passes resolve into,
            // and it has one level.
            u32 mips = rt->sample_count > 1 ? 1 : rt->mip_levels;
            if (gpu_vk_target_image(rt->vk_formats[i], rt->width, rt->height, mips, layers, 1, gpu_color_usage, &image,
                                    &memory, rt->tracker_label) != VK_SUCCESS) {
                QV_LOG_ERROR("gpu", "%: color texture % creation failed", name, i);
                return 0;
            }
            // The texture takes over the image and its memory. It is stored in the record at once,
            // so that a later failure in this loop still releases them through the drop.
            rt->colors[i] = gpu_vk_target_texture(rt, image, memory, rt->vk_formats[i], VK_IMAGE_ASPECT_COLOR_BIT, mips,
                                                  GPU_USE_NONE, i, 1);
            VkImageView v = gpu_vk_image_view(image, rt->vk_formats[i], vt, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, layers);
            rt->color_views[i][0] = gpu_vk_view_pool_alloc(0, v);
            if (rt->sample_count > 1) {
                if (gpu_vk_target_image(rt->vk_formats[i], rt->width, rt->height, 1, layers, rt->sample_count,
                                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                        &rt->msaa[i], &rt->msaa_memory[i], rt->tracker_label) != VK_SUCCESS) {
                    QV_LOG_ERROR("gpu", "%: resolve texture % creation failed", name, i);
                    return 0;
                }
                rt->msaa_use[i] = GPU_USE_NONE;
                v = gpu_vk_image_view(rt->msaa[i], rt->vk_formats[i], vt, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, layers);
                rt->msaa_view[i] = gpu_vk_view_pool_alloc(0, v);
            }
            // Checked after both views are stored, so that the drop after a failure finds
            // whichever one was made.
            if (rt->color_views[i][0] < 0 || (rt->sample_count > 1 && rt->msaa_view[i] < 0)) return 0;
        }
    if (rt->has_depth) {
        // The depth texture wraps the single-sample resolve of a multisampled target with colours,
        // else the depth itself (multisampled for a multisampled depth-only target). Every depth
        // is sampled: a multisampled one by the resolve draw. A depth may also be copied into, as
        // the renderer's opaque depth copy is from the scene depth.
        u32 resolved = rt->sample_count > 1 && !rt->depth_only;
        VkImageUsageFlags usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                  VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        if (gpu_vk_target_image(rt->depth_vk_format, rt->width, rt->height, 1, layers, rt->sample_count, usage,
                                &rt->depth, &rt->depth_memory, rt->tracker_label) != VK_SUCCESS) {
            QV_LOG_ERROR("gpu", "%: depth texture creation failed", name);
            return 0;
        }
        rt->depth_use = GPU_USE_NONE;
        VkImageView v = gpu_vk_image_view(rt->depth, rt->depth_vk_format, vt, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, layers);
        rt->depth_view = gpu_vk_view_pool_alloc(1, v);
        if (rt->depth_view < 0) return 0;
        VkImage wrapped = rt->depth;
        if (resolved) {
            // A target with 4 samples and colours ends up with two depth images, one at 4 samples
            // for rendering and this one at 1 sample, which the depth texture shows.
            if (gpu_vk_target_image(rt->depth_vk_format, rt->width, rt->height, 1, layers, 1, usage, &rt->depth_resolve,
                                    &rt->depth_resolve_memory, rt->tracker_label) != VK_SUCCESS) {
                QV_LOG_ERROR("gpu", "%: depth resolve texture creation failed", name);
                return 0;
            }
            v = gpu_vk_image_view(rt->depth_resolve, rt->depth_vk_format, vt, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, layers);
            rt->depth_resolve_view = gpu_vk_view_pool_alloc(1, v);
            if (rt->depth_resolve_view < 0) return 0;
            wrapped = rt->depth_resolve;
        }
        // The memory is passed as null and wraps is set below because the image stays with the
        // target, in depth or depth_resolve. If the texture owned it too, it would be released
        // twice.
        rt->depth_texture = gpu_vk_target_texture(rt, wrapped, VK_NULL_HANDLE, rt->depth_vk_format,
                                                  VK_IMAGE_ASPECT_DEPTH_BIT, 1, GPU_USE_NONE, 8, 1);
        GpuVkTexture* dt = gpu_vk_texture(rt->depth_texture);
        dt->wraps = 1;
    }
    rt->discard_mask = 0;
    if (rt->no_zero_init) {
        if (rt->has_depth) rt->discard_mask |= 1u << 8;
        // Three colours give (1 << 3) - 1 = 7, and with depth the mask is 0x107. Eight colours
        // give 0xFF, which still leaves bit 8 to depth.
        if (!rt->depth_only) rt->discard_mask |= (1u << rt->color_count) - 1;
    }
    return 1;
}

// A separate step because the handle exists only after the record is in the table, while the
// textures are made before that. A rebuild needs it as well, since its textures are new and have
// no owner yet.
void gpu_vk_target_link(GpuRenderTarget h) {
    GpuVkRenderTarget* rt = gpu_vk_render_target(h);
    for (u32 i = 0; i < 8; i++) {
        GpuVkTexture* t = gpu_vk_texture(rt->colors[i]);
        if (t) t->owner = h;
    }
    GpuVkTexture* dt = gpu_vk_texture(rt->depth_texture);
    if (dt) dt->owner = h;
}

// The refusals come before any surface is made, so they can return 0 with nothing to undo. Zero
// for views, colours, mips or samples means 1.
GpuRenderTarget gpu_make_render_target(const GpuRenderTargetDesc* desc) {
    if (!desc) return 0;
    const char* label = desc->label ? desc->label : "";
    if (desc->depth_output && (desc->transient || desc->depth_only || !desc->needs_depth)) {
        QV_LOG_ERROR("gpu",
                     "gpu_make_render_target '%': depth_output needs a stored depth (needs_depth, not transient or "
                     "depth_only); refused",
                     label);
        return 0;
    }
    u32 views = desc->view_count ? desc->view_count : 1;
    if (views > gpu_max_view_count()) {
        QV_LOG_ERROR("gpu", "%: '%' asks for % views, gpu_max_view_count() is %; refused", "gpu_make_render_target",
                     desc->label ? desc->label : "?", desc->view_count, gpu_max_view_count());
        return 0;
    }
    u32 colors = desc->color_count ? desc->color_count : 1;
    // Asks for room for the colour textures and one more for the depth before any of them is made.
    if (!gpu_check_texture_limit("gpu_make_render_target", colors + 1) || !gpu_has_device()) return 0;
    GpuResources* s = gpu_res();
    // Checked up front, so that a full table is reported before surfaces are built for a record
    // that could not be added.
    if (s->targets.count >= s->targets.max_capacity) {
        QV_LOG_ERROR("gpu", "gpu_make_render_target: % render targets live; raise QvAppConfig.max_render_targets",
                     s->targets.count);
        return 0;
    }
    // These bounds are the record's array sizes, 8 colours and 16 levels, and 8 colours also keep
    // the discard bits clear of the depth bit.
    if (colors > 8 || desc->mip_levels > 16 || !desc->width || !desc->height) {
        QV_LOG_ERROR("gpu", "gpu_make_render_target '%': % colours, % mips, %x% is past what targets hold; refused",
                     label, colors, desc->mip_levels, desc->width, desc->height);
        return 0;
    }
    // The build makes exactly one colour and one depth image with a single level on this path, so
    // a description asking for anything else is refused here.
    if (desc->external_resolve &&
        (!desc->transient || desc->sample_count < 2 || colors != 1 || desc->mip_levels > 1 || desc->depth_only)) {
        QV_LOG_ERROR("gpu",
                     "gpu_make_render_target: external_resolve needs transient, sample_count > 1, one colour and one "
                     "mip; refused");
        return 0;
    }
    // Starts zeroed, so the handles of surfaces that never get made are null if the build fails
    // and the record is dropped.
    GpuVkRenderTarget rt = {};
    fmt_buf(rt.label, sizeof rt.label, "%", FMT_ARGS(desc->label ? desc->label : "unnamed"));
    rt.tracker_label = gpu_vk_label(desc->label, "render_target");
    rt.width = desc->width;
    rt.height = desc->height;
    rt.color_count = colors;
    rt.mip_levels = desc->mip_levels ? desc->mip_levels : 1;
    rt.sample_count = desc->sample_count ? desc->sample_count : 1;
    rt.view_count = views;
    if (rt.sample_count > 1 && rt.mip_levels > 1) {
        QV_LOG_WARN("gpu", "gpu_make_render_target: mip_levels > 1 not supported with MSAA, forcing mip_levels = 1");
        rt.mip_levels = 1;
    }
    // A count is taken exactly or not at all. A request for 3 is refused, because the largest
    // supported power of two below it is 2 or 1.
    if (gpu_supported_sample_count(rt.sample_count) != rt.sample_count) {
        QV_LOG_ERROR("gpu", "gpu_make_render_target '%': % samples, the device supports %; refused", label,
                     rt.sample_count, gpu_supported_sample_count(rt.sample_count));
        return 0;
    }
    rt.depth_only = desc->depth_only;
    rt.external_resolve = desc->external_resolve;
    // An external_resolve target gets a depth even when needs_depth is off, since its build path
    // makes one regardless.
    rt.has_depth = desc->depth_only || desc->needs_depth || desc->external_resolve;
    rt.depth_format = desc->depth_format;
    rt.depth_vk_format = gpu_vk_depth_format(desc->depth_format);
    rt.no_zero_init = desc->no_zero_init || desc->external_resolve;
    rt.transient = desc->transient;
    rt.depth_output = desc->depth_output;
    // With a count of 0, the getters that take a colour index reject each index of a depth-only
    // target.
    if (rt.depth_only) rt.color_count = 0;
    for (u32 i = 0; i < 8; i++) {
        rt.formats[i] = desc->color_formats[i];
        rt.vk_formats[i] = gpu_vk_texture_format(desc->color_formats[i]);
        // With use_clear_colors each attachment has its own colour; otherwise the single
        // clear_color is repeated for all eight.
        memcpy(rt.clear_colors[i], desc->use_clear_colors ? desc->clear_colors[i] : desc->clear_color, 16);
    }
    // Built in the local record first, so a failed target never gets a handle. After the add, the
    // table's record is the one that holds the surfaces, and the local one must not be dropped.
    if (!gpu_vk_target_build(&rt, "gpu_make_render_target")) {
        gpu_vk_target_drop_surfaces(&rt, 0);
        return 0;
    }
    GpuRenderTarget h = gpu_vk_add(&s->targets, &rt, sizeof rt);
    gpu_vk_target_link(h);
    return h;
}

// The target keeps its handle, but its textures are made anew, so callers have to fetch the colour
// and depth handles again.
static void gpu_vk_target_rebuild(GpuRenderTarget h, GpuVkRenderTarget* rt, const char* name) {
    gpu_vk_target_drop_surfaces(rt, 0);
    if (!gpu_vk_target_build(rt, name)) {
        gpu_vk_target_drop_surfaces(rt, 0);
        // A later resize to a real size differs from 0 by 0, so it gets past the same-size check
        // and builds the target again.
        rt->width = rt->height = 0;  // passes and copies refuse a target without surfaces
        return;
    }
    gpu_vk_target_link(h);
}

// Whether the device makes the target's colour and depth images at a new size, with its levels.
static u32 gpu_vk_target_fits(const GpuVkRenderTarget* rt, u32 width, u32 height, const char* name) {
    VkImageCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.extent = {width, height, 1};
    ci.arrayLayers = rt->view_count;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.usage = gpu_color_usage;
    // Mirrors the level count of the build. The levels limit how small a target can get: 5 levels
    // need a longer side of at least 16 texels, because 16, 8, 4, 2, 1 is the full chain.
    ci.mipLevels = rt->sample_count > 1 ? 1 : rt->mip_levels;
    for (u32 i = 0; !rt->depth_only && i < rt->color_count; i++) {
        ci.format = rt->vk_formats[i];
        if (!gpu_vk_image_fits(&ci, name)) return 0;
    }
    if (!rt->has_depth) return 1;
    ci.format = rt->depth_vk_format;
    // The depth has one level whatever the colours have, and takes the target's own sample count.
    ci.mipLevels = 1;
    ci.samples = (VkSampleCountFlagBits)rt->sample_count;
    ci.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    return gpu_vk_image_fits(&ci, name);
}

void gpu_resize_render_target(GpuRenderTarget target, u32 width, u32 height) {
    if (!gpu_has_device()) return;
    GpuVkRenderTarget* rt = gpu_vk_render_target(target);
    if (!rt) {
        QV_LOG_WARN("gpu", "gpu_resize_render_target: invalid render target handle");
        return;
    }
    if (rt->external_resolve || rt->xr_external) {
        QV_LOG_ERROR("gpu", "gpu_resize_render_target: '%' is %: remade at the new size, not resized; refused",
                     rt->label, rt->xr_external ? "over XR swapchain images" : "external_resolve");
        return;
    }
    // An unchanged size returns without a rebuild, so the texture handles stay valid. A zero side
    // is ignored without a message, and the target keeps its old size.
    if ((rt->width == width && rt->height == height) || !width || !height) return;
    // A size the device cannot make, or too small for the target's levels, keeps the target whole.
    if (!gpu_vk_target_fits(rt, width, height, "gpu_resize_render_target")) {
        QV_LOG_ERROR("gpu", "gpu_resize_render_target: '%' of % levels cannot be %x%; refused", rt->label,
                     rt->mip_levels, width, height);
        return;
    }
    // Set before the rebuild, because the build takes its size from the record.
    rt->width = width;
    rt->height = height;
    gpu_vk_target_rebuild(target, rt, "gpu_resize_render_target");
}

// Returns 1 when the target has the requested count, even if nothing had to change; in that case
// there is no rebuild and the textures stay. A count of 0 means 1.
i32 gpu_set_render_target_sample_count(GpuRenderTarget target, u32 sample_count) {
    if (!gpu_has_device()) return 0;
    GpuVkRenderTarget* rt = gpu_vk_render_target(target);
    if (!rt) {
        QV_LOG_ERROR("gpu", "gpu_set_render_target_sample_count: invalid render target handle");
        return 0;
    }
    u32 n = sample_count ? sample_count : 1;
    u32 supported = gpu_supported_sample_count(n);
    if (rt->external_resolve || rt->xr_external || (n > 1 && rt->mip_levels > 1) || supported != n) {
        QV_LOG_ERROR("gpu",
                     "gpu_set_render_target_sample_count: '%' can't take % samples (xr_external %, external_resolve %, "
                     "mips %, device supports %); refused",
                     rt->label, n, rt->xr_external, rt->external_resolve, rt->mip_levels, supported);
        return 0;
    }
    // Refused inside any pass, not just this target's own, because the rebuild drops surfaces that
    // the open pass may be using.
    if (gpu_res()->in_pass) {
        QV_LOG_ERROR("gpu", "gpu_set_render_target_sample_count: '%' inside a pass; refused", rt->label);
        return 0;
    }
    if (n != rt->sample_count) {
        rt->sample_count = n;
        gpu_vk_target_rebuild(target, rt, "gpu_set_render_target_sample_count");
    }
    return 1;
}

void gpu_destroy_render_target(GpuRenderTarget target) {
    if (!gpu_has_device()) return;
    GpuVkRenderTarget* rt = gpu_vk_render_target(target);
    if (!rt) {
        QV_LOG_WARN("gpu", "gpu_destroy_render_target: invalid render target handle");
        return;
    }
    // Targets over XR images take their own release path. In both cases the surfaces go before the
    // table entry, because rt is the record being removed.
    if (rt->xr_external)
        gpu_vk_xr_target_release(rt);
    else
        gpu_vk_target_drop_surfaces(rt, 0);
    gpu_vk_remove(&gpu_res()->targets, target, sizeof *rt);
}

// For a multisampled target this is the single-sample texture it resolves into. The handle lasts
// until the next rebuild, and is 0 for depth-only and external_resolve targets.
GpuTexture gpu_get_render_target_color(GpuRenderTarget target, u32 index) {
    if (!gpu_has_device()) return 0;
    GpuVkRenderTarget* rt = gpu_vk_render_target(target);
    return rt && index < rt->color_count ? rt->colors[index] : 0;
}

GpuTexture gpu_get_render_target_depth(GpuRenderTarget target) {
    if (!gpu_has_device()) return 0;
    GpuVkRenderTarget* rt = gpu_vk_render_target(target);
    if (!rt) return 0;
    // A transient target without depth is not an error: it falls through and returns its depth
    // handle, which is 0.
    if (rt->transient && rt->has_depth) {
        QV_LOG_ERROR("gpu",
                     "gpu_get_render_target_depth: the target is transient, its depth exists only inside passes; "
                     "refused");
        return 0;
    }
    return rt->depth_texture;
}

GpuSize2 gpu_get_render_target_size(GpuRenderTarget target, u32 index) {
    GpuSize2 out = {0, 0};
    if (!gpu_has_device()) return out;
    GpuVkRenderTarget* rt = gpu_vk_render_target(target);
    // The index check also covers depth-only targets, whose colour count is 0, so their size is
    // reported as 0 by 0.
    if (rt && index < rt->color_count) out = {(f32)rt->width, (f32)rt->height};
    return out;
}

u32 gpu_get_render_target_format(GpuRenderTarget target, u32 index) {
    if (!gpu_has_device()) return 0;
    GpuVkRenderTarget* rt = gpu_vk_render_target(target);
    return rt && index < rt->color_count ? rt->formats[index] : 0;
}

u32 gpu_get_render_target_mip_levels(GpuRenderTarget target) {
    if (!gpu_has_device()) return 0;
    GpuVkRenderTarget* rt = gpu_vk_render_target(target);
    return rt ? rt->mip_levels : 0;
}

GpuRenderTargetSamples gpu_get_render_target_samples(GpuRenderTarget target) {
    GpuRenderTargetSamples out = {0, 0, 0};
    if (!gpu_has_device()) return out;
    GpuVkRenderTarget* rt = gpu_vk_render_target(target);
    // An external_resolve target has a depth image but no depth texture a caller could fetch, so
    // it is reported as having none.
    if (rt) out = {rt->sample_count, rt->view_count, rt->has_depth && !rt->external_resolve};
    return out;
}

u32 gpu_get_render_target_srv_index(GpuRenderTarget target) {
    if (!gpu_has_device()) return 0;
    GpuVkRenderTarget* rt = gpu_vk_render_target(target);
    if (!rt) return 0;
    // A depth-only target has no colour 0, so its depth texture's slot is given instead. The
    // result is 0 when there is no such texture.
    GpuVkTexture* t = gpu_vk_texture(rt->depth_only ? rt->depth_texture : rt->colors[0]);
    return t ? t->slot : 0;
}

// The colour textures outlive the target: they keep their handles, lose their owner and are the
// caller's to destroy. The target handle is dead afterwards, and its depth and multisampled images
// are gone.
i32 gpu_render_target_detach(GpuRenderTarget target, GpuTexture* out) {
    if (!gpu_has_device()) return 0;
    GpuVkRenderTarget* rt = gpu_vk_render_target(target);
    GpuResources* s = gpu_res();
    if (!rt || rt->depth_only || rt->external_resolve || rt->xr_external || (s->in_pass && s->pass_target == target)) {
        QV_LOG_ERROR("gpu", "gpu_render_target_detach: not a live colour target outside its own pass");
        return 0;
    }
    // Read before the drop, which zeroes the record's colour handles. The caller's array needs
    // room for color_count entries.
    for (u32 i = 0; i < rt->color_count; i++)
        if (out) out[i] = rt->colors[i];
    gpu_vk_target_drop_surfaces(rt, 1);
    gpu_vk_remove(&s->targets, target, sizeof *rt);
    return 1;
}

// Takes the source's colour format, so that the texel sizes match when gpu_copy_target_region
// later compares them. Target 0 means the back buffer.
GpuTexture gpu_make_target_copy_texture(GpuRenderTarget target, i32 width, i32 height) {
    if (!gpu_has_device()) return 0;
    u32 format = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    if (target) {
        GpuVkRenderTarget* rt = gpu_vk_render_target(target);
        if (!rt || rt->depth_only) {
            QV_LOG_ERROR("gpu", "gpu_make_target_copy_texture: invalid or depth-only render target");
            return 0;
        }
        format = rt->formats[0];
    }
    // Tested while still signed, because a negative size cast to u32 would become a huge one.
    if (width <= 0 || height <= 0) return 0;
    return gpu_vk_texture_from_pixels((u32)width, (u32)height, nullptr, format, "gpu_make_target_copy_texture");
}

i32 gpu_copy_target_region(GpuTexture dst, GpuRenderTarget src, u32 x, u32 y, u32 width, u32 height) {
    GpuDevice* d = gpu_vk_device();
    GpuResources* s = gpu_res();
    if (!d || d->lost || !d->in_frame || s->in_pass || !width || !height) return 0;
    GpuVkTexture* t = gpu_vk_texture(dst);
    // Summed in 64 bits: an x of 0xFFFFFFFF with a width of 2 would wrap to 1 in u32 and seem to
    // fit.
    if (!t || (u64)x + width > t->width || (u64)y + height > t->height) return 0;
    // Texels are copied as bytes: the texture takes colour texels of the source's size only.
    u32 texel = t->aspect == VK_IMAGE_ASPECT_COLOR_BIT && !gpu_vk_bc_block_bytes(t->format)
                    ? gpu_vk_format_bytes(t->format)
                    : 0;
    VkCommandBuffer cmd = gpu_vk_frame_cmd();
    VkImageCopy c = {};
    c.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // The region sits at the same x and y in source and destination, in level 0 and layer 0 of
    // both.
    c.srcOffset = {(i32)x, (i32)y, 0};
    c.dstOffset = {(i32)x, (i32)y, 0};
    c.extent = {width, height, 1};
    if (!src) {
        // A surface that cannot be a copy source gives images the copy may not read (headless
        // back buffers are the device's own and always can be).
        if (d->swapchain && !d->swapchain_copyable) return 0;
        GpuBackBuffer* b = gpu_vk_acquire_back_buffer();
        if (!b || (u64)x + width > b->width || (u64)y + height > b->height ||
            gpu_vk_format_bytes(d->back_buffer_format) != texel)
            return 0;
        // Saved before the barrier is recorded, since that takes b->use by address and can change
        // it. The old use is put back after the copy, so later work on the back buffer finds it as
        // it was; GPU_USE_NONE has no earlier state to return to.
        u32 use = b->use;
        GpuBarrierRecorder rec = {};
        gpu_barrier_image(&rec, b->image, &b->use, GPU_USE_COPY_SOURCE);
        gpu_barrier_flush(&rec, cmd);
        gpu_vk_texture_range_transition(t, 0, 1, 0, 1, GPU_USE_COPY_DEST);
        vkCmdCopyImage(cmd, b->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t->image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
        if (use != GPU_USE_NONE) {
            gpu_barrier_image(&rec, b->image, &b->use, use);
            gpu_barrier_flush(&rec, cmd);
        }
        return 1;
    }
    GpuVkRenderTarget* rt = gpu_vk_render_target(src);
    // Multisampled targets are refused as a source, although their colour texture itself has one
    // sample.
    if (!rt || rt->depth_only || rt->sample_count > 1 || (u64)x + width > rt->width || (u64)y + height > rt->height)
        return 0;
    GpuVkTexture* from = gpu_vk_texture(rt->colors[0]);
    // A texture cannot be copied onto itself here, as the one image would have to be in the source
    // and the destination layout at once.
    if (!from || from == t || gpu_vk_format_bytes(from->format) != texel) return 0;
    // Both transitions are recorded ahead of the copy, which names these two layouts and needs the
    // images to be in them.
    gpu_vk_texture_range_transition(from, 0, 1, 0, 1, GPU_USE_COPY_SOURCE);
    gpu_vk_texture_range_transition(t, 0, 1, 0, 1, GPU_USE_COPY_DEST);
    vkCmdCopyImage(cmd, from->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t->image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    return 1;
}

GpuDescriptorUsage gpu_descriptor_usage(void) {
    GpuDescriptorUsage u = {};
    if (!gpu_has_device()) return u;
    const GpuVkViewPool* p = gpu_res()->views;
    // Indices handed out so far less those waiting for reuse: a next of 10 with 3 free means 7 in
    // use. Pool 0 holds the colour views and pool 1 the depth views.
    u.rtv_used = p[0].next - p[0].free_count;
    u.rtv_pages = p[0].page_count;
    u.dsv_used = p[1].next - p[1].free_count;
    u.dsv_pages = p[1].page_count;
    return u;
}

u32 gpu_render_target_count(void) {
    // The same number that gpu_make_render_target holds against the table's capacity.
    return gpu_has_device() ? gpu_res()->targets.count : 0;
}
