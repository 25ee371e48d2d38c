// memory.h: the engine's memory vocabulary. Arenas (one reservation, committed in steps, rewound
// wholesale), temporary scopes over them, the Allocator interface every subsystem passes around,
// the process-wide allocator registry that memory statistics read, and ChunkList bump allocation
// over any Allocator.
// Callers: nearly everything above the platform layer; the platform layer for its own scratch.
// Threads: an Arena, a ChunkList and an Allocator over an arena belong to one thread at a time;
// the registry and LockedAllocator may be used from any thread.
// Never: frees single arena allocations, returns null from arena_push (running out is fatal),
// or calls the operating system except through os_memory.h.
#pragma once

#include "lib/base.h"
#include "os/os_memory.h"

// Bytes the Arena header occupies at the front of a caller's buffer; a reserved arena rounds this
// up to a page so that its buffer is page-aligned.
#define QV_ARENA_HEADER_SIZE 96u

struct Arena {
    u8* buffer;        // first usable byte
    u64 reserved;      // bytes of address space for the buffer, header excluded
    u64 committed;     // bytes of the buffer that are committed; == reserved for a fixed arena
    u64 last_offset;   // start of the most recent allocation, so it can grow in place
    u64 pos;           // first free byte; the arena's "used" figure
    u64 commit_step;   // commit granule, a multiple of the page size; 0 for a fixed arena
    u32 owns_memory;   // 1: the arena reserved its memory and releases it on destroy
    const char* file;  // creation site, null for arenas made without one
    const char* name;  // display name ("ui: weave"), not copied; must outlive the arena
    u32 line;
    u32 registered;  // 1 once entered in the allocator registry
    u32 registry_row;
};
static_assert(sizeof(Arena) <= QV_ARENA_HEADER_SIZE, "Arena header must fit its reserved bytes");

// A saved arena position; ending the scope rewinds the arena to it. Scopes on one arena end in
// the reverse order of their begins.
struct TempScope {
    Arena* arena;
    u64 pos;
    u64 last_offset;
};

// Reserved arena: reserves QV_ARENA_HEADER_SIZE (rounded to a page) + reserve bytes, commits in
// steps of commit_step (0 means 64 KiB; rounded up to whole pages). A failed reservation is fatal;
// a failed first commit logs and returns null.
Arena* arena_create(u64 reserve, u64 commit_step, const char* file, u32 line);
Arena* arena_create_raw(u64 reserve, u64 commit_step);
// Fixed arena laid over a caller's buffer (header at its start); null when size <= 96.
Arena* arena_from_buffer(void* buffer, u64 size, const char* file, u32 line);
Arena* arena_from_buffer_raw(void* buffer, u64 size);
// Arena over address space the caller reserved and partly committed; the caller keeps ownership.
Arena* arena_from_reservation(void* base, u64 reserved, u64 committed, u64 commit_step, const char* file, u32 line);
Arena* arena_from_reservation_raw(void* base, u64 reserved, u64 committed, u64 commit_step);

#define ARENA_CREATE(reserve, step) arena_create((reserve), (step), __FILE__, __LINE__)

// Bump allocation; align is a power of two. Never null: running out asserts.
void* arena_push(Arena* arena, u64 size, u64 align, u32 zero);
// Grows or shrinks the most recent allocation in place, else copies to a new one. Null only when
// p is not below the arena's position.
void* arena_realloc(Arena* arena, void* p, u64 size, u32 zero);
void arena_reset(Arena* arena);
// Gives committed pages back down to max(pos, one step); never automatic.
void arena_decommit(Arena* arena);
// Leaves the registry and releases an owned reservation (the record lives inside it).
void arena_destroy(Arena* arena);
u64 arena_reserved(const Arena* arena);
u64 arena_remaining(const Arena* arena);
void arena_set_name(Arena* arena, const char* name);
void arena_register(Arena* arena);

#define arena_push_type(arena, T) ((T*)arena_push((arena), sizeof(T), alignof(T), 1))
#define arena_push_array(arena, T, n) ((T*)arena_push((arena), sizeof(T) * (u64)(n), alignof(T), 1))

TempScope temp_scope_begin(Arena* arena);
void temp_scope_end(TempScope scope);

