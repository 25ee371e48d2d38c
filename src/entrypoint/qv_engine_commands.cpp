// qv_engine_commands.cpp: the engine's own console commands (GPU drills, caps, vsync, window chrome, file drops,
// video and frame reports).
#include <string.h>

#include "app/app.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/profiler/gpu_profiler.h"
#include "engine/perf_stats.h"
#include "engine/qv_command_registry.h"
#include "entrypoint/qv_engine.h"
#include "entrypoint/qv_gamepad.h"
#include "entrypoint/qv_pacing.h"
#include "entrypoint/qv_video.h"
#include "lib/fmt.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_log.h"
#include "os/os_user_files.h"
#include "os/os_window.h"

// A number at the start of the text after blanks; text after it is ignored.
static bool command_number(const char* text, f32* out) {
    return cstr_parse_f32(text, out) == 1;
}

static void cmd_gpu_simulate_hang(QvCommandCall*, void*) {
    // The backend of this build has no fence to wait on: the drill has nothing to hang.
    QV_LOG_WARN("entrypoint", "command: gpu_simulate_hang needs a GPU");
}

// Ends in a failed call on both paths. The first check only separates a run without a device from
// a backend that cannot capture. The argument errors in max_dpr, frame_rate and vsync are just
// logged, while this one goes through qv_command_fail.
static void cmd_gpu_capture(QvCommandCall* call, void*) {
    if (!qv_has_gpu() || !gpu_has_device()) {
        qv_command_fail(call, "gpu_capture: no gpu device");
        return;
    }
    // Logged before the call is failed, because the failure text sends the reader to the log above
    // it.
    QV_LOG_ERROR("entrypoint", "gpu_capture: this gpu backend has no capture support");
    qv_command_fail(call, "gpu_capture did not start; the log above says why");
}

static void cmd_gpu_remove_device(QvCommandCall*, void*) {
    QV_LOG_WARN("entrypoint", "command: gpu_remove_device needs a GPU");
}

static void cmd_max_dpr(QvCommandCall* call, void*) {
    f32 value = 0;
    if (!command_number(call->args, &value)) {
        QV_LOG_WARN("entrypoint", "max_dpr: expected a number, got '%'", call->args);
        return;
    }
    // Zero, negative and NaN input all become 0 here, since none of them compares greater than 0.
    // The log line then shows the number as typed beside the value read back, so "-2" is logged as
    // -2 followed by whatever qv_max_dpr reports for 0.
    qv_set_max_dpr(value > 0 ? value : 0);
    QV_LOG_INFO("entrypoint", "command: max_dpr % -> %", value, qv_max_dpr());
}

static void cmd_frame_rate(QvCommandCall* call, void*) {
    f32 value = 0;
    if (!command_number(call->args, &value)) {
        QV_LOG_WARN("entrypoint", "frame_rate: expected a number, got '%'", call->args);
        return;
    }
    // The number goes on unfiltered, negatives included. The log prints qv_frame_rate() rather
    // than the input, so it shows the rate in effect after the call.
    qv_set_frame_rate(value);
    f32 rate = 0, top = 0;
    qv_display_rates(&rate, &top);
    // The highest rate is printed as the larger of the two, so it never reads lower than the
    // current one: with rate 60 and top still 0 the line says 60 for both.
    QV_LOG_INFO("entrypoint", "command: frame_rate % (display % Hz, highest %)", qv_frame_rate(), rate,
                top > rate ? top : rate);
}

static void cmd_max_frames_in_flight(QvCommandCall* call, void*) {
    u32 count = 0;
    if (!qv_command_arg_u32(call->args, &count)) {
        QV_LOG_WARN("entrypoint", "max_frames_in_flight: expected a count, got '%'", call->args);
        return;
    }
    // The count is passed on without a range check here. The log reads the setting back, so a
    // difference between the two numbers shows that the request was not taken as given.
    gpu_set_max_frames_in_flight(count);
    QV_LOG_INFO("entrypoint", "command: max_frames_in_flight % -> %", count, gpu_max_frames_in_flight());
}

static void cmd_vsync(QvCommandCall* call, void*) {
    const char* a = call->args;
    while (*a == ' ') a++;
    // Exactly one digit is accepted, followed by the end of the text or a blank: "1" and " 0 x"
    // pass, "10" and an empty argument do not. a[1] is read only after a[0] proved to be a digit,
    // so the test stays inside the string.
    if ((a[0] != '0' && a[0] != '1') || (a[1] && a[1] != ' ')) {
        QV_LOG_WARN("entrypoint", "vsync: expected 0 or 1, got '%'", call->args);
        return;
    }
    u32 on = a[0] == '1';
    // The && keeps gpu_set_vsync from being called in a run without a GPU; applied is then 0, the
    // same as when the backend declines.
    u32 applied = qv_has_gpu() && gpu_set_vsync(on);
    QV_LOG_INFO("entrypoint", "command: vsync % -> % (%)", on, gpu_vsync_enabled(),
                applied ? "applied" : "this backend cannot switch it");
}

