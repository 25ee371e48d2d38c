// clouds_model.cpp: the clouds' CPU model: defaults and the settings' descriptions, march settings, quality modes, layer extents
// and gaps, the `_QvClouds` block, shadow snapping, the sub-pixel order, the beer shadow map's
// cascades, phase functions and a layer's optical depth.
#include <math.h>
#include <string.h>

#include "engine/rendering/features/clouds.h"
#include "engine/rendering/material.h"
#include "engine/rendering/render_index.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/shadow_fit.h"

// Turns cloud settings into the numbers the GPU passes and the tests work from, holding no mutable
// state: results are returned or written to storage the caller supplies. One path runs from
// CloudsParams through clouds_uniforms_build, which calls the gap and extent functions to fill the
// uniform block. Another runs from a quality mode to a settings level, to clouds_march_settings,
// and from there into clouds_bsm_cascades, which splits the view depth and fits one light matrix
// per slice. Throughout, a layer counts as active only while its height is above zero.
CloudLayerParams clouds_layer_make(f32 altitude, f32 height, f32 density_scale, f32 shape_amount,
                                   f32 shape_detail_amount, f32 coverage_filter_width, u32 shadow) {
    CloudLayerParams l = {};
    l.altitude = altitude;
    l.height = height;
    l.density_scale = density_scale;
    l.shape_amount = shape_amount;
    l.shape_detail_amount = shape_detail_amount;
    l.weather_exponent = 1.0f;
    l.shape_altering_bias = 0.35f;
    l.coverage_filter_width = coverage_filter_width;
    l.density_profile = {0.0f, 0.0f, 0.75f, 0.25f};
    l.shadow = shadow;
    return l;
}

// Each description names its fields by hand, so a new struct field needs a row here too; the row
// count follows from the array.
static const FieldDesc k_cloud_profile_fields[] = {
    FIELD_DESC(CloudDensityProfile, exp_term, FIELD_TYPE_F32),
    FIELD_DESC(CloudDensityProfile, exponent, FIELD_TYPE_F32),
    FIELD_DESC(CloudDensityProfile, linear_term, FIELD_TYPE_F32),
    FIELD_DESC(CloudDensityProfile, constant_term, FIELD_TYPE_F32),
};
const TypeDesc cloud_density_profile_type = type_desc_plain("CloudDensityProfile", sizeof(CloudDensityProfile), 4,
                                                            k_cloud_profile_fields,
                                                            QV_ARRAY_COUNT(k_cloud_profile_fields));
// The nested profile row points at the description above, which is why the tables run from the
// innermost struct outward. The u32 shadow flag is described as a 32-bit boolean.
static const FieldDesc k_cloud_layer_fields[] = {
    FIELD_DESC(CloudLayerParams, altitude, FIELD_TYPE_F32),
    FIELD_DESC(CloudLayerParams, height, FIELD_TYPE_F32),
    FIELD_DESC(CloudLayerParams, density_scale, FIELD_TYPE_F32),
    FIELD_DESC(CloudLayerParams, shape_amount, FIELD_TYPE_F32),
    FIELD_DESC(CloudLayerParams, shape_detail_amount, FIELD_TYPE_F32),
    FIELD_DESC(CloudLayerParams, weather_exponent, FIELD_TYPE_F32),
    FIELD_DESC(CloudLayerParams, shape_altering_bias, FIELD_TYPE_F32),
    FIELD_DESC(CloudLayerParams, coverage_filter_width, FIELD_TYPE_F32),
    field_desc("density_profile", FIELD_TYPE_STRUCT, offsetof(CloudLayerParams, density_profile),
               sizeof(CloudDensityProfile), &cloud_density_profile_type),
    FIELD_DESC(CloudLayerParams, shadow, FIELD_TYPE_B32),
};
const TypeDesc cloud_layer_params_type = type_desc_plain("CloudLayerParams", sizeof(CloudLayerParams), 4,
                                                         k_cloud_layer_fields, QV_ARRAY_COUNT(k_cloud_layer_fields));
