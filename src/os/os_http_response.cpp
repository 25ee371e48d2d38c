// The response side of the HTTP client: status line and headers, the body by Content-Length,
// chunks or until close, redirects, and download files ("%.part" moved over the target only
// when the whole body is in it). Runs on the network workers, one receive of a request at a
// time; the file lock keeps the part file's close, move and delete to exactly once.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "lib/fmt.h"
#include "lib/string_builder.h"
#include "os/internal/os_http_internal.h"
#include "os/os_file.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_time.h"

namespace {

// Content-Length: decimal digits and nothing else (the parser has dropped the blanks around
// the value). -1 when the value is empty, holds anything else (a sign, a list, letters) or is
// too large to be a length.
i64 parse_content_length(const phr_header& h) {
    if (h.value_len == 0) return -1;
    i64 value = 0;
    for (u64 i = 0; i < h.value_len; i++) {
        if (h.value[i] < '0' || h.value[i] > '9') return -1;
        if (value > ((i64)1 << 50)) return -1;  // a petabyte: no real body, and no overflow below
        value = value * 10 + (h.value[i] - '0');
    }
    return value;
}

// A file failure with what the system said: a full disk is told apart from the rest.
void fail_file(OsHttpRequest* r, int os_error) {
    bool full = os_error == ENOSPC || os_error == EDQUOT;
    os_http_fail_detail(r, OS_HTTP_ERROR_FILE, full ? OS_HTTP_DETAIL_DISK_FULL : OS_HTTP_DETAIL_NONE);
}

// 0, or the system's error number when the part file could not be made.
int part_file_create(OsHttpRequest* r) {
    pthread_rwlock_wrlock(&r->file_lock);
    int failure = 0;
    if (!r->file_closed) {
        // A stale file goes first; the new one is made by this open alone, never reached through a
        // link someone left in its place.
        unlink(r->texts->part_path);
        int fd = open(r->texts->part_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            failure = errno;
            QV_LOG_ERROR("os", "http: can't create % (os error %)", r->texts->part_path, failure);
        }
        r->file = fd;
    }
    pthread_rwlock_unlock(&r->file_lock);
    return failure;
}

// Header names a caller may carry to another origin on a redirect; everything else the caller
// gave (credentials, tokens, cookies, keys under any name) stays with the origin it was meant for.
bool header_crosses_origins(const char* name) {
    static const char* const safe[] = {"accept", "accept-language", "content-type", "content-language",
                                       "cache-control"};
    for (const char* s : safe) {
        if (strcasecmp(name, s) == 0) return true;
    }
    return false;
}

}  // namespace

// ---- Download file ----

i32 os_http_file_write(OsHttpRequest* r, const u8* bytes, u32 count) {
    if (!r->writing) return 1;
    pthread_rwlock_wrlock(&r->file_lock);
    if (r->file_closed || r->file < 0) {
        pthread_rwlock_unlock(&r->file_lock);
        return 1;
    }
    int failure = 0;
    u32 done = 0;
    while (done < count) {
        u32 piece = count - done < OS_HTTP_FILE_PIECE ? count - done : (u32)OS_HTTP_FILE_PIECE;
        ssize_t n = write(r->file, bytes + done, piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing has met the end of the space.
            failure = n < 0 ? errno : ENOSPC;
            QV_LOG_ERROR("os", "http: can't write % (os error %)", r->texts->part_path, failure);
            break;
        }
        done += (u32)n;
    }
    pthread_rwlock_unlock(&r->file_lock);
    if (failure) {
        fail_file(r, failure);
        return 0;
    }
    return 1;
}

u32 os_http_file_finish(OsHttpRequest* r) {
    pthread_rwlock_wrlock(&r->file_lock);
    if (r->file_closed) {
        pthread_rwlock_unlock(&r->file_lock);
        return 0;
    }
    r->file_closed = 1;
    bool moved = true;
    int failure = 0;
    if (r->file >= 0 && close(r->file) != 0 && errno != EINTR) failure = errno;
    r->file = -1;
    if (r->writing) {
        // A close that reports a write error means the bytes may not all be in the file.
        moved = !failure && os_rename_file(r->texts->part_path, r->texts->final_path);
        if (!moved) {
            if (!failure) failure = errno;
            QV_LOG_ERROR("os", "http: can't move % to % (os error %)", r->texts->part_path, r->texts->final_path,
                         failure);
            os_delete_file(r->texts->part_path);
        }
    } else {
        os_delete_file(r->texts->part_path);
    }
    pthread_rwlock_unlock(&r->file_lock);
    if (moved) {
        os_http_complete(r);
        return 0;
    }
    fail_file(r, failure);
    return r->error.load();
}

