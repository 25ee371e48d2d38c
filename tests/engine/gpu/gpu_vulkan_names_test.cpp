// Result names and their plain-language texts, which every error line of the backend quotes.
#include <gtest/gtest.h>

#include "engine/gpu/internal/gpu_vulkan.h"

namespace {

struct ResultNameCase {
    i32 result;
    const char* name;
    const char* text;  // null: the result has none
};

const ResultNameCase result_name_cases[] = {
    {VK_ERROR_DEVICE_LOST, "VK_ERROR_DEVICE_LOST", "the GPU was removed, or its driver was updated or crashed"},
    {VK_ERROR_OUT_OF_DEVICE_MEMORY, "VK_ERROR_OUT_OF_DEVICE_MEMORY", "out of system or video memory"},
    {VK_ERROR_OUT_OF_HOST_MEMORY, "VK_ERROR_OUT_OF_HOST_MEMORY", "out of system or video memory"},
    {VK_ERROR_FEATURE_NOT_PRESENT, "VK_ERROR_FEATURE_NOT_PRESENT", "the GPU or driver does not support what was asked"},
    {VK_ERROR_INCOMPATIBLE_DRIVER, "VK_ERROR_INCOMPATIBLE_DRIVER",
     "the driver does not match the Vulkan runtime; updating the GPU driver is the usual fix"},
    {VK_ERROR_SURFACE_LOST_KHR, "VK_ERROR_SURFACE_LOST_KHR",
     "the window cannot present right now (another app holds the display exclusively, the session is locked or "
     "remote, or the window is gone)"},
    // Named without a text: the line ends in two empty texts.
    {VK_ERROR_OUT_OF_DATE_KHR, "VK_ERROR_OUT_OF_DATE_KHR", nullptr},
    {VK_TIMEOUT, "VK_TIMEOUT", nullptr},
    {VK_ERROR_UNKNOWN, "VK_ERROR_UNKNOWN", nullptr},
    // Not in the table: the fallback name and no text.
    {0x12345678, "unknown", nullptr},
    {VK_SUCCESS, "unknown", nullptr},
    {-999, "unknown", nullptr},
};

TEST(GpuVulkanNames, EachResultHasItsNameAndTextAndOthersFallBack) {
    for (const ResultNameCase& c : result_name_cases) {
        EXPECT_STREQ(gpu_vk_hresult_name(c.result), c.name) << c.result;
        EXPECT_STREQ(gpu_vk_hresult_text(c.result), c.text) << c.result;
    }
}

}  // namespace
