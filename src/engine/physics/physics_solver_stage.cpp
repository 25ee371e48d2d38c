// physics_solver_stage.cpp: the plan, preparation, sub-steps and finalisation of a step (see
// physics_solver_stage.h).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Integration ----

static inline v3 phys_sym6_mul(const f32 m[6], v3 v) {
    // The six words are the diagonal m[0..2] (xx, yy, zz), then xy, xz, yz, which is the field
    // order of SolverBodyInertia, so a caller can pass the address of its xx field.
    return v3{m[0] * v.x + m[3] * v.y + m[4] * v.z, m[3] * v.x + m[1] * v.y + m[5] * v.z,
              m[4] * v.x + m[5] * v.y + m[2] * v.z};
}

// The mask test skips the six per-axis tests for bodies that have no locked axis.
static inline void phys_apply_locks(SolverBodyState* state) {
    if (state->flags & SOLVER_BODY_LOCKS) physics_body_state_apply_locks(state);
}

// Advances one body's velocities by a sub-step: damping, then gravity and force, then torque, then
// the gyroscopic term, then the locks. Damping divides by 1 + h d instead of multiplying by 1 - h
// d, so a large d slows the body but cannot reverse it: h = 0.01 and d = 200 keep a third of the
// speed. `force` may be null; `inertia` is read only when it is not.
void physics_integrate_velocity(const PhysicsStepContext* step, const SolverBodyPose* sim, const PhysicsBodyMass* mass,
                                const SolverBodyInertia* inertia, const PhysicsForce* force, SolverBodyState* state) {
    f32 h = step->h;
    f32 m = sim->inv_mass;
    // Inverse mass 0 switches gravity off whatever the gravity scale says, and the factor m below
    // does the same to the force. A torque still acts on such a body through its inverse inertia.
    v3 dv = physics_vec3_scale(step->gravity, (m > 0.0f ? sim->gravity_scale : 0.0f) * h);
    if (force) dv = physics_vec3_add(dv, physics_vec3_scale(force->force, m * h));
    // Only the old velocity is damped; the gain of this sub-step is added in full.
    v3 v = physics_vec3_add(physics_vec3_scale(state->v, 1.0f / (1.0f + h * sim->linear_damping)), dv);
    v3 w = physics_vec3_scale(state->w, 1.0f / (1.0f + h * sim->angular_damping));
    if (force) w = physics_vec3_add(w, physics_vec3_scale(phys_sym6_mul(&inertia->xx, force->torque), h));
    // Bits 8 to 10 together: all three linear axes are locked. Such a body can still spin, so it
    // gets the gyroscopic term even when its inverse mass is 0.
    u32 all_linear = (sim->flags & (7u << 8)) == (7u << 8);
    // sim->rotation stays at its value from the start of the step until physics_body_finalize, so
    // the current rotation is the accumulated change dq applied on top of it.
    if (step->gyroscopic && (m > 0.0f || all_linear))
        w = physics_gyroscopic_step(mass->inertia, physics_quat_mul(state->dq, sim->rotation), w, h);
    state->v = v;
    state->w = w;
    // Locks come last because gravity, force and the gyroscopic step may each have put speed on a
    // locked axis.
    phys_apply_locks(state);
}

// Moves one body by its solved velocity for a sub-step. Only the changes dp and dq advance here;
// the pose itself is left for physics_body_finalize. The capped velocities are stored as well, so
// the next pass starts from them.
void physics_integrate_position(const PhysicsStepContext* step, const PhysicsBodyMass* mass, SolverBodyState* state) {
    // Locked components are zeroed first, so they count neither towards the length that the caps
    // measure nor towards dp and dq.
    phys_apply_locks(state);
    f32 linear_cap = step->max_linear_speed, angular_cap = step->max_angular_speed;
    if (state->flags & 4u) {
        // A body's own limit can only lower the step's cap, and a limit that is not above 0 means
        // none: with a step cap of 400, an own limit of 50 gives 50, while 0 or 900 leaves 400.
        if (mass->max_linear_speed > 0.0f) linear_cap = physics_minf(linear_cap, mass->max_linear_speed);
        if (mass->max_angular_speed > 0.0f) angular_cap = physics_minf(angular_cap, mass->max_angular_speed);
    }
    state->v = physics_speed_cap(state->v, linear_cap);
    state->w = physics_speed_cap(state->w, angular_cap);
    // Uses the velocity after the caps, so no sub-step moves the body further than cap times h.
    state->dp = physics_vec3_add(state->dp, physics_vec3_scale(state->v, step->h));
    state->dq = physics_quat_integrate(state->dq, physics_vec3_scale(state->w, step->h));
}

// ---- Integration, PHYS_LANES bodies at a time ----
// The two functions above, one body a lane: the same operations in the same order, branches
// taken as selects, so each lane holds the bits the scalar code gives that body. Rows with a
// force or a locked axis take the scalar path.

typedef LaneF32Vec PhysRow;

// Field `offset` of PHYS_LANES records `stride` bytes apart, one a lane.
static inline PhysRow phys_lanes_load(const void* base, u32 stride, u32 offset) {
    // The copy moves raw bits, so an integer field such as the pose flags passes through the float
    // row unchanged and can be cast back to integers by the caller.
    LaneF32 r;
    for (u32 l = 0; l < PHYS_LANES; l++) __builtin_memcpy(&r.lane[l], (const u8*)base + l * stride + offset, 4);
    return r.v;
}
static inline PhysRow phys_row_splat(f32 s) {
    return physics_lane_splat(s).v;
}

// A record's words at any 4-byte boundary.
typedef f32 PhysWords __attribute__((vector_size(4 * PHYS_LANES), aligned(4)));

// rows[k] lane l = word k of record l, for PHYS_LANES records `stride` words apart and words 0 to
// `count` - 1 (a multiple of PHYS_LANES): blocks of words transposed, nothing computed on them.
static inline void phys_lanes_rows(PhysRow* rows, const void* base, u32 stride, u32 count) {
    // Each pass takes PHYS_LANES words from each of PHYS_LANES records and transposes that square.
    // With 4 lanes and count 16 the blocks start at words 0, 4, 8 and 12; with 8 lanes at 0 and 8.
    // `rows` needs room for `count` entries, and each record must be readable for `count` words.
    for (u32 block = 0; block < count; block += PHYS_LANES) {
        PhysRow in[PHYS_LANES];
#pragma GCC unroll 8
        // PhysWords has an alignment of 4, which this load needs: poses are 18 words apart and
        // mass rows 19, so most records do not start on a vector boundary.
        for (u32 l = 0; l < PHYS_LANES; l++) in[l] = *(const PhysWords*)((const f32*)base + l * stride + block);
        physics_lane_transpose(rows + block, in);
    }
}
// The inverse: words 0 to `count` - 1 of each record written from the rows.
static inline void phys_lanes_put_rows(void* base, u32 stride, const PhysRow* rows, u32 count) {
    // Whole blocks are stored, so words the caller did not mean to change are written too. Their
    // rows must still hold what phys_lanes_rows read.
    for (u32 block = 0; block < count; block += PHYS_LANES) {
        PhysRow out[PHYS_LANES];
        physics_lane_transpose(out, rows + block);
#pragma GCC unroll 8
        for (u32 l = 0; l < PHYS_LANES; l++) *(PhysWords*)((f32*)base + l * stride + block) = out[l];
    }
}

// Word offsets in a body state (16 words), a pose (18) and a mass row (19).
constexpr u32 PHYS_STATE_V = 0, PHYS_STATE_W = 4, PHYS_STATE_FLAGS = 7, PHYS_STATE_DP = 8, PHYS_STATE_DQ = 12;
// The offsets stop at word 15 because the lane code transposes the first 16 words of a pose.
// Angular damping and flags, words 16 and 17, are fetched with phys_lanes_load.
constexpr u32 PHYS_POSE_INV_MASS = 3, PHYS_POSE_ROTATION = 4, PHYS_POSE_GRAVITY_SCALE = 11, PHYS_POSE_LINEAR_DAMPING = 15;
// The lane code addresses fields by word number, so a field that moved would be read as another
// one without any compile error; these checks tie the numbers to the structs.
static_assert(sizeof(SolverBodyState) == 64 && __builtin_offsetof(SolverBodyState, dp) == 4 * PHYS_STATE_DP,
              "body state words");
static_assert(sizeof(SolverBodyPose) == 72 && __builtin_offsetof(SolverBodyPose, linear_damping) == 60 &&
                  __builtin_offsetof(SolverBodyPose, rotation) == 16 && __builtin_offsetof(SolverBodyPose, gravity_scale) == 44,
              "pose words");
// The inertia must sit at offset 0: the gyroscopic path takes words 0 to 5 of a mass row as the
// tensor.
static_assert(sizeof(PhysicsBodyMass) == 76 && __builtin_offsetof(PhysicsBodyMass, inertia) == 0, "mass words");

static inline LaneVec3 phys_rows_vec3(const PhysRow* rows) {
    return LaneVec3{physics_lane_row(rows[0]), physics_lane_row(rows[1]), physics_lane_row(rows[2])};
}
static inline LaneQuat phys_rows_quat(const PhysRow* rows) {
    return LaneQuat{physics_lane_row(rows[0]), physics_lane_row(rows[1]), physics_lane_row(rows[2]),
                    physics_lane_row(rows[3])};
}
static inline void phys_rows_put_vec3(PhysRow* rows, const LaneVec3& v) {
    rows[0] = v.x.v, rows[1] = v.y.v, rows[2] = v.z.v;
}

