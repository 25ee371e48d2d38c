// physics_body_access.cpp: one property of a body from its handle (see physics_body.h).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// The entry of a body that exists (pending included); physics_body_entry refuses generation 0.
static PhysicsBodyHandleEntry* phys_access_entry(PhysicsWorld* world, PhysicsHandle body) {
    PhysicsBodyHandleEntry* e = physics_body_entry(world, body);
    return e && e->set != PHYSICS_SET_FREE ? e : nullptr;
}

// A body still waiting to be committed counts as valid, because phys_access_entry turns away only
// entries in PHYSICS_SET_FREE.
u32 physics_body_is_valid(PhysicsWorld* world, PhysicsHandle body) {
    return phys_access_entry(world, body) ? 1u : 0u;
}

// Awake means being in solver set 1, the set physics_body_velocity reads its states from. A
// pending body is not in it yet and gives 0, as a dead handle does.
u32 physics_body_is_awake(PhysicsWorld* world, PhysicsHandle body) {
    PhysicsBodyHandleEntry* e = phys_access_entry(world, body);
    return e && e->set == 1 ? 1u : 0u;
}

u32 physics_body_type(PhysicsWorld* world, PhysicsHandle body) {
    // The low 32 bits of a handle index the cold array, so the generation must be checked first or
    // a reused slot would answer for the old body.
    return phys_access_entry(world, body) ? world->cold[(u32)body].type : 0u;
}

u64 physics_body_user_data(PhysicsWorld* world, PhysicsHandle body) {
    return phys_access_entry(world, body) ? world->cold[(u32)body].user_data : 0u;
}

f32 physics_body_mass(PhysicsWorld* world, PhysicsHandle body) {
    // A mass of 0 does not prove a dead handle: physics_body_desc_prepare stores a mass for
    // dynamic bodies only.
    return phys_access_entry(world, body) ? world->cold[(u32)body].mass : 0.0f;
}

u32 physics_body_locks(PhysicsWorld* world, PhysicsHandle body) {
    PhysicsBodyHandleEntry* e = physics_body_entry_live(world, body);
    // Undoes the shift made in physics_body_desc_prepare: locks of 5 are stored as 5 <<
    // SOLVER_BODY_LOCK_SHIFT and come back as 5.
    return e ? (physics_body_sim(world, e)->flags & SOLVER_BODY_LOCKS) >> SOLVER_BODY_LOCK_SHIFT : 0u;
}

// Returns 0 and leaves both outputs untouched when the handle is not live. The position is the
// body's origin, not its centre of mass.
u32 physics_body_transform(PhysicsWorld* world, PhysicsHandle body, v3* position, quat* rotation) {
    PhysicsBodyHandleEntry* e = physics_body_entry_live(world, body);
    if (!e) return 0;
    const SolverBodyPose* sim = physics_body_sim(world, e);
    *position = sim->position;
    *rotation = sim->rotation;
    return 1;
}

u32 physics_body_velocity(PhysicsWorld* world, PhysicsHandle body, v3* linear, v3* angular) {
    PhysicsBodyHandleEntry* e = physics_body_entry_live(world, body);
    if (!e) return 0;
    *linear = v3{0, 0, 0};
    *angular = v3{0, 0, 0};
    // Only set 1 is read for velocities. A live body in another set succeeds with the zeros
    // written above.
    if (e->set == 1) {
        const SolverBodyState* state = &world->solver_sets[1].solver_bodies[e->row];
        *linear = state->v;
        *angular = state->w;
    }
    return 1;
}

u32 physics_body_mass_data(PhysicsWorld* world, PhysicsHandle body, PhysicsMassData* out) {
    PhysicsBodyHandleEntry* e = physics_body_entry_live(world, body);
    if (!e) return 0;
    *out = PhysicsMassData{};
    // Static and kinematic bodies succeed too, with the cleared structure as their answer.
    if (world->cold[(u32)body].type != PHYSICS_BODY_DYNAMIC) return 1;
    out->mass = world->cold[(u32)body].mass;
    out->center = physics_body_sim(world, e)->local_center;
    // Mass rows run parallel to the bodies of their set, so e->row is good only together with
    // e->set.
    const PhysicsBodyMass* row = &world->solver_sets[e->set].body_masses[e->row];
    for (u32 i = 0; i < 6; i++) out->inertia[i] = row->inertia[i];
    return 1;
}

u32 physics_body_info(PhysicsWorld* world, PhysicsHandle body, u32 out[6]) {
    PhysicsBodyHandleEntry* e = physics_body_entry_live(world, body);
    if (!e) return 0;
    const PhysicsBodyCold* cold = &world->cold[(u32)body];
    const SolverBodyPose* sim = physics_body_sim(world, e);
    out[0] = cold->type;
    out[1] = cold->flags & 1u;
    // Floats travel as their raw bits: 1.0f comes out as 0x3F800000, and the reader must cast it
    // back rather than convert it.
    out[2] = __builtin_bit_cast(u32, cold->sleep_threshold);
    out[3] = __builtin_bit_cast(u32, sim->gravity_scale);
    out[4] = __builtin_bit_cast(u32, sim->linear_damping);
    out[5] = __builtin_bit_cast(u32, sim->angular_damping);
    return 1;
}

u32 physics_key_equal(const u32 a[4], const u32 b[4]) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3] ? 1u : 0u;
}

u32 physics_vehicle_handle_live(const PhysicsWorld* world, PhysicsHandle vehicle) {
    // The generation is in the high half and the index in the low half: 0x0000000300000007 is
    // generation 3 of vehicle 7. The index is bounds-checked before the record is read.
    u32 generation = (u32)(vehicle >> 32), index = (u32)vehicle;
    if (!world || generation == 0 || index >= world->vehicle_count) return 0;
    const PhysicsVehicle* v = &((const PhysicsVehicle*)world->vehicles)[index];
    return v->generation == generation && v->state != -1 ? 1u : 0u;
}

HullView physics_box_hull_view(v3 centre, v3 half_extents, Allocator* allocator) {
    HullView view;
    physics_box_hull(&view, centre, half_extents, allocator);
    return view;
}

}  // namespace QV_LEVEL_NS
