// The upload machinery: the upload ring and staging, the per-frame dynamic and staging arenas, the
// buffer batch, copy list and upload context with their fences, in-flight submissions and tickets.
#include <string.h>

#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/internal/gpu_res.h"
#include "lib/checksum.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Hands out staging memory, records copies into command buffers that open on first use, and
// submits them with timeline values, all through the one g_res state. Ring positions only grow;
// the copy list, the buffer batch and the frame each note the first position they took, and their
// submission records carry the point up to which the ring may be given back. An open copy list is
// submitted ahead of the batch, because the batch may use what it copies. gpu_res_frame_begin and
// gpu_res_frame_end flush both lists and switch the per-slot arenas. gpu_res_init has to run
// first: the frame, idle and shutdown calls return at once while g_res.heap is null.
static GpuResources g_res;

GpuResources* gpu_res(void) {
    return &g_res;
}

// Bit i of `bits` stands for memory type i, so 0b110 rules out type 0. The first permitted type
// that has all the flags in `want` wins, in the device's own order; with `want` 0 that is simply
// the first permitted one. ~0u means that none fits.
u32 gpu_res_memory_type(u32 bits, VkMemoryPropertyFlags want) {
    GpuDevice* d = gpu_vk_device();
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(d->physical, &mp);
    for (u32 i = 0; i < mp.memoryTypeCount; i++)
        if ((bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want) return i;
    return ~0u;
}

// The result is how many queues the chosen family has to supply. A family that can transfer but
// neither draw nor compute is preferred, with its queue 0 and a result of 1. Otherwise copies go
// to the graphics family: with two or more queues they take index 1 and the result is 2, with a
// single queue they take index 0 and the result is 1.
u32 gpu_vk_choose_copy_queue(const VkQueueFamilyProperties* families, u32 count, u32 graphics_family, u32* family,
                             u32* index) {
    const VkQueueFlags draws = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    for (u32 i = 0; i < count; i++)
        if (i != graphics_family && (families[i].queueFlags & VK_QUEUE_TRANSFER_BIT) &&
            !(families[i].queueFlags & draws) && families[i].queueCount) {
            *family = i;
            *index = 0;
            return 1;
        }
    *family = graphics_family;
    *index = families[graphics_family].queueCount >= 2 ? 1 : 0;
    return *index + 1;
}

// With two families in use, concurrent sharing lets both touch the image without ownership
// transfers. With one family the create info stays as it was. `ci` is left pointing into g_res,
// which is static, so the pointer still holds when the image is created later.
void gpu_vk_share_image(VkImageCreateInfo* ci) {
    if (g_res.family_count < 2) return;
    ci->sharingMode = VK_SHARING_MODE_CONCURRENT;
    ci->queueFamilyIndexCount = 2;
    ci->pQueueFamilyIndices = g_res.families;
}

// Follows the same rule as gpu_vk_share_image. gpu_vk_buffer_with_memory applies it to buffers
// that can be a copy source, which the copy list may read on the other family.
void gpu_vk_share_buffer(VkBufferCreateInfo* ci) {
    if (g_res.family_count < 2) return;
    ci->sharingMode = VK_SHARING_MODE_CONCURRENT;
    ci->queueFamilyIndexCount = 2;
    ci->pQueueFamilyIndices = g_res.families;
}

// Equal texts share one pointer. A null or empty label, a full table or an exhausted arena yields
// `fallback`, which is passed back uncopied and so has to live as long as the caller uses the
// result.
const char* gpu_vk_label(const char* label, const char* fallback) {
    if (!label || !*label) return fallback;
    // Interned: each distinct text is copied once, into memory that outlives the device.
    static Arena* arena;
    static const char* table[2048];
    if (!arena) arena = ARENA_CREATE(QV_MB(8), QV_KB(64));
    u64 n = strlen(label);
    u32 h = (u32)fnv1a64(label, (u32)n);
    for (u32 i = 0; i < 2048; i++) {
        // Linear probing from the hash; the mask keeps the low 11 bits, so a probe that starts at
        // slot 2047 goes on at slot 0.
        const char** e = &table[(h + i) & 2047];
        if (*e && !strcmp(*e, label)) return *e;
        if (*e) continue;
        // An empty slot ends the search: entries are never removed, so the text can't sit further
        // along.
        char* copy = arena ? (char*)arena_push(arena, n + 1, 1, 0) : nullptr;
        if (!copy) return fallback;
        // n + 1 bytes, to take the terminator along.
        memcpy(copy, label, n + 1);
        *e = copy;
        return copy;
    }
    return fallback;
}

void gpu_vk_track_image(VkImage image, const char* label, u32 kind) {
    if (image) gpu_memory_track((u64)image, label, kind, gpu_vk_image_size(image), nullptr, 0);
}

// A mapped buffer reports its whole size as mapped bytes, others report 0. Null handles are
// skipped, which lets gpu_res_init call this for its buffers even when creating one of them
// failed.
void gpu_vk_track_buffer(VkBuffer buffer, const char* label, u32 kind, void* mapped) {
    if (!buffer) return;
    u64 bytes = gpu_vk_buffer_size(buffer);
    gpu_memory_track((u64)buffer, label, kind, bytes, mapped, mapped ? bytes : 0);
}

// Creates a buffer with a memory allocation of its own, in a type with the `want` flags or else
// the `fallback` flags. The caller must set *memory to null beforehand, because the failure path
// reads it to tell whether there is memory to free. On failure nothing stays allocated.
static VkResult gpu_vk_buffer_with_memory(u64 size, VkBufferUsageFlags usage, VkMemoryPropertyFlags want,
                                          VkMemoryPropertyFlags fallback, VkBuffer* buffer, VkDeviceMemory* memory,
                                          const void* next = nullptr) {
    GpuDevice* d = gpu_vk_device();
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.pNext = next;
    // Vulkan allows no buffer of size 0, so an empty request gets 4 bytes.
    bi.size = size ? size : 4;
    bi.usage = usage;
    if (usage & VK_BUFFER_USAGE_TRANSFER_SRC_BIT) gpu_vk_share_buffer(&bi);
    VkResult r = vkCreateBuffer(d->device, &bi, nullptr, buffer);
    if (r != VK_SUCCESS) return r;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(d->device, *buffer, &req);
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The driver's required size can be larger than the size asked for, so the allocation goes by
    // `req`.
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = gpu_res_memory_type(req.memoryTypeBits, want);
    if (ai.memoryTypeIndex == ~0u) ai.memoryTypeIndex = gpu_res_memory_type(req.memoryTypeBits, fallback);
    // When neither set of flags matches a type, this reports out of device memory without calling
    // the allocator, and the shared cleanup below destroys the buffer.
    r = ai.memoryTypeIndex == ~0u ? VK_ERROR_OUT_OF_DEVICE_MEMORY : vkAllocateMemory(d->device, &ai, nullptr, memory);
    if (r == VK_SUCCESS) r = vkBindBufferMemory(d->device, *buffer, *memory, 0);
    if (r != VK_SUCCESS) {
        vkDestroyBuffer(d->device, *buffer, nullptr);
        if (*memory) vkFreeMemory(d->device, *memory, nullptr);
        *buffer = VK_NULL_HANDLE;
        *memory = VK_NULL_HANDLE;
    }
    return r;
}

VkResult gpu_vk_host_buffer(u64 size, VkBufferUsageFlags usage, u32 readback, GpuVkHostBuffer* out) {
    return gpu_vk_host_buffer_chained(size, usage, readback, nullptr, out);
}

// The memory stays mapped for the buffer's life, and it is coherent, so CPU writes need no flush.
// Readback prefers cached memory, since CPU reads from uncached memory are slow, and falls back to
// plain coherent memory. On failure *out is all zero.
VkResult gpu_vk_host_buffer_chained(u64 size, VkBufferUsageFlags usage, u32 readback, const void* next,
                                    GpuVkHostBuffer* out) {
    *out = {};
    if (g_res.debug_host_buffer_result) {
        VkResult failed = (VkResult)g_res.debug_host_buffer_result;
        // Cleared before returning, so the forced failure hits one creation and the next one goes
        // ahead as usual.
        g_res.debug_host_buffer_result = 0;
        return failed;
    }
    VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VkMemoryPropertyFlags want = readback ? coherent | VK_MEMORY_PROPERTY_HOST_CACHED_BIT : coherent;
    VkResult r = gpu_vk_buffer_with_memory(size, usage, want, coherent, &out->buffer, &out->memory, next);
    if (r != VK_SUCCESS) return r;
    // Maps the whole allocation, which may be larger than `size`.
    r = vkMapMemory(gpu_vk_device()->device, out->memory, 0, VK_WHOLE_SIZE, 0, (void**)&out->cpu);
    if (r != VK_SUCCESS) {
        // Destroyed at once rather than retired: no command can have used the buffer yet.
        vkDestroyBuffer(gpu_vk_device()->device, out->buffer, nullptr);
        vkFreeMemory(gpu_vk_device()->device, out->memory, nullptr);
        *out = {};
        return r;
    }
    out->size = size;
    return VK_SUCCESS;
}

// Arms a one-shot failure for gpu_vk_host_buffer_chained, and so for the ring, the arenas and
// dedicated staging, which are all created through it. A result of 0 disarms it.
void gpu_vk_debug_fail_next_host_buffer(i32 result) {
    g_res.debug_host_buffer_result = result;
}

void gpu_vk_host_buffer_release(GpuVkHostBuffer* b) {
    gpu_vk_release_resource(b->buffer, b->memory);
    *b = {};
}

// A fallback of 0 accepts whatever memory type the buffer allows when no device-local one fits.
// The handles are nulled first, as gpu_vk_buffer_with_memory needs.
VkResult gpu_vk_device_buffer(u64 size, VkBufferUsageFlags usage, VkBuffer* buffer, VkDeviceMemory* memory) {
    *buffer = VK_NULL_HANDLE;
    *memory = VK_NULL_HANDLE;
    return gpu_vk_buffer_with_memory(size, usage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0, buffer, memory);
}

// Grows a plain array through the backend's allocator.
static void* gpu_vk_grow(void* items, u32* capacity, u32 item_size, u32 first) {
    // Doubling keeps the number of reallocations low: with `first` 16 the capacity goes 16, 32,
    // 64. The array may move, so callers store the returned pointer and must not keep older
    // pointers into it.
    u32 next = *capacity ? *capacity * 2 : first;
    void* p = g_res.allocator.realloc(g_res.allocator.user, items, (u64)next * item_size, 1);
    QV_ASSERTF(p, "gpu: out of memory growing a list of % entries", next);
    *capacity = next;
    return p;
}

void gpu_vk_memory_barrier(VkCommandBuffer cmd, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                           VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
    VkMemoryBarrier2 mb = {};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = src_stage;
    mb.srcAccessMask = src_access;
    mb.dstStageMask = dst_stage;
    mb.dstAccessMask = dst_access;
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cmd, &dep);
}

