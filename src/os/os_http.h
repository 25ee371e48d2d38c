// os_http.h: the platform layer's HTTP/1.1 client: requests whose bodies come back in memory,
// downloads streamed into a file that appears only when complete, and a blocking fetch.
// Callers: the launcher (address record, manifest, build files), the asset runtime, diagnostics
// uploads, the store client. A request runs by itself on the network completion workers; the
// caller polls it (typically once a frame) until it is done or failed, reads the results and
// releases it exactly once. Any thread may own a request, one thread at a time.
// Never: follows a redirect from https to http, sends a URL fragment, sends a request whose
// host, path or header bytes could split it (control bytes, CR, LF), hands a caller's
// credentials to another origin on a redirect, takes an answer whose framing it cannot be sure
// of, parks a connection that holds bytes of an answer (or anything else) still unread, or sends
// a POST or PATCH twice (they never go on a parked connection, so the stale-connection retry
// cannot repeat them).
// Logs only the download file's failures.
#pragma once

#include "lib/base.h"
#include "os/os_file.h"

struct Allocator;

// Both texts are terminated UTF-8 owned by the caller for the duration of the start call.
struct OsHttpHeader {
    const char* name;
    const char* value;
};

enum OsHttpMethod {
    OS_HTTP_GET = 0,
    OS_HTTP_POST = 1,
    OS_HTTP_PUT = 2,
    OS_HTTP_DELETE = 3,
    OS_HTTP_PATCH = 4,
    OS_HTTP_HEAD = 5,  // any other value sends GET
};

// Read only during the start call.
struct OsHttpRequestDesc {
    i32 method;
    const char* url;  // "http://" or "https://"; "ws://" and "wss://" map to them
    const OsHttpHeader* headers;
    u32 header_count;
    const void* body;
    u32 body_length;      // 0 = no body
    u32 connect_timeout;  // seconds, 0 = 30
    u32 idle_timeout;     // seconds, 0 = 30
};

// A GET whose 2xx body goes to a temporary file beside file_path ("<file_path>.part", or a
// shorter name when that one would pass the 255-byte limit of a file name), made afresh (never
// through a link left in its place) and moved over file_path once complete.
struct OsHttpDownloadDesc {
    const char* url;
    const char* file_path;  // at most 1018 bytes
    const OsHttpHeader* headers;
    u32 header_count;
    u32 connect_timeout;  // seconds, 0 = 30
    u32 idle_timeout;     // seconds, 0 = 30
};

enum OsHttpState {
    OS_HTTP_RUNNING = 1,
    OS_HTTP_DONE = 2,    // status, headers and body (or the file) are ready
    OS_HTTP_FAILED = 3,  // os_http_error tells why
};

// The first cause recorded wins (a cancel and the poll timeout replace an earlier one).
enum OsHttpError {
    OS_HTTP_ERROR_NONE = 0,
    OS_HTTP_ERROR_RESOLVE = 1,     // the name lookup failed or could not be queued
    OS_HTTP_ERROR_TLS = 2,         // the TLS session could not be set up, or failed
    OS_HTTP_ERROR_TIMEOUT = 3,     // the connect or idle timeout passed
    OS_HTTP_ERROR_CONNECT = 4,     // no connection attempt succeeded
    OS_HTTP_ERROR_CONNECTION = 5,  // send/receive failed, the connection ended early, a malformed
                                   // or truncated response, or a refused or failed redirect
    OS_HTTP_ERROR_CANCELLED = 6,
    OS_HTTP_ERROR_REDIRECTS = 7,  // a sixth redirect
    OS_HTTP_ERROR_TOO_LARGE = 8,  // the response does not fit its 256 MiB buffer
    OS_HTTP_ERROR_FILE = 9,       // the download file could not be created, written or moved
};

// What stands behind a failure, where the platform can tell more than the OsHttpError: which
// check refused the server's certificate, a refused redirect, a full disk under a download file.
enum OsHttpDetail {
    OS_HTTP_DETAIL_NONE = 0,
    OS_HTTP_DETAIL_CERT_NAME = 1,           // the certificate is for another host name or address
    OS_HTTP_DETAIL_CERT_EXPIRED = 2,        // (often this machine's clock)
    OS_HTTP_DETAIL_CERT_NOT_YET_VALID = 3,  // (often this machine's clock)
    OS_HTTP_DETAIL_CERT_UNTRUSTED = 4,      // no trusted authority vouches for it (self-signed, unknown root)
    OS_HTTP_DETAIL_CERT_REFUSED = 5,        // refused by another check of the chain
    OS_HTTP_DETAIL_HTTPS_TO_HTTP = 6,       // a redirect from https to plain http, refused
    OS_HTTP_DETAIL_DISK_FULL = 7,           // the download file: no space left (or over quota)
};

struct OsHttpProgress {
    i64 written;  // body bytes written to the download file so far
    i64 total;    // Content-Length, -1 when unknown
};

// The handle. Its record is private to the platform layer.
struct OsHttpRequest;

// Null when the URL is missing, empty or unusable, a caller header sets the framing or routing
// the client writes itself (Content-Length, Transfer-Encoding, Host, Connection), or the start
// fails.
OsHttpRequest* os_http_get(const char* url);
OsHttpRequest* os_http_request(const OsHttpRequestDesc* desc);
// Null also when the path with ".part" would not fit 1024 bytes.
OsHttpRequest* os_http_download(const OsHttpDownloadDesc* desc);

// OsHttpState; 3 for null. Enforces the connect and idle timeouts.
u32 os_http_poll(OsHttpRequest* request);
OsHttpProgress os_http_progress(OsHttpRequest* request);
// The status code when done, else -1.
i32 os_http_status(OsHttpRequest* request);
// OsHttpError when failed, else 0; 4 for null.
u32 os_http_error(OsHttpRequest* request);
// OsHttpDetail of a failed request (with OS_HTTP_ERROR_TLS, _CONNECTION or _FILE), else 0.
u32 os_http_detail(OsHttpRequest* request);
// 1 and the value of the first header of that name (ASCII case-insensitive), cut to capacity - 1
// bytes and terminated, when done and present; else 0.
i32 os_http_header(OsHttpRequest* request, const char* name, char* buffer, u32 capacity);
// A done in-memory request: 1 with the body copied into memory from the allocator (16-byte
// aligned) and the request released. 0 and nothing released otherwise, also when the allocator
// cannot give the bytes (out is then {0, null, 0}).
i32 os_http_take_body(OsHttpRequest* request, OsFileData* out, Allocator* allocator);
// Ends the caller's use; the handle must not be used afterwards. A finished keep-alive
// connection is parked for later requests to the same origin.
void os_http_release(OsHttpRequest* request);
// Fails a running request with error 6; the handle stays valid until released.
void os_http_cancel(OsHttpRequest* request);
// Blocking GET on the calling thread: the body of a 2xx answer with ok 1, else {0, null, 0}.
// status (may be null) receives the status code, -1 when there was none.
OsFileData os_http_fetch(const char* url, Allocator* allocator, i32* status);
// All bytes received for the request so far, headers included; 0 for null.
u64 os_http_bytes_received(OsHttpRequest* request);
// Body length of a done in-memory request, else -1.
i64 os_http_body_size(OsHttpRequest* request);
