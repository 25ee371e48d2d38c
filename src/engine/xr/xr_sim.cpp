// The desktop simulator: stands in for an OpenXR runtime behind the same calls. Two 1680 x 1760
// eyes in one two-layer render target shown through the mirror, a head moved by keys and mouse, the
// cursor as the right hand, a session state machine events can drive, and frames timed from the
// monotonic clock at the simulated refresh rate.
#include <math.h>
#include <string.h>

#include "engine/xr/internal/xr_openxr.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_time.h"

// Plays the runtime's part on one XrContext, which holds all the state these functions share.
// xr_sim_step_session moves the session by at most one state per call, steered by flags that the
// event and exit functions set. xr_sim_wait_frame turns the input gathered by xr_sim_set_input
// into a head pose, two views and the hands, in that order. xr_sim_acquire_view_target then gives
// out the target if the frame may render, and xr_sim_end_frame settles the counters and quads.
// Render targets live no longer than the session: destroying it frees them and the next one makes
// them again.
static const u32 k_sim_view_width = 1680, k_sim_view_height = 1760;
// Must stay equal to that path's row in g_profiles, as it is stored as the hand's profile and
// passed to xr_profile_masks.
static const i32 k_touch_row = 5;  // /interaction_profiles/oculus/touch_controller
// Left eye then right eye: angleLeft, angleRight, angleUp, angleDown (radians).
static const f32 k_sim_fov[2][4] = {{-0.942478f, 0.698132f, 0.872665f, -0.855211f},
                                    {-0.698132f, 0.942478f, 0.872665f, -0.855211f}};

