// post_dof.cpp: depth of field's sizes, constants and radii, its targets, buffers and pipelines,
// and the passes of one view.
#include "engine/rendering/features/post_dof.h"

#include <math.h>
#include <string.h>

#include <initializer_list>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/features/front_end.h"
#include "engine/rendering/renderer_settings.h"
#include "os/os_log.h"

// Blurs one view by its depth: depth becomes a signed circle of confusion, which is reduced to
// tiles, spread to neighbours and turned into tile lists. The colour is then blurred, filtered and
// combined by indirect dispatches over those lists. Sizes drive everything, so dof_set_sizes must
// run before dof_create_targets, and dof_fill_constants reads the same sizes. dof_run_view records
// the passes in a fixed order, each reading what earlier ones wrote, and returns 0 until every
// target and pipeline is ready.
#define TAG "rendering"

// Generated from shaders/dof_*.glsl (the colour, depth and output passes with layered twins).
GpuComputePipelineDesc* gpu_shader_dof_coc(void);
GpuComputePipelineDesc* gpu_shader_dof_coc_r32f(void);
GpuComputePipelineDesc* gpu_shader_dof_downsample(void);
GpuComputePipelineDesc* gpu_shader_dof_downsample_mip(void);
GpuComputePipelineDesc* gpu_shader_dof_tiles(void);
GpuComputePipelineDesc* gpu_shader_dof_dilate(void);
GpuComputePipelineDesc* gpu_shader_dof_dilate_gather(void);
GpuComputePipelineDesc* gpu_shader_dof_blur(void);
GpuComputePipelineDesc* gpu_shader_dof_postfilter(void);
GpuComputePipelineDesc* gpu_shader_dof_combine(void);
GpuComputePipelineDesc* gpu_shader_dof_tile_distance(void);
GpuComputePipelineDesc* gpu_shader_dof_list_count(void);
GpuComputePipelineDesc* gpu_shader_dof_list_prefix(void);
GpuComputePipelineDesc* gpu_shader_dof_list_scatter(void);
GpuComputePipelineDesc* gpu_shader_dof_copy(void);

static const f32 kPi = 3.14159265358979f;

// Rounds up, so a partly covered group or tile still counts: 1081 over 8 is 1088 / 8 = 136. `b`
// must not be 0, and a + b - 1 must fit in 32 bits.
static u32 ceil_div(u32 a, u32 b) {
    return (a + b - 1) / b;
}

// ---- Sizes, constants and radii ----

u32 dof_color_level_count(u32 half_width, u32 half_height) {
    // The smaller side decides, and a level is added while that side shifted down is still at
    // least 1, up to four levels. A side of 540 gives 4; a side of 3 gives 2, since 3 >> 2 is 0.
    u32 m = half_width < half_height ? half_width : half_height;
    u32 n = 1;
    for (u32 i = 1; i <= 3; i++)
        if (m >> i) n++;
    return n;
}

void dof_set_sizes(DofState* s, u32 width, u32 height) {
    // A zero size becomes 1, which keeps every size derived below at 1 or more and the reciprocals
    // in the constants finite.
    s->width = width ? width : 1;
    s->height = height ? height : 1;
    // Each halving rounds up so an odd last row or column stays covered: 1920x1080 gives 960x540,
    // 480x270 and 240x135 tiles, and a width of 1921 gives 961, 481 and 241.
    s->half_width = (s->width + 1) / 2;
    s->half_height = (s->height + 1) / 2;
    s->quarter_width = (s->half_width + 1) / 2;
    s->quarter_height = (s->half_height + 1) / 2;
    s->tile_width = (s->quarter_width + 1) / 2;
    s->tile_height = (s->quarter_height + 1) / 2;
    s->color_levels = dof_color_level_count(s->half_width, s->half_height);
}

// Turns a length in tiles into a whole radius, rounded up and capped: 2.1 gives 3, and 500 with a
// limit of 241 gives 241. Zero, negative and NaN lengths give 0.
u32 dof_radius_tiles(f32 x, u32 limit) {
    // Compared before converting: NaN fails both tests and an infinity meets the limit.
    if (!(x > 0.0f)) return 0;
    if (!(x < (f32)limit)) return limit;
    return (u32)ceilf(x);
}

