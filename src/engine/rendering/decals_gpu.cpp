// decals_gpu.cpp: the decal system's GPU objects, the frame's record upload and the two binning
// passes per view, resizing and teardown.
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/decals.h"
#include "engine/rendering/renderer_camera.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Creates the GPU objects that sort decals into screen tiles, feeds them each frame and tears them
// down. A frame runs through the dispatch: cull into the visible list, pack and upload the records
// in that order, then run two compute passes per view, the first measuring and clearing tiles and
// the second setting decal bits. The visible count and word count are shared state that the
// uniforms report, so uniforms describe the latest dispatch. Tile buffers and the grid change only
// together, at init and resize.
GpuComputePipelineDesc* gpu_shader_decal_tiles(void);
GpuComputePipelineDesc* gpu_shader_decal_scatter(void);

// Uploaded byte for byte as the uniforms of the first pass. Ten 4-byte values plus two of padding
// make 48 bytes, a multiple of 16.
struct DecalTilesParams {
    u32 tiles_x, tiles_y, words_alloc, render_w, render_h;
    f32 near_plane, far_plane;
    u32 has_depth, word_base, tile_base;
    u32 zero[2];
};
static_assert(sizeof(DecalTilesParams) == 48, "_DecalTilesParams is 48 bytes");

// Three matrices of 64 bytes and twelve 4-byte values make 240 bytes. `words` is what this frame
// uses, while `words_alloc` sets the spacing between tiles.
struct DecalScatterParams {
    f32 view[16];
    f32 view_proj[16];
    f32 inv_view_proj[16];
    u32 tiles_x, tiles_y, words, decal_count, render_w, render_h;
    f32 near_plane, far_plane;
    u32 word_base, tile_base;
    u32 words_alloc;  // the bitmask's tile stride is twice this (decal_scatter.glsl)
    u32 zero;
};
static_assert(sizeof(DecalScatterParams) == 240, "_DecalScatterParams is 240 bytes");

static GpuBuffer decal_tile_buffer(u32 bytes, u32 stride, const char* label) {
    GpuBufferDesc d = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, bytes, stride, nullptr, 1, label, 0};
    return gpu_make_buffer(&d);
}

// The leading cast carries the whole product in 64 bits. At 1920 x 1080 with 32-pixel tiles, one
// view and 256 decals: 60 x 34 tiles x 8 words x 2 halves x 4 bytes = 130,560.
u64 decal_tile_bitmask_bytes(const DecalSystem* s) {
    return (u64)s->tiles_x * s->tiles_y * s->view_count * s->words_alloc * 2 * 4;
}

// Sizes in 64 bits: a large render size with a large capacity takes the bitmask past 4 GiB (512 x
// 512 tiles of 2,049 words), which no buffer holds. Such a size gets no tile buffers and draws no
// decals, instead of a wrapped size the binning would write past.
static void decal_make_tile_buffers(DecalSystem* s) {
    u64 tiles = (u64)s->tiles_x * s->tiles_y * s->view_count;
    u64 bitmask = decal_tile_bitmask_bytes(s);
    // The metadata needs its own test: with one word per tile (up to 32 decals) the bitmask takes
    // 8 bytes a tile and the metadata 16, so the metadata reaches the limit first.
    if (bitmask > 0xFFFFFFFFull || tiles * 16 > 0xFFFFFFFFull) {
        QV_LOG_ERROR("rendering",
                     "decals: % decals over %x% tiles and % views need a % byte tile bitmask, more than a buffer "
                     "holds; no decals are drawn at this size",
                     s->max_decals, s->tiles_x, s->tiles_y, s->view_count, bitmask);
        // All three handles are 0 here, from the memset in init or the destroy in resize, and the
        // dispatch tests the bitmask handle before binning.
        return;
    }
    s->tile_meta = decal_tile_buffer((u32)tiles * 16, 16, "decal tile meta");
    s->tile_bitmask = decal_tile_buffer((u32)bitmask, 4, "decal tile bitmask");
    s->tile_debug = decal_tile_buffer((u32)tiles * 4, 4, "decal tile debug counts");
}

