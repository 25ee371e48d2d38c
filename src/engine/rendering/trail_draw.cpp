// trail_draw.cpp: the trails on screen: each trail's material and its parameters, texture
// scrolling, the per-frame ribbon build over the lanes with the one upload, and the feature whose
// transparent-phase record draws one ribbon per trail.
#include "engine/rendering/internal/trail_draw.h"

#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/rendering/material_templates.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_draw_lists.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_view_pass.h"
#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "lib/thread_context.h"

namespace {

// A layer's coordinate transform: a zero scale drops the offset with it.
void initial_tex_mul_add(const f32 given[4], f32 out[4]) {
    // Both scales must be zero for this, so a zeroed desc gives the identity, while {2, 0, 0.5, 0}
    // is copied as given.
    if (given[0] == 0.0f && given[1] == 0.0f) {
        const f32 identity[4] = {1.0f, 1.0f, 0.0f, 0.0f};
        memcpy(out, identity, sizeof identity);
    } else {
        memcpy(out, given, 4 * sizeof(f32));
    }
}

Trail* trail_dense(TrailSystem* sys, u32 i) {
    return (Trail*)sys->trails.items + i;
}

}  // namespace

// Multiply wins when both flags are set. Multiply and additive leave the target's alpha as it was;
// the default blend accumulates it, so source alpha 0.25 over 0.5 gives 0.25 + 0.5 * 0.75 = 0.625.
GpuBlendState trail_blend_state(u32 multiply, u32 additive) {
    GpuBlendState b = {};
    b.enabled = 1;
    b.op = b.op_alpha = GPU_BLEND_OP_ADD;
    if (multiply) {
        b.src_factor = GPU_BLEND_ZERO;
        b.dst_factor = GPU_BLEND_SRC_COLOR;
        b.src_factor_alpha = GPU_BLEND_ZERO;
        b.dst_factor_alpha = GPU_BLEND_ONE;
    } else if (additive) {
        b.src_factor = GPU_BLEND_SRC_ALPHA;
        b.dst_factor = GPU_BLEND_ONE;
        b.src_factor_alpha = GPU_BLEND_ZERO;
        b.dst_factor_alpha = GPU_BLEND_ONE;
    } else {
        b.src_factor = GPU_BLEND_SRC_ALPHA;
        b.dst_factor = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
        b.src_factor_alpha = GPU_BLEND_ONE;
        b.dst_factor_alpha = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
    }
    return b;
}

// Works on a copy of the shared template, so the blend chosen from this trail's desc stays with
// its own material. Without a twin the template's pipeline is kept, even with several views.
void trail_draw_make_material(TrailSystem* sys, Trail* t) {
    MaterialDesc d = *trail_material_template();
    // A renderer drawing two views draws the multiview twin, whose scene block holds both.
    const BuiltinShaderVariant* twin = builtin_shader_variant("trail_mv");
    if (renderer_view_count(sys->renderer) > 1 && twin) {
        const ShaderPipelineStateBlob state = {GPU_CULL_NONE, {}, 1, 0};
        shader_variant_to_pipeline_desc(twin->get(), MATERIAL_TEMPLATE_TRAIL, &state, &d.pipeline);
        d.pipeline.vertex_layout = {};
    }
    // Set after the twin's pipeline is filled in, so that both variants end up with the same
    // state. Depth is tested but not written: opaque geometry hides a trail, yet a trail does not
    // hide transparent things drawn later.
    d.pipeline.cull_mode = GPU_CULL_NONE;
    d.pipeline.depth_test = 1;
    d.pipeline.depth_write = 0;
    d.pipeline.blend = trail_blend_state(t->desc.multiply, t->desc.additive);
    d.is_transparent = 1;
    t->material = renderer_create_material(sys->renderer, &d);
}

