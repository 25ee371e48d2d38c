// renderer_final_pass.cpp: the final pass inside a frame: the frame's inputs with the RCAS and
// split-final passes, the choice of final, the constant block, the final draw, and the "qv_final"
// record with the upscale pass and the stereo depth write.
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/perf_stats.h"
#include "engine/rendering/internal/renderer_final_internal.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_scene_textures.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_uniforms.h"

// Works in two steps per frame that share the inputs, split image, settings and time held in
// RendererFinalState. renderer_set_pass_targets comes first, outside any pass: it stores the
// inputs, may swap the source for a sharpened copy, and may draw a split final at source size. The
// OVERLAY record follows inside its pass and either upscales that split image or lets
// renderer_final_choose pick a final and draws it. A pipeline that is still compiling makes either
// step fall back or skip its draw, so none of them waits.
void renderer_final_qv_final_record(RendererState* renderer, RendererPhaseContext* context, void* user);

// Not the same as a test against 0: 0x5 has an empty upper half and counts as no texture, while
// 0x100000005 counts as one.
static bool has_texture(GpuTexture t) {
    return (t >> 32) != 0;
}

// Pipelines compile asynchronously, so a non-zero handle alone is not enough to draw with.
static bool ready(GpuPipeline p) {
    return p && gpu_pipeline_status(p) == GPU_PIPELINE_READY;
}

// A stereo renderer in full output reads its inputs as texture arrays, a layer per view.
void renderer_output_size(RendererState* r, u32* w, u32* h) {
    // An output target's own size wins over the display size. Without one, 1365 display pixels at
    // a ratio of 1.25 give 1706.25, stored as 1706.
    if (r->output_target) {
        GpuSize2 s = gpu_get_render_target_size(r->output_target, 0);
        *w = (u32)s.width;
        *h = (u32)s.height;
        return;
    }
    *w = (u32)((f32)r->display_width * r->pixel_ratio);
    *h = (u32)((f32)r->display_height * r->pixel_ratio);
}

const FinalConstants* renderer_final_last_constants(const RendererState* r) {
    // Points into the state, so the contents change with the next final draw. After a split final
    // the block holds the source's size, not the output's.
    return r->final_state ? &r->final_state->last : nullptr;
}

// ---- The constant block ----

