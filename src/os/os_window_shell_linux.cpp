// os_window_shell_linux.cpp: the window's dealings with the window manager: the custom title bar and its hit regions
// (_NET_WM_MOVERESIZE), full screen, maximize and minimize, the work area, pointer lock and the cursor shape.
#include <stdlib.h>
#include <string.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "lib/thread_context.h"
#include "os/internal/os_window_x11.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_window.h"

// The title bar's size where no system metric gives it: a 4-pixel padded border, a 4-pixel frame and
// a 23-pixel caption at 96 DPI.
#define QV_TITLE_BAR_POINTS 31.0f
// The QV_..._POINTS sizes are in points of 1/96 inch. os_window_frame_thickness turns this one
// into pixels.
#define QV_FRAME_POINTS 8.0f
// Depth of the strip along each side that resizes the window.
#define QV_EDGE_POINTS 6.0f
// How far a corner reaches along its two sides. It is larger than the strip's depth so that a
// diagonal resize is easier to catch.
#define QV_CORNER_POINTS 16.0f
// A second caption press within this time and this distance (pixels each way) is a double click.
#define QV_DOUBLE_CLICK_MS 500u
#define QV_DOUBLE_CLICK_PIXELS 2

// _NET_WM_MOVERESIZE directions.
enum {
    // These numbers are fixed by the EWMH and run clockwise from the top left corner; they are
    // sent as they are, so they cannot be reordered.
    MOVERESIZE_TOP_LEFT = 0,
    MOVERESIZE_TOP = 1,
    MOVERESIZE_TOP_RIGHT = 2,
    MOVERESIZE_RIGHT = 3,
    MOVERESIZE_BOTTOM_RIGHT = 4,
    MOVERESIZE_BOTTOM = 5,
    MOVERESIZE_BOTTOM_LEFT = 6,
    MOVERESIZE_LEFT = 7,
    MOVERESIZE_MOVE = 8,
};

// Pixels per point: 1.5 at 144 DPI. Dividing pixels by it gives points.
static f32 ratio(void) {
    return os_window_dpi() / 96.0f;
}

// ---- Window-manager requests ----

// A 32-bit property of the root window, or 0 when absent.
static u32 root_cardinals(const char* name, u32* out, u32 count) {
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        g_xwin.conn,
        xcb_get_property(g_xwin.conn, 0, g_xwin.screen->root, os_window_atom(name), XCB_ATOM_ANY, 0, count), nullptr);
    u32 n = 0;
    // An absent property comes back with format 0, and one of another width cannot be read as
    // 32-bit values; both give a count of 0.
    if (r && r->format == 32) {
        n = (u32)xcb_get_property_value_length(r) / 4;
        // Keeps the copy within the caller's array, which holds count values.
        if (n > count) n = count;
        memcpy(out, xcb_get_property_value(r), n * 4);
    }
    free(r);
    return n;
}

// A window manager that follows the EWMH is running.
static u32 has_window_manager(void) {
    // The property is read anew for each question, so a window manager that starts or ends while
    // the window is open is noticed.
    u32 check = 0;
    return root_cardinals("_NET_SUPPORTING_WM_CHECK", &check, 1) == 1 && check != 0;
}

