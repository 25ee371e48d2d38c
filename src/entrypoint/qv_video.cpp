// qv_video.cpp: the engine's video recording control: options, commands, the running list.
#include "entrypoint/qv_video.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu.h"
#include "engine/qv_command_registry.h"
#include "engine/video/record/video_record.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_log.h"
#include "os/os_time.h"

// The list and `current` are separate: `running` holds each recording that was begun and not yet
// ended, while `current` is the one that the options or video_start began and that video_stop and
// video_save act on. Entries 0 to count - 1 are in use, in no lasting order.
struct QvVideoState {
    VideoRecording* running[VIDEO_RECORD_MAX];
    u32 count;
    VideoRecording* current;
    u32 started;
    // Set along with exit code 1, when a command-line recording could not start or had stopped
    // before it was ended.
    u32 failed;
};

static QvVideoState g_video;

// ---- Readers ----

// Decimal digits up to `end` (or the end of the text) into a u32; false when empty, not digits or
// past 2^32 - 1.
static bool video_digits(const char* text, const char* end, u32* out) {
    u64 v = 0;
    const char* p = text;
    // With a null `end` the second test is always true, so the scan runs to the terminator.
    for (; *p && p != end; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (u64)(*p - '0');
        // Tested after each digit, so v is at most 2^32 - 1 before the next multiplication and the
        // u64 cannot wrap. For "4294967296" v goes from 429496729 to 4294967296 on the last digit
        // and the text is refused.
        if (v > 0xFFFFFFFFull) return false;
    }
    if (p == text) return false;
    *out = (u32)v;
    return true;
}

bool qv_video_parse_size(const char* text, u32* width, u32* height) {
    if (!text) return false;
    const char* x = text;
    while (*x && *x != 'x' && *x != 'X') x++;
    u32 w = 0, h = 0;
    // For "1280x720" the first scan stops at the x and the second starts after it. "x720" fails as
    // an empty number, and "1280x720x2" fails because the second scan meets another x. The outputs
    // are written only once both sides have passed.
    if (!*x || !video_digits(text, x, &w) || !video_digits(x + 1, nullptr, &h) || !w || !h) return false;
    *width = w;
    *height = h;
    return true;
}

bool qv_video_parse_fps(const char* text, u32* fps) {
    u32 v = 0;
    if (!text || !video_digits(text, nullptr, &v) || v < 1 || v > 240) return false;
    *fps = v;
    return true;
}

// The whole text is one decimal number and nothing around it ("10s" or " 10" is no length).
static bool video_number_whole(const char* text) {
    u32 length = (u32)strlen(text);
    DecimalDigits d = {};
    f64 sign = 1;
    u32 end = decimal_number_scan(text, length, &d, &sign);
    // The scan's end must be the text's end: "10s" has length 3, but its number ends at 2. Testing
    // for 0 also refuses empty text, where both would be 0.
    return end != 0 && end == length;
}

bool qv_video_parse_seconds(const char* text, f32* seconds) {
    f32 v = 0;
    if (!text || !video_number_whole(text) || cstr_parse_f32(text, &v) != 1 || !video_record_seconds_ok(v))
        return false;
    *seconds = v;
    return true;
}

bool qv_video_parse_save(const char* text, char* path, u32 capacity, f32* seconds) {
    // Splitting at the last colon lets the path hold colons itself: "C:/out.mp4:10" gives
    // "C:/out.mp4" and 10 seconds.
    const char* colon = text ? strrchr(text, ':') : nullptr;
    // An empty path is refused, and the + 1 leaves room for the terminator: a 5-character path
    // needs a capacity of 6.
    if (!colon || colon == text || (u64)(colon - text) + 1 > capacity) return false;
    f32 v = 0;
    // The seconds are checked before anything is copied, so a refused text leaves `path` and
    // `seconds` untouched.
    if (!qv_video_parse_seconds(colon + 1, &v)) return false;
    memcpy(path, text, (size_t)(colon - text));
    path[colon - text] = 0;
    *seconds = v;
    return true;
}

// ---- Settings and the list ----

