// The seeded byte mutator behind the data library's mutation loops: flips, inserts from an
// alphabet that steers toward the format's structure, cuts, truncations and repeated slices.
#pragma once

#include <string>

#include "lib/rng.h"

inline void fuzz_mutate(std::string* s, Pcg32* g, const char* alphabet, u32 alphabet_len, size_t max_size = 20000) {
    u32 size = (u32)s->size();
    u32 at = size ? pcg32_range_u32(g, 0, size) : 0;
    switch (pcg32_range_u32(g, 0, 6)) {
        case 0:
            if (size) (*s)[at] = (char)(pcg32_next(g) & 0xff);
            break;
        case 1:
            s->insert(s->begin() + at, alphabet[pcg32_range_u32(g, 0, alphabet_len)]);
            break;
        case 2:
            if (size) s->erase(at, pcg32_range_u32(g, 1, 8));
            break;
        case 3: {  // repeat a slice, which deepens nesting quickly
            u32 n = pcg32_range_u32(g, 1, 32);
            std::string slice = s->substr(at, n);
            for (u32 i = pcg32_range_u32(g, 1, 64); i > 0 && s->size() < max_size; --i) s->insert(at, slice);
            break;
        }
        case 4:
            s->resize(at);
            break;
        default:
            if (size) (*s)[at] = alphabet[pcg32_range_u32(g, 0, alphabet_len)];
            break;
    }
}