static void decal_destroy_tile_buffers(DecalSystem* s) {
    const GpuBuffer buffers[] = {s->tile_meta, s->tile_bitmask, s->tile_debug};
    for (GpuBuffer b : buffers)
        if (b) gpu_destroy_buffer(b);
    // Without the reset, a resize to a size that gets no buffers would leave destroyed handles
    // that still pass the dispatch's test.
    s->tile_meta = s->tile_bitmask = s->tile_debug = 0;
}

// Works on a copy, leaving the shader's own description unchanged. Compilation is asynchronous, so
// a pipeline may be used only once decal_pipelines_ready has seen it ready.
static GpuComputePipeline decal_pipeline(const GpuComputePipelineDesc* from) {
    GpuComputePipelineDesc d = *from;
    d.compile_async = 1;
    return gpu_make_compute_pipeline(&d);
}

static void decal_grid(DecalSystem* s, u32 width, u32 height) {
    s->width = width;
    s->height = height;
    // Rounds up so that a partial tile at the edge still counts: 1080 pixels give (1080 + 31) / 32
    // = 34 rows, the last covering 24 pixels.
    s->tiles_x = (width + s->tile_size - 1) / s->tile_size;
    s->tiles_y = (height + s->tile_size - 1) / s->tile_size;
}

void decal_system_init(DecalSystem* s, const DecalSystemDesc* d) {
    memset(s, 0, sizeof *s);
    s->allocator = *d->allocator;
    s->assets = d->assets;
    s->max_decals = d->max_decals ? d->max_decals : DECAL_DEFAULT_MAX;
    s->tile_size = d->tile_size ? d->tile_size : DECAL_TILE_SIZE;
    s->view_count = d->view_count ? d->view_count : 1;
    s->view_layer_mask = 255;
    // One bit per decal, rounded up to whole words: 256 decals take 8 words, 257 take 9. The tile
    // buffers are sized from this and the grid, so both must be set before they are made.
    s->words_alloc = (s->max_decals + 31) / 32;
    decal_grid(s, d->width, d->height);
    handle_array_init_fixed(&s->allocator, &s->decals, s->max_decals, sizeof(DecalRecord));
    s->visible = (u64*)s->allocator.alloc(s->allocator.user, (u64)s->max_decals * 8, 8, 1);
    s->textures =
        (DecalTextureEntry*)s->allocator.alloc(s->allocator.user, DECAL_MAX_TEXTURES * sizeof(DecalTextureEntry), 8, 1);

    // A 1 x 1 depth target to bind when a view has no depth texture, because the first pass binds
    // a texture either way.
    GpuRenderTargetDesc td = {};
    td.label = "decal: placeholder depth";
    td.width = td.height = 1;
    td.depth_only = 1;
    td.needs_depth = 1;
    td.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    s->placeholder_depth = gpu_make_render_target(&td);
    decal_make_tile_buffers(s);
    s->tiles_pipeline = decal_pipeline(gpu_shader_decal_tiles());
    s->scatter_pipeline = decal_pipeline(gpu_shader_decal_scatter());

    GpuStreamBufferDesc rd = {};
    rd.type = GPU_BUFFER_STORAGE;
    rd.stride = sizeof(DecalGpuRecord);
    // Created at full capacity: the visible list can't hold more than max_decals entries, so a
    // frame's records fit.
    rd.count = s->max_decals;
    rd.max_count = s->max_decals;
    rd.allocator = &s->allocator;
    rd.label = "decal record buffer";
    gpu_stream_buffer_create(&s->records, &rd);
    GpuStagedBufferDesc id = {};
    id.type = GPU_BUFFER_STORAGE;
    id.stride = 4;
    id.count = DECAL_MAX_TEXTURES;
    id.max_count = DECAL_MAX_TEXTURES;
    id.label = "decal image srv indices";
    gpu_staged_buffer_create(&s->image_index, &id);
    QV_LOG_INFO("rendering", "decals: % max, %x% tiles (% px)", s->max_decals, s->tiles_x, s->tiles_y, s->tile_size);
}

