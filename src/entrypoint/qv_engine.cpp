// Engine start-up, the frame step over the frame lanes, shutdown and the device-lost path.
#include "entrypoint/qv_engine.h"

#include <string.h>

#include "app/engine_state.h"
#include "engine/assets/tex_mipgen/tex_mipgen.h"
#include "engine/ecs/ecs_report.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/profiler/gpu_profiler.h"
#include "engine/input_recording.h"
#include "engine/perf_stats.h"
#include "engine/splash/splash.h"
#include "engine/xr/xr.h"
#include "entrypoint/qv_commands.h"
#include "entrypoint/qv_diagnostics.h"
#include "entrypoint/qv_engine_types.h"
#include "entrypoint/qv_keys.h"
#include "entrypoint/qv_pacing.h"
#include "entrypoint/qv_rest.h"
#include "entrypoint/qv_screenshot.h"
#include "entrypoint/qv_video.h"
#include "entrypoint/qv_window.h"
#include "lib/data/reflect.h"
#include "lib/lane_audit.h"
#include "lib/lane_barrier.h"
#include "lib/lane_plan.h"
#include "lib/lane_scope.h"
#include "lib/lane_watchdog.h"
#include "lib/memory.h"
#include "lib/proc_progress.h"
#include "lib/profiler/profiler_zones.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_cpu_topology.h"
#include "os/os_crash.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_shell.h"
#include "os/os_thread.h"
#include "os/os_time.h"
#include "os/os_window.h"

#define QV_LANE_COMMIT_STEP QV_KB(64)
#define QV_FIXED_DT (1.0f / 60.0f)
#define QV_FIXED_DT_HOLD_LIMIT_MS 30000u
#define QV_DECOMMIT_SECONDS 2.0f
#define QV_SCRIPT_WATCHDOG_INTERVAL_MS 15000u
#define QV_SCRIPT_WATCHDOG_LIMIT_S 60u

// The upload token of the maker's service, a setting of the build (empty: no uploads).
#ifndef QV_UPLOAD_TOKEN
#define QV_UPLOAD_TOKEN ""
#endif

struct EngineLanes {
    LanePlan plan;
    LaneBarrier barrier;  // the frame lanes' one barrier
    LaneShared shared;
    ThreadContext contexts[QV_MAX_LANES];
    OsThread threads[QV_MAX_LANES];
    char names[QV_MAX_LANES][2][16];
    u64 temp_reserve;
};

struct FrameState {
    u32 frame_flag;       // the running flag as of the last frame step; frame lanes run while set
    u32 broadcast_frame;  // lane 0 raises it at the start of every step
    u32 frame_counter;    // completed steps
    u32 frames_done;      // atomic copy for the scripted-run watchdog
    u32 quit_snapshot;    // the quit request as seen when this frame's input was taken
    u64 hold_start_ns;    // fixed-dt hold: 0 = none
    u32 hold_frames;
    u32 hold_gave_up;
    f32 decommit_timer;
    f64 time_carry;  // what QvApp.time, a 32-bit float, could not hold of the steps summed into it
    u64 last_step_start_ns;
    u32 watchdog_started;  // the scripted-run watchdog was started (once per run)
    u32 capture_started;   // input recording or replay was started (first frame)
    u32 first_frame_sent;  // the "first_frame" record went to the parent (once per run)
    ProgressChannel progress;
    u32 xr_failed;  // a REQUIRED XR start failed: the run does not start its frame loop
    Splash splash;
    u32 ecs_report;  // --ecs-report: the world flushed last prints its scheduling report
};

static EngineLanes* g_lanes = nullptr;
static FrameState g_frame = {};
// Every frame's work time, interval and GPU time, for the frame report.
static FrameHistory g_history = {};

const FrameHistory* qv_frame_history(void) {
    return &g_history;
}

u32 qv_frames_done(void) {
    return __atomic_load_n(&g_frame.frames_done, __ATOMIC_ACQUIRE);
}

u32 qv_frame_counter(void) {
    return g_frame.frame_counter;
}

u32 qv_frame_count_step(u32* counter, u32* first_sent) {
    (*counter)++;
    // Its own flag, not the counter: after 2^32 steps the counter is back at 1.
    if (*first_sent) return 0;
    *first_sent = 1;
    return 1;
}

static u32 frame_flag(void) {
    return __atomic_load_n(&g_frame.frame_flag, __ATOMIC_ACQUIRE);
}

static i32 frame_lanes(void) {
    return (i32)g_lanes->plan.lanes;
}

