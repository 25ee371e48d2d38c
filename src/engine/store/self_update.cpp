// self_update.cpp: the self update's download and verification, the apply (re-hash, swap with
// rollback, the bundle form's unpack), the relaunch, and the file-name rule it shares with the
// installer.
#include "engine/store/self_update.h"

#include <string.h>

#include "engine/store/internal/engine_store_internal.h"
#include "engine/store/internal/self_update_internal.h"
#include "lib/thread_context.h"
#include "os/os_env.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_http.h"
#include "os/os_private_file.h"
#include "os/os_time.h"

// ---- Tools of the bundle form ----

static const SelfUpdateTools k_su_default_tools = {"/usr/bin/ditto", "/usr/bin/open"};
static const SelfUpdateTools* g_su_tools = &k_su_default_tools;

const SelfUpdateTools* self_update_tools(void) {
    return g_su_tools;
}

void self_update_tools_set(const SelfUpdateTools* tools) {
    g_su_tools = tools ? tools : &k_su_default_tools;
}

// ---- Small pieces ----

// The folder part of a path (up to its last '/'), "." without one, "/" for a name at the root.
static const char* su_folder_of(const char* path, Allocator* a) {
    const char* slash = strrchr(path, '/');
    if (!slash) return ".";
    if (slash == path) return "/";
    return string_dup(path, (u32)(slash - path), a).value;
}

// A file (or link) deleted, then a folder tree removed; links inside are never followed.
static void su_remove_any(const char* path) {
    if (os_is_symlink(path) || (os_file_exists(path) && !os_is_directory(path))) os_delete_file(path);
    if (os_is_directory(path) && !os_is_symlink(path)) os_directory_remove(path, 0);
}

static i32 su_probe(const char* folder) {
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    const char* probe = ES_PATH(&scratch.allocator, "%/.qv-update-probe", folder);
    i32 ok = os_write_file(probe, "1", 1) ? 1 : 0;
    if (ok) os_delete_file(probe);
    temp_alloc_scope_end(&scratch);
    return ok;
}

// The SHA-512 of a file in lowercase hex, read in chunks; 0 when it cannot be read whole.
static i32 su_file_sha512(const char* path, char hex[129]) {
    OsHandle file = os_file_open_read(path);
    if (!file) return 0;
    Allocator a;
    Arena* own = es_scratch_begin(&a);
    u8* chunk = (u8*)a.alloc(a.user, SELF_UPDATE_CHUNK, 16, 0);
    u64 size = os_file_size(path);
    Sha512 sha;
    sha512_init(&sha);
    u64 at = 0;
    while (chunk && at < size) {
        u64 want = size - at < SELF_UPDATE_CHUNK ? size - at : SELF_UPDATE_CHUNK;
        u32 got = os_file_read_at(file, at, (u32)want, chunk);
        if (!got) break;
        sha512_update(&sha, chunk, got);
        at += got;
    }
    os_file_close(&file);
    arena_destroy(own);
    if (at != size || !chunk) return 0;
    u8 digest[64];
    sha512_final(&sha, digest);
    sha512_hex(digest, hex);
    return 1;
}

static bool su_digest_matches(const char* computed, const char* expected) {
    return engine_store_text_equal_nocase(computed, 128, expected, cstr_len(expected)) != 0;
}

// ---- Download ----

i32 self_update_staged_is_verified(const char* folder, const char* file_name, const char* sha512) {
    if (!folder || !file_name || !sha512) return 0;
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    Allocator* s = &scratch.allocator;
    const char* record = ES_PATH(s, "%/%.sha512", folder, file_name);
    i32 ok = 0;
    if (os_file_size(record) <= 1024) {
        OsFileData data = os_read_file(record, s);
        ok = data.ok && os_file_exists(ES_PATH(s, "%/%", folder, file_name)) &&
             engine_store_text_equal_nocase((const char*)data.data, data.size, sha512, cstr_len(sha512));
    }
    temp_alloc_scope_end(&scratch);
    return ok;
}

