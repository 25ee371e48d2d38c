// The telemetry client: opt-outs, creation, identity and session events, recording and the frame step.
#include "lib/diag/telemetry.h"

#include <string.h>

#include "lib/diag/crash_report.h"
#include "lib/diag/telemetry_agent.h"
#include "lib/diag/telemetry_event.h"
#include "lib/diag/telemetry_id.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_cpu_topology.h"
#include "os/os_crash.h"
#include "os/os_env.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_random.h"
#include "os/os_time.h"

namespace {

// Collects events into one open batch, hands finished batches to the spool or the memory ring, and
// drives sending from the frame loop. telemetry_create decides once whether the client is enabled
// and where batches go; a disabled client still carries its ids, and recording calls on it do
// nothing. telemetry_event opens a batch on demand, telemetry_flush closes it, and telemetry_pump
// flushes by age before running the send step. At shutdown call telemetry_session_end, then
// telemetry_flush, then telemetry_destroy, since destroying does not store the open batch.
const u32 TOKEN_LENGTH = 64;
const u32 DEFAULT_MAX_BATCHES = 500;

}  // namespace

// ---- Opt-outs ----

i32 telemetry_dnt_value_opts_out(const char* text) {
    // Null, "", "0" and "false" do not opt out; any other text does, so both "1" and "no" turn
    // telemetry off.
    return text && text[0] && !cstr_eq(text, "0") && !cstr_eq(text, "false");
}

i32 telemetry_opt_out_state(void) {
    char dnt[256];
    // The environment is asked before the marker, so DO_NOT_TRACK is the reason reported when both
    // are set.
    if (os_env_get("DO_NOT_TRACK", dnt, sizeof dnt) > 0 && telemetry_dnt_value_opts_out(dnt)) return TELEMETRY_OFF_DNT;
    char folder[1024];
    // Without a data folder there is no place a marker could be, so this counts as not opted out.
    if (!diag_data_dir(folder, sizeof folder)) return TELEMETRY_ON;
    char marker[1100];
    fmt_buf(marker, sizeof marker, "%/telemetry_off", FMT_ARGS((const char*)folder));
    return os_file_exists(marker) ? TELEMETRY_OFF_MARKER : TELEMETRY_ON;
}

i32 telemetry_allowed(i32 force) {
    // A non-zero force skips both opt-outs.
    return force || telemetry_opt_out_state() == TELEMETRY_ON;
}

const char* telemetry_state_text(i32 state) {
    if (state == TELEMETRY_OFF_MARKER) return "off (ostrel telemetry off)";
    if (state == TELEMETRY_OFF_DNT) return "off (DO_NOT_TRACK is set)";
    return "on";
}

char* telemetry_off_path(Allocator* allocator) {
    char folder[1024];
    if (!diag_data_dir(folder, sizeof folder)) return nullptr;
    return (char*)string_fmt(allocator, "%/telemetry_off", FMT_ARGS((const char*)folder)).value;
}

i32 telemetry_set_opt_out(i32 off) {
    char folder[1024];
    if (!diag_data_dir(folder, sizeof folder)) return 0;
    char marker[1100];
    fmt_buf(marker, sizeof marker, "%/telemetry_off", FMT_ARGS((const char*)folder));
    // The folder may not exist yet, so it is created before the marker. What counts later is that
    // the file exists; its content is not read here.
    if (off) return os_directory_create(folder) && os_write_file(marker, "1", 1) ? 1 : 0;
    // Opting back in succeeds when there is no marker, so repeating the call is harmless.
    return !os_file_exists(marker) || os_delete_file(marker) ? 1 : 0;
}

// ---- The client ----

u64 telemetry_new_session_id(void) {
    u8 bytes[8];
    if (os_random_bytes(bytes, sizeof bytes)) {
        u64 id;
        memcpy(&id, bytes, 8);
        // A random value of zero is handled like a failed draw and falls through to the clocks.
        if (id) return id;
    }
    // Multiplying spreads small differences in the wall clock over the high bits, and the
    // nanosecond clock varies the low ones.
    return (os_unix_time_ms() * 0x9e3779b97f4a7c15ull) ^ os_now_ns();
}

f64 ms_since(u64 stamp_ns) {
    u64 now = os_now_ns();
    // A stamp later than now gives 0.0; the unsigned subtraction would otherwise wrap to a huge
    // age. With a stamp of 5000000 and now at 35000000 the result is 30.0.
    return now > stamp_ns ? (f64)(now - stamp_ns) / 1e6 : 0.0;
}

void telemetry_use_memory(TelemetryClient* client) {
    client->memory_mode = 1;
    for (u32 i = 0; i < QV_TELEMETRY_RING_SLOTS; i++) {
        // A slot is as large as the batch buffer, so any batch built there fits. Each call takes
        // new memory from the arena, four slots of 65536 bytes, so call this once per client.
        client->ring[i] = (u8*)arena_push(client->arena, QV_TELEMETRY_BATCH_BUFFER, 16, 0);
    }
}

