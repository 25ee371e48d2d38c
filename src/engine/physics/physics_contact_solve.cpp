// physics_contact_solve.cpp: contact bundle lanes, their preparation and the warm start, solve and
// relax kernels (see physics_contact_solve.h). Every formula is written over whole rows with the
// lane helpers, whose operations compute lane l from lane l's inputs only, and the bodies' states
// move between rows and records by transposes that only move words: the bundle width never
// reaches a result.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Treats the bundle as 69 rows of PHYS_LANES words, so word r * PHYS_LANES + lane is this lane's
// entry in row r and the other lanes keep theirs. Zero masses and zero normal masses make the
// kernels compute no new impulse here. The carried impulses live in ContactBundleState and are not
// touched.
void physics_contact_bundle_clear_lane(ContactBundle* bundle, u32 lane) {
    PHYSICS_ASSERT(lane < PHYS_LANES, "physics: contact bundle lane out of range");
    f32* rows = (f32*)bundle;
    for (u32 r = 1; r < 69; r++) rows[r * PHYS_LANES + lane] = 0.0f;
    // The slots need the none value rather than zero, because 0 is a valid index and would make
    // the gather read solver body 0.
    bundle->body_a.lane[lane] = SOLVER_SLOT_NONE;
    bundle->body_b.lane[lane] = SOLVER_SLOT_NONE;
}

// Computes a - s * b. The result is complete before the store, so out may be the same object as a,
// which is how the kernels update va in place.
void physics_lanes_mul_sub(LaneVec3* out, const LaneVec3& a, const LaneF32& s, const LaneVec3& b) {
    *out = physics_lane_vec3_sub(a, physics_lane_vec3_scale(b, s));
}

// All ones in a lane where at least one side has no solver body. physics_contact_solve uses it to
// choose the softness per lane; a cleared lane, with both slots negative, counts as static too.
LaneMask physics_bundle_static_mask(const ContactBundle* bundle) {
    LaneMask mask;
    for (u32 l = 0; l < PHYS_LANES; l++)
        mask.lane[l] = (bundle->body_a.lane[l] < 0 || bundle->body_b.lane[l] < 0) ? ~0u : 0u;
    return mask;
}

// ---- Preparation ----

// The fastest bounce a restitution target asks for. A huge restitution times an approach speed
// would overflow to -inf, or to speeds whose squares do, and poison the bodies; this is far past
// any speed cap yet its square, and the impulses it takes, stay finite.
static const f32 CONTACT_BOUNCE_TARGET_MAX = 1e18f;

// Returns a . (M b) for a symmetric matrix kept as six words. With a = b = r x n it is the
// rotational part of the inverse effective mass at anchor r along n. Symmetry makes the order of a
// and b irrelevant.
static inline f32 contact_sym3_quad(const SolverBodyInertia* m, v3 a, v3 b) {
    v3 mb = {m->xx * b.x + m->xy * b.y + m->xz * b.z, m->xy * b.x + m->yy * b.y + m->yz * b.z,
             m->xz * b.x + m->yz * b.y + m->zz * b.z};
    return physics_vec3_dot(a, mb);
}

