// allocator_tlsf.cpp: the TLSF heap over one reservation, and its Allocator column.
#include "lib/allocator_tlsf.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/mem_audit.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_memory.h"

// The allocation and free paths are a handful of small steps; inlining them all keeps both paths
// free of calls.
#define TLSF_INLINE static inline __attribute__((always_inline))

#define TLSF_FREE_BIT 1ull
#define TLSF_PREV_FREE_BIT 2ull
#define TLSF_FLAG_BITS 3ull
// A user pointer sits this far after its block header; the next block starts at block + 8 + size.
#define TLSF_USER_OFFSET 16u
#define TLSF_BLOCK_OVERHEAD 8u
#define TLSF_POOL_OVERHEAD 16u
// Requests this large or larger cannot be expressed as a block size.
#define TLSF_SIZE_LIMIT ((1ull << 32) - 7)

static inline u32 fls_u64(u64 x) {
    return 63u - (u32)__builtin_clzll(x);
}
static inline u32 ffs_u32(u32 x) {
    return (u32)__builtin_ctz(x);
}

static inline u64 block_size(const TlsfBlock* b) {
    return b->size & ~TLSF_FLAG_BITS;
}
static inline bool block_is_free(const TlsfBlock* b) {
    return (b->size & TLSF_FREE_BIT) != 0;
}
static inline bool block_prev_is_free(const TlsfBlock* b) {
    return (b->size & TLSF_PREV_FREE_BIT) != 0;
}
static inline void block_set_size(TlsfBlock* b, u64 size) {
    b->size = size | (b->size & TLSF_FLAG_BITS);
}
static inline void* block_to_ptr(TlsfBlock* b) {
    return (u8*)b + TLSF_USER_OFFSET;
}
static inline TlsfBlock* block_from_ptr(const void* p) {
    return (TlsfBlock*)((u8*)p - TLSF_USER_OFFSET);
}
static inline TlsfBlock* block_next(const TlsfBlock* b) {
    return (TlsfBlock*)((u8*)b + TLSF_BLOCK_OVERHEAD + block_size(b));
}

// Marks b free and tells its physical successor, which then knows where b starts.
static inline TlsfBlock* block_link_next(TlsfBlock* b) {
    TlsfBlock* next = block_next(b);
    next->prev_phys = b;
    return next;
}
TLSF_INLINE void block_mark_free(TlsfBlock* b) {
    TlsfBlock* next = block_link_next(b);
    next->size |= TLSF_PREV_FREE_BIT;
    b->size |= TLSF_FREE_BIT;
}
TLSF_INLINE void block_mark_used(TlsfBlock* b) {
    TlsfBlock* next = block_next(b);
    next->size &= ~TLSF_PREV_FREE_BIT;
    b->size &= ~TLSF_FREE_BIT;
}

// ---- Size classes ----

// The class of a size; sizes of 4 GiB and more give a first level past the lists.
TLSF_INLINE void mapping_class(u64 size, u32* fl, u32* sl) {
    if (size < QV_TLSF_SMALL_LIMIT) {
        *fl = 0;
        *sl = (u32)(size / 8);
    } else {
        u32 f = fls_u64(size);
        *sl = (u32)(size >> (f - 5)) ^ QV_TLSF_SL_COUNT;
        *fl = f - 7;
    }
}

// The list a free block is filed on. Merged neighbours and large growth steps can make a free
// block of 4 GiB or more, past the last class: it goes on the top list, which only requests of
// that list's class search, and every one of those fits in it.
TLSF_INLINE void mapping_insert(u64 size, u32* fl, u32* sl) {
    mapping_class(size, fl, sl);
    if (*fl >= QV_TLSF_FL_COUNT) {
        *fl = QV_TLSF_FL_COUNT - 1;
        *sl = QV_TLSF_SL_COUNT - 1;
    }
}

// Rounds the size up to the next class boundary first, so that any block of the class found holds it.
TLSF_INLINE void mapping_search(u64 size, u32* fl, u32* sl) {
    if (size >= QV_TLSF_SMALL_LIMIT) size += (1ull << (fls_u64(size) - 5)) - 1;
    mapping_class(size, fl, sl);
}

static u64 class_lower_bound(u32 fl, u32 sl) {
    if (fl == 0) return (u64)sl * 8;
    return (u64)(sl + QV_TLSF_SL_COUNT) << (fl + 2);
}

