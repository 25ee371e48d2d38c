// lens_flare.cpp: the "qv_lens_flare" feature: its target, state buffer and pipelines, the
// sources' projection and edge fade, the occlusion pass, the element table, the instanced draw,
// the quality, resize and invalidate callbacks, and the setters and getters.
#include "engine/rendering/features/lens_flare.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/features/front_end.h"
#include "engine/rendering/features/height_fog.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_forward3d.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view_pass.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Each frame, the record callback turns the sun and the application's lights into screen positions
// and faded colours, with the sun in slot 0 and application source i in slot i + 1. A compute pass
// then updates one occlusion slot per source in a state buffer that persists between frames, and
// an instanced draw reads that buffer to add every element of every source into a reduced-size
// target. The target's index goes to the shaders through _QvLensFlareInput, with intensity 0 and
// index -1 on frames that draw nothing. Occlusion history counts only when the last draw was in
// the frame just before; a resize or an invalidate drops it. Setters only change the stored
// parameters and sources, which the next recorded frame reads.
GpuComputePipelineDesc* gpu_shader_lens_flare_occlusion(void);
GpuComputePipelineDesc* gpu_shader_lens_flare_occlusion_r32f(void);
GpuPipelineDesc* gpu_shader_lens_flare(void);

static const EnumValue k_flare_shape_values[] = {{"LENS_FLARE_SHAPE_CIRCLE", LENS_FLARE_SHAPE_CIRCLE},
                                                {"LENS_FLARE_SHAPE_RING", LENS_FLARE_SHAPE_RING},
                                                {"LENS_FLARE_SHAPE_POLYGON", LENS_FLARE_SHAPE_POLYGON},
                                                {"LENS_FLARE_SHAPE_STREAK", LENS_FLARE_SHAPE_STREAK}};
static const EnumDesc k_flare_shape_enum = {"LensFlareShape", QV_ARRAY_COUNT(k_flare_shape_values),
                                            k_flare_shape_values};
static const FieldDesc k_flare_element_fields[] = {
    field_desc_enum("shape", offsetof(LensFlareElement, shape), &k_flare_shape_enum),
    FIELD_DESC(LensFlareElement, color, FIELD_TYPE_VEC4),
    FIELD_DESC(LensFlareElement, intensity, FIELD_TYPE_F32),
    FIELD_DESC(LensFlareElement, position, FIELD_TYPE_F32),
    FIELD_DESC(LensFlareElement, size, FIELD_TYPE_F32),
    FIELD_DESC(LensFlareElement, aspect, FIELD_TYPE_F32),
    FIELD_DESC(LensFlareElement, rotation, FIELD_TYPE_F32),
    FIELD_DESC(LensFlareElement, auto_rotate, FIELD_TYPE_U32),
    FIELD_DESC(LensFlareElement, edge_offset, FIELD_TYPE_F32),
    FIELD_DESC(LensFlareElement, falloff, FIELD_TYPE_F32),
    FIELD_DESC(LensFlareElement, rim, FIELD_TYPE_F32),
    FIELD_DESC(LensFlareElement, thickness, FIELD_TYPE_F32),
    FIELD_DESC(LensFlareElement, sides, FIELD_TYPE_U32),
    FIELD_DESC(LensFlareElement, roundness, FIELD_TYPE_F32),
    FIELD_DESC(LensFlareElement, streak_falloff, FIELD_TYPE_F32),
};
// Must stay above k_flare_params_fields, which takes its address for the elements array.
const TypeDesc lens_flare_element_type = type_desc_plain("LensFlareElement", sizeof(LensFlareElement), 4,
                                                         k_flare_element_fields,
                                                         QV_ARRAY_COUNT(k_flare_element_fields));
