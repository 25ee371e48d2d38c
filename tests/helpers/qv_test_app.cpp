// A small application on the engine, run by the entry tests as a child process. Its hooks record
// what the engine did (hook order, lanes, frame barriers, time steps) and its shutdown hook prints
// one "app: " line per fact on standard output.
// Built twice: qv_test_app (XR OFF) and qv_test_app_xr (XR OPTIONAL), which clears the eyes of each
// XR frame to a colour that says where the head is and whether the right trigger is held.
// Options of its own: --quit-after N (lane 0 calls qv_quit in frame N), --state-size N,
// --signal-at N with --signal TERM or INT (lane 0 raises the signal in frame N), --host-messages,
// --time-origin S (the game time starts at S seconds, as after a run that long), --exit-code N
// (the run ends with exit code N).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/app.h"
#include "engine/xr/xr.h"
#include "entrypoint/qv_engine.h"
#include "lib/thread_context.h"

#define TEST_APP_MAX_FRAMES 4096u

// QvAppConfig.xr of this build: 0 (OFF) unless the build names another mode.
#ifndef QV_TEST_APP_XR_MODE
#define QV_TEST_APP_XR_MODE 0
#endif

// Log lines go to standard error, so standard output holds only the "app: " report.
const QvAppConfig qv_app_config = {
    .name = "qv test app",
    .width = 320,
    .height = 200,
    .temp_arena_reserve = (u32)QV_MB(4),
    .xr = QV_TEST_APP_XR_MODE,
    .log_stderr = 1,
};

struct TestAppState {
    u32 init_calls;
    u32 init_lanes;  // bit per lane
    u32 init_on_main;
    u32 lanes;
    u32 frame_calls;
    u32 violations;
    u32 arrivals[TEST_APP_MAX_FRAMES];
    u32 state_zeroed;
    f32 first_dt;
    u32 dt_varied;
    u32 quit_after;
    u32 frames_after_quit;
    u32 quit_frame;
};

static char g_order[256];
static u64 g_state_size;

static void order_add(const char* what) {
    if (g_order[0]) strncat(g_order, ",", sizeof g_order - strlen(g_order) - 1);
    strncat(g_order, what, sizeof g_order - strlen(g_order) - 1);
}

void qv_app_register_types(void) {
    order_add(qv_app_get() ? "register_types(app)" : "register_types");
}

static const QvHostMessageDecl g_host_decls[] = {{2, 8, 1}};

const QvHostMessageDecl* qv_app_host_messages(u32* count) {
    order_add("host_messages");
    *count = qv_arg_flag("--host-messages") ? 1 : 0;
    return g_host_decls;
}

u64 qv_app_host_schema_hash(void) {
    order_add("host_schema_hash");
    return 0x1234;
}

u64 qv_app_state_size(void) {
    order_add("state_size");
    const char* size = qv_arg_value("--state-size");
    g_state_size = size ? strtoull(size, nullptr, 10) : 0;
    if (g_state_size < sizeof(TestAppState) + 64) g_state_size = sizeof(TestAppState) + 64;
    return g_state_size;
}

void qv_app_init(QvApp* app) {
    TestAppState* s = (TestAppState*)app->state;
    ThreadContext* ctx = tctx_current();
    u32 lane = ctx ? ctx->lane : 99;
    if (lane == 0) {
        order_add("init");
        s->init_on_main = is_main_thread();
        // The block's tail past the record, which no hook writes, must come zeroed.
        const u8* bytes = (const u8*)app->state;
        u32 zero = 1;
        for (u64 i = sizeof(TestAppState); i < app->state_size; i++) zero &= bytes[i] == 0;
        s->state_zeroed = zero && app->state_size == g_state_size;
    }
    __atomic_add_fetch(&s->init_calls, 1u, __ATOMIC_ACQ_REL);
    __atomic_or_fetch(&s->init_lanes, 1u << (lane & 31), __ATOMIC_ACQ_REL);
    if (lane == 0) {
        s->lanes = ctx ? ctx->lanes : 0;
        const char* n = qv_arg_value("--quit-after");
        s->quit_after = n ? (u32)atoi(n) : 0;
        if (const char* origin = qv_arg_value("--time-origin")) app->time = strtof(origin, nullptr);
        if (const char* code = qv_arg_value("--exit-code")) qv_set_exit_code((u32)strtoul(code, nullptr, 10));
    }
}

