// The XR session: creating and destroying it, its reference spaces and the floor origin, the event
// pump, and recovery when the runtime loses the session or the instance.
#include <string.h>

#include "engine/xr/internal/xr_openxr.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_time.h"

// Carries a session from creation to teardown and brings it back after a loss. xr_poll_events
// drives this on the main thread: it hands each event to xr_handle_event, where state changes
// begin, end or destroy the session, and then lets xr_try_recreate act on a pending loss. A new
// session gets its reference spaces first, then input, hand trackers and, unless headless, the
// view target; teardown releases what hangs on the session before the session itself. The app
// space is replaced by a new one whenever its pose or floor height changes. Contexts with
// desc.simulator set branch off to the xr_sim_ functions.
static const XrPosef k_identity = {{0, 0, 0, 1}, {0, 0, 0}};

// Indexed by the OpenXR session state value, so the order must stay that of the enum: state 5
// gives "FOCUSED", state 8 "EXITING".
static const char* const k_state_names[] = {"NONE",    "IDLE",     "READY",        "SYNCHRONIZED", "VISIBLE",
                                            "FOCUSED", "STOPPING", "LOSS_PENDING", "EXITING"};

// Indexed by the kind that xr_raise_event takes: its case 4 is "runtime_recenter" and its case 7
// "instance_loss", so both must change together.
static const char* const k_event_names[] = {"headset_off",  "headset_on",       "focus_lost",
                                            "focus_gained", "runtime_recenter", "profile_changed",
                                            "loss_pending", "instance_loss",    "runtime_exit"};

// An unknown state gives "?" and not null, so the result can go straight into a log line.
const char* xr_session_state_name(u32 state) {
    return state < QV_ARRAY_COUNT(k_state_names) ? k_state_names[state] : "?";
}

// ---- Spaces ----

XrSpace xr_create_reference_space(XrContext* c, u32 type, const XrPosef* pose) {
    XrReferenceSpaceCreateInfo info = {};
    info.type = XR_TYPE_REFERENCE_SPACE_CREATE_INFO;
    info.referenceSpaceType = type;
    // The pose is relative to the natural origin of the reference space type, and so becomes the
    // offset of the new space from it.
    info.poseInReferenceSpace = *pose;
    XrSpace space = 0;
    XrResult r = c->xrCreateReferenceSpace(c->session, &info, &space);
    if (r < 0) {
        xr_log_failure(c, "xrCreateReferenceSpace", r);
        // Zero stands for no space, and callers test for it; the failure is already logged here.
        return 0;
    }
    return space;
}

XrSpace xr_create_space_at_height(XrContext* c, u32 type, f32 height) {
    XrPosef pose = k_identity;
    // Y points up in OpenXR, so a height of 1.5 puts the new origin 1.5 m above the type's own.
    pose.position.y = height;
    return xr_create_reference_space(c, type, &pose);
}

// The app space's pose: the orientation and horizontal position of app_space_pose, at the floor
// offset's height.
static XrPosef xr_app_pose(const XrContext* c) {
    XrPosef pose = c->app_space_pose;
    // Whatever height app_space_pose holds is overwritten, so floor_offset is the one source of
    // the app space's height.
    pose.position.y = c->floor_offset;
    return pose;
}

bool xr_recreate_app_space(XrContext* c) {
    XrPosef pose = xr_app_pose(c);
    XrSpace space = xr_create_reference_space(c, c->app_space_type, &pose);
    // The new space is made before the old one is touched. On failure the old one stays in use,
    // and a caller that changed the pose or the height beforehand has to put its value back.
    if (!space) return false;
    // A frame in flight may still name the old space in its layers: keep it until the frame ends.
    if (c->frame_phase != 0 && c->retired_space_count < QV_XR_RETIRED_SPACES)
        c->retired_spaces[c->retired_space_count++] = c->app_space;
    else if (c->app_space)
        c->xrDestroySpace(c->app_space);
    c->app_space = space;
    return true;
}

// Must run only when no frame still to be submitted names these spaces. Resetting the count makes
// a second call do nothing.
void xr_destroy_retired_spaces(XrContext* c) {
    for (u32 i = 0; i < c->retired_space_count; i++) c->xrDestroySpace(c->retired_spaces[i]);
    c->retired_space_count = 0;
}

