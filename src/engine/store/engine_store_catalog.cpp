// engine_store_catalog.cpp: signed catalogs fetched with their detached signatures and checked
// before a byte is parsed, and single files fetched against a SHA-512 and a size.
#include <string.h>

#include "engine/store/internal/engine_store_internal.h"
#include "lib/data/qvtext.h"
#include "lib/data/signed_text.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_http.h"
#include "os/os_random.h"
#include "os/os_time.h"

// Two kinds of fetch live here as records that a start function creates and the caller polls until
// their state is done or failed; the functions at the end instead fill and step a transfer record
// the caller owns. Both fetch records sit in an arena of their own, which also holds their texts
// and bodies, so freeing one ends everything it handed out. A catalog moves from two parallel GETs
// through the signature check to its parse; a single file moves from one GET through size and
// digest to a rename into place. The limit below bounds each of these fetches from start to
// finish, while transfers are bounded only by lack of growth.
static const f64 ES_FETCH_LIMIT_MS = 30000.0;

static bool es_is_https(const char* url) {
    return url && strncmp(url, "https://", 8) == 0;
}

// ---- Catalog fetch ----

EngineStoreCatalogFetch* engine_store_catalog_fetch(const char* document_url, const char* signature_url,
                                                    const u8 public_key[32], const char* bearer_token) {
    Arena* arena = ARENA_CREATE(QV_MB(64), QV_MB(4));
    if (!arena) return nullptr;
    // The record has to start zeroed: refused_url, not_found, quiet and both requests are tested
    // later without having been set on every path.
    EngineStoreCatalogFetch* f = (EngineStoreCatalogFetch*)arena_push(arena, sizeof *f, 16, 1);
    f->arena = arena;
    arena_allocator(&f->allocator, arena);
    f->document_url = es_copy(&f->allocator, document_url);
    const char* signature = es_copy(&f->allocator, signature_url);
    memcpy(f->public_key, public_key, 32);
    OsHttpHeader header = {};
    u32 header_count = 0;
    if (bearer_token && bearer_token[0]) {
        // The token authorises the caller's account: it never travels where it can be read.
        if (!es_is_https(f->document_url))
            f->refused_url = f->document_url;
        else if (!es_is_https(signature))
            f->refused_url = signature;
        header = OsHttpHeader{"Authorization", ES_PATH(&f->allocator, "Bearer %", bearer_token)};
        header_count = 1;
    }
    // A refused URL leaves both requests null and the state running. The refusal is reported by
    // the first poll, which gives the caller time to set quiet before anything is logged.
    if (!f->refused_url) {
        OsHttpRequestDesc d = {};
        d.method = OS_HTTP_GET;
        d.headers = header_count ? &header : nullptr;
        d.header_count = header_count;
        d.url = f->document_url;
        f->document_request = os_http_request(&d);
        // The descriptor is reused with only the URL changed, so the signature request carries the
        // same Authorization header. That is why both URLs are tested above.
        d.url = signature;
        f->signature_request = os_http_request(&d);
    }
    f->start_ns = os_now_ns();
    f->state = ENGINE_STORE_FETCH_RUNNING;
    return f;
}

// Clearing the pointers lets this run twice: a failed poll releases the requests, and
// engine_store_catalog_free calls it again.
static void es_catalog_release(EngineStoreCatalogFetch* f) {
    if (f->document_request) os_http_release(f->document_request);
    if (f->signature_request) os_http_release(f->signature_request);
    f->document_request = nullptr;
    f->signature_request = nullptr;
}

// Quiet suppresses only the log line; the requests are released and the state becomes failed
// either way.
static u32 es_catalog_fail(EngineStoreCatalogFetch* f, const char* message, const FmtArgs* args) {
    if (!f->quiet) os_log(OS_LOG_ERROR, "store", message, args, __FILE__, __LINE__);
    es_catalog_release(f);
    f->state = ENGINE_STORE_FETCH_FAILED;
    return f->state;
}
#define ES_CATALOG_FAIL(f, message, ...) es_catalog_fail((f), (message), FMT_ARGS(__VA_ARGS__))

// The body of a finished request, refused beyond max bytes; the request is released either way.
static i32 es_take_body(OsHttpRequest** request, u64 max, Allocator* allocator, OsFileData* out) {
    *out = OsFileData{};
    i64 size = os_http_body_size(*request);
    i32 ok = size >= 0 && (u64)size <= max && os_http_take_body(*request, out, allocator);
    if (!ok) os_http_release(*request);
    *request = nullptr;
    return ok && out->ok;
}