// Red 0.25 + the head's x, green its height / 2, blue 1 while the right trigger is held.
static void draw_eyes(void) {
    XrContext* xr = QV_TEST_APP_XR_MODE ? qv_xr_context() : nullptr;
    // Frames without an XR frame (a session stopping or gone) draw no eyes.
    GpuRenderTarget eyes = xr_frame_begun(xr) ? xr_acquire_view_target(xr) : 0;
    if (!eyes) return;
    const XrFrameInfo* f = xr_frame_info(xr);
    f32 x = (f->views[0].pose.position[0] + f->views[1].pose.position[0]) * 0.5f + 0.25f;
    GpuPassDesc p = {};
    p.render_target = eyes;
    p.clear_color[0] = x < 0 ? 0 : x > 1 ? 1 : x;
    p.clear_color[1] = f->views[0].pose.position[1] * 0.5f;
    p.clear_color[2] = xr_hand_inputs(xr)[1].buttons & 1 ? 1.0f : 0.0f;
    p.clear_color[3] = 1;
    gpu_begin_pass(&p);
    gpu_end_pass();
}

void qv_app_frame(QvApp* app) {
    TestAppState* s = (TestAppState*)app->state;
    u32 lane = tctx_current()->lane;
    u32 f = app->frame;
    if (f >= TEST_APP_MAX_FRAMES) {
        if (lane == 0) qv_quit();
        return;
    }
    // Every lane of the previous frame finished before any lane of this one started.
    if (f > 0 && __atomic_load_n(&s->arrivals[f - 1], __ATOMIC_ACQUIRE) != s->lanes)
        __atomic_add_fetch(&s->violations, 1u, __ATOMIC_ACQ_REL);
    // No lane runs ahead into this frame's count before the frame began for everyone.
    if (__atomic_load_n(&s->arrivals[f], __ATOMIC_ACQUIRE) >= s->lanes)
        __atomic_add_fetch(&s->violations, 1u, __ATOMIC_ACQ_REL);
    __atomic_add_fetch(&s->frame_calls, 1u, __ATOMIC_ACQ_REL);
    if (lane == 0) {
        if (is_main_thread()) draw_eyes();
        if (s->quit_frame) s->frames_after_quit++;
        if (f == 0) s->first_dt = app->dt;
        if (app->dt != s->first_dt) s->dt_varied = 1;
        if (s->quit_after && f + 1 == s->quit_after) {
            qv_quit();
            s->quit_frame = f + 1;
        }
        const char* at = qv_arg_value("--signal-at");
        if (at && f + 1 == (u32)atoi(at)) {
            const char* sig = qv_arg_value("--signal");
            raise(sig && !strcmp(sig, "INT") ? SIGINT : SIGTERM);
            s->quit_frame = f + 1;
        }
    }
    __atomic_add_fetch(&s->arrivals[f], 1u, __ATOMIC_ACQ_REL);
}

void qv_app_host_message(QvApp*, const HostMessage*) {}

void qv_app_shutdown(QvApp* app) {
    order_add("shutdown");
    TestAppState* s = (TestAppState*)app->state;
    printf("app: order %s\n", g_order);
    printf("app: lanes %u init_calls %u init_lanes %u init_on_main %u\n", s->lanes, s->init_calls, s->init_lanes,
           s->init_on_main);
    printf("app: state_zeroed %u size %llu\n", s->state_zeroed, (unsigned long long)app->state_size);
    printf("app: frames %u frame_calls %u violations %u frames_after_quit %u\n", app->frame, s->frame_calls,
           s->violations, s->frames_after_quit);
    printf("app: dt %.9f varied %u time %.6f\n", (double)s->first_dt, s->dt_varied, (double)app->time);
    printf("app: at_shutdown running %u app_get %u main %u\n", qv_running(), qv_app_get() == app ? 1u : 0u,
           is_main_thread() ? 1u : 0u);
    fflush(stdout);
}
