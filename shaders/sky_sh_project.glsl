#version 450
// sky_sh_project: the sky view LUT projected onto the nine real spherical harmonics of bands 0 to
// 2, one group of 64 threads. The LUT is read as a latitude-longitude map of the sky around the
// camera: texel (x, y) of W x H is azimuth 2 pi (x + 0.5) / W and elevation pi ((y + 0.5) / H
// - 0.5), direction (cos e cos a, sin e, cos e sin a) with y up; each texel weighs its solid
// angle cos e (2 pi / W) (pi / H). Each thread sums every 64th texel, the group adds the threads'
// sums in shared memory and thread k < 9 writes coefficient k (rgb, w 0) to sh_out.
#extension GL_EXT_samplerless_texture_functions : require
#include "qv_sh.glsl"

#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
layout(set = 2, binding = 32) uniform texture2D sky_view_lut;
layout(set = 1, binding = 64, std430) buffer sh_out {
    vec4 coefficients[9];
};

shared vec3 partial[64][9];

void main() {
    uint lane = gl_LocalInvocationIndex;
    ivec2 size = textureSize(sky_view_lut, 0);
    uint count = uint(size.x * size.y);
    const float pi = 3.14159265358979;
    float cell = (2.0 * pi / float(size.x)) * (pi / float(size.y));
    vec3 sum[9];
    for (int k = 0; k < 9; k++) sum[k] = vec3(0.0);
    for (uint i = lane; i < count; i += 64u) {
        ivec2 t = ivec2(int(i) % size.x, int(i) / size.x);
        float a = 2.0 * pi * (float(t.x) + 0.5) / float(size.x);
        float e = pi * ((float(t.y) + 0.5) / float(size.y) - 0.5);
        vec3 d = vec3(cos(e) * cos(a), sin(e), cos(e) * sin(a));
        vec3 c = texelFetch(sky_view_lut, t, 0).rgb * (cos(e) * cell);
        float y[9];
        qv_sh_basis(d, y);
        for (int k = 0; k < 9; k++) sum[k] += c * y[k];
    }
    for (int k = 0; k < 9; k++) partial[lane][k] = sum[k];
    barrier();
    for (uint stride = 32u; stride > 0u; stride >>= 1) {
        if (lane < stride)
            for (int k = 0; k < 9; k++) partial[lane][k] += partial[lane + stride][k];
        barrier();
    }
    if (lane < 9u) coefficients[lane] = vec4(partial[0][lane], 0.0);
}
#endif
