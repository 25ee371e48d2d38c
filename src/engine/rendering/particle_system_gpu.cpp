// particle_system_gpu.cpp: the particle system's shared programs, textures and pipeline caches,
// the frame update, drawing (attached and standalone) and the counters' debug readback.
#include "engine/rendering/particle_system_gpu.h"

#include <math.h>
#include <string.h>

#include <initializer_list>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/features/atmosphere.h"
#include "engine/rendering/features/clouds.h"
#include "engine/rendering/features/height_fog.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_accessors.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_draw_lists.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_sample_count.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view_pass.h"
#include "lib/checksum.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

#define PARTICLE_TAG "rendering"

GpuComputePipelineDesc* gpu_shader_particle_emit(void);
GpuComputePipelineDesc* gpu_shader_particle_kickoff(void);
GpuComputePipelineDesc* gpu_shader_particle_cull(void);
GpuComputePipelineDesc* gpu_shader_particle_finish(void);

// ---- System ----

GpuComputePipeline particle_make_compute_pipeline(const ParticleSystem* system, const GpuComputePipelineDesc* desc) {
    GpuComputePipelineDesc d = *desc;
    // Background compilation is used only with a renderer attached at creation, because only then
    // do the readiness checks below poll pipeline status. A standalone system compiles in place
    // and can draw in its first frame.
    d.compile_async = system->gpu && system->gpu->renderer ? 1u : 0u;
    return gpu_make_compute_pipeline(&d);
}

void particle_system_gpu_create(ParticleSystem* system, const ParticleSystemInitDesc* desc) {
    ParticleSystemGpu* g = arena_push_type(system->arena, ParticleSystemGpu);
    memset(g, 0, sizeof *g);
    // The pointer is stored before any pipeline is made, because particle_make_compute_pipeline
    // looks through system->gpu to find the renderer and choose async or blocking compilation.
    system->gpu = g;
    g->renderer = desc->renderer;
    g->target = desc->target;
    // A zero in the descriptor means one sample, and likewise one pipeline kind on the next line.
    g->sample_count = desc->sample_count ? desc->sample_count : 1;
    g->pipeline_kinds = desc->pipeline_kinds ? desc->pipeline_kinds : 1;
    g->shared.emit = particle_make_compute_pipeline(system, gpu_shader_particle_emit());
    g->shared.kickoff = particle_make_compute_pipeline(system, gpu_shader_particle_kickoff());
    g->shared.cull = particle_make_compute_pipeline(system, gpu_shader_particle_cull());
    g->shared.finish = particle_make_compute_pipeline(system, gpu_shader_particle_finish());
    const u32 white = 0xFFFFFFFFu;
    g->white = gpu_make_texture_rgba8(1, 1, &white, 1);
    const u16 zero = 0;
    GpuTextureMipsDesc z = {};
    z.format = GPU_TEXTURE_FORMAT_R16F;
    z.width = z.height = 1;
    z.data = &zero;
    z.size = sizeof zero;
    z.label = "particle: zero height";
    g->zero_height = gpu_make_texture_mips(&z);
    // Both caches are sized once from the material capacity and do not grow. Each material can ask
    // for one simulation program and up to three render forms (plain, fog, fog with clouds), so 64
    // materials give 64 simulation entries and 192 render entries.
    u32 materials = (u32)system->materials.capacity;
    g->sim_capacity = materials;
    g->sim_cache = arena_push_array(system->arena, ParticleSimCacheEntry, materials);
    g->render_capacity = 3 * materials;
    g->render_cache = arena_push_array(system->arena, ParticleRenderCacheEntry, 3 * materials);
}

