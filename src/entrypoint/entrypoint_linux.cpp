// Process entry on Linux: processor check, command line, configuration and option checks, the
// console signal handler, engine start-up, the main loop and the process's end.
#include "app/engine_state.h"
#include "engine/qv_command_registry.h"
#include "entrypoint/entrypoint.h"
#include "entrypoint/qv_commands.h"
#include "entrypoint/qv_embed.h"
#include "entrypoint/qv_engine.h"
#include "entrypoint/qv_gamepad.h"
#include "entrypoint/qv_keys.h"
#include "entrypoint/qv_pacing.h"
#include "entrypoint/qv_window.h"
#include "lib/string_builder.h"
#include "os/os_cpu_level.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_main_wait.h"
#include "os/os_pipe.h"
#include "os/os_thread.h"
#include "os/os_time.h"
#include "os/os_window.h"

// CPUID leaf 1 ECX: SSE3 (0), SSSE3 (9), CMPXCHG16B (13), SSE4.1 (19), SSE4.2 (20), POPCNT (23).
#define QV_CPU_LEAF1_ECX_MASK 0x982201u
// CPUID leaf 0x80000001 ECX bit 0: LAHF/SAHF in 64-bit mode.
#define QV_CPU_EXT_ECX_MASK 0x1u

static const char qv_cpu_message[] = "This application needs a CPU with SSE4.2 (Intel 2008, AMD 2011 or newer).\n";
// sizeof counts the closing zero, so 74 is the printed length without it, the same count
// qv_cpu_check hands to os_console_write.
static_assert(sizeof qv_cpu_message - 1 == 74, "the processor message is 74 bytes");

// Every masked bit must be set, so one missing feature fails the check. A leaf 1 value of 0x982200
// has all the wanted bits except SSE3: masked it gives 0x982200, not 0x982201, and the result is
// 0.
u32 qv_cpu_supported(u32 leaf1_ecx, u32 ext_ecx) {
    return (leaf1_ecx & QV_CPU_LEAF1_ECX_MASK) == QV_CPU_LEAF1_ECX_MASK &&
           (ext_ecx & QV_CPU_EXT_ECX_MASK) == QV_CPU_EXT_ECX_MASK;
}

// Returns when the processor passes; otherwise it prints the message and ends the process with
// code 1, so callers need no result to test. qv_win_entry and qv_win_main both call it, and a
// second pass on a good processor changes nothing.
void qv_cpu_check(u32 show_box) {
    (void)show_box;
    u32 leaf1 = 0, ext = 0;
    // Leaf 0 reports the highest basic leaf, and 0x80000000 does the same for the extended range.
    // A leaf that is not there is not queried, and its word stays 0, which qv_cpu_supported
    // refuses.
    if (os_cpuid(0, 0).eax >= 1) leaf1 = os_cpuid(1, 0).ecx;
    if (os_cpuid(0x80000000u, 0).eax >= 0x80000001u) ext = os_cpuid(0x80000001u, 0).ecx;
    if (qv_cpu_supported(leaf1, ext)) return;
    // The pointer carries the number 2, the standard error stream; help goes to 1, standard
    // output.
    os_console_write((void*)(uintptr_t)2, qv_cpu_message, sizeof qv_cpu_message - 1);
    os_exit_process(1);
}

// ---- Configuration step ----

static u32 refuse(const char* pattern, const FmtArgs* args) {
    // The result is 0, the failure value of the option parsers, so a caller can log and fail in
    // one return statement.
    os_log(OS_LOG_ERROR, "entrypoint", pattern, args, __FILE__, __LINE__);
    return 0;
}

// Reads an unsigned decimal made only of digits; 0 for anything else or a value past u32.
static u32 parse_whole_u32(const char* text, u32* out) {
    if (!text || !text[0]) return 0;
    u64 v = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return 0;
        v = v * 10 + (u64)(*p - '0');
        // Tested after each digit, so v is at most 0xffffffff before the next multiplication and
        // the 64-bit sum cannot wrap. "4294967295" passes; "4294967296" is refused at its last
        // digit, and out stays as it was.
        if (v > 0xffffffffull) return 0;
    }
    *out = (u32)v;
    return 1;
}

