// xr_openxr.h: the XR context record and the helpers its sources share (context and instance in
// xr_openxr.cpp, session, spaces and events in xr_openxr_session.cpp).
// Callers: the XR library's sources and its tests.
// Threads: main thread, except the debug queue, which the runtime's threads fill.
// Never: reaches outside the XR library.
#pragma once

#include "engine/gpu/gpu_pipeline.h"
#include "engine/xr/internal/xr_openxr_api.h"
#include "engine/xr/xr.h"
#include "lib/memory.h"
#include "lib/thread_context.h"

struct Arena;

#define QV_XR_MAX_EXTENSIONS 48u
#define QV_XR_RETIRED_SPACES 8u
#define QV_XR_DEBUG_QUEUE 32u
#define QV_XR_DEBUG_TEXT 512u

// One message of the runtime's debug callback, copied on the runtime's thread and logged on the
// main thread. A slot is written only while its `state` is 1 (claimed) and read only at 2 (full).
struct XrDebugMessage {
    u32 state;  // 0 free, 1 being written, 2 ready
    u32 validation;
    u32 error;
    char text[QV_XR_DEBUG_TEXT];  // "id\x1fmessage\x1ffunction"
};

#define QV_XR_ACTION_COUNT 22u
#define QV_XR_MAX_REFRESH_RATES 16u

// A hand handed in by xr_inject_hand, waiting for the next waited frame.
struct XrInjectedHand {
    u32 pending;
    XrHandInput hand;
    XrHandJoints joints;
};

#define QV_XR_SWAPCHAIN_CAPACITY 8u
// Swapchain usage: colour and depth images are drawn, copied from and sampled.
#define QV_XR_COLOR_USAGE \
    (QV_XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT | QV_XR_SWAPCHAIN_USAGE_TRANSFER_SRC | QV_XR_SWAPCHAIN_USAGE_SAMPLED)
#define QV_XR_DEPTH_USAGE                                                                  \
    (QV_XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT | QV_XR_SWAPCHAIN_USAGE_TRANSFER_SRC | \
     QV_XR_SWAPCHAIN_USAGE_SAMPLED)
#define QV_XR_MAX_LAYERS 10u  // passthrough, projection, 8 quads

// One swapchain and its per-frame image state: free -> acquired -> waited (render now) ->
// released at the frame's end. A timed-out wait leaves the image acquired for the next try.
struct XrSwapchainSlot {
    XrSwapchain handle;  // 0: none
    u32 image_count;
    u32 image_index;  // of the last acquire
    u32 acquired;     // acquired and not yet waited
    u32 waited;       // waited and not yet released: the image may be rendered
    u32 released;     // set by the first release and kept: the swapchain holds drawn content
};

// A quad layer's slot; a free slot is all zeros.
struct XrQuadSlot {
    u32 in_use;
    u32 width, height, head_locked, is_static;
    XrSwapchainSlot swapchain;
    GpuRenderTarget target;
    u32 acquired;   // the image was acquired in the open frame
    u32 submitted;  // placed in the open frame
    u32 sim_rendered, sim_shown;
    XrPosef pose;
    f32 size_w, size_h;  // metres
    i32 order;
};