bool qv_video_settings_from_args(const char* path, QvVideoSettings* s) {
    *s = {};
    // Only the pointer is kept, so the text must outlive the settings. It is null when the options
    // ask for a ring alone.
    s->path = path;
    if (const char* size = qv_arg_value("--record-video-size")) {
        if (!qv_video_parse_size(size, &s->width, &s->height)) {
            QV_LOG_ERROR("entrypoint", "--record-video-size wants <w>x<h>, got '%'", size);
            return false;
        }
    } else if (qv_arg_flag("--record-video-size")) {
        QV_LOG_ERROR("entrypoint", "--record-video-size wants <w>x<h>, got ''");
        return false;
    }
    if (qv_arg_flag("--record-video-fps")) {
        const char* fps = qv_arg_value("--record-video-fps");
        if (!qv_video_parse_fps(fps, &s->fps)) {
            QV_LOG_ERROR("entrypoint", "--record-video-fps wants 1..240, got '%'", fps ? fps : "");
            return false;
        }
    }
    if (qv_arg_flag("--record-video-ring")) {
        const char* ring = qv_arg_value("--record-video-ring");
        if (!qv_video_parse_seconds(ring, &s->ring_seconds)) {
            QV_LOG_ERROR("entrypoint", "--record-video-ring wants seconds > 0, got '%'", ring ? ring : "");
            return false;
        }
    }
    // A fixed time step makes the recording an offline one, through `offline` in the description
    // built by qv_video_record_begin.
    s->fixed_timing = qv_fixed_dt() > 0 ? 1 : 0;
    return true;
}

// Null means the recording gets no sound, which is not an error: it is either asked for by option
// or logged as a missing mix output.
AudioMixOutput* qv_video_audio_source(void) {
    if (qv_arg_flag("--record-video-no-audio")) return nullptr;
    QvApp* app = qv_app_get();
    AudioMixOutput* mix = app ? (AudioMixOutput*)qv_system_get(app, "AudioMixOutput") : nullptr;
    if (!mix) QV_LOG_INFO("entrypoint", "video_record: the app made no AudioSystem; recording the picture only");
    return mix;
}

VideoRecording* qv_video_record_begin(const QvVideoSettings* s, AudioMixOutput* audio) {
    if (!qv_has_gpu() || !gpu_has_device()) {
        QV_LOG_ERROR("entrypoint", "video_record_begin: no gpu device (--no-gpu); nothing is rendered to record");
        return nullptr;
    }
    // This bound is what keeps the append below inside `running`.
    if (g_video.count >= VIDEO_RECORD_MAX) {
        QV_LOG_ERROR("entrypoint", "video_record_begin: the engine records at most % videos at once", VIDEO_RECORD_MAX);
        return nullptr;
    }
    VideoRecordDesc d = {};
    d.path = s->path;
    d.ring_seconds = s->ring_seconds;
    d.width = s->width;
    d.height = s->height;
    d.fps = s->fps;
    d.offline = s->fixed_timing;
    VideoRecording* r = video_record_begin(&d, audio, s->fixed_timing != 0);
    // Only a recording that did start enters the list, so the frame loop never meets a null entry.
    // Making it current is left to the caller.
    if (r) g_video.running[g_video.count++] = r;
    return r;
}

VideoRecording* qv_video_record_start_default(const QvVideoSettings* settings) {
    return qv_video_record_begin(settings, nullptr);
}

void qv_video_record_end(VideoRecording* r) {
    if (!is_main_thread()) {
        QV_LOG_ERROR("entrypoint", "video_record_end: main lane only");
        return;
    }
    for (u32 i = 0; i < g_video.count; i++)
        if (g_video.running[i] == r) {
            // The last entry fills the gap: ending entry 0 of 3 moves entry 2 to the front and
            // leaves a count of 2.
            g_video.running[i] = g_video.running[--g_video.count];
            break;
        }
    // The list and `current` both let go of r before it is ended, so no later frame or command
    // reaches it through them.
    if (g_video.current == r) g_video.current = nullptr;
    video_record_end(r);
}

void qv_video_record_stop_current(void) {
    VideoRecording* r = g_video.current;
    if (!r) return;
    // Asked before the end below, while r is still a live recording. One that has already stopped
    // here did so without being told to, and that fails a --record-video run.
    if (video_record_stopped(r) && qv_arg_flag("--record-video")) {
        g_video.failed = 1;
        qv_set_exit_code(1);
    }
    qv_video_record_end(r);
    g_video.current = nullptr;
}

void qv_video_record_end_all(void) {
    // The loop advances because qv_video_record_end takes the last entry off the list, which it
    // does only on the main thread.
    while (g_video.count) {
        QV_LOG_WARN("entrypoint", "video_record: a recording was still running at shutdown; ending it");
        qv_video_record_end(g_video.running[g_video.count - 1]);
    }
}

