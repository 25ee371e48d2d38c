// The XR frame loop: waiting for the runtime's frame, beginning it, and ending it with its
// composition layers (projection, then quads), plus the frame record and the statistics block.
#include <string.h>

#include "engine/xr/internal/xr_openxr.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_time.h"

// Carries each XR frame through frame_phase: 0 when none is open, 1 after xr_wait_frame, 2 after
// xr_begin_frame, and 0 again at the end. The wait fills c->frame with times, views and input; the
// end releases the eye images, builds layers from that record and submits them. Waits and begins
// out of turn are logged and refused. Simulator and headless contexts branch off to their own
// handling at each step. The pose and angle copies between engine and OpenXR types rest on the
// equal sizes asserted here.
static_assert(sizeof(XrPose) == sizeof(XrPosef) && sizeof(((XrView*)nullptr)->fov) == sizeof(XrFovf),
              "the frame record's poses and angles are OpenXR's layouts");

// Gives the present moment on the runtime's clock, or 0 when the conversion is unsupported or
// fails. Callers take 0 as no clock and skip what they would have derived from it.
XrTime xr_runtime_now(XrContext* c) {
    if (!c->has_timespec_time || !c->xrConvertTimespecTimeToTimeKHR) return 0;
    u64 now = os_perf_counter();  // CLOCK_MONOTONIC nanoseconds
    QvXrTimespec ts = {(i64)(now / 1000000000ull), (i64)(now % 1000000000ull)};
    XrTime t = 0;
    if (c->xrConvertTimespecTimeToTimeKHR(c->instance, &ts, &t) < 0) return 0;
    return t;
}

// Locates the eyes for c->frame.display_time in c->frame_space, so both must be set first. The
// result goes to the frame record and to layer_views, the copy that keeps the runtime's own poses
// when a replay rewrites the record.
void xr_locate_views(XrContext* c) {
    XrViewLocateInfo info = {XR_TYPE_VIEW_LOCATE_INFO, nullptr, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO,
                             c->frame.display_time, c->frame_space};
    XrViewState state = {XR_TYPE_VIEW_STATE, nullptr, 0};
    XrOpenxrView views[2] = {};
    for (XrOpenxrView& v : views) v.type = XR_TYPE_VIEW;
    u32 count = 0;
    XrResult r = c->xrLocateViews(c->session, &info, &state, 2, &count, views);
    const XrFlags64 both = QV_XR_VIEW_STATE_ORIENTATION_VALID | QV_XR_VIEW_STATE_POSITION_VALID;
    c->frame.views_valid = r >= 0 && count == c->view_count && (state.viewStateFlags & both) == both;
    for (u32 i = 0; i < count && i < 2; i++) c->frame.views_valid &= xr_pose_finite(views[i].pose);
    // Leaves only after views_valid has been cleared, so a failed call still reports invalid
    // views.
    if (r < 0) return;
    for (u32 i = 0; i < count && i < 2; i++) {
        memcpy(&c->frame.views[i].pose, &views[i].pose, sizeof(XrPose));
        memcpy(c->frame.views[i].fov, &views[i].fov, sizeof(XrFovf));
    }
    memcpy(c->layer_views, c->frame.views, sizeof c->layer_views);
    c->layer_views_valid = c->frame.views_valid;
}

// After every successful wait: the origin upkeep (a due recenter, the floor emulation).
// A recentre asked between frames (or made by the upkeep) is reported by this frame, then cleared.
static void xr_frame_update(XrContext* c, XrTime display_time) {
    xr_origin_upkeep(c, display_time);
    c->frame.recentered = c->recentered;
    c->recentered = 0;
}

static void xr_frame_reset(XrContext* c, XrTime display_time, XrDuration period, u32 should_render) {
    memset(&c->frame, 0, sizeof c->frame);
    c->frame.display_time = display_time;
    c->frame.display_period = period;
    c->frame.should_render = should_render;
    c->frame.view_count = c->view_count;
}

