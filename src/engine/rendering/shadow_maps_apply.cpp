// shadow_maps_apply.cpp: the fit-box cascade, applying a fitted frame to the record, the
// per-frame uniform data lit shaders read and the caster-to-cascade queries.
#include <math.h>
#include <string.h>

#include "engine/rendering/renderer_services.h"
#include "engine/rendering/shadow_maps.h"

// Builds a light-aligned square around the box, lets shadow_cascade_matrices snap it, then derives
// the planes, key and reference depth. Box corners come in as world positions, while the stored
// centre is relative to `origin`.
void shadow_fit_bounds_cascade(const ShadowMaps* m, const f32 light_dir[3], const f32 box[6], const i32 origin[3],
                               u32 border_texels, f32 margin, ShadowFitFrame* F) {
    // Stops short of state_copy because `m` may point into it. The zeroing also leaves
    // inner_rect_mask at 0, so a box fit drops no casters through refinement.
    memset(&F->split, 0, offsetof(ShadowFitFrame, state_copy) - offsetof(ShadowFitFrame, split));
    F->count = 1;
    F->split[0] = m->max_distance;
    u32 res = m->cascade_resolution[0];
    f32 d[3];
    shadow_unit_direction(d, light_dir);
    const f32* L = F->light_view;
    shadow_light_view(F->light_view, d);
    f64 snap_origin[3];
    // The origin is rotated in f64 so that snapping far from the world origin keeps its precision.
    rotate_cell(snap_origin, L, origin);

    // The box relative to the view's origin, then its light-space extent through the rotation.
    f32 c[3], h[3], ext[3], lc[3];
    for (u32 a = 0; a < 3; a++) {
        c[a] = 0.5f * (box[a] + box[3 + a]) - (f32)origin[a];
        h[a] = 0.5f * (box[3 + a] - box[a]);
    }
    for (u32 r = 0; r < 3; r++) {
        lc[r] = L[r] * c[0] + L[4 + r] * c[1] + L[8 + r] * c[2];
        // Absolute matrix entries give the full width of the rotated box along each light axis,
        // whatever the signs of the rotation.
        ext[r] = 2.0f * (fabsf(L[r]) * h[0] + fabsf(L[4 + r]) * h[1] + fabsf(L[8 + r]) * h[2]);
    }
    f32 half = fmaxf(ext[0], ext[1]) * 0.5f + margin;
    f32 half_depth = fmaxf(ext[2], 0.001f) * 0.5f;
    f32 inner = (f32)res - 2.0f * (f32)border_texels;
    // Enlarges the half extent so the box stays inside the border, then rounds up to a sixteenth
    // so tiny input changes keep the same radius and key. With res 1024, border 4 and half 10:
    // 1024 / 1016 * 10 = 10.079, which becomes 10.125.
    f32 r = ceilf((f32)res / fmaxf(inner, 1.0f) * fmaxf(half, half_depth) * 16.0f) / 16.0f;
    // At least 4r, so the culling depth covers the whole lookup range of 4r either side of the
    // centre.
    f32 reach = fmaxf(m->max_distance * 0.5f, 4.0f * r);

    ShadowCascadeMatrices out;
    shadow_cascade_matrices(m, L, snap_origin, {c[0], c[1], c[2]}, r, 1, 0, reach, reach, res, &out);
    memcpy(F->lookup_projection[0], out.lookup_projection, sizeof out.lookup_projection);
    memcpy(F->cull_projection[0], out.cull_projection, sizeof out.cull_projection);
    shadow_projection_planes(out.cull_projection, F->cull_planes[0]);
    F->lookup_depth_range[0] = out.lookup_depth_range;
    memcpy(F->atlas_mul_add[0], out.atlas_mul_add, sizeof out.atlas_mul_add);
    F->key[0] = out.key;
    // shadow_cascade_matrices leaves the direction zero; without it the bytewise key would not
    // record the light's direction.
    memcpy(F->key[0].light_dir, d, sizeof d);
    F->centre[0][0] = c[0];
    F->centre[0][1] = c[1];
    F->centre[0][2] = c[2];
    F->radius[0] = r;
    F->texel_size[0] = 2.0f * r / (f32)res;
    F->resolution[0] = res;

    // The middle of the box's light-facing side, back in world space (the rotation's transpose),
    // as the lookup projection sees it.
    const f32 top[3] = {lc[0], lc[1], lc[2] + 0.5f * ext[2]};
    f32 p[3];
    for (u32 a = 0; a < 3; a++) p[a] = L[a * 4] * top[0] + L[a * 4 + 1] * top[1] + L[a * 4 + 2] * top[2];
    const f32* M = F->lookup_projection[0];
    f32 z = M[2] * p[0] + M[6] * p[1] + M[10] * p[2] + M[14];
    f32 w = M[3] * p[0] + M[7] * p[1] + M[11] * p[2] + M[15];
    f32 depth = w != 0.0f ? z / w : 0.0f;
    // Half the box depth is at most r in a range of 8r, so before snapping this lies between 0.5
    // and 0.625.
    F->reference_depth[0] = fminf(fmaxf(depth, 0.0f), 1.0f);
}

