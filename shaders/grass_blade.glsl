#version 450
// grass_blade: the procedural blades' material. No vertex data: instance i is blade candidate i of
// _GrassBladeInstances (24 bytes: x, ground y, z; q0 unorm16 with the height as a half; width and
// bend halves; the ground normal as two snorm16 octahedral words), vertex v (0..6) a point of its
// strip: pairs 0-1, 2-3, 4-5 at a third, two thirds and the whole of the way up less the tip's
// third, vertex 6 the tip. The blade faces the angle q0 x 2 pi, narrows to the tip, bends forward
// by "bend" x height at the tip and leans along "wind_dir" by "wind_strength", swaying over the
// scene's time at "wind_scroll_speed". The colour runs from "root_color" to "tip_color" up the
// blade, lit by the scene's directional lights through the ground normal (with "translucency" of
// the light from behind) plus the ambient term.
// GRASS_MOTION: the motion-vector form: rgb = this frame's unjittered NDC position minus the
// previous view's of the same point, a = 1. The scene block carries no previous time, so the
// blade's sway within the frame step is not in it; the camera's movement is.
// Material words: "wind_dir" 0-2, "wind_strength" 3, "wind_scroll_speed" 4, "root_color" 5-7,
// "tip_color" 8-10, "translucency" 11.
#include "qv_grass_material.glsl"

#ifdef GRASS_VERTEX
layout(set = 1, binding = 32, scalar) readonly buffer _GrassBladeInstances {
    uint blade_words[];
};
layout(location = 0) out float v_up;
layout(location = 1) out vec3 v_normal;
#ifdef GRASS_MOTION
layout(location = 2) out vec4 v_now;
layout(location = 3) out vec4 v_before;
#endif

vec3 grass_oct_decode(uint w) {
    vec2 o = vec2(float(int(w << 16) >> 16), float(int(w) >> 16)) / 32767.0;
    vec3 n = vec3(o, 1.0 - abs(o.x) - abs(o.y));
    if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
    return normalize(n);
}

void main() {
    uint m = material_offset;
    uint at = uint(gl_InstanceIndex) * 6u;
    vec3 root = vec3(uintBitsToFloat(blade_words[at]), uintBitsToFloat(blade_words[at + 1u]),
                     uintBitsToFloat(blade_words[at + 2u]));
    uint w3 = blade_words[at + 3u];
    float q0 = float(w3 & 0xFFFFu) / 65535.0;
    float height = unpackHalf2x16(w3).y;
    vec2 width_bend = unpackHalf2x16(blade_words[at + 4u]);
    vec3 normal = grass_oct_decode(blade_words[at + 5u]);
    uint v = uint(gl_VertexIndex);
    float t = v >= 6u ? 1.0 : float(v >> 1) / 3.0;
    float side = v >= 6u ? 0.0 : ((v & 1u) != 0u ? 0.5 : -0.5);
    float angle = q0 * 6.2831853;
    vec3 facing = vec3(cos(angle), 0.0, sin(angle));
    vec3 across = vec3(-facing.z, 0.0, facing.x);
    vec3 wind_dir = grass_words3(m);
    float sway = material_words[m + 3u] *
                 (0.75 + 0.25 * sin(scene[QV_VIEW].time * material_words[m + 4u] + dot(root.xz, wind_dir.xz) * 0.35));
    vec3 lean = (facing * width_bend.y + wind_dir * sway) * (t * t * height);
    vec3 world = root + vec3(0.0, height * t, 0.0) + across * (side * width_bend.x * (1.0 - t)) + lean;
    gl_Position = scene[QV_VIEW].view_proj * vec4(world, 1.0);
    v_up = t;
    v_normal = normal;
#ifdef GRASS_MOTION
    v_now = scene[QV_VIEW].camera_view_proj * vec4(world, 1.0);
    v_before = scene[QV_VIEW].prev_view_proj * vec4(world, 1.0);
#endif
}
#endif

#ifdef GRASS_FRAGMENT
layout(location = 0) in float v_up;
layout(location = 1) in vec3 v_normal;
#ifdef GRASS_MOTION
layout(location = 2) in vec4 v_now;
layout(location = 3) in vec4 v_before;
layout(location = 0) out vec4 out_motion;
void main() {
    out_motion = grass_motion(v_now, v_before);
}
#else
layout(location = 0) out vec4 out_color;
void main() {
    uint m = material_offset;
    vec3 base = mix(grass_words3(m + 5u), grass_words3(m + 8u), clamp(v_up, 0.0, 1.0));
    float translucency = material_words[m + 11u];
    vec3 n = normalize(v_normal);
    vec3 lit = scene[QV_VIEW].ambient_color * scene[QV_VIEW].ambient_intensity * base;
    for (uint i = 0u; i < min(scene[QV_VIEW].light_count, 4u); i++) {
        QvDirectionalLight l = scene[QV_VIEW].lights[i];
        float front = max(dot(n, -l.direction.xyz), 0.0), back = max(dot(n, l.direction.xyz), 0.0);
        lit += base * l.color * l.intensity * (front + translucency * back);
    }
    out_color = vec4(lit, 1.0);
}
#endif
#endif
