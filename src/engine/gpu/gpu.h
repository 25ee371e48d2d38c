// gpu.h: the GPU backend's interface as the engine skeleton calls it: device creation, frames,
// the swap chain, device loss and the few queries the frame step and pacing read.
// Callers: engine start-up (gpu_init), the frame step, pacing and shutdown, all on the main thread.
// Threads: main thread only.
// Never: reports a device it does not have. This build has no GPU backend: gpu_init fails with a
// message for the user, and everything else answers as a backend without a device does.
#pragma once

#include "lib/base.h"

struct GpuInitDesc {
    void* window;
    void* platform;
    void* composition_target;
    u32 offscreen;
    u32 composited;
    u32 width, height;  // pixels
    u32 lane_threads;
    u32 vsync;
    void* xr_gpu_binding;
    u32 max_textures;
    u32 max_render_targets;
    u32 max_anisotropy;
    u32 max_frames_in_flight;
    char* message;  // for the user when no device results
    u32 message_size;
    u64 memory_budget;
};

struct GpuAdapterInfo {
    char name[128];
    char driver[64];
    u32 vendor;
    u32 device;
};

// 1 when a device was created; 0 with desc->message explaining why not.
u32 gpu_init(const GpuInitDesc* desc);
u32 gpu_has_device(void);
u32 gpu_device_lost(void);
void gpu_begin_frame(void);
void gpu_end_frame(void);
void gpu_resize_swapchain(u32 width, u32 height);
// 1 when the present interval was set (vsync on, device not lost); else 0.
u32 gpu_set_present_interval(u32 interval);
f64 gpu_frame_gpu_ms(void);
u32 gpu_refreshes_per_present(void);
u32 gpu_pipelines_pending(void);
void gpu_pipeline_cache_save(void);
void gpu_set_vsync_yield(u32 yield);
void gpu_device_lost_diagnose(void);
const char* gpu_device_lost_reason(void);
void gpu_adapter_info(GpuAdapterInfo* out);
