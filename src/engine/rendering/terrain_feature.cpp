// terrain_feature.cpp: the terrain as the renderer's feature "terrain": its structure-pass and
// motion pipelines, attaching and detaching, the prepare step (dirty box, pending view), the
// opaque draw with each chunk's material and the draws of the same nodes with the terrain's own
// pipelines, the quality defaults and the structure pipeline's rebuild on a sample-count switch.
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_draw_lists.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_motion.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_sample_count.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_shadows.h"
#include "engine/rendering/renderer_view_pass.h"
#include "engine/rendering/terrain.h"
#include "lib/checksum.h"
#include "os/os_assert.h"

// Draws the terrain's height nodes in the renderer's shadow, depth prepass, motion and opaque
// phases. terrain_attach_to_renderer builds the pipelines and registers the callbacks with the
// TerrainSystem as user pointer; detaching undoes both. In a frame, terrain_prepare comes first:
// it passes on the dirty box and runs a pending node selection, and the depth, motion and opaque
// callbacks then walk the visible chunk ranges and their draws. The shadow callback ignores that
// selection and walks the node tree of each built chunk for each cascade. The made flags on the
// system tell the callbacks which pipelines exist.
GpuPipelineDesc* gpu_shader_terrain_static_shadow(void);
GpuPipelineDesc* gpu_shader_terrain_static_depth(void);
GpuPipelineDesc* gpu_shader_terrain_static_depth_normal(void);
GpuPipelineDesc* gpu_shader_terrain_static_motion(void);