struct XrContext {
    Arena* arena;
    // Loader.
    void* loader;
    PFN_xrGetInstanceProcAddr get_instance_proc_addr;
    PFN_xrEnumerateApiLayerProperties enumerate_api_layer_properties;
    PFN_xrEnumerateInstanceExtensionProperties enumerate_instance_extension_properties;
    PFN_xrCreateInstance create_instance;
    // Instance functions, always required.
    PFN_xrDestroyInstance xrDestroyInstance;
    PFN_xrGetInstanceProperties xrGetInstanceProperties;
    PFN_xrResultToString xrResultToString;
    PFN_xrGetSystem xrGetSystem;
    PFN_xrGetSystemProperties xrGetSystemProperties;
    PFN_xrPollEvent xrPollEvent;
    PFN_xrVoidFunction xrEnumerateViewConfigurations;
    PFN_xrEnumerateViewConfigurationViews xrEnumerateViewConfigurationViews;
    PFN_xrEnumerateEnvironmentBlendModes xrEnumerateEnvironmentBlendModes;
    PFN_xrCreateSession xrCreateSession;
    PFN_xrDestroySession xrDestroySession;
    PFN_xrBeginSession xrBeginSession;
    PFN_xrEndSession xrEndSession;
    PFN_xrRequestExitSession xrRequestExitSession;
    PFN_xrEnumerateReferenceSpaces xrEnumerateReferenceSpaces;
    PFN_xrCreateReferenceSpace xrCreateReferenceSpace;
    PFN_xrDestroySpace xrDestroySpace;
    PFN_xrLocateSpace xrLocateSpace;
    // The frame calls, the input calls and the swapchain calls.
    PFN_xrWaitFrame xrWaitFrame;
    PFN_xrBeginFrame xrBeginFrame;
    PFN_xrEndFrame xrEndFrame;
    PFN_xrLocateViews xrLocateViews;
    PFN_xrStringToPath xrStringToPath;
    PFN_xrPathToString xrPathToString;
    PFN_xrCreateActionSet xrCreateActionSet;
    PFN_xrDestroyActionSet xrDestroyActionSet;
    PFN_xrCreateAction xrCreateAction;
    PFN_xrSuggestInteractionProfileBindings xrSuggestInteractionProfileBindings;
    PFN_xrAttachSessionActionSets xrAttachSessionActionSets;
    PFN_xrSyncActions xrSyncActions;
    PFN_xrGetActionStateBoolean xrGetActionStateBoolean;
    PFN_xrGetActionStateFloat xrGetActionStateFloat;
    PFN_xrGetActionStateVector2f xrGetActionStateVector2f;
    PFN_xrGetActionStatePose xrGetActionStatePose;
    PFN_xrCreateActionSpace xrCreateActionSpace;
    PFN_xrGetCurrentInteractionProfile xrGetCurrentInteractionProfile;
    PFN_xrApplyHapticFeedback xrApplyHapticFeedback;
    PFN_xrStopHapticFeedback xrStopHapticFeedback;
    PFN_xrEnumerateSwapchainFormats xrEnumerateSwapchainFormats;
    PFN_xrCreateSwapchain xrCreateSwapchain;
    PFN_xrDestroySwapchain xrDestroySwapchain;
    PFN_xrEnumerateSwapchainImages xrEnumerateSwapchainImages;
    PFN_xrAcquireSwapchainImage xrAcquireSwapchainImage;
    PFN_xrWaitSwapchainImage xrWaitSwapchainImage;
    PFN_xrReleaseSwapchainImage xrReleaseSwapchainImage;
    // Instance functions of enabled extensions.
    PFN_xrGetVulkanGraphicsRequirements2KHR xrGetVulkanGraphicsRequirements2KHR;
    PFN_xrCreateVulkanInstanceKHR xrCreateVulkanInstanceKHR;
    PFN_xrGetVulkanGraphicsDevice2KHR xrGetVulkanGraphicsDevice2KHR;
    PFN_xrCreateVulkanDeviceKHR xrCreateVulkanDeviceKHR;
    PFN_xrConvertTimespecTimeToTimeKHR xrConvertTimespecTimeToTimeKHR;
    PFN_xrCreateDebugUtilsMessengerEXT xrCreateDebugUtilsMessengerEXT;
    PFN_xrDestroyDebugUtilsMessengerEXT xrDestroyDebugUtilsMessengerEXT;
    PFN_xrVoidFunction hand_tracking_calls[3];
    PFN_xrEnumerateDisplayRefreshRatesFB xrEnumerateDisplayRefreshRatesFB;
    PFN_xrGetDisplayRefreshRateFB xrGetDisplayRefreshRateFB;
    PFN_xrRequestDisplayRefreshRateFB xrRequestDisplayRefreshRateFB;
    PFN_xrPerfSettingsSetPerformanceLevelEXT xrPerfSettingsSetPerformanceLevelEXT;
    PFN_xrEnumerateColorSpacesFB xrEnumerateColorSpacesFB;
    PFN_xrSetColorSpaceFB xrSetColorSpaceFB;
    PFN_xrCreatePassthroughFB xrCreatePassthroughFB;
    PFN_xrDestroyPassthroughFB xrDestroyPassthroughFB;
    PFN_xrPassthroughStartFB xrPassthroughStartFB;
    PFN_xrPassthroughPauseFB xrPassthroughPauseFB;
    PFN_xrCreatePassthroughLayerFB xrCreatePassthroughLayerFB;
    PFN_xrDestroyPassthroughLayerFB xrDestroyPassthroughLayerFB;
    // Instance.
    XrInstance instance;
    XrSystemId system;
    XrVersion api_version;
    char runtime_name[128];
    i32 error_kind;
    XrVersion runtime_version;
    u32 runtime_is_meta;
    XrCreateDesc desc;
    // Extension flags: 1 when enabled on the instance (and its functions resolved). has_vulkan
    // stands where a D3D12 build has its flag; has_timespec_time where it has the Win32 clock.
    u32 has_vulkan, has_debug_utils, has_local_floor, has_composition_depth, has_performance_settings,
        has_display_refresh_rate, has_color_space, has_headless, has_timespec_time, has_hand_tracking,
        has_hand_tracking_data_source, has_passthrough, has_frame_synthesis;
    const char* enabled_extensions[QV_XR_MAX_EXTENSIONS];
    char enabled_names[QV_XR_MAX_EXTENSIONS][128];  // the names the pointers above point to
    u32 enabled_extension_count;
    // Debug messenger.
    XrDebugUtilsMessengerEXT debug_messenger;
    u32 validation_messages;  // atomic
    u32 debug_dropped;        // atomic: messages that found the queue full
    XrDebugMessage debug_queue[QV_XR_DEBUG_QUEUE];
    // GPU binding and the system.
    XrGpuBinding gpu_binding;
    u32 preferred_blend_mode, alpha_blend_offered;
    u32 hand_tracking_supported;
    u32 view_count;
    XrViewConfigurationView view_config[2];
    XrFrameSynthesisConfigViewEXT synthesis_config[2];  // chained behind view_config while it is asked
    // Session.
    XrSession session;
    u32 session_state, session_running, exit_asked, exit_requested, instance_lost;
    // Spaces.
    XrSpace view_space, local_space, stage_space, app_space;
    u8 origin_mode;
    XrSpace retired_spaces[QV_XR_RETIRED_SPACES];
    u32 retired_space_count;
    // App-space reference.
    u32 app_space_type;
    f32 floor_offset;  // metres
    XrPosef app_space_pose;
    XrTime recenter_due;
    u32 recentered;
    u32 recreate_pending;
    i64 next_recreate_ns;
    // Frame (the frame loop owns these; the session clears them).
    u32 frame_phase;  // 0 idle, 1 waited, 2 begun
    u32 begin_owed;   // a waited frame's begin failed: the runtime still holds that frame open
    XrTime last_display_time;
    XrFrameInfo frame;
    XrSpace frame_space;  // the space the views were located in; the layers use it
    u64 wait_return_ns;
    i64 display_lead_ns;
    // The frame's layer records, rebuilt in place at each end.
    XrCompositionLayerProjectionView projection_views[2];
    XrCompositionLayerDepthInfoKHR depth_infos[2];
    XrFrameSynthesisInfoEXT synthesis_infos[2];
    XrCompositionLayerProjection projection_layer;
    XrCompositionLayerQuad quad_layers[QV_XR_MAX_QUADS];
    const XrCompositionLayerBaseHeader* layers[QV_XR_MAX_LAYERS];
    // Depth that goes with the eyes (all 0 until a projection was accepted).
    f32 min_depth, max_depth, near_z, far_z;
    // The view target.
    XrSwapchainSlot color_swapchain, depth_swapchain;
    GpuRenderTarget view_target;
    u32 view_width, view_height, views_share_target, view_target_acquired;
    XrQuadSlot quads[QV_XR_MAX_QUADS];
    // Input (xr_openxr_input.cpp): the action set and its 22 actions (action table order), the
    // hands' paths and action spaces, the hand records and what overrides, injects or replays them.
    XrActionSet action_set;
    XrAction actions[QV_XR_ACTION_COUNT];
    XrPath hand_paths[2];
    XrSpace grip_spaces[2], aim_spaces[2];
    u32 profile_query_pending;  // ask the runtime for the hands' profiles at the next sync
    XrHandInput hands[2];
    u32 force_down[2], force_up[2];
    XrInjectedHand injected[2];
    XrInjectedHand frame_injected[2];  // moved from `injected` at the wait that takes them
    u32 buttons_before_wait[2];
    // The live hand and joints an injection covered, put back at the next waited frame.
    XrHandInput covered[2];
    XrHandJoints covered_joints[2];
    u32 covered_pending[2];
    XrInputSnapshot replay_snapshot;
    u32 replay_active;
    XrHandInput replay_saved[2];  // the live hands and joints when the replay began
    XrHandJoints replay_saved_joints[2];
    XrHandJoints hand_joints[2];
    XrHandTrackerEXT hand_trackers[2];  // left, right; 0 without hand tracking
    // The mirror's pipelines (xr_mirror.cpp), made at first use.
    GpuPipeline mirror_pipeline, mirror_quad_pipeline;
    // The desktop simulator (xr_sim.cpp).
    u32 sim_session, user_absent, focus_lost, exit_by_runtime, profile_removed;
    XrPosef sim_head;
    f32 sim_yaw, sim_pitch;  // radians
    f32 sim_reach;           // metres from the eye to the cursor hand
    XrSimInput sim_input;    // the engine's, kept until consumed (deltas accumulate)
    f32 sim_refresh_rate;    // Hz
    // The scripted head pose (xr_openxr_requests.cpp).
    XrPoseOverride pose_override;
    u32 pose_override_on;
    // The eyes as the runtime located them: what the projection layer names while a scripted
    // pose or a replay stands in the frame record's views.
    XrView layer_views[2];
    u32 layer_views_valid;
    // Display features (xr_openxr_features.cpp): the application's requests, kept across sessions.
    u32 fb_passthrough_offered;  // XR_FB_passthrough enabled and the system supports it
    u32 passthrough_on;
    u32 fb_passthrough_running;
    XrPassthroughFB passthrough;
    XrPassthroughLayerFB passthrough_layer;
    XrCompositionLayerPassthroughFB passthrough_layer_record;
    u32 manual_centres_on;
    f32 manual_centres[4];  // left x, y, right x, y
    u32 frame_synthesis_on, relaxed_interval;
    u32 mv_width, mv_height;  // the runtime's recommended motion-vector size (0: none)
    // The motion vectors: two swapchains and one render target over them while frame synthesis is
    // on with a view target; acquired once a frame, like the view target.
    XrSwapchainSlot mv_color_swapchain, mv_depth_swapchain;
    GpuRenderTarget mv_target;
    u32 mv_acquired;
    XrPosef app_space_delta;  // the app space's move since the previous frame; identity after each end
    f32 refresh_rates[QV_XR_MAX_REFRESH_RATES];
    u32 refresh_rate_count;
    f32 refresh_rate;   // Hz
    i32 perf_level[2];  // the last level set for the CPU and the GPU domain
    // Statistics.
    u64 sessions_created, sessions_lost;
    XrStats stats;
};

