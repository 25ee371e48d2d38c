// renderer_pipeline_table.cpp: fitting descriptions to passes and the table of prepared pipelines.
#include "engine/rendering/renderer_pipeline_table.h"

#include <string.h>

#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_services.h"
#include "lib/blob_asset.h"
#include "lib/checksum.h"
#include "lib/string_builder.h"
#include "os/os_assert.h"
#include "os/os_log.h"

#define TAG RENDERER_LOG_TAG

static const char* desc_name(const GpuPipelineDesc* d) {
    return d->name ? d->name : "?";
}

// Only ever raises vs_uses_bindless: one texture binding whose stage bits include the vertex stage
// is enough, and a flag the description already carries is never cleared.
void renderer_pipeline_set_bindless(GpuPipelineDesc* d) {
    for (u32 i = 0; i < d->texture_bindings.count; i++)
        if (d->texture_bindings.items[i].stage & GPU_STAGE_VERTEX) d->vs_uses_bindless = 1;
}

// ---- Preparation ----

void renderer_pipeline_set_view_count(GpuPipelineDesc* d, u32 count) {
    // Counts of 0 and 1 both mean a single view and are stored as 0, so mono pipelines carry one
    // value whichever of the two the caller passes.
    if (count < 2) {
        d->view_count = 0;
        return;
    }
    // A shader that reads the view index itself needs neither other code nor larger scene blocks;
    // only the count is recorded.
    if (d->uses_view_index) {
        d->view_count = count;
        return;
    }
    u32 scene = fnv1a32_cstr("_SceneParams"), scene_fs = fnv1a32_cstr("_SceneParamsFS");
    bool multiview_code = d->multiview_vs_code != nullptr;
    // Once the description has switched to its multiview code, each scene block has to hold one
    // set of parameters per view: with a count of 2, _SceneParams and _SceneParamsFS both become 2
    // * RENDERER_SCENE_PARAMS_SIZE. Other blocks keep their size.
    if (multiview_code && gpu_pipeline_desc_set_view_count(d, count)) {
        for (u32 i = 0; i < d->uniform_blocks.count; i++) {
            GpuUniformBlockDesc* u = &d->uniform_blocks.items[i];
            if (u->name_hash == scene || u->name_hash == scene_fs) u->size = RENDERER_SCENE_PARAMS_SIZE * count;
        }
        return;
    }
    // Reached without multiview code, or when the switch above returned false. Block size is then
    // the only evidence of a multiview shader: every scene block present must already hold `count`
    // views, and the first smaller one ends the function before view_count is assigned here. A
    // pipeline with no scene block at all passes without an error and its view_count is not
    // assigned here either.
    u32 scene_blocks = 0;
    for (u32 i = 0; i < d->uniform_blocks.count; i++) {
        const GpuUniformBlockDesc* u = &d->uniform_blocks.items[i];
        if (u->name_hash != scene && u->name_hash != scene_fs) continue;
        if (u->size < RENDERER_SCENE_PARAMS_SIZE * count) {
            QV_LOG_ERROR(TAG,
                         "renderer: pipeline % draws in a % view pass with a mono _SceneParams (load its QV_MULTIVIEW "
                         "variant)",
                         desc_name(d), count);
            return;
        }
        scene_blocks++;
    }
    // A loaded QV_MULTIVIEW variant: its code is the multiview form and its scene blocks hold
    // every view, so it draws all the pass's views.
    if (scene_blocks) d->view_count = count;
}

void renderer_pipeline_set_renderer_view_count(RendererState* r, GpuPipelineDesc* d) {
    renderer_pipeline_set_view_count(d, r->view_count);
}

