// xr_openxr_api.h: our own declarations of the OpenXR types, results and calls the XR layer uses,
// written from the OpenXR registry (1.1 core and the extensions named below), so that no system
// header is needed to build: the loader is opened at run time and every call goes through a
// pointer resolved with xrGetInstanceProcAddr.
// Callers: the XR layer's sources, the test-only fake runtime, and one test that checks these
// declarations against the installed OpenXR header where both have them.
// Threads: declarations only.
// Never: declares Vulkan's own types: its handles travel as opaque pointers.
#pragma once

#include <stddef.h>

#include "lib/base.h"

#define XRAPI_CALL

// Handles, paths, system ids, flags and versions are all aliases of the same u64, so the compiler
// accepts an XrSpace where an XrSession is wanted and cannot catch swapped arguments. Zero is the
// null value for handles, paths and system ids.
typedef u64 XrVersion;
typedef u64 XrFlags64;
typedef u32 XrBool32;
// Times and durations are signed 64-bit nanosecond counts. The zero point of XrTime belongs to the
// runtime, so a time from another clock has to be converted, not cast; the difference of two
// XrTime values is an XrDuration.
typedef i64 XrTime;
typedef i64 XrDuration;
typedef u64 XrSystemId;
typedef u64 XrPath;
typedef u64 XrInstance;
typedef u64 XrSession;
typedef u64 XrSpace;
typedef u64 XrDebugUtilsMessengerEXT;
typedef u64 XrHandTrackerEXT;
typedef u64 XrPassthroughFB;
typedef u64 XrPassthroughLayerFB;
typedef u64 XrActionSet;
typedef u64 XrAction;
// Signed, because the sign carries the outcome: negative is failure, zero is plain success,
// positive is success with a qualification.
typedef i32 XrResult;
typedef i32 XrStructureType;

// Packs major into bits 48 to 63, minor into 32 to 47 and patch into the low 32, so packed
// versions compare in order as plain integers: (1, 1, 0) gives 0x0001000100000000, which is above
// (1, 0, 34) at 0x0001000000000022. Each part is masked first, so an oversized one is cut down
// instead of spilling into its neighbour: a major of 65537 becomes 1.
#define QV_XR_MAKE_VERSION(major, minor, patch) \
    ((((u64)(major)&0xffffull) << 48) | (((u64)(minor)&0xffffull) << 32) | ((u64)(patch)&0xffffffffull))
// The shift brings major down to bit 0 and the mask drops the rest. The result is narrowed to u32,
// which holds each of the three parts in full.
#define QV_XR_VERSION_MAJOR(v) ((u32)(((u64)(v) >> 48) & 0xffffull))
#define QV_XR_VERSION_MINOR(v) ((u32)(((u64)(v) >> 32) & 0xffffull))
#define QV_XR_VERSION_PATCH(v) ((u32)((u64)(v)&0xffffffffull))

// The underlying type is fixed to i32 to match XrResult, so values convert without a cast. The
// values are part of the binary interface with the runtime, and the entries are not in numeric
// order, so each number has to stay written out.
enum : i32 {
    XR_SUCCESS = 0,
    // Positive, so a test for failure with "result < 0" lets it through. A swapchain image wait
    // that ends this way has not made the image ready to write.
    XR_TIMEOUT_EXPIRED = 1,
    XR_SESSION_LOSS_PENDING = 3,
    // What xrPollEvent returns once the queue is empty. It is the normal end of a polling loop,
    // and the buffer then holds no event to read.
    XR_EVENT_UNAVAILABLE = 4,
    XR_ERROR_VALIDATION_FAILURE = -1,
    XR_ERROR_RUNTIME_FAILURE = -2,
    XR_ERROR_OUT_OF_MEMORY = -3,
    XR_ERROR_API_VERSION_UNSUPPORTED = -4,
    XR_ERROR_INITIALIZATION_FAILED = -6,
    XR_ERROR_FUNCTION_UNSUPPORTED = -7,
    XR_ERROR_FEATURE_UNSUPPORTED = -8,
    XR_ERROR_EXTENSION_NOT_PRESENT = -9,
    // Returned by the enumerate calls when a non-zero capacity is smaller than the number of
    // elements. It can occur even after asking for the count first, if the list grew between the
    // two calls.
    XR_ERROR_SIZE_INSUFFICIENT = -11,
    XR_ERROR_HANDLE_INVALID = -12,
    XR_ERROR_INSTANCE_LOST = -13,
    XR_ERROR_SESSION_RUNNING = -14,
    XR_ERROR_SESSION_NOT_RUNNING = -16,
    XR_ERROR_SESSION_LOST = -17,
    XR_ERROR_PATH_INVALID = -19,
    XR_ERROR_PATH_UNSUPPORTED = -22,
    XR_ERROR_ACTIONSET_NOT_ATTACHED = -46,
    XR_ERROR_ACTIONSETS_ALREADY_ATTACHED = -47,
    XR_ERROR_CALL_ORDER_INVALID = -37,
    XR_ERROR_SYSTEM_INVALID = -18,
    XR_ERROR_REFERENCE_SPACE_UNSUPPORTED = -31,
    XR_ERROR_FORM_FACTOR_UNAVAILABLE = -35,
    XR_ERROR_GRAPHICS_DEVICE_INVALID = -38,
    XR_ERROR_RUNTIME_UNAVAILABLE = -51,
};

