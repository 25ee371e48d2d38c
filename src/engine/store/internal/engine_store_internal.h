// engine_store_internal.h: what the installer's sources share: record types by name, bounded
// reads of typed-text records, path pieces, formatted paths in an allocator, and the steps of the
// trash and the layout that the install job calls.
// Callers: the engine_store sources only (and their tests). Threads: as the caller.
// Never: keeps state between calls.
#pragma once

#include "engine/store/engine_store.h"
#include "lib/fmt.h"
#include "os/os_log.h"

// The caller's type when given, else the registered one; an unregistered type asserts
// ("assert triggered: QvSdkManifest missing from type table").
const TypeDesc* es_type(const char* name, const TypeDesc* given);

enum {
    ES_RECORD_OK = 0,
    ES_RECORD_UNREADABLE = 1,  // missing, unreadable, or over ENGINE_STORE_RECORD_MAX
    ES_RECORD_CORRUPT = 2,     // read, but not that record type
};
// The file cooked as the type into the allocator; *status (may be null) says why null came back.
const void* es_read_record(const char* path, const TypeDesc* type, Allocator* allocator, u32* status);

// The text of a cooked blob's string (terminated, never null) and its length.
String es_blob_string(const StringBlob* s);
// The element count of a cooked blob's array of `T`, and its first element.
u32 es_blob_count(const BlobPtr* p, u32 element_size);
const void* es_blob_first(const BlobPtr* p);

// The text after the last '/': a file's or folder's own name, a '?' in it included.
String es_file_name(const char* path);
// The text after the last '/', cut at the first '?' after it (an address's file name).
String es_last_component(const char* path);
// An address as logged: cut at its query or fragment, which may carry a download's credentials.
String es_url_for_log(const char* url);
// A name that names one file or folder below its parent and nothing else (self_update_name_is_safe);
// false for null.
bool es_plain_name(const char* name);
// A name a version folder may have: a plain name that is none of the root's own folders (the
// staging folder and the trash); false for null.
bool es_version_name(const char* name);
// A terminated path formatted into the allocator ("%/%" and the like).
const char* es_path(Allocator* allocator, const char* pattern, const FmtArgs* args);
#define ES_PATH(allocator, pattern, ...) es_path((allocator), (pattern), FMT_ARGS(__VA_ARGS__))
// A terminated copy of a text; the empty text for null.
const char* es_copy(Allocator* allocator, const char* text);

// 16 lowercase hexadecimal digits of a number, zero-padded, and a terminator.
void es_hex64(u64 v, char out[17]);

// "%/%.%.%" in the root's trash for the path (the trash folder is not made here).
const char* es_trash_name(Allocator* allocator, const char* root, const char* path);
// Whether the version folder's build tool exists and another process holds it open.
u32 es_build_tool_in_use(const char* version_folder);
// Appends the installed size to the receipt at path; 1 or 0 (logged).
i32 es_append_installed_bytes(const char* receipt_path, u64 bytes);

// Scratch for one operation: an arena of its own (64 MiB reserved), so that results cooked into
// it are never rewound by a blob builder working on the lane's temporary arena.
static inline Arena* es_scratch_begin(Allocator* out) {
    Arena* a = ARENA_CREATE(QV_MB(64), QV_KB(64));
    arena_allocator(out, a);
    return a;
}

// ---- Streamed downloads ----

enum {
    ES_TRANSFER_RUNNING = 0,
    ES_TRANSFER_DONE = 1,      // a 2xx answer, its file in place and not over the size
    ES_TRANSFER_STALLED = 2,   // its byte count did not grow for ES_TRANSFER_STALL_MS
    ES_TRANSFER_BROKEN = 3,    // transport error (the platform's own time-outs included)
    ES_TRANSFER_STATUS = 4,    // an answer outside 2xx (status in the record)
    ES_TRANSFER_OVERSIZE = 5,  // more than the announced size: cancelled, files deleted
};
enum : u64 { ES_TRANSFER_STALL_MS = 60000 };

// Starts the GET of url into path (no extra headers, default time-outs); 1 when it started.
i32 es_transfer_start(EngineStoreTransfer* t, const char* url, const char* path, u64 size);
// One poll. Every outcome but RUNNING leaves the request released.
u32 es_transfer_step(EngineStoreTransfer* t);
// Cancels and releases a request under way.
void es_transfer_release(EngineStoreTransfer* t);

// A job record of the kind, staging in a folder of its own (stale staging folders of the root are
// cleaned first; a template job's is chosen by its installer); components of a whole-version job
// that are not required are left out. Null when its memory cannot be had.
EngineStoreJob* es_job_create(u32 kind, const char* root, const char* base_url, const QvReleaseComponent* components,
                              u32 count, const char* version, const TypeDesc* manifest_type);
// Logs the message (null: nothing), notes the error, moves the staging folder to the trash and
// stops the job; returns its result (2).
u32 es_job_fail(EngineStoreJob* job, u32 error, const char* message, const FmtArgs* args);
#define ES_JOB_FAIL(job, error, message, ...) es_job_fail((job), (error), (message), FMT_ARGS(__VA_ARGS__))
// Marks the job done (result 1); returns 1.
u32 es_job_finish(EngineStoreJob* job);
// Stops the job with result 2 before it made anything (no staging folder to clean up).
u32 es_job_refuse(EngineStoreJob* job, u32 error);
// Names the job's own staging folder (engine_store_staging_dir): neither what a killed job left
// nor what another job of the version is writing becomes part of its install. Without OS
// randomness the job is refused.
void es_job_stage(EngineStoreJob* job, const char* purpose, const char* name);
// The template job's own steps: its preflight before the common one (0 to go on, else the
// result), and putting the staged template into place.
u32 es_template_preflight(EngineStoreJob* job);
u32 es_template_place(EngineStoreJob* job);

// A whole-version job over pack bytes already in memory, stopped at the digest step of its one
// component (named "core", its digest the bytes' own): stepping it checks, extracts, confirms and
// swaps the pack in as root/version as a downloaded one would be. For tests and the fuzzer.
EngineStoreJob* es_job_from_bytes(const char* root, const char* version, const void* pack, u32 length);