// Fills one lane from one contact. Each point record holds A's anchor at byte 0, the separation at
// byte 12 and B's anchor at byte 16, with stride bytes between records. Impulses of points below
// count, the friction pair and the twist are left as they are, so the caller must have them in
// place for the warm start. A null normal_speeds means no approach speed, hence no bounce.
void physics_contact_prepare_lane(const ContactPrepareInput* input, ContactBundle* bundle, ContactBundleState* state,
                                  u32 lane, i32 slot_a, i32 slot_b, f32 friction, f32 restitution, u32 restitution_flag,
                                  v3 n, const void* points, u32 stride, const f32* normal_speeds, u32 count) {
    // At least one point is required: with none, weight_sum would stay 0 and the friction anchor
    // would be a division by zero.
    PHYSICS_ASSERT(lane < PHYS_LANES && count >= 1 && count <= 4, "physics: contact lane or point count out of range");
    // Stands in for a side without a solver body. Together with a zero inverse mass it makes that
    // side immovable, so the formulas below need no separate static case.
    static const SolverBodyInertia no_inertia = {};
    f32 ma = slot_a >= 0 ? input->states[slot_a].inv_mass : 0.0f;
    f32 mb = slot_b >= 0 ? input->states[slot_b].inv_mass : 0.0f;
    const SolverBodyInertia* ia = slot_a >= 0 ? &input->inertias[slot_a] : &no_inertia;
    const SolverBodyInertia* ib = slot_b >= 0 ? &input->inertias[slot_b] : &no_inertia;
    bundle->body_a.lane[lane] = slot_a;
    bundle->body_b.lane[lane] = slot_b;
    bundle->mass_a.lane[lane] = ma;
    bundle->mass_b.lane[lane] = mb;
    // The six inertia words are copied by position, so SolverBodyInertia and the bundle's inertia
    // rows must both start at xx and keep the same order without gaps.
    const f32* sa = &ia->xx;
    const f32* sb = &ib->xx;
    LaneF32* rows_a = &bundle->inertia_a.xx;
    LaneF32* rows_b = &bundle->inertia_b.xx;
    for (u32 k = 0; k < 6; k++) {
        rows_a[k].lane[lane] = sa[k];
        rows_b[k].lane[lane] = sb[k];
    }
    v3 t1 = physics_perpendicular(n);
    // Only t1 is stored. The warm start and relax rebuild t2 as tangent x normal, so this operand
    // order must stay the same in all three places or the friction2 impulse would change sign.
    v3 t2 = physics_vec3_cross(t1, n);
    physics_lane_set_vec3(&state->normal, lane, n);
    physics_lane_set_vec3(&state->tangent, lane, t1);
    bundle->count.lane[lane] = (i32)count;
    // A plain assignment, so the point bits that relax set in earlier passes are dropped when the
    // lane is prepared again.
    bundle->flags.lane[lane] = restitution_flag ? CONTACT_FLAG_REPORT_TOUCH : 0;
    bundle->friction.lane[lane] = friction;

    f32 msum = ma + mb;
    v3 anchor_sum_a = {0, 0, 0}, anchor_sum_b = {0, 0, 0};
    f32 weight_sum = 0.0f;
    v3 anchors_a[4];
    for (u32 i = 0; i < 4; i++) {
        ContactBundlePoint* p = &bundle->points[i];
        state->total[i].lane[lane] = 0.0f;
        // The kernels run over four points without looking at count. Zero normal mass and zero
        // impulse make an unused point contribute nothing, and a stale impulse left here would be
        // applied by the warm start.
        if (i >= count) {
            physics_lane_set_vec3(&p->anchor_a, lane, v3{0, 0, 0});
            physics_lane_set_vec3(&p->anchor_b, lane, v3{0, 0, 0});
            p->separation.lane[lane] = p->normal_mass.lane[lane] = p->lever.lane[lane] = p->restitution.lane[lane] =
                0.0f;
            state->impulse[i].lane[lane] = 0.0f;
            continue;
        }
        const u8* record = (const u8*)points + (u64)i * stride;
        v3 ra, rb;
        f32 separation;
        // Copied bytewise because a record is found by a caller-given stride and need not be laid
        // out as a type known here.
        __builtin_memcpy(&ra, record, sizeof ra);
        __builtin_memcpy(&separation, record + 12, sizeof separation);
        __builtin_memcpy(&rb, record + 16, sizeof rb);
        anchors_a[i] = ra;
        physics_lane_set_vec3(&p->anchor_a, lane, ra);
        physics_lane_set_vec3(&p->anchor_b, lane, rb);
        // Takes the anchors' own offset along n out of the separation, because
        // contact_point_separation adds it back from the turned anchors. With separation -0.02 and
        // (rb - ra) . n = -1, the row holds 0.98; before the bodies move the kernels get -1 + 0.98
        // = -0.02 again.
        p->separation.lane[lane] = separation - physics_vec3_dot(physics_vec3_sub(rb, ra), n);
        v3 ran = physics_vec3_cross(ra, n), rbn = physics_vec3_cross(rb, n);
        // k is the change of normal speed per unit of normal impulse. Two bodies of inverse mass 1
        // hit through their centres give k = 2 and a normal mass of 0.5. Two immovable sides give
        // k = 0, which maps to 0 instead of infinity, so no impulse arises.
        f32 k = msum + contact_sym3_quad(ia, ran, ran) + contact_sym3_quad(ib, rbn, rbn);
        p->normal_mass.lane[lane] = k > 0.0f ? 1.0f / k : 0.0f;
        // Weight of the point in the friction anchor: 1 up to a separation of 0.02, 0.5 at 0.03,
        // and the floor from 0.04 on. The floor keeps weight_sum above zero, so when all points
        // are far apart they simply weigh the same.
        f32 w = physics_clampf(2.0f - 50.0f * separation, 1e-10f, 1.0f);
        anchor_sum_a = physics_vec3_add(anchor_sum_a, physics_vec3_scale(ra, w));
        anchor_sum_b = physics_vec3_add(anchor_sum_b, physics_vec3_scale(rb, w));
        weight_sum += w;
        f32 vn = normal_speeds ? normal_speeds[i] : 0.0f;
        // The target is kept as a negative number, and zero means no bounce. With restitution 0.5,
        // threshold 1 and vn = -4 it is -2; used as a bias in relax, it drives the normal speed to
        // +2. An approach at or below the threshold speed gets no target.
        p->restitution.lane[lane] = restitution > 0.0f && vn < -input->constants->restitution_threshold
                                        ? physics_maxf(restitution * vn, -CONTACT_BOUNCE_TARGET_MAX)
                                        : 0.0f;
    }
    // Friction acts at one anchor per body, the weighted mean of the point anchors, instead of at
    // each point.
    v3 rfa = physics_vec3_scale(anchor_sum_a, 1.0f / weight_sum);
    v3 rfb = physics_vec3_scale(anchor_sum_b, 1.0f / weight_sum);
    physics_lane_set_vec3(&bundle->friction_anchor_a, lane, rfa);
    physics_lane_set_vec3(&bundle->friction_anchor_b, lane, rfb);
    // Needs its own loop because the mean is known only after all points are read. The lever is
    // each point's distance from the friction anchor on A, and relax bounds the twist impulse with
    // it.
    for (u32 i = 0; i < count; i++) bundle->points[i].lever.lane[lane] = physics_vec3_dist(anchors_a[i], rfa);

    v3 a1 = physics_vec3_cross(rfa, t1), a2 = physics_vec3_cross(rfa, t2);
    v3 b1 = physics_vec3_cross(rfb, t1), b2 = physics_vec3_cross(rfb, t2);
    // The 2x2 matrix that takes a tangent impulse to the change of tangent speed. k12 couples the
    // two directions, since an impulse along t1 can turn a body so that its anchor also moves
    // along t2.
    f32 k11 = msum + contact_sym3_quad(ia, a1, a1) + contact_sym3_quad(ib, b1, b1);
    f32 k22 = msum + contact_sym3_quad(ia, a2, a2) + contact_sym3_quad(ib, b2, b2);
    f32 k12 = contact_sym3_quad(ia, a1, a2) + contact_sym3_quad(ib, b1, b2);
    f32 det = k11 * k22 - k12 * k12;
    // Two immovable sides give a zero determinant, and a NaN fails the comparison as well. Both
    // leave a zero matrix, so friction then produces no change of impulse.
    u32 invertible = physics_absf(det) > 1.17549435e-35f;
    f32 inv_det = invertible ? 1.0f / det : 0.0f;
    // The rows named tangent_k hold the inverse, not k11, k12 and k22 themselves. For k11 = 2, k22
    // = 4, k12 = 1 the determinant is 7 and the rows get 4/7, -1/7 and 2/7.
    bundle->tangent_k11.lane[lane] = invertible ? k22 * inv_det : 0.0f;
    bundle->tangent_k12.lane[lane] = invertible ? -k12 * inv_det : 0.0f;
    bundle->tangent_k22.lane[lane] = invertible ? k11 * inv_det : 0.0f;
    // Inverse effective mass for a pure turn about n. It is zero when neither side can turn about
    // n, and the twist then gets no mass.
    f32 twist = contact_sym3_quad(ia, n, n) + contact_sym3_quad(ib, n, n);
    bundle->twist_mass.lane[lane] = twist > 0.0f ? 1.0f / twist : 0.0f;
}

