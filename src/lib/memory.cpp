// Arenas, temporary scopes, the arena and locked allocators, the allocator registry and ChunkList.
#include "lib/memory.h"

#include <string.h>

#include <atomic>

#include "lib/mem_audit.h"
#include "os/os_assert.h"
#include "os/os_log.h"

static u64 round_up(u64 x, u64 align) {
    QV_ASSERT(is_power_of_two(align));
    return align_up_pow2(x, align);
}

static u64 min_u64(u64 a, u64 b) {
    return a < b ? a : b;
}

// A commit step is whole pages, not always a power of two (three pages is one).
static u64 round_up_to_step(u64 x, u64 step) {
    return (x + step - 1) / step * step;
}

// Bytes in front of a reserved arena's buffer: the header rounded up to a page, so that buffers
// are page-aligned.
static u64 arena_header_size(void) {
    return round_up(QV_ARENA_HEADER_SIZE, os_page_size());
}

static u64 arena_step_from(u64 step) {
    u64 page = os_page_size();
    if (step < page) step = page;
    return round_up(step, page);
}

#if QV_MEM_AUDIT
// Audit builds: every arena is a region of the audit, named by its address. An allocation carries
// a 24-byte header before it and a 32-byte redzone after it; the headers chain each allocation to
// the previous one through last_offset, so a rewind can walk what it gives back. Memory given back
// is filled, and handing it out again checks that nobody wrote through a stale pointer meanwhile.
static u64 audit_region(const Arena* a) {
    return (u64)(uintptr_t)a;
}

// A new arena at an address that an old one used must not inherit its released extent.
static Arena* audit_fresh(Arena* a) {
    if (a) mem_audit_region_forget(audit_region(a));
    return a;
}

// Checks the redzones of the allocations above stop, then fills [stop, pos) as released.
static void audit_release(Arena* a, u64 stop) {
    if (a->pos <= stop) return;
    u64 region = audit_region(a);
    mem_audit_check_arena(region, a->buffer, a->last_offset, stop, a->name, nullptr);
    mem_audit_released(region, a->buffer + stop, a->pos - stop, a->pos);
}

// Bytes about to be handed out again must still hold the fill (or zero, after a decommit).
static void audit_reuse(Arena* a, u64 from, u64 to) {
    if (to > from) mem_audit_check_released(audit_region(a), from, a->buffer + from, to - from, a->name);
}

// Whether allocations of this arena carry headers: not when it is used by several threads, nor
// once it proved too small for them.
static bool audit_redzones(Arena* a) {
    u64 region = audit_region(a);
    return mem_audit_region_claim(region) && !mem_audit_region_flagged(region, 1);
}
#else
static inline Arena* audit_fresh(Arena* a) {
    return a;
}
#endif

// ---- Creation ----

Arena* arena_create_raw(u64 reserve, u64 commit_step) {
    u64 header = arena_header_size();
    u64 total = header + reserve;
    void* base = total >= reserve ? os_reserve(total) : nullptr;
    if (!base) QV_PANIC("arena create failed to reserve % (commit %)", total, commit_step);

    u64 step = arena_step_from(commit_step ? commit_step : QV_KB(64));
    u64 initial = min_u64(round_up(step + header, os_page_size()), total);
    if (!os_commit(base, initial)) {
        QV_LOG_ERROR("lib", "arena create failed to commit initial memory. commit size % reserve size %", step,
                     reserve);
        os_free(base, total);
        return nullptr;
    }
    Arena* a = (Arena*)base;
    memset(a, 0, sizeof(Arena));
    a->buffer = (u8*)base + header;
    a->reserved = reserve;
    a->committed = initial - header;
    a->commit_step = step;
    a->owns_memory = 1;
    return audit_fresh(a);
}

Arena* arena_create(u64 reserve, u64 commit_step, const char* file, u32 line) {
    Arena* a = arena_create_raw(reserve, commit_step);
    if (a) {
        a->file = file;
        a->line = line;
    }
    return a;
}

Arena* arena_from_buffer_raw(void* buffer, u64 size) {
    if (!buffer || size <= QV_ARENA_HEADER_SIZE) return nullptr;
    Arena* a = (Arena*)buffer;
    memset(a, 0, sizeof(Arena));
    a->buffer = (u8*)buffer + QV_ARENA_HEADER_SIZE;
    a->reserved = size - QV_ARENA_HEADER_SIZE;
    a->committed = a->reserved;
    return audit_fresh(a);
}