static void send_to_root(xcb_atom_t type, u32 a, u32 b, u32 c, u32 d, u32 e) {
    const u32 data[5] = {a, b, c, d, e};
    // The EWMH has requests to the window manager sent to the root window with these two masks;
    // the window manager is the client that listens there.
    os_x_client_message(g_xwin.conn, g_xwin.screen->root, g_xwin.window, type, data,
                        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
}

// _NET_WM_STATE: 0 remove, 1 add, 2 toggle.
static void net_wm_state(u32 action, const char* first, const char* second) {
    // The 1 after the two states marks the request as coming from an ordinary application. A
    // second state lets both maximize directions change in one request.
    send_to_root(os_window_atom("_NET_WM_STATE"), action, os_window_atom(first), second ? os_window_atom(second) : 0, 1,
                 0);
}

// _MOTIF_WM_HINTS with decorations on or off.
static void decorations(u32 on) {
    u32 hints[5] = {2, 0, on, 0, 0};  // flags: decorations
    // This property uses the same atom for its name and its type.
    xcb_atom_t atom = os_window_atom("_MOTIF_WM_HINTS");
    xcb_change_property(g_xwin.conn, XCB_PROP_MODE_REPLACE, g_xwin.window, atom, atom, 32, 5, hints);
    xcb_flush(g_xwin.conn);
}

// Position on the screen and size of the client area, as x, y, width, height; the window manager's
// frame is not included.
static void window_rect(i32 out[4]) {
    os_window_position(&out[0], &out[1]);
    out[2] = (i32)g_xwin.width;
    out[3] = (i32)g_xwin.height;
}

void os_window_place(const i32 rect[4]) {
    // Sides of 0 or less become 1 before the minimum size is applied, because the cast would turn
    // a negative side into a huge one.
    u32 v[4] = {(u32)rect[0], (u32)rect[1], (u32)(rect[2] > 0 ? rect[2] : 1), (u32)(rect[3] > 0 ? rect[3] : 1)};
    os_window_keep_min_size(&v[2], &v[3]);
    xcb_configure_window(g_xwin.conn, g_xwin.window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         v);
    xcb_flush(g_xwin.conn);
}

void os_window_work_area(i32 out[4]) {
    // Starts from the whole screen as the answer of last resort. The window manager's work area
    // replaces it, or else the primary output's rectangle.
    out[0] = out[1] = 0;
    out[2] = g_xwin.screen ? g_xwin.screen->width_in_pixels : 0;
    out[3] = g_xwin.screen ? g_xwin.screen->height_in_pixels : 0;
    if (!g_xwin.conn) return;
    u32 area[4];
    // The property lists x, y, width and height for each desktop; the four values read here are
    // the first desktop's. An area with an empty side is ignored.
    if (root_cardinals("_NET_WORKAREA", area, 4) == 4 && area[2] && area[3]) {
        for (u32 i = 0; i < 4; i++) out[i] = (i32)area[i];
        return;
    }
    xcb_randr_get_output_primary_reply_t* p = xcb_randr_get_output_primary_reply(
        g_xwin.conn, xcb_randr_get_output_primary(g_xwin.conn, g_xwin.screen->root), nullptr);
    xcb_randr_output_t output = p ? p->output : 0;
    free(p);
    if (!output) return;
    xcb_randr_get_output_info_reply_t* info = xcb_randr_get_output_info_reply(
        g_xwin.conn, xcb_randr_get_output_info(g_xwin.conn, output, XCB_CURRENT_TIME), nullptr);
    if (info && info->crtc) {
        xcb_randr_get_crtc_info_reply_t* crtc = xcb_randr_get_crtc_info_reply(
            g_xwin.conn, xcb_randr_get_crtc_info(g_xwin.conn, info->crtc, XCB_CURRENT_TIME), nullptr);
        // A crtc that is switched off has no size; the whole-screen values then stay.
        if (crtc && crtc->width && crtc->height) {
            out[0] = crtc->x, out[1] = crtc->y, out[2] = crtc->width, out[3] = crtc->height;
        }
        free(crtc);
    }
    free(info);
}

static bool rects_overlap(const i32 a[4], i64 x, i64 y, i64 width, i64 height) {
    // Rectangles that merely touch do not overlap: one from 0 to 100 and one starting at 100 fail
    // the test 100 < 100. The sums are 64-bit, so extreme coordinates cannot overflow.
    return (i64)a[0] < x + width && x < (i64)a[0] + a[2] && (i64)a[1] < y + height && y < (i64)a[1] + a[3];
}

// Tells whether some part of rect would be visible, for instance before a window is put back where
// it was. Stops at the first monitor that overlaps.
u32 os_window_rect_on_monitor(const i32 rect[4]) {
    xcb_connection_t* c = g_xwin.conn;
    if (!c || !g_xwin.screen) return 0;
    u32 on = 0, monitors = 0;
    xcb_randr_get_screen_resources_current_reply_t* res = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, g_xwin.screen->root), nullptr);
    if (res) {
        xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res);
        for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(res) && !on; i++) {
            xcb_randr_get_crtc_info_reply_t* info =
                xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp), nullptr);
            // Crtcs without a size drive no monitor and are not counted.
            if (info && info->width && info->height) {
                monitors++;
                on = rects_overlap(rect, info->x, info->y, info->width, info->height);
            }
            free(info);
        }
        free(res);
    }
    // Without a single active crtc in RandR's answer, the whole X screen stands in for the
    // monitor.
    if (!monitors) on = rects_overlap(rect, 0, 0, g_xwin.screen->width_in_pixels, g_xwin.screen->height_in_pixels);
    return on;
}