// The kernels' pieces are inlined into each kernel, so that a bundle's rows stay in registers
// between them rather than going through memory at every call.
#define CONTACT_INLINE static inline __attribute__((always_inline))

// ---- Gather and write-back ----

// One bundle side's bodies as rows: row k holds word k of each lane's 16-word SolverBodyState (v,
// inv_mass, w, flags, dp, carried, dq), made by transposing the states in blocks of PHYS_LANES
// words. Words only move; nothing is computed on them.
struct ContactSideRows {
    LaneF32 row[16];
};

// A row's words at any 4-byte boundary.
typedef f32 ContactWords __attribute__((vector_size(4 * PHYS_LANES), aligned(4)));

// A negative slot reads the shared static state, so the loads need no branch per lane once the
// pointers are chosen.
static inline void contact_side_rows(ContactSideRows* out, const SolverBodyState* bodies,
                                     const SolverBodyState* static_body, const LaneI32& slots) {
    static_assert(sizeof(SolverBodyState) == 16 * sizeof(f32), "body states are 16 words");
    const f32* words[PHYS_LANES];
#pragma GCC unroll 8
    for (u32 l = 0; l < PHYS_LANES; l++)
        words[l] = (const f32*)(slots.lane[l] >= 0 ? &bodies[slots.lane[l]] : static_body);
#pragma GCC unroll 4
    // PHYS_LANES must divide 16: at 4 lanes this makes four 4x4 transposes, at 8 lanes two 8x8
    // ones, with the same words in the same rows either way.
    for (u32 block = 0; block < 16; block += PHYS_LANES) {
        LaneF32Vec in[PHYS_LANES];
#pragma GCC unroll 8
        // Loaded through the 4-byte aligned type because a block may start at an address that is
        // not aligned for the full vector.
        for (u32 l = 0; l < PHYS_LANES; l++) in[l] = *(const ContactWords*)(words[l] + block);
        physics_lane_transpose(&out->row[block].v, in);
    }
}

// Word offsets of the rows in a body state.
constexpr u32 CONTACT_ROW_V = 0, CONTACT_ROW_W = 4, CONTACT_ROW_FLAGS = 7, CONTACT_ROW_DP = 8, CONTACT_ROW_DQ = 12;

static inline LaneVec3 contact_rows_vec3(const ContactSideRows* r, u32 first) {
    return LaneVec3{r->row[first], r->row[first + 1], r->row[first + 2]};
}