// Once done or failed, further polls return the same state without touching the requests. The
// refusal is tested before the null requests because it causes them, and would otherwise be logged
// as a failed start.
u32 engine_store_catalog_poll(EngineStoreCatalogFetch* f) {
    if (!f) return ENGINE_STORE_FETCH_FAILED;
    if (f->state != ENGINE_STORE_FETCH_RUNNING) return f->state;
    if (f->refused_url)
        return ES_CATALOG_FAIL(f, "engine_store: refusing to send the bearer token over plain http to %",
                               es_url_for_log(f->refused_url));
    if (!f->document_request || !f->signature_request)
        return ES_CATALOG_FAIL(f, "engine_store: failed to start manifest/signature fetch", 0);
    // The time counts from the start of the fetch and is tested before the answers are looked at.
    // If both arrive after 2 s but the first poll comes at 31 s, the fetch still times out, so
    // callers have to poll regularly.
    if (os_ns_to_ms(os_ns_elapsed(os_now_ns(), f->start_ns)) > ES_FETCH_LIMIT_MS) {
        os_http_cancel(f->document_request);
        os_http_cancel(f->signature_request);
        return ES_CATALOG_FAIL(f, "engine_store: manifest fetch timed out", 0);
    }
    u32 a = os_http_poll(f->document_request), b = os_http_poll(f->signature_request);
    if (a == OS_HTTP_FAILED || b == OS_HTTP_FAILED)
        return ES_CATALOG_FAIL(f, "engine_store: manifest/signature transport error", 0);
    if (a != OS_HTTP_DONE || b != OS_HTTP_DONE) return ENGINE_STORE_FETCH_RUNNING;
    i32 sa = os_http_status(f->document_request), sb = os_http_status(f->signature_request);
    if (sa < 200 || sa > 299 || sb < 200 || sb > 299) {
        // Only 404 for both counts as not found, and it ends without a log line even when quiet is
        // off. A document with 200 and a signature with 404 is an ordinary, logged failure.
        f->not_found = sa == 404 && sb == 404;
        if (f->not_found) {
            es_catalog_release(f);
            f->state = ENGINE_STORE_FETCH_FAILED;
            return f->state;
        }
        return ES_CATALOG_FAIL(f, "engine_store: manifest fetch non-2xx (manifest % sig %)", sa, sb);
    }
    OsFileData body = {}, signature = {};
    i32 got = es_take_body(&f->document_request, ENGINE_STORE_CATALOG_MAX, &f->allocator, &body);
    // The call stands before "&& got" so that the signature's request is consumed even when the
    // document's body was refused.
    got = es_take_body(&f->signature_request, ENGINE_STORE_SIGNATURE_MAX, &f->allocator, &signature) && got;
    if (!got) return ES_CATALOG_FAIL(f, "engine_store: failed to read manifest/signature body", 0);
    if (!engine_store_catalog_verify(body.data, body.size, signature.data, signature.size, f->public_key))
        return ES_CATALOG_FAIL(f, "engine_store: manifest signature verification failed", 0);
    // The bodies are published only after the signature matched. Both strings point into the
    // fetch's arena and are not copied, so they end with engine_store_catalog_free.
    f->body = String{(const char*)body.data, body.size};
    f->signature = String{(const char*)signature.data, signature.size};
    f->state = ENGINE_STORE_FETCH_DONE;
    return f->state;
}

i32 engine_store_catalog_verify(const void* body, u32 body_len, const void* signature, u32 signature_len,
                                const u8 public_key[32]) {
    // The limits are repeated for callers that bring a document from memory rather than from a
    // fetch. They are inclusive: a signature of exactly 4096 bytes is still checked.
    if (!body || !signature || body_len > ENGINE_STORE_CATALOG_MAX || signature_len > ENGINE_STORE_SIGNATURE_MAX)
        return 0;
    return signed_text_verify(body, body_len, (const char*)signature, signature_len, public_key) ? 1 : 0;
}

i32 engine_store_catalog_not_found(const EngineStoreCatalogFetch* f) {
    return f && f->state == ENGINE_STORE_FETCH_FAILED && f->not_found ? 1 : 0;
}

void engine_store_catalog_set_quiet(EngineStoreCatalogFetch* f) {
    if (f) f->quiet = 1;
}

String engine_store_catalog_body(const EngineStoreCatalogFetch* f) {
    return f && f->state == ENGINE_STORE_FETCH_DONE ? f->body : String{"", 0};
}

String engine_store_catalog_signature_body(const EngineStoreCatalogFetch* f) {
    return f && f->state == ENGINE_STORE_FETCH_DONE ? f->signature : String{"", 0};
}

