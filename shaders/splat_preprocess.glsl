#version 450
// splat_preprocess: one workgroup per workgroup-map entry, one thread per splat of its range.
// Each thread decodes its packed record within the chunk's bounds, scales its opacity by the
// entry's blend weight, culls it (too faint, behind the camera, outside the widened frustum),
// projects its covariance to the screen and writes a view record, a depth key and its record's
// slot to the sort arrays, taking the slot from counter 0.
//
// A view record is seven words: the centre in pixels from device (-1, -1) (x, y as f32), the
// two axes of the screen ellipse at one sigma in pixels (each a half2), the linear colour (r, g
// as half2; b, alpha as half2) and the device depth (f32). The key is the view depth's bits (depths are positive, so
// their bits order as they do), so the sort puts the nearest splat first.
//
// The setting words: min_alpha (faintest opacity kept), sh_degree (degrees of the SH terms the
// SH records hold, 0 to 3, each channel's terms in turn), max_radius (pixels, caps each axis), extent
// (sigmas a quad reaches; the widened cut of off-screen splats), dilation (pixels squared added to
// the screen covariance), opacity_scale, scale_mod (multiplies every scale); srgb_colors turns the
// colours from sRGB to linear; with depth of field the circle of confusion (pixels) widens the
// covariance by its half squared.

#ifdef QV_COMPUTE
layout(local_size_x = 256) in;
layout(set = 0, binding = 0, std140) uniform _SplatPreprocessParams {
    mat4 model_view;
    mat4 proj;
    vec4 tangents;  // x left, right; y bottom, top
    vec2 focal;     // pixels
    vec2 size;      // pixels
    vec4 camera_pos;
    float min_alpha;
    float sh_degree;
    float max_radius;
    float extent;
    float dilation;
    float opacity_scale;
    float scale_mod;
    uint has_sh;
    uint srgb_colors;
    float focus_distance;
    float coc_scale;
    float max_coc;
    float word9;
    float word10;
    float pad0;
    float pad1;
};
struct Record {
    uint pos_xy, pos_z_alpha, rotation, scale, dc_rg, dc_b;
};
struct Chunk {
    float v[12];
};
struct Workgroup {
    uint first, count, weight, chunk;
};
layout(set = 1, binding = 32, std430) readonly buffer records_buf {
    Record records[];
};
layout(set = 1, binding = 33, std430) readonly buffer chunks_buf {
    Chunk chunks[];
};
layout(set = 1, binding = 34, std430) readonly buffer sh_buf {
    uint sh_words[];
};
layout(set = 1, binding = 35, std430) readonly buffer map_buf {
    Workgroup map[];
};
layout(set = 1, binding = 64, std430) writeonly buffer view_buf {
    uint view_words[];
};
layout(set = 1, binding = 65, std430) writeonly buffer keys_buf {
    uint keys[];
};
layout(set = 1, binding = 66, std430) writeonly buffer payload_buf {
    uint payload[];
};
layout(set = 1, binding = 67, std430) buffer counters_buf {
    uint counters[];
};

float unorm(uint word, uint shift, uint bits) {
    return float((word >> shift) & ((1u << bits) - 1u)) / float((1u << bits) - 1u);
}

float srgb_to_linear(float c) {
    return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}

float sh_coefficient(uint splat, uint i) {
    uint word = sh_words[splat * 12u + i / 4u];
    return (float((word >> (8u * (i % 4u))) & 255u) - 128.0) / 128.0;
}

