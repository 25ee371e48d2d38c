// The validation layer's messages: what other threads raise waits for the main thread and comes
// out there in order; what the main thread raises is reported at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "engine/gpu/internal/gpu_vulkan.h"
#include "gpu_test_thread.h"
#include "support/test_log_capture.h"

namespace {

// A message handed to the messengers as the layer would raise it.
void raise_message(const char* text) {
    GpuDevice* d = gpu_vk_device();
    auto submit = (PFN_vkSubmitDebugUtilsMessageEXT)vkGetInstanceProcAddr(d->instance, "vkSubmitDebugUtilsMessageEXT");
    ASSERT_NE(submit, nullptr);
    VkDebugUtilsMessengerCallbackDataEXT data = {};
    data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    data.pMessage = text;
    submit(d->instance, VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT,
           &data);
}

struct GpuVulkanDebug : GpuValidatedDeviceTest {
    // Every message here is raised on purpose: the counter is the test's to read.
    void TearDown() override { gpu_shutdown(); }
};

TEST_F(GpuVulkanDebug, MessagesOfOtherThreadsComeOutInOrderOnTheMainThread) {
    TestLogCapture log;
    std::thread worker([] {
        raise_message("first message");
        EXPECT_EQ(gpu_debug_trigger_validation_error(), 1u);  // the layer's own report of a bad request
        raise_message("last message");
    });
    worker.join();
    EXPECT_TRUE(log.lines.empty()) << log.last();  // nothing is reported from the worker
    EXPECT_EQ(gpu_validation_error_count(), 3u);
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0].message, "vulkan: first message");
    EXPECT_EQ(log.lines[1].message.rfind("vulkan: ", 0), 0u);
    EXPECT_NE(log.lines[1].message.find("VUID"), std::string::npos) << log.lines[1].message;
    EXPECT_EQ(log.lines[2].message, "vulkan: last message");
    for (const auto& l : log.lines) EXPECT_EQ(l.level, OS_LOG_ERROR);
    // Drained once: a second question reports nothing more.
    EXPECT_EQ(gpu_validation_error_count(), 3u);
    EXPECT_EQ(log.lines.size(), 3u);
}

TEST_F(GpuVulkanDebug, MainThreadMessagesAreReportedAtOnceAndEndOfFrameDrains) {
    TestLogCapture log;
    raise_message("main thread message");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.last(), "vulkan validation: main thread message");
    std::thread worker([] { raise_message("worker message"); });
    worker.join();
    gpu_begin_frame();
    gpu_end_frame();
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.last(), "vulkan: worker message");
    EXPECT_EQ(gpu_validation_error_count(), 2u);
}

}  // namespace
