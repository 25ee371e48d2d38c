// The pipeline compile queue: job slots, the ring the two "gpu-compile" threads take jobs from, the
// hand-over of finished compiles, the per-frame collection, the hold switch and the stop.
#include "engine/gpu/internal/gpu_vulkan_compile.h"

#include <string.h>

#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline_cache.h"
#include "lib/allocator_tlsf.h"
#include "os/os_log.h"

// Runs pipeline compiles and cache saves on worker threads and brings their results back to the
// thread that owns the records. A job goes through take, submit, a worker's run and a published
// result, after which collection hands over or destroys what it made and frees the slot. The mutex
// guards the ring positions alone; slot bookkeeping has no lock and must stay on one thread. The
// atomic result is the point where a job passes from worker to collector.
static GpuCompileQueue g_queue;
// A job shares its index with its slot in the queue.
static GpuCompileJob g_jobs[GPU_COMPILE_SLOTS];
// The jobs' code copies: taken and freed on the main thread only.
static TlsfHeap* g_heap;

GpuCompileQueue* gpu_vk_compile_queue(void) {
    return &g_queue;
}

GpuCompileJob* gpu_vk_compile_job(u32 slot) {
    return &g_jobs[slot];
}

void* gpu_vk_compile_alloc(u64 size) {
    if (!g_heap) {
        g_heap = TLSF_CREATE(QV_MB(512), QV_KB(256));
        g_heap->name = "gpu: compile jobs";
    }
    return tlsf_alloc(g_heap, size, 8, 0);
}

// Returns the lowest free slot, or GPU_COMPILE_NONE when all are taken, which the caller must
// handle.
u32 gpu_vk_compile_take(void) {
    GpuCompileQueue* q = &g_queue;
    for (u32 i = 0; i < GPU_COMPILE_SLOTS; i++) {
        GpuCompileSlot* s = &q->slots[i];
        if (s->in_use) continue;
        // Clearing leaves both pipeline handles null, which collection relies on when it decides
        // what to destroy.
        memset(&g_jobs[i], 0, sizeof g_jobs[i]);
        *s = {};
        s->job = &g_jobs[i];
        s->in_use = 1;
        q->slots_in_use++;
        return i;
    }
    return GPU_COMPILE_NONE;
}

// A second call for the same slot does nothing, which keeps slots_in_use right. Pipelines are not
// destroyed here, so they must have been handed over or destroyed already.
void gpu_vk_compile_free(u32 slot) {
    GpuCompileQueue* q = &g_queue;
    GpuCompileSlot* s = &q->slots[slot];
    if (!s->in_use) return;
    GpuCompileJob* job = &g_jobs[slot];
    if (job->code) tlsf_free(g_heap, job->code);
    job->code = nullptr;
    *s = {};
    q->slots_in_use--;
}

u32 gpu_vk_compile_result(u32 slot) {
    // Pairs with the exchange in compile_thread: whoever sees a finished result also sees the
    // pipelines and error code written before it.
    return (u32)__atomic_load_n(&g_queue.slots[slot].result, __ATOMIC_ACQUIRE);
}

// Takes indices from the ring until it takes a stop marker.
static void compile_thread(void*) {
    GpuCompileQueue* q = &g_queue;
    os_thread_set_priority(0);
    for (;;) {
        // One signal stands for one pushed index, so a woken thread finds an entry in the ring.
        os_semaphore_wait(q->semaphore);
        os_mutex_lock(q->mutex);
        u32 index = q->ring[q->read % GPU_COMPILE_RING];
        q->read++;
        os_mutex_unlock(q->mutex);
        if (index == GPU_COMPILE_STOP) return;
        GpuCompileSlot* s = &q->slots[index];
        i32 result = s->fn(s->job);
        // The last touch of the slot by this thread, since the collector may free and reuse it
        // from here on.
        __atomic_exchange_n(&s->result, result, __ATOMIC_ACQ_REL);
    }
}

