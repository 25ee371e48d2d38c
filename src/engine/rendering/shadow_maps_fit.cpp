// shadow_maps_fit.cpp: fitting the view's cascades to the light, with their inner rectangles.
#include <math.h>
#include <stddef.h>
#include <string.h>

#include "engine/rendering/shadow_maps.h"

// Turns a view, a light direction and the split distances into per-cascade light matrices, culling
// planes, atlas transforms and keys. shadow_fit_cascades builds the light's rotation first, then
// fits a sphere to each view slice, or takes a stable anchored one, and hands it to
// shadow_cascade_matrices. It records each rectangle, centre depth and radius in a local array
// that the second loop reads, so the inner rectangles come only after all cascades are fitted.
// Positions are relative to the view's origin; shadow_rotate applies the rotation of a
// column-major light view and leaves its translation out.
static void shadow_rotate(const f32 L[16], const f32 p[3], f32 out[3]) {
    for (u32 r = 0; r < 3; r++) out[r] = L[r] * p[0] + L[4 + r] * p[1] + L[8 + r] * p[2];
}

// What the fit keeps per cascade for the inner rectangles.
struct ShadowFitCascade {
    ShadowRect rect;  // light-space rectangle
    f32 z;            // snapped centre depth
    f32 r;            // radius
};

// The farthest view depth (f . p - k) over a cascade's light-space box.
static f32 shadow_cascade_view_reach(const f32 f[3], f32 k, const ShadowFitCascade* c) {
    const f32 lo[3] = {c->rect.min_x, c->rect.min_y, c->z - 4.0f * c->r};
    const f32 hi[3] = {c->rect.max_x, c->rect.max_y, c->z + 4.0f * c->r};
    f32 sum = -k;
    // A linear function peaks at a box corner, so each axis picks its larger product. With f = (1,
    // 0, 0), k = 5 and x from -10 to 30 the reach is 30 - 5 = 25.
    for (u32 a = 0; a < 3; a++) sum += fmaxf(f[a] * lo[a], f[a] * hi[a]);
    return sum;
}

// Inner rectangle j: the central 80% of cascade j - 1 less the filter margin, published unless the
// view slice both cascades reach holds light depths that cascade j - 1 does not cover.
static void shadow_inner_rect(const ShadowMaps* m, const RendererViewParams* V, const ShadowFitCascade* cs, u32 j,
                              ShadowFitFrame* F) {
    static const f32 filter_texels[3] = {2.0f, 6.0f, 8.0f};
    f32 m_t =
        fabsf(m->normal_bias) * 2.0f * m->filter_radius_texels + filter_texels[m->filter_mode < 3 ? m->filter_mode : 1];
    // m_t counts half texels, a texel being 2 r / resolution wide. Radius 64 at 1024 texels with
    // m_t = 4 gives a margin of 0.25, two texels of 0.125.
    f32 margin = F->radius[j] * m_t / (f32)F->resolution[j];
    const ShadowFitCascade* p = &cs[j - 1];
    const ShadowFitCascade* c = &cs[j];
    f32 cx = 0.5f * (p->rect.min_x + p->rect.max_x), w = p->rect.max_x - p->rect.min_x;
    f32 cy = 0.5f * (p->rect.min_y + p->rect.max_y), h = p->rect.max_y - p->rect.min_y;
    ShadowRect core = {cx - 0.4f * w, cy - 0.4f * h, cx + 0.4f * w, cy + 0.4f * h};
    ShadowRect inner = {core.min_x + margin, core.min_y + margin, core.max_x - margin, core.max_y - margin};
    if (inner.min_x > inner.max_x || inner.min_y > inner.max_y) return;

    f32 f[3], cam[3];
    shadow_rotate(F->light_view, V->forward, f);
    shadow_rotate(F->light_view, V->position, cam);
    // A rotation keeps dot products, so the view depth can be measured in light space against the
    // camera's own f . cam.
    f32 k = f[0] * cam[0] + f[1] * cam[1] + f[2] * cam[2];
    f32 v = fmaxf(shadow_cascade_view_reach(f, k, c), shadow_cascade_view_reach(f, k, p));
    if (V->far > V->near) v = fminf(v, V->far);
    if (v > V->near) {
        Vec3 world[8];
        view_params_slice_corners(V, V->near, v, world);
        f32 corners[8][3];
        for (u32 i = 0; i < 8; i++) {
            const f32 q[3] = {world[i].x, world[i].y, world[i].z};
            shadow_rotate(F->light_view, q, corners[i]);
        }
        f32 a[8][3], b[8][3], lo_z, hi_z;
        if (shadow_box_depth_range(corners, &core, a, b, &lo_z, &hi_z)) {
            // Depths either cascade reaches, cut to what the slice holds inside the core. Cascade
            // j - 1 must hold them within 80% of its depth half-range: with z = 0 and r = 10 that
            // is -32 to 32, so hi = 35 withholds the rectangle, while lo > hi leaves nothing to
            // cover.
            f32 lo = fmaxf(fminf(p->z - 4.0f * p->r, c->z - 4.0f * c->r), lo_z);
            f32 hi = fminf(fmaxf(p->z + 4.0f * p->r, c->z + 4.0f * c->r), hi_z);
            if (lo <= hi && !(lo >= p->z - 3.2f * p->r && hi <= p->z + 3.2f * p->r)) return;
        }
    }
    F->inner_rect[j] = inner;
    F->inner_rect_mask |= 1u << j;
}

