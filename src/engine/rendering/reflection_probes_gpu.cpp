// reflection_probes_gpu.cpp: the probes' GPU objects and passes: pipelines, the atlas, scratch
// cube, SH buffer and face target; face captures (background cube, capture-list instances, face
// copy), bakes (mip chain, octahedral prefilter per atlas level, SH, export), loaded captures and
// capture read-back.
#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/decals.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/ibl.h"
#include "engine/rendering/lighting_skybox.h"
#include "engine/rendering/reflection_probes.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_view_pass.h"
#include "lib/image/ktx.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Renders or loads a probe's six cube faces into one scratch cube shared by all probes, then bakes
// that cube into the probe's atlas tile and SH slot. The capture schedule drives two callbacks:
// one draws a face into the face target and copies it to mip 0 of the scratch cube, the other runs
// the bake. Loaded captures skip the drawing, fill the whole of mip 0 in one dispatch and go
// through the same bake. Because the scratch cube holds one capture at a time, a bake must run
// before anything else writes the cube. Each pass moves the textures it writes to storage use and
// back to shader read, the state the next pass expects.
#define TAG "features"
#define PROBE_FORMAT GPU_TEXTURE_FORMAT_RGBA16F

GpuPipelineDesc* gpu_shader_probe_background(void);
GpuComputePipelineDesc* gpu_shader_probe_face_copy(void);
GpuComputePipelineDesc* gpu_shader_env_mip_downsample(void);
GpuComputePipelineDesc* gpu_shader_probe_oct_prefilter(void);
GpuComputePipelineDesc* gpu_shader_probe_sh_project(void);
GpuComputePipelineDesc* gpu_shader_probe_capture_load(void);

// Uniform block of the background draw. The structs here are uploaded byte for byte, so field
// order and padding are part of the shader interface; the asserts pin the total size but would not
// notice two swapped fields.
struct ProbeBackgroundParams {
    f32 inv_view_proj_rot[16];
    f32 scale;
    i32 cubemap_idx;  // in the first pad word: the backend has no push constants
    f32 pad[2];
};
static_assert(sizeof(ProbeBackgroundParams) == 80, "_ProbeBackgroundParams is 80 bytes");

struct ProbeFaceCopyParams {
    f32 view_proj[16];
    f32 capture_pos[3];
    i32 face;
    i32 face_size;
    // Ratio of the exposure at face 0 to the exposure this face was drawn with.
    f32 scale;
    f32 pad[2];
};
static_assert(sizeof(ProbeFaceCopyParams) == 96, "_ProbeFaceCopyParams is 96 bytes");

struct ProbeOctParams {
    i32 tile_origin[2];
    i32 pitch;
    i32 sample_count;
    // Fractions of the tile width, not texels: [0] is the border on one side, [1] the inner square
    // between both borders.
    f32 border_size[2];
    f32 roughness;
    i32 src_face_size;
    i32 direct;
    i32 pad[3];
};
static_assert(sizeof(ProbeOctParams) == 48, "_ProbeOctParams is 48 bytes");

// face_size is the size of mip src_mip, not of mip 0; slot selects the probe's place in the SH
// buffer.
struct ProbeShParams {
    i32 face_size, src_mip, slot, pad;
};

struct ProbeCaptureLoadParams {
    i32 face_size, pad[3];
};

// Compiles from a local copy, so the shared description keeps its own compile_async value. A
// missing description gives handle 0, which the caller reports as failure.
static GpuComputePipeline probe_compute(const GpuComputePipelineDesc* from) {
    if (!from) return 0;
    GpuComputePipelineDesc d = *from;
    d.compile_async = 1;
    return gpu_make_compute_pipeline(&d);
}

