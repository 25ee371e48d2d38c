// lighting_cluster.cpp: the GPU light clustering: buffers and programs, the depth-range, bounds
// and assignment passes, resizing, tile statistics and the light table.
#include "engine/rendering/lighting_cluster.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/renderer_camera.h"
#include "os/os_assert.h"
#include "os/os_log.h"

#define TAG "rendering"

// The three compute records, generated from shaders/cluster_*.glsl.
GpuComputePipelineDesc* gpu_shader_cluster_depth_range(void);
GpuComputePipelineDesc* gpu_shader_cluster_light_bounds(void);
GpuComputePipelineDesc* gpu_shader_cluster_assign(void);

// The leading fields fill 68 bytes, so `zero` pads the block to the 80 the assertion demands. C++
// and shader layouts must change together.
struct ClusterBoundsBlock {
    f32 view_matrix[16];
    i32 light_count;
    i32 zero[3];
};
static_assert(sizeof(ClusterBoundsBlock) == 80, "_ClusterLightBoundsParams is 80 bytes");

// The matrix takes 64 bytes, the corners 128 and the twelve scalars 48, which makes 240. There is
// no padding, so a new scalar breaks the assertion until both layouts are extended. `depth_slot`
// is -1 when no measured range applies, and `view_base` counts 32-bit words, not bytes.
struct ClusterAssignBlock {
    f32 view_matrix[16];
    f32 frustum_corners[8][4];
    i32 tiles_x, tiles_y, z_slices, light_count;
    f32 near_plane, far_plane;
    i32 bitmask_words;
    f32 slice_scale, slice_bias, slice_far;
    i32 depth_slot, view_base;
};
static_assert(sizeof(ClusterAssignBlock) == 240, "_ClusterAssignParams is 240 bytes");

struct ClusterDepthBlock {
    i32 render_w, render_h;
    f32 near_plane, far_plane;
    i32 slot;
    i32 zero[3];
};
static_assert(sizeof(ClusterDepthBlock) == 32, "_ClusterDepthRangeParams is 32 bytes");

// The descriptor is filled by position, so the argument order has to follow GpuBufferDesc's field
// order. Sizes are in bytes, and a null `data` passes no initial contents.
static GpuBuffer cluster_buffer(u32 bytes, u32 stride, const void* data, u32 readback, const char* label) {
    GpuBufferDesc d = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, bytes, stride, data, readback, label, 0};
    return gpu_make_buffer(&d);
}

// Makes the two buffers whose size follows the tile grid; the resize path calls it again. The
// bitmask holds one run of `view_words` per view, while the tile statistics have a single word per
// tile shared by all views. Both are created with readback on. Existing handles are overwritten,
// so the caller destroys them first.
static void cluster_make_grid_buffers(ClusterLightsGpu* s) {
    u32 views = s->view_count ? s->view_count : 1;
    s->bitmask = cluster_buffer(s->grid.view_words * views * 4, 4, nullptr, 1, "cluster bitmask buffer");
    s->tile_stats = cluster_buffer(s->grid.tiles_x * s->grid.tiles_y * 4, 4, nullptr, 1, "cluster tile stats");
}

static void cluster_log_grid(const char* what, const ClusterGrid* g) {
    QV_LOG_INFO(TAG, "%: %x%x% grid (% clusters)", what, g->tiles_x, g->tiles_y, g->z_slices, g->clusters);
}

