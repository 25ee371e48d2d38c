// Our OpenXR declarations against the installed OpenXR header, where both have them: every value
// and every record layout the XR layer relies on must agree, so a slip fails the build.
#include <gtest/gtest.h>
#include <stddef.h>
#include <time.h>
#include <vulkan/vulkan.h>
#define XR_USE_GRAPHICS_API_VULKAN
#define XR_USE_TIMESPEC
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include "lib/base.h"

// Our names equal the header's, so ours live in a namespace of their own here.
namespace ours {
#include "engine/xr/internal/xr_openxr_api.h"
}

// Compares two sets of OpenXR declarations while compiling: constants by value, records by total
// size and chosen records also by the offset of single fields. A mismatch stops the build with the
// name as its message, so nearly all the checking is done before a test runs. The one runtime test
// covers a constant given as a literal and the macros that take a version word apart. Both sides
// are cast to i64 because the two enums are distinct types, and the cast keeps the sign of error
// codes.
#define SAME_VALUE(name) static_assert((i64)ours::name == (i64)::name, #name)
// Equal size alone does not prove equal layout: two fields of the same size could trade places, or
// padding could hide a shorter field.
#define SAME_RECORD(type) static_assert(sizeof(ours::type) == sizeof(::type), #type " size")
// Meant for fields behind arrays, pointers or padding, where a wrong length or type earlier in the
// record moves the offset.
#define SAME_FIELD(type, field) static_assert(offsetof(ours::type, field) == offsetof(::type, field), #type "." #field)

// OpenXR failures are negative and successes are zero or positive, so XR_TIMEOUT_EXPIRED and
// XR_EVENT_UNAVAILABLE are not errors. A wrong sign would send a caller down the wrong branch.
SAME_VALUE(XR_SUCCESS);
SAME_VALUE(XR_TIMEOUT_EXPIRED);
SAME_VALUE(XR_SESSION_LOSS_PENDING);
SAME_VALUE(XR_EVENT_UNAVAILABLE);
SAME_VALUE(XR_ERROR_VALIDATION_FAILURE);
SAME_VALUE(XR_ERROR_RUNTIME_FAILURE);
SAME_VALUE(XR_ERROR_OUT_OF_MEMORY);
SAME_VALUE(XR_ERROR_API_VERSION_UNSUPPORTED);
SAME_VALUE(XR_ERROR_INITIALIZATION_FAILED);
SAME_VALUE(XR_ERROR_FUNCTION_UNSUPPORTED);
SAME_VALUE(XR_ERROR_EXTENSION_NOT_PRESENT);
SAME_VALUE(XR_ERROR_SIZE_INSUFFICIENT);
SAME_VALUE(XR_ERROR_HANDLE_INVALID);
SAME_VALUE(XR_ERROR_INSTANCE_LOST);
SAME_VALUE(XR_ERROR_SESSION_RUNNING);
SAME_VALUE(XR_ERROR_SESSION_NOT_RUNNING);
SAME_VALUE(XR_ERROR_SESSION_LOST);
SAME_VALUE(XR_ERROR_SYSTEM_INVALID);
SAME_VALUE(XR_ERROR_REFERENCE_SPACE_UNSUPPORTED);
SAME_VALUE(XR_ERROR_FORM_FACTOR_UNAVAILABLE);
SAME_VALUE(XR_ERROR_GRAPHICS_DEVICE_INVALID);
SAME_VALUE(XR_ERROR_RUNTIME_UNAVAILABLE);

