// post_gtao.cpp: the GTAO constant block and half sizes, the feature's targets and pipelines,
// and the pass chain of one view.
#include "engine/rendering/post_gtao.h"

#include <string.h>

#include <initializer_list>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/features/front_end.h"
#include "os/os_log.h"

// Computes ambient occlusion for a view from its depth and normals with a chain of compute
// dispatches, most of them sharing one constant block filled on the CPU. gtao_state_init settles
// the defaults, then the rate, sizes, targets and pipelines, in that order because the later steps
// read what the earlier ones stored. gtao_run_view takes the full-rate or the deinterleaved path
// by rate and swaps between two targets, with ping_pong recording which one was written last.
// Targets exist only for the rate and upsample mode in force when they were made, so changing
// either means destroying and creating them again.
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
    // The AO size must not be 0 here, as these reciprocals are not guarded. gtao_state_init raises
    // an empty render size to 1 x 1, and rounding up keeps the AO size at 1 or more.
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
    // Multiply and add take a 0..1 screen coordinate to view-space x and y at unit depth. With
    // p[0] = 1, x runs from 0 * 2 - 1 = -1 to 1 * 2 - 1 = 1; the signs for y are reversed because
    // screen y grows downwards.
    o->ndc_to_view_mul[0] = 2.0f / p[0];
    o->ndc_to_view_mul[1] = -2.0f / p[5];
    o->ndc_to_view_add[0] = -1.0f / p[0];
    o->ndc_to_view_add[1] = 1.0f / p[5];
    // The same scale for a step of one AO texel instead of the whole screen.
    o->ndc_to_view_mul_x_texel[0] = 2.0f / (p[0] * w);
    o->ndc_to_view_mul_x_texel[1] = -2.0f / p[5] / h;
    // The tuning constants of the XeGTAO formulation: radius multiplier, falloff range, sample
    // distribution power, depth-MIP sampling offset, denoise blur beta and edge limits.
    o->effect_radius = s->radius * 1.457f;
    o->radius_multiplier = 0.615f;
    // tuning[1] holds the final power and tuning[0], used below, the thickness; gtao_pass_state
    // fills them in that order.
    o->falloff_param = s->tuning[1];
    o->falloff_range = 2.0f;
    o->sample_distribution_power = 3.3f;
    o->thin_occluder = s->tuning[0];
    o->depth_mip_offset = 1.2f;
    // The index repeats every 64 frames: frame 64 gives 0 and frame 130 gives 2.
    o->noise_index = frame_index & 63;
    o->slice_count = s->slice_count;
    o->steps_per_slice = s->steps_per_slice;
    o->zero = s->zero;
    o->half_size[0] = s->half_width;
    o->half_size[1] = s->half_height;
    // The half sizes are 0 at full rate, where a plain division would put infinity in the block.
    o->half_texel[0] = reciprocal_or_zero(s->half_width);
    o->half_texel[1] = reciprocal_or_zero(s->half_height);
    o->half_size_aligned[0] = s->half_width_aligned;
    o->half_size_aligned[1] = s->half_height_aligned;
    // The texel size of the whole 2 x 2 atlas, hence the factor 2: an aligned half width of 480
    // gives 1/960.
    o->half_aligned_texel[0] = reciprocal_or_zero(2 * s->half_width_aligned);
    o->half_aligned_texel[1] = reciprocal_or_zero(2 * s->half_height_aligned);
    o->denoise_beta = 0.98f;
    o->edge_power = 5.0f;
    o->edge_min = 0.01f;
    o->edge_max = 0.06f;
    const f32 default_extra[3] = {2.0f, 1.0f, 1.0f};
    // A caller's array must hold at least three floats, since all three are copied.
    memcpy(o->extra, extra ? extra : default_extra, sizeof o->extra);
    o->word = word;
    return o;
}