// Limits are checked before anything is touched, then the struct is cleared, so calling this on a
// live system would drop its handles without releasing them. A far limit of zero or less becomes
// 1000 and a view count of 0 becomes 1. The grid has to exist before the buffers, since it
// supplies their sizes and the light capacity.
void cluster_lights_gpu_init(ClusterLightsGpu* s, const ClusterLightsGpuDesc* d) {
    if (d->max_lights > CLUSTER_GPU_MAX_LIGHTS_LIMIT)
        QV_PANIC("cluster_lights_gpu_init: max_lights above CLUSTER_GPU_MAX_LIGHTS_LIMIT");
    if (d->z_slices > CLUSTER_GPU_MAX_Z_SLICES)
        QV_PANIC("cluster_lights_gpu_init: z_slices above CLUSTER_GPU_MAX_Z_SLICES");
    memset(s, 0, sizeof *s);
    s->allocator = *d->allocator;
    cluster_grid_make(&s->grid, d->width, d->height, d->tile_size, d->z_slices, d->max_lights);
    s->dpr = d->dpr;
    s->far_limit = d->far > 0.0f ? d->far : 1000.0f;
    s->view_count = d->view_count ? d->view_count : 1;
    s->intensity_scale = 1.0f;
    s->view_layer_mask = 255;
    u32 max_lights = s->grid.max_lights;
    // The table has a fixed capacity, so a slot number stays below `max_lights` and the GPU
    // buffers sized from it need not grow.
    handle_array_init_fixed(&s->allocator, &s->lights, max_lights, sizeof(LocalLightRecord));

    GpuStreamBufferDesc ld = {};
    ld.type = GPU_BUFFER_STORAGE;
    ld.stride = sizeof(LocalLightGpuRecord);
    // Two halves share one stride: entries 0 to max_lights - 1 hold the light records, and the
    // extension of the light in slot i sits at max_lights + i. With max_lights 256, slot 5 uses
    // entries 5 and 261.
    ld.count = 2 * max_lights;
    ld.max_count = 2 * max_lights;
    ld.allocator = &s->allocator;
    ld.label = "cluster light buffer";
    gpu_stream_buffer_create(&s->light_buffer, &ld);
    s->light_bounds = cluster_buffer(max_lights * 16, 16, nullptr, 0, "cluster light bounds");
    cluster_make_grid_buffers(s);
    s->bounds_pipeline = gpu_make_compute_pipeline(gpu_shader_cluster_light_bounds());
    s->assign_pipeline = gpu_make_compute_pipeline(gpu_shader_cluster_assign());
    s->depth_pipeline = gpu_make_compute_pipeline(gpu_shader_cluster_depth_range());
    if (s->view_count > 1) {
        // Works on a copy, because the generated description is reached through a pointer and
        // switching it to multiview in place would alter it for other users. If that fails the
        // layered pipeline stays 0, and the depth pass returns early for layered depth textures.
        GpuComputePipelineDesc layered = *gpu_shader_cluster_depth_range();
        if (gpu_compute_pipeline_desc_set_multiview(&layered, true))
            s->depth_pipeline_layered = gpu_make_compute_pipeline(&layered);
        else
            QV_LOG_ERROR(TAG,
                         "cluster lights gpu: cluster_depth_range has no layered twin; stereo slices stay unfitted");
    }
    const u32 unset[4] = {0xFFFFFFFFu, 0u, 0xFFFFFFFFu, 0u};
    s->depth_range = cluster_buffer(sizeof unset, 4, unset, 0, "cluster depth range");
    // -1 means no measurement is waiting, so a dispatch before the first depth pass tells the
    // shader there is no range.
    s->depth_slot = -1;
    s->parity = 0;
    cluster_log_grid("cluster lights gpu", &s->grid);
}

// The light table's memory goes back through the system's own allocator, so the clearing memset
// must come last. Handles that are 0, such as the layered pipeline of a single-view system, are
// skipped.
void cluster_lights_gpu_destroy(ClusterLightsGpu* s) {
    gpu_stream_buffer_destroy(&s->light_buffer);
    const GpuBuffer buffers[] = {s->light_bounds, s->bitmask, s->tile_stats, s->depth_range};
    for (GpuBuffer b : buffers)
        if (b) gpu_destroy_buffer(b);
    const GpuComputePipeline pipelines[] = {s->bounds_pipeline, s->assign_pipeline, s->depth_pipeline,
                                            s->depth_pipeline_layered};
    for (GpuComputePipeline p : pipelines)
        if (p) gpu_destroy_compute_pipeline(p);
    if (s->lights.memory) s->allocator.free(s->allocator.user, s->lights.memory);
    memset(s, 0, sizeof *s);
}

// This is the number of slots in the table's used range, not the number of live lights. Shaders
// index records by slot, so passes must run over holes too: after adding three lights and removing
// the middle one, `slot_count` is unchanged although only two are live. Removed slots hold zeroed
// records for that reason.
u32 cluster_lights_gpu_light_count(const ClusterLightsGpu* s) {
    return s->lights.slot_count;
}