// Every list's submission starts behind everything submitted before it, so copies never race the
// frames that read or write the same memory.
static void gpu_vk_full_barrier(VkCommandBuffer cmd) {
    // The source side names writes alone: earlier reads have nothing to make visible, and the
    // stage masks are enough to order them before later writes.
    gpu_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                          VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// Submits one command buffer that signals a timeline value. Graphics-queue lists outside the frame
// first wait for every copy submitted before them: with a copy queue of its own only the fence
// orders the two, and on one queue the wait is already met by submission order. Every list waits
// for the latest tile binding, which no queue orders by submission alone.
VkResult gpu_vk_submit_signal(VkQueue queue, VkCommandBuffer cmd, VkSemaphore sem, u64 value) {
    GpuResources* s = &g_res;
    VkSemaphoreSubmitInfo waits[2] = {};
    u32 wait_count = 0;
    // A last_signaled of 0 means that no copy list has been submitted yet, so there is nothing to
    // wait for.
    if (queue != s->copy.queue && s->copy.last_signaled) {
        waits[wait_count].semaphore = s->copy.fence;
        waits[wait_count++].value = s->copy.last_signaled;
    }
    // Tile bindings are tracked as values of the batch fence, so this waits on that semaphore
    // whichever queue is submitting.
    if (s->tile_bind_value) {
        waits[wait_count].semaphore = s->batch.fence;
        waits[wait_count++].value = s->tile_bind_value;
    }
    // Both entries are filled in, but waitSemaphoreInfoCount limits what is read: with one wait,
    // the second entry is ignored.
    for (VkSemaphoreSubmitInfo& w : waits) {
        w.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        w.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    }
    VkCommandBufferSubmitInfo cbi = {};
    cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbi.commandBuffer = cmd;
    VkSemaphoreSubmitInfo ssi = {};
    ssi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    ssi.semaphore = sem;
    ssi.value = value;
    ssi.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    si.signalSemaphoreInfoCount = 1;
    si.pSignalSemaphoreInfos = &ssi;
    si.waitSemaphoreInfoCount = wait_count;
    si.pWaitSemaphoreInfos = waits;
    return vkQueueSubmit2(queue, 1, &si, VK_NULL_HANDLE);
}

// Opens the list on first use and gives the same command buffer until it is submitted. Null means
// that no allocator was available or recording could not begin; the list then stays closed, and
// the next call tries again.
static VkCommandBuffer gpu_vk_list_open(GpuVkList* l) {
    if (l->open) return l->cmd.cmd;
    if (!gpu_vk_acquire_allocator(l->queue_type, &l->cmd)) return VK_NULL_HANDLE;
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(l->cmd.cmd, &bi) != VK_SUCCESS) {
        gpu_vk_release_allocator(l->cmd);
        return VK_NULL_HANDLE;
    }
    l->open = 1;
    // Goes in first, so that it covers every command recorded into this list afterwards.
    gpu_vk_full_barrier(l->cmd.cmd);
    return l->cmd.cmd;
}