// Settles the graphics mode from the app's own choice and the flags, and writes mode only on
// success. --no-gpu gives QV_GRAPHICS_NONE whatever the app asks for, --offscreen gives
// QV_GRAPHICS_OFFSCREEN, and with neither flag the app's value stands.
static u32 qv_parse_graphics_options(u32 app_graphics, u32* mode) {
    static const char* const removed[][2] = {
        {"--headless", "--offscreen (renders, no window) or --no-gpu (no GPU device)"},
        {"--headless-gpu", "--offscreen"},
        {"--no-graphics", "--no-gpu"},
    };
    // Old flags stop the start with the name of their replacement instead of being silently
    // ignored.
    for (auto& r : removed)
        if (qv_arg_flag(r[0])) return refuse("% was removed: use %", FMT_ARGS(r[0], r[1]));
    u32 offscreen = qv_arg_flag("--offscreen"), no_gpu = qv_arg_flag("--no-gpu");
    if (offscreen && no_gpu)
        return refuse(
            "--offscreen and --no-gpu are exclusive: --offscreen renders without a window, --no-gpu has no "
            "GPU",
            FMT_ARGS());
    if (offscreen && app_graphics == QV_GRAPHICS_NONE)
        return refuse("--offscreen: this app runs with no GPU (QV_GRAPHICS_NONE in qv_app_config); it renders nothing",
                      FMT_ARGS());
    *mode = no_gpu ? (u32)QV_GRAPHICS_NONE : offscreen ? (u32)QV_GRAPHICS_OFFSCREEN : app_graphics;
    return 1;
}

// Accepts exactly <digits>x<digits>, with no blanks or signs. "1280x720" gives 1280 and 720;
// "1280x" fails because no digit follows the x, and "1280x720p" fails on the text left over. On
// failure width and height are untouched, which lets the caller go on with the sizes it had.
u32 qv_parse_window_size(const char* text, u32* width, u32* height) {
    if (!text) return 0;
    u32 n[2] = {0, 0};
    const char* p = text;
    for (u32 i = 0; i < 2; i++) {
        const char* start = p;
        u32 v = 0;
        // Digits past the sixth are read but no longer added, so v stays at or below 999999 and
        // cannot wrap round into the accepted range of 16 to 16384.
        for (; *p >= '0' && *p <= '9'; p++)
            if (v <= 99999) v = v * 10 + (u32)(*p - '0');
        if (p == start) return 0;
        n[i] = v;
        if (i == 0) {
            if (*p != 'x') return 0;
            p++;
        }
    }
    if (*p) return 0;
    for (u32 v : n)
        if (v < 16 || v > 16384) return 0;
    *width = n[0];
    *height = n[1];
    return 1;
}

// Applies the app's frame period first and the flags after it, so the command line wins. A period
// above 0 is taken in milliseconds (8 becomes 8000000 ns), a negative one means no cap, and 0
// keeps what the caller had set.
static u32 qv_parse_rate_options(QvEffectiveSettings* s) {
    const QvAppConfig* cfg = &qv_app_config;
    if (cfg->frame_period_ms > 0)
        s->frame_period_ns = (u64)((f64)cfg->frame_period_ms * 1000000.0);
    else if (cfg->frame_period_ms < 0)
        s->frame_period_ns = 0;
    u32 uncapped = qv_arg_flag("--uncapped"), max_fps = qv_arg_flag("--max-fps");
    if (uncapped && max_fps) return refuse("--uncapped and --max-fps are exclusive: --uncapped has no cap", FMT_ARGS());
    if (qv_arg_flag("--fixed-dt") && max_fps)
        return refuse("--fixed-dt and --max-fps are exclusive: --fixed-dt runs uncapped", FMT_ARGS());
    if (uncapped) s->frame_period_ns = 0;
    if (max_fps) {
        const char* value = qv_arg_value("--max-fps");
        u32 rate = 0;
        if (!parse_whole_u32(value, &rate) || rate == 0)
            return refuse("--max-fps needs a rate in frames per second, got '%'", FMT_ARGS(value ? value : ""));
        // Past 10^9 the period rounds to 0 ns, which the pacer reads as no cap at all.
        if (rate > 1000000000u)
            return refuse("--max-fps % is above the highest rate, 1000000000 frames per second (1 ns a frame)",
                          FMT_ARGS(rate));
        // The cap goes to the pacer and leaves frame_period_ns alone. The division drops the
        // remainder: 60 frames per second becomes 16666666 ns.
        qv_pace_set_cap(1000000000ull / rate);
    }
    return 1;
}