// The layers are one fixed array of described structs, while wind, scatter_anisotropy and
// ambient_overcast are plain f32 arrays described as vectors of the same length.
static const FieldDesc k_clouds_params_fields[] = {
    field_desc_fixed_array("layers", offsetof(CloudsParams, layers), CLOUDS_LAYER_COUNT, &cloud_layer_params_type),
    FIELD_DESC(CloudsParams, coverage, FIELD_TYPE_F32),
    FIELD_DESC(CloudsParams, scattering_coefficient, FIELD_TYPE_F32),
    FIELD_DESC(CloudsParams, absorption_coefficient, FIELD_TYPE_F32),
    FIELD_DESC(CloudsParams, weather_tile_size, FIELD_TYPE_F32),
    FIELD_DESC(CloudsParams, wind, FIELD_TYPE_VEC2),
    FIELD_DESC(CloudsParams, shape_tile_size, FIELD_TYPE_F32),
    FIELD_DESC(CloudsParams, shape_detail_tile_size, FIELD_TYPE_F32),
    FIELD_DESC(CloudsParams, turbulence_tiles, FIELD_TYPE_F32),
    FIELD_DESC(CloudsParams, turbulence_displacement, FIELD_TYPE_F32),
    FIELD_DESC(CloudsParams, scatter_anisotropy, FIELD_TYPE_VEC3),
    FIELD_DESC(CloudsParams, sky_light_scale, FIELD_TYPE_F32),
    FIELD_DESC(CloudsParams, ground_bounce_scale, FIELD_TYPE_F32),
    FIELD_DESC(CloudsParams, multi_scattering_octaves, FIELD_TYPE_U32),
    FIELD_DESC(CloudsParams, powder_scale, FIELD_TYPE_F32),
    FIELD_DESC(CloudsParams, powder_exponent, FIELD_TYPE_F32),
    FIELD_DESC(CloudsParams, shadow_far, FIELD_TYPE_F32),
    FIELD_DESC(CloudsParams, ground_height, FIELD_TYPE_F32),
    FIELD_DESC(CloudsParams, ambient_overcast, FIELD_TYPE_VEC4),
};
const TypeDesc clouds_params_type = type_desc_plain("CloudsParams", sizeof(CloudsParams), 4, k_clouds_params_fields,
                                                    QV_ARRAY_COUNT(k_clouds_params_fields));

// Clears everything first, so the fields not assigned below (wind, ground_height,
// ambient_overcast) default to zero.
CloudsParams* clouds_params_default(CloudsParams* p) {
    memset(p, 0, sizeof *p);
    p->layers[0] = clouds_layer_make(750.0f, 650.0f, 0.2f, 1.0f, 1.0f, 0.6f, 1);
    // Overlaps layer 0 on purpose of the data: 750..1400 and 1000..2200 merge into one span,
    // 750..2200, when gaps are computed.
    p->layers[1] = clouds_layer_make(1000.0f, 1200.0f, 0.2f, 1.0f, 1.0f, 0.6f, 1);
    // A thin, high layer that casts no shadow: the full extent is 750..8000, but the shadow-only
    // extent ends at 2200.
    p->layers[2] = clouds_layer_make(7500.0f, 500.0f, 0.003f, 0.4f, 0.0f, 0.5f, 0);
    // A spare slot: zero height keeps it off, and the other shape values are already filled in.
    p->layers[3] = clouds_layer_make(0.0f, 0.0f, 0.2f, 1.0f, 1.0f, 0.6f, 0);
    p->coverage = 0.3f;
    p->scattering_coefficient = 1.0f;
    p->absorption_coefficient = 0.0f;
    p->weather_tile_size = 100000.0f;
    p->shape_tile_size = 10000.0f / 3.0f;
    // One twentieth of the shape tile, so the detail noise repeats a whole 20 times across each
    // shape tile.
    p->shape_detail_tile_size = 500.0f / 3.0f;
    p->turbulence_tiles = 20.0f;
    p->turbulence_displacement = 350.0f;
    p->scatter_anisotropy[0] = 0.7f;
    p->scatter_anisotropy[1] = -0.2f;
    p->scatter_anisotropy[2] = 0.5f;
    p->sky_light_scale = 1.0f;
    p->ground_bounce_scale = 1.0f;
    p->multi_scattering_octaves = 8;
    p->powder_scale = 0.8f;
    p->powder_exponent = 150.0f;
    p->shadow_far = 50000.0f;
    return p;
}