namespace {

// terrain_pipeline_source and the pipeline handed to terrain_draw_with_pipeline must agree on the
// mode, because the mode picks the description that orders the bindings.
enum TerrainDrawMode {
    TERRAIN_MODE_DEPTH = 0,
    TERRAIN_MODE_DEPTH_NORMAL = 1,
    TERRAIN_MODE_MOTION = 2,
    TERRAIN_MODE_SHADOW = 3,
};

// The generated description a mode's pipeline comes from (its block names order the bindings).
const GpuPipelineDesc* terrain_pipeline_source(u32 mode) {
    if (mode == TERRAIN_MODE_DEPTH_NORMAL) return gpu_shader_terrain_static_depth_normal();
    if (mode == TERRAIN_MODE_MOTION) return gpu_shader_terrain_static_motion();
    if (mode == TERRAIN_MODE_SHADOW) return gpu_shader_terrain_static_shadow();
    // Any other value ends here, including the literal 0 that the depth callers pass for
    // TERRAIN_MODE_DEPTH.
    return gpu_shader_terrain_static_depth();
}

// The cascade block of the caster pipeline.
struct TerrainCascadeBlock {
    f32 view_proj[4][16];
    f32 light_direction[4];  // xyz, then 0
    f32 bias[4][4];          // per cascade: depth bias, normal bias, 0, 0
    i32 pass_index;          // the pass's cascade, -1 written as 0
    // Fills the last 16-byte row: pass_index sits at 336, and 4 + 12 bytes bring the block to 352.
    u32 zero[3];
};
// The block is uploaded as raw bytes, so its offsets have to stay fixed: 4 matrices of 64 bytes
// end at 256, the direction at 272, the four bias rows at 336.
static_assert(sizeof(TerrainCascadeBlock) == 352 && offsetof(TerrainCascadeBlock, light_direction) == 256 &&
                  offsetof(TerrainCascadeBlock, bias) == 272 && offsetof(TerrainCascadeBlock, pass_index) == 336,
              "TerrainCascadeBlock layout");

// The patch's index buffer and the storage blocks a terrain pipeline reads, by name (the caster
// reads a chunk's node records where the others read the frame's draws).
void terrain_bindings(TerrainSystem* s, RendererState* r, const GpuPipelineDesc* source, GpuBindings* b,
                      GpuBuffer nodes = 0) {
    // Clearing first leaves the fields that are not set below at zero.
    memset(b, 0, sizeof *b);
    b->index_buffer = gpu_handle32(s->patch_indices);
    b->index_format = GPU_INDEX_FORMAT_U16;
    b->storage_buffer_count = source->srv_buffers.count;
    for (u32 i = 0; i < source->srv_buffers.count; i++) {
        // A slot may have no name; strcmp must not be given a null pointer.
        const char* n = source->srv_names[i] ? source->srv_names[i] : "";
        // Stays 0 for a name that matches none of the blocks below, so that slot is bound to no
        // buffer.
        GpuBuffer buf = 0;
        if (!strcmp(n, "_TerrainVertices"))
            buf = s->patch_vertices;
        else if (!strcmp(n, "_TerrainDraws"))
            buf = gpu_stream_buffer_handle(&s->draw_stream);
        else if (!strcmp(n, "_TerrainNodes"))
            buf = nodes;
        else if (!strcmp(n, "_MaterialData") || !strcmp(n, "_MaterialDataFS"))
            buf = renderer_material_buffer(r);
        // Slot i follows the description's own order, so a reordered shader needs no change here,
        // but a renamed block does.
        b->storage_buffers[i] = gpu_handle32(buf);
    }
}

// The draws of one visible chunk's nodes: whole patches, or the quadrants the finer nodes leave.
void terrain_draw_range(const TerrainSystem* s, const TerrainChunkRange* range) {
    // d indexes the system-wide draw list, not the chunk's share: first_draw 10 with draw_count 3
    // gives 10, 11 and 12. The same number goes out as push constant and as the last draw
    // argument.
    for (u32 d = range->first_draw; d < range->first_draw + range->draw_count; d++) {
        const TerrainDrawEntry* e = s->draws + d;
        gpu_set_push_constants(&d, 4);
        // One draw covers the whole patch when no quadrant is left to finer nodes, instead of four
        // quadrant draws.
        if (e->quadrants[0] && e->quadrants[1] && e->quadrants[2] && e->quadrants[3]) {
            gpu_draw_indexed(s->patch_index_count, 1, 0, d);
            continue;
        }
        // Quadrants {1, 0, 1, 0} give two draws, starting at patch_quadrant_first[0] and
        // patch_quadrant_first[2].
        for (u32 k = 0; k < 4; k++)
            if (e->quadrants[k]) gpu_draw_indexed(s->patch_quadrant_count, 1, s->patch_quadrant_first[k], d);
    }
}

// Shared guard of the paths that use the frame's selection; the shadow path does not need draws
// and checks has_patch itself.
bool terrain_has_draws(const TerrainSystem* s) {
    return s->draw_count && s->has_patch && s->has_draw_stream;
}

// The scene block at every binding of the pipeline that declares it.
void terrain_apply_scene(RendererState* r, const GpuPipelineDesc* source) {
    const GpuUniformRef scene = renderer_scene_params_buffer(r);
    // Blocks are matched by name hash, and the loop goes on after a match because a description
    // can list the block at more than one binding.
    const u32 hash = fnv1a32_cstr("_SceneParams");
    for (u32 i = 0; i < source->uniform_blocks.count; i++)
        if (source->uniform_blocks.items[i].name_hash == hash)
            gpu_apply_uniforms(source->uniform_blocks.items[i].binding, &scene);
}

// Returns 0 when there is no description, which leaves shadow_made at 0 and turns
// terrain_record_shadow into a no-op.
GpuPipeline terrain_make_shadow_pipeline(RendererState* r) {
    const GpuPipelineDesc* from = gpu_shader_terrain_static_shadow();
    if (!from) return 0;
    // Works on a copy, so the shared generated description keeps its own state.
    GpuPipelineDesc d = *from;
    d.cull_mode = GPU_CULL_NONE;
    // With the GREATER compare below, a larger depth is nearer, so the negative bias pushes
    // casters away from the light and reduces self-shadowing.
    d.slope_scaled_depth_bias = -3.4f;
    d.color_attachment_count = 0;
    d.color_write_disabled = 1;
    d.sample_count = 1;
    d.depth_test = 1;
    d.depth_write = 1;
    d.depth_compare = GPU_COMPARE_GREATER;
    // Without depth clipping, a caster that crosses the cascade's near plane still leaves depth
    // instead of being cut away.
    d.depth_clip_disable = 1;
    // The atlas decides the format if shadows exist by now, else D32 is used. The pipeline is made
    // once and kept until detach, so the choice lasts as long.
    d.depth_format = r->shadow ? r->shadow->provider.atlas_format : (u32)GPU_DEPTH_FORMAT_D32_FLOAT;
    renderer_pipeline_set_bindless(&d);
    return gpu_make_pipeline(&d);
}

// Node (d, x, z) and its children down to `target`, each culled by the cascade, drawn whole there.
void terrain_shadow_walk(const TerrainSystem* s, const TerrainChunk* c, const Frustum* cascade, u32 target, u32 i,
                         u32 d, u32 x, u32 z) {
    // Doubling a parent's coordinates can step past the grid's edge: with cells_x[1] = 3, node x =
    // 1 has children 2 and 3, and 3 is refused here, before its bounds are looked up.
    if (x >= c->cells_x[d] || z >= c->cells_z[d]) return;
    TerrainAabb box;
    terrain_bounds_cell(c, d, x, z, &box);
    // A culled node drops its whole subtree, so a node's box has to enclose those of its children.
    if (!terrain_aabb_visible(&box, cascade)) return;
    if (d < target) {
        // Bit 0 of k steps in x and bit 1 in z: for node (3, 5), k = 2 visits child (6, 11).
        for (u32 k = 0; k < 4; k++) terrain_shadow_walk(s, c, cascade, target, i, d + 1, 2 * x + (k & 1), 2 * z + (k >> 1));
        return;
    }
    // The key joins the cascade i and the node index in one u32; the asserts in
    // terrain_record_shadow keep them within 4 and 28 bits.
    const u32 key = terrain_shadow_key(i, terrain_node_index(c, d, x, z));
    gpu_set_push_constants(&key, 4);
    gpu_draw_indexed(s->patch_index_count, 1, 0, key);
}

GpuPipeline terrain_make_motion_pipeline(RendererState* r) {
    const GpuPipelineDesc* from = gpu_shader_terrain_static_motion();
    if (!from) return 0;
    GpuPipelineDesc d = *from;
    RendererPassLayout layout = renderer_pass_layout(r, RENDERER_PHASE_MOTION);
    // Applied before the settings below, so that the depth test, the GREATER compare and the
    // enabled color writes have the last word.
    renderer_pipeline_apply_layout(r, &layout, &d);
    d.depth_test = 1;
    d.color_write_disabled = 0;
    d.depth_compare = GPU_COMPARE_GREATER;
    d.depth_write = 1;
    renderer_pipeline_set_view_count(&d, renderer_view_count(r));
    renderer_pipeline_set_bindless(&d);
    return gpu_make_pipeline(&d);
}

// Zeroing the handle makes a second call harmless. made may be null, as for depth_pending, which
// has no flag.
void terrain_destroy_pipeline(GpuPipeline* p, u32* made) {
    if (*p) gpu_destroy_pipeline(*p);
    *p = 0;
    if (made) *made = 0;
}

// The list holds copies of the handles, so it must be rebuilt whenever one of these pipelines is
// replaced. The motion pipeline is not in it; terrain_record_motion checks its readiness itself.
void terrain_set_required(TerrainSystem* s, RendererState* r) {
    s->required_count = 0;
    if (s->shadow_made) s->required[s->required_count++] = s->shadow_pipeline;
    if (s->depth_made) s->required[s->required_count++] = s->depth_pipeline;
    if (s->feature) renderer_feature_require(r, s->feature, s->required, s->required_count, nullptr, 0);
}

void terrain_feature_prepare(RendererState* r, RendererPrepareInfo*, void* user) {
    terrain_prepare(r, (TerrainSystem*)user);
}

void terrain_record_opaque(RendererState* r, RendererPhaseContext*, void* user) {
    terrain_draw_opaque((TerrainSystem*)user, r);
}

void terrain_record_depth(RendererState* r, RendererPhaseContext*, void* user) {
    auto* s = (TerrainSystem*)user;
    if (!terrain_has_draws(s) || !s->depth_made) return;
    // depth_normals also chose the description when the pipeline was built, so the mode matches
    // the pipeline's bindings.
    terrain_draw_with_pipeline(s, r, s->depth_pipeline, s->depth_normals ? TERRAIN_MODE_DEPTH_NORMAL : 0);
}

void terrain_record_motion(RendererState* r, RendererPhaseContext*, void* user) {
    auto* s = (TerrainSystem*)user;
    // The motion pipeline is not among the required ones, so it may not be ready yet; the terrain
    // then skips this phase.
    if (!terrain_has_draws(s) || !s->motion_made || gpu_pipeline_status(s->motion_pipeline) != GPU_PIPELINE_READY)
        return;
    terrain_draw_with_pipeline(s, r, s->motion_pipeline, TERRAIN_MODE_MOTION);
}

// Replaces the depth pipeline in two steps: PREPARE builds the new one beside the old, which stays
// in use, COMMIT swaps them, and any other stage drops the pending one. Without a depth pipeline
// there is nothing to switch.
int terrain_on_sample_count(RendererState* r, u32 stage, u32, void* user) {
    auto* s = (TerrainSystem*)user;
    if (!s->depth_made) return 1;
    if (stage == RENDERER_SAMPLE_COUNT_PREPARE) {
        // A second PREPARE before a COMMIT would otherwise leak the earlier pending pipeline.
        terrain_destroy_pipeline(&s->depth_pending, nullptr);
        // Compiled asynchronously, as the old pipeline can go on drawing meanwhile.
        s->depth_pending = terrain_make_depth_pipeline(s, r, 1);
        renderer_sample_count_wait(r, s->depth_pending);
    } else if (stage == RENDERER_SAMPLE_COUNT_COMMIT) {
        if (s->depth_pending) {
            gpu_destroy_pipeline(s->depth_pipeline);
            s->depth_pipeline = s->depth_pending;
            s->depth_pending = 0;
            // The required list still holds the handle just destroyed, so it is refilled with the
            // new one.
            terrain_set_required(s, r);
        }
    } else {
        terrain_destroy_pipeline(&s->depth_pending, nullptr);
    }
    return 1;
}

}  // namespace

