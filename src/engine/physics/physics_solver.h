// physics_solver.h: the per-body records every constraint kernel reads and writes, the per-step
// constants of the contact and joint solvers, the body-slot rule and the softness of a spring.
// Read once per level build through physics_level.h.
// Callers: the world step and the stateless contact and joint batches fill the records; the
// contact, joint and wheel kernels read them.
// Threads: records; the kernels' callers say who writes which body.
// Never: lets a kernel write a body outside the awake set: negative slots read the caller's static
// body state, which nothing writes.

namespace QV_LEVEL_NS {

struct JointDriveRows;

// Flags word of SolverBodyState and SolverBodyPose.
enum SolverBodyFlags : u32 {
    SOLVER_BODY_DYNAMIC = 1u << 0,  // the solver writes the body's velocities back
    SOLVER_BODY_DAMPED = 1u << 2,   // linear or angular damping above 0 when it became awake
    SOLVER_BODY_LOCK_SHIFT = 8,     // bits 8 to 13: locked linear x, y, z, angular x, y, z
    SOLVER_BODY_LOCKS = 0x3Fu << 8,
};

// One per body of the awake set. Kernels write v and w only (the rest goes back unchanged); dp and
// dq are advanced by the position integration between the solve and the relax passes.
struct SolverBodyState {
    v3 v;          // linear velocity
    f32 inv_mass;  // read by the joint and wheel rows; the contact rows carry their own masses
    v3 w;          // angular velocity
    u32 flags;     // SolverBodyFlags
    v3 dp;         // position change since the bundles were prepared
    f32 carried;   // passed through by every kernel
    quat dq;       // rotation change since the bundles were prepared
};
static_assert(sizeof(SolverBodyState) == 64, "SolverBodyState is 64 bytes");
static_assert(__builtin_offsetof(SolverBodyState, flags) == 28 && __builtin_offsetof(SolverBodyState, dq) == 48,
              "SolverBodyState field offsets");

// The per-step constants of the contact solver. Each softness triple is the bias rate already
// multiplied by the mass scale, the mass scale and the impulse scale; the joint triple serves
// contacts with one body slot of -1.
struct SolverContext {
    f32 h;      // substep time
    f32 inv_h;  // 0 when the step time is not above 0
    f32 contact_bias;
    f32 contact_mass_scale;
    f32 contact_impulse_scale;
    f32 joint_bias;
    f32 joint_mass_scale;
    f32 joint_impulse_scale;
    f32 contact_push_max_speed;
    f32 restitution_threshold;
    i32 hit_events;   // the world has contacts that report hits
    i32 step_option;  // when set, the relax pass keeps running totals of the normal impulses
};
static_assert(sizeof(SolverContext) == 48, "SolverContext is 48 bytes");
static_assert(__builtin_offsetof(SolverContext, joint_bias) == 20 &&
                  __builtin_offsetof(SolverContext, hit_events) == 40,
              "SolverContext field offsets");

struct SolverBodyPose {
    v3 position;
    f32 inv_mass;  // 0 unless dynamic
    quat rotation;
    v3 center;  // world centre of mass
    f32 gravity_scale;
    v3 local_center;
    f32 linear_damping;
    f32 angular_damping;
    u32 flags;  // bit 0 moved fast at the last finalisation; lock bits as in SolverBodyState
};
static_assert(sizeof(SolverBodyPose) == 72, "SolverBodyPose is 18 words");

// The world inverse inertia tensor of an awake body.
struct SolverBodyInertia {
    f32 xx, yy, zz, xy, xz, yz;
};
static_assert(sizeof(SolverBodyInertia) == 24, "SolverBodyInertia is six floats");

struct JointSolverContext {
    const SolverBodyPose* poses;         // awake bodies, by slot
    const SolverBodyPose* static_poses;  // bodies outside the awake set, by slot with the top bit cleared
    SolverBodyPose ground_pose;          // slot -1
    const SolverBodyInertia* inertias;   // awake bodies, by slot
    SolverBodyInertia zero_inertia;      // every slot outside the awake set
    SolverBodyState* states;             // awake bodies, by slot
    SolverBodyState static_state;        // every negative slot; never written
    JointDriveRows* drives;              // by a bundle's drive index
    v3 gravity;
    f32 h;
    f32 inv_h;
};

// Body slots: -1 no body; 0 and up the awake set; any other negative value (top bit set) a body
// outside the awake set, its index in the low 31 bits.
constexpr i32 SOLVER_SLOT_NONE = -1;

static inline SolverBodyState* physics_slot_state(SolverBodyState* states, SolverBodyState* static_state, i32 slot) {
    return slot >= 0 ? &states[slot] : static_state;
}
static inline const SolverBodyPose* physics_slot_pose(const JointSolverContext* context, i32 slot) {
    if (slot >= 0) return &context->poses[slot];
    if (slot == SOLVER_SLOT_NONE) return &context->ground_pose;
    return &context->static_poses[(u32)slot & 0x7FFFFFFFu];
}
static inline const SolverBodyInertia* physics_slot_inertia(const JointSolverContext* context, i32 slot) {
    return slot >= 0 ? &context->inertias[slot] : &context->zero_inertia;
}

// Zeroes each velocity component whose lock bit is set; kernels call it after writing a body.
static inline void physics_body_state_apply_locks(SolverBodyState* state) {
    u32 locks = state->flags >> SOLVER_BODY_LOCK_SHIFT;
    if (locks & 1u) state->v.x = 0.0f;
    if (locks & 2u) state->v.y = 0.0f;
    if (locks & 4u) state->v.z = 0.0f;
    if (locks & 8u) state->w.x = 0.0f;
    if (locks & 16u) state->w.y = 0.0f;
    if (locks & 32u) state->w.z = 0.0f;
}

// An anchor r turned by the body's rotation change since preparation.
static inline v3 physics_body_state_rotate_anchor(const SolverBodyState* state, v3 r) {
    return physics_quat_rotate_unit(state->dq, r);
}

// The static body state: nothing moves, identity rotation change.
static inline SolverBodyState physics_static_body_state(void) {
    SolverBodyState state = {};
    state.dq = physics_quat_identity();
    return state;
}

struct Softness {
    f32 bias_rate;
    f32 mass_scale;
    f32 impulse_scale;
};

// The softness of a spring of `hertz` and damping ratio `zeta` over substeps of h; all zero when
// hertz is not above 0.
Softness physics_softness(f32 hertz, f32 zeta, f32 h);

// The per-step settings a SolverContext is made from.
struct SolverSettings {
    f32 dt;
    u32 substeps;  // at least 1 (callers apply their default)
    f32 contact_hertz;
    f32 contact_damping_ratio;
    f32 contact_push_max_speed;
    f32 restitution_threshold;
    i32 hit_events;
    i32 step_option;
};

// Contacts get min(contact hertz, inv_h / 8); contacts with one body slot of -1 twice that
// frequency and half the damping ratio.
void physics_solver_context_make(SolverContext* out, const SolverSettings* settings);

}  // namespace QV_LEVEL_NS