static void compile_start(GpuCompileQueue* q) {
    // Both must exist before the threads, which use them at once.
    q->mutex = os_mutex_create();
    q->semaphore = os_semaphore_create(0);
    q->read = q->write = 0;
    for (u32 i = 0; i < GPU_COMPILE_THREADS; i++) {
        q->threads[i] = os_thread_create(compile_thread, nullptr);
        if (q->threads[i]) os_thread_set_name(q->threads[i], "gpu-compile");
    }
    q->started = 1;
}

// The positions keep counting and are reduced only when indexing; in a ring of 8, position 9 is
// element 1. The ring needs room for the waiting jobs plus the stop markers, or a push would
// overwrite an index not yet taken.
static void ring_push(GpuCompileQueue* q, u32 index) {
    os_mutex_lock(q->mutex);
    q->ring[q->write % GPU_COMPILE_RING] = index;
    q->write++;
    os_mutex_unlock(q->mutex);
}

void gpu_vk_compile_submit(u32 slot, GpuCompileFn* fn) {
    GpuCompileQueue* q = &g_queue;
    if (!q->started) compile_start(q);
    // Set before the push, whose mutex makes it visible to the worker that takes the index.
    q->slots[slot].fn = fn;
    ring_push(q, slot);
    // A held job is already in the ring and only its wake is kept back. Three submits under hold
    // leave held_wakes at 3, and the release signals three times.
    if (q->hold)
        q->held_wakes++;
    else
        os_semaphore_signal(q->semaphore);
}

bool gpu_hold_pipeline_compiles(bool hold) {
    GpuCompileQueue* q = &g_queue;
    q->hold = hold ? 1 : 0;
    if (!hold && q->started)
        for (; q->held_wakes; q->held_wakes--) os_semaphore_signal(q->semaphore);
    return true;
}

i32 gpu_vk_compile_run(GpuCompileJob* job) {
    GpuDevice* d = gpu_vk_device();
    if (job->kind == GPU_COMPILE_SAVE) {
        // A failed write logs its warning and still counts as done.
        gpu_vk_pipeline_cache_write(job->save_bytes, job->save_size);
        job->save_bytes = nullptr;
        return GPU_COMPILE_SUCCEEDED;
    }
    VkResult r;
    if (job->kind == GPU_COMPILE_COMPUTE) {
        r = gpu_vk_compute_create(d, job->layout, job->code, job->code_bytes, job->key, &job->made);
    } else {
        r = gpu_vk_graphics_create(d, &job->graphics, job->graphics.color_count, job->key, &job->made);
        if (r == VK_SUCCESS && job->variant) {
            // The variant is the same pipeline state built with one colour target.
            r = gpu_vk_graphics_create(d, &job->graphics, 1, job->variant_key, &job->made_variant);
            if (r != VK_SUCCESS) {
                // A job counts as failed when either pipeline fails, so the first one is destroyed
                // rather than handed over alone.
                vkDestroyPipeline(d->device, job->made, nullptr);
                job->made = VK_NULL_HANDLE;
            }
        }
    }
    job->vk_result = r;
    return r == VK_SUCCESS ? GPU_COMPILE_SUCCEEDED : GPU_COMPILE_FAILED;
}

// Hands the finished job of a record's slot over; nothing while it runs.
static void finish(u32* compile_slot, VkPipeline* pipeline, VkPipeline* variant, u32* failed, const char* word) {
    // Records store the slot plus one, so that 0 can mean no compile pending: slot 0 is stored as
    // 1.
    if (!*compile_slot) return;
    u32 slot = *compile_slot - 1;
    u32 result = gpu_vk_compile_result(slot);
    if (result == GPU_COMPILE_RUNNING) return;
    GpuCompileJob* job = &g_jobs[slot];
    if (result == GPU_COMPILE_SUCCEEDED) {
        *pipeline = job->made;
        if (variant) *variant = job->made_variant;
    } else {
        *failed = 1;
        QV_LOG_ERROR("gpu", "gpu_make_%pipeline: '%' failed to compile (VkResult %)", word,
                     job->name[0] ? job->name : "unnamed", job->vk_result);
        gpu_vk_check_device_removed(job->vk_result);
    }
    gpu_vk_compile_free(slot);
    *compile_slot = 0;
}

