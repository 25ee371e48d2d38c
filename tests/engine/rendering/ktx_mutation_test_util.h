// One step of the seeded mutation loops over KTX 1 files: back to the good file now and then,
// then either a header word (GL format, width, height, depth, array elements, faces, levels,
// key-value bytes) or the first level's size set to one of `values` plus the file's own format,
// or a general byte mutation (fuzz_mutate) of at most 16 KiB.
#pragma once

#include <string.h>

#include <string>

#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"

inline void ktx_mutation_step(std::string* body, const std::string& good, Pcg32* g, u32 format) {
    static const char k_alphabet[] = "\x00\x01\x02\x04\x06\x08\x10\x20\x40\x80\xFF";
    if (pcg32_range_u32(g, 0, 16) == 0) *body = good;
    if (pcg32_range_u32(g, 0, 2)) {
        static const u32 offsets[] = {28, 36, 40, 44, 48, 52, 56, 60, 64};
        const u32 values[] = {0, 1, 2, 4, 6, 8, 16, 32, 2048, format, format + 1, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
        u32 at = offsets[pcg32_range_u32(g, 0, sizeof offsets / sizeof offsets[0])];
        u32 v = values[pcg32_range_u32(g, 0, sizeof values / sizeof values[0])];
        if (at + 4 <= body->size()) memcpy(&(*body)[at], &v, 4);
    } else {
        fuzz_mutate(body, g, k_alphabet, sizeof k_alphabet - 1, 1 << 14);
    }
}