// Fills the lanes with what the kernels compute on, and leaves the raw rows in sides. The same
// sides must reach the scatter, which takes the flags and inverse masses from them.
CONTACT_INLINE void contact_gather(ContactLaneBodies* lanes, ContactSideRows sides[2], SolverBodyState* bodies,
                                   const SolverBodyState* static_body, const ContactBundle* bundle) {
    contact_side_rows(&sides[0], bodies, static_body, bundle->body_a);
    contact_side_rows(&sides[1], bodies, static_body, bundle->body_b);
    lanes->va = contact_rows_vec3(&sides[0], CONTACT_ROW_V);
    lanes->wa = contact_rows_vec3(&sides[0], CONTACT_ROW_W);
    lanes->vb = contact_rows_vec3(&sides[1], CONTACT_ROW_V);
    lanes->wb = contact_rows_vec3(&sides[1], CONTACT_ROW_W);
    // Only B's displacement relative to A enters the separation, so the difference is taken once
    // here.
    lanes->dp = physics_lane_vec3_sub(contact_rows_vec3(&sides[1], CONTACT_ROW_DP),
                                      contact_rows_vec3(&sides[0], CONTACT_ROW_DP));
    const LaneF32* qa = &sides[0].row[CONTACT_ROW_DQ];
    const LaneF32* qb = &sides[1].row[CONTACT_ROW_DQ];
    lanes->qa = LaneQuat{qa[0], qa[1], qa[2], qa[3]};
    lanes->qb = LaneQuat{qb[0], qb[1], qb[2], qb[3]};
}

// Bodies A of every lane in lane order, then bodies B: only dynamic awake bodies are written, with
// their locked components zeroed (words 0 to 7 go back: v and w new, inv_mass and flags as read).
CONTACT_INLINE void physics_bundle_scatter_velocities(const ContactLaneBodies* lanes, ContactSideRows sides[2],
                                                      SolverBodyState* bodies, const ContactBundle* bundle) {
    // Bodies are written back whole from their lane, not as a difference. A dynamic body appearing
    // twice in one bundle would keep the last write and lose the other impulse, so a bundle must
    // hold such a body once.
    for (u32 side = 0; side < 2; side++) {
        ContactSideRows* r = &sides[side];
        const LaneI32& slots = side ? bundle->body_b : bundle->body_a;
        const LaneVec3& v = side ? lanes->vb : lanes->va;
        const LaneVec3& w = side ? lanes->wb : lanes->wa;
        // The flags sit in a float row as raw bits; the cast reinterprets them and converts
        // nothing.
        LaneU32Vec flags = (LaneU32Vec)r->row[CONTACT_ROW_FLAGS].v;
        LaneU32Vec locks = flags >> (u32)SOLVER_BODY_LOCK_SHIFT;
        LaneU32Vec zero = {};
        // Lock bit k clears component k of (v, w).
        const LaneF32* moved[6] = {&v.x, &v.y, &v.z, &w.x, &w.y, &w.z};
        static const u32 row_of[6] = {CONTACT_ROW_V, CONTACT_ROW_V + 1, CONTACT_ROW_V + 2,
                                      CONTACT_ROW_W, CONTACT_ROW_W + 1, CONTACT_ROW_W + 2};
#pragma GCC unroll 6
        for (u32 k = 0; k < 6; k++) {
            // A vector comparison gives all ones or all zeros per lane. With lock bit 1 set, kept
            // is zero for k = 1 and the AND turns v.y into 0.0, while the other components pass
            // unchanged.
            LaneU32Vec kept = (locks & (1u << k)) == zero;
            r->row[row_of[k]].v = (LaneF32Vec)((LaneU32Vec)moved[k]->v & kept);
        }
        LaneU32Vec write = (flags & (u32)SOLVER_BODY_DYNAMIC) != zero;
#pragma GCC unroll 2
        // Stops after word 7, so dp, carried and dq in the body are not written. The kernels
        // change velocities, not positions.
        for (u32 block = 0; block < 8; block += PHYS_LANES) {
            LaneF32Vec in[PHYS_LANES], states[PHYS_LANES];
#pragma GCC unroll 8
            for (u32 k = 0; k < PHYS_LANES; k++) in[k] = r->row[block + k].v;
            physics_lane_transpose(states, in);
#pragma GCC unroll 8
            for (u32 l = 0; l < PHYS_LANES; l++) {
                i32 slot = slots.lane[l];
                // The slot test comes first: a static side has no entry in bodies, and the shared
                // static state must stay as it is.
                if (slot >= 0 && write[l]) *(ContactWords*)((f32*)&bodies[slot] + block) = states[l];
            }
        }
    }
}

