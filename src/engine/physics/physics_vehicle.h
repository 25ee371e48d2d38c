// physics_vehicle.h: ray-cast vehicles: the vehicle and wheel records of the world, their slots,
// handles and free list, the settings check, the per-body link lists and the ground change; the
// wheel casts with their candidate cache; the colouring of vehicles into wheel bundles, the lanes'
// setup and substep preparation; the wheel constraint rows; the vehicle stages of the step and the
// entry points (dispatch slots 77 to 82). Read once per level build through physics_level.h.
// Callers: the dispatch table (entry points); the command stage (commands 10 and 11, body
// destruction); the step (the casts, the vehicle pass of the plan, the preparation, every substep,
// the solver stage and the finalisation); the tests.
// Threads: the entry points run between steps on one thread per world. In a step the vehicle pass
// runs on one lane; casts, preparation, substeps and the store run on every lane, each claimed item
// writing only its own vehicles' wheels and bundles; the rows of one colour run side by side, never
// two of them moving one body.
// Never: lets a lane's result depend on the other lanes of its bundle or on the lane count (empty
// and airborne lanes leave the bodies bit for bit alone); packs two vehicles into one bundle in the
// overflow colour, where vehicles share bodies; hands out the link id 0xFFFFFFFF.

namespace QV_LEVEL_NS {

constexpr u32 PHYSICS_WHEELS_MAX = 32;
// Link ids are 2 v for a vehicle and 2 (32 v + k) + 1 for its wheel k; the last vehicle index whose
// link ids all stay below 0xFFFFFFFF (the "none" marker).
constexpr u32 PHYSICS_VEHICLE_INDEX_MAX = (1u << 26) - 2;
constexpr f32 PHYSICS_TWO_PI = 6.2831855f;

// One wheel of a vehicle's wheel block (464 bytes, 64-byte aligned blocks).
struct PhysicsWheel {
    PhysicsWheelSettings settings;  // normalised axes
    PhysicsWheelInput input;
    v3 contact_point;
    f32 contact_length;  // hit distance - radius, at least 0
    v3 contact_normal;
    f32 ground_friction;
    v3 cast_direction;
    f32 hit_distance;
    u32 hit_body;  // PHYSICS_NONE when the last cast found nothing
    u32 hit_body_generation;
    u32 cast_step;  // step index + 1 of the last cast
    u32 cast_substep;
    f32 cache_bounds[6];
    u32 cache_step;  // step index + 1 of the candidates
    i32 candidate_count;  // -1: more than 6 shapes overlapped
    u32 candidates[6];
    u32 mesh_shape;  // the static mesh among the candidates whose leaves are cached
    u32 mesh_leaf_count;
    u32 mesh_leaves[8];
    f32 spin;
    f32 angle;
    f32 impulses[4];  // spring, bump stop, lateral, motor
    f32 slip_ratio;
    f32 slip_angle;
    f32 suspension_length;
    f32 longitudinal_coefficient;
    f32 lateral_coefficient;
    v3 forward;
    v3 side;
    f32 tire_weight;
    f32 ground_weight;
    u32 ground_body;  // for links and islands; PHYSICS_NONE none
    u32 link_next;
    u32 link_prev;
    u32 island;
    u32 island_slot;
    u32 anti_roll_partner;
    f32 anti_roll_stiffness;
};
static_assert(sizeof(PhysicsWheel) == 464, "wheel records are 464 bytes");
static_assert(__builtin_offsetof(PhysicsWheel, input) == 176 && __builtin_offsetof(PhysicsWheel, spin) == 360 &&
                  __builtin_offsetof(PhysicsWheel, ground_body) == 436,
              "wheel record layout");

// Lane l of bundle k of a vehicle group holds wheel k of the group's l-th vehicle. The rows are W
// lanes wide (masks all ones or zero), each lane computed from its own lane only.
struct WheelBundle {
    i32 wheel_id[PHYS_LANES];  // vehicle index x 32 + wheel, -1 empty
    u32 chassis_mask;          // lanes holding a wheel
    u32 ground_mask;           // lanes whose ground is dynamic and awake
    u32 lane_count;
    u32 flags;  // 1 some lane in contact, 2 a partner in contact, 4 a motor on, 8 braking, 0x10 a ground awake
    i32 chassis_slot[PHYS_LANES];
    i32 ground_slot[PHYS_LANES];  // negative: the static body state
    LaneVec3 ra, rb, t_long, t_lat;
    LaneVec3 na, nb, na_i, nb_i, la, lb, la_i, lb_i, sa, sb, sa_i, sb_i;
    LaneF32 spring_mass, spring_gamma, spring_bias;
    LaneF32 bump_mass, bump_separation;
    LaneF32 long_mass, lat_mass, brake_capacity;
    LaneF32 long_coefficient, lat_coefficient;
    LaneF32 slip_ratio, slip_angle, length;
    LaneF32 spin, angle;
    LaneF32 lambda_spring, lambda_bump, lambda_long, lambda_lat, lambda_motor;
    LaneQuat chassis_rotation;
    LaneVec3 chassis_centre, ground_centre;
    LaneSym3 ia, ib;
    LaneVec3 mount, axis, forward, axle;
    LaneF32 radius, inv_radius;
    LaneF32 suspension_min, suspension_max, rest_length;
    LaneF32 stiffness, damping;
    LaneF32 inertia, inv_inertia, spin_damping;
    LaneF32 brake_torque, drive_impulse, motor_speed, motor_limit;
    LaneF32 long_x[4], long_y[4], lat_x[4], lat_y[4];  // the padded curves
    LaneF32 tire_weight, ground_weight, ground_friction;
    LaneMask contact_mask, travel_mask, fresh_mask;
    LaneVec3 n, contact_point;
    LaneF32 plane_offset, hit_distance;
    LaneVec3 cast_direction, partner_mount, partner_axis, partner_normal;
    LaneF32 partner_plane_offset, partner_radius, partner_suspension_max;
    LaneF32 bar, masked_bar;
    LaneMask partner_fresh_mask, partner_contact;
    LaneF32 partner_length;
    LaneF32 softness[3];  // bias rate, mass scale, impulse scale
};

// The working velocities of a bundle's lanes: chassis (A) and ground (B).
struct WheelVelocities {
    LaneVec3 va, wa;
    LaneF32 ma;
    LaneVec3 vb, wb;
    LaneF32 mb;
};

// The chassis position and rotation changes of the lanes.
struct WheelPose {
    LaneVec3 dp;
    LaneQuat dq;
};

// A colour's vehicles and its bundle table, remade every step.
// Vehicle run r (a group of `lanes` vehicles) covers wheel rows vehicle_run_starts[r] to before
// [r + 1] of `vehicles`; entry vehicle_run_count is the end.
struct PhysicsVehicleColour {
    u32* vehicle_ids;
    u32 vehicle_count, vehicle_capacity;
    u32 wheel_total;
    u32 vehicle_run_count;
    u32 lanes;  // vehicles per run: PHYS_LANES, 1 in the overflow colour
    u32 wheel_row_count;
    u32* vehicle_run_starts;  // vehicle_run_count + 1
    u32* codes;               // run x 32 + wheel
    WheelBundle* vehicles;    // one wheel row each
    u32 vehicle_run_start_capacity, row_capacity;
};

// A lane's statistics record: its wheel casts of the step `stamp`.
struct PhysicsVehicleStats {
    u64 stamp;
    u32 casts;
    u32 pad[13];
};
static_assert(sizeof(PhysicsVehicleStats) == 64, "one cache line per lane");

// The world's vehicle-solver state (world->vehicle_solver), from the world's heap.
struct PhysicsVehicleSolver {
    PhysicsVehicleColour colours[PHYSICS_COLOURS];
    u32 group_prefix[PHYSICS_COLOURS + 1];  // vehicle groups over the colours
    u32 row_prefix[PHYSICS_COLOURS + 1];
    PhysicsVehicleStats* stats;  // one per thread slot
    u32 failed_creations;        // command 10 found no chassis, or the slots ran out
    u32 wheels_on_ground;
};

// The lane source of one lane's setup.
struct WheelLaneSource {
    i32 chassis_slot;
    i32 ground_slot;
    u32 ground_dynamic;  // a dynamic body of the awake set
    const SolverBodyPose* chassis_sim;
    const SolverBodyPose* ground_sim;
    const SolverBodyInertia* chassis_inertia;
    const SolverBodyInertia* ground_inertia;  // null unless awake
    const PhysicsWheel* wheel;
    const PhysicsVehicle* vehicle;
    const PhysicsWheel* partner;
    u32 has_wheel;
    u32 has_ground;
};

// ---- Records, slots and links ----

// The world's vehicle-solver state, made on first use (the world's heap frees it whole).
PhysicsVehicleSolver* physics_vehicle_solver(PhysicsWorld* world);
static inline PhysicsVehicle* physics_vehicle_at(PhysicsWorld* world, u32 index) {
    return &((PhysicsVehicle*)world->vehicles)[index];
}
static inline PhysicsWheel* physics_wheel_by_id(PhysicsWorld* world, u32 id) {
    return &((PhysicsWheel*)physics_vehicle_at(world, id >> 5)->wheels)[id & 31u];
}
// Null when the handle's generation is 0, the index is past the count, the generation differs or
// the slot is free.
PhysicsVehicle* physics_vehicle_get(PhysicsWorld* world, PhysicsHandle vehicle);
// The vehicle's handle: index | generation << 32, the generation widened first.
static inline PhysicsHandle physics_vehicle_handle(u32 index, u32 generation) {
    return (u64)index | ((u64)generation << 32);
}
// A slot (oldest freed first, else appended); PHYSICS_NONE when the slots reached the index bound.
u32 physics_vehicle_slot_alloc(PhysicsWorld* world);
void physics_vehicle_slot_free(PhysicsWorld* world, u32 index);
// Null when usable (the four axes normalised in place), else the first failed rule.
const char* physics_wheel_settings_check(PhysicsWheelSettings* settings);
void physics_body_link_vehicle(PhysicsWorld* world, u32 link, u32 body);
void physics_body_unlink_vehicle(PhysicsWorld* world, u32 link, u32 body);
// The body a wheel stands on (PHYSICS_NONE none): links, wakes and the islands' wheel lists.
void physics_wheel_set_ground(PhysicsWorld* world, u32 wheel_id, u32 body);
// v + w x (point - centre) of an awake body; zero otherwise.
v3 physics_body_point_velocity(PhysicsWorld* world, PhysicsHandle body, v3 point);
// Commands 10 and 11.
void physics_vehicle_command_apply(PhysicsWorld* world, const PhysicsCommand* command);
// A body being destroyed: its vehicles go, wheels standing on it lose their ground and hit.
void physics_body_vehicles_release(PhysicsWorld* world, u32 body);

// ---- Casts ----

v3 physics_world_up(const PhysicsWorld* world);
void physics_vehicle_update(PhysicsWorld* world, u32 vehicle, v3 up, u32 substep, f32 step_time,
                            const SolverBodyState* bodies, PhysicsVehicleStats* stats);
void physics_stats_begin(PhysicsVehicleStats* stats, u64 stamp);

// ---- Colours, bundles and lanes ----

u32 physics_vehicle_colour(PhysicsWorld* world, u32 vehicle);
void physics_vehicle_list_push(PhysicsWorld* world, u32 colour, u32 vehicle);
void physics_vehicle_bundles_build(PhysicsWorld* world, u32 colour);
// The serial pass of the plan: grounds refreshed, activity flags, colours, bundle tables, counters.
void physics_vehicle_pass(PhysicsWorld* world);
void physics_wheel_steer_axes(const PhysicsWheelSettings* settings, f32 steer, v3* axle, v3* forward);
void physics_wheel_lane_setup(WheelBundle* bundle, u32 lane, const WheelLaneSource* source, const SolverContext* context);
void physics_friction_curve_lanes(LaneF32 x_rows[4], LaneF32 y_rows[4], u32 lane, const PhysicsFrictionCurve* curve);
LaneF32 physics_friction_curve_eval(const LaneF32 x_rows[4], const LaneF32 y_rows[4], const LaneF32& value);
void physics_wheel_bundle_contacts(PhysicsWorld* world, WheelBundle* bundle, u32 substep);
void physics_wheel_bundle_substep(PhysicsWorld* world, WheelBundle* bundle, u32 substep, const SolverContext* context,
                                  const SolverBodyState* bodies);
// The substep preparation after the contact gather: slip, friction frame, rows, spring, drive and
// brakes from the body states (`fixed` for every negative slot).
void physics_wheel_bundle_prepare(WheelBundle* bundle, const SolverContext* context, const SolverBodyState* bodies,
                                  const SolverBodyState* fixed);
// Rows [first, end) over all colours, at the preparation.
void physics_wheel_bundles_fill(PhysicsWorld* world, const SolverContext* context, u32 first, u32 end);
void physics_wheel_results_store(PhysicsWorld* world, u32 first, u32 end);

// ---- Rows ----

// Lane helpers of the wheel rows. Each lane gives exactly what the scalar formula gives for that
// lane alone: the same operations in the same order, choices made by masks.

// physics_clampf per lane: x above lo and below hi, else the bound it passed (lo when lo >= hi).
static inline LaneF32 physics_wheel_clamp(const LaneF32& x, const LaneF32& lo, const LaneF32& hi) {
    LaneF32 r;
    for (u32 l = 0; l < PHYS_LANES; l++) r.lane[l] = physics_clampf(x.lane[l], lo.lane[l], hi.lane[l]);
    return r;
}
// Lanes where a < b.
static inline LaneMask physics_wheel_lt(const LaneF32& a, const LaneF32& b) {
    return physics_lane_gt(b, a);
}
// Lanes where a == b.
static inline LaneMask physics_wheel_eq(const LaneF32& a, const LaneF32& b) {
    LaneMask r;
    for (u32 l = 0; l < PHYS_LANES; l++) r.lane[l] = a.lane[l] == b.lane[l] ? ~0u : 0u;
    return r;
}
static inline LaneMask physics_wheel_mask_of(u32 bits) {
    LaneMask r;
    for (u32 l = 0; l < PHYS_LANES; l++) r.lane[l] = (bits >> l) & 1u ? ~0u : 0u;
    return r;
}
// v rotated by the lane quaternion q, taken as it is.
static inline LaneVec3 physics_lanes_rotate(const LaneQuat& q, const LaneVec3& v) {
    return physics_lane_vec3_rotate(q, v);
}
// v times 1 / s.
static inline LaneVec3 physics_lanes_divide(const LaneVec3& v, const LaneF32& s) {
    return physics_lane_vec3_scale(v, physics_lane_div(physics_lane_splat(1.0f), s));
}
// The unit vector of each lane; zero where the squared length is not above 0.
static inline LaneVec3 physics_lanes_normalize(const LaneVec3& v) {
    LaneF32 len_sq = physics_lane_vec3_dot(v, v);
    LaneVec3 unit = physics_lanes_divide(v, physics_lane_sqrt(len_sq));
    return physics_lane_vec3_and(unit, physics_lane_gt(len_sq, physics_lane_splat(0.0f)));
}
// The fixed perpendicular of a normal: (n.z, 0, -n.x) / |(n.z, n.x)| when n.x^2 > n.y^2, else
// (0, n.z, -n.y) / |(n.z, n.y)|.
LaneVec3 physics_lanes_perpendicular(const LaneVec3& n);
// The world mount M and axis D of body-frame `mount` and `axis` under rotation q and centre pc, and
// the distance t along D to the plane (n, offset); the mask is n . D < -1e-6 (t is usable there).
LaneMask physics_wheel_axis_plane(const LaneQuat& q, const LaneVec3& pc, const LaneVec3& mount, const LaneVec3& axis,
                                  const LaneVec3& n, const LaneF32& offset, LaneVec3* world_mount, LaneVec3* world_axis,
                                  LaneF32* t);
// The bump stop's separation at plane distance t: -(dir . n) (t - radius - suspension_min).
static inline LaneF32 physics_wheel_bump_separation(const LaneF32& t, const LaneF32& radius,
                                                    const LaneF32& suspension_min, const LaneF32& dir_dot_n) {
    return physics_lane_mul(physics_lane_neg(dir_dot_n), physics_lane_sub(physics_lane_sub(t, radius), suspension_min));
}
// The angular parts of a row along -d (rA x -d, rB x -d and their images under IA, IB) and its K.
LaneF32 physics_wheel_row_mass(const WheelBundle* bundle, const LaneVec3& ra, const LaneVec3& rb, const LaneVec3& d,
                               const LaneF32& ma, const LaneF32& mb, LaneVec3* pa, LaneVec3* pb, LaneVec3* pa_i,
                               LaneVec3* pb_i);
// d . (vA - vB) - wA . pA + wB . pB.
__attribute__((always_inline)) static inline LaneF32 physics_wheel_row_velocity(const WheelVelocities* v,
                                                                                const LaneVec3& d, const LaneVec3& pa,
                                                                                const LaneVec3& pb) {
    return physics_lane_add(physics_lane_sub(physics_lane_vec3_dot(d, physics_lane_vec3_sub(v->va, v->vb)),
                                             physics_lane_vec3_dot(v->wa, pa)),
                            physics_lane_vec3_dot(v->wb, pb));
}
// lambda along d in the lanes of `mask`: +d on the chassis at rA, -d on the ground at rB (the
// angular parts are for -d); the other lanes keep their velocities bit for bit.
__attribute__((always_inline)) static inline void physics_wheel_apply_impulse(WheelVelocities* v, const LaneMask& mask,
                                                                              const LaneF32& lambda, const LaneVec3& d,
                                                                              const LaneVec3& pa_i,
                                                                              const LaneVec3& pb_i) {
    v->va = physics_lane_vec3_select(
        mask, physics_lane_vec3_add(v->va, physics_lane_vec3_scale(d, physics_lane_mul(v->ma, lambda))), v->va);
    v->wa = physics_lane_vec3_select(mask, physics_lane_vec3_sub(v->wa, physics_lane_vec3_scale(pa_i, lambda)), v->wa);
    v->vb = physics_lane_vec3_select(
        mask, physics_lane_vec3_sub(v->vb, physics_lane_vec3_scale(d, physics_lane_mul(v->mb, lambda))), v->vb);
    v->wb = physics_lane_vec3_select(mask, physics_lane_vec3_add(v->wb, physics_lane_vec3_scale(pb_i, lambda)), v->wb);
}
// The row's ground velocities and inverse masses (the static state's in every lane without flag
// 0x10).
void physics_wheel_gather_ground(const WheelBundle* bundle, const SolverBodyState* bodies, const SolverBodyState* fixed,
                                 WheelVelocities* v);
// v and w of lane l into bodies[slots[l]] for each bit l of `mask`, in lane order.
void physics_wheel_scatter_bodies(SolverBodyState* bodies, const i32* slots, u32 mask, const LaneVec3& v,
                                  const LaneVec3& w);
void physics_wheel_solve_suspension(WheelBundle* bundle, WheelVelocities* v, const WheelPose* pose,
                                    const SolverContext* context, u32 use_bias);
// The bump stop's separation measured from the chassis as `pose` moves it (1e6 where the axis does
// not meet the contact plane).
LaneF32 physics_wheel_relax_separation(const WheelBundle* bundle, const WheelPose* pose);
void physics_wheel_solve_longitudinal(WheelBundle* bundle, WheelVelocities* v);
void physics_wheel_solve_lateral(WheelBundle* bundle, WheelVelocities* v);
// `fixed` is the state of every negative slot (never written).
void physics_vehicle_warm_start(WheelBundle* bundle, SolverBodyState* bodies, const SolverBodyState* fixed);
void physics_vehicle_solve(WheelBundle* bundle, u32 rows, const SolverContext* context, SolverBodyState* bodies,
                           const SolverBodyState* fixed, u32 use_bias);
void physics_vehicle_solve_runs(PhysicsWorld* world, u32 colour, u32 first, u32 end, SolverBodyState* bodies, u32 relax);
void physics_vehicle_warm_start_runs(PhysicsWorld* world, u32 colour, u32 first, u32 end, SolverBodyState* bodies);
// Vehicle runs of a colour (its solver items after the joints).
static inline u32 physics_colour_vehicle_runs(const PhysicsWorld* world, u32 colour) {
    return world->vehicle_solver ? world->vehicle_solver->colours[colour].vehicle_run_count : 0u;
}
// The end of the colour's last vehicle run: its wheel rows (0 without runs).
static inline u32 physics_colour_vehicle_total(const PhysicsWorld* world, u32 colour) {
    const PhysicsVehicleColour* c = world->vehicle_solver ? &world->vehicle_solver->colours[colour] : nullptr;
    return c && c->vehicle_run_count ? c->vehicle_run_starts[c->vehicle_run_count] : 0u;
}

// ---- Stages ----

// Substep 0's casts in chunks of four vehicle slots from counter cell 0, every lane, beside the
// broadphase; no wait: the chunks join the target of the next one.
void physics_wheel_casts_first(PhysicsWorld* world, PhysicsStepSync* sync, u32 lane, u32 lanes, PhysicsLane* block,
                               f32 dt);
// Every substep before the velocities when the step has wheel rows: physics_wheel_casts_stage
// with the lane's own sync record as its control.
void physics_vehicle_substep_stage(PhysicsWorld* world, u32 substep, PhysicsStepSync* sync, u32 lane, u32 lanes,
                                   PhysicsLane* block);
// Every substep before the velocities: casts (substeps above 0) and each row's preparation, over
// the step's `bundles` vehicle groups. `control` is this lane's own record (its target and stamp).
void physics_wheel_casts_stage(PhysicsWorld* world, u32 bundles, u32 substep, const SolverContext* context,
                               const SolverBodyState* bodies, u64 stamp, PhysicsVehicleStats* stats,
                               PhysicsStepSync* control, u32 lane, u32 lanes);
// Sums the lanes' casts of the step of stamp base `base` into the counters.
void physics_vehicle_counters(PhysicsWorld* world, u64 base);

// ---- Entry points ----

PhysicsHandle physics_vehicle_create(::PhysicsWorld* world, PhysicsHandle chassis, const PhysicsVehicleDesc* desc);
void physics_vehicle_destroy(::PhysicsWorld* world, PhysicsHandle vehicle);
u32 physics_vehicle_set_wheel_input(::PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel, const PhysicsWheelInput* input);
u32 physics_vehicle_set_wheel_settings(::PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel,
                                       const PhysicsWheelSettings* settings);
u32 physics_vehicle_wheel_set(::PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel, f32 spin, const f32* impulses);
u32 physics_vehicle_wheel_state(::PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel, PhysicsWheelState* state);

}  // namespace QV_LEVEL_NS
