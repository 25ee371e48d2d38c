// ecs_internal.h: helpers shared by the entity component system's sources and nobody else: the
// atomic views of words that lanes share, the calling lane's slot and role, a named arena, and
// growth of world-allocated arrays.
// Callers: src/engine/ecs/*.cpp only.
// Threads: the atomic helpers are the only way a word shared by lanes is read or written.
// Never: locks; allocates outside the allocator it is handed.
#pragma once

#include <atomic>
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "lib/lane_barrier.h"
#include "lib/thread_context.h"

// Words that lanes share are plain fields (they are also plain records) read and written through
// std::atomic_ref: an acquire load pairs with the release store that published the value.
template <typename T>
static inline T ecs_load(const T& word) {
    return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_acquire);
}
template <typename T>
static inline T ecs_load_relaxed(const T& word) {
    return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_relaxed);
}
template <typename T>
static inline void ecs_store(T& word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_release);
}
template <typename T>
static inline void ecs_store_relaxed(T& word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}
template <typename T, typename V>
static inline T ecs_fetch_add(T& word, V value) {
    return std::atomic_ref<T>(word).fetch_add((T)value, std::memory_order_acq_rel);
}
template <typename T, typename V>
static inline T ecs_exchange(T& word, V value) {
    return std::atomic_ref<T>(word).exchange((T)value, std::memory_order_acq_rel);
}

// The calling lane's global slot (0 without a thread context): the index into per-lane arrays.
static inline u32 ecs_lane_slot(void) {
    ThreadContext* ctx = tctx_current();
    return ctx ? ctx->slot : 0;
}
// Lane 0 of the current scope does the structural work; a thread without a context is alone.
static inline bool ecs_is_main_lane(void) {
    ThreadContext* ctx = tctx_current();
    return !ctx || ctx->lane == 0;
}
static inline void ecs_sync(const char* file, u32 line) {
    ThreadContext* ctx = tctx_current();
    if (ctx) lane_sync(ctx, file, line);
}
#define ECS_SYNC() ecs_sync(__FILE__, __LINE__)

static inline void* ecs_alloc(Allocator* a, u64 size, u64 align, u32 zero) {
    return a->alloc(a->user, size, align, zero);
}
static inline void* ecs_world_alloc(EcsWorld* world, u64 size, u64 align = 16) {
    return world->allocator.alloc(world->allocator.user, size, align, 1);
}

// The alignment a component's elements are stored at: its own when that is a power of two above
// `least`, else `least`; info may be null.
static inline u64 ecs_component_align(const EcsComponentInfo* info, u64 least) {
    u64 align = info ? info->align : 0;
    return align > least && !(align & (align - 1)) ? align : least;
}

// Grows *array (count used, *capacity slots of `size` bytes) to hold at least `need`, doubling
// from `first`; the old block is left to the allocator.
static inline void ecs_array_grow(Allocator* a, void** array, u64 size, u32 count, u32* capacity, u32 need, u32 first) {
    if (need <= *capacity) return;
    u32 cap = *capacity ? *capacity : first;
    while (cap < need) cap *= 2;
    void* fresh = ecs_alloc(a, size * cap, 16, 1);
    if (*array && count) memcpy(fresh, *array, size * count);
    *array = fresh;
    *capacity = cap;
}

Arena* ecs_arena_create(u64 reserve, u64 commit_step, const char* name);

// World set-up steps owned by the other sources.
void ecs_tables_init(EcsWorld* world);
void ecs_tables_destroy_storage(EcsWorld* world);
void ecs_cmd_buffers_create(EcsWorld* world, u64 reserve, u64 commit, u64 index_reserve);
void ecs_cmd_buffers_destroy(EcsWorld* world);
void ecs_registry_init(EcsWorld* world);
// Mutations record commands instead of applying (inside a deferred region or a flush). Inline:
// every immediate create, destroy, add and set asks first.
static inline bool ecs_deferred_here(const EcsWorld* world) {
    return ecs_load_relaxed(world->deferred) != 0;
}
// The flush records its world as the one the console commands act on.
void ecs_last_world_set(EcsWorld* world);

// What a deferred set block keeps: copies of the caller's arrays in the lane's buffer arena.
struct EcsSetBlockCopy {
    EcsEntity* entities;
    u32 count;
    u64* ids;
    void** data;
    u32 column_count;
};

struct EcsApplyPlan;
struct EcsCommand;
// The plan group of (source table, components in order), trying `last` first; with `add`, a new
// group when missing and there is room. -1 when none.
i32 ecs_apply_group_find(EcsApplyPlan* plan, i32 last, EcsTable* source, const EcsCommand* commands, const u64* ids,
                         i32 count, bool add);