// The tags that go into the type field at the start of the records below. The runtime uses the tag
// to decide how to read the memory behind a pointer, so a wrong tag means a wrong layout. As with
// the results, the entries are out of numeric order and the written values matter.
enum : i32 {
    XR_TYPE_EXTENSION_PROPERTIES = 2,
    XR_TYPE_INSTANCE_CREATE_INFO = 3,
    XR_TYPE_SYSTEM_GET_INFO = 4,
    XR_TYPE_SYSTEM_PROPERTIES = 5,
    XR_TYPE_SESSION_CREATE_INFO = 8,
    XR_TYPE_VIEW_LOCATE_INFO = 6,
    XR_TYPE_VIEW = 7,
    XR_TYPE_SWAPCHAIN_CREATE_INFO = 9,
    XR_TYPE_VIEW_STATE = 11,
    XR_TYPE_FRAME_END_INFO = 12,
    XR_TYPE_SESSION_BEGIN_INFO = 10,
    XR_TYPE_EVENT_DATA_BUFFER = 16,
    XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING = 17,
    XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED = 18,
    XR_TYPE_HAPTIC_VIBRATION = 13,
    XR_TYPE_ACTION_STATE_BOOLEAN = 23,
    XR_TYPE_ACTION_STATE_FLOAT = 24,
    XR_TYPE_ACTION_STATE_VECTOR2F = 25,
    XR_TYPE_ACTION_STATE_POSE = 27,
    XR_TYPE_ACTION_SET_CREATE_INFO = 28,
    XR_TYPE_ACTION_CREATE_INFO = 29,
    XR_TYPE_INSTANCE_PROPERTIES = 32,
    XR_TYPE_FRAME_WAIT_INFO = 33,
    XR_TYPE_COMPOSITION_LAYER_PROJECTION = 35,
    XR_TYPE_COMPOSITION_LAYER_QUAD = 36,
    XR_TYPE_REFERENCE_SPACE_CREATE_INFO = 37,
    XR_TYPE_ACTION_SPACE_CREATE_INFO = 38,
    XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING = 40,
    XR_TYPE_VIEW_CONFIGURATION_VIEW = 41,
    XR_TYPE_SPACE_LOCATION = 42,
    XR_TYPE_FRAME_STATE = 44,
    XR_TYPE_FRAME_BEGIN_INFO = 46,
    XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW = 48,
    XR_TYPE_EVENT_DATA_EVENTS_LOST = 49,
    XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING = 51,
    XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED = 52,
    XR_TYPE_INTERACTION_PROFILE_STATE = 53,
    XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO = 55,
    XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO = 56,
    XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO = 57,
    XR_TYPE_ACTION_STATE_GET_INFO = 58,
    XR_TYPE_HAPTIC_ACTION_INFO = 59,
    XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO = 60,
    XR_TYPE_ACTIONS_SYNC_INFO = 61,
    // Extension values follow the registry's scheme of 1000000000 + (extension number - 1) * 1000
    // + offset. Here 1000010000 is offset 0 of extension 11, and 1000025002 further down is offset
    // 2 of extension 26. Core values stay small, so the two ranges do not meet.
    XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR = 1000010000,
    XR_TYPE_EVENT_DATA_PERF_SETTINGS_EXT = 1000015000,
    XR_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT = 1000019001,
    XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT = 1000019002,
    XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR = 1000025000,
    XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR = 1000025001,
    XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR = 1000025002,
    XR_TYPE_SYSTEM_HAND_TRACKING_PROPERTIES_EXT = 1000051000,
    XR_TYPE_HAND_TRACKER_CREATE_INFO_EXT = 1000051001,
    XR_TYPE_HAND_JOINTS_LOCATE_INFO_EXT = 1000051002,
    XR_TYPE_HAND_JOINT_LOCATIONS_EXT = 1000051003,
    XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR = 1000090000,
    XR_TYPE_PASSTHROUGH_CREATE_INFO_FB = 1000118001,
    XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_FB = 1000118002,
    XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_FB = 1000118003,
    XR_TYPE_SYSTEM_PASSTHROUGH_PROPERTIES2_FB = 1000118006,
    XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR = 1000090001,
    XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR = 1000090003,
    XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_FB = 1000101000,
    XR_TYPE_HAND_TRACKING_DATA_SOURCE_INFO_EXT = 1000428000,
    XR_TYPE_HAND_TRACKING_DATA_SOURCE_STATE_EXT = 1000428001,
    XR_TYPE_FRAME_SYNTHESIS_INFO_EXT = 1000211000,
    XR_TYPE_FRAME_SYNTHESIS_CONFIG_VIEW_EXT = 1000211001,
};

// Several unrelated OpenXR enumerations share this one unnamed enum, so equal numbers are
// expected: the head-mounted form factor and the VIEW reference space are both 1. A value has
// meaning only together with the field or parameter it is passed in, and the compiler does not
// catch a mix-up.
enum : u32 {
    XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY = 1,
    XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO = 2,
    XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND = 3,
    XR_REFERENCE_SPACE_TYPE_VIEW = 1,
    XR_REFERENCE_SPACE_TYPE_LOCAL = 2,
    XR_REFERENCE_SPACE_TYPE_STAGE = 3,
    XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR = 1000426000,  // core in 1.1, XR_EXT_local_floor before
};

// The states arrive through XrEventDataSessionStateChanged. READY is the cue for xrBeginSession
// and STOPPING the cue for xrEndSession. The numbers are not a scale of activity: "state >=
// XR_SESSION_STATE_VISIBLE" is true for 4 and 5, but also for STOPPING at 6, LOSS_PENDING at 7 and
// EXITING at 8.
enum : u32 {
    XR_SESSION_STATE_IDLE = 1,
    XR_SESSION_STATE_READY = 2,
    XR_SESSION_STATE_SYNCHRONIZED = 3,
    XR_SESSION_STATE_VISIBLE = 4,
    XR_SESSION_STATE_FOCUSED = 5,
    XR_SESSION_STATE_STOPPING = 6,
    XR_SESSION_STATE_LOSS_PENDING = 7,
    XR_SESSION_STATE_EXITING = 8,
};

// Another group of separate enumerations that reuse the same small numbers. The action types go
// into XrActionCreateInfo, the hands and data sources into the hand tracking records, and the
// performance domains into the performance calls and event.
enum : u32 {
    XR_ACTION_TYPE_BOOLEAN_INPUT = 1,
    XR_ACTION_TYPE_FLOAT_INPUT = 2,
    XR_ACTION_TYPE_VECTOR2F_INPUT = 3,
    XR_ACTION_TYPE_POSE_INPUT = 4,
    XR_ACTION_TYPE_VIBRATION_OUTPUT = 100,
    XR_HAND_LEFT_EXT = 1,
    XR_HAND_RIGHT_EXT = 2,
    XR_HAND_JOINT_SET_DEFAULT_EXT = 0,
    XR_HAND_TRACKING_DATA_SOURCE_UNOBSTRUCTED_EXT = 1,
    XR_HAND_TRACKING_DATA_SOURCE_CONTROLLER_EXT = 2,
    XR_PERF_SETTINGS_DOMAIN_CPU_EXT = 1,
    XR_PERF_SETTINGS_DOMAIN_GPU_EXT = 2,
    XR_PERF_SETTINGS_NOTIF_LEVEL_NORMAL_EXT = 0,
    // This enumerator is unsigned, while PFN_xrSetColorSpaceFB takes an i32 and the enumerate call
    // fills i32 values. The conversion keeps the value, but comparing the two directly mixes
    // signedness.
    XR_COLOR_SPACE_REC709_FB = 2,
    XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_FB = 0,
};

// Goes into the flags of both passthrough create records. An object created without it stays
// paused until it is started by a call.
#define QV_XR_PASSTHROUGH_IS_RUNNING_AT_CREATION 0x1ull
// Tested against the capabilities of XrSystemPassthroughProperties2FB. It has the same value as
// the creation flag above, so swapping the two compiles and appears to work.
#define QV_XR_PASSTHROUGH_CAPABILITY 0x1ull

// The number of joints in the default joint set. The array behind XrHandJointLocationsEXT needs
// this many elements and jointCount has to say so: 26 elements of 40 bytes, 1040 bytes in all.
#define QV_XR_HAND_JOINT_COUNT 26u

