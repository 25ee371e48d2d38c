// ui_surface.cpp: the UI side of surfaces: slots, the shared layout context, the offscreen program
// set and its choice, drawing a surface into its target, retirement and release, and the UI's
// own retargeting.
#include "engine/ui/ui_surface.h"

#include <math.h>
#include <string.h>

#include "app/app.h"
#include "engine/perf_stats.h"
#include "engine/ui/ui_batch.h"
#include "engine/ui/ui_font.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_ids.h"
#include "engine/ui/ui_system.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Lets a UI layout be drawn into the render target of a surface and shown as a texture. Creating a
// surface lazily makes the state they share in ui->surfaces: one Weave context, one offscreen
// program set and a fixed slot table. Each pass then runs ui_surface_begin, the caller's layout
// and ui_surface_end, which borrow the UI's own target, size and ratio fields and put them back.
// Since those fields and the Weave context are shared, passes run one after another and do not
// nest. Destroying a surface only retires it; ui_surfaces_begin_frame frees it some frames later.
static_assert(sizeof(((UISurfaces*)nullptr)->quad_programs) == UI_QUAD_PROGRAMS * sizeof(u64),
              "one offscreen program per quad variant");

// ---- Shared upkeep ----

void ui_surface_weave_init(UISystem* ui) {
    UISurfaces* s = &ui->surfaces;
    if (s->weave) return;
    // With no current context the setup calls below cannot act on the caller's layout context,
    // which is put back at the end whether or not memory was found.
    Weave_Context* previous = Weave_GetCurrentContext();
    Weave_SetCurrentContext(nullptr);
    Weave_SetMaxElementCount(UI_SURFACE_ELEMENTS);
    Weave_SetMaxMeasureTextCacheWordCount(UI_SURFACE_WORDS);
    // Asked for after the two limits are set, because this one count sizes the arena, the block
    // pushed from it and the capacity handed to Weave.
    u32 bytes = Weave_MinMemorySize();
    s->weave_arena = ARENA_CREATE(bytes, QV_KB(64));
    void* memory = s->weave_arena ? arena_push(s->weave_arena, bytes, 64, 0) : nullptr;
    if (memory) {
        arena_set_name(s->weave_arena, "ui: surface weave");
        s->weave_memory = Weave_CreateArenaWithCapacityAndMemory(bytes, memory);
        Weave_ErrorHandler handler = {ui_weave_error, ui};
        s->weave = Weave_Initialize(&s->weave_memory, {0, 0, 0}, handler);
        Weave_SetMeasureTextFunction(ui_measure_text_callback, ui);
    } else {
        // s->weave stays null here, so ui_surface_begin returns early, and ui_surface_end does too
        // because no surface was marked as drawing. The next ui_surface_create tries again.
        QV_LOG_ERROR("ui", "ui_surface_weave_init: no memory for the surface layout context");
    }
    Weave_SetCurrentContext(previous);
}

// Fills the offscreen set once; a nonzero quad_programs[0] marks it as present. The set is either
// borrowed from the UI's window programs or made here, and programs_borrowed records which, so
// that shutdown destroys only what was made here.
void ui_surface_programs(UISystem* ui) {
    UISurfaces* s = &ui->surfaces;
    if (s->quad_programs[0]) return;
    if (ui->has_render_target) {
        // The window programs already draw into a render target of the UI's format.
        memcpy(s->quad_programs, ui->quad_programs, sizeof s->quad_programs);
        s->text_program = ui->text_program;
        s->text_shadow_program = ui->text_shadow_program;
        s->programs_borrowed = 1;
        return;
    }
    UIGpuPipelineDesc d = {};
    d.cull_mode = 0;
    // Colour is weighted by source alpha, but alpha itself is added with factor one, so the target
    // keeps true coverage for when it is sampled later. A half-transparent quad over a cleared
    // texel of alpha 0 leaves 0.5 x 1 + 0 = 0.5; weighting alpha by itself as well would leave
    // 0.25.
    d.blend = {1, UI_GPU_BLEND_SRC_ALPHA, UI_GPU_BLEND_ONE_MINUS_SRC_ALPHA, 0, UI_GPU_BLEND_ONE,
               UI_GPU_BLEND_ONE_MINUS_SRC_ALPHA, 0};
    d.color_attachment_count = 1;
    d.color_format = ui->color_format;
    d.depth_test = 0;
    d.no_depth = 1;  // surface targets have no depth buffer
    d.name = "ui_text_shadow";
    d.label = "ui_text_shadow_offscreen";
    s->text_shadow_program = ui_gpu_make_pipeline(&d);
    // Each variant starts from the template shared with the other quad programs; only the state
    // that depends on the target is overridden, to match the text programs.
    for (u32 i = 0; i < UI_QUAD_PROGRAMS; i++) {
        UIGpuPipelineDesc q;
        ui_quad_program_template(&q, i);
        q.label = "ui_quad_offscreen";
        q.cull_mode = d.cull_mode;
        q.blend = d.blend;
        q.color_attachment_count = 1;
        q.color_format = d.color_format;
        q.depth_test = 0;
        q.no_depth = 1;
        s->quad_programs[i] = ui_gpu_make_pipeline(&q);
    }
    // The description is reused with only the name and label changed, so text and text shadow keep
    // the same blend, format and depth state.
    d.name = "ui_text";
    d.label = "ui_text_offscreen";
    s->text_program = ui_gpu_make_pipeline(&d);
}