// Sets up colour attachment 1, which receives coverage, for pipelines drawn in stage 0 of a tile
// pass that take no tile input. Others are left untouched. It reads the tile fields, the blend
// state and fs_output_mask, so it has to run after everything that sets those.
void renderer_pipeline_coverage_output(RendererState* r, GpuPipelineDesc* d) {
    if (!r->output_coverage || !d->tile_pass || d->tile_stage != 0 || d->tile_input != 0) return;
    // With independent blending off, the shared `blend` is the one in force. It is copied to
    // attachment 0 before the flag goes on, or attachment 0 would change to whatever
    // blend_attachments[0] held.
    if (!d->independent_blend) {
        d->blend_attachments[0] = d->blend;
        d->independent_blend = 1;
    }
    const GpuBlendState* b0 = &d->blend_attachments[0];
    // Coverage accumulates as source + stored * (1 - source alpha): a source of 0.25 over a stored
    // 0.5 gives 0.25 + 0.5 * 0.75 = 0.625, so it never passes 1 for inputs within 0 to 1. When
    // attachment 0 does not blend, this state stays zeroed and attachment 1 does not blend either.
    GpuBlendState over = {};
    if (b0->enabled) {
        over.enabled = 1;
        over.src_factor = over.src_factor_alpha = GPU_BLEND_ONE;
        over.dst_factor = over.dst_factor_alpha = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
        over.op = over.op_alpha = GPU_BLEND_OP_ADD;
    }
    d->blend_attachments[1] = over;
    // Additive is judged by attachment 0's colour destination factor alone: blending that keeps
    // all of what is behind it adds light and must not count as covering it.
    bool additive = b0->enabled && b0->dst_factor == GPU_BLEND_ONE;
    bool writes_coverage = (d->fs_output_mask & 2u) != 0;
    if (writes_coverage && !additive) {
        d->color_write_mask[1] = 0;
        return;
    }
    d->color_write_mask[1] = 0x10;
    // Only the unexpected case warns. Additive pipelines are meant to add without covering, and
    // one with colour writes disabled has no colour to lose.
    if (!writes_coverage && !additive && !d->color_write_disabled)
        QV_LOG_WARN(TAG, "renderer: '%' writes no coverage: it adds to the passthrough instead of covering it",
                    d->name ? d->name : "unnamed");
}

// Fits a description to a pass layout in a fixed order: the layout first, then the pipeline's own
// hook, which may override it, then view count and coverage, which work on what the hook left.
// `value` goes only to the hook; `color_off` counts only when there is no pipeline.
void renderer_pipeline_prepare(RendererState* r, GpuPipelineDesc* d, const RendererPassLayout* l,
                               RendererPipeline* pipeline, u32 kind, u32 value, u32 color_off) {
    renderer_pipeline_apply_layout(r, l, d);
    if (pipeline) {
        if (pipeline->desc.prepare) pipeline->desc.prepare(r, pipeline->user, kind, d, value);
        renderer_pipeline_set_renderer_view_count(r, d);
        renderer_pipeline_coverage_output(r, d);
    } else {
        // Without a pipeline, the layout is the sole source: its attachment and view counts are
        // used instead of the renderer's. A layout with no colour attachments turns colour writes
        // off even if color_off is 0; nothing here turns them back on.
        d->color_attachment_count = l->color_count;
        if (color_off || !l->color_count) d->color_write_disabled = 1;
        renderer_pipeline_set_view_count(d, l->view_count);
    }
    renderer_pipeline_set_bindless(d);
}

// Fits `d` to the main pipeline's pass that draws `kind` this frame. `cutout` reaches the
// pipeline's prepare hook as its value.
void renderer_pipeline_for_pass(RendererState* r, GpuPipelineDesc* d, u32 kind, u32 cutout, u32 transparent_depth) {
    RendererPassLayout l = renderer_pass_layout(r, kind);
    renderer_pipeline_prepare(r, d, &l, r->main_pipeline, kind, cutout, 0);
    // Applied after the hook so that the caller's choice wins for transparent draws. For every
    // other kind transparent_depth is ignored and depth_write stays as the preparation left it.
    if (kind == RENDERER_PHASE_HDR_TRANSPARENT) d->depth_write = transparent_depth;
}

