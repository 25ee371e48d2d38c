// mem_audit.cpp: spans and pads, audited arena headers, region tracking and leak reports.
#include "lib/mem_audit.h"

#include <string.h>

#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Any fixed value serves; it only has to be the same everywhere.
#define MEM_AUDIT_CHECK_MASK 0x5A17C0DEu
// Both table sizes must be powers of two, because the probes wrap with a mask of size - 1.
#define MEM_AUDIT_REGIONS 256u
#define MEM_AUDIT_EXTENTS 512u

// One entry of the process-wide region table. Identity 0 marks a free slot, so a region's own
// identity must not be 0. Once set, shared stays set until the entry is erased.
struct MemAuditRegion {
    u64 identity;
    u64 owner;
    u32 shared;
    u32 no_redzone;
};

// The furthest offset that this thread has released in a region. Bytes below it may hold the fill;
// bytes beyond it were never painted, so they are not checked.
struct MemAuditExtent {
    u64 identity;
    u64 extent;
};

struct MemAuditLeakSite {
    const char* file;
    u32 line;
    u64 blocks;
    u64 bytes;
};

// Per-thread state, so none of it needs a lock. A leak report is built up here over several calls,
// which must therefore all come from one thread.
struct MemAuditThread {
    // Set while a message is being logged. The arena and released-memory checks return early on
    // it, so logging that itself allocates cannot set off further reports.
    u32 reporting;
    u32 keep_going;
    u64 findings;
    MemAuditExtent extents[MEM_AUDIT_EXTENTS];
    const char* leak_name;
    u64 leaked_blocks;
    u64 leaked_bytes;
    u64 ungrouped;
    u32 site_count;
    MemAuditLeakSite sites[QV_MEM_AUDIT_LEAK_SITES];
};

static MemAuditRegion g_regions[MEM_AUDIT_REGIONS];
static u64 g_findings;  // any thread adds to it: atomic
static u32 g_exact_note_done;
static thread_local MemAuditThread t_audit;

// The address of a thread-local stands for the thread: unique among live threads.
static u64 this_thread(void) {
    return (u64)(uintptr_t)&t_audit;
}

// The tables use only the low bits of the hash. The shifts and the multiplication bring the upper
// bits down into them, so identities that differ only high up still spread out.
static u64 region_hash(u64 x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return x;
}

#define AUDIT_REPORT(pattern, ...)                                                      \
    do {                                                                                \
        t_audit.reporting = 1;                                                          \
        os_log(OS_LOG_WARN, "lib", pattern, FMT_ARGS(__VA_ARGS__), __FILE__, __LINE__); \
        t_audit.reporting = 0;                                                          \
    } while (0)

void mem_audit_count_finding(void) {
    // Relaxed order is enough, as the total is a plain tally and no other data is published
    // through it.
    __atomic_fetch_add(&g_findings, 1ull, __ATOMIC_RELAXED);
    t_audit.findings++;
}

u64 mem_audit_findings(u64* thread) {
    if (thread) *thread = t_audit.findings;
    return __atomic_load_n(&g_findings, __ATOMIC_RELAXED);
}

void mem_audit_set_continue(i32 flag) {
    t_audit.keep_going = flag ? 1 : 0;
}
i32 mem_audit_continue(void) {
    return (i32)t_audit.keep_going;
}

// The written length of a pad or redzone: the position of its last byte that is not the fill, plus 1.
static u64 written_past(const u8* pad, u64 n) {
    // Scanning from the end finds the furthest damage, not the number of bytes changed: if only
    // bytes 0 and 5 differ, the result is 6. A write that happens to store the fill value cannot
    // be seen.
    for (u64 i = n; i-- > 0;)
        if (pad[i] != QV_MEM_AUDIT_FILL) return i + 1;
    return 0;
}

// ---- Spans ----

