// qv_probes.glsl: the reflection probes on a lit surface, in front of the sky's environment
// (qv_ibl.glsl). _QvProbes lists the probes smallest box first; a probe with data whose box holds
// the surface point takes a share of what is still left of the environment, front to back:
// weight = (1 - fade) x clamp(d / blend_distance, 0, 1), d the point's distance inside the box
// (the smallest of the three axes'; a blend distance of 0 gives the whole weight at once), so a
// small box inside a large one wins where it reaches and fades into it over its blend distance,
// and what no probe takes is the sky's environment.
// A probe's light, like the sky's (the same split-sum and mip rule, qv_ibl.glsl):
// - Specular: its atlas tile along the reflected view R at the mip of the surface's roughness. With
//   box projection R is first carried to where it leaves the projection box (centred on the probe,
//   the row 3 extents) and looked up from the capture point toward there, so near walls land where
//   the capture saw them.
// - Diffuse: base x E(n) / pi of its SH (the same band weights as the sky's); with the ambient
//   COLOR mode the probe's linear ambient colour in its place (seen through the view's exposure);
//   with ambient DISABLED nothing, so the probe's box is dark but for its reflections.
// The tile and the SH hold the scene as exposed at the capture: both are taken back to this view
// by its exposure over the capture's, times the probe's intensity.
// Atlas addressing: slot s sits at column s mod tiles_per_row, row s / tiles_per_row; the
// direction's octahedral uv (qv_probe_oct.glsl) lies in the tile's inner square, past the border.
// Needs: qv_ibl.glsl (the sky's environment, the split-sum weight, linear_clamp), qv_standard.glsl's
// scene block and qv_shadows.glsl (the bindless 2D table).
#include "qv_probe_oct.glsl"

struct QvProbeEntry {
    vec4 rows[6];  // reflection_probes.h has the rows
};
layout(set = 0, binding = 4, scalar) uniform _QvProbes {
    int probe_count;
    int probe_atlas_idx;  // 0 while the atlas is not there
    int probe_tiles_per_row;
    float probe_max_mip;
    vec2 probe_tile_uv;  // tile / atlas
    float probe_border_uv;  // border / tile
    float probe_inner_uv;   // 1 - 2 border / tile
    QvProbeEntry probe_entries[64];
};
layout(set = 1, binding = 49, scalar) readonly buffer _QvProbeSh {
    vec4 probe_sh[];  // nine per slot
};

const int QV_PROBE_HAS_DATA = 1;
const int QV_PROBE_BOX_PROJECTION = 2;
const int QV_PROBE_AMBIENT_COLOR = 4;
const int QV_PROBE_AMBIENT_DISABLED = 8;

// The probe's share at world point p before what earlier probes took: 0 outside its box.
float qv_probe_weight(QvProbeEntry e, vec3 p) {
    vec3 inside = e.rows[1].xyz - abs(p - e.rows[0].xyz);
    float d = min(inside.x, min(inside.y, inside.z));
    if (d < 0.0) return 0.0;
    float blend = e.rows[0].w;
    return (blend > 0.0 ? clamp(d / blend, 0.0, 1.0) : 1.0) * e.rows[5].w;
}

// The direction to look the probe's capture up along for the ray from p along r.
vec3 qv_probe_direction(QvProbeEntry e, int flags, vec3 p, vec3 r) {
    if ((flags & QV_PROBE_BOX_PROJECTION) == 0) return r;
    vec3 safe = mix(r, vec3(1e-6), lessThan(abs(r), vec3(1e-6)));
    vec3 lo = (e.rows[0].xyz - e.rows[3].xyz - p) / safe, hi = (e.rows[0].xyz + e.rows[3].xyz - p) / safe;
    vec3 exits = max(lo, hi);
    float t = max(min(exits.x, min(exits.y, exits.z)), 0.0);
    vec3 d = p + r * t - e.rows[4].xyz;
    return dot(d, d) > 1e-12 ? d : r;
}

vec3 qv_probe_atlas(int slot, vec3 dir, float lod) {
    vec2 cell = vec2(slot % probe_tiles_per_row, slot / probe_tiles_per_row);
    vec2 uv = (cell + probe_border_uv + qv_probe_oct_encode(normalize(dir)) * probe_inner_uv) * probe_tile_uv;
    return textureLod(sampler2D(qv_textures[nonuniformEXT(probe_atlas_idx)], linear_clamp), uv, lod).rgb;
}

vec3 qv_probe_irradiance(int slot, vec3 n) {
    vec3 c[9];
    for (int k = 0; k < 9; k++) c[k] = probe_sh[slot * 9 + k].rgb;
    return qv_sh_irradiance(c, n);
}

// The environment's light leaving the surface toward the eye: the probes holding the point, then
// the sky's environment for the rest.
vec3 qv_probes_environment_light(QvSurface s) {
    vec3 sky = qv_environment_light(s);
    if (probe_count <= 0 || probe_atlas_idx <= 0) return sky;
    vec3 reflected = 2.0 * s.nv * s.n - s.v;
    float lod = qv_roughness_lod(s.roughness, probe_max_mip);
    vec3 split = qv_split_sum(s);
    vec3 sum = vec3(0.0);
    float left = 1.0;
    for (int i = 0; i < min(probe_count, 64) && left > 0.0; i++) {
        QvProbeEntry e = probe_entries[i];
        int flags = floatBitsToInt(e.rows[3].w);
        if ((flags & QV_PROBE_HAS_DATA) == 0) continue;
        float w = qv_probe_weight(e, s.world);
        if (w <= 0.0) continue;
        int slot = floatBitsToInt(e.rows[4].w);
        float k = e.rows[1].w * scene[QV_VIEW].exposure / max(e.rows[2].w, 1e-30);
        vec3 specular = qv_probe_atlas(slot, qv_probe_direction(e, flags, s.world, reflected), lod) * k * split;
        vec3 diffuse = vec3(0.0);
        if ((flags & QV_PROBE_AMBIENT_COLOR) != 0)
            diffuse = e.rows[5].xyz * scene[QV_VIEW].exposure;
        else if ((flags & QV_PROBE_AMBIENT_DISABLED) == 0)
            diffuse = qv_probe_irradiance(slot, s.n) * k;
        sum += (left * w) * (s.base * diffuse + specular);
        left *= 1.0 - w;
    }
    return sum + left * sky;
}
