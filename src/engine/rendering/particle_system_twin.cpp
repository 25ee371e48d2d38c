// particle_system_twin.cpp: the particle programs on the CPU: random draws, emit, kickoff, the
// default simulation, cull, finish and the default render maths, one particle at a time in list
// order. The GPU runs the same steps in parallel with atomic counters, so list order there is
// free; counts, indices and records match as multisets.
#include <math.h>
#include <string.h>

#include "engine/rendering/particle_system.h"

// Words of a particle record.
enum {
    // Position fills words 0 to 2, which the cull reads by bare index. Word 15, between right and
    // up, belongs to no field here and keeps the zero that emission writes.
    REC_POS = 0,
    REC_LIFE_LEFT = 3,
    REC_LIFE_TOTAL = 4,
    REC_SIZE = 5,
    REC_SLOT = 6,
    // The low 16 bits number the particle within its burst. The high 16 bits name a burst origin
    // counted from 1, with 0 for the emitter itself.
    REC_EMIT_WORD = 7,
    REC_VEL = 8,
    REC_COLOR = 11,
    REC_RIGHT = 12,
    REC_UP = 16,
    REC_ANGLE = 19,
    REC_Z_OFFSET = 20,
    REC_SIZE_SCALE = 21,
    REC_SIZE_START = 22,
    REC_SIZE_END = 23,
    REC_SPIN_RANDOM = 24,
};

// Word offsets of the default material's parameters.
enum {
    MP_GRAVITY = 6,
    MP_DRAG = 9,
    // Range and random each take two words, the first for the start size and the second for the
    // end size.
    MP_SIZE_RANGE = 10,
    MP_SIZE_RANDOM = 12,
    MP_SIZE_LINK = 14,
    MP_SIZE_EASE = 15,
    MP_COL_COUNT = 16,
    // Four floats a stop; the 32 words up to MP_COL_TIMES hold eight stops.
    MP_COL = 17,
    MP_COL_TIMES = 49,
    MP_PLANE_RIGHT = 58,
    MP_PLANE_UP = 61,
    MP_VEL_ALIGN = 64,
    MP_SPIN = 65,
    MP_SPIN_RAND = 66,
    MP_ANGLE_BASE = 67,
    MP_ANGLE_RAND = 68,
    MP_Z_OFFSET = 69,
    MP_VEL_STRETCH = 70,
    MP_COLLIDE = 72,
    MP_RESTITUTION = 73,
    MP_FRICTION = 74,
};

static const f32 TWO_PI = 6.28318530717958647692f;

// Copies the bits, since converting the u32 would change the value and a pointer cast would break
// aliasing rules.
static f32 wf(const u32* w, u32 i) {
    f32 f;
    memcpy(&f, &w[i], 4);
    return f;
}
static void setf(u32* w, u32 i, f32 f) {
    memcpy(&w[i], &f, 4);
}

// Draw i depends on nothing but its arguments, so the first simulation step can recompute the
// draws that placed a particle instead of storing them. Changing a draw number in one of the two
// places breaks that match. The arithmetic relies on u32 wrapping.
u32 particle_twin_draw(u32 emit_word, f32 seed, u32 i) {
    u32 seed_bits;
    memcpy(&seed_bits, &seed, 4);
    u32 h = emit_word * 1099087573u + seed_bits;
    u32 x = (h + i) * 747796405u + 2891336453u;
    u32 y = ((x >> ((x >> 28) + 4)) ^ x) * 277803737u;
    return (y >> 22) ^ y;
}

// Draws mapped to floats: u runs 0 to 1, s -1 to 1 and a one full turn. Upper ends can be reached,
// because the largest words round up to 2^32 as f32. The word 0x80000000 gives u 0.5, s 0 and a
// pi.
struct Draws {
    u32 emit_word;
    f32 seed;
    u32 w(u32 i) const { return particle_twin_draw(emit_word, seed, i); }
    f32 u(u32 i) const { return (f32)w(i) * 0x1p-32f; }
    f32 s(u32 i) const { return (f32)w(i) * 0x1p-31f - 1.0f; }
    f32 a(u32 i) const { return (f32)w(i) * (TWO_PI * 0x1p-32f); }
};