// An impulse P at anchors ra (on A) and rb (on B): A loses it, B gains it.
CONTACT_INLINE void physics_bundle_apply_impulse(ContactLaneBodies* lanes, const ContactBundle* bundle,
                                                 const LaneVec3& ra, const LaneVec3& rb, const LaneVec3& p) {
    // A side without a solver body has zero mass and inertia rows, so its velocities come out
    // unchanged without a test.
    physics_lanes_mul_sub(&lanes->va, lanes->va, bundle->mass_a, p);
    lanes->wa =
        physics_lane_vec3_sub(lanes->wa, physics_lane_sym3_mul_vec3(bundle->inertia_a, physics_lane_vec3_cross(ra, p)));
    lanes->vb = physics_lane_vec3_add(lanes->vb, physics_lane_vec3_scale(p, bundle->mass_b));
    lanes->wb =
        physics_lane_vec3_add(lanes->wb, physics_lane_sym3_mul_vec3(bundle->inertia_b, physics_lane_vec3_cross(rb, p)));
}

// Point i's separation now: n . (dpB - dpA + dqB(rB) - dqA(rA)) + the adjusted separation.
CONTACT_INLINE LaneF32 contact_point_separation(const ContactLaneBodies* lanes, const ContactBundle* bundle,
                                                const ContactBundleState* state, u32 i) {
    const ContactBundlePoint* p = &bundle->points[i];
    // The anchors are turned by each body's rotation dq, so the separation follows the bodies
    // between preparations while the normal stays fixed.
    LaneVec3 turned = physics_lane_vec3_sub(physics_lane_vec3_rotate(lanes->qb, p->anchor_b),
                                            physics_lane_vec3_rotate(lanes->qa, p->anchor_a));
    LaneVec3 d = physics_lane_vec3_add(lanes->dp, turned);
    return physics_lane_add(physics_lane_vec3_dot(state->normal, d), p->separation);
}

// ---- Kernels ----

CONTACT_INLINE void contact_relax_point(ContactLaneBodies* lanes, const ContactBundle* bundle,
                                        ContactBundleState* state, u32 i, const LaneF32& bias,
                                        const LaneF32& mass_scale, const LaneF32& impulse_scale,
                                        const LaneMask& active) {
    // One sequential impulse step on one point, in all lanes at once. It updates the velocities in
    // lanes directly, so the next point already sees the effect of this one.
    const ContactBundlePoint* p = &bundle->points[i];
    const LaneVec3& n = state->normal;
    LaneVec3 vel_b = physics_lane_vec3_add(lanes->vb, physics_lane_vec3_cross(lanes->wb, p->anchor_b));
    LaneVec3 vel_a = physics_lane_vec3_add(lanes->va, physics_lane_vec3_cross(lanes->wa, p->anchor_a));
    LaneF32 vn = physics_lane_vec3_dot(n, physics_lane_vec3_sub(vel_b, vel_a));
    LaneF32 old = state->impulse[i];
    // With mass_scale 1 and impulse_scale 0 this is the hard constraint: it brings vn to -bias in
    // one step. Smaller mass scales and an impulse scale above zero make it soft, giving back part
    // of the accumulated impulse each time.
    LaneF32 step =
        physics_lane_add(physics_lane_mul(p->normal_mass, physics_lane_add(physics_lane_mul(mass_scale, vn), bias)),
                         physics_lane_mul(impulse_scale, old));
    // The accumulated impulse is clamped, not the step. With old = 3 and step = 5 the new value is
    // 0 and -3 is applied: a later pass may take back what an earlier one gave, but the contact
    // never pulls in total.
    LaneF32 fresh = physics_lane_max(physics_lane_sub(old, step), physics_lane_splat(0.0f));
    fresh = physics_lane_select(active, fresh, old);
    state->impulse[i] = fresh;
    LaneVec3 impulse = physics_lane_vec3_scale(n, physics_lane_sub(fresh, old));
    // Worked on a copy and then selected, so inactive lanes keep their velocities bit for bit.
    // Adding their zero impulse directly could still turn -0.0 into 0.0.
    ContactLaneBodies moved = *lanes;
    physics_bundle_apply_impulse(&moved, bundle, p->anchor_a, p->anchor_b, impulse);
    lanes->va = physics_lane_vec3_select(active, moved.va, lanes->va);
    lanes->wa = physics_lane_vec3_select(active, moved.wa, lanes->wa);
    lanes->vb = physics_lane_vec3_select(active, moved.vb, lanes->vb);
    lanes->wb = physics_lane_vec3_select(active, moved.wb, lanes->wb);
}

// Callable form of the inlined step, with identical arithmetic, for code outside these kernels.
void physics_contact_relax_point(ContactLaneBodies* lanes, const ContactBundle* bundle, ContactBundleState* state,
                                 u32 i, const LaneF32& bias, const LaneF32& mass_scale, const LaneF32& impulse_scale,
                                 const LaneMask& active) {
    contact_relax_point(lanes, bundle, state, i, bias, mass_scale, impulse_scale, active);
}