// A radius no grid can use beyond: the larger tile dimension.
static u32 dof_radius_limit(const DofState* s) {
    return (s->tile_width > s->tile_height ? s->tile_width : s->tile_height) + 1;
}

// A tile spans four half-size pixels, hence the quarter. A max_coc of 16 covers 4 tiles, and the
// extra one makes the radius 5.
u32 dof_dilate_radius(const DofState* s, f32 max_coc) {
    return dof_radius_tiles(max_coc * 0.25f, dof_radius_limit(s)) + 1;
}

// Takes the smaller of two bounds. For 240x135 tiles, four colour levels and a max_coc of 16, `lo`
// is max(5, 135) = 135, the reach is (8 + 16) / 4 = 6 tiles and `hi` is 8, so the result is 8.
// color_levels must be at least 1, or the shift count wraps.
u32 dof_wide_radius(const DofState* s, f32 max_coc) {
    u32 r = dof_dilate_radius(s, max_coc);
    u32 lo = r > s->tile_height ? r : s->tile_height;
    f32 reach = ((f32)(1u << (s->color_levels - 1)) + max_coc) * 0.25f;
    u32 hi = dof_radius_tiles(reach, dof_radius_limit(s)) + 2;
    return lo < hi ? lo : hi;
}

static u32 dof_taps(u32 setting, u32 state_quality) {
    // The parameter wins unless it is the default value, which defers to the state's quality.
    // Whatever is then neither low nor high gets 3.
    u32 q = setting == DOF_QUALITY_DEFAULT ? state_quality : setting;
    if (q == DOF_QUALITY_LOW) return 2;
    if (q == DOF_QUALITY_HIGH) return 4;
    return 3;
}

