// Crash uploads: the uploader's setup and teardown, the pending queue, claims and the sent folder.
#include "lib/diag/crash_upload.h"

#include <string.h>

#include "lib/diag/crash_report.h"
#include "lib/diag/internal/diag_claim.h"
#include "lib/diag/symbol_upload.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_async_read.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_init.h"
#include "os/os_time.h"

namespace {

// Sets up and tears down an uploader, lists the records waiting to be sent, and moves each file
// through its stages by renaming it. crash_report_init checks the token, the opt-out marker and
// the backoff file before crash_queue_scan fills the queue. crash_claim then takes a record under
// a claim name, and the claim ends either in crash_claim_release, which gives the record back, or
// in crash_record_finish, which files it as sent or rejected. A non-empty claim_path is the sign
// that a claim is held.
const u32 TOKEN_LENGTH = 64;

// A time ahead of now, as after the clock was set back, counts as not old; without the first test
// the unsigned subtraction would wrap to a huge age.
bool old_enough(u64 time, u64 now, u64 age) {
    return time <= now && now - time >= age;
}

}  // namespace

char* text_dup(Allocator* allocator, const char* text) {
    return (char*)string_fmt(allocator, "%", FMT_ARGS(text ? text : "")).value;
}

void delete_folder_files(const char* folder) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    OsPathList files = os_list_files(folder, nullptr, &scope.allocator);
    for (u32 i = 0; i < files.count; i++) os_delete_file(files.paths[i]);
    temp_alloc_scope_end(&scope);
}

i32 crash_report_opted_out(void) {
    char root[1024], marker[1100];
    if (!diag_data_dir(root, sizeof root)) return 0;
    fmt_buf(marker, sizeof marker, "%/crash_reports_off", FMT_ARGS((const char*)root));
    return os_file_exists(marker) ? 1 : 0;
}

// Either setting can be repeated: writing the marker again, or removing one that is not there,
// counts as success. The folder is created first because nothing may have been written there yet.
i32 crash_report_set_opt_out(i32 off) {
    char root[1024], marker[1100];
    if (!diag_data_dir(root, sizeof root)) return 0;
    fmt_buf(marker, sizeof marker, "%/crash_reports_off", FMT_ARGS((const char*)root));
    if (off) return os_directory_create(root) && os_write_file(marker, "1", 1) ? 1 : 0;
    return !os_file_exists(marker) || os_delete_file(marker) ? 1 : 0;
}

CrashUploader* crash_report_init(const CrashUploadDesc* desc) {
    if (!desc || !desc->token || cstr_len(desc->token) != TOKEN_LENGTH) return nullptr;
    char root[1024];
    if (desc->root) {
        // A root that does not fit is turned down, since a shortened path would name a different
        // folder.
        if (cstr_len(desc->root) >= sizeof root) return nullptr;
        cstr_copy(root, desc->root, sizeof root);
    } else if (!diag_data_dir(root, sizeof root)) {
        return nullptr;
    }
    Arena* arena = arena_create(QV_MB(1), QV_KB(64), __FILE__, __LINE__);
    CrashUploader* u = (CrashUploader*)arena_push(arena, sizeof(CrashUploader), 16, 1);
    // The uploader lives inside the arena it owns, so destroying that arena frees the uploader as
    // well.
    u->arena = arena;
    u->allocator = (Allocator*)arena_push(arena, sizeof(Allocator), 16, 1);
    arena_allocator(u->allocator, arena);
    Allocator* a = u->allocator;
    u->root = text_dup(a, root);
    u->pending_dir = (char*)string_fmt(a, "%/crashes/pending", FMT_ARGS((const char*)root)).value;
    u->sent_dir = (char*)string_fmt(a, "%/crashes/sent", FMT_ARGS((const char*)root)).value;
    u->symbols_dir = (char*)string_fmt(a, "%/crashes/symbols", FMT_ARGS((const char*)root)).value;
    u->backoff_path =
        (char*)string_fmt(a, "%/crashes/send_backoff_%", FMT_ARGS((const char*)root, fmt_arg_hex(1))).value;
    u->base_url = text_dup(a, desc->base_url ? desc->base_url : diag_default_base_url());
    u->authorization = (char*)string_fmt(a, "Bearer %", FMT_ARGS(desc->token)).value;
    u->token = text_dup(a, desc->token);
    u->telemetry = desc->telemetry;
    u->claim_path = (char*)arena_push(arena, QV_CRASH_PATH_BUFFER, 16, 1);
    u->original_path = (char*)arena_push(arena, QV_CRASH_PATH_BUFFER, 16, 1);
    // Per-record memory has its own arena, so that it can be reset between records without losing
    // the queue and the paths kept in the first one.
    u->work_arena = arena_create(QV_CRASH_WORK_RESERVE, QV_MB(1), __FILE__, __LINE__);
    u->work_allocator = (Allocator*)arena_push(arena, sizeof(Allocator), 16, 1);
    arena_allocator(u->work_allocator, u->work_arena);
    String marker = string_fmt(a, "%/crash_reports_off", FMT_ARGS((const char*)root));
    // Opting out also drops what is already waiting. The uploader comes back finished rather than
    // null, so the caller can step and shut it down as usual.
    if (os_file_exists(marker.value)) {
        delete_folder_files(u->pending_dir);
        u->done = CRASH_UPLOAD_DONE;
        return u;
    }
    u64 backoff = file_time_ms(u->backoff_path);
    u64 now = os_unix_time_ms();
    // A backoff time in the future is ignored, so a clock set back cannot hold uploads up for
    // longer than the normal wait.
    if (backoff && backoff <= now && now - backoff < QV_CRASH_BACKOFF_MS) {
        u->done = CRASH_UPLOAD_DONE;
        return u;
    }
    crash_queue_scan(u);
    os_directory_create(u->sent_dir);
    return u;
}