// A request for the shortest pulse the device can make, not a length of time. It is negative, so
// code that clamps or adds durations has to leave it alone.
#define QV_XR_MIN_HAPTIC_DURATION (-1)
// The largest i64, used as a wait without limit. Adding anything positive to it overflows a signed
// integer, so a deadline must not be computed from it.
#define QV_XR_INFINITE_DURATION 0x7fffffffffffffffll
// Valid and tracked are separate facts. With 0x3 set and 0x4 and 0x8 clear, the pose can be used
// but is inferred or last known instead of being tracked now. When a valid bit is clear, that part
// of the pose must not be read. For a whole pose the test is "(flags & 0x3) == 0x3"; a plain
// "flags & 0x3" accepts half of one.
#define QV_XR_SPACE_LOCATION_ORIENTATION_VALID 0x1ull
#define QV_XR_SPACE_LOCATION_POSITION_VALID 0x2ull
#define QV_XR_SPACE_LOCATION_ORIENTATION_TRACKED 0x4ull
#define QV_XR_SPACE_LOCATION_POSITION_TRACKED 0x8ull
// Usage bits for XrSwapchainCreateInfo::usageFlags. They are OpenXR's own numbering, not Vulkan's
// VkImageUsageFlags, so they cannot be passed across: sampled is 0x20 here and 0x4 in Vulkan.
#define QV_XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT 0x1ull
#define QV_XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT 0x2ull
#define QV_XR_SWAPCHAIN_USAGE_TRANSFER_SRC 0x8ull
#define QV_XR_SWAPCHAIN_USAGE_SAMPLED 0x20ull
#define QV_XR_DEBUG_SEVERITY_ERROR 0x1000ull
// Belongs in createFlags, not usageFlags, where the same 0x2 would mean a depth-stencil
// attachment. A static swapchain has a single image that can be acquired once, so it suits content
// that does not change.
#define QV_XR_SWAPCHAIN_CREATE_STATIC_IMAGE 0x2ull
// The same bit values as the space location flags, but for XrViewState, where one set of flags
// covers the poses of all the located views.
#define QV_XR_VIEW_STATE_ORIENTATION_VALID 0x1ull
#define QV_XR_VIEW_STATE_POSITION_VALID 0x2ull
#define QV_XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA 0x2ull

// Describes one extension the runtime offers. The caller owns the array and sets type and next in
// each element before the enumerate call, because the runtime reads them as input and fills in the
// rest.
struct XrExtensionProperties {
    XrStructureType type;
    void* next;
    char extensionName[128];
    u32 extensionVersion;
};

// Embedded by value in XrInstanceCreateInfo, so it has no type or next of its own. The names are
// fixed arrays of 128 bytes including the terminator, which leaves 127 for text; a longer name has
// to be cut before it is copied in.
struct XrApplicationInfo {
    char applicationName[128];
    u32 applicationVersion;
    char engineName[128];
    u32 engineVersion;
    // The OpenXR version the application asks for, in the packed form of QV_XR_MAKE_VERSION. The
    // two versions above are plain u32 numbers of the application's own choosing. A runtime that
    // cannot serve this one answers XR_ERROR_API_VERSION_UNSUPPORTED.
    XrVersion apiVersion;
};

// The name arrays are borrowed pointers with their own counts, and must stay alive through
// xrCreateInstance. An extension that is not listed here is not enabled, and its functions are
// then not available from xrGetInstanceProcAddr.
struct XrInstanceCreateInfo {
    XrStructureType type;
    const void* next;
    XrFlags64 createFlags;
    XrApplicationInfo applicationInfo;
    u32 enabledApiLayerCount;
    const char* const* enabledApiLayerNames;
    u32 enabledExtensionCount;
    const char* const* enabledExtensionNames;
};

struct XrInstanceProperties {
    XrStructureType type;
    void* next;
    XrVersion runtimeVersion;
    char runtimeName[128];
};

struct XrSystemGetInfo {
    XrStructureType type;
    const void* next;
    u32 formFactor;
};

// Height comes before width here, the reverse of most records in this header. Filling or reading
// it by position swaps the two without an error from the compiler.
struct XrSystemGraphicsProperties {
    u32 maxSwapchainImageHeight;
    u32 maxSwapchainImageWidth;
    u32 maxLayerCount;
};

struct XrSystemTrackingProperties {
    XrBool32 orientationTracking;
    XrBool32 positionTracking;
};

// An output record: the caller sets type and next, the runtime the rest. Support records such as
// XrSystemHandTrackingPropertiesEXT are chained through next and filled by the same call.
struct XrSystemProperties {
    XrStructureType type;
    void* next;
    XrSystemId systemId;
    u32 vendorId;
    char systemName[256];
    XrSystemGraphicsProperties graphicsProperties;
    XrSystemTrackingProperties trackingProperties;
};

struct XrSystemHandTrackingPropertiesEXT {
    XrStructureType type;
    void* next;
    XrBool32 supportsHandTracking;
};

// One element per view, so a stereo configuration needs an array of two with type set in each.
// Recommended and maximum values alternate, width pair first, so a list of initialisers in width,
// height order would land in the wrong fields.
struct XrViewConfigurationView {
    XrStructureType type;
    void* next;
    u32 recommendedImageRectWidth;
    u32 maxImageRectWidth;
    u32 recommendedImageRectHeight;
    u32 maxImageRectHeight;
    u32 recommendedSwapchainSampleCount;
    u32 maxSwapchainSampleCount;
};

// XR_EXT_frame_synthesis: chained behind each view's configuration, the recommended size of its
// motion-vector image.
struct XrFrameSynthesisConfigViewEXT {
    // The runtime writes through this chain during xrEnumerateViewConfigurationViews, so there has
    // to be a separate record for each view; sharing one would leave only the last view's sizes.
    XrStructureType type;
    void* next;
    u32 recommendedMotionVectorImageRectWidth;
    u32 recommendedMotionVectorImageRectHeight;
};

// The common start of the event records. Code reads type through it and then casts to the matching
// record.
struct XrEventDataBaseHeader {
    XrStructureType type;
    const void* next;
};

// Storage large enough for whichever event arrives: 16 bytes of header and 4000 of payload on a
// 64-bit target. The runtime overwrites type with the event's own tag, so the caller has to set it
// back to XR_TYPE_EVENT_DATA_BUFFER, with next null, before each poll. The pointer in next gives
// the buffer the 8-byte alignment the event records need after a cast.
struct XrEventDataBuffer {
    XrStructureType type;
    const void* next;
    u8 varying[4000];
};

struct XrEventDataSessionStateChanged {
    XrStructureType type;
    const void* next;
    // The session the event is about, so an event still queued for an earlier session can be told
    // from one for the current session.
    XrSession session;
    u32 state;
    XrTime time;
};

struct XrEventDataInstanceLossPending {
    XrStructureType type;
    const void* next;
    XrTime lossTime;
};

// The scalar w comes last, so no rotation is {0, 0, 0, 1}. A zeroed quaternion has length 0 and is
// not a rotation, so a record that holds an XrPosef needs its w set even when no offset is wanted.
struct XrQuaternionf {
    f32 x, y, z, w;
};
struct XrVector3f {
    f32 x, y, z;
};
// Orientation comes first, then position in metres. The pose rotates a point and then moves it, in
// OpenXR's right-handed axes with +Y up and -Z forward.
struct XrPosef {
    XrQuaternionf orientation;
    XrVector3f position;
};

