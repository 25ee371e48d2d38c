// renderer_final.cpp: the final pass's creation, settings and setters (the frame's passes and
// draws are in renderer_final_pass.cpp).
#include "engine/rendering/renderer_final.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/internal/renderer_final_internal.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "lib/checksum.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Keeps the state of the final pass: its post settings, the materials and pipeline-table rows it
// can draw with, and the pipelines made from them. The state is created on first use in the
// renderer's arena, so settings can be edited before renderer_final_init builds the materials and
// rows for the current output mode and attaches the overlay feature that draws. Materials and rows
// are only recipes; pipelines are made from them per pass layout, then cached. The setters and the
// output and sample-count hooks call the prepare helpers, so pipelines start compiling before a
// frame picks them. FULL output (mode 0) uses the effect rows and the split path, TILE output
// (mode 1) the in-tile finals, and DIRECT output (mode 2) has no final draw.
void renderer_final_qv_final_record(RendererState* renderer, RendererPhaseContext* context, void* user);

// Safe to call at any point after the arena exists: the first call allocates, zeroes and fills in
// defaults, later calls return the same pointer.
RendererFinalState* renderer_final_state(RendererState* r) {
    if (!r->final_state) {
        r->final_state = arena_push_type(r->arena, RendererFinalState);
        memset(r->final_state, 0, sizeof *r->final_state);
        renderer_post_processing_defaults(&r->final_state->post);
        // Zeroed memory would name row 0, a real table index that passes the `row >= 0` tests, so
        // empty entries need the explicit marker.
        for (auto& row : r->final_state->rows) row[0] = row[1] = row[2] = FINAL_NO_ROW;
        for (i32& row : r->final_state->split_rows) row = FINAL_NO_ROW;
    }
    return r->final_state;
}

// Handle 0 means no material and is turned down before the lookup.
bool renderer_final_material_live(RendererState* r, MaterialHandle m) {
    return m && renderer_get_material(r, m) != nullptr;
}

// ---- Settings ----

void renderer_post_processing_defaults(PostProcessingParams* p) {
    memset(p, 0, sizeof *p);
    p->exposure = 1.0f;
    p->color_filter[0] = p->color_filter[1] = p->color_filter[2] = 1.0f;
    p->vignette_center[0] = p->vignette_center[1] = 0.5f;
    p->vignette_smoothness = 0.2f;
    p->bloom_clamp = 65472.0f;
    p->bloom_tint[0] = p->bloom_tint[1] = p->bloom_tint[2] = 1.0f;
}

// Hands out the live settings, not a copy. Edits made through the pointer reach the grading table
// when renderer_update_color_grading next runs.
PostProcessingParams* renderer_post_processing(RendererState* r) {
    return &renderer_final_state(r)->post;
}

static f32 absf(f32 x) {
    return x < 0.0f ? -x : x;
}

// The canvas counts when a texture is set (upper half of the handle) and it tiles.
static bool canvas_on(const PostProcessingParams* p) {
    return (p->canvas_texture >> 32) != 0 && p->canvas_tile_px > 0.0f;
}

// Tells which optional shader stages the settings need; the mask is 0 when a plain final is
// enough.
u32 renderer_post_stage_mask(const PostProcessingParams* p) {
    // The NaN view asks for all three stages whatever the other settings say.
    if (p->debug_nan) return RENDERER_FINAL_SOURCE | RENDERER_FINAL_DISPLAY | RENDERER_FINAL_NOISE;
    u32 bits = 0;
    if (p->chromatic_aberration > 0.0f || p->speed_blur > 0.0f) bits |= RENDERER_FINAL_SOURCE;
    // A pulse may swing negative, so its size is what counts: a pulse of -0.3 with an amount of 0
    // gives 0.3 and turns the stage on. Flash and fade count with either sign.
    if ((canvas_on(p) && p->canvas_strength > 0.0f) || absf(p->edge_tint_pulse) + p->edge_tint_amount > 0.0f ||
        absf(p->edge_tint2_pulse) + p->edge_tint2_amount > 0.0f || p->desaturate > 0.0f || p->flash != 0.0f ||
        p->fade != 0.0f)
        bits |= RENDERER_FINAL_DISPLAY;
    if (p->grain > 0.0f || p->dither > 0.0f) bits |= RENDERER_FINAL_NOISE;
    return bits;
}

