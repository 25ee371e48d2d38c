#version 450
// water: the water material, drawn on ordinary meshes as a transparent surface that writes its
// whole colour (blend ONE / ZERO: the refraction below it comes from the scene colour copy).
// The vertex stage lifts each vertex by the wave field of qv_water.glsl (_QvWaterInput) at its
// world (x, z); the fragment stage evaluates the field again for its normal, so a coarse mesh
// still shades every wave. Material words: extinction rgb (0-2), scattering rgb and the ambient
// scattering (4-7), smoothness (8), max_refraction_distance (9), foam_strength (10).
// - Detail: the detail texture ("qv_water_detail", water_detail.glsl) tiles every detail_tile
//   metres and scrolls by detail_scroll per second; its slopes (2 rg - 1) times detail_strength
//   add to the field's gradient. High quality adds a second, smaller and slower layer.
// - Reflection: a GGX surface of roughness 1 - smoothness and f0 0.02 under the scene's lights
//   and the sky's prefiltered environment (qv_light_loop.glsl, qv_ibl.glsl). Before the
//   environment, the reflected ray is marched across reflection_distance metres in
//   sample_count / 4 steps over the opaque depth; the first step behind a surface takes the scene
//   colour copy there instead. Under a jittered projection the steps start at a per-pixel
//   offset the temporal filter averages out.
// - Refraction: the scene colour copy where the ray refracted into the water (ratio 1 / 1.33)
//   meets the opaque depth, at most max_refraction_distance metres along it, times the
//   transmittance exp(-extinction x the path in the water); the light the water scatters back,
//   scattering x the ambient scattering x the scene's ambient x (1 - transmittance) / extinction,
//   adds to it. Without a depth, or over nothing drawn, the path is max_refraction_distance;
//   without a copy only the scattered light shows.
// - Foam: where the field's height over the amplitude sum, mapped to 0..1, rises past
//   foam_threshold (smoothstep over foam_softness), times the detail's foam pattern and
//   foam_strength f, a white diffuse surface covers the water: the refracted and reflected light
//   times 1 - f, plus f times the ambient, plus the lights on a surface of base colour f (the
//   glints stay whole on the foam).
// QV_RENDERER_GBUFFER: the gbuffer form (velocity of the lifted point under the previous camera,
// the surface record); with QV_RENDERER_TAAU the upscaler's form, whose reactive mask is 1 (the
// surface changes every frame). QV_MULTIVIEW: the scene copy and depth are layers of arrays.
#include "qv_standard.glsl"
#include "qv_water.glsl"
#ifdef QV_FRAGMENT
#extension GL_EXT_nonuniform_qualifier : require
#include "qv_shadows.glsl"
#include "qv_light_loop.glsl"
#include "qv_ibl.glsl"
#endif

layout(set = 0, binding = 5, std140) uniform _QvWaterInput {
    QvWaterInput water;
};

#ifdef QV_VERTEX
layout(location = 0) out vec3 v_world;
layout(location = 1) flat out uint v_material;
#ifdef QV_RENDERER_GBUFFER
layout(location = 2) out vec4 v_now;
layout(location = 3) out vec4 v_before;
#endif
void main() {
    QvStandardVertex v = qv_standard_vertex();
    vec3 world = v.world_position;
    world.y += qv_water_field(water, world.xz).x;
    gl_Position = scene[QV_VIEW].view_proj * vec4(world, 1.0);
    v_world = world;
    v_material = v.material_offset;
#ifdef QV_RENDERER_GBUFFER
    v_now = scene[QV_VIEW].camera_view_proj * vec4(world, 1.0);
    v_before = scene[QV_VIEW].prev_view_proj * vec4(world, 1.0);
#endif
}
#endif