void os_http_file_discard(OsHttpRequest* r) {
    pthread_rwlock_wrlock(&r->file_lock);
    if (!r->file_closed) {
        r->file_closed = 1;
        if (r->file >= 0) close(r->file);
        r->file = -1;
        os_delete_file(r->texts->part_path);
    }
    pthread_rwlock_unlock(&r->file_lock);
}

void os_http_buffer_compact(OsHttpRequest* r, u8* buffer, u32* received) {
    if (!r->headers_parsed) return;
    u32 h = r->header_length;
    u32 c = r->body_mode == OS_HTTP_BODY_CHUNKED ? r->chunked_position : r->buffered_written;
    if (c == 0 || *received < h + c) return;
    memmove(buffer + h, buffer + h + c, *received - h - c);
    *received -= c;
    r->chunked_position = 0;
    r->buffered_written = 0;
}

// ---- Redirects ----

// RFC 3986 section 5.2.4 over the path part of `path` (up to '?'), in place.
static void http_remove_dot_segments(char* path) {
    char* query = strchr(path, '?');
    u32 end = query ? (u32)(query - path) : (u32)strlen(path);
    u32 out = 0;
    u32 in = 0;
    while (in < end) {
        const char* p = path + in;
        u32 left = end - in;
        if (left >= 3 && memcmp(p, "/./", 3) == 0) {
            in += 2;
        } else if (left == 2 && memcmp(p, "/.", 2) == 0) {
            path[in + 1] = '/';  // "/." at the end reads as "/"
            in += 1;
        } else if ((left >= 4 && memcmp(p, "/../", 4) == 0) || (left == 3 && memcmp(p, "/..", 3) == 0)) {
            in += 3;
            if (left == 3) path[--in] = '/';
            while (out > 0 && path[--out] != '/') {
            }
        } else {
            do path[out++] = path[in++];
            while (in < end && path[in] != '/');
        }
    }
    if (out == 0) path[out++] = '/';
    memmove(path + out, path + end, strlen(path + end) + 1);
}

i32 os_http_resolve_location(const char* location, u32 tls, const char* host, u16 port, const char* path, u32* out_tls,
                             char* out_host, u16* out_port, char* out_path) {
    char loc[OS_HTTP_PATH_SIZE];
    u32 n = 0;
    while (location[n] && location[n] != '#') n++;
    if (n == 0 || n >= sizeof loc) return 0;
    memcpy(loc, location, n);
    loc[n] = 0;
    // A scheme is the text before a ':' that comes ahead of any '/', '?' (RFC 3986 section 4.2),
    // compared without case (section 3.1).
    u32 s = 0;
    while (loc[s] && loc[s] != ':' && loc[s] != '/' && loc[s] != '?') s++;
    if (loc[s] == ':') {
        bool http = (s == 4 && strncasecmp(loc, "http", 4) == 0) || (s == 5 && strncasecmp(loc, "https", 5) == 0);
        if (!http) return 0;  // another scheme
        for (u32 i = 0; i < s; i++) loc[i] = (char)(loc[i] | 0x20);
        if (!os_http_url_parse(loc, out_tls, out_host, 256, out_port, out_path, OS_HTTP_PATH_SIZE)) return 0;
        http_remove_dot_segments(out_path);
        return 1;
    }
    if (loc[0] == '/' && loc[1] == '/') {
        char url[OS_HTTP_PATH_SIZE + 8];
        fmt_buf(url, sizeof url, "%://%", FMT_ARGS(tls ? "https" : "http", loc + 2));
        if (!os_http_url_parse(url, out_tls, out_host, 256, out_port, out_path, OS_HTTP_PATH_SIZE)) return 0;
        http_remove_dot_segments(out_path);
        return 1;
    }
    *out_tls = tls;
    *out_port = port;
    cstr_copy(out_host, host, 256);
    // The base path without its query: a reference made of a query alone keeps all of it, a
    // relative path replaces what follows its last '/'.
    const char* query = strchr(path, '?');
    u32 base = query ? (u32)(query - path) : (u32)strlen(path);
    u32 keep = 0;
    if (loc[0] == '?') {
        keep = base;
    } else if (loc[0] != '/') {
        for (u32 i = 0; i < base; i++)
            if (path[i] == '/') keep = i + 1;
    }
    if (keep + n >= OS_HTTP_PATH_SIZE) return 0;
    memcpy(out_path, path, keep);
    memcpy(out_path + keep, loc, n + 1);
    if (out_path[0] != '/') {
        if (n + 1 >= OS_HTTP_PATH_SIZE) return 0;
        memmove(out_path + 1, out_path, n + 1);
        out_path[0] = '/';
    }
    http_remove_dot_segments(out_path);
    return 1;
}

