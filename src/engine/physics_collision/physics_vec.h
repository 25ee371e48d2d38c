// physics_vec.h: scalar and v3 helpers of the physics code. No include guard and no namespace of
// its own: each level build reads it inside its namespace (through physics_math.h) and the shared
// collision unit reads it once at file scope, so every copy belongs to one build.
// Callers: the physics source of every level; the collision unit's sources (never its headers).
// Threads: pure functions.
// Never: approximates or fuses a multiply and an add (every level and the collision unit compute
// the same bits); helpers are `static inline`, so no weak copy can cross builds.

// ---- Scalars ----

// NaN-safe forms: a NaN argument gives the low bound (clamp) or the other operand's comparison
// result, never a NaN that std::clamp or std::max would let through.
static inline f32 physics_minf(f32 a, f32 b) {
    return a < b ? a : b;
}
static inline f32 physics_maxf(f32 a, f32 b) {
    return a > b ? a : b;
}
static inline f32 physics_clampf(f32 x, f32 lo, f32 hi) {
    return x > lo ? (x < hi ? x : hi) : lo;
}
static inline f32 physics_absf(f32 x) {
    return __builtin_bit_cast(f32, __builtin_bit_cast(u32, x) & 0x7fffffffu);
}
static inline f32 physics_sqrtf(f32 x) {
    return __builtin_sqrtf(x);
}

// The smallest squared length physics_normalize still divides by.
constexpr f32 PHYSICS_NORMALIZE_MIN_SQ = 1.17549435e-35f;

// ---- v3 ----

static inline v3 physics_vec3(f32 x, f32 y, f32 z) {
    return v3{x, y, z};
}
static inline v3 physics_vec3_add(v3 a, v3 b) {
    return v3{a.x + b.x, a.y + b.y, a.z + b.z};
}
static inline v3 physics_vec3_sub(v3 a, v3 b) {
    return v3{a.x - b.x, a.y - b.y, a.z - b.z};
}
static inline v3 physics_vec3_mul(v3 a, v3 b) {
    return v3{a.x * b.x, a.y * b.y, a.z * b.z};
}
static inline v3 physics_vec3_scale(v3 a, f32 s) {
    return v3{a.x * s, a.y * s, a.z * s};
}
static inline v3 physics_vec3_neg(v3 a) {
    return v3{-a.x, -a.y, -a.z};
}
static inline v3 physics_vec3_abs(v3 a) {
    return v3{physics_absf(a.x), physics_absf(a.y), physics_absf(a.z)};
}
static inline v3 physics_vec3_min(v3 a, v3 b) {
    return v3{physics_minf(a.x, b.x), physics_minf(a.y, b.y), physics_minf(a.z, b.z)};
}
static inline v3 physics_vec3_max(v3 a, v3 b) {
    return v3{physics_maxf(a.x, b.x), physics_maxf(a.y, b.y), physics_maxf(a.z, b.z)};
}
static inline f32 physics_vec3_dot(v3 a, v3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
static inline v3 physics_vec3_cross(v3 a, v3 b) {
    return v3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
static inline f32 physics_vec3_len_sq(v3 a) {
    return physics_vec3_dot(a, a);
}
static inline f32 physics_vec3_len(v3 a) {
    return physics_sqrtf(physics_vec3_len_sq(a));
}
static inline f32 physics_vec3_dist_sq(v3 a, v3 b) {
    return physics_vec3_len_sq(physics_vec3_sub(a, b));
}
static inline f32 physics_vec3_dist(v3 a, v3 b) {
    return physics_sqrtf(physics_vec3_dist_sq(a, b));
}
static inline u32 physics_vec3_eq(v3 a, v3 b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}
static inline v3 physics_vec3_splat(f32 s) {
    return v3{s, s, s};
}
// v.x for axis 0, v.y for axis 1, v.z for any other axis.
static inline f32 physics_vec3_component(v3 v, u32 axis) {
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}
// The unit vector; zero when the squared length is not above 0 (NaN included).
static inline v3 physics_vec3_normalize(v3 a) {
    f32 len_sq = physics_vec3_len_sq(a);
    if (!(len_sq > 0.0f)) return v3{0, 0, 0};
    return physics_vec3_scale(a, 1.0f / physics_sqrtf(len_sq));
}
// a + s b and a - s b, the product rounded before the sum.
static inline v3 physics_vec3_madd(v3 a, f32 s, v3 b) {
    return physics_vec3_add(a, physics_vec3_scale(b, s));
}
static inline v3 physics_vec3_msub(v3 a, f32 s, v3 b) {
    return physics_vec3_sub(a, physics_vec3_scale(b, s));
}
// How far the point lies above the plane {normal, offset} (normal . point = offset on it).
static inline f32 physics_plane_distance(v3 normal, f32 offset, v3 point) {
    return physics_vec3_dot(normal, point) - offset;
}
// a, b, c for i = 0, 1, 2; d for any other i.
static inline f32 physics_select4(f32 a, f32 b, f32 c, f32 d, u32 i) {
    return i == 0 ? a : i == 1 ? b : i == 2 ? c : d;
}
// The unit vector; zero when the squared length is at most PHYSICS_NORMALIZE_MIN_SQ.
static inline v3 physics_normalize(v3 a) {
    f32 len_sq = physics_vec3_len_sq(a);
    if (!(len_sq > PHYSICS_NORMALIZE_MIN_SQ)) return v3{0, 0, 0};
    return physics_vec3_scale(a, 1.0f / physics_sqrtf(len_sq));
}