void os_window_frame_extents(i32 out[4]) {
    memset(out, 0, 4 * sizeof(i32));
    if (!g_xwin.conn) return;
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        g_xwin.conn,
        xcb_get_property(g_xwin.conn, 0, g_xwin.window, os_window_atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4),
        nullptr);
    // The four values are left, right, top and bottom. Anything other than four 32-bit values
    // leaves the zeroes, which mean no frame.
    if (r && r->format == 32 && xcb_get_property_value_length(r) == 16)
        for (u32 i = 0; i < 4; i++) out[i] = (i32)((const u32*)xcb_get_property_value(r))[i];
    free(r);
}

// ---- Full screen, maximize, minimize ----

u32 os_window_fullscreen(void) {
    return g_xwin.fullscreen;
}

u32 os_window_maximized(void) {
    return g_xwin.maximized;
}

void os_window_set_fullscreen(u32 on) {
    // Reduced to 0 or 1, since it is compared with the stored flag and also sent as the remove or
    // add action.
    on = on ? 1 : 0;
    if (!g_xwin.conn || on == g_xwin.fullscreen) return;
    // An embedded window does not resize itself here: the flag is set and the host is asked to do
    // the rest.
    if (g_xwin.embedded) {
        g_xwin.fullscreen = on;
        if (g_xwin.host_request) g_xwin.host_request(OS_WINDOW_HOST_FULLSCREEN, on);
        return;
    }
    // The normal rectangle has to be saved before the window changes. If the window is maximized,
    // restore_rect already holds it and must not be overwritten with the maximized one.
    if (on && !g_xwin.maximized) window_rect(g_xwin.restore_rect);
    if (has_window_manager()) {
        net_wm_state(on, "_NET_WM_STATE_FULLSCREEN", nullptr);
    } else if (on) {
        // No window manager: the window covers the screen itself, undecorated, and goes back after.
        i32 screen[4] = {0, 0, g_xwin.screen->width_in_pixels, g_xwin.screen->height_in_pixels};
        os_window_place(screen);
    } else {
        os_window_place(g_xwin.restore_rect);
    }
    g_xwin.fullscreen = on;
    if (on) {
        // Decorations are off in full screen whatever the title mode; on the way out they come
        // back if the title bar is the system's (mode 0).
        decorations(0);
    } else if (g_xwin.title_mode == 0) {
        decorations(1);
    }
    os_window_push(OS_WINDOW_EVENT_SIZE, g_xwin.width, g_xwin.height, 0, 0);  // the insets follow the mode
}

