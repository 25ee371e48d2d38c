// qv_embed.cpp: the embedding channel's handshake, messages both ways, queue, pause, hidden sleep and per-frame steps.
#include "entrypoint/qv_embed.h"

#include <string.h>

#include <bit>

#include "app/app.h"
#include "app/engine_state.h"
#include "engine/gpu/gpu.h"
#include "entrypoint/qv_screenshot.h"
#include "entrypoint/qv_window.h"
#include "lib/embed_codec.h"
#include "lib/thread_context.h"
#include "os/os_audio.h"
#include "os/os_env.h"
#include "os/os_event.h"
#include "os/os_file.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_pipe.h"
#include "os/os_time.h"
#include "os/os_window.h"

// How long one wait lasts at most: a quit from a signal is seen within it.
#define QV_EMBED_WAIT_SLICE_MS 250u
#define QV_EMBED_PIPE_VALUE_MAX 32u

struct EmbedAck {
    u32 width, height;
    f32 x, y;
};

struct EmbedState {
    EmbedReader reader;
    EmbedWriter writer;
    u8 receive[QV_EMBED_RECEIVE_BYTES];
    u8 send[QV_EMBED_SEND_BYTES];
    OsHandle pipe;
    u64 surface;  // the X window of the editor's view
    u32 closed, embedded;
    u32 width, height;  // pixels
    f32 scale;
    f32 offset_x, offset_y;  // pixels inside the editor's view
    u32 max_width, max_height;
    u32 editor_focus;
    u32 app_focus;  // what the application was last told
    u32 paused, first_paused_pending, resumed, hidden;
    OsHandle wake, notify;
    u32 warned_no_wake;
    char shot_path[QV_EMBED_PATH_BYTES];
    u32 shot_pending;
    u32 first_present_sent;
    u64 last_present;
    u32 ack_armed, ack_pending;
    EmbedAck ack;
    u32 cursor_sent;  // 1 + the last shape sent, 0 before any
};

static EmbedState g_embed;

static void send_kind(u32 kind, u32 a, u32 b, u64 c, f32 x, f32 y, const u8* text, u32 text_length) {
    EmbedMessage m = {kind, a, b, c, std::bit_cast<u32>(x), std::bit_cast<u32>(y), text, text_length};
    qv_embed_send(&m);
}

static void close_channel(void) {
    g_embed.closed = 1;
    qv_quit();
}

u64 qv_embed_surface(void) {
    return g_embed.surface;
}

void qv_embed_view(u32* width, u32* height, f32* scale) {
    *width = g_embed.width;
    *height = g_embed.height;
    *scale = g_embed.scale;
}

// ---- Sending ----

void qv_embed_send(const EmbedMessage* m) {
    if (g_embed.closed) return;
    if (embed_writer_put(&g_embed.writer, m)) return;
    QV_LOG_ERROR("entrypoint", "embed: % bytes queued for Studio and it reads none; closing the channel",
                 g_embed.writer.length);
    close_channel();
}

void qv_embed_flush(void) {
    if (g_embed.closed || !g_embed.writer.length) return;
    u32 written = 0;
    if (!os_pipe_write_nowait(g_embed.pipe, g_embed.writer.buffer, g_embed.writer.length, &written)) {
        QV_LOG_ERROR("entrypoint", "embed: Studio closed the channel");
        close_channel();
        return;
    }
    embed_writer_consume(&g_embed.writer, written);
    i32 error = 0;
    if (written && g_embed.notify && !os_event_signal(g_embed.notify, &error))
        QV_LOG_ERROR("entrypoint", "embed: notifying Studio failed (%)", error);
}

static void refuse_screenshot(const u8* path, u32 length) {
    send_kind(EMBED_KIND_TEXT_REPLY, 0, 0, 0, 0, 0, path, length);
}

// ---- The editor's messages ----

// An event the editor names by number: only a descriptor the process inherited as an event.
static void take_event(OsHandle* slot, u64 value) {
    OsHandle event = os_inherited_take(value, OS_INHERITED_EVENT);
    if (!event) {
        QV_LOG_ERROR("entrypoint", "embed: descriptor % is no event this game inherited from Studio; ignored", value);
        return;
    }
    os_event_close(slot);
    *slot = event;
}