// 1 when none of the PHYS_LANES rows from `states` has a locked axis or (with `forces`) a force.
static inline u32 phys_lanes_plain(const SolverBodyState* states, const PhysicsForce* forces) {
    // Bit 1 marks a row that has a force this step. It counts only when the caller passes a force
    // array, so the position pass, which passes null, is not slowed by it.
    u32 mask = SOLVER_BODY_LOCKS | (forces ? 2u : 0u);
    u32 any = 0;
    for (u32 l = 0; l < PHYS_LANES; l++) any |= states[l].flags & mask;
    return any == 0;
}

// a b, b applied first, per lane (physics_quat_mul).
static inline LaneQuat phys_lanes_quat_mul(const LaneQuat& a, const LaneQuat& b) {
    LaneQuat r;
    // Floating-point sums depend on their order, so the terms must stay in the order
    // physics_quat_mul adds them; otherwise a body's result would change with the path it takes.
    r.x.v = a.w.v * b.x.v + a.x.v * b.w.v + a.y.v * b.z.v - a.z.v * b.y.v;
    r.y.v = a.w.v * b.y.v - a.x.v * b.z.v + a.y.v * b.w.v + a.z.v * b.x.v;
    r.z.v = a.w.v * b.z.v + a.x.v * b.y.v - a.y.v * b.x.v + a.z.v * b.w.v;
    r.w.v = a.w.v * b.w.v - a.x.v * b.x.v - a.y.v * b.y.v - a.z.v * b.z.v;
    return r;
}
static inline PhysRow phys_lanes_quat_dot(const LaneQuat& q) {
    return q.x.v * q.x.v + q.y.v * q.y.v + q.z.v * q.z.v + q.w.v * q.w.v;
}
// q over its length where len_sq (its squared length) is above 0, else the identity
// (physics_quat_normalize).
static inline LaneQuat phys_lanes_quat_normalize(const LaneQuat& q, PhysRow len_sq) {
    // Computed in each lane, including those of length 0, where it is infinite; the selects below
    // discard it there.
    PhysRow inv = phys_row_splat(1.0f) / physics_lane_sqrt(physics_lane_row(len_sq)).v;
    // The comparison is also false for NaN, so a lane with a NaN length becomes the identity as
    // well.
    LaneU32Vec ok = (LaneU32Vec)(len_sq > phys_row_splat(0.0f));
    PhysRow zero = phys_row_splat(0.0f), one = phys_row_splat(1.0f);
    LaneQuat r;
    r.x.v = ok ? q.x.v * inv : zero;
    r.y.v = ok ? q.y.v * inv : zero;
    r.z.v = ok ? q.z.v * inv : zero;
    r.w.v = ok ? q.w.v * inv : one;
    return r;
}
// m0 (m4 m8 - m5 m7) - m1 (m3 m8 - m5 m6) + m2 (m3 m7 - m4 m6) per lane.
static inline PhysRow phys_lanes_det3(const PhysRow m[9]) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// physics_gyroscopic_step per lane; lanes whose q has no length keep w.
static LaneVec3 phys_lanes_gyroscopic(const PhysRow t[6], const LaneQuat& q, const LaneVec3& w, PhysRow h) {
    PhysRow len_sq = phys_lanes_quat_dot(q);
    LaneU32Vec ok = (LaneU32Vec)(len_sq > phys_row_splat(0.0f));
    LaneQuat n = phys_lanes_quat_normalize(q, len_sq);
    // n has unit length, so its conjugate is its inverse and turns world vectors into the body's
    // axes.
    LaneQuat inv_n = {physics_lane_row(-n.x.v), physics_lane_row(-n.y.v), physics_lane_row(-n.z.v), n.w};
    LaneVec3 wb = physics_lane_vec3_rotate(inv_n, w);
    // Expands the six stored words (xx, yy, zz, xy, xz, yz) into the full symmetric matrix, row by
    // row.
    const PhysRow i[9] = {t[0], t[3], t[4], t[3], t[1], t[5], t[4], t[5], t[2]};
    LaneVec3 iw;
    iw.x.v = i[0] * wb.x.v + i[1] * wb.y.v + i[2] * wb.z.v;
    iw.y.v = i[3] * wb.x.v + i[4] * wb.y.v + i[5] * wb.z.v;
    iw.z.v = i[6] * wb.x.v + i[7] * wb.y.v + i[8] * wb.z.v;
    LaneVec3 f = physics_lane_vec3_scale(physics_lane_vec3_cross(wb, iw), physics_lane_row(h));
    PhysRow zero = phys_row_splat(0.0f);
    const PhysRow s[9] = {zero, -wb.z.v, wb.y.v, wb.z.v, zero, -wb.x.v, -wb.y.v, wb.x.v, zero};
    const PhysRow tw[9] = {zero, -iw.z.v, iw.y.v, iw.z.v, zero, -iw.x.v, -iw.y.v, iw.x.v, zero};
    PhysRow j[9];
    for (u32 r = 0; r < 3; r++)
        for (u32 c = 0; c < 3; c++) {
            PhysRow si = s[3 * r] * i[c] + s[3 * r + 1] * i[3 + c] + s[3 * r + 2] * i[6 + c];
            j[3 * r + c] = i[3 * r + c] + h * (si - tw[3 * r + c]);
        }
    // physics_m3_solve: Cramer's rule, zero where the determinant is 0.
    PhysRow det = phys_lanes_det3(j);
    // A zero tensor, for instance, has determinant 0. The division below is then infinite, but the
    // select gives a zero correction and w keeps its value.
    LaneU32Vec solvable = (LaneU32Vec)(det != zero);
    PhysRow inv = phys_row_splat(1.0f) / det;
    const PhysRow rhs[3] = {f.x.v, f.y.v, f.z.v};
    PhysRow x[3];
    for (u32 col = 0; col < 3; col++) {
        PhysRow cm[9];
        for (u32 k = 0; k < 9; k++) cm[k] = j[k];
        // Cramer's rule: unknown `col` is the determinant with that column replaced by the
        // right-hand side, over the determinant of j. cm is copied afresh for each column so that
        // earlier replacements do not remain.
        for (u32 row = 0; row < 3; row++) cm[row * 3 + col] = rhs[row];
        x[col] = solvable ? phys_lanes_det3(cm) * inv : zero;
    }
    PhysRow minus = phys_row_splat(-1.0f);
    LaneVec3 delta = {physics_lane_row(x[0] * minus), physics_lane_row(x[1] * minus), physics_lane_row(x[2] * minus)};
    LaneVec3 out = physics_lane_vec3_add(w, physics_lane_vec3_rotate(n, delta));
    return LaneVec3{physics_lane_row(ok ? out.x.v : w.x.v), physics_lane_row(ok ? out.y.v : w.y.v),
                    physics_lane_row(ok ? out.z.v : w.z.v)};
}

// physics_integrate_velocity for PHYS_LANES consecutive rows without forces or locks.
static void phys_integrate_velocity_lanes(const PhysicsStepContext* step, const SolverBodyPose* sims,
                                          const PhysicsBodyMass* masses, SolverBodyState* states) {
    // Each row array is indexed by word number, so st[PHYS_STATE_V] holds v.x of PHYS_LANES
    // bodies. The caller must have checked the group with phys_lanes_plain, because neither forces
    // nor locks are applied here.
    const u32 ps = sizeof(SolverBodyPose);
    PhysRow h = phys_row_splat(step->h), zero = phys_row_splat(0.0f), one = phys_row_splat(1.0f);
    PhysRow st[16], pose[16];
    phys_lanes_rows(st, states, 16, 16);
    phys_lanes_rows(pose, sims, ps / 4, 16);
    PhysRow m = pose[PHYS_POSE_INV_MASS];
    // Words 16 and 17 of the pose lie beyond the 16 transposed ones, so they are gathered one lane
    // at a time.
    PhysRow ad = phys_lanes_load(sims, ps, __builtin_offsetof(SolverBodyPose, angular_damping));
    LaneU32Vec flags = (LaneU32Vec)phys_lanes_load(sims, ps, __builtin_offsetof(SolverBodyPose, flags));
    LaneU32Vec dynamic = (LaneU32Vec)(m > zero);
    // The scale is multiplied by h before gravity, the grouping physics_integrate_velocity uses;
    // another grouping could round differently.
    PhysRow g = (dynamic ? pose[PHYS_POSE_GRAVITY_SCALE] : zero) * h;
    PhysRow keep_v = one / (one + h * pose[PHYS_POSE_LINEAR_DAMPING]), keep_w = one / (one + h * ad);
    LaneVec3 v, w;
    v.x.v = st[PHYS_STATE_V] * keep_v + phys_row_splat(step->gravity.x) * g;
    v.y.v = st[PHYS_STATE_V + 1] * keep_v + phys_row_splat(step->gravity.y) * g;
    v.z.v = st[PHYS_STATE_V + 2] * keep_v + phys_row_splat(step->gravity.z) * g;
    w.x.v = st[PHYS_STATE_W] * keep_w;
    w.y.v = st[PHYS_STATE_W + 1] * keep_w;
    w.z.v = st[PHYS_STATE_W + 2] * keep_w;
    LaneU32Vec linear = (LaneU32Vec)((flags & (7u << 8)) == (7u << 8));
    // The lanes that take the gyroscopic term, by the scalar code's test: inverse mass above 0 or
    // all three linear axes locked.
    LaneU32Vec turn = dynamic | linear;
    u32 any = 0;
    for (u32 l = 0; l < PHYS_LANES; l++) any |= turn[l];
    // The 3 by 3 solves are the costly part, so they are skipped when no lane of the group needs
    // them.
    if (step->gyroscopic && any) {
        // Only six words are the tensor; eight are read because phys_lanes_rows takes whole
        // multiples of PHYS_LANES. The last two are ignored.
        PhysRow t[8];
        phys_lanes_rows(t, masses, sizeof(PhysicsBodyMass) / 4, 8);
        LaneQuat q = phys_lanes_quat_mul(phys_rows_quat(&st[PHYS_STATE_DQ]), phys_rows_quat(&pose[PHYS_POSE_ROTATION]));
        LaneVec3 turned = phys_lanes_gyroscopic(t, q, w, h);
        // The solve ran for all lanes, so those that must not turn take their damped w back here.
        w.x.v = turn ? turned.x.v : w.x.v;
        w.y.v = turn ? turned.y.v : w.y.v;
        w.z.v = turn ? turned.z.v : w.z.v;
    }
    phys_rows_put_vec3(&st[PHYS_STATE_V], v);
    phys_rows_put_vec3(&st[PHYS_STATE_W], w);
    // Words 0 to 7 cover v, inv_mass, w and flags; inv_mass and flags go back as they were read.
    // dp and dq are not stored, as this pass does not change them.
    phys_lanes_put_rows(states, 16, st, 8);
}

