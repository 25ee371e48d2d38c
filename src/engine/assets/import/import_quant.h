// import_quant: values stored or sent in quantised form: a float scaled to a 32-bit code and back,
// a linear blend of floats, a clamped normalised blend of rotations, and a rotation packed as the
// index of its left-out component plus three n-bit codes (the smallest-three codec) and back.
// Callers: none inside the engine yet (transform records pack and blend in line the same way).
// Threads: any; no state, no allocation, no errors reported.
// Never: converts a NaN or an out-of-range float to an integer (those have explicit results).
#pragma once

#include "lib/base.h"

// The index (0 to 3 for x, y, z, w) of the left-out component, then the codes of the other three
// in x, y, z, w order. The bit count is not stored: writer and reader agree on it.
struct PackedQuat {
    u32 index;
    u32 codes[3];
};
static_assert(sizeof(PackedQuat) == 16, "PackedQuat layout");

// value x scale rounded half away from zero; scale 0 carries the float's bits; NaN gives 0; at or
// beyond +-2147483520 (the largest f32 below 2^31) the code saturates there.
i32 quantize_f32(f32 value, f32 scale);
// code / scale (a division); scale 0 gives the code's bits as a float.
f32 dequantize_f32(i32 code, f32 scale);
// b when t is 1 or a equals b, else (b - a) x t + a.
f32 lerp_f32(f32 a, f32 b, f32 t);
// a for t <= 0 and b for t >= 1, unchanged; else the shorter-arc blend normalised, (0, 0, 0, 0)
// for a blend of zero length. Returns out.
f32* quat_nlerp_clamped(f32 out[4], const f32 a[4], const f32 b[4], f32 t);
// bits 2 to 16; q is normalised first ((0, 0, 0, 1) when its length is 0 or NaN).
void quat_pack(const f32 q[4], u32 bits, PackedQuat* out);
// Only the index's low two bits and each code's low `bits` bits are read. Returns out.
f32* quat_unpack(f32 out[4], const PackedQuat* packed, u32 bits);
