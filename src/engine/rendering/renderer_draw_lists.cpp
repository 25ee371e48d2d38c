// renderer_draw_lists.cpp: the built-in draws of the prepared opaque buckets, their depth
// pre-pass and the transparent list.
#include "engine/rendering/renderer_draw_lists.h"

#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/perf_stats.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_motion.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/blob_asset.h"
#include "lib/checksum.h"
#include "lib/fmt.h"
#include "lib/string_builder.h"

// Issues the frame's prepared opaque, depth, transparent and motion draws into the pass that is
// already open. The list functions walk buckets or sorted entries; all but the depth pre-pass go
// through draw(), which compares pipeline row and material with DrawState and rebinds only on a
// change. They share one scene constant upload, cached in the frame lists until the frame index
// moves or the constants are marked dirty. With per-draw GPU timing on, a change of scope name
// ends and reopens the pass, after which DrawState has to be reset because nothing remains bound.
GpuUniformRef renderer_scene_params_buffer(RendererState* r) {
    RendererFrameLists* f = r->frame_lists;
    static const GpuUniformRef none = {};
    if (!f) return none;
    u64 frame = gpu_get_frame_index();
    // The cached block is reused only if it holds something, belongs to the current frame and no
    // constant has changed since. Dropping the frame test would hand out an upload made for an
    // earlier frame.
    if (f->scene_ref.size && f->scene_ref.frame == frame && !f->scene_constants_dirty) return f->scene_ref;
    u32 views = r->view_count >= 2 ? r->view_count : 1;
    void* cpu = nullptr;
    gpu_upload_uniforms(&f->scene_ref, RENDERER_SCENE_CONSTANTS_SIZE * views, &cpu);
    if (!cpu) return none;
    for (u32 v = 0; v < views; v++) {
        u8* block = (u8*)cpu + v * RENDERER_SCENE_CONSTANTS_SIZE;
        memcpy(block, f->scene_constants, RENDERER_SCENE_CONSTANTS_SIZE);
        // With a single view the shared constants are already complete. Views past the second also
        // keep the plain copy, because only the first two are patched from view_records.
        if (views < 2 || v >= 2) continue;
        // Each eye's record over the shared constants: matrices and position, near and far, the
        // inverse, the projection block.
        const u8* rec = f->view_records[v];
        // The record is packed while the block is not. Its parts start at 0, 268, 276 (268 + 8)
        // and 340 (276 + 64) and land at block offsets 0, 316, 368 and 656; the bytes between keep
        // the shared values. A change to either layout must be made in these four copies too.
        memcpy(block, rec, 268);
        memcpy(block + 316, rec + 268, 8);
        memcpy(block + 368, rec + 276, 64);
        memcpy(block + 656, rec + 340, RENDERER_PROJECTION_BLOCK_SIZE);
    }
    f->scene_constants_dirty = 0;
    return f->scene_ref;
}

namespace {

// What the previous draw left applied.
struct DrawState {
    // Pipeline table row of the last draw that reached binding; 0xFFFFFFFF stands for none.
    u32 row;
    u64 material;
    u32 bound;  // the bindings of (row, material) are applied
    GpuUniformRef scene;
};

void apply_uniforms(RendererState* r, const RendererPipelineEntry* e, const RendererMaterial* m, DrawState* s) {
    renderer_apply_named_uniforms(r, e);
    // The first word is where the material's data starts in the material buffer, and a draw
    // without a material gets 0. The other three words are zero padding up to the 16 bytes
    // applied.
    const u32 draw_params[4] = {m ? m->buffer_view.offset : 0, 0, 0, 0};
    u32 n = e->ub_count < MATERIAL_MAX_UB ? e->ub_count : MATERIAL_MAX_UB;
    for (u32 i = 0; i < n; i++) {
        if (e->ub_semantics[i] == MAT_UB_SCENE) gpu_apply_uniforms(e->ub_bindings[i], &s->scene);
        if (e->ub_semantics[i] == MAT_UB_DRAW_PARAMS) gpu_apply_uniform_data(e->ub_bindings[i], draw_params, 16);
    }
}

// One instanced draw of `count` instances whose slots start at `first_instance` in the frame's
// instance-index buffer.
bool draw(RendererState* r, DrawState* s, u32 row, u64 material, u32 first_index, u32 index_count, u32 first_instance,
          u32 count) {
    const RendererPipelineEntry* e = renderer_pipeline_entry(r, row);
    // This exit comes before DrawState is touched, so a skipped draw leaves the earlier bindings
    // valid for the next one. It is also where buckets without instances drop out.
    if (!e || !count || gpu_pipeline_status(e->pipeline) != GPU_PIPELINE_READY) return false;
    const RendererMaterial* m = renderer_material_record(r, material);
    bool new_row = row != s->row;
    if (new_row || material != s->material || !s->bound) {
        GpuBindings b = {};
        b.index_buffer = gpu_handle32(renderer_geometry_index_buffer(r));
        b.index_format = GPU_INDEX_FORMAT_U16;
        s->row = row;
        s->material = material;
        s->bound = 0;
        if (!renderer_bind_shader_buffers(r, e, m, &b)) return false;
        if (new_row) gpu_apply_pipeline(e->pipeline);
        apply_uniforms(r, e, m, s);
        gpu_apply_bindings(&b);
        s->bound = 1;
    }
    // This sits outside the rebinding branch because the first slot differs between draws that
    // share a pipeline and material. It is passed both as a push constant and as the draw's first
    // instance.
    gpu_set_push_constants(&first_instance, 4);
    gpu_draw_indexed(index_count, count, first_index, first_instance);
    return true;
}

DrawState draw_state(RendererState* r) {
    DrawState s = {};
    // No real row matches this value, so the first draw counts as a new row and applies its
    // pipeline.
    s.row = 0xFFFFFFFFu;
    s.scene = renderer_scene_params_buffer(r);
    // The pool's vertex store may have grown since the last frame.
    r->srv_buffers[MAT_SRV_VERTEX_DATA] = renderer_geometry_vertex_buffer(r);
    return s;
}

}  // namespace