// A velocity scaled down to `cap` where its squared length is above cap^2; lanes whose square
// overflows take physics_speed_cap one at a time.
static inline LaneVec3 phys_lanes_speed_cap(const LaneVec3& v, PhysRow cap) {
    // The scale s is worked out for each lane but used only where the cap is exceeded. A body at
    // rest divides by 0 there, and the select leaves its velocity alone.
    PhysRow sq = physics_lane_vec3_dot(v, v).v;
    LaneU32Vec over = (LaneU32Vec)(sq > cap * cap);
    PhysRow s = cap / physics_lane_sqrt(physics_lane_row(sq)).v;
    LaneVec3 out = {physics_lane_row(over ? v.x.v * s : v.x.v), physics_lane_row(over ? v.y.v * s : v.y.v),
                    physics_lane_row(over ? v.z.v * s : v.z.v)};
    for (u32 l = 0; l < PHYS_LANES; l++) {
        // Catches lanes whose squared length became infinite: a component of 2e19 squares to 4e38,
        // above the largest float of about 3.4e38. A NaN compares false and is skipped, keeping
        // the result of the selects.
        if (!(sq[l] > __FLT_MAX__)) continue;
        // Reads the original v, not out: with an infinite square s is 0, so the lane's entry in
        // out has lost its direction.
        v3 capped = physics_speed_cap(v3{v.x.lane[l], v.y.lane[l], v.z.lane[l]}, cap[l]);
        out.x.lane[l] = capped.x;
        out.y.lane[l] = capped.y;
        out.z.lane[l] = capped.z;
    }
    return out;
}

// physics_integrate_position for PHYS_LANES consecutive rows without locks.
static void phys_integrate_position_lanes(const PhysicsStepContext* step, const PhysicsBodyMass* masses,
                                          SolverBodyState* states) {
    // Follows physics_integrate_position without its lock calls, so the group must have passed
    // phys_lanes_plain.
    const u32 ms = sizeof(PhysicsBodyMass);
    PhysRow h = phys_row_splat(step->h), zero = phys_row_splat(0.0f);
    PhysRow linear_cap = phys_row_splat(step->max_linear_speed), angular_cap = phys_row_splat(step->max_angular_speed);
    PhysRow st[16];
    phys_lanes_rows(st, states, 16, 16);
    // All ones in the lanes whose flags have bit 2, the gate for a body's own limits in the scalar
    // code too.
    LaneU32Vec own = (LaneU32Vec)(((LaneU32Vec)st[PHYS_STATE_FLAGS] & 4u) != 0u);
    PhysRow mls = phys_lanes_load(masses, ms, __builtin_offsetof(PhysicsBodyMass, max_linear_speed));
    PhysRow mas = phys_lanes_load(masses, ms, __builtin_offsetof(PhysicsBodyMass, max_angular_speed));
    // The inner select is a per-lane minimum, taken only where the body has a limit above 0;
    // elsewhere the step's cap stays.
    linear_cap = (own & (LaneU32Vec)(mls > zero)) ? (linear_cap < mls ? linear_cap : mls) : linear_cap;
    angular_cap = (own & (LaneU32Vec)(mas > zero)) ? (angular_cap < mas ? angular_cap : mas) : angular_cap;
    LaneVec3 v = phys_lanes_speed_cap(phys_rows_vec3(&st[PHYS_STATE_V]), linear_cap);
    LaneVec3 w = phys_lanes_speed_cap(phys_rows_vec3(&st[PHYS_STATE_W]), angular_cap);
    phys_rows_put_vec3(&st[PHYS_STATE_V], v);
    phys_rows_put_vec3(&st[PHYS_STATE_W], w);
    st[PHYS_STATE_DP] = st[PHYS_STATE_DP] + v.x.v * h;
    st[PHYS_STATE_DP + 1] = st[PHYS_STATE_DP + 1] + v.y.v * h;
    st[PHYS_STATE_DP + 2] = st[PHYS_STATE_DP + 2] + v.z.v * h;
    // physics_quat_integrate(dq, w h): normalise(q + (d / 2, 0) q).
    PhysRow half = phys_row_splat(0.5f);
    // The rotation vector w h, halved, as a quaternion with scalar part 0. From the identity, w =
    // (0, 0, 2) and h = 0.01 give d = (0, 0, 0.01, 0) and the sum (0, 0, 0.01, 1), which is then
    // brought back to unit length.
    LaneQuat d = {physics_lane_row(half * (w.x.v * h)), physics_lane_row(half * (w.y.v * h)),
                  physics_lane_row(half * (w.z.v * h)), physics_lane_row(zero)};
    LaneQuat q = phys_rows_quat(&st[PHYS_STATE_DQ]);
    LaneQuat turn = phys_lanes_quat_mul(d, q);
    LaneQuat sum = {physics_lane_row(q.x.v + turn.x.v), physics_lane_row(q.y.v + turn.y.v),
                    physics_lane_row(q.z.v + turn.z.v), physics_lane_row(q.w.v + turn.w.v)};
    LaneQuat out = phys_lanes_quat_normalize(sum, phys_lanes_quat_dot(sum));
    st[PHYS_STATE_DQ] = out.x.v, st[PHYS_STATE_DQ + 1] = out.y.v, st[PHYS_STATE_DQ + 2] = out.z.v;
    st[PHYS_STATE_DQ + 3] = out.w.v;
    // All 16 words go back because v, w, dp and dq changed; inv_mass, flags and carried return
    // with the values read above.
    phys_lanes_put_rows(states, 16, st, 16);
}


// ---- Finalisation ----

// |(e_y |u_z| + e_z |u_y|, e_x |u_z| + e_z |u_x|, e_x |u_y| + e_y |u_x|)|: how fast a point of the
// body's box may move under the body-space rotation rate u.
static f32 phys_spin_bound(v3 e, v3 u) {
    // Absolute values make the terms add up, which picks the worst corner of the box. For e = (1,
    // 2, 3) and u = (0, 0, 2) the vector is (4, 2, 0), length about 4.47: the rate 2 times that
    // corner's distance from the z axis, the root of 5.
    return physics_vec3_len(physics_cross_extent(physics_vec3_abs(u), e));
}