// A target handle counts only when its upper 32 bits are nonzero, the same test ui_target_size
// makes. Until the offscreen set exists the window's programs are chosen.
static u32 ui_offscreen(const UISystem* ui) {
    return (ui->render_target >> 32) != 0 && ui->surfaces.quad_programs[0] != 0;
}

// The overlay's set comes first, even over a render target, because ui_feature_overlay made it for
// the format of the pass that is open. The text and text-shadow choices below follow the same
// order, so all three come from one set.
const u64* ui_target_quad_programs(const UISystem* ui) {
    if (ui->overlay.in_use) return ui->overlay.quad_programs;
    return ui_offscreen(ui) ? ui->surfaces.quad_programs : ui->quad_programs;
}

u64 ui_target_text_program(const UISystem* ui) {
    if (ui->overlay.in_use) return ui->overlay.text_program;
    return ui_offscreen(ui) ? ui->surfaces.text_program : ui->text_program;
}

u64 ui_target_text_shadow_program(const UISystem* ui) {
    if (ui->overlay.in_use) return ui->overlay.text_shadow_program;
    return ui_offscreen(ui) ? ui->surfaces.text_shadow_program : ui->text_shadow_program;
}

// The texture a surface shows: its mip chain once generated, else its target's colour.
static u64 ui_surface_texture(const UISurface* s) {
    return s->mip_texture && !s->mips_failed ? s->mip_texture : ui_gpu_render_target_color(s->target);
}

// Frees the slot for reuse at once, without waiting for any frame count; ui_surfaces_collect does
// the waiting, and shutdown skips it.
static void ui_surface_release(UISurface* s) {
    ui_surface_scene_release(s);
    ui_gpu_destroy_render_target(s->target);
    ui_layer_cache_destroy(&s->layers);
    s->target = 0;
    s->in_use = 0;
    s->retired = 0;
}

// A retired slot keeps in_use set until this runs, so ui_surface_create cannot hand it out while
// its release is pending. The slot table is null until the first surface is created.
void ui_surfaces_collect(UISystem* ui) {
    UISurface* slots = ui->surfaces.slots;
    for (u32 i = 0; slots && i < UI_SURFACE_SLOTS; i++)
        if (slots[i].in_use && slots[i].retired && ui->frame_counter >= slots[i].retire_frame) ui_surface_release(&slots[i]);
}

void ui_surfaces_retry_mips(UISystem* ui) {
    UISurface* slots = ui->surfaces.slots;
    for (u32 i = 0; slots && i < UI_SURFACE_SLOTS; i++) {
        UISurface* s = &slots[i];
        if (!s->in_use || s->retired || !s->mips_failed) continue;
        if (!ui_surface_generate_mips(ui, s)) continue;
        // Cleared before the bind, since ui_surface_texture picks the target's colour instead of
        // the mip chain while the flag is set.
        s->mips_failed = 0;
        ui_surface_bind(s, ui_surface_texture(s));
    }
}

void ui_surfaces_begin_frame(UISystem* ui) {
    ui_surfaces_collect(ui);
    ui_surfaces_retry_mips(ui);
}

// Surfaces go before the programs and the scene state they share. The final memset also clears the
// slot pointer and the program handles, so a later create builds everything anew; the slot memory
// itself belongs to the system arena.
void ui_surfaces_shutdown(UISystem* ui) {
    UISurfaces* s = &ui->surfaces;
    for (u32 i = 0; s->slots && i < UI_SURFACE_SLOTS; i++)
        if (s->slots[i].in_use) ui_surface_release(&s->slots[i]);
    if (!s->programs_borrowed) {
        for (u32 i = 0; i < UI_QUAD_PROGRAMS; i++) ui_gpu_destroy_pipeline(s->quad_programs[i]);
        ui_gpu_destroy_pipeline(s->text_program);
        ui_gpu_destroy_pipeline(s->text_shadow_program);
    }
    ui_surface_scene_shutdown(ui);
    // The context lives in weave_arena, so it must not stay current once that arena is destroyed.
    if (s->weave && Weave_GetCurrentContext() == s->weave) Weave_SetCurrentContext(nullptr);
    if (s->weave_arena) arena_destroy(s->weave_arena);
    memset(s, 0, sizeof *s);
}