// Builds one of two forms, chosen by depth_normals: with normals the pass has color targets to
// write, without them only depth is written. Attaching calls it with compile_async 0, the
// sample-count switch with 1. Returns 0 without a description.
GpuPipeline terrain_make_depth_pipeline(TerrainSystem* s, RendererState* r, u32 compile_async) {
    const GpuPipelineDesc* from = terrain_pipeline_source(s->depth_normals ? TERRAIN_MODE_DEPTH_NORMAL : 0);
    if (!from) return 0;
    GpuPipelineDesc d = *from;
    if (s->depth_normals) {
        RendererPassLayout layout = renderer_pass_layout(r, RENDERER_PHASE_DEPTH_PREPASS);
        renderer_pipeline_apply_layout(r, &layout, &d);
        d.color_write_disabled = 0;
        renderer_pipeline_set_view_count(&d, renderer_view_count(r));
    } else {
        renderer_pipeline_for_pass(r, &d, RENDERER_PHASE_DEPTH_PREPASS, 0, 0);
        d.color_write_disabled = 1;
    }
    d.depth_test = 1;
    d.depth_write = 1;
    // Larger depth is nearer: a fragment at 0.8 replaces one at 0.5.
    d.depth_compare = GPU_COMPARE_GREATER;
    d.compile_async = compile_async;
    renderer_pipeline_set_bindless(&d);  // the vertex stage samples the heightmap
    return gpu_make_pipeline(&d);
}