i32 os_http_redirect(OsHttpRequest* r, i32 status, u32 header_count) {
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return 0;
    const phr_header* location = nullptr;
    for (u32 i = 0; i < header_count; i++) {
        if (phr_header_name_is(r->headers[i], "location")) location = &r->headers[i];
    }
    // Without a Location the answer is final; with one this client will not follow, the request
    // fails rather than end as if the redirect were the answer.
    if (!location) return 0;
    OsHttpTexts* t = r->texts;
    u32 tls = 0;
    u16 port = 0;
    char host[256];
    char path[OS_HTTP_PATH_SIZE];
    char text[OS_HTTP_PATH_SIZE];
    bool usable = location->value_len > 0 && location->value_len < OS_HTTP_PATH_SIZE;
    if (usable) {
        memcpy(text, location->value, location->value_len);
        text[location->value_len] = 0;
        usable = os_http_resolve_location(text, r->tls, t->host, r->port, t->path, &tls, host, &port, path);
    }
    if (!usable) {
        os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
        return 1;
    }
    if (r->redirects >= OS_HTTP_MAX_REDIRECTS) {
        os_http_fail(r, OS_HTTP_ERROR_REDIRECTS);
        return 1;
    }
    r->redirects++;
    // Leaving TLS would hand the rest of the exchange to anyone on the path.
    if (r->tls && !tls) {
        os_http_fail_detail(r, OS_HTTP_ERROR_CONNECTION, OS_HTTP_DETAIL_HTTPS_TO_HTTP);
        return 1;
    }
    bool cross_origin = tls != r->tls || port != r->port || strcmp(host, t->host) != 0;

    // 303 asks for a retrieval (GET, or HEAD kept); 301 and 302 may turn only a POST into a GET
    // (RFC 9110 sections 15.4.2 to 15.4.4): any other method goes on with its body.
    if ((status == 303 && r->method != OS_HTTP_HEAD && r->method != OS_HTTP_GET) ||
        ((status == 301 || status == 302) && r->method == OS_HTTP_POST)) {
        r->method = OS_HTTP_GET;
        if (r->body_copy) os_free(r->body_copy, r->body_copy_length);
        r->body_copy = nullptr;
        r->body_copy_length = 0;
    }
    // The kept headers: on another origin only those that carry no credentials, and the dropped
    // ones stay dropped for later hops (back to the first origin included).
    u32 kept = 0;
    for (u32 i = 0; i < r->kept_count; i++) {
        if (cross_origin && !header_crosses_origins(r->kept[i].name)) continue;
        r->kept[kept++] = r->kept[i];
    }
    r->kept_count = kept;

    os_http_set_target(r, tls, host, port, path);
    if (!os_http_build_text(r, r->kept, kept, r->body_copy, r->body_copy_length)) {
        os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
        return 1;
    }
    os_http_reset_response(r);
    r->retrying = 0;
    r->retried.store(0);
    OsNetStream* stream = os_http_stream(r);
    if (!os_net_stream_relink(stream)) {
        os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
        return 1;
    }
    if (!os_net_lookup_queue(os_http_entity(r))) os_http_fail(r, OS_HTTP_ERROR_RESOLVE);
    return 1;
}

// ---- Response handling ----

