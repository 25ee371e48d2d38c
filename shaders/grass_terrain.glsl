#version 450
// grass_terrain: the mesh kinds' built-in material. Vertex v of the draw is packed vertex v of
// _GrassVertices (two words: a 10:10:10 position in the kind's box "pos_min" + "pos_extent", the
// texture coordinate as two halves); instance i is record i of _GrassInstances (x and z as floats,
// the angle as unorm16 of a turn with the scale as a half above it, the ground height). The mesh
// turns about the vertical by the angle, scales, and stands on the ground point; its top sways
// along +x by "wind_response" times its height above the origin over the scene's time. The
// colour is "albedo" times a ramp from "root_color" at the box's floor to "tip_color" at its top,
// cut out below "alpha_cutoff", lit by the scene's directional lights (facing up) plus ambient.
// GRASS_MOTION: the motion-vector form (the same cut-out): rgb = this frame's unjittered NDC
// position minus the previous view's of the same point, a = 1; the sway between frames is not in
// it (the scene block carries no previous time).
// Material words: "heightmap" 0, "pos_min" 1-3, "pos_extent" 4-6, "height_world_origin" 7-8,
// "height_world_size" 9-10, "height_scale" 11, "height_base" 12, "wind_response" 13, "albedo" 14,
// "alpha_cutoff" 15, "root_color" 16-18, "tip_color" 19-21.
#include "qv_grass_material.glsl"

#ifdef GRASS_VERTEX
layout(set = 1, binding = 32, scalar) readonly buffer _GrassVertices {
    uint vertex_words[];
};
layout(set = 1, binding = 33, scalar) readonly buffer _GrassInstances {
    uint instance_words[];
};
layout(location = 0) out vec2 v_uv;
layout(location = 1) out float v_up;
#ifdef GRASS_MOTION
layout(location = 2) out vec4 v_now;
layout(location = 3) out vec4 v_before;
#endif

void main() {
    uint m = material_offset;
    uint pv = vertex_words[uint(gl_VertexIndex) * 2u];
    vec3 unit = vec3(float(pv & 1023u), float((pv >> 10) & 1023u), float((pv >> 20) & 1023u)) / 1023.0;
    vec3 local = grass_words3(m + 1u) + unit * grass_words3(m + 4u);
    uint at = uint(gl_InstanceIndex) * 4u;
    uint w2 = instance_words[at + 2u];
    float angle = float(w2 & 0xFFFFu) / 65535.0 * 6.2831853;
    float scale = unpackHalf2x16(w2).y;
    vec3 ground = vec3(uintBitsToFloat(instance_words[at]), uintBitsToFloat(instance_words[at + 3u]),
                       uintBitsToFloat(instance_words[at + 1u]));
    float c = cos(angle), s = sin(angle);
    vec3 p = local * scale;
    vec3 turned = vec3(c * p.x - s * p.z, p.y, s * p.x + c * p.z);
    float sway = material_words[m + 13u] * max(turned.y, 0.0) * sin(scene[QV_VIEW].time * 1.7 + ground.x * 0.3);
    vec3 world = ground + turned + vec3(sway, 0.0, 0.0);
    gl_Position = scene[QV_VIEW].view_proj * vec4(world, 1.0);
    v_uv = unpackHalf2x16(vertex_words[uint(gl_VertexIndex) * 2u + 1u]);
    v_up = unit.y;
#ifdef GRASS_MOTION
    v_now = scene[QV_VIEW].camera_view_proj * vec4(world, 1.0);
    v_before = scene[QV_VIEW].prev_view_proj * vec4(world, 1.0);
#endif
}
#endif

#ifdef GRASS_FRAGMENT
layout(set = 2, binding = 32) uniform texture2D qv_textures[];
layout(set = 0, binding = 96) uniform sampler linear;
layout(location = 0) in vec2 v_uv;
layout(location = 1) in float v_up;
#ifdef GRASS_MOTION
layout(location = 2) in vec4 v_now;
layout(location = 3) in vec4 v_before;
layout(location = 0) out vec4 out_motion;
#else
layout(location = 0) out vec4 out_color;
#endif

void main() {
    uint m = material_offset;
    vec4 albedo = texture(sampler2D(qv_textures[nonuniformEXT(floatBitsToUint(material_words[m + 14u]))], linear), v_uv);
    if (albedo.a < material_words[m + 15u]) discard;
#ifdef GRASS_MOTION
    out_motion = grass_motion(v_now, v_before);
#else
    vec3 base = albedo.rgb * mix(grass_words3(m + 16u), grass_words3(m + 19u), clamp(v_up, 0.0, 1.0));
    vec3 lit = scene[QV_VIEW].ambient_color * scene[QV_VIEW].ambient_intensity * base;
    for (uint i = 0u; i < min(scene[QV_VIEW].light_count, 4u); i++) {
        QvDirectionalLight l = scene[QV_VIEW].lights[i];
        lit += base * l.color * l.intensity * max(-l.direction.y, 0.0);
    }
    out_color = vec4(lit, 1.0);
#endif
}
#endif