// Pending barriers are flushed on every call, not just when the list opens, so those queued since
// the last call come ahead of what the caller records next.
VkCommandBuffer gpu_vk_buffer_batch_list(void) {
    VkCommandBuffer cmd = gpu_vk_list_open(&g_res.batch);
    if (cmd) gpu_vk_barrier_flush_pending(cmd);
    return cmd;
}

VkCommandBuffer gpu_vk_copy_list(void) {
    return gpu_vk_list_open(&g_res.copy);
}

// Inside a frame, uploads go into the frame's own command buffer and keep their place among its
// commands. Outside one, they collect in the buffer batch.
VkCommandBuffer gpu_vk_upload_list(void) {
    GpuDevice* d = gpu_vk_device();
    if (d->in_frame) return gpu_vk_frame_cmd();
    return gpu_vk_buffer_batch_list();
}

// The smallest ring position another user still needs when `self`'s submission completes.
static u64 gpu_vk_retire_position(u32 self) {
    GpuResources* s = &g_res;
    u64 p = s->ring_head;
    for (u32 i = 0; i < s->open_ring_count; i++)
        if (s->open_ring[i] < p) p = s->open_ring[i];
    if (self != 0 && s->copy.has_first && s->copy.first_position < p) p = s->copy.first_position;
    if (self != 1 && s->batch.has_first && s->batch.first_position < p) p = s->batch.first_position;
    if (self != 2 && s->frame_has_first && s->frame_first_position < p) p = s->frame_first_position;
    return p;
}

// The submission that signals `value` on `fence`; with ring memory, its completion gives back
// what nothing else still needs.
static void gpu_vk_submission(VkSemaphore fence, u64 value, u32 uses_ring, u32 self, GpuVkCmd cmd) {
    GpuVkSubmission e = {};
    e.fence = fence;
    e.value = value;
    // Worked out at submission time, while the other users' first positions are still set. A
    // submission without ring memory carries 0.
    e.retire_position = uses_ring ? gpu_vk_retire_position(self) : 0;
    e.cmd = cmd;
    gpu_vk_submission_push(&e);
}

// Ends and submits a recorded command buffer that signals the next value of `fence` (kept in
// *last_signaled); its allocator returns to its pool once that value has passed. A failed
// submission is logged and the value is signaled from the host, so that nothing waits for it.
static VkResult gpu_vk_submit_recorded(VkQueue queue, GpuVkCmd cmd, VkSemaphore fence, u64* last_signaled,
                                       u32 uses_ring, u32 self, const char* what) {
    GpuDevice* d = gpu_vk_device();
    VkResult r = vkEndCommandBuffer(cmd.cmd);
    u64 value = *last_signaled + 1;
    // The forced failure replaces the submission after the command buffer has ended, so it takes
    // the same recovery path as a real one.
    if (r == VK_SUCCESS && d->debug_list_submit_result) {
        r = (VkResult)d->debug_list_submit_result;
        d->debug_list_submit_result = 0;
    } else if (r == VK_SUCCESS) {
        r = gpu_vk_submit_signal(queue, cmd.cmd, fence, value);
    }
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "vulkan: % (% 0x%)", what, gpu_vk_hresult_name(r), fmt_arg_hex((u32)r));
        gpu_vk_check_device_removed(r);
        // A host signal may not pass signals of lower values still pending on a queue: the
        // submissions before this one finish first.
        gpu_vk_wait_timeline(d, fence, *last_signaled);
        VkSemaphoreSignalInfo sig = {};
        sig.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
        sig.semaphore = fence;
        sig.value = value;
        // Without this host signal, waits on `value` would hang, because no queue work will ever
        // signal it. A lost device is not signaled.
        if (!d->lost) vkSignalSemaphore(d->device, &sig);
    }
    *last_signaled = value;
    // Recorded after a failure too, so that the command buffer's allocator and the ring bytes
    // still come back once the value has passed.
    gpu_vk_submission(fence, value, uses_ring, self, cmd);
    return r;
}

static void gpu_vk_list_submit(GpuVkList* l, u32 self) {
    // A closed list keeps its has_first and pending_bytes. Staging can be taken before the list is
    // opened, and those ring bytes must stay held until a submission of this list takes them over.
    if (!l->open) return;
    l->open = 0;
    // has_first doubles as uses_ring: a list that took no ring memory gives none back.
    gpu_vk_submit_recorded(l->queue, l->cmd, l->fence, &l->last_signaled, l->has_first, self,
                           self ? "the buffer batch submission failed" : "the copy list submission failed");
    l->cmd = {};
    l->has_first = 0;
    l->pending_bytes = 0;
}