// The elements entry gives the offset of element_count, not of elements: the described array
// starts at its 4-byte count and the items follow directly.
static const FieldDesc k_flare_params_fields[] = {
    FIELD_DESC(LensFlareParams, intensity, FIELD_TYPE_F32),
    FIELD_DESC(LensFlareParams, sun_disabled, FIELD_TYPE_U32),
    FIELD_DESC(LensFlareParams, occlusion_radius, FIELD_TYPE_F32),
    FIELD_DESC(LensFlareParams, allow_off_screen, FIELD_TYPE_U32),
    FIELD_DESC(LensFlareParams, edge_fade_start, FIELD_TYPE_F32),
    FIELD_DESC(LensFlareParams, edge_fade_end, FIELD_TYPE_F32),
    field_desc_fixed_array("elements", offsetof(LensFlareParams, element_count), LENS_FLARE_MAX_ELEMENTS,
                           &lens_flare_element_type, 4),
};
// Keeps the elements entry above true. A field placed between the count and the array, or padding
// there, would shift every reflected element.
static_assert(offsetof(LensFlareParams, elements) == offsetof(LensFlareParams, element_count) + 4,
              "the element count prefixes the elements");
const TypeDesc lens_flare_params_type = type_desc_plain("LensFlareParams", sizeof(LensFlareParams), 4,
                                                        k_flare_params_fields, QV_ARRAY_COUNT(k_flare_params_fields));

// The zero fill leaves no elements, the sun on and off-screen sources refused. As
// lens_flare_enabled needs at least one element, the defaults alone show no flare.
LensFlareParams* lens_flare_params_default(LensFlareParams* p) {
    memset(p, 0, sizeof *p);
    p->intensity = 1.0f;
    p->occlusion_radius = 0.018f;
    p->edge_fade_start = 1.1f;
    p->edge_fade_end = 1.8f;
    return p;
}

namespace {

// Every path into s->params comes through here, so the stored element_count stays within the
// elements array. Surplus elements are dropped with a log entry and the first
// LENS_FLARE_MAX_ELEMENTS are kept.
void store_params(LensFlareParams* dst, const LensFlareParams* src) {
    *dst = *src;
    if (dst->element_count > LENS_FLARE_MAX_ELEMENTS) {
        QV_LOG_ERROR("features", "lens flare: % elements, the limit is %", dst->element_count, LENS_FLARE_MAX_ELEMENTS);
        dst->element_count = LENS_FLARE_MAX_ELEMENTS;
    }
}

// A zero, negative or NaN radius falls back to the default, so a zero-filled LensFlareParams still
// has a usable disc.
f32 radius_of(const LensFlareParams* p) {
    return p->occlusion_radius > 0.0f ? p->occlusion_radius : 0.018f;
}

void fade_range(const LensFlareParams* p, f32* start, f32* end) {
    *start = p->edge_fade_start;
    *end = p->edge_fade_end;
    // Written as a negated comparison so that NaN is caught along with an empty or reversed range.
    // Both ends are replaced together, which keeps end - start above zero for the division in
    // lens_flare_project.
    if (!(*end > *start)) *start = 1.1f, *end = 1.8f;
}

}  // namespace