// Pipelines that are already made are kept, so only the missing ones are built. Returns the
// feature, or 0 if the renderer refuses it; the pipelines then stay for a later attach or for
// detach to free.
u32 terrain_attach_to_renderer(TerrainSystem* s, RendererState* r) {
    if (!s->shadow_made) {
        s->shadow_pipeline = terrain_make_shadow_pipeline(r);
        s->shadow_made = s->shadow_pipeline != 0;
    }
    const RendererPassLayout structure = renderer_pass_layout(r, RENDERER_PHASE_DEPTH_PREPASS);
    const bool has_structure = structure.depth != 0;
    if (has_structure && !s->depth_made) {
        // Must be set before the next call, which reads it to pick the description and the layout.
        s->depth_normals = structure.structure ? 1u : 0u;
        s->depth_pipeline = terrain_make_depth_pipeline(s, r, 0);
        s->depth_made = s->depth_pipeline != 0;
    }
    const bool motion = renderer_motion_vectors_enabled(r) != 0;
    if (motion && !s->motion_made) {
        s->motion_pipeline = terrain_make_motion_pipeline(r);
        s->motion_made = s->motion_pipeline != 0;
    }
    RendererFeatureDesc d = {};
    d.name = "terrain";
    d.user = s;
    d.record[RENDERER_PHASE_SHADOW] = terrain_record_shadow;
    d.record[RENDERER_PHASE_HDR_OPAQUE] = terrain_record_opaque;
    // Registered by what the renderer offers, not by whether the pipeline was made; the callback
    // checks depth_made on its own.
    if (has_structure) d.record[RENDERER_PHASE_DEPTH_PREPASS] = terrain_record_depth;
    if (motion) d.record[RENDERER_PHASE_MOTION] = terrain_record_motion;
    d.prepare = terrain_feature_prepare;
    d.quality_changed = terrain_on_quality;
    d.sample_count = terrain_on_sample_count;
    // The live shadow pass, every frame: the shadows keep a static cache only for some cascade
    // setups, and a caster of the static pass would cast nothing without one.
    d.shadow_selector = 0;
    d.order = -999999;
    d.pipelines = 1;
    s->feature = renderer_attach_feature(r, &d);
    if (!s->feature) return 0;
    // Chunks built before the attach may be absent from cached static shadows; marking their boxes
    // dirty makes the next terrain_prepare invalidate those regions.
    for (u32 i = 0; i < s->chunk_count; i++)
        if (s->chunks[i] && s->chunks[i]->built) {
            TerrainAabb box = terrain_chunk_bounds(s->chunks[i]);
            terrain_mark_dirty(s, &box);
        }
    // Has to follow the assignment of s->feature, since nothing is handed to the renderer without
    // one.
    terrain_set_required(s, r);
    return s->feature;
}