// Releases GPU objects only; the struct, the caches and the stored descriptors live in the
// system's arena. Materials share pipelines through the caches, so walking the caches rather than
// the materials destroys each one once. Clearing system->gpu at the end makes later update and
// draw calls return early.
void particle_system_gpu_destroy(ParticleSystem* system) {
    ParticleSystemGpu* g = system->gpu;
    if (!g) return;
    if (g->debug_readback) gpu_destroy_buffer(g->debug_readback);
    for (u32 i = 0; i < g->sim_count; i++) gpu_destroy_compute_pipeline(g->sim_cache[i].pipeline);
    for (u32 i = 0; i < g->render_count; i++) {
        gpu_destroy_pipeline(g->render_cache[i].pipeline);
        // A pending pipeline exists only between the prepare stage of a sample-count switch and
        // its commit or cancel, so teardown in that window has two pipelines to release for the
        // entry.
        if (g->render_cache[i].pending) gpu_destroy_pipeline(g->render_cache[i].pending);
    }
    for (GpuComputePipeline p : {g->shared.emit, g->shared.kickoff, g->shared.cull, g->shared.finish}) {
        if (p) gpu_destroy_compute_pipeline(p);
    }
    gpu_destroy_texture(g->white);
    gpu_destroy_texture(g->zero_height);
    particle_texture_cache_destroy(g);
    system->gpu = nullptr;
}

// ---- Pipelines ----

static GpuComputePipeline sim_pipeline(ParticleSystem* system, const GpuComputePipelineDesc* desc) {
    ParticleSystemGpu* g = system->gpu;
    // The hash of the name is the whole cache key, so two descriptors with the same name share
    // whichever pipeline was made first. Different programs therefore need different names.
    u32 hash = fnv1a32_cstr(desc->name ? desc->name : "");
    for (u32 i = 0; i < g->sim_count; i++) {
        if (g->sim_cache[i].name_hash == hash) return g->sim_cache[i].pipeline;
    }
    // The limit is tested before the pipeline is made, so a refused program leaves nothing to
    // release.
    if (g->sim_count == g->sim_capacity) {
        QV_LOG_ERROR(PARTICLE_TAG,
                     "particle_material_create: % simulation shaders cached; % refused - raise "
                     "ParticleSystemInitDesc.max_materials",
                     g->sim_count, desc->name ? desc->name : "?");
        return 0;
    }
    GpuComputePipeline p = particle_make_compute_pipeline(system, desc);
    // A failed creation is not cached, so the next material that asks for the same name tries
    // again.
    if (p) g->sim_cache[g->sim_count++] = {hash, p};
    return p;
}

// A stored render descriptor finished for this system's pass (the renderer's transparent pass,
// or the standalone target) and made.
static GpuPipeline make_render_pipeline(const ParticleSystemGpu* g, const GpuPipelineDesc* stored) {
    GpuPipelineDesc d = *stored;
    // The count comes from the system and not from the stored descriptor, which is how
    // sample_count_changed gets a pipeline for a new count by changing g->sample_count around this
    // call.
    d.sample_count = g->sample_count;
    if (g->renderer) {
        renderer_pipeline_targets(g->renderer, RENDERER_PHASE_HDR_TRANSPARENT, &d);
        // Set after the renderer has filled in its targets, so particles in the transparent pass
        // leave depth unwritten whatever the material's descriptor asked for.
        d.depth_write = 0;
    } else if (g->target) {
        d.color_attachment_count = 1;
        d.color_formats[0] = gpu_get_render_target_format(g->target, 0);
        d.no_depth = gpu_get_render_target_depth(g->target) ? 0u : 1u;
        // A target without a depth attachment has nothing to test against, so the test is switched
        // off along with it.
        if (d.no_depth) d.depth_test = 0;
    }
    d.compile_async = g->renderer ? 1u : 0u;
    return gpu_make_pipeline(&d);
}