// The rows are positional and must keep the field order of CloudMarchSettings. Level 0 takes no
// steps toward the ground; level 2 differs from level 1 by lower density cut-offs, more ground
// steps and a 512 shadow map; level 3 shortens the smallest step to 10 and uses a 1024 map.
CloudMarchSettings clouds_march_settings(u32 level) {
    static const CloudMarchSettings k_levels[4] = {
        {200, 100.0f, 1000.0f, 100000.0f, 1.01f, 1e-4f, 1e-4f, 0.1f, 1, 0, 100.0f, 2.0f, 2, 256, 25, 100.0f, 1000.0f, 1},
        {500, 50.0f, 1000.0f, 200000.0f, 1.01f, 1e-4f, 1e-4f, 0.01f, 2, 1, 100.0f, 2.0f, 3, 256, 50, 100.0f, 1000.0f, 1},
        {500, 50.0f, 1000.0f, 200000.0f, 1.01f, 1e-5f, 1e-5f, 0.01f, 2, 3, 100.0f, 2.0f, 3, 512, 50, 100.0f, 1000.0f, 1},
        {500, 10.0f, 1000.0f, 200000.0f, 1.01f, 1e-5f, 1e-5f, 0.01f, 2, 3, 100.0f, 2.0f, 3, 1024, 50, 100.0f, 1000.0f,
         1},
    };
    // Levels past the table get the finest row.
    return k_levels[level < 4 ? level : 3];
}

u32 clouds_quality_mode(u32 override_mode, u32 renderer_quality) {
    // An override of 0 or above 5 falls through to the renderer's level. Modes 2 and 3 can be
    // reached only by an override, since the switch below yields 1, 4 or 5.
    if (override_mode >= 1 && override_mode <= 5) return override_mode;
    switch (renderer_quality) {
        case RENDERER_QUALITY_LOW:
        case RENDERER_QUALITY_MEDIUM:
            return 1;
        case RENDERER_QUALITY_HIGH:
            return 4;
        default:
            return 5;
    }
}

u32 clouds_mode_settings_level(u32 mode) {
    switch (mode) {
        case 2:
            return 0;
        case 3:
            return 1;
        case 5:
            return 3;
        // Takes mode 4, and also mode 1 and unknown values, so the result is a valid row even when
        // nothing marches.
        default:
            return 2;
    }
}

// Over the 16384-unit square, 256 gives texels of 64 units and 512 gives 32.
u32 clouds_mode_shadow_resolution(u32 mode) {
    return mode == 2 || mode == 3 ? 256u : 512u;
}

void clouds_layer_extent(const CloudsParams* p, u32 shadow_only, f32* bottom, f32* top) {
    f32 lo = INFINITY, hi = -INFINITY;
    for (const CloudLayerParams& l : p->layers) {
        // Written as a negated comparison so that a NaN height also counts as off.
        if (!(l.height > 0.0f) || (shadow_only && !l.shadow)) continue;
        lo = fminf(lo, l.altitude);
        hi = fmaxf(hi, l.altitude + l.height);
    }
    *bottom = lo == INFINITY ? 0.0f : lo;
    *top = hi == -INFINITY ? 0.0f : hi;
}

