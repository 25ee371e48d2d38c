// ui_backdrop.h: backdrop filters: an element that asks for one samples a blurred copy of what was
// drawn behind it. The paint planner plans one job per such element (its source rectangle, its
// place in a shared atlas, its downsample factor and blur); the jobs are grouped into pass splits,
// and at each split the open pass ends, the needed regions of the target are copied, downsampled
// into the atlas and blurred in two separable passes, and the pass resumes. The element's backdrop
// paint maps target pixels into its atlas rectangle.
// Callers: the paint planner (ui_backdrop_plan_begin, ui_backdrop_plan, ui_backdrop_plan_end), the
// batch builder (ui_backdrop_next_split), the draw of a backdrop item and the standalone render
// (ui_backdrop_run), ui_shutdown (ui_backdrop_shutdown); tests.
// Threads: the lane that runs the UI frame.
// Never: reads the target it draws into; fails loudly (every problem is a warning logged once in
// the UI's life and the element draws without its filter); shrinks the atlas; destroys a copy
// texture a frame in flight may still read (it is retired three frames later).
#pragma once

#include <stddef.h>

#include "engine/ui/ui_services.h"
#include "engine/ui/weave/weave.h"
#include "lib/base.h"

struct UISystem;
struct UIElementExt;

#define UI_BACKDROP_JOBS_MAX 64u
#define UI_BACKDROP_LAYERS_MAX 8u  // pass splits a frame
#define UI_BACKDROP_ATLAS_WIDTH 2048u
#define UI_BACKDROP_ATLAS_HEIGHT_MAX 4096u
#define UI_BACKDROP_SIGMA_MAX 3.0f  // atlas pixels a blur may reach before the factor doubles
#define UI_BACKDROP_FACTOR_MAX 32u

struct UIBackdropJob {
    u32 element;  // render command index this frame
    i32 split;
    u32 source_x, source_y, source_w, source_h;  // pixels in the target
    u32 atlas_x, atlas_y, atlas_w, atlas_h;      // pixels in the atlas
    u32 factor;                                  // downsample: 1, 2, 4, ...
    f32 sigma;                                   // atlas pixels
    u32 active;                                  // its source was copied this frame
};
static_assert(sizeof(UIBackdropJob) == 52 && offsetof(UIBackdropJob, atlas_x) == 24 &&
                  offsetof(UIBackdropJob, sigma) == 44,
              "UIBackdropJob layout");

// What the UI system keeps (UISystem.backdrop): this frame's jobs and splits, and the atlas, blur
// target, copy texture and programs that persist.
struct UIBackdrop {
    UIBackdropJob jobs[UI_BACKDROP_JOBS_MAX];
    u32 job_count;
    u32 split_elements[UI_BACKDROP_LAYERS_MAX];  // render command index that opens each split
    u32 split_count;
    u32 next_split;  // the next split the batch builder emits
    u32 splits_run;
    u8 job_ok[UI_BACKDROP_JOBS_MAX];  // per job: drawn with its filter this frame
    u32 warned;                       // codes logged; never cleared
    // Planning state of the frame (ui_backdrop_plan's in/out values).
    u32 scan;  // first drawn rectangle the split test still looks at
    UIShelf shelf;
    u32 needed_height;
    // Persistent resources.
    u64 atlas, blur;  // render targets "ui: backdrop atlas" and "ui: backdrop blur", RGBA16F
    u32 atlas_height;
    u32 atlas_readable;  // the atlas was left ready for shader reads
    u64 copy_texture, copy_target;
    u32 copy_width, copy_height;
    u64 down_program, blur_program;
};

// Warning codes (their bits in `warned`).
enum UIBackdropWarning {
    UI_BACKDROP_WARN_FOREIGN_PASS = 1,
    UI_BACKDROP_WARN_WORLD_SURFACE = 2,
    UI_BACKDROP_WARN_SWAPCHAIN = 4,
    UI_BACKDROP_WARN_UNCOPYABLE = 8,
    UI_BACKDROP_WARN_JOBS = 16,
    UI_BACKDROP_WARN_SPLITS = 32,
    UI_BACKDROP_WARN_ATLAS_FULL = 64,
    UI_BACKDROP_WARN_TOO_WIDE = 128,
};

// ---- Planning (the paint planner's walk) ----

// Resets the frame's jobs and splits.
void ui_backdrop_plan_begin(UISystem* ui);
// Plans the element's job from its command at `index`, before the command's own rectangle joins
// the `drawn` list (x0, y0, x1, y1 pixels); 1 when a job was planned (its index is in the
// extension's backdrop_job).
u32 ui_backdrop_plan(UISystem* ui, const Weave_RenderCommand* command, u32 index, UIElementExt* ext,
                     const f32 (*drawn)[4], u32 drawn_count);
// After the walk: builds the programs once, grows the atlas height and writes each job's sampling
// window into its element's backdrop paint.
void ui_backdrop_plan_end(UISystem* ui);
// The sigma left to blur in the atlas at factor k > 1, less the blur the box downsample adds.
f32 ui_backdrop_sigma_after(f32 sigma, u32 factor);

// ---- Drawing ----

// The split that opens at render command `index`, or -1 (and the next split advances past it).
i32 ui_backdrop_next_split(UISystem* ui, u32 index);
// Runs split `split`: copies its jobs' regions, downsamples and blurs them into the atlas; with
// `split_pass` the UI's open pass is ended first and resumed after, scissored to `clip` (x, y, w, h
// pixels). Does nothing but warn outside a pass of the UI's own.
void ui_backdrop_run(UISystem* ui, u32 split, u32 split_pass, const f32 clip[4]);
// The standalone render's run of a first split that opens at the first render command, before
// the UI's pass opens.
void ui_backdrop_prerun(UISystem* ui);
// The texture the quad programs sample backdrops from (the white texture while there is none).
u64 ui_backdrop_texture(const UISystem* ui);
// Logs WARN "ui: backdrop-filter: <message>" when the code was not logged before.
void ui_backdrop_warn(UISystem* ui, u32 code, const char* message);
void ui_backdrop_shutdown(UISystem* ui);
