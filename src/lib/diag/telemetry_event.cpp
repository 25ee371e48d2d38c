// Telemetry event payloads: the schema table, schema-driven encoders and the generic decoder.
#include "lib/diag/telemetry_event.h"

#include <string.h>

#include "lib/byte_order.h"
#include "lib/string_builder.h"

namespace {

const char* const APP_KINDS[] = {"cli", "studio", "game_dev", "game_publish", "hook"};
const char* const TARGETS[] = {"windows", "macos", "ios", "wasm", "linux"};
const char* const BUILD_KINDS[] = {"build", "run", "publish", "test"};
const char* const CONFIGS[] = {"debug", "release", "publish"};
const char* const FAILURE_CLASSES[] = {"none", "compile_user", "compile_engine", "link",    "toolchain_missing",
                                       "cook", "shader",       nullptr,          "signing", "deploy",
                                       "other"};
const char* const VIA[] = {"cli", "studio"};
const char* const RUN_OUTCOMES[] = {"unknown", "ok", "crash", "error", "script_no_quit", "hang", "no_gpu"};
const char* const FUNNEL_STEPS[] = {"studio_first_launch", "engine_installed", "project_created", "toolchain_installed",
                                    "update_applied"};
const char* const SIGNINGS[] = {"none", "ad-hoc", "developer_id", "app_store", "development"};
const char* const BATCH_BUILD_KINDS[] = {"dev", "test", "publish"};

#define F_U8(n) \
    { n, TELEMETRY_WIRE_U8, TELEMETRY_SHOW_UNSIGNED, nullptr, 0 }
#define F_U16(n) \
    { n, TELEMETRY_WIRE_U16, TELEMETRY_SHOW_UNSIGNED, nullptr, 0 }
#define F_U32(n) \
    { n, TELEMETRY_WIRE_U32, TELEMETRY_SHOW_UNSIGNED, nullptr, 0 }
#define F_I32(n) \
    { n, TELEMETRY_WIRE_I32, TELEMETRY_SHOW_SIGNED, nullptr, 0 }
#define F_HEX32(n) \
    { n, TELEMETRY_WIRE_U32, TELEMETRY_SHOW_HEX, nullptr, 0 }
#define F_HEX64(n) \
    { n, TELEMETRY_WIRE_U64, TELEMETRY_SHOW_HEX, nullptr, 0 }
#define F_BOOL(n) \
    { n, TELEMETRY_WIRE_U8, TELEMETRY_SHOW_BOOL, nullptr, 0 }
#define F_ENUM(n, list) \
    { n, TELEMETRY_WIRE_U8, TELEMETRY_SHOW_ENUM, list, (u8)QV_ARRAY_COUNT(list) }
#define F_TEXT(n) \
    { n, TELEMETRY_WIRE_STR8, TELEMETRY_SHOW_TEXT, nullptr, 0 }
#define F_LONG(n) \
    { n, TELEMETRY_WIRE_STR16, TELEMETRY_SHOW_TEXT, nullptr, 0 }

const TelemetryFieldSchema BOOT[] = {F_U32("app_version"), F_TEXT("title")};
const TelemetryFieldSchema BUILD_FINISHED[] = {F_U32("duration_ms"), F_BOOL("success"), F_ENUM("target", TARGETS),
                                               F_TEXT("error_class")};
const TelemetryFieldSchema SESSION_START[] = {F_ENUM("app_kind", APP_KINDS),
                                              F_U8("reserved"),
                                              F_HEX64("project_hash"),
                                              F_HEX64("agent_session_hash"),
                                              F_U16("cpu_cores"),
                                              F_U32("ram_mb"),
                                              F_U16("display_w"),
                                              F_U16("display_h"),
                                              F_U16("dpr_x100"),
                                              F_TEXT("app_version"),
                                              F_TEXT("engine_version"),
                                              F_TEXT("cli_version"),
                                              F_TEXT("os_name"),
                                              F_TEXT("os_version"),
                                              F_TEXT("cpu_name"),
                                              F_TEXT("gpu_vendor"),
                                              F_TEXT("gpu_name"),
                                              F_TEXT("gpu_driver"),
                                              F_TEXT("agent"),
                                              F_TEXT("agent_version"),
                                              F_TEXT("model"),
                                              F_TEXT("game_title"),
                                              F_TEXT("bundle_id")};
const TelemetryFieldSchema SESSION_END[] = {F_U32("duration_ms"), F_I32("exit_code")};
const TelemetryFieldSchema CLI_COMMAND[] = {F_I32("exit_code"), F_U32("duration_ms"), F_BOOL("json"),
                                            F_TEXT("command"),  F_TEXT("subcommand"), F_TEXT("error_code")};
const TelemetryFieldSchema BUILD[] = {F_ENUM("kind", BUILD_KINDS), F_ENUM("config", CONFIGS),
                                      F_BOOL("success"),           F_ENUM("failure_class", FAILURE_CLASSES),
                                      F_U32("duration_ms"),        F_U32("shaders_ms"),
                                      F_U32("codegen_ms"),         F_U32("cook_ms"),
                                      F_U32("compile_ms"),         F_U32("link_ms"),
                                      F_HEX64("project_hash"),     F_TEXT("target"),
                                      F_TEXT("template")};
const TelemetryFieldSchema RUN[] = {F_ENUM("via", VIA),
                                    F_BOOL("reached_first_frame"),
                                    F_U16("signal"),
                                    F_I32("exit_code"),
                                    F_U32("first_frame_ms"),
                                    F_U32("duration_ms"),
                                    F_HEX64("project_hash"),
                                    F_TEXT("target"),
                                    F_ENUM("outcome", RUN_OUTCOMES)};
const TelemetryFieldSchema CRASH[] = {
    F_ENUM("app_kind", APP_KINDS), F_HEX32("signal"),  F_HEX64("fault_addr"), F_HEX64("signature"), F_U32("uptime_ms"),
    F_HEX64("project_hash"),       F_TEXT("crash_id"), F_TEXT("top_frame"),   F_TEXT("app_version")};
const TelemetryFieldSchema FUNNEL[] = {F_ENUM("step", FUNNEL_STEPS),
                                       F_BOOL("ok"),
                                       F_U8("flags"),
                                       F_U32("duration_ms"),
                                       F_TEXT("a"),
                                       F_TEXT("b"),
                                       F_TEXT("c")};
const TelemetryFieldSchema TOOL_LAUNCHED[] = {F_BOOL("ok"), F_TEXT("tool")};
const TelemetryFieldSchema AGENT_SESSION[] = {F_BOOL("hooks_active"),  F_HEX64("session_hash"), F_U32("tool_calls"),
                                              F_U32("ostrel_calls"),   F_U32("duration_ms"),    F_TEXT("agent"),
                                              F_TEXT("agent_version"), F_LONG("models"),        F_LONG("skills")};
const TelemetryFieldSchema PUBLISH[] = {F_ENUM("signing", SIGNINGS), F_BOOL("telemetry_off"), F_HEX64("product_hash"),
                                        F_HEX64("project_hash"),     F_TEXT("version"),       F_TEXT("targets"),
                                        F_LONG("bundle_ids")};

#define ROW(kind, name, fields, min) \
    { kind, name, fields, (u8)QV_ARRAY_COUNT(fields), min }
const TelemetryEventSchema SCHEMA[] = {
    ROW(1, "boot", BOOT, 2),
    ROW(2, "build_finished", BUILD_FINISHED, 4),
    ROW(3, "session_start", SESSION_START, 23),
    ROW(4, "session_end", SESSION_END, 2),
    ROW(5, "cli_command", CLI_COMMAND, 6),
    ROW(6, "build", BUILD, 13),
    ROW(7, "run", RUN, 8),
    ROW(8, "crash", CRASH, 9),
    ROW(9, "funnel", FUNNEL, 7),
    ROW(10, "tool_launched", TOOL_LAUNCHED, 2),
    ROW(11, "agent_session", AGENT_SESSION, 9),
    ROW(12, "publish", PUBLISH, 7),
};

// One field's value for the encoder: a number, or a text for text fields.
struct FieldIn {
    u64 number;
    const char* text;
};

FieldIn num(u64 v) {
    return FieldIn{v, nullptr};
}

FieldIn flag(i32 v) {
    return FieldIn{v ? 1u : 0u, nullptr};
}

FieldIn txt(const char* t) {
    return FieldIn{0, t};
}

// Writes the kind's fields in schema order (the wire order); the length, 0 when it does not fit.
u16 encode(u32 kind, const FieldIn* in, u8* out, u16 capacity) {
    const TelemetryEventSchema* schema = telemetry_event_schema(kind);
    PayloadWriter w;
    payload_writer_init(&w, out, capacity);
    static const u32 WIDTH[] = {1, 2, 4, 8, 4};
    for (u32 i = 0; i < schema->field_count; i++) {
        u8 wire = schema->fields[i].wire;
        if (wire == TELEMETRY_WIRE_STR8) {
            payload_put_str8(&w, in[i].text);
        } else if (wire == TELEMETRY_WIRE_STR16) {
            payload_put_str16(&w, in[i].text);
        } else {
            payload_put_uint(&w, in[i].number, WIDTH[wire]);
        }
    }
    return (u16)payload_writer_length(&w);
}

const char* name_in(const char* const* names, u32 count, u64 value) {
    return value < count && names[value] ? names[value] : "unknown";
}

}  // namespace

