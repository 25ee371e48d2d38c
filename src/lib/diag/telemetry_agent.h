// telemetry_agent: which AI coding agent, if any, started this process, and its version, from the
// variables such agents set in the processes they start (and AI_AGENT, through which any tool can
// name itself). The telemetry client puts both into its session_start event.
// Callers: the telemetry client; tests through a getter filled from a table.
// Threads: any thread.
// Never: reports anything of the variables but a name and a version; reads files or another
// program's settings.
#pragma once

#include "lib/base.h"

struct TelemetryAgentInfo {
    char agent[32];    // empty when unknown
    char version[32];  // empty when unknown
};
static_assert(sizeof(TelemetryAgentInfo) == 64, "two 32-byte texts");

// Writes the variable's value, terminated, into buffer; its length, 0 when unset or too long.
typedef u32 TelemetryEnvGetter(const char* name, char* buffer, u32 capacity, void* user);

// 1 when a known agent's variable or a non-empty AI_AGENT was found. Every variable is read into
// the one scratch buffer; a value that does not fit reads as unset.
i32 telemetry_detect_agent(TelemetryEnvGetter* getter, void* user, char* scratch, u32 capacity,
                           TelemetryAgentInfo* out);
// The same over this process's environment, with 1024 bytes of the thread's temporary arena.
i32 telemetry_detect_agent_env(TelemetryAgentInfo* out);
// os_env_get as a getter.
u32 telemetry_env_getter(const char* name, char* buffer, u32 capacity, void* user);
// The getter's length when the variable is set and not empty, else 0.
u32 telemetry_env_nonempty(TelemetryEnvGetter* getter, void* user, const char* name, char* buffer, u32 capacity);
// AI_AGENT's "name_1-4-2" form: with take_name, a non-empty name part becomes the agent; the
// version part (up to a second '_', '-' read as '.') fills an empty version.
void telemetry_agent_split(const char* value, u32 length, TelemetryAgentInfo* out, i32 take_name);
// Copies min(n, capacity - 1) bytes and a terminator.
void copy_cstr_bounded(char* buffer, u32 capacity, const char* bytes, u32 n);