// The application's focus (the editor's, unless paused). Losing it ends a pointer lock, and the
// editor hears that the pointer is free.
static void set_app_focus(u32 focused) {
    u32 lost = g_embed.app_focus && !focused;
    g_embed.app_focus = focused;
    qv_set_focused(focused);
    if (!lost) return;
    if (os_pointer_locked())
        os_pointer_lock(0);  // tells the editor through qv_embed_host_request
    else
        send_kind(EMBED_KIND_CAPTURE, 0, 0, 0, 0, 0, nullptr, 0);
}

void qv_embed_host_request(u32 what, u32 on) {
    send_kind(what == OS_WINDOW_HOST_FULLSCREEN ? EMBED_KIND_FULLSCREEN : EMBED_KIND_CAPTURE, on, 0, 0, 0, 0, nullptr,
              0);
}

void qv_embed_set_paused(u32 paused) {
    paused = paused != 0;
    if (paused == g_embed.paused) return;
    g_embed.paused = paused;
    if (paused)
        g_embed.first_paused_pending = 1;
    else
        g_embed.resumed = 1;
    set_app_focus(paused ? 0 : g_embed.editor_focus);
    os_audio_set_paused(paused);
    QV_LOG_INFO("entrypoint", "embed: %", paused ? "paused" : "resumed");
}

// Keeps a view size whose sides are non-zero and whose scale is positive; false for any other.
static bool store_view(u32 width, u32 height, f32 scale) {
    if (!width || !height || !(scale > 0)) return false;
    g_embed.width = width;
    g_embed.height = height;
    g_embed.scale = scale;
    return true;
}

void qv_embed_set_view(u32 width, u32 height, f32 scale) {
    if (!store_view(width, height, scale)) return;
    qv_window_set_embedded_ratio(scale);
    qv_window_resized((u32)((f32)width / scale), (u32)((f32)height / scale), scale, QvInsets{});
}

static void take_screenshot_request(const EmbedMessage* m) {
    // A path with a zero byte would name another file than the editor asked for.
    if (g_embed.shot_pending || qv_screenshot_busy() || !m->text_length || m->text_length >= 512 ||
        memchr(m->text, 0, m->text_length)) {
        refuse_screenshot(m->text, m->text_length);
        return;
    }
    memcpy(g_embed.shot_path, m->text, m->text_length);
    g_embed.shot_path[m->text_length] = 0;
    if (!qv_screenshot_request(g_embed.shot_path)) {
        refuse_screenshot(m->text, m->text_length);
        return;
    }
    g_embed.shot_pending = 1;
}

// The messages that the handshake takes too (after the hello).
static bool handle_setting(const EmbedMessage* m) {
    switch (m->kind) {
        case EMBED_KIND_FOCUS:
            g_embed.editor_focus = m->a != 0;
            if (!g_embed.paused && g_embed.embedded) set_app_focus(g_embed.editor_focus);
            return true;
        case EMBED_KIND_MUTE:
            os_audio_set_mute(m->a != 0);
            return true;
        case EMBED_KIND_WAKE_EVENT:
            take_event(&g_embed.wake, m->c);
            return true;
        case EMBED_KIND_VISIBLE:
            g_embed.hidden = m->a == 0;
            return true;
        case EMBED_KIND_VIEW_OFFSET:
            g_embed.offset_x = std::bit_cast<f32>(m->d);
            g_embed.offset_y = std::bit_cast<f32>(m->e);
            g_embed.ack_armed = 1;
            if (g_embed.embedded) qv_embed_apply_presentation();
            return true;
        case EMBED_KIND_VIEW_MAX:
            g_embed.max_width = m->a;
            g_embed.max_height = m->b;
            if (g_embed.embedded) qv_embed_apply_presentation();
            return true;
        case EMBED_KIND_NOTIFY_EVENT:
            take_event(&g_embed.notify, m->c);
            return true;
        default:
            return false;
    }
}

