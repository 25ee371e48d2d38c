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
// Frames: one xr_wait_frame, then one xr_begin_frame, then (after gpu_end_frame) one xr_end_frame;
// calls out of order are refused with a message, never queued. The eye images and the quads'
// images are the runtime's swapchain images, acquired inside a begun frame and released at its end;
// the desktop simulator (XrCreateDesc.simulator) stands in for a runtime behind the same calls.
// Never: claims a runtime it does not have; retries a failed call on its own; logs from a thread
// of the runtime's; allocates per frame.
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

// The engine's summary of the frame being rendered (xr_frame_state), for callers that want the
// head and not the whole frame record.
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
// False (and *out zeroed) without a context or before the first waited frame.
bool xr_frame_state(const XrContext* context, XrFrameState* out);

// The session's last XrSessionState (1 idle ... 8 exiting); 0 without a context.
u32 xr_session_state(const XrContext* context);

// ---- Quad layers: a flat image placed in the user's space ----

#define QV_XR_MAX_QUADS 8u

struct XrQuadDesc {
    u32 width, height;  // pixels of the layer's image, both non-zero
    u32 head_locked;    // the pose is relative to the head (VIEW space), else to the app's space
    u32 is_static;      // the image is drawn once and never changes
};

// The quad's slot (0..7), or -1 when refused (no size, all eight in use, or the runtime refused
// its swapchain). Main thread.
i32 xr_quad_create(XrContext* context, const XrQuadDesc* desc);
// This frame's image of the quad as a render target, between xr_begin_frame and xr_end_frame; the
// same target again when already acquired this frame; 0 outside a begun frame, for a static quad
// already drawn, or when the image could not be had.
GpuRenderTarget xr_quad_acquire(XrContext* context, i32 quad);
// Places the quad for this frame at the pose, width x height metres; quads are composed by
// ascending `order`, equal orders in slot order. Needed in every frame the quad is to be seen; a
// quad never drawn is left out. False (logged) with no frame open.
bool xr_quad_submit(XrContext* context, i32 quad, const XrPose* pose, f32 width, f32 height, i32 order);
// Destroying a quad whose image is acquired in the open frame is a fatal assertion.
void xr_quad_destroy(XrContext* context, i32 quad);
// The slot's render target when the slot is in use, else 0.
GpuRenderTarget xr_quad_target(const XrContext* context, i32 quad);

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

// One hand's input, rebuilt once per waited frame. Its bytes are stored in input recordings, so
// the layout is fixed. Poses are in the app's space.
enum : u32 { XR_HAND_GRIP = 0, XR_HAND_AIM = 1 };  // index of poses and pose_valid
enum : u32 {                                       // index of analog
    XR_ANALOG_TRIGGER = 0,                         // 0..1
    XR_ANALOG_SQUEEZE = 1,                         // 0..1
    XR_ANALOG_THUMBSTICK_X = 2,                    // -1..1, then y
    XR_ANALOG_TRACKPAD_X = 4,                      // -1..1, then y
};
struct XrHandInput {
    XrPose poses[2];    // grip_pose, aim_pose
    u32 pose_valid[2];  // grip_valid, aim_valid: located this frame
    f32 analog[6];      // trigger, squeeze, thumbstick x y, trackpad x y
    u32 buttons;        // button bits held now (xr_button_bit)
    u32 pressed;        // bits that went down since the previous waited frame
    u32 released;       // bits that went up
    u32 button_mask;    // bits the current profile can produce
    u32 axis_mask;      // 1 trigger, 2 squeeze, 4 thumbstick, 8 trackpad
    u32 profile_kind;   // 0 none, 1 controller, 2 hand, 3 the desktop simulator's controllers
    i32 profile;        // interaction-profile row, -1 for none
};
static_assert(sizeof(XrHandInput) == 116 && offsetof(XrHandInput, pose_valid) == 56 &&
                  offsetof(XrHandInput, analog) == 64 && offsetof(XrHandInput, buttons) == 88 &&
                  offsetof(XrHandInput, button_mask) == 100 && offsetof(XrHandInput, profile) == 112,
              "XrHandInput layout");

#define QV_XR_HAND_JOINTS 26u

struct XrHandJoints {
    u32 tracked;                       // palm, wrist and index tip all valid
    u32 from_controller;               // the runtime derived the joints from a held controller
    u32 valid_mask;                    // bit j: joint j's pose is valid (26 bits)
    u32 tracked_mask;                  // bit j: orientation and position both tracked
    XrPose joints[QV_XR_HAND_JOINTS];  // OpenXR's joint order, palm first
    f32 radii[QV_XR_HAND_JOINTS];      // metres
};
static_assert(sizeof(XrHandJoints) == 848 && offsetof(XrHandJoints, radii) == 744, "XrHandJoints layout");