void gpu_vk_submit_buffer_batch(void) {
    // The batch may use textures whose copies are still on the open copy list: those go first.
    if (g_res.batch.open) gpu_vk_list_submit(&g_res.copy, 0);
    gpu_vk_list_submit(&g_res.batch, 1);
}

void gpu_vk_submit_copy_list(void) {
    gpu_vk_list_submit(&g_res.copy, 0);
}

// ---- Ring and staging ----

u32 gpu_ring_place(u64 capacity, u64 head, u64 tail, u64 size, u64* position) {
    if (!capacity || size > capacity) return 0;
    u64 p = (head + GPU_RING_ALIGN - 1) / GPU_RING_ALIGN * GPU_RING_ALIGN;
    // An allocation never wraps: it moves to the start of the next lap instead.
    if (p % capacity + size > capacity) p = (p / capacity + 1) * capacity;
    // An empty ring (tail at head) holds nothing the skipped bytes could be kept for.
    if (tail == head) tail = p;
    // The span from tail to the new end includes the bytes skipped by aligning and lap changes, so
    // those count as used until the tail passes them.
    if (p + size - tail > capacity) return 0;
    *position = p;
    return 1;
}

// Finds a position but doesn't take it: the caller must move ring_head before anyone else
// allocates. Finished submissions are retired first, since they may free the room this request
// needs.
u32 gpu_vk_ring_alloc(u64 size, u64* position) {
    GpuResources* s = &g_res;
    if (!s->ring.buffer || s->ring.size < size) return 0;
    gpu_vk_submissions_retire();
    return gpu_ring_place(s->ring.size, s->ring_head, s->ring_tail, size, position);
}

// `user` is 0 for the copy list, 1 for the batch and anything else for the frame. A full ring
// makes this submit both open lists, so fetch the list to record into after this call: a command
// buffer fetched earlier may already have been submitted. A request larger than the ring goes
// straight to a buffer of its own.
u32 gpu_vk_staging_alloc(u64 size, GpuVkStaging* out, u32 user) {
    GpuResources* s = &g_res;
    *out = {};
    if (s->ring.buffer && s->ring.size >= size) {
        u64 p = 0;
        if (gpu_vk_ring_alloc(size, &p)) {
            // Repeats the step gpu_ring_place made on its own copy of the tail, so that bytes
            // skipped in an empty ring don't count as used.
            if (s->ring_tail == s->ring_head) s->ring_tail = p;
            s->ring_head = p + size;
            GpuVkList* l = user == 0 ? &s->copy : user == 1 ? &s->batch : nullptr;
            if (l) {
                // Positions only grow, so the first one taken since the last submission is also
                // the lowest and stands for all later ones.
                if (!l->has_first) {
                    l->has_first = 1;
                    l->first_position = p;
                }
                l->pending_bytes += size;
            } else if (!s->frame_has_first) {
                s->frame_has_first = 1;
                s->frame_first_position = p;
            }
            out->buffer = s->ring.buffer;
            out->offset = p % s->ring.size;
            out->cpu = s->ring.cpu + out->offset;
            out->ring_position = p;
            out->size = size;
            return 1;
        }
        // Open lists hold ring bytes that can't come back before they are submitted. This call
        // still uses a dedicated buffer; later calls get the room once the GPU has finished.
        gpu_vk_submit_copy_list();
        gpu_vk_submit_buffer_batch();
    }
    GpuVkHostBuffer hb;
    if (gpu_vk_host_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0, &hb) != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "vulkan: upload staging of % bytes failed", size);
        return 0;
    }
    out->buffer = hb.buffer;
    out->memory = hb.memory;
    out->cpu = hb.cpu;
    out->size = size;
    return 1;
}

// Ring staging has no memory of its own, so this just clears the struct; its bytes come back
// through the submission records. Dedicated staging has its buffer released.
void gpu_vk_staging_release(GpuVkStaging* st) {
    if (st->memory) {
        GpuVkHostBuffer hb = {st->buffer, st->memory, st->cpu, st->size};
        gpu_vk_host_buffer_release(&hb);
    }
    *st = {};
}

// Holds the ring at `position` for a user that isn't tied to a submission yet:
// gpu_vk_retire_position won't go past it until gpu_vk_open_ring_remove is called with the same
// value.
void gpu_vk_open_ring_add(u64 position) {
    GpuResources* s = &g_res;
    if (s->open_ring_count == s->open_ring_capacity)
        s->open_ring = (u64*)gpu_vk_grow(s->open_ring, &s->open_ring_capacity, sizeof(u64), 16);
    s->open_ring[s->open_ring_count++] = position;
}

void gpu_vk_open_ring_remove(u64 position) {
    GpuResources* s = &g_res;
    for (u32 i = 0; i < s->open_ring_count; i++)
        if (s->open_ring[i] == position) {
            // The last entry fills the gap. Order doesn't matter, because gpu_vk_retire_position
            // scans the whole list for the minimum. One entry goes per call, so a position added
            // twice must be removed twice.
            s->open_ring[i] = s->open_ring[--s->open_ring_count];
            return;
        }
}

// Bump allocation in the current slot's arena: `which` 0 is the dynamic arena, anything else the
// staging arena. The offset counts from the start of the buffer that all slots share. When the
// arena is full this returns 0 and leaves it as it was.
u32 gpu_vk_frame_alloc(u32 which, u64 size, u64* offset) {
    GpuDevice* d = gpu_vk_device();
    GpuVkLinear* a = which == 0 ? &g_res.dynamic_arena[d->slot] : &g_res.staging_arena[d->slot];
    u64 mask = (which == 0 ? g_res.dynamic_align : 16) - 1;
    // Rounds up to a power of two: with alignment 16 the mask is 15, and position 100 becomes 112.
    u64 pos = (a->pos + mask) & ~mask;
    // Jumps over the bytes written between frames. With a kept range of 4096 to 8192, 1024 bytes
    // at 3584 would end at 4608, so they move to 8192. The gap from 3584 to 4096 then goes unused
    // for this frame.
    if (pos < a->keep_end && pos + size > a->keep_begin) pos = (a->keep_end + mask) & ~mask;
    if (pos + size > a->size) return 0;
    a->pos = pos + size;
    *offset = a->base + pos;
    return 1;
}