// Fills one slot per source from a column-major matrix m. A source that is skipped keeps its
// zeroed slot and a clear bit in active_mask, so slot numbers do not move when a light leaves the
// view. Here aspect is height / width, the inverse of the screen[0] value given to the shaders.
// The sun arrives with w = 0, a direction that the matrix's translation cannot affect; points have
// w = 1.
void lens_flare_project(const LensFlareParams* p, const f32 m[16], const f32* sun, const f32 sun_color[3],
                        const f32 (*points)[4], const f32 (*point_colors)[3], u32 point_count, f32 aspect,
                        LensFlareProjected* out) {
    memset(out, 0, sizeof *out);
    if (point_count > LENS_FLARE_MAX_APP_SOURCES) point_count = LENS_FLARE_MAX_APP_SOURCES;
    // The sun's slot is counted even when sun is null, so three application points always give a
    // count of 4.
    out->count = 1 + point_count;
    f32 start, end;
    fade_range(p, &start, &end);
    f32 r = radius_of(p);
    for (u32 i = 0; i < out->count; i++) {
        f32 v[4], color[3];
        if (i == 0) {
            if (!sun) continue;
            memcpy(v, sun, sizeof v);
            memcpy(color, sun_color, sizeof color);
        } else {
            memcpy(v, points[i - 1], sizeof v);
            memcpy(color, point_colors[i - 1], sizeof color);
        }
        f32 clip[4];
        for (u32 row = 0; row < 4; row++)
            clip[row] = m[row] * v[0] + m[4 + row] * v[1] + m[8 + row] * v[2] + m[12 + row] * v[3];
        // The test also rejects NaN, and it keeps the divisions by w below away from zero.
        if (!(clip[3] > 1e-6f)) continue;  // behind the camera
        f32 x = clip[0] / clip[3], y = clip[1] / clip[3];
        // The fade follows the larger of |x| and |y| in clip space, where the screen edge is 1.
        // With the range 1.1 to 1.8, a source at x = 1.45 gets t = 0.5, which the smoothstep
        // leaves at 0.5, so half its colour remains.
        f32 t = (fmaxf(fabsf(x), fabsf(y)) - start) / (end - start);
        t = fminf(fmaxf(t, 0.0f), 1.0f);
        t = t * t * (3.0f - 2.0f * t);
        if (t >= 1.0f) continue;
        f32 fade = 1.0f - t;
        // True once the whole occlusion disc is past an edge. The radius is a fraction of the
        // screen height and clip space is 2 units high, hence 2r vertically and 2r times height /
        // width horizontally. At 1920x1080 with r = 0.018 the limits are |x| = 1.02025 and |y| =
        // 1.036. Both come before a fade starting at 1.1, so there the fade shows only with
        // allow_off_screen.
        bool off = fabsf(x) - 2.0f * r * aspect >= 1.0f || fabsf(y) - 2.0f * r >= 1.0f;
        if (off && !p->allow_off_screen) continue;
        out->sources[i][0] = x;
        out->sources[i][1] = y;
        // The sun has no finite position, so its depth is set to 0 instead of being taken from z /
        // w.
        out->sources[i][2] = i == 0 ? 0.0f : clip[2] / clip[3];
        bool lit = false;
        for (u32 c = 0; c < 3; c++) {
            out->colors[i][c] = color[c] * fade;
            lit |= out->colors[i][c] > 0.0f;
        }
        // A source whose faded colour has no positive channel stays inactive, for instance a sun
        // with zero intensity. If no source is active, lens_flare_draw skips the frame.
        if (lit) out->active_mask |= 1u << i;
    }
}

