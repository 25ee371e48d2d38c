// The Vulkan device on a real driver (lavapipe in CI) with the validation layer on: creation,
// frames with clears, the deadline loss path, shutdown, the use table and the queries.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/internal/gpu_res.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline.h"
#include "gpu_test_shutdown.h"
#include "gpu_test_thread.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "support/test_env.h"
#include "support/test_log_capture.h"

namespace {

// Fixture for the tests that need a device. No device is made up front: each test calls make, or
// gpu_init with its own description, so it can change the environment or the capacities first. The
// members are built before the test body and destroyed after TearDown, so the environment values
// cover creation and shutdown alike.
struct GpuDeviceTest : ::testing::Test {
    TestMainThread main_thread;
    // ValidateSettingChoosesTheLayer lays its own TestEnv over this value for each of its cases;
    // the other tests that make a device run with "1".
    TestEnv env{"QV_GPU_VALIDATE", "1"};
    // LP_NUM_THREADS is Mesa's setting for the software rasterizer's worker threads. The driver
    // reads it for itself, so it has to be in the environment before the device is created.
    TestEnv threads{"LP_NUM_THREADS", "2"};
    // gpu_init writes its error text here, and it stays empty when creation succeeds. The
    // assertions on make print it, so a refusal shows its reason in the test's output.
    char message[512] = {};
    // Read only in TearDown, so a test may clear it at any point. It is cleared where validation
    // messages are raised on purpose, and where gpu_test_shutdown has already run for every device
    // the test made.
    u32 check_validation = 1;

    // The description starts zeroed, so the fields left unset here, the capacities among them,
    // take their defaults. Returns gpu_init's result: 1 with a device, 0 when it was refused.
    u32 make(u32 width = 64, u32 height = 32) {
        GpuInitDesc desc = {};
        desc.offscreen = 1;
        desc.width = width;
        desc.height = height;
        desc.error_text = message;
        desc.error_text_capacity = sizeof message;
        return gpu_init(&desc);
    }
    // GoogleTest runs this after a fatal assertion too, so a failed test still releases its
    // device. Some tests shut down themselves, and then this is a second shutdown with no device
    // left, which has to be harmless.
    void TearDown() override {
        if (check_validation)
            gpu_test_shutdown();
        else
            gpu_shutdown();
    }
    // One frame that clears the back buffer to a grey level through the barrier recorder.
    void clear_frame(f32 level) {
        gpu_begin_frame();
        // A failed ASSERT leaves only this helper, not the test that called it, so callers go on
        // to their own checks after a frame that did not open.
        ASSERT_TRUE(gpu_in_frame());
        VkCommandBuffer cmd = gpu_vk_frame_cmd();
        GpuBackBuffer* b = gpu_vk_back_buffer();
        ASSERT_NE(b, nullptr);
        GpuBarrierRecorder rec = {};
        // The recorder reads the image's last use from b->use and updates it. The result 1 means a
        // transition was recorded, and it must be flushed before the clear, because the clear
        // names the layout TRANSFER_DST_OPTIMAL that this barrier brings about.
        EXPECT_EQ(gpu_barrier_image(&rec, b->image, &b->use, GPU_USE_COPY_DEST), 1u);
        gpu_barrier_flush(&rec, cmd);
        VkClearColorValue c = {{level, level, level, 1.0f}};
        VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cmd, b->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &range);
        // The tracked use is COPY_DEST at this point, so this counts as a real change. The barrier
        // orders the clear's write before later transfer reads of the image.
        EXPECT_EQ(gpu_barrier_image(&rec, b->image, &b->use, GPU_USE_COPY_SOURCE), 1u);
        gpu_barrier_flush(&rec, cmd);
        // The clear was recorded straight through Vulkan, so the frame is marked as drawn by hand.
        // A frame that draws nothing keeps its back buffer instead of moving to the next one, as
        // FramesClearAndCycleSlotsAndBackBuffers checks.
        gpu_vk_mark_back_buffer_drawn();
        gpu_end_frame();
    }
};

TEST_F(GpuDeviceTest, OffscreenDeviceDescribesItsAdapter) {
    // Not initialised here, so the comparison with the zeroed struct passes only if the query
    // itself fills in every byte, even with no device made.
    GpuAdapterInfo before;
    gpu_adapter_info(&before);
    GpuAdapterInfo zero = {};
    EXPECT_EQ(memcmp(&before, &zero, sizeof zero), 0);
    ASSERT_EQ(make(), 1u) << message;
    EXPECT_STREQ(message, "");
    GpuAdapterInfo a;
    gpu_adapter_info(&a);
    EXPECT_STREQ(a.backend, "vulkan");
    EXPECT_EQ(a.backend_id, GPU_BACKEND_VULKAN);
    EXPECT_NE(a.name[0], 0);
    EXPECT_NE(a.kind, (u32)GPU_ADAPTER_NONE);
    EXPECT_NE(a.driver_version[0], 0);
    EXPECT_EQ(gpu_max_frames_in_flight(), 3u);
    EXPECT_EQ(gpu_get_frame_index(), 1u);
    // lavapipe: 4 samples for 11-11-10 colour and 32-bit depth, four views (multiview).
    EXPECT_EQ(gpu_supported_sample_count_mask(), 1u | 4u);
    EXPECT_EQ(gpu_max_view_count(), 4u);
    EXPECT_TRUE(gpu_supports_pass_resolve());
    EXPECT_GT(gpu_max_buffer_size(0), 0u);
    // lavapipe filters its 16- and 32-bit depth formats; a value past the enumeration is no format.
    EXPECT_EQ(gpu_depth_format_filterable(GPU_DEPTH_FORMAT_D16_UNORM), 1u);
    EXPECT_EQ(gpu_depth_format_filterable(GPU_DEPTH_FORMAT_D32_FLOAT), 1u);
    EXPECT_EQ(gpu_depth_format_filterable(GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT + 1), 0u);
    EXPECT_NE(gpu_vk_back_buffer(), nullptr);
    // Without a window there is nothing to present: vsync and its interval are refused.
    EXPECT_EQ(gpu_set_vsync(1), 0u);
    EXPECT_FALSE(gpu_vsync_enabled());
    EXPECT_EQ(gpu_set_present_interval(2), 0u);
}

