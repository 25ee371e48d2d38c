// page_bitmap.h: an allocator of page runs that live elsewhere, not of memory of its own, and the
// bit-range helpers under it. PageBitmap hands out runs of fixed-size pages, one bit per page in
// caller storage, first fit from a moving hint, with in-place resizing. (The offset allocator,
// oa_, is in offset_allocator.h.)
// Callers: GPU heaps and the renderer's pools.
// Threads: none inside; each bitmap belongs to one owner.
// Never: allocates.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

// ---- Page bitmap ----

struct PageBitmap {
    u64 base;
    u64 page_size;
    u64 page_count;
    u64 capacity;  // pages the bit storage can describe
    u64* bits;     // bit p set: page p in use
    u64 hint;      // where the next search starts
    u64 used_pages;
};

void page_bitmap_init(PageBitmap* pb, u64 base, u64 size, u64 page_size, u64* bits, u64 capacity, u32 clear);
// Address of a run of pages holding bytes, or 0.
u64 page_bitmap_alloc(PageBitmap* pb, u64 bytes);
// Invalid ranges are ignored.
void page_bitmap_free(PageBitmap* pb, u64 address, u64 bytes);
// The same address after growing or shrinking in place, or 0 (nothing changes), also for a run
// that is not all in use.
u64 page_bitmap_resize(PageBitmap* pb, u64 address, u64 old_bytes, u64 new_bytes);
void page_bitmap_extend(PageBitmap* pb, u64 new_size);
u64 page_bitmap_free_pages(const PageBitmap* pb);
u64 page_bitmap_tail_free(const PageBitmap* pb);

void bits_set_range(u64* words, u64 start, u64 count);
void bits_clear_range(u64* words, u64 start, u64 count);
// First index >= start of n consecutive clear bits ending at or below limit, else limit.
u64 bits_find_clear_run(const u64* words, u64 limit, u64 start, u64 n);
// First set bit in [start, end), else end.
u64 bits_find_set(const u64* words, u64 start, u64 end);