// ---- Payload writer ----

void payload_writer_init(PayloadWriter* w, u8* buffer, u32 capacity) {
    *w = PayloadWriter{buffer, capacity, 0, 0};
}

void payload_put_bytes(PayloadWriter* w, const void* bytes, u32 n) {
    if (w->overflow || n > w->capacity - w->length) {
        w->overflow = 1;
        return;
    }
    if (n) memcpy(w->buffer + w->length, bytes, n);
    w->length += n;
}

void payload_put_uint(PayloadWriter* w, u64 v, u32 n) {
    u8 bytes[8];
    store_le64(bytes, v);
    payload_put_bytes(w, bytes, n);
}

void payload_put_u8(PayloadWriter* w, u8 v) {
    payload_put_uint(w, v, 1);
}

void payload_put_u16(PayloadWriter* w, u16 v) {
    payload_put_uint(w, v, 2);
}

void payload_put_u32(PayloadWriter* w, u32 v) {
    payload_put_uint(w, v, 4);
}

void payload_put_u64(PayloadWriter* w, u64 v) {
    payload_put_uint(w, v, 8);
}

void payload_put_strn(PayloadWriter* w, const char* text, u32 maximum, u32 n) {
    u32 length = text ? cstr_len(text) : 0;
    if (length > maximum) length = maximum;
    payload_put_uint(w, length, n);
    payload_put_bytes(w, text, length);
}