static bool any_nonzero(const f32* v, u32 n) {
    for (u32 i = 0; i < n; i++)
        if (v[i] != 0.0f) return true;
    return false;
}

// Names the first group of settings found away from neutral, for use in a message, or gives null
// when none of the tested ones is. The order of the tests decides the answer: with both bloom and
// a grade set, the result is "bloom".
const char* renderer_post_effect_name(const PostProcessingParams* p) {
    if (renderer_post_stage_mask(p)) return "a source, display or noise effect";
    if (p->bloom_intensity > 0.0f) return "bloom";
    if (p->vignette_intensity > 0.0f) return "the vignette";
    if (p->tonemap_mode != 0 || p->post_exposure != 0.0f) return "tonemapping or post exposure";
    const f32 scalars[] = {p->contrast,           p->brightness,
                           p->saturation,         p->gamma,
                           p->hue_shift,          p->white_balance_temperature,
                           p->white_balance_tint, p->display_saturation,
                           p->display_s_curve};
    const f32* vectors[] = {
        p->split_shadows,       p->split_highlights,       p->mixer_red,    p->mixer_green,  p->mixer_blue,
        p->display_shadow_tint, p->display_highlight_tint, p->display_gain, p->display_lift, p->display_midtone_tint};
    // The colour filter is neutral at 1, so it is compared by itself; the scalars and vectors
    // gathered above are neutral at 0 and share one test.
    bool grade = p->color_filter[0] != 1.0f || p->color_filter[1] != 1.0f || p->color_filter[2] != 1.0f ||
                 any_nonzero(scalars, sizeof scalars / sizeof scalars[0]);
    for (const f32* v : vectors) grade |= any_nonzero(v, 3);
    return grade ? "a colour grade" : nullptr;
}

// Translates the settings into the grade's own parameters. Fields of the grade that are not
// assigned here stay zero from the memset.
void renderer_post_grade_params(const PostProcessingParams* p, GradeParams* g) {
    memset(g, 0, sizeof *g);
    // The settings' exposure multiplies; the grade takes stops (1 = no change = 0 stops).
    g->exposure = log2f(p->exposure > 1e-30f ? p->exposure : 1e-30f);
    g->tonemap_mode = p->tonemap_mode;
    g->aces = p->tonemap_mode == TONEMAP_ACES;
    g->contrast = p->contrast;
    g->saturation = p->saturation;
    g->hue_shift = p->hue_shift;
    memcpy(g->color_filter, p->color_filter, sizeof g->color_filter);
    g->white_balance_temperature = p->white_balance_temperature;
    g->white_balance_tint = p->white_balance_tint;
    memcpy(g->split_shadows, p->split_shadows, sizeof g->split_shadows);
    memcpy(g->split_highlights, p->split_highlights, sizeof g->split_highlights);
    g->split_balance = p->split_balance;
    memcpy(g->mixer_red, p->mixer_red, sizeof g->mixer_red);
    memcpy(g->mixer_green, p->mixer_green, sizeof g->mixer_green);
    memcpy(g->mixer_blue, p->mixer_blue, sizeof g->mixer_blue);
    g->display_saturation = p->display_saturation;
    memcpy(g->display_shadow_tint, p->display_shadow_tint, sizeof g->display_shadow_tint);
    g->display_shadow_range = p->display_shadow_range;
    memcpy(g->display_highlight_tint, p->display_highlight_tint, sizeof g->display_highlight_tint);
    g->display_highlight_start = p->display_highlight_start;
    g->display_s_curve = p->display_s_curve;
    memcpy(g->display_gain, p->display_gain, sizeof g->display_gain);
    memcpy(g->display_lift, p->display_lift, sizeof g->display_lift);
    memcpy(g->display_midtone_tint, p->display_midtone_tint, sizeof g->display_midtone_tint);
}