// Overlay draws take the layout and the renderer's view count but go past the pipeline's prepare
// hook and the coverage setup. They neither test nor write depth, so draw order alone decides what
// is on top.
void renderer_pipeline_for_overlay(RendererState* r, GpuPipelineDesc* d) {
    d->cull_mode = GPU_CULL_NONE;
    d->depth_test = d->depth_write = 0;
    RendererPassLayout l = renderer_pass_layout(r, RENDERER_PHASE_OVERLAY);
    renderer_pipeline_apply_layout(r, &l, d);
    renderer_pipeline_set_renderer_view_count(r, d);
}

// Larger depth wins: a fragment at 0.6 replaces a stored 0.4, while one at exactly 0.4 is
// rejected. Depth cleared for these passes therefore has to start at the low end.
static void depth_greater(GpuPipelineDesc* d) {
    d->depth_test = d->depth_write = 1;
    d->depth_compare = GPU_COMPARE_GREATER;
}

// Prepares a description for a phase by kind alone, with fixed cutout and transparent-depth
// choices. Settings made after a helper call deliberately override what that helper or the prepare
// hook set.
void renderer_pipeline_targets(RendererState* r, u32 kind, GpuPipelineDesc* d) {
    switch (kind) {
        // Of the pass layout only the depth format is used; the single sample and the missing
        // colour output are fixed here. With depth clipping disabled, casters outside the depth
        // range are clamped to it instead of being cut away, so they still cast.
        case RENDERER_PHASE_SHADOW: {
            RendererPassLayout l = renderer_pass_layout(r, RENDERER_PHASE_SHADOW);
            d->color_attachment_count = 0;
            d->color_write_disabled = 1;
            d->sample_count = 1;
            depth_greater(d);
            d->depth_clip_disable = 1;
            d->no_depth = 0;
            d->depth_format = l.depth_format;
            break;
        }
        // The last argument has no effect for this kind, because renderer_pipeline_for_pass uses
        // it only for transparent draws.
        case RENDERER_PHASE_HDR_OPAQUE: renderer_pipeline_for_pass(r, d, kind, 0, d->depth_write); break;
        case RENDERER_PHASE_HDR_TRANSPARENT: renderer_pipeline_for_pass(r, d, kind, 0, 0); break;
        // Depth and culling are switched off after the fitting, since the layout or the prepare
        // hook may have set them.
        case RENDERER_PHASE_HDR_BACKGROUND:
            renderer_pipeline_for_pass(r, d, kind, 0, 0);
            d->depth_test = d->depth_write = 0;
            d->cull_mode = GPU_CULL_NONE;
            break;
        case RENDERER_PHASE_OVERLAY: renderer_pipeline_for_overlay(r, d); break;
        // A layout with `structure` set has colour output to fill, so colour writes are turned on
        // and the main pipeline's hook is not called. Otherwise the pass is depth only and colour
        // is turned off. Both ways end with the same depth state.
        case RENDERER_PHASE_DEPTH_PREPASS: {
            RendererPassLayout l = renderer_pass_layout(r, kind);
            if (l.structure) {
                renderer_pipeline_apply_layout(r, &l, d);
                d->color_write_disabled = 0;
                renderer_pipeline_set_renderer_view_count(r, d);
            } else {
                renderer_pipeline_for_pass(r, d, kind, 0, 0);
                d->color_write_disabled = 1;
            }
            depth_greater(d);
            break;
        }
        case RENDERER_PHASE_MOTION: {
            RendererPassLayout l = renderer_pass_layout(r, kind);
            renderer_pipeline_apply_layout(r, &l, d);
            d->color_write_disabled = 0;
            depth_greater(d);
            renderer_pipeline_set_renderer_view_count(r, d);
            break;
        }
        // An unlisted kind is not an error: only the bindless flag below is brought up to date.
        default: break;
    }
    renderer_pipeline_set_bindless(d);
}

// ---- Semantics ----

struct SemanticName {
    const char* name;
    u32 semantic;
};