void shadow_fit_cascades(const ShadowMaps* m, const f32 light_dir[3], const RendererViewParams* V, u32 n,
                         ShadowFitFrame* F) {
    n = n < SHADOW_MAX_CASCADES ? n : SHADOW_MAX_CASCADES;
    // Everything after count and before the working copy, which `m` may be.
    memset(&F->split, 0, offsetof(ShadowFitFrame, state_copy) - offsetof(ShadowFitFrame, split));
    F->count = n;
    f32 d[3];
    shadow_unit_direction(d, light_dir);
    shadow_light_view(F->light_view, d);
    f64 origin[3];
    rotate_cell(origin, F->light_view, V->origin);

    ShadowFitCascade cs[SHADOW_MAX_CASCADES] = {};
    for (u32 i = 0; i < n; i++) {
        f32 near_d = i == 0 ? V->near : m->split_distance[i - 1], far_d = m->split_distance[i];
        F->split[i] = far_d;
        Vec3 corners[8];
        view_params_slice_corners(V, near_d, far_d, corners);
        Vec3 c = {0.0f, 0.0f, 0.0f};
        for (const Vec3& q : corners) {
            c.x += q.x * 0.125f;
            c.y += q.y * 0.125f;
            c.z += q.z * 0.125f;
        }
        f32 r2 = 0.0f;
        for (const Vec3& q : corners)
            r2 = fmaxf(r2, (q.x - c.x) * (q.x - c.x) + (q.y - c.y) * (q.y - c.y) + (q.z - c.z) * (q.z - c.z));
        f32 r = sqrtf(r2);
        u32 bit = 1u << i;
        // Rounding up to sixteenths hides small changes in the radius and still encloses the
        // corners: 10.03 becomes 161 / 16 = 10.0625.
        if (m->snap_mask & bit) r = ceilf(16.0f * r) / 16.0f;
        f32 toward, away;
        u32 snap_depth;
        if (m->stable_mask & bit) {
            const Vec3* a = &m->anchor[i];
            // The anchor is stored against its own origin and moved to the view's. The origins are
            // subtracted before the cast to f32, so their common large part cancels first: anchor
            // 3 with origins 1000 and 1010 gives -7.
            c = {a->x + (f32)(m->anchor_origin[0] - V->origin[0]), a->y + (f32)(m->anchor_origin[1] - V->origin[1]),
                 a->z + (f32)(m->anchor_origin[2] - V->origin[2])};
            r = (1.0f + m->stable_fraction) * far_d;
            toward = fmaxf(r + m->stable_reach, 4.0f * r);
            away = r;
            snap_depth = 1;
        } else {
            toward = away = fmaxf(m->max_distance * 0.5f, 4.0f * r);
            snap_depth = (m->snap_mask & bit) ? 1 : 0;
        }
        u32 res = m->cascade_resolution[i];
        ShadowCascadeMatrices out;
        shadow_cascade_matrices(m, F->light_view, origin, c, r, snap_depth, i, toward, away, res, &out);
        memcpy(F->lookup_projection[i], out.lookup_projection, sizeof out.lookup_projection);
        memcpy(F->cull_projection[i], out.cull_projection, sizeof out.cull_projection);
        shadow_projection_planes(out.cull_projection, F->cull_planes[i]);
        F->lookup_depth_range[i] = out.lookup_depth_range;
        F->reference_depth[i] = 1.0f;
        memcpy(F->atlas_mul_add[i], out.atlas_mul_add, sizeof out.atlas_mul_add);
        F->key[i] = out.key;
        // Written after the whole key is copied, which would otherwise overwrite the direction.
        memcpy(F->key[i].light_dir, d, sizeof d);
        F->centre[i][0] = c.x;
        F->centre[i][1] = c.y;
        F->centre[i][2] = c.z;
        F->radius[i] = r;
        F->texel_size[i] = 2.0f * r / (f32)res;
        F->resolution[i] = res;
        cs[i] = {out.rect, out.centre_depth, r};
    }
    for (u32 j = 1; j < n; j++) shadow_inner_rect(m, V, cs, j, F);
}
