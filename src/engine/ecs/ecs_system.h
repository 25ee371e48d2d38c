// ecs_system.h: how code walks and changes a world from many lanes. Queries select tables by up to
// 16 terms and hand out raw column pointers a table at a time (tracked queries keep their matches
// as tables appear; ecs_foreach splits each table across the lanes running the loop; change ticks
// tell what changed since a query last looked). Deferred regions (ecs_begin/ecs_end) record every
// mutation in the calling lane's command buffer and apply them in lane order at the end, merging
// one entity's adds and sets into one move. Set blocks and spawn blocks write many entities column
// by column; spawn blocks are applied in parallel over the lanes before any command.
// Systems are body functions with terms and a kind; the flush turns the queued ones into tasks of
// the world's task queue (one per lane, or one), ordered after earlier queued systems that touch
// the same components or resources, on a schedule cached by a hash of what it depends on.
// Resources are named blocks of world data that systems declare in their terms.
// Callers: game systems and engine code that own a world; the flush runs system bodies here.
// Threads: ecs_flush, ecs_flush_ex, ecs_begin, ecs_end and ecs_apply_spawns are lane-synced (every lane of the scope calls
// them with equal arguments). Recording touches only the calling lane's buffer (plus atomics and
// the index lock for spawn ids). Application runs on the main lane while the others wait.
// Building, tracking and matching queries run on one lane at a time; iteration only reads.
// Errors: refused input logs one ERROR line in "ecs" naming the operation and does nothing;
// `break` out of an ecs_foreach body, more than 16 terms and unregistered block columns assert.
// Definition, queuing and resource changes run on one lane, outside system runs. Two multi systems
// that both write one resource with access "out" are not ordered: "out" promises that each lane
// writes only its own part of it.
// Never: applies another lane's commands out of lane order, or reads another lane's queue.
#pragma once

#include "engine/ecs/ecs_table.h"

#define ECS_QUERY_MAX_TERMS 16
#define ECS_MAX_ARRAY_TERMS 8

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
    u32 table_cursor;  // an untracked query without an AND term: the next table to look at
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
    u32 active;  // regions open on this lane: nested ones join the outermost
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

// A region opened inside another joins it: its commands apply at the outermost ecs_end.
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

// ---- Resources and owned allocators ----

// Ids are index + 1; 0 is none. Names are matched by their FNV-1a 32 hash alone and not copied.
struct EcsResource {
    void* storage;  // null until allocated or bound
    u32 size;       // bytes made on first use; 0 for a declared resource
    const char* name;
    u32 name_hash;
    i32* writers;  // system indices, by declared access
    i32* readers;
    i32 writer_count;
    i32 reader_count;
    i32 writer_capacity;
    i32 reader_capacity;
};

#define ECS_RESOURCES_PER_CHUNK 32u

struct EcsAccessEntry {
    u32 resource;
    u8 access;
    u8 spare[3];
};

// The user of an owned allocator; its backing is destroyed with the world, never through it.
struct EcsOwnedAllocator {
    EcsWorld* world;
    u32 owner;
    Allocator inner;
    EcsDestroyCallback* next;
};

u32 ecs_resource_find(const EcsWorld* world, const char* name);
u32 ecs_resource_register(EcsWorld* world, u32 size, u32 align, const char* name);
u32 ecs_resource_declare(EcsWorld* world, const char* name);
u32 ecs_resource_create(EcsWorld* world, void* storage, u32 size, const char* name);
void ecs_resource_bind(EcsWorld* world, u32 id, void* pointer);
void* ecs_resource_get(EcsWorld* world, u32 id);
void* ecs_resource_ptr(const EcsWorld* world, u32 id);
EcsResource* ecs_resource_entry(const EcsWorld* world, u32 id);
EcsResource* ecs_resource_entry_unchecked(const EcsWorld* world, u32 id);
// Removes every entry of the system (bit 30 ignored) from a writer/reader pair, order kept.
void ecs_access_lists_remove(i32* writers, i32* writer_count, i32* readers, i32* reader_count, i32 system);
bool ecs_array_access_reads(const EcsAccessEntry* entry);
bool ecs_array_access_writes(const EcsAccessEntry* entry);
// A TLSF heap reserving max(reserve, the world's owned_min_reserve), audited against the running
// system's declarations while the lane audit is on.
void ecs_owned_allocator(Allocator* out, EcsWorld* world, u32 owner, u64 reserve);
void ecs_owned_allocator_wrap(Allocator* out, EcsWorld* world, u32 owner, const Allocator* inner);
void ecs_owned_allocators_destroy(EcsWorld* world);
void ecs_world_allocator_init(Allocator* out, EcsWorld* world);
u64 ecs_world_version_bump(EcsWorld* world);
u64 ecs_world_version(const EcsWorld* world);