void qv_embed_handle(const EmbedMessage* m) {
    if (handle_setting(m)) return;
    f32 x = std::bit_cast<f32>(m->d), y = std::bit_cast<f32>(m->e);
    switch (m->kind) {
        case EMBED_KIND_HELLO:
            QV_LOG_ERROR("entrypoint", "embed: a second hello; ignored");
            break;
        case EMBED_KIND_VIEW_SIZE:
            qv_embed_set_view(m->a, m->b, x);
            g_embed.ack_armed = 1;
            qv_embed_apply_presentation();
            break;
        case EMBED_KIND_KEY:
            // While paused only releases pass, so no key stays down across the pause.
            if (m->a < 83 && (!g_embed.paused || !m->b)) qv_frame_push_key(m->a, m->b != 0);
            break;
        case EMBED_KIND_CHAR:
            if (!g_embed.paused) qv_frame_push_char(m->a);
            break;
        case EMBED_KIND_WHEEL:
            if (!g_embed.paused) qv_frame_push_wheel(x, y);
            break;
        case EMBED_KIND_POINTER:
            qv_set_pointer(x, y);  // ignored while a scripted run drives the pointer
            break;
        case EMBED_KIND_MOTION:
            if (!g_embed.paused) qv_add_pointer_motion(x, y);
            break;
        case EMBED_KIND_TEXT_REQUEST:
            take_screenshot_request(m);
            break;
        case EMBED_KIND_STOP:
            qv_quit();
            break;
        case EMBED_KIND_PAUSE:
            qv_embed_set_paused(m->a);
            break;
        default:
            break;
    }
}

// ---- Receiving ----

// Reads what standard input holds into the reader, after waiting for some when blocking (until a
// quit request): 1 when bytes came, 0 when none are waiting, -1 at the end of standard input, on a
// failed read or once the stream is broken.
static i32 read_step(u32 blocking) {
    u32 space = 0;
    u8* at = embed_reader_space(&g_embed.reader, &space);
    if (!space) return -1;
    for (;;) {
        u32 ended = 0;
        u32 n = os_stdin_read(at, space, &ended);
        if (n) {
            embed_reader_commit(&g_embed.reader, n);
            return 1;
        }
        if (ended) return -1;
        if (!blocking || qv_quit_requested()) return 0;
        i32 error = 0;
        if (os_event_wait_input(nullptr, QV_EMBED_WAIT_SLICE_MS, &error) < 0) return -1;
    }
}

u32 qv_embed_read_more(u32 blocking) {
    return read_step(blocking) >= 0;
}

void qv_embed_receive(void) {
    while (!g_embed.closed) {
        i32 got = read_step(0);
        EmbedMessage m;
        i32 r;
        while ((r = embed_reader_next(&g_embed.reader, &m)) == 1 && !g_embed.closed) qv_embed_handle(&m);
        if (r < 0) {
            QV_LOG_ERROR("entrypoint", "embed: a malformed message from Studio; quitting");
            close_channel();
        } else if (got < 0) {
            QV_LOG_INFO("entrypoint", "embed: Studio closed stdin; quitting");
            close_channel();
        }
        if (got <= 0) return;
    }
}

// ---- The handshake ----

static bool open_pipe(void) {
    char value[QV_EMBED_PIPE_VALUE_MAX + 1];
    i64 length = os_env_length("QV_EMBED_PIPE");
    u64 fd = 0;
    bool ok = length > 0 && length <= QV_EMBED_PIPE_VALUE_MAX && os_env_get("QV_EMBED_PIPE", value, sizeof value);
    // A descriptor number is an int: a longer one must not wrap into the number of another descriptor.
    for (i64 i = 0; ok && i < length; i++) {
        ok = value[i] >= '0' && value[i] <= '9';
        fd = fd * 10 + (u64)(value[i] - '0');
        ok = ok && fd <= 0x7fffffffu;
    }
    if (ok) g_embed.pipe = os_inherited_take(fd, OS_INHERITED_PIPE_WRITE);
    if (g_embed.pipe) return true;
    QV_LOG_ERROR("entrypoint",
                 "embed: --embed needs the QV_EMBED_PIPE channel; only Ostrel Studio starts a game this way");
    return false;
}

// One handshake message: 1 taken, 0 failed (logged).
static u32 handshake_message(const EmbedMessage* m, u32* hello) {
    if (m->kind == EMBED_KIND_HELLO) {
        if (m->a != QV_EMBED_PROTOCOL || !m->c) {
            QV_LOG_ERROR("entrypoint", "embed: Studio speaks protocol %, this game %", m->a, QV_EMBED_PROTOCOL);
            return 0;
        }
        g_embed.surface = m->c;
        *hello = 1;
        return 1;
    }
    if (m->kind == EMBED_KIND_VIEW_SIZE && store_view(m->a, m->b, std::bit_cast<f32>(m->d))) return 1;
    if (!*hello) {
        QV_LOG_ERROR("entrypoint", "embed: message % before hello", m->kind);
        return 0;
    }
    if (handle_setting(m)) return 1;
    if (m->kind == EMBED_KIND_PAUSE) {
        g_embed.paused = m->a != 0;
        g_embed.first_paused_pending = g_embed.paused;
    } else if (m->kind == EMBED_KIND_TEXT_REQUEST) {
        refuse_screenshot(m->text, m->text_length);
    } else if (m->kind == EMBED_KIND_STOP) {
        QV_LOG_INFO("entrypoint", "embed: Studio stopped the game before it started");
        return 0;
    }
    return 1;
}