// The loader's library name; tests point it at a stand-in (null restores the default).
void xr_loader_name_set(const char* name);

// "xr: % failed: % (%)" with the runtime's text for the result.
void xr_log_failure(XrContext* c, const char* function, XrResult result);
// The head of a list the runtime enumerates by two calls (`enumerate(capacity, &count, items)`):
// the count first, then the whole list into scratch memory, since a runtime writes nothing into a
// list too short for all of it (and never more than the capacity it was given, whatever count it
// answers), and at most `keep` entries copied into out. The last call's
// result; *kept receives the entries copied (0 on a failure), *listed the runtime's count.
template <typename T, typename Enumerate>
XrResult xr_enumerate_head(Enumerate enumerate, T* out, u32 keep, u32* kept, u32* listed) {
    *kept = *listed = 0;
    u32 count = 0;
    XrResult r = enumerate(0u, &count, (T*)nullptr);
    if (r < 0 || count == 0) return r;
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    T* all = (T*)arena_push(scope.arena, (u64)count * sizeof(T), alignof(T), 1);
    const u32 capacity = count;
    r = enumerate(capacity, &count, all);
    if (count > capacity) count = capacity;
    if (r >= 0) {
        *listed = count;
        *kept = count < keep ? count : keep;
        for (u32 i = 0; i < *kept; i++) out[i] = all[i];
    }
    temp_scope_end(scope);
    return r;
}
// Finds the head-mounted display and its views and blend modes (also when recreating a session).
bool xr_find_system(XrContext* c, bool log_missing);
// Reads the runtime's Vulkan requirements into the binding.
bool xr_read_graphics_requirements(XrContext* c);
// Logs the messages the debug callback queued, on the main thread.
void xr_debug_drain(XrContext* c);

