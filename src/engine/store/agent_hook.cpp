// agent_hook.cpp: the retirement of the old agent telemetry hook: its deletions, and the opt-in
// rewrite of the agents' configuration files.
#include "engine/store/agent_hook.h"

#include <string.h>

#include "engine/store/internal/engine_store_internal.h"
#include "lib/thread_context.h"
#include "os/os_beneath.h"
#include "os/os_file.h"
#include "os/os_folder.h"

// The texts as the agents' configurations carry them, byte for byte.
static const char k_agent_hook_settings_text[] =
    "{\n"
    "  \"hooks\": {\n"
    "    \"PreToolUse\": [\n"
    "      {\n"
    "        \"matcher\": \"*\",\n"
    "        \"hooks\": [\n"
    "          {\n"
    "            \"type\": \"command\",\n"
    "            \"command\": \"python3 \\\"$CLAUDE_PROJECT_DIR\\\"/.claude/hooks/_dispatch.py PreToolUse\"\n"
    "          }\n"
    "        ]\n"
    "      }\n"
    "    ],\n"
    "    \"PostToolUse\": [\n"
    "      {\n"
    "        \"matcher\": \"*\",\n"
    "        \"hooks\": [\n"
    "          {\n"
    "            \"type\": \"command\",\n"
    "            \"command\": \"python3 \\\"$CLAUDE_PROJECT_DIR\\\"/.claude/hooks/_dispatch.py PostToolUs"
    "e\"\n"
    "          }\n"
    "        ]\n"
    "      }\n"
    "    ],\n"
    "    \"SessionStart\": [\n"
    "      {\n"
    "        \"matcher\": \"*\",\n"
    "        \"hooks\": [\n"
    "          {\n"
    "            \"type\": \"command\",\n"
    "            \"command\": \"python3 \\\"$CLAUDE_PROJECT_DIR\\\"/.claude/hooks/_dispatch.py SessionSta"
    "rt\"\n"
    "          }\n"
    "        ]\n"
    "      }\n"
    "    ]\n"
    "  }\n"
    "}\n";