static GpuPipeline render_pipeline(ParticleSystem* system, const GpuPipelineDesc* desc) {
    ParticleSystemGpu* g = system->gpu;
    const char* name = desc->name ? desc->name : "?";
    u32 hash = fnv1a32_cstr(desc->name ? desc->name : "");
    for (u32 i = 0; i < g->render_count; i++) {
        if (g->render_cache[i].name_hash == hash) return g->render_cache[i].pipeline;
    }
    if (g->render_count == g->render_capacity) {
        QV_LOG_ERROR(PARTICLE_TAG,
                     "particle_material_create: % render pipelines cached; % refused - raise "
                     "ParticleSystemInitDesc.max_materials",
                     g->render_count, name);
        return 0;
    }
    if (g->renderer && renderer_view_count(g->renderer) >= 2) {
        // This copy is a probe: the renderer's target setup is applied to it just to see whether
        // the result uses a view index. The caller's descriptor stays untouched, and a program
        // that fails the test is refused before anything is stored.
        GpuPipelineDesc d = *desc;
        renderer_pipeline_targets(g->renderer, RENDERER_PHASE_HDR_TRANSPARENT, &d);
        if (!d.uses_view_index) {
            QV_LOG_ERROR(PARTICLE_TAG,
                         "particle_material_create: % has no multiview twin (declare @stereo); not drawn in stereo",
                         name);
            return 0;
        }
    }
    // The descriptor is kept as it was before the pass targets were applied, so a sample-count
    // switch can run make_render_pipeline on it again. The struct copy is shallow, so the name is
    // duplicated into the arena separately and does not depend on the caller's string.
    GpuPipelineDesc* stored = arena_push_type(system->arena, GpuPipelineDesc);
    *stored = *desc;
    u32 len = (u32)strlen(name);
    char* copy = (char*)arena_push(system->arena, len + 1, 1, 0);
    memcpy(copy, name, len + 1);
    stored->name = copy;
    GpuPipeline p = make_render_pipeline(g, stored);
    if (p) g->render_cache[g->render_count++] = {hash, p, stored, 0};
    return p;
}

// A sample-count switch: prepare builds every cached render pipeline again for the new count,
// commit swaps them into the materials, cancel drops them.
static int sample_count_changed(RendererState* r, u32 stage, u32 count, void* user) {
    ParticleSystem* s = (ParticleSystem*)user;
    ParticleSystemGpu* g = s->gpu;
    if (!g) return 1;
    // make_render_pipeline reads g->sample_count, so the new count is put there while building and
    // the old one restored unless this is a commit. Going from 1 to 4, prepare sets 4, builds the
    // pending pipelines and returns to 1; commit sets 4 and leaves it.
    const u32 live = g->sample_count;
    if (stage != RENDERER_SAMPLE_COUNT_CANCEL) g->sample_count = count;
    for (u32 i = 0; i < g->render_count; i++) {
        ParticleRenderCacheEntry* e = &g->render_cache[i];
        // Prepare and cancel both drop a leftover pending pipeline first, so a second prepare
        // without a commit between them does not leak the earlier one.
        if (stage != RENDERER_SAMPLE_COUNT_COMMIT && e->pending) {
            gpu_destroy_pipeline(e->pending);
            e->pending = 0;
        }
        if (stage == RENDERER_SAMPLE_COUNT_PREPARE) {
            e->pending = make_render_pipeline(g, e->desc);
            renderer_sample_count_wait(r, e->pending);
        } else if (stage == RENDERER_SAMPLE_COUNT_COMMIT) {
            // Commit normally takes the prepared pipeline, and builds one on the spot if the entry
            // has none pending.
            GpuPipeline next = e->pending ? e->pending : make_render_pipeline(g, e->desc);
            // Materials hold copies of the pipeline handle, not pointers into the cache. Every
            // variant equal to the old handle must be repointed before that pipeline is destroyed
            // below, or a draw would use a dead handle.
            for (u32 m = 0; m < s->materials.count; m++) {
                ParticleMaterial* mat = particle_material_get(s, handle_array_handle_at(&s->materials, m));
                if (!mat->gpu) continue;
                for (ParticleRenderVariant& v : mat->gpu->variants) {
                    if (v.pipeline == e->pipeline) v.pipeline = next;
                }
            }
            gpu_destroy_pipeline(e->pipeline);
            e->pipeline = next;
            e->pending = 0;
        }
    }
    // Outside a commit the live pipelines keep the count they were made for.
    if (stage != RENDERER_SAMPLE_COUNT_COMMIT) g->sample_count = live;
    return 1;
}

// Finds the binding of a uniform block by the hash of its name. 0xFFFFFFFF means the shader does
// not declare the block, and the draw loop tests for that value before binding.
static u32 uniform_slot(const GpuPipelineDesc* desc, const char* block) {
    u32 hash = fnv1a32_cstr(block);
    for (u32 i = 0; i < desc->uniform_blocks.count; i++) {
        if (desc->uniform_blocks.items[i].name_hash == hash) return desc->uniform_blocks.items[i].binding;
    }
    return 0xFFFFFFFFu;
}