// XR_FB_passthrough: the system's support (the second properties record), the passthrough and
// its layer, and the composition layer that shows it.
struct XrSystemPassthroughProperties2FB {
    XrStructureType type;
    const void* next;
    XrFlags64 capabilities;
};

struct XrPassthroughCreateInfoFB {
    XrStructureType type;
    const void* next;
    XrFlags64 flags;
};

struct XrPassthroughLayerCreateInfoFB {
    XrStructureType type;
    const void* next;
    // Ties the layer to an existing passthrough, so the passthrough has to be created before its
    // layer and should outlive it.
    XrPassthroughFB passthrough;
    XrFlags64 flags;
    u32 purpose;
};

// Its first 32 bytes match XrCompositionLayerBaseHeader (type, next, flags, space), which is what
// lets a pointer to it stand in XrFrameEndInfo::layers.
struct XrCompositionLayerPassthroughFB {
    XrStructureType type;
    const void* next;
    XrFlags64 flags;
    XrSpace space;
    XrPassthroughLayerFB layerHandle;
};

// XR_EXT_hand_tracking, and XR_EXT_hand_tracking_data_source chained to its create and locate.
struct XrHandTrackerCreateInfoEXT {
    // One tracker follows one hand, so both hands need two trackers.
    XrStructureType type;
    const void* next;
    u32 hand;  // XR_HAND_LEFT_EXT or XR_HAND_RIGHT_EXT
    u32 handJointSet;
};

struct XrHandJointsLocateInfoEXT {
    XrStructureType type;
    const void* next;
    XrSpace baseSpace;
    // The time the joints are wanted for, usually the frame's predicted display time so that hands
    // and views agree.
    XrTime time;
};

// An array element without type or next. The valid bits in locationFlags apply to this joint
// alone, and are checked before its pose is used.
struct XrHandJointLocationEXT {
    XrFlags64 locationFlags;
    XrPosef pose;
    f32 radius;
};

// The record is filled by the runtime, but jointLocations points to memory the caller owns and
// jointCount is input that states its size. When isActive is false the hand is not being tracked
// and the joint poses carry no usable data.
struct XrHandJointLocationsEXT {
    XrStructureType type;
    void* next;
    XrBool32 isActive;
    u32 jointCount;
    XrHandJointLocationEXT* jointLocations;
};

// Chained to the tracker's create info: the sources the application accepts, such as bare hands or
// hands derived from a held controller.
struct XrHandTrackingDataSourceInfoEXT {
    XrStructureType type;
    const void* next;
    u32 requestedDataSourceCount;
    u32* requestedDataSources;
};

// Chained to XrHandJointLocationsEXT, so it is filled by the same locate call. dataSource has
// meaning only while isActive is true.
struct XrHandTrackingDataSourceStateEXT {
    XrStructureType type;
    void* next;
    XrBool32 isActive;
    u32 dataSource;
};

// Announces that a reference space will move at changeTime. Locations asked for before that time
// still use the old origin, so applying the change when the event is read would be too early.
// poseInPreviousSpace may be used only when poseValid is true.
struct XrEventDataReferenceSpaceChangePending {
    XrStructureType type;
    const void* next;
    XrSession session;
    u32 referenceSpaceType;
    XrTime changeTime;
    XrBool32 poseValid;
    XrPosef poseInPreviousSpace;
};

// The runtime's queue overflowed and events were dropped. A state change may be among them, so
// state built up from events can be out of date.
struct XrEventDataEventsLost {
    XrStructureType type;
    const void* next;
    u32 lostEventCount;
};

// Says that a profile changed but not which one; the new profile is read with
// xrGetCurrentInteractionProfile for each hand's path.
struct XrEventDataInteractionProfileChanged {
    XrStructureType type;
    const void* next;
    XrSession session;
};

struct XrEventDataPerfSettingsEXT {
    XrStructureType type;
    const void* next;
    u32 domain;  // 1 cpu, 2 gpu
    u32 subDomain;
    u32 fromLevel;
    u32 toLevel;
};

struct XrEventDataDisplayRefreshRateChangedFB {
    XrStructureType type;
    const void* next;
    f32 fromDisplayRefreshRate;
    f32 toDisplayRefreshRate;
};

// Has no field for the graphics device: that travels in a binding record, such as
// XrGraphicsBindingVulkanKHR, chained through next.
struct XrSessionCreateInfo {
    XrStructureType type;
    const void* next;
    XrFlags64 createFlags;
    XrSystemId systemId;
};

// XR_KHR_vulkan_enable2's binding (the same record as XR_KHR_vulkan_enable's); Vulkan handles
// are pointers on 64-bit targets.
struct XrGraphicsBindingVulkanKHR {
    // The instance, device and queue here must be the ones the application renders with, and the
    // physical device the one the runtime chose. The handles are borrowed and have to outlive the
    // session.
    XrStructureType type;
    const void* next;
    void* instance;
    void* physicalDevice;
    void* device;
    u32 queueFamilyIndex;
    u32 queueIndex;
};

typedef u64 XrSwapchain;

// The runtime allocates the images from this description and may refuse a format that
// xrEnumerateSwapchainFormats did not list. For both eyes in one swapchain arraySize is 2, and
// XrSwapchainSubImage::imageArrayIndex picks 0 or 1. faceCount is 1 for ordinary images and 6 for
// cubes.
struct XrSwapchainCreateInfo {
    XrStructureType type;
    const void* next;
    XrFlags64 createFlags;
    XrFlags64 usageFlags;
    i64 format;  // a VkFormat number with Vulkan
    u32 sampleCount;
    u32 width;
    u32 height;
    u32 faceCount;
    u32 arraySize;
    u32 mipCount;
};

// The runtime owns the VkImage, so the application makes views of it but does not destroy it. type
// has to be set in every element of the array before the images are enumerated.
struct XrSwapchainImageVulkanKHR {
    XrStructureType type;
    void* next;
    u64 image;  // VkImage
};

// Acquire, wait and release infos share one shape; the wait adds its timeout.
struct XrSwapchainImageAcquireInfo {
    // Each image goes through acquire, wait and release in that order. Acquire gives an index but
    // not yet the right to write; that comes when the wait succeeds, and the image has to be
    // released before xrEndFrame uses it.
    XrStructureType type;
    const void* next;
};

struct XrSwapchainImageWaitInfo {
    XrStructureType type;
    const void* next;
    XrDuration timeout;
};

struct XrSwapchainImageReleaseInfo {
    XrStructureType type;
    const void* next;
};

struct XrFrameWaitInfo {
    XrStructureType type;
    const void* next;
};

// OpenXR's XrFrameState; the engine's own frame record in xr.h has that name.
struct XrOpenxrFrameState {
    // Filled by xrWaitFrame, which also paces the loop by blocking. predictedDisplayTime is then
    // handed on unchanged, to XrViewLocateInfo to place the views and to XrFrameEndInfo to submit
    // them; using different times makes the image drift against the head.
    XrStructureType type;
    void* next;
    XrTime predictedDisplayTime;
    XrDuration predictedDisplayPeriod;
    // When false, rendering can be skipped, but the frame still has to be begun and ended, with no
    // layers, or the loop falls out of step.
    XrBool32 shouldRender;
};