// Request size as a block size: rounded up to 8, at least the smallest block; 0 for a request of
// 0 or one too large to express, which no search satisfies.
static u64 adjust_request_size(u64 size) {
    if (size == 0 || size >= TLSF_SIZE_LIMIT) return 0;
    u64 adj = align_up_pow2(size, QV_TLSF_ALIGN);
    return adj < QV_TLSF_BLOCK_MIN ? QV_TLSF_BLOCK_MIN : adj;
}

// ---- Free lists ----

static void control_construct(TlsfControl* c) {
    c->null_block.next_free = &c->null_block;
    c->null_block.prev_free = &c->null_block;
    c->fl_bitmap = 0;
    for (u32 i = 0; i < QV_TLSF_FL_COUNT; i++) {
        c->sl_bitmap[i] = 0;
        for (u32 j = 0; j < QV_TLSF_SL_COUNT; j++) c->heads[i][j] = &c->null_block;
    }
}

// Finds the head of the first non-empty list at or above (fl, sl); writes back the list it
// settled on. Null (indexes untouched) when none has a block.
TLSF_INLINE TlsfBlock* search_suitable_block(TlsfControl* c, u32* fl, u32* sl) {
    u32 f = *fl;
    if (f >= QV_TLSF_FL_COUNT) return nullptr;
    u32 sl_map = c->sl_bitmap[f] & (~0u << *sl);
    if (!sl_map) {
        u32 fl_map = f + 1 < 32 ? c->fl_bitmap & (~0u << (f + 1)) : 0;
        if (!fl_map) return nullptr;
        f = ffs_u32(fl_map);
        *fl = f;
        sl_map = c->sl_bitmap[f];
    }
    u32 s = ffs_u32(sl_map);
    *sl = s;
    return c->heads[f][s];
}

TLSF_INLINE void remove_free_block(TlsfControl* c, TlsfBlock* b, u32 fl, u32 sl) {
    TlsfBlock* prev = b->prev_free;
    TlsfBlock* next = b->next_free;
    next->prev_free = prev;
    prev->next_free = next;
    if (c->heads[fl][sl] == b) {
        c->heads[fl][sl] = next;
        if (next == &c->null_block) {
            c->sl_bitmap[fl] &= ~(1u << sl);
            if (!c->sl_bitmap[fl]) c->fl_bitmap &= ~(1u << fl);
        }
    }
}

TLSF_INLINE void insert_free_block(TlsfControl* c, TlsfBlock* b, u32 fl, u32 sl) {
    TlsfBlock* head = c->heads[fl][sl];
    b->next_free = head;
    b->prev_free = &c->null_block;
    head->prev_free = b;
    c->heads[fl][sl] = b;
    c->fl_bitmap |= 1u << fl;
    c->sl_bitmap[fl] |= 1u << sl;
}

TLSF_INLINE void block_remove(TlsfControl* c, TlsfBlock* b) {
    u32 fl, sl;
    mapping_insert(block_size(b), &fl, &sl);
    remove_free_block(c, b, fl, sl);
}

TLSF_INLINE void block_insert(TlsfControl* c, TlsfBlock* b) {
    u32 fl, sl;
    mapping_insert(block_size(b), &fl, &sl);
    insert_free_block(c, b, fl, sl);
}

// ---- Splitting and merging ----

// Cuts b to `size` bytes and returns the remainder (size(b) - size - 8 bytes) as a free block.
TLSF_INLINE TlsfBlock* block_split(TlsfBlock* b, u64 size) {
    TlsfBlock* rest = (TlsfBlock*)((u8*)b + TLSF_BLOCK_OVERHEAD + size);
    u64 rest_size = block_size(b) - size - TLSF_BLOCK_OVERHEAD;
    rest->size = rest_size;
    block_set_size(b, size);
    block_mark_free(rest);
    return rest;
}

TLSF_INLINE TlsfBlock* block_absorb(TlsfBlock* prev, TlsfBlock* b) {
    prev->size += block_size(b) + TLSF_BLOCK_OVERHEAD;
    block_link_next(prev);
    return prev;
}

