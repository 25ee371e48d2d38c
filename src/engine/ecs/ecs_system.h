// ecs_system.h: how code walks and changes a world from many lanes. Queries select tables by up to
// 16 terms and hand out raw column pointers a table at a time (tracked queries keep their matches
// as tables appear; ecs_foreach splits each table across the lanes running the loop; change ticks
// tell what changed since a query last looked). Deferred regions (ecs_begin/ecs_end) record every
// mutation in the calling lane's command buffer and apply them in lane order at the end, merging
// one entity's adds and sets into one move. Set blocks and spawn blocks write many entities column
// by column; spawn blocks are applied in parallel over the lanes before any command.
// Callers: game systems and engine code that own a world; the scheduler (later) runs bodies here.
// Threads: ecs_begin, ecs_end and ecs_apply_spawns are lane-synced (every lane of the scope calls
// them with equal arguments). Recording touches only the calling lane's buffer (plus atomics and
// the index lock for spawn ids). Application runs on the main lane while the others wait.
// Building, tracking and matching queries run on one lane at a time; iteration only reads.
// Errors: refused input logs one ERROR line in "ecs" naming the operation and does nothing;
// `break` out of an ecs_foreach body, more than 16 terms and unregistered block columns assert.
// Never: applies another lane's commands out of lane order, or reads another lane's queue.
#pragma once

#include "engine/ecs/ecs_table.h"

#define ECS_QUERY_MAX_TERMS 16

// ---- Queries ----

enum EcsAccess {
    ECS_ACCESS_DEFAULT = 0,
    ECS_ACCESS_IN = 1,
    ECS_ACCESS_OUT = 2,
    ECS_ACCESS_INOUT = 3,
    ECS_ACCESS_NONE = 4,
    ECS_ACCESS_EXTERN_IN = 5,
    ECS_ACCESS_EXTERN_OUT = 6,
    ECS_ACCESS_EXTERN_INOUT = 7,
};

enum EcsOp {
    ECS_OP_AND = 0,
    ECS_OP_NOT = 1,
    ECS_OP_OPTIONAL = 2,
    ECS_OP_OR = 3,
};

enum EcsTermKind {
    ECS_TERM_COMPONENT = 0,
    ECS_TERM_RESOURCE = 1,
    ECS_TERM_ARRAY = 2,
};

struct EcsQueryTerm {
    u32 size;
    u32 align;
    const char* name;
    u16 access;
    u16 op;
    u32 kind;
};

struct EcsResolvedTerm {
    u32 id;
    u32 zero;
    u16 op;
    u16 access;
    i8 column;
    u8 or_run;
    u8 resource;
    u8 spare;
};
static_assert(sizeof(EcsResolvedTerm) == 16, "EcsResolvedTerm layout");

struct EcsQuery {
    EcsWorld* world;
    EcsResolvedTerm terms[ECS_QUERY_MAX_TERMS];
    i32 term_count;
    i32 column_count;
    u64 required_mask;
    u32 read_mask;
    u32 write_mask;
    EcsQueryMatch* first_match;
    EcsQueryMatch* last_match;
    i32 match_count;
    i32 tracked;
};

struct EcsQueryMatch {
    EcsTable* table;
    i16 columns[ECS_QUERY_MAX_TERMS];
    u32 present_mask;
    u64* seen_ticks;  // the table's ticks as last seen
    i32 seen_capacity;
    EcsQueryMatch* next;
};

struct EcsIter {
    EcsWorld* world;
    EcsQuery* query;
    EcsTable* table;
    u32 first_row;
    i32 row_count;
    u32 row_base;
    EcsEntity* entities;
    i16 columns[ECS_QUERY_MAX_TERMS];
    u32 present_mask;
    f32 dt;
    EcsTableNode* node_cursor;
    EcsQueryMatch* match_cursor;
    void* resources[8];
    i32 resource_count;
    u8 lane;
    u8 lane_count;
    u32 ran_once;
    u32 step;
};

// Zero-initialised static storage, one per ecs_foreach call site.
struct EcsForeachQuery {
    EcsQuery query;
    u32 world_id;
    u32 lock;
    u64 component_ids[ECS_QUERY_MAX_TERMS];
    u32 resource_ids[ECS_QUERY_MAX_TERMS];
    i16 term_columns[ECS_QUERY_MAX_TERMS];
    u32 resources_only;
};

struct EcsForeachArray {
    i32 count;
    i32 begin;
    i32 total;
    i32 ran;
};

void ecs_query_resolve_terms(EcsWorld* world, const EcsQueryTerm* terms, i32 count, EcsResolvedTerm* out);
void ecs_query_init(EcsQuery* query, EcsWorld* world, const EcsQueryTerm* terms, i32 count);
void ecs_query_init_resolved(EcsQuery* query, EcsWorld* world, const EcsResolvedTerm* resolved, i32 count);
void ecs_query_track(EcsQuery* query);
void ecs_query_match_table(EcsQuery* query, EcsTable* table);
i32 ecs_query_rematch(EcsQuery* query);
EcsQueryMatch* ecs_query_unmatch_table(EcsQuery* query, EcsTable* table);
i32 ecs_query_table_matches(const EcsQuery* query, const EcsTable* table, i16* columns_out, u32* mask_out);
i32 ecs_query_driver_term(const EcsQuery* query);
u64 ecs_query_count(EcsQuery* query);
EcsEntity ecs_query_get_singleton_entity(EcsQuery* query);
void* ecs_query_get_singleton(EcsQuery* query, u64 component);
i32 ecs_query_tracked_index(const EcsWorld* world, const EcsQuery* query);
// Takes a tracked query out of its world's list and gives its matches to the world's free list.
void ecs_query_untrack(EcsQuery* query);

