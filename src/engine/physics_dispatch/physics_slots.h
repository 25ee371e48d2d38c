// physics_slots.h: the physics interface, one line per operation, in dispatch-table order. Each
// line is X(first, slot, name, result, (parameters), (arguments)); `first` says what the first
// parameter is: W a PhysicsWorld, S a PhysicsSnapshot (whose first word names its world).
// Callers: physics_dispatch.h (the public functions and the table record), each level build's table,
// and the dispatch tests. Slot 0 (world creation) stands apart: only physics_world_create calls it.
// Never: lists an operation out of its slot's place; the order is the table's layout.
#pragma once

#include "engine/physics_dispatch/physics_types.h"

// Parameters and arguments are parenthesised so that their commas stay inside one macro argument.
// The forwarder pastes the first letter into PHYSICS_TABLE_W or PHYSICS_TABLE_S and takes the
// first argument as the object to look up: slot 2 becomes
// physics_table_of_world(world)->physics_world_step(world, dt). A snapshot marked W would have its
// world pointer read as a table. The slot number does not place the field, the line's position
// does, so keep both in step. A new line also changes the table's size assertion, now 82 lines
// plus slot 0, and needs the trailing backslash unless it is last.
#define PHYSICS_SLOTS(X)                                                                                               \
    X(W, 1, physics_world_destroy, void, (PhysicsWorld * world), (world))                                              \
    X(W, 2, physics_world_step, void, (PhysicsWorld * world, f32 dt), (world, dt))                                     \
    X(W, 3, physics_world_step_ex, void, (PhysicsWorld * world, const PhysicsStepOptions* options), (world, options))  \
    X(W, 4, physics_world_begin_commands, PhysicsThreadSlot*, (PhysicsWorld * world), (world))                         \
    X(W, 5, physics_world_counters, const PhysicsWorldCounters*, (PhysicsWorld * world), (world))                      \
    X(W, 6, physics_world_profile, const PhysicsProfile*, (PhysicsWorld * world), (world))                             \
    X(W, 7, physics_world_body_moves, const PhysicsBodyMove*, (PhysicsWorld * world, u32 * count), (world, count))     \
    X(W, 8, physics_world_slept_bodies, const PhysicsHandle*, (PhysicsWorld * world, u32 * count), (world, count))     \
    X(W, 9, physics_world_woken_bodies, const PhysicsHandle*, (PhysicsWorld * world, u32 * count), (world, count))     \
    X(W, 10, physics_world_body_move, const PhysicsBodyMove*, (PhysicsWorld * world, PhysicsHandle body),              \
      (world, body))                                                                                                   \
    X(W, 11, physics_world_validate, u32, (PhysicsWorld * world), (world))                                             \
    X(W, 12, physics_snapshot_create, PhysicsSnapshot*, (PhysicsWorld * world, const Allocator* allocator),            \
      (world, allocator))                                                                                              \
    X(S, 13, physics_snapshot_destroy, void, (PhysicsSnapshot * snapshot), (snapshot))                                 \
    X(S, 14, physics_snapshot_save, void, (PhysicsSnapshot * snapshot), (snapshot))                                    \
    X(S, 15, physics_snapshot_restore, void, (PhysicsSnapshot * snapshot), (snapshot))                                 \
    X(S, 16, physics_snapshot_sizes, const PhysicsSnapshotSizes*, (PhysicsSnapshot * snapshot), (snapshot))            \
    X(S, 17, physics_snapshot_compare, u32,                                                                            \
      (PhysicsSnapshot * snapshot, const PhysicsSnapshot* other, u32* first_difference),                               \
      (snapshot, other, first_difference))                                                                             \
    X(S, 18, physics_snapshot_hash, u64, (PhysicsSnapshot * snapshot), (snapshot))                                     \
    X(W, 19, physics_world_contact_events, PhysicsContactEvents, (PhysicsWorld * world), (world))                      \
    X(W, 20, physics_body_contact_data, u32,                                                                           \
      (PhysicsWorld * world, PhysicsHandle body, PhysicsContactData * data, u32 capacity),                             \
      (world, body, data, capacity))                                                                                   \
    X(W, 21, physics_world_set_step_option, void, (PhysicsWorld * world, i32 value), (world, value))                   \
    X(W, 22, physics_world_sensor_events, PhysicsSensorEvents, (PhysicsWorld * world), (world))                        \
    X(W, 23, physics_sensor_overlaps, u32,                                                                             \
      (PhysicsWorld * world, PhysicsShapeRef sensor, PhysicsShapeRef * shapes, u32 capacity),                          \
      (world, sensor, shapes, capacity))                                                                               \
    X(W, 24, physics_world_body_capacity, u32, (PhysicsWorld * world), (world))                                        \
    X(W, 25, physics_world_body_at, u32, (PhysicsWorld * world, u32 index, PhysicsBodyInfo * info),                    \
      (world, index, info))                                                                                            \
    X(W, 26, physics_body_find_shape, u32,                                                                             \
      (PhysicsWorld * world, PhysicsHandle body, u32 key, PhysicsShapeInfo * info), (world, body, key, info))          \
    X(W, 27, physics_shapes_should_collide, u32, (PhysicsWorld * world, PhysicsShapeRef a, PhysicsShapeRef b),         \
      (world, a, b))                                                                                                   \
    X(W, 28, physics_bodies_should_collide, u32, (PhysicsWorld * world, PhysicsHandle a, PhysicsHandle b),             \
      (world, a, b))                                                                                                   \
    X(W, 29, physics_world_query_aabb, void,                                                                           \
      (PhysicsWorld * world, aabb box, PhysicsShapeVisitFn callback, void* user), (world, box, callback, user))        \
    X(W, 30, physics_world_contact_capacity, u32, (PhysicsWorld * world), (world))                                     \
    X(W, 31, physics_world_contact_at, u32, (PhysicsWorld * world, u32 index, PhysicsContactInfo * info),              \
      (world, index, info))                                                                                            \
    X(W, 32, physics_world_contact_point, u32,                                                                         \
      (PhysicsWorld * world, u32 contact, u32 manifold, PhysicsContactPointData * out),                                \
      (world, contact, manifold, out))                                                                                 \
    X(W, 33, physics_world_query_tree, void,                                                                           \
      (PhysicsWorld * world, i32 tree, aabb box, PhysicsTreeNodeVisitFn callback, void* user),                         \
      (world, tree, box, callback, user))                                                                              \
    X(W, 34, physics_body_create, PhysicsHandle, (PhysicsWorld * world, const PhysicsBodyDesc* desc), (world, desc))   \
    X(W, 35, physics_add_batch, void,                                                                                  \
      (PhysicsWorld * world, const PhysicsBodyDesc* descs, u32 count, PhysicsHandle* handles),                         \
      (world, descs, count, handles))                                                                                  \
    X(W, 36, physics_body_prepare, u32, (PhysicsWorld * world, const PhysicsBodyDesc* desc, u64 key, i32 tag),         \
      (world, desc, key, tag))                                                                                         \
    X(W, 37, physics_world_created_bodies, const PhysicsCreatedBody*, (PhysicsWorld * world, u32 * count),             \
      (world, count))                                                                                                  \
    X(W, 38, physics_body_destroy, void, (PhysicsWorld * world, PhysicsHandle body), (world, body))                    \
    X(W, 39, physics_body_set_velocity, void, (PhysicsWorld * world, PhysicsHandle body, v3 linear, v3 angular),       \
      (world, body, linear, angular))                                                                                  \
    X(W, 40, physics_body_set_velocity_keep_asleep, void,                                                              \
      (PhysicsWorld * world, PhysicsHandle body, v3 linear, v3 angular), (world, body, linear, angular))               \
    X(W, 41, physics_body_set_transform, void, (PhysicsWorld * world, PhysicsHandle body, v3 position, quat rotation), \
      (world, body, position, rotation))                                                                               \
    X(W, 42, physics_body_set_point_speed, void,                                                                       \
      (PhysicsWorld * world, PhysicsHandle body, v3 point, v3 direction, f32 speed),                                   \
      (world, body, point, direction, speed))                                                                          \
    X(W, 43, physics_body_set_awake, void, (PhysicsWorld * world, PhysicsHandle body, u32 awake),                      \
      (world, body, awake))                                                                                            \
    X(W, 44, physics_body_apply_impulse, void, (PhysicsWorld * world, PhysicsHandle body, v3 impulse, v3 point),       \
      (world, body, impulse, point))                                                                                   \
    X(W, 45, physics_body_apply_angular_impulse, void, (PhysicsWorld * world, PhysicsHandle body, v3 impulse),         \
      (world, body, impulse))                                                                                          \
    X(W, 46, physics_body_apply_impulse_center, void, (PhysicsWorld * world, PhysicsHandle body, v3 impulse),          \
      (world, body, impulse))                                                                                          \
    X(W, 47, physics_body_move_to, u32,                                                                                \
      (PhysicsWorld * world, PhysicsHandle body, v3 position, quat rotation, f32 dt),                                  \
      (world, body, position, rotation, dt))                                                                           \
    X(W, 48, physics_body_move_kinematic, u32,                                                                         \
      (PhysicsWorld * world, PhysicsHandle body, v3 position, quat rotation, f32 dt),                                  \
      (world, body, position, rotation, dt))                                                                           \
    X(W, 49, physics_body_apply_force, void, (PhysicsWorld * world, PhysicsHandle body, v3 force, v3 point),           \
      (world, body, force, point))                                                                                     \
    X(W, 50, physics_body_apply_torque, void, (PhysicsWorld * world, PhysicsHandle body, v3 torque),                   \
      (world, body, torque))                                                                                           \
    X(W, 51, physics_body_apply_force_center, void, (PhysicsWorld * world, PhysicsHandle body, v3 force),              \
      (world, body, force))                                                                                            \
    X(W, 52, physics_body_set_locks, void, (PhysicsWorld * world, PhysicsHandle body, u32 locks),                      \
      (world, body, locks))                                                                                            \
    X(W, 53, physics_body_set_max_speeds, void, (PhysicsWorld * world, PhysicsHandle body, f32 linear, f32 angular),   \
      (world, body, linear, angular))                                                                                  \
    X(W, 54, physics_body_set_mass_data, void,                                                                         \
      (PhysicsWorld * world, PhysicsHandle body, const PhysicsMassData* mass_data), (world, body, mass_data))          \
    X(W, 55, physics_body_set_mass, void, (PhysicsWorld * world, PhysicsHandle body, f32 mass), (world, body, mass))   \
    X(W, 56, physics_world_raycast, u32,                                                                               \
      (PhysicsWorld * world, v3 origin, v3 translation, u64 filter, PhysicsQueryHit * hit),                            \
      (world, origin, translation, filter, hit))                                                                       \
    X(W, 57, physics_world_cast_basic, u32,                                                                            \
      (PhysicsWorld * world, const Collider* shape, v3 position, quat rotation, v3 translation, u64 filter,            \
       PhysicsQueryHit* hit),                                                                                          \
      (world, shape, position, rotation, translation, filter, hit))                                                    \
    X(W, 58, physics_world_overlap_basic, u32,                                                                         \
      (PhysicsWorld * world, const Collider* shape, v3 position, quat rotation, u64 filter, PhysicsShapeRef* results,  \
       u32 capacity),                                                                                                  \
      (world, shape, position, rotation, filter, results, capacity))                                                   \
    X(W, 59, physics_world_nearest, u32,                                                                               \
      (PhysicsWorld * world, v3 point, f32 radius, u64 filter, PhysicsQueryHit * result),                              \
      (world, point, radius, filter, result))                                                                          \
    X(W, 60, physics_world_raycast_ex, u32,                                                                            \
      (PhysicsWorld * world, v3 origin, v3 translation, u64 filter, PhysicsShapeFilterFn callback, void* user,         \
       PhysicsQueryHit* hit),                                                                                          \
      (world, origin, translation, filter, callback, user, hit))                                                       \
    X(W, 61, physics_world_cast, u32,                                                                                  \
      (PhysicsWorld * world, const Collider* shape, v3 position, quat rotation, v3 translation, u64 filter,            \
       PhysicsShapeFilterFn callback, void* user, PhysicsQueryHit* hit),                                               \
      (world, shape, position, rotation, translation, filter, callback, user, hit))                                    \
    X(W, 62, physics_world_overlap, u32,                                                                               \
      (PhysicsWorld * world, const Collider* shape, v3 position, quat rotation, u64 filter,                            \
       PhysicsShapeFilterFn callback, void* user, PhysicsShapeRef* results, u32 capacity),                             \
      (world, shape, position, rotation, filter, callback, user, results, capacity))                                   \
    X(W, 63, physics_world_nearest_ex, u32,                                                                            \
      (PhysicsWorld * world, v3 point, f32 radius, u64 filter, PhysicsShapeFilterFn callback, void* user,              \
       PhysicsQueryHit* result),                                                                                       \
      (world, point, radius, filter, callback, user, result))                                                          \
    X(W, 64, physics_world_proxy_count, u32, (PhysicsWorld * world), (world))                                          \
    X(W, 65, physics_world_overlap_aabb, void,                                                                         \
      (PhysicsWorld * world, aabb box, u64 filter, PhysicsShapeFilterFn callback, void* user),                         \
      (world, box, filter, callback, user))                                                                            \
    X(W, 66, physics_world_query_batch, void,                                                                          \
      (PhysicsWorld * world, u64 * claim_cursor, const PhysicsWorldQuery* queries, u32 count,                          \
       PhysicsWorldQueryResult* results),                                                                              \
      (world, claim_cursor, queries, count, results))                                                                  \
    X(W, 67, physics_shape_bounds, u32, (PhysicsWorld * world, PhysicsShapeRef shape, aabb * out),                     \
      (world, shape, out))                                                                                             \
    X(W, 68, physics_shape_cast, u32,                                                                                  \
      (PhysicsWorld * world, PhysicsShapeRef target, const Collider* shape, v3 position, quat rotation,                \
       v3 translation, PhysicsHit* hit),                                                                               \
      (world, target, shape, position, rotation, translation, hit))                                                    \
    X(W, 69, physics_shape_distance, u32,                                                                              \
      (PhysicsWorld * world, PhysicsShapeRef target, const Collider* shape, v3 position, quat rotation,                \
       f32 max_distance, PhysicsHit* result),                                                                          \
      (world, target, shape, position, rotation, max_distance, result))                                                \
    X(W, 70, physics_world_collect_capsule, u32,                                                                       \
      (PhysicsWorld * world, v3 position, const CapsuleSegment* capsule, u64 filter, PhysicsShapeFilterFn callback,    \
       void* user, PhysicsQueryContact* results, u32 capacity),                                                        \
      (world, position, capsule, filter, callback, user, results, capacity))                                           \
    X(W, 71, physics_world_cast_capsule, f32,                                                                          \
      (PhysicsWorld * world, v3 position, const CapsuleSegment* capsule, v3 translation, u64 filter,                   \
       PhysicsShapeFilterFn callback, void* user),                                                                     \
      (world, position, capsule, translation, filter, callback, user))                                                 \
    X(W, 72, physics_joint_create, PhysicsHandle,                                                                      \
      (PhysicsWorld * world, PhysicsHandle body_a, PhysicsHandle body_b, const PhysicsJointDesc* desc),                \
      (world, body_a, body_b, desc))                                                                                   \
    X(W, 73, physics_filter_joint_create, PhysicsHandle,                                                               \
      (PhysicsWorld * world, PhysicsHandle body_a, PhysicsHandle body_b), (world, body_a, body_b))                     \
    X(W, 74, physics_joint_set, u32,                                                                                   \
      (PhysicsWorld * world, PhysicsHandle joint, const PhysicsJointDesc* desc, u32 wake), (world, joint, desc, wake)) \
    X(W, 75, physics_joint_destroy, void, (PhysicsWorld * world, PhysicsHandle joint, u32 wake), (world, joint, wake)) \
    X(W, 76, physics_joint_reaction, u32, (PhysicsWorld * world, PhysicsHandle joint, v3 * force, v3 * torque),        \
      (world, joint, force, torque))                                                                                   \
    X(W, 77, physics_vehicle_create, PhysicsHandle,                                                                    \
      (PhysicsWorld * world, PhysicsHandle chassis, const PhysicsVehicleDesc* desc), (world, chassis, desc))           \
    X(W, 78, physics_vehicle_destroy, void, (PhysicsWorld * world, PhysicsHandle vehicle), (world, vehicle))           \
    X(W, 79, physics_vehicle_set_wheel_input, u32,                                                                     \
      (PhysicsWorld * world, PhysicsHandle vehicle, u32 wheel, const PhysicsWheelInput* input),                        \
      (world, vehicle, wheel, input))                                                                                  \
    X(W, 80, physics_vehicle_set_wheel_settings, u32,                                                                  \
      (PhysicsWorld * world, PhysicsHandle vehicle, u32 wheel, const PhysicsWheelSettings* settings),                  \
      (world, vehicle, wheel, settings))                                                                               \
    X(W, 81, physics_vehicle_wheel_set, u32,                                                                           \
      (PhysicsWorld * world, PhysicsHandle vehicle, u32 wheel, f32 spin, const f32* impulses),                         \
      (world, vehicle, wheel, spin, impulses))                                                                         \
    X(W, 82, physics_vehicle_wheel_state, u32,                                                                         \
      (PhysicsWorld * world, PhysicsHandle vehicle, u32 wheel, PhysicsWheelState * state),                             \
      (world, vehicle, wheel, state))
