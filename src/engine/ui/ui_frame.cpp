// ui_frame.cpp: the UI frame protocol (begin, finish the layout, the render step), frame memory,
// element pointer state, spring and slot-table animation and the easing curves.
#include <math.h>
#include <string.h>

#include "app/app.h"
#include "engine/perf_stats.h"
#include "engine/ui/ui_debug.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_font.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_layers.h"
#include "engine/ui/ui_paint.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text_shadow.h"
#include "engine/ui/ui_title_bar.h"
#include "lib/checksum.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// The UI travels as the user pointer of Weave's measure-text callback, so setting the current
// context is enough to select it. Without a context there is no UI and callers get null.
UISystem* ui_current(void) {
    if (!Weave_GetCurrentContext()) return nullptr;
    return (UISystem*)Weave_GetMeasureTextUserData();
}

// Memory from the frame arena lasts until the next ui_begin_frame resets it. Outside a UI frame
// the request falls back to the thread's temp arena, whose lifetime is a different one. A request
// for 0 bytes still takes one byte.
void* ui_frame_alloc(u64 bytes) {
    UISystem* ui = ui_current();
    Arena* arena = ui && ui->frame_arena ? ui->frame_arena : thread_temp_arena();
    return arena_push(arena, bytes ? bytes : 1, 16, 1);
}

