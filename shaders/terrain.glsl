#version 450
// terrain: the terrain chunks' material. The base colour blends the chunk's layers by their
// splatmap weights (layer k takes channel k % 4 of splatmap k / 4; without a splatmap the first
// layer alone), each layer's albedo tiled "layer_uv_scales" times per world unit; a chunk without
// layers is mid grey. It is lit by the scene's directional lights (Lambert) plus the ambient term.
// QV_RENDERER_GBUFFER makes the gbuffer form: besides the colour, the screen velocity (the ground
// stands still, so it is the camera's: this frame's unjittered NDC position minus the previous
// frame's) and the surface record (the folded normal, 0, 1). With QV_RENDERER_TAAU too, the
// temporal upscaler's form: velocity, the normal alone, device depth, a reactive mask of 0 (the
// ground is opaque) and the opaque colour. QV_MULTIVIEW: every view of the pass from one draw.
#include "qv_terrain.glsl"
#ifdef TERRAIN_VERTEX
layout(location = 0) out vec3 v_world;
#ifdef QV_RENDERER_GBUFFER
layout(location = 1) out vec4 v_now;
layout(location = 2) out vec4 v_before;
#endif
void main() {
    vec3 p = terrain_vertex_world();
    v_world = p;
    gl_Position = scene[QV_VIEW].view_proj * vec4(p, 1.0);
#ifdef QV_RENDERER_GBUFFER
    v_now = scene[QV_VIEW].camera_view_proj * vec4(p, 1.0);
    v_before = scene[QV_VIEW].prev_view_proj * vec4(p, 1.0);
#endif
}
#endif
#ifdef TERRAIN_FRAGMENT
layout(set = 0, binding = 97) uniform sampler linear_wrap;
layout(location = 0) in vec3 v_world;
#ifdef QV_RENDERER_GBUFFER
layout(location = 1) in vec4 v_now;
layout(location = 2) in vec4 v_before;
#endif
layout(location = 0) out vec4 out_color;
#include "qv_hdr_outputs.glsl"

vec3 terrain_base_color() {
    uint layers = min(terrain_uword(9u), 8u), splats = min(terrain_uword(8u), 8u);
    if (layers == 0u) return vec3(0.5);
    vec2 size = vec2(terrain_word(1u), terrain_word(2u));
    vec2 uv = (v_world.xz - vec2(terrain_word(3u), terrain_word(4u))) / size;
    vec3 sum = vec3(0.0);
    float total = 0.0;
    for (uint k = 0u; k < layers; k++) {
        float w = k == 0u ? 1.0 : 0.0;
        if (k / 4u < splats) {
            vec4 s = texture(sampler2D(qv_textures[nonuniformEXT(terrain_uword(18u + k / 4u))], linear_clamp), uv);
            w = s[k % 4u];
        }
        if (w <= 0.0) continue;
        vec2 tiled = v_world.xz * terrain_word(10u + k);
        sum += w * texture(sampler2D(qv_textures[nonuniformEXT(terrain_uword(26u + k))], linear_wrap), tiled).rgb;
        total += w;
    }
    return total > 0.0 ? sum / total : vec3(0.5);
}

void main() {
    vec3 n = terrain_normal(v_world.xz);
    vec3 base = terrain_base_color();
    vec3 lit = scene[QV_VIEW].ambient_color * scene[QV_VIEW].ambient_intensity * base;
    for (uint i = 0u; i < min(scene[QV_VIEW].light_count, 4u); i++) {
        QvDirectionalLight l = scene[QV_VIEW].lights[i];
        lit += base * l.color * l.intensity * max(dot(n, -l.direction.xyz), 0.0);
    }
    out_color = vec4(lit, 1.0);
#ifdef QV_RENDERER_GBUFFER
    qv_hdr_write_surface(out_color, v_now, v_before, n, 0.0);
#endif
}
#endif