// Per-draw timing: the pass ends and begins again before a draw whose scope differs from the
// last one's.
static void split_for(RendererState* r, DrawState* s, const char** scope, const DrawBucket* b) {
    const char* name = renderer_draw_scope_name(r, b);
    // Comparing pointers is enough, because renderer_draw_scope_name returns the same kept string
    // for the same key. The initial null scope differs from any name, so the first draw asks for a
    // split too.
    if (name != *scope && renderer_draw_scope_split(r, name)) {
        s->bound = 0;  // a pass begun again has nothing bound
        s->row = 0xFFFFFFFFu;
    }
    *scope = name;
}

u32 renderer_draw_opaque_list(RendererState* r) {
    if (!r->frame_lists) return 0;
    // Cleared before the empty-list return, so that the statistics do not repeat the count of an
    // earlier frame.
    r->frame_lists->opaque_draws = 0;
    if (!r->buckets.count) return 0;
    DrawState s = draw_state(r);
    u32 draws = 0;
    const char* scope = nullptr;
    for (u32 i = 0; i < r->buckets.count; i++) {
        const DrawBucket& b = r->buckets.items[i];
        if (r->draw_gpu_scopes) split_for(r, &s, &scope, &b);
        draws += draw(r, &s, b.pipeline, b.material, b.first_index, b.index_count, b.first_instance, b.instance_count);
    }
    r->frame_lists->opaque_draws = draws;
    return draws;
}

// The bindings come from the variant's declared names instead of a material's table, so one
// function serves the depth variants whatever order they declare their blocks in. The instance
// index stream is a parameter because a caller may draw a different set of instances from the main
// view's.
bool renderer_apply_depth_bindings(RendererState* r, const char* variant, const GpuUniformRef* scene,
                                   GpuBuffer instance_indices) {
    GpuPipelineDesc d;
    if (!renderer_builtin_pipeline_desc(variant, &d)) return false;
    const u32 scene_vs = fnv1a32_cstr("_SceneParams"), scene_fs = fnv1a32_cstr("_SceneParamsFS");
    for (u32 i = 0; i < d.uniform_blocks.count; i++) {
        const GpuUniformBlockDesc* u = &d.uniform_blocks.items[i];
        // The scene block can be declared under one name or the other, or both; each match gets
        // the same constants at its own binding.
        if (u->name_hash == scene_vs || u->name_hash == scene_fs) gpu_apply_uniforms(u->binding, scene);
    }
    GpuBindings b = {};
    b.index_buffer = gpu_handle32(renderer_geometry_index_buffer(r));
    b.index_format = GPU_INDEX_FORMAT_U16;
    b.storage_buffer_count = d.srv_buffers.count;
    for (u32 i = 0; i < d.srv_buffers.count; i++) {
        const char* n = d.srv_names[i];
        // Starting from the neutral block gives names not recognised below something to bind. If
        // the chosen buffer is 0, the slot keeps its zero handle.
        GpuBuffer buf = r->neutral_storage;
        if (!strcmp(n, "_DrawData"))
            buf = r->srv_buffers[MAT_SRV_DRAW_DATA];
        else if (!strcmp(n, "_InstanceIndices"))
            buf = instance_indices;
        else if (!strcmp(n, "_VertexData"))
            buf = renderer_geometry_vertex_buffer(r);
        else if (!strcmp(n, "_Transforms"))
            buf = r->srv_buffers[MAT_SRV_TRANSFORMS];
        else if (!strcmp(n, "_MaterialData") || !strcmp(n, "_MaterialDataFS"))
            buf = renderer_material_buffer(r);
        if (buf) b.storage_buffers[i] = gpu_handle32(buf);
    }
    gpu_apply_bindings(&b);
    return true;
}