void crash_queue_scan(CrashUploader* u) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u64 now = os_unix_time_ms();
    OsPathList all = os_list_files(u->pending_dir, nullptr, &scope.allocator);
    for (u32 i = 0; i < all.count; i++) {
        const char* path = all.paths[i];
        // A claimed file is named by its record's path, ".claim-" and the claim time in
        // milliseconds, so the number starts 7 characters in. Once a claim is stale, cutting the
        // name at ".claim-" makes the record pending again.
        const char* claim = cstr_find(path, ".claim-");
        if (claim) {
            u64 claimed = parse_int_text(string_make(claim + 7, cstr_len(claim + 7)));
            if (diag_claim_is_stale(claimed, now)) {
                String back = string_fmt(&scope.allocator, "%", FMT_ARGS(string_make(path, (u32)(claim - path))));
                os_rename_file(path, back.value);
            }
        } else if (cstr_len(path) >= 12 && cstr_ends_with(path, ".qvcrash.tmp")) {
            // The age test leaves alone a file that may still be being written. Dropping the last
            // 4 characters turns "a.qvcrash.tmp" into "a.qvcrash".
            if (old_enough(file_time_ms(path), now, QV_CRASH_TMP_STALE_MS)) {
                String record = string_fmt(&scope.allocator, "%", FMT_ARGS(string_make(path, cstr_len(path) - 4)));
                os_rename_file(path, record.value);
            }
        }
    }
    // The folder is listed a second time so that files renamed above join this run's queue.
    OsPathList records = os_list_files(u->pending_dir, ".qvcrash", &scope.allocator);
    u->queue = (char**)arena_push(u->arena, sizeof(char*) * (records.count ? records.count : 1), 16, 1);
    u64* times = (u64*)arena_push(scope.arena, 8 * (u64)(records.count ? records.count : 1), 8, 1);
    u->queue_count = 0;
    for (u32 i = 0; i < records.count; i++) {
        const char* path = records.paths[i];
        if (cstr_len(path) <= 8 || !cstr_ends_with(path, ".qvcrash")) continue;
        u64 time = file_time_ms(path);
        // A time of 0 is kept out of this test, as it would look like a very old file and get the
        // record deleted.
        if (time && time <= now && now - time > QV_CRASH_EXPIRY_MS) {
            os_delete_file(path);
            continue;
        }
        u32 at = u->queue_count;
        // Insertion keeps the queue oldest first, moving times and paths together. After 10 and
        // 30, a file of time 20 shifts 30 up to index 2 and lands at index 1. Equal times keep the
        // order of the listing.
        while (at > 0 && times[at - 1] > time) {
            times[at] = times[at - 1];
            u->queue[at] = u->queue[at - 1];
            at--;
        }
        times[at] = time;
        u->queue[at] = text_dup(u->allocator, path);
        u->queue_count++;
    }
    u->next_index = 0;
    temp_alloc_scope_end(&scope);
}

// The rename is what takes the record: once one process has moved the file, another's rename of
// the same path fails and gives 0. The time in the name lets a later scan tell when the claim has
// gone stale.
i32 crash_claim(CrashUploader* u, const char* path) {
    u->claim_path[0] = 0;
    fmt_buf(u->claim_path, QV_CRASH_PATH_BUFFER, "%.claim-%", FMT_ARGS(path, os_unix_time_ms()));
    cstr_copy(u->original_path, path, QV_CRASH_PATH_BUFFER);
    if (!os_rename_file(path, u->claim_path)) {
        u->claim_path[0] = 0;
        return 0;
    }
    return 1;
}

