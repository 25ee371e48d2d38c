// ui_text_shadow.cpp: wide text shadows: their jobs packed into the shadow atlas at the end of the
// layout, the prepass that renders their coverage and blurs it, and their composite from the atlas.
#include "engine/ui/ui_text_shadow.h"

#include <math.h>
#include <string.h>

#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_geometry.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_system.h"
#include "os/os_log.h"

// ---- Packing ----

// The down-scale of a shadow of softness s pixels: the blur stays within 3 texels where it can.
static u32 ui_text_shadow_downscale(f32 softness) {
    // Softness 20 gives 8, since 20 / 4 is 5 but 20 / 8 is 2.5. The factor stops at 16, so
    // softness 60 keeps a blur of 3.75 texels.
    if (softness <= 3) return 1;
    u32 k = 2;
    while (k < 16 && softness / (f32)k > 3) k *= 2;
    return k;
}

// What decides a job's pixels besides the font slot and the text bytes; 68 bytes.
struct UITextShadowKey {
    // The shadow's own colour and offset are not in the key: the composite applies them, so
    // changing them needs no new coverage or blur.
    UITextKeyStyle style;
    f32 alpha;  // the text colour's, times the opacity
    f32 box_w, box_h;
    f32 distance_range;
    f32 softness;
    f32 downscale;
    f32 outline_width;
    f32 scale;
    f32 fraction_x, fraction_y;  // of the box's pixel origin
    f32 pixel_ratio;
};
// The key is hashed as raw bytes, so a field added here must also be filled in by
// ui_text_shadow_hash.
static_assert(sizeof(UITextShadowKey) == 68, "text-shadow key layout");

static u64 ui_text_shadow_hash(const UISystem* ui, const Weave_RenderCommand* c, const UITextRun* run,
                               const UIFontRef* ref, const f32 box[4], f32 softness, u32 k) {
    const Weave_TextRenderData* t = &c->renderData.text;
    // Zeroed first so that no byte of the key is left undefined before it is hashed.
    UITextShadowKey key = {};
    key.style = ui_text_key_style(ui, t);
    key.alpha = run->color[3];
    key.box_w = box[2];
    key.box_h = box[3];
    key.distance_range = run->distance_range;
    key.softness = softness;
    key.downscale = (f32)k;
    key.outline_width = run->outline_width;
    key.scale = run->scale;
    key.fraction_x = box[0] - floorf(box[0]);
    key.fraction_y = box[1] - floorf(box[1]);
    key.pixel_ratio = ui->pixel_ratio;
    // Each ui_hash call takes the previous result as its seed, chaining the key, the placement,
    // the font and the text into one value.
    u64 h = ui_hash(0, &key, sizeof key);
    // Where the glyphs sit in the box and how each axis scales them decide the pixels too; a text
    // moved on the target is drawn again.
    const f32 placement[6] = {t->baselineOffset, (f32)t->padding, run->scale_x, run->scale_y, box[0], box[1]};
    h = ui_hash(h, placement, sizeof placement);
    h = ui_hash(h, &ref->font, sizeof ref->font);
    // A negative length is hashed as an empty text.
    return ui_hash(h, t->stringContents.chars, t->stringContents.length > 0 ? (u64)t->stringContents.length : 0);
}