TLSF_INLINE TlsfBlock* merge_prev(TlsfControl* c, TlsfBlock* b) {
    if (block_prev_is_free(b)) {
        TlsfBlock* prev = b->prev_phys;
        block_remove(c, prev);
        b = block_absorb(prev, b);
    }
    return b;
}

TLSF_INLINE TlsfBlock* merge_next(TlsfControl* c, TlsfBlock* b) {
    TlsfBlock* next = block_next(b);
    if (block_is_free(next)) {
        block_remove(c, next);
        b = block_absorb(b, next);
    }
    return b;
}

// Splits the tail of a used block off when it is worth a free block of its own.
static void trim_used(TlsfControl* c, TlsfBlock* b, u64 size) {
    if (block_size(b) >= size + QV_TLSF_SPLIT_MIN) {
        TlsfBlock* rest = block_split(b, size);  // b stays used: rest's previous-free bit is clear
        rest = merge_next(c, rest);
        block_insert(c, rest);
    }
}

TLSF_INLINE void* block_prepare_used(TlsfControl* c, TlsfBlock* b, u64 size) {
    if (block_size(b) >= size + QV_TLSF_SPLIT_MIN) {
        TlsfBlock* rest = block_split(b, size);
        rest->size |= TLSF_PREV_FREE_BIT;  // the front part is free until marked used below
        block_insert(c, rest);
    }
    block_mark_used(b);
    return block_to_ptr(b);
}

TLSF_INLINE TlsfBlock* locate_free(TlsfControl* c, u64 size) {
    if (!size) return nullptr;
    u32 fl, sl;
    mapping_search(size, &fl, &sl);
    TlsfBlock* b = search_suitable_block(c, &fl, &sl);
    if (!b || b == &c->null_block) return nullptr;
    remove_free_block(c, b, fl, sl);
    return b;
}

// Allocation without growth and without accounting: the core of alloc and realloc.
TLSF_INLINE void* heap_take(TlsfHeap* heap, u64 size, u64 align) {
    TlsfControl* c = heap->control;
    u64 adj = adjust_request_size(size);
    if (!adj) return nullptr;
    if (align <= QV_TLSF_ALIGN) {
        TlsfBlock* b = locate_free(c, adj);
        return b ? block_prepare_used(c, b, adj) : nullptr;
    }
    u64 with_gap = align_up_pow2(adj + align + QV_TLSF_SPLIT_MIN, align);
    if (with_gap >= TLSF_SIZE_LIMIT) return nullptr;
    TlsfBlock* b = locate_free(c, with_gap);
    if (!b) return nullptr;
    u64 user = (u64)(uintptr_t)block_to_ptr(b);
    u64 aligned = align_up_pow2(user, align);
    u64 gap = aligned - user;
    if (gap && gap < QV_TLSF_SPLIT_MIN) {
        u64 step = QV_TLSF_SPLIT_MIN - gap > align ? QV_TLSF_SPLIT_MIN - gap : align;
        aligned = align_up_pow2(aligned + step, align);
        gap = aligned - user;
    }
    if (gap) {
        // The gap becomes a free block in front; its own header takes 8 bytes of the gap.
        TlsfBlock* rest = block_split(b, gap - TLSF_BLOCK_OVERHEAD);
        rest->size |= TLSF_PREV_FREE_BIT;
        block_mark_free(b);
        block_insert(c, b);
        b = rest;
        b->size &= ~TLSF_FREE_BIT;
        b->size |= TLSF_PREV_FREE_BIT;
    }
    return block_prepare_used(c, b, adj);
}

TLSF_INLINE void heap_release(TlsfHeap* heap, void* p) {
    TlsfControl* c = heap->control;
    TlsfBlock* b = block_from_ptr(p);
    block_mark_free(b);
    b = merge_prev(c, b);
    b = merge_next(c, b);
    block_insert(c, b);
}

// ---- Creation ----

TlsfCommitFn* tlsf_commit_hook = os_commit;

static u64 tlsf_header_bytes(void) {
    u64 align = os_page_size();
    QV_ASSERT(is_power_of_two(align));
    return align_up_pow2(QV_TLSF_HEADER_SIZE, align);
}