static MemAuditSpanSet* spans_make(void* block, u64 size, const char* name, Allocator* allocator) {
    // count, max_capacity and owns_scope are not assigned in this function, so the set relies on
    // this memory arriving zeroed.
    MemAuditSpanSet* set = (MemAuditSpanSet*)allocator->alloc(allocator->user, sizeof(MemAuditSpanSet), 16, 1);
    if (!set) return nullptr;
    set->base = (u8*)block;
    set->size = size;
    set->name = name ? name : "block";
    set->allocator = *allocator;
    // Tables grow and sort buffers are made through growth, while the set itself is released
    // through allocator. Both start out the same.
    set->growth = *allocator;
    set->capacity = 64;
    set->spans = (MemAuditSpan*)allocator->alloc(allocator->user, 64 * sizeof(MemAuditSpan), 16, 1);
    return set;
}

MemAuditSpanSet* mem_audit_spans_create(void* block, u64 size, const char* name, Allocator* allocator) {
    if (!block || !size || !allocator) return nullptr;
    return spans_make(block, size, name, allocator);
}

MemAuditSpanSet* mem_audit_spans_create_temp(void* block, u64 size, const char* name) {
    Arena* arena = temp_arena_get(nullptr);
    // The scope opens before the set is allocated, so that ending it gives back the set and its
    // spans. For the same reason the early return has to close it.
    TempScope scope = temp_scope_begin(arena);
    if (!block || !size) {
        temp_scope_end(scope);
        return nullptr;
    }
    Allocator a;
    arena_allocator(&a, arena);
    MemAuditSpanSet* set = spans_make(block, size, name, &a);
    set->scope = scope;
    set->owns_scope = 1;
    return set;
}

void mem_audit_spans_destroy(MemAuditSpanSet* set) {
    if (!set) return;
    // What is needed later is copied out first, because the set lives in memory that is about to
    // be freed. The scope ends last, since the frees still refer to blocks inside it.
    Allocator a = set->allocator;
    TempScope scope = set->scope;
    u32 owns = set->owns_scope;
    a.free(a.user, set->spans);
    a.free(a.user, set);
    if (owns) temp_scope_end(scope);
}

void mem_audit_span_add(MemAuditSpanSet* set, u64 offset, u64 size, i32 tag, const char* file, u32 line) {
    if (!set) return;
    if (set->count == set->capacity) {
        // Capacity doubles, so 64 becomes 128; with max_capacity at 100 it becomes 100, and the
        // 101st span is dropped. A dropped span leaves count as it was.
        u64 cap = set->capacity ? set->capacity : 8;
        while (cap < (u64)set->count + 1) cap *= 2;
        if (set->max_capacity && cap > set->max_capacity) cap = set->max_capacity;
        if (cap <= set->count) return;  // at the maximum: the span is not tracked
        MemAuditSpan* grown =
            (MemAuditSpan*)set->growth.realloc(set->growth.user, set->spans, cap * sizeof(MemAuditSpan), 1);
        if (!grown) return;
        set->spans = grown;
        set->capacity = (u32)cap;
    }
    set->spans[set->count++] = MemAuditSpan{offset, size, tag, file, line};
}

i32 mem_audit_check_write(MemAuditSpanSet* set, u32 span, u64 offset, u64 bytes, const char* file, u32 line) {
    if (!set) return 1;
    // A span index that was never recorded is a finding of its own, since there are no bounds to
    // compare with.
    if (span >= set->count) {
        AUDIT_REPORT("mem audit: % write names span % of only % (%:%)", set->name, span, set->count, file, line);
        mem_audit_count_finding();
        return 0;
    }
    const MemAuditSpan* s = &set->spans[span];
    // Differences, not sums: a size near 2^64 must not wrap its end back into the span.
    if (offset >= s->offset && bytes <= s->size && offset - s->offset <= s->size - bytes) return 1;
    AUDIT_REPORT("mem audit: % write of % bytes at % is outside span % [%, %) (%:%)", set->name, bytes, offset, span,
                 s->offset, s->offset + s->size, file, line);
    mem_audit_count_finding();
    return 0;
}

struct SpanOrder {
    u64 start;
    u64 end;
    u64 reach;  // the furthest end of this span and the ones sorted before it
    u32 index;
};

static bool span_before(const SpanOrder& a, const SpanOrder& b) {
    return a.start < b.start || (a.start == b.start && a.end < b.end);
}

