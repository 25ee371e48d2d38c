// xr.h: the XR runtime's interface as the engine skeleton calls it at start-up, in the frame step
// and at shutdown: the context, the session and frame queries, and quad layers.
// Callers: engine start-up, the frame step (the splash's panel), shutdown, on the main thread.
// Threads: main thread only.
// Never: claims a runtime it does not have. This build has no OpenXR support: xr_create logs why
// and returns no context with the error kind "no PC VR software", so no session ever runs, no XR
// frame is ever begun and every quad layer is refused. The input snapshot's layout and the
// interaction-profile table stand anyway: input recordings carry both.
#pragma once

#include "engine/gpu/gpu_resources.h"
#include "lib/base.h"

enum XrCreateError {
    XR_CREATE_ERROR_NONE = 0,
    XR_CREATE_ERROR_NO_RUNTIME = 1,  // no PC VR software
    XR_CREATE_ERROR_NO_HEADSET = 2,
    XR_CREATE_ERROR_RUNTIME = 3,
};

struct XrContext;
struct XrPose;

struct XrCreateDesc {
    const char* app_name;
    u32 mode;  // 0, or 2 for the alternative mode
    u32 no_depth;
    f32 resolution_scale;
    u32 simulator;
};

XrContext* xr_create(const XrCreateDesc* desc, u32* error_kind);
void xr_destroy(XrContext* context);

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

// The session's state (0..15 as the runtime numbers them); 0 without a context.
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
