// ui_backdrop.cpp: backdrop-filter jobs: their planning, pass splits, the atlas and the runs that
// fill it.
#include "engine/ui/ui_backdrop.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/renderer_pass.h"
#include "engine/ui/ui_element.h"
#include "engine/ui/ui_font.h"
#include "engine/ui/ui_geometry.h"
#include "engine/ui/ui_layers.h"
#include "engine/ui/ui_paint.h"
#include "engine/ui/ui_system.h"
#include "os/os_log.h"

// Plans the frame's blur jobs while the paint planner walks the commands, then fills a shared
// atlas with them while the frame is drawn. Planning packs each job into the atlas and ties it to
// a pass split; ui_backdrop_plan_end must follow the last job, because the sampling windows depend
// on the final atlas height. Drawing takes the splits in command order, and ui_backdrop_run
// copies, downsamples and blurs the jobs of one split. Both halves work on UISystem.backdrop, and
// a job counts as drawn only once its run has set job_ok.
static const char UI_BACKDROP_COPY_MESSAGE[] =
    "the target cannot be copied (multisampled, headless, or a vulkan swapchain without "
    "UIInitDesc.backdrop_filters); drawn without it";

void ui_backdrop_warn(UISystem* ui, u32 code, const char* message) {
    // `code` is a bit of `warned`, so two problems that share a code share a single log line.
    if (ui->backdrop.warned & code) return;
    ui->backdrop.warned |= code;
    QV_LOG_WARN("ui", "ui: backdrop-filter: %", message);
}

// ---- Planning ----

void ui_backdrop_plan_begin(UISystem* ui) {
    UIBackdrop* b = &ui->backdrop;
    // Only the frame's planning state is reset; the atlas, its height, the copy texture, the
    // programs and `warned` carry over to the next frame.
    b->job_count = 0;
    b->split_count = 0;
    b->next_split = 0;
    b->splits_run = 0;
    b->scan = 0;
    b->shelf = {};
    b->needed_height = 0;
    memset(b->job_ok, 0, sizeof b->job_ok);
    // The UI gets a pointer to the flags, not a copy, so what ui_backdrop_run sets later in the
    // frame shows through it.
    ui->backdrop_job_ok = b->job_ok;
    ui->backdrop_job_count = 0;
}

f32 ui_backdrop_sigma_after(f32 sigma, u32 k) {
    // Blurs add as variances, so what the downsample and the bilinear read contribute is
    // subtracted under the root. For sigma 8 at k 4, s is 2 and the result is sqrt(4 - 0.078 -
    // 0.167), about 1.94.
    f32 s = sigma / (f32)k;
    // At factor 1 nothing is subtracted and no floor applies, so a sigma of 0 stays 0 and the blur
    // passes skip the job.
    if (k <= 1) return s;
    // A k x k box average already blurs by (k^2 - 1) / 12k^2 atlas pixels squared, and the
    // bilinear read of the atlas by about 1/6.
    f32 kk = (f32)k * (f32)k;
    // The floor of 0.04 keeps the root's argument positive and the result at 0.2 or more.
    return sqrtf(fmaxf(s * s - (kk - 1) / (12 * kk) - 1.0f / 6, 0.04f));
}

// Whether a drawn rectangle from `scan` on overlaps the source (open intervals).
static u32 ui_backdrop_covered(const f32 (*drawn)[4], u32 from, u32 count, const f32 src[4]) {
    for (u32 i = from; i < count; i++) {
        const f32* d = drawn[i];
        // Rectangles that merely share an edge do not overlap, so neighbours side by side need no
        // new split.
        if (d[0] < src[2] && src[0] < d[2] && d[1] < src[3] && src[1] < d[3]) return 1;
    }
    return 0;
}

