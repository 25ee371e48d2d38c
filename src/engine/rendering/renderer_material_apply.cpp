// Drawing with a material: applying its pipeline, uniform blocks and storage buffers for a
// feature's draw (see material.h).
#include "engine/gpu/gpu_draw.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/renderer_draw_lists.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_services.h"
#include "engine/rendering/renderer_uniforms.h"
#include "os/os_assert.h"
#include "os/os_log.h"

namespace {

// With the pre-pass on, opaque pipelines test against the depth the pre-pass wrote and write
// none: a feature that draws them but records no pre-pass leaves its objects without depth.
void check_depth_prepass(RendererState* r, const RendererPipelineEntry* e, const RendererMaterial* m) {
    // Relevant only while a feature records the opaque HDR phase with the pre-pass on; a negative
    // recording_feature means that no feature is recording.
    if (!r->desc.depth_prepass || r->recording_feature < 0 || r->recording_phase != RENDERER_PHASE_HDR_OPAQUE) return;
    // Extra passes, pipelines that write depth themselves and materials marked to skip the
    // pre-pass do not depend on the feature's pre-pass.
    if (e->extra || e->depth_write || m->skips_depth_prepass) return;
    RendererFeatureSlot* f = &r->feature_slots[r->recording_feature];
    if (f->record[RENDERER_PHASE_DEPTH_PREPASS] || f->prepass_warned) return;
    // One warning per feature, whichever of its materials comes first.
    f->prepass_warned = 1;
    QV_LOG_ERROR(RENDERER_LOG_TAG,
                 "renderer: feature % draws an opaque material with the depth pre-pass on but records no "
                 "DEPTH_PREPASS: its depth is missing (record DEPTH_PREPASS, or create the material "
                 "skips_depth_prepass)",
                 f->name);
}

// The storage buffers first: a draw whose blocks are not all supplied applies nothing.
bool apply_entry(RendererState* r, const RendererPipelineEntry* e, const RendererMaterial* m, GpuBindings* bindings) {
    if (!renderer_bind_shader_buffers(r, e, m, bindings)) return false;
    gpu_apply_pipeline(e->pipeline);
    renderer_apply_named_uniforms(r, e);
    // The first word tells the shader where this material's slice starts in the shared data
    // buffer; the other three only fill the block up to 16 bytes.
    const u32 draw_params[4] = {m->buffer_view.offset, 0, 0, 0};
    // Clamped so that the loop stays inside the fixed-size semantic and binding arrays.
    u32 n = e->ub_count < MATERIAL_MAX_UB ? e->ub_count : MATERIAL_MAX_UB;
    for (u32 i = 0; i < n; i++)
        if (e->ub_semantics[i] == MAT_UB_DRAW_PARAMS) gpu_apply_uniform_data(e->ub_bindings[i], draw_params, 16);
    // Resets the push constant word, so a value set for an earlier draw does not carry into this
    // one.
    const u32 push = 0;
    gpu_set_push_constants(&push, 4);
    return true;
}

}  // namespace

// Returns 0 until the shared data buffer has been made, and also while there is no material store.
GpuBuffer renderer_material_buffer(RendererState* r) {
    return r->materials && r->materials->data_made ? gpu_staged_buffer_handle(&r->materials->data) : 0;
}

namespace {

// Looks for a readable block name first in the shader's own slot names, then by hash. If neither
// has one, the message falls back to the slot number and the hash.
void report_unsupplied(const RendererState* r, const RendererPipelineEntry* e, u32 slot, u32 hash) {
    const char* block = e->source && slot < GPU_MAX_STRUCTURED_BUFFERS ? e->source->srv_names[slot] : nullptr;
    if (!block || !block[0]) block = renderer_block_name(r, hash);
    if (block && block[0])
        QV_LOG_ERROR("rendering",
                     "renderer: shader '%' reads SSBO block '%' and nothing supplied it -- call "
                     "material_set_buffer(r, mat, \"%\", buf) or publish it from a feature; draw skipped",
                     e->name, block, block);
    else
        QV_LOG_ERROR("rendering",
                     "renderer: shader '%' reads an SSBO block (slot %, name hash %) and nothing supplied it -- call "
                     "material_set_buffer(r, mat, \"<block>\", buf) or publish it from a feature; draw skipped",
                     e->name, slot, hash);
}

}  // namespace

namespace {

// The buffer storage slot `i` of the entry binds; false when the slot is an external block that
// neither the material, a live feature nor the placeholder list supplies.
bool slot_buffer(RendererState* r, const RendererPipelineEntry* e, const RendererMaterial* m, u32 i, GpuBuffer* out) {
    // The semantic decides the source: the shared material data, an external block found by name
    // hash, or one of the renderer's own buffers.
    u32 semantic = e->srv_semantics[i];
    GpuBuffer buffer = 0;
    if (semantic == MAT_SRV_MATERIAL_DATA) {
        buffer = renderer_material_buffer(r);
    } else if (semantic == MAT_SRV_EXTERNAL) {
        u32 hash = e->srv_name_hashes[i];
        // The material's own buffer wins over one published by a feature. A matching entry that
        // holds buffer 0 does not end the search, and a null `m` goes straight to the features.
        for (u32 k = 0; m && k < m->ext_buf_count && !buffer; k++)
            if (m->ext_bufs[k].name_hash == hash) buffer = m->ext_bufs[k].buffer;
        if (!buffer) buffer = renderer_find_feature_buffer(r, hash);
        // Only external blocks can refuse a draw. Other slots return true even with buffer 0,
        // which the binder then leaves untouched.
        if (!buffer) return false;
    } else if (semantic < sizeof r->srv_buffers / sizeof r->srv_buffers[0]) {
        buffer = r->srv_buffers[semantic];
    }
    *out = buffer;
    return true;
}

}  // namespace