// Resets both texture transforms to the desc's values, which discards any scrolling so far. That
// happens before the material check, so the trail's own copies are set even when the material
// cannot be found. The trail's sample_base must already be assigned, since it is passed to the
// shader here.
void trail_draw_fill_material(TrailSystem* sys, Trail* t) {
    initial_tex_mul_add(t->desc.tex_mul_add, t->tex_mul_add);
    initial_tex_mul_add(t->desc.tex_mul_add2, t->tex_mul_add2);
    RendererState* r = sys->renderer;
    const MaterialHandle m = t->material;
    if (!renderer_get_material(r, m)) return;
    material_set_buffer(r, m, "_TrailSamples", sys->samples);
    const f32 white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    material_set_vec4(r, m, "tint", white);
    material_set_float(r, m, "multiply", t->desc.multiply ? 1.0f : 0.0f);
    material_set_float(r, m, "additive", t->desc.additive ? 1.0f : 0.0f);
    material_set_vec4(r, m, "tex_mul_add", t->tex_mul_add);
    material_set_vec4(r, m, "tex_mul_add2", t->tex_mul_add2);
    // The second layer starts at weight 0 and gets the desc's weight only along with a texture, so
    // a weight given without albedo2 has no effect.
    material_set_float(r, m, "layer2_weight", 0.0f);
    material_set_float(r, m, "depth_falloff", t->desc.depth_falloff);
    material_set_uint(r, m, "sample_base", t->sample_base);
    if (t->desc.albedo) material_set_texture(r, m, "albedo", t->desc.albedo);
    if (t->desc.albedo2) {
        material_set_texture(r, m, "albedo2", t->desc.albedo2);
        material_set_float(r, m, "layer2_weight", t->desc.layer2_weight);
    }
}

// Adds speed times dt to the offsets kept in the trail, so a speed of 0.5 over 0.02 s moves a
// layer by 0.01. A disabled trail keeps its offsets and resumes from them.
void trail_draw_scroll(TrailSystem* sys, Trail* t, f32 dt) {
    const f32* s = t->desc.scroll;
    if (!t->enabled || (s[0] == 0.0f && s[1] == 0.0f && s[2] == 0.0f && s[3] == 0.0f)) return;
    t->tex_mul_add[2] += s[0] * dt;
    t->tex_mul_add[3] += s[1] * dt;
    t->tex_mul_add2[2] += s[2] * dt;
    t->tex_mul_add2[3] += s[3] * dt;
    if (!renderer_get_material(sys->renderer, t->material)) return;
    // Written only when they differ from the material's values.
    material_set_vec4(sys->renderer, t->material, "tex_mul_add", t->tex_mul_add);
    material_set_vec4(sys->renderer, t->material, "tex_mul_add2", t->tex_mul_add2);
}

// Runs on every lane: each builds the ribbons of its own range of trails, then the main thread
// uploads them all. The lanes must agree on whether sys or camera is null, since a lane that
// returns early never reaches the sync the others wait at.
void trail_system_update(TrailSystem* sys, const Camera* camera) {
    if (!sys || !camera) return;
    const u64 range = LANE_RANGE(sys->trails.count);
    for (u32 i = range_begin(range); i < range_end(range); i++) {
        Trail* t = trail_dense(sys, i);
        // Cleared before the early exit, so a trail left with fewer than two points stops drawing
        // instead of repeating its last ribbon.
        t->vertex_count = 0;
        const u32 n = t->point_count + (t->has_head ? 1u : 0u);
        if (n <= 1) continue;
        Arena* temp = thread_temp_arena();
        TempScope scope = temp_scope_begin(temp);
        // The points are copied because the loop flag and the fade below change them; fading the
        // stored points would compound frame after frame.
        auto* p = (TrailPoint*)arena_push(temp, sizeof(TrailPoint) * n, 16, 0);
        memcpy(p, t->points, sizeof(TrailPoint) * t->point_count);
        if (t->has_head) p[n - 1] = t->head;
        if (t->looped) p[0].stroke_loops = 1;
        if (t->desc.fade_with_age && t->desc.lifetime > 0.0f) {
            // The cap of 0.99 keeps the divisor below at 0.01 or more. With lifetime 2, fade_start
            // 0.5 and age 1.5, x is (0.75 - 0.5) / 0.5 = 0.5 and the alpha is halved. The live
            // head has no age and is not faded.
            const f32 f0 = t->desc.fade_start < 0.0f ? 0.0f : (t->desc.fade_start > 0.99f ? 0.99f : t->desc.fade_start);
            for (u32 k = 0; k < t->point_count; k++) {
                f32 x = (t->ages[k] / t->desc.lifetime - f0) / (1.0f - f0);
                x = x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
                p[k].color[3] *= 1.0f - x;
            }
        }
        TrailRibbonSettings st = {};
        memcpy(st.camera_pos, camera->lod_origin, sizeof st.camera_pos);
        memcpy(st.prev_normal, t->frame_normal, sizeof st.prev_normal);
        memcpy(st.prev_tangent, t->frame_tangent, sizeof st.prev_tangent);
        memcpy(st.prev_side, t->frame_side, sizeof st.prev_side);
        // The end frame of the last ribbon built is passed back in as the previous frame; until
        // one has been built, the flags mark these vectors as unset.
        st.has_prev_normal = st.has_prev_side = t->frame_valid;
        st.orientation = t->desc.orientation;
        st.u_mode = t->desc.u_mode;
        st.tile_length = t->desc.tile_length;
        st.twist = t->desc.twist;
        st.subdivisions = t->desc.subdivisions;
        st.head_width_scale = t->desc.head_width_scale;
        st.tail_width_scale = t->desc.tail_width_scale;
        // Lanes write into cpu_samples at the same time without a lock, so each trail's slice,
        // budget records from sample_base, must not overlap another's.
        const TrailRibbonResult res = trail_build_ribbon(p, n, &st, sys->cpu_samples + t->sample_base, t->budget);
        t->vertex_count = res.vertex_count;
        if (res.vertex_count) {
            memcpy(t->frame_normal, res.end_normal, sizeof t->frame_normal);
            memcpy(t->frame_tangent, res.end_tangent, sizeof t->frame_tangent);
            memcpy(t->frame_side, res.end_side, sizeof t->frame_side);
            t->frame_valid = 1;
        }
        temp_scope_end(scope);
    }
    // Every lane's samples and vertex counts must be final before the main thread measures and
    // uploads them.
    LANE_SYNC();
    if (!is_main_thread()) return;
    const u32 records = trail_system_upload_records(sys);
    if (records) gpu_update_buffer(sys->samples, sys->cpu_samples, records * TRAIL_SAMPLE_STRIDE);
}

