// Desktop notifications over the session bus with sd-bus, on a delivery thread. See os_notify.h.
#include <errno.h>
#include <string.h>
#include <systemd/sd-bus.h>

#include "lib/fmt.h"
#include "lib/memory.h"
#include "os/internal/os_bus.h"
#include "os/os_env.h"
#include "os/os_log.h"
#include "os/os_notify.h"
#include "os/os_thread.h"

static const char BUS_NAME[] = "org.freedesktop.Notifications";
static const char OBJECT_PATH[] = "/org/freedesktop/Notifications";

struct NotifyState {
    OsThread thread;  // held from a successful begin until os_notify took the outcome
    Arena* arena;     // "os: notify": the texts below, reset by every begin
    const char* app_id;
    const char* app_name;
    const char* icon;
    const char* title;
    const char* body;
    // Written by the delivery thread, read after it has ended.
    i32 delivered;
    const char* step;
    i32 code;  // errno value of the failed step
};

static NotifyState g_notify;

// The texts' arena reserves 1 MiB; what one notification keeps there (its texts and the escaped
// body) stays well inside it, with room for the allocator's own bookkeeping. Running out of the
// arena would end the process.
static const u64 k_texts_max = QV_KB(512);

// What byte c becomes in markup: its entity, or itself (in `one`).
static const char* escape_piece(char c, char one[2]) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&quot;";
        default:
            one[0] = c, one[1] = 0;
            return one;
    }
}

u32 os_notify_escape(const char* text, char* out, u32 capacity) {
    u32 n = 0;
    for (const char* p = text; *p; p++) {
        char one[2];
        const char* piece = escape_piece(*p, one);
        u32 len = cstr_len(piece);
        if (n + len + 1 > capacity) return 0;
        memcpy(out + n, piece, len);
        n += len;
    }
    if (capacity) out[n] = 0;
    return n;
}

// Bytes the body takes once escaped, terminator included.
static u64 escaped_size(const char* text) {
    u64 n = 1;
    char one[2];
    for (const char* p = text; *p; p++) n += cstr_len(escape_piece(*p, one));
    return n;
}

static bool fail(const char* step, int r) {
    g_notify.step = step;
    g_notify.code = r < 0 ? -r : r;
    return false;
}

// True when the server reads markup in the body.
static bool server_reads_markup(sd_bus* bus, bool* markup) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = os_bus_call_method(bus, BUS_NAME, OBJECT_PATH, BUS_NAME, "GetCapabilities", &error, &reply, "");
    sd_bus_error_free(&error);
    if (r < 0) return fail("GetCapabilities", r);
    *markup = false;
    if ((r = sd_bus_message_enter_container(reply, 'a', "s")) < 0) {
        sd_bus_message_unref(reply);
        return fail("GetCapabilities", r);
    }
    const char* capability;
    while ((r = sd_bus_message_read(reply, "s", &capability)) > 0)
        if (cstr_eq(capability, "body-markup")) *markup = true;
    sd_bus_message_unref(reply);
    return r < 0 ? fail("GetCapabilities", r) : true;
}

static bool deliver(sd_bus* bus) {
    const NotifyState& s = g_notify;
    bool markup = false;
    if (!server_reads_markup(bus, &markup)) return false;
    const char* body = s.body ? s.body : "";
    if (markup && body[0]) {
        u32 capacity = (u32)escaped_size(body);
        char* escaped = (char*)arena_push(s.arena, capacity, 1, 0);
        os_notify_escape(body, escaped, capacity);
        body = escaped;
    }
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, BUS_NAME, OBJECT_PATH, BUS_NAME, "Notify");
    // Notify(app_name s, replaces_id u, app_icon s, summary s, body s, actions as, hints a{sv},
    // expire_timeout i): a new notification, no actions, the server's own timeout.
    if (r >= 0) r = sd_bus_message_append(m, "susssas", s.app_name, 0u, s.icon ? s.icon : "", s.title, body, 0);
    if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 1, "desktop-entry", "s", s.app_id);
    if (r >= 0) r = sd_bus_message_append(m, "i", -1);
    if (r < 0) {
        sd_bus_message_unref(m);
        return fail("building the Notify call", r);
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = os_bus_call(bus, m, 0, &error, &reply);
    sd_bus_message_unref(m);
    u32 id = 0;
    if (r >= 0) r = sd_bus_message_read(reply, "u", &id);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return r < 0 ? fail("Notify", r) : true;
}

