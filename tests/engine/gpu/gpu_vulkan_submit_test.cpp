// The ring of in-flight submissions and the command allocator pools, on a real device: entries
// retire in order once their timeline values pass, give the upload ring its space back and return
// their allocators; a full ring waits for its oldest entry; each pool keeps at most 64.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/gpu/internal/gpu_res.h"
#include "gpu_test_thread.h"
#include "os/os_time.h"

namespace {

struct GpuSubmitTest : GpuValidatedDeviceTest {
    // Timelines the test signals from the host, standing in for submitted work.
    std::vector<VkSemaphore> timelines;

    static GpuDevice* d() { return gpu_vk_device(); }
    VkSemaphore timeline() {
        VkSemaphoreTypeCreateInfo ti = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr,
                                        VK_SEMAPHORE_TYPE_TIMELINE, 0};
        VkSemaphoreCreateInfo ci = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &ti, 0};
        VkSemaphore s = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateSemaphore(d()->device, &ci, nullptr, &s), VK_SUCCESS);
        timelines.push_back(s);
        return s;
    }
    static void signal(VkSemaphore s, u64 value) {
        VkSemaphoreSignalInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, s, value};
        ASSERT_EQ(vkSignalSemaphore(d()->device, &si), VK_SUCCESS);
    }
    static void push(VkSemaphore fence, u64 value, u64 position, u32 queue_type) {
        GpuVkSubmission e = {};
        e.fence = fence;
        e.value = value;
        e.retire_position = position;
        ASSERT_EQ(gpu_vk_acquire_allocator(queue_type, &e.cmd), 1u);
        gpu_vk_submission_push(&e);
    }
    void TearDown() override {
        // Nothing may name the test's timelines once they are gone.
        for (VkSemaphore s : timelines) signal(s, 1000);
        gpu_vk_submissions_retire();
        EXPECT_EQ(d()->submission_count, 0u);
        for (VkSemaphore s : timelines) vkDestroySemaphore(d()->device, s, nullptr);
        GpuValidatedDeviceTest::TearDown();
    }
};

TEST_F(GpuSubmitTest, EntriesRetireInOrderAndGiveBackRingSpaceAndAllocators) {
    VkSemaphore copy = timeline(), frame = timeline();
    GpuResources* s = gpu_res();
    u64 tail = s->ring_tail;
    u32 copies = d()->allocator_count[GPU_QUEUE_COPY], directs = d()->allocator_count[GPU_QUEUE_DIRECT];
    push(copy, 1, tail + 1000, GPU_QUEUE_COPY);
    push(frame, 1, tail + 2000, GPU_QUEUE_DIRECT);
    push(copy, 2, tail + 3000, GPU_QUEUE_COPY);
    ASSERT_EQ(d()->submission_count, 3u);
    gpu_vk_submissions_retire();
    EXPECT_EQ(d()->submission_count, 3u);
    // The copy timeline passes both its entries, but the frame entry between them holds the second.
    signal(copy, 2);
    gpu_vk_submissions_retire();
    EXPECT_EQ(d()->submission_count, 2u);
    EXPECT_EQ(s->ring_tail, tail + 1000);
    EXPECT_EQ(d()->allocator_count[GPU_QUEUE_COPY], copies + 1);
    signal(frame, 1);
    gpu_vk_submissions_retire();
    EXPECT_EQ(d()->submission_count, 0u);
    EXPECT_EQ(s->ring_tail, tail + 3000);
    EXPECT_EQ(d()->allocator_count[GPU_QUEUE_COPY], copies + 2);
    EXPECT_EQ(d()->allocator_count[GPU_QUEUE_DIRECT], directs + 1);
    // An entry whose position lies behind the tail leaves the tail where it is.
    push(copy, 3, tail + 10, GPU_QUEUE_COPY);
    signal(copy, 3);
    gpu_vk_submissions_retire();
    EXPECT_EQ(s->ring_tail, tail + 3000);
}

