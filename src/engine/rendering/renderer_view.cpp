// renderer_view.cpp: the per-view record (from a camera, from matrices, mirrored), its history
// step, and the matrix and world-cell helpers.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "engine/rendering/renderer_camera.h"
#include "lib/mat4.h"

// Builds the per-view record that rendering works from, together with the matrix and cell
// arithmetic it rests on. A record starts from a camera, from plain matrices or from another
// record reflected in a plane; each path fills the matrices, basis and tangents and ends in
// renderer_view_apply_history, which supplies last frame's values. Matrices are column-major, with
// element (row, column) at column * 4 + row and the translation in elements 12 to 14. Positions
// are kept relative to an integer cell so that f32 values stay small, and history has to be moved
// between cells when the origin changes.
void mat4_mul(f32 out[16], const f32 a[16], const f32 b[16]) {
    f32 r[16];
    for (u32 c = 0; c < 4; c++)
        for (u32 row = 0; row < 4; row++)
            r[c * 4 + row] =
                a[row] * b[c * 4] + a[4 + row] * b[c * 4 + 1] + a[8 + row] * b[c * 4 + 2] + a[12 + row] * b[c * 4 + 3];
    memcpy(out, r, sizeof r);
}

bool mat4_inverse(f32 out[16], const f32 m[16]) {
    return mat4_cofactor_inverse(out, m);
}

// Drops the view's translation before inverting, so the result turns clip positions into
// directions from the eye, and large camera coordinates cost no precision.
void inverse_rotation_view_proj(f32 out[16], const f32 proj[16], const f32 view_rotation[16]) {
    f32 rot[16];
    memcpy(rot, view_rotation, sizeof rot);
    rot[12] = rot[13] = rot[14] = 0.0f;
    rot[3] = rot[7] = rot[11] = 0.0f;
    rot[15] = 1.0f;
    f32 m[16];
    mat4_mul(m, proj, rot);
    mat4_inverse(out, m);
}

// Multiplies by the transpose of m: each output is the dot product of a column of m with the
// plane. Passing the inverse of a point transform therefore gives the inverse transpose, which is
// what carries planes along with the points.
void plane_transform(f32 out[4], const f32 m[16], const f32 plane[4]) {
    f32 r[4];
    for (u32 i = 0; i < 4; i++)
        r[i] = m[i * 4] * plane[0] + m[i * 4 + 1] * plane[1] + m[i * 4 + 2] * plane[2] + m[i * 4 + 3] * plane[3];
    memcpy(out, r, sizeof r);
}

// Applies only the rotation part of `a`, then puts m's own last column back, so the translation of
// m is unchanged.
void mat4_mul_rotation(f32 out[16], const f32 m[16], const f32 a[16]) {
    f32 ar[16];
    memcpy(ar, a, sizeof ar);
    ar[12] = ar[13] = ar[14] = 0.0f;
    f32 r[16];
    mat4_mul(r, m, ar);
    memcpy(r + 12, m + 12, 4 * sizeof(f32));
    memcpy(out, r, sizeof r);
}

// Subtracts in f64 and narrows afterwards; narrowing x first would lose the fraction far from the
// world origin.
Vec3 point_relative_to_cell(const i32 cell[3], f64 x, f64 y, f64 z) {
    return {(f32)(x - cell[0]), (f32)(y - cell[1]), (f32)(z - cell[2])};
}

// Out-of-range and NaN doubles make a plain cast undefined: far cells clamp to the i32 range and
// NaN (an unset or broken position) lands in cell 0.
static i32 saturate_i32(f64 v) {
    if (v != v) return 0;
    if (v <= -2147483648.0) return INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return (i32)v;
}

// Uses floor, not truncation, so cells keep the same width across zero. With local 3.5, origin -10
// and size 4, the value is -6.5 / 4 = -1.625 and the cell is -2.
i32 cell_index(f32 local, f64 origin, f64 size) {
    return saturate_i32(floor(((f64)local + origin) / size));
}

// The cell's lower edge relative to the origin, the counterpart of cell_index: cell -2 with origin
// -10 and size 4 gives -8 + 10 = 2, so local 3.5 lies 1.5 into the cell.
f32 cell_offset(i32 cell, f64 origin, f64 size) {
    return (f32)(size * (f64)cell - origin);
}