// ---- Surfaces ----

UISurface* ui_surface_create(UISystem* ui, RendererState* renderer, const UISurfaceDesc* desc) {
    QV_ASSERTF(desc->canvas_w && desc->canvas_h,
               "ui_surface_create: UISurfaceDesc.canvas_w x canvas_h is %x%: set the surface's own pixel size (its "
               "render target), not the window's",
               desc->canvas_w, desc->canvas_h);
    ui_surface_weave_init(ui);
    ui_surface_programs(ui);
    // A positive width wins over desc->ppu. A 1024 x 512 canvas with width 2 gives 512 pixels per
    // unit, so world_w is 2 and world_h is 1: the height follows from the canvas and pixels stay
    // square.
    f32 ppu = desc->width > 0 ? (f32)desc->canvas_w / desc->width : desc->ppu;
    QV_ASSERT(ppu > 0.0f);
    UISurfaces* all = &ui->surfaces;
    if (!all->slots)
        all->slots = (UISurface*)arena_push(ui->system_arena, sizeof(UISurface) * UI_SURFACE_SLOTS, 16, 1);
    UISurface* s = nullptr;
    // Takes the first free slot. Retired surfaces still count as used, so destroying one does not
    // make room in the same call.
    for (u32 i = 0; i < UI_SURFACE_SLOTS && !s; i++)
        if (!all->slots[i].in_use) s = &all->slots[i];
    if (!s) {
        QV_LOG_ERROR("ui", "ui_surface_create: all % surfaces are in use", UI_SURFACE_SLOTS);
        return nullptr;
    }
    memset(s, 0, sizeof *s);
    s->in_use = 1;
    s->renderer = renderer;
    s->world_w = (f32)desc->canvas_w / ppu;
    s->world_h = (f32)desc->canvas_h / ppu;
    memcpy(s->position, desc->position, sizeof s->position);
    memcpy(s->rotation, desc->rotation, sizeof s->rotation);
    memcpy(s->clear_color, desc->clear_color, sizeof s->clear_color);
    s->oriented = desc->oriented;
    s->scale = desc->scale > 0 ? desc->scale : 1;
    UIGpuRenderTargetDesc t = {"ui surface", desc->canvas_w, desc->canvas_h, ui->color_format};
    s->target = ui_gpu_make_render_target(&t);
    if (!s->target) {
        // A surface without a target could never show anything: the slot stays free.
        QV_LOG_ERROR("ui", "ui_surface_create: no % x % render target could be made", desc->canvas_w, desc->canvas_h);
        s->in_use = 0;
        return nullptr;
    }
    // Mips are dropped for other colour formats, but the surface is still created: mip_levels
    // stays 0 from the memset.
    if (desc->mips && ui->color_format != UI_GPU_TEXTURE_FORMAT_RGBA8) {
        QV_LOG_ERROR("ui",
                     "ui_surface_create: UISurfaceDesc.mips needs the UI's rgba8 colour format; the surface samples "
                     "one mip");
    } else if (desc->mips) {
        s->mip_levels = ui_surface_mip_levels(desc->canvas_w, desc->canvas_h);
    }
    // A bend within 1e-4 of zero counts as flat and leaves bend_length 0; otherwise it is the
    // world extent along the bent axis.
    if (fabsf(desc->bend) > 1e-4f) s->bend_length = desc->bend_vertical ? s->world_h : s->world_w;
    // Without a renderer the surface gets no scene side, and the caller reaches its picture
    // through ui_surface_target.
    if (renderer) ui_surface_scene_create(ui, s, desc);
    return s;
}

// The UI's target, size and ratio for `target`; the window's when it is no valid handle.
static void ui_target_size(UISystem* ui, u64 target) {
    ui->render_target = target >> 32 ? target : 0;
    if (target >> 32) {
        f32 w, h;
        ui_gpu_render_target_size(target, &w, &h);
        ui->width = (u32)w;
        ui->height = (u32)h;
        ui->pixel_ratio = 1;
        return;
    }
    QvWindowInfo info;
    qv_window_info(&info);
    ui->width = info.width;
    ui->height = info.height;
    ui->pixel_ratio = info.render_dpr > 0 ? info.render_dpr : 1;
}