bool qv_embed_start(void) {
    os_log_use_stdout(0);
    os_init();
    memset(&g_embed, 0, sizeof g_embed);
    embed_reader_init(&g_embed.reader, g_embed.receive, sizeof g_embed.receive, 0);
    // A newer editor may speak kinds this game does not know: they pass by their size.
    g_embed.reader.skip_unknown = 1;
    embed_writer_init(&g_embed.writer, g_embed.send, sizeof g_embed.send);
    if (!open_pipe()) return false;
    // Studio writes the channel into standard input; a terminal or a device there never ends and never
    // holds a message, so waiting for the hello would never end.
    if (!os_stdin_is_stream()) {
        QV_LOG_ERROR("entrypoint", "embed: standard input is not a pipe from Studio; refused");
        return false;
    }
    u32 hello = 0;
    for (;;) {
        EmbedMessage m;
        i32 r;
        while ((r = embed_reader_next(&g_embed.reader, &m)) == 1) {
            if (!handshake_message(&m, &hello)) return false;
        }
        if (r == 0 && hello && g_embed.width) break;
        // A signal asked the process to end while the editor is still silent.
        if (qv_quit_requested()) {
            QV_LOG_INFO("entrypoint", "embed: asked to quit before Studio's hello");
            return false;
        }
        if (r < 0 || read_step(1) < 0) {
            QV_LOG_ERROR("entrypoint", "embed: Studio closed the channel before hello");
            return false;
        }
    }
    g_embed.embedded = 1;
    qv_engine()->cursor_hook = qv_embed_cursor;
    send_kind(EMBED_KIND_READY, QV_EMBED_PROTOCOL, 0, 0, 0, 0, nullptr, 0);
    qv_embed_flush();
    return !g_embed.closed;
}

void qv_embed_after_init(void) {
    set_app_focus(g_embed.editor_focus && !g_embed.paused);
    if (g_embed.paused) {
        os_audio_set_paused(1);
        QV_LOG_INFO("entrypoint", "embed: paused");
    }
    qv_embed_apply_presentation();
}

// ---- Presentation and the frame ----

void qv_embed_apply_presentation(void) {
    // The game's window is a child of the editor's view: the X server clips it to the view and
    // sizes its swap chain, so the largest size (EMBED_KIND_VIEW_MAX) needs no reservation here.
    os_window_move((i32)g_embed.offset_x, (i32)g_embed.offset_y);
    os_composition_fit(g_embed.width, g_embed.height);
}

u32 qv_embed_input_window(void) {
    return os_window_input_window("QVEmbedInput");
}

void qv_embed_after_frame(void) {
    u64 count = gpu_swapchain_present_count();
    if (count && !g_embed.first_present_sent) {
        g_embed.first_present_sent = 1;
        send_kind(EMBED_KIND_PRESENTED, 0, 0, count, 0, 0, nullptr, 0);
    }
    if (count > g_embed.last_present) {
        // The acknowledgement goes out at the second present after the change: the first one after
        // it may still show a frame drawn at the old size.
        if (g_embed.ack_pending) {
            g_embed.ack_pending = 0;
            send_kind(EMBED_KIND_WINDOW, g_embed.ack.width, g_embed.ack.height, 0, g_embed.ack.x, g_embed.ack.y,
                      nullptr, 0);
        }
        if (g_embed.ack_armed) {
            g_embed.ack_armed = 0;
            g_embed.ack_pending = 1;
            g_embed.ack = {g_embed.width, g_embed.height, g_embed.offset_x, g_embed.offset_y};
        }
        g_embed.last_present = count;
    }
    if (g_embed.shot_pending && !qv_screenshot_busy()) {
        g_embed.shot_pending = 0;
        u32 length = (u32)strlen(g_embed.shot_path);
        // A file already at the path says nothing of this screenshot; only one handed to the
        // application is judged by its file.
        u32 outcome = qv_screenshot_outcome();
        u32 saved = outcome == QV_SCREENSHOT_WRITTEN ||
                    (outcome == QV_SCREENSHOT_HANDED_OVER && os_file_exists(g_embed.shot_path));
        send_kind(EMBED_KIND_TEXT_REPLY, saved, 0, 0, 0, 0, (const u8*)g_embed.shot_path, length);
    }
    qv_embed_flush();
}