static void cross(const f32 a[3], const f32 b[3], f32 out[3]) {
    // Built in a local first, so out may be one of the inputs.
    f32 r[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    memcpy(out, r, 12);
}
static f32 dot(const f32 a[3], const f32 b[3]) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Computes p + 2 q.xyz x (q.xyz x p + q.w p), a rotation when q has unit length. A quarter turn
// about Z, (0, 0, 0.7071, 0.7071), takes (1, 0, 0) to (0, 1, 0). A zero q leaves p as it is.
static void rotate(const f32 q[4], const f32 p[3], f32 out[3]) {
    f32 t[3], c[3];
    cross(q, p, t);
    for (u32 i = 0; i < 3; i++) t[i] += q[3] * p[i];
    cross(q, t, c);
    for (u32 i = 0; i < 3; i++) out[i] = p[i] + 2 * c[i];
}

// What a particle's emission reads: the emitter's words or its burst origin's.
struct EmitSource {
    f32 base[3], q[4];
    // The count divides the particle's number in its burst for evenly spaced shapes; at 0 they use
    // a random draw instead.
    u32 count, color;
    f32 shape_mul, height_mul, speed_mul, size_mul;
};

static EmitSource emit_source(const u32* ep, const ParticleFrameEmission* emission, u32 emit_word) {
    EmitSource s = {};
    u32 b = emit_word >> 16;
    // An origin number of 0 or beyond origin_count falls back to the emitter's own words, as does
    // a null emission, so the origins array is never read past its count.
    if (b == 0 || !emission || b > emission->origin_count) {
        for (u32 i = 0; i < 3; i++) s.base[i] = wf(ep, 4 + i);
        for (u32 i = 0; i < 4; i++) s.q[i] = wf(ep, 20 + i);
        s.count = ep[3];
        s.color = ep[28];
        // Only the size multiplier can differ from 1 without a burst origin.
        s.shape_mul = s.height_mul = s.speed_mul = 1;
        s.size_mul = wf(ep, 33);
        return s;
    }
    // Origins count from 1, so b = 1 reads the array's first record.
    const u32* o = &emission->origins[PARTICLE_BURST_ORIGIN_WORDS * (b - 1)];
    for (u32 i = 0; i < 3; i++) s.base[i] = wf(o, i);
    for (u32 i = 0; i < 4; i++) s.q[i] = wf(o, 4 + i);
    s.count = o[8];
    s.color = o[9];
    s.size_mul = wf(o, 3);
    s.speed_mul = wf(o, 10);
    s.shape_mul = wf(o, 11);
    s.height_mul = wf(o, 16);
    return s;
}

// Takes one free index per command, writes its record and appends it to the current alive list. In
// an emitter's counters, c[1] is the free count, c[2] the length of the list being filled and c[3]
// the number of refused emissions. Simulation fills in size, velocity and axes, so a new record is
// not ready to draw.
void particle_twin_emit(const ParticleMaterial* m, const ParticleFrameEmission* emission, ParticleTwinBuffers* b) {
    u32* alive = b->alive[b->alive_flip];
    for (u32 t = 0; t < emission->command_count; t++) {
        u32 slot = emission->commands[2 * t], emit_word = emission->commands[2 * t + 1];
        const u32* ep = &m->params[PARTICLE_PARAM_WORDS * slot];
        u32* c = &b->counters[ep[2]];
        u32 old = c[1]--;
        // With nothing free, old is 0 and old - 1 wraps to 4294967295, which fails the bound; the
        // decrement is then undone and the refusal counted. With ep[31] = 100 and 100 free, 99
        // passes.
        if (old - 1 >= ep[31]) {
            c[1]++;
            c[3]++;
            continue;
        }
        // The dead list is a stack: this pops the top entry, and simulation pushes expired indices
        // back at the same end.
        u32 index = b->dead_list[ep[1] + old - 1];
        EmitSource src = emit_source(ep, emission, emit_word);
        Draws d = {emit_word, wf(ep, 15)};
        f32 r = wf(ep, 19), th = wf(ep, 24), e[3], o[4];
        for (u32 i = 0; i < 3; i++) e[i] = wf(ep, 16 + i);
        for (u32 i = 0; i < 4; i++) o[i] = wf(ep, 40 + i);
        f32 h = wf(ep, 35);
        u32 shape = ep[26];
        if (emit_word >> 16) {
            r *= src.shape_mul;
            for (u32 i = 0; i < 3; i++) o[i] *= src.shape_mul;
            // For a cone or fan, word 16 is the spread angle that the first step reads, not a
            // length, so the shape multiplier leaves it alone.
            if (shape != PARTICLE_SHAPE_CONE && shape != PARTICLE_SHAPE_FAN) {
                for (u32 i = 0; i < 3; i++) e[i] *= src.shape_mul;
            }
            o[3] *= src.height_mul;
            h *= src.height_mul;
        }
        f32 p[3] = {0, 0, 0};
        switch (shape) {
            case PARTICLE_SHAPE_SPHERE: {
                // A uniform cosine spreads points evenly over the sphere's surface; fmaxf keeps
                // rounding from giving sqrtf a negative. Draws 4 and 5 return in sim_first_step,
                // so the velocity points outward through the spawn point.
                f32 cphi = -d.s(5), sphi = sqrtf(fmaxf(1 - cphi * cphi, 0)), theta = d.a(4);
                // Thickness reaches inward from the radius: r = 2 and th = 0.25 give 1.5 to 2,
                // while th = 0 stays on the surface.
                f32 rr = r * (1 - th + th * d.u(0));
                p[0] = rr * sphi * cosf(theta);
                p[1] = rr * sphi * sinf(theta);
                p[2] = rr * cphi;
                break;
            }
            case PARTICLE_SHAPE_CIRCLE: {
                // With flag bit 0 set, the burst is spaced evenly: particle 1 of 4 gets f = 0.25,
                // a quarter turn.
                f32 f = ((ep[27] & 1) && src.count) ? (f32)(emit_word & 0xFFFF) / (f32)src.count : d.u(4);
                f32 rr = r * (1 - th + th * d.u(5));
                p[0] = rr * cosf(TWO_PI * f);
                p[1] = rr * sinf(TWO_PI * f);
                break;
            }
            case PARTICLE_SHAPE_BOX:
                for (u32 i = 0; i < 3; i++) p[i] = e[i] * (d.u(i) - 0.5f);
                break;
            case PARTICLE_SHAPE_RECT:
                p[0] = e[0] * (d.u(0) - 0.5f);
                p[1] = e[1] * (d.u(1) - 0.5f);
                break;
            case PARTICLE_SHAPE_CONE:
            case PARTICLE_SHAPE_FAN: {
                // The square root keeps density even over the disc; a plain draw would crowd the
                // centre. Draw 5 is also the cone's azimuth in the first step, so particles lean
                // away from the axis on the side where they start.
                f32 rr = r * sqrtf(d.u(0)), az = d.a(5);
                p[0] = rr * cosf(az);
                p[shape == PARTICLE_SHAPE_CONE ? 1 : 2] = rr * sinf(az);
                break;
            }
            default: break;
        }
        f32 local[3] = {p[0] + o[0], p[1] + o[1], p[2] + o[2]}, world[3];
        rotate(src.q, local, world);
        // Word 11 is the full width of the variation: a life of 2 with 0.5 gives 1.5 to 2.5.
        f32 life = wf(ep, 7) * (1 + wf(ep, 11) * (d.u(3) - 0.5f));
        u32* rec = &b->particles[(u64)index * m->particle_stride_u32];
        // The index may have belonged to an expired particle, whose values must not carry over.
        memset(rec, 0, m->particle_stride_u32 * 4);
        setf(rec, REC_POS + 0, src.base[0] + world[0]);
        // o[3] and the random height are added after the rotation, so they stay along world Y
        // however the emitter is turned.
        setf(rec, REC_POS + 1, src.base[1] + world[1] + o[3] + d.u(9) * h);
        setf(rec, REC_POS + 2, src.base[2] + world[2]);
        // Equal life left and total life mark a particle that has not been simulated yet;
        // particle_twin_simulate tests for this to run the first step.
        setf(rec, REC_LIFE_LEFT, life);
        setf(rec, REC_LIFE_TOTAL, life);
        rec[REC_SLOT] = slot;
        rec[REC_EMIT_WORD] = emit_word;
        u32 k = c[2]++;
        alive[ep[0] + k] = index;
    }
}

// Joins the emitters' alive lists into one merged list, which simulation and cull both walk. It
// must run after emission and before either of them.
void particle_twin_kickoff(const ParticleMaterial* m, ParticleTwinBuffers* b) {
    const u32* alive = b->alive[b->alive_flip];
    u32 total = 0;
    for (u32 s = 0; s < m->slot_count; s++) {
        u32* c = &b->counters[4 * s + 1];
        u32 first = m->params[PARTICLE_PARAM_WORDS * s];
        u32 k = c[2];
        memcpy(&b->merged[total], &alive[first], (u64)k * 4);
        // The list length moves to c[0], and c[2] restarts at 0 so that simulation can count
        // survivors into the other list.
        c[0] = k;
        c[2] = 0;
        total += k;
    }
    // Groups of 64, rounded up: 65 particles need 2 groups and none need 0. Word 3 keeps the exact
    // total, which bounds the loops here.
    b->dispatch_args[0] = (total + 63) / 64;
    b->dispatch_args[1] = b->dispatch_args[2] = 1;
    b->dispatch_args[3] = total;
    b->counters[0] = 0;
}

static f32 clamp01(f32 v) {
    return v > 0 ? (v < 1 ? v : 1) : 0;
}

// Sets what stays fixed for a particle's life, and its starting velocity and colour. It repeats
// emission's draws and origin lookup to recover the shape's direction.
static void sim_first_step(const u32* ep, const ParticleFrameEmission* emission, const u32* mp, u32* rec) {
    u32 emit_word = rec[REC_EMIT_WORD];
    EmitSource src = emit_source(ep, emission, emit_word);
    Draws d = {emit_word, wf(ep, 15)};
    f32 ext = wf(ep, 16), dir[3] = {0, 0, 0};
    switch (ep[26]) {
        case PARTICLE_SHAPE_SPHERE: {
            f32 cphi = -d.s(5), sphi = sqrtf(fmaxf(1 - cphi * cphi, 0)), theta = d.a(4);
            dir[0] = sphi * cosf(theta);
            dir[1] = sphi * sinf(theta);
            dir[2] = cphi;
            break;
        }
        case PARTICLE_SHAPE_CIRCLE: {
            f32 f = ((ep[27] & 1) && src.count) ? (f32)(emit_word & 0xFFFF) / (f32)src.count : d.u(4);
            dir[0] = cosf(TWO_PI * f);
            dir[1] = sinf(TWO_PI * f);
            break;
        }
        case PARTICLE_SHAPE_CONE: {
            // A uniform z between cos(ext) and 1 spreads directions evenly over the cap; ext = 0
            // sends every particle straight along Z.
            f32 z = cosf(ext) + (1 - cosf(ext)) * d.u(4), rr = sqrtf(fmaxf(1 - z * z, 0)), az = d.a(5);
            dir[0] = rr * cosf(az);
            dir[1] = rr * sinf(az);
            dir[2] = z;
            break;
        }
        case PARTICLE_SHAPE_FAN: {
            // The added half centres the burst on the fan: four particles take -0.75, -0.25, 0.25
            // and 0.75 of ext, and a single one goes straight ahead.
            f32 f = ((ep[27] & 1) && src.count) ? ((f32)(emit_word & 0xFFFF) + 0.5f) / (f32)src.count : d.u(4);
            f32 g = (2 * f - 1) * ext;
            dir[0] = sinf(g);
            dir[2] = cosf(g);
            break;
        }
        // Boxes and rectangles have no outward direction, so their velocity comes from words 8 to
        // 10 and the spread in 12 to 14 alone.
        default: break;
    }
    f32 rd[3];
    rotate(src.q, dir, rd);
    f32 speed = (wf(ep, 25) + wf(ep, 32) * d.s(6)) * src.speed_mul;
    for (u32 i = 0; i < 3; i++) {
        setf(rec, REC_VEL + i, wf(ep, 8 + i) + wf(ep, 12 + i) * (d.u(i) - 0.5f) + rd[i] * speed);
    }
    rec[REC_COLOR] = src.color;
    setf(rec, REC_ANGLE, wf(mp, MP_ANGLE_BASE) + wf(mp, MP_ANGLE_RAND) * d.s(10));
    setf(rec, REC_Z_OFFSET, wf(mp, MP_Z_OFFSET));
    setf(rec, REC_SIZE_SCALE, src.size_mul);
    setf(rec, REC_SIZE_START, wf(mp, MP_SIZE_RANGE) + d.u(7) * wf(mp, MP_SIZE_RANDOM));
    f32 link = wf(mp, MP_SIZE_LINK);
    // Link 0 draws the end size independently; link 1 reuses draw 7, so a particle that starts
    // large in its range also ends large in its range.
    f32 v = ((f32)d.w(8) + link * ((f32)d.w(7) - (f32)d.w(8))) * 0x1p-32f;
    setf(rec, REC_SIZE_END, wf(mp, MP_SIZE_RANGE + 1) + v * wf(mp, MP_SIZE_RANDOM + 1));
    setf(rec, REC_SPIN_RANDOM, d.u(11));
}

static void sim_floor(const ParticleTwinFrame* f, const u32* mp, f32 prev_y, f32 pos[3], f32 vel[3]) {
    if (mp[MP_COLLIDE] == 0 || f->floor_mode == 0) return;
    f32 floor = f->floor_plane_y;
    // Without usable heights, mode 2 falls back to the flat plane.
    if (f->floor_mode == 2 && f->floor_heights && f->floor_width && f->floor_height) {
        f32 u = (pos[0] - f->floor_rect[0]) / (f->floor_rect[2] - f->floor_rect[0]);
        f32 v = (pos[2] - f->floor_rect[1]) / (f->floor_rect[3] - f->floor_rect[1]);
        // Positions off the height map use the plane. A rectangle of zero width gives infinity or
        // NaN, which fails these tests too.
        if (u >= 0 && u < 1 && v >= 0 && v < 1) {
            u32 x = (u32)(u * f->floor_width), y = (u32)(v * f->floor_height);
            // A u just below 1 can round up to the full width when multiplied.
            if (x > f->floor_width - 1) x = f->floor_width - 1;
            if (y > f->floor_height - 1) y = f->floor_height - 1;
            f32 h = f->floor_heights[y * f->floor_width + x] * f->floor_height_range + f->floor_height_min;
            // A height counts only up to 0.05 above the particle's previous y, so one passing
            // under a raised surface is not lifted onto it. From y = 1, a height of 1.04 counts
            // and 1.5 does not.
            if (h > f->floor_plane_y && h <= prev_y + 0.05f) floor = h;
        }
    }
    if (pos[1] < floor) {
        pos[1] = floor + 0.002f;
        // Only a falling particle bounces; one already rising keeps its speed.
        if (vel[1] < 0) vel[1] = -vel[1] * wf(mp, MP_RESTITUTION);
        f32 keep = 1 - clamp01(wf(mp, MP_FRICTION));
        vel[0] *= keep;
        vel[2] *= keep;
    }
}

// Chooses the quad's axes: the material's plane, optionally turned towards the velocity, or
// camera-plane axes when stretching. Zero axes tell particle_twin_corner to face the camera.
static void sim_axes(const ParticleTwinFrame* f, const u32* mp, const f32 vel[3], u32* rec) {
    f32 r[3], u[3];
    for (u32 i = 0; i < 3; i++) {
        r[i] = wf(mp, MP_PLANE_RIGHT + i);
        u[i] = wf(mp, MP_PLANE_UP + i);
    }
    f32 a = wf(mp, MP_VEL_ALIGN), vv = dot(vel, vel);
    if (a > 0 && vv > 1e-8f) {
        f32 inv = 1 / sqrtf(vv), ca = clamp01(a);
        for (u32 i = 0; i < 3; i++) u[i] += (vel[i] * inv - u[i]) * ca;
        f32 n[3] = {0, 0, 1};
        // When aligning, the plane's right vector, or +Z if there is none, serves as the second
        // cross factor; up +Y with +Z gives right +X.
        if (dot(r, r) > 1e-8f) memcpy(n, r, 12);
        cross(u, n, r);
        // Up runs parallel to n, so up x +X is used instead. If up lies along X as well, the
        // result is zero and the test below clears both axes.
        if (dot(r, r) < 1e-8f) {
            r[0] = 0;
            r[1] = u[2];
            r[2] = -u[1];
        }
    }
    if (dot(r, r) > 1e-8f && dot(u, u) > 1e-8f) {
        f32 ir = 1 / sqrtf(dot(r, r)), iu = 1 / sqrtf(dot(u, u));
        for (u32 i = 0; i < 3; i++) {
            r[i] *= ir;
            u[i] *= iu;
        }
    } else {
        // Both are cleared together, because particle_twin_corner tests right alone.
        memset(r, 0, 12);
        memset(u, 0, 12);
    }
    f32 stretch = wf(mp, MP_VEL_STRETCH);
    // Stretch replaces the axes above. Right follows the motion seen on screen and grows with its
    // speed: components 3 and 4 give length 5, so a stretch of 0.1 makes it 1.5 times as long.
    // Without motion across the view, the camera's own axes remain.
    if (stretch > 0) {
        f32 ar = dot(vel, f->camera_right), bu = dot(vel, f->camera_up), len = sqrtf(ar * ar + bu * bu);
        f32 c = 1, s = 0;
        if (len > 1e-4f) {
            c = ar / len;
            s = bu / len;
        }
        for (u32 i = 0; i < 3; i++) {
            r[i] = (c * f->camera_right[i] + s * f->camera_up[i]) * (1 + len * stretch);
            u[i] = -s * f->camera_right[i] + c * f->camera_up[i];
        }
    }
    for (u32 i = 0; i < 3; i++) {
        setf(rec, REC_RIGHT + i, r[i]);
        setf(rec, REC_UP + i, u[i]);
    }
}

static void sim_color(const u32* mp, f32 age, u32* rec) {
    u32 k = mp[MP_COL_COUNT];
    // With no stops, the colour from the first step stays.
    if (k == 0) return;
    if (k > PARTICLE_MAX_COLOR_STOPS) k = PARTICLE_MAX_COLOR_STOPS;
    u32 i0 = 0, i1 = 0;
    for (u32 j = 0; j + 1 < k; j++) {
        // The last match wins, so stop times must ascend. For times 0, 0.5, 1 and age 0.75, stops
        // 1 and 2 are blended at t = 0.5. Before the first time both indices stay 0, giving the
        // first colour.
        if (age >= wf(mp, MP_COL_TIMES + j)) {
            i0 = j;
            i1 = j + 1;
        }
    }
    f32 t0 = wf(mp, MP_COL_TIMES + i0), t1 = wf(mp, MP_COL_TIMES + i1);
    // Stops at equal times would divide by zero, so the earlier one's colour is taken.
    f32 t = t1 > t0 ? clamp01((age - t0) / (t1 - t0)) : 0;
    f32 c[4];
    for (u32 i = 0; i < 4; i++) {
        f32 a = wf(mp, MP_COL + 4 * i0 + i), b = wf(mp, MP_COL + 4 * i1 + i);
        c[i] = a + t * (b - a);
    }
    rec[REC_COLOR] = particle_pack_rgba8(c);
}

// Advances each merged particle by dt; survivors go to the other alive list and expired ones back
// to their emitter's dead list. It needs the kickoff's merged list and total.
void particle_twin_simulate(const ParticleMaterial* m, const ParticleFrameEmission* emission,
                            const ParticleTwinFrame* frame, ParticleTwinBuffers* b) {
    u32* next = b->alive[1 - b->alive_flip];
    const u32* mp = m->data;
    f32 dt = frame->dt;
    for (u32 t = 0; t < b->dispatch_args[3]; t++) {
        u32 index = b->merged[t];
        u32* rec = &b->particles[(u64)index * m->particle_stride_u32];
        const u32* ep = &m->params[PARTICLE_PARAM_WORDS * rec[REC_SLOT]];
        u32* c = &b->counters[ep[2]];
        if (wf(rec, REC_LIFE_LEFT) >= wf(rec, REC_LIFE_TOTAL)) sim_first_step(ep, emission, mp, rec);
        f32 life_left = wf(rec, REC_LIFE_LEFT) - dt;
        setf(rec, REC_LIFE_LEFT, life_left);  // so the cull pass drops the particle this frame
        // Written as a negation so that a NaN life also expires.
        if (!(life_left > 0)) {
            u32 k = c[1]++;
            b->dead_list[ep[1] + k] = index;
            continue;
        }
        // A life that dt cannot shorten (for ever, or so long that life - dt rounds back to it)
        // would read as not yet simulated and take its first step again: it steps one float down.
        if (life_left >= wf(rec, REC_LIFE_TOTAL)) {
            // Subtracting 1 from the bits of a positive float gives the next lower one; infinity
            // becomes the largest finite value, which stays below the total from then on.
            rec[REC_LIFE_LEFT] = rec[REC_LIFE_TOTAL] - 1;
            life_left = wf(rec, REC_LIFE_LEFT);
        }
        f32 pos[3], vel[3];
        for (u32 i = 0; i < 3; i++) {
            pos[i] = wf(rec, REC_POS + i);
            // Gravity changes the velocity before the move, so the step uses the new speed: from
            // rest, -10 over 0.1 s gives -1 and a move of -0.1.
            vel[i] = wf(rec, REC_VEL + i) + wf(mp, MP_GRAVITY + i) * dt;
        }
        f32 prev_y = pos[1];
        for (u32 i = 0; i < 3; i++) pos[i] += vel[i] * dt;
        // drag^(30 dt) is taken as exp2(30 dt log2 drag); log2(0) is undefined, and drag 0 means
        // no speed is kept.
        f32 drag = wf(mp, MP_DRAG);
        // Drag is the share of speed kept per 1/30 s, whatever the frame rate: 0.5 keeps half at
        // dt = 1/30 and about 0.707 at 1/60.
        f32 keep = drag == 0 ? 0.0f : exp2f(30 * dt * log2f(drag));
        for (u32 i = 0; i < 3; i++) vel[i] *= keep;
        sim_floor(frame, mp, prev_y, pos, vel);
        f32 spin = wf(mp, MP_SPIN), spin_rand = wf(mp, MP_SPIN_RAND);
        if (spin != 0 || spin_rand != 0) {
            setf(rec, REC_ANGLE, wf(rec, REC_ANGLE) + (spin + spin_rand * (2 * wf(rec, REC_SPIN_RANDOM) - 1)) * dt);
        }
        // A particle that lives for ever never ages past its start.
        f32 life = wf(rec, REC_LIFE_TOTAL);
        f32 f = isinf(life) ? 1.0f : life_left / life, age = 1 - f, ease = wf(mp, MP_SIZE_EASE);
        // Ease above 1 moves most of the size change early: at half life, ease 2 gives 0.75. Zero
        // or less is linear.
        f32 e = ease > 0 ? 1 - powf(f, ease) : age;
        f32 s0 = wf(rec, REC_SIZE_START), s1 = wf(rec, REC_SIZE_END);
        setf(rec, REC_SIZE, (s0 + e * (s1 - s0)) * wf(rec, REC_SIZE_SCALE));
        sim_axes(frame, mp, vel, rec);
        sim_color(mp, age, rec);
        for (u32 i = 0; i < 3; i++) {
            setf(rec, REC_POS + i, pos[i]);
            setf(rec, REC_VEL + i, vel[i]);
        }
        u32 k = c[2]++;
        next[ep[0] + k] = index;
    }
    // The survivors' list becomes current with its length still in c[2], so the next emission
    // appends after them.
    b->alive_flip = 1 - b->alive_flip;
}

// Collects the indices of particles inside the frustum. It walks the merged list, which still
// holds those that expired this frame, hence the life test. It relies on the kickoff having zeroed
// counters[0].
void particle_twin_cull(const ParticleMaterial* m, const ParticleTwinFrame* frame, ParticleTwinBuffers* b) {
    for (u32 t = 0; t < b->dispatch_args[3]; t++) {
        u32 index = b->merged[t];
        const u32* rec = &b->particles[(u64)index * m->particle_stride_u32];
        if (!(wf(rec, REC_LIFE_LEFT) > 0)) continue;
        f32 pos[3] = {wf(rec, 0), wf(rec, 1), wf(rec, 2)}, size = wf(rec, REC_SIZE);
        bool inside = true;
        for (u32 p = 0; p < 6 && inside; p++) {
            const f32* pl = &frame->frustum[4 * p];
            // Normals point inward, and size widens the test: a centre 1.5 outside a plane with
            // size 1 gives -0.5 and is dropped.
            if (dot(pl, pos) + pl[3] + size < 0) inside = false;
        }
        if (!inside) continue;
        b->visible[b->counters[0]++] = index;
    }
}

void particle_twin_finish(ParticleTwinBuffers* b) {
    // Six vertices a quad, all in one instance: 3 visible particles give 18.
    b->draw_args[0] = 6 * b->counters[0];
    b->draw_args[1] = 1;
    b->draw_args[2] = b->draw_args[3] = 0;
}

void particle_twin_corner(const u32* rec, u32 vertex, const f32 camera_right[3], const f32 camera_up[3], f32 world[3],
                          f32 uv[2]) {
    static const u32 corners[6] = {0, 1, 2, 2, 1, 3};
    // Offsets span -1 to 1, so size is half the quad's edge. Corners 1 and 2 are the diagonal its
    // two triangles share.
    static const f32 offsets[4][2] = {{-1, 1}, {1, 1}, {-1, -1}, {1, -1}};
    static const f32 uvs[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    u32 k = corners[vertex % 6];
    f32 r[3], u[3];
    for (u32 i = 0; i < 3; i++) {
        r[i] = wf(rec, REC_RIGHT + i);
        u[i] = wf(rec, REC_UP + i);
    }
    if (dot(r, r) < 1e-6f) {
        memcpy(r, camera_right, 12);
        memcpy(u, camera_up, 12);
    }
    f32 size = wf(rec, REC_SIZE), angle = wf(rec, REC_ANGLE), x = offsets[k][0], y = offsets[k][1];
    // The angle turns the corner within the quad before the axes are applied, so a stretched quad
    // is skewed rather than turned as a whole.
    f32 xp = size * (x * cosf(angle) - y * sinf(angle)), yp = size * (x * sinf(angle) + y * cosf(angle));
    for (u32 i = 0; i < 3; i++) world[i] = wf(rec, REC_POS + i) + xp * r[i] + yp * u[i];
    f32 z = wf(rec, REC_Z_OFFSET);
    // Shifts the quad along the camera's normal by a world distance that does not depend on size.
    if (z != 0) {
        f32 n[3];
        cross(camera_right, camera_up, n);
        f32 len = sqrtf(dot(n, n));
        if (len > 0) {
            for (u32 i = 0; i < 3; i++) world[i] += z * n[i] / len;
        }
    }
    uv[0] = uvs[k][0];
    uv[1] = uvs[k][1];
}

// Alpha is 1 up to radius 0.3, then falls smoothly to 0 at 0.5; radius 0.4 gives 0.5. The -1 marks
// a point outside the disc, distinct from an alpha of 0.
f32 particle_twin_disc_alpha(const f32 uv[2]) {
    f32 dx = uv[0] - 0.5f, dy = uv[1] - 0.5f, d = sqrtf(dx * dx + dy * dy);
    if (d > 0.5f) return -1;
    f32 s = clamp01((d - 0.3f) * 5);
    return 1 - s * s * (3 - 2 * s);
}