// ---- Pending copy uploads ----

static void gpu_vk_pending_retire_entry(u32 i, u32* settled) {
    GpuResources* s = &g_res;
    GpuVkPendingUpload* e = &s->pending[i];
    gpu_vk_staging_release(&e->staging);
    if (e->image) {
        gpu_vk_retire(GPU_RETIRE_IMAGE, (u64)e->image, 0);
        if (e->memory) gpu_vk_retire(GPU_RETIRE_MEMORY, (u64)e->memory, 0);
        gpu_vk_retire_placement(e->placement);
    } else if (settled) {
        GpuVkTexture* t = gpu_vk_texture(e->texture);
        if (t && t->pending && t->pending != GPU_PENDING_OPEN && gpu_vk_frame_cmd()) {
            gpu_vk_texture_settle(t, VK_NULL_HANDLE);
            (*settled)++;
        }
    }
    s->pending[i] = s->pending[--s->pending_count];
}

// Blocks until there is room for one more pending upload: with a limit of 64, 63 entries pass and
// 64 wait. gpu_res_init never leaves the limit at 0, so pending[0] exists whenever the loop runs.
// A lost device ends the loop.
void gpu_vk_throttle_copy_uploads(void) {
    GpuResources* s = &g_res;
    GpuDevice* d = gpu_vk_device();
    while (s->pending_count + 1 > s->max_pending_uploads && !d->lost) {
        u64 v = s->pending[0].value;
        // The copy may still sit on the open list. Without submitting it, the wait below would
        // never end.
        if (s->copy.last_signaled < v) gpu_vk_submit_copy_list();
        VkSemaphoreWaitInfo wi = {};
        wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
        wi.semaphoreCount = 1;
        wi.pSemaphores = &s->copy.fence;
        wi.pValues = &v;
        gpu_vk_check_device_removed(vkWaitSemaphores(d->device, &wi, ~0ull));
        u64 done = gpu_vk_fence_completed(s->copy.fence);
        // The textures of retired entries join the landed list, which the next frame start settles.
        for (u32 i = 0; i < s->pending_count;) {
            if (s->pending[i].value > done) {
                i++;
                continue;
            }
            if (!s->pending[i].image) {
                // The entry is about to vanish, so its texture handle is saved here;
                // gpu_res_frame_begin would not find it otherwise.
                if (s->landed_count == s->landed_capacity)
                    s->landed = (GpuTexture*)gpu_vk_grow(s->landed, &s->landed_capacity, sizeof(GpuTexture), 64);
                s->landed[s->landed_count++] = s->pending[i].texture;
            }
            gpu_vk_pending_retire_entry(i, nullptr);
        }
    }
}

// ---- Retire list ----

GpuVkTicket gpu_vk_ticket_now(void) {
    GpuDevice* d = gpu_vk_device();
    GpuVkTicket t;
    t.frame = d->last_signaled + (d->in_frame ? 1 : 0);
    // Open lists are covered by the values their next submissions signal.
    t.batch = g_res.batch.last_signaled + (g_res.batch.open ? 1 : 0);
    t.copy = g_res.copy.last_signaled + (g_res.copy.open ? 1 : 0);
    return t;
}

// A fence that doesn't exist yet counts as 0, so this also works before the device is fully set
// up.
GpuVkTicket gpu_vk_ticket_completed(void) {
    GpuDevice* d = gpu_vk_device();
    GpuVkTicket t = {};
    if (d->frame_fence) t.frame = gpu_vk_fence_completed(d->frame_fence);
    if (g_res.batch.fence) t.batch = gpu_vk_fence_completed(g_res.batch.fence);
    if (g_res.copy.fence) t.copy = gpu_vk_fence_completed(g_res.copy.fence);
    return t;
}

// ---- Frames ----

void gpu_res_frame_begin(GpuDevice* d, VkCommandBuffer cmd) {
    GpuResources* s = &g_res;
    if (!s->heap) return;
    gpu_vk_submissions_retire();
    // The slot's last frame is done with its arenas; what was taken between frames, past the
    // mark, already belongs to this frame and stays where it is, with the frame's own around it.
    GpuVkLinear* arenas[2] = {&s->dynamic_arena[d->slot], &s->staging_arena[d->slot]};
    for (GpuVkLinear* a : arenas) {
        // gpu_res_frame_end left frame_mark at this slot's position. If the mark is 3000 and
        // writes between frames brought pos to 3500, the range 3000 to 3500 is kept and pos
        // restarts at 0. If nothing was written, both bounds are 0 and gpu_vk_frame_alloc skips
        // nothing.
        a->keep_begin = a->pos > a->frame_mark ? a->frame_mark : 0;
        a->keep_end = a->pos > a->frame_mark ? a->pos : 0;
        a->pos = 0;
    }
    GpuVkBuffer* bufs = (GpuVkBuffer*)s->buffers.items;
    for (u32 i = 0; i < s->buffers.count; i++) bufs[i].cursor = 0;
    gpu_vk_submit_copy_list();
    gpu_vk_submit_buffer_batch();
    gpu_vk_barrier_flush_pending(cmd);
    // Landed uploads retire their staging; their textures and those still in flight settle now:
    // the frame's submission waits for the copy fence, so its commands follow the copies.
    u64 done = gpu_vk_fence_completed(s->copy.fence);
    u32 settled = 0;
    for (u32 i = 0; i < s->landed_count; i++) {
        GpuVkTexture* t = gpu_vk_texture(s->landed[i]);
        // The texture may have been released since its copy was queued; a handle that finds
        // nothing is passed over.
        if (t && t->pending && t->pending != GPU_PENDING_OPEN) {
            gpu_vk_texture_settle(t, VK_NULL_HANDLE);
            settled++;
        }
    }
    s->landed_count = 0;
    // i moves on only when the entry stays, since retiring puts the last entry in its place.
    for (u32 i = 0; i < s->pending_count;)
        if (s->pending[i].value <= done)
            gpu_vk_pending_retire_entry(i, &settled);
        else
            i++;
    GpuVkPendingUpload* p = s->pending;
    // GPU_SETTLE_MAX limits this loop alone. Landed and finished uploads above are settled without
    // a limit, but they count towards it, so a frame with many of them leaves those still in
    // flight for later.
    for (u32 i = 0; i < s->pending_count && settled < GPU_SETTLE_MAX; i++) {
        GpuVkTexture* t = gpu_vk_texture(p[i].texture);
        if (t && t->pending && t->pending != GPU_PENDING_OPEN) {
            gpu_vk_texture_settle(t, VK_NULL_HANDLE);
            settled++;
        }
    }
}