TEST_F(GpuDeviceTest, FramesClearAndCycleSlotsAndBackBuffers) {
    ASSERT_EQ(make(), 1u) << message;
    // The slot advances modulo 3 under either limit: allowing one frame in flight changes how long
    // the CPU waits, not how many slots there are. Seven frames go round more than twice; from
    // slot 0 they lead to 1, 2, 0, 1, 2, 0, 1.
    for (u32 frames_in_flight : {3u, 1u}) {
        gpu_set_max_frames_in_flight(frames_in_flight);
        for (u32 i = 0; i < 7; i++) {
            u64 index = gpu_get_frame_index();
            u32 slot = gpu_get_frame_slot();
            GpuBackBuffer* b = gpu_vk_back_buffer();
            clear_frame((f32)i / 7.0f);
            EXPECT_EQ(gpu_get_frame_index(), index + 1);
            EXPECT_EQ(gpu_get_frame_slot(), (slot + 1) % 3);
            EXPECT_NE(gpu_vk_back_buffer(), b);
        }
    }
    // A frame that draws nothing keeps the back buffer but still advances.
    GpuBackBuffer* b = gpu_vk_back_buffer();
    gpu_begin_frame();
    gpu_end_frame();
    EXPECT_EQ(gpu_vk_back_buffer(), b);
    gpu_wait_idle();
    EXPECT_FALSE(gpu_device_lost());
    // The loop above left the limit at 1, so reading 3 after asking for 0 shows that a value
    // outside 1 to 3 sets the limit to 3 and is not merely ignored.
    for (u32 v : {0u, 4u, 7u}) {
        gpu_set_max_frames_in_flight(v);
        EXPECT_EQ(gpu_max_frames_in_flight(), 3u) << v;
    }
}

TEST_F(GpuDeviceTest, ResizeRemakesBackBuffersAndIgnoresNoOps) {
    ASSERT_EQ(make(), 1u) << message;
    clear_frame(0.5f);
    // A size with a zero side and the size already in use are the two requests that change
    // nothing; only the third call remakes the back buffers. The frame drawn afterwards shows that
    // the new images can be recorded into from their first use.
    gpu_resize_swapchain(0, 20);
    gpu_resize_swapchain(64, 32);
    gpu_resize_swapchain(128, 96);
    EXPECT_EQ(gpu_vk_device()->width, 128u);
    EXPECT_EQ(gpu_vk_device()->height, 96u);
    clear_frame(0.25f);
    gpu_wait_idle();
}

// A resize asked while a frame records into the back buffers waits for the frame's end: the
// frame's commands still name the old images.
TEST_F(GpuDeviceTest, ResizeInsideAFrameTakesEffectAtTheFramesEnd) {
    ASSERT_EQ(make(), 1u) << message;
    clear_frame(0.5f);
    gpu_begin_frame();
    ASSERT_TRUE(gpu_in_frame());
    GpuBackBuffer* b = gpu_vk_acquire_back_buffer();
    ASSERT_NE(b, nullptr);
    // The image handle is saved, not just the struct's pointer, so that the check after the resize
    // call can tell whether the back buffer was remade in place.
    VkImage drawn = b->image;
    VkCommandBuffer cmd = gpu_vk_frame_cmd();
    GpuBarrierRecorder rec = {};
    gpu_barrier_image(&rec, b->image, &b->use, GPU_USE_COPY_DEST);
    gpu_barrier_flush(&rec, cmd);
    // The call sits between two commands that name the image: the barrier is already recorded and
    // the clear comes after. If the resize took effect here, the clear and the submitted frame
    // would refer to a destroyed image, so the device must still report width 64 until
    // gpu_end_frame.
    gpu_resize_swapchain(128, 96);
    EXPECT_EQ(gpu_vk_back_buffer()->image, drawn);
    EXPECT_EQ(gpu_vk_device()->width, 64u);
    VkClearColorValue c = {{1.0f, 1.0f, 1.0f, 1.0f}};
    VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, drawn, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &range);
    gpu_end_frame();
    EXPECT_EQ(gpu_vk_device()->width, 128u);
    EXPECT_EQ(gpu_vk_device()->height, 96u);
    EXPECT_EQ(gpu_vk_back_buffer()->width, 128u);
    clear_frame(0.25f);
    gpu_wait_idle();
    EXPECT_FALSE(gpu_device_lost());
}

// A target of two views (a headset's eyes) reads back the view the region names: each view is
// cleared to its own colour, and the read of view 1 gives view 1's.
TEST_F(GpuDeviceTest, RenderTargetReadTakesTheViewItsRegionNames) {
    ASSERT_EQ(make(), 1u) << message;
    GpuRenderTargetDesc rd = {};
    rd.label = "two views";
    rd.width = 4;
    rd.height = 2;
    rd.view_count = 2;
    GpuRenderTarget rt = gpu_make_render_target(&rd);
    ASSERT_NE(rt, 0u);
    GpuVkTexture* t = gpu_vk_texture(gpu_get_render_target_color(rt, 0));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->layers, 2u);
    const VkClearColorValue colours[2] = {{{1.0f, 0.0f, 0.0f, 1.0f}}, {{0.0f, 1.0f, 0.0f, 1.0f}}};
    const u8 want[2][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}};
    // Both layers are cleared in each pass, but only one is read. A read that ignored the view and
    // took layer 0 would pass the first time and give red in place of green the second time.
    for (u32 view = 0; view < 2; view++) {
        SCOPED_TRACE(view);
        gpu_begin_frame();
        VkCommandBuffer cmd = gpu_vk_frame_cmd();
        for (u32 layer = 0; layer < 2; layer++) {
            gpu_vk_texture_range_transition(t, 0, 1, layer, 1, GPU_USE_COPY_DEST);
            VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, layer, 1};
            vkCmdClearColorImage(cmd, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colours[layer], 1, &range);
        }
        // The last field picks the view. With the other four at zero the read covers the whole
        // target: 4 x 2 pixels of 4 bytes, the 32 bytes that got holds.
        GpuReadRegion region = {0, 0, 0, 0, view};
        gpu_queue_render_target_read(rt, &region);
        gpu_end_frame();
        gpu_wait_idle();
        std::vector<u8> got(4 * 2 * 4);
        ASSERT_EQ(gpu_get_render_target_read(rt, got.data(), nullptr, nullptr), 1u);
        for (u32 i = 0; i < 8; i++) EXPECT_EQ(memcmp(&got[i * 4], want[view], 4), 0) << "pixel " << i;
    }
    TestLogCapture log;
    gpu_begin_frame();
    // Views count from 0, so 2 is the first index past a target of two. The refusal must be the
    // last line logged even after gpu_end_frame, which shows that the frame closes with nothing
    // more to report.
    GpuReadRegion past = {0, 0, 0, 0, 2};
    gpu_queue_render_target_read(rt, &past);
    gpu_end_frame();
    EXPECT_EQ(log.last(), "gpu_queue_render_target_read: layer 2 out of range (views=2)");
    gpu_destroy_render_target(rt);
    gpu_wait_idle();
    EXPECT_FALSE(gpu_device_lost());
}

