// ui_system.cpp: creation of the UI system: its arenas, the Weave context, staging, GPU programs
// and buffers, the growth of those buffers between frames, and shutdown.
#include "engine/ui/ui_system.h"

#include <string.h>

#include "app/app.h"
#include "engine/gpu/gpu.h"
#include "engine/qv_command_registry.h"
#include "engine/ui/ui_debug.h"
#include "engine/ui/ui_font.h"
#include "engine/ui/ui_geometry.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_gpu_backend.h"
#include "engine/ui/ui_ids.h"
#include "engine/ui/ui_services.h"
#include "engine/ui/ui_text_shadow.h"
#include "lib/allocator_tlsf.h"
#include "lib/fmt.h"
#include "lib/string_builder.h"
#include "os/os_init.h"
#include "os/os_log.h"

// Creates a UISystem, lets its GPU buffers grow between frames, and takes it down again. Both ways
// of creating one go through ui_build, whose order matters: the arena holding the UISystem, then
// staging and fonts, the Weave memory and context, the target's size and format, and only then the
// programs and buffers that depend on them. While the UI draws, ui_buffer_request_growth merely
// records a wanted capacity, and ui_buffers_grow swaps in the larger buffer later. ui_shutdown
// releases GPU objects before memory and the system arena last.
static Arena* ui_named_arena(u64 reserve, u64 step, const char* name) {
    Arena* arena = ARENA_CREATE(reserve, step);
    arena_set_name(arena, name);
    return arena;
}

static u64 ui_make_program(const char* name, u32 src, u32 dst, u32 format, u32 attachments, u32 depth) {
    UIGpuPipelineDesc desc = {};
    desc.name = name;
    desc.cull_mode = 0;
    // Only the colour factors vary. Alpha is always blended as one over one-minus-source, so the
    // target's alpha builds up as coverage.
    desc.blend = {1, src, dst, 0, UI_GPU_BLEND_ONE, UI_GPU_BLEND_ONE_MINUS_SRC_ALPHA, 0};
    desc.color_attachment_count = attachments;
    desc.color_format = format;
    desc.depth_test = 0;
    // depth says whether the pass has a depth buffer, not whether to test against it; testing
    // stays off either way.
    desc.no_depth = depth ? 0 : 1;
    return ui_gpu_make_pipeline(&desc);
}

void ui_make_target_programs(u32 format, u32 attachments, u32 depth, u64* quad_programs, u64* text_program,
                             u64* text_shadow_program) {
    // quad_programs needs room for UI_QUAD_PROGRAMS handles. The template supplies what differs
    // between the programs; only what must match the pass is filled in here.
    for (u32 i = 0; i < UI_QUAD_PROGRAMS; i++) {
        UIGpuPipelineDesc desc;
        ui_quad_program_template(&desc, i);
        desc.color_attachment_count = attachments;
        desc.color_format = format;
        desc.no_depth = depth ? 0 : 1;
        quad_programs[i] = ui_gpu_make_pipeline(&desc);
    }
    *text_program = ui_make_program("ui_text", UI_GPU_BLEND_SRC_ALPHA, UI_GPU_BLEND_ONE_MINUS_SRC_ALPHA, format,
                                    attachments, depth);
    *text_shadow_program = ui_make_program("ui_text_shadow", UI_GPU_BLEND_SRC_ALPHA, UI_GPU_BLEND_ONE_MINUS_SRC_ALPHA,
                                           format, attachments, depth);
}

// Resetting the struct also clears made, so the next ui_overlay_programs_make builds a new set
// even for the same format.
void ui_overlay_programs_release(UISystem* ui) {
    UIOverlayPrograms* o = &ui->overlay;
    for (u32 i = 0; i < UI_QUAD_PROGRAMS; i++) ui_gpu_destroy_pipeline(o->quad_programs[i]);
    ui_gpu_destroy_pipeline(o->text_program);
    ui_gpu_destroy_pipeline(o->text_shadow_program);
    ui_gpu_destroy_pipeline(o->composite_program);
    *o = {};
}