// Finds the end of the furthest slice in use, as the upload is one block from record 0. Trails at
// base 0 with 10 records and base 64 with 20 give 84, gap included; a trail with no vertices adds
// nothing.
u32 trail_system_upload_records(const TrailSystem* sys) {
    u32 n_max = 0;
    for (u32 i = 0; i < sys->trails.count; i++) {
        const Trail* t = (const Trail*)sys->trails.items + i;
        if (t->vertex_count && t->sample_base + t->vertex_count > n_max) n_max = t->sample_base + t->vertex_count;
    }
    return n_max;
}

// Uses the same test as the skip in trail_record_draws, so the two must change together or the
// phase could be left out while a ribbon is waiting.
int trail_has_work(void* user) {
    auto* sys = (TrailSystem*)user;
    for (u32 i = 0; i < sys->trails.count; i++) {
        const Trail* t = trail_dense(sys, i);
        if (t->enabled && t->vertex_count > 1) return 1;
    }
    return 0;
}

// Draws in storage order with no sorting by depth. Each step between neighbouring samples becomes
// two triangles, so 5 samples give 4 * 6 = 24 vertices.
void trail_record_draws(RendererState* r, RendererPhaseContext*, void* user) {
    auto* sys = (TrailSystem*)user;
    for (u32 i = 0; i < sys->trails.count; i++) {
        const Trail* t = trail_dense(sys, i);
        if (!t->enabled || t->vertex_count <= 1) continue;
        GpuBindings b;
        // Cleared for each trail so that no binding carries over from the one before.
        memset(&b, 0, sizeof b);
        if (!renderer_apply_feature_material(r, t->material, &b)) continue;
        if (gpu_apply_bindings(&b)) gpu_draw((t->vertex_count - 1) * 6, 1);
    }
}

// The renderer keeps sys as the callbacks' user pointer, so sys must stay alive and in place until
// it is detached. The output mode is read once here, and a later change of mode does not update
// the depth read.
u32 trail_attach_to_renderer(TrailSystem* sys, RendererState* r) {
    RendererFeatureDesc d = {};
    d.name = sys->name;
    d.user = sys;
    d.record[RENDERER_PHASE_HDR_TRANSPARENT] = trail_record_draws;
    d.record_when[RENDERER_PHASE_HDR_TRANSPARENT] = trail_has_work;
    // Soft edges read the opaque scene's depth, which only the full output keeps.
    d.reads = renderer_output_mode(r) == RENDERER_OUTPUT_FULL ? (u32)RENDERER_RESOURCE_DEPTH : 0u;
    d.pipelines = sys->pipeline_kinds;
    d.order = 0;
    sys->feature = renderer_attach_feature(r, &d);
    return sys->feature;
}

// Zero stands for not attached, so clearing the handle makes a second call do nothing. Pass the
// same renderer that the system was attached to.
void trail_detach_from_renderer(TrailSystem* sys, RendererState* r) {
    if (!sys || !sys->feature) return;
    renderer_remove_feature(r, sys->feature);
    sys->feature = 0;
}