// Restores the heap order below root, with the latest span on top, by swapping root with its later
// child until neither child sorts after it. Both subtrees must already be heaps.
static void sift_down(SpanOrder* v, u32 root, u32 n) {
    for (;;) {
        u32 child = 2 * root + 1;
        if (child >= n) return;
        if (child + 1 < n && span_before(v[child], v[child + 1])) child++;
        if (!span_before(v[root], v[child])) return;
        SpanOrder t = v[root];
        v[root] = v[child];
        v[child] = t;
        root = child;
    }
}

// The non-empty spans (with public_only, those with pads: the public tag) sorted by start then end,
// in memory from the set's allocator. Null when there are none.
static SpanOrder* sorted_spans(MemAuditSpanSet* set, u32 public_only, u32* out_count) {
    *out_count = 0;
    // Null is returned only for an empty set. When the filter drops every span, the count is 0 but
    // the buffer exists, so callers must decide by the pointer whether to free it.
    if (!set->count) return nullptr;
    SpanOrder* v = (SpanOrder*)set->growth.alloc(set->growth.user, (u64)set->count * sizeof(SpanOrder), 16, 0);
    u32 n = 0;
    for (u32 i = 0; i < set->count; i++) {
        const MemAuditSpan* s = &set->spans[i];
        if ((!public_only || s->tag == QV_MEM_AUDIT_TAG_PUBLIC) && s->size > 0)
            v[n++] = SpanOrder{s->offset, s->offset + s->size, 0, i};
    }
    // This is a heap sort in place: the first loop builds the heap, the second moves the latest
    // remaining span to the end each time. It needs no memory beyond v.
    for (u32 i = n / 2; i-- > 0;) sift_down(v, i, n);
    for (u32 end = n; end-- > 1;) {
        SpanOrder t = v[0];
        v[0] = v[end];
        v[end] = t;
        sift_down(v, 0, end);
    }
    // The running maximum lets one lookup tell whether any earlier span covers a position. Spans
    // [0, 100) and [10, 20) both get a reach of 100, so the second is known to end inside the
    // first.
    for (u32 i = 0; i < n; i++) v[i].reach = i && v[i - 1].reach > v[i].end ? v[i - 1].reach : v[i].end;
    *out_count = n;
    return v;
}

