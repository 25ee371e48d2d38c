#version 450
// cluster_light_bounds: one view-space bounding sphere per light slot (centre, radius; radius -1
// for an empty slot). Points and rects use their range sphere; a spot uses the smaller sphere
// around its cone: for a narrow cone (cos >= 1/sqrt 2) the sphere through the apex and the cap
// rim, else the cap's circle around the apex's far point.
// Light records: row 0 position and radius (negative for spots and rects), row 1 colour, row 2
// axis / d and 1 + cos(outer) / d for spots, or a rect's direction and a negative extension index.

#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std140) uniform _ClusterLightBoundsParams {
    mat4 view_matrix;
    int light_count;
};
layout(set = 1, binding = 32, std430) readonly buffer light_buf {
    vec4 light_rows[];
};
layout(set = 1, binding = 64, std430) buffer light_bounds {
    vec4 bounds[];
};

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= uint(light_count)) return;
    vec4 row0 = light_rows[i * 3u];
    vec4 row2 = light_rows[i * 3u + 2u];
    float range = abs(row0.w);
    if (!(range > 0.0)) {
        bounds[i] = vec4(0.0, 0.0, 0.0, -1.0);
        return;
    }
    vec3 centre = row0.xyz;
    float radius = range;
    float axis_len = length(row2.xyz);
    if (row2.w > 0.0 && axis_len > 0.0) {
        vec3 axis = row2.xyz / axis_len;
        float cos_outer = clamp((row2.w - 1.0) / axis_len, 0.0, 1.0);
        if (cos_outer >= 0.70710677) {
            radius = range * 0.5 / cos_outer;
            centre = row0.xyz + axis * radius;
        } else {
            radius = range * sqrt(max(1.0 - cos_outer * cos_outer, 0.0));
            centre = row0.xyz + axis * range * cos_outer;
        }
    }
    bounds[i] = vec4((view_matrix * vec4(centre, 1.0)).xyz, radius);
}
#endif
