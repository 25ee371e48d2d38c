// net_alloc.h: the netcode's zeroed, 16-byte aligned allocations through a caller's Allocator, and
// their release (null is ignored). Used by the codebook, the server and its scenes.
#pragma once

#include "lib/memory.h"

static inline void* net_alloc(Allocator* a, u64 size) {
    return a->alloc(a->user, size ? size : 1, 16, 1);
}

static inline void net_free(Allocator* a, void* p) {
    if (p) a->free(a->user, p);
}