void gpu_vk_pipeline_finish(GpuVkPipeline* rec) {
    finish(&rec->compile_slot, &rec->pipeline, &rec->variant, &rec->failed, "");
}

void gpu_vk_compute_pipeline_finish(GpuVkComputePipeline* rec) {
    finish(&rec->compile_slot, &rec->pipeline, nullptr, &rec->failed, "compute_");
}

// The job takes over the layout, because a running compile may still need it. The caller must not
// release it as well; collection does that once the job has ended.
void gpu_vk_compile_abandon(u32 slot, const GpuVkLayout* layout) {
    GpuCompileJob* job = &g_jobs[slot];
    job->orphan_layout = *layout;
    job->owns_layout = 1;
    g_queue.slots[slot].abandoned = 1;
}

void gpu_vk_compile_collect(void) {
    GpuCompileQueue* q = &g_queue;
    GpuDevice* d = gpu_vk_device();
    // The count drops as slots are freed, so the scan ends early once none are left.
    for (u32 i = 0; i < GPU_COMPILE_SLOTS && q->slots_in_use; i++) {
        GpuCompileSlot* s = &q->slots[i];
        if (!s->in_use || gpu_vk_compile_result(i) == GPU_COMPILE_RUNNING) continue;
        GpuCompileJob* job = &g_jobs[i];
        if (job->kind == GPU_COMPILE_SAVE) {
            gpu_vk_pipeline_cache_save_done();
            gpu_vk_compile_free(i);
        } else if (s->abandoned) {
            // Nothing ever drew with these: they go at once.
            if (d && job->made) vkDestroyPipeline(d->device, job->made, nullptr);
            if (d && job->made_variant) vkDestroyPipeline(d->device, job->made_variant, nullptr);
            GpuVkPipelines* p = gpu_vk_pipelines();
            // The layout goes after the pipelines that were built with it.
            if (d && p && job->owns_layout) gpu_vk_layout_release(d, p, &job->orphan_layout);
            gpu_vk_compile_free(i);
        } else if (job->kind == GPU_COMPILE_COMPUTE) {
            GpuVkComputePipeline* rec = gpu_vk_compute_pipeline_get(job->pipeline);
            if (rec) gpu_vk_compute_pipeline_finish(rec);
        } else {
            GpuVkPipeline* rec = gpu_vk_pipeline_get(job->pipeline);
            if (rec) gpu_vk_pipeline_finish(rec);
        }
    }
}

void gpu_vk_compile_stop(void) {
    GpuCompileQueue* q = &g_queue;
    if (!q->started) return;
    // Held jobs have no wake yet; without this release the signals below would be spent on them
    // and the threads could miss their markers, leaving the joins waiting.
    gpu_hold_pipeline_compiles(false);
    // Jobs ahead of the markers run first: each thread ends at the first marker it takes.
    for (u32 i = 0; i < GPU_COMPILE_THREADS; i++) ring_push(q, GPU_COMPILE_STOP);
    for (u32 i = 0; i < GPU_COMPILE_THREADS; i++) os_semaphore_signal(q->semaphore);
    for (u32 i = 0; i < GPU_COMPILE_THREADS; i++) {
        if (q->threads[i]) os_thread_join(q->threads[i], 0);
        q->threads[i] = nullptr;
    }
    // Safe only after the joins, when no worker can still wait on these.
    os_mutex_destroy(q->mutex);
    os_semaphore_destroy(q->semaphore);
    q->mutex = nullptr;
    q->semaphore = nullptr;
    // A later submit starts the threads afresh.
    q->started = 0;
}

void gpu_vk_compile_shutdown(void) {
    // Stopping first lets the queued jobs finish, so the collection finds results instead of
    // running compiles.
    gpu_vk_compile_stop();
    gpu_vk_compile_collect();
    // A slot still in use may hold a code copy from this heap, so the heap then stays.
    if (g_heap && !g_queue.slots_in_use) {
        tlsf_destroy(g_heap);
        g_heap = nullptr;
    }
}
