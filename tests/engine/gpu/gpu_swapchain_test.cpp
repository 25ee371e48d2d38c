// Presentation to a real X window (Xvfb) through lavapipe with the validation layer on: cleared
// frames read back from the swap-chain image and from the window itself, resizes, a window that
// changes size under the swap chain, vsync switches and frames that draw nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <string>
#include <vector>

#include "engine/gpu/internal/gpu_vulkan.h"
#include "gpu_test_shutdown.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_time.h"
#include "os/os_window.h"
#include "support/test_env.h"
#include "support/test_log_capture.h"
#include "support/test_x_display.h"

namespace {

struct Rgb {
    u8 r, g, b;
};

// A host-visible buffer that a frame copies the back buffer into.
struct Readback {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    u32 width = 0, height = 0;

    void make(u32 w, u32 h) {
        GpuDevice* d = gpu_vk_device();
        width = w;
        height = h;
        VkBufferCreateInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = (VkDeviceSize)w * h * 4;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        ASSERT_EQ(vkCreateBuffer(d->device, &bi, nullptr, &buffer), VK_SUCCESS);
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(d->device, buffer, &req);
        VkPhysicalDeviceMemoryProperties mp;
        vkGetPhysicalDeviceMemoryProperties(d->physical, &mp);
        VkMemoryAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.allocationSize = req.size;
        VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        ai.memoryTypeIndex = ~0u;
        for (u32 i = 0; i < mp.memoryTypeCount && ai.memoryTypeIndex == ~0u; i++)
            if ((req.memoryTypeBits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want)
                ai.memoryTypeIndex = i;
        ASSERT_EQ(vkAllocateMemory(d->device, &ai, nullptr, &memory), VK_SUCCESS);
        ASSERT_EQ(vkBindBufferMemory(d->device, buffer, memory, 0), VK_SUCCESS);
        ASSERT_EQ(vkMapMemory(d->device, memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
    }
    void release() {
        GpuDevice* d = gpu_vk_device();
        if (!d) return;
        if (buffer) vkDestroyBuffer(d->device, buffer, nullptr);
        if (memory) vkFreeMemory(d->device, memory, nullptr);
        buffer = VK_NULL_HANDLE;
        memory = VK_NULL_HANDLE;
    }
    // The pixel at (x, y) as RGB, read through the back buffer's byte order.
    Rgb at(u32 x, u32 y, VkFormat format) const {
        const u8* p = (const u8*)mapped + ((size_t)y * width + x) * 4;
        if (format == VK_FORMAT_B8G8R8A8_SRGB || format == VK_FORMAT_B8G8R8A8_UNORM) return {p[2], p[1], p[0]};
        return {p[0], p[1], p[2]};
    }
};

struct GpuSwapchainTest : ::testing::Test {
    ThreadContext ctx;
    TestXDisplay display;
    TestEnv validate{"QV_GPU_VALIDATE", "1"};
    TestEnv threads{"LP_NUM_THREADS", "2"};
    char message[512] = {};
    Readback readback;

    static GpuDevice* d() { return gpu_vk_device(); }

    void SetUp() override {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(1), 0);
        tctx_set(&ctx);
        ASSERT_TRUE(display.start());
        OsWindowDesc wd = {"gpu", 64, 48, 0};
        ASSERT_EQ(os_window_open(&wd), 1u);
        ASSERT_EQ(gpu_init(&window_desc()), 1u) << message;
    }
    GpuInitDesc desc = {};
    GpuInitDesc& window_desc() {
        desc = {};
        desc.window = (void*)(uintptr_t)os_window_id();
        desc.platform = os_window_native_connection();
        desc.width = 64;
        desc.height = 48;
        desc.vsync = 1;
        desc.error_text = message;
        desc.error_text_capacity = sizeof message;
        return desc;
    }
    void TearDown() override {
        gpu_wait_idle();
        readback.release();
        gpu_test_shutdown();
        os_window_close();
        tctx_set(nullptr);
        arena_destroy(ctx.temp[0]);
        arena_destroy(ctx.temp[1]);
    }

    // One frame that clears the window's back buffer to a colour and copies it into the readback.
    void clear_frame(f32 r, f32 g, f32 b) {
        gpu_begin_frame();
        ASSERT_TRUE(gpu_in_frame());
        GpuBackBuffer* bb = gpu_vk_acquire_back_buffer();
        ASSERT_NE(bb, nullptr);
        EXPECT_TRUE(gpu_frame_drew_swapchain());
        if (readback.width != bb->width || readback.height != bb->height) {
            gpu_wait_idle();
            readback.release();
            readback.make(bb->width, bb->height);
        }
        VkCommandBuffer cmd = gpu_vk_frame_cmd();
        GpuBarrierRecorder rec = {};
        gpu_barrier_image(&rec, bb->image, &bb->use, GPU_USE_COPY_DEST);
        gpu_barrier_flush(&rec, cmd);
        VkClearColorValue c = {{r, g, b, 1.0f}};
        VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cmd, bb->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &range);
        gpu_barrier_image(&rec, bb->image, &bb->use, GPU_USE_COPY_SOURCE);
        gpu_barrier_flush(&rec, cmd);
        VkBufferImageCopy region = {};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {bb->width, bb->height, 1};
        vkCmdCopyImageToBuffer(cmd, bb->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &region);
        VkMemoryBarrier2 host = {};
        host.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
        host.srcStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
        host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
        host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
        VkDependencyInfo dep = {};
        dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        dep.memoryBarrierCount = 1;
        dep.pMemoryBarriers = &host;
        vkCmdPipelineBarrier2(cmd, &dep);
        gpu_end_frame();
    }

    // The window's pixel at (x, y) as the X server holds it, waiting up to two seconds for the
    // presentation (which may run behind the frame fence) to show `want`.
    Rgb window_pixel(u32 x, u32 y, Rgb want) {
        xcb_connection_t* conn = (xcb_connection_t*)os_window_native_connection();
        Rgb got = {};
        u64 until = os_now_ns() + 2000000000ull;
        do {
            xcb_get_image_reply_t* img = xcb_get_image_reply(
                conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, os_window_id(), (i16)x, (i16)y, 1, 1, ~0u),
                nullptr);
            if (img && xcb_get_image_data_length(img) >= 3) {
                const u8* p = xcb_get_image_data(img);
                got = {p[2], p[1], p[0]};
            }
            free(img);
            if (got.r == want.r && got.g == want.g && got.b == want.b) break;
        } while (os_now_ns() < until);
        return got;
    }
};

// Encoded sRGB bytes of the linear levels the frames clear to.
struct ClearCase {
    f32 r, g, b;
    Rgb srgb;
};
const ClearCase clear_cases[] = {
    {1.0f, 0.0f, 0.0f, {255, 0, 0}},   {0.0f, 1.0f, 0.0f, {0, 255, 0}},           {0.0f, 0.0f, 1.0f, {0, 0, 255}},
    {1.0f, 0.5f, 0.0f, {255, 188, 0}}, {0.214f, 0.214f, 0.214f, {128, 128, 128}},
};

TEST_F(GpuSwapchainTest, ClearedFramesReachTheSwapchainAndTheWindow) {
    EXPECT_EQ(d()->headless, 0u);
    EXPECT_EQ(d()->present_mode, VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_GE(d()->back_buffer_count, 2u);
    EXPECT_TRUE(gpu_vsync_enabled());
    for (const ClearCase& c : clear_cases) {
        u64 index = gpu_get_frame_index();
        clear_frame(c.r, c.g, c.b);
        EXPECT_EQ(gpu_get_frame_index(), index + 1);
        gpu_wait_idle();
        for (u32 at : {0u, 47u * 64u + 63u}) {
            Rgb p = readback.at(at % 64, at / 64, d()->back_buffer_format);
            EXPECT_NEAR(p.r, c.srgb.r, 1) << c.r << "," << c.g << "," << c.b;
            EXPECT_NEAR(p.g, c.srgb.g, 1);
            EXPECT_NEAR(p.b, c.srgb.b, 1);
        }
        Rgb shown = window_pixel(10, 10, readback.at(10, 10, d()->back_buffer_format));
        Rgb copied = readback.at(10, 10, d()->back_buffer_format);
        EXPECT_EQ(shown.r, copied.r);
        EXPECT_EQ(shown.g, copied.g);
        EXPECT_EQ(shown.b, copied.b);
    }
    EXPECT_FALSE(gpu_device_lost());
}

// The window's images hold BGRA: the copy into an RGBA texture keeps the colours.
TEST_F(GpuSwapchainTest, SwapchainCopyIntoAnRgbaTextureKeepsTheColours) {
    GpuTexture t = gpu_make_texture_rgba8(64, 48, nullptr, 1);
    ASSERT_NE(t, 0u);
    for (const ClearCase& c : clear_cases) {
        gpu_copy_swapchain_to_texture(t);
        clear_frame(c.r, c.g, c.b);
        gpu_wait_idle();
        u8 got[64 * 48 * 4];
        ASSERT_EQ(gpu_read_texture(t, 0, 0, got, sizeof got), 1u);
        for (u32 at : {0u, 47u * 64u + 63u}) {
            EXPECT_NEAR(got[at * 4], c.srgb.r, 1) << c.r << "," << c.g << "," << c.b;
            EXPECT_NEAR(got[at * 4 + 1], c.srgb.g, 1);
            EXPECT_NEAR(got[at * 4 + 2], c.srgb.b, 1);
        }
    }
    gpu_destroy_texture(t);
}

// The window's images are made copy sources, so a region of the frame drawn so far can be
// copied between passes (what a backdrop filter reads).
TEST_F(GpuSwapchainTest, RegionsOfTheWindowsImageCopyBetweenPasses) {
    EXPECT_TRUE(d()->swapchain_copyable);
    GpuTexture copy = gpu_make_target_copy_texture(0, 64, 48);
    ASSERT_NE(copy, 0u);
    gpu_begin_frame();
    GpuPassDesc p = {};
    p.clear_color[0] = 1.0f;
    p.clear_color[3] = 1.0f;
    gpu_begin_pass(&p);
    gpu_end_pass();
    EXPECT_EQ(gpu_copy_target_region(copy, 0, 8, 8, 16, 16), 1);
    gpu_end_frame();
    gpu_wait_idle();
    u8 got[64 * 48 * 4];
    ASSERT_EQ(gpu_read_texture(copy, 0, 0, got, sizeof got), 1u);
    const u8* inside = &got[(10 * 64 + 10) * 4];
    EXPECT_EQ(inside[0] + inside[2], 255) << "red, in whichever order the window's format keeps it";
    EXPECT_EQ(inside[1], 0);
    gpu_destroy_texture(copy);
    EXPECT_FALSE(gpu_device_lost());
}

TEST_F(GpuSwapchainTest, ResizeMakesTheSwapchainAtTheNewSize) {
    clear_frame(1, 0, 0);
    struct {
        u32 w, h;
    } sizes[] = {{96, 64}, {40, 30}, {40, 30}};
    for (auto& s : sizes) {
        os_window_resize(s.w, s.h);
        os_window_sync();
        gpu_resize_swapchain(s.w, s.h);
        EXPECT_EQ(d()->width, s.w);
        EXPECT_EQ(d()->height, s.h);
        ASSERT_GT(d()->back_buffer_count, 0u);
        EXPECT_EQ(d()->back_buffers[0].width, s.w);
        EXPECT_EQ(d()->back_buffers[0].height, s.h);
        clear_frame(0, 0, 1);
        gpu_wait_idle();
        Rgb p = readback.at(s.w - 1, s.h - 1, d()->back_buffer_format);
        EXPECT_EQ(p.b, 255) << s.w;
    }
    // Zero sizes change nothing.
    gpu_resize_swapchain(0, 30);
    gpu_resize_swapchain(40, 0);
    EXPECT_EQ(d()->width, 40u);
    EXPECT_FALSE(gpu_device_lost());
}

// A resize asked after the frame took its image is made once the frame has presented it.
TEST_F(GpuSwapchainTest, ResizeInsideAFrameWaitsForItsPresent) {
    clear_frame(1, 0, 0);
    gpu_begin_frame();
    GpuBackBuffer* bb = gpu_vk_acquire_back_buffer();
    ASSERT_NE(bb, nullptr);
    VkImage drawn = bb->image;
    os_window_resize(96, 64);
    os_window_sync();
    gpu_resize_swapchain(96, 64);
    EXPECT_EQ(d()->back_buffers[d()->back_buffer_index].image, drawn);
    GpuBarrierRecorder rec = {};
    gpu_barrier_image(&rec, drawn, &bb->use, GPU_USE_COPY_DEST);
    gpu_barrier_flush(&rec, gpu_vk_frame_cmd());
    VkClearColorValue c = {{0.0f, 1.0f, 0.0f, 1.0f}};
    VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(gpu_vk_frame_cmd(), drawn, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &range);
    gpu_end_frame();
    EXPECT_EQ(d()->width, 96u);
    EXPECT_EQ(d()->back_buffers[0].width, 96u);
    clear_frame(0, 0, 1);
    gpu_wait_idle();
    EXPECT_EQ(readback.at(95, 63, d()->back_buffer_format).b, 255);
    EXPECT_FALSE(gpu_device_lost());
}

TEST_F(GpuSwapchainTest, WindowResizedUnderTheSwapchainIsFollowed) {
    clear_frame(0, 1, 0);
    os_window_resize(80, 56);
    os_window_sync();
    // The driver reports the old swap chain out of date or suboptimal once the server's configure
    // reaches it (a few frames, more on a loaded machine); the swap chain is then made again at the
    // window's size, without a resize call.
    u64 start = os_now_ns();
    while ((d()->width != 80 || d()->height != 56) && os_ns_to_ms(os_ns_elapsed(os_now_ns(), start)) < 5000)
        clear_frame(0, 1, 0);
    clear_frame(0, 1, 0);
    gpu_wait_idle();
    EXPECT_EQ(d()->back_buffers[d()->back_buffer_index].width, 80u);
    EXPECT_EQ(d()->width, 80u);
    EXPECT_EQ(d()->height, 56u);
    EXPECT_EQ(readback.at(79, 55, d()->back_buffer_format).g, 255);
    EXPECT_FALSE(gpu_device_lost());
}

TEST_F(GpuSwapchainTest, VsyncAndImmediateChooseThePresentMode) {
    // yield: an XR session paces the frames; the window's vsync setting stands and comes back.
    struct {
        u32 vsync, immediate, yield;
        u32 fifo;  // 1: FIFO expected, 0: IMMEDIATE or MAILBOX
    } cases[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {1, 1, 0, 0}, {1, 0, 0, 1}, {0, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 0, 1}};
    for (auto& c : cases) {
        EXPECT_EQ(gpu_set_vsync(c.vsync), 1u);
        gpu_swapchain_immediate(c.immediate);
        gpu_set_vsync_yield(c.yield);
        clear_frame(0.5f, 0.5f, 0.5f);
        VkPresentModeKHR m = d()->present_mode;
        if (c.fifo)
            EXPECT_EQ(m, VK_PRESENT_MODE_FIFO_KHR) << c.vsync << c.immediate << c.yield;
        else
            EXPECT_TRUE(m == VK_PRESENT_MODE_IMMEDIATE_KHR || m == VK_PRESENT_MODE_MAILBOX_KHR) << m;
        EXPECT_EQ(gpu_vsync_enabled(), c.vsync) << "yielding leaves the setting as it was";
    }
    gpu_set_vsync_yield(0);
    EXPECT_EQ(gpu_set_present_interval(9), 1u);
    EXPECT_EQ(d()->present_interval, 4u);
    EXPECT_EQ(gpu_set_present_interval(0), 1u);
    EXPECT_EQ(d()->present_interval, 1u);
    gpu_set_vsync(0);
    EXPECT_EQ(gpu_set_present_interval(2), 0u);
    EXPECT_EQ(d()->present_interval, 1u);
    EXPECT_EQ(gpu_present_measured_interval(), 0u);
}

TEST_F(GpuSwapchainTest, FailedStepReportsToTheLogAndTheCallersBuffer) {
    gpu_test_shutdown();
    const std::string tail = "\nVulkan setup failed at vkCreateSwapchainKHR: VK_ERROR_SURFACE_LOST_KHR";
    GpuAdapterInfo adapter = {};
    for (u32 capacity : {512u, 1u, 0u}) {
        memset(message, 'x', sizeof message);
        GpuInitDesc& d = window_desc();
        d.simulate_present_unavailable = 1;
        d.error_text_capacity = capacity;
        if (!capacity) d.error_text = nullptr;
        TestLogCapture log;
        ASSERT_EQ(gpu_init(&d), 0u);
        EXPECT_FALSE(gpu_has_device());
        gpu_adapter_info(&adapter);
        EXPECT_EQ(adapter.backend[0], 0) << "no device, no description";
        if (capacity == 512) {
            std::string got(message);
            EXPECT_EQ(got.rfind("GPU: llvmpipe", 0), 0u) << got;
            ASSERT_GT(got.size(), tail.size());
            EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got;
        } else {
            // A buffer of one byte takes only the terminator; a missing one is left alone.
            EXPECT_EQ(message[0], capacity ? 0 : 'x');
            EXPECT_EQ(message[1], 'x');
        }
        bool logged = false;
        for (auto& l : log.lines)
            logged |= l.message ==
                      "vulkan: gpu_init: vkCreateSwapchainKHR failed: VK_ERROR_SURFACE_LOST_KHR (0xc4653600) -- the "
                      "window cannot present right now (another app holds the display exclusively, the session is "
                      "locked or remote, or the window is gone); no device";
        EXPECT_TRUE(logged);
    }
    ASSERT_EQ(gpu_init(&window_desc()), 1u) << message;
}

// A frame whose submit fails still hands its image back: the present gets its semaphore signaled
// (before, it waited for a signal that never came and the program hung there).
TEST_F(GpuSwapchainTest, FailedSubmitStillPresentsAndLaterFramesReachTheWindow) {
    // Every image is presented once first, so the lost frame's image keeps the layout its present left.
    for (u32 i = 0; i <= d()->back_buffer_count; i++) clear_frame(1, 1, 1);
    gpu_wait_idle();
    u64 index = gpu_get_frame_index(), presents = gpu_swapchain_present_count();
    gpu_vk_debug_fail_next_submit(VK_ERROR_OUT_OF_DEVICE_MEMORY);
    clear_frame(0, 0, 1);
    clear_frame(1, 0, 0);
    gpu_wait_idle();
    EXPECT_FALSE(gpu_device_lost()) << gpu_device_lost_reason();
    EXPECT_EQ(gpu_get_frame_index(), index + 2);
    EXPECT_EQ(gpu_swapchain_present_count(), presents + 2);
    Rgb copied = readback.at(10, 10, d()->back_buffer_format);
    EXPECT_EQ(copied.r, 255);
    EXPECT_EQ(copied.b, 0);
    Rgb shown = window_pixel(10, 10, copied);
    EXPECT_EQ(shown.r, 255);
    EXPECT_EQ(shown.b, 0);
}

TEST_F(GpuSwapchainTest, FrameThatDrawsNothingIsNotPresented) {
    clear_frame(1, 1, 1);
    u32 image = d()->back_buffer_index;
    for (u32 i = 0; i < 4; i++) {
        u64 index = gpu_get_frame_index();
        gpu_begin_frame();
        EXPECT_FALSE(gpu_frame_drew_swapchain());
        gpu_end_frame();
        EXPECT_EQ(gpu_get_frame_index(), index + 1);
        EXPECT_EQ(d()->back_buffer_index, image);
    }
    clear_frame(0, 0, 0);
    gpu_wait_idle();
    EXPECT_FALSE(gpu_device_lost());
}

// Frames may be skipped only while the window shows the last frame's picture as it is: after a
// frame that presented, not after one that presented nothing or while the swap chain must change.
TEST_F(GpuSwapchainTest, PictureSettlesOnlyAfterAFramePresentedAsItIs) {
    clear_frame(1, 0, 0);
    EXPECT_EQ(gpu_picture_settled(), 1u);
    gpu_begin_frame();
    EXPECT_EQ(gpu_picture_settled(), 0u) << "a frame under way has presented nothing yet";
    gpu_end_frame();
    EXPECT_EQ(gpu_picture_settled(), 0u) << "a frame that drew nothing presented nothing";
    clear_frame(0, 1, 0);
    EXPECT_EQ(gpu_picture_settled(), 1u);
    EXPECT_EQ(gpu_set_vsync(0), 1u);
    EXPECT_EQ(gpu_picture_settled(), 0u) << "another present mode makes the swap chain again";
    clear_frame(0, 0, 1);
    EXPECT_EQ(gpu_picture_settled(), 1u);
    gpu_set_vsync(1);
    clear_frame(0, 0, 1);
    EXPECT_FALSE(gpu_device_lost());
}
// The frame's capture and copy read the window's image only from a swap chain made with
// transfer-source use; without it both are refused with why, and nothing is read or written.
TEST_F(GpuSwapchainTest, CaptureAndCopyOfTheWindowNeedASwapChainThatCopies) {
    ASSERT_TRUE(d()->swapchain_copyable);
    GpuTexture t = gpu_make_texture_rgba8(64, 48, nullptr, 1);
    GpuTexture direct = gpu_make_texture_rgba8(64, 48, nullptr, 1);
    ASSERT_NE(t, 0u);
    ASSERT_NE(direct, 0u);
    std::vector<u8> got(64 * 48 * 4), copied(64 * 48 * 4);
    const u8 blue[4] = {0, 0, 255, 255};
    for (u32 copyable : {1u, 0u}) {
        SCOPED_TRACE(copyable);
        d()->swapchain_copyable = copyable;
        TestLogCapture log;
        gpu_queue_swapchain_read();
        gpu_queue_swapchain_copy(t);
        gpu_copy_swapchain_to_texture(direct);
        // The refused frame is red: the textures keep the blue of the frame copied before.
        clear_frame(copyable ? 0.0f : 1.0f, 0.0f, copyable ? 1.0f : 0.0f);
        gpu_wait_idle();
        u32 w = 0, h = 0;
        EXPECT_EQ(gpu_read_swapchain(got.data(), got.size(), &w, &h), copyable);
        for (GpuTexture held : {t, direct}) {
            ASSERT_EQ(gpu_read_texture(held, 0, 0, copied.data(), (u32)copied.size()), 1u);
            EXPECT_EQ(memcmp(copied.data(), blue, 4), 0);
        }
        if (copyable) {
            EXPECT_EQ(w, 64u);
            EXPECT_EQ(h, 48u);
            EXPECT_EQ(memcmp(got.data(), blue, 4), 0);
            continue;
        }
        u32 refused = 0;
        for (const auto& l : log.lines)
            refused += l.message.find("the window's swap chain cannot be a copy source") != std::string::npos;
        EXPECT_EQ(refused, 3u);
    }
    d()->swapchain_copyable = 1;
    gpu_destroy_texture(direct);
    gpu_destroy_texture(t);
}

}  // namespace