// Makes the fixed spaces, picks the type of the app space and resets all recentring state. A false
// result may leave some spaces made; xr_session_create then destroys the session, which frees
// them.
static bool xr_create_spaces(XrContext* c) {
    u32 types[16];
    u32 count = 0, listed = 0;
    xr_enumerate_head(
        [&](u32 capacity, u32* n, u32* items) { return c->xrEnumerateReferenceSpaces(c->session, capacity, n, items); },
        types, 16, &count, &listed);
    bool floor_listed = false, stage_listed = false;
    for (u32 i = 0; i < count; i++) {
        floor_listed |= types[i] == XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR;
        stage_listed |= types[i] == XR_REFERENCE_SPACE_TYPE_STAGE;
    }
    // LOCAL_FLOOR became core in OpenXR 1.1. On an older API version being listed is not enough:
    // the extension must be there as well.
    bool floor_usable = floor_listed && (QV_XR_VERSION_MINOR(c->api_version) >= 1 || c->has_local_floor);
    c->view_space = xr_create_reference_space(c, XR_REFERENCE_SPACE_TYPE_VIEW, &k_identity);
    c->local_space = xr_create_reference_space(c, XR_REFERENCE_SPACE_TYPE_LOCAL, &k_identity);
    // These two are required. STAGE is optional: without it stage_space is zero and
    // xr_origin_upkeep never tries to emulate the floor.
    if (!c->view_space || !c->local_space) return false;
    if (stage_listed) c->stage_space = xr_create_reference_space(c, XR_REFERENCE_SPACE_TYPE_STAGE, &k_identity);
    // Modes 4 and 5 are LOCAL and STAGE as asked for, 1 is the runtime's own LOCAL_FLOOR, and 3 is
    // LOCAL with the floor height not yet known; xr_origin_upkeep turns 3 into 2 once it has
    // measured it. A request for STAGE that the runtime does not list falls through: with
    // LOCAL_FLOOR usable, origin 2 ends in mode 1.
    if (c->desc.origin == 1) {
        c->origin_mode = 4;
        c->app_space_type = XR_REFERENCE_SPACE_TYPE_LOCAL;
    } else if (c->desc.origin == 2 && stage_listed) {
        c->origin_mode = 5;
        c->app_space_type = XR_REFERENCE_SPACE_TYPE_STAGE;
    } else if (floor_usable) {
        c->origin_mode = 1;
        c->app_space_type = XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR;
    } else {
        c->origin_mode = 3;
        c->app_space_type = XR_REFERENCE_SPACE_TYPE_LOCAL;
    }
    c->app_space_pose = k_identity;
    c->floor_offset = 0;
    c->recenter_due = 0;
    c->recentered = 0;
    // With no old handle, xr_recreate_app_space has nothing to retire or destroy and just makes
    // the first app space.
    c->app_space = 0;
    return xr_recreate_app_space(c);
}

// Applies a recentring by the runtime once its time has come, then measures the floor if it is
// still unknown. The order matters, because a recentring can make the floor unknown again within
// the same call.
void xr_origin_upkeep(XrContext* c, XrTime display_time) {
    // The runtime announces the change ahead of time. Until a frame is displayed at or after that
    // time, the old origin still holds.
    if (c->recenter_due && display_time >= c->recenter_due) {
        c->recenter_due = 0;
        // The runtime has moved the base space itself, so an offset from an earlier
        // xr_request_recenter no longer fits and is dropped.
        c->app_space_pose = k_identity;
        // An emulated floor was measured against the old LOCAL origin. Going back to mode 3 lets
        // the block below measure it again.
        if (c->origin_mode == 2) {
            c->origin_mode = 3;
            c->floor_offset = 0;
        }
        xr_recreate_app_space(c);
        c->recentered = 1;
    }
    if (c->origin_mode == 3 && c->stage_space && display_time != 0) {
        XrSpaceLocation where = {};
        where.type = XR_TYPE_SPACE_LOCATION;
        // Locating STAGE in LOCAL gives the floor's height as seen from LOCAL. If y is -1.6,
        // floor_offset becomes -1.6, the app space sits 1.6 m below LOCAL, and the log prints 1.6.
        XrResult r = c->xrLocateSpace(c->stage_space, c->local_space, display_time, &where);
        // While the position is not valid the mode stays 3, so a later call tries again.
        if (r >= 0 && (where.locationFlags & QV_XR_SPACE_LOCATION_POSITION_VALID)) {
            f32 previous = c->floor_offset;
            c->floor_offset = where.pose.position.y;
            // Mode 2 is set only once the space at the new height exists. On failure the old
            // height comes back, so floor_offset keeps matching the app space in use, and mode 3
            // leads to another try.
            if (xr_recreate_app_space(c)) {
                c->origin_mode = 2;
                QV_LOG_INFO("xr", "xr: LOCAL_FLOOR emulated from STAGE, floor % m below LOCAL", -where.pose.position.y);
            } else {
                c->floor_offset = previous;
            }
        }
    }
    // The frame record that carries `recentered` belongs to the frame loop; until it exists the
    // flag stays readable here for one frame.
}