// Measures depth for the next dispatched view. It does nothing without a camera, a valid depth
// texture, any light slots or a pipeline for the layer count, and then `depth_slot` keeps its
// earlier value. Call it before cluster_lights_gpu_dispatch_view, which consumes the result.
void cluster_lights_gpu_depth_range(ClusterLightsGpu* s, const Camera* camera, GpuTexture depth) {
    GpuTextureInfo info = {};
    if (!camera || !depth || !gpu_get_texture_info(depth, &info) || !cluster_lights_gpu_light_count(s)) return;
    u32 layers = info.layers >= 2 ? info.layers : 1;
    GpuComputePipeline p = layers >= 2 ? s->depth_pipeline_layered : s->depth_pipeline;
    if (!p) return;
    gpu_buffer_barrier(s->depth_range, GPU_USE_STORAGE_WRITE);
    gpu_apply_compute_pipeline(p);
    GpuComputeBindings b = {};
    b.uav_buffer_count = 1;
    b.uav_buffers[0] = gpu_handle32(s->depth_range);
    b.texture_count = 1;
    b.textures[0] = gpu_handle32(depth);
    gpu_apply_compute_bindings(&b);
    ClusterDepthBlock u = {};
    u.render_w = (i32)s->grid.width;
    u.render_h = (i32)s->grid.height;
    u.near_plane = camera->near_plane;
    u.far_plane = camera->far_plane;
    u.slot = (i32)s->parity;
    gpu_apply_compute_uniforms(0, &u, sizeof u);
    // Group counts round up so that partial blocks at the right and bottom edges are covered: 1920
    // by 1080 gives 30 by 17 groups. The third dimension runs once per layer.
    gpu_dispatch((s->grid.width + 63) / 64, (s->grid.height + 63) / 64, layers);
    // Publishes the slot just written, then flips parity so that the next pass writes the other
    // one: 0, 1, 0 and so on.
    s->depth_slot = (i32)s->parity;
    s->parity ^= 1u;
}