static f32 xr_clamp(f32 v, f32 lo, f32 hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

static void xr_sim_clear_hand(XrHandInput* h) {
    memset(h, 0, sizeof *h);
    // Zero would name row 0 of the profile table, so an unbound hand needs -1.
    h->profile = -1;
}

bool xr_sim_create(XrContext* c) {
    c->view_count = 2;
    cstr_copy(c->runtime_name, "qv simulator", sizeof c->runtime_name);
    c->view_width = k_sim_view_width;
    c->view_height = k_sim_view_height;
    // An origin request other than 2 falls back to mode 0.
    c->origin_mode = c->desc.origin == 2 ? 2 : 0;
    c->sim_head = {{0, 0, 0, 1}, {0, 1.6f, 0}};
    c->sim_yaw = c->sim_pitch = 0;
    c->sim_reach = 0.5f;
    c->stats.profiles_suggested = 1;
    xr_sim_clear_hand(&c->hands[0]);
    xr_sim_clear_hand(&c->hands[1]);
    QV_LOG_INFO("xr",
                "xr: simulator, % x % per eye (Shift+WASD/QE move, right mouse looks, the cursor is the right hand)",
                k_sim_view_width, k_sim_view_height);
    return true;
}

// Held values are overwritten while the yaw, pitch and reach deltas add up, so several calls
// before one frame lose no motion: yaw deltas of 0.1 and 0.2 turn the head by 0.3.
// xr_sim_wait_frame zeroes the sums once they are used.
void xr_sim_set_input(XrContext* c, const XrSimInput* in) {
    if (!c || !c->desc.simulator || !in) return;
    QV_ASSERT(is_main_thread());
    XrSimInput* s = &c->sim_input;
    memcpy(s->move, in->move, sizeof s->move);
    memcpy(s->cursor, in->cursor, sizeof s->cursor);
    s->cursor_on_image = in->cursor_on_image;
    s->trigger = in->trigger;
    s->squeeze = in->squeeze;
    s->yaw_delta += in->yaw_delta;
    s->pitch_delta += in->pitch_delta;
    s->reach_delta += in->reach_delta;
}

// ---- Targets and the session ----

static GpuRenderTarget xr_sim_quad_target(const XrQuadSlot* q) {
    GpuRenderTargetDesc d = {};
    d.label = "xr_sim_quad";
    d.width = q->width;
    d.height = q->height;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    return gpu_make_render_target(&d);
}

bool xr_sim_make_targets(XrContext* c) {
    u32 limit = gpu_max_view_count();
    // Both eyes are drawn into one target with a layer per view, so a device with fewer views than
    // view_count cannot run the simulator unless it is headless.
    if (limit < c->view_count) {
        QV_LOG_ERROR(
            "xr",
            "xr: the simulator renders both eyes with multiview; this device has % view(s) (Vulkan; D3D12 after F2)",
            limit);
        return false;
    }
    GpuRenderTargetDesc d = {};
    d.label = "xr_sim_view";
    d.width = c->view_width;
    d.height = c->view_height;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    d.needs_depth = 1;
    d.depth_output = 1;
    d.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    d.view_count = c->view_count;
    c->view_target = gpu_make_render_target(&d);
    // A handle whose upper 32 bits are zero counts as a failed creation; storing 0 keeps the later
    // tests of view_target simple.
    if (!(c->view_target >> 32)) {
        c->view_target = 0;
        QV_LOG_ERROR("xr", "xr: the simulator's view target could not be created");
        return false;
    }
    c->stats.view_images = 1;
    // Quads created while no session existed, or kept over a lost one, get their targets here.
    for (XrQuadSlot& q : c->quads)
        if (q.in_use && !q.target) q.target = xr_sim_quad_target(&q);
    return true;
}

static void xr_sim_set_state(XrContext* c, u32 state) {
    c->session_state = state;
    QV_LOG_INFO("xr", "xr: session state %", xr_session_state_name(state));
}

// Does nothing when a session exists. The targets come first, so a failure returns before the
// session counter and flags are touched. exit_asked is not among the flags cleared.
bool xr_sim_create_session(XrContext* c) {
    if (c->sim_session) return true;
    if (!c->desc.headless && !xr_sim_make_targets(c)) return false;
    c->sessions_created++;
    c->exit_requested = c->focus_lost = c->exit_by_runtime = c->profile_removed = 0;
    c->frame_phase = 0;
    // Zero makes the first frame use the nominal period as its time step instead of the gap since
    // the previous session.
    c->last_display_time = 0;
    c->sim_session = 1;
    c->user_absent = 0;
    c->session_state = XR_SESSION_STATE_IDLE;
    c->session_running = 0;
    const f32 rates[3] = {72.0f, 90.0f, 120.0f};
    xr_offer_refresh_rates(c, rates, 3, 72.0f);
    c->sim_refresh_rate = 72.0f;
    QV_LOG_INFO("xr", "xr: session created (simulator)");
    return true;
}

void xr_sim_destroy_session(XrContext* c) {
    if (!c->sim_session) return;
    c->sim_refresh_rate = 0;
    xr_offer_refresh_rates(c, nullptr, 0, 0);
    // Work already submitted may still use the targets, so the device must be idle before they are
    // destroyed.
    if (!c->desc.headless && gpu_has_device()) gpu_wait_idle();
    if (c->view_target) gpu_destroy_render_target(c->view_target);
    c->view_target = 0;
    // Only the targets and per-frame flags go; in_use stays set, which is how xr_sim_make_targets
    // knows which quads to restore.
    for (XrQuadSlot& q : c->quads) {
        if (q.target) gpu_destroy_render_target(q.target);
        q.target = 0;
        q.sim_rendered = q.sim_shown = q.acquired = 0;
    }
    xr_mirror_destroy_pipelines(c);
    xr_sim_set_profile(c, false);
    c->sim_session = 0;
    c->view_target_acquired = 0;
    c->session_state = 0;
    c->session_running = 0;
    c->frame_phase = 0;
}

// From IDLE it takes four calls to reach FOCUSED: READY, SYNCHRONIZED, VISIBLE, FOCUSED. An exit
// from FOCUSED takes three: STOPPING, IDLE, then EXITING, which also destroys the session.
void xr_sim_step_session(XrContext* c) {
    if (!c->sim_session) {
        // The pending flag is cleared only on success, so a failed creation is tried again at the
        // next call.
        if (c->recreate_pending && xr_sim_create_session(c)) c->recreate_pending = 0;
        return;
    }
    u32 s = c->session_state;
    // An exit outranks absence and focus, and returning here keeps IDLE from starting up again on
    // the way out.
    if (c->exit_asked || c->exit_by_runtime) {
        if (s == XR_SESSION_STATE_SYNCHRONIZED || s == XR_SESSION_STATE_VISIBLE || s == XR_SESSION_STATE_FOCUSED) {
            xr_sim_set_state(c, XR_SESSION_STATE_STOPPING);
            c->session_running = 0;
            c->frame_phase = 0;
        } else if (s == XR_SESSION_STATE_STOPPING) {
            xr_sim_set_state(c, XR_SESSION_STATE_IDLE);
        } else {
            xr_sim_set_state(c, XR_SESSION_STATE_EXITING);
            c->exit_requested = 1;
            xr_sim_destroy_session(c);
        }
        return;
    }
    // The state to head for, with absence outranking lost focus. The comparisons below rely on
    // OpenXR numbering SYNCHRONIZED, VISIBLE and FOCUSED in rising order.
    u32 target = c->user_absent  ? XR_SESSION_STATE_SYNCHRONIZED
                 : c->focus_lost ? XR_SESSION_STATE_VISIBLE
                                 : XR_SESSION_STATE_FOCUSED;
    switch (s) {
        case XR_SESSION_STATE_IDLE:
            xr_sim_set_state(c, XR_SESSION_STATE_READY);
            c->session_running = 1;
            break;
        case XR_SESSION_STATE_READY:
            xr_sim_set_state(c, XR_SESSION_STATE_SYNCHRONIZED);
            break;
        case XR_SESSION_STATE_SYNCHRONIZED:
            if (target >= XR_SESSION_STATE_VISIBLE) xr_sim_set_state(c, XR_SESSION_STATE_VISIBLE);
            break;
        case XR_SESSION_STATE_VISIBLE:
            if (target == XR_SESSION_STATE_SYNCHRONIZED) {
                xr_sim_set_state(c, XR_SESSION_STATE_SYNCHRONIZED);
            } else if (target == XR_SESSION_STATE_FOCUSED) {
                xr_sim_set_state(c, XR_SESSION_STATE_FOCUSED);
                // Controllers are bound on gaining focus, but not after event 5 took them away;
                // profile_removed keeps that choice through later focus changes until a new
                // session.
                if (c->hands[0].profile < 0 && c->hands[1].profile < 0 && !c->profile_removed)
                    xr_sim_set_profile(c, true);
            }
            break;
        case XR_SESSION_STATE_FOCUSED:
            // Absence also passes through VISIBLE first and reaches SYNCHRONIZED on the following
            // call.
            if (target < XR_SESSION_STATE_FOCUSED) xr_sim_set_state(c, XR_SESSION_STATE_VISIBLE);
            break;
        default:
            break;
    }
}

void xr_sim_lose_session(XrContext* c) {
    QV_LOG_WARN("xr", "xr: session lost (simulator); recreating it on the next poll");
    c->sessions_lost++;
    xr_sim_destroy_session(c);
    // Once the exit was asked no session comes back: XR is over, as when the runtime ends it.
    c->recreate_pending = c->exit_asked ? 0 : 1;
    c->exit_requested |= c->exit_asked;
}

// A running session is left to xr_sim_step_session, which walks it through the stopping states;
// otherwise there is nothing to stop and the exit is complete at once.
void xr_sim_request_exit(XrContext* c) {
    c->exit_asked = 1;
    c->recreate_pending = 0;
    if (c->sim_session && c->session_running) return;  // the state machine stops it
    c->exit_requested = 1;
    xr_sim_destroy_session(c);
}

// Clears the horizontal position and the yaw but keeps height and pitch, so the new orientation is
// a turn about the x axis alone. The flag reaches the application in the next frame's info.
bool xr_sim_recenter(XrContext* c) {
    if (!c->sim_session) return false;
    c->sim_head.position.x = c->sim_head.position.z = 0;
    c->sim_yaw = 0;
    c->sim_head.orientation = {sinf(c->sim_pitch * 0.5f), 0, 0, cosf(c->sim_pitch * 0.5f)};
    c->recentered = 1;
    return true;
}

bool xr_sim_raise_event(XrContext* c, u32 kind) {
    if (c->instance_lost) return false;
    // Handled before the session test because the instance can be lost without a session.
    // Afterwards instance_lost makes each further event return false.
    if (kind == 7) {
        QV_LOG_WARN("xr", "xr: instance loss pending (simulator); tearing XR down");
        c->instance_lost = 1;
        c->recreate_pending = 0;
        xr_sim_destroy_session(c);
        return true;
    }
    if (!c->sim_session) return false;
    switch (kind) {
        case 0:
        case 1:
            // This and the focus case only set a flag; the state changes at the next
            // xr_sim_step_session.
            c->user_absent = kind == 0;
            return true;
        case 2:
        case 3:
            c->focus_lost = kind == 2;
            return true;
        case 4:
            xr_sim_recenter(c);
            QV_LOG_INFO("xr", "xr: the runtime recentered the origin (simulator)");
            return true;
        case 5: {
            // Each call toggles: bound controllers are removed and absent ones come back. The
            // right hand stands for both, since xr_sim_set_profile changes the two together.
            bool had = c->hands[1].profile >= 0;
            c->profile_removed = had;
            xr_sim_set_profile(c, !had);
            QV_LOG_INFO("xr", "xr: interaction profile changed (simulator): %", had ? "none" : "touch controllers");
            return true;
        }
        case 6:
            xr_sim_lose_session(c);
            return true;
        case 8:
            c->exit_by_runtime = 1;
            c->recreate_pending = 0;
            return true;
        default:
            return false;
    }
}

void xr_sim_set_profile(XrContext* c, bool on) {
    for (u32 hand = 0; hand < 2; hand++) {
        XrHandInput* h = &c->hands[hand];
        // Clearing first also drops poses, buttons and masks, so nothing of the old profile
        // outlives the change.
        xr_sim_clear_hand(h);
        if (on) {
            h->profile = k_touch_row;
            h->profile_kind = 3;
            xr_profile_masks((u32)k_touch_row, hand, &h->button_mask, &h->axis_mask);
        }
        // Over an injected frame: the new profile is what comes back after it.
        if (c->covered_pending[hand]) c->covered[hand] = *h;
    }
}

// ---- Frames ----

static void xr_sim_move_head(XrContext* c, f32 dt) {
    XrSimInput* in = &c->sim_input;
    c->sim_yaw += in->yaw_delta;
    // The limit of 1.5 radians is about 86 degrees, just short of straight up or down.
    c->sim_pitch = xr_clamp(c->sim_pitch + in->pitch_delta, -1.5f, 1.5f);
    f32 a = c->sim_yaw * 0.5f, b = c->sim_pitch * 0.5f;
    // The product of the yaw turn about y and the pitch turn about x, in half angles; pitch is
    // applied first, so the horizon stays level.
    c->sim_head.orientation = {cosf(a) * sinf(b), sinf(a) * cosf(b), -sinf(a) * sinf(b), cosf(a) * cosf(b)};
    f32 cy = cosf(c->sim_yaw), sy = sinf(c->sim_yaw);
    // Movement follows the yaw but not the pitch, so looking down does not slow walking. At yaw 0
    // a move[2] of -1 goes along -z; at a quarter turn it goes along -x.
    c->sim_head.position.x += dt * (in->move[0] * cy + in->move[2] * sy);
    c->sim_head.position.y += dt * in->move[1];
    c->sim_head.position.z += dt * (in->move[2] * cy - in->move[0] * sy);
}

static void xr_sim_locate_views(XrContext* c, XrFrameInfo* f) {
    for (u32 v = 0; v < c->view_count && v < 2; v++) {
        // The eyes sit 32 mm to either side of the head, 64 mm apart, and the offset turns with
        // the head.
        const f32 eye[3] = {v ? 0.032f : -0.032f, 0, 0};
        f32 r[3];
        xr_rotate(c->sim_head.orientation, eye, r);
        memcpy(f->views[v].pose.orientation, &c->sim_head.orientation, sizeof f->views[v].pose.orientation);
        f->views[v].pose.position[0] = c->sim_head.position.x + r[0];
        f->views[v].pose.position[1] = c->sim_head.position.y + r[1];
        f->views[v].pose.position[2] = c->sim_head.position.z + r[2];
        memcpy(f->views[v].fov, k_sim_fov[v], sizeof f->views[v].fov);
    }
    f->views_valid = 1;
    // Called last, after the simulated poses are written, since those writes would overwrite
    // anything set earlier.
    xr_apply_pose_override(c);
}

static void xr_normalise(f32 v[3]) {
    f32 l = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A zero vector stays zero instead of being divided by zero.
    for (u32 i = 0; i < 3; i++) v[i] = l > 0 ? v[i] / l : 0;
}

static void xr_cross(const f32 a[3], const f32 b[3], f32 out[3]) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// The rotation whose columns are x, y, z as a quaternion (trace-based conversion).
static XrQuaternionf xr_quat_from_axes(const f32 x[3], const f32 y[3], const f32 z[3]) {
    f32 m00 = x[0], m11 = y[1], m22 = z[2], t = m00 + m11 + m22;
    XrQuaternionf q;
    if (t > 0) {
        f32 s = sqrtf(t + 1) * 2;
        q = {(y[2] - z[1]) / s, (z[0] - x[2]) / s, (x[1] - y[0]) / s, 0.25f * s};
    } else if (m00 > m11 && m00 > m22) {
        f32 s = sqrtf(1 + m00 - m11 - m22) * 2;
        q = {0.25f * s, (y[0] + x[1]) / s, (z[0] + x[2]) / s, (y[2] - z[1]) / s};
    } else if (m11 > m22) {
        f32 s = sqrtf(1 + m11 - m00 - m22) * 2;
        q = {(y[0] + x[1]) / s, 0.25f * s, (z[1] + y[2]) / s, (z[0] - x[2]) / s};
    } else {
        f32 s = sqrtf(1 + m22 - m00 - m11) * 2;
        q = {(z[0] + x[2]) / s, (z[1] + y[2]) / s, 0.25f * s, (x[1] - y[0]) / s};
    }
    return q;
}

// The right hand at the cursor: `reach` metres from the left eye along the ray through it.
static void xr_sim_cursor_hand(XrContext* c, const XrFrameInfo* f) {
    const XrView& v = f->views[0];
    f32 tl = tanf(v.fov[0]), tr = tanf(v.fov[1]), tu = tanf(v.fov[2]), td = tanf(v.fov[3]);
    const f32* cur = c->sim_input.cursor;
    // Maps the cursor from -1..1 to the tangents of the view's edges, with -1 at the left and
    // bottom. The view is lopsided, so the image centre is not straight ahead: with the
    // simulator's own angles, cursor (0, 0) gives x of about -0.27 and y of about 0.02.
    const f32 local[3] = {tl + (tr - tl) * (cur[0] + 1) * 0.5f, td + (tu - td) * (cur[1] + 1) * 0.5f, -1};
    XrQuaternionf o = {v.pose.orientation[0], v.pose.orientation[1], v.pose.orientation[2], v.pose.orientation[3]};
    f32 d[3], up[3];
    const f32 y_axis[3] = {0, 1, 0};
    xr_rotate(o, local, d);
    xr_normalise(d);
    xr_rotate(o, y_axis, up);
    // The hand points along its -z axis, so z is the reversed ray. Crossing the eye's up with z
    // gives x, and z with x gives y, already of unit length.
    f32 z[3] = {-d[0], -d[1], -d[2]}, x[3], y[3];
    xr_cross(up, z, x);
    xr_normalise(x);
    xr_cross(z, x, y);
    XrPose pose;
    XrQuaternionf q = xr_quat_from_axes(x, y, z);
    pose.orientation[0] = q.x;
    pose.orientation[1] = q.y;
    pose.orientation[2] = q.z;
    pose.orientation[3] = q.w;
    for (u32 i = 0; i < 3; i++) pose.position[i] = v.pose.position[i] + d[i] * c->sim_reach;
    XrHandInput* h = &c->hands[1];
    h->poses[XR_HAND_GRIP] = h->poses[XR_HAND_AIM] = pose;
    h->pose_valid[XR_HAND_GRIP] = h->pose_valid[XR_HAND_AIM] = 1;
}

static void xr_sim_update_hands(XrContext* c, const XrFrameInfo* f) {
    // The reach changes even without focus and stays between 0.15 and 3 metres.
    c->sim_reach = xr_clamp(c->sim_reach + c->sim_input.reach_delta, 0.15f, 3.0f);
    if (c->session_state != XR_SESSION_STATE_FOCUSED) {
        // No input without focus, as a runtime's inactive actions; the overrides still apply.
        for (u32 hand = 0; hand < 2; hand++) {
            XrHandInput& h = c->hands[hand];
            h.pose_valid[0] = h.pose_valid[1] = 0;
            memset(h.analog, 0, sizeof h.analog);
            xr_set_held(&h, xr_apply_button_overrides(c, hand, 0));
        }
        return;
    }
    // With the cursor off the image the hand keeps its last pose and validity rather than dropping
    // out.
    if (c->hands[1].profile >= 0 && c->sim_input.cursor_on_image && f->views_valid) xr_sim_cursor_hand(c, f);
    xr_set_held(&c->hands[0], xr_apply_button_overrides(c, 0, 0));
    XrHandInput* r = &c->hands[1];
    // Only the axes the hand's profile has: without controllers the mouse buttons give nothing.
    r->analog[XR_ANALOG_TRIGGER] = r->axis_mask & 1 ? xr_clamp(c->sim_input.trigger, 0, 1) : 0.0f;
    r->analog[XR_ANALOG_SQUEEZE] = r->axis_mask & 2 ? xr_clamp(c->sim_input.squeeze, 0, 1) : 0.0f;
    u32 bits = 0;
    // The button state from before this update goes in with the new value, so it must be read
    // before xr_set_held runs.
    if (xr_value_pressed(r->analog[XR_ANALOG_TRIGGER], r->buttons & 1)) bits |= 1;
    if (xr_value_pressed(r->analog[XR_ANALOG_SQUEEZE], r->buttons & 4)) bits |= 4;
    xr_set_held(r, xr_apply_button_overrides(c, 1, bits & r->button_mask));
}

// Returns at once without sleeping, with the current clock reading as the display time. The head
// moves first, the views follow it, and the hands come last because the cursor ray starts at the
// left view.
bool xr_sim_wait_frame(XrContext* c) {
    u64 now = os_perf_counter();
    XrTime last = c->last_display_time;
    // Nanoseconds: 72 Hz gives 13,888,888. Without a session the rate is 0, and so is the period.
    i64 period = c->sim_refresh_rate > 0 ? (i64)(1e9 / (f64)c->sim_refresh_rate) : 0;
    // The period at first (and at the first frame of every session), as a runtime reports it.
    f32 dt = (f32)((f64)(last && (i64)now > last ? (i64)now - last : period) * 1e-9);
    c->stats.frames_waited++;
    c->last_display_time = (XrTime)now;
    XrFrameInfo* f = &c->frame;
    memset(f, 0, sizeof *f);
    f->display_time = (XrTime)now;
    f->display_period = period;
    f->dt = dt;
    f->should_render = c->session_state == XR_SESSION_STATE_VISIBLE || c->session_state == XR_SESSION_STATE_FOCUSED;
    f->recentered = c->recentered;
    // Cleared once copied, so one recentering is reported in one frame only.
    c->recentered = 0;
    f->view_count = 2;
    xr_sim_move_head(c, dt);
    xr_sim_locate_views(c, f);
    xr_sim_update_hands(c, f);
    c->sim_input.reach_delta = c->sim_input.yaw_delta = c->sim_input.pitch_delta = 0;
    return true;
}

// Recomputes the current frame's views from the present head pose without moving the head or hands
// or using up input.
void xr_sim_relocate_views(XrContext* c) {
    xr_sim_locate_views(c, &c->frame);
}

// ---- The simulator's halves of the view target and quads ----

GpuRenderTarget xr_sim_acquire_view_target(XrContext* c) {
    if (!c->view_target || !c->frame.should_render || !c->frame.views_valid) return 0;
    // Repeated calls within a frame return the same target and count as one acquire.
    if (!c->view_target_acquired) c->stats.view_target_acquires++;
    c->view_target_acquired = 1;
    return c->view_target;
}

void xr_sim_quad_created(XrContext* c, XrQuadSlot* q) {
    // Without a session the target is left for xr_sim_make_targets to create later.
    if (c->sim_session && !c->desc.headless) q->target = xr_sim_quad_target(q);
}

void xr_sim_end_frame(XrContext* c) {
    c->stats.frames_ended++;
    c->frame_phase = 0;
    // Reads the acquired flag before it is reset below; a frame that never acquired the view
    // target counts as empty.
    if (!c->view_target_acquired)
        c->stats.frames_ended_empty++;
    else if (c->view_target && !c->desc.no_depth)
        c->stats.depth_layers++;
    c->view_target_acquired = 0;
    for (XrQuadSlot& q : c->quads) {
        q.acquired = 0;
        if (q.in_use && q.submitted) c->stats.quad_layers++;
        // A submitted quad is shown only if it has been rendered. sim_rendered is not reset here,
        // so one rendering can serve many frames, while submitted must be set again for each.
        q.sim_shown = q.in_use && q.submitted && q.sim_rendered;
        q.submitted = 0;
    }
}
