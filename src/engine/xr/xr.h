// xr.h: the XR runtime's interface as the engine skeleton calls it at start-up, in the frame step
// and at shutdown: the context over an OpenXR runtime (loaded at run time through the system's
// OpenXR loader, libopenxr_loader.so.1, with Vulkan through XR_KHR_vulkan_enable2), its session
// with reference spaces, events and recovery from loss, the frame and quad queries, and the input
// snapshot that recordings carry.
// Callers: engine start-up (xr_create before gpu_init, xr_gpu_binding into gpu_init, then
// xr_session_create), the frame step (xr_poll_events, xr_exit_requested), shutdown (xr_destroy).
// Threads: main thread only; the calls that create, destroy or change state assert it. The
// runtime's debug callback may run on the runtime's threads: it only queues its message (drained
// on the main thread) and bumps one atomic counter.
// Errors: a failed OpenXR call is logged once at ERROR ("xr: % failed: % (%)") and reported by a
// false, 0 or null result; a null context makes every call do nothing.
// Never: claims a runtime it does not have; retries a failed call on its own; logs from a thread
// of the runtime's. The frame loop, swapchains, quads and input are not built yet: no XR frame is
// ever begun and every quad layer is refused.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_resources.h"
#include "lib/base.h"

enum XrCreateError {
    XR_CREATE_ERROR_NONE = 0,
    XR_CREATE_ERROR_NO_RUNTIME = 1,  // no loader, or no runtime installed or active
    XR_CREATE_ERROR_NO_HEADSET = 2,  // the runtime has no head-mounted display now
    XR_CREATE_ERROR_FAILED = 3,      // anything else
};

struct XrContext;
struct XrPose;

// What the engine hands to xr_create; null means all zeros.
struct XrCreateDesc {
    const char* app_name;  // null gives "qv"
    u32 origin;            // 0 floor, 1 local (eye level), 2 stage
    u32 no_depth;          // never submit a depth layer
    f32 resolution_scale;  // of the recommended per-eye size; used when > 0 and not 1
    u32 debug;             // XR_EXT_debug_utils and the debug messenger
    u32 openxr_1_0;        // ask for OpenXR 1.0 at once instead of trying 1.1 first
    u32 headless;          // no graphics binding (XR_MND_headless)
    u32 simulator;         // the desktop simulator instead of a runtime
    u32 reserved;
    i32* error_out;  // receives the XrCreateError when xr_create fails; may be null
};

// Null on failure, with the kind written through desc->error_out when both are non-null.
XrContext* xr_create(const XrCreateDesc* desc);
// Tears the session down, destroys the instance, unloads the loader and frees the context.
void xr_destroy(XrContext* context);
// The binding record for gpu_init (GpuInitDesc.xr_gpu_binding); null for a headless or simulator
// context. It lives inside the context.
XrGpuBinding* xr_gpu_binding(XrContext* context);
bool xr_is_simulator(const XrContext* context);
// The instance is gone for good: XR stays off until the process restarts.
bool xr_instance_lost(const XrContext* context);
// The runtime's name contains "Oculus" or "Meta".
bool xr_runtime_is_meta(const XrContext* context);
// Major in the high 16 bits, minor in the low 16 bits; 0 without an instance.
u32 xr_api_version(const XrContext* context);
// Whether the extension was enabled on the instance.
bool xr_extension_enabled(const XrContext* context, const char* name);
bool xr_hand_tracking_supported(const XrContext* context);
// Makes one malformed call and reports whether the runtime's validation said so (a message whose
// id starts with "VUID-"); false without an instance or without the debug messenger.
bool xr_validation_probe(XrContext* context);

// ---- Interaction-profile extensions ----

// Whether a name equals one of a list (exact comparison).
bool xr_name_in_list(const char* name, const char* const* list, u32 count);
// Whether a profile row may be suggested on an instance of API minor version `minor` with these
// extensions enabled: false when its replacement row is core there, true when it is core itself,
// else whether its extension is enabled. False past the last row.
bool xr_profile_available(u32 row, u32 minor, const char* const* enabled, u32 count);
// The profile extensions to ask for on an instance of minor version `minor`: each row's extension
// that is not core there (nor replaced by a core row), offered by the runtime and not yet listed,
// in row order, up to `capacity`. Returns how many were written.
u32 xr_select_profile_extensions(u32 minor, const char* const* offered, u32 offered_count, const char** out,
                                 u32 capacity);

// ---- Session, spaces, events ----

