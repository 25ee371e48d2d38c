// renderer_shadow_pass.cpp: the shadow phase: static cache rebuild and restore, casters into the
// atlas through one viewport per cascade.
#include "engine/rendering/renderer_shadow_pass.h"

#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_draw_lists.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_shadows.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/checksum.h"

namespace {

// A built-in pipeline fitted to the shadow pass: depth only in the atlas format, one sample; the
// rectangle fills write whatever depth they carry.
GpuPipeline shadow_builtin_pipeline(RendererState* r, const char* name, bool fill) {
    GpuPipelineDesc d;
    if (!renderer_builtin_pipeline_desc(name, &d)) return 0;
    RendererPassLayout l = renderer_pass_layout(r, RENDERER_PHASE_SHADOW);
    renderer_pipeline_apply_layout(r, &l, &d);
    d.color_attachment_count = 0;
    d.color_write_disabled = 1;
    d.cull_mode = GPU_CULL_NONE;
    d.depth_test = 1;
    d.depth_write = 1;
    // Depth grows toward the light: the nearest caster wins, and a clear writes 0 everywhere.
    d.depth_compare = fill ? GPU_COMPARE_ALWAYS : GPU_COMPARE_GREATER;
    return gpu_make_pipeline(&d);
}

// Binding of the uniform block named `name` in a built-in description, -1 without one.
i32 shadow_block_index(const char* pipeline, const char* name) {
    GpuPipelineDesc d;
    if (!renderer_builtin_pipeline_desc(pipeline, &d)) return -1;
    u32 hash = fnv1a32_cstr(name);
    for (u32 i = 0; i < d.uniform_blocks.count; i++)
        if (d.uniform_blocks.items[i].name_hash == hash) return (i32)d.uniform_blocks.items[i].binding;
    return -1;
}

// Storage buffers of the built-in caster pipeline, by the names its shader declares.
void shadow_bind_builtin(RendererState* r, GpuBindings* b) {
    GpuPipelineDesc d;
    if (!renderer_builtin_pipeline_desc("standard_shadow", &d)) return;
    b->storage_buffer_count = d.srv_buffers.count;
    for (u32 i = 0; i < d.srv_buffers.count; i++) {
        const char* n = d.srv_names[i];
        GpuBuffer buf = r->neutral_storage;
        if (!strcmp(n, "_DrawData")) buf = r->srv_buffers[MAT_SRV_DRAW_DATA];
        if (!strcmp(n, "_ShadowIndices")) buf = r->srv_buffers[MAT_SRV_SHADOW_INDICES];
        if (!strcmp(n, "_VertexData")) buf = renderer_geometry_vertex_buffer(r);
        if (!strcmp(n, "_Transforms")) buf = r->srv_buffers[MAT_SRV_TRANSFORMS];
        if (buf) b->storage_buffers[i] = gpu_handle32(buf);
    }
}

struct ShadowDrawState {
    RendererState* r;
    GpuUniformRef params;
    GpuUniformRef scene;
    u32 row;  // last pipeline row, ~0 none, ~1 the built-in caster
    u64 material;
    u32 draws;
};

const u32 kBuiltinRow = 0xFFFFFFFEu;

// A pipeline that cannot draw now but will once its compile is done.
bool shadow_compiling(GpuPipeline pipeline) {
    return pipeline && gpu_pipeline_status(pipeline) == GPU_PIPELINE_COMPILING;
}

// One bucket: the built-in caster for templates without a shadow pipeline, else the material's;
// false when the draw is only put off (its pipeline still compiles).
bool shadow_draw_bucket_now(ShadowDrawState* s, const ShadowDrawBucket* b) {
    RendererState* r = s->r;
    RendererShadowState* sh = r->shadow;
    u32 row = b->shadow_pipeline == MATERIAL_PIPELINE_NONE ? kBuiltinRow : b->shadow_pipeline;
    u64 material = b->data;
    if (row == kBuiltinRow) {
        if (!sh->caster_pipeline || gpu_pipeline_status(sh->caster_pipeline) != GPU_PIPELINE_READY)
            return !shadow_compiling(sh->caster_pipeline);
        if (s->row != row) {
            gpu_apply_pipeline(sh->caster_pipeline);
            GpuBindings g = {};
            g.index_buffer = gpu_handle32(renderer_geometry_index_buffer(r));
            g.index_format = GPU_INDEX_FORMAT_U16;
            shadow_bind_builtin(r, &g);
            i32 scene = shadow_block_index("standard_shadow", "_SceneParams");
            i32 params = shadow_block_index("standard_shadow", "_ShadowPassParams");
            if (scene >= 0) gpu_apply_uniforms((u32)scene, &s->scene);
            if (params >= 0) gpu_apply_uniforms((u32)params, &s->params);
            gpu_apply_bindings(&g);
        }
    } else {
        const RendererPipelineEntry* e = renderer_pipeline_entry(r, row);
        if (!e || gpu_pipeline_status(e->pipeline) != GPU_PIPELINE_READY) return !(e && shadow_compiling(e->pipeline));
        const RendererMaterial* m = renderer_material_record(r, material);
        if (s->row != row || s->material != material) {
            GpuBindings g = {};
            g.index_buffer = gpu_handle32(renderer_geometry_index_buffer(r));
            g.index_format = GPU_INDEX_FORMAT_U16;
            if (!renderer_bind_shader_buffers(r, e, m, &g)) return true;  // skipped, and reported there
            if (s->row != row) gpu_apply_pipeline(e->pipeline);
            renderer_apply_named_uniforms(r, e);
            for (u32 i = 0; i < e->ub_count && i < MATERIAL_MAX_UB; i++) {
                if (e->ub_semantics[i] == MAT_UB_SCENE) gpu_apply_uniforms(e->ub_bindings[i], &s->scene);
                if (e->ub_semantics[i] == MAT_UB_SHADOW_PASS) gpu_apply_uniforms(e->ub_bindings[i], &s->params);
                if (e->ub_semantics[i] == MAT_UB_DRAW_PARAMS) {
                    const u32 words[4] = {m ? m->buffer_view.offset : 0, 0, 0, 0};
                    gpu_apply_uniform_data(e->ub_bindings[i], words, 16);
                }
            }
            gpu_apply_bindings(&g);
        }
    }
    s->row = row;
    s->material = material;
    gpu_set_push_constants(&b->first, 4);
    gpu_draw_indexed(b->index_range, b->instance_total, b->geometry, b->first);
    s->draws++;
    return true;
}

void shadow_viewports(const ShadowFrameSetup* setup, u32 mask, GpuViewport* out, u32* count) {
    *count = 0;
    for (u32 i = 0; i < setup->cascade_count && i < SHADOW_MAX_CASCADES; i++) {
        if (!(mask >> i & 1u)) continue;
        const f32* v = setup->viewport[i];
        out[(*count)++] = {v[0], v[1], v[2], v[3], v[4], v[5]};
    }
}

// One triangle over each cascade viewport of `mask` in the target whose pass is open: the clear
// (no texture) empties them, the restore copies `source`'s texels into them. False when put off
// (the pipeline still compiles).
bool shadow_fill_rects(GpuPipeline pipeline, const ShadowFrameSetup* setup, u32 mask, GpuTexture source) {
    if (!mask) return true;
    if (!pipeline || gpu_pipeline_status(pipeline) != GPU_PIPELINE_READY) return !shadow_compiling(pipeline);
    GpuViewport v[SHADOW_MAX_CASCADES];
    u32 n;
    shadow_viewports(setup, mask, v, &n);
    gpu_apply_pipeline(pipeline);
    GpuBindings b = {};
    if (source) {
        b.texture_count = 1;
        b.textures[0] = gpu_handle32(source);
    }
    gpu_apply_bindings(&b);
    for (u32 i = 0; i < n; i++) {
        gpu_set_viewports(&v[i], 1);
        gpu_draw(3, 1);
    }
    return true;
}

// The buckets drawing into the cache (`cached` 1) or the live map, over every cascade's viewport;
// false when some were put off.
bool shadow_draw_buckets(ShadowDrawState* s, u32 cached) {
    RendererShadowState* sh = s->r->shadow;
    GpuViewport v[SHADOW_MAX_CASCADES];
    u32 n;
    shadow_viewports(&sh->setup, 0xFu, v, &n);
    if (n) gpu_set_viewports(v, n);
    s->row = 0xFFFFFFFFu;
    bool all = true;
    for (u32 i = 0; i < sh->buckets.count; i++) {
        const ShadowDrawBucket* b = &sh->buckets.items[i];
        if (((b->flags & SHADOW_BUCKET_CACHED) != 0) != (cached != 0) || !b->instance_total) continue;
        if (!shadow_draw_bucket_now(s, b)) all = false;
    }
    return all;
}

void shadow_begin(GpuRenderTarget target, bool load) {
    GpuPassDesc p = {};
    p.render_target = target;
    p.load_depth = load ? 1 : 0;
    p.clear_depth = 0.0f;
    gpu_begin_pass(&p);
}

}  // namespace