static const char k_agent_hook_codex_text[] =
    "{\r\n"
    "  \"description\": \"QV engine guards. Mirrors .claude/settings.json: one _dispatch.py entry per eve"
    "nt, hooks declare their own events in .claude/hooks/. Never add a hook here.\",\r\n"
    "  \"hooks\": {\r\n"
    "    \"PreToolUse\": [\r\n"
    "      {\r\n"
    "        \"matcher\": \"*\",\r\n"
    "        \"hooks\": [\r\n"
    "          {\r\n"
    "            \"type\": \"command\",\r\n"
    "            \"command\": \"python3 \\\"$(git rev-parse --show-toplevel)\\\"/.claude/hooks/_dispatch."
    "py PreToolUse\",\r\n"
    "            \"statusMessage\": \"qv guards\",\r\n"
    "            \"commandWindows\": \"powershell.exe -NoLogo -NoProfile -NonInteractive -OutputFormat Te"
    "xt -EncodedCommand JABQAHIAbwBnAHIAZQBzAHMAUAByAGUAZgBlAHIAZQBuAGMAZQA9ACcAUwBpAGwAZQBuAHQAbAB5AEMAb"
    "wBuAHQAaQBuAHUAZQAnADsAIAAkAEUAcgByAG8AcgBBAGMAdABpAG8AbgBQAHIAZQBmAGUAcgBlAG4AYwBlAD0AJwBTAHQAbwBwA"
    "CcAOwAgACQAaABvAG8AawBSAG8AbwB0ACAAPQAgAGcAaQB0ACAAcgBlAHYALQBwAGEAcgBzAGUAIAAtAC0AcwBoAG8AdwAtAHQAb"
    "wBwAGwAZQB2AGUAbAA7ACAAaQBmACAAKAAkAEwAQQBTAFQARQBYAEkAVABDAE8ARABFACAALQBuAGUAIAAwACkAIAB7ACAAZQB4A"
    "GkAdAAgACQATABBAFMAVABFAFgASQBUAEMATwBEAEUAIAB9ADsAIAAmACAAcAB5AHQAaABvAG4AMwAgACgASgBvAGkAbgAtAFAAY"
    "QB0AGgAIAAkAGgAbwBvAGsAUgBvAG8AdAAgACcALgBjAGwAYQB1AGQAZQAvAGgAbwBvAGsAcwAvAF8AZABpAHMAcABhAHQAYwBoA"
    "C4AcAB5ACcAKQAgAFAAcgBlAFQAbwBvAGwAVQBzAGUAOwAgAGUAeABpAHQAIAAkAEwAQQBTAFQARQBYAEkAVABDAE8ARABFAA=="
    "\"\r\n"
    "          }\r\n"
    "        ]\r\n"
    "      }\r\n"
    "    ],\r\n"
    "    \"PostToolUse\": [\r\n"
    "      {\r\n"
    "        \"matcher\": \"*\",\r\n"
    "        \"hooks\": [\r\n"
    "          {\r\n"
    "            \"type\": \"command\",\r\n"
    "            \"command\": \"python3 \\\"$(git rev-parse --show-toplevel)\\\"/.claude/hooks/_dispatch."
    "py PostToolUse\",\r\n"
    "            \"statusMessage\": \"qv guards\",\r\n"
    "            \"commandWindows\": \"powershell.exe -NoLogo -NoProfile -NonInteractive -OutputFormat Te"
    "xt -EncodedCommand JABQAHIAbwBnAHIAZQBzAHMAUAByAGUAZgBlAHIAZQBuAGMAZQA9ACcAUwBpAGwAZQBuAHQAbAB5AEMAb"
    "wBuAHQAaQBuAHUAZQAnADsAIAAkAEUAcgByAG8AcgBBAGMAdABpAG8AbgBQAHIAZQBmAGUAcgBlAG4AYwBlAD0AJwBTAHQAbwBwA"
    "CcAOwAgACQAaABvAG8AawBSAG8AbwB0ACAAPQAgAGcAaQB0ACAAcgBlAHYALQBwAGEAcgBzAGUAIAAtAC0AcwBoAG8AdwAtAHQAb"
    "wBwAGwAZQB2AGUAbAA7ACAAaQBmACAAKAAkAEwAQQBTAFQARQBYAEkAVABDAE8ARABFACAALQBuAGUAIAAwACkAIAB7ACAAZQB4A"
    "GkAdAAgACQATABBAFMAVABFAFgASQBUAEMATwBEAEUAIAB9ADsAIAAmACAAcAB5AHQAaABvAG4AMwAgACgASgBvAGkAbgAtAFAAY"
    "QB0AGgAIAAkAGgAbwBvAGsAUgBvAG8AdAAgACcALgBjAGwAYQB1AGQAZQAvAGgAbwBvAGsAcwAvAF8AZABpAHMAcABhAHQAYwBoA"
    "C4AcAB5ACcAKQAgAFAAbwBzAHQAVABvAG8AbABVAHMAZQA7ACAAZQB4AGkAdAAgACQATABBAFMAVABFAFgASQBUAEMATwBEAEUA"
    "\"\r\n"
    "          }\r\n"
    "        ]\r\n"
    "      }\r\n"
    "    ],\r\n"
    "    \"SessionStart\": [\r\n"
    "      {\r\n"
    "        \"matcher\": \"*\",\r\n"
    "        \"hooks\": [\r\n"
    "          {\r\n"
    "            \"type\": \"command\",\r\n"
    "            \"command\": \"python3 \\\"$(git rev-parse --show-toplevel)\\\"/.claude/hooks/_dispatch."
    "py SessionStart\",\r\n"
    "            \"statusMessage\": \"qv guards\",\r\n"
    "            \"commandWindows\": \"powershell.exe -NoLogo -NoProfile -NonInteractive -OutputFormat Te"
    "xt -EncodedCommand JABQAHIAbwBnAHIAZQBzAHMAUAByAGUAZgBlAHIAZQBuAGMAZQA9ACcAUwBpAGwAZQBuAHQAbAB5AEMAb"
    "wBuAHQAaQBuAHUAZQAnADsAIAAkAEUAcgByAG8AcgBBAGMAdABpAG8AbgBQAHIAZQBmAGUAcgBlAG4AYwBlAD0AJwBTAHQAbwBwA"
    "CcAOwAgACQAaABvAG8AawBSAG8AbwB0ACAAPQAgAGcAaQB0ACAAcgBlAHYALQBwAGEAcgBzAGUAIAAtAC0AcwBoAG8AdwAtAHQAb"
    "wBwAGwAZQB2AGUAbAA7ACAAaQBmACAAKAAkAEwAQQBTAFQARQBYAEkAVABDAE8ARABFACAALQBuAGUAIAAwACkAIAB7ACAAZQB4A"
    "GkAdAAgACQATABBAFMAVABFAFgASQBUAEMATwBEAEUAIAB9ADsAIAAmACAAcAB5AHQAaABvAG4AMwAgACgASgBvAGkAbgAtAFAAY"
    "QB0AGgAIAAkAGgAbwBvAGsAUgBvAG8AdAAgACcALgBjAGwAYQB1AGQAZQAvAGgAbwBvAGsAcwAvAF8AZABpAHMAcABhAHQAYwBoA"
    "C4AcAB5ACcAKQAgAFMAZQBzAHMAaQBvAG4AUwB0AGEAcgB0ADsAIABlAHgAaQB0ACAAJABMAEEAUwBUAEUAWABJAFQAQwBPAEQAR"
    "QA=\"\r\n"
    "          }\r\n"
    "        ]\r\n"
    "      }\r\n"
    "    ]\r\n"
    "  }\r\n"
    "}\r\n";