// Reads heads from the buffer's front until the final one: interim answers (100, 103, ...) are
// dropped from the buffer, so the final answer's head then starts it. false while the head is
// incomplete and when the request failed. The parser is told how much it saw last time, so a
// head arriving in many pieces is scanned once, not once per piece. The interim answers count
// toward the head limit with the final head: a server sending them without end fails the request
// instead of holding it for ever. They leave the buffer in one move per receive, so a buffer full
// of them costs no more than one pass over it.
static bool http_read_head(OsHttpRequest* r, u8* buffer, u32* received, i32 end) {
    u32 dropped = 0;
    bool parsed = false;
    for (;;) {
        const char* head = (const char*)buffer + dropped;
        u32 length = *received - dropped;
        size_t count = OS_HTTP_MAX_HEADERS;
        int minor = 0;
        int status = 0;
        const char* message = nullptr;
        size_t message_length = 0;
        int h = phr_parse_response(head, length, &minor, &status, &message, &message_length, r->headers, &count,
                                   r->head_seen);
        if (h == -2) {
            if (end || r->interim_length + length >= OS_HTTP_HEAD_LIMIT) os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
            r->head_seen = length;
            break;
        }
        if (h < 0 || (u64)r->interim_length + (u32)h > OS_HTTP_HEAD_LIMIT) {
            os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
            break;
        }
        if (status >= 100 && status <= 199) {
            // 101 switches protocols, which this client never asks for.
            if (status == 101) {
                os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
                break;
            }
            dropped += (u32)h;
            r->interim_length += (u32)h;
            r->head_seen = 0;
            continue;
        }
        r->header_count = (u32)count;
        r->status = status;
        r->minor_version = minor;
        r->header_length = (u32)h;
        r->headers_parsed = 1;
        parsed = true;
        break;
    }
    if (dropped) {
        memmove(buffer, buffer + dropped, *received - dropped);
        *received -= dropped;
        // The header slots were filled over the bytes at `dropped`; they follow the move.
        for (u32 i = 0; parsed && i < r->header_count; i++) {
            r->headers[i].name -= dropped;
            r->headers[i].value -= dropped;
        }
    }
    return parsed;
}

// How the body is framed, from Transfer-Encoding, Content-Length and Connection. Framing this
// client cannot be sure of fails the request: a guess would let the body's end, and on a kept
// connection the next answer's start, be whatever the server's bytes happen to say.
static bool http_frame_body(OsHttpRequest* r) {
    bool chunked = false;
    bool close = false;
    bool malformed = false;
    i64 length = -1;
    bool length_seen = false;
    for (u32 i = 0; i < r->header_count; i++) {
        const phr_header& s = r->headers[i];
        if (phr_header_name_is(s, "transfer-encoding")) {
            // Only "chunked", once: any other coding would hide where the body ends.
            if (chunked || !phr_header_value_is(s, "chunked")) malformed = true;
            chunked = true;
        } else if (phr_header_name_is(s, "content-length")) {
            i64 v = parse_content_length(s);
            // Two different lengths leave the body's end to whoever guesses.
            if (v < 0 || (length_seen && v != length)) malformed = true;
            length = v;
            length_seen = true;
        } else if (phr_header_name_is(s, "connection")) {
            if (phr_header_has_token(s, "close")) close = true;
        }
    }
    i32 status = r->status;
    // These answers end with their head whatever their framing headers say.
    bool no_body = status == 204 || status == 304 || r->method == OS_HTTP_HEAD;
    if (malformed && !no_body) return false;
    r->content_length = length;
    r->keep_alive = r->minor_version >= 1 && !close && !malformed && (no_body || chunked || length >= 0);
    // Chunked and a length together: the chunks decide, and the connection is not trusted again.
    if (chunked && length_seen) r->keep_alive = 0;
    if (no_body) {
        r->body_mode = OS_HTTP_BODY_NONE;
    } else if (chunked) {
        r->body_mode = OS_HTTP_BODY_CHUNKED;
    } else if (length >= 0) {
        r->body_mode = OS_HTTP_BODY_LENGTH;
    } else {
        r->body_mode = OS_HTTP_BODY_UNTIL_CLOSE;
    }
    return true;
}

// Where the body goes: the part file of a 2xx download, the chunk buffer, or the receive buffer
// behind the head. false when the request failed.
static bool http_prepare_body(OsHttpRequest* r) {
    if (r->download) {
        r->writing = r->status >= 200 && r->status <= 299 ? 1 : 0;
        int failure = r->writing ? part_file_create(r) : 0;
        if (failure) {
            fail_file(r, failure);
            return false;
        }
        return true;
    }
    if (r->body_mode == OS_HTTP_BODY_CHUNKED && !r->chunked_body) {
        r->chunked_body = (u8*)os_reserve(OS_NET_BUFFER_DEFAULT);
        if (!r->chunked_body) {
            os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
            return false;
        }
        r->chunked_reserved = OS_NET_BUFFER_DEFAULT;
        r->chunked_committed = 0;
    }
    // An in-memory body lives in the receive buffer behind the head: refuse one that cannot.
    if (r->body_mode == OS_HTTP_BODY_LENGTH &&
        (u64)r->content_length + r->header_length + OS_NET_IO_CHUNK > OS_NET_BUFFER_DEFAULT) {
        os_http_fail(r, OS_HTTP_ERROR_TOO_LARGE);
        return false;
    }
    return true;
}