u32 qv_lane_count(void) {
    return g_lanes ? g_lanes->plan.lanes : 0;
}

void qv_lanes_sync(void) {
    lane_barrier_all(&g_lanes->barrier, frame_lanes());
}

// Rewinds this lane's temporary arenas and, from lane 0 inside a wide scope, every lane's.
static void rewind_temp_arenas(void) {
    tctx_reset_temp_arenas();
}

void qv_report_failure(i32 code, const char* text) {
    qv_progress_report(&g_frame.progress, QV_PROGRESS_STATE_FAILED, 0, 0, code, 0, text);
}

// ---- Start-up ----

static void start_lane(u32 k) {
    EngineLanes* l = g_lanes;
    bool frame = k < l->plan.lanes;
    ThreadContext* ctx = &l->contexts[k];
    tctx_create(ctx, (u8)k, frame ? l->plan.lanes : l->plan.threads, frame ? &l->barrier : &l->shared.wide_barrier,
                &l->shared, l->temp_reserve, QV_LANE_COMMIT_STEP);
    ctx->total = (u8)l->plan.threads;
    for (u32 i = 0; i < 2; i++) {
        fmt_buf(l->names[k][i], sizeof l->names[k][i], "t% temp[%]", FMT_ARGS(k, i));
        if (ctx->temp[i]) arena_set_name(ctx->temp[i], l->names[k][i]);
    }
    OsThread thread = os_thread_create(frame ? qv_lane_thread : qv_task_lane_thread, ctx);
    QV_ASSERTF(thread, "qv_init: lane thread % did not start", k);
    char name[32];
    fmt_buf(name, sizeof name, "Thread %", FMT_ARGS(k));
    os_thread_set_name(thread, name);
    l->threads[k] = thread;
}