// Index of the first sorted span starting at or after `at`.
static u32 first_at_or_after(const SpanOrder* v, u32 n, u64 at) {
    // Binary search over sorted starts; the result is n when all spans start before `at`. The
    // entry just before the result is the last one that starts earlier, and its reach speaks for
    // all of them.
    u32 lo = 0, hi = n;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (v[mid].start < at)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void mem_audit_paint_pads(MemAuditContext* ctx) {
    if (!ctx || !ctx->enabled || !ctx->set) return;
    MemAuditSpanSet* set = ctx->set;
    u32 n = 0;
    // All spans take part, not just public ones, because a pad must not overwrite private data
    // either.
    SpanOrder* v = sorted_spans(set, 0, &n);
    for (u32 i = 0; i < set->count; i++) {
        u64 end = set->spans[i].offset + set->spans[i].size;
        // The pad is cut off at the end of the block. If the next span starts within it, the pad
        // is cut again at that start, and adjoining spans get none.
        u64 stop = end + QV_MEM_AUDIT_PAD < ctx->size ? end + QV_MEM_AUDIT_PAD : ctx->size;
        // A pad never covers the bytes of a span that follows closely, nor of one that started
        // earlier and reaches past this end (an enclosing span): those are data.
        u32 next = first_at_or_after(v, n, end);
        if (next > 0 && v[next - 1].reach > end) continue;
        if (next < n && v[next].start < stop) stop = v[next].start;
        if (stop > end) memset(ctx->base + end, QV_MEM_AUDIT_FILL, stop - end);
    }
    if (v) set->growth.free(set->growth.user, v);
}

// Looks for damage in pads that mem_audit_paint_pads filled earlier; without that painting,
// ordinary contents would count as damage. The result is the number of damaged pads, and each one
// is also counted as a finding.
u32 mem_audit_check_pads(MemAuditSpanSet* set, MemAuditStats* stats) {
    MemAuditStats st = {};
    if (!set) {
        if (stats) *stats = st;
        return 0;
    }
    u32 n = 0, m = 0;
    SpanOrder* v = sorted_spans(set, 1, &n);
    SpanOrder* all = sorted_spans(set, 0, &m);  // private spans are data as well
    st.spans = n;
    for (u32 k = 0; k < n; k++) {
        // Equal starts are sorted by end, so the last of them is the longest, and only its end can
        // be followed by a pad.
        if (k + 1 < n && v[k + 1].start == v[k].start) continue;  // only the last span of a start
        // Only whole pads are examined. One that the block's end cut short is passed over and does
        // not count as skipped.
        if (v[k].end + QV_MEM_AUDIT_PAD > set->size) continue;
        // The pad is another span's data when a span starting before this end reaches past it
        // (enclosing or overlapping this one), or when one starts within the pad.
        u32 next = first_at_or_after(all, m, v[k].end);
        // next is at least 1 here: span k is not empty, so it starts before its own end and is
        // itself in `all`.
        if (all[next - 1].reach > v[k].end || (next < m && all[next].start < v[k].end + QV_MEM_AUDIT_PAD)) {
            st.skipped++;
            continue;
        }
        st.examined++;
        // The pad is read from the end of the span, so the result is how far the write ran over.
        u64 written = written_past(set->base + v[k].end, QV_MEM_AUDIT_PAD);
        if (!written) continue;
        st.damaged++;
        const MemAuditSpan* s = &set->spans[v[k].index];
        if (s->file)
            AUDIT_REPORT("mem audit: % span % wrote % bytes past its end (%:%)", set->name, v[k].index, written,
                         s->file, s->line);
        else
            AUDIT_REPORT("mem audit: % span % wrote % bytes past its end", set->name, v[k].index, written);
        mem_audit_count_finding();
    }
    if (all) set->growth.free(set->growth.user, all);
    if (v) set->growth.free(set->growth.user, v);
    if (stats) *stats = st;
    return st.damaged;
}

u32 mem_audit_check(MemAuditContext* ctx, MemAuditStats* stats) {
    // A disabled context is never painted, so examining its pads would report their normal
    // contents. It gets the span count and zeros instead.
    if (ctx && ctx->enabled) return mem_audit_check_pads(ctx->set, stats);
    MemAuditStats st = {};
    st.spans = ctx && ctx->set ? ctx->set->count : 0;
    if (stats) *stats = st;
    return 0;
}

// ---- Audited arena allocations ----

struct MemAuditHeader {
    u32 check;
    u32 size;
    u32 prev_offset;
    u32 line;
    const char* file;
};
static_assert(sizeof(MemAuditHeader) == QV_MEM_AUDIT_HEADER_SIZE, "audit header is 24 bytes before the pointer");

static MemAuditHeader read_header(const void* p) {
    MemAuditHeader h;
    // Copying the bytes makes the read valid whatever the alignment of p.
    memcpy(&h, (const u8*)p - QV_MEM_AUDIT_HEADER_SIZE, sizeof h);
    return h;
}

// The caller must have reserved QV_MEM_AUDIT_HEADER_SIZE bytes before p and QV_MEM_AUDIT_REDZONE
// bytes after p + size, as both are written here. prev_offset links to the allocation made before
// this one, which is how mem_audit_check_arena walks back.
void mem_audit_header_write(void* p, u32 size, u32 prev_offset, const char* file, u32 line) {
    MemAuditHeader h = {size ^ MEM_AUDIT_CHECK_MASK, size, prev_offset, line, file};
    memcpy((u8*)p - QV_MEM_AUDIT_HEADER_SIZE, &h, sizeof h);
    memset((u8*)p + size, QV_MEM_AUDIT_FILL, QV_MEM_AUDIT_REDZONE);
}

u32 mem_audit_header_size(const void* p) {
    MemAuditHeader h = read_header(p);
    // A result of 0 means either that the header does not match its check or that the allocation
    // has size 0.
    return (h.check ^ MEM_AUDIT_CHECK_MASK) == h.size ? h.size : 0;
}

void mem_audit_header_resize(void* p, u32 size) {
    MemAuditHeader h = read_header(p);
    if ((h.check ^ MEM_AUDIT_CHECK_MASK) != h.size) return;
    // Rewriting the header moves the redzone to the new end and keeps the link and the original
    // call site. Without it, the next check would look for the fill at the old end.
    mem_audit_header_write(p, size, h.prev_offset, h.file, h.line);
}

u32 mem_audit_check_arena(u64 region, u8* buffer, u64 newest_offset, u64 stop_offset, const char* name,
                          MemAuditStats* stats) {
    MemAuditStats st = {};
    // Regions that are shared or marked as having no redzones are left alone, because the walk
    // depends on each allocation carrying a header. The statistics are then all zero.
    if (!t_audit.reporting && !mem_audit_region_flagged(region, 1)) {
        u64 off = newest_offset;
        while (off > stop_offset) {
            const u8* p = buffer + off;
            MemAuditHeader h = read_header(p);
            if ((h.check ^ MEM_AUDIT_CHECK_MASK) != h.size) {
                st.skipped = 1;  // broken chain: older allocations cannot be found
                break;
            }
            st.examined++;
            // The redzone starts where the recorded size ends, so the size must have passed its
            // check before it is used here.
            u64 written = written_past(p + h.size, QV_MEM_AUDIT_REDZONE);
            if (written) {
                st.damaged++;
                const char* who = name ? name : "arena";
                if (h.file)
                    AUDIT_REPORT("mem audit: % wrote % bytes past a % byte allocation from %:%", who, written, h.size,
                                 h.file, h.line);
                else
                    AUDIT_REPORT("mem audit: % wrote % bytes past a % byte allocation", who, written, h.size);
                mem_audit_count_finding();
            }
            // Offsets must fall strictly, so a bad link cannot make the walk go round for ever.
            // With offsets 480 and 240 and a stop at 64, both are examined, and a link of 64 or
            // less ends the walk.
            if (h.prev_offset >= off || h.prev_offset <= stop_offset) break;
            off = h.prev_offset;
        }
    }
    if (stats) *stats = st;
    return st.damaged;
}

void mem_audit_exact_arena_note(u64 size) {
    // The note is information, not damage, so it does not add to the findings.
    if (t_audit.reporting || g_exact_note_done) return;
    g_exact_note_done = 1;
    AUDIT_REPORT(
        "mem audit: an arena of % bytes is sized exactly for its contents, so it carries no redzones; its allocations "
        "are checked on reuse only. (reported once)",
        size);
}

// ---- Regions ----

// Empties a slot of a linear-probed table (identity 0 = free) by backward shift: each later entry
// of the run whose home lies cyclically at or before the hole moves into it, so every entry stays
// reachable from its home without crossing a free slot. `count` is a power of two.
template <typename Slot>
static void probe_erase(Slot* table, u32 count, u32 hole) {
    u32 mask = count - 1;
    for (u32 j = (hole + 1) & mask; table[j].identity; j = (j + 1) & mask) {
        u32 home = (u32)(region_hash(table[j].identity) & mask);
        // Distance from home to j versus from the hole to j: the entry may move when its home is no
        // nearer to j than the hole is.
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            table[hole] = table[j];
            hole = j;
        }
    }
    table[hole] = Slot{};
}

