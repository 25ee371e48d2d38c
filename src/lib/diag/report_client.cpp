// The report client: sends reports earlier runs saved, one stage per frame, claiming each by a rename.
#include <string.h>

#include "lib/diag/crash_record.h"
#include "lib/diag/crash_report.h"
#include "lib/diag/crash_upload.h"
#include "lib/diag/internal/diag_claim.h"
#include "lib/diag/report.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_async_read.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_time.h"

namespace {

// Sends the reports left in the pending folder, one after another and one stage per pump. Each
// file is renamed to a claim name, read whole into a scratch arena, posted, and then filed in the
// sent folder or renamed back. claim_path records whether a file is held, so each way out of a
// stage must file it or give it back before moving on. A request that cannot start, or an answer
// that settles nothing, ends the whole run and leaves the rest of the queue for a later one.
const u32 TOKEN_LENGTH = 64;

// Only forgets the claim and renames nothing: a file still held must be given back or filed before
// this call.
void next_entry(ReportClient* c) {
    c->index++;
    c->claim_path = nullptr;
    c->state = 0;
}

void finish(ReportClient* c) {
    c->state = 3;
}

void pick(ReportClient* c) {
    if (c->index >= c->queue_count) return finish(c);
    const char* name = c->queue[c->index];
    if (cstr_len(name) <= 8 || !cstr_ends_with(name, ".qvreport")) return next_entry(c);
    c->original_path = c->queue[c->index];
    // The claim name no longer ends in ".qvreport", so other clients listing the folder do not
    // queue it. The time at its end lets a later run tell an abandoned claim from a live one.
    c->claim_path = (char*)string_fmt(c->allocator, "%.claim-%", FMT_ARGS(name, os_unix_time_ms())).value;
    // The rename fails when the file is gone, for instance because another client claimed it
    // first. Nothing is held then, and next_entry clears the claim name.
    if (!os_rename_file(name, c->claim_path)) return next_entry(c);
    // The file is outside data: one larger than the scratch arena could never be read into it.
    if (os_file_size(c->claim_path) > QV_REPORT_CLIENT_MAX_FILE) {
        report_client_unclaim(c);
        return next_entry(c);
    }
    // Frees the previous file's bytes. This is possible only here, in state 0, when no read or
    // upload uses them any more.
    arena_reset(c->scratch);
    c->read = os_start_read_file_v2(c->claim_path, c->scratch_allocator);
    if (!c->read) {
        report_client_unclaim(c);
        return next_entry(c);
    }
    c->state = 1;
}

void reading(ReportClient* c) {
    u32 state = os_read_poll(c->read);
    if (state == OS_READ_PENDING) return;
    OsFileData data = {};
    bool taken = state == OS_READ_DONE && os_read_take(c->read, &data);
    // A successful take leaves nothing to release; every other ending does.
    if (!taken) os_read_release(c->read);
    c->read = nullptr;
    if (!taken || data.size == 0) {
        report_client_unclaim(c);
        return next_entry(c);
    }
    // The body lies in the scratch arena, which stays untouched until the next pick.
    report_upload_start(&c->upload, c->upload_url, c->authorization, data.data, data.size);
    c->state = 2;
}

void uploading(ReportClient* c) {
    if (!c->upload.request) {
        // A request that could not start would likely fail for the next report too, so the run
        // stops here.
        if (report_upload_continue(&c->upload) < 0) {
            report_client_unclaim(c);
            finish(c);
        }
        return;
    }
    i32 status;
    if (!report_http_poll(&c->upload.request, &status)) return;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    const char* name = path_base_name(c->original_path);
    if (status == 200 || status == 201) {
        report_move_to_sent(&scope.allocator, c->claim_path, c->sent_dir, name);
        c->sent_count++;
        next_entry(c);
    } else if (status == 400 || status == 409 || status == 413) {
        String rejected = string_fmt(&scope.allocator, "%.rejected", FMT_ARGS(name));
        report_move_to_sent(&scope.allocator, c->claim_path, c->sent_dir, rejected.value);
        next_entry(c);
    } else {
        // Any other status, including -1 for no answer, may pass with time: the file returns to
        // pending and the run ends.
        report_client_unclaim(c);
        finish(c);
    }
    temp_alloc_scope_end(&scope);
}

}  // namespace