// Commits [p, p + n) on whole pages; the range may start inside an already committed page.
static bool commit_range(u8* p, u64 n) {
    u64 page = os_page_size();
    u64 start = (u64)(uintptr_t)p & ~(page - 1);
    u64 end = align_up_pow2((u64)(uintptr_t)p + n, page);
    return tlsf_commit_hook((void*)(uintptr_t)start, end - start) != 0;
}

TlsfHeap* tlsf_create_raw(u64 reserve, u64 initial_commit) {
    // The pool must lie inside the reservation: a first commit larger than it is cut to it.
    if (initial_commit > reserve) initial_commit = reserve;
    QV_ASSERTF(initial_commit >= QV_TLSF_CONTROL_SIZE + TLSF_POOL_OVERHEAD + QV_TLSF_BLOCK_MIN,
               "tlsf_create: initial commit % does not exceed the control record", initial_commit);
    u64 header = tlsf_header_bytes();
    u8* base = (u8*)os_reserve(header + reserve);
    if (!base) QV_PANIC("tlsf: failed to reserve memory");
    u64 first = align_up_pow2(header + initial_commit, os_page_size());
    if (first > header + reserve) first = header + reserve;
    if (!tlsf_commit_hook(base, first)) {
        os_free(base, header + reserve);
        QV_PANIC("tlsf: failed to commit initial memory");
    }
    TlsfControl* c = (TlsfControl*)(base + header);
    control_construct(c);

    // The first block's header starts 8 bytes before the control record ends: its prev_phys word
    // overlaps the last list head and is never read, since nothing lies before it.
    TlsfBlock* b = (TlsfBlock*)((u8*)c + QV_TLSF_CONTROL_SIZE - TLSF_BLOCK_OVERHEAD);
    u64 pool = (initial_commit - QV_TLSF_CONTROL_SIZE - TLSF_POOL_OVERHEAD) & ~7ull;
    b->size = pool | TLSF_FREE_BIT;
    block_insert(c, b);
    TlsfBlock* tail = block_link_next(b);
    tail->size = TLSF_PREV_FREE_BIT;

    TlsfHeap* heap = (TlsfHeap*)base;
    memset(heap, 0, sizeof *heap);
    heap->control = c;
    heap->reserved = reserve;
    heap->committed = initial_commit;
    heap->commit_step = initial_commit;
    heap->tail = tail;
    return heap;
}

TlsfHeap* tlsf_create(u64 reserve, u64 initial_commit, const char* file, u32 line) {
    TlsfHeap* heap = tlsf_create_raw(reserve, initial_commit);
    heap->file = file;
    heap->line = line;
    return heap;
}

#if QV_MEM_AUDIT
// Audit builds report the blocks still live when a heap is destroyed. The heap records no call
// sites, so they are listed as one group without a site.
static void tlsf_audit_leaks(const TlsfHeap* heap) {
    if (!heap->used) return;
    mem_audit_leak_begin(heap->name);
    const u8* pool_end = (const u8*)heap->control + heap->committed;
    const TlsfBlock* b = (const TlsfBlock*)((const u8*)heap->control + QV_TLSF_CONTROL_SIZE - TLSF_BLOCK_OVERHEAD);
    // A damaged pool (a zero size, or a walk past the committed end) ends the walk, not the process.
    while (b != heap->tail && (const u8*)b + TLSF_USER_OFFSET <= pool_end && block_size(b)) {
        if (!block_is_free(b)) mem_audit_leak_add(block_size(b), nullptr, 0);
        b = block_next(b);
    }
    mem_audit_leak_report();
}
#endif

void tlsf_destroy(TlsfHeap* heap) {
    if (!heap) return;
#if QV_MEM_AUDIT
    tlsf_audit_leaks(heap);
#endif
    if (heap->registered) alloc_registry_remove(heap->registry_row);
    os_free(heap, tlsf_header_bytes() + heap->reserved);
}

// ---- Registry ----

static u64 tlsf_reg_reserved(const void* object) {
    const TlsfHeap* h = (const TlsfHeap*)object;
    return h->reserved ? h->reserved : h->committed;
}
static u64 tlsf_reg_committed(const void* object) {
    return ((const TlsfHeap*)object)->committed;
}
static u64 tlsf_reg_used(const void* object) {
    return ((const TlsfHeap*)object)->used;
}