// Accepts a null system. Call it while the chunks still exist, because their bounds tell which
// static shadows to invalidate.
void terrain_detach_from_renderer(TerrainSystem* s, RendererState* r) {
    if (!s) return;
    // The feature goes first, so that no callback is left registered that would use the pipelines
    // destroyed below.
    if (s->feature) renderer_remove_feature(r, s->feature);
    s->feature = 0;
    for (u32 i = 0; i < s->chunk_count; i++)
        if (s->chunks[i] && s->chunks[i]->built) {
            TerrainAabb box = terrain_chunk_bounds(s->chunks[i]);
            const f32 b[6] = {box.min[0], box.min[1], box.min[2], box.max[0], box.max[1], box.max[2]};
            // Invalidated directly rather than through the dirty box, as terrain_prepare is no
            // longer called by the feature; this is also why the pending box can be dropped below.
            renderer_invalidate_static_shadows(r, b);
        }
    s->dirty_valid = 0;
    terrain_destroy_pipeline(&s->shadow_pipeline, &s->shadow_made);
    terrain_destroy_pipeline(&s->depth_pipeline, &s->depth_made);
    terrain_destroy_pipeline(&s->depth_pending, nullptr);
    terrain_destroy_pipeline(&s->motion_pipeline, &s->motion_made);
    s->required_count = 0;
}