// True means that all six handles exist, not that they can be used yet: the compute pipelines may
// still be compiling. If one fails, the others stay in `p` until the release function destroys
// them.
bool reflection_probes_make_pipelines(ReflectionProbes* p) {
    GpuPipelineDesc bg = *gpu_shader_probe_background();
    bg.cull_mode = GPU_CULL_NONE;
    bg.depth_test = bg.depth_write = 0;
    // Depth is neither tested nor written, but the format must still match the face target, whose
    // depth buffer the instances drawn after the background use.
    bg.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    bg.color_attachment_count = 1;
    bg.color_formats[0] = PROBE_FORMAT;
    bg.sample_count = 1;
    p->background_pipeline = gpu_make_pipeline(&bg);
    p->face_copy_pipeline = probe_compute(gpu_shader_probe_face_copy());
    p->downsample_pipeline = probe_compute(gpu_shader_env_mip_downsample());
    p->prefilter_pipeline = probe_compute(gpu_shader_probe_oct_prefilter());
    p->sh_pipeline = probe_compute(gpu_shader_probe_sh_project());
    p->load_pipeline = probe_compute(gpu_shader_probe_capture_load());
    return p->background_pipeline && p->face_copy_pipeline && p->downsample_pipeline && p->prefilter_pipeline &&
           p->sh_pipeline && p->load_pipeline;
}

// Covers only the compute pipelines. The background pipeline has its own check in the face
// capture, since loading and baking do not need it.
bool reflection_probes_pipelines_ready(const ReflectionProbes* p) {
    const GpuComputePipeline compute[] = {p->face_copy_pipeline, p->downsample_pipeline, p->prefilter_pipeline,
                                          p->sh_pipeline, p->load_pipeline};
    for (GpuComputePipeline c : compute)
        if (!c || gpu_compute_pipeline_status(c) != GPU_PIPELINE_READY) return false;
    return true;
}

static GpuTexture probe_storage(u32 kind, u32 size, u32 mips) {
    GpuStorageTextureDesc d = {};
    d.kind = kind;
    d.format = PROBE_FORMAT;
    d.width = d.height = size;
    d.mips = mips;
    return gpu_make_storage_texture(&d);
}

// The atlas handle marks the work as done: once it exists, later calls create nothing and only
// report whether the other three exist as well.
bool reflection_probes_make_targets(ReflectionProbes* p) {
    if (p->atlas) return p->scratch_cube && p->sh_buffer && p->face_target;
    p->atlas = probe_storage(GPU_TEXTURE_KIND_2D, p->atlas_size, p->mips);
    // Between bakes every atlas level rests in shader read. Setting that state here makes it hold
    // for tiles that have not been baked yet too.
    if (p->atlas) gpu_texture_barrier(p->atlas, GPU_USE_SHADER_READ);
    p->scratch_cube = probe_storage(GPU_TEXTURE_KIND_CUBE, p->reflection_size, p->levels);
    // Nine coefficients of 16 bytes per probe: 64 probes take 64 x 144 = 9216 bytes.
    u32 sh_bytes = p->probe_count * 144;
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    void* zeros = arena_push(temp, sh_bytes, 16, 1);
    GpuBufferDesc bd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, sh_bytes, 16, zeros, 1, "reflection probe SH", 0};
    p->sh_buffer = gpu_make_buffer(&bd);
    // The temp scope stays open until the buffer has been made, because the description points at
    // `zeros`.
    temp_scope_end(scope);
    GpuRenderTargetDesc td = {};
    td.label = "reflection probe face";
    td.width = td.height = p->reflection_size;
    td.color_count = 1;
    td.color_formats[0] = PROBE_FORMAT;
    td.needs_depth = 1;
    td.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    p->face_target = gpu_make_render_target(&td);
    return p->atlas && p->scratch_cube && p->sh_buffer && p->face_target;
}

// Thread groups needed to cover n texels at 8 per group, rounded up: 256 gives 32, 12 gives 2 and
// 1 gives 1.
static u32 groups(u32 n) {
    return (n + 7) / 8;
}

// One dispatch of `pipeline` sampling `input` and writing mip `mip` of the storage texture
// `output` (or, with `buffer`, that storage buffer instead), with `params` as its block.
static void probe_dispatch(GpuComputePipeline pipeline, GpuTexture input, GpuTexture output, u32 mip, GpuBuffer buffer,
                           const void* params, u32 bytes, u32 gx, u32 gy, u32 gz) {
    gpu_apply_compute_pipeline(pipeline);
    GpuComputeBindings b = {};
    // With a buffer bound, `output` and `mip` are ignored, which is why the SH pass hands in 0 for
    // both.
    if (buffer) {
        b.uav_buffer_count = 1;
        b.uav_buffers[0] = gpu_handle32(buffer);
    } else {
        b.storage_texture_count = 1;
        b.storage_textures[0] = {gpu_handle32(output), mip};
    }
    b.texture_count = 1;
    b.textures[0] = gpu_handle32(input);
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, params, bytes);
    gpu_dispatch(gx, gy, gz);
}

