// renderer_pipeline_table.h: the renderer's table of prepared GPU pipelines. Materials, features
// and the renderer's own passes fit a generated or cooked description to the pass it draws in
// (target formats, samples, depth, views, the coverage output of a TILE output, the frame
// pipeline's own adjustments), then keep each distinct prepared pipeline once here, keyed by
// kind, variant and render state, with what the draw code needs to bind it (buffer, block and
// texture semantics). An entry's index is the pipeline index materials and draws keep.
// Callers: materials (material.h, material_blob.h), features, view modes, the draw code.
// Threads: main thread.
// Errors: more than 12 uniform blocks asserts; more than 8 vertex-stage buffers only warns; a
// multiview pass with a mono scene block is an ERROR and the pipeline stays mono. A pipeline that
// fails to compile stays in the table (the GPU backend reports its status).
// Never: removes an entry; keeps a pointer to a caller's description (sources are copied).
#pragma once

#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_pipeline.h"

#define RENDERER_PIPELINE_NAME_MAX 48u
#define RENDERER_SCENE_PARAMS_SIZE 880u  // bytes of _SceneParams per view
#define RENDERER_OVERRIDE_VARIANT 0xFE11DEull

struct RendererPipelineVariant {
    u64 layout_key;
    GpuPipeline pipeline;
};

// The pipeline of the first of `count` variants made for `key`; 0 when none is.
GpuPipeline renderer_pipeline_variant_find(const RendererPipelineVariant* variants, u32 count, u64 key);
// Keeps `pipeline` for `key` at the end of a variant list, grown through the renderer's allocator,
// or in the entry of `key` that holds no pipeline (one whose making failed).
void renderer_pipeline_variant_push(RendererState* renderer, RendererPipelineVariant** variants, u32* count,
                                    u32* capacity, u64 key, GpuPipeline pipeline);
// Destroys a variant list's pipelines and frees the list.
void renderer_pipeline_variants_release(RendererState* renderer, RendererPipelineVariant** variants, u32* count,
                                        u32* capacity);

struct RendererPipelineEntry {
    u32 kind;
    char name[RENDERER_PIPELINE_NAME_MAX];
    u64 variant_hash;
    u64 state_hash;
    GpuPipeline pipeline;
    u32 has_push_constants;
    u32 srv_semantics[MATERIAL_MAX_SRV];
    u32 srv_name_hashes[MATERIAL_MAX_SRV];
    u32 srv_count;
    u32 ub_semantics[MATERIAL_MAX_UB], ub_bindings[MATERIAL_MAX_UB], ub_name_hashes[MATERIAL_MAX_UB],
        ub_sizes[MATERIAL_MAX_UB];
    u32 ub_count;
    u32 tex_semantics[MATERIAL_MAX_TEX_BINDINGS], tex_name_hashes[MATERIAL_MAX_TEX_BINDINGS];
    u8 tex_bind_modes[MATERIAL_MAX_TEX_BINDINGS], tex_is_depth[MATERIAL_MAX_TEX_BINDINGS];
    u32 tex_count;
    u32 extra;
    u32 reads_scene_depth;
    u32 depth_test, depth_write, depth_compare, cull_mode;
    GpuPipelineDesc* source;
    RendererPipelineVariant* variants;
    u32 variant_count, variant_capacity;
    GpuPipelineDesc* alt_source;
    u32 alt_transparent, alt_cutout, alt_depth_write;
    i32 mode_index[QV_RENDERER_MODE_COUNT];
    u8 reported_modes;
};

// The description a caller offers for re-preparing at other layouts and sample counts.
struct RendererPipelineAlt {
    const GpuPipelineDesc* desc;
    u32 transparent, cutout, depth_write;
};

// ---- Preparation ----