static bool xr_wait_headless(XrContext* c) {
    XrTime now = xr_runtime_now(c);
    if (!now) return false;
    XrTime last = c->last_display_time;
    xr_frame_reset(c, now, 0, 0);
    c->frame.dt = last && last < now ? (f32)((f64)(now - last) * 1e-9) : 0.0f;
    c->stats.frames_waited++;
    c->last_display_time = now;
    xr_frame_update(c, now);
    return true;
}

static bool xr_wait_runtime(XrContext* c) {
    // Cleared before the wait: a frame that locates no views must not have its eyes submitted with
    // an earlier frame's poses.
    c->layer_views_valid = 0;
    XrFrameWaitInfo info = {XR_TYPE_FRAME_WAIT_INFO, nullptr};
    XrOpenxrFrameState state = {XR_TYPE_FRAME_STATE, nullptr, 0, 0, 0};
    u64 start = os_now_ns();
    XrResult r = c->xrWaitFrame(c->session, &info, &state);
    u64 end = os_now_ns();
    if (r < 0) {
        xr_log_failure(c, "xrWaitFrame", r);
        if (r == XR_ERROR_SESSION_LOST) xr_session_lost(c);
        return false;
    }
    c->wait_return_ns = end;
    c->stats.wait_ns += os_ns_elapsed(end, start);
    XrTime now = xr_runtime_now(c);
    // How far ahead of display the wait returned. 0 stands for no clock or a display time already
    // past, and keeps the frame out of the early-frame sums in xr_end_frame.
    c->display_lead_ns = now && state.predictedDisplayTime > now ? state.predictedDisplayTime - now : 0;
    c->stats.frames_waited++;
    XrTime last = c->last_display_time, t = state.predictedDisplayTime;
    XrDuration period = state.predictedDisplayPeriod;
    xr_frame_reset(c, t, period, state.shouldRender ? 1u : 0u);
    // Predicted display times are compared, not wake-up times, so dt follows what is shown. The
    // first frame, or a time that did not move on, takes one period instead.
    c->frame.dt = (f32)((f64)(last && last < t ? t - last : period) * 1e-9);
    // A gap above one and a half periods counts as one miss, however many periods were skipped:
    // with a period of 11111111 ns the limit is 16666666, so a gap of 22222222 counts.
    if (last && period > 0 && t - last > period * 3 / 2) c->stats.missed_frames++;
    c->last_display_time = t;
    xr_frame_update(c, t);
    if (c->frame.should_render) {
        // The space is pinned for the whole frame. The views are located in it and the projection
        // layer names it, so a change of app_space before the end cannot split the two.
        c->frame_space = c->app_space;
        xr_locate_views(c);
    }
    return true;
}

// The runtime waits no further frame until a waited one is begun: a frame whose begin failed is
// begun and ended empty before the next wait. False while the runtime still refuses that begin.
static bool xr_end_owed_frame(XrContext* c) {
    if (!c->begin_owed) return true;
    c->frame_phase = 1;
    xr_begin_frame(c);
    // A begin refused as out of order clears begin_owed: the runtime holds no such frame, so the
    // wait may go on if the session still runs.
    if (c->frame_phase != 2) return !c->begin_owed && c->session_running;
    xr_end_frame(c);
    return c->session_running;
}

// Opens a frame: waits, brings in the input, applies the pose override and only then sets phase 1,
// since xr_input_sync asserts phase 0. On false no new frame was opened and out is untouched.
bool xr_wait_frame(XrContext* c, XrFrameInfo* out) {
    QV_ASSERT(is_main_thread());
    if (!c || !c->session_running) return false;
    if (c->frame_phase != 0) {
        QV_LOG_ERROR("xr", "xr: xr_wait_frame before the previous frame ended (one end per begin, §5); refused");
        return false;
    }
    if (c->desc.simulator) {
        xr_input_take_injection(c);
        xr_sim_wait_frame(c);
        xr_input_apply_injection(c);
    } else {
        if (!c->desc.headless && !xr_end_owed_frame(c)) return false;
        if (!(c->desc.headless ? xr_wait_headless(c) : xr_wait_runtime(c))) return false;
        // Must come before the sync: it puts back the live hand that an injection had covered, so
        // the new state builds on the real record.
        xr_input_take_injection(c);
        xr_input_sync(c, c->frame.display_time);
    }
    xr_apply_pose_override(c);
    c->frame_phase = 1;
    if (out) *out = c->frame;
    return true;
}