static void delivery_thread(void*) {
    os_thread_set_name_current("qv-notify");
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0)
        fail("connecting to the session bus", r);
    else
        g_notify.delivered = deliver(bus);
    sd_bus_flush_close_unref(bus);
}

// A copy of an optional text in the arena; null when absent or empty.
static const char* keep(const char* text) {
    if (!text || !text[0]) return nullptr;
    u32 n = cstr_len(text);
    char* copy = (char*)arena_push(g_notify.arena, n + 1, 1, 0);
    memcpy(copy, text, n + 1);
    return copy;
}

static bool valid(const char* text) {
    return !text || os_utf8_valid(text, cstr_len(text));
}

bool os_notify_begin(const OsNotifyDesc* desc) {
    if (g_notify.thread) {
        QV_LOG_ERROR("os", "os_notify_begin: a notification is still being delivered");
        return false;
    }
    if (!desc || !desc->app_id || !desc->app_id[0] || !desc->app_name || !desc->app_name[0] || !desc->title ||
        !desc->title[0]) {
        QV_LOG_ERROR("os", "os_notify_begin: app_id, app_name and title are required");
        return false;
    }
    if (!valid(desc->app_id) || !valid(desc->app_name) || !valid(desc->title) || !valid(desc->body) ||
        !valid(desc->icon)) {
        QV_LOG_ERROR("os", "os_notify_begin: text is not valid UTF-8");
        return false;
    }
    const char* const texts[] = {desc->app_id, desc->app_name, desc->title, desc->icon, desc->body};
    u64 size = 0;
    for (const char* text : texts)
        if (text) size += cstr_len(text) + 1;
    if (desc->body) size += escaped_size(desc->body);
    if (size > k_texts_max) {
        QV_LOG_ERROR("os", "os_notify_begin: the texts are too long (% bytes, at most %)", size, k_texts_max);
        return false;
    }
    if (!g_notify.arena) {
        g_notify.arena = arena_create(QV_MB(1), QV_KB(64), __FILE__, __LINE__);
        if (!g_notify.arena) return false;
        arena_set_name(g_notify.arena, "os: notify");
    }
    arena_reset(g_notify.arena);
    g_notify.app_id = keep(desc->app_id);
    g_notify.app_name = keep(desc->app_name);
    g_notify.title = keep(desc->title);
    g_notify.icon = keep(desc->icon);
    g_notify.body = keep(desc->body);
    g_notify.delivered = 0;
    g_notify.step = nullptr;
    g_notify.code = 0;
    g_notify.thread = os_thread_create(delivery_thread, nullptr);
    if (!g_notify.thread) {
        QV_LOG_ERROR("os", "os_notify_begin: could not start the delivery thread (%)", (i64)errno);
        return false;
    }
    return true;
}

i32 os_notify(void) {
    if (!g_notify.thread) return OS_NOTIFY_NONE;
    if (!os_thread_join(g_notify.thread, 1)) return OS_NOTIFY_DELIVERING;  // below a millisecond: a poll
    g_notify.thread = nullptr;
    if (g_notify.delivered) return OS_NOTIFY_DELIVERED;
    QV_LOG_ERROR("os", "os_notify: % failed (hr %)", g_notify.step ? g_notify.step : "delivery",
                 fmt_arg_hex((u64)(u32)g_notify.code));
    return OS_NOTIFY_FAILED;
}