// Ends the step for one awake body, in an order that matters: commit dp and dq to the pose, judge
// the motion for sleep and the fast flag, clear dp and dq, then refresh the boxes of its shapes if
// the pose changed. `row` indexes the awake set; `lane` is only handed on to
// physics_moved_box_push.
void physics_body_finalize(PhysicsWorld* world, const PhysicsStepContext* step, u32 row, u32 lane) {
    PhysicsSolverSet* set = &world->solver_sets[1];
    SolverBodyState* state = &set->solver_bodies[row];
    SolverBodyPose* sim = &set->body_sims[row];
    const PhysicsBodyMass* mass = &set->body_masses[row];
    u32 body = mass->body;
    PhysicsBodyCold* cold = &world->cold[body];
    // Bit 1 says the row has a force. Clearing it ends the force with this step, as the
    // integration applies a force only to rows with the bit set.
    state->flags &= ~2u;
    // The last solver pass may have left speed on a locked axis; it must not count as motion below
    // or be carried into the next step.
    phys_apply_locks(state);

    // The old pose is needed twice after sim is overwritten: to express the motion in body axes
    // and to tell whether the pose changed.
    quat old_rotation = sim->rotation;
    v3 old_position = sim->position;
    // A body the step did not move keeps its pose bit for bit: renormalising its rotation and
    // recomputing its origin from the centre could shift both by a rounding step every step.
    bool still = state->dp.x == 0.0f && state->dp.y == 0.0f && state->dp.z == 0.0f && state->dq.x == 0.0f &&
                 state->dq.y == 0.0f && state->dq.z == 0.0f && state->dq.w == 1.0f;
    if (!still) {
        // Rotation and centre come first because the origin is derived from both: position =
        // center - R local_center. The solver moves the centre of mass, so a body that turns about
        // an offset centre also shifts its origin.
        sim->rotation = physics_quat_normalize(physics_quat_mul(state->dq, sim->rotation));
        sim->center = physics_vec3_add(sim->center, state->dp);
        sim->position = physics_vec3_sub(sim->center, physics_quat_rotate_unit(sim->rotation, sim->local_center));
    }

    // The extents are measured along the body's own axes, so the world-space spin and turn are
    // brought into those axes before they are combined.
    quat inv_old = physics_quat_conj(old_rotation);
    v3 w_local = physics_quat_rotate_normalized(inv_old, state->w);
    // An upper bound on the speed of any point of the body: the speed of the centre plus the most
    // that spin can add at the extents.
    f32 speed = physics_vec3_len(state->v) + phys_spin_bound(mass->extent, w_local);
    v3 turn_local = physics_quat_rotate_normalized(inv_old, v3{state->dq.x, state->dq.y, state->dq.z});
    // The vector part of dq is the axis times the sine of half the angle, so twice it is close to
    // the turn in radians: for 0.1 rad it gives 0.09996.
    f32 displacement = physics_vec3_len(state->dp) + 2.0f * phys_spin_bound(mass->extent, turn_local);
    sim->flags &= ~1u;
    // The distance moved counts at half its average speed, so a body that was pushed without
    // keeping any velocity is still seen as moving. A displacement of 0.01 with inv_dt = 60 counts
    // as 0.3.
    f32 motion = physics_maxf(speed, 0.5f * step->inv_dt * displacement);
    // The sleep timer grows only when sleeping is enabled, the low two bits of the cold flags are
    // exactly 01, and the motion is not above the body's threshold. Failing one of these restarts
    // it from 0.
    if (!world->sleep_enabled || (cold->flags & 3u) != 1u || motion > cold->sleep_threshold) {
        cold->sleep_time = 0.0f;
        // Fast means the body covered, or at its present speed would cover in a step, more than
        // half its smallest extent. With min_extent 0.1, a speed of 5 and dt of 1/60 give 0.083,
        // above 0.05, so the bit is set. The bit was cleared above, so it describes this step
        // alone.
        if (cold->type == PHYSICS_BODY_DYNAMIC && physics_maxf(displacement, speed * step->dt) > 0.5f * mass->min_extent)
            sim->flags |= 1u;
    } else {
        cold->sleep_time += step->dt;
    }
    // The pose now contains these changes; leaving them would apply them again next step. The
    // exact zeros and the exact 1 in dq.w are also what the test for an unmoved body compares
    // with.
    state->dp = v3{0, 0, 0};
    state->dq = physics_quat_identity();

    // A comparison of bits, not of values, so even a change in the last place refreshes the boxes.
    u32 moved = __builtin_memcmp(&old_position, &sim->position, sizeof old_position) != 0 ||
                __builtin_memcmp(&old_rotation, &sim->rotation, sizeof old_rotation) != 0;
    if (!moved) return;
    u32 sensors = world->sensor.count != 0;
    // Shapes form a linked list through next_shape that ends at a negative index; a body without
    // shapes skips the loop.
    for (i32 s = cold->first_shape; s >= 0; s = world->shapes[s].next_shape) {
        const PhysicsShapeRecord* shape = &world->shapes[s];
        v3 p = physics_vec3_add(sim->position, physics_quat_rotate_normalized(sim->rotation, shape->local_position));
        aabb box = physics_shape_world_aabb(world, shape, p, physics_quat_mul(sim->rotation, shape->local_rotation));
        aabb grown = {physics_vec3_sub(box.min, v3{0.02f, 0.02f, 0.02f}), physics_vec3_add(box.max, v3{0.02f, 0.02f, 0.02f})};
        // The stored fat box stays as long as it contains the tight box plus 0.02 on each side.
        // With a fat maximum of 1.05, a shape reaching 1.02 stays inside (1.04) and one reaching
        // 1.04 does not (1.06).
        u32 inside = physics_aabb_contains(world->fat_aabbs[s], grown);
        if (sensors)
            physics_moved_box_push(world, lane, (u32)s, world->fat_aabbs[s], inside ? world->fat_aabbs[s] : grown,
                                   world->step.stamp_base + 1);
        // Must follow the push above: with sensors in the world, a shape that moved within its fat
        // box is reported too.
        if (inside) continue;
        f32 m = shape->margin;
        // The margin goes on top of the 0.02, so the shape can move by about m along an axis
        // before the box must be replaced again. A larger margin means fewer tree updates but
        // looser boxes.
        aabb fat = {physics_vec3_sub(grown.min, v3{m, m, m}), physics_vec3_add(grown.max, v3{m, m, m})};
        world->fat_aabbs[s] = fat;
        i32 proxy = world->shape_proxies[s];
        // A negative proxy means the shape has no entry to enlarge; its stored fat box has been
        // replaced all the same.
        if (proxy >= 0) phys_tree_proxy_enlarge_shared(&world->awake_tree, (u32)proxy, fat);
    }
}

// ---- The plan ----

SolverBodyInertia physics_body_world_inverse_inertia(const SolverBodyPose* sim, const PhysicsBodyMass* mass) {
    // Turns the body-space inverse inertia into world axes, then removes the locked angular axes.
    // The result depends on sim->rotation, so it must be worked out again once the pose changes.
    f32 out[6];
    physics_rotate_inertia(sim->rotation, mass->inverse_inertia, out);
    // Bits 11 to 13 of the pose flags, the angular x, y and z locks, are moved down to bits 0 to
    // 2.
    u32 locks = sim->flags >> 11;
    // Clears the whole row and column of the axis: for x these are xx, xy and xz. No torque can
    // then turn the body about x, and a torque about x turns it about no other axis.
    if (locks & 1u) out[0] = out[3] = out[4] = 0.0f;
    if (locks & 2u) out[1] = out[3] = out[5] = 0.0f;
    if (locks & 4u) out[2] = out[4] = out[5] = 0.0f;
    return SolverBodyInertia{out[0], out[1], out[2], out[3], out[4], out[5]};
}

// Writes only its own entry, so lanes may work on different rows at once. The array must already
// have been sized by physics_step_context_plan.
void physics_awake_inertia(PhysicsWorld* world, u32 row) {
    PhysicsSolverSet* set = &world->solver_sets[1];
    world->awake_inertia[row] = physics_body_world_inverse_inertia(&set->body_sims[row], &set->body_masses[row]);
}

// Rounds up, so a part-filled last bundle counts: 9 contacts in a colour of 4 lanes make 3
// bundles. The colour's lane count must not be 0.
static u32 phys_colour_bundles(const PhysicsColour* colour) {
    return (colour->contact_count + colour->lanes - 1) / colour->lanes;
}

// The number of claimable items in a colour. physics_solver_stage numbers them in this order:
// joint bundles, vehicle runs, contact bundles, mesh work items. A kind added here must be added
// there at the same place, or ranges would run past the end.
u32 physics_colour_work_items(PhysicsWorld* world, u32 c) {
    const PhysicsColour* colour = &world->colours[c];
    return physics_joint_colour_bundles(world, c) + physics_colour_vehicle_runs(world, c) +
           phys_colour_bundles(colour) + colour->mesh_work_count;
}

// The constraints of a colour that decide whether it is spread over the lanes: its joints, wheel
// rows, mesh contacts and lane contacts.
static u32 phys_colour_constraints(PhysicsWorld* world, u32 c) {
    const PhysicsColour* colour = &world->colours[c];
    u32 joints = 0;
    for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++) joints += physics_joint_list(world, c, t)->count;
    return joints + physics_colour_vehicle_total(world, c) + colour->mesh_contact_count + colour->contact_count;
}

