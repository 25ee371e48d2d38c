// Fuzz entry for the diagnostics readers of files from outside: the first byte picks a crash
// record (even) or a linker map (odd), the rest is the file. Whatever the bytes, a record is
// parsed, scrubbed and summarised inside them, the scrubbed record is no longer, reads as a record
// exactly when the original did and holds no longer a log tail; a map is reduced with memory in
// proportion to its size, never to the numbers written in it.
// The test diag_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked alone with
// -fsanitize=fuzzer it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/diag/crash_record.h"
#include "lib/diag/map_reduce.h"
#include "lib/memory.h"

static void check(bool ok) {
    if (!ok) abort();
}

static void fuzz_crash_record(std::string text, Allocator* a) {
    CrashRecordInfo before, after;
    i32 record = crash_record_parse(string_make(text.data(), (u32)text.size()), a, &before);
    if (record) {
        String summary;
        crash_stack_summary(&before, a, &summary);
    }
    u32 length = crash_record_scrub(text.data(), (u32)text.size());
    check(length <= text.size());
    text.resize(length);
    check(crash_record_parse(string_make(text.data(), length), a, &after) == record);
    check(after.log_tail.len <= before.log_tail.len);
}

static void fuzz_map(const std::string& text, Arena* arena, Allocator* a) {
    MapReduceResult r = map_reduce(string_make(text.data(), (u32)text.size()), a);
    check(r.kept >= 0 && r.dropped >= 0 && r.length <= r.capacity);
    check((r.text != nullptr) == (r.kept > 0));
    // Every table the reduction makes is sized by the map's bytes or lines.
    check(arena->pos <= 512 * (u64)text.size() + QV_KB(256));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    static Arena* arena = ARENA_CREATE(QV_MB(1024), QV_KB(64));
    arena_reset(arena);
    Allocator a;
    arena_allocator(&a, arena);
    std::string text((const char*)data + 1, size - 1);
    if (data[0] & 1) {
        fuzz_map(text, arena, &a);
    } else {
        fuzz_crash_record(text, &a);
    }
    return 0;
}