void ui_overlay_programs_make(UISystem* ui, u32 format) {
    UIOverlayPrograms* o = &ui->overlay;
    // One set is kept at a time, so overlays that alternate between two formats rebuild it at each
    // switch. made tells a real set from a cleared one whose format field is 0.
    if (o->made && o->format == format) return;
    ui_overlay_programs_release(ui);
    o->made = 1;
    o->format = format;
    // A renderer's overlay is a render target of its own, without the UI's depth.
    ui_make_target_programs(format, 1, 0, o->quad_programs, &o->text_program, &o->text_shadow_program);
    o->composite_program = ui_layer_program("ui_layer_composite_offscreen", 2, format, 1, 0);
}

static u64 ui_make_buffer(const char* label, u32 count, u32 stride) {
    // The byte size is multiplied in 32 bits, so a ceiling times its element size must stay below
    // 4 GiB.
    UIGpuBufferDesc desc = {label, count * stride, stride};
    return ui_gpu_make_buffer(&desc);
}

static void ui_gpu_resources(UISystem* ui) {
    // Reads has_render_target, color_format and the capacities, so ui_storage and the target setup
    // in ui_build must have run before.
    u32 attachments = ui->has_render_target ? 1u : 0u;
    u32 format = ui->has_render_target ? ui->color_format : UI_GPU_TEXTURE_FORMAT_RGBA8;
    // The swap chain's passes carry its depth buffer; the UI's own render targets have none, and a
    // pipeline must declare the depth its pass has.
    u32 depth = ui->has_render_target ? 0u : 1u;
    ui_make_target_programs(format, attachments, depth, ui->quad_programs, &ui->text_program, &ui->text_shadow_program);
    // The coverage and blur programs draw into single-channel targets without depth, whatever the
    // UI itself draws into, so their format is fixed here.
    ui->text_coverage_program = ui_make_program("ui_text_coverage", UI_GPU_BLEND_ONE, UI_GPU_BLEND_ONE_MINUS_SRC_ALPHA,
                                                UI_GPU_TEXTURE_FORMAT_R8, 1, 0);
    // Each blur pass replaces the job's texels.
    ui->shadow_blur_program =
        ui_make_program("ui_shadow_blur", UI_GPU_BLEND_ONE, UI_GPU_BLEND_ZERO, UI_GPU_TEXTURE_FORMAT_R8, 1, 0);
    ui->paint_buffer = ui_make_buffer("ui_quad: ui_paints", ui->paint_capacity, UI_PAINT_BYTES);
    // The stride of 176 and the buffer labels appear again in ui_buffers_grow; change both places
    // together, or a grown buffer will have another layout than the first one.
    ui->clip_path_buffer = ui_make_buffer("ui_quad: ui_clip_paths", ui->clip_path_capacity, 176);
    ui->glyph_buffer = ui_make_buffer("ui_text: glyphs", ui->glyph_capacity, sizeof(UIGlyphInstance));
    ui->quad_buffer = ui_make_buffer("ui_quad: quads", ui->quad_capacity, sizeof(UIQuadInstance));
    // Samples as 1 in every channel, so multiplying a colour by it changes nothing.
    static const u8 white[4] = {255, 255, 255, 255};
    UIGpuTextureDesc tex = {white, 4, 1, 1, 1, 0};
    ui->white_texture = ui_gpu_make_texture(&tex);
}