void os_window_toggle_maximize(void) {
    if (!g_xwin.conn) return;
    u32 on = !g_xwin.maximized;
    // In full screen the current rectangle is the screen's, so the saved one is kept.
    if (on && !g_xwin.fullscreen) window_rect(g_xwin.restore_rect);
    if (has_window_manager()) {
        net_wm_state(on, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
    } else if (on) {
        i32 area[4];
        // With no window manager to do it, the window is laid over the work area, and restore_rect
        // brings it back.
        os_window_work_area(area);
        os_window_place(area);
    } else {
        os_window_place(g_xwin.restore_rect);
    }
    g_xwin.maximized = on;
}

// Gives the rectangle the window returns to, so that a caller storing the placement does not store
// the full-screen or maximized one.
void os_window_normal_rect(i32 out[4]) {
    if (g_xwin.fullscreen || g_xwin.maximized)
        memcpy(out, g_xwin.restore_rect, 4 * sizeof(i32));
    else
        window_rect(out);
}

void os_window_minimize(void) {
    if (!g_xwin.conn) return;
    // ICCCM: the window manager iconifies on WM_CHANGE_STATE with IconicState (3). Without one a
    // window cannot be iconified, and the request changes nothing.
    send_to_root(os_window_atom("WM_CHANGE_STATE"), 3, 0, 0, 0, 0);
}

// ---- Title bar ----

u32 os_window_region_hit(f32 x, f32 y, f32 w, f32 h, u32 edge_flags, const QvHitRegion* regions, u32 count) {
    // Written as a negated test so that a NaN coordinate, for which each comparison is false, also
    // counts as client area.
    if (!(x >= 0 && x < w && y >= 0 && y < h)) return QV_HIT_CLIENT;
    u32 top = (edge_flags & QV_HIT_EDGE_TOP) && y < QV_EDGE_POINTS;
    u32 bottom = (edge_flags & QV_HIT_EDGE_BOTTOM) && y >= h - QV_EDGE_POINTS;
    u32 left = (edge_flags & QV_HIT_EDGE_LEFT) && x < QV_EDGE_POINTS;
    u32 right = (edge_flags & QV_HIT_EDGE_RIGHT) && x >= w - QV_EDGE_POINTS;
    // Once a point lies on one edge, the neighbouring edge is tested with the longer corner reach.
    // Point (10, 3) is on the top edge and 10 is not below 6, but it is below 16, so the result is
    // the top left corner.
    if (top || bottom) {
        left = left || ((edge_flags & QV_HIT_EDGE_LEFT) && x < QV_CORNER_POINTS);
        right = right || ((edge_flags & QV_HIT_EDGE_RIGHT) && x >= w - QV_CORNER_POINTS);
    } else if (left || right) {
        top = (edge_flags & QV_HIT_EDGE_TOP) && y < QV_CORNER_POINTS;
        bottom = (edge_flags & QV_HIT_EDGE_BOTTOM) && y >= h - QV_CORNER_POINTS;
    }
    if (top && left) return QV_HIT_TOP_LEFT;
    if (top && right) return QV_HIT_TOP_RIGHT;
    if (bottom && left) return QV_HIT_BOTTOM_LEFT;
    if (bottom && right) return QV_HIT_BOTTOM_RIGHT;
    if (top) return QV_HIT_TOP;
    if (bottom) return QV_HIT_BOTTOM;
    if (left) return QV_HIT_LEFT;
    if (right) return QV_HIT_RIGHT;
    // Goes from the last region to the first, so of overlapping regions the later one wins. The
    // form of the loop also ends at once for a count of 0.
    for (u32 i = count; i-- > 0;) {
        const QvHitRegion* r = &regions[i];
        if (x >= r->x && x < r->x + r->width && y >= r->y && y < r->y + r->height) return r->hit;
    }
    return QV_HIT_CLIENT;
}

// Full screen switches the custom title bar off without changing title_mode, so it returns when
// full screen ends.
u32 os_window_custom_title(void) {
    return g_xwin.conn && g_xwin.title_mode == 1 && !g_xwin.fullscreen;
}

f32 os_window_title_bar_height(void) {
    return QV_TITLE_BAR_POINTS;
}

i32 os_window_frame_thickness(void) {
    // In whole pixels, cut down: 8 points are 8 pixels at 96 DPI and 12 at 144.
    return (i32)(QV_FRAME_POINTS * ratio());
}

void os_window_set_title_bar_mode(u32 mode) {
    QV_ASSERTF(is_main_thread(), "is_main_thread()");
    if (mode == g_xwin.title_mode) return;
    g_xwin.title_mode = mode;
    if (!g_xwin.conn) return;
    // In full screen the decorations stay off; os_window_set_fullscreen looks at title_mode when
    // it leaves that mode.
    if (!g_xwin.fullscreen) decorations(mode == 0);
    // The size is unchanged, but the event makes the program lay itself out again for the new
    // title bar.
    os_window_push(OS_WINDOW_EVENT_SIZE, g_xwin.width, g_xwin.height, 0, 0);
}

// The values are matched to the fields by position, so their order here must follow the struct's.
void os_window_title_bar_state(QvTitleBarState* out) {
    *out = {g_xwin.title_mode,
            os_window_custom_title(),
            os_window_title_bar_height(),
            1,
            1,
            g_xwin.maximized,
            g_xwin.fullscreen,
            g_xwin.focused,
            g_xwin.title,
            0,
            0,
            0,
            0,
            0};
}

void os_window_set_hit_regions(const QvHitRegion* regions, u32 count) {
    // Regions past the limit are dropped from the end of the list, which is the end that wins in
    // os_window_region_hit.
    if (count > QV_HIT_REGION_MAX) count = QV_HIT_REGION_MAX;
    memcpy(g_xwin.regions, regions, count * sizeof(QvHitRegion));
    g_xwin.region_count = count;
}

u32 os_window_hit_regions(QvHitRegion* out, u32 capacity) {
    u32 n = g_xwin.region_count < capacity ? g_xwin.region_count : capacity;
    memcpy(out, g_xwin.regions, n * sizeof(QvHitRegion));
    // Returns the number stored and not the number copied; a result above capacity tells the
    // caller that out was too small.
    return g_xwin.region_count;
}

// The hit code of a client point in pixels while the custom title bar is active.
static u32 title_hit(f32 px, f32 py) {
    f32 r = ratio();
    // A maximized window has no resize edges, so its regions reach up to the border of the screen.
    u32 edges =
        g_xwin.maximized ? 0u : (u32)(QV_HIT_EDGE_TOP | QV_HIT_EDGE_BOTTOM | QV_HIT_EDGE_LEFT | QV_HIT_EDGE_RIGHT);
    // Pixels become points here, the unit of the regions. At 144 DPI pixel (300, 30) is tested as
    // point (200, 20).
    return os_window_region_hit(px / r, py / r, (f32)g_xwin.width / r, (f32)g_xwin.height / r, edges, g_xwin.regions,
                                g_xwin.region_count);
}

u32 os_window_over_title(void) {
    if (!os_window_custom_title()) return 0;
    xcb_query_pointer_reply_t* q =
        xcb_query_pointer_reply(g_xwin.conn, xcb_query_pointer(g_xwin.conn, g_xwin.window), nullptr);
    // Asks the server where the pointer is now instead of using the last event. Off the window's
    // screen the coordinates mean nothing, hence same_screen.
    u32 over = q && q->same_screen && title_hit(q->win_x, q->win_y) != QV_HIT_CLIENT;
    free(q);
    return over;
}

static u32 moveresize_direction(u32 hit) {
    switch (hit) {
        case QV_HIT_TOP:
            return MOVERESIZE_TOP;
        case QV_HIT_BOTTOM:
            return MOVERESIZE_BOTTOM;
        case QV_HIT_RIGHT:
            return MOVERESIZE_RIGHT;
        case QV_HIT_LEFT:
            return MOVERESIZE_LEFT;
        case QV_HIT_TOP_RIGHT:
            return MOVERESIZE_TOP_RIGHT;
        case QV_HIT_TOP_LEFT:
            return MOVERESIZE_TOP_LEFT;
        case QV_HIT_BOTTOM_RIGHT:
            return MOVERESIZE_BOTTOM_RIGHT;
        case QV_HIT_BOTTOM_LEFT:
            return MOVERESIZE_BOTTOM_LEFT;
        default:
            // The caption has no direction of its own, so it and other hits that are not edges
            // move the window.
            return MOVERESIZE_MOVE;
    }
}

// 1 when this left press on the caption completes a double click (a third press starts anew).
static u32 caption_double_click(const xcb_button_press_event_t* ev) {
    // The difference is unsigned, so it stays right when the server's millisecond clock wraps
    // around. Presses at 1000 and 1400 are 400 ms apart and count if the pointer moved by at most
    // 2 pixels each way.
    u32 is_double = g_xwin.caption_clicked && (u32)(ev->time - g_xwin.caption_time) <= QV_DOUBLE_CLICK_MS &&
                    abs(ev->root_x - g_xwin.caption_x) <= QV_DOUBLE_CLICK_PIXELS &&
                    abs(ev->root_y - g_xwin.caption_y) <= QV_DOUBLE_CLICK_PIXELS;
    // A completed double click clears the mark; otherwise this press becomes the first of a
    // possible pair.
    g_xwin.caption_clicked = !is_double;
    g_xwin.caption_time = ev->time;
    g_xwin.caption_x = ev->root_x;
    g_xwin.caption_y = ev->root_y;
    return is_double;
}

// Returns 1 when the title bar takes the event, and os_window_handle then reports nothing. Wheel
// buttons, from 4 up, are passed on.
u32 os_window_title_button(const xcb_button_press_event_t* ev, u32 down) {
    if (ev->detail < 1 || ev->detail > 3) return 0;
    u32 bit = 1u << ev->detail;
    if (!down) {
        // A release follows its press: the program gets it exactly when it got the press, wherever
        // the pointer has moved since.
        if (!(g_xwin.swallowed & bit)) return 0;
        g_xwin.swallowed &= ~bit;
        // A caption button acts when the release is over the button that was pressed.
        u32 pressed = g_xwin.pressed;
        g_xwin.pressed = 0;
        if (pressed && os_window_custom_title() && title_hit(ev->event_x, ev->event_y) == pressed) {
            if (pressed == QV_HIT_MINIMIZE) os_window_minimize();
            if (pressed == QV_HIT_MAXIMIZE) os_window_toggle_maximize();
            if (pressed == QV_HIT_CLOSE) os_window_push(OS_WINDOW_EVENT_CLOSE, 0, 0, 0, 0);
        }
        return 1;
    }
    // A new press of buttons 1 to 3 calls off a caption button that is still waiting for its
    // release.
    g_xwin.pressed = 0;
    if (!os_window_custom_title()) return 0;
    u32 hit = title_hit(ev->event_x, ev->event_y);
    if (hit == QV_HIT_CLIENT) {
        // After a move or resize by the window manager the release may not arrive here, which
        // leaves the bit set. Clearing it makes sure that this press's release reaches the
        // program.
        g_xwin.swallowed &= ~bit;
        // A press in the client area between two caption presses keeps them from counting as a
        // double click.
        g_xwin.caption_clicked = 0;
        return 0;
    }
    g_xwin.swallowed |= bit;
    // The order of the conditions matters: caption_double_click records the press, so it must run
    // for left presses on the caption alone.
    u32 double_click = ev->detail == 1 && hit == QV_HIT_CAPTION && caption_double_click(ev);
    if (hit != QV_HIT_CAPTION) g_xwin.caption_clicked = 0;
    if (hit == QV_HIT_MINIMIZE || hit == QV_HIT_MAXIMIZE || hit == QV_HIT_CLOSE) {
        // Nothing happens yet; the release branch acts if the pointer is still over the same
        // button.
        g_xwin.pressed = hit;
    } else if (double_click) {
        os_window_toggle_maximize();
    } else if (ev->detail == 1) {
        // The window manager moves or resizes from here; it needs the pointer ungrabbed.
        xcb_ungrab_pointer(g_xwin.conn, XCB_CURRENT_TIME);
        // Root coordinates tell the window manager where the drag starts. The last two values are
        // the mouse button, 1, and the mark of an ordinary application.
        send_to_root(os_window_atom("_NET_WM_MOVERESIZE"), (u32)ev->root_x, (u32)ev->root_y, moveresize_direction(hit),
                     1, 1);
    }
    return 1;
}

// ---- Pointer lock and cursor ----

static xcb_cursor_t blank_cursor(void) {
    // Made on first use and kept until os_window_shell_close, so locking again creates nothing
    // new.
    if (g_xwin.blank_cursor) return g_xwin.blank_cursor;
    xcb_pixmap_t pixmap = xcb_generate_id(g_xwin.conn);
    xcb_create_pixmap(g_xwin.conn, 1, pixmap, g_xwin.window, 1, 1);
    g_xwin.blank_cursor = xcb_generate_id(g_xwin.conn);
    xcb_create_cursor(g_xwin.conn, g_xwin.blank_cursor, pixmap, pixmap, 0, 0, 0, 0, 0, 0, 0, 0);
    // The server lets the pixmap go as soon as the cursor exists, so it need not be kept.
    xcb_free_pixmap(g_xwin.conn, pixmap);
    return g_xwin.blank_cursor;
}

// The cursor font's glyph for each shape.
static const u16 cursor_glyphs[] = {68, 152, 60, 116, 108, 12, 14, 52, 0, 34};

// Sets the cursor shown over the window; XCB_NONE gives the parent window's cursor back.
static void apply_cursor(xcb_cursor_t cursor) {
    xcb_change_window_attributes(g_xwin.conn, g_xwin.window, XCB_CW_CURSOR, &cursor);
    xcb_flush(g_xwin.conn);
}

void os_window_set_cursor(i32 shape) {
    // An unknown shape is ignored and the present cursor stays.
    if (shape < 0 || shape >= (i32)QV_ARRAY_COUNT(cursor_glyphs)) return;
    g_xwin.cursor_shape = shape;
    if (!g_xwin.conn) return;
    // The server keeps a cursor alive while a window still shows it, so the old one can be freed
    // before the new one is set.
    if (g_xwin.shape_cursor) xcb_free_cursor(g_xwin.conn, g_xwin.shape_cursor);
    xcb_font_t font = xcb_generate_id(g_xwin.conn);
    xcb_open_font(g_xwin.conn, font, 6, "cursor");
    g_xwin.shape_cursor = xcb_generate_id(g_xwin.conn);
    u16 glyph = cursor_glyphs[shape];
    // In the cursor font each shape is followed by its mask, hence glyph + 1: shape 0 uses glyph
    // 68 with mask 69. The colours are black for the shape and white around it.
    xcb_create_glyph_cursor(g_xwin.conn, g_xwin.shape_cursor, font, font, glyph, (u16)(glyph + 1), 0, 0, 0, 0xffff,
                            0xffff, 0xffff);
    xcb_close_font(g_xwin.conn, font);
    // During a pointer lock the blank cursor stays; os_pointer_lock puts this one on when the lock
    // ends.
    if (!g_xwin.locked) apply_cursor(g_xwin.shape_cursor);
}

// Gives the pointer in points relative to the window. Returns 0 and leaves x and y alone while the
// pointer is locked, since it is then held at the centre.
u32 os_pointer_position(f32* x, f32* y) {
    if (!g_xwin.conn || g_xwin.locked) return 0;
    xcb_query_pointer_reply_t* q =
        xcb_query_pointer_reply(g_xwin.conn, xcb_query_pointer(g_xwin.conn, g_xwin.window), nullptr);
    u32 ok = q && q->same_screen;
    if (ok) {
        f32 r = ratio();
        *x = (f32)q->win_x / r;
        *y = (f32)q->win_y / r;
    }
    free(q);
    return ok;
}

u32 os_screen_to_points(u32 packed, f32* x, f32* y) {
    if (!g_xwin.conn) return 0;
    // Each half is a signed 16-bit coordinate, x in the low one. 0x0032FFF6 is x = -10, y = 50;
    // the sign matters for positions left of or above the origin.
    i16 sx = (i16)(packed & 0xFFFF), sy = (i16)(packed >> 16);
    xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
        g_xwin.conn, xcb_translate_coordinates(g_xwin.conn, g_xwin.screen->root, g_xwin.window, sx, sy), nullptr);
    if (!t) return 0;
    f32 r = ratio();
    if (!(r > 0)) r = 1;
    *x = (f32)t->dst_x / r;
    *y = (f32)t->dst_y / r;
    free(t);
    return 1;
}