// Builds the effective settings in layers: built-in defaults, then the app's config, then the
// command line. It returns 0 after a logged refusal, and qv_win_main then ends with code 1. The
// arguments must have been set before, since the flags are read here.
u32 qv_apply_app_config(void) {
    const QvAppConfig* cfg = &qv_app_config;
    QvEffectiveSettings* s = qv_effective_settings();
    *s = {"QV", 1280, 720, 1, QV_DEFAULT_FRAME_PERIOD_NS, cfg->graphics};
    if (!qv_parse_graphics_options(cfg->graphics, &s->graphics)) return 0;
    // Tested after the graphics options, because the check needs the final mode: an app configured
    // without a window is refused just as one started with --offscreen.
    if (qv_arg_flag("--embed")) {
        if (s->graphics != QV_GRAPHICS_WINDOW)
            return refuse("--embed presents into Studio's game view: it cannot run with --offscreen or --no-gpu",
                          FMT_ARGS());
        if (qv_arg_flag("--uncapped") || qv_arg_flag("--max-fps"))
            return refuse("--embed paces with Studio's game view: it cannot run with --uncapped or --max-fps",
                          FMT_ARGS());
    }
    // Set before qv_parse_rate_options runs, so the app's own period or --uncapped can still
    // replace it.
    if (s->graphics == QV_GRAPHICS_NONE) s->frame_period_ns = QV_NO_GPU_FRAME_PERIOD_NS;
    if (cfg->name) s->name = cfg->name;
    if (cfg->width > 0) s->width = cfg->width;
    if (cfg->height > 0) s->height = cfg->height;
    const char* size = qv_arg_value("--window-size");
    if (size) {
        // A bad size is logged but does not stop the start; the width and height from the config
        // or the defaults remain.
        if (!qv_parse_window_size(size, &s->width, &s->height))
            QV_LOG_ERROR("entrypoint", "--window-size wants <w>x<h> in pixels (16 to 16384), got %", size);
    }
    // 0 in the config means not stated and keeps the default of 1; 1 turns vsync on and any other
    // value turns it off.
    if (cfg->vsync) s->vsync = cfg->vsync == 1;
    return qv_parse_rate_options(s);
}

// ---- Help ----

void qv_print_help(void) {
    const char* name = qv_app_config.name ? qv_app_config.name : "QV";
    const char* app = qv_app_help();
    StringBuilder sb;
    char text[8192];
    sb_init(&sb, text, sizeof text);
    sb_fmt(&sb, "usage: % [options]\n", FMT_ARGS(name));
    if (app) sb_fmt(&sb, "%\n", FMT_ARGS(app));
    sb_append_cstr(&sb,
                   "engine options:\n"
                   "  --no-gpu              run without a window or a GPU device\n"
                   "  --offscreen           render without a window\n"
                   "  --window-size <w>x<h> the window's size in pixels\n"
                   "  --lanes <n>           the number of frame lanes\n"
                   "  --uncapped, --max-fps <rate>  frame pacing\n"
                   "  --ecs-report          log the scheduling report of the ECS world flushed last\n"
                   "  --help                this text\n");
    os_console_write((void*)(uintptr_t)1, sb_cstr(&sb), (u32)sb_len(&sb));
}

// Describes a start without a window. For a windowed run qv_win_main then overwrites the window,
// the connection, the pixel ratio and, when known, the size.
QvPlatformDesc qv_platform_desc(const QvEffectiveSettings* s) {
    QvPlatformDesc desc = {};
    desc.width = s->width;
    desc.height = s->height;
    desc.device_dpr = 1.0f;
    desc.vsync = s->vsync;
    desc.temp_arena_reserve = (u32)QV_MB(512);
    desc.graphics = s->graphics;
    desc.max_textures = qv_app_config.max_textures;
    desc.max_render_targets = qv_app_config.max_render_targets;
    return desc;
}

// ---- Main loop ----

static void main_loop(u32 embedded) {
    QvEngineState* e = qv_engine();
    u64 previous = os_now_ns();
    // The length of one ordinary frame. An uncapped run has a period of 0, so the default stands
    // in for it.
    u64 nominal_ns = e->settings.frame_period_ns ? e->settings.frame_period_ns : QV_DEFAULT_FRAME_PERIOD_NS;
    while (qv_running()) {
        u64 now = os_now_ns();
        f32 dt = (f32)((f64)os_ns_elapsed(now, previous) * 1e-9);
        previous = now;
        // The window's events become this frame's input; the wait below also drains the
        // connection and wakes early for a quit. Embedded, the editor sends the pointer.
        if (qv_window_exists()) {
            qv_pump_messages();
            if (!embedded) qv_window_pointer_update();
            gamepad_poll();
        }
        if (embedded) {
            qv_embed_receive();
            if (qv_embed_should_sleep_hidden()) {
                qv_embed_sleep_hidden();
                // Puts the last frame one nominal period back, so the next dt is about one frame
                // and not the whole time spent asleep.
                previous = os_now_ns() - nominal_ns;
                continue;
            }
            if (qv_embed_should_wait_paused()) {
                qv_embed_wait();
                continue;
            }
            dt = qv_embed_frame_dt(dt, (f32)((f64)nominal_ns * 1e-9));
        }
        // The messages handled above may have asked to quit; without this test one more frame
        // would run after the request.
        if (!qv_running()) break;
        qv_frame(dt);
        // The editor cannot pace this process through its view on X: an embedded run keeps the
        // engine's own pacing below.
        if (embedded) qv_embed_after_frame();
        // The period is read from the engine's settings again for every frame, so a change made
        // while running takes effect at the next wait.
        qv_pace_wait(e->settings.frame_period_ns, e->native_window != nullptr);
    }
}

