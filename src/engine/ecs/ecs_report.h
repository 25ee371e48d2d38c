// ecs_report.h: what a world tells people about itself. The scheduling report measures how the
// systems of a world use the lanes (rows, busy and wall time, imbalance and critical-path share
// per system, over windows of two seconds) and warns once per system about misuse; the world
// dump prints tables, entities and systems as text; the console commands (dump_entity,
// dump_world, find, set, teleport, ecs_report) inspect and edit the world flushed last.
// Callers: the flush (ecs_report_spreads, on the main lane after the task queue ran), the engine
// (--ecs-report turns printing on), developers through the console and command files.
// Threads: everything here runs on one thread: the report on the flush's main lane, the dump and
// the commands between flushes.
// Errors: console commands log one WARN line in "ecs" for malformed or unusable arguments and
// change nothing; they never fail the command run.
// Never: writes outside a reflected field of a component, or keeps a pointer into a world that
// was destroyed (the commands always start from ecs_last_world).
#pragma once

#include "engine/ecs/ecs_system.h"
#include "lib/string_builder.h"

struct EcsReportSummary {
    u32 frames;
    u32 flushes;  // passes in the window
    u32 lanes;
    u32 rows;  // entries in the table
    f32 utilization;  // busy / capacity
    f32 queue_us;     // per frame
    f32 critical_us;  // per frame
    f32 cpu_ms;       // average CPU time a frame
    const char* critical_system;
    f32 critical_share;
};

struct EcsReportRow {
    const char* name;
    i32 kind;
    u32 warned;
    // Per frame:
    f32 runs;
    f32 rows;
    f32 busy;  // us
    f32 wall;  // us
    f32 imbalance;
    f32 critical;  // us
};

struct EcsFlushStats {
    u32 flushes;
    f32 append_sum;  // us from here on
    f32 command_sum;
    f32 flush_sum;
    f32 flush_max;
    f32 queue_sum;
    f32 queue_max;
    f32 busy_sum;
    f32 busy_max;
    u64 lanes_with_flush;
    f32 end_spread;
    f32 start_spread;
    f32 queue_gap;
    f32 serial;
};

struct EcsSystemSpread {
    const char* name;
    f32 end_us;
    f32 start_us;
};

#define ECS_REPORT_WINDOW_NS 2000000000ull
#define ECS_REPORT_WARN_PASSES 8u

struct EcsReport {
    i32 measuring;
    i32 printing;
    u32 rows_limit;  // 1000
    u32 time_limit;  // us, 250

    // The open window.
    u64 window_start;
    u64 window_frame;
    u64 passes;
    u64 busy_sum;
    u64 capacity;
    u64 wall;
    u64 critical;
    u32 lanes;

    EcsReportSummary summary;  // of the last closed window
    EcsReportRow* rows;
    u32 row_count;
    u32 row_capacity;

    u64 end_spread;
    u64 start_spread;
    u64 queue_gap;
    u64 serial;
};

// ---- Scheduling report ----

void ecs_report_enable(EcsWorld* world, i32 on);
void ecs_report_set(EcsWorld* world, i32 on);
i32 ecs_report_enabled(const EcsWorld* world);
void ecs_report_set_limits(EcsWorld* world, u32 rows, u32 us);
void ecs_report_limits_default(EcsWorld* world);
void ecs_report_spreads(EcsWorld* world);
void ecs_report_account(EcsWorld* world, EcsTask* const* sets, const u8* widths, u32 count);
void ecs_report_critical_path(EcsWorld* world, EcsTask* const* sets, const u8* widths, u32 count);
void ecs_report_warn(EcsWorld* world, EcsSystem* system, u32 width, u64 rows, u64 busy, u64 longest);
i32 ecs_report_warn_latch(EcsSystem* system, bool condition, u16* counter, u32 bit);
void ecs_report_window_open(EcsWorld* world);
void ecs_report_window_close(EcsWorld* world);
void ecs_report_system_reset(EcsSystem* system);
String ecs_report_text(const EcsWorld* world, Allocator* allocator, u32 max_rows);
String ecs_report_text_all(const EcsWorld* world, Allocator* allocator);
u32 ecs_report_last(EcsReportSummary* out, const EcsWorld* world, EcsReportRow* rows, u32 max_rows, u32* count);
const char* ecs_report_kind_name(u32 kind);
void ecs_flush_stats(EcsFlushStats* out, EcsWorld* world);
u32 ecs_report_system_spreads(EcsWorld* world, EcsSystemSpread* out, u32 max);
f32 ecs_ns_to_us(u64 ns);
// At world creation and destruction (a printing window with passes is closed and printed first).
void ecs_report_init(EcsWorld* world);
void ecs_report_destroy(EcsWorld* world);

// ---- World text dump ----

// The whole world as text from the allocator; with_values prints every component value.
String ecs_world_dump(EcsWorld* world, i32 with_values, Allocator* allocator);
// The EntityName component of this world (68 bytes: a String64Bytes), registered when missing.
#define ECS_ENTITY_NAME_SIZE 68u
u64 ecs_entity_name_id(EcsWorld* world);

// ---- Console commands ----

void ecs_console_register(EcsWorld* world);
void ecs_dump_write(const char* path, const char* text);
EcsEntity ecs_find_by_name(EcsWorld* world, const char* name);
EcsEntity ecs_find_nearest(EcsWorld* world, const char* component, const f32* point, f32* out_position);
EcsEntity ecs_find_nearest_pickable(EcsWorld* world, const char* component, const f32* point, f32* out_position);
bool ecs_console_field_off(EcsWorld* world, EcsEntity entity, const char* component, const char* field);
void ecs_console_explain(EcsWorld* world, const char* command, const char* component);
bool ecs_console_parse_teleport(const char* text, char* name, u32 capacity, f32* point);
const char* ecs_console_split_path(const char* argument, char* buffer, u32 capacity, const char** path);
