// qv_ao.glsl: the ambient occlusion feature's visibility on a lit fragment, from _QvLighting's
// `ao` part (qv_shadows.glsl). 1 while the feature is off (texture slot all bits set).
// - Upsample mode 0: the texture is full size; the fragment's own texel.
// - Mode 2 (bilinear): the reduced texture blended bilinearly at the fragment's centre / rate.
// - Mode 1 (inline): the same four texels, each weighted by how close the view distance it
//   carries in g lies to the fragment's own, d = proj_32 / (depth + proj_22) (1 within 2 %, 0
//   from 5 %); the bilinear blend where none is close.
// The visibility then counts `intensity` of the way: mix(1, v, intensity).
// The multiview forms read the view's layer of the layered texture through the 2D-array table.
// Needs: qv_shadows.glsl (_QvLighting, the texture table), qv_standard.glsl (QV_VIEW).
#ifdef QV_MULTIVIEW
layout(set = 4, binding = 32) uniform texture2DArray qv_texture_arrays[];
#define QV_AO_TEXEL(t, p) texelFetch(qv_texture_arrays[nonuniformEXT(t)], ivec3(p, int(QV_VIEW)), 0)
#else
#define QV_AO_TEXEL(t, p) texelFetch(qv_textures[nonuniformEXT(t)], p, 0)
#endif

float qv_ao_visibility(vec2 frag, float device_depth) {
    if (ao.texture_index == 0xFFFFFFFFu) return 1.0;
    int t = int(ao.texture_index);
    float v;
    if (ao.upsample_mode == 0u) {
        v = QV_AO_TEXEL(t, ivec2(frag)).r;
    } else {
        vec2 c = frag / ao.rate - 0.5;
        ivec2 b = ivec2(floor(c)), last = ivec2(ao.ao_width, ao.ao_height) - 1;
        vec2 f = c - vec2(b);
        float d = ao.proj_32 / (device_depth + ao.proj_22);
        float sum = 0.0, weight = 0.0, plain = 0.0;
        for (int k = 0; k < 4; k++) {
            ivec2 o = ivec2(k & 1, k >> 1);
            vec2 texel = QV_AO_TEXEL(t, clamp(b + o, ivec2(0), last)).rg;
            float bw = (o.x == 1 ? f.x : 1.0 - f.x) * (o.y == 1 ? f.y : 1.0 - f.y);
            float w = bw * clamp((0.05 * d - abs(texel.g - d)) / (0.03 * d), 0.0, 1.0);
            plain += texel.r * bw;
            sum += texel.r * w;
            weight += w;
        }
        v = ao.upsample_mode == 1u && weight > 1e-3 ? sum / weight : plain;
    }
    return mix(1.0, v, ao.intensity);
}