// Runs two compute passes for one view: light bounds in view space, then assignment of lights to
// the tiles' bitmasks. Light edits must be made beforehand, since the stream buffer is flushed
// here.
void cluster_lights_gpu_dispatch_view(ClusterLightsGpu* s, const Camera* camera, u32 view) {
    QV_ASSERTF(view < s->view_count, "cluster_lights_gpu_dispatch_view: view past the system's view_count");
    s->near_plane = camera->near_plane;
    s->far_plane = camera->far_plane;
    // Slices end at the nearer of the camera's far plane and the far limit: a camera far of 5000
    // with a limit of 1000 slices up to 1000.
    s->slice_far = fminf(camera->far_plane, s->far_limit);
    // The measured range serves the first view after the depth pass only.
    i32 depth_slot = s->depth_slot;
    s->depth_slot = -1;
    u32 count = cluster_lights_gpu_light_count(s);
    // The planes are stored and the measured slot is consumed before this return, so
    // cluster_lights_gpu_params stays current without lights and an old range cannot reach a later
    // view.
    if (!count) return;
    gpu_stream_buffer_flush(&s->light_buffer);
    GpuBuffer lights = gpu_stream_buffer_handle(&s->light_buffer);
    gpu_buffer_barrier(lights, GPU_USE_SHADER_READ);

    ClusterBoundsBlock bu = {};
    memcpy(bu.view_matrix, camera->view, sizeof bu.view_matrix);
    bu.light_count = (i32)count;
    gpu_buffer_barrier(s->light_bounds, GPU_USE_STORAGE_WRITE);
    gpu_apply_compute_pipeline(s->bounds_pipeline);
    GpuComputeBindings b = {};
    b.srv_buffer_count = 1;
    b.srv_buffers[0] = gpu_handle32(lights);
    b.uav_buffer_count = 1;
    b.uav_buffers[0] = gpu_handle32(s->light_bounds);
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, &bu, sizeof bu);
    // One group per 64 light slots, rounded up: 65 slots need two groups.
    gpu_dispatch((count + 63) / 64, 1, 1);

    ClusterAssignBlock au = {};
    memcpy(au.view_matrix, camera->view, sizeof au.view_matrix);
    f32 tan[4];
    camera_tangents(camera, camera->aspect, tan);
    const f32 depths[2] = {camera->near_plane, camera->far_plane};
    for (u32 plane = 0; plane < 2; plane++)
        for (u32 c = 0; c < 4; c++) {
            // Corners are in view space, looking down -z, near plane first. Bit 0 of `c` picks
            // between the first two tangents for x and bit 1 between the last two for y. Corner 5
            // is therefore (tan[1] * far, tan[2] * far, -far).
            f32* corner = au.frustum_corners[plane * 4 + c];
            corner[0] = tan[c & 1u] * depths[plane];
            corner[1] = tan[2 + (c >> 1)] * depths[plane];
            corner[2] = -depths[plane];
        }
    // The tile grid rides in the w of the first three corners (see cluster_assign.glsl).
    au.frustum_corners[0][3] = (f32)s->grid.tile_size;
    au.frustum_corners[1][3] = (f32)s->grid.width;
    au.frustum_corners[2][3] = (f32)s->grid.height;
    au.tiles_x = (i32)s->grid.tiles_x;
    au.tiles_y = (i32)s->grid.tiles_y;
    au.z_slices = (i32)s->grid.z_slices;
    au.light_count = (i32)count;
    au.near_plane = camera->near_plane;
    au.far_plane = camera->far_plane;
    // Words needed for one bit per slot, rounded up: 33 slots take 2 words. It follows the current
    // count, unlike `view_words`, which is fixed by the grid.
    au.bitmask_words = (i32)((count + 31) / 32);
    cluster_slice_terms(s->grid.z_slices, camera->near_plane, s->slice_far, &au.slice_scale, &au.slice_bias);
    au.slice_far = s->slice_far;
    au.depth_slot = depth_slot;
    // Each view writes its own run of the shared bitmask, so view 1 starts at word `view_words`
    // and leaves view 0's result intact.
    au.view_base = (i32)(view * s->grid.view_words);
    // The bounds written by the first pass are read by the second, so this transition has to stand
    // between the two dispatches.
    gpu_buffer_barrier(s->light_bounds, GPU_USE_SHADER_READ);
    gpu_buffer_barrier(s->depth_range, GPU_USE_SHADER_READ);
    gpu_buffer_barrier(s->bitmask, GPU_USE_STORAGE_WRITE);
    gpu_buffer_barrier(s->tile_stats, GPU_USE_STORAGE_WRITE);
    gpu_apply_compute_pipeline(s->assign_pipeline);
    b = {};
    b.srv_buffer_count = 3;
    b.srv_buffers[0] = gpu_handle32(s->depth_range);
    b.srv_buffers[1] = gpu_handle32(s->light_bounds);
    b.srv_buffers[2] = gpu_handle32(lights);
    b.uav_buffer_count = 2;
    b.uav_buffers[0] = gpu_handle32(s->bitmask);
    b.uav_buffers[1] = gpu_handle32(s->tile_stats);
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, &au, sizeof au);
    gpu_dispatch(s->grid.tiles_x * s->grid.tiles_y, 1, 1);
    gpu_buffer_barrier(s->bitmask, GPU_USE_SHADER_READ);
}

// The planes come from the last dispatched view, and `far_plane` is the clamped slice end rather
// than the camera's far plane, so that lookups match the slicing used in assignment. Read it after
// the dispatch; before the first one both planes are 0.
ClusterParams cluster_lights_gpu_params(const ClusterLightsGpu* s) {
    ClusterParams p = {};
    p.tiles_x = (i32)s->grid.tiles_x;
    p.tiles_y = (i32)s->grid.tiles_y;
    p.z_slices = (i32)s->grid.z_slices;
    p.near_plane = s->near_plane;
    p.far_plane = s->slice_far;
    p.screen_width = (i32)s->grid.width;
    p.screen_height = (i32)s->grid.height;
    p.bitmask_words = (i32)((cluster_lights_gpu_light_count(s) + 31) / 32);
    p.dpr = s->dpr;
    p.view_words = (i32)s->grid.view_words;
    return p;
}

GpuBuffer cluster_lights_gpu_light_buffer(ClusterLightsGpu* s) {
    return gpu_stream_buffer_handle(&s->light_buffer);
}

GpuBuffer cluster_lights_gpu_bitmask_buffer(const ClusterLightsGpu* s) {
    return s->bitmask;
}

