// os_http_internal.h: the HTTP request record and the pieces shared by the request side
// (os_http_linux.cpp: start, request text, keep-alive pool, I/O), the response side
// (os_http_response.cpp: parsing, redirects, download files) and the WebSocket client (URL
// parsing, Host header, request-text checks). Private to src/os.
// Threads: a request's completions run on the network workers, one receive at a time; the
// caller's thread polls, cancels and releases. Shared fields are atomic or under the file lock.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include <atomic>

#include "lib/base.h"
#include "os/internal/os_net_stream.h"
#include "os/os_http.h"
#include "os/os_http_parser.h"

struct Allocator;

#define OS_HTTP_MAX_HEADERS 64u
#define OS_HTTP_PATH_SIZE 2048u
#define OS_HTTP_FILE_PATH_SIZE 1024u
#define OS_HTTP_MAX_REDIRECTS 5u
#define OS_HTTP_FILE_PIECE QV_KB(256)
#define OS_HTTP_POOL_ROWS 64u
#define OS_HTTP_POOL_AGE_NS (30000ull * 1000000ull)
// A response head longer than this fails the request: no real server needs more.
#define OS_HTTP_HEAD_LIMIT QV_KB(64)

enum OsHttpBodyMode {
    OS_HTTP_BODY_NONE = 0,
    OS_HTTP_BODY_LENGTH = 1,
    OS_HTTP_BODY_CHUNKED = 2,
    OS_HTTP_BODY_UNTIL_CLOSE = 3,
};

// The request's longer texts, in a block of their own (the entity slot holds the rest).
struct OsHttpTexts {
    char host[256];
    char path[OS_HTTP_PATH_SIZE];
    char final_path[OS_HTTP_FILE_PATH_SIZE];
    char part_path[OS_HTTP_FILE_PATH_SIZE];
};

// The payload of an entity of kind 5. The caller's handle points here.
struct OsHttpRequest {
    OsNetConnection connection;  // stream (socket, references, flags, lock, link), lookup
    std::atomic<i32> state;      // OsHttpState; the failed flag overrides it
    i32 status;                  // -1 until a status line has been parsed
    std::atomic<u32> error;      // OsHttpError, first recorded wins
    std::atomic<u32> detail;     // OsHttpDetail of that first error
    u8* request_text;            // os_alloc block
    u32 request_length;
    u32 connect_timeout;  // seconds, 0 = 30
    u32 idle_timeout;
    std::atomic<u64> last_activity;  // os_now_ns
    std::atomic<u32> connected;      // the request may be sent (TLS: handshake done)

    // Response bookkeeping, reset for every request, redirect and retry.
    u32 headers_parsed;
    u32 head_seen;  // bytes of the head handed to the parser last time (0: none yet)
    u32 interim_length;  // bytes of the interim answers (1xx) dropped ahead of the final head
    u32 header_length;
    i32 minor_version;
    u32 body_mode;  // OsHttpBodyMode
    i64 content_length;
    // The total os_http_progress reports, published for the caller's thread once the final
    // response's body is framed: content_length (-1 unless length-framed); -2 before that.
    std::atomic<i64> progress_total;
    phr_chunked_decoder chunked;
    u32 chunked_position;  // raw body bytes already decoded
    u8* chunked_body;      // in-memory chunked bodies: a reservation committed on demand
    u64 chunked_committed;
    u64 chunked_reserved;
    u32 decoded_length;
    u8* body;
    std::atomic<u32> body_length;
    u64 link_received;  // bytes received on the current link (a reused one included)
    u32 header_count;
    phr_header headers[OS_HTTP_MAX_HEADERS];  // point into the receive (or plaintext) buffer

    // Downloads. The file descriptor and file_closed are guarded by file_lock.
    u32 download;
    u32 writing;      // the final response is 2xx and its body goes to the file
    u32 file_closed;  // closed, moved or deleted: never touched again
    std::atomic<u32> cancelled;
    i32 file;  // -1 when none
    u32 buffered_written;
    std::atomic<i64> written;
    std::atomic<u64> received;  // every byte received for this request, across redirects and the retry
    pthread_rwlock_t file_lock;

    // Keep-alive.
    u32 keep_alive;
    u32 reused;
    u32 retrying;
    std::atomic<u32> pooled;
    std::atomic<u32> released;
    std::atomic<u32> retried;

    // Target.
    u16 port;
    u32 tls;
    i32 method;
    u32 redirects;
    u8* body_copy;  // kept for redirects that keep the method
    u32 body_copy_length;
    // The caller's headers, kept whole for redirects: one os_alloc block of kept_size bytes
    // holding the array, then the terminated texts it points at.
    OsHttpHeader* kept;
    u32 kept_count;
    u64 kept_size;
    OsHttpTexts* texts;
};