void terrain_prepare(RendererState* r, TerrainSystem* s) {
    // One box gathers the changes since the last call. Clearing the flag keeps an unchanged
    // terrain from invalidating the static shadows every frame.
    if (s->dirty_valid) {
        const f32 b[6] = {s->dirty.min[0], s->dirty.min[1], s->dirty.min[2],
                          s->dirty.max[0], s->dirty.max[1], s->dirty.max[2]};
        renderer_invalidate_static_shadows(r, b);
        s->dirty_valid = 0;
    }
    if (s->view_pending) {
        // Each stored view is selected once; until a new one is set, later calls skip the
        // selection.
        s->view_pending = 0;
        terrain_select_frame(s, &s->view, s->view_distance, s->view_ratio);
    }
}

// Draws the visible chunks with a pipeline of the terrain's own. Returns the number of visible
// ranges, including those skipped in the loop, or 0 when nothing can be drawn.
u32 terrain_draw_with_pipeline(TerrainSystem* s, RendererState* r, GpuPipeline pipeline, u32 mode) {
    const GpuPipelineDesc* source = terrain_pipeline_source(mode);
    if (!source || !terrain_has_draws(s)) return 0;
    gpu_apply_pipeline(pipeline);
    terrain_apply_scene(r, source);
    GpuBindings b;
    // One set of bindings serves all chunks here, since these buffers are not per chunk; only the
    // material offset changes in the loop.
    terrain_bindings(s, r, source, &b);
    for (u32 v = 0; v < s->visible_count; v++) {
        const TerrainChunkRange* range = s->visible + v;
        // A range stores a chunk index, so the slot is checked again: it may be out of range or
        // empty.
        const TerrainChunk* c = range->chunk < s->chunk_count ? s->chunks[range->chunk] : nullptr;
        const RendererMaterial* m = c ? renderer_get_material(r, c->material) : nullptr;
        if (!m) continue;
        // Locates the chunk's parameters inside the material buffer that all chunks share.
        const u32 draw_params[4] = {m->buffer_view.offset, 0, 0, 0};
        gpu_apply_uniform_data(1, draw_params, sizeof draw_params);
        if (!gpu_apply_bindings(&b)) continue;
        terrain_draw_range(s, range);
    }
    return s->visible_count;
}

void terrain_draw_opaque(TerrainSystem* s, RendererState* r) {
    if (!terrain_has_draws(s)) return;
    for (u32 v = 0; v < s->visible_count; v++) {
        const TerrainChunkRange* range = s->visible + v;
        const TerrainChunk* c = range->chunk < s->chunk_count ? s->chunks[range->chunk] : nullptr;
        if (!c) continue;
        // Cleared for each chunk, so nothing bound for the previous chunk's material carries over.
        GpuBindings b;
        memset(&b, 0, sizeof b);
        if (!renderer_apply_feature_material(r, c->material, &b)) continue;
        // Set after the material has had its turn with b, so the terrain's index buffer is the one
        // that stays.
        b.index_buffer = gpu_handle32(s->patch_indices);
        b.index_format = GPU_INDEX_FORMAT_U16;
        if (!gpu_apply_bindings(&b)) continue;
        terrain_draw_range(s, range);
    }
}

// Only stores the settings and selects nothing. A higher level reaches farther with a smaller
// ratio: level 2 gives 4000 and 1.75.
void terrain_on_quality(RendererState*, u32 level, void* user) {
    QV_ASSERTF(level < 4, "terrain quality: level out of range");
    static const f32 distance[4] = {2000.0f, 3000.0f, 4000.0f, 6000.0f};
    static const f32 ratio[4] = {2.5f, 2.0f, 1.75f, 1.5f};
    auto* s = (TerrainSystem*)user;
    s->lod_distance = distance[level];
    s->lod_ratio = ratio[level];
}

// Limits the geometric error to one shadow texel: half extent 64 at resolution 1024 gives 128 /
// 1024 = 0.125. A resolution of 0 gives a texel of 0, the strictest bound, instead of a division
// by zero.
f32 terrain_shadow_bound(f32 half_extent, u32 resolution, f32 cascade_bound) {
    const f32 texel = resolution ? 2.0f * half_extent / (f32)resolution : 0.0f;
    return cascade_bound < texel ? cascade_bound : texel;
}