void payload_put_str8(PayloadWriter* w, const char* text) {
    payload_put_strn(w, text, 255, 1);
}

void payload_put_str16(PayloadWriter* w, const char* text) {
    payload_put_strn(w, text, 65535, 2);
}

u32 payload_writer_length(const PayloadWriter* w) {
    return w->overflow ? 0 : w->length;
}

u64 load_le_n(const void* p, u32 n) {
    u8 bytes[8] = {};
    memcpy(bytes, p, n < 8 ? n : 8);
    return load_le64(bytes);
}

// ---- Encoders ----

u16 telemetry_encode_boot(u8* out, u16 capacity, u32 app_version, const char* title) {
    const FieldIn in[] = {num(app_version), txt(title)};
    return encode(TELEMETRY_EVENT_BOOT, in, out, capacity);
}

u16 telemetry_encode_build_finished(u8* out, u16 capacity, u32 duration_ms, i32 success, u8 target,
                                    const char* error_class) {
    const FieldIn in[] = {num(duration_ms), flag(success), num(target), txt(error_class)};
    return encode(TELEMETRY_EVENT_BUILD_FINISHED, in, out, capacity);
}

u16 telemetry_encode_session_start(u8* out, u16 capacity, const TelemetrySessionStart* e) {
    const FieldIn in[] = {num(e->app_kind),       num(0),
                          num(e->project_hash),   num(e->agent_session_hash),
                          num(e->cpu_cores),      num(e->ram_mb),
                          num(e->display_w),      num(e->display_h),
                          num(e->dpr_x100),       txt(e->app_version),
                          txt(e->engine_version), txt(e->cli_version),
                          txt(e->os_name),        txt(e->os_version),
                          txt(e->cpu_name),       txt(e->gpu_vendor),
                          txt(e->gpu_name),       txt(e->gpu_driver),
                          txt(e->agent),          txt(e->agent_version),
                          txt(e->model),          txt(e->game_title),
                          txt(e->bundle_id)};
    return encode(TELEMETRY_EVENT_SESSION_START, in, out, capacity);
}

u16 telemetry_encode_session_end(u8* out, u16 capacity, u32 duration_ms, i32 exit_code) {
    const FieldIn in[] = {num(duration_ms), num((u32)exit_code)};
    return encode(TELEMETRY_EVENT_SESSION_END, in, out, capacity);
}

u16 telemetry_encode_cli_command(u8* out, u16 capacity, const TelemetryCliCommand* e) {
    const FieldIn in[] = {num((u32)e->exit_code), num(e->duration_ms), flag(e->json),
                          txt(e->command),        txt(e->subcommand),  txt(e->error_code)};
    return encode(TELEMETRY_EVENT_CLI_COMMAND, in, out, capacity);
}

u16 telemetry_encode_build(u8* out, u16 capacity, const TelemetryBuild* e) {
    const FieldIn in[] = {num(e->kind),         num(e->config),     flag(e->success),     num(e->failure_class),
                          num(e->duration_ms),  num(e->shaders_ms), num(e->codegen_ms),   num(e->cook_ms),
                          num(e->compile_ms),   num(e->link_ms),    num(e->project_hash), txt(e->target),
                          txt(e->template_name)};
    return encode(TELEMETRY_EVENT_BUILD, in, out, capacity);
}

