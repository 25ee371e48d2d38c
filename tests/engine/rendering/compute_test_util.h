// Running the rendering tests' compute shaders (test_rendering_shader_records) on the device:
// storage buffers that read back, their words once read, and one dispatch over them with the
// result read back.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_shader.h"

extern const GpuShaderRecordTable test_rendering_shader_records;

// A storage buffer of `size` bytes holding `bytes`, written by shaders and read back.
inline GpuBuffer test_storage_buffer(const void* bytes, u32 size, const char* label) {
    GpuBufferDesc bd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, size, 0, bytes, 1, label, 0};
    return gpu_make_buffer(&bd);
}

// The first `words` words of a buffer whose read was queued in an ended frame.
inline std::vector<u32> test_read_words(GpuBuffer b, u32 words) {
    std::vector<u32> out(words);
    EXPECT_NE(gpu_get_buffer_read(b, 0, out.data(), words * 4), 0u);
    return out;
}

// Dispatches `groups` groups of the test shader `name` over `buffers` (its storage bindings in
// order) with `push`, then reads `bytes` of `read` into `out`. False when anything is refused.
inline bool test_compute_run(const char* name, std::initializer_list<GpuBuffer> buffers, const void* push,
                             u32 push_bytes, u32 groups, GpuBuffer read, void* out, u32 bytes) {
    GpuComputePipeline cp = gpu_make_compute_pipeline(gpu_shader_find_compute(&test_rendering_shader_records, name));
    if (!cp) return false;
    gpu_begin_frame();
    gpu_apply_compute_pipeline(cp);
    GpuComputeBindings b = {};
    for (GpuBuffer g : buffers) b.uav_buffers[b.uav_buffer_count++] = gpu_handle32(g);
    gpu_apply_compute_bindings(&b);
    if (push_bytes) gpu_set_push_constants(push, push_bytes);
    gpu_dispatch(groups, 1, 1);
    gpu_queue_buffer_read(read);
    gpu_end_frame();
    gpu_wait_idle();
    bool ok = gpu_get_buffer_read(read, 0, out, bytes) != 0;
    gpu_destroy_compute_pipeline(cp);
    return ok;
}
