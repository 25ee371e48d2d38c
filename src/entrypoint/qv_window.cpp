// qv_window.cpp: the main window, its message pump into the pending input frame, and size, focus and close handling.
#include "entrypoint/qv_window.h"

#include <string.h>

#include "app/engine_state.h"
#include "engine/input/input_state.h"
#include "entrypoint/qv_keys.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_window.h"

// Platform codes of the keys the pump watches itself.
#define QV_CODE_LEFT_ALT 56u
#define QV_CODE_RIGHT_ALT 100u
#define QV_CODE_F4 62u

struct QvWindowState {
    u32 open;
    f32 device_ratio;  // DPI / 96
    f64 dpi;           // what the ratio came from; sizes convert with it, free of the ratio's rounding
    u32 focused;
    u32 minimized;
    f32 cursor_x, cursor_y;  // client pixels
    u32 cursor_known;
    u32 alt_held;  // bit 1 left Alt, bit 2 right Alt
    u32 embedded;  // inside an editor's view: its scale is the ratio
    u32 min_points[2];  // the smallest size asked for, in points; 0 x 0 for none
};

static QvWindowState g_window;

static void main_thread_only(const char* operation) {
    QV_ASSERTF(is_main_thread(), "%: main thread only", operation);
}

// Opens the window and starts its state afresh; 0 after the ERROR line.
static u32 open_window(const OsWindowDesc* desc) {
    if (!os_window_open(desc)) {
        QV_LOG_ERROR("entrypoint", "Failed to create window");
        return 0;
    }
    memset(&g_window, 0, sizeof g_window);
    g_window.open = 1;
    return 1;
}

u32 qv_window_create(u32 width, u32 height) {
    OsWindowDesc desc = {qv_app_name(), width, height, 1, 0};
    if (!open_window(&desc)) return 0;
    g_window.dpi = os_window_dpi();
    g_window.device_ratio = (f32)g_window.dpi / 96.0f;
    g_window.focused = 1;  // a newly made window takes the keyboard focus
    return 1;
}

u32 qv_window_create_embedded(u32 parent, u32 width, u32 height, f32 ratio, void (*host_request)(u32 what, u32 on)) {
    OsWindowDesc desc = {qv_app_name(), width, height, 0, parent, host_request};
    if (!open_window(&desc)) return 0;
    g_window.embedded = 1;
    g_window.device_ratio = ratio > 0 ? ratio : 1.0f;
    g_window.dpi = (f64)g_window.device_ratio * 96.0;
    return 1;  // focus is the editor's to give (the embedding channel sets it)
}

void qv_window_set_embedded_ratio(f32 ratio) {
    if (!g_window.embedded || !(ratio > 0)) return;
    g_window.device_ratio = ratio;
    g_window.dpi = (f64)ratio * 96.0;
}

u32 qv_window_exists(void) {
    return g_window.open;
}

void qv_window_destroy(void) {
    if (!g_window.open) return;
    os_window_close();
    g_window.open = 0;
}

f32 qv_window_device_ratio(void) {
    return g_window.open && g_window.device_ratio > 0 ? g_window.device_ratio : 1.0f;
}

// The DPI that the device ratio stands for (96 without a window).
static f64 window_dpi(void) {
    return g_window.open && g_window.dpi > 0 ? g_window.dpi : 96.0;
}

void qv_window_points(u32* width, u32* height) {
    u32 w = 0, h = 0;
    os_window_size(&w, &h);
    f64 dpi = window_dpi();
    *width = (u32)((f64)w * 96.0 / dpi);
    *height = (u32)((f64)h * 96.0 / dpi);
}

void qv_window_size_changed(void) {
    if (!g_window.open || !qv_running()) return;
    u32 width, height;
    qv_window_points(&width, &height);
    QvInsets insets = {};
    if (os_window_custom_title()) insets.top = os_window_title_bar_height();
    qv_window_resized(width, height, qv_window_device_ratio(), insets);
}

