// renderer_final.h: the final pass, which turns the frame's HDR image into the output image
// (exposure, vignette, the grading LUT, the post effects, sharpening, a spatial upscale). Owns the
// final materials and their pipeline-table rows, the storage of the post-processing settings (the
// record is renderer_settings.h's) and the grading LUT, the frame's final inputs, the RCAS and
// split-final passes, the upscale pass and the "qv_final" feature that draws the chosen final
// first in the OVERLAY phase. Also the records: the 240-byte constant block every final shader
// reads (uploaded into each block of semantic MAT_UB_FINAL), the upscale pass's and the RCAS
// pass's blocks, and the table of built-in final variants by effect bits and sharpening mode.
// Callers: renderer creation (renderer_final_init), the main pipeline's frame hook
// (renderer_set_pass_targets), the application (the setters), tests.
// Threads: main thread; the setters outside draw_frame, the draws inside it.
// Errors: refused setters log an ERROR and keep the current state; a final still compiling falls
// back to one that is ready, an upscaler still compiling means no split final this frame.
// Never: draws in DIRECT output; frees a material the application set.
#pragma once

#include <stddef.h>

#include "engine/gpu/gpu.h"
#include "engine/rendering/grade_lut.h"
#include "engine/rendering/renderer_settings.h"
#include "lib/base.h"

// Effect bits of the post-processing settings: which effect stages a final needs.
enum RendererFinalEffect : u32 {
    RENDERER_FINAL_SOURCE = 1,   // chromatic aberration, speed blur
    RENDERER_FINAL_DISPLAY = 2,  // canvas, edge tints, desaturation, flash, fade
    RENDERER_FINAL_NOISE = 4,    // grain, dither
};

struct FinalConstants {
    u32 source_index, lut_index, depth_index, aux_index;
    u32 material_buffer;
    i32 sharpen_mode;
    u32 output_res;
    f32 post_exposure;
    f32 output_width, output_height;
    f32 sharpness, brightness;
    f32 vignette_color[3];
    f32 vignette_intensity;
    f32 vignette_center[2];
    f32 vignette_aspect, vignette_smoothness;
    f32 gamma, chromatic_aberration;
    u32 vignette_post, canvas_index;
    f32 flash_color[3];
    f32 flash;
    f32 edge_tint_color[3];
    f32 edge_tint_amount;
    f32 desaturate_tint[3];
    f32 desaturate;
    f32 edge_tint_pulse, edge_tint_pulse_rate, edge_tint_inner, edge_tint_outer;
    f32 vignette_inner, vignette_outer;
    f32 canvas_strength, canvas_inv_tile;
    f32 fade, grain, time;
    u32 samples;
    f32 edge_tint2_color[3];
    f32 edge_tint2_amount;
    f32 edge_tint2_pulse, edge_tint2_pulse_rate, edge_tint2_inner, edge_tint2_outer;
    f32 dither, speed_blur;
    u32 debug_nan;
    u32 reserved;
};
static_assert(sizeof(FinalConstants) == 240, "FinalConstants layout");
static_assert(offsetof(FinalConstants, sharpen_mode) == 20 && offsetof(FinalConstants, post_exposure) == 28 &&
                  offsetof(FinalConstants, vignette_color) == 48 && offsetof(FinalConstants, vignette_center) == 64 &&
                  offsetof(FinalConstants, gamma) == 80 && offsetof(FinalConstants, canvas_index) == 92 &&
                  offsetof(FinalConstants, flash_color) == 96 && offsetof(FinalConstants, edge_tint_color) == 112 &&
                  offsetof(FinalConstants, desaturate_tint) == 128 &&
                  offsetof(FinalConstants, edge_tint_pulse) == 144 && offsetof(FinalConstants, vignette_inner) == 160 &&
                  offsetof(FinalConstants, canvas_inv_tile) == 172 && offsetof(FinalConstants, time) == 184 &&
                  offsetof(FinalConstants, samples) == 188 && offsetof(FinalConstants, edge_tint2_color) == 192 &&
                  offsetof(FinalConstants, edge_tint2_pulse) == 208 && offsetof(FinalConstants, dither) == 224 &&
                  offsetof(FinalConstants, debug_nan) == 232,
              "FinalConstants layout");

// The upscale pass after a split final (48 bytes).
struct FinalUpscaleConstants {
    f32 inv_source_width, inv_source_height;
    f32 source_width, source_height;
    f32 output_width, output_height;
    f32 grain, dither, time;
    f32 zero[3];
};
static_assert(sizeof(FinalUpscaleConstants) == 48, "FinalUpscaleConstants layout");

// The separate RCAS pass (16 bytes): sharpness, then zeros.
struct FinalRcasConstants {
    f32 sharpness;
    f32 zero[3];
};
static_assert(sizeof(FinalRcasConstants) == 16, "FinalRcasConstants layout");

// What the frame's pipeline hands the final pass (renderer_set_pass_targets). A texture counts
// as none when the upper 32 bits of its handle are 0.
struct RendererFinalInputs {
    GpuTexture source;  // TILE output: the default black texture; DIRECT output: none
    GpuTexture depth;   // none: the fallback depth
    GpuTexture aux;     // none: the default black texture
    f32 sharpness;
    i32 sharpen_mode;  // 0 plain, 1 CAS, 2 RCAS
    i32 output_res;    // the source is already at output resolution
};

struct RendererState;
typedef u64 MaterialHandle;

// ---- Creation (renderer creation calls this once) ----

