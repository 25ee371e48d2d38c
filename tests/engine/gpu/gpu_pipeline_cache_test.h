// The pipeline cache tests' shared pieces: a fixed identity and three synthetic blobs that the file
// tests, the device tests and the fuzz target build their files from.
#pragma once

#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/gpu/internal/gpu_pipeline_cache_file.h"

inline GpuPipelineCacheIdentity gpu_cache_test_identity(void) {
    return {GPU_BACKEND_VULKAN, 0x10005, 0x0c0de, 0x5a5a0001ull, 0x0123456789abcdefull, 0xfedcba9876543210ull};
}

// Keys 0x10, 0x20 and 0x30, each with a blob of its own length and bytes.
inline std::vector<GpuPipelineCacheItem> gpu_cache_test_items(void) {
    static const char a[] = "vertex and fragment, compiled", b[] = "a second pipeline", c[] = "x";
    return {{0x10, a, sizeof a - 1}, {0x20, b, sizeof b - 1}, {0x30, c, 1}};
}