// Matrices and planes are copied for all four slots, but atlas transforms, centres and radii are
// zeroed past the count. A frame with count 0 still sets `applied`, so queries must test
// cascade_count too.
void shadow_apply_frame(ShadowMaps* m, const ShadowFitFrame* F) {
    ShadowInputBlock* in = &m->input;
    u32 n = F->count < SHADOW_MAX_CASCADES ? F->count : SHADOW_MAX_CASCADES;
    memcpy(in->shadow_view_proj, F->lookup_projection, sizeof in->shadow_view_proj);
    memcpy(in->cascade_splits, F->split, sizeof in->cascade_splits);
    memcpy(m->cull_projection, F->cull_projection, sizeof m->cull_projection);
    memcpy(m->cull_planes, F->cull_planes, sizeof m->cull_planes);
    memcpy(m->light_view, F->light_view, sizeof m->light_view);
    memcpy(m->inner_rect, F->inner_rect, sizeof m->inner_rect);
    m->inner_rect_mask = F->inner_rect_mask;
    for (u32 i = 0; i < SHADOW_MAX_CASCADES; i++) {
        bool used = i < n;
        for (u32 k = 0; k < 4; k++) {
            in->cascade_atlas_mul_add[i][k] = used ? F->atlas_mul_add[i][k] : 0.0f;
            m->centre[i][k] = used ? F->centre[i][k] : 0.0f;
        }
        m->radius[i] = used ? F->radius[i] : 0.0f;
    }
    // A layout not yet set counts as 1 by 1, avoiding a division by zero. Tiles of 1024 in two
    // columns give 1 / 2048.
    u32 columns = m->atlas_columns ? m->atlas_columns : 1, rows = m->atlas_rows ? m->atlas_rows : 1;
    in->shadow_atlas_resolution_rcp[0] = 1.0f / (f32)(m->tile_size * columns);
    in->shadow_atlas_resolution_rcp[1] = 1.0f / (f32)(m->tile_size * rows);
    in->cascade_count = (i32)n;
    m->applied = 1;
}

// Completes the block whose matrices, splits and count come from shadow_apply_frame; those fields
// are left untouched here.
void shadow_uniform_blocks(ShadowMaps* m, i32 atlas_index, u32 has_jitter, f32 jitter_x, u64 frame_number,
                           ShadowPcssBlock* pcss) {
    ShadowInputBlock* in = &m->input;
    in->shadow_map_idx = atlas_index;
    memcpy(in->shadow_color, m->shadow_colour, sizeof in->shadow_color);
    in->shadow_strength = m->strength;
    in->shadow_filter_radius_texels = m->filter_radius_texels;
    in->shadow_filter = (i32)m->filter_mode;
    // Hard compares dither between cascades only when a jitter source resolves the noise.
    if (m->filter == SHADOW_FILTER_HARD) in->shadow_filter = has_jitter ? 1 : 0;
    f32 phase = fmodf(jitter_x + 0.5f, 1.0f);
    if (phase < 0.0f) phase += 1.0f;  // fmodf keeps the sign of a negative jitter
    // With jitter the value starts at 1, so 0 can only mean no jitter. A jitter of -0.75 gives
    // -0.25, wrapped to 0.75, stored as 1.75.
    in->cascade_dither = has_jitter ? phase + 1.0f : 0.0f;
    in->zero = 0;
    memset(pcss, 0, sizeof *pcss);
    memcpy(pcss->cascade, m->pcss_cascade, sizeof pcss->cascade);
    pcss->light_size = m->pcss_off ? 0.0f : m->light_size;
    // Multiplied and wrapped in f64, since f32 would lose the angle at high frame numbers. Frame 3
    // gives 7.19989 - 6.28319 = 0.9167.
    pcss->rotation = (f32)fmod((f64)frame_number * 2.39996314, 6.28318548);
}

// Tests a fitted frame directly, so it works before shadow_apply_frame; the result is not refined
// by inner rectangles.
u32 shadow_frame_cascade_mask(const ShadowFitFrame* F, const f32 box[6]) {
    u32 mask = 0;
    for (u32 i = 0; i < F->count && i < SHADOW_MAX_CASCADES; i++)
        mask |= renderer_box_in_planes(box, F->cull_planes[i], 6) << i;
    return mask;
}

u32 shadow_cascade_contains_bounds(const ShadowMaps* m, u32 i, const f32 box[6]) {
    // The sign is checked before the cast, as a negative count would turn into a huge unsigned
    // one.
    if (!m->applied || m->input.cascade_count <= 0 || i >= (u32)m->input.cascade_count || i >= SHADOW_MAX_CASCADES)
        return 0;
    return renderer_box_in_planes(box, m->cull_planes[i], 6);
}

u32 shadow_refine_cascade_mask(const ShadowMaps* m, u32 mask, const f32 box[6]) {
    return shadow_cascade_mask(m->light_view, m->inner_rect, m->inner_rect_mask, mask, box, box + 3);
}

// Indices past the applied count contribute 0, so the mask is empty until a frame with cascades is
// applied.
u32 shadow_cascade_mask_for_bounds(const ShadowMaps* m, const f32 box[6]) {
    u32 mask = 0;
    for (u32 i = 0; i < SHADOW_MAX_CASCADES; i++) mask |= shadow_cascade_contains_bounds(m, i, box) << i;
    return shadow_refine_cascade_mask(m, mask, box);
}