void xr_begin_frame(XrContext* c) {
    QV_ASSERT(is_main_thread());
    if (!c) return;
    if (c->frame_phase != 1 || !c->session_running) {
        const char* why = c->frame_phase == 2  ? "on a frame already begun"
                          : c->session_running ? "without xr_wait_frame"
                                               : "while the session is not running";
        QV_LOG_ERROR("xr", "xr: xr_begin_frame % (one begin per wait, §5); refused", why);
        if (!c->session_running) c->frame_phase = 0;
        return;
    }
    if (!c->desc.headless && !c->desc.simulator) {
        XrFrameBeginInfo info = {XR_TYPE_FRAME_BEGIN_INFO, nullptr};
        u64 start = os_now_ns();
        gpu_xr_runtime_call(1);
        XrResult r = c->xrBeginFrame(c->session, &info);
        gpu_xr_runtime_call(0);
        c->stats.begin_ns += os_ns_elapsed(os_now_ns(), start);
        // Refused as out of order, the runtime holds no waited frame; other refusals leave it open.
        c->begin_owed = r < 0 && r != XR_ERROR_CALL_ORDER_INVALID && r != XR_ERROR_SESSION_LOST;
        if (r < 0) {
            xr_log_failure(c, "xrBeginFrame", r);
            c->frame_phase = 0;
            if (r == XR_ERROR_SESSION_LOST) xr_session_lost(c);
            return;
        }
    }
    c->stats.frames_begun++;
    c->frame_phase = 2;
}

// Releases the eye images (and the motion vectors') and builds the projection layer when the eyes
// were drawn this frame; then the quads. Returns the layer count.
static u32 xr_compose_layers(XrContext* c) {
    // All four releases run before the choice of layers, so they happen even for a frame that
    // submits no eyes.
    bool color = xr_swapchain_release(c, &c->color_swapchain);
    bool depth = xr_swapchain_release(c, &c->depth_swapchain);
    bool mv_color = xr_swapchain_release(c, &c->mv_color_swapchain);
    bool mv_depth = xr_swapchain_release(c, &c->mv_depth_swapchain);
    u32 n = 0;
    bool held = c->pose_override_on || c->replay_active;
    // While an override or a replay is on, the record's views are not where the head is; the layer
    // then carries the poses the runtime located.
    const XrView* eyes = held ? c->layer_views : c->frame.views;
    bool eyes_valid = held ? c->layer_views_valid : c->frame.views_valid;
    // OpenXR composites in array order, so passthrough goes first, under the eyes, and the quads
    // are added after them.
    if (const XrCompositionLayerBaseHeader* passthrough = xr_passthrough_layer(c)) c->layers[n++] = passthrough;
    if (c->view_target_acquired && color && c->frame.should_render && eyes_valid) {
        bool with_depth = depth && c->max_depth > 0;
        bool synthesis = xr_frame_synthesis_records(c, mv_color && mv_depth);
        XrRect2Di rect = {{0, 0}, {(i32)c->view_width, (i32)c->view_height}};
        for (u32 i = 0; i < c->view_count && i < 2; i++) {
            XrCompositionLayerProjectionView* v = &c->projection_views[i];
            memset(v, 0, sizeof *v);
            v->type = XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW;
            memcpy(&v->pose, &eyes[i].pose, sizeof v->pose);
            memcpy(&v->fov, eyes[i].fov, sizeof v->fov);
            v->subImage = {c->color_swapchain.handle, rect, i};
            // The view's chain: its depth info, then its frame-synthesis record.
            const void** tail = &v->next;
            if (with_depth) {
                XrCompositionLayerDepthInfoKHR* d = &c->depth_infos[i];
                *d = {XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR,
                      nullptr,
                      {c->depth_swapchain.handle, rect, i},
                      c->min_depth,
                      c->max_depth,
                      c->near_z,
                      c->far_z};
                *tail = d;
                tail = &d->next;
            }
            if (synthesis) *tail = &c->synthesis_infos[i];
        }
        // The layer, its views and their chained infos live in the context because c->layers keeps
        // pointers to them until xrEndFrame has read them.
        XrCompositionLayerProjection* p = &c->projection_layer;
        // With passthrough the eyes' alpha lets the surroundings through.
        XrFlags64 flags = c->passthrough_on ? QV_XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA : 0;
        *p = {XR_TYPE_COMPOSITION_LAYER_PROJECTION, nullptr, flags, c->frame_space, c->view_count, c->projection_views};
        c->layers[n++] = (const XrCompositionLayerBaseHeader*)p;
        if (with_depth) c->stats.depth_layers++;
    }
    // Cleared so that a later frame that draws no eyes submits none.
    c->view_target_acquired = 0;
    xr_frame_synthesis_frame_end(c);
    return xr_quad_compose(c, n);
}

