// telemetry: usage events of an engine application, collected into batches, kept in a spool folder
// (across runs) and posted to the diagnostics service one batch per request, never blocking a
// frame. The client record, its opt-outs (DO_NOT_TRACK, the "telemetry_off" marker, builds made
// without telemetry), the ".tlm" batch format and its writer and reader, the spool and sent
// folders with their limits and repair, the memory ring used when folders cannot be, and the
// sender with its back-off and drain.
// Callers: the engine's diagnostics session (create, app info, pump each frame, session end,
// flush, destroy); the crash uploader records "crash" events.
// Threads: one client is used from one thread (the main thread); the HTTP request runs on the
// platform's I/O threads and is only polled. Processes sharing a spool coordinate by claim renames.
// Never: runs without a 64-character token or with an opt-out set; logs the token; sends a batch
// it did not validate; holds more than one batch claimed; waits for the network.
#pragma once

#include "lib/base.h"

struct Allocator;
struct Arena;
struct OsHttpRequest;
struct ReportAppInfo;

#define QV_TELEMETRY_HEADER_SIZE 52u
#define QV_TELEMETRY_MAX_BATCH 262144u
#define QV_TELEMETRY_BATCH_BUFFER 65536u
#define QV_TELEMETRY_MAX_EVENTS 4096u
#define QV_TELEMETRY_RING_SLOTS 4u
#define QV_TELEMETRY_NAME_SIZE 1280u
#define QV_TELEMETRY_SPOOL_MAX_BYTES 2097152u
#define QV_TELEMETRY_SENT_MAX_FILES 20u
#define QV_TELEMETRY_SENT_MAX_BYTES 5242880u
#define QV_TELEMETRY_BACKOFF_START_MS 30000u
#define QV_TELEMETRY_BATCH_AGE_MS 30000u

enum TelemetryOptOut {
    TELEMETRY_ON = 0,
    TELEMETRY_OFF_MARKER = 1,
    TELEMETRY_OFF_DNT = 2,
};

enum TelemetryResultClass {
    TELEMETRY_ACCEPTED = 0,
    TELEMETRY_REFUSED = 1,
    TELEMETRY_RETRY = 2,
};

enum TelemetryDrainState {
    TELEMETRY_DRAIN_SENDING = 0,
    TELEMETRY_DRAIN_DONE = 1,
    TELEMETRY_DRAIN_STOPPED = 2,
};

struct TelemetryDesc {
    u8 build_kind;  // 0 dev, 1 test, 2 publish
    u8 aux_kind;    // 0 to 5
    u64 engine_sha;
    const char* token;  // exactly 64 characters, or telemetry stays off
    u32 enabled;
    u32 memory_only;
    u32 no_machine_id;
    const char* base_url;  // null: the build's default address
    const char* root_dir;  // null: the engine's data folder
    u32 max_batches;       // 0: 500
};

struct TelemetryBatchWriter {
    u8* buffer;
    u32 capacity;
    u32 length;
    u16 count;
    u32 overflow;
};

struct TelemetryBatchView {
    u8 build_kind;
    u8 aux_kind;
    u64 reserved;
    u64 machine_id;
    u64 session_id;
    u64 engine_sha;
    u64 start_ms;
    u32 event_count;
    const u8* records;
    u32 records_length;
};

struct TelemetryEventView;

struct TelemetryClient {
    Arena* arena;
    Allocator* allocator;  // over arena
    u32 enabled;
    u32 memory_mode;
    u8 build_kind;
    u8 aux_kind;
    u64 machine_id;
    u64 session_id;
    u64 engine_sha;
    char* events_url;
    char* authorization;
    char* spool_dir;  // null in memory mode
    char* sent_dir;
    char* name_tag;
    u32 max_batches;
    u32 sequence;
    // The open batch.
    u8* batch_buffer;
    TelemetryBatchWriter writer;
    u32 batch_open;
    u64 batch_start_ms;  // wall clock
    u64 batch_open_ns;   // monotonic
    // The memory ring.
    u8* ring[QV_TELEMETRY_RING_SLOTS];
    u32 ring_length[QV_TELEMETRY_RING_SLOTS];
    u32 ring_head;
    u32 ring_count;
    // Sending.
    OsHttpRequest* request;
    u8* body;
    u32 body_length;
    char* claim;  // claim_buffer while a spool file is claimed
    char* claim_buffer;
    char* batch_name;
    u64 wait_base_ns;
    u32 wait_ms;
    u32 backoff_ms;
    u32 draining;
    u32 gave_up;
    i32 last_status;
    u64 session_start_ns;  // 0: no session running
};