u32 post_gtao_half_size(GtaoPassState* s) {
    bool half = s->divisor > 1;
    // Rounding up keeps the last column of an odd size: 961 gives 481. An AO size of 960 x 540
    // gives halves of 480 x 270, aligned to 480 x 272.
    s->half_width = half ? (s->ao_width + 1) / 2 : 0;
    s->half_height = half ? (s->ao_height + 1) / 2 : 0;
    s->half_width_aligned = (s->half_width + 7) & ~7u;
    s->half_height_aligned = (s->half_height + 7) & ~7u;
    return s->half_width_aligned;
}

// ---- The feature's state and passes ----

// Generated from shaders/gtao_*.glsl.
GpuComputePipelineDesc* gpu_shader_gtao_prefilter_depth(void);
GpuComputePipelineDesc* gpu_shader_gtao_main(void);
GpuComputePipelineDesc* gpu_shader_gtao_denoise(void);
GpuComputePipelineDesc* gpu_shader_gtao_prepare_deint(void);
GpuComputePipelineDesc* gpu_shader_gtao_main_deint(void);
GpuComputePipelineDesc* gpu_shader_gtao_blur_deint(void);
GpuComputePipelineDesc* gpu_shader_gtao_interleave(void);
GpuComputePipelineDesc* gpu_shader_gtao_upscale5(void);

#define TAG "rendering"

// Division rounded up, so a partly covered block still counts: 1081 by 2 gives 541. b must not be
// 0.
static u32 ceil_div(u32 a, u32 b) {
    return (a + b - 1) / b;
}

void gtao_quality_slices(u32 quality, u32* slices, u32* steps) {
    switch (quality) {
        case GTAO_QUALITY_LOW:
            *slices = 1, *steps = 2;
            break;
        case GTAO_QUALITY_HIGH:
            *slices = 3, *steps = 3;
            break;
        case GTAO_QUALITY_ULTRA:
            *slices = 9, *steps = 3;
            break;
        default:
            *slices = 2, *steps = 2;
            break;
    }
}

u32 gtao_rate_for(u32 resolution) {
    if (resolution == GTAO_RESOLUTION_FULL) {
        u32 storage = gpu_max_storage_bindings();
        // The full-rate path binds five levels of depth_mip as storage textures in a single
        // dispatch, so four bindings are not enough.
        if (storage > 4) return 1;
        QV_LOG_INFO(TAG, "gtao: % storage textures per stage, full rate needs %: running half rate", storage, 5);
        return 2;
    }
    if (resolution == GTAO_RESOLUTION_HALF) return 2;
    if (resolution == GTAO_RESOLUTION_QUARTER) return 4;
    // The value becomes the divisor in gtao_set_sizes, so 0 must not get this far; gtao_state_init
    // replaces it with HALF beforehand.
    return resolution;
}

void gtao_set_sizes(GtaoState* s) {
    s->ao_width = ceil_div(s->full_width, s->rate);
    s->ao_height = ceil_div(s->full_height, s->rate);
    // A temporary pass state lets post_gtao_half_size apply the same rounding here as for any
    // other caller. At 1920 x 1080 and rate 4 the AO size is 480 x 270, the slices 240 x 135 and
    // the padded slices 240 x 136.
    GtaoPassState p = {};
    p.ao_width = s->ao_width, p.ao_height = s->ao_height, p.divisor = s->rate;
    post_gtao_half_size(&p);
    s->slice_width = p.half_width, s->slice_height = p.half_height;
    s->slice_width_pad = p.half_width_aligned, s->slice_height_pad = p.half_height_aligned;
}

// Both modes end the chain at AO resolution in ao_half and skip the upscale dispatch. Target
// creation, the readiness test, the pass chain and gtao_output all ask this one question, so they
// agree on which target and pipeline are in use.
static bool gtao_upsample_inline(u32 upsample) {
    return upsample == GTAO_UPSAMPLE_INLINE || upsample == GTAO_UPSAMPLE_BILINEAR;
}

