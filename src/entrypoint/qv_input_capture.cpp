// Input recording and replay control: the record and replay settings (from the command line or the
// application), starting the recording or the replay on the first frame, appending each frame,
// replacing live input with replayed frames, and the checksum and XR checks that show where a replay
// stops matching.
#include <string.h>

#include "app/engine_state.h"
#include "engine/input_recording.h"
#include "engine/xr/xr.h"
#include "entrypoint/qv_commands.h"
#include "entrypoint/qv_engine.h"
#include "entrypoint/qv_window.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_file.h"
#include "os/os_log.h"

#define QV_CAPTURE_PATH_MAX 1024u

// What --record, --replay and --replay-then-quit say, unless the application set it.
struct CaptureSettings {
    char record[QV_CAPTURE_PATH_MAX];
    char replay[QV_CAPTURE_PATH_MAX];
    u32 replay_then_quit;
    u32 record_set, replay_set, quit_set;  // the application's value replaces the option
};

struct InputCapture {
    InputRecorder recorder;
    InputReplay replay;
    Arena* arena;      // the replay's file and XR codec
    InputFrame frame;  // the replayed frame
    u32 replay_then_quit;
    u64 checksum;
    u32 checksum_reported;
    u32 checksum_diverged;  // reported once
    u32 xr_replay;          // the recording's XR head and hands replace live tracking
    XrFrameRecord xr_recorded, xr_live;
    XrReplayCheck xr_check;
};

static CaptureSettings g_settings = {};

static InputCapture* g_capture = nullptr;

static InputCapture* capture(void) {
    if (!g_capture) {
        g_capture = (InputCapture*)os_alloc(sizeof(InputCapture));
        QV_ASSERTF(g_capture, "input capture: no memory for the recorder");
        memset(g_capture, 0, sizeof *g_capture);
    }
    return g_capture;
}

// A path the application names; one too long to keep names nothing (a cut one would be another file).
static u32 set_path(char* slot, const char* path, const char* what) {
    if (!path) path = "";
    if (cstr_len(path) >= QV_CAPTURE_PATH_MAX) {
        QV_LOG_ERROR("entrypoint", "%: a path of % bytes is longer than % and is not used", what, cstr_len(path),
                     QV_CAPTURE_PATH_MAX - 1);
        path = "";
    }
    cstr_copy(slot, path, QV_CAPTURE_PATH_MAX);
    return 1;
}

void qv_set_record_path(const char* path) {
    g_settings.record_set = set_path(g_settings.record, path, "qv_set_record_path");
}

void qv_set_replay_path(const char* path) {
    g_settings.replay_set = set_path(g_settings.replay, path, "qv_set_replay_path");
}

void qv_set_replay_then_quit(u32 quit) {
    g_settings.replay_then_quit = quit != 0;
    g_settings.quit_set = 1;
}

// The setting when the application made one, else the option; null for none.
static const char* setting_path(u32 set, const char* value, const char* flag) {
    const char* path = set ? value : qv_arg_value(flag);
    return path && path[0] ? path : nullptr;
}

// A replay that cannot start: a run that was to end with the replay ends now, failed, since the
// replay's end would never come to quit it.
static void replay_refused(InputCapture* c) {
    if (!c->replay_then_quit) return;
    QV_LOG_ERROR("entrypoint", "input replay: nothing to replay (reason above); quitting (--replay-then-quit)");
    qv_set_exit_code(1);
    qv_quit();
}