static void fill_constants(RendererState* r, MaterialHandle material, GpuTexture source, f32 sharpness, i32 mode,
                           i32 output_res, f32 width, f32 height, FinalConstants* c) {
    // The width and height passed in are those of the target being drawn: the output for a normal
    // final, the source's size for a split final.
    RendererFinalState* f = renderer_final_state(r);
    const PostProcessingParams* p = &f->post;
    bool tile = renderer_output_mode(r) != 0;
    auto index = [r](GpuTexture t) { return renderer_view_texture_index(r, t); };
    // The destination is often the block kept from the previous draw, so it is cleared first.
    // Fields not set below, such as samples in FULL output, upload as 0.
    memset(c, 0, sizeof *c);
    c->source_index = has_texture(source) ? index(source) : 0;
    c->lut_index = f->lut.lut ? gpu_get_texture_srv_index(f->lut.lut) : 0;
    c->depth_index = has_texture(f->inputs.depth) ? index(f->inputs.depth) : 0;
    c->aux_index = has_texture(f->inputs.aux) ? index(f->inputs.aux) : 0;
    // A material of 0, or one whose lookup finds nothing, gives buffer offset 0.
    const RendererMaterial* m = material ? renderer_get_material(r, material) : nullptr;
    c->material_buffer = m ? m->buffer_view.offset : 0;
    c->sharpen_mode = mode;
    c->output_res = output_res != 0;
    c->post_exposure = p->post_exposure;
    c->output_width = width;
    c->output_height = height;
    c->sharpness = sharpness;
    c->brightness = p->brightness;
    memcpy(c->vignette_color, p->vignette_color, sizeof c->vignette_color);
    bool post = p->vignette_mode == VIGNETTE_POST_TONEMAP;
    // Before the tonemap the vignette darkens HDR values, which need the stronger pull.
    c->vignette_intensity = post ? p->vignette_intensity : p->vignette_intensity * 3.0f;
    memcpy(c->vignette_center, p->vignette_center, sizeof c->vignette_center);
    // A rounded vignette at 1920x1080 gets 1.78. The height test keeps an empty target from
    // dividing by zero.
    c->vignette_aspect = p->vignette_rounded && height > 0.0f ? width / height : 1.0f;
    // The starting smoothness of 0.2 is uploaded as 1.0.
    c->vignette_smoothness = p->vignette_smoothness * 5.0f;
    c->gamma = p->gamma;
    c->chromatic_aberration = p->chromatic_aberration;
    c->vignette_post = post;
    // The canvas needs both a texture and a positive tile size. Otherwise the index still names a
    // default texture, and strength and inverse tile are 0, so nothing is divided by a zero tile
    // size. A 256 px tile gives 1/256.
    bool canvas = (p->canvas_texture >> 32) != 0 && p->canvas_tile_px > 0.0f;
    c->canvas_index = gpu_get_texture_srv_index(canvas ? p->canvas_texture : r->default_textures[0]);
    memcpy(c->flash_color, p->flash_color, sizeof c->flash_color);
    c->flash = p->flash;
    memcpy(c->edge_tint_color, p->edge_tint_color, sizeof c->edge_tint_color);
    c->edge_tint_amount = p->edge_tint_amount;
    memcpy(c->desaturate_tint, p->desaturate_tint, sizeof c->desaturate_tint);
    c->desaturate = p->desaturate;
    c->edge_tint_pulse = p->edge_tint_pulse;
    c->edge_tint_pulse_rate = p->edge_tint_pulse_rate;
    c->edge_tint_inner = p->edge_tint_inner;
    c->edge_tint_outer = p->edge_tint_outer;
    c->vignette_inner = p->vignette_inner;
    c->vignette_outer = p->vignette_outer;
    c->canvas_strength = canvas ? p->canvas_strength : 0.0f;
    c->canvas_inv_tile = canvas ? 1.0f / p->canvas_tile_px : 0.0f;
    c->fade = p->fade;
    c->grain = p->grain;
    c->time = f->time;
    memcpy(c->edge_tint2_color, p->edge_tint2_color, sizeof c->edge_tint2_color);
    c->edge_tint2_amount = p->edge_tint2_amount;
    c->edge_tint2_pulse = p->edge_tint2_pulse;
    c->edge_tint2_pulse_rate = p->edge_tint2_pulse_rate;
    c->edge_tint2_inner = p->edge_tint2_inner;
    c->edge_tint2_outer = p->edge_tint2_outer;
    c->dither = p->dither;
    c->speed_blur = p->speed_blur;
    c->debug_nan = p->debug_nan != 0;
    // Has to stay after the general assignments, because it overwrites the sharpening, aberration
    // and blur values copied there.
    if (tile) {
        // The tile surface is read in place: no neighbours to sharpen or smear.
        c->samples = r->sample_count;
        c->sharpen_mode = 0;
        c->sharpness = c->chromatic_aberration = c->speed_blur = 0.0f;
    }
}

void renderer_final_constants(RendererState* r, MaterialHandle material, GpuTexture source, f32 sharpness, i32 mode,
                              i32 output_res, FinalConstants* out) {
    // Writes only to the caller's block; the block kept in the state is filled by
    // final_draw_sized.
    u32 w, h;
    renderer_output_size(r, &w, &h);
    fill_constants(r, material, source, sharpness, mode, output_res, (f32)w, (f32)h, out);
}

// ---- The draw ----

