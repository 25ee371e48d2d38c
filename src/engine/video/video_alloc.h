// video_alloc.h: the video code's one way of taking a table from a caller's allocator. An
// arena-backed allocator stops the process when it runs out, so a size the allocator reports it
// cannot hold is refused here first; a table that outside bytes sized becomes a refused parse,
// never a stop.
// Callers: the H.264 parameter-set store, the MP4 reader, the clip, the streaming source and the
// player's slice buffers.
#pragma once

#include "lib/memory.h"

// 16-byte aligned; null when the allocator reports fewer remaining bytes than the size plus its
// alignment slack, or when the allocation itself fails.
static inline void* video_alloc(Allocator* a, u64 bytes, u32 zero) {
    if (!a) return nullptr;
    if (a->remaining) {
        u64 remaining = a->remaining(a->user);
        if (bytes > remaining || remaining - bytes < 16) return nullptr;
    }
    return a->alloc(a->user, bytes, 16, zero);
}

static inline void* video_alloc_zeroed(Allocator* a, u64 bytes) {
    return video_alloc(a, bytes, 1);
}
