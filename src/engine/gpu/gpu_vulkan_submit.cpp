// Submissions outside the frame's own command buffers: the ring of in-flight submissions with the
// timeline values they signal, and the two pools of free command allocators (copy and direct).
#include "engine/gpu/internal/gpu_res.h"
#include "os/os_log.h"

u64 gpu_vk_fence_completed(VkSemaphore fence) {
    GpuDevice* d = gpu_vk_device();
    // A lost device finishes nothing any more: everything counts as done, so nothing waits on it.
    if (!d || d->lost) return ~0ull;
    u64 v = 0;
    VkResult r = vkGetSemaphoreCounterValue(d->device, fence, &v);
    if (gpu_vk_check_device_removed(r)) return ~0ull;
    return v;
}

u32 gpu_vk_acquire_allocator(u32 queue_type, GpuVkCmd* out) {
    GpuDevice* d = gpu_vk_device();
    *out = {};
    if (!d) return 0;
    u32 type = queue_type == GPU_QUEUE_COPY ? GPU_QUEUE_COPY : GPU_QUEUE_DIRECT;
    if (d->allocator_count[type]) {
        *out = d->allocators[type][--d->allocator_count[type]];
        VkResult r = vkResetCommandPool(d->device, out->pool, 0);
        if (r == VK_SUCCESS) return 1;
        gpu_vk_check_device_removed(r);
        vkDestroyCommandPool(d->device, out->pool, nullptr);
        *out = {};
        return 0;
    }
    VkCommandPoolCreateInfo pci = {};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    // The copy type's allocators record for the copy queue, which may have a family of its own.
    pci.queueFamilyIndex = type == GPU_QUEUE_COPY ? d->copy_family : d->queue_family;
    VkResult r = vkCreateCommandPool(d->device, &pci, nullptr, &out->pool);
    if (r == VK_SUCCESS) {
        VkCommandBufferAllocateInfo cai = {};
        cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        cai.commandPool = out->pool;
        cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cai.commandBufferCount = 1;
        r = vkAllocateCommandBuffers(d->device, &cai, &out->cmd);
        if (r != VK_SUCCESS) vkDestroyCommandPool(d->device, out->pool, nullptr);
    }
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "gpu_vk_acquire_allocator: vkCreateCommandPool failed (% 0x%)", gpu_vk_hresult_name(r),
                     fmt_arg_hex((u32)r));
        gpu_vk_check_device_removed(r);
        *out = {};
        return 0;
    }
    out->queue_type = type;
    return 1;
}

void gpu_vk_release_allocator(GpuVkCmd cmd) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !cmd.pool) return;
    u32 type = cmd.queue_type;
    if (d->allocator_count[type] < GPU_ALLOCATOR_POOL_MAX)
        d->allocators[type][d->allocator_count[type]++] = cmd;
    else
        vkDestroyCommandPool(d->device, cmd.pool, nullptr);
}

// The head entry is done: its ring space comes back, its allocator goes to its pool.
static void gpu_submission_retire_head(GpuDevice* d) {
    GpuVkSubmission* e = &d->submissions[d->submission_head];
    GpuResources* s = gpu_res();
    if (e->retire_position > s->ring_tail) s->ring_tail = e->retire_position;
    gpu_vk_release_allocator(e->cmd);
    *e = {};
    d->submission_head = (d->submission_head + 1) % GPU_SUBMISSION_RING;
    d->submission_count--;
}

void gpu_vk_submissions_retire(void) {
    GpuDevice* d = gpu_vk_device();
    if (!d) return;
    // Entries leave in submission order: the ring's tail may only rise past what finished first.
    while (d->submission_count) {
        GpuVkSubmission* e = &d->submissions[d->submission_head];
        if (gpu_vk_fence_completed(e->fence) < e->value) break;
        gpu_submission_retire_head(d);
    }
}

void gpu_vk_submission_push(const GpuVkSubmission* entry) {
    GpuDevice* d = gpu_vk_device();
    if (!d) return;
    if (d->submission_count == GPU_SUBMISSION_RING) {
        // A full ring waits, without a deadline, for its oldest submission.
        GpuVkSubmission* oldest = &d->submissions[d->submission_head];
        if (!d->lost) {
            VkSemaphoreWaitInfo wi = {};
            wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
            wi.semaphoreCount = 1;
            wi.pSemaphores = &oldest->fence;
            wi.pValues = &oldest->value;
            gpu_vk_check_device_removed(vkWaitSemaphores(d->device, &wi, ~0ull));
        }
        gpu_vk_submissions_retire();
    }
    d->submissions[(d->submission_head + d->submission_count) % GPU_SUBMISSION_RING] = *entry;
    d->submission_count++;
}

void gpu_vk_submissions_release(GpuDevice* d) {
    // Shutdown has waited for the queue (or the device is lost): every entry counts as done.
    while (d->submission_count) gpu_submission_retire_head(d);
    for (u32 type = 0; type < 2; type++) {
        for (u32 i = 0; i < d->allocator_count[type]; i++)
            vkDestroyCommandPool(d->device, d->allocators[type][i].pool, nullptr);
        d->allocator_count[type] = 0;
    }
}

VkResult gpu_vk_timeline_create(VkDevice device, VkSemaphore* out) {
    VkSemaphoreTypeCreateInfo sti = {};
    sti.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    sti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo sci = {};
    sci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    sci.pNext = &sti;
    return vkCreateSemaphore(device, &sci, nullptr, out);
}

VkResult gpu_vk_timeline_wait(VkDevice device, VkSemaphore timeline, u64 value, u64 ms) {
    VkSemaphoreWaitInfo wi = {};
    wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wi.semaphoreCount = 1;
    wi.pSemaphores = &timeline;
    wi.pValues = &value;
    return vkWaitSemaphores(device, &wi, ms * 1000000ull);
}
