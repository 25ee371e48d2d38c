// splat_system.cpp: the splat system's buffers, target, pipelines, scene, staged uploads and
// settings.
#include "engine/rendering/splat_system.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

// Owns the GPU resources of the splat renderer and records its frame. After splat_system_init and
// splat_system_set_scene, splat_system_prepare selects LOD work, clears the counters, writes view
// records with sort keys, sorts them and builds the draw arguments on the GPU. The layer pass then
// draws one indirect batch of quads in the sorted order, so prepare has to come first in the
// frame. Scene data can also be replaced piecewise through two rings of staging buffers. Without
// splats in the scene, both prepare and splat_system_draw_layer return early.
GpuComputePipelineDesc* gpu_shader_splat_clear(void);
GpuComputePipelineDesc* gpu_shader_splat_indirect_args(void);
GpuComputePipelineDesc* gpu_shader_splat_preprocess(void);
GpuPipelineDesc* gpu_shader_splat_raster_nodepth(void);
GpuPipelineDesc* gpu_shader_splat_raster(void);

namespace {

GpuBuffer splat_buffer(u32 type, u32 usage, u32 size, u32 stride, const void* data, u32 readback, const char* label) {
    GpuBufferDesc d = {type, usage, size, stride, data, readback, label, 0};
    return gpu_make_buffer(&d);
}

void splat_destroy(GpuBuffer* b) {
    // A zero handle means no buffer. Clearing the handle afterwards lets the same field be
    // destroyed twice without harm.
    if (*b) gpu_destroy_buffer(*b);
    *b = 0;
}

GpuRenderTarget splat_layer_make(u32 width, u32 height) {
    GpuRenderTargetDesc d = {};
    d.label = "splat layer";
    d.width = width, d.height = height;
    d.color_count = 1;
    // The color format, depth format and sample count have to match those in splat_raster_states,
    // since its pipelines draw into this target.
    d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    d.sample_count = 1;
    d.needs_depth = 1;
    d.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    return gpu_make_render_target(&d);
}

// The layer and the depth/transmittance buffer at the system's render size.
void splat_make_sized(SplatSystem* s) {
    s->layer = splat_layer_make(s->render_width, s->render_height);
    // Two 32-bit words a pixel, the same pair layout that splat_clear_pairs fills: 1920 x 1080
    // takes 16,588,800 bytes.
    s->depth_t = splat_buffer(GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, s->render_width * s->render_height * 8, 8,
                              nullptr, s->allow_readback, "splat depth/transmittance");
}

void splat_destroy_sized(SplatSystem* s) {
    if (s->layer) gpu_destroy_render_target(s->layer);
    s->layer = 0;
    splat_destroy(&s->depth_t);
}

void splat_destroy_scene(SplatSystem* s) {
    splat_destroy(&s->records);
    splat_destroy(&s->chunks);
    splat_destroy(&s->sh);
}

// Front-to-back accumulation: each splat adds under what nearer ones left uncovered.
void splat_raster_states(GpuPipelineDesc* d) {
    d->cull_mode = GPU_CULL_NONE;
    // Splats are tested against the scene's depth but leave it unchanged, so overlapping splats do
    // not reject one another. With GREATER a larger depth is nearer.
    d->depth_test = 1, d->depth_write = 0;
    d->depth_compare = GPU_COMPARE_GREATER;
    d->depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    d->color_attachment_count = 1;
    d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    d->sample_count = 1;
    // With 0.6 already covered, a new splat is weighted by 0.4, so an alpha of 0.5 raises the
    // coverage to 0.8. The source alpha is not a factor for color, so the shader has to output
    // color already multiplied by it.
    d->blend = {1,
                GPU_BLEND_ONE_MINUS_DST_ALPHA,
                GPU_BLEND_ONE,
                GPU_BLEND_OP_ADD,
                GPU_BLEND_ONE_MINUS_DST_ALPHA,
                GPU_BLEND_ONE,
                GPU_BLEND_OP_ADD};
}

}  // namespace

void splat_params_defaults(SplatRenderParams* p) {
    static const f32 defaults[11] = {2048.0f, 0.0f, 0.003921569f, 2.828427f, 1.0f, 1.0f, 0.3f, 0.7f, 0.0f, 0.0f, 0.0f};
    // The negated test also catches NaN and negative words. Words whose default is 0 (1, 8, 9 and
    // 10) stay as given, while for the others an explicit 0 cannot be kept: word 6 set to 0
    // becomes 0.3.
    for (u32 i = 0; i < 11; i++)
        if (defaults[i] > 0.0f && !(p->words[i] > 0.0f)) p->words[i] = defaults[i];
}

