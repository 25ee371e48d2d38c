// The pieces every diagnostics upload shares: sliced digests, requests, status polls, sent folders.
#include "lib/diag/diag_upload.h"

#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_http.h"

// Moves a body from memory to an upload without waiting on it. diag_upload_begin resets the
// running digest, diag_upload_digest is called until it returns true, and only then does
// diag_upload_send have the matching digest_hex for its headers. The request goes to
// diag_request_poll or diag_request_cancel, which release it and null the caller's pointer. A
// separate helper trims a folder by file age.
void diag_upload_begin(DiagUpload* up, const void* body, u64 length) {
    up->body = body;
    up->length = length;
    up->digested = 0;
    sha512_init(&up->sha512);
}

bool diag_upload_digest(DiagUpload* up, u64 slice) {
    u64 left = up->length - up->digested;
    // The last slice is cut to what is left: 2.5 MiB in slices of 1 MiB takes three calls. An
    // empty body finishes on the first call.
    if (slice > left) slice = left;
    sha512_update(&up->sha512, (const u8*)up->body + up->digested, slice);
    up->digested += slice;
    if (up->digested < up->length) return false;
    u8 digest[64];
    sha512_final(&up->sha512, digest);
    sha512_hex(digest, up->digest_hex);
    return true;
}

OsHttpRequest* diag_upload_send(const DiagUpload* up, i32 method, const char* url, const char* authorization,
                                const OsHttpHeader* extra, const char* content_type, u32 timeout_seconds) {
    // Four slots hold exactly the three fixed headers and the optional extra; one more header
    // needs a larger array.
    OsHttpHeader headers[4];
    u32 count = 0;
    headers[count++] = {"Authorization", authorization};
    if (extra) headers[count++] = *extra;
    headers[count++] = {"X-Content-SHA512", up->digest_hex};
    headers[count++] = {"Content-Type", content_type};
    return diag_request_start(method, url, headers, count, up->body, (u32)up->length, timeout_seconds);
}

OsHttpRequest* diag_request_start(i32 method, const char* url, const OsHttpHeader* headers, u32 header_count,
                                  const void* body, u32 body_length, u32 timeout_seconds) {
    OsHttpRequestDesc d = {};
    d.method = method;
    d.url = url;
    d.headers = headers;
    d.header_count = header_count;
    d.body = body;
    d.body_length = body_length;
    d.connect_timeout = timeout_seconds;
    d.idle_timeout = timeout_seconds;
    return os_http_request(&d);
}

bool diag_request_poll(OsHttpRequest** request, i32* status) {
    u32 state = os_http_poll(*request);
    if (state == OS_HTTP_RUNNING) return false;
    *status = state == OS_HTTP_DONE ? os_http_status(*request) : -1;
    os_http_release(*request);
    *request = nullptr;
    return true;
}

void diag_request_cancel(OsHttpRequest** request) {
    if (!*request) return;
    os_http_cancel(*request);
    os_http_release(*request);
    *request = nullptr;
}

u64 file_time_ms(const char* path) {
    OsFileInfo info = os_file_info(path);
    return info.exists && info.last_write_us > 0 ? info.last_write_us / 1000 : 0;
}

void diag_keep_newest(const char* folder, u32 keep, Allocator* allocator) {
    OsPathList files = os_list_files(folder, nullptr, allocator);
    u32 count = files.count;
    while (count > keep) {
        u32 oldest = 0;
        // A file without a readable time counts as 0, so it goes before any dated file.
        u64 oldest_time = file_time_ms(files.paths[0]);
        for (u32 i = 1; i < count; i++) {
            u64 t = file_time_ms(files.paths[i]);
            if (t < oldest_time) {
                oldest = i;
                oldest_time = t;
            }
        }
        os_delete_file(files.paths[oldest]);
        // The last path fills the gap and count shrinks whether or not the delete worked, so the
        // loop ends: 23 files with keep 20 take three rounds.
        files.paths[oldest] = files.paths[--count];
    }
}
