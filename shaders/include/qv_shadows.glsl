// qv_shadows.glsl: the main light's cascaded shadow lookup for lit fragments. The cascade is the
// first whose far split holds the fragment's view depth; the atlas is read with nearest depth
// compares and filtered by hand (the atlas format need not be filterable): filter mode 0 one
// bilinear-weighted 2 x 2 footprint, mode 1 the same over a 3 x 3 texel neighbourhood, mode 2
// over 5 x 5, each clamped to the cascade's own tile.
// Needs: the bindless texture table. Declares _QvLighting with its fog, aerial, cluster, ambient,
// reflection, shadow, cloud-shadow and ambient-occlusion parts.
#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_samplerless_texture_functions : require

struct QvShadowInput {
    mat4 shadow_view_proj[4];
    vec4 cascade_splits;
    vec4 cascade_atlas_mul_add[4];
    vec2 shadow_atlas_resolution_rcp;
    int cascade_count;
    int shadow_map_idx;
    vec3 shadow_color;
    float shadow_strength;
    float shadow_filter_radius_texels;
    int shadow_filter;
    float cascade_dither;
    uint shadow_pad;
};

// The fog (the `fog` part, byte 0, its 112-byte slot whole): the classic modes 1 to 3 (linear,
// exp, exp2) or the height fog (mode 4) with its froxel volume (qv_fog.glsl reads it).
struct QvFogInput {
    vec3 color;
    float density;
    float start;
    float end;
    int mode;
    int volume;
    float base_height;
    float height_falloff;
    float anisotropy;
    float max_distance;
    float max_opacity;
    float fog_pad0[3];
    vec4 volume_encode;
    float volume_far;
    int volume_idx;
    vec2 volume_texel;
    int sky_unfogged;
    int fog_pad1[3];
};

// The light clusters' grid (the lights feature's _QvClusters part, byte 144).
struct QvClusters {
    int tiles_x, tiles_y, z_slices;
    float near_plane, far_plane;
    int screen_width, screen_height;
    int bitmask_words;
    float dpr;
    int view_words;
    int ltc_mat_idx, ltc_amp_idx;
};

// The environment (the sky feature's _QvAmbientInput part, byte 224): the prefiltered cube's slot
// in the cube table (-1: no environment), its exposed diffuse and specular intensities, whether the
// diffuse comes from the sky's spherical harmonics and their exposed scale, and the split-sum
// table's slot in the texture table.
struct QvAmbientInput {
    int cubemap_idx;
    float intensity;
    float specular_intensity;
    int irradiance_sh;
    vec3 irradiance_scale;
    int brdf_table_idx;
};

// The physical sky's aerial perspective (the `aerial` part, byte 112): the exposed sun
// illuminance, whether the LUT is there, its slot in the texture table and its slices.
struct QvAerialPerspective {
    vec3 sun_illuminance;
    int enabled;
    int lut_idx;
    float km_per_slice;
    float slice_count;
    float pad;
};

// The screen-space reflections (the reflection feature's _QvReflectionInput part, byte 256): valid
// once a previous frame was kept, the full-size reflection texture's slot (rgb colour, a
// confidence), the reciprocal render size and the roughness above which nothing is traced.
struct QvReflectionInput {
    uint valid;
    uint texture_index;
    uint reflection_pad0, reflection_pad1;
    vec2 inv_size;
    float roughness_cutoff;
    uint reflection_pad2;
};

// The ambient occlusion (_QvAoInput part, byte 1168): the visibility texture's slot (all bits
// set: none), its strength on the ambient and on direct light, and for upsample modes 1 (by
// depth) and 2 (bilinear) the depth terms and the reduced texture's size and rate.
struct QvAoInput {
    uint texture_index;
    float intensity;
    float direct_strength;
    uint upsample_mode;
    float proj_32, proj_22;
    float band_min, band_inv_range;
    float ao_width, ao_height;
    float rate;
    uint ao_pad;
};

// The clouds' shadow on the ground (the clouds feature's _QvCloudShadow part, byte 1120): the sun
// direction (toward the sun), on while the feature runs, the snapped centre (absolute x, z) and
// inverse half extent of the square the shadow map covers, its slot in the texture table and the
// cloud layers' bottom and top.
struct QvCloudShadow {
    vec3 sun_direction;
    int enabled;
    vec2 center;
    float inv_extent;
    int tex_idx;
    float min_height, max_height;
    float cloud_shadow_pad0, cloud_shadow_pad1;
};

layout(set = 0, binding = 2, scalar) uniform _QvLighting {
    QvFogInput fog;
    QvAerialPerspective aerial;
    QvClusters clusters;
    float lighting_decals[8];  // the decals' part (to 224 bytes)
    QvAmbientInput ambient;
    QvReflectionInput reflection;
    float lighting_mid[112];  // the parts between the reflections and the shadow (to 736 bytes)
    QvShadowInput shadow;
    QvCloudShadow cloud_shadow;  // to 1168 bytes
    QvAoInput ao;
    float lighting_tail[20];  // the parts after the ambient occlusion (to 1296 bytes)
};

layout(set = 2, binding = 32) uniform texture2D qv_textures[];

// 1 where the stored caster depth is not nearer the light than the receiver.
float qv_shadow_tap(int map, ivec2 texel, ivec2 lo, ivec2 hi, float receiver) {
    float stored = texelFetch(qv_textures[nonuniformEXT(map)], clamp(texel, lo, hi), 0).r;
    return stored > receiver ? 0.0 : 1.0;
}

