// An arena and an Allocator over it for one test's results, released when the test ends.
#pragma once

#include "lib/memory.h"

struct TestArena {
    Arena* arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
    Allocator alloc;
    TestArena() { arena_allocator(&alloc, arena); }
    ~TestArena() { arena_destroy(arena); }
    TestArena(const TestArena&) = delete;
    TestArena& operator=(const TestArena&) = delete;
};