void tlsf_register(TlsfHeap* heap) {
    if (!heap->file || heap->registered) return;
    AllocRegistryEntry e = {};
    e.file = heap->file;
    e.name = heap->name;
    e.line = heap->line;
    e.kind = "tlsf";
    e.reserved = tlsf_reg_reserved;
    e.committed = tlsf_reg_committed;
    e.used = tlsf_reg_used;
    e.object = heap;
    heap->registry_row = alloc_registry_add(&e);
    heap->registered = 1;
}

// ---- Growth ----

u64 tlsf_class_size(u64 size) {
    if (size < QV_TLSF_SMALL_LIMIT) return size;
    u32 fl, sl;
    mapping_search(size, &fl, &sl);
    u64 bound = class_lower_bound(fl, sl);
    return bound < size ? size : bound;
}

u64 tlsf_grow_size(u64 size, u64 align) {
    u64 adj = adjust_request_size(size);
    if (!adj) return 0;
    if (align <= QV_TLSF_ALIGN) return adj;
    u64 n = (adj + 2 * align + 31) & ~(align - 1);
    if (n < QV_TLSF_BLOCK_MIN) n = QV_TLSF_BLOCK_MIN;
    return n >= (1ull << 32) ? 0 : n;
}

bool tlsf_grow(TlsfHeap* heap, u64 n) {
    if (!n) return false;
    if (n >= QV_TLSF_SMALL_LIMIT) {
        if (n >= (1ull << 32)) return false;
        u32 fl, sl;
        mapping_search(n, &fl, &sl);
        if (fl >= QV_TLSF_FL_COUNT) return false;
        u64 bound = class_lower_bound(fl, sl);
        if (bound > n) n = bound;
        if (n >= (1ull << 32)) return false;
    }
    if (heap->committed >= heap->reserved) return false;
    u64 need = n + TLSF_BLOCK_OVERHEAD;
    // A free block at the end of the pool merges with the new one: only the rest is needed.
    if (block_prev_is_free(heap->tail)) {
        u64 have = block_size(heap->tail->prev_phys) + TLSF_BLOCK_OVERHEAD;
        need = need > have + TLSF_BLOCK_OVERHEAD ? need - have : TLSF_BLOCK_OVERHEAD;
    }
    u64 step = (need + heap->commit_step - 1) / heap->commit_step * heap->commit_step;
    u64 amount = step < heap->reserved - heap->committed ? step : heap->reserved - heap->committed;
    if (amount < need) return false;
    if (!commit_range((u8*)heap->control + heap->committed, amount)) return false;

    // The old sentinel becomes the new free block (keeping its previous-free bit).
    TlsfBlock* b = heap->tail;
    block_set_size(b, (amount - TLSF_BLOCK_OVERHEAD) & ~7ull);
    b->size |= TLSF_FREE_BIT;
    TlsfBlock* tail = block_link_next(b);
    tail->size = TLSF_PREV_FREE_BIT;
    heap->committed += amount;
    heap->tail = tail;
    b = merge_prev(heap->control, b);
    block_insert(heap->control, b);
    return true;
}

// ---- Allocation ----

// The slow path: grow once and retry, then report. Kept out of line so the common path stays short.
static __attribute__((noinline)) void* alloc_after_growth(TlsfHeap* heap, u64 size, u64 align) {
    void* p = tlsf_grow(heap, tlsf_grow_size(size, align)) ? heap_take(heap, size, align) : nullptr;
    if (!p && heap->oom_fatal)
        QV_PANIC("tlsf: out of memory: request %, reserved %, committed %, used %", size, heap->reserved,
                 heap->committed, heap->used);
    return p;
}

void* tlsf_alloc(TlsfHeap* heap, u64 size, u64 align, u32 zero) {
    if (__builtin_expect(heap->file && !heap->registered, 0)) tlsf_register(heap);
    void* p = heap_take(heap, size, align);
    if (__builtin_expect(!p, 0)) {
        p = alloc_after_growth(heap, size, align);
        if (!p) return nullptr;
    }
    heap->used += tlsf_block_size(p);
    // The whole block: a zeroed realloc later zeroes only past the block, not past the request.
    if (zero) memset(p, 0, tlsf_block_size(p));
    return p;
}

void tlsf_free(TlsfHeap* heap, void* p) {
    if (!p) return;
    heap->used -= tlsf_block_size(p);
    heap_release(heap, p);
}