// ---- Systems ----

typedef EcsIter EcsRun;
typedef void EcsSystemFn(EcsRun* run);

enum EcsScheduleKind {
    ecs_schedule_multi = 0,     // every lane takes an equal slice of every table
    ecs_schedule_single = 1,    // one lane walks every row
    ecs_schedule_balanced = 2,  // lanes claim chunks of rows as they free up
    ecs_schedule_lockstep = 3,  // resources only: every lane calls the body at once
};

#define ECS_SYSTEM_EXTERN_BIT 0x40000000
#define ECS_SYSTEMS_PER_CHUNK 32u
#define ECS_QUEUE_CHUNK 64u
#define ECS_QUEUE_MAX_CHUNKS 64u
#define ECS_SCHEDULE_CACHE_ENTRIES 16u

struct EcsSystem {
    EcsEntity entity;
    EcsQuery* query;
    EcsSystemFn* body;  // also the system's key
    const char* name;
    u32 once;  // 1: each lane task calls the body once without rows
    u32 kind;  // EcsScheduleKind
    u32 writes_outside;  // dependents wait for all of its lanes
    EcsAccessEntry array_access[ECS_MAX_ARRAY_TERMS];
    i32 array_access_count;
    EcsResolvedTerm* extern_terms;
    i32 extern_count;
    i32 extern_capacity;
    u32 queued_epoch;
    u32 queue_position;
    i32 index;
    u32 manual;  // left out of the flush's automatic queue

    // Scheduling report (ecs_report.h): spreads summed over passes, then the window's figures.
    u64 end_spread;
    u64 start_spread;
    u64 runs;
    u64 rows;
    u64 busy;
    u64 wall;
    u64 critical;
    u64 imbalance_samples;
    f64 imbalance_sum;
    u16 warn_rows;
    u16 warn_time;
    u16 warn_imbalance;
    u32 warned;  // 1 rows, 2 time, 4 imbalance
};

struct EcsSystemDesc {
    const EcsResolvedTerm* terms;  // walked terms, declaration order
    i32 count;
    const EcsResolvedTerm* extern_terms;
    i32 extern_count;
    EcsSystemFn* body;
    const char* name;
    u32 kind;
    u32 writes_outside;
};

struct EcsFlushOptions {
    f32 dt;  // seconds
    i32 steps;
    i32 apply_commands_per_step;
};

// One schedule: per queued system its dependencies (system indices) with hard flags, and per task
// handle (steps x tasks-per-step) its dependency handles after transitive reduction.
struct EcsSchedule {
    i32* deps;          // per queued position: first index into dep_systems
    i32* dep_counts;
    i32* dep_systems;   // system indices
    u8* dep_hard;
    u32* task_offsets;  // per task: first index into task_deps
    u16* task_counts;
    u16* task_deps;
    u8* widths;  // per queued position
    i32 count;   // queued systems
    i32 steps;
    u32 tasks_per_step;
    u32 dep_total;
    u32 task_dep_total;
};

struct EcsScheduleCacheEntry {
    u64 hash;
    i32 queued_count;
    i32 steps;
    u32 lanes;
    EcsSchedule schedule;  // arrays in `arena`
    u32 lru;
    u32 valid;
    Arena* arena;  // "ecs: sched cache"
};

struct EcsTask {
    EcsSystem* system;
    f32 dt;
    u32* finished;
    u64* claim;  // 64 bytes of the task set, 64-aligned
    u64 tick;
    u64 start;
    u64 end;
    u64 rows;
    u32 step;
    u8 lane;
};

