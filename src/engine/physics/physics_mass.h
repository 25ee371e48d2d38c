// physics_mass.h: mass data of bodies: the validity test, mass properties from shape descriptions,
// the three override modes, the body's inverse mass and tensor, its extents, the tensor helpers
// and the lock helpers. Read once per level build through physics_level.h (no include guard).
// Callers: body creation, the mass and lock commands, the solver's velocity write-back; the
// collider code's physics_mass_properties.
// Threads: pure functions.
// Never: reads a hull, mesh or compound pointer that is null (descriptions are checked before);
// logs (the setters log their own refusals).

namespace QV_LEVEL_NS {

// Mass, centre and the full symmetric tensor (row-major) about the centre, body space.
struct PhysicsShapesMass {
    f32 mass;
    v3 center;
    f32 inertia[9];
};

// 1 when the ten values sum to a finite number, mass and the diagonal are 0 or more, the
// determinant is 0 or more and each 2x2 principal minor is 0 or more (the determinant alone
// admits tensors with two negative eigenvalues); else 0.
i32 physics_mass_data_valid(const PhysicsMassData* data);

// ---- Tensors ----

// R I R^T with R built from q at scale 2 / |q| (0 for a zero q): exact for a unit quaternion.
void physics_rotate_inertia(quat q, const f32 tensor[6], f32 out[6]);
void physics_inertia_expand(const f32 tensor[6], f32 out[9]);
// M x = b by Cramer's rule; the zero vector when the determinant is exactly 0.
v3 physics_m3_solve(const f32 m[9], v3 b);
void physics_m3_add(const f32 a[9], const f32 b[9], f32 out[9]);
// Cofactors over the determinant when it is above 0; all six 0 otherwise.
void physics_inertia_inverse(const f32 tensor[6], f32 out[6]);
// The angular velocity w after one Newton step of the implicit gyroscopic equation
// I (w2 - w1) + h w2 x (I w2) = 0 in the body frame of rotation q (normalised first; a zero q
// leaves w as it is), with `inertia` the body-frame tensor (xx, yy, zz, xy, xz, yz). A singular
// Jacobian gives no correction.
v3 physics_gyroscopic_step(const f32 inertia[6], quat q, v3 w, f32 h);

// ---- Locks (a body's set shifted left by 8, as its flag words keep it) ----

// 1 / mass when mass is above 0 and not all three linear locks are set; else 0.
static inline f32 physics_lock_inverse_mass(u32 flags, f32 mass) {
    u32 linear = SOLVER_BODY_LOCKS & (7u << SOLVER_BODY_LOCK_SHIFT);
    return mass > 0.0f && (flags & linear) != linear ? 1.0f / mass : 0.0f;
}
// v with the components of the linear (bits 8-10) or angular (bits 11-13) group zeroed.
static inline v3 physics_lock_mask(u32 flags, u32 shift, v3 v) {
    u32 locks = flags >> shift;
    if (locks & 1u) v.x = 0.0f;
    if (locks & 2u) v.y = 0.0f;
    if (locks & 4u) v.z = 0.0f;
    return v;
}
static inline v3 physics_lock_linear(u32 flags, v3 v) {
    return physics_lock_mask(flags, SOLVER_BODY_LOCK_SHIFT, v);
}
static inline v3 physics_lock_angular(u32 flags, v3 v) {
    return physics_lock_mask(flags, SOLVER_BODY_LOCK_SHIFT + 3, v);
}

// ---- Bodies ----

// Mass properties of a body's shapes; `unit_density` takes every density as 1. A total not above
// 0 leaves everything zero.
void physics_shapes_mass(PhysicsShapesMass* out, const PhysicsShapeDesc* shapes, u32 count, u32 unit_density);
// The mass data a description resolves to: its override mode for a dynamic body, all zero for
// static and kinematic ones.
void physics_body_mass_resolve(const PhysicsBodyDesc* desc, PhysicsMassData* out);
// Inverse mass, local centre, tensor and inverse tensor into a body's records under its lock flags.
void physics_mass_data_store(SolverBodyPose* sim, PhysicsBodyMass* row, const PhysicsMassData* data, u32 flags);
// Largest per-axis distance from `center` of the shapes' points and the smallest inner size
// (3.4028235e38 when no shape has one).
void physics_body_extents(const PhysicsShapeDesc* shapes, u32 count, v3 center, v3* extent, f32* min_extent);

}  // namespace QV_LEVEL_NS