TEST_F(GpuDeviceTest, MissedFenceDeadlineLosesTheDeviceUntilReset) {
    ASSERT_EQ(make(), 1u) << message;
    clear_frame(1.0f);
    TestLogCapture log;
    gpu_debug_set_wait_deadline(20);
    // The frames submitted here come nowhere near this fence value, so the wait can end only by
    // running into the short deadline set above.
    gpu_debug_wait_frame_fence(1048576);
    ASSERT_TRUE(gpu_device_lost());
    EXPECT_STREQ(gpu_device_lost_reason(), "frame fence wait deadline exceeded");
    u32 lines = 0;
    for (auto& l : log.lines)
        if (l.message == "vulkan: device lost: frame fence wait deadline exceeded. halting gpu submission.") lines++;
    // Exactly one line: the loss is reported when it happens and not again by the calls that later
    // find the device lost.
    EXPECT_EQ(lines, 1u);
    // A lost device never begins a frame, and a second cause changes nothing.
    u64 index = gpu_get_frame_index();
    gpu_begin_frame();
    EXPECT_FALSE(gpu_in_frame());
    gpu_end_frame();
    // The refused begin opened no frame, so the matching end has nothing to submit and the frame
    // number does not move.
    EXPECT_EQ(gpu_get_frame_index(), index);
    // The first cause is the one kept. Removing the device after the deadline loss must not
    // replace the recorded reason, which would hide what went wrong first.
    gpu_debug_remove_device();
    EXPECT_STREQ(gpu_device_lost_reason(), "frame fence wait deadline exceeded");
    EXPECT_EQ(gpu_set_present_interval(2), 0u);
    gpu_debug_reset();
    EXPECT_FALSE(gpu_device_lost());
    EXPECT_STREQ(gpu_device_lost_reason(), "");
    clear_frame(0.0f);
    // The reset keeps the frame numbering: the count goes on from where the loss stopped it and
    // does not start again at 1.
    EXPECT_EQ(gpu_get_frame_index(), index + 1);
    // Shutdown of a lost device releases everything, with no second loss.
    gpu_debug_set_wait_deadline(20);
    gpu_debug_wait_frame_fence(1048576);
    ASSERT_TRUE(gpu_device_lost());
    // The log already holds the lines of the two losses above, so only the lines added from here
    // on, by the shutdown, are searched for a further loss or a validation message.
    size_t seen = log.lines.size();
    gpu_shutdown();
    for (size_t i = seen; i < log.lines.size(); i++) {
        EXPECT_EQ(log.lines[i].message.find("device lost"), std::string::npos) << log.lines[i].message;
        EXPECT_EQ(log.lines[i].message.find("validation"), std::string::npos) << log.lines[i].message;
    }
}

TEST_F(GpuDeviceTest, FailedSubmitIsLoggedAndLaterWaitsStillFinish) {
    ASSERT_EQ(make(), 1u) << message;
    const VkResult results[] = {VK_ERROR_OUT_OF_HOST_MEMORY, VK_ERROR_OUT_OF_DEVICE_MEMORY};
    for (VkResult result : results) {
        // Every back buffer is drawn first, so the lost frame's barriers leave the layouts as they are.
        for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) clear_frame(1.0f);
        // With the GPU idle, none of the earlier frames can be what a later wait is held up by;
        // only the frame whose submit fails is left to test.
        gpu_wait_idle();
        // A wait that nothing will end shows as a loss within this deadline, not a minute later.
        gpu_debug_set_wait_deadline(2000);
        TestLogCapture log;
        u64 index = gpu_get_frame_index();
        gpu_vk_debug_fail_next_submit(result);
        clear_frame(0.5f);
        u32 failed = 0;
        for (auto& l : log.lines) failed += l.message.find("gpu_end_frame: submit failed") != std::string::npos;
        EXPECT_EQ(failed, 1u) << gpu_vk_hresult_name(result);
        // The failed frame's work never reached the queue, so the GPU will not signal its fence
        // value. This wait returns within the deadline only if the failure path accounts for that
        // value itself.
        gpu_wait_idle();
        EXPECT_FALSE(gpu_device_lost()) << gpu_device_lost_reason();
        // One frame for each slot, so the slot whose submit failed is begun again as well, and
        // beginning it waits for the frame that last used it.
        for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) clear_frame(0.0f);
        EXPECT_FALSE(gpu_device_lost()) << gpu_device_lost_reason();
        // The failed frame counts as a frame: one for it and one for each slot drawn after it.
        // This differs from a frame whose command buffer cannot begin, which leaves the index
        // where it was.
        EXPECT_EQ(gpu_get_frame_index(), index + 1 + GPU_FRAME_SLOTS);
        gpu_debug_set_wait_deadline(0);
        // On a lost device no frame opens, so the second result would only repeat the same failure
        // in every check.
        if (gpu_device_lost()) break;
    }
}

TEST_F(GpuDeviceTest, FrameWhoseCommandBufferCannotBeginStaysClosed) {
    ASSERT_EQ(make(), 1u) << message;
    const VkResult results[] = {VK_ERROR_OUT_OF_HOST_MEMORY, VK_ERROR_OUT_OF_DEVICE_MEMORY};
    for (VkResult result : results) {
        TestLogCapture log;
        u64 index = gpu_get_frame_index();
        gpu_vk_debug_fail_next_begin(result);
        gpu_begin_frame();
        EXPECT_FALSE(gpu_in_frame()) << gpu_vk_hresult_name(result);
        // Code that records commands relies on this null handle to see that no frame is open. The
        // gpu_end_frame that follows must then submit nothing and leave the index alone, so
        // callers can pair begin and end without testing for failure.
        EXPECT_EQ(gpu_vk_frame_cmd(), VK_NULL_HANDLE);
        gpu_end_frame();
        u32 failed = 0;
        for (auto& l : log.lines)
            failed += l.message.find("gpu_begin_frame: vkBeginCommandBuffer failed") != std::string::npos;
        EXPECT_EQ(failed, 1u) << gpu_vk_hresult_name(result);
        EXPECT_EQ(gpu_get_frame_index(), index);
        // The next frame begins on the same slot and goes through.
        clear_frame(1.0f);
        EXPECT_FALSE(gpu_device_lost()) << gpu_device_lost_reason();
        EXPECT_EQ(gpu_get_frame_index(), index + 1);
    }
}

TEST_F(GpuDeviceTest, ValidationMessagesReachTheLogAndTheCounter) {
    ASSERT_EQ(make(), 1u) << message;
    // The test raises validation errors itself, so TearDown has to take the plain shutdown.
    check_validation = 0;
    TestLogCapture log;
    EXPECT_EQ(gpu_debug_trigger_validation_error(), 1u);
    EXPECT_GT(gpu_validation_error_count(), 0u);
    ASSERT_FALSE(log.lines.empty());
    // rfind with position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(log.lines[0].message.rfind("vulkan validation: ", 0), 0u) << log.lines[0].message;
    // Inside a call into the XR runtime the same message is the runtime's: a warning, not counted.
    u32 count = gpu_validation_error_count();
    gpu_xr_runtime_call(1);
    gpu_debug_trigger_validation_error();
    // The mark is taken off before the checks. Left on, it would make later messages, those of the
    // shutdown included, count as the runtime's.
    gpu_xr_runtime_call(0);
    EXPECT_EQ(gpu_validation_error_count(), count);
    EXPECT_GT(gpu_vk_device()->xr_message_count, 0u);
    EXPECT_EQ(log.last().rfind("vulkan validation inside an XR runtime call (the runtime's own commands): ", 0), 0u)
        << log.last();
}