// Runs on the platform's console thread, not in a signal handler.
static void on_console_event(u32) {
    // The request is set before the wake, so the loop finds it when its wait returns.
    qv_quit();
    os_main_wake();
}

// Returns a code only when the run ends early: 0 after help, 1 for bad arguments, settings or a
// window that could not be made, 2 when embedding fails. A run that reaches the engine start ends
// in os_exit_process instead. The order matters: arguments, settings, signal handling, window,
// engine, then the script and the loop.
i32 qv_win_main(i32 argc, char** argv) {
    qv_cpu_check(1);
    char** args = os_args_utf8(argc, argv);
    if (!args) {
        QV_LOG_ERROR("entrypoint", "command line: an argument is not valid UTF-8");
        return 1;
    }
    qv_set_args((u32)argc, args);
    if (qv_arg_flag("--help")) {
        // Answered before the window: help must work without a display or a GPU.
        qv_print_help();
        return 0;
    }
    if (!qv_apply_app_config()) return 1;

    // There is no console to attach on this platform: the process has the streams it was given.
    // Ctrl+C, Ctrl+\ and SIGTERM set the quit request and wake the main loop's wait.
    os_main_wait_open();
    // Installed after os_main_wait_open, because the handler wakes that wait.
    os_set_console_handler(on_console_event);
    os_set_terminate_handler(qv_quit);

    u32 embedded = qv_arg_flag("--embed");
    if (embedded && !qv_embed_start()) return 2;
    QvEffectiveSettings* s = qv_effective_settings();
    u32 windowed = s->graphics == QV_GRAPHICS_WINDOW;
    if (embedded) {
        // The editor's view is an X window: the game's window is made inside it.
        u32 width = 0, height = 0;
        f32 scale = 1;
        qv_embed_view(&width, &height, &scale);
        // X window ids are 32 bits wide. A larger value would be cut by the cast below and could
        // name some other window.
        if (qv_embed_surface() > 0xffffffffu) {
            QV_LOG_ERROR("entrypoint", "embed: % names no X window to present in", qv_embed_surface());
            return 2;
        }
        if (!qv_window_create_embedded((u32)qv_embed_surface(), width, height, scale, qv_embed_host_request)) return 1;
        qv_embed_input_window();
    } else if (windowed && !qv_window_create(s->width, s->height)) {
        return 1;
    }
    os_thread_set_name_current("Main Thread");

    QvPlatformDesc desc = qv_platform_desc(s);
    if (windowed) {
        QvTileCell cell;
        if (embedded) {
            // Placed by the editor's messages.
        } else if (qv_window_tile_option(&cell)) {
            qv_window_tile_set(&cell);
            qv_window_tile_apply();
        } else {
            qv_window_placement_restore();
        }
        qv_window_tile_hook_set(os_window_tile);
        os_window_sync();
        desc.window = (void*)(uintptr_t)os_window_id();
        desc.platform = os_window_native_connection();
        desc.device_dpr = qv_window_device_ratio();
        u32 w = 0, h = 0;
        qv_window_points(&w, &h);
        // When the window reports no size yet, the configured one from qv_platform_desc stays.
        if (w && h) desc.width = w, desc.height = h;
    }
    if (!qv_init(&desc)) os_exit_process(1);
    if (embedded) qv_embed_after_init();

    if (windowed) {
        qv_key_labels_read();
        // An embedded game's window lies inside the editor's view, which takes the drops.
        if (!embedded) {
            drop_target_start();
            qv_command_register("drop_files_ole", drop_files_ole_command, nullptr);
            drop_target_report();
        }
        // Pads are read from their devices whether or not the game has the focus.
        gamepad_init();
    }
    // The script is parsed here, but its command names are looked up when their steps run, so an
    // unknown name shows up during the run and not at this call.
    if (const char* script = qv_arg_value("--commands")) qv_commands_run_text(script);
    main_loop(embedded);
    // Runs for every mode, including those that never started the drop target, and before the
    // engine is shut down.
    drop_target_stop();
    qv_shutdown();
    // An embedded window is placed by the editor, so its position is not one to restore in a later
    // run.
    if (windowed && !embedded) qv_window_placement_save();
    // The code may come from the script: a failed command or a script without a quit sets it while
    // the loop runs.
    os_exit_process(qv_exit_code());
}

// Passes the early return codes of qv_win_main on to the system; a full run has already ended the
// process inside that call.
void qv_win_entry(i32 argc, char** argv) {
    qv_cpu_check(1);
    i32 code = qv_win_main(argc, argv);
    os_exit_process((u32)code);
}
