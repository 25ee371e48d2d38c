// bench_counting.h: an Allocator that counts the allocations it passes on to another, for the
// benchmarks that report allocations per packet or per message in steady state.
// Header-only; benchmarks only.
#pragma once

#include "lib/memory.h"

struct BenchCountingAllocator {
    Allocator inner;
    u64 allocations = 0;
};

inline void* bench_count_alloc(void* user, u64 size, u64 align, u32 zero) {
    BenchCountingAllocator* c = (BenchCountingAllocator*)user;
    c->allocations++;
    return c->inner.alloc(c->inner.user, size, align, zero);
}

inline void* bench_count_realloc(void* user, void* old, u64 size, u32 zero) {
    BenchCountingAllocator* c = (BenchCountingAllocator*)user;
    c->allocations++;
    return c->inner.realloc(c->inner.user, old, size, zero);
}

inline void bench_count_free(void* user, void* p) {
    BenchCountingAllocator* c = (BenchCountingAllocator*)user;
    c->inner.free(c->inner.user, p);
}

// The counting Allocator over an arena: `counting` keeps the arena's allocator and the count.
inline Allocator bench_counting_allocator(BenchCountingAllocator* counting, Arena* arena) {
    arena_allocator(&counting->inner, arena);
    Allocator a = {};
    a.alloc = bench_count_alloc;
    a.realloc = bench_count_realloc;
    a.free = bench_count_free;
    a.user = counting;
    return a;
}