void splat_system_init(SplatSystem* s, const SplatSystemInitDesc* desc) {
    QV_ASSERTF(desc->max_splats > 0, "splat_system_init: max_splats must be > 0");
    QV_ASSERTF(desc->render_width > 0 && desc->render_height > 0, "splat_system_init: render dims must be > 0");
    QV_ASSERTF(desc->max_visible <= desc->max_splats, "splat_system_init: max_visible % exceeds max_splats %",
               desc->max_visible, desc->max_splats);
    // Forgets any handles the record held without destroying them, so a system in use has to be
    // shut down before it is initialized again.
    memset(s, 0, sizeof *s);
    s->render_width = desc->render_width, s->render_height = desc->render_height;
    s->max_splats = desc->max_splats;
    // A max_visible of 0 means that every splat may be visible. This value sizes the view records,
    // the sort and the workgroup map.
    s->max_visible = desc->max_visible ? desc->max_visible : desc->max_splats;
    s->allow_readback = desc->allow_readback;
    const u32 rb = desc->allow_readback;
    // Indices 0, 5, 10 and 15 are the diagonal, so the model starts as the identity.
    for (u32 i = 0; i < 16; i++) s->model[i] = i % 5 == 0 ? 1.0f : 0.0f;
    memcpy(s->mvp, s->model, sizeof s->mvp);
    memcpy(s->mvp_prev, s->model, sizeof s->mvp_prev);

    s->view_records = splat_buffer(GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, s->max_visible * SPLAT_VIEW_RECORD_BYTES,
                                   4, nullptr, rb, "splat view records");
    // Two pairs of 32-bit words, which is why splat_system_prepare clears it with a count of 2.
    s->counters = splat_buffer(GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, 16, 4, nullptr, rb, "splat counters");
    // The five 32-bit arguments of one indexed indirect draw.
    s->draw_args = splat_buffer(GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, 20, 4, nullptr, rb, "splat draw args");
    // The division rounds up, so a partly filled workgroup still gets an entry.
    s->lod_wg_capacity = (s->max_visible + SPLAT_WORKGROUP_SPLATS - 1) / SPLAT_WORKGROUP_SPLATS + 16385;
    s->lod_wg_map = splat_buffer(GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, s->lod_wg_capacity * 16, 16, nullptr, rb,
                                 "splat lod wg map");
    // Two triangles that share the edge between corners 1 and 2. The 16-bit type has to agree with
    // the index format bound in splat_system_layer_pass.
    static const u16 quad[6] = {0, 1, 2, 1, 3, 2};
    s->quad_indices = splat_buffer(GPU_BUFFER_INDEX, GPU_BUFFER_STATIC, sizeof quad, 2, quad, 0, "splat quad indices");
    s->depth_t_mode = 1;
    // Reads the render size and the readback flag from the record, so both have to be stored
    // before this call.
    splat_make_sized(s);
    SplatSortInitDesc sort = {s->max_visible, rb};
    splat_sort_init(&s->sort, &sort);
    s->clear = gpu_make_compute_pipeline(gpu_shader_splat_clear());
    s->indirect_args = gpu_make_compute_pipeline(gpu_shader_splat_indirect_args());
    s->preprocess = gpu_make_compute_pipeline(gpu_shader_splat_preprocess());
    // The descriptions are copied so that the states set below change these locals and not the
    // shader's own description.
    GpuPipelineDesc raster = *gpu_shader_splat_raster();
    GpuPipelineDesc raster_nodepth = *gpu_shader_splat_raster_nodepth();
    for (GpuPipelineDesc* d : {&raster, &raster_nodepth}) splat_raster_states(d);
    s->raster = gpu_make_pipeline(&raster);
    s->raster_nodepth = gpu_make_pipeline(&raster_nodepth);
    splat_params_defaults(&s->params);
    // Sending a zeroed record through the setter leaves the effect disabled but fills in a usable
    // lens, so later code never divides by a zero f-number.
    SplatDofParams dof = {};
    splat_system_set_dof(s, &dof);
}

