// qv_gizmo_grid.glsl: the gizmo grid planes' block and shading. A grid lies in the local XZ plane
// of `model` (plane_tangent is its X axis, plane_normal its Y): lines every cell_size world units
// along both axes, every major_every-th one in major_color, background between them. Lines keep
// about one pixel of width at any distance (their width follows the screen-space rate of change
// of the plane coordinates) and the grid fades out from fade_distance / 2 to fade_distance from
// the eye (0 or less: no fade). Colours are linear.
#include "qv_gizmo.glsl"

layout(set = 0, binding = 0, std140) uniform _GridParams {
    mat4 model;
    mat4 view_proj[2];
    vec4 line_color;
    vec4 major_color;
    vec4 background;
    vec4 plane_origin;
    vec4 plane_normal;
    vec4 plane_tangent;
    vec4 camera_pos[2];
    float cell_size;
    float major_every;
    float fade_distance;
    float _pad0;
};

#ifdef QV_FRAGMENT
// Coverage (0-1) of the lines of spacing `step` at plane coordinates uv.
float gizmo_grid_lines(vec2 uv, float step) {
    vec2 g = uv / step;
    vec2 w = max(fwidth(g), vec2(1e-6));
    vec2 d = abs(fract(g - 0.5) - 0.5) / w;
    return 1.0 - min(min(d.x, d.y), 1.0);
}

vec4 gizmo_grid_shade(vec3 world) {
    vec3 rel = world - plane_origin.xyz;
    vec3 bitangent = cross(plane_tangent.xyz, plane_normal.xyz);
    vec2 uv = vec2(dot(rel, plane_tangent.xyz), dot(rel, bitangent));
    float minor = gizmo_grid_lines(uv, cell_size);
    float major = gizmo_grid_lines(uv, cell_size * max(major_every, 1.0));
    vec4 c = mix(background, line_color, minor * line_color.a);
    c = mix(c, major_color, major * major_color.a);
    c.a = max(background.a, max(minor * line_color.a, major * major_color.a));
    if (fade_distance > 0.0) {
        float dist = length(world - camera_pos[GIZMO_VIEW].xyz);
        c.a *= 1.0 - smoothstep(0.5 * fade_distance, fade_distance, dist);
    }
    return c;
}
#endif