// Applies the impulses carried in state to the velocities without changing state. They are summed
// into one linear impulse and one torque per side first, so each body is updated once. Each call
// adds the full impulses again. It reads the normal, tangent and anchors, so the lanes must be
// prepared before it.
void physics_contact_warm_start(SolverBodyState* bodies, const SolverBodyState* static_body, ContactBundle* bundle,
                                ContactBundleState* state) {
    ContactLaneBodies lanes;
    ContactSideRows sides[2];
    contact_gather(&lanes, sides, bodies, static_body, bundle);
    const LaneVec3& n = state->normal;
    LaneVec3 t2 = physics_lane_vec3_cross(state->tangent, n);
    LaneVec3 pf = physics_lane_vec3_add(physics_lane_vec3_scale(state->tangent, state->friction1),
                                        physics_lane_vec3_scale(t2, state->friction2));
    LaneVec3 linear = physics_lane_vec3_zero();
    LaneVec3 torque_a = physics_lane_vec3_zero(), torque_b = physics_lane_vec3_zero();
    for (u32 i = 0; i < 4; i++) {
        LaneVec3 p = physics_lane_vec3_scale(n, state->impulse[i]);
        linear = physics_lane_vec3_add(linear, p);
        torque_a = physics_lane_vec3_add(torque_a, physics_lane_vec3_cross(bundle->points[i].anchor_a, p));
        torque_b = physics_lane_vec3_add(torque_b, physics_lane_vec3_cross(bundle->points[i].anchor_b, p));
    }
    linear = physics_lane_vec3_add(linear, pf);
    // The twist is a pure torque about n: it enters both torques but not the linear impulse.
    LaneVec3 twist = physics_lane_vec3_scale(n, state->twist);
    torque_a = physics_lane_vec3_add(
        physics_lane_vec3_add(torque_a, physics_lane_vec3_cross(bundle->friction_anchor_a, pf)), twist);
    torque_b = physics_lane_vec3_add(
        physics_lane_vec3_add(torque_b, physics_lane_vec3_cross(bundle->friction_anchor_b, pf)), twist);
    physics_lanes_mul_sub(&lanes.va, lanes.va, bundle->mass_a, linear);
    lanes.vb = physics_lane_vec3_add(lanes.vb, physics_lane_vec3_scale(linear, bundle->mass_b));
    lanes.wa = physics_lane_vec3_sub(lanes.wa, physics_lane_sym3_mul_vec3(bundle->inertia_a, torque_a));
    lanes.wb = physics_lane_vec3_add(lanes.wb, physics_lane_sym3_mul_vec3(bundle->inertia_b, torque_b));
    physics_bundle_scatter_velocities(&lanes, sides, bodies, bundle);
}

// The soft pass over the normal impulses: it pushes overlapping bodies apart at a limited speed.
// Friction and twist are not touched here; they are solved in physics_contact_relax.
void physics_contact_solve(SolverBodyState* bodies, const SolverBodyState* static_body, ContactBundle* bundle,
                           ContactBundleState* state, const SolverContext* context) {
    ContactLaneBodies lanes;
    ContactSideRows sides[2];
    contact_gather(&lanes, sides, bodies, static_body, bundle);
    LaneMask fixed = physics_bundle_static_mask(bundle);
    // Lanes with a static side take the joint softness values, the others the contact ones. Bias,
    // mass scale and impulse scale must be chosen by the same mask, as they belong together.
    LaneF32 soft_bias =
        physics_lane_select(fixed, physics_lane_splat(context->joint_bias), physics_lane_splat(context->contact_bias));
    LaneF32 soft_mass = physics_lane_select(fixed, physics_lane_splat(context->joint_mass_scale),
                                            physics_lane_splat(context->contact_mass_scale));
    LaneF32 soft_impulse = physics_lane_select(fixed, physics_lane_splat(context->joint_impulse_scale),
                                               physics_lane_splat(context->contact_impulse_scale));
    LaneF32 inv_h = physics_lane_splat(context->inv_h);
    // Negative because the bias of an overlapping point is negative; the max below then limits how
    // fast the overlap is pushed out.
    LaneF32 push = physics_lane_splat(-context->contact_push_max_speed);
    LaneF32 zero = physics_lane_splat(0.0f), one = physics_lane_splat(1.0f);
    LaneMask all = physics_lane_all_ones();
    for (u32 i = 0; i < 4; i++) {
        LaneF32 s = contact_point_separation(&lanes, bundle, state, i);
        LaneMask apart = physics_lane_gt(s, zero);
        // A point still apart may close its gap but no more: s = 0.01 with inv_h = 240 gives a
        // bias of 2.4 and allows an approach at 2.4. An overlapping point gets the soft bias,
        // limited by push: a product of -5 with a push speed of 3 becomes -3. A separation of
        // exactly 0 takes the soft branch.
        LaneF32 bias = physics_lane_select(apart, physics_lane_mul(s, inv_h),
                                           physics_lane_max(physics_lane_mul(soft_bias, s), push));
        contact_relax_point(&lanes, bundle, state, i, bias, physics_lane_select(apart, one, soft_mass),
                            physics_lane_select(apart, zero, soft_impulse), all);
    }
    physics_bundle_scatter_velocities(&lanes, sides, bodies, bundle);
}