Arena* arena_from_buffer(void* buffer, u64 size, const char* file, u32 line) {
    Arena* a = arena_from_buffer_raw(buffer, size);
    if (a) {
        a->file = file;
        a->line = line;
    }
    return a;
}

Arena* arena_from_reservation_raw(void* base, u64 reserved, u64 committed, u64 commit_step) {
    u64 header = arena_header_size();
    if (!base || header >= reserved || header >= committed) return nullptr;
    Arena* a = (Arena*)base;
    memset(a, 0, sizeof(Arena));
    a->buffer = (u8*)base + header;
    a->reserved = reserved - header;
    a->committed = committed - header;
    a->commit_step = commit_step ? arena_step_from(commit_step) : 0;
    return audit_fresh(a);
}

Arena* arena_from_reservation(void* base, u64 reserved, u64 committed, u64 commit_step, const char* file, u32 line) {
    Arena* a = arena_from_reservation_raw(base, reserved, committed, commit_step);
    if (a) {
        a->file = file;
        a->line = line;
    }
    return a;
}

// ---- Use ----

// The position and the commit are the owner thread's; the allocation registry's snapshot reads
// them from any thread as figures, so the owner stores them as relaxed atomics.
static inline void arena_set_pos(Arena* a, u64 pos) {
    __atomic_store_n(&a->pos, pos, __ATOMIC_RELAXED);
}

// Commits the buffer up to end rounded to a whole step (at most the reservation). False for a
// fixed arena, past the reservation, or when the system refuses.
static bool arena_commit_to(Arena* a, u64 end) {
    if (a->commit_step == 0 || end > a->reserved) return false;
    u64 target = min_u64(round_up_to_step(end, a->commit_step), a->reserved);
    if (!os_commit(a->buffer + a->committed, target - a->committed)) return false;
    __atomic_store_n(&a->committed, target, __ATOMIC_RELAXED);
    return true;
}

[[noreturn]] static void arena_out_of_memory(const Arena* a, u64 size) {
    QV_PANIC("arena '%' (created at %:%) out of memory. request %, remaining %, reserved %", a->name ? a->name : "?",
             a->file ? a->file : "?", a->line, size, a->reserved - a->pos, a->reserved);
}

#if QV_MEM_AUDIT
// The audited layout of a push: header, aligned user bytes (at least mem_audit_min_size, so that
// an intact header never holds 0), redzone. Null leaves the push to the plain layout: a size or
// offset the 32-bit header cannot hold, or an arena too small for redzones (noted once, then plain
// for good).
static void* audit_push(Arena* a, u64 size, u64 align, u32 zero) {
    uintptr_t start = (uintptr_t)a->buffer;
    u64 offset = (u64)(((start + a->pos + QV_MEM_AUDIT_HEADER_SIZE + align - 1) & ~(uintptr_t)(align - 1)) - start);
    if (size > 0xFFFFFFFFu || offset > 0xFFFFFFFFu) return nullptr;
    if (size < mem_audit_min_size) size = mem_audit_min_size;
    u64 end = offset + size + QV_MEM_AUDIT_REDZONE;
    if (end > a->reserved || (a->commit_step == 0 && end > a->committed)) {
        mem_audit_region_mark(audit_region(a));
        mem_audit_exact_arena_note(a->reserved);
        return nullptr;
    }
    if (end > a->committed && !arena_commit_to(a, end)) arena_out_of_memory(a, size);
    audit_reuse(a, a->pos, end);
    u8* p = a->buffer + offset;
    if (zero) memset(p, 0, size);
    mem_audit_header_write(p, (u32)size, (u32)a->last_offset, nullptr, 0);
    a->last_offset = offset;
    arena_set_pos(a, end);
    return p;
}
#endif