// The slot holding the region, else the first free slot on its probe path, else null (table full).
static MemAuditRegion* region_slot(u64 region) {
    u64 h = region_hash(region);
    for (u32 i = 0; i < MEM_AUDIT_REGIONS; i++) {
        MemAuditRegion* r = &g_regions[(h + i) & (MEM_AUDIT_REGIONS - 1)];
        // Stopping at the first free slot is correct only because probe_erase closes its gaps.
        // Callers must look at identity to tell a found region from a free slot.
        if (r->identity == region || r->identity == 0) return r;
    }
    return nullptr;
}

// The first thread to claim a region owns it. A claim from any other thread marks it shared for
// good, and from then on even the owner gets 0. A full table also gives 0, so the region goes
// unaudited.
i32 mem_audit_region_claim(u64 region) {
    MemAuditRegion* r = region_slot(region);
    if (!r) return 0;
    if (r->identity == 0) {
        r->identity = region;
        r->owner = this_thread();
    }
    if (r->owner != this_thread()) {
        r->shared = 1;
        return 0;
    }
    return !r->shared;
}

// Unlike a claim, this never adds an entry, and it still returns 1 to the owner after another
// thread has made the region shared. A call from another thread sets the shared mark as a side
// effect.
i32 mem_audit_region_owned(u64 region) {
    MemAuditRegion* r = region_slot(region);
    if (!r || r->identity == 0) return 0;
    if (r->owner != this_thread()) {
        r->shared = 1;
        return 0;
    }
    return 1;
}