// The smallest size in pixels of the current ratio.
static void apply_min_size(void) {
    f32 r = qv_window_device_ratio();
    const u32* p = g_window.min_points;
    os_window_set_min_size((u32)((f32)p[0] * r + 0.999f), (u32)((f32)p[1] * r + 0.999f));
}

void qv_window_set_min_size(u32 width, u32 height) {
    if (!g_window.open) return;
    g_window.min_points[0] = width;
    g_window.min_points[1] = height;
    apply_min_size();
}

void qv_window_resize_points(u32 width, u32 height) {
    if (!g_window.open) return;
    f64 dpi = window_dpi();
    os_window_resize((u32)((f64)width * dpi / 96.0), (u32)((f64)height * dpi / 96.0));
}

// ---- The pending frame ----

// Events that came while the pending frame was full: a hitch or a fast wheel can bring more than
// a frame holds, and a key or touch release dropped there would leave its press held for good.
// They open the next frame in their order.
#define QV_WINDOW_HELD_EVENTS 64u
static InputEvent g_held_events[QV_WINDOW_HELD_EVENTS];
static u32 g_held_count;

// The pending frame's next event, or the next held one once the frame is full (or events are held
// before it); null when both are full.
static InputEvent* pending_push(u32 kind) {
    if (!g_held_count)
        if (InputEvent* e = input_frame_push(&qv_engine()->pending, kind)) return e;
    if (g_held_count == QV_WINDOW_HELD_EVENTS) return nullptr;
    InputEvent* e = &g_held_events[g_held_count++];
    memset(e, 0, sizeof *e);
    e->kind = kind;
    return e;
}

void qv_frame_pending_taken(void) {
    u32 moved = 0;
    for (; moved < g_held_count; moved++) {
        InputEvent* e = input_frame_push(&qv_engine()->pending, g_held_events[moved].kind);
        if (!e) break;
        *e = g_held_events[moved];
    }
    memmove(g_held_events, g_held_events + moved, sizeof(InputEvent) * (g_held_count - moved));
    g_held_count -= moved;
}

void qv_frame_push_char(u32 codepoint) {
    if (InputEvent* e = pending_push(INPUT_EVENT_CHAR)) e->codepoint = codepoint;
}

void qv_frame_push_key(u32 key, u32 down) {
    if (key >= QV_INPUT_KEY_NONE) return;
    InputEvent* e = pending_push(down ? INPUT_EVENT_KEY_DOWN : INPUT_EVENT_KEY_UP);
    if (e) e->key = (i32)key;
}

void qv_frame_push_wheel(f32 horizontal, f32 vertical) {
    if (InputEvent* e = pending_push(INPUT_EVENT_WHEEL)) e->wheel = {horizontal, vertical};
}

void qv_frame_push_event(u32 kind, u32 value, f32 a, f32 b) {
    InputEvent* e = pending_push(kind);
    if (!e) return;
    if (kind == INPUT_EVENT_WHEEL) {
        e->wheel = {a, b};
        return;
    }
    // The value takes the first word (key, touch id, code point), the floats the next two.
    e->touch = {value, a, b};
}

void qv_add_pointer_motion(f32 dx, f32 dy) {
    InputFrame* f = &qv_engine()->pending;
    f->dx += dx;
    f->dy += dy;
}

// ---- The pump ----

static u32 mouse_key(u32 button) {
    switch (button) {
        case 1:
            return INPUT_KEY_MOUSE_LEFT;
        case 2:
            return INPUT_KEY_MOUSE_MIDDLE;
        case 3:
            return INPUT_KEY_MOUSE_RIGHT;
        default:
            return QV_INPUT_KEY_NONE;
    }
}

static void on_key(const OsWindowEvent* ev) {
    u32 alt_bit = ev->code == QV_CODE_LEFT_ALT ? 1u : ev->code == QV_CODE_RIGHT_ALT ? 2u : 0u;
    if (alt_bit) g_window.alt_held = ev->down ? g_window.alt_held | alt_bit : g_window.alt_held & ~alt_bit;
    // Alt+F4 closes, as a window manager would make it do.
    if (ev->down && ev->code == QV_CODE_F4 && g_window.alt_held) qv_quit();
    qv_frame_push_key(qv_key_from_code(ev->code), ev->down);
}