// Packs each element into the four-component rows of the draw's uniforms. Rows past the element
// count are left as the caller set them, so the caller zeroes the block first.
void lens_flare_element_table(const LensFlareParams* p, LensFlareDrawParams* out) {
    u32 n = p->element_count < LENS_FLARE_MAX_ELEMENTS ? p->element_count : LENS_FLARE_MAX_ELEMENTS;
    for (u32 e = 0; e < n; e++) {
        const LensFlareElement& el = p->elements[e];
        f32 k = fmaxf(el.intensity, 0.0f);
        // Colours are authored in sRGB, while the target holds linear light that is summed, so the
        // conversion comes before the intensity is applied. The colour's alpha is not read; that
        // component of the row carries the rotation in radians.
        for (u32 c = 0; c < 3; c++) out->elem_color[e][c] = material_srgb_to_linear(el.color[c]) * k;
        out->elem_color[e][3] = el.rotation * 0.017453292f;
        bool rim_circle = el.shape == LENS_FLARE_SHAPE_CIRCLE && el.rim > 0.0f;
        out->elem_place[e][0] = el.position;
        out->elem_place[e][1] = el.size * (el.aspect > 0.0f ? el.aspect : 1.0f);
        out->elem_place[e][2] = el.size;
        out->elem_place[e][3] = rim_circle ? 1.1f : 1.0f;
        out->elem_shape[e][0] = fminf(fmaxf(el.edge_offset, 0.0f), 0.999f);
        // Maps falloff 0..1 to an exponent from e^4, about 54.6, down to 1; a falloff of 0.5 gives
        // e^2, about 7.39.
        out->elem_shape[e][1] = expf(4.0f * (1.0f - fminf(fmaxf(el.falloff, 0.0f), 1.0f)));
        f32 p1 = 0.0f, p2 = 0.0f;
        // The last two components change meaning with the shape, so a new shape needs its own case
        // here. Any value not listed is packed like a streak, while elem_kind still carries the
        // raw shape.
        switch (el.shape) {
            case LENS_FLARE_SHAPE_CIRCLE:
                p1 = el.rim;
                break;
            case LENS_FLARE_SHAPE_RING:
                p1 = el.thickness;
                break;
            case LENS_FLARE_SHAPE_POLYGON:
                p1 = fminf(fmaxf(el.roundness, 0.0f), 1.0f);
                // Fewer than three sides cannot form a polygon, so 0, 1 and 2 become a hexagon.
                p2 = (f32)(el.sides < 3 ? 6u : el.sides);
                break;
            default:
                p1 = el.thickness;
                p2 = el.streak_falloff;
                break;
        }
        out->elem_shape[e][2] = p1;
        out->elem_shape[e][3] = p2;
        out->elem_kind[e][0] = (i32)el.shape;
        out->elem_kind[e][1] = el.auto_rotate ? 1 : 0;
        out->elem_kind[e][2] = out->elem_kind[e][3] = 0;
    }
}

// The share of sunlight that gets through the height fog, 1 when that feature is absent or
// disabled. The path starts start_distance along the ray, so the height is moved by toward[1] *
// start and the length shortened by the same distance. max_opacity sets a floor: with 0.9 and an
// optical depth of 3, e^-3 is about 0.05 and the result is 0.1.
f32 lens_flare_sun_fog_factor(RendererState* r, const f32 toward[3], f64 camera_y) {
    if (!renderer_height_fog_state(r) || !renderer_height_fog_enabled(r)) return 1.0f;
    const HeightFogParams p = renderer_height_fog_params(r);
    const f32 start = fmaxf(p.start_distance, 0.0f);
    const HeightFogMedium medium = {p.density, p.base_height, p.height_falloff};
    const f32 tau = height_fog_optical_depth(&medium, (f32)(camera_y + toward[1] * start), toward[1],
                                             fmaxf(p.max_distance - start, 0.0f));
    return fmaxf(1.0f - p.max_opacity, expf(-tau));
}

namespace {

// Never returns 0, which keeps the target's size valid: 1080 by 2 gives 540, 3 by 4 gives 1, and a
// divisor of 0 counts as 1.
u32 reduced(u32 size, u32 divisor) {
    u32 v = size / (divisor ? divisor : 1);
    return v ? v : 1;
}

// Looks the colour texture up afresh on each call, so it must follow resize_target for readers of
// "qv_lens_flare" to get the current texture. It also needs s->feature to be set.
void publish(RendererState* r, LensFlare* s) {
    renderer_feature_publish(r, s->feature, "qv_lens_flare", gpu_get_render_target_color(s->target, 0));
}

void resize_target(LensFlare* s) {
    gpu_resize_render_target(s->target, reduced(s->output_width, s->divisor), reduced(s->output_height, s->divisor));
}

// Returns false if any object could not be made and leaves the others in s for destroy_objects to
// release. The pipelines compile asynchronously, so success here means only that the handles
// exist; lens_flare_draw checks that they are ready.
bool make_objects(LensFlare* s) {
    GpuRenderTargetDesc t = {};
    t.label = "lens flare";
    t.width = reduced(s->output_width, s->divisor);
    t.height = reduced(s->output_height, s->divisor);
    t.color_count = 1;
    t.color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
    t.sample_count = 1;
    t.mip_levels = 1;
    s->target = gpu_make_render_target(&t);
    static const u8 zeros[LENS_FLARE_MAX_SOURCES * LENS_FLARE_STATE_SLOT_BYTES] = {};
    GpuBufferDesc b = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, sizeof zeros, LENS_FLARE_STATE_SLOT_BYTES, zeros, 1,
                       "lens flare state", 0};
    s->state = gpu_make_buffer(&b);
    GpuComputePipelineDesc* descs[2] = {gpu_shader_lens_flare_occlusion(), gpu_shader_lens_flare_occlusion_r32f()};
    GpuComputePipeline* outs[2] = {&s->occlusion, &s->occlusion_r32f};
    for (u32 i = 0; i < 2; i++) {
        if (!descs[i]) continue;
        // Works on a copy, so that setting compile_async does not alter the description the shader
        // function returned.
        GpuComputePipelineDesc d = *descs[i];
        d.compile_async = 1;
        *outs[i] = gpu_make_compute_pipeline(&d);
    }
    if (GpuPipelineDesc* from = gpu_shader_lens_flare()) {
        GpuPipelineDesc d = *from;
        renderer_fullscreen_desc(&d, GPU_TEXTURE_FORMAT_R11G11B10F);
        // Purely additive, so overlapping elements and sources sum and the instances need no
        // sorting.
        d.blend = {1, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_OP_ADD};
        d.compile_async = 1;
        s->draw = gpu_make_pipeline(&d);
    }
    return s->target && s->state && s->occlusion && s->occlusion_r32f && s->draw;
}