void decal_system_destroy(DecalSystem* s) {
    gpu_stream_buffer_destroy(&s->records);
    gpu_staged_buffer_destroy(&s->image_index);
    decal_destroy_tile_buffers(s);
    if (s->tiles_pipeline) gpu_destroy_compute_pipeline(s->tiles_pipeline);
    if (s->scatter_pipeline) gpu_destroy_compute_pipeline(s->scatter_pipeline);
    if (s->placeholder_depth) gpu_destroy_render_target(s->placeholder_depth);
    // The textures go before the table that holds their handles, and the allocator is used until
    // the last free, so the memset must stay last.
    for (u32 i = 0; i < s->texture_count; i++) gpu_destroy_texture(s->textures[i].texture);
    if (s->textures) s->allocator.free(s->allocator.user, s->textures);
    if (s->visible) s->allocator.free(s->allocator.user, s->visible);
    if (s->decals.memory) s->allocator.free(s->allocator.user, s->decals.memory);
    memset(s, 0, sizeof *s);
}

u32 decal_system_resize(DecalSystem* s, u32 width, u32 height) {
    // The new size is stored even when it gets no tile buffers, so asking for the same size again
    // neither rebuilds nor logs again.
    if (width == s->width && height == s->height) return 0;
    decal_grid(s, width, height);
    decal_destroy_tile_buffers(s);
    decal_make_tile_buffers(s);
    return 1;
}

DecalUniforms decal_system_uniforms(const DecalSystem* s) {
    DecalUniforms u = {};
    u.tiles_x = s->tiles_x;
    u.tiles_y = s->tiles_y;
    u.words = s->words;
    u.decal_count = s->visible_count;
    // Uses the allocated words, not those in use, so a view's region starts at the same place
    // however many decals are visible.
    u.view_word_stride = s->tiles_x * s->tiles_y * s->words_alloc * 2;
    return u;
}

GpuBuffer decal_system_record_buffer(DecalSystem* s) {
    return gpu_stream_buffer_handle(&s->records);
}

GpuBuffer decal_system_image_buffer(DecalSystem* s) {
    return gpu_staged_buffer_handle(&s->image_index);
}

// Both are required: the second pass reads the depth ranges the first writes and adds bits to
// words the first has cleared.
static bool decal_pipelines_ready(const DecalSystem* s) {
    return s->tiles_pipeline && s->scatter_pipeline &&
           gpu_compute_pipeline_status(s->tiles_pipeline) == GPU_PIPELINE_READY &&
           gpu_compute_pipeline_status(s->scatter_pipeline) == GPU_PIPELINE_READY;
}