// ---- Opt-outs ----

i32 telemetry_opt_out_state(void);
i32 telemetry_allowed(i32 force);
i32 telemetry_dnt_value_opts_out(const char* text);
const char* telemetry_state_text(i32 state);
i32 telemetry_set_opt_out(i32 off);
char* telemetry_off_path(Allocator* allocator);

// ---- The client ----

// Never null; disabled without a 64-character token, without desc->enabled, or when it cannot be
// set up.
TelemetryClient* telemetry_create(const TelemetryDesc* desc);
// Sets the crash facts (also for a disabled client) and records session_start, stored at once.
void telemetry_set_app_info(TelemetryClient* client, const ReportAppInfo* info);
// Records one event (payload copied; longer than 4096 bytes is ignored).
void telemetry_event(TelemetryClient* client, u16 kind, const void* payload, u32 length);
void telemetry_flush(TelemetryClient* client);
// The per-frame step: stores a batch open for 30 s, then runs the send step.
void telemetry_pump(TelemetryClient* client);
void telemetry_session_end(TelemetryClient* client, i32 exit_code);
void telemetry_disable(TelemetryClient* client);
void telemetry_destroy(TelemetryClient* client);
i32 telemetry_enabled(const TelemetryClient* client);
u64 telemetry_client_machine_id(const TelemetryClient* client);
u64 telemetry_session_id(const TelemetryClient* client);
const char* telemetry_spool_dir(const TelemetryClient* client);
const char* telemetry_sent_dir(const TelemetryClient* client);
u64 telemetry_new_session_id(void);
void telemetry_use_memory(TelemetryClient* client);
f64 ms_since(u64 stamp_ns);

// ---- Batches ----

i32 telemetry_batch_begin(TelemetryBatchWriter* w, u8* buffer, u32 capacity, u8 build_kind, u8 aux_kind, u64 machine_id,
                          u64 session_id, u64 engine_sha, u64 start_ms);
i32 telemetry_batch_append(TelemetryBatchWriter* w, u16 kind, u32 offset_ms, const void* payload, u32 length);
i32 telemetry_batch_fits(const TelemetryBatchWriter* w, u32 length);
u32 telemetry_batch_finish(TelemetryBatchWriter* w);
i32 telemetry_batch_parse(const void* bytes, u32 length, TelemetryBatchView* view);
// The record at *position (starting at 0) of a parsed batch; 0 at the end.
i32 telemetry_batch_next(const TelemetryBatchView* view, u32* position, TelemetryEventView* event);

// ---- The spool ----

void telemetry_dirs(Allocator* allocator, const char* root, char** spool, char** sent);
i32 telemetry_default_dirs(Allocator* allocator, char** spool, char** sent);
void telemetry_spool_batch(TelemetryClient* client, const u8* batch, u32 length);
void telemetry_prune_dir(const char* folder, u32 max_files, u64 max_bytes);
void telemetry_spool_recover(TelemetryClient* client);
// The ".tlm" files of a folder sorted by name (oldest first); count in *out_count.
char** telemetry_list_batches(const char* folder, Allocator* allocator, u32* out_count);
i32 telemetry_is_own_batch(const TelemetryClient* client, const char* path);
u32 telemetry_pending_count(TelemetryClient* client);

// ---- Sending ----

i32 telemetry_claim_next(TelemetryClient* client);
i32 telemetry_classify_result(u32 state, i32 status);
void telemetry_send_done(TelemetryClient* client, i32 result_class, i32 status);
void telemetry_cancel_send(TelemetryClient* client);
void telemetry_ring_requeue(TelemetryClient* client);
void telemetry_set_wait(TelemetryClient* client, u32 ms);
void telemetry_send_step(TelemetryClient* client);
void telemetry_drain_begin(TelemetryClient* client);
i32 telemetry_drain_poll(TelemetryClient* client);
i32 telemetry_last_status(const TelemetryClient* client);