void renderer_update_color_grading(RendererState* r) {
    RendererFinalState* f = renderer_final_state(r);
    GradeParams grade;
    renderer_post_grade_params(&f->post, &grade);
    grade_lut_update(&f->lut, &grade);
}

// ---- Materials, rows and pipelines ----

// A material drawing the built-in variant `name` (full-screen: no culling, no depth).
static MaterialHandle final_material(RendererState* r, const char* name) {
    MaterialDesc d = {};
    // An unknown variant name gives handle 0, which renderer_final_material_row turns into
    // FINAL_NO_ROW and renderer_final_pipeline into pipeline 0, so callers can pass the result
    // along unchecked.
    if (!renderer_builtin_pipeline_desc(name, &d.pipeline)) return 0;
    d.pipeline.cull_mode = GPU_CULL_NONE;
    d.pipeline.depth_test = d.pipeline.depth_write = 0;
    return renderer_create_material(r, &d);
}

// A pipeline-table row of the built-in variant `name`, kept under the hash of the name. Its
// pipeline is made per pass layout when drawn (renderer_final_pipeline), not here.
static i32 final_row(RendererState* r, const char* name) {
    MaterialDesc d = {};
    if (!name || !renderer_builtin_pipeline_desc(name, &d.pipeline)) return FINAL_NO_ROW;
    d.pipeline.cull_mode = GPU_CULL_NONE;
    d.pipeline.depth_test = d.pipeline.depth_write = 0;
    d.pipeline.sample_count = renderer_effective_sample_count(r);
    d.pipeline.compile_async = 1;
    // The semantics are filled into a copy, so `d` still holds the material description as first
    // built when both are handed to the table.
    GpuPipelineDesc p = d.pipeline;
    renderer_fill_semantics(r, &d, &p);
    return (i32)renderer_pipeline_get(r, fnv1a32_cstr(name), 0, &p, &p, 0, &d, 0, nullptr);
}

// Material to table row. Handle 0 and a handle without a live material both give FINAL_NO_ROW.
i32 renderer_final_material_row(RendererState* r, MaterialHandle m) {
    const RendererMaterial* rm = m ? renderer_get_material(r, m) : nullptr;
    return rm ? (i32)rm->pipeline_index : FINAL_NO_ROW;
}

// Finds or makes the row's pipeline for the overlay pass as it is laid out now. The layout hash is
// the key, so a changed target format or sample count leads to a new variant while the earlier
// ones stay cached. Gives 0 for a row out of range or without a source description.
GpuPipeline renderer_final_pipeline(RendererState* r, i32 row) {
    RendererPipelineEntry* e = row >= 0 && (u32)row < r->pipeline_count ? &r->pipeline_table[row] : nullptr;
    if (!e || !e->source) return 0;
    RendererPassLayout l = renderer_pass_layout(r, RENDERER_PHASE_OVERLAY);
    u64 key = renderer_pass_layout_hash(&l, RENDERER_PHASE_OVERLAY);
    if (GpuPipeline found = renderer_pipeline_find_variant(e, key)) return found;
    // Works on a copy, because the entry's source is the template for the variants of other
    // layouts too.
    GpuPipelineDesc d = *e->source;
    renderer_pipeline_for_overlay(r, &d);
    if (!d.debug_label && !d.name) d.name = e->name;
    d.debug_label = renderer_suffixed_label(r, &d, "final");
    // Compiling runs in the background, so the returned handle may not be ready to draw with yet.
    d.compile_async = 1;
    GpuPipeline p = gpu_make_pipeline(&d);
    renderer_pipeline_add_variant(r, e, key, p);
    return p;
}

