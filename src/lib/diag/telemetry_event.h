// telemetry_event: the payloads of telemetry events. One schema table fixes every kind's fields
// (wire type, how to show it, enumeration names); one encoder per kind writes a payload, and one
// decoder reads any payload back from the schema. The payload writer and the little-endian
// helpers serve every telemetry format.
// Callers: the telemetry client (session events), the crash uploader (crash events), tools that
// read batches.
// Threads: any thread; pure functions over caller buffers.
// Never: allocates; writes past a capacity (an encoder that cannot fit returns 0); reads past a
// payload (a malformed one decodes to 0xFFFFFFFF).
#pragma once

#include "lib/base.h"

#define QV_TELEMETRY_MAX_PAYLOAD 4096u
#define QV_TELEMETRY_DECODE_ERROR 0xFFFFFFFFu

enum TelemetryEventKind {
    TELEMETRY_EVENT_BOOT = 1,
    TELEMETRY_EVENT_BUILD_FINISHED = 2,
    TELEMETRY_EVENT_SESSION_START = 3,
    TELEMETRY_EVENT_SESSION_END = 4,
    TELEMETRY_EVENT_CLI_COMMAND = 5,
    TELEMETRY_EVENT_BUILD = 6,
    TELEMETRY_EVENT_RUN = 7,
    TELEMETRY_EVENT_CRASH = 8,
    TELEMETRY_EVENT_FUNNEL = 9,
    TELEMETRY_EVENT_TOOL_LAUNCHED = 10,
    TELEMETRY_EVENT_AGENT_SESSION = 11,
    TELEMETRY_EVENT_PUBLISH = 12,
};

enum TelemetryWireType {
    TELEMETRY_WIRE_U8 = 0,
    TELEMETRY_WIRE_U16 = 1,
    TELEMETRY_WIRE_U32 = 2,
    TELEMETRY_WIRE_U64 = 3,
    TELEMETRY_WIRE_I32 = 4,
    TELEMETRY_WIRE_STR8 = 5,
    TELEMETRY_WIRE_STR16 = 6,
};

enum TelemetryDisplay {
    TELEMETRY_SHOW_UNSIGNED = 0,
    TELEMETRY_SHOW_SIGNED = 1,
    TELEMETRY_SHOW_HEX = 2,
    TELEMETRY_SHOW_BOOL = 3,
    TELEMETRY_SHOW_ENUM = 4,
    TELEMETRY_SHOW_TEXT = 5,
};

struct TelemetryFieldSchema {
    const char* name;
    u8 wire;                   // TelemetryWireType
    u8 display;                // TelemetryDisplay
    const char* const* names;  // enumerations only; null entries have no name
    u8 name_count;
};

struct TelemetryEventSchema {
    u16 kind;
    const char* name;
    const TelemetryFieldSchema* fields;
    u8 field_count;
    u8 min_fields;  // a payload may stop after this many fields ("run" alone: its "outcome")
};

// One event as read from a batch.
struct TelemetryEventView {
    u16 kind;
    u16 length;
    u32 offset_ms;
    const u8* payload;
};

struct TelemetryFieldValue {
    const char* name;
    u32 display;
    u64 value;
    i64 signed_value;  // signed 32-bit fields, sign-extended
    const char* text;  // texts (inside the payload) and enumeration names
    u32 text_length;
};

struct PayloadWriter {
    u8* buffer;
    u32 capacity;
    u32 length;
    u32 overflow;  // once set, every later write is ignored
};

// ---- Event records (fields in schema order; booleans as 32-bit, texts terminated or null) ----

struct TelemetrySessionStart {
    u8 app_kind;
    u8 reserved;
    u64 project_hash;
    u64 agent_session_hash;
    u16 cpu_cores;
    u32 ram_mb;
    u16 display_w;
    u16 display_h;
    u16 dpr_x100;
    const char* app_version;
    const char* engine_version;
    const char* cli_version;
    const char* os_name;
    const char* os_version;
    const char* cpu_name;
    const char* gpu_vendor;
    const char* gpu_name;
    const char* gpu_driver;
    const char* agent;
    const char* agent_version;
    const char* model;
    const char* game_title;
    const char* bundle_id;
};

