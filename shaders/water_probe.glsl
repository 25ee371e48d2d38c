#version 450
// water_probe: the water's wave field at points. One thread per point: the point's world (x, z)
// from the input's float4 (x, y, z, unused; y is ignored), the field of qv_water.glsl at the
// block's time into the output's float4 (height, then the unit normal x, y, z).
#include "qv_water.glsl"

#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std140) uniform _WaterProbeParams {
    QvWaterInput water;
    uint point_count;
    uint probe_pad[3];
};
layout(set = 1, binding = 32, std430) readonly buffer probe_points {
    vec4 points[];
};
layout(set = 1, binding = 64, std430) writeonly buffer probe_results {
    vec4 results[];
};

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= point_count) return;
    vec3 field = qv_water_field(water, points[i].xz);
    results[i] = vec4(field.x, qv_water_normal(field));
}
#endif
