// The engine services of the application interface: registry, window facts, quitting, command-line
// queries, pixel-ratio rules, cursor requests and the engine-wide state behind them.
#include "app/app.h"

#include <math.h>
#include <string.h>

#include "app/engine_state.h"
#include "engine/gpu/gpu.h"
#include "lib/checksum.h"
#include "lib/diag/telemetry_id.h"
#include "os/os_assert.h"
#include "os/os_init.h"
#include "os/os_main_wait.h"
#include "os/os_time.h"
#include "os/os_window.h"

// Keeps the engine's one shared state block and the functions that read and change it. Window
// facts live in its embedded store, while the published application pointer is set separately. A
// resize applies a new pixel ratio at once, but changed limits only raise a pending flag that
// qv_dpr_refresh later acts on. Quit, redraw, running and the exit code are atomics; most other
// fields are plain reads and writes, so their callers must not race. Cursor requests are collected
// by priority, then applied, then reset.
static QvEngineState g_engine = {};

QvEngineState* qv_engine(void) {
    return &g_engine;
}

// The acquire pairs with the release in qv_app_set: a thread that sees the pointer also sees what
// was written before it was published. Null until the first set.
QvApp* qv_app_get(void) {
    return __atomic_load_n(&g_engine.app, __ATOMIC_ACQUIRE);
}

void qv_app_set(QvApp* app) {
    __atomic_store_n(&g_engine.app, app, __ATOMIC_RELEASE);
}

// ---- Window facts and pixel ratios ----

void qv_window_info(QvWindowInfo* out) {
    const QvApp* a = &g_engine.store;
    *out = {a->width,     a->height,     a->render_dpr,   g_engine.device_dpr,
            a->inset_top, a->inset_left, a->inset_bottom, a->inset_right};
}

void qv_window_insets(QvInsets* out) {
    const QvApp* a = &g_engine.store;
    *out = {a->inset_top, a->inset_left, a->inset_bottom, a->inset_right};
}

QvInsets qv_app_insets(void) {
    QvInsets insets;
    qv_window_insets(&insets);
    return insets;
}

// Limits only lower the ratio, and a limit of 0 is no limit. Example: 1920 x 1080 points at ratio
// 2 need 8,294,400 pixels; with max_pixels at 4,147,200 the ratio becomes sqrt(2), about 1.41. A
// zero area skips the pixel limit and so the division.
f32 qv_render_dpr(f32 device_dpr, u32 width, u32 height) {
    f32 ratio = device_dpr;
    if (g_engine.max_dpr > 0 && g_engine.max_dpr < device_dpr) ratio = g_engine.max_dpr;
    f64 points = (f64)width * (f64)height;
    if (g_engine.max_pixels && points > 0 && (f64)g_engine.max_pixels < points * (f64)ratio * (f64)ratio)
        ratio = (f32)sqrt((f64)g_engine.max_pixels / points);
    return ratio;
}

// Reads size and ratio from the store, so callers must update those first. Fractions of a pixel
// are dropped.
static void resize_swapchain(const QvApp* a) {
    if (g_engine.has_gpu)
        gpu_resize_swapchain((u32)((f32)a->width * a->render_dpr), (u32)((f32)a->height * a->render_dpr));
}

void qv_window_resized(u32 width, u32 height, f32 device_dpr, QvInsets insets) {
    // A zero width or height is ignored and the last real size stays, so the swapchain is never
    // resized to nothing from here.
    if (!qv_running() || !width || !height) return;
    QvApp* a = &g_engine.store;
    // Insets are stored before the early return below, so a change of insets alone is kept without
    // resizing the swapchain.
    a->inset_top = insets.top;
    a->inset_left = insets.left;
    a->inset_bottom = insets.bottom;
    a->inset_right = insets.right;
    if (width == a->width && height == a->height && device_dpr == g_engine.device_dpr) return;
    a->render_dpr = qv_render_dpr(device_dpr, width, height);
    g_engine.device_dpr = device_dpr;
    a->width = width;
    a->height = height;
    resize_swapchain(a);
}

void qv_dpr_refresh(void) {
    if (!g_engine.dpr_pending) return;
    g_engine.dpr_pending = 0;
    QvApp* a = &g_engine.store;
    f32 ratio = qv_render_dpr(g_engine.device_dpr, a->width, a->height);
    // A resize may already have applied the new limits; then the ratio is equal and the swapchain
    // is left alone.
    if (ratio == a->render_dpr) return;
    a->render_dpr = ratio;
    resize_swapchain(a);
}

// Zero, negative and NaN values all select the platform's default: 2 on mobile, elsewhere 0, which
// qv_render_dpr takes as no limit.
f32 qv_default_max_dpr(f32 value) {
    if (value > 0) return value;
    return os_is_mobile() ? 2.0f : 0.0f;
}

// Only 0 asks for the default; 1 stays 1 and anything above 16 becomes 16.
u32 qv_default_max_anisotropy(u32 value) {
    if (value == 0) return os_is_mobile() ? 4u : 8u;
    return value > 16 ? 16u : value;
}