// The final over the pass target, whose size the block's output size gives (the shaders turn
// fragment positions into source coordinates with it).
static void final_draw_sized(RendererState* r, i32 row, MaterialHandle material, GpuPipeline pipeline,
                             GpuTexture source, f32 sharpness, i32 mode, i32 output_res, f32 width, f32 height) {
    // A negative row means no table entry. Returning here leaves the kept block as the last draw
    // left it.
    const RendererPipelineEntry* e = row >= 0 ? renderer_pipeline_entry(r, (u32)row) : nullptr;
    if (!e || !pipeline) return;
    RendererFinalState* f = renderer_final_state(r);
    // Filled in place, so the bytes uploaded below are the same ones renderer_final_last_constants
    // returns.
    fill_constants(r, material, source, sharpness, mode, output_res, width, height, &f->last);
    gpu_apply_pipeline(pipeline);
    renderer_apply_named_uniforms(r, e);
    // The second bound stops the loop at MATERIAL_MAX_UB whatever count the entry reports.
    for (u32 i = 0; i < e->ub_count && i < MATERIAL_MAX_UB; i++)
        if (e->ub_semantics[i] == MAT_UB_FINAL) gpu_apply_uniform_data(e->ub_bindings[i], &f->last, sizeof f->last);
    GpuBindings b = {};
    if (!renderer_bind_shader_buffers(r, e, renderer_get_material(r, material), &b)) return;
    if (!gpu_apply_bindings(&b)) return;
    gpu_draw(3, 1);
}

void renderer_final_draw(RendererState* r, i32 row, MaterialHandle material, GpuPipeline pipeline, GpuTexture source,
                         f32 sharpness, i32 mode, i32 output_res) {
    u32 w, h;
    renderer_output_size(r, &w, &h);
    final_draw_sized(r, row, material, pipeline, source, sharpness, mode, output_res, (f32)w, (f32)h);
}

// A full-screen triangle with one texture and a 16- or 48-byte block in slot 0.
static void fullscreen(GpuPipeline pipeline, const void* block, u32 size, GpuTexture texture) {
    // The caller must already have a pass open and must pass a ready pipeline; neither is checked
    // here.
    gpu_apply_pipeline(pipeline);
    gpu_apply_uniform_data(0, block, size);
    GpuBindings b = {};
    b.texture_count = 1;
    b.textures[0] = gpu_handle32(texture);
    if (gpu_apply_bindings(&b)) gpu_draw(3, 1);
}

// ---- The frame's inputs ----

static GpuTexture pass_into_transient(RendererState* r, u32 w, u32 h, u32 format, const char* label,
                                      GpuRenderTarget* target) {
    RendererTransientDesc td = {};
    td.width = w;
    td.height = h;
    td.format = format;
    td.label = label;
    *target = renderer_transient_target(r, &td);
    // On 0 no pass was begun. On success the pass is left open, and the caller draws into it and
    // must end it.
    if (!*target) return 0;
    GpuPassDesc pass = {};
    pass.render_target = *target;
    gpu_begin_pass(&pass);
    return gpu_get_render_target_color(*target, 0);
}

static void run_rcas(RendererState* r, RendererFinalState* f, u32 w, u32 h) {
    GpuRenderTarget target;
    // The barrier comes before the helper opens the pass that samples this texture.
    gpu_texture_barrier(f->inputs.source, GPU_USE_SHADER_READ);
    // A half-float target keeps HDR values above 1 for the tonemap that follows.
    GpuTexture out = pass_into_transient(r, w, h, GPU_TEXTURE_FORMAT_RGBA16F, "renderer: rcas", &target);
    // On failure the inputs are untouched, so the final draw still receives the sharpening
    // request.
    if (!out) return;
    perf_gpu_scope_begin("g.rcas");
    FinalRcasConstants c = {f->inputs.sharpness, {0.0f, 0.0f, 0.0f}};
    fullscreen(f->rcas, &c, sizeof c, f->inputs.source);
    gpu_end_pass();
    perf_gpu_scope_end();
    // From here on the sharpened copy is the frame's source. The request is cleared with it,
    // otherwise the final would sharpen a second time.
    f->inputs.source = out;
    f->inputs.sharpness = 0.0f;
    f->inputs.sharpen_mode = 0;
}