// Bilinear weights over the four texels around `p` (texel units, centres at +0.5).
float qv_shadow_bilinear(int map, vec2 p, ivec2 lo, ivec2 hi, float receiver) {
    vec2 q = p - 0.5;
    ivec2 b = ivec2(floor(q));
    vec2 f = q - vec2(b);
    float a = qv_shadow_tap(map, b, lo, hi, receiver);
    float c = qv_shadow_tap(map, b + ivec2(1, 0), lo, hi, receiver);
    float d = qv_shadow_tap(map, b + ivec2(0, 1), lo, hi, receiver);
    float e = qv_shadow_tap(map, b + ivec2(1, 1), lo, hi, receiver);
    return mix(mix(a, c, f.x), mix(d, e, f.x), f.y);
}

// Visibility of the main light at a world position (relative to the view's origin cell) with
// its view depth: 1 lit, 0 fully shadowed; 1 outside every cascade.
float qv_shadow_visibility(vec3 world, float view_depth) {
    int n = min(shadow.cascade_count, 4);
    if (n <= 0 || shadow.shadow_map_idx < 0 || view_depth > shadow.cascade_splits[n - 1]) return 1.0;
    int c = 0;
    while (c < n - 1 && view_depth > shadow.cascade_splits[c]) c++;
    vec4 clip = shadow.shadow_view_proj[c] * vec4(world, 1.0);
    vec3 ndc = clip.xyz / clip.w;
    if (abs(ndc.x) > 1.0 || abs(ndc.y) > 1.0 || ndc.z < 0.0 || ndc.z > 1.0) return 1.0;
    // Atlas rows grow downward: clip y = +1 is the tile's first row.
    vec4 ma = shadow.cascade_atlas_mul_add[c];
    vec2 size = 1.0 / shadow.shadow_atlas_resolution_rcp;
    vec2 tile_lo = ma.zw * size, tile_size = ma.xy * size;
    vec2 p = tile_lo + vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5) * tile_size;
    ivec2 lo = ivec2(tile_lo), hi = ivec2(tile_lo + tile_size) - 1;
    int map = shadow.shadow_map_idx;
    int reach = shadow.shadow_filter == 0 ? 0 : (shadow.shadow_filter == 1 ? 1 : 2);
    float sum = 0.0;
    for (int y = -reach; y <= reach; y++)
        for (int x = -reach; x <= reach; x++) sum += qv_shadow_bilinear(map, p + vec2(x, y), lo, hi, ndc.z);
    float side = float(2 * reach + 1);
    return sum / (side * side);
}

// The sunlight left under the clouds at a world position (relative to the view's origin cell)
// seen from a camera at `camera` (same frame): the cloud shadow map's transmittance where the sun
// ray from the position meets the ground's column, bilinear over its texels; 1 without the
// clouds or outside the square. The absolute x, z and the camera's height above the ground come
// from the clouds' own part (_QvClouds: camera at floats 68..70, bottom_radius at 67).
float qv_cloud_shadow_transmittance(vec3 world, vec3 camera) {
    if (cloud_shadow.enabled == 0) return 1.0;
    vec3 cam = vec3(lighting_mid[68], lighting_mid[69] - lighting_mid[67], lighting_mid[70]);
    vec3 p = world - camera + cam;
    vec3 sun = cloud_shadow.sun_direction;
    vec2 ground = p.xz - sun.xz / max(sun.y, 0.05) * p.y;
    vec2 st = (ground - cloud_shadow.center) * cloud_shadow.inv_extent;
    if (abs(st.x) >= 1.0 || abs(st.y) >= 1.0) return 1.0;
    int map = cloud_shadow.tex_idx;
    ivec2 size = textureSize(qv_textures[nonuniformEXT(map)], 0);
    vec2 q = (st * 0.5 + 0.5) * vec2(size) - 0.5;
    ivec2 b = ivec2(floor(q));
    vec2 f = q - vec2(b);
    ivec2 hi = size - 1;
    float a = texelFetch(qv_textures[nonuniformEXT(map)], clamp(b, ivec2(0), hi), 0).r;
    float c = texelFetch(qv_textures[nonuniformEXT(map)], clamp(b + ivec2(1, 0), ivec2(0), hi), 0).r;
    float d = texelFetch(qv_textures[nonuniformEXT(map)], clamp(b + ivec2(0, 1), ivec2(0), hi), 0).r;
    float e = texelFetch(qv_textures[nonuniformEXT(map)], clamp(b + ivec2(1, 1), ivec2(0), hi), 0).r;
    return mix(mix(a, c, f.x), mix(d, e, f.x), f.y);
}

// The clouds in front of a fragment: the clouds feature's resolved texture (full render size: rgb
// the exposed light the clouds scatter toward the eye, a the transmittance through them), which
// the march fills with the scene depth as its far end. The colour behind them is dimmed by the
// transmittance and their light added; unchanged unless the clouds march over this frame's depth
// (_QvClouds: mode at float 99, the texture's slot at 108, lit_apply at 109). Only the first view
// marches, so other views are left as they are. qv_clouds_eval gives that texel alone ((0, 0, 0, 1)
// where nothing applies).
vec4 qv_clouds_eval(vec2 frag) {
    if (floatBitsToInt(lighting_mid[99]) != 2 || floatBitsToInt(lighting_mid[109]) == 0 || QV_VIEW != 0)
        return vec4(0.0, 0.0, 0.0, 1.0);
    int tex = floatBitsToInt(lighting_mid[108]);
    if (tex == 0) return vec4(0.0, 0.0, 0.0, 1.0);
    ivec2 hi = textureSize(qv_textures[nonuniformEXT(tex)], 0) - 1;
    return texelFetch(qv_textures[nonuniformEXT(tex)], clamp(ivec2(frag), ivec2(0), hi), 0);
}

vec3 qv_clouds_apply(vec3 color, vec2 frag) {
    vec4 k = qv_clouds_eval(frag);
    return color * k.a + k.rgb;
}