static void su_download_fail(SelfUpdateDownload* d, const char* message, const FmtArgs* args) {
    os_log(OS_LOG_ERROR, "store", message, args, __FILE__, __LINE__);
    es_transfer_release(&d->transfer);
    if (d->read) {
        os_read_release(d->read);
        d->read = nullptr;
    }
    os_delete_file(d->payload_path);
    d->state = 3;
}
#define SU_DOWNLOAD_FAIL(d, message, ...) su_download_fail((d), (message), FMT_ARGS(__VA_ARGS__))

SelfUpdateDownload* self_update_download_begin(const SelfUpdateDownloadDesc* desc) {
    Arena* arena = ARENA_CREATE(QV_MB(64), QV_MB(1));
    if (!arena) return nullptr;
    SelfUpdateDownload* d = (SelfUpdateDownload*)arena_push(arena, sizeof *d, 16, 1);
    if (!d) {
        arena_destroy(arena);
        return nullptr;
    }
    d->arena = arena;
    arena_allocator(&d->allocator, arena);
    Allocator* a = &d->allocator;
    d->payload_path = ES_PATH(a, "%/%", desc->folder, desc->file_name);
    d->record_path = ES_PATH(a, "%/%.sha512", desc->folder, desc->file_name);
    d->sha512 = es_copy(a, desc->sha512);
    d->size_bytes = desc->size_bytes;
    if (self_update_staged_is_verified(desc->folder, desc->file_name, desc->sha512)) {
        d->state = 2;
        return d;
    }
    os_delete_file(d->record_path);
    os_delete_file(d->payload_path);
    // A new staging folder is the owner's alone: nobody else may plant a payload in it.
    if (!os_is_directory(desc->folder)) {
        os_directory_create(su_folder_of(desc->folder, a));
        os_directory_create_private(desc->folder);
    }
    u64 free_bytes = 0;
    // Saturated: a size near the top of 64 bits would otherwise wrap round to a small need.
    u64 needed =
        desc->size_bytes > ~0ull - SELF_UPDATE_DISK_MARGIN ? ~0ull : desc->size_bytes + SELF_UPDATE_DISK_MARGIN;
    if (os_disk_free(desc->folder, &free_bytes) && free_bytes < needed) {
        SU_DOWNLOAD_FAIL(d, "self-update: not enough disk space in % (% needed)", desc->folder, fmt_arg_size(needed));
        return d;
    }
    // The address is logged without its query, which may carry the download's credentials.
    if (!es_transfer_start(&d->transfer, desc->url, d->payload_path, desc->size_bytes))
        SU_DOWNLOAD_FAIL(d, "self-update: failed to start the download of %", es_url_for_log(desc->url));
    return d;
}

static void su_read_next(SelfUpdateDownload* d) {
    u64 left = d->size_bytes - d->hashed;
    u32 want = (u32)(left < SELF_UPDATE_CHUNK ? left : SELF_UPDATE_CHUNK);
    d->read = os_start_read_file_range(d->payload_path, d->hashed, want, d->chunk);
    if (!d->read) SU_DOWNLOAD_FAIL(d, "self-update: failed to read the staged payload %", d->payload_path);
}

static void su_step_download(SelfUpdateDownload* d) {
    EngineStoreTransfer* t = &d->transfer;
    switch (es_transfer_step(t)) {
        case ES_TRANSFER_RUNNING:
            return;
        case ES_TRANSFER_STALLED:
            return SU_DOWNLOAD_FAIL(d, "self-update: download stalled", 0);
        case ES_TRANSFER_BROKEN:
            return SU_DOWNLOAD_FAIL(d, "self-update: download transport error", 0);
        case ES_TRANSFER_STATUS:
            return SU_DOWNLOAD_FAIL(d, "self-update: download failed (status %)", t->status);
        case ES_TRANSFER_OVERSIZE:
            return SU_DOWNLOAD_FAIL(d, "self-update: downloaded % bytes, the catalog says %", t->got, d->size_bytes);
        default:
            break;
    }
    u64 size = os_file_size(d->payload_path);
    if (size != d->size_bytes)
        return SU_DOWNLOAD_FAIL(d, "self-update: downloaded % bytes, the catalog says %", size, d->size_bytes);
    d->chunk = (u8*)d->allocator.alloc(d->allocator.user, SELF_UPDATE_CHUNK, 16, 0);
    if (!d->chunk) return SU_DOWNLOAD_FAIL(d, "self-update: failed to read the staged payload %", d->payload_path);
    sha512_init(&d->sha);
    d->hashed = 0;
    d->state = 1;
    if (d->size_bytes) su_read_next(d);
}