// Handles are overwritten without being destroyed, so existing targets must go through
// gtao_destroy_targets first.
void gtao_create_targets(GtaoState* s) {
    const u32 r32 = GPU_TEXTURE_FORMAT_R32F, rgba8 = GPU_TEXTURE_FORMAT_RGBA8;
    if (s->rate == 1) {
        s->depth_mip = renderer_feature_storage_texture(r32, s->ao_width, s->ao_height, 5, 1, "post_gtao: depth_mip");
        s->edges = renderer_feature_storage_texture(r32, s->ao_width, s->ao_height, 1, 1, "post_gtao: edges");
        s->ao_ping =
            renderer_feature_storage_texture(rgba8, s->ao_width, s->ao_height, 1, s->layers, "post_gtao: ao_ping");
        s->ao_pong =
            renderer_feature_storage_texture(rgba8, s->ao_width, s->ao_height, 1, s->layers, "post_gtao: ao_pong");
        return;
    }
    // Four padded slices lie in a 2 x 2 atlas. Because each slice starts at a multiple of 8, an 8
    // x 8 block of texels never straddles two of them.
    u32 aw = 2 * s->slice_width_pad, ah = 2 * s->slice_height_pad;
    s->depth_deint = renderer_feature_storage_texture(r32, aw, ah, 4, 1, "post_gtao: depth_deint");
    s->ao_deint_ping = renderer_feature_storage_texture(rgba8, aw, ah, 1, 1, "post_gtao: ao_deint_ping");
    s->ao_deint_pong = renderer_feature_storage_texture(rgba8, aw, ah, 1, 1, "post_gtao: ao_deint_pong");
    s->edges_deint = renderer_feature_storage_texture(r32, aw, ah, 1, 1, "post_gtao: edges_deint");
    if (gtao_upsample_inline(s->upsample))
        s->ao_half = renderer_feature_storage_texture(GPU_TEXTURE_FORMAT_RGBA16F, s->ao_width, s->ao_height, 1,
                                                      s->layers, "post_gtao: ao_half");
    else
        s->ao_full =
            renderer_feature_storage_texture(rgba8, s->full_width, s->full_height, 1, s->layers, "post_gtao: ao_full");
}

void gtao_destroy_targets(GtaoState* s) {
    // Targets of both paths are listed, so this works whatever rate or upsample mode they were
    // created with.
    GpuTexture* targets[] = {&s->depth_mip,     &s->edges,         &s->ao_ping,     &s->ao_pong, &s->depth_deint,
                             &s->ao_deint_ping, &s->ao_deint_pong, &s->edges_deint, &s->ao_full, &s->ao_half};
    for (GpuTexture* t : targets) {
        if (*t) gpu_destroy_texture(*t);
        *t = 0;
    }
    s->ping_pong = 0;
}

static void gtao_create_pipelines(GtaoState* s) {
    typedef GpuComputePipelineDesc* Getter(void);
    // The entries follow the order of GtaoPipeline, because the loop index is also the slot in
    // s->pipelines.
    static Getter* const getters[GTAO_PIPELINE_COUNT] = {gpu_shader_gtao_prefilter_depth, gpu_shader_gtao_main,
                                                         gpu_shader_gtao_denoise,         gpu_shader_gtao_prepare_deint,
                                                         gpu_shader_gtao_main_deint,      gpu_shader_gtao_blur_deint,
                                                         gpu_shader_gtao_interleave,      gpu_shader_gtao_upscale5};
    // A skipped depth pyramid leaves its slot untouched. Only rate 1 needs that pipeline, and
    // gtao_rate_for doesn't choose rate 1 for FULL on such devices.
    for (u32 i = 0; i < GTAO_PIPELINE_COUNT; i++) {
        // The depth pyramid's pass writes five levels at once: not on devices that bind fewer.
        if (i == GTAO_PIPE_PREFILTER_DEPTH && gpu_max_storage_bindings() <= 4) continue;
        GpuComputePipelineDesc d = *getters[i]();
        d.compile_async = 1;
        // The layered variant has to be selected before the pipeline is made. The blur is exempt,
        // as it touches only the atlas targets, which have one layer. A failure is logged and the
        // pipeline is still made from d.
        if (s->layers >= 2 && i != GTAO_PIPE_BLUR_DEINT && !gpu_compute_pipeline_desc_set_multiview(&d, true))
            QV_LOG_ERROR(TAG, "gtao: % has no layered twin", d.name);
        s->pipelines[i] = gpu_make_compute_pipeline(&d);
    }
}