// Several names may share one semantic, as _MaterialData and _MaterialDataFS do. A buffer whose
// name is missing here becomes MAT_SRV_EXTERNAL, so adding a row changes how existing shaders that
// use the name are classified.
static const SemanticName srv_names[] = {
    {"_DrawData", MAT_SRV_DRAW_DATA},         {"_InstanceIndices", MAT_SRV_INSTANCE_INDICES},
    {"_VertexData", MAT_SRV_VERTEX_DATA},     {"_MaterialData", MAT_SRV_MATERIAL_DATA},
    {"_MaterialDataFS", MAT_SRV_MATERIAL_DATA}, {"_Transforms", MAT_SRV_TRANSFORMS},
    {"_BonePalette", MAT_SRV_BONE_DATA},      {"_BSData", MAT_SRV_BS_DATA},
    {"_BSWeights", MAT_SRV_BS_WEIGHTS},       {"_ShadowIndices", MAT_SRV_SHADOW_INDICES},
    {"_ShadowDrawBuffer", MAT_SRV_SHADOW_INDICES},
};
static const SemanticName ub_names[] = {
    {"_SceneParams", MAT_UB_SCENE},  {"_SceneParamsFS", MAT_UB_SCENE}, {"_ShadowPassParams", MAT_UB_SHADOW_PASS},
    {"_DrawParams", MAT_UB_DRAW_PARAMS}, {"_FinalParams", MAT_UB_FINAL},  {"_QvLighting", MAT_UB_LIGHTING},
};
static const SemanticName tex_names[] = {
    {"scene_color", MAT_TEX_SCENE_COLOR},     {"scene_depth", MAT_TEX_SCENE_DEPTH},
    {"final_color", MAT_TEX_FINAL_COLOR},     {"grade_lut", MAT_TEX_FINAL_GRADE_LUT},
    {"final_depth", MAT_TEX_FINAL_DEPTH},     {"final_velocity", MAT_TEX_FINAL_VELOCITY},
    {"final_canvas", MAT_TEX_FINAL_CANVAS},
};

template <u32 N>
static u32 semantic_of(const SemanticName (&table)[N], u32 hash, u32 otherwise) {
    // Names are compared by hash only, and the first matching row wins. The row count comes from
    // the array type, so a table can grow without a constant to update.
    for (u32 i = 0; i < N; i++)
        if (fnv1a32_cstr(table[i].name) == hash) return table[i].semantic;
    return otherwise;
}

// Derives each slot's meaning from the shader's block names. Both arrays are cleared first, so
// slots past the shader's last block read as 0; blocks beyond the material limits are dropped.
// Unknown buffers become external and unknown uniform blocks MAT_UB_NAMED, so every bound slot
// within the limits gets an answer.
void renderer_fill_semantics(RendererState*, MaterialDesc* m, const GpuPipelineDesc* d) {
    memset(m->srv_semantics, 0, sizeof m->srv_semantics);
    memset(m->ub_semantics, 0, sizeof m->ub_semantics);
    u32 ns = d->srv_buffers.count < MATERIAL_MAX_SRV ? d->srv_buffers.count : MATERIAL_MAX_SRV;
    for (u32 i = 0; i < ns; i++)
        m->srv_semantics[i] = semantic_of(srv_names, d->srv_buffers.items[i].name_hash, MAT_SRV_EXTERNAL);
    u32 nu = d->uniform_blocks.count < MATERIAL_MAX_UB ? d->uniform_blocks.count : MATERIAL_MAX_UB;
    for (u32 i = 0; i < nu; i++)
        m->ub_semantics[i] = semantic_of(ub_names, d->uniform_blocks.items[i].name_hash, MAT_UB_NAMED);
}

// ---- The table ----

u64 renderer_pipeline_state_hash(const GpuPipelineDesc* d, u32 extra) {
    // Covers the shared blend, the depth, cull, bias and alpha-to-coverage state, and `extra`.
    // Anything else that tells two pipelines apart, such as shader code, target formats, sample
    // count or per-attachment blending, has to be reflected in the kind, variant hash or extra
    // given to renderer_pipeline_get, or they will share an entry.
    u64 h = fnv1a64(&d->blend, sizeof d->blend);
    const u32 words[] = {d->depth_test, d->cull_mode, d->depth_compare, d->depth_write, d->alpha_to_coverage, extra};
    h = fnv1a64_update(h, words, sizeof words);
    h = fnv1a64_update(h, &d->slope_scaled_depth_bias, 4);
    return fnv1a64_update(h, &d->depth_bias, 4);
}