static void decal_bin_view(DecalSystem* s, const Camera* cam, u32 view, GpuTexture depth) {
    // Each view owns a consecutive region. With 2,040 tiles and 8 words, view 1 starts at tile
    // 2,040 and at word 2,040 x 8 x 2 = 32,640.
    u32 tile_base = view * s->tiles_x * s->tiles_y;
    u32 word_base = tile_base * s->words_alloc * 2;
    GpuTexture depth_tex = depth ? depth : gpu_get_render_target_depth(s->placeholder_depth);
    const GpuBuffer tile_buffers[] = {s->tile_meta, s->tile_bitmask, s->tile_debug};
    // The previous view or frame left these buffers in the shader-read state, so they return to
    // writable before each view.
    for (GpuBuffer b : tile_buffers) gpu_buffer_barrier(b, GPU_USE_STORAGE_WRITE);
    if (!depth) gpu_texture_barrier(depth_tex, GPU_USE_SHADER_READ);

    DecalTilesParams tp = {};
    tp.tiles_x = s->tiles_x;
    tp.tiles_y = s->tiles_y;
    tp.words_alloc = s->words_alloc;
    tp.render_w = s->width;
    tp.render_h = s->height;
    tp.near_plane = cam->near_plane;
    tp.far_plane = cam->far_plane;
    // Tells the shader whether the bound texture is real depth or the placeholder.
    tp.has_depth = depth ? 1u : 0u;
    tp.word_base = word_base;
    tp.tile_base = tile_base;
    gpu_apply_compute_pipeline(s->tiles_pipeline);
    GpuComputeBindings b = {};
    b.uav_buffer_count = 3;
    b.uav_buffers[0] = gpu_handle32(s->tile_meta);
    b.uav_buffers[1] = gpu_handle32(s->tile_bitmask);
    b.uav_buffers[2] = gpu_handle32(s->tile_debug);
    b.texture_count = 1;
    b.textures[0] = gpu_handle32(depth_tex);
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, &tp, sizeof tp);
    gpu_dispatch(s->tiles_x, s->tiles_y, 1);

    // The second pass reads the depth ranges just written, so those writes must finish first.
    gpu_buffer_barrier(s->tile_meta, GPU_USE_SHADER_READ);
    DecalScatterParams sp = {};
    memcpy(sp.view, cam->view, sizeof sp.view);
    // The product applies the view matrix first, then the projection, and must be complete before
    // the next line inverts it.
    mat4_mul(sp.view_proj, cam->proj, cam->view);
    mat4_inverse(sp.inv_view_proj, sp.view_proj);
    sp.tiles_x = s->tiles_x;
    sp.tiles_y = s->tiles_y;
    sp.words = s->words;
    sp.decal_count = s->visible_count;
    sp.render_w = s->width;
    sp.render_h = s->height;
    sp.near_plane = cam->near_plane;
    sp.far_plane = cam->far_plane;
    sp.word_base = word_base;
    sp.tile_base = tile_base;
    sp.words_alloc = s->words_alloc;
    GpuBuffer records = gpu_stream_buffer_handle(&s->records);
    gpu_buffer_barrier(records, GPU_USE_SHADER_READ);
    gpu_apply_compute_pipeline(s->scatter_pipeline);
    // Clears the first pass's bindings, which had three writable buffers and a texture that this
    // pass doesn't use.
    b = {};
    b.srv_buffer_count = 2;
    b.srv_buffers[0] = gpu_handle32(records);
    b.srv_buffers[1] = gpu_handle32(s->tile_meta);
    b.uav_buffer_count = 2;
    b.uav_buffers[0] = gpu_handle32(s->tile_bitmask);
    b.uav_buffers[1] = gpu_handle32(s->tile_debug);
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, &sp, sizeof sp);
    // One group in X per 64 visible decals, rounded up (100 decals give 2), and one in Y per tile
    // row. The dispatch has already returned when nothing is visible, so X is at least 1.
    gpu_dispatch((s->visible_count + 63) / 64, s->tiles_y, 1);
    gpu_buffer_barrier(s->tile_bitmask, GPU_USE_SHADER_READ);
    gpu_buffer_barrier(s->tile_debug, GPU_USE_SHADER_READ);
}

void decal_system_dispatch(DecalSystem* s, const Camera* cull_camera, const Camera* const* views, u32 view_count,
                           GpuTexture depth) {
    QV_ASSERTF(is_main_thread(), "decal dispatch: main thread only");
    // Reset ahead of the early returns, so a skipped frame reports zero decals instead of the
    // previous frame's count.
    s->visible_count = 0;
    s->words = 0;
    if (!cull_camera) return;
    QV_ASSERTF(view_count >= 1 && view_count <= s->view_count, "decal dispatch: view_count past the system's");
    if (!s->decals.count) return;
    // Idle (nothing drawn) until both programs have compiled, and at a size without tile buffers.
    if (!decal_pipelines_ready(s) || !s->tile_bitmask) return;
    u32 n = decal_system_cull(s, cull_camera);
    if (!n) return;
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    auto* packed = arena_push_array(temp, DecalGpuRecord, n);
    // Record k comes from entry k of the visible list, which is what ties bit k of a tile to its
    // record and keeps the draw order.
    for (u32 i = 0; i < n; i++) decal_gpu_record_pack(decal_system_get(s, s->visible[i]), &packed[i]);
    gpu_stream_buffer_write(&s->records, 0, packed, n);
    temp_scope_end(scope);
    // Both flushes come before binning, since the second pass reads the records.
    gpu_stream_buffer_flush(&s->records);
    gpu_staged_buffer_flush(&s->image_index);
    // The slot number j picks the region, so a null camera skips its own view without shifting
    // later ones. With several views none gets the depth texture, and each is binned with
    // has_depth 0.
    for (u32 j = 0; j < view_count; j++)
        if (const Camera* cam = views[j]) decal_bin_view(s, cam, j, view_count == 1 ? depth : 0);
}