// One pipeline per split variant, made on first request and kept. It needs no layout key: it draws
// full-screen into a fixed RGBA8 target, not into the overlay pass. Gives 0 while the variant has
// no row.
GpuPipeline renderer_final_split_pipeline(RendererState* r, u32 split) {
    RendererFinalState* f = renderer_final_state(r);
    i32 row = f->split_rows[split & 3u];
    if (f->split_pipelines[split & 3u] || row < 0) return f->split_pipelines[split & 3u];
    GpuPipelineDesc d = *r->pipeline_table[row].source;
    renderer_fullscreen_desc(&d, GPU_TEXTURE_FORMAT_RGBA8);
    renderer_pipeline_set_view_count(&d, 0);
    d.compile_async = 1;
    f->split_pipelines[split & 3u] = gpu_make_pipeline(&d);
    return f->split_pipelines[split & 3u];
}

GpuPipeline renderer_final_upscaler_pipeline(RendererState* r) {
    RendererFinalState* f = renderer_final_state(r);
    if (!r->spatial_upscaler) return 0;
    RendererPassLayout l = renderer_pass_layout(r, RENDERER_PHASE_OVERLAY);
    // Both the layout and the chosen upscaler go into the key, so the two upscalers share one list
    // and switching back finds the earlier pipeline again.
    u64 words[2] = {renderer_pass_layout_hash(&l, RENDERER_PHASE_OVERLAY), (u64)r->spatial_upscaler};
    u64 key = fnv1a64(words, sizeof words);
    if (GpuPipeline found = renderer_pipeline_variant_find(f->upscalers, f->upscaler_count, key)) return found;
    GpuPipelineDesc d;
    // Choice 2 takes the GSR1 shader; the setter admits only 0 to 2 and 0 has returned above, so
    // the other branch is choice 1.
    if (!renderer_builtin_pipeline_desc(r->spatial_upscaler == 2 ? "final_upscale_gsr1" : "final_upscale_bilinear", &d))
        return 0;
    renderer_pipeline_for_overlay(r, &d);
    d.compile_async = 1;
    GpuPipeline p = gpu_make_pipeline(&d);
    renderer_pipeline_variant_push(r, &f->upscalers, &f->upscaler_count, &f->upscaler_capacity, key, p);
    return p;
}

// The split rows and the upscaler pipeline (FULL output, one view, not TAAU).
static void prepare_split(RendererState* r) {
    RendererFinalState* f = renderer_final_state(r);
    if (renderer_output_mode(r) != 0 || r->view_count >= 2 || r->render_mode == QV_RENDERER_MODE_TAAU) return;
    for (u32 i = 0; i < 4; i++) {
        // Rows that renderer_final_init already made are kept; only empty entries are filled.
        if (f->split_rows[i] < 0) f->split_rows[i] = final_row(r, renderer_final_split_name(i));
        renderer_final_split_pipeline(r, i);
    }
    renderer_final_upscaler_pipeline(r);
}

// The pipelines a final draws with, made ahead so they are compiled when first chosen.
static void prepare_final(RendererState* r, MaterialHandle m) {
    RendererFinalState* f = renderer_final_state(r);
    renderer_final_pipeline(r, renderer_final_material_row(r, m));
    // A custom final draws with its own material alone, so the effect rows, split pipelines and
    // coverage variant are prepared only for the default one.
    if (m != f->default_final) return;
    renderer_final_pipeline(r, renderer_final_material_row(r, f->effects));
    // Entries without a row, such as those for mask 0, are harmless here: renderer_final_pipeline
    // returns 0 for them.
    for (auto& row : f->rows)
        for (i32 column : row) renderer_final_pipeline(r, column);
    if (r->spatial_upscaler) prepare_split(r);
    if (f->coverage) renderer_final_pipeline(r, renderer_final_material_row(r, f->coverage));
}

// Makes the pipelines again for the overlay layout now in force; those whose layout key is already
// known are simply found.
void renderer_final_output_changed(RendererState* r) {
    RendererFinalState* f = renderer_final_state(r);
    prepare_final(r, f->current);
    // prepare_final stops early for a custom final, so the coverage variant has to be prepared
    // here in that case.
    if (f->current != f->default_final && f->coverage)
        renderer_final_pipeline(r, renderer_final_material_row(r, f->coverage));
}

