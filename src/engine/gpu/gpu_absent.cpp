// The GPU interface of a build without a GPU backend: no device is ever created.
#include <string.h>

#include "engine/gpu/gpu.h"
#include "lib/fmt.h"

// Stubs for a build without a device: each call returns zero or an empty string, clears its output
// or does nothing, and only gpu_init reports a reason, by writing this text into the caller's
// buffer.
static const char* const gpu_absent_message =
    "This build of the engine has no GPU backend. Start it with --no-gpu to run without a GPU.";

u32 gpu_init(const GpuInitDesc* desc) {
    // The text is optional: a null desc, a null buffer or a zero size skips it, and the result is
    // 0 either way.
    if (desc && desc->message && desc->message_size)
        fmt_buf(desc->message, desc->message_size, "%", FMT_ARGS(gpu_absent_message));
    return 0;
}

u32 gpu_has_device(void) {
    return 0;
}

u32 gpu_device_lost(void) {
    return 0;
}

void gpu_begin_frame(void) {}
void gpu_end_frame(void) {}
void gpu_resize_swapchain(u32, u32) {}

u32 gpu_set_present_interval(u32) {
    return 0;
}

f64 gpu_frame_gpu_ms(void) {
    return 0;
}

u32 gpu_refreshes_per_present(void) {
    return 0;
}

u32 gpu_pipelines_pending(void) {
    return 0;
}

void gpu_pipeline_cache_save(void) {}
void gpu_set_vsync_yield(u32) {}
void gpu_device_lost_diagnose(void) {}

const char* gpu_device_lost_reason(void) {
    return "";
}

void gpu_adapter_info(GpuAdapterInfo* out) {
    memset(out, 0, sizeof *out);
}