static void run_split(RendererState* r, RendererFinalState* f, u32 split, u32 w, u32 h) {
    GpuRenderTarget target;
    gpu_texture_barrier(f->inputs.source, GPU_USE_SHADER_READ);
    // Eight bits per channel are enough for an image that has already been through the final.
    GpuTexture out = pass_into_transient(r, w, h, GPU_TEXTURE_FORMAT_RGBA8, "renderer: split final", &target);
    if (!out) return;
    perf_gpu_scope_begin("g.final_split");
    // The default final only supplies the material; the row and pipeline are the split's. Passing
    // the source's size makes fragment positions match source pixels one to one, and sharpening is
    // off.
    final_draw_sized(r, f->split_rows[split], f->default_final, renderer_final_split_pipeline(r, split),
                     f->inputs.source, 0.0f, 0, 0, (f32)w, (f32)h);
    gpu_end_pass();
    perf_gpu_scope_end();
    // A non-zero split_output is what tells the record to upscale instead of drawing a final.
    f->split_output = out;
}

void renderer_set_pass_targets(RendererState* r, const RendererFinalInputs* in) {
    RendererFinalState* f = renderer_final_state(r);
    f->inputs = *in;
    // Cleared each frame, or the record would upscale an earlier frame's image.
    f->split_output = 0;
    if (!has_texture(in->depth)) f->inputs.depth = renderer_fallback_depth(r);
    // The black default must be of the kind the final reads: a stereo final indexes texture arrays.
    if (!has_texture(in->aux))
        f->inputs.aux = renderer_default_texture(
            r, renderer_view_texture_dimension(r) ? MAT_TEXTURE_2D_ARRAY : MAT_TEXTURE_2D, TEX_DEFAULT_BLACK);
    // The depth and aux fallbacks are set before this return because the stereo depth write reads
    // the depth input even when there is no source.
    if (!has_texture(in->source)) return;
    // Comes before the split final, which samples the LUT, and before any pass opens, since the
    // bake is a compute dispatch.
    renderer_update_color_grading(r);
    GpuTextureInfo info = {};
    // Both extra passes render at the source's size, so a failed query or a zero dimension turns
    // both off.
    bool sized = gpu_get_texture_info(f->inputs.source, &info) != 0 && info.width && info.height;
    bool full = renderer_output_mode(r) == 0;
    // Runs only when chromatic aberration is on as well. In other cases mode 2 stays in the inputs
    // and goes on to the final draw.
    if (f->inputs.sharpen_mode == 2 && f->post.chromatic_aberration > 0.0f && full && !in->output_res &&
        r->view_count < 2 && ready(f->rcas) && sized)
        run_rcas(r, f, info.width, info.height);
    u32 ow, oh;
    renderer_output_size(r, &ow, &oh);
    // Keeps the source and display bits and drops noise, which the upscale pass adds: a mask of 6
    // (display and noise) selects split row 2.
    u32 split = renderer_post_stage_mask(&f->post) & 3u;
    // A 1280x720 source for a 1920x1080 output qualifies, one of equal size does not. The size
    // read earlier still holds after RCAS, whose copy has the same dimensions. The row is tested
    // before its pipeline is requested, and if either pipeline is still compiling the normal final
    // draws this frame.
    if (renderer_spatial_upscaler(r) && !in->output_res && !f->post.debug_nan && f->current == f->default_final &&
        sized && (info.width < ow || info.height < oh) && f->split_rows[split] >= 0 &&
        ready(renderer_final_split_pipeline(r, split)) && ready(renderer_final_upscaler_pipeline(r)))
        run_split(r, f, split, info.width, info.height);
    if (f->split_output) {
        // Transitions are made here because the record that samples these textures runs inside a
        // pass.
        gpu_texture_barrier(f->split_output, GPU_USE_SHADER_READ);
        return;
    }
    gpu_texture_barrier(f->inputs.source, GPU_USE_SHADER_READ);
    gpu_texture_barrier(f->inputs.depth, GPU_USE_SHADER_READ);
    gpu_texture_barrier(f->inputs.aux, GPU_USE_SHADER_READ);
}

