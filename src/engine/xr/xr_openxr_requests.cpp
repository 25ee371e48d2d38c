// Requests a running XR context takes from the application and the console: recentring on the
// head, a scripted head pose in place of tracking, a late refresh of the head and hands before
// rendering, ending the session, and a few plain queries.
#include <float.h>
#include <math.h>
#include <string.h>

#include "engine/xr/internal/xr_openxr.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

static const f32 k_pi = 3.14159265358979f;

static XrQuaternionf xr_quat_mul(const XrQuaternionf& a, const XrQuaternionf& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

static XrQuaternionf xr_quat_normalised(XrQuaternionf q) {
    f32 l = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (!(l > 0)) return {0, 0, 0, 1};  // zero or NaN: no rotation
    return {q.x / l, q.y / l, q.z / l, q.w / l};
}

// ---- Recentring ----

bool xr_request_recenter(XrContext* c) {
    QV_ASSERT(is_main_thread());
    if (!c) return false;
    if (c->desc.simulator) return xr_sim_recenter(c);
    if (!c->session || !c->last_display_time) return false;
    XrPosef head;
    if (!xr_locate_pose(c, c->view_space, c->app_space, c->last_display_time, &head)) return false;
    XrQuaternionf h = xr_quat_normalised(head.orientation);
    f32 n = 2 * (h.w * h.y + h.x * h.z), d = h.w * h.w - h.x * h.x - h.y * h.y + h.z * h.z;
    f32 yaw = n * n + d * d <= 1e-6f ? 0.0f : atan2f(n, d);
    XrPosef old = c->app_space_pose;
    XrPosef next = old;
    next.orientation = xr_quat_normalised(xr_quat_mul(old.orientation, {0, sinf(yaw * 0.5f), 0, cosf(yaw * 0.5f)}));
    const f32 flat[3] = {head.position.x, 0, head.position.z};
    f32 moved[3];
    xr_rotate(old.orientation, flat, moved);
    next.position.x = old.position.x + moved[0];
    next.position.z = old.position.z + moved[2];
    c->app_space_pose = next;
    if (!xr_recreate_app_space(c)) {
        c->app_space_pose = old;
        return false;
    }
    c->recentered = 1;
    return true;
}

// ---- The scripted head pose ----

void xr_set_pose_override(XrContext* c, const XrPoseOverride* pose) {
    if (!c) return;
    if (pose) {
        c->pose_override = *pose;
        c->pose_override_on = 1;
    } else {
        memset(&c->pose_override, 0, sizeof c->pose_override);
        c->pose_override_on = 0;
    }
}

bool xr_eye_override_active(const XrContext* c) {
    return c && c->pose_override_on;
}

bool xr_vec4_nonzero(f32 a, f32 b, f32 c, f32 d) {
    return a != 0 || b != 0 || c != 0 || d != 0;
}

// The whole field is one finite number: a sign, digits with at most one point, an exponent with
// its digits, then only blanks ("0x10", "1m", "90deg", "1.5.5" and "1e40" are refused).
static bool xr_parse_field(const char* p, f32* out) {
    u32 length = cstr_len(p);
    f64 sign = 1;
    DecimalDigits d = {};
    u32 i = decimal_number_scan(p, length, &d, &sign);
    if (!i) return false;
    while (i < length && (p[i] == ' ' || p[i] == '\t')) i++;
    f64 value = f64_from_decimal(d.mantissa, d.exponent, sign);
    if (i != length || !(fabs(value) <= FLT_MAX)) return false;
    *out = (f32)value;
    return true;
}

bool xr_parse_pose(const char* text, u64 length, XrPose* out) {
    f32 v[5] = {};
    u32 count = 0;
    u64 start = 0;
    for (u64 i = 0; i <= length; i++) {
        if (i < length && text[i] != ',') continue;
        if (count == 5 || i == start || i - start >= 64) return false;
        char field[64];
        cstr_copy_n(field, sizeof field, text + start, (u32)(i - start));
        const char* p = field;
        while (*p == ' ' || *p == '\t') p++;
        if (!xr_parse_field(p, &v[count])) return false;
        count++;
        start = i + 1;
    }
    if (count < 3) return false;
    f32 a = v[3] * k_pi / 360.0f, b = v[4] * k_pi / 360.0f;
    *out = {{cosf(a) * sinf(b), sinf(a) * cosf(b), -sinf(a) * sinf(b), cosf(a) * cosf(b)}, {v[0], v[1], v[2]}};
    return true;
}

void xr_apply_pose_override(XrContext* c) {
    if (!c->pose_override_on) return;
    const XrPoseOverride& o = c->pose_override;
    f32 distance = o.eye_distance > 0 ? o.eye_distance : 0.064f;
    const f32 k_default_fov[4] = {-k_pi / 4, k_pi / 4, k_pi / 4, -k_pi / 4};
    bool given = xr_vec4_nonzero(o.fov[0], o.fov[1], o.fov[2], o.fov[3]);
    bool located = c->frame.views_valid;
    // A script's quaternion need not be of unit length, but the eyes' offset turns by its rotation
    // and a runtime refuses a frame whose layers carry a non-unit one: both take it normalised (a
    // zero one stands for no turn).
    XrQuaternionf q = xr_quat_normalised(
        {o.pose.orientation[0], o.pose.orientation[1], o.pose.orientation[2], o.pose.orientation[3]});
    u32 views = c->frame.view_count ? c->frame.view_count : 2;
    for (u32 v = 0; v < views && v < 2; v++) {
        f32 s = views < 2 ? 0.0f : v ? 0.5f : -0.5f;
        const f32 side[3] = {s * distance, 0, 0};
        f32 r[3];
        xr_rotate(q, side, r);
        XrView* view = &c->frame.views[v];
        memcpy(view->pose.orientation, &q, sizeof view->pose.orientation);
        for (u32 i = 0; i < 3; i++) view->pose.position[i] = o.pose.position[i] + r[i];
        if (given)
            memcpy(view->fov, o.fov, sizeof view->fov);
        else if (!located)
            memcpy(view->fov, k_default_fov, sizeof view->fov);
    }
    c->frame.views_valid = 1;
}

// ---- Late refresh ----

bool xr_refresh_poses(XrContext* c) {
    QV_ASSERT(is_main_thread());
    if (!c || c->frame_phase == 0 || !c->frame.should_render || c->desc.headless) return false;
    if (c->desc.simulator) {
        xr_sim_relocate_views(c);
    } else {
        XrTime now = xr_runtime_now(c);
        if (now && now < c->frame.display_time) {
            c->stats.late_refreshes_early++;
            c->stats.late_refresh_margin_ns += (u64)(c->frame.display_time - now);
        }
        // In the frame's space, as at the wait: a recentre inside this frame moves the origin from
        // the next frame on, and the layers still name this one.
        xr_locate_views(c);
        for (u32 hand = 0; hand < 2; hand++) {
            if (c->covered_pending[hand]) continue;  // an injected hand stands for the whole frame
            XrHandInput* h = &c->hands[hand];
            XrSpace spaces[2] = {c->grip_spaces[hand], c->aim_spaces[hand]};
            for (u32 k = 0; k < 2; k++) {
                XrPosef pose;
                if (!spaces[k]) continue;
                h->pose_valid[k] = xr_locate_pose(c, spaces[k], c->frame_space, c->frame.display_time, &pose);
                if (h->pose_valid[k]) memcpy(&h->poses[k], &pose, sizeof(XrPose));
            }
        }
        xr_locate_hands(c, c->frame_space, c->frame.display_time);  // tracked hands too, not only controllers
    }
    xr_apply_pose_override(c);
    c->stats.late_pose_refreshes++;
    xr_input_apply_injection(c);
    if (c->replay_active) xr_set_replay_input(c, &c->replay_snapshot, 1);
    return c->desc.simulator ? true : c->frame.views_valid != 0;
}

// ---- Ending the session ----

void xr_request_exit(XrContext* c) {
    QV_ASSERT(is_main_thread());
    if (!c || c->exit_asked) return;
    if (c->desc.simulator) {
        xr_sim_request_exit(c);
        return;
    }
    c->exit_asked = 1;
    c->recreate_pending = 0;
    if (!c->session) {
        c->exit_requested = 1;
        return;
    }
    if (!c->session_running) {
        c->exit_requested = 1;
        xr_session_destroy(c);
        return;
    }
    XrResult r = c->xrRequestExitSession(c->session);
    if (r >= 0) return;
    xr_log_failure(c, "xrRequestExitSession", r);
    if (r == XR_ERROR_SESSION_LOST) xr_session_lost(c);
    c->exit_requested = 1;
}

// ---- Queries ----

u32 xr_origin_mode(const XrContext* c) {
    return c ? c->origin_mode : 0;
}

const char* xr_runtime_name(const XrContext* c) {
    return c ? c->runtime_name : "";
}