// With the default layers the sorted spans are 750..1400, 1000..2200 and 7500..8000. The second
// starts inside the first and lifts the top to 2200, so the one gap is 2200..7500. The space below
// the lowest layer and above the highest is not reported.
u32 clouds_layer_gaps(const CloudsParams* p, f32 lo[3], f32 hi[3]) {
    // At most four spans: an insertion sort by bottom, then a merge walk.
    f32 a[CLOUDS_LAYER_COUNT], b[CLOUDS_LAYER_COUNT];
    u32 n = 0;
    for (const CloudLayerParams& l : p->layers) {
        if (!(l.height > 0.0f)) continue;
        u32 i = n++;
        while (i > 0 && a[i - 1] > l.altitude) {
            a[i] = a[i - 1], b[i] = b[i - 1];
            i--;
        }
        a[i] = l.altitude, b[i] = l.altitude + l.height;
    }
    u32 gaps = 0;
    f32 top = n ? b[0] : 0.0f;
    for (u32 i = 1; i < n; i++) {
        // Strictly greater: layers that just touch leave no gap. Four spans can leave at most
        // three, which is what the output arrays hold.
        if (a[i] > top && gaps < 3) {
            lo[gaps] = top, hi[gaps] = a[i];
            gaps++;
        }
        // Takes the maximum because a later-starting layer can end inside an earlier, thicker one.
        top = fmaxf(top, b[i]);
    }
    // Unused entries become zero-length intervals, so a reader that ignores the count finds
    // nothing to skip.
    for (u32 i = gaps; i < 3; i++) lo[i] = hi[i] = 0.0f;
    return gaps;
}

f32 clouds_shadow_snap(f64 absolute, u32 resolution) {
    // 16384 is twice CLOUDS_SHADOW_EXTENT and must change with it. At resolution 512 a texel is 32
    // units: 100 snaps to 96 and -10 to -32, since floor keeps the cells equal on both sides of
    // zero.
    f64 t = 16384.0 / (f64)(resolution ? resolution : 1);
    return (f32)(floor(absolute / t) * t);
}

void clouds_height_above_ground(const CloudsParams* p, const f32 position[3], f32 out[3]) {
    out[0] = position[0];
    out[1] = position[1] - p->ground_height;
    out[2] = position[2];
}

void clouds_colour_to_linear(const f32 srgb[3], f32 out[3]) {
    for (u32 i = 0; i < 3; i++) out[i] = material_srgb_to_linear(srgb[i]);
}

// The bits of y give back b0 and b2, and x then gives b1 and b3, so 16 successive frames hit 16
// different pixels. Frames 0 to 3 visit (0,0), (2,2), (2,0), (0,2), one in each 2 x 2 quarter,
// which spreads early samples across the block.
void clouds_sub_pixel(u32 frame, i32* x, i32* y) {
    u32 b0 = frame & 1, b1 = (frame >> 1) & 1, b2 = (frame >> 2) & 1, b3 = (frame >> 3) & 1;
    *x = (i32)(((b0 ^ b1) << 1) | (b2 ^ b3));
    *y = (i32)((b0 << 1) | b2);
}

// Needs a near plane above zero, because the logarithmic part divides by it. For near 1, far 10000
// and two cascades, the first split blends 5000.5 and 100 into 2060.2; the last split lands on the
// far plane. Entries past the count stay 0.
void clouds_bsm_splits(f32 near_plane, f32 far_plane, u32 count, f32 out[4]) {
    for (u32 k = 0; k < 4; k++) out[k] = 0.0f;
    if (count > CLOUDS_MAX_CASCADES) count = CLOUDS_MAX_CASCADES;
    for (u32 k = 1; k <= count; k++) {
        f32 f = (f32)k / (f32)count;
        f32 linear = near_plane + (far_plane - near_plane) * f;
        f32 logarithmic = near_plane * powf(far_plane / near_plane, f);
        out[k - 1] = linear + 0.6f * (logarithmic - linear);
    }
}

u32 clouds_bsm_cascade_of(const f32 splits[4], u32 count, f32 depth) {
    // The position among the splits as a float: k where splits[k - 1] < depth <= splits[k].
    if (count > CLOUDS_MAX_CASCADES) count = CLOUDS_MAX_CASCADES;
    f32 k = 0.0f;
    // Counts the splits passed, leaving out the last one so that depths beyond it stay in the
    // final cascade. With splits 10, 50, 200: depth 10 gives 0, 30 gives 1 and 500 gives 2.
    for (u32 i = 0; i + 1 < count; i++)
        if (depth > splits[i]) k += 1.0f;
    if (depth != depth) k = NAN;
    return render_index_saturate(k, count);
}