u32 renderer_draw_depth_prepass_list(RendererState* r) {
    GpuPipeline p = r->depth_prepass;
    if (!r->frame_lists || !r->buckets.count || !p || gpu_pipeline_status(p) != GPU_PIPELINE_READY) return 0;
    GpuUniformRef scene = renderer_scene_params_buffer(r);
    // One pipeline and one set of bindings serve the whole list, so they are applied once, at the
    // first bucket that qualifies. If none does, the pass state is left alone.
    bool bound = false;
    u32 draws = 0;
    for (u32 i = 0; i < r->buckets.count; i++) {
        const DrawBucket& b = r->buckets.items[i];
        if (b.extra_pass != RENDERER_PASS_MAIN || !b.instance_count) continue;
        const RendererMaterial* m = renderer_material_record(r, b.material);
        // A bucket whose material record is missing is still drawn; only a material that asks to
        // be left out is skipped.
        if (m && m->skips_depth_prepass) continue;
        if (!bound) {
            gpu_apply_pipeline(p);
            if (!renderer_apply_depth_bindings(r, renderer_depth_prepass_variant(r), &scene,
                                               r->srv_buffers[MAT_SRV_INSTANCE_INDICES]))
                return 0;
            bound = true;
        }
        gpu_set_push_constants(&b.first_instance, 4);
        gpu_draw_indexed(b.index_count, b.instance_count, b.first_index, b.first_instance);
        draws++;
    }
    return draws;
}

u32 renderer_draw_transparent_list(RendererState* r, u32 unculled) {
    RendererFrameLists* f = r->frame_lists;
    if (!f) return 0;
    // Only the culled call resets the counter and the unculled call adds to it, so the frame's
    // total needs the call with 0 to come first.
    if (!unculled) f->transparent_draws = 0;
    if (!f->transparent_count) return 0;
    DrawState s = draw_state(r);
    u32 draws = 0;
    const char* scope = nullptr;
    for (u32 i = 0; i < f->transparent_count; i++) {
        const TransparentEntry& e = f->transparent[f->transparent_order[i]];
        // Bit 63 of the sort key marks an unculled entry. The shift yields 0 or 1, so the argument
        // must be exactly one of those.
        if ((u32)(e.sort_key >> 63) != unculled) continue;
        if (r->draw_gpu_scopes) {
            // Scope names are made from buckets, so the entry is dressed up as a bucket of one
            // instance to borrow the same naming.
            DrawBucket b = {};
            b.pipeline = e.pipeline, b.first_index = e.first_index, b.index_count = e.index_count;
            b.instance_count = 1;
            split_for(r, &s, &scope, &b);
        }
        // Instance slots follow the sorted order, not the entry's own index, and skipped entries
        // still use theirs up: with a base of 100, the entry at sorted position 3 reads slot 103
        // whatever was skipped before it.
        draws += draw(r, &s, e.pipeline, e.material, e.first_index, e.index_count, f->transparent_base + i, 1);
    }
    f->transparent_draws += draws;
    return draws;
}

