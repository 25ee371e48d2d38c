// Fuzz entry for stamp manifests as they are found on disk: the header check, then the reader,
// then every text and array of every stamp it accepts walked. Whatever the bytes, nothing asserts
// or reads outside them. cook_manifest_fuzz_test.cpp drives it with a fixed-seed mutation loop;
// linked alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided
// fuzzer.
#include <stdint.h>
#include <string.h>

#include "engine/assets/cook/cook_manifest.h"
#include "lib/string_builder.h"

int cook_manifest_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    static Arena* arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
    arena_reset(arena);
    Allocator a;
    arena_allocator(&a, arena);
    // The reader works on the loaded file in place; give it its own aligned copy as the cache does.
    u8* copy = (u8*)arena_push(arena, size ? size : 1, 16, 0);
    if (size) memcpy(copy, data, size);
    if (!cook_manifest_header_ok(copy, size)) return 0;
    u32 count = 0;
    const char* error = nullptr;
    CookStamp* stamps = cook_manifest_read(copy, size, &count, &a, &error);
    u64 sum = 0;
    for (u32 i = 0; stamps && i < count; i++) {
        sum += cstr_len(stamps[i].key);
        for (u32 k = 0; k < stamps[i].input_count; k++) sum += cstr_len(stamps[i].inputs[k].path);
        for (u32 k = 0; k < stamps[i].output_count; k++) sum += cstr_len(stamps[i].outputs[k]);
        for (u32 k = 0; k < stamps[i].type_count; k++) sum += stamps[i].types[k];
    }
    return sum == 0xFFFFFFFFFFFFFFFFull;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return cook_manifest_fuzz_one(data, size);
}
#endif