// Accepts a partly built state and clears every handle, so a second call does nothing.
void destroy_objects(LensFlare* s) {
    if (s->target) gpu_destroy_render_target(s->target);
    if (s->state) gpu_destroy_buffer(s->state);
    if (s->occlusion) gpu_destroy_compute_pipeline(s->occlusion);
    if (s->occlusion_r32f) gpu_destroy_compute_pipeline(s->occlusion_r32f);
    if (s->draw) gpu_destroy_pipeline(s->draw);
    s->target = 0, s->state = 0, s->occlusion = s->occlusion_r32f = 0, s->draw = 0;
}

// Draws the frame's flare; false when nothing was drawn. `r32f`: `depth` is the resolved R32F
// copy of the scene depth, read by its own occlusion pipeline.
bool lens_flare_draw(RendererState* r, LensFlare* s, const RendererPhaseContext* c, const LensFlareProjected* pr,
                     GpuTexture depth, u32 r32f) {
    const LensFlareParams& p = s->params;
    u32 n = p.element_count < LENS_FLARE_MAX_ELEMENTS ? p.element_count : LENS_FLARE_MAX_ELEMENTS;
    GpuComputePipeline occlusion = r32f ? s->occlusion_r32f : s->occlusion;
    // Every early return comes before any GPU work and leaves the history fields alone. The gap in
    // frame numbers then makes the next draw reset all sources.
    if (p.intensity <= 0.0f || !n || !depth || !gpu_texture_ready(depth) ||
        gpu_compute_pipeline_status(occlusion) != GPU_PIPELINE_READY ||
        gpu_pipeline_status(s->draw) != GPU_PIPELINE_READY)
        return false;
    if (!pr->active_mask) return false;
    // Bit i tells the occlusion pass to start source i afresh instead of continuing from its old
    // slot. With consecutive frames only newly active sources are reset: a previous mask of 0b011
    // and a current one of 0b110 give 0b100. After a gap or an invalidate all bits are set, since
    // the stored values belong to an older view.
    u32 reset = s->history_valid && c->frame_index == s->prev_frame + 1 ? pr->active_mask & ~s->prev_active_mask
                                                                        : 0xFFFFFFFFu;
    // A size of 0 is raised to 1 so that the ratio below does not divide by zero.
    u32 w = s->output_width ? s->output_width : 1, h = s->output_height ? s->output_height : 1;
    LensFlareOcclusionParams op = {};
    memcpy(op.sources, pr->sources, sizeof op.sources);
    op.counts[0] = (i32)pr->count;
    op.counts[1] = (i32)s->samples;
    op.counts[2] = (i32)(c->frame_index % 8);
    op.counts[3] = (renderer_uses_gbuffer(r) ? 1 : 0) | (p.allow_off_screen ? 2 : 0);
    op.reset[0] = (i32)reset;
    op.reset[1] = (i32)pr->active_mask;
    op.screen[0] = (f32)w / (f32)h;
    op.screen[1] = radius_of(&p);
    // The buffer is written by the compute pass and read by the draw in the same frame. This
    // barrier and the one after the dispatch order the two uses; without them the draw could read
    // stale occlusion.
    gpu_buffer_barrier(s->state, GPU_USE_STORAGE_WRITE);
    gpu_apply_compute_pipeline(occlusion);
    GpuComputeBindings cb = {};
    cb.uav_buffer_count = 1;
    cb.uav_buffers[0] = gpu_handle32(s->state);
    cb.texture_count = 1;
    cb.textures[0] = gpu_handle32(depth);
    gpu_apply_compute_bindings(&cb);
    gpu_apply_compute_uniforms(0, &op, sizeof op);
    // Rounds up to groups of eight sources: 8 sources take one group, 9 take two.
    gpu_dispatch((pr->count + 7) / 8, 1, 1);
    gpu_buffer_barrier(s->state, GPU_USE_SHADER_READ);

    LensFlareDrawParams dp = {};
    memcpy(dp.source_color, pr->colors, sizeof dp.source_color);
    // The global intensity is applied to the source colours only; the element table holds each
    // element's own intensity, so neither is counted twice.
    for (u32 i = 0; i < LENS_FLARE_MAX_SOURCES; i++)
        for (u32 k = 0; k < 3; k++) dp.source_color[i][k] *= p.intensity;
    lens_flare_element_table(&p, &dp);
    dp.screen[0] = (f32)w / (f32)h;
    dp.screen[2] = (f32)pr->count;
    dp.screen[3] = (f32)n;
    GpuPassDesc pass = {};
    pass.render_target = s->target;
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(s->draw);
    gpu_apply_uniform_data(0, &dp, sizeof dp);
    GpuBindings b = {};
    b.storage_buffer_count = 1;
    b.storage_buffers[0] = gpu_handle32(s->state);
    // Six vertices per quad and one instance for each pair of source and element, so 3 sources
    // with 5 elements make 15 instances. Inactive sources are included, but most of them carry the
    // zero colour left by lens_flare_project.
    if (gpu_apply_bindings(&b)) gpu_draw(6, pr->count * n);
    gpu_end_pass();
    gpu_texture_barrier(gpu_get_render_target_color(s->target, 0), GPU_USE_SHADER_READ);
    // Recorded only after a draw, as the next frame's reset mask compares against the last frame
    // that really updated the state buffer.
    s->prev_active_mask = pr->active_mask;
    s->prev_frame = c->frame_index;
    s->history_valid = 1;
    s->draws++;
    return true;
}