// Nanoseconds a lane spent since the last ecs_flush_stats; written only by its own lane.
struct alignas(64) EcsLaneReport {
    u64 append;
    u64 command;
    u64 flush;
    u64 queue;
    u64 busy;
};

struct EcsReport;
struct MCRTaskQueue;

// What the world keeps for systems, their queue, the schedule and the flush.
struct EcsScheduler {
    EcsSystem** chunks;  // 32 systems a chunk
    u32 chunk_capacity;
    u32 system_count;
    EcsSystem** running;  // per lane slot
    EcsLaneReport* lanes;  // per lane slot

    u32* queue[ECS_QUEUE_MAX_CHUNKS];
    u32 queue_count;
    u32 queue_chunks;
    TempScope queue_scope;
    u64 queue_hash;
    u32 epoch;  // from 1, raised by every flush

    EcsSchedule current;
    EcsScheduleCacheEntry cache[ECS_SCHEDULE_CACHE_ENTRIES];
    u32 lru_clock;
    u32 builds;  // schedules built (cache misses), for tests and benchmarks

    MCRTaskQueue* task_queue;
    i32 flush_count;

    // The last pass's task sets (step x queued system), for the report.
    EcsTask** set_tasks;
    u8* set_widths;
    u32 set_count;
};

EcsSystem* ecs_system_define(EcsWorld* world, EcsSystemFn* body, const EcsQueryTerm* terms, i32 count, u32 kind,
                             u32 writes_outside, const char* name);
EcsSystem* ecs_system_redefine(EcsWorld* world, EcsSystemFn* body, const EcsQueryTerm* terms, i32 count, u32 kind,
                               u32 writes_outside, const char* name);
void _ecs_system_redefine(EcsWorld* world, EcsSystem* system, const EcsSystemDesc* desc);
EcsSystem* ecs_system_find(const EcsWorld* world, EcsSystemFn* body);
EcsSystem* ecs_system_create(EcsWorld* world, const EcsSystemDesc* desc);
EcsSystem* ecs_system_at(const EcsWorld* world, i32 index);
u32 ecs_system_count(const EcsWorld* world);
u32 ecs_system_width(const EcsSystem* system, u32 lanes);
void ecs_system_queue(EcsWorld* world, i32 index);

void ecs_flush(EcsWorld* world, f32 dt);
void ecs_flush_ex(EcsWorld* world, const EcsFlushOptions* options);

void ecs_schedule_build(EcsWorld* world, i32 steps);
void ecs_schedule_build_one(EcsWorld* world);
void ecs_schedule_cache_store(EcsScheduleCacheEntry* entry, const EcsSchedule* schedule, i32 queued, i32 steps);
EcsScheduleCacheEntry* ecs_schedule_cache_victim(EcsWorld* world);
EcsScheduleCacheEntry* ecs_schedule_cache_find(EcsWorld* world, u64 hash);
i32 ecs_query_overlap(const EcsQuery* a, const EcsQuery* b);
i32 ecs_system_resource_conflict(const EcsSystem* a, const EcsSystem* b);
// The task handle of lane j of queue position q in step t of the current schedule (j == width:
// the join task; a width-1 system's only task for j 0).
u32 ecs_schedule_task(const EcsWorld* world, i32 step, i32 position, u32 lane);

// ---- System tasks and runs ----

void ecs_flush_add_tasks(EcsWorld* world, Arena* arena, f32 dt, i32 steps, i32 first_step);
void ecs_task_run(void* task);
void ecs_task_run_lockstep(void* task);
void ecs_task_join(void* data);
void ecs_system_run(EcsTask* task);
void ecs_system_run_balanced(EcsSystem* system, EcsTask* task, EcsRun* run, u32 lanes);
void ecs_run_columns(const EcsRun* run, const EcsQueryTerm* terms, i32 count, void** out);
void ecs_run_mark_written(EcsRun* run, const EcsQueryTerm* terms, i32 count, const u32* written);
u64 ecs_run_lane_range(EcsRun* run, u32 n);
// The system the calling lane is running now, else null.
EcsSystem* ecs_running_system(const EcsWorld* world);

// Internal to the flush: world set-up and tear-down of the scheduler.
void ecs_scheduler_init(EcsWorld* world);
void ecs_scheduler_destroy(EcsWorld* world);