f32 qv_embed_frame_dt(f32 dt, f32 nominal_dt) {
    if (g_embed.paused) {
        g_embed.first_paused_pending = 0;
        return 0;
    }
    if (g_embed.resumed) {
        g_embed.resumed = 0;
        return nominal_dt;
    }
    return dt;
}

static u32 warn_no_wake(const char* message) {
    if (!g_embed.warned_no_wake) {
        g_embed.warned_no_wake = 1;
        QV_LOG_ERROR("entrypoint", "%", message);
    }
    return 0;
}

u32 qv_embed_should_wait_paused(void) {
    if (!g_embed.paused || g_embed.first_paused_pending || qv_app_config.embed_keep_running) return 0;
    if (g_embed.ack_armed || g_embed.ack_pending || g_embed.shot_pending) return 0;
    if (!qv_running() || qv_quit_requested() || g_embed.closed) return 0;
    if (!g_embed.wake)
        return warn_no_wake("embed: Studio paused the game without a wake event; it presents every frame at dt 0");
    return 1;
}

// One slice of waiting for the wake event or input; false after a failed wait, which gives up the
// wake event (logged with what the game does instead).
static bool wait_slice(const char* instead) {
    i32 error = 0;
    if (os_event_wait_input(g_embed.wake, QV_EMBED_WAIT_SLICE_MS, &error) >= 0) return true;
    QV_LOG_ERROR("entrypoint", "embed: waiting for Studio failed (%); %", error, instead);
    os_event_close(&g_embed.wake);
    return false;
}

void qv_embed_wait(void) {
    wait_slice("presenting every frame");
}

u32 qv_embed_should_sleep_hidden(void) {
    if (!g_embed.hidden || g_embed.shot_pending || !qv_running() || qv_quit_requested() || g_embed.closed) return 0;
    if (!g_embed.wake) return warn_no_wake("embed: Studio hid the game without a wake event; it keeps running");
    return 1;
}

void qv_embed_sleep_hidden(void) {
    QV_LOG_INFO("entrypoint", "embed: hidden; sleeping");
    os_audio_set_paused(1);
    u64 start = os_now_ns();
    while (g_embed.hidden && qv_running() && !qv_quit_requested() && !g_embed.closed) {
        if (!wait_slice("running")) break;
        qv_pump_messages();
        qv_embed_receive();
        qv_embed_flush();
    }
    os_audio_set_paused(g_embed.paused);
    QV_LOG_INFO("entrypoint", "embed: shown after % ms asleep", (u64)os_ns_to_ms(os_ns_elapsed(os_now_ns(), start)));
}

// The cursor shape the application asked for goes to the editor, once per change.
void qv_embed_cursor(i32 shape) {
    if ((u32)shape + 1 == g_embed.cursor_sent) return;
    g_embed.cursor_sent = (u32)shape + 1;
    send_kind(EMBED_KIND_CURSOR, (u32)shape, 0, 0, 0, 0, nullptr, 0);
}

// ---- Surfaces the system owns ----

u32 qv_surface_set(void* surface, u32 width, u32 height, f32 device_dpr, QvInsets insets) {
    QvEngineState* e = qv_engine();
    if (!qv_running() || !e->has_gpu) return 0;
    QvApp* a = &e->store;
    a->inset_top = insets.top;
    a->inset_left = insets.left;
    a->inset_bottom = insets.bottom;
    a->inset_right = insets.right;
    a->render_dpr = qv_render_dpr(device_dpr, width, height);
    e->device_dpr = device_dpr;
    a->width = width;
    a->height = height;
    if (!e->native_window) return 1;
    return gpu_surface_replace(surface, (u32)((f32)width * a->render_dpr), (u32)((f32)height * a->render_dpr));
}

u32 qv_surface_lost(void) {
    QvEngineState* e = qv_engine();
    if (!qv_running() || !e->has_gpu) return 0;
    if (!e->native_window) return 1;
    return gpu_surface_release();
}
