// The pipeline compile threads on lavapipe with validation on: compile_async pipelines reach ready
// with the queue held and not, held jobs wake once each on release, a failed compile reports once,
// a pipeline destroyed while compiling is released by the next frame, a full queue compiles at
// once, and shutdown runs what is queued and stops both threads.
#include "engine/gpu/internal/gpu_vulkan_compile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_pipeline.h"
#include "gpu_test_thread.h"
#include "support/test_log_capture.h"

// Pipelines made with compile_async take a slot in a shared queue, two threads compile them, and a
// later frame hands the result to the pipeline and frees the slot. The tests steer the timing with
// the hold switch: while it is on, jobs pile up unstarted, so states that would otherwise be a
// race can be checked. Log capture counts the messages, and the queue's own counters show whether
// slots and wakes are balanced afterwards.
extern const GpuShaderRecordTable test_gpu_shader_records;

namespace {

struct GpuVulkanCompile : GpuValidatedDeviceTest {
    // Starts from the splash shader's description and changes the copy. Only the name's pointer is
    // stored, so the string must outlive the use of the description.
    static GpuPipelineDesc async_desc(const char* name) {
        GpuPipelineDesc d = *gpu_shader_splash();
        d.name = name;
        d.depth_test = 0;
        d.cull_mode = GPU_CULL_NONE;
        d.compile_async = 1;
        return d;
    }
    // Frames until nothing compiles any more (the frames collect what the threads finished).
    static void wait_for_compiles() {
        // The frames are part of the wait: the pending count falls when a frame collects results,
        // not when a thread finishes. There is no time limit, so a hold must be released before
        // calling this.
        while (gpu_pipelines_pending()) {
            usleep(1000);
            gpu_begin_frame();
            gpu_end_frame();
        }
    }
    // Threads of this process named "gpu-compile".
    static u32 compile_threads() {
        u32 n = 0;
        DIR* d = opendir("/proc/self/task");
        // If the directory cannot be opened the loop is skipped and the count is 0.
        while (dirent* e = d ? readdir(d) : nullptr) {
            if (e->d_name[0] == '.') continue;
            char comm[64] = {};
            FILE* f = fopen((std::string("/proc/self/task/") + e->d_name + "/comm").c_str(), "r");
            // A thread can end between the listing and the open; it is then not counted.
            if (!f) continue;
            // The kernel ends the name with a newline, which fgets keeps, so the comparison
            // includes it.
            if (fgets(comm, sizeof comm, f) && !strcmp(comm, "gpu-compile\n")) n++;
            fclose(f);
        }
        if (d) closedir(d);
        return n;
    }
};

TEST_F(GpuVulkanCompile, sixty_four_pipelines_reach_ready_held_or_not) {
    GpuCompileQueue* q = gpu_vk_compile_queue();
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "not held");
        gpu_hold_pipeline_compiles(held);
        std::vector<GpuPipeline> made;
        // Sized before the loop so that the strings never move while descriptions point at them;
        // they are also compared with the stored names at the end.
        std::vector<std::string> names(64);
        for (u32 i = 0; i < 64; i++) {
            names[i] = "async_" + std::to_string(i);
            GpuPipelineDesc d = async_desc(names[i].c_str());
            made.push_back(gpu_make_pipeline(&d));
            ASSERT_NE(made.back(), 0u);
        }
        if (held) {
            // Queued, not started: each waits for its one wake.
            EXPECT_EQ(q->held_wakes, 64u);
            EXPECT_EQ(q->slots_in_use, 64u);
            // A frame during the hold has nothing to collect, so every pipeline must still be
            // compiling after it.
            gpu_begin_frame();
            gpu_end_frame();
            for (GpuPipeline p : made) EXPECT_EQ(gpu_pipeline_status(p), (u32)GPU_PIPELINE_COMPILING);
            EXPECT_EQ(gpu_pipelines_pending(), 64u);
            // Needed before wait_for_compiles, which would otherwise never return.
            gpu_hold_pipeline_compiles(false);
            EXPECT_EQ(q->held_wakes, 0u);
        }
        wait_for_compiles();
        for (u32 i = 0; i < 64; i++) {
            EXPECT_EQ(gpu_pipeline_status(made[i]), (u32)GPU_PIPELINE_READY) << i;
            // 0 means that the pipeline has no slot; a used one is stored as its index plus 1.
            EXPECT_EQ(gpu_vk_pipeline_get(made[i])->compile_slot, 0u);
            EXPECT_STREQ(gpu_pipeline_name(made[i]), names[i].c_str());
        }
        EXPECT_EQ(q->slots_in_use, 0u);
        for (GpuPipeline p : made) gpu_destroy_pipeline(p);
    }
    // Still two threads after 128 compiles: they are reused, not started per job.
    EXPECT_EQ(compile_threads(), 2u);
}