void mem_audit_region_mark(u64 region) {
    MemAuditRegion* r = region_slot(region);
    if (!r) return;
    if (r->identity == 0) {
        r->identity = region;
        r->owner = this_thread();
    }
    // Only the redzone mark changes for a known region: its owner stays, and its released memory
    // can still be checked.
    r->no_redzone = 1;
}

void mem_audit_region_share(u64 region) {
    MemAuditRegion* r = region_slot(region);
    if (!r) return;
    r->identity = region;
    // No thread has identity 0, since a thread is known by an address, so every later claim fails
    // and the region stays shared.
    r->owner = 0;
    r->shared = 1;
    r->no_redzone = 1;
}

i32 mem_audit_region_flagged(u64 region, i32 or_no_redzone) {
    MemAuditRegion* r = region_slot(region);
    if (!r || r->identity == 0) return 0;
    return r->shared || (or_no_redzone && r->no_redzone);
}

// Same probing as region_slot, but in the calling thread's own table. Null means that the region
// is absent when add is false, or that the table is full.
static MemAuditExtent* extent_slot(u64 region, bool add) {
    u64 h = region_hash(region);
    for (u32 i = 0; i < MEM_AUDIT_EXTENTS; i++) {
        MemAuditExtent* e = &t_audit.extents[(h + i) & (MEM_AUDIT_EXTENTS - 1)];
        if (e->identity == region) return e;
        if (e->identity == 0) {
            if (!add) return nullptr;
            e->identity = region;
            e->extent = 0;
            return e;
        }
    }
    return nullptr;
}

void mem_audit_released(u64 region, void* memory, u64 bytes, u64 extent) {
    // Only memory that this thread alone uses is painted, since another thread might still be
    // working in a shared region.
    if (!mem_audit_region_claim(region)) return;
    MemAuditExtent* e = extent_slot(region, true);
    // Without an entry to record the extent, a later check could not tell how far the fill
    // reaches, so nothing is painted.
    if (!e) return;
    // The extent only grows: a smaller release after a larger one leaves the further fill in
    // place, still to be checked.
    if (extent > e->extent) e->extent = extent;
    if (memory && bytes) memset(memory, QV_MEM_AUDIT_FILL, bytes);
}

void mem_audit_check_released(u64 region, u64 start_offset, const void* memory, u64 bytes, const char* name) {
    // While a message is being logged the check is skipped, so an allocation made for the log
    // cannot report in turn.
    if (!memory || !bytes || t_audit.reporting) return;
    MemAuditRegion* r = region_slot(region);
    if (!r) return;
    if (r->identity == 0) {
        r->identity = region;
        r->owner = this_thread();
    }
    if (r->shared || r->owner != this_thread()) return;
    MemAuditExtent* e = extent_slot(region, true);
    if (!e || e->extent <= start_offset) return;
    // Only the part below the recorded extent was painted. With an extent of 4096, a start of 4000
    // and 256 bytes asked for, 96 bytes are checked.
    u64 n = e->extent - start_offset < bytes ? e->extent - start_offset : bytes;
    const u8* p = (const u8*)memory;
    for (u64 i = 0; i < n; i++) {
        // Zero is accepted as well as the fill, so a stray write of zeros goes unnoticed.
        if (p[i] == QV_MEM_AUDIT_FILL || p[i] == 0) continue;
        AUDIT_REPORT("mem audit: % released memory at % was written through (byte % of %, value %)",
                     name ? name : "arena", memory, i, n, p[i]);
        mem_audit_count_finding();
        // One finding per call is enough. The thread's continue flag decides whether the caller
        // carries on or the process panics.
        if (t_audit.keep_going) return;
        QV_PANIC("mem audit: write through a released pointer");
    }
}