void* arena_push(Arena* a, u64 size, u64 align, u32 zero) {
    arena_register(a);
    QV_ASSERT(a->buffer);
    QV_ASSERT(a->reserved);
    QV_ASSERT(is_power_of_two(align));
    // The address is aligned, not the offset: fixed arenas sit 96 bytes into a caller's buffer.
    uintptr_t start = (uintptr_t)a->buffer;
    u64 offset = (u64)(((start + a->pos + align - 1) & ~(uintptr_t)(align - 1)) - start);
    if (offset > a->reserved || size > a->reserved - offset) arena_out_of_memory(a, size);
    u64 end = offset + size;
    if (end > a->committed && !arena_commit_to(a, end)) arena_out_of_memory(a, size);
#if QV_MEM_AUDIT
    if (audit_redzones(a)) {
        void* p = audit_push(a, size, align, zero);
        if (p) return p;
    }
    audit_reuse(a, a->pos, end);
#endif
    if (zero) memset(a->buffer + a->pos, 0, end - a->pos);
    a->last_offset = offset;
    arena_set_pos(a, end);
    return a->buffer + offset;
}

#if QV_MEM_AUDIT
// Realloc of an audited allocation: the header knows its size, the redzone moves with its end,
// and bytes a shrink gives back are filled as released. Null when p carries no intact header.
static void* audit_realloc(Arena* a, void* p, u64 off, u64 size, u32 zero) {
    u32 old_size = mem_audit_header_size(p);
    if (!old_size || size > 0xFFFFFFFFu) return nullptr;
    u64 copy = min_u64(size, old_size);
    if (size < mem_audit_min_size) size = mem_audit_min_size;
    if (off == a->last_offset && size <= a->reserved - off && a->reserved - off - size >= QV_MEM_AUDIT_REDZONE) {
        u64 end = off + size + QV_MEM_AUDIT_REDZONE;
        if (end <= a->committed || arena_commit_to(a, end)) {
            audit_reuse(a, a->pos, end);
            if (zero && size > old_size) memset((u8*)p + old_size, 0, size - old_size);
            u64 old_pos = a->pos;
            mem_audit_header_resize(p, (u32)size);
            arena_set_pos(a, end);
            if (old_pos > end) mem_audit_released(audit_region(a), a->buffer + end, old_pos - end, old_pos);
            return p;
        }
    }
    void* q = arena_push(a, size, 16, zero);
    memcpy(q, p, copy);
    return q;
}
#endif

void* arena_realloc(Arena* a, void* p, u64 size, u32 zero) {
    if (!p) return arena_push(a, size, 16, zero);
    u64 off = (u64)((uintptr_t)p - (uintptr_t)a->buffer);
    if (off >= a->pos) return nullptr;
#if QV_MEM_AUDIT
    if (off >= QV_MEM_AUDIT_HEADER_SIZE && audit_redzones(a)) {
        void* q = audit_realloc(a, p, off, size, zero);
        if (q) return q;
    }
#endif
    if (off == a->last_offset && size <= a->reserved - off) {
        u64 end = off + size;
        if (end <= a->committed || arena_commit_to(a, end)) {
#if QV_MEM_AUDIT
            audit_reuse(a, a->pos, end);
            if (a->pos > end) mem_audit_released(audit_region(a), a->buffer + end, a->pos - end, a->pos);
#endif
            if (zero && end > a->pos) memset(a->buffer + a->pos, 0, end - a->pos);
            arena_set_pos(a, end);
            return p;
        }
    }
    u64 old_size = a->pos - off;
    void* q = arena_push(a, size, 16, zero);
    memcpy(q, p, min_u64(size, old_size));
    return q;
}

void arena_reset(Arena* a) {
    arena_register(a);
#if QV_MEM_AUDIT
    audit_release(a, 0);
#endif
    arena_set_pos(a, 0);
    a->last_offset = 0;
}

void arena_decommit(Arena* a) {
    if (!a->buffer || a->commit_step == 0) return;
    u64 keep = a->pos > a->commit_step ? a->pos : a->commit_step;
    keep = min_u64(round_up_to_step(keep, a->commit_step), a->reserved);
    if (keep < a->committed) {
        os_decommit(a->buffer + keep, a->committed - keep);
        __atomic_store_n(&a->committed, keep, __ATOMIC_RELAXED);
    }
}