void dof_fill_constants(DofConstants* u, const DofState* s, const PostProcessingParams* p, const f32 proj[16],
                        u32 render_width, u32 render_height, const f32* factors, u32 view_index) {
    // Clears what a mode leaves unset: the range words stay 0 in lens mode.
    memset(u, 0, sizeof *u);
    f32 w = (f32)s->width, h = (f32)s->height;
    f32 hw = (f32)s->half_width, hh = (f32)s->half_height;
    const f32 sizes[4] = {w, h, hw, hh};
    for (u32 i = 0; i < 4; i++) {
        u->size[i] = sizes[i];
        u->size_rcp[i] = 1.0f / sizes[i];
    }
    // These counts match the tile textures only while DOF_TILE_PIXELS is 8, because dof_set_sizes
    // reaches its grid by halving three times.
    u->tiles[0] = (f32)ceil_div(s->width, DOF_TILE_PIXELS);
    u->tiles[1] = (f32)ceil_div(s->height, DOF_TILE_PIXELS);
    u->tiles[2] = 1.0f / u->tiles[0];
    u->tiles[3] = 1.0f / u->tiles[1];
    // P[c][r] is column c, row r: proj[c * 4 + r].
    f32 p32 = proj[14], p22 = proj[10], p11 = fabsf(proj[5]);
    f32 max_coc;
    if (p->dof_mode == DOF_MODE_RANGE) {
        // Scales the radius with the half width and caps it at 2. A half width of 960 with a
        // radius of 1.5 gives 1.33; a radius of 3 would give 2.67 and becomes 2.
        max_coc = fminf(hw * p->dof_range_max_radius / 1080.0f, 2.0f);
        u->coc[0] = u->coc[1] = 0.0f;
        // The mode word, 2 for range and 1 for lens; dof_coc_of_depth tells them apart by
        // comparing with 1.5.
        u->coc[3] = 2.0f;
        u->range[0] = p->dof_range_start;
        // An end before the start is raised to it, so the sharp band never turns inside out.
        u->range[1] = fmaxf(p->dof_range_end, p->dof_range_start);
        u->range[2] = max_coc;
    } else {
        f32 f = p->dof_focal_length > 0.0f ? p->dof_focal_length : 0.05f;
        // Keeps the focus distance just beyond the focal length, so sd - f below stays positive;
        // with f = 0.05 the least distance is 0.050005.
        f32 sd = fmaxf(p->dof_focus_distance, 1.0001f * f);
        f32 n = p->dof_aperture > 0.0f ? p->dof_aperture : 5.6f;
        // The flip of a y-up clip space makes P[1][1] negative; the lens scale is its size.
        f32 k = h * p11 * (f * 0.5f) / ((sd - f) * 2.0f * n);
        // With view distance z = p32 / (d + p22), the lens formula 0.5 * k * (sd / z - 1) is
        // linear in device depth d, so a slope and an offset are enough. The result is 0 at the
        // focus distance, k / 2 at half of it and -k / 4 at twice it: positive is near, negative
        // is far.
        u->coc[0] = k * 0.5f * sd / p32;
        u->coc[1] = (sd * k * p22 / p32 - k) * 0.5f;
        u->coc[3] = 1.0f;
        // The limit is stated for a height of 2160 and scales with the real one: the fallback of
        // 32 at a height of 1080 gives 16.
        max_coc = (p->dof_max_coc_pixels > 0.0f ? p->dof_max_coc_pixels : 32.0f) * h / 2160.0f;
    }
    u->coc[2] = max_coc;
    u->depth[0] = p32;
    u->depth[1] = p22;
    // Ratio of the render size to this effect's size, e.g. 960 over 1920 is 0.5; it is 1 when both
    // agree.
    u->depth[2] = (f32)render_width / w;
    u->depth[3] = (f32)render_height / h;
    i32 blades = p->dof_blade_count;
    // Fewer than three blades cannot form a polygon, so the count becomes 0 and the last word 1, a
    // plain circle.
    u->blade[0] = blades >= 3 ? (f32)blades : 0.0f;
    u->blade[1] = fminf(fmaxf(1.0f - p->dof_blade_curvature, 0.0f), 1.0f);
    u->blade[2] = p->dof_blade_rotation * kPi / 180.0f;
    // cos(pi / n) is the ratio of a regular polygon's inner to outer radius, about 0.866 for six
    // blades.
    u->blade[3] = blades >= 3 ? cosf(kPi / (f32)blades) : 1.0f;
    u->misc_taps = (f32)dof_taps(p->dof_quality, s->quality);
    u->misc_debug_view = (u32)p->dof_debug_view;
    u->misc_levels = s->color_levels;
    u->misc_max_coc = max_coc;
    // The two factors are taken or replaced as a pair: a null pointer or a first factor not above
    // 0 gives 2 and 1.
    bool have = factors && factors[0] > 0.0f;
    u->band[0] = have ? factors[0] : 2.0f;
    u->band[1] = have ? factors[1] : 1.0f;
    u->view[0] = (f32)view_index;
}

// Computes the signed circle of confusion for one device depth on the CPU from the constants
// alone, so `u` must come from dof_fill_constants.
f32 dof_coc_of_depth(const DofConstants* u, f32 d) {
    f32 limit = u->coc[2], c = 0.0f;
    if (u->coc[3] < 1.5f) {
        c = d * u->coc[0] + u->coc[1];
    } else {
        // Recovers the view distance, then ramps on both sides of the sharp band. With start 10,
        // end 20 and limit 2, a distance of 7.5 gives +1 and full near blur is reached at 5; 30
        // gives -1 and full far blur is reached at 40.
        f32 z = u->depth[0] / (d + u->depth[1]);
        f32 start = u->range[0], end = u->range[1];
        if (z < start)
            c = limit * fminf(fmaxf((start - z) / fmaxf(start * 0.5f, 1e-6f), 0.0f), 1.0f);
        else if (z > end)
            c = -limit * fminf(fmaxf((z - end) / fmaxf(end, 1e-6f), 0.0f), 1.0f);
    }
    // Must come before the clamp: fmaxf drops a NaN in favour of the other argument, which would
    // turn it into -limit, full far blur.
    if (isnan(c)) return 0.0f;
    return fminf(fmaxf(c, -limit), limit);
}

// ---- Targets and buffers ----

static GpuBuffer dof_buffer(u32 size, u32 readback, const char* label) {
    GpuBufferDesc d = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, size, 4, nullptr, readback, label, 0};
    return gpu_make_buffer(&d);
}