void renderer_final_frame_sharpen(const RendererState* r, f32* sharpness, i32* mode) {
    const RendererFinalState* f = r->final_state;
    *sharpness = f ? f->frame_sharpness : 0.0f;
    *mode = f ? f->frame_sharpen_mode : 0;
}

void renderer_final_frame_sharpen_clear(RendererState* r) {
    if (!r->final_state) return;
    // Without this reset, a frame in which nothing asks for sharpening would reuse the previous
    // request.
    r->final_state->frame_sharpness = 0.0f;
    r->final_state->frame_sharpen_mode = 0;
}

// ---- Choosing the final ----

void renderer_final_choose(RendererState* r, i32* out_row, MaterialHandle* out_material, GpuPipeline* out_pipeline) {
    RendererFinalState* f = renderer_final_state(r);
    // A current material that no longer exists is replaced in the state for good. The
    // substitutions further down change only the local choice, so a custom final returns once it
    // is ready.
    if (!renderer_final_material_live(r, f->current)) {
        f->current = f->default_final;
        r->final_is_custom = 0;
    }
    MaterialHandle m = f->current;
    i32 row = renderer_final_material_row(r, m);
    u32 bits = 0;
    if (renderer_output_mode(r) == 0) {
        bits = renderer_post_stage_mask(&f->post);
        // Effects variants stand in for the default final only; a ready custom final keeps its
        // place even when effects are on.
        if (bits && m == f->default_final && f->effects) {
            m = f->effects;
            i32 mode = f->inputs.sharpen_mode;
            // Bits 5 (source and noise) with mode 2 read rows[5][2]; a mode other than 1 or 2
            // reads column 0. With debug_nan, or a negative entry, the effects final's own row is
            // used.
            i32 variant = f->rows[bits][mode == 1 ? 1 : mode == 2 ? 2 : 0];
            row = f->post.debug_nan || variant < 0 ? renderer_final_material_row(r, f->effects) : variant;
        }
        // Asking for the pipeline also starts its compilation, so a later frame can find it ready.
        // Until then the effects final's own pipeline draws if effects are needed and it is
        // compiled, else the default final, which shows no effects.
        if (m != f->default_final && !ready(renderer_final_pipeline(r, row))) {
            bool effects_ready =
                bits && f->effects && ready(renderer_final_pipeline(r, renderer_final_material_row(r, f->effects)));
            m = effects_ready ? f->effects : f->default_final;
            row = renderer_final_material_row(r, m);
        }
    } else if (m != f->default_final && (renderer_final_custom_form(r) !=
                                             renderer_final_tile_form(r->sample_count, r->committed_resolved_final) ||
                                         !ready(renderer_final_pipeline(r, row)))) {
        // A custom final reads the tile surface in one form: set ahead of a sample-count switch (as
        // the switch asks), it waits for the commit behind the built-in final of the count in force.
        m = f->default_final;
        row = renderer_final_material_row(r, m);
    }
    // Comes last so that it sees the outcome of the fallbacks above: only a choice that ended on
    // the default final becomes the coverage final.
    if (renderer_output_coverage(r) && m == f->default_final && f->coverage) {
        m = f->coverage;
        row = renderer_final_material_row(r, m);
    }
    *out_row = row;
    *out_material = m;
    *out_pipeline = renderer_final_pipeline(r, row);
}

// ---- The record ----