// ---- Bake ----

void reflection_probes_bake(ReflectionProbes* p, u32 slot) {
    const u32 size = p->reflection_size;
    for (u32 i = 1; i < p->levels; i++) {
        // Mip i is made from mip i - 1, so at size 256 the first round writes 128 px from mip 0.
        // The clamp keeps the size at 1 or more.
        u32 d = size >> i ? size >> i : 1;
        LightingSkyboxDownsampleParams dp = {(i32)d, (i32)i - 1, 0, 0};
        // Source and destination are mips of the same texture, so each needs its own state. This
        // barrier also makes the previous round's writes visible before they are read.
        gpu_texture_barrier_subresource(p->scratch_cube, i - 1, 1, GPU_USE_SHADER_READ);
        gpu_texture_barrier_subresource(p->scratch_cube, i, 1, GPU_USE_STORAGE_WRITE);
        probe_dispatch(p->downsample_pipeline, p->scratch_cube, p->scratch_cube, i, 0, &dp, sizeof dp, groups(d),
                       groups(d), 6);
    }
    // The loop leaves the last mip it wrote in storage use; this returns the whole cube to shader
    // read for the passes below.
    gpu_texture_barrier(p->scratch_cube, GPU_USE_SHADER_READ);

    // Tiles fill the atlas row by row: with 8 tiles per row, slot 10 lands in column 2, row 1.
    u32 column = slot % p->tiles_per_row, row = slot / p->tiles_per_row;
    for (u32 i = 0; i < p->mips; i++) {
        // Tile size and tile origin shrink together from level to level. A 544 texel tile is 272
        // at level 1, so column 2 starts at 1088 on level 0 and at 544 on level 1.
        u32 m = p->tile >> i;
        f32 r = ibl_mip_roughness(i, p->mips);
        ProbeOctParams op = {};
        op.tile_origin[0] = (i32)(column * m);
        op.tile_origin[1] = (i32)(row * m);
        op.pitch = (i32)m;
        op.sample_count = (i32)reflection_probes_level_samples(p->samples, r);
        // The ratio is the same on every level because border and tile shrink alike. A border of
        // 16 in a 544 texel tile gives about 0.029 per side and 0.941 for the inner square.
        op.border_size[0] = (f32)p->border / (f32)p->tile;
        op.border_size[1] = 1.0f - 2.0f * (f32)p->border / (f32)p->tile;
        op.roughness = r;
        op.src_face_size = (i32)size;
        // Set for level 0 alone; the levels after it pass 0.
        op.direct = i == 0 ? 1 : 0;
        // Only this level leaves shader read, and only for the dispatch. The barrier covers the
        // tiles of all probes on the level, not just this one.
        gpu_texture_barrier_subresource(p->atlas, i, 1, GPU_USE_STORAGE_WRITE);
        probe_dispatch(p->prefilter_pipeline, p->scratch_cube, p->atlas, i, 0, &op, sizeof op, groups(m), groups(m), 1);
        gpu_texture_barrier_subresource(p->atlas, i, 1, GPU_USE_SHADER_READ);
    }

    // SH is projected from the first mip of at most 16 px, which keeps the pass to a single group.
    // Size 256 stops at mip 4 (16 px); size 4 stays at mip 0.
    u32 src_mip = 0;
    while ((size >> src_mip) > 16) src_mip++;
    ProbeShParams sp = {(i32)(size >> src_mip), (i32)src_mip, (i32)slot, 0};
    gpu_buffer_barrier(p->sh_buffer, GPU_USE_STORAGE_WRITE);
    probe_dispatch(p->sh_pipeline, p->scratch_cube, 0, 0, p->sh_buffer, &sp, sizeof sp, 1, 1, 1);
    gpu_buffer_barrier(p->sh_buffer, GPU_USE_SHADER_READ);

    ReflectionProbeRecord* rec = &p->records[slot];
    if (p->export_on) {
        // Created at the first bake with export on and then reused by later bakes of the slot. It
        // has as many levels as the scratch cube, since the copy takes the whole texture.
        if (!rec->export_cube) rec->export_cube = probe_storage(GPU_TEXTURE_KIND_CUBE, size, p->levels);
        if (rec->export_cube) {
            gpu_copy_texture(rec->export_cube, p->scratch_cube);
            gpu_texture_barrier(rec->export_cube, GPU_USE_SHADER_READ);
            gpu_texture_barrier(p->scratch_cube, GPU_USE_SHADER_READ);
            // Remembered so that the read-back can refuse a copy recorded in the current frame.
            rec->export_frame = gpu_get_frame_index();
        }
    }
}