TEST_F(GpuDeviceTest, ValidateSettingChoosesTheLayer) {
    struct {
        const char* value;  // null: unset
        u32 layer_on;
        const char* line;  // the line it logs, null for none
    } cases[] = {
        {nullptr, 0, nullptr},
        {"layer", 1, "vulkan: debug layer enabled (no GPU-based validation)"},
        {"1", 1, "vulkan: QV_GPU_VALIDATE set but GPU-based validation unavailable (debug layer only)"},
        {"2", 0, "vulkan: QV_GPU_VALIDATE must be 1 (debug layer + GPU-based validation) or layer (debug layer only)"},
    };
    for (auto& c : cases) {
        // Set before make, since the layer is chosen while the device is created; a null value
        // unsets the variable in place of the fixture's "1". The unknown value "2" still gives a
        // device, only without the layer and with a line saying which values are accepted.
        TestEnv value("QV_GPU_VALIDATE", c.value);
        TestLogCapture log;
        ASSERT_EQ(make(), 1u) << message;
        EXPECT_EQ(gpu_vk_device()->debug_layer_on, c.layer_on) << (c.value ? c.value : "unset");
        bool logged = false;
        // For the case with no line, the left side keeps logged false, so that case checks the
        // layer alone and says nothing about what else was logged.
        for (auto& l : log.lines) logged |= c.line && l.message == c.line;
        EXPECT_EQ(logged, c.line != nullptr) << (c.value ? c.value : "unset");
        gpu_shutdown();
    }
}

TEST_F(GpuDeviceTest, ShaderModelBelowTheRequiredOneRefusesTheDevice) {
    struct {
        const char* need;  // QV_GPU_MIN_SHADER_MODEL, null for unset
        u32 made;
    } cases[] = {
        {nullptr, 1},
        {"6", 1},
        {"6.1", 1},
        {"6.5", 0},
    };
    for (auto& c : cases) {
        TestEnv need("QV_GPU_MIN_SHADER_MODEL", c.need);
        TestLogCapture log;
        // A refusal is the expected result for the last case: lavapipe reports 6.1 here, so "6"
        // and "6.1" are met and "6.5" is not. A bare major version is accepted as a requirement.
        ASSERT_EQ(make(), c.made) << (c.need ? c.need : "unset") << message;
        if (c.made) {
            // lavapipe has wave operations and multiview.
            EXPECT_EQ(gpu_vk_device()->shader_model, 0x61u);
            gpu_shutdown();
            continue;
        }
        EXPECT_FALSE(gpu_has_device());
        std::string text = message;
        EXPECT_EQ(text.rfind("GPU: ", 0), 0u) << text;
        std::string tail = std::string("\nThis GPU reports shader model 6.1, and the app needs ") + c.need +
                           ".\nUpdate the graphics driver. If that does not help, this GPU cannot run the app.";
        EXPECT_NE(text.find(tail), std::string::npos) << text;
        bool logged = false;
        // The caller's error text and the log carry the same words, the log with its own prefix in
        // front.
        for (auto& l : log.lines) logged |= l.message == "vulkan: gpu_init: " + text;
        EXPECT_TRUE(logged);
    }
}

TEST_F(GpuDeviceTest, FrameTimeComesFromTheSlotsTimestamps) {
    ASSERT_EQ(make(256, 256), 1u) << message;
    EXPECT_EQ(gpu_frame_gpu_ms(), 0.0);
    // A slot's times are read when the slot begins again, three frames on.
    for (u32 i = 0; i < 4; i++) clear_frame(0.5f);
    // Four frames are the fewest that give a time: the first three fill the three slots, and the
    // fourth begins the first slot again and reads what it stored. After three clears this would
    // still be 0.
    f64 ms = gpu_frame_gpu_ms();
    EXPECT_GT(ms, 0.0);
    EXPECT_LT(ms, 5000.0);
}

TEST_F(GpuDeviceTest, DepthBufferIsTrackedAndFollowsTheSize) {
    // The tracker is shared by the whole process, so the test compares against the total from
    // before the device was made and not against zero.
    u64 before = gpu_memory_tracker_total();
    ASSERT_EQ(make(64, 32), 1u) << message;
    GpuDevice* d = gpu_vk_device();
    ASSERT_NE(d->depth.image, (VkImage)VK_NULL_HANDLE);
    EXPECT_STREQ(gpu_memory_resource_label((u64)d->depth.image), "backbuffer_depth");
    u64 small = gpu_memory_tracker_total() - before;
    // The total also counts whatever else the device allocated, so only a lower bound can be
    // stated: 64 x 32 pixels of 4 bytes are 8192 bytes, and after the resize 256 x 128 are 131072.
    EXPECT_GE(small, 64u * 32u * 4u);
    clear_frame(0.5f);
    gpu_resize_swapchain(256, 128);
    EXPECT_EQ(d->depth.width, 256u);
    EXPECT_STREQ(gpu_memory_resource_label((u64)d->depth.image), "backbuffer_depth");
    EXPECT_GE(gpu_memory_tracker_total() - before, 256u * 128u * 4u);
    gpu_shutdown();
    EXPECT_EQ(gpu_memory_tracker_total(), before);
}

// Slot indices given back through the retire lists.
std::vector<u32> g_released;
// The callback is given an index and no user pointer, so it records into a global, which the test
// clears before each part.
void record_release(u32 index) {
    g_released.push_back(index);
}

TEST_F(GpuDeviceTest, RetiredObjectsOutliveTheFramesThatUseThem) {
    ASSERT_EQ(make(), 1u) << message;
    g_released.clear();
    gpu_begin_frame();
    gpu_vk_retire_index(record_release, 7);
    gpu_end_frame();
    // The slot's list is processed when the slot begins again, after its fence has passed.
    for (u32 i = 0; i < 2; i++) {
        clear_frame(0.1f);
        EXPECT_TRUE(g_released.empty()) << i;
    }
    // The fourth frame comes back to the slot in which 7 was retired. The release happens inside
    // gpu_begin_frame, so the check can stand before the frame ends.
    gpu_begin_frame();
    EXPECT_EQ(g_released, std::vector<u32>{7});
    gpu_end_frame();
    // What is still queued at shutdown is released there; the list grows past its first size.
    g_released.clear();
    for (u32 i = 0; i < 600; i++) gpu_vk_retire_index(record_release, i);
    gpu_shutdown();
    // A list holds 512 entries by default, so 600 entries retired with no frame in between force
    // it to grow, and the exact count shows that none was dropped or released twice.
    EXPECT_EQ(g_released.size(), 600u);
}

