#version 450
// fog_froxel: the height fog's froxel volume. One thread per screen tile walks the tile's view ray
// (through the tile centre, moved by the frame's jitter) slice by slice and stores, for each
// slice, what the fog between the camera and that slice's depth does to light: rgb the sunlight
// it scatters toward the eye (exposed, tinted by the albedo), a the transmittance.
//
// Design: slice z holds the integral up to slice coordinate (z + jitter.z) / slices, so with the
// jitter's mean of one half a texel's centre is its value and the lit shaders read it trilinearly
// at their own slice coordinate. Each step from one slice depth to the next takes the exact
// optical depth tau of its segment (qv_fog_medium.glsl) and adds T (1 - e^-tau) phase E vis, with
// the scattering equal to the extinction (the albedo is folded into E), which is the exact
// integral for light constant along the segment: a fog of constant density matches the CPU
// integral whatever the slice count. vis is the sun's visibility at the segment's middle from the
// first cascade holding it: one depth compare of the nearest texel, the point lifted two texels
// toward the sun (no filter: the slices' integration and the jittered history smooth it);
// along the ray the cascade and re-projection positions are stepped linearly in t.
// Steps past the farthest scene depth seen at the tile's corners and centre add nothing. With
// temporal reuse the froxel's centre is re-projected into the previous frame (its view-projection,
// its slice encode) and the stored history blended in by prev_encode.w; points outside it keep
// the frame's own value. The pass writes this frame's history texture only; the volume the lit
// shaders read is copied from it.
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_fog_medium.glsl"
#include "qv_render_index.glsl"

layout(set = 0, binding = 0, scalar) uniform _FogFroxelParams {
    mat4 inv_view_proj_rot;
    mat4 prev_view_proj;
    mat4 shadow_view_proj[4];
    vec4 shadow_rect[4];
    vec4 shadow_texel;
    vec4 decode;
    vec4 prev_encode;
    vec3 camera_pos;
    float near_plane;
    vec3 prev_camera_pos;
    float start_distance;
    vec3 camera_forward;
    float depth_a;
    vec3 sun_toward;
    float depth_b;
    vec3 sun_illuminance;
    float sigma;
    vec3 jitter;
    float base_height;
    float falloff;
    float anisotropy;
    int shadow_count;
    int has_depth;
    ivec4 dims;
};
layout(set = 0, binding = 64, rgba16f) uniform writeonly image3D out_history;
layout(set = 2, binding = 32) uniform texture3D history;
layout(set = 2, binding = 33) uniform texture2D depth_tex;
layout(set = 2, binding = 34) uniform texture2D shadow_atlas;
layout(set = 2, binding = 97) uniform sampler linear_clamp_history;

// Points along the tile's ray are camera + dir t, so each cascade's clip position is linear in t
// (the cascades' projections are affine, so w stays positive). Per thread, each cascade gets the
// span [enter, leave] of t inside its box (|x|, |y| <= w, 0 <= z <= w: six half-lines) and its
// clip position turned into atlas texels (x, y) and depth (z) over w, with origin and step in t;
// the walk then takes, for each point, the first cascade whose span holds it and reads one texel.
vec4 cascade_origin[4], cascade_step[4];
vec2 cascade_span[4];
ivec4 cascade_texels[4];  // the cascade's texels in the atlas: lowest x, y and highest x, y

// Narrows span to where a + b t <= 0.
void cascade_cut(float a, float b, inout vec2 span) {
    if (b > 0.0) span.y = min(span.y, -a / b);
    else if (b < 0.0) span.x = max(span.x, -a / b);
    else if (a > 0.0) span = vec2(1.0, 0.0);
}

void cascade_setup(int c, vec3 dir, vec2 atlas) {
    vec4 o = shadow_view_proj[c] * vec4(camera_pos + sun_toward * (2.0 * shadow_texel[c]), 1.0);
    vec4 s = shadow_view_proj[c] * vec4(dir, 0.0);
    vec2 span = vec2(0.0, 1e30);
    cascade_cut(o.x - o.w, s.x - s.w, span);
    cascade_cut(-o.x - o.w, -s.x - s.w, span);
    cascade_cut(o.y - o.w, s.y - s.w, span);
    cascade_cut(-o.y - o.w, -s.y - s.w, span);
    cascade_cut(-o.z, -s.z, span);
    cascade_cut(o.z - o.w, s.z - s.w, span);
    cascade_span[c] = span;
    // Texel x = lo.x + (x / w * 0.5 + 0.5) size.x, y = lo.y + (0.5 - y / w * 0.5) size.y.
    vec2 lo = shadow_rect[c].xy * atlas, size = shadow_rect[c].zw * atlas;
    mat4 to_texels = mat4(0.5 * size.x, 0.0, 0.0, 0.0, 0.0, -0.5 * size.y, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0,
                          lo.x + 0.5 * size.x, lo.y + 0.5 * size.y, 0.0, 1.0);
    cascade_origin[c] = to_texels * o;
    cascade_step[c] = to_texels * s;
    cascade_texels[c] = ivec4(ivec2(lo), ivec2(lo + size) - 1);
}

