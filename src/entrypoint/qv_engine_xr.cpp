// The engine's XR policy: the run's XR mode, the start of the context and its session with the
// failures a parent is told about, the XR frame's bracket in the frame step, the end or loss of a
// session mid-run per mode, the mirror, and the window's vsync yielding to the headset's pacing.
#include <string.h>

#include "app/engine_state.h"
#include "engine/gpu/gpu.h"
#include "engine/input/input_state.h"
#include "engine/qv_command_registry.h"
#include "engine/xr/xr.h"
#include "entrypoint/qv_engine.h"
#include "entrypoint/qv_pacing.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_time.h"

// The project's XR declaration carried by this program: 1 a flat project, 2 one that declares
// XR, anything else skips the check.
#ifndef QV_PROJECT_XR
#define QV_PROJECT_XR 1
#endif

struct EngineXr {
    XrContext* context;
    u32 mode;            // QvXrMode of the run, after the command line
    u32 frame_waited;    // this frame waited for an XR frame
    u32 frame_begun;     // this frame began an XR frame, which qv_xr_frame_end ends
    u32 paced;           // the last answer of qv_xr_paces_frames handed to the GPU backend
    u32 exited;          // the runtime ended the session (or lost the instance) in this run
    u32 exit_asked;      // a quit asked the runtime to end the running session
    u64 exit_deadline_ns;  // past this the quit goes on without the runtime's answer
    u32 screenshot_eye;  // 0 none, 1 left, 2 right, 3 both (xr_eye)
};

// How long a quit waits for the runtime to stop and end the session it was asked to end.
#define QV_XR_EXIT_LIMIT_MS 1000u

static EngineXr g_xr = {};

XrContext* qv_xr_context(void) {
    return g_xr.context;
}

void qv_xr_required_failed(const char* reason) {
    QV_LOG_ERROR("entrypoint", "xr: QvAppConfig.xr is REQUIRED, but %; exiting", reason);
    qv_set_exit_code(1);
}

void qv_xr_project_check(u32 app_xr_mode) {
    u32 declared = QV_PROJECT_XR;
    if (declared == 1 && app_xr_mode != QV_XR_OFF)
        QV_LOG_ERROR(
            "entrypoint",
            "xr: QvAppConfig.xr asks for XR but qvproject.qvt does not declare `xr true`: its Android packages "
            "carry no XR entries and Ostrel Studio treats it as a flat project. Add `xr true` to qvproject.qvt");
    else if (declared == 2 && app_xr_mode == QV_XR_OFF)
        QV_LOG_ERROR("entrypoint",
                     "xr: qvproject.qvt declares `xr true` but QvAppConfig.xr is OFF: its headset packages declare XR "
                     "and the app never starts it. Set QvAppConfig.xr, or remove `xr true`");
}

void qv_xr_report_failure(i32 error_kind) {
    if (error_kind == XR_CREATE_ERROR_NO_HEADSET)
        qv_report_failure(12,
                          "No VR headset connected to this PC. Put on the Quest and turn on Quest Link (Quick "
                          "Settings > Quest Link) with the Meta Horizon Link app running, or start SteamVR, then "
                          "Run again.");
    else if (error_kind == XR_CREATE_ERROR_NO_RUNTIME)
        qv_report_failure(13,
                          "No PC VR software on this PC. Install the Meta Horizon Link app (or SteamVR), then Run "
                          "again.");
    else
        qv_report_failure(14, "The VR runtime could not start this app. Show full log has its xr: lines.");
}

u32 qv_xr_start(u32 has_gpu) {
    const QvAppConfig* cfg = &qv_app_config;
    g_xr.mode = qv_xr_mode_from_args(cfg->xr);
    if (g_xr.mode == QV_XR_OFF) return 1;
    i32 error_kind = 0;
    if (has_gpu) {
        XrCreateDesc xd = {};
        xd.app_name = qv_app_name();
        xd.origin = cfg->xr_alt_mode ? 2u : 0u;
        xd.no_depth = cfg->xr_no_depth;
        xd.resolution_scale = cfg->xr_resolution_scale;
        xd.simulator = qv_arg_flag("--xr-sim");
        xd.error_out = &error_kind;
        g_xr.context = xr_create(&xd);
    }
    if (g_xr.context) return 1;
    if (g_xr.mode != QV_XR_REQUIRED) {
        QV_LOG_INFO("entrypoint", "xr: OPTIONAL and unavailable at boot; running flat until restart");
        return 1;
    }
    qv_xr_required_failed(has_gpu ? "no OpenXR runtime with a headset (see the xr: lines above)"
                                  : "the app runs without a GPU");
    // Without a GPU the runtime was never asked: there is nothing to tell the user about it.
    if (has_gpu) qv_xr_report_failure(error_kind);
    return 0;
}

// ---- Console commands (registered with a session) ----

static const char* const k_replay_holds = "a replay holds the head and hands";

