// Crash facts: the application and build identity text, the data folder, arming crash records.
#include "lib/diag/crash_report.h"

#include "lib/diag/telemetry_event.h"
#include "lib/diag/telemetry_id.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_cpu_topology.h"
#include "os/os_crash.h"
#include "os/os_init.h"

#ifndef QV_DIAG_BASE_URL
// Turns the application's and the build's identity into lines of text for the platform's crash
// writer, and works out the per-user folder that diagnostics write under. crash_report_set_facts
// builds the text on a temporary arena and hands it over before that arena is given back.
// crash_report_pending arms the writer with a folder below the one from diag_data_dir, which
// diag_dir_or_data also falls back to. Changed facts mean building the whole text again, since no
// line of it can be replaced on its own.
#define QV_DIAG_BASE_URL "https://diagnostics.invalid"
#endif

namespace {

// Bounds the search in app_kind_from_name: a kind added to the name table needs this raised too,
// or its name reads as unknown.
const u32 APP_KIND_COUNT = 5;

bool is_set(const char* text) {
    return text && text[0];
}

}  // namespace

u8 app_kind_from_name(const char* text, u32 length) {
    for (u32 i = 0; i < APP_KIND_COUNT; i++) {
        const char* name = telemetry_app_kind_name(i);
        if (text && bytes_eq(text, length, name, cstr_len(name))) return (u8)i;
    }
    return REPORT_APP_UNKNOWN;
}

void facts_append_text(StringBuilder* sb, const char* key, const char* value) {
    if (!is_set(value)) return;
    sb_append_cstr(sb, key);
    sb_append_char(sb, ' ');
    // Marks where the value starts, so that the loop cleans the value and not the key. A line feed
    // inside a value would otherwise begin a false fact line. Bytes of 0x80 and above stay as they
    // are, which keeps UTF-8 text whole.
    u64 start = sb_len(sb);
    sb_append_cstr(sb, value);
    for (u64 i = start; i < sb_len(sb); i++) {
        u8 c = (u8)sb->data[i];
        if (c < 0x20 || c == 0x7F) sb->data[i] = ' ';
    }
    sb_append_char(sb, '\n');
}

void facts_append_hex(StringBuilder* sb, const char* key, u64 value) {
    sb_fmt(sb, "% %\n", FMT_ARGS(key, fmt_arg_hex(value, 16)));
}

String crash_report_build_facts(const ReportBuildInfo* build, const ReportAppInfo* app, Allocator* allocator) {
    StringBuilder sb = sb_create(4096, allocator);
    facts_append_text(&sb, "app_kind", telemetry_app_kind_name(app->kind));
    facts_append_text(&sb, "build_kind", telemetry_build_kind_name(build->build_kind));
    facts_append_text(&sb, "app_version", app->app_version);
    facts_append_text(&sb, "engine_version", app->engine_version);
    facts_append_text(&sb, "cli_version", app->cli_version);
    facts_append_text(&sb, "command", app->command);
    facts_append_hex(&sb, "engine_sha", build->engine_sha);
    facts_append_hex(&sb, "session", build->session);
    facts_append_hex(&sb, "machine", build->machine);
    facts_append_hex(&sb, "project_hash", app->project_hash ? app->project_hash : build_project_hash());
    facts_append_text(&sb, "game_title", app->game_title);
    facts_append_text(&sb, "bundle_id", app->bundle_id);
    const OsSystemInfo* system = os_system_info();
    const OsCpuInfo* cpu = os_cpu_info();
    facts_append_text(&sb, "os_name", system ? system->name : nullptr);
    facts_append_text(&sb, "os_version", system ? system->version : nullptr);
    facts_append_text(&sb, "cpu", cpu ? cpu->name : nullptr);
    // Both lines are written even when the system queries give null, then with 0. The shift turns
    // bytes into whole mebibytes, rounding down: 8589934592 bytes become 8192.
    sb_fmt(&sb, "cpu_cores %\nram_mb %\n",
           FMT_ARGS((u64)(cpu ? cpu->logical_count : 0), (u64)(system ? system->total_memory >> 20 : 0)));
    facts_append_text(&sb, "gpu_vendor", app->gpu_vendor);
    facts_append_text(&sb, "gpu_name", app->gpu_name);
    facts_append_text(&sb, "gpu_driver", app->gpu_driver);
    return string_make(sb.data, (u32)sb_len(&sb));
}

void crash_report_set_facts(const ReportBuildInfo* build, const ReportAppInfo* app) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    String facts = crash_report_build_facts(build, app, &scope.allocator);
    os_crash_set_context(facts.value, facts.len);
    temp_alloc_scope_end(&scope);
}

const char* diag_default_base_url(void) {
    return QV_DIAG_BASE_URL;
}

i32 diag_data_dir(char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return 0;
    u32 length = os_local_data_dir(buffer, capacity);
    if (length == 0) return 0;
    for (u32 i = 0; i < length; i++) {
        if (buffer[i] == '\\') buffer[i] = '/';
    }
    // Four bytes are needed, three for "/qv" and one for the terminator. With a capacity of 16, a
    // folder of 12 bytes fits and one of 13 is turned down.
    if (capacity - length < 4) return 0;
    cstr_copy(buffer + length, "/qv", 4);
    return 1;
}

// The result is the caller's own pointer or the caller's buffer, so it lives as long as those do
// and is not to be freed.
const char* diag_dir_or_data(const char* given, char* buffer, u32 capacity) {
    if (given) return given;
    return diag_data_dir(buffer, capacity) ? buffer : nullptr;
}

i32 crash_report_pending(void) {
    char folder[1024];
    if (!diag_data_dir(folder, sizeof folder)) return 0;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    String pending = string_fmt(&scope.allocator, "%/crashes/pending", FMT_ARGS((const char*)folder));
    i32 armed = os_crash_arm(pending.value);
    temp_alloc_scope_end(&scope);
    return armed ? 1 : 0;
}