// ---- Loaded captures ----

bool reflection_probes_load_captures(ReflectionProbes* p) {
    bool any = false;
    for (u32 i = 0; i < p->probe_count; i++) {
        ReflectionProbeRecord* rec = &p->records[i];
        if (!rec->in_use || !rec->loaded || !gpu_texture_ready(rec->loaded)) continue;
        const u32 size = p->reflection_size;
        gpu_texture_barrier_subresource(p->scratch_cube, 0, 1, GPU_USE_STORAGE_WRITE);
        ProbeCaptureLoadParams lp = {(i32)size, {0, 0, 0}};
        probe_dispatch(p->load_pipeline, rec->loaded, p->scratch_cube, 0, 0, &lp, sizeof lp, groups(size), groups(size),
                       6);
        gpu_texture_barrier(p->scratch_cube, GPU_USE_SHADER_READ);
        rec->start_exposure = rec->loaded_pre_exposure;
        reflection_probes_bake(p, i);
        rec->capture_exposure = rec->start_exposure;
        rec->has_data = 1;
        // The load has overwritten the scratch cube, so faces this probe had already captured are
        // gone and its next capture must start at face 0.
        rec->faces_done = 0;
        gpu_destroy_texture(rec->loaded);
        rec->loaded = 0;
        // Marks the shared state as changed, since this probe now has data.
        p->dirty = 1;
        any = true;
    }
    return any;
}

// Only queues the texture; the tile changes later, when the load pass finds it ready. Returns 1
// once the texture is made and 0 when the probe or the data is refused or the texture cannot be
// made.
u32 reflection_probe_set_capture(ReflectionProbes* p, u64 probe, const void* data, u64 bytes, f32 pre_exposure) {
    ReflectionProbeRecord* rec = reflection_probe_record(p, probe);
    if (!rec) {
        QV_LOG_ERROR(TAG, "renderer_reflection_probe_set_capture: invalid probe");
        return 0;
    }
    // Six faces at 8 bytes per texel: 256 px faces need 256 x 256 x 8 x 6 = 3145728 bytes, and any
    // other size is refused before the record is touched.
    u64 expected = reflection_probes_capture_bytes(p);
    if (!data || bytes != expected) {
        QV_LOG_ERROR(TAG, "renderer_reflection_probe_set_capture: % bytes, the % px faces take %", bytes,
                     p->reflection_size, expected);
        return 0;
    }
    // One capture can wait per probe, so a newer one replaces an older one that was never loaded.
    if (rec->loaded) gpu_destroy_texture(rec->loaded);
    GpuTextureMipsDesc d = {};
    // The faces go in as six layers of an array texture, which the load pass then writes into the
    // cube.
    d.kind = GPU_TEXTURE_KIND_ARRAY;
    d.format = PROBE_FORMAT;
    d.width = d.height = p->reflection_size;
    d.depth_or_layers = 6;
    d.mips = 1;
    d.data = data;
    d.size = bytes;
    d.label = "reflection_probes: loaded capture";
    rec->loaded = gpu_make_texture_mips(&d);
    rec->loaded_pre_exposure = pre_exposure;
    // The loaded data takes the place of any scene capture that was requested or under way for
    // this probe.
    rec->pending = 0;
    rec->faces_done = 0;
    return rec->loaded ? 1u : 0u;
}

u32 reflection_probe_set_capture_ktx(ReflectionProbes* p, u64 probe, const void* ktx, u64 bytes, f32 pre_exposure) {
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    Allocator ta;
    arena_allocator(&ta, temp);
    KtxFile file = {};
    // The order of the tests matters: null and empty input is stopped before the parser runs, and
    // level_count is checked before levels[0] is read. 0x881A is the GL enum for RGBA16F.
    bool ok = ktx && bytes && bytes <= 0xFFFFFFFFull && ktx_read(ktx, bytes, &file, &ta) && file.faces == 6 &&
              file.gl_internal_format == 0x881A && file.level_count >= 1 && file.levels[0].faces == 6;
    u32 result = 0;
    if (!ok) {
        QV_LOG_ERROR(TAG, "renderer_reflection_probe_set_capture_asset: the faces are not an RGBA16F cubemap");
    } else {
        const KtxLevel* l = &file.levels[0];
        // For a cubemap, KTX gives image_size per face, hence the factor of 6. Only level 0 is
        // used; further mips in the file are ignored because the bake builds its own. A face size
        // other than reflection_size fails the byte check in the call.
        result = reflection_probe_set_capture(p, probe, l->data, (u64)l->image_size * 6, pre_exposure);
    }
    // Closed only after the capture has been handed over, since the parsed file was read with the
    // temp allocator.
    temp_scope_end(scope);
    return result;
}