// Fails the run and keeps the command line as the result's message.
static void xr_command_mark_failed(QvCommandCall* call) {
    if (call->result) call->result->ok = 0;
}

static void cmd_xr_pose(QvCommandCall* call, void*) {
    XrContext* xr = g_xr.context;
    if (xr_replay_input_active(xr)) {
        qv_command_fail(call, k_replay_holds);
        return;
    }
    if (!strcmp(call->args, "tracked")) {
        xr_set_pose_override(xr, nullptr);
        return;
    }
    XrPoseOverride pose = {};
    if (!xr_parse_pose(call->args, strlen(call->args), &pose.pose)) {
        QV_LOG_WARN("entrypoint", "xr_pose: expected x,y,z[,yaw[,pitch]] or tracked, got '%'", call->args);
        xr_command_mark_failed(call);
        return;
    }
    xr_set_pose_override(xr, &pose);
}

static void cmd_xr_button(QvCommandCall* call, void*) {
    XrContext* xr = g_xr.context;
    if (xr_replay_input_active(xr)) {
        qv_command_fail(call, k_replay_holds);
        return;
    }
    if (!strcmp(call->args, "clear")) {
        xr_sim_clear_buttons(xr);
        return;
    }
    // side:button:state
    const char* a = call->args;
    const char* first = strchr(a, ':');
    const char* second = first ? strchr(first + 1, ':') : nullptr;
    u32 hand = 2, bit = 0, down = 2;
    if (first && second) {
        u64 side = (u64)(first - a);
        hand = side == 4 && !memcmp(a, "left", 4) ? 0 : side == 5 && !memcmp(a, "right", 5) ? 1 : 2;
        bit = xr_button_bit(first + 1, (u64)(second - first - 1));
        down = !strcmp(second + 1, "down") ? 1 : !strcmp(second + 1, "up") ? 0 : 2;
    }
    if (hand == 2 || !bit || down == 2) {
        QV_LOG_WARN("entrypoint", "xr_button: expected <left|right>:<button>:<down|up> or clear, got '%'", a);
        xr_command_mark_failed(call);
        return;
    }
    xr_sim_set_buttons(xr, hand, bit, down);
}

static void cmd_xr_eye(QvCommandCall* call, void*) {
    static const char* const names[4] = {"none", "left", "right", "both"};
    for (u32 i = 0; i < 4; i++)
        if (!strcmp(call->args, names[i])) {
            g_xr.screenshot_eye = i;
            return;
        }
    QV_LOG_WARN("entrypoint", "xr_eye: expected left, right, both or none, got '%'", call->args);
    xr_command_mark_failed(call);
}

static void cmd_xr_recenter(QvCommandCall* call, void*) {
    if (xr_request_recenter(g_xr.context)) return;
    QV_LOG_WARN("entrypoint", "xr_recenter: the head is not tracked; nothing moved");
    xr_command_mark_failed(call);
}

static void cmd_xr_event(QvCommandCall* call, void*) {
    for (u32 kind = 0; xr_event_name(kind); kind++) {
        if (strcmp(call->args, xr_event_name(kind))) continue;
        if (!xr_raise_event(g_xr.context, kind)) qv_command_fail(call, "this runtime cannot raise that event now");
        return;
    }
    qv_command_fail(call,
                    "unknown event: headset_off, headset_on, focus_lost, focus_gained, runtime_recenter, "
                    "profile_changed, loss_pending, instance_loss, runtime_exit");
}

u32 qv_xr_screenshot_eye(void) {
    return g_xr.context ? g_xr.screenshot_eye : 0;
}

static void qv_xr_register_commands(void) {
    qv_command_register("xr_pose", cmd_xr_pose, nullptr);
    qv_command_register("xr_button", cmd_xr_button, nullptr);
    qv_command_register("xr_eye", cmd_xr_eye, nullptr);
    qv_command_register("xr_recenter", cmd_xr_recenter, nullptr);
    qv_command_register("xr_event", cmd_xr_event, nullptr);
}

u32 qv_xr_start_session(void) {
    if (!g_xr.context) return 1;
    if (xr_session_create(g_xr.context)) {
        qv_xr_register_commands();
        return 1;
    }
    xr_destroy(g_xr.context);
    g_xr.context = nullptr;
    if (g_xr.mode != QV_XR_REQUIRED) {
        QV_LOG_WARN("entrypoint", "xr: OPTIONAL session creation failed; running flat until restart");
        return 1;
    }
    qv_xr_required_failed("the session could not be created (see the xr: lines above)");
    qv_xr_report_failure(XR_CREATE_ERROR_FAILED);
    return 0;
}