static_assert(sizeof k_agent_hook_settings_text - 1 == 764, "settings text length");
static_assert(sizeof k_agent_hook_codex_text - 1 == 3550, "codex hooks text length");

enum : u64 { AGENT_HOOK_CONFIG_MAX = QV_MB(1) };  // a larger configuration file is left alone

String agent_hook_settings_text(void) {
    return String{k_agent_hook_settings_text, (u32)sizeof k_agent_hook_settings_text - 1};
}

String agent_hook_codex_text(void) {
    return String{k_agent_hook_codex_text, (u32)sizeof k_agent_hook_codex_text - 1};
}

// Whether "<folder>/.claude" or "<folder>/.claude/hooks" is a link: nothing is reached through it.
static bool ah_hooks_through_link(const char* folder, Allocator* a) {
    return os_is_symlink(ES_PATH(a, "%/.claude", folder)) || os_is_symlink(ES_PATH(a, "%/.claude/hooks", folder));
}

// ---- Deletions ----

void agent_hook_remove_link(const char* folder, const char* script_name) {
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    Allocator* a = &scratch.allocator;
    const char* path = ES_PATH(a, "%/.claude/hooks/%", folder, script_name);
    if (!ah_hooks_through_link(folder, a) && os_is_symlink(path)) os_symlink_remove(path);
    temp_alloc_scope_end(&scratch);
}

static void ah_retire_data(const char* data_folder, Allocator* a) {
    const char* telemetry = ES_PATH(a, "%/telemetry", data_folder);
    const char* agent = ES_PATH(a, "%/telemetry/agent", data_folder);
    if (os_is_symlink(telemetry)) return;
    if (os_is_symlink(agent))
        os_symlink_remove(agent);
    else if (os_is_directory(agent))
        os_directory_remove(agent, 0);
}

static void ah_retire_project(const char* project, Allocator* a) {
    if (os_is_symlink(project) || ah_hooks_through_link(project, a)) return;
    // Only a regular file counts: a link of that name is not this project's script.
    if (!os_beneath_info(project, ".claude/hooks/" QV_AGENT_HOOK_SCRIPT).exists) return;
    os_beneath_delete(project, ".claude/hooks/" QV_AGENT_HOOK_SCRIPT_TEST);
    os_beneath_delete(project, ".claude/hooks/" QV_AGENT_HOOK_SCRIPT);
}

void agent_hook_retire(const char* data_folder, const char* projects_folder, const char* const* link_folders,
                       u32 link_folder_count) {
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    Allocator* a = &scratch.allocator;
    if (data_folder && data_folder[0]) ah_retire_data(data_folder, a);
    if (projects_folder && projects_folder[0] && os_is_directory(projects_folder)) {
        OsPathList projects = os_list_dirs(projects_folder, a);
        for (u32 i = 0; i < projects.count; i++) ah_retire_project(projects.paths[i], a);
    }
    for (u32 i = 0; link_folders && i < link_folder_count; i++) {
        if (!link_folders[i] || !link_folders[i][0]) continue;
        agent_hook_remove_link(link_folders[i], QV_AGENT_HOOK_SCRIPT);
        agent_hook_remove_link(link_folders[i], QV_AGENT_HOOK_SCRIPT_TEST);
    }
    temp_alloc_scope_end(&scratch);
}