// Closes the frame in whatever phase it stands. With a real runtime the phase returns to 0 even
// when xrEndFrame fails, so the next wait is not refused.
void xr_end_frame(XrContext* c) {
    QV_ASSERT(is_main_thread());
    if (!c) return;
    if (c->frame_phase == 0) {
        // A session stopped inside the frame closed it: its images stay waited for the next frame
        // to draw and release, but no quad is drawn in an open frame any more, and what was
        // submitted for the closed frame is placed in no later one.
        for (XrQuadSlot& q : c->quads) q.acquired = q.submitted = 0;
        return;
    }
    if (c->frame_phase == 1) {
        QV_LOG_ERROR("xr",
                     "xr: xr_end_frame without xr_begin_frame (one end per begin, §5); the waited frame ends empty");
        // OpenXR wants a begin before an end, so a frame that was only waited for is begun here.
        // If that is refused there is nothing to end.
        xr_begin_frame(c);
        if (c->frame_phase != 2) {
            c->frame_phase = 0;
            return;
        }
    }
    if (c->desc.simulator || c->desc.headless) xr_frame_synthesis_frame_end(c);
    if (c->desc.simulator) {
        xr_sim_end_frame(c);
        return;
    }
    if (c->desc.headless) {
        c->frame_phase = 0;
        xr_destroy_retired_spaces(c);
        c->stats.frames_ended++;
        c->stats.frames_ended_empty++;
        return;
    }
    QV_ASSERTF(c->frame.display_time != 0, "xr_end_frame: the frame has no display time from xr_wait_frame%", "");
    QV_ASSERTF(!gpu_in_frame(),
               "xr_end_frame before gpu_end_frame: the swapchain images would be released before the submit that "
               "writes them%",
               "");
    u32 count = xr_compose_layers(c);
    // The display time must be the one xrWaitFrame predicted for this frame. With no layers the
    // pointer is null and the frame ends empty.
    XrFrameEndInfo info = {XR_TYPE_FRAME_END_INFO, nullptr, c->frame.display_time,
                           xr_frame_blend_mode(c), count,   count ? c->layers : nullptr};
    c->stats.frames_submitted++;
    c->stats.frame_cpu_ns += os_ns_elapsed(os_now_ns(), c->wait_return_ns);
    XrTime now = xr_runtime_now(c);
    // Counts a frame handed over before its display time. With 20 ms of lead after the wait and 8
    // ms left now, lead_sum_ns grows by 20000000 and margin_sum_ns by 8000000.
    if (now && c->display_lead_ns > 0 && now < c->frame.display_time) {
        c->stats.early_frames++;
        c->stats.lead_sum_ns += (u64)c->display_lead_ns;
        c->stats.margin_sum_ns += (u64)(c->frame.display_time - now);
    }
    gpu_xr_runtime_call(1);
    XrResult r = c->xrEndFrame(c->session, &info);
    gpu_xr_runtime_call(0);
    c->frame_phase = 0;
    // Comes after xrEndFrame, since the layers just submitted may name a space retired during the
    // frame.
    xr_destroy_retired_spaces(c);
    if (r < 0) {
        xr_log_failure(c, "xrEndFrame", r);
        if (r == XR_ERROR_SESSION_LOST) xr_session_lost(c);
        return;
    }
    c->stats.frames_ended++;
    if (!count) c->stats.frames_ended_empty++;
}