TelemetryClient* telemetry_create(const TelemetryDesc* desc) {
    Arena* arena = arena_create(QV_MB(1), QV_KB(64), __FILE__, __LINE__);
    TelemetryClient* c = (TelemetryClient*)arena_push(arena, sizeof(TelemetryClient), 16, 1);
    c->arena = arena;
    c->allocator = (Allocator*)arena_push(arena, sizeof(Allocator), 16, 1);
    arena_allocator(c->allocator, arena);
    // The null test has to stand before cstr_len.
    c->enabled = desc->enabled && desc->token && cstr_len(desc->token) == TOKEN_LENGTH;
    c->max_batches = desc->max_batches ? desc->max_batches : DEFAULT_MAX_BATCHES;
    c->build_kind = desc->build_kind;
    c->aux_kind = desc->aux_kind;
    c->engine_sha = desc->engine_sha;
    c->machine_id = desc->no_machine_id ? 0 : telemetry_machine_id();
    c->session_id = telemetry_new_session_id();
    c->last_status = 0;
    // A disabled client has its ids but no addresses, buffers or folders, which is why the
    // functions below test enabled before they touch a batch.
    if (!c->enabled) return c;
    const char* base = desc->base_url ? desc->base_url : diag_default_base_url();
    c->events_url = (char*)string_fmt(c->allocator, "%/v1/events", FMT_ARGS(base)).value;
    c->authorization = (char*)string_fmt(c->allocator, "Bearer %", FMT_ARGS(desc->token)).value;
    c->batch_buffer = (u8*)arena_push(arena, QV_TELEMETRY_BATCH_BUFFER, 16, 0);
    c->body = (u8*)arena_push(arena, QV_TELEMETRY_MAX_BATCH, 16, 0);
    c->backoff_ms = QV_TELEMETRY_BACKOFF_START_MS;
    c->wait_base_ns = os_now_ns();
    c->wait_ms = 0;
    if (desc->memory_only) {
        telemetry_use_memory(c);
        return c;
    }
    char root[1024];
    if (desc->root_dir) {
        // A root that does not fit with its terminator (1024 characters or more) selects memory
        // mode, because a truncated path would name a different folder.
        if (cstr_len(desc->root_dir) >= sizeof root) {
            telemetry_use_memory(c);
            return c;
        }
        cstr_copy(root, desc->root_dir, sizeof root);
    } else if (!diag_data_dir(root, sizeof root)) {
        telemetry_use_memory(c);
        return c;
    }
    telemetry_dirs(c->allocator, root, &c->spool_dir, &c->sent_dir);
    if (!os_directory_create(c->spool_dir) || !os_directory_create(c->sent_dir)) {
        QV_LOG_WARN("lib", "telemetry: cannot create %; batches stay in memory", (const char*)c->spool_dir);
        // Cleared after the log line has used the path, so that a client in memory mode has no
        // folder.
        c->spool_dir = nullptr;
        c->sent_dir = nullptr;
        telemetry_use_memory(c);
        return c;
    }
    c->name_tag = (char*)string_fmt(c->allocator, "-%-", FMT_ARGS(fmt_arg_hex(0, 16))).value;
    c->claim_buffer = (char*)arena_push(arena, QV_TELEMETRY_NAME_SIZE, 16, 1);
    c->batch_name = (char*)arena_push(arena, QV_TELEMETRY_NAME_SIZE, 16, 1);
    // Comes last, when both folders exist and the name buffers are allocated.
    telemetry_spool_recover(c);
    return c;
}

void telemetry_set_app_info(TelemetryClient* client, const ReportAppInfo* info) {
    ReportBuildInfo build = {client->build_kind, client->engine_sha, client->session_id, client->machine_id};
    // Runs before the enabled test so that crash reports carry these facts even with telemetry
    // off.
    crash_report_set_facts(&build, info);
    if (!client->enabled) return;
    TelemetryAgentInfo agent;
    telemetry_detect_agent_env(&agent);
    const OsCpuInfo* cpu = os_cpu_info();
    const OsSystemInfo* system = os_system_info();
    TelemetrySessionStart e = {};
    e.app_kind = info->kind;
    e.project_hash = info->project_hash ? info->project_hash : build_project_hash();
    u32 cores = cpu ? cpu->logical_count : 0;
    // The field has 16 bits; clamping keeps a larger count from wrapping to a small one. An
    // unknown processor gives 0.
    e.cpu_cores = (u16)(cores > 65535 ? 65535 : cores);
    // Bytes to MiB: 17179869184 >> 20 is 16384.
    e.ram_mb = (u32)(system ? system->total_memory >> 20 : 0);
    e.display_w = info->window_width;
    e.display_h = info->window_height;
    e.dpr_x100 = info->pixel_ratio_percent;
    e.app_version = info->app_version;
    e.engine_version = info->engine_version;
    e.cli_version = info->cli_version;
    e.os_name = system ? system->name : nullptr;
    e.os_version = system ? system->version : nullptr;
    e.cpu_name = cpu ? cpu->name : nullptr;
    e.gpu_vendor = info->gpu_vendor;
    e.gpu_name = info->gpu_name;
    e.gpu_driver = info->gpu_driver;
    e.agent = agent.agent;
    e.agent_version = agent.version;
    e.model = "";
    e.game_title = info->game_title;
    e.bundle_id = info->bundle_id;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u8* payload = (u8*)arena_push(scope.arena, QV_TELEMETRY_MAX_PAYLOAD, 16, 0);
    u16 length = telemetry_encode_session_start(payload, QV_TELEMETRY_MAX_PAYLOAD, &e);
    // A length of zero means nothing was encoded, so no event is recorded, yet the session clock
    // below still starts.
    if (length) {
        telemetry_event(client, TELEMETRY_EVENT_SESSION_START, payload, length);
        // Stored at once instead of waiting for the batch to age, so a run that ends early still
        // leaves its start behind in the spool.
        telemetry_flush(client);
    }
    temp_alloc_scope_end(&scope);
    client->session_start_ns = os_now_ns();
    // Zero stands for "no session running", so a clock reading of 0 is moved to 1.
    if (client->session_start_ns == 0) client->session_start_ns = 1;
}