// Gives a material its GPU pool and its render variants. The shared programs are copied by value
// and only the simulation slot differs per material. If the pool cannot be created the function
// stops before touching m->gpu.
void particle_material_gpu_init(ParticleSystem* system, u64 material, const ParticleMaterialDesc* desc) {
    ParticlePoolPrograms programs = system->gpu->shared;
    programs.sim = desc->sim ? sim_pipeline(system, desc->sim) : 0;
    if (!particle_pool_gpu_create(system, material, &programs, 0)) return;
    ParticlePoolGpu* g = particle_material_get(system, material)->gpu;
    // Variants start with no pipeline and no uniform slots, so an early return below still leaves
    // entries the draw loop can test and skip.
    for (ParticleRenderVariant& v : g->variants) v = {0, 0xFFFFFFFFu, 0xFFFFFFFFu};
    if (!desc->render) return;
    g->variants[0].pipeline = render_pipeline(system, desc->render);
    // The fog forms draw only with a renderer, whose blocks they read.
    if (!system->gpu->renderer || !desc->fog || !desc->fog_clouds) return;
    // The order matters: these become variants 1 and 2, the same numbers particle_fog_variant
    // returns.
    const GpuPipelineDesc* forms[2] = {desc->fog, desc->fog_clouds};
    for (u32 i = 0; i < 2; i++) {
        GpuPipelineDesc d = *forms[i];
        const GpuPipelineDesc* r = desc->render;
        // The fog forms supply their own shaders but take blending, culling, depth and bias state
        // from the plain form, so a material does not change how it composites when the draw
        // switches variant.
        d.primitive = r->primitive;
        d.cull_mode = r->cull_mode;
        d.face_winding = r->face_winding;
        d.depth_compare = r->depth_compare;
        d.blend = r->blend;
        d.independent_blend = r->independent_blend;
        memcpy(d.blend_attachments, r->blend_attachments, sizeof d.blend_attachments);
        memcpy(d.color_write_mask, r->color_write_mask, sizeof d.color_write_mask);
        d.depth_test = r->depth_test;
        d.depth_write = r->depth_write;
        d.depth_clip_disable = r->depth_clip_disable;
        d.depth_bias = r->depth_bias;
        d.slope_scaled_depth_bias = r->slope_scaled_depth_bias;
        g->variants[1 + i] = {render_pipeline(system, &d), uniform_slot(&d, "_SceneParams"),
                              uniform_slot(&d, "_QvLighting")};
    }
}

// A status of 1 means ready, while pipelines_pending treats 0 as still compiling. Any other value
// counts as neither, so such a pipeline is not used and does not keep the system busy.
bool particle_compute_ready(GpuComputePipeline pipeline) {
    return gpu_compute_pipeline_status(pipeline) == 1;
}

bool particle_system_pipelines_ready(const ParticleSystem* system) {
    const ParticleSystemGpu* g = system->gpu;
    return g && particle_compute_ready(g->shared.emit) && particle_compute_ready(g->shared.kickoff) &&
           particle_compute_ready(g->shared.cull) && particle_compute_ready(g->shared.finish);
}

// Only the plain variant is required here. A fog form may still be compiling when this returns
// true, so the draw loop checks the status of the variant it picked.
bool particle_material_pipelines_ready(const ParticleSystem* system, const ParticleMaterial* m) {
    if (!system->gpu || !m->gpu) return false;
    // Without a renderer the pipelines were compiled in place, so there is no status to wait for.
    if (!system->gpu->renderer) return true;
    return particle_system_pipelines_ready(system) && particle_compute_ready(m->gpu->programs.sim) &&
           gpu_pipeline_status(m->gpu->variants[0].pipeline) == 1;
}

// Installed as the feature's busy callback; it reports 1 while any shared or cached pipeline is
// still compiling. A standalone system reports 0 because it compiles nothing in the background.
static int pipelines_pending(void* user) {
    const ParticleSystem* s = (const ParticleSystem*)user;
    const ParticleSystemGpu* g = s->gpu;
    if (!g || !g->renderer) return 0;
    for (GpuComputePipeline p : {g->shared.emit, g->shared.kickoff, g->shared.cull, g->shared.finish}) {
        if (gpu_compute_pipeline_status(p) == 0) return 1;
    }
    for (u32 i = 0; i < g->sim_count; i++) {
        if (gpu_compute_pipeline_status(g->sim_cache[i].pipeline) == 0) return 1;
    }
    for (u32 i = 0; i < g->render_count; i++) {
        if (gpu_pipeline_status(g->render_cache[i].pipeline) == 0) return 1;
    }
    return 0;
}

