// particle_system_gpu.h: the particle system's device half: the four shared compute programs
// ("particle_emit", "particle_kickoff", "particle_cull", "particle_finish"), the white and zero
// height textures, the simulation and render pipeline caches (keyed by descriptor name alone:
// two materials whose descriptors share a name share the pipeline), every material's pool on
// the GPU, the frame update (bursts, emission accounting, the five passes per busy material,
// retirement), the drawing of every material with one indirect draw of camera-facing quads, the
// renderer feature that draws them in the transparent phase of each view, the rebuild of the
// render pipelines for a sample-count switch, standalone drawing into a target, and the debug
// readback of an emitter's counters. A material's fog forms are made (with a renderer) when its
// description names both; a view whose lighting carries fog or aerial perspective draws the fog
// form, one whose clouds march over the scene and light surfaces the fog-and-clouds form.
// Callers: particle_system_create/destroy and particle_material_create (through the hooks below);
// game code calls particle_system_update once a frame inside the GPU frame, then draws through the
// renderer (attached) or particle_system_render (standalone).
// Threads: main thread only; the frame update and the drawing calls do nothing on another thread.
// Errors: pipelines still compiling delay the materials that need them, silently; a render
// descriptor without a multiview form in a stereo renderer is refused with one ERROR and the
// material is never drawn; a full pipeline cache refuses the new pipeline with one ERROR.
// Never: reads particle counts back on the CPU (indirect dispatches and draws only); simulates or
// draws an idle material; detaches itself from a renderer at destruction (callers detach first).
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/particle_pool_gpu.h"
#include "engine/rendering/particle_system.h"
#include "engine/rendering/renderer.h"

struct ParticleSimCacheEntry {
    u32 name_hash;  // FNV-1a 32 of the descriptor's name
    GpuComputePipeline pipeline;
};
struct ParticleRenderCacheEntry {
    u32 name_hash;
    GpuPipeline pipeline;
    GpuPipelineDesc* desc;  // the descriptor as given (its name copied), to rebuild for another sample count
    GpuPipeline pending;    // built for the sample count a switch prepares, 0 outside one
};

// A texture made from a cooked TextureBlobAsset, by the asset's handle.
struct ParticleTextureCacheEntry {
    u64 asset;
    GpuTexture texture;
};

struct ParticleSystemGpu {
    RendererState* renderer;
    GpuRenderTarget target;
    u32 sample_count;
    u8 pipeline_kinds;
    ParticlePoolPrograms shared;  // emit, kickoff, cull, finish; sim comes with each material
    GpuTexture white, zero_height;
    ParticleSimCacheEntry* sim_cache;
    u32 sim_count, sim_capacity;
    ParticleRenderCacheEntry* render_cache;
    u32 render_count, render_capacity;
    ParticleTextureCacheEntry* textures;  // from 16 entries, doubling; never shrinks
    u32 texture_count, texture_capacity;
    GpuBuffer debug_readback;  // 16 bytes, made on first use
    u32 feature;
};

// What the frame update reads; the last five only standalone rendering.
struct ParticleFrameDesc {
    f32 dt;  // seconds
    Camera camera;
    u32 keep_contents;
    f32 clear_r, clear_g, clear_b;  // sRGB
    f32 clear_a;
};

// One view's record of the render programs' _RenderParams block (two of them, view 0 and 1).
struct ParticleRenderParams {
    f32 view_proj[16];
    f32 camera_right[3];
    f32 near_plane;
    f32 camera_up[3];
    f32 far_plane;
    u32 scene_depth_idx;  // 0xFFFFFFFF: none
    u32 _pad0;
    f32 inv_viewport[2];
};
static_assert(sizeof(ParticleRenderParams) == 112 && offsetof(ParticleRenderParams, near_plane) == 76 &&
                  offsetof(ParticleRenderParams, scene_depth_idx) == 96 &&
                  offsetof(ParticleRenderParams, inv_viewport) == 104,
              "ParticleRenderParams layout");

// The depth the render programs may fade against, filled by the transparent-phase record.
struct ParticleDepthInfo {
    RendererState* renderer;
    u32 scene_depth_idx;
    f32 near_plane[2], far_plane[2];  // view 0 and view 1
    u32 width, height;
};

// ---- Hooks of the CPU core ----