void ui_text_shadow_pack(UISystem* ui) {
    // Starts the frame's cycle: pack, then prepass, then composite. Until the prepass has run
    // again, the composite refuses to draw from the atlas.
    ui->text_shadow_prepass_done = 0;
    ui->text_shadow_job_count = 0;
    ui->text_shadow_rows = 0;
    // Without the job array the count stays 0, so the prepass does nothing and the composite finds
    // no job.
    if (!ui->text_shadow_jobs) return;
    const f32 target[2] = {(f32)ui->width * ui->pixel_ratio, (f32)ui->height * ui->pixel_ratio};
    u32 x = 0, y = 0, row_height = 0;  // the shelf: next free texel of the current row, its tallest job
    for (i32 i = 0; i < ui->commands.length; i++) {
        const Weave_RenderCommand* c = &ui->commands.internalArray[i];
        const UITextExt* ext = ui_command_text_ext(c);
        if (!ext || !ext->shadow_count) continue;
        UIFontRef ref = ui_font_resolve(ui, c->renderData.text.fontId, nullptr);
        if (!ref.font) continue;
        UITextRun run = ui_text_draw_params(ui, c, (u32)i, &ref, target);
        UIRect points = ui_command_box(c);
        f32 dpr = ui->pixel_ratio;
        // The command's box in target pixels, as box_x and box_y of the jobs are too; the atlas
        // sizes below are in texels.
        const f32 box[4] = {points.x * dpr, points.y * dpr, points.w * dpr, points.h * dpr};
        for (u32 s = 0; s < ext->shadow_count; s++) {
            f32 softness = ext->shadows[s].blur * 0.5f * run.scale;
            // Shadows that are not wide take no job and no atlas space.
            if (!ui_text_shadow_is_wide(softness, run.outline_width, run.distance_range)) continue;
            // A full job array ends the packing for the whole frame; the jobs placed so far are
            // still drawn.
            if (ui->text_shadow_job_count == UI_TEXT_SHADOW_JOBS) {
                QV_LOG_WARN("ui", "ui: more than % wide text-shadows this frame, the rest are skipped",
                            UI_TEXT_SHADOW_JOBS);
                return;
            }
            u32 k = ui_text_shadow_downscale(softness);
            // Room on each side for the blur's reach of three softnesses, 2 spare pixels, the
            // outline and 0.3 of the font size. Softness 8, no outline and a font of 20 at scale 2
            // give 24 + 2 + 12 = 38 pixels.
            f32 margin = ceilf(3 * softness) + 2 + run.outline_width + 0.3f * c->renderData.text.fontSize * run.scale;
            // From target pixels to atlas texels, rounded up. With margin 38, a box 201 wide and k
            // 4 this is 277 / 4, so 70.
            u32 w = (u32)ceilf((2 * margin + box[2]) / (f32)k);
            u32 h = (u32)ceilf((2 * margin + box[3]) / (f32)k);
            // Too wide for even an empty row. Testing this first keeps such a job from closing the
            // current row for nothing.
            if (w + 1 > UI_TEXT_SHADOW_ATLAS_WIDTH) {
                QV_LOG_WARN("ui", "ui: text-shadow atlas full, a shadow is skipped", 0);
                continue;
            }
            // The row is full: the next one starts below its tallest job. The extra 1 here and in
            // x leaves a free texel between neighbours.
            if (x + w + 1 > UI_TEXT_SHADOW_ATLAS_WIDTH) {
                y += row_height + 1;
                x = 0;
                row_height = 0;
            }
            if (y + h + 1 > UI_TEXT_SHADOW_ATLAS_ROWS) {
                QV_LOG_WARN("ui", "ui: text-shadow atlas full, a shadow is skipped", 0);
                // Goes on rather than stopping, since a lower shadow later in the list may still
                // fit.
                continue;
            }
            UITextShadowJob* job = &ui->text_shadow_jobs[ui->text_shadow_job_count++];
            job->command = (u32)i;
            job->shadow = s;
            job->x = x;
            job->y = y;
            job->w = w;
            job->h = h;
            job->texel_scale = 1.0f / (f32)k;
            job->blur = softness / (f32)k;
            // The place on the target without the shadow's offset, which the composite adds.
            job->box_x = box[0] - margin;
            job->box_y = box[1] - margin;
            // The rounded texel size turned back into pixels, not the exact padded size. For w 70
            // and k 4 it is 280 where 277 were needed, so the quad shows each texel at exactly k
            // pixels.
            job->box_w = (f32)(w * k);
            job->box_h = (f32)(h * k);
            job->hash = ui_text_shadow_hash(ui, c, &run, &ref, box, softness, k);
            x += w + 1;
            if (h > row_height) row_height = h;
            // The lowest row in use, including the free texel; the prepass sizes the targets from
            // it.
            if (y + h + 1 > ui->text_shadow_rows) ui->text_shadow_rows = y + h + 1;
        }
    }
}

// ---- Prepass ----