void main() {
    Workgroup e = map[gl_WorkGroupID.x];
    uint t = gl_LocalInvocationID.x;
    if (t >= e.count) return;
    uint index = e.first + t;
    Record r = records[index];
    Chunk c = chunks[index / 256u];
    float alpha = unorm(r.pos_z_alpha, 16u, 16u) * uintBitsToFloat(e.weight) * opacity_scale;
    if (alpha < min_alpha) return;
    vec3 pmin = vec3(c.v[0], c.v[1], c.v[2]), pmax = vec3(c.v[3], c.v[4], c.v[5]);
    vec3 smin = vec3(c.v[6], c.v[7], c.v[8]), smax = vec3(c.v[9], c.v[10], c.v[11]);
    vec3 q = vec3(unorm(r.pos_xy, 0u, 16u), unorm(r.pos_xy, 16u, 16u), unorm(r.pos_z_alpha, 0u, 16u));
    vec3 pos = pmin + q * (pmax - pmin);
    vec3 v = (model_view * vec4(pos, 1.0)).xyz;
    float depth = -v.z;
    if (!(depth > 0.01)) return;
    vec2 tv = v.xy / depth;
    vec2 lo = min(tangents.xz, tangents.yw), hi = max(tangents.xz, tangents.yw);
    vec2 mid = 0.5 * (lo + hi), half_range = 0.65 * (hi - lo);
    if (any(greaterThan(abs(tv - mid), half_range))) return;

    vec3 qs = vec3(unorm(r.scale, 0u, 11u), unorm(r.scale, 11u, 10u), unorm(r.scale, 21u, 11u));
    vec3 scale = exp(smin + qs * (smax - smin)) * scale_mod;
    // The rotation: three stored components around the dropped, largest one.
    float comp[4];
    uint largest = r.rotation & 3u, shift = 2u;
    float sum = 0.0;
    for (uint i = 0u; i < 4u; i++) {
        if (i == largest) continue;
        comp[i] = (unorm(r.rotation, shift, 10u) - 0.5) * 1.41421356;
        sum += comp[i] * comp[i];
        shift += 10u;
    }
    comp[largest] = sqrt(max(0.0, 1.0 - sum));
    // The record holds the quaternion as (x, y, z, w), the engine's order.
    float x = comp[0], y = comp[1], z = comp[2], w = comp[3];
    mat3 rot = mat3(1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y + w * z), 2.0 * (x * z - w * y),
                    2.0 * (x * y - w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z + w * x),
                    2.0 * (x * z + w * y), 2.0 * (y * z - w * x), 1.0 - 2.0 * (x * x + y * y));
    mat3 m = rot * mat3(scale.x, 0.0, 0.0, 0.0, scale.y, 0.0, 0.0, 0.0, scale.z);
    mat3 cov_view = mat3(model_view) * (m * transpose(m)) * transpose(mat3(model_view));
    // Screen Jacobian of the projection at v (columns), rows u and v.
    vec3 ju = vec3(focal.x / depth, 0.0, focal.x * v.x / (depth * depth));
    vec3 jv = vec3(0.0, focal.y / depth, focal.y * v.y / (depth * depth));
    float a = dot(ju, cov_view * ju) + dilation;
    float b = dot(ju, cov_view * jv);
    float d = dot(jv, cov_view * jv) + dilation;
    if (coc_scale > 0.0) {
        float coc = min(coc_scale * abs(depth - focus_distance) / depth, max_coc);
        a += 0.25 * coc * coc;
        d += 0.25 * coc * coc;
    }
    float middle = 0.5 * (a + d), spread = sqrt(max(0.5 * (a - d) * 0.5 * (a - d) + b * b, 0.0));
    float l1 = middle + spread, l2 = max(middle - spread, 0.0);
    vec2 dir = abs(b) > 1e-12 ? normalize(vec2(b, l1 - a)) : (a >= d ? vec2(1.0, 0.0) : vec2(0.0, 1.0));
    vec2 axis1 = dir * min(sqrt(l1), max_radius);
    vec2 axis2 = vec2(-dir.y, dir.x) * min(sqrt(l2), max_radius);

    vec4 clip = proj * vec4(v, 1.0);
    vec2 centre = (clip.xy / clip.w * 0.5 + 0.5) * size;
    float reach = extent * length(axis1);
    if (centre.x + reach < 0.0 || centre.y + reach < 0.0 || centre.x - reach > size.x || centre.y - reach > size.y)
        return;

    vec3 colour = vec3(unpackHalf2x16(r.dc_rg), unpackHalf2x16(r.dc_b).x);
    if (has_sh != 0u && sh_degree >= 1.0) {
        uint degree = min(uint(sh_degree + 0.5), 3u);
        uint per_channel = (degree + 1u) * (degree + 1u) - 1u;
        vec3 dirw = normalize(pos - camera_pos.xyz);
        float x = dirw.x, y = dirw.y, z = dirw.z;
        float xx = x * x, yy = y * y, zz = z * z;
        // The real SH basis past the constant term, in the stored order of each channel's terms.
        float basis[15];
        basis[0] = -0.48860251 * y;
        basis[1] = 0.48860251 * z;
        basis[2] = -0.48860251 * x;
        basis[3] = 1.09254843 * x * y;
        basis[4] = -1.09254843 * y * z;
        basis[5] = 0.31539157 * (2.0 * zz - xx - yy);
        basis[6] = -1.09254843 * x * z;
        basis[7] = 0.54627422 * (xx - yy);
        basis[8] = -0.59004359 * y * (3.0 * xx - yy);
        basis[9] = 2.89061144 * x * y * z;
        basis[10] = -0.45704580 * y * (4.0 * zz - xx - yy);
        basis[11] = 0.37317633 * z * (2.0 * zz - 3.0 * xx - 3.0 * yy);
        basis[12] = -0.45704580 * x * (4.0 * zz - xx - yy);
        basis[13] = 1.44530572 * z * (xx - yy);
        basis[14] = -0.59004359 * x * (xx - 3.0 * yy);
        for (uint ch = 0u; ch < 3u; ch++) {
            uint base = ch * per_channel;
            float sum = 0.0;
            for (uint k = 0u; k < per_channel; k++) sum += basis[k] * sh_coefficient(index, base + k);
            colour[ch] += sum;
        }
    }
    colour = max(colour, vec3(0.0));
    if (srgb_colors != 0u)
        colour = vec3(srgb_to_linear(colour.r), srgb_to_linear(colour.g), srgb_to_linear(colour.b));

    uint slot = atomicAdd(counters[0], 1u);
    if (slot >= uint(keys.length())) return;
    uint o = slot * 7u;
    view_words[o] = floatBitsToUint(centre.x);
    view_words[o + 1u] = floatBitsToUint(centre.y);
    view_words[o + 2u] = packHalf2x16(axis1);
    view_words[o + 3u] = packHalf2x16(axis2);
    view_words[o + 4u] = packHalf2x16(colour.rg);
    view_words[o + 5u] = packHalf2x16(vec2(colour.b, min(alpha, 1.0)));
    view_words[o + 6u] = floatBitsToUint(clip.z / clip.w);
    keys[slot] = floatBitsToUint(depth);
    payload[slot] = slot;
}
#endif
