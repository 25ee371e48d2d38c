#version 450
// probe_sh_project: one group of 64 threads projects a scratch cube level of at most 16 x 16 per
// face onto the nine SH coefficients (qv_sh.glsl's order) of slot `slot` in the SH buffer. Each
// texel weighs its solid angle, (2 / n)^2 / (1 + u^2 + v^2)^(3/2), and the weights are scaled to
// sum to 4 pi, so a constant cube gives coefficient 0 = 4 pi x 0.2820948 x the colour and zero
// for the others. Threads sum every 64th texel, the group adds the sums in shared memory.
#extension GL_EXT_samplerless_texture_functions : require
#include "qv_cube.glsl"
#include "qv_sh.glsl"

#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std140) uniform _ProbeShParams {
    int face_size;
    int src_mip;
    int slot;
    int pad0;
};
layout(set = 2, binding = 32) uniform textureCube src_cube;
layout(set = 2, binding = 97) uniform sampler linear_sampler;
layout(set = 1, binding = 64, std430) buffer sh_out {
    vec4 coefficients[];
};

shared vec3 partial[64][9];
shared float partial_w[64];

void main() {
    uint lane = gl_LocalInvocationIndex;
    int n = face_size;
    uint count = uint(6 * n * n);
    vec3 sum[9];
    for (int k = 0; k < 9; k++) sum[k] = vec3(0.0);
    float wsum = 0.0;
    for (uint i = lane; i < count; i += 64u) {
        int f = int(i) / (n * n), t = int(i) % (n * n);
        vec2 st = (vec2(t % n, t / n) + 0.5) / float(n);
        vec3 d = qv_cube_direction(f, st);
        float uv2 = dot(d, d);  // 1 + u^2 + v^2
        float w = (4.0 / float(n * n)) / (uv2 * sqrt(uv2));
        d = normalize(d);
        vec3 c = textureLod(samplerCube(src_cube, linear_sampler), d, float(src_mip)).rgb * w;
        float y[9];
        qv_sh_basis(d, y);
        for (int k = 0; k < 9; k++) sum[k] += c * y[k];
        wsum += w;
    }
    for (int k = 0; k < 9; k++) partial[lane][k] = sum[k];
    partial_w[lane] = wsum;
    barrier();
    for (uint stride = 32u; stride > 0u; stride >>= 1) {
        if (lane < stride) {
            for (int k = 0; k < 9; k++) partial[lane][k] += partial[lane + stride][k];
            partial_w[lane] += partial_w[lane + stride];
        }
        barrier();
    }
    if (lane < 9u) {
        float norm = 4.0 * 3.14159265358979 / max(partial_w[0], 1e-20);
        coefficients[slot * 9 + int(lane)] = vec4(partial[0][lane] * norm, 0.0);
    }
}
#endif