// ---- Session ----

bool xr_session_create(XrContext* c) {
    // Returns true if a session exists at the end, including one that was there before the call.
    // Failures before or during xrCreateSession leave no session; a failure in the spaces destroys
    // the one just made.
    QV_ASSERT(is_main_thread());
    if (!c) return false;
    if (c->desc.simulator ? c->sim_session : c->session) return true;
    // An exit asked through xr_request_exit is final for the context. This also stops a
    // re-creation after a loss.
    if (c->exit_asked) {
        QV_LOG_ERROR("xr", "xr: the session was asked to end (xr_request_exit); no new session is made");
        return false;
    }
    if (c->desc.simulator) return xr_sim_create_session(c);
    if (c->instance_lost || !c->instance) {
        QV_LOG_ERROR("xr", "xr: the instance was lost; XR is unavailable until restart");
        return false;
    }
    GpuXrGraphicsBinding gb = gpu_xr_graphics_binding();
    // A headless session draws nothing and needs no GPU binding, so a missing one is an error only
    // when there is something to show.
    if (!c->desc.headless && gb.kind == 0) {
        QV_LOG_ERROR("xr",
                     "xr: the GPU device was not created through the XR runtime (xr_gpu_binding passed to gpu_init)");
        return false;
    }
    // The session has to use the same Vulkan instance, device and queue as the engine, since the
    // engine draws straight into the runtime's images.
    XrGraphicsBindingVulkanKHR binding = {};
    binding.type = XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR;
    binding.instance = (void*)gb.instance;
    binding.physicalDevice = (void*)gb.physical_device;
    binding.device = gb.device;
    binding.queueFamilyIndex = (u32)gb.queue_family;
    binding.queueIndex = (u32)gb.queue_index;
    XrSessionCreateInfo info = {};
    info.type = XR_TYPE_SESSION_CREATE_INFO;
    info.next = c->desc.headless ? nullptr : &binding;
    info.systemId = c->system;
    // The calls with 1 and 0 bracket a runtime call and must stay paired, which is why the result
    // is looked at only after the second one.
    gpu_xr_runtime_call(1);
    XrResult r = c->xrCreateSession(c->instance, &info, &c->session);
    gpu_xr_runtime_call(0);
    if (r < 0) {
        c->session = 0;
        xr_log_failure(c, "xrCreateSession", r);
        return false;
    }
    c->sessions_created++;
    c->session_state = XR_SESSION_STATE_IDLE;
    c->session_running = c->exit_requested = c->frame_phase = c->begin_owed = 0;
    // While this is zero xr_request_recenter refuses, as it has no time at which to locate the
    // head.
    c->last_display_time = 0;
    if (!xr_create_spaces(c)) {
        // Frees the spaces that were made along with the session, so a later attempt starts from
        // nothing.
        xr_session_destroy(c);
        return false;
    }
    xr_input_attach(c);         // logged; the session goes on without controller input
    xr_create_hand_trackers(c);  // logged; the session goes on without hand joints
    xr_query_refresh_rates(c);
    xr_apply_colour_space(c);
    if (!c->desc.headless) {
        xr_view_target_make(c);
        if (c->passthrough_on && !xr_start_passthrough(c)) c->passthrough_on = 0;
        // Quads that kept their slot through an earlier session have lost their swapchain and get
        // a new one here.
        for (XrQuadSlot& q : c->quads)
            if (q.in_use && !q.swapchain.handle) xr_quad_make_swapchain(c, &q);
    }
    QV_LOG_INFO("xr", "xr: session created (origin %, hand tracking %)", (u32)c->origin_mode,
                c->hand_trackers[0] ? "on" : "off");
    return true;
}

