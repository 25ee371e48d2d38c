// The request side of the HTTP client: start, request text, the keep-alive pool, the I/O
// completions, the one retry of a request sent on a stale pooled connection, and the public
// operations. The response side is in os_http_response.cpp.

#include <arpa/inet.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "lib/checksum.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "os/internal/os_http_internal.h"
#include "os/internal/os_tls.h"
#include "os/os_entity.h"
#include "os/os_file.h"
#include "os/os_memory.h"
#include "os/os_time.h"

// ---- URL, Host header, guards ----

i32 os_http_url_parse(const char* url, u32* tls, char* host, u32 host_capacity, u16* port, char* path,
                      u32 path_capacity) {
    if (!url || !host || host_capacity == 0 || !path || path_capacity == 0) return 0;
    static const struct {
        const char* prefix;
        u32 length;
        u32 tls;
        u16 port;
    } schemes[] = {{"https://", 8, 1, 443}, {"http://", 7, 0, 80}, {"wss://", 6, 1, 443}, {"ws://", 5, 0, 80}};
    const char* p = nullptr;
    for (const auto& s : schemes) {
        if (strncmp(url, s.prefix, s.length) == 0) {
            p = url + s.length;
            *tls = s.tls;
            *port = s.port;
            break;
        }
    }
    if (!p) return 0;
    if (*p == '[') {
        // An IPv6 literal: the host is the address inside the brackets, and nothing else.
        const char* end = strchr(p, ']');
        u32 n = end ? (u32)(end - p - 1) : 0;
        if (n == 0 || n >= host_capacity) return 0;
        memcpy(host, p + 1, n);
        host[n] = 0;
        if (!os_http_ipv6_literal(host)) return 0;
        p = end + 1;
        if (*p && *p != ':' && *p != '/' && *p != '?' && *p != '#') return 0;
    } else {
        u32 n = 0;
        while (p[n] && p[n] != ':' && p[n] != '/' && p[n] != '?' && p[n] != '#') {
            // A user-information part would make the text before '@' pass for the host.
            if (p[n] == '@') return 0;
            n++;
        }
        if (n == 0 || n >= host_capacity) return 0;
        memcpy(host, p, n);
        host[n] = 0;
        p += n;
    }
    if (*p == ':') {
        p++;
        u32 value = 0;
        u32 digits = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (u32)(*p - '0');
            if (value > 65535) return 0;
            p++;
            digits++;
        }
        if (digits == 0 || value == 0) return 0;
        // "host:18080abc/path" is no port followed by a path: the port ends the authority.
        if (*p && *p != '/' && *p != '?' && *p != '#') return 0;
        *port = (u16)value;
    }
    // The fragment belongs to the client alone and never goes on the wire.
    u32 rest = 0;
    while (p[rest] && p[rest] != '#') rest++;
    if (rest == 0) {
        if (path_capacity < 2) return 0;
        path[0] = '/';
        path[1] = 0;
    } else {
        if (rest >= path_capacity) return 0;
        // "host?query" keeps its query behind the root path.
        u32 at = 0;
        if (p[0] != '/') {
            if (rest + 1 >= path_capacity) return 0;
            path[at++] = '/';
        }
        memcpy(path + at, p, rest);
        path[at + rest] = 0;
    }
    return 1;
}

i32 os_http_ipv6_literal(const char* host) {
    in6_addr address;
    return strchr(host, ':') && inet_pton(AF_INET6, host, &address) == 1;
}

u32 os_http_host_header(char* out, u32 capacity, const char* host, u16 port, u32 tls) {
    // An IPv6 literal is written in brackets, so its colons are not read as the port's.
    bool brackets = strchr(host, ':') != nullptr;
    const char* open = brackets ? "[" : "";
    const char* close = brackets ? "]" : "";
    if ((tls && port == 443) || (!tls && port == 80))
        return (u32)fmt_buf(out, capacity, "%%%", FMT_ARGS(open, host, close));
    return (u32)fmt_buf(out, capacity, "%%%:%", FMT_ARGS(open, host, close, (u32)port));
}

const char* os_http_method_name(i32 method) {
    switch (method) {
        case OS_HTTP_POST:
            return "POST";
        case OS_HTTP_PUT:
            return "PUT";
        case OS_HTTP_DELETE:
            return "DELETE";
        case OS_HTTP_PATCH:
            return "PATCH";
        case OS_HTTP_HEAD:
            return "HEAD";
        default:
            return "GET";
    }
}

i32 os_http_host_ok(const char* host) {
    if (!host || !*host) return 0;
    if (os_http_ipv6_literal(host)) return 1;
    for (const char* p = host; *p; p++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_';
        if (!ok) return 0;
    }
    return 1;
}

i32 os_http_path_ok(const char* path) {
    if (!path || path[0] != '/') return 0;
    for (const u8* p = (const u8*)path; *p; p++) {
        if (*p <= 0x20 || *p == 0x7f) return 0;
    }
    return 1;
}

