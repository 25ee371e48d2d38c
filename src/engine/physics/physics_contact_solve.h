// physics_contact_solve.h: the contact solver's lane bundles (one manifold of up to four points per
// lane, PHYS_LANES lanes per bundle), the preparation of one lane, and the three kernels every
// substep runs over a colour's bundles: warm start, the biased solve and the relax. Read once per
// level build through physics_level.h.
// Callers: the world's solver stages and the stateless contact batch; the tests.
// Threads: one bundle is gathered, solved and written back by one engine lane; the caller keeps a
// dynamic body out of two bundles that run at once. Nothing here locks or allocates.
// Never: writes the static body state or a body whose dynamic flag is clear; lets the bundle width
// change a lane's result: every formula runs lane by lane in one fixed order (points 0 to 3, then
// twist, then friction; sums from point 0 up), so a manifold gives the same bits at every level
// and in every lane of any bundle.

namespace QV_LEVEL_NS {

struct LaneI32 {
    alignas(4 * PHYS_LANES) i32 lane[PHYS_LANES];
};

// The ten rows of one manifold point.
struct ContactBundlePoint {
    LaneVec3 anchor_a;  // from A's centre of mass
    LaneVec3 anchor_b;
    LaneF32 separation;   // separation at preparation minus n . (anchor_b - anchor_a)
    LaneF32 normal_mass;  // 0 for a missing point
    LaneF32 lever;        // distance of anchor_a from A's friction anchor
    LaneF32 restitution;  // target normal speed (negative), 0 for none
};

// Rebuilt every step by the preparation; only `flags` and the restitution rows change in a step.
struct ContactBundle {
    LaneI32 body_a;  // solver slot; negative reads the static body state and writes nothing
    LaneI32 body_b;
    LaneI32 count;  // points, 1 to 4; also the relax sweeps of a lane with restitution targets
    LaneI32 flags;  // CONTACT_FLAG_REPORT_TOUCH, and bit i: point i ended a relax pushing
    LaneF32 mass_a;
    LaneF32 mass_b;
    LaneSym3 inertia_a;  // world inverse inertia
    LaneSym3 inertia_b;
    LaneVec3 friction_anchor_a;
    LaneVec3 friction_anchor_b;
    LaneF32 twist_mass;
    LaneF32 tangent_k11, tangent_k12, tangent_k22;  // inverse 2x2 tangent mass over t1, t2
    LaneF32 friction;
    ContactBundlePoint points[4];
};
static_assert(sizeof(ContactBundle) == 69 * 4 * PHYS_LANES, "contact bundles are 69 rows");
static_assert(__builtin_offsetof(ContactBundle, friction) == 28 * 4 * PHYS_LANES &&
                  __builtin_offsetof(ContactBundle, points) == 29 * 4 * PHYS_LANES,
              "contact bundle rows");

// Carried from step to step with the contact's lane.
struct ContactBundleState {
    LaneVec3 normal;  // from A toward B
    LaneF32 friction1, friction2;  // along t1 and t2 = t1 x n
    LaneF32 twist;
    LaneF32 impulse[4];  // accumulated normal impulse per point
    LaneVec3 tangent;    // t1
    LaneF32 total[4];    // normal impulse summed over the step's relax passes
};
static_assert(sizeof(ContactBundleState) == 17 * 4 * PHYS_LANES, "contact bundle states are 17 rows");

constexpr i32 CONTACT_FLAG_REPORT_TOUCH = 0x10;

// The friction impulse of a lane as a vector: f1 t1 + f2 (t1 x n), on the lane's tangent and normal.
static inline v3 physics_contact_lane_friction(const ContactBundleState* state, u32 lane) {
    v3 n = {state->normal.x.lane[lane], state->normal.y.lane[lane], state->normal.z.lane[lane]};
    v3 t1 = {state->tangent.x.lane[lane], state->tangent.y.lane[lane], state->tangent.z.lane[lane]};
    return physics_vec3_add(physics_vec3_scale(t1, state->friction1.lane[lane]),
                            physics_vec3_scale(physics_vec3_cross(t1, n), state->friction2.lane[lane]));
}
// The lane's friction impulses set from a vector, projected onto its (new) t1 and t1 x n.
static inline void physics_contact_lane_set_friction(ContactBundleState* state, u32 lane, v3 friction) {
    v3 n = {state->normal.x.lane[lane], state->normal.y.lane[lane], state->normal.z.lane[lane]};
    v3 t1 = {state->tangent.x.lane[lane], state->tangent.y.lane[lane], state->tangent.z.lane[lane]};
    state->friction1.lane[lane] = physics_vec3_dot(friction, t1);
    state->friction2.lane[lane] = physics_vec3_dot(friction, physics_vec3_cross(t1, n));
}

// Lane `lane` empty: rows 1 to 68 zero, both body slots -1. Its state rows stay.
void physics_contact_bundle_clear_lane(ContactBundle* bundle, u32 lane);

// What the preparation of one lane needs besides its bundle: the per-step constants, the awake
// bodies' states and world inverse inertias by slot.
struct ContactPrepareInput {
    const SolverContext* constants;
    const SolverBodyState* states;       // by slot; a negative slot has no mass
    const SolverBodyInertia* inertias;   // by slot
};

// Fills lane `lane` from one manifold. `points` holds `count` records `stride` bytes apart, each
// starting with anchor A (3 f32, from A's centre of mass), separation (f32), anchor B (3 f32);
// `normal_speeds` the relative normal velocity of each point (null: none approaches). The state
// gets the normal and t1, its totals and the impulses of points past the count cleared; the carried
// impulses are the caller's.
void physics_contact_prepare_lane(const ContactPrepareInput* input, ContactBundle* bundle, ContactBundleState* state,
                                  u32 lane, i32 slot_a, i32 slot_b, f32 friction, f32 restitution, u32 restitution_flag,
                                  v3 normal, const void* points, u32 stride, const f32* normal_speeds, u32 count);

// a - s b, component by component.
void physics_lanes_mul_sub(LaneVec3* out, const LaneVec3& a, const LaneF32& s, const LaneVec3& b);
// Set in the lanes where either body slot is negative.
LaneMask physics_bundle_static_mask(const ContactBundle* bundle);

// The kernels. `bodies` is the awake set's states by slot, `static_body` the state every negative
// slot reads.
void physics_contact_warm_start(SolverBodyState* bodies, const SolverBodyState* static_body, ContactBundle* bundle,
                                ContactBundleState* state);
void physics_contact_solve(SolverBodyState* bodies, const SolverBodyState* static_body, ContactBundle* bundle,
                           ContactBundleState* state, const SolverContext* context);
void physics_contact_relax(SolverBodyState* bodies, const SolverBodyState* static_body, ContactBundle* bundle,
                           ContactBundleState* state, const SolverContext* context);

// The working copy of a bundle's bodies during one kernel call.
struct ContactLaneBodies {
    LaneVec3 va, wa, vb, wb;
    LaneVec3 dp;  // position change of B minus that of A
    LaneQuat qa, qb;
};

// The normal step of point i of every lane in `active`, with per-lane bias, mass scale and
// impulse scale; the velocities move by the change of impulse.
void physics_contact_relax_point(ContactLaneBodies* lanes, const ContactBundle* bundle, ContactBundleState* state,
                                 u32 i, const LaneF32& bias, const LaneF32& mass_scale, const LaneF32& impulse_scale,
                                 const LaneMask& active);
// The relax's normal sweeps for a bundle in which some lane has a restitution target.
void physics_contact_relax_restitution(ContactLaneBodies* lanes, ContactBundle* bundle, ContactBundleState* state,
                                       f32 inv_h, const LaneMask& targets);

}  // namespace QV_LEVEL_NS
