// An allocator over malloc that counts its live blocks: a test compares the count before and after
// what it checks to see what was left behind, and the sanitizer sees every block freed too early.
// Setting fail_at makes that one call of alloc (counted from 0 in `calls`) return null, so a test
// can sweep every allocation of what it checks; realloc is neither counted nor failed.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <set>

#include "lib/memory.h"

struct CountingAllocator {
    Allocator a = {};
    std::set<void*> blocks;
    long calls = 0;
    long fail_at = -1;
    CountingAllocator() {
        a.alloc = [](void* u, u64 size, u64 align, u32 zero) -> void* {
            CountingAllocator* c = (CountingAllocator*)u;
            if (c->calls++ == c->fail_at) return nullptr;
            void* p = aligned_alloc(align < 16 ? 16 : align, (size + 15) / 16 * 16);
            if (p && zero) memset(p, 0, size);
            if (p) c->blocks.insert(p);
            return p;
        };
        a.realloc = [](void* u, void* old, u64 size, u32) -> void* {
            CountingAllocator* c = (CountingAllocator*)u;
            void* p = realloc(old, size);
            if (p) {
                c->blocks.erase(old);
                c->blocks.insert(p);
            }
            return p;
        };
        a.free = [](void* u, void* p) {
            ((CountingAllocator*)u)->blocks.erase(p);
            free(p);
        };
        a.user = this;
    }
    // What is left belongs to the allocator's owner, as a system's buffers belong to its allocator.
    ~CountingAllocator() {
        for (void* p : blocks) free(p);
    }
    long live() const { return (long)blocks.size(); }
    Allocator* get() { return &a; }
};