static bool http_token_char(u8 c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

i32 os_http_header_ok(const char* name, const char* value) {
    if (!name || !*name || !value) return 0;
    for (const u8* p = (const u8*)name; *p; p++) {
        if (!http_token_char(*p)) return 0;
    }
    for (const u8* p = (const u8*)value; *p; p++) {
        if ((*p < 0x20 && *p != '\t') || *p == 0x7f) return 0;
    }
    return 1;
}

i32 os_http_header_reserved(const char* name) {
    static const char* const reserved[] = {"content-length", "transfer-encoding", "host", "connection"};
    for (const char* r : reserved) {
        if (name && strcasecmp(name, r) == 0) return 1;
    }
    return 0;
}

i32 os_http_part_path(const char* path, char* out, u32 capacity) {
    const char* slash = strrchr(path, '/');
    u32 folder = slash ? (u32)(slash - path) + 1 : 0;
    u32 name = cstr_len(path) - folder;
    constexpr u32 NAME_MAX_BYTES = 255;
    constexpr u32 KEPT_NAME = 240;  // + '~', 8 hex digits and ".part" = 254
    u32 written = 0;
    if (name + 5 <= NAME_MAX_BYTES) {
        written = fmt_buf(out, capacity, "%.part", FMT_ARGS(path));
    } else {
        u32 hash = (u32)fnv1a64(path + folder, name);
        written =
            fmt_buf(out, capacity, "%~%.part", FMT_ARGS(fmt_arg_bytes(path, folder + KEPT_NAME), fmt_arg_hex(hash, 8)));
    }
    return written + 1 < capacity;
}

// ---- Record helpers ----

OsHttpRequest* os_http_from_entity(OsEntity* entity) {
    return os_entity_payload<OsHttpRequest>(entity);
}

OsNetStream* os_http_stream(OsHttpRequest* r) {
    return &r->connection.stream;
}

void os_http_fail(OsHttpRequest* r, u32 code) {
    u32 none = 0;
    r->error.compare_exchange_strong(none, code);
    // The part file goes before the failure shows, so a caller that sees it finds no part file.
    if (r->download) os_http_file_discard(r);
    os_http_stream(r)->failed.store(1);
}

void os_http_fail_detail(OsHttpRequest* r, u32 code, u32 detail) {
    u32 none = 0;
    // The detail is stored before the failed flag shows, so a caller that sees the failure reads it.
    if (r->error.compare_exchange_strong(none, code)) r->detail.store(detail);
    os_http_fail(r, code);
}

i32 os_http_complete(OsHttpRequest* r) {
    i32 running = OS_HTTP_RUNNING;
    return r->state.compare_exchange_strong(running, OS_HTTP_DONE);
}

void os_http_reset_response(OsHttpRequest* r) {
    r->status = -1;
    r->headers_parsed = 0;
    r->head_seen = 0;
    r->interim_length = 0;
    r->header_length = 0;
    r->minor_version = 0;
    r->body_mode = OS_HTTP_BODY_NONE;
    r->content_length = -1;
    r->progress_total.store(-2);
    r->chunked = {};
    // The trailer and the final empty line are part of the answer: left unread, they would
    // pass for the start of the next answer on a kept connection.
    r->chunked.consume_trailer = 1;
    r->chunked_position = 0;
    r->decoded_length = 0;
    r->body = nullptr;
    r->body_length.store(0);
    r->header_count = 0;
    r->buffered_written = 0;
    r->written.store(0);
    r->keep_alive = 0;
    r->link_received = 0;
    r->reused = 0;
    r->connected.store(0);
    r->last_activity.store(os_now_ns());
}

void os_http_set_target(OsHttpRequest* r, u32 tls, const char* host, u16 port, const char* path) {
    OsHttpTexts* t = r->texts;
    cstr_copy(t->host, host, sizeof t->host);
    cstr_copy(t->path, path, sizeof t->path);
    r->port = port;
    r->tls = tls;
    OsNetLookup* lookup = &r->connection.lookup;
    cstr_copy(lookup->host, host, sizeof lookup->host);
    fmt_buf(lookup->service, sizeof lookup->service, "%", FMT_ARGS((u32)port));
    // The stream's copy is what TLS checks; a new link is made after this for every new target.
    OsNetStream* stream = os_http_stream(r);
    pthread_mutex_lock(&stream->lock);
    stream->tls = tls;
    cstr_copy(stream->host, host, sizeof stream->host);
    pthread_mutex_unlock(&stream->lock);
}

static void text_append(u8* out, u64* at, const char* text, u32 n) {
    if (out) memcpy(out + *at, text, n);
    *at += n;
}

static void text_append_cstr(u8* out, u64* at, const char* text) {
    text_append(out, at, text, cstr_len(text));
}

i32 os_http_build_text(OsHttpRequest* r, const OsHttpHeader* headers, u32 header_count, const void* body,
                       u32 body_length) {
    OsHttpTexts* t = r->texts;
    if (!os_http_host_ok(t->host) || !os_http_path_ok(t->path)) return 0;
    for (u32 i = 0; i < header_count; i++) {
        if (!os_http_header_ok(headers[i].name, headers[i].value)) return 0;
    }
    char host_header[OS_HTTP_HOST_HEADER_SIZE];
    os_http_host_header(host_header, sizeof host_header, t->host, r->port, r->tls);
    char length_text[24];
    fmt_buf(length_text, sizeof length_text, "%", FMT_ARGS(body_length));
    static const char fixed[] = "User-Agent: qv-engine/1.0\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n";
    // Measure, then write: one allocation of the exact size. Measured in 64 bits: a body near
    // 4 GiB with the head in front must not wrap to a short block.
    u8* out = nullptr;
    u32 length = 0;
    for (int pass = 0; pass < 2; pass++) {
        u64 at = 0;
        text_append_cstr(out, &at, os_http_method_name(r->method));
        text_append(out, &at, " ", 1);
        text_append_cstr(out, &at, t->path);
        text_append_cstr(out, &at, " HTTP/1.1\r\nHost: ");
        text_append_cstr(out, &at, host_header);
        text_append(out, &at, "\r\n", 2);
        for (u32 i = 0; i < header_count; i++) {
            text_append_cstr(out, &at, headers[i].name);
            text_append(out, &at, ": ", 2);
            text_append_cstr(out, &at, headers[i].value);
            text_append(out, &at, "\r\n", 2);
        }
        if (body_length) {
            text_append_cstr(out, &at, "Content-Length: ");
            text_append_cstr(out, &at, length_text);
            text_append(out, &at, "\r\n", 2);
        }
        text_append(out, &at, fixed, sizeof fixed - 1);
        if (body_length) text_append(out, &at, (const char*)body, body_length);
        if (pass == 0) {
            if (at > 0xFFFFFFFFull) return 0;
            length = (u32)at;
            out = (u8*)os_alloc(length);
            if (!out) return 0;
        }
    }
    if (r->request_text) os_free(r->request_text, r->request_length);
    r->request_text = out;
    r->request_length = length;
    return 1;
}

// ---- Keep-alive pool ----

u64 (*os_http_pool_clock_hook)(void);

namespace {

struct OsHttpPoolEntry {
    u32 used;
    char host[256];
    u16 port;
    u32 tls;
    u64 parked_ns;
    OsHttpRequest* request;
};

OsHttpPoolEntry g_pool[OS_HTTP_POOL_ROWS];

pthread_rwlock_t g_pool_lock = PTHREAD_RWLOCK_INITIALIZER;

u64 pool_now() {
    return os_http_pool_clock_hook ? os_http_pool_clock_hook() : os_now_ns();
}

// True when bytes nobody asked for wait on the connection: they would pass for the answer to
// the next request sent on it.
bool link_has_unread(OsNetStream* stream, OsNetLink* link) {
    if (os_net_io_unread(stream->socket.load())) return true;
    return link->tls && os_tls_session_unread(link->tls) > 0;
}

// Ends a request that leaves the pool without being reused (pool lock not held).
void pool_close(OsHttpRequest* r) {
    OsNetStream* stream = os_http_stream(r);
    r->pooled.store(0);
    stream->stopped.store(1);
    os_net_stream_close(stream);
    os_net_entity_drop(os_http_entity(r));
}

}  // namespace

static i32 os_http_pool_put(OsHttpRequest* r) {
    OsNetStream* stream = os_http_stream(r);
    if (r->state.load() != OS_HTTP_DONE || stream->failed.load() || r->cancelled.load() || !r->keep_alive ||
        !stream->socket.load())
        return 0;
    OsNetLink* link = stream->link.load();
    if (!link || link_has_unread(stream, link) || os_net_stream_send_pending(stream)) return 0;
    r->pooled.store(1);
    OsHttpRequest* evicted = nullptr;
    u64 now = pool_now();
    pthread_rwlock_wrlock(&g_pool_lock);
    OsHttpPoolEntry* row = nullptr;
    for (OsHttpPoolEntry& e : g_pool) {
        if (!e.used) {
            row = &e;
            break;
        }
    }
    if (!row) {
        row = &g_pool[0];
        for (OsHttpPoolEntry& e : g_pool) {
            if (e.parked_ns < row->parked_ns) row = &e;
        }
        evicted = row->request;
    }
    row->used = 1;
    cstr_copy(row->host, r->texts->host, sizeof row->host);
    row->port = r->port;
    row->tls = r->tls;
    row->parked_ns = now;
    row->request = r;
    pthread_rwlock_unlock(&g_pool_lock);
    if (evicted) pool_close(evicted);
    return 1;
}

static OsHttpRequest* os_http_pool_take(const char* host, u16 port, u32 tls) {
    u64 now = pool_now();
    OsHttpRequest* stale[OS_HTTP_POOL_ROWS];
    u32 stale_count = 0;
    OsHttpRequest* match = nullptr;
    pthread_rwlock_wrlock(&g_pool_lock);
    for (OsHttpPoolEntry& e : g_pool) {
        if (!e.used) continue;
        if (os_ns_elapsed(now, e.parked_ns) > OS_HTTP_POOL_AGE_NS) {
            e.used = 0;
            stale[stale_count++] = e.request;
        } else if (!match && e.port == port && e.tls == tls && strcmp(e.host, host) == 0) {
            e.used = 0;
            match = e.request;
        }
    }
    pthread_rwlock_unlock(&g_pool_lock);
    for (u32 i = 0; i < stale_count; i++) pool_close(stale[i]);
    if (match) {
        // A link still held by a pending operation is not idle: make a new connection. Operations
        // that have completed, and the timer spacing connection attempts, end soon without posting
        // more (the request is done): the link is reused once they let go of it. A link that is
        // not let go of within a second is taken as busy rather than waited on for ever.
        OsNetStream* stream = os_http_stream(match);
        OsNetLink* link = stream->link.load();
        bool pending = !link || os_net_io_waiting(stream->socket.load());
        u64 wait_start = os_now_ns();
        while (!pending && link->references.load() != 1) {
            if (os_ns_elapsed(os_now_ns(), wait_start) > 1000000000ull)
                pending = true;
            else
                os_sleep_us(50);
        }
        if (pending || link_has_unread(stream, link)) {
            pool_close(match);
            return nullptr;
        }
        match->pooled.store(0);
    }
    return match;
}

// ---- Record lifetime ----

void os_http_free(OsHttpRequest* r);

static OsHttpRequest* request_new(void) {
    OsEntity* e = os_entity_alloc(OS_ENTITY_HTTP_REQUEST);
    if (!e) return nullptr;
    OsHttpRequest* r = os_entity_payload<OsHttpRequest>(e);
    r->texts = (OsHttpTexts*)os_alloc(sizeof(OsHttpTexts));
    if (!r->texts) {
        os_entity_release(e);
        return nullptr;
    }
    r->file = -1;
    pthread_rwlock_init(&r->file_lock, nullptr);
    if (!os_net_stream_init(os_http_stream(r))) {
        os_http_free(r);
        return nullptr;
    }
    return r;
}

void os_http_free(OsHttpRequest* r) {
    OsNetStream* stream = os_http_stream(r);
    if (r->download) os_http_file_discard(r);
    os_net_stream_teardown(stream);
    if (r->request_text) os_free(r->request_text, r->request_length);
    if (r->chunked_body) os_free(r->chunked_body, r->chunked_reserved);
    if (r->body_copy) os_free(r->body_copy, r->body_copy_length);
    if (r->kept) os_free(r->kept, r->kept_size);
    os_free(r->texts, sizeof(OsHttpTexts));
    pthread_rwlock_destroy(&r->file_lock);
    pthread_mutex_destroy(&stream->lock);
    os_entity_release(os_http_entity(r));
}

void os_http_on_net_fail(OsEntity* entity, u32 code) {
    os_http_fail(os_http_from_entity(entity), code);
}

// Copies the caller's headers into one block of their own; false when memory runs out.
static bool http_keep_headers(OsHttpRequest* r, const OsHttpHeader* headers, u32 count) {
    if (r->kept) os_free(r->kept, r->kept_size);
    r->kept = nullptr;
    r->kept_count = 0;
    r->kept_size = 0;
    if (count == 0) return true;
    u64 size = (u64)count * sizeof(OsHttpHeader);
    for (u32 i = 0; i < count; i++) size += cstr_len(headers[i].name) + cstr_len(headers[i].value) + 2;
    OsHttpHeader* kept = (OsHttpHeader*)os_alloc(size);
    if (!kept) return false;
    char* text = (char*)(kept + count);
    for (u32 i = 0; i < count; i++) {
        const char* from[2] = {headers[i].name, headers[i].value};
        const char* to[2];
        for (u32 k = 0; k < 2; k++) {
            u32 n = cstr_len(from[k]) + 1;
            memcpy(text, from[k], n);
            to[k] = text;
            text += n;
        }
        kept[i] = {to[0], to[1]};
    }
    r->kept = kept;
    r->kept_count = count;
    r->kept_size = size;
    return true;
}

// ---- Retry ----

static i32 os_http_retry(OsHttpRequest* r) {
    u32 was = 0;
    if (!r->retried.compare_exchange_strong(was, 1)) return 1;
    OsNetStream* stream = os_http_stream(r);
    u32 before = r->error.load();
    r->error.store(0);
    os_http_reset_response(r);
    r->retrying = 1;
    if (os_net_stream_relink(stream) && os_net_lookup_queue(os_http_entity(r))) return 1;
    os_http_fail(r, OS_HTTP_ERROR_CONNECT);
    return (i32)before;
}

// ---- Start ----

static i32 http_post_receive(OsHttpRequest* r, OsNetStream* stream, OsNetLink* link);

// Where a request goes, from its URL.
struct HttpTarget {
    u32 tls;
    u16 port;
    char host[256];
    char path[OS_HTTP_PATH_SIZE];
};

// The description checked: a usable URL, texts that cannot split the request, and no caller
// header that frames or routes it.
static bool http_check_desc(const OsHttpRequestDesc* desc, HttpTarget* target) {
    if (!desc || !desc->url || !desc->url[0]) return false;
    if (desc->header_count && !desc->headers) return false;
    if (desc->body_length && !desc->body) return false;
    if (!os_http_url_parse(desc->url, &target->tls, target->host, sizeof target->host, &target->port, target->path,
                           sizeof target->path))
        return false;
    if (!os_http_host_ok(target->host) || !os_http_path_ok(target->path)) return false;
    for (u32 i = 0; i < desc->header_count; i++) {
        const OsHttpHeader& h = desc->headers[i];
        if (!os_http_header_ok(h.name, h.value) || os_http_header_reserved(h.name)) return false;
    }
    return true;
}

// Everything a previous request on a recycled record left, cleared.
static void http_reset_request(OsHttpRequest* r, i32 method) {
    r->error.store(0);
    r->detail.store(0);
    os_http_reset_response(r);
    r->download = 0;
    r->writing = 0;
    r->file_closed = 0;
    r->file = -1;
    r->cancelled.store(0);
    r->received.store(0);
    r->retrying = 0;
    r->pooled.store(0);
    r->released.store(0);
    r->retried.store(0);
    r->redirects = 0;
    r->method = method >= OS_HTTP_GET && method <= OS_HTTP_HEAD ? method : OS_HTTP_GET;
}

// The caller's inputs the request keeps for redirects (body, headers) and the download's
// file names; false when memory runs out or the names do not fit.
static bool http_keep_inputs(OsHttpRequest* r, const OsHttpRequestDesc* desc, const char* download_path) {
    if (r->body_copy) os_free(r->body_copy, r->body_copy_length);
    r->body_copy = nullptr;
    r->body_copy_length = 0;
    if (desc->body_length) {
        r->body_copy = (u8*)os_alloc(desc->body_length);
        if (!r->body_copy) return false;
        memcpy(r->body_copy, desc->body, desc->body_length);
        r->body_copy_length = desc->body_length;
    }
    if (!http_keep_headers(r, desc->headers, desc->header_count)) return false;
    if (!download_path) return true;
    OsHttpTexts* t = r->texts;
    r->download = 1;
    cstr_copy(t->final_path, download_path, sizeof t->final_path);
    return os_http_part_path(download_path, t->part_path, sizeof t->part_path);
}

// Sends the request on a parked connection at once; a connection found stale sends it again
// on a new one.
static void http_send_parked(OsHttpRequest* r) {
    OsNetStream* stream = os_http_stream(r);
    r->reused = 1;
    r->connected.store(1);
    stream->stopped.store(0);
    stream->failed.store(0);
    OsNetLink* link = stream->link.load();
    link->received.store(0);
    link->read_position = 0;
    if (link->tls) {
        link->tls->plain_length.store(0);
        link->tls->plain_read = 0;
    }
    os_net_link_acquire(link);
    if (!os_net_stream_send(stream, link, r->request_text, r->request_length) || !http_post_receive(r, stream, link)) {
        if (os_http_retry(r) != 1) os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
    }
    os_net_link_release(link);
}

// POST and PATCH may not be sent twice. A parked connection can turn out stale only after the
// request went out on it, when the server may have read and applied it before hanging up; the one
// retry would then repeat it. Such requests therefore always open a connection of their own, on
// which no retry applies.
static bool http_method_repeatable(i32 method) {
    return method != OS_HTTP_POST && method != OS_HTTP_PATCH;
}

static OsHttpRequest* os_http_start(const OsHttpRequestDesc* desc, const char* download_path) {
    HttpTarget target;
    if (!http_check_desc(desc, &target) || !os_net_startup()) return nullptr;
    OsHttpRequest* r =
        http_method_repeatable(desc->method) ? os_http_pool_take(target.host, target.port, target.tls) : nullptr;
    bool recycled = r != nullptr;
    if (!r) r = request_new();
    if (!r) return nullptr;
    OsNetStream* stream = os_http_stream(r);
    http_reset_request(r, desc->method);
    os_http_set_target(r, target.tls, target.host, target.port, target.path);
    bool ok = http_keep_inputs(r, desc, download_path) &&
              os_http_build_text(r, desc->headers, desc->header_count, desc->body, desc->body_length);
    if (!ok) {
        if (recycled) stream->references.store(1);
        os_http_free(r);
        return nullptr;
    }
    r->connect_timeout = desc->connect_timeout;
    r->idle_timeout = desc->idle_timeout;
    r->connection.lookup.connect_timeout = 0;
    r->state.store(OS_HTTP_RUNNING);
    if (recycled) {
        http_send_parked(r);
    } else {
        stream->references.store(1);
        if (!os_net_lookup_queue(os_http_entity(r))) os_http_fail(r, OS_HTTP_ERROR_RESOLVE);
    }
    return r;
}

// ---- Completions ----

static void http_send_request(OsHttpRequest* r, OsNetStream* stream, OsNetLink* link) {
    if (!os_net_stream_send(stream, link, r->request_text, r->request_length))
        os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
}

// Downloads receive in larger pieces than the connection layer's default: one readiness event
// and one file write then carry up to 1 MiB instead of 64 KiB.
#define OS_HTTP_DOWNLOAD_RECEIVE QV_MB(1)

static u32 http_receive_size(OsHttpRequest* r) {
    return r->download ? (u32)OS_HTTP_DOWNLOAD_RECEIVE : (u32)OS_NET_IO_CHUNK;
}

// Posts the next receive at the end of the received bytes: 1 posted, 0 failed.
static i32 http_post_receive(OsHttpRequest* r, OsNetStream* stream, OsNetLink* link) {
    return os_net_link_recv_size(stream, link, http_receive_size(r));
}

// Which check of the server's certificate failed a handshake, in the client's terms.
static u32 http_tls_detail(OsTlsSession* session) {
    switch (session ? session->failure : (u32)OS_TLS_FAILURE_NONE) {
        case OS_TLS_FAILURE_NAME:
            return OS_HTTP_DETAIL_CERT_NAME;
        case OS_TLS_FAILURE_EXPIRED:
            return OS_HTTP_DETAIL_CERT_EXPIRED;
        case OS_TLS_FAILURE_NOT_YET_VALID:
            return OS_HTTP_DETAIL_CERT_NOT_YET_VALID;
        case OS_TLS_FAILURE_UNTRUSTED:
            return OS_HTTP_DETAIL_CERT_UNTRUSTED;
        case OS_TLS_FAILURE_CERTIFICATE:
            return OS_HTTP_DETAIL_CERT_REFUSED;
        default:
            return OS_HTTP_DETAIL_NONE;
    }
}

void os_http_link_count(OsHttpRequest* r, u32 bytes) {
    r->link_received += bytes;
}

i32 os_http_retry_eligible(const OsHttpRequest* r) {
    return r->reused && r->link_received == 0 && !r->retrying;
}

static void http_on_receive(OsHttpRequest* r, OsNetStream* stream, OsNetLink* link, OsNetOp* op) {
    bool eligible = os_http_retry_eligible(r);
    u32 finished = 0;
    u32 got = os_net_stream_on_receive(stream, link, op, &finished);
    if (got == OS_NET_RECEIVED_STOPPED) return;
    if (got == OS_NET_RECEIVED_TLS_FAILED) {
        os_http_fail_detail(r, OS_HTTP_ERROR_TLS, http_tls_detail(link->tls));
        return;
    }
    // A reused connection that fails or ends before any answer was stale: the request is sent
    // again once, on a new connection. Over TLS a server's close_notify is such an end too: its
    // bytes carry no answer.
    bool ended_unanswered =
        op->bytes == 0 || (got == OS_NET_RECEIVED_END && link->tls && link->tls->plain_length.load() == 0);
    if (got == OS_NET_RECEIVED_ERROR || (ended_unanswered && eligible)) {
        if (!eligible || os_http_retry(r) != 1) os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
        return;
    }
    if (op->bytes) {
        r->last_activity.store(os_now_ns());
        r->received.fetch_add(op->bytes);
        os_http_link_count(r, op->bytes);
    }
    // 0: more to come; 1: the peer ended cleanly; 2: the stream ended without TLS close_notify.
    i32 end = got == OS_NET_RECEIVED_END ? 1 : got == OS_NET_RECEIVED_CUT ? 2 : 0;
    if (finished) {
        r->connected.store(1);
        http_send_request(r, stream, link);
    }
    if (r->tls) {
        OsTlsSession* s = link->tls;
        if (s && !stream->failed.load() && r->state.load() == OS_HTTP_RUNNING && (s->plain_length.load() || end)) {
            u32 plain = s->plain_length.load();
            os_http_on_response(r, s->plain, &plain, end);
            s->plain_length.store(plain);
        } else if (!s && end) {
            os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
        }
    } else if (r->state.load() == OS_HTTP_RUNNING) {
        u32 received = link->received.load();
        os_http_on_response(r, link->recv, &received, end);
        link->received.store(received);
    }

    if (stream->link.load() != link) return;  // redirected to a new connection
    if (stream->failed.load()) return;
    if (end) {
        if (r->state.load() == OS_HTTP_RUNNING) os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
        return;
    }
    if (r->state.load() != OS_HTTP_RUNNING) return;
    u32 size = http_receive_size(r);
    u64 used = link->received.load();
    bool room = link->recv_reserved - used >= size;
    if (r->tls && link->tls) {
        OsTlsSession* s = link->tls;
        u32 plain = s->plain_length.load();
        if (r->download) {
            os_http_buffer_compact(r, s->plain, &plain);
            s->plain_length.store(plain);
        }
        room = room && s->plain_reserved - plain >= 2ull * size;
    } else if (r->download) {
        u32 received = link->received.load();
        os_http_buffer_compact(r, link->recv, &received);
        link->received.store(received);
        room = link->recv_reserved - received >= size;
    }
    if (!room) {
        os_http_fail(r, OS_HTTP_ERROR_TOO_LARGE);
        return;
    }
    if (!http_post_receive(r, stream, link)) os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
}

static void http_on_send(OsHttpRequest* r, OsNetStream* stream, OsNetLink* link, OsNetOp* op) {
    u32 sent = os_net_stream_on_send(stream, link, op);
    if (sent == OS_NET_SENT_FAILED) {
        // A stale kept connection is retried at once. Otherwise the receive side, which is always
        // waiting on the connection, decides: a server may answer before it has read the whole
        // body and hang up on the rest, and that answer stands, while a connection that broke
        // before its answer shows the error or the end there too. The bytes left unsent keep the
        // connection from being parked.
        if (r->state.load() == OS_HTTP_RUNNING && os_http_retry_eligible(r)) os_http_retry(r);
    } else if (sent != OS_NET_SENT_STOPPED) {
        r->last_activity.store(os_now_ns());
    }
}

void os_http_on_io(OsEntity* entity, OsNetLink* link, OsNetOp* op) {
    OsHttpRequest* r = os_http_from_entity(entity);
    OsNetIoSlot* slot = (OsNetIoSlot*)op;
    OsNetStream* stream = os_http_stream(r);
    switch (op->type) {
        case OS_NET_OP_CONNECT: {
            u32 connected = os_net_stream_on_connect(entity, link, slot, op->error);
            if (connected == OS_NET_CONNECT_LOST) break;
            r->last_activity.store(os_now_ns());
            if (connected == OS_NET_CONNECT_TLS) {
                if (stream->failed.load()) os_http_fail(r, OS_HTTP_ERROR_TLS);
                break;
            }
            r->connected.store(1);
            http_send_request(r, stream, link);
            if (!stream->failed.load() && !http_post_receive(r, stream, link))
                os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
            break;
        }
        case OS_NET_OP_RECV:
            http_on_receive(r, stream, link, op);
            break;
        case OS_NET_OP_SEND:
            http_on_send(r, stream, link, op);
            break;
        default:
            break;
    }
}

// ---- Public operations ----

static bool is_request(OsHttpRequest* r) {
    return r && os_http_entity(r)->kind == OS_ENTITY_HTTP_REQUEST;
}

// Stops the request's network side: its lookup ends without connecting (a lookup in progress
// cannot be interrupted here; it sees the stopped flag when it returns) and the socket closes.
static void http_stop(OsHttpRequest* r) {
    OsNetStream* stream = os_http_stream(r);
    stream->stopped.store(1);
    os_net_stream_close(stream);
}

OsHttpRequest* os_http_request(const OsHttpRequestDesc* desc) {
    return os_http_start(desc, nullptr);
}

OsHttpRequest* os_http_get(const char* url) {
    OsHttpRequestDesc desc = {};
    desc.url = url;
    return os_http_start(&desc, nullptr);
}

OsHttpRequest* os_http_download(const OsHttpDownloadDesc* desc) {
    if (!desc || !desc->url || !desc->url[0] || !desc->file_path || !desc->file_path[0]) return nullptr;
    if (cstr_len(desc->file_path) + 5 >= OS_HTTP_FILE_PATH_SIZE) return nullptr;
    OsHttpRequestDesc d = {};
    d.method = OS_HTTP_GET;
    d.url = desc->url;
    d.headers = desc->headers;
    d.header_count = desc->header_count;
    d.connect_timeout = desc->connect_timeout;
    d.idle_timeout = desc->idle_timeout;
    return os_http_start(&d, desc->file_path);
}

// The timeout test of a running request; true when it has just been failed by it.
static void http_check_timeout(OsHttpRequest* r) {
    u32 limit = r->connected.load() ? r->idle_timeout : r->connect_timeout;
    if (limit == 0) limit = 30;
    u64 idle_ms = os_ns_elapsed(os_now_ns(), r->last_activity.load()) / 1000000ull;
    if (idle_ms <= (u64)limit * 1000ull) return;
    if (r->download) os_http_file_discard(r);
    i32 running = OS_HTTP_RUNNING;
    if (!r->state.compare_exchange_strong(running, OS_HTTP_FAILED)) return;
    r->error.store(OS_HTTP_ERROR_TIMEOUT);
    os_http_stream(r)->failed.store(1);
    http_stop(r);
}

u32 os_http_poll(OsHttpRequest* r) {
    if (!is_request(r)) return OS_HTTP_FAILED;
    OsNetStream* stream = os_http_stream(r);
    if (stream->failed.load()) return OS_HTTP_FAILED;
    i32 state = r->state.load();
    if (state != OS_HTTP_RUNNING) return (u32)state;
    http_check_timeout(r);
    return stream->failed.load() ? (u32)OS_HTTP_FAILED : (u32)r->state.load();
}

void os_http_cancel(OsHttpRequest* r) {
    if (!is_request(r) || r->state.load() != OS_HTTP_RUNNING) return;
    u32 was = 0;
    if (!r->cancelled.compare_exchange_strong(was, 1)) return;
    if (r->download) os_http_file_discard(r);
    i32 running = OS_HTTP_RUNNING;
    if (!r->state.compare_exchange_strong(running, OS_HTTP_FAILED)) return;
    r->error.store(OS_HTTP_ERROR_CANCELLED);
    os_http_stream(r)->failed.store(1);
    http_stop(r);
}

void os_http_release(OsHttpRequest* r) {
    if (!is_request(r)) return;
    u32 was = 0;
    if (!r->released.compare_exchange_strong(was, 1)) return;
    if (os_http_pool_put(r)) return;
    http_stop(r);
    os_net_entity_drop(os_http_entity(r));
}

i32 os_http_status(OsHttpRequest* r) {
    if (!is_request(r) || r->state.load() != OS_HTTP_DONE) return -1;
    return r->status;
}

u32 os_http_error(OsHttpRequest* r) {
    if (!is_request(r)) return OS_HTTP_ERROR_CONNECT;
    if (!os_http_stream(r)->failed.load()) return OS_HTTP_ERROR_NONE;
    u32 code = r->error.load();
    // A failure flagged only by the connection layer (a send buffer that could not take the
    // request, a send that could not be posted) is still a connection failure, never "none".
    return code ? code : (u32)OS_HTTP_ERROR_CONNECTION;
}

u32 os_http_detail(OsHttpRequest* r) {
    if (!is_request(r) || !os_http_stream(r)->failed.load()) return OS_HTTP_DETAIL_NONE;
    return r->detail.load();
}

i32 os_http_header(OsHttpRequest* r, const char* name, char* buffer, u32 capacity) {
    if (!is_request(r) || !name || !buffer || capacity == 0 || r->state.load() != OS_HTTP_DONE) return 0;
    u32 n = cstr_len(name);
    for (u32 i = 0; i < r->header_count; i++) {
        const phr_header& h = r->headers[i];
        if (h.name_len == n && strncasecmp(h.name, name, n) == 0) {
            cstr_copy_n(buffer, capacity, h.value, (u32)h.value_len);
            return 1;
        }
    }
    return 0;
}

// Copies the body of a done in-memory request; false when the allocator fails.
static bool http_copy_body(OsHttpRequest* r, OsFileData* out, Allocator* allocator) {
    u32 n = r->body_length.load();
    *out = {};
    if (n > 0) {
        void* copy = allocator->alloc(allocator->user, n, 16, 1);
        if (!copy) return false;
        memcpy(copy, r->body, n);
        out->data = copy;
    }
    out->size = n;
    out->ok = 1;
    return true;
}

i32 os_http_take_body(OsHttpRequest* r, OsFileData* out, Allocator* allocator) {
    if (!is_request(r) || !out || !allocator || r->download) return 0;
    if (os_http_poll(r) != OS_HTTP_DONE) return 0;
    if (!http_copy_body(r, out, allocator)) return 0;
    os_http_release(r);
    return 1;
}

OsFileData os_http_fetch(const char* url, Allocator* allocator, i32* status) {
    OsFileData result = {};
    if (status) *status = -1;
    if (!url || !url[0] || !allocator) return result;
    OsHttpRequest* r = os_http_get(url);
    if (!r) return result;
    u32 state;
    while ((state = os_http_poll(r)) == OS_HTTP_RUNNING) os_sleep_us(1000);
    i32 code = os_http_status(r);
    if (status) *status = code;
    if (state == OS_HTTP_DONE && code >= 200 && code <= 299 && !http_copy_body(r, &result, allocator)) result = {};
    if (state != OS_HTTP_DONE || code < 200 || code > 299) result = {};
    os_http_release(r);
    return result;
}

u64 os_http_bytes_received(OsHttpRequest* r) {
    if (!is_request(r)) return 0;
    pthread_rwlock_rdlock(&r->file_lock);
    u64 n = r->received.load();
    pthread_rwlock_unlock(&r->file_lock);
    return n;
}

i64 os_http_body_size(OsHttpRequest* r) {
    if (!is_request(r) || r->download || r->state.load() != OS_HTTP_DONE) return -1;
    return r->body_length.load();
}

OsHttpProgress os_http_progress(OsHttpRequest* r) {
    OsHttpProgress p = {0, -1};
    if (!is_request(r) || !r->download) return p;
    // The head's fields are the network thread's while it parses; the total is what it published.
    i64 total = r->progress_total.load();
    if (total == -2) return p;
    p.written = r->written.load();
    p.total = total;
    return p;
}