// Makes the TILE finals of one sample form, single-sampled or multisampled, and selects them as
// default. Each form is created once and kept, so switching back and forth reuses the materials.
// The coverage variant exists only when coverage output is on.
void renderer_tile_finals(RendererState* r, u32 multisampled) {
    RendererFinalState* f = renderer_final_state(r);
    u32 k = multisampled ? 1u : 0u;
    static const char* const names[2][2] = {{"standard_final_tile", "standard_final_cov"},
                                            {"standard_final_ms", "standard_final_cov_ms"}};
    if (!f->tile_finals[k][0]) f->tile_finals[k][0] = final_material(r, names[k][0]);
    if (r->output_coverage && !f->tile_finals[k][1]) f->tile_finals[k][1] = final_material(r, names[k][1]);
    // While a switch is being prepared, frames still draw with the old form, so the new materials
    // are made but not selected. renderer_final_switch_commit selects them.
    if (r->switch_preparing) return;
    f->default_final = f->tile_finals[k][0];
    f->coverage = f->tile_finals[k][1];
}

// Order matters here: the default final, the effects material and the rows must exist before
// renderer_set_final_material, which selects the default and prepares pipelines from all of them.
void renderer_final_init(RendererState* r) {
    RendererFinalState* f = renderer_final_state(r);
    f->rcas = renderer_builtin_fullscreen_pipeline("final_rcas", GPU_TEXTURE_FORMAT_RGBA16F);
    grade_lut_create(&f->lut);
    u32 mode = renderer_output_mode(r);
    if (mode == 0) {
        f->default_final = final_material(r, "standard_final");
    } else if (mode == 1) {
        renderer_tile_finals(r, renderer_final_tile_form(r->sample_count, r->committed_resolved_final) == 2);
    }
    if (mode == 0) {
        f->effects = final_material(r, "standard_final_fx");
        if (r->view_count < 2) {
            for (u32 bits = 1; bits < 8; bits++)
                for (i32 column = 0; column < 3; column++) {
                    const char* name = renderer_final_row_name(bits, column);
                    const char* before = column ? renderer_final_row_name(bits, column - 1) : nullptr;
                    // Variants without a source stage have the same name in all three sharpen
                    // columns. Comparing with the previous column lets them share a row: for mask
                    // 2 the first column makes the row and the other two copy its index.
                    f->rows[bits][column] =
                        before && strcmp(before, name) == 0 ? f->rows[bits][column - 1] : final_row(r, name);
                }
        }
        if (r->view_count < 2 && r->render_mode != QV_RENDERER_MODE_TAAU)
            for (u32 i = 0; i < 4; i++) f->split_rows[i] = final_row(r, renderer_final_split_name(i));
    }
    if (mode != 2) renderer_set_final_material(r, 0);
    // Goes through the setter so that a choice from the description meets the same refusals as one
    // made later.
    if (r->desc.spatial_upscaler) renderer_set_spatial_upscaler(r, r->desc.spatial_upscaler);
    if (mode == 2) return;
    RendererFeatureDesc fd = {};
    fd.name = "qv_final";
    fd.record[RENDERER_PHASE_OVERLAY] = renderer_final_qv_final_record;
    // Phases run in ascending order, so this low value puts the final image ahead of overlay
    // features with ordinary order values, which then draw on top of it.
    fd.order = -1000000;
    // Only FULL output samples the HDR colour texture; a TILE final reads the surface in tile
    // memory and declares no read.
    fd.reads = mode == 0 ? RENDERER_RESOURCE_HDR_COLOR : 0;
    f->feature = renderer_attach_feature(r, &fd);
}

