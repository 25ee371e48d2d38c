// A small application on the engine that keeps an input state, run by the scripted-run tests as a
// child process under --commands. Every frame lane 0 applies the frame's input; its shutdown hook
// prints on standard output, one "app: " line per fact, what the input state saw over the run.
// With QV_SCRIPT_TRACE set, every frame also prints "trace: <frame> <dt> <hash of the input
// state>" and reports that hash as the frame's checksum (plus QV_SCRIPT_TRACE's value from frame 5
// on, so that a replay can be made to diverge). With QV_SCRIPT_CLEAR set and a GPU, every frame
// clears the window to linear (1, 0.5, 0, 0.25). With QV_SCRIPT_ASKS set, a left click locks the
// pointer (Escape frees it), F toggles full screen and C asks for the hand cursor. Its init hook
// hands the engine's services what QV_SCRIPT_RECORD (a recording's path), QV_SCRIPT_REPLAY (a
// replay's path, then quit at its end) and QV_SCRIPT_RUN (a script's text) name, in place of the
// command-line options. With QV_SCRIPT_SCENE=<seconds> and a GPU, the window is cleared dark grey
// until that time of the run and white after, and an audio system plays silence until then and a
// 1 kHz tone after (the recordings' scene). With QV_SCRIPT_VIDEO_STARTS=<n>, frame 3 begins n
// ring-only recordings through qv_video_record_start_default and prints how many began.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/app.h"
#include "engine/audio/audio.h"
#include "engine/gpu/gpu.h"
#include "engine/input/input_state.h"
#include "entrypoint/qv_engine.h"
#include "lib/checksum.h"
#include "lib/thread_context.h"
#include "os/os_user_files.h"
#include "os/os_window.h"

const QvAppConfig qv_app_config = {
    .name = "qv script app",
    .width = 320,
    .height = 200,
    .temp_arena_reserve = (u32)QV_MB(4),
    .log_stderr = 1,
};

struct ScriptAppState {
    InputState input;
    u32 enter_presses, enter_releases;
    u32 mouse_presses, mouse_releases;
    char typed[256];
    u32 typed_len;
    f32 wheel_y;
    f32 last_x, last_y;
    u32 pad_a_presses;
    u32 width, height;
    u32 dropped;      // files of the batches taken
    i32 hover_files;  // the largest drag hover seen
    InputPointerLock lock;
    u32 was_focused, focus_lost;
};

// The scene's sound: silence until the onset, then a 1 kHz tone at half scale, on the master bus.
struct ScriptTone {
    Arena* arena;
    Allocator allocator;
    AudioSystem system;
    u64 sample;  // frames produced so far
    f64 onset;   // seconds
};
static ScriptTone g_tone;

static void script_tone_fill(void* user, f32* samples, u32 frames, u32 rate) {
    ScriptTone* t = (ScriptTone*)user;
    u64 onset = (u64)(t->onset * rate);
    for (u32 i = 0; i < frames; i++, t->sample++) {
        f32 v = t->sample >= onset ? 0.5f * (f32)sin(2.0 * M_PI * 1000.0 * (f64)(t->sample - onset) / rate) : 0.0f;
        samples[2 * i] = samples[2 * i + 1] = v;
    }
}

void qv_app_register_types(void) {}

const QvHostMessageDecl* qv_app_host_messages(u32* count) {
    *count = 0;
    return nullptr;
}

u64 qv_app_host_schema_hash(void) {
    return 0;
}

u64 qv_app_state_size(void) {
    return sizeof(ScriptAppState);
}

void qv_app_init(QvApp* app) {
    if (!is_main_thread()) return;
    ScriptAppState* s = (ScriptAppState*)app->state;
    s->input = input_state_init();
    if (const char* path = getenv("QV_SCRIPT_RECORD")) qv_set_record_path(path);
    if (const char* path = getenv("QV_SCRIPT_REPLAY")) {
        qv_set_replay_path(path);
        qv_set_replay_then_quit(1);
    }
    if (const char* script = getenv("QV_SCRIPT_RUN")) qv_commands_run_text(script);
    if (const char* scene = getenv("QV_SCRIPT_SCENE")) {
        g_tone.onset = atof(scene);
        g_tone.arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
        arena_allocator(&g_tone.allocator, g_tone.arena);
        audio_system_init(&g_tone.system, &g_tone.allocator, nullptr);
        audio_bus_set_callback(&g_tone.system, AUDIO_BUS_MASTER, script_tone_fill, &g_tone);
    }
}