// Null means an unfinished or failed fetch, no type, or text that does not fit the type; only the
// last is logged. The log argument alone decides that, as the fetch's own quiet flag is not
// consulted here.
static void* es_catalog_cook(const EngineStoreCatalogFetch* f, const TypeDesc* type, Allocator* allocator, bool log) {
    if (!f || f->state != ENGINE_STORE_FETCH_DONE || !type) return nullptr;
    u32 size = 0;
    void* blob = qvtext_cook_blob(f->body, type, &size, allocator);
    if (!blob && log) QV_LOG_ERROR("store", "engine_store: failed to parse manifest", 0);
    return blob;
}

void* engine_store_catalog_parse(const EngineStoreCatalogFetch* f, const TypeDesc* type, Allocator* allocator) {
    return es_catalog_cook(f, type, allocator, true);
}

void* engine_store_catalog_parse_quiet(const EngineStoreCatalogFetch* f, const TypeDesc* type, Allocator* allocator) {
    return es_catalog_cook(f, type, allocator, false);
}

const QvReleasesManifest* engine_store_catalog_parse_releases(const EngineStoreCatalogFetch* f, Allocator* allocator) {
    if (!f || f->state != ENGINE_STORE_FETCH_DONE) return nullptr;
    return (const QvReleasesManifest*)es_catalog_cook(f, es_type("QvReleasesManifest", nullptr), allocator, true);
}

// The record itself lies in the arena, so the requests must be released before the arena goes.
void engine_store_catalog_free(EngineStoreCatalogFetch* f) {
    if (!f) return;
    es_catalog_release(f);
    arena_destroy(f->arena);
}

// ---- File fetch ----

EngineStoreFileFetch* engine_store_fetch_file(const char* url, const char* sha512_hex, u64 size,
                                              const char* destination) {
    Arena* arena = ARENA_CREATE(QV_MB(32), QV_KB(64));
    if (!arena) return nullptr;
    EngineStoreFileFetch* f = (EngineStoreFileFetch*)arena_push(arena, sizeof *f, 16, 1);
    f->arena = arena;
    arena_allocator(&f->allocator, arena);
    u32 hex_len = sha512_hex ? cstr_len(sha512_hex) : 0;
    // 129 bytes take the terminator along. Only the length is tested here; a 128-character text
    // with non-hexadecimal characters starts a download that then fails at the comparison.
    if (hex_len == 128) memcpy(f->sha512, sha512_hex, 129);
    f->size = size;
    f->destination = es_copy(&f->allocator, destination);
    f->start_ns = os_now_ns();
    // Failed is the starting state, so bad arguments or a request that did not start still return
    // a record, and the caller learns of it from the first poll. Null is returned only when the
    // arena cannot be created.
    f->state = ENGINE_STORE_FETCH_FAILED;
    if (size >= 1 && size <= ENGINE_STORE_FILE_FETCH_MAX && hex_len == 128 && url) {
        OsHttpRequestDesc d = {};
        d.method = OS_HTTP_GET;
        d.url = url;
        d.connect_timeout = 15;
        d.idle_timeout = 15;
        f->request = os_http_request(&d);
        if (f->request) f->state = ENGINE_STORE_FETCH_RUNNING;
    }
    return f;
}

static u32 es_file_fail(EngineStoreFileFetch* f) {
    if (f->request) os_http_release(f->request);
    f->request = nullptr;
    f->state = ENGINE_STORE_FETCH_FAILED;
    return f->state;
}

// Digits are filled from the right and leading zeros kept, so the text always has 16 digits: 31
// gives "f", then "1", then fourteen zeros before them.
void es_hex64(u64 v, char out[17]) {
    for (i32 i = 15; i >= 0; i--, v >>= 4) out[i] = "0123456789abcdef"[v & 15];
    out[16] = 0;
}

