// crash_upload: sends the crash records other runs left behind. Owns the crash folders below the
// data folder ("crashes/pending", "crashes/sent", "crashes/symbols"), the opt-out marker
// "crash_reports_off", the back-off marker, the queue of records one run sends, and the per-frame
// step that uploads each record (scrubbed), the end of its session log and the engine symbol maps
// of its modules, reports it to telemetry and files it into "sent".
// Callers: the engine's diagnostics session (init when the token has 64 characters, a step each
// frame, shutdown as soon as a step returns non-zero).
// Threads: the main thread; reads and requests run on the platform's threads and are only polled.
// Never: blocks a frame (large digests are computed in slices across steps); uploads a file a
// record names unless it is a session log under the local data folder, reached without links;
// puts a debug id into a path or address unless it is 32-64 lower-case hex digits; logs the token;
// sends a record twice (a record that cannot be filed is deleted).
#pragma once

#include "lib/base.h"
#include "lib/diag/crash_record.h"
#include "lib/diag/diag_upload.h"

struct Allocator;
struct Arena;
struct OsEntity;
struct OsHttpRequest;
struct SymbolUpload;
struct TelemetryClient;

#define QV_CRASH_PATH_BUFFER 1152u
#define QV_CRASH_RUN_LIMIT 8u
#define QV_CRASH_MAX_RECORD 4194304u
#define QV_CRASH_LOG_LIMIT_PUBLISH 262144u
#define QV_CRASH_LOG_LIMIT 8388608u
#define QV_CRASH_SENT_KEEP 20u
#define QV_CRASH_TMP_STALE_MS 60000ull
#define QV_CRASH_EXPIRY_MS 2592000000ull
#define QV_CRASH_BACKOFF_MS 900000ull
// Bytes digested per step: a 12 MiB body takes twelve frames, never one long one.
#define QV_CRASH_DIGEST_SLICE 1048576u
// The reservation of the per-record work arena. A record of QV_CRASH_MAX_RECORD bytes may be one
// seven-byte "module" line after another: its two parses then take about 55 MiB of module
// entries, beside the record, its scrubbed copy and a session log of QV_CRASH_LOG_LIMIT.
#define QV_CRASH_WORK_RESERVE (QV_MB(64) + 14ull * QV_CRASH_MAX_RECORD)

enum CrashUploadState {
    CRASH_NEXT_RECORD = 0,
    CRASH_READING_RECORD = 1,
    CRASH_SENDING_RECORD = 2,
    CRASH_READING_LOG = 3,
    CRASH_SENDING_LOG = 4,
    CRASH_SENDING_MAPS = 5,
    CRASH_FINISHED = 6,
};

enum CrashUploadDone {
    CRASH_UPLOAD_WORKING = 0,
    CRASH_UPLOAD_DONE = 1,
    CRASH_UPLOAD_STOPPED = 2,
};

struct CrashUploadDesc {
    const char* base_url;  // null: the build's default address
    const char* token;     // exactly 64 characters, or no uploader
    TelemetryClient* telemetry;
    const char* root;  // null: the data folder
};

struct CrashReportCounts {
    u32 sent;
    u32 rejected;
    u32 maps_sent;
};

struct CrashUploader {
    Arena* arena;
    Allocator* allocator;
    char* base_url;
    char* authorization;
    char* token;
    char* root;
    char* pending_dir;
    char* sent_dir;
    char* symbols_dir;
    char* backoff_path;
    TelemetryClient* telemetry;
    char** queue;
    u32 queue_count;
    u32 next_index;
    i32 state;
    u32 done;
    u32 sent_count;
    u32 rejected_count;
    u32 maps_sent;
    char* claim_path;
    char* original_path;
    Arena* work_arena;
    Allocator* work_allocator;
    OsEntity* read;
    OsHttpRequest* request;
    char* body;
    u32 body_length;
    CrashRecordInfo record;
    char* log_path;
    char* log_data;
    u32 log_length;
    u32 log_truncated;
    SymbolUpload* symbols;
    // The upload being digested before it starts: its address suffix, null when none.
    const char* pending_suffix;
    DiagUpload upload;
};

// ---- Setup, queue and folders ----

CrashUploader* crash_report_init(const CrashUploadDesc* desc);
void crash_report_shutdown(CrashUploader* uploader);
CrashReportCounts crash_report_counts(const CrashUploader* uploader);
void crash_queue_scan(CrashUploader* uploader);
i32 crash_claim(CrashUploader* uploader, const char* path);
void crash_claim_release(CrashUploader* uploader);
void crash_record_finish(CrashUploader* uploader, i32 stored);
i32 crash_report_set_opt_out(i32 off);
i32 crash_report_opted_out(void);
void delete_folder_files(const char* folder);
char* text_dup(Allocator* allocator, const char* text);

// ---- The step ----

// CrashUploadDone: 0 while there is work, 1 finished, 2 stopped by a failed upload; 1 for null.
u32 crash_report_send_step(CrashUploader* uploader);
// Starts digesting body for a PUT to "<base>/v1/crashes/<id><suffix>"; the request starts once the
// digest is complete (crash_upload_continue).
void crash_upload_start(CrashUploader* uploader, const char* suffix, const void* body, u32 length);
// One digest slice; then the request. 0 while digesting, 1 when the request started, -1 when it
// could not start.
i32 crash_upload_continue(CrashUploader* uploader);
void crash_digest_hex(CrashUploader* uploader, const void* body, u32 length);
SymbolUpload* crash_symbol_maps_start(CrashUploader* uploader);
void crash_telemetry_event(CrashUploader* uploader);
void crash_record_stored(CrashUploader* uploader);
// 0 while the upload runs; otherwise 1 with the status (-1 without an answer), request released.
i32 crash_upload_poll(CrashUploader* uploader, i32* status);
void crash_next_record(CrashUploader* uploader);
u32 crash_log_limit(String app_kind);
// 1 when path is a session log of an engine application of this account: absolute,
// "<local data folder>/<application>/logs/session_*.log", without "." or ".." parts, and no part
// of it from the data folder down is a link.
i32 crash_log_path_allowed(const char* path);
