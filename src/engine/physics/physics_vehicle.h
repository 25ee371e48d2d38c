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

// W lanes of a vector.
struct WheelLanes3 {
    f32 x[PHYS_LANES], y[PHYS_LANES], z[PHYS_LANES];
};

// Lane l of bundle k of a vehicle group holds wheel k of the group's l-th vehicle.
struct WheelBundle {
    i32 wheel_id[PHYS_LANES];  // vehicle index x 32 + wheel, -1 empty
    u32 chassis_mask;          // lanes holding a wheel
    u32 ground_mask;           // lanes whose ground is dynamic and awake
    u32 lane_count;
    u32 flags;  // 1 some lane in contact, 2 a partner in contact, 4 a motor on, 8 braking, 0x10 a ground awake
    i32 chassis_slot[PHYS_LANES];
    i32 ground_slot[PHYS_LANES];  // negative: the static body state
    WheelLanes3 ra, rb, t_long, t_lat;
    WheelLanes3 na, nb, na_i, nb_i, la, lb, la_i, lb_i, sa, sb, sa_i, sb_i;
    f32 spring_mass[PHYS_LANES], spring_gamma[PHYS_LANES], spring_bias[PHYS_LANES];
    f32 bump_mass[PHYS_LANES], bump_separation[PHYS_LANES];
    f32 long_mass[PHYS_LANES], lat_mass[PHYS_LANES], brake_capacity[PHYS_LANES];
    f32 long_coefficient[PHYS_LANES], lat_coefficient[PHYS_LANES];
    f32 slip_ratio[PHYS_LANES], slip_angle[PHYS_LANES], length[PHYS_LANES];
    f32 spin[PHYS_LANES], angle[PHYS_LANES];
    f32 lambda_spring[PHYS_LANES], lambda_bump[PHYS_LANES], lambda_long[PHYS_LANES], lambda_lat[PHYS_LANES],
        lambda_motor[PHYS_LANES];
    f32 chassis_rotation[4][PHYS_LANES];
    WheelLanes3 chassis_centre, ground_centre;
    f32 ia[6][PHYS_LANES], ib[6][PHYS_LANES];
    WheelLanes3 mount, axis, forward, axle;
    f32 radius[PHYS_LANES], inv_radius[PHYS_LANES];
    f32 suspension_min[PHYS_LANES], suspension_max[PHYS_LANES], rest_length[PHYS_LANES];
    f32 stiffness[PHYS_LANES], damping[PHYS_LANES];
    f32 inertia[PHYS_LANES], inv_inertia[PHYS_LANES], spin_damping[PHYS_LANES];
    f32 brake_torque[PHYS_LANES], drive_impulse[PHYS_LANES], motor_speed[PHYS_LANES], motor_limit[PHYS_LANES];
    f32 long_curve[8][PHYS_LANES], lat_curve[8][PHYS_LANES];  // x0..x3 then y0..y3
    f32 tire_weight[PHYS_LANES], ground_weight[PHYS_LANES], ground_friction[PHYS_LANES];
    u32 contact_mask[PHYS_LANES], travel_mask[PHYS_LANES], fresh_mask[PHYS_LANES];
    WheelLanes3 n, contact_point;
    f32 plane_offset[PHYS_LANES], hit_distance[PHYS_LANES];
    WheelLanes3 cast_direction, partner_mount, partner_axis, partner_normal;
    f32 partner_plane_offset[PHYS_LANES], partner_radius[PHYS_LANES], partner_suspension_max[PHYS_LANES];
    f32 bar[PHYS_LANES], masked_bar[PHYS_LANES];
    u32 partner_fresh_mask[PHYS_LANES], partner_contact[PHYS_LANES];
    f32 partner_length[PHYS_LANES];
    f32 softness[3][PHYS_LANES];  // bias rate, mass scale, impulse scale
};

// A colour's vehicles and its bundle table, remade every step.
struct PhysicsVehicleColour {
    u32* list;
    u32 count, capacity;
    u32 wheel_total;
    u32 group_count;
    u32 lanes;  // vehicles per group: PHYS_LANES, 1 in the overflow colour
    u32 row_count;
    u32* offsets;  // group_count + 1
    u32* codes;    // group x 32 + wheel
    WheelBundle* bundles;
    u32 offset_capacity, row_capacity;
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
void physics_friction_curve_lanes(f32 rows[8][PHYS_LANES], u32 lane, const PhysicsFrictionCurve* curve);
f32 physics_friction_curve_eval(const f32 rows[8][PHYS_LANES], u32 lane, f32 value);
void physics_wheel_bundle_contacts(PhysicsWorld* world, WheelBundle* bundle, u32 substep);
void physics_wheel_bundle_substep(PhysicsWorld* world, WheelBundle* bundle, u32 substep, const SolverContext* context,
                                  const SolverBodyState* bodies);
// Rows [first, end) over all colours, at the preparation.
void physics_wheel_bundles_fill(PhysicsWorld* world, const SolverContext* context, u32 first, u32 end);
void physics_wheel_results_store(PhysicsWorld* world, u32 first, u32 end);

// ---- Rows ----

// `fixed` is the state of every negative slot (never written).
void physics_vehicle_warm_start(WheelBundle* bundle, SolverBodyState* bodies, const SolverBodyState* fixed);
void physics_vehicle_solve(WheelBundle* bundle, u32 rows, const SolverContext* context, SolverBodyState* bodies,
                           const SolverBodyState* fixed, u32 use_bias);
void physics_vehicle_solve_runs(PhysicsWorld* world, u32 colour, u32 first, u32 end, SolverBodyState* bodies, u32 relax);
void physics_vehicle_warm_start_runs(PhysicsWorld* world, u32 colour, u32 first, u32 end, SolverBodyState* bodies);
// Vehicle groups of a colour (its solver items after the joints).
static inline u32 physics_vehicle_colour_groups(const PhysicsWorld* world, u32 colour) {
    return world->vehicle_solver ? world->vehicle_solver->colours[colour].group_count : 0u;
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
// Sums the lanes' casts of the step into the counters.
void physics_vehicle_counters(PhysicsWorld* world);

// ---- Entry points ----

PhysicsHandle physics_vehicle_create(::PhysicsWorld* world, PhysicsHandle chassis, const PhysicsVehicleDesc* desc);
void physics_vehicle_destroy(::PhysicsWorld* world, PhysicsHandle vehicle);
u32 physics_vehicle_set_wheel_input(::PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel, const PhysicsWheelInput* input);
u32 physics_vehicle_set_wheel_settings(::PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel,
                                       const PhysicsWheelSettings* settings);
u32 physics_vehicle_wheel_set(::PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel, f32 spin, const f32* impulses);
u32 physics_vehicle_wheel_state(::PhysicsWorld* world, PhysicsHandle vehicle, u32 wheel, PhysicsWheelState* state);

}  // namespace QV_LEVEL_NS