struct XrInputSnapshot {
    f32 dt;  // seconds between this and the previous predicted display time
    u32 views_valid;
    u32 recentered;  // 1 in the frame after the origin moved
    u32 view_count;  // 0..2; captured, never applied
    XrView views[2];
    XrHandInput hands[2];
    XrHandJoints joints[2];
};
static_assert(sizeof(XrInputSnapshot) == 2032 && offsetof(XrInputSnapshot, views) == 16 &&
                  offsetof(XrInputSnapshot, hands) == 104 && offsetof(XrInputSnapshot, joints) == 336,
              "XrInputSnapshot layout");

// ---- Controller and hand input ----

// The interaction profiles the XR input layer knows, in their fixed order (the row number is the
// profile index of hand records and recordings, so rows are never reordered).
u32 xr_interaction_profile_count(void);
// "/interaction_profiles/khr/simple_controller", ...; "" past the last row.
const char* xr_interaction_profile_path(u32 index);
// The row's extension, or null (none, or past the last row).
const char* xr_interaction_profile_extension(u32 index);
// 1 controller, 2 hand; 0 past the last row.
u32 xr_interaction_profile_kind(u32 index);
// The row whose path equals `path` exactly, or -1.
i32 xr_interaction_profile_find(const char* path);
// The button bit named exactly by the slice ("trigger" 1 ... "pinch_ready" 16384), or 0.
u32 xr_button_bit(const char* name, u64 length);

// The two hand records, left then right (contiguous); null without a context.
const XrHandInput* xr_hand_inputs(const XrContext* context);
// Vibrates one hand (0 left, 1 right): amplitude 0..1, seconds <= 0 for the runtime's shortest
// pulse, frequency in Hz (<= 0: the runtime's choice). Only while the session runs.
void xr_apply_haptic(XrContext* context, u32 hand, f32 amplitude, f32 seconds, f32 frequency);
void xr_stop_haptic(XrContext* context, u32 hand);
// Button overrides of console commands and scripts: forced down or forced up until cleared;
// they apply on top of the runtime's (or the simulator's) input at every waited frame.
void xr_sim_set_buttons(XrContext* context, u32 hand, u32 bits, u32 down);
void xr_sim_clear_buttons(XrContext* context);
u32 xr_apply_button_overrides(const XrContext* context, u32 hand, u32 bits);
// Replaces one hand (record and joints) for exactly the next waited frame.
void xr_inject_hand(XrContext* context, u32 hand, const XrHandInput* hand_record, const XrHandJoints* joints);

// This frame's head and hands as a snapshot (zeros without a context).
void xr_capture_input_snapshot(const XrContext* context, XrInputSnapshot* out);
// A replay's recorded head and hands in place of live tracking; only inside an open frame. While
// active, the headset's own fields of view are kept (the simulator takes the recorded ones).
void xr_set_replay_input(XrContext* context, const XrInputSnapshot* snapshot, u32 active);
bool xr_replay_input_active(const XrContext* context);
// Back to live input; the held buttons from before the replay return, so the next live frame's
// edges are against them.
void xr_end_replay_input(XrContext* context);

// ---- The frame loop ----

// The frame record rebuilt by every successful xr_wait_frame.
struct XrFrameInfo {
    i64 display_time;    // predicted display time (ns of the runtime's clock); 0: no frame waited
    i64 display_period;  // ns; 0 when headless
    f32 dt;              // seconds since the previous frame's display time (the period at first)
    u32 should_render;   // 0 when headless
    u32 views_valid;     // both eyes located with valid orientation and position
    u32 recentered;      // the tracking origin changed before this frame
    u32 view_count;
    XrView views[2];  // eye poses in the app's space and their fields of view
};