// Tile size, slice count and light capacity carry over. The grid is replaced even when the tile
// counts match, because the pixel size may still differ. Otherwise the bitmask and statistics
// buffers are remade, so a bitmask handle fetched earlier is stale.
void cluster_lights_gpu_resize(ClusterLightsGpu* s, u32 width, u32 height, f32 dpr) {
    ClusterGrid g;
    cluster_grid_make(&g, width, height, s->grid.tile_size, s->grid.z_slices, s->grid.max_lights);
    s->dpr = dpr;
    bool same = g.tiles_x == s->grid.tiles_x && g.tiles_y == s->grid.tiles_y;
    s->grid = g;
    if (same) return;
    gpu_destroy_buffer(s->bitmask);
    gpu_destroy_buffer(s->tile_stats);
    cluster_make_grid_buffers(s);
    cluster_log_grid("cluster lights resized", &s->grid);
}

// Takes effect at the next dispatch, which recomputes the slice end.
void cluster_lights_gpu_set_far(ClusterLightsGpu* s, f32 far) {
    s->far_limit = far > 0.0f ? far : 1000.0f;
}

void cluster_lights_gpu_request_tile_stats(ClusterLightsGpu* s) {
    gpu_queue_buffer_read(s->tile_stats);
}

// Reads what an earlier cluster_lights_gpu_request_tile_stats queued. On failure it returns 0 with
// `out` all zero. Tile words of 3, 1024 and 1100 give a maximum of 1100 and one tile over 1024, as
// the comparison is strict.
u32 cluster_lights_gpu_tile_stats(ClusterLightsGpu* s, ClusterTileStats* out) {
    memset(out, 0, sizeof *out);
    u32 tiles = s->grid.tiles_x * s->grid.tiles_y;
    auto* words = (u32*)s->allocator.alloc(s->allocator.user, tiles * 4, 4, 0);
    u32 ok = gpu_get_buffer_read(s->tile_stats, 0, words, tiles * 4);
    if (ok) {
        for (u32 i = 0; i < tiles; i++) {
            if (words[i] > out->max_tile_lights) out->max_tile_lights = words[i];
            if (words[i] > 1024) out->tiles_over_1024++;
        }
        out->tile_count = tiles;
    }
    s->allocator.free(s->allocator.user, words);
    return ok;
}

// ---- Light table ----

static LocalLightRecord* cluster_light(ClusterLightsGpu* s, u64 handle) {
    HandleArray* a = &s->lights;
    return (LocalLightRecord*)handle_array_get(a->slots, a->items, handle, a->slot_count, sizeof(LocalLightRecord));
}

// Rebuilds a slot's GPU record from the table. An odd generation marks a live slot; for a free or
// out-of-range one the zeroed record is written instead. The extension is uploaded only when
// packing reports that one is needed.
void cluster_lights_gpu_write_record(ClusterLightsGpu* s, u32 slot) {
    LocalLightGpuRecord rec = {};
    RectLightGpuExtension ext = {};
    HandleArray* a = &s->lights;
    if (slot < a->slot_count && (a->slots[slot].generation & 1u)) {
        // Items are packed densely, so the slot's `index` leads to the item; the slot number
        // itself is only right for the GPU buffer.
        const auto* items = (const LocalLightRecord*)a->items;
        u32 max = s->grid.max_lights;
        if (local_light_gpu_pack(&items[a->slots[slot].index], slot, max, s->intensity_scale, s->view_layer_mask, &rec,
                                 &ext))
            gpu_stream_buffer_write(&s->light_buffer, max + slot, &ext, 1);
    }
    gpu_stream_buffer_write(&s->light_buffer, slot, &rec, 1);
}

u64 cluster_lights_gpu_add(ClusterLightsGpu* s, const RendererLocalLightDesc* desc) {
    HandleArray* a = &s->lights;
    if (!handle_array_has_room(a)) {
        QV_LOG_ERROR(TAG, "cluster lights gpu: all % light slots are in use; light not added", a->capacity);
        return 0;
    }
    LocalLightRecord item;
    local_light_build_records(desc, &item);
    u64 h = handle_array_add(a->slots, a->items, a->dense_to_slot, &a->count, &a->slot_count, &a->free_head,
                             a->capacity, &item, sizeof item);
    // Must follow the insertion, since the record is written from the table and only for a live
    // slot.
    cluster_lights_gpu_write_record(s, handle_slot(h));
    return h;
}