// Runs the whole frame: gathers sources, projects, draws, then sets the uniforms. The uniforms are
// set on every path, so a frame without a camera or a draw replaces the previous frame's index
// instead of leaving the old flare visible.
void lens_flare_record(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* s = (LensFlare*)user;
    LensFlareInput in = {0.0f, -1, {0.0f, 0.0f}};
    if (c->camera) {
        const RendererViewParams* v = renderer_frame_view_block(r);
        RendererSunDisk disk = renderer_sun_disk(r);
        f32 sun[4] = {0, 0, 0, 0}, sun_color[3] = {0, 0, 0};
        bool has_sun = !s->params.sun_disabled && disk.present;
        if (has_sun) {
            const f32* d = disk.direction;
            f32 len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            // A zero-length direction cannot be normalised, so the sun is then treated as absent.
            has_sun = len > 0.0f;
            // The disk's direction is negated to point from the camera toward the sun, as the
            // projection and the fog factor expect.
            for (u32 i = 0; i < 3 && has_sun; i++) sun[i] = -d[i] / len;
            // The fog needs the absolute world height, so the view origin is added back to the
            // camera's relative position, in double precision. Only the sun is dimmed this way;
            // application sources keep their full colour.
            const f32 fog = has_sun ? lens_flare_sun_fog_factor(r, sun, (f64)v->origin[1] + v->position[1]) : 1.0f;
            for (u32 i = 0; i < 3 && has_sun; i++) sun_color[i] = disk.color[i] * disk.intensity * fog;
        }
        f32 points[LENS_FLARE_MAX_APP_SOURCES][4], colors[LENS_FLARE_MAX_APP_SOURCES][3];
        for (u32 i = 0; i < s->source_count; i++) {
            const LensFlareSource& src = s->sources[i];
            for (u32 k = 0; k < 3; k++) {
                // Positions are made relative to the view origin, to match the view matrix.
                // Subtracting in double precision before narrowing keeps small offsets far from
                // the world's centre: 100000.25 with an origin of 100000 gives 0.25.
                points[i][k] = (f32)((f64)src.position[k] - (f64)v->origin[k]);
                colors[i][k] = src.color[k] * src.intensity;
            }
            points[i][3] = 1.0f;
        }
        LensFlareProjected pr;
        u32 w = s->output_width ? s->output_width : 1, h = s->output_height ? s->output_height : 1;
        // The unjittered matrix keeps the flare from shaking with the per-frame camera jitter.
        lens_flare_project(&s->params, v->view_proj_unjittered, has_sun ? sun : nullptr, sun_color, points, colors,
                           s->source_count, (f32)h / (f32)w, &pr);
        // The resolved R32F depth copy where the frame has no single-sample depth of its own.
        u32 r32f = !c->inputs[6] && c->inputs[7] ? 1u : 0u;
        if (lens_flare_draw(r, s, c, &pr, r32f ? c->inputs[7] : c->inputs[6], r32f)) {
            in.intensity = s->params.intensity;
            in.flare_idx = (i32)gpu_get_render_target_srv_index(s->target);
        }
    }
    renderer_set_uniforms(r, s->feature, "_QvLensFlareInput", &in, sizeof in);
}

