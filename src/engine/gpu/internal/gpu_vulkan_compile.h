// gpu_vulkan_compile.h: the pipeline compile queue: 256 job slots, a ring of slot indices under a
// mutex with a counting semaphore, and two "gpu-compile" threads that run the jobs (a pipeline
// compile, or the write of the pipeline cache file); the hand-over of a finished compile to its
// pipeline, the collection of finished jobs at each gpu_begin_frame, the hold switch and the stop
// at gpu_shutdown.
// Callers: the pipeline code (take, fill, submit, finish, abandon), the pipeline cache (save
// jobs), gpu_begin_frame and gpu_shutdown, tests.
// Threads: everything here runs on the main thread except the jobs themselves, which run on the
// compile threads on the job's own copies. A slot's result is stored by its thread with an atomic
// exchange after the job's outputs, and read atomically by the main thread, so a nonzero result
// makes the outputs visible.
// Never: lets a finished job reach a destroyed or reused pipeline record (a destroyed pipeline's
// job is abandoned and released by the collection); drops a job on stop (the ring runs to the end).
#pragma once

#include "engine/gpu/internal/gpu_vulkan_pipeline.h"
#include "os/os_memory.h"
#include "os/os_thread.h"

#define GPU_COMPILE_SLOTS 256u
#define GPU_COMPILE_RING (GPU_COMPILE_SLOTS + 2u)  // room for the two stop markers
#define GPU_COMPILE_STOP 0xFFFFFFFFu
#define GPU_COMPILE_NONE 0xFFFFFFFFu
#define GPU_COMPILE_THREADS 2u

enum GpuCompileResult {
    GPU_COMPILE_RUNNING = 0,  // or not run yet
    GPU_COMPILE_SUCCEEDED = 1,
    GPU_COMPILE_FAILED = 2,
};

enum GpuCompileKind {
    GPU_COMPILE_GRAPHICS = 0,
    GPU_COMPILE_COMPUTE = 1,
    GPU_COMPILE_SAVE = 2,  // writes the pipeline cache file
};

// One job, zeroed when its slot is taken. A compile job owns copies of everything its creation
// reads, so the caller's description may change as soon as gpu_make_pipeline returns.
struct GpuCompileJob {
    u32 kind;                     // GpuCompileKind
    GpuVkGraphicsState graphics;  // graphics: its code points into `code`
    VkPipelineLayout layout;      // compute
    u32* code;                    // owned: vertex then fragment code, or the compute code
    u32 code_bytes;
    u64 key;
    u32 variant;  // graphics: also make the one-target variant
    u64 variant_key;
    u64 pipeline;  // the owning pipeline's handle (slot and generation)
    char name[64];
    VkPipeline made;
    VkPipeline made_variant;
    i32 vk_result;
    // A pipeline destroyed while its job ran hands its layout to the job; the collection releases it.
    GpuVkLayout orphan_layout;
    u32 owns_layout;
    // Save jobs: the file's bytes, freed by the write.
    void* save_bytes;
    u64 save_size;
};

typedef i32 GpuCompileFn(GpuCompileJob* job);  // GpuCompileResult

struct GpuCompileSlot {
    GpuCompileFn* fn;
    GpuCompileJob* job;
    i32 result;  // GpuCompileResult, atomic
    u32 in_use;
    u32 abandoned;
};

struct GpuCompileQueue {
    GpuCompileSlot slots[GPU_COMPILE_SLOTS];
    u32 ring[GPU_COMPILE_RING];
    u32 read, write;  // ring position = counter % GPU_COMPILE_RING
    u32 slots_in_use;
    OsMutex mutex;  // the ring and its counters
    OsSemaphore semaphore;
    OsThread threads[GPU_COMPILE_THREADS];
    u32 started;
    u32 hold;
    u32 held_wakes;  // submissions not yet posted because the queue was held
};

GpuCompileQueue* gpu_vk_compile_queue(void);
// The first free slot (its job zeroed), or GPU_COMPILE_NONE when all 256 are in use.
u32 gpu_vk_compile_take(void);
GpuCompileJob* gpu_vk_compile_job(u32 slot);
// Bytes owned by a job (its code copy); null when they cannot be had.
void* gpu_vk_compile_alloc(u64 size);
// Queues the slot's job; starts the threads on the first submit. While held the threads are not
// woken: the release wakes them once per job queued meanwhile.
void gpu_vk_compile_submit(u32 slot, GpuCompileFn* fn);
// The slot's result, read atomically.
u32 gpu_vk_compile_result(u32 slot);
// Frees the job's copies and the slot.
void gpu_vk_compile_free(u32 slot);
// The compile job of a pipeline record: fills a graphics or compute job and submits it.
i32 gpu_vk_compile_run(GpuCompileJob* job);

// Hands a finished compile to its record (nothing while it runs): the pipeline, or the failed flag
// with one ERROR line "gpu_make_%pipeline: '%' failed to compile (VkResult %)"; frees the slot.
void gpu_vk_pipeline_finish(GpuVkPipeline* rec);
void gpu_vk_compute_pipeline_finish(GpuVkComputePipeline* rec);
// A record destroyed while its job runs: the job keeps the layout and its results go at the next
// collection after it ends.
void gpu_vk_compile_abandon(u32 slot, const GpuVkLayout* layout);
// gpu_begin_frame and gpu_shutdown: every finished job is handed over or released.
void gpu_vk_compile_collect(void);
// Releases the hold, lets every queued job run, stops and joins both threads; a later submit
// starts them again.
void gpu_vk_compile_stop(void);
// gpu_shutdown, before the leak report: the stop, then the collection of every job's results.
void gpu_vk_compile_shutdown(void);