u32 qv_init(const QvPlatformDesc* desc) {
    QvEngineState* e = qv_engine();
    const QvAppConfig* cfg = &qv_app_config;
    os_log_use_stdout((i32)cfg->log_stderr);
    os_init();
    e->start_ns = os_now_ns();
    e->graphics = desc->graphics;
    e->has_gpu = desc->graphics != QV_GRAPHICS_NONE;
    e->fixed_dt = qv_arg_flag("--fixed-dt") ? QV_FIXED_DT : 0.0f;
    g_frame.ecs_report = qv_arg_flag("--ecs-report");

    qv_pacer_reset(qv_pacer(), cfg->frame_pacing == QV_PACING_STEADY);
    qv_set_frame_rate(cfg->frame_rate);
    e->native_window = desc->window;

    // Reflection: the engine's types, then the application's, and the table is closed.
    qv_engine_types_register();
    qv_app_register_types();
    type_table_finalize();

    qv_engine_host_create();

    e->device_dpr = desc->device_dpr > 0 ? desc->device_dpr : 1.0f;
    e->max_dpr = qv_default_max_dpr(cfg->max_dpr);
    e->max_pixels = cfg->max_pixels;
    f32 render_dpr = qv_render_dpr(e->device_dpr, desc->width, desc->height);
    if (render_dpr != e->device_dpr)
        QV_LOG_INFO("entrypoint", "render dpr capped: device % -> % (max_dpr %, max_pixels %)", e->device_dpr,
                    render_dpr, e->max_dpr, e->max_pixels);

    g_lanes = (EngineLanes*)os_alloc(sizeof(EngineLanes));
    QV_ASSERTF(g_lanes, "qv_init: no memory for the lane records");
    EngineLanes* l = g_lanes;
    u32 default_lanes = cfg->lanes;
    if (const char* replay = qv_arg_value("--replay")) {
        u32 recorded = input_recording_peek_lanes(replay);
        if (recorded) {
            default_lanes = recorded;
            QV_LOG_INFO("entrypoint", "input replay: % lanes, as recorded (--lanes or QV_LANES override)", recorded);
        }
    }
    lane_plan_make(&l->plan, qv_arg_value("--lanes"), default_lanes);
    l->temp_reserve = cfg->temp_arena_reserve    ? cfg->temp_arena_reserve
                      : desc->temp_arena_reserve ? desc->temp_arena_reserve
                                                 : QV_MB(64);

    QvApp* app = &e->store;
    memset(app, 0, sizeof *app);
    app->width = desc->width;
    app->height = desc->height;
    app->render_dpr = render_dpr;
    app->inset_left = desc->insets.left;
    app->inset_top = desc->insets.top;
    app->inset_right = desc->insets.right;
    app->inset_bottom = desc->insets.bottom;
    app->platform = desc->platform;
    app->focused = 1;
    app->graphics = desc->graphics;
    qv_app_set(app);

    QV_LOG_INFO("entrypoint", "Starting with % lanes of % threads", l->plan.lanes, l->plan.threads);
    memset(&l->barrier, 0, sizeof l->barrier);
    lane_watchdog_configure(10, 1);
    // Lane waits open profiler zones while a capture runs.
    profiler_lane_zones_install();

    ThreadContext* main_ctx = &l->contexts[0];
    tctx_create(main_ctx, 0, l->plan.lanes, &l->barrier, &l->shared, l->temp_reserve, QV_LANE_COMMIT_STEP);
    main_ctx->total = (u8)l->plan.threads;
    tctx_set(main_ctx);

    os_cpu_topology_text(os_cpu_info());
    lane_plan_log(&l->plan, os_cpu_info());
    lane_plan_apply(&l->plan, 0);
    for (u32 i = 0; i < 2; i++) {
        fmt_buf(l->names[0][i], sizeof l->names[0][i], "t0 temp[%]", FMT_ARGS(i));
        if (main_ctx->temp[i]) arena_set_name(main_ctx->temp[i], l->names[0][i]);
    }
    qv_diagnostics_arm();

    qv_progress_open(&g_frame.progress);
    qv_engine_commands_register();

    qv_xr_project_check(cfg->xr);
    g_frame.xr_failed = !qv_xr_start(e->has_gpu);

    if (e->has_gpu) {
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        char* message = (char*)scope.allocator.alloc(scope.allocator.user, 512, 1, 1);
        GpuInitDesc gd = {};
        gd.window = desc->window;
        gd.platform = desc->platform;
        gd.composition_surface = desc->composition_target;
        gd.offscreen = desc->graphics == QV_GRAPHICS_OFFSCREEN;
        gd.composition = desc->composited;
        gd.width = (u32)((f32)desc->width * render_dpr);
        gd.height = (u32)((f32)desc->height * render_dpr);
        gd.vsync = desc->vsync;
        gd.max_textures = cfg->max_textures;
        gd.max_render_targets = cfg->max_render_targets;
        gd.max_anisotropy = qv_default_max_anisotropy(cfg->max_anisotropy);
        gd.frames_in_flight = cfg->max_frames_in_flight;
        gd.error_text = message;
        gd.error_text_capacity = 512;
        // The runtime names the device the headset is driven by.
        gd.xr_gpu_binding = xr_gpu_binding(qv_xr_context());
        if (!gpu_init(&gd)) {
            QV_LOG_ERROR("entrypoint", "qv_init: no GPU device could be created; exiting");
            const char* reason = message[0] ? message : "No compatible GPU was found. Update the graphics driver.";
            if (desc->graphics == QV_GRAPHICS_WINDOW) {
                // The window can never show anything: it is put away so that the box stands alone.
                // The box logs its text, and without a desktop writes it to standard error.
                char title[256];
                fmt_buf(title, sizeof title, "% cannot start", FMT_ARGS(qv_app_name()));
                os_window_minimize();
                os_error_box(title, reason);
            } else {
                QV_LOG_ERROR("entrypoint", "% cannot start: %", qv_app_name(), reason);
            }
            temp_alloc_scope_end(&scope);
            return 0;
        }
        gpu_resize_swapchain(gd.width, gd.height);
        temp_alloc_scope_end(&scope);
        tex_mipgen_init();
    }

    // This program shows no splash: the record stands, inactive, for the frame step to skip.
    u64 mark_size = 0;
    const void* mark = embed_ostrel_splash_blob(&mark_size);
    splash_create(&g_frame.splash, 0, mark, mark_size);

    for (u32 k = 1; k < l->plan.threads; k++) start_lane(k);
    if (!qv_xr_start_session()) g_frame.xr_failed = 1;

    __atomic_store_n(&e->running, g_frame.xr_failed ? 0u : 1u, __ATOMIC_RELEASE);
    g_frame.frame_flag = 1;

    u64 state_size = qv_app_state_size();
    app->state = desc->app_state_memory;
    if (!app->state && state_size) {
        app->state = os_alloc(state_size);
        QV_ASSERTF(app->state, "qv_init: no memory for % bytes of application state", state_size);
        memset(app->state, 0, state_size);
    }
    app->state_size = state_size;

    qv_lanes_sync();
    qv_app_init(app);
    rewind_temp_arenas();
    qv_lanes_sync();

    e->init_done = 1;
    qv_engine_commands_register_late();
    qv_report_session_start(QV_UPLOAD_TOKEN);
    e->focused = 1;
    e->previous_focus = 1;
    return 1;
}

