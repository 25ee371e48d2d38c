// A small application on the engine with one entity component system world: every frame all
// lanes flush it, running one multi system over 256 entities. Its shutdown hook prints on
// standard output whether the world's scheduling report is measuring and printing, then
// destroys the world (which prints a printing report's open window). The entry tests run it as a
// child process with and without --ecs-report. Option of its own: --quit-after N (lane 0 calls
// qv_quit in frame N).
#include <stdio.h>
#include <stdlib.h>

#include "app/app.h"
#include "engine/ecs/ecs_report.h"
#include "lib/lane_barrier.h"
#include "lib/thread_context.h"

const QvAppConfig qv_app_config = {
    .name = "qv ecs app",
    .width = 320,
    .height = 200,
    .temp_arena_reserve = (u32)QV_MB(8),
    .log_stderr = 1,
};

static EcsWorld* g_world;
static u32 g_frames;

static EcsQueryTerm g_move_terms[] = {{4, 4, "Position", ECS_ACCESS_INOUT, ECS_OP_AND, ECS_TERM_COMPONENT}};

static void move_body(EcsRun* run) {
    void* columns[1];
    ecs_run_columns(run, g_move_terms, 1, columns);
    f32* x = (f32*)columns[0];
    for (i32 i = 0; i < run->row_count; i++) x[i] += run->dt;
}

void qv_app_register_types(void) {}

const QvHostMessageDecl* qv_app_host_messages(u32* count) {
    *count = 0;
    return nullptr;
}

u64 qv_app_host_schema_hash(void) {
    return 0;
}

u64 qv_app_state_size(void) {
    return 16;
}

void qv_app_init(QvApp*) {}

void qv_app_frame(QvApp* app) {
    if (is_main_thread() && !g_world) {
        g_world = ecs_world_create_default();
        u64 position = ecs_component_register(g_world, 4, 4, "Position");
        for (u32 i = 0; i < 256; i++) {
            f32 x = (f32)i;
            ecs_set(g_world, ecs_entity_create(g_world), position, &x);
        }
        ecs_system_define(g_world, move_body, g_move_terms, 1, ecs_schedule_multi, 0, "move");
    }
    LANE_SYNC();
    ecs_flush(g_world, app->dt);
    if (is_main_thread()) {
        const char* n = qv_arg_value("--quit-after");
        if (n && ++g_frames == (u32)atoi(n)) qv_quit();
    }
}

void qv_app_host_message(QvApp*, const HostMessage*) {}

void qv_app_shutdown(QvApp*) {
    if (!g_world) return;
    printf("app: ecs report %s, printing %s\n", ecs_report_enabled(g_world) ? "measuring" : "off",
           g_world->report->printing ? "on" : "off");
    fflush(stdout);
    ecs_world_destroy(g_world);
    g_world = nullptr;
}

const char* qv_app_help(void) {
    return nullptr;
}