static void ui_storage(UISystem* ui, const UIInitDesc* d) {
    // A zero field in the description means the default. The starting capacity is then cut to the
    // ceiling: 5000 initial quads with a maximum of 2000 start at 2000.
    ui->quad_ceiling = d->max_quad_instances ? d->max_quad_instances : UI_DEFAULT_MAX_QUADS;
    ui->glyph_ceiling = d->max_glyphs ? d->max_glyphs : UI_DEFAULT_MAX_GLYPHS;
    u32 quads = d->initial_quad_instances ? d->initial_quad_instances : UI_DEFAULT_INITIAL_QUADS;
    u32 glyphs = d->initial_glyphs ? d->initial_glyphs : UI_DEFAULT_INITIAL_GLYPHS;
    ui->quad_capacity = quads < ui->quad_ceiling ? quads : ui->quad_ceiling;
    ui->glyph_capacity = glyphs < ui->glyph_ceiling ? glyphs : ui->glyph_ceiling;
    // Quad staging has the fixed size UI_QUAD_STAGING, independent of the GPU buffer's capacity
    // and ceiling.
    Arena* quad_arena = ui_named_arena((u64)UI_QUAD_STAGING * sizeof(UIQuadInstance), QV_KB(64), "ui: quad staging");
    arena_allocator(&ui->quad_staging_allocator, quad_arena);
    ui->quad_staging = (UIQuadInstance*)arena_push(quad_arena, (u64)UI_QUAD_STAGING * sizeof(UIQuadInstance), 16, 0);
    Arena* glyph_arena =
        ui_named_arena((u64)ui->glyph_ceiling * sizeof(UIGlyphInstance), QV_KB(64), "ui: glyph staging");
    arena_allocator(&ui->glyph_staging_allocator, glyph_arena);
    // Glyph staging starts with at most 1024 entries, while its arena reserves address space for
    // the full ceiling.
    ui->glyph_staging_capacity = ui->glyph_ceiling < 1024 ? ui->glyph_ceiling : 1024;
    ui->glyph_staging =
        (UIGlyphInstance*)arena_push(glyph_arena, (u64)ui->glyph_staging_capacity * sizeof(UIGlyphInstance), 16, 0);
    ui->frame_arena = ui_named_arena(QV_MB(64), QV_KB(64), "ui: frame storage");
    arena_allocator(&ui->frame_allocator, ui->frame_arena);
    ui->clip_path_capacity = UI_CLIP_PATH_CAPACITY;
    ui->paint_capacity = UI_PAINT_CAPACITY;
    ui->quad_program_mask = 0xFFFFFFFFu;
    ui->immediate = 1;
    // -1 marks that no scissor rectangle has been applied yet.
    for (u32 i = 0; i < 4; i++) ui->scissor_applied[i] = -1;
    ui->layers_enabled = 1;
    ui->layers.rastering = -1;
    // Points into the UISystem itself, so the struct must stay at its address and must not be
    // copied.
    ui->layers.cache = &ui->layers.own;
}

// These commands are registered without a user pointer, so they need no resetting when a UI goes
// away, unlike the three that ui_build registers with its UI.
void ui_register_commands(void) {
    qv_command_register("dump_ui", ui_command_dump_ui, nullptr);
    qv_command_register("touch_move_to", ui_command_touch_move_to, nullptr);
    qv_command_register("move_to_text", ui_command_move_to_text, nullptr);
    qv_command_register("move_to_value", ui_command_move_to_value, nullptr);
}

