// An application that imports the models dropped on it at run time, run by the model import tests
// as a child process under --commands (drop_files). Every frame lane steps the current import job
// and the asset system; lane 0 starts a job from the next drop batch that holds a model file (a
// batch without one is released and reported), and prints one "import: " line per state change,
// the result, and whether the asset heap got its memory back after the job was destroyed. With
// QV_IMPORT_CANCEL=<state>, a job is cancelled when it reaches that state (the state it starts in
// too, before its first step can leave it). Fixed-step frames cost next to no real time, so while
// the job waits on reads or loads made by other threads the main thread sleeps a millisecond a
// frame: the script's simulated seconds then leave those threads real time to finish.
#include <stdio.h>
#include <stdlib.h>

#include "app/app.h"
#include "engine/assets/assets.h"
#include "engine/assets/import/model_import.h"
#include "entrypoint/qv_engine.h"
#include "lib/thread_context.h"
#include "os/os_time.h"
#include "os/os_user_files.h"

const QvAppConfig qv_app_config = {
    .name = "qv import app",
    .width = 320,
    .height = 200,
    .log_stderr = 1,
};

struct ImportAppState {
    AssetSystem* assets;
    ModelImportJob* job;
    u32 last_state;
    f32 last_progress;
    u64 heap_free;     // before the job started
    u32 heap_check;    // frames left before the heap is compared after a job went
    i32 cancel_state;  // -1: none
    u32 cancelled;
};
static ImportAppState g_app;

void qv_app_register_types(void) {}

const QvHostMessageDecl* qv_app_host_messages(u32* count) {
    *count = 0;
    return nullptr;
}

u64 qv_app_host_schema_hash(void) {
    return 0;
}

u64 qv_app_state_size(void) {
    return 8;
}

void qv_app_init(QvApp*) {
    if (!is_main_thread()) return;
    AssetSystemCreateDesc desc = {};
    g_app.assets = asset_system_create(&desc);
    const char* cancel = getenv("QV_IMPORT_CANCEL");
    g_app.cancel_state = cancel ? atoi(cancel) : -1;
}

// One line for the job's state, which becomes the one last said.
static void print_state(ModelImportJob* job, f32 progress) {
    printf("import: %s %s %.2f\n", model_import_file_name(job), model_import_state_name(job), (double)progress);
    g_app.last_state = model_import_state(job);
}

// Cancels the job once, when it is in the state asked for; true when it did.
static bool cancel_if_asked(ModelImportJob* job) {
    u32 state = model_import_state(job);
    if ((i32)state != g_app.cancel_state || g_app.cancelled) return false;
    model_import_cancel(job);
    g_app.cancelled = 1;
    printf("import: cancelled in state %u: %s\n", state, model_import_error(job));
    return true;
}

// States in which the job waits for work other threads do.
static bool waits_on_other_threads(const ModelImportJob* job) {
    u32 state = model_import_state(job);
    return state == MODEL_IMPORT_READING || state == MODEL_IMPORT_LOADING_SHADERS ||
           state == MODEL_IMPORT_LOADING_MODEL;
}

static void start_next(void) {
    OsUserFileBatch batch;
    if (!os_user_files_next(&batch)) return;
    bool model = false;
    for (u32 i = 0; i < batch.count; i++) model |= model_import_is_model_file(batch.entries[i].name);
    if (!model) {
        printf("import: ignored %u file(s)\n", batch.count);
        os_user_files_done(batch.id);
        return;
    }
    g_app.heap_free = asset_heap_largest_free(g_app.assets);
    ModelImportDesc desc = {};
    desc.assets = g_app.assets;
    desc.files = batch.entries;
    desc.file_count = batch.count;
    desc.batch = batch.id;
    g_app.job = model_import_start(&desc);
    g_app.last_progress = 0;
    g_app.cancelled = 0;
    printf("import: start %s id %u\n", model_import_file_name(g_app.job), g_app.job->import_id);
    // The state a job starts in is said (and cancelled in) here: its first step may already leave it.
    print_state(g_app.job, model_import_progress(g_app.job));
    cancel_if_asked(g_app.job);
}

// Lane 0, after the step: reports what changed, cancels when asked, ends a finished job.
static void report(ModelImportJob* job, i32 result) {
    u32 state = model_import_state(job);
    f32 progress = model_import_progress(job);
    if (progress < g_app.last_progress) printf("import: progress went back\n");
    g_app.last_progress = progress;
    if (state != g_app.last_state) print_state(job, progress);
    if (cancel_if_asked(job)) return;
    if (result == 0) return;
    if (result == 1)
        printf("import: done %s nodes %u submeshes %u model %s\n", model_import_file_name(job),
               model_import_nodes(job).count, model_import_submeshes(job).count,
               asset_is_ready(g_app.assets, model_import_model(job)) ? "ready" : "missing");
    else if (!g_app.cancelled)
        printf("import: failed %s: %s\n", model_import_file_name(job), model_import_error(job));
    model_import_destroy(job);
    g_app.job = nullptr;
    g_app.heap_check = 3;
}

void qv_app_frame(QvApp*) {
    // Lane 0 changes the job only after every lane has stepped it (the step ends in a barrier) and
    // the frame's barriers publish the change before the next frame reads it.
    ModelImportJob* job = g_app.job;
    i32 result = job ? model_import_step(job) : 0;
    asset_system_tick(g_app.assets);
    if (!is_main_thread()) return;
    if (job) report(job, result);
    if (g_app.job && waits_on_other_threads(g_app.job)) os_sleep_us(1000);
    if (g_app.heap_check && --g_app.heap_check == 0)
        printf("import: heap back %s\n",
               asset_heap_largest_free(g_app.assets) + 65536 >= g_app.heap_free ? "yes" : "no");
    if (!g_app.job && !g_app.heap_check) start_next();
    fflush(stdout);
}

void qv_app_host_message(QvApp*, const HostMessage*) {}

void qv_app_shutdown(QvApp*) {
    if (!is_main_thread()) return;
    if (g_app.job) model_import_destroy(g_app.job);
    asset_system_destroy(g_app.assets);
}