void gpu_res_frame_end(GpuDevice* d, VkCommandBuffer cmd) {
    GpuResources* s = &g_res;
    if (!s->heap) return;
    // Copies and barriers recorded while ending the frame may not fall inside a rendering pass.
    QV_ASSERTF(!s->in_pass, "gpu_end_frame: a pass is still open", 0);
    s->pass_skipped = 0;
    gpu_vk_xr_frame_end();
    extern void gpu_vk_capture_record(GpuDevice * d, VkCommandBuffer cmd);
    gpu_vk_capture_record(d, cmd);
    // This frame's arena bytes end at pos, or past it where bytes were kept; the next slot's may
    // still be in flight: writes until its frame begins go past its mark.
    u32 next = (d->slot + 1) % GPU_FRAME_SLOTS;
    GpuVkLinear* ends[2][2] = {{&s->dynamic_arena[d->slot], &s->dynamic_arena[next]},
                               {&s->staging_arena[d->slot], &s->staging_arena[next]}};
    // a[0] is the slot that ends, a[1] the next. Raising pos to keep_end keeps later writes off
    // the kept bytes when the frame never reached them: with pos 2000 and a kept range up to 3500,
    // pos becomes 3500.
    for (GpuVkLinear** a : ends) {
        if (a[0]->pos < a[0]->keep_end) a[0]->pos = a[0]->keep_end;
        a[0]->keep_begin = a[0]->keep_end = 0;
        a[1]->frame_mark = a[1]->pos;
    }
    if (s->frame_has_first) {
        // The frame isn't submitted yet, so the record names the value its fence will signal next,
        // with no command buffer to return. It is pushed before the two lists go out, while their
        // first positions still hold back the frame's retire position.
        gpu_vk_submission(d->frame_fence, d->last_signaled + 1, 1, 2, GpuVkCmd{});
        s->frame_has_first = 0;
    }
    gpu_vk_submit_copy_list();
    gpu_vk_submit_buffer_batch();
}

// Gives the frame's submission its waits on the batch and the copy list. The values are read now,
// so call this after gpu_res_frame_end has submitted both lists; later submissions aren't covered.
// Fences that have signaled nothing are left out, as are those beyond `capacity`.
u32 gpu_res_frame_waits(VkSemaphoreSubmitInfo* out, u32 capacity) {
    GpuResources* s = &g_res;
    u32 n = 0;
    const GpuVkList* lists[2] = {&s->batch, &s->copy};
    for (const GpuVkList* l : lists) {
        if (!l->fence || !l->last_signaled || n == capacity) continue;
        out[n] = {};
        out[n].sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        out[n].semaphore = l->fence;
        out[n].value = l->last_signaled;
        out[n].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        n++;
    }
    return n;
}

// Waits for the batch and the copy list, not for the frame fence. Inside a frame the open lists
// stay open, so only work already submitted is waited for.
void gpu_res_wait_idle(GpuDevice* d) {
    GpuResources* s = &g_res;
    if (!s->heap || d->lost) return;
    if (!d->in_frame) {
        gpu_vk_submit_copy_list();
        gpu_vk_submit_buffer_batch();
    }
    VkSemaphore sems[2] = {s->copy.fence, s->batch.fence};
    u64 values[2] = {s->copy.last_signaled, s->batch.last_signaled};
    VkSemaphoreWaitInfo wi = {};
    wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wi.semaphoreCount = 2;
    wi.pSemaphores = sems;
    wi.pValues = values;
    // Milliseconds to nanoseconds. The cast comes before the multiplication because a few seconds
    // already overflow 32 bits: 5000 ms is 5,000,000,000 ns. A last_signaled of 0 is met at once.
    VkResult r = vkWaitSemaphores(d->device, &wi, (u64)GPU_DEFAULT_FENCE_DEADLINE_MS * 1000000ull);
    if (r == VK_TIMEOUT)
        gpu_vk_mark_device_lost("upload fence wait deadline exceeded");
    else
        gpu_vk_check_device_removed(r);
    gpu_vk_submissions_retire();
    // Inside a frame, retired objects may still be used by commands being recorded, so they are
    // processed only outside one.
    if (!d->in_frame) gpu_vk_retire_process_slots(0);
}

// ---- The upload context ----

void gpu_vk_upload_context_init(GpuVkUploadContext* c, VkQueue queue) {
    *c = {};
    c->queue = queue;
}

// Unlike the copy list and the batch, this list is never handed out twice: each call must be
// paired with gpu_vk_submit_upload_context before the next. Null means that no list was opened and
// there is nothing to submit.
VkCommandBuffer gpu_vk_upload_context_list(void) {
    GpuVkUploadContext* c = &g_res.upload;
    QV_ASSERTF(!c->open, "gpu: the upload context's list is already open", 0);
    if (!gpu_vk_acquire_allocator(GPU_QUEUE_DIRECT, &c->cmd)) return VK_NULL_HANDLE;
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(c->cmd.cmd, &bi) != VK_SUCCESS) {
        gpu_vk_release_allocator(c->cmd);
        c->cmd = {};
        return VK_NULL_HANDLE;
    }
    c->open = 1;
    gpu_vk_full_barrier(c->cmd.cmd);
    gpu_vk_barrier_flush_pending(c->cmd.cmd);
    return c->cmd.cmd;
}