f32 clouds_phase_hg(f32 g, f32 cos_theta) {
    f32 g2 = g * g;
    // 0.07957747 is 1 / (4 pi), the value for every angle when g is 0. The floor keeps the
    // division finite when g nears 1 and the view looks straight along the light, where the base
    // reaches zero.
    return (1.0f - g2) * 0.07957747f / fmaxf(powf(1.0f + g2 - 2.0f * g * cos_theta, 1.5f), 1e-7f);
}

// The third entry weighs the second lobe and the remainder goes to the first, so the weights sum
// to 1. A scale near 0 flattens both lobes toward an even phase.
f32 clouds_dual_lobe_phase(const f32 a[3], f32 s, f32 cos_theta) {
    return a[2] * clouds_phase_hg(s * a[1], cos_theta) + (1.0f - a[2]) * clouds_phase_hg(s * a[0], cos_theta);
}

f32 clouds_multi_scatter_phase(const f32 a[3], u32 octaves, f32 optical_depth, f32 cos_theta) {
    f32 sum = 0.0f, f = 1.0f;
    for (u32 k = 0; k < octaves; k++) {
        // One factor f, halved per octave, scales the weight, the anisotropy and the extinction
        // together. At optical depth 4 the first octave passes e^-4 = 0.018, while the fourth (f =
        // 0.125) passes 0.607, or 0.076 after weighting, so later octaves light the deep parts.
        // Zero octaves give 0.
        sum += f * clouds_dual_lobe_phase(a, f, cos_theta) * expf(-f * optical_depth);
        f *= 0.5f;
    }
    return sum;
}

f32 clouds_profile_density(const CloudLayerParams* l, f32 t) {
    const CloudDensityProfile& p = l->density_profile;
    // The default profile rises from 0.25 at the bottom to 1 at the top. A negative sum is clamped
    // to no density below.
    f32 d = p.exp_term * expf(p.exponent * t) + p.linear_term * t + p.constant_term;
    return l->density_scale * fmaxf(d, 0.0f);
}

f32 clouds_layer_optical_depth(const CloudsParams* params, u32 layer, f32 coverage, f32 sun_y) {
    // An index out of range reads layer 0.
    const CloudLayerParams& l = params->layers[layer < CLOUDS_LAYER_COUNT ? layer : 0];
    if (!(l.height > 0.0f)) return 0.0f;
    const CloudDensityProfile& p = l.density_profile;
    // The profile's mean over 0..1, in closed form.
    f32 e = fabsf(p.exponent) > 1e-6f ? (expf(p.exponent) - 1.0f) / p.exponent : 1.0f;
    f32 mean = p.exp_term * e + 0.5f * p.linear_term + p.constant_term;
    f32 sigma = params->scattering_coefficient + params->absorption_coefficient;
    // Default layer 0 has profile mean 0.375 + 0.25 = 0.625, so at coverage 0.3 under an overhead
    // sun the depth is 1 x 0.2 x 0.3 x 0.625 x 650 = 24.375. The floor on sun_y limits the slanted
    // path to 20 times the layer's height.
    return sigma * l.density_scale * coverage * fmaxf(mean, 0.0f) * l.height / fmaxf(sun_y, 0.05f);
}