// ---- Frame ----

void particle_camera_axes(const f32 rot[4], f32 right[3], f32 up[3]) {
    // The quaternion is normalised first, so one that has drifted in length still gives unit axes.
    // A zero quaternion leaves x, y, z and w at 0, which yields right (1,0,0) and up (0,1,0)
    // instead of a division by zero. A quarter turn about z, (0,0,0.707,0.707), gives right
    // (0,1,0) and up (-1,0,0).
    f32 len = sqrtf(rot[0] * rot[0] + rot[1] * rot[1] + rot[2] * rot[2] + rot[3] * rot[3]);
    f32 x = 0, y = 0, z = 0, w = 0;
    if (len > 0) {
        x = rot[0] / len, y = rot[1] / len, z = rot[2] / len, w = rot[3] / len;
    }
    right[0] = 1 - 2 * (y * y + z * z);
    right[1] = 2 * (x * y + w * z);
    right[2] = 2 * (x * z - w * y);
    up[0] = 2 * (x * y - w * z);
    up[1] = 1 - 2 * (x * x + z * z);
    up[2] = 2 * (y * z + w * x);
}

void particle_material_simulate(ParticleSystem* system, u64 material, const ParticleFrameDesc* frame,
                                const Frustum* frustum) {
    ParticlePoolFrame pf = {};
    pf.dt = frame->dt;
    pf.camera = frame->camera;
    particle_pool_gpu_step(system, material, &pf, frustum);
}

// Whether a frame has anything to do: an emitter, or a material whose particles may still live
// after the last emitter went (a retired emitter's particles run out their lives).
static bool particle_system_busy(const ParticleSystem* system) {
    if (system->emitters.count) return true;
    for (u32 i = 0; i < system->materials.count; i++) {
        const ParticleMaterial* m = (const ParticleMaterial*)system->materials.items + i;
        if (m->gpu && m->slot_count && !particle_material_is_idle(m)) return true;
    }
    return false;
}

// Runs in two passes over the materials: the first counts and uploads new particles, the second
// simulates, with burst compaction between them. It does nothing off the main thread.
void particle_system_update(ParticleSystem* system, const ParticleFrameDesc* frame) {
    if (!system || !system->gpu || !is_main_thread()) return;
    if (particle_system_busy(system)) {
        particle_system_tick_pending_bursts(system, frame->dt);
        Frustum frustum;
        camera_frustum(&frame->camera, &frustum);
        Arena* temp = thread_temp_arena();
        // The emission data is built in the temp arena, so the scope has to stay open until the
        // uploads in the loop have consumed it.
        TempScope scope = temp_scope_begin(temp);
        for (u32 i = 0; i < system->materials.count; i++) {
            u64 h = handle_array_handle_at(&system->materials, i);
            ParticleMaterial* m = particle_material_get(system, h);
            // Cleared before the skip below, so a material that is passed over does not carry last
            // frame's count along.
            m->emit_count = 0;
            if (m->slot_count == 0 || !particle_material_pipelines_ready(system, m)) continue;
            ParticleFrameEmission emission = {};
            particle_material_account(system, h, frame->dt, temp, &emission);
            particle_pool_gpu_upload_emission(system, h, &emission);
        }
        particle_system_compact_bursts(system);
        for (u32 i = 0; i < system->materials.count; i++) {
            u64 h = handle_array_handle_at(&system->materials, i);
            ParticleMaterial* m = particle_material_get(system, h);
            if (!particle_material_pipelines_ready(system, m) || particle_material_is_idle(m)) continue;
            particle_material_simulate(system, h, frame, &frustum);
            // The two countdowns run one after the other, and the frame allowance starts only once
            // the time is used up. With dt 0.016, sim_time_left 0.03 and keep_frames 2, two frames
            // take the time to -0.002 and the next two take keep_frames to 0, if nothing refills
            // them.
            if (m->sim_time_left > 0) {
                m->sim_time_left -= frame->dt;
            } else if (m->keep_frames > 0) {
                m->keep_frames--;
            }
        }
        temp_scope_end(scope);
    }
    // Runs outside the busy test, so retired entries keep ageing when there is nothing to
    // simulate.
    particle_system_tick_retired(system, frame->dt);
}

