// The compositor's bookkeeping on X and the game slots. See os_compositor.h.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>

#include "os/internal/os_posix.h"
#include "os/internal/os_window_x11.h"
#include "os/os_compositor.h"
#include "os/os_log.h"
#include "os/os_process.h"

// Keeps one process-wide record of the attached window and a fixed table of game slots, each a
// rectangle with two eventfds. Attaching comes first: the slot calls fail or do nothing while no
// window is attached. Callers hold handles, which slot_of checks against the table on each use,
// and slot_release ends a slot for a destroy, a detach or a create that failed halfway. Slot
// changes raise the dirty flag, which a commit or a detach clears; the rectangles are only stored
// here, not sent to the X server.
struct GameSlot {
    i32 in_use;
    u32 generation;  // low 16 bits used; 0 is skipped
    int wake;        // eventfd: the host signals, the child waits
    int notify;      // eventfd: the child signals, the host waits
    i32 x, y;
    u32 width, height;
    i32 visible;
};

// Static storage starts it zeroed: nothing attached, no slot in use. A slot that was never created
// therefore has 0 in wake and notify, which is a valid descriptor number, so in_use must be tested
// before either is touched.
struct Compositor {
    u32 window;
    void* swap_chain;
    i32 attached;
    i32 dirty;
    GameSlot slots[OS_GAME_SLOT_COUNT];
};

static Compositor g_comp;

// Null for a number outside 1 to 8, a free slot or an old generation. Handle 196610 is 3 * 65536 +
// 2: slot 2, valid only while that slot's generation is 3. Whether a window is attached is left to
// the callers to test.
static GameSlot* slot_of(u32 handle) {
    u32 number = handle & 0xFFFF;
    if (number < 1 || number > OS_GAME_SLOT_COUNT) return nullptr;
    GameSlot* s = &g_comp.slots[number - 1];
    return s->in_use && (s->generation & 0xFFFF) == handle >> 16 ? s : nullptr;
}

// The generation stays, so the next create steps past it and old handles stop matching. Negative
// descriptors are skipped because a create that got only one of its two events also ends here.
static void slot_release(GameSlot* s) {
    if (s->wake >= 0) close(s->wake);
    if (s->notify >= 0) close(s->notify);
    s->wake = s->notify = -1;
    s->in_use = 0;
    g_comp.dirty = 1;
}

bool os_compositor_attach(u32 window, void* swap_chain) {
    // A second attach is refused even for the same window, and the first stays in force.
    if (g_comp.attached) {
        QV_LOG_ERROR("os", "compositor: already attached to a window; detach first");
        return false;
    }
    if (!window) return false;
    g_comp.window = window;
    g_comp.swap_chain = swap_chain;
    g_comp.attached = 1;
    g_comp.dirty = 0;
    return true;
}

u32 os_compositor_attached(void) {
    return (u32)g_comp.attached;
}

u32 os_compositor_dirty(void) {
    return (u32)g_comp.dirty;
}

bool os_compositor_commit(void) {
    // The X server shows the window's own contents: a commit only marks the changes as taken.
    g_comp.dirty = 0;
    return true;
}

void os_compositor_detach(void) {
    // Slots still in use lose their events here, so their handles end with the attachment. This
    // must come before the flag is cleared below, since slot_release sets it.
    for (GameSlot& s : g_comp.slots)
        if (s.in_use) slot_release(&s);
    g_comp.window = 0;
    g_comp.swap_chain = nullptr;
    g_comp.attached = 0;
    g_comp.dirty = 0;
}

bool os_compositor_monitor_size(i32* width, i32* height) {
    *width = *height = 0;
    xcb_connection_t* c = g_xwin.conn;
    if (!g_comp.attached || !c) return false;
    xcb_window_t root = g_xwin.screen->root;
    // The geometry reply supplies the size only: its position is relative to the parent window, so
    // the origin in root coordinates comes from the translation. Either reply can be null, and
    // free accepts that.
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, g_comp.window), nullptr);
    xcb_translate_coordinates_reply_t* t =
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, g_comp.window, root, 0, 0), nullptr);
    bool known = g && t;
    i64 cx = known ? t->dst_x + g->width / 2 : 0, cy = known ? t->dst_y + g->height / 2 : 0;
    free(g);
    free(t);
    if (!known) return false;
    // The monitor (RandR CRTC) holding the window's centre, else the nearest one, else the screen.
    i64 best = -1;
    xcb_randr_get_screen_resources_current_reply_t* res =
        xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr);
    if (res) {
        xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res);
        for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(res); i++) {
            xcb_randr_get_crtc_info_reply_t* info =
                xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp), nullptr);
            // A CRTC that is switched off reports a zero size and must not compete as a monitor.
            if (info && info->width && info->height) {
                // How far the centre lies outside the monitor along x, 0 when inside. A monitor at
                // x 0 and 1920 wide ends at column 1919, so a centre at 2000 gives 81.
                i64 dx = cx < info->x                  ? info->x - cx
                         : cx >= info->x + info->width ? cx - (info->x + info->width - 1)
                                                       : 0;
                i64 dy = cy < info->y                   ? info->y - cy
                         : cy >= info->y + info->height ? cy - (info->y + info->height - 1)
                                                        : 0;
                i64 distance = dx * dx + dy * dy;
                // The strict comparison keeps the earlier of two equally near monitors, as when
                // they mirror each other.
                if (best < 0 || distance < best) {
                    best = distance;
                    *width = info->width;
                    *height = info->height;
                }
            }
            free(info);
        }
        free(res);
    }
    if (best < 0) {
        *width = g_xwin.screen->width_in_pixels;
        *height = g_xwin.screen->height_in_pixels;
    }
    return *width > 0 && *height > 0;
}

