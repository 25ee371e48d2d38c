// Fuzz entry for GPU debugger fixtures as they arrive from disk: the record parser, then a whole
// replay of the bytes as a fixture file, which drives the walk, its readers and the processed
// blob it builds. Whatever the bytes, every parsed value lies inside the text, nothing asserts,
// and a replay that succeeds gives a blob that passes the whole-blob check. The test
// gpudebug_fixture_fuzz_test.cpp drives it with a fixed-seed mutation loop over the repository's
// fixtures; linked alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a
// coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "engine/gpu/profiler/gpu_profiler_gpudebug.h"
#include "lib/memory.h"
#include "os/os_file.h"
#include "support/test_temp_dir.h"

static void gpudebug_fuzz_check(bool ok) {
    if (!ok) abort();
}

// The fixture file of this process, in a folder of its own removed at exit; rewritten for each
// input and removed after it. Empty when the folder cannot be made.
static const std::string& gpudebug_fuzz_path() {
    static TestTempDir folder;
    static std::string path;
    if (path.empty() && folder.make("qv-gpudebug-fuzz")) path = folder / "fixture.gpudebug";
    return path;
}

int gpudebug_fixture_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    static Arena* arena = ARENA_CREATE(QV_MB(256), QV_KB(64));
    arena_reset(arena);
    Allocator a;
    arena_allocator(&a, arena);
    const char* text = (const char*)data;
    GpuDebugFixture f;
    if (gpudebug_fixture_parse(&f, string_make(text, (u32)size), &a)) {
        for (u32 i = 0; i < f.count; i++)
            gpudebug_fuzz_check(f.values[i].len <= size && f.values[i].value >= text &&
                                f.values[i].value + f.values[i].len <= text + size);
    }
    const std::string& path = gpudebug_fuzz_path();
    if (path.empty() || !os_write_file(path.c_str(), data, size)) return 0;
    GpuProfileProcessedBlob* blob = nullptr;
    u32 blob_size = 0;
    u32 batch_limit = size ? data[size / 2] % 4 : 0;  // 0 is the default of 400
    if (gpudebug_replay_fixture(path.c_str(), batch_limit, &blob, &blob_size, &a)) {
        GpuProfileView view;
        gpudebug_fuzz_check(gpu_profile_processed_check(blob, blob_size, &view) == 1);
    }
    os_delete_file(path.c_str());
    return 0;
}

// The tests link this entry beside others: the libFuzzer symbol only when built alone.
#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return gpudebug_fixture_fuzz_one(data, size);
}
#endif