// The three targets at 1024 x height: made on first use, grown when lower (what they held is then
// forgotten); false when they cannot be had.
static u32 ui_text_shadow_targets(UISystem* ui, u32 height) {
    static const char* const names[3] = {"ui: text-shadow atlas", "ui: text-shadow blur", "ui: text-shadow coverage"};
    u64* targets = ui->text_shadow_targets;
    // The targets never shrink: a frame that needs fewer rows keeps the larger height, and with it
    // the pixels of unchanged jobs.
    if (targets[0] && ui->text_shadow_height >= height) return 1;
    for (u32 i = 0; i < 3; i++) {
        if (targets[i]) {
            ui_gpu_resize_render_target(targets[i], UI_TEXT_SHADOW_ATLAS_WIDTH, height);
            continue;
        }
        UIGpuRenderTargetDesc d = {names[i], UI_TEXT_SHADOW_ATLAS_WIDTH, height, UI_GPU_TEXTURE_FORMAT_R8};
        targets[i] = ui_gpu_make_render_target(&d);
    }
    // New or resized targets hold none of the earlier jobs, so with a count of 0 every job
    // compares as dirty.
    ui->text_shadow_prev_count = 0;
    // All three or none: if one is lacking the rest are destroyed and the handles zeroed, so a
    // later frame starts over from creation.
    if (!targets[0] || !targets[1] || !targets[2]) {
        for (u32 i = 0; i < 3; i++) ui_gpu_destroy_render_target(targets[i]);
        memset(ui->text_shadow_targets, 0, sizeof ui->text_shadow_targets);
        ui->text_shadow_height = 0;
        return 0;
    }
    ui->text_shadow_height = height;
    return 1;
}

// One direction of the blur over the dirty jobs, from one target into another.
static void ui_text_shadow_blur(UISystem* ui, u32 into, u32 from, u32 vertical, const u8* dirty) {
    UIGpuPassDesc pass = {};
    pass.keep_color = 1;  // clean jobs keep their pixels
    pass.render_target = ui->text_shadow_targets[into];
    ui_gpu_begin_pass(&pass);
    ui_gpu_apply_pipeline(ui->shadow_blur_program);
    UIGpuBindings b = {};
    b.textures[0] = ui_gpu_render_target_color(ui->text_shadow_targets[from]);
    b.texture_count = 1;
    ui_gpu_apply_bindings(&b);
    for (u32 i = 0; i < ui->text_shadow_job_count; i++) {
        if (!dirty[i]) continue;
        const UITextShadowJob* j = &ui->text_shadow_jobs[i];
        f32 x = (f32)j->x, y = (f32)j->y, w = (f32)j->w, h = (f32)j->h;
        const f32 place[8] = {(f32)UI_TEXT_SHADOW_ATLAS_WIDTH, (f32)ui->text_shadow_height, x, y, w, h, 0, 0};
        // The job's first and last texel on each axis, the step direction, the blur size in texels
        // kept above zero, and the reach: three times the blur rounded up, at most 32. A blur of
        // 2.5 gives 8.
        const f32 taps[8] = {x,
                             y,
                             x + w - 1,
                             y + h - 1,
                             vertical ? 0.0f : 1.0f,
                             vertical ? 1.0f : 0.0f,
                             fmaxf(j->blur, 0.01f),
                             fminf(ceilf(3 * j->blur), 32)};
        // Limits the draw to this job's rectangle, so clean jobs beside it in the kept target are
        // not overwritten.
        ui_gpu_set_scissor((i32)j->x, (i32)j->y, (i32)j->w, (i32)j->h);
        ui_gpu_apply_uniform_data(0, place, sizeof place);
        ui_gpu_apply_uniform_data(1, taps, sizeof taps);
        ui_gpu_draw(6, 1);
    }
    ui_gpu_end_pass();
}

