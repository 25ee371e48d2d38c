// physics_vehicle_types.h: the records of the ray-cast vehicle interface (dispatch slots 77 to 82):
// a vehicle's description, one wheel's settings and driver input, the friction curves and weights,
// anti-roll bars, and the wheel state a caller reads back.
// Callers: games through physics_dispatch.h; the three CPU-level builds of the physics source,
// which share these layouts.
// Threads: values only.
// Never: holds a function body (see physics_types.h).
#pragma once

#include "engine/physics_dispatch/physics_types.h"

// A piecewise-linear coefficient curve: `count` points (0 to 4), x non-decreasing.
struct PhysicsFrictionCurve {
    f32 x[4];
    f32 y[4];
    u32 count;
};
static_assert(sizeof(PhysicsFrictionCurve) == 36, "PhysicsFrictionCurve is 36 bytes");

// One wheel's fixed data. Axes are in the chassis body's frame; `position` is relative to the body
// origin (not its centre of mass). Lengths in world units, spin damping per second.
struct PhysicsWheelSettings {
    v3 position;
    v3 suspension_direction;  // the way the suspension extends and the wheel's ray points
    v3 steering_axis;
    v3 wheel_up;
    v3 wheel_forward;
    f32 suspension_min;
    f32 suspension_max;      // the ray is suspension_max + radius long
    f32 spring_rest_offset;  // rest length = suspension_max + this
    f32 stiffness;
    f32 damping;
    f32 radius;
    f32 user_value;  // stored with the settings, never read
    f32 inertia;
    f32 spin_damping;
    f32 brake_torque;
    f32 handbrake_torque;
    PhysicsFrictionCurve longitudinal_friction;  // against |slip ratio|
    PhysicsFrictionCurve lateral_friction;       // against the slip angle in degrees
};
static_assert(sizeof(PhysicsWheelSettings) == 176, "PhysicsWheelSettings is 176 bytes");
static_assert(offsetof(PhysicsWheelSettings, suspension_min) == 60 && offsetof(PhysicsWheelSettings, radius) == 80 &&
                  offsetof(PhysicsWheelSettings, longitudinal_friction) == 104,
              "PhysicsWheelSettings layout");

// The driver's input to one wheel; takes effect at the next step.
struct PhysicsWheelInput {
    f32 drive_torque;  // signed, onto the wheel's spin
    f32 brake;         // factor of brake_torque
    f32 handbrake;     // factor of handbrake_torque
    f32 steer;         // radians about steering_axis
    f32 motor_speed;   // target spin of the wheel motor
    f32 motor_max_torque;  // the motor acts only while this is above 0
};
static_assert(sizeof(PhysicsWheelInput) == 24, "PhysicsWheelInput is six floats");

// tire 0: geometric mean of the two coefficients (ground ignored); else tire > 0 and ground >= 0
// weigh them.
struct PhysicsFrictionWeights {
    f32 tire;
    f32 ground;
};

struct PhysicsAntiRollBar {
    u32 wheel_a;
    u32 wheel_b;
    f32 stiffness;
};
static_assert(sizeof(PhysicsAntiRollBar) == 12, "PhysicsAntiRollBar is 12 bytes");

// What physics_vehicle_create reads (only during the call).
struct PhysicsVehicleDesc {
    const PhysicsWheelSettings* wheels;
    u32 wheel_count;  // 1 to 32
    const PhysicsAntiRollBar* anti_roll_bars;
    u32 anti_roll_bar_count;
    u32 filter_category;  // both 0: category 1, mask all ones
    u32 filter_mask;
    f32 max_slope;  // radians in [0, pi / 2]; 0 means 80 degrees
    PhysicsFrictionWeights friction_weights;
    const PhysicsFrictionWeights* wheel_friction_weights;  // per wheel, or null
    u32 cast_interval;  // a wheel casts every cast_interval-th substep, staggered by wheel; 0 means 1
};

// One wheel as the last step left it (physics_vehicle_wheel_state). Every contact-dependent value
// is 0 when the last cast found no ground. The ground handle is two u32 halves (low first) so that
// the record keeps 4-byte alignment and 124 bytes.
struct PhysicsWheelState {
    u32 on_ground;
    u32 ground_low;
    u32 ground_high;
    v3 contact_point;
    v3 contact_normal;
    f32 suspension_length;  // suspension_max without ground
    f32 spin;
    f32 angle;  // in [0, 2 pi)
    f32 slip_ratio;
    f32 slip_angle;
    f32 impulses[4];  // spring, bump stop, lateral, motor
    f32 steer;
    v3 forward;
    v3 side;
    v3 ground_velocity;
    f32 ground_friction;
    f32 longitudinal_coefficient;
    f32 lateral_coefficient;
};
static_assert(sizeof(PhysicsWheelState) == 124, "PhysicsWheelState is 124 bytes");
static_assert(offsetof(PhysicsWheelState, ground_low) == 4 && offsetof(PhysicsWheelState, suspension_length) == 36 &&
                  offsetof(PhysicsWheelState, steer) == 72 && offsetof(PhysicsWheelState, ground_velocity) == 100,
              "PhysicsWheelState layout");