// Counts the entries of one kind in every slot's retire list.
u32 retired_of_kind(u32 kind) {
    GpuDevice* d = gpu_vk_device();
    u32 n = 0;
    for (const GpuRetireList& l : d->retire)
        for (u32 i = 0; i < l.count; i++) n += l.entries[i].kind == kind;
    return n;
}

TEST_F(GpuDeviceTest, ResourcesRetireThroughTheSlotListsAndWaitForTheOpenBatch) {
    ASSERT_EQ(make(), 1u) << message;
    gpu_flush();  // nothing pending: nothing happens
    GpuResources* s = gpu_res();
    EXPECT_EQ(s->batch.last_signaled, 0u);
    u8 bytes[256] = {1, 2, 3};
    GpuBufferDesc desc = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, sizeof bytes, 0, nullptr, 0, "updated", 0};
    // Its update sits in the buffer batch, not yet submitted: the buffer must outlive that batch.
    GpuBuffer b = gpu_make_buffer(&desc);
    ASSERT_NE(b, 0u);
    gpu_update_buffer(b, bytes, sizeof bytes);
    ASSERT_EQ(s->batch.open, 1u);
    gpu_destroy_buffer(b);
    u32 slot = gpu_get_frame_slot();
    ASSERT_EQ(retired_of_kind(GPU_RETIRE_BUFFER), 1u);
    // The entry must survive this pass: the update that writes to the buffer is still in the open
    // batch, and releasing the buffer now would leave that batch's copy naming a destroyed object.
    gpu_vk_retire_process_slots(0);
    EXPECT_EQ(retired_of_kind(GPU_RETIRE_BUFFER), 1u);
    EXPECT_EQ(gpu_vk_device()->retire[slot].count, 2u);  // the buffer and its memory
    // The flush submits the batch; once it has run the buffer goes.
    gpu_flush();
    EXPECT_EQ(s->batch.open, 0u);
    // Batches are numbered from 1 on a timeline semaphore, and 0 means none was submitted, which
    // is what the empty flush at the start left behind.
    ASSERT_EQ(s->batch.last_signaled, 1u);
    u64 one = 1;
    VkSemaphoreWaitInfo wi = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1, &s->batch.fence, &one};
    // The flush only submits, so the test waits for value 1 itself, for up to 5 seconds in
    // nanoseconds. Without the wait, the next pass over the retire lists could come before the GPU
    // is done and rightly keep the buffer.
    ASSERT_EQ(vkWaitSemaphores(gpu_vk_device()->device, &wi, 5000000000ull), VK_SUCCESS);
    gpu_vk_retire_process_slots(0);
    EXPECT_EQ(retired_of_kind(GPU_RETIRE_BUFFER), 0u);
}

// The swap-chain copy into textures, on the headless back buffers (R8G8B8A8_SRGB).
struct CopyCase {
    const char* name;
    u32 srgb;  // RGBA8 texture in the back buffer's own format, else in plain RGBA8
    u8 want;   // the grey a 0.5 clear reads as
};
// Both cases start from a linear 0.5 in an sRGB back buffer, which stores 1.055 * 0.5^(1/2.4) -
// 0.055 = 0.735, or 188 of 255. The sRGB texture receives those bytes unchanged; the plain one
// must hold the linear colour itself, 0.5 * 255 rounded to 128.
const CopyCase copy_cases[] = {
    {"same format: the bytes as they stand", 1, 188},
    {"another encoding: converted, colour for colour", 0, 128},
};

TEST_F(GpuDeviceTest, SwapchainCopyFillsTheTextureAtTheFramesEnd) {
    ASSERT_EQ(make(), 1u) << message;
    for (const CopyCase& c : copy_cases) {
        GpuTexture t = gpu_make_texture_rgba8(64, 32, nullptr, c.srgb);
        ASSERT_NE(t, 0u) << c.name;
        // This only leaves a request; the copy is made by the gpu_end_frame inside clear_frame,
        // after the clear, so the texture gets this frame's colour.
        gpu_copy_swapchain_to_texture(t);
        clear_frame(0.5f);
        // The tracked use after the copy is the same whether the pixels were copied or converted,
        // so whatever uses the texture next makes its transition from COPY_DEST in both cases.
        EXPECT_EQ(gpu_vk_texture(t)->whole_use, (u32)GPU_USE_COPY_DEST) << c.name;
        gpu_wait_idle();
        std::vector<u8> got(64 * 32 * 4);
        ASSERT_EQ(gpu_read_texture(t, 0, 0, got.data(), (u32)got.size()), 1u) << c.name;
        // The first and the last pixel, 0 and 2047, so a copy that covered only part of the image
        // is noticed. The greys may be off by one for rounding, while alpha 1.0 is exactly 255.
        for (u32 at : {0u, 64u * 32u - 1u}) {
            EXPECT_NEAR(got[at * 4], c.want, 1) << c.name;
            EXPECT_NEAR(got[at * 4 + 2], c.want, 1) << c.name;
            EXPECT_EQ(got[at * 4 + 3], 255) << c.name;
        }
        gpu_destroy_texture(t);
    }
}

TEST_F(GpuDeviceTest, SwapchainCopyRefusesWhatItCannotFillAndForgetsTheRequest) {
    ASSERT_EQ(make(), 1u) << message;
    GpuTexture small = gpu_make_texture_rgba8(32, 32, nullptr, 1);
    std::vector<u8> zeros(64 * 32 * 4);
    GpuTextureMipsDesc md = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_R32U, 64, 32, 1, 1, zeros.data(), zeros.size(),
                             "integers"};
    GpuTexture integers = gpu_make_texture_mips(&md);
    GpuTexture stale = gpu_make_texture_rgba8(64, 32, nullptr, 1);
    gpu_destroy_texture(stale);
    // The stale handle is still a nonzero number after its texture is destroyed, so it gets past a
    // test for zero and has to be refused by the lookup.
    ASSERT_TRUE(small && integers && stale);
    struct {
        GpuTexture texture;
        const char* line;
    } cases[] = {
        {stale, "gpu_end_frame: swapchain copy target: invalid texture handle"},
        {small, "gpu_end_frame: swapchain copy target: 32 x 32 texture"},
        {integers, "gpu_end_frame: swapchain copy target: 64 x 32 texture"},
    };
    for (const auto& c : cases) {
        TestLogCapture log;
        // The request is accepted without a word here and judged at the end of the frame, so the
        // three messages name gpu_end_frame. The integer texture has the right size and is refused
        // for its format alone.
        gpu_copy_swapchain_to_texture(c.texture);
        clear_frame(0.2f);
        ASSERT_EQ(log.lines.size(), 1u) << c.line;
        EXPECT_EQ(log.lines[0].message.rfind(c.line, 0), 0u) << log.lines[0].message;
        // The request is gone: the next frame says nothing.
        log.lines.clear();
        clear_frame(0.2f);
        EXPECT_TRUE(log.lines.empty()) << c.line;
    }
    gpu_destroy_texture(small);
    gpu_destroy_texture(integers);
}