// Sizes follow the resolve resolution, or the render resolution where that is 0. The target is
// rebuilt and the history dropped only on a real change, but the texture is published every time.
void lens_flare_resize(RendererState* r, const RendererResizeInfo* info, void* user) {
    auto* s = (LensFlare*)user;
    u32 w = info->resolve_width ? info->resolve_width : info->render_width;
    u32 h = info->resolve_height ? info->resolve_height : info->render_height;
    if (w != s->output_width || h != s->output_height) {
        s->output_width = w;
        s->output_height = h;
        resize_target(s);
        s->history_valid = 0;
    }
    publish(r, s);
}

void lens_flare_invalidate(RendererState*, u32, void* user) {
    ((LensFlare*)user)->history_valid = 0;
}

// Low quality uses a quarter-size target and 16 occlusion samples, ultra half size and 64, other
// levels half size and 32. At 1920x1080 that is 480x270 or 960x540. The history is kept, because
// the state buffer is laid out per source and does not depend on the target's size.
void lens_flare_quality(RendererState* r, u32 level, void* user) {
    auto* s = (LensFlare*)user;
    u32 divisor = level == RENDERER_QUALITY_LOW ? 4u : 2u;
    s->samples = level == RENDERER_QUALITY_LOW ? 16u : level == RENDERER_QUALITY_ULTRA ? 64u : 32u;
    if (divisor != s->divisor) {
        s->divisor = divisor;
        resize_target(s);
    }
    publish(r, s);
}

int lens_flare_enabled(void* user) {
    const LensFlare* s = (const LensFlare*)user;
    return s->params.intensity > 0.0f && s->params.element_count != 0;
}

void lens_flare_destroy(RendererState*, void* user) {
    auto* s = (LensFlare*)user;
    destroy_objects(s);
    // The allocator is copied out first because it is stored inside the block being freed.
    Allocator a = s->allocator;
    a.free(a.user, s);
}

}  // namespace