static UISystem* ui_build(const UIInitDesc* desc, AssetSystem* assets, const u32* size, f32 ratio) {
    // A missing description acts as one full of zeros, so every choice below falls to its default.
    UIInitDesc none = {};
    const UIInitDesc* d = desc ? desc : &none;
    // With a device and no table installed yet, the UI draws through the backend.
    if (!ui_gpu()->gpu_make_buffer && gpu_has_device()) {
        ui_gpu_install(ui_gpu_backend_calls());
        font_texture_ops_set(ui_font_texture_ops_backend());
    }
    ui_register_commands();
    Arena* system = ui_named_arena(QV_MB(16), QV_KB(64), "ui: system + weave");
    // The UISystem lives inside the arena it owns; destroying that arena also ends the struct.
    UISystem* ui = (UISystem*)arena_push(system, sizeof(UISystem), 16, 1);
    ui->system_arena = system;
    TlsfHeap* heap = TLSF_CREATE(QV_MB(64), QV_KB(64));
    tlsf_allocator(&ui->heap, heap);
    // These three hold this UI as their user pointer, which is why ui_shutdown registers them
    // again with null.
    qv_command_register("ui_quad_programs", ui_command_quad_programs, ui);
    qv_command_register("ui_layers", ui_command_layers, ui);
    qv_command_register("ui_layer_stats", ui_command_layer_stats, ui);

    if (d->font_cache_dir && d->font_cache_dir[0]) {
        cstr_copy(ui->font_cache_dir, d->font_cache_dir, sizeof(ui->font_cache_dir));
    } else {
        u32 n = os_user_dir("fontcache", ui->font_cache_dir, sizeof(ui->font_cache_dir));
        // A returned length that does not fit means the path was cut short; an empty string is
        // kept rather than a wrong directory.
        if (n >= sizeof(ui->font_cache_dir)) ui->font_cache_dir[0] = 0;
    }
    ui_storage(ui, d);
    ui_fonts_create(ui, d);

    // The limits are set with no context current and before the memory size is asked for, since
    // that size has to cover them.
    Weave_SetCurrentContext(nullptr);
    i32 elements = d->max_elements ? d->max_elements : UI_DEFAULT_MAX_ELEMENTS;
    if (elements < UI_MIN_MAX_ELEMENTS) elements = UI_MIN_MAX_ELEMENTS;
    Weave_SetMaxElementCount(elements);
    Weave_SetMaxMeasureTextCacheWordCount(UI_MEASURE_CACHE_WORDS);
    u32 weave_bytes = Weave_MinMemorySize();
    ui->weave_arena = ARENA_CREATE(weave_bytes, QV_KB(64));
    void* memory = ui->weave_arena ? arena_push(ui->weave_arena, weave_bytes, 64, 0) : nullptr;
    if (!memory) {
        QV_LOG_ERROR("ui", "Failed to allocate Weave memory");
        // The caller gets a UI that is not null but has initialised at 0, no layout context and no
        // GPU programs or buffers. ui_shutdown allows for its missing Weave arena.
        return ui;
    }
    arena_set_name(ui->weave_arena, "ui: weave");
    ui->weave_memory = Weave_CreateArenaWithCapacityAndMemory(weave_bytes, memory);

    // An explicit size wins over a render target, so a UI from ui_create_sized starts without one.
    ui->render_target = size ? 0 : d->render_target;
    // A handle counts as a target only if its upper 32 bits are not zero.
    ui->has_render_target = ui->render_target >> 32 ? 1u : 0u;
    if (size) {
        ui->width = size[0];
        ui->height = size[1];
        ui->pixel_ratio = ratio;
        ui->fixed_size = 1;
    } else if (ui->has_render_target) {
        f32 w, h;
        ui_gpu_render_target_size(ui->render_target, &w, &h);
        ui->width = (u32)w;
        ui->height = (u32)h;
        // A render target has no display scaling, so one layout unit is one pixel.
        ui->pixel_ratio = 1;
        // Must be known before ui_gpu_resources, which builds the programs for this format.
        ui->color_format = ui_gpu_render_target_format(ui->render_target);
    } else {
        QvWindowInfo info;
        qv_window_info(&info);
        ui->width = info.width;
        ui->height = info.height;
        ui->pixel_ratio = info.render_dpr > 0 ? info.render_dpr : 1;
    }
    Weave_ErrorHandler handler = {ui_weave_error, ui};
    ui->weave = Weave_Initialize(&ui->weave_memory, {(f32)ui->width, (f32)ui->height, 0}, handler);
    ui->assets = assets;
    ui->font_page_budget = d->font_page_budget ? d->font_page_budget : UI_DEFAULT_PAGE_BUDGET;
    ui->backdrop_filters = d->backdrop_filters;
    Allocator sys;
    arena_allocator(&sys, system);
    // The springs and both shadow job lists come from the system arena, so ui_shutdown has no
    // separate release for them.
    ui_anim_init(&ui->springs, &sys, UI_SPRING_SLOTS);
    ui->text_shadow_jobs = (UITextShadowJob*)arena_push(system, sizeof(UITextShadowJob) * UI_TEXT_SHADOW_JOBS, 16, 1);
    ui->text_shadow_prev_jobs =
        (UITextShadowJob*)arena_push(system, sizeof(UITextShadowJob) * UI_TEXT_SHADOW_JOBS, 16, 1);
    ui->initialised = 1;
    ui_gpu_resources(ui);
    Weave_SetMeasureTextFunction(ui_measure_text_callback, ui);
    ui_fonts_load_default(ui, desc);
    return ui;
}