static void replay_start(const char* path) {
    InputCapture* c = capture();
    QvEngineState* e = qv_engine();
    c->replay_then_quit = g_settings.quit_set ? g_settings.replay_then_quit : qv_arg_flag("--replay-then-quit");
    OsFileInfo info = os_file_info(path);
    c->arena = ARENA_CREATE(info.size + QV_MB(1), QV_KB(64));
    arena_set_name(c->arena, "input replay");
    Allocator allocator;
    arena_allocator(&allocator, c->arena);
    if (!input_replay_open(&c->replay, path, &allocator)) return replay_refused(c);
    const InputRecordingHeader* h = &c->replay.header;
    if ((h->flags & INPUT_RECORDING_XR) && !qv_xr_context()) {
        QV_LOG_ERROR("entrypoint",
                     "input replay: % was recorded in XR and this run has no XR session (--xr / --xr-sim); not "
                     "replaying",
                     path);
        input_replay_clear(&c->replay);
        return replay_refused(c);
    }
    if (h->flags & INPUT_RECORDING_XR) {
        c->xr_replay = 1;
        c->xr_check = XrReplayCheck{};
        QV_LOG_INFO("entrypoint", "input replay: XR head and hands from the recording (% %)",
                    (h->flags & INPUT_RECORDING_XR_SIMULATOR) ? "simulator" : "headset",
                    qv_arg_flag("--xr-sim") ? "on the simulator" : "on the headset");
    }
    e->replaying = 1;
    const QvApp* app = &e->store;
    u32 window = e->native_window != nullptr;
    if (window && !(h->flags & INPUT_RECORDING_NO_WINDOW) && (h->width != app->width || h->height != app->height) &&
        h->width && h->height) {
        QV_LOG_INFO("entrypoint", "input replay: resizing % by % -> % by % to match recording", app->width, app->height,
                    h->width, h->height);
        QvInsets insets;
        qv_window_insets(&insets);
        qv_window_resized(h->width, h->height, e->device_dpr, insets);
        qv_window_resize_points(h->width, h->height);
    }
    if (h->lanes != qv_lane_count())
        QV_LOG_WARN("entrypoint",
                    "input replay: recorded on % lanes, running on % — work splits differ and the replay may diverge",
                    h->lanes, qv_lane_count());
}

void qv_input_capture_start(void) {
    const char* replay = setting_path(g_settings.replay_set, g_settings.replay, "--replay");
    const char* record = setting_path(g_settings.record_set, g_settings.record, "--record");
    if (replay) {
        replay_start(replay);
        return;
    }
    if (!record) return;
    QvEngineState* e = qv_engine();
    InputRecordingDesc desc = {};
    desc.width = e->store.width;
    desc.height = e->store.height;
    desc.pixel_ratio = e->store.render_dpr;
    desc.lanes = qv_lane_count();
    // Runs without a window (offscreen or without a GPU) have a size that does not bind a replay.
    desc.flags = e->native_window ? 0u : (u32)INPUT_RECORDING_NO_WINDOW;
    // With an XR session every frame carries the head, the hands and the session's state; the
    // codec lives in the capture's arena.
    InputCapture* c = capture();
    Allocator allocator;
    if (qv_xr_context()) {
        desc.flags |= INPUT_RECORDING_XR | (qv_arg_flag("--xr-sim") ? (u32)INPUT_RECORDING_XR_SIMULATOR : 0u);
        c->arena = ARENA_CREATE(QV_MB(1), QV_KB(64));
        arena_set_name(c->arena, "input recording");
        arena_allocator(&allocator, c->arena);
        desc.allocator = &allocator;
    }
    input_recording_start(&c->recorder, record, &desc);
}

static void xr_live_record(const XrContext* xr, XrFrameRecord* out);

void qv_input_record_frame(f32 dt) {
    if (!g_capture || !g_capture->recorder.active) return;
    // The frames of a quit's XR walk down are the quit's, not input: a replay that quits at the end
    // of its stream walks down the same way.
    if (qv_xr_exit_asked()) {
        qv_input_record_stop();
        return;
    }
    XrContext* xr = g_capture->recorder.xr ? qv_xr_context() : nullptr;
    if (xr) xr_live_record(xr, &g_capture->xr_live);
    input_recording_frame(&g_capture->recorder, &qv_engine()->store.input, dt, xr ? &g_capture->xr_live : nullptr);
}

