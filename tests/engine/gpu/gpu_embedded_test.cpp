// An embedded run on Xvfb through lavapipe with the validation layer: the test plays the editor
// with a view window of its own, the game's window is made inside it, and the swap chain's
// placement and reserve move, size and grow that child window (its geometry read by xwininfo).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <xcb/xcb.h>

#include <string>

#include "engine/gpu/internal/gpu_vulkan.h"
#include "gpu_test_shutdown.h"
#include "os/os_window.h"
#include "support/test_env.h"
#include "support/test_main_thread.h"
#include "support/test_x_display.h"

namespace {

// The child's geometry inside `parent` as xwininfo lists it: width, height, x, y; zeros when
// there is no single child.
void embedded_child_geometry(u32 parent, i32 out[4]) {
    out[0] = out[1] = out[2] = out[3] = 0;
    std::string cmd = "xwininfo -children -id " + std::to_string(parent);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    u32 found = 0;
    while (fgets(line, sizeof line, p)) {
        // "     0x200003 "qv": ()  100x80+20+30  +20+30"
        const char* at = strstr(line, "0x");
        const char* geo = strstr(line, ")  ");
        if (!at || !geo) continue;
        if (sscanf(geo + 3, "%dx%d+%d+%d", &out[0], &out[1], &out[2], &out[3]) == 4) found++;
    }
    pclose(p);
    EXPECT_EQ(found, 1u);
}

struct GpuEmbedded : ::testing::Test {
    TestMainThread main_thread;
    TestXDisplay display;
    TestEnv validate{"QV_GPU_VALIDATE", "1"};
    TestEnv threads{"LP_NUM_THREADS", "2"};
    xcb_connection_t* editor = nullptr;
    xcb_window_t view = 0;
    char message[512] = {};

    void SetUp() override {
        ASSERT_TRUE(display.start());
        editor = xcb_connect(nullptr, nullptr);
        ASSERT_FALSE(xcb_connection_has_error(editor));
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(editor)).data;
        view = xcb_generate_id(editor);
        xcb_create_window(editor, XCB_COPY_FROM_PARENT, view, screen->root, 0, 0, 640, 480, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(editor, view);
        free(xcb_get_input_focus_reply(editor, xcb_get_input_focus(editor), nullptr));
        OsWindowDesc wd = {"qv", 160, 120, 0, view};
        ASSERT_EQ(os_window_open(&wd), 1u);
        GpuInitDesc desc = {};
        desc.window = (void*)(uintptr_t)os_window_id();
        desc.platform = os_window_native_connection();
        desc.composition_surface = (void*)(uintptr_t)view;
        desc.width = 160;
        desc.height = 120;
        desc.vsync = 1;
        desc.error_text = message;
        desc.error_text_capacity = sizeof message;
        ASSERT_EQ(gpu_init(&desc), 1u) << message;
    }
    void TearDown() override {
        gpu_wait_idle();
        gpu_test_shutdown();
        os_window_close();
        if (editor) xcb_disconnect(editor);
    }
    // A frame that clears the window's image, so that it is presented.
    void presented_frame() {
        gpu_begin_frame();
        ASSERT_TRUE(gpu_in_frame());
        GpuBackBuffer* bb = gpu_vk_acquire_back_buffer();
        ASSERT_NE(bb, nullptr);
        VkCommandBuffer cmd = gpu_vk_frame_cmd();
        GpuBarrierRecorder rec = {};
        gpu_barrier_image(&rec, bb->image, &bb->use, GPU_USE_COPY_DEST);
        gpu_barrier_flush(&rec, cmd);
        VkClearColorValue c = {{0.0f, 0.5f, 1.0f, 1.0f}};
        VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cmd, bb->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &range);
        gpu_end_frame();
    }
};

TEST_F(GpuEmbedded, PlacementMovesAndSizesTheChildAtTheNextPresent) {
    GpuDevice* d = gpu_vk_device();
    ASSERT_TRUE(d->embedded.on);
    EXPECT_NE(gpu_native_swapchain(), nullptr);
    EXPECT_EQ(d->embedded.reserve_width, 160u);
    gpu_swapchain_place_embedded(20, 30, 100, 80);
    i32 g[4];
    embedded_child_geometry(view, g);
    EXPECT_EQ(g[0], 160);  // nothing moves before a present
    EXPECT_EQ(g[2], 0);
    presented_frame();
    embedded_child_geometry(view, g);
    EXPECT_EQ(g[0], 100);
    EXPECT_EQ(g[1], 80);
    EXPECT_EQ(g[2], 20);
    EXPECT_EQ(g[3], 30);
    // Width and height 0 take the device's size.
    gpu_swapchain_place_embedded(5, 6, 0, 0);
    presented_frame();
    embedded_child_geometry(view, g);
    EXPECT_EQ(g[0], 160);
    EXPECT_EQ(g[1], 120);
    EXPECT_EQ(g[2], 5);
    EXPECT_EQ(g[3], 6);
    presented_frame();  // the swap chain follows the window again
    EXPECT_FALSE(gpu_device_lost());
}

TEST_F(GpuEmbedded, TheReserveGrowsTheImagesAndResizesWithinItKeepThem) {
    GpuDevice* d = gpu_vk_device();
    gpu_swapchain_reserve_embedded(100, 100);  // within the reserve: nothing
    EXPECT_EQ(d->back_buffers[0].width, 160u);
    gpu_swapchain_reserve_embedded(320, 100);
    EXPECT_EQ(d->embedded.reserve_width, 320u);
    EXPECT_EQ(d->embedded.reserve_height, 120u);  // the larger of each pair
    EXPECT_EQ(d->back_buffers[0].width, 320u);
    EXPECT_EQ(d->back_buffers[0].height, 120u);
    EXPECT_EQ(d->depth.width, 320u);
    // A resize within the reserve changes only the logical size; the placement follows.
    gpu_resize_swapchain(200, 100);
    EXPECT_EQ(d->width, 200u);
    EXPECT_EQ(d->back_buffers[0].width, 320u);
    presented_frame();
    i32 g[4];
    embedded_child_geometry(view, g);
    EXPECT_EQ(g[0], 200);
    EXPECT_EQ(g[1], 100);
    presented_frame();
    EXPECT_FALSE(gpu_device_lost());
}

}  // namespace