void gtao_destroy_pipelines(GtaoState* s) {
    // Taken by reference so that the slot itself is cleared; gtao_pipelines_ready then reports 0
    // and gtao_run_view records nothing.
    for (GpuComputePipeline& p : s->pipelines) {
        if (p) gpu_destroy_compute_pipeline(p);
        p = 0;
    }
}

// The state must arrive zeroed: only the current path's targets are assigned, and fields such as
// ping_pong and direct_strength are not set here.
void gtao_state_init(GtaoState* s, const RendererGtaoDesc* desc, u32 w0, u32 h0) {
    RendererGtaoDesc d = desc ? *desc : RendererGtaoDesc{};
    // The desc_ fields keep the values from creation while their twins hold the live settings.
    // Testing for above 0 sends negative values and NaN to the default too.
    s->desc_radius = s->radius = d.radius > 0.0f ? d.radius : 0.5f;
    s->desc_thickness = s->thickness = d.thickness > 0.0f ? d.thickness : 0.25f;
    s->desc_final_power = s->final_power = d.final_power > 0.0f ? d.final_power : 1.0f;
    u32 quality = d.quality ? d.quality : (u32)GTAO_QUALITY_MEDIUM;
    u32 slices, steps;
    gtao_quality_slices(quality, &slices, &steps);
    // An explicit count wins over the one the quality implies, each on its own: HIGH with
    // slice_count 5 gives 5 slices and 3 steps.
    s->desc_slice_count = s->slice_count = d.slice_count ? d.slice_count : slices;
    s->desc_steps_per_slice = s->steps_per_slice = d.steps_per_slice ? d.steps_per_slice : steps;
    // The count is held to 1..3, so 0 gives 1 and 7 gives 3. At least one pass runs, which the
    // final apply step in gtao_run_view depends on.
    s->denoise_passes = d.denoise_passes == 0 ? 1 : d.denoise_passes > 3 ? 3 : d.denoise_passes;
    s->blur_passes = d.blur_passes == 0 ? 2 : d.blur_passes > 8 ? 8 : d.blur_passes;
    s->desc_resolution = d.resolution;
    // The quality is stored as requested, so DEFAULT stays 0 here although the counts above came
    // from MEDIUM.
    s->desc_quality = s->quality = d.quality;
    s->desc_upsample = d.upsample;
    s->upsample = gtao_upsample_inline(d.upsample) ? d.upsample : (u32)GTAO_UPSAMPLE_PASS;
    s->view_count = d.view_count;
    s->enabled = 1;
    s->intensity = 1.0f;
    s->debug_view = 0;
    s->rate = gtao_rate_for(d.resolution ? d.resolution : (u32)GTAO_RESOLUTION_HALF);
    // A single view gets 0 layers, which also keeps gtao_create_pipelines from asking for layered
    // variants.
    s->layers = d.view_count >= 2 ? d.view_count : 0;
    s->full_width = w0 ? w0 : 1;
    s->full_height = h0 ? h0 : 1;
    gtao_set_sizes(s);
    gtao_create_targets(s);
    gtao_create_pipelines(s);
}

static const u32 k_full_rate_pipes[] = {GTAO_PIPE_PREFILTER_DEPTH, GTAO_PIPE_MAIN, GTAO_PIPE_DENOISE};

u32 gtao_pipelines_ready(const GtaoState* s) {
    // Four entries fit the longer, reduced-rate list. Only the current path is tested, so a
    // pipeline that the other path needs can't hold this one back.
    u32 list[4], n = 0;
    if (s->rate == 1) {
        for (u32 p : k_full_rate_pipes) list[n++] = p;
    } else {
        list[n++] = GTAO_PIPE_PREPARE_DEINT, list[n++] = GTAO_PIPE_MAIN_DEINT, list[n++] = GTAO_PIPE_BLUR_DEINT;
        list[n++] = gtao_upsample_inline(s->upsample) ? GTAO_PIPE_INTERLEAVE : GTAO_PIPE_UPSCALE5;
    }
    for (u32 i = 0; i < n; i++)
        if (!s->pipelines[list[i]] || gpu_compute_pipeline_status(s->pipelines[list[i]]) != GPU_PIPELINE_READY)
            return 0;
    return 1;
}