u32 renderer_draw_motion_list(RendererState* r) {
    const RendererMotionState* m = r->motion;
    if (!r->frame_lists || !m || !r->buckets.count) return 0;
    // The default motion pipeline reads the bone and blend-shape buffers only for draws whose
    // ranges carry joints or a vertex table; a renderer without one binds the neutral block there.
    const u32 optional[3] = {MAT_SRV_BONE_DATA, MAT_SRV_BS_DATA, MAT_SRV_BS_WEIGHTS};
    GpuBuffer kept[3];
    for (u32 k = 0; k < 3; k++) {
        kept[k] = r->srv_buffers[optional[k]];
        if (!kept[k]) r->srv_buffers[optional[k]] = r->neutral_storage;
    }
    DrawState s = draw_state(r);
    u32 draws = 0;
    const char* scope = nullptr;
    for (u32 i = 0; i < r->buckets.count; i++) {
        const DrawBucket& b = r->buckets.items[i];
        const RendererMaterial* mat = renderer_material_record(r, b.material);
        u32 row = m->pipeline_row;
        // The material's own motion pipeline wins once it is ready. Until then the default takes
        // over, except for materials that skip the depth pre-pass, which get no motion this frame.
        const RendererPipelineEntry* own = mat && mat->motion_pipeline_index != MATERIAL_PIPELINE_NONE
                                               ? renderer_pipeline_entry(r, mat->motion_pipeline_index)
                                               : nullptr;
        if (own && gpu_pipeline_status(own->pipeline) == GPU_PIPELINE_READY)
            row = mat->motion_pipeline_index;
        else if (mat && mat->skips_depth_prepass)
            continue;  // its shape is the material's own (cut out): the default would draw it whole
        if (r->draw_gpu_scopes) {
            // The bucket belongs to the prepared lists and must keep its main pipeline, so the row
            // is replaced in a copy.
            DrawBucket timed = b;
            timed.pipeline = row;  // named after the pipeline that draws it here
            split_for(r, &s, &scope, &timed);
        }
        draws += draw(r, &s, row, b.material, b.first_index, b.index_count, b.first_instance, b.instance_count);
    }
    for (u32 k = 0; k < 3; k++) r->srv_buffers[optional[k]] = kept[k];
    return draws;
}

// One remembered scope name. The string is never rebuilt for the same key, which is what makes
// comparing scopes by pointer valid.
struct RendererDrawScopeName {
    u64 key;
    const char* name;
};

const char* renderer_draw_scope_name(RendererState* r, const DrawBucket* b) {
    // Draws of fewer than 30000 triangles share one scope per pipeline: timing each alone would
    // cost more than it tells.
    u64 triangles = (u64)b->instance_count * (b->index_count / 3);
    bool rest = triangles < 30000;
    // Row in the high half, first index in the low half, with all ones for the shared scope: row 2
    // at first index 96 gives 0x0000000200000060.
    u64 key = (u64)b->pipeline << 32 | (rest ? 0xFFFFFFFFu : b->first_index);
    for (u32 i = 0; i < r->draw_scope_count; i++)
        if (r->draw_scope_names[i].key == key) return r->draw_scope_names[i].name;
    const RendererPipelineEntry* e = renderer_pipeline_entry(r, b->pipeline);
    const char* base = e ? e->name : "";
    if (const char* slash = strrchr(base, '/')) base = slash + 1;
    String s = rest ? string_fmt(&r->allocator, "m.%#%.rest", FMT_ARGS(base, b->pipeline))
                    : string_fmt(&r->allocator, "m.%#%.%", FMT_ARGS(base, b->pipeline, b->first_index));
    // Growing may move the entries but not the strings they point to, so names handed out earlier
    // stay usable.
    if (r->draw_scope_count == r->draw_scope_capacity)
        r->draw_scope_names =
            (RendererDrawScopeName*)array_grow(r->draw_scope_names, &r->draw_scope_capacity, r->draw_scope_count + 1,
                                               sizeof(RendererDrawScopeName), 0, &r->allocator, 0);
    r->draw_scope_names[r->draw_scope_count++] = {key, s.value};
    return s.value;
}

void renderer_draw_pass_begin(RendererState* r, const GpuPassDesc* pass) {
    // Kept by value, because a later split begins the pass again from this description when the
    // caller's may be gone.
    r->draw_pass = *pass;
    if (r->draw_gpu_scopes) r->draw_pass.discard_depth = r->draw_pass.discard_msaa = 0;
    gpu_begin_pass(&r->draw_pass);
}

u32 renderer_draw_scope_split(RendererState* r, const char* name) {
    if (!r->draw_gpu_scopes || !name || r->draw_pass.tile_pass) return 0;
    // The pass closes before the scope that timed it and reopens inside the new one, so the draws
    // that follow are counted under `name`. The caller must therefore have both a pass and a scope
    // open.
    gpu_end_pass();
    perf_gpu_scope_end();
    perf_gpu_scope_begin(name);
    // The load settings are changed on a copy, which leaves the kept description as first given.
    // Without loading and with clears left on, the second half would wipe what was drawn before
    // the split.
    GpuPassDesc again = r->draw_pass;
    again.load_color = 1;
    again.load_depth = 1;
    again.use_clear_colors = 0;
    gpu_begin_pass(&again);
    return 1;
}

u32 renderer_transparent_count(const RendererState* r) {
    // Counts prepared entries, including those whose draw may later be skipped, unlike
    // transparent_draws, which counts draws issued.
    return r->frame_lists ? r->frame_lists->transparent_count : 0;
}