// The largest signed distance of a box with centre c and half extents h. Taking the absolute value
// of each normal component picks the corner furthest along n, so a negative result means the whole
// box is behind the plane.
f32 box_plane_max_distance(const f32 c[3], const f32 h[3], const f32 n[3], f32 d) {
    return n[0] * c[0] + n[1] * c[1] + n[2] * c[2] + fabsf(n[0]) * h[0] + fabsf(n[1]) * h[1] + fabsf(n[2]) * h[2] - d;
}

// The cells are subtracted as integers before the conversion to f32, so two large but neighbouring
// cells still differ by exactly one.
void cell_relative_position(f32 out[3], const CellPositions* record, u32 index, const i32 cell[3]) {
    for (u32 i = 0; i < 3; i++) out[i] = record->positions[index * 3 + i] + (f32)(record->cell[i] - cell[i]);
}

void rotate_cell(f64 out[3], const f32 m[16], const i32 cell[3]) {
    f64 c[3] = {(f64)cell[0], (f64)cell[1], (f64)cell[2]};
    for (u32 r = 0; r < 3; r++) out[r] = (f64)m[r] * c[0] + (f64)m[4 + r] * c[1] + (f64)m[8 + r] * c[2];
}

// ---- View records ----

void renderer_view_apply_history(RendererViewParams* v, ViewHistory* h, bool reset) {
    if (h && h->valid && !reset) {
        // Points of this frame sit at p + (origin - history origin) in the history's cell.
        f32 d[3] = {(f32)(v->origin[0] - h->cell_x), (f32)(v->origin[1] - h->cell_y), (f32)(v->origin[2] - h->cell_z)};
        // Instead of moving every point, the shift d is folded into the old matrix's translation
        // column. If the cell goes from 10 to 11 on x, d is 1: a point at 0.5 now was at 1.5 in
        // the old cell, while an old camera at 0.9 becomes -0.1 below.
        memcpy(v->prev_view_proj, h->view_proj, sizeof v->prev_view_proj);
        for (u32 r = 0; r < 4; r++)
            v->prev_view_proj[12 + r] +=
                h->view_proj[r] * d[0] + h->view_proj[4 + r] * d[1] + h->view_proj[8 + r] * d[2];
        for (u32 i = 0; i < 3; i++) v->prev_position[i] = h->camera_pos[i] - d[i];
        v->history_reset = 0;
    } else {
        // Without usable history the previous view equals the current one, so reprojection sees no
        // camera motion.
        memcpy(v->prev_view_proj, v->view_proj_unjittered, sizeof v->prev_view_proj);
        memcpy(v->prev_position, v->position, sizeof v->prev_position);
        v->history_reset = 1;
    }
    // Stored only after the old values have been read. The unjittered matrix is kept, so jitter
    // does not show up as motion next frame.
    if (!h) return;
    h->cell_x = v->origin[0];
    h->cell_y = v->origin[1];
    h->cell_z = v->origin[2];
    memcpy(h->view_proj, v->view_proj_unjittered, sizeof h->view_proj);
    memcpy(h->camera_pos, v->position, sizeof h->camera_pos);
    h->valid = 1;
}

// The axes are the rows of the view rotation. Forward is negated because the camera looks down -z
// in view space.
static void basis_from_view(RendererViewParams* v, const f32 view[16]) {
    for (u32 i = 0; i < 3; i++) {
        v->right[i] = view[i * 4];
        v->up[i] = view[i * 4 + 1];
        v->forward[i] = -view[i * 4 + 2];
    }
}

// Left, right, bottom and top edges of the frustum at distance 1, found by solving the projection
// for -1 and +1. With m[0] = 2 and m[8] = 0.2 the horizontal pair is -0.4 and 0.6.
static void tangents_from_proj(f32 out[4], const f32 m[16]) {
    out[0] = (m[8] - 1.0f) / m[0];
    out[1] = (m[8] + 1.0f) / m[0];
    out[2] = (m[9] - 1.0f) / m[5];
    out[3] = (m[9] + 1.0f) / m[5];
}