// The relax bias of point i: its restitution target when negative, else max(s, 0) inv_h.
CONTACT_INLINE LaneF32 contact_relax_bias(const ContactBundle* bundle, const LaneF32& s, const LaneF32& inv_h, u32 i) {
    const LaneF32& target = bundle->points[i].restitution;
    // An overlapping point without a target ends up with bias 0, so relax aims for zero normal
    // speed and takes out the push speed that solve added.
    LaneMask bounce = physics_lane_gt(physics_lane_splat(0.0f), target);
    return physics_lane_select(bounce, target, physics_lane_mul(physics_lane_max(s, physics_lane_splat(0.0f)), inv_h));
}

// The normal part of relax for a bundle in which some lane has a bounce target. Lanes with targets
// are swept as often as they have points, since a bounce at one point disturbs the others. Lanes
// without targets take one sweep, the same arithmetic as the plain loop in physics_contact_relax,
// so a contact's result does not depend on its neighbours in the bundle.
void physics_contact_relax_restitution(ContactLaneBodies* lanes, ContactBundle* bundle, ContactBundleState* state,
                                       f32 inv_h, const LaneMask& targets) {
    LaneF32 rate = physics_lane_splat(inv_h);
    LaneF32 zero = physics_lane_splat(0.0f), one = physics_lane_splat(1.0f);
    LaneF32 bias[4];
    LaneMask touching = {};
    for (u32 i = 0; i < 4; i++) {
        LaneF32 s = contact_point_separation(lanes, bundle, state, i);
        bias[i] = contact_relax_bias(bundle, s, rate, i);
        // Pressed means a bounce target and a separation of zero or less.
        LaneMask pressed =
            physics_lane_and(physics_lane_ge(zero, s), physics_lane_gt(zero, bundle->points[i].restitution));
        touching = physics_lane_or(touching, pressed);
    }
    i32 sweeps[PHYS_LANES];
    i32 most = 1;
    for (u32 l = 0; l < PHYS_LANES; l++) {
        sweeps[l] = targets.lane[l] ? bundle->count.lane[l] : 1;
        most = sweeps[l] > most ? sweeps[l] : most;
    }
    for (i32 k = 0; k < most; k++) {
        LaneMask active;
        // A lane drops out once its own sweeps are done: with counts 4 and 2, both with targets,
        // the second lane is idle in sweeps 2 and 3.
        for (u32 l = 0; l < PHYS_LANES; l++) active.lane[l] = k < sweeps[l] ? ~0u : 0u;
        for (u32 i = 0; i < 4; i++) contact_relax_point(lanes, bundle, state, i, bias[i], one, zero, active);
    }
    // If no targeted point of a lane is pressed, all its targets become zero and later relax calls
    // treat it as a plain contact. One pressed point keeps the targets of all its points. This
    // pass is unaffected, because its biases were computed before.
    for (u32 i = 0; i < 4; i++)
        bundle->points[i].restitution = physics_lane_and(bundle->points[i].restitution, touching);
}