GpuTexture gtao_output(const GtaoState* s) {
    // One denoise pass moves the result from ping to pong and sets the flag; a second brings it
    // back to ping and clears it.
    if (s->rate == 1) return s->ping_pong ? s->ao_pong : s->ao_ping;
    return gtao_upsample_inline(s->upsample) ? s->ao_half : s->ao_full;
}

// One dispatch's bindings: sampled textures, then storage ones (of `image_mips` levels from 0 of
// the first storage texture when it is given alone, else level 0 of each).
static void gtao_pass(const GtaoState* s, u32 pipeline, std::initializer_list<GpuTexture> textures,
                      std::initializer_list<GpuTexture> images, u32 image_mips, const void* block, u32 bytes) {
    // This only sets state; the caller issues the dispatch, since group counts differ between
    // passes. The block has to suit the pipeline: GtaoDenoiseParams for the denoise, GtaoConstants
    // for the others.
    gpu_apply_compute_pipeline(s->pipelines[pipeline]);
    GpuComputeBindings b = {};
    for (GpuTexture t : textures) b.textures[b.texture_count++] = gpu_handle32(t);
    for (GpuTexture t : images)
        for (u32 m = 0; m < image_mips; m++) b.storage_textures[b.storage_texture_count++] = {gpu_handle32(t), m};
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, block, bytes);
}

static void gtao_pass_state(const GtaoState* s, GtaoPassState* p) {
    memset(p, 0, sizeof *p);
    p->ao_width = s->ao_width, p->ao_height = s->ao_height;
    p->full_width = s->full_width, p->full_height = s->full_height;
    p->divisor = s->rate;
    p->half_width = s->slice_width, p->half_height = s->slice_height;
    p->half_width_aligned = s->slice_width_pad, p->half_height_aligned = s->slice_height_pad;
    p->radius = s->radius;
    p->tuning[0] = s->thickness;
    p->tuning[1] = s->final_power;
    p->slice_count = s->slice_count;
    p->steps_per_slice = s->steps_per_slice;
    p->zero = s->debug_view;  // the block's debug_view word
}

