// test_xorshift.h: the seeded xorshift64 sequence the mutation and table-of-values tests draw from,
// so a seed names one reproducible run. Callers: tests. Threads: one generator per thread.
#pragma once

#include <stdint.h>

struct TestXorshift {
    uint64_t state;
    uint64_t operator()() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};
