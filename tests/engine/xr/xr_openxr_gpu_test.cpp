// XR and the GPU device: the device made through the runtime (XR_KHR_vulkan_enable2) on the
// physical device the runtime names, the session bound to it, and the device check after a loss.
// Lavapipe with the validation layer.
#include <gtest/gtest.h>
#include <string.h>

#include "engine/gpu/gpu_test_shutdown.h"
#include "engine/xr/xr.h"
#include "engine/xr/xr_test_fake.h"

namespace {

struct XrOpenxrGpu : ::testing::Test {
    TestMainThread main_thread;
    TestEnv validate{"QV_GPU_VALIDATE", "1"};
    TestEnv threads{"LP_NUM_THREADS", "2"};
    XrFake fake;
    TestLogCapture log;
    XrContext* c = nullptr;
    char message[512] = {};

    // A device through the context's binding (or a plain one with bound = false).
    void init(bool bound) {
        c = xr_test_create({});
        ASSERT_NE(c, nullptr);
        GpuInitDesc desc = {};
        desc.offscreen = 1;
        desc.width = 64;
        desc.height = 32;
        desc.error_text = message;
        desc.error_text_capacity = sizeof message;
        desc.xr_gpu_binding = bound ? xr_gpu_binding(c) : nullptr;
        ASSERT_EQ(gpu_init(&desc), 1u) << message;
    }
    void TearDown() override {
        xr_destroy(c);
        os_log_hook_set(nullptr, nullptr);  // the shutdown check reads the log with its own capture
        if (gpu_has_device()) gpu_test_shutdown();
    }
};

TEST_F(XrOpenxrGpu, device_made_on_the_runtimes_choice) {
    init(true);
    EXPECT_EQ(fake.calls("xrCreateVulkanInstanceKHR"), 1u);
    EXPECT_EQ(fake.calls("xrGetVulkanGraphicsDevice2KHR"), 1u);
    EXPECT_EQ(fake.calls("xrCreateVulkanDeviceKHR"), 1u);
    GpuXrGraphicsBinding b = gpu_xr_graphics_binding();
    EXPECT_EQ(b.kind, 3u);
    EXPECT_NE(b.device, nullptr);
    EXPECT_NE(b.queue, nullptr);
    u8 named[16];
    fake.device_uuid(named);
    EXPECT_EQ(memcmp(b.device_uuid, named, 16), 0);
    ASSERT_TRUE(xr_session_create(c));
    xr_poll_events(c);
    EXPECT_TRUE(xr_session_running(c));

    // Lost and remade on the same device.
    xr_simulate_session_loss(c);
    xr_poll_events(c);
    EXPECT_TRUE(xr_test_logged(log, "xr: session recreated after the loss"));
    EXPECT_EQ(fake.calls("xrGetVulkanGraphicsDevice2KHR"), 2u);
    EXPECT_NE(c->session, 0u);
}

TEST_F(XrOpenxrGpu, system_back_on_another_gpu_is_refused) {
    init(true);
    ASSERT_TRUE(xr_session_create(c));
    // The runtime now names the instance's second physical device; on a machine with one the
    // runtime cannot name another, and the check has nothing to compare.
    fake.set("device_index", 1);
    xr_simulate_session_loss(c);
    xr_poll_events(c);
    if (fake.calls("xrGetVulkanGraphicsDevice2KHR") == 2 && !xr_test_logged(log, "another GPU")) {
        EXPECT_EQ(c->session, 0u);  // the runtime could not answer: waiting for the next attempt
        EXPECT_EQ(c->recreate_pending, 1u);
        GTEST_SKIP() << "one Vulkan device: no other GPU to come back on";
    }
    EXPECT_TRUE(xr_test_logged(log, "xr: the system came back on another GPU; XR is unavailable until restart (D11)"));
    EXPECT_EQ(c->recreate_pending, 0u);
    EXPECT_EQ(c->session, 0u);
}

TEST_F(XrOpenxrGpu, device_made_without_the_binding_has_no_session) {
    init(false);
    EXPECT_EQ(fake.calls("xrCreateVulkanInstanceKHR"), 0u);
    EXPECT_EQ(gpu_xr_graphics_binding().kind, 0u);
    EXPECT_FALSE(xr_session_create(c));
    EXPECT_TRUE(xr_test_logged(
        log, "xr: the GPU device was not created through the XR runtime (xr_gpu_binding passed to gpu_init)"));
}

TEST_F(XrOpenxrGpu, runtime_refusing_the_device_fails_gpu_init) {
    c = xr_test_create({});
    ASSERT_NE(c, nullptr);
    fake.result("xrCreateVulkanDeviceKHR", XR_ERROR_RUNTIME_FAILURE);
    GpuInitDesc desc = {};
    desc.offscreen = 1;
    desc.width = 64;
    desc.height = 32;
    desc.xr_gpu_binding = xr_gpu_binding(c);
    EXPECT_EQ(gpu_init(&desc), 0u);
    EXPECT_TRUE(xr_test_logged(log, "xr: xrCreateVulkanDeviceKHR failed: XR_ERROR_RUNTIME_FAILURE (-2)"));
    EXPECT_FALSE(gpu_has_device());
}

}  // namespace