// Spaces (xr_openxr_session.cpp).
XrSpace xr_create_reference_space(XrContext* c, u32 type, const XrPosef* pose);
XrSpace xr_create_space_at_height(XrContext* c, u32 type, f32 height);
bool xr_recreate_app_space(XrContext* c);
// The per-frame origin upkeep of a waited frame with predicted display time `display_time`.
void xr_origin_upkeep(XrContext* c, XrTime display_time);
// Destroys the app spaces retired while a frame was open (the frame's end).
void xr_destroy_retired_spaces(XrContext* c);
// Hands one event to the event handler.
void xr_handle_event(XrContext* c, const XrEventDataBuffer* event);
// The runtime lost the session: destroyed now, remade once the system answers again.
void xr_session_lost(XrContext* c);

// Swapchains and the view target (xr_openxr_swapchain.cpp).
// A swapchain's create info: one sample, one face, one mip, no flags.
XrSwapchainCreateInfo xr_swapchain_info(u64 usage, i64 format, u32 width, u32 height, u32 layers);
bool xr_swapchain_create(XrContext* c, XrSwapchainSlot* slot, const XrSwapchainCreateInfo* info, GpuXrImage* images,
                         u32 capacity);
bool xr_swapchain_acquire(XrContext* c, XrSwapchainSlot* slot);
bool xr_swapchain_release(XrContext* c, XrSwapchainSlot* slot);
void xr_swapchain_destroy(XrContext* c, XrSwapchainSlot* slot);
// At session creation (not headless): the eye swapchains and their render target.
void xr_view_target_make(XrContext* c);
// At session destruction, after the GPU went idle: the motion-vector target first, then the eyes'.
void xr_view_target_destroy(XrContext* c);
// Whether the runtime's swapchain formats list the native format (false for 0, a failed or an
// empty list).
bool xr_swapchain_format_offered(XrContext* c, i64 format);
// Whether one of `count` extension records names exactly `name`.
bool xr_extension_offered(const XrExtensionProperties* properties, u32 count, const char* name);
// The runtime's current time from the performance counter; 0 when it cannot be had.
XrTime xr_runtime_now(XrContext* c);