// Overwrites the handles without freeing old ones, so existing targets must be destroyed first and
// the sizes must be current.
void dof_create_targets(DofState* s) {
    const u32 rg = GPU_TEXTURE_FORMAT_RG32F, r = GPU_TEXTURE_FORMAT_R32F, hdr = GPU_TEXTURE_FORMAT_RGBA16F;
    u32 tw = s->tile_width, th = s->tile_height, hw = s->half_width, hh = s->half_height;
    s->coc = renderer_feature_storage_texture(r, s->width, s->height, 1, 1);
    s->coc_minmax_half = renderer_feature_storage_texture(rg, hw, hh, 1, 1);
    s->coc_minmax_quarter = renderer_feature_storage_texture(rg, s->quarter_width, s->quarter_height, 1, 1);
    s->color_mips = renderer_feature_storage_texture(hdr, hw, hh, s->color_levels, 1);
    GpuTexture* tiles[] = {&s->tiles, &s->tiles_dilate_x, &s->tiles_dilated, &s->tiles_span_x, &s->tiles_span};
    for (GpuTexture* t : tiles) *t = renderer_feature_storage_texture(rg, tw, th, 1, 1);
    s->tiles_dist_x = renderer_feature_storage_texture(r, tw, th, 1, 1);
    s->tiles_dist = renderer_feature_storage_texture(r, tw, th, 1, 1);
    GpuTexture* layers[] = {&s->near_layer, &s->far_layer, &s->near_filtered, &s->far_filtered};
    for (GpuTexture* t : layers) *t = renderer_feature_storage_texture(hdr, hw, hh, 1, 1);
    // The output alone has one layer per view. The working targets have a single layer and are
    // written again by each dof_run_view call.
    s->output = renderer_feature_storage_texture(hdr, s->width, s->height, 1, s->layers);
    // Eight bytes per tile row here and per tile in tile_list: 240x135 tiles take 1080 and 259200
    // bytes.
    s->list_rows = dof_buffer(th * 8, 0, "dof list rows");
    // The counts can be read back (profiling, tests): how much of the frame blurred.
    s->list_info = dof_buffer(48, 1, "dof list info");
    s->tile_list = dof_buffer(tw * th * 8, 0, "dof tile list");
}

static_assert(offsetof(DofState, output) - offsetof(DofState, coc) == 15 * sizeof(GpuTexture),
              "the sixteen targets lie in a row");
// Treats the fields from `coc` to `output` as one array. A texture added between them changes both
// this count and the 15 in the assertion above.
static GpuTexture* dof_textures(DofState* s, u32* count) {
    *count = 16;
    return &s->coc;
}

void dof_destroy_targets(DofState* s) {
    u32 n;
    GpuTexture* t = dof_textures(s, &n);
    for (u32 i = 0; i < n; i++) {
        if (t[i]) gpu_destroy_texture(t[i]);
        // Cleared handles make a second call harmless and make dof_targets_ready report 0 until
        // the targets exist again.
        t[i] = 0;
    }
    GpuBuffer* buffers[] = {&s->list_rows, &s->list_info, &s->tile_list};
    for (GpuBuffer* b : buffers) {
        if (*b) gpu_destroy_buffer(*b);
        *b = 0;
    }
}

u32 dof_targets_ready(const DofState* s) {
    u32 n;
    const GpuTexture* t = dof_textures((DofState*)s, &n);
    for (u32 i = 0; i < n; i++)
        if (!t[i]) return 0;
    return s->list_rows && s->list_info && s->tile_list ? 1u : 0u;
}

void dof_resize(DofState* s, u32 width, u32 height) {
    // Applies the same zero-to-one rule as dof_set_sizes, so a repeated 0x0 compares equal to the
    // stored 1x1 and does not rebuild the targets.
    if ((width ? width : 1) == s->width && (height ? height : 1) == s->height) return;
    dof_destroy_targets(s);
    dof_set_sizes(s, width, height);
    dof_create_targets(s);
}

// ---- Pipelines ----