void qv_input_record_stop(void) {
    if (g_capture) input_recording_stop(&g_capture->recorder);
}

u32 qv_input_recording(void) {
    return g_capture && g_capture->recorder.active;
}

u32 qv_input_replaying(void) {
    return g_capture && g_capture->replay.active && !g_capture->replay.ended;
}

u32 qv_input_replay_check_xr(XrReplayCheck* check, const XrFrameRecord* live, const XrFrameRecord* recorded,
                             u64 frame) {
    const XrFrameRecord* r = recorded;
    const XrFrameRecord* l = live;
    u32 differs = r->frame_valid != l->frame_valid ||
                  (r->frame_valid && (r->begun != l->begun || r->should_render != l->should_render ||
                                      r->session_state != l->session_state));
    if (differs && !check->diverged) {
        check->diverged = 1;
        QV_LOG_WARN("entrypoint",
                    "input replay: frame % the XR session differs from the recording (frame % / %, begun % / %, "
                    "render % / %, state % / %); the replay may diverge",
                    frame, r->frame_valid, l->frame_valid, r->begun, l->begun, r->should_render, l->should_render,
                    r->session_state, l->session_state);
    }
    return r->frame_valid && l->frame_valid;
}

// This frame's XR session as a recording holds it.
static void xr_live_record(const XrContext* xr, XrFrameRecord* out) {
    memset(out, 0, sizeof *out);
    XrFrameState state;
    out->frame_valid = xr_session_running(xr) && xr_frame_begun(xr);
    out->begun = xr_frame_begun(xr);
    out->should_render = xr_frame_state(xr, &state) ? state.should_render : 0;
    out->session_state = xr_session_state(xr);
    xr_capture_input_snapshot(xr, &out->input);
}

static void replay_xr_frame(InputCapture* c) {
    XrContext* xr = qv_xr_context();
    if (!xr) return;
    xr_live_record(xr, &c->xr_live);
    if (qv_input_replay_check_xr(&c->xr_check, &c->xr_live, &c->xr_recorded, c->replay.frames))
        xr_set_replay_input(xr, &c->xr_recorded.input, 1);
}

u32 qv_input_replay_frame(f32* dt) {
    if (!qv_input_replaying()) return 0;
    InputCapture* c = g_capture;
    f32 frame_time = 0;
    if (input_replay_next(&c->replay, &c->frame, &frame_time, c->xr_replay ? &c->xr_recorded : nullptr)) {
        if (c->replay.checksum_present && c->checksum_reported && c->replay.checksum != c->checksum &&
            !c->checksum_diverged) {
            c->checksum_diverged = 1;
            QV_LOG_WARN("entrypoint",
                        "input replay: the app's checksum differs from the recording's at frame % (% / %): the "
                        "replay diverged",
                        (i64)c->replay.frames - 2, c->replay.checksum, c->checksum);
        }
        c->checksum_reported = 0;
        if (c->xr_replay) replay_xr_frame(c);
        *dt = frame_time;
        return 1;
    }
    input_replay_clear(&c->replay);
    qv_engine()->replaying = 0;
    if (c->xr_replay) {
        c->xr_replay = 0;
        xr_end_replay_input(qv_xr_context());
    }
    if (c->replay_then_quit) {
        QV_LOG_INFO("entrypoint", "input replay: stream ended, quitting");
        qv_quit();
    } else {
        QV_LOG_INFO("entrypoint", "input replay: stream ended, live input resumed");
    }
    return 0;
}

const InputFrame* qv_input_replayed_frame(void) {
    return &capture()->frame;
}

void qv_frame_checksum(u64 value) {
    QV_ASSERT(is_main_thread());
    InputCapture* c = capture();
    input_recording_set_checksum(&c->recorder, value);
    c->checksum = value;
    c->checksum_reported = 1;
}
