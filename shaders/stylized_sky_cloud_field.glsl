#version 450
// stylized_sky_cloud_field: the cloud field, 256 x 512. Rows 0-255 are the inner window (ti
// metres a texel from field_inner's origin), rows 256-511 the outer one (to metres a texel from
// field_outer's origin); x runs with world x, y with world z. Each texel holds, at its centre's
// world point: r the cumulus alpha, g the cirrus alpha before its opacity, b the cumulus's
// sun-ward clearing (1 minus 0.6 x the mean cumulus alpha two, four and six texels toward the sun),
// a 1.

#include "qv_stylized_sky.glsl"

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _Params {
    QvStylizedSky sky;
    vec4 texels;
    int size;
};
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D out_field;

void main() {
    ivec2 id = ivec2(gl_GlobalInvocationID.xy);
    if (id.x >= size || id.y >= 2 * size) return;
    bool outer = id.y >= size;
    vec2 origin = outer ? sky.field_outer.xy : sky.field_inner.xy;
    float t = outer ? texels.y : texels.x;
    vec2 xz = origin + (vec2(id.x, outer ? id.y - size : id.y) + 0.5) * t;
    float l = length(sky.sun_dir.xz);
    vec2 toward = l > 1e-6 ? sky.sun_dir.xz / l : vec2(0.0);
    float shade = 0.0;
    for (int k = 1; k <= 3; k++) shade += qv_ss_cumulus(sky, xz + toward * (2.0 * float(k) * t));
    imageStore(out_field, id, vec4(qv_ss_cumulus(sky, xz), qv_ss_cirrus(sky, xz), 1.0 - 0.2 * shade, 1.0));
}
#endif