u32 ui_backdrop_plan(UISystem* ui, const Weave_RenderCommand* c, u32 index, UIElementExt* ext, const f32 (*drawn)[4],
                     u32 drawn_count) {
    // On every return of 0 the job list, the splits and the extension's backdrop_job are left as
    // they were.
    UIBackdrop* b = &ui->backdrop;
    // firstMultiplier is the command's opacity; an invisible element needs no backdrop.
    if (c->firstMultiplier <= 0) return 0;
    if (b->job_count >= UI_BACKDROP_JOBS_MAX) {
        ui_backdrop_warn(ui, UI_BACKDROP_WARN_JOBS,
                         "more than UI_BACKDROP_JOBS_MAX elements a frame; the rest draw without it");
        return 0;
    }
    f32 ratio = ui->pixel_ratio > 0 ? ui->pixel_ratio : 1;
    UIRect box = ui_command_box(c);
    const f32 rect[4] = {box.x, box.y, box.w, box.h};
    f32 r[4];
    ui_command_rect_bounds(r, ui, c, rect, 0);
    // Clipping to the target keeps the copy inside it and makes the later conversions to unsigned
    // start from values that are not negative.
    r[0] = fmaxf(r[0], 0), r[1] = fmaxf(r[1], 0);
    r[2] = fminf(r[2], (f32)ui->width * ratio), r[3] = fminf(r[3], (f32)ui->height * ratio);
    // An element wholly off the target ends here and takes no atlas room.
    if (!(r[0] < r[2]) || !(r[1] < r[3])) return 0;
    UIBackdropJob job = {};
    job.element = index;
    // Start rounds down and end rounds up, so partly covered pixels are included: 10.3 to 20.2
    // becomes x 10, width 11.
    job.source_x = (u32)floorf(r[0]);
    job.source_y = (u32)floorf(r[1]);
    job.source_w = (u32)ceilf(r[2]) - job.source_x;
    job.source_h = (u32)ceilf(r[3]) - job.source_y;
    const f32 source[4] = {(f32)job.source_x, (f32)job.source_y, (f32)(job.source_x + job.source_w),
                           (f32)(job.source_y + job.source_h)};

    UIDecomposedTransform t;
    ui_command_transform(&t, c);
    // A general transform has no single scale, so the square root of its area change stands in:
    // scales 2 and 8 without shear or rotation give 4. Otherwise the two axis scales are averaged.
    f32 scale = t.general ? sqrtf(fabsf(t.scale_x * t.scale_y *
                                        (t.orientation[0] * t.orientation[3] - t.orientation[1] * t.orientation[2])))
                          : (t.scale_x + t.scale_y) * 0.5f;
    // From here sigma is in target pixels, no longer in points.
    f32 sigma = ratio * ext->backdrop_blur * scale;
    u32 k = 1;
    // The factor doubles until the blur fits the limit: sigma 20 passes 10 and 5 and stops at 2.5
    // with k 8. Above sigma 96 the cap of 32 ends the loop with more than 3 atlas pixels left to
    // blur.
    if (sigma > UI_BACKDROP_SIGMA_MAX) {
        while (sigma / (f32)k > UI_BACKDROP_SIGMA_MAX && k < UI_BACKDROP_FACTOR_MAX) k *= 2;
    }
    u32 split_needed, aw, ah;
    // Repeats only while the region is too wide; every other outcome returns or breaks.
    for (;;) {
        // Rounded up so that a partial last cell is kept: 101 pixels at k 4 take 26 atlas pixels.
        aw = (job.source_w + k - 1) / k;
        ah = (job.source_h + k - 1) / k;
        // One spare texel is counted beside the region, so 2047 is the widest that fits. A source
        // 4096 wide at k 2 needs 2048 + 1 and moves on to k 4. This doubling is not held to
        // UI_BACKDROP_FACTOR_MAX.
        if (aw + 1 > UI_BACKDROP_ATLAS_WIDTH) {
            ui_backdrop_warn(ui, UI_BACKDROP_WARN_TOO_WIDE,
                             "a region too wide for its blur is downsampled further than it needs");
            k *= 2;
            continue;
        }
        // The first job has to open a split. A later one shares the latest split unless something
        // drawn since then lies behind it, because that split's copy would lack the drawing.
        split_needed = b->split_count == 0 || ui_backdrop_covered(drawn, b->scan, drawn_count, source);
        // Tested before the shelf allocation, so a refused split uses up no atlas room.
        if (split_needed && b->split_count >= UI_BACKDROP_LAYERS_MAX) {
            ui_backdrop_warn(ui, UI_BACKDROP_WARN_SPLITS,
                             "more than UI_BACKDROP_LAYERS_MAX pass splits a frame; the rest draw without it");
            return 0;
        }
        if (!ui_shelf_alloc(UI_BACKDROP_ATLAS_WIDTH, UI_BACKDROP_ATLAS_HEIGHT_MAX, &b->shelf, aw, ah, &job.atlas_x,
                            &job.atlas_y)) {
            ui_backdrop_warn(ui, UI_BACKDROP_WARN_ATLAS_FULL, "the atlas is full; an element draws without it");
            return 0;
        }
        break;
    }
    // The split is recorded only after the atlas had room, so each recorded split has at least one
    // job.
    if (split_needed) {
        b->split_elements[b->split_count++] = index;
        // Everything drawn so far will be in this split's copy, so later overlap tests start with
        // the next rectangle.
        b->scan = drawn_count;
    }
    // The high-water mark includes the spare texel row below the region; ui_backdrop_plan_end
    // sizes the atlas from it.
    if (job.atlas_y + ah + 1 > b->needed_height) b->needed_height = job.atlas_y + ah + 1;
    job.atlas_w = aw;
    job.atlas_h = ah;
    job.factor = k;
    job.sigma = ui_backdrop_sigma_after(sigma, k);
    // Either the split opened just above or the earlier one this job shares.
    job.split = (i32)b->split_count - 1;
    ext->backdrop_job = (i32)b->job_count;
    b->jobs[b->job_count++] = job;
    ui->backdrop_job_count = b->job_count;
    return 1;
}