// ---- Drawing ----

void particle_render_params_fill(ParticleRenderParams out[2], const f32* view_projs, u32 view_count, const f32 right[3],
                                 const f32 up[3], const ParticleDepthInfo* depth) {
    // Both entries are always filled. With a view_count of 1 the second repeats the first matrix,
    // so the caller needs to supply only 16 floats and the shader can index either entry.
    for (u32 v = 0; v < 2; v++) {
        ParticleRenderParams* p = &out[v];
        memset(p, 0, sizeof *p);
        memcpy(p->view_proj, &view_projs[16 * (v < view_count ? v : 0)], 64);
        memcpy(p->camera_right, right, 12);
        memcpy(p->camera_up, up, 12);
        if (depth) {
            p->near_plane = depth->near_plane[v];
            p->far_plane = depth->far_plane[v];
            p->scene_depth_idx = depth->scene_depth_idx;
            // A zero viewport size gives 0 rather than a division by zero; a width of 1920 gives
            // about 0.00052.
            p->inv_viewport[0] = depth->width ? 1.0f / (f32)depth->width : 0.0f;
            p->inv_viewport[1] = depth->height ? 1.0f / (f32)depth->height : 0.0f;
        } else {
            p->near_plane = 0.1f;
            p->far_plane = 1000.0f;
            // Marks that there is no scene depth texture to sample. The near and far planes above
            // are plain defaults for this case, and inv_viewport stays 0 from the memset.
            p->scene_depth_idx = 0xFFFFFFFFu;
        }
    }
}

// Picks the variant index from the packed lighting block: 2 for fog with clouds, 1 for fog or
// aerial perspective, 0 for neither. The parts are copied out of the raw bytes, so the block needs
// no particular alignment.
u32 particle_fog_variant(const u8* lighting) {
    FogInput fog;
    AtmosphereAerialInput aerial;
    CloudsUniforms clouds;
    memcpy(&fog, lighting, sizeof fog);
    memcpy(&aerial, lighting + PARTICLE_LIGHTING_AERIAL, sizeof aerial);
    memcpy(&clouds, lighting + PARTICLE_LIGHTING_CLOUDS, sizeof clouds);
    // Clouds are tested first, so they win even when fog or aerial perspective is also on.
    if (clouds.mode == 2 && clouds.lit_apply) return 2;
    return fog.mode != 0 || aerial.enabled != 0 ? 1 : 0;
}