void renderer_final_release(RendererState* r) {
    // Reads the pointer directly, since renderer_final_state would allocate a state just to
    // release it.
    RendererFinalState* f = r->final_state;
    if (!f) return;
    if (f->rcas) gpu_destroy_pipeline(f->rcas);
    for (GpuPipeline& p : f->split_pipelines)
        if (p) gpu_destroy_pipeline(p);
    renderer_pipeline_variants_release(r, &f->upscalers, &f->upscaler_count, &f->upscaler_capacity);
    renderer_pipeline_variants_release(r, &f->depth_out, &f->depth_out_count, &f->depth_out_capacity);
    grade_lut_destroy(&f->lut);
    // The handles are cleared because renderer_final_split_pipeline returns any non-zero cached
    // handle and would otherwise hand out a destroyed pipeline.
    f->rcas = 0;
    memset(f->split_pipelines, 0, sizeof f->split_pipelines);
}

// ---- Setters ----

// Whether the material's shader reads the in-tile surface.
static bool reads_tile_input(RendererState* r, MaterialHandle m) {
    i32 row = renderer_final_material_row(r, m);
    const RendererPipelineEntry* e = row >= 0 ? renderer_pipeline_entry(r, (u32)row) : nullptr;
    return e && e->source && e->source->tile_input;
}

// Selects the material the final pass draws with; 0 goes back to the default. On a refusal the
// current material stays as it was.
void renderer_set_final_material(RendererState* r, MaterialHandle m) {
    RendererFinalState* f = renderer_final_state(r);
    u32 mode = renderer_output_mode(r);
    if (mode == 2) {
        QV_LOG_ERROR("rendering", "renderer_set_final_material: DIRECT output draws no final pass; refused");
        return;
    }
    if (!m)
        m = f->default_final;
    else if (!renderer_final_material_live(r, m))
        return;
    // In TILE output the scene colour is read from tile memory, so a custom shader must have a
    // tile input. The default final is exempt from the test.
    if (mode == 1 && m != f->default_final && !reads_tile_input(r, m)) {
        QV_LOG_ERROR("rendering",
                     "renderer_set_final_material: TILE output needs a final shader that reads the in-tile surface "
                     "(@tile_input, or its QV_TILE_INPUT variant); kept the current one");
        return;
    }
    f->current = m;
    r->final_is_custom = m != f->default_final;
    if (r->spatial_upscaler && r->final_is_custom)
        QV_LOG_ERROR("rendering",
                     "renderer_set_final_material: a custom final grades at output res; the spatial upscaler draws "
                     "only the default final");
    // Runs after `current` is set and starts compiling now, not at the first draw.
    prepare_final(r, m);
}

// ---- Sample-count switching with TILE output ----

u32 renderer_final_tile_form(u32 samples, u32 resolved_final) {
    return samples > 1 && !resolved_final ? 2u : 1u;
}

// The tile-input form of a custom final's shader, from the low two bits of its pipeline
// description, or 0 when the default final is in use or the shader reads no tile input.
u32 renderer_final_custom_form(RendererState* r) {
    RendererFinalState* f = renderer_final_state(r);
    if (!r->final_is_custom || f->current == f->default_final) return 0;
    i32 row = renderer_final_material_row(r, f->current);
    const RendererPipelineEntry* e = row >= 0 ? renderer_pipeline_entry(r, (u32)row) : nullptr;
    return e && e->source ? e->source->tile_input & 3u : 0u;
}

// First half of a sample-count switch: makes the finals of the new form and passes each pipeline
// to `wait`, so the commit does not meet one still compiling. It reads `tile_finals` because
// `default_final` and `coverage` may still name the old form.
void renderer_final_switch_prepare(RendererState* r, u32 multisampled, void (*wait)(RendererState*, GpuPipeline)) {
    RendererFinalState* f = renderer_final_state(r);
    renderer_tile_finals(r, multisampled);
    u32 k = multisampled ? 1u : 0u;
    wait(r, renderer_final_pipeline(r, renderer_final_material_row(r, f->tile_finals[k][0])));
    if (f->tile_finals[k][1]) wait(r, renderer_final_pipeline(r, renderer_final_material_row(r, f->tile_finals[k][1])));
    if (r->final_is_custom && f->current != f->default_final)
        wait(r, renderer_final_pipeline(r, renderer_final_material_row(r, f->current)));
}