// Without `wait`, 1 means submitted, not finished; with it, 1 means that the GPU is done and the
// CPU may read the results. If no list is open this returns 0 and `staging` stays with the caller;
// otherwise the staging is released, even when the submission failed.
u32 gpu_vk_submit_upload_context(GpuVkStaging* staging, u32 wait) {
    GpuDevice* d = gpu_vk_device();
    GpuResources* s = &g_res;
    GpuVkUploadContext* c = &s->upload;
    if (!c->open) return 0;
    c->open = 0;
    if (wait)
        gpu_vk_memory_barrier(c->cmd.cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    // Copies recorded earlier on the copy list and the buffer batch run first.
    gpu_vk_submit_copy_list();
    gpu_vk_submit_buffer_batch();
    // Signals the batch's fence, so batch tickets cover this work too. The batch has just been
    // submitted, so this takes the value after it and the fence's values stay in order. uses_ring
    // is 0: no ring bytes come back through this record.
    VkResult r = gpu_vk_submit_recorded(c->queue, c->cmd, s->batch.fence, &s->batch.last_signaled, 0, 1,
                                        "the upload context submission failed");
    c->cmd = {};
    // The staging goes once the value just signaled has passed.
    if (staging) gpu_vk_staging_release(staging);
    if (r != VK_SUCCESS || !wait) return r == VK_SUCCESS;
    u64 value = s->batch.last_signaled;
    VkSemaphoreWaitInfo wi = {};
    wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wi.semaphoreCount = 1;
    wi.pSemaphores = &s->batch.fence;
    wi.pValues = &value;
    r = vkWaitSemaphores(d->device, &wi, ~0ull);
    if (r != VK_SUCCESS) gpu_vk_check_device_removed(r);
    return r == VK_SUCCESS;
}

// ---- Standalone buffers ----

u32 gpu_vk_upload_context_fill(VkBuffer dst, const void* data, u64 size, u32 wait, const char* name) {
    if (!size) return 1;  // nothing to copy; the device takes no empty copy
    GpuVkHostBuffer hb;
    if (gpu_vk_host_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0, &hb) != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "%: staging of % bytes failed", name, size);
        return 0;
    }
    memcpy(hb.cpu, data, size);
    // From here `st` owns the buffer and its memory. Both paths below release it: directly when
    // there is no command buffer, or else through gpu_vk_submit_upload_context.
    GpuVkStaging st = {hb.buffer, hb.memory, 0, hb.cpu, 0, size};
    VkCommandBuffer cmd = gpu_vk_upload_context_list();
    if (!cmd) {
        gpu_vk_staging_release(&st);
        QV_LOG_ERROR("gpu", "%: no command buffer", name);
        return 0;
    }
    VkBufferCopy region = {0, 0, size};
    vkCmdCopyBuffer(cmd, st.buffer, dst, 1, &region);
    return gpu_vk_submit_upload_context(&st, wait);
}

// Fills a device-local buffer and waits for the copy, so the contents are in place when this
// returns 1. `cpu` stays null, as the buffer is never mapped. A size of 0 gives a valid buffer
// with nothing copied into it.
u32 gpu_vk_buffer_create_default(GpuVkHostBuffer* out, const void* data, u64 size) {
    *out = {};
    VkResult r = gpu_vk_device_buffer(size, gpu_vk_buffer_usage_all, &out->buffer, &out->memory);
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "gpu_vk_buffer_create_default: vkCreateBuffer failed (VkResult: %)", (i32)r);
        return 0;
    }
    if (!gpu_vk_upload_context_fill(out->buffer, data, size, 1, "gpu_vk_buffer_create_default")) {
        gpu_vk_host_buffer_release(out);
        return 0;
    }
    out->size = size;
    return 1;
}

// A CPU-writable buffer that stays mapped, with nothing written to it here. On failure *out is
// zeroed.
u32 gpu_vk_buffer_create_upload(GpuVkHostBuffer* out, u64 size) {
    VkResult r = gpu_vk_host_buffer(size, gpu_vk_buffer_usage_all, 0, out);
    if (r != VK_SUCCESS)
        QV_LOG_ERROR("gpu", "gpu_vk_buffer_create_upload: vkCreateBuffer or vkMapMemory failed (VkResult: %)", (i32)r);
    return r == VK_SUCCESS;
}

void gpu_vk_simple_buffer_release(GpuVkHostBuffer* b) {
    // The mapping goes now; the buffer and its memory once the GPU is past their last use.
    if (b->cpu && b->memory) vkUnmapMemory(gpu_vk_device()->device, b->memory);
    gpu_vk_host_buffer_release(b);
}

// ---- Device lifetime ----

static VkResult gpu_vk_make_list(GpuVkList* l, VkQueue queue, u32 queue_type) {
    l->queue = queue;
    l->queue_type = queue_type;
    return gpu_vk_timeline_create(gpu_vk_device()->device, &l->fence);
}

extern VkResult gpu_vk_slots_init(GpuDevice* d, const GpuInitDesc* desc);
extern void gpu_vk_slots_shutdown(GpuDevice* d);

