// physics_math.cpp: the out-of-line rotations, lane kernels, scratch scopes and byte hash of the
// physics math.
#include <math.h>

#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// The axis need not be of unit length, as it is normalised before the sine scales it. A half turn
// about z gives sine 1 and cosine near 0, so about (0, 0, 1, 0).
quat physics_quat_from_axis_angle(v3 axis, f32 angle) {
    // glibc's sinf and cosf: one variant per processor, so every level gets the same values.
    f32 half = angle * 0.5f;
    v3 u = physics_vec3_scale(physics_vec3_normalize(axis), sinf(half));
    return quat{u.x, u.y, u.z, cosf(half)};
}

// The turn multiplies from the left, so d is in the frame q rotates into, not the body's own. The
// step is first order: a unit q turns by 2 atan(|d| / 2), about 0.927 rad for a d of length 1.
quat physics_quat_integrate(quat q, v3 d) {
    quat half = {0.5f * d.x, 0.5f * d.y, 0.5f * d.z, 0.0f};
    quat turn = physics_quat_mul(half, q);
    return physics_quat_normalize(quat{q.x + turn.x, q.y + turn.y, q.z + turn.z, q.w + turn.w});
}

void physics_quat_matrix_scaled(quat q, f32 s, f32 m[9]) {
    f32 xx = q.x * q.x * s, yy = q.y * q.y * s, zz = q.z * q.z * s;
    f32 xy = q.x * q.y * s, xz = q.x * q.z * s, yz = q.y * q.z * s;
    f32 xw = q.x * q.w * s, yw = q.y * q.w * s, zw = q.z * q.w * s;
    // With s = 2 and a quarter turn about z, zz and zw are both 1, so row 0 becomes (0, 1, 0): the
    // x axis lands on y.
    m[0] = 1.0f - (yy + zz);
    m[1] = xy + zw;
    m[2] = xz - yw;
    m[3] = xy - zw;
    m[4] = 1.0f - (xx + zz);
    m[5] = yz + xw;
    m[6] = xz + yw;
    m[7] = yz - xw;
    m[8] = 1.0f - (xx + yy);
}

void physics_quat_matrix(quat q, f32 m[9]) {
    f32 n = physics_quat_dot(q, q);
    // Without the test a zero q would multiply 0 by infinity and fill the matrix with NaNs.
    physics_quat_matrix_scaled(q, n > 0.0f ? 2.0f / n : 0.0f, m);
}

quat physics_quat_from_matrix(const f32 m[9]) {
    f32 m00 = m[0], m01 = m[1], m02 = m[2];
    f32 m10 = m[3], m11 = m[4], m12 = m[5];
    f32 m20 = m[6], m21 = m[7], m22 = m[8];
    f32 trace = m00 + m11 + m22;
    // The largest component comes from the square root, the others from sums and differences
    // divided by it, so no component is taken from a tiny root.
    if (trace >= 0.0f) {
        f32 s = physics_sqrtf(1.0f + trace);
        f32 k = 0.5f / s;
        // Here s is 2w and k is 1 / (4w); m01 - m10 is 4zw, which leaves z. Swapping the operands
        // would give the inverse rotation.
        return quat{(m12 - m21) * k, (m20 - m02) * k, (m01 - m10) * k, s * 0.5f};
    }
    // A negative trace means w^2 is below 1/4, so the largest of x, y and z has a square above 1/4
    // and its root stays above 1. A half turn about x has diagonal (1, -1, -1): s = 2, giving (1,
    // 0, 0, 0).
    if (m00 >= m11 && m00 >= m22) {
        f32 s = physics_sqrtf(1.0f + m00 - m11 - m22);
        f32 k = 0.5f / s;
        return quat{s * 0.5f, (m01 + m10) * k, (m02 + m20) * k, (m12 - m21) * k};
    }
    if (m11 >= m22) {
        f32 s = physics_sqrtf(1.0f - m00 + m11 - m22);
        f32 k = 0.5f / s;
        return quat{(m01 + m10) * k, s * 0.5f, (m12 + m21) * k, (m20 - m02) * k};
    }
    f32 s = physics_sqrtf(1.0f - m00 - m11 + m22);
    f32 k = 0.5f / s;
    return quat{(m02 + m20) * k, (m12 + m21) * k, s * 0.5f, (m01 - m10) * k};
}


// asin of a in [0, 0.5]: a + a^3 p(a^2).
static inline f32 physics_asin_small(f32 a) {
    f32 z = a * a;
    f32 p = 0.16666752f + z * (0.074953005f + z * (0.045470025f + z * (0.024181312f + z * 0.0421632f)));
    return a + a * z * p;
}

LaneF32 physics_lane_acos(const LaneF32& x) {
    const f32 half_pi = 1.57079637f;
    LaneF32 r;
    for (u32 l = 0; l < PHYS_LANES; l++) {
        // The clamp keeps an input rounded just past 1 from reaching the square root below as a
        // negative number.
        f32 a = physics_minf(physics_absf(x.lane[l]), 1.0f);
        // Above 0.5 the series converges slowly: asin(a) = pi/2 - 2 asin(sqrt((1 - a) / 2)).
        f32 near = physics_asin_small(a);
        f32 far = half_pi - 2.0f * physics_asin_small(physics_sqrtf((1.0f - a) * 0.5f));
        f32 asin_a = a > 0.5f ? far : near;
        // asin is odd, so the sign returns here: x = -1 gives pi/2 + pi/2, x = 1 gives 0.
        r.lane[l] = half_pi - (x.lane[l] < 0.0f ? -asin_a : asin_a);
    }
    return r;
}

Arena* physics_scratch_arena(Arena* avoid) {
    return temp_arena_get(avoid);
}

Allocator physics_scratch_begin(TempAllocScope* scope, Arena* avoid) {
    return temp_alloc_scope_begin(scope, avoid)->allocator;
}

void physics_scratch_end(TempAllocScope* scope) {
    temp_alloc_scope_end(scope);
}

void allocator_free_if(const Allocator* allocator, void* block) {
    // A null block returns before the allocator is read.
    if (block) allocator->free(allocator->user, block);
}

void physics_pointer_array_push(PhysicsPointerArray* array, void* pointer) {
    if (array->count == array->capacity) {
        // Doubling 0x80000000 would wrap the 32-bit capacity to 0.
        PHYSICS_ASSERT(array->capacity < 0x80000000u, "physics: a pointer array outgrew its count");
        u32 capacity = array->capacity ? 2 * array->capacity : 1024;
        u64 bytes = (u64)capacity * sizeof(void*);
        void** grown = (void**)array->allocator->realloc(array->allocator->user, array->items, bytes, 0);
        PHYSICS_ASSERTF(grown, "physics: out of memory growing to %", fmt_arg_size(bytes));
        // Growth may move the block, so addresses into items do not outlive a push.
        array->items = grown;
        array->capacity = capacity;
    }
    array->items[array->count++] = pointer;
}

u64 physics_hash_bytes(const void* bytes, u64 length, u64 seed, const u64 secret[4]) {
    return wyhash(bytes, length, seed, secret);
}

}  // namespace QV_LEVEL_NS