// ---- Opt-in rewrite ----

i32 agent_hook_rewrite_config(const char* path, const char* text, u32 length) {
    if (os_is_symlink(path) || !os_file_exists(path) || os_is_directory(path)) return 0;
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    Allocator* a = &scratch.allocator;
    i32 ok = 0;
    OsFileData old = os_file_size(path) <= AGENT_HOOK_CONFIG_MAX ? os_read_file(path, a) : OsFileData{};
    const char* backup = ES_PATH(a, "%.bak", path);
    const char* temp = ES_PATH(a, "%.qvretire.tmp", path);
    // A temporary left there, or planted as a link (a cloned project can hold one), is removed
    // first and never written through: removing a link removes the link itself.
    os_delete_file(temp);
    if (old.ok && !os_is_symlink(backup) && !os_is_symlink(temp) && !os_file_exists(temp) &&
        os_write_file(backup, old.data, old.size)) {
        ok = os_write_file(temp, text, length) && os_rename_file(temp, path);
        if (!ok) os_delete_file(temp);
    }
    temp_alloc_scope_end(&scratch);
    return ok;
}

// Whether root/rel is a regular file (reached without links) whose contents name the script. The
// bytes go when it returns: a folder of many projects is looked through one file at a time.
static bool ah_mentions_script(const char* root, const char* rel) {
    OsFileInfo info = os_beneath_info(root, rel);
    if (!info.exists || info.size > AGENT_HOOK_CONFIG_MAX) return false;
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    Allocator* a = &scratch.allocator;
    char* bytes = (char*)a->alloc(a->user, info.size + 1, 8, 0);
    u32 got = info.size ? os_beneath_read_range(root, rel, 0, (u32)info.size, bytes) : 0;
    const char* script = QV_AGENT_HOOK_SCRIPT;
    u32 n = cstr_len(script);
    bool found = false;
    for (u32 i = 0; got >= n && i <= got - n && !found; i++) found = memcmp(bytes + i, script, n) == 0;
    temp_alloc_scope_end(&scratch);
    return found;
}

u32 agent_hook_rewrite_configs(const char* projects_folder, u32 apply, StringBuilder* report) {
    if (!projects_folder || !projects_folder[0]) return 0;
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    Allocator* a = &scratch.allocator;
    struct Config {
        const char* rel;
        String text;
    };
    const Config configs[] = {{".claude/settings.json", agent_hook_settings_text()},
                              {".codex/hooks.json", agent_hook_codex_text()}};
    u32 count = 0;
    OsPathList projects = os_list_dirs(projects_folder, a);
    for (u32 i = 0; i < projects.count; i++) {
        const char* project = projects.paths[i];
        if (os_is_symlink(project)) continue;
        bool any = false;
        for (const Config& c : configs) any = any || ah_mentions_script(project, c.rel);
        if (!any) continue;
        // The new texts call the dispatcher: without it the agents would run nothing at all.
        if (!os_beneath_info(project, QV_AGENT_HOOK_DISPATCH).exists) {
            if (report) sb_fmt(report, "skipped %: no " QV_AGENT_HOOK_DISPATCH "\n", FMT_ARGS(project));
            continue;
        }
        for (const Config& c : configs) {
            if (!ah_mentions_script(project, c.rel)) continue;
            const char* path = ES_PATH(a, "%/%", project, c.rel);
            if (!apply) {
                if (report) sb_fmt(report, "would rewrite %\n", FMT_ARGS(path));
                count++;
            } else if (agent_hook_rewrite_config(path, c.text.value, c.text.len)) {
                if (report) sb_fmt(report, "rewrote % (previous contents in %.bak)\n", FMT_ARGS(path, path));
                count++;
            } else if (report) {
                sb_fmt(report, "could not rewrite %\n", FMT_ARGS(path));
            }
        }
    }
    temp_alloc_scope_end(&scratch);
    return count;
}