// The dirty jobs' glyph coverage, then both blur directions; drawn with the identity transform
// and no clip path, the UI's own state restored after.
static void ui_text_shadow_render(UISystem* ui, const u8* dirty) {
    f32 orientation[4];
    memcpy(orientation, ui->orientation, sizeof orientation);
    const f32 perspective[3] = {ui->perspective_x, ui->perspective_y, ui->perspective_c};
    f32 clip_reference = ui->clip_reference;
    // The glyphs go into the atlas upright and undistorted; the composite applies the UI's
    // orientation and perspective to the finished quad. Leaving them on here would apply them
    // twice.
    ui->orientation[0] = ui->orientation[3] = 1;
    ui->orientation[1] = ui->orientation[2] = 0;
    ui->perspective_x = ui->perspective_y = ui->perspective_c = 0;
    ui->clip_reference = 0;

    UIGpuPassDesc pass = {};  // cleared: every dirty job starts empty
    pass.render_target = ui->text_shadow_targets[UI_TEXT_SHADOW_COVERAGE];
    ui_gpu_begin_pass(&pass);
    const f32 target[2] = {(f32)UI_TEXT_SHADOW_ATLAS_WIDTH, (f32)ui->text_shadow_height};
    for (u32 i = 0; i < ui->text_shadow_job_count; i++) {
        if (!dirty[i]) continue;
        const UITextShadowJob* j = &ui->text_shadow_jobs[i];
        const Weave_RenderCommand* c = &ui->commands.internalArray[j->command];
        UIFontRef ref = ui_font_resolve(ui, c->renderData.text.fontId, nullptr);
        if (!ref.font) continue;
        // The parameters are worked out again because the target is now the atlas, not the UI's
        // own surface that ui_text_shadow_pack used.
        UITextRun run = ui_text_draw_params(ui, c, j->command, &ref, target);
        f32 ts = j->texel_scale;
        run.prepass = 1;
        // Maps target pixels to atlas texels by a scale and an offset. With box_x 62, scale 0.25
        // and x 10 the offset is 10 - 15.5 = -5.5, so pixel 62 lands on 62 * 0.25 - 5.5 = 10.
        run.prepass_mapping[0] = run.prepass_mapping[1] = ts;
        run.prepass_mapping[2] = (f32)j->x - j->box_x * ts;
        run.prepass_mapping[3] = (f32)j->y - j->box_y * ts;
        ui_gpu_set_scissor((i32)j->x, (i32)j->y, (i32)j->w, (i32)j->h);
        // The counter is compared before and after the draw. A packed job is at least one texel
        // wide, so a stored width of 0 can never match, which makes the job dirty next frame.
        u32 misses = ui->glyph_misses;
        ui_text_command_draw(ui, c, &ref, &run);
        // A glyph not drawable yet: the job is drawn again next frame.
        if (ui->glyph_misses != misses) ui->text_shadow_prev_jobs[i].w = 0;
    }
    ui_gpu_end_pass();
    // Two one-direction passes in this order: coverage blurred horizontally into the blur target,
    // then that vertically into the atlas. The middle target is needed because a pass reads one
    // texture while writing another.
    ui_text_shadow_blur(ui, UI_TEXT_SHADOW_BLUR, UI_TEXT_SHADOW_COVERAGE, 0, dirty);
    ui_text_shadow_blur(ui, UI_TEXT_SHADOW_ATLAS, UI_TEXT_SHADOW_BLUR, 1, dirty);

    memcpy(ui->orientation, orientation, sizeof orientation);
    ui->perspective_x = perspective[0];
    ui->perspective_y = perspective[1];
    ui->perspective_c = perspective[2];
    ui->clip_reference = clip_reference;
    // The passes above set the scissor directly, so the recorded rectangle no longer holds; -1
    // matches no real one and makes the UI set its own again.
    for (u32 i = 0; i < 4; i++) ui->scissor_applied[i] = -1;
}