// ---- Queries ----

bool xr_frame_begun(const XrContext* c) {
    return c && c->frame_phase == 2;
}

// Points at the live record, which the next xr_wait_frame rewrites; copy it to keep a frame.
const XrFrameInfo* xr_frame_info(const XrContext* c) {
    return c ? &c->frame : nullptr;
}

bool xr_frame_state(const XrContext* c, XrFrameState* out) {
    memset(out, 0, sizeof *out);
    if (!c || !c->frame.display_time) return false;
    const XrFrameInfo& f = c->frame;
    out->predicted_display_time_ns = (u64)f.display_time;
    out->predicted_display_period_ns = (u64)f.display_period;
    out->frame_time = f.dt;
    out->should_render = f.should_render;
    out->views_valid = f.views_valid;
    out->view_count = f.view_count < 2 ? f.view_count : 2;
    memcpy(out->view0_orientation, f.views[0].pose.orientation, sizeof out->view0_orientation);
    memcpy(out->view0_position, f.views[0].pose.position, sizeof out->view0_position);
    memcpy(out->view1_position, f.views[1].pose.position, sizeof out->view1_position);
    return true;
}

const XrHandJoints* xr_hand_joints(const XrContext* c, u32 hand) {
    return c && hand < 2 ? &c->hand_joints[hand] : nullptr;
}

void xr_depth_projection(const XrContext* c, f32 out[4]) {
    out[0] = c ? c->min_depth : 0.0f;
    out[1] = c ? c->max_depth : 0.0f;
    out[2] = c ? c->near_z : 0.0f;
    out[3] = c ? c->far_z : 0.0f;
}

// Derives the distances for the depth layer. For a reverse-Z projection with planes at 0.1 and
// 100, a is about 0.001001 and b about 0.1001, so near_z becomes 100 and far_z 0.1: near_z is
// where depth 0 lies, which is the far plane.
void xr_set_depth_projection(XrContext* c, const f32 projection[16]) {
    if (!c || !projection) return;
    // Stored depth is -A + B / distance: depth 0 lies at B / A (infinitely far when A is 0) and
    // depth 1 at B / (A + 1). A perspective divides by the distance (w = -z: column 2 ends in -1,
    // column 3 in 0); an orthographic projection (w = 1) stores no such depth.
    f32 a = projection[10], b = projection[14];
    // The range tests are negated so that NaN fails them too.
    if (!(b > 0.0f) || !(a > -1.0f) || projection[11] != -1.0f || projection[15] != 0.0f) {
        QV_LOG_ERROR("xr", "xr_set_depth_projection: not a reverse-Z perspective (depth = % + % / distance); refused",
                     -a, b);
        return;
    }
    c->min_depth = 0.0f;
    c->max_depth = 1.0f;
    c->near_z = a > 0.0f ? b / a : __builtin_inff();
    c->far_z = b / (a + 1.0f);
}

void xr_stats(const XrContext* c, XrStats* out) {
    memset(out, 0, sizeof *out);
    if (!c) return;
    *out = c->stats;
    // These counters live outside c->stats, so they are filled in after the copy, which would
    // otherwise overwrite them.
    out->sessions_created = (u32)c->sessions_created;
    out->sessions_lost = (u32)c->sessions_lost;
    out->validation_messages = __atomic_load_n(&c->validation_messages, __ATOMIC_RELAXED);
}