// The name and label are duplicated so the copy does not depend on the caller's strings. Other
// pointers, such as multiview_vs_code, are copied as they are, and what they point to must outlive
// the entry.
static GpuPipelineDesc* copy_desc(RendererState* r, const GpuPipelineDesc* d) {
    GpuPipelineDesc* c = (GpuPipelineDesc*)r->allocator.alloc(r->allocator.user, sizeof *c, alignof(GpuPipelineDesc), 0);
    *c = *d;
    if (d->name) c->name = cstr_dup_n(&r->allocator, d->name, (u32)strlen(d->name));
    if (d->debug_label) c->debug_label = cstr_dup_n(&r->allocator, d->debug_label, (u32)strlen(d->debug_label));
    return c;
}

// Capacity goes 16, 32, 64 and so on. Growing moves the table and frees the old block, so pointers
// to entries are good only until the next append, while indices stay valid. The new entry is
// zeroed, which gives it an empty variant list and no GPU pipeline.
static RendererPipelineEntry* table_append(RendererState* r) {
    if (r->pipeline_count == r->pipeline_capacity) {
        u32 cap = r->pipeline_capacity ? r->pipeline_capacity * 2 : 16;
        auto* items = (RendererPipelineEntry*)r->allocator.alloc(r->allocator.user, (u64)cap * sizeof(RendererPipelineEntry),
                                                                  alignof(RendererPipelineEntry), 1);
        if (r->pipeline_count) memcpy(items, r->pipeline_table, (u64)r->pipeline_count * sizeof(RendererPipelineEntry));
        if (r->pipeline_table) r->allocator.free(r->allocator.user, r->pipeline_table);
        r->pipeline_table = items;
        r->pipeline_capacity = cap;
    }
    RendererPipelineEntry* e = &r->pipeline_table[r->pipeline_count++];
    memset(e, 0, sizeof *e);
    return e;
}