void arena_destroy(Arena* a) {
    if (!a) return;
    if (a->registered) alloc_registry_remove(a->registry_row);
#if QV_MEM_AUDIT
    mem_audit_check_arena(audit_region(a), a->buffer, a->last_offset, 0, a->name, nullptr);
    mem_audit_region_forget(audit_region(a));
#endif
    // The record lives inside its own reservation: nothing may touch it after the release.
    if (a->owns_memory) os_free(a, (u64)(a->buffer - (u8*)a) + a->reserved);
}

u64 arena_reserved(const Arena* a) {
    return a->reserved;
}

u64 arena_remaining(const Arena* a) {
    return a->pos >= a->reserved ? 0 : a->reserved - a->pos;
}

static u64 arena_registry_reserved(const void* o) {
    return ((const Arena*)o)->reserved;
}
static u64 arena_registry_committed(const void* o) {
    return __atomic_load_n(&((const Arena*)o)->committed, __ATOMIC_RELAXED);
}
static u64 arena_registry_used(const void* o) {
    return __atomic_load_n(&((const Arena*)o)->pos, __ATOMIC_RELAXED);
}

void arena_register(Arena* a) {
    if (!a->file || a->registered) return;
    AllocRegistryEntry e = {};
    e.file = a->file;
    e.name = a->name;
    e.line = a->line;
    e.kind = "arena";
    e.reserved = arena_registry_reserved;
    e.committed = arena_registry_committed;
    e.used = arena_registry_used;
    e.object = a;
    a->registry_row = alloc_registry_add(&e);  // may be QV_ALLOC_REGISTRY_NONE: then never listed
    a->registered = 1;
}

void arena_set_name(Arena* a, const char* name) {
    a->name = name;
    if (a->registered) alloc_registry_set_name(a->registry_row, a, name);
}

TempScope temp_scope_begin(Arena* arena) {
    return TempScope{arena, arena->pos, arena->last_offset};
}

void temp_scope_end(TempScope scope) {
#if QV_MEM_AUDIT
    audit_release(scope.arena, scope.pos);
#endif
    arena_set_pos(scope.arena, scope.pos);
    scope.arena->last_offset = scope.last_offset;
}

// ---- Allocator over an arena ----

static void* arena_slot_alloc(void* user, u64 size, u64 align, u32 zero) {
    return arena_push((Arena*)user, size, align, zero);
}
static void* arena_slot_realloc(void* user, void* old, u64 size, u32 zero) {
    return arena_realloc((Arena*)user, old, size, zero);
}
static void arena_slot_reset(void* user) {
    arena_reset((Arena*)user);
}
static void arena_slot_destroy(void* user) {
    arena_destroy((Arena*)user);
}
static void arena_slot_free(void*, void*) {}
static u64 arena_slot_reserved(void* user) {
    return ((Arena*)user)->reserved;
}
static u64 arena_slot_used(void* user) {
    return ((Arena*)user)->pos;
}
static u64 arena_slot_remaining(void* user) {
    return ((Arena*)user)->reserved - ((Arena*)user)->pos;
}

void arena_allocator(Allocator* out, Arena* arena) {
    *out = Allocator{arena_slot_alloc,   arena_slot_realloc,   arena_slot_reset,
                     arena_slot_destroy, arena_slot_free,      arena_slot_reserved,
                     arena_slot_used,    arena_slot_remaining, arena};
}

// Room for size bytes at any alignment up to 16 (realloc copies at 16); the audited layout falls
// back to the plain one when its header and redzone do not fit, so this is all a push needs.
static bool arena_bounded_fits(Arena* a, u64 size, u64 align) {
    u64 left = arena_remaining(a);
    return size <= left && left - size >= (align > 16 ? align : 16);
}
static void* arena_bounded_alloc(void* user, u64 size, u64 align, u32 zero) {
    return arena_bounded_fits((Arena*)user, size, align) ? arena_push((Arena*)user, size, align, zero) : nullptr;
}
static void* arena_bounded_realloc(void* user, void* old, u64 size, u32 zero) {
    return arena_bounded_fits((Arena*)user, size, 16) ? arena_realloc((Arena*)user, old, size, zero) : nullptr;
}

void arena_bounded_allocator(Allocator* out, Arena* arena) {
    arena_allocator(out, arena);
    out->alloc = arena_bounded_alloc;
    out->realloc = arena_bounded_realloc;
}

