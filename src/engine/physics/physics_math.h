// physics_math.h: vectors, rotations and lane bundles of the physics source; scratch scopes; the
// byte hash. Read once per level build through physics_level.h (no include guard of its own).
// Callers: every physics file of this build.
// Threads: pure functions; the scratch helpers use the calling thread's temporary arenas.
// Never: approximates (no reciprocal or square-root estimates, no fused multiply-add, no fast-math
// forms) and never orders a sum by lane width, so that every level computes the same bits. Helpers
// are `static inline` (no weak copies for the linker to merge across builds).

// Logging and assertions without the argument-pack template of QV_LOG and QV_ASSERTF (a template
// instance here would be a weak symbol shared with other builds): the arguments are FmtArg values
// made with fmt_arg (plain inline functions).
#define PHYSICS_LOG(level, pattern, ...)                                                                  \
    do {                                                                                                  \
        const FmtArg physics_log_args_[] = {__VA_ARGS__};                                                 \
        const FmtArgs physics_log_list_ = {physics_log_args_,                                             \
                                           (u8)(sizeof physics_log_args_ / sizeof physics_log_args_[0])}; \
        os_log((level), "physics", (pattern), &physics_log_list_, __FILE__, __LINE__);                    \
    } while (0)
#define PHYSICS_ASSERT(expr, message)                                                             \
    do {                                                                                          \
        if (__builtin_expect(!(expr), 0)) {                                                       \
            const FmtArgs physics_assert_none_ = {nullptr, 0};                                    \
            assert_fail("assert triggered: " message, &physics_assert_none_, __FILE__, __LINE__); \
        }                                                                                         \
    } while (0)

// The same with a pattern and FmtArg values (fmt_arg) for its % marks.
#define PHYSICS_ASSERTF(expr, pattern, ...)                                                                            \
    do {                                                                                                               \
        if (__builtin_expect(!(expr), 0)) {                                                                            \
            const FmtArg physics_assert_args_[] = {__VA_ARGS__};                                                       \
            const FmtArgs physics_assert_list_ = {physics_assert_args_,                                                \
                                                  (u8)(sizeof physics_assert_args_ / sizeof physics_assert_args_[0])}; \
            assert_fail("assert triggered: " pattern, &physics_assert_list_, __FILE__, __LINE__);                      \
        }                                                                                                              \
    } while (0)