TEST_F(GpuSubmitTest, FailedCopySubmitIsSignaledAfterTheSubmitsBeforeIt) {
    GpuResources* s = gpu_res();
    const VkResult results[] = {VK_ERROR_OUT_OF_HOST_MEMORY, VK_ERROR_OUT_OF_DEVICE_MEMORY};
    for (VkResult result : results) {
        TestLogCapture log;
        ASSERT_NE(gpu_vk_copy_list(), VK_NULL_HANDLE);
        gpu_vk_submit_copy_list();
        u64 value = s->copy.last_signaled;
        // The next one fails while the one before may still be pending on the queue.
        ASSERT_NE(gpu_vk_copy_list(), VK_NULL_HANDLE);
        gpu_vk_debug_fail_next_list_submit(result);
        gpu_vk_submit_copy_list();
        EXPECT_EQ(s->copy.last_signaled, value + 1);
        u32 failed = 0;
        for (auto& l : log.lines) failed += l.message.find("the copy list submission failed") != std::string::npos;
        EXPECT_EQ(failed, 1u) << gpu_vk_hresult_name(result);
        gpu_wait_idle();
        EXPECT_FALSE(gpu_device_lost()) << gpu_device_lost_reason();
        EXPECT_EQ(gpu_validation_error_count(), 0u) << gpu_vk_hresult_name(result);
    }
}

TEST_F(GpuSubmitTest, FullRingWaitsForItsOldestSubmission) {
    VkSemaphore t = timeline();
    for (u64 v = 1; v <= GPU_SUBMISSION_RING; v++) push(t, v, 0, GPU_QUEUE_COPY);
    ASSERT_EQ(d()->submission_count, GPU_SUBMISSION_RING);
    // The work that ends the oldest submission finishes a moment later, on another thread.
    std::thread late([&] {
        os_sleep_us(30000);
        signal(t, 1);
    });
    push(t, GPU_SUBMISSION_RING + 1, 0, GPU_QUEUE_COPY);
    u64 reached = 0;
    vkGetSemaphoreCounterValue(d()->device, t, &reached);
    late.join();
    EXPECT_GE(reached, 1u);  // the push returned only after the oldest had finished
    EXPECT_EQ(d()->submission_count, GPU_SUBMISSION_RING);
    EXPECT_EQ(d()->submissions[(d()->submission_head + GPU_SUBMISSION_RING - 1) % GPU_SUBMISSION_RING].value,
              GPU_SUBMISSION_RING + 1);
}

TEST_F(GpuSubmitTest, PoolsKeepSixtyFourAllocatorsOfEachType) {
    gpu_wait_idle();
    std::vector<GpuVkCmd> taken(GPU_ALLOCATOR_POOL_MAX + 1);
    for (GpuVkCmd& c : taken) ASSERT_EQ(gpu_vk_acquire_allocator(GPU_QUEUE_COPY, &c), 1u);
    EXPECT_EQ(d()->allocator_count[GPU_QUEUE_COPY], 0u);
    for (GpuVkCmd& c : taken) gpu_vk_release_allocator(c);
    EXPECT_EQ(d()->allocator_count[GPU_QUEUE_COPY], GPU_ALLOCATOR_POOL_MAX);
    // A direct allocator never comes from the copy pool.
    u32 directs = d()->allocator_count[GPU_QUEUE_DIRECT];
    GpuVkCmd direct;
    ASSERT_EQ(gpu_vk_acquire_allocator(GPU_QUEUE_DIRECT, &direct), 1u);
    EXPECT_EQ(direct.queue_type, (u32)GPU_QUEUE_DIRECT);
    EXPECT_EQ(d()->allocator_count[GPU_QUEUE_COPY], GPU_ALLOCATOR_POOL_MAX);
    // A pooled allocator comes back reset: it records again from the start.
    GpuVkCmd copy;
    ASSERT_EQ(gpu_vk_acquire_allocator(GPU_QUEUE_COPY, &copy), 1u);
    EXPECT_EQ(d()->allocator_count[GPU_QUEUE_COPY], GPU_ALLOCATOR_POOL_MAX - 1);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                   VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
    ASSERT_EQ(vkBeginCommandBuffer(copy.cmd, &bi), VK_SUCCESS);
    ASSERT_EQ(vkEndCommandBuffer(copy.cmd), VK_SUCCESS);
    gpu_vk_release_allocator(copy);
    ASSERT_EQ(gpu_vk_acquire_allocator(GPU_QUEUE_COPY, &copy), 1u);
    ASSERT_EQ(vkBeginCommandBuffer(copy.cmd, &bi), VK_SUCCESS);
    ASSERT_EQ(vkEndCommandBuffer(copy.cmd), VK_SUCCESS);
    gpu_vk_release_allocator(copy);
    gpu_vk_release_allocator(direct);
    EXPECT_EQ(d()->allocator_count[GPU_QUEUE_DIRECT], directs + 1);
}

}  // namespace