u32 os_pointer_locked(void) {
    return g_xwin.locked;
}

// Puts a locked pointer back at the centre, so that it does not run into the window's border. For
// an embedded window the pointer is the host's affair.
void os_pointer_hold(void) {
    if (!g_xwin.conn || !g_xwin.locked || g_xwin.embedded) return;
    xcb_query_pointer_reply_t* q =
        xcb_query_pointer_reply(g_xwin.conn, xcb_query_pointer(g_xwin.conn, g_xwin.window), nullptr);
    i16 cx = (i16)(g_xwin.width / 2), cy = (i16)(g_xwin.height / 2);
    // Warps when the pointer has left the centre, (400, 300) in a window of 800 by 600; a resting
    // pointer causes no warp.
    if (q && (q->win_x != cx || q->win_y != cy)) {
        xcb_warp_pointer(g_xwin.conn, XCB_NONE, g_xwin.window, 0, 0, 0, 0, cx, cy);
        xcb_flush(g_xwin.conn);
    }
    free(q);
}

void os_pointer_lock(u32 on) {
    on = on ? 1 : 0;
    if (on == g_xwin.locked || !g_xwin.conn) return;
    // The host does the locking; the flag makes os_pointer_locked and os_pointer_position answer
    // accordingly.
    if (g_xwin.embedded) {
        g_xwin.locked = on;
        if (g_xwin.host_request) g_xwin.host_request(OS_WINDOW_HOST_POINTER_LOCK, on);
        return;
    }
    if (on) {
        u16 mask = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION;
        // The grab also confines the pointer to the window. It can fail, for instance while
        // another client has its own grab, so the status decides whether the lock holds.
        xcb_grab_pointer_reply_t* g = xcb_grab_pointer_reply(
            g_xwin.conn,
            xcb_grab_pointer(g_xwin.conn, 1, g_xwin.window, mask, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                             g_xwin.window, blank_cursor(), XCB_CURRENT_TIME),
            nullptr);
        u32 ok = g && g->status == XCB_GRAB_STATUS_SUCCESS;
        free(g);
        if (!ok) {
            QV_LOG_WARN("os", "pointer lock: another client holds the pointer; not locked");
            // locked stays 0 here, so a caller can find out through os_pointer_locked and try
            // again.
            return;
        }
        apply_cursor(blank_cursor());
        g_xwin.locked = 1;
        // Must come after the flag is set, because os_pointer_hold returns at once for an unlocked
        // pointer.
        os_pointer_hold();
    } else {
        xcb_ungrab_pointer(g_xwin.conn, XCB_CURRENT_TIME);
        // Uses the cursor chosen last, even if it was chosen during the lock. If none was chosen,
        // the parent's cursor shows.
        apply_cursor(g_xwin.shape_cursor ? g_xwin.shape_cursor : (xcb_cursor_t)XCB_NONE);
        g_xwin.locked = 0;
    }
}

// Needs the connection still open. The handles are not cleared here; os_window_close zeroes g_xwin
// afterwards.
void os_window_shell_close(void) {
    if (g_xwin.locked) xcb_ungrab_pointer(g_xwin.conn, XCB_CURRENT_TIME);
    if (g_xwin.blank_cursor) xcb_free_cursor(g_xwin.conn, g_xwin.blank_cursor);
    if (g_xwin.shape_cursor) xcb_free_cursor(g_xwin.conn, g_xwin.shape_cursor);
}
