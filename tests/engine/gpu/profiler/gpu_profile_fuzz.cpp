// Fuzz entry for GPU profile blobs as a saved file could hold them: the whole-blob checks of the
// processed and the capture blob, and, for a blob the checks take, the three outputs and the
// processing of a capture. Whatever the bytes, nothing is read outside the blob and nothing
// asserts. The test gpu_profile_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked
// alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/profiler/gpu_profiler.h"
#include "lib/memory.h"
#include "support/test_temp_dir.h"

// The outputs go to a folder of this process, made once and removed at exit; empty when it
// cannot be made.
static const std::string& gpu_profile_fuzz_dir() {
    static TestTempDir folder;
    if (folder.path.empty()) folder.make("qv-gpu-profile-fuzz");
    return folder.path;
}

int gpu_profile_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    // Blobs are read in place from memory aligned as a loaded file is.
    std::vector<u64> memory(size / 8 + 1);
    if (size) memcpy(memory.data(), data, size);
    GpuProfileView v;
    if (gpu_profile_processed_check(memory.data(), size, &v)) {
        const GpuProfileProcessedBlob* blob = (const GpuProfileProcessedBlob*)memory.data();
        const std::string& dir = gpu_profile_fuzz_dir();
        if (!dir.empty()) {
            gpu_profile_write_text(blob, (dir + "/p.txt").c_str());
            gpu_profile_write_trace(blob, (dir + "/p.json").c_str());
            gpu_profile_write_qvt(blob, (dir + "/p.qvt").c_str());
        }
    }
    if (gpu_profile_capture_check(memory.data(), size)) {
        GpuProfileProcessing* r = gpu_profiler_process((const GpuProfileCaptureBlob*)memory.data());
        Arena* arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
        Allocator a;
        arena_allocator(&a, arena);
        GpuProfileProcessedBlob* out = nullptr;
        u32 out_size = 0;
        if (gpu_profiler_process_finish(r, &out, &out_size, &a) && !gpu_profile_processed_check(out, out_size, &v))
            abort();  // what processing builds must pass the checks
        arena_destroy(arena);
    }
    return 0;
}

// The tests link this entry beside others: the libFuzzer symbol only when built alone.
#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return gpu_profile_fuzz_one(data, size);
}
#endif
