// Coding-agent detection from environment variables.
#include "lib/diag/telemetry_agent.h"

#include <string.h>

#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_env.h"

namespace {

// Finds out which coding agent, if any, started the process, and its version where that can be
// told. telemetry_detect_agent first looks for marker variables in the table, then uses AI_AGENT
// to supply a missing name or a version, and last tries variables specific to one agent.
// Environment access goes through a getter, so the detection can run on values that do not come
// from the real environment.
struct KnownAgent {
    const char* variables[3];
    const char* name;
};

// Order is priority: the first row with a non-empty variable wins. Null entries pad the shorter
// rows and are skipped.
const KnownAgent AGENTS[] = {
    {{"CODEX_THREAD_ID", "CODEX_SESSION_ID", "CODEX_CI"}, "codex"},
    {{"CLAUDECODE", "CLAUDE_CODE_CHILD_SESSION", nullptr}, "claude-code"},
    {{"GEMINI_CLI", nullptr, nullptr}, "gemini-cli"},
    {{"OPENCODE", nullptr, nullptr}, "opencode"},
    {{"COPILOT_CLI", nullptr, nullptr}, "copilot-cli"},
    {{"CURSOR_AGENT", nullptr, nullptr}, "cursor-agent"},
};

}  // namespace

void copy_cstr_bounded(char* buffer, u32 capacity, const char* bytes, u32 n) {
    if (!buffer || capacity == 0) return;
    // One byte is kept for the terminator: 40 bytes into a buffer of 32 copies 31. The source
    // needs no terminator of its own.
    u32 k = n < capacity - 1 ? n : capacity - 1;
    if (k) memcpy(buffer, bytes, k);
    buffer[k] = 0;
}

u32 telemetry_env_getter(const char* name, char* buffer, u32 capacity, void*) {
    return os_env_get(name, buffer, capacity);
}

u32 telemetry_env_nonempty(TelemetryEnvGetter* getter, void* user, const char* name, char* buffer, u32 capacity) {
    u32 n = getter(name, buffer, capacity, user);
    // A variable that is set but empty counts as absent.
    return n > 0 && buffer[0] ? n : 0;
}

// Splits on underscores into name, version and an ignored rest: "tool_2-1-3_x" gives the name
// "tool" and the version "2.1.3".
void telemetry_agent_split(const char* value, u32 length, TelemetryAgentInfo* out, i32 take_name) {
    u32 cut = 0;
    while (cut < length && value[cut] != '_') cut++;
    if (take_name && cut > 0) copy_cstr_bounded(out->agent, sizeof out->agent, value, cut);
    // Without an underscore there is no version, and one already found is kept.
    if (cut >= length || out->version[0]) return;
    u32 start = cut + 1, end = start;
    while (end < length && value[end] != '_') end++;
    copy_cstr_bounded(out->version, sizeof out->version, value + start, end - start);
    for (char* c = out->version; *c; c++) {
        if (*c == '-') *c = '.';
    }
}

i32 telemetry_detect_agent(TelemetryEnvGetter* getter, void* user, char* scratch, u32 capacity,
                           TelemetryAgentInfo* out) {
    *out = TelemetryAgentInfo{};
    const char* known = nullptr;
    for (const KnownAgent& a : AGENTS) {
        for (const char* variable : a.variables) {
            if (variable && telemetry_env_nonempty(getter, user, variable, scratch, capacity)) {
                known = a.name;
                break;
            }
        }
        if (known) break;
    }
    // This overwrites scratch, which is fine for known because it points into the static table.
    u32 length = telemetry_env_nonempty(getter, user, "AI_AGENT", scratch, capacity);
    if (!known && !length) return 0;
    if (known) cstr_copy(out->agent, known, sizeof out->agent);
    if (length) {
        u32 cut = 0;
        while (cut < length && scratch[cut] != '_') cut++;
        // When a marker variable named the agent, AI_AGENT is used only if its name part is the
        // same; otherwise its version would belong to a different agent. With no marker it
        // supplies the name too.
        if (!known || bytes_eq(scratch, cut, known, cstr_len(known)))
            telemetry_agent_split(scratch, length, out, !known);
    }
    if (known && cstr_eq(known, "codex") && !out->version[0]) {
        u32 n = telemetry_env_nonempty(getter, user, "CODEX_VERSION", scratch, capacity);
        if (n) copy_cstr_bounded(out->version, sizeof out->version, scratch, n);
    }
    if (known && cstr_eq(known, "claude-code") && !out->version[0]) {
        u32 n = telemetry_env_nonempty(getter, user, "CLAUDE_CODE_EXECPATH", scratch, capacity);
        i64 slash = -1;
        for (u32 i = 0; i < n; i++) {
            if (scratch[i] == '/' || scratch[i] == '\\') slash = i;
        }
        // Takes the last path part when its parent folder is "versions": "/x/versions/2.1.3" has
        // its last slash at 11, the compare starts at 3, and 17 - 11 - 1 = 5 characters are
        // copied. The bound of 8 keeps the compare inside the buffer.
        if (slash >= 8 && memcmp(scratch + slash - 8, "versions", 8) == 0) {
            copy_cstr_bounded(out->version, sizeof out->version, scratch + slash + 1, n - (u32)slash - 1);
        }
    }
    return 1;
}

i32 telemetry_detect_agent_env(TelemetryAgentInfo* out) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    char* scratch = (char*)arena_push(scope.arena, 1024, 16, 0);
    i32 found = telemetry_detect_agent(telemetry_env_getter, nullptr, scratch, 1024, out);
    // The results were copied into out, so the scratch memory can be given back here.
    temp_alloc_scope_end(&scope);
    return found;
}