void ui_text_shadow_prepass(UISystem* ui) {
    if (!ui || !ui->initialised || ui->text_shadow_prepass_done || !ui->text_shadow_job_count) return;
    // Heights go 256, 512, 1024 and so on (300 rows take 512), so small changes in the packing do
    // not resize the targets and force a full redraw.
    u32 height = 256;
    while (height < ui->text_shadow_rows) height *= 2;
    // Set before the targets are made, so a failure there is not tried again within the same
    // frame.
    ui->text_shadow_prepass_done = 1;
    if (!ui_text_shadow_targets(ui, height)) return;
    u32 count = ui->text_shadow_job_count;
    u8* dirty = (u8*)arena_push(ui->frame_arena, count, 16, 0);
    u32 any = 0;
    for (u32 i = 0; i < count; i++) {
        const UITextShadowJob* j = &ui->text_shadow_jobs[i];
        const UITextShadowJob* p = &ui->text_shadow_prev_jobs[i];
        // Compared by index, so a shadow inserted early makes later ones dirty when they shift.
        // Position and size count as well as the hash, because the old pixels are at the old
        // place. This must follow ui_text_shadow_targets, which may reset the count.
        u32 same = i < ui->text_shadow_prev_count && p->hash == j->hash && p->x == j->x && p->y == j->y &&
                   p->w == j->w && p->h == j->h;
        dirty[i] = same ? 0 : 1;
        any |= dirty[i];
    }
    // Must come before the render, which zeroes widths in this copy for jobs with missing glyphs;
    // copying afterwards would lose those marks.
    memcpy(ui->text_shadow_prev_jobs, ui->text_shadow_jobs, count * sizeof(UITextShadowJob));
    ui->text_shadow_prev_count = count;
    // With nothing dirty no pass runs at all, and the atlas is used again as the last frames left
    // it.
    if (any) ui_text_shadow_render(ui, dirty);
    ui_gpu_texture_barrier(ui_gpu_render_target_color(ui->text_shadow_targets[UI_TEXT_SHADOW_ATLAS]),
                           UI_GPU_USE_SHADER_READ);
}

// ---- Composite ----

void ui_text_shadow_composite(UISystem* ui, const UITextRun* run, const UITextShadow* shadow, u32 shadow_index) {
    const UITextShadowJob* job = nullptr;
    // Finds the job by its command index and shadow index, the pair stored when it was packed. A
    // shadow skipped by the packing has none and is not drawn.
    for (u32 i = 0; i < ui->text_shadow_job_count && !job; i++) {
        const UITextShadowJob* j = &ui->text_shadow_jobs[i];
        if (j->command == run->command_index && j->shadow == shadow_index) job = j;
    }
    if (!job) return;
    if (!ui->text_shadow_prepass_done) {
        // Warned once and then silent, or a caller without the prepass would log for every shadow
        // in every frame.
        if (!ui->text_shadow_prepass_warned) {
            ui->text_shadow_prepass_warned = 1;
            QV_LOG_WARN("ui",
                        "ui: a wide text-shadow was drawn without its prepass (ui_render outside ui_end_frame or the "
                        "renderer feature); it is skipped",
                        0);
        }
        return;
    }
    u64 atlas = ui_gpu_render_target_color(ui->text_shadow_targets[UI_TEXT_SHADOW_ATLAS]);
    if (!atlas) return;
    f32 h = (f32)ui->text_shadow_height;
    f32 quad[20] = {run->target_size[0], run->target_size[1], 0, 0};
    // The offset is added here and scaled per axis, so the same atlas pixels serve any offset.
    quad[4] = job->box_x + shadow->offset_x * run->scale_x;
    quad[5] = job->box_y + shadow->offset_y * run->scale_y;
    quad[6] = job->box_w;
    quad[7] = job->box_h;
    // Texel positions to 0..1 texture coordinates: x 64 and w 32 in the 1024-wide atlas give
    // 0.0625 and 0.09375. The vertical pair uses the targets' current height, which can be more
    // than this frame's rows need.
    quad[8] = (f32)job->x / UI_TEXT_SHADOW_ATLAS_WIDTH;
    quad[9] = (f32)job->y / h;
    quad[10] = (f32)(job->x + job->w) / UI_TEXT_SHADOW_ATLAS_WIDTH;
    quad[11] = (f32)(job->y + job->h) / h;
    for (u32 i = 0; i < 4; i++) quad[12 + i] = ui->orientation[i];
    quad[16] = ui->perspective_x;
    quad[17] = ui->perspective_y;
    quad[18] = ui->perspective_c;
    f32 color[8] = {};
    // Colour channels are scaled by the intensity, held to 255 and converted to linear. Alpha is
    // not a colour value: it is just brought to 0..1 and multiplied by the opacity.
    for (u32 i = 0; i < 3; i++) color[i] = ui_srgb_to_linear(fminf(shadow->color[i] * run->intensity, 255.0f));
    color[3] = shadow->color[3] / 255.0f * run->opacity;
    color[4] = (f32)run->clip_path_index;
    const u32 words[2] = {run->command_index, shadow_index};
    ui_push_text_shadow_command(ui, words, quad, color, atlas);
}