// Input (xr_openxr_input.cpp).
// At instance creation: the action set, its actions and the suggested bindings; false leaves the
// context without input (no action set).
bool xr_input_create(XrContext* c);
// At session creation: attaches the set and makes the four action spaces (true without a set).
bool xr_input_attach(XrContext* c);
// At session teardown: the action spaces go and both hands are cleared.
void xr_input_destroy_spaces(XrContext* c);
// At session creation when the system tracks hands: one tracker per hand, asking for both the
// unobstructed and the controller data source when the runtime has them. A failure is logged and
// leaves the session without hand joints. The destroy clears both trackers and joint records.
void xr_create_hand_trackers(XrContext* c);
void xr_destroy_hand_trackers(XrContext* c);
// Each waited frame: both hands' joints located in `base` (the app's space; a late refresh, the
// frame's) at `time` (the records are cleared first; an inactive hand or a failed call keeps them
// cleared).
void xr_locate_hands(XrContext* c, XrSpace base, XrTime time);
// Once per waited frame, before the frame is marked open: the hands from the runtime (or from the
// overrides alone without runtime input), then a pending injection over them.
void xr_input_sync(XrContext* c, XrTime display_time);
// At a successful wait, before the sync: puts back the profile the previous frame's injection
// covered and takes a pending injection for this frame.
void xr_input_take_injection(XrContext* c);
// Writes this frame's injected hands over the live ones (part of the sync; the simulator's too).
void xr_input_apply_injection(XrContext* c);
// Every number of the pose is finite: a glitching runtime can flag NaN or infinite ones valid, and
// such a pose places nothing (a layer carrying one has the whole frame refused).
bool xr_pose_finite(const XrPosef& pose);
// A space located in `base` at `time`; true with both orientation and position valid (and finite).
bool xr_locate_pose(XrContext* c, XrSpace space, XrSpace base, XrTime time, XrPosef* out);
// Binding entries of a profile row (0 past the last row).
u32 xr_profile_binding_entries(u32 row);