void ui_backdrop_plan_end(UISystem* ui) {
    UIBackdrop* b = &ui->backdrop;
    if (!b->job_count) return;
    // Built on the first frame that has a job, so a UI without backdrop filters never creates
    // these programs.
    if (!b->down_program) {
        b->down_program = ui_layer_program("ui_backdrop_down", 0, UI_GPU_TEXTURE_FORMAT_RGBA16F, 1, 0);
        b->blur_program = ui_layer_program("ui_backdrop_blur", 0, UI_GPU_TEXTURE_FORMAT_RGBA16F, 1, 0);
    }
    // Doubling from 256 keeps resizes rare: a needed height of 300 gives 512, and 600 gives 1024.
    u32 height = 256;
    while (height < b->needed_height) height *= 2;
    // This sets only the wanted height; ui_backdrop_targets makes or resizes the targets when a
    // split runs.
    if (height > b->atlas_height) b->atlas_height = height;
    const f32 W = (f32)UI_BACKDROP_ATLAS_WIDTH, H = (f32)b->atlas_height;
    for (u32 i = 0; i < b->job_count; i++) {
        const UIBackdropJob* j = &b->jobs[i];
        if ((i32)j->element >= ui->commands.length) continue;
        const UIElementExt* ext = ui_command_ext(&ui->commands.internalArray[j->element]);
        // The window is written into the element's first paint record, so an element without a
        // backdrop paint or without a valid record must be passed over, or another paint would be
        // overwritten.
        if (!ext || !(ext->paint_kinds & UI_PAINT_BIT_BACKDROP) || ext->first_paint < 0 ||
            (u32)ext->first_paint >= ui->paint_count)
            continue;
        f32* w = ((UIPaint*)ui->paint_records)[ext->first_paint].f;
        f32 k = (f32)j->factor;
        // Words 0 to 3 are a scale and an offset from target pixels to atlas coordinates. With
        // source_x 100, factor 4 and atlas_x 10, pixel 140 gives 140 / 4 + (10 - 25) = 20, which
        // is then divided by the atlas width.
        w[0] = 1 / (W * k);
        w[1] = 1 / (k * H);
        w[2] = ((f32)j->atlas_x - (f32)j->source_x / k) / W;
        w[3] = ((f32)j->atlas_y - (f32)j->source_y / k) / H;
        // Words 4 to 7 bound the samples at the centres of the outermost texels, so a bilinear
        // read held within them takes nothing from a neighbouring job.
        w[4] = ((f32)j->atlas_x + 0.5f) / W;
        w[5] = ((f32)j->atlas_y + 0.5f) / H;
        w[6] = ((f32)(j->atlas_x + j->atlas_w) - 0.5f) / W;
        w[7] = ((f32)(j->atlas_y + j->atlas_h) - 0.5f) / H;
    }
}

// ---- Drawing ----

i32 ui_backdrop_next_split(UISystem* ui, u32 index) {
    UIBackdrop* b = &ui->backdrop;
    // Only the next split in line is compared, so commands must be asked about in rising order.
    if (b->next_split >= b->split_count || b->split_elements[b->next_split] != index) return -1;
    return (i32)b->next_split++;
}