TEST_F(GpuVulkanCompile, a_compile_that_fails_reports_once_and_stays_failed) {
    // The first word is not the SPIR-V magic number, so these 32 bytes are no module.
    static const u32 not_spirv[8] = {0x43425844, 1, 2, 3, 4, 5, 6, 7};
    GpuPipelineDesc d = async_desc("broken");
    d.fs_code = not_spirv;
    d.fs_code_len = sizeof not_spirv;
    GpuComputePipelineDesc cs = *gpu_shader_find_compute(&test_gpu_shader_records, "test_fill");
    // The compute pipeline fails in another way, with no code at all. Both raise the same bytecode
    // message, hence two of those lines but one of each pipeline's own.
    cs.cs_code_len = 0;
    cs.compile_async = 1;
    TestLogCapture log;
    GpuPipeline p = gpu_make_pipeline(&d);
    GpuComputePipeline c = gpu_make_compute_pipeline(&cs);
    // Creation still returns handles; the failure shows only later, in the status.
    ASSERT_TRUE(p && c);
    wait_for_compiles();
    EXPECT_EQ(gpu_pipeline_status(p), (u32)GPU_PIPELINE_FAILED);
    EXPECT_EQ(gpu_compute_pipeline_status(c), (u32)GPU_PIPELINE_FAILED);
    u32 graphics_lines = 0, compute_lines = 0, code_lines = 0;
    for (auto& l : log.lines) {
        // -3 is VK_ERROR_INITIALIZATION_FAILED. Each comparison adds 0 or 1, so a repeated report
        // would raise the count.
        graphics_lines += l.message == "gpu_make_pipeline: 'broken' failed to compile (VkResult -3)";
        compute_lines += l.message == "gpu_make_compute_pipeline: 'test_fill' failed to compile (VkResult -3)";
        code_lines += l.message == "vulkan: pipeline shader bytecode is not a SPIR-V module";
    }
    EXPECT_EQ(graphics_lines, 1u);
    EXPECT_EQ(compute_lines, 1u);
    EXPECT_EQ(code_lines, 2u);
    gpu_destroy_pipeline(p);
    gpu_destroy_compute_pipeline(c);
}

TEST_F(GpuVulkanCompile, a_pipeline_destroyed_while_compiling_is_released_by_the_next_frame) {
    GpuCompileQueue* q = gpu_vk_compile_queue();
    // The hold makes sure that neither job has started when its pipeline is destroyed.
    gpu_hold_pipeline_compiles(true);
    GpuPipelineDesc d = async_desc("short_lived");
    GpuComputePipelineDesc cs = *gpu_shader_find_compute(&test_gpu_shader_records, "test_fill");
    cs.compile_async = 1;
    GpuPipeline p = gpu_make_pipeline(&d);
    GpuComputePipeline c = gpu_make_compute_pipeline(&cs);
    ASSERT_TRUE(p && c);
    // Read before the destroy calls, after which the handles can no longer be looked up. The
    // stored value is the index plus 1, hence the subtraction.
    u32 slots[2] = {gpu_vk_pipeline_get(p)->compile_slot - 1, gpu_vk_compute_pipeline_get(c)->compile_slot - 1};
    TestLogCapture log;
    gpu_destroy_pipeline(p);
    gpu_destroy_compute_pipeline(c);
    EXPECT_TRUE(log.lines.empty());
    // The jobs still own their slots although the pipelines are gone.
    EXPECT_EQ(q->slots_in_use, 2u);
    gpu_hold_pipeline_compiles(false);
    for (u32 s : slots)
        while (gpu_vk_compile_result(s) == GPU_COMPILE_RUNNING) usleep(1000);
    gpu_begin_frame();
    gpu_end_frame();
    EXPECT_EQ(q->slots_in_use, 0u);
    EXPECT_TRUE(log.lines.empty());
    // The fixture's shutdown finds no validation message: the jobs' pipelines and layouts are gone.
}

TEST_F(GpuVulkanCompile, with_every_slot_taken_creation_compiles_at_once) {
    std::vector<u32> taken;
    // Uses up the queue without submitting any work.
    for (u32 s; (s = gpu_vk_compile_take()) != GPU_COMPILE_NONE;) taken.push_back(s);
    EXPECT_EQ(taken.size(), GPU_COMPILE_SLOTS);
    GpuPipelineDesc d = async_desc("at_once");
    GpuPipeline p = gpu_make_pipeline(&d);
    ASSERT_NE(p, 0u);
    // No slot was taken and no frame has run, so the pipeline can only have been compiled inside
    // the create call.
    EXPECT_EQ(gpu_vk_pipeline_get(p)->compile_slot, 0u);
    EXPECT_EQ(gpu_pipeline_status(p), (u32)GPU_PIPELINE_READY);
    EXPECT_EQ(gpu_pipelines_pending(), 0u);
    // These slots never had a job that a frame could collect, so the test returns them itself.
    for (u32 s : taken) gpu_vk_compile_free(s);
    EXPECT_EQ(gpu_vk_compile_queue()->slots_in_use, 0u);
    gpu_destroy_pipeline(p);
}

TEST_F(GpuVulkanCompile, shutdown_runs_queued_jobs_and_stops_both_threads) {
    GpuCompileQueue* q = gpu_vk_compile_queue();
    gpu_hold_pipeline_compiles(true);
    for (u32 i = 0; i < 8; i++) {
        GpuPipelineDesc d = async_desc("queued");
        // The handles are dropped so that the pipelines are still alive at shutdown.
        ASSERT_NE(gpu_make_pipeline(&d), 0u);
    }
    EXPECT_EQ(q->held_wakes, 8u);
    EXPECT_EQ(compile_threads(), 2u);
    TestLogCapture log;
    // Called with the hold still on: shutdown has to lift it, or the eight jobs could not run.
    gpu_shutdown();
    // Each ran and was handed to its pipeline, which is then reported as leaked.
    u32 leaked = 0;
    // rfind from position 0 tests for a prefix, so whatever follows the name in the message does
    // not matter.
    for (auto& l : log.lines) leaked += l.message.rfind("gpu_shutdown: leaked pipeline 'queued'", 0) == 0;
    EXPECT_EQ(leaked, 8u);
    EXPECT_EQ(compile_threads(), 0u);
    // The queue is read after shutdown, so its storage must outlast the device.
    EXPECT_EQ(q->started, 0u);
    EXPECT_EQ(q->hold, 0u);
    EXPECT_EQ(q->slots_in_use, 0u);
    for (auto& l : log.lines) EXPECT_EQ(l.message.rfind("vulkan validation", 0), std::string::npos) << l.message;
}

}  // namespace