// Needs a bake made with export on in an earlier frame; until then, or when `bytes` is not the
// exact capture size, it returns 0 and writes nothing. The faces land in `dst` one after the other
// in cube order, from mip 0.
u32 reflection_probe_read_capture(ReflectionProbes* p, u64 probe, void* dst, u64 bytes, f32* pre_exposure) {
    ReflectionProbeRecord* rec = reflection_probe_record(p, probe);
    if (!rec || !rec->has_data || !rec->export_cube || rec->export_frame >= gpu_get_frame_index() ||
        bytes != reflection_probes_capture_bytes(p))
        return 0;
    u32 face_bytes = p->reflection_size * p->reflection_size * 8, result = 0;
    for (u32 f = 0; f < 6; f++) {
        result = gpu_read_texture(rec->export_cube, 0, f, (u8*)dst + (u64)f * face_bytes, face_bytes);
        // A failed face ends the read with result 0. Faces before it are already in `dst`, and
        // pre_exposure is still written, so callers must look at the result first.
        if (!result) break;
    }
    if (pre_exposure) *pre_exposure = rec->capture_exposure;
    return result;
}

// ---- Face capture ----

struct ProbeCaptureContext {
    RendererState* renderer;
};

// The face's camera: eye at the capture point looking along the cube face, 90 degrees, square.
static void probe_face_camera(const ReflectionProbes* p, const ReflectionProbeRecord* rec, u32 face, Camera* cam) {
    static const f32 dirs[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    // An up vector must not be parallel to the view direction, so the two Y faces use the Z axis
    // and the other four use -Y.
    static const f32 ups[6][3] = {{0, -1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, -1, 0}, {0, -1, 0}};
    memset(cam, 0, sizeof *cam);
    const RendererReflectionProbeDesc* d = &rec->desc;
    for (u32 k = 0; k < 3; k++) cam->pos[k] = d->position[k] + d->origin_offset[k];
    // The camera looks down its local -Z: the rotation whose +Z is the face's reverse.
    const f32 back[3] = {-dirs[face][0], -dirs[face][1], -dirs[face][2]};
    decal_look_rotation(back, ups[face], cam->rot);
    // Six square views of 90 degrees meet edge to edge and together cover every direction.
    cam->fov = 90.0f;
    cam->near_plane = 0.01f;
    cam->far_plane = reflection_probe_capture_far(d);
    camera_update(cam, p->reflection_size, p->reflection_size);
}

// Takes, for each plane, the box corner furthest along the plane's normal; if even that corner is
// behind, the whole box is outside. For the plane x - 5 >= 0, a box from x = 2 to 4 gives 4 - 5 =
// -1 and is dropped, while one reaching x = 6 gives 1 and is kept. The test is conservative: a box
// near a frustum corner can pass without being visible.
static bool probe_box_in_planes(const f32 (*planes)[4], const f32 mn[3], const f32 mx[3]) {
    for (u32 i = 0; i < 6; i++) {
        const f32* pl = planes[i];
        f32 far_corner = pl[3];
        for (u32 k = 0; k < 3; k++) far_corner += pl[k] * (pl[k] >= 0 ? mx[k] : mn[k]);
        if (far_corner < 0) return false;
    }
    return true;
}

// The instances of the probe's capture lists inside the face's frustum, each once.
static u32 probe_gather(ReflectionProbes* p, RendererState* r, const ReflectionProbeRecord* rec, const Camera* cam,
                        u64* out, u32 capacity, u32* seen, u32 seen_words) {
    // A source cubemap stands in for the scene, so no instances are drawn over it.
    if (rec->desc.source) return 0;
    u32 mask = rec->desc.cull_mask ? rec->desc.cull_mask : 0xFFFFFFFFu, n = 0;
    memset(seen, 0, (u64)seen_words * 4);
    for (u32 bit = 0; bit < REFLECTION_PROBES_LISTS; bit++) {
        const ReflectionProbeCaptureList* list = &p->lists[bit];
        if (!(mask >> bit & 1u) || !list->instances) continue;
        for (u32 i = 0; i < list->count && n < capacity; i++) {
            u64 h = list->instances[i];
            const RendererSubmeshInstance* inst = renderer_get_submesh_instance(r, h);
            // The low 32 bits of the handle are the instance's slot, which indexes the `seen` bit
            // set: slot 70 is bit 6 of word 2.
            u32 slot = (u32)h;
            if (!inst || slot / 32 >= seen_words || (seen[slot / 32] >> (slot & 31) & 1u)) continue;
            // Marked before the frustum test, so an instance found in several lists is tested once
            // even when it is culled.
            seen[slot / 32] |= 1u << (slot & 31);
            if (!probe_box_in_planes(cam->frustum.planes, inst->world_bounds, inst->world_bounds + 3)) continue;
            out[n++] = h;
        }
    }
    return n;
}

// Every return of 0 comes before anything is drawn or stored in the record, so the schedule can
// simply ask for the same face again next frame.
static u32 probe_capture_face(ReflectionProbes* p, u32 slot, u32 face, void* user) {
    RendererState* r = ((ProbeCaptureContext*)user)->renderer;
    ReflectionProbeRecord* rec = &p->records[slot];
    const RendererReflectionProbeDesc* d = &rec->desc;
    bool bg_ready = p->background_pipeline && gpu_pipeline_status(p->background_pipeline) == GPU_PIPELINE_READY;
    // With a source, the background draw is the whole content of the face, so both its texture and
    // its pipeline must be ready.
    if (d->source && (!gpu_texture_ready(d->source) || !bg_ready)) return 0;
    Camera cam;
    probe_face_camera(p, rec, face, &cam);
    RendererViewParams view;
    view_params_from_camera(&view, &cam, cam.proj, (i32)p->reflection_size, (i32)p->reflection_size, 1, nullptr);

    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    u32 capacity = 0;
    // The sum over all lists is an upper bound for any cull mask, so the gather cannot run out of
    // room.
    for (const ReflectionProbeCaptureList& l : p->lists) capacity += l.count;
    // One bit per slot, with the division rounded up by the extra word: 100 slots give 100 / 32 +
    // 1 = 4 words. The extra word also keeps the array non-empty when there are no instances.
    u32 seen_words = (r->instances ? r->instances->records.slot_count : 0) / 32 + 1;
    u64* list = arena_push_array(temp, u64, capacity + 1);
    u32* seen = arena_push_array(temp, u32, seen_words);
    u32 count = probe_gather(p, r, rec, &cam, list, capacity, seen, seen_words);
    RendererPassLayout layout = {};
    layout.color_count = 1;
    layout.color_formats[0] = PROBE_FORMAT;
    layout.sample_count = 1;
    layout.depth = 1;
    layout.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    RendererDrawInstancesDesc dd = {};
    dd.view = &view;
    dd.instances = list;
    dd.count = count;
    dd.no_shadows = d->enable_shadows ? 0u : 1u;
    if (count && !renderer_draw_instances_ready(r, &layout, &dd)) {
        temp_scope_end(scope);
        return 0;
    }
    f32 g = renderer_exposure(r);
    // Face 0 fixes the exposure of the whole capture. Faces may be spread over several frames, and
    // later ones are rescaled to this value.
    if (face == 0) rec->start_exposure = g;

    GpuPassDesc pass = {};
    pass.render_target = p->face_target;
    // The clear is black with alpha 1, which is what remains wherever neither a background nor an
    // instance covers the face.
    pass.clear_color[3] = 1.0f;
    renderer_begin_view_pass(r, &pass, &layout);
    GpuTexture cube = 0;
    f32 intensity = 0.0f;
    if (d->source) {
        cube = d->source;
        // A source is scaled by its own intensity, the environment by its specular intensity.
        // Interior probes take neither and keep the clear color.
        intensity = d->source_intensity;
    } else if (!d->interior) {
        RendererEnvironmentIbl env = renderer_environment_ibl(r);
        cube = env.cubemap;
        intensity = env.specular_intensity;
    }
    if (cube && gpu_texture_ready(cube) && bg_ready) {
        ProbeBackgroundParams bp = {};
        f32 rot_view[16];
        memcpy(rot_view, cam.view, sizeof rot_view);
        // Dropping the translation leaves only the rotation, so the background depends on
        // direction and not on where the probe stands.
        rot_view[12] = rot_view[13] = rot_view[14] = 0.0f;
        inverse_rotation_view_proj(bp.inv_view_proj_rot, cam.proj, rot_view);
        bp.scale = intensity * g;
        bp.cubemap_idx = (i32)gpu_get_texture_srv_index(cube);
        gpu_apply_pipeline(p->background_pipeline);
        gpu_apply_uniform_data(0, &bp, sizeof bp);
        // Drawn before the instances: it writes no depth, so they cover it wherever they are.
        gpu_draw(3, 1);
    }
    if (count) renderer_draw_instances(r, &dd);
    renderer_end_view_pass(r);
    temp_scope_end(scope);

    GpuTexture color = gpu_get_render_target_color(p->face_target, 0);
    gpu_texture_barrier(color, GPU_USE_SHADER_READ);
    // Only mip 0 is written here; the bake fills the other mips once the faces are complete.
    gpu_texture_barrier_subresource(p->scratch_cube, 0, 1, GPU_USE_STORAGE_WRITE);
    ProbeFaceCopyParams fp = {};
    memcpy(fp.view_proj, cam.view_proj, sizeof fp.view_proj);
    memcpy(fp.capture_pos, cam.pos, sizeof fp.capture_pos);
    fp.face = (i32)face;
    fp.face_size = (i32)p->reflection_size;
    // The face was drawn with exposure g and is stored as if drawn with start_exposure. If face 0
    // saw 2.0 and this face sees 4.0, the scale is 0.5, so no seam appears between faces from
    // different frames. The lower bound on g avoids a division by zero.
    fp.scale = rec->start_exposure / fmaxf(g, 1e-30f);
    probe_dispatch(p->face_copy_pipeline, color, p->scratch_cube, 0, 0, &fp, sizeof fp, groups(p->reflection_size),
                   groups(p->reflection_size), 1);
    gpu_texture_barrier(p->scratch_cube, GPU_USE_SHADER_READ);
    return 1;
}

static void probe_bake_slot(ReflectionProbes* p, u32 slot, void*) {
    reflection_probes_bake(p, slot);
}

// The context lives on the stack, which is enough because the schedule runs both callbacks before
// it returns.
void reflection_probes_capture(ReflectionProbes* p, RendererState* r) {
    ProbeCaptureContext ctx = {r};
    ReflectionProbeWork w = {probe_capture_face, probe_bake_slot, &ctx};
    reflection_probes_schedule(p, &w);
}

// Walks every record, including slots not in use, as an export cube may remain in any of them.
// Handles are zeroed after being destroyed, so a second call does nothing, and the cleared atlas
// handle lets the targets be made again.
void reflection_probes_release(ReflectionProbes* p) {
    for (ReflectionProbeRecord& rec : p->records) {
        if (rec.loaded) gpu_destroy_texture(rec.loaded);
        if (rec.export_cube) gpu_destroy_texture(rec.export_cube);
        rec.loaded = rec.export_cube = 0;
    }
    if (p->atlas) gpu_destroy_texture(p->atlas);
    if (p->scratch_cube) gpu_destroy_texture(p->scratch_cube);
    if (p->sh_buffer) gpu_destroy_buffer(p->sh_buffer);
    if (p->face_target) gpu_destroy_render_target(p->face_target);
    if (p->background_pipeline) gpu_destroy_pipeline(p->background_pipeline);
    const GpuComputePipeline compute[] = {p->face_copy_pipeline, p->downsample_pipeline, p->prefilter_pipeline,
                                          p->sh_pipeline, p->load_pipeline};
    for (GpuComputePipeline c : compute)
        if (c) gpu_destroy_compute_pipeline(c);
    p->atlas = p->scratch_cube = 0;
    p->sh_buffer = 0;
    p->face_target = 0;
    p->background_pipeline = 0;
    p->face_copy_pipeline = p->downsample_pipeline = p->prefilter_pipeline = p->sh_pipeline = p->load_pipeline = 0;
}