#ifdef QV_FRAGMENT
layout(location = 0) in vec3 v_world;
layout(location = 1) flat in uint v_material;
#ifdef QV_RENDERER_GBUFFER
layout(location = 2) in vec4 v_now;
layout(location = 3) in vec4 v_before;
#endif
layout(location = 0) out vec4 out_color;
#include "qv_hdr_outputs.glsl"
layout(set = 0, binding = 97) uniform sampler linear;
#ifdef QV_MULTIVIEW
layout(set = 4, binding = 32) uniform texture2DArray qv_texture_arrays[];
vec3 water_scene_color(uint index, vec2 uv) {
    return textureLod(sampler2DArray(qv_texture_arrays[nonuniformEXT(index)], linear_clamp), vec3(uv, float(QV_VIEW)),
                      0.0).rgb;
}
float water_scene_depth(uint index, ivec2 texel) {
    return texelFetch(qv_texture_arrays[nonuniformEXT(index)], ivec3(texel, QV_VIEW), 0).r;
}
#else
vec3 water_scene_color(uint index, vec2 uv) {
    return textureLod(sampler2D(qv_textures[nonuniformEXT(index)], linear_clamp), uv, 0.0).rgb;
}
float water_scene_depth(uint index, ivec2 texel) {
    return texelFetch(qv_textures[nonuniformEXT(index)], texel, 0).r;
}
#endif

const uint WATER_NO_TEXTURE = 0xFFFFFFFFu;

vec4 water_detail(vec2 uv) {
    return texture(sampler2D(qv_textures[nonuniformEXT(water.detail_index)], linear), uv);
}

// A camera-relative point to the image: xy in 0..1 (top row 0), z its device depth.
vec3 water_project(vec3 rel) {
    vec4 c = scene[QV_VIEW].view_proj * vec4(rel + scene[QV_VIEW].camera_position, 1.0);
    vec3 ndc = c.xyz / c.w;
    return vec3(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5, ndc.z);
}

// The opaque depth under image point uv (device depth, reversed: larger is nearer; 0 where
// nothing was drawn, the far plane), or -1 without a depth.
float water_opaque_depth(vec2 uv) {
    uint index = scene[QV_VIEW].scene_depth_index;
    if (index == WATER_NO_TEXTURE) return -1.0;
    vec2 size = vec2(scene[QV_VIEW].render_width, scene[QV_VIEW].render_height);
    ivec2 texel = clamp(ivec2(uv * size), ivec2(0), ivec2(size) - 1);
    return water_scene_depth(index, texel);
}

// The camera-relative point at device depth z behind image point uv.
vec3 water_unproject(vec2 uv, float z) {
    vec4 p = scene[QV_VIEW].inv_view_proj_rotation * vec4(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, z, 1.0);
    return p.xyz / p.w;
}

bool water_on_image(vec3 p) {
    return all(greaterThanEqual(p.xy, vec2(0.0))) && all(lessThanEqual(p.xy, vec2(1.0))) && p.z > 0.0;
}

// The scene colour where the reflected ray from `rel` along r first passes behind the opaque
// depth within reflection_distance; false when it never does or leaves the image.
bool water_reflection_march(vec3 rel, vec3 r, out vec3 found) {
    uint copy = scene[QV_VIEW].scene_color_index;
    found = vec3(0.0);
    if (copy == WATER_NO_TEXTURE || scene[QV_VIEW].scene_depth_index == WATER_NO_TEXTURE) return false;
    uint steps = clamp(water.sample_count / 4u, 1u, 16u);
    float step_len = water.reflection_distance / float(steps);
    float start = 0.5;
    if (water.jittered != 0u)
        start = fract(52.9829189 * fract(dot(gl_FragCoord.xy, vec2(0.06711056, 0.00583715))));
    for (uint i = 0u; i < steps; i++) {
        vec3 p = water_project(rel + r * (step_len * (float(i) + start)));
        if (!water_on_image(p)) return false;
        float opaque = water_opaque_depth(p.xy);
        if (opaque > p.z) {
            found = water_scene_color(copy, p.xy);
            return true;
        }
    }
    return false;
}