struct XrFrameBeginInfo {
    XrStructureType type;
    const void* next;
};

struct XrFovf {
    f32 angleLeft, angleRight, angleUp, angleDown;
};

struct XrViewLocateInfo {
    XrStructureType type;
    const void* next;
    u32 viewConfigurationType;
    XrTime displayTime;
    XrSpace space;
};

struct XrViewState {
    XrStructureType type;
    void* next;
    XrFlags64 viewStateFlags;
};

// OpenXR's XrView; the engine's input snapshot has its own XrView in xr.h.
struct XrOpenxrView {
    // type must be set in each element before xrLocateViews. The pose and fov are meant to be
    // copied into the projection view that is submitted, so the compositor knows what the image
    // was rendered for.
    XrStructureType type;
    void* next;
    XrPosef pose;
    XrFovf fov;
};

struct XrOffset2Di {
    i32 x, y;
};
// Signed, unlike the u32 sizes in XrSwapchainCreateInfo, so filling it from a swapchain size needs
// a conversion.
struct XrExtent2Di {
    i32 width, height;
};
struct XrRect2Di {
    XrOffset2Di offset;
    XrExtent2Di extent;
};
struct XrExtent2Df {
    f32 width, height;
};

// Names a part of a swapchain, not of one image: the compositor takes the image released last.
// imageRect is in pixels, and imageArrayIndex is 0 for a swapchain without array layers.
struct XrSwapchainSubImage {
    XrSwapchain swapchain;
    XrRect2Di imageRect;
    u32 imageArrayIndex;
};

// The shared start of the layer records. The layers differ in size, so they are passed by pointer
// to this header and the runtime reads type to find the full record; a new layer type has to begin
// with the same four fields.
struct XrCompositionLayerBaseHeader {
    XrStructureType type;
    const void* next;
    XrFlags64 layerFlags;
    XrSpace space;
};

struct XrCompositionLayerProjectionView {
    XrStructureType type;
    const void* next;
    XrPosef pose;
    XrFovf fov;
    XrSwapchainSubImage subImage;
};

// Chained to a projection view to give the compositor that view's depth. minDepth and maxDepth are
// the range of stored values, nearZ and farZ the distances they stand for. With reversed depth
// nearZ is the larger, and farZ or nearZ may be infinite.
struct XrCompositionLayerDepthInfoKHR {
    XrStructureType type;
    const void* next;
    XrSwapchainSubImage subImage;
    f32 minDepth, maxDepth, nearZ, farZ;
};

struct XrVector4f {
    f32 x, y, z, w;
};

// XR_EXT_frame_synthesis: chained into a projection view (behind its depth info when there is
// one), the view's motion vectors and depth for the compositor to synthesise frames from.
#define QV_XR_FRAME_SYNTHESIS_REQUEST_RELAXED_FRAME_INTERVAL 0x2ull
struct XrFrameSynthesisInfoEXT {
    XrStructureType type;
    const void* next;
    XrFlags64 layerFlags;
    XrSwapchainSubImage motionVectorSubImage;
    // Each stored motion vector is multiplied by the scale and then has the offset added, so a
    // zeroed scale wipes out all motion. Vectors that are stored ready to use need a scale of 1
    // and an offset of 0.
    XrVector4f motionVectorScale;
    XrVector4f motionVectorOffset;
    // How the application's space moved between frames, for example by a turn with the stick. With
    // no such movement it is the identity pose, whose w is 1, not a zeroed record.
    XrPosef appSpaceDeltaPose;
    XrSwapchainSubImage depthSubImage;
    f32 minDepth, maxDepth, nearZ, farZ;
};

struct XrCompositionLayerProjection {
    XrStructureType type;
    const void* next;
    XrFlags64 layerFlags;
    XrSpace space;
    // Has to equal the number of views in the configuration, 2 for stereo, with the views in the
    // order xrLocateViews gave them.
    u32 viewCount;
    const XrCompositionLayerProjectionView* views;
};

// A flat panel placed in space: pose puts its centre and size is in metres, unrelated to the pixel
// size of subImage. A 1024 by 512 image on a size of 2 by 1 keeps its proportions.
struct XrCompositionLayerQuad {
    XrStructureType type;
    const void* next;
    XrFlags64 layerFlags;
    XrSpace space;
    u32 eyeVisibility;  // 0 both
    XrSwapchainSubImage subImage;
    XrPosef pose;
    XrExtent2Df size;
};

struct XrFrameEndInfo {
    XrStructureType type;
    const void* next;
    XrTime displayTime;
    u32 environmentBlendMode;
    u32 layerCount;
    // An array of pointers, because the layers are of different types and sizes. They are composed
    // in array order, later ones over earlier ones, so an image meant as the background goes
    // first. The pointers and the records behind them have to stay alive until xrEndFrame returns.
    const XrCompositionLayerBaseHeader* const* layers;
};

struct XrSessionBeginInfo {
    XrStructureType type;
    const void* next;
    u32 primaryViewConfigurationType;
};

// poseInReferenceSpace shifts the new space from the runtime's origin. For no shift it has to be
// the identity with w at 1; a zeroed pose is rejected.
struct XrReferenceSpaceCreateInfo {
    XrStructureType type;
    const void* next;
    u32 referenceSpaceType;
    XrPosef poseInReferenceSpace;
};

struct XrSpaceLocation {
    XrStructureType type;
    void* next;
    XrFlags64 locationFlags;
    XrPosef pose;
};

// ---- Actions ----

struct XrActionSetCreateInfo {
    // Names are identifiers for the runtime, limited to lower case and a few signs, while the
    // localized names are text for people. The arrays hold 64 and 128 bytes including the
    // terminator.
    XrStructureType type;
    const void* next;
    char actionSetName[64];
    char localizedActionSetName[128];
    u32 priority;
};

struct XrActionCreateInfo {
    XrStructureType type;
    const void* next;
    char actionName[64];
    u32 actionType;
    // Subaction paths let one action serve both hands: list the left and right hand paths here,
    // and a later state query can name one of them. A path not listed at creation cannot be used
    // to query the action.
    u32 countSubactionPaths;
    const XrPath* subactionPaths;
    char localizedActionName[128];
};

struct XrActionSuggestedBinding {
    XrAction action;
    XrPath binding;
};

// Suggestions for one controller profile. A second call for the same profile replaces the first
// list instead of adding to it, so all of a profile's bindings go into one call, before the action
// sets are attached.
struct XrInteractionProfileSuggestedBinding {
    XrStructureType type;
    const void* next;
    XrPath interactionProfile;
    u32 countSuggestedBindings;
    const XrActionSuggestedBinding* suggestedBindings;
};

