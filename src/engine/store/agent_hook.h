// agent_hook.h: retirement of the old agent telemetry hook of engine projects: the script
// ".claude/hooks/qv_telemetry.py" with its test, links to them in further folders, and the data
// folder "<data>/telemetry/agent". By default only those deletions happen. Rewriting the agents'
// configuration files (".claude/settings.json", ".codex/hooks.json") to texts that run only the
// project's own dispatcher is a separate operation the caller opts into, with a dry run.
// Callers: the engine's command-line tool, on request.
// Threads: the caller's; keeps no state.
// Errors: no step stops the others; a file that cannot be changed stays as it was.
// Never: follows a symbolic link on the way to anything it deletes or rewrites, creates a
// configuration file that is not there, rewrites one that does not mention the telemetry script,
// or rewrites one of a project whose dispatcher is missing.
#pragma once

#include "lib/base.h"
#include "lib/string_builder.h"

#define QV_AGENT_HOOK_SCRIPT "qv_telemetry.py"
#define QV_AGENT_HOOK_SCRIPT_TEST "test_qv_telemetry.py"
#define QV_AGENT_HOOK_DISPATCH ".claude/hooks/_dispatch.py"

// The built-in configuration texts: ".claude/settings.json" (764 bytes, LF line ends) and
// ".codex/hooks.json" (3550 bytes, CR LF line ends).
String agent_hook_settings_text(void);
String agent_hook_codex_text(void);

// The deletions: "<data>/telemetry/agent" (null or empty data folder: skipped); in each project
// folder under projects_folder that holds the script as a regular file, the script and its test;
// then links named like either in "<link folder>/.claude/hooks". Reads only existence and link
// status, never file contents.
void agent_hook_retire(const char* data_folder, const char* projects_folder, const char* const* link_folders,
                       u32 link_folder_count);
// Removes "<folder>/.claude/hooks/<name>" when it is a symbolic link (never what it points at).
void agent_hook_remove_link(const char* folder, const char* script_name);

// Replaces an existing regular file's contents with the text, through "<path>.qvretire.tmp", after
// keeping the old contents in "<path>.bak". 1 when rewritten; 0, with the file untouched, when it
// is absent, a link, or a write fails.
i32 agent_hook_rewrite_config(const char* path, const char* text, u32 length);
// The opt-in rewrite over every project folder under projects_folder: each configuration file
// that mentions the telemetry script gets its built-in text, unless the project has no
// dispatcher. With apply 0 nothing changes. One report line per file ("would rewrite %",
// "rewrote % (previous contents in %.bak)", "could not rewrite %") or skipped project ("skipped %:
// no .claude/hooks/_dispatch.py"). Returns the files rewritten (or that would be).
u32 agent_hook_rewrite_configs(const char* projects_folder, u32 apply, StringBuilder* report);