void clouds_uniforms_build(const CloudsParams* p, const CloudsFrameInputs* in, CloudsUniforms* u) {
    // Fields not set below, among them the texture indices, lit_apply, the shape offsets and the
    // padding, are left at zero.
    memset(u, 0, sizeof *u);
    for (u32 i = 0; i < CLOUDS_LAYER_COUNT; i++) {
        const CloudLayerParams& l = p->layers[i];
        bool on = l.height > 0.0f;
        u->min_layer_heights[i] = l.altitude;
        u->max_layer_heights[i] = l.altitude + l.height;
        // An inactive layer keeps its heights in the block; zero density and a zero shadow mask
        // are what switch it off.
        u->density_scales[i] = on ? l.density_scale : 0.0f;
        u->shape_amounts[i] = l.shape_amount;
        u->shape_detail_amounts[i] = l.shape_detail_amount;
        u->weather_exponents[i] = l.weather_exponent;
        u->shape_altering_biases[i] = l.shape_altering_bias;
        u->coverage_filter_widths[i] = l.coverage_filter_width;
        u->profile_exp_terms[i] = l.density_profile.exp_term;
        u->profile_exponents[i] = l.density_profile.exponent;
        u->profile_linear_terms[i] = l.density_profile.linear_term;
        u->profile_constant_terms[i] = l.density_profile.constant_term;
        u->shadow_layer_mask[i] = on && l.shadow ? 1.0f : 0.0f;
    }
    // Only three intervals are written; the fourth component keeps its zero.
    clouds_layer_gaps(p, u->min_interval_heights, u->max_interval_heights);
    memcpy(u->scatter_anisotropy, p->scatter_anisotropy, sizeof p->scatter_anisotropy);
    memcpy(u->sun_direction, in->sun_direction, sizeof u->sun_direction);
    u->bottom_radius = in->bottom_radius_m;
    u->camera[0] = (f32)in->camera_absolute[0];
    // Subtracts in f64 before narrowing, then holds the camera at least one unit above the ground:
    // with the ground at 20, a camera at 100 gives radius + 80 and one at 10 gives radius + 1.
    u->camera[1] = fmaxf((f32)(in->camera_absolute[1] - p->ground_height), 1.0f) + in->bottom_radius_m;
    u->camera[2] = (f32)in->camera_absolute[2];
    u->coverage = p->coverage;
    memcpy(u->sun_illuminance, in->sun_illuminance, sizeof u->sun_illuminance);
    u->scattering_coefficient = p->scattering_coefficient;
    for (u32 i = 0; i < 3; i++) {
        // The tile sizes are divisors here and below, so they must not be zero.
        u->shape_repeat[i] = 1.0f / p->shape_tile_size;
        u->shape_detail_repeat[i] = 1.0f / p->shape_detail_tile_size;
    }
    u->absorption_coefficient = p->absorption_coefficient;
    u->turbulence_displacement = p->turbulence_displacement;
    clouds_layer_extent(p, 0, &u->min_height, &u->max_height);
    u->weather_repeat[0] = u->weather_repeat[1] = 1.0f / p->weather_tile_size;
    // Measured in tiles, not units: wind 10 for 60 seconds over a 100000 tile gives -0.006. Only
    // the weather map gets a wind offset here.
    for (u32 i = 0; i < 2; i++) u->weather_offset[i] = p->wind[i] * (-in->time / p->weather_tile_size);
    u->turbulence_repeat[0] = u->turbulence_repeat[1] = p->turbulence_tiles;
    u->sky_light_scale = p->sky_light_scale;
    // Starts as not marching; a caller that marches has to set 2 after this call.
    u->mode = 1;
    // A pixel's angle is a size: a y-up clip space makes the projection's y scale negative.
    f32 py = fabsf(in->projection_y);
    // The view spans 2 / py at unit distance, divided over its rows: 1080 rows with a scale of
    // 1.732 give about 0.00107 radians. Without a height or projection scale it is 0 instead of a
    // division by zero.
    u->pixel_angle = in->view_height && py > 0.0f ? 2.0f / ((f32)in->view_height * py) : 0.0f;
    u->weather_texels = 512.0f;
    u->ground_bounce_scale = p->ground_bounce_scale;
    u->multi_scattering_octaves = (i32)p->multi_scattering_octaves;
}

