// import_math.cpp: matrix math on glTF node transforms and the sRGB transfer function.
#include "engine/assets/import/import_math.h"

#include <math.h>
#include <string.h>

#include "lib/data/gltf.h"
#include "lib/mat4.h"

namespace {

f32 math_at(const mat4* m, u32 row, u32 col) {
    // Columns are stored one after another, so row 1 of column 3, the y translation, is element 3
    // * 4 + 1 = 13.
    return m->m[col * 4 + row];
}

f32 math_length3(const f32* v) {
    return sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// Determinant of the upper-left 3x3 only. Its sign tells whether the transform mirrors.
f32 math_det3(const mat4* m) {
    return math_at(m, 0, 0) * (math_at(m, 1, 1) * math_at(m, 2, 2) - math_at(m, 1, 2) * math_at(m, 2, 1)) -
           math_at(m, 0, 1) * (math_at(m, 1, 0) * math_at(m, 2, 2) - math_at(m, 1, 2) * math_at(m, 2, 0)) +
           math_at(m, 0, 2) * (math_at(m, 1, 0) * math_at(m, 2, 1) - math_at(m, 1, 1) * math_at(m, 2, 0));
}

// Unit columns 0 to 2 of m into u (column-major 3x3) and their lengths, negated together when
// the determinant is negative.
void math_unit_columns(const mat4* m, f32 u[9], f32 scale[3]) {
    for (u32 c = 0; c < 3; c++) {
        scale[c] = math_length3(m->m + 4 * c);
        // A column of length zero has no direction; it becomes zeros instead of dividing by 0.
        for (u32 r = 0; r < 3; r++) u[3 * c + r] = scale[c] != 0.0f ? m->m[4 * c + r] / scale[c] : 0.0f;
    }
    // Mirroring cannot be expressed by a rotation, so it is moved into the scale. Columns
    // (-2,0,0), (0,3,0), (0,0,4) have determinant -24: the scales become -2, -3, -4 and the unit
    // columns (1,0,0), (0,-1,0), (0,0,-1), a true rotation whose product with the scales is still
    // the input.
    if (math_det3(m) < 0.0f) {
        for (u32 c = 0; c < 3; c++) scale[c] = -scale[c];
        for (u32 i = 0; i < 9; i++) u[i] = -u[i];
    }
}

}  // namespace

mat4 mat4_identity(void) {
    mat4 m = {};
    m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
    return m;
}

mat4 mat4_from_trs(const f32 t[3], const f32 q[4], const f32 sc[3]) {
    f32 x = q[0], y = q[1], z = q[2], w = q[3];
    f32 len = sqrtf(x * x + y * y + z * z + w * w);
    // A unit quaternion gives s = 2, the usual factor. A zero quaternion gives s = 0, which leaves
    // the identity rotation below.
    f32 s = len > 0.0f ? 2.0f / len : 0.0f;
    mat4 m = {};
    f32 cols[3][3] = {{1 - s * y * y - s * z * z, s * x * y + s * w * z, s * x * z - s * w * y},
                      {s * x * y - s * w * z, 1 - s * x * x - s * z * z, s * y * z + s * w * x},
                      {s * x * z + s * w * y, s * y * z - s * w * x, 1 - s * x * x - s * y * y}};
    // Scaling whole columns means a point is scaled first, then rotated, then translated.
    for (u32 c = 0; c < 3; c++)
        for (u32 r = 0; r < 3; r++) m.m[4 * c + r] = cols[c][r] * sc[c];
    m.m[12] = t[0];
    m.m[13] = t[1];
    m.m[14] = t[2];
    m.m[15] = 1.0f;
    return m;
}

// The product applies b first and a second. The result is built in a local and returned, so the
// caller may store it over a or b.
mat4 mat4_mul(const mat4* a, const mat4* b) {
    mat4 out;
    for (u32 c = 0; c < 4; c++)
        for (u32 r = 0; r < 4; r++) {
            f32 sum = 0.0f;
            for (u32 k = 0; k < 4; k++) sum += math_at(a, r, k) * math_at(b, k, c);
            out.m[4 * c + r] = sum;
        }
    return out;
}

mat4 mat4_inverse(const mat4* src) {
    mat4 out;
    mat4_cofactor_inverse(out.m, src->m);
    return out;
}

void mat4_transform(const mat4* m, const f32 v[3], f32 w, f32 out[3]) {
    // The input is copied and the result gathered in r, so out may be the same array as v.
    f32 in[4] = {v[0], v[1], v[2], w}, r[4];
    mat4_mul_vec4(m, in, r);
    out[0] = r[0];
    out[1] = r[1];
    out[2] = r[2];
}

// Writes out while still reading v, so the two must not overlap.
void mat4_mul_vec4(const mat4* m, const f32 v[4], f32 out[4]) {
    for (u32 r = 0; r < 4; r++)
        out[r] = math_at(m, r, 0) * v[0] + math_at(m, r, 1) * v[1] + math_at(m, r, 2) * v[2] + math_at(m, r, 3) * v[3];
}

// Plain lengths, never negative; unlike mat4_decompose and mat4_split, a mirrored matrix shows no
// sign here.
void mat4_column_scale(const mat4* m, f32 out[3]) {
    for (u32 c = 0; c < 3; c++) out[c] = math_length3(m->m + 4 * c);
}

void mat4_decompose(const mat4* m, f32 t[3], f32 q[4], f32 scale[3]) {
    f32 u[9];
    math_unit_columns(m, u, scale);
    // r(row, col) of the unit columns.
    auto r = [&u](u32 row, u32 col) { return u[3 * col + row]; };
    f32 trace = r(0, 0) + r(1, 1) + r(2, 2);
    // Each branch takes its root from the largest usable component, so the divisor in f does not
    // come near zero for a proper rotation. A half turn about x has diagonal 1, -1, -1 and trace
    // -1: the next branch gets s = 2 and q = (1, 0, 0, 0), where this one would have divided by
    // zero.
    if (trace >= 0.0f) {
        f32 s = sqrtf(trace + 1.0f), f = 0.5f / s;
        q[3] = s * 0.5f;
        q[0] = (r(2, 1) - r(1, 2)) * f;
        q[1] = (r(0, 2) - r(2, 0)) * f;
        q[2] = (r(1, 0) - r(0, 1)) * f;
    } else if (r(0, 0) >= r(1, 1) && r(0, 0) >= r(2, 2)) {
        f32 s = sqrtf(1.0f + r(0, 0) - r(1, 1) - r(2, 2)), f = 0.5f / s;
        q[0] = s * 0.5f;
        q[1] = (r(0, 1) + r(1, 0)) * f;
        q[2] = (r(0, 2) + r(2, 0)) * f;
        q[3] = (r(2, 1) - r(1, 2)) * f;
    } else if (r(1, 1) >= r(2, 2)) {
        f32 s = sqrtf(1.0f + r(1, 1) - r(0, 0) - r(2, 2)), f = 0.5f / s;
        q[1] = s * 0.5f;
        q[0] = (r(0, 1) + r(1, 0)) * f;
        q[2] = (r(1, 2) + r(2, 1)) * f;
        q[3] = (r(0, 2) - r(2, 0)) * f;
    } else {
        f32 s = sqrtf(1.0f + r(2, 2) - r(0, 0) - r(1, 1)), f = 0.5f / s;
        q[2] = s * 0.5f;
        q[0] = (r(0, 2) + r(2, 0)) * f;
        q[1] = (r(1, 2) + r(2, 1)) * f;
        q[3] = (r(1, 0) - r(0, 1)) * f;
    }
    t[0] = m->m[12];
    t[1] = m->m[13];
    t[2] = m->m[14];
}

void mat4_split(const mat4* m, f32 column3[4], mat4* rs, f32 scale[3]) {
    f32 u[9];
    math_unit_columns(m, u, scale);
    // All four elements are copied, so column3 keeps the source's bottom-right value even though
    // rs gets 1 there.
    memcpy(column3, m->m + 12, 4 * sizeof(f32));
    *rs = *m;
    for (u32 c = 0; c < 3; c++)
        for (u32 r = 0; r < 3; r++) rs->m[4 * c + r] = u[3 * c + r];
    rs->m[12] = rs->m[13] = rs->m[14] = 0.0f;
    rs->m[15] = 1.0f;
}

mat4 import_node_local_matrix(const GltfNode* node) {
    // An explicit matrix wins; the separate translation, rotation and scale are then ignored.
    if (node->has_matrix) {
        mat4 m;
        memcpy(m.m, node->matrix, sizeof m.m);
        return m;
    }
    return mat4_from_trs(node->translation, node->rotation, node->scale);
}

mat4 import_node_world_matrix(const GltfDocument* doc, u32 node) {
    mat4 m = mat4_identity();
    i32 current = (i32)node;
    // Each ancestor is multiplied on the left while walking up, and a parent of -1 ends the walk.
    // A node number outside the document gives the identity.
    for (u32 step = 0; step <= doc->node_count && current >= 0 && (u32)current < doc->node_count; step++) {
        mat4 local = import_node_local_matrix(&doc->nodes[current]);
        m = mat4_mul(&local, &m);
        current = doc->nodes[current].parent;
    }
    return m;
}

f32 linear_to_srgb(f32 x) {
    return x <= 0.0031308f ? 12.92f * x : 1.055f * powf(x, 0.41666666f) - 0.055f;
}

f32 srgb_to_linear(f32 x) {
    return x <= 0.04045f ? x / 12.92f : powf((x + 0.055f) / 1.055f, 2.4f);
}

f32 linear_to_srgb_exact(f32 x) {
    f64 v = x;
    f32 rounded = (f32)(v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 0.41666666) - 0.055);
    u32 bits;
    memcpy(&bits, &rounded, 4);
    f32 candidates[3];
    u32 n = 0;
    candidates[n++] = rounded;
    // The next f32 below and above, reached by stepping the bit pattern, since rounding the f64
    // result does not always give the value that decodes closest.
    u32 neighbours[2] = {bits - 1, bits + 1};
    for (u32 nb : neighbours) {
        f32 c;
        memcpy(&c, &nb, 4);
        // Stepping down from 0 wraps to a bit pattern with the sign bit set; this check drops it.
        if (c < 0.0f || signbit(c)) continue;
        candidates[n++] = c;
    }
    f32 best = rounded;
    f64 best_distance = fabs((f64)srgb_to_linear(rounded) - v);
    for (u32 i = 1; i < n; i++) {
        f64 d = fabs((f64)srgb_to_linear(candidates[i]) - v);
        // Strictly less, so on a tie the first candidate, the rounded formula value, is kept.
        if (d < best_distance) {
            best_distance = d;
            best = candidates[i];
        }
    }
    return best;
}
