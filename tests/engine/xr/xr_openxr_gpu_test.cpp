// XR and the GPU device: the device made through the runtime (XR_KHR_vulkan_enable2) on the
// physical device the runtime names, the session bound to it, and the device check after a loss.
// Lavapipe with the validation layer.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "engine/gpu/gpu_test_shutdown.h"
#include "engine/xr/xr.h"
#include "engine/xr/xr_test_fake.h"

namespace {

// Drives the XR session code and the GPU module against a fake runtime, from device creation
// through session loss to render targets made over swapchain images. A test first calls init or
// init_with_swapchains, which fill the shared context pointer; the one on a refused device does
// the setup itself because its gpu_init has to fail. The swapchain helper records each handle it
// makes, and TearDown releases them before the context and the context before the device. Results
// are judged by return values, the fake's call counts and the captured log lines.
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
        // The context comes first because the binding handed to gpu_init is taken from it. With
        // bound = false gpu_init gets null, so the device is made while a context exists but
        // without its runtime.
        c = xr_test_create({});
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(xr_test_gpu_init(bound ? xr_gpu_binding(c) : nullptr, message, sizeof message), 1u) << message;
    }
    // A swapchain of the fake's (three images made on our device) as GpuXrImages.
    std::vector<GpuXrImage> swapchain(i64 format, u64 usage, u32 width, u32 height, u32 layers = 1) {
        PFN_xrCreateSwapchain create = nullptr;
        PFN_xrEnumerateSwapchainImages images = nullptr;
        // The fake's entry points are looked up through the context's own loader function, so
        // these calls reach the same runtime instance the context uses.
        c->get_instance_proc_addr(c->instance, "xrCreateSwapchain", (PFN_xrVoidFunction*)&create);
        c->get_instance_proc_addr(c->instance, "xrEnumerateSwapchainImages", (PFN_xrVoidFunction*)&images);
        XrSwapchainCreateInfo info = {};
        info.type = XR_TYPE_SWAPCHAIN_CREATE_INFO;
        info.usageFlags = usage;
        info.format = format;
        info.sampleCount = 1;
        info.width = width;
        info.height = height;
        info.faceCount = 1;
        info.arraySize = layers;
        info.mipCount = 1;
        XrSwapchain chain = 0;
        // EXPECT and not ASSERT: a failing ASSERT does a bare return, which does not compile in a
        // function that returns a vector.
        EXPECT_EQ(create(c->session, &info, &chain), XR_SUCCESS);
        swapchains.push_back(chain);
        // OpenXR wants the type set in each output element before the call. Room for three is
        // passed at once, so the usual first call that only asks for the count is not needed.
        XrSwapchainImageVulkanKHR vk[3] = {};
        for (XrSwapchainImageVulkanKHR& v : vk) v.type = XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR;
        u32 n = 0;
        EXPECT_EQ(images(chain, 3, &n, vk), XR_SUCCESS);
        std::vector<GpuXrImage> out(n);
        // Each image carries the size and layer count of its swapchain, because
        // gpu_xr_make_render_target compares these shapes with the first colour image's.
        for (u32 i = 0; i < n; i++) out[i] = GpuXrImage{0, (void*)vk[i].image, width, height, layers};
        return out;
    }
    // Filled by swapchain() and emptied of live handles only in TearDown; a test that makes none
    // also skips the GPU wait there.
    std::vector<XrSwapchain> swapchains;

    // A bound device with a session, and a colour and a depth swapchain of one size.
    std::vector<GpuXrImage> colors, depths;
    void init_with_swapchains(u32 width, u32 height) {
        init(true);
        ASSERT_TRUE(xr_session_create(c));
        // Transfer source is included because the render test copies the colour images back with
        // gpu_read_texture.
        const u64 color_usage =
            QV_XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT | QV_XR_SWAPCHAIN_USAGE_SAMPLED | QV_XR_SWAPCHAIN_USAGE_TRANSFER_SRC;
        colors = swapchain(gpu_xr_native_format(GPU_TEXTURE_FORMAT_RGBA8), color_usage, width, height);
        depths = swapchain(gpu_xr_native_depth_format(GPU_DEPTH_FORMAT_D32_FLOAT),
                           QV_XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT, width, height);
        ASSERT_EQ(colors.size(), 3u);
    }

    void TearDown() override {
        if (!swapchains.empty()) {
            // The images may still be in use by submitted frames, so the GPU has to be idle before
            // their swapchains go. The destroy function is looked up through c, so this also has
            // to run before xr_destroy.
            gpu_wait_idle();
            PFN_xrDestroySwapchain destroy = nullptr;
            c->get_instance_proc_addr(c->instance, "xrDestroySwapchain", (PFN_xrVoidFunction*)&destroy);
            for (XrSwapchain chain : swapchains) destroy(chain);
        }
        xr_destroy(c);
        os_log_hook_set(nullptr, nullptr);  // the shutdown check reads the log with its own capture
        // The test where the runtime refuses the device gets here without one, hence the guard.
        if (gpu_has_device()) gpu_test_shutdown();
    }
};