// Casters come from all built chunks, not from the visible ranges, because terrain outside the
// view can still throw shadows into it.
void terrain_record_shadow(RendererState* r, RendererPhaseContext* ctx, void* user) {
    auto* s = (TerrainSystem*)user;
    if (!s->has_patch || !ctx->cascade_mask || !ctx->cascade_count || !s->shadow_made || !r->shadow) return;
    // Cascade indices 0 to 15 are what 4 bits of the node key can hold.
    QV_ASSERTF(ctx->cascade_count <= 16, "terrain shadow: cascade count exceeds the 4-bit pack field");
    const ShadowFrameSetup* setup = &r->shadow->setup;
    const u32 n = ctx->cascade_count < SHADOW_MAX_CASCADES ? ctx->cascade_count : SHADOW_MAX_CASCADES;
    TerrainCascadeBlock block = {};
    memcpy(block.view_proj, ctx->cascade_matrices, sizeof block.view_proj);
    memcpy(block.light_direction, ctx->light_direction, 3 * sizeof(f32));
    memcpy(block.bias, setup->bias, sizeof block.bias);
    block.pass_index = ctx->cascade < 0 ? 0 : ctx->cascade;
    // Not checked for null: shadow_made is set only if this description existed.
    const GpuPipelineDesc* source = terrain_pipeline_source(TERRAIN_MODE_SHADOW);
    gpu_apply_pipeline(s->shadow_pipeline);
    terrain_apply_scene(r, source);
    // Binding 1 holds the cascade block here, so the material offset moves to binding 2, unlike in
    // terrain_draw_with_pipeline.
    gpu_apply_uniform_data(1, &block, sizeof block);
    GpuViewport viewports[SHADOW_MAX_CASCADES];
    for (u32 i = 0; i < n; i++) {
        const f32* v = setup->viewport[i];
        viewports[i] = {v[0], v[1], v[2], v[3], v[4], v[5]};
    }
    // The viewports of all cascades are set once; the cascade index packed in each node's key
    // tells the draws apart.
    gpu_set_viewports(viewports, n);
    for (u32 k = 0; k < s->chunk_count; k++) {
        const TerrainChunk* c = s->chunks[k];
        if (!c || !c->built) continue;
        QV_ASSERTF(c->node_count <= 268435455u, "terrain shadow: node count exceeds the packed index field");
        const RendererMaterial* m = renderer_get_material(r, c->material);
        if (!m || !c->node_buffer) continue;
        const u32 draw_params[4] = {m->buffer_view.offset, 0, 0, 0};
        gpu_apply_uniform_data(2, draw_params, sizeof draw_params);
        GpuBindings b;
        // Rebuilt for each chunk, since every chunk has its own node buffer.
        terrain_bindings(s, r, source, &b, c->node_buffer);
        if (!gpu_apply_bindings(&b)) continue;
        for (u32 i = 0; i < n; i++) {
            // The shift binds tighter than the and: mask 5 draws cascades 0 and 2.
            if (!(ctx->cascade_mask >> i & 1u)) continue;
            // The fit gives no error bound of its own: the cascade's texel bounds the error.
            const f32 bound = terrain_shadow_bound(setup->radius[i], setup->resolution[i], 3.4e38f);
            // Chosen per cascade, so a cascade with coarse texels can do with coarser nodes. The
            // 3.4e38 above is near the largest f32 and leaves the texel as the bound.
            const u32 level = terrain_lod_for_error(c, s->lod_levels, bound);
            Frustum cascade;
            memcpy(cascade.planes, ctx->cascade_planes[i], sizeof cascade.planes);
            // Starts from every root cell of level 0; the walk culls and refines from there.
            for (u32 z = 0; z < c->cells_z[0]; z++)
                for (u32 x = 0; x < c->cells_x[0]; x++) terrain_shadow_walk(s, c, &cascade, level, i, 0, x, z);
        }
    }
}