// Groups each colour's mesh contacts into work items of `lanes` contacts and gives every item as
// many bundles as its longest manifold list. With 4 lanes and manifold counts 1, 3, 0 and 2 an
// item gets 3 bundles; bundle i holds manifold i of each contact that has one.
void physics_mesh_bundle_layout(PhysicsWorld* world) {
    // Frees the rows of the previous layout, so pointers into them are invalid from here on. That
    // is why each colour's pointers are set to null before an empty colour is skipped.
    arena_reset(world->mesh_rows_arena);
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) {
        PhysicsColour* colour = &world->colours[c];
        u32 n = colour->mesh_contact_count;
        u32 items = (n + colour->lanes - 1) / colour->lanes;
        colour->mesh_work_count = items;
        colour->mesh_bundle_count = 0;
        colour->mesh_work_offsets = colour->mesh_bundle_work = nullptr;
        colour->mesh_bundles = nullptr;
        colour->mesh_states = nullptr;
        if (!items) continue;
        // One more entry than there are items, so that offsets[m + 1] also ends the last item.
        u32* offsets = (u32*)arena_push(world->mesh_rows_arena, 4ull * (items + 1), 64, 0);
        offsets[0] = 0;
        for (u32 m = 0; m < items; m++) {
            u32 most = 0;
            for (u32 k = m * colour->lanes; k < n && k < (m + 1) * colour->lanes; k++) {
                const PhysicsMeshPair* p = physics_contact_mesh_pair(world, physics_contact_at(world, colour->mesh_contact_ids[k]));
                most = p->manifold_count > most ? p->manifold_count : most;
            }
            offsets[m + 1] = offsets[m] + most;
        }
        u32 bundles = offsets[items];
        u32* work = (u32*)arena_push(world->mesh_rows_arena, 4ull * bundles + 4, 64, 0);
        // The reverse of the offsets: for each bundle, the item it belongs to.
        // physics_world_prepare_mesh_contacts uses it to find its contacts from a bundle index
        // alone.
        for (u32 m = 0; m < items; m++)
            for (u32 b = offsets[m]; b < offsets[m + 1]; b++) work[b] = m;
        colour->mesh_work_offsets = offsets;
        colour->mesh_bundle_work = work;
        colour->mesh_bundle_count = bundles;
        colour->mesh_bundles = (ContactBundle*)arena_push(world->mesh_rows_arena, sizeof(ContactBundle) * bundles, 64, 0);
        colour->mesh_states =
            (ContactBundleState*)arena_push(world->mesh_rows_arena, sizeof(ContactBundleState) * bundles, 64, 0);
    }
}

// Arranges the colours that have work into groups that run one after another. A large colour forms
// a parallel group of its own; small neighbours share a single-lane group, which saves a wait
// between them. If overflow has work, 0 and 3 are large and 1 and 2 small, the groups are
// {overflow}, {0}, {1, 2}, {3}, the mask is binary 1010 and group_start is 0, 1, 2, 4, 5.
void physics_build_stage_groups(PhysicsWorld* world) {
    PhysicsSolverPlan* plan = &world->solver_plan;
    u32 n = 0, groups = 0, open = 0;
    plan->parallel_group_mask = 0;
    // The overflow colour runs first and gets no bit in the mask, so one lane takes it in order
    // whatever its size. Its group stays open for the small colours that follow.
    if (physics_colour_work_items(world, PHYSICS_COLOUR_OVERFLOW)) {
        plan->group_start[groups++] = (u8)n;
        plan->colour_order[n++] = (u8)PHYSICS_COLOUR_OVERFLOW;
        open = 1;
    }
    for (u32 c = 0; c < PHYSICS_COLOUR_OVERFLOW; c++) {
        if (physics_colour_work_items(world, c) == 0) continue;
        if (phys_colour_constraints(world, c) >= PHYSICS_PARALLEL_COLOUR_ITEMS) {
            plan->parallel_group_mask |= 1u << groups;
            plan->group_start[groups++] = (u8)n;
            // A parallel group holds exactly one colour, so a small colour after it must start a
            // new group.
            open = 0;
        } else if (!open) {
            plan->group_start[groups++] = (u8)n;
            open = 1;
        }
        plan->colour_order[n++] = (u8)c;
    }
    // Closing entry: the last group ends at group_start[g + 1] like the others.
    plan->group_start[groups] = (u8)n;
    plan->stage_group_count = groups;
}

// Sets how many blocks each colour is split into: about four bundles of weight a block, but no
// more blocks than items or than the claim width.
void physics_colour_blocks_plan(PhysicsWorld* world) {
    PhysicsSolverPlan* plan = &world->solver_plan;
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) {
        const PhysicsColour* colour = &world->colours[c];
        u32 items = physics_colour_work_items(world, c);
        // A vehicle run weighs as many bundles as it has wheel rows.
        u32 weight = colour->mesh_work_count + phys_colour_bundles(colour) + physics_joint_colour_bundles(world, c) +
                     physics_colour_vehicle_total(world, c);
        u32 blocks = (weight + 3) / 4;
        // Items cannot be split, so weight alone could ask for too many blocks. One vehicle run
        // with 12 wheel rows plus 2 contact bundles weighs 14, which asks for 4 blocks, but there
        // are only 3 items, hence 3 blocks.
        blocks = blocks < items ? blocks : items;
        plan->colour_items[c] = items;
        plan->colour_blocks[c] = blocks < world->claim_width ? blocks : world->claim_width;
    }
}

// Sets the step's time constants and makes room for the inverse inertias. It must run before the
// first integration and before physics_solver_plan, which read both.
void physics_step_context_plan(PhysicsWorld* world, f32 dt) {
    PhysicsStepContext* step = &world->solver_plan.step;
    // A substep count of 0 becomes 1, which keeps the division for h defined.
    u32 substeps = world->substeps ? world->substeps : 1;
    // A step whose dt is not above 0 (NaN included) passes no time: the finalisation adds the step's
    // time to every resting body's sleep time, which must neither fall nor turn NaN.
    f32 time = dt > 0.0f ? dt : 0.0f;
    step->dt = time;
    step->inv_dt = dt > 0.0f ? 1.0f / dt : 0.0f;
    step->substeps = substeps;
    step->h = time / (f32)substeps;
    step->gravity = world->gravity;
    step->max_linear_speed = world->max_linear_speed;
    // Limits a body to 0.7853982 radians over the whole step, however many substeps there are. At
    // dt = 1/60 that is about 47.1 radians a second; with no time it is 0.
    step->max_angular_speed = 0.7853982f * step->inv_dt;
    step->gyroscopic = !world->disable_gyroscopic;
    // The first integration writes the inverse inertias while the contact states may add awake
    // bodies: the array holds the awake set's whole reserve before either starts.
    PhysicsSolverSet* awake = &world->solver_sets[1];
    world->awake_inertia = (SolverBodyInertia*)physics_array_grow(world, world->awake_inertia, 0,
                                                                  &world->solver_plan.inertia_capacity,
                                                                  awake->body_capacity, sizeof(SolverBodyInertia));
    // Splits the awake rows between two callers: physics_first_integration_stage takes those below
    // this count, physics_solver_plan those added later. It has to be recorded before the contact
    // stage can add bodies.
    world->awake_before_contacts = awake->body_count;
}

// Whether the first sub-step's velocities may be integrated before the constraints are prepared.
// Not when the step has no time, and not while vehicles are live; physics_solver_prepare_stage
// asserts that wheel rows are not prepared after an early integration.
u32 physics_first_integration_early(const PhysicsWorld* world) {
    return world->solver_plan.step.dt > 0.0f && world->vehicle_live == 0;
}

// Awake row `row`'s world inverse inertia and, when `integrate`, its first sub-step's velocities.
static void phys_first_integration_row(PhysicsWorld* world, u32 row, u32 integrate) {
    // The inertia comes first because the velocity integration reads it for a torque; it is needed
    // even when the velocities are left for later.
    physics_awake_inertia(world, row);
    if (!integrate) return;
    PhysicsSolverSet* set = &world->solver_sets[1];
    SolverBodyState* state = &set->solver_bodies[row];
    const PhysicsForce* forces = world->step.awake_forces;
    // Both tests are needed: the flag says that this row has a force, and the array may be absent
    // altogether.
    const PhysicsForce* force = (state->flags & 2u) && forces ? &forces[row] : nullptr;
    physics_integrate_velocity(&world->solver_plan.step, &set->body_sims[row], &set->body_masses[row],
                               &world->awake_inertia[row], force, state);
}

// Fixes the shape of the solver's work for this step. It needs the constants from
// physics_step_context_plan, and the order inside matters: the mesh layout sets the item counts
// that the groups, the blocks and the preparation items are built from.
void physics_solver_plan(PhysicsWorld* world, f32 dt) {
    PhysicsSolverPlan* plan = &world->solver_plan;
    u32 substeps = plan->step.substeps;
    SolverSettings settings = {dt > 0.0f ? dt : 0.0f,
                               substeps,
                               world->contact_hertz,
                               world->contact_damping_ratio,
                               world->contact_push_max_speed,
                               world->restitution_threshold,
                               world->hit_event_contacts != 0,
                               world->step_option};
    physics_solver_context_make(&plan->context, &settings);
    // Joint impulses read after the step turn into forces with the substep that made them.
    if (dt > 0.0f) world->reaction_inv_h = plan->context.inv_h;
    // The bodies that joined the awake set in this stage; the first integration's chunks take
    // those that were awake before it. The inertia array follows the set's reserve, so it stays
    // where the other lanes write it.
    PhysicsSolverSet* awake = &world->solver_sets[1];
    PHYSICS_ASSERT(plan->inertia_capacity >= awake->body_count, "physics: stage 4 grew the awake set");
    u32 early = physics_first_integration_early(world);
    // These rows were not in the range of the chunked first integration. Together the two cover
    // each awake row exactly once; a row done twice would get gravity twice.
    for (u32 row = world->awake_before_contacts; row < awake->body_count; row++)
        phys_first_integration_row(world, row, early);
    physics_mesh_bundle_layout(world);
    physics_build_stage_groups(world);
    physics_colour_blocks_plan(world);
    PhysicsPrepareItems items;
    physics_prepare_items(world, &items);
    // Four items a block, rounded up: 9 items make 3 blocks. The preparation stage works out the
    // same number again and asserts that they agree.
    plan->prepare_blocks = (items.total + 3) / 4;
    // The integration and finalisation stages split their rows by this stored count, not by the
    // live body count.
    world->awake_planned = awake->body_count;
}