static void su_step_verify(SelfUpdateDownload* d) {
    if (d->hashed < d->size_bytes) {
        u32 state = os_read_poll(d->read);
        if (state == OS_READ_PENDING) return;
        u32 got = state == OS_READ_DONE ? os_read_bytes(d->read) : 0;
        os_read_release(d->read);
        d->read = nullptr;
        if (got < 1) return SU_DOWNLOAD_FAIL(d, "self-update: failed to read the staged payload %", d->payload_path);
        sha512_update(&d->sha, d->chunk, got);
        d->hashed += got;
        if (d->hashed < d->size_bytes) return su_read_next(d);
    }
    u8 digest[64];
    char hex[129];
    sha512_final(&d->sha, digest);
    sha512_hex(digest, hex);
    if (!su_digest_matches(hex, d->sha512))
        return SU_DOWNLOAD_FAIL(d, "self-update: sha512 mismatch — expected % got %", d->sha512, (const char*)hex);
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    const char* temp = ES_PATH(&scratch.allocator, "%.tmp", d->record_path);
    if (os_write_file(temp, hex, 128) && os_rename_file(temp, d->record_path)) {
        d->state = 2;
    } else {
        os_delete_file(temp);
        SU_DOWNLOAD_FAIL(d, "self-update: failed to record the verified payload %", d->payload_path);
    }
    temp_alloc_scope_end(&scratch);
}

u32 self_update_download_poll(SelfUpdateDownload* d) {
    if (!d) return 2;
    if (d->state == 0)
        su_step_download(d);
    else if (d->state == 1)
        su_step_verify(d);
    return d->state == 2 ? 1 : d->state == 3 ? 2 : 0;
}

void self_update_download_progress(const SelfUpdateDownload* d, u64* done, u64* total) {
    *total = d->size_bytes;
    u64 got = d->transfer.max_received > 0 ? (u64)d->transfer.max_received : 0;
    *done = d->state == 1 || d->state == 2 || got > d->size_bytes ? d->size_bytes : got;
}

const char* self_update_download_path(const SelfUpdateDownload* d, Allocator* allocator) {
    if (!d || d->state != 2) return nullptr;
    return es_copy(allocator, d->payload_path);
}

void self_update_download_destroy(SelfUpdateDownload* d) {
    if (!d) return;
    es_transfer_release(&d->transfer);
    if (d->read) os_read_release(d->read);
    arena_destroy(d->arena);
}

// ---- Apply ----

static void su_apply_done(SelfUpdateApply* p, u32 status) {
    p->done = 1;
    p->status = status;
}