// The copy gets a terminating zero beyond `length`. Without a frame arena the caller's own pointer
// comes back, so that text is neither copied nor terminated and has to outlive its use.
const char* ui_frame_copy(const char* text, u32 length) {
    UISystem* ui = ui_current();
    if (!ui || !ui->frame_arena) return text;
    char* copy = (char*)arena_push(ui->frame_arena, (u64)length + 1, 1, 0);
    if (length) memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

// ---- Frame protocol ----

void ui_generate_glyphs(UISystem* ui) {
    if (!ui || !ui->initialised) return;
    ui_fonts_generate(ui);
}

void ui_begin_frame(UISystem* ui, const InputState* input, f32 dt) {
    if (!ui || !ui->initialised) return;
    Weave_SetCurrentContext(ui->weave);
    ui_buffers_peak_report(ui);
    ui_buffers_grow(ui);
    // Last frame's values move to the `_prev` fields before the live ones are cleared, so they
    // stay readable while this frame gathers new ones. Clearing first would lose them.
    ui->text_input_active_prev = ui->text_input_active;
    ui->text_input_active = 0;
    ui->focus_id_prev = ui->focus_id;
    ui->focus_id = 0;
    ui->frame_counter++;
    ui->frame_time = dt;
    // The fingerprint starts over here because ui_picture_finish reads it at the frame's end as
    // the sum of what this frame drew. The miss counter is likewise remembered as a starting value
    // and compared there.
    ui_gpu_fingerprint_reset();
    ui->picture_repeated = 0;
    ui->picture_misses = ui->glyph_misses;
    ui->picture_waiting = 0;
    ui->picture_held = 0;
    // One held key or touch is enough, so both scans stop at the first hit. A held input keeps the
    // frame from counting as repeated, even when its picture is the same.
    for (u32 k = 0; input && k < QV_INPUT_KEY_COUNT && !ui->picture_held; k++) ui->picture_held = input->keys[k].down;
    for (u32 t = 0; input && t < QV_INPUT_MAX_TOUCHES && !ui->picture_held; t++)
        ui->picture_held = input->touches[t].active;
    // Starts at the longest rest, since ui_wake_in can lower the value but not raise it. A wake
    // request therefore holds for one frame and has to be made again in the next.
    ui->wake_in = UI_REST_FOREVER;
    // Ends the life of everything the previous frame took from the arena, including the text its
    // render commands point to. Drawing of that frame must be done with it by now.
    arena_reset(ui->frame_arena);
    // Advances the table's stamp before this frame touches any spring, so a spring used below
    // carries the new stamp.
    ui_anim_age(&ui->springs);
    ui_surfaces_begin_frame(ui);
    ui_fonts_update(ui);
    if (!ui->has_render_target && !ui->fixed_size) {
        QvWindowInfo info;
        qv_window_info(&info);
        ui->width = info.width;
        ui->height = info.height;
        ui->pixel_ratio = info.render_dpr > 0 ? info.render_dpr : 1;
    }
    Weave_SetLayoutDimensions({(f32)ui->width, (f32)ui->height, 0});
    if (input) {
        u32 left_down = input->keys[INPUT_KEY_MOUSE_LEFT].down;
        // A capture set by ui_capture_pointer lasts until a frame with input finds the left button
        // up. Until then the scroll update below receives 0 as its first argument.
        if (!left_down) ui->pointer_captured = 0;
        Weave_SetPointerState({input->x, input->y}, left_down != 0);
        Weave_UpdateScrollContainers(!ui->pointer_captured, {input->wheel_x, input->wheel_y}, dt);
    }
    Weave_BeginLayout();
}

void ui_finish_layout(UISystem* ui) {
    // `layout_finished` makes a second call in the same frame harmless: ui_draw_standalone may
    // call this after the application already did. ui_frame_clear lowers the flag again.
    if (!ui || !ui->initialised || ui->layout_finished) return;
    ui->commands = {};
    ui->clip_path_node_count = 0;
    // Drawn to the window with its frame on, the UI draws the title bar the window asks for.
    if (!ui->render_target && !ui->decorations_off) {
        QvTitleBarState bar;
        os_window_title_bar_state(&bar);
        // Must come before Weave_EndLayout, because the bar's elements belong to the layout that
        // call closes.
        if (bar.active) ui_window_title_bar(ui, &bar);
    }
    ui->commands = Weave_EndLayout();
    Weave_GetClipPathNodes(&ui->clip_path_node_count);
    ui_plan_paints(ui);
    ui_debug_snapshot(&ui->commands);
    for (i32 i = 0; i < ui->commands.length; i++) {
        Weave_RenderCommand* c = &ui->commands.internalArray[i];
        if (c->commandType != WEAVE_RENDER_COMMAND_TYPE_TEXT) continue;
        Weave_StringSlice* s = &c->renderData.text.stringContents;
        if (s->length <= 0) continue;
        // The command's text may point into the caller's buffer, which can change before drawing.
        // The copy lives until the next arena reset, has no terminating zero, and both slice
        // pointers are moved to it.
        char* copy = (char*)arena_push(ui->frame_arena, (u64)s->length, 16, 0);
        memcpy(copy, s->chars, (u64)s->length);
        s->chars = copy;
        s->baseChars = copy;
    }
    ui_text_shadow_pack(ui);
    ui->layout_finished = 1;
}

static void ui_frame_clear(UISystem* ui) {
    // Without this reset the next ui_finish_layout would return at once and the old commands would
    // be drawn again. It also makes a second ui_flush in the same frame draw nothing.
    ui->commands = {};
    ui->deferred = 0;
    ui->clip_path_node_count = 0;
    ui->clip_path_records = nullptr;
    ui->clip_path_record_count = 0;
    ui->text_shadow_job_count = 0;
    ui->paint_count = 0;
    ui->paint_records = nullptr;
    ui->paint_room = 0;
    ui->backdrop_job_ok = nullptr;
    ui->backdrop_job_count = 0;
    ui->layers.ready = 0;
    ui->layout_finished = 0;
}

void ui_flush(UISystem* ui) {
    if (ui->layers.ready) {
        ui_draw_layered(ui);
    } else if (ui->deferred) {
        // -1 stands for no scissor applied and no batch uploaded, so the first item does not rely
        // on state left by earlier drawing.
        for (u32 i = 0; i < 4; i++) ui->scissor_applied[i] = -1;
        ui->uploaded_quad_batch = ui->uploaded_glyph_batch = -1;
        // Without cached layers every recorded command is drawn here.
        const UIDrawItem* c = (const UIDrawItem*)ui->draw_commands.data;
        for (u32 i = 0; i < ui->draw_commands.count; i++) ui_draw_item(ui, &c[i], 0, nullptr);
    } else if (ui->commands.length > 0) {
        ui_build_batches(ui, &ui->commands);
    }
    ui_frame_clear(ui);
}

void ui_render(UISystem* ui) {
    if (!ui || !ui->initialised) return;
    ui_flush(ui);
}

void ui_begin_own_pass(UISystem* ui) {
    UIGpuPassDesc pass = {};
    pass.keep_color = 1;
    pass.keep_depth = 1;
    pass.render_target = ui->render_target;
    // The first pass on a target clears it and later passes keep its colour. Clearing in each pass
    // would wipe what the UI drew in the one before.
    if (ui->target_clear && !ui->target_cleared) {
        pass.keep_color = 0;
        memcpy(pass.clear_color, ui->target_clear_color, sizeof pass.clear_color);
        ui->target_cleared = 1;
    }
    ui_gpu_begin_pass(&pass);
}

u32 ui_draw_standalone(UISystem* ui) {
    ui_finish_layout(ui);
    if (!ui->initialised || ui->commands.length <= 0) {
        ui_frame_clear(ui);
        return 0;
    }
    ui->render_mode = 1;
    // Lets the first own pass of this draw clear the target once more.
    ui->target_cleared = 0;
    ui_text_shadow_prepass(ui);
    ui_build_layers(ui);
    // Timed as one GPU scope while the GPU profiling level asks for scopes.
    perf_gpu_scope_begin("ui");
    // This step, like the shadow prepass and the layer build, comes before ui_begin_own_pass, so
    // the UI's own pass is not yet open while they run.
    ui_backdrop_prerun(ui);
    ui_begin_own_pass(ui);
    ui_flush(ui);
    ui_gpu_end_pass();
    perf_gpu_scope_end();
    ui->render_mode = 0;
    return 1;
}

// Compares what this frame drew with what the frame before it drew.
static void ui_picture_finish(UISystem* ui) {
    f32 ratio = ui->pixel_ratio;
    // The ratio's bits are hashed, not its integer value: a cast would turn both 1.25 and 1.5 into
    // 1 and hide the change.
    u32 ratio_bits;
    memcpy(&ratio_bits, &ratio, 4);
    u64 facts[4] = {ui_gpu_fingerprint(), (u64)ui->width << 32 | ui->height, ratio_bits, (u32)ui->page_changes};
    u64 print = wyhash(facts, sizeof facts, 0, wyhash_default_secret);
    // An equal hash is not enough: waiting work, held input or a glyph missed during this frame
    // means the next picture may differ.
    u32 waiting = ui->picture_waiting || ui->picture_held || ui->glyph_misses != ui->picture_misses;
    ui->picture_repeated = print == ui->picture_print && !waiting;
    // Stored even when the frame does not count as repeated, so the next frame compares with its
    // direct predecessor.
    ui->picture_print = print;
}

u32 ui_end_frame(UISystem* ui) {
    if (!ui) return 0;
    if (ui->renderer_feature) {
        QV_LOG_ERROR("ui",
                     "ui_end_frame: this UISystem is attached to a renderer; call ui_finish_layout before "
                     "renderer_update");
        ui_finish_layout(ui);
        return 0;
    }
    u32 drawn = ui_draw_standalone(ui);
    // Runs also when nothing was drawn, so consecutive empty frames can count as repeated.
    if (ui->initialised) ui_picture_finish(ui);
    return drawn;
}

f32 ui_rest_seconds(const UISystem* ui) {
    // 0 asks for the next frame without a rest. A repeated picture may rest for the shortest time
    // requested through ui_wake_in, or UI_REST_FOREVER when nobody asked.
    return ui && ui->initialised && ui->picture_repeated ? ui->wake_in : 0;
}

void ui_wake_in(UISystem* ui, f32 seconds) {
    // The smallest request wins: 0.5, then 0.2, then 1.0 leaves 0.2. Negative times become 0.
    if (ui && seconds < ui->wake_in) ui->wake_in = seconds > 0 ? seconds : 0;
}

// ---- Element pointer state ----

void ui_element_pointer(UIElementPointer* out, const InputState* input) {
    *out = {};
    // Pressed and down depend on hovering: a button still held after the pointer leaves the
    // element reads as not down.
    if (!input || !Weave_Hovered()) return;
    out->pressed = input->keys[INPUT_KEY_MOUSE_LEFT].pressed != 0;
    out->down = input->keys[INPUT_KEY_MOUSE_LEFT].down != 0;
    out->hovered = 1;
}

void ui_element_pointer_animated(UIElementPointerAnimated* out, UISystem* ui, Weave_ElementId id,
                                 const InputState* input) {
    *out = {};
    if (!ui || !input) return;
    // The product wraps at 32 bits and scatters neighbouring ids over the table. Id 1 gives the
    // spring keys 2654435762 and 2654435763, id 2 gives 1013904227 and 1013904228.
    u32 key = id.id * 2654435761u;
    u32 hovered = Weave_Hovered() ? 1u : 0u;
    out->pressed = hovered && input->keys[INPUT_KEY_MOUSE_LEFT].pressed;
    out->down = hovered && input->keys[INPUT_KEY_MOUSE_LEFT].down;
    // Each call advances both springs by the whole frame time, so a second call for the same
    // element in one frame would run them at double speed.
    out->hover = ui_spring_keyed(ui, key + 1, hovered ? 1.0f : 0.0f, 320, 34, ui->frame_time);
    out->press = ui_spring_keyed(ui, key + 2, out->down ? 1.0f : 0.0f, 320, 34, ui->frame_time);
}

void ui_capture_pointer(UISystem* ui) {
    if (ui) ui->pointer_captured = 1;
}

// ---- Springs and slot tables ----

f32 ui_spring_step(f32* position, f32* velocity, f32 target, f32 stiffness, f32 damping, f32 dt) {
    // A long stall counts as 0.1 s at most, so the spring does not leap after a hitch.
    f32 h = dt < 0.1f ? dt : 0.1f;
    if (h > 0) {
        // Splits the time into steps of about 1/240 s or less, since long steps make stiff springs
        // unstable. For dt 0.02 the product is 4.8, giving 5 steps of 0.004 s.
        u32 n = (u32)(h * 239.99998f) + 1;
        f32 step = h / (f32)n;
        for (u32 i = 0; i < n; i++) {
            // Velocity is updated first and the position then uses the new velocity. This order is
            // more stable than moving by the old one.
            f32 accel = (target - *position) * stiffness - *velocity * damping;
            *velocity += accel * step;
            *position += *velocity * step;
        }
    }
    f32 d = target - *position;
    // Both the distance and the speed must be under 0.01, so a spring racing through its target is
    // not stopped there. Snapping gives an exact resting value.
    if (d * d < 0.0001f && *velocity * *velocity < 0.0001f) {
        *position = target;
        *velocity = 0;
        return target;
    }
    return *position;
}

f32 ui_approach(f32 value, f32 target, f32 rate, f32 dt) {
    f32 next = value + (target - value) * rate * dt;
    // From 0 to 10 at rate 5, dt 0.1 gives 5. With dt 0.3 the result would be 15, the product
    // turns negative and 10 is returned.
    if ((target - value) * (target - next) <= 0) return target;  // never passes the target
    return next;
}

void ui_anim_init(UIAnimTable* table, Allocator* allocator, u32 count) {
    // Key 0 marks a free slot, so the slots have to start zeroed. The count must stay fixed,
    // because a key's start slot is key % count.
    table->slots = (UISpringSlot*)allocator->alloc(allocator->user, (u64)count * sizeof(UISpringSlot), 16, 1);
    table->count = count;
    table->stamp = 1;
}

// Linear probing that claims the first free slot for an unknown key: with 8 slots, keys 3 and 11
// land in slots 3 and 4. Null means key 0 or a full table. Do not keep the pointer across
// ui_anim_age, which moves slots.
UISpringSlot* ui_anim_find(UIAnimTable* table, u32 key) {
    if (!table || !table->slots || !table->count || !key) return nullptr;
    for (u32 i = 0; i < table->count; i++) {
        UISpringSlot* s = &table->slots[(key + i) % table->count];
        if (s->key == key) return s;
        if (s->key == 0) {
            *s = {key, table->stamp, 0, 0};
            return s;
        }
    }
    return nullptr;
}

// Reads without claiming a slot or renewing its stamp, so a value that is merely read still ages
// out.
f32 ui_anim_value(const UIAnimTable* table, u32 key) {
    if (!table || !table->slots || !table->count || !key) return 0;
    for (u32 i = 0; i < table->count; i++) {
        const UISpringSlot* s = &table->slots[(key + i) % table->count];
        if (s->key == key) return s->value;
        if (s->key == 0) return 0;
    }
    return 0;
}

void ui_anim_set(UIAnimTable* table, u32 key, f32 value) {
    UISpringSlot* s = ui_anim_find(table, key);
    if (!s) return;
    // The velocity is kept, so a spring that continues from here carries its old motion;
    // ui_anim_set_stop drops it.
    s->value = value;
    s->stamp = table->stamp;
}

void ui_anim_set_stop(UIAnimTable* table, u32 key, f32 value) {
    UISpringSlot* s = ui_anim_find(table, key);
    if (!s) return;
    s->value = value;
    s->velocity = 0;
    s->stamp = table->stamp;
}

f32 ui_anim_spring(UIAnimTable* table, u32 key, f32 target, f32 stiffness, f32 damping, f32 dt) {
    UISpringSlot* s = ui_anim_find(table, key);
    // Without a slot the animation is skipped and the target shown at once. A newly claimed key
    // instead starts from 0.
    if (!s) return target;
    s->stamp = table->stamp;
    return ui_spring_step(&s->value, &s->velocity, target, stiffness, damping, dt);
}

f32 ui_anim_approach(UIAnimTable* table, u32 key, f32 target, f32 rate, f32 dt) {
    UISpringSlot* s = ui_anim_find(table, key);
    if (!s) return target;
    s->value = ui_approach(s->value, target, rate, dt);
    s->stamp = table->stamp;
    return s->value;
}

// Frees slot `hole` and moves back the later slots of its probe run that the hole would cut off
// from their start slot: a lookup stops at the first free slot, so a key stored past the hole must
// not be left beyond it.
static void ui_anim_remove(UIAnimTable* table, u32 hole) {
    u32 n = table->count;
    table->slots[hole] = {};
    // Ends at a free slot: the hole is one.
    for (u32 j = (hole + 1) % n; table->slots[j].key; j = (j + 1) % n) {
        // With 8 slots and keys 3, 11, 4 in slots 3, 4, 5, freeing slot 3 moves 11 (start 3) to
        // slot 3, then 4 (start 4) to slot 4, and slot 5 ends up free. The second form below
        // serves runs that wrap: with the hole at 7 and j at 0, a key starting at 0 stays and one
        // starting at 7 moves.
        u32 home = table->slots[j].key % n;
        // The key stays when its start slot lies cyclically in (hole, j].
        bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (stays) continue;
        table->slots[hole] = table->slots[j];
        table->slots[j] = {};
        hole = j;
    }
}

void ui_anim_age(UIAnimTable* table) {
    if (!table || !table->slots) return;
    table->stamp++;
    for (u32 i = 0; i < table->count; i++) {
        UISpringSlot* s = &table->slots[i];
        // A slot last used at stamp 5 survives stamps 6 and 7 and goes at 8. The unsigned
        // difference stays right when the stamp wraps.
        if (!s->key || table->stamp - s->stamp <= 2) continue;
        // For slot 0 the step back below wraps to the largest u32, and the loop's increment brings
        // it to 0 again.
        ui_anim_remove(table, i);
        // A key moved back into this slot is looked at in turn (one moved from before it already was).
        i--;
    }
}

f32 ui_spring_keyed(UISystem* ui, u32 key, f32 target, f32 stiffness, f32 damping, f32 dt) {
    if (!ui) return target;
    return ui_anim_spring(&ui->springs, key, target, stiffness, damping, dt);
}

// ---- Easing ----

static f32 ui_bezier_axis(f32 p1, f32 p2, f32 s) {
    // Coefficients of a cubic Bezier whose end points are 0 and 1; a + b + c is 1, so s = 1 gives
    // 1. ui_bezier_slope differentiates the same polynomial, so the two must change together.
    f32 c = 3 * p1, b = 3 * (p2 - p1) - c, a = 1 - c - b;
    return ((a * s + b) * s + c) * s;
}

static f32 ui_bezier_slope(f32 p1, f32 p2, f32 s) {
    f32 c = 3 * p1, b = 3 * (p2 - p1) - c, a = 1 - c - b;
    return (3 * a * s + 2 * b) * s + c;
}

f32 ui_ease_cubic_bezier(f32 x1, f32 y1, f32 x2, f32 y2, f32 t) {
    if (t <= 0) return 0;
    if (t >= 1) return 1;
    // The curve gives x and y for a parameter s, so s is first solved for x = t by Newton steps
    // and y is then read at it. Starting at t is exact for a linear curve.
    f32 s = t;
    u32 solved = 0;
    for (u32 i = 0; i < 8; i++) {
        f32 err = ui_bezier_axis(x1, x2, s) - t;
        if (fabsf(err) < 1e-6f) {
            // A root outside 0..1 solves the polynomial but is not on the curve, so it is left to
            // the bisection.
            solved = s >= 0 && s <= 1;
            break;
        }
        f32 slope = ui_bezier_slope(x1, x2, s);
        // A nearly flat slope would throw s far away in the division.
        if (fabsf(slope) < 1e-6f) break;
        s -= err / slope;
    }
    if (!solved) {
        // Halving the interval works when x rises with s, which holds for x1 and x2 within 0..1.
        f32 lo = 0, hi = 1;
        s = t;
        for (u32 i = 0; i < 32; i++) {
            f32 x = ui_bezier_axis(x1, x2, s);
            if (fabsf(x - t) < 1e-6f) break;
            if (x < t)
                lo = s;
            else
                hi = s;
            s = (lo + hi) * 0.5f;
        }
    }
    f32 y = ui_bezier_axis(y1, y2, s);
    // Control points beyond 0..1 may overshoot: y1 = -0.5 and y2 = 1.5 allow results from -0.5 to
    // 1.5, while ordinary curves stay in 0..1.
    f32 lo = fminf(fminf(y1, y2), 0), hi = fmaxf(fmaxf(y1, y2), 1);
    return y < lo ? lo : (y > hi ? hi : y);
}

f32 ui_ease_steps(u32 steps, u32 jump_mode, f32 t) {
    i32 n = steps ? (i32)steps : 1;
    // For 4 steps at t = 0.5, mode 0 gives 2/4, mode 1 gives 3/4, mode 2 gives 2/3 and mode 3
    // gives 3/5.
    i32 jumps = jump_mode == 2 ? n - 1 : (jump_mode == 3 ? n + 1 : n);
    // One step in mode 2 leaves no jump to divide by, so the result switches from 0 to 1 at the
    // end.
    if (jumps < 1) return t >= 1 ? 1.0f : 0.0f;
    i32 k = (i32)floorf((f32)n * t) + ((jump_mode == 1 || jump_mode == 3) ? 1 : 0);
    if (k < 0) k = 0;
    // At t = 1, four steps in mode 1 compute k = 5; the limit of 4 keeps the result at 1.
    if (k > jumps) k = jumps;
    return (f32)k / (f32)jumps;
}