// Does this lane's share of the first integration and returns the blocks it won. It does not wait:
// the caller gets the number of chunks in `chunks` and must see them all finished before using the
// results.
u32 physics_first_integration_stage(PhysicsWorld* world, u64 stamp, u32 lane, u32 lanes, u32* chunks) {
    u32 n = world->awake_before_contacts;
    // About 64 rows a chunk, at most claim_width chunks: 130 rows make 3.
    u32 k = (n + 63) / 64;
    k = k < world->claim_width ? k : world->claim_width;
    *chunks = k;
    u32 early = physics_first_integration_early(world);
    return physics_claim_blocks(world, PHYSICS_ROW_FIRST_INTEGRATION, stamp, k, lane, lanes, "phys_s6_integrate",
                                [&](u32 c, u32 count) {
                                    // Even split: 130 rows in 3 chunks are 0 to 42, 43 to 85 and
                                    // 86 to 129. The end of one chunk is the start of the next by
                                    // the same formula, so no row is missed or shared. The product
                                    // is taken in 64 bits so that it cannot overflow.
                                    u32 first = (u32)((u64)n * c / count), end = (u32)((u64)n * (c + 1) / count);
                                    for (u32 row = first; row < end; row++)
                                        phys_first_integration_row(world, row, early);
                                });
}

// ---- Preparation ----

void physics_world_prepare_contact_lane(PhysicsWorld* world, ContactBundle* bundle, ContactBundleState* state,
                                        u32 lane, const PhysicsContact* c, const PhysicsTouch* touch, v3 normal,
                                        const void* points, u32 stride, const f32* speeds, u32 count) {
    const PhysicsBodyHandleEntry* ea = &world->handles[c->body_a];
    const PhysicsBodyHandleEntry* eb = &world->handles[c->body_b];
    // Only bodies of set 1, the awake set, have a row the solver may write. Others get slot -1,
    // and the kernels then use the static body state for them.
    i32 slot_a = ea->set == 1 ? (i32)ea->row : SOLVER_SLOT_NONE;
    i32 slot_b = eb->set == 1 ? (i32)eb->row : SOLVER_SLOT_NONE;
    u32 report = 0;
    // Set when at least one point's speed lies below minus the threshold: with a threshold of 1, a
    // speed of -1.5 reports and -0.5 does not. Without speeds nothing is reported.
    if ((c->flags & PHYSICS_CONTACT_HITS) && speeds)
        for (u32 i = 0; i < count; i++) report |= speeds[i] < -world->hit_event_threshold;
    ContactPrepareInput input = {&world->solver_plan.context, world->solver_sets[1].solver_bodies, world->awake_inertia};
    physics_contact_prepare_lane(&input, bundle, state, lane, slot_a, slot_b, touch->friction, touch->restitution, report,
                                 normal, points, stride, speeds, count);
}

// Fills one bundle from up to `lanes` consecutive contacts of the colour.
void physics_world_prepare_contacts(PhysicsWorld* world, PhysicsColour* colour, u32 bundle_index) {
    ContactBundle* bundle = &colour->contact_bundles[bundle_index];
    ContactBundleState* state = &colour->contact_states[bundle_index];
    for (u32 lane = 0; lane < PHYS_LANES; lane++) {
        u32 slot = bundle_index * colour->lanes + lane;
        // Two kinds of lane stay empty: those beyond the colour's own lane count and those past
        // its last contact. With 4 lanes and 6 contacts, bundle 1 fills lanes 0 and 1 and clears 2
        // and 3. Clearing is needed because the kernels run over whole bundles.
        if (lane >= colour->lanes || slot >= colour->contact_count) {
            physics_contact_bundle_clear_lane(bundle, lane);
            continue;
        }
        u32 contact = colour->contact_ids[slot];
        const PhysicsContact* c = physics_contact_at(world, contact);
        const PhysicsTouch* touch = &world->touches[c->touch];
        const f32* speeds =
            (c->flags & PHYSICS_CONTACT_SPEEDS) ? (const f32*)world->contact_samples + 4ull * contact : nullptr;
        // The friction impulse carried on the old tangents, re-expressed on the new ones.
        v3 carried = physics_contact_lane_friction(state, lane);
        physics_world_prepare_contact_lane(world, bundle, state, lane, c, touch, touch->normal, touch->points,
                                           sizeof(PhysicsTouchPoint), speeds, touch->count);
        // Must follow the preparation, which sets the new tangents, just as the impulse had to be
        // read before it while the old tangents were still in the state.
        physics_contact_lane_set_friction(state, lane, carried);
    }
}

// The mesh contact in lane `lane` of work item `item`, or null.
static const PhysicsContact* phys_mesh_lane_contact(PhysicsWorld* world, const PhysicsColour* colour, u32 item, u32 lane) {
    // Contact k of the colour sits in item k / lanes, lane k % lanes; this is the inverse.
    // Preparation and physics_mesh_store_impulses both go through it, so they agree on which
    // contact a lane holds.
    u32 k = item * colour->lanes + lane;
    if (lane >= colour->lanes || k >= colour->mesh_contact_count) return nullptr;
    return physics_contact_at(world, colour->mesh_contact_ids[k]);
}

void physics_world_prepare_mesh_contacts(PhysicsWorld* world, PhysicsColour* colour, u32 bundle_index) {
    ContactBundle* bundle = &colour->mesh_bundles[bundle_index];
    ContactBundleState* state = &colour->mesh_states[bundle_index];
    u32 item = colour->mesh_bundle_work[bundle_index];
    // The position within the item is also the manifold number: if an item's bundles are 5 to 7,
    // bundle 6 holds manifold 1 of each of its contacts.
    u32 index = bundle_index - colour->mesh_work_offsets[item];
    for (u32 lane = 0; lane < PHYS_LANES; lane++) {
        const PhysicsContact* c = phys_mesh_lane_contact(world, colour, item, lane);
        const PhysicsMeshPair* p = c ? physics_contact_mesh_pair(world, c) : nullptr;
        // Contacts with fewer manifolds than the longest one in the item leave their lane empty in
        // the later bundles.
        if (!p || index >= p->manifold_count) {
            physics_contact_bundle_clear_lane(bundle, lane);
            f32* rows = (f32*)state;
            // The layout allots the mesh states anew from the arena, so an empty lane's column is
            // cleared by hand. Row r of lane l is float r * PHYS_LANES + l.
            for (u32 r = 0; r < 17; r++) rows[r * PHYS_LANES + lane] = 0.0f;
            continue;
        }
        const PhysicsMeshContactManifold* m = &p->manifolds[index];
        // Five floats a manifold: the point speeds come first, and the fifth holds the bits that
        // physics_mesh_store_impulses writes.
        const f32* speeds = (c->flags & PHYSICS_CONTACT_SPEEDS) ? p->speeds + 5ull * index : nullptr;
        physics_world_prepare_contact_lane(world, bundle, state, lane, c, &world->touches[c->touch], m->normal, m->points,
                                           sizeof(PhysicsMeshContactPoint), speeds, m->count);
        // The impulses the manifold carried from the last step (matched by the narrowphase).
        for (u32 j = 0; j < m->count; j++) state->impulse[j].lane[lane] = m->points[j].normal_impulse;
        // Set after the preparation, because the stored friction is a world vector and has to be
        // split along the new tangents.
        physics_contact_lane_set_friction(state, lane, v3{m->friction_state[0], m->friction_state[1], m->friction_state[2]});
        state->twist.lane[lane] = m->friction_state[3];
    }
}

// Copies the solved impulses of one work item back to its manifolds, from where the next
// preparation can start. It walks the same item, bundle and lane mapping as the preparation, so
// the layout must not have been rebuilt in between.
void physics_mesh_store_impulses(PhysicsWorld* world, PhysicsColour* colour, u32 item) {
    for (u32 b = colour->mesh_work_offsets[item]; b < colour->mesh_work_offsets[item + 1]; b++) {
        const ContactBundle* bundle = &colour->mesh_bundles[b];
        const ContactBundleState* state = &colour->mesh_states[b];
        u32 index = b - colour->mesh_work_offsets[item];
        for (u32 lane = 0; lane < colour->lanes; lane++) {
            const PhysicsContact* c = phys_mesh_lane_contact(world, colour, item, lane);
            PhysicsMeshPair* p = c ? physics_contact_mesh_pair(world, c) : nullptr;
            // Skips the lanes that the preparation cleared; they have no manifold to write to.
            if (!p || index >= p->manifold_count) continue;
            PhysicsMeshContactManifold* m = &p->manifolds[index];
            for (u32 j = 0; j < m->count; j++) {
                m->points[j].normal_impulse = state->impulse[j].lane[lane];
                m->points[j].aux_impulse = state->total[j].lane[lane];
            }
            // Stored as a world vector, not as two tangent impulses, so it keeps its meaning when
            // the tangents are chosen again.
            v3 friction = physics_contact_lane_friction(state, lane);
            m->friction_state[0] = friction.x;
            m->friction_state[1] = friction.y;
            m->friction_state[2] = friction.z;
            m->friction_state[3] = state->twist.lane[lane];
            u32 touched = (u32)bundle->flags.lane[lane] & 0xFu;
            // The integer's bits are copied into a float slot without conversion, so a reader must
            // copy them out in the same way.
            __builtin_memcpy(&p->speeds[5ull * index + 4], &touched, 4);
        }
    }
}

