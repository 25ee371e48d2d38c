// Breadcrumbs of a lost device on lavapipe with the validation layer: the QV_GPU_DRED switch, a
// submit that reports the device lost, the markers draws leave with their pipeline's name, and the
// report that reads the GPU's counters (written by the GPU, or set to what a stopped GPU leaves).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/internal/gpu_vulkan.h"
#include "gpu_draw_fixture.h"
#include "gpu_test_thread.h"
#include "support/test_log_capture.h"

namespace {

std::vector<std::string> lines_with(const TestLogCapture& log, const char* part) {
    std::vector<std::string> out;
    for (const auto& l : log.lines)
        if (l.message.find(part) != std::string::npos) out.push_back(l.message);
    return out;
}

struct DredSwitchCase {
    const char* value;  // null: unset
    u32 on;
};

const DredSwitchCase dred_switch_cases[] = {
    {"1", 1}, {"0", 0}, {"true", 0}, {"", 0}, {nullptr, 0},
};

TEST(GpuVulkanDred, OnlyALeadingOneSwitchesItOn) {
    TestMainThread main_thread;
    TestEnv validate{"QV_GPU_VALIDATE", "1"};
    TestEnv threads{"LP_NUM_THREADS", "2"};
    for (const DredSwitchCase& c : dred_switch_cases) {
        TestEnv dred{"QV_GPU_DRED", c.value};
        {
            TestLogCapture log;
            GpuInitDesc desc = {};
            desc.offscreen = 1;
            desc.width = 16;
            desc.height = 16;
            ASSERT_EQ(gpu_init(&desc), 1u);
            EXPECT_EQ(gpu_vk_device()->dred.on, c.on) << (c.value ? c.value : "(unset)");
            EXPECT_EQ(lines_with(log, "DRED on").size(), (size_t)c.on);
        }
        gpu_test_shutdown();
    }
}

struct GpuVulkanDredLoss : GpuValidatedDeviceTest {
    void TearDown() override { gpu_shutdown(); }  // the device is lost on purpose
};

TEST_F(GpuVulkanDredLoss, ALostSubmitStopsFramesLogsOnceAndTheReportGivesTheHint) {
    gpu_begin_frame();
    gpu_end_frame();
    u64 frames = gpu_get_frame_index();
    TestLogCapture log;
    gpu_begin_frame();
    gpu_vk_debug_fail_next_submit(VK_ERROR_DEVICE_LOST);
    gpu_end_frame();
    EXPECT_TRUE(gpu_device_lost());
    EXPECT_STREQ(gpu_device_lost_reason(), "VK_ERROR_DEVICE_LOST");
    EXPECT_EQ(gpu_get_frame_index(), frames);  // the frame never counted as submitted
    for (u32 i = 0; i < 3; i++) {
        gpu_begin_frame();
        EXPECT_FALSE(gpu_in_frame());
        gpu_end_frame();
    }
    std::vector<std::string> lost = lines_with(log, "device lost");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0],
              "vulkan: device lost: VK_ERROR_DEVICE_LOST (0xfffffffc) -- the GPU was removed, or its driver was "
              "updated or crashed. halting gpu submission.");
    gpu_report_device_lost();
    EXPECT_EQ(log.last(),
              "vulkan: set the environment variable QV_GPU_DRED=1 and run again, so the report names the failing "
              "command");
    EXPECT_EQ(log.lines.back().level, OS_LOG_WARN);
}

struct DredVertex {
    f32 x, y;
    f32 r, g, b, a;
};

struct GpuVulkanDredDraws : GpuDrawTest {
    TestEnv dred{"QV_GPU_DRED", "1"};
    GpuBuffer vb = 0;
    GpuPipeline triangle = 0;