// ---- Lanes ----

void qv_lane_thread(void* slot) {
    ThreadContext* ctx = (ThreadContext*)slot;
    tctx_set(ctx);
    os_thread_set_priority(0);
    lane_plan_apply(&g_lanes->plan, ctx->slot);
    QvApp* app = &qv_engine()->store;
    i32 lanes = frame_lanes();
    lane_barrier_all(&g_lanes->barrier, lanes);
    qv_app_init(app);
    rewind_temp_arenas();
    lane_barrier_all(&g_lanes->barrier, lanes);
    u32 local_frame = 0;
    lane_barrier_frame_start(&g_lanes->barrier, lanes, &g_frame.broadcast_frame, (i32)local_frame);
    while (frame_flag()) {
        local_frame++;
        qv_app_frame(app);
        rewind_temp_arenas();
        lane_audit_frame_end();
        os_per_frame();
        lane_barrier_all(&g_lanes->barrier, lanes);
        lane_barrier_frame_start(&g_lanes->barrier, lanes, &g_frame.broadcast_frame, (i32)local_frame);
    }
}

void qv_task_lane_thread(void* slot) {
    ThreadContext* ctx = (ThreadContext*)slot;
    tctx_set(ctx);
    os_thread_set_priority(0);
    lane_plan_apply(&g_lanes->plan, ctx->slot);
    lane_wide_loop();
}

// ---- Frame step ----

u32 qv_loads_in_flight(void) {
    // The asset system's pending counters join this answer when the engine has an asset system;
    // this build has none, so only the GPU's pipeline compiles could be in flight.
    return qv_has_gpu() && gpu_pipelines_pending();
}

u32 qv_fixed_dt_hold(void) {
    return qv_fixed_dt_hold_at(os_now_ns(), qv_loads_in_flight());
}

u32 qv_fixed_dt_hold_at(u64 now_ns, u32 loads_in_flight) {
    if (!loads_in_flight) {
        if (g_frame.hold_start_ns && !g_frame.hold_gave_up)
            QV_LOG_INFO("entrypoint", "--fixed-dt: game time held % frames (% ms) for loads", g_frame.hold_frames,
                        (u64)os_ns_to_ms(os_ns_elapsed(now_ns, g_frame.hold_start_ns)));
        g_frame.hold_start_ns = 0;
        g_frame.hold_frames = 0;
        g_frame.hold_gave_up = 0;
        return 0;
    }
    if (g_frame.hold_gave_up) return 0;
    if (!g_frame.hold_start_ns) {
        g_frame.hold_start_ns = now_ns ? now_ns : 1;
    } else if (os_ns_to_ms(os_ns_elapsed(now_ns, g_frame.hold_start_ns)) > QV_FIXED_DT_HOLD_LIMIT_MS) {
        QV_LOG_WARN("entrypoint", "--fixed-dt: loads still in flight after % ms; game time runs on until they settle",
                    QV_FIXED_DT_HOLD_LIMIT_MS);
        g_frame.hold_gave_up = 1;
        return 0;
    }
    g_frame.hold_frames++;
    return 1;
}

static void take_input(QvEngineState* e, QvApp* app, f32 dt, u32 replayed) {
    app->dt = dt;
    g_frame.quit_snapshot = qv_quit_requested();
    app->input = e->pending;
    app->focused = e->focused;
    if (replayed) {
        // The recording holds the input as the application saw it, focus changes included.
        app->key_labels = nullptr;
        return;
    }
    app->key_labels = qv_key_labels();  // null without a window
    if (e->previous_focus && !e->focused) app->input.release_all = 1;
    e->previous_focus = e->focused;
    if (!e->focused) memset(app->input.pads, 0, sizeof app->input.pads);
}