// Each creation step runs only while the result so far is success, and the first error is
// returned. The heap comes first because the growing lists allocate from it and the other calls
// test it to see whether there is anything to work on.
VkResult gpu_res_init(GpuDevice* d, const GpuInitDesc* desc) {
    GpuResources* s = &g_res;
    *s = {};
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(d->physical, &props);
    // Vulkan's offset alignments are powers of two.
    s->dynamic_align = 16;
    // Powers of two divide each other, so the largest satisfies all: 16, 64 and 256 give 256.
    if (props.limits.minStorageBufferOffsetAlignment > s->dynamic_align)
        s->dynamic_align = props.limits.minStorageBufferOffsetAlignment;
    if (props.limits.minUniformBufferOffsetAlignment > s->dynamic_align)
        s->dynamic_align = props.limits.minUniformBufferOffsetAlignment;
    s->heap = TLSF_CREATE(QV_MB(256), QV_MB(1));
    tlsf_allocator(&s->allocator, s->heap);
    s->families[0] = d->queue_family;
    s->families[1] = d->copy_family;
    s->family_count = d->copy_family != d->queue_family ? 2 : 1;
    VkResult r = gpu_vk_make_list(&s->batch, d->queue, GPU_QUEUE_DIRECT);
    gpu_vk_upload_context_init(&s->upload, d->queue);
    // Without a copy queue of its own, the copy list runs on the graphics queue, and
    // gpu_vk_submit_signal then adds no copy wait for that queue.
    if (r == VK_SUCCESS) r = gpu_vk_make_list(&s->copy, d->copy_queue ? d->copy_queue : d->queue, GPU_QUEUE_COPY);
    VkBufferUsageFlags any = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
                             VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                             VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
    // Any size the caller asks for, at least 64 KiB, in whole ring alignments.
    u64 ring_size = desc->upload_ring_size ? desc->upload_ring_size : GPU_UPLOAD_RING_SIZE;
    if (ring_size < GPU_UPLOAD_RING_MIN) ring_size = GPU_UPLOAD_RING_MIN;
    // Clears the low bits to round down. With an alignment of 256, 70000 would become 69888. Whole
    // alignments also make the start of each lap an aligned position.
    ring_size &= ~(u64)(GPU_RING_ALIGN - 1);
    if (r == VK_SUCCESS) r = gpu_vk_host_buffer(ring_size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0, &s->ring);
    // Positions start one lap in: position 0 means a dedicated buffer, never the ring's first bytes.
    s->ring_head = s->ring_tail = ring_size;
    if (r == VK_SUCCESS) r = gpu_vk_host_buffer(GPU_DYNAMIC_ARENA_SIZE * GPU_FRAME_SLOTS, any, 0, &s->dynamic);
    if (r == VK_SUCCESS)
        r = gpu_vk_host_buffer(GPU_STAGING_ARENA_SIZE * GPU_FRAME_SLOTS, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0,
                               &s->staging);
    gpu_vk_track_buffer(s->ring.buffer, "upload_ring", GPU_MEMORY_OTHER, s->ring.cpu);
    gpu_vk_track_buffer(s->dynamic.buffer, "dynamic_arena", GPU_MEMORY_OTHER, s->dynamic.cpu);
    gpu_vk_track_buffer(s->staging.buffer, "staging_arena", GPU_MEMORY_OTHER, s->staging.cpu);
    for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) {
        // Each slot owns an equal slice of one shared buffer; the first field is where its slice
        // begins.
        s->dynamic_arena[i] = {GPU_DYNAMIC_ARENA_SIZE * i, GPU_DYNAMIC_ARENA_SIZE, 0, 0, 0, 0};
        s->staging_arena[i] = {GPU_STAGING_ARENA_SIZE * i, GPU_STAGING_ARENA_SIZE, 0, 0, 0, 0};
    }
    s->buffers.max_capacity = desc->max_buffers ? desc->max_buffers : GPU_DEFAULT_MAX_BUFFERS;
    s->max_pending_uploads = desc->max_pending_uploads ? desc->max_pending_uploads : GPU_DEFAULT_MAX_PENDING_UPLOADS;
    s->max_textures = desc->max_textures ? desc->max_textures : GPU_DEFAULT_MAX_TEXTURES;
    s->textures.max_capacity = s->max_textures;
    s->targets.max_capacity = desc->max_render_targets ? desc->max_render_targets : GPU_DEFAULT_MAX_RENDER_TARGETS;
    s->buffers.free_head = s->textures.free_head = s->targets.free_head = QV_HANDLE_NONE;
    if (r == VK_SUCCESS) r = gpu_vk_slots_init(d, desc);
    if (r == VK_SUCCESS) gpu_vk_tiles_init(d);
    if (r == VK_SUCCESS) gpu_res_leak_kinds(1);
    return r;
}

// Also handles a device that was never created: the Vulkan part is skipped and only the heap and
// the state go. g_res is zeroed at the end, so a second call returns at once.
void gpu_res_shutdown(GpuDevice* d) {
    GpuResources* s = &g_res;
    if (!s->heap) return;
    if (d->device) {
        gpu_vk_submit_copy_list();
        gpu_vk_submit_buffer_batch();
        // Every list is submitted before this wait, so from here on nothing on the GPU uses the
        // objects released below.
        vkDeviceWaitIdle(d->device);
        extern void gpu_vk_release_all_objects(void);
        gpu_vk_release_all_objects();
        GpuVkPendingUpload* p = s->pending;
        for (u32 i = 0; i < s->pending_count; i++) {
            gpu_vk_staging_release(&p[i].staging);
            if (p[i].image) {
                gpu_vk_retire(GPU_RETIRE_IMAGE, (u64)p[i].image, 0);
                gpu_vk_retire(GPU_RETIRE_MEMORY, (u64)p[i].memory, 0);
            }
        }
        s->pending_count = 0;
        gpu_vk_host_buffer_release(&s->capture);
        gpu_vk_host_buffer_release(&s->ring);
        gpu_vk_host_buffer_release(&s->dynamic);
        gpu_vk_host_buffer_release(&s->staging);
        // Comes after the releases above, so that what they put on the retire list is processed
        // before the slots are shut down and the fences destroyed.
        gpu_vk_retire_process_slots(1);
        gpu_vk_tiles_shutdown(d);
        gpu_vk_slots_shutdown(d);
        gpu_vk_submissions_release(d);
        if (s->batch.cmd.pool) vkDestroyCommandPool(d->device, s->batch.cmd.pool, nullptr);
        if (s->copy.cmd.pool) vkDestroyCommandPool(d->device, s->copy.cmd.pool, nullptr);
        if (s->batch.fence) vkDestroySemaphore(d->device, s->batch.fence, nullptr);
        if (s->copy.fence) vkDestroySemaphore(d->device, s->copy.fence, nullptr);
    }
    gpu_res_leak_kinds(0);
    // Last, because the pending, landed and open-ring arrays were allocated from this heap.
    tlsf_destroy(s->heap);
    *s = {};
}