// Counters count events; the _ns words add nanoseconds of the monotonic clock. Word numbers in
// the comments are the block's fixed order (what xr_stats copies out).
struct XrStats {
    u64 frames_waited;                            // 1
    u64 frames_begun;                             // 2
    u64 frames_ended;                             // 3
    u64 frames_ended_empty;                       // 4: of those, the frames with no layer at all
    u32 sessions_created, sessions_lost;          // 5
    u32 validation_messages, profiles_suggested;  // 6
    u32 view_images, reserved7;                   // 7
    u64 view_target_acquires;                     // 8
    u64 image_wait_timeouts;                      // 9
    u64 depth_layers;                             // 10
    u64 synthesis_layers;                         // 11
    u64 synthesis_word;                           // 12
    u64 passthrough_layers;                       // 13
    u64 quad_layers;                              // 14
    u64 late_pose_refreshes;                      // 15
    u64 missed_frames;                            // 16: display time jumped by more than 1.5 periods
    u64 profile_refreshes;                        // 17
    u64 frames_submitted;                         // 18: calls of xrEndFrame
    u64 wait_ns;                                  // 19
    u64 frame_cpu_ns;                             // 20: from the wait's return to xrEndFrame
    u64 image_wait_ns;                            // 21
    u64 begin_ns;                                 // 22
    u64 release_ns;                               // 23
    u64 early_frames;                             // 24
    u64 lead_sum_ns;                              // 25
    u64 margin_sum_ns;                            // 26
    u64 late_refreshes_early;                     // 27
    u64 late_refresh_margin_ns;                   // 28
};
static_assert(sizeof(XrStats) == 28 * 8 && offsetof(XrStats, view_target_acquires) == 7 * 8 &&
                  offsetof(XrStats, late_refresh_margin_ns) == 27 * 8,
              "XrStats is 28 words in a fixed order");

// Waits for the runtime's next frame and fills the frame record (copied to *out when non-null).
// False silently without a running session; false (logged) while a frame is open or when the
// runtime's wait fails.
bool xr_wait_frame(XrContext* context, XrFrameInfo* out);
// Begins the waited frame; refused (logged) out of order.
void xr_begin_frame(XrContext* context);
// Ends the begun frame with its layers (after gpu_end_frame: the images are released here). A
// waited frame that was never begun is begun and ended empty; nothing happens with no frame open.
void xr_end_frame(XrContext* context);
// The frame record; null without a context.
const XrFrameInfo* xr_frame_info(const XrContext* context);
// ---- Requests: recentring, the scripted head, the late refresh, ending the session ----

// Recentres the origin under the head, facing where it faces horizontally, at the old height; the
// next frame reports it. False (nothing moved) when the head is not tracked or there is no session.
bool xr_request_recenter(XrContext* context);
// A scripted head in place of tracking: the head's pose in the app space, the eye distance
// (<= 0: 64 mm) and the eyes' fields of view (all zero: the located ones, or 45 degrees every way
// when none were located). It lasts until switched off (null) and survives sessions.
struct XrPoseOverride {
    XrPose pose;
    f32 eye_distance;
    f32 fov[4];
};
void xr_set_pose_override(XrContext* context, const XrPoseOverride* pose);
// Whether a scripted head pose is on.
bool xr_eye_override_active(const XrContext* context);
// Parses "x,y,z[,yaw[,pitch]]" (metres, degrees: a turn about +Y, then a pitch about +X).
bool xr_parse_pose(const char* text, u64 length, XrPose* out);
// Locates the head and hands again inside an open frame to shorten the prediction; true when the
// views are valid afterwards (always in the simulator).
bool xr_refresh_poses(XrContext* context);
// Asks the runtime to end the session; once asked, no session is made again.
void xr_request_exit(XrContext* context);
// 0 floor, 1 local, 2 stage; 0 without a context.
u32 xr_origin_mode(const XrContext* context);
// The runtime's name ("qv simulator" in the simulator); "" without a context.
const char* xr_runtime_name(const XrContext* context);
bool xr_vec4_nonzero(f32 a, f32 b, f32 c, f32 d);
// The hand's joints as located at the last waited frame (or injected or replayed over them):
// hand 0 left, 1 right; null for other hands or without a context. All clear while the system
// tracks no hands or the hand is not seen.
const XrHandJoints* xr_hand_joints(const XrContext* context, u32 hand);
// Min depth, max depth, near and far of the depth submitted with the eyes; zeros until
// xr_set_depth_projection accepted a projection (or without a context).
void xr_depth_projection(const XrContext* context, f32 out[4]);
// The application's column-major projection; only reverse-Z perspectives are accepted (logged
// refusal otherwise). Until one is accepted no depth goes with the eyes.
void xr_set_depth_projection(XrContext* context, const f32 projection[16]);
// ---- Display features: each refused with one ERROR line when the runtime lacks it ----

