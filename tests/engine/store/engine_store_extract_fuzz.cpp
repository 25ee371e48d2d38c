// Fuzz entry for pack extraction: the bytes as a downloaded pack whose digest matched, stepped
// through opening, extraction, size confirmation and the swap into a fresh install root in a
// temporary folder. Whatever the archive's tables say, nothing appears beside the install root,
// no link appears in it, and the job ends (done or failed) within a bounded number of steps.
// engine_store_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked alone with
// -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/store/internal/engine_store_internal.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "support/test_temp_dir.h"

static void engine_store_extract_fuzz_check(bool ok) {
    if (!ok) abort();
}

// No link anywhere below the folder (links are never made by an install).
static void engine_store_extract_fuzz_no_links(const char* folder, u32 depth, Allocator* a) {
    OsPathList files = os_list_files(folder, "", a);
    for (u32 i = 0; i < files.count; i++) engine_store_extract_fuzz_check(!os_is_symlink(files.paths[i]));
    OsPathList dirs = os_list_dirs(folder, a);
    for (u32 i = 0; i < dirs.count; i++) {
        engine_store_extract_fuzz_check(!os_is_symlink(dirs.paths[i]));
        if (depth < 64) engine_store_extract_fuzz_no_links(dirs.paths[i], depth + 1, a);
    }
}

int engine_store_extract_fuzz_one(const uint8_t* data, size_t size) {
    if (size > QV_MB(1)) return 0;
    static TestTempDir box("qv-store-fuzz");
    if (box.path.empty()) return 0;
    std::string root = box / "root";
    os_directory_remove(root.c_str(), 0);
    os_directory_create(root.c_str());
    EngineStoreJob* job = es_job_from_bytes(root.c_str(), "1.0", data, (u32)size);
    if (!job) return 0;
    u32 steps = 0;
    while (!engine_store_job_step(job)) engine_store_extract_fuzz_check(++steps < 100000);
    engine_store_job_free(job);

    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    OsPathList beside = os_list_dirs(box.c_str(), &scratch.allocator);
    OsPathList files = os_list_files(box.c_str(), "", &scratch.allocator);
    engine_store_extract_fuzz_check(beside.count == 1 && files.count == 0);
    engine_store_extract_fuzz_no_links(root.c_str(), 0, &scratch.allocator);
    temp_alloc_scope_end(&scratch);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return engine_store_extract_fuzz_one(data, size);
}
#endif
