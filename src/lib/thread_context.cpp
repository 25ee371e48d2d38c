// Thread contexts, the slot table and the temporary-arena choice.
#include "lib/thread_context.h"

#include <string.h>

#include "os/os_assert.h"

static thread_local ThreadContext* t_context;
static thread_local Arena* t_temp_arena;
alignas(64) static thread_local u8 t_temp_block[QV_THREAD_TEMP_BLOCK_SIZE];

static ThreadContext* g_slots[QV_MAX_LANES];

ThreadContext* tctx_create(ThreadContext* ctx, u8 lane, u32 lane_count, LaneBarrier* barrier, LaneShared* shared,
                           u64 temp_reserve, u64 commit_step) {
    QV_ASSERTF(lane_count != 0 && lane_count <= QV_MAX_LANES && lane < lane_count,
               "tctx_create: lane % of % (QV_MAX_LANES %)", lane, lane_count, QV_MAX_LANES);
    memset(ctx, 0, sizeof(ThreadContext));
    ctx->lane = lane;
    ctx->slot = lane;
    ctx->lanes = (u8)lane_count;
    ctx->total = (u8)lane_count;
    ctx->barrier = barrier;
    ctx->shared = shared;
    // Each arena carries its own line so memory statistics list the two apart.
    ctx->temp[0] = arena_create(temp_reserve, commit_step, __FILE__, __LINE__);
    ctx->temp[1] = arena_create(temp_reserve, commit_step, __FILE__, __LINE__);
    return ctx;
}

void tctx_set(ThreadContext* ctx) {
    t_context = ctx;
    if (!ctx) return;
    QV_ASSERTF(ctx->slot < QV_MAX_LANES, "slot % is past QV_MAX_LANES (%)", ctx->slot, QV_MAX_LANES);
    g_slots[ctx->slot] = ctx;
}

ThreadContext* tctx_current(void) {
    return t_context;
}

ThreadContext* tctx_at(u32 slot) {
    QV_ASSERTF(slot < QV_MAX_LANES, "tctx_at: slot % is past QV_MAX_LANES (%)", slot, QV_MAX_LANES);
    return g_slots[slot];
}

bool is_main_thread(void) {
    return t_context && t_context->slot == 0;
}

u8 lane_count(void) {
    QV_ASSERT(t_context);
    return t_context->lanes;
}

u8 lane_total(void) {
    return t_context ? t_context->total : 1;
}

Arena* thread_temp_arena(void) {
    if (!t_temp_arena) t_temp_arena = arena_from_buffer_raw(t_temp_block, sizeof(t_temp_block));
    return t_temp_arena;
}

Arena* temp_arena_get(Arena* conflict) {
    ThreadContext* ctx = t_context;
    if (!ctx) return thread_temp_arena();
    return (conflict && conflict == ctx->temp[0]) ? ctx->temp[1] : ctx->temp[0];
}

Allocator* temp_allocator_get(Allocator* out, Arena* conflict) {
    arena_allocator(out, temp_arena_get(conflict));
    return out;
}

TempAllocScope* temp_alloc_scope_begin(TempAllocScope* out, Arena* conflict) {
    Arena* arena = temp_arena_get(conflict);
    out->arena = arena;
    out->pos = arena->pos;
    out->last_offset = arena->last_offset;
    arena_allocator(&out->allocator, arena);
    return out;
}

void temp_alloc_scope_end(TempAllocScope* scope) {
    scope->arena->pos = scope->pos;
    scope->arena->last_offset = scope->last_offset;
}

void tctx_reset_temp_arenas(void) {
    if (ThreadContext* ctx = t_context) {
        for (Arena* a : ctx->temp) {
            if (!a) continue;
            arena_register(a);
            a->pos = 0;
            a->last_offset = 0;
        }
    }
    if (Arena* own = t_temp_arena) {
        own->pos = 0;
        own->last_offset = 0;
    }
}