UISystem* ui_create(const UIInitDesc* desc, AssetSystem* assets) {
    return ui_build(desc, assets, nullptr, 0);
}

UISystem* ui_create_sized(u32 width, u32 height, f32 pixel_ratio, AssetSystem* assets) {
    u32 size[2] = {width, height};
    // A ratio of 0 or less, or NaN, becomes 1.
    return ui_build(nullptr, assets, size, pixel_ratio > 0 ? pixel_ratio : 1);
}

u32 ui_color_format(const UISystem* ui) {
    return ui ? ui->color_format : 0;
}

u64 ui_render_target(const UISystem* ui) {
    return ui ? ui->render_target : 0;
}

void ui_set_limits(i32 elements, i32 words) {
    // Allows at least one element for every 32 words: 65536 words raise a request for 1000
    // elements to 2048. ui_build sets both limits again from its own description.
    i32 from_words = words / 32;
    Weave_SetMaxElementCount(elements > from_words ? elements : from_words);
    Weave_SetMaxMeasureTextCacheWordCount(words);
}

void ui_shutdown(UISystem* ui) {
    if (!ui) return;
    // The renderer still holds the UI as its feature's user data and would call into freed memory.
    if (ui->renderer_feature) {
        // Nothing has been released at this point, so the UI stays whole and the call can be
        // repeated after detaching.
        QV_LOG_ERROR("ui",
                     "ui_shutdown: the ui is still attached to a renderer; call ui_system_detach_from_renderer first");
        return;
    }
    // The command keeps no pointer to a UI that is gone.
    qv_command_register("ui_quad_programs", ui_command_quad_programs, nullptr);
    qv_command_register("ui_layers", ui_command_layers, nullptr);
    qv_command_register("ui_layer_stats", ui_command_layer_stats, nullptr);
    // Surfaces go before the window programs are destroyed below, because their offscreen set may
    // be borrowed from those.
    ui_surfaces_shutdown(ui);
    ui_fonts_destroy(ui);
    ui_backdrop_shutdown(ui);
    ui_layers_shutdown(ui);
    for (u32 i = 0; i < UI_QUAD_PROGRAMS; i++) ui_gpu_destroy_pipeline(ui->quad_programs[i]);
    ui_gpu_destroy_pipeline(ui->text_program);
    ui_gpu_destroy_pipeline(ui->text_shadow_program);
    ui_gpu_destroy_pipeline(ui->text_coverage_program);
    ui_gpu_destroy_pipeline(ui->shadow_blur_program);
    ui_overlay_programs_release(ui);
    ui_gpu_destroy_buffer(ui->glyph_buffer);
    ui_gpu_destroy_buffer(ui->quad_buffer);
    ui_gpu_destroy_buffer(ui->clip_path_buffer);
    ui_gpu_destroy_buffer(ui->paint_buffer);
    ui_gpu_destroy_texture(ui->white_texture);
    for (u32 i = 0; i < 3; i++) ui_gpu_destroy_render_target(ui->text_shadow_targets[i]);
    // Weave must not keep a current context whose memory is about to be freed. A context that
    // belongs to another UI is left alone.
    if (Weave_GetCurrentContext() == ui->weave && ui->weave) Weave_SetCurrentContext(nullptr);
    arena_destroy(allocator_arena(&ui->quad_staging_allocator));
    arena_destroy(allocator_arena(&ui->glyph_staging_allocator));
    arena_destroy(ui->frame_arena);
    if (ui->weave_arena) arena_destroy(ui->weave_arena);
    // The heap's function pointers are stored in the UISystem, so it has to go before the system
    // arena.
    if (ui->heap.destroy) ui->heap.destroy(ui->heap.user);
    // Must stay last: ui itself lies in this arena and cannot be read afterwards.
    arena_destroy(ui->system_arena);
}

