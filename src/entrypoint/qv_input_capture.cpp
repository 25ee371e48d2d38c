// Input recording and replay control: starting the recording or the replay named on the command
// line, appending each frame, replacing live input with replayed frames, and the checksum check
// that shows where a replay stops matching.
#include <string.h>

#include "app/engine_state.h"
#include "engine/input_recording.h"
#include "entrypoint/qv_commands.h"
#include "entrypoint/qv_engine.h"
#include "entrypoint/qv_window.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_file.h"
#include "os/os_log.h"

struct InputCapture {
    InputRecorder recorder;
    InputReplay replay;
    Arena* arena;      // the replay's file and XR codec
    InputFrame frame;  // the replayed frame
    u32 replay_then_quit;
    u64 checksum;
    u32 checksum_reported;
    u32 checksum_diverged;  // reported once
};

static InputCapture* g_capture = nullptr;

static InputCapture* capture(void) {
    if (!g_capture) {
        g_capture = (InputCapture*)os_alloc(sizeof(InputCapture));
        QV_ASSERTF(g_capture, "input capture: no memory for the recorder");
        memset(g_capture, 0, sizeof *g_capture);
    }
    return g_capture;
}

static void replay_start(const char* path) {
    InputCapture* c = capture();
    QvEngineState* e = qv_engine();
    OsFileInfo info = os_file_info(path);
    c->arena = ARENA_CREATE(info.size + QV_MB(1), QV_KB(64));
    arena_set_name(c->arena, "input replay");
    Allocator allocator;
    arena_allocator(&allocator, c->arena);
    if (!input_replay_open(&c->replay, path, &allocator)) return;
    const InputRecordingHeader* h = &c->replay.header;
    if (h->flags & INPUT_RECORDING_XR) {
        // No XR session ever runs in this build: an XR recording cannot be fed to one.
        QV_LOG_ERROR("entrypoint",
                     "input replay: % was recorded in XR and this run has no XR session (--xr / --xr-sim); not "
                     "replaying",
                     path);
        input_replay_clear(&c->replay);
        return;
    }
    c->replay_then_quit = qv_arg_flag("--replay-then-quit");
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
    const char* replay = qv_arg_value("--replay");
    const char* record = qv_arg_value("--record");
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
    input_recording_start(&capture()->recorder, record, &desc);
}

void qv_input_record_frame(f32 dt) {
    if (!g_capture || !g_capture->recorder.active) return;
    input_recording_frame(&g_capture->recorder, &qv_engine()->store.input, dt, nullptr);
}

void qv_input_record_stop(void) {
    if (g_capture) input_recording_stop(&g_capture->recorder);
}

u32 qv_input_replaying(void) {
    return g_capture && g_capture->replay.active && !g_capture->replay.ended;
}

u32 qv_input_replay_frame(f32* dt) {
    if (!qv_input_replaying()) return 0;
    InputCapture* c = g_capture;
    f32 frame_time = 0;
    if (input_replay_next(&c->replay, &c->frame, &frame_time, nullptr)) {
        if (c->replay.checksum_present && c->checksum_reported && c->replay.checksum != c->checksum &&
            !c->checksum_diverged) {
            c->checksum_diverged = 1;
            QV_LOG_WARN("entrypoint",
                        "input replay: the app's checksum differs from the recording's at frame % (% / %): the "
                        "replay diverged",
                        (i64)c->replay.frames - 2, c->replay.checksum, c->checksum);
        }
        c->checksum_reported = 0;
        *dt = frame_time;
        return 1;
    }
    input_replay_clear(&c->replay);
    qv_engine()->replaying = 0;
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