// Resize without growing the pool. Moves the data when the block cannot grow in place; p stays
// live when that fails.
static void* heap_resize(TlsfHeap* heap, void* p, u64 size) {
    TlsfControl* c = heap->control;
    if (!p) return heap_take(heap, size, QV_TLSF_ALIGN);
    if (size == 0) {
        heap_release(heap, p);
        return nullptr;
    }
    if (size >= TLSF_SIZE_LIMIT) return nullptr;
    TlsfBlock* b = block_from_ptr(p);
    TlsfBlock* next = block_next(b);
    u64 cur = block_size(b);
    u64 adj = adjust_request_size(size);
    if (adj > cur) {
        if (!block_is_free(next) || cur + block_size(next) + TLSF_BLOCK_OVERHEAD < adj) {
            void* q = heap_take(heap, size, QV_TLSF_ALIGN);
            if (q) {
                memcpy(q, p, cur < size ? cur : size);
                heap_release(heap, p);
            }
            return q;
        }
        block_remove(c, next);
        block_absorb(b, next);
        block_mark_used(b);
    }
    trim_used(c, b, adj);
    return p;
}

void* tlsf_realloc(TlsfHeap* heap, void* p, u64 size, u32 zero) {
    u64 old = tlsf_block_size(p);
    void* q = heap_resize(heap, p, size);
    if (!q) {
        if (size == 0) {
            heap->used -= old;
            return nullptr;
        }
        if (!tlsf_grow(heap, adjust_request_size(size))) return nullptr;
        q = heap_resize(heap, p, size);
        if (!q) return nullptr;
    }
    u64 now = tlsf_block_size(q);
    heap->used += now - old;
    // Zeroes to the end of the block, past the request, and a shrink clears the bytes it gives up,
    // so that the next zeroed growth of the block reads zero from the size it had.
    if (zero) {
        u64 from = old < size ? old : size;
        memset((u8*)q + from, 0, now - from);
    }
    return q;
}

// ---- Queries ----

u64 tlsf_block_size(const void* p) {
    return p ? block_size(block_from_ptr(p)) : 0;
}

u64 tlsf_max_alloc(const TlsfHeap* heap) {
    const TlsfControl* c = heap->control;
    u64 from_lists = 0;
    if (c->fl_bitmap) {
        u32 fl = fls_u64(c->fl_bitmap);
        u32 sl = fls_u64(c->sl_bitmap[fl]);
        u64 bound = class_lower_bound(fl, sl);
        u64 margin = bound / 32 + 256;
        from_lists = bound > margin ? bound - margin : 0;
    }
    u64 rest = heap->reserved > heap->committed ? heap->reserved - heap->committed : 0;
    u64 margin = rest / 16 + 4096;
    u64 from_reserve = rest > margin ? rest - margin : 0;
    // No block is larger than the lowest size of the top class, however much is reserved.
    u64 top = class_lower_bound(QV_TLSF_FL_COUNT - 1, QV_TLSF_SL_COUNT - 1);
    u64 top_margin = top / 32 + 256;
    if (from_reserve > top - top_margin) from_reserve = top - top_margin;
    return from_lists > from_reserve ? from_lists : from_reserve;
}

// ---- Integrity walk ----

#define TLSF_CHECK(cond, what)                                                                                \
    do {                                                                                                      \
        if (!(cond)) {                                                                                        \
            if (faults < 4) os_log(OS_LOG_ERROR, "lib", "tlsf check: %", FMT_ARGS(what), __FILE__, __LINE__); \
            faults++;                                                                                         \
        }                                                                                                     \
    } while (0)

