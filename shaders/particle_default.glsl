#version 450
// default: the default particle material's quads. No vertex data: vertex v of the indirect draw
// is corner (0, 1, 2, 2, 1, 3)[v mod 6] of visible particle v / 6, corners (-1, +1), (+1, +1),
// (-1, -1), (+1, -1) with texture coordinates (0, 0), (1, 0), (0, 1), (1, 1). The quad spans the
// particle's size along its own axes, or the view's camera axes when its right axis is zero,
// turned by its angle in its plane and moved by its z offset toward the camera. The pixel is the
// "albedo" texture (or, without one, a soft disc: opaque to 0.3 from the centre, fading out by 0.5,
// discarded past it) times "tint" and the particle colour, faded near opaque surfaces by
// "soft_fade" (view distance, from the scene depth when the view has it; the multiview form reads
// its own view's layer), written premultiplied:
// "emissive" brightens it, "additive" 1 adds it without covering what lies behind.
// Material words at material_offset: "tint" 0-3, "emissive" 4, "albedo" 5, "additive" 57,
// "soft_fade" 71.
// The fog forms (QV_PARTICLE_FOG: "default_fog"; with QV_PARTICLE_CLOUDS: "default_fog_clouds")
// read the renderer's scene block (binding 1, since _RenderParams holds 0) and _QvLighting. Their
// vertex stage evaluates at each corner the aerial perspective and the fog together (F: rgb the
// light they add, a what they let through) and the fog alone (G); the pixel keeps F.a of its
// light and gains its coverage times F.rgb. With the clouds the clouds' texel at the pixel (rgb
// their light, a their transmittance T) sits between the air and the fog: the particle keeps
// F.a T, and gains T F.rgb + (1 - T) G.rgb + G.a times the clouds' light.
#extension GL_EXT_nonuniform_qualifier : require
#ifdef QV_PARTICLE_FOG
#define QV_SCENE_BINDING 1
#include "qv_scene.glsl"
#include "qv_shadows.glsl"
layout(set = 0, binding = 97) uniform sampler linear_clamp;
#include "qv_aerial.glsl"
#include "qv_fog.glsl"
#define PARTICLE_VIEW QV_VIEW
#else
#ifdef QV_MULTIVIEW
#extension GL_EXT_multiview : require
#define PARTICLE_VIEW gl_ViewIndex
#else
#define PARTICLE_VIEW 0
#endif
#ifdef QV_FRAGMENT
layout(set = 2, binding = 32) uniform texture2D qv_textures[];
#endif
#endif

struct ParticleRenderParams {
    mat4 view_proj;
    vec3 camera_right;
    float near_plane;
    vec3 camera_up;
    float far_plane;
    uint scene_depth_idx;
    uint _pad0;
    vec2 inv_viewport;
};
layout(set = 0, binding = 0, std140) uniform _RenderParams {
    ParticleRenderParams views[2];
};
layout(push_constant) uniform _Root {
    uint material_offset;
};
layout(set = 1, binding = 34, std430) readonly buffer materials_buffer {
    uint materials[];
};

#ifdef QV_VERTEX
layout(set = 1, binding = 32, std430) readonly buffer visible_indices_buffer {
    uint visible_indices[];
};
layout(set = 1, binding = 33, std430) readonly buffer particles_buffer {
    uint particles[];
};
layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec4 v_color;
#ifdef QV_PARTICLE_FOG
layout(location = 2) out vec4 v_fog;       // F: aerial perspective and fog
layout(location = 3) out vec4 v_fog_only;  // G: the fog alone
#endif

void main() {
    const uint corners[6] = uint[6](0u, 1u, 2u, 2u, 1u, 3u);
    const vec2 offsets[4] = vec2[4](vec2(-1.0, 1.0), vec2(1.0, 1.0), vec2(-1.0, -1.0), vec2(1.0, -1.0));
    const vec2 uvs[4] = vec2[4](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0), vec2(1.0, 1.0));
    uint v = uint(gl_VertexIndex);
    uint index = visible_indices[v / 6u];
    uint k = corners[v % 6u];
    uint base = index * 28u;
    ParticleRenderParams view = views[PARTICLE_VIEW];
    vec3 pos = uintBitsToFloat(uvec3(particles[base], particles[base + 1u], particles[base + 2u]));
    vec3 r = uintBitsToFloat(uvec3(particles[base + 12u], particles[base + 13u], particles[base + 14u]));
    vec3 u = uintBitsToFloat(uvec3(particles[base + 16u], particles[base + 17u], particles[base + 18u]));
    if (dot(r, r) < 1e-6) {
        r = view.camera_right;
        u = view.camera_up;
    }
    float size = uintBitsToFloat(particles[base + 5u]), angle = uintBitsToFloat(particles[base + 19u]);
    float z_offset = uintBitsToFloat(particles[base + 20u]);
    vec2 c = offsets[k];
    float cs = cos(angle), sn = sin(angle);
    vec2 p = size * vec2(c.x * cs - c.y * sn, c.x * sn + c.y * cs);
    vec3 world = pos + p.x * r + p.y * u;
    if (z_offset != 0.0) world += z_offset * normalize(cross(view.camera_right, view.camera_up));
    gl_Position = view.view_proj * vec4(world, 1.0);
    v_uv = uvs[k];
    v_color = unpackUnorm4x8(particles[base + 11u]);