// ---- Buffer growth ----

void ui_buffer_request_growth(u32* pending, u32 capacity, u32 refused, u32 ceiling) {
    // A buffer already at its ceiling records nothing, so further elements go on being refused.
    if (capacity >= ceiling) return;
    // Takes the larger of doubling and the exact need, then applies the ceiling. With capacity
    // 1000, 300 refused gives 2000 and 1500 refused gives 2500, or 2200 under a ceiling of 2200.
    u32 want = capacity * 2 > capacity + refused ? capacity * 2 : capacity + refused;
    if (want > ceiling) want = ceiling;
    // Several requests may arrive before the buffer grows; the largest one is kept.
    if (want > *pending) *pending = want;
}

void ui_buffers_peak_report(UISystem* ui) {
    u64 frame = ui_gpu_frame_index();
    // Only the first call in a GPU frame updates the peaks and re-arms the warnings, so each
    // buffer can warn again in every new frame. The used counts below restart at every call.
    if (frame != ui->peak_frame) {
        ui->glyph_full_warned = ui->quad_full_warned = 0;
        ui->clip_path_full_warned = ui->paint_full_warned = 0;
        ui->glyph_refused = ui->quad_refused = 0;
        ui->peak_frame = frame;
        // Logs only when a peak rises, so a steady load stays quiet.
        if (ui->quads_used > ui->quad_peak || ui->glyphs_used > ui->glyph_peak) {
            if (ui->quads_used > ui->quad_peak) ui->quad_peak = ui->quads_used;
            if (ui->glyphs_used > ui->glyph_peak) ui->glyph_peak = ui->glyphs_used;
            QV_LOG_INFO("ui", "ui: peak use % quads (capacity %), % glyphs (capacity %)", ui->quad_peak,
                        ui->quad_capacity, ui->glyph_peak, ui->glyph_capacity);
        }
    }
    ui->quads_used = 0;
    ui->glyphs_used = 0;
}

static void ui_buffer_grow(u64* buffer, u32* capacity, u32* pending, u64 last_write, const char* name,
                           const char* label, u32 stride) {
    if (!*pending) return;
    // pending is left set here, so a later call in another frame does the growth.
    if (ui_gpu_frame_index() == last_write) return;  // frames in flight may still read this frame's copy
    // The new buffer is made before the old one is destroyed, so a failure leaves a working buffer
    // and its capacity. The contents are not copied, so whatever a draw reads must be written
    // again after growing.
    u64 grown = ui_make_buffer(label, *pending, stride);
    if (grown) {
        ui_gpu_destroy_buffer(*buffer);
        *buffer = grown;
        *capacity = *pending;
        QV_LOG_INFO("ui", "ui: grew % buffer to % elements", name, *capacity);
    } else {
        // The request is dropped after a failure too; the next attempt waits until elements are
        // refused again.
        QV_LOG_ERROR("ui", "ui: failed to grow % buffer to % elements", name, *pending);
    }
    *pending = 0;
}

void ui_buffers_grow(UISystem* ui) {
    // Each buffer has its own last-write frame, so one that was already written this frame waits
    // while the others can still grow.
    ui_buffer_grow(&ui->glyph_buffer, &ui->glyph_capacity, &ui->glyph_pending, ui->glyph_write_frame, "glyph",
                   "ui_text: glyphs", sizeof(UIGlyphInstance));
    ui_buffer_grow(&ui->quad_buffer, &ui->quad_capacity, &ui->quad_pending, ui->quad_write_frame, "quad",
                   "ui_quad: quads", sizeof(UIQuadInstance));
    ui_buffer_grow(&ui->clip_path_buffer, &ui->clip_path_capacity, &ui->clip_path_pending, ui->clip_path_write_frame,
                   "clip-path", "ui_quad: ui_clip_paths", 176);
    ui_buffer_grow(&ui->paint_buffer, &ui->paint_capacity, &ui->paint_pending, ui->paint_write_frame, "paint",
                   "ui_quad: ui_paints", UI_PAINT_BYTES);
}
