// trail_ribbon.cpp: a trail's points as a ribbon of TrailSample records: strokes and loops, a
// centripetal spline resampled at even arc length, a rotation-minimising frame, facing, twist,
// taper and colour, and the side kept from one frame to the next.
#include <math.h>
#include <string.h>

#include <initializer_list>

#include "engine/rendering/trail_system.h"
#include "lib/thread_context.h"

namespace {

struct V3 {
    f32 x, y, z;
};

inline V3 v3(const f32 p[3]) {
    return {p[0], p[1], p[2]};
}
inline void v3_store(V3 v, f32 out[3]) {
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}
inline V3 operator+(V3 a, V3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline V3 operator-(V3 a, V3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline V3 operator-(V3 a) {
    return {-a.x, -a.y, -a.z};
}
inline V3 operator*(V3 a, f32 k) {
    return {a.x * k, a.y * k, a.z * k};
}
inline f32 dot(V3 a, V3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline V3 cross(V3 a, V3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline f32 length(V3 a) {
    return sqrtf(dot(a, a));
}
// a / |a| when |a| is above `min_len`, else zero.
inline V3 normalize_or_zero(V3 a, f32 min_len = 0.0f) {
    f32 l = length(a);
    // A NaN length fails this comparison too, so it yields zero rather than spreading NaN.
    return l > min_len ? a * (1.0f / l) : V3{0, 0, 0};
}
inline V3 lerp(V3 a, V3 b, f32 t) {
    return a + (b - a) * t;
}
inline f32 clampf(f32 v, f32 lo, f32 hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}
// Reflection of x in the plane normal to d (q = d·d, not 0).
inline V3 reflect(V3 x, V3 d, f32 q) {
    // Dividing by q lets d have any length. With d = (2, 0, 0), q = 4 and x = (1, 1, 0), the
    // factor is 2 * 2 / 4 = 1 and the result is (-1, 1, 0).
    return x - d * (2.0f * dot(d, x) / q);
}

// A vertex count from a float estimate: NaN and negative give 0, anything at or above `limit` gives
// `limit`, so a degenerate curve (NaN turns, infinite lengths) never converts out of range.
u32 count_from_f32(f32 x, u32 limit) {
    // Written as a negated test because NaN fails x > 0 as well; x <= 0 would let NaN through to
    // the cast.
    if (!(x > 0.0f)) return 0;
    // The limit is checked before the cast, since converting a float beyond the range of u32 is
    // undefined behaviour.
    if (x >= (f32)limit) return limit;
    return (u32)x;
}

// Working arrays of one build_stroke call, pushed on the thread's temporary arena and gone when
// its scope ends. F is 16 * (n - 1) + 1 and V is the output vertex count; pos, tan, nrm and s are
// parallel, indexed by output vertex.
struct StrokeScratch {
    V3* fine;  // F spline points
    f32* arc;  // F cumulative arc lengths
    V3* pos;   // V resampled positions
    V3* tan;   // V tangents
    V3* nrm;   // V frame normals
    f32* s;    // V arc lengths
};

const f32 k_two_pi = 6.2831855f;

}  // namespace

f32 trail_knot_step(f32 t, const f32 p0[3], const f32 p1[3]) {
    f32 d = length(v3(p1) - v3(p0));
    // The floor keeps coincident points from giving a zero knot interval, which the spline divides
    // by: the smallest step is sqrt(1e-8) = 1e-4.
    return t + sqrtf(d > 1e-8f ? d : 1e-8f);
}

void trail_catmull_rom_centripetal(const f32 p0[3], const f32 p1[3], const f32 p2[3], const f32 p3[3], f32 t,
                                   f32 out[3]) {
    const f32 t0 = 0.0f;
    const f32 t1 = trail_knot_step(t0, p0, p1);
    const f32 t2 = trail_knot_step(t1, p1, p2);
    const f32 t3 = trail_knot_step(t2, p2, p3);
    // A step of 1e-4 can still vanish in rounding when it is added to a much larger knot value.
    // The interval then has no width to divide by, so p1 stands in for the curve.
    if (t1 - t0 < 1e-9f || t2 - t1 < 1e-9f || t3 - t2 < 1e-9f) {
        memcpy(out, p1, 3 * sizeof(f32));
        return;
    }
    // Maps t onto the knot interval between p1 and p2. Points spaced 1 apart have knots 0, 1, 2,
    // 3, so t = 0.5 becomes tt = 1.5.
    const f32 tt = t1 + clampf(t, 0.0f, 1.0f) * (t2 - t1);
    const V3 a = v3(p0), b = v3(p1), c = v3(p2), d = v3(p3);
    // Three rounds of linear interpolation over the knots: four points to three, to two, to one.
    // At tt = t1 they all reduce to p1 and at tt = t2 to p2, so the curve passes through its
    // points and adjoining intervals meet.
    const V3 a1 = a * ((t1 - tt) / (t1 - t0)) + b * ((tt - t0) / (t1 - t0));
    const V3 a2 = b * ((t2 - tt) / (t2 - t1)) + c * ((tt - t1) / (t2 - t1));
    const V3 a3 = c * ((t3 - tt) / (t3 - t2)) + d * ((tt - t2) / (t3 - t2));
    const V3 b1 = a1 * ((t2 - tt) / (t2 - t0)) + a2 * ((tt - t0) / (t2 - t0));
    const V3 b2 = a2 * ((t3 - tt) / (t3 - t1)) + a3 * ((tt - t1) / (t3 - t1));
    v3_store(b1 * ((t2 - tt) / (t2 - t1)) + b2 * ((tt - t1) / (t2 - t1)), out);
}

f32 trail_catmull_rom(f32 a, f32 b, f32 c, f32 d, f32 t) {
    const f32 t2 = t * t, t3 = t2 * t;
    // Gives b at t = 0 and c at t = 1 but can overshoot between them: a = 1, b = 0, c = 0, d = 1
    // at t = 0.5 gives -0.125, which the clamped form turns into 0.
    return 0.5f *
           (2.0f * b + (c - a) * t + (2.0f * a - 5.0f * b + 4.0f * c - d) * t2 + (3.0f * b - a - 3.0f * c + d) * t3);
}

f32 trail_catmull_rom_clamped(f32 a, f32 b, f32 c, f32 d, f32 t) {
    const f32 lo = b < c ? b : c, hi = b < c ? c : b;
    return clampf(trail_catmull_rom(a, b, c, d, t), lo, hi);
}

void trail_perpendicular(const f32 v[3], f32 out[3]) {
    // Expects a unit v. When x dominates, the y and z parts may both be near zero, so the vector
    // is built from x and z instead; otherwise y and z together are long enough to normalise. (1,
    // 0, 0) gives (0, 0, 1).
    const V3 p = fabsf(v[0]) >= 0.9f ? V3{-v[2], 0.0f, v[0]} : V3{0.0f, v[2], -v[1]};
    v3_store(normalize_or_zero(p), out);
}

void trail_frame_reflect(const f32 p0[3], const f32 p1[3], const f32 n0[3], const f32 t0[3], const f32 t1[3],
                         f32 out_normal[3]) {
    // The first reflection carries the old normal and tangent from p0 to p1. The second turns the
    // reflected tangent onto t1, and giving the normal the same reflection moves it along without
    // adding twist about the path.
    const V3 d1 = v3(p1) - v3(p0);
    const f32 q1 = dot(d1, d1);
    V3 n = v3(n0);
    const V3 t = v3(t1);
    // Coincident vertices give no direction to reflect along, so the old normal is kept and just
    // made perpendicular to t1 below.
    if (q1 >= 1e-12f) {
        const V3 rl = reflect(n, d1, q1);
        const V3 tl = reflect(v3(t0), d1, q1);
        const V3 d2 = t - tl;
        const f32 q2 = dot(d2, d2);
        n = q2 >= 1e-12f ? reflect(rl, d2, q2) : rl;
    }
    // Removes the part along t1 so that rounding errors do not build up from vertex to vertex. If
    // almost nothing is left, the normal was parallel to the tangent and an arbitrary
    // perpendicular replaces it.
    const V3 ortho = n - t * dot(n, t);
    if (length(ortho) > 1e-8f)
        v3_store(normalize_or_zero(ortho), out_normal);
    else
        trail_perpendicular(t1, out_normal);
}

namespace {

// The adaptive vertex count of a stroke whose fine curve has F points and length L.
u32 adaptive_vertex_count(const StrokeScratch* sc, u32 fine_count, f32 total, u32 n, const f32 camera_pos[3]) {
    // Total bending in radians, summed over the angles between successive fine segments.
    f32 turn = 0.0f;
    for (u32 i = 1; i + 1 < fine_count; i++) {
        const V3 a = normalize_or_zero(sc->fine[i] - sc->fine[i - 1]);
        const V3 b = normalize_or_zero(sc->fine[i + 1] - sc->fine[i]);
        // Rounding can push the dot product of two unit vectors just past 1, where acosf returns
        // NaN.
        turn += acosf(clampf(dot(a, b), -1.0f, 1.0f));
    }
    // fine_count / 8 equals 2 * (n - 1), so the nine samples run from the first fine point to the
    // last exactly. With n = 5 there are 65 fine points, g is 8 and the samples are 0, 8, up to
    // 64.
    const u32 g = fine_count / 8;
    f32 dist = 0.0f;
    for (u32 k = 0; k < 9; k++) dist += length(v3(camera_pos) - sc->fine[k * g]);
    dist /= 9.0f;
    // Vertices sit 2% of the mean camera distance apart, held between 0.02 and 1: a distance of 10
    // gives 0.2, and from 50 on the spacing stays 1.
    const f32 spacing = fminf(1.0f, fmaxf(0.02f, 0.02f * fmaxf(dist, 0.5f)));
    const u32 limit = 32 * (n - 1) + 1;
    // One vertex per 0.21 radians of bending, about 12 degrees. The larger of this and the length
    // estimate wins: a length of 10.1 at spacing 0.2 asks for 50, a half turn for 14, so the
    // result is 52 unless the limit is lower.
    const u32 by_turn = count_from_f32(turn * 4.7619047f, limit);
    const u32 by_length = count_from_f32(total / spacing, limit);
    const u32 v = (by_turn > by_length ? by_turn : by_length) + 2;
    return v < limit ? v : limit;
}

// A closed stroke's last vertex repeats its first, so both ends take their neighbours across the join.
V3 stroke_tangent(const V3* p, u32 e, u32 count, V3 previous, bool closed) {
    // A central difference between the two neighbours. In a closed stroke of 5 vertices, vertex 4
    // looks ahead to 1 and vertex 0 looks back to 3, so both ends of the join get matching
    // tangents.
    const u32 hi = e + 1 < count ? e + 1 : (closed ? 1 : count - 1);
    const u32 lo = e > 0 ? e - 1 : (closed ? count - 2 : 0);
    V3 d = p[hi] - p[lo];
    // The neighbours can coincide, as at a hairpin. The forward difference is tried next, then the
    // backward one, then the previous vertex's tangent, with +z for vertex 0.
    if (dot(d, d) < 1e-12f && e + 1 < count) d = p[e + 1] - p[e];
    if (dot(d, d) < 1e-12f && e > 0) d = p[e] - p[e - 1];
    if (dot(d, d) < 1e-12f) return e > 0 ? previous : V3{0, 0, 1};
    return normalize_or_zero(d);
}

// The side vector of vertex e before continuity and twist.
V3 facing_side(const TrailPoint* p, u32 n, const TrailRibbonSettings* st, V3 pos, V3 t, V3 nrm, f32 u) {
    // The side from the twist-free frame. It is the whole answer for orientation 1 and the
    // fallback for the other modes when their own direction is degenerate.
    V3 s = normalize_or_zero(cross(t, nrm));
    if (st->orientation == 2) {
        const f32 x = (f32)(n - 1) * u;
        u32 i = (u32)clampf(floorf(x), 0.0f, (f32)(n - 1));
        const u32 j = i + 1 < n ? i + 1 : n - 1;
        const V3 pn = lerp(v3(p[i].normal), v3(p[j].normal), x - (f32)i);
        // Points added without a normal hold zero, and opposite normals can cancel in the blend;
        // both cases keep the frame's side.
        if (dot(pn, pn) > 1e-8f) {
            const V3 c = cross(t, normalize_or_zero(pn));
            if (dot(c, c) > 1e-8f) s = normalize_or_zero(c);
        }
    } else if (st->orientation == 0) {
        const V3 d = v3(st->camera_pos) - pos;
        const V3 x = cross(t, d);
        const f32 ld = length(d), lx = length(x);
        // lx / ld is the sine of the angle between the path and the view direction. Seen nearly
        // end on, the camera-facing side is unstable, so the frame's side fades in: m is 0 up to a
        // sine of 0.05, 0.5 at 0.15 and 1 from 0.25.
        const f32 m = ld > 1e-8f ? clampf(5.0f * lx / ld - 0.25f, 0.0f, 1.0f) : 0.0f;
        if (m > 0.0f) {
            V3 xh = x * (1.0f / (lx > 1e-8f ? lx : 1.0f));
            // Both signs of xh face the camera equally well. Taking the one nearer s keeps the two
            // from cancelling in the blend.
            if (dot(xh, s) < 0.0f) xh = -xh;
            V3 b = s * (1.0f - m) + xh * m;
            b = b - t * dot(b, t);
            if (length(b) > 1e-6f) s = normalize_or_zero(b);
        }
    }
    return s;
}

// Point i's neighbour `step` places before (negative) or after it. A closed stroke's last point repeats
// its first, so its neighbours wrap across the join over the n - 1 distinct points; an open one's
// clamp to its ends.
u32 stroke_neighbour(u32 i, int step, u32 n, bool closed) {
    // With n = 5 and closed, last is 4: point 0 stepping -1 reaches 3, and point 3 stepping 2
    // reaches 1. Point 4 is skipped because it is point 0 again.
    const int j = (int)i + step, last = (int)n - 1;
    if (j >= 0 && j <= last) return (u32)j;
    if (!closed) return j < 0 ? 0 : (u32)last;
    return j < 0 ? (u32)(j + last) : (u32)(j - last);
}

// Builds one stroke in stages: fine spline points, their arc lengths, evenly spaced vertices,
// tangents, frames, then the output records. Rejected input returns a zero vertex_count before out
// is touched. At most cap records are written, which the caller relies on when packing strokes one
// after another.
TrailRibbonResult build_stroke(const TrailPoint* p, u32 n, const TrailRibbonSettings* st, TrailSample* out, u32 cap,
                               bool closed) {
    TrailRibbonResult result = {};
    if (!p || !st || !out || n < 2 || cap < 2) return result;
    V3 lo = v3(p[0].position), hi = lo;
    for (u32 i = 1; i < n; i++) {
        const V3 q = v3(p[i].position);
        lo = {fminf(lo.x, q.x), fminf(lo.y, q.y), fminf(lo.z, q.z)};
        hi = {fmaxf(hi.x, q.x), fmaxf(hi.y, q.y), fmaxf(hi.z, q.z)};
    }
    // A bounding box this small has no usable direction. The negated test also rejects a NaN
    // diagonal.
    if (!(length(hi - lo) >= 1e-5f)) return result;

    Arena* temp = thread_temp_arena();
    TempScope scope = temp_scope_begin(temp);
    StrokeScratch sc;
    const u32 fine_count = 16 * (n - 1) + 1;
    sc.fine = (V3*)arena_push(temp, sizeof(V3) * fine_count, 16, 0);
    sc.arc = (f32*)arena_push(temp, sizeof(f32) * fine_count, 16, 0);
    for (u32 i = 0; i + 1 < n; i++) {
        const f32* c0 = p[stroke_neighbour(i, -1, n, closed)].position;
        const f32* c3 = p[stroke_neighbour(i, 2, n, closed)].position;
        for (u32 s = 0; s < 16; s++) {
            f32 q[3];
            trail_catmull_rom_centripetal(c0, p[i].position, p[i + 1].position, c3, (f32)s / 16.0f, q);
            sc.fine[16 * i + s] = v3(q);
        }
    }
    // The loop covers each interval up to but not including its end, so the final point is added
    // here.
    sc.fine[fine_count - 1] = v3(p[n - 1].position);
    sc.arc[0] = 0.0f;
    for (u32 i = 1; i < fine_count; i++) sc.arc[i] = sc.arc[i - 1] + length(sc.fine[i] - sc.fine[i - 1]);
    const f32 total = sc.arc[fine_count - 1];
    // Later steps divide by total, so a zero or NaN length stops here, with the temporary scope
    // closed first.
    if (!(total >= 1e-6f)) {
        temp_scope_end(scope);
        return result;
    }

    // In 64 bits: a large subdivision count must clamp to the capacity, not wrap below it.
    const u64 wanted = st->subdivisions > 0 ? (u64)st->subdivisions * (n - 1) + 1
                                            : adaptive_vertex_count(&sc, fine_count, total, n, st->camera_pos);
    // Vertices are spread over the whole length whatever their number, so a small capacity makes
    // the ribbon coarser instead of cutting it short.
    const u32 v = wanted < cap ? (u32)wanted : cap;
    if (v < 2) {
        temp_scope_end(scope);
        return result;
    }
    sc.pos = (V3*)arena_push(temp, sizeof(V3) * v, 16, 0);
    sc.tan = (V3*)arena_push(temp, sizeof(V3) * v, 16, 0);
    sc.nrm = (V3*)arena_push(temp, sizeof(V3) * v, 16, 0);
    sc.s = (f32*)arena_push(temp, sizeof(f32) * v, 16, 0);

    // Even arc length along the fine curve.
    u32 j = 0;
    for (u32 e = 0; e < v; e++) {
        // Runs from 0 to total inclusive: a length of 10 with 5 vertices gives 0, 2.5, 5, 7.5 and
        // 10. Since s only grows, j never has to step back, and it stops one short of the last
        // fine point so that j + 1 stays valid.
        const f32 s = (f32)e * total / (f32)(v - 1);
        while (j + 2 < fine_count && s > sc.arc[j + 1]) j++;
        const f32 seg = sc.arc[j + 1] - sc.arc[j];
        const f32 t = seg < 1e-9f ? 0.0f : clampf((s - sc.arc[j]) / seg, 0.0f, 1.0f);
        sc.pos[e] = lerp(sc.fine[j], sc.fine[j + 1], t);
        sc.s[e] = s;
    }
    for (u32 e = 0; e < v; e++) sc.tan[e] = stroke_tangent(sc.pos, e, v, e > 0 ? sc.tan[e - 1] : V3{0, 0, 1}, closed);

    // Rotation-minimising frame, continuing the last build's normal when there was one.
    {
        f32 t0[3], n0[3];
        v3_store(sc.tan[0], t0);
        trail_perpendicular(t0, n0);
        const V3 prev = v3(st->prev_normal);
        if (st->has_prev_normal && dot(prev, prev) > 1e-8f) {
            // The old normal was perpendicular to another tangent, so its part along the new one
            // is removed. If that leaves almost nothing, the arbitrary perpendicular chosen above
            // stays.
            const V3 o = prev - sc.tan[0] * dot(prev, sc.tan[0]);
            if (length(o) > 1e-6f) v3_store(normalize_or_zero(o), n0);
        }
        sc.nrm[0] = v3(n0);
    }
    for (u32 e = 1; e < v; e++) {
        // Each normal is derived from the one before it, so this loop must run in vertex order
        // after all tangents are known.
        f32 p0[3], p1[3], n0[3], t0[3], t1[3], n1[3];
        v3_store(sc.pos[e - 1], p0);
        v3_store(sc.pos[e], p1);
        v3_store(sc.nrm[e - 1], n0);
        v3_store(sc.tan[e - 1], t0);
        v3_store(sc.tan[e], t1);
        trail_frame_reflect(p0, p1, n0, t0, t1, n1);
        sc.nrm[e] = v3(n1);
    }

    const f32 tile = st->tile_length > 0.0f ? st->tile_length : 1.0f;
    const f32 head = st->head_width_scale > 0.0f ? st->head_width_scale : 1.0f;
    const f32 tail = st->tail_width_scale > 0.0f ? st->tail_width_scale : 1.0f;
    V3 side_prev = {0, 0, 0};
    u32 l = 0;
    for (u32 e = 0; e < v; e++) {
        const f32 s_e = sc.s[e];
        const f32 u = s_e / total;
        const V3 t = sc.tan[e];
        V3 side = facing_side(p, n, st, sc.pos[e], t, sc.nrm[e], u);
        // The sign is compared before twist is applied, and side_prev holds the untwisted side.
        // Otherwise a strong twist between two vertices would look like a flip and be undone.
        if (e > 0 && dot(side, side_prev) < 0.0f) side = -side;
        side_prev = side;
        if (st->twist != 0.0f) {
            // Rotates the side about the tangent, to which it is perpendicular. A twist of 1 at u
            // = 0.25 is a quarter turn and gives cross(t, side).
            const f32 theta = st->twist * k_two_pi * u;
            side = side * cosf(theta) + cross(t, side) * sinf(theta);
        }
        // Attributes from the points of the interval holding s_e (point k sits at fine point 16 k).
        while (l + 2 < n && s_e > sc.arc[16 * (l + 1)]) l++;
        const f32 span = sc.arc[16 * l + 16] - sc.arc[16 * l];
        const f32 lt = span < 1e-9f ? 0.0f : clampf((s_e - sc.arc[16 * l]) / span, 0.0f, 1.0f);
        const TrailPoint& a = p[stroke_neighbour(l, -1, n, closed)];
        const TrailPoint& b = p[l];
        const TrailPoint& c = p[l + 1];
        const TrailPoint& d = p[stroke_neighbour(l, 2, n, closed)];
        // Width uses the unclamped spline and may swing past its two points' values; colour is
        // held between them.
        const f32 w = trail_catmull_rom(a.width, b.width, c.width, d.width, lt);
        TrailSample* o = &out[e];
        for (u32 k = 0; k < 4; k++)
            o->color[k] = trail_catmull_rom_clamped(a.color[k], b.color[k], c.color[k], d.color[k], lt);
        o->color[3] = clampf(o->color[3], 0.0f, 1.0f);
        // For a length of 6 and a tile of 2, mode 1 runs from 0 to 3, mode 2 from -3 to 0, and any
        // other mode from 0 to 1.
        o->u = st->u_mode == 1 ? s_e / tile : (st->u_mode == 2 ? (s_e - total) / tile : u);
        v3_store(sc.pos[e], o->position);
        // The taper goes from tail at u = 0 to head at u = 1, and 0.5 turns full width into half.
        // Head 1, tail 0.5 and width 2 give 0.75 at the middle.
        v3_store(side * (((head - tail) * u + tail) * w * 0.5f), o->half_width);
        o->pad = 0;
    }

    // Keep the side the last frame showed: a ribbon whose end flipped is turned back whole.
    V3 end_side = normalize_or_zero(v3(out[v - 1].half_width), 1e-8f);
    // The test uses the final side, after twist. An end of zero width has a zero end_side, so its
    // dot product is 0 and nothing is turned.
    if (st->has_prev_side && dot(end_side, v3(st->prev_side)) < 0.0f) {
        for (u32 e = 0; e < v; e++)
            for (u32 k = 0; k < 3; k++) out[e].half_width[k] = -out[e].half_width[k];
        end_side = -end_side;
    }
    result.vertex_count = v;
    v3_store(sc.nrm[v - 1], result.end_normal);
    v3_store(sc.tan[v - 1], result.end_tangent);
    v3_store(end_side, result.end_side);
    temp_scope_end(scope);
    return result;
}

}  // namespace

TrailRibbonResult trail_build_stroke(const TrailPoint* p, u32 n, const TrailRibbonSettings* st, TrailSample* out,
                                     u32 cap) {
    // The stroke is built open whatever its stroke_loops flag says.
    return build_stroke(p, n, st, out, cap, false);
}

TrailRibbonResult trail_build_ribbon(const TrailPoint* points, u32 point_count, const TrailRibbonSettings* settings,
                                     TrailSample* out, u32 capacity) {
    TrailRibbonResult result = {};
    if (!points || !settings || !out || point_count < 2 || capacity < 2) return result;
    // A private copy, because the prev fields are rewritten after each stroke while the caller's
    // settings stay as they were.
    TrailRibbonSettings st = *settings;
    Arena* temp = thread_temp_arena();
    TempScope scope = temp_scope_begin(temp);
    TrailPoint* loop = nullptr;
    u32 written = 0;
    for (u32 i = 0; i < point_count;) {
        u32 end = i + 1;
        while (end < point_count && !points[end].starts_stroke) end++;
        const u32 k = end - i;
        const TrailPoint* stroke = points + i;
        // Advanced before any continue below, so a skipped stroke cannot stall the loop.
        i = end;
        if (k < 2 || capacity - written < 2) continue;
        u32 count = k;
        bool closed = false;
        if (stroke[0].stroke_loops && k > 2) {
            f32 len = 0.0f;
            for (u32 m = 1; m < k; m++) len += length(v3(stroke[m].position) - v3(stroke[m - 1].position));
            // A loop closes if its gap is at most 1.75 times its mean segment. Five points with a
            // path length of 8 have a mean of 2, so a gap up to 3.5 closes; a wider one leaves the
            // stroke open.
            const f32 gap = length(v3(stroke[k - 1].position) - v3(stroke[0].position));
            if (gap <= len / (f32)(k - 1) * 1.75f && k + 1 <= TRAIL_LOOP_POINTS_MAX) {
                // Pushed at most once and reused by later loops. It belongs to this function's
                // scope, so it outlives the inner scope that build_stroke opens and ends.
                if (!loop) loop = (TrailPoint*)arena_push(temp, sizeof(TrailPoint) * TRAIL_LOOP_POINTS_MAX, 16, 0);
                memcpy(loop, stroke, sizeof(TrailPoint) * k);
                loop[k] = stroke[0];
                loop[k].starts_stroke = 0;
                stroke = loop;
                count = k + 1;
                closed = true;
            }
        }
        const TrailRibbonResult r = build_stroke(stroke, count, &st, out + written, capacity - written, closed);
        if (r.vertex_count <= 1) continue;
        if (written > 0) {
            // The segment joining two strokes has no width.
            for (TrailSample* z : {&out[written - 1], &out[written]}) {
                memset(z->half_width, 0, sizeof z->half_width);
                z->pad = 0;
            }
        }
        // The next stroke starts from this one's end frame, as a new frame starts from the last
        // ribbon.
        memcpy(st.prev_normal, r.end_normal, sizeof st.prev_normal);
        memcpy(st.prev_tangent, r.end_tangent, sizeof st.prev_tangent);
        memcpy(st.prev_side, r.end_side, sizeof st.prev_side);
        st.has_prev_normal = st.has_prev_side = 1;
        written += r.vertex_count;
        // The last stroke built supplies the end frame, as it holds the newest end; the count is
        // replaced by the total below.
        result = r;
    }
    result.vertex_count = written;
    temp_scope_end(scope);
    return result;
}

u32 trail_build_ribbon_count(const TrailPoint* points, u32 point_count, const TrailRibbonSettings* settings,
                             TrailSample* out, u32 capacity) {
    return trail_build_ribbon(points, point_count, settings, out, capacity).vertex_count;
}
