// diag_upload: what every diagnostics upload shares. A body's SHA-512 is computed a slice per step,
// the request that stores the body carries it in "X-Content-SHA512", a finished request is turned
// into its status, and a "sent" folder keeps only its newest files.
// Callers: the crash uploader (records, session logs), user reports and the report client, the
// symbol upload; telemetry sends its batches through the same request start and cancel.
// Threads: the caller's thread; requests run on the platform's threads and are only polled.
// Never: blocks (a step digests at most one slice, a request is started and polled, never waited
// for); copies or keeps the body (the caller's bytes must outlive the request); logs a header.
#pragma once

#include "lib/base.h"
#include "lib/crypto/sha512.h"

struct Allocator;
struct OsHttpHeader;
struct OsHttpRequest;

// A body on its way to the service, with its digest.
struct DiagUpload {
    const void* body;  // not owned
    u64 length;        // bytes
    u64 digested;      // bytes fed to sha512 so far
    Sha512 sha512;
    // The last complete digest in lower-case hex: a new body keeps it until its own digest is done.
    char digest_hex[129];
};

// ---- Digest, then request ----

void diag_upload_begin(DiagUpload* upload, const void* body, u64 length);
// Digests at most slice bytes more; true once the whole body is digested and digest_hex holds it.
bool diag_upload_digest(DiagUpload* upload, u64 slice);
// Starts the request that stores the digested body. Headers, in this order: "Authorization",
// extra (when not null), "X-Content-SHA512", "Content-Type". Null when it could not start.
OsHttpRequest* diag_upload_send(const DiagUpload* upload, i32 method, const char* url, const char* authorization,
                                const OsHttpHeader* extra, const char* content_type, u32 timeout_seconds);

// ---- Requests ----

// A request with these headers and body; timeout_seconds (connect and idle) 0 keeps the platform's.
// Null when it could not start.
OsHttpRequest* diag_request_start(i32 method, const char* url, const OsHttpHeader* headers, u32 header_count,
                                  const void* body, u32 body_length, u32 timeout_seconds);
// false while the request runs; otherwise true with the status (-1 without an answer), the request
// released and *request null.
bool diag_request_poll(OsHttpRequest** request, i32* status);
// Cancels and releases a request in flight (nothing for null); *request becomes null.
void diag_request_cancel(OsHttpRequest** request);

// ---- Files ----

// The file's last write in Unix ms; 0 when it is missing or has no time.
u64 file_time_ms(const char* path);
// Deletes the oldest files of folder (by last write) until at most keep remain.
void diag_keep_newest(const char* folder, u32 keep, Allocator* allocator);