// ---- Stage drivers ----

// The first wheel row of vehicle group `group` (the groups counted over all colours); the row
// count for the end.
static u32 phys_vehicle_group_row(const PhysicsVehicleSolver* s, u32 group) {
    // Returning the total here lets callers take row(g) to row(g + 1) as the range of a group, the
    // last one included.
    if (group >= s->group_prefix[PHYSICS_COLOURS]) return s->row_prefix[PHYSICS_COLOURS];
    u32 c = 0;
    while (group >= s->group_prefix[c + 1]) c++;
    // The loop above passes colours without groups, since their two prefix entries are equal. With
    // prefixes 0, 2, 2, 5, group 3 falls in colour 2 and is its run 1.
    return s->row_prefix[c] + s->colours[c].vehicle_run_starts[group - s->group_prefix[c]];
}

// Numbers all preparation work in one sequence: joint bundles by colour, vehicle groups, contact
// bundles by colour, mesh items by colour. Each entry holds the first item of its part, so the
// next entry ends it. physics_prepare_item_locate reads this order back.
void physics_prepare_items(const PhysicsWorld* world, PhysicsPrepareItems* items) {
    u32 at = 0;
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) {
        items->joints[c] = at;
        at += physics_joint_colour_bundles((PhysicsWorld*)world, c);
    }
    // The end of the joints is also the start of the vehicles, so `vehicles` doubles as the number
    // of joint items.
    items->joints[PHYSICS_COLOURS] = items->vehicles = at;
    at += world->vehicle_solver ? world->vehicle_solver->group_prefix[PHYSICS_COLOURS] : 0u;
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) {
        items->contact_items[c] = at;
        at += phys_colour_bundles(&world->colours[c]);
    }
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) {
        items->contact_items[PHYSICS_COLOURS + c] = at;
        at += world->colours[c].mesh_work_count;
    }
    items->total = items->contact_items[2 * PHYSICS_COLOURS] = at;
}

// Turns an item number back into its kind, colour and index within the colour. `item` must be
// below items->total, otherwise the last search runs off the table. Empty colours are passed over
// because their start equals the next one's. For vehicles the colour stays 0 and the index counts
// groups over all colours.
u32 physics_prepare_item_locate(const PhysicsPrepareItems* items, u32 item, u32* colour, u32* index) {
    *colour = 0;
    if (item < items->vehicles) {
        while (item >= items->joints[*colour + 1]) ++*colour;
        *index = item - items->joints[*colour];
        return PHYSICS_PREPARE_JOINT;
    }
    if (item < items->contact_items[0]) {
        *index = item - items->vehicles;
        return PHYSICS_PREPARE_VEHICLE;
    }
    // One search serves both kinds of contact: entries from PHYSICS_COLOURS on are mesh items, so
    // k = PHYSICS_COLOURS + 2 means the mesh contacts of colour 2.
    u32 k = 0;
    while (item >= items->contact_items[k + 1]) k++;
    *index = item - items->contact_items[k];
    *colour = k % PHYSICS_COLOURS;
    return k < PHYSICS_COLOURS ? PHYSICS_PREPARE_CONTACTS : PHYSICS_PREPARE_MESH;
}

// Run by each lane: it claims blocks of four items until none are left, prepares them, reports
// what it did and waits for the rest. Results go into rows that belong to the item, so the order
// in which blocks are claimed does not matter.
void physics_solver_prepare_stage(PhysicsWorld* world, PhysicsStepSync* sync, u32 lane, u32 lanes) {
    (void)lane;
    (void)lanes;
    // The items are counted once the lane holds a block: until every block is done no lane goes on
    // to stage 8, whose sleeping islands change the counts.
    PhysicsPrepareItems items = {};
    u32 blocks = world->solver_plan.prepare_blocks;
    JointSolverContext joint_context;
    const PhysicsVehicleSolver* s = nullptr;
    // Each lane advances its own stamp, also when it wins no block. Lanes must therefore pass
    // through the stages in the same sequence, or their claims would not match.
    u64 stamp = ++sync->stamp;
    LaneZone zone = {};
    u32 won = 0;
    for (u32 block; (block = physics_counter_claim(world, PHYSICS_COUNTER_PREPARE, stamp, blocks)) != PHYSICS_NONE;) {
        if (won++ == 0) {
            lane_zone_begin(&zone, "phys_s5_prepare");
            physics_prepare_items(world, &items);
            PHYSICS_ASSERT((items.total + 3) / 4 == blocks, "physics: preparation items changed since the plan");
            PHYSICS_ASSERT(items.contact_items[0] == items.vehicles || !physics_first_integration_early(world),
                           "physics: wheels with substep 1 integrated early");
            // The joint context is filled only when there are joint items, the only ones that use
            // it.
            if (items.vehicles) physics_joint_solver_context(world, &joint_context);
            s = world->vehicle_solver;
        }
        // The last block may be short: with 9 items, block 2 covers item 8 alone.
        u32 end = 4 * block + 4 < items.total ? 4 * block + 4 : items.total;
        for (u32 item = 4 * block; item < end; item++) {
            u32 colour, index;
            switch (physics_prepare_item_locate(&items, item, &colour, &index)) {
                case PHYSICS_PREPARE_JOINT:
                    physics_joint_prepare_item(world, colour, index, &joint_context);
                    break;
                case PHYSICS_PREPARE_VEHICLE:
                    physics_wheel_bundles_fill(world, &world->solver_plan.context, phys_vehicle_group_row(s, index),
                                               phys_vehicle_group_row(s, index + 1));
                    break;
                case PHYSICS_PREPARE_CONTACTS:
                    physics_world_prepare_contacts(world, &world->colours[colour], index);
                    break;
                default: {
                    PhysicsColour* col = &world->colours[colour];
                    // A mesh item can own several bundles or none, so its bundles are looped over
                    // here and the item stays one unit of work.
                    for (u32 b = col->mesh_work_offsets[index]; b < col->mesh_work_offsets[index + 1]; b++)
                        physics_world_prepare_mesh_contacts(world, col, b);
                }
            }
        }
    }
    if (won) lane_zone_end(&zone);
    physics_step_finish(world, won, 0);
    // The first sub-step's passes read the prepared rows.
    sync->target += (i32)blocks;
    // The target grew by all blocks of the stage, not just those this lane won, so the wait ends
    // only when the work of the other lanes is done too.
    physics_step_wait(world, sync->target, "phys_wait_prepare");
}

// Integrates rows first to end - 1: velocities in mode 0, positions otherwise. Both paths give the
// same bits, so the result does not depend on how the rows were split into chunks.
void physics_integrate_range(PhysicsWorld* world, u32 mode, u32 first, u32 end) {
    PhysicsSolverSet* set = &world->solver_sets[1];
    const PhysicsStepContext* step = &world->solver_plan.step;
    const PhysicsForce* forces = world->step.awake_forces;
    for (u32 row = first; row < end; row++) {
        SolverBodyState* state = &set->solver_bodies[row];
        // The group slides by one row until PHYS_LANES plain rows lie together. With 4 lanes, rows
        // 0 to 9 and a lock on row 2, rows 0 to 2 go one at a time, 3 to 6 as a group, and 7 to 9
        // singly because a group would pass the end.
        if (row + PHYS_LANES <= end && phys_lanes_plain(state, mode == 0 ? forces : nullptr)) {
            if (mode == 0)
                phys_integrate_velocity_lanes(step, &set->body_sims[row], &set->body_masses[row], state);
            else
                phys_integrate_position_lanes(step, &set->body_masses[row], state);
            // The loop's own increment supplies the last step of PHYS_LANES.
            row += PHYS_LANES - 1;
            continue;
        }
        if (mode == 0) {
            const PhysicsForce* force = (state->flags & 2u) && forces ? &forces[row] : nullptr;
            physics_integrate_velocity(step, &set->body_sims[row], &set->body_masses[row], &world->awake_inertia[row],
                                       force, state);
        } else {
            physics_integrate_position(step, &set->body_masses[row], state);
        }
    }
}

// Spreads one integration pass over the lanes and returns when all of them are done, so the next
// pass reads finished velocities or positions.
void physics_integrate_stage(PhysicsWorld* world, u32 mode, PhysicsStepSync* sync, u32 lane, u32 lanes) {
    u32 n = world->awake_planned;
    u32 k = (n + 63) / 64;
    k = k < world->claim_width ? k : world->claim_width;
    u64 stamp = ++sync->stamp;
    u32 won = physics_claim_blocks(
        world, PHYSICS_ROW_INTEGRATE, stamp, k, lane, lanes, "phys_s6_integrate", [&](u32 c, u32 blocks) {
            physics_integrate_range(world, mode, (u32)((u64)n * c / blocks), (u32)((u64)n * (c + 1) / blocks));
        });
    physics_step_finish(world, won, 0);
    sync->target += (i32)k;
    physics_step_wait(world, sync->target, "phys_wait_integrate");
}