struct TelemetryCrashEvent {
    u8 app_kind;
    u32 signal;
    u64 fault_addr;
    u64 signature;
    u32 uptime_ms;
    u64 project_hash;
    const char* crash_id;
    const char* top_frame;
    const char* app_version;
};

struct TelemetryCliCommand {
    i32 exit_code;
    u32 duration_ms;
    i32 json;
    const char* command;
    const char* subcommand;
    const char* error_code;
};

struct TelemetryBuild {
    u8 kind;
    u8 config;
    i32 success;
    u8 failure_class;
    u32 duration_ms, shaders_ms, codegen_ms, cook_ms, compile_ms, link_ms;
    u64 project_hash;
    const char* target;
    const char* template_name;
};

struct TelemetryRun {
    u8 via;
    i32 reached_first_frame;
    u16 signal;
    i32 exit_code;
    u32 first_frame_ms;
    u32 duration_ms;
    u64 project_hash;
    const char* target;
    u8 outcome;
};

struct TelemetryFunnel {
    u8 step;
    i32 ok;
    u8 flags;
    u32 duration_ms;
    const char* a;
    const char* b;
    const char* c;
};

struct TelemetryToolLaunched {
    i32 ok;
    const char* tool;
};

struct TelemetryPublish {
    u8 signing;
    i32 telemetry_off;
    u64 product_hash;
    u64 project_hash;
    const char* version;
    const char* targets;
    const char* bundle_ids;
};

// ---- Encoders: the payload length, 0 when it does not fit capacity ----

u16 telemetry_encode_boot(u8* out, u16 capacity, u32 app_version, const char* title);
u16 telemetry_encode_build_finished(u8* out, u16 capacity, u32 duration_ms, i32 success, u8 target,
                                    const char* error_class);
u16 telemetry_encode_session_start(u8* out, u16 capacity, const TelemetrySessionStart* e);
u16 telemetry_encode_session_end(u8* out, u16 capacity, u32 duration_ms, i32 exit_code);
u16 telemetry_encode_cli_command(u8* out, u16 capacity, const TelemetryCliCommand* e);
u16 telemetry_encode_build(u8* out, u16 capacity, const TelemetryBuild* e);
u16 telemetry_encode_run(u8* out, u16 capacity, const TelemetryRun* e);
u16 telemetry_encode_crash(u8* out, u16 capacity, const TelemetryCrashEvent* e);
u16 telemetry_encode_funnel(u8* out, u16 capacity, const TelemetryFunnel* e);
u16 telemetry_encode_tool_launched(u8* out, u16 capacity, const TelemetryToolLaunched* e);
u16 telemetry_encode_publish(u8* out, u16 capacity, const TelemetryPublish* e);

// ---- Schema and decoding ----

const TelemetryEventSchema* telemetry_event_schema(u32 kind);
const char* telemetry_event_name(u32 kind);
// The fields decoded; 0 for an unknown kind; QV_TELEMETRY_DECODE_ERROR when capacity is below the
// kind's field count or the payload is malformed.
u32 telemetry_event_decode(const TelemetryEventView* event, TelemetryFieldValue* values, u32 capacity);
const char* telemetry_app_kind_name(u32 value);
const char* telemetry_target_name(u32 value);
const char* telemetry_run_outcome_name(u32 value);
const char* telemetry_build_kind_name(u32 value);

// ---- Payload writer ----

void payload_writer_init(PayloadWriter* w, u8* buffer, u32 capacity);
void payload_put_u8(PayloadWriter* w, u8 v);
void payload_put_u16(PayloadWriter* w, u16 v);
void payload_put_u32(PayloadWriter* w, u32 v);
void payload_put_u64(PayloadWriter* w, u64 v);
void payload_put_uint(PayloadWriter* w, u64 v, u32 n);
void payload_put_bytes(PayloadWriter* w, const void* bytes, u32 n);
void payload_put_str8(PayloadWriter* w, const char* text);
void payload_put_str16(PayloadWriter* w, const char* text);
void payload_put_strn(PayloadWriter* w, const char* text, u32 maximum, u32 n);
// The bytes written, 0 once the writer overflowed.
u32 payload_writer_length(const PayloadWriter* w);
// An n-byte unsigned little-endian value (n at most 8), at any alignment.
u64 load_le_n(const void* p, u32 n);
