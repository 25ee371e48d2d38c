// allocator_tlsf.h: the TLSF heap, the general-purpose heap for long-lived data of varying size
// that is freed one allocation at a time. One virtual-memory reservation holds the heap record,
// the control record (bitmaps and free-list heads) and one contiguous pool that grows in place by
// commit steps.
// Allocation and free are constant time: two bitmap scans and a list unlink, never a list search.
// Callers: asset blobs, GPU bookkeeping, the UI, netcode, video, entity tables, physics worlds;
// usually through the Allocator interface (tlsf_allocator in memory.h).
// Threads: a heap has no lock; one thread uses it at a time (wrap it in a LockedAllocator to share).
// Never: shrinks its commitment, moves a live allocation except through realloc, or asserts on a
// failed realloc.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

// Every block and user pointer is 8-aligned; a user pointer is the block address + 16.
#define QV_TLSF_ALIGN 8u
#define QV_TLSF_SL_COUNT 32u
#define QV_TLSF_FL_COUNT 25u
#define QV_TLSF_SMALL_LIMIT 256u
#define QV_TLSF_BLOCK_MIN 24u
#define QV_TLSF_SPLIT_MIN 32u  // a remainder smaller than a full free header is not split off
#define QV_TLSF_CONTROL_SIZE 6536u
#define QV_TLSF_HEADER_SIZE 96u  // rounded up to a page in the reservation

// In-heap block header. The size word holds the block's byte size (a multiple of 8) with bit 0 =
// this block is free and bit 1 = the previous physical block is free. prev_phys is valid only
// while the previous block is free (it overlaps that block's last 8 bytes); the free links exist
// only in free blocks.
struct TlsfBlock {
    TlsfBlock* prev_phys;
    u64 size;
    TlsfBlock* next_free;
    TlsfBlock* prev_free;
};

struct TlsfControl {
    TlsfBlock null_block;  // ends every list; its links point at itself
    u32 fl_bitmap;
    u32 sl_bitmap[QV_TLSF_FL_COUNT];
    TlsfBlock* heads[QV_TLSF_FL_COUNT][QV_TLSF_SL_COUNT];
};
static_assert(sizeof(TlsfControl) == QV_TLSF_CONTROL_SIZE, "TLSF control record size");

struct TlsfHeap {
    TlsfControl* control;  // reservation start + header size
    u64 reserved;          // bytes of the reservation after the header
    u64 committed;         // bytes committed after the header (measured from control)
    u64 commit_step;       // growth granule: the initial commit
    TlsfBlock* tail;       // zero-size used sentinel that ends the pool
    u64 used;              // sum of the block sizes of live allocations
    u32 oom_fatal;         // 1: an allocation that cannot be served asserts; 0: returns null
    const char* file;      // creation site, null without one
    const char* name;      // display name, not copied
    u32 line;
    u32 registered;
    u32 registry_row;
};
static_assert(sizeof(TlsfHeap) <= QV_TLSF_HEADER_SIZE, "TLSF heap record must fit its header");

// Reserves header + reserve bytes and commits the header + initial_commit (which must exceed the
// control record; pass 64 KiB or more). Reservation or commit failure is fatal.
TlsfHeap* tlsf_create(u64 reserve, u64 initial_commit, const char* file, u32 line);
TlsfHeap* tlsf_create_raw(u64 reserve, u64 initial_commit);
#define TLSF_CREATE(reserve, commit) tlsf_create((reserve), (commit), __FILE__, __LINE__)

// align is a power of two. Grows the pool once when needed; still no room asserts on an
// oom_fatal heap, else returns null. A size of 0 finds no block.
void* tlsf_alloc(TlsfHeap* heap, u64 size, u64 align, u32 zero);
// Null p allocates; size 0 frees and returns null. Resizes in place when the next block allows,
// else moves. Failure returns null and leaves p alive (never asserts). zero clears the block from
// the old block size (or the new size, shrinking) to its end; a zeroed alloc clears the whole block.
void* tlsf_realloc(TlsfHeap* heap, void* p, u64 size, u32 zero);
void tlsf_free(TlsfHeap* heap, void* p);
// Releases the whole reservation; live allocations need not be freed first.
void tlsf_destroy(TlsfHeap* heap);

// Fills the Allocator slots over the heap: alloc, realloc, free and destroy forward to it; reset
// does nothing; used is the committed size (live bytes are reported through the registry).
void tlsf_allocator(Allocator* out, TlsfHeap* heap);

// Commits at least one step more so that a block of block_size can be found. 0 when the size is
// out of range, the reservation is exhausted or the commit fails.
bool tlsf_grow(TlsfHeap* heap, u64 block_size);
// Largest allocation expected to succeed, with margins; for callers sizing large loads.
u64 tlsf_max_alloc(const TlsfHeap* heap);
u64 tlsf_block_size(const void* p);
u64 tlsf_grow_size(u64 size, u64 align);
u64 tlsf_class_size(u64 size);
void tlsf_register(TlsfHeap* heap);

// Every heap commits through this function (os_commit unless replaced). Tests swap in one that
// fails, since the kernel overcommits and a real commit failure cannot be provoked.
typedef i32 TlsfCommitFn(void* p, u64 size);
extern TlsfCommitFn* tlsf_commit_hook;

// Walks the pool and the free lists and checks every invariant (sizes, flags, physical links,
// bitmaps against lists, list membership against the walk, the used total). Returns the number
// of faults found (0 for a sound heap) and logs the first few.
u32 tlsf_check(const TlsfHeap* heap);