u16 telemetry_encode_run(u8* out, u16 capacity, const TelemetryRun* e) {
    const FieldIn in[] = {num(e->via),
                          flag(e->reached_first_frame),
                          num(e->signal),
                          num((u32)e->exit_code),
                          num(e->first_frame_ms),
                          num(e->duration_ms),
                          num(e->project_hash),
                          txt(e->target),
                          num(e->outcome)};
    return encode(TELEMETRY_EVENT_RUN, in, out, capacity);
}

u16 telemetry_encode_crash(u8* out, u16 capacity, const TelemetryCrashEvent* e) {
    const FieldIn in[] = {num(e->app_kind),  num(e->signal),    num(e->fault_addr),
                          num(e->signature), num(e->uptime_ms), num(e->project_hash),
                          txt(e->crash_id),  txt(e->top_frame), txt(e->app_version)};
    return encode(TELEMETRY_EVENT_CRASH, in, out, capacity);
}

u16 telemetry_encode_funnel(u8* out, u16 capacity, const TelemetryFunnel* e) {
    const FieldIn in[] = {num(e->step), flag(e->ok), num(e->flags), num(e->duration_ms),
                          txt(e->a),    txt(e->b),   txt(e->c)};
    return encode(TELEMETRY_EVENT_FUNNEL, in, out, capacity);
}

u16 telemetry_encode_tool_launched(u8* out, u16 capacity, const TelemetryToolLaunched* e) {
    const FieldIn in[] = {flag(e->ok), txt(e->tool)};
    return encode(TELEMETRY_EVENT_TOOL_LAUNCHED, in, out, capacity);
}

u16 telemetry_encode_publish(u8* out, u16 capacity, const TelemetryPublish* e) {
    const FieldIn in[] = {num(e->signing), flag(e->telemetry_off), num(e->product_hash), num(e->project_hash),
                          txt(e->version), txt(e->targets),        txt(e->bundle_ids)};
    return encode(TELEMETRY_EVENT_PUBLISH, in, out, capacity);
}

// ---- Schema and decoding ----

const TelemetryEventSchema* telemetry_event_schema(u32 kind) {
    for (const TelemetryEventSchema& row : SCHEMA) {
        if (row.kind == kind) return &row;
    }
    return nullptr;
}

const char* telemetry_event_name(u32 kind) {
    const TelemetryEventSchema* schema = telemetry_event_schema(kind);
    return schema ? schema->name : nullptr;
}

u32 telemetry_event_decode(const TelemetryEventView* event, TelemetryFieldValue* values, u32 capacity) {
    const TelemetryEventSchema* schema = telemetry_event_schema(event->kind);
    if (!schema) return 0;
    if (capacity < schema->field_count) return QV_TELEMETRY_DECODE_ERROR;
    static const u32 WIDTH[] = {1, 2, 4, 8, 4};
    u32 pos = 0, length = event->length;
    const u8* p = event->payload;
    for (u32 i = 0; i < schema->field_count; i++) {
        if (i >= schema->min_fields && pos == length) return i;
        const TelemetryFieldSchema& f = schema->fields[i];
        TelemetryFieldValue* v = &values[i];
        *v = TelemetryFieldValue{};
        v->name = f.name;
        v->display = f.display;
        if (f.wire == TELEMETRY_WIRE_STR8 || f.wire == TELEMETRY_WIRE_STR16) {
            u32 n = f.wire == TELEMETRY_WIRE_STR8 ? 1 : 2;
            if (length - pos < n) return QV_TELEMETRY_DECODE_ERROR;
            u32 text_length = (u32)load_le_n(p + pos, n);
            pos += n;
            if (length - pos < text_length) return QV_TELEMETRY_DECODE_ERROR;
            v->text = (const char*)p + pos;
            v->text_length = text_length;
            pos += text_length;
            continue;
        }
        u32 n = WIDTH[f.wire];
        if (length - pos < n) return QV_TELEMETRY_DECODE_ERROR;
        v->value = load_le_n(p + pos, n);
        pos += n;
        if (f.wire == TELEMETRY_WIRE_I32) v->signed_value = (i32)(u32)v->value;
        if (f.display == TELEMETRY_SHOW_ENUM) {
            v->text = name_in(f.names, f.name_count, v->value);
            v->text_length = cstr_len(v->text);
        }
    }
    return schema->field_count;
}

const char* telemetry_app_kind_name(u32 value) {
    return name_in(APP_KINDS, QV_ARRAY_COUNT(APP_KINDS), value);
}

const char* telemetry_target_name(u32 value) {
    return name_in(TARGETS, QV_ARRAY_COUNT(TARGETS), value);
}

const char* telemetry_run_outcome_name(u32 value) {
    return name_in(RUN_OUTCOMES, QV_ARRAY_COUNT(RUN_OUTCOMES), value);
}

const char* telemetry_build_kind_name(u32 value) {
    return name_in(BATCH_BUILD_KINDS, QV_ARRAY_COUNT(BATCH_BUILD_KINDS), value);
}