// "app" or "system" switches the title bar; no argument only reports it.
static void cmd_window_chrome(QvCommandCall* call, void*) {
    // The whole argument has to match, as blanks are not skipped here. An empty one passes and
    // changes nothing further down.
    if (call->args[0] && !cstr_eq(call->args, "app") && !cstr_eq(call->args, "system")) {
        QV_LOG_WARN("entrypoint", "window_chrome: expected app or system, got '%'", call->args);
        return;
    }
    // Without an open window the mode is left alone, but the state is still read and logged, with
    // caption height and active forced to 0.
    u32 window = os_window_is_open();
    if (window && cstr_eq(call->args, "app")) os_window_set_title_bar_mode(1);
    if (window && cstr_eq(call->args, "system")) os_window_set_title_bar_mode(0);
    QvTitleBarState t;
    os_window_title_bar_state(&t);
    QV_LOG_INFO("entrypoint", "command: window_chrome mode % title_bar % caption % maximized % fullscreen % active %",
                t.mode ? "app" : "system", t.active, window ? t.height : 0.0f, t.maximized, t.fullscreen,
                window && qv_focused());
}

// Splits a whole copy of the text, from the allocator, at "," or ":" into at most `max` fields; the
// field count (max + 1 when there are more).
static u32 split_fields(const char* args, Allocator* a, char** fields, u32 max) {
    // The fields point into this copy, so they live only as long as the allocator's scope. Empty
    // text still gives one empty field, which lets callers read fields[0] without checking the
    // count.
    char* text = cstr_dup_n(a, args, (u32)strlen(args));
    u32 n = 0;
    fields[n++] = text;
    for (char* p = text; *p; p++) {
        if (*p != ',' && *p != ':') continue;
        // Tested before the write, so fields[max] is never touched. With max 3, "1,2:3,4" returns
        // 4 at its third separator, and the last stored field keeps its unsplit tail "3,4".
        if (n == max) return max + 1;  // more fields than wanted
        *p = 0;
        fields[n++] = p + 1;
    }
    return n;
}

static void cmd_gamepad_rumble(QvCommandCall* call, void*) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    char* f[4];
    u32 n = split_fields(call->args, &scope.allocator, f, 4);
    u32 slot = 0, ms = 0;
    f32 low = 0, high = 0;
    // Counts the fields read in order. Each step requires all earlier ones to have succeeded, so
    // in "0,x,1,200" reading stops at 1, and high and ms keep their 0.
    u32 read = 0;
    if (n >= 1 && qv_command_arg_u32(f[0], &slot)) read++;
    if (n >= 2 && read == 1 && command_number(f[1], &low)) read++;
    if (n >= 3 && read == 2 && command_number(f[2], &high)) read++;
    if (n >= 4 && read == 3 && qv_command_arg_u32(f[3], &ms)) read++;
    // Both counts are needed: read falls short when a field is not a number, and n is 5 when there
    // are too many fields.
    if (n != 4 || read != 4)
        QV_LOG_WARN("entrypoint", "command: gamepad_rumble wants slot,low,high,ms");
    else
        gamepad_set_rumble(slot, low, high, ms);
    QV_LOG_INFO("entrypoint", "command: gamepad_rumble slot % low % high % ms %", slot, low, high, ms);
    temp_alloc_scope_end(&scope);
}

// The non-empty pieces of a '|'-separated list, split in a copy from the allocator.
static u32 split_paths(const char* args, Allocator* a, const char*** out) {
    u64 length = strlen(args);
    char* text = (char*)a->alloc(a->user, length + 1, 1, 0);
    memcpy(text, args, length + 1);
    // Every bar adds one piece, empty ones included, so this is an upper bound for the array.
    // "a||b|" reserves 4 slots and fills 2.
    u32 pieces = 1;
    for (u64 i = 0; i < length; i++) pieces += text[i] == '|';
    const char** paths = (const char**)a->alloc(a->user, pieces * sizeof(char*), 8, 0);
    u32 count = 0;
    for (char* p = text;;) {
        char* bar = strchr(p, '|');
        if (bar) *bar = 0;
        if (*p) paths[count++] = p;
        // The piece after the last bar is handled before this exit, so a list without any bar
        // still yields its single path.
        if (!bar) break;
        p = bar + 1;
    }
    *out = paths;
    return count;
}

static void cmd_drop_files(QvCommandCall* call, void*) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    const char** paths = nullptr;
    u32 count = split_paths(call->args, &scope.allocator, &paths);
    // The drop lands at the pointer position of the call's frame, or at 0,0 when the call carries
    // none.
    f32 x = call->frame ? call->frame->x : 0, y = call->frame ? call->frame->y : 0;
    // An empty list stops at count and is reported as refused without reaching the queue.
    bool queued = count && os_user_files_drop(OS_USER_FILES_COMMAND, x, y, paths, count);
    QV_LOG_INFO("entrypoint", "command: drop_files % file(s) at %,% -> %", count, x, y, queued ? "queued" : "refused");
    // The path array and its text belong to this scope, so it may end only after the drop call and
    // the log.
    temp_alloc_scope_end(&scope);
}