// Finds or creates the entry for kind, variant hash and state hash, and returns its index.
// `prepared` is the description fitted to its pass, which is hashed, compiled and reflected;
// `source` is only copied for later use.
u32 renderer_pipeline_get(RendererState* r, u32 kind, u64 variant_hash, const GpuPipelineDesc* prepared,
                          const GpuPipelineDesc* source, u32 extra, const MaterialDesc* material, u32 compile,
                          const RendererPipelineAlt* alt) {
    u64 state = renderer_pipeline_state_hash(prepared, extra);
    // A hit returns the entry as it was first made: compile, source, material and alt are not
    // looked at again.
    for (u32 i = 0; i < r->pipeline_count; i++) {
        const RendererPipelineEntry* e = &r->pipeline_table[i];
        if (e->kind == kind && e->variant_hash == variant_hash && e->state_hash == state) return i;
    }
    u32 vertex_buffers = 0;
    for (u32 i = 0; i < prepared->srv_buffers.count; i++) vertex_buffers += prepared->srv_buffers.items[i].stage & 1u;
    if (vertex_buffers > 8)
        QV_LOG_WARN(TAG,
                    "shader % binds % vertex-stage SSBOs; WebGPU floor is 8 — this pipeline will fail on wasm until the "
                    "shader is reworked",
                    desc_name(prepared), vertex_buffers);
    // The uniform block loop further down runs to the full count, unlike the buffer and texture
    // loops, which clamp theirs, so the limit has to hold here.
    QV_ASSERTF(prepared->uniform_blocks.count <= MATERIAL_MAX_UB, "renderer: % uniform blocks, max %",
               prepared->uniform_blocks.count, MATERIAL_MAX_UB);
    GpuPipeline gpu = 0;
    // With compile 0 the entry is recorded with handle 0. A creation that yields 0 is recorded in
    // the same way, and later calls with the same key return that entry without trying again.
    if (compile) {
        GpuPipelineDesc c = *prepared;
        gpu = gpu_make_pipeline(&c);
    }
    u32 index = r->pipeline_count;
    RendererPipelineEntry* e = table_append(r);
    e->kind = kind;
    if (prepared->name) {
        // A long name is cut to leave room for the terminator, which the zeroed entry already
        // provides.
        size_t n = strlen(prepared->name);
        if (n > RENDERER_PIPELINE_NAME_MAX - 1) n = RENDERER_PIPELINE_NAME_MAX - 1;
        memcpy(e->name, prepared->name, n);
    }
    e->variant_hash = variant_hash;
    e->state_hash = state;
    e->pipeline = gpu;
    e->has_push_constants = prepared->push_constants_size >= 8;
    MaterialDesc semantics;
    if (!material) {
        renderer_fill_semantics(r, &semantics, prepared);
        material = &semantics;
    }
    // srv_count ends at the last slot with a nonzero semantic, not at the number of such slots:
    // semantics in slots 0 and 2 out of 4 give a count of 3. Slot positions are thus preserved,
    // and readers have to expect a 0 in between.
    u32 ns = prepared->srv_buffers.count < MATERIAL_MAX_SRV ? prepared->srv_buffers.count : MATERIAL_MAX_SRV;
    for (u32 i = 0; i < ns; i++) {
        e->srv_semantics[i] = material->srv_semantics[i];
        e->srv_name_hashes[i] = prepared->srv_buffers.items[i].name_hash;
        if (e->srv_semantics[i]) e->srv_count = i + 1;
    }
    e->ub_count = prepared->uniform_blocks.count;
    for (u32 i = 0; i < e->ub_count; i++) {
        const GpuUniformBlockDesc* u = &prepared->uniform_blocks.items[i];
        e->ub_semantics[i] = material->ub_semantics[i];
        e->ub_bindings[i] = u->binding;
        e->ub_name_hashes[i] = u->name_hash;
        e->ub_sizes[i] = u->size;
    }
    e->tex_count = prepared->texture_bindings.count < MATERIAL_MAX_TEX_BINDINGS ? prepared->texture_bindings.count
                                                                                 : MATERIAL_MAX_TEX_BINDINGS;
    for (u32 i = 0; i < e->tex_count; i++) {
        const GpuTextureBindingDesc* t = &prepared->texture_bindings.items[i];
        e->tex_semantics[i] = semantic_of(tex_names, t->name_hash, MAT_TEX_NONE);
        e->tex_name_hashes[i] = t->name_hash;
        e->tex_bind_modes[i] = (u8)t->bind_mode;
        e->tex_is_depth[i] = (u8)t->is_depth;
        if (e->tex_semantics[i] == MAT_TEX_SCENE_DEPTH) e->reads_scene_depth = 1;
    }
    e->extra = extra;
    e->depth_test = prepared->depth_test;
    e->depth_write = prepared->depth_write;
    e->depth_compare = prepared->depth_compare;
    e->cull_mode = prepared->cull_mode;
    GpuPipelineDesc* src = copy_desc(r, source);
    e = &r->pipeline_table[index];
    e->source = src;
    for (u32 i = 0; i < src->srv_buffers.count && i < GPU_MAX_STRUCTURED_BUFFERS; i++)
        renderer_note_block_name(r, src->srv_names[i]);
    // When the alternative is the same description as the source, both fields point to one copy,
    // so the two must not be freed independently.
    if (alt && alt->desc) {
        e->alt_source = alt->desc == source ? src : copy_desc(r, alt->desc);
        e->alt_transparent = alt->transparent;
        e->alt_cutout = alt->cutout;
        e->alt_depth_write = alt->depth_write;
    }
    // Only the current render mode is mapped to this entry; -1 marks modes with no entry known
    // yet. Made in mode 1 as index 7, it begins as -1, 7, -1 and so on.
    for (u32 m = 0; m < QV_RENDERER_MODE_COUNT; m++) e->mode_index[m] = m == r->render_mode ? (i32)index : -1;
    return index;
}