ReportClient* report_client_create(const char* base_url, const char* token, const char* root) {
    if (!token || cstr_len(token) != TOKEN_LENGTH) return nullptr;
    Arena* arena = arena_create(QV_MB(1), QV_KB(64), __FILE__, __LINE__);
    ReportClient* c = (ReportClient*)arena_push(arena, sizeof(ReportClient), 16, 1);
    c->arena = arena;
    c->allocator = (Allocator*)arena_push(arena, sizeof(Allocator), 16, 1);
    arena_allocator(c->allocator, arena);
    if (!report_dirs(c->allocator, root, &c->pending_dir, &c->sent_dir)) {
        arena_destroy(arena);
        return nullptr;
    }
    c->scratch = arena_create(QV_REPORT_CLIENT_MAX_FILE, QV_MB(1), __FILE__, __LINE__);
    c->scratch_allocator = (Allocator*)arena_push(arena, sizeof(Allocator), 16, 1);
    arena_allocator(c->scratch_allocator, c->scratch);
    const char* base = base_url ? base_url : diag_default_base_url();
    c->upload_url = (char*)string_fmt(c->allocator, "%/v1/reports", FMT_ARGS(base)).value;
    c->authorization = (char*)string_fmt(c->allocator, "Bearer %", FMT_ARGS(token)).value;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u64 now = os_unix_time_ms();
    OsPathList all = os_list_files(c->pending_dir, nullptr, &scope.allocator);
    for (u32 i = 0; i < all.count; i++) {
        const char* claim = cstr_find(all.paths[i], ".claim-");
        // Skips the 7 characters of ".claim-" to reach the time. A name ending ".claim-5000" was
        // claimed at 5,000 ms; once stale, it is cut back to the part before ".claim-".
        if (!claim) continue;
        // The claim's age comes from the time in its name: a rename keeps the file's own time,
        // which is when the report was written, and would free a live claim at once.
        u64 claimed = parse_int_text(string_make(claim + 7, cstr_len(claim + 7)));
        if (!diag_claim_is_stale(claimed, now)) continue;
        String back =
            string_fmt(&scope.allocator, "%", FMT_ARGS(string_make(all.paths[i], (u32)(claim - all.paths[i]))));
        os_rename_file(all.paths[i], back.value);
    }
    temp_alloc_scope_end(&scope);
    // Listed after the stale claims are renamed back, so those reports join this run's queue. The
    // paths come from the client's own allocator because pick uses them until the end.
    OsPathList reports = os_list_files(c->pending_dir, ".qvreport", c->allocator);
    c->queue = reports.paths;
    c->queue_count = reports.count;
    return c;
}

bool report_client_pump(ReportClient* c) {
    if (!c) return false;
    switch (c->state) {
        case 0:
            pick(c);
            break;
        case 1:
            reading(c);
            break;
        case 2:
            uploading(c);
            break;
        default:
            break;
    }
    return c->state != 3;
}

// Does nothing when no file is held, so it can be called at any stage. If the rename fails, the
// file keeps its claim name until a later report_client_create finds it stale.
void report_client_unclaim(ReportClient* c) {
    if (!c->claim_path) return;
    os_rename_file(c->claim_path, c->original_path);
    c->claim_path = nullptr;
}

// Stops the request and the read before their memory goes, and gives back a file still in work so
// a later run can send it. The main arena goes last, since it holds the client and both path
// names.
void report_shutdown(ReportClient* c) {
    if (!c) return;
    diag_request_cancel(&c->upload.request);
    if (c->read) os_read_release(c->read);
    report_client_unclaim(c);
    arena_destroy(c->scratch);
    arena_destroy(c->arena);
}

u32 report_client_sent_count(const ReportClient* c) {
    return c ? c->sent_count : 0;
}