void qv_app_frame(QvApp* app) {
    if (!is_main_thread()) return;
    ScriptAppState* s = (ScriptAppState*)app->state;
    input_update(&s->input, &app->input, app->time);
    s->enter_presses += s->input.keys[INPUT_KEY_ENTER].pressed;
    s->enter_releases += s->input.keys[INPUT_KEY_ENTER].released != 0;
    s->mouse_presses += s->input.keys[INPUT_KEY_MOUSE_LEFT].pressed;
    s->mouse_releases += s->input.keys[INPUT_KEY_MOUSE_LEFT].released != 0;
    s->pad_a_presses += s->input.pads[0].buttons[0].pressed;
    for (u32 i = 0; i < s->input.char_count; i++) {
        u32 cp = s->input.chars[i];
        if (s->typed_len + 1 < sizeof(s->typed)) s->typed[s->typed_len++] = cp < 128 ? (char)cp : '?';
    }
    if (s->input.wheel_y != 0) s->wheel_y = s->input.wheel_y;
    s->last_x = s->input.x;
    s->last_y = s->input.y;
    s->width = app->width;
    s->height = app->height;
    s->focus_lost += s->was_focused && !app->focused;
    s->was_focused = app->focused;
    if (getenv("QV_SCRIPT_ASKS")) {
        input_pointer_lock_update(&s->lock, &s->input, 1, 0);
        if (s->input.keys[INPUT_KEY_A + 'F' - 'A'].pressed) os_window_set_fullscreen(!os_window_fullscreen());
        if (s->input.keys[INPUT_KEY_A + 'C' - 'A'].pressed) os_set_cursor(QV_CURSOR_HAND);
    }
    if (getenv("QV_SCRIPT_CLEAR") && app->graphics != QV_GRAPHICS_NONE && gpu_in_frame()) {
        GpuPassDesc pass = {};
        pass.clear_color[0] = 1.0f;
        pass.clear_color[1] = 0.5f;
        pass.clear_color[3] = 0.25f;
        gpu_begin_pass(&pass);
        gpu_end_pass();
    }
    if (g_tone.arena) {
        // The tone follows game time: each frame mixes from its own start (paced runs mix one
        // frame's worth per frame; a mix the sound card asked for before then stays silent).
        g_tone.sample = (u64)((f64)app->time * g_tone.system.sample_rate + 0.5);
        audio_system_update(&g_tone.system, app->dt);
        if (gpu_in_frame()) {
            GpuPassDesc pass = {};
            f32 shade = app->time + 1e-4 >= g_tone.onset ? 1.0f : 0.05f;
            pass.clear_color[0] = pass.clear_color[1] = pass.clear_color[2] = shade;
            pass.clear_color[3] = 1.0f;
            gpu_begin_pass(&pass);
            gpu_end_pass();
        }
    }
    if (const char* starts = getenv("QV_SCRIPT_VIDEO_STARTS"); starts && app->frame == 3) {
        u32 n = (u32)atoi(starts), began = 0;
        QvVideoSettings settings = {};
        settings.ring_seconds = 1;
        for (u32 i = 0; i < n; i++) began += qv_video_record_start_default(&settings) != nullptr;
        printf("app: video starts %u of %u\n", began, n);
    }
    if (const char* trace = getenv("QV_SCRIPT_TRACE")) {
        u64 hash = fnv1a64(&s->input, (u32)offsetof(InputState, key_remap));
        printf("trace: %u %.6f %016llx\n", app->frame, (double)app->dt, (unsigned long long)hash);
        qv_frame_checksum(hash + (app->frame >= 5 ? strtoull(trace, nullptr, 10) : 0));
    }
    OsUserFileBatch batch;
    while (os_user_files_next(&batch)) {
        s->dropped += batch.count;
        os_user_files_done(batch.id);
    }
    OsDragHover hover;
    os_drag_hover_get(&hover);
    if (hover.active && hover.file_count > s->hover_files) s->hover_files = hover.file_count;
}

void qv_app_host_message(QvApp*, const HostMessage*) {}

void qv_app_shutdown(QvApp* app) {
    ScriptAppState* s = (ScriptAppState*)app->state;
    if (g_tone.arena) {
        audio_system_shutdown(&g_tone.system);
        arena_destroy(g_tone.arena);
        g_tone.arena = nullptr;
    }
    printf("app: enter presses %u releases %u\n", s->enter_presses, s->enter_releases);
    printf("app: mouse presses %u releases %u at %.1f,%.1f\n", s->mouse_presses, s->mouse_releases, (double)s->last_x,
           (double)s->last_y);
    printf("app: typed '%s'\n", s->typed);
    printf("app: wheel %.2f pad_a %u\n", (double)s->wheel_y, s->pad_a_presses);
    printf("app: size %ux%u frames %u\n", s->width, s->height, app->frame);
    printf("app: render_dpr %.2f\n", (double)app->render_dpr);
    printf("app: dropped %u hover %d\n", s->dropped, s->hover_files);
    printf("app: focus lost %u\n", s->focus_lost);
    fflush(stdout);
}