// Makes the RCAS pipeline, the default final (FULL) or the TILE finals, the effects final and its
// variant rows, the split rows, the grading LUT, applies the description's spatial upscaler and
// attaches "qv_final". DIRECT output: only the RCAS pipeline and the LUT.
void renderer_final_init(RendererState* renderer);
// Destroys what renderer_final_init made (renderer teardown).
void renderer_final_release(RendererState* renderer);
// The TILE finals for one tile-surface kind (0 single-sample, 1 multi-sampled), made once; outside
// a sample-count switch they become the default and coverage finals.
void renderer_tile_finals(RendererState* renderer, u32 multisampled);
// Sample-count switching with TILE output: the tile_input form (1 single-sample, 2 multisample)
// the custom final reads (0 when the built-in final is current); the built-in finals of a form
// made for the pending count with their final pipelines (and the custom final's) handed to
// `wait`; after the commit the built-in final of the form made current, also as the current
// final when the built-in one was.
u32 renderer_final_custom_form(RendererState* renderer);
// The tile_input form a final reads at `samples` (1 single-sample, 2 multisample): multisample
// from 2 samples on unless the tile surface is resolved inside the pass (`resolved_final`).
u32 renderer_final_tile_form(u32 samples, u32 resolved_final);
void renderer_final_switch_prepare(RendererState* renderer, u32 multisampled,
                                   void (*wait)(RendererState* renderer, GpuPipeline pipeline));
void renderer_final_switch_commit(RendererState* renderer, u32 multisampled);

// ---- Settings ----

// The renderer's post-processing settings (the final pass reads them each frame).
PostProcessingParams* renderer_post_processing(RendererState* renderer);
// The settings a renderer starts with: exposure 1, colour filter white, vignette centred with
// smoothness 0.2, bloom clamp 65472 and a white bloom tint, every other field 0.
void renderer_post_processing_defaults(PostProcessingParams* params);
// Which optional final stages the settings need (RendererFinalEffect bits; all with debug_nan).
u32 renderer_post_stage_mask(const PostProcessingParams* params);
// The first effect the settings turn on, for messages ("bloom", "the vignette", ...), or null.
const char* renderer_post_effect_name(const PostProcessingParams* params);
// The grading record the settings bake into the LUT.
void renderer_post_grade_params(const PostProcessingParams* params, GradeParams* out);
// Bakes the grading LUT again from the current settings when they changed since its last bake
// (inside a frame: the bake is a compute dispatch).
void renderer_update_color_grading(RendererState* renderer);
// None restores the default final. Refused in DIRECT output, and in TILE output for a material
// that does not read the in-tile surface (ERROR, current kept); a stale handle is ignored.
void renderer_set_final_material(RendererState* renderer, MaterialHandle material);
// The output changed: the current final's pipelines (all of the default's) and the coverage
// final's are prepared again for it.
void renderer_final_output_changed(RendererState* renderer);

// ---- Frame ----

// Stores the frame's final inputs, refreshes the grading LUT, runs the separate RCAS pass and the
// split final when they apply, and makes the inputs shader-readable. Outside any pass.
void renderer_set_pass_targets(RendererState* renderer, const RendererFinalInputs* inputs);
// The sharpening record functions set for this frame's final (renderer_set_final_sharpen): read
// by the frame hook for the final inputs, cleared by it before the frame's features record. No
// final state reads as none.
void renderer_final_frame_sharpen(const RendererState* renderer, f32* sharpness, i32* mode);
void renderer_final_frame_sharpen_clear(RendererState* renderer);
// The final chosen for this frame: its pipeline-table row, material and OVERLAY pipeline. In TILE
// output a custom final not yet compiled, or reading the tile surface in the other form than the
// sample count in force needs, gives way to the built-in one until it fits.
void renderer_final_choose(RendererState* renderer, i32* row, MaterialHandle* material, GpuPipeline* pipeline);
// The row's pipeline for the OVERLAY pass, made (asynchronously) and cached on first use; 0 when
// the row does not exist.
GpuPipeline renderer_final_pipeline(RendererState* renderer, i32 row);
// The output target's size, else the display size times the pixel scale (truncated).
void renderer_output_size(RendererState* renderer, u32* width, u32* height);
// The constant block a final draw uploads (also kept as the renderer's last block).
void renderer_final_constants(RendererState* renderer, MaterialHandle material, GpuTexture source, f32 sharpness,
                              i32 sharpen_mode, i32 output_res, FinalConstants* out);
// Inside a pass: fills FinalConstants and draws the final over the pass target (3 vertices).
void renderer_final_draw(RendererState* renderer, i32 row, MaterialHandle material, GpuPipeline pipeline,
                         GpuTexture source, f32 sharpness, i32 sharpen_mode, i32 output_res);
// The last constant block a final draw uploaded.
const FinalConstants* renderer_final_last_constants(const RendererState* renderer);

// Sets the spatial upscaler (0 none, 1 bilinear, 2 gsr1) outside draw_frame (asserted). Refused
// with an ERROR, keeping the current one: a value of 3 or more; in TILE output, with two or more
// views, in the TAAU render mode (in that order). Setting one while a custom final is current
// keeps it with an ERROR: only the default final is upscaled.
bool renderer_set_spatial_upscaler(RendererState* renderer, u32 upscaler);
RendererSpatialUpscaler renderer_spatial_upscaler(const RendererState* renderer);

// The built-in final variant for effect bits and a sharpening mode (0 plain, 1 CAS, 2 RCAS; other
// values plain): null for no effect bits (the effects final's own pipeline draws). Rows without
// the source bit do not sharpen and share one variant across the three modes.
const char* renderer_final_row_name(u32 effect_bits, i32 sharpen_mode);
// The split final for the source and display bits.
const char* renderer_final_split_name(u32 effect_bits);