u64 ui_backdrop_texture(const UISystem* ui) {
    const UIBackdrop* b = &ui->backdrop;
    // A new atlas holds nothing until a run has filled it and made it readable, so the white
    // texture stands in until then.
    return b->atlas && b->atlas_readable ? ui_gpu_render_target_color(b->atlas) : ui->white_texture;
}

// The copy texture for a target of w x h pixels: kept while it was made for the same; a replaced
// one is retired.
static u64 ui_backdrop_copy_texture(UISystem* ui, u64 target, u32 w, u32 h) {
    UIBackdrop* b = &ui->backdrop;
    // The target's handle is part of the key as well as its size. A creation that returned 0 fails
    // the first test, so the next call tries again.
    if (b->copy_texture && b->copy_target == target && b->copy_width == w && b->copy_height == h)
        return b->copy_texture;
    ui_texture_retire(ui, b->copy_texture);
    b->copy_texture = ui_gpu_make_target_copy_texture(target, (i32)w, (i32)h);
    b->copy_target = target;
    b->copy_width = w;
    b->copy_height = h;
    return b->copy_texture;
}

// The atlas and blur targets at 2048 x the atlas height; false when they cannot be made.
static u32 ui_backdrop_targets(UIBackdrop* b) {
    const char* labels[2] = {"ui: backdrop atlas", "ui: backdrop blur"};
    u64* targets[2] = {&b->atlas, &b->blur};
    // If the blur target fails, the atlas made just before it is kept and the next call makes only
    // what is missing.
    for (u32 i = 0; i < 2; i++) {
        if (!*targets[i]) {
            UIGpuRenderTargetDesc d = {labels[i], UI_BACKDROP_ATLAS_WIDTH, b->atlas_height,
                                       UI_GPU_TEXTURE_FORMAT_RGBA16F};
            *targets[i] = ui_gpu_make_render_target(&d);
            if (!*targets[i]) return 0;
            // The new atlas has not been filled yet, so ui_backdrop_texture must not hand it out.
            if (i == 0) b->atlas_readable = 0;
            continue;
        }
        f32 w, h;
        ui_gpu_render_target_size(*targets[i], &w, &h);
        // Targets are resized only when too short, since their width never changes.
        if ((u32)h < b->atlas_height)
            ui_gpu_resize_render_target(*targets[i], UI_BACKDROP_ATLAS_WIDTH, b->atlas_height);
    }
    return 1;
}

// Begins a pass on `target` that keeps its contents, with the program applied and `texture` bound.
static void ui_backdrop_pass(u64 target, u64 program, u64 texture) {
    UIGpuPassDesc pass = {};
    // Earlier splits of the same frame may have results in the atlas that quads still sample, so a
    // pass must not clear it.
    pass.keep_color = 1;
    pass.render_target = target;
    ui_gpu_begin_pass(&pass);
    ui_gpu_apply_pipeline(program);
    UIGpuBindings bind = {};
    bind.textures[0] = texture;
    bind.texture_count = 1;
    ui_gpu_apply_bindings(&bind);
}

// Draws over one job's atlas rectangle with the fragment block `block`.
static void ui_backdrop_job_draw(const UIBackdrop* b, const UIBackdropJob* j, const f32 block[8]) {
    const f32 place[8] = {(f32)UI_BACKDROP_ATLAS_WIDTH,
                          (f32)b->atlas_height,
                          0,
                          0,
                          (f32)j->atlas_x,
                          (f32)j->atlas_y,
                          (f32)j->atlas_w,
                          (f32)j->atlas_h};
    // The scissor confines the draw to the job's own rectangle, so it cannot touch neighbours in
    // the atlas.
    ui_gpu_set_scissor((i32)j->atlas_x, (i32)j->atlas_y, (i32)j->atlas_w, (i32)j->atlas_h);
    ui_gpu_apply_uniform_data(0, place, sizeof place);
    ui_gpu_apply_uniform_data(1, block, 8 * sizeof(f32));
    ui_gpu_draw(6, 1);
}