void splat_system_shutdown(SplatSystem* s) {
    // Detaching comes first, while the system's resources still exist.
    splat_system_detach(s);
    splat_destroy_scene(s);
    for (GpuBuffer* b : {&s->view_records, &s->counters, &s->draw_args, &s->lod_wg_map, &s->quad_indices})
        splat_destroy(b);
    for (u32 r = 0; r < 2; r++)
        for (u32 i = 0; i < SPLAT_STAGING_RING; i++) splat_destroy(&s->staging[r][i]);
    splat_destroy_sized(s);
    splat_sort_shutdown(&s->sort);
    for (GpuComputePipeline p : {s->clear, s->indirect_args, s->preprocess})
        if (p) gpu_destroy_compute_pipeline(p);
    for (GpuPipeline p : {s->raster, s->raster_nodepth})
        if (p) gpu_destroy_pipeline(p);
    // Leaves scene_splats at 0, so a later prepare or draw call returns before it uses a destroyed
    // handle.
    memset(s, 0, sizeof *s);
}

void splat_system_set_scene(SplatSystem* s, const SplatPackedRecord* records, u32 splat_count,
                            const SplatChunkHeader* chunks, u32 chunk_count, const u8* sh_records, u32 has_sh,
                            u32 drawn_count) {
    QV_ASSERTF(splat_count <= s->max_splats, "splat_system_set_scene: % splats exceeds capacity %", splat_count,
               s->max_splats);
    // The old buffers go before the new ones are made, so handles a caller took from the previous
    // scene are no longer valid.
    splat_destroy_scene(s);
    const u32 rb = s->allow_readback;
    // An empty array still gets a buffer of one element, so the preprocess pass has something to
    // bind, for instance for a scene without chunks.
    const u32 n = splat_count ? splat_count : 1, c = chunk_count ? chunk_count : 1;
    s->records = splat_buffer(GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, n * (u32)sizeof(SplatPackedRecord), 4,
                              splat_count ? records : nullptr, rb, "splat records");
    s->chunks = splat_buffer(GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, c * (u32)sizeof(SplatChunkHeader), 4,
                             chunk_count ? chunks : nullptr, 0, "splat chunks");
    s->has_sh = has_sh ? 1 : 0;
    // Without SH data the buffer shrinks to a single record, whatever the splat count.
    s->sh = splat_buffer(GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, (s->has_sh ? n : 1) * SPLAT_SH_RECORD_BYTES, 4,
                         s->has_sh && splat_count ? sh_records : nullptr, rb, "splat sh");
    s->scene_splats = splat_count;
    s->chunk_count = chunk_count;
    // A drawn_count of 0 stands for the whole scene.
    s->drawn_count = drawn_count ? drawn_count : splat_count;
}

void splat_system_upload_slice(SplatSystem* s, u32 ring, GpuBuffer dst, u32 byte_offset, const void* bytes, u32 size) {
    QV_ASSERTF(size <= SPLAT_STAGING_BYTES, "splat upload: slice of % exceeds the % staging buffer", size,
               SPLAT_STAGING_BYTES);
    // Each ring has its own cursor: records use ring 0 and SH data ring 1. A slot is written again
    // only after SPLAT_STAGING_RING further uploads in its ring, which leaves time for the copies
    // recorded from it.
    GpuBuffer* slot = &s->staging[ring][s->staging_next[ring]];
    s->staging_next[ring] = (s->staging_next[ring] + 1) % SPLAT_STAGING_RING;
    if (!*slot)
        *slot = splat_buffer(GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, SPLAT_STAGING_BYTES, 4, nullptr, 0,
                             "splat record staging");
    gpu_update_buffer(*slot, bytes, size);
    gpu_copy_buffer(dst, byte_offset, *slot, 0, size);
}

void splat_system_upload_records(SplatSystem* s, u32 byte_offset, const void* bytes, u32 size) {
    if (!bytes || !size || !s->records) return;
    // The end is computed in 64 bits, so an offset near 4 GiB cannot wrap past the bounds check:
    // 0xFFFFFFF0 + 0x20 gives 0x100000010 and not 0x10.
    const u64 array = (u64)s->scene_splats * sizeof(SplatPackedRecord), end = (u64)byte_offset + size;
    QV_ASSERTF(end <= array, "splat upload: slice [%, %) past the % byte record array", byte_offset, end, array);
    splat_system_upload_slice(s, 0, s->records, byte_offset, bytes, size);
}