// Must be called outside draw_frame. The name's hash serves as the kind, so calling again with the
// same name and state returns the existing pipeline. Different shaders need different names: all
// unnamed descriptions share the kind of "override".
GpuPipeline renderer_make_override_pipeline(RendererState* r, const GpuPipelineDesc* desc) {
    QV_ASSERTF(!r->draw_frame, "renderer_make_override_pipeline: outside draw_frame");
    GpuPipelineDesc copy = *desc;
    MaterialDesc material;
    renderer_fill_semantics(r, &material, &copy);
    u32 kind = fnv1a32_cstr(desc->name ? desc->name : "override");
    u32 index = renderer_pipeline_get(r, kind, RENDERER_OVERRIDE_VARIANT, &copy, &copy, 0, &material, 1, nullptr);
    return r->pipeline_table[index].pipeline;
}

// 0 means either that the key is absent or that its pipeline could not be made; callers treat both
// as not available.
GpuPipeline renderer_pipeline_variant_find(const RendererPipelineVariant* variants, u32 count, u64 key) {
    for (u32 i = 0; i < count; i++)
        if (variants[i].layout_key == key) return variants[i].pipeline;
    return 0;
}

GpuPipeline renderer_pipeline_find_variant(const RendererPipelineEntry* e, u64 key) {
    return renderer_pipeline_variant_find(e->variants, e->variant_count, key);
}

void renderer_pipeline_variant_push(RendererState* r, RendererPipelineVariant** variants, u32* count, u32* capacity,
                                    u64 key, GpuPipeline pipeline) {
    // A key whose pipeline could not be made keeps its one entry, which the next attempt fills in:
    // a creation refused every frame would otherwise add an entry every frame.
    for (u32 i = 0; i < *count; i++)
        if ((*variants)[i].layout_key == key && !(*variants)[i].pipeline) {
            (*variants)[i].pipeline = pipeline;
            // Only an entry without a pipeline is filled in. A key that already has one would be
            // appended a second time and lookups would keep returning the first, so search before
            // pushing, as renderer_pipeline_variant_for_switch does.
            return;
        }
    *variants = (RendererPipelineVariant*)array_grow(*variants, capacity, *count + 1, sizeof(RendererPipelineVariant),
                                                     0, &r->allocator, 0);
    (*variants)[(*count)++] = {key, pipeline};
}

// The list is owned by the caller's three variables. They are reset to an empty list, so it can be
// filled again or released twice without harm.
void renderer_pipeline_variants_release(RendererState* r, RendererPipelineVariant** variants, u32* count,
                                        u32* capacity) {
    for (u32 i = 0; i < *count; i++)
        if ((*variants)[i].pipeline) gpu_destroy_pipeline((*variants)[i].pipeline);
    if (*variants) r->allocator.free(r->allocator.user, *variants);
    *variants = nullptr;
    *count = *capacity = 0;
}

void renderer_pipeline_add_variant(RendererState* r, RendererPipelineEntry* e, u64 key, GpuPipeline pipeline) {
    renderer_pipeline_variant_push(r, &e->variants, &e->variant_count, &e->variant_capacity, key, pipeline);
}

// Returns the pipeline for a layout key, building it from the alternative description when none is
// usable yet. A variant stored as 0 counts as not found, so each call tries it again. Returns 0
// for entries without an alternative.
GpuPipeline renderer_pipeline_variant_for_switch(RendererState* r, RendererPipelineEntry* e, u64 key) {
    if (GpuPipeline found = renderer_pipeline_find_variant(e, key)) return found;
    if (!e->alt_source) return 0;
    // Works on a local copy because fitting rewrites the description, and alt_source has to stay
    // unfitted for the next key.
    GpuPipelineDesc d = *e->alt_source;
    // While a sample-count switch is being prepared this is the count being switched to, so the
    // variant is made for the targets to come and not for the current ones.
    d.sample_count = renderer_effective_sample_count(r);
    renderer_pipeline_for_pass(r, &d, e->alt_transparent ? RENDERER_PHASE_HDR_TRANSPARENT : RENDERER_PHASE_HDR_OPAQUE,
                               e->alt_cutout, e->alt_depth_write);
    d.compile_async = 1;
    GpuPipeline pipeline = gpu_make_pipeline(&d);
    renderer_pipeline_add_variant(r, e, key, pipeline);
    return pipeline;
}

