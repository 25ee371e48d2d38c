// The tests' one scratch arena: an arena and an Allocator over it for one test's results,
// released when the test ends.
#pragma once

#include "lib/memory.h"

struct TestArena {
    Arena* arena = arena_create_raw(QV_MB(256), 0);
    Allocator alloc;
    TestArena() { arena_allocator(&alloc, arena); }
    ~TestArena() { arena_destroy(arena); }
    TestArena(const TestArena&) = delete;
    TestArena& operator=(const TestArena&) = delete;
    Allocator* get() { return &alloc; }
};