void ecs_query_iter(EcsIter* iter, EcsQuery* query);
i32 ecs_query_next(EcsIter* iter);
void* ecs_iter_column(const EcsIter* iter, i32 column);
void ecs_iter_modified(EcsIter* iter, i32 column);
u64 ecs_iter_table_id(const EcsIter* iter);
u64 ecs_iter_lane_slice(EcsIter* iter);
i32 ecs_iter_table_changed(const EcsIter* iter);
i32 ecs_iter_column_changed(const EcsIter* iter, i32 column);

void ecs_foreach_query_get(EcsWorld* world, EcsForeachQuery* cache, const EcsQueryTerm* terms, i32 count);
void ecs_foreach_begin(EcsIter* iter, EcsWorld* world, EcsForeachQuery* cache, const EcsQueryTerm* terms, i32 count);
i32 ecs_foreach(EcsIter* iter, EcsForeachQuery* cache, u32 ok, u32 whole_tables);
void ecs_foreach_array_init(EcsForeachArray* state, i32 n);
i32 ecs_foreach_array(EcsForeachArray* state, u32 ok, u32 whole_range);

// Every lane of the scope runs the loop; each gets its own slice of every matched table (the whole
// table with ECS_FOREACH_TABLES). `break` out of the body asserts: leave with return or goto.
#define ECS_FOREACH_EX(world, it, terms, count, whole)                                        \
    static EcsForeachQuery it##_site;                                                        \
    EcsIter it;                                                                              \
    ecs_foreach_begin(&it, (world), &it##_site, (terms), (count));                           \
    for (u32 it##_ok = 1; ecs_foreach(&it, &it##_site, it##_ok, (whole));)                   \
        for (it##_ok = 0; !it##_ok; it##_ok = 1)
#define ECS_FOREACH(world, it, terms, count) ECS_FOREACH_EX(world, it, terms, count, 0)
#define ECS_FOREACH_TABLES(world, it, terms, count) ECS_FOREACH_EX(world, it, terms, count, 1)
#define ECS_FOREACH_ARRAY(state, n, whole)                                                   \
    EcsForeachArray state;                                                                   \
    ecs_foreach_array_init(&state, (n));                                                     \
    for (u32 state##_ok = 1; ecs_foreach_array(&state, state##_ok, (whole));)                \
        for (state##_ok = 0; !state##_ok; state##_ok = 1)

// Change detection.
i32 ecs_query_changed(const EcsQuery* query);
i32 ecs_query_table_changed(const EcsQuery* query, const EcsQueryMatch* match);
void ecs_query_sync(EcsQuery* query);
void ecs_iter_sync(EcsIter* iter);
i32 ecs_query_table_sync_to(EcsQueryMatch* match, u64 tick);
u32 ecs_iter_changed_mask(const EcsIter* iter, u64* seen, u64 ignore_tick);
void ecs_iter_mark_written_deferred(EcsWorld* world, EcsQueryMatch* match, u32 column_mask);
void ecs_apply_written_marks(EcsWorld* world);
u64 ecs_tick_next(EcsWorld* world);
void ecs_tick_refresh(EcsWorld* world);

// Small helpers.
u64 ecs_component_id_cached(EcsWorld* world, u64* cache, u32 size, u32 align, const char* name);
EcsResolvedTerm ecs_term_with(u32 id, u16 access);
EcsResolvedTerm ecs_term_resource(u32 resource_id, u16 access);
EcsResolvedTerm ecs_term_not(u32 id);
EcsResolvedTerm ecs_term_optional(u32 id);
EcsResolvedTerm ecs_term_or(u32 id, u8 run_length);
bool ecs_term_is_extern(const EcsQueryTerm* term);
bool ecs_resolved_term_is_extern(const EcsResolvedTerm* term);
bool ecs_access_reads(u32 access);
bool ecs_access_writes(u32 access);

// ---- Deferred commands ----

enum EcsCommandKind {
    ECS_CMD_CREATE = 0,
    ECS_CMD_ADD = 1,
    ECS_CMD_REMOVE = 2,
    ECS_CMD_DESTROY = 3,
    ECS_CMD_SET = 4,
    ECS_CMD_SET_BLOCK = 5,
    ECS_CMD_CALL = 6,
};

struct EcsCommand {
    u32 kind;
    EcsEntity entity;
    u64 component;
    void* payload;  // in the lane's buffer arena
    u32 payload_len;
};

#define ECS_CMD_PAGE 4096u
#define ECS_CMD_NONE 0xFFFFFFFFu

struct EcsWrittenMark {
    EcsQueryMatch* match;
    u32 mask;
};

struct EcsCommandBuffer {
    u32 cmd_page_capacity;
    u32 cmd_page_count;
    EcsCommand** cmd_pages;
    Allocator* cmd_page_allocator;
    u32 cmd_count;
    u32 spawn_capacity;
    u32 spawn_count;
    EcsSpawnRecord* spawns;
    Allocator* spawn_allocator;
    u64* index_slots;  // {u32 stamp, u32 position}
    u32 index_size;
    u32 index_used;
    i32 stamp;
    Arena* index_arena;
    Allocator index_allocator;
    Arena* arena;
    Allocator allocator;
    u32 active;
    const char* saved_label;
    EcsWrittenMark* marks;
    u32 mark_count;
    u32 mark_capacity;
    Allocator* mark_allocator;
};

typedef void EcsDeferFn(EcsWorld* world, void* data);

struct EcsApplyGroup {
    EcsTable* source;
    const EcsCommand* commands;  // a run's commands (component order), or null for a set block
    const u64* ids;              // a set block's components
    i32 component_count;
    i32 entity_count;
    i32 used;
};

#define ECS_APPLY_MAX_GROUPS 64

struct EcsApplyPlan {
    EcsApplyGroup groups[ECS_APPLY_MAX_GROUPS];
    i32 group_count;
    i32* run_groups;  // per add/set run in application order, -1 for none
    i32 run_count;
    i32 run_cursor;
};

u32 ecs_cmd_push(EcsCommandBuffer* buffer, const EcsCommand* command);
void ecs_cmd_index_put(EcsCommandBuffer* buffer, EcsEntity entity, u64 component, u32 position);
u32 ecs_cmd_index_find(const EcsCommandBuffer* buffer, EcsEntity entity, u64 component);
u32 ecs_cmd_record(EcsWorld* world, u32 kind, EcsEntity entity, u64 component, const void* data, u32 len);
EcsCommand* ecs_cmd_at(const EcsCommandBuffer* buffer, u32 position);
const EcsCommand* ecs_cmd_view(const EcsCommandBuffer* buffer, u32 position, u32 n, Arena* scratch);
void ecs_cmd_buffer_reset(EcsCommandBuffer* buffer);
EcsCommandBuffer* ecs_cmd_buffer_current(EcsWorld* world);
Allocator* ecs_cmd_allocator(EcsWorld* world);
void ecs_defer_call(EcsWorld* world, EcsDeferFn* fn, const void* data, u32 len);
// The calling lane's latest command for (entity, component), or null.
const EcsCommand* ecs_cmd_latest(EcsWorld* world, EcsEntity entity, u64 component);

void ecs_begin(EcsWorld* world);
void ecs_end(EcsWorld* world);
void ecs_apply_commands(EcsWorld* world);
void ecs_apply_entity_commands(EcsWorld* world, const EcsCommand* commands, u32 n, i32 hint);
EcsApplyPlan* ecs_apply_plan(EcsWorld* world, Arena* scratch);

// ---- Set blocks and spawn blocks ----

struct EcsSetBlockColumn {
    u64 component;
    const void* data;  // `count` elements in entity order
};

struct EcsSetBlock {
    const EcsEntity* entities;
    u32 count;
    const EcsSetBlockColumn* columns;
    u32 column_count;
};

// Writes `count` elements for block rows [first, first + count) at `destination`.
typedef void EcsSpawnFillFn(void* user, void* destination, const void* data, u32 first, u32 count,
                            const EcsEntity* ids);

struct EcsSpawnColumn {
    u64 component;
    const void* data;
    u32 broadcast;  // non-zero: `data` is one element for every row
    EcsSpawnFillFn* fill;
    void* fill_user;
};

struct EcsSpawnBlock {
    const EcsEntity* ids;  // caller-chosen ids, or null
    EcsEntity* ids_out;
    u32 count;
    const EcsSpawnColumn* columns;
    u32 column_count;
};

struct EcsSpawnRecord {
    EcsEntity* ids;
    u32 count;
    EcsSpawnColumn* columns;
    u32 column_count;
    u32 given_ids;  // the ids were chosen by the caller
    EcsTable* table;
    i16* column_map;
    i32 dense_start;
    u32 first_row;
    u32 refused;  // found unfit when prepared: nothing of it is written
};

void ecs_set_block(EcsWorld* world, const EcsSetBlock* block);
// Returns 1 when the block was taken (spawned, or recorded in deferred mode), 0 when refused.
i32 ecs_spawn_block(EcsWorld* world, const EcsSpawnBlock* block);
void ecs_apply_set_block(EcsWorld* world, const EcsEntity* entities, u32 n, const u64* ids, void* const* data,
                         u32 m, EcsApplyPlan* plan);
void ecs_spawn_prepare(EcsWorld* world, EcsSpawnRecord* record, Allocator* scratch);
void ecs_spawn_fill(EcsWorld* world, EcsSpawnRecord* record, u32 first, u32 end);
u64 ecs_table_commit_pending(EcsTable* table);
u32 ecs_apply_spawns(EcsWorld* world);