void telemetry_event(TelemetryClient* client, u16 kind, const void* payload, u32 length) {
    if (!client->enabled || length > QV_TELEMETRY_MAX_PAYLOAD) return;
    // A full batch is flushed first; that clears batch_open, and the event then starts a new batch
    // below.
    if (client->batch_open && !telemetry_batch_fits(&client->writer, length)) telemetry_flush(client);
    if (!client->batch_open) {
        // Two clocks are kept: the wall clock for the batch start and event offsets, the monotonic
        // one for the batch's age, which a clock change must not disturb.
        client->batch_start_ms = os_unix_time_ms();
        client->batch_open_ns = os_now_ns();
        telemetry_batch_begin(&client->writer, client->batch_buffer, QV_TELEMETRY_BATCH_BUFFER, client->build_kind,
                              client->aux_kind, client->machine_id, client->session_id, client->engine_sha,
                              client->batch_start_ms);
        client->batch_open = 1;
    }
    u64 now = os_unix_time_ms();
    // If the wall clock was set back the offset is 0. The clamp below caps it at 4294967295 ms,
    // about 49.7 days.
    u64 offset = now > client->batch_start_ms ? now - client->batch_start_ms : 0;
    telemetry_batch_append(&client->writer, kind, (u32)(offset > 0xFFFFFFFFull ? 0xFFFFFFFFull : offset), payload,
                           length);
}

void telemetry_flush(TelemetryClient* client) {
    if (!client->enabled || !client->batch_open) return;
    // Cleared before the early exits, so the next event begins a new batch even when this one is
    // empty or cannot be finished.
    client->batch_open = 0;
    if (client->writer.count == 0) return;
    u32 length = telemetry_batch_finish(&client->writer);
    // The next batch reuses batch_buffer, so the spool call must be done with these bytes when it
    // returns.
    if (length) telemetry_spool_batch(client, client->batch_buffer, length);
}

void telemetry_pump(TelemetryClient* client) {
    if (!client->enabled) return;
    // Age counts from the opening of the batch, not from its last event, so a steady trickle of
    // events cannot postpone storing.
    if (client->batch_open && ms_since(client->batch_open_ns) >= QV_TELEMETRY_BATCH_AGE_MS) telemetry_flush(client);
    telemetry_send_step(client);
}

void telemetry_session_end(TelemetryClient* client, i32 exit_code) {
    // Needs a session begun by telemetry_set_app_info. The stamp is cleared at the end, so a
    // second call records nothing.
    if (!client->enabled || !client->session_start_ns) return;
    f64 ms = ms_since(client->session_start_ns);
    // Converting a double beyond the u32 range is undefined in C++, hence the clamp before the
    // cast.
    u32 duration = ms >= 4294967295.0 ? 0xFFFFFFFFu : (u32)ms;
    u8 payload[8];
    u16 length = telemetry_encode_session_end(payload, sizeof payload, duration, exit_code);
    telemetry_event(client, TELEMETRY_EVENT_SESSION_END, payload, length);
    client->session_start_ns = 0;
}

void telemetry_disable(TelemetryClient* client) {
    telemetry_cancel_send(client);
    // The open batch is dropped, not stored. The memory stays until telemetry_destroy, so the
    // getters still work.
    client->batch_open = 0;
    client->enabled = 0;
}

void telemetry_destroy(TelemetryClient* client) {
    if (!client) return;
    // The request must be gone before the arena, which holds its body, address and authorization.
    telemetry_cancel_send(client);
    arena_destroy(client->arena);
}

i32 telemetry_enabled(const TelemetryClient* client) {
    return client && client->enabled ? 1 : 0;
}

u64 telemetry_client_machine_id(const TelemetryClient* client) {
    return client->machine_id;
}

u64 telemetry_session_id(const TelemetryClient* client) {
    return client->session_id;
}

const char* telemetry_spool_dir(const TelemetryClient* client) {
    return client->memory_mode ? nullptr : client->spool_dir;
}

const char* telemetry_sent_dir(const TelemetryClient* client) {
    return client->memory_mode ? nullptr : client->sent_dir;
}