// ---- Shared with the WebSocket client ----

// Scheme (case-sensitive: https, http, wss, ws), host up to ':' '/' '?' '#' or the end (or an
// IPv6 literal in brackets, kept without them), an optional decimal port, and the rest as the
// path ("/" when empty) without its fragment. 0 when the scheme is unknown, the host is empty,
// holds a user-information part or is a bracketed text that is no IPv6 address, or the port is
// not a number from 1 to 65535.
i32 os_http_url_parse(const char* url, u32* tls, char* host, u32 host_capacity, u16* port, char* path,
                      u32 path_capacity);
// 1 when the host is an IPv6 address written without brackets ("::1").
i32 os_http_ipv6_literal(const char* host);
// The Host header's value: the host alone for the scheme's default port, else "host:port"; an
// IPv6 literal goes in brackets ("[::1]:8080").
// Terminated, cut to capacity - 1 bytes (OS_HTTP_HOST_HEADER_SIZE holds every host of 255 bytes
// or fewer); returns the bytes written.
#define OS_HTTP_HOST_HEADER_SIZE 264u
u32 os_http_host_header(char* out, u32 capacity, const char* host, u16 port, u32 tls);
const char* os_http_method_name(i32 method);
// Request-splitting guards: 1 when the text may go into a request line or header.
i32 os_http_host_ok(const char* host);
i32 os_http_path_ok(const char* path);
i32 os_http_header_ok(const char* name, const char* value);
// 1 for the headers that frame or route a request (Content-Length, Transfer-Encoding, Host,
// Connection): the client writes those itself, and a second copy from a caller would let the
// two ends disagree on where the request ends.
i32 os_http_header_reserved(const char* name);

// ---- Between the request and response sides ----

OsHttpRequest* os_http_from_entity(OsEntity* entity);
// The entity slot whose payload the request is.
static inline OsEntity* os_http_entity(OsHttpRequest* request) {
    return (OsEntity*)((u8*)request - offsetof(OsEntity, payload));
}
OsNetStream* os_http_stream(OsHttpRequest* request);
// Sets the error code when none is set, and the failed flag.
void os_http_fail(OsHttpRequest* request, u32 code);
// The same with the OsHttpDetail that goes with the code when it is the first recorded.
void os_http_fail_detail(OsHttpRequest* request, u32 code, u32 detail);
// Moves the state from running to done; 0 when it was not running (cancelled or timed out).
i32 os_http_complete(OsHttpRequest* request);
// Starts an exchange afresh (a request, its retry, a redirect): clears what a response left
// (status, parse state, body, download counters) and the connection state (not connected, not
// on a reused connection, the idle clock from now).
void os_http_reset_response(OsHttpRequest* request);
// Points the request, its lookup and its stream at a new target.
void os_http_set_target(OsHttpRequest* request, u32 tls, const char* host, u16 port, const char* path);
// Builds "<method> <path> HTTP/1.1", Host, the given headers, Content-Length, the fixed block and
// the body into a new os_alloc block that replaces the request text. 0 when memory runs out, the
// text would pass 4 GiB, or a header would split the request.
i32 os_http_build_text(OsHttpRequest* request, const OsHttpHeader* headers, u32 header_count, const void* body,
                       u32 body_length);

// Counts bytes received on the request's current link (the receive side, for every receive).
void os_http_link_count(OsHttpRequest* request, u32 bytes);
// 1 when a failure on the current link may send the request again: the link is a reused one that
// has carried no byte of an answer, and the request was not sent again already.
i32 os_http_retry_eligible(const OsHttpRequest* request);

// The received bytes so far; interim answers (1xx) are dropped from the buffer's front, so
// *received may shrink.
void os_http_on_response(OsHttpRequest* request, u8* buffer, u32* received, i32 end_of_stream);
i32 os_http_redirect(OsHttpRequest* request, i32 status, u32 header_count);
i32 os_http_resolve_location(const char* location, u32 tls, const char* host, u16 port, const char* path, u32* out_tls,
                             char* out_host, u16* out_port, char* out_path);
i32 os_http_file_write(OsHttpRequest* request, const u8* bytes, u32 count);
u32 os_http_file_finish(OsHttpRequest* request);
void os_http_file_discard(OsHttpRequest* request);
void os_http_buffer_compact(OsHttpRequest* request, u8* buffer, u32* received);
// The download's temporary name in the target's folder: "<path>.part", or, when that name would
// pass the 255-byte limit of a file name, a shorter one made from the name's start and a hash
// of the whole name. 0 when it does not fit capacity.
i32 os_http_part_path(const char* path, char* out, u32 capacity);

// Tests only: when set, the keep-alive pool reads its clock (ns) from it.
extern u64 (*os_http_pool_clock_hook)(void);