void particle_system_gpu_create(ParticleSystem* system, const ParticleSystemInitDesc* desc);
void particle_system_gpu_destroy(ParticleSystem* system);
// A material's pool buffers and pipelines (simulation from the cache, the render variants).
void particle_material_gpu_init(ParticleSystem* system, u64 material, const ParticleMaterialDesc* desc);

// ---- Pipelines ----

bool particle_compute_ready(GpuComputePipeline pipeline);
// Whether the four shared compute programs are ready.
bool particle_system_pipelines_ready(const ParticleSystem* system);
// Standalone: always; with a renderer the shared programs, the material's simulation and its
// plain render pipeline all ready.
bool particle_material_pipelines_ready(const ParticleSystem* system, const ParticleMaterial* m);
// A compute pipeline compiled asynchronously when the system draws with a renderer.
GpuComputePipeline particle_make_compute_pipeline(const ParticleSystem* system, const GpuComputePipelineDesc* desc);

// ---- Frame ----

void particle_system_update(ParticleSystem* system, const ParticleFrameDesc* frame);
// The five passes of one material (emission only with emit commands).
void particle_material_simulate(ParticleSystem* system, u64 material, const ParticleFrameDesc* frame,
                                const Frustum* frustum);
// The render parameters of one view: the camera axes and, without depth information, near 0.1,
// far 1000, no scene depth and a zero viewport scale.
void particle_render_params_fill(ParticleRenderParams out[2], const f32* view_projs, u32 view_count, const f32 right[3],
                                 const f32 up[3], const ParticleDepthInfo* depth);
// The camera's right and up axes: its rotation applied to +X and +Y (zero for a zero rotation).
void particle_camera_axes(const f32 rot[4], f32 right[3], f32 up[3]);

// ---- Drawing ----

// Bytes of the aerial perspective and clouds parts in the renderer's lighting block.
#define PARTICLE_LIGHTING_AERIAL 112u
#define PARTICLE_LIGHTING_CLOUDS 288u
// The render form a view's assembled lighting block (RENDERER_LIGHTING_SIZE bytes) asks for: 2
// (fog and clouds) when the clouds march over the scene's depth and light surfaces, else 1 (fog)
// with fog or aerial perspective, else 0.
u32 particle_fog_variant(const u8* lighting);

// Records every material's draw into the current pass; `view_projs` holds view_count matrices.
void particle_system_draw(ParticleSystem* system, const f32* view_projs, u32 view_count, const f32 right[3],
                          const f32 up[3], const ParticleDepthInfo* depth);
void particle_system_draw_camera(ParticleSystem* system, const Camera* camera);
void particle_system_draw_axes(ParticleSystem* system, const f32 view_proj[16], const f32 right[3], const f32 up[3]);
// Standalone: update, then one pass on the system's target (cleared or loaded) with the draws.
void particle_system_render(ParticleSystem* system, const ParticleFrameDesc* frame);

u32 particle_system_attach_to_renderer(ParticleSystem* system, RendererState* renderer);
void particle_system_detach_from_renderer(ParticleSystem* system, RendererState* renderer);

// ---- Cooked materials ----

// A material from a cooked ParticleMaterialBlobAsset whose shader layout and variants the asset
// system holds (by the blob's handles): the simulation and render forms are the variants
// translated under the source path (the fog forms, when the blob asks for fog, under
// "<path>#fog" and "<path>#fog_clouds"), with the blob's depth, cull and blend state (a
// transparent blob without blending draws premultiplied). Texture values come from cooked
// textures (made once per texture asset, cached until the system goes); one not loaded yet is
// skipped. A missing variant leaves that form out; a layout that is not loaded, or a blob that
// fails its checks, gives one ERROR and 0. A texture reference of another type is dropped with
// one ERROR. The programs' code stays in the variants: they must stay loaded while the system
// lives (a sample-count switch rebuilds the render forms from them). Main thread; not reentrant
// (the descriptions are static).
u64 particle_material_create_from_asset(ParticleSystem* system, AssetSystem* assets,
                                        const ParticleMaterialBlobAsset* blob);
// Destroys the cached textures (the system's destruction).
void particle_texture_cache_destroy(ParticleSystemGpu* g);

// ---- Debug ----

// Queues a readback of the emitter's four counters (one buffer for the whole system).
void particle_emitter_read_counters(ParticleSystem* system, u64 emitter);
// The last completed readback; false without a readback buffer or before one completes.
bool particle_debug_counters_get(ParticleSystem* system, u32 out[4]);
