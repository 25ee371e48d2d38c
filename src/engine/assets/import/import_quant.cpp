// import_quant.cpp: quantised floats, blends and smallest-three rotation packing.
#include "engine/assets/import/import_quant.h"

#include <math.h>
#include <string.h>

#include "lib/bit_stream.h"

i32 quantize_f32(f32 value, f32 scale) {
    if (scale == 0.0f) {
        i32 bits;
        memcpy(&bits, &value, 4);
        return bits;
    }
    f32 v = value * scale;
    if (v != v) return 0;
    if (v >= 2147483520.0f) return 2147483520;
    if (v <= -2147483520.0f) return -2147483520;
    // roundf, not v + 0.5: that sum rounds up to 1 for the largest float below a half.
    return (i32)roundf(v);
}

f32 dequantize_f32(i32 code, f32 scale) {
    if (scale == 0.0f) {
        f32 v;
        memcpy(&v, &code, 4);
        return v;
    }
    return (f32)code / scale;
}

f32 lerp_f32(f32 a, f32 b, f32 t) {
    if (t == 1.0f || a == b) return b;
    return (b - a) * t + a;
}

f32* quat_nlerp_clamped(f32 out[4], const f32 a[4], const f32 b[4], f32 t) {
    if (t <= 0.0f) {
        memcpy(out, a, 4 * sizeof(f32));
        return out;
    }
    if (t >= 1.0f) {
        memcpy(out, b, 4 * sizeof(f32));
        return out;
    }
    f32 d = ((a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]) + a[3] * b[3];
    f32 s = d < 0.0f ? -1.0f : 1.0f;
    f32 q[4];
    for (u32 i = 0; i < 4; i++) q[i] = (b[i] * s - a[i]) * t + a[i];
    f32 n = ((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3];
    if (n == 0.0f || n == INFINITY) {
        // The square of the length may have underflowed or overflowed f32: it is taken in f64.
        f64 wide = ((f64)q[0] * q[0] + (f64)q[1] * q[1]) + (f64)q[2] * q[2] + (f64)q[3] * q[3];
        for (u32 i = 0; i < 4; i++) out[i] = wide > 0.0 ? (f32)(q[i] / sqrt(wide)) : 0.0f;
        return out;
    }
    f32 k = n > 0.0f ? 1.0f / sqrtf(n) : 0.0f;
    for (u32 i = 0; i < 4; i++) out[i] = q[i] * k;
    return out;
}

void quat_pack(const f32 q[4], u32 bits, PackedQuat* out) {
    f32 n = ((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3];
    f32 unit[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    if (n > 0.0f && n < INFINITY) {
        f32 k = 1.0f / sqrtf(n);
        for (u32 i = 0; i < 4; i++) unit[i] = q[i] * k;
    } else {
        // The square of the length overflowed or underflowed f32: the length itself is taken in f64.
        f64 wide = ((f64)q[0] * q[0] + (f64)q[1] * q[1]) + (f64)q[2] * q[2] + (f64)q[3] * q[3];
        if (wide > 0.0 && wide < INFINITY)
            for (u32 i = 0; i < 4; i++) unit[i] = (f32)(q[i] / sqrt(wide));
    }
    QuatSmallest3 packed = quat_encode_smallest3(unit, bits);
    out->index = packed.index;
    memcpy(out->codes, packed.codes, sizeof out->codes);
}

f32* quat_unpack(f32 out[4], const PackedQuat* packed, u32 bits) {
    u32 mask = (1u << bits) - 1;
    QuatSmallest3 q;
    q.index = packed->index & 3;
    for (u32 i = 0; i < 3; i++) q.codes[i] = packed->codes[i] & mask;
    quat_decode_smallest3(&q, bits, out);
    return out;
}