// Points the UI at the surface and opens a layout in the shared context. The old target is kept in
// the surface but the old size and ratio in the UI, so there is room for one saved state at a
// time. A 1024 x 512 canvas is laid out as 1024 x 512 units.
void ui_surface_begin(UISystem* ui, UISurface* s) {
    if (!ui || !ui->initialised || !s || !ui->surfaces.weave) return;
    ui_buffers_grow(ui);
    s->saved_target = ui->render_target;
    ui->saved_size[0] = ui->width;
    ui->saved_size[1] = ui->height;
    ui->saved_ratio = ui->pixel_ratio;
    ui_target_size(ui, s->target);
    ui->target_clear = 1;
    memcpy(ui->target_clear_color, s->clear_color, sizeof ui->target_clear_color);
    Weave_SetCurrentContext(ui->surfaces.weave);
    Weave_SetLayoutDimensions({(f32)ui->width, (f32)ui->height, 0});
    Weave_BeginLayout();
    ui->surfaces.drawing = s;
}

// Draws the layout, makes the result readable, then restores the UI. A surface that is not the one
// begun is ignored, which also covers a begin that returned early.
void ui_surface_end(UISystem* ui, UISurface* s) {
    if (!ui || !s || ui->surfaces.drawing != s) return;
    // Cached layers belong to the surface during its draw, so they do not mix with the UI's own;
    // the pointer goes back straight afterwards.
    ui->layers.cache = &s->layers;
    perf_gpu_scope_begin("ui.surface");
    u32 drawn = ui_draw_standalone(ui);
    perf_gpu_scope_end();
    ui->layers.cache = &ui->layers.own;
    if (drawn) {
        // The colour texture has just been rendered to, so it must change to shader reading before
        // the mip pass or the scene samples it.
        ui_gpu_texture_barrier(ui_gpu_render_target_color(s->target), UI_GPU_USE_SHADER_READ);
        if (s->mip_texture) {
            perf_gpu_scope_begin("ui.surface_mips");
            // On failure the bind below falls back to the target's colour, and
            // ui_surfaces_retry_mips tries again each frame.
            s->mips_failed = !ui_surface_generate_mips(ui, s);
            perf_gpu_scope_end();
        }
        ui_surface_bind(s, ui_surface_texture(s));
    } else if (!s->empty_warned) {
        s->empty_warned = 1;
        QV_LOG_WARN("ui",
                    "ui_surface_end: nothing was drawn into this surface, so its render target is unwritten and "
                    "stays unbound. An empty scope, or a root sized with ui_sizing_grow -- which has no parent to "
                    "grow into on a surface -- both produce zero draw commands.");
    }
    // A real target's size is asked for again. For the window the saved numbers are put back
    // instead, so a size given through ui_set_viewport survives the surface pass.
    if (s->saved_target >> 32) {
        ui_target_size(ui, s->saved_target);
    } else {
        ui->render_target = s->saved_target;
        ui->width = ui->saved_size[0];
        ui->height = ui->saved_size[1];
        ui->pixel_ratio = ui->saved_ratio;
    }
    ui->target_clear = 0;
    memset(ui->target_clear_color, 0, sizeof ui->target_clear_color);
    // The UI's own context becomes current, whichever one was current before ui_surface_begin.
    Weave_SetCurrentContext(ui->weave);
    ui->surfaces.drawing = nullptr;
}

// Hides the surface at once but keeps its target alive for UI_SURFACE_RELEASE_FRAMES more frames,
// as work already recorded may still sample it. A second call does nothing, so the release frame
// is not pushed back.
void ui_surface_destroy(UISystem* ui, UISurface* s) {
    if (!ui || !s || !s->in_use || s->retired) return;
    ui_surface_set_visible(s, 0);
    s->retired = 1;
    s->retire_frame = ui->frame_counter + UI_SURFACE_RELEASE_FRAMES;
}

u64 ui_surface_target(const UISurface* s) {
    return s ? s->target : 0;
}

// ---- The UI's own target ----

void ui_set_target(UISystem* ui, u64 target, u32 clear, const f32 clear_color[4]) {
    if (!ui) return;
    ui_target_size(ui, target);
    ui->target_clear = clear;
    for (u32 i = 0; i < 4; i++) ui->target_clear_color[i] = clear_color ? clear_color[i] : 0;
}

// Changes only the size and ratio; the target and its clear settings stay as they are.
void ui_set_viewport(UISystem* ui, u32 width, u32 height, f32 ratio) {
    if (!ui) return;
    ui->width = width;
    ui->height = height;
    ui->pixel_ratio = ratio;
}