static void on_focus(u32 focused) {
    g_window.focused = focused;
    qv_set_focused(focused);
    if (!focused && os_pointer_locked()) os_pointer_lock(0);
    if (!focused) g_window.alt_held = 0;
}

static void on_dpi(f32 dpi) {
    if (!(dpi > 0) || g_window.embedded) return;
    u32 width, height;
    qv_window_points(&width, &height);  // at the ratio it had
    g_window.dpi = dpi;
    g_window.device_ratio = dpi / 96.0f;
    // The smallest size is kept in points, as the window's own size is.
    if (g_window.min_points[0] || g_window.min_points[1]) apply_min_size();
    if (qv_window_tiled()) {
        qv_window_tile_apply();
    } else if (!os_window_fullscreen() && !os_window_maximized()) {
        qv_window_resize_points(width, height);
        // A size that changes arrives as a size event, which hands the engine size and ratio together.
        u32 now_w = 0, now_h = 0;
        qv_window_points(&now_w, &now_h);
        if (now_w != width || now_h != height) return;
    }
    qv_window_size_changed();
}

void qv_window_proc(const OsWindowEvent* ev) {
    f32 inverse = 1.0f / qv_window_device_ratio();
    switch (ev->kind) {
        case OS_WINDOW_EVENT_KEY:
            on_key(ev);
            break;
        case OS_WINDOW_EVENT_BUTTON:
            // Presses on a custom title bar never arrive here: the platform layer keeps them.
            qv_frame_push_key(mouse_key(ev->code), ev->down);
            break;
        case OS_WINDOW_EVENT_WHEEL:
            qv_frame_push_wheel(ev->x, ev->y);
            break;
        case OS_WINDOW_EVENT_POINTER:
            g_window.cursor_x = ev->x;
            g_window.cursor_y = ev->y;
            g_window.cursor_known = 1;
            break;
        case OS_WINDOW_EVENT_MOTION:
            // Raw motion is reported for every window; only the focused one takes it.
            if (g_window.focused) qv_add_pointer_motion(ev->x * inverse, ev->y * inverse);
            break;
        case OS_WINDOW_EVENT_CHAR:
            qv_frame_push_char(ev->code);
            break;
        case OS_WINDOW_EVENT_SIZE:
            if (!g_window.minimized) qv_window_size_changed();
            break;
        case OS_WINDOW_EVENT_SHOWN:
            g_window.minimized = !ev->down;
            qv_set_minimized(g_window.minimized);
            if (ev->down) qv_window_size_changed();
            break;
        case OS_WINDOW_EVENT_CLOSE:
            qv_window_placement_save();
            qv_quit();
            break;
        case OS_WINDOW_EVENT_FOCUS:
            on_focus(ev->down);
            break;
        case OS_WINDOW_EVENT_DPI:
            on_dpi(ev->x);
            break;
        case OS_WINDOW_EVENT_EXPOSE:
            qv_redraw();
            break;
        case OS_WINDOW_EVENT_LAYOUT:
            if (qv_running()) qv_key_labels_read();
            break;
        default:
            break;
    }
}

void qv_pump_messages(void) {
    main_thread_only("qv_pump_messages");
    if (!g_window.open) return;
    OsWindowEvent batch[64];
    u32 n;
    while ((n = os_window_poll(batch, QV_ARRAY_COUNT(batch))) > 0)
        for (u32 i = 0; i < n; i++) qv_window_proc(&batch[i]);
}

void qv_window_pointer_update(void) {
    if (!g_window.open || !g_window.focused) return;
    if (os_pointer_locked()) {
        os_pointer_hold();
        return;
    }
    if (!g_window.cursor_known) return;
    f32 inverse = 1.0f / qv_window_device_ratio();
    qv_set_pointer(g_window.cursor_x * inverse, g_window.cursor_y * inverse);
}