// Every such record starts with its type tag, which tells the receiver how to read the rest. A
// wrong tag on an event would make a handler cast the buffer to another record.
SAME_VALUE(XR_TYPE_EXTENSION_PROPERTIES);
SAME_VALUE(XR_TYPE_INSTANCE_CREATE_INFO);
SAME_VALUE(XR_TYPE_SYSTEM_GET_INFO);
SAME_VALUE(XR_TYPE_SYSTEM_PROPERTIES);
SAME_VALUE(XR_TYPE_SESSION_CREATE_INFO);
SAME_VALUE(XR_TYPE_SESSION_BEGIN_INFO);
SAME_VALUE(XR_TYPE_EVENT_DATA_BUFFER);
SAME_VALUE(XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING);
SAME_VALUE(XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED);
SAME_VALUE(XR_TYPE_INSTANCE_PROPERTIES);
SAME_VALUE(XR_TYPE_REFERENCE_SPACE_CREATE_INFO);
SAME_VALUE(XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING);
SAME_VALUE(XR_TYPE_VIEW_CONFIGURATION_VIEW);
SAME_VALUE(XR_TYPE_SPACE_LOCATION);
SAME_VALUE(XR_TYPE_EVENT_DATA_EVENTS_LOST);
SAME_VALUE(XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED);
SAME_VALUE(XR_TYPE_EVENT_DATA_PERF_SETTINGS_EXT);
SAME_VALUE(XR_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT);
SAME_VALUE(XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
SAME_VALUE(XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR);
SAME_VALUE(XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR);
SAME_VALUE(XR_TYPE_SYSTEM_HAND_TRACKING_PROPERTIES_EXT);
SAME_VALUE(XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR);
SAME_VALUE(XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR);
SAME_VALUE(XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR);
SAME_VALUE(XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_FB);

SAME_VALUE(XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY);
SAME_VALUE(XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO);
SAME_VALUE(XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND);
SAME_VALUE(XR_REFERENCE_SPACE_TYPE_VIEW);
SAME_VALUE(XR_REFERENCE_SPACE_TYPE_LOCAL);
SAME_VALUE(XR_REFERENCE_SPACE_TYPE_STAGE);
SAME_VALUE(XR_SESSION_STATE_IDLE);
SAME_VALUE(XR_SESSION_STATE_READY);
SAME_VALUE(XR_SESSION_STATE_SYNCHRONIZED);
SAME_VALUE(XR_SESSION_STATE_VISIBLE);
SAME_VALUE(XR_SESSION_STATE_FOCUSED);
SAME_VALUE(XR_SESSION_STATE_STOPPING);
SAME_VALUE(XR_SESSION_STATE_LOSS_PENDING);
SAME_VALUE(XR_SESSION_STATE_EXITING);
// The QV_ names are used without ours:: because macros ignore namespaces; the header's own names
// stand on the right side.
static_assert(QV_XR_SPACE_LOCATION_POSITION_VALID == XR_SPACE_LOCATION_POSITION_VALID_BIT, "position valid");
static_assert(QV_XR_DEBUG_SEVERITY_ERROR == XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, "severity error");
// OpenXR packs a version as 16 bits major, 16 bits minor and 32 bits patch, so 1.1.63 is (1 << 48)
// | (1 << 32) | 63.
static_assert(QV_XR_MAKE_VERSION(1, 1, 63) == XR_MAKE_VERSION(1, 1, 63), "version word");

SAME_RECORD(XrExtensionProperties);
// The version follows the fixed-size name array, so this offset also checks the array's length.
SAME_FIELD(XrExtensionProperties, extensionVersion);
SAME_RECORD(XrApplicationInfo);
SAME_FIELD(XrApplicationInfo, apiVersion);
SAME_RECORD(XrInstanceCreateInfo);
SAME_FIELD(XrInstanceCreateInfo, applicationInfo);
SAME_FIELD(XrInstanceCreateInfo, enabledExtensionNames);
SAME_RECORD(XrInstanceProperties);
SAME_FIELD(XrInstanceProperties, runtimeName);
SAME_RECORD(XrSystemGetInfo);
SAME_RECORD(XrSystemProperties);
SAME_FIELD(XrSystemProperties, systemName);
SAME_FIELD(XrSystemProperties, graphicsProperties);
SAME_FIELD(XrSystemProperties, trackingProperties);
SAME_RECORD(XrSystemHandTrackingPropertiesEXT);
SAME_RECORD(XrViewConfigurationView);
SAME_FIELD(XrViewConfigurationView, maxSwapchainSampleCount);
// The runtime writes whichever event is next into this one buffer, so a smaller declaration would
// let it write past the end.
SAME_RECORD(XrEventDataBuffer);
SAME_RECORD(XrEventDataSessionStateChanged);
SAME_FIELD(XrEventDataSessionStateChanged, time);
SAME_RECORD(XrEventDataInstanceLossPending);
SAME_RECORD(XrEventDataReferenceSpaceChangePending);
SAME_FIELD(XrEventDataReferenceSpaceChangePending, changeTime);
SAME_FIELD(XrEventDataReferenceSpaceChangePending, poseInPreviousSpace);
SAME_RECORD(XrEventDataEventsLost);
SAME_RECORD(XrEventDataInteractionProfileChanged);
SAME_RECORD(XrEventDataPerfSettingsEXT);
SAME_FIELD(XrEventDataPerfSettingsEXT, toLevel);
SAME_RECORD(XrEventDataDisplayRefreshRateChangedFB);
SAME_RECORD(XrSessionCreateInfo);
SAME_FIELD(XrSessionCreateInfo, systemId);
SAME_RECORD(XrGraphicsBindingVulkanKHR);
SAME_FIELD(XrGraphicsBindingVulkanKHR, queueIndex);
SAME_RECORD(XrSessionBeginInfo);
SAME_RECORD(XrPosef);
SAME_RECORD(XrReferenceSpaceCreateInfo);
SAME_FIELD(XrReferenceSpaceCreateInfo, poseInReferenceSpace);
SAME_RECORD(XrSpaceLocation);
SAME_FIELD(XrSpaceLocation, pose);
SAME_RECORD(XrDebugUtilsMessengerCallbackDataEXT);
SAME_FIELD(XrDebugUtilsMessengerCallbackDataEXT, messageId);
SAME_FIELD(XrDebugUtilsMessengerCallbackDataEXT, message);
SAME_FIELD(XrDebugUtilsMessengerCallbackDataEXT, sessionLabels);
SAME_RECORD(XrDebugUtilsMessengerCreateInfoEXT);
SAME_FIELD(XrDebugUtilsMessengerCreateInfoEXT, userData);
SAME_RECORD(XrGraphicsRequirementsVulkanKHR);
SAME_FIELD(XrGraphicsRequirementsVulkanKHR, maxApiVersionSupported);
// The Vulkan records carry pointers and handles, so these sizes and offsets hold for the
// architecture being built.
SAME_RECORD(XrVulkanInstanceCreateInfoKHR);
SAME_FIELD(XrVulkanInstanceCreateInfoKHR, vulkanCreateInfo);
SAME_RECORD(XrVulkanDeviceCreateInfoKHR);
SAME_FIELD(XrVulkanDeviceCreateInfoKHR, vulkanPhysicalDevice);
SAME_FIELD(XrVulkanDeviceCreateInfoKHR, vulkanCreateInfo);
SAME_RECORD(XrVulkanGraphicsDeviceGetInfoKHR);
SAME_FIELD(XrVulkanGraphicsDeviceGetInfoKHR, vulkanInstance);
// The time conversion extension takes a pointer to the system's timespec, so our stand-alone type
// must have the same size.
static_assert(sizeof(ours::QvXrTimespec) == sizeof(struct timespec), "timespec");

// The declarations this 1.0 header lacks (LOCAL_FLOOR, 1.1 core) are checked by value only.
TEST(XrOpenxrApi, local_floor_is_the_registry_value) {
    EXPECT_EQ((u32)ours::XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR, 1000426000u);
    // The assertion on the version word proves the packing; these two prove the unpacking, with
    // minor 1 above the low 32 bits and patch 63 inside them.
    EXPECT_EQ(QV_XR_VERSION_MINOR(QV_XR_MAKE_VERSION(1, 1, 63)), 1u);
    EXPECT_EQ(QV_XR_VERSION_PATCH(QV_XR_MAKE_VERSION(1, 1, 63)), 63u);
}