TEST_F(GpuDeviceTest, SwapchainCopyWithoutBackBuffersIsRefused) {
    GpuInitDesc desc = {};  // headless, no size: no back buffer at all
    desc.error_text = message;
    desc.error_text_capacity = sizeof message;
    ASSERT_EQ(gpu_init(&desc), 1u) << message;
    GpuTexture t = gpu_make_texture_rgba8(4, 4, nullptr, 1);
    TestLogCapture log;
    gpu_copy_swapchain_to_texture(t);
    // An empty frame is used because clear_frame needs a back buffer to clear, and this device has
    // none. The request must be answered even though nothing was drawn.
    gpu_begin_frame();
    gpu_end_frame();
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].message,
              "gpu_end_frame: swapchain copy on a device with no back buffer (no window and no size)");
    gpu_destroy_texture(t);
}

// The description's capacities reach the device: zero takes each default, anything else is used
// as given (the ring in whole 512-byte steps), and a full buffer array refuses the next buffer.
TEST_F(GpuDeviceTest, CapacitiesComeFromTheDescription) {
    struct Case {
        u32 max_buffers, max_pipelines, max_compute_pipelines, max_pending_uploads, max_retired_per_frame;
        u32 upload_ring_size;
        u64 ring_bytes;
    };
    // In the second case 100000 bytes hold 195 whole steps of 512, so the ring is rounded down to
    // 99840. In the third, 1000 bytes fall under the smallest ring and are raised to 65536.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, 64ull << 20},
        {3, 5, 6, 7, 8, 100000, 99840},
        {3, 1, 1, 1, 1, 1000, 64u << 10},  // a ring below 64 KiB gets 64 KiB
    };
    for (const Case& c : cases) {
        GpuInitDesc desc = {};
        desc.offscreen = 1;
        desc.width = desc.height = 16;
        desc.max_buffers = c.max_buffers;
        desc.max_pipelines = c.max_pipelines;
        desc.max_compute_pipelines = c.max_compute_pipelines;
        desc.max_pending_uploads = c.max_pending_uploads;
        desc.max_retired_per_frame = c.max_retired_per_frame;
        desc.upload_ring_size = c.upload_ring_size;
        desc.error_text = message;
        desc.error_text_capacity = sizeof message;
        ASSERT_EQ(gpu_init(&desc), 1u) << message;
        GpuResources* r = gpu_res();
        EXPECT_EQ(r->ring.size, c.ring_bytes);
        EXPECT_EQ(r->buffers.max_capacity, c.max_buffers ? c.max_buffers : 2048u);
        EXPECT_EQ(r->max_pending_uploads, c.max_pending_uploads ? c.max_pending_uploads : 512u);
        EXPECT_EQ(gpu_vk_device()->retire[0].capacity, c.max_retired_per_frame ? c.max_retired_per_frame : 512u);
        GpuVkPipelines* p = gpu_vk_pipelines();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->graphics.max_capacity, c.max_pipelines ? c.max_pipelines : 256u);
        EXPECT_EQ(p->compute.max_capacity, c.max_compute_pipelines ? c.max_compute_pipelines : 256u);
        // Only the cases with a limit of 3 fill the table: three buffers are made and the fourth
        // is refused with handle 0. The default case would need 2048 buffers to get there.
        if (c.max_buffers) {
            std::vector<GpuBuffer> made;
            for (u32 i = 0; i < c.max_buffers; i++) {
                GpuBufferDesc bd = {GPU_BUFFER_STORAGE, GPU_BUFFER_CPU_WRITE, 256, 0, nullptr, 0, "capacity", 0};
                made.push_back(gpu_make_buffer(&bd));
                EXPECT_NE(made.back(), 0u) << i;
            }
            GpuBufferDesc bd = {GPU_BUFFER_STORAGE, GPU_BUFFER_CPU_WRITE, 256, 0, nullptr, 0, "one too many", 0};
            EXPECT_EQ(gpu_make_buffer(&bd), 0u);
            // Destroyed before the shutdown, which would otherwise report them as leaked.
            for (GpuBuffer b : made) gpu_destroy_buffer(b);
        }
        gpu_test_shutdown();
    }
    // Every device was already closed with gpu_test_shutdown inside the loop, so TearDown has none
    // left to check.
    check_validation = 0;
}

// A full texture table refuses an upload's begin with the creators' message, as it refuses
// the creators themselves; a destroyed texture's place is taken again.
TEST_F(GpuDeviceTest, FullTextureTableRefusesAnUploadBegin) {
    GpuInitDesc desc = {};
    desc.offscreen = 1;
    desc.width = desc.height = 16;
    desc.max_textures = 2;
    ASSERT_EQ(gpu_init(&desc), 1u);
    GpuTexture made[2] = {gpu_make_texture_rgba8(4, 4, nullptr, 0), gpu_make_texture_rgba8(4, 4, nullptr, 0)};
    ASSERT_NE(made[0], 0u);
    ASSERT_NE(made[1], 0u);
    GpuTextureMipsDesc md = {};
    md.format = GPU_TEXTURE_FORMAT_RGBA8;
    md.width = md.height = 4;
    md.label = "one too many";
    Allocator a;
    arena_allocator(&a, temp_arena_get(nullptr));
    {
        TestLogCapture log;
        EXPECT_EQ(gpu_texture_upload_begin(&md, &a), nullptr);
        // Read before the next creator is called, since that call is refused too and may log a
        // line of its own after this one.
        EXPECT_EQ(log.last(), "gpu_texture_upload_begin: 2 textures live of 2; raise QvAppConfig.max_textures");
        EXPECT_EQ(gpu_make_texture_rgba8(4, 4, nullptr, 0), 0u);
    }
    // A refusal must not take the place of a live texture, so both earlier handles still resolve.
    EXPECT_NE(gpu_vk_texture(made[0]), nullptr);
    EXPECT_NE(gpu_vk_texture(made[1]), nullptr);
    gpu_destroy_texture(made[1]);
    // The place is free as soon as the handle is destroyed; no frame has to pass first. The upload
    // is then carried through write and end, so that the texture taken into the reused place is a
    // complete one.
    GpuTextureUpload* up = gpu_texture_upload_begin(&md, &a);
    ASSERT_NE(up, nullptr);
    std::vector<u8> pixels(4 * 4 * 4, 0x40);
    gpu_texture_upload_write(up, pixels.data());
    gpu_texture_upload_end(up);
    gpu_destroy_texture(up->texture);
    gpu_destroy_texture(made[0]);
}