void qv_frame(f32 dt) {
    if (!frame_flag()) return;
    QvEngineState* e = qv_engine();
    QvApp* app = &e->store;
    if (is_main_thread() && qv_rest_frame(&dt, g_frame.splash.active || qv_xr_context() || !g_frame.capture_started)) {
        // The picture stands: the window keeps it and the lanes sleep on; background reports go on.
        qv_diagnostics_frame();
        return;
    }
    u64 step_start = os_now_ns();
    __atomic_add_fetch(&g_frame.broadcast_frame, 1u, __ATOMIC_RELEASE);
    if (is_main_thread()) qv_dpr_refresh();
    qv_xr_frame_begin(&dt);
    if (e->has_gpu) qv_xr_vsync_update();

    u32 held = 0;
    if (e->fixed_dt > 0) {
        held = qv_fixed_dt_hold();
        dt = held ? 0.0f : e->fixed_dt;
    }
    if (g_frame.frame_counter == 0 && !g_frame.capture_started) {
        g_frame.capture_started = 1;
        qv_input_capture_start();
    }
    f32 replay_dt = 0;
    u32 replayed = !held && qv_input_replay_frame(&replay_dt);
    if (replayed) dt = replay_dt;
    qv_commands_set_replay_active(qv_input_replaying());
    if (qv_commands_active())
        qv_commands_frame(&e->pending, app->time, app->frame, app->width, app->height, app->render_dpr);
    if (replayed) {
        e->pending = *qv_input_replayed_frame();
    } else if (held && qv_input_replaying()) {
        // Game time stands still: the replay's pointer and pads stay, nothing else happens.
        const InputFrame* r = qv_input_replayed_frame();
        e->pending.x = r->x;
        e->pending.y = r->y;
        memcpy(e->pending.pads, r->pads, sizeof e->pending.pads);
        e->pending.event_count = 0;
        e->pending.dx = e->pending.dy = 0;
    }
    take_input(e, app, dt, replayed);
    qv_xr_sim_input(&app->input, (f32)app->width, (f32)app->height);
    qv_input_record_frame(dt);
    qv_screenshot_step();
    e->pending.event_count = 0;
    e->pending.dx = 0;
    e->pending.dy = 0;
    e->pending.release_all = 0;
    qv_frame_pending_taken();

    if (e->has_gpu) {
        gpu_begin_frame();
        if (gpu_device_lost() && qv_running()) qv_gpu_device_lost();
    }
    __atomic_store_n(&g_frame.frame_flag, qv_running(), __ATOMIC_RELEASE);
    if (frame_flag()) qv_engine_host_pump(app);

    qv_lanes_sync();
    if (!frame_flag()) {
        if (e->has_gpu) gpu_end_frame();
        qv_xr_frame_end();
        return;
    }

    u64 hook_start = os_now_ns();
    qv_app_frame(app);
    if (g_frame.ecs_report && is_main_thread() && ecs_last_world()) ecs_report_enable(ecs_last_world(), 1);
    f32 gpu_ms = e->has_gpu ? (f32)gpu_frame_gpu_ms() : 0.0f;
    f32 hook_ms = (f32)os_ns_to_ms(os_ns_elapsed(os_now_ns(), hook_start));
    perf_stats_record_frame(app->dt * 1000.0f, hook_ms, gpu_ms);
    rewind_temp_arenas();
    lane_audit_frame_end();
    os_per_frame();
    qv_lanes_sync();
    qv_engine_host_flush();

    if (e->has_gpu) {
        u32 render_width = (u32)((f32)app->width * app->render_dpr);
        u32 render_height = (u32)((f32)app->height * app->render_dpr);
        if (g_frame.splash.active)
            splash_frame(&g_frame.splash, dt, qv_loads_in_flight(), qv_xr_context(), render_width, render_height);
        qv_xr_draw_mirror(render_width, render_height);
        qv_video_frame(dt);
        qv_screenshot_record_frame();
        gpu_end_frame();
        gpu_profiler_end_frame();
        qv_xr_frame_end();
        if (qv_app_config.frame_pacing == QV_PACING_STEADY && e->graphics == QV_GRAPHICS_WINDOW) qv_pacer_tick();
        if (gpu_device_lost() && qv_running()) qv_gpu_device_lost();
        if (!gpu_device_lost()) qv_screenshot_finish_frame();
    }

    g_frame.decommit_timer += dt;
    if (g_frame.decommit_timer >= QV_DECOMMIT_SECONDS) {
        g_frame.decommit_timer = 0;
        for (u32 k = 0; k < g_lanes->plan.threads; k++)
            for (u32 i = 0; i < 2; i++)
                if (g_lanes->contexts[k].temp[i]) arena_decommit(g_lanes->contexts[k].temp[i]);
    }

    if (is_main_thread()) qv_diagnostics_frame();

    u32 first = qv_frame_count_step(&g_frame.frame_counter, &g_frame.first_frame_sent);
    __atomic_add_fetch(&g_frame.frames_done, 1u, __ATOMIC_RELEASE);
    if (!g_frame.watchdog_started && qv_commands_active() && lane_watchdog_seconds() > 0) {
        g_frame.watchdog_started = 1;
        qv_script_watchdog_start(&g_frame.frames_done, QV_SCRIPT_WATCHDOG_INTERVAL_MS, QV_SCRIPT_WATCHDOG_LIMIT_S);
    }
    if (first)
        qv_progress_report(&g_frame.progress, 6, (u64)os_ns_to_ms(os_ns_elapsed(os_now_ns(), e->start_ns)), 0, 1, 1,
                           "first_frame");
    // After days of frames a step is below half the float's resolution: the sum is kept to its
    // full precision and the float rounded from it, so the game time never stands still or races.
    f64 time = (f64)app->time + g_frame.time_carry + (f64)app->dt;
    app->time = (f32)time;
    g_frame.time_carry = time - (f64)app->time;
    app->frame += 1;
    // A running XR session is asked to end first: the runtime sees the app leave, not vanish.
    if (g_frame.quit_snapshot && qv_quit_requested() && qv_xr_quit_ready())
        __atomic_store_n(&e->running, 0u, __ATOMIC_RELEASE);
    if (is_main_thread()) {
        u64 interval = g_frame.last_step_start_ns ? os_ns_elapsed(step_start, g_frame.last_step_start_ns) : 0;
        frame_history_push(&g_history, (f32)os_ns_to_ms(os_ns_elapsed(os_now_ns(), step_start)),
                           (f32)os_ns_to_ms(interval), gpu_ms);
    }
    g_frame.last_step_start_ns = step_start;
}