// Applies the layout; with a frame pipeline its `prepare` hook, the renderer's view count and the
// coverage output; without one the layout's colours and views. Ends with vs_uses_bindless.
void renderer_pipeline_prepare(RendererState* renderer, GpuPipelineDesc* desc, const RendererPassLayout* layout,
                               RendererPipeline* pipeline, u32 kind, u32 value, u32 color_off);
// Fits a description to the main pipeline's pass for a pass kind (RendererPhase).
void renderer_pipeline_for_pass(RendererState* renderer, GpuPipelineDesc* desc, u32 kind, u32 cutout,
                                u32 transparent_depth_write);
void renderer_pipeline_for_overlay(RendererState* renderer, GpuPipelineDesc* desc);
// Target formats and depth state by pass kind (video, gizmos).
void renderer_pipeline_targets(RendererState* renderer, u32 kind, GpuPipelineDesc* desc);
void renderer_pipeline_set_view_count(GpuPipelineDesc* desc, u32 view_count);
void renderer_pipeline_set_renderer_view_count(RendererState* renderer, GpuPipelineDesc* desc);
void renderer_pipeline_coverage_output(RendererState* renderer, GpuPipelineDesc* desc);
// vs_uses_bindless when any texture binding reaches the vertex stage.
void renderer_pipeline_set_bindless(GpuPipelineDesc* desc);

// ---- The table ----

u64 renderer_pipeline_state_hash(const GpuPipelineDesc* prepared, u32 extra);
// srv_semantics (16) and ub_semantics (12) of a material description from the buffer and block names.
void renderer_fill_semantics(RendererState* renderer, MaterialDesc* material, const GpuPipelineDesc* desc);
// The entry for (kind, variant, render state), made (and compiled when `compile`) when new.
u32 renderer_pipeline_get(RendererState* renderer, u32 kind, u64 variant_hash, const GpuPipelineDesc* prepared,
                          const GpuPipelineDesc* source, u32 extra, const MaterialDesc* material, u32 compile,
                          const RendererPipelineAlt* alt);
// The depth pre-pass pipeline: the built-in "standard_static_depth" ("standard_static_depth_normal"
// when the pre-pass writes normals) fitted to the DEPTH_PREPASS layout (its colours applied with
// the renderer's view count, or colour writes off without any), reversed depth test and write.
// Made now (0 when it cannot be), compiled in the background while a sample-count switch
// prepares; the caller owns it.
GpuPipeline renderer_make_depth_prepass(RendererState* renderer);
// The built-in variant the depth pre-pass pipeline is made from.
const char* renderer_depth_prepass_variant(const RendererState* renderer);
// A pipeline for renderer_draw_instances from a description already fitted to its pass.
GpuPipeline renderer_make_override_pipeline(RendererState* renderer, const GpuPipelineDesc* desc);
// The entry's pipeline for another layout (`key`, a pass-layout hash) during a sample-count switch:
// the variant made before for that key, else one made now from the entry's alternate description
// fitted to its pass (transparent or opaque, with its cutout and depth-write values) at the sample
// count in preparation (the committed one when none is), compiled asynchronously and kept with the
// entry. 0 for an entry without an alternate description: it is never re-prepared.
// The entry's pipeline kept for another layout key (0 none), and keeping one.
GpuPipeline renderer_pipeline_find_variant(const RendererPipelineEntry* entry, u64 key);
void renderer_pipeline_add_variant(RendererState* renderer, RendererPipelineEntry* entry, u64 key,
                                   GpuPipeline pipeline);
GpuPipeline renderer_pipeline_variant_for_switch(RendererState* renderer, RendererPipelineEntry* entry, u64 key);
const RendererPipelineEntry* renderer_pipeline_entry(const RendererState* renderer, u32 index);
int renderer_pipeline_uses_external_buffer(const RendererState* renderer, u32 index, u32 name_hash);
int renderer_pipeline_is_scene_drawable(const RendererState* renderer, u32 index);
// Destroys every entry's pipelines (renderer teardown).
void renderer_pipeline_table_release(RendererState* renderer);