#ifdef QV_PARTICLE_FOG
    // The corner's pixel position; device y is up, the top row is pixel y 0.
    vec2 ndc = gl_Position.xy / max(abs(gl_Position.w), 1e-6) * sign(gl_Position.w);
    vec2 frag = vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5) *
                vec2(scene[QV_VIEW].render_width, scene[QV_VIEW].render_height);
    vec4 air = qv_aerial_eval(world, frag);
    vec4 f = qv_fog_eval(world, frag);
    v_fog = vec4(air.rgb * f.a + f.rgb, air.a * f.a);
    v_fog_only = f;
#endif
}
#endif

#ifdef QV_FRAGMENT
#ifdef QV_MULTIVIEW
// The layered scene depth's table (the layout both forms share carries it).
layout(set = 4, binding = 32) uniform texture2DArray qv_texture_arrays[];
#endif
layout(set = 0, binding = 96) uniform sampler linear;
layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_color;
#ifdef QV_PARTICLE_FOG
layout(location = 2) in vec4 v_fog;
layout(location = 3) in vec4 v_fog_only;
#endif
layout(location = 0) out vec4 out_color;

float word(uint w) {
    return uintBitsToFloat(materials[material_offset + w]);
}
// View distance of a device depth under the renderer's projection.
float linear_depth(float z, float n, float f) {
    return f * n / max(z * (f - n) - n, 1e-6);
}

void main() {
    vec4 tint = vec4(word(0u), word(1u), word(2u), word(3u));
    uint albedo = materials[material_offset + 5u];
    vec4 texel;
    if (albedo != 0xFFFFFFFFu) {
        texel = texture(sampler2D(qv_textures[nonuniformEXT(albedo)], linear), v_uv);
    } else {
        float d = length(v_uv - vec2(0.5));
        if (d > 0.5) discard;
        float s = clamp((d - 0.3) * 5.0, 0.0, 1.0);
        texel = vec4(1.0, 1.0, 1.0, 1.0 - s * s * (3.0 - 2.0 * s));
    }
    float alpha = tint.a * v_color.a * texel.a;
    ParticleRenderParams view = views[PARTICLE_VIEW];
    float soft = word(71u);
    if (soft > 0.0 && view.scene_depth_idx != 0xFFFFFFFFu) {
        vec2 at = gl_FragCoord.xy * view.inv_viewport;
#ifdef QV_MULTIVIEW
        float scene_z = textureLod(sampler2DArray(qv_texture_arrays[nonuniformEXT(view.scene_depth_idx)], linear),
                                   vec3(at, float(PARTICLE_VIEW)), 0.0).r;
#else
        float scene_z = textureLod(sampler2D(qv_textures[nonuniformEXT(view.scene_depth_idx)], linear), at, 0.0).r;
#endif
        float n = view.near_plane, f = view.far_plane;
        alpha *= clamp((linear_depth(scene_z, n, f) - linear_depth(gl_FragCoord.z, n, f)) / soft, 0.0, 1.0);
    }
    vec3 rgb = tint.rgb * v_color.rgb * texel.rgb * alpha * (1.0 + word(4u));
    float a = alpha * (1.0 - clamp(word(57u), 0.0, 1.0));
#if defined(QV_PARTICLE_CLOUDS)
    vec4 k = qv_clouds_eval(gl_FragCoord.xy);
    rgb = rgb * v_fog.a * k.a + a * (k.a * v_fog.rgb + (1.0 - k.a) * v_fog_only.rgb + k.rgb * v_fog_only.a);
#elif defined(QV_PARTICLE_FOG)
    rgb = rgb * v_fog.a + a * v_fog.rgb;
#endif
    out_color = vec4(rgb, a);
}
#endif