void splat_system_upload_sh(SplatSystem* s, u32 byte_offset, const void* bytes, u32 size) {
    // Without SH data the buffer is only a one-record placeholder, so such uploads are dropped
    // silently.
    if (!bytes || !size || !s->has_sh || !s->sh) return;
    const u64 array = (u64)s->scene_splats * SPLAT_SH_RECORD_BYTES, end = (u64)byte_offset + size;
    QV_ASSERTF(end <= array, "splat upload: SH slice [%, %) past the % byte array", byte_offset, end, array);
    splat_system_upload_slice(s, 1, s->sh, byte_offset, bytes, size);
}

void splat_system_set_params(SplatSystem* s, const SplatRenderParams* p) {
    s->params = *p;
    // Runs on the stored copy, so the caller's record keeps its zeros.
    splat_params_defaults(&s->params);
}

void splat_system_set_dof(SplatSystem* s, const SplatDofParams* d) {
    s->dof = *d;
    // The negated comparison replaces NaN as well as zero and negative values. The focus distance
    // and the enabled flag are kept as given.
    if (!(s->dof.focal_length > 0.0f)) s->dof.focal_length = 0.05f;
    if (!(s->dof.f_number > 0.0f)) s->dof.f_number = 2.8f;
    if (!(s->dof.max_coc > 0.0f)) s->dof.max_coc = 64.0f;
}

void splat_system_set_depth_test(SplatSystem* s, u32 enabled) {
    s->depth_test = enabled ? 1 : 0;
}

void splat_system_resize(SplatSystem* s, u32 width, u32 height) {
    // A zero size, such as that of a minimized window, keeps the current targets, and so does an
    // unchanged size.
    if (!width || !height || (width == s->render_width && height == s->render_height)) return;
    // The new pair first, so that its handles never repeat the old ones'.
    const GpuRenderTarget old_layer = s->layer;
    GpuBuffer old_depth = s->depth_t;
    // splat_make_sized reads the size from the record and overwrites both handles, hence the saved
    // old ones above.
    s->render_width = width, s->render_height = height;
    splat_make_sized(s);
    if (old_layer) gpu_destroy_render_target(old_layer);
    splat_destroy(&old_depth);
}

GpuTexture splat_system_layer_texture(const SplatSystem* s) {
    // The texture belongs to the current layer, so it has to be fetched again after a resize.
    return s->layer ? gpu_get_render_target_color(s->layer, 0) : 0;
}

f32 splat_srgb_to_linear(f32 c) {
    // An input of 0.5 gives about 0.214. Values up to 0.04045, negative ones included, take the
    // linear branch, so powf never gets a negative base.
    return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f);
}

namespace {

void splat_clear_pairs(SplatSystem* s, GpuBuffer target, u32 count, u32 a, u32 b) {
    const u32 block[4] = {count, a, b, 0};
    gpu_buffer_barrier(target, GPU_USE_STORAGE_WRITE);
    splat_compute_bind(s->clear, {}, {target}, block, sizeof block);
    // One group for each 256 pairs begun: 257 pairs take 2 groups.
    gpu_dispatch((count + 255) / 256, 1, 1);
}

}  // namespace

void splat_preprocess_uniforms(const SplatSystem* s, const RendererViewParams* view, const f32 model_view[16],
                               const f32 camera_pos[3], SplatPreprocessUniforms* u) {
    memset(u, 0, sizeof *u);
    const f32* p = view->proj;
    const f32 w = (f32)s->render_width, h = (f32)s->render_height;
    memcpy(u->model_view, model_view, sizeof u->model_view);
    memcpy(u->proj, p, sizeof u->proj);
    // Slopes of the view's left, right, lower and upper edges, taken from the projection. With
    // p[0] = 1, a centered view (p[8] = 0) gives -1 and 1, and p[8] = 0.2 gives -0.8 and 1.2.
    u->tangents[0] = (p[8] - 1.0f) / p[0];
    u->tangents[1] = (p[8] + 1.0f) / p[0];
    u->tangents[2] = (p[9] - 1.0f) / p[5];
    u->tangents[3] = (p[9] + 1.0f) / p[5];
    // Focal lengths in pixels: a scale of 1 at a width of 1920 gives 960.
    u->focal[0] = p[0] * w * 0.5f;
    u->focal[1] = p[5] * h * 0.5f;
    u->size[0] = w, u->size[1] = h;
    memcpy(u->camera_pos, camera_pos, 12);
    const f32* words = s->params.words;
    // The shader's word order differs from that of the parameters: its word 0 is parameter 2 and
    // its word 4 is parameter 6. Parameter 7 is not among them; the layer pass sends it instead.
    const u32 order[7] = {2, 1, 0, 3, 6, 5, 4};
    for (u32 i = 0; i < 7; i++) u->words[i] = words[order[i]];
    u->has_sh = s->has_sh;
    u->srgb_colors = words[8] != 0.0f ? 1 : 0;
    const SplatDofParams* d = &s->dof;
    u->focus_distance = d->focus_distance;
    // The scale stays 0 from the memset when the effect is off or the focus lies within the focal
    // length, where the divisor would be zero or negative. With a focal length of 0.05, f-number
    // 2.8, focus at 2.05 and 1000 pixels of vertical focal length it is 50 / 11.2, about 4.46.
    if (d->enabled && d->focus_distance > d->focal_length)
        u->coc_scale =
            d->focal_length * (p[5] * h * 0.5f) / ((d->focus_distance - d->focal_length) * 2.0f * d->f_number);
    u->max_coc = d->max_coc;
    u->word9 = words[9], u->word10 = words[10];
}