// `proj` may carry jitter and feeds only proj and view_proj; the unjittered matrices, the inverse
// and the history come from the camera itself. The origin stays zero from the memset.
void view_params_from_camera(RendererViewParams* out, const Camera* c, const f32 proj[16], i32 width, i32 height,
                             i32 reset, ViewHistory* history) {
    memset(out, 0, sizeof *out);
    memcpy(out->position, c->pos, sizeof out->position);
    Vec3 r = camera_right(c), u = camera_up(c), f = camera_forward(c);
    f32 axes[3][3] = {{r.x, r.y, r.z}, {u.x, u.y, u.z}, {f.x, f.y, f.z}};
    memcpy(out->right, axes[0], 12);
    memcpy(out->up, axes[1], 12);
    memcpy(out->forward, axes[2], 12);
    camera_tangents(c, c->aspect, out->tangents);
    memcpy(out->view, c->view, sizeof out->view);
    memcpy(out->proj, proj, sizeof out->proj);
    mat4_mul(out->view_proj, out->proj, out->view);
    memcpy(out->proj_unjittered, c->proj, sizeof out->proj_unjittered);
    memcpy(out->view_proj_unjittered, c->view_proj, sizeof out->view_proj_unjittered);
    inverse_rotation_view_proj(out->inv_view_proj_rotation, c->proj, c->view);
    out->near = c->near_plane;
    out->far = c->far_plane;
    out->width = width;
    out->height = height;
    renderer_view_apply_history(out, history, reset != 0);
}

void view_params_from_matrices(RendererViewParams* out, const RendererViewMatricesDesc* d,
                               ViewHistory* history) {
    memset(out, 0, sizeof *out);
    memcpy(out->origin, d->origin, sizeof out->origin);
    memcpy(out->position, d->position, sizeof out->position);
    memcpy(out->view, d->view, sizeof out->view);
    basis_from_view(out, d->view);
    tangents_from_proj(out->tangents, d->proj);
    memcpy(out->proj, d->proj, sizeof out->proj);
    // Jitter goes into the z column, so the divide by w turns it into a constant screen offset at
    // every depth. The copies below use d->proj and stay free of it.
    out->proj[8] += d->jitter_x;
    out->proj[9] += d->jitter_y;
    mat4_mul(out->view_proj, out->proj, out->view);
    memcpy(out->proj_unjittered, d->proj, sizeof out->proj_unjittered);
    mat4_mul(out->view_proj_unjittered, d->proj, d->view);
    inverse_rotation_view_proj(out->inv_view_proj_rotation, d->proj, d->view);
    out->near = d->near;
    out->far = d->far;
    out->width = d->width;
    out->height = d->height;
    renderer_view_apply_history(out, history, d->reset != 0);
}