static void cmd_drag_files(QvCommandCall* call, void*) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    char* f[3];
    u32 n = split_fields(call->args, &scope.allocator, f, 3);
    f32 x = 0, y = 0;
    u32 count = 1;
    // An empty field keeps its default; one that is not a number refuses the whole command.
    bool ok = n <= 3;
    // Both separators are equal, so "10,20:3" means x 10, y 20 and 3 files, while "::5" keeps 0,0
    // and sets 5 files.
    if (ok && f[0][0]) ok = command_number(f[0], &x);
    if (ok && n >= 2 && f[1][0]) ok = command_number(f[1], &y);
    // The upper limit keeps the later cast to i32 from turning the count negative.
    if (ok && n >= 3 && f[2][0]) ok = qv_command_arg_u32(f[2], &count) && count <= 0x7FFFFFFFu;
    // From here on only the parsed numbers and call->args are used, so one scope end serves both
    // the refusal and the normal path.
    temp_alloc_scope_end(&scope);
    if (!ok) {
        QV_LOG_WARN("entrypoint", "drag_files: expected x,y:count, got '%'", call->args);
        return;
    }
    os_drag_hover_inject(1, x, y, (i32)count);
    QV_LOG_INFO("entrypoint", "command: drag_files % file(s) at %,%", count, x, y);
}

static void cmd_drag_leave(QvCommandCall*, void*) {
    // The same call as in drag_files, with 0 as its first argument and no position or count.
    os_drag_hover_inject(0, 0, 0, 0);
    QV_LOG_INFO("entrypoint", "command: drag_leave");
}

static void cmd_frame_report(QvCommandCall* call, void*) {
    u32 frames = 0;
    // Without an argument frames stays 0, and that 0 is what the summary receives.
    if (call->args[0] && !qv_command_arg_u32(call->args, &frames)) {
        qv_command_fail(call, "frame_report: expected a frame count");
        return;
    }
    // A fixed budget of one 60 Hz frame, whatever the frame-rate cap.
    const f32 budget = 16.666666f;
    // The budget that frames are counted against is also the one printed, so the "over" number
    // always matches the limit in the same line.
    FrameHistorySummary s = frame_history_summary(qv_frame_history(), frames, budget);
    QV_LOG_INFO("entrypoint",
                "frame_report: frames % qv_frame_avg % p50 % p99 % max % ms budget % over % gpu % ms interval % ms "
                "slept %",
                s.frames, fmt_arg_f64_exact(s.avg_ms, 3), fmt_arg_f64_exact(s.p50_ms, 3),
                fmt_arg_f64_exact(s.p99_ms, 3), fmt_arg_f64_exact(s.max_ms, 3), fmt_arg_f64_exact(budget, 3),
                s.over_budget, fmt_arg_f64_exact(s.avg_gpu_ms, 3), fmt_arg_f64_exact(s.avg_interval_ms, 3),
                qv_pace_waiting_frames());
}

void drop_files_ole_command(QvCommandCall* call, void*) {
    // The drop target's own thread plays the whole XDND exchange with the window, as a file manager would.
    if (drop_target_status() != 1) {
        QV_LOG_ERROR("entrypoint", "drop_files_ole: the drop target is not registered");
    } else if (!call->args[0]) {
        QV_LOG_ERROR("entrypoint", "drop_files_ole: no usable path in '%'", call->args);
    } else if (drop_target_post(call->args)) {
        // The paths are handed over unsplit, and the line says only "queued" because the drop
        // itself happens later on the other thread.
        QV_LOG_INFO("entrypoint", "command: drop_files_ole queued on the drop target thread");
    }
}

void qv_engine_commands_register(void) {
    qv_command_register("gpu_simulate_hang", cmd_gpu_simulate_hang, nullptr);
    qv_command_register("gpu_capture", cmd_gpu_capture, nullptr);
    qv_command_register("gpu_remove_device", cmd_gpu_remove_device, nullptr);
    qv_command_register("max_dpr", cmd_max_dpr, nullptr);
    qv_command_register("frame_rate", cmd_frame_rate, nullptr);
    qv_command_register("max_frames_in_flight", cmd_max_frames_in_flight, nullptr);
    qv_command_register("vsync", cmd_vsync, nullptr);
    qv_command_register("window_chrome", cmd_window_chrome, nullptr);
    qv_command_register("gamepad_rumble", cmd_gamepad_rumble, nullptr);
    qv_command_register("drop_files", cmd_drop_files, nullptr);
    qv_command_register("drag_files", cmd_drag_files, nullptr);
    qv_command_register("drag_leave", cmd_drag_leave, nullptr);
    qv_command_register("video_start", qv_video_command_start, nullptr);
    qv_command_register("video_stop", qv_video_command_stop, nullptr);
    qv_command_register("video_save", qv_video_command_save, nullptr);
    // These two modules register their own commands, so their names do not appear in the list
    // above.
    perf_stats_register_commands();
    gpu_profiler_register_commands();
}

void qv_engine_commands_register_late(void) {
    qv_command_register("frame_report", cmd_frame_report, nullptr);
}