TEST_F(XrOpenxrGpu, device_made_on_the_runtimes_choice) {
    init(true);
    // One call of each shows that instance, physical device and logical device all came through
    // the runtime.
    EXPECT_EQ(fake.calls("xrCreateVulkanInstanceKHR"), 1u);
    EXPECT_EQ(fake.calls("xrGetVulkanGraphicsDevice2KHR"), 1u);
    EXPECT_EQ(fake.calls("xrCreateVulkanDeviceKHR"), 1u);
    GpuXrGraphicsBinding b = gpu_xr_graphics_binding();
    EXPECT_EQ(b.kind, 3u);
    EXPECT_NE(b.device, nullptr);
    EXPECT_NE(b.queue, nullptr);
    // The UUID identifies the physical device itself, so equal bytes prove that the device in use
    // is the one the runtime named.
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
    // The second query is the device check made before the new session; the first was made while
    // the device was created.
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
    // Two queries show that the check was attempted again. If no "another GPU" line followed, the
    // runtime had no second device to name, and the test ends as skipped after checking that a
    // retry is still pending.
    if (fake.calls("xrGetVulkanGraphicsDevice2KHR") == 2 && !xr_test_logged(log, "another GPU")) {
        EXPECT_EQ(c->session, 0u);  // the runtime could not answer: waiting for the next attempt
        EXPECT_EQ(c->recreate_pending, 1u);
        GTEST_SKIP() << "one Vulkan device: no other GPU to come back on";
    }
    EXPECT_TRUE(xr_test_logged(log, "xr: the system came back on another GPU; XR is unavailable until restart (D11)"));
    // Unlike the skipped case above, a different GPU is final: no further attempt stays pending,
    // since the existing device cannot move to it.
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
    // init() cannot be used here because it asserts that gpu_init succeeds. The failure has to be
    // set before gpu_init, which is what makes the runtime create the device.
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

// Each frame renders into the image the runtime handed over; the images go back as attachments.
TEST_F(XrOpenxrGpu, render_target_over_the_swapchain_images) {
    init_with_swapchains(32, 16);
    u32 before = gpu_render_target_count();  // the session's own view target
    GpuRenderTarget t = gpu_xr_make_render_target(colors.data(), 3, GPU_TEXTURE_FORMAT_RGBA8, depths.data(), 3,
                                                  GPU_DEPTH_FORMAT_D32_FLOAT);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(gpu_render_target_count(), before + 1);
    // A different colour per frame, so a frame that landed in the wrong image shows up in the
    // readback.
    const f32 clears[2][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}};
    GpuTexture drawn[2] = {};
    for (u32 frame = 0; frame < 2; frame++) {
        gpu_begin_frame();
        EXPECT_FALSE(gpu_xr_images_pending());
        // The acquired image is named inside the frame and before the pass that draws to it. It
        // then counts as pending until gpu_end_frame, which the checks around it follow.
        gpu_xr_image_acquired(t, frame, frame);
        EXPECT_TRUE(gpu_xr_images_pending());
        GpuPassDesc p = {};
        p.render_target = t;
        memcpy(p.clear_color, clears[frame], sizeof clears[frame]);
        gpu_begin_pass(&p);
        gpu_end_pass();
        // The target's colour texture follows the acquired image, so it is taken while this
        // frame's image is current and kept for the readback.
        drawn[frame] = gpu_get_render_target_color(t, 0);
        gpu_end_frame();
        EXPECT_FALSE(gpu_xr_images_pending());
    }
    EXPECT_NE(drawn[0], drawn[1]);
    gpu_wait_idle();
    const u8 want[2][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}};
    for (u32 frame = 0; frame < 2; frame++) {
        std::vector<u8> got(32 * 16 * 4);
        ASSERT_EQ(gpu_read_texture(drawn[frame], 0, 0, got.data(), (u32)got.size()), 1u);
        // First and last pixel of the image: 32 * 16 - 1 = 511, whose four bytes start at 2044 of
        // the 2048 read.
        for (u32 at : {0u, 32u * 16u - 1u}) EXPECT_EQ(memcmp(&got[at * 4], want[frame], 4), 0) << frame;
    }
    // A new swapchain means a new target: this one is never resized.
    gpu_resize_render_target(t, 64, 64);
    EXPECT_TRUE(xr_test_logged(log, "gpu_resize_render_target: 'xr_view' is over XR swapchain images"));
    GpuTexture detached[1];
    EXPECT_EQ(gpu_render_target_detach(t, detached), 0);
    gpu_destroy_render_target(t);
    EXPECT_EQ(gpu_render_target_count(), before);
}