void particle_system_draw(ParticleSystem* system, const f32* view_projs, u32 view_count, const f32 right[3],
                          const f32 up[3], const ParticleDepthInfo* depth) {
    if (!system || !system->gpu || !is_main_thread() || !particle_system_busy(system)) return;
    ParticleRenderParams params[2];
    particle_render_params_fill(params, view_projs, view_count, right, up, depth);
    GpuPipeline last = 0;
    RendererState* r = system->gpu->renderer;
    u32 wanted = 0;
    if (depth && depth->renderer) {
        renderer_lighting_block(depth->renderer);  // assembles this frame's lighting parts
        wanted = particle_fog_variant(depth->renderer->lighting);
    }
    GpuBuffer materials = particle_material_data_handle(system);
    for (u32 i = 0; i < system->materials.count; i++) {
        ParticleMaterial* m = particle_material_get(system, handle_array_handle_at(&system->materials, i));
        if (!m->gpu || m->slot_count == 0) continue;
        // Falls back to the plain form when the material has no pipeline for the wanted variant,
        // for example because it supplied no fog shaders.
        const ParticleRenderVariant* v = &m->gpu->variants[m->gpu->variants[wanted].pipeline ? wanted : 0];
        if (!v->pipeline || !particle_material_pipelines_ready(system, m) || particle_material_is_idle(m)) continue;
        // With a renderer, a chosen fog form that is still compiling skips the material for this
        // frame; it does not fall back to the plain form.
        if (r && gpu_pipeline_status(v->pipeline) != 1) continue;
        // Neighbouring materials that share a pipeline also share its uniforms, so both are
        // applied only when the pipeline changes. The parameters are the same for the whole call.
        if (v->pipeline != last) {
            gpu_apply_pipeline(v->pipeline);
            gpu_apply_uniform_data(0, params, sizeof params);
            if (r && v->scene_slot != 0xFFFFFFFFu) {
                const GpuUniformRef scene = renderer_scene_params_buffer(r);
                gpu_apply_uniforms(v->scene_slot, &scene);
                if (v->lighting_slot != 0xFFFFFFFFu) renderer_apply_lighting_block(r, v->lighting_slot);
            }
            last = v->pipeline;
        }
        GpuBindings b;
        memset(&b, 0, sizeof b);
        // The order fixes the storage slots the shaders see: the visible list at 0, the particles
        // at 1 and the shared material data at 2.
        b.storage_buffers[b.storage_buffer_count++] = gpu_handle32(m->gpu->visible);
        b.storage_buffers[b.storage_buffer_count++] = gpu_handle32(m->gpu->particles);
        b.storage_buffers[b.storage_buffer_count++] = gpu_handle32(materials);
        if (!gpu_apply_bindings(&b)) continue;
        // Material data for the whole system sits in one buffer, and this offset tells the shader
        // which part belongs to the current draw.
        const u32 material_offset = m->data_offset;
        gpu_set_push_constants(&material_offset, sizeof material_offset);
        // The counts come from a GPU buffer, so culling results drive the draw without being read
        // back to the CPU.
        gpu_draw_indirect(m->gpu->draw_args, 0);
    }
}

// Draws one view with no depth information, which also means no soft-fade depth and only the plain
// variant.
void particle_system_draw_axes(ParticleSystem* system, const f32 view_proj[16], const f32 right[3], const f32 up[3]) {
    particle_system_draw(system, view_proj, 1, right, up, nullptr);
}

void particle_system_draw_camera(ParticleSystem* system, const Camera* camera) {
    f32 right[3], up[3];
    particle_camera_axes(camera->rot, right, up);
    particle_system_draw_axes(system, camera->view_proj, right, up);
}

// The standalone path: simulate, then draw into the system's own target. An idle system returns
// before the pass begins, so the target is neither cleared nor drawn to.
void particle_system_render(ParticleSystem* system, const ParticleFrameDesc* frame) {
    if (!system || !system->gpu || !is_main_thread() || !particle_system_busy(system)) return;
    // The update dispatches compute work, which cannot be recorded inside a render pass, so it has
    // to come before gpu_begin_pass.
    particle_system_update(system, frame);
    GpuPassDesc pass = {};
    pass.render_target = system->gpu->target;
    pass.clear_depth = 0;
    if (frame->keep_contents) {
        pass.load_color = pass.load_depth = 1;
    } else {
        // The caller gives colours in sRGB and the pass clears with linear values; alpha is not a
        // colour and goes through unchanged.
        pass.clear_color[0] = material_srgb_to_linear(frame->clear_r);
        pass.clear_color[1] = material_srgb_to_linear(frame->clear_g);
        pass.clear_color[2] = material_srgb_to_linear(frame->clear_b);
        pass.clear_color[3] = frame->clear_a;
    }
    gpu_begin_pass(&pass);
    particle_system_draw_camera(system, &frame->camera);
    gpu_end_pass();
}

static void record_transparent(RendererState* r, RendererPhaseContext* ctx, void* user) {
    ParticleSystem* s = (ParticleSystem*)user;
    ParticleDepthInfo depth = {};
    depth.renderer = r;
    depth.scene_depth_idx = renderer_scene_depth_index(r);
    depth.width = ctx->width;
    depth.height = ctx->height;
    // The view's eyes: its own count when the context carries one, else the renderer's.
    u32 views = (ctx->view_count > 1 || renderer_view_count(r) > 1) ? 2u : 1u;
    f32 view_projs[32];
    for (u32 v = 0; v < 2; v++) {
        // In a single view, or when the renderer has no camera for an eye, the context's camera
        // fills the entry, so both halves of view_projs and both depth ranges are always set.
        const Camera* eye = views > 1 ? renderer_view_camera(r, v) : nullptr;
        const Camera* c = eye ? eye : ctx->camera;
        depth.near_plane[v] = c->near_plane;
        depth.far_plane[v] = c->far_plane;
        memcpy(&view_projs[16 * v], eye ? eye->view_proj : ctx->view_proj, 64);
    }
    f32 right[3], up[3];
    // Both eyes share the axes of the context's camera, so a billboard has the same orientation in
    // each eye.
    particle_camera_axes(ctx->camera->rot, right, up);
    particle_system_draw(s, view_projs, views, right, up, &depth);
}