// Wraps each depth slice of the view in a sphere and builds an orthographic light matrix around
// it. The radius depends on the slice and the projection but not on the view direction, so turning
// the camera leaves the texel size unchanged.
void clouds_bsm_cascades(const CloudMarchSettings* s, f32 shadow_far, const f32 camera[3], const f32 forward[3],
                         f32 proj_x, f32 proj_y, f32 near_plane, const f32 sun[3], CloudsBsmCascades* out) {
    memset(out, 0, sizeof *out);
    u32 n = s->bsm_cascade_count < CLOUDS_MAX_CASCADES ? s->bsm_cascade_count : CLOUDS_MAX_CASCADES;
    out->count = n;
    if (!n) return;
    // Keeps the near plane positive for the logarithmic split and the far plane beyond it, so the
    // splits ascend.
    f32 nr = fmaxf(near_plane, 0.01f), fr = fmaxf(shadow_far, 2.0f * nr);
    clouds_bsm_splits(nr, fr, n, out->splits);
    // Rows right, up, -d of the light's view (d = -sun: the light's travel).
    const f32 travel[3] = {-sun[0], -sun[1], -sun[2]};
    f32 lv[16];
    shadow_light_view(lv, travel);
    f32 right[3], up[3];
    // The matrix is stored by columns, so a row's components lie four floats apart.
    for (u32 c = 0; c < 3; c++) right[c] = lv[c * 4 + 0], up[c] = lv[c * 4 + 1];
    // The inverse projection scale is the tangent of the half angle; a flipped axis only changes
    // its sign, and a zero scale falls back to 1.
    f32 tx = proj_x != 0.0f ? 1.0f / fabsf(proj_x) : 1.0f, ty = proj_y != 0.0f ? 1.0f / fabsf(proj_y) : 1.0f;
    f32 size = (f32)(s->bsm_size ? s->bsm_size : 1);
    for (u32 k = 0; k < n; k++) {
        // Each slice begins where the previous one ended, so the cascades cover the depth range
        // without holes.
        f32 a = k ? out->splits[k - 1] : nr, b = out->splits[k];
        // The slice's far corners are the widest; the centre sits halfway along the view, and the
        // radius reaches every corner of both ends.
        f32 mid = 0.5f * (a + b);
        f32 ra = a * sqrtf(1.0f + tx * tx + ty * ty), rb = b * sqrtf(1.0f + tx * tx + ty * ty);
        f32 da = mid - a, db = b - mid;
        f32 ca = ra * ra - a * a, cb = rb * rb - b * b;  // squared widths across the view at each end
        // For a slice from 10 to 50 with both tangents 1, the squared widths are 200 and 5000 and
        // each end lies 20 from the middle: the near corners are 24.5 away, the far ones 73.5, so
        // the radius is 73.5.
        f32 radius = fmaxf(sqrtf(da * da + ca), sqrtf(db * db + cb));
        f64 centre[3];
        for (u32 c = 0; c < 3; c++) centre[c] = (f64)camera[c] + (f64)forward[c] * mid;
        // Snap the centre to the cascade's texel grid across the light.
        f64 texel = 2.0 * radius / size;
        f64 cr = 0, cu = 0;
        for (u32 c = 0; c < 3; c++) cr += right[c] * centre[c], cu += up[c] * centre[c];
        // Moves the centre by less than a texel, and only across the light, so samples stay on the
        // same world grid while the camera moves instead of shimmering.
        f64 sr = floor(cr / texel) * texel - cr, su = floor(cu / texel) * texel - cu;
        for (u32 c = 0; c < 3; c++) centre[c] += right[c] * sr + up[c] * su;
        // Camera-relative: the passes work around the camera.
        f32 cc[3];
        // Positions passed through the matrix must therefore have the camera position subtracted
        // first.
        for (u32 c = 0; c < 3; c++) cc[c] = (f32)(centre[c] - (f64)camera[c]);
        f32* m = out->light_view_proj[k];
        memset(m, 0, 16 * sizeof(f32));
        f32 dr = 0, du = 0, ds = 0;
        for (u32 c = 0; c < 3; c++) {
            m[c * 4 + 0] = right[c] / radius;
            m[c * 4 + 1] = up[c] / radius;
            m[c * 4 + 2] = -sun[c] / (2.0f * radius);
            dr += right[c] * cc[c], du += up[c] * cc[c], ds += sun[c] * cc[c];
        }
        m[12] = -dr / radius;
        m[13] = -du / radius;
        // Depth runs away from the sun: 0 on the sphere's sunward side, 0.5 at its centre and 1 on
        // the far side.
        m[14] = (radius + ds) / (2.0f * radius);
        m[15] = 1.0f;
    }
}
