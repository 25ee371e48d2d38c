// qv_transform.glsl: the packed transform of instances and instance batches (6 words: position
// as three floats, snorm16 quaternion x y z with w rebuilt as the non-negative root, half scale),
// decoded with the same operations as the CPU unpack so both give the same bits.
#ifndef QV_TRANSFORM_GLSL
#define QV_TRANSFORM_GLSL

float qv_snorm16(uint w, uint shift) {
    return max(float(int(w << (16u - shift)) >> 16) / 32767.0, -1.0);
}

void qv_transform_unpack(uvec3 position_bits, uint w3, uint w4, uint w5, out vec3 pos, out vec4 q, out vec3 s) {
    pos = uintBitsToFloat(position_bits);
    vec3 xyz = vec3(qv_snorm16(w3, 0u), qv_snorm16(w3, 16u), qv_snorm16(w4, 16u));
    // Summed in the CPU's order, each product rounded, so no fused multiply-add can change a bit.
    precise float d = xyz.x * xyz.x + xyz.y * xyz.y + xyz.z * xyz.z;
    q = vec4(xyz, sqrt(d < 1.0 ? 1.0 - d : 0.0));
    s = vec3(unpackHalf2x16(w4 & 0xFFFFu).x, unpackHalf2x16(w5));
}

#endif