// Returns 0 when memory, a GPU object or the attachment fails. The allocator is copied, but
// whatever its user pointer refers to must outlive the feature, since the destroy callback frees
// through it.
u32 renderer_lens_flare_add(RendererState* r, Allocator* allocator, const LensFlareParams* params) {
    QV_ASSERTF(is_main_thread(), "renderer_lens_flare_add: main thread only");
    auto* s = (LensFlare*)allocator->alloc(allocator->user, sizeof(LensFlare), 16, 1);
    if (!s) return 0;
    memset(s, 0, sizeof *s);
    s->allocator = *allocator;
    s->divisor = 2;
    s->samples = 32;
    LensFlareParams defaults;
    store_params(&s->params, params ? params : lens_flare_params_default(&defaults));
    renderer_resolve_size(r, &s->output_width, &s->output_height);
    if (!make_objects(s)) {
        // No feature is attached yet, so the callback is called directly to release whatever
        // make_objects did create, along with s.
        lens_flare_destroy(r, s);
        return 0;
    }
    RendererFeatureCallbacks fns = {};
    fns.record = lens_flare_record;
    fns.resize = lens_flare_resize;
    fns.invalidate = lens_flare_invalidate;
    fns.destroy = lens_flare_destroy;
    fns.quality = lens_flare_quality;
    fns.enabled = lens_flare_enabled;
    RendererFeatureDesc d;
    renderer_feature_desc_from_row(r, renderer_feature_row(LENS_FLARE_FEATURE_NAME), nullptr, s, &fns, &d);
    u32 handle = renderer_feature_attach_or_destroy(r, &d);
    if (!handle) return 0;
    s->feature = handle;
    // The list is kept in s and not on the stack, so the pointer passed below stays valid as long
    // as the feature does.
    s->required[0] = s->occlusion;
    s->required[1] = s->occlusion_r32f;
    renderer_feature_require(r, handle, &s->draw, 1, s->required, 2);
    // Has to come after s->feature is stored, because publish passes that handle on.
    publish(r, s);
    return handle;
}

LensFlare* renderer_lens_flare_get(RendererState* r) {
    return (LensFlare*)renderer_feature_state(r, LENS_FLARE_FEATURE_NAME);
}

LensFlareParams renderer_lens_flare_params(RendererState* r) {
    LensFlareParams p;
    if (LensFlare* s = renderer_lens_flare_get(r))
        p = s->params;
    else
        lens_flare_params_default(&p);
    return p;
}

void renderer_lens_flare_set_params(RendererState* r, const LensFlareParams* params) {
    LensFlare* s = renderer_lens_flare_get(r);
    if (s && params) store_params(&s->params, params);
}

// Replaces the whole list, which stays in use until the next call; null or a count of 0 clears it.
// The entries are copied, so the caller's array may go away afterwards. Those beyond
// LENS_FLARE_MAX_APP_SOURCES are dropped. Occlusion history follows the index, so a light should
// keep its place in the array from frame to frame.
void renderer_lens_flare_set_sources(RendererState* r, const LensFlareSource* sources, u32 count) {
    LensFlare* s = renderer_lens_flare_get(r);
    if (!s) return;
    if (count > LENS_FLARE_MAX_APP_SOURCES)
        QV_LOG_ERROR("features", "lens flare: % sources, the limit is %", count, LENS_FLARE_MAX_APP_SOURCES);
    s->source_count = sources ? (count < LENS_FLARE_MAX_APP_SOURCES ? count : LENS_FLARE_MAX_APP_SOURCES) : 0;
    if (s->source_count) memcpy(s->sources, sources, s->source_count * sizeof *sources);
}

// The buffer stays owned by the feature and its handle dies with it; 0 without the feature.
GpuBuffer renderer_lens_flare_state_buffer(RendererState* r) {
    LensFlare* s = renderer_lens_flare_get(r);
    return s ? s->state : 0;
}