bool renderer_bind_shader_buffers(RendererState* r, const RendererPipelineEntry* e, const RendererMaterial* m,
                                  GpuBindings* bindings) {
    // Filled in a copy: a refused draw leaves the caller's bindings as they were.
    GpuBindings out = *bindings;
    // Set to the shader's slot count even if some slots turn out empty, so slot numbers keep
    // matching the shader.
    out.storage_buffer_count = e->srv_count;
    for (u32 i = 0; i < e->srv_count; i++) {
        GpuBuffer buffer = 0;
        if (!slot_buffer(r, e, m, i, &buffer)) {
            report_unsupplied(r, e, i, e->srv_name_hashes[i]);
            return false;
        }
        // An empty slot keeps whatever the caller had bound there.
        if (buffer) out.storage_buffers[i] = gpu_handle32(buffer);
    }
    *bindings = out;
    return true;
}

// Asks the same question as the binder without binding or logging, so it can be called ahead of
// the draw. A row without an entry draws nothing and therefore lacks nothing.
bool renderer_pipeline_buffers_supplied(RendererState* r, u32 row, const RendererMaterial* m) {
    const RendererPipelineEntry* e = renderer_pipeline_entry(r, row);
    if (!e) return true;
    GpuBuffer unused = 0;
    for (u32 i = 0; i < e->srv_count; i++)
        if (!slot_buffer(r, e, m, i, &unused)) return false;
    return true;
}

// True when no bucket's draw would be refused for a missing block, counting the LOD-fade and
// extra-pass pipelines of its material too. It stops at the first one lacking a buffer.
bool renderer_draws_buffers_supplied(RendererState* r) {
    for (u32 i = 0; i < r->buckets.count; i++) {
        const DrawBucket* b = &r->buckets.items[i];
        const RendererMaterial* m = renderer_material_record(r, b->material);
        if (!renderer_pipeline_buffers_supplied(r, b->pipeline, m)) return false;
        // Without a material record there are no further pipelines to look at; the bucket's own
        // was tested above.
        if (!m) continue;
        if (m->lod_fade_pipeline_index != m->pipeline_index &&
            !renderer_pipeline_buffers_supplied(r, m->lod_fade_pipeline_index, m))
            return false;
        for (u32 n = 0; n < m->extra_pass_count; n++)
            if (!renderer_pipeline_buffers_supplied(r, m->extra_pipeline[n], m)) return false;
    }
    return true;
}

// Handle 0 is not compiling; the test also keeps it from reaching the status query.
bool renderer_pipeline_compiling(GpuPipeline p) {
    return p && gpu_pipeline_status(p) == GPU_PIPELINE_COMPILING;
}

// Returns false for a handle with no material, for a material with no pipeline entry and for a
// missing storage buffer; the caller must then not issue the draw.
bool renderer_apply_material(RendererState* r, MaterialHandle handle, GpuBindings* bindings) {
    const RendererMaterial* m = renderer_get_material(r, handle);
    const RendererPipelineEntry* e = m ? renderer_pipeline_entry(r, m->pipeline_index) : nullptr;
    if (!e) return false;
    check_depth_prepass(r, e, m);
    return apply_entry(r, e, m, bindings);
}

namespace {

// This frame's scene block wherever the entry's pipeline declares it.
void apply_scene_blocks(RendererState* r, const RendererPipelineEntry* e) {
    // The scene block is fetched once and bound at each slot that declares it. The slot differs
    // between pipelines, so it is read from the entry.
    const GpuUniformRef scene = renderer_scene_params_buffer(r);
    const u32 n = e->ub_count < MATERIAL_MAX_UB ? e->ub_count : MATERIAL_MAX_UB;
    for (u32 k = 0; k < n; k++)
        if (e->ub_semantics[k] == MAT_UB_SCENE) gpu_apply_uniforms(e->ub_bindings[k], &scene);
}

}  // namespace

bool renderer_apply_feature_material(RendererState* r, MaterialHandle handle, GpuBindings* bindings) {
    if (!renderer_apply_material(r, handle, bindings)) return false;
    // The record and its entry are not tested again, because the apply above succeeds only if both
    // exist.
    apply_scene_blocks(r, renderer_pipeline_entry(r, renderer_get_material(r, handle)->pipeline_index));
    return true;
}

bool renderer_apply_material_motion(RendererState* r, MaterialHandle handle, GpuBindings* bindings) {
    const RendererMaterial* m = renderer_get_material(r, handle);
    const RendererPipelineEntry* e = m ? renderer_pipeline_entry(r, m->motion_pipeline_index) : nullptr;
    // Draws with the motion pipeline only once it is ready; while it compiles or after it failed
    // the caller gets false and nothing is bound.
    if (!e || gpu_pipeline_status(e->pipeline) != GPU_PIPELINE_READY) return false;
    return apply_entry(r, e, m, bindings);
}

bool renderer_apply_feature_material_motion(RendererState* r, MaterialHandle handle, GpuBindings* bindings) {
    if (!renderer_apply_material_motion(r, handle, bindings)) return false;
    // Takes the bindings from the motion entry, not the main one, since that is the pipeline now
    // applied.
    apply_scene_blocks(r, renderer_pipeline_entry(r, renderer_get_material(r, handle)->motion_pipeline_index));
    return true;
}
