// post_gtao.cpp: the GTAO constant block and half sizes.
#include "engine/rendering/post_gtao.h"

#include <string.h>

static f32 reciprocal_or_zero(u32 v) {
    return v ? 1.0f / (f32)v : 0.0f;
}

GtaoConstants* post_gtao_fill_constants(GtaoConstants* o, const GtaoPassState* s, const Camera* camera, u32 frame_index,
                                        const f32* extra, i32 word) {
    memset(o, 0, sizeof *o);
    const f32* p = camera->proj;
    f32 w = (f32)s->ao_width, h = (f32)s->ao_height;
    memcpy(o->view, camera->view, sizeof o->view);
    o->ao_size[0] = o->ao_size2[0] = w;
    o->ao_size[1] = o->ao_size2[1] = h;
    o->ao_texel[0] = o->ao_texel2[0] = 1.0f / w;
    o->ao_texel[1] = o->ao_texel2[1] = 1.0f / h;
    o->full_size[0] = s->full_width;
    o->full_size[1] = s->full_height;
    o->divisor = s->divisor;
    o->four = 4.0f;
    o->proj_14 = p[14];
    o->proj_10 = p[10];
    o->inv_proj_0 = 1.0f / p[0];
    o->inv_proj_5 = 1.0f / p[5];
    o->ndc_to_view_mul[0] = 2.0f / p[0];
    o->ndc_to_view_mul[1] = -2.0f / p[5];
    o->ndc_to_view_add[0] = -1.0f / p[0];
    o->ndc_to_view_add[1] = 1.0f / p[5];
    o->ndc_to_view_mul_x_texel[0] = 2.0f / (p[0] * w);
    o->ndc_to_view_mul_x_texel[1] = -2.0f / p[5] / h;
    // The tuning constants of the XeGTAO formulation: radius multiplier, falloff range, sample
    // distribution power, depth-MIP sampling offset, denoise blur beta and edge limits.
    o->effect_radius = s->radius * 1.457f;
    o->radius_multiplier = 0.615f;
    o->falloff_param = s->tuning[1];
    o->falloff_range = 2.0f;
    o->sample_distribution_power = 3.3f;
    o->thin_occluder = s->tuning[0];
    o->depth_mip_offset = 1.2f;
    o->noise_index = frame_index & 63;
    o->slice_count = s->slice_count;
    o->steps_per_slice = s->steps_per_slice;
    o->zero = s->zero;
    o->half_size[0] = s->half_width;
    o->half_size[1] = s->half_height;
    o->half_texel[0] = reciprocal_or_zero(s->half_width);
    o->half_texel[1] = reciprocal_or_zero(s->half_height);
    o->half_size_aligned[0] = s->half_width_aligned;
    o->half_size_aligned[1] = s->half_height_aligned;
    o->half_aligned_texel[0] = reciprocal_or_zero(2 * s->half_width_aligned);
    o->half_aligned_texel[1] = reciprocal_or_zero(2 * s->half_height_aligned);
    o->denoise_beta = 0.98f;
    o->edge_power = 5.0f;
    o->edge_min = 0.01f;
    o->edge_max = 0.06f;
    const f32 default_extra[3] = {2.0f, 1.0f, 1.0f};
    memcpy(o->extra, extra ? extra : default_extra, sizeof o->extra);
    o->word = word;
    return o;
}

u32 post_gtao_half_size(GtaoPassState* s) {
    bool half = s->divisor > 1;
    s->half_width = half ? (s->ao_width + 1) / 2 : 0;
    s->half_height = half ? (s->ao_height + 1) / 2 : 0;
    s->half_width_aligned = (s->half_width + 7) & ~7u;
    s->half_height_aligned = (s->half_height + 7) & ~7u;
    return s->half_width_aligned;
}