static f32 dot4(const f32* a, const f32* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

void view_params_mirrored(RendererViewParams* out, const RendererViewParams* src, const f32 plane_in[4], i32 width,
                          i32 height) {
    f32 n[3] = {plane_in[0], plane_in[1], plane_in[2]}, w = plane_in[3];
    f32 len = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (len > 0.0f) {
        for (u32 i = 0; i < 3; i++) n[i] /= len;
        w /= len;
    } else {
        // A zero normal cannot be normalised, so the plane falls back to facing up, with w left as
        // given.
        n[0] = 0.0f, n[1] = 1.0f, n[2] = 0.0f;
    }
    // Reflection about the plane n.p + w = 0. For n = (0, 1, 0) and w = -2, the plane y = 2, it
    // maps y to 4 - y.
    f32 refl[16] = {};
    for (u32 c = 0; c < 3; c++) {
        for (u32 r = 0; r < 3; r++) refl[c * 4 + r] = (r == c ? 1.0f : 0.0f) - 2.0f * n[r] * n[c];
        refl[12 + c] = -2.0f * w * n[c];
    }
    refl[15] = 1.0f;
    // A reflection reverses handedness and with it triangle winding. Flipping view x as well
    // undoes that, and P gets the same flip on both sides to match, which negates an off-centre
    // m[8].
    f32 D[16] = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    f32 view[16], tmp[16];
    mat4_mul(tmp, src->view, refl);
    mat4_mul(view, D, tmp);
    f32 P[16];
    mat4_mul(tmp, D, src->proj_unjittered);
    mat4_mul(P, tmp, D);
    // The mirror plane in the mirrored view's space: the plane transformed by the inverse transpose.
    f32 inv_view[16], K[4];
    const f32 plane[4] = {n[0], n[1], n[2], w};
    mat4_inverse(inv_view, view);
    plane_transform(K, inv_view, plane);
    // The clip plane must face away from the mirrored camera so that the source camera's side is
    // kept: a camera behind the plane turns it round. A plane through the camera would put the
    // near plane through the eye, where depth no longer changes along a ray: no oblique plane then.
    if (K[3] > 0.0f)
        for (f32& k : K) k = -k;
    f32 inv_p[16];
    if (K[3] != 0.0f && mat4_inverse(inv_p, P)) {
        // The images of the x and y axes: columns 0 and 1 of the inverse.
        f32 px[4], py[4];
        for (u32 r = 0; r < 4; r++) {
            px[r] = inv_p[r];
            py[r] = inv_p[4 + r];
        }
        // Picks the far-plane corner furthest along the clip plane's normal, so that scaling by it
        // keeps the rest of the far plane within the depth range.
        f32 sx = dot4(K, px) >= 0.0f ? 1.0f : -1.0f, sy = dot4(K, py) >= 0.0f ? 1.0f : -1.0f;
        f32 corner[4] = {sx, sy, 0.0f, 1.0f}, Q[4];
        for (u32 r = 0; r < 4; r++)
            Q[r] =
                inv_p[r] * corner[0] + inv_p[4 + r] * corner[1] + inv_p[8 + r] * corner[2] + inv_p[12 + r] * corner[3];
        f32 kq = dot4(K, Q);
        f32 row3[4] = {P[3], P[7], P[11], P[15]};
        if (fabsf(kq) > 1e-12f) {
            // The new depth row is row3 - s * K. On the clip plane K.p is 0, so z equals w and
            // depth is 1; at corner Q the two terms cancel and depth is 0. This suits reversed
            // depth, with near at 1 and far at 0.
            f32 s = dot4(row3, Q) / kq;
            if (s > 0.0f && s < 1e30f)
                for (u32 i = 0; i < 4; i++) P[i * 4 + 2] = row3[i] - s * K[i];
        }
    }
    memset(out, 0, sizeof *out);
    memcpy(out->origin, src->origin, sizeof out->origin);
    memcpy(out->view, view, sizeof view);
    basis_from_view(out, view);
    tangents_from_proj(out->tangents, P);
    memcpy(out->proj, P, sizeof P);
    memcpy(out->proj_unjittered, P, sizeof P);
    mat4_mul(out->view_proj, P, view);
    memcpy(out->view_proj_unjittered, out->view_proj, sizeof out->view_proj);
    inverse_rotation_view_proj(out->inv_view_proj_rotation, P, view);
    out->near = src->near;
    out->far = src->far;
    out->width = width;
    out->height = height;
    for (u32 r = 0; r < 3; r++)
        out->position[r] =
            refl[r] * src->position[0] + refl[4 + r] * src->position[1] + refl[8 + r] * src->position[2] + refl[12 + r];
    // A mirrored view keeps no history: its previous matrices are its own.
    renderer_view_apply_history(out, nullptr, true);
    memcpy(out->mirror_plane, plane, sizeof plane);
}

// Writes a fixed byte layout of 156 bytes ending in four zero bytes; the offsets must match
// whatever reads it.
void view_params_compact(u8 out[RENDERER_VIEW_COMPACT_SIZE], const RendererViewParams* v) {
    u8* p = out;
    memcpy(p, v->view, 64);
    memcpy(p + 64, v->view_proj, 64);
    memcpy(p + 128, v->position, 12);
    memcpy(p + 140, &v->near, 4);
    memcpy(p + 144, &v->width, 4);
    memcpy(p + 148, &v->height, 4);
    memset(p + 152, 0, 4);
}