// The new file or folder in for the target; the previous one kept at the old path, and moved back
// when the new one cannot take its place.
static void su_swap(SelfUpdateApply* p, const char* item) {
    su_remove_any(p->old_path);
    // The plain form keeps a program at the target's name throughout, so that one killed at any
    // point leaves a binary that starts: the new one is made executable first, the previous one
    // gets its second name as a link, and one rename replaces it. A bundle folder cannot be linked:
    // the new and the previous one swap names in one step, and the previous one then moves on to
    // the old path (killed before that, it is left in the unpack folder, which the next apply
    // clears). Where neither can be done (no links or no swaps on the volume, a platform that
    // cannot replace a running binary), both are renamed.
    bool replaced = false;
    if (!p->bundle) {
        os_set_executable(item);
        if (os_file_hard_link(p->target_path, p->old_path)) {
            replaced = os_rename_file(item, p->target_path) != 0;
            if (!replaced) os_delete_file(p->old_path);
        }
    } else if (os_exchange_paths(item, p->target_path)) {
        replaced = true;
        os_rename_file(item, p->old_path);
    }
    if (!replaced && !os_rename_file(p->target_path, p->old_path)) {
        QV_LOG_ERROR("store", "self-update: could not move % aside", p->target_path);
        return su_apply_done(p, SELF_UPDATE_FAILED);
    }
    if (replaced || os_rename_file(item, p->target_path)) {
        TempAllocScope scratch;
        temp_alloc_scope_begin(&scratch, nullptr);
        // The plain form's payload went with the rename (a staged path that names the target
        // itself now names the new program).
        if (p->bundle) os_delete_file(p->staged_path);
        os_delete_file(ES_PATH(&scratch.allocator, "%.sha512", p->staged_path));
        temp_alloc_scope_end(&scratch);
        return su_apply_done(p, SELF_UPDATE_INSTALLED);
    }
    QV_LOG_ERROR("store", "self-update: could not move the update into %", p->target_path);
    if (!os_rename_file(p->old_path, p->target_path))
        QV_LOG_ERROR("store", "self-update: ROLLBACK FAILED — the previous binary is at %", p->old_path);
    su_apply_done(p, SELF_UPDATE_FAILED);
}

SelfUpdateApply* self_update_apply_begin(const char* staged_path, u32 bundle, const char* target_path,
                                         const char* sha512) {
    Arena* arena = ARENA_CREATE(QV_MB(4), QV_KB(64));
    if (!arena) return nullptr;
    SelfUpdateApply* p = (SelfUpdateApply*)arena_push(arena, sizeof *p, 16, 1);
    if (!p) {
        arena_destroy(arena);
        return nullptr;
    }
    p->arena = arena;
    arena_allocator(&p->allocator, arena);
    Allocator* a = &p->allocator;
    p->bundle = bundle ? 1 : 0;
    p->staged_path = es_copy(a, staged_path);
    p->target_path = es_copy(a, target_path);
    p->old_path = ES_PATH(a, "%.old", p->target_path);
    const char* folder = su_folder_of(p->target_path, a);
    // The payload is checked before the target's folder is touched, its probe included: bytes
    // that do not verify are deleted, never swapped in nor left to be installed by hand.
    bool link = os_is_symlink(p->staged_path);
    bool staged = link || os_file_exists(p->staged_path);
    // A plain payload that is a link would be renamed in itself, not the bytes hashed through it:
    // what it points at can change at any time after this check. And the verification record says
    // only that these bytes were checked once: anyone who could write the staging folder could
    // have replaced both since, so the bytes are checked again.
    char hex[129];
    const char* refused = nullptr;
    if (staged && !p->bundle && link)
        refused = "is a link";
    else if (staged && (!sha512 || !su_file_sha512(p->staged_path, hex) || !su_digest_matches(hex, sha512)))
        refused = "does not match the catalog's sha512";
    if (refused) {
        QV_LOG_ERROR("store", "self-update: the staged payload % % — deleted", p->staged_path, refused);
        os_delete_file(p->staged_path);
        os_delete_file(ES_PATH(a, "%.sha512", p->staged_path));
        su_apply_done(p, SELF_UPDATE_FAILED);
        return p;
    }
    if (!su_probe(folder)) {
        QV_LOG_WARN("store", "self-update: % is not writable — the update has to be installed by hand", folder);
        su_apply_done(p, SELF_UPDATE_BY_HAND);
        return p;
    }
    if (!staged) {
        QV_LOG_ERROR("store", "self-update: nothing staged at %", p->staged_path);
        su_apply_done(p, SELF_UPDATE_FAILED);
        return p;
    }
    if (!p->bundle) {
        su_swap(p, p->staged_path);
        return p;
    }
    p->unpack_folder = ES_PATH(a, "%/.%.update", folder, es_file_name(p->target_path));
    su_remove_any(p->unpack_folder);
    os_directory_create(p->unpack_folder);
    const char* argv[] = {self_update_tools()->unpack, "-x", "-k", p->staged_path, p->unpack_folder, nullptr};
    OsProcessDesc desc = {};
    desc.argv = argv;
    p->unpack = os_process_start_ex(&desc);
    if (!p->unpack.pid) {
        QV_LOG_ERROR("store", "self-update: failed to start ditto", 0);
        su_remove_any(p->unpack_folder);
        su_apply_done(p, SELF_UPDATE_FAILED);
    }
    return p;
}