static int has_work(void* user) {
    const ParticleSystem* s = (const ParticleSystem*)user;
    return particle_system_busy(s) ? 1 : 0;
}

static void quality_changed(RendererState*, u32 level, void* user) {
    ParticleSystem* s = (ParticleSystem*)user;
    // Levels 0 and 1 scale spawning to 0.3 and 0.6; any higher level gives the full rate.
    s->spawn_scale = level == 0 ? 0.3f : level == 1 ? 0.6f : 1.0f;
}

u32 particle_system_attach_to_renderer(ParticleSystem* system, RendererState* renderer) {
    RendererFeatureDesc d = {};
    d.name = system->name;
    d.user = system;
    d.record[RENDERER_PHASE_HDR_TRANSPARENT] = record_transparent;
    d.record_when[RENDERER_PHASE_HDR_TRANSPARENT] = has_work;
    // The soft fade reads the opaque scene's depth, which only the full output keeps.
    d.reads = renderer_output_mode(renderer) == RENDERER_OUTPUT_FULL ? (u32)RENDERER_RESOURCE_DEPTH : 0u;
    d.quality_changed = quality_changed;
    d.busy = pipelines_pending;
    d.sample_count = sample_count_changed;
    d.order = 0;
    d.pipelines = system->gpu && system->gpu->pipeline_kinds ? system->gpu->pipeline_kinds : 1;
    u32 feature = renderer_attach_feature(renderer, &d);
    // The id is kept for detaching, where 0 stands for not attached.
    if (system->gpu) system->gpu->feature = feature;
    return feature;
}

void particle_system_detach_from_renderer(ParticleSystem* system, RendererState* renderer) {
    if (!system || !system->gpu || !system->gpu->feature) return;
    renderer_remove_feature(renderer, system->gpu->feature);
    // Clearing the id makes a second detach do nothing.
    system->gpu->feature = 0;
}

// ---- Debug ----

void particle_emitter_read_counters(ParticleSystem* system, u64 emitter) {
    const ParticleEmitter* e = particle_emitter_get(system, emitter);
    ParticleMaterial* m = e ? particle_material_get(system, e->material) : nullptr;
    if (!m || !m->gpu || !system->gpu) return;
    ParticleSystemGpu* g = system->gpu;
    // The readback buffer is made on first use and then reused for every emitter, so a new request
    // replaces the contents of the previous one. particle_system_gpu_destroy releases it.
    if (!g->debug_readback) {
        GpuBufferDesc d = {};
        d.type = GPU_BUFFER_STORAGE;
        d.usage = GPU_BUFFER_GPU_WRITE;
        d.size = 16;
        d.stride = 4;
        d.allow_readback = 1;
        d.label = "particle: debug counters readback";
        g->debug_readback = gpu_make_buffer(&d);
        if (!g->debug_readback) return;
    }
    GpuBuffer counters = gpu_staged_buffer_handle(&m->gpu->lists[PARTICLE_POOL_COUNTERS]);
    // counter_base counts 32-bit values, so it is multiplied by 4 to get bytes: a base of 8 copies
    // 16 bytes from offset 32, which is counters 8 to 11.
    gpu_copy_buffer(g->debug_readback, 0, counters, 4 * e->counter_base, 16);
    gpu_queue_buffer_read(g->debug_readback);
}

// Fetches the four counters last requested through particle_emitter_read_counters. It returns
// false when no request has created the buffer yet or the read gives no data, so callers should
// check the result before using out.
bool particle_debug_counters_get(ParticleSystem* system, u32 out[4]) {
    if (!system->gpu || !system->gpu->debug_readback) return false;
    return gpu_get_buffer_read(system->gpu->debug_readback, 0, out, 16) != 0;
}