// Does nothing when no claim is held, so shutdown can call it in any state.
void crash_claim_release(CrashUploader* u) {
    if (!u->claim_path[0]) return;
    os_rename_file(u->claim_path, u->original_path);
    u->claim_path[0] = 0;
}

void crash_record_finish(CrashUploader* u, i32 stored) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    const char* name = path_base_name(u->original_path);
    u32 length = cstr_len(name);
    // For a rejected record the 8 characters of ".qvcrash" are replaced, so "a.qvcrash" is filed
    // as "a.rejected".
    String to =
        stored ? string_fmt(&scope.allocator, "%/%", FMT_ARGS((const char*)u->sent_dir, name))
               : string_fmt(&scope.allocator, "%/%.rejected",
                            FMT_ARGS((const char*)u->sent_dir, string_make(name, length > 8 ? length - 8 : length)));
    os_delete_file(to.value);
    if (os_rename_file(u->claim_path, to.value)) {
        // The time becomes that of sending, not of the crash, so that trimming the folder to its
        // newest files goes by when they were filed.
        os_set_file_time(to.value, os_unix_time_ms() * 1000);
    } else {
        // A claim that cannot be moved is deleted; left in place it would turn stale, return to
        // the queue and be sent again.
        os_delete_file(u->claim_path);
    }
    u->claim_path[0] = 0;
    diag_keep_newest(u->sent_dir, QV_CRASH_SENT_KEEP, &scope.allocator);
    temp_alloc_scope_end(&scope);
}

CrashReportCounts crash_report_counts(const CrashUploader* u) {
    return u ? CrashReportCounts{u->sent_count, u->rejected_count, u->maps_sent} : CrashReportCounts{};
}

// The request and the read are ended before the arenas go, because they may still be using buffers
// there. Releasing the claim puts an unfinished record back for the next run, and the arena
// holding the uploader goes last.
void crash_report_shutdown(CrashUploader* u) {
    if (!u) return;
    diag_request_cancel(&u->request);
    if (u->read) os_read_release(u->read);
    symbol_upload_free(u->symbols);
    crash_claim_release(u);
    arena_destroy(u->work_arena);
    arena_destroy(u->arena);
}

// Accepts only "<local data folder>/<application>/logs/session_*.log", because the path comes from
// the record's text and the file it names would be uploaded.
i32 crash_log_path_allowed(const char* path) {
    char data[1024];
    u32 base = os_local_data_dir(data, sizeof data);
    if (!path || path[0] != '/' || base == 0) return 0;
    u32 length = cstr_len(path);
    // The slash test stops a sibling from passing as the data folder: with "/d" as the folder,
    // "/data/x" shares the prefix but fails here.
    if (length <= base + 1 || memcmp(path, data, base) != 0 || path[base] != '/') return 0;
    // Every part below the data folder: no ".", "..", empty part or link.
    char prefix[4096];
    if (length >= sizeof prefix) return 0;
    u32 start = base + 1, parts = 0;
    const char* last = nullptr;
    const char* folder = nullptr;
    // Running while start equals length, not just below it, makes a trailing slash show up as an
    // empty part, which is refused.
    while (start <= length) {
        u32 end = start;
        while (end < length && path[end] != '/') end++;
        u32 n = end - start;
        if (n == 0 || (n == 1 && path[start] == '.') || (n == 2 && path[start] == '.' && path[start + 1] == '.'))
            return 0;
        // The link test needs the path up to and including this part, so the prefix grows by one
        // part on each pass.
        memcpy(prefix, path, end);
        prefix[end] = 0;
        if (os_is_symlink(prefix)) return 0;
        // Trails one part behind last, so after the loop it points at the part just before the
        // file name.
        folder = last;
        last = path + start;
        parts++;
        start = end + 1;
    }
    if (parts != 3 || !folder) return 0;  // <application>/logs/session_*.log
    const char* name = last;
    // folder points into the whole path, so comparing with the slash included matches "logs" and
    // not "logs2". "session_" and ".log" take 12 characters together, so a longer name has at
    // least one between them.
    return memcmp(folder, "logs/", 5) == 0 && cstr_len(name) > 12 && memcmp(name, "session_", 8) == 0 &&
                   cstr_ends_with(name, ".log")
               ? 1
               : 0;
}