// Attaching happens once per session and freezes the sets, so every set is passed together; a
// second call gives XR_ERROR_ACTIONSETS_ALREADY_ATTACHED.
struct XrSessionActionSetsAttachInfo {
    XrStructureType type;
    const void* next;
    u32 countActionSets;
    const XrActionSet* actionSets;
};

// A null subactionPath activates the set for all its subaction paths.
struct XrActiveActionSet {
    XrActionSet actionSet;
    XrPath subactionPath;
};

// Action states change only when these sets are synced, so reading a state twice between syncs
// gives the same answer. Sets left out of the list read as inactive.
struct XrActionsSyncInfo {
    XrStructureType type;
    const void* next;
    u32 countActiveActionSets;
    const XrActiveActionSet* activeActionSets;
};

struct XrActionStateGetInfo {
    XrStructureType type;
    const void* next;
    XrAction action;
    XrPath subactionPath;
};

// isActive is checked first: while it is false nothing drives the action, and currentState is zero
// because of that and not because a button is up. changedSinceLastSync marks the edge, so a press
// is "changed and current".
struct XrActionStateBoolean {
    XrStructureType type;
    void* next;
    XrBool32 currentState;
    XrBool32 changedSinceLastSync;
    XrTime lastChangeTime;
    XrBool32 isActive;
};

struct XrActionStateFloat {
    XrStructureType type;
    void* next;
    f32 currentState;
    XrBool32 changedSinceLastSync;
    XrTime lastChangeTime;
    XrBool32 isActive;
};

struct XrVector2f {
    f32 x, y;
};

struct XrActionStateVector2f {
    XrStructureType type;
    void* next;
    XrVector2f currentState;
    XrBool32 changedSinceLastSync;
    XrTime lastChangeTime;
    XrBool32 isActive;
};

// Only says whether the pose is being driven. The pose itself comes from xrLocateSpace on a space
// made with XrActionSpaceCreateInfo.
struct XrActionStatePose {
    XrStructureType type;
    void* next;
    XrBool32 isActive;
};

struct XrActionSpaceCreateInfo {
    XrStructureType type;
    const void* next;
    XrAction action;
    XrPath subactionPath;
    XrPosef poseInActionSpace;
};

// interactionProfile is the null path while no profile is bound, for instance before a controller
// is found.
struct XrInteractionProfileState {
    XrStructureType type;
    void* next;
    XrPath interactionProfile;
};

struct XrHapticActionInfo {
    XrStructureType type;
    const void* next;
    XrAction action;
    XrPath subactionPath;
};

// The common start of the haptic records. xrApplyHapticFeedback takes a pointer to it, so an
// XrHapticVibration is passed through a cast and recognised by its type.
struct XrHapticBaseHeader {
    XrStructureType type;
    const void* next;
};

struct XrHapticVibration {
    XrStructureType type;
    const void* next;
    // Nanoseconds, so a pulse of 20 ms is 20000000. A frequency of 0 leaves the choice to the
    // runtime, and amplitude runs from 0 to 1.
    XrDuration duration;
    f32 frequency;
    f32 amplitude;
};

// The strings and arrays belong to the runtime and last only for the callback, so anything kept
// has to be copied.
struct XrDebugUtilsMessengerCallbackDataEXT {
    XrStructureType type;
    const void* next;
    const char* messageId;
    const char* functionName;
    const char* message;
    u32 objectCount;
    void* objects;
    u32 sessionLabelCount;
    void* sessionLabels;
};

// May be called from whichever thread made the OpenXR call, so what user points to needs its own
// protection. Returning false lets the call that raised the message carry on.
typedef XrBool32(XRAPI_CALL* PFN_xrDebugUtilsMessengerCallbackEXT)(XrFlags64 severity, XrFlags64 types,
                                                                   const XrDebugUtilsMessengerCallbackDataEXT* data,
                                                                   void* user);

struct XrDebugUtilsMessengerCreateInfoEXT {
    XrStructureType type;
    const void* next;
    XrFlags64 messageSeverities;
    XrFlags64 messageTypes;
    PFN_xrDebugUtilsMessengerCallbackEXT userCallback;
    void* userData;
};

struct XrGraphicsRequirementsVulkanKHR {
    XrStructureType type;
    void* next;
    // These are packed as XrVersion, not as Vulkan packs its versions: Vulkan 1.1 is
    // 0x0001000100000000 here and 0x00401000 in Vulkan. Compare them part by part or repack one
    // side first.
    XrVersion minApiVersionSupported;
    XrVersion maxApiVersionSupported;
};

// The Vulkan loader's vkGetInstanceProcAddr, as an opaque function pointer.
typedef void (*QvXrVkVoidFunction)(void);
// The caller casts the returned pointer to the real signature before calling it.
typedef QvXrVkVoidFunction (*PFN_qv_vkGetInstanceProcAddr)(void* instance, const char* name);

// Lets the runtime create the Vulkan instance, so it can add the extensions it needs to those in
// vulkanCreateInfo. The create info and allocator are untyped, so the compiler does not check
// which record is passed.
struct XrVulkanInstanceCreateInfoKHR {
    XrStructureType type;
    const void* next;
    XrSystemId systemId;
    XrFlags64 createFlags;
    PFN_qv_vkGetInstanceProcAddr pfnGetInstanceProcAddr;
    const void* vulkanCreateInfo;  // VkInstanceCreateInfo
    const void* vulkanAllocator;
};

struct XrVulkanDeviceCreateInfoKHR {
    XrStructureType type;
    const void* next;
    XrSystemId systemId;
    XrFlags64 createFlags;
    PFN_qv_vkGetInstanceProcAddr pfnGetInstanceProcAddr;
    // The device that xrGetVulkanGraphicsDevice2KHR returned for the same systemId; another one
    // may not be connected to the headset.
    void* vulkanPhysicalDevice;
    const void* vulkanCreateInfo;  // VkDeviceCreateInfo
    const void* vulkanAllocator;
};

struct XrVulkanGraphicsDeviceGetInfoKHR {
    XrStructureType type;
    const void* next;
    XrSystemId systemId;
    void* vulkanInstance;
};

// struct timespec's layout on this target, for XR_KHR_convert_timespec_time.
struct QvXrTimespec {
    // Seconds and nanoseconds are both 64 bits wide, so the record is 16 bytes. It is read as a
    // monotonic clock time.
    i64 tv_sec;
    i64 tv_nsec;
};

typedef void(XRAPI_CALL* PFN_xrVoidFunction)(void);
// The way in to the other calls: it returns a generic pointer that is cast to the matching type
// below. Before an instance exists it is called with a null instance, which works for the few
// functions that need none, such as xrCreateInstance.
typedef XrResult(XRAPI_CALL* PFN_xrGetInstanceProcAddr)(XrInstance instance, const char* name,
                                                        PFN_xrVoidFunction* function);
// The enumerate calls share a pattern: capacity 0 writes just the number of elements to count, and
// a second call with an array of that size fills it. Here properties is untyped, so the compiler
// does not check the element type.
typedef XrResult(XRAPI_CALL* PFN_xrEnumerateApiLayerProperties)(u32 capacity, u32* count, void* properties);
typedef XrResult(XRAPI_CALL* PFN_xrEnumerateInstanceExtensionProperties)(const char* layer, u32 capacity, u32* count,
                                                                         XrExtensionProperties* properties);