GpuTexture gtao_run_view(GtaoState* s, const Camera* camera, GpuTexture depth, GpuTexture normal, u32 frame_index,
                         const f32* factors, u32 view_index) {
    // Leaving before anything is recorded lets callers try every frame while the pipelines
    // compile; 0 tells them there is no output yet.
    if (!camera || !depth || !normal || !gtao_pipelines_ready(s)) return 0;
    GtaoPassState ps;
    gtao_pass_state(s, &ps);
    GtaoConstants u;
    // A first factor that isn't positive counts as no factors, and the block then gets its
    // defaults of (2, 1, 1).
    bool have = factors && factors[0] > 0.0f;
    post_gtao_fill_constants(&u, &ps, camera, frame_index, have ? factors : nullptr, (i32)view_index);
    const u32 cb = sizeof u;
    if (s->rate == 1) {
        if (!s->depth_mip || !s->ao_ping) return 0;
        u32 gx = ceil_div(s->ao_width, 8), gy = ceil_div(s->ao_height, 8);
        gtao_pass(s, GTAO_PIPE_PREFILTER_DEPTH, {depth}, {s->depth_mip}, 5, &u, cb);
        // The depth pyramid uses one group per 16 x 16 texels, the passes after it one per 8 x 8.
        // At 1920 x 1080 that is 120 x 68 groups here and 240 x 135 for gx and gy.
        gpu_dispatch(ceil_div(s->ao_width, 16), ceil_div(s->ao_height, 16), 1);
        gtao_pass(s, GTAO_PIPE_MAIN, {s->depth_mip, normal}, {s->ao_ping, s->edges}, 1, &u, cb);
        gpu_dispatch(gx, gy, 1);
        // The main pass has just written ao_ping, so the first denoise must read from there
        // whatever the previous run left in the flag.
        s->ping_pong = 0;
        for (u32 k = 1; k <= s->denoise_passes; k++) {
            bool last = k == s->denoise_passes;
            GtaoDenoiseParams dp = {
                {(f32)s->ao_width, (f32)s->ao_height}, last ? 1.2f : 0.24f, last ? 1u : 0u, view_index, {}};
            // With three passes the data goes ping to pong, pong to ping, ping to pong, and the
            // flag ends at 1.
            GpuTexture from = s->ping_pong ? s->ao_pong : s->ao_ping, to = s->ping_pong ? s->ao_ping : s->ao_pong;
            // The previous run left its output in the shader-read state, and that texture may be
            // the one written now.
            gpu_texture_barrier(to, GPU_USE_STORAGE_WRITE);
            gtao_pass(s, GTAO_PIPE_DENOISE, {from, s->edges}, {to}, 1, &dp, sizeof dp);
            gpu_dispatch(gx, gy, 1);
            s->ping_pong ^= 1;
        }
    } else {
        if (!s->depth_deint || !(s->ao_half || s->ao_full)) return 0;
        // These counts cover the whole atlas with its padding. For 1920 x 1080 at rate 2 it is 960
        // x 544, so 120 x 68 groups.
        u32 ax = (2 * s->slice_width_pad + 7) / 8, ay = (2 * s->slice_height_pad + 7) / 8;
        gtao_pass(s, GTAO_PIPE_PREPARE_DEINT, {depth}, {s->depth_deint}, 4, &u, cb);
        // Counted over one unpadded slice, not the atlas: 480 x 270 gives 60 x 34 groups.
        gpu_dispatch(ceil_div(s->slice_width, 8), ceil_div(s->slice_height, 8), 1);
        gtao_pass(s, GTAO_PIPE_MAIN_DEINT, {s->depth_deint, normal}, {s->ao_deint_ping, s->edges_deint}, 1, &u, cb);
        gpu_dispatch(ax, ay, 1);
        s->ping_pong = 0;
        // Unlike the denoise, each blur pass reuses the shared block and has no special last step.
        // The default of two passes ends back in ao_deint_ping.
        for (u32 k = 1; k <= s->blur_passes; k++) {
            GpuTexture from = s->ping_pong ? s->ao_deint_pong : s->ao_deint_ping;
            GpuTexture to = s->ping_pong ? s->ao_deint_ping : s->ao_deint_pong;
            gtao_pass(s, GTAO_PIPE_BLUR_DEINT, {from, s->edges_deint}, {to}, 1, &u, cb);
            gpu_dispatch(ax, ay, 1);
            s->ping_pong ^= 1;
        }
        GpuTexture last = s->ping_pong ? s->ao_deint_pong : s->ao_deint_ping;
        if (gtao_upsample_inline(s->upsample)) {
            gtao_pass(s, GTAO_PIPE_INTERLEAVE, {last, s->depth_deint, s->edges_deint}, {s->ao_half}, 1, &u, cb);
            // The interleave writes at AO size. The upscale below writes at full size with one
            // group per 16 x 16 texels, and also takes the original depth.
            gpu_dispatch(ceil_div(s->ao_width, 8), ceil_div(s->ao_height, 8), 1);
        } else {
            gtao_pass(s, GTAO_PIPE_UPSCALE5, {last, s->depth_deint, s->edges_deint, depth}, {s->ao_full}, 1, &u, cb);
            gpu_dispatch(ceil_div(s->full_width, 16), ceil_div(s->full_height, 16), 1);
        }
    }
    GpuTexture out = gtao_output(s);
    // Callers get the output ready to sample, with no barrier of their own needed for shader
    // reads.
    gpu_texture_barrier(out, GPU_USE_SHADER_READ);
    return out;
}