void dof_create_pipelines(DofState* s) {
    typedef GpuComputePipelineDesc* Getter(void);
    // The order must follow the DOF_PIPE_ indices, since one index picks the getter, the layered
    // bit and the pipeline slot.
    static Getter* const getters[DOF_PIPELINE_COUNT] = {gpu_shader_dof_coc,           gpu_shader_dof_coc_r32f,
                                                        gpu_shader_dof_downsample,    gpu_shader_dof_downsample_mip,
                                                        gpu_shader_dof_tiles,         gpu_shader_dof_dilate,
                                                        gpu_shader_dof_dilate_gather, gpu_shader_dof_blur,
                                                        gpu_shader_dof_postfilter,    gpu_shader_dof_combine,
                                                        gpu_shader_dof_tile_distance, gpu_shader_dof_list_count,
                                                        gpu_shader_dof_list_prefix,   gpu_shader_dof_list_scatter,
                                                        gpu_shader_dof_copy};
    // The passes that read the frame's colour or depth, or write the output, see its layers.
    const u32 layered = (1u << DOF_PIPE_COC) | (1u << DOF_PIPE_COC_R32F) | (1u << DOF_PIPE_DOWNSAMPLE) |
                        (1u << DOF_PIPE_COMBINE) | (1u << DOF_PIPE_COPY);
    for (u32 i = 0; i < DOF_PIPELINE_COUNT; i++) {
        // Works on a copy, so the async and multiview changes do not reach the description the
        // getter points to.
        GpuComputePipelineDesc d = *getters[i]();
        // Creation may return before compiling ends, which is why dof_run_view checks
        // dof_pipelines_ready on each call.
        d.compile_async = 1;
        if (s->layers >= 2 && (layered >> i & 1u) && !gpu_compute_pipeline_desc_set_multiview(&d, true))
            QV_LOG_ERROR(TAG, "dof: % has no layered twin", d.name);
        s->pipelines[i] = gpu_make_compute_pipeline(&d);
    }
}

void dof_destroy_pipelines(DofState* s) {
    for (GpuComputePipeline& p : s->pipelines) {
        if (p) gpu_destroy_compute_pipeline(p);
        p = 0;
    }
}

// One pending pipeline holds back the whole effect, even the depth variant that the current view
// would not use.
u32 dof_pipelines_ready(const DofState* s) {
    for (GpuComputePipeline p : s->pipelines)
        if (!p || gpu_compute_pipeline_status(p) != GPU_PIPELINE_READY) return 0;
    return 1;
}

// ---- One view ----

// What one pass binds, in the pipeline's binding order within each kind.
struct DofBind {
    GpuBuffer srv[2];
    GpuBuffer uav;
    GpuTexture textures[6];
    GpuTexture images[2];
    u32 image_mip;
};

// Binds one pass but does not dispatch it; the caller does that next. Zero handles are skipped and
// later ones move up, so a gap in DofBind shifts the binding slots. Textures to be read get their
// barrier here, while buffers are left to the caller.
static void dof_pass(const DofState* s, u32 pipeline, const DofBind& b, const void* block, u32 bytes) {
    gpu_apply_compute_pipeline(s->pipelines[pipeline]);
    GpuComputeBindings cb = {};
    for (GpuBuffer g : b.srv)
        if (g) cb.srv_buffers[cb.srv_buffer_count++] = gpu_handle32(g);
    if (b.uav) cb.uav_buffers[cb.uav_buffer_count++] = gpu_handle32(b.uav);
    for (GpuTexture t : b.textures)
        if (t) {
            gpu_texture_barrier(t, GPU_USE_SHADER_READ);
            cb.textures[cb.texture_count++] = gpu_handle32(t);
        }
    for (GpuTexture t : b.images)
        if (t) cb.storage_textures[cb.storage_texture_count++] = {gpu_handle32(t), b.image_mip};
    gpu_apply_compute_bindings(&cb);
    if (block) gpu_apply_compute_uniforms(0, block, bytes);
}

