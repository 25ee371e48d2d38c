// qv_taau_resolve.glsl: the output-size resolve of temporal upscaling, shared by the desktop
// (`taau`) and mobile (`taau_mobile`) forms; qv_taau.glsl has the formulas. The forms differ in
// where the history, its weight, the lock and the masks live:
//   desktop: colour 0 the result (R11G11B10F), colour 1 {result, accumulated weight} (RGBA16F, the
//            history the next frame reads), colour 2 {lock, log2 luminance over the average / 16 +
//            0.5} (RGBA8); the masks and frame counts from the compute depth clip.
//   mobile:  colour 0 the result and the history (R11G11B10F), colour 1 {weight, lock luminance}
//            (RG16F), colour 2 the lock (R8); the masks and counts in the raster depth clip's
//            second colour {reactive, disoccluded, frames / 32}.
#include "qv_fullscreen.glsl"

#ifdef QV_FRAGMENT
#include "qv_taau.glsl"
layout(set = 0, binding = 0, std140) uniform _TaauParams {
    uint reset;
    float jitter_x;
    float jitter_y_up;  // the jitter with y pointing up
    uint jitter_period;
    float unused;
    float exposure_ratio;
    uint jitter_index;
};
layout(set = 1, binding = 32, std430) readonly buffer taau_exposure_values {
    float values[];
};
layout(set = 0, binding = 96) uniform sampler linear_clamp;
#ifdef QV_TAAU_MOBILE
layout(set = 2, binding = 32) uniform TAAU_TEXTURE prepared_tex;         // depth clip colour 0
layout(set = 2, binding = 33) uniform TAAU_TEXTURE previous_colour_tex;  // previous resolve colour 0
layout(set = 2, binding = 34) uniform TAAU_TEXTURE dilated_tex;
layout(set = 2, binding = 35) uniform TAAU_TEXTURE clip_masks_tex;  // depth clip colour 1
layout(set = 2, binding = 36) uniform TAAU_TEXTURE previous_weight_tex;
layout(set = 2, binding = 37) uniform TAAU_TEXTURE previous_lock_tex;
layout(set = 2, binding = 38) uniform TAAU_TEXTURE locks_tex;
layout(set = 2, binding = 39) uniform TAAU_TEXTURE luma_tex;
#define TAAU_HISTORY(uv) vec4(TAAU_SAMPLE(previous_colour_tex, linear_clamp, uv).rgb, \
                              TAAU_SAMPLE(previous_weight_tex, linear_clamp, uv).r)
#define TAAU_LOCK(uv) vec2(TAAU_SAMPLE(previous_lock_tex, linear_clamp, uv).r, \
                           TAAU_SAMPLE(previous_weight_tex, linear_clamp, uv).g)
#define TAAU_MASKS(p) TAAU_FETCH(clip_masks_tex, p, 0).rg
#define TAAU_FRAMES(p) (TAAU_FETCH(clip_masks_tex, p, 0).b * 32.0)
// The mobile variant keeps R32F out of filtered sampling: the pyramid is read at its nearest texel.
#define TAAU_LOG_LUMA(uv, size) TAAU_FETCH(luma_tex, clamp(ivec2(uv * vec2(size)), ivec2(0), size - 1), 0).r
#define TAAU_OUTPUT_SIZE vec2(TAAU_TEXTURE_SIZE(previous_colour_tex, 0))
#else
layout(set = 2, binding = 32) uniform TAAU_TEXTURE previous_colour_tex;
layout(set = 2, binding = 33) uniform TAAU_TEXTURE previous_history_tex;
layout(set = 2, binding = 34) uniform TAAU_TEXTURE previous_lock_tex;
layout(set = 2, binding = 35) uniform TAAU_TEXTURE prepared_tex;
layout(set = 2, binding = 36) uniform TAAU_TEXTURE dilated_tex;
layout(set = 2, binding = 37) uniform TAAU_TEXTURE reactive_tex;
layout(set = 2, binding = 38) uniform TAAU_TEXTURE locks_tex;
layout(set = 2, binding = 39) uniform TAAU_TEXTURE luma_tex;
layout(set = 2, binding = 40) uniform TAAU_TEXTURE accumulation_tex;
#define TAAU_HISTORY(uv) TAAU_SAMPLE(previous_history_tex, linear_clamp, uv)
#define TAAU_LOCK(uv) TAAU_SAMPLE(previous_lock_tex, linear_clamp, uv).rg
#define TAAU_MASKS(p) TAAU_FETCH(reactive_tex, p, 0).rg
#define TAAU_FRAMES(p) TAAU_FETCH(accumulation_tex, p, 0).r
#define TAAU_LOG_LUMA(uv, size) TAAU_SAMPLE(luma_tex, linear_clamp, uv).r
#define TAAU_OUTPUT_SIZE vec2(TAAU_TEXTURE_SIZE(previous_history_tex, 0))
#endif
layout(location = 0) out vec4 out_colour;
layout(location = 1) out vec4 out_history;
layout(location = 2) out vec4 out_lock;