// A kind of object for the leak report: live handles kept here, destroyed by removal.
struct FakeObjects {
    std::vector<u64> live;
    static FakeObjects textures, buffers, targets;
    // Writes at most capacity handles but returns how many there are, so a caller whose array was
    // too short can tell.
    static u32 list(FakeObjects& o, u64* out, u32 capacity) {
        for (u32 i = 0; i < o.live.size() && i < capacity; i++) out[i] = o.live[i];
        return (u32)o.live.size();
    }
    static void remove(FakeObjects& o, u64 h) {
        for (size_t i = 0; i < o.live.size(); i++)
            if (o.live[i] == h) o.live.erase(o.live.begin() + (long)i);
    }
};
// The lists are static because the leak callbacks are lambdas without captures, which have no
// other way to reach their objects.
FakeObjects FakeObjects::textures, FakeObjects::buffers, FakeObjects::targets;

TEST_F(GpuDeviceTest, ShutdownReportsAndDestroysLeakedObjectsKindByKind) {
    ASSERT_EQ(make(), 1u) << message;
    // A handle keeps its generation in the upper 32 bits and its slot in the lower 32, and the
    // report prints slot before generation: handle(5, 2) appears as "5:2".
    auto handle = [](u32 slot, u32 generation) { return ((u64)generation << 32) | slot; };
    FakeObjects::textures.live = {handle(5, 2)};
    FakeObjects::buffers.live = {handle(0, 1), handle(3, 7)};
    FakeObjects::targets.live = {handle(1, 1)};
    GpuLeakKind texture = {"texture", [](u64* o, u32 c) { return FakeObjects::list(FakeObjects::textures, o, c); },
                           [](u64) -> const char* { return nullptr; },
                           [](u64 h) { FakeObjects::remove(FakeObjects::textures, h); }};
    // The label callback looks at the low 32 bits, the slot, so only the buffer in slot 3 has a
    // name. A null label is reported as 'unlabeled'.
    GpuLeakKind buffer = {"buffer", [](u64* o, u32 c) { return FakeObjects::list(FakeObjects::buffers, o, c); },
                          [](u64 h) -> const char* { return (u32)h == 3 ? "vertices" : nullptr; },
                          [](u64 h) { FakeObjects::remove(FakeObjects::buffers, h); }};
    GpuLeakKind target = {"render target", [](u64* o, u32 c) { return FakeObjects::list(FakeObjects::targets, o, c); },
                          [](u64) -> const char* { return "hud"; },
                          [](u64 h) { FakeObjects::remove(FakeObjects::targets, h); }};
    gpu_vk_leak_kind_set(GPU_LEAK_BUFFER, &buffer);
    gpu_vk_leak_kind_set(GPU_LEAK_TEXTURE, &texture);
    gpu_vk_leak_kind_set(GPU_LEAK_RENDER_TARGET, &target);
    clear_frame(0.3f);
    TestLogCapture log;
    gpu_shutdown();
    // Taken out again right after the shutdown, so these fake objects play no part in the
    // shutdowns of later tests.
    for (u32 order : {GPU_LEAK_BUFFER, GPU_LEAK_TEXTURE, GPU_LEAK_RENDER_TARGET}) gpu_vk_leak_kind_set(order, nullptr);
    std::vector<std::string> leaks;
    for (auto& l : log.lines)
        if (l.message.rfind("gpu_shutdown: leaked", 0) == 0) leaks.push_back(l.message);
    // The order is part of the check: render targets come before textures and textures before
    // buffers, and within a kind the handles follow the order its list gave them.
    std::vector<std::string> want = {
        "gpu_shutdown: leaked render target 'hud' (handle 1:1)",
        "gpu_shutdown: leaked texture 'unlabeled' (handle 5:2)",
        "gpu_shutdown: leaked buffer 'unlabeled' (handle 0:1)",
        "gpu_shutdown: leaked buffer 'vertices' (handle 3:7)",
    };
    EXPECT_EQ(leaks, want);
    // Reporting is not enough: the empty lists show that the destroy callback was called for each
    // handle reported.
    EXPECT_TRUE(FakeObjects::textures.live.empty());
    EXPECT_TRUE(FakeObjects::buffers.live.empty());
    EXPECT_TRUE(FakeObjects::targets.live.empty());
}

TEST(GpuNoDevice, QueriesAnswerAsWithoutADevice) {
    TestMainThread main_thread;
    EXPECT_FALSE(gpu_has_device());
    EXPECT_FALSE(gpu_device_lost());
    EXPECT_STREQ(gpu_device_lost_reason(), "");
    EXPECT_EQ(gpu_max_frames_in_flight(), 3u);
    EXPECT_EQ(gpu_max_buffer_size(0), 0u);
    EXPECT_EQ(gpu_max_storage_bindings(), 0u);
    EXPECT_EQ(gpu_max_view_count(), 1u);
    EXPECT_EQ(gpu_supported_sample_count_mask(), 1u);
    EXPECT_EQ(gpu_get_frame_slot(), 0u);
    EXPECT_EQ(gpu_validation_error_count(), 0u);
    EXPECT_FALSE(gpu_supports_pass_resolve());
    EXPECT_EQ(gpu_depth_format_filterable(GPU_DEPTH_FORMAT_D16_UNORM), 0u);
    EXPECT_EQ(gpu_get_clip_conventions(), 1ull << 32);
    // Without a device, begin opens nothing, and end and shutdown return without work, so callers
    // need not test for a device around them.
    gpu_begin_frame();
    EXPECT_FALSE(gpu_in_frame());
    gpu_end_frame();
    gpu_shutdown();
    struct {
        u32 in, out;
    } codecs[] = {{GPU_CODEC_BC1, GPU_CODEC_BC1}, {GPU_CODEC_BC2, GPU_CODEC_BC1}, {GPU_CODEC_BC3, GPU_CODEC_BC3},
                  {GPU_CODEC_BC5, GPU_CODEC_BC5}, {GPU_CODEC_BC7, GPU_CODEC_BC7}, {GPU_CODEC_ETC2, GPU_CODEC_BC1},
                  {GPU_CODEC_ASTC, GPU_CODEC_BC1}};
    // The mapping needs no device. The BC1, BC3, BC5 and BC7 codecs stay as they are, while BC2,
    // ETC2 and ASTC are answered with BC1.
    for (auto& c : codecs) EXPECT_EQ(gpu_get_native_codec(c.in), c.out) << c.in;
    TestLogCapture log;
    EXPECT_EQ(gpu_capture("x", 1), 0u);
    EXPECT_EQ(log.last(), "gpu_capture: this gpu backend has no capture support");
}

