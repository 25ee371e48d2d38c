// Fuzz entry for the pipeline cache file's load and lookup: the first byte's bits ask that the
// header's asset size (bit 0) and payload size (bit 1) be set to the file's length, so that
// mutations reach the entry table; the rest is the file. Whatever the bytes, a refused file
// yields nothing; an accepted one has every blob inside it, finds each of its keys, and builds
// again into a file that is accepted with the same entries.
// The test gpu_pipeline_cache_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked alone
// with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/gpu/internal/gpu_pipeline_cache_file.h"
#include "gpu_pipeline_cache_test.h"

// Inputs accepted so far: the mutation loop checks that it reaches past the header.
u32 g_gpu_cache_fuzz_accepted;

static void check(bool ok) {
    if (!ok) abort();
}

int gpu_pipeline_cache_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    // The file in a buffer of its own, so that a read past its end is a sanitizer report.
    std::vector<u8> file(data + 1, data + size);
    u64 length = file.size();
    if ((data[0] & 1) && length >= 16) memcpy(&file[8], &length, 8);
    u32 payload = length >= 112 ? (u32)(length - 112) : 0;
    if ((data[0] & 2) && length >= 104) memcpy(&file[100], &payload, 4);
    GpuPipelineCacheIdentity id = gpu_cache_test_identity();
    GpuPipelineCachePayload p;
    u32 verdict = gpu_pipeline_cache_file_check(file.data(), length, &id, &p);
    if (verdict != GPU_CACHE_FILE_OK) {
        check(p.count == 0 && p.bytes == nullptr);
        return 0;
    }
    g_gpu_cache_fuzz_accepted++;
    const u8* begin = file.data();
    const u8* end = begin + length;
    check(p.bytes >= begin + 112 && p.bytes + p.size <= end);
    std::vector<GpuPipelineCacheItem> entries;
    for (u32 i = 0; i < p.count; i++) {
        u64 key;
        memcpy(&key, p.bytes + 8 + 16 * (u64)i, 8);
        const void* blob = nullptr;
        u32 blob_size = 0;
        check(gpu_pipeline_cache_file_find(&p, key, &blob, &blob_size));
        check((const u8*)blob >= p.bytes + 8 + 16 * (u64)p.count && (const u8*)blob + blob_size <= p.bytes + p.size);
        entries.push_back({key, blob, blob_size});
        // Keys ascend strictly: one that lies between two entries is not found.
        u64 next = 0;
        if (i + 1 < p.count) memcpy(&next, p.bytes + 8 + 16 * (u64)(i + 1), 8);
        const void* none;
        u32 none_size;
        if (key != ~0ull && (i + 1 == p.count || next != key + 1))
            check(!gpu_pipeline_cache_file_find(&p, key + 1, &none, &none_size));
    }
    // The next file: the same entries, accepted again.
    static Arena* arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
    arena_reset(arena);
    Allocator a;
    arena_allocator(&a, arena);
    void* rebuilt = nullptr;
    u64 rebuilt_size = 0;
    u32 built = gpu_pipeline_cache_file_build(&id, &p, nullptr, 0, &a, &rebuilt, &rebuilt_size);
    check(built == (p.count > 0));
    if (!built) return 0;
    GpuPipelineCachePayload q;
    check(gpu_pipeline_cache_file_check(rebuilt, rebuilt_size, &id, &q) == GPU_CACHE_FILE_OK && q.count == p.count);
    for (const GpuPipelineCacheItem& e : entries) {
        const void* blob;
        u32 blob_size;
        check(gpu_pipeline_cache_file_find(&q, e.key, &blob, &blob_size) && blob_size == e.size &&
              memcmp(blob, e.blob, e.size) == 0);
    }
    return 0;
}

// The GPU tests link two fuzz entries into one binary: the libFuzzer symbol only when built alone.
#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return gpu_pipeline_cache_fuzz_one(data, size); }
#endif