// Works in any session state and returns early when there is no session, so callers need not check
// first. It leaves exit_requested and recreate_pending alone: whether a new session follows is the
// caller's decision.
void xr_session_destroy(XrContext* c) {
    QV_ASSERT(is_main_thread());
    if (c && c->desc.simulator) xr_sim_destroy_session(c);
    if (!c || c->desc.simulator || !c->session) return;
    // The GPU may still be drawing into swapchain images that are about to go. Without a graphics
    // binding there is no such work to wait for.
    if (gpu_xr_graphics_binding().kind) gpu_wait_idle();
    // The swapchains go before the session; a slot stays in use for the next session to remake.
    for (XrQuadSlot& q : c->quads) xr_quad_release_swapchain(c, &q);
    xr_view_target_destroy(c);
    xr_destroy_passthrough(c);
    xr_destroy_hand_trackers(c);
    xr_destroy_retired_spaces(c);
    xr_input_destroy_spaces(c);
    // Pointers to the fields rather than copies of the handles, so that each field is zeroed after
    // its space is destroyed.
    XrSpace* spaces[] = {&c->app_space, &c->stage_space, &c->local_space, &c->view_space};
    for (XrSpace* s : spaces) {
        if (*s) c->xrDestroySpace(*s);
        *s = 0;
    }
    gpu_xr_runtime_call(1);
    c->xrDestroySession(c->session);
    gpu_xr_runtime_call(0);
    // From here on xr_state_changed is no longer reached by events still queued for the old
    // session, and xr_session_create is free to make a new one.
    c->session = 0;
    c->refresh_rate_count = 0;
    c->refresh_rate = 0.0f;
    c->session_state = 0;
    c->session_running = 0;
    // A frame that was open is abandoned. xr_acquire_view_target, which wants phase 2, refuses
    // from now on.
    c->frame_phase = c->begin_owed = 0;
}

void xr_session_lost(XrContext* c) {
    QV_LOG_WARN("xr", "xr: session lost; destroying it and recreating it once the system is back");
    c->sessions_lost++;
    xr_session_destroy(c);
    // Zero lets xr_try_recreate make its first attempt without waiting; the one-second spacing
    // applies to the attempts after it.
    c->next_recreate_ns = 0;
    // Once the exit was asked no session comes back: XR is over, as when the runtime ends it.
    c->recreate_pending = c->exit_asked ? 0 : 1;
    // The application learns of the end through xr_exit_requested, since no further session will
    // report it.
    c->exit_requested |= c->exit_asked;
}

// Follows the runtime's state machine. The session may be gone on return (a loss, an exit or a
// failed begin), so a caller must read c->session afresh afterwards.
static void xr_state_changed(XrContext* c, u32 state) {
    c->session_state = state;
    QV_LOG_INFO("xr", "xr: session state %", xr_session_state_name(state));
    if (state == XR_SESSION_STATE_READY) {
        XrSessionBeginInfo info = {};
        info.type = XR_TYPE_SESSION_BEGIN_INFO;
        info.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
        gpu_xr_runtime_call(1);
        XrResult r = c->xrBeginSession(c->session, &info);
        gpu_xr_runtime_call(0);
        if (r >= 0) {
            // Set only after a successful begin: a session that is merely READY does not count as
            // running.
            c->session_running = 1;
            // A begun session runs both processors at sustained high until the runtime warns.
            c->perf_level[0] = c->perf_level[1] = 0;
            xr_set_performance_level(c, XR_PERF_SETTINGS_DOMAIN_CPU_EXT, 50);
            xr_set_performance_level(c, XR_PERF_SETTINGS_DOMAIN_GPU_EXT, 50);
        } else {
            xr_log_failure(c, "xrBeginSession", r);
            if (r == XR_ERROR_SESSION_LOST) xr_session_lost(c);
        }
    } else if (state == XR_SESSION_STATE_STOPPING) {
        gpu_xr_runtime_call(1);
        // The runtime accepts this call only in the STOPPING state. The session handle stays
        // valid, and a later READY begins the same session again.
        XrResult r = c->xrEndSession(c->session);
        gpu_xr_runtime_call(0);
        if (r < 0) xr_log_failure(c, "xrEndSession", r);
        c->session_running = 0;
        c->frame_phase = c->begin_owed = 0;
        // The engine's own frames take the time while the session stands: when it begins again,
        // its first frame takes the period, as a new session's does.
        c->last_display_time = 0;
    } else if (state == XR_SESSION_STATE_LOSS_PENDING) {
        xr_session_lost(c);
    } else if (state == XR_SESSION_STATE_EXITING) {
        // Unlike a loss, this leaves recreate_pending alone and tells the application to finish.
        c->exit_requested = 1;
        xr_session_destroy(c);
    }
}