void splat_system_prepare(SplatSystem* s, const RendererViewParams* view) {
    QV_ASSERTF(is_main_thread(), "splat_system_prepare: main thread only");
    if (!s->scene_splats) return;
    f32 now[16];
    mat4_mul(now, view->view_proj, s->model);
    // The old matrix has to be saved before the next line overwrites it. The first prepared frame
    // has no predecessor and uses its own matrix, so it shows no motion.
    memcpy(s->mvp_prev, s->has_prev ? s->mvp : now, sizeof s->mvp_prev);
    memcpy(s->mvp, now, sizeof s->mvp);
    s->has_prev = 1;
    if (s->attached) splat_system_follow_renderer(s);

    f32 inverse[16], camera[3];
    // A model matrix without an inverse is used as it is, so the camera position below still gets
    // defined values.
    if (!mat4_inverse(inverse, s->model)) memcpy(inverse, s->model, sizeof inverse);
    // Moves the camera into the model's space, with the translation in elements 12 to 14. For a
    // model shifted by 5 along x, inverse[12] is -5 and a camera at x = 7 lands at 2.
    for (u32 r = 0; r < 3; r++)
        camera[r] = inverse[r] * view->position[0] + inverse[4 + r] * view->position[1] +
                    inverse[8 + r] * view->position[2] + inverse[12 + r];
    // Has to run before the preprocess pass, which reads the workgroup map and is dispatched with
    // this group count. The last argument is the vertical focal length in pixels, as in
    // splat_preprocess_uniforms.
    const u32 groups = splat_lod_select(s, view, camera, (f32)s->render_height * view->proj[5] * 0.5f);

    // Each pixel starts as the pair 0 and 1.0 (0x3F800000 is the bit pattern of 1.0f): no depth,
    // full transmittance.
    splat_clear_pairs(s, s->depth_t, s->render_width * s->render_height, 0, 0x3F800000u);
    splat_clear_pairs(s, s->counters, 2, 0, 0);
    gpu_buffer_barrier(s->depth_t, GPU_USE_STORAGE_WRITE);
    // The preprocess pass writes the same counters, so the clear has to be finished before it
    // starts.
    gpu_buffer_barrier(s->counters, GPU_USE_STORAGE_WRITE);

    f32 model_view[16];
    mat4_mul(model_view, view->view, s->model);
    SplatPreprocessUniforms u;
    splat_preprocess_uniforms(s, view, model_view, camera, &u);
    // These are the sort's input pair, so the preprocess pass writes its keys and payload straight
    // to where the sort begins.
    const GpuBuffer keys = splat_sort_keys_buffer(&s->sort), payload = splat_sort_payload_buffer(&s->sort);
    for (GpuBuffer b : {s->records, s->chunks, s->sh, s->lod_wg_map}) gpu_buffer_barrier(b, GPU_USE_SHADER_READ);
    for (GpuBuffer b : {s->view_records, keys, payload}) gpu_buffer_barrier(b, GPU_USE_STORAGE_WRITE);
    splat_compute_bind(s->preprocess, {s->records, s->chunks, s->sh, s->lod_wg_map},
                       {s->view_records, keys, payload, s->counters}, &u, sizeof u);
    gpu_dispatch(groups, 1, 1);
    // The sort reads the keys, the payload and the count next, so the writes of the preprocess
    // pass have to be visible by then.
    for (GpuBuffer b : {s->view_records, keys, payload, s->counters}) gpu_buffer_barrier(b, GPU_USE_SHADER_READ);

    // The count comes from the first counter, bounded by the number of splats the LOD selection
    // let through. Sorting all 32 bits takes four passes.
    splat_sort_run_indirect(&s->sort, s->counters, 0, s->lod_selected, 32);

    gpu_buffer_barrier(s->draw_args, GPU_USE_STORAGE_WRITE);
    // The draw arguments are derived from the counters on the GPU, so the CPU never waits to learn
    // how many splats are visible.
    splat_compute_bind(s->indirect_args, {s->counters}, {s->draw_args}, nullptr, 0);
    gpu_dispatch(1, 1, 1);
    gpu_buffer_barrier(s->draw_args, GPU_USE_INDIRECT_ARGUMENTS);
}