void main() {
    uint m = v_material;
    vec3 extinction = max(vec3(material_words[m], material_words[m + 1u], material_words[m + 2u]), vec3(1e-4));
    vec3 scattering = vec3(material_words[m + 4u], material_words[m + 5u], material_words[m + 6u]);
    float ambient_scattering = material_words[m + 7u];
    float smoothness = clamp(material_words[m + 8u], 0.0, 1.0);
    float max_refraction = max(material_words[m + 9u], 0.0);
    float foam_strength = max(material_words[m + 10u], 0.0);

    vec3 field = qv_water_field(water, v_world.xz);
    vec2 gradient = field.yz;
    float foam_pattern = 1.0;
    if (water.detail_index != WATER_NO_TEXTURE) {
        vec2 uv = v_world.xz / water.detail_tile + water.detail_scroll * water.time;
        vec4 d = water_detail(uv);
        gradient += water.detail_strength * (d.rg * 2.0 - 1.0);
        foam_pattern = d.a;
        if (water.high_quality != 0u) {
            vec4 d2 = water_detail(uv.yx * 2.37 - water.detail_scroll.yx * (0.6 * water.time));
            gradient += (0.5 * water.detail_strength) * (d2.rg * 2.0 - 1.0);
            foam_pattern = max(foam_pattern, d2.a);
        }
    }
    vec3 n = normalize(vec3(-gradient.x, 1.0, -gradient.y));
    if (!gl_FrontFacing) n = -n;  // seen from below

    // Foam over the crests.
    float crest = water.amplitude_sum > 0.0 ? field.x / water.amplitude_sum * 0.5 + 0.5 : 0.0;
    float foam = smoothstep(water.foam_threshold, water.foam_threshold + max(water.foam_softness, 1e-4), crest);
    foam = clamp(foam * foam_pattern * foam_strength, 0.0, 1.0);

    // One surface for the lights: the water's glints, and the foam's white diffuse where it lies.
    QvSurface s = qv_standard_surface(vec3(foam), v_world, n);
    s.roughness = clamp(1.0 - smoothness, 0.02, 1.0);
    s.f0 = vec3(0.02);
    vec3 rel = v_world - scene[QV_VIEW].camera_position;
    vec3 lights = qv_direct_lights(s);

    // Reflection: the marched scene or the sky's environment.
    vec3 reflected = vec3(0.0);
    vec3 r = reflect(-s.v, s.n);
    vec3 mirrored;
    if (water_reflection_march(rel, r, mirrored)) {
        reflected += mirrored * qv_split_sum(s);
    } else if (ambient.cubemap_idx >= 0) {
        int cube = ambient.cubemap_idx;
        float last = float(textureQueryLevels(samplerCube(qv_cubes[nonuniformEXT(cube)], linear_clamp)) - 1);
        vec3 radiance = qv_environment_sample(cube, r, qv_roughness_lod(s.roughness, last)) * ambient.specular_intensity;
        reflected += radiance * qv_split_sum(s);
    }

    // Refraction: the path into the water to the opaque surface below, cut at max_refraction.
    vec3 t = refract(-s.v, s.n, 1.0 / 1.33);
    if (dot(t, t) < 1e-8) t = -s.v;
    vec3 here = water_project(rel);
    float path = max_refraction;
    float below = water_opaque_depth(here.xy);
    if (below > 0.0) path = min(distance(water_unproject(here.xy, below), rel), max_refraction);
    vec3 bent = water_project(rel + t * path);
    if (!water_on_image(bent)) bent = here;
    uint copy = scene[QV_VIEW].scene_color_index;
    vec3 behind = copy != WATER_NO_TEXTURE ? water_scene_color(copy, bent.xy) : vec3(0.0);
    vec3 transmittance = exp(-extinction * path);
    vec3 ambient_light = scene[QV_VIEW].ambient_color * scene[QV_VIEW].ambient_intensity;
    vec3 scattered = scattering * ambient_scattering * ambient_light * (1.0 - transmittance) / extinction;
    vec3 water_colour = behind * transmittance + scattered;

    // The foam covers the water and its reflection, lit by the ambient and (above) the lights.
    out_color = vec4((water_colour + reflected) * (1.0 - foam) + ambient_light * foam + lights, 1.0);
#ifdef QV_RENDERER_GBUFFER
    qv_hdr_write_surface(out_color, v_now, v_before, n, 1.0);
#endif
}
#endif