// 1 lit, 0 shadowed; 1 outside every cascade. The cascades are visited at constant indices (the
// loop unrolls, so their spans and forms stay in registers), the last first so the first that
// holds the point is the one kept.
float sun_visibility(float t) {
    vec4 origin = vec4(0.0), step = vec4(0.0);
    ivec4 texels = ivec4(0);
    bool found = false;
    for (int c = 3; c >= 0; c--) {
        if (c >= shadow_count) continue;
        if (t >= cascade_span[c].x && t <= cascade_span[c].y) {
            origin = cascade_origin[c];
            step = cascade_step[c];
            texels = cascade_texels[c];
            found = true;
        }
    }
    if (!found) return 1.0;
    vec4 clip = origin + step * t;
    vec3 q = clip.xyz / clip.w;
    return texelFetch(shadow_atlas, clamp(ivec2(q.xy), texels.xy, texels.zw), 0).r > q.z ? 0.0 : 1.0;
}

// The farthest view depth of the scene at the tile's corners and centre (1e30 where the far
// plane shows, or without a depth).
float tile_scene_depth(ivec2 tile) {
    if (has_depth == 0) return 1e30;
    ivec2 size = textureSize(depth_tex, 0);
    vec2 lo = vec2(tile) / vec2(dims.xy) * vec2(size), hi = vec2(tile + 1) / vec2(dims.xy) * vec2(size);
    vec2 points[5] = vec2[5](lo, vec2(hi.x, lo.y), vec2(lo.x, hi.y), hi, (lo + hi) * 0.5);
    float nearest_device = 1.0;
    for (int i = 0; i < 5; i++) {
        ivec2 p = clamp(ivec2(points[i]), ivec2(0), size - 1);
        nearest_device = min(nearest_device, texelFetch(depth_tex, p, 0).r);
    }
    // The reversed depth: 0 is the far plane.
    return nearest_device <= 0.0 ? 1e30 : depth_a / (nearest_device + depth_b);
}

void main() {
    ivec2 id = ivec2(gl_GlobalInvocationID.xy);
    if (id.x >= dims.x || id.y >= dims.y) return;
    vec2 uv = (vec2(id) + 0.5 + jitter.xy) / vec2(dims.xy);
    vec4 p = inv_view_proj_rot * vec4(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, 1.0, 1.0);
    vec3 dir = normalize(p.xyz / p.w);
    float along = max(dot(dir, camera_forward), 1e-4);
    vec3 scatter = sun_illuminance * qv_fog_phase(anisotropy, dot(dir, sun_toward));
    float scene_depth = tile_scene_depth(id);
    vec2 atlas = vec2(textureSize(shadow_atlas, 0));
    for (int c = 0; c < 4; c++)
        if (c < shadow_count) cascade_setup(c, dir, atlas);
    vec4 prev_origin = prev_view_proj * vec4(camera_pos, 1.0), prev_step = prev_view_proj * vec4(dir, 0.0);
    vec3 inscatter = vec3(0.0);
    float transmittance = 1.0;
    float t_prev = 0.0, d_prev = 0.0;
    for (int z = 0; z < dims.z; z++) {
        float d = qv_fog_slice_depth(decode.xyz, (float(z) + jitter.z) / float(dims.z));
        float t = d / along;
        float a = max(t_prev, start_distance), b = max(t, start_distance);
        if (d_prev < scene_depth && b > a) {
            float tau = qv_fog_optical_depth(sigma, base_height, falloff, camera_pos.y + dir.y * a, dir.y, b - a);
            float vis = shadow_count > 0 ? sun_visibility(0.5 * (a + b)) : 1.0;
            float e = exp(-tau);
            inscatter += transmittance * (1.0 - e) * vis * scatter;
            transmittance *= e;
        }
        t_prev = t;
        d_prev = d;
        vec4 value = vec4(inscatter, transmittance);
        if (dims.w != 0) {
            vec4 clip = prev_origin + prev_step * t;
            if (clip.w > 0.0) {
                vec2 puv = vec2(clip.x / clip.w * 0.5 + 0.5, 0.5 - clip.y / clip.w * 0.5);
                float ps = qv_fog_slice_coordinate(prev_encode.xyz, clip.w);
                // Before the previous volume's first slice: its slice 0; NaN (before its near
                // shift) and points past its far end blend nothing.
                vec3 tc = vec3(puv, qv_render_coordinate(ps));
                if (all(greaterThanEqual(puv, vec2(0.0))) && all(lessThanEqual(puv, vec2(1.0))) && ps <= 1.0)
                    value = mix(value, textureLod(sampler3D(history, linear_clamp_history), tc, 0.0), prev_encode.w);
            }
        }
        imageStore(out_history, ivec3(id, z), value);
    }
}
#endif