u32 engine_store_fetch_file_poll(EngineStoreFileFetch* f) {
    if (!f) return ENGINE_STORE_FETCH_FAILED;
    if (f->state != ENGINE_STORE_FETCH_RUNNING) return f->state;
    if (os_ns_to_ms(os_ns_elapsed(os_now_ns(), f->start_ns)) > ES_FETCH_LIMIT_MS) {
        os_http_cancel(f->request);
        return es_file_fail(f);
    }
    u32 s = os_http_poll(f->request);
    if (s == OS_HTTP_FAILED) return es_file_fail(f);
    if (s != OS_HTTP_DONE) return ENGINE_STORE_FETCH_RUNNING;
    OsFileData body = {};
    // Exactly 200 is required, unlike the 2xx range of catalogs. The announced size serves as the
    // upper limit for taking the body, and the comparison after it refuses a shorter one.
    if (os_http_status(f->request) != 200 || !es_take_body(&f->request, f->size, &f->allocator, &body) ||
        body.size != f->size)
        return es_file_fail(f);
    u8 digest[64];
    char hex[129];
    sha512(body.data, body.size, digest);
    sha512_hex(digest, hex);
    if (!engine_store_text_equal_nocase(hex, 128, f->sha512, cstr_len(f->sha512))) {
        QV_LOG_WARN("store", "engine_store: % does not match its sha512", f->destination);
        return es_file_fail(f);
    }
    // The parent keeps its trailing slash, which the next line cuts off: "a/b.txt" gives "a/" and
    // creates "a". A bare "b.txt" (length 0) or "/b.txt" (length 1) needs no folder.
    String parent = {f->destination, (u32)(es_last_component(f->destination).value - f->destination)};
    if (parent.len > 1) os_directory_create(string_dup_prefix(parent, parent.len - 1, &f->allocator).value);
    u64 random = 0;
    if (!os_random_bytes(&random, sizeof random)) return es_file_fail(f);
    char name[17];
    es_hex64(random, name);
    // The random suffix keeps two fetches for one destination from sharing a temporary file. The
    // name stays in the destination's folder, and the destination is touched only by the rename,
    // after the whole body was written.
    const char* temp = ES_PATH(&f->allocator, "%.tmp-%", f->destination, (const char*)name);
    if (!os_write_file(temp, body.data, body.size) || !os_rename_file(temp, f->destination)) {
        os_delete_file(temp);
        return es_file_fail(f);
    }
    f->state = ENGINE_STORE_FETCH_DONE;
    return f->state;
}

void engine_store_fetch_file_free(EngineStoreFileFetch* f) {
    if (!f) return;
    if (f->request) {
        os_http_cancel(f->request);
        os_http_release(f->request);
    }
    arena_destroy(f->arena);
}

// ---- Streamed downloads ----

i32 es_transfer_start(EngineStoreTransfer* t, const char* url, const char* path, u64 size) {
    *t = EngineStoreTransfer{};
    // The path is kept as a pointer, so the caller's text must outlive the transfer; later steps
    // measure and delete by it.
    t->path = path;
    t->size = size;
    OsHttpDownloadDesc d = {};
    d.url = url;
    d.file_path = path;
    t->request = os_http_download(&d);
    // The stall clock starts here, so waiting for the first byte counts as a stall too.
    t->last_growth_ns = os_now_ns();
    return t->request ? 1 : 0;
}

void es_transfer_release(EngineStoreTransfer* t) {
    if (!t->request) return;
    os_http_cancel(t->request);
    os_http_release(t->request);
    t->request = nullptr;
}

// Drops a download that brought more than announced, with whatever it wrote.
static u32 es_transfer_oversize(EngineStoreTransfer* t, u64 got) {
    // The request is ended first, so that the download is stopped before its files are deleted.
    es_transfer_release(t);
    t->got = got;
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    os_delete_file(ES_PATH(&scratch.allocator, "%.part", t->path));
    temp_alloc_scope_end(&scratch);
    os_delete_file(t->path);
    return ES_TRANSFER_OVERSIZE;
}

// Needs a started transfer, and must not be called again after any result but running, because
// every other result leaves the request null.
u32 es_transfer_step(EngineStoreTransfer* t) {
    OsHttpProgress p = os_http_progress(t->request);
    i64 written = p.written > 0 ? p.written : 0;
    if (written > t->max_received) {
        t->max_received = written;
        t->last_growth_ns = os_now_ns();
    }
    // An announced total is enough to stop early: with size 1000 and a total of 1200, the transfer
    // ends before any byte is written, with got 0. A negative total is ignored.
    if ((u64)written > t->size || (p.total >= 0 && (u64)p.total > t->size)) return es_transfer_oversize(t, written);
    u32 state = os_http_poll(t->request);
    if (state == OS_HTTP_RUNNING) {
        // Only time without growth counts, so a slow download that keeps moving is not cut off.
        if (os_ns_to_ms(os_ns_elapsed(os_now_ns(), t->last_growth_ns)) <= (f64)ES_TRANSFER_STALL_MS)
            return ES_TRANSFER_RUNNING;
        es_transfer_release(t);
        return ES_TRANSFER_STALLED;
    }
    if (state == OS_HTTP_FAILED) {
        es_transfer_release(t);
        return ES_TRANSFER_BROKEN;
    }
    t->status = os_http_status(t->request);
    os_http_release(t->request);
    t->request = nullptr;
    if (t->status < 200 || t->status > 299) return ES_TRANSFER_STATUS;
    // The last bytes may have come between two polls: the file on disk is measured once more.
    u64 size = os_file_size(t->path);
    if (size > t->size) return es_transfer_oversize(t, size);
    // Done promises no more than the announced size. A shorter file also ends here, so the caller
    // still has to check that it is complete.
    return ES_TRANSFER_DONE;
}