f32 qv_max_dpr(void) {
    return g_engine.max_dpr;
}

u32 qv_max_pixels(void) {
    return g_engine.max_pixels;
}

// Passing 0 restores the platform's default, so on mobile it gives 2 and does not lift the limit.
void qv_set_max_dpr(f32 max_dpr) {
    g_engine.max_dpr = qv_default_max_dpr(max_dpr);
    g_engine.dpr_pending = 1;
}

void qv_set_max_pixels(u32 max_pixels) {
    g_engine.max_pixels = max_pixels;
    g_engine.dpr_pending = 1;
}

// ---- Quitting and flags ----

void qv_quit(void) {
    __atomic_store_n(&g_engine.quit, 1u, __ATOMIC_RELEASE);
}

void qv_quit_cancel(void) {
    __atomic_store_n(&g_engine.quit, 0u, __ATOMIC_RELEASE);
}

u32 qv_quit_requested(void) {
    return __atomic_load_n(&g_engine.quit, __ATOMIC_ACQUIRE);
}

static void (*g_window_tile)(u32, u32, u32, u32) = nullptr;

// A null hook is allowed and turns tile requests into no-ops.
void qv_window_tile_hook_set(void (*place)(u32 col, u32 row, u32 cols, u32 rows)) {
    g_window_tile = place;
}

void qv_window_tile_request(u32 col, u32 row, u32 cols, u32 rows) {
    if (g_window_tile) g_window_tile(col, row, cols, rows);
}

void os_post_quit(void) {
    // The flag is set before the wake, so a main thread woken by it finds the request. qv_quit
    // alone wakes nobody.
    qv_quit();
    os_main_wake();
}

void qv_set_busy(u32 busy) {
    g_engine.busy = busy != 0;
}

u32 qv_busy(void) {
    return g_engine.busy;
}

void qv_rest(f32 seconds) {
    // Written as a negated comparison so that NaN is rejected along with zero and negative values.
    if (!(seconds > 0)) return;
    f64 ns = (f64)seconds * 1e9;
    // 0.5 seconds becomes 500,000,000 ns. The limit of 1e18 keeps a huge or infinite value from
    // overflowing the conversion to u64. Each call replaces the earlier deadline, even with a
    // nearer one.
    g_engine.rest_until_ns = os_now_ns() + (ns < 1e18 ? (u64)ns : (u64)1e18);
}

void qv_redraw(void) {
    __atomic_store_n(&g_engine.redraw, 1u, __ATOMIC_RELEASE);
}

u32 qv_running(void) {
    return __atomic_load_n(&g_engine.running, __ATOMIC_ACQUIRE);
}

u32 qv_focused(void) {
    return g_engine.focused;
}

u32 qv_minimized(void) {
    return g_engine.minimized;
}

void qv_set_focused(u32 focused) {
    g_engine.focused = focused;
}

void qv_set_minimized(u32 minimized) {
    g_engine.minimized = minimized;
}

u32 qv_exit_code(void) {
    return __atomic_load_n(&g_engine.exit_code, __ATOMIC_ACQUIRE);
}

void qv_set_exit_code(u32 code) {
    __atomic_store_n(&g_engine.exit_code, code, __ATOMIC_RELEASE);
}

f32 qv_fixed_dt(void) {
    return g_engine.fixed_dt;
}

u32 qv_graphics_mode(void) {
    return g_engine.graphics;
}

// Answers from the graphics mode, whereas resize_swapchain tests the separate has_gpu field.
u32 qv_has_gpu(void) {
    return g_engine.graphics != QV_GRAPHICS_NONE;
}

void* qv_native_window(void) {
    return g_engine.native_window;
}

const char* qv_app_name(void) {
    const char* title = build_game_title();
    // The build's title comes first, then the configured name, then a fixed one, so the result is
    // never null.
    if (title[0]) return title;
    return qv_app_config.name ? qv_app_config.name : "QV";
}

QvEffectiveSettings* qv_effective_settings(void) {
    return &g_engine.settings;
}

// ---- Command line ----

void qv_set_args(u32 count, const char* const* args) {
    g_engine.arg_count = count;
    // Only the pointer is kept, so the argument array must live as long as the queries below are
    // used.
    g_engine.args = args;
}

u32 qv_arg_count(void) {
    return g_engine.arg_count;
}

const char* qv_arg_at(u32 index) {
    return index < g_engine.arg_count ? g_engine.args[index] : nullptr;
}

const char* const* qv_args(void) {
    return g_engine.args;
}

u32 qv_arg_flag(const char* flag) {
    // Starts at 1 because argument 0 is by convention the program's own name.
    for (u32 i = 1; i < g_engine.arg_count; i++)
        if (cstr_eq(g_engine.args[i], flag)) return 1;
    return 0;
}

const char* qv_arg_value(const char* flag) {
    // The first match wins, and a flag in last place has no value and gives null. The next
    // argument is returned unchecked, even if it is itself a flag.
    for (u32 i = 1; i + 1 < g_engine.arg_count; i++)
        if (cstr_eq(g_engine.args[i], flag)) return g_engine.args[i + 1];
    return nullptr;
}