typedef XrResult(XRAPI_CALL* PFN_xrCreateInstance)(const XrInstanceCreateInfo* info, XrInstance* instance);
typedef XrResult(XRAPI_CALL* PFN_xrDestroyInstance)(XrInstance instance);
typedef XrResult(XRAPI_CALL* PFN_xrGetInstanceProperties)(XrInstance instance, XrInstanceProperties* properties);
// The 64 in the parameter is documentation: C++ treats it as a plain pointer, so a smaller array
// compiles and could be overrun.
typedef XrResult(XRAPI_CALL* PFN_xrResultToString)(XrInstance instance, XrResult value, char buffer[64]);
typedef XrResult(XRAPI_CALL* PFN_xrGetSystem)(XrInstance instance, const XrSystemGetInfo* info, XrSystemId* system);
typedef XrResult(XRAPI_CALL* PFN_xrGetSystemProperties)(XrInstance instance, XrSystemId system,
                                                        XrSystemProperties* properties);
typedef XrResult(XRAPI_CALL* PFN_xrPollEvent)(XrInstance instance, XrEventDataBuffer* event);
typedef XrResult(XRAPI_CALL* PFN_xrEnumerateViewConfigurations)(XrInstance instance, XrSystemId system, u32 capacity,
                                                                u32* count, u32* types);
typedef XrResult(XRAPI_CALL* PFN_xrEnumerateViewConfigurationViews)(XrInstance instance, XrSystemId system, u32 type,
                                                                    u32 capacity, u32* count,
                                                                    XrViewConfigurationView* views);
typedef XrResult(XRAPI_CALL* PFN_xrEnumerateEnvironmentBlendModes)(XrInstance instance, XrSystemId system, u32 type,
                                                                   u32 capacity, u32* count, u32* modes);
typedef XrResult(XRAPI_CALL* PFN_xrCreateSession)(XrInstance instance, const XrSessionCreateInfo* info,
                                                  XrSession* session);
typedef XrResult(XRAPI_CALL* PFN_xrDestroySession)(XrSession session);
typedef XrResult(XRAPI_CALL* PFN_xrBeginSession)(XrSession session, const XrSessionBeginInfo* info);
typedef XrResult(XRAPI_CALL* PFN_xrEndSession)(XrSession session);
typedef XrResult(XRAPI_CALL* PFN_xrRequestExitSession)(XrSession session);
typedef XrResult(XRAPI_CALL* PFN_xrEnumerateReferenceSpaces)(XrSession session, u32 capacity, u32* count, u32* types);
typedef XrResult(XRAPI_CALL* PFN_xrCreateReferenceSpace)(XrSession session, const XrReferenceSpaceCreateInfo* info,
                                                         XrSpace* space);
typedef XrResult(XRAPI_CALL* PFN_xrDestroySpace)(XrSpace space);
typedef XrResult(XRAPI_CALL* PFN_xrLocateSpace)(XrSpace space, XrSpace base, XrTime time, XrSpaceLocation* location);
typedef XrResult(XRAPI_CALL* PFN_xrCreateSwapchain)(XrSession session, const XrSwapchainCreateInfo* info,
                                                    XrSwapchain* swapchain);
typedef XrResult(XRAPI_CALL* PFN_xrDestroySwapchain)(XrSwapchain swapchain);
// images is untyped because the element depends on the graphics API. With Vulkan it is an array of
// XrSwapchainImageVulkanKHR, and capacity counts elements, not bytes.
typedef XrResult(XRAPI_CALL* PFN_xrEnumerateSwapchainImages)(XrSwapchain swapchain, u32 capacity, u32* count,
                                                             void* images);
typedef XrResult(XRAPI_CALL* PFN_xrEnumerateSwapchainFormats)(XrSession session, u32 capacity, u32* count,
                                                              i64* formats);
typedef XrResult(XRAPI_CALL* PFN_xrAcquireSwapchainImage)(XrSwapchain swapchain,
                                                          const XrSwapchainImageAcquireInfo* info, u32* index);
typedef XrResult(XRAPI_CALL* PFN_xrWaitSwapchainImage)(XrSwapchain swapchain, const XrSwapchainImageWaitInfo* info);
typedef XrResult(XRAPI_CALL* PFN_xrReleaseSwapchainImage)(XrSwapchain swapchain,
                                                          const XrSwapchainImageReleaseInfo* info);
typedef XrResult(XRAPI_CALL* PFN_xrWaitFrame)(XrSession session, const XrFrameWaitInfo* info,
                                              XrOpenxrFrameState* state);
typedef XrResult(XRAPI_CALL* PFN_xrBeginFrame)(XrSession session, const XrFrameBeginInfo* info);
typedef XrResult(XRAPI_CALL* PFN_xrEndFrame)(XrSession session, const XrFrameEndInfo* info);
// Writes both the shared flags in state and one pose and fov per view. The flags have to be
// checked even on success, since tracking can be lost without the call failing.
typedef XrResult(XRAPI_CALL* PFN_xrLocateViews)(XrSession session, const XrViewLocateInfo* info, XrViewState* state,
                                                u32 capacity, u32* count, XrOpenxrView* views);
typedef XrResult(XRAPI_CALL* PFN_xrCreateDebugUtilsMessengerEXT)(XrInstance instance,
                                                                 const XrDebugUtilsMessengerCreateInfoEXT* info,
                                                                 XrDebugUtilsMessengerEXT* messenger);
typedef XrResult(XRAPI_CALL* PFN_xrDestroyDebugUtilsMessengerEXT)(XrDebugUtilsMessengerEXT messenger);
typedef XrResult(XRAPI_CALL* PFN_xrEnumerateDisplayRefreshRatesFB)(XrSession session, u32 capacity, u32* count,
                                                                   f32* rates);
typedef XrResult(XRAPI_CALL* PFN_xrGetDisplayRefreshRateFB)(XrSession session, f32* rate);
typedef XrResult(XRAPI_CALL* PFN_xrRequestDisplayRefreshRateFB)(XrSession session, f32 rate);
typedef XrResult(XRAPI_CALL* PFN_xrPerfSettingsSetPerformanceLevelEXT)(XrSession session, u32 domain, u32 level);
typedef XrResult(XRAPI_CALL* PFN_xrEnumerateColorSpacesFB)(XrSession session, u32 capacity, u32* count,
                                                           i32* color_spaces);
typedef XrResult(XRAPI_CALL* PFN_xrSetColorSpaceFB)(XrSession session, i32 color_space);
typedef XrResult(XRAPI_CALL* PFN_xrCreatePassthroughFB)(XrSession session, const XrPassthroughCreateInfoFB* info,
                                                        XrPassthroughFB* passthrough);
