// qv_grass.glsl: what the grass scatter programs share with their CPU twin (grass_scatter.cpp,
// grass_mesh.cpp): the two hash mixes, the truncating half float and the unorm and snorm packs of
// the candidate records. Products are 32-bit unsigned and wrap; every rounding is the twin's.
#ifndef QV_GRASS_GLSL
#define QV_GRASS_GLSL

#include "qv_cell_hash.glsl"

uint grass_hash_t(uint x) {
    x ^= x >> 17;
    x *= 0xED5AD4BBu;
    x ^= x >> 11;
    x *= 0xAC4C1B51u;
    x ^= x >> 15;
    x *= 0x31848BABu;
    x ^= x >> 14;
    return x;
}

// The second mix is the lattice hashes' own.
uint grass_hash_m(uint x) {
    return qv_hash_mix(x);
}

// Truncating float to half: flushes below the half range to signed zero, saturates to infinity;
// NaN packs as 0.
uint grass_half(float v) {
    if (isnan(v)) v = 0.0;
    uint bits = floatBitsToUint(v);
    uint sign = (bits >> 16) & 0x8000u;
    uint e = (bits >> 23) & 0xFFu;
    if (e <= 112u) return sign;
    if (e >= 143u) return sign | 0x7C00u;
    return sign | ((e - 112u) << 10) | ((bits >> 13) & 0x3FFu);
}

// floor(clamp(v, 0, 1) x 65535 + 0.5) of the exact product, as the twin computes it in double:
// the float product's guess is corrected by the sign of fused remainders (one rounding keeps the
// sign); NaN packs as 0.
uint grass_unorm16(float v) {
    float c = v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0;
    uint k = uint(c * 65535.0 + 0.5);
    if (fma(c, 65535.0, 0.5 - float(k)) < 0.0) k -= 1u;
    else if (k < 65535u && fma(c, 65535.0, 0.5 - float(k + 1u)) >= 0.0) k += 1u;
    return k;
}

// Truncated signed 16 bits of clamp(v, -1, 1) x 32767; NaN packs as 0.
uint grass_snorm16(float v) {
    float c = isnan(v) ? 0.0 : clamp(v, -1.0, 1.0);
    return uint(int(c * 32767.0)) & 0xFFFFu;
}

// A float's integer part as two's complement bits; NaN and values past the i32 range give 0.
uint grass_int_bits(float v) {
    return v > -2147483648.0 && v < 2147483648.0 ? uint(int(v)) : 0u;
}
#endif