// One direction of the blur: 0 across (atlas into the blur target), 1 down (back into the atlas).
static void ui_backdrop_blur_pass(UIBackdrop* b, u32 split, u32 direction) {
    // Direction 0 must run before direction 1, which reads what it wrote and leaves the finished
    // blur in the atlas.
    u64 from = direction ? b->blur : b->atlas, into = direction ? b->atlas : b->blur;
    u64 source = ui_gpu_render_target_color(from);
    // The source was just a render target, so it has to be made readable before the pass that
    // samples it opens.
    ui_gpu_texture_barrier(source, UI_GPU_USE_SHADER_READ);
    ui_backdrop_pass(into, b->blur_program, source);
    for (u32 i = 0; i < b->job_count; i++) {
        const UIBackdropJob* j = &b->jobs[i];
        // A job with no blur left keeps its downsampled pixels in the atlas untouched by both
        // passes.
        if (j->split != (i32)split || !j->active || !(j->sigma > 0)) continue;
        // The last word is the kernel's reach, three sigmas rounded up and at most 32: sigma 2.5
        // gives 8.
        const f32 block[8] = {
            (f32)j->atlas_x,         (f32)j->atlas_y,         (f32)j->atlas_w, (f32)j->atlas_h,
            direction ? 0.0f : 1.0f, direction ? 1.0f : 0.0f, j->sigma,        fminf(ceilf(3 * j->sigma), 32)};
        ui_backdrop_job_draw(b, j, block);
    }
    ui_gpu_end_pass();
}

// Resumes the pass the split ended: the UI's own, or the renderer's overlay.
static void ui_backdrop_resume(UISystem* ui, u32 split_pass, const f32 clip[4]) {
    // Without split_pass no pass was ended, so there is none to reopen.
    if (!split_pass) return;
    if (ui->render_mode == 2) {
        renderer_overlay_resume(ui->render_renderer);
    } else {
        ui_begin_own_pass(ui);
    }
    // The job draws set scissors without going through the cache, so it is dropped before the
    // caller's clip is applied again.
    ui_reset_scissor_cache(ui);
    ui_apply_scissor(ui, clip);
}