void main() {
    vec2 osize = TAAU_OUTPUT_SIZE;
    ivec2 rsize = TAAU_TEXTURE_SIZE(prepared_tex, 0);
    vec2 uv = gl_FragCoord.xy / osize;
    vec2 rpos = uv * vec2(rsize);
    vec2 jitter = vec2(jitter_x, -jitter_y_up);
    ivec2 centre = ivec2(floor(rpos - jitter));
    ivec2 here = clamp(ivec2(rpos), ivec2(0), rsize - 1);
    vec3 sum = vec3(0.0), lo = vec3(1e30), hi = vec3(-1e30);
    float weight = 0.0;
    for (int y = -1; y <= 1; y++)
        for (int x = -1; x <= 1; x++) {
            ivec2 i = centre + ivec2(x, y);
            if (any(lessThan(i, ivec2(0))) || any(greaterThanEqual(i, rsize))) continue;
            vec3 c = TAAU_FETCH(prepared_tex, i, 0).rgb;
            vec2 d = vec2(i) + 0.5 + jitter - rpos;
            float w = exp(-2.0 * dot(d, d));
            sum += c * w;
            weight += w;
            lo = min(lo, c);
            hi = max(hi, c);
        }
    vec4 dil = TAAU_FETCH(dilated_tex, here, 0);
    vec2 prev_uv = taau_previous_uv(uv, dil.xy);
    vec2 mask = TAAU_MASKS(here);  // reactive, disoccluded
    float log_luma = TAAU_LOG_LUMA(uv, rsize);
    vec4 history = TAAU_HISTORY(prev_uv);
    vec2 was_lock = TAAU_LOCK(prev_uv);
    bool inside = all(greaterThanEqual(prev_uv, vec2(0.0))) && all(lessThanEqual(prev_uv, vec2(1.0)));
    // Against the adapted average, so that an exposure change alone does not break a lock.
    float lock_luma = clamp((log_luma - values[TAAU_LAYER * 2 + 1]) / 16.0 + 0.5, 0.0, 1.0);
    bool locked = TAAU_FETCH(locks_tex, here, 0).r > 0.5 ||
                  (was_lock.x > 0.5 && abs(lock_luma - was_lock.y) * 16.0 < 0.5);
    float cap = locked ? 32.0 : 16.0;
    float frames = TAAU_FRAMES(here);
    float hw = reset != 0u || !inside || mask.y > 0.5 ? 0.0 : min(history.a, cap);
    hw *= 1.0 - mask.x;
    // A pixel seen for few frames keeps at most that many frames' weight.
    hw = min(hw, max(frames - 1.0, 0.0) * 2.0);
    vec3 past = clamp(history.rgb * exposure_ratio, lo, hi);
    vec3 result = (past * hw + sum) / max(hw + weight, 1e-6);
    if (weight <= 0.0) result = TAAU_FETCH(prepared_tex, here, 0).rgb;
    float kept = min(hw + weight, cap + 2.0);
    out_colour = vec4(result, 1.0);
#ifdef QV_TAAU_MOBILE
    out_history = vec4(kept, lock_luma, 0.0, 1.0);
    out_lock = vec4(locked ? 1.0 : 0.0, 0.0, 0.0, 1.0);
#else
    out_history = vec4(result, kept);
    out_lock = vec4(locked ? 1.0 : 0.0, lock_luma, 0.0, 1.0);
#endif
}
#endif