Arena* allocator_arena(const Allocator* allocator) {
    if (!allocator || allocator->alloc != arena_slot_alloc) return nullptr;
    return (Arena*)allocator->user;
}

// ---- Locked allocator ----

static void* locked_slot_alloc(void* user, u64 size, u64 align, u32 zero) {
    LockedAllocator* l = (LockedAllocator*)user;
    os_mutex_lock(l->mutex);
    void* p = l->inner.alloc(l->inner.user, size, align, zero);
    os_mutex_unlock(l->mutex);
    return p;
}
static void* locked_slot_realloc(void* user, void* old, u64 size, u32 zero) {
    LockedAllocator* l = (LockedAllocator*)user;
    os_mutex_lock(l->mutex);
    void* p = l->inner.realloc(l->inner.user, old, size, zero);
    os_mutex_unlock(l->mutex);
    return p;
}
static void locked_slot_reset(void* user) {
    LockedAllocator* l = (LockedAllocator*)user;
    os_mutex_lock(l->mutex);
    if (l->inner.reset) l->inner.reset(l->inner.user);
    os_mutex_unlock(l->mutex);
}
// Destroy runs when no other thread uses the allocator, so it takes no lock.
static void locked_slot_destroy(void* user) {
    LockedAllocator* l = (LockedAllocator*)user;
    if (l->inner.destroy) l->inner.destroy(l->inner.user);
}
static void locked_slot_free(void* user, void* p) {
    LockedAllocator* l = (LockedAllocator*)user;
    os_mutex_lock(l->mutex);
    l->inner.free(l->inner.user, p);
    os_mutex_unlock(l->mutex);
}
static u64 locked_slot_reserved(void* user) {
    LockedAllocator* l = (LockedAllocator*)user;
    return l->inner.reserved ? l->inner.reserved(l->inner.user) : 0;
}
static u64 locked_slot_used(void* user) {
    LockedAllocator* l = (LockedAllocator*)user;
    return l->inner.used ? l->inner.used(l->inner.user) : 0;
}
static u64 locked_slot_remaining(void* user) {
    LockedAllocator* l = (LockedAllocator*)user;
    os_mutex_lock(l->mutex);
    u64 r = l->inner.remaining ? l->inner.remaining(l->inner.user) : 0;
    os_mutex_unlock(l->mutex);
    return r;
}

void locked_allocator(Allocator* out, LockedAllocator* locked) {
    *out = Allocator{locked_slot_alloc,   locked_slot_realloc,   locked_slot_reset,
                     locked_slot_destroy, locked_slot_free,      locked_slot_reserved,
                     locked_slot_used,    locked_slot_remaining, locked};
}

// zstd and the zip reader ask for plain bytes: 16-byte alignment, never zeroed.
void* allocator_zstd_alloc(void* opaque, size_t size) {
    Allocator* a = (Allocator*)opaque;
    return a->alloc(a->user, size, 16, 0);
}

void allocator_zstd_free(void* opaque, void* p) {
    Allocator* a = (Allocator*)opaque;
    a->free(a->user, p);
}

// ---- Allocator registry ----

static AllocRegistryEntry g_registry[QV_ALLOC_REGISTRY_ROWS];
static u32 g_registry_high;  // rows ever handed out; never decreases
static std::atomic<u32> g_registry_lock{0};
static AllocRegistrySnapshot g_registry_snapshot;

static void registry_lock(void) {
    u32 expected = 0;
    while (!g_registry_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        expected = 0;
        __builtin_ia32_pause();
    }
}

static void registry_unlock(void) {
    g_registry_lock.exchange(0, std::memory_order_release);
}

u32 alloc_registry_add(const AllocRegistryEntry* entry) {
    registry_lock();
    u32 row = QV_ALLOC_REGISTRY_NONE;
    for (u32 i = 0; i < g_registry_high; ++i) {
        if (!g_registry[i].reserved) {
            row = i;
            break;
        }
    }
    if (row == QV_ALLOC_REGISTRY_NONE && g_registry_high < QV_ALLOC_REGISTRY_ROWS) row = g_registry_high++;
    if (row != QV_ALLOC_REGISTRY_NONE) g_registry[row] = *entry;
    registry_unlock();
    return row;
}

