// quat.h: the engine's quaternion helpers on (x, y, z, w) quaternions, w last, with column-major
// 3 x 3 matrices (row r, column c at 3c + r), and the small bit routines that go with rotations and
// sample patterns: base-2 radical inverse, sortable float keys and n-bit unorm packing.
// Callers: the scene cook, the renderer (cameras, views), tools and tests.
// Threads: any; pure functions, no state.
// Never: fails or returns NaN for a zero input: zero quaternions give the identity (normalize) or
// the zero vector (rotate), zero axes the scalar-only rotation, as each line says.
#pragma once

#include "lib/base.h"

// Every routine writes `out` (which may alias no input unless said) and returns it.
f32* quat_identity(f32 out[4]);
f32* quat_conjugate(f32 out[4], const f32 q[4]);
// The Hamilton product a x b (b applied first); out may alias a or b.
f32* quat_mul(f32 out[4], const f32 a[4], const f32 b[4]);
// (0, 0, 0, 1) when the squared length is not positive; out may be q.
f32* quat_normalize(f32 out[4], const f32 q[4]);
// Along the shorter arc (b negated when a . b < 0), normalised.
f32* quat_nlerp(f32 out[4], const f32 a[4], const f32 b[4], f32 t);
// v rotated by q after normalising q; a q of zero length gives the zero vector.
f32* quat_rotate(f32 out[3], const f32 q[4], const f32 v[3]);
// The rotation of a 3x3 matrix stored by columns (row r, column c at 3c + r): the trace branch when
// the trace is not negative, else the branch of the largest diagonal element (ties: earlier axis).
f32* quat_from_mat3(f32 out[4], const f32 m[9]);
// The rotation of the upper-left 3x3 of a 4x4 matrix stored by columns (4c + r).
f32* quat_from_mat4(f32 out[4], const f32 m[16]);
// (n sin(angle / 2), cos(angle / 2)) with n = axis / |axis|; a zero axis gives n = 0.
f32* quat_from_axis_angle(f32 out[4], const f32 axis[3], f32 angle);
// qx(angles.x) x qy(angles.y) x qz(angles.z), radians.
f32* quat_from_euler(f32 out[4], const f32 angles[3]);
// The rotation whose +Z is normalise(forward), +X normalise(cross(up, +Z)) and +Y cross(+Z, +X).
// Vectors shorter than 2^-23 normalise to zero (so a degenerate basis gives a non-unit result:
// callers that can meet one normalise or choose another up axis).
f32* quat_look_rotation(f32 out[4], const f32 forward[3], const f32 up[3]);
// quat_look_rotation(eye - target, up): +Z points from the target to the eye, the view looks along -Z.
f32* quat_look_at(f32 out[4], const f32 eye[3], const f32 target[3], const f32 up[3]);
// The column-major rotation matrix of q scaled by 2 / (q . q), so any non-zero q gives a rotation;
// a zero q gives the identity.
f32* quat_to_mat3(f32 out[9], const f32 q[4]);

// The bits of i reversed, times 2^-32 (0xFFFFFFFF rounds to 1.0).
f32 radical_inverse_base2(u32 i);
// A key whose unsigned order is the float order (-0.0 sorts just below +0.0).
u32 float_to_sortable_u32(f32 x);
// trunc(clamp(x, 0, 1) x (2^bits - 1) + 0.5) for bits 1 to 32; NaN packs to 0.
u32 unorm_from_float(f32 x, u32 bits);