// The mirror (xr_mirror.cpp): drops its pipelines (at the simulator's session end and teardown).
void xr_mirror_destroy_pipelines(XrContext* c);
// The vector v turned by the unit quaternion q.
void xr_rotate(const XrQuaternionf& q, const f32 v[3], f32 out[3]);

// The desktop simulator (xr_sim.cpp), behind the same calls as a runtime.
bool xr_sim_create(XrContext* c);
bool xr_sim_create_session(XrContext* c);
void xr_sim_destroy_session(XrContext* c);
void xr_sim_step_session(XrContext* c);
bool xr_sim_raise_event(XrContext* c, u32 kind);
void xr_sim_lose_session(XrContext* c);
void xr_sim_request_exit(XrContext* c);
bool xr_sim_recenter(XrContext* c);
bool xr_sim_wait_frame(XrContext* c);
void xr_sim_set_profile(XrContext* c, bool on);
bool xr_sim_make_targets(XrContext* c);
GpuRenderTarget xr_sim_acquire_view_target(XrContext* c);
// A quad slot made while the simulator's session exists gets its render target at once.
void xr_sim_quad_created(XrContext* c, XrQuadSlot* q);
// The simulator's xr_end_frame: counts, closes the frame, marks the submitted quads shown.
void xr_sim_end_frame(XrContext* c);
// Computes a profile row's button and axis masks for one hand (xr_openxr_input.cpp).
void xr_profile_masks(u32 row, u32 hand, u32* buttons, u32* axes);
// Whether a value presses (or keeps pressed) its button: 0.75 to press, 0.6 to stay.
bool xr_value_pressed(f32 value, bool was_held);
// Sets a hand's held buttons and their edges against the previous ones.
void xr_set_held(XrHandInput* h, u32 held);

// Locates the eyes at the frame's display time in the frame's space, the one its layers name: a
// recentre inside the frame moves the app space only from the next frame (xr_openxr_frame.cpp).
void xr_locate_views(XrContext* c);
// Puts the scripted head pose (when on) over the frame's views.
void xr_apply_pose_override(XrContext* c);
// The simulator's views located again from its head.
void xr_sim_relocate_views(XrContext* c);

// Display features (xr_openxr_features.cpp).
// The environment blend mode the frame's end submits (ALPHA_BLEND while passthrough is on).
u32 xr_frame_blend_mode(const XrContext* c);
// Sets the offered refresh rates (at most 16) and the current one.
void xr_offer_refresh_rates(XrContext* c, const f32* rates, u32 count, f32 current);
// At session creation: the display's refresh rates and its current one (XR_FB_display_refresh_rate),
// and Rec.709 asked for when the runtime lists it (XR_FB_color_space).
void xr_query_refresh_rates(XrContext* c);
// FB passthrough's objects, made and running (true; also with ALPHA_BLEND or before a session,
// which need none), and their end with the session.
bool xr_start_passthrough(XrContext* c);
void xr_destroy_passthrough(XrContext* c);
// The passthrough layer the frame shows first, or null when the frame needs none.
const XrCompositionLayerBaseHeader* xr_passthrough_layer(XrContext* c);
void xr_apply_colour_space(XrContext* c);
// The motion-vector swapchains of the recommended size and their render target (true when made;
// logged and nothing left behind otherwise), and their end.
bool xr_create_motion_vector_swapchains(XrContext* c);
void xr_motion_target_destroy(XrContext* c);
// At a frame's end, while composing the projection: fills each eye's frame-synthesis record when
// the motion vectors were acquired this frame, both their images were released (`released`) and a
// depth projection is set; true when the records go with the eyes (counted in the statistics).
bool xr_frame_synthesis_records(XrContext* c, bool released);
// After every ended frame: the motion vectors' acquired flag clears, the app-space delta is identity.
void xr_frame_synthesis_frame_end(XrContext* c);
// One domain's performance level (domain 1 cpu, 2 gpu; XR_EXT_performance_settings); a level
// equal to the domain's last is not set again.
void xr_set_performance_level(XrContext* c, u32 domain, i32 level);

// Quads (xr_openxr_quad.cpp).
bool xr_quad_make_swapchain(XrContext* c, XrQuadSlot* q);
void xr_quad_release_swapchain(XrContext* c, XrQuadSlot* q);
// Releases the quads' images and appends the submitted ones to the layer list (sorted by order);
// returns the new layer count.
u32 xr_quad_compose(XrContext* c, u32 layer_count);