void qv_xr_frame_begin(f32* dt) {
    XrContext* xr = g_xr.context;
    if (!xr) return;
    g_xr.frame_waited = 0;
    xr_poll_events(xr);
    if (xr_exit_requested(xr)) {
        // The end of the session a quit asked for, or the runtime's own (the user quit from the
        // headset) or a lost instance.
        QvEngineState* e = qv_engine();
        if (g_xr.mode == QV_XR_REQUIRED || g_xr.exit_asked) {
            __atomic_store_n(&e->running, 0u, __ATOMIC_RELEASE);
            if (xr_instance_lost(xr) && !g_xr.exit_asked) {
                QV_LOG_ERROR("entrypoint", "xr: the runtime instance was lost; QvAppConfig.xr is REQUIRED, exiting");
                qv_set_exit_code(1);
            }
        }
        QV_LOG_INFO("entrypoint", "xr: the runtime ended the session; %",
                    qv_running() ? "continuing flat" : "quitting");
        qv_xr_shutdown();
        g_xr.exited = 1;
        return;
    }
    XrFrameInfo info;
    if (!xr_wait_frame(xr, &info)) return;
    g_xr.frame_waited = 1;
    if (info.dt > 0) *dt = info.dt;
    xr_begin_frame(xr);
    g_xr.frame_begun = xr_frame_begun(xr);
}

void qv_xr_frame_end(void) {
    if (!g_xr.frame_begun) return;
    g_xr.frame_begun = 0;
    xr_end_frame(g_xr.context);
}

u32 qv_xr_frame_waited(void) {
    return g_xr.frame_waited;
}

void qv_xr_draw_mirror(u32 width, u32 height) {
    if (!g_xr.context || qv_app_config.xr_no_mirror || qv_engine()->graphics != QV_GRAPHICS_WINDOW) return;
    xr_draw_mirror(g_xr.context, width, height);
}

void qv_xr_sim_input(const InputFrame* frame, f32 window_width, f32 window_height) {
    XrContext* xr = g_xr.context;
    if (!xr || !xr_is_simulator(xr) || !frame) return;
    static InputState keys = input_state_init();
    input_update(&keys, frame, 0.0f);
    auto down = [](u32 key) { return keys.keys[key].down ? 1.0f : 0.0f; };
    auto letter = [&](char c) { return down((u32)(INPUT_KEY_A + (c - 'A'))); };
    XrSimInput in = {};
    bool shift = keys.keys[INPUT_KEY_LEFT_SHIFT].down || keys.keys[INPUT_KEY_RIGHT_SHIFT].down;
    bool right = keys.keys[INPUT_KEY_MOUSE_RIGHT].down;
    if (shift) {
        in.move[0] = letter('D') - letter('A');
        in.move[1] = letter('E') - letter('Q');
        in.move[2] = letter('S') - letter('W');
        if (right) {
            in.yaw_delta = frame->dx * -0.0045f;
            in.pitch_delta = frame->dy * -0.0045f;
        }
    } else {
        in.trigger = down(INPUT_KEY_MOUSE_LEFT);
        in.squeeze = right ? 1.0f : 0.0f;
        in.reach_delta = keys.wheel_y * 0.05f;
    }
    // The mirror's mapping works on any unit: the pointer and the window are both in points.
    const f32 at[2] = {frame->x, frame->y};
    in.cursor_on_image = xr_mirror_point(xr, (u32)(window_width + 0.5f), (u32)(window_height + 0.5f), at, in.cursor);
    xr_sim_set_input(xr, &in);
}

u32 qv_xr_quit_ready(void) {
    XrContext* xr = g_xr.context;
    if (!xr) return 1;
    if (!g_xr.exit_asked) {
        if (!xr_session_running(xr)) return 1;
        g_xr.exit_asked = 1;
        g_xr.exit_deadline_ns = os_now_ns() + (u64)QV_XR_EXIT_LIMIT_MS * 1000000u;
        QV_LOG_INFO("entrypoint", "xr: quitting; asking the runtime to end the session");
        xr_request_exit(xr);
        return 0;
    }
    if (os_now_ns() < g_xr.exit_deadline_ns) return 0;
    QV_LOG_WARN("entrypoint", "xr: the runtime did not end the session within % ms; quitting", QV_XR_EXIT_LIMIT_MS);
    return 1;
}

u32 qv_xr_exit_asked(void) {
    return g_xr.exit_asked;
}

u32 qv_xr_ready(void) {
    if (!g_xr.context) return 1;
    return xr_session_running(g_xr.context) || xr_exit_requested(g_xr.context);
}

void qv_xr_vsync_update(void) {
    u32 paced = qv_xr_paces_frames();
    if (paced == g_xr.paced || !qv_running()) return;
    g_xr.paced = paced;
    gpu_set_vsync_yield(paced);
    if (gpu_vsync_enabled())
        QV_LOG_INFO("entrypoint", "xr: window vsync %",
                    paced ? "off while the session paces frames" : "on (session stopped)");
}

void qv_xr_shutdown(void) {
    if (!g_xr.context) return;
    // A frame begun and never ended would leave the runtime's images acquired.
    qv_xr_frame_end();
    xr_destroy(g_xr.context);
    g_xr.context = nullptr;
    g_xr.frame_waited = 0;
}