const char* renderer_depth_prepass_variant(const RendererState* r) {
    return r->normals_prepass ? "standard_static_depth_normal" : "standard_static_depth";
}

// Returns 0 if the built-in variant has no description. Colour attachments in the pass layout
// decide between writing colour and a depth-only pipeline; the depth state is set after either
// path so that neither can alter it.
GpuPipeline renderer_make_depth_prepass(RendererState* r) {
    GpuPipelineDesc d;
    if (!renderer_builtin_pipeline_desc(renderer_depth_prepass_variant(r), &d)) return 0;
    RendererPassLayout l = renderer_pass_layout(r, RENDERER_PHASE_DEPTH_PREPASS);
    if (l.color_count) {
        renderer_pipeline_apply_layout(r, &l, &d);
        renderer_pipeline_set_renderer_view_count(r, &d);
    } else {
        renderer_pipeline_for_pass(r, &d, RENDERER_PHASE_DEPTH_PREPASS, 0, 0);
        d.color_write_disabled = 1;
    }
    depth_greater(&d);
    renderer_pipeline_set_bindless(&d);
    // During a switch, compilation may run in the background; at other times it is requested
    // synchronously.
    d.compile_async = r->switch_preparing ? 1u : 0u;
    return gpu_make_pipeline(&d);
}

// Null for an index outside the table. The pointer must not be kept across a call that can add an
// entry, because the table may move.
const RendererPipelineEntry* renderer_pipeline_entry(const RendererState* r, u32 index) {
    return index < r->pipeline_count ? &r->pipeline_table[index] : nullptr;
}

int renderer_pipeline_uses_external_buffer(const RendererState* r, u32 index, u32 name_hash) {
    const RendererPipelineEntry* e = renderer_pipeline_entry(r, index);
    if (!e) return 0;
    for (u32 i = 0; i < e->srv_count; i++)
        if (e->srv_semantics[i] == MAT_SRV_EXTERNAL && e->srv_name_hashes[i] == name_hash) return 1;
    return 0;
}

// A scene drawable has to read _DrawData and must not use the shadow pass or final uniform blocks.
// An unknown index answers 0.
int renderer_pipeline_is_scene_drawable(const RendererState* r, u32 index) {
    const RendererPipelineEntry* e = renderer_pipeline_entry(r, index);
    if (!e) return 0;
    bool draw_data = false;
    for (u32 i = 0; i < e->srv_count; i++) draw_data |= e->srv_semantics[i] == MAT_SRV_DRAW_DATA;
    for (u32 i = 0; i < e->ub_count; i++)
        if (e->ub_semantics[i] == MAT_UB_SHADOW_PASS || e->ub_semantics[i] == MAT_UB_FINAL) return 0;
    // This is a test of enum order: any texture semantic numbered above MAT_TEX_SCENE_DEPTH
    // disqualifies the pipeline, so where a new semantic is placed in the enum decides its answer
    // here.
    for (u32 i = 0; i < e->tex_count; i++)
        if (e->tex_semantics[i] > MAT_TEX_SCENE_DEPTH) return 0;
    return draw_data ? 1 : 0;
}

void renderer_pipeline_table_release(RendererState* r) {
    for (u32 i = 0; i < r->pipeline_count; i++) {
        RendererPipelineEntry* e = &r->pipeline_table[i];
        if (e->pipeline) gpu_destroy_pipeline(e->pipeline);
        for (u32 v = 0; v < e->variant_count; v++)
            if (e->variants[v].pipeline) gpu_destroy_pipeline(e->variants[v].pipeline);
        // Clearing the handle and the variant count keeps a second call from destroying the same
        // pipelines twice. pipeline_count is kept, so old indices still resolve, to entries with
        // handle 0.
        e->pipeline = 0;
        e->variant_count = 0;
    }
}