u32 tlsf_check(const TlsfHeap* heap) {
    u32 faults = 0;
    const TlsfControl* c = heap->control;
    const u8* pool_end = (const u8*)c + heap->committed;
    const TlsfBlock* b = (const TlsfBlock*)((const u8*)c + QV_TLSF_CONTROL_SIZE - TLSF_BLOCK_OVERHEAD);
    bool prev_free = false;
    const TlsfBlock* prev = nullptr;
    u64 used = 0, free_blocks = 0;
    while (b != heap->tail) {
        if ((const u8*)b + TLSF_USER_OFFSET > pool_end) {
            TLSF_CHECK(false, "block walk runs past the committed pool");
            return faults;
        }
        u64 size = block_size(b);
        TLSF_CHECK(size >= QV_TLSF_BLOCK_MIN && (size & 7) == 0, "block size below minimum or unaligned");
        TLSF_CHECK(block_prev_is_free(b) == prev_free, "previous-free bit disagrees with the previous block");
        if (prev_free) TLSF_CHECK(b->prev_phys == prev, "prev_phys does not point at the free neighbour");
        if (block_is_free(b)) {
            TLSF_CHECK(!prev_free, "two neighbouring free blocks were not merged");
            u32 fl, sl;
            mapping_insert(size, &fl, &sl);
            const TlsfBlock* it = c->heads[fl][sl];
            while (it != &c->null_block && it != b) it = it->next_free;
            TLSF_CHECK(it == b, "free block missing from its list");
            free_blocks++;
        } else {
            used += size;
        }
        if (size == 0) return faults + 1;
        prev_free = block_is_free(b);
        prev = b;
        b = block_next(b);
    }
    TLSF_CHECK(block_size(b) == 0 && !block_is_free(b), "sentinel is not a used zero-size block");
    TLSF_CHECK(block_prev_is_free(b) == prev_free, "sentinel previous-free bit");
    TLSF_CHECK((const u8*)b + TLSF_USER_OFFSET <= pool_end, "sentinel lies past the committed pool");
    TLSF_CHECK(used == heap->used, "used total disagrees with live blocks");

    u64 listed = 0;
    for (u32 fl = 0; fl < QV_TLSF_FL_COUNT; fl++) {
        bool fl_bit = (c->fl_bitmap >> fl) & 1;
        TLSF_CHECK(fl_bit == (c->sl_bitmap[fl] != 0), "first-level bit disagrees with its second level");
        for (u32 sl = 0; sl < QV_TLSF_SL_COUNT; sl++) {
            bool sl_bit = (c->sl_bitmap[fl] >> sl) & 1;
            const TlsfBlock* it = c->heads[fl][sl];
            TLSF_CHECK(sl_bit == (it != &c->null_block), "second-level bit disagrees with its list");
            const TlsfBlock* back = &c->null_block;
            for (; it != &c->null_block; it = it->next_free) {
                u32 f, s;
                mapping_insert(block_size(it), &f, &s);
                TLSF_CHECK(block_is_free(it), "used block on a free list");
                TLSF_CHECK(f == fl && s == sl, "free block on the wrong list");
                TLSF_CHECK(it->prev_free == back, "free list back link broken");
                back = it;
                if (++listed > free_blocks + 1) break;
            }
        }
    }
    TLSF_CHECK(listed == free_blocks, "free lists hold blocks the pool walk did not see");
    return faults;
}

// ---- Allocator column ----

static void* tlsf_slot_alloc(void* user, u64 size, u64 align, u32 zero) {
    return tlsf_alloc((TlsfHeap*)user, size, align, zero);
}
static void* tlsf_slot_realloc(void* user, void* old, u64 size, u32 zero) {
    return tlsf_realloc((TlsfHeap*)user, old, size, zero);
}
static void tlsf_slot_reset(void*) {}
static void tlsf_slot_destroy(void* user) {
    tlsf_destroy((TlsfHeap*)user);
}
static void tlsf_slot_free(void* user, void* p) {
    tlsf_free((TlsfHeap*)user, p);
}
static u64 tlsf_slot_reserved(void* user) {
    return tlsf_reg_reserved(user);
}
static u64 tlsf_slot_used(void* user) {
    return ((TlsfHeap*)user)->committed;
}
static u64 tlsf_slot_remaining(void* user) {
    const TlsfHeap* h = (const TlsfHeap*)user;
    if (!h->reserved) return ~0ull;
    return h->committed >= h->reserved ? 0 : h->reserved - h->committed;
}

void tlsf_allocator(Allocator* out, TlsfHeap* heap) {
    out->alloc = tlsf_slot_alloc;
    out->realloc = tlsf_slot_realloc;
    out->reset = tlsf_slot_reset;
    out->destroy = tlsf_slot_destroy;
    out->free = tlsf_slot_free;
    out->reserved = tlsf_slot_reserved;
    out->used = tlsf_slot_used;
    out->remaining = tlsf_slot_remaining;
    out->user = heap;
}