// The hard pass: normal impulses first, then twist, then friction. The order matters because the
// twist and friction bounds are taken from the normal impulses this call has just produced.
void physics_contact_relax(SolverBodyState* bodies, const SolverBodyState* static_body, ContactBundle* bundle,
                           ContactBundleState* state, const SolverContext* context) {
    ContactLaneBodies lanes;
    ContactSideRows sides[2];
    contact_gather(&lanes, sides, bodies, static_body, bundle);
    LaneF32 zero = physics_lane_splat(0.0f), one = physics_lane_splat(1.0f);
    LaneMask targets = {};
    for (u32 i = 0; i < 4; i++)
        targets = physics_lane_or(targets, physics_lane_gt(zero, bundle->points[i].restitution));
    // Decided for the whole bundle, as one lane with a target is enough to need the repeated
    // sweeps.
    if (physics_lane_any(targets)) {
        physics_contact_relax_restitution(&lanes, bundle, state, context->inv_h, targets);
    } else {
        LaneF32 inv_h = physics_lane_splat(context->inv_h);
        LaneMask all = physics_lane_all_ones();
        for (u32 i = 0; i < 4; i++) {
            LaneF32 s = contact_point_separation(&lanes, bundle, state, i);
            contact_relax_point(&lanes, bundle, state, i, contact_relax_bias(bundle, s, inv_h, i), one, zero, all);
        }
    }
    // Summed after the normal pass. lever_sum weighs each impulse by its distance from the
    // friction anchor, which is the arm available to resist a turn about n.
    LaneF32 sum = zero, lever_sum = zero;
    for (u32 i = 0; i < 4; i++) {
        sum = physics_lane_add(sum, state->impulse[i]);
        lever_sum = physics_lane_add(lever_sum, physics_lane_mul(bundle->points[i].lever, state->impulse[i]));
    }
    if (context->step_option)
        for (u32 i = 0; i < 4; i++) state->total[i] = physics_lane_add(state->total[i], state->impulse[i]);
    // Bit i is set once point i carries an impulse and stays set over further relax calls, so a
    // contact that pressed briefly and let go is still recorded. Point 2, for instance, sets the
    // bit of value 4.
    if (context->hit_events)
        for (u32 l = 0; l < PHYS_LANES; l++) {
            if (!(bundle->flags.lane[l] & CONTACT_FLAG_REPORT_TOUCH)) continue;
            for (u32 i = 0; i < 4; i++)
                if (state->impulse[i].lane[l] > 0.0f) bundle->flags.lane[l] |= 1 << i;
        }

    // Twist about n, bounded by mu times the lever-weighted normal impulses.
    const LaneVec3& n = state->normal;
    const LaneF32& mu = bundle->friction;
    // A single point coincides with the friction anchor, so its lever and this bound are about
    // zero and it hardly resists spinning. With no normal impulse the bound is zero and the
    // carried twist is given back.
    LaneF32 twist_bound = physics_lane_mul(mu, lever_sum);
    LaneF32 spin = physics_lane_vec3_dot(n, physics_lane_vec3_sub(lanes.wb, lanes.wa));
    LaneF32 old_twist = state->twist;
    LaneF32 twist = physics_lane_clamp(physics_lane_sub(old_twist, physics_lane_mul(bundle->twist_mass, spin)),
                                       physics_lane_neg(twist_bound), twist_bound);
    state->twist = twist;
    LaneVec3 twist_impulse = physics_lane_vec3_scale(n, physics_lane_sub(twist, old_twist));
    lanes.wa = physics_lane_vec3_sub(lanes.wa, physics_lane_sym3_mul_vec3(bundle->inertia_a, twist_impulse));
    lanes.wb = physics_lane_vec3_add(lanes.wb, physics_lane_sym3_mul_vec3(bundle->inertia_b, twist_impulse));

    // Friction at the friction anchors, inside the circle of radius mu times the normal impulses.
    const LaneVec3& t1 = state->tangent;
    LaneVec3 t2 = physics_lane_vec3_cross(t1, n);
    const LaneVec3& rfa = bundle->friction_anchor_a;
    const LaneVec3& rfb = bundle->friction_anchor_b;
    // Read after the twist has changed wa and wb, so friction acts on the current sliding speed.
    LaneVec3 dv = physics_lane_vec3_sub(physics_lane_vec3_add(lanes.vb, physics_lane_vec3_cross(lanes.wb, rfb)),
                                        physics_lane_vec3_add(lanes.va, physics_lane_vec3_cross(lanes.wa, rfa)));
    LaneF32 s1 = physics_lane_vec3_dot(t1, dv), s2 = physics_lane_vec3_dot(t2, dv);
    LaneF32 f1 = state->friction1, f2 = state->friction2;
    // Both tangent directions are solved together through the inverse matrix; g1 and g2 are the
    // new accumulated impulses before the limit.
    LaneF32 g1 = physics_lane_sub(
        f1, physics_lane_add(physics_lane_mul(bundle->tangent_k11, s1), physics_lane_mul(bundle->tangent_k12, s2)));
    LaneF32 g2 = physics_lane_sub(
        f2, physics_lane_add(physics_lane_mul(bundle->tangent_k12, s1), physics_lane_mul(bundle->tangent_k22, s2)));
    LaneF32 bound = physics_lane_mul(mu, sum);
    LaneF32 length_sq = physics_lane_add(physics_lane_mul(g1, g1), physics_lane_mul(g2, g2));
    // Squares are compared, and g1 and g2 are scaled by one factor so the direction of friction is
    // kept. With a bound of 5 and (6, 8), the length is 10 and the result about (3, 4).
    LaneMask over = physics_lane_gt(length_sq, physics_lane_mul(bound, bound));
    // Computed in all lanes, also those inside the circle, so the small term keeps a zero length
    // from dividing by zero. A zero bound with a nonzero length gives scale 0 and removes the
    // friction.
    LaneF32 scale =
        physics_lane_div(bound, physics_lane_add(physics_lane_sqrt(length_sq), physics_lane_splat(1.1920929e-7f)));
    g1 = physics_lane_select(over, physics_lane_mul(g1, scale), g1);
    g2 = physics_lane_select(over, physics_lane_mul(g2, scale), g2);
    state->friction1 = g1;
    state->friction2 = g2;
    // Only the change since the last accumulated values is applied, as the velocities already
    // contain the earlier part.
    LaneVec3 pf = physics_lane_vec3_add(physics_lane_vec3_scale(t1, physics_lane_sub(g1, f1)),
                                        physics_lane_vec3_scale(t2, physics_lane_sub(g2, f2)));
    physics_bundle_apply_impulse(&lanes, bundle, rfa, rfb, pf);
    physics_bundle_scatter_velocities(&lanes, sides, bodies, bundle);
}

}  // namespace QV_LEVEL_NS