void renderer_final_switch_commit(RendererState* r, u32 multisampled) {
    RendererFinalState* f = renderer_final_state(r);
    // Must be read before renderer_tile_finals replaces `default_final`. Say both are material 5
    // and the new default is 9: tested afterwards, 5 would no longer equal 9 and the old form
    // would stay selected as if it were custom. A real custom final is left alone.
    bool was_default = f->current == f->default_final;
    renderer_tile_finals(r, multisampled);
    if (was_default) f->current = f->default_final;
}

// Returns false and keeps the current choice when refused. Turning the upscaler off with 0 is
// accepted in every output mode; a custom final only causes a logged message, and the choice is
// still stored.
bool renderer_set_spatial_upscaler(RendererState* r, u32 upscaler) {
    QV_ASSERTF(!r->draw_frame, "renderer_set_spatial_upscaler: outside draw_frame");
    if (upscaler >= 3) {
        QV_LOG_ERROR("rendering", "renderer_set_spatial_upscaler: % is not a RendererSpatialUpscaler; kept %", upscaler,
                     r->spatial_upscaler);
        return false;
    }
    if (upscaler != 0) {
        const char* reason = renderer_output_mode(r) != 0 ? "TILE output grades in tile memory"
                             : r->view_count >= 2         ? "stereo FULL output grades every view in the output pass"
                             : r->render_mode == QV_RENDERER_MODE_TAAU ? "TAAU already resolves at output res"
                                                                       : nullptr;
        if (reason) {
            QV_LOG_ERROR("rendering", "renderer_set_spatial_upscaler: refused, %; kept %", reason, r->spatial_upscaler);
            return false;
        }
        if (r->final_is_custom)
            QV_LOG_ERROR("rendering",
                         "renderer_set_spatial_upscaler: the custom final material grades at output res; only the "
                         "default final is upscaled");
    }
    // Has to be stored before prepare_split, because renderer_final_upscaler_pipeline reads it and
    // makes nothing while it is 0.
    r->spatial_upscaler = upscaler;
    if (upscaler) prepare_split(r);
    return true;
}

RendererSpatialUpscaler renderer_spatial_upscaler(const RendererState* r) {
    return r->spatial_upscaler;
}

// Shader variant for a stage mask and sharpen mode. Mask 3 with mode 2 gives
// "standard_final_fx_source_display_rcas"; a mode other than 1 or 2 falls back to the plain
// column. Mask 0 gives null, since no effect variant is needed. Renaming an entry also affects
// which columns share a row in renderer_final_init.
const char* renderer_final_row_name(u32 bits, i32 sharpen_mode) {
    static const char* const k_rows[8][3] = {
        {nullptr, nullptr, nullptr},
        {"standard_final_fx_source_plain", "standard_final_fx_source_cas", "standard_final_fx_source_rcas"},
        {"standard_final_fx_display", "standard_final_fx_display", "standard_final_fx_display"},
        {"standard_final_fx_source_display_plain", "standard_final_fx_source_display_cas",
         "standard_final_fx_source_display_rcas"},
        {"standard_final_fx_noise", "standard_final_fx_noise", "standard_final_fx_noise"},
        {"standard_final_fx_source_noise_plain", "standard_final_fx_source_noise_cas",
         "standard_final_fx_source_noise_rcas"},
        {"standard_final_fx_display_noise", "standard_final_fx_display_noise", "standard_final_fx_display_noise"},
        {"standard_final_fx_source_display_noise_plain", "standard_final_fx_source_display_noise_cas",
         "standard_final_fx_source_display_noise_rcas"},
    };
    u32 column = sharpen_mode == 1 ? 1u : sharpen_mode == 2 ? 2u : 0u;
    return k_rows[bits & 7u][column];
}

// The split path has variants for the lowest two mask bits only; higher bits are masked off, so 6
// gives the same name as 2.
const char* renderer_final_split_name(u32 bits) {
    static const char* const k_split[4] = {"standard_final_split", "standard_final_split_source",
                                           "standard_final_split_display", "standard_final_split_source_display"};
    return k_split[bits & 3u];
}
