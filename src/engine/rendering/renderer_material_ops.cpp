// renderer_material_ops.cpp: material-handle lookups, the variant mode mask, the root constant.
#include "engine/rendering/renderer_material_ops.h"

#include "engine/gpu/gpu_draw.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_pipeline_table.h"

// Resolves a material handle to its record on each call and answers from that record or from the
// renderer's pipeline table. Lookups treat a handle with no record as an ordinary case, giving a
// failed status, zero passes or no work. Writes go through material_make_unique or the typed
// setters, so a record pointer obtained before a write may no longer be the current one.
static u32 table_status(RendererState* r, u32 index) {
    if (index >= r->pipeline_count) return GPU_PIPELINE_FAILED;
    return gpu_pipeline_status(r->pipeline_table[index].pipeline);
}

u32 renderer_material_status(RendererState* r, MaterialHandle handle) {
    const RendererMaterial* m = renderer_get_material(r, handle);
    if (!m) return GPU_PIPELINE_FAILED;
    u32 first = table_status(r, m->pipeline_index);
    // Returned before the motion pipeline is consulted, so one still compiling cannot hide a
    // permanent failure.
    if (first == GPU_PIPELINE_FAILED) return first;
    // Without this test the no-pipeline marker would be looked up as a table index.
    if (m->motion_pipeline_index != MATERIAL_PIPELINE_NONE) {
        u32 motion = table_status(r, m->motion_pipeline_index);
        // With the main pipeline ready (1) and motion still compiling (0), the result is 0.
        if (motion != GPU_PIPELINE_READY) return motion;
    }
    return first;
}

MaterialHandle renderer_asset_material(RendererState* r, u64 asset) {
    const RendererMaterials* ms = r->materials;
    if (!ms) return 0;
    // Linear scan; the first row wins if an asset appears twice.
    for (u32 i = 0; i < ms->asset_material_count; i++)
        if (ms->asset_materials[i].asset == asset) return ms->asset_materials[i].material;
    return 0;
}

RendererMaterial* renderer_material_for_write(RendererState* r, MaterialHandle handle) {
    return material_make_unique(r, handle);
}

u32 renderer_material_extra_passes(RendererState* r, MaterialHandle handle) {
    const RendererMaterial* m = renderer_get_material(r, handle);
    return m ? m->extra_pass_count : 0;
}

void renderer_material_reapply(RendererState* r, MaterialHandle handle) {
    const RendererMaterial* m = renderer_get_material(r, handle);
    if (!m) return;
    // The setters may copy the record on write: read each property from the current record.
    for (u32 i = 0; i < m->mat.property_count; i++) {
        // Copied by value, so the setter's arguments do not point into a record it may replace.
        const MaterialProperty p = renderer_get_material(r, handle)->mat.properties[i];
        if (!p.name || p.semantic) continue;
        switch (p.type) {
            case MAT_PROP_FLOAT: material_set_float(r, handle, p.name, p.value.f); break;
            case MAT_PROP_VEC2: material_set_vec2(r, handle, p.name, p.value.v2[0], p.value.v2[1]); break;
            case MAT_PROP_VEC3: material_set_vec3(r, handle, p.name, p.value.v3); break;
            case MAT_PROP_VEC4: material_set_vec4(r, handle, p.name, p.value.v4); break;
            case MAT_PROP_TEXTURE: material_set_texture(r, handle, p.name, p.value.tex.texture); break;
            case MAT_PROP_COLOR3: material_set_color3(r, handle, p.name, p.value.c3); break;
            case MAT_PROP_COLOR4: material_set_color(r, handle, p.name, p.value.c4); break;
            case MAT_PROP_UINT: material_set_uint(r, handle, p.name, p.value.u); break;
            default: break;
        }
    }
}

u32 renderer_extra_mode_mask(const RendererState* r) {
    // Clears the bit of the current mode: render_modes 0b101 with render_mode 2 gives 0b001.
    return r->render_modes & ~(1u << r->render_mode);
}

void renderer_set_draw_constant(u32 value) {
    gpu_set_push_constants(&value, sizeof value);
}