void cluster_lights_gpu_set(ClusterLightsGpu* s, u64 light, const RendererLocalLightDesc* desc) {
    LocalLightRecord* item = cluster_light(s, light);
    if (!item) return;
    // The description carries no enabled flag: a light switched off stays off under a new one.
    u32 enabled = item->enabled;
    local_light_build_records(desc, item);
    item->enabled = enabled;
    cluster_lights_gpu_write_record(s, handle_slot(light));
}

// Clears the GPU record because the slot stays within the dispatched count; otherwise the removed
// light would go on shining. A stale handle is ignored.
void cluster_lights_gpu_remove(ClusterLightsGpu* s, u64 light) {
    if (!cluster_light(s, light)) return;
    const LocalLightGpuRecord zero = {};
    gpu_stream_buffer_write(&s->light_buffer, handle_slot(light), &zero, 1);
    HandleArray* a = &s->lights;
    handle_array_remove(a->slots, a->items, a->dense_to_slot, &a->count, &a->free_head, a->slot_count,
                        sizeof(LocalLightRecord), light);
}

void cluster_lights_gpu_set_enabled(ClusterLightsGpu* s, u64 light, u32 enabled) {
    LocalLightRecord* item = cluster_light(s, light);
    // Any nonzero value becomes 1, so the comparison below detects an unchanged state and skips
    // the upload.
    u32 on = enabled ? 1u : 0u;
    if (!item || item->enabled == on) return;
    item->enabled = on;
    cluster_lights_gpu_write_record(s, handle_slot(light));
}

// The scale is baked into each packed record, so a change rewrites every live light; an equal
// value costs nothing.
void cluster_lights_gpu_set_intensity_scale(ClusterLightsGpu* s, f32 scale) {
    if (scale == s->intensity_scale) return;
    s->intensity_scale = scale;
    for (u32 i = 0; i < s->lights.count; i++) cluster_lights_gpu_write_record(s, s->lights.dense_to_slot[i]);
}

void cluster_lights_gpu_set_view_layer_mask(ClusterLightsGpu* s, u32 mask) {
    if (mask == s->view_layer_mask) return;
    s->view_layer_mask = mask;
    const auto* items = (const LocalLightRecord*)s->lights.items;
    // `items` and `dense_to_slot` run in parallel. Lights with a zero `view_mask` keep their
    // current record.
    for (u32 i = 0; i < s->lights.count; i++)
        if (items[i].view_mask) cluster_lights_gpu_write_record(s, s->lights.dense_to_slot[i]);
}

// ---- CPU forms ----

void cluster_spot_bounding_sphere(const f32 apex[3], const f32 axis[3], f32 range, f32 cos_half, f32 out[4]) {
    f32 along, radius;
    // The threshold is the cosine of 45 degrees. A narrower cone gets the sphere through its apex
    // and rim: range 10 with cos_half 0.8 gives radius and offset 6.25. From 45 to 90 degrees the
    // rim circle is the sphere's equator: cos_half 0.6 gives radius 8 at offset 6. `axis` must be
    // unit length.
    if (cos_half >= 0.70710677f) {
        radius = range * 0.5f / cos_half;
        along = radius;
    } else {
        radius = range * sqrtf(fmaxf(1.0f - cos_half * cos_half, 0.0f));
        along = range * cos_half;
    }
    for (u32 k = 0; k < 3; k++) out[k] = apex[k] + axis[k] * along;
    out[3] = radius;
}

// True proves that the sphere misses the cone; false does not prove contact. `e` is the centre's
// distance along the unit axis and `side` its signed distance from the slanted surface, positive
// outside. With the apex at the origin, axis +z, cos_half 0.8 and centre (5, 0, 0), `side` is 4,
// so a radius of 3 is excluded.
bool cluster_cone_excludes_sphere(const f32 apex[3], const f32 axis[3], f32 range, f32 cos_half, const f32 c[3],
                                  f32 radius) {
    f32 v[3] = {c[0] - apex[0], c[1] - apex[1], c[2] - apex[2]};
    f32 e = v[0] * axis[0] + v[1] * axis[1] + v[2] * axis[2];
    f32 vv = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    // The clamps keep rounding from passing a slightly negative value to sqrtf, whose NaN would
    // make the side test false.
    f32 side = sqrtf(fmaxf(vv - e * e, 0.0f)) * cos_half - sqrtf(fmaxf(1.0f - cos_half * cos_half, 0.0f)) * e;
    return radius < side || e > radius + range || e < -radius;
}
