// The application hooks of the entry test binary itself: the in-process tests link the engine,
// which calls these by name; the runs of a real application use tests/helpers/qv_test_app.cpp.
#include "app/app.h"
#include "entrypoint/qv_engine.h"

const QvAppConfig qv_app_config = {.name = "entry tests", .log_stderr = 1};

void qv_app_register_types(void) {}

const QvHostMessageDecl* qv_app_host_messages(u32* count) {
    *count = 0;
    return nullptr;
}

u64 qv_app_host_schema_hash(void) {
    return 0;
}

u64 qv_app_state_size(void) {
    return 64;
}

void qv_app_init(QvApp*) {}
void qv_app_frame(QvApp*) {}
void qv_app_host_message(QvApp*, const HostMessage*) {}

// Whether the scripted-run watchdog still ran when the engine called the shutdown hook.
u32 g_entry_hooks_shutdown_saw_watchdog = 0;

void qv_app_shutdown(QvApp*) {
    g_entry_hooks_shutdown_saw_watchdog = qv_script_watchdog_running();
}