// Makes the session and its reference spaces once the GPU device exists; true at once when a
// session exists.
bool xr_session_create(XrContext* context);
void xr_session_destroy(XrContext* context);
// Drains the runtime's events and retries a lost session's recreation (once a second).
void xr_poll_events(XrContext* context);
// True once the runtime has ended the session for good or the instance is lost: the engine then
// destroys the session and the context.
bool xr_exit_requested(const XrContext* context);
// "headset_off", "headset_on", "focus_lost", "focus_gained", "runtime_recenter",
// "profile_changed", "loss_pending", "instance_loss", "runtime_exit"; null past 8.
const char* xr_event_name(u32 kind);
// Raises an injectable event through the same handler as the runtime's; false when it cannot be
// raised now (kinds 0 to 3 and 8 on a runtime, 4 to 6 without a session, anything once the
// instance is lost).
bool xr_raise_event(XrContext* context, u32 kind);
// Treats the current session as lost (destroyed, recreated once the system answers again).
void xr_simulate_session_loss(XrContext* context);

// ---- Session and frame ----

// What the runtime said about the frame being rendered (xr_frame_state).
struct XrFrameState {
    u64 predicted_display_time_ns;
    u64 predicted_display_period_ns;
    f32 frame_time;  // seconds
    u32 should_render;
    u32 views_valid;
    u32 view_count;            // 0..2
    f32 view0_orientation[4];  // quaternion x, y, z, w
    f32 view0_position[3];     // metres
    f32 view1_position[3];
};

// False without a context.
bool xr_session_running(const XrContext* context);
// True inside a begun XR frame; false without a context.
bool xr_frame_begun(const XrContext* context);
// False (and *out zeroed) without a context or outside a frame.
bool xr_frame_state(const XrContext* context, XrFrameState* out);

// The session's last XrSessionState (1 idle ... 8 exiting); 0 without a context.
u32 xr_session_state(const XrContext* context);

// ---- Quad layers: a flat image placed in the user's space ----

struct XrQuadDesc {
    u32 width, height;  // pixels of the layer's image
};

// The quad's index, negative when the runtime refuses it.
i32 xr_quad_create(XrContext* context, const XrQuadDesc* desc);
// This frame's image of the quad as a render target; 0 outside a frame or on failure.
GpuRenderTarget xr_quad_acquire(XrContext* context, i32 quad);
// Places the quad for this frame at the pose, width x height metres; `order` is the layer's
// composition order among quads. False (logged) outside a frame.
bool xr_quad_submit(XrContext* context, i32 quad, const XrPose* pose, f32 width, f32 height, u32 order);
void xr_quad_destroy(XrContext* context, i32 quad);

// ---- The XR input snapshot (what an input recording stores with a frame) ----

// Orientation quaternion x, y, z, w, then position x, y, z in metres.
struct XrPose {
    f32 orientation[4];
    f32 position[3];
};
static_assert(sizeof(XrPose) == 28, "XrPose layout");

struct XrView {
    XrPose pose;
    f32 fov[4];  // angles left, right, up, down in radians
};
static_assert(sizeof(XrView) == 44, "XrView layout");

struct XrHandRecord {
    XrPose poses[2];  // grip, aim
    u32 pose_valid[2];
    f32 analog[6];
    u32 held, pressed, released;  // button bits
    u32 words[2];
    u32 value8;   // an 8-bit value kept in a word
    i32 profile;  // interaction-profile row, -1 for none
};
static_assert(sizeof(XrHandRecord) == 116 && offsetof(XrHandRecord, held) == 88 &&
                  offsetof(XrHandRecord, profile) == 112,
              "XrHandRecord layout");

#define QV_XR_HAND_JOINTS 26u

struct XrJointRecord {
    u32 flag_a, flag_b;
    u32 valid_mask;    // 26 bits
    u32 tracked_mask;  // 26 bits
    XrPose joints[QV_XR_HAND_JOINTS];
    f32 radii[QV_XR_HAND_JOINTS];
};
static_assert(sizeof(XrJointRecord) == 848 && offsetof(XrJointRecord, radii) == 744, "XrJointRecord layout");

struct XrInputSnapshot {
    f32 frame_time;
    u32 views_valid;
    u32 flag2;
    u32 view_count;  // 0..2
    XrView views[2];
    XrHandRecord hands[2];
    XrJointRecord joints[2];
};
static_assert(sizeof(XrInputSnapshot) == 2032 && offsetof(XrInputSnapshot, views) == 16 &&
                  offsetof(XrInputSnapshot, hands) == 104 && offsetof(XrInputSnapshot, joints) == 336,
              "XrInputSnapshot layout");

// This frame's head and hand tracking as a snapshot; zeros without a context.
void xr_input_snapshot(const XrContext* context, XrInputSnapshot* out);
// A replay's recorded head and hands to use in place of live tracking this frame; null goes back
// to live tracking. Nothing without a context.
void xr_input_use_recorded(XrContext* context, const XrInputSnapshot* recorded);

// The interaction profiles the XR input layer knows, in their fixed order (the row number is the
// profile index of hand records and recordings, so rows are never reordered).
u32 xr_interaction_profile_count(void);
// "/interaction_profiles/khr/simple_controller", ...; "" past the last row.
const char* xr_interaction_profile_path(u32 index);