u32 self_update_apply_poll(SelfUpdateApply* p) {
    if (!p) return 2;
    if (p->done) return p->status == SELF_UPDATE_INSTALLED ? 1 : 2;
    i32 code = -1;
    if (os_process_poll(&p->unpack, &code)) return 0;
    os_process_close(&p->unpack);
    const char* app = nullptr;
    if (code == 0) {
        OsPathList dirs = os_list_dirs(p->unpack_folder, &p->allocator);
        for (u32 i = 0; i < dirs.count && !app; i++)
            if (cstr_ends_with(dirs.paths[i], ".app")) app = dirs.paths[i];
    }
    if (app) {
        su_swap(p, app);
    } else {
        QV_LOG_ERROR("store", "self-update: the staged update did not unpack to an .app (ditto exit %)", code);
        su_apply_done(p, SELF_UPDATE_FAILED);
    }
    su_remove_any(p->unpack_folder);
    return p->status == SELF_UPDATE_INSTALLED ? 1 : 2;
}

u32 self_update_apply_status(const SelfUpdateApply* p) {
    return p->status;
}

void self_update_apply_finish(SelfUpdateApply* p, u32 status) {
    su_apply_done(p, status);
}

void self_update_apply_destroy(SelfUpdateApply* p) {
    if (!p) return;
    if (!p->done && p->unpack.pid) {
        os_process_kill(&p->unpack);
        os_process_close(&p->unpack);
        su_remove_any(p->unpack_folder);
    }
    arena_destroy(p->arena);
}

// ---- Relaunch and the rest ----

const char* self_update_bundle_executable(Allocator* allocator, const char* bundle_path) {
    char exe[4096];
    if (!os_exe_path(exe, sizeof exe)) return nullptr;
    const char* path = ES_PATH(allocator, "%/Contents/MacOS/%", bundle_path, es_file_name(exe));
    return os_file_exists(path) ? path : nullptr;
}

i32 self_update_relaunch(const char* path, u32 bundle) {
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    const char* inside = bundle ? self_update_bundle_executable(&scratch.allocator, path) : nullptr;
    // A program named without a folder is the one in the working folder, as the apply installed
    // it; a bare name would be looked up on the search path and could start another program.
    const char* program = inside ? inside : strchr(path, '/') ? path : ES_PATH(&scratch.allocator, "./%", path);
    const char* plain[] = {program, nullptr};
    const char* opened[] = {self_update_tools()->open, "-n", path, nullptr};
    OsProcessDesc desc = {};
    desc.argv = bundle && !inside ? opened : plain;
    desc.detached = 1;
    OsProcess child = os_process_start_ex(&desc);
    i32 started = child.pid ? 1 : 0;
    // Not waited for: it outlives us, and is reaped in the background should it end first.
    os_process_close(&child);
    if (!started) QV_LOG_ERROR("store", "self-update: failed to relaunch %", path);
    temp_alloc_scope_end(&scratch);
    return started;
}

void self_update_remove_old(const char* target_path) {
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    su_remove_any(ES_PATH(&scratch.allocator, "%.old", target_path));
    temp_alloc_scope_end(&scratch);
}

i32 self_update_can_write(const char* path) {
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    i32 ok = su_probe(su_folder_of(path, &scratch.allocator));
    temp_alloc_scope_end(&scratch);
    return ok;
}

i32 self_update_name_is_safe(const char* text, u32 len) {
    if (!text || len == 0 || len > 64) return 0;
    for (u32 i = 0; i < len; i++) {
        char c = text[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
        if (!ok) return 0;
    }
    // Names that are folders, not files: the one we are in and its parent.
    if ((len == 1 && text[0] == '.') || (len == 2 && text[0] == '.' && text[1] == '.')) return 0;
    return 1;
}