// Every OpenXR event starts with the same type field, which says which struct the buffer really
// holds; hence the casts. xr_raise_event comes through here too, so simulated events take the same
// path as real ones.
void xr_handle_event(XrContext* c, const XrEventDataBuffer* event) {
    switch (event->type) {
        case XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING:
            QV_LOG_WARN("xr", "xr: instance loss pending; tearing XR down");
            // Set before the teardown, and together with the cleared recreate_pending it keeps
            // xr_try_recreate from looking for a new session.
            c->instance_lost = 1;
            c->recreate_pending = 0;
            xr_session_destroy(c);
            break;
        case XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED: {
            const XrEventDataSessionStateChanged* e = (const XrEventDataSessionStateChanged*)(const void*)event;
            // The queue can still hold events of a session already destroyed. Comparing handles
            // keeps them from changing the state of its successor.
            if (c->session && e->session == c->session) xr_state_changed(c, e->state);
            break;
        }
        case XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING: {
            const XrEventDataReferenceSpaceChangePending* e =
                (const XrEventDataReferenceSpaceChangePending*)(const void*)event;
            // Only a change of the type under the app space moves the application's origin; with
            // STAGE in use, a change of LOCAL is ignored.
            if (!c->session || e->session != c->session || e->referenceSpaceType != c->app_space_type) break;
            // Zero in recenter_due means nothing is due, so a change time of zero is stored as 1,
            // which any real display time has already passed.
            c->recenter_due = e->changeTime ? e->changeTime : 1;
            QV_LOG_INFO("xr", "xr: the runtime recentered the origin");
            break;
        }
        case XR_TYPE_EVENT_DATA_EVENTS_LOST:
            QV_LOG_WARN("xr", "xr: the runtime dropped % events",
                        ((const XrEventDataEventsLost*)(const void*)event)->lostEventCount);
            break;
        case XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED:
            // Only a flag is raised here; the profile itself is not read while events are being
            // handled.
            c->profile_query_pending = 1;
            break;
        case XR_TYPE_EVENT_DATA_PERF_SETTINGS_EXT: {
            const XrEventDataPerfSettingsEXT* e = (const XrEventDataPerfSettingsEXT*)(const void*)event;
            QV_LOG_WARN("xr", "xr: % % notification % -> %", e->domain == 1 ? "cpu" : "gpu", e->subDomain, e->fromLevel,
                        e->toLevel);
            // A domain past normal steps down to sustained low; back at normal it returns to high.
            xr_set_performance_level(c, e->domain, e->toLevel == XR_PERF_SETTINGS_NOTIF_LEVEL_NORMAL_EXT ? 50 : 25);
            break;
        }
        case XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_FB: {
            const XrEventDataDisplayRefreshRateChangedFB* e =
                (const XrEventDataDisplayRefreshRateChangedFB*)(const void*)event;
            QV_LOG_INFO("xr", "xr: display refresh rate % -> % Hz", e->fromDisplayRefreshRate, e->toDisplayRefreshRate);
            c->refresh_rate = e->toDisplayRefreshRate;
            break;
        }
        default:
            break;
    }
}

// After a loss: once a second, look for the headset again and remake the session on the same GPU.
static void xr_try_recreate(XrContext* c) {
    i64 now = (i64)os_now_ns();
    // Any one of these ends the attempt: no loss to recover from, a session already present, no
    // instance, or less than a second since the last try.
    if (!c->recreate_pending || c->session || c->instance_lost || now < c->next_recreate_ns) return;
    // Set before the work, so that a failed attempt also waits its second and a missing headset is
    // not searched for on every poll.
    c->next_recreate_ns = now + 1000000000ll;
    if (!xr_find_system(c, false)) return;
    if (!c->desc.headless) {
        // OpenXR wants the graphics requirements queried for a system before a session is made on
        // it, and the system was just looked up anew.
        if (!xr_read_graphics_requirements(c)) return;
        GpuXrGraphicsBinding gb = gpu_xr_graphics_binding();
        void* physical = nullptr;
        u8 uuid[16];
        if (c->gpu_binding.physical_device(c, (void*)gb.instance, &physical) != 0) return;
        // The engine keeps its Vulkan device through a loss, so the new session can only be bound
        // if the runtime still wants that same GPU. A different one ends the attempts for good, as
        // clearing recreate_pending shows.
        if (!gpu_xr_device_uuid(physical, uuid) || memcmp(uuid, gb.device_uuid, 16) != 0) {
            QV_LOG_ERROR("xr", "xr: the system came back on another GPU; XR is unavailable until restart (D11)");
            c->recreate_pending = 0;
            return;
        }
    }
    // If this fails recreate_pending stays set, and the next attempt comes a second later.
    if (xr_session_create(c)) {
        c->recreate_pending = 0;
        QV_LOG_INFO("xr", "xr: session recreated after the loss");
    }
}

