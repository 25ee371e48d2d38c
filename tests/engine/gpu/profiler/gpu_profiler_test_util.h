// Helpers of the GPU profiler tests: a folder per test, whole-file reads, the GPU debugger fixtures
// of the repository, and capture blobs made from a list of spans as the profiler's stop would
// make them.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/gpu/profiler/gpu_profiler.h"
#include "lib/memory.h"
#include "support/test_temp_dir.h"

// An arena of the test's own and its allocator (reserved, committed only as used).
struct GpuProfilerArena {
    Arena* arena = ARENA_CREATE(QV_MB(512), QV_KB(64));
    Allocator a;
    GpuProfilerArena() { arena_allocator(&a, arena); }
    ~GpuProfilerArena() { arena_destroy(arena); }
};

struct GpuProfilerDir : TestTempDir {
    GpuProfilerDir() : TestTempDir("qv-gpu-profiler") { EXPECT_FALSE(path.empty()); }
};

inline std::string gpu_profiler_read(const std::string& path) {
    std::string out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
        fclose(f);
    }
    return out;
}

// Files in a folder whose names do not begin with '.'.
inline u32 gpu_profiler_file_count(const std::string& folder) {
    u32 files = 0;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) files += e->d_name[0] != '.';
        closedir(d);
    }
    return files;
}

struct GpuTestSpan {
    const char* name;
    u32 frame;
    f32 exclusive_ms;
    f32 span_ms;
};

// A timer capture of `frames` frames holding the spans, in memory that stays 16-aligned.
inline std::vector<u64> gpu_test_capture(const std::vector<GpuTestSpan>& spans, u32 frames, u32 replay = 0) {
    BlobBuilder b;
    blob_builder_begin(&b);
    GpuProfileCaptureBlob* head = (GpuProfileCaptureBlob*)blob_builder_alloc(&b, sizeof(GpuProfileCaptureBlob), 8);
    head->backend = 3;
    head->replay = replay;
    head->frame_count = frames;
    blob_builder_string(&b, &head->device, "test adapter", 12);
    blob_builder_string(&b, &head->reserved_text, "", 0);
    blob_builder_string(&b, &head->work_dir, "/tmp", 4);
    if (!spans.empty()) {
        GpuProfileTimerSpanBlob* out = (GpuProfileTimerSpanBlob*)blob_builder_alloc_array(
            &b, &head->spans, sizeof(GpuProfileTimerSpanBlob), 4, blob_type_hash("GpuProfileTimerSpanBlob"),
            (u32)spans.size());
        for (size_t i = 0; i < spans.size(); i++) {
            out[i].frame = spans[i].frame;
            out[i].exclusive_ms = spans[i].exclusive_ms;
            out[i].span_ms = spans[i].span_ms;
            blob_builder_string(&b, &out[i].name, spans[i].name, (u32)strlen(spans[i].name));
        }
    }
    blob_write_header(&head->header, &b, "GpuProfileCaptureBlob");
    std::vector<u64> memory((b.size + 7) / 8);
    blob_builder_finish_into(&b, memory.data());
    blob_builder_end(&b);
    return memory;
}

// Processes a capture into a processed blob kept in 8-aligned memory.
inline std::vector<u64> gpu_test_process(const std::vector<u64>& capture) {
    GpuProfileProcessing* r = gpu_profiler_process((const GpuProfileCaptureBlob*)capture.data());
    Arena* arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
    Allocator a;
    arena_allocator(&a, arena);
    GpuProfileProcessedBlob* blob = nullptr;
    u32 size = 0;
    std::vector<u64> out;
    if (gpu_profiler_process_finish(r, &blob, &size, &a)) {
        out.resize((size + 7) / 8);
        memcpy(out.data(), blob, size);
    }
    arena_destroy(arena);
    return out;
}

// A GPU debugger fixture kept in the repository (tests/engine/gpu/fixtures).
inline std::string gpudebug_fixture_path(const char* name) {
    return std::string(QV_TEST_DATA) + "/../engine/gpu/fixtures/" + name;
}