// ---- Allocator interface ----

typedef void* AllocatorAllocFn(void* user, u64 size, u64 align, u32 zero);
typedef void* AllocatorReallocFn(void* user, void* old, u64 size, u32 zero);
typedef void AllocatorResetFn(void* user);
typedef void AllocatorDestroyFn(void* user);
typedef void AllocatorFreeFn(void* user, void* p);
typedef u64 AllocatorSizeFn(void* user);

// Eight operations then the implementation's record. alloc, realloc and free are always set and
// called without a test; the others may be null. A plain value: copy it freely.
struct Allocator {
    AllocatorAllocFn* alloc;
    AllocatorReallocFn* realloc;
    AllocatorResetFn* reset;
    AllocatorDestroyFn* destroy;
    AllocatorFreeFn* free;
    AllocatorSizeFn* reserved;
    AllocatorSizeFn* used;
    AllocatorSizeFn* remaining;  // all ones means no limit
    void* user;
};

// Serialises another allocator behind a mutex. alloc, realloc, reset, free and remaining take the
// lock; destroy, reserved and used are forwarded without it.
struct LockedAllocator {
    Allocator inner;
    OsMutex mutex;
};

// Fill an Allocator in place; the TLSF heap's counterpart lives with the heap.
void arena_allocator(Allocator* out, Arena* arena);
// The same arena, but an alloc or realloc past what the arena has left gives null instead of the
// fatal assertion, for scratch whose size comes from data (a callback then refuses the data).
void arena_bounded_allocator(Allocator* out, Arena* arena);
void locked_allocator(Allocator* out, LockedAllocator* locked);
// The arena behind an allocator made by arena_allocator, else null (also for a null allocator).
Arena* allocator_arena(const Allocator* allocator);

// The custom-memory callbacks handed to zstd and the zip reader; opaque is an Allocator*.
void* allocator_zstd_alloc(void* opaque, size_t size);
void allocator_zstd_free(void* opaque, void* p);

// ---- Allocator registry ----

#define QV_ALLOC_REGISTRY_ROWS 4096u
#define QV_ALLOC_REGISTRY_NONE 0xFFFFFFFFu

typedef u64 AllocRegistryGetter(const void* object);

struct AllocRegistryEntry {
    const char* file;
    const char* name;  // may be null
    u32 line;
    const char* kind;               // "arena" or "tlsf"
    AllocRegistryGetter* reserved;  // null marks a free row
    AllocRegistryGetter* committed;
    AllocRegistryGetter* used;
    const void* object;
};

struct AllocRegistryRow {
    const char* file;
    const char* name;
    u32 line;
    const char* kind;
    u64 reserved;
    u64 committed;
    u64 used;
};

struct AllocRegistrySnapshot {
    u32 count;
    AllocRegistryRow rows[QV_ALLOC_REGISTRY_ROWS];
};

// Returns the row, or QV_ALLOC_REGISTRY_NONE when all rows are live. Free rows are reused lowest
// first.
u32 alloc_registry_add(const AllocRegistryEntry* entry);
void alloc_registry_remove(u32 row);
void alloc_registry_set_name(u32 row, const void* object, const char* name);
// Fills the one process-wide snapshot buffer (overwritten by the next call: one reader at a time).
const AllocRegistrySnapshot* alloc_registry_snapshot(void);

// ---- ChunkList: bump allocation in chunks over any Allocator ----

struct ChunkListEntry {
    u8* memory;
    u32 used;
    u32 capacity;
};

struct ChunkList {
    ChunkListEntry* chunks;
    u32 count;
    u32 capacity;
    u32 chunk_size;
    Allocator allocator;
};

void chunk_list_init(ChunkList* list, u32 chunk_size, Allocator allocator);
void* chunk_list_push(ChunkList* list, u64 size, u64 align);
bool chunk_list_fits(const ChunkList* list, u64 size, u64 align);
void chunk_list_reserve(ChunkList* list, u32 chunk_count);
// Frees every chunk and the chunk array; the list is left empty and may be reused.
void chunk_list_free(ChunkList* list);
// Appends other's chunks to list in order; other keeps its (now empty) array.
void chunk_list_take(ChunkList* list, ChunkList* other);
