// crash_report: what every diagnostic record says about where it comes from. The application and
// build records, the system-facts text every crash record carries (built here, kept by the
// platform's crash writer), the engine's per-user data folder under which every diagnostics
// folder and marker lives, and arming crash records at start-up.
// Callers: the engine's start-up (crash_report_pending, then crash_report_set_facts), the
// telemetry client when its application info changes.
// Threads: any thread; only the calling thread's temporary arenas and the caller's allocator.
// Never: keeps state of its own; quotes or escapes a fact (control bytes become spaces, so a value
// never breaks its line); holds a token or sends anything.
#pragma once

#include "lib/base.h"
#include "lib/string_builder.h"

struct Allocator;

enum ReportAppKind {
    REPORT_APP_CLI = 0,
    REPORT_APP_STUDIO = 1,
    REPORT_APP_GAME_DEV = 2,
    REPORT_APP_GAME_PUBLISH = 3,
    REPORT_APP_HOOK = 4,
    REPORT_APP_UNKNOWN = 255,  // what app_kind_from_name gives for a name not in the table
};

enum ReportBuildKind {
    REPORT_BUILD_DEV = 0,
    REPORT_BUILD_TEST = 1,
    REPORT_BUILD_PUBLISH = 2,
};

// Texts are terminated UTF-8 owned by the caller, read only during the call that receives them;
// null and "" both mean "not set".
struct ReportAppInfo {
    u8 kind;  // ReportAppKind
    const char* app_version;
    const char* engine_version;
    const char* cli_version;
    const char* gpu_vendor;
    const char* gpu_name;
    const char* gpu_driver;
    u16 window_width;   // points
    u16 window_height;  // points
    u16 pixel_ratio_percent;
    const char* game_title;
    const char* bundle_id;
    const char* command;
    u64 project_hash;  // 0: the build's stamped project hash
};

struct ReportBuildInfo {
    u8 build_kind;  // ReportBuildKind
    u64 engine_sha;
    u64 session;  // 0 before the diagnostics session starts
    u64 machine;
};

// The facts text: "key value\n" lines in a fixed order (app and build kinds, versions, command,
// the four ids as 16 hex digits, title, bundle, system, processor, memory, GPU). The builder is
// created with capacity 4096 on allocator, which must not be null.
String crash_report_build_facts(const ReportBuildInfo* build, const ReportAppInfo* app, Allocator* allocator);
// Builds the facts on the calling thread's temporary arena and hands them to the crash writer.
void crash_report_set_facts(const ReportBuildInfo* build, const ReportAppInfo* app);
// "key value\n" when value is set, with the value's bytes below 0x20 and 0x7F turned to spaces.
void facts_append_text(StringBuilder* sb, const char* key, const char* value);
// "key " and value as 16 zero-padded lower-case hex digits and "\n".
void facts_append_hex(StringBuilder* sb, const char* key, u64 value);

// The index of the application kind name ("cli", "studio", "game_dev", "game_publish", "hook")
// that equals the text (exact, case-sensitive), else 255.
u8 app_kind_from_name(const char* text, u32 length);

// The engine's per-user data folder: the platform's local data folder (LOCALAPPDATA when set,
// backslashes read as '/', else $XDG_DATA_HOME, else ~/.local/share) followed by "/qv". 1 when
// written; 0 for no buffer, no local data folder, or a result that does not fit (the buffer may
// then hold a partial text).
i32 diag_data_dir(char* buffer, u32 capacity);
// The given folder as it is (never copied, so never cut short), else the data folder written into
// the buffer; null when neither is there.
const char* diag_dir_or_data(const char* given, char* buffer, u32 capacity);
// The diagnostics service's base address when an uploader is given none: a build setting
// (QV_DIAG_BASE_URL; builds without one use an address under ".invalid", which never resolves).
const char* diag_default_base_url(void);
// Arms crash records into "<data folder>/crashes/pending". 1 when armed (also when already), 0
// when the data folder is unknown or the writer cannot be armed.
i32 crash_report_pending(void);