    void SetUp() override {
        GpuDrawTest::SetUp();
        ASSERT_TRUE(gpu_vk_device()->dred.on);
        DredVertex v[3] = {{-1, -1, 1, 0, 0, 1}, {1, -1, 1, 0, 0, 1}, {-1, 1, 1, 0, 0, 1}};
        GpuBufferDesc bd = {};
        bd.type = GPU_BUFFER_VERTEX;
        bd.size = sizeof v;
        bd.stride = sizeof(DredVertex);
        bd.data = v;
        bd.label = "dred triangle";
        vb = gpu_make_buffer(&bd);
        triangle = pipeline("test_triangle");
        ASSERT_TRUE(vb && triangle);
    }
    void TearDown() override {
        gpu_destroy_pipeline(triangle);
        gpu_destroy_buffer(vb);
        GpuDrawTest::TearDown();
    }
    // A frame of `draws` draws of the triangle pipeline in one pass on the target.
    void frame(u32 draws) {
        gpu_begin_frame();
        begin_vertex_draw(triangle, vb);
        for (u32 i = 0; i < draws; i++) gpu_draw(3, 1);
        gpu_end_pass();
        gpu_end_frame();
    }
};

TEST_F(GpuVulkanDredDraws, RepeatedDrawsShareOneCopyAndTheGpuCountsThemAll) {
    frame(100);
    gpu_wait_idle();
    const GpuVkDred* r = &gpu_vk_device()->dred;
    const GpuVkDredSlot* s = &r->slots[0];
    EXPECT_EQ(s->count, 100u);
    EXPECT_EQ(s->text_used, (u32)strlen("test_triangle") + 1);  // one copy for the 100 markers
    EXPECT_STREQ(s->markers[0], "test_triangle");
    EXPECT_EQ(s->markers[99], s->markers[0]);
    EXPECT_EQ(r->crumb_values[0], 100u);  // written by the GPU after the pass
    EXPECT_TRUE(s->submitted);
}

TEST_F(GpuVulkanDredDraws, ALostSubmitReportsEveryFrameSlotsLastPipeline) {
    frame(100);
    gpu_wait_idle();  // the first frame has finished: its counter is final
    TestLogCapture log;
    gpu_begin_frame();
    begin_vertex_draw(triangle, vb);
    for (u32 i = 0; i < 3; i++) gpu_draw(3, 1);
    gpu_end_pass();
    gpu_vk_debug_fail_next_submit(VK_ERROR_DEVICE_LOST);
    gpu_end_frame();
    ASSERT_TRUE(gpu_device_lost());
    gpu_wait_idle();
    gpu_report_device_lost();
    std::vector<std::string> dred = lines_with(log, "DRED:");
    ASSERT_EQ(dred.size(), 3u);
    EXPECT_EQ(dred[0], "DRED: every tracked command list finished");
    EXPECT_EQ(dred[1], "DRED: frame slot 0 recorded 100 markers, the last 'test_triangle'");
    EXPECT_EQ(dred[2], "DRED: frame slot 1 recorded 3 markers, the last 'test_triangle'");
}

// What a GPU that stopped leaves in a slot's counter, and what the report makes of it.
struct DredCounterCase {
    u32 written;
    const char* first;   // the report's first line
    const char* second;  // its second, or null
};

const DredCounterCase dred_counter_cases[] = {
    {37, "DRED: gpu hung in cmdlist 'frame slot 0' at op 37/100 (op code 0)",
     "DRED: marker 37 of 100 in frame slot 0: 'test_triangle'"},
    {0, "DRED: gpu hung in cmdlist 'frame slot 0' at op 0/100 (op code 0)", nullptr},
    // Past the markers the slot recorded: no count of this frame, never an index.
    {1000, "DRED: every tracked command list finished",
     "DRED: frame slot 0 recorded 100 markers, the last 'test_triangle'"},
    {0xFFFFFFFFu, "DRED: every tracked command list finished",
     "DRED: frame slot 0 recorded 100 markers, the last 'test_triangle'"},
};

TEST_F(GpuVulkanDredDraws, TheReportNamesTheLastMarkerTheGpuFinished) {
    frame(100);
    gpu_wait_idle();
    GpuVkDred* r = &gpu_vk_device()->dred;
    for (const DredCounterCase& c : dred_counter_cases) {
        r->crumb_values[0] = c.written;
        TestLogCapture log;
        gpu_vk_dred_report(gpu_vk_device());
        std::vector<std::string> dred = lines_with(log, "DRED:");
        ASSERT_EQ(dred.size(), c.second ? 2u : 1u) << c.written;
        EXPECT_EQ(dred[0], c.first);
        if (c.second) {
            EXPECT_EQ(dred[1], c.second);
        }
    }
    r->crumb_values[0] = 100;
}

}  // namespace