u32 os_game_slot_create(void) {
    if (!g_comp.attached) {
        QV_LOG_ERROR("os", "os_game_slot_create: no compositor (os_compositor_attach first)");
        return 0;
    }
    u32 number = 0;
    for (u32 i = 0; i < OS_GAME_SLOT_COUNT && !number; i++)
        if (!g_comp.slots[i].in_use) number = i + 1;
    if (!number) {
        QV_LOG_ERROR("os", "os_game_slot_create: all % slots in use", (u32)OS_GAME_SLOT_COUNT);
        return 0;
    }
    GameSlot* s = &g_comp.slots[number - 1];
    // A new generation for each use of the slot; after 65535 the mask gives 0, which becomes 1.
    s->generation = (s->generation + 1) & 0xFFFF;
    if (s->generation == 0) s->generation = 1;
    s->x = s->y = 0;
    s->width = s->height = 0;
    s->visible = 0;
    // Auto-reset events: reading an eventfd takes its count back to zero.
    s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s->notify = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake < 0 || s->notify < 0) {
        QV_LOG_ERROR("os", "os_game_slot_create: CreateEvent failed (%)", (i64)errno);
        slot_release(s);
        return 0;
    }
    // Set only once both events exist, so slot_of never finds a half-made slot.
    s->in_use = 1;
    g_comp.dirty = 1;
    return s->generation * 65536u + number;
}

void os_game_slot_destroy(u32 slot) {
    GameSlot* s = g_comp.attached ? slot_of(slot) : nullptr;
    if (s) slot_release(s);
}

void os_game_slot_set_rect(u32 slot, i32 x, i32 y, u32 width, u32 height, i32 visible) {
    GameSlot* s = g_comp.attached ? slot_of(slot) : nullptr;
    if (!s) {
        QV_LOG_ERROR("os", "os_game_slot_set_rect: no such slot");
        return;
    }
    // An empty rectangle counts as hidden whatever the caller asked. The comparison below uses
    // this effective value, so repeating the same call leaves the dirty flag alone.
    i32 shown = visible && width && height;
    if (s->x == x && s->y == y && s->width == width && s->height == height && s->visible == shown) return;
    s->x = x;
    s->y = y;
    s->width = width;
    s->height = height;
    s->visible = shown;
    g_comp.dirty = 1;
}

bool os_game_slot_rect(u32 slot, i32* x, i32* y, u32* width, u32* height, i32* visible) {
    const GameSlot* s = g_comp.attached ? slot_of(slot) : nullptr;
    if (!s) return false;
    *x = s->x, *y = s->y, *width = s->width, *height = s->height, *visible = s->visible;
    return true;
}

// The three shares: every check of the handle and the child, then "not supported".
static u64 share(const char* name, u32 slot, const OsProcess* child, const char* what) {
    if (!g_comp.attached || !slot_of(slot)) {
        QV_LOG_ERROR("os", "%: %", name, "no such slot");
        return 0;
    }
    if (!child || child->pid <= 0) {
        QV_LOG_ERROR("os", "%: %", name, "no child process");
        return 0;
    }
    QV_LOG_ERROR("os", "%: not supported (% cannot be handed to another process here)", name, what);
    return 0;
}

u64 os_game_slot_share(u32 slot, const OsProcess* child) {
    return share("os_game_slot_share", slot, child, "a GPU surface");
}

u64 os_game_slot_share_notify(u32 slot, const OsProcess* child) {
    return share("os_game_slot_share_notify", slot, child, "an event");
}

u64 os_game_slot_share_wake(u32 slot, const OsProcess* child) {
    return share("os_game_slot_share_wake", slot, child, "an event");
}

bool os_game_slot_wait_notify(u32 slot, f64 timeout_ms) {
    GameSlot* s = g_comp.attached ? slot_of(slot) : nullptr;
    if (!s) return false;
    // Rounding up keeps a short wait from turning into a poll: 0.2 ms becomes 1, 16.5 becomes 17,
    // and 16 stays 16.
    int ms = timeout_ms > 0 ? (int)(timeout_ms + 0.999) : 0;
    pollfd p = {s->notify, POLLIN, 0};
    int r = os_fd_poll(&p, 1, ms);
    if (r < 0) {
        QV_LOG_ERROR("os", "os_game_slot_wait_notify: WaitForSingleObject failed (%)", (i64)errno);
        return false;
    }
    u64 count;
    // The read takes the whole count, so several signals sent before this wait are consumed as
    // one. The descriptor does not block: if the count is already gone, the read fails and the
    // answer is false.
    return r > 0 && read(s->notify, &count, sizeof count) == (ssize_t)sizeof count;
}

void os_game_slot_wake(u32 slot) {
    GameSlot* s = g_comp.attached ? slot_of(slot) : nullptr;
    if (!s) return;
    // An eventfd takes exactly eight bytes and adds them to its count, so wakes that nobody has
    // read yet merge into one.
    u64 one = 1;
    if (write(s->wake, &one, sizeof one) != (ssize_t)sizeof one)
        QV_LOG_ERROR("os", "os_game_slot_wake: SetEvent failed (%)", (i64)errno);
}