void splat_system_draw_layer(SplatSystem* s, const f32 jitter[2], GpuTexture scene_depth) {
    // No pass is begun for an empty scene, so the layer is not cleared and keeps its earlier
    // contents.
    if (!s->scene_splats) return;
    const f32 w = (f32)s->render_width, h = (f32)s->render_height;
    // Converts a jitter in pixels to device units, which span 2 across the target: half a pixel at
    // a width of 1000 becomes 0.001.
    const f32 device[2] = {2.0f * jitter[0] / w, 2.0f * jitter[1] / h};
    splat_system_layer_pass(s, device, scene_depth);
}

void splat_system_layer_pass(SplatSystem* s, const f32 device_jitter[2], GpuTexture scene_depth) {
    const f32 w = (f32)s->render_width, h = (f32)s->render_height;
    const f32 block[12] = {device_jitter[0],   device_jitter[1],   0, 0, w, h, 0, 0, s->params.words[2],
                           s->params.words[3], s->params.words[7], 0};
    // Which of the two pairs holds the output depends on the last sort run, so the buffer is
    // looked up here and not stored.
    const GpuBuffer sorted = splat_sort_result_payload(&s->sort);
    gpu_buffer_barrier(s->view_records, GPU_USE_SHADER_READ);
    gpu_buffer_barrier(sorted, GPU_USE_SHADER_READ);
    gpu_buffer_barrier(s->draw_args, GPU_USE_INDIRECT_ARGUMENTS);
    // The scene's depth when it matches the layer, so that splats behind the scene fail the test.
    const GpuTexture layer_depth = gpu_get_render_target_depth(s->layer);
    GpuTextureInfo info = {};
    const bool copy = scene_depth && gpu_get_texture_info(scene_depth, &info) && info.width == s->render_width &&
                      info.height == s->render_height;
    // The copy has to come before gpu_begin_pass, since the pass then loads this depth in place of
    // clearing it.
    if (copy) gpu_copy_texture(layer_depth, scene_depth);
    GpuPassDesc pass = {};
    pass.render_target = s->layer;
    // With the GREATER test 0 is the farthest depth, so without a scene depth every splat in front
    // of it passes.
    pass.clear_depth = 0.0f;
    pass.load_depth = copy ? 1 : 0;
    if (s->depth_t_mode) gpu_buffer_barrier(s->depth_t, GPU_USE_STORAGE_WRITE);
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(s->depth_t_mode ? s->raster : s->raster_nodepth);
    gpu_apply_uniform_data(0, block, sizeof block);
    GpuBindings b = {};
    b.index_buffer = gpu_handle32(s->quad_indices);
    b.index_format = GPU_INDEX_FORMAT_U16;
    // The third buffer is filled in below in either mode but counts only for the pipeline that
    // uses the depth/transmittance buffer.
    b.storage_buffer_count = s->depth_t_mode ? 3 : 2;
    b.storage_buffers[0] = gpu_handle32(s->view_records);
    b.storage_buffers[1] = gpu_handle32(sorted);
    b.storage_buffers[2] = gpu_handle32(s->depth_t);
    // If the bindings are refused, the draw is skipped but the pass still ends, leaving a cleared
    // layer.
    if (gpu_apply_bindings(&b)) gpu_draw_indexed_indirect(s->draw_args, 0);
    gpu_end_pass();
    // Hands the layer's color and depth over to later passes that sample them.
    gpu_texture_barrier(gpu_get_render_target_color(s->layer, 0), GPU_USE_SHADER_READ);
    gpu_texture_barrier(layer_depth, GPU_USE_SHADER_READ);
    if (s->depth_t_mode) gpu_buffer_barrier(s->depth_t, GPU_USE_SHADER_READ);
}