namespace QV_LEVEL_NS {

// The scalar and v3 helpers, shared with the collision unit (which reads them outside any level
// namespace).
#include "engine/physics_collision/physics_vec.h"

// 2 (dx dy + dy dz + dz dx) with d = max - min.
static inline f32 physics_aabb_surface_area(aabb box) {
    v3 d = physics_vec3_sub(box.max, box.min);
    return 2.0f * (d.x * d.y + d.y * d.z + d.z * d.x);
}

// ---- Quaternions ----

static inline quat physics_quat_identity(void) {
    return quat{0, 0, 0, 1};
}
// a b: b applied first.
static inline quat physics_quat_mul(quat a, quat b) {
    return quat{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
static inline quat physics_quat_conj(quat q) {
    return quat{-q.x, -q.y, -q.z, q.w};
}
static inline f32 physics_quat_dot(quat a, quat b) {
    return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}
// The unit quaternion; the identity when the squared length is not above 0, a NaN quaternion
// included (a rotation read from outside never turns a body into NaNs).
static inline quat physics_quat_normalize(quat q) {
    f32 len_sq = physics_quat_dot(q, q);
    if (!(len_sq > 0.0f)) return physics_quat_identity();
    f32 inv = 1.0f / physics_sqrtf(len_sq);
    return quat{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
}
// v rotated by a unit quaternion: 2w (u x v) + 2 (u . v) u + (w^2 - u . u) v.
static inline v3 physics_quat_rotate_unit(quat q, v3 v) {
    v3 u = {q.x, q.y, q.z};
    v3 a = physics_vec3_scale(physics_vec3_cross(u, v), 2.0f * q.w);
    v3 b = physics_vec3_scale(u, 2.0f * physics_vec3_dot(u, v));
    v3 c = physics_vec3_scale(v, q.w * q.w - physics_vec3_dot(u, u));
    return physics_vec3_add(physics_vec3_add(a, b), c);
}
// 1 and q over its length in *unit, or 0 (and *unit untouched) when the squared length is not
// above 0, a NaN included.
static inline u32 physics_quat_unit(quat q, quat* unit) {
    f32 len_sq = physics_quat_dot(q, q);
    if (!(len_sq > 0.0f)) return 0;
    f32 inv = 1.0f / physics_sqrtf(len_sq);
    *unit = quat{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
    return 1;
}
// q is normalised first; a zero q gives the zero vector.
static inline v3 physics_quat_rotate_normalized(quat q, v3 v) {
    quat unit = {};
    return physics_quat_unit(q, &unit) ? physics_quat_rotate_unit(unit, v) : v3{0, 0, 0};
}
// A point p in the frame (position, rotation): conj(rotation) applied to p - position.
static inline v3 physics_transform_point_inv(v3 position, quat rotation, v3 p) {
    return physics_quat_rotate_normalized(physics_quat_conj(rotation), physics_vec3_sub(p, position));
}

quat physics_quat_from_axis_angle(v3 axis, f32 angle);
// q advanced by the angular displacement d: normalise(q + (d / 2, 0) q); the identity when that
// sum has no length.
quat physics_quat_integrate(quat q, v3 d);
// Nine floats, row i the image of axis i (row 0 = 1 - s (y^2 + z^2), s (xy + zw), s (xz - yw)); a
// unit quaternion's rotation when s is 2.
void physics_quat_matrix_scaled(quat q, f32 s, f32 m[9]);
// Nine floats, row i the image of axis i. For a quaternion that is not of unit length the products
// are scaled by 2 / (q . q) in place of 2, which keeps the matrix a rotation; a zero q gives the
// identity.
void physics_quat_matrix(quat q, f32 m[9]);
// The inverse of physics_quat_matrix for rotation matrices: q or -q.
quat physics_quat_from_matrix(const f32 m[9]);

// ---- Lane bundles ----
// Rows of PHYS_LANES 32-bit values; lane l of a row is element l. A mask lane is all ones or zero.
// Each row is also one vector of the build's width (`v`), through which the helpers compute: a
// vector operation gives in lane l the bits the scalar operation gives from lane l's inputs, and
// whole rows stay in vector registers and are copied as vectors, never in pieces.
typedef f32 LaneF32Vec __attribute__((vector_size(4 * PHYS_LANES)));
typedef u32 LaneU32Vec __attribute__((vector_size(4 * PHYS_LANES)));

struct LaneF32 {
    union {
        alignas(4 * PHYS_LANES) f32 lane[PHYS_LANES];
        LaneF32Vec v;
    };
};
struct LaneMask {
    union {
        alignas(4 * PHYS_LANES) u32 lane[PHYS_LANES];
        LaneU32Vec v;
    };
};
struct LaneVec3 {
    LaneF32 x, y, z;
};
struct LaneQuat {
    LaneF32 x, y, z, w;
};

static inline LaneF32 physics_lane_row(LaneF32Vec v) {
    LaneF32 r;
    r.v = v;
    return r;
}
static inline LaneMask physics_lane_mask_row(LaneU32Vec v) {
    LaneMask r;
    r.v = v;
    return r;
}
static inline LaneF32 physics_lane_splat(f32 s) {
    LaneF32 r;
    for (u32 l = 0; l < PHYS_LANES; l++) r.lane[l] = s;
    return r;
}
static inline LaneF32 physics_lane_add(const LaneF32& a, const LaneF32& b) {
    return physics_lane_row(a.v + b.v);
}
static inline LaneF32 physics_lane_sub(const LaneF32& a, const LaneF32& b) {
    return physics_lane_row(a.v - b.v);
}
static inline LaneF32 physics_lane_mul(const LaneF32& a, const LaneF32& b) {
    return physics_lane_row(a.v * b.v);
}
// Per lane: a where the mask is set, else b (bit by bit, so the mask may come from any row).
static inline LaneF32 physics_lane_select(const LaneMask& mask, const LaneF32& a, const LaneF32& b) {
    return physics_lane_row((LaneF32Vec)(((LaneU32Vec)a.v & mask.v) | ((LaneU32Vec)b.v & ~mask.v)));
}

static inline LaneVec3 physics_lane_vec3_splat(v3 v) {
    return LaneVec3{physics_lane_splat(v.x), physics_lane_splat(v.y), physics_lane_splat(v.z)};
}
static inline LaneVec3 physics_lane_vec3_zero(void) {
    return physics_lane_vec3_splat(v3{0, 0, 0});
}
static inline void physics_lane_vec3_copy(LaneVec3* out, const LaneVec3& a) {
    *out = a;
}
static inline LaneVec3 physics_lane_vec3_add(const LaneVec3& a, const LaneVec3& b) {
    return LaneVec3{physics_lane_add(a.x, b.x), physics_lane_add(a.y, b.y), physics_lane_add(a.z, b.z)};
}
static inline LaneVec3 physics_lane_vec3_sub(const LaneVec3& a, const LaneVec3& b) {
    return LaneVec3{physics_lane_sub(a.x, b.x), physics_lane_sub(a.y, b.y), physics_lane_sub(a.z, b.z)};
}
static inline LaneVec3 physics_lane_vec3_scale(const LaneVec3& a, const LaneF32& s) {
    return LaneVec3{physics_lane_mul(a.x, s), physics_lane_mul(a.y, s), physics_lane_mul(a.z, s)};
}
// a s + b, the product rounded before the sum.
static inline LaneVec3 physics_lane_vec3_madd(const LaneVec3& a, const LaneF32& s, const LaneVec3& b) {
    return physics_lane_vec3_add(physics_lane_vec3_scale(a, s), b);
}
static inline LaneF32 physics_lane_vec3_dot(const LaneVec3& a, const LaneVec3& b) {
    return physics_lane_add(physics_lane_add(physics_lane_mul(a.x, b.x), physics_lane_mul(a.y, b.y)),
                            physics_lane_mul(a.z, b.z));
}
static inline LaneVec3 physics_lane_vec3_cross(const LaneVec3& a, const LaneVec3& b) {
    return LaneVec3{physics_lane_sub(physics_lane_mul(a.y, b.z), physics_lane_mul(a.z, b.y)),
                    physics_lane_sub(physics_lane_mul(a.z, b.x), physics_lane_mul(a.x, b.z)),
                    physics_lane_sub(physics_lane_mul(a.x, b.y), physics_lane_mul(a.y, b.x))};
}
static inline LaneF32 physics_lane_abs_bits(const LaneF32& a) {
    return physics_lane_row((LaneF32Vec)((LaneU32Vec)a.v & 0x7fffffffu));
}
static inline LaneVec3 physics_lane_vec3_abs(const LaneVec3& a) {
    return LaneVec3{physics_lane_abs_bits(a.x), physics_lane_abs_bits(a.y), physics_lane_abs_bits(a.z)};
}
static inline LaneVec3 physics_lane_vec3_select(const LaneMask& mask, const LaneVec3& a, const LaneVec3& b) {
    return LaneVec3{physics_lane_select(mask, a.x, b.x), physics_lane_select(mask, a.y, b.y),
                    physics_lane_select(mask, a.z, b.z)};
}
// Each lane rotated by its own quaternion, which is taken as it is (not normalised): the
// operations of physics_quat_rotate_unit in its order.
static inline LaneVec3 physics_lane_vec3_rotate(const LaneQuat& q, const LaneVec3& v) {
    LaneVec3 u = {q.x, q.y, q.z};
    LaneF32Vec two_w = 2.0f * q.w.v;
    LaneF32Vec two_dot = 2.0f * physics_lane_vec3_dot(u, v).v;
    LaneF32Vec keep = q.w.v * q.w.v - physics_lane_vec3_dot(u, u).v;
    LaneVec3 c = physics_lane_vec3_cross(u, v);
    LaneVec3 r;
    r.x.v = (c.x.v * two_w + u.x.v * two_dot) + v.x.v * keep;
    r.y.v = (c.y.v * two_w + u.y.v * two_dot) + v.y.v * keep;
    r.z.v = (c.z.v * two_w + u.z.v * two_dot) + v.z.v * keep;
    return r;
}
// out[k] lane l = in[l] word k, for PHYS_LANES vectors of PHYS_LANES words (its own inverse).
static inline void physics_lane_transpose(LaneF32Vec* out, const LaneF32Vec* in) {
#if QV_PHYS_LANES == 4
    LaneF32Vec t0 = __builtin_shufflevector(in[0], in[1], 0, 4, 1, 5);
    LaneF32Vec t1 = __builtin_shufflevector(in[0], in[1], 2, 6, 3, 7);
    LaneF32Vec t2 = __builtin_shufflevector(in[2], in[3], 0, 4, 1, 5);
    LaneF32Vec t3 = __builtin_shufflevector(in[2], in[3], 2, 6, 3, 7);
    out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    out[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    out[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
#else
    // Pairs interleaved within each half, then quads, then the halves of bodies 0-3 and 4-7 joined.
    LaneF32Vec t[8], u[8];
#pragma GCC unroll 4
    for (u32 k = 0; k < 8; k += 2) {
        t[k] = __builtin_shufflevector(in[k], in[k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[k + 1] = __builtin_shufflevector(in[k], in[k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    // u[4q + j]: words j and j + 4 of bodies 4q to 4q + 3, in the two halves.
#pragma GCC unroll 2
    for (u32 q = 0; q < 2; q++) {
        u[4 * q + 0] = __builtin_shufflevector(t[4 * q], t[4 * q + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[4 * q + 1] = __builtin_shufflevector(t[4 * q], t[4 * q + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[4 * q + 2] = __builtin_shufflevector(t[4 * q + 1], t[4 * q + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[4 * q + 3] = __builtin_shufflevector(t[4 * q + 1], t[4 * q + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
#pragma GCC unroll 4
    for (u32 j = 0; j < 4; j++) {
        out[j] = __builtin_shufflevector(u[j], u[4 + j], 0, 1, 2, 3, 8, 9, 10, 11);
        out[j + 4] = __builtin_shufflevector(u[j], u[4 + j], 4, 5, 6, 7, 12, 13, 14, 15);
    }
#endif
}
// The arc cosine of each lane, |x| clamped to 1 first; the same polynomial at every level.
LaneF32 physics_lane_acos(const LaneF32& x);

// ---- Scratch ----

// The calling thread's temporary arena that is not `avoid` (the thread's own one without a
// thread context).
Arena* physics_scratch_arena(Arena* avoid);
// Opens a temporary scope on that arena and returns an allocator over it; everything taken from
// it is released by physics_scratch_end. Every return path of the caller ends the scope.
Allocator physics_scratch_begin(TempAllocScope* scope, Arena* avoid);
void physics_scratch_end(TempAllocScope* scope);
void allocator_free_if(const Allocator* allocator, void* block);

// A growing list of pointers from its allocator (set before the first push).
struct PhysicsPointerArray {
    void** items;
    u32 count;
    u32 capacity;
    const Allocator* allocator;
};
// Appends; room for 1024 at first, then doubling. Asserts when the allocator has no more.
void physics_pointer_array_push(PhysicsPointerArray* array, void* pointer);

// ---- Byte hash (wyhash, final version 4; the base's, at every level) ----

// The two halves of the 128-bit product a b: low into a, high into b.
static inline void physics_hash_mum(u64* a, u64* b) {
    wyhash_mum(a, b);
}
static inline u64 physics_hash_mix(u64 a, u64 b) {
    return wyhash_mix(a, b);
}
// 1 to 3 bytes as one word: the bytes at 0, length / 2 and length - 1, the first highest.
static inline u64 physics_hash_read3(const u8* p, u64 length) {
    return ((u64)p[0] << 16) | ((u64)p[length >> 1] << 8) | p[length - 1];
}
u64 physics_hash_bytes(const void* bytes, u64 length, u64 seed, const u64 secret[4]);

static inline u32 load_u32(const void* p) {
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}
static inline void* load_ptr(const void* p) {
    void* v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// `capacity` (16 when 0) doubled until it holds `count`; wide, so that callers can refuse a size
// past their limit before narrowing it.
static inline u64 physics_capacity_grow(u64 capacity, u64 count) {
    u64 cap = capacity ? capacity : 16;
    while (cap < count) cap *= 2;
    return cap;
}

// Returns the counter and advances it; all ones advances to 1, so a generation is never 0.
static inline u32 physics_generation_next(u32* counter) {
    u32 value = *counter;
    *counter = value == 0xFFFFFFFFu ? 1u : value + 1u;
    return value;
}

// (a.y b.z + a.z b.y, a.z b.x + a.x b.z, a.x b.y + a.y b.x): with a a turn's size about each axis
// and b a box's half extents, how far the turn can move the box's points along each axis.
static inline v3 physics_cross_extent(v3 a, v3 b) {
    return v3{a.y * b.z + a.z * b.y, a.z * b.x + a.x * b.z, a.x * b.y + a.y * b.x};
}

// v scaled down to length `cap` where its squared length is above cap^2. A square past the float
// range is taken again from v over its largest component, so a huge speed keeps its direction
// at the cap instead of being scaled by cap / inf to nothing.
static inline v3 physics_speed_cap(v3 v, f32 cap) {
    f32 len_sq = physics_vec3_dot(v, v);
    if (!(len_sq > cap * cap)) return v;
    if (len_sq <= __FLT_MAX__) return physics_vec3_scale(v, cap / physics_sqrtf(len_sq));
    v3 a = physics_vec3_abs(v);
    v3 u = physics_vec3_scale(v, 1.0f / physics_maxf(a.x, physics_maxf(a.y, a.z)));
    return physics_vec3_scale(u, cap / physics_sqrtf(physics_vec3_dot(u, u)));
}

}  // namespace QV_LEVEL_NS