TEST_F(XrOpenxrGpu, render_target_without_depth_images_has_its_own) {
    init_with_swapchains(16, 16);
    GpuRenderTarget t =
        gpu_xr_make_render_target(colors.data(), 3, GPU_TEXTURE_FORMAT_RGBA8, nullptr, 0, GPU_DEPTH_FORMAT_D32_FLOAT);
    ASSERT_NE(t, 0u);
    // No depth images were passed, yet the target has a depth texture, so it made one for itself.
    EXPECT_NE(gpu_get_render_target_depth(t), 0u);
    gpu_begin_frame();
    gpu_xr_image_acquired(t, 2, 7);  // the depth index means nothing without depth images
    GpuPassDesc p = {};
    p.render_target = t;
    gpu_begin_pass(&p);
    gpu_end_pass();
    gpu_end_frame();
    gpu_destroy_render_target(t);
}

TEST_F(XrOpenxrGpu, render_target_refusals) {
    init_with_swapchains(16, 16);
    const u32 session_targets = gpu_render_target_count();  // the session's view target
    // Nine copies of one valid image, one more than the limit of eight, so only the count can be
    // the reason for the refusal.
    GpuXrImage nine[9];
    for (GpuXrImage& im : nine) im = colors[0];
    GpuXrImage tall = depths[1];
    // One row taller than the 16 of the colour images. Colour images are numbered first, 0 to 2,
    // and depth images follow from 3, so depths[1] is the "image 4" of the expected message.
    tall.height = 17;
    GpuXrImage depth_rows[3] = {depths[0], tall, depths[2]};
    GpuXrImage layered = colors[0];
    // One layer more than the device can render as views in a pass.
    layered.layers = gpu_max_view_count() + 1;
    struct Row {
        const char* name;
        const GpuXrImage* colors;
        u32 color_count;
        const GpuXrImage* depths;
        u32 depth_count;
        const char* line;  // null: refused without a message
    } table[] = {
        {"no colour images", colors.data(), 0, nullptr, 0, nullptr},
        {"no colour array", nullptr, 3, nullptr, 0, nullptr},
        {"nine colour images", nine, 9, nullptr, 0,
         "gpu_xr_make_render_target: 9 colour / 0 depth images (supported 1..8); refused"},
        {"depth count without images", colors.data(), 3, nullptr, 2,
         "gpu_xr_make_render_target: 3 colour / 2 depth images (supported 1..8); refused"},
        {"a depth image of another height", colors.data(), 3, depth_rows, 3,
         "gpu_xr_make_render_target: image 4 differs from the first colour image's shape; refused"},
        {"more layers than views", &layered, 1, nullptr, 0, "layers, the device renders"},
    };
    for (const Row& row : table) {
        // Cleared for each row so that a message from an earlier row can neither satisfy this one
        // nor spoil the check for silence.
        log.lines.clear();
        EXPECT_EQ(gpu_xr_make_render_target(row.colors, row.color_count, GPU_TEXTURE_FORMAT_RGBA8, row.depths,
                                            row.depth_count, GPU_DEPTH_FORMAT_D32_FLOAT),
                  0u)
            << row.name;
        if (row.line) {
            EXPECT_TRUE(xr_test_logged(log, row.line)) << row.name;
        } else {
            EXPECT_TRUE(log.lines.empty()) << row.name;
        }
    }
    // A refused call must leave no half-made target behind.
    EXPECT_EQ(gpu_render_target_count(), session_targets);

    GpuRenderTarget t = gpu_xr_make_render_target(colors.data(), 3, GPU_TEXTURE_FORMAT_RGBA8, depths.data(), 3,
                                                  GPU_DEPTH_FORMAT_D32_FLOAT);
    ASSERT_NE(t, 0u);
    gpu_begin_frame();
    GpuTexture before = gpu_get_render_target_color(t, 0);
    // Three images take indices 0 to 2, so 3 is the first one out of range.
    gpu_xr_image_acquired(t, 3, 0);
    EXPECT_TRUE(xr_test_logged(log, "gpu_xr_image_acquired: image 3 / 0 out of 3 / 3; refused"));
    gpu_xr_image_acquired(t + 1, 0, 0);
    EXPECT_TRUE(xr_test_logged(log, "gpu_xr_image_acquired: not an XR render target"));
    // Neither refused call may have switched the current image or left one pending.
    EXPECT_EQ(gpu_get_render_target_color(t, 0), before);
    EXPECT_FALSE(gpu_xr_images_pending());
    gpu_end_frame();
    gpu_destroy_render_target(t);

    EXPECT_FALSE(gpu_xr_density_maps_supported());
    EXPECT_FALSE(gpu_xr_density_offsets_supported());
    // The target is already destroyed by now; the expected messages speak of the backend and not
    // of the handle.
    EXPECT_EQ(gpu_xr_set_density_maps(t, nullptr, 0), 0u);
    EXPECT_TRUE(xr_test_logged(log, "gpu_xr_set_density_maps: fragment density maps are not offered by this backend"));
    gpu_xr_set_density_offsets(t, nullptr, 0);
    EXPECT_TRUE(
        xr_test_logged(log, "gpu_xr_set_density_offsets: fragment density maps are not offered by this backend"));
    EXPECT_EQ(gpu_render_target_density_map(t), 0u);
}

TEST_F(XrOpenxrGpu, binding_of_a_device_made_without_xr_is_all_zero) {
    init(false);
    GpuXrGraphicsBinding b = gpu_xr_graphics_binding();
    const GpuXrGraphicsBinding zero = {};
    EXPECT_EQ(memcmp(&b, &zero, sizeof b), 0);
    // The shape and count are acceptable and the handle is not a real image, so the refusal has to
    // come from the device having no XR binding, before the image is used.
    GpuXrImage image = {0, (void*)1, 16, 16, 1};
    EXPECT_EQ(gpu_xr_make_render_target(&image, 1, GPU_TEXTURE_FORMAT_RGBA8, nullptr, 0, GPU_DEPTH_FORMAT_D32_FLOAT),
              0u);
}

}  // namespace