void alloc_registry_remove(u32 row) {
    registry_lock();
    if (row < g_registry_high) memset(&g_registry[row], 0, sizeof(AllocRegistryEntry));
    registry_unlock();
}

void alloc_registry_set_name(u32 row, const void* object, const char* name) {
    registry_lock();
    if (row < g_registry_high) {
        g_registry[row].object = object;
        g_registry[row].name = name;
    }
    registry_unlock();
}

const AllocRegistrySnapshot* alloc_registry_snapshot(void) {
    registry_lock();
    u32 count = 0;
    for (u32 i = 0; i < g_registry_high; ++i) {
        const AllocRegistryEntry* e = &g_registry[i];
        if (!e->reserved) continue;
        AllocRegistryRow* r = &g_registry_snapshot.rows[count++];
        r->file = e->file;
        r->name = e->name;
        r->line = e->line;
        r->kind = e->kind;
        r->reserved = e->reserved(e->object);
        r->committed = e->committed ? e->committed(e->object) : 0;
        r->used = e->used ? e->used(e->object) : 0;
    }
    g_registry_snapshot.count = count;
    registry_unlock();
    return &g_registry_snapshot;
}

// ---- ChunkList ----

void chunk_list_init(ChunkList* list, u32 chunk_size, Allocator allocator) {
    memset(list, 0, sizeof(ChunkList));
    list->chunk_size = chunk_size;
    list->allocator = allocator;
}

// Makes room for `needed` entries: from 4, doubling.
static bool chunk_list_grow(ChunkList* list, u32 needed) {
    if (needed <= list->capacity) return true;
    u32 capacity = list->capacity ? list->capacity : 4;
    while (capacity < needed) capacity *= 2;
    Allocator* a = &list->allocator;
    void* p = a->realloc(a->user, list->chunks, (u64)capacity * sizeof(ChunkListEntry), 1);
    if (!p) return false;
    list->chunks = (ChunkListEntry*)p;
    list->capacity = capacity;
    return true;
}

static u64 chunk_offset(const ChunkListEntry* c, u64 align) {
    return align_up_pow2(c->used, align);
}

void* chunk_list_push(ChunkList* list, u64 size, u64 align) {
    QV_ASSERT(is_power_of_two(align));
    if (list->count) {
        ChunkListEntry* c = &list->chunks[list->count - 1];
        u64 offset = chunk_offset(c, align);
        if (offset + size <= c->capacity) {
            c->used = (u32)(offset + size);
            return c->memory + offset;
        }
    }
    QV_ASSERTF(size <= 0xFFFFFFF0u, "chunk_list_push: request % does not fit a chunk", size);
    u64 capacity = list->chunk_size >= size ? list->chunk_size : align_up_pow2(size, 16);
    if (!chunk_list_grow(list, list->count + 1)) return nullptr;
    // The first allocation of a chunk sits at its start, so the chunk itself takes the alignment.
    Allocator* a = &list->allocator;
    u8* memory = (u8*)a->alloc(a->user, capacity, align > 16 ? align : 16, 0);
    if (!memory) return nullptr;
    list->chunks[list->count++] = ChunkListEntry{memory, (u32)size, (u32)capacity};
    return memory;
}

bool chunk_list_fits(const ChunkList* list, u64 size, u64 align) {
    if (!list->count) return false;
    const ChunkListEntry* c = &list->chunks[list->count - 1];
    return chunk_offset(c, align) + size <= c->capacity;
}

void chunk_list_reserve(ChunkList* list, u32 chunk_count) {
    chunk_list_grow(list, chunk_count);
}

void chunk_list_free(ChunkList* list) {
    Allocator* a = &list->allocator;
    for (u32 i = 0; i < list->count; ++i) a->free(a->user, list->chunks[i].memory);
    if (list->chunks) a->free(a->user, list->chunks);
    list->chunks = nullptr;
    list->count = 0;
    list->capacity = 0;
}

void chunk_list_take(ChunkList* list, ChunkList* other) {
    if (!other->count || !chunk_list_grow(list, list->count + other->count)) return;
    memcpy(list->chunks + list->count, other->chunks, other->count * sizeof(ChunkListEntry));
    list->count += other->count;
    other->count = 0;
}