void ui_backdrop_run(UISystem* ui, u32 split, u32 split_pass, const f32 clip[4]) {
    UIBackdrop* b = &ui->backdrop;
    // The returns up to the suspend below leave the open pass alone and job_ok at 0, so the frame
    // goes on without these filters.
    if (ui->render_mode == 0) {
        ui_backdrop_warn(ui, UI_BACKDROP_WARN_FOREIGN_PASS,
                         "ui_render inside a pass the UI does not own cannot split it (use ui_end_frame or "
                         "ui_system_attach_to_renderer); drawn without it");
        return;
    }
    u32 down = ui_gpu_pipeline_status(b->down_program), blur = ui_gpu_pipeline_status(b->blur_program);
    if (down == 2 || blur == 2) {
        ui_backdrop_warn(ui, UI_BACKDROP_WARN_UNCOPYABLE, "its pipelines failed to compile; drawn without it");
        return;
    }
    // Neither failed nor ready: skip this frame without a warning, and try again when a later
    // frame runs a split.
    if (down != 1 || blur != 1) return;
    u64 target = ui->render_target;
    if (split_pass && ui->render_mode == 2) {
        // The overlay draws into the renderer's output, which only the renderer can end and reopen.
        GpuRenderTarget output = 0;
        // A refused suspend returns with nothing ended, so nothing has to be resumed.
        if (!ui->render_renderer || !renderer_overlay_suspend(ui->render_renderer, &output)) return;
        target = output;
    } else if (split_pass) {
        ui_gpu_end_pass();
    }
    // From here on every path must reach ui_backdrop_resume, because the caller's pass may already
    // be closed.
    f32 tw, th;
    if (target) {
        ui_gpu_render_target_size(target, &tw, &th);
    } else {
        // A target of 0 is the swapchain, whose size comes from the UI's own size in pixels.
        tw = (f32)ui->width * ui->pixel_ratio;
        th = (f32)ui->height * ui->pixel_ratio;
        if (!ui->backdrop_filters)
            ui_backdrop_warn(ui, UI_BACKDROP_WARN_SWAPCHAIN,
                             "on the swapchain it needs UIInitDesc.backdrop_filters (vulkan draws without it)");
    }
    u32 w = (u32)tw, h = (u32)th;
    u64 copy = w && h ? ui_backdrop_copy_texture(ui, target, w, h) : 0;
    u32 active = 0, blurred = 0;
    for (u32 i = 0; i < b->job_count; i++) {
        UIBackdropJob* j = &b->jobs[i];
        if (j->split != (i32)split) continue;
        // Planning clipped to the UI's size, but the target may be smaller, so the region is
        // tested again. The 64-bit sums cannot wrap.
        u32 inside = (u64)j->source_x + j->source_w <= w && (u64)j->source_y + j->source_h <= h;
        // The conditions run left to right, so no copy is issued without a copy texture or for a
        // region that leaves the target.
        j->active = copy && inside &&
                    ui_gpu_copy_target_region(copy, target, j->source_x, j->source_y, j->source_w, j->source_h);
        if (!j->active) {
            ui_backdrop_warn(ui, UI_BACKDROP_WARN_UNCOPYABLE, UI_BACKDROP_COPY_MESSAGE);
            continue;
        }
        active++;
        blurred += j->sigma > 0;
    }
    if (active && ui_backdrop_targets(b)) {
        // All copies are done by now; the barrier lets the downsample pass read their result.
        ui_gpu_texture_barrier(copy, UI_GPU_USE_SHADER_READ);
        ui_backdrop_pass(b->atlas, b->down_program, copy);
        for (u32 i = 0; i < b->job_count; i++) {
            const UIBackdropJob* j = &b->jobs[i];
            if (j->split != (i32)split || !j->active) continue;
            // Source rectangle, atlas corner and factor: what is needed to average factor x factor
            // target pixels into each atlas pixel.
            const f32 block[8] = {(f32)j->source_x, (f32)j->source_y, (f32)j->source_w, (f32)j->source_h,
                                  (f32)j->atlas_x,  (f32)j->atlas_y,  (f32)j->factor,   0};
            ui_backdrop_job_draw(b, j, block);
        }
        ui_gpu_end_pass();
        if (blurred) {
            ui_backdrop_blur_pass(b, split, 0);
            ui_backdrop_blur_pass(b, split, 1);
        }
        // Whether the downsample or the blur wrote the atlas last, it must be readable before the
        // UI's pass resumes and its quads sample it.
        ui_gpu_texture_barrier(ui_gpu_render_target_color(b->atlas), UI_GPU_USE_SHADER_READ);
        b->atlas_readable = 1;
        for (u32 i = 0; i < b->job_count; i++) {
            // Set only here, after the atlas has been filled, so a job whose copy or targets
            // failed stays marked as not drawn.
            if (b->jobs[i].split == (i32)split && b->jobs[i].active) b->job_ok[i] = 1;
        }
    }
    // Needed even when no job was active, since the pass was ended before that was known.
    ui_backdrop_resume(ui, split_pass, clip);
    b->splits_run++;
}

void ui_backdrop_prerun(UISystem* ui) {
    UIBackdrop* b = &ui->backdrop;
    if (!b->split_count) return;
    const f32 whole[4] = {0, 0, (f32)ui->width * ui->pixel_ratio, (f32)ui->height * ui->pixel_ratio};
    // With layers ready the draw list already exists, so the split is found as its first item;
    // otherwise it is still to be emitted by the batch builder.
    if (ui->layers.ready) {
        if (!ui->draw_commands.count) return;
        UIDrawItem* first = (UIDrawItem*)ui->draw_commands.data;
        if (first->kind != UI_DRAW_BACKDROP || !first->live) return;
        // Clearing `live` takes the item out of the list's own draw, so the split does not run
        // twice.
        first->live = 0;
        ui_backdrop_run(ui, first->value, 0, whole);
        return;
    }
    if (b->next_split == 0 && b->split_elements[0] == 0) {
        // Advancing past split 0 before the batch builder runs keeps it from emitting that split
        // again.
        b->next_split = 1;
        ui_backdrop_run(ui, 0, 0, whole);
    }
}

void ui_backdrop_shutdown(UISystem* ui) {
    UIBackdrop* b = &ui->backdrop;
    ui_gpu_destroy_render_target(b->atlas);
    ui_gpu_destroy_render_target(b->blur);
    ui_gpu_destroy_texture(b->copy_texture);
    ui_gpu_destroy_pipeline(b->down_program);
    ui_gpu_destroy_pipeline(b->blur_program);
    // The other fields, handles and atlas height included, go back to zero so that nothing points
    // at destroyed resources; the warnings already logged are kept.
    u32 warned = b->warned;
    *b = {};
    b->warned = warned;
}