u32 qv_xr_mode_from_args(u32 configured) {
    // Tested first, so it wins when both kinds of flag are given.
    if (qv_arg_flag("--no-xr")) return QV_XR_OFF;
    if (qv_arg_flag("--xr-sim") || qv_arg_flag("--xr")) return QV_XR_REQUIRED;
    return configured;
}

// ---- Input staging ----

void qv_set_pointer(f32 x, f32 y) {
    if (g_engine.pointer_driven) return;
    g_engine.pending.x = x;
    g_engine.pending.y = y;
}

void qv_set_pad_slot(u32 index, const InputFramePad* pad) {
    // Live pad data is dropped during a replay so that it cannot overwrite the recorded input.
    if (index >= QV_INPUT_MAX_PADS || g_engine.replaying) return;
    g_engine.pending.pads[index] = *pad;
}

// ---- Engine system registry ----

u32 fnv1a32(const char* text) {
    return fnv1a32_cstr(text);
}

// Names are compared by hash alone, so setting a known name replaces its system in place. A slot
// emptied by qv_system_remove keeps its hash and is reused the same way.
void qv_system_set(QvApp* app, u32 name_hash, void* system) {
    for (u32 i = 0; i < app->system_count; i++) {
        if (app->systems[i].hash == name_hash) {
            app->systems[i].system = system;
            return;
        }
    }
    QV_ASSERTF(app->system_count < QV_MAX_SYSTEMS, "engine system registry full (% slots)", QV_MAX_SYSTEMS);
    app->systems[app->system_count++] = {name_hash, system};
}

void* qv_system_get(QvApp* app, const char* name) {
    u32 hash = fnv1a32(name);
    for (u32 i = 0; i < app->system_count; i++)
        if (app->systems[i].hash == hash) return app->systems[i].system;
    return nullptr;
}

// Clears the slot only if it still holds this system, so a late removal cannot drop a successor
// registered under the same name. The count does not shrink.
void qv_system_remove(QvApp* app, const char* name, void* system) {
    u32 hash = fnv1a32(name);
    for (u32 i = 0; i < app->system_count; i++)
        if (app->systems[i].hash == hash && app->systems[i].system == system) app->systems[i].system = nullptr;
}

// ---- Cursor requests ----

void cursor_request(CursorRequest* request, i32 shape, i32 priority) {
    if (!request) return;
    // On equal priority the later request wins. Requests of priority 1, 3 and 2 leave the shape of
    // the second.
    if (request->requested && priority < request->priority) return;
    request->shape = shape;
    request->priority = priority;
    request->requested = 1;
}

void cursor_request_apply(CursorRequest* request) {
    if (request->requested) {
        os_set_cursor(request->shape);
        request->applied_shape = request->shape;
        request->applied = 1;
    } else if (request->applied) {
        os_set_cursor(QV_CURSOR_ARROW);
        request->applied = 0;
    }
}

// Leaves applied untouched, because cursor_request_apply needs it to know that a shape must still
// be undone.
void cursor_request_reset(CursorRequest* request) {
    request->shape = 0;
    request->priority = 0;
    request->requested = 0;
}

// The shape is remembered (tests and a window made later read it) and handed to the window.
static i32 g_cursor_shape = QV_CURSOR_ARROW;

void os_set_cursor(i32 shape) {
    if (shape < 0 || shape > QV_CURSOR_CROSS) return;
    // A hook is told of every valid request, even a repeated shape; the window is called only on a
    // change.
    if (g_engine.cursor_hook)
        g_engine.cursor_hook(shape);
    else if (shape != g_cursor_shape)
        os_window_set_cursor(shape);
    g_cursor_shape = shape;
}

i32 os_cursor_shape(void) {
    return g_cursor_shape;
}

f32 os_render_dpr(void) {
    f32 r = g_engine.store.render_dpr;
    // A ratio not yet set reads as 1, so callers can divide by the result.
    return r > 0 ? r : 1.0f;
}

// ---- Text input ----

static u32 g_text_input;

void qv_text_input_begin(const ui_text_edit_ops* ops) {
    (void)ops;
    // Only the active flag changes here; the edit operations passed in are not used.
    __atomic_store_n(&g_text_input, 1u, __ATOMIC_RELEASE);
}

void qv_text_input_end(void) {
    __atomic_store_n(&g_text_input, 0u, __ATOMIC_RELEASE);
}

u32 qv_text_input_active(void) {
    return __atomic_load_n(&g_text_input, __ATOMIC_ACQUIRE);
}

void os_text_input_changed(void) {}

u32 os_text_input_caret(f32 x, f32 y, f32 line_height) {
    (void)x, (void)y, (void)line_height;
    // The caret position is ignored and the answer is the same for any input.
    return 0;
}

u32 os_text_input_state_a(void) {
    return 0;
}

u32 os_text_input_state_b(void) {
    return 0;
}