typedef XrResult(XRAPI_CALL* PFN_xrDestroyPassthroughFB)(XrPassthroughFB passthrough);
typedef XrResult(XRAPI_CALL* PFN_xrPassthroughStartFB)(XrPassthroughFB passthrough);
typedef XrResult(XRAPI_CALL* PFN_xrPassthroughPauseFB)(XrPassthroughFB passthrough);
typedef XrResult(XRAPI_CALL* PFN_xrCreatePassthroughLayerFB)(XrSession session,
                                                             const XrPassthroughLayerCreateInfoFB* info,
                                                             XrPassthroughLayerFB* layer);
typedef XrResult(XRAPI_CALL* PFN_xrDestroyPassthroughLayerFB)(XrPassthroughLayerFB layer);
typedef XrResult(XRAPI_CALL* PFN_xrCreateHandTrackerEXT)(XrSession session, const XrHandTrackerCreateInfoEXT* info,
                                                         XrHandTrackerEXT* tracker);
typedef XrResult(XRAPI_CALL* PFN_xrDestroyHandTrackerEXT)(XrHandTrackerEXT tracker);
typedef XrResult(XRAPI_CALL* PFN_xrLocateHandJointsEXT)(XrHandTrackerEXT tracker, const XrHandJointsLocateInfoEXT* info,
                                                        XrHandJointLocationsEXT* locations);
typedef XrResult(XRAPI_CALL* PFN_xrGetVulkanGraphicsRequirements2KHR)(XrInstance instance, XrSystemId system,
                                                                      XrGraphicsRequirementsVulkanKHR* requirements);
// vulkan_instance_out is the address of the handle variable, a VkInstance pointer passed as void*;
// passing the handle itself also compiles. There are two outcomes to check, the XrResult and the
// VkResult in vulkan_result, as OpenXR can succeed while Vulkan refuses.
typedef XrResult(XRAPI_CALL* PFN_xrCreateVulkanInstanceKHR)(XrInstance instance,
                                                            const XrVulkanInstanceCreateInfoKHR* info,
                                                            void* vulkan_instance_out, i32* vulkan_result);
typedef XrResult(XRAPI_CALL* PFN_xrCreateVulkanDeviceKHR)(XrInstance instance, const XrVulkanDeviceCreateInfoKHR* info,
                                                          void* vulkan_device_out, i32* vulkan_result);
typedef XrResult(XRAPI_CALL* PFN_xrGetVulkanGraphicsDevice2KHR)(XrInstance instance,
                                                                const XrVulkanGraphicsDeviceGetInfoKHR* info,
                                                                void* physical_device_out);
// Turns a system clock time into the runtime's XrTime; multiplying out the seconds by hand would
// ignore the runtime's own zero point.
typedef XrResult(XRAPI_CALL* PFN_xrConvertTimespecTimeToTimeKHR)(XrInstance instance, const QvXrTimespec* timespec,
                                                                 XrTime* time);

typedef XrResult(XRAPI_CALL* PFN_xrStringToPath)(XrInstance instance, const char* text, XrPath* path);
// count includes the terminator, so a path of 15 characters needs a capacity of 16.
typedef XrResult(XRAPI_CALL* PFN_xrPathToString)(XrInstance instance, XrPath path, u32 capacity, u32* count,
                                                 char* buffer);
typedef XrResult(XRAPI_CALL* PFN_xrCreateActionSet)(XrInstance instance, const XrActionSetCreateInfo* info,
                                                    XrActionSet* set);
typedef XrResult(XRAPI_CALL* PFN_xrDestroyActionSet)(XrActionSet set);
typedef XrResult(XRAPI_CALL* PFN_xrCreateAction)(XrActionSet set, const XrActionCreateInfo* info, XrAction* action);
typedef XrResult(XRAPI_CALL* PFN_xrSuggestInteractionProfileBindings)(
    XrInstance instance, const XrInteractionProfileSuggestedBinding* bindings);
typedef XrResult(XRAPI_CALL* PFN_xrAttachSessionActionSets)(XrSession session,
                                                            const XrSessionActionSetsAttachInfo* info);
typedef XrResult(XRAPI_CALL* PFN_xrSyncActions)(XrSession session, const XrActionsSyncInfo* info);
typedef XrResult(XRAPI_CALL* PFN_xrGetActionStateBoolean)(XrSession session, const XrActionStateGetInfo* info,
                                                          XrActionStateBoolean* state);
typedef XrResult(XRAPI_CALL* PFN_xrGetActionStateFloat)(XrSession session, const XrActionStateGetInfo* info,
                                                        XrActionStateFloat* state);
typedef XrResult(XRAPI_CALL* PFN_xrGetActionStateVector2f)(XrSession session, const XrActionStateGetInfo* info,
                                                           XrActionStateVector2f* state);
typedef XrResult(XRAPI_CALL* PFN_xrGetActionStatePose)(XrSession session, const XrActionStateGetInfo* info,
                                                       XrActionStatePose* state);
typedef XrResult(XRAPI_CALL* PFN_xrCreateActionSpace)(XrSession session, const XrActionSpaceCreateInfo* info,
                                                      XrSpace* space);
typedef XrResult(XRAPI_CALL* PFN_xrGetCurrentInteractionProfile)(XrSession session, XrPath top_level_path,
                                                                 XrInteractionProfileState* state);
typedef XrResult(XRAPI_CALL* PFN_xrApplyHapticFeedback)(XrSession session, const XrHapticActionInfo* info,
                                                        const XrHapticBaseHeader* feedback);
typedef XrResult(XRAPI_CALL* PFN_xrStopHapticFeedback)(XrSession session, const XrHapticActionInfo* info);

// The loader's negotiation with a runtime library (the runtime exports
// xrNegotiateLoaderRuntimeInterface).
#define QV_XR_LOADER_INTERFACE_STRUCT_LOADER_INFO 1u
// The values tell the two negotiation records apart. On a 64-bit target both are 40 bytes, so
// their size alone could not.
#define QV_XR_LOADER_INTERFACE_STRUCT_RUNTIME_REQUEST 3u
#define QV_XR_LOADER_RUNTIME_INTERFACE_VERSION 1u

// Filled by the loader and read by the runtime. It starts with structType, structVersion and
// structSize instead of type and next, so both sides can confirm they agree on the layout before
// going further. The minimum and maximum pairs are the ranges the loader accepts.
struct XrNegotiateLoaderInfo {
    u32 structType;
    u32 structVersion;
    size_t structSize;
    u32 minInterfaceVersion;
    u32 maxInterfaceVersion;
    XrVersion minApiVersion;
    XrVersion maxApiVersion;
};

// The loader fills the three header fields and the runtime answers in the rest.
// runtimeInterfaceVersion has to fall within the loader's range, and getInstanceProcAddr is the
// entry through which the loader then reaches the runtime's functions.
struct XrNegotiateRuntimeRequest {
    u32 structType;
    u32 structVersion;
    size_t structSize;
    u32 runtimeInterfaceVersion;
    XrVersion runtimeApiVersion;
    PFN_xrGetInstanceProcAddr getInstanceProcAddr;
};