void xr_poll_events(XrContext* c) {
    QV_ASSERT(is_main_thread());
    if (c && c->desc.simulator) xr_sim_step_session(c);
    if (!c || c->desc.simulator || !c->instance) return;
    xr_debug_drain(c);
    for (;;) {
        // A fresh zeroed buffer for each event, since the runtime requires the type to be filled
        // in before every call.
        XrEventDataBuffer event = {};
        event.type = XR_TYPE_EVENT_DATA_BUFFER;
        XrResult r = c->xrPollEvent(c->instance, &event);
        // The empty queue is reported by a positive code, not an error, so the test for r < 0
        // would not end the loop.
        if (r == XR_EVENT_UNAVAILABLE) break;
        if (r < 0) {
            xr_log_failure(c, "xrPollEvent", r);
            if (r == XR_ERROR_INSTANCE_LOST) c->instance_lost = 1;
            break;
        }
        xr_handle_event(c, &event);
    }
    // Runs after the queue is drained, so a loss found in this poll can already be recovered from
    // in the same call.
    xr_try_recreate(c);
    xr_debug_drain(c);
}

bool xr_session_running(const XrContext* c) {
    return c && c->session_running;
}

u32 xr_session_state(const XrContext* c) {
    return c ? c->session_state : 0;
}

bool xr_exit_requested(const XrContext* c) {
    // A lost instance counts as an exit, since no session can come back from it.
    return c && (c->exit_requested || c->instance_lost);
}

const char* xr_event_name(u32 kind) {
    // Null past the last name marks the end for a caller that counts kinds up from zero.
    return kind < QV_ARRAY_COUNT(k_event_names) ? k_event_names[kind] : nullptr;
}

// Builds the event the runtime would have sent and passes it to xr_handle_event. Returns false
// when the kind cannot be raised or the session or instance it needs is absent.
bool xr_raise_event(XrContext* c, u32 kind) {
    QV_ASSERT(is_main_thread());
    if (c && c->desc.simulator) return xr_sim_raise_event(c, kind);
    if (!c || !c->instance || c->instance_lost) return false;
    XrEventDataBuffer event = {};
    switch (kind) {
        case 4: {
            if (!c->session) return false;
            XrEventDataReferenceSpaceChangePending* e = (XrEventDataReferenceSpaceChangePending*)(void*)&event;
            e->type = XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING;
            e->session = c->session;
            // Takes the app space's own type so that the handler does not ignore the event. The
            // change time stays zero, which the handler stores as 1: the recentring is due at
            // once.
            e->referenceSpaceType = c->app_space_type;
            break;
        }
        case 5: {
            if (!c->session) return false;
            XrEventDataInteractionProfileChanged* e = (XrEventDataInteractionProfileChanged*)(void*)&event;
            e->type = XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED;
            e->session = c->session;
            break;
        }
        case 6: {
            if (!c->session) return false;
            XrEventDataSessionStateChanged* e = (XrEventDataSessionStateChanged*)(void*)&event;
            e->type = XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED;
            e->session = c->session;
            // Leads to xr_session_lost, so the session is destroyed and then re-created by
            // polling.
            e->state = XR_SESSION_STATE_LOSS_PENDING;
            break;
        }
        case 7:
            // Needs no session. Afterwards instance_lost is set, and further calls return false at
            // the top.
            event.type = XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING;
            break;
        default:
            return false;  // the headset and focus kinds and runtime_exit exist only in the simulator
    }
    xr_handle_event(c, &event);
    return true;
}

void xr_simulate_session_loss(XrContext* c) {
    QV_ASSERT(is_main_thread());
    // The two conditions exclude each other, and without a session neither does anything.
    if (c && c->desc.simulator && c->sim_session) xr_sim_lose_session(c);
    if (c && !c->desc.simulator && c->session) xr_session_lost(c);
}