// Foveated rendering: always refused here (levels 0..3; 4 and above out of range).
bool xr_set_foveation(XrContext* context, u32 level, u32 dynamic);
// Manual foveation centres (left x, y, right x, y), or null to clear them; kept, never applied.
void xr_set_foveation_centres(XrContext* context, const f32* centres);
// Passthrough of the surroundings through the ALPHA_BLEND environment blend mode; off always
// succeeds.
bool xr_set_passthrough(XrContext* context, u32 on);
bool xr_passthrough_on(const XrContext* context);
bool xr_passthrough_supported(const XrContext* context);
// Frame synthesis from motion vectors: needs XR_EXT_frame_synthesis and a recommended
// motion-vector size; switched only outside a begun frame.
bool xr_set_frame_synthesis(XrContext* context, u32 on, u32 relaxed);
// The app space's change since the previous frame, sent with the motion vectors; identity again
// after every ended frame.
void xr_set_app_space_delta(XrContext* context, const XrPose* pose);
void xr_motion_vector_size(const XrContext* context, u32* width, u32* height);
// Picks the last offered rate within 0.5 Hz of the request; refused when none is.
bool xr_request_refresh_rate(XrContext* context, f32 hertz);
f32 xr_refresh_rate(const XrContext* context);
// The offered rates (up to 16) and their count.
u32 xr_refresh_rates(const XrContext* context, const f32** list);
// "power savings" (0), "sustained low" (25), "sustained high" (50), "boost" (75), else "unknown".
const char* xr_perf_level_name(i32 level);

// Copies the statistics block; zeros without a context.
void xr_stats(const XrContext* context, XrStats* out);
// ---- The mirror: the eye image in the desktop window ----

// Draws this frame's left eye into the window (its size in pixels), fitted with its aspect kept
// and black bars; in the simulator the shown quads go over it. Nothing unless the application
// acquired the eye target this frame. Main thread, inside the GPU frame.
void xr_draw_mirror(XrContext* context, u32 window_width, u32 window_height);
// Where the eye image lies in a window of that size: pixels, not rounded.
struct XrMirrorRect {
    f32 x, y, width, height;
};
XrMirrorRect xr_mirror_rect(const XrContext* context, u32 window_width, u32 window_height);
// Maps a window point (pixels, y down) into the image: out -1..1, x right and y up (beyond on the
// bars). 1 when the point is on the image; 0 (out untouched) without a context, a window size or
// an eye size.
u32 xr_mirror_point(const XrContext* context, u32 window_width, u32 window_height, const f32 point[2], f32 out[2]);
// Clip coordinates x, y, z, w of a world point seen through a view (reverse Z, near plane 0.05 m).
void xr_sim_project_point(const XrView* view, const f32 point[3], f32 out[4]);

// ---- The desktop simulator ----

// What the engine hands the simulator every frame from the window's keys and mouse.
struct XrSimInput {
    f32 move[3];          // m/s: with Shift, D - A, E - Q, S - W
    f32 yaw_delta;        // radians, with Shift and the right button: mouse x motion x -0.0045
    f32 pitch_delta;      // radians, likewise from the y motion
    f32 cursor[2];        // the mouse through xr_mirror_point: -1..1, x right, y up
    u32 cursor_on_image;  // what xr_mirror_point returned
    f32 trigger;          // without Shift: 1 while the left button is held
    f32 squeeze;          // without Shift: 1 while the right button is held
    f32 reach_delta;      // metres, without Shift: wheel steps x 0.05
};
// Only for a simulator context: overwrites the move, cursor and buttons, adds the deltas.
void xr_sim_set_input(XrContext* context, const XrSimInput* input);
// "NONE", "IDLE" ... "EXITING"; "?" past 8.
const char* xr_session_state_name(u32 state);

// ---- The view target: both eyes as the two layers of one render target ----

// Acquires and waits this frame's eye images (inside a begun frame, after gpu_begin_frame) and
// points the target at them. The same target again when already acquired this frame; 0 when the
// frame is not to be rendered, outside a begun frame (logged), or when an image could not be had.
GpuRenderTarget xr_acquire_view_target(XrContext* context);
// The view target when one exists, else 0.
GpuRenderTarget xr_view_target(const XrContext* context);
// Per-eye size in pixels (0, 0 without a target); true when there is a target.
bool xr_view_target_size(const XrContext* context, u32* width, u32* height);
bool xr_has_view_target(const XrContext* context);
bool xr_view_target_acquired(const XrContext* context);
// 1: both eyes share one target (its two layers).
u32 xr_views_share_target(const XrContext* context);
bool xr_has_depth_target(const XrContext* context);
// The motion vectors of frame synthesis: a render target of two layers (RGBA16F vectors and D32F
// depth) over the runtime's images, acquired like the view target inside a begun frame that
// renders (the same target again within the frame); 0 while frame synthesis is off or the frame is
// not to be rendered. They go with the eyes once a depth projection is set.
GpuRenderTarget xr_acquire_motion_target(XrContext* context);
// Frame synthesis is on and its motion-vector target exists.
bool xr_motion_target_active(const XrContext* context);
// Not the simulator nor headless, XR_EXT_frame_synthesis enabled and a motion-vector size reported.
bool xr_frame_synthesis_available(const XrContext* context);