static GpuPipeline depth_out_pipeline(RendererState* r, RendererFinalState* f) {
    RendererPassLayout l = renderer_pass_layout(r, RENDERER_PHASE_OVERLAY);
    u64 key = renderer_pass_layout_hash(&l, RENDERER_PHASE_OVERLAY);
    // One pipeline is kept per OVERLAY pass layout, so a changed layout makes a new one and going
    // back finds the old one.
    if (GpuPipeline found = renderer_pipeline_variant_find(f->depth_out, f->depth_out_count, key)) return found;
    GpuPipelineDesc d;
    if (!renderer_builtin_pipeline_desc("final_depth_out", &d)) return 0;
    renderer_pipeline_for_overlay(r, &d);
    // Depth writes need the depth test enabled, and the always-pass compare lets each fragment
    // replace what the target holds.
    d.depth_test = d.depth_write = 1;
    d.depth_compare = GPU_COMPARE_ALWAYS;
    GpuPipeline p = gpu_make_pipeline(&d);
    // Stored at once, though it may still be compiling, so later frames find it instead of making
    // another.
    renderer_pipeline_variant_push(r, &f->depth_out, &f->depth_out_count, &f->depth_out_capacity, key, p);
    return p;
}

// Stereo FULL output: the views' scene depth into the output's depth, for the compositor.
static void write_stereo_depth(RendererState* r, RendererFinalState* f) {
    if (r->view_count < 2 || renderer_output_mode(r) != 0 || !r->output_target) return;
    if (!gpu_get_render_target_samples(r->output_target).has_depth_texture) return;
    GpuPipeline p = depth_out_pipeline(r, f);
    // While the pipeline compiles, the output's depth is simply not written that frame.
    if (!ready(p)) return;
    u32 ow, oh;
    renderer_output_size(r, &ow, &oh);
    // The part of the output size that was rendered: 1440 of 1920 pixels gives 0.75. A zero output
    // size gives 1 instead of a division by zero.
    f32 block[4] = {ow ? (f32)r->render_width / (f32)ow : 1.0f, oh ? (f32)r->render_height / (f32)oh : 1.0f, 0.0f,
                    0.0f};
    fullscreen(p, block, sizeof block, f->inputs.depth);
}

void renderer_final_qv_final_record(RendererState* r, RendererPhaseContext* ctx, void*) {
    RendererFinalState* f = renderer_final_state(r);
    // Set before anything is drawn here, since both the final block and the upscale block take
    // their time from the state.
    f->time = ctx->time;
    // Placed ahead of the early returns so that depth is written even when no final is drawn.
    write_stereo_depth(r, f);
    if (f->split_output) {
        // Noise is added here, at output resolution, not into the 8-bit split image.
        GpuTextureInfo info = {};
        gpu_get_texture_info(f->split_output, &info);
        u32 ow, oh;
        renderer_output_size(r, &ow, &oh);
        FinalUpscaleConstants c = {};
        // A 1280-pixel source gives 0.00078125. If the size query fills in nothing, info stays
        // zero and so does the inverse.
        c.inv_source_width = info.width ? 1.0f / (f32)info.width : 0.0f;
        c.inv_source_height = info.height ? 1.0f / (f32)info.height : 0.0f;
        c.source_width = (f32)info.width;
        c.source_height = (f32)info.height;
        c.output_width = (f32)ow;
        c.output_height = (f32)oh;
        c.grain = f->post.grain;
        c.dither = f->post.dither;
        c.time = f->time;
        // Not tested for readiness here: the split image exists only if renderer_set_pass_targets
        // found this pipeline ready.
        fullscreen(renderer_final_upscaler_pipeline(r), &c, sizeof c, f->split_output);
        return;
    }
    if (!has_texture(f->inputs.source)) return;
    i32 row;
    MaterialHandle m;
    GpuPipeline p;
    renderer_final_choose(r, &row, &m, &p);
    // The chosen fallback may itself still be compiling, in which case this frame gets no final
    // draw.
    if (!ready(p)) return;
    renderer_final_draw(r, row, m, p, f->inputs.source, f->inputs.sharpness, f->inputs.sharpen_mode,
                        f->inputs.output_res);
}