TEST(GpuResultNames, NamesAndTexts) {
    // The name and the explanation are looked up separately: a known result such as VK_TIMEOUT has
    // a name but a null text, and a value outside the table gets "unknown" and a null text.
    struct {
        i32 result;
        const char* name;
        const char* text;
    } cases[] = {
        {VK_ERROR_OUT_OF_DEVICE_MEMORY, "VK_ERROR_OUT_OF_DEVICE_MEMORY", "out of system or video memory"},
        {VK_ERROR_DEVICE_LOST, "VK_ERROR_DEVICE_LOST", "the GPU was removed, or its driver was updated or crashed"},
        {VK_ERROR_INITIALIZATION_FAILED, "VK_ERROR_INITIALIZATION_FAILED", nullptr},
        {VK_ERROR_FEATURE_NOT_PRESENT, "VK_ERROR_FEATURE_NOT_PRESENT",
         "the GPU or driver does not support what was asked"},
        {VK_TIMEOUT, "VK_TIMEOUT", nullptr},
        {VK_ERROR_OUT_OF_DATE_KHR, "VK_ERROR_OUT_OF_DATE_KHR", nullptr},
        {VK_ERROR_INCOMPATIBLE_DRIVER, "VK_ERROR_INCOMPATIBLE_DRIVER",
         "the driver does not match the Vulkan runtime; updating the GPU driver is the usual fix"},
        {0x12345678, "unknown", nullptr},
        {VK_SUCCESS, "unknown", nullptr},  // not a failure: not in the table
        {-999, "unknown", nullptr},
    };
    for (auto& c : cases) {
        EXPECT_STREQ(gpu_vk_hresult_name(c.result), c.name);
        const char* t = gpu_vk_hresult_text(c.result);
        // A std::string must not be built from a null pointer, so null stands as "-" on both sides
        // and a missing text compares equal only to a missing text.
        EXPECT_EQ(std::string(t ? t : "-"), std::string(c.text ? c.text : "-")) << c.name;
    }
}

TEST(GpuBarrierTable, UsesMapToLayoutStageAndAccess) {
    // The second column is 1 for an image and 0 for a buffer. The render target, depth and shading
    // rate uses hold for images only and indirect arguments for buffers only. A buffer has no
    // layout, so its accepted rows keep UNDEFINED.
    struct {
        u32 use, image, accepted;
        VkImageLayout layout;
        VkAccessFlags2 access;
    } cases[] = {
        {GPU_USE_NONE, 1, 0, VK_IMAGE_LAYOUT_UNDEFINED, 0},
        {GPU_USE_SHADER_READ, 1, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT},
        {GPU_USE_STORAGE_WRITE, 1, 1, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT},
        {GPU_USE_RENDER_TARGET, 1, 1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT},
        {GPU_USE_RENDER_TARGET, 0, 0, VK_IMAGE_LAYOUT_UNDEFINED, 0},
        {GPU_USE_DEPTH_WRITE, 1, 1, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
         VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT},
        {GPU_USE_DEPTH_WRITE, 0, 0, VK_IMAGE_LAYOUT_UNDEFINED, 0},
        {GPU_USE_INDIRECT_ARGUMENTS, 1, 0, VK_IMAGE_LAYOUT_UNDEFINED, 0},
        {GPU_USE_INDIRECT_ARGUMENTS, 0, 1, VK_IMAGE_LAYOUT_UNDEFINED, VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT},
        {GPU_USE_COPY_SOURCE, 1, 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_2_TRANSFER_READ_BIT},
        {GPU_USE_COPY_DEST, 0, 1, VK_IMAGE_LAYOUT_UNDEFINED, VK_ACCESS_2_TRANSFER_WRITE_BIT},
        {GPU_VK_USE_SHADING_RATE, 1, 1, VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR,
         VK_ACCESS_2_FRAGMENT_SHADING_RATE_ATTACHMENT_READ_BIT_KHR},
        {GPU_VK_USE_SHADING_RATE, 0, 0, VK_IMAGE_LAYOUT_UNDEFINED, 0},
        {GPU_VK_USE_SHADING_RATE + 1, 1, 0, VK_IMAGE_LAYOUT_UNDEFINED, 0},
    };
    for (auto& c : cases) {
        GpuVkUseState s = {};
        ASSERT_EQ(gpu_vk_use_state(c.use, c.image, &s), c.accepted) << c.use << " image " << c.image;
        // For a refused use only the result is defined by this test; the layout and access in
        // those rows are fillers that are not compared.
        if (!c.accepted) continue;
        EXPECT_EQ(s.layout, c.layout) << c.use;
        // A use may carry more access bits than the one listed, such as reads beside its writes,
        // so only the listed bit is required.
        EXPECT_EQ(s.access & c.access, c.access) << c.use;
        EXPECT_NE(s.stage, 0u) << c.use;
    }
}

TEST(GpuBarrierRecorder, RecordsOnlyRealTransitions) {
    GpuBarrierRecorder rec = {};
    // No device exists in this test. The handle is a made-up number that the recorder only stores,
    // and it never reaches a driver.
    VkImage image = (VkImage)(uintptr_t)0x1000;
    u32 use = GPU_USE_NONE;
    // Refused uses record nothing and keep the tracked use.
    for (u32 bad : {0u, 5u, GPU_VK_USE_SHADING_RATE + 1}) EXPECT_EQ(gpu_barrier_image(&rec, image, &use, bad), 0u);
    EXPECT_EQ(use, 0u);
    EXPECT_EQ(gpu_barrier_image(&rec, image, &use, GPU_USE_COPY_DEST), 1u);
    EXPECT_EQ(rec.images[0].oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(rec.images[0].newLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Repeating a read or copy use adds no entry, so the next real change lands at index 1.
    EXPECT_EQ(gpu_barrier_image(&rec, image, &use, GPU_USE_COPY_DEST), 0u);
    EXPECT_EQ(gpu_barrier_image(&rec, image, &use, GPU_USE_SHADER_READ), 1u);
    EXPECT_EQ(rec.images[1].oldLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // The source side of a barrier comes from the tracked use, not from the caller: the copy's
    // write is what the shader read has to wait for.
    EXPECT_EQ(rec.images[1].srcAccessMask, (VkAccessFlags2)VK_ACCESS_2_TRANSFER_WRITE_BIT);
    EXPECT_EQ(rec.images[1].newLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Storage writes after storage writes still need a barrier between them.
    EXPECT_EQ(gpu_barrier_image(&rec, image, &use, GPU_USE_STORAGE_WRITE), 1u);
    EXPECT_EQ(gpu_barrier_image(&rec, image, &use, GPU_USE_STORAGE_WRITE), 1u);
    // Entry 2 is the change from shader read to storage write, and entry 3 is the repeated storage
    // write. Its layout stays GENERAL, so it serves only to order the two writes, which a rule of
    // skipping equal uses would lose.
    EXPECT_EQ(rec.images[3].oldLayout, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(rec.count, 4u);
    // Flushing empties the list, so the recorder can be used again for the next batch of barriers,
    // as clear_frame does with its two.
    gpu_barrier_flush(&rec, VK_NULL_HANDLE);
    EXPECT_EQ(rec.count, 0u);
}

}  // namespace