// ---- Shutdown ----

void qv_shutdown(void) {
    QvEngineState* e = qv_engine();
    __atomic_store_n(&e->running, 0u, __ATOMIC_RELEASE);
    bool gpu_alive = e->has_gpu && !gpu_device_lost();
    if (is_main_thread()) {
        // The watchdog guards the frame loop only: the application's shutdown hook, recordings
        // and encoders finishing may take longer than its limit without anything being hung.
        qv_script_watchdog_stop();
        // Recordings first: they read the application's audio mix and finish their files.
        qv_video_shutdown();
        if (e->init_done) {
            e->init_done = 0;
            qv_app_shutdown(&e->store);
        }
        qv_input_record_stop();
        qv_screenshot_shutdown();
        qv_report_session_stop((i32)qv_exit_code());
        qv_progress_close(&g_frame.progress);
        if (e->has_gpu && !gpu_alive)
            QV_LOG_INFO("entrypoint",
                        "qv_shutdown: the gpu device is lost; skipping gpu teardown (XR session, mipgen, "
                        "pipeline cache)");
        if (gpu_alive) {
            splash_destroy(&g_frame.splash, qv_xr_context());
            qv_xr_shutdown();
            tex_mipgen_destroy();
            if (gpu_has_device()) gpu_pipeline_cache_save();
        }
    }
    qv_app_set(nullptr);
    if (g_lanes && frame_flag()) {
        __atomic_store_n(&g_frame.frame_flag, 0u, __ATOMIC_RELEASE);
        qv_lanes_sync();
    }
}

void qv_gpu_device_lost(void) {
    QV_LOG_ERROR("entrypoint", "gpu device lost: shutting down");
    gpu_device_lost_diagnose();
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    GpuAdapterInfo adapter;
    gpu_adapter_info(&adapter);
    const OsSystemInfo* sys = os_system_info();
    // The renderer's last frame facts (all zero, and "unknown", when no renderer left any).
    PerfRenderInfo r = perf_render_info_get();
    String text = string_fmt(&scope.allocator,
                             "reason %; gpu %; driver %; os % %; quality %; render %x%; display %x%; "
                             "upscaler %",
                             FMT_ARGS(gpu_device_lost_reason(), adapter.name, adapter.driver_version, sys->name,
                                      sys->version, r.quality, r.render_width, r.render_height, r.display_width,
                                      r.display_height, r.upscaler ? r.upscaler : "unknown"));
    QV_LOG_ERROR("entrypoint", "gpu device lost: %", text);
    os_crash_record_current("GPU_DEVICE_LOST", text.value);
    temp_alloc_scope_end(&scope);
    __atomic_store_n(&qv_engine()->running, 0u, __ATOMIC_RELEASE);
    qv_set_exit_code(1);
}