void mem_audit_region_forget(u64 region) {
    MemAuditExtent* e = extent_slot(region, false);
    // The extent table belongs to the calling thread, so only its own entry is erased, while the
    // region entry below goes for all threads.
    if (e) probe_erase(t_audit.extents, MEM_AUDIT_EXTENTS, (u32)(e - t_audit.extents));
    MemAuditRegion* r = region_slot(region);
    // region_slot may return a free slot, so the identity is compared before anything is erased.
    if (r && r->identity == region) probe_erase(g_regions, MEM_AUDIT_REGIONS, (u32)(r - g_regions));
}

// ---- Leaks ----

void mem_audit_leak_begin(const char* name) {
    t_audit.leak_name = name ? name : "allocator";
    t_audit.leaked_blocks = 0;
    t_audit.leaked_bytes = 0;
    t_audit.ungrouped = 0;
    t_audit.site_count = 0;
}

void mem_audit_leak_add(u64 bytes, const char* file, u32 line) {
    t_audit.leaked_blocks++;
    t_audit.leaked_bytes += bytes;
    for (u32 i = 0; i < t_audit.site_count; i++) {
        MemAuditLeakSite* s = &t_audit.sites[i];
        // Sites are matched by the file pointer, not by its text, so the same name held at two
        // addresses gives two sites.
        if (s->file == file && s->line == line) {
            s->blocks++;
            s->bytes += bytes;
            return;
        }
    }
    if (t_audit.site_count < QV_MEM_AUDIT_LEAK_SITES) {
        t_audit.sites[t_audit.site_count++] = MemAuditLeakSite{file, line, 1, bytes};
        return;
    }
    // The site table is full: the block is still in the totals above, but only this counter shows
    // that it has no site of its own.
    t_audit.ungrouped++;
}

u32 mem_audit_leak_report(void) {
    MemAuditThread* t = &t_audit;
    if (!t->leaked_blocks) return 0;
    // Set by hand rather than through AUDIT_REPORT because it has to cover all the log calls of
    // this report.
    t->reporting = 1;
    const char* name = t->leak_name ? t->leak_name : "allocator";
    os_log(OS_LOG_WARN, "lib", "mem audit: % leaked % block(s), % bytes, at % site(s)",
           FMT_ARGS(name, t->leaked_blocks, t->leaked_bytes, t->site_count), __FILE__, __LINE__);
    // Largest first, each site once: selection over the (at most 128) sites.
    bool listed[QV_MEM_AUDIT_LEAK_SITES] = {};
    for (u32 k = 0; k < t->site_count; k++) {
        // The site limit serves as "none chosen yet", being one past the last index. The
        // comparison is strict, so of two sites with equal bytes the one recorded first is listed
        // first.
        u32 best = QV_MEM_AUDIT_LEAK_SITES;
        for (u32 i = 0; i < t->site_count; i++)
            if (!listed[i] && (best == QV_MEM_AUDIT_LEAK_SITES || t->sites[i].bytes > t->sites[best].bytes)) best = i;
        listed[best] = true;
        const MemAuditLeakSite* s = &t->sites[best];
        if (s->file)
            os_log(OS_LOG_WARN, "lib", "  %:% -- % block(s), % bytes", FMT_ARGS(s->file, s->line, s->blocks, s->bytes),
                   __FILE__, __LINE__);
        else
            os_log(OS_LOG_WARN, "lib", "  <no call site> -- % block(s), % bytes", FMT_ARGS(s->blocks, s->bytes),
                   __FILE__, __LINE__);
    }
    if (t->ungrouped)
        os_log(OS_LOG_WARN, "lib", "  (% further block(s) not grouped: more than % distinct sites)",
               FMT_ARGS(t->ungrouped, QV_MEM_AUDIT_LEAK_SITES), __FILE__, __LINE__);
    t->reporting = 0;
    // The whole report counts as one finding, however many blocks leaked.
    mem_audit_count_finding();
    return (u32)t->leaked_blocks;
}