void qv_video_record_from_args(void) {
    // Set before anything can fail, so the options are tried once and a failed start is not
    // repeated on the next frame.
    g_video.started = 1;
    const char* path = qv_arg_value("--record-video");
    bool wants_path = qv_arg_flag("--record-video") != 0;
    bool wants_ring = qv_arg_flag("--record-video-ring") != 0;
    // A ring alone is enough to start: the recording then has no path, and video_save names the
    // file later.
    if (!wants_path && !wants_ring) return;
    QvVideoSettings s;
    VideoRecording* r = nullptr;
    if (wants_path && !path)
        QV_LOG_ERROR("entrypoint", "--record-video wants an output path (out.mp4)");
    else if (qv_video_settings_from_args(path, &s))
        r = qv_video_record_begin(&s, qv_video_audio_source());
    if (!r) {
        QV_LOG_ERROR("entrypoint", "video recording could not start (reason above); exiting");
        g_video.failed = 1;
        qv_set_exit_code(1);
        // Without its recording the run has no purpose, so it quits with exit code 1 instead of
        // carrying on.
        qv_quit();
        return;
    }
    g_video.current = r;
}

void qv_video_frame(f32 dt) {
    // Recording starts here, ahead of the loop, so the first frame is already passed to the new
    // recording.
    if (!g_video.started && is_main_thread()) qv_video_record_from_args();
    for (u32 i = 0; i < g_video.count; i++) video_record_frame(g_video.running[i], dt);
}

void qv_video_shutdown(void) {
    // The current recording goes first because only this call checks whether it had stopped by
    // itself; qv_video_record_end_all would end it without setting the exit code.
    qv_video_record_stop_current();
    qv_video_record_end_all();
}

u32 qv_video_recording_count(void) {
    return g_video.count;
}

// ---- Commands ----

void qv_video_command_start(QvCommandCall* call, void*) {
    if (g_video.current) {
        QV_LOG_ERROR("entrypoint", "command: video_start while recording; ignored");
        qv_command_fail(call, "video_start: a recording is already running (video_stop first)");
        return;
    }
    if (!call->args[0]) {
        QV_LOG_ERROR("entrypoint", "command: video_start wants a path");
        qv_command_fail(call, "video_start wants a path");
        return;
    }
    QvVideoSettings s;
    // The path comes from the command, but size, rate and ring length still come from the
    // --record-video-* options of the command line.
    if (!qv_video_settings_from_args(call->args, &s)) {
        qv_command_fail(call, "video_start: bad --record-video-* flags");
        return;
    }
    VideoRecording* r = qv_video_record_begin(&s, qv_video_audio_source());
    if (!r) {
        qv_command_fail(call, "video_start: no encoder opened (see log)");
        return;
    }
    g_video.current = r;
    QV_LOG_INFO("entrypoint", "command: video_start %", call->args);
}

void qv_video_command_stop(QvCommandCall* call, void*) {
    if (!g_video.current) {
        QV_LOG_ERROR("entrypoint", "command: video_stop with no recording");
        qv_command_fail(call, "video_stop: nothing is recording");
        return;
    }
    qv_video_record_stop_current();
    QV_LOG_INFO("entrypoint", "command: video_stop");
}

void qv_video_command_save(QvCommandCall* call, void*) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    // The path is always shorter than the whole argument, so this capacity can never be the reason
    // for a refusal.
    u32 capacity = (u32)strlen(call->args) + 1;
    char* path = (char*)scope.allocator.alloc(scope.allocator.user, capacity, 1, 0);
    f32 seconds = 0;
    // The cases form one chain without early returns, so that each of them reaches the end of the
    // temporary scope below, which `path` lives in.
    if (!qv_video_parse_save(call->args, path, capacity, &seconds)) {
        QV_LOG_ERROR("entrypoint", "command: video_save wants <path>:<seconds>, got '%'", call->args);
        qv_command_fail(call, "video_save wants <path>:<seconds>");
    } else if (!g_video.current) {
        QV_LOG_ERROR("entrypoint", "command: video_save with no recording (--record-video-ring <s> keeps one)");
        qv_command_fail(call, "video_save: nothing is recording");
    } else {
        // The time logged covers only the call that queues the save.
        u64 start = os_now_ns();
        if (video_record_save(g_video.current, path, seconds))
            QV_LOG_INFO("entrypoint", "command: video_save % (last % s) queued in % ms", path, (f64)seconds,
                        os_ns_to_ms(os_ns_elapsed(os_now_ns(), start)));
        else
            qv_command_fail(call, "video_save failed (see log)");
    }
    temp_alloc_scope_end(&scope);
}
