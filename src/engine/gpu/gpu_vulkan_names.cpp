// Names and plain-language explanations of Vulkan call results, quoted by every error line.
#include "engine/gpu/internal/gpu_vulkan.h"

// Turns a Vulkan result code into its name and, for some codes, a plain explanation to print
// beside it. Both public lookups go through one linear search over a constant table, so a code
// needs a single row to be known to both. The strings are static: callers may keep the pointers
// and must not free them.
struct GpuResultName {
    i32 result;
    const char* name;
    const char* text;
};

static const char* const gpu_text_memory = "out of system or video memory";
static const char* const gpu_text_unsupported = "the GPU or driver does not support what was asked";

// A row with a null text has a name but no explanation. VK_SUCCESS has no row, so the lookups
// treat it like an unknown code.
static const GpuResultName gpu_result_names[] = {
    {VK_TIMEOUT, "VK_TIMEOUT", nullptr},
    {VK_NOT_READY, "VK_NOT_READY", nullptr},
    {VK_INCOMPLETE, "VK_INCOMPLETE", nullptr},
    {VK_SUBOPTIMAL_KHR, "VK_SUBOPTIMAL_KHR", nullptr},
    {VK_ERROR_OUT_OF_HOST_MEMORY, "VK_ERROR_OUT_OF_HOST_MEMORY", gpu_text_memory},
    {VK_ERROR_OUT_OF_DEVICE_MEMORY, "VK_ERROR_OUT_OF_DEVICE_MEMORY", gpu_text_memory},
    {VK_ERROR_INITIALIZATION_FAILED, "VK_ERROR_INITIALIZATION_FAILED", nullptr},
    {VK_ERROR_DEVICE_LOST, "VK_ERROR_DEVICE_LOST", "the GPU was removed, or its driver was updated or crashed"},
    {VK_ERROR_MEMORY_MAP_FAILED, "VK_ERROR_MEMORY_MAP_FAILED", nullptr},
    {VK_ERROR_LAYER_NOT_PRESENT, "VK_ERROR_LAYER_NOT_PRESENT", nullptr},
    {VK_ERROR_EXTENSION_NOT_PRESENT, "VK_ERROR_EXTENSION_NOT_PRESENT", gpu_text_unsupported},
    {VK_ERROR_FEATURE_NOT_PRESENT, "VK_ERROR_FEATURE_NOT_PRESENT", gpu_text_unsupported},
    {VK_ERROR_INCOMPATIBLE_DRIVER, "VK_ERROR_INCOMPATIBLE_DRIVER",
     "the driver does not match the Vulkan runtime; updating the GPU driver is the usual fix"},
    {VK_ERROR_TOO_MANY_OBJECTS, "VK_ERROR_TOO_MANY_OBJECTS", nullptr},
    {VK_ERROR_FORMAT_NOT_SUPPORTED, "VK_ERROR_FORMAT_NOT_SUPPORTED", gpu_text_unsupported},
    {VK_ERROR_FRAGMENTED_POOL, "VK_ERROR_FRAGMENTED_POOL", nullptr},
    {VK_ERROR_UNKNOWN, "VK_ERROR_UNKNOWN", nullptr},
    {VK_ERROR_OUT_OF_POOL_MEMORY, "VK_ERROR_OUT_OF_POOL_MEMORY", gpu_text_memory},
    {VK_ERROR_SURFACE_LOST_KHR, "VK_ERROR_SURFACE_LOST_KHR",
     "the window cannot present right now (another app holds the display exclusively, the session is "
     "locked or remote, or the window is gone)"},
    {VK_ERROR_NATIVE_WINDOW_IN_USE_KHR, "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR",
     "the window or display is not accessible to this process"},
    {VK_ERROR_OUT_OF_DATE_KHR, "VK_ERROR_OUT_OF_DATE_KHR", nullptr},
    {VK_ERROR_VALIDATION_FAILED_EXT, "VK_ERROR_VALIDATION_FAILED_EXT", nullptr},
};

static const GpuResultName* gpu_result_find(i32 result) {
    for (const GpuResultName& n : gpu_result_names)
        if (n.result == result) return &n;
    return nullptr;
}

// Does not return null, so the result can go straight into a log line; a code without a row gives
// "unknown".
const char* gpu_vk_hresult_name(i32 result) {
    const GpuResultName* n = gpu_result_find(result);
    return n ? n->name : "unknown";
}

// Null both for a code without a row and for a row without a text, such as VK_TIMEOUT, so test the
// result before printing it.
const char* gpu_vk_hresult_text(i32 result) {
    const GpuResultName* n = gpu_result_find(result);
    return n ? n->text : nullptr;
}