// The head and what follows from it. false when the request stops here (incomplete head,
// failure, or redirected).
static bool http_parse_head(OsHttpRequest* r, u8* buffer, u32* received, i32 end) {
    if (!http_read_head(r, buffer, received, end)) return false;
    if (os_http_redirect(r, r->status, r->header_count)) return false;
    if (!http_frame_body(r)) {
        os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
        return false;
    }
    if (!http_prepare_body(r)) return false;
    // Progress counts bytes written to the download file: an answer that is not a 2xx goes to no
    // file, so its body shows none (it once showed as written, 9 of 9 for a 404).
    if (!r->download || r->writing)
        r->progress_total.store(r->body_mode == OS_HTTP_BODY_LENGTH ? r->content_length : -1);
    return true;
}

static void http_finish(OsHttpRequest* r, u8* body, u32 length) {
    if (r->download) {
        os_http_file_finish(r);
        return;
    }
    r->body = body;
    r->body_length.store(length);
    os_http_complete(r);
}

static void http_body_length(OsHttpRequest* r, u8* body, u32 m, i32 end) {
    i64 total = r->content_length;
    if (!r->download) {
        if ((i64)m >= total) {
            // Bytes past the declared length are nobody's answer: the connection is not kept.
            if ((i64)m > total) r->keep_alive = 0;
            http_finish(r, body, (u32)total);
        } else if (end) {
            os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
        }
        return;
    }
    i64 fresh = (i64)m - r->buffered_written;
    i64 left = total - r->written.load();
    i64 n = fresh < left ? fresh : left;
    if (fresh > left) r->keep_alive = 0;
    if (n > 0) {
        if (!os_http_file_write(r, body + r->buffered_written, (u32)n)) return;
        r->buffered_written += (u32)n;
        r->written.fetch_add(n);
    }
    if (r->written.load() == total) {
        http_finish(r, body, 0);
    } else if (end) {
        os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
    }
}

static void http_body_chunked(OsHttpRequest* r, u8* body, u32 m, i32 end) {
    if (m != r->chunked_position) {
        u8* raw = body + r->chunked_position;
        size_t size = m - r->chunked_position;
        i64 rest = phr_decode_chunked(&r->chunked, (char*)raw, &size);
        if (rest == -1) {
            os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
            return;
        }
        u32 d = (u32)size;
        if (r->download) {
            if (d && !os_http_file_write(r, raw, d)) return;
            r->written.fetch_add(d);
        } else if (d) {
            u64 needed = (u64)r->decoded_length + d;
            if (needed > r->chunked_reserved ||
                !os_buffer_commit(r->chunked_body, r->chunked_reserved, &r->chunked_committed, needed)) {
                os_http_fail(r, OS_HTTP_ERROR_TOO_LARGE);
                return;
            }
            memcpy(r->chunked_body + r->decoded_length, raw, d);
        }
        r->decoded_length += d;
        r->chunked_position = m;
        if (rest >= 0) {
            if (rest > 0) r->keep_alive = 0;  // bytes after the body's end
            http_finish(r, r->chunked_body, r->decoded_length);
            return;
        }
    }
    if (end) os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
}

static void http_body_until_close(OsHttpRequest* r, u8* body, u32 m, i32 end) {
    if (r->download && m > r->buffered_written) {
        u32 n = m - r->buffered_written;
        if (!os_http_file_write(r, body + r->buffered_written, n)) return;
        r->buffered_written += n;
        r->written.fetch_add(n);
    }
    // Over TLS only close_notify proves the body whole; a bare end may be a cut.
    if (end == 2) {
        os_http_fail(r, OS_HTTP_ERROR_CONNECTION);
    } else if (end) {
        http_finish(r, body, m);
    }
}

void os_http_on_response(OsHttpRequest* r, u8* buffer, u32* received, i32 end) {
    if (!r->headers_parsed && !http_parse_head(r, buffer, received, end)) return;
    if (os_http_stream(r)->failed.load()) return;
    // The peer ended the stream (a TLS close_notify may come with the answer's last bytes): no
    // later request can go on it.
    if (end) r->keep_alive = 0;
    u8* body = buffer + r->header_length;
    u32 m = *received - r->header_length;
    switch (r->body_mode) {
        case OS_HTTP_BODY_NONE:
            if (m > 0) r->keep_alive = 0;
            http_finish(r, body, 0);
            return;
        case OS_HTTP_BODY_LENGTH:
            http_body_length(r, body, m, end);
            return;
        case OS_HTTP_BODY_CHUNKED:
            http_body_chunked(r, body, m, end);
            return;
        case OS_HTTP_BODY_UNTIL_CLOSE:
            http_body_until_close(r, body, m, end);
            return;
        default:
            return;
    }
}