// Mode 0 is the warm start, 1 the solve, any other value the relax pass. `fixed` stands in for
// bodies whose slot is negative.
void physics_solver_bundle(u32 mode, SolverBodyState* bodies, const SolverContext* context, ContactBundle* bundle,
                           ContactBundleState* state, const SolverBodyState* fixed) {
    if (mode == 0)
        physics_contact_warm_start(bodies, fixed, bundle, state);
    else if (mode == 1)
        physics_contact_solve(bodies, fixed, bundle, state, context);
    else
        physics_contact_relax(bodies, fixed, bundle, state, context);
}

// Runs items first to end - 1 of one colour, numbered as in physics_colour_work_items. Each kind
// takes its part of the range, then the range is shifted down by that kind's count. With 3 joint
// bundles, 2 vehicle runs and 4 contact bundles, items 2 to 6 are joint bundle 2, runs 0 and 1,
// and contact bundles 0 and 1.
u32 physics_solver_stage(PhysicsWorld* world, u32 mode, PhysicsColour* colour, u32 first, u32 end) {
    u32 index = (u32)(colour - world->colours);
    u32 last = end;
    SolverBodyState* bodies = world->solver_sets[1].solver_bodies;
    u32 joints = physics_joint_colour_bundles(world, index);
    if (first < joints) {
        JointSolverContext joint_context;
        physics_joint_solver_context(world, &joint_context);
        physics_joint_run_items(world, mode, index, first, end < joints ? end : joints, &joint_context);
    }
    // Clamped at 0, because the values are unsigned and a plain subtraction would wrap when the
    // range ends among the joints.
    first = first > joints ? first - joints : 0;
    end = end > joints ? end - joints : 0;
    u32 groups = physics_colour_vehicle_runs(world, index);
    if (first < groups) {
        u32 to = end < groups ? end : groups;
        if (mode == 0)
            physics_vehicle_warm_start_runs(world, index, first, to, bodies);
        else
            physics_vehicle_solve_runs(world, index, first, to, bodies, mode == 2);
    }
    first = first > groups ? first - groups : 0;
    end = end > groups ? end - groups : 0;
    const SolverContext* context = &world->solver_plan.context;
    const SolverBodyState* fixed = &world->static_state[0];
    u32 lane_bundles = phys_colour_bundles(colour);
    for (u32 b = first; b < end; b++) {
        if (b < lane_bundles) {
            physics_solver_bundle(mode, bodies, context, &colour->contact_bundles[b], &colour->contact_states[b],
                                  fixed);
            continue;
        }
        u32 m = b - lane_bundles;
        // Several bundles of one item can hold manifolds of the same contact, hence the same
        // bodies. They run in order on one lane, so each sees the velocities the previous one
        // wrote.
        for (u32 k = colour->mesh_work_offsets[m]; k < colour->mesh_work_offsets[m + 1]; k++)
            physics_solver_bundle(mode, bodies, context, &colour->mesh_bundles[k], &colour->mesh_states[k], fixed);
    }
    return last;
}

// Runs one pass over all colours, group by group, with a wait after each group. The wait matters
// because a body can have constraints in several colours: the next group must read the velocities
// this one has written.
void physics_solver_stage_run(PhysicsWorld* world, u32 mode, PhysicsStepSync* sync, u32 lane, u32 lanes) {
    static const char* const work_zones[3] = {"phys_s6_warm_start", "phys_s6_solve", "phys_s6_relax"};
    static const char* const wait_zones[3] = {"phys_wait_warm_start", "phys_wait_solve", "phys_wait_relax"};
    const PhysicsSolverPlan* plan = &world->solver_plan;
    // Parallel groups claim the row of their own colour, so they share the pass's stamp; the
    // single-lane groups share one row and take a stamp each.
    u64 stamp = ++sync->stamp;
    for (u32 g = 0; g < plan->stage_group_count; g++) {
        u32 from = plan->group_start[g], to = plan->group_start[g + 1];
        u32 won, blocks;
        if (plan->parallel_group_mask & (1u << g)) {
            // A parallel group holds a single colour, so its first entry is all of it.
            u32 c = plan->colour_order[from];
            PhysicsColour* colour = &world->colours[c];
            u32 n = plan->colour_items[c];
            blocks = plan->colour_blocks[c];
            won = physics_claim_blocks(
                world, PHYSICS_ROW_SOLVER + c, stamp, blocks, lane, lanes, work_zones[mode], [&](u32 k, u32 b) {
                    physics_solver_stage(world, mode, colour, (u32)((u64)n * k / b), (u32)((u64)n * (k + 1) / b));
                });
        } else {
            // Lane 0, the only lane that tries, runs the group's colours in order.
            blocks = 1;
            // The stamp is advanced in the argument, so all lanes advance it, including those that
            // do not run the group. That keeps the stamps equal for the claims that follow.
            won = physics_claim_blocks(
                world, PHYSICS_ROW_SINGLE_LANE, ++sync->stamp, 1, lane, lanes, work_zones[mode], [&](u32, u32) {
                    for (u32 i = from; i < to; i++) {
                        u32 c = plan->colour_order[i];
                        physics_solver_stage(world, mode, &world->colours[c], 0, plan->colour_items[c]);
                    }
                });
        }
        physics_step_finish(world, won, 0);
        sync->target += (i32)blocks;
        physics_step_wait(world, sync->target, wait_zones[mode]);
    }
}

// Finalises the awake bodies and stores the mesh and wheel results, each as its own set of chunks.
// It returns the chunks this lane won and sets `items` to the total. It does not wait, so the
// caller has to see `items` chunks finished.
u32 physics_finalize_stage(PhysicsWorld* world, PhysicsStepSync* sync, u32 lane, u32 lanes, PhysicsLane* block,
                           const PhysicsStepOptions* options, u32* items) {
    // Body chunks over the bodies the plan counted: a lane that arrives late reads the same count
    // even after stage 8 has put islands to sleep.
    u32 n = world->awake_planned;
    u32 k1 = (n + 63) / 64;
    k1 = k1 < world->claim_width ? k1 : world->claim_width;
    // Tail items: every colour's mesh work items, then the vehicle groups; none when nothing was
    // prepared (a step of no time), as their rows hold nothing of this step.
    u32 prefix[PHYSICS_COLOURS + 1];
    prefix[0] = 0;
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) prefix[c + 1] = prefix[c] + world->colours[c].mesh_work_count;
    const PhysicsVehicleSolver* s = world->vehicle_solver;
    u32 meshes = prefix[PHYSICS_COLOURS];
    u32 tail = meshes + (s ? s->group_prefix[PHYSICS_COLOURS] : 0u);
    // Written as a negation so that a NaN step time also gives no tail.
    if (!(options->dt > 0.0f)) tail = 0;
    u32 k2 = (tail + 3) / 4;
    k2 = k2 < world->claim_width ? k2 : world->claim_width;
    const PhysicsStepContext* step = &world->solver_plan.step;
    // This lane's index in world->lanes, under which physics_body_finalize pushes moved boxes.
    u32 slot = (u32)(block - world->lanes);
    u32 won = physics_claim_chunks(world, PHYSICS_ROW_FINALIZE, ++sync->stamp, k1, lane, lanes, "phys_s7_finalize",
                                   [&](u32 c, u32 chunks) {
                                       u32 first = (u32)((u64)n * c / chunks), end = (u32)((u64)n * (c + 1) / chunks);
                                       for (u32 row = first; row < end; row++) {
                                           // The body is finalised first, so that the move record
                                           // and the sleep note are taken from its new pose and
                                           // sleep time.
                                           physics_body_finalize(world, step, row, slot);
                                           physics_body_move_write(world, row);
                                           physics_sleep_note(world, block, world->solver_sets[1].body_masses[row].body);
                                       }
                                       // Called once for each chunk that has rows, by whichever
                                       // lane ran it, so calls can overlap and arrive in any row
                                       // order. Each passes only the moves of its own chunk, which
                                       // are complete by then.
                                       if (options->on_moves && end > first)
                                           options->on_moves((::PhysicsWorld*)world, world->outputs.moves + first,
                                                             end - first, options->user_data);
                                   });
    won += physics_claim_chunks(world, PHYSICS_ROW_TAIL, ++sync->stamp, k2, lane, lanes, "phys_s7_finalize",
                                [&](u32 c, u32 chunks) {
                                    u32 first = (u32)((u64)tail * c / chunks), end = (u32)((u64)tail * (c + 1) / chunks);
                                    u32 colour = 0;
                                    // The items of a chunk ascend, so the colour only moves
                                    // forward; the loop below also passes colours without mesh
                                    // items.
                                    for (u32 item = first; item < end && item < meshes; item++) {
                                        while (item >= prefix[colour + 1]) colour++;
                                        physics_mesh_store_impulses(world, &world->colours[colour], item - prefix[colour]);
                                    }
                                    // A chunk may span both kinds. With 6 mesh items and a tail of
                                    // 10, the chunk 5 to 7 stores mesh item 5 here above and then
                                    // vehicle groups 0 and 1.
                                    if (end > meshes) {
                                        u32 g = first > meshes ? first - meshes : 0u;
                                        physics_wheel_results_store(world, phys_vehicle_group_row(s, g),
                                                                    phys_vehicle_group_row(s, end - meshes));
                                    }
                                });
    *items = k1 + k2;
    return won;
}

}  // namespace QV_LEVEL_NS