GpuTexture dof_run_view(DofState* s, GpuTexture colour, GpuTexture depth, u32 r32f, const DofConstants* u) {
    // Tested before anything is recorded, so a 0 result leaves no half-finished chain of passes.
    if (!colour || !depth || !dof_targets_ready(s) || !dof_pipelines_ready(s)) return 0;
    const u32 cb = sizeof *u;
    // The tile textures' size, halved three times with rounding up, is ceil(size / 8).
    u32 tw = s->tile_width, th = s->tile_height;
    // All three start as write targets; each is switched to reading below, once the pass that
    // fills it has been dispatched.
    for (GpuBuffer g : {s->list_rows, s->list_info, s->tile_list}) gpu_buffer_barrier(g, GPU_USE_STORAGE_WRITE);

    // CoC and its min/max tiles.
    dof_pass(s, r32f ? DOF_PIPE_COC_R32F : DOF_PIPE_COC, {{}, 0, {depth}, {s->coc, s->coc_minmax_half}, 0}, u, cb);
    // Groups are counted over the half size although `coc` has the full size: 960x540 gives
    // 120x68.
    gpu_dispatch(ceil_div(s->half_width, 8), ceil_div(s->half_height, 8), 1);
    // The same pipeline runs twice, from half to quarter size and then from quarter size to tiles.
    dof_pass(s, DOF_PIPE_TILES, {{}, 0, {s->coc_minmax_half}, {s->coc_minmax_quarter}, 0}, nullptr, 0);
    gpu_dispatch(ceil_div(s->quarter_width, 8), ceil_div(s->quarter_height, 8), 1);
    dof_pass(s, DOF_PIPE_TILES, {{}, 0, {s->coc_minmax_quarter}, {s->tiles}, 0}, nullptr, 0);
    gpu_dispatch(ceil_div(tw, 8), ceil_div(th, 8), 1);

    // Dilation and span.
    u32 r = dof_dilate_radius(s, u->misc_max_coc);
    // Each spread is a pair of passes: the first, with fourth word 0, writes an intermediate
    // texture, and the second, with 1, reads it. The order within a pair cannot change.
    DofDilateParams dx = {tw, th, r, 0, 0, {}}, dy = {tw, th, r, 1, 1, {}};
    dof_pass(s, DOF_PIPE_DILATE, {{}, 0, {s->tiles, s->tiles}, {s->tiles_dilate_x}, 0}, &dx, sizeof dx);
    gpu_dispatch(ceil_div(tw, 8), ceil_div(th, 8), 1);
    // The undilated tiles are bound again beside the first pass's result. That first pass binds
    // them twice because an empty slot would be dropped.
    dof_pass(s, DOF_PIPE_DILATE, {{}, 0, {s->tiles_dilate_x, s->tiles}, {s->tiles_dilated}, 0}, &dy, sizeof dy);
    gpu_dispatch(ceil_div(tw, 8), ceil_div(th, 8), 1);
    DofDilateParams gx = {tw, th, r, 0, 0, {}}, gy = {tw, th, r, 1, 0, {}};
    dof_pass(s, DOF_PIPE_DILATE_GATHER, {{}, 0, {s->tiles}, {s->tiles_span_x}, 0}, &gx, sizeof gx);
    gpu_dispatch(ceil_div(tw, 8), ceil_div(th, 8), 1);
    dof_pass(s, DOF_PIPE_DILATE_GATHER, {{}, 0, {s->tiles_span_x}, {s->tiles_span}, 0}, &gy, sizeof gy);
    gpu_dispatch(ceil_div(tw, 8), ceil_div(th, 8), 1);

    // Tile distance and the lists.
    u32 wide = dof_wide_radius(s, u->misc_max_coc), tight = wide < 1 ? wide : 1;
    DofDilateParams tx = {tw, th, wide, 0, 0, {}}, ty = {tw, th, wide, 1, 0, {}};
    dof_pass(s, DOF_PIPE_TILE_DISTANCE, {{}, 0, {s->tiles_dilated}, {s->tiles_dist_x}, 0}, &tx, sizeof tx);
    gpu_dispatch(ceil_div(tw, 8), ceil_div(th, 8), 1);
    dof_pass(s, DOF_PIPE_TILE_DISTANCE, {{}, 0, {s->tiles_dist_x}, {s->tiles_dist}, 0}, &ty, sizeof ty);
    gpu_dispatch(ceil_div(tw, 8), ceil_div(th, 8), 1);
    // Carries both radii to the three list passes; for 240x135 tiles and a max_coc of 16 they are
    // 1 and 8.
    DofListParams lp = {tw, th, tight, wide};
    dof_pass(s, DOF_PIPE_LIST_COUNT, {{}, s->list_rows, {s->tiles_dist}, {}, 0}, &lp, sizeof lp);
    // One group per 64 tile rows, so 135 rows need 3.
    gpu_dispatch(ceil_div(th, 64), 1, 1);
    // Count, prefix and scatter each read what the pass before wrote, so the buffer barriers
    // between them must stay.
    gpu_buffer_barrier(s->list_rows, GPU_USE_SHADER_READ);
    dof_pass(s, DOF_PIPE_LIST_PREFIX, {{s->list_rows}, s->list_info, {}, {}, 0}, &lp, sizeof lp);
    gpu_dispatch(1, 1, 1);
    gpu_buffer_barrier(s->list_info, GPU_USE_SHADER_READ);
    dof_pass(s, DOF_PIPE_LIST_SCATTER, {{s->list_rows, s->list_info}, s->tile_list, {s->tiles_dist}, {}, 0}, &lp,
             sizeof lp);
    gpu_dispatch(ceil_div(th, 64), 1, 1);
    gpu_buffer_barrier(s->tile_list, GPU_USE_SHADER_READ);

    // Colour pyramid over the tiles near blur.
    const GpuBuffer lists[2] = {s->list_info, s->tile_list};
    dof_pass(s, DOF_PIPE_DOWNSAMPLE, {{lists[0], lists[1]}, 0, {colour, s->coc}, {s->color_mips}, 0}, u, cb);
    // The group count comes from list_info, written on the GPU above, so the cost follows the
    // listed tiles and not the frame size.
    gpu_dispatch_indirect(s->list_info, DOF_LIST_DOWNSAMPLE);
    for (u32 j = 1; j < s->color_levels; j++) {
        // Reads level j - 1 and writes level j of the same texture, so the levels must be built in
        // ascending order.
        u32 block[4] = {j - 1, 0, 0, 0};
        dof_pass(s, DOF_PIPE_DOWNSAMPLE_MIP, {{}, 0, {s->color_mips}, {s->color_mips}, j}, block, sizeof block);
        // Mip sizes round down with a floor of 1, unlike the sizes in dof_set_sizes: level 1 of
        // 960x540 is 480x270, or 60x34 groups.
        u32 mw = s->half_width >> j, mh = s->half_height >> j;
        gpu_dispatch(ceil_div(mw ? mw : 1, 8), ceil_div(mh ? mh : 1, 8), 1);
    }

    // Layers, their holes, the combine and the copy.
    dof_pass(
        s, DOF_PIPE_BLUR,
        {{lists[0], lists[1]}, 0, {s->tiles_dilated, s->tiles_span, s->color_mips}, {s->far_layer, s->near_layer}, 0},
        u, cb);
    gpu_dispatch_indirect(s->list_info, DOF_LIST_BLUR);
    // The near layer comes first here, while the blur above binds its far image first; swapping
    // either pair would exchange the layers.
    dof_pass(s, DOF_PIPE_POSTFILTER,
             {{lists[0], lists[1]}, 0, {s->near_layer, s->far_layer}, {s->near_filtered, s->far_filtered}, 0}, u, cb);
    gpu_dispatch_indirect(s->list_info, DOF_LIST_BLUR);
    dof_pass(s, DOF_PIPE_COMBINE,
             {{lists[0], lists[1]},
              0,
              {colour, s->coc, s->tiles_dilated, s->color_mips, s->far_filtered, s->near_filtered},
              {s->output},
              0},
             u, cb);
    gpu_dispatch_indirect(s->list_info, DOF_LIST_BLUR);
    // Combine and copy write the same output through different lists. It is not cleared here, so a
    // tile in neither list would keep what an earlier call left.
    dof_pass(s, DOF_PIPE_COPY, {{lists[0], lists[1]}, 0, {colour, s->coc}, {s->output}, 0}, u, cb);
    gpu_dispatch_indirect(s->list_info, DOF_LIST_COPY);
    gpu_texture_barrier(s->output, GPU_USE_SHADER_READ);
    // The texture still belongs to the state: a resize to another size or dof_destroy_targets ends
    // it.
    return s->output;
}