void renderer_clear_shadow_views(RendererState* r, GpuRenderTarget atlas, const ShadowFrameSetup* setup, u32 mask) {
    RendererShadowState* sh = r->shadow;
    if (!sh || !atlas) return;
    if (!sh->clear_pipeline) sh->clear_pipeline = shadow_builtin_pipeline(r, "shadow_clear", true);
    // One pass a view: each rectangle is emptied on its own, the rest of the atlas kept.
    for (u32 i = 0; i < setup->cascade_count && i < SHADOW_MAX_CASCADES; i++) {
        if (!(mask >> i & 1u)) continue;
        shadow_begin(atlas, true);
        shadow_fill_rects(sh->clear_pipeline, setup, 1u << i, 0);
        gpu_end_pass();
    }
}

void renderer_shadow_pass_release(RendererState* r) {
    RendererShadowState* sh = r->shadow;
    if (!sh) return;
    for (GpuPipeline* p : {&sh->caster_pipeline, &sh->clear_pipeline, &sh->restore_pipeline}) {
        if (*p) gpu_destroy_pipeline(*p);
        *p = 0;
    }
}

u32 renderer_draw_shadow_phase(RendererState* r, const RendererPhaseContext* base) {
    RendererShadowState* sh = r->shadow;
    if (!sh) return 0;
    const ShadowFrameSetup* setup = &sh->setup;
    u32 n = setup->cascade_count < SHADOW_MAX_CASCADES ? setup->cascade_count : SHADOW_MAX_CASCADES;
    GpuRenderTarget atlas = sh->provider.atlas, cache = sh->provider.static_cache;
    if (!renderer_shadows_active(r) || !n || !atlas) return 0;
    if (!sh->caster_pipeline) sh->caster_pipeline = shadow_builtin_pipeline(r, "standard_shadow", false);
    if (!sh->clear_pipeline) sh->clear_pipeline = shadow_builtin_pipeline(r, "shadow_clear", true);
    if (!sh->restore_pipeline) sh->restore_pipeline = shadow_builtin_pipeline(r, "shadow_restore", true);

    ShadowDrawState s = {};
    s.r = r;
    s.scene = renderer_scene_params_buffer(r);
    ShadowPassParams params = {};
    memcpy(params.view_proj, setup->view_proj, sizeof params.view_proj);
    memcpy(params.bias, setup->bias, sizeof params.bias);
    if (sh->light >= 0) {
        const auto* light = (const RendererLightRecord*)(r->frame_lists->scene_constants + 496 + 32 * (u32)sh->light);
        // Lights come at any length; the casters' depth bias is a distance along a unit one.
        shadow_unit_direction(params.light_direction, light->direction);
    }
    params.cascade_count = n;
    void* cpu = nullptr;
    gpu_upload_uniforms(&s.params, sizeof params, &cpu);
    if (cpu) memcpy(cpu, &params, sizeof params);
    r->srv_buffers[MAT_SRV_SHADOW_INDICES] = gpu_stream_buffer_handle(&sh->indices);
    r->srv_buffers[MAT_SRV_VERTEX_DATA] = renderer_geometry_vertex_buffer(r);

    RendererPhaseContext ctx = *base;
    ctx.shadow_depth = gpu_get_render_target_depth(atlas);
    ctx.cascade_count = n;
    ctx.cascade = -1;
    memcpy(ctx.cascade_matrices, setup->view_proj, sizeof ctx.cascade_matrices);
    memcpy(ctx.cascade_planes, setup->planes, sizeof ctx.cascade_planes);
    memcpy(ctx.light_direction, params.light_direction, 12);

    u32 all = (1u << n) - 1u;
    u32 rebuild = cache ? setup->rebuilt_mask & all : 0u;
    u32 cached = cache ? (setup->cached_mask | setup->rebuilt_mask) & all : 0u;
    if (rebuild) {
        shadow_begin(cache, true);
        bool whole = shadow_fill_rects(sh->clear_pipeline, setup, rebuild, 0);
        whole = shadow_draw_buckets(&s, 1) && whole;
        ctx.shadow_selector = 1;
        ctx.cascade_mask = rebuild;
        rp_run_phase_records(r, &ctx, RENDERER_PHASE_SHADOW);
        gpu_end_pass();
        // The provider stored these cascades as rebuilt: casters put off go back to it as a
        // change, so the cache draws them again instead of restoring what is missing.
        if (!whole && sh->provider.notify) sh->provider.notify(sh->provider.user, rebuild, 0, 0);
    }
    if (cached) {
        // Cached cascades come from the cache, the others start empty: every rectangle is written.
        shadow_begin(atlas, true);
        shadow_fill_rects(sh->restore_pipeline, setup, cached, gpu_get_render_target_depth(cache));
        shadow_fill_rects(sh->clear_pipeline, setup, all & ~cached, 0);
    } else {
        shadow_begin(atlas, false);
    }
    shadow_draw_buckets(&s, 0);
    ctx.shadow_selector = 0;
    ctx.cascade_mask = all;
    rp_run_phase_records(r, &ctx, RENDERER_PHASE_SHADOW);
    gpu_end_pass();
    return s.draws;
}
